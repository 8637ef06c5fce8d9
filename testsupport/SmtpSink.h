#pragma once
// A loopback SMTP server (python3-aiosmtpd, testsupport/smtp_sink.py) that stores every message it
// receives in a folder: <n>.eml with the message, <n>.env with the envelope, AUTH and TLS details,
// auth.log with every log-in attempt. It takes only the account it was started with, and offers
// STARTTLS with a certificate made at start (CertFile) unless started with "--no-starttls".
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"

namespace quendel::test {

class SmtpSink {
public:
    // Starts the server storing into mailDir (which must exist); extraArgs go to the script
    // ("--user NAME --password PW", "--no-starttls"). False with *error set when it did not
    // report its port.
    bool Start(const std::string& mailDir, std::string* error,
               const std::vector<std::string>& extraArgs = {});
    void Stop() { process_.Stop(); }
    int Port() const { return port_; }
    // The server's certificate (PEM) when it offers STARTTLS; clients trust it as their CA file.
    const std::string& CertFile() const { return certFile_; }
    const std::string& Output() const { return process_.Output(); }

private:
    ChildProcess process_;
    int port_ = 0;
    std::string certFile_;
};

}  // namespace quendel::test
