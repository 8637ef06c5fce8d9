// main() of every GoogleTest program: sets the test environment (short fixed waits, offscreen Qt,
// where the built programs are) unless the caller already set it, then runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QUENDEL_TIME_SCALE", "0.01", 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QUENDEL_BIN", QUENDEL_TEST_BIN_DIR, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
