#include <sys/stat.h>

#include "StoreTestUtil.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "jobstore/JobParam.h"
#include "jobstore/Settings.h"
#include "core/System.h"

namespace quendel {
namespace {

TEST_F(StoreTest, SettingsDefaultsWithoutAFile) {
    AgentSettings settings;
    EXPECT_EQ(settings.Path(), home_ + "agentsetting.ini");
    EXPECT_EQ(settings.ManagerDbConn(), "");
    EXPECT_EQ(settings.AgentDbConn(),
              "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
              "Data Source=" +
                  ComputerName());
    EXPECT_EQ(settings.Edition(), 2);
    EXPECT_TRUE(settings.CleanJob());
    EXPECT_EQ(settings.KeepJob(), 60);
    EXPECT_TRUE(settings.CleanLog());
    EXPECT_EQ(settings.KeepLog(), 60);
    EXPECT_TRUE(settings.ShowBeforeDialog());
    EXPECT_EQ(settings.BackupSetFormat(), 2);
    EXPECT_EQ(settings.NewJobCodec(), kCodecZstd);
    EXPECT_EQ(settings.WorkerThreads(), 0);  // one per online processor
    EXPECT_EQ(settings.KeyTextKeyValue(), DefaultKeyTextKey());
    EXPECT_FALSE(FileExists(settings.Path()));  // reading makes no file
}

// [backupset] codec: the codec of new jobs. Without the key, zstd; zlib when the sets are
// written in format 1, which has no other codec.
TEST_F(StoreTest, NewJobCodecFollowsTheSettingAndTheFormat) {
    AgentSettings settings;
    EXPECT_EQ(settings.NewJobCodec(), kCodecZstd);
    ASSERT_TRUE(settings.SetBackupSetFormat(1));
    EXPECT_EQ(settings.NewJobCodec(), kCodecZlib);
    ASSERT_TRUE(settings.SetNewJobCodec(kCodecZstd));
    EXPECT_EQ(settings.NewJobCodec(), kCodecZstd);  // said outright: the backup then says why not
    ASSERT_TRUE(settings.SetBackupSetFormat(2));
    ASSERT_TRUE(settings.SetNewJobCodec(kCodecZlib));
    EXPECT_EQ(settings.NewJobCodec(), kCodecZlib);
    EXPECT_EQ(IniFile(settings.Path(), 0600).ReadString("backupset", "codec", ""), "zlib");
    IniFile(settings.Path(), 0600).WriteString("backupset", "codec", "lz4");
    EXPECT_EQ(settings.NewJobCodec(), kCodecZstd);
}

TEST_F(StoreTest, SettingsAreWrittenKeyByKey) {
    AgentSettings settings;
    ASSERT_TRUE(
        settings.SetDbConn("Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;"
                           "Password=p=w;d"));
    struct stat st {};
    ASSERT_EQ(stat(settings.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds a password

    ASSERT_TRUE(settings.SetEdition(3));
    ASSERT_TRUE(settings.SetCleanJob(false));
    ASSERT_TRUE(settings.SetKeepJob(0));
    ASSERT_TRUE(settings.SetCleanLog(false));
    ASSERT_TRUE(settings.SetKeepLog(3650));
    ASSERT_TRUE(settings.SetShowBeforeDialog(false));
    ASSERT_TRUE(settings.SetBackupSetFormat(1));
    ASSERT_TRUE(settings.SetWorkerThreads(3));

    AgentSettings again;  // nothing is cached
    EXPECT_EQ(again.ManagerDbConn(),
              "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;Password=p=w;d");
    EXPECT_EQ(again.AgentDbConn(), again.ManagerDbConn());
    EXPECT_EQ(again.Edition(), 3);
    EXPECT_FALSE(again.CleanJob());
    EXPECT_EQ(again.KeepJob(), 0);
    EXPECT_FALSE(again.CleanLog());
    EXPECT_EQ(again.KeepLog(), 3650);
    EXPECT_FALSE(again.ShowBeforeDialog());
    EXPECT_EQ(again.BackupSetFormat(), 1);
    EXPECT_EQ(again.WorkerThreads(), 3);

    std::string text;
    ASSERT_TRUE(ReadWholeFile(settings.Path(), &text));
    EXPECT_NE(text.find("[options]"), std::string::npos);
    EXPECT_NE(text.find("cleanjob=0"), std::string::npos);
    EXPECT_NE(text.find("showbeforedialog=0"), std::string::npos);
    EXPECT_NE(text.find("[backupset]"), std::string::npos);
    EXPECT_NE(text.find("format=1"), std::string::npos);

    // A key present but empty means "not configured" for both programs.
    ASSERT_TRUE(settings.SetDbConn(""));
    EXPECT_EQ(settings.AgentDbConn(), "");
    EXPECT_EQ(settings.Edition(), 3);  // the other keys stay
}

TEST_F(StoreTest, SettingsReadWithinRange) {
    IniFile ini(home_ + "agentsetting.ini");
    ASSERT_TRUE(ini.WriteString("options", "keepjob", "-5"));
    ASSERT_TRUE(ini.WriteString("options", "keeplog", "99999"));
    ASSERT_TRUE(ini.WriteString("options", "cleanjob", "7"));
    ASSERT_TRUE(ini.WriteString("backupset", "format", "3"));
    ASSERT_TRUE(ini.WriteString("options", "workerthreads", "500"));
    AgentSettings settings;
    EXPECT_EQ(settings.BackupSetFormat(), 2);  // only 1 asks for the older layout
    EXPECT_EQ(settings.WorkerThreads(), 64);
    EXPECT_EQ(settings.KeepJob(), 0);
    EXPECT_EQ(settings.KeepLog(), 3650);
    EXPECT_TRUE(settings.CleanJob());  // any non-zero integer is true
}

}  // namespace
}  // namespace quendel
