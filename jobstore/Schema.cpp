#include "jobstore/Schema.h"

namespace quendel {

// Column types: Integer -> INTEGER, Counter -> INTEGER PRIMARY KEY AUTOINCREMENT,
// Text(n) -> TEXT with a length check, Memo -> TEXT, DateTime -> TEXT "yyyy-mm-dd hh:mm:ss",
// OLEObject -> BLOB.
#define TEXTN(col, n) #col " TEXT CHECK(length(" #col ") <= " #n ")"

static const char* const kCreateJobres =
    "create table jobres (id INTEGER, " TEXTN(jobname, 50) ", jobtype INTEGER, "
    "backuplevel INTEGER, " TEXTN(databasename, 50) ", " TEXTN(remotehost, 50) ", port INTEGER, "
    TEXTN(username, 50) ", " TEXTN([password], 50) ", destdir TEXT, lastruntime TEXT, "
    "lastendtime TEXT, status INTEGER, localmachine INTEGER, logicalnamelist TEXT, "
    "souredbfilelist TEXT, destdbfilelist TEXT, backupset TEXT, newdbfilelocation INTEGER, "
    "changedbname INTEGER, " TEXTN(newdbname, 50) ", withreplace INTEGER, compress INTEGER, "
    "compresslevel INTEGER, encrypt INTEGER, encrypttype INTEGER, encryptbits INTEGER, "
    TEXTN(encryptpwd, 100) ", autodelete INTEGER, keepdays INTEGER, useemail INTEGER, "
    TEXTN(mailserver, 50) ", mailport INTEGER, " TEXTN(mailaccount, 50) ", "
    TEXTN(mailpassword, 50) ", mailto TEXT, mailcc TEXT, " TEXTN(mailsubject, 250) ", "
    "mailattachlog INTEGER, " TEXTN(mailsender, 50) ", failwithoutchain INTEGER, drilljob TEXT, drillpoint TEXT, "
    "drillinstance TEXT, drillscratch TEXT, drillmaxmb INTEGER, drillkeep INTEGER, "
    "drillrequirepass INTEGER)";

static const char* const kCreateJob =
    "create table job (id INTEGER PRIMARY KEY AUTOINCREMENT, " TEXTN(jobname, 50) ", "
    "jobtype INTEGER, backuplevel INTEGER, " TEXTN(databasename, 50) ", " TEXTN(remotehost, 50) ", "
    "port INTEGER, " TEXTN(username, 50) ", " TEXTN([password], 50) ", destdir TEXT, "
    "lastruntime TEXT, lastendtime TEXT, status INTEGER, localmachine INTEGER, "
    "logicalnamelist TEXT, souredbfilelist TEXT, destdbfilelist TEXT, backupset TEXT, "
    "newdbfilelocation INTEGER, changedbname INTEGER, " TEXTN(newdbname, 50) ", compress INTEGER, "
    "compresslevel INTEGER, encrypt INTEGER, encrypttype INTEGER, encryptbits INTEGER, "
    TEXTN(encryptpwd, 100) ", autodelete INTEGER, keepdays INTEGER, setsize INTEGER, "
    "setsha256 TEXT, drilljob TEXT, drillpoint TEXT, drillinstance TEXT, drillscratch TEXT, "
    "drillmaxmb INTEGER, drillkeep INTEGER, drillrequirepass INTEGER, drillresult TEXT)";

static const char* const kCreateFileset =
    "create table fileset (id INTEGER PRIMARY KEY AUTOINCREMENT, jobid INTEGER, detail TEXT, "
    "extradata TEXT, ntype INTEGER, bkset TEXT)";

static const char* const kCreateDbver =
    "create table dbver (id INTEGER PRIMARY KEY AUTOINCREMENT, " TEXTN(vernum, 50) ", "
    TEXTN(verdesc, 250) ")";

static const char* const kInsertVersion =
    "insert into dbver (vernum , verdesc) values ('4.00' , '4.00')";

static const char* const kCreateLogs =
    "create table logs (id INTEGER, " TEXTN(jobname, 50) ", jobtype INTEGER, logdate TEXT, "
    "content BLOB)";

#undef TEXTN

const std::vector<SchemaStep>& CoreDataSchema() {
    static const std::vector<SchemaStep> steps = {
        {kCreateJobres, "Failed to Rebuild Catalog (error code = 003)"},
        {kCreateJob, "Failed to Rebuild Catalog (error code = 004)"},
        {kCreateFileset, "Failed to Rebuild Catalog (error code = 005)"},
        {kCreateDbver, "Failed to Rebuild Catalog (error code = 006)"},
        {kInsertVersion, "Failed to Rebuild Catalog (error code = 007)"},
        {kCreateLogs, "Failed to Rebuild Catalog (error code = 008)"},
    };
    return steps;
}

const std::vector<AddedColumn>& CoreDataAddedColumns() {
    static const std::vector<AddedColumn> columns = {
        {"jobres", "failwithoutchain", "INTEGER"},
        {"job", "setsize", "INTEGER"},
        {"job", "setsha256", "TEXT"},
        {"jobres", "drilljob", "TEXT"},
        {"jobres", "drillpoint", "TEXT"},
        {"jobres", "drillinstance", "TEXT"},
        {"jobres", "drillscratch", "TEXT"},
        {"jobres", "drillmaxmb", "INTEGER"},
        {"jobres", "drillkeep", "INTEGER"},
        {"jobres", "drillrequirepass", "INTEGER"},
        {"job", "drilljob", "TEXT"},
        {"job", "drillpoint", "TEXT"},
        {"job", "drillinstance", "TEXT"},
        {"job", "drillscratch", "TEXT"},
        {"job", "drillmaxmb", "INTEGER"},
        {"job", "drillkeep", "INTEGER"},
        {"job", "drillrequirepass", "INTEGER"},
        {"job", "drillresult", "TEXT"},
    };
    return columns;
}

}  // namespace quendel
