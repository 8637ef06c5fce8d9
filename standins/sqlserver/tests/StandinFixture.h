/*
 * Gives each test a freshly started sqlstandin process on its own temporary directory, plus
 * helpers that drive backups and restores through it. StartServer sets QUENDEL_PIPE_DIR to a pipe
 * subdirectory before launching, so the server and the test's pipe helpers resolve pipe names in
 * the same place. Backup and Restore send the statement on a connection, then act as the client on
 * the chosen route: reading or writing a file, draining or feeding a named pipe, or answering
 * virtual-device commands. counter_ is shared by all helpers and keeps every file, pipe and device
 * name unique within one test. TearDown stops the process and deletes the directory only when the
 * test passed, so a failure leaves its files behind.
 */
#pragma once
// A real sqlstandin per test on a private directory, and clients that move backup data the way
// the agent and the pump library do (DISK file, PIPE, VIRTUAL_DEVICE).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sqlclient/Pipe.h"
#include "sqlclient/SqlClient.h"
#include "testsupport/StandinProcess.h"
#include "testsupport/StatusCheck.h"
#include "testsupport/TempDir.h"
#include "sqlclient/Vdi.h"

namespace quendel::sql::testing {

// The three ways a stream moves between the server and the client; the route tests run the same
// case over each one.
enum class Route { Disk, Pipe, Device };

// Used as the suffix of parameterized test names and in failure messages, so each route needs a
// distinct name.
inline const char* RouteName(Route r) {
    return r == Route::Disk ? "Disk" : r == Route::Pipe ? "Pipe" : "Device";
}

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream has nothing to copy.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates first, so a path written again never keeps bytes from an earlier, longer stream. Write
// errors are not reported.
inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Transfer statistics of the device route.
struct DeviceStats {
    // Largest size field seen on a VDC_Read command during a restore.
    uint32_t largestRead = 0;
    // Largest size field seen on a VDC_Write command during a backup.
    uint32_t largestWrite = 0;
    // Counts every command received, including flushes and commands answered as not supported.
    int commands = 0;
};

class StandinTest : public ::testing::Test {
protected:
    // Starts the server with no extra flags. A subclass overrides this to pass its own arguments
    // to StartServer.
    void SetUp() override { StartServer({}); }
    // The server is stopped before the directory is removed. On failure the tree is kept, so the
    // server's files can be inspected.
    void TearDown() override {
        server_.Stop();
        if (!HasFailure()) quendel::test::RemoveTree(dir_);
    }

    // An ASSERT failing here returns only from this helper. The failure is still recorded, so
    // TearDown keeps the directory.
    void StartServer(const std::vector<std::string>& args) {
        dir_ = quendel::test::MakeTempDir("sqlstandin");
        ASSERT_FALSE(dir_.empty());
        dir_.pop_back();
        std::string pipeDir = dir_ + "/pipe";
        // Set in this process before the server starts, so a server started from here and the pipe
        // helpers use the same pipe directory.
        setenv("QUENDEL_PIPE_DIR", pipeDir.c_str(), 1);
        // Cleared so that only a test that sets it on purpose, as LoginsAreChecked does, changes
        // where local connections go.
        unsetenv("QUENDEL_SQL_SOCKET");
        ASSERT_TRUE(server_.Start(QUENDEL_TEST_BIN_DIR, dir_, args)) << server_.error();
    }

    // Opens *conn, starts a backup of `db` into the pipe NAME (answering later) and opens the
    // pipe's read end into *fd.
    void StartPipeBackup(SqlConnection* conn, const std::string& db, const std::string& name,
                         int* fd) {
        // ExecuteAsync is used because a pipe backup does not answer until its reader has drained
        // the stream. Waiting here would block forever.
        ASSERT_TRUE(test::IsOk(conn->Open(server_.LocalConnection(), 10000)));
        ASSERT_TRUE(test::IsOk(conn->ExecuteAsync("BACKUP DATABASE " + Quoted(db) +
                                                  " TO PIPE='//./pipe/" + name + "'")));
        // The pipe may not exist yet when ExecuteAsync returns, so the open is retried rather than
        // tried once.
        ASSERT_TRUE(test::IsOk(pipes::OpenPipeWithRetry("//./pipe/" + name, pipes::PipeAccess::Read,
                                                        200, 3000, nullptr, fd)));
    }

