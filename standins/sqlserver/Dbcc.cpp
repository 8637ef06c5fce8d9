#include "standins/sqlserver/Dbcc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include "standins/sqlserver/Lexer.h"
#include "standins/sqlserver/TxLog.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin {
namespace {

constexpr int kSqliteError = 50000;
const char* const kInRow = "In-row data";

std::string PageText(uint32_t sqlitePage) { return "(1:" + std::to_string(sqlitePage ? sqlitePage - 1 : 0) + ")"; }

bool IsSystem(const std::string& name) {
    return strcasecmp(name.c_str(), "master") == 0 || strcasecmp(name.c_str(), "tempdb") == 0;
}

// The database a DBCC statement names (by name or id, the one in use when none), usable: 2520
// or 2521 when there is none, 927 while it is restoring, 916 without access.
bool ResolveDatabase(Instance& instance, const Statement& st, const Login& login, const std::string& current,
                     DbInfo* out, Message* error) {
    std::optional<DbInfo> db;
    if (st.databaseId > 0) {
        for (const auto& d : instance.catalog.List())
            if (d.dbid == st.databaseId) db = d;
        if (!db) {
            *error = {2521, "Could not find database ID " + std::to_string(st.databaseId) +
                                ". The database ID either does not exist, or the database was dropped before a "
                                "statement tried to use it. Verify if the database ID exists by querying the "
                                "sys.databases catalog view."};
            return false;
        }
    } else {
        std::string name = st.databaseId == 0 || st.database.empty() ? current : st.database;
        db = instance.catalog.Find(name);
        if (!db) {
            *error = {2520, "Could not find database '" + name +
                                "'. The database either does not exist, or was dropped before a statement tried "
                                "to use it. Verify if the database exists by querying the sys.databases catalog "
                                "view."};
            return false;
        }
    }
    if ((db->state != "ONLINE" && db->state != "STANDBY") || instance.IsExclusive(db->name)) {
        *error = {927, msg::InRestore(db->name), 14, 2};
        return false;
    }
    if (!login.sysadmin && !IsSystem(db->name) && !instance.catalog.HasAccess(login.name, db->name)) {
        *error = {916, msg::NoAccess(login.name, db->name)};
        return false;
    }
    *out = *db;
    return true;
}

// The same for the DBCC statements only sysadmin may run: 2571 for anyone else.
bool SysadminDatabase(Instance& instance, const Statement& st, const Login& login, const std::string& current,
                      const char* statement, DbInfo* out, Message* error) {
    if (!login.sysadmin) {
        *error = {2571, "User '" + login.name + "' does not have permission to run DBCC " + statement + ".", 14};
        return false;
    }
    return ResolveDatabase(instance, st, login, current, out, error);
}

// A database held in use (no restore or drop meanwhile) with a connection of its own on its data
// file: no checkpoint of its own, the database's log open (so the WAL's shared index stays).
class DataConnection {
public:
    DataConnection(Instance& instance, const DbInfo& info) : instance_(instance), name_(info.name) {
        if (!instance_.AcquireUse(name_)) {
            error_ = {927, msg::InRestore(name_), 14, 2};
            return;
        }
        held_ = true;
        std::string why;
        if (info.files.empty() || !instance_.Log(info, &why)) {
            error_ = {kSqliteError, "Cannot open the log of '" + name_ + "': " + why};
            return;
        }
        if (sqlite3_open_v2(info.files.front().path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            error_ = {kSqliteError, "Cannot open the data file of '" + name_ + "': " +
                                        (db_ ? sqlite3_errmsg(db_) : "out of memory")};
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        DbLog::ConfigureConnection(db_);
        sqlite3_busy_timeout(db_, 60000);
    }
    ~DataConnection() {
        sqlite3_close(db_);
        if (held_) instance_.ReleaseUse(name_);
    }
    DataConnection(const DataConnection&) = delete;
    DataConnection& operator=(const DataConnection&) = delete;
    sqlite3* db() const { return db_; }
    const Message& error() const { return error_; }

private:
    Instance& instance_;
    std::string name_;
    bool held_ = false;
    sqlite3* db_ = nullptr;
    Message error_;
};

// Runs a statement; its rows as text. False when a step failed (*failure: SQLite's text).
bool Rows(sqlite3* db, const std::string& sql, const std::vector<std::string>& args,
          std::vector<std::vector<std::string>>* rows, std::string* failure = nullptr) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        if (failure) *failure = sqlite3_errmsg(db);
        sqlite3_finalize(q);
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(q, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
            const unsigned char* v = sqlite3_column_text(q, c);
            row.push_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE && failure) *failure = sqlite3_errmsg(db);
    sqlite3_finalize(q);
    return rc == SQLITE_DONE;
}

// integrity_check's findings, one per line ("ok" and the database header left out); a step that
// failed adds SQLite's text.
std::vector<std::string> IntegrityFindings(sqlite3* db, const std::string& argument) {
    std::vector<std::vector<std::string>> rows;
    std::string failure;
    bool done = Rows(db, "PRAGMA integrity_check(" + argument + ")", {}, &rows, &failure);
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        size_t at = 0;
        const std::string& text = row.empty() ? std::string() : row[0];
        while (at <= text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line != "ok" && line.rfind("*** in database", 0) != 0) lines.push_back(line);
            at = end + 1;
        }
    }
    if (!done) lines.push_back(failure);
    return lines;
}

