// agentjob drill JOB [options]: defines (or replaces) the drill job of a backup job and, unless
// --define, runs it at once in this process, its lines on standard output; the exit status is
// the drill's verdict (0 PASS or SKIPPED, 1 FAIL, and SKIPPED with --require-pass).
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobOptions.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/run/Drill.h"
#include "agent/run/JobThread.h"
#include "agent/run/JobView.h"
#include "jobplan/DrillInstance.h"
#include "jobplan/RestoreChain.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "sqlclient/ConnectionString.h"

namespace quendel::jobcli {

namespace {

// The drill's lines on standard output, as the headless agent prints them.
class PrintView final : public agent::JobView {
public:
    void ShowLine(const std::string& line) override {
        std::lock_guard lock(mutex_);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void PostJobFinished() override {}

private:
    std::mutex mutex_;
};

struct DrillRequest {
    std::string name;
    bool defineOnly = false;
    std::string instance;
    std::string instancePasswordFile;
};

Status ReadDrillOptions(ArgCursor& args, SQLJOB_PARAM& job, DrillRequest* request) {
    while (!args.AtEnd()) {
        const std::string option = args.Peek();
        std::string value;
        if (option == "--keep" || option == "--require-pass" || option == "--define") {
            args.Take();
            if (option == "--keep") job.drillkeep = true;
            if (option == "--require-pass") job.drillrequirepass = true;
            if (option == "--define") request->defineOnly = true;
            continue;
        }
        if (option == "--to" || option == "--instance" || option == "--instance-password-file" ||
            option == "--max-size" || option == "--scratch" || option == "--name") {
            args.Take();
            if (Status status = args.TakeValue(option, &value); !status.ok()) return status;
            if (option == "--to") {
                if (value != "latest" && value != "random" && !manager::ParseServerTime(value))
                    return Status::Error("--to takes latest, random or \"yyyy-mm-dd hh:mm:ss\", "
                                         "not \"" + value + "\"");
                job.drillpoint = value;
            } else if (option == "--instance") {
                if (Status status = CheckText("--instance", value, 1000, false); !status.ok())
                    return status;
                request->instance = value;
            } else if (option == "--instance-password-file") {
                request->instancePasswordFile = value;
            } else if (option == "--max-size") {
                long mb = 0;
                if (Status status = ParseNumber("--max-size", value, 1, 1L << 30, &mb); !status.ok())
                    return status;
                job.drillmaxmb = static_cast<int32_t>(mb);
            } else if (option == "--scratch") {
                if (value.empty() || value.front() != '/')
                    return Status::Error("--scratch takes an absolute directory, not \"" + value + "\"");
                if (Status status = CheckText("--scratch", value, 1000, false); !status.ok())
                    return status;
                job.drillscratch = value;
            } else {
                if (Status status = CheckText("--name", value, kMaxJobName, false); !status.ok())
                    return status;
                request->name = value;
            }
            continue;
        }
        bool taken = false;
        if (Status status = ApplyJobOption(args, kMailOptions, job, &taken); !status.ok())
            return status;
        if (!taken) return Status::Error("unknown option " + option + " (agentjob --help)");
    }
    return Status::Ok();
}

// The instance as the job keeps it: a password (from the file, or in the string) as its key
// text, never in the clear.
Status StoredInstance(const DrillRequest& request, std::string* stored) {
    std::string connection = request.instance;
    // Passwords come from files, never from the command line (where every user sees them).
    const std::map<std::string, std::string> keys = sql::ParseConnectionString(connection);
    if (keys.count("password") != 0 || keys.count("pwd") != 0)
        return Status::Error("--instance takes the connection without its password: the password "
                             "goes into a file, --instance-password-file FILE");
    if (!request.instancePasswordFile.empty()) {
        if (connection.empty())
            return Status::Error("--instance-password-file needs --instance");
        std::string password;
        if (Status read = ReadPasswordFile("--instance-password-file", request.instancePasswordFile,
                                           kMaxLongKeyTextPassword, &password);
            !read.ok())
            return read;
        connection += (connection.back() == ';' ? "" : ";") + std::string("Password=") +
                      manager::ConnectionValue(password);
    }
    if (connection.empty()) {
        stored->clear();
        return Status::Ok();
    }
    const std::optional<std::string> sealed = manager::SealDrillInstance(connection);
    if (!sealed) return Status::Error("the password of --instance is too long to be kept");
    *stored = *sealed;
    return Status::Ok();
}

}  // namespace

int DrillCommand(const Args& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] == '-')
        return Refuse("drill needs the backup job: drill JOB [options] (agentjob --help)");
    const std::string backupName = argv[0];
    SQLJOB_PARAM job;
    InitDrillJob(job);
    job.drilljob = backupName;
    job.useemail = false;
    DrillRequest request;
    ArgCursor args(Args(argv.begin() + 1, argv.end()));
    Status status = ReadDrillOptions(args, job, &request);
    if (status.ok()) status = StoredInstance(request, &job.drillinstance);
    job.jobname = request.name.empty() ? backupName + "-drill" : request.name;
    if (status.ok()) status = CheckText("the drill job's name", job.jobname, kMaxJobName, false);
    if (!status.ok()) return Refuse(status.message());

    {
        Tdm dm;
        if (!OpenJobStore(dm)) return Fail("the job store cannot be opened");
        SQLJOB_PARAM backup;
        if (Status found = FindJob(dm, backupName, &backup); !found.ok())
            return found.message().empty() ? Fail("the job store cannot be read")
                                           : Refuse(found.message());
        if (backup.jobtype != kBackupJob)
            return Refuse("\"" + backupName + "\" is a " + JobTypeWord(backup.jobtype) +
                          " job: a drill restores the sets of a backup job");
        if (NameTakenByOtherKind(dm, job.jobname, kDrillJob))
            return Refuse("the name \"" + job.jobname + "\" belongs to a job of another kind "
                          "(--name gives the drill another)");
        job.databasename = backup.databasename;
        if (Status complete = CheckJobComplete(job); !complete.ok()) return Refuse(complete.message());
        int32_t id = 0;
        if (!SaveDrillJob(dm, job, &id, false)) return Fail("the drill job could not be saved");
    }
    std::printf("Drill job \"%s\" of backup job \"%s\" saved (point %s%s%s%s).\n",
                job.jobname.c_str(), backupName.c_str(), job.drillpoint.c_str(),
                job.drillkeep ? ", keeps the scratch database" : "",
                job.drillrequirepass ? ", requires a pass" : "",
                job.drillmaxmb > 0 ? (", at most " + std::to_string(job.drillmaxmb) + " MiB").c_str()
                                   : "");
    if (request.defineOnly) return kExitOk;
    std::fflush(stdout);

    PrintView view;
    agent::TJobThread thread(job.jobname, &view);
    thread.WaitFor();
    if (thread.Succeeded() || thread.Skipped()) return kExitOk;
    return kExitFailed;
}

}  // namespace quendel::jobcli
