#include "testsupport/SmtpSink.h"

#include <cstdlib>

namespace quendel::test {

bool SmtpSink::Start(const std::string& mailDir, std::string* error,
                     const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QUENDEL_TEST_SOURCE_DIR) + "/testsupport/smtp_sink.py",
                                     mailDir};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (!process_.Start(argv, {})) {
        *error = "cannot start the SMTP sink";
        return false;
    }
    std::string line;
    while (process_.ReadLine(&line, 30000) && line.rfind("CERT ", 0) == 0) {
        certFile_ = line.substr(5);
    }
    if (line.rfind("PORT ", 0) != 0) {
        *error = "the SMTP sink did not report its port: " + process_.Output();
        return false;
    }
    port_ = std::atoi(line.c_str() + 5);
    return port_ > 0;
}

}  // namespace quendel::test
