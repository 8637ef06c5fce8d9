/*
 * Implements IniFile on SimpleIni: each read parses the whole file into a fresh CSimpleIniA and
 * answers from it, and each change goes through Modify, which loads the current file, applies the
 * edit in a lambda and saves the result with AtomicWriteFile, using the object's mode for a new
 * file. No parse is kept between calls, so two calls can see different contents of the file.
 */
#include "core/IniFile.h"

// Header-only use: UTF-8 text is kept as bytes.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cstdlib>
#include <functional>

#include "core/FileUtil.h"

namespace quendel {
namespace {

// UTF-8 bytes pass through unchanged, a key repeated in the file keeps a single value, and saved
// lines have no spaces around '='; a parse error (a negative SI_Error) counts as a failed load.
bool Load(const std::string& path, CSimpleIniA* ini) {
    ini->SetUnicode(true);
    ini->SetMultiKey(false);
    ini->SetSpaces(false);
    std::string content;
    if (!ReadWholeFile(path, &content)) return false;
    return ini->LoadData(content) >= 0;
}

bool Modify(const std::string& path, mode_t mode, const std::function<void(CSimpleIniA&)>& change) {
    CSimpleIniA ini;
    // The load result is not checked: a missing file starts as an empty set, so the first write
    // creates it.
    Load(path, &ini);
    change(ini);
    std::string out;
    if (ini.Save(out) < 0) return false;
    return AtomicWriteFile(path, out, mode);
}

}  // namespace

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    CSimpleIniA ini;
    if (!Load(path_, &ini)) return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value ? std::string(value) : defaultValue;
}

long IniFile::ReadInteger(const std::string& section, const std::string& key, long defaultValue) const {
    std::string text = ReadString(section, key, std::string());
    if (text.empty()) return defaultValue;
    char* end = nullptr;
    // strtol takes a leading number and ignores the rest, so "42abc" gives 42, while "abc"
    // converts nothing and yields the default.
    long value = std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() ? defaultValue : value;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
    // The default goes in as 1 or 0, so a missing or non-numeric value returns it unchanged.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
    CSimpleIniA ini;
    if (!Load(path_, &ini)) return false;
    return ini.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

std::vector<std::string> IniFile::Sections() const {
    CSimpleIniA ini;
    std::vector<std::string> result;
    if (!Load(path_, &ini)) return result;
    CSimpleIniA::TNamesDepend names;
    ini.GetAllSections(names);
    // The list comes back unordered; sorting by load order gives the sections as they stand in the
    // file.
    names.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& entry : names) result.emplace_back(entry.pItem);
    return result;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
    CSimpleIniA ini;
    std::vector<std::string> result;
    if (!Load(path_, &ini)) return result;
    CSimpleIniA::TNamesDepend names;
    ini.GetAllKeys(section.c_str(), names);
    names.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& entry : names) result.emplace_back(entry.pItem);
    return result;
}

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    return Modify(path_, mode_, [&](CSimpleIniA& ini) {
        ini.SetValue(section.c_str(), key.c_str(), value.c_str());
    });
}

bool IniFile::WriteInteger(const std::string& section, const std::string& key, long value) {
    return WriteString(section, key, std::to_string(value));
}

bool IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

bool IniFile::DeleteKey(const std::string& section, const std::string& key) {
    // The true also removes the section when this key was its last.
    return Modify(path_, mode_, [&](CSimpleIniA& ini) { ini.Delete(section.c_str(), key.c_str(), true); });
}

bool IniFile::DeleteSection(const std::string& section) {
    return Modify(path_, mode_, [&](CSimpleIniA& ini) { ini.Delete(section.c_str(), nullptr); });
}

bool IniFile::ReplaceSection(const std::string& section,
                             const std::vector<std::pair<std::string, std::string>>& keys) {
    return Modify(path_, mode_, [&](CSimpleIniA& ini) {
        ini.Delete(section.c_str(), nullptr);
        for (const auto& [key, value] : keys) ini.SetValue(section.c_str(), key.c_str(), value.c_str());
    });
}

}  // namespace quendel
