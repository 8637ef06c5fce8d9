#pragma once
// The manager's keys of the shared settings file "agentsetting.ini" in the data directory. Every
// call reads or writes the file afresh, so a change made by another program is seen at once.
#include <string>

class QWidget;

namespace quendel::manager {

struct RetentionOptions {
    bool cleanjob = true;
    int keepjob = 60;
    bool cleanlog = true;
    int keeplog = 60;
};

std::string ReadDbConn();
bool WriteDbConn(const std::string& connection);
int ReadEdition();
bool WriteEdition(int edition);
// [sqlserver] stagingdir and stagingdiragent (the staging-directory edition).
std::string ReadStagingDir(bool agentView);
bool WriteStagingDirs(const std::string& server, const std::string& agent);

RetentionOptions ReadRetentionOptions();
bool WriteRetentionOptions(const RetentionOptions& options);

// [backupset] codec: the codec a new backup job gets (kCodecZlib / kCodecZstd).
int ReadNewJobCodec();

bool ReadShowBeforeDialog();
bool WriteShowBeforeDialog(bool show);

// Tells the user that the settings file could not be written.
void ReportSettingsWriteFailure(QWidget* parent);

}  // namespace quendel::manager
