#pragma once
// The day-based date-time value: whole part days since 30 December 1899, fraction the time of
// day. Always local time.
#include <ctime>
#include <string>

namespace quendel {

using TDateTime = double;

struct DateTimeFields {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
};

TDateTime EncodeDateTime(const DateTimeFields& f);
DateTimeFields DecodeDateTime(TDateTime value);
TDateTime Now();
TDateTime FromTimeT(std::time_t t);
std::time_t ToTimeT(TDateTime value);
// Day of the week, 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);

// "yyyy-mm-dd hh:mm:ss"
std::string FormatDateTime(TDateTime value);
// ISO 8601 with the local time's offset from UTC: "yyyy-mm-ddThh:mm:ss+hh:mm" (what tools that
// read the time elsewhere need).
std::string FormatIsoDateTime(TDateTime value);
// "yyyy.mm.dd_hh.mm.ss" (run-log file names)
std::string FormatLogFileStamp(TDateTime value);
// "yyyy_mm_dd_hh_mm_ss" (backup-set file names)
std::string FormatSetFileStamp(TDateTime value);
// Reads "yyyy-mm-dd hh:mm:ss" (the time part optional); false when the text is not such a date.
bool ParseDateTime(const std::string& text, TDateTime* value);

}  // namespace quendel
