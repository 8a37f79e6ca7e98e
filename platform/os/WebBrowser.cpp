/*
 * Checks a URL and passes it either to an installed hook or to an opener program started as a
 * child process. Open copies the process-wide settings under their mutex and works on the copies,
 * so neither the hook nor the wait for the child holds the lock. Launch polls the child until it
 * exits or the deadline passes, then leaves a child that is still running to a detached thread.
 */
#include "platform/os/WebBrowser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace wyn {

namespace {

struct TBrowserSettings {
    std::mutex Lock;
    std::string Program = "xdg-open";
    TWebBrowser::THook Hook;
    int WaitMilliseconds = 5000;
};

TBrowserSettings& Settings() {
    static TBrowserSettings settings;
    return settings;
}

// aPrefix must be in lower case, since only the text's letters are folded.
bool StartsWithNoCase(const std::string& aText, const char* aPrefix) {
    size_t i = 0;
    for (; aPrefix[i]; ++i) {
        if (i >= aText.size()) return false;
        char c = aText[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != aPrefix[i]) return false;
    }
    return true;
}

// The opener may hand the URL to a browser and stay with it: whoever ends it, its exit status is
// collected here so that no zombie stays behind.
void ReapLater(pid_t aPid) {
    std::thread([aPid] {
        int status = 0;
        while (waitpid(aPid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool Launch(const std::string& aProgram, const std::string& aURL, int aWaitMilliseconds) {
    // The argument list points into both strings, which outlive the spawn call, and must end with
    // a null pointer.
    std::vector<char*> argv{const_cast<char*>(aProgram.c_str()), const_cast<char*>(aURL.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawnp reports a program that cannot be run as its result, so a failed start is seen here.
    if (posix_spawnp(&pid, aProgram.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aWaitMilliseconds);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal counts as a failure, as does a nonzero exit status.
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        // Tested after waitpid, so even a wait of 0 polls the child once.
        if (std::chrono::steady_clock::now() >= deadline) {
            ReapLater(pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

bool TWebBrowser::IsWebURL(const std::string& aURL) {
    if (!StartsWithNoCase(aURL, "http://") && !StartsWithNoCase(aURL, "https://")) return false;
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would fall below 0x20
    // and be refused.
    for (unsigned char c : aURL)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool TWebBrowser::Open(const std::string& aURL) {
    if (!IsWebURL(aURL)) return false;
    std::string program;
    THook hook;
    int wait = 0;
    {
        // The mutex is not recursive, so a hook that calls a setter would deadlock if it ran
        // inside this block.
        std::lock_guard<std::mutex> lock(Settings().Lock);
        program = Settings().Program;
        hook = Settings().Hook;
        wait = Settings().WaitMilliseconds;
    }
    if (hook) return hook(aURL);
    return Launch(program, aURL, wait);
}

std::string TWebBrowser::Program() {
    std::lock_guard<std::mutex> lock(Settings().Lock);
    return Settings().Program;
}

void TWebBrowser::SetProgram(const std::string& aProgram) {
    std::lock_guard<std::mutex> lock(Settings().Lock);
    Settings().Program = aProgram;
}

int TWebBrowser::WaitMilliseconds() {
    std::lock_guard<std::mutex> lock(Settings().Lock);
    return Settings().WaitMilliseconds;
}

void TWebBrowser::SetWaitMilliseconds(int aValue) {
    std::lock_guard<std::mutex> lock(Settings().Lock);
    Settings().WaitMilliseconds = aValue;
}

void TWebBrowser::SetHook(THook aHook) {
    // Declared outside the block so that the previous hook is destroyed after the lock is
    // released; destroying its captures may run code that uses these settings.
    THook old;
    {
        std::lock_guard<std::mutex> lock(Settings().Lock);
        old = std::exchange(Settings().Hook, std::move(aHook));
    }
}

} // namespace wyn
