// TLS settings and contexts over the OpenSSL binding: the run-once start of the binding, the settings
// object every OpenSSL I/O handler publishes (TIdSSLOptions), the OpenSSL context built from them
// (TIdSSLContext), the process-wide callbacks OpenSSL calls into, and the interface through which those
// callbacks reach the I/O handler that owns a context or session.
//
// Threads: LoadOpenSSLOnce may be called from any thread. A context is built on one thread before its
// first session and then only read. The callbacks run on whichever thread drives an OpenSSL call; the
// password, status and verify callbacks each take a process-wide lock of their own while they look up
// the session and its handler, and call the handler's events outside it.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "foundation/wynSocket_Classes.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"
#include "transport/wynIdSSLOpenSSL_X509.h"

namespace wyn {

class TIdSSLContext;
class TIdSSLIOHandlerSocketOpenSSL;

// ---------------------------------------------------------------------------------------------------
// Run-once start and unit-end release.

// Loads and binds OpenSSL once per process; true once it succeeded. A failed attempt is retried by the
// next call (with a cleared failed-load list); libraries already loaded stay loaded.
bool LoadOpenSSLOnce();
bool OpenSSLLoaded();
// Cleans up, frees both libraries and clears the table; runs at program end.
void UnloadOpenSSL();

// Guard what the info, password and verify callbacks read from OpenSSL and the handler they find,
// across every connection of the process; the handlers' (and so the application's) events run after
// the lock is released.
TwynCriticalSection& InfoCallbackLock();
TwynCriticalSection& PasswordCallbackLock();
TwynCriticalSection& VerifyCallbackLock();

// The locking callback that a 1.0 library needs (installed by LoadOpenSSLOnce under 1.0 only).
void TLSLockingCallback(int mode, int n, const char* file, int line);

// ---------------------------------------------------------------------------------------------------
// Enumerations and sets.

enum TIdSSLVersion { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };
enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce, sslvrfVerifyPostHandshake };
enum TIdSSLCtxMode { sslCtxClient, sslCtxServer };

// A set of enumeration values: bit n stands for value n.
template <class TEnum> class TIdEnumSet {
public:
    constexpr TIdEnumSet() = default;
    constexpr TIdEnumSet(std::initializer_list<TEnum> values) {
        for (TEnum v : values)
            FBits |= Bit(v);
    }
    static constexpr TIdEnumSet FromBits(uint32_t bits) {
        TIdEnumSet s;
        s.FBits = bits;
        return s;
    }
    constexpr bool Contains(TEnum v) const { return (FBits & Bit(v)) != 0; }
    constexpr void Include(TEnum v) { FBits |= Bit(v); }
    constexpr void Exclude(TEnum v) { FBits &= ~Bit(v); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr uint32_t Bits() const { return FBits; }
    constexpr bool operator==(const TIdEnumSet& o) const { return FBits == o.FBits; }

private:
    static constexpr uint32_t Bit(TEnum v) { return uint32_t(1) << unsigned(v); }
    uint32_t FBits = 0;
};

using TIdSSLVersions = TIdEnumSet<TIdSSLVersion>;
using TIdSSLVerifyModeSet = TIdEnumSet<TIdSSLVerifyMode>;

// Every version but sslvSSLv23 (bit pattern 125): what "negotiate" stands for.
constexpr TIdSSLVersions AllSSLVersions() {
    return {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
}

// OpenSSL's verify flags of a set (peer 1, fail if no peer certificate 2, client once 4, post-handshake 8).
int VerifyModeFlags(TIdSSLVerifyModeSet aModes);

// ---------------------------------------------------------------------------------------------------
// Exceptions.

WYN_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
WYN_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);
WYN_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);
WYN_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError);
WYN_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError);

// "Could not load SSL library." with the folder and the failed-load text when the list is not empty.
std::string OpenSSLLoadFailureMessage();

// ---------------------------------------------------------------------------------------------------
// Settings.

class TIdSSLOptions : public TPersistent {
public:
    std::string RootCertFile; // trusted roots (PEM); also the client CA names a server announces
    std::string CertFile;     // own certificate: PEM (with its chain) or PKCS#12 (.p12/.pfx)
    std::string KeyFile;      // own private key: PEM or PKCS#12
    std::string DHParamsFile; // DH parameters (PEM)

    // Setting Method makes SSLVersions [value]; sslvSSLv23 stands for every other version.
    TIdSSLVersion Method() const { return fMethod; }
    void SetMethod(TIdSSLVersion Value);
    // A set of one version also sets Method to it; any other set sets Method to sslvSSLv23 (with that
    // element removed, and an emptied set becoming every other version); the empty set stays empty.
    TIdSSLVersions SSLVersions() const { return fSSLVersions; }
    void SetSSLVersions(TIdSSLVersions Value);

