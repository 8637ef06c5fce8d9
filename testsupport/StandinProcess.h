#pragma once
// Starting a real sqlstandin for a test (header only; link nothing extra).
//
//   quendel::test::StandinProcess server;
//   ASSERT_TRUE(server.Start(QUENDEL_TEST_BIN_DIR, tempDir)) << server.error();
//   SqlConnection conn;
//   conn.Open(server.LocalConnection(), 10000);      // Unix socket, integrated security
//   conn.Open(server.TcpConnection("sa", "pw"), 10000);  // 127.0.0.1,<port>
//   server.AddLogin("quendel", "Tcp-Pw1");   // a SQL login with every right, for TcpConnection
//
// Start sets QUENDEL_PIPE_DIR=<dir>/pipe in this process (unless already set) so that the server,
// the pipe layer and the client library of the test agree on the pipe directory; the server's
// local socket is then <pipe dir>/sqlserver.sock. TCP uses a port the kernel chose (--port 0),
// read back from <dir>/port. Stop (or the destructor) ends the process with SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quendel::test {

class StandinProcess {
public:
    ~StandinProcess() { Stop(); }

    // binDir: the directory holding sqlstandin; dir: a private temporary directory (the data
    // directory is <dir>/data). extraArgs go to the server (e.g. "--transfer-size", "262144").
    bool Start(const std::string& binDir, const std::string& dir,
               const std::vector<std::string>& extraArgs = {}) {
        dir_ = dir;
        binDir_ = binDir;
        dataDir_ = dir + "/data";
        const char* pipeDir = std::getenv("QUENDEL_PIPE_DIR");
        if (!pipeDir || !*pipeDir) {
            std::string p = dir + "/pipe";
            setenv("QUENDEL_PIPE_DIR", p.c_str(), 1);
        }
        std::string portFile = dir + "/port";
        unlink(portFile.c_str());
        std::vector<std::string> args = {"--data", dataDir_, "--port", "0", "--port-file", portFile};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        const std::string logPath = LogPath();
        if (!Spawn(args, -1, &pid_)) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> port_) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "sqlstandin ended at start; see " + logPath;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "sqlstandin did not come up; see " + logPath;
        Stop();
        return false;
    }

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Adds a SQL login that may do everything, as an operator does (`--add-login`, the password
    // on standard input); works while the server runs. Its output goes to the server's log.
    bool AddLogin(const std::string& user, const std::string& password) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_t pid = -1;
        bool started = Spawn({"--data", dataDir_, "--add-login", user}, fds[0], &pid, fds[1]);
        close(fds[0]);
        std::string line = password + "\n";
        bool written = started && write(fds[1], line.data(), line.size()) ==
                                      static_cast<ssize_t>(line.size());
        close(fds[1]);
        if (!started) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        if (written && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        error_ = "adding the login " + user + " failed; see " + LogPath();
        return false;
    }

    // True while the process runs.
    bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && !Exited(); }

    std::string LocalConnection(const std::string& database = "") const {
        std::string s =
            "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data Source=.";
        if (!database.empty()) s += ";Initial Catalog=" + Value(database);
        return s;
    }
    std::string TcpConnection(const std::string& user, const std::string& password,
                              const std::string& database = "") const {
        std::string s = "Provider=SQLOLEDB.1;Data Source=127.0.0.1," + std::to_string(port_) +
                        ";Persist Security Info=True;User ID=" + user + ";Password=" + password;
        if (!database.empty()) s += ";Initial Catalog=" + Value(database);
        return s;
    }

    // A connection-string value, quoted when it holds ';', quotes or outer blanks.
    static std::string Value(const std::string& v) {
        if (v.find_first_of(";\"'") == std::string::npos && !v.empty() && v.front() != ' ' &&
            v.back() != ' ')
            return v;
        std::string q = "\"";
        for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& dataDir() const { return dataDir_; }
    // Where the server's output goes.
    std::string LogPath() const { return dir_ + "/sqlstandin.log"; }
    const std::string& error() const { return error_; }

private:


    // Starts sqlstandin with args, its output appended to the log; input (when not -1) becomes its
    // standard input, and the child closes parentEnd (the other end of that pipe).
    bool Spawn(const std::vector<std::string>& args, int input, pid_t* pid, int parentEnd = -1) {
        std::vector<std::string> all = {binDir_ + "/sqlstandin"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string logPath = LogPath();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0) {
            posix_spawn_file_actions_adddup2(&actions, input, 0);
            posix_spawn_file_actions_addclose(&actions, input);
        }
        if (parentEnd >= 0) posix_spawn_file_actions_addclose(&actions, parentEnd);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc == 0) return true;
        *pid = -1;
        error_ = "cannot start " + all[0];
        return false;
    }

    bool Exited() const {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == pid_;
    }
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_, binDir_, dataDir_, error_;
};

}  // namespace quendel::test
