// agentjob check: tries what a job's next run needs, one pass/fail line each, before the night
// run finds out: the SQL Server connection and the rights on the database, the destination (a
// writable folder and its free space, or the storage server's log-in), the set password and the
// mail server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/run/Retention.h"
#include "agent/run/SetInventory.h"
#include "agent/channels/SqlSession.h"
#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/jobcli/PointInTime.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/SetHeader.h"
#include "jobplan/DrillInstance.h"
#include "jobstore/FileSets.h"
#include "jobstore/KeyText.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Settings.h"
#include "jobstore/SqlText.h"
#include "s3/S3Location.h"
#include "sqlclient/SqlClient.h"
#include "core/System.h"

namespace quendel::jobcli {

namespace {

constexpr int kConnectTimeoutMs = 10000;

class CheckReport {
public:
    void Pass(const std::string& what, const std::string& detail) {
        std::printf("PASS  %s: %s\n", what.c_str(), detail.c_str());
    }
    // Not a failure: the run goes on, but not as the job says.
    void Warn(const std::string& what, const std::string& reason) {
        std::printf("WARN  %s: %s\n", what.c_str(), reason.c_str());
    }
    void Fail(const std::string& what, const std::string& reason) {
        std::printf("FAIL  %s: %s\n", what.c_str(), reason.c_str());
        ++failures_;
    }
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

// A log backup job's database must keep its log: in SIMPLE there is none to back up.
void CheckRecoveryModel(sql::SqlConnection& conn, const std::string& database,
                        CheckReport& report) {
    const sql::SqlResult model =
        conn.Execute("select recovery_model_desc from sys.databases where name = N" +
                     SqlQuote(database));
    if (!model.ok || model.rows.empty()) {
        report.Warn("recovery model", "the recovery model of database \"" + database +
                                          "\" cannot be read: " +
                                          (model.ok ? "no such database" : model.errorText));
    } else if (model.Text(0, "recovery_model_desc") == "SIMPLE") {
        report.Warn("recovery model",
                    "database \"" + database +
                        "\" is in the SIMPLE recovery model: its log cannot be backed up, so the "
                        "job makes full backups instead (ALTER DATABASE [" + SqlNameText(database) +
                        "] SET RECOVERY FULL, and the next full backup starts the log chain)");
    } else {
        report.Pass("recovery model", "database \"" + database + "\" is in the " +
                                          model.Text(0, "recovery_model_desc") +
                                          " recovery model");
    }
}

void CheckSqlServer(const SQLJOB_PARAM& job, CheckReport& report) {
    const std::string connection = AgentSettings().AgentDbConn();
    const std::string where = agent::SqlServerAddress(connection);
    sql::SqlConnection conn;
    Status opened = conn.Open(connection, kConnectTimeoutMs);
    if (!opened.ok()) {
        report.Fail("SQL Server", "cannot connect to " + where + ": " + opened.message());
        return;
    }
    conn.SetCommandTimeout(kConnectTimeoutMs);
    if (job.jobtype != kBackupJob) {
        report.Pass("SQL Server", "connected to " + where);
        return;
    }
    const sql::SqlResult access = conn.Execute("select HAS_DBACCESS ('" +
                                               SqlText(job.databasename) + "') as canaccess");
    if (!access.ok) {
        report.Fail("SQL Server", where + ": " + access.errorText);
    } else if (access.rows.empty() || access.IsNull(0, "canaccess")) {
        report.Fail("SQL Server", "no database \"" + job.databasename + "\" on " + where);
    } else if (access.Text(0, "canaccess") != "1") {
        report.Fail("SQL Server",
                    "the login has no access to database \"" + job.databasename + "\" on " + where);
    } else {
        report.Pass("SQL Server", "connected to " + where + ", database \"" + job.databasename +
                                      "\" accessible");
        if (job.backuplevel == kLogBackup) CheckRecoveryModel(conn, job.databasename, report);
    }
}

void CheckFolder(const std::string& dir, CheckReport& report) {
    const std::string what = "destination";
    std::string probe = dir;
    if (!probe.empty() && probe.back() != '/') probe += '/';
    probe += ".agentjob-check-XXXXXX";
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        report.Fail(what, "cannot write into folder " + dir + ": " + std::strerror(errno));
        return;
    }
    close(fd);
    unlink(name.data());
    struct statvfs fs;
    std::string detail = "folder " + dir + " is writable";
    if (statvfs(dir.c_str(), &fs) == 0) {
        const unsigned long long freeBytes =
            static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        detail += ", " + std::to_string(freeBytes / (1024 * 1024)) + " MiB free";
    }
    report.Pass(what, detail);
}

// An s3:// destination: the prefix can be listed with the settings of [s3], as the sweep lists it.
void CheckS3(const std::string& url, CheckReport& report) {
    std::vector<agent::SetFile> files;
    Status listed = agent::S3SweepPlace(WithTrailingSlash(url)).list(&files);
    if (!listed.ok()) {
        report.Fail("destination", "cannot list " + url + ": " + listed.message());
        return;
    }
    report.Pass("destination", "object storage " + url + " answers (" +
                                   std::to_string(files.size()) + " file(s) below the prefix)");
}

void CheckDepot(const SQLJOB_PARAM& job, CheckReport& report, DepotAccess* depot) {
    Status connected = depot->Connect(job.remotehost, job.port, job.username, job.password);
    if (!connected.ok()) {
        report.Fail("storage server", connected.message());
        return;
    }
    report.Pass("storage server", "logged in to " + job.remotehost + ":" +
                                      std::to_string(job.port) + " as " + job.username +
                                      " (free space not known)");
}

// A set's header, from a folder or the storage server.
Status ReadHeader(const std::string& path, DepotAccess* depot, std::string* head) {
    if (depot == nullptr) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Status::Error(path + ": " + std::strerror(errno));
        head->resize(setformat::kHeaderSize);
        const ssize_t got = read(fd, head->data(), head->size());
        close(fd);
        head->resize(got > 0 ? static_cast<size_t>(got) : 0);
        return Status::Ok();
    }
    uint64_t size = 0;
    Status read = depot->ReadFile(path, setformat::kHeaderSize, head, &size);
    if (!read.ok()) return Status::Error(path + " on the storage server: " + read.message());
    return Status::Ok();
}

// A differential job's next set is made against the database's newest full set recorded here:
// when that set is gone, the differential cannot be restored.
// On a storage server it is read there when that is the job's own server and it is open.
void CheckDifferentialBase(Tdm& dm, const SQLJOB_PARAM& job, DepotAccess* depot,
                           CheckReport& report) {
    std::string newest, base, host;
    bool local = true;
    int32_t port = 0;
    auto fulls = QueryFullBackupRecords(dm, job.databasename);
    for (fulls && (fulls->First(), true); fulls && !fulls->Eof(); fulls->Next()) {
        const std::string started = fulls->AsText("lastruntime");
        if (base.empty() || started > newest) {
            newest = started;
            base = fulls->AsText("backupset");
            local = fulls->AsBool("localmachine");
            host = fulls->AsText("remotehost");
            port = fulls->AsInt("port");
        }
    }
    if (base.empty()) {
        report.Warn("differential base", "no full backup of " + job.databasename +
                                             " is recorded; the next run makes a full one");
        return;
    }
    Status present = Status::Ok();
    if (s3::IsS3Url(base)) {
        const size_t slash = base.find_last_of('/');
        std::vector<agent::SetFile> files;
        present = agent::S3SweepPlace(base.substr(0, slash + 1)).list(&files);
        if (present.ok() && std::none_of(files.begin(), files.end(), [&](const agent::SetFile& f) {
                return f.path == base || f.name == base.substr(slash + 1);
            })) {
            present = Status::Error("not in object storage");
        }
    } else if (local) {
        struct stat st;
        if (stat(base.c_str(), &st) != 0) present = Status::Error(std::strerror(errno));
    } else if (depot != nullptr && host == job.remotehost && port == job.port) {
        std::string head;
        present = ReadHeader(base, depot, &head);
    } else {
        report.Warn("differential base", base + " on storage server " + host + ":" +
                                             std::to_string(port) + " is not checked");
        return;
    }
    if (!present.ok()) {
        report.Fail("differential base", "the full set " + base +
                                             " that the next differential set is made against "
                                             "is gone (" + present.message() +
                                             "); run a full backup first");
    } else {
        report.Pass("differential base", base);
    }
}

// A restore job: each set can be read and is a set; an encrypted one has a password file whose
// password is the set's.
void CheckRestoreSets(Tdm& dm, const SQLJOB_PARAM& job, DepotAccess* depot, CheckReport& report) {
    std::vector<FILESET_STEP> steps;
    if (!ReadFileSets(dm, job.id, &steps) || steps.empty()) {
        report.Fail("backup sets", "the job has no restore steps");
        return;
    }
    for (const FILESET_STEP& step : steps) {
        std::string head;
        if (Status read = ReadHeader(step.bkset, depot, &head); !read.ok()) {
            report.Fail("backup set", read.message());
            continue;
        }
        agent::SetFile set;
        set.name = step.bkset;
        if (!agent::DescribeSetHeader(head, &set)) {
            report.Fail("backup set", step.bkset + ": " + set.problem);
            continue;
        }
        report.Pass("backup set", step.bkset + " (" + set.cipher + ")");
        if (set.cipher == "none") continue;
        const char* file = std::getenv("QUENDEL_RESTORE_PASSWORD_FILE");
        std::string password;
        if (file == nullptr || *file == 0) {
            report.Fail("password file", step.bkset +
                                             " is encrypted and QUENDEL_RESTORE_PASSWORD_FILE "
                                             "names no password file");
        } else if (Status read =
                       ReadPasswordFile("password", file, setformat2::kPasswordMaxBytes, &password);
                   !read.ok()) {
            report.Fail("password file", read.message());
        } else {
            const SetHeaderInfo info =
                ParseSetHeader(reinterpret_cast<const uint8_t*>(head.data()));
            if (!PasswordOpensSet(info, password)) {
                report.Fail("password file",
                            std::string("the password in ") + file + " is not the password of " +
                                step.bkset);
            } else {
                report.Pass("password file", std::string(file) + " opens " + step.bkset);
            }
        }
    }
}

void CheckMailServer(const SQLJOB_PARAM& job, CheckReport& report) {
    const std::string where = job.mailserver + ":" + std::to_string(job.mailport);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(job.mailserver.c_str(), std::to_string(job.mailport).c_str(),
                               &hints, &found);
    if (rc != 0) {
        report.Fail("mail server", where + ": " + gai_strerror(rc));
        return;
    }
    std::string reason = "no address";
    std::string greeting;
    for (addrinfo* a = found; a != nullptr && greeting.empty(); a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            reason = std::strerror(errno);
        } else {
            pollfd p{fd, POLLIN, 0};
            char buffer[512];
            ssize_t n = 0;
            if (poll(&p, 1, kConnectTimeoutMs) > 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
                greeting.assign(buffer, static_cast<size_t>(n));
            } else {
                reason = "no greeting within 10 s";
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    if (greeting.empty()) {
        report.Fail("mail server", "cannot reach " + where + ": " + reason);
    } else if (greeting.rfind("220", 0) != 0) {
        report.Fail("mail server", where + " refuses: " + greeting.substr(0, greeting.find('\r')));
    } else {
        report.Pass("mail server", where + " answers");
    }
}

// A drill job: the instance it restores on, the drilled backup job, a chain of its sets to the
// newest point, and the scratch directory (the drill itself checks sizes and names as it runs).
void CheckDrill(Tdm& dm, const SQLJOB_PARAM& job, CheckReport& report) {
    const std::string instance = job.drillinstance.empty()
                                     ? AgentSettings().AgentDbConn()
                                     : manager::OpenDrillInstance(job.drillinstance);
    const std::string where = agent::SqlServerAddress(instance);
    sql::SqlConnection conn;
    if (Status opened = conn.Open(instance, kConnectTimeoutMs); !opened.ok()) {
        report.Fail("drill instance", "cannot connect to " + where + ": " + opened.message());
    } else {
        report.Pass("drill instance", "connected to " + where);
    }
    SQLJOB_PARAM backup;
    if (!FindJob(dm, job.drilljob, &backup).ok() || backup.jobtype != kBackupJob) {
        report.Fail("drilled job", "there is no backup job named \"" + job.drilljob + "\"");
        return;
    }
    DepotAccess depot;
    std::vector<agent::SetFile> files;
    if (Status listed = ListSetsAt(backup.destdir, backup, &depot, &files); !listed.ok()) {
        report.Fail("drilled sets", "cannot read " + DestinationText(backup) + ": " + listed.message());
    } else {
        const manager::ChainPlan plan =
            manager::PlanRestoreChain(ChainSetsOf(files), backup.databasename, manager::RestoreTarget{});
        if (plan.refusal != manager::ChainRefusal::kNone) {
            report.Fail("drilled sets", plan.message);
        } else {
            report.Pass("drilled sets", std::to_string(plan.sets.size()) + " set(s) restore " +
                                            backup.databasename + " to " +
                                            plan.sets.back().backup.backupFinish);
        }
    }
    std::string dir = job.drillscratch.empty() ? DataDir() + "drill" : job.drillscratch;
    struct stat st {};
    // The drill makes its directory; until then its parent shows the room there is.
    const std::string probe = ::stat(dir.c_str(), &st) == 0 ? dir : dir.substr(0, dir.find_last_of('/') + 1);
    struct statvfs vfs {};
    if (probe.empty() || ::statvfs(probe.c_str(), &vfs) != 0) {
        report.Fail("scratch directory", dir + ": " + std::strerror(errno));
    } else {
        const double mib = static_cast<double>(vfs.f_bavail) * vfs.f_frsize / 1048576.0;
        char free[64];
        std::snprintf(free, sizeof free, "%.0f MiB free", mib);
        report.Pass("scratch directory", dir + ", " + free);
    }
}

}  // namespace

int CheckCommand(const Args& argv) {
    if (argv.size() != 1) return Refuse("check needs JOB");
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM job;
    if (Status found = FindJob(dm, argv[0], &job); !found.ok()) return Refuse(found.message());
    CheckReport report;
    if (job.jobtype == kDrillJob) {
        CheckDrill(dm, job, report);
        if (job.useemail) CheckMailServer(job, report);
        return report.failures() == 0 ? kExitOk : kExitFailed;
    }
    CheckSqlServer(job, report);
    DepotAccess depot;
    bool depotOpen = false;
    if (job.localmachine && s3::IsS3Url(job.destdir)) {
        if (job.jobtype == kBackupJob) CheckS3(job.destdir, report);
    } else if (job.localmachine) {
        if (job.jobtype == kBackupJob) CheckFolder(job.destdir, report);
    } else {
        const int before = report.failures();
        CheckDepot(job, report, &depot);
        depotOpen = report.failures() == before;
    }
    if (job.jobtype == kBackupJob) {
        if (job.compress) {
            // Set format 1 compresses with zlib alone: a zstd job there fails every run.
            const std::string level =
                CodecWord(job.codec) + " level " + std::to_string(job.compresslevel);
            if (job.codec == kCodecZstd && AgentSettings().BackupSetFormat() == 1) {
                report.Fail("compression", level + " needs backup-set format 2; [backupset] "
                                                   "format in agentsetting.ini is 1");
            } else {
                report.Pass("compression", level);
            }
        }
        if (job.backuplevel == kDifferentialBackup)
            CheckDifferentialBase(dm, job, depotOpen ? &depot : nullptr, report);
        if (job.encrypt) {
            if (DecodeKeyText(job.encryptpwd).empty()) {
                report.Fail("set password", "the job encrypts but stores no password");
            } else {
                report.Pass("set password", "stored");
            }
        }
    } else if (job.localmachine || depotOpen) {
        CheckRestoreSets(dm, job, job.localmachine ? nullptr : &depot, report);
    }
    if (job.useemail) CheckMailServer(job, report);
    return report.failures() == 0 ? kExitOk : kExitFailed;
}

}  // namespace quendel::jobcli
