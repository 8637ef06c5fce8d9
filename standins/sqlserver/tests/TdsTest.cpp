// The stand-in's TCP port speaks SQL Server's TDS: outside clients we did not write (FreeTDS's
// tsql, pymssql) work against it, and clients that break the protocol only end their own
// connection.
#include <arpa/inet.h>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standins/sqlserver/tests/StandinFixture.h"
#include "testsupport/ChildProcess.h"

namespace quendel::sql::testing {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TdsTest : public StandinTest {
protected:
    void AddLogin(const std::string& name, const std::string& password) {
        std::string out;
        ASSERT_EQ(0, quendel::test::RunProgram(
                         {"/bin/sh", "-c",
                          "printf '%s\\n' \"$PW\" | \"$BIN/sqlstandin\" --data \"$DATA\" --add-login \"$NAME\""},
                         {{"PW", password}, {"BIN", QUENDEL_TEST_BIN_DIR}, {"DATA", server_.dataDir()},
                          {"NAME", name}},
                         &out))
            << out;
    }
    // A FreeTDS configuration that requires encryption (or not), for tsql and pymssql alike.
    std::string FreetdsConf(bool requireTls) {
        std::string path = dir_ + (requireTls ? "/freetds-tls.conf" : "/freetds.conf");
        WriteFile(path, std::string("[global]\n\tencryption = ") + (requireTls ? "require" : "off") + "\n");
        return path;
    }
    int Tsql(const std::string& script, const std::string& password, bool requireTls, std::string* out) {
        return quendel::test::RunProgram(
            {"/bin/sh", "-c",
             "printf '%s' \"$SCRIPT\" | tsql -H 127.0.0.1 -p \"$PORT\" -U sa -P \"$PW\" 2>&1"},
            {{"SCRIPT", script}, {"PORT", std::to_string(server_.port())}, {"PW", password},
             {"FREETDSCONF", FreetdsConf(requireTls)}, {"TDSVER", "7.4"}},
            out);
    }

