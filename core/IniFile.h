#pragma once
// An INI file read and written key by key, like the Windows private-profile functions: every
// read loads the file afresh (so a change by another program is seen at once), a missing file or
// key gives the default, and every write rewrites the file atomically, leaving the other
// sections and keys untouched. Sections and keys are compared without regard to letter case.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace quendel {

class IniFile {
public:
    // newFileMode applies when a write creates the file (0600 for files holding passwords).
    explicit IniFile(std::string path, mode_t newFileMode = 0644)
        : path_(std::move(path)), mode_(newFileMode) {}

    const std::string& Path() const { return path_; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    long ReadInteger(const std::string& section, const std::string& key, long defaultValue) const;
    // Any non-zero integer is true.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;
    bool HasKey(const std::string& section, const std::string& key) const;
    std::vector<std::string> Sections() const;
    std::vector<std::string> Keys(const std::string& section) const;

    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, long value);
    // Written as "1" or "0".
    bool WriteBool(const std::string& section, const std::string& key, bool value);
    bool DeleteKey(const std::string& section, const std::string& key);
    bool DeleteSection(const std::string& section);
    // Replaces the whole section with the given keys in one write (so no reader ever sees it
    // half written); other sections stay as they are.
    bool ReplaceSection(const std::string& section,
                        const std::vector<std::pair<std::string, std::string>>& keys);

private:
    std::string path_;
    mode_t mode_;
};

}  // namespace quendel
