#pragma once
// The server's clock for commit times and backup dates, in milliseconds since 1970 (UTC), shown
// in local time as SQL Server shows datetime values. Tests may set it: `--clock-file FILE` makes
// the server read the time from FILE ("yyyy-mm-dd hh:mm:ss[.mmm]", local) whenever it needs it.
#include <cstdint>
#include <string>

namespace quendel::standin {

void SetClockFile(const std::string& path);
int64_t ClockMs();
// "yyyy-mm-dd hh:mm:ss.mmm", local time.
std::string FormatMs(int64_t ms);
// "yyyy-mm-dd[ T]hh:mm[:ss[.fff]]" or a date alone, local time; false when not such a text.
bool ParseMs(const std::string& text, int64_t* ms);

}  // namespace quendel::standin
