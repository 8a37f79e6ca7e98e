// Shared test support: temporary folders, the system's Python, running commands and peer processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace wyn::test {

// A fresh folder under the system temp folder, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }
    std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
    std::filesystem::path FPath;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// While it lives, no file of this process grows beyond aBytes: a write past that fails with EFBIG, as
// on a full disk, even for root (which folder permissions do not stop).
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long aBytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long FOldSoft = 0;
    void (*FOldHandler)(int) = nullptr;
};

// Debian's own interpreter (never a user-installed one that may stand first on PATH).
std::string SystemPython();
// The folder of peer scripts and fixtures (tests/peers).
std::string PeersDir();

struct CommandResult {
    int ExitCode = -1;
    std::string Output; // stdout and stderr together
};
// Runs argv (no shell), feeding `input` to its stdin; waits at most `timeout`.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A background process (a peer server) killed when the object dies. Its stdout and stderr go to a log
// file in a temp folder; Log() reads it.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    int Pid() const { return FPid; }
    bool Running();
    std::string Log() const;
    // Waits until the log holds `text` (true) or the time runs out or the process ends (false).
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the line "<prefix><port>" that a peer prints once it listens (on port 0, the one the
    // system gave it) and returns the port; 0 when the line does not come in time.
    int WaitForPort(const std::string& prefix = "LISTENING ",
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // For a peer that binds port 0 without printing the port: waits until the process listens on a
    // TCP socket (read from /proc) and returns that socket's port; 0 when it does not in time.
    int WaitForListeningSocket(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Stop();

private:
    int FPid = -1;
    std::string FLogPath;
};

// A connected, blocking, close-on-exec socket to 127.0.0.1:aPort (-1 on failure); the caller closes it.
int ConnectLoopback(int aPort);

// The threads this process has now (from /proc/self/task).
int ThreadsNow();

// A TCP port of 127.0.0.1 that was free at the time of the call, for code under test that must bind a
// port of its own choosing (a peer binds port 0 instead and reports the port it got).
int FreeLoopbackPort();

// A port of 127.0.0.1 where nothing listens, for as long as the object lives: it holds a socket bound
// there without listening, so a connection is refused and no other test can take the port meanwhile.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};
// Polls `cond` every few milliseconds until it holds or the time runs out.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// True under CI (CI set to anything but empty, "0", "false", "no" or "off"): a missing peer tool is then
// a failure, not a skip, and the test main turns every skip into a failure.
bool RunningUnderCI();

} // namespace wyn::test

// Skips the test when `tool` is not on PATH, except under CI where it fails.
#define WYN_REQUIRE_TOOL(tool)                                                                               \
    do {                                                                                                     \
        if (!::wyn::test::ToolAvailable(tool)) {                                                             \
            if (::wyn::test::RunningUnderCI()) FAIL() << "peer tool missing under CI: " << (tool);           \
            GTEST_SKIP() << "peer tool missing: " << (tool);                                                 \
        }                                                                                                    \
    } while (0)

namespace wyn::test {
bool ToolAvailable(const std::string& tool);
}
