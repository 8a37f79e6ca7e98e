/*
 * A TLS client on top of Schannel, working directly on a socket. Connecting loads the security
 * library, acquires credentials, trades tokens with the server until the context is complete,
 * optionally checks the server's certificate and sizes the record buffers. After that, reading
 * decrypts records into a plaintext buffer and hands it out piecemeal, while writing encrypts and
 * sends one record at a time. All session state sits in TSSLInfo, from connect to close; error
 * details are kept per thread, and the loaded library and version answer are shared by the
 * process.
 */
#include "transport/wynSSL_SChannel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/net/IdStack.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynSSL_WinSSPI.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Algorithm identifiers.

const std::vector<TwynSChannelAlgorithm>& SChannelAlgorithms() {
    // Order matters for lookups by value: CALG_SHA and CALG_SHA1 both have 0x8004, and the first
    // one listed wins.
    static const std::vector<TwynSChannelAlgorithm> k = {
        {"CALG_3DES", 0x6603},
        {"CALG_3DES_112", 0x6609},
        {"CALG_AES", 0x6611},
        {"CALG_AES_128", 0x660E},
        {"CALG_AES_192", 0x660F},
        {"CALG_AES_256", 0x6610},
        {"CALG_AGREEDKEY_ANY", 0xAA03},
        {"CALG_CYLINK_MEK", 0x660C},
        {"CALG_DES", 0x6601},
        {"CALG_DESX", 0x6604},
        {"CALG_DH_EPHEM", 0xAA02},
        {"CALG_DH_SF", 0xAA01},
        {"CALG_DSS_SIGN", 0x2200},
        {"CALG_ECDH", 0xAA05},
        {"CALG_ECDH_EPHEM", 0xAE06},
        {"CALG_ECDSA", 0x2203},
        {"CALG_ECMQV", 0xA001},
        {"CALG_HASH_REPLACE_OWF", 0x800B},
        {"CALG_HUGHES_MD5", 0xA003},
        {"CALG_HMAC", 0x8009},
        {"CALG_KEA_KEYX", 0xAA04},
        {"CALG_MAC", 0x8005},
        {"CALG_MD2", 0x8001},
        {"CALG_MD4", 0x8002},
        {"CALG_MD5", 0x8003},
        {"CALG_NO_SIGN", 0x2000},
        {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
        {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
        {"CALG_PCT1_MASTER", 0x4C04},
        {"CALG_RC2", 0x6602},
        {"CALG_RC4", 0x6801},
        {"CALG_RC5", 0x660D},
        {"CALG_RSA_KEYX", 0xA400},
        {"CALG_RSA_SIGN", 0x2400},
        {"CALG_SCHANNEL_ENC_KEY", 0x4C07},
        {"CALG_SCHANNEL_MAC_KEY", 0x4C03},
        {"CALG_SCHANNEL_MASTER_HASH", 0x4C02},
        {"CALG_SEAL", 0x6802},
        {"CALG_SHA", 0x8004},
        {"CALG_SHA1", 0x8004},
        {"CALG_SHA_256", 0x800C},
        {"CALG_SHA_384", 0x800D},
        {"CALG_SHA_512", 0x800E},
        {"CALG_SKIPJACK", 0x660A},
        {"CALG_SSL2_MASTER", 0x4C05},
        {"CALG_SSL3_MASTER", 0x4C01},
        {"CALG_SSL3_SHAMD5", 0x8008},
        {"CALG_TEK", 0x660B},
        {"CALG_TLS1_MASTER", 0x4C06},
        {"CALG_TLS1PRF", 0x800A},
    };
    return k;
}

// The match is exact and case-sensitive. When the name is unknown aId keeps its old value, so
// callers must test the result.
bool SChannelAlgorithmId(const std::string& aName, ALG_ID& aId) {
    for (const auto& a : SChannelAlgorithms())
        if (aName == a.Name) {
            aId = a.Value;
            return true;
        }
    return false;
}

// Gives the first name with this value, so 0x8004 yields CALG_SHA, and an empty string for a value
// not in the table.
std::string SChannelAlgorithmName(ALG_ID aId) {
    for (const auto& a : SChannelAlgorithms())
        if (a.Value == aId) return a.Name;
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Classes.

void TwynSChannelCertificate::Assign(const TPersistent* Source) {
    // A null source also fails this cast and so reaches the base class, like a source of another
    // type.
    if (const auto* s = dynamic_cast<const TwynSChannelCertificate*>(Source)) {
        CertFilePassword = s->CertFilePassword;
        CertHash = s->CertHash;
        CertFile = s->CertFile;
        CertStoreName = s->CertStoreName;
        CertStorePath = s->CertStorePath;
        VerifyCertificate = s->VerifyCertificate;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynSChannelStream::LoadFromStream(TStream* aSource) {
    // Loading replaces the earlier content. Reading goes on in pieces of up to 16384 bytes until
    // the stream reports 0 or less, so the source needs no known size.
    FData.clear();
    uint8_t chunk[16384];
    for (;;) {
        int64_t n = aSource->Read(chunk, sizeof(chunk));
        if (n <= 0) break;
        FData.insert(FData.end(), chunk, chunk + n);
    }
}

void TwynSChannelStream::LoadFromFile(const std::string& aFileName) {
    // Raises when the file cannot be opened; LoadCertFromPFX relies on that and turns the
    // exception into an error text.
    TFileStream f(aFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&f);
}

void TwynSChannelConnectionInfo::SetProtocol(uint32_t aValue) {
    // The value is compared as a whole, so a server-side bit or a combination of several protocols
    // ends as tlsUndefined.
    switch (aValue) {
    case SP_PROT_TLS1_0_CLIENT:
        FProtocol = tls1_0;
        break;
    case SP_PROT_TLS1_1_CLIENT:
        FProtocol = tls1_1;
        break;
    case SP_PROT_TLS1_2_CLIENT:
        FProtocol = tls1_2;
        break;
    case SP_PROT_TLS1_3_CLIENT:
        FProtocol = tls1_3;
        break;
    default:
        FProtocol = tlsUndefined;
    }
}

void TwynSChannelConnectionInfo::SetCipher(ALG_ID aValue) {
    // The number is kept beside the name because the name is empty for an algorithm the table does
    // not know. The hash and exchange setters work the same way.
    FCipherId = aValue;
    FCipher = SChannelAlgorithmName(aValue);
}

void TwynSChannelConnectionInfo::SetHash(ALG_ID aValue) {
    FHashId = aValue;
    FHash = SChannelAlgorithmName(aValue);
}

void TwynSChannelConnectionInfo::SetExchange(ALG_ID aValue) {
    FExchangeId = aValue;
    FExchange = SChannelAlgorithmName(aValue);
}

// ---------------------------------------------------------------------------------------------------
// Engine state.

namespace {

// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the output tokens, which is why they are
// released with FreeContextBuffer. The same flags go into the first call and the later ones of a
// handshake.
constexpr uint32_t kReqFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM; // 0xC11C
// The loop does not enlarge the receive buffer, so the unprocessed handshake bytes held at one
// time must fit in this size.
constexpr int32_t kHandshakeBuffer = 65536;
constexpr int kWSAEINTR = 10004;
// Room for the ALPN block: a 10-byte head and the protocol list.
constexpr size_t kALPNArea = 128;
// Four bytes for the total size, four for the extension type and two for the length of the
// protocol list.
constexpr size_t kALPNHead = 10;

std::mutex gLoadLock;
// Atomic, so SChannelLoad can test it without taking gLoadLock on the usual path.
std::atomic<bool> gLoaded{false};
void* gSecur32 = nullptr;
SecurityFunctionTableW* gSSPI = nullptr;
HCERTSTORE gMyStore = nullptr;

// Kept per thread, so that connects failing at once on two threads each report their own.
thread_local std::string tLastErrorText;
thread_local uint32_t tLastError = 0;
thread_local uint32_t tLastCertStatus = 0;

std::mutex gVersionLock;
// The override takes precedence over the probed answer; both are guarded by gVersionLock.
std::optional<bool> gVersionOverride;
std::optional<bool> gVersionAnswer;

std::string Hex8(uint32_t aValue) {
    return IntToHex(aValue, 8);
}

void Fail(uint32_t aCode, const std::string& aText) {
    tLastError = aCode;
    tLastErrorText = aText;
}

uint32_t U(SECURITY_STATUS s) {
    return static_cast<uint32_t>(s);
}

// Errors have the top bit set and so are negative as signed numbers. Informational results such as
// SEC_I_CONTINUE_NEEDED are positive and do not count as failures.
bool Failed(SECURITY_STATUS s) {
    return s < 0;
}

// The whole buffer, repeating the send from the first unsent byte.
int32_t SendBytes(TSSLInfo* SSL, const uint8_t* aData, int32_t aLength) {
    int32_t sent = 0;
    while (sent < aLength) {
        // A send may take fewer bytes than offered. With 1000 bytes and a first send of 600, the
        // next call offers the 400 bytes from offset 600.
        int n = GStack().WSSend(TIdStackSocketHandle(SSL->Socket), aData + sent, size_t(aLength - sent));
        if (n <= 0) {
            Fail(0, "send returns " + std::to_string(n < 0 ? GStack().WSGetLastError() : 0));
            // A failure returns the socket's own result, even when earlier rounds sent part of the
            // data.
            return n;
        }
        sent += n;
    }
    return sent;
}

// Adds what arrives behind the RecvCount bytes already held, so a partial record or token grows
// until Schannel can use it.
int32_t Receive(TSSLInfo* SSL) {
    int32_t room = int32_t(SSL->RecvBuffer.size()) - SSL->RecvCount;
    // The clamp keeps a negative room from turning into a huge size_t.
    int n = GStack().WSRecv(TIdStackSocketHandle(SSL->Socket), SSL->RecvBuffer.data() + SSL->RecvCount,
                            size_t(room > 0 ? room : 0));
    if (n > 0) {
        SSL->RecvCount += n;
        return n;
    }
    // An orderly close by the peer gives n = 0 and error 0, which keeps it apart from a socket
    // error.
    const uint32_t error = n < 0 ? uint32_t(GStack().WSGetLastError()) : 0;
    SSL->Error = error;
    Fail(0, "recv returns " + Hex8(error));
    // An interrupted call returns -10004 instead of the plain socket result, so a caller can tell
    // it from other failures.
    if (n < 0 && error == kWSAEINTR) return -kWSAEINTR;
    return n;
}

// Sends the token and releases it; false when the send failed.
bool SendToken(TSSLInfo* SSL, SecBuffer& aToken) {
    // No token is a success, not an error: some steps of the exchange produce nothing to send.
    // SendBytes would return 0 for an empty token, which the test below would take for a failure.
    if (aToken.cbBuffer == 0 || !aToken.pvBuffer) return true;
    if (SendBytes(SSL, static_cast<const uint8_t*>(aToken.pvBuffer), int32_t(aToken.cbBuffer)) <= 0) {
        gSSPI->FreeContextBuffer(aToken.pvBuffer);
        aToken.pvBuffer = nullptr;
        return false;
    }
    gSSPI->FreeContextBuffer(aToken.pvBuffer);
    aToken.pvBuffer = nullptr;
    return true;
}

// Acquires credentials from the record CredentialsPtr points at, into aHandle.
bool Acquire(TSSLInfo* SSL, CredHandle& aHandle) {
    // The handle is the caller's to place: the first acquisition fills the session's own, while a
    // later one goes to a temporary so the old handle survives a failure.
    SECURITY_STATUS s =
        gSSPI->AcquireCredentialsHandleW(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND, nullptr,
                                         SSL->CredentialsPtr, nullptr, nullptr, &aHandle, nullptr);
    if (Failed(s)) {
        Fail(U(s), "AcquireCredentialsHandle returns " + Hex8(U(s)));
        return false;
    }
    return true;
}

// Older platforms take the legacy credentials record; newer ones the TLS-parameters record. Then the handle.
bool AcquireInitialCredentials(TSSLInfo* SSL) {
    // The two records are different structures, and CredentialsPtr remembers which one was filled.
    // UseClientCertificate makes the same test again, so the answer has to stay the same during a
    // session.
    if (detail::OlderThan20348()) {
        SSL->CredentialsLegacy = {};
        SSL->CredentialsLegacy.dwVersion = SCHANNEL_CRED_VERSION;
        switch (SSL->Version) {
        case tlsUndefined:
            // Equal to the three masks below combined: 0x0F0 + 0x300 + 0xC00 = 0xFF0.
            SSL->CredentialsLegacy.grbitEnabledProtocols = 0x00000FF0;
            break;
        case tls1_0:
            SSL->CredentialsLegacy.grbitEnabledProtocols = 0x000000F0;
            break;
        case tls1_1:
            SSL->CredentialsLegacy.grbitEnabledProtocols = 0x00000300;
            break;
        case tls1_2:
        // In this record tls1_3 is given the same mask as tls1_2.
        case tls1_3:
            SSL->CredentialsLegacy.grbitEnabledProtocols = 0x00000C00;
            break;
        }
        // Without default credentials Schannel does not choose a client certificate by itself but
        // reports SEC_I_INCOMPLETE_CREDENTIALS, which HandshakeLoop answers. Manual validation
        // leaves the check of the server's certificate to VerifyServerCertificate.
        SSL->CredentialsLegacy.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
        if (!SSL->CipherList.empty()) {
            TStringList parts;
            parts.SetDelimiter(':');
            // Strict, so a space does not split an entry as well. CALG_AES_256:CALG_SHA_256 gives
            // the two ids 0x6610 and 0x800C.
            parts.SetStrictDelimiter(true);
            parts.SetDelimitedText(SSL->CipherList);
            SSL->SupportedAlgs.clear();
            for (int i = 0; i < parts.Count(); ++i) {
                ALG_ID id = 0;
                // Unknown names are skipped. If none is known the record stays without a list, and
                // Schannel chooses from its own defaults.
                if (SChannelAlgorithmId(parts[i], id)) SSL->SupportedAlgs.push_back(id);
            }
            if (!SSL->SupportedAlgs.empty()) {
                // Points into the session's vector. The same record is used again when a client
                // certificate is added, so the vector must stay unchanged until then.
                SSL->CredentialsLegacy.palgSupportedAlgs = SSL->SupportedAlgs.data();
                SSL->CredentialsLegacy.cSupportedAlgs = uint32_t(SSL->SupportedAlgs.size());
            }
        }
        SSL->CredentialsPtr = &SSL->CredentialsLegacy;
    } else {
        SSL->Credentials = {};
        SSL->TlsParameters = {};
        SSL->Credentials.dwVersion = SCH_CREDENTIALS_VERSION;
        SSL->Credentials.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
        SSL->Credentials.cTlsParameters = 1;
        // Points into the session itself, which therefore must not be copied or moved while the
        // record is in use.
        SSL->Credentials.pTlsParameters = &SSL->TlsParameters;
        SSL->CredentialsPtr = &SSL->Credentials;
    }
    if (!Acquire(SSL, SSL->CredentialsHandle)) return false;
    // Set once the handle exists; SChannelClose frees the handle on the strength of this flag.
    SSL->Init.Include(iCredentials);
    return true;
}

// Every form of client certificate ends here: the certificate goes into the credentials record (both
// kinds, or the modern path would never send one) and new credentials replace the old ones.
bool UseClientCertificate(TSSLInfo* SSL, PCCERT_CONTEXT aCert) {
    // The session owns aCert from here on, also when the acquisition below fails. It is then freed
    // by the next certificate that replaces it or by SChannelClose.
    if (SSL->ClientCert) CertFreeCertificateContext(SSL->ClientCert);
    SSL->ClientCert = aCert;
    if (detail::OlderThan20348()) {
        SSL->CredentialsLegacy.dwVersion = SCHANNEL_CRED_VERSION;
        SSL->CredentialsLegacy.cCreds = 1;
        // The record takes the address of the session's field, not of the parameter, so the
        // pointer is still valid after this function returns.
        SSL->CredentialsLegacy.paCred = &SSL->ClientCert;
    } else {
        SSL->Credentials.cCreds = 1;
        SSL->Credentials.paCred = &SSL->ClientCert;
    }
    // The new handle is acquired before the old one is freed. If that fails, the session still
    // holds a valid handle, which SChannelClose can release.
    CredHandle fresh{};
    if (!Acquire(SSL, fresh)) return false;
    gSSPI->FreeCredentialsHandle(&SSL->CredentialsHandle);
    SSL->CredentialsHandle = fresh;
    return true;
}

const char* StoreName(TwynSChannelCertStoreName aName) {
    switch (aName) {
    case scsnRoot:
        return "Root";
    case scsnTrust:
        return "Trust";
    case scsnCA:
        return "CA";
    // Any value not named above means the personal store.
    default:
        return "MY";
    }
}

bool LoadCertByHash(TSSLInfo* SSL) {
    // Anything but the local-machine setting selects the current user's stores.
    uint32_t location = SSL->CertStorePath == scspStoreLocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                                    : CERT_SYSTEM_STORE_CURRENT_USER;
    const char* name = StoreName(SSL->CertStoreName);
    // The open-existing flag makes a missing store an error instead of creating an empty one.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     location | CERT_STORE_OPEN_EXISTING_FLAG, name);
    if (!store) {
        Fail(0, "Cannot Open Certificate Store.");
        return false;
    }
    bool ok = false;
    uint8_t hash[20];
    uint32_t hashLen = sizeof(hash);
    // A SHA-1 hash is 20 bytes, written as 40 hex digits. The exact length is required because the
    // conversion below is told to read 40 characters into a 20-byte buffer.
    if (SSL->CertHash.size() != 40) {
        Fail(0, Format("Invalid Certificate Hash Length, must be %d.", {40}));
    } else if (!CryptStringToBinaryW(SSL->CertHash.c_str(), 40, CRYPT_STRING_HEX, hash, &hashLen, nullptr,
                                     nullptr)) {
        Fail(0, "Error calling method CryptStringToBinary.");
    } else {
        CRYPT_HASH_BLOB blob{hashLen, hash};
        PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_HASH, &blob, nullptr);
        if (!cert)
            Fail(0, Format("Certificate not found in Store %s with Hash %s", {name, SSL->CertHash}));
        else
            ok = UseClientCertificate(SSL, cert);
    }
    // The certificate context found above stays valid after this, since it holds its own reference
    // to the store.
    CertCloseStore(store, 0);
    return ok;
}

bool LoadCertFromPFX(TSSLInfo* SSL) {
    TwynSChannelStream data;
    try {
        data.LoadFromFile(SSL->CertFile);
    } catch (const Exception&) {
        Fail(0, "Cannot import the certificate.");
        return false;
    }
    CRYPT_DATA_BLOB blob{uint32_t(data.DataSize()), const_cast<uint8_t*>(data.Data())};
    HCERTSTORE store = PFXImportCertStore(&blob, SSL->CertFilePassword.c_str(), 0);
    // A file protected by an empty password may only open without one.
    if (!store && SSL->CertFilePassword.empty()) store = PFXImportCertStore(&blob, nullptr, 0);
    // Takes the first certificate the imported store yields, without looking at its usage or
    // subject.
    PCCERT_CONTEXT cert = store ? CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                             0, CERT_FIND_ANY, nullptr, nullptr)
                                : nullptr;
    bool ok = false;
    // Both a failed import and a store without certificates end here with the same text.
    if (!cert)
        Fail(0, "Cannot import the certificate.");
    else
        ok = UseClientCertificate(SSL, cert);
    if (store) CertCloseStore(store, 0);
    return ok;
}

bool LoadCertByIssuer(TSSLInfo* SSL) {
    // Runs before the issuer query and the search, so the caller's code has finished by the time a
    // certificate is chosen.
    if (SSL->CredentialsCallBack) SSL->CredentialsCallBack(SSL, SSL->UserData);
    TSecPkgContext_IssuerListInfoEx issuers{};
    SECURITY_STATUS s = gSSPI->QueryContextAttributesW(&SSL->Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    if (Failed(s)) {
        SSL->Error = U(s);
        Fail(SSL->Error, "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + Hex8(U(s)));
        return false;
    }
    CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
    para.cbSize = sizeof(para);
    // The object identifier for TLS client authentication: chains whose certificate is not meant
    // for that are not returned.
    para.pszUsageIdentifier = "1.3.6.1.5.5.7.3.2";
    para.cIssuer = issuers.cIssuers;
    // The search uses the list of issuers named by the server, which has to stay allocated until
    // the loop below is over.
    para.rgIssuer = issuers.aIssuers;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = false;
    // Passing the previous chain back frees it and continues the search after it, so the loop
    // leaks nothing when a candidate is turned down.
    while ((chain = CertFindChainInStore(gMyStore, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para,
                                         chain)) != nullptr) {
        // The credentials take the certificate over, so freeing the chain leaves it alive.
        auto* element = const_cast<CERT_CHAIN_ELEMENT*>(chain->rgpChain[0]->rgpElement[0]);
        PCCERT_CONTEXT own = element->pCertContext;
        element->pCertContext = nullptr;
        // A candidate that gives no credentials is already owned by the session; the next
        // candidate's call frees it.
        if (UseClientCertificate(SSL, own)) {
            ok = true;
            break;
        }
    }
    // Not null just after the break, because a search that runs out has freed the last chain
    // itself.
    if (chain) CertFreeCertificateChain(chain);
    // The issuer list belongs to the provider's allocator.
    if (issuers.aIssuers) gSSPI->FreeContextBuffer(issuers.aIssuers);
    if (!ok) Fail(0, "CertFindChainInStore returns nil");
    return ok;
}

// Runs the token exchange until the context is complete. 0 when done; a negative result, or the receive's,
// when it failed.
int32_t HandshakeLoop(TSSLInfo* SSL) {
    // Starts with a read because the client's first token is already out and the server speaks
    // next. Later rounds read when Schannel asks for more input.
    bool read = true;
    for (;;) {
        if (read) {
            read = false;
            int32_t n = Receive(SSL);
            // The peer closing in the middle of the handshake is a failure, not its end.
            if (n == 0) return -1;
            if (n < 1) return n;
        }
        // Schannel gets all bytes held so far. The empty second buffer is where it reports how
        // many bytes at the end it did not use.
        SecBuffer inBufs[2] = {{uint32_t(SSL->RecvCount), SECBUFFER_TOKEN, SSL->RecvBuffer.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, inBufs};
        SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuf};
        uint32_t attrs = 0;
        SECURITY_STATUS s =
            gSSPI->InitializeSecurityContextW(&SSL->CredentialsHandle, &SSL->Context, nullptr, kReqFlags, 0,
                                              SECURITY_NATIVE_DREP, &in, 0, nullptr, &out, &attrs, nullptr);
        SSL->Error = U(s);
        // Sent before the status is examined, because a failing call can also leave a token: the
        // alert that tells the server why the handshake ends.
        if (!SendToken(SSL, outBuf)) return -1;
        if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0) {
            // The unused tail moves to the front. With 1000 bytes held and 200 unused, bytes 800
            // to 999 go to offset 0 and RecvCount becomes 200.
            int32_t extra = int32_t(inBufs[1].cbBuffer);
            std::memmove(SSL->RecvBuffer.data(), SSL->RecvBuffer.data() + (SSL->RecvCount - extra),
                         size_t(extra));
            SSL->RecvCount = extra;
        } else if (s != SEC_E_INCOMPLETE_MESSAGE) {
            SSL->RecvCount = 0;
        }
        if (s == SEC_E_INCOMPLETE_MESSAGE || s == SEC_I_CONTINUE_NEEDED) {
            read = true;
            continue;
        }
        // The server asks for a client certificate. A configured hash takes precedence over a
        // file, and the search by issuer is used when neither is set.
        if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
            if (!SSL->CertHash.empty()) {
                if (!LoadCertByHash(SSL)) return -1;
            } else if (!SSL->CertFile.empty()) {
                if (!LoadCertFromPFX(SSL)) return -1;
            } else {
                // The result is not tested, unlike the two explicit choices: when no certificate
                // matches, the exchange goes on with the credentials it has.
                LoadCertByIssuer(SSL);
            }
            // Without setting read, so the next round calls Schannel at once with the present
            // credentials instead of waiting on the socket.
            continue;
        }
        if (Failed(s)) {
            Fail(SSL->Error, "InitializeSecurityContext returns " + Hex8(U(s)));
            return -1;
        }
        if (s == SEC_E_OK) return 0;
    }
}

// The server's certificate chain is checked against the trusted roots and the expected name, since the
// context was opened with manual validation.
bool VerifyServerCertificate(TSSLInfo* SSL) {
    PCCERT_CONTEXT remote = nullptr;
    // This hands out a certificate context that the caller must free, done at the end of the
    // function on every path past this test.
    SECURITY_STATUS s =
        gSSPI->QueryContextAttributesW(&SSL->Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    if (Failed(s) || !remote) {
        SSL->Error = U(s);
        Fail(SSL->Error, "QueryCredentialsAttributes returns " + Hex8(U(s)));
        return false;
    }
    static const char* kUsages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    // With OR, one of the three usages listed is enough. The count below must match the array.
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 3;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = kUsages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = false;
    // The certificate's own store is passed as an additional one, because it holds the
    // intermediate certificates the server sent along.
    if (CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &para, 0, nullptr, &chain)) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
        extra.cbSize = sizeof(extra);
        extra.dwAuthType = AUTHTYPE_SERVER;
        // These flags name errors to ignore, so 0 leaves every check on, including the one against
        // the server name.
        extra.fdwChecks = 0;
        extra.pwszServerName = SSL->Servername.c_str();
        CERT_CHAIN_POLICY_PARA policy{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extra};
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof(status);
        // A true result means no more than that the policy could be evaluated. The verdict is in
        // dwError, where 0 stands for an accepted chain.
        if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
            // Kept apart from the general error, so a caller can tell a rejected certificate from
            // other failures through SChannelLastCertStatus.
            tLastCertStatus = status.dwError;
            ok = status.dwError == 0;
            if (!ok)
                Fail(status.dwError, "CertVerifyCertificateChainPolicy.vStatus = " + Hex8(status.dwError));
        }
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(remote);
    return ok;
}

// The ALPN offer in its fixed area (protocols that no longer fit are left out).
void BuildALPN(TSSLInfo* SSL, uint8_t (&aArea)[kALPNArea], SecBuffer& aBuffer, SecBufferDesc& aDesc) {
    std::memset(aArea, 0, sizeof(aArea));
    // A description with no buffers is what the first handshake call receives when there is
    // nothing to offer.
    aDesc = {SECBUFFER_VERSION, 0, nullptr};
    if (!SSL->ALPNProtocols || SSL->ALPNProtocols->Count() < 1) return;
    size_t len = 0;
    for (int i = 0; i < SSL->ALPNProtocols->Count(); ++i) {
        const std::string& p = (*SSL->ALPNProtocols)[i];
        // A name must fit its one-byte length prefix, and all names with their prefixes share 128
        // - 10 = 118 bytes. Skipping instead of stopping lets a shorter name further on still fit.
        if (p.empty() || p.size() > 255 || kALPNHead + len + 1 + p.size() > kALPNArea) continue;
        aArea[kALPNHead + len] = uint8_t(p.size());
        std::memcpy(aArea + kALPNHead + len + 1, p.data(), p.size());
        len += 1 + p.size();
    }
    // For h2 and http/1.1 the list takes (1 + 2) + (1 + 8) = 12 bytes. The list length is then 12,
    // the total size 12 + 6 = 18 since it also counts the extension type and the list length, and
    // the buffer 10 + 12 = 22.
    uint32_t listsSize = uint32_t(len + 6), ext = SecApplicationProtocolNegotiationExt_ALPN;
    uint16_t listSize = uint16_t(len);
    std::memcpy(aArea, &listsSize, 4);
    std::memcpy(aArea + 4, &ext, 4);
    std::memcpy(aArea + 8, &listSize, 2);
    // Refers to the caller's area and buffer without copying, so both must live until the first
    // handshake call has returned.
    aBuffer = {uint32_t(kALPNHead + len), SECBUFFER_APPLICATION_PROTOCOLS, aArea};
    aDesc = {SECBUFFER_VERSION, 1, &aBuffer};
}

// Steps 4 and 5, then the loop, the verification and the stream sizes.
bool ClientHandshake(TSSLInfo* SSL) {
    if (!AcquireInitialCredentials(SSL)) return false;
    uint8_t area[kALPNArea];
    SecBuffer alpnBuf{};
    SecBufferDesc in{};
    BuildALPN(SSL, area, alpnBuf, in);
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuf};
    uint32_t attrs = 0;
    // There is no context yet: this call creates it in the session and takes the ALPN offer as its
    // input. The server name is passed here, for the name indication sent to the server.
    SECURITY_STATUS s = gSSPI->InitializeSecurityContextW(
        &SSL->CredentialsHandle, nullptr, SSL->Servername.c_str(), kReqFlags, 0, SECURITY_NATIVE_DREP, &in, 0,
        &SSL->Context, &out, &attrs, nullptr);
    // Nothing has come from the server yet, so a request to continue is the one acceptable answer,
    // and even SEC_E_OK is treated as a failure.
    if (s != SEC_I_CONTINUE_NEEDED) {
        if (outBuf.pvBuffer) gSSPI->FreeContextBuffer(outBuf.pvBuffer);
        Fail(U(s), "First call to InitializeSecurityContext returns " + Hex8(U(s)));
        return false;
    }
    // Set before the token is sent, so that a failed send still lets SChannelClose delete the
    // context.
    SSL->Init.Include(iContext);
    if (!SendToken(SSL, outBuf)) return false;
    SSL->RecvBuffer.assign(kHandshakeBuffer, 0);
    SSL->RecvCount = 0;
    if (HandshakeLoop(SSL) < 0) return false;
    // Runs before any application data can be exchanged; a rejected certificate makes the whole
    // connect fail.
    if (SSL->CertVerify && !VerifyServerCertificate(SSL)) return false;
    // The sizes depend on the negotiated cipher, so they can be asked for just when the handshake
    // is complete.
    s = gSSPI->QueryContextAttributesW(&SSL->Context, SECPKG_ATTR_STREAM_SIZES, &SSL->BuffSizes);
    if (Failed(s)) {
        SSL->Error = U(s);
        Fail(SSL->Error, "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + Hex8(U(s)));
        return false;
    }
    size_t record =
        size_t(SSL->BuffSizes.cbHeader) + SSL->BuffSizes.cbMaximumMessage + SSL->BuffSizes.cbTrailer;
    // Bytes already received stay, even when they exceed one record.
    SSL->RecvBuffer.resize(std::max(record, size_t(SSL->RecvCount)));
    // One full record, which is why SChannelWrite never encrypts more than cbMaximumMessage at a
    // time.
    SSL->SendBuffer.assign(record, 0);
    SSL->DataCount = SSL->DataStart = 0;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Version probe.

namespace detail {

// On false both outputs are left as they were.
bool ReadFileVersion(const std::string& aPath, uint32_t& aMajor, uint32_t& aBuild) {
    std::ifstream in(aPath, std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fixed file-version block starts with its signature 0xFEEF04BD; the file version follows the
    // structure version as two 32-bit halves.
    static const char kSignature[] = {'\xBD', '\x04', '\xEF', '\xFE'};
    size_t at = bytes.find(std::string(kSignature, 4));
    // Sixteen bytes are needed from the signature on: signature, structure version and the two
    // version halves read below.
    if (at == std::string::npos || at + 16 > bytes.size()) return false;
    uint32_t ms, ls;
    std::memcpy(&ms, bytes.data() + at + 8, 4);
    std::memcpy(&ls, bytes.data() + at + 12, 4);
    // The upper 16 bits of each half are wanted: 0x000A0000 gives major 10, and 0x4F7C0000 gives
    // build 20348.
    aMajor = ms >> 16;
    aBuild = ls >> 16;
    return true;
}

bool OlderThan20348() {
    // Held during the file read too, so threads asking at the same time wait for one probe instead
    // of each reading the file.
    std::lock_guard<std::mutex> lock(gVersionLock);
    if (gVersionOverride) return *gVersionOverride;
    if (!gVersionAnswer) {
        const char* windir = std::getenv("windir");
        uint32_t major = 0, build = 0;
        bool read = windir && ReadFileVersion(std::string(windir) + "\\system32\\ntoskrnl.exe", major, build);
        // A version that cannot be read counts as not older and selects the newer record. Major 10
        // with build 19045 is older, build 20348 is not, and neither is any major above 10.
        gVersionAnswer = read && (major < 10 || (major == 10 && build < 20348));
    }
    return *gVersionAnswer;
}

void OverrideOlderThan20348(std::optional<bool> aOlder) {
    std::lock_guard<std::mutex> lock(gVersionLock);
    // An empty value returns to the probed answer, which stays cached meanwhile.
    gVersionOverride = aOlder;
}

// Makes decrypted bytes available: what is left of the last record first, else one more record from the
// socket, waiting at most ms for it. The count available, 0 when nothing came, negative on failure.
int32_t SChannelFill(TSSLInfo* SSL, int32_t ms) {
    // Leftover plaintext is returned without touching the socket, so a later record cannot
    // overwrite bytes that have not been read.
    if (SSL->DataStart < SSL->DataCount) return SSL->DataCount - SSL->DataStart;
    SSL->DataCount = SSL->DataStart = 0;
    // Bytes already received skip the wait, since the socket may stay silent while a whole record
    // sits in the buffer. With ms below 1 there is no wait here, and Receive behaves as the socket
    // does.
    if (SSL->RecvCount == 0 && ms >= 1 && !GStack().Readable(TIdStackSocketHandle(SSL->Socket), ms)) return 0;
    do {
        SECURITY_STATUS s = SEC_E_OK;
        SSL->Error = 0;
        SecBuffer bufs[4];
        // Kept here, not in the session's Error, which the writer sets too.
        bool incomplete = false;
        do {
            // Tries what is in the buffer before asking the socket; more is read when nothing is
            // held or Schannel found the record cut short.
            if (SSL->RecvCount == 0 || incomplete) {
                int32_t n = Receive(SSL);
                if (n < 1) return n;
            }
            // Decryption happens in place: Schannel rewrites the four descriptions to point at the
            // header, the plaintext, the trailer and any bytes of a following record, all inside
            // RecvBuffer.
            bufs[0] = {uint32_t(SSL->RecvCount), SECBUFFER_DATA, SSL->RecvBuffer.data()};
            bufs[1] = bufs[2] = bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
            s = gSSPI->DecryptMessage(&SSL->Context, &desc, 0, nullptr);
            SSL->Error = U(s);
            incomplete = s == SEC_E_INCOMPLETE_MESSAGE;
        } while (incomplete);
        // The peer has closed the TLS session in the orderly way. It is reported as -1, whereas a
        // closed socket gives 0 through Receive.
        if (s == SEC_I_CONTEXT_EXPIRED) {
            Fail(U(s), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
            return -1;
        }
        if (s == SEC_E_DECRYPT_FAILURE) {
            Fail(tLastError, "DecryptMessage returns SEC_E_DECRYPT_FAILURE");
            return -1;
        }
        // The record is used up; the count is set again below if part of another record follows
        // it.
        SSL->RecvCount = 0;
        for (int i = 1; i <= 3; ++i) {
            if (bufs[i].BufferType == SECBUFFER_DATA) {
                // Adds behind what earlier rounds of the outer loop produced; DataCount was set to
                // 0 on entry.
                size_t need = size_t(SSL->DataCount) + bufs[i].cbBuffer;
                if (SSL->DataBuffer.size() < need) SSL->DataBuffer.resize(need);
                if (bufs[i].cbBuffer)
                    std::memcpy(SSL->DataBuffer.data() + SSL->DataCount, bufs[i].pvBuffer, bufs[i].cbBuffer);
                SSL->DataCount += int32_t(bufs[i].cbBuffer);
            } else if (bufs[i].BufferType == SECBUFFER_EXTRA) {
                if (SSL->RecvBuffer.size() < bufs[i].cbBuffer) SSL->RecvBuffer.resize(bufs[i].cbBuffer);
                // memmove, because the tail lies in the same buffer. The plaintext comes before it
                // in the array and has been copied out by then.
                std::memmove(SSL->RecvBuffer.data(), bufs[i].pvBuffer, bufs[i].cbBuffer);
                SSL->RecvCount = int32_t(bufs[i].cbBuffer);
            }
        }
        if (s == SEC_I_RENEGOTIATE) {
            // The peer wants another handshake. It runs on the same context and buffers, and then
            // the outer loop goes on, unless plaintext is already there.
            if (HandshakeLoop(SSL) < 0) return -1;
            SSL->Error = 0;
        } else if (s != SEC_E_OK) {
            return -1;
        }
    } while (SSL->DataCount < 1);
    // Records without plaintext keep the loop going, so a positive count here means real data and
    // not an empty record.
    return SSL->DataCount;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Engine calls.

std::string SChannelLastErrorText() {
    return tLastErrorText;
}

uint32_t SChannelLastError() {
    return tLastError;
}

uint32_t SChannelLastCertStatus() {
    return tLastCertStatus;
}

bool SChannelLoad() {
    // Clears the code of an earlier call on this thread also when the library is already loaded.
    tLastError = 0;
    if (gLoaded.load()) return true;
    std::lock_guard<std::mutex> lock(gLoadLock);
    // Tested again because another thread may have finished loading while this one waited for the
    // lock.
    if (gLoaded.load()) return true;
    LoadCryptoLibraries();
    gSecur32 = SSPILoadLibrary("secur32.dll");
    if (!gSecur32) {
        Fail(0, SSPIGetLastErrorText());
        return false;
    }
    auto init =
        reinterpret_cast<TInitSecurityInterfaceW>(SSPIGetProcAddress(gSecur32, "InitSecurityInterfaceW"));
    if (!init) {
        Fail(0, "InitSecurityInterface() not found");
        return false;
    }
    gSSPI = init();
    if (!gSSPI) {
        Fail(0, "InitSecurityInterface() returns nil");
        return false;
    }
    // The store is kept open across SChannelUnload, hence the test: a second load uses the same
    // handle.
    if (!gMyStore) gMyStore = CertOpenSystemStoreW(0, "MY");
    if (!gMyStore) {
        Fail(0, "CertOpenSystemStore(0, 'MY') returns 0");
        return false;
    }
    // Set last, so a thread that sees it without the lock finds the function table and the store
    // ready. After any failure it stays false and the next call tries again.
    gLoaded = true;
    return true;
}

void SChannelUnload() {
    std::lock_guard<std::mutex> lock(gLoadLock);
    if (gSecur32) SSPIFreeLibrary(gSecur32);
    gSecur32 = nullptr;
    // Makes the next SChannelLoad go through the whole loading again.
    gLoaded = false;
}

TSSLInfo* SChannelConnect(intptr_t Socket, const TwynSChannelCertificate* Certificate,
                          const std::string& ServerName, const std::string& CipherList,
                          TStrings* ALPNProtocols, TwsTLSVersions Version) {
    // Cleared first, so whatever the thread reports after a failure belongs to this attempt.
    tLastCertStatus = 0;
    tLastError = 0;
    tLastErrorText.clear();
    if (!SChannelLoad()) return nullptr;
    auto* SSL = new TSSLInfo;
    SSL->Socket = Socket;
    SSL->Servername = ServerName;
    SSL->Version = Version;
    // Just the pointer is kept. The list is read while the first handshake call is prepared, so it
    // must stay alive until this function returns.
    SSL->ALPNProtocols = ALPNProtocols;
    // Without a certificate object the session keeps the defaults of TSSLInfo for these fields.
    if (Certificate) {
        SSL->CertVerify = Certificate->VerifyCertificate;
        SSL->CertHash = Certificate->CertHash;
        SSL->CertFile = Certificate->CertFile;
        SSL->CertFilePassword = Certificate->CertFilePassword;
        SSL->CertStorePath = Certificate->CertStorePath;
        SSL->CertStoreName = Certificate->CertStoreName;
    }
    SSL->CipherList = CipherList;
    if (ClientHandshake(SSL)) return SSL;
    // The session is closed before the library may be unloaded, because closing still calls into
    // it. It leaves the thread's error values alone, so the test below sees the handshake's code.
    SChannelClose(SSL);
    if (tLastError == U(SEC_E_ILLEGAL_MESSAGE) || tLastError == U(SEC_E_INTERNAL_ERROR)) SChannelUnload();
    return nullptr;
}

// SChannelConnect finishes its handshake before it returns the session, so a callback set here is
// met by a handshake that SChannelFill runs later, at the peer's request.
void SChannelSetCredentialsCallback(TSSLInfo* SSL, TCredentialsCallBack CallBack, void* UserData) {
    if (!SSL) return;
    SSL->CredentialsCallBack = std::move(CallBack);
    SSL->UserData = UserData;
}

bool SChannelReadable(TSSLInfo* SSL, int32_t ms) {
    if (!SSL) return false;
    // May receive and decrypt a record, which then waits for SChannelRead. False covers a timeout
    // as well as a closed or failed connection.
    return detail::SChannelFill(SSL, ms) > 0;
}

int32_t SChannelRead(TSSLInfo* SSL, void* Buffer, int32_t Length) {
    if (!SSL) return -1;
    int32_t n = detail::SChannelFill(SSL, 0);
    if (n <= 0) return n;
    // Takes no more than the caller's buffer holds. With 100 bytes decrypted and a Length of 30,
    // the remaining 70 serve the next call without a read from the socket.
    int32_t take = std::min(n, Length);
    std::memcpy(Buffer, SSL->DataBuffer.data() + SSL->DataStart, size_t(take));
    SSL->DataStart += take;
    return take;
}

int32_t SChannelWrite(TSSLInfo* SSL, const void* Buffer, int32_t Length) {
    if (!SSL) return -1;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    int32_t done = 0;
    const TSecPkgContextStreamSizes& sz = SSL->BuffSizes;
    while (done < Length) {
        // Data longer than one record is split: with a maximum of 16384, 40000 bytes go out as
        // 16384, 16384 and 7232.
        int32_t chunk = std::min(Length - done, int32_t(sz.cbMaximumMessage));
        uint8_t* base = SSL->SendBuffer.data();
        // Encryption works in place, so the plaintext is put where the record's body belongs,
        // leaving room for the header before it.
        std::memcpy(base + sz.cbHeader, p + done, size_t(chunk));
        SecBuffer bufs[4] = {{sz.cbHeader, SECBUFFER_STREAM_HEADER, base},
                             {uint32_t(chunk), SECBUFFER_DATA, base + sz.cbHeader},
                             {sz.cbTrailer, SECBUFFER_STREAM_TRAILER, base + sz.cbHeader + chunk},
                             {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS s = gSSPI->EncryptMessage(&SSL->Context, 0, &desc, 0);
        SSL->Error = U(s);
        if (Failed(s)) {
            Fail(U(s), "EncryptMessage returns " + Hex8(U(s)));
            return -1;
        }
        // Summed after the encryption, because Schannel updates the sizes and the trailer can turn
        // out shorter than its maximum.
        int32_t total = int32_t(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
        int32_t n = SendBytes(SSL, base, total);
        // A failed send returns its own result, not the number of bytes that earlier records
        // delivered.
        if (n <= 0) return n;
        done += chunk;
    }
    return done;
}

std::string SChannelGetALPN(TSSLInfo* SSL) {
    if (!SSL) return {};
    SSL->alpn_result = {};
    SECURITY_STATUS s =
        gSSPI->QueryContextAttributesW(&SSL->Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &SSL->alpn_result);
    SSL->Error = U(s);
    if (Failed(s)) {
        // Passes the present code back in, so the text changes but the thread's last error number
        // does not.
        Fail(tLastError, "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " + Hex8(U(s)));
        return {};
    }
    // Both tests are needed: the negotiation succeeded, and it was the ALPN kind. The name has no
    // terminating zero, so its length comes from ProtocolIdSize.
    if (SSL->alpn_result.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success &&
        SSL->alpn_result.ProtoNegoExt == SecApplicationProtocolNegotiationExt_ALPN)
        return std::string(reinterpret_cast<const char*>(SSL->alpn_result.ProtocolId),
                           SSL->alpn_result.ProtocolIdSize);
    return {};
}

TwynSChannelConnectionInfo* SChannelGetConnectionInfo(TSSLInfo* SSL) {
    if (!SSL) return nullptr;
    // Queried once and then kept. The session owns the object, so the pointer is valid until
    // SChannelClose; a failed query is not remembered and is tried again on the next call.
    if (SSL->ConnectionInfo) return SSL->ConnectionInfo.get();
    TSecPkgContext_ConnectionInfo info{};
    if (Failed(gSSPI->QueryContextAttributesW(&SSL->Context, SECPKG_ATTR_CONNECTION_INFO, &info)))
        return nullptr;
    auto ci = std::make_unique<TwynSChannelConnectionInfo>();
    ci->SetProtocol(info.dwProtocol);
    ci->SetCipher(info.aiCipher);
    ci->SetHash(info.aiHash);
    ci->SetExchange(info.aiExch);
    ci->CiperStrength = info.dwCipherStrength;
    ci->HashStrength = info.dwHashStrength;
    ci->ExchangeStrength = info.dwExchStrength;
    SSL->ConnectionInfo = std::move(ci);
    return SSL->ConnectionInfo.get();
}

void SChannelClose(TSSLInfo* SSL) {
    if (!SSL) return;
    // The flags in Init tell how far the handshake got, so a session that failed halfway is
    // released as correctly as a complete one. The socket is not closed here and remains the
    // caller's.
    if (gSSPI) {
        if (SSL->Init.Has(iCredentials)) gSSPI->FreeCredentialsHandle(&SSL->CredentialsHandle);
        // Every context held is deleted, whatever ended the session.
        if (SSL->Init.Has(iContext)) gSSPI->DeleteSecurityContext(&SSL->Context);
    }
    SSL->Init.Clear();
    SSL->ConnectionInfo.reset();
    // Freed after the credentials handle, which was acquired from a record that refers to this
    // certificate.
    if (SSL->ClientCert) CertFreeCertificateContext(SSL->ClientCert);
    delete SSL;
}

} // namespace wyn
