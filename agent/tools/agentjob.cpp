// agentjob: defines a backup job in the inner database of the data directory, the way the
// manager's job editor would save it (scripts and the demo use it).
//
//   agentjob backup NAME DATABASE DESTDIR [options]
//     --level full|diff        backup level (default full)
//     --compress N             compress with zlib level N (0-9)
//     --encrypt tea|aes128|aes192|aes256 --password-file FILE
//     --depot HOST PORT USER --storage-password-file FILE   write to the storage server
//     --logical NAME           a logical file name of the database (repeatable)
//     --keepdays N             delete sets older than N days (default 60)
//   agentjob setting SECTION KEY VALUE          writes one key of agentsetting.ini
//
// Passwords come from files (first line), never from the command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jobstore/FileUtil.h"
#include "jobstore/IniFile.h"
#include "jobstore/JobParam.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/Settings.h"
#include "jobstore/System.h"
#include "jobstore/Tdm.h"

using namespace quendel;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: agentjob backup NAME DATABASE DESTDIR [--level full|diff] [--compress N]\n"
                 "         [--encrypt tea|aes128|aes192|aes256 --password-file FILE]\n"
                 "         [--depot HOST PORT USER --storage-password-file FILE]\n"
                 "         [--logical NAME]... [--keepdays N]\n"
                 "       agentjob setting SECTION KEY VALUE\n");
    return 2;
}

bool ReadPasswordFile(const std::string& path, std::string* password) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        std::fprintf(stderr, "agentjob: cannot read %s\n", path.c_str());
        return false;
    }
    size_t end = text.find_first_of("\r\n");
    *password = text.substr(0, end);
    return true;
}

int DefineBackup(int argc, char** argv) {
    if (argc < 5) return Usage();
    SQLJOB_PARAM job;
    InitBackupJob(job);
    job.jobname = argv[2];
    job.databasename = argv[3];
    job.destdir = argv[4];
    for (int i = 5; i < argc; ++i) {
        std::string opt = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (opt == "--level" && (value = next())) {
            job.backuplevel = std::strcmp(value, "diff") == 0 ? kDifferentialBackup : kFullBackup;
        } else if (opt == "--compress" && (value = next())) {
            job.compress = true;
            job.compresslevel = std::atoi(value);
        } else if (opt == "--encrypt" && (value = next())) {
            job.encrypt = true;
            std::string kind = value;
            job.encrypttype = kind == "tea" ? 0 : 1;
            job.encryptbits = kind == "aes192" ? 1 : kind == "aes256" ? 2 : 0;
        } else if (opt == "--password-file" && (value = next())) {
            std::string password, keyText;
            if (!ReadPasswordFile(value, &password)) return 1;
            if (!EncodeKeyText(password, &keyText)) {
                std::fprintf(stderr, "agentjob: the password is longer than %zu characters\n",
                             kMaxKeyTextPassword);
                return 1;
            }
            job.encryptpwd = keyText;
        } else if (opt == "--depot" && i + 3 < argc) {
            job.localmachine = false;
            job.remotehost = argv[++i];
            job.port = std::atoi(argv[++i]);
            job.username = argv[++i];
        } else if (opt == "--storage-password-file" && (value = next())) {
            if (!ReadPasswordFile(value, &job.password)) return 1;
        } else if (opt == "--logical" && (value = next())) {
            job.logicalnamelist.push_back(value);
        } else if (opt == "--keepdays" && (value = next())) {
            job.keepdays = std::atoi(value);
        } else {
            return Usage();
        }
    }
    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    if (!dm.DataModuleCreate()) return 1;
    int32_t id = 0;
    std::vector<std::string> names;
    bool exists = ListJobNames(dm, kBackupJob, &names) &&
                  std::find(names.begin(), names.end(), job.jobname) != names.end();
    if (exists) {
        SQLJOB_PARAM old;
        if (LoadBackupJob(dm, old, job.jobname)) id = old.id;
    }
    if (!SaveBackupJob(dm, job, &id, exists)) {
        std::fprintf(stderr, "Failed to save job data!\n");
        return 1;
    }
    std::printf("Backup job \"%s\" saved (id %d)\n", job.jobname.c_str(), id);
    return 0;
}

int WriteSetting(int argc, char** argv) {
    if (argc != 5) return Usage();
    IniFile ini(DataDir() + kAgentSettingsFileName, 0600);
    if (!ini.WriteString(argv[2], argv[3], argv[4])) {
        std::fprintf(stderr, "agentjob: cannot write %s\n", ini.Path().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    if (command == "backup") return DefineBackup(argc, argv);
    if (command == "setting") return WriteSetting(argc, argv);
    return Usage();
}