    // Runs one statement on a fresh local connection (optionally inside a database).
    SqlResult Exec(const std::string& sql, const std::string& database = "") {
        SqlConnection conn;
        // Each call opens its own connection, so session options and the current database never
        // carry over between calls.
        Status opened = conn.Open(server_.LocalConnection(database), 10000);
        if (!opened.ok()) {
            // A connect failure is folded into a result whose ok keeps its default, and the
            // "connect: " prefix tells it apart from a statement error.
            SqlResult r;
            r.errorText = "connect: " + opened.message();
            return r;
        }
        return conn.Execute(sql);
    }
    void MustExec(const std::string& sql, const std::string& database = "") {
        SqlResult r = Exec(sql, database);
        ASSERT_TRUE(r.ok) << sql << "\n" << r.errorText;
    }
    // All rows of a query as "a|b\n" lines.
    std::string Rows(const std::string& sql, const std::string& database) {
        SqlResult r = Exec(sql, database);
        // EXPECT rather than ASSERT, so the caller still gets a string (empty on failure) to
        // compare and the test reports both mismatches.
        EXPECT_TRUE(r.ok) << sql << "\n" << r.errorText;
        std::string out;
        for (const auto& row : r.rows) {
            // The separator goes only between columns and NULL is spelled out. For example, the
            // row {"3", null} becomes "3|NULL\n", and an empty result becomes "".
            for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].value_or("NULL");
            out += "\n";
        }
        return out;
    }

    // A database with a table t(id, payload) of `rows` rows of `width` bytes.
    void MakeDatabase(const std::string& name, int rows, int width = 200) {
        MustExec("create database " + Bracket(name));
        // Runs inside the new database, so the table lands in that database's own files.
        MustExec("create table t(id integer primary key, payload text)", name);
        // A recursive CTE counts from 1 to rows, and printf zero-pads each id to width characters.
        // For example, width 200 and i=7 gives 199 zeros followed by 7.
        MustExec("with recursive n(i) as (select 1 union all select i+1 from n where i<" +
                     std::to_string(rows) + ") insert into t select i, printf('%0" +
                     std::to_string(width) + "d', i) from n",
                 name);
    }
    static std::string Bracket(const std::string& name) {
        std::string s = "[";
        // A closing bracket is doubled, so "we]ird" becomes "[we]]ird]" and the name cannot end
        // the identifier early.
        for (char c : name) s += c == ']' ? std::string("]]") : std::string(1, c);
        return s + "]";
    }
    static std::string Quoted(const std::string& name) {
        std::string s = "\"";
        // A double quote is doubled: it's a "db" becomes "it's a ""db""". The result only reads as
        // a name while QUOTED_IDENTIFIER is on.
        for (char c : name) s += c == '"' ? std::string("\"\"") : std::string(1, c);
        return s + "\"";
    }
    static std::string Literal(const std::string& text) {
        std::string s = "'";
        // A single quote is doubled: it's becomes 'it''s'. Used for paths and for names compared
        // as strings.
        for (char c : text) s += c == '\'' ? std::string("''") : std::string(1, c);
        return s + "'";
    }