// The numbers in a finding, and the page it names first (0: none).
std::vector<uint64_t> Numbers(const std::string& line) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < line.size();) {
        if (!isdigit(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
        bool word = i > 0 && (isalpha(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '_');
        if (!word) out.push_back(std::strtoull(line.substr(i, end - i).c_str(), nullptr, 10));
        i = end;
    }
    return out;
}
uint32_t PageOf(const std::string& line) {
    for (size_t at = 0; (at = line.find("age ", at)) != std::string::npos; at += 4) {
        if (at == 0 || (line[at - 1] != 'p' && line[at - 1] != 'P')) continue;
        size_t n = at + 4;
        if (line.compare(n, 7, "number ") == 0) n += 7;
        if (n < line.size() && isdigit(static_cast<unsigned char>(line[n])))
            return static_cast<uint32_t>(std::strtoul(line.c_str() + n, nullptr, 10));
    }
    return 0;
}
// A finding with SQLite's page numbers (from 1) as the stand-in's page ids (from 0).
std::string WithPageIds(const std::string& line) {
    std::string out;
    size_t copied = 0;
    for (size_t at = 0; (at = line.find("age ", at)) != std::string::npos; at += 4) {
        if (at == 0 || (line[at - 1] != 'p' && line[at - 1] != 'P')) continue;
        size_t n = at + 4;
        if (line.compare(n, 7, "number ") == 0) n += 7;
        size_t end = n;
        while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
        if (end == n) continue;
        uint64_t page = std::strtoull(line.substr(n, end - n).c_str(), nullptr, 10);
        out += line.substr(copied, n - copied) + std::to_string(page ? page - 1 : 0);
        copied = end;
    }
    return out + line.substr(copied);
}

// The index a finding names ("... in index X", "... from index X").
std::string IndexOf(const std::string& line) {
    size_t at = line.find(" index ");
    return at == std::string::npos ? std::string() : line.substr(at + 7);
}

std::string Unit(const SchemaObject& o) {
    int64_t partition = PartitionIdOf(o.objectId, o.indexId);
    return "Object ID " + std::to_string(o.objectId) + ", index ID " + std::to_string(o.indexId) +
           ", partition ID " + std::to_string(partition) + ", alloc unit ID " + std::to_string(partition) +
           " (type " + kInRow + ")";
}

std::string TestFailed(const std::string& unit, uint32_t page, const std::string& line) {
    std::vector<uint64_t> n = Numbers(line);
    std::vector<uint64_t> values;
    bool pageSkipped = false;
    for (uint64_t v : n) {
        if (!pageSkipped && v == page) {
            pageSkipped = true;
            continue;
        }
        values.push_back(v);
    }
    values.resize(2, 0);
    return "Table error: " + unit + ", page " + PageText(page) + ". Test (" + WithPageIds(line) + ") failed. Values are " +
           std::to_string(values[0]) + " and " + std::to_string(values[1]) + ".";
}

// The names of a table's foreign keys in the order they were declared ("" when unnamed).
std::vector<std::string> ForeignKeyNames(const std::string& createSql) {
    std::vector<Token> tokens;
    std::string bad;
    std::vector<std::string> names;
    if (!Tokenize(createSql, &tokens, &bad)) return names;
    std::string pending;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].Is("CONSTRAINT") && i + 1 < tokens.size()) {
            pending = tokens[++i].text;
        } else if (tokens[i].Is("REFERENCES")) {
            names.push_back(pending);
            pending.clear();
        } else if (tokens[i].IsSymbol(',')) {
            pending.clear();
        }
    }
    return names;
}

