// Full and differential backups of a large database to a FIFO read by `cat > /dev/null`, against
// `cat` of the same data file through a FIFO. QUENDEL_BENCH_SQL_MB sets the size (default 1024).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sqlclient/SqlClient.h"
#include "testsupport/StandinProcess.h"

using namespace quendel::sql;
using quendel::test::StandinProcess;

namespace {

struct Setup {
    StandinProcess server;
    std::string dir, fifo, dataFile;
    uint64_t dataBytes = 0;
    bool ok = false;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Starts `sh -c command` and returns its pid.
pid_t Spawn(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

uint64_t ReadCount(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    unsigned long long n = 0;
    if (f) {
        if (fscanf(f, "%llu", &n) != 1) n = 0;
        fclose(f);
    }
    return n;
}

Setup& Get() {
    static Setup s;
    static bool done = false;
    if (done) return s;
    done = true;
    char tmpl[] = "/tmp/qsqlbenchXXXXXX";
    if (!mkdtemp(tmpl)) return s;
    s.dir = tmpl;
    std::string pipeDir = s.dir + "/pipe";
    setenv("QUENDEL_PIPE_DIR", pipeDir.c_str(), 1);
    if (!s.server.Start(QUENDEL_BENCH_BIN_DIR, s.dir)) {
        fprintf(stderr, "%s\n", s.server.error().c_str());
        return s;
    }
    const char* mbText = std::getenv("QUENDEL_BENCH_SQL_MB");
    long mb = mbText ? std::atol(mbText) : 1024;
    long rows = mb * 256;  // 4000-byte rows, two per 8 KiB page
    SqlConnection conn;
    quendel::Status opened = conn.Open(s.server.LocalConnection(), 30000);
    if (!opened.ok() || !conn.Execute("create database big").ok || !conn.Execute("use big").ok ||
        !conn.Execute("create table t(id integer primary key, v blob)").ok) {
        fprintf(stderr, "setup failed: %s\n", opened.message().c_str());
        return s;
    }
    auto start = std::chrono::steady_clock::now();
    SqlResult r = conn.Execute("with recursive n(i) as (select 1 union all select i+1 from n where i<" +
                               std::to_string(rows) + ") insert into t select i, randomblob(4000) from n");
    if (!r.ok) {
        fprintf(stderr, "fill failed: %s\n", r.errorText.c_str());
        return s;
    }
    s.dataFile = s.server.dataDir() + "/big.mdf";
    struct stat st {};
    stat(s.dataFile.c_str(), &st);
    s.dataBytes = static_cast<uint64_t>(st.st_size);
    fprintf(stderr, "database of %.0f MiB filled in %.1f s\n", s.dataBytes / 1048576.0,
            Seconds(std::chrono::steady_clock::now() - start));
    s.fifo = s.dir + "/fifo";
    mkfifo(s.fifo.c_str(), 0600);
    s.ok = true;
    return s;
}

// Runs a statement while `reader` drains the FIFO; returns the elapsed seconds.
double TimedBackup(Setup& s, const std::string& statement, const std::string& reader) {
    SqlConnection conn;
    (void)conn.Open(s.server.LocalConnection(), 30000);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn(reader);
    SqlResult r = conn.Execute(statement);
    Wait(pid);
    double t = Seconds(std::chrono::steady_clock::now() - start);
    if (!r.ok) fprintf(stderr, "%s: %s\n", statement.c_str(), r.errorText.c_str());
    return r.ok ? t : -1;
}

double BestOf(int n, const std::function<double()>& run) {
    double best = 1e30;
    for (int i = 0; i < n; ++i) best = std::min(best, run());
    return best;
}

void BM_BackupToFifo(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        std::string catReader = "cat '" + s.fifo + "' > /dev/null";
        std::string countReader = "wc -c < '" + s.fifo + "' > '" + s.dir + "/count'";
        double cat = BestOf(3, [&] {
            auto start = std::chrono::steady_clock::now();
            pid_t reader = Spawn(catReader);
            pid_t writer = Spawn("cat '" + s.dataFile + "' > '" + s.fifo + "'");
            Wait(writer);
            Wait(reader);
            return Seconds(std::chrono::steady_clock::now() - start);
        });
        std::string full = "BACKUP DATABASE \"big\" TO DISK='" + s.fifo + "'";
        std::string diff = full + " WITH DIFFERENTIAL";
        double fullTime = BestOf(3, [&] { return TimedBackup(s, full, catReader); });
        TimedBackup(s, full, countReader);
        uint64_t fullBytes = ReadCount(s.dir + "/count");

        // Change 1% of the pages: every 200th row (two rows to a page).
        SqlConnection conn;
        (void)conn.Open(s.server.LocalConnection("big"), 30000);
        conn.Execute("update t set v=randomblob(4000) where id % 200 = 0");
        double diffTime = BestOf(3, [&] { return TimedBackup(s, diff, catReader); });
        TimedBackup(s, diff, countReader);
        uint64_t diffBytes = ReadCount(s.dir + "/count");

        double mib = s.dataBytes / 1048576.0;
        state.counters["data_MiB"] = mib;
        state.counters["cat_MiBps"] = mib / cat;
        state.counters["full_MiBps"] = mib / fullTime;
        state.counters["full_vs_cat"] = cat / fullTime;
        state.counters["diff_vs_full_time"] = diffTime / fullTime;
        state.counters["diff_vs_full_bytes"] = static_cast<double>(diffBytes) / fullBytes;
        fprintf(stderr,
                "data %.0f MiB | cat via FIFO %.3f s (%.0f MiB/s) | full backup %.3f s (%.0f MiB/s, "
                "%.1f%% of cat speed), %llu bytes | differential (1%% pages changed) %.3f s "
                "(%.1f%% of full), %llu bytes (%.2f%% of full)\n",
                mib, cat, mib / cat, fullTime, mib / fullTime, 100.0 * cat / fullTime,
                static_cast<unsigned long long>(fullBytes), diffTime, 100.0 * diffTime / fullTime,
                static_cast<unsigned long long>(diffBytes), 100.0 * diffBytes / fullBytes);
    }
}
BENCHMARK(BM_BackupToFifo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Setup& s = Get();
    s.server.Stop();
    if (!s.dir.empty()) {
        std::string cmd = "rm -rf '" + s.dir + "'";
        (void)!system(cmd.c_str());
    }
    return 0;
}