    // Backs a database up along a route; the stream lands in *data.
    bool Backup(Route route, const std::string& db, bool differential, std::string* data,
                std::string* error, DeviceStats* stats = nullptr) {
        // The differential option is appended after the device on every route.
        std::string with = differential ? " WITH DIFFERENTIAL" : "";
        SqlConnection conn;
        // The reason of a failed call, into *error.
        auto failed = [error](const Status& status) {
            if (!status.ok()) *error = status.message();
            return !status.ok();
        };
        if (failed(conn.Open(server_.LocalConnection(), 10000))) return false;
        if (route == Route::Disk) {
            // counter_ advances on each call, so two backups in one test never share a file.
            std::string path = dir_ + "/backup-" + std::to_string(counter_++) + ".bak";
            // Synchronous: on the disk route the server writes the whole file before answering,
            // and only then is the file read back.
            SqlResult r = conn.Execute("BACKUP DATABASE " + Quoted(db) + " TO DISK=" + Literal(path) + with);
            if (!r.ok) {
                *error = r.errorText;
                return false;
            }
            *data = ReadFile(path);
            return true;
        }
        if (route == Route::Pipe) {
            // The name carries the counter and the kind of backup, so each pipe is new.
            std::string pipeName = "x_" + std::to_string(counter_++) + (differential ? "_diff" : "_full");
            if (failed(conn.ExecuteAsync("BACKUP DATABASE " + Quoted(db) + " TO PIPE='//./pipe/" +
                                         pipeName + "'" + with)))
                return false;
            int fd = -1;
            // If the pipe never opens, the statement's own answer is collected and added to the
            // open error.
            if (failed(pipes::OpenPipeWithRetry("\\\\.\\pipe\\" + pipeName, pipes::PipeAccess::Read,
                                                200, 3000, nullptr, &fd))) {
                SqlResult r;
                conn.WaitAsync(-1, &r);
                *error += " / " + r.errorText;
                return false;
            }
            char buf[65536];
            ssize_t n;
            data->clear();
            while ((n = pipes::ReadSome(fd, buf, sizeof(buf))) > 0) data->append(buf, n);
            pipes::ClosePipe(fd);
            SqlResult r;
            conn.WaitAsync(-1, &r);
            // The stream counts as good only if the server reports the backup as successful once
            // all data has been drained.
            if (!r.ok) *error = r.errorText;
            return r.ok;
        }
        // The device set is created before the statement. A statement naming a set nobody created
        // fails at once, as DeviceSetTimesOutWhenNoServerOpensIt shows.
        std::string device = "dev_" + std::to_string(counter_++);
        vdi::ClientVirtualDeviceSet set;
        vdi::VDConfig config{};
        config.deviceCount = 1;
        if (set.CreateEx(nullptr, device.c_str(), &config) != vdi::VD_NOERROR) {
            *error = "CreateEx failed";
            return false;
        }
        if (failed(conn.ExecuteAsync("BACKUP DATABASE " + Quoted(db) + " TO VIRTUAL_DEVICE='" +
                                     device + "'" + with)))
            return false;
        // Waits up to 30000 ms for the server to open the set. GetConfiguration's timeout is in
        // milliseconds, as the timeout test measures.
        vdi::HRESULT hr = set.GetConfiguration(30000, &config);
        vdi::ClientVirtualDevice* dev = nullptr;
        if (hr == vdi::VD_NOERROR) hr = set.OpenDevice(device.c_str(), &dev);
        data->clear();
        // Serves commands until GetCommand returns something other than VD_NOERROR. A normal end
        // is VD_E_CLOSE, once the server is done with the device.
        while (hr == vdi::VD_NOERROR) {
            vdi::VDC_Command* cmd = nullptr;
            hr = dev->GetCommand(vdi::INFINITE, &cmd);
            if (hr != vdi::VD_NOERROR) break;
            uint32_t code = 0, bytes = 0;
            if (stats) stats->commands++;
            // Only writes carry backup data. Flush and ClearError complete with code 0, and any
            // other command is answered with ERROR_NOT_SUPPORTED.
            if (cmd->commandCode == vdi::VDC_Write) {
                data->append(reinterpret_cast<char*>(cmd->buffer), cmd->size);
                bytes = cmd->size;
                if (stats) stats->largestWrite = std::max(stats->largestWrite, cmd->size);
            } else if (cmd->commandCode != vdi::VDC_Flush && cmd->commandCode != vdi::VDC_ClearError) {
                code = vdi::ERROR_NOT_SUPPORTED;
            }
            hr = dev->CompleteCommand(cmd, code, bytes, 0);
        }
        // The set is closed before the statement's answer is collected.
        set.Close();
        SqlResult r;
        conn.WaitAsync(-1, &r);
        // Success needs both a VD_E_CLOSE ending and a successful statement. Otherwise the error
        // shows the HRESULT in decimal together with the server's text.
        if (hr != vdi::VD_E_CLOSE) *error = "device ended with " + std::to_string(hr) + " / " + r.errorText;
        else if (!r.ok) *error = r.errorText;
        return hr == vdi::VD_E_CLOSE && r.ok;
    }

