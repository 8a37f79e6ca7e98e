// Shared pieces of the TLS handler tests: real peers on 127.0.0.1 (openssl s_server, the Python TLS
// peer), a listening binding for in-process servers, and handler settings over the certificate
// fixtures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "platform/net/IdSocketHandle.h"
#include "support/TestSupport.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"

// Skips without openssl (outside CI) and fails when the certificate fixtures could not be made.
#define WYN_REQUIRE_FIXTURES()                                                                               \
    do {                                                                                                     \
        WYN_REQUIRE_TOOL("openssl");                                                                         \
        ASSERT_EQ(::wyn::test::CertFixtures().Error, "");                                                    \
    } while (0)

namespace wyn::test {

// A server certificate for "other.example" only (DNS name, no address), issued by the fixtures' root.
struct TWrongNameCert {
    std::string Cert, Key, Error;
};
const TWrongNameCert& WrongNameCert();

// `openssl s_server` on 127.0.0.1 in its echo mode (-rev: each line comes back reversed), serving the
// fixtures' leaf with its intermediate unless another certificate is given.
class TSServer {
public:
    explicit TSServer(const std::vector<std::string>& aArgs, const std::string& aCert = {},
                      const std::string& aKey = {});
    int Port() const { return FPort; }
    // Listening (false with the log when it did not come up).
    bool Started() const { return FStarted; }
    std::string Log() const { return FPeer->Log(); }

private:
    int FPort = 0;
    bool FStarted = false;
    std::unique_ptr<PeerProcess> FPeer;
};

// The Python TLS peer (tests/peers/tls_peer.py).
std::vector<std::string> TLSPeerCommand(const std::vector<std::string>& aArgs);
// The peer's one-line JSON report: the value of a string field ("" when absent or null).
std::string JsonField(const std::string& aReport, const std::string& aField);
bool JsonHas(const std::string& aReport, const std::string& aField);

// A listening binding on 127.0.0.1 with a port the system chose.
class TLoopbackListener {
public:
    TLoopbackListener();
    TIdSocketHandle& Binding() { return FBinding; }
    int Port() const { return int(FBinding.Port()); }

private:
    TIdSocketHandle FBinding;
};

// TLS 1.2 and 1.3 allowed (the library's default set starts at TLS 1.0, which current libraries refuse).
TIdSSLVersions ModernVersions();
// Client settings: verify the peer against the fixtures' root.
void TrustFixtureRoot(TIdSSLOptions& aOptions);
// Server settings: the fixtures' leaf, its key and intermediate.
void ServeFixtureLeaf(TIdSSLOptions& aOptions);

// Runs aBody on a thread; Join returns what it raised ("" when nothing), so a test can assert on the
// server side after the client side is done.
class TServerThread {
public:
    explicit TServerThread(std::function<void()> aBody);
    ~TServerThread();
    std::string Join();

private:
    std::thread FThread;
    std::string FError;
    bool FJoined = false;
};

} // namespace wyn::test
