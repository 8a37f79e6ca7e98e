/*
 * Starts one of four proxy programs on the loopback address and finds out which port it listens
 * on. The constructor builds the command line, and for two kinds a configuration file, in a
 * temporary folder, then runs it as a PeerProcess. It returns once a port is known and throws
 * otherwise, so a constructed object has a usable FPort. Log() joins the process output with the
 * proxy's log file, and tests wait on that text to see what the proxy did.
 */
#include "support/ProxyPeers.h"

#include <filesystem>
#include <stdexcept>

namespace wyn::test {

std::string ProxyPeer::Tool(Kind aKind) {
    switch (aKind) {
    case Tinyproxy:
        return "tinyproxy";
    case Microsocks:
        return "microsocks";
    case Dante:
        return "danted";
    case Socks4A:
        return SystemPython();
    }
    return {};
}

ProxyPeer::ProxyPeer(Kind aKind, const std::string& aUser, const std::string& aPassword)
    : FKind(aKind), FDir(std::make_unique<TempDir>()) {
    // The command for a port: microsocks and the Python proxy bind port 0 and the port they got is read
    // back; tinyproxy and dante cannot bind port 0, so they get a port that was free a moment ago and,
    // should something take it meanwhile (they then end at once), another one.
    auto command = [&](int port) -> std::vector<std::string> {
        switch (aKind) {
        case Tinyproxy: {
            // All paths point into FDir, so parallel tests do not share files, and Log() finds the
            // log under the same name. The -d option keeps tinyproxy in the foreground, where
            // PeerProcess can stop it.
            std::string conf =
                "Port " + std::to_string(port) +
                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                "LogFile \"" +
                FDir->File("tinyproxy.log") + "\"\nPidFile \"" + FDir->File("tinyproxy.pid") + "\"\n";
            if (!aUser.empty()) conf += "BasicAuth " + aUser + " " + aPassword + "\n";
            WriteFileBytes(FDir->File("tinyproxy.conf"), conf);
            return {"tinyproxy", "-d", "-c", FDir->File("tinyproxy.conf")};
        }
        case Microsocks: {
            std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", "0"};
            // Without a user neither option is passed, and microsocks then asks for no
            // credentials.
            if (!aUser.empty()) argv.insert(argv.end(), {"-u", aUser, "-P", aPassword});
            return argv;
        }
        case Dante: {
            std::string conf = "logoutput: " + FDir->File("danted.log") +
                               "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                               "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                               "user.privileged: root\nuser.unprivileged: nobody\n"
                               "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n"
                               "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                               "  log: connect error\n}\n";
            WriteFileBytes(FDir->File("danted.conf"), conf);
            return {"danted", "-f", FDir->File("danted.conf"), "-N", "1", "-p", FDir->File("danted.pid")};
        }
        case Socks4A:
            return {SystemPython(), PeersDir() + "/socks4a_proxy.py"};
        }
        return {};
    };
    const bool fixedPort = aKind == Tinyproxy || aKind == Dante;
    // Each attempt draws a new port and rewrites the configuration file with it. Kinds that bind
    // port 0 cannot clash, so one attempt is enough.
    for (int attempt = 0; attempt < (fixedPort ? 5 : 1); ++attempt) {
        int wanted = fixedPort ? FreeLoopbackPort() : 0;
        FProcess = std::make_unique<PeerProcess>(command(wanted));
        // The Python proxy reports its port in its output; for the others the listening socket is
        // looked up from outside the process.
        FPort = aKind == Socks4A ? FProcess->WaitForPort() : FProcess->WaitForListeningSocket();
        // For a fixed port the socket found must also be the configured one; a process that ended
        // or listens elsewhere counts as a failed attempt.
        if (FPort != 0 && (!fixedPort || FPort == wanted)) return;
    }
    throw std::runtime_error(Tool(aKind) + " did not start: " + FProcess->Log() + Log());
}

ProxyPeer::~ProxyPeer() {
    // The proxy must end before FDir removes its configuration, log and pid files.
    FProcess.reset();
}

std::string ProxyPeer::Log() const {
    std::string file = FKind == Tinyproxy ? FDir->File("tinyproxy.log")
                       : FKind == Dante   ? FDir->File("danted.log")
                                          : "";
    std::string out = FProcess ? FProcess->Log() : std::string();
    // The file may not exist yet while the proxy starts; until then the process output alone is
    // returned.
    if (!file.empty() && std::filesystem::exists(file)) out += ReadFileBytes(file);
    return out;
}

// Reads the whole log again on each poll and gives up after ten seconds with false.
bool ProxyPeer::WaitForLog(const std::string& aText) const {
    return WaitUntil([&] { return Log().find(aText) != std::string::npos; }, std::chrono::seconds(10));
}

} // namespace wyn::test