struct ObjectFindings {
    int allocation = 0, consistency = 0;
    bool pageDamage = false;  // damage the data itself (repair may lose data)
    std::vector<Message> errors;
};

void AddError(ObjectFindings* f, int number, const std::string& text, bool allocation = false, int state = 1) {
    f->errors.push_back({number, text, 16, state});
    (allocation ? f->allocation : f->consistency)++;
}

// A table's findings from integrity_check as SQL Server's messages: per damaged page a failed
// test (8939) and the page that could not be processed (8928); index rows without their data row
// and the other way round (8951, 8952).
void TableFindings(const std::vector<std::string>& lines, const std::vector<SchemaObject>& trees,
                   const std::map<uint32_t, const SchemaObject*>& owners, const SchemaObject& table,
                   ObjectFindings* f) {
    std::vector<uint32_t> pages;
    std::map<uint32_t, std::string> firstLine;
    bool malformed = false;
    std::vector<Message> indexRows;  // reported after the pages, as SQL Server checks pages first
    for (const std::string& line : lines) {
        std::string index = IndexOf(line);
        const SchemaObject* named = nullptr;
        for (const auto& o : trees)
            if (o.index && !index.empty() && o.name == index) named = &o;
        bool missing = line.rfind("row ", 0) == 0 && line.find(" missing from index ") != std::string::npos;
        bool extra = line.rfind("wrong # of entries in index ", 0) == 0 || line.rfind("non-unique entry in index ", 0) == 0;
        if (named && (missing || extra)) {
            std::string head = "Table error: table '" + table.name + "' (ID " + std::to_string(table.objectId) + "). ";
            ObjectFindings rows;
            if (missing)
                AddError(&rows, 8951, head + "Data row does not have a matching index row in the index '" + named->name +
                                      "' (ID " + std::to_string(named->indexId) +
                                      "). Possible missing or invalid keys for the index row matching:");
            else
                AddError(&rows, 8952, head + "Index row in index '" + named->name + "' (ID " +
                                      std::to_string(named->indexId) +
                                      ") does not match any data row. Possible extra or invalid keys for:");
            indexRows.push_back(rows.errors.front());
            continue;
        }
        uint32_t page = PageOf(line);
        if (page == 0) {
            malformed = true;
            continue;
        }
        if (!firstLine.count(page)) {
            pages.push_back(page);
            firstLine[page] = line;
        }
    }
    for (uint32_t page : pages) {
        auto owner = owners.find(page);
        const SchemaObject* tree = owner != owners.end() && owner->second->objectId == table.objectId ? owner->second : &table;
        AddError(f, 8939, TestFailed(Unit(*tree), page, firstLine[page]), false, 98);
        AddError(f, 8928, Unit(*tree) + ": Page " + PageText(page) + " could not be processed. See other errors for details.");
        f->pageDamage = true;
    }
    for (const Message& m : indexRows) {
        f->errors.push_back(m);
        f->consistency++;
    }
    if (malformed && f->errors.empty()) {
        AddError(f, 8939, TestFailed(Unit(table), table.rootPage, "database disk image is malformed"), false, 98);
        f->pageDamage = true;
    }
}

// Findings no table owns: pages in no tree or in two, the free list; others as SQL Server gives
// pages it cannot place (object 0, index -1).
void LooseFindings(const std::vector<std::string>& lines, int dbid, ObjectFindings* f) {
    for (const std::string& line : lines) {
        uint32_t page = PageOf(line);
        std::string db = std::to_string(dbid);
        if (line.find("never used") != std::string::npos) {
            AddError(f, 8905, "Extent " + PageText(page) + " in database ID " + db +
                                  " is marked allocated in the GAM, but no SGAM or IAM has allocated it.", true);
        } else if (line.find("2nd reference to page") != std::string::npos) {
            AddError(f, 8904, "Extent " + PageText(page) + " in database ID " + db +
                                  " is allocated by more than one allocation object.", true);
        } else if (line.find("freelist") != std::string::npos || line.find("ptrmap") != std::string::npos ||
                   line.find("Pointer map") != std::string::npos) {
            AddError(f, 8946, "Table error: Allocation page " + PageText(page) +
                                  " has invalid IAM page header values. Type is 0. Check type, alloc unit ID and "
                                  "page ID on the page.", true);
        } else {
            AddError(f, 8939, TestFailed("Object ID 0, index ID -1, partition ID 0, alloc unit ID 0 (type Unknown)",
                                         page, line), false, 98);
        }
        f->pageDamage = true;
    }
}

