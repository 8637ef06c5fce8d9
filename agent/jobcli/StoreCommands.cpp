// agentjob import and agentjob user: what the manager's import dialog and the account editor do,
// through their own code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/jobcli/CliValues.h"
#include "agent/jobcli/Commands.h"
#include "agent/jobcli/JobStoreAccess.h"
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
