// agentjob import and agentjob user: what the manager's import dialog and the account editor do,
// through their own code.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "jobplan/ImportSets.h"
#include "jobplan/SqlLink.h"
#include "jobplan/UserList.h"
#include "jobstore/Settings.h"

namespace quendel::jobcli {

namespace {
constexpr int kConnectTimeoutSeconds = 15;
}  // namespace

int ImportCommand(const Args& argv) {
    if (argv.size() != 1) return Refuse("import needs DIRECTORY");
    std::vector<std::string> files;
    if (!manager::AppendBackupSetFiles(argv[0], &files)) {
        return Fail("cannot read the directory " + argv[0] + ": " + std::strerror(errno));
    }
    if (files.empty()) {
        std::printf("No backup sets (*.bk) in %s\n", argv[0].c_str());
        return kExitOk;
    }
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    // SQL Server is asked only for sets whose header holds no logical names.
    AgentSettings settings;
    std::string connection = settings.ManagerDbConn();
    if (connection.empty()) connection = settings.AgentDbConn();
    manager::SqlLink link;
    const Status connected = link.Open(connection, kConnectTimeoutSeconds);
    manager::FileListQuery query =
        connected.ok()
            ? manager::FileListQueryOn(link)
            : manager::FileListQuery([&](const std::string&, TextList*) {
                  return Status::Error("Failed to connect SQL Server! " + connected.message());
              });
    const manager::ImportOutcome outcome = manager::ImportBackupSets(dm, files, query);
    link.Close();
    std::printf("%d of %zu backup set(s) imported as run records\n", outcome.imported,
                files.size());
    for (const manager::ImportOutcome::Skipped& skipped : outcome.skipped)
        std::printf("not imported: %s: %s\n", skipped.file.c_str(), skipped.reason.c_str());
    if (!outcome.skipped.empty()) return Fail(outcome.skipped.front().reason);
    return kExitOk;
}

namespace {

// [server] keys of server.conf that `setting depot` writes, and their ranges (text keys have
// none).
struct DepotKey {
    const char* key;
    long min, max;
    bool text;
};
constexpr DepotKey kDepotKeys[] = {
    {"port", 0, 65535, false},           {"address", 0, 0, true},
    {"root", 0, 0, true},                {"peruserdirs", 0, 1, false},
    {"idletimeout", 0, 604800, false},   {"uploadidletimeout", 0, 604800, false},
    {"maxsessions", 1, 100000, false},
};

// Why Depot could not take the text as written; empty when it can.
std::string DepotTextProblem(const std::string& key, const std::string& value) {
    if (key == "address") {
        in_addr parsed{};
        if (!value.empty() && inet_pton(AF_INET, value.c_str(), &parsed) != 1)
            return "depot address must be an IPv4 address such as 127.0.0.1 (empty: every interface)";
        return std::string();
    }
    if (value.empty() || value[0] != '/') return "depot root must be an absolute path";
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) return "depot root must not hold control characters";
        // server.conf reads a ';' or '#' after a blank as the start of a comment.
        if ((c == ';' || c == '#') && i > 0 && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return "depot root must not hold a blank followed by ';' or '#'";
    }
    if (value.back() == ' ' || value.back() == '\t') return "depot root must not end in a blank";
    return std::string();
}

}  // namespace

int DepotSettingCommand(const std::string& key, const std::string& value) {
    const DepotKey* known = nullptr;
    for (const DepotKey& candidate : kDepotKeys)
        if (key == candidate.key) known = &candidate;
    if (!known) {
        return Refuse("unknown setting \"depot " + key +
                      "\"; known: depot port|address|root|peruserdirs|idletimeout|"
                      "uploadidletimeout|maxsessions");
    }
    if (known->text) {
        if (const std::string problem = DepotTextProblem(key, value); !problem.empty())
            return Refuse(problem);
    } else {
        long number = 0;
        if (Status status = ParseNumber("depot " + key, value, known->min, known->max, &number);
            !status.ok())
            return Refuse(status.message());
    }
    const std::string conf = roster::ServerConfPath();
    // A file this command starts keeps the accounts apart, as Depot's own first one does.
    const bool fresh = !FileExists(conf);
    IniFile ini(conf, 0600);
    if ((fresh && key != "peruserdirs" && !ini.WriteString("server", "peruserdirs", "1")) ||
        !ini.WriteString("server", key, value)) {
        return Fail("cannot write " + conf + ": " + std::strerror(errno));
    }
    std::printf("[server] %s=%s in %s; Depot takes it at its next start\n", key.c_str(),
                value.c_str(), conf.c_str());
    return kExitOk;
}

int UserCommand(const Args& argv) {
    if (argv.empty()) return Refuse("user needs list, add NAME --password-file FILE or delete NAME");
    const std::string conf = roster::ServerConfPath();
    std::vector<roster::UserRecord> users = roster::LoadUsers(conf);
    if (argv[0] == "list" && argv.size() == 1) {
        for (const roster::UserRecord& user : users) std::printf("%s\n", user.name.c_str());
        return kExitOk;
    }
    if (argv[0] == "add" && argv.size() == 4 && argv[2] == "--password-file") {
        const std::string& name = argv[1];
        std::string password;
        Status status = CheckText("the user name", name, roster::kMaxNameLength, false);
        if (status.ok())
            status =
                ReadPasswordFile("user password", argv[3], roster::kMaxPasswordLength, &password);
        if (!status.ok()) return Refuse(status.message());
        bool changed = false;
        for (roster::UserRecord& user : users) {
            if (user.name == name) {
                user.password = password;
                changed = true;
            }
        }
        if (!changed) users.push_back({name, password});
        if (!roster::SaveUsers(conf, users)) {
            return Fail("cannot write " + conf + ": " + std::strerror(errno));
        }
        std::printf("User \"%s\" %s in %s\n", name.c_str(), changed ? "changed" : "added",
                    conf.c_str());
        if (roster::AccountsShareRoot(conf)) {
            std::printf("Note: %s has no [server] peruserdirs=1: Depot's accounts share one "
                        "storage root, and each reaches the sets of every other\n",
                        conf.c_str());
        }
        return kExitOk;
    }
    if (argv[0] == "delete" && argv.size() == 2) {
        const size_t before = users.size();
        std::erase_if(users, [&](const roster::UserRecord& user) { return user.name == argv[1]; });
        if (users.size() == before) return Refuse("there is no user named \"" + argv[1] + "\"");
        if (!roster::SaveUsers(conf, users)) {
            return Fail("cannot write " + conf + ": " + std::strerror(errno));
        }
        std::printf("User \"%s\" deleted from %s\n", argv[1].c_str(), conf.c_str());
        return kExitOk;
    }
    return Refuse("user needs list, add NAME --password-file FILE or delete NAME");
}

}  // namespace quendel::jobcli
