#include "support/ProxyPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace wyn::test {

namespace {

bool Listening(int aPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(aPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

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
    std::vector<std::string> argv;
    if (aKind != Socks4A) FPort = FreeLoopbackPort();
    switch (aKind) {
    case Tinyproxy: {
        std::string conf = "Port " + std::to_string(FPort) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                           "LogFile \"" +
                           FDir->File("tinyproxy.log") + "\"\nPidFile \"" + FDir->File("tinyproxy.pid") +
                           "\"\n";
        if (!aUser.empty()) conf += "BasicAuth " + aUser + " " + aPassword + "\n";
        WriteFileBytes(FDir->File("tinyproxy.conf"), conf);
        argv = {"tinyproxy", "-d", "-c", FDir->File("tinyproxy.conf")};
        break;
    }
    case Microsocks:
        argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(FPort)};
        if (!aUser.empty()) argv.insert(argv.end(), {"-u", aUser, "-P", aPassword});
        break;
    case Dante: {
        std::string conf = "logoutput: " + FDir->File("danted.log") +
                           "\ninternal: 127.0.0.1 port = " + std::to_string(FPort) +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n"
                           "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                           "  log: connect error\n}\n";
        WriteFileBytes(FDir->File("danted.conf"), conf);
        argv = {"danted", "-f", FDir->File("danted.conf"), "-N", "1", "-p", FDir->File("danted.pid")};
        break;
    }
    case Socks4A:
        argv = {SystemPython(), PeersDir() + "/socks4a_proxy.py"};
        break;
    }
    FProcess = std::make_unique<PeerProcess>(argv);
    if (aKind == Socks4A) {
        if (!FProcess->WaitForLog("LISTENING ")) throw std::runtime_error("socks4a proxy did not start");
        std::string log = FProcess->Log();
        size_t at = log.find("LISTENING ") + 10;
        FPort = std::stoi(log.substr(at, log.find('\n', at) - at));
        return;
    }
    if (!WaitUntil([&] { return Listening(FPort) || !FProcess->Running(); }, std::chrono::seconds(20)) ||
        !FProcess->Running())
        throw std::runtime_error(Tool(aKind) + " did not start: " + FProcess->Log() + Log());
}

ProxyPeer::~ProxyPeer() {
    FProcess.reset();
}

std::string ProxyPeer::Log() const {
    std::string file = FKind == Tinyproxy ? FDir->File("tinyproxy.log")
                       : FKind == Dante   ? FDir->File("danted.log")
                                          : "";
    std::string out = FProcess ? FProcess->Log() : std::string();
    if (!file.empty() && std::filesystem::exists(file)) out += ReadFileBytes(file);
    return out;
}

bool ProxyPeer::WaitForLog(const std::string& aText) const {
    return WaitUntil([&] { return Log().find(aText) != std::string::npos; }, std::chrono::seconds(10));
}

} // namespace wyn::test
