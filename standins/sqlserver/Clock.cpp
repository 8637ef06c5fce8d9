#include "standins/sqlserver/Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

namespace quendel::standin {
namespace {

std::mutex clockMutex;
std::string clockFile;

}  // namespace

void SetClockFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(clockMutex);
    clockFile = path;
}

int64_t ClockMs() {
    std::string file;
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        file = clockFile;
    }
    if (!file.empty()) {
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        int64_t ms = 0;
        if (ParseMs(text, &ms)) return ms;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatMs(int64_t ms) {
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm t {};
    localtime_r(&seconds, &t);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

bool ParseMs(const std::string& text, int64_t* ms) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    char sep = ' ';
    size_t len = text.size();
    while (len > 0 && text[len - 1] == ' ') --len;
    std::string t = text.substr(0, len);
    int fields = sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &n);
    int frac = 0, fracDigits = 0;
    if (fields == 3 || (fields < 6 && t.size() == 10)) {
        if (sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || static_cast<size_t>(n) != t.size())
            return false;
        h = mi = s = 0;
    } else {
        if (fields != 6 || (sep != ' ' && sep != 'T')) return false;
        size_t at = static_cast<size_t>(n);
        if (at < t.size() && t[at] == ':') {
            int used = 0;
            if (sscanf(t.c_str() + at, ":%2d%n", &s, &used) != 1) return false;
            at += static_cast<size_t>(used);
            if (at < t.size() && t[at] == '.') {
                ++at;
                while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
                    if (fracDigits < 3) {
                        frac = frac * 10 + (t[at] - '0');
                        ++fracDigits;
                    }
                    ++at;
                }
                if (fracDigits == 0) return false;
            }
        }
        if (at != t.size()) return false;
    }
    while (fracDigits > 0 && fracDigits < 3) {
        frac *= 10;
        ++fracDigits;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;
    time_t seconds = mktime(&tmv);
    if (seconds == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return false;
    *ms = static_cast<int64_t>(seconds) * 1000 + frac;
    return true;
}

}  // namespace quendel::standin
