#include "jobstore/RunRecords.h"

#include "core/Crc32.h"
#include "core/FileUtil.h"
#include "jobstore/JobColumns.h"
#include "jobstore/SqlMaker.h"
#include "jobstore/SqlText.h"

namespace quendel {
namespace {

bool ReadColumn(std::unique_ptr<TQuery> q, const char* column, std::vector<std::string>* out) {
    if (!q) return false;
    out->clear();
    for (; !q->Eof(); q->Next()) out->push_back(q->AsText(column));
    return true;
}

}  // namespace

bool AddRunRecord(Tdm& dm, const SQLJOB_PARAM& job) {
    TSqlMaker m;
    m.SetTable("job");
    m.SetInsert();
    AddJobColumns(m, job, kRunRecordColumn);
    return dm.ExecSql(m.Build());
}

bool DeleteRunRecordsOfBackupSet(Tdm& dm, const std::string& backupset) {
    return dm.ExecSql(
        SqlFormat("delete from job where [backupset]='%s'", SqlText(backupset).c_str()));
}

std::unique_ptr<TQuery> QueryFullBackupRecords(Tdm& dm, const std::string& databasename) {
    return dm.OpenQuery(SqlFormat(
        "select * from job where [jobtype]= %d and [databasename]='%s' and [backuplevel]=%d ",
        kBackupJob, SqlText(databasename).c_str(), kFullBackup));
}

bool PurgeRunRecords(Tdm& dm, TDateTime before) {
    return dm.ExecSql(
        SqlFormat("delete from job where [lastruntime] < '%s'", SqlDateText(before).c_str()));
}

bool ListBackedUpDatabases(Tdm& dm, std::vector<std::string>* names) {
    return ReadColumn(dm.OpenQuery(SqlFormat(
                          "select distinct databasename from job where jobtype=%d", kBackupJob)),
                      "databasename", names);
}

std::unique_ptr<TQuery> QueryBackupSets(Tdm& dm, const std::string& databasename) {
    return dm.OpenQuery(
        SqlFormat("select * from job where jobtype=%d and databasename='%s' order by lastruntime",
                  kBackupJob, SqlText(databasename).c_str()));
}

std::unique_ptr<TQuery> QueryRunRecordsOfJob(Tdm& dm, const std::string& jobname) {
    return dm.OpenQuery(SqlFormat("select * from job where jobname='%s' order by lastruntime",
                                  SqlText(jobname).c_str()));
}

std::unique_ptr<TQuery> QueryRecordedSourceFiles(Tdm& dm) {
    return dm.OpenQuery(SqlFormat(
        "select distinct databasename, souredbfilelist from job where jobtype=%d", kBackupJob));
}

bool UpdateRunRecordDestDir(Tdm& dm, int32_t id, const std::string& destdir) {
    return dm.ExecSql(
        SqlFormat("update job set destdir='%s' where id=%d", SqlText(destdir).c_str(), id));
}

int32_t StoredLogId(TDateTime logdate) {
    return static_cast<int32_t>(Crc32(SqlDateText(logdate)));
}

bool StoreRunLog(Tdm& dm, const std::string& jobname, int32_t jobtype, TDateTime logdate,
                 const std::string& logFilePath) {
    if (!FileExists(logFilePath)) return false;
    std::string content;
    if (!ReadWholeFile(logFilePath, &content)) {
        dm.ReportError("Cannot read the log file " + logFilePath);
        return false;
    }
    const std::string date = SqlDateText(logdate);
    const int32_t id = StoredLogId(logdate);
    if (!dm.ExecSqlWithBlob(
            SqlFormat("insert into logs (id , [jobname] , [jobtype] , [content]) values ('%d' , "
                      "'%s' ,'%d' ,  :logdata)",
                      id, SqlText(jobname).c_str(), jobtype),
            ":logdata", content)) {
        return false;
    }
    return dm.ExecSql(SqlFormat("update logs set [logdate] = '%s' where id=%d", date.c_str(), id));
}

bool PurgeStoredLogs(Tdm& dm, TDateTime before) {
    return dm.ExecSql(
        SqlFormat("delete from logs where logdate < '%s'", SqlDateText(before).c_str()));
}

bool ListLogJobNames(Tdm& dm, bool backupJobs, std::vector<std::string>* names) {
    return ReadColumn(
        dm.OpenQuery(backupJobs ? "select distinct jobname from logs where jobtype=0"
                                : "select distinct jobname from logs where jobtype <> 0"),
        "jobname", names);
}

bool ListStoredLogs(Tdm& dm, const std::string& jobname, std::vector<STOREDLOG_ENTRY>* entries) {
    auto q = dm.OpenQuery(
        SqlFormat("select id , logdate from logs where jobname='%s' order by logdate desc",
                  SqlText(jobname).c_str()));
    if (!q) return false;
    entries->clear();
    for (; !q->Eof(); q->Next()) entries->push_back({q->AsInt("id"), q->AsDateTime("logdate")});
    return true;
}

bool ReadStoredLog(Tdm& dm, int32_t id, std::string* content) {
    auto q = dm.OpenQuery(SqlFormat("select [content] from logs where id=%d", id));
    if (!q || q->Eof()) return false;
    *content = q->AsBlob("content");
    return true;
}

}  // namespace quendel
