// The SChannel TLS engine: a procedural TLS client over the platform's security provider
// (platform/os/SSPI.h) on one connected, blocking socket per session. SChannelConnect runs the whole
// client handshake and returns a session (TSSLInfo); the session then encrypts and sends, receives and
// decrypts, reports the negotiated ALPN protocol and the connection details, and is closed by
// SChannelClose (which never closes the socket).
//
// Failures are reported by results (nil, false, -1, or 0 or less for socket results), never raised,
// except that the binding's library load raises; the last error text, code and certificate status
// are kept per thread and read right after the failed call.
//
// Threads: a session belongs to one connection. Its reader and its writer may use it at once (reads
// touch the receive buffers, writes the send buffer, and the provider takes their context calls in
// turn); every other call, a renegotiation the peer asks for included, wants one thread at a time.
// Loading and unloading the provider are serialized.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/wynSocket_Classes.h"
#include "platform/os/SSPI.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"

namespace wyn {

class TStream;

// ---------------------------------------------------------------------------------------------------
// Algorithm identifiers (for CipherList and the connection details).

struct TwynSChannelAlgorithm {
    const char* Name;
    ALG_ID Value;
};
// The 50 identifiers with their platform values, in table order.
const std::vector<TwynSChannelAlgorithm>& SChannelAlgorithms();
// Exact, case-sensitive name lookup (first match); false when the name is not in the table.
bool SChannelAlgorithmId(const std::string& aName, ALG_ID& aId);
// The first name with that value; empty when there is none.
std::string SChannelAlgorithmName(ALG_ID aId);

// ---------------------------------------------------------------------------------------------------
// Classes.

// The client certificate settings the IO handler passes in.
class TwynSChannelCertificate : public TPersistent {
public:
    std::string CertFilePassword;                                   // password of the PFX file
    std::string CertHash;                                           // SHA-1 thumbprint, 40 hex digits
    std::string CertFile;                                           // PFX file of the certificate
    TwynSChannelCertStoreName CertStoreName = scsnMY;               // store holding CertHash
    TwynSChannelCertStorePath CertStorePath = scspStoreCurrentUser; // user or machine stores
    bool VerifyCertificate = false;                                 // verify the server's chain
    void Assign(const TPersistent* Source) override;
};

// A block of bytes read from a stream or a file.
class TwynSChannelStream : public TObject {
public:
    const uint8_t* Data() const { return FData.data(); }
    int32_t DataSize() const { return int32_t(FData.size()); }
    // From the stream's position to its end, replacing the old block.
    void LoadFromStream(TStream* aSource);
    // Raises the file stream's error when the file cannot be opened.
    void LoadFromFile(const std::string& aFileName);

private:
    TBytes FData;
};

// The negotiated protocol and algorithms of a session.
class TwynSChannelConnectionInfo : public TObject {
public:
    TwsTLSVersions Protocol() const { return FProtocol; }
    const std::string& Cipher() const { return FCipher; }
    const std::string& Hash() const { return FHash; }
    const std::string& Exchange() const { return FExchange; }
    uint32_t CiperStrength = 0;
    uint32_t HashStrength = 0;
    uint32_t ExchangeStrength = 0;

