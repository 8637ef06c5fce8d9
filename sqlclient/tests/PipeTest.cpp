// The pipe layer, connection-string reading and the virtual device set against a scripted server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/Io.h"
#include "core/System.h"
#include "sqlclient/ConnectionString.h"
#include "sqlclient/Pipe.h"
#include "sqlclient/Vdi.h"
#include "sqlclient/VdiWire.h"
#include "testsupport/TempDir.h"

using namespace quendel;

namespace {

class PipeTest : public ::testing::Test {
protected:
    // Each test gets its own pipe directory through QUENDEL_PIPE_DIR, and QUENDEL_SQL_SOCKET is
    // cleared so local connection strings resolve to pipeDir_/sqlserver.sock unless a test sets it
    // again.
    void SetUp() override {
        root_ = quendel::test::MakeTempDir("pipe");
        ASSERT_FALSE(root_.empty());
        root_.pop_back();
        pipeDir_ = root_ + "/pipes";
        setenv("QUENDEL_PIPE_DIR", pipeDir_.c_str(), 1);
        unsetenv("QUENDEL_SQL_SOCKET");
    }
    void TearDown() override {
        quendel::test::RemoveTree(root_);
    }
    std::string root_, pipeDir_;
};

TEST_F(PipeTest, DirectoryComesFromEnvironmentAndIsPrivate) {
    std::string dir;
    Status made = pipes::EnsurePipeDirectory(&dir);
    ASSERT_TRUE(made.ok()) << made.message();
    EXPECT_EQ(pipeDir_, dir);
    struct stat st {};
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // EnsurePipeDirectory creates the directory with owner-only permissions.
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // Without QUENDEL_PIPE_DIR the directory falls back to XDG_RUNTIME_DIR/quendel-pipe, and
    // without that to /tmp/quendel-pipe-<effective uid>.
    unsetenv("QUENDEL_PIPE_DIR");
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    EXPECT_EQ(root_ + "/quendel-pipe", pipes::PipeDirectory());
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ("/tmp/quendel-pipe-" + std::to_string(geteuid()), pipes::PipeDirectory());
}

TEST_F(PipeTest, DirectoryOfAnotherUserIsRefused) {
    ASSERT_EQ(0, mkdir(pipeDir_.c_str(), 0700));
    // The directory is made first either way; handing it to another uid needs root, so other runs
    // skip.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    ASSERT_EQ(0, chown(pipeDir_.c_str(), 54321, 54321));
    std::string dir;
    Status made = pipes::EnsurePipeDirectory(&dir);
    EXPECT_FALSE(made.ok());
    EXPECT_NE(std::string::npos, made.message().find("not a directory owned by this user"))
        << made.message();
}

// Backslash and slash forms and any case of the pipe segment map to the last name, spaces
// included; '..', a nested name and an empty name are refused, and a name with no prefix is used
// as it stands.
TEST_F(PipeTest, WindowsNamesMapIntoThePipeDirectory) {
    struct Case {
        const char* name;
        bool ok;
        const char* file;
    } cases[] = {
        {"\\\\.\\pipe\\full", true, "full"},
        {"\\\\.\\PIPE\\diff", true, "diff"},
        {"//./pipe/sales_full", true, "sales_full"},
        {"//./Pipe/x y", true, "x y"},
        {"\\\\.\\pipe\\..", false, ""},
        {"//./pipe/a/b", false, ""},
        {"//./pipe/", false, ""},
        {"plain", true, "plain"},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(c.ok, pipes::MapPipeName(c.name, &path).ok()) << c.name;
        if (c.ok) {
            EXPECT_EQ(pipeDir_ + "/" + c.file, path) << c.name;
        }
    }
}

TEST_F(PipeTest, DataFlowsAndTheReaderSeesTheEnd) {
    pipes::Pipe server;
    // The writer runs in its own thread because opening one end waits for the other end to appear.
    std::thread writer([&] {
        int fd = -1;
        Status opened = pipes::OpenPipeWithRetry("\\\\.\\pipe\\flow", pipes::PipeAccess::Write, 20,
                                                 3000, nullptr, &fd);
        ASSERT_TRUE(opened.ok()) << opened.message();
        ASSERT_GE(fd, 0);
        // 300000 bytes take several reads through the 64 KiB buffer below.
        std::string data(300000, 'x');
        EXPECT_TRUE(pipes::WriteAll(fd, data.data(), data.size()));
        pipes::ClosePipe(fd);
    });
    Status created = server.CreateAndOpen("//./pipe/flow", pipes::PipeAccess::Read, 10000);
    ASSERT_TRUE(created.ok()) << created.message();
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = server.Read(buf, sizeof(buf))) > 0) got.append(buf, n);
    writer.join();
    EXPECT_EQ(0, n);
    EXPECT_EQ(300000u, got.size());
    std::string path = server.path();
    server.Close();
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "the creator removes the FIFO";
}

