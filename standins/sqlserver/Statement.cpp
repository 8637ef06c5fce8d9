#include "standins/sqlserver/Statement.h"

#include <cstdlib>
#include <strings.h>

#include "standins/sqlserver/Lexer.h"

namespace quendel::standin {
namespace {

class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

    const Token& Peek(size_t ahead = 0) const {
        size_t i = pos_ + ahead;
        return i < t_.size() ? t_[i] : t_.back();
    }
    const Token& Next() {
        const Token& t = Peek();
        if (pos_ < t_.size() - 1) ++pos_;
        last_ = &t;
        return t;
    }
    bool Accept(const char* keyword) {
        if (Peek().Is(keyword)) {
            Next();
            return true;
        }
        return false;
    }
    bool AcceptSymbol(char c) {
        if (Peek().IsSymbol(c)) {
            Next();
            return true;
        }
        return false;
    }
    bool AtEnd() {
        while (Peek().IsSymbol(';')) Next();
        return Peek().kind == Token::End;
    }
    // The text a syntax error names: the unexpected token, or the last one at the end.
    std::string Near() const {
        const Token* t = &Peek();
        if (t->kind == Token::End) t = last_;
        if (!t) return std::string();
        return t->kind == Token::String ? t->text : t->raw;
    }
    // A database or logical name: word or quoted name.
    bool Name(std::string* out) {
        const Token& t = Peek();
        if (t.kind == Token::Word || t.kind == Token::Name) {
            *out = Next().text;
            return true;
        }
        return false;
    }
    bool NameOrString(std::string* out) {
        if (Peek().kind == Token::String) {
            *out = Next().text;
            return true;
        }
        return Name(out);
    }
    bool String(std::string* out) {
        if (Peek().kind == Token::String) {
            *out = Next().text;
            return true;
        }
        return false;
    }
    size_t pos() const { return pos_; }
    void Reset(size_t pos) { pos_ = pos; }

private:
    const std::vector<Token>& t_;
    size_t pos_ = 0;
    const Token* last_ = nullptr;
};

Statement Error(const Parser& p) {
    Statement s;
    s.kind = Statement::SyntaxError;
    s.near = p.Near();
    return s;
}

// ( NAME = n , FILENAME = 'p' [, other = value ...] )
bool ParseFileSpec(Parser& p, FileSpec* spec) {
    if (!p.AcceptSymbol('(')) return false;
    bool first = true;
    while (!p.AcceptSymbol(')')) {
        if (!first && !p.AcceptSymbol(',')) return false;
        first = false;
        if (p.Accept("NAME")) {
            if (!p.AcceptSymbol('=') || !p.NameOrString(&spec->logicalName)) return false;
        } else if (p.Accept("FILENAME")) {
            if (!p.AcceptSymbol('=') || !p.String(&spec->path)) return false;
        } else if (p.Accept("SIZE") || p.Accept("MAXSIZE") || p.Accept("FILEGROWTH")) {
            if (!p.AcceptSymbol('=')) return false;
            if (p.Peek().kind != Token::Number && !p.Peek().Is("UNLIMITED")) return false;
            p.Next();
            if (p.Peek().Is("KB") || p.Peek().Is("MB") || p.Peek().Is("GB") || p.Peek().Is("TB"))
                p.Next();
            else if (p.AcceptSymbol('%')) {
            }
        } else {
            return false;
        }
    }
    return !spec->logicalName.empty() && !spec->path.empty();
}

Statement ParseCreate(Parser& p) {
    Statement s;
    s.kind = Statement::CreateDatabase;
    if (!p.Accept("DATABASE") || !p.Name(&s.database)) return Error(p);
    if (p.Accept("ON")) {
        p.Accept("PRIMARY");
        if (!ParseFileSpec(p, &s.dataFile)) return Error(p);
        s.hasDataFile = true;
    }
    if (p.Accept("LOG")) {
        if (!p.Accept("ON") || !ParseFileSpec(p, &s.logFile)) return Error(p);
        s.hasLogFile = true;
    }
    if (!p.AtEnd()) return Error(p);
    return s;
}

bool ParseDevice(Parser& p, Statement* s) {
    if (p.Accept("DISK"))
        s->device = DeviceKind::Disk;
    else if (p.Accept("PIPE"))
        s->device = DeviceKind::Pipe;
    else if (p.Accept("VIRTUAL_DEVICE"))
        s->device = DeviceKind::VirtualDevice;
    else
        return false;
    return p.AcceptSymbol('=') && p.String(&s->deviceName) && !s->deviceName.empty();
}

// Skips "= value" after options that carry one (STATS = 10, NAME = 'x', FILE = 1).
bool OptionValue(Parser& p, bool required) {
    if (!p.AcceptSymbol('=')) return !required;
    const Token& t = p.Peek();
    if (t.kind == Token::Number || t.kind == Token::String || t.kind == Token::Word) {
        p.Next();
        return true;
    }
    return false;
}

// Reads a WITH option list as the system writes it: items separated by commas, empty items
// (", ,") and a trailing comma allowed. item reads one option and returns false for one it does
// not know or a malformed one.
template <typename Item>
bool ParseOptionList(Parser& p, Item item) {
    bool expectItem = true;
    while (!p.AtEnd()) {
        if (p.AcceptSymbol(',')) {
            expectItem = true;
            continue;
        }
        if (!expectItem || !item()) return false;
        expectItem = false;
    }
    return true;
}

// STATS [= n] (default 10).
bool StatsOption(Parser& p, Statement* s) {
    s->stats = 10;
    if (!p.AcceptSymbol('=')) return true;
    if (p.Peek().kind != Token::Number) return false;
    int n = std::atoi(p.Next().text.c_str());
    if (n < 1 || n > 100) return false;
    s->stats = n;
    return true;
}

// Tape and checksum options both statements accept and ignore.
bool AcceptIgnoredMediaOption(Parser& p) {
    return p.Accept("NOUNLOAD") || p.Accept("UNLOAD") || p.Accept("CHECKSUM") ||
           p.Accept("NO_CHECKSUM") || p.Accept("REWIND") || p.Accept("NOREWIND");
}

Statement ParseBackup(Parser& p) {
    Statement s;
    s.kind = Statement::Backup;
    if (p.Accept("LOG")) s.log = true;
    else if (!p.Accept("DATABASE")) return Error(p);
    if (!p.Name(&s.database) || !p.Accept("TO") || !ParseDevice(p, &s))
        return Error(p);
    auto option = [&] {
        if (!s.log && p.Accept("DIFFERENTIAL")) {
            s.differential = true;
            return true;
        }
        if (s.log && p.Accept("NORECOVERY")) {
            s.tail = true;
            return true;
        }
        if (s.log && p.Accept("NO_TRUNCATE")) {
            s.noTruncate = true;
            return true;
        }
        if (p.Accept("COPY_ONLY")) {
            s.copyOnly = true;
            return true;
        }
        if (p.Accept("INIT") || p.Accept("NOINIT") || p.Accept("FORMAT") || p.Accept("NOFORMAT") ||
            p.Accept("SKIP") || p.Accept("NOSKIP") || AcceptIgnoredMediaOption(p))
            return true;
        if (p.Accept("STATS")) return StatsOption(p, &s);
        if (p.Accept("NAME") || p.Accept("DESCRIPTION") || p.Accept("MEDIANAME") ||
            p.Accept("BLOCKSIZE") || p.Accept("BUFFERCOUNT") || p.Accept("MAXTRANSFERSIZE") ||
            p.Accept("RETAINDAYS"))
            return OptionValue(p, true);
        return false;
    };
    if (p.Accept("WITH") && !ParseOptionList(p, option)) return Error(p);
    if (!p.AtEnd()) return Error(p);
    return s;
}

Statement ParseRestore(Parser& p) {
    Statement s;
    if (p.Peek().Is("FILELISTONLY") || p.Peek().Is("HEADERONLY") || p.Peek().Is("VERIFYONLY")) {
        s.kind = p.Peek().Is("FILELISTONLY")  ? Statement::RestoreFileList
                 : p.Peek().Is("HEADERONLY") ? Statement::RestoreHeaderOnly
                                              : Statement::RestoreVerifyOnly;
        p.Next();
        if (!p.Accept("FROM") || !ParseDevice(p, &s)) return Error(p);
    } else {
        s.kind = Statement::Restore;
        if (p.Accept("LOG")) s.log = true;
        else if (!p.Accept("DATABASE")) return Error(p);
        if (!p.Name(&s.database)) return Error(p);
        if (p.Peek().Is("WITH") || p.AtEnd())
            s.noDevice = true;  // only brings a restoring database online
        else if (!p.Accept("FROM") || !ParseDevice(p, &s))
            return Error(p);
    }
    auto option = [&] {
        if (p.Accept("RECOVERY")) {
            s.recovery = true;
            return true;
        }
        if (p.Accept("NORECOVERY")) {
            s.recovery = false;
            return true;
        }
        if (p.Accept("REPLACE")) {
            s.replace = true;
            return true;
        }
        if (p.Accept("MOVE")) {
            MoveClause m;
            if (!p.String(&m.logicalName) || !p.Accept("TO") || !p.String(&m.path) ||
                m.path.empty())
                return false;
            s.moves.push_back(m);
            return true;
        }
        if (p.Accept("STATS")) return StatsOption(p, &s);
        if (p.Accept("FILE")) return OptionValue(p, false);
        if (p.Accept("STANDBY")) {
            s.recovery = false;
            return p.AcceptSymbol('=') && p.String(&s.standby) && !s.standby.empty();
        }
        for (auto [word, kind] : {std::pair{"STOPAT", Statement::StopAt},
                                  std::pair{"STOPATMARK", Statement::StopAtMark},
                                  std::pair{"STOPBEFOREMARK", Statement::StopBeforeMark}}) {
            if (!p.Accept(word)) continue;
            if (s.stopKind != Statement::NoStop) return false;
            s.stopKind = kind;
            if (!p.AcceptSymbol('=') || !p.String(&s.stopValue) || s.stopValue.empty()) return false;
            if (kind != Statement::StopAt && p.Accept("AFTER")) return p.String(&s.stopAfter);
            return true;
        }
        return AcceptIgnoredMediaOption(p) || p.Accept("KEEP_REPLICATION") ||
               p.Accept("RESTRICTED_USER");
    };
    if (p.Accept("WITH") && !ParseOptionList(p, option)) return Error(p);
    if (!p.AtEnd()) return Error(p);
    return s;
}

// select list: * or name [, name ...]
bool ParseColumns(Parser& p, std::vector<std::string>* columns) {
    if (p.AcceptSymbol('*')) {
        columns->push_back("*");
        return true;
    }
    do {
        std::string c;
        if (!p.Name(&c)) return false;
        columns->push_back(c);
    } while (p.AcceptSymbol(','));
    return true;
}

bool ParseWhereName(Parser& p, Statement* s) {
    if (!p.Accept("WHERE")) return true;
    if (!p.Accept("NAME") || !p.AcceptSymbol('=') || !p.String(&s->whereName)) return false;
    s->hasWhereName = true;
    return true;
}

// The few SELECT shapes the server answers itself; anything else is left to the database.
Statement ParseSelect(Parser& p) {
    size_t start = p.pos();
    Statement other;
    other.kind = Statement::Other;
    if (p.Accept("HAS_DBACCESS")) {
        Statement s;
        s.kind = Statement::HasDbAccess;
        if (!p.AcceptSymbol('(') || !p.NameOrString(&s.database) || !p.AcceptSymbol(')'))
            return Error(p);
        if (p.Accept("AS")) {
            if (!p.NameOrString(&s.alias)) return Error(p);
        } else if (p.Peek().kind == Token::Word || p.Peek().kind == Token::Name) {
            p.Name(&s.alias);
        }
        if (!p.AtEnd()) return Error(p);
        return s;
    }
    Statement s;
    if (!ParseColumns(p, &s.columns) || !p.Accept("FROM")) {
        p.Reset(start);
        return other;
    }
    // [db . [dbo] .] table
    std::string first, table;
    if (!p.Name(&first)) return other;
    if (p.AcceptSymbol('.')) {
        std::string owner;
        if (!p.AcceptSymbol('.')) {
            if (!p.Name(&owner) || !p.AcceptSymbol('.')) return other;
        }
        if (!p.Name(&table)) return other;
        s.database = first;
        s.hasDatabasePrefix = true;
    } else {
        table = first;
    }
    if (strcasecmp(table.c_str(), "sysdatabases") == 0 && s.hasDatabasePrefix) {
        // The listing the system sends; other queries of the view run as T-SQL.
        s.kind = Statement::ListDatabases;
        if (!ParseWhereName(p, &s)) return other;
        if (p.Accept("ORDER")) {
            std::string by;
            if (!p.Accept("BY") || !p.Name(&by)) return other;
            if (p.Accept("DESC")) s.orderDescending = true;
            else p.Accept("ASC");
        }
        if (!p.AtEnd()) return other;
        return s;
    }
    if (strcasecmp(table.c_str(), "sysfiles") == 0) {
        s.kind = Statement::SysFiles;
        if (!ParseWhereName(p, &s)) return Error(p);
        if (!p.AtEnd()) return Error(p);
        return s;
    }
    return other;
}

// A signed whole number: [-]digits.
bool Integer(Parser& p, int64_t* out) {
    bool negative = p.AcceptSymbol('-');
    if (p.Peek().kind != Token::Number) return false;
    const std::string& text = p.Peek().text;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    if (text.size() > 15) return false;
    *out = std::strtoll(p.Next().text.c_str(), nullptr, 10) * (negative ? -1 : 1);
    return true;
}

// The database a DBCC statement names: a name, a text literal or a database id (0: the one in
// use).
bool DbccDatabase(Parser& p, Statement* s) {
    if (p.Peek().kind == Token::Number) return Integer(p, &s->databaseId) && s->databaseId >= 0;
    return p.NameOrString(&s->database);
}

// DBCC CHECKDB [ ( db | id | 0 [, NOINDEX | , REPAIR_ALLOW_DATA_LOSS | REPAIR_FAST |
// REPAIR_REBUILD ] ) ] [ WITH option [, option ...] ]
Statement ParseCheckDb(Parser& p) {
    Statement s;
    s.kind = Statement::CheckDb;
    if (p.AcceptSymbol('(')) {
        if (!DbccDatabase(p, &s)) return Error(p);
        if (p.AcceptSymbol(',')) {
            if (p.Accept("REPAIR_ALLOW_DATA_LOSS") || p.Accept("REPAIR_FAST") || p.Accept("REPAIR_REBUILD"))
                s.repair = true;
            else if (!p.Accept("NOINDEX"))
                return Error(p);
        }
        if (!p.AcceptSymbol(')')) return Error(p);
    }
    if (p.Accept("WITH")) {
        bool expectItem = true;
        while (!p.AtEnd()) {
            if (p.AcceptSymbol(',')) {
                if (expectItem) return Error(p);
                expectItem = true;
                continue;
            }
            if (!expectItem) return Error(p);
            expectItem = false;
            if (p.Accept("NO_INFOMSGS")) {
                s.noInfoMessages = true;
            } else if (p.Accept("MAXDOP")) {
                int64_t n = 0;
                if (!p.AcceptSymbol('=') || !Integer(p, &n) || n < 0) return Error(p);
            } else if (!(p.Accept("ALL_ERRORMSGS") || p.Accept("TABLOCK") || p.Accept("PHYSICAL_ONLY") ||
                         p.Accept("DATA_PURITY") || p.Accept("EXTENDED_LOGICAL_CHECKS") ||
                         p.Accept("ESTIMATEONLY"))) {
                return Error(p);
            }
        }
        if (expectItem) return Error(p);
    }
    if (!p.AtEnd()) return Error(p);
    return s;
}

// DBCC WRITEPAGE ( db | id , file , page , offset , length , 0xbytes [, direct ] )
Statement ParseWritePage(Parser& p) {
    Statement s;
    s.kind = Statement::WritePage;
    int64_t direct = 0;
    if (!p.AcceptSymbol('(') || !DbccDatabase(p, &s) || !p.AcceptSymbol(',') || !Integer(p, &s.fileId) ||
        !p.AcceptSymbol(',') || !Integer(p, &s.pageId) || !p.AcceptSymbol(',') || !Integer(p, &s.pageOffset) ||
        !p.AcceptSymbol(',') || !Integer(p, &s.length) || !p.AcceptSymbol(','))
        return Error(p);
    const Token& data = p.Peek();
    if (data.kind != Token::Number || data.text.size() < 3 || data.text[0] != '0' ||
        (data.text[1] != 'x' && data.text[1] != 'X'))
        return Error(p);
    std::string hex = data.text.substr(2);
    if (hex.size() % 2) hex = "0" + hex;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string pair = hex.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return Error(p);
        s.bytes.push_back(static_cast<char>(v));
    }
    p.Next();
    if (p.AcceptSymbol(',') && (!Integer(p, &direct) || (direct != 0 && direct != 1))) return Error(p);
    if (!p.AcceptSymbol(')')) return Error(p);
    if (p.Accept("WITH") && !p.Accept("NO_INFOMSGS")) return Error(p);
    if (!p.AtEnd()) return Error(p);
    return s;
}