    TIdSSLMode Mode = sslmUnassigned; // client, server or both; decided by the handler when unassigned
    TIdSSLVerifyModeSet VerifyMode;   // empty: no peer verification
    int32_t VerifyDepth = 0;          // 0: OpenSSL's default depth
    std::string VerifyDirs;           // folder of hashed root certificates
    std::string CipherList;           // OpenSSL cipher list; empty: OpenSSL's default

protected:
    // Copies all eleven properties into another TIdSSLOptions (Method before SSLVersions).
    void AssignTo(TPersistent* Dest) const override;

private:
    TIdSSLVersion fMethod = sslvTLSv1;
    TIdSSLVersions fSSLVersions{sslvTLSv1};
};

// Options that belong to the handler that created them (Parent); others may share them.
class TIdSSLOptions_Internal : public TIdSSLOptions {
public:
    TObject* Parent = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Callback interface of the OpenSSL I/O handlers.

class IIdSSLOpenSSLCallbackHelper {
public:
    virtual ~IIdSSLOpenSSLCallbackHelper() = default;
    virtual std::string ProvidePassword(bool aIsWrite) = 0;
    virtual void ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet,
                                  const std::string& aStatus) = 0;
    // True accepts the peer's certificate at this depth.
    virtual bool ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) = 0;
    // The client handler itself; null for the server handler.
    virtual TIdSSLIOHandlerSocketOpenSSL* OwningIOHandler() = 0;
};

namespace detail {

// What the callbacks need of the object attached to an OpenSSL session as its application data
// (index 0): the TLS socket of the I/O handlers derives from this and attaches itself with
// AttachSessionObject.
class ISSLSessionObject {
public:
    virtual ~ISSLSessionObject() = default;
    // The handler that made the session (client handler, or the server handler for accepted sessions).
    virtual TObject* SessionParent() const = 0;
    virtual TIdSSLContext* SessionContext() const = 0;
    // Raises the session's ALPN selection event (server side); the handler sets aProtocol.
    virtual void NotifyALPNSelect(TStringList& aProtocols, std::string& aProtocol) = 0;
    // Keeps the chosen protocol for the session's lifetime (OpenSSL points at these bytes).
    virtual const std::string& KeepALPNProtocol(const std::string& aProtocol) = 0;
};

// The platform's trusted roots (the files SSL_CERT_FILE and SSL_CERT_DIR name, else the library's
// defaults), parsed once per process into one store that client contexts share by reference; parsed
// again when either setting, the file or a folder it names changes. Returns the store with a
// reference for the caller, or nullptr when the loaded library cannot share a store (API 1.0) or the
// store cannot be made. Any thread.
X509_STORE* AcquireDefaultRootStore();
// Drops the process's reference (before the library is unloaded).
void ReleaseDefaultRootStore();
// How often the default roots have been parsed in this process (for tests).
int64_t DefaultRootStoreLoads();

// SSL_set_ex_data (index 0) with the object; the result of OpenSSL's call.
int AttachSessionObject(SSL* aSSL, ISSLSessionObject* aObject);
ISSLSessionObject* SessionObjectOf(const SSL* aSSL);

// An exception raised by an application event inside an OpenSSL callback is caught there (it must not
// cross OpenSSL's frames), kept for the thread, and raised again by whoever called OpenSSL once the
// library has returned. Every caller of an OpenSSL function that may run callbacks calls
// RaiseCallbackException right after it.
void StoreCallbackException(std::exception_ptr aException);
void RaiseCallbackException();
bool CallbackExceptionPending();
void ClearCallbackException();

// The ALPN wire list of the names: a length byte and the bytes of each non-empty name (names longer
// than 255 bytes are left out, a length byte cannot say more).
std::string ALPNWireList(const TStrings& aNames);
// The names of a peer's ALPN wire list; parsing stops at a zero length or a length beyond the end.
void ParseALPNWireList(const unsigned char* aList, unsigned int aLength, TStringList& aNames);
// The minimum and maximum protocol versions a context under 1.1 or 3.x is bounded to.
void ProtocolBounds(TIdSSLVersions aVersions, uint32_t aLibraryVersion, int& aMin, int& aMax);

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Callbacks handed to OpenSSL (its calling conventions; no exception leaves them).

int TLSPasswordCallback(char* buf, int size, int rwflag, void* userdata);
void TLSInfoCallback(const SSL* ssl, int where, int ret);
int TLSVerifyCallback(int ok, X509_STORE_CTX* ctx);
int TLSALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                          unsigned int inlen, void* arg);

// ---------------------------------------------------------------------------------------------------
// The OpenSSL context built from the settings.

class TIdSSLContext : public TObject {
public:
    // Loads OpenSSL (LoadOpenSSLOnce); raises EIdOSSLCouldNotLoadSSLLibrary with the load-failure text.
    TIdSSLContext();
    ~TIdSSLContext() override;
    TIdSSLContext(const TIdSSLContext&) = delete;
    TIdSSLContext& operator=(const TIdSSLContext&) = delete;

