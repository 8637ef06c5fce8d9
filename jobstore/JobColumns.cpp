#include "jobstore/JobColumns.h"

namespace quendel {
namespace {

// How a field of each type goes into a statement and comes out of a row.
void Put(TSqlMaker& m, const std::string& name, const std::string& value) {
    m.AddText(name, value);
}
void Put(TSqlMaker& m, const std::string& name, int32_t value) { m.AddInteger(name, value); }
void Put(TSqlMaker& m, const std::string& name, int64_t value) { m.AddInteger(name, value); }
void Put(TSqlMaker& m, const std::string& name, bool value) { m.AddBool(name, value); }
void Put(TSqlMaker& m, const std::string& name, TDateTime value) { m.AddDateTime(name, value); }
void Put(TSqlMaker& m, const std::string& name, const TextList& value) {
    m.AddText(name, ListText(value));
}

void Get(const TQuery& q, const std::string& name, std::string* value) { *value = q.AsText(name); }
void Get(const TQuery& q, const std::string& name, int32_t* value) { *value = q.AsInt(name); }
void Get(const TQuery& q, const std::string& name, int64_t* value) { *value = q.AsInteger(name); }
void Get(const TQuery& q, const std::string& name, bool* value) { *value = q.AsBool(name); }
void Get(const TQuery& q, const std::string& name, TDateTime* value) {
    *value = q.AsDateTime(name);
}
void Get(const TQuery& q, const std::string& name, TextList* value) {
    *value = SplitLines(q.AsText(name));
}

struct JobColumn {
    const char* name;
    unsigned uses;
    void (*write)(TSqlMaker& m, const std::string& column, const SQLJOB_PARAM& job);
    void (*read)(const TQuery& q, const std::string& column, SQLJOB_PARAM& job);
};

// A column that holds one field as it is.
template <auto Field>
constexpr JobColumn Plain(const char* name, unsigned uses) {
    return {name, uses,
            [](TSqlMaker& m, const std::string& column, const SQLJOB_PARAM& job) {
                Put(m, column, job.*Field);
            },
            [](const TQuery& q, const std::string& column, SQLJOB_PARAM& job) {
                Get(q, column, &(job.*Field));
            }};
}

constexpr unsigned kJob = kBackupJobColumn | kRestoreJobColumn | kDrillJobColumn;
constexpr unsigned kEvery = kJob | kRunRecordColumn;
constexpr unsigned kDrillRow = kDrillJobColumn | kRunRecordColumn;
constexpr unsigned kBackupRow = kBackupJobColumn | kRunRecordColumn;
constexpr unsigned kRestoreRow = kRestoreJobColumn | kRunRecordColumn;
constexpr unsigned kCipher = kBackupJobColumn | kCipherColumn;

// In the order the statements name them.
const JobColumn kJobColumns[] = {
    Plain<&SQLJOB_PARAM::jobname>("jobname", kEvery | kNotLoadedColumn),
    Plain<&SQLJOB_PARAM::jobtype>("jobtype", kEvery),
    Plain<&SQLJOB_PARAM::backuplevel>("backuplevel", kBackupRow),
    Plain<&SQLJOB_PARAM::databasename>("databasename", kEvery),
    Plain<&SQLJOB_PARAM::localmachine>("localmachine", kEvery),
    Plain<&SQLJOB_PARAM::remotehost>("remotehost", kEvery),
    Plain<&SQLJOB_PARAM::port>("port", kEvery),
    Plain<&SQLJOB_PARAM::username>("username", kEvery),
    Plain<&SQLJOB_PARAM::password>("password", kEvery),
    Plain<&SQLJOB_PARAM::destdir>("destdir", kBackupRow),
    Plain<&SQLJOB_PARAM::lastruntime>("lastruntime", kEvery),
    Plain<&SQLJOB_PARAM::lastendtime>("lastendtime", kEvery),
    Plain<&SQLJOB_PARAM::status>("status", kEvery),
    Plain<&SQLJOB_PARAM::logicalnamelist>("logicalnamelist", kEvery),
    Plain<&SQLJOB_PARAM::souredbfilelist>("souredbfilelist", kEvery),
    Plain<&SQLJOB_PARAM::destdbfilelist>("destdbfilelist", kEvery),
    Plain<&SQLJOB_PARAM::backupset>("backupset", kEvery | kNotLoadedColumn),
    Plain<&SQLJOB_PARAM::newdbfilelocation>("newdbfilelocation", kRestoreRow),
    Plain<&SQLJOB_PARAM::changedbname>("changedbname", kRestoreRow),
    Plain<&SQLJOB_PARAM::newdbname>("newdbname", kRestoreRow),
    Plain<&SQLJOB_PARAM::withreplace>("withreplace", kRestoreJobColumn),
    Plain<&SQLJOB_PARAM::autodelete>("autodelete", kBackupRow),
    Plain<&SQLJOB_PARAM::keepdays>("keepdays", kBackupRow),
    Plain<&SQLJOB_PARAM::useemail>("useemail", kJob),
    Plain<&SQLJOB_PARAM::mailserver>("mailserver", kJob),
    Plain<&SQLJOB_PARAM::mailport>("mailport", kJob),
    Plain<&SQLJOB_PARAM::mailaccount>("mailaccount", kJob),
    Plain<&SQLJOB_PARAM::mailpassword>("mailpassword", kJob),
    Plain<&SQLJOB_PARAM::mailto>("mailto", kJob),
    Plain<&SQLJOB_PARAM::mailcc>("mailcc", kJob),
    Plain<&SQLJOB_PARAM::mailsubject>("mailsubject", kJob),
    Plain<&SQLJOB_PARAM::mailattachlog>("mailattachlog", kJob),
    Plain<&SQLJOB_PARAM::mailsender>("mailsender", kJob),
    Plain<&SQLJOB_PARAM::compress>("compress", kCipher),
    // The codec and the level share one column (StoredCompressLevel).
    {"compresslevel", kCipher,
     [](TSqlMaker& m, const std::string& column, const SQLJOB_PARAM& job) {
         m.AddInteger(column, StoredCompressLevel(job));
     },
     [](const TQuery& q, const std::string& column, SQLJOB_PARAM& job) {
         LoadCompressLevel(q.AsInt(column), job);
     }},
    Plain<&SQLJOB_PARAM::encrypt>("encrypt", kCipher),
    Plain<&SQLJOB_PARAM::encrypttype>("encrypttype", kCipher),
    Plain<&SQLJOB_PARAM::encryptbits>("encryptbits", kCipher),
    Plain<&SQLJOB_PARAM::encryptpwd>("encryptpwd", kCipher),
    // Added later: Tdm adds the column to files made before (CoreDataAddedColumns).
    Plain<&SQLJOB_PARAM::failwithoutchain>("failwithoutchain", kBackupJobColumn),
    Plain<&SQLJOB_PARAM::setsize>("setsize", kRunRecordColumn),
    Plain<&SQLJOB_PARAM::setsha256>("setsha256", kRunRecordColumn),
    Plain<&SQLJOB_PARAM::drilljob>("drilljob", kDrillRow),
    Plain<&SQLJOB_PARAM::drillpoint>("drillpoint", kDrillRow),
    Plain<&SQLJOB_PARAM::drillinstance>("drillinstance", kDrillRow),
    Plain<&SQLJOB_PARAM::drillscratch>("drillscratch", kDrillRow),
    Plain<&SQLJOB_PARAM::drillmaxmb>("drillmaxmb", kDrillRow),
    Plain<&SQLJOB_PARAM::drillkeep>("drillkeep", kDrillRow),
    Plain<&SQLJOB_PARAM::drillrequirepass>("drillrequirepass", kDrillRow),
    Plain<&SQLJOB_PARAM::drillresult>("drillresult", kRunRecordColumn),
};

}  // namespace

void AddJobColumns(TSqlMaker& m, const SQLJOB_PARAM& job, unsigned uses) {
    for (const JobColumn& c : kJobColumns)
        if ((c.uses & uses) != 0) c.write(m, "[" + std::string(c.name) + "]", job);
}

void ReadJobColumns(const TQuery& q, SQLJOB_PARAM& job, unsigned uses, unsigned except) {
    for (const JobColumn& c : kJobColumns)
        if ((c.uses & uses) != 0 && (c.uses & (except | kNotLoadedColumn)) == 0)
            c.read(q, c.name, job);
}

std::vector<std::string> JobColumnNames(unsigned uses) {
    std::vector<std::string> names;
    for (const JobColumn& c : kJobColumns)
        if ((c.uses & uses) != 0) names.push_back(c.name);
    return names;
}

}  // namespace quendel
