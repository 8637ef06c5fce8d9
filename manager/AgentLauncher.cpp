#include "manager/AgentLauncher.h"

#include <QProcess>
#include <cerrno>
#include <signal.h>

#include "core/System.h"
#include "jobplan/ScheduleList.h"

namespace quendel::manager {

QString AgentProgram() { return QString::fromStdString(AgentPath()); }

void SetAgentProgramForTests(const QString& program) { SetAgentPathForTests(program.toStdString()); }

bool StartAgent(const QString& kind, const QString& jobName, qint64* pid) {
    return QProcess::startDetached(AgentProgram(), {kind, jobName}, QString::fromStdString(ProgramDir()), pid);
}

bool AgentRunning(qint64 pid) {
    // A detached process is not our child: it is reaped by its new parent, so the pid is free
    // once it has ended.
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

}  // namespace quendel::manager
