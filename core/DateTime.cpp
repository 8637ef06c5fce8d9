#include "core/DateTime.h"

#include <cmath>
#include <cstdio>

namespace quendel {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int* year, int* month, int* day) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(y + (m <= 2));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

const long kEpochOffset = DaysFromCivil(1899, 12, 30);  // negative: days before 1970-01-01

}  // namespace

TDateTime EncodeDateTime(const DateTimeFields& f) {
    double days = static_cast<double>(DaysFromCivil(f.year, f.month, f.day) - kEpochOffset);
    double time = (f.hour * 3600000.0 + f.minute * 60000.0 + f.second * 1000.0 + f.msec) / 86400000.0;
    // Before the epoch the fraction counts forward from the day, as the format defines.
    return days >= 0 ? days + time : days - time;
}

DateTimeFields DecodeDateTime(TDateTime value) {
    DateTimeFields f;
    double whole = std::trunc(value);
    double fraction = std::fabs(value - whole);
    long long ms = std::llround(fraction * 86400000.0);
    if (ms >= 86400000LL) {
        ms -= 86400000LL;
        whole += value >= 0 ? 1 : -1;
    }
    CivilFromDays(static_cast<long>(whole) + kEpochOffset, &f.year, &f.month, &f.day);
    f.hour = static_cast<int>(ms / 3600000);
    f.minute = static_cast<int>(ms / 60000 % 60);
    f.second = static_cast<int>(ms / 1000 % 60);
    f.msec = static_cast<int>(ms % 1000);
    return f;
}

TDateTime FromTimeT(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    DateTimeFields f{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    return EncodeDateTime(f);
}

std::string FormatIsoDateTime(TDateTime value) {
    const std::time_t t = ToTimeT(value);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
    const std::string iso = text;
    // strftime's %z is "+hhmm"; ISO 8601's extended form has the colon.
    if (iso.size() < 5) return iso;
    return iso.substr(0, iso.size() - 2) + ":" + iso.substr(iso.size() - 2);
}

std::time_t ToTimeT(TDateTime value) {
    DateTimeFields f = DecodeDateTime(value);
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TDateTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    DateTimeFields f{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,          tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
    return EncodeDateTime(f);
}

int DayOfWeek(TDateTime value) {
    long days = static_cast<long>(std::floor(value));
    // 1899-12-30 was a Saturday (7).
    long dow = ((days % 7) + 7 + 6) % 7;
    return static_cast<int>(dow) + 1;
}

static std::string Format(TDateTime value, const char* pattern) {
    DateTimeFields f = DecodeDateTime(value);
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, f.year, f.month, f.day, f.hour, f.minute, f.second);
    return buf;
}

std::string FormatDateTime(TDateTime value) { return Format(value, "%04d-%02d-%02d %02d:%02d:%02d"); }
std::string FormatLogFileStamp(TDateTime value) {
    return Format(value, "%04d.%02d.%02d_%02d.%02d.%02d");
}
std::string FormatSetFileStamp(TDateTime value) {
    return Format(value, "%04d_%02d_%02d_%02d_%02d_%02d");
}

bool ParseDateTime(const std::string& text, TDateTime* value) {
    DateTimeFields f;
    f.hour = f.minute = f.second = 0;
    int consumed = 0;
    int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &f.year, &f.month, &f.day, &consumed);
    if (n != 3) return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    if (!rest.empty()) {
        int consumed2 = 0;
        if (std::sscanf(rest.c_str(), " %2d:%2d:%2d%n", &f.hour, &f.minute, &f.second, &consumed2) != 3 ||
            static_cast<size_t>(consumed2) != rest.size())
            return false;
    }
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 ||
        f.second > 59 || f.hour < 0 || f.minute < 0 || f.second < 0)
        return false;
    *value = EncodeDateTime(f);
    return true;
}

}  // namespace quendel
