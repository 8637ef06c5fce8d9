#include "jobstore/JobStore.h"

#include "core/Md5.h"
#include "jobstore/JobColumns.h"
#include "jobstore/KeyText.h"
#include "jobstore/SqlMaker.h"
#include "jobstore/SqlText.h"

namespace quendel {
namespace {

// A job found by its name: the name as asked for, the id and the columns of `uses`.
void ReadJob(const TQuery& q, const std::string& jobname, SQLJOB_PARAM& job, unsigned uses,
             unsigned except = 0) {
    job.jobname = jobname;
    job.id = q.AsInt("id");
    ReadJobColumns(q, job, uses, except);
}

std::unique_ptr<TQuery> FindJob(Tdm& dm, const std::string& jobname, int32_t jobtype) {
    auto q = dm.OpenQuery(SqlFormat("select * from jobres where jobname='%s' and jobtype=%d",
                                    SqlText(jobname).c_str(), jobtype));
    if (!q || q->Eof()) return nullptr;
    return q;
}

// The jobres column holds at most this many characters of key text; a long key text is kept in
// table jobkey and the column names its row ("@" and 32 hex digits).
constexpr size_t kKeyTextColumnChars = 100;

bool StoreLongKeyText(Tdm& dm, const std::string& keyText, std::string* ref) {
    *ref = "@" + Md5Hex(keyText);
    return dm.ExecSql("create table if not exists jobkey (ref TEXT PRIMARY KEY, keytext TEXT)") &&
           dm.ExecSql(SqlFormat("insert or replace into jobkey (ref , keytext) values ('%s' , '%s')",
                                SqlText(*ref).c_str(), SqlText(keyText).c_str()));
}

// Long key texts no job row names any more (a password changed or its job deleted) go: a
// password's key text is not kept beyond its job.
bool DropUnusedLongKeyTexts(Tdm& dm) {
    auto table = dm.OpenQuery("select name from sqlite_master where type='table' and name='jobkey'");
    if (!table) return false;
    if (table->Eof()) return true;
    return dm.ExecSql("delete from jobkey where ref not in (select encryptpwd from jobres where "
                      "encryptpwd is not null)");
}

// The key text a jobres column stands for: itself, or the long key text it names.
std::string StoredKeyText(Tdm& dm, const std::string& column) {
    if (column.empty() || column[0] != '@') return column;
    auto q = dm.OpenQuery(SqlFormat("select keytext from jobkey where ref='%s'", SqlText(column).c_str()));
    return q && !q->Eof() ? q->AsText("keytext") : std::string();
}

// columns: the row's kind (kBackupJobColumn, kRestoreJobColumn or kDrillJobColumn).
bool SaveJobInTransaction(Tdm& dm, SQLJOB_PARAM& job, int32_t useId, bool keepId,
                          unsigned columns) {
    const bool backup = columns == kBackupJobColumn;
    auto q =
        dm.OpenQuery(SqlFormat("select id , jobname , jobtype from jobres where id=%d", useId));
    if (!q) return false;

    TSqlMaker m;
    m.SetTable("jobres");
    if (q->Eof()) {
        m.SetInsert();
        m.AddInteger("[id]", useId);
    } else {
        // Ids are name hashes: a new job may hash onto another job's id (same name of the other
        // type, or a collision). That job must never be overwritten.
        if (!keepId) {
            for (; !q->Eof(); q->Next()) {
                if (q->AsText("jobname") != job.jobname || q->AsInt("jobtype") != job.jobtype) {
                    dm.ReportError(
                        "A job with the same id already exists: " + q->AsText("jobname") + " (" +
                        JobTypeWord(q->AsInt("jobtype")) + " job). Please choose another job name.");
                    return false;
                }
            }
        }
        m.SetUpdate();
    }
    SQLJOB_PARAM stored = job;
    if (backup && stored.encryptpwd.size() > kKeyTextColumnChars &&
        !StoreLongKeyText(dm, job.encryptpwd, &stored.encryptpwd)) {
        return false;
    }
    AddJobColumns(m, stored, columns);
    std::string sql = m.Build();
    if (m.IsUpdate()) sql += " where [id] = " + std::to_string(useId);
    return dm.ExecSql(sql) && DropUnusedLongKeyTexts(dm);
}

// The look-up and the write form one transaction, so two programs saving a job with the same id
// at once never insert two rows for it.
bool SaveJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId, unsigned columns) {
    const int32_t useId = keepId ? *id : JobIdOfName(job.jobname);
    if (!dm.ExecSql("begin immediate")) return false;
    if (!SaveJobInTransaction(dm, job, useId, keepId, columns) || !dm.ExecSql("commit")) {
        dm.ExecSql("rollback");
        return false;
    }
    *id = useId;
    job.id = useId;
    return true;
}

}  // namespace