// foreign_key_check's rows as the constraint's conflicts (547), per child table.
void ForeignKeyFindings(sqlite3* db, const std::string& database, const std::vector<SchemaObject>& trees,
                        std::map<std::string, ObjectFindings>* byTable) {
    std::vector<std::vector<std::string>> rows;
    Rows(db, "PRAGMA foreign_key_check", {}, &rows);
    std::map<std::string, std::vector<std::vector<std::string>>> keys;  // table -> foreign_key_list
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& row : rows) {
        if (row.size() < 4) continue;
        const std::string& table = row[0];
        const std::string& parent = row[2];
        if (!keys.count(table)) {
            Rows(db, "SELECT id, seq, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1)", {table},
                 &keys[table]);
            std::vector<std::vector<std::string>> sql;
            Rows(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", {table}, &sql);
            names[table] = ForeignKeyNames(sql.empty() || sql[0].empty() ? std::string() : sql[0][0]);
        }
        int64_t id = std::strtoll(row[3].c_str(), nullptr, 10);
        std::string from, to;
        int64_t count = 0;
        for (const auto& k : keys[table]) {
            count = std::max<int64_t>(count, std::strtoll(k[0].c_str(), nullptr, 10) + 1);
            if (k.size() >= 5 && std::strtoll(k[0].c_str(), nullptr, 10) == id && k[1] == "0") {
                from = k[3];
                to = k[4];
            }
        }
        if (to.empty()) {
            std::vector<std::vector<std::string>> pk;
            Rows(db, "SELECT name FROM pragma_table_info(?1) WHERE pk = 1", {parent}, &pk);
            if (!pk.empty() && !pk[0].empty()) to = pk[0][0];
        }
        // SQLite lists a table's keys last declared first.
        const std::vector<std::string>& declared = names[table];
        int64_t at = count - 1 - id;
        std::string name = at >= 0 && at < static_cast<int64_t>(declared.size()) ? declared[at] : std::string();
        if (name.empty()) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08X",
                          static_cast<unsigned>(ObjectIdOf(table + "." + from + "." + parent) & 0xFFFFFFFF));
            name = "FK__" + table.substr(0, 16) + "__" + from.substr(0, 16) + "__" + hex;
        }
        std::string text = "The DBCC statement conflicted with the FOREIGN KEY constraint \"" + name +
                           "\". The conflict occurred in database \"" + database + "\", table \"dbo." + parent + "\"" +
                           (to.empty() ? std::string() : ", column '" + to + "'") + ".";
        std::string owner = table;
        for (const auto& o : trees)
            if (!o.index && strcasecmp(o.name.c_str(), table.c_str()) == 0) owner = o.name;
        ObjectFindings& f = (*byTable)[owner];
        f.errors.push_back({547, text, 16, 0});
        f.consistency++;
    }
}

std::string Counts(const ObjectFindings& f) {
    return "CHECKDB found " + std::to_string(f.allocation) + " allocation errors and " +
           std::to_string(f.consistency) + " consistency errors";
}

}  // namespace

int64_t ObjectIdOf(const std::string& table) {
    uint32_t h = 2166136261u;
    for (char c : table) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return 100000 + static_cast<int64_t>(h % 2000000000u);
}

int64_t PartitionIdOf(int64_t objectId, int indexId) { return 72057594037927936LL + objectId * 256 + indexId; }

