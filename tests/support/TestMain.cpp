// The main of every test executable: the thread that runs it is the program's main thread.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

// LeakSanitizer reads these when a test program runs under it, however it was started: one-time
// allocations that third-party libraries keep for the life of the process, never ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n" // font cache of the forms tests
           "leak:__argz_add_sep\n";  // glibc's LOCPATH list after switching to a compiled test locale
}

namespace {
// Under CI nothing may pass by being skipped: a skip becomes a failure of its test. Test-end events reach
// the listeners last appended first, so this runs ahead of the result printer, which then reports the
// test as failed (and ctest does not count it as skipped).
class FailSkipsUnderCI : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
        if (info.result()->Skipped()) ADD_FAILURE() << "skipped under CI";
    }
};
} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (wyn::test::RunningUnderCI())
        testing::UnitTest::GetInstance()->listeners().Append(new FailSkipsUnderCI);
    return RUN_ALL_TESTS();
}
