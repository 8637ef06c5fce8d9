#pragma once
#include <string>
#include <sys/types.h>

namespace quendel {

// Writes the whole file through a temporary file in the same directory, renamed over the old
// one, so a crash never leaves half a file. A new file gets newFileMode; an existing file keeps
// its mode. False (errno set) when the file cannot be written.
bool AtomicWriteFile(const std::string& path, const std::string& content, mode_t newFileMode = 0644);
// Reads the whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* content);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the directory and its parents; true when it exists afterwards.
bool MakeDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace quendel
