#pragma once
// One client connection's state after login: who it is and which database it uses, its
// transaction, and the statement dispatcher.
//
// Statements run on the connection's own thread. Interrupt() is the one call another thread may
// make (the connection's watch over its socket while a batch runs).
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/sqlserver/Instance.h"
#include "standins/sqlserver/Messages.h"
#include "standins/sqlserver/ResultSink.h"
#include "standins/sqlserver/TsqlTranslate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quendel::standin {

// A T-SQL variable of a parameterised batch: its name with the @, its value.
struct SqlVariable {
    enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
    std::string name;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // Text (UTF-8) or Blob
    bool output = false;  // passed by reference: its value goes back to the caller
    bool assigned = false;  // changed by the batch
};

// An argument of a procedure call: its name with the @ (empty when given by position) and value
// (value.output: passed by reference; an assigned value goes back to the caller).
struct ProcArgument {
    std::string name;
    SqlVariable value;
};

// A procedure's name as the calls know it: lower case, without "sys." / "dbo." / "master..".
std::string ProcedureBaseName(const std::string& name);

class Session {
public:
    Session(Instance& instance, Login login);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // USE at login (Initial Catalog); the failure as SQL Server gives it.
    Outcome UseDatabase(const std::string& name);
    // Runs a batch, its results going to `sink` as they come.
    void Execute(const std::string& sql, ResultSink& sink);
    // The same, collected: the last result set or count, or the errors.
    Outcome Execute(const std::string& sql);
    // A parameterised batch (sp_executesql and the prepared statements): `parameters` are its
    // @variables; SET @v = ... and SELECT @v = ... assign them, so output parameters come back
    // changed.
    void Execute(const std::string& sql, std::vector<SqlVariable>& parameters, ResultSink& sink);

    // The system procedures of parameters and prepared statements (sp_executesql, sp_prepare,
    // sp_execute, sp_prepexec, sp_unprepare); 2812 for any other name. Output arguments come
    // back changed.
    void CallProcedure(const std::string& procedure, std::vector<ProcArgument>& args, ResultSink& sink);

    // The transaction of the connection (the transaction manager's requests and BEGIN/COMMIT/
    // ROLLBACK TRAN alike). Outside a database one is only counted.
    bool InTransaction() const;
    // A number for the open transaction, new with each; 0 when none is open.
    uint64_t TransactionId();
    // How the last transaction ended.
    bool LastEndWasRollback() const { return lastEndRolledBack_; }
    // `mark`: BEGIN TRAN name WITH MARK; its commit is marked in the log.
    Outcome BeginTransaction(const LogMark* mark = nullptr);
    Outcome CommitTransaction();
    Outcome RollbackTransaction();

    // Stops the running statement soon (SQLite's interrupt, a wait for a lock given up) and
    // every statement after it until ClearInterrupt. Safe from another thread.
    void Interrupt();
    // SET QUOTED_IDENTIFIER as a login starts it: on for ODBC-style clients and the local
    // protocol, off for DB-Library-style TDS clients, as SQL Server does.
    void SetQuotedIdentifier(bool on) { info_.quotedIdentifier = on; }
    void ClearInterrupt() { interrupted_ = false; }
    bool Interrupted() const { return interrupted_; }
    const Login& login() const { return login_; }
    // The database in use ("master" before any USE).
    std::string database() const { return database_.empty() ? "master" : database_; }

private:
    Outcome CreateDatabase(const struct Statement& st);
    Outcome DropDatabase(const struct Statement& st);
    Outcome ListDatabases(const struct Statement& st);
    Outcome HasDbAccess(const struct Statement& st);
    Outcome SysFiles(const struct Statement& st);
    Outcome AlterRecovery(const struct Statement& st);
    Outcome ShrinkDatabase(const struct Statement& st);
    void RunSql(const std::string& sql, std::vector<SqlVariable>* parameters, ResultSink& sink);
    void Configure(sqlite3* db);
    Outcome EndTransaction(bool rollback);
    bool ExecStatement(const std::string& text, std::vector<SqlVariable>& vars, ResultSink& sink);
    int TsqlStatement(const std::string& sql, size_t* at, std::vector<SqlVariable>& vars, ResultSink& sink);
    std::optional<Outcome> SessionStatement(const std::string& sql);
    void TakeOption(const std::vector<std::string>& words);
    // Where T-SQL runs: the database in use, or master's own connection (no tables of its own:
    // the catalog views and computed values). Null with the failure in *failure.
    sqlite3* Connection(Outcome* failure);
    // SQLite's failure of `statement` as SQL Server's messages, to the sink.
    void Fail(sqlite3* db, const std::string& sqliteText, const std::string& statement,
              ResultSink& sink);
    // The checks before a database may be used: 911, 927, 916.
    Outcome CheckUsable(const std::string& name, struct DbInfo* info);
    void LeaveDatabase();

    Instance& instance_;
    Login login_;
    std::string database_;  // empty: master
    mutable std::mutex dbMutex_;  // db_ changes vs. Interrupt from another thread
    sqlite3* db_ = nullptr;
    std::shared_ptr<DbLog> log_;  // the log of the database in use
    CommitHook hook_;             // db_'s WAL hook: log_ and the mark being committed
    std::optional<LogMark> mark_;  // the open transaction's mark
    sqlite3* master_ = nullptr;
    bool internal_ = false;  // the server itself fills master's catalog views
    tsql::SessionInfo info_;
    bool countedTransaction_ = false;  // BEGIN outside a database
    uint64_t transactionId_ = 0, transactionSerial_ = 0;
    bool lastEndRolledBack_ = false;
    std::atomic<bool> interrupted_{false};
    struct Prepared {
        std::string statement, declarations;
    };
    std::map<int32_t, Prepared> prepared_;  // sp_prepare's handles
    int32_t nextHandle_ = 1;
};

}  // namespace quendel::standin
