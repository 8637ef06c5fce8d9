#pragma once
// Files and folders of a test: a private temporary directory, the built programs' directory, and
// small whole-file helpers. Every suite uses these instead of its own copies.
#include <functional>
#include <string>
#include <vector>

namespace quendel::test {

// The directory holding the built programs and run-time libraries, with a trailing '/':
// $QUENDEL_BIN when set, else the build's bin directory.
std::string BinDir();

// A new directory below $TMPDIR (else /tmp) named quendel-<tag>-XXXXXX, with a trailing '/';
// "" when it could not be made.
std::string MakeTempDir(const std::string& tag);
// Removes a directory tree; nothing for "" or "/".
void RemoveTree(const std::string& path);

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes the whole file with the given mode; false on any failure.
bool WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// The names in a directory (without . and ..), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Polls ready() every 10 ms until it holds or ms have passed; its last answer.
bool WaitUntil(const std::function<bool()>& ready, int ms = 10000);
// Waits until the wall clock shows the next second: set names and file times kept in whole
// seconds then differ from those of everything made before the call.
void WaitForTheNextSecond();

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory without a trailing '/'; "" when it could not be made.
    const std::string& Path() const { return path_; }
    std::string Sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace quendel::test