    // Raw TDS for the hostile cases.
    int Connect() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(server_.port()));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)));
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // As drivers do: an attention is not held back behind the unacknowledged request.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }
    static std::string Packet(uint8_t type, const std::string& payload, uint8_t status = 1) {
        size_t n = payload.size() + 8;
        std::string p = {static_cast<char>(type), static_cast<char>(status), static_cast<char>(n >> 8),
                         static_cast<char>(n & 0xFF), 0, 0, 1, 0};
        return p + payload;
    }
    // PRELOGIN asking for no encryption.
    static std::string Prelogin() {
        std::string p = {0, 0, 11, 0, 6, 1, 0, 17, 0, 1, static_cast<char>(0xFF)};
        p += std::string("\x10\x00\x00\x00\x00\x00", 6);
        p += '\x02';
        return Packet(0x12, p);
    }
    static std::string Utf16(const std::string& ascii) {
        std::string w;
        for (char c : ascii) w += std::string{c, 0};
        return w;
    }
    // LOGIN7 for a SQL login at TDS 7.4.
    static std::string Login7(const std::string& user, const std::string& password) {
        std::string fixed(94, '\0');
        std::string var;
        auto le16 = [&](size_t at, size_t v) {
            fixed[at] = static_cast<char>(v & 0xFF);
            fixed[at + 1] = static_cast<char>(v >> 8);
        };
        auto put = [&](size_t at, const std::string& w) {
            le16(at, 94 + var.size());
            le16(at + 2, w.size() / 2);
            var += w;
        };
        std::string pw = Utf16(password);
        for (auto& c : pw) {
            auto b = static_cast<unsigned char>(c);
            c = static_cast<char>((((b & 0x0F) << 4) | (b >> 4)) ^ 0xA5);
        }
        put(36, Utf16("host"));
        put(40, Utf16(user));
        put(44, pw);
        put(48, Utf16("raw"));
        uint32_t total = static_cast<uint32_t>(94 + var.size());
        for (int i = 0; i < 4; ++i) fixed[i] = static_cast<char>((total >> (8 * i)) & 0xFF);
        const char version[4] = {4, 0, 0, 0x74};
        fixed.replace(4, 4, version, 4);
        le16(8, 4096);
        return fixed + var;
    }
    static std::string Batch(const std::string& sql) {
        std::string headers("\x16\x00\x00\x00\x12\x00\x00\x00\x02\x00", 10);
        headers += std::string(8, '\0') + std::string("\x01\x00\x00\x00", 4);
        return Packet(0x01, headers + Utf16(sql));
    }
    static void Send(int fd, const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // Reads one whole reply message (all packets); "" when the server closed instead.
    static std::string Reply(int fd) {
        std::string payload;
        for (;;) {
            char h[8];
            if (recv(fd, h, 8, MSG_WAITALL) != 8) return "";
            size_t n = (static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3])) - 8;
            std::string part(n, '\0');
            if (n && recv(fd, part.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return "";
            payload += part;
            if (h[1] & 1) return payload;
        }
    }
    static bool Closed(int fd) {
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
    // A logged-in raw connection.
    int LoggedIn() {
        int fd = Connect();
        Send(fd, Prelogin());
        EXPECT_FALSE(Reply(fd).empty());
        Send(fd, Packet(0x10, Login7("sa", "Pw-1")));
        std::string ack = Reply(fd);
        EXPECT_NE(std::string::npos, ack.find('\xAD')) << "no LOGINACK";
        return fd;
    }
};

TEST_F(TdsTest, TsqlAndPymssqlWorkOverTcpWithAndWithoutTls) {
    AddLogin("sa", "Pw-1");
    for (bool tls : {false, true}) {
        std::string out;
        std::string db = tls ? "tsql_tls" : "tsql_plain";
        ASSERT_EQ(0, Tsql("create database [" + db + "]\ngo\nuse [" + db +
                              "]\ngo\ncreate table t(a int, b text)\ngo\n"
                              "insert into t values (1, N'Grüße ✓'), (NULL, NULL)\ngo\n"
                              "select a, b from t order by a\ngo\nfrobnicate\ngo\nexit\n",
                          "Pw-1", tls, &out))
            << out;
        EXPECT_TRUE(Contains(out, "1\tGrüße ✓")) << out;
        EXPECT_TRUE(Contains(out, "NULL\tNULL")) << out;
        EXPECT_TRUE(Contains(out, "Msg 102")) << out;  // SQL Server's syntax error inside a database too
        EXPECT_TRUE(Contains(out, "Incorrect syntax near 'frobnicate'.")) << out;
        EXPECT_EQ("NULL|NULL\n1|Grüße ✓\n", Rows("select a, b from t order by a", db));
        ASSERT_NE(0, Tsql("exit\n", "wrong", tls, &out));
        EXPECT_TRUE(Contains(out, "Msg 18456")) << out;
        EXPECT_TRUE(Contains(out, "Login failed for user 'sa'.")) << out;
        // Outside a database, the stand-in's own statements and numbers.
        Tsql("frobnicate the server\ngo\nexit\n", "Pw-1", tls, &out);
        EXPECT_TRUE(Contains(out, "Msg 102")) << out;
        EXPECT_TRUE(Contains(out, "Incorrect syntax near 'frobnicate'.")) << out;
    }
    EXPECT_TRUE(std::filesystem::exists(server_.dataDir() + "/tls.pem"));

    for (bool tls : {false, true}) {
        std::string out;
        std::string script = std::string(QUENDEL_TEST_SOURCE_DIR) + "/standins/sqlserver/tests/tds_clients.py";
        EXPECT_EQ(0, quendel::test::RunProgram({"/usr/bin/python3", script, std::to_string(server_.port()),
                                                "sa", "Pw-1", tls ? "py_tls" : "py_plain"},
                                               {{"FREETDSCONF", FreetdsConf(tls)}}, &out))
            << out;
        EXPECT_TRUE(Contains(out, "ok")) << out;
    }
}

TEST_F(TdsTest, BrokenClientsEndOnlyTheirOwnConnection) {
    AddLogin("sa", "Pw-1");
    MakeDatabase("big", 20000, 500);
    SqlConnection survivor;
    ASSERT_TRUE(test::IsOk(survivor.Open(server_.TcpConnection("sa", "Pw-1", "big"), 10000)));

    struct Case {
        const char* what;
        std::string afterPrelogin;  // sent after a good PRELOGIN exchange ("" : first bytes below)
        std::string first;
    } cases[] = {
        {"not TDS at all", "", "GET / HTTP/1.0\r\n\r\n"},
        {"packet length below its header", "", std::string("\x12\x01\x00\x04\x00\x00\x01\x00", 8)},
        {"packet length above the largest packet", "", std::string("\x12\x01\xFF\xFF\x00\x00\x01\x00", 8) + std::string(100, 'x')},
        {"prelogin without terminator", "", Packet(0x12, std::string("\x00\x00\x05\x00\x06", 5))},
        {"prelogin option beyond its end", "", Packet(0x12, std::string("\x00\x7F\x00\x00\x06\xFF", 6))},
        {"login length field wrong", Packet(0x10, Login7("sa", "Pw-1").replace(0, 1, "\x05")), ""},
        {"login truncated", Packet(0x10, Login7("sa", "Pw-1").substr(0, 60)), ""},
        {"login name offset beyond the end", Packet(0x10, Login7("sa", "Pw-1").replace(40, 2, "\xF0\x0F")), ""},
        {"a batch instead of a login", Batch("select 1"), ""},
        {"packet types mixed in one message", Packet(0x10, Login7("sa", "Pw-1").substr(0, 50), 0) + Packet(0x01, "xx"), ""},
    };
    for (const auto& c : cases) {
        int fd = Connect();
        if (c.first.empty()) {
            Send(fd, Prelogin());
            ASSERT_FALSE(Reply(fd).empty()) << c.what;
            Send(fd, c.afterPrelogin);
        } else {
            Send(fd, c.first);
        }
        // Either the connection is closed outright or it answers with a failed login and closes.
        std::string reply = Reply(fd);
        EXPECT_EQ(std::string::npos, reply.find('\xAD')) << c.what << ": logged in";
        EXPECT_TRUE(reply.empty() || Closed(fd)) << c.what;
        close(fd);
    }

    // After login: a batch of odd UTF-16 length closes that connection.
    int fd = LoggedIn();
    std::string odd = Batch("select 1");
    odd.pop_back();
    odd[3] = static_cast<char>(odd[3] - 1);
    Send(fd, odd);
    EXPECT_EQ("", Reply(fd));
    close(fd);

    // A cancel (attention) is acknowledged with DONE and the attention bit.
    fd = LoggedIn();
    Send(fd, Batch("select count(*) from sqlite_master"));
    Send(fd, Packet(0x06, ""));
    // Either the batch's answer was dropped, or it came first and the acknowledgement follows.
    const std::string attentionDone("\xFD\x20\x00", 3);
    std::string acks = Reply(fd);
    if (acks.find(attentionDone) == std::string::npos) acks = Reply(fd);
    EXPECT_NE(std::string::npos, acks.find(attentionDone)) << "no attention DONE";
    close(fd);

    // A client that goes away in the middle of a large result.
    for (int i = 0; i < 3; ++i) {
        fd = LoggedIn();
        Send(fd, Batch("use big"));
        Reply(fd);
        Send(fd, Batch("select * from t"));
        char some[100];
        ASSERT_GT(recv(fd, some, sizeof(some), 0), 0);
        close(fd);
    }

    // Everyone else was served all along.
    SqlResult r = survivor.Execute("select count(*) as n from t");
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ("20000", r.Text(0, "n"));
    EXPECT_TRUE(server_.Alive());
    SqlConnection late;
    ASSERT_TRUE(test::IsOk(late.Open(server_.TcpConnection("sa", "Pw-1"), 10000)));
    EXPECT_TRUE(late.Execute("select name from master..sysdatabases").ok);
}

// An attention stops a running backup: the device sees the stream end short of a whole backup,
// the reply is acknowledged, and the connection goes on. The virtual device holds the backup
// at its first write until the attention was sent.
TEST_F(TdsTest, AttentionStopsABackupMidStream) {
    AddLogin("sa", "Pw-1");
    MakeDatabase("big", 40000, 500);
    MustExec("backup database big to disk = 'whole.bak'");
    const auto whole = std::filesystem::file_size(server_.dataDir() + "/whole.bak");

    vdi::ClientVirtualDeviceSet set;
    vdi::VDConfig config{};
    config.deviceCount = 1;
    ASSERT_EQ(vdi::VD_NOERROR, set.CreateEx(nullptr, "cancelled", &config));
    int fd = LoggedIn();
    Send(fd, Batch("backup database big to virtual_device = 'cancelled'"));
    vdi::HRESULT hr = set.GetConfiguration(30000, &config);
    vdi::ClientVirtualDevice* dev = nullptr;
    if (hr == vdi::VD_NOERROR) hr = set.OpenDevice("cancelled", &dev);
    ASSERT_EQ(vdi::VD_NOERROR, hr);
    size_t got = 0;
    bool attentionSent = false;
    while (hr == vdi::VD_NOERROR) {
        vdi::VDC_Command* cmd = nullptr;
        hr = dev->GetCommand(vdi::INFINITE, &cmd);
        if (hr != vdi::VD_NOERROR) break;
        uint32_t bytes = cmd->commandCode == vdi::VDC_Write ? cmd->size : 0;
        got += bytes;
        if (!attentionSent) {
            Send(fd, Packet(0x06, ""));
            attentionSent = true;
        }
        hr = dev->CompleteCommand(cmd, 0, bytes, 0);
    }
    set.Close();
    EXPECT_LT(got, whole / 2) << "the backup ran on after the attention";

    const std::string attentionDone("\xFD\x20\x00", 3);
    std::string reply = Reply(fd);
    if (reply.find(attentionDone) == std::string::npos) reply = Reply(fd);
    EXPECT_NE(std::string::npos, reply.find(attentionDone)) << "no attention DONE";
    Send(fd, Batch("select name from sys.databases where name = 'big'"));
    reply = Reply(fd);
    EXPECT_NE(std::string::npos, reply.find(Utf16("big"))) << "the connection did not go on";
    close(fd);
    EXPECT_TRUE(Exec("backup database big to disk = 'again.bak'").ok);
}

// The suites of the clients DBAs use, each run by the test against this test's server: connect
// with and without TLS, a wrong password, typed columns, parameters, prepared statements,
// transactions, cancel, several result sets, an error with its number and a result of
// kResultMiB streamed. The server's peak resident set is reported (and bounded: the result is
// streamed, not held).
constexpr int kResultMiB = 200;

class ClientSuiteTest : public TdsTest {
protected:
    void RunSuite(const std::string& name, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env) {
        std::string out;
        int status = quendel::test::RunProgram(argv, env, &out, 540000);
        std::cout << out;
        EXPECT_EQ(0, status) << name << ":\n" << out;
        EXPECT_TRUE(Contains(out, "\nok\n")) << name << " did not finish:\n" << out;
        long peakKiB = PeakResidentKiB();
        std::cout << name << ": the server's peak resident set " << peakKiB / 1024 << " MiB after streaming "
                  << kResultMiB << " MiB results\n";
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(peakKiB, 64 * 1024) << "the server held a large result in memory";
#endif
        EXPECT_TRUE(server_.Alive());
    }
    long PeakResidentKiB() {
        std::ifstream status("/proc/" + std::to_string(server_.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }
    std::string Script(const std::string& file) {
        return std::string(QUENDEL_TEST_SOURCE_DIR) + "/standins/sqlserver/tests/" + file;
    }
};

TEST_F(ClientSuiteTest, Tsql) {
    AddLogin("sa", "Pw-1");
    RunSuite("tsql", {"/bin/bash", Script("tsql_client.sh"), std::to_string(server_.port()), "sa", "Pw-1", "tsql",
                      std::to_string(kResultMiB), std::to_string(server_.pid())},
             {});
}

TEST_F(ClientSuiteTest, PymssqlAndPyodbc) {
    AddLogin("sa", "Pw-1");
    for (bool tls : {false, true})
        RunSuite(tls ? "pymssql and pyodbc over TLS" : "pymssql and pyodbc",
                 {"/usr/bin/python3", Script("py_clients.py"), std::to_string(server_.port()), "sa", "Pw-1",
                  tls ? "py_tls" : "py_plain", std::to_string(kResultMiB)},
                 {{"FREETDSCONF", FreetdsConf(tls)}});
}

TEST_F(ClientSuiteTest, TediousAndMssql) {
    AddLogin("sa", "Pw-1");
    RunSuite("tedious and mssql",
             {"/usr/bin/env", "node", Script("node_clients.js"), std::to_string(server_.port()), "sa", "Pw-1", "node",
              std::to_string(kResultMiB)},
             {{"NODE_PATH", QUENDEL_NODE_MODULES}});
}

}  // namespace
}  // namespace quendel::sql::testing
