// The local destination of a backup set: nothing appears under the set's name before Finish,
// Abort leaves nothing, an existing set is never replaced, temporaries of killed runs go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agent/sinks/FileSink.h"
#include "backupset/SetDigest.h"
#include "testsupport/TempDir.h"

namespace quendel::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class FileSinkTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::MakeTempDir("sink"); }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<FileSink> Open(const std::string& name) {
        std::unique_ptr<FileSink> sink;
        Status status = FileSink::Open(dir_ + name, &sink);
        EXPECT_TRUE(status.ok()) << status.message();
        return sink;
    }
    static Status Put(ByteSink& sink, const std::string& bytes) {
        return sink.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    std::string dir_;
};

TEST_F(FileSinkTest, TheSetAppearsOnlyAfterFinish) {
    auto sink = Open("a.bk");
    ASSERT_TRUE(Put(*sink, "first ").ok());
    ASSERT_TRUE(Put(*sink, "second").ok());
    EXPECT_EQ(sink->BytesAppended(), 12u);
    EXPECT_FALSE(fs::exists(dir_ + "a.bk"));
    ASSERT_EQ(NamesIn(dir_).size(), 1u);
    EXPECT_EQ(NamesIn(dir_)[0], ".a.bk." + std::to_string(getpid()) + ".part");
    ASSERT_TRUE(sink->Finish().ok());
    EXPECT_EQ(test::ReadFile(dir_ + "a.bk"), "first second");
    EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"a.bk"});
    EXPECT_FALSE(Put(*sink, "late").ok());
}

// The set writer completes the header at the end: the new head replaces the first bytes of the
// temporary file (also after writes around the page cache), before the set gets its name.
TEST_F(FileSinkTest, TheHeadIsRewrittenBeforeTheSetGetsItsName) {
    std::string body(9 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 >> 7);
    auto sink = Open("h.bk");
    ASSERT_TRUE(Put(*sink, body.substr(0, 3000)).ok());
    ASSERT_TRUE(Put(*sink, body.substr(3000)).ok());
    const std::string head(2048, 'H');
    ASSERT_TRUE(sink->RewriteHead(reinterpret_cast<const uint8_t*>(head.data()), head.size()).ok());
    EXPECT_FALSE(fs::exists(dir_ + "h.bk"));
    ASSERT_TRUE(sink->Finish().ok());
    EXPECT_EQ(test::ReadFile(dir_ + "h.bk"), head + body.substr(head.size()));

    // A head longer than what was written fails the sink, which then leaves nothing.
    auto shortSink = Open("s.bk");
    ASSERT_TRUE(Put(*shortSink, "tiny").ok());
    EXPECT_FALSE(
        shortSink->RewriteHead(reinterpret_cast<const uint8_t*>(head.data()), head.size()).ok());
    EXPECT_FALSE(shortSink->Finish().ok());
    EXPECT_FALSE(fs::exists(dir_ + "s.bk"));
}

SetManifest ManifestOf(const std::string& name, const std::string& bytes) {
    SetDigester digester;
    digester.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    SetManifest manifest;
    manifest.set = name;
    manifest.digest = digester.Finish();
    return manifest;
}

// The manifest follows the set under "<set>.sha256", through a temporary name, over a stale
// manifest of that name that lost its set.
TEST_F(FileSinkTest, TheManifestGoesBesideTheSet) {
    test::WriteFile(dir_ + "m.bk.sha256", "stale");
    auto sink = Open("m.bk");
    ASSERT_TRUE(Put(*sink, "the set's bytes").ok());
    ASSERT_TRUE(sink->Finish().ok());
    EXPECT_EQ(sink->ManifestPlace(), dir_ + "m.bk.sha256");
    const SetManifest manifest = ManifestOf("m.bk", "the set's bytes");
    ASSERT_TRUE(sink->StoreManifest(manifest).ok());
    EXPECT_EQ(NamesIn(dir_), (std::vector<std::string>{"m.bk", "m.bk.sha256"}));
    SetManifest read;
    ASSERT_TRUE(ParseManifest(test::ReadFile(dir_ + "m.bk.sha256"), &read).ok());
    EXPECT_EQ(read, manifest);
    SetDigest onDisk;
    const int fd = ::open((dir_ + "m.bk").c_str(), O_RDONLY);
    ASSERT_TRUE(DigestFile(fd, &onDisk).ok());
    ::close(fd);
    EXPECT_EQ(onDisk, read.digest);
}

