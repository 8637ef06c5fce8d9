#include "agent/run/VerifyResults.h"

#include <string>

#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"

namespace quendel::agent {

namespace {

std::string Section(int32_t jobId) { return std::to_string(jobId); }

Status Written(bool done) {
    return done ? Status::Ok() : Status::Error("cannot write " + VerifyResultsPath());
}

bool MakeDir() { return MakeDirectories(DataDir() + "runstate", 0700); }

uint64_t Count(const IniFile& ini, const std::string& section, const char* key) {
    const long value = ini.ReadInteger(section, key, 0);
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

std::string VerifyResultsPath() { return DataDir() + "runstate/verify.ini"; }

bool ReadVerifyFacts(int32_t jobId, VerifyFacts* facts) {
    const IniFile ini(VerifyResultsPath());
    const std::string section = Section(jobId);
    if (!ini.HasKey(section, "lastverify")) return false;
    VerifyFacts out;
    out.job = ini.ReadString(section, "job", "");
    out.lastVerify = ini.ReadInteger(section, "lastverify", 0);
    out.mode = ini.ReadString(section, "mode", "");
    out.checked = Count(ini, section, "checked");
    out.ok = Count(ini, section, "ok");
    out.failed = Count(ini, section, "failed");
    out.unchecked = Count(ini, section, "unchecked");
    *facts = out;
    return true;
}

Status WriteVerifyFacts(int32_t jobId, const VerifyFacts& facts) {
    if (!MakeDir()) return Written(false);
    IniFile ini(VerifyResultsPath());
    const std::string section = Section(jobId);
    return Written(ini.ReplaceSection(
        section, {{"job", facts.job},
                  {"lastverify", std::to_string(facts.lastVerify)},
                  {"mode", facts.mode},
                  {"checked", std::to_string(facts.checked)},
                  {"ok", std::to_string(facts.ok)},
                  {"failed", std::to_string(facts.failed)},
                  {"unchecked", std::to_string(facts.unchecked)},
                  {"shares", ini.ReadString(section, "shares", "")},
                  {"lastshare", ini.ReadString(section, "lastshare", "")}}));
}

int NextVerifyShare(int32_t jobId, int shares) {
    const IniFile ini(VerifyResultsPath());
    const std::string section = Section(jobId);
    if (ini.ReadInteger(section, "shares", 0) != shares) return 1;
    const long last = ini.ReadInteger(section, "lastshare", 0);
    return last >= 1 && last < shares ? static_cast<int>(last) + 1 : 1;
}

Status KeepVerifyShare(int32_t jobId, int shares, int share) {
    if (!MakeDir()) return Written(false);
    IniFile ini(VerifyResultsPath());
    const std::string section = Section(jobId);
    return Written(ini.WriteInteger(section, "shares", shares) &&
                   ini.WriteInteger(section, "lastshare", share));
}

}  // namespace quendel::agent
