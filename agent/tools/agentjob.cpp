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
//   agentjob restore NAME DATABASE TARGETDB --full SET [options]
//     --diff SET               the differential set that completes the full one
//     --move LOGICAL PATH      put a database file at PATH (repeatable)
//     --replace                overwrite an existing database
//     --depot HOST PORT USER --storage-password-file FILE   sets lie on the storage server
//   agentjob setting SECTION KEY VALUE          writes one key of agentsetting.ini
//   agentjob setting s3 KEY VALUE               object storage: endpoint, region, pathstyle,
//                                               accesskey, secretkey, partsize, parallel, retries
//                                               (VALUE "-" reads it from standard input)
//
// DESTDIR may name S3 object storage: s3://bucket/prefix/.
// Passwords come from files (first line), never from the command line.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jobstore/FileSets.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "jobstore/JobParam.h"
#include "jobstore/JobStore.h"
#include "jobstore/KeyText.h"
#include "jobstore/Settings.h"
#include "core/System.h"
#include "jobstore/Tdm.h"
#include "s3/S3Location.h"
#include "s3/S3Settings.h"

using namespace quendel;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: agentjob backup NAME DATABASE DESTDIR [--level full|diff] [--compress N]\n"
                 "         [--encrypt tea|aes128|aes192|aes256 --password-file FILE]\n"
                 "         [--depot HOST PORT USER --storage-password-file FILE]\n"
                 "         [--logical NAME]... [--keepdays N]\n"
                 "       agentjob restore NAME DATABASE TARGETDB --full SET [--diff SET]\n"
                 "         [--move LOGICAL PATH]... [--replace]\n"
                 "         [--depot HOST PORT USER --storage-password-file FILE]\n"
                 "       agentjob setting SECTION KEY VALUE   (VALUE - reads standard input)\n"
                 "       agentjob setting s3 endpoint|region|pathstyle|accesskey|secretkey|\n"
                 "         partsize|parallel|retries VALUE\n"
                 "DESTDIR is a directory, a directory on the storage server (--depot) or\n"
                 "s3://bucket/prefix/ (object storage, set up with agentjob setting s3 ...).\n");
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
    if (s3::IsS3Url(job.destdir)) {
        s3::S3Location location;
        std::string why;
        if (!s3::ParseS3Url(job.destdir, &location, &why)) {
            std::fprintf(stderr, "agentjob: %s\n", why.c_str());
            return 2;
        }
        if (!job.localmachine) {
            std::fprintf(stderr, "agentjob: an s3:// destination does not go with --depot\n");
            return 2;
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

std::string Bracketed(const std::string& name) {
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

std::string Quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

int DefineRestore(int argc, char** argv) {
    if (argc < 5) return Usage();
    SQLJOB_PARAM job;
    InitRestoreJob(job);
    job.jobname = argv[2];
    job.databasename = argv[3];
    const std::string target = argv[4];
    job.changedbname = target != job.databasename;
    job.newdbname = job.changedbname ? target : std::string();
    std::string fullSet, diffSet;
    for (int i = 5; i < argc; ++i) {
        std::string opt = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (opt == "--full" && (value = next())) {
            fullSet = value;
        } else if (opt == "--diff" && (value = next())) {
            diffSet = value;
        } else if (opt == "--move" && i + 2 < argc) {
            job.newdbfilelocation = true;
            job.logicalnamelist.push_back(argv[++i]);
            job.destdbfilelist.push_back(argv[++i]);
        } else if (opt == "--replace") {
            job.withreplace = true;
        } else if (opt == "--depot" && i + 3 < argc) {
            job.localmachine = false;
            job.remotehost = argv[++i];
            job.port = std::atoi(argv[++i]);
            job.username = argv[++i];
        } else if (opt == "--storage-password-file" && (value = next())) {
            if (!ReadPasswordFile(value, &job.password)) return 1;
        } else {
            return Usage();
        }
    }
    if (fullSet.empty()) return Usage();
    const std::string replace = job.withreplace ? " , replace " : "";
    std::string moves;
    for (size_t i = 0; i < job.logicalnamelist.size(); ++i) {
        if (!moves.empty()) moves += ",";
        moves += " move '" + Quoted(job.logicalnamelist[i]) + "' to '" +
                 Quoted(job.destdbfilelist[i]) + "' ";
    }
    const bool withDiff = !diffSet.empty();
    std::string statement = "restore database " + Bracketed(target) +
                            " from pipe='\\\\.\\pipe\\full' with " +
                            (withDiff ? "norecovery " : "recovery ") + replace;
    if (!moves.empty()) statement += (withDiff ? " , " : ", ") + moves;
    std::vector<FILESET_STEP> steps;
    steps.push_back({0, 0, statement, fullSet, kFileSetFull, 0});
    if (withDiff) {
        steps.push_back({0, 0,
                         "restore database " + Bracketed(target) +
                             " from pipe='\\\\.\\pipe\\diff' with recovery",
                         diffSet, kFileSetDiff, 0});
    }

    Tdm dm;
    dm.SetErrorSink([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    if (!dm.DataModuleCreate()) return 1;
    int32_t id = 0;
    std::vector<std::string> names;
    bool exists = ListJobNames(dm, kRestoreJob, &names) &&
                  std::find(names.begin(), names.end(), job.jobname) != names.end();
    if (exists) {
        SQLJOB_PARAM old;
        if (LoadRestoreJob(dm, old, job.jobname)) id = old.id;
    }
    if (!SaveRestoreJob(dm, job, &id, exists) || !WriteFileSets(dm, id, steps, exists)) {
        std::fprintf(stderr, "Failed to save job data!\n");
        return 1;
    }
    std::printf("Restore job \"%s\" saved (id %d, %zu step(s))\n", job.jobname.c_str(), id,
                steps.size());
    return 0;
}

int WriteSetting(int argc, char** argv) {
    if (argc != 5) return Usage();
    const std::string section = argv[2];
    const std::string key = argv[3];
    std::string value = argv[4];
    const bool s3Section = strcasecmp(section.c_str(), "s3") == 0;
    if (s3Section && !s3::IsS3SettingKey(key)) {
        std::fprintf(stderr, "agentjob: [s3] has no key \"%s\"\n", key.c_str());
        return Usage();
    }
    // A secret given as "-" comes from standard input, so it stays out of the process list.
    if (value == "-") {
        std::string line;
        int c;
        while ((c = std::getchar()) != EOF && c != '\n' && c != '\r') line += static_cast<char>(c);
        value = line;
    }
    IniFile ini(DataDir() + kAgentSettingsFileName, 0600);
    if (!ini.WriteString(section, key, value)) {
        std::fprintf(stderr, "agentjob: cannot write %s\n", ini.Path().c_str());
        return 1;
    }
    // The file holds keys and passwords: only its owner may read it, whoever made it.
    chmod(ini.Path().c_str(), 0600);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    if (command == "backup") return DefineBackup(argc, argv);
    if (command == "restore") return DefineRestore(argc, argv);
    if (command == "setting") return WriteSetting(argc, argv);
    return Usage();
}
