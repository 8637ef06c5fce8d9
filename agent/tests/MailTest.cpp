// The mail report, received by a real SMTP server on loopback (aiosmtpd) that checks the account
// and offers STARTTLS with a certificate made for the test: sender, recipients, copy recipients,
// the default subject, the body ending in the status line, the run log attached, AUTH LOGIN under
// TLS; a refused log-in, an untrusted certificate, a server without STARTTLS and a dead server
// leave the run recorded, no mail delivered and the failure logged.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "agent/tests/AgentFixture.h"
#include "core/IniFile.h"
#include "core/Md5.h"
#include "testsupport/SmtpSink.h"
#include "jobstore/JobStore.h"
#include "jobstore/Tdm.h"

namespace quendel::agent::testing {
namespace {

class MailTest : public AgentFixture {
protected:
    // The sink takes the account "mailer" / kMailPassword only.
    void StartSmtp(const std::vector<std::string>& extraArgs = {}) {
        mailDir_ = work_ + "mail/";
        ASSERT_EQ(mkdir(mailDir_.c_str(), 0700), 0);
        smtp_ = std::make_unique<test::SmtpSink>();
        std::vector<std::string> args = {"--user", "mailer", "--password", kMailPassword};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::string error;
        ASSERT_TRUE(smtp_->Start(mailDir_, &error, args)) << error;
        smtpPort_ = smtp_->Port();
    }
    // The agent trusts the sink's certificate.
    AgentRun RunMailingAgent(const std::string& jobName) {
        return RunAgent({"backup", jobName}, "", {{"SSL_CERT_FILE", smtp_->CertFile()}});
    }
    void TearDown() override {
        if (smtp_) smtp_->Stop();
        AgentFixture::TearDown();
    }
    SQLJOB_PARAM MailJob(const std::string& name, const std::string& destdir, int port) {
        SQLJOB_PARAM job = BackupJob(name, "sales", destdir);
        job.useemail = true;
        job.mailserver = "127.0.0.1";
        job.mailport = port;
        job.mailsender = "agent@example.org";
        job.mailto = "dba@example.org, boss@example.org";
        job.mailcc = "ops@example.org";
        return job;
    }
    static std::string Base64Decode(std::string text) {
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace(
                                                                       static_cast<unsigned char>(c)); }),
                   text.end());
        std::string out(text.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n < 0) return std::string();
        while (!text.empty() && text.back() == '=') {
            text.pop_back();
            --n;
        }
        out.resize(static_cast<size_t>(n));
        return out;
    }
    static constexpr const char* kMailPassword = "Mail-Secret-9";
    std::string mailDir_;
    int smtpPort_ = 0;
    std::unique_ptr<test::SmtpSink> smtp_;
};