bool ListSchemaObjects(sqlite3* db, std::vector<SchemaObject>* out, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    if (!Rows(db,
              "SELECT type, name, tbl_name, rootpage FROM sqlite_schema WHERE type IN ('table', 'index') AND "
              "rootpage > 0 AND tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
              {}, &rows, error))
        return false;
    out->clear();
    for (const auto& r : rows) {
        if (r[0] != "table") continue;
        SchemaObject t;
        t.name = t.table = r[1];
        t.objectId = ObjectIdOf(t.name);
        t.rootPage = static_cast<uint32_t>(std::strtoul(r[3].c_str(), nullptr, 10));
        std::vector<std::vector<std::string>> pk;
        Rows(db, "SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0", {t.name}, &pk);
        t.indexId = !pk.empty() && pk[0][0] != "0" ? 1 : 0;
        out->push_back(t);
        // The index SQLite keeps for a primary key that is not the rowid is part of the
        // clustered index (1); the others are numbered from 2.
        std::vector<std::vector<std::string>> keyIndex;
        Rows(db, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'pk'", {t.name}, &keyIndex);
        int next = 2;
        for (const auto& x : rows) {
            if (x[0] != "index" || strcasecmp(x[2].c_str(), t.name.c_str()) != 0) continue;
            SchemaObject i;
            i.name = x[1];
            i.table = t.name;
            i.index = true;
            i.objectId = t.objectId;
            i.indexId = !keyIndex.empty() && keyIndex[0][0] == i.name ? 1 : next++;
            i.rootPage = static_cast<uint32_t>(std::strtoul(x[3].c_str(), nullptr, 10));
            out->push_back(i);
        }
    }
    return true;
}

void RunCheckDb(Instance& instance, const Statement& st, const Login& login, const std::string& current,
                const std::atomic<bool>* interrupted, ResultSink& sink) {
    DbInfo info;
    Message refused;
    if (!ResolveDatabase(instance, st, login, current, &info, &refused)) return SendMessage(refused, sink);
    if (st.repair) return sink.Error(7919, "Repair statement not processed. Database needs to be in single user mode.");
    if (!st.noInfoMessages) sink.Info(2536, "DBCC results for '" + info.name + "'.", 10);
    std::vector<std::pair<std::string, ObjectFindings>> tables;  // in the schema's order
    ObjectFindings loose;
    if (!IsSystem(info.name) && !info.files.empty()) {
        DataConnection data(instance, info);
        sqlite3* db = data.db();
        if (!db) return SendMessage(data.error(), sink);
        if (interrupted)
            sqlite3_progress_handler(db, 1000, [](void* flag) -> int {
                return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
            }, const_cast<std::atomic<bool>*>(interrupted));
        // One snapshot for every check; a read transaction in WAL mode holds no writer back.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        std::vector<std::string> whole = IntegrityFindings(db, "100000");
        std::vector<SchemaObject> trees;
        std::string schemaError;
        bool listed = ListSchemaObjects(db, &trees, &schemaError);
        std::map<std::string, ObjectFindings> byTable;
        if (!listed) {
            AddError(&loose, 8930, "Database error: Database " + std::to_string(info.dbid) +
                                       " has inconsistent metadata. This error cannot be repaired and prevents "
                                       "further DBCC processing. Please restore from a backup.");
            loose.pageDamage = true;
        } else {
            if (!whole.empty()) {
                // Which tree each page belongs to, as far as the trees can still be walked.
                std::map<uint32_t, const SchemaObject*> owners;
                for (const auto& t : trees) {
                    std::vector<std::vector<std::string>> pages;
                    Rows(db, "SELECT pageno FROM dbstat WHERE name = ?1", {t.name}, &pages);
                    for (const auto& p : pages) owners[static_cast<uint32_t>(std::strtoul(p[0].c_str(), nullptr, 10))] = &t;
                }
                std::set<std::string> placed;
                for (const auto& t : trees) {
                    if (t.index) continue;
                    std::vector<std::string> lines = IntegrityFindings(db, tsql::Quote(t.name, '"'));
                    placed.insert(lines.begin(), lines.end());
                    TableFindings(lines, trees, owners, t, &byTable[t.name]);
                }
                std::vector<std::string> rest;
                for (const auto& line : whole)
                    if (!placed.count(line) && line != "database disk image is malformed") rest.push_back(line);
                LooseFindings(rest, info.dbid, &loose);
            }
            ForeignKeyFindings(db, info.name, trees, &byTable);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (interrupted && interrupted->load()) return;
        if (listed && !whole.empty() && loose.errors.empty()) {
            bool any = false;
            for (const auto& [name, f] : byTable) any = any || !f.errors.empty();
            if (!any) {
                AddError(&loose, 8930, "Database error: Database " + std::to_string(info.dbid) +
                                           " has inconsistent metadata. This error cannot be repaired and prevents "
                                           "further DBCC processing. Please restore from a backup.");
                loose.pageDamage = true;
            }
        }
        for (const auto& t : trees)
            if (!t.index && byTable.count(t.name)) tables.emplace_back(t.name, byTable[t.name]);
    }
    ObjectFindings total;
    bool dataLoss = loose.pageDamage, indexes = false;
    auto sum = [&](const ObjectFindings& f) {
        total.allocation += f.allocation;
        total.consistency += f.consistency;
        for (const auto& m : f.errors) {
            if (m.number == 8951 || m.number == 8952) indexes = true;
        }
        dataLoss = dataLoss || f.pageDamage;
    };
    if (!loose.errors.empty()) {
        for (const auto& m : loose.errors) SendMessage(m, sink);
        sink.Info(8954, Counts(loose) + " not associated with any single object.", 10);
        sum(loose);
    }
    for (const auto& [name, f] : tables) {
        if (f.errors.empty()) continue;
        for (const auto& m : f.errors) SendMessage(m, sink);
        sink.Info(8990, Counts(f) + " in table '" + name + "' (object ID " + std::to_string(ObjectIdOf(name)) + ").", 10);
        sum(f);
    }
    bool failed = total.allocation + total.consistency > 0;
    if (failed || !st.noInfoMessages) sink.Info(8989, Counts(total) + " in database '" + info.name + "'.", 10);
    if (dataLoss || indexes)
        sink.Info(8958, std::string(dataLoss ? "repair_allow_data_loss" : "repair_rebuild") +
                            " is the minimum repair level for the errors found by DBCC CHECKDB (" + info.name + ").",
                  10);
    if (!st.noInfoMessages)
        sink.Info(2528, "DBCC execution completed. If DBCC printed error messages, contact your system administrator.", 10);
    if (!failed) sink.Done(-1);
}

Outcome RunWritePage(Instance& instance, const Statement& st, const Login& login, const std::string& current) {
    DbInfo info;
    Message refused;
    if (!SysadminDatabase(instance, st, login, current, "WRITEPAGE", &info, &refused)) return Outcome::Fail(refused);
    auto outOfRange = [&] {
        return Outcome::Fail(2568, "Page (" + std::to_string(st.fileId) + ":" + std::to_string(st.pageId) +
                                       ") is out of range for this database or is in a log file.");
    };
    if (st.fileId != 1 || IsSystem(info.name) || info.files.empty() || st.pageId < 0) return outOfRange();
    if (st.pageOffset < 0 || st.pageOffset >= kLogPage)
        return Outcome::Fail(2560, "Parameter 4 is incorrect for this DBCC statement.");
    if (st.length <= 0 || st.pageOffset + st.length > kLogPage || static_cast<size_t>(st.length) != st.bytes.size())
        return Outcome::Fail(2560, "Parameter 5 is incorrect for this DBCC statement.");
    DataConnection data(instance, info);
    if (!data.db()) return Outcome::Fail(data.error());
    std::string error;
    std::shared_ptr<DbLog> log = instance.Log(info, &error);
    if (!log) return Outcome::Fail(kSqliteError, "Cannot open the log of '" + info.name + "': " + error);
    // The page must lie in the database as its last commit left it.
    std::vector<std::vector<std::string>> count;
    Rows(data.db(), "PRAGMA page_count", {}, &count);
    int64_t pages = count.empty() ? 0 : std::strtoll(count[0][0].c_str(), nullptr, 10);
    if (st.pageId >= pages) return outOfRange();
    if (!log->WritePage(static_cast<uint32_t>(st.pageId), static_cast<uint32_t>(st.pageOffset), st.bytes, &error))
        return Outcome::Fail(kSqliteError, "DBCC WRITEPAGE of '" + info.name + "' failed: " + error);
    Outcome o;
    if (!st.noInfoMessages)
        o.infos.push_back({2528, "DBCC execution completed. If DBCC printed error messages, contact your system administrator.",
                           10, 1});
    return o;
}

Outcome RunDbccInd(Instance& instance, const Statement& st, const Login& login, const std::string& current) {
    DbInfo info;
    Message refused;
    if (!SysadminDatabase(instance, st, login, current, "IND", &info, &refused)) return Outcome::Fail(refused);
    Outcome o;
    o.columns = {"PageFID", "PagePID", "IAMFID", "IAMPID", "ObjectID", "IndexID", "PartitionNumber", "PartitionID",
                 "iam_chain_type", "PageType", "IndexLevel", "NextPageFID", "NextPagePID", "PrevPageFID", "PrevPagePID"};
    o.types.assign(o.columns.size(), ColumnType::Int);
    o.types[7] = ColumnType::BigInt;
    o.types[8] = ColumnType::Text;
    std::string table = st.table;
    for (const char* prefix : {"dbo.", "[dbo]."})
        if (strncasecmp(table.c_str(), prefix, strlen(prefix)) == 0) table = table.substr(strlen(prefix));
    auto missing = [&] { return Outcome::Fail(2573, "Could not find table or object ID " + st.table + ". Check system catalog."); };
    if (IsSystem(info.name) || info.files.empty()) return missing();
    DataConnection data(instance, info);
    sqlite3* db = data.db();
    if (!db) return Outcome::Fail(data.error());
    std::vector<SchemaObject> trees;
    std::string error;
    if (!ListSchemaObjects(db, &trees, &error)) return Outcome::Fail(kSqliteError, error);
    const SchemaObject* base = nullptr;
    for (const auto& t : trees)
        if (!t.index && (strcasecmp(t.name.c_str(), table.c_str()) == 0 || std::to_string(t.objectId) == table))
            base = &t;
    if (!base) return missing();
    for (const auto& tree : trees) {
        if (tree.objectId != base->objectId) continue;
        bool wanted = st.indexId == -1 || st.indexId == tree.indexId || (st.indexId == 0 && !tree.index);
        if (!wanted) continue;
        std::vector<std::vector<std::string>> pages;
        if (!Rows(db, "SELECT pageno, pagetype, path FROM dbstat WHERE name = ?1 ORDER BY path", {tree.name}, &pages, &error))
            return Outcome::Fail(kSqliteError, "The pages of '" + tree.name + "' cannot be read: " + error);
        auto depth = [](const std::string& path) {
            int d = 0;
            for (char c : path) d += c == '/';
            return d;
        };
        int leafDepth = 0;
        for (const auto& p : pages)
            if (p[1] == "leaf") leafDepth = std::max(leafDepth, depth(p[2]));
        std::map<int, std::vector<size_t>> levels;  // level -> rows in path order
        std::vector<int> levelOf(pages.size(), 0);
        for (size_t i = 0; i < pages.size(); ++i) {
            if (pages[i][1] == "overflow") continue;
            levelOf[i] = pages[i][1] == "internal" ? leafDepth - depth(pages[i][2]) : 0;
            levels[levelOf[i]].push_back(i);
        }
        std::map<size_t, std::pair<std::string, std::string>> links;  // row -> next, prev page ids
        for (const auto& [level, rows] : levels)
            for (size_t k = 0; k < rows.size(); ++k) {
                auto id = [&](size_t row) { return std::to_string(std::strtoul(pages[row][0].c_str(), nullptr, 10) - 1); };
                links[rows[k]] = {k + 1 < rows.size() ? id(rows[k + 1]) : "0", k > 0 ? id(rows[k - 1]) : "0"};
            }
        for (size_t i = 0; i < pages.size(); ++i) {
            const std::string& type = pages[i][1];
            std::string pageType = type == "overflow" ? "3" : (type == "leaf" && !tree.index) ? "1" : "2";
            auto [next, prev] = links.count(i) ? links[i] : std::make_pair(std::string("0"), std::string("0"));
            o.rows.push_back({std::string("1"), std::to_string(std::strtoul(pages[i][0].c_str(), nullptr, 10) - 1),
                              std::nullopt, std::nullopt, std::to_string(tree.objectId), std::to_string(tree.indexId),
                              std::string("1"), std::to_string(PartitionIdOf(tree.objectId, tree.indexId)),
                              std::string(kInRow), pageType, std::to_string(levelOf[i]),
                              std::string(next == "0" ? "0" : "1"), next, std::string(prev == "0" ? "0" : "1"), prev});
        }
    }
    o.rowCount = static_cast<int64_t>(o.rows.size());
    return o;
}

}  // namespace quendel::standin
