#include "backupset/tool/PasswordInput.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quendel {

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "Cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *password = line;
    std::fill(line.begin(), line.end(), '\0');
    return true;
}

bool PromptPassword(const std::string& prompt, std::string* password, std::string* error) {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        *error = "No terminal to ask for the password on; use --password-file.";
        return false;
    }
    termios saved{};
    bool haveTermios = tcgetattr(tty, &saved) == 0;
    if (haveTermios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(tty, prompt.data(), prompt.size());
    (void)ignored;
    std::string line;
    char c;
    bool gotLine = false;
    while (true) {
        ssize_t n = read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            gotLine = true;
            break;
        }
        line.push_back(c);
    }
    if (haveTermios) tcsetattr(tty, TCSAFLUSH, &saved);
    close(tty);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!gotLine && line.empty()) {
        *error = "No password was entered.";
        return false;
    }
    *password = line;
    std::fill(line.begin(), line.end(), '\0');
    return true;
}

}  // namespace quendel
