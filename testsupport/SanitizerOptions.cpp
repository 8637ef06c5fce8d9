// Sanitizer settings of every test program and of the programs it starts: leaks are checked at
// exit, with the suppressions of testsupport/lsan.supp (what Qt and the system libraries keep
// until the process ends); undefined behaviour prints its stack (the build stops on it).
// Linked into every test as an object, so that the hooks below replace the runtime's defaults.
#include <cstdlib>

namespace {

constexpr const char* kLeakOptions =
    "suppressions=" QUENDEL_TEST_SOURCE_DIR "/testsupport/lsan.supp:print_suppressions=0";

// Children (Agent, Depot, the stand-ins) read the environment; set it before main so that the
// Qt tests get it too. A caller's own settings win.
const bool kEnvironmentSet = [] {
    setenv("LSAN_OPTIONS", kLeakOptions, 0);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1", 0);
    return true;
}();

}  // namespace

// The test program itself reads its options before any constructor runs: through these hooks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return kLeakOptions;
}
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "print_stacktrace=1";
}
