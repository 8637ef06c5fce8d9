#include "manager/AgentLauncher.h"

#include <QProcess>

#include "core/System.h"
#include "manager/schedule/ScheduleList.h"

namespace quendel::manager {

QString AgentProgram() { return QString::fromStdString(AgentPath()); }

void SetAgentProgramForTests(const QString& program) { SetAgentPathForTests(program.toStdString()); }

bool StartAgent(const QString& kind, const QString& jobName) {
    return QProcess::startDetached(AgentProgram(), {kind, jobName},
                                   QString::fromStdString(ProgramDir()));
}

}  // namespace quendel::manager
