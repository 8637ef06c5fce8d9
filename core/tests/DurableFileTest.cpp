#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/DurableFile.h"
#include "core/tests/Pattern.h"

using namespace quendel;
using quendel::test::Pattern;

namespace {

using WritePath = DurableFile::WritePath;

// A fresh directory (below $TMPDIR unless another parent is given), removed with what it holds.
class Dir {
public:
    explicit Dir(const std::string& parent = std::filesystem::temp_directory_path().string()) {
        std::string pattern = parent + "/quendel-durable-XXXXXX";
        path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~Dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    std::string Sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Writes data in pieces of random sizes; the piece sizes do not depend on the mode.
bool WriteInPieces(DurableFile& file, const std::vector<uint8_t>& data, uint32_t seed) {
    std::mt19937 random(seed);
    size_t at = 0;
    while (at < data.size()) {
        size_t piece = std::min<size_t>(data.size() - at, 1 + random() % (3 << 20));
        if (!file.Write(data.data() + at, piece)) return false;
        at += piece;
    }
    return true;
}

// The path an unbuffered file in dir has to take: around the page cache on the file systems of
// local disks when this one takes an aligned direct write, through the cache anywhere else (memory
// and network file systems, a disk mounted without direct I/O). *what names the file system.
WritePath UnbufferedPathIn(const std::string& dir, std::string* what) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) {
        *what = "unknown (" + std::string(std::strerror(errno)) + ")";
        return WritePath::Cache;
    }
    const struct {
        unsigned long type;
        const char* name;
        bool disk;
    } kKnown[] = {{0xEF53UL, "ext4", true},         {0x58465342UL, "xfs", true},
                  {0x9123683EUL, "btrfs", true},     {0xF2F52010UL, "f2fs", true},
                  {0x01021994UL, "tmpfs", false},    {0x794C7630UL, "overlayfs", false},
                  {0x6969UL, "nfs", false}};
    bool disk = false;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
    *what = hex;
    for (const auto& known : kKnown) {
        if (known.type == static_cast<unsigned long>(fs.f_type)) {
            *what = known.name;
            disk = known.disk;
        }
    }
    if (!disk) return WritePath::Cache;
    const std::string probe = dir + "/direct-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    void* block = nullptr;
    bool taken = false;
    if (fd >= 0 && ::posix_memalign(&block, 4096, 4096) == 0) {
        std::memset(block, 0, 4096);
        taken = ::pwrite(fd, block, 4096, 0) == 4096;
    }
    std::free(block);
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    if (!taken) *what += " without direct I/O";
    return taken ? WritePath::Direct : WritePath::Cache;
}

const char* Name(WritePath path) {
    switch (path) {
        case WritePath::Cache: return "through the page cache";
        case WritePath::Direct: return "around the page cache";
        case WritePath::DirectRefused: return "around the page cache until refused";
    }
    return "?";
}

}  // namespace

// The path a file of the given mode in dir has to take (see UnbufferedPathIn).
WritePath ExpectedPath(const Dir& dir, bool unbuffered) {
    std::string what;
    return unbuffered ? UnbufferedPathIn(dir.Path(), &what) : WritePath::Cache;
}

// Sizes around the alignment of direct I/O and the writer's buffers, through the page cache
// and around it: the file under its final name holds exactly the bytes, nothing else is left.
// An unbuffered file takes the path its file system allows.
TEST(DurableFile, WritesExactlyTheBytesBufferedOrNot) {
    const size_t kSizes[] = {0, 1, 4095, 4096, 4097, (2 << 20) - 1, 2 << 20, (2 << 20) + 1,
                             (7 << 20) + 12345};
    Dir dir;
    for (bool unbuffered : {false, true}) {
        const WritePath expected = ExpectedPath(dir, unbuffered);
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::to_string(size) + (unbuffered ? " unbuffered" : " buffered"));
            const std::string path =
                dir.Sub("set-" + std::to_string(size) + (unbuffered ? "u" : "b"));
            std::vector<uint8_t> data = Pattern(size, static_cast<uint32_t>(size));
            DurableFile file;
            file.SetUnbuffered(unbuffered);
            ASSERT_TRUE(file.Create(path)) << file.Error();
            ASSERT_TRUE(WriteInPieces(file, data, 7)) << file.Error();
            ASSERT_TRUE(file.Commit(false)) << file.Error();
            EXPECT_EQ(ReadAll(path), data);
            EXPECT_EQ(file.Path(), expected) << Name(file.Path());
        }
    }
    for (const std::string& name : Names(dir.Path())) {
        EXPECT_FALSE(IsDurableTemporaryName(name)) << name;
    }
}

