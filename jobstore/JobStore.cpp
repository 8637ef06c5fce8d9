#include "jobstore/JobStore.h"

#include "jobstore/KeyText.h"
#include "jobstore/SqlMaker.h"
#include "jobstore/SqlText.h"

namespace quendel {
namespace {

// Reads the fields both kinds of job and the agent's load share.
void ReadCommon(const TQuery& q, SQLJOB_PARAM& job) {
    job.id = q.AsInt("id");
    job.jobtype = q.AsInt("jobtype");
    job.databasename = q.AsText("databasename");
    job.localmachine = q.AsBool("localmachine");
    job.remotehost = q.AsText("remotehost");
    job.port = q.AsInt("port");
    job.username = q.AsText("username");
    job.password = q.AsText("password");
    job.lastruntime = q.AsDateTime("lastruntime");
    job.lastendtime = q.AsDateTime("lastendtime");
    job.logicalnamelist = SplitLines(q.AsText("logicalnamelist"));
    job.souredbfilelist = SplitLines(q.AsText("souredbfilelist"));
    job.destdbfilelist = SplitLines(q.AsText("destdbfilelist"));
    job.status = q.AsInt("status");
}

void ReadMail(const TQuery& q, SQLJOB_PARAM& job) {
    job.useemail = q.AsBool("useemail");
    job.mailserver = q.AsText("mailserver");
    job.mailport = q.AsInt("mailport");
    job.mailaccount = q.AsText("mailaccount");
    job.mailpassword = q.AsText("mailpassword");
    job.mailto = q.AsText("mailto");
    job.mailcc = q.AsText("mailcc");
    job.mailsubject = q.AsText("mailsubject");
    job.mailattachlog = q.AsBool("mailattachlog");
    job.mailsender = q.AsText("mailsender");
}

void ReadBackupOnly(const TQuery& q, SQLJOB_PARAM& job) {
    job.backuplevel = q.AsInt("backuplevel");
    job.destdir = q.AsText("destdir");
    job.autodelete = q.AsBool("autodelete");
    job.keepdays = q.AsInt("keepdays");
}

void ReadCipher(const TQuery& q, SQLJOB_PARAM& job) {
    job.compress = q.AsBool("compress");
    LoadCompressLevel(q.AsInt("compresslevel"), job);
    job.encrypt = q.AsBool("encrypt");
    job.encrypttype = q.AsInt("encrypttype");
    job.encryptbits = q.AsInt("encryptbits");
    job.encryptpwd = q.AsText("encryptpwd");
}

void ReadRestoreOnly(const TQuery& q, SQLJOB_PARAM& job) {
    job.newdbfilelocation = q.AsBool("newdbfilelocation");
    job.changedbname = q.AsBool("changedbname");
    job.newdbname = q.AsText("newdbname");
    job.withreplace = q.AsBool("withreplace");
}

std::unique_ptr<TQuery> FindJob(Tdm& dm, const std::string& jobname, int32_t jobtype) {
    auto q = dm.OpenQuery(SqlFormat("select * from jobres where jobname='%s' and jobtype=%d",
                                    SqlText(jobname).c_str(), jobtype));
    if (!q || q->Eof()) return nullptr;
    return q;
}

void AddMailPairs(TSqlMaker& m, const SQLJOB_PARAM& job) {
    m.AddBool("[useemail]", job.useemail);
    m.AddText("[mailserver]", job.mailserver);
    m.AddInteger("[mailport]", job.mailport);
    m.AddText("[mailaccount]", job.mailaccount);
    m.AddText("[mailpassword]", job.mailpassword);
    m.AddText("[mailto]", job.mailto);
    m.AddText("[mailcc]", job.mailcc);
    m.AddText("[mailsubject]", job.mailsubject);
    m.AddBool("[mailattachlog]", job.mailattachlog);
    m.AddText("[mailsender]", job.mailsender);
}

void AddBackupPairs(TSqlMaker& m, const SQLJOB_PARAM& job) {
    m.AddText("[jobname]", job.jobname);
    m.AddInteger("[jobtype]", job.jobtype);
    m.AddInteger("[backuplevel]", job.backuplevel);
    m.AddText("[databasename]", job.databasename);
    m.AddBool("[localmachine]", job.localmachine);
    m.AddText("[remotehost]", job.remotehost);
    m.AddInteger("[port]", job.port);
    m.AddText("[username]", job.username);
    m.AddText("[password]", job.password);
    m.AddText("[destdir]", job.destdir);
    m.AddDateTime("[lastruntime]", job.lastruntime);
    m.AddDateTime("[lastendtime]", job.lastendtime);
    m.AddInteger("[status]", job.status);
    m.AddText("[logicalnamelist]", ListText(job.logicalnamelist));
    m.AddText("[souredbfilelist]", ListText(job.souredbfilelist));
    m.AddText("[destdbfilelist]", ListText(job.destdbfilelist));
    m.AddText("[backupset]", job.backupset);
    m.AddBool("[autodelete]", job.autodelete);
    m.AddInteger("[keepdays]", job.keepdays);
    AddMailPairs(m, job);
    m.AddBool("[compress]", job.compress);
    m.AddInteger("[compresslevel]", StoredCompressLevel(job));
    m.AddBool("[encrypt]", job.encrypt);
    m.AddInteger("[encrypttype]", job.encrypttype);
    m.AddInteger("[encryptbits]", job.encryptbits);
    m.AddText("[encryptpwd]", job.encryptpwd);
}

void AddRestorePairs(TSqlMaker& m, const SQLJOB_PARAM& job) {
    m.AddText("[jobname]", job.jobname);
    m.AddInteger("[jobtype]", job.jobtype);
    m.AddText("[databasename]", job.databasename);
    m.AddBool("[localmachine]", job.localmachine);
    m.AddText("[remotehost]", job.remotehost);
    m.AddInteger("[port]", job.port);
    m.AddText("[username]", job.username);
    m.AddText("[password]", job.password);
    m.AddDateTime("[lastruntime]", job.lastruntime);
    m.AddDateTime("[lastendtime]", job.lastendtime);
    m.AddInteger("[status]", job.status);
    m.AddText("[logicalnamelist]", ListText(job.logicalnamelist));
    m.AddText("[souredbfilelist]", ListText(job.souredbfilelist));
    m.AddText("[destdbfilelist]", ListText(job.destdbfilelist));
    m.AddText("[backupset]", job.backupset);
    m.AddBool("[newdbfilelocation]", job.newdbfilelocation);
    m.AddBool("[changedbname]", job.changedbname);
    m.AddText("[newdbname]", job.newdbname);
    m.AddBool("[withreplace]", job.withreplace);
    AddMailPairs(m, job);
}

const char* TypeWord(int32_t jobtype) {
    return jobtype == kBackupJob ? "backup" : "restore";
}

bool SaveJobInTransaction(Tdm& dm, SQLJOB_PARAM& job, int32_t useId, bool keepId, bool backup) {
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
                        TypeWord(q->AsInt("jobtype")) + " job). Please choose another job name.");
                    return false;
                }
            }
        }
        m.SetUpdate();
    }
    if (backup) {
        AddBackupPairs(m, job);
    } else {
        AddRestorePairs(m, job);
    }
    std::string sql = m.Build();
    if (m.IsUpdate()) sql += " where [id] = " + std::to_string(useId);
    return dm.ExecSql(sql);
}