// DBCC IND ( db | id | 0 , table | object id , index )
Statement ParseInd(Parser& p) {
    Statement s;
    s.kind = Statement::DbccInd;
    if (!p.AcceptSymbol('(') || !DbccDatabase(p, &s) || !p.AcceptSymbol(',')) return Error(p);
    if (p.Peek().kind == Token::Number) {
        s.table = p.Next().text;
    } else if (!p.NameOrString(&s.table)) {
        return Error(p);
    }
    // dbo.t as a name chain
    while (p.AcceptSymbol('.')) {
        std::string part;
        if (!p.Name(&part)) return Error(p);
        s.table += "." + part;
    }
    if (!p.AcceptSymbol(',') || !Integer(p, &s.indexId) || s.indexId < -2 || !p.AcceptSymbol(')'))
        return Error(p);
    if (p.Accept("WITH") && !p.Accept("NO_INFOMSGS")) return Error(p);
    if (!p.AtEnd()) return Error(p);
    return s;
}

}  // namespace

Statement ParseStatement(const std::string& sql, bool quotedIdentifier) {
    std::vector<Token> tokens;
    std::string bad;
    Statement s;
    if (!Tokenize(sql, &tokens, &bad, quotedIdentifier)) {
        s.kind = Statement::SyntaxError;
        s.near = bad;
        return s;
    }
    Parser p(tokens);
    if (p.AtEnd()) return s;  // Empty
    if (p.Accept("USE")) {
        s.kind = Statement::Use;
        if (!p.Name(&s.database) || !p.AtEnd()) return Error(p);
        return s;
    }
    if (p.Peek().Is("CREATE") && p.Peek(1).Is("DATABASE")) {
        p.Next();
        return ParseCreate(p);
    }
    if (p.Peek().Is("DROP") && p.Peek(1).Is("DATABASE")) {
        p.Next();
        p.Next();
        s.kind = Statement::DropDatabase;
        if (!p.Name(&s.database) || !p.AtEnd()) return Error(p);
        return s;
    }
    if (p.Peek().Is("ALTER") && p.Peek(1).Is("DATABASE")) {
        // Only the recovery model; other ALTER DATABASE options are refused as SQL.
        size_t start = p.pos();
        p.Next();
        p.Next();
        s.kind = Statement::AlterRecovery;
        if (p.Name(&s.database) && p.Accept("SET") && p.Accept("RECOVERY")) {
            for (const char* model : {"FULL", "BULK_LOGGED", "SIMPLE"})
                if (p.Accept(model)) s.recoveryModel = model;
            if (s.recoveryModel.empty()) return Error(p);
            if (p.Accept("WITH") && !(p.Accept("NO_WAIT") ||
                                      (p.Accept("ROLLBACK") && (p.Accept("IMMEDIATE") || p.Accept("AFTER")))))
                return Error(p);
            while (p.Peek().kind == Token::Number || p.Peek().Is("SECONDS")) p.Next();
            if (!p.AtEnd()) return Error(p);
            return s;
        }
        p.Reset(start);
        s = Statement{};
        s.kind = Statement::Other;
        s.near = p.Peek().raw;
        return s;
    }
    if (p.Peek().Is("DBCC") && p.Peek(1).Is("SHRINKDATABASE")) {
        p.Next();
        p.Next();
        s.kind = Statement::ShrinkDatabase;
        if (!p.AcceptSymbol('(') || !p.NameOrString(&s.database)) return Error(p);
        if (p.AcceptSymbol(',')) {
            if (p.Peek().kind != Token::Number) return Error(p);
            p.Next();
        }
        if (!p.AcceptSymbol(')')) return Error(p);
        if (p.Accept("WITH") && !p.Accept("NO_INFOMSGS")) return Error(p);
        if (!p.AtEnd()) return Error(p);
        return s;
    }
    if (p.Peek().Is("DBCC") && (p.Peek(1).Is("CHECKDB") || p.Peek(1).Is("WRITEPAGE") || p.Peek(1).Is("IND"))) {
        p.Next();
        if (p.Accept("CHECKDB")) return ParseCheckDb(p);
        if (p.Accept("WRITEPAGE")) return ParseWritePage(p);
        p.Next();
        return ParseInd(p);
    }
    if (p.Accept("BACKUP")) return ParseBackup(p);
    if (p.Accept("RESTORE")) return ParseRestore(p);
    if (p.Accept("SELECT")) {
        Statement select = ParseSelect(p);
        if (select.kind == Statement::Other) select.near = tokens.front().raw;
        return select;
    }
    s.kind = Statement::Other;
    s.near = p.Peek().raw;
    return s;
}

}  // namespace quendel::standin
