/*
 * Offers a Windows-style security interface for TLS clients on top of OpenSSL functions reached
 * through a loaded table. SSPILoadLibrary fills that table, SSPIGetProcAddress then hands out the
 * function table, and through it a caller acquires credentials, runs the handshake with repeated
 * Initialize calls, and encrypts or decrypts records. OpenSSL never touches a socket here: bytes
 * pass between the caller's buffers and a pair of memory BIOs in each context. Handles carry a tag
 * and a pointer that is looked up in a locked set before use, and they live until the caller frees
 * them.
 */
#include "platform/os/SSPI.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/os/SSPIInternal.h"

namespace wyn {

namespace detail {

// ---------------------------------------------------------------------------------------------------
// The backing and the library-shaped loading.

namespace {

// Guards gLoader, gLoaded and the filling of gTable. It is not recursive and is held while the
// loader runs, so a loader must not call SSPILoadLibrary or the functions that set or reset the
// backing.
std::mutex gLoadLock;
TSSPIBackendLoader gLoader;
TSSPIOpenSSL gTable{};
bool gLoaded = false;
thread_local std::string tLastErrorText;

// What a module handle points at: one tag per known library.
struct TModule {
    const char* Name;
};
TModule gCrypt32{"crypt32.dll"};
TModule gSecur32{"secur32.dll"};

} // namespace

// Returned without a lock, so callers need SSPILoadLibrary to have succeeded first; until then the
// entries are zero.
TSSPIOpenSSL& Ossl() {
    return gTable;
}

void SetSSPILastErrorText(const std::string& aText) {
    tLastErrorText = aText;
}

// Only the flag is dropped: the table keeps its entries until the next SSPILoadLibrary runs the
// loader again and replaces them, and contexts still alive go on calling through it.
void ResetSSPIBackend() {
    std::lock_guard<std::mutex> lock(gLoadLock);
    gLoaded = false;
}

} // namespace detail

void SetSSPIBackendLoader(TSSPIBackendLoader aLoader) {
    std::lock_guard<std::mutex> lock(detail::gLoadLock);
    detail::gLoader = std::move(aLoader);
}

std::string SSPIGetLastErrorText() {
    return detail::tLastErrorText;
}

void* SSPILoadLibrary(const std::string& aName) {
    using namespace detail;
    // The match is exact, including case; both names lead to the same OpenSSL table, so loading
    // either one makes the other ready.
    TModule* module = aName == gCrypt32.Name ? &gCrypt32 : aName == gSecur32.Name ? &gSecur32 : nullptr;
    if (!module) {
        SetSSPILastErrorText("The specified module could not be found.");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gLoadLock);
    if (gLoaded) return module;
    if (!gLoader) {
        SetSSPILastErrorText("The specified module could not be found.");
        return nullptr;
    }
    // Filled aside and copied only on success, so a failed loader cannot leave a half-filled
    // gTable; gLoaded stays false and the next call tries again.
    TSSPIOpenSSL table{};
    std::string error;
    if (!gLoader(table, error)) {
        SetSSPILastErrorText(error);
        return nullptr;
    }
    gTable = table;
    gLoaded = true;
    return module;
}

void SSPIFreeLibrary(void* /*aModule*/) {
    // The backing stays loaded for the process: other handles may still use it.
}

// ---------------------------------------------------------------------------------------------------
// Handles.

namespace {

using namespace detail;

constexpr uintptr_t kCredentialsTag = 0x43524544; // "CRED"
constexpr uintptr_t kContextTag = 0x43545854;     // "CTXT"

// The negotiation settings of a credentials handle.
struct TCredState {
    int MinVersion = 0; // 0: the library's choice
    int MaxVersion = 0;
    std::string Ciphers; // OpenSSL cipher string; empty: the library's default
    TSSPICertRef Cert;   // client certificate with its key, or null
};

struct TCredentials {
    std::shared_ptr<TCredState> State;
};

// One TLS client session over a pair of memory BIOs.
struct TContext {
    TContext() = default;
    TContext(const TContext&) = delete;
    TContext& operator=(const TContext&) = delete;
    ~TContext() {
        if (Ssl) Ossl().SSL_free(Ssl); // frees both BIOs
        if (Ctx) Ossl().SSL_CTX_free(Ctx);
    }
    SSL_CTX* Ctx = nullptr;
    SSL* Ssl = nullptr;
    // Named from the session's side: Initialize and Decrypt write the peer's records into In,
    // while TakeOutput and Encrypt drain what the session produced from Out. Both belong to Ssl
    // once SSL_set_bio has run.
    BIO* In = nullptr;
    BIO* Out = nullptr;
    TSSPICertRef LookupCert; // what the certificate callback hands over
    bool CertAsked = false;  // the request for credentials was answered once already
    bool Suspended = false;  // the handshake waits for credentials
    bool AlpnOffered = false;
    std::string PendingOut; // handshake bytes for the next output token; Lock while connected
    // A connection's reader decrypts while its writer encrypts; the session underneath takes one
    // thread at a time, so the two calls take turns.
    std::mutex Lock;
};

std::mutex gHandleLock;
std::unordered_set<void*> gContexts;
std::unordered_set<void*> gCredentials;

// Checks the tag first, so a credentials handle passed by mistake is refused, then looks the
// pointer up as a plain value; one that is not in the set is refused without being dereferenced.
// The lock ends with this function, so a context must not be deleted while another call is using
// it.
TContext* ContextOf(const CtxtHandle* h) {
    if (!h || h->dwUpper != kContextTag) return nullptr;
    std::lock_guard<std::mutex> lock(gHandleLock);
    void* p = reinterpret_cast<void*>(h->dwLower);
    return gContexts.count(p) ? static_cast<TContext*>(p) : nullptr;
}

TCredentials* CredentialsOf(const CredHandle* h) {
    if (!h || h->dwUpper != kCredentialsTag) return nullptr;
    std::lock_guard<std::mutex> lock(gHandleLock);
    void* p = reinterpret_cast<void*>(h->dwLower);
    return gCredentials.count(p) ? static_cast<TCredentials*>(p) : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Settings from the credentials records.

// One protocol of the enabled-protocols mask: its client and server bits and OpenSSL's version.
struct TProtocolBits {
    uint32_t Bits;
    int Version;
};
// Kept in ascending version order, which BoundsOfMask depends on: the first match becomes the
// minimum and the last one the maximum.
constexpr TProtocolBits kProtocols[] = {
    {0x30, 0x0300}, {0xC0, 0x0301}, {0x300, 0x0302}, {0xC00, 0x0303}, {0x3000, 0x0304}};

// Version bounds of an enabled mask; false when it enables nothing known.
bool BoundsOfMask(uint32_t aEnabled, int& aMin, int& aMax) {
    aMin = aMax = 0;
    for (const auto& p : kProtocols) {
        // Either bit of a pair is enough. A mask of 0xC00 | 0x3000 skips the first three rows and
        // yields 0x0303 as minimum and 0x0304 as maximum.
        if (!(aEnabled & p.Bits)) continue;
        if (!aMin) aMin = p.Version;
        aMax = p.Version;
    }
    return aMin != 0;
}

// Algorithm identifiers mapped best-effort to OpenSSL cipher-string terms, by the part of a cipher suite
// they restrict.
struct TAlgTerm {
    ALG_ID Id;
    int Part; // 0 bulk cipher, 1 MAC, 2 key exchange, 3 authentication
    const char* Term;
};
constexpr TAlgTerm kAlgTerms[] = {{0x660E, 0, "AES128"}, {0x6610, 0, "AES256"}, {0x6611, 0, "AES"},
                                  {0x6603, 0, "3DES"},   {0x6601, 0, "DES"},    {0x6801, 0, "RC4"},
                                  {0x6602, 0, "RC2"},    {0x8004, 1, "SHA1"},   {0x800C, 1, "SHA256"},
                                  {0x800D, 1, "SHA384"}, {0x8003, 1, "MD5"},    {0xA400, 2, "kRSA"},
                                  {0xAA02, 2, "kDHE"},   {0xAE06, 2, "kECDHE"}, {0xAA05, 2, "kECDHE"},
                                  {0x2400, 3, "aRSA"},   {0x2203, 3, "aECDSA"}, {0x2200, 3, "aDSS"}};

// The suites whose every restricted part is one of the listed algorithms: the cross product of the
// parts, each term joined by "+" and the alternatives by ":". Empty when nothing maps.
std::string CipherStringOf(const ALG_ID* aAlgs, uint32_t aCount) {
    // One list per part. For 0x660E, 0x6610 and 0xAE06 part 0 holds AES128 and AES256, part 2
    // holds kECDHE, and the result is AES128+kECDHE:AES256+kECDHE. Identifiers that are not in the
    // table are passed over, and a term that two identifiers share is listed once.
    std::vector<std::string> parts[4];
    for (uint32_t i = 0; i < aCount; ++i)
        for (const auto& t : kAlgTerms)
            if (t.Id == aAlgs[i]) {
                auto& list = parts[t.Part];
                if (std::find(list.begin(), list.end(), t.Term) == list.end()) list.push_back(t.Term);
            }
    std::vector<std::string> combos{""};
    for (auto& part : parts) {
        if (part.empty()) continue;
        std::vector<std::string> next;
        for (const auto& c : combos)
            for (const auto& term : part)
                next.push_back(c.empty() ? term : c + "+" + term);
        combos.swap(next);
    }
    std::string out;
    for (const auto& c : combos) {
        if (c.empty()) continue;
        if (!out.empty()) out += ":";
        out += c;
    }
    return out;
}

SECURITY_STATUS CertFromCredList(uint32_t aCount, PCCERT_CONTEXT* aList, TSSPICertRef& aCert) {
    // No certificate is a valid choice: the credentials are anonymous and aCert stays null. Only
    // the first entry of a longer list is used.
    if (aCount == 0 || !aList) return SEC_E_OK;
    const TSSPICertRef* ref = CertOf(aList[0]);
    if (!ref || !*ref) return SEC_E_UNKNOWN_CREDENTIALS;
    // A certificate without its private key cannot sign the handshake.
    if (!(*ref)->Key) return SecStatus(0x8009030E); // SEC_E_NO_CREDENTIALS
    aCert = *ref;
    return SEC_E_OK;
}

// Turns the caller's credentials record into a TCredState and registers a handle for it. Nothing
// is registered until the whole record has been accepted, so an error return leaves phCredential
// untouched. Without a record all settings keep their defaults.
SECURITY_STATUS SEC_ENTRY_Acquire(const char* /*pszPrincipal*/, const char* pszPackage,
                                  uint32_t fCredentialUse, void* /*pvLogonId*/, void* pAuthData,
                                  void* /*pGetKeyFn*/, void* /*pvGetKeyArgument*/, CredHandle* phCredential,
                                  TimeStamp* ptsExpiry) {
    if (!phCredential) return SEC_E_INVALID_PARAMETER;
    if (!pszPackage || std::strcmp(pszPackage, UNISP_NAME) != 0) return SEC_E_SECPKG_NOT_FOUND;
    // Client side only.
    if (fCredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
    auto state = std::make_shared<TCredState>();
    if (pAuthData) {
        uint32_t version = *static_cast<const uint32_t*>(pAuthData);
        if (version == SCHANNEL_CRED_VERSION) {
            const auto* c = static_cast<const SCHANNEL_CRED*>(pAuthData);
            if (c->grbitEnabledProtocols &&
                !BoundsOfMask(c->grbitEnabledProtocols, state->MinVersion, state->MaxVersion))
                return SEC_E_ALGORITHM_MISMATCH;
            if (c->cSupportedAlgs && c->palgSupportedAlgs) {
                state->Ciphers = CipherStringOf(c->palgSupportedAlgs, c->cSupportedAlgs);
                if (state->Ciphers.empty()) return SEC_E_ALGORITHM_MISMATCH;
            }
            SECURITY_STATUS s = CertFromCredList(c->cCreds, c->paCred, state->Cert);
            if (s != SEC_E_OK) return s;
        } else if (version == SCH_CREDENTIALS_VERSION) {
            const auto* c = static_cast<const SCH_CREDENTIALS*>(pAuthData);
            uint32_t disabled = 0;
            for (uint32_t i = 0; c->pTlsParameters && i < c->cTlsParameters; ++i)
                disabled |= c->pTlsParameters[i].grbitDisabledProtocols;
            // This record lists what to switch off, so the bits of all parameter sets are gathered
            // and inverted: disabling 0x3F0 leaves 0xC00 and 0x3000, bounds 0x0303 to 0x0304. With
            // nothing disabled the library's bounds stand.
            if (disabled && !BoundsOfMask(~disabled, state->MinVersion, state->MaxVersion))
                return SEC_E_ALGORITHM_MISMATCH;
            SECURITY_STATUS s = CertFromCredList(c->cCreds, c->paCred, state->Cert);
            if (s != SEC_E_OK) return s;
        } else {
            return SEC_E_UNKNOWN_CREDENTIALS;
        }
    }
    auto* cred = new TCredentials{std::move(state)};
    {
        std::lock_guard<std::mutex> lock(gHandleLock);
        gCredentials.insert(cred);
    }
    phCredential->dwLower = reinterpret_cast<uintptr_t>(cred);
    phCredential->dwUpper = kCredentialsTag;
    if (ptsExpiry) *ptsExpiry = INT64_MAX;
    return SEC_E_OK;
}

// A context made from these credentials keeps its own settings, but each further Initialize call
// on it still needs a live credentials handle.
SECURITY_STATUS SEC_ENTRY_FreeCredentials(CredHandle* phCredential) {
    TCredentials* cred = CredentialsOf(phCredential);
    if (!cred) return SEC_E_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(gHandleLock);
        gCredentials.erase(cred);
    }
    delete cred;
    phCredential->dwLower = phCredential->dwUpper = 0;
    return SEC_E_OK;
}

// ---------------------------------------------------------------------------------------------------
// Records.

constexpr size_t kRecordHeader = 5;
// The largest TLS ciphertext: 2^14 plus 2048 bytes of expansion.
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr uint32_t kMaxPlaintext = 16384;
// Room behind the plaintext for MAC, padding, tag and a small record OpenSSL may put in front.
constexpr uint32_t kTrailerRoom = 256;

enum class TRecord { Complete, Incomplete, Bad };

// One record at the start of [p, p+n): its whole length in aLength when complete.
TRecord RecordAt(const uint8_t* p, size_t n, size_t& aLength) {
    // Each byte is judged as soon as it is there, so a stream that is not TLS is refused after one
    // or two bytes instead of waiting for a whole header. With n of 0 nothing is read and p may be
    // null.
    if (n >= 1 && (p[0] < 20 || p[0] > 24)) return TRecord::Bad;
    if (n >= 2 && p[1] != 3) return TRecord::Bad;
    if (n < kRecordHeader) return TRecord::Incomplete;
    // The length is big-endian: bytes 0x00 0x20 give a body of 32 and a whole record of 37.
    size_t body = (size_t(p[3]) << 8) | p[4];
    if (body > kMaxRecordBody) return TRecord::Bad;
    // Set for an incomplete record too once its header is there; Decrypt uses this to say how many
    // bytes are missing.
    aLength = kRecordHeader + body;
    return n >= aLength ? TRecord::Complete : TRecord::Incomplete;
}

// Drains everything owed to the peer: PendingOut first, because Decrypt saved it earlier, then
// what the session has left in Out. The records must keep that order, as TLS numbers them in
// sequence.
std::string TakeOutput(TContext& c) {
    std::string out = std::move(c.PendingOut);
    c.PendingOut.clear();
    long pending = Ossl().BIO_ctrl(c.Out, kBioCtrlPending, 0, nullptr);
    if (pending > 0) {
        size_t at = out.size();
        out.resize(at + size_t(pending));
        int n = Ossl().BIO_read(c.Out, out.data() + at, int(pending));
        out.resize(at + size_t(n > 0 ? n : 0));
    }
    return out;
}

// Puts the handshake bytes into the first token buffer of the output descriptor.
SECURITY_STATUS WriteToken(SecBufferDesc* aOutput, uint32_t aFlags, const std::string& aBytes) {
    if (!aOutput || !aOutput->pBuffers || aOutput->cBuffers == 0)
        return aBytes.empty() ? SEC_E_OK : SEC_E_INVALID_PARAMETER;
    // Only the first buffer is used, whatever its type. With ISC_REQ_ALLOCATE_MEMORY the block
    // comes from malloc and the caller gives it back through SEC_ENTRY_FreeBuffer, which calls
    // free; no block is made for an empty token.
    SecBuffer& b = aOutput->pBuffers[0];
    if (aFlags & ISC_REQ_ALLOCATE_MEMORY) {
        b.pvBuffer = nullptr;
        b.cbBuffer = 0;
        if (aBytes.empty()) return SEC_E_OK;
        b.pvBuffer = std::malloc(aBytes.size());
        if (!b.pvBuffer) return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(b.pvBuffer, aBytes.data(), aBytes.size());
        b.cbBuffer = uint32_t(aBytes.size());
        return SEC_E_OK;
    }
    if (b.cbBuffer < aBytes.size() || (!b.pvBuffer && !aBytes.empty())) return SEC_E_BUFFER_TOO_SMALL;
    if (!aBytes.empty()) std::memcpy(b.pvBuffer, aBytes.data(), aBytes.size());
    b.cbBuffer = uint32_t(aBytes.size());
    return SEC_E_OK;
}

// The client-certificate callback: hands over the credentials' certificate, asks the caller once when
// there is none, and goes on without one after that.
int ClientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
    auto* c = static_cast<TContext*>(Ossl().SSL_get_ex_data(ssl, 0));
    if (!c) return 0;
    if (c->LookupCert && c->LookupCert->Cert && c->LookupCert->Key) {
        // OpenSSL takes over one reference to each object it is handed; without these extra
        // references the credentials' own would be released.
        Ossl().X509_up_ref(c->LookupCert->Cert);
        Ossl().EVP_PKEY_up_ref(c->LookupCert->Key);
        *x509 = c->LookupCert->Cert;
        *pkey = c->LookupCert->Key;
        return 1;
    }
    // Minus one makes SSL_do_handshake stop with the X509 lookup error, which HandshakeStep turns
    // into WantCredentials. When the caller resumes, OpenSSL calls here again; with CertAsked set
    // and still no certificate, 0 lets the handshake go on without one.
    if (!c->CertAsked) {
        c->CertAsked = true;
        c->Suspended = true;
        return -1;
    }
    return 0;
}

// The protocol list of a SEC_APPLICATION_PROTOCOLS block, in ALPN wire form.
std::string AlpnOfInput(const SecBufferDesc* aInput) {
    if (!aInput || !aInput->pBuffers) return {};
    for (uint32_t i = 0; i < aInput->cBuffers; ++i) {
        const SecBuffer& b = aInput->pBuffers[i];
        // Ten bytes come before the list: two 32-bit fields and a 16-bit list size. A block
        // shorter than that is passed over, while one with another extension or a list running
        // past the buffer gives no protocols.
        if (b.BufferType != SECBUFFER_APPLICATION_PROTOCOLS || !b.pvBuffer || b.cbBuffer < 10) continue;
        const auto* p = static_cast<const uint8_t*>(b.pvBuffer);
        uint32_t ext, listsSize;
        uint16_t listSize;
        std::memcpy(&listsSize, p, 4);
        std::memcpy(&ext, p + 4, 4);
        std::memcpy(&listSize, p + 8, 2);
        if (ext != SecApplicationProtocolNegotiationExt_ALPN || size_t(listSize) + 10 > b.cbBuffer) return {};
        return std::string(reinterpret_cast<const char*>(p + 10), listSize);
    }
    return {};
}

// Builds a client session ready for its first handshake step but does not register it; an early
// return destroys c and with it what was made so far.
SECURITY_STATUS NewContext(const TCredState& aCred, const char* aTarget, const SecBufferDesc* aInput,
                           std::unique_ptr<TContext>& aOut) {
    TSSPIOpenSSL& o = Ossl();
    auto c = std::make_unique<TContext>();
    o.ERR_clear_error();
    c->Ctx = o.SSL_CTX_new(o.TLS_client_method());
    if (!c->Ctx) return SEC_E_INTERNAL_ERROR;
    // The chain policy step of the caller is the only certificate check.
    o.SSL_CTX_set_verify(c->Ctx, 0, nullptr);
    if (aCred.MinVersion) o.SSL_CTX_ctrl(c->Ctx, kSslCtrlSetMinProtoVersion, aCred.MinVersion, nullptr);
    if (aCred.MaxVersion) o.SSL_CTX_ctrl(c->Ctx, kSslCtrlSetMaxProtoVersion, aCred.MaxVersion, nullptr);
    if (!aCred.Ciphers.empty() && o.SSL_CTX_set_cipher_list(c->Ctx, aCred.Ciphers.c_str()) != 1) {
        o.ERR_clear_error();
        return SEC_E_ALGORITHM_MISMATCH;
    }
    o.SSL_CTX_set_client_cert_cb(c->Ctx, ClientCertCallback);
    std::string alpn = AlpnOfInput(aInput);
    if (!alpn.empty()) {
        // 0 is success here.
        if (o.SSL_CTX_set_alpn_protos(c->Ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                                      unsigned(alpn.size())) != 0)
            return SEC_E_INVALID_PARAMETER;
        c->AlpnOffered = true;
    }
    c->Ssl = o.SSL_new(c->Ctx);
    c->In = o.BIO_new(o.BIO_s_mem());
    c->Out = o.BIO_new(o.BIO_s_mem());
    if (!c->Ssl || !c->In || !c->Out) {
        // SSL_set_bio has not run yet, so the BIOs still belong to this function; the TContext
        // destructor frees only Ssl and Ctx.
        if (c->In) o.BIO_free(c->In);
        if (c->Out) o.BIO_free(c->Out);
        c->In = c->Out = nullptr;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    o.SSL_set_bio(c->Ssl, c->In, c->Out);
    // The certificate callback gets only the SSL pointer and finds its context here. The address
    // stays valid when c is moved, as the object itself does not move.
    o.SSL_set_ex_data(c->Ssl, 0, c.get());
    o.SSL_set_connect_state(c->Ssl);
    std::string target = aTarget ? aTarget : "";
    // Server name indication carries host names only, never addresses.
    bool isAddress =
        target.find_first_not_of("0123456789.") == std::string::npos || target.find(':') != std::string::npos;
    // Digits and dots alone count as an IPv4 address and any colon as IPv6, so such targets, like
    // an empty one, send no name.
    if (!target.empty() && !isAddress)
        o.SSL_ctrl(c->Ssl, kSslCtrlSetTlsextHostname, 0, const_cast<char*>(target.c_str()));
    c->LookupCert = aCred.Cert;
    if (aCred.Cert) {
        o.SSL_use_certificate(c->Ssl, aCred.Cert->Cert);
        o.SSL_use_PrivateKey(c->Ssl, aCred.Cert->Key);
    }
    aOut = std::move(c);
    return SEC_E_OK;
}

enum class TStep { Done, WantMore, WantCredentials, Failed };

// Runs the handshake as far as the bytes in In allow. The error queue is emptied before the call
// because SSL_get_error also looks at it: an old entry would turn a plain want-read into a
// failure.
TStep HandshakeStep(TContext& c) {
    Ossl().ERR_clear_error();
    int r = Ossl().SSL_do_handshake(c.Ssl);
    if (r == 1) return TStep::Done;
    int e = Ossl().SSL_get_error(c.Ssl, r);
    Ossl().ERR_clear_error();
    if (e == kSslErrorWantRead || e == kSslErrorWantWrite) return TStep::WantMore;
    if (e == kSslErrorWantX509Lookup) return TStep::WantCredentials;
    return TStep::Failed;
}

// Points the second input buffer at the unread tail of the first, without copying, so it is valid
// only as long as the caller's input. With everything used the buffer is left as it came.
void SetExtra(SecBufferDesc* aInput, const uint8_t* aData, size_t aTotal, size_t aUsed) {
    if (!aInput || aInput->cBuffers < 2 || !aInput->pBuffers) return;
    SecBuffer& b = aInput->pBuffers[1];
    if (aUsed < aTotal) {
        b.BufferType = SECBUFFER_EXTRA;
        b.cbBuffer = uint32_t(aTotal - aUsed);
        b.pvBuffer = const_cast<uint8_t*>(aData) + aUsed;
    }
}

// Makes one handshake move. A null or zeroed phContext starts a session and returns its first
// message; otherwise the caller's bytes are fed in and the answer is returned, until SEC_E_OK says
// the handshake is done. The same entry also resumes after a request for credentials and passes on
// answers that Decrypt saved.
SECURITY_STATUS SEC_ENTRY_Initialize(CredHandle* phCredential, CtxtHandle* phContext,
                                     const char* pszTargetName, uint32_t fContextReq, uint32_t /*Reserved1*/,
                                     uint32_t /*TargetDataRep*/, SecBufferDesc* pInput,
                                     uint32_t /*Reserved2*/, CtxtHandle* phNewContext, SecBufferDesc* pOutput,
                                     uint32_t* pfContextAttr, TimeStamp* ptsExpiry) {
    TCredentials* cred = CredentialsOf(phCredential);
    if (!cred) return SEC_E_INVALID_HANDLE;
    if (pfContextAttr) *pfContextAttr = fContextReq;
    if (ptsExpiry) *ptsExpiry = INT64_MAX;
    bool first = !phContext || (phContext->dwLower == 0 && phContext->dwUpper == 0);
    if (first) {
        if (!phNewContext) return SEC_E_INVALID_PARAMETER;
        std::unique_ptr<TContext> c;
        SECURITY_STATUS s = NewContext(*cred->State, pszTargetName, pInput, c);
        if (s != SEC_E_OK) return s;
        if (HandshakeStep(*c) != TStep::WantMore) return SEC_E_INTERNAL_ERROR;
        s = WriteToken(pOutput, fContextReq, TakeOutput(*c));
        if (s != SEC_E_OK) return s;
        // Released only after the token has been written, so the error returns above still free
        // the context.
        TContext* raw = c.release();
        {
            std::lock_guard<std::mutex> lock(gHandleLock);
            gContexts.insert(raw);
        }
        phNewContext->dwLower = reinterpret_cast<uintptr_t>(raw);
        phNewContext->dwUpper = kContextTag;
        return SEC_I_CONTINUE_NEEDED;
    }
    TContext* c = ContextOf(phContext);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (phNewContext && phNewContext != phContext) *phNewContext = *phContext;

    const uint8_t* data = nullptr;
    size_t size = 0;
    if (pInput && pInput->pBuffers && pInput->cBuffers >= 1 && pInput->pBuffers[0].pvBuffer) {
        data = static_cast<const uint8_t*>(pInput->pBuffers[0].pvBuffer);
        size = pInput->pBuffers[0].cbBuffer;
    }

    // An established session: what follows belongs to the data stream, and any handshake answer the
    // session owes (a key update) goes out now.
    if (!c->Suspended && Ossl().SSL_is_init_finished(c->Ssl)) {
        SetExtra(pInput, data, size, 0);
        SECURITY_STATUS s = WriteToken(pOutput, fContextReq, TakeOutput(*c));
        return s;
    }

    size_t used = 0;
    TStep step = TStep::WantMore;
    if (c->Suspended) {
        // The caller answered the request for credentials (maybe with the same ones).
        c->Suspended = false;
        c->LookupCert = cred->State->Cert;
        step = HandshakeStep(*c);
    } else {
        // Nothing has been consumed when the first record is still partial, so the caller can
        // repeat the call with the same bytes and more behind them.
        size_t len = 0;
        TRecord r = RecordAt(data, size, len);
        if (r == TRecord::Bad) return SEC_E_ILLEGAL_MESSAGE;
        if (r == TRecord::Incomplete) return SEC_E_INCOMPLETE_MESSAGE;
    }
    // One record at a time, so that the session never reads past the end of its handshake.
    while (step == TStep::WantMore) {
        size_t len = 0;
        TRecord r = RecordAt(data + used, size - used, len);
        if (r == TRecord::Bad) {
            step = TStep::Failed;
            break;
        }
        // With records of 90 and 1200 bytes and 3 bytes of a third, the loop ends with used at
        // 1290 and SetExtra reports those 3; had the first record finished the handshake, 1203
        // would be left over.
        if (r == TRecord::Incomplete) break;
        Ossl().BIO_write(c->In, data + used, int(len));
        used += len;
        step = HandshakeStep(*c);
    }
    std::string out = TakeOutput(*c);
    // Written before the failure is reported, because a failed handshake may have left an alert
    // for the peer.
    SECURITY_STATUS s = WriteToken(pOutput, fContextReq, out);
    if (step == TStep::Failed) return SEC_E_ILLEGAL_MESSAGE;
    if (s != SEC_E_OK) return s;
    SetExtra(pInput, data, size, used);
    switch (step) {
    case TStep::Done:
        return SEC_E_OK;
    case TStep::WantCredentials:
        return SEC_I_INCOMPLETE_CREDENTIALS;
    default:
        return SEC_I_CONTINUE_NEEDED;
    }
}

SECURITY_STATUS SEC_ENTRY_Delete(CtxtHandle* phContext) {
    TContext* c = ContextOf(phContext);
    if (!c) return SEC_E_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(gHandleLock);
        gContexts.erase(c);
    }
    delete c;
    // Zeroed, so a second delete is refused and Initialize would treat the handle as a new
    // session.
    phContext->dwLower = phContext->dwUpper = 0;
    return SEC_E_OK;
}

// ---------------------------------------------------------------------------------------------------
// Attributes.

struct TAlgName {
    const char* Fragment;
    ALG_ID Id;
};

ALG_ID CipherAlg(const std::string& n) {
    static const TAlgName k[] = {{"AES256", 0x6610},  {"AES_256", 0x6610},  {"AES128", 0x660E},
                                 {"AES_128", 0x660E}, {"DES-CBC3", 0x6603}, {"RC4", 0x6801}};
    for (const auto& a : k)
        if (n.find(a.Fragment) != std::string::npos) return a.Id;
    return 0;
}

ALG_ID HashAlg(const std::string& n, uint32_t& aBits) {
    auto ends = [&](const char* s) {
        size_t l = std::strlen(s);
        return n.size() >= l && n.compare(n.size() - l, l, s) == 0;
    };
    // The suffix decides: ECDHE-RSA-AES128-GCM-SHA256 gives 256 bits and 0x800C, AES128-SHA gives
    // 160 bits and 0x8004. A name without such an ending gives 0 for both.
    if (ends("SHA384")) return aBits = 384, 0x800D;
    if (ends("SHA256")) return aBits = 256, 0x800C;
    if (ends("SHA")) return aBits = 160, 0x8004;
    if (ends("MD5")) return aBits = 128, 0x8003;
    return aBits = 0, 0;
}

ALG_ID ExchangeAlg(const std::string& n) {
    // TLS 1.3 names carry no key exchange and are grouped with ECDHE. A name without a known
    // prefix, such as AES128-SHA, falls through to the last line, the same number that kAlgTerms
    // maps to kRSA.
    if (n.rfind("TLS_", 0) == 0 || n.rfind("ECDHE", 0) == 0) return 0xAE06;
    if (n.rfind("DHE", 0) == 0 || n.rfind("EDH", 0) == 0) return 0xAA02;
    return 0xA400;
}

uint32_t ProtocolBit(int aVersion) {
    switch (aVersion) {
    case 0x0300:
        return SP_PROT_SSL3_CLIENT;
    case 0x0301:
        return SP_PROT_TLS1_0_CLIENT;
    case 0x0302:
        return SP_PROT_TLS1_1_CLIENT;
    case 0x0303:
        return SP_PROT_TLS1_2_CLIENT;
    case 0x0304:
        return SP_PROT_TLS1_3_CLIENT;
    default:
        return 0;
    }
}

SECURITY_STATUS SEC_ENTRY_Query(CtxtHandle* phContext, uint32_t ulAttribute, void* pBuffer) {
    TContext* c = ContextOf(phContext);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (!pBuffer) return SEC_E_INVALID_PARAMETER;
    TSSPIOpenSSL& o = Ossl();
    switch (ulAttribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
        // Encrypt and Decrypt rest on the same figures: a caller's send buffer needs 5 + 16384 +
        // 256 = 16645 bytes for the largest message, and Decrypt insists on at least the 4 buffers
        // named here.
        auto* s = static_cast<TSecPkgContextStreamSizes*>(pBuffer);
        *s = {uint32_t(kRecordHeader), kTrailerRoom, kMaxPlaintext, 4, 16};
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        X509* peer = o.SSL_get1_peer_certificate(c->Ssl);
        if (!peer) return SecStatus(0x8009030E); // SEC_E_NO_CREDENTIALS
        TSSPICertRef leaf = MakeCert(peer, nullptr);
        if (!leaf) return SEC_E_INTERNAL_ERROR;
        // The certificates the server sent, for building the chain.
        auto* store = new TSSPIStore;
        if (OPENSSL_STACK* chain = o.SSL_get_peer_cert_chain(c->Ssl)) {
            // The chain is borrowed from the session, so each certificate gets a reference of its
            // own before it goes to MakeCert; the get1 call for the leaf already brought one.
            for (int i = 0; i < o.OPENSSL_sk_num(chain); ++i) {
                auto* x = static_cast<X509*>(o.OPENSSL_sk_value(chain, i));
                o.X509_up_ref(x);
                if (TSSPICertRef r = MakeCert(x, nullptr)) store->Certs.push_back(r);
            }
        }
        auto* ctx =
            reinterpret_cast<TSSPICertContext*>(const_cast<CERT_CONTEXT*>(NewCertContext(leaf, store, 0)));
        ctx->OwnedStore = store;
        *static_cast<PCCERT_CONTEXT*>(pBuffer) = &ctx->Public;
        return SEC_E_OK;
    }
    case SECPKG_ATTR_ISSUER_LIST_EX: {
        auto* out = static_cast<TSecPkgContext_IssuerListInfoEx*>(pBuffer);
        out->aIssuers = nullptr;
        out->cIssuers = 0;
        OPENSSL_STACK* names = o.SSL_get_client_CA_list(c->Ssl);
        int count = names ? o.OPENSSL_sk_num(names) : 0;
        std::vector<std::string> ders;
        for (int i = 0; i < count; ++i) {
            auto* name = static_cast<X509_NAME*>(o.OPENSSL_sk_value(names, i));
            int len = o.i2d_X509_NAME(name, nullptr);
            if (len <= 0) continue;
            std::string der(size_t(len), '\0');
            auto* p = reinterpret_cast<unsigned char*>(der.data());
            o.i2d_X509_NAME(name, &p);
            ders.push_back(std::move(der));
        }
        if (ders.empty()) return SEC_E_OK;
        // Descriptors and names share one block, so that a single SEC_ENTRY_FreeBuffer on aIssuers
        // releases it all. If a descriptor takes 16 bytes, names of 100 and 80 bytes need 212,
        // with the first at offset 32 and the second at 132.
        size_t total = ders.size() * sizeof(CERT_NAME_BLOB);
        for (const auto& d : ders)
            total += d.size();
        auto* block = static_cast<uint8_t*>(std::malloc(total));
        if (!block) return SEC_E_INSUFFICIENT_MEMORY;
        auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
        uint8_t* at = block + ders.size() * sizeof(CERT_NAME_BLOB);
        for (size_t i = 0; i < ders.size(); ++i) {
            std::memcpy(at, ders[i].data(), ders[i].size());
            blobs[i] = {uint32_t(ders[i].size()), at};
            at += ders[i].size();
        }
        out->aIssuers = blobs;
        out->cIssuers = uint32_t(ders.size());
        return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
        auto* out = static_cast<TSecPkgContext_ApplicationProtocol*>(pBuffer);
        std::memset(out, 0, sizeof(*out));
        if (!c->AlpnOffered) return SEC_E_OK;
        out->ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
        const unsigned char* sel = nullptr;
        unsigned int len = 0;
        o.SSL_get0_alpn_selected(c->Ssl, &sel, &len);
        // Without a selection the status keeps the zero from memset while the extension is still
        // filled in; the name has no terminator, so its length must be read from ProtocolIdSize.
        if (sel && len > 0 && len <= sizeof(out->ProtocolId)) {
            out->ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
            out->ProtocolIdSize = uint8_t(len);
            std::memcpy(out->ProtocolId, sel, len);
        }
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
        auto* out = static_cast<TSecPkgContext_ConnectionInfo*>(pBuffer);
        std::memset(out, 0, sizeof(*out));
        const SSL_CIPHER* cipher = o.SSL_get_current_cipher(c->Ssl);
        if (!cipher) return SEC_E_INVALID_HANDLE;
        std::string name = o.SSL_CIPHER_get_name(cipher) ? o.SSL_CIPHER_get_name(cipher) : "";
        out->dwProtocol = ProtocolBit(o.SSL_version(c->Ssl));
        out->aiCipher = CipherAlg(name);
        out->dwCipherStrength = uint32_t(o.SSL_CIPHER_get_bits(cipher, nullptr));
        out->aiHash = HashAlg(name, out->dwHashStrength);
        out->aiExch = ExchangeAlg(name);
        EVP_PKEY* key = nullptr;
        if (o.SSL_ctrl(c->Ssl, kSslCtrlGetPeerTmpKey, 0, &key) > 0 && key) {
            out->dwExchStrength = uint32_t(o.EVP_PKEY_bits(key));
            o.EVP_PKEY_free(key);
        }
        return SEC_E_OK;
    }
    default:
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

// ---------------------------------------------------------------------------------------------------
// Messages.

SecBuffer* FindBuffer(SecBufferDesc* d, uint32_t aType) {
    if (!d || !d->pBuffers) return nullptr;
    for (uint32_t i = 0; i < d->cBuffers; ++i)
        if (d->pBuffers[i].BufferType == aType) return &d->pBuffers[i];
    return nullptr;
}

// Encrypts one message in place. SSL_write puts the finished record into Out, and only then is it
// copied back over the caller's three adjoining buffers, so the plaintext there is overwritten.
SECURITY_STATUS SEC_ENTRY_Encrypt(CtxtHandle* phContext, uint32_t /*fQOP*/, SecBufferDesc* pMessage,
                                  uint32_t /*MessageSeqNo*/) {
    TContext* c = ContextOf(phContext);
    if (!c) return SEC_E_INVALID_HANDLE;
    SecBuffer* header = FindBuffer(pMessage, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = FindBuffer(pMessage, SECBUFFER_DATA);
    SecBuffer* trailer = FindBuffer(pMessage, SECBUFFER_STREAM_TRAILER);
    if (!header || !data || !trailer || !header->pvBuffer || !data->pvBuffer) return SEC_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(c->Lock);
    if (data->cbBuffer > kMaxPlaintext || header->cbBuffer < kRecordHeader) return SEC_E_BUFFER_TOO_SMALL;
    auto* start = static_cast<uint8_t*>(header->pvBuffer);
    // The record is written over header, data and trailer, which must follow each other.
    if (static_cast<uint8_t*>(data->pvBuffer) != start + header->cbBuffer) return SEC_E_INVALID_PARAMETER;
    size_t room = size_t(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer;
    Ossl().ERR_clear_error();
    if (data->cbBuffer > 0 && Ossl().SSL_write(c->Ssl, data->pvBuffer, int(data->cbBuffer)) <= 0) {
        Ossl().ERR_clear_error();
        return SEC_E_INTERNAL_ERROR;
    }
    // The record goes straight from the session's output into the caller's buffer.
    size_t written = 0;
    long pending = Ossl().BIO_ctrl(c->Out, kBioCtrlPending, 0, nullptr);
    if (c->PendingOut.empty() && pending > 0 && size_t(pending) <= room) {
        int n = Ossl().BIO_read(c->Out, start, int(pending));
        written = n > 0 ? size_t(n) : 0;
    } else {
        std::string out = TakeOutput(*c);
        if (out.size() > room) return SEC_E_BUFFER_TOO_SMALL;
        std::memcpy(start, out.data(), out.size());
        written = out.size();
    }
    if (written < kRecordHeader + data->cbBuffer) return SEC_E_INTERNAL_ERROR;
    // The three sizes must add up to what was written, however the bytes are really divided: 1022
    // bytes for 1000 of data become 5, 1000 and a trailer of 17.
    header->cbBuffer = uint32_t(kRecordHeader);
    trailer->cbBuffer = uint32_t(written - kRecordHeader - data->cbBuffer);
    return SEC_E_OK;
}

// Takes one record from the first buffer, decrypts it in place and rewrites the first four buffers
// to describe the result. Input behind the record is not touched; the caller passes it in again
// from the extra buffer.
SECURITY_STATUS SEC_ENTRY_Decrypt(CtxtHandle* phContext, SecBufferDesc* pMessage, uint32_t /*MessageSeqNo*/,
                                  uint32_t* pfQOP) {
    if (pfQOP) *pfQOP = 0;
    TContext* c = ContextOf(phContext);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (!pMessage || !pMessage->pBuffers || pMessage->cBuffers < 4) return SEC_E_INVALID_PARAMETER;
    SecBuffer* b = pMessage->pBuffers;
    if (b[0].BufferType != SECBUFFER_DATA || (!b[0].pvBuffer && b[0].cbBuffer))
        return SEC_E_INVALID_PARAMETER;
    auto* p = static_cast<uint8_t*>(b[0].pvBuffer);
    size_t size = b[0].cbBuffer;
    size_t len = 0;
    TRecord r = RecordAt(p, size, len);
    if (r == TRecord::Bad) return SEC_E_DECRYPT_FAILURE;
    if (r == TRecord::Incomplete) {
        // With 3 bytes the header lacks 2; with 20 bytes of a 37-byte record 17 are missing. The
        // first buffer stays as it was, so the caller can append and retry.
        b[1].BufferType = SECBUFFER_MISSING;
        b[1].cbBuffer = uint32_t((size < kRecordHeader ? kRecordHeader : len) - size);
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    TSSPIOpenSSL& o = Ossl();
    std::lock_guard<std::mutex> hold(c->Lock);
    o.BIO_write(c->In, p, int(len));
    // The plaintext goes in place, behind the record header (the session holds its own copy of the record).
    size_t room = len - kRecordHeader, plain = 0;
    SECURITY_STATUS status = SEC_E_OK;
    for (;;) {
        o.ERR_clear_error();
        // Reads until the session wants more input, as a record without application data, such as
        // a ticket, simply yields none. Once room is used up no read of length zero is tried.
        int n = plain < room ? o.SSL_read(c->Ssl, p + kRecordHeader + plain, int(room - plain)) : 0;
        if (n > 0) {
            plain += size_t(n);
            continue;
        }
        if (plain >= room) break;
        int e = o.SSL_get_error(c->Ssl, n);
        o.ERR_clear_error();
        if (e == kSslErrorWantRead || e == kSslErrorWantWrite) break;
        status = e == kSslErrorZeroReturn ? SEC_I_CONTEXT_EXPIRED : SEC_E_DECRYPT_FAILURE;
        break;
    }
    // For 60 bytes with a 37-byte record and 15 bytes of plaintext: header 5, data 15 at offset 5,
    // trailer 17 at offset 20, extra 23 at offset 37.
    b[0] = {uint32_t(kRecordHeader), SECBUFFER_STREAM_HEADER, p};
    b[1] = {uint32_t(plain), SECBUFFER_DATA, p + kRecordHeader};
    b[2] = {uint32_t(len - kRecordHeader - plain), SECBUFFER_STREAM_TRAILER, p + kRecordHeader + plain};
    b[3] = size > len ? SecBuffer{uint32_t(size - len), SECBUFFER_EXTRA, p + len}
                      : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    if (status != SEC_E_OK) return status;
    // A key update that asks for ours is answered at once: the library would wait for the next write.
    if (o.SSL_get_key_update_type && o.SSL_get_key_update_type(c->Ssl) != -1) {
        o.SSL_write(c->Ssl, p, 0);
        o.ERR_clear_error();
    }
    // A handshake message after the handshake: an answer to send (key update) or a new handshake is a
    // renegotiation for the caller; tickets are taken in silence.
    if (o.BIO_ctrl(c->Out, kBioCtrlPending, 0, nullptr) > 0 || !o.SSL_is_init_finished(c->Ssl)) {
        // TakeOutput empties PendingOut before its result is appended, so nothing is doubled. The
        // caller fetches these bytes with its next Initialize call, or the next Encrypt sends them
        // ahead of its own record.
        c->PendingOut += TakeOutput(*c);
        return SEC_I_RENEGOTIATE;
    }
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY_FreeBuffer(void* pvContextBuffer) {
    std::free(pvContextBuffer);
    return SEC_E_OK;
}

// Filled by position: the order of the entries must match the members of SecurityFunctionTableW,
// through which callers reach these otherwise hidden functions.
SecurityFunctionTableW gFunctionTable = {1,
                                         SEC_ENTRY_Acquire,
                                         SEC_ENTRY_FreeCredentials,
                                         SEC_ENTRY_Initialize,
                                         SEC_ENTRY_Delete,
                                         SEC_ENTRY_Query,
                                         SEC_ENTRY_Encrypt,
                                         SEC_ENTRY_Decrypt,
                                         SEC_ENTRY_FreeBuffer};

SecurityFunctionTableW* InitSecurityInterfaceImpl() {
    return &gFunctionTable;
}

} // namespace

namespace detail {

int SSPILiveContexts() {
    std::lock_guard<std::mutex> lock(gHandleLock);
    return int(gContexts.size());
}

int SSPILiveCredentials() {
    std::lock_guard<std::mutex> lock(gHandleLock);
    return int(gCredentials.size());
}

// The crypt32 exports (SSPICertStore.cpp).
void* Crypt32Export(const std::string& aName);

} // namespace detail

void* SSPIGetProcAddress(void* aModule, const std::string& aName) {
    // Handles are compared by address, so a pointer that did not come from SSPILoadLibrary, null
    // included, finds nothing. The inner cast checks the function's signature before the outer one
    // erases it.
    if (aModule == &detail::gSecur32) {
        if (aName == "InitSecurityInterfaceW")
            return reinterpret_cast<void*>(static_cast<TInitSecurityInterfaceW>(InitSecurityInterfaceImpl));
        return nullptr;
    }
    if (aModule == &detail::gCrypt32) return detail::Crypt32Export(aName);
    return nullptr;
}

} // namespace wyn
