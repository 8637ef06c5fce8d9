#pragma once
// Servers end with _exit once they have stopped, leaving sessions still inside a long operation
// to the end of the process; _exit also skips the leak check of the sanitizer build. They call
// this first, so their leaks are reported like every other program's. Nothing in other builds.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quendel {

inline void CheckLeaksBeforeQuickExit() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

}  // namespace quendel
