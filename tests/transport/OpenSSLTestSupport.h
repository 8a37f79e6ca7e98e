// Shared pieces of the OpenSSL tests: running a scenario in a forked process (the binding's state is
// process-wide), fake OpenSSL libraries built at test time, certificate fixtures made with the openssl
// command, and two contexts shaking hands over memory buffers.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include "transport/wynIdSSLOpenSSL.h"

namespace wyn::test {

// Runs aBody in a forked child and returns what it returned ("exception: ..." when it raised,
// "crashed: ..." when the child died). The child starts from an unloaded binding.
std::string InChild(const std::function<std::string()>& aBody);

// A fake OpenSSL library: a shared object exporting every name (each a function returning 0, except
// the version functions, which return aVersion). Built with the C compiler the project was configured
// with. Returns false (with the compiler's output in aLog) on failure.
bool BuildFakeLibrary(const std::string& aPath, const std::vector<std::string>& aNames,
                      unsigned long aVersion, std::string& aLog);
// The names one library of a generation must export, as the binding's table says, without aLeaveOut.
std::vector<std::string> RequiredNames(uint8_t aGeneration, bool aSslLibrary,
                                       const std::vector<std::string>& aLeaveOut = {});

// Certificates made once per test program in a temporary folder:
// root (CA) -> intermediate (CA) -> leaf "localhost" (valid about 10000 days, 20-byte serial);
// another root ("other") with a client certificate of its own; a client certificate under root.
struct TCertFixtures {
    std::string Dir;
    std::string RootCert, RootKey;
    std::string InterCert;
    std::string LeafCert, LeafKey, LeafEncKey; // LeafEncKey: pass phrase LeafKeyPass
    std::string Chain;                         // leaf then intermediate
    std::string Pfx;                           // leaf, key and intermediate; pass phrase PfxPass
    std::string DHParams;
    std::string OtherRootCert, OtherClientCert, OtherClientKey;
    std::string ClientCert, ClientKey;
    std::string Error; // why the fixtures could not be made (empty when they were)
    static constexpr const char* LeafKeyPass = "secret";
    static constexpr const char* PfxPass = "p12pass";
    static constexpr const char* LeafSerialHex = "0102030405060708090a0b0c0d0e0f1011121314";
};
const TCertFixtures& CertFixtures();

// Runs `openssl x509 -noout <args> -in aCert` and returns its output.
std::string OpenSSLX509(const std::string& aCert, const std::vector<std::string>& aArgs);

// An I/O handler stand-in for the callbacks: answers passwords, records status lines, decides peers.
class TTestHandler : public TObject, public IIdSSLOpenSSLCallbackHelper {
public:
    std::function<std::string(bool aIsWrite)> OnPassword;
    std::function<bool(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError)> OnVerify;
    std::vector<std::string> Status;
    int PasswordCalls = 0;

    std::string ProvidePassword(bool aIsWrite) override;
    void ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet, const std::string& aStatus) override;
    bool ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) override;
    TIdSSLIOHandlerSocketOpenSSL* OwningIOHandler() override { return nullptr; }
};

// A TLS socket stand-in attached to a session.
class TTestSession : public detail::ISSLSessionObject {
public:
    TObject* Parent = nullptr;
    TIdSSLContext* Context = nullptr;
    std::function<void(TStringList& aProtocols, std::string& aProtocol)> OnALPNSelect;
    std::vector<std::string> OfferedProtocols; // what the last ALPN selection saw
    bool ALPNSelectRaised = false;

    TObject* SessionParent() const override { return Parent; }
    TIdSSLContext* SessionContext() const override { return Context; }
    void NotifyALPNSelect(TStringList& aProtocols, std::string& aProtocol) override;
    const std::string& KeepALPNProtocol(const std::string& aProtocol) override;

private:
    std::string FKept;
};

// One session over a pair of memory BIOs.
class TMemorySession {
public:
    TMemorySession(TIdSSLContext& aContext, bool aServer, TTestSession* aObject);
    ~TMemorySession();
    TMemorySession(const TMemorySession&) = delete;
    TMemorySession& operator=(const TMemorySession&) = delete;
    SSL* Ssl() const { return FSsl; }
    // One handshake step: 1 done, 0 wants more, -1 failed.
    int Step();
    int LastError() const { return FLastError; }
    std::string TakeOutput();
    void Feed(const std::string& aBytes);

private:
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;
    BIO* FOut = nullptr;
    int FLastError = 0;
};

// Shakes hands between a client and a server session until both finish or one fails; true when both
// finished. The sessions' callbacks may raise: the caller sees what RaiseCallbackException raises.
bool Handshake(TMemorySession& aClient, TMemorySession& aServer);

// OpenSSL's own values of the constants the binding declares (from OpenSSL's headers).
std::vector<std::pair<std::string, long long>> SystemOpenSSLConstants();

} // namespace wyn::test