    // Builds the OpenSSL context for a side, freeing the one built before. Raises the EIdOSSL... errors;
    // a failure leaves what was created so far to the destructor or the next build.
    void BuildContext(TIdSSLCtxMode aCtxMode);
    // The method for Method and Mode: under 1.1 and 3.x always the version-flexible one (the versions
    // are bounded by BuildContext). Raises EIdOSSLModeNotSet or EIdOSSLGetMethodError.
    const SSL_METHOD* ChooseMethod();
    void ApplyVerifyMode(TIdSSLVerifyModeSet aModes, bool aUseCallback);
    bool LoadRootCert();
    bool LoadCert();
    bool LoadKey();
    bool LoadDHParams();
    // A new context with the switches, versions, mode, the three file names and the verification
    // settings copied (no DH file, folders, ciphers or ALPN names; nothing built).
    TIdSSLContext* Clone() const;

    // The names a client offers; created on first read. The writer copies into an existing list only.
    TStringList& ALPNProtocols();
    void SetALPNProtocols(const TStrings& aValue);

    // The OpenSSL context (null until built); owned.
    SSL_CTX* Context() const { return fContext; }

    bool StatusInfoOn() const { return fStatusInfoOn; }
    void SetStatusInfoOn(bool v) { fStatusInfoOn = v; }
    bool VerifyOn() const { return fVerifyOn; }
    void SetVerifyOn(bool v) { fVerifyOn = v; }
    TIdSSLVersions SSLVersions() const { return fSSLVersions; }
    void SetSSLVersions(TIdSSLVersions v) { fSSLVersions = v; }
    TIdSSLVersion Method() const { return fMethod; }
    void SetMethod(TIdSSLVersion v) { fMethod = v; }
    TIdSSLMode Mode() const { return fMode; }
    void SetMode(TIdSSLMode v) { fMode = v; }
    const std::string& RootCertFile() const { return fsRootCertFile; }
    void SetRootCertFile(const std::string& v) { fsRootCertFile = v; }
    const std::string& CertFile() const { return fsCertFile; }
    void SetCertFile(const std::string& v) { fsCertFile = v; }
    const std::string& CipherList() const { return fCipherList; }
    void SetCipherList(const std::string& v) { fCipherList = v; }
    const std::string& KeyFile() const { return fsKeyFile; }
    void SetKeyFile(const std::string& v) { fsKeyFile = v; }
    const std::string& DHParamsFile() const { return fsDHParamsFile; }
    void SetDHParamsFile(const std::string& v) { fsDHParamsFile = v; }
    const std::string& VerifyDirs() const { return fVerifyDirs; }
    void SetVerifyDirs(const std::string& v) { fVerifyDirs = v; }
    TIdSSLVerifyModeSet VerifyMode() const { return fVerifyMode; }
    void SetVerifyMode(TIdSSLVerifyModeSet v) { fVerifyMode = v; }
    int32_t VerifyDepth() const { return fVerifyDepth; }
    void SetVerifyDepth(int32_t v) { fVerifyDepth = v; }

    // The I/O handler that built the context (not owned); the password callback asks it.
    TObject* Parent = nullptr;

private:
    bool LoadPKCS12(bool aCertificate);
    int LoadPEMChain(const std::string& aBytes);
    void SetClientCAList();
    void SetALPNOffer();

    TIdSSLVersion fMethod = sslvTLSv1;
    TIdSSLVersions fSSLVersions{sslvTLSv1};
    TIdSSLMode fMode = sslmUnassigned;
    std::string fsRootCertFile, fsCertFile, fsKeyFile, fsDHParamsFile;
    int32_t fVerifyDepth = 0;
    TIdSSLVerifyModeSet fVerifyMode;
    std::string fVerifyDirs, fCipherList;
    SSL_CTX* fContext = nullptr;
    bool fStatusInfoOn = false;
    bool fVerifyOn = false;
    int32_t fSessionId = 1;
    std::unique_ptr<TStringList> FALPNProtocols;
};

// ---------------------------------------------------------------------------------------------------
// From the components' option groups to the binding and the settings.

// The binding's generation and library folder from an OpenSSL option group: oslpDefaultFolder uses the
// executable's folder, oslpCustomPath LibPathCustom, oslpNone leaves the folder as it is.
void ApplyOpenSSLOptions(const TwynSocketOpenSSL_Options& aOptions);
// A named version and every newer one (tls1_2: TLS 1.2 and 1.3; tls1_3: 1.3 alone); tlsUndefined is
// TLS 1.2 and newer.
void ApplyTLSVersion(TIdSSLOptions& aOptions, TwsTLSVersions aVersion);
// The one mapping from a client's TLS option group to a handler's options: the versions as above,
// client mode, the root, certificate and key files, peer verification exactly when VerifyCertificate,
// and VerifyDepth. The pass phrase, ALPN names and the binding's settings (ApplyOpenSSLOptions) are
// the caller's to hand over, since they live on the handler and the process rather than in the options.
void ApplyTLSOptions(const TwynSocketTLS_Options& aTLS, TIdSSLOptions& aSSL);

} // namespace wyn
