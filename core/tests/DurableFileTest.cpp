#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/DurableFile.h"

using namespace quendel;

namespace {

// A fresh directory, removed with what it holds.
class Dir {
public:
    Dir() {
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/quendel-durable-XXXXXX";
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

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    std::mt19937 random(seed);
    for (auto& b : data) b = static_cast<uint8_t>(random() >> 13);
    return data;
}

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

}  // namespace

// Sizes around the alignment of direct I/O and the writer's buffers, through the page cache
// and around it: the file under its final name holds exactly the bytes, nothing else is left.
TEST(DurableFile, WritesExactlyTheBytesBufferedOrNot) {
    const size_t kSizes[] = {0, 1, 4095, 4096, 4097, (2 << 20) - 1, 2 << 20, (2 << 20) + 1,
                             (7 << 20) + 12345};
    Dir dir;
    for (bool unbuffered : {false, true}) {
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
        }
    }
    for (const std::string& name : Names(dir.Path())) {
        EXPECT_FALSE(IsDurableTemporaryName(name)) << name;
    }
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
        }
        EXPECT_TRUE(Names(dir.Path()).empty());
    }
}