// A full disk as the manifest is written (a file-size limit smaller than the manifest): it fails
// with the system's reason, the set stays whole, and neither a manifest nor its temporary is
// left.
TEST_F(FileSinkTest, AFullDiskFailsTheManifestAndLeavesTheSet) {
    auto sink = Open("f.bk");
    const std::string bytes(5000, 'x');
    ASSERT_TRUE(Put(*sink, bytes).ok());
    ASSERT_TRUE(sink->Finish().ok());
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small{100, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    Status stored = sink->StoreManifest(ManifestOf("f.bk", bytes));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.message().find("File too large"), std::string::npos) << stored.message();
    EXPECT_NE(stored.message().find("f.bk.sha256"), std::string::npos) << stored.message();
    EXPECT_EQ(NamesIn(dir_), std::vector<std::string>{"f.bk"});
    EXPECT_EQ(test::ReadFile(dir_ + "f.bk"), bytes);
}

TEST_F(FileSinkTest, AbortAndDestructionLeaveNothing) {
    {
        auto sink = Open("b.bk");
        ASSERT_TRUE(Put(*sink, "data").ok());
        sink->Abort();
        sink->Abort();
        EXPECT_FALSE(sink->Finish().ok());
    }
    {
        auto sink = Open("c.bk");
        ASSERT_TRUE(Put(*sink, "data").ok());
    }
    EXPECT_TRUE(NamesIn(dir_).empty());
}

TEST_F(FileSinkTest, AnExistingSetIsNeverReplaced) {
    test::WriteFile(dir_ + "e.bk", "the earlier set");
    std::unique_ptr<FileSink> refused;
    Status opened = FileSink::Open(dir_ + "e.bk", &refused);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.message(), "A backup set of that name already exists: " + dir_ +
                                    "e.bk (another run of this database started in the same "
                                    "second)");
    // A set that appears while this one is written wins as well.
    auto sink = Open("d.bk");
    test::WriteFile(dir_ + "d.bk", "the earlier set");
    ASSERT_TRUE(Put(*sink, "other run").ok());
    Status status = sink->Finish();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find("Failed to complete the backup set: cannot rename to " +
                                     dir_ + "d.bk: File exists"),
              std::string::npos)
        << status.message();
    EXPECT_EQ(test::ReadFile(dir_ + "d.bk"), "the earlier set");
    EXPECT_EQ(NamesIn(dir_), (std::vector<std::string>{"d.bk", "e.bk"}));
}

TEST_F(FileSinkTest, AnUnwritableDirectorySaysWhere) {
    std::unique_ptr<FileSink> sink;
    Status status = FileSink::Open(dir_ + "missing/e.bk", &sink);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find("cannot create " + dir_ + "missing/.e.bk."),
              std::string::npos)
        << status.message();
    EXPECT_NE(status.message().find("No such file or directory"), std::string::npos);
}

TEST_F(FileSinkTest, TemporariesOfKilledRunsGoAndThoseOfRunningOnesStay) {
    // A run that is still going (a child holding its temporary's lock) and one that was killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t running = fork();
    if (running == 0) {
        std::unique_ptr<FileSink> sink;
        if (!FileSink::Open(dir_ + "live.bk", &sink).ok()) _exit(1);
        char go = 1;
        if (write(ready[1], &go, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    pid_t killed = fork();
    if (killed == 0) {
        std::unique_ptr<FileSink> sink;
        if (!FileSink::Open(dir_ + "dead.bk", &sink).ok()) _exit(1);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(killed, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string dead = ".dead.bk." + std::to_string(killed) + ".part";
    const std::string live = ".live.bk." + std::to_string(running) + ".part";
    EXPECT_EQ(NamesIn(dir_), (std::vector<std::string>{dead, live}));

    auto sink = Open("next.bk");
    ASSERT_TRUE(sink->Finish().ok());
    EXPECT_EQ(NamesIn(dir_), (std::vector<std::string>{live, "next.bk"}));
    kill(running, SIGKILL);
    waitpid(running, &status, 0);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
}  // namespace quendel::agent