// An unbuffered file goes around the page cache on a disk that takes direct I/O (the descriptor
// holds O_DIRECT while the writer runs) and through the cache on a memory file system, with the
// same bytes either way: in $TMPDIR, in /dev/shm and beside the built programs (a disk as a
// rule). A machine where none of them takes direct I/O has not run the direct path: the test
// says so and is skipped.
TEST(DurableFile, AnUnbufferedFileTakesThePathOfItsFileSystem) {
    const std::string parents[] = {std::filesystem::temp_directory_path().string(), "/dev/shm",
                                   QUENDEL_TEST_BIN_DIR};
    std::string seen;
    bool directRan = false;
    for (const std::string& parent : parents) {
        if (!std::filesystem::is_directory(parent)) continue;
        Dir dir(parent);
        ASSERT_FALSE(dir.Path().empty()) << parent;
        std::string what;
        const WritePath expected = UnbufferedPathIn(dir.Path(), &what);
        SCOPED_TRACE(parent + " (" + what + ")");
        seen += (seen.empty() ? "" : ", ") + parent + ": " + what;
        const std::vector<uint8_t> data = Pattern((5 << 20) + 777, 9);
        DurableFile file;
        file.SetUnbuffered(true);
        ASSERT_TRUE(file.Create(dir.Sub("set"))) << file.Error();
        ASSERT_TRUE(WriteInPieces(file, data, 11)) << file.Error();
        EXPECT_EQ(file.Path(), expected) << Name(file.Path());
        EXPECT_EQ((::fcntl(file.Fd(), F_GETFL) & O_DIRECT) != 0, expected == WritePath::Direct);
        ASSERT_TRUE(file.Commit(false)) << file.Error();
        EXPECT_EQ(file.Path(), expected) << Name(file.Path());
        EXPECT_EQ(ReadAll(dir.Sub("set")), data);
        directRan = directRan || file.Path() == WritePath::Direct;
    }
    if (!directRan) GTEST_SKIP() << "no directory here takes direct I/O (" << seen
                                 << "): only the path through the page cache ran";
}

// A write that fails in the writer's thread (here the file-size limit) fails the file at a later
// Write or at Commit with the reason; no file appears under the final name and an earlier file
// of that name stays as it was.
TEST(DurableFile, AFailedWriteLeavesTheEarlierFileAlone) {
    Dir dir;
    const std::string path = dir.Sub("set");
    const std::vector<uint8_t> earlier = Pattern(1000, 1);
    {
        DurableFile file;
        ASSERT_TRUE(file.Create(path));
        ASSERT_TRUE(file.Write(earlier.data(), earlier.size()));
        ASSERT_TRUE(file.Commit(false));
    }
    for (bool unbuffered : {false, true}) {
        SCOPED_TRACE(unbuffered ? "unbuffered" : "buffered");
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit small{(3 << 20) + 100, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        DurableFile file;
        file.SetUnbuffered(unbuffered);
        bool ok = file.Create(path) && WriteInPieces(file, Pattern(9 << 20, 2), 3) &&
                  file.Commit(true);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(ok);
        // Around the cache, the write that crosses the limit is cut to an unaligned length,
        // which the file system refuses (the rest then goes through the cache, up to the limit),
        // unless a write past the limit failed first.
        if (ExpectedPath(dir, unbuffered) == WritePath::Direct) {
            EXPECT_NE(file.Path(), WritePath::Cache);
        } else {
            EXPECT_EQ(file.Path(), WritePath::Cache) << Name(file.Path());
        }
        EXPECT_NE(file.Error().find("cannot write " + dir.Path() + "/.set."), std::string::npos)
            << file.Error();
        EXPECT_NE(file.Error().find("File too large"), std::string::npos) << file.Error();
        file.Abort();
        EXPECT_EQ(ReadAll(path), earlier);
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"set"});
    }
}

// An object dropped in the middle (a cancelled backup) stops its writer and removes the
// temporary file.
TEST(DurableFile, AbortInTheMiddleRemovesTheTemporary) {
    Dir dir;
    for (bool unbuffered : {false, true}) {
        {
            DurableFile file;
            file.SetUnbuffered(unbuffered);
            ASSERT_TRUE(file.Create(dir.Sub("set")));
            ASSERT_TRUE(WriteInPieces(file, Pattern(5 << 20, 4), 5));
            EXPECT_EQ(file.Path(), ExpectedPath(dir, unbuffered)) << Name(file.Path());
        }
        EXPECT_TRUE(Names(dir.Path()).empty());
    }
}
