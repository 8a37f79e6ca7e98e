// What the example programs share: waiting for Ctrl-C (or SIGTERM) without busy work, and reading a
// secret from a file so that it shows neither in the program nor in the process list.
#pragma once

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace wyn::example {

// Call first in main, before any thread starts: the threads inherit the mask, so the signal waits for
// WaitForStop instead of ending the program in the middle of a write.
inline void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

inline void WaitForStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    sigwait(&set, &signal);
}

// The file's first line, without its line break.
inline std::string ReadSecret(const std::string& aPath) {
    std::ifstream in(aPath);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) throw std::runtime_error("cannot read " + aPath);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace wyn::example
