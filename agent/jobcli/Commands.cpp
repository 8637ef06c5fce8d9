#include "agent/jobcli/Commands.h"

#include <cstdio>
#include <cstring>

#include "agent/jobcli/JobOptions.h"
#include "core/System.h"

namespace quendel::jobcli {

const std::vector<CliCommand>& AllCommands() {
    static const std::vector<CliCommand> commands = {
        {"backup", "backup NAME DATABASE DESTDIR [options]   define (or replace) a backup job",
         DefineBackupCommand},
        {"restore",
         "restore NAME DATABASE TARGETDB --full SET [--diff SET] [--move LOGICAL PATH]... "
         "[--replace] [options]\n"
         "                                         define (or replace) a restore job\n"
         "restore NAME DATABASE TARGETDB --from PLACE (--to \"yyyy-mm-dd hh:mm:ss\" | --to-lsn LSN |\n"
         "        --to-mark MARK | --latest) [--plan] [--no-tail] [--replace] [--move LOGICAL PATH]...\n"
         "                                         a restore job to a point in time from the full,\n"
         "                                         differential and log sets at PLACE (a directory,\n"
         "                                         with --depot one on the storage server, or\n"
         "                                         s3://bucket/prefix/); --plan prints the sets and\n"
         "                                         statements only; over DATABASE itself the tail\n"
         "                                         of its log is backed up first unless --no-tail\n"
         "restore --recover JOB                    put back the database that a killed run of\n"
         "                                         the job left (as its next run does)",
         DefineRestoreCommand},
        {"edit", "edit NAME [options]                      change fields of a job", EditJobCommand},
        {"list", "list                                     every job with its last result",
         ListJobsCommand},
        {"show", "show NAME                                every field of a job", ShowJobCommand},
        {"delete", "delete NAME                              delete a job (and its restore steps)",
         DeleteJobCommand},
        {"setting",
         "setting SECTION KEY VALUE                write one key of agentsetting.ini (VALUE -:\n"
         "                                         read it from standard input)\n"
         "setting s3 endpoint|region|pathstyle|accesskey|secretkey|partsize|parallel|retries VALUE\n"
         "                                         object storage for s3://bucket/prefix/ DESTDIRs\n"
         "setting depot port|address|root|peruserdirs|idletimeout|uploadidletimeout|maxsessions VALUE\n"
         "                                         the storage server's [server] in server.conf\n"
         "setting metrics dir DIR                  where the metrics file goes (node_exporter's\n"
         "                                         textfile directory; \"\": none)",
         SettingCommand},
        {"schedule",
         "schedule add JOB (--once yyyy-mm-dd | --daily | --weekly mon,tue,... | --monthly DAY)\n"
         "         --at HH:MM [--every N] [--name TASK]\n"
         "                                         schedule a job (the manager lists the task)\n"
         "schedule add JOB --every 15m|2h [--from HH:MM --for 24h] [run days as above]\n"
         "                                         repeat it through the day (default: daily,\n"
         "                                         from 00:00 for 24h)\n"
         "schedule list | schedule delete TASK     the scheduled tasks of this installation",
         ScheduleCommand},
        {"import", "import DIRECTORY                         run records from the sets in a directory\n"
                   "                                         (or below s3://bucket/prefix/)",
         ImportCommand},
        {"user",
         "user list | user add NAME --password-file FILE | user delete NAME\n"
         "                                         the storage server's users (server.conf)",
         UserCommand},
        {"info", "info [JOB] [--json]                      jobs, their runs and the sets they made",
         InfoCommand},
        {"check", "check JOB                                test what a job's next run needs",
         CheckCommand},
        {"expire",
         "expire [JOB] [--dry-run]                 delete a job's expired sets (--dry-run: list them\n"
         "                                         and why the others stay) as its run does",
         ExpireCommand},
        {"verify",
         "verify [JOB|--all] [--remote | --read-data] [--subset N/M | --subset next/M] [--json]\n"
         "                                         check the stored sets where they lie (--remote,\n"
         "                                         the default: sizes and digests on the storage\n"
         "                                         side against the manifests and run records) or\n"
         "                                         read every byte (--read-data); --subset checks\n"
         "                                         one share of M (next: the one after the last)",
         VerifyCommand},
        {"drill",
         "drill JOB [--to latest|random|\"yyyy-mm-dd hh:mm:ss\"] [--instance CONN\n"
         "      [--instance-password-file FILE]] [--keep] [--max-size MB] [--scratch DIR]\n"
         "      [--require-pass] [--name DRILL] [--define] [mail options]\n"
         "                                         define (or replace) the drill job DRILL (default\n"
         "                                         JOB-drill) and, unless --define, run it now: the\n"
         "                                         newest chain of JOB's sets (or a point in its\n"
         "                                         recovery windows) restored under a scratch name\n"
         "                                         (files in DIR, default <data dir>/drill), checked\n"
         "                                         (DBCC CHECKDB, rows of every table) and dropped;\n"
         "                                         prints PASS, FAIL (step) or SKIPPED (why); exit 0\n"
         "                                         for PASS and SKIPPED, 1 for FAIL and, with\n"
         "                                         --require-pass (kept for scheduled runs), SKIPPED.\n"
         "                                         Schedule it as any job: schedule add JOB-drill ...",
         DrillCommand},
        {"metrics",
         "metrics [--output FILE]                  the metrics for monitoring (Prometheus text)\n"
         "                                         into [metrics] dir as quendel.prom, as each run\n"
         "                                         writes them (FILE -: standard output)",
         MetricsCommand},
    };
    return commands;
}

int Refuse(const std::string& text) {
    std::fprintf(stderr, "agentjob: %s\n", text.c_str());
    return kExitRefused;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "agentjob: %s\n", text.c_str());
    return kExitFailed;
}

namespace {

void PrintUsage(FILE* to) {
    std::fprintf(to, "usage: agentjob COMMAND [arguments]\n\n");
    for (const CliCommand& command : AllCommands()) {
        std::string usage;
        for (const char* c = command.usage; *c != 0; ++c) usage += *c == '\n' ? "\n  " : std::string(1, *c);
        std::fprintf(to, "  %s\n", usage.c_str());
    }
    std::fprintf(to,
                 "\nJob options (backup, restore, edit):\n%s\n"
                 "Passwords come from files (their first line), never from the command line.\n"
                 "The job store is coredata.dl_ in the data directory, here %s ($QUENDEL_HOME, else\n"
                 "%s in an installed tree, else the program directory).\n",
                 JobOptionsUsage(kBackupOptions | kStorageOptions | kMailOptions).c_str(),
                 DataDir().c_str(), kInstalledDataDir);
}

}  // namespace

int RunAgentJob(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return kExitRefused;
    }
    const std::string word = argv[1];
    if (word == "--help" || word == "-h" || word == "help") {
        PrintUsage(stdout);
        return kExitOk;
    }
    for (const CliCommand& command : AllCommands()) {
        if (word == command.name) return command.run(Args(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "agentjob: unknown command \"%s\"\n", word.c_str());
    PrintUsage(stderr);
    return kExitRefused;
}

}  // namespace quendel::jobcli
