#pragma once
// Starts the agent for an immediate run of one job and does not wait for it.
#include <QString>

namespace quendel::manager {

// The agent program: AgentPath() (the one the scheduled tasks run too).
QString AgentProgram();
void SetAgentProgramForTests(const QString& program);

// kind is "backup" or "restore". The job name is passed as one argument, blanks and all; the
// working directory is the program directory. True when the process was started; *pid then
// names it (the agent runs on by itself, so that the window can only watch it end).
bool StartAgent(const QString& kind, const QString& jobName, qint64* pid = nullptr);

// Whether a process started by StartAgent is still running.
bool AgentRunning(qint64 pid);

}  // namespace quendel::manager