TEST_F(PipeTest, OpeningWithoutPeerTimesOutAndWriterSeesGoneReader) {
    std::string path;
    Status created = pipes::CreatePipe("lonely", &path);
    ASSERT_TRUE(created.ok()) << created.message();
    int fd = 0;
    // With no peer, opening either end times out after 50 ms and sets fd negative; fd starts at 0
    // so the check proves it was written.
    EXPECT_FALSE(pipes::OpenPipe(path, pipes::PipeAccess::Write, 50, &fd).ok());
    EXPECT_LT(fd, 0);
    fd = 0;
    EXPECT_FALSE(pipes::OpenPipe(path, pipes::PipeAccess::Read, 50, &fd).ok());
    EXPECT_LT(fd, 0);
    fd = 0;
    // A path that does not exist fails even with a zero timeout.
    EXPECT_FALSE(pipes::OpenPipe("missing", pipes::PipeAccess::Write, 0, &fd).ok());
    EXPECT_LT(fd, 0);

    // A writer whose reader goes away gets an error, not a signal.
    int reader = -1;
    // The reader opens in a thread since only the write open below lets it complete.
    std::thread t([&] { (void)pipes::OpenPipe(path, pipes::PipeAccess::Read, 5000, &reader); });
    int writer = -1;
    Status opened = pipes::OpenPipe(path, pipes::PipeAccess::Write, 5000, &writer);
    ASSERT_TRUE(opened.ok()) << opened.message();
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(pipes::WriteAll(writer, "a", 1));
    t.join();
    ASSERT_GE(reader, 0);
    pipes::ClosePipe(reader);
    std::string big(1 << 20, 'z');
    // The reader was closed after one byte, so this megabyte cannot be delivered.
    EXPECT_FALSE(pipes::WriteAll(writer, big.data(), big.size()));
    pipes::ClosePipe(writer);
    pipes::RemovePipe(path);
}

