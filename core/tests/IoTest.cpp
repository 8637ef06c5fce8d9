#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Io.h"
#include "core/tests/Pattern.h"

using namespace quendel;
using quendel::test::Pattern;

namespace {

std::atomic<int> interruptions{0};

void CountInterruption(int) { interruptions.fetch_add(1); }

// SIGUSR1 interrupts system calls (no SA_RESTART) for the life of the object.
class Interrupting {
public:
    Interrupting() {
        struct sigaction action {};
        action.sa_handler = CountInterruption;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~Interrupting() { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

std::string TempFile() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quendel-io-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    return pattern;
}

}  // namespace

// A pipe is far smaller than the data, and a signal interrupts the writer and the reader all the
// time: the writes come back short or with EINTR (so do the reads), and every byte still
// arrives once, in order. One side starts alone and waits in its call while the signals come,
// so both kinds of interruption surely happen.
TEST(Io, WholeTransfersThroughInterruptedPipes) {
    Interrupting interrupting;
    const std::vector<uint8_t> data = Pattern(8 << 20, 1);
    for (const bool readerFirst : {true, false}) {
        SCOPED_TRACE(readerFirst ? "the reader waits first" : "the writer waits first");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::atomic<bool> writing{true}, reading{true};
        bool written = false;
        std::vector<uint8_t> got(data.size() + 1);
        ssize_t count = 0;
        auto write = [&] {
            written = WriteAll(fds[1], data.data(), data.size());
            ::close(fds[1]);
            writing = false;
        };
        auto read = [&] {
            count = ReadFull(fds[0], got.data(), got.size());
            reading = false;
        };
        std::thread first(readerFirst ? std::function<void()>(read) : std::function<void()>(write));
        const int before = interruptions.load();
        std::atomic<bool>& firstRuns = readerFirst ? reading : writing;
        while (interruptions.load() < before + 50 && firstRuns) {
            pthread_kill(first.native_handle(), SIGUSR1);
            std::this_thread::yield();
        }
        std::thread second(readerFirst ? std::function<void()>(write) : std::function<void()>(read));
        const pthread_t writer = (readerFirst ? second : first).native_handle();
        const pthread_t reader = (readerFirst ? first : second).native_handle();
        while (writing || reading) {
            if (writing) pthread_kill(writer, SIGUSR1);
            if (reading) pthread_kill(reader, SIGUSR1);
            std::this_thread::yield();
        }
        first.join();
        second.join();
        ::close(fds[0]);
        EXPECT_TRUE(written);
        ASSERT_EQ(count, static_cast<ssize_t>(data.size()));  // the end of the data ends the read
        got.resize(data.size());
        EXPECT_TRUE(got == data);
    }
}

TEST(Io, ReadsStopAtTheEndOfTheData) {
    const std::string path = TempFile();
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data = Pattern(10000, 2);
    ASSERT_TRUE(WriteAll(fd, data.data(), data.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    std::vector<uint8_t> buffer(4000);
    EXPECT_TRUE(ReadExactly(fd, buffer.data(), buffer.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin()));
    size_t got = 99;
    buffer.assign(8000, 0);
    EXPECT_EQ(ReadFull(fd, buffer.data(), buffer.size(), &got), 6000);
    EXPECT_EQ(got, 6000u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 6000, data.begin() + 4000));
    EXPECT_EQ(ReadFull(fd, buffer.data(), buffer.size()), 0);
    errno = EIO;
    EXPECT_FALSE(ReadExactly(fd, buffer.data(), 1));
    EXPECT_EQ(errno, 0);  // an early end is no error

    // At offsets, leaving the file position alone.
    const uint8_t patch[3] = {1, 2, 3};
    ASSERT_TRUE(WriteAllAt(fd, patch, sizeof patch, 9998));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10000);
    uint8_t back[4] = {};
    EXPECT_TRUE(ReadExactlyAt(fd, back, 3, 9998));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_TRUE(ReadExactlyAt(fd, back, 4, 0));
    EXPECT_EQ(back[3], data[3]);
    EXPECT_FALSE(ReadExactlyAt(fd, back, 4, 9999));
    EXPECT_EQ(errno, 0);
    ::close(fd);
    std::filesystem::remove(path);
}

// Failures answer false or -1 with the system's reason in errno.
TEST(Io, FailuresSayWhy) {
    const std::string path = TempFile();
    int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    ASSERT_GE(writeOnly, 0);
    uint8_t byte = 0;
    size_t got = 7;
    struct Case {
        const char* name;
        bool failed;
    };
    errno = 0;
    const Case cases[] = {
        {"WriteAll", !WriteAll(readOnly, "x", 1)},
        {"WriteAllAt", !WriteAllAt(readOnly, "x", 1, 0)},
        {"ReadFull", ReadFull(writeOnly, &byte, 1, &got) == -1},
        {"ReadExactly", !ReadExactly(writeOnly, &byte, 1)},
        {"ReadExactlyAt", !ReadExactlyAt(writeOnly, &byte, 1, 0)},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.failed) << c.name;
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(got, 0u);
    ::close(readOnly);
    ::close(writeOnly);
    std::filesystem::remove(path);

    // A socket whose peer has gone: EPIPE, and no SIGPIPE ends the program.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    EXPECT_FALSE(SendAll(pair[0], "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}
