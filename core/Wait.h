#pragma once
// The one place where the system's fixed waits happen. QUENDEL_TIME_SCALE (a factor, default 1)
// multiplies every wait so tests run the real code paths quickly.
#include <cstdint>
#include <functional>

namespace quendel {

double TimeScale();
// The designed wait in milliseconds, scaled.
int64_t ScaledMs(int64_t designedMs);
// Sleeps for the designed time, scaled.
void Wait(int64_t designedMs);
// Waits until ready() answers true or the designed (scaled) time has passed; polls every
// pollMs (never longer than the wait). Returns ready()'s last answer.
bool WaitFor(int64_t designedMs, const std::function<bool()>& ready, int64_t pollMs = 20);

}  // namespace quendel
