// The local destination of a backup set: nothing appears under the set's name before Finish,
// Abort leaves nothing, an existing set is never replaced, temporaries of killed runs go.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agent/sinks/FileSink.h"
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
