// The case list of the WebSocket conformance harness, as either testing peer prints it: one line a
// case, "CASE <name> <options or -> <exception or ->", where the options are "key=value" pairs joined by
// commas (deflate, smwb, cmwb, snct, cnct, frag) and the exception is why the side under test is known
// to fail the case in that peer's role.
#pragma once

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace wyn::test {

struct ConformanceCase {
    std::string Name;
    bool Deflate = false; // the side under test takes part in permessage-deflate with the settings below
    int ServerMaxWindowBits = 15;
    int ClientMaxWindowBits = 15;
    bool ServerNoContextTakeOver = false;
    bool ClientNoContextTakeOver = false;
    int EchoFragment = 0;  // the echo goes out in frames of at most this many bytes (0: whole)
    std::string Exception; // why the side under test fails the case; empty: it passes
    std::string Unknown;   // options the test does not know (a failure)
};

inline void PrintTo(const ConformanceCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

// The cases the peer script prints with --list. No list is a failure of its own, not an empty suite:
// it comes back as one case named "no_case_list".
inline std::vector<ConformanceCase> ListConformanceCases(const std::string& aScript) {
    std::vector<ConformanceCase> out;
    const CommandResult list = RunCommand({SystemPython(), aScript, "--list"});
    std::istringstream lines(list.Output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string tag, options, exception;
        ConformanceCase c;
        in >> tag >> c.Name >> options;
        std::getline(in >> std::ws, exception);
        if (tag != "CASE" || c.Name.empty()) continue;
        std::istringstream pairs(options == "-" ? std::string() : options);
        for (std::string pair; std::getline(pairs, pair, ',');) {
            const size_t eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            const int value = eq == std::string::npos ? -1 : std::atoi(pair.c_str() + eq + 1);
            if (key == "deflate")
                c.Deflate = value != 0;
            else if (key == "smwb")
                c.ServerMaxWindowBits = value;
            else if (key == "cmwb")
                c.ClientMaxWindowBits = value;
            else if (key == "snct")
                c.ServerNoContextTakeOver = value != 0;
            else if (key == "cnct")
                c.ClientNoContextTakeOver = value != 0;
            else if (key == "frag")
                c.EchoFragment = value;
            else
                c.Unknown += pair + " ";
        }
        if (exception != "-") c.Exception = exception;
        out.push_back(c);
    }
    if (out.empty()) {
        ConformanceCase none;
        none.Name = "no_case_list";
        out.push_back(none);
    }
    return out;
}

} // namespace wyn::test
