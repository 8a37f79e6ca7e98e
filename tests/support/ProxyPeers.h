// Real proxies for the HTTP client tests, started on 127.0.0.1 with configuration files the test
// writes and stopped with the test: tinyproxy (HTTP CONNECT, optionally with Basic credentials),
// microsocks (SOCKS 5, optionally with user name and password), dante (SOCKS 4 and 5 without
// authentication) and a small Python SOCKS 4A proxy (tests/peers/socks4a_proxy.py).
#pragma once

#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace wyn::test {

class ProxyPeer {
public:
    enum Kind { Tinyproxy, Microsocks, Dante, Socks4A };
    // aUser/aPassword: credentials the proxy demands (tinyproxy, microsocks); empty: none.
    ProxyPeer(Kind aKind, const std::string& aUser = {}, const std::string& aPassword = {});
    ~ProxyPeer();
    int Port() const { return FPort; }
    // The proxy's own log (tinyproxy, dante: its log file; the others: their output).
    std::string Log() const;
    bool WaitForLog(const std::string& aText) const;
    // The tool the kind needs ("tinyproxy", "microsocks", "danted", or the system Python).
    static std::string Tool(Kind aKind);

private:
    Kind FKind;
    std::unique_ptr<TempDir> FDir;
    std::unique_ptr<PeerProcess> FProcess;
    int FPort = 0;
};

} // namespace wyn::test