    // From the platform's values: the protocol bit, and identifiers named by the algorithm table
    // (empty when not in it).
    virtual void SetProtocol(uint32_t aValue);
    virtual void SetCipher(ALG_ID aValue);
    virtual void SetHash(ALG_ID aValue);
    virtual void SetExchange(ALG_ID aValue);

private:
    TwsTLSVersions FProtocol = tlsUndefined;
    std::string FCipher, FHash, FExchange;
    ALG_ID FCipherId = 0;
    ALG_ID FHashId = 0;
    ALG_ID FExchangeId = 0;
};

// ---------------------------------------------------------------------------------------------------
// Sessions.

enum TSSLInitItem { iCredentials, iContext };
// Which provider handles a session holds.
struct TSSLInit {
    uint8_t Bits = 0;
    bool Has(TSSLInitItem aItem) const { return (Bits >> aItem) & 1; }
    void Include(TSSLInitItem aItem) { Bits |= uint8_t(1u << aItem); }
    void Clear() { Bits = 0; }
};

struct TSSLInfo;
// Called with the session and its UserData before client credentials are looked for by issuer.
using TCredentialsCallBack = std::function<void(TSSLInfo* SSL, void* UserData)>;

struct TSSLInfo {
    TSSLInit Init;
    // Last status of this session's own steps; a connection's reader and writer both set it.
    std::atomic<uint32_t> Error{0};
    TCredentialsCallBack CredentialsCallBack;
    void* UserData = nullptr;
    intptr_t Socket = -1; // the connected socket; never closed here
    std::string Servername;
    void* CredentialsPtr = nullptr;
    SCHANNEL_CRED CredentialsLegacy{};
    SCH_CREDENTIALS Credentials{};
    TLS_PARAMETERS TlsParameters{};      // the one entry Credentials refers to
    std::vector<ALG_ID> SupportedAlgs;   // what CredentialsLegacy's algorithm list points at
    PCCERT_CONTEXT ClientCert = nullptr; // the credentials' client certificate (owned)
    CredHandle CredentialsHandle{};
    CtxtHandle Context{};
    TBytes RecvBuffer;
    int32_t RecvCount = 0;
    TBytes DataBuffer;
    int32_t DataCount = 0;
    int32_t DataStart = 0;
    TSecPkgContextStreamSizes BuffSizes{};
    TBytes SendBuffer;
    TwsTLSVersions Version = tlsUndefined;
    TStrings* ALPNProtocols = nullptr; // the caller's list, not owned
    TSecPkgContext_ApplicationProtocol alpn_result{};
    bool CertVerify = false;
    std::string CertHash;
    std::string CertFile;
    std::string CertFilePassword;
    TwynSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    TwynSChannelCertStoreName CertStoreName = scsnMY;
    std::string CipherList;
    std::unique_ptr<TwynSChannelConnectionInfo> ConnectionInfo;
};

// Loads the provider once (later calls answer true at once); false leaves it unloaded for a retry.
bool SChannelLoad();
void SChannelUnload();
// Runs the client handshake on the connected socket; the session, or null (last error set).
TSSLInfo* SChannelConnect(intptr_t Socket, const TwynSChannelCertificate* Certificate,
                          const std::string& ServerName, const std::string& CipherList,
                          TStrings* ALPNProtocols, TwsTLSVersions Version);
void SChannelSetCredentialsCallback(TSSLInfo* SSL, TCredentialsCallBack CallBack, void* UserData);
// True when decrypted data is available, waiting up to ms for encrypted bytes when none are held.
bool SChannelReadable(TSSLInfo* SSL, int32_t ms);
// Up to Length decrypted bytes; 0 or less is the fill's result (0: the peer closed the socket).
int32_t SChannelRead(TSSLInfo* SSL, void* Buffer, int32_t Length);
// Encrypts and sends; the count of plaintext bytes taken, or the failing result.
int32_t SChannelWrite(TSSLInfo* SSL, const void* Buffer, int32_t Length);
std::string SChannelGetALPN(TSSLInfo* SSL);
TwynSChannelConnectionInfo* SChannelGetConnectionInfo(TSSLInfo* SSL);
void SChannelClose(TSSLInfo* SSL);

// This thread's last error text, code and certificate status (the last chain policy result).
std::string SChannelLastErrorText();
uint32_t SChannelLastError();
uint32_t SChannelLastCertStatus();

namespace detail {
// The decrypt step: the count of decrypted bytes held, 0 or less on failure or close.
int32_t SChannelFill(TSSLInfo* SSL, int32_t ms);
// Whether the platform is older than 10.0.20348 (the version probe, computed once).
bool OlderThan20348();
// Reads a kernel file's version: false when it cannot be read.
bool ReadFileVersion(const std::string& aPath, uint32_t& aMajor, uint32_t& aBuild);
// Tests: answer the probe with this value instead (nullopt: probe again as usual).
void OverrideOlderThan20348(std::optional<bool> aOlder);
} // namespace detail

} // namespace wyn
