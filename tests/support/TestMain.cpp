// The main of every test executable: the thread that runs it is the program's main thread.
#include <gtest/gtest.h>

// LeakSanitizer reads these when a test program runs under it, however it was started: one-time
// allocations that third-party libraries keep for the life of the process, never ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n" // font cache of the forms tests
           "leak:__argz_add_sep\n";  // glibc's LOCPATH list after switching to a compiled test locale
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
