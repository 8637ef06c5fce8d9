#pragma once
// An auto-reset event: set by a worker thread when its statement has ended, taken by the thread
// that waits for it.
#include <atomic>
#include <cstdint>

#include "core/Wait.h"

namespace quendel::dbpump {

class OperationEvent {
public:
    void Set() { signalled_.store(true); }
    void Reset() { signalled_.store(false); }
    // Waits up to the designed time (scaled) for the event; true when it came (and resets it).
    bool Wait(int64_t designedMs) {
        return WaitFor(designedMs, [this] { return signalled_.exchange(false); });
    }

private:
    std::atomic<bool> signalled_{false};
};

}  // namespace quendel::dbpump
