/*
 * Every wait takes its length from ScaledMs, which multiplies by a factor read fresh from the
 * environment on each call.
 */
#include "core/Wait.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quendel {

double TimeScale() {
    const char* text = std::getenv("QUENDEL_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double scale = std::strtod(text, &end);
    // Unparsable text, negative values, NaN (which fails scale >= 0) and factors above 1000 all
    // fall back to 1. A factor of 0 is kept and makes every wait zero.
    if (end == text || !(scale >= 0.0) || scale > 1000.0) return 1.0;
    return scale;
}

int64_t ScaledMs(int64_t designedMs) {
    // Rounds half up: 5000 × 0.001 gives 5, and a product of 0.4 gives 0, so no sleep happens.
    return static_cast<int64_t>(static_cast<double>(designedMs) * TimeScale() + 0.5);
}

void Wait(int64_t designedMs) {
    int64_t ms = ScaledMs(designedMs);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool WaitFor(int64_t designedMs, const std::function<bool()>& ready, int64_t pollMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(designedMs));
    for (;;) {
        if (ready()) return true;
        auto now = std::chrono::steady_clock::now();
        // One last check at the deadline, so a condition met during the final sleep still counts.
        if (now >= deadline) return ready();
        auto step = std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(pollMs), deadline - now);
        std::this_thread::sleep_for(step);
    }
}

}  // namespace quendel
