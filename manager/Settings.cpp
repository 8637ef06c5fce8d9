#include "manager/Settings.h"

#include <QString>

#include "core/IniFile.h"
#include "core/System.h"
#include "jobstore/Settings.h"
#include "ui/MessageBox.h"

namespace quendel::manager {
namespace {

// The file may hold the SQL Server password: created readable by its owner only.
IniFile Settings() { return IniFile(DataDir() + "agentsetting.ini", 0600); }

}  // namespace

std::string ReadDbConn() { return Settings().ReadString("sqlserver", "dbconn", ""); }
bool WriteDbConn(const std::string& connection) {
    return Settings().WriteString("sqlserver", "dbconn", connection);
}
int ReadEdition() { return int(Settings().ReadInteger("sqlserver", "edition", 2)); }
bool WriteEdition(int edition) { return Settings().WriteInteger("sqlserver", "edition", edition); }

std::string ReadStagingDir(bool agentView) {
    return Settings().ReadString("sqlserver", agentView ? "stagingdiragent" : "stagingdir", "");
}

bool WriteStagingDirs(const std::string& server, const std::string& agent) {
    IniFile ini = Settings();
    return ini.WriteString("sqlserver", "stagingdir", server) &&
           ini.WriteString("sqlserver", "stagingdiragent", agent);
}

RetentionOptions ReadRetentionOptions() {
    IniFile ini = Settings();
    RetentionOptions options;
    options.cleanjob = ini.ReadBool("options", "cleanjob", true);
    options.keepjob = int(ini.ReadInteger("options", "keepjob", 60));
    options.cleanlog = ini.ReadBool("options", "cleanlog", true);
    options.keeplog = int(ini.ReadInteger("options", "keeplog", 60));
    return options;
}

bool WriteRetentionOptions(const RetentionOptions& options) {
    IniFile ini = Settings();
    bool ok = ini.WriteBool("options", "cleanjob", options.cleanjob);
    ok = ini.WriteInteger("options", "keepjob", options.keepjob) && ok;
    ok = ini.WriteBool("options", "cleanlog", options.cleanlog) && ok;
    ok = ini.WriteInteger("options", "keeplog", options.keeplog) && ok;
    return ok;
}

int ReadNewJobCodec() { return AgentSettings(DataDir() + kAgentSettingsFileName).NewJobCodec(); }

bool ReadShowBeforeDialog() { return Settings().ReadBool("setting", "showbeforedialog", true); }
bool WriteShowBeforeDialog(bool show) {
    return Settings().WriteBool("setting", "showbeforedialog", show);
}


void ReportSettingsWriteFailure(QWidget* parent) {
    ui::MessageBox(QString::fromStdString("Failed to write the settings file " + DataDir() +
                                          "agentsetting.ini!"),
                   QString(), ui::Buttons::Ok, ui::Icon::Error, parent);
}

}  // namespace quendel::manager
