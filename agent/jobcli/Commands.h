#pragma once
// agentjob's commands. Each takes the arguments after its word, prints what it did or found to
// standard output and its complaints, prefixed "agentjob: ", to standard error, and answers the
// exit status: 0 done, 1 failed (a check failed, the store could not be written), 2 refused (a
// bad value or a missing argument; nothing was stored). New commands are added to the table in
// Commands.cpp; each lives in a file of its own.
#include <string>
#include <vector>

namespace quendel::jobcli {

using Args = std::vector<std::string>;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;

struct CliCommand {
    const char* name;
    const char* usage;  // the lines of --help, without the program name
    int (*run)(const Args& args);
};

// Every command, in the order --help lists them.
const std::vector<CliCommand>& AllCommands();

// The whole program: argv as main got it.
int RunAgentJob(int argc, char** argv);

// Prints "agentjob: text" to standard error and answers kExitRefused / kExitFailed.
int Refuse(const std::string& text);
int Fail(const std::string& text);

// The commands.
int DefineBackupCommand(const Args& args);
int DefineRestoreCommand(const Args& args);
int RecoverRestoreCommand(const Args& args);
int EditJobCommand(const Args& args);
int ListJobsCommand(const Args& args);
int ShowJobCommand(const Args& args);
int DeleteJobCommand(const Args& args);
int SettingCommand(const Args& args);
int ScheduleCommand(const Args& args);
int ImportCommand(const Args& args);
int UserCommand(const Args& args);
// setting depot KEY VALUE: one [server] key of server.conf, checked as Depot reads it.
int DepotSettingCommand(const std::string& key, const std::string& value);
int InfoCommand(const Args& args);
int CheckCommand(const Args& args);
int ExpireCommand(const Args& args);
int MetricsCommand(const Args& args);
int DrillCommand(const Args& args);
int VerifyCommand(const Args& args);
// setting metrics dir DIR: where the metrics file goes ("" switches it off).
int MetricsSettingCommand(const std::string& key, const std::string& value);

}  // namespace quendel::jobcli