TEST_F(PipeTest, ConnectionStringsLeadToSocketOrTcp) {
    std::string local = pipeDir_ + "/sqlserver.sock";
    std::string me = ComputerName();
    struct Case {
        std::string text;
        bool local;
        std::string host;
        int port;
        bool integrated;
        std::string user, password, database;
    } cases[] = {
        {"Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False", true, "", 1433,
         true, "", "", ""},
        {"Provider=SQLOLEDB.1;Data Source=.;Integrated Security=SSPI", true, "", 1433, true, "", "",
         ""},
        {"Provider=SQLOLEDB.1;Data Source=(local);User ID=sa;Password=p;w", true, "", 1433, false,
         "sa", "p", ""},
        {"Provider=SQLOLEDB.1;Data Source=" + me + ";Integrated Security=SSPI", true, "", 1433, true,
         "", "", ""},
        {"Data Source=LOCALHOST\\SQLEXPRESS;Initial Catalog=sales;Integrated Security=SSPI", true,
         "", 1433, true, "", "", "sales"},
        {"Data Source=127.0.0.1,40123;User ID=sa;Password='a;b'", false, "127.0.0.1", 40123, false,
         "sa", "a;b", ""},
        {"Data Source=localhost,5000;User ID=u", false, "localhost", 5000, false, "u", "", ""},
        {"Data Source=dbhost;User ID=u", false, "dbhost", 1433, false, "u", "", ""},
    };
    // Local targets are no Data Source, '.', '(local)', this computer's name and LOCALHOST with an
    // instance name; each resolves to the socket in the pipe directory. A comma gives a TCP port
    // (localhost included), default 1433; a quoted password keeps its ';', while an unquoted 'p;w'
    // yields 'p'.
    for (const auto& c : cases) {
        sql::ConnectionTarget t;
        Status resolved = sql::ResolveConnectionString(c.text, &t);
        ASSERT_TRUE(resolved.ok()) << c.text << resolved.message();
        EXPECT_EQ(c.local, t.local) << c.text;
        if (c.local) {
            EXPECT_EQ(local, t.socketPath) << c.text;
        } else {
            EXPECT_EQ(c.host, t.host) << c.text;
            EXPECT_EQ(c.port, t.port) << c.text;
        }
        EXPECT_EQ(c.integrated, t.integrated) << c.text;
        EXPECT_EQ(c.user, t.user) << c.text;
        EXPECT_EQ(c.password, t.password) << c.text;
        EXPECT_EQ(c.database, t.database) << c.text;
    }
    // QUENDEL_SQL_SOCKET replaces the local socket path outright.
    setenv("QUENDEL_SQL_SOCKET", "/tmp/elsewhere.sock", 1);
    sql::ConnectionTarget t;
    ASSERT_TRUE(sql::ResolveConnectionString("Data Source=.", &t).ok());
    EXPECT_EQ("/tmp/elsewhere.sock", t.socketPath);
    // A port that is not a number is refused with this exact message.
    Status refused = sql::ResolveConnectionString("Data Source=x,notaport", &t);
    EXPECT_EQ("Invalid port in Data Source: notaport", refused.message());
}

// A scripted server end of a virtual device: hello, then the given commands.
int ConnectDevice(const std::string& name) {
    std::string path;
    // The path comes from the set's own naming, so the scripted server connects where CreateEx
    // listens.
    if (!vdi::ClientVirtualDeviceSet::SocketPath(name, &path).ok()) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // If the set has no socket listening at that path yet, connect fails and -1 comes back.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(PipeTest, DeviceSetTimesOutWithoutServer) {
    auto* set = vdi::ClientVirtualDeviceSet::CreateInstance();
    vdi::VDConfig config{};
    config.deviceCount = 1;
    // CreateEx accepts a wide name as well as a narrow one.
    ASSERT_EQ(vdi::VD_NOERROR, set->CreateEx(nullptr, L"dev_wide", &config));
    // No server connects within 50 ms, so no hello arrives and the configuration stays unknown.
    EXPECT_EQ(vdi::VD_E_TIMEOUT, set->GetConfiguration(50, &config));
    vdi::ClientVirtualDevice* device = nullptr;
    // OpenDevice also fails while no server has connected.
    EXPECT_NE(vdi::VD_NOERROR, set->OpenDevice("dev_wide", &device));
    set->Release();
    // A name containing '/' is rejected as invalid.
    EXPECT_EQ(vdi::VD_E_INVALID, vdi::ClientVirtualDeviceSet().CreateEx(nullptr, "a/b", &config));
}

