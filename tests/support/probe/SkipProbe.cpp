// A test program whose one test skips: run with CI set, the test main must turn the skip into a
// failure (tests/CMakeLists.txt expects it to fail).
#include <gtest/gtest.h>

TEST(SkipProbe, SkipsUnconditionally) {
    GTEST_SKIP() << "a skip that CI must not count as passed";
}