// The look-up and the write form one transaction, so two programs saving a job with the same id
// at once never insert two rows for it.
bool SaveJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId, bool backup) {
    const int32_t useId = keepId ? *id : JobIdOfName(job.jobname);
    if (!dm.ExecSql("begin immediate")) return false;
    if (!SaveJobInTransaction(dm, job, useId, keepId, backup) || !dm.ExecSql("commit")) {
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
    job.jobname = jobname;
    ReadCommon(*q, job);
    ReadBackupOnly(*q, job);
    ReadMail(*q, job);
    ReadCipher(*q, job);
    return true;
}

bool LoadRestoreJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname) {
    auto q = FindJob(dm, jobname, kRestoreJob);
    if (!q) return false;
    job.jobname = jobname;
    ReadCommon(*q, job);
    ReadRestoreOnly(*q, job);
    ReadMail(*q, job);
    return true;
}

bool LoadJob(Tdm& dm, SQLJOB_PARAM& job, const std::string& jobname) {
    auto q = dm.OpenQuery(
        SqlFormat("select * from jobres where jobname='%s'", SqlText(jobname).c_str()));
    if (!q || q->Eof()) return false;
    job.jobname = jobname;
    ReadCommon(*q, job);
    ReadBackupOnly(*q, job);
    ReadRestoreOnly(*q, job);
    ReadMail(*q, job);
    if (job.jobtype == kBackupJob) {
        ReadCipher(*q, job);
        job.encryptkeytext = job.encryptpwd;
        job.encryptpwd = DecodeKeyText(job.encryptpwd);
    }
    return true;
}

bool SaveBackupJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId) {
    return SaveJob(dm, job, id, keepId, true);
}

bool SaveRestoreJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id, bool keepId) {
    return SaveJob(dm, job, id, keepId, false);
}

bool SaveRunJob(Tdm& dm, SQLJOB_PARAM& job) {
    int32_t id = job.id;
    if (job.jobtype != kBackupJob) return SaveRestoreJob(dm, job, &id, true);
    SQLJOB_PARAM stored = job;
    // A job without a password keeps the empty text it was loaded from.
    if (!job.encryptpwd.empty() && !EncodeKeyText(job.encryptpwd, &stored.encryptpwd)) {
        dm.ReportError("The encryption password is longer than 31 characters.");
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
    return dm.ExecSql(SqlFormat("delete from jobres where id = %d ", id));
}

}  // namespace quendel