TEST_F(PipeTest, DeviceCommandsRoundTrip) {
    vdi::ClientVirtualDeviceSet set;
    vdi::VDConfig config{};
    config.deviceCount = 1;
    ASSERT_EQ(vdi::VD_NOERROR, set.CreateEx(nullptr, "dev1", &config));
    std::string readBack;
    std::thread server([&] {
        int fd = ConnectDevice("dev1");
        ASSERT_GE(fd, 0);
        // The hello goes out as the raw struct, 16 bytes in this machine's byte order;
        // maxTransferSize 200000 is what GetConfiguration must report.
        vdi::VdiHello hello{vdi::kVdiMagic, vdi::kVdiVersion, 200000, 8192};
        ASSERT_TRUE(pipes::WriteAll(fd, &hello, sizeof(hello)));
        // A write command carries its data right after the 16-byte header.
        vdi::VdiCommandHeader write{vdi::VDC_Write, 5, 0};
        ASSERT_TRUE(pipes::WriteAll(fd, &write, sizeof(write)));
        ASSERT_TRUE(pipes::WriteAll(fd, "hello", 5));
        vdi::VdiCompletion done{};
        // The completion is two u32s, 8 bytes; a write completion carries no data.
        ASSERT_EQ(8, ReadFull(fd, &done, sizeof(done)));
        EXPECT_EQ(0u, done.completionCode);
        EXPECT_EQ(5u, done.bytes);
        // 150000 bytes are asked for, but fewer may come: the completion's byte count says how
        // many follow.
        vdi::VdiCommandHeader read{vdi::VDC_Read, 150000, 0};
        ASSERT_TRUE(pipes::WriteAll(fd, &read, sizeof(read)));
        ASSERT_EQ(8, ReadFull(fd, &done, sizeof(done)));
        // 38 is what the client passed as ERROR_HANDLE_EOF; the code reaches the server as given.
        EXPECT_EQ(38u, done.completionCode);
        readBack.resize(done.bytes);
        ASSERT_EQ(static_cast<ssize_t>(done.bytes), ReadFull(fd, readBack.data(), done.bytes));
        // The close code with size 0 ends the transfer; the client's next GetCommand returns
        // VD_E_CLOSE.
        vdi::VdiCommandHeader closeCmd{vdi::kVdiCloseCode, 0, 0};
        ASSERT_TRUE(pipes::WriteAll(fd, &closeCmd, sizeof(closeCmd)));
        close(fd);
    });
    // Blocks up to 10 s for the server thread's hello.
    ASSERT_EQ(vdi::VD_NOERROR, set.GetConfiguration(10000, &config));
    EXPECT_EQ(200000u, config.maxTransferSize);
    vdi::ClientVirtualDevice* device = nullptr;
    ASSERT_EQ(vdi::VD_NOERROR, set.OpenDevice("dev1", &device));
    vdi::VDC_Command* cmd = nullptr;
    ASSERT_EQ(vdi::VD_NOERROR, device->GetCommand(vdi::INFINITE, &cmd));
    EXPECT_EQ(vdi::VDC_Write, cmd->commandCode);
    EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(cmd->buffer), cmd->size));
    // Completing the write with its full size sends the completion the server thread waits for.
    ASSERT_EQ(vdi::VD_NOERROR, device->CompleteCommand(cmd, 0, cmd->size, 0));
    ASSERT_EQ(vdi::VD_NOERROR, device->GetCommand(vdi::INFINITE, &cmd));
    EXPECT_EQ(vdi::VDC_Read, cmd->commandCode);
    EXPECT_EQ(150000u, cmd->size);  // larger than a 102400-byte staging buffer
    // Only 120000 of the 150000 requested bytes are filled and reported, so the server reads back
    // exactly that many.
    std::memset(cmd->buffer, 'r', 120000);
    ASSERT_EQ(vdi::VD_NOERROR, device->CompleteCommand(cmd, vdi::ERROR_HANDLE_EOF, 120000, 0));
    EXPECT_EQ(vdi::VD_E_CLOSE, device->GetCommand(vdi::INFINITE, &cmd));
    server.join();
    EXPECT_EQ(std::string(120000, 'r'), readBack);
    set.Close();
}

}  // namespace
