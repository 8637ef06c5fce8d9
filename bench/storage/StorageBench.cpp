// Moves one file (1 GiB by default) over loopback: up and down through libdepotlink.so and a real
// Depot, and as a plain TCP copy into a file on the same disk (socat when installed, and a small
// built-in copy). Every copy that writes a file fsyncs it before it counts as done. Prints MiB/s
// and the ratios.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/FileUtil.h"
#include "core/Io.h"
#include "depot/client/DepotLink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_dir;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void MakeSource(const std::string& path, size_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::mt19937_64 gen(42);
    for (size_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& w : block) w = gen();
        size_t n = std::min(bytes - done, block.size() * 8);
        if (write(fd, block.data(), n) != ssize_t(n)) std::abort();
    }
    close(fd);
}

bool SameFiles(const std::string& a, const std::string& b) {
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    bool same = fa >= 0 && fb >= 0;
    while (same) {
        ssize_t na = read(fa, ba.data(), ba.size()), nb = read(fb, bb.data(), bb.size());
        if (na != nb)
            same = false;
        else if (na <= 0)
            break;
        else
            same = std::memcmp(ba.data(), bb.data(), size_t(na)) == 0;
    }
    close(fa);
    close(fb);
    return same;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

pid_t Run(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// socat -u: a listener writing into a file, a sender reading the source.
double SocatCopy(const std::string& src, const std::string& dest) {
    int port = FreePort();
    pid_t rx =
        Run({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
             "CREATE:" + dest});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the listener comes up
    auto start = Clock::now();
    pid_t tx = Run({"socat", "-u", "FILE:" + src, "TCP:127.0.0.1:" + std::to_string(port)});
    int status = 0;
    waitpid(tx, &status, 0);
    waitpid(rx, &status, 0);
    // On disk, as Depot has its file when it confirms the close.
    int fd = open(dest.c_str(), O_WRONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return Seconds(start);
}

// The same copy in a few lines: read 1 MiB, send; receive, write.
double PlainCopy(const std::string& src, const std::string& dest) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(lfd, 1);
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto start = Clock::now();
    std::thread receiver([&] {
        int c = accept(lfd, nullptr, nullptr);
        int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = recv(c, buf.data(), buf.size(), 0)) > 0)
            if (write(out, buf.data(), size_t(n)) != n) std::abort();
        fsync(out);
        close(out);
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int in = open(src.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
        if (!quendel::SendAll(s, buf.data(), size_t(n))) std::abort();
    }
    close(in);
    shutdown(s, SHUT_WR);
    receiver.join();
    close(s);
    close(lfd);
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
    const char* binEnv = std::getenv("QUENDEL_BIN");
    std::string bin = std::string(binEnv && *binEnv ? binEnv : QUENDEL_BENCH_BIN_DIR) + "/";
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quendel-storage-bench-XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    g_dir = templ + "/";
    std::string src = g_dir + "source.bk";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("storage benchmark: %zu MiB over loopback, best of %d rounds, files in %s\n", mib,
                rounds, g_dir.c_str());
    std::fflush(stdout);
    MakeSource(src, mib << 20);
    const double size = double(mib);
    const bool haveSocat = system("command -v socat >/dev/null 2>&1") == 0;

    // Depot on a kernel-chosen port.
    fs::create_directories(g_dir + "home");
    quendel::AtomicWriteFile(
        g_dir + "home/server.conf",
        "[server]\nport=0\naddress=127.0.0.1\n[users]\nuser0=bench\nprivate0=bench\n", 0600);
    std::string out = g_dir + "depot.txt";
    std::fflush(stdout);
    pid_t depot = fork();
    if (depot == 0) {
        setenv("QUENDEL_HOME", (g_dir + "home").c_str(), 1);
        if (!freopen(out.c_str(), "w", stdout)) _exit(126);
        execl((bin + "Depot").c_str(), "Depot", "--headless", static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string text;
        quendel::ReadWholeFile(out, &text);
        size_t at = text.find("Listening on port ");
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + 18);
    }
    void* lib = dlopen((bin + "libdepotlink.so").c_str(), RTLD_NOW);
    if (!port || !lib) {
        std::fprintf(stderr, "Depot or libdepotlink.so not available\n");
        kill(depot, SIGTERM);
        return 1;
    }
    auto begin = reinterpret_cast<remote_begin_session_fn>(dlsym(lib, "remote_begin_session"));
    auto end = reinterpret_cast<remote_end_session_fn>(dlsym(lib, "remote_end_session"));
    auto create = reinterpret_cast<remote_create_file_fn>(dlsym(lib, "remote_create_file"));
    auto writeFile = reinterpret_cast<remote_write_file_fn>(dlsym(lib, "remote_write_file"));
    auto closeFile = reinterpret_cast<remote_close_file_fn>(dlsym(lib, "remote_close_file"));
    auto download = reinterpret_cast<download_file_fn>(dlsym(lib, "download_file"));
    auto getData = reinterpret_cast<get_download_data_fn>(dlsym(lib, "get_download_data"));

    DepotSession s = begin("127.0.0.1", port, "bench", "bench");
    if (!s) return 1;
    // Rounds interleave the four copies so that a busy machine slows them alike; each keeps its
    // best time.
    double plain = 1e9, socat = haveSocat ? 1e9 : -1, up = 1e9, down = 1e9;
    bool plainOk = true, upOk = true, downOk = true;
    for (int round = 0; round < rounds; ++round) {
        double t = PlainCopy(src, g_dir + "plain.bk");
        plainOk = plainOk && SameFiles(src, g_dir + "plain.bk");
        fs::remove(g_dir + "plain.bk");
        plain = std::min(plain, t);
        if (haveSocat) {
            t = SocatCopy(src, g_dir + "socat.bk");
            if (!SameFiles(src, g_dir + "socat.bk")) plainOk = false;
            fs::remove(g_dir + "socat.bk");
            socat = std::min(socat, t);
        }
        // Upload: the agent's way, the writer's output handed over in 64 KiB pieces.
        auto start = Clock::now();
        bool ok = create(s, "/bench/set.bk") == 1;
        int in = open(src.c_str(), O_RDONLY);
        std::vector<char> buf(65536);
        ssize_t n;
        while (ok && (n = read(in, buf.data(), buf.size())) > 0)
            ok = writeFile(s, buf.data(), int(n)) == n;
        close(in);
        ok = ok && closeFile(s) == 1;
        up = std::min(up, Seconds(start));
        upOk = upOk && ok && SameFiles(src, g_dir + "home/depot/bench/set.bk");

        // Download into a local file.
        start = Clock::now();
        ok = download(s, "/bench/set.bk") == 1;
        int outFd = open((g_dir + "down.bk").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const void* data = nullptr;
        int count = 0;
        while (ok && getData(s, &data, &count) && count > 0)
            if (write(outFd, data, size_t(count)) != count) ok = false;
        ok = ok && fsync(outFd) == 0;
        close(outFd);
        down = std::min(down, Seconds(start));
        downOk = downOk && ok && SameFiles(src, g_dir + "down.bk");
        fs::remove(g_dir + "down.bk");
    }
    end(s);
    dlclose(lib);
    kill(depot, SIGTERM);
    int status = 0;
    waitpid(depot, &status, 0);

    // The stricter reference: the faster of the two plain copies.
    double reference = socat > 0 ? std::min(socat, plain) : plain;
    const char* refName = socat > 0 && socat < plain ? "socat" : "plain copy";
    std::printf("plain TCP copy (built-in)  %8.3f s  %8.1f MiB/s  %s\n", plain, size / plain,
                plainOk ? "ok" : "MISMATCH");
    if (socat > 0)
        std::printf("plain TCP copy (socat)     %8.3f s  %8.1f MiB/s\n", socat, size / socat);
    std::printf("Depot upload (depotlink)   %8.3f s  %8.1f MiB/s  %s  %.0f%% of %s\n", up,
                size / up, upOk ? "ok" : "MISMATCH", 100.0 * reference / up, refName);
    std::printf("Depot download (depotlink) %8.3f s  %8.1f MiB/s  %s  %.0f%% of %s\n", down,
                size / down, downOk ? "ok" : "MISMATCH", 100.0 * reference / down, refName);
    fs::remove_all(g_dir);
    return upOk && downOk ? 0 : 1;
}