    // Restores from a stream along a route. `clause` is the text after the device (" with ...").
    SqlResult Restore(Route route, const std::string& target, const std::string& data,
                      const std::string& clause, DeviceStats* stats = nullptr,
                      size_t cutAfter = std::string::npos) {
        // Carries connect and start-up failures back in the same SqlResult shape the server's
        // answers use.
        SqlResult fail;
        SqlConnection conn;
        Status status = conn.Open(server_.LocalConnection(), 10000);
        if (!status.ok()) {
            fail.errorText = status.message();
            return fail;
        }
        std::string head = "restore database " + Bracket(target) + " from ";
        if (route == Route::Disk) {
            std::string path = dir_ + "/restore-" + std::to_string(counter_++) + ".bak";
            // The disk route always gets the whole stream, because cutAfter is not used here.
            WriteFile(path, data);
            return conn.Execute(head + "disk=" + Literal(path) + clause);
        }
        if (route == Route::Pipe) {
            std::string name = "full" + std::to_string(counter_++);
            status = conn.ExecuteAsync(head + "pipe='\\\\.\\pipe\\" + name + "'" + clause);
            if (!status.ok()) {
                fail.errorText = status.message();
                return fail;
            }
            int fd = -1;
            // If the write end never opens, nothing is sent and the statement's answer carries the
            // failure.
            if (pipes::OpenPipeWithRetry("//./pipe/" + name, pipes::PipeAccess::Write, 200, 3000,
                                         nullptr, &fd)
                    .ok()) {
                // cutAfter npos sends everything. Otherwise only that prefix is sent. For example,
                // a 1,000,000-byte stream with cutAfter 500,000 writes 500,000 bytes and then
                // closes the pipe.
                size_t n = std::min(cutAfter, data.size());
                pipes::WriteAll(fd, data.data(), n);
                pipes::ClosePipe(fd);
            }
            // A cut restore gets a bounded wait and a closed connection, rather than an unlimited
            // wait.
            if (cutAfter != std::string::npos) return EndCutRestore(conn);
            SqlResult r;
            conn.WaitAsync(-1, &r);
            return r;
        }
        // The counter keeps device names unique when one test restores several times.
        std::string device = "SUPERRES_" + std::to_string(counter_++);
        vdi::ClientVirtualDeviceSet set;
        vdi::VDConfig config{};
        config.deviceCount = 1;
        set.CreateEx(nullptr, device.c_str(), &config);
        status = conn.ExecuteAsync(head + "VIRTUAL_DEVICE='" + device + "'" + clause);
        if (!status.ok()) {
            fail.errorText = status.message();
            return fail;
        }
        vdi::HRESULT hr = set.GetConfiguration(30000, &config);
        vdi::ClientVirtualDevice* dev = nullptr;
        if (hr == vdi::VD_NOERROR) hr = set.OpenDevice(device.c_str(), &dev);
        size_t pos = 0;
        // limit is the number of bytes the server may read in total: the whole stream, or the cut
        // prefix.
        size_t limit = std::min(cutAfter, data.size());
        while (hr == vdi::VD_NOERROR) {
            vdi::VDC_Command* cmd = nullptr;
            hr = dev->GetCommand(vdi::INFINITE, &cmd);
            if (hr != vdi::VD_NOERROR) break;
            uint32_t code = 0, bytes = 0;
            if (stats) stats->commands++;
            if (cmd->commandCode == vdi::VDC_Read) {
                if (stats) stats->largestRead = std::max(stats->largestRead, cmd->size);
                // Once a cut stream's prefix has been delivered, the next read aborts the whole
                // set instead of reporting end of file. A full stream instead falls through with
                // zero bytes and ERROR_HANDLE_EOF.
                if (pos >= limit && cutAfter != std::string::npos) {
                    set.SignalAbort();  // the client goes away mid-restore
                    break;
                }
                // A read gets what remains, up to its size. For example, a 262144-byte read with
                // 100000 bytes left gets 100000 bytes and ERROR_HANDLE_EOF, while a full-size read
                // completes with 0.
                bytes = static_cast<uint32_t>(std::min<size_t>(cmd->size, limit - pos));
                std::memcpy(cmd->buffer, data.data() + pos, bytes);
                pos += bytes;
                code = bytes == cmd->size ? 0 : vdi::ERROR_HANDLE_EOF;
            } else if (cmd->commandCode != vdi::VDC_Flush && cmd->commandCode != vdi::VDC_Write &&
                       cmd->commandCode != vdi::VDC_ClearError) {
                code = vdi::ERROR_NOT_SUPPORTED;
            }
            hr = dev->CompleteCommand(cmd, code, bytes, 0);
        }
        set.Close();
        if (cutAfter != std::string::npos) return EndCutRestore(conn);
        SqlResult r;
        conn.WaitAsync(-1, &r);
        return r;
    }

    // The client went away mid-restore: the server's answer to the statement (it ends the
    // statement once it sees the data end), so that what the test checks next comes after it.
    static SqlResult EndCutRestore(SqlConnection& conn) {
        SqlResult r;
        if (!conn.WaitAsync(60000, &r)) r.errorText = "no answer to the cut restore";
        conn.Close();
        return r;
    }

    // MOVE clauses that put both files of a restored copy under the data directory.
    std::string MoveTo(const std::string& prefix, const std::string& dataLogical,
                       const std::string& logLogical) {
        // Example: MoveTo("copy", "sales", "sales_log") gives " move 'sales' to '<data>/copy.mdf'
        // , move 'sales_log' to '<data>/copy_log.ldf'". Without such moves, a copy restored under
        // a new name would target the origin's files.
        return " move " + Literal(dataLogical) + " to " +
               Literal(server_.dataDir() + "/" + prefix + ".mdf") + " , move " +
               Literal(logLogical) + " to " + Literal(server_.dataDir() + "/" + prefix + "_log.ldf");
    }

    // Owns the running sqlstandin, and gives its data directory, its connection strings and its
    // liveness.
    quendel::test::StandinProcess server_;
    // Per-test root directory for backups, restore inputs and the pipe directory. StartServer sets
    // it.
    std::string dir_;
    // Only ever increases during a test. Tests also read it to build unique file prefixes.
    int counter_ = 0;
};

}  // namespace quendel::sql::testing
