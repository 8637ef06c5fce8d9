// Depot: the storage server. Shows its log window and tray icon when the desktop has a tray; runs
// headless (log lines on standard output) with --headless or when there is none. SIGINT/SIGTERM
// end it in order, without the question.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/LeakCheck.h"
#include "core/System.h"
#include "depot/server/DepotServer.h"
#include "depot/server/SyncSqlServer.h"
#ifdef QUENDEL_DEPOT_GUI
#include "depot/gui/Tfmain.h"
#endif

namespace {

quendel::DepotServer* g_server = nullptr;

void OnSignal(int) {
    if (g_server) g_server->RequestExit();
}

void Usage(FILE* to = stderr) {
    std::fprintf(to,
                 "Usage: Depot [--headless] [--port N] [--address IPV4] [--root DIR]\n"
                 "  Settings and logs live in the data directory, here %s ($QUENDEL_HOME,\n"
                 "  else %s in an installed tree, else the program directory):\n"
                 "  server.conf ([server] port, address, root, peruserdirs, idletimeout,\n"
                 "  uploadidletimeout, maxsessions; [users]), serverlogs/.\n"
                 "  --port N        listen on port N (default: [server] port, else 8054); 0 lets\n"
                 "                  the system choose, and the banner line \"Listening on port N\"\n"
                 "                  names it\n"
                 "  --address IPV4  listen on this address only (default: [server] address, else\n"
                 "                  every interface)\n"
                 "  --root DIR      the storage root, an absolute path (default: [server] root,\n"
                 "                  else <data directory>/depot)\n"
                 "  --headless      no window or tray icon; log lines on standard output\n"
                 "  The options override server.conf for this start only. To keep a setting:\n"
                 "    agentjob setting depot port|address|root|peruserdirs|idletimeout|\n"
                 "                           uploadidletimeout|maxsessions VALUE\n"
                 "  Users: agentjob user add NAME --password-file FILE (or Roster).\n",
                 quendel::DataDir().c_str(), quendel::kInstalledDataDir);
}

}  // namespace

int main(int argc, char** argv) {
    quendel::DepotOptions options;
    options.dataDir = quendel::DataDir();
    bool headless = false;
    if (quendel::AskedForHelp(argc, argv)) {
        Usage(stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--address" && i + 1 < argc) {
            options.address = argv[++i];
        } else if (arg == "--root" && i + 1 < argc) {
            options.root = argv[++i];
            if (options.root->empty() || (*options.root)[0] != '/') {
                std::fprintf(stderr, "Depot: --root needs an absolute path\n");
                return 2;
            }
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || port < 0 || port > 65535) {
                Usage();
                return 2;
            }
            options.port = static_cast<int>(port);
        } else {
            Usage();
            return 2;
        }
    }
    if (quendel::AcquireSingleInstance(options.dataDir) < 0) {
        std::fprintf(stderr, "Depot: another Depot already runs on the data directory %s\n",
                     options.dataDir.c_str());
        return 1;
    }

    signal(SIGPIPE, SIG_IGN);
    quendel::SetSyncSqlServerHandler(quendel::SyncSqlServerCommand);
    quendel::DepotServer server(options);
    // The handlers come before the banner: a SIGTERM right after "Listening on port N" (a
    // service manager, a test) stops the server in order instead of killing it.
    g_server = &server;
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (!server.Start()) {
        g_server = nullptr;
        std::fprintf(stderr, "Depot: %s\n", server.Error().c_str());
        return 1;
    }
    int code = -1;
#ifdef QUENDEL_DEPOT_GUI
    // The window and tray icon only where a desktop with a tray exists.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!headless && display && !(platform && std::strcmp(platform, "offscreen") == 0))
        code = quendel::RunWithTray(&server, argc, argv);
#endif
    (void)headless;
    if (code < 0) {
        server.Run();
        code = 0;
    }
    g_server = nullptr;
    std::fflush(stdout);
    // Sessions abandoned by the shutdown end with the process.
    quendel::CheckLeaksBeforeQuickExit();
    _exit(code);
}
