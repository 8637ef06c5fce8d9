// agentjob's job commands: define, change, list, show and delete jobs, and write settings.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobOptions.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/run/RunState.h"
#include "agent/jobcli/PointInTime.h"
#include "core/DateTime.h"
#include "core/IniFile.h"
#include "jobplan/BackupSource.h"
#include "jobplan/RestorePlan.h"
#include "jobplan/ScheduleList.h"
#include "jobplan/ScheduledRuns.h"
#include "jobplan/ScheduledTask.h"
#include "jobplan/SqlLink.h"
#include "jobstore/FileSets.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/Settings.h"
#include "jobstore/SqlText.h"
#include "s3/S3Settings.h"

namespace quendel::jobcli {

namespace {

// Applies every option of the cursor; an error at the first unknown option or bad value.
Status ApplyAllOptions(ArgCursor& args, unsigned groups, SQLJOB_PARAM& job) {
    while (!args.AtEnd()) {
        bool taken = false;
        Status status = ApplyJobOption(args, groups, job, &taken);
        if (!status.ok()) return status;
        if (!taken)
            return Status::Error("unknown option " + args.Peek() +
                                 " (agentjob --help lists the options)");
    }
    return Status::Ok();
}

Status CheckNewName(Tdm& dm, const SQLJOB_PARAM& job) {
    const std::string problem = manager::JobNameProblem(job.jobname);
    if (!problem.empty()) return Status::Error(problem);
    if (NameTakenByOtherKind(dm, job.jobname, job.jobtype)) {
        return Status::Error(std::string("a ") +
                             (job.jobtype == kBackupJob ? "restore" : "backup") +
                             " job is already named \"" + job.jobname + "\"");
    }
    return Status::Ok();
}

// Saves a job under the id of its stored namesake, or a new id.
bool SaveJob(Tdm& dm, SQLJOB_PARAM& job, int32_t* id) {
    SQLJOB_PARAM old;
    const bool exists = FindJob(dm, job.jobname, &old).ok();
    *id = exists ? old.id : 0;
    return job.jobtype == kBackupJob ? SaveBackupJob(dm, job, id, exists)
                                     : SaveRestoreJob(dm, job, id, exists);
}

std::string Bracketed(const std::string& name) {
    return "[" + SqlNameText(name) + "]";
}

// The job editor's way: the database's logical file names and files, from SQL Server. A server
// that cannot be asked leaves them empty, with a note (the set header then lacks the names).
void FillDatabaseFiles(SQLJOB_PARAM& job) {
    AgentSettings settings;
    std::string connection = settings.ManagerDbConn();
    if (connection.empty()) connection = settings.AgentDbConn();
    manager::SqlLink link;
    std::vector<manager::DatabaseFile> files;
    Status status = link.Open(connection, 15);
    if (status.ok()) status = manager::ListDatabaseFiles(link, job.databasename, job, &files);
    if (!status.ok()) {
        std::fprintf(stderr,
                     "agentjob: note: the logical file names of %s could not be read from SQL "
                     "Server (%s); give them with --logical\n",
                     job.databasename.c_str(), status.message().c_str());
        return;
    }
    for (const manager::DatabaseFile& file : files) {
        job.logicalnamelist.push_back(file.logicalname);
        job.souredbfilelist.push_back(file.sourcefile);
    }
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

std::string CipherText(const SQLJOB_PARAM& job) {
    if (!job.encrypt) return "none";
    if (job.encrypttype == 0) return "tea";
    return job.encryptbits == 2 ? "aes256" : job.encryptbits == 1 ? "aes192" : "aes128";
}

std::string Joined(const TextList& list) {
    std::string out;
    for (const std::string& item : list) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

int DefineBackupCommand(const Args& argv) {
    if (argv.size() < 3) return Refuse("backup needs NAME DATABASE DESTDIR (agentjob --help)");
    SQLJOB_PARAM job;
    InitBackupJob(job);
    SetJobCodec(job, AgentSettings().NewJobCodec());
    job.jobname = argv[0];
    job.databasename = argv[1];
    job.destdir = argv[2];
    job.password.clear();  // no built-in storage password: --storage-password-file gives it
    ArgCursor args(Args(argv.begin() + 3, argv.end()));
    Status status = ApplyAllOptions(args, kBackupOptions | kStorageOptions | kMailOptions, job);
    if (status.ok()) status = CheckJobComplete(job);
    if (!status.ok()) return Refuse(status.message());
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    if (Status status = CheckNewName(dm, job); !status.ok()) return Refuse(status.message());
    if (job.logicalnamelist.empty()) FillDatabaseFiles(job);
    int32_t id = 0;
    if (!SaveJob(dm, job, &id)) return Fail("Failed to save job data!");
    std::printf("Backup job \"%s\" saved (id %d)\n", job.jobname.c_str(), id);
    return kExitOk;
}

int DefineRestoreCommand(const Args& argv) {
    if (!argv.empty() && argv[0] == "--recover") {
        return RecoverRestoreCommand(Args(argv.begin() + 1, argv.end()));
    }
    for (const std::string& arg : argv)
        if (arg == "--from") return PointInTimeRestoreCommand(argv);
    if (argv.size() < 3) {
        return Refuse("restore needs NAME DATABASE TARGETDB --full SET (agentjob --help)");
    }
    SQLJOB_PARAM job = NewRestoreJob(argv);
    const std::string target = argv[2];
    std::string fullSet, diffSet;
    ArgCursor args(Args(argv.begin() + 3, argv.end()));
    while (!args.AtEnd()) {
        const std::string option = args.Peek();
        if (option == "--full" || option == "--diff") {
            args.Take();
            Status status = args.TakeValue(option, option == "--full" ? &fullSet : &diffSet);
            if (!status.ok()) return Refuse(status.message());
        } else if (option == "--move") {
            args.Take();
            if (args.Remaining() < 2) return Refuse("--move needs LOGICAL PATH");
            job.newdbfilelocation = true;
            job.logicalnamelist.push_back(args.Take());
            job.destdbfilelist.push_back(args.Take());
        } else if (option == "--replace") {
            args.Take();
            job.withreplace = true;
        } else {
            bool taken = false;
            Status status = ApplyJobOption(args, kStorageOptions | kMailOptions, job, &taken);
            if (!status.ok()) return Refuse(status.message());
            if (!taken) return Refuse("unknown option " + option + " (agentjob --help)");
        }
    }
    if (fullSet.empty()) return Refuse("restore needs --full SET (the full backup set to read)");
    Status status = CheckText("the target database name", target, kMaxDatabaseName, false);
    if (status.ok()) status = CheckJobComplete(job);
    if (!status.ok()) return Refuse(status.message());
    const std::string replace = job.withreplace ? " , replace " : "";
    std::string moves;
    for (size_t i = 0; i < job.logicalnamelist.size(); ++i) {
        if (!moves.empty()) moves += ",";
        moves += " move '" + SqlText(job.logicalnamelist[i]) + "' to '" +
                 SqlText(job.destdbfilelist[i]) + "' ";
    }
    const bool withDiff = !diffSet.empty();
    std::string statement = "restore database " + Bracketed(target) +
                            " from pipe='\\\\.\\pipe\\full' with " +
                            (withDiff ? "norecovery " : "recovery ") + replace;
    if (!moves.empty()) statement += (withDiff ? " , " : ", ") + moves;
    std::vector<FILESET_STEP> steps;
    steps.push_back({0, 0, statement, fullSet, kFileSetFull, 0});
    if (withDiff) {
        steps.push_back({0, 0,
                         "restore database " + Bracketed(target) +
                             " from pipe='\\\\.\\pipe\\diff' with recovery",
                         diffSet, kFileSetDiff, 0});
    }
    return StoreRestoreJob(job, steps);
}

SQLJOB_PARAM NewRestoreJob(const std::vector<std::string>& words) {
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    job.jobname = words[0];
    job.databasename = words[1];
    job.changedbname = words[2] != job.databasename;
    job.newdbname = job.changedbname ? words[2] : std::string();
    job.password.clear();
    return job;
}

int StoreRestoreJob(SQLJOB_PARAM& job, const std::vector<FILESET_STEP>& steps) {
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    if (Status status = CheckNewName(dm, job); !status.ok()) return Refuse(status.message());
    int32_t id = 0;
    if (!SaveJob(dm, job, &id) || !WriteFileSets(dm, id, steps, false)) {
        return Fail("Failed to save job data!");
    }
    std::printf("Restore job \"%s\" saved (id %d, %zu step(s))\n", job.jobname.c_str(), id,
                steps.size());
    return kExitOk;
}

int EditJobCommand(const Args& argv) {
    if (argv.empty()) return Refuse("edit needs NAME (agentjob --help)");
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM job;
    if (Status found = FindJob(dm, argv[0], &job); !found.ok()) return Refuse(found.message());
    // A restore job's steps hold its sets and statements: those are defined anew with "restore".
    // A drill job's own options are set anew with "drill --define"; here its mail.
    const unsigned groups = job.jobtype == kBackupJob  ? kBackupOptions | kStorageOptions | kMailOptions
                            : job.jobtype == kDrillJob ? kMailOptions
                                                       : kStorageOptions | kMailOptions;
    ArgCursor args(Args(argv.begin() + 1, argv.end()));
    Status status = ApplyAllOptions(args, groups, job);
    if (status.ok()) status = CheckJobComplete(job);
    if (!status.ok()) return Refuse(status.message());
    int32_t id = job.id;
    const bool saved = job.jobtype == kBackupJob  ? SaveBackupJob(dm, job, &id, true)
                       : job.jobtype == kDrillJob ? SaveDrillJob(dm, job, &id, true)
                                                  : SaveRestoreJob(dm, job, &id, true);
    if (!saved) return Fail("Failed to save job data!");
    std::printf("Job \"%s\" saved\n", job.jobname.c_str());
    return kExitOk;
}

int ListJobsCommand(const Args& argv) {
    if (!argv.empty()) return Refuse("list takes no arguments");
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    std::printf("%-8s %-24s %-16s %-19s %-18s %s\n", "TYPE", "NAME", "DATABASE", "LAST RUN",
                "LAST RESULT", "DESTINATION");
    for (int32_t type : {kBackupJob, kRestoreJob, kDrillJob}) {
        std::vector<std::string> names;
        if (!ListJobNames(dm, type, &names)) return Fail("cannot read the job store");
        for (const std::string& name : names) {
            SQLJOB_PARAM job;
            if (!FindJob(dm, name, &job).ok()) continue;
            const std::string lastRun =
                job.lastruntime == 0 ? std::string("-") : FormatDateTime(job.lastruntime);
            std::printf("%-8s %-24s %-16s %-19s %-18s %s\n",
                        JobTypeWord(type), name.c_str(),
                        job.databasename.c_str(), lastRun.c_str(),
                        agent::LastResultText(job.status, job.lastruntime,
                                              agent::ReadRunFacts(job.id))
                            .c_str(),
                        type == kBackupJob  ? DestinationText(job).c_str()
                        : type == kDrillJob ? ("drills " + job.drilljob).c_str()
                                            : "");
        }
    }
    return kExitOk;
}

int ShowJobCommand(const Args& argv) {
    if (argv.size() != 1) return Refuse("show needs NAME");
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM job;
    if (Status found = FindJob(dm, argv[0], &job); !found.ok()) return Refuse(found.message());
    auto line = [](const char* key, const std::string& value) {
        std::printf("%-16s %s\n", key, value.c_str());
    };
    const bool backup = job.jobtype == kBackupJob;
    line("name:", job.jobname);
    line("type:", JobTypeWord(job.jobtype));
    line("id:", std::to_string(job.id));
    line("database:", job.databasename);
    line("storage:", job.localmachine ? "local" : "depot");
    if (!job.localmachine) {
        line("depot host:", job.remotehost);
        line("depot port:", std::to_string(job.port));
        line("depot user:", job.username);
        line("depot password:", job.password.empty() ? "(none)" : "(set)");
    }
    if (backup) {
        line("destination:", DestinationText(job));
        line("level:", LevelWord(job.backuplevel));
        if (job.backuplevel != kFullBackup)
            line("without chain:", job.failwithoutchain ? "fail" : "full backup");
        line("compress:", job.compress ? CodecWord(job.codec) + " " + std::to_string(job.compresslevel)
                                       : std::string("no"));
        line("encrypt:", CipherText(job));
        if (job.encrypt) line("set password:", job.encryptpwd.empty() ? "(none)" : "(set)");
        line("keepdays:", job.autodelete ? std::to_string(job.keepdays) : std::string("keep all"));
        line("logical names:", Joined(job.logicalnamelist));
    } else if (job.jobtype == kDrillJob) {
        line("drilled job:", job.drilljob);
        line("point:", job.drillpoint);
        line("instance:", job.drillinstance.empty() ? "(the agent's)" : "(own)");
        line("scratch dir:", job.drillscratch.empty() ? "(drill/ of the data directory)" : job.drillscratch);
        line("max size:", job.drillmaxmb > 0 ? std::to_string(job.drillmaxmb) + " MiB" : "no limit");
        line("keep:", YesNo(job.drillkeep));
        line("require pass:", YesNo(job.drillrequirepass));
    } else {
        std::vector<FILESET_STEP> steps;
        ReadFileSets(dm, job.id, &steps);
        line("target:", job.changedbname ? job.newdbname : job.databasename);
        line("replace:", YesNo(job.withreplace));
        for (const FILESET_STEP& step : steps) {
            if (step.extradata == kFileSetTail || step.extradata == kFileSetTailRestore) {
                line(step.extradata == kFileSetTail ? "tail log:" : "tail restore:", step.detail);
                continue;
            }
            line(step.extradata == kFileSetDiff  ? "diff set:"
                 : step.extradata == kFileSetLog ? "log set:"
                                                 : "full set:",
                 step.bkset);
        }
        for (size_t i = 0; i < job.logicalnamelist.size(); ++i) {
            line("move:", job.logicalnamelist[i] + " -> " +
                              (i < job.destdbfilelist.size() ? job.destdbfilelist[i] : ""));
        }
    }
    line("mail:", YesNo(job.useemail));
    if (job.useemail) {
        line("mail server:", job.mailserver + ":" + std::to_string(job.mailport));
        line("mail account:", job.mailaccount);
        line("mail password:", job.mailpassword.empty() ? "(none)" : "(set)");
        line("mail sender:", job.mailsender);
        line("mail to:", job.mailto);
        line("mail cc:", job.mailcc);
        line("mail subject:", job.mailsubject);
        line("attach log:", YesNo(job.mailattachlog));
    }
    line("last run:", job.lastruntime == 0 ? "-" : FormatDateTime(job.lastruntime));
    line("last end:", job.lastendtime == 0 ? "-" : FormatDateTime(job.lastendtime));
    line("last result:", StatusText(job.status));
    return kExitOk;
}

int DeleteJobCommand(const Args& argv) {
    if (argv.size() != 1) return Refuse("delete needs NAME");
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    SQLJOB_PARAM job;
    if (Status found = FindJob(dm, argv[0], &job); !found.ok()) return Refuse(found.message());
    const bool removed = DeleteJob(dm, job.id) &&
                         (job.jobtype == kBackupJob || WriteFileSets(dm, job.id, {}, false));
    if (!removed) return Fail("cannot delete job \"" + job.jobname + "\"");
    std::printf("Job \"%s\" deleted; its run records and stored logs stay\n",
                job.jobname.c_str());
    // Its scheduled tasks go with it: left, each would start a run that can only fail.
    const manager::ScheduledRunListing tasks =
        manager::ListScheduledRuns(TaskScheduler(), manager::AgentPath(), SchedulerNow());
    int failed = 0;
    for (const manager::ScheduledRun& run : tasks.runs) {
        if (run.job != job.jobname || manager::TaskJobType(run.type) != job.jobtype) continue;
        if (DeleteTask(run.task.c_str()) == S_OK) {
            std::printf("Task \"%s\" deleted\n", run.task.c_str());
        } else {
            std::fprintf(stderr, "agentjob: cannot delete task \"%s\" of the job\n",
                         run.task.c_str());
            ++failed;
        }
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

namespace {

// [s3]: where object storage is and how to sign for it. The file keeps mode 0600 (it holds the
// secret key).
int S3SettingCommand(const std::string& path, const std::string& key, const std::string& value) {
    long number = 0;
    const std::string name = "s3 " + key;
    if (!s3::IsS3SettingKey(key)) {
        return Refuse("unknown setting \"" + name +
                      "\"; known: s3 endpoint|region|pathstyle|accesskey|secretkey|partsize|"
                      "parallel|retries|connecttimeout|lowspeedlimit|lowspeedtime|timeout");
    }
    if (key == "endpoint" && value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
        return Refuse("s3 endpoint must start with http:// or https://");
    }
    // The numeric settings and their ranges.
    static const struct {
        const char* key;
        long min, max;
    } kRanges[] = {
        {"pathstyle", 0, 1},       {"partsize", 5, 512},       {"parallel", 1, 8},
        {"retries", 1, 10},        {"connecttimeout", 1, 300}, {"lowspeedlimit", 1, 100L << 20},
        {"lowspeedtime", 1, 3600}, {"timeout", 10, 86400},
    };
    Status status = Status::Ok();
    for (const auto& range : kRanges) {
        if (key == range.key) status = ParseNumber(name, value, range.min, range.max, &number);
    }
    if (status.ok()) status = CheckText(name, value, 1024, key == "region");
    if (!status.ok()) return Refuse(status.message());
    IniFile ini(path, 0600);
    if (!ini.WriteString("s3", key, value)) return Fail("cannot write " + path);
    chmod(path.c_str(), 0600);
    return kExitOk;
}

}  // namespace

int SettingCommand(const Args& argv) {
    if (argv.size() != 3) return Refuse("setting needs SECTION KEY VALUE");
    std::string section = argv[0], key = argv[1];
    for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = argv[2];
    // "-" reads the value from standard input, so that a secret stays out of the process list.
    if (value == "-") {
        value.clear();
        int c;
        while ((c = std::getchar()) != EOF && c != '\n' && c != '\r') value += static_cast<char>(c);
    }
    const std::string name = section + " " + key;
    AgentSettings settings;
    if (section == "s3") return S3SettingCommand(settings.Path(), key, value);
    if (section == "depot") return DepotSettingCommand(key, value);
    if (section == "metrics") return MetricsSettingCommand(key, value);
    long number = 0;
    auto flag = [&](bool* on) {
        size_t choice = 0;
        Status status = ParseChoice(name, value, {"0", "1", "false", "true"}, &choice);
        *on = choice % 2 == 1;
        return status;
    };
    bool on = false;
    bool written = false;
    if (name == "sqlserver dbconn") {
        if (Status status = CheckText(name, value, 1024, false); !status.ok())
            return Refuse(status.message());
        written = settings.SetDbConn(value);
    } else if (name == "sqlserver edition") {
        if (Status status = ParseNumber(name, value, 0, 4, &number); !status.ok())
            return Refuse(status.message());
        written = settings.SetEdition(static_cast<int>(number));
    } else if (name == "sqlserver stagingdir" || name == "sqlserver stagingdiragent") {
        // As SQL Server sees it (a Windows server names its own drive), and as the agent does
        // (a path here, absolute). Empty: none.
        Status status = CheckText(name, value, 1024, true);
        if (status.ok() && key == "stagingdiragent" && !value.empty() && value.front() != '/')
            status = Status::Error(name + " must be an absolute path (starting with /)");
        if (status.ok() && key == "stagingdir" && !value.empty() && value.front() != '/' &&
            !(value.size() >= 3 && value[1] == ':' && (value[2] == '\\' || value[2] == '/')))
            status = Status::Error(name + " must be an absolute path (/dir, or D:\\dir on a "
                                          "Windows server)");
        if (!status.ok()) return Refuse(status.message());
        written = key == "stagingdir" ? settings.SetStagingDir(value)
                                      : settings.SetStagingDirAgent(value);
    } else if (name == "options cleanjob" || name == "options cleanlog") {
        if (Status status = flag(&on); !status.ok()) return Refuse(status.message());
        written = key == "cleanjob" ? settings.SetCleanJob(on) : settings.SetCleanLog(on);
    } else if (name == "options keepjob" || name == "options keeplog") {
        if (Status status = ParseNumber(name, value, 0, 3650, &number); !status.ok())
            return Refuse(status.message());
        written = key == "keepjob" ? settings.SetKeepJob(static_cast<int>(number))
                                   : settings.SetKeepLog(static_cast<int>(number));
    } else if (name == "options queuewait") {
        if (Status status = ParseNumber(name, value, 0, 1440, &number); !status.ok())
            return Refuse(status.message());
        written = settings.SetQueueWaitMinutes(static_cast<int>(number));
    } else if (name == "options workerthreads") {
        if (Status status = ParseNumber(name, value, 0, 64, &number); !status.ok())
            return Refuse(status.message());
        written = settings.SetWorkerThreads(static_cast<int>(number));
    } else if (name == "backupset format") {
        if (Status status = ParseNumber(name, value, 1, 2, &number); !status.ok())
            return Refuse(status.message());
        written = settings.SetBackupSetFormat(static_cast<int>(number));
    } else if (name == "backupset codec") {
        int32_t codec = kCodecZlib;
        if (!CodecOfWord(value, &codec)) return Refuse("backupset codec needs zlib or zstd");
        written = settings.SetNewJobCodec(codec);
    } else if (name == "backupset scryptcost") {
        if (Status status = ParseNumber(name, value, kMinScryptCost, kMaxScryptCost, &number);
            !status.ok())
            return Refuse(status.message());
        written = settings.SetScryptCost(static_cast<int>(number));
    } else if (name == "setting showbeforedialog") {
        if (Status status = flag(&on); !status.ok()) return Refuse(status.message());
        written = settings.SetShowBeforeDialog(on);
    } else if (name == "security keytextkey") {
        if (value.size() != 64 || value.find_first_not_of("0123456789abcdefABCDEF") !=
                                      std::string::npos) {
            return Refuse("security keytextkey must be 64 hexadecimal digits");
        }
        written = settings.SetKeyTextKey(value);
    } else {
        return Refuse("unknown setting \"" + argv[0] + " " + argv[1] +
                      "\"; known: sqlserver dbconn|edition|stagingdir|stagingdiragent, options "
                      "cleanjob|keepjob|cleanlog|keeplog|workerthreads|queuewait, backupset format|codec|scryptcost, setting "
                      "showbeforedialog, security keytextkey");
    }
    if (!written) return Fail("cannot write " + settings.Path());
    return kExitOk;
}

}  // namespace quendel::jobcli
