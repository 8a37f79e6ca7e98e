// Shared pieces of the SChannel tests: the certificate store folders (a temporary root set once per
// program), the extra certificates the policy tests need, openssl s_server bound to 127.0.0.1:0, and a
// relay that hands the server's bytes on in the pieces a test chooses.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OpenSSLHandlerTestSupport.h"

namespace wyn::test {

// The store root (WYN_CERT_STORES), made once: CurrentUser/Root holds the fixtures' root and
// CurrentUser/MY exists, empty.
const std::string& SChannelStoreRoot();
std::string StoreFolder(const std::string& aLocation, const std::string& aName);

struct TSChannelCerts {
    std::string SelfSignedCert, SelfSignedKey;   // "localhost", issued by itself
    std::string ExpiredCert, ExpiredKey;         // "localhost" under the fixtures' root, expired in 2020
    std::string DnsOnlyCert, DnsOnlyKey;         // "localhost" (no address) under the fixtures' root
    std::string ClientUsageCert, ClientUsageKey; // "localhost" under the root, for client use only
    std::string ClientPem;                       // the fixtures' client certificate with its key
    std::string ClientSha1;                      // its SHA-1 thumbprint, 40 hex digits
    std::string NullPasswordPfx;                 // the client certificate, protected by no password at all
    std::string Error;
};
const TSChannelCerts& SChannelCerts();

// openssl s_server on 127.0.0.1, port chosen by the system. Without aCert: the fixtures' leaf and
// intermediate.
class TOpenSSLServer {
public:
    explicit TOpenSSLServer(const std::vector<std::string>& aArgs, const std::string& aCert = {},
                            const std::string& aKey = {});
    int Port() const { return FPort; }
    bool Started() const { return FPort > 0; }
    std::string Log() const { return FPeer->Log(); }
    bool WaitForLog(const std::string& aText) const { return FPeer->WaitForLog(aText); }

private:
    int FPort = 0;
    std::unique_ptr<PeerProcess> FPeer;
};

// A relay on 127.0.0.1 for one connection: the client's bytes go on whole, the server's in single bytes
// or in random pieces, each sent on its own.
enum class TSplit { Whole, Bytes, Random };
class TRelay {
public:
    TRelay(int aTargetPort, TSplit aSplit, unsigned aSeed = 1);
    ~TRelay();
    int Port() const { return FPort; }

private:
    void Run();
    int FListen = -1;
    int FPort = 0;
    int FTarget;
    TSplit FSplit;
    unsigned FSeed;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A TCP server on 127.0.0.1 that accepts one connection, takes the client's first bytes and closes.
class TClosingServer {
public:
    TClosingServer();
    ~TClosingServer();
    int Port() const { return FPort; }

private:
    int FListen = -1;
    int FPort = 0;
    std::thread FThread;
};

} // namespace wyn::test