TEST_F(MailTest, ReportOfASucceededRunWithTheRunLogAttached) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    StartSmtp();
    WriteSettings(3);
    SQLJOB_PARAM job = MailJob("mailed job", work_, smtpPort_);
    job.mailsubject = "<DEFAULT>";
    job.mailattachlog = true;
    job.mailaccount = "mailer";
    job.mailpassword = kMailPassword;
    SaveJob(job);

    AgentRun run = RunMailingAgent("mailed job");
    ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Mail-Secret-9"), std::string::npos);
    const std::string mail = ReadFile(mailDir_ + "1.eml");
    const std::string envelope = ReadFile(mailDir_ + "1.env");
    ASSERT_FALSE(mail.empty()) << smtp_->Output();
    EXPECT_EQ(envelope,
              "from agent@example.org\nto dba@example.org\nto boss@example.org\n"
              "to ops@example.org\nauth LOGIN\nlogin mailer\ntls yes\n");
    EXPECT_EQ(ReadFile(mailDir_ + "auth.log"), "LOGIN mailer ok\n");
    EXPECT_NE(mail.find("From: agent@example.org"), std::string::npos);
    EXPECT_NE(mail.find("To: dba@example.org, boss@example.org"), std::string::npos);
    EXPECT_NE(mail.find("Cc: ops@example.org"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        mail, std::regex("Subject: mailed job Job Report\\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                         ", Succeeded\\)")))
        << mail;
    EXPECT_NE(mail.find("Job : mailed job\r\nJob Type :Backup\r\nLevel :Full Backup\r\n"),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("Job Status : [Succeeded]\r\n\r\n--"), std::string::npos);
    // The attachment is this run's log, ending in its last line.
    const size_t attach = mail.find("Content-Transfer-Encoding: base64");
    ASSERT_NE(attach, std::string::npos) << mail;
    const size_t start = mail.find("\r\n\r\n", attach) + 4;
    const size_t end = mail.find("\r\n--", start);
    EXPECT_EQ(Base64Decode(mail.substr(start, end - start)), RunLogOf("mailed job"));
    EXPECT_NE(RunLogOf("mailed job").find("++++++++++ Job End\n"), std::string::npos);
}

TEST_F(MailTest, FailedRunMailsItsStatusAndADeadServerIsLogged) {
    StartSmtp();
    WriteSettings(2);
    SQLJOB_PARAM job = MailJob("failing job", work_ + "missing/dir", smtpPort_);
    job.mailsubject = "Nightly report";
    SaveJob(job);
    AgentRun run = RunMailingAgent("failing job");
    EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos);
    const std::string mail = ReadFile(mailDir_ + "1.eml");
    // The subject tells the job and its result; the body why, before the report.
    EXPECT_NE(mail.find("Subject: Nightly report (failing job : Failed)\r\n"), std::string::npos)
        << mail;
    const size_t why = mail.find("Why the job did not succeed (the last lines of its run log):");
    const size_t reason = mail.find("  Failed to create backup set!");
    EXPECT_NE(why, std::string::npos) << mail;
    EXPECT_NE(reason, std::string::npos) << mail;
    EXPECT_LT(why, reason);
    EXPECT_LT(reason, mail.find("Job : failing job\r\n"));
    EXPECT_NE(mail.find("Job Status : *****Failed!!!\r\n\r\n--"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("attachment"), std::string::npos);
    // Without an account: no log-in, STARTTLS all the same since the server offers it.
    EXPECT_NE(ReadFile(mailDir_ + "1.env").find("auth \nlogin \ntls yes\n"), std::string::npos);

    // A port nobody listens on.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    SQLJOB_PARAM dead = MailJob("dead mail", work_ + "missing/dir", ntohs(addr.sin_port));
    SaveJob(dead);
    AgentRun deadRun = RunMailingAgent("dead mail");
    EXPECT_NE(deadRun.output.find("Failed to send the mail report: "), std::string::npos)
        << deadRun.output;
    const std::string runLog = RunLogOf("dead mail");
    EXPECT_NE(runLog.find("++++++++++ Job End\nFailed to send the mail report: "),
              std::string::npos)
        << runLog;
    Tdm dm;
    ASSERT_TRUE(dm.DataModuleCreate());
    SQLJOB_PARAM stored;
    ASSERT_TRUE(LoadJob(dm, stored, "dead mail"));
    EXPECT_EQ(stored.status, kStatusFailed);
    auto logs = dm.OpenQuery("select content from logs where jobname='dead mail'");
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->RecordCount(), 1);
    EXPECT_EQ(logs->AsBlob("content"), runLog);
}

