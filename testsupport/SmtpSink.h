#pragma once
// A loopback SMTP server (python3-aiosmtpd, testsupport/smtp_sink.py) that stores every message it
// receives in a folder: <n>.eml with the message, <n>.env with the envelope and AUTH details.
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"

namespace quendel::test {

class SmtpSink {
public:
    // Starts the server storing into mailDir (which must exist); extraArgs go to the script.
    // False with *error set when it did not report its port.
    bool Start(const std::string& mailDir, std::string* error,
               const std::vector<std::string>& extraArgs = {});
    void Stop() { process_.Stop(); }
    int Port() const { return port_; }
    const std::string& Output() const { return process_.Output(); }

private:
    ChildProcess process_;
    int port_ = 0;
};

}  // namespace quendel::test