bool LoadBackupJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname) {
    auto q = FindJob(dm, jobname, kBackupJob);
    if (!q) return false;
    ReadJob(*q, jobname, job, kBackupJobColumn);
    job.encryptpwd = StoredKeyText(dm, job.encryptpwd);
    return true;
}

bool LoadRestoreJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname) {
    auto q = FindJob(dm, jobname, kRestoreJob);
    if (!q) return false;
    ReadJob(*q, jobname, job, kRestoreJobColumn);
    return true;
}

bool LoadDrillJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname) {
    auto q = FindJob(dm, jobname, kDrillJob);
    if (!q) return false;
    ReadJob(*q, jobname, job, kDrillJobColumn);
    return true;
}

bool LoadJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname) {
    auto q = dm.OpenQuery(
        SqlFormat("select * from jobres where jobname='%s'", SqlText(jobname).c_str()));
    if (!q || q->Eof()) return false;
    // Either kind of job; the compression and encryption columns only for a backup job.
    ReadJob(*q, jobname, job, kBackupJobColumn | kRestoreJobColumn | kDrillJobColumn, kCipherColumn);
    if (job.jobtype == kBackupJob) {
        ReadJobColumns(*q, job, kCipherColumn);
        job.encryptkeytext = job.encryptpwd;
        job.encryptpwd = DecodeKeyText(StoredKeyText(dm, job.encryptpwd));
    }
    return true;
}

bool SaveBackupJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId) {
    return SaveJob(dm, job, id, keepId, kBackupJobColumn);
}

bool SaveRestoreJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId) {
    return SaveJob(dm, job, id, keepId, kRestoreJobColumn);
}

bool SaveDrillJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId) {
    job.jobtype = kDrillJob;
    return SaveJob(dm, job, id, keepId, kDrillJobColumn);
}

bool SaveRunJob(Tdm& dm, SQLJOB_PARAM& job) {
    int32_t id = job.id;
    if (job.jobtype == kDrillJob) return SaveDrillJob(dm, job, &id, true);
    if (job.jobtype != kBackupJob) return SaveRestoreJob(dm, job, &id, true);
    SQLJOB_PARAM stored = job;
    // A job without a password keeps the empty text it was loaded from.
    if (!job.encryptpwd.empty() && !EncodeKeyText(job.encryptpwd, &stored.encryptpwd)) {
        dm.ReportError("The encryption password is longer than " + std::to_string(kMaxLongKeyTextPassword) +
                       " bytes.");
        return false;
    }
    if (!SaveBackupJob(dm, stored, &id, true)) return false;
    job.id = id;
    return true;
}

std::unique_ptr<TQuery> QueryJobs(Tdm& dm, int32_t jobtype) {
    return dm.OpenQuery(SqlFormat("select * from jobres where jobtype = %d", jobtype));
}

bool ListJobNames(Tdm& dm, int32_t jobtype, std::vector<std::string>* names) {
    auto q = QueryJobs(dm, jobtype);
    if (!q) return false;
    names->clear();
    for (; !q->Eof(); q->Next()) names->push_back(q->AsText("jobname"));
    return true;
}

bool DeleteJob(Tdm& dm, int32_t id) {
    return dm.ExecSql(SqlFormat("delete from jobres where id = %d ", id)) &&
           DropUnusedLongKeyTexts(dm);
}

}  // namespace quendel