// What went wrong around a run reaches the mail: a new data directory without Log/ (the mail
// with the log attached), runs of the job's task that did not start, and a run that gave up
// waiting for another backup of its database.
TEST_F(MailTest, TroubleAroundARunReachesTheMail) {
    StartStandIn();
    CreateSampleDatabase("sales", 50);
    StartSmtp();
    WriteSettings(3);
    const std::string tasks = work_ + "tasks/";
    ASSERT_EQ(mkdir(tasks.c_str(), 0700), 0);
    setenv("QUENDEL_TASKS_DIR", tasks.c_str(), 1);
    SQLJOB_PARAM job = MailJob("watched", work_ + "missing/dir", smtpPort_);
    job.mailattachlog = true;
    SaveJob(job);
    ASSERT_EQ(rmdir((home_ + "Log").c_str()), 0);
    AgentRun noLog = RunMailingAgent("watched");
    EXPECT_NE(noLog.output.find("Job Status : *****Failed!!!"), std::string::npos);
    const std::string first = ReadFile(mailDir_ + "1.eml");
    ASSERT_FALSE(first.empty()) << noLog.output;
    EXPECT_NE(first.find("Content-Transfer-Encoding: base64"), std::string::npos) << first;
    EXPECT_EQ(noLog.output.find("Failed to send the mail report"), std::string::npos)
        << noLog.output;

    // A daily task of the job whose runs of the next two days did not start.
    std::string out;
    ASSERT_EQ(RunProgram({BinDir() + "agentjob", "schedule", "add", "watched", "--daily", "--at",
                          "04:00"},
                         {{"QUENDEL_HOME", home_}, {"QUENDEL_TASKS_DIR", tasks}}, &out),
              0)
        << out;
    const time_t later = time(nullptr) + 3 * 86400;
    tm fields{};
    localtime_r(&later, &fields);
    char now[32];
    strftime(now, sizeof now, "%Y-%m-%d 05:00:00", &fields);
    job.destdir = work_;
    SaveJob(job);
    AgentRun missed = RunAgent({"backup", "watched"}, "",
                               {{"SSL_CERT_FILE", smtp_->CertFile()}, {"QUENDEL_TASKS_NOW", now}});
    EXPECT_NE(missed.output.find("Job Status : [Succeeded]"), std::string::npos) << missed.output;
    const std::string second = ReadFile(mailDir_ + "2.eml");
    EXPECT_NE(second.find("The runs of task sales_full_backup due at "), std::string::npos)
        << second;
    EXPECT_NE(second.find(std::string(now).substr(0, 10) + " 04:00:00 did not start at their time"),
              std::string::npos)
        << second;

    // Another backup of the database holds it (its lock taken here) past the wait's limit.
    IniFile(home_ + "agentsetting.ini", 0600).WriteInteger("options", "queuewait", 1);
    const int lock = open((home_ + ".backup-" + Md5Hex("sales") + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    AgentRun waited = RunAgent({"backup", "watched"}, "",
                               {{"SSL_CERT_FILE", smtp_->CertFile()}, {"QUENDEL_TIME_SCALE", "0.01"}});
    close(lock);
    EXPECT_NE(waited.output.find("Job Status : *****Failed!!!"), std::string::npos)
        << waited.output;
    const std::string third = ReadFile(mailDir_ + "3.eml");
    EXPECT_NE(third.find("  Another backup of database sales was still running after 1 minutes; "
                         "this run gave up waiting and leaves that one alone."),
              std::string::npos)
        << third;
    unsetenv("QUENDEL_TASKS_DIR");
}

// A mail that cannot go out as asked is not delivered at all: the failure is in the run log with
// the reason, the run keeps its outcome, and no password crosses the wire unencrypted.
TEST_F(MailTest, RefusedLogInsAndUnsafeServersDeliverNothing) {
    struct Case {
        const char* name;
        std::string password;
        bool starttls;     // the server offers STARTTLS
        bool trustedCert;  // the agent trusts the server's certificate
        bool loginTried;   // the server saw the account (and refused it)
    };
    const Case cases[] = {
        {"wrong password", "Mail-Secret-8", true, true, true},
        {"empty password", "", true, true, true},
        // The password would go out in the clear: the agent does not log in at all.
        {"no starttls", kMailPassword, false, true, false},
        // A certificate nobody vouches for: the agent stops before it logs in.
        {"untrusted certificate", kMailPassword, true, false, false},
    };
    WriteSettings(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (smtp_) smtp_->Stop();
        RemoveTree(work_ + "mail");
        StartSmtp(c.starttls ? std::vector<std::string>{} : std::vector<std::string>{"--no-starttls"});
        SQLJOB_PARAM job = MailJob(c.name, work_ + "missing/dir", smtpPort_);
        job.mailaccount = "mailer";
        job.mailpassword = c.password;
        SaveJob(job);
        AgentRun run = c.trustedCert ? RunMailingAgent(c.name)
                                     : RunAgent({"backup", c.name}, "", {{"SSL_CERT_FILE", ""}});
        EXPECT_NE(run.output.find("Job Status : *****Failed!!!"), std::string::npos) << run.output;
        const std::string runLog = RunLogOf(c.name);
        EXPECT_NE(runLog.find("++++++++++ Job End\nFailed to send the mail report: "),
                  std::string::npos)
            << runLog;
        EXPECT_EQ(ReadFile(mailDir_ + "1.env"), "") << smtp_->Output();  // no message
        const std::string authLog = ReadFile(mailDir_ + "auth.log");
        EXPECT_EQ(authLog.find(" ok"), std::string::npos) << authLog;
        if (c.loginTried) {
            EXPECT_NE(authLog.find("mailer denied\n"), std::string::npos) << authLog;
        } else {
            EXPECT_EQ(authLog, "");
        }
        EXPECT_EQ(run.output.find(kMailPassword), std::string::npos);
    }
}

// Without an account nothing secret goes out, so a server without STARTTLS still gets the mail.
TEST_F(MailTest, WithoutAnAccountAServerWithoutStarttlsGetsTheMail) {
    StartSmtp({"--no-starttls"});
    WriteSettings(2);
    SQLJOB_PARAM job = MailJob("plain mail", work_ + "missing/dir", smtpPort_);
    SaveJob(job);
    AgentRun run = RunAgent({"backup", "plain mail"});
    EXPECT_NE(ReadFile(mailDir_ + "1.eml").find("Job Status : *****Failed!!!\r\n"),
              std::string::npos)
        << run.output << smtp_->Output();
    EXPECT_NE(ReadFile(mailDir_ + "1.env").find("auth \nlogin \ntls no\n"), std::string::npos);
    EXPECT_EQ(RunLogOf("plain mail").find("Failed to send the mail report"), std::string::npos);
}

}  // namespace
}  // namespace quendel::agent::testing
