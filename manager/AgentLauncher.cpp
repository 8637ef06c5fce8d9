#include "manager/AgentLauncher.h"

#include <QProcess>

#include "jobstore/System.h"

namespace quendel::manager {
namespace {

QString& AgentOverride() {
    static QString program;
    return program;
}

}  // namespace

QString AgentProgram() {
    if (!AgentOverride().isEmpty()) return AgentOverride();
    return QString::fromStdString(ProgramDir()) + "Agent";
}

void SetAgentProgramForTests(const QString& program) { AgentOverride() = program; }

bool StartAgent(const QString& kind, const QString& jobName) {
    return QProcess::startDetached(AgentProgram(), {kind, jobName},
                                   QString::fromStdString(ProgramDir()));
}

}  // namespace quendel::manager
