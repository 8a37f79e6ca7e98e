// A tool that waits for the user costs no processor time: its message loop blocks until an event comes.
// Each tool runs as the user starts it (offscreen, its own folder and key storage); once its main thread
// has gone to sleep, the processor time it takes over a few seconds (all threads, from /proc) stays
// under 5 % of one core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/TestSupport.h"

using namespace wyn::test;

namespace {

struct ProcStat {
    char State = '?';
    long Ticks = -1; // user + system time, in clock ticks
};

// Fields 3 (state), 14 and 15 (utime, stime) of /proc/PID/stat; the name in field 2 may hold spaces.
ProcStat ReadStat(int aPid) {
    std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ProcStat s;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    rest >> s.State;
    for (int i = 4; i <= 13; ++i)
        rest >> field;
    long user = 0, system = 0;
    if (rest >> user >> system) s.Ticks = user + system;
    return s;
}

void ExpectIdleCostsNoCore(const std::string& aProgram) {
    TempDir dir;
    // Beside the copy go its settings file, so that the user's own settings are neither read nor written.
    std::string program = dir.File(std::filesystem::path(aProgram).filename().string());
    std::filesystem::copy_file(aProgram, program);
    PeerProcess tool({"/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM=offscreen",
                      "XDG_DATA_HOME=" + dir.File("data"), program});
    // Started once the main thread sleeps in two looks in a row (the window is up, the loop waits).
    char before = '?';
    WaitUntil(
        [&] {
            char now = ReadStat(tool.Pid()).State;
            bool asleep = now == 'S' && before == 'S';
            before = now;
            return asleep || !tool.Running();
        },
        std::chrono::seconds(15));
    ASSERT_TRUE(tool.Running()) << tool.Log();
    const long start = ReadStat(tool.Pid()).Ticks;
    ASSERT_GE(start, 0);
    const auto window = std::chrono::seconds(3);
    // The measured time: nothing is waited for here, the tool's cost over it is what is looked at.
    std::this_thread::sleep_for(window);
    const long used = ReadStat(tool.Pid()).Ticks - start;
    ASSERT_TRUE(tool.Running()) << tool.Log();
    const double seconds = double(used) / double(sysconf(_SC_CLK_TCK));
    EXPECT_LT(seconds, 0.05 * 3) << aProgram << " took " << seconds << " s of processor time in 3 s idle";
}

} // namespace

TEST(IdleTool, CorpusmillAndAskdeskTakeNoCoreWhileTheyWait) {
    ExpectIdleCostsNoCore(WYN_CORPUSMILL_EXE);
    ExpectIdleCostsNoCore(WYN_ASKDESK_EXE);
}
