// Sanitizer settings of every test program and of the programs it starts: leaks are checked at
// exit, with the suppressions of testsupport/lsan.supp (what Qt and the system libraries keep
// until the process ends); undefined behaviour prints its stack (the build stops on it).
// Linked into every test as an object, so that the hooks below replace the runtime's defaults.
//
// A test program reports on its own standard error, where CTest shows it. The programs a test
// starts (Agent, Depot, the stand-ins, ...) write their reports into <build>/sanitizer-reports
// instead: a server stopped with SIGTERM or a program expected to fail would otherwise lose a
// report in a log nobody reads. scripts/test.sh fails when that directory is not empty.
#include <sys/stat.h>

#include <cstdlib>

namespace {

constexpr const char* kLeakOptions =
    "suppressions=" QUENDEL_TEST_SOURCE_DIR "/testsupport/lsan.supp:print_suppressions=0";

#if defined(__SANITIZE_ADDRESS__)
#define QUENDEL_REPORT_DIR QUENDEL_TEST_BIN_DIR "/../sanitizer-reports"
#endif

// Children read the environment; set it before main so that the Qt tests get it too. A caller's
// own settings win.
const bool kEnvironmentSet = [] {
    setenv("LSAN_OPTIONS", kLeakOptions, 0);
#if defined(QUENDEL_REPORT_DIR)
    mkdir(QUENDEL_REPORT_DIR, 0755);
    setenv("ASAN_OPTIONS", "log_path=" QUENDEL_REPORT_DIR "/asan", 0);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1:log_path=" QUENDEL_REPORT_DIR "/ubsan", 0);
#else
    setenv("UBSAN_OPTIONS", "print_stacktrace=1", 0);
#endif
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
