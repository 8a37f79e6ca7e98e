#include "transport/wynIdSSLOpenSSL.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynBase_Helpers_OpenSSL.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Run-once start.

namespace {

struct TLoadState {
    std::mutex Lock; // held for the whole of LoadOpenSSLOnce
    std::atomic<bool> Loaded{false};
    // 1.0 only: one lock per number CRYPTO_num_locks reports.
    std::mutex CryptoLocksGuard;
    std::vector<std::unique_ptr<std::recursive_mutex>> CryptoLocks;
};

TLoadState& LoadState() {
    static TLoadState state;
    return state;
}

// Unit start and end: the binding's state is made first, so that it outlives the release at the end.
struct TUnitLifetime {
    TUnitLifetime() {
        LoadState();
        GetOpenSSLLibraryFolder();
        InfoCallbackLock();
        PasswordCallbackLock();
        VerifyCallbackLock();
    }
    ~TUnitLifetime() { UnloadOpenSSL(); }
} gUnitLifetime;

} // namespace

TwynCriticalSection& InfoCallbackLock() {
    static TwynCriticalSection lock;
    return lock;
}
TwynCriticalSection& PasswordCallbackLock() {
    static TwynCriticalSection lock;
    return lock;
}
TwynCriticalSection& VerifyCallbackLock() {
    static TwynCriticalSection lock;
    return lock;
}

void TLSLockingCallback(int mode, int n, const char* /*file*/, int /*line*/) {
    auto& s = LoadState();
    std::recursive_mutex* m = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.CryptoLocksGuard);
        if (n >= 0 && size_t(n) < s.CryptoLocks.size()) m = s.CryptoLocks[size_t(n)].get();
    }
    if (!m) return;
    if (mode & 1)
        m->lock();
    else
        m->unlock();
}

bool LoadOpenSSLOnce() {
    auto& s = LoadState();
    std::lock_guard<std::mutex> lock(s.Lock);
    if (s.Loaded.load()) return true;
    if (!LoadOpenSSLEntryPoints()) return false;
    if (LoadedOpenSSLAPIVersion() != OPENSSL_API_1_0) {
        // These generations start themselves.
        OpenSSLVersionNumber = uint32_t(OpenSSL_version_num());
    } else {
        OpenSSL_add_all_ciphers();
        OpenSSL_add_all_digests();
        CallRandScreen();
        SSL_load_error_strings();
        if (SSL_library_init() < 1) return false;
        if (SSLeay) OpenSSLVersionNumber = uint32_t(SSLeay());
        {
            std::lock_guard<std::mutex> guard(s.CryptoLocksGuard);
            s.CryptoLocks.clear();
            int n = CRYPTO_num_locks();
            for (int i = 0; i < n; ++i)
                s.CryptoLocks.push_back(std::make_unique<std::recursive_mutex>());
        }
        CRYPTO_set_locking_callback(TLSLockingCallback);
    }
    s.Loaded = true;
    return true;
}

bool OpenSSLLoaded() {
    return LoadState().Loaded.load();
}

namespace {
void ClearParsedPEMFiles();
} // namespace

void UnloadOpenSSL() {
    auto& s = LoadState();
    std::lock_guard<std::mutex> lock(s.Lock);
    detail::ReleaseDefaultRootStore();
    ClearParsedPEMFiles();
    if (CRYPTO_set_locking_callback) CRYPTO_set_locking_callback(nullptr);
    CallRandCleanup();
    UnloadOpenSSLLibraries();
    {
        std::lock_guard<std::mutex> guard(s.CryptoLocksGuard);
        s.CryptoLocks.clear();
    }
    s.Loaded = false;
}

std::string OpenSSLLoadFailureMessage() {
    std::string msg = "Could not load SSL library.";
    if (OpenSSLFailedLoads().empty()) return msg;
    return msg + "\r\n***PATH*** " + GetOpenSSLLibraryFolder() + "\r\n***VERSION*** \r\n***METHODS*** " +
           FailedLoadText();
}

int VerifyModeFlags(TIdSSLVerifyModeSet aModes) {
    int flags = 0;
    if (aModes.Contains(sslvrfPeer)) flags |= SSL_VERIFY_PEER;
    if (aModes.Contains(sslvrfFailIfNoPeerCert)) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (aModes.Contains(sslvrfClientOnce)) flags |= SSL_VERIFY_CLIENT_ONCE;
    if (aModes.Contains(sslvrfVerifyPostHandshake)) flags |= SSL_VERIFY_POST_HANDSHAKE;
    return flags;
}

// ---------------------------------------------------------------------------------------------------
// TIdSSLOptions.

void TIdSSLOptions::SetMethod(TIdSSLVersion Value) {
    fMethod = Value;
    fSSLVersions = Value == sslvSSLv23 ? AllSSLVersions() : TIdSSLVersions{Value};
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions Value) {
    fSSLVersions = Value;
    for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
        if (Value == TIdSSLVersions{v}) {
            fMethod = v;
            return;
        }
    }
    fMethod = sslvSSLv23;
    if (fSSLVersions.Contains(sslvSSLv23)) {
        fSSLVersions.Exclude(sslvSSLv23);
        if (fSSLVersions.Empty()) fSSLVersions = AllSSLVersions();
    }
}

void TIdSSLOptions::AssignTo(TPersistent* Dest) const {
    auto* d = dynamic_cast<TIdSSLOptions*>(Dest);
    if (!d) {
        TPersistent::AssignTo(Dest);
        return;
    }
    d->RootCertFile = RootCertFile;
    d->CertFile = CertFile;
    d->KeyFile = KeyFile;
    d->DHParamsFile = DHParamsFile;
    d->SetMethod(fMethod);
    d->SetSSLVersions(fSSLVersions);
    d->Mode = Mode;
    d->VerifyMode = VerifyMode;
    d->VerifyDepth = VerifyDepth;
    d->VerifyDirs = VerifyDirs;
    d->CipherList = CipherList;
}

// ---------------------------------------------------------------------------------------------------
// Session objects and callback failures.

namespace detail {

int AttachSessionObject(SSL* aSSL, ISSLSessionObject* aObject) {
    return SslSetAppData(aSSL, aObject);
}

ISSLSessionObject* SessionObjectOf(const SSL* aSSL) {
    return aSSL ? static_cast<ISSLSessionObject*>(SslGetAppData(aSSL)) : nullptr;
}

namespace {
thread_local std::exception_ptr tCallbackException;
}

void StoreCallbackException(std::exception_ptr aException) {
    // The first failure is the one to report; later ones are consequences.
    if (!tCallbackException) tCallbackException = aException;
}

void RaiseCallbackException() {
    if (!tCallbackException) return;
    std::exception_ptr e = tCallbackException;
    tCallbackException = nullptr;
    std::rethrow_exception(e);
}

bool CallbackExceptionPending() {
    return bool(tCallbackException);
}

void ClearCallbackException() {
    tCallbackException = nullptr;
}

std::string ALPNWireList(const TStrings& aNames) {
    std::string wire;
    for (int i = 0; i < aNames.Count(); ++i) {
        std::string name = aNames.Get(i);
        if (name.empty() || name.size() > 255) continue;
        wire += char(uint8_t(name.size()));
        wire += name;
    }
    return wire;
}

void ParseALPNWireList(const unsigned char* aList, unsigned int aLength, TStringList& aNames) {
    unsigned int pos = 0;
    while (pos < aLength) {
        unsigned int len = aList[pos++];
        if (len == 0 || len > aLength - pos) break;
        aNames.Add(std::string(reinterpret_cast<const char*>(aList + pos), len));
        pos += len;
    }
}

void ProtocolBounds(TIdSSLVersions aVersions, uint32_t aLibraryVersion, int& aMin, int& aMax) {
    // Libraries before 1.1.1 know no TLS 1.3.
    const int libraryMax = aLibraryVersion < 0x1010100FU ? TLS1_2_VERSION : TLS1_3_VERSION;
    const struct {
        TIdSSLVersion Version;
        int Wire;
    } order[] = {{sslvSSLv3, SSL3_VERSION},
                 {sslvTLSv1, TLS1_VERSION},
                 {sslvTLSv1_1, TLS1_1_VERSION},
                 {sslvTLSv1_2, TLS1_2_VERSION},
                 {sslvTLSv1_3, TLS1_3_VERSION}};
    aMin = 0;
    aMax = 0;
    for (const auto& o : order) {
        if (!aVersions.Contains(o.Version)) continue;
        if (!aMin) aMin = o.Wire;
        aMax = o.Wire;
    }
    if (!aMin) {
        // Nothing this side of SSLv2: the bounds stay wide and the version switches exclude the rest.
        aMin = TLS1_VERSION;
        aMax = libraryMax;
    }
    if (aMax > libraryMax) aMax = libraryMax;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Callbacks.

namespace {

// Keeps errno as the callback found it: the socket layer reads it once OpenSSL returns.
class TKeepLastError {
public:
    TKeepLastError() : FErr(errno) {}
    ~TKeepLastError() { errno = FErr; }

private:
    int FErr;
};

IIdSSLOpenSSLCallbackHelper* HelperOf(TObject* aParent) {
    return aParent ? dynamic_cast<IIdSSLOpenSSLCallbackHelper*>(aParent) : nullptr;
}

} // namespace

int TLSPasswordCallback(char* buf, int size, int rwflag, void* userdata) {
    TKeepLastError keep;
    if (!buf || size <= 0) return 0;
    std::memset(buf, 0, size_t(size));
    try {
        std::string password;
        IIdSSLOpenSSLCallbackHelper* helper = nullptr;
        {
            // The lock covers finding the handler; the application's event runs outside it, so one
            // slow or waiting handler holds up no other connection.
            std::lock_guard<TwynCriticalSection> lock(PasswordCallbackLock());
            auto* ctx = static_cast<TIdSSLContext*>(userdata);
            helper = ctx ? HelperOf(ctx->Parent) : nullptr;
        }
        if (helper) password = helper->ProvidePassword(rwflag > 0);
        size_t n = std::min(password.size(), size_t(size) - 1);
        std::memcpy(buf, password.data(), n);
        return int(n);
    } catch (...) {
        detail::StoreCallbackException(std::current_exception());
        return 0;
    }
}

void TLSInfoCallback(const SSL* ssl, int where, int ret) {
    TKeepLastError keep;
    try {
        IIdSSLOpenSSLCallbackHelper* helper = nullptr;
        std::string status;
        {
            // What is read from the session under the lock; the handler's events run outside it.
            std::lock_guard<TwynCriticalSection> lock(InfoCallbackLock());
            auto* session = detail::SessionObjectOf(ssl);
            if (!session) return;
            helper = HelperOf(session->SessionParent());
            if (!helper) return;
            const char* state = SSL_state_string_long(ssl);
            status = Format("SSL status: \"%s\"", {state ? state : ""});
        }
        helper->ReportStatusInfo(const_cast<SSL*>(ssl), where, ret, status);
    } catch (...) {
        detail::StoreCallbackException(std::current_exception());
    }
}

namespace {

// What the default roots were parsed from: the settings and the stamps of the files they name.
struct TRootSource {
    std::string FileSetting, DirSetting, File, Dirs;
    std::vector<std::array<int64_t, 5>> Stamps;
    bool operator==(const TRootSource&) const = default;
};

std::array<int64_t, 5> StampOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {-1, 0, 0, 0, 0};
    return {int64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, int64_t(st.st_dev)};
}

// A file changed within the time stamps' resolution may change again without a new stamp (file systems
// stamp with a coarse clock: a tick of milliseconds, whole seconds where stamps have no fraction); what
// was read from it is not kept.
bool RecentlyChanged(const std::array<int64_t, 5>& stamp) {
    if (stamp[0] == -1) return false;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t at = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    const int64_t resolution = (stamp[2] | stamp[3]) % 1000000000 == 0 ? 2000000000 : 100000000;
    return std::max(stamp[2], stamp[3]) + resolution >= at;
}

TRootSource CurrentRootSource() {
    TRootSource s;
    auto setting = [](const char* (*name)()) {
        const char* n = name ? name() : nullptr;
        const char* v = n ? std::getenv(n) : nullptr;
        return std::string(v ? v : "");
    };
    s.FileSetting = setting(X509_get_default_cert_file_env);
    s.DirSetting = setting(X509_get_default_cert_dir_env);
    s.File = !s.FileSetting.empty()       ? s.FileSetting
             : X509_get_default_cert_file ? X509_get_default_cert_file()
                                          : "";
    s.Dirs = !s.DirSetting.empty()       ? s.DirSetting
             : X509_get_default_cert_dir ? X509_get_default_cert_dir()
                                         : "";
    s.Stamps.push_back(StampOf(s.File));
    // A folder's stamp changes when certificates are added to it or taken away.
    for (size_t start = 0; start <= s.Dirs.size();) {
        size_t end = s.Dirs.find(':', start);
        if (end == std::string::npos) end = s.Dirs.size();
        if (end > start) s.Stamps.push_back(StampOf(s.Dirs.substr(start, end - start)));
        start = end + 1;
    }
    return s;
}

// Computes a certificate's cached extension fields now, while one thread holds it. OpenSSL fills them
// on first use and checks whether they are filled outside its lock, so two handshakes that verify
// against one shared root for the first time would race on them.
void CacheExtensions(X509* x) {
    if (x && X509_check_purpose && X509_check_purpose(x, -1, 0) < 0 && ERR_clear_error) ERR_clear_error();
}

struct TDefaultRoots {
    std::mutex Lock;
    X509_STORE* Store = nullptr;
    TRootSource Source;
    bool Racy = false; // parsed right after a change: parse again next time
    std::atomic<int64_t> Loads{0};
};

TDefaultRoots& DefaultRoots() {
    static TDefaultRoots* roots = new TDefaultRoots; // outlives every context, like the library
    return *roots;
}

} // namespace

namespace detail {

X509_STORE* AcquireDefaultRootStore() {
    if (!X509_STORE_new || !X509_STORE_free || !X509_STORE_up_ref || !X509_STORE_set_default_paths ||
        !SSL_CTX_set_cert_store)
        return nullptr;
    TDefaultRoots& roots = DefaultRoots();
    std::lock_guard<std::mutex> guard(roots.Lock);
    TRootSource source = CurrentRootSource();
    if (!roots.Store || roots.Racy || !(source == roots.Source)) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh) return nullptr;
        // What SSL_CTX_set_default_verify_paths loads, into a store of its own; a missing file or folder
        // is no error (the store then trusts what it found), as for that call.
        (void)X509_STORE_set_default_paths(fresh);
        ERR_clear_error();
        if (X509_STORE_get0_objects && X509_OBJECT_get0_X509) {
            OPENSSL_STACK* objects = X509_STORE_get0_objects(fresh);
            for (int i = 0; objects && i < OPENSSL_sk_num(objects); ++i)
                CacheExtensions(
                    X509_OBJECT_get0_X509(static_cast<X509_OBJECT*>(OPENSSL_sk_value(objects, i))));
        }
        ++roots.Loads;
        // Contexts built on the old store keep it until they are freed.
        if (roots.Store) X509_STORE_free(roots.Store);
        roots.Store = fresh;
        roots.Racy = std::any_of(source.Stamps.begin(), source.Stamps.end(), RecentlyChanged);
        roots.Source = std::move(source);
    }
    if (X509_STORE_up_ref(roots.Store) != 1) return nullptr;
    return roots.Store;
}

void ReleaseDefaultRootStore() {
    TDefaultRoots& roots = DefaultRoots();
    std::lock_guard<std::mutex> guard(roots.Lock);
    if (roots.Store && X509_STORE_free) X509_STORE_free(roots.Store);
    roots.Store = nullptr;
    roots.Source = TRootSource{};
}

int64_t DefaultRootStoreLoads() {
    return DefaultRoots().Loads.load();
}

} // namespace detail

int TLSVerifyCallback(int ok, X509_STORE_CTX* ctx) {
    bool accept = true;
    try {
        IIdSSLOpenSSLCallbackHelper* helper = nullptr;
        X509* current = nullptr;
        int error = 0, depth = 0;
        {
            // The lock covers reading the verdict and finding the handler; the application's verify
            // event runs outside it, so no other handshake in the process waits behind it.
            std::lock_guard<TwynCriticalSection> lock(VerifyCallbackLock());
            SSL* ssl = nullptr;
            if (X509_STORE_CTX_get_ex_data) {
                int index =
                    LoadedOpenSSLAPIVersion() == OPENSSL_API_1_0 ? 0 : SSL_get_ex_data_X509_STORE_CTX_idx();
                ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, index));
            }
            if (!ssl) return ok;
            auto* session = detail::SessionObjectOf(ssl);
            // A session without its socket object has nobody to ask: OpenSSL's own result stands.
            if (!session) return ok;
            current = X509_STORE_CTX_get_current_cert(ctx);
            error = X509_STORE_CTX_get_error(ctx);
            depth = X509_STORE_CTX_get_error_depth(ctx);
            TIdSSLContext* context = session->SessionContext();
            if (ok <= 0 || (context && context->VerifyDepth() > 0 && depth > context->VerifyDepth())) ok = 0;
            helper = HelperOf(session->SessionParent());
        }
        if (helper) {
            TIdX509 certificate(current, false);
            accept = helper->ForwardVerifyPeer(&certificate, ok == 1, depth, error);
        } else {
            accept = ok == 1;
        }
    } catch (...) {
        accept = false;
    }
    return accept ? 1 : 0;
}

int TLSALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                          unsigned int inlen, void* /*arg*/) {
    if (outlen) *outlen = 0;
    try {
        auto* session = detail::SessionObjectOf(ssl);
        if (!session || !in || inlen == 0) return SSL_TLSEXT_ERR_NOACK;
        TStringList protocols;
        detail::ParseALPNWireList(in, inlen, protocols);
        if (protocols.Count() == 0) return SSL_TLSEXT_ERR_NOACK;
        std::string protocol;
        session->NotifyALPNSelect(protocols, protocol);
        if (protocol.empty() || protocol.size() > 255) return SSL_TLSEXT_ERR_NOACK;
        const std::string& kept = session->KeepALPNProtocol(protocol);
        *out = reinterpret_cast<const unsigned char*>(kept.data());
        *outlen = static_cast<unsigned char>(kept.size());
        return SSL_TLSEXT_ERR_OK;
    } catch (...) {
        detail::StoreCallbackException(std::current_exception());
        return SSL_TLSEXT_ERR_NOACK;
    }
}

// ---------------------------------------------------------------------------------------------------
// File loading: files are read whole by the program and handed to OpenSSL from memory.

namespace {

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A read-only memory BIO over bytes that outlive it; null (with a TLS-library error pushed) on failure.
class TMemoryBIO {
public:
    explicit TMemoryBIO(const std::string& bytes) {
        if (bytes.size() <= size_t(INT32_MAX)) FBio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
        if (!FBio) PutSSLError(0, ErrReasonSysLib());
    }
    ~TMemoryBIO() {
        if (FBio) BIO_free(FBio);
    }
    TMemoryBIO(const TMemoryBIO&) = delete;
    TMemoryBIO& operator=(const TMemoryBIO&) = delete;
    BIO* Get() const { return FBio; }

private:
    BIO* FBio = nullptr;
};

// The file's bytes, or false with a TLS-library error pushed.
bool ReadForOpenSSL(const std::string& path, std::string& bytes) {
    if (ReadWholeFile(path, bytes)) return true;
    PutSSLError(0, ErrReasonSysLib());
    return false;
}

bool IsPKCS12Name(const std::string& fileName) {
    return EndsText(".p12", fileName) || EndsText(".pfx", fileName);
}

void FreeInfoStack(OPENSSL_STACK* stack) {
    if (!stack) return;
    if (OPENSSL_sk_pop_free) {
        OPENSSL_sk_pop_free(stack, reinterpret_cast<void (*)(void*)>(X509_INFO_free));
        return;
    }
    for (int i = 0; i < OPENSSL_sk_num(stack); ++i)
        X509_INFO_free(static_cast<X509_INFO*>(OPENSSL_sk_value(stack, i)));
    OPENSSL_sk_free(stack);
}

void FreeNameStack(OPENSSL_STACK* stack) {
    if (!stack) return;
    for (int i = 0; i < OPENSSL_sk_num(stack); ++i)
        X509_NAME_free(static_cast<X509_NAME*>(OPENSSL_sk_value(stack, i)));
    OPENSSL_sk_free(stack);
}

// The first two members of OpenSSL's public X509_INFO structure.
struct TX509InfoHead {
    X509* x509;
    X509_CRL* crl;
};

// Parsed PEM files by name, kept while the file keeps its stamp: parsing a certificate (the library's
// decoders) costs far more than adding the parsed one to a store, and a client handler builds a
// context, with its root file, for every connection. Each context still gets a store of its own.
struct TParsedPEM {
    std::array<int64_t, 5> Stamp{};
    OPENSSL_STACK* Items = nullptr; // X509_INFO (certificates, revocation lists) or X509_NAME
    void (*Free)(OPENSSL_STACK*) = nullptr;
    ~TParsedPEM() {
        if (Items && Free) Free(Items);
    }
};

struct TParsedPEMCache {
    std::mutex Lock;
    std::map<std::pair<std::string, int>, std::shared_ptr<TParsedPEM>> Files;
};

// Never destroyed: at exit the library may already have freed what the entries point to.
TParsedPEMCache& ParsedPEMFiles() {
    static TParsedPEMCache* cache = new TParsedPEMCache;
    return *cache;
}

// The items parsed from the file by `parse` (kind tells parsers apart), from the cache while the file is
// unchanged; null (with a TLS-library error pushed) when it cannot be read or parsed.
template <class Parse>
std::shared_ptr<TParsedPEM> ParsedPEM(const std::string& fileName, int kind, void (*free)(OPENSSL_STACK*),
                                      Parse parse) {
    TParsedPEMCache& cache = ParsedPEMFiles();
    const std::array<int64_t, 5> before = StampOf(fileName);
    {
        std::lock_guard<std::mutex> guard(cache.Lock);
        auto it = cache.Files.find({fileName, kind});
        if (it != cache.Files.end() && before[0] != -1 && it->second->Stamp == before) return it->second;
    }
    std::string bytes;
    if (!ReadForOpenSSL(fileName, bytes)) return nullptr;
    TMemoryBIO bio(bytes);
    if (!bio.Get()) return nullptr;
    auto parsed = std::make_shared<TParsedPEM>();
    parsed->Free = free;
    parsed->Items = parse(bio.Get());
    if (!parsed->Items) return nullptr;
    parsed->Stamp = before;
    // A file that changed while it was read is not kept.
    if (before[0] != -1 && !RecentlyChanged(before) && StampOf(fileName) == before) {
        std::lock_guard<std::mutex> guard(cache.Lock);
        cache.Files[{fileName, kind}] = parsed;
    }
    return parsed;
}

void ClearParsedPEMFiles() {
    TParsedPEMCache& cache = ParsedPEMFiles();
    std::lock_guard<std::mutex> guard(cache.Lock);
    cache.Files.clear();
}

// Adds every certificate and revocation list of a PEM file to the store; 1 when at least one was added.
int LoadPEMIntoStore(X509_STORE* store, const std::string& fileName) {
    auto parsed = ParsedPEM(fileName, 0, FreeInfoStack, [](BIO* bio) {
        OPENSSL_STACK* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        // Kept and shared by every store that loads this file.
        for (int i = 0; infos && i < OPENSSL_sk_num(infos); ++i)
            CacheExtensions(static_cast<TX509InfoHead*>(OPENSSL_sk_value(infos, i))->x509);
        return infos;
    });
    if (!parsed) return 0;
    OPENSSL_STACK* infos = parsed->Items;
    int added = 0;
    // The store takes references of its own to what it adds.
    for (int i = 0; i < OPENSSL_sk_num(infos); ++i) {
        auto* info = static_cast<TX509InfoHead*>(OPENSSL_sk_value(infos, i));
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl && X509_STORE_add_crl(store, info->crl) == 1) ++added;
    }
    return added > 0 ? 1 : 0;
}

int LoadDERIntoStore(X509_STORE* store, const std::string& fileName) {
    std::string bytes;
    if (!ReadForOpenSSL(fileName, bytes)) return 0;
    TMemoryBIO bio(bytes);
    if (!bio.Get()) return 0;
    X509* x = d2i_X509_bio(bio.Get(), nullptr);
    if (!x) return 0;
    CacheExtensions(x);
    int r = X509_STORE_add_cert(store, x);
    X509_free(x);
    return r == 1 ? 1 : 0;
}

int LoadFileIntoStore(X509_STORE* store, const char* fileName, long fileType) {
    switch (fileType) {
    case X509_FILETYPE_PEM:
        return fileName ? LoadPEMIntoStore(store, fileName) : 0;
    case X509_FILETYPE_ASN1:
        return fileName ? LoadDERIntoStore(store, fileName) : 0;
    case X509_FILETYPE_DEFAULT: {
        const char* env = std::getenv(X509_get_default_cert_file_env());
        return LoadPEMIntoStore(store, env ? env : X509_get_default_cert_file());
    }
    default:
        return 0;
    }
}

// The only operation of the "Load file into cache" lookup method.
int LoadFileLookupCtrl(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** /*ret*/) {
    try {
        if (cmd != X509_L_FILE_LOAD) return 0;
        X509_STORE* store = X509_LOOKUP_get_store(ctx);
        return store ? LoadFileIntoStore(store, argc, argl) : 0;
    } catch (...) {
        return 0;
    }
}

// The process-wide lookup method (1.1 and 3.x build it with the accessor functions); it lives as long
// as the process, since every store that took it keeps pointing at it.
X509_LOOKUP_METHOD* LoadFileLookupMethod() {
    static std::mutex lock;
    static X509_LOOKUP_METHOD* method = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!method && X509_LOOKUP_meth_new && X509_LOOKUP_meth_set_ctrl && X509_LOOKUP_get_store &&
        X509_LOOKUP_ctrl) {
        method = X509_LOOKUP_meth_new("Load file into cache");
        if (method) X509_LOOKUP_meth_set_ctrl(method, LoadFileLookupCtrl);
    }
    return method;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TIdSSLContext.

TIdSSLContext::TIdSSLContext() {
    if (!LoadOpenSSLOnce()) throw EIdOSSLCouldNotLoadSSLLibrary(OpenSSLLoadFailureMessage());
}

TIdSSLContext::~TIdSSLContext() {
    FALPNProtocols.reset();
    if (fContext && SSL_CTX_free) SSL_CTX_free(fContext);
    fContext = nullptr;
}

TStringList& TIdSSLContext::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
    return *FALPNProtocols;
}

void TIdSSLContext::SetALPNProtocols(const TStrings& aValue) {
    if (FALPNProtocols) FALPNProtocols->Assign(&aValue);
}

TIdSSLContext* TIdSSLContext::Clone() const {
    auto* c = new TIdSSLContext();
    c->fStatusInfoOn = fStatusInfoOn;
    c->fVerifyOn = fVerifyOn;
    c->fMethod = fMethod;
    c->fSSLVersions = fSSLVersions;
    c->fMode = fMode;
    c->fsRootCertFile = fsRootCertFile;
    c->fsCertFile = fsCertFile;
    c->fsKeyFile = fsKeyFile;
    c->fVerifyMode = fVerifyMode;
    c->fVerifyDepth = fVerifyDepth;
    return c;
}

const SSL_METHOD* TIdSSLContext::ChooseMethod() {
    if (fMode == sslmUnassigned) throw EIdOSSLModeNotSet("Mode has not been set.");
    const SSL_METHOD* method = nullptr;
    auto pick = [this](const SSL_METHOD* (*server)(), const SSL_METHOD* (*client)(),
                       const SSL_METHOD* (*both)()) -> const SSL_METHOD* {
        const SSL_METHOD* (*fn)() = fMode == sslmServer ? server : fMode == sslmClient ? client : both;
        return fn ? fn() : nullptr;
    };
    if (LoadedOpenSSLAPIVersion() != OPENSSL_API_1_0) {
        // One version-flexible method for every setting; BuildContext bounds the versions, so a single
        // version pins both bounds and "every version" reaches TLS 1.3.
        method = pick(TLS_server_method, TLS_client_method, TLS_method);
        if (!method && TLS_method) method = TLS_method();
    } else {
        switch (fMethod) {
        case sslvSSLv2:
            method = pick(SSLv2_server_method, SSLv2_client_method, SSLv2_method);
            break;
        case sslvSSLv23:
            method = pick(SSLv23_server_method, SSLv23_client_method, SSLv23_method);
            break;
        case sslvSSLv3:
            method = pick(SSLv3_server_method, SSLv3_client_method, SSLv3_method);
            break;
        case sslvTLSv1:
            method = pick(TLSv1_server_method, TLSv1_client_method, TLSv1_method);
            break;
        case sslvTLSv1_1:
            method = pick(TLSv1_1_server_method, TLSv1_1_client_method, TLSv1_1_method);
            if (!method) method = pick(TLSv1_server_method, TLSv1_client_method, TLSv1_method);
            break;
        case sslvTLSv1_2:
            method = pick(TLSv1_2_server_method, TLSv1_2_client_method, TLSv1_2_method);
            if (!method) method = pick(TLSv1_server_method, TLSv1_client_method, TLSv1_method);
            break;
        case sslvTLSv1_3:
            method = TLS_method ? TLS_method() : nullptr;
            if (!method) method = pick(TLSv1_server_method, TLSv1_client_method, TLSv1_method);
            break;
        }
    }
    if (!method) throw EIdOSSLGetMethodError("Error getting SSL method.");
    return method;
}

void TIdSSLContext::ApplyVerifyMode(TIdSSLVerifyModeSet aModes, bool aUseCallback) {
    SSL_CTX_set_verify(fContext, VerifyModeFlags(aModes), aUseCallback ? &TLSVerifyCallback : nullptr);
    if (fVerifyDepth > 0) SSL_CTX_set_verify_depth(fContext, fVerifyDepth);
}

void TIdSSLContext::BuildContext(TIdSSLCtxMode aCtxMode) {
    if (fContext) {
        SSL_CTX_free(fContext);
        fContext = nullptr;
    }
    detail::ClearCallbackException();
    if (fMode == sslmUnassigned) fMode = aCtxMode == sslCtxServer ? sslmServer : sslmClient;

    const SSL_METHOD* method = ChooseMethod();
    fContext = SSL_CTX_new(method);
    if (!fContext) EIdOSSLCreatingContextError::RaiseException("Error creating SSL context.");

    // Version switches: exclude what is not wanted, re-admit what is (a fresh context may exclude some).
    const bool modern = LoadedOpenSSLAPIVersion() != OPENSSL_API_1_0;
    const struct {
        TIdSSLVersion Version;
        uint64_t Bit;
        bool Available;
    } switches[] = {
        {sslvSSLv2, SSL_OP_NO_SSLv2, SSLv2_method && SSLv2_server_method && SSLv2_client_method},
        {sslvSSLv3, SSL_OP_NO_SSLv3, SSLv3_method && SSLv3_server_method && SSLv3_client_method},
        {sslvTLSv1, SSL_OP_NO_TLSv1, modern || (TLSv1_method && TLSv1_server_method && TLSv1_client_method)},
        {sslvTLSv1_1, SSL_OP_NO_TLSv1_1,
         modern || (TLSv1_1_method && TLSv1_1_server_method && TLSv1_1_client_method)},
        {sslvTLSv1_2, SSL_OP_NO_TLSv1_2,
         modern || (TLSv1_2_method && TLSv1_2_server_method && TLSv1_2_client_method)},
        {sslvTLSv1_3, SSL_OP_NO_TLSv1_3, modern},
    };
    for (const auto& s : switches) {
        if (!s.Available) continue;
        if (!fSSLVersions.Contains(s.Version))
            SslCtxSetOptions(fContext, s.Bit);
        else if (fMethod == sslvSSLv23 || modern)
            SslCtxClearOptions(fContext, s.Bit);
    }
    if (modern) {
        int minVersion = 0, maxVersion = 0;
        detail::ProtocolBounds(fSSLVersions, OpenSSLVersionNumber.load(), minVersion, maxVersion);
        SslCtxSetMinProtoVersion(fContext, minVersion);
        SslCtxSetMaxProtoVersion(fContext, maxVersion);
    }

    SslCtxSetMode(fContext, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(fContext, TLSPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(fContext, this);

    // The platform's roots only where they are asked for: a client that verifies its peer and names no
    // roots of its own. A server that checks client certificates trusts only the roots it was given
    // (the public roots would let any publicly certified client in), and a context with roots of its
    // own keeps them in a store of its own, which no other context sees. The default roots are parsed
    // once and shared, since parsing the system bundle costs more than the handshake itself.
    if (aCtxMode == sslCtxClient && fsRootCertFile.empty() && fVerifyDirs.empty() &&
        fVerifyMode.Contains(sslvrfPeer)) {
        if (X509_STORE* shared = detail::AcquireDefaultRootStore()) {
            // The context takes over the reference acquired for it.
            SSL_CTX_set_cert_store(fContext, shared);
        } else {
            SSL_CTX_set_default_verify_paths(fContext);
        }
    }

    if (!fsRootCertFile.empty() || !fVerifyDirs.empty()) {
        if (!LoadRootCert()) {
            detail::RaiseCallbackException();
            EIdOSSLLoadingRootCertError::RaiseException("Could not load root certificate.");
        }
    }
    if (!fsCertFile.empty() && !LoadCert()) {
        detail::RaiseCallbackException();
        EIdOSSLLoadingCertError::RaiseException("Could not load certificate.");
    }
    if (!fsKeyFile.empty() && !LoadKey()) {
        detail::RaiseCallbackException();
        EIdOSSLLoadingKeyError::RaiseException("Could not load key, check password.");
    }
    detail::RaiseCallbackException();
    if (!fsDHParamsFile.empty() && !LoadDHParams())
        EIdOSSLLoadingDHParamsError::RaiseException("Could not load DH Parameters.");

    if (fStatusInfoOn) SslCtxSetInfoCallback(fContext, TLSInfoCallback);

    if (!fCipherList.empty() && SSL_CTX_set_cipher_list(fContext, fCipherList.c_str()) < 1)
        throw EIdOSSLSettingCipherError("SetCipher failed.");

    if (!fVerifyMode.Empty()) ApplyVerifyMode(fVerifyMode, fVerifyOn);

    if (aCtxMode == sslCtxServer) {
        unsigned char sessionId[4];
        uint32_t id = uint32_t(fSessionId);
        for (int i = 0; i < 4; ++i)
            sessionId[i] = uint8_t(id >> (8 * i));
        SSL_CTX_set_session_id_context(fContext, sessionId, sizeof sessionId);
    }
    if (!fsRootCertFile.empty()) SetClientCAList();

    if (aCtxMode == sslCtxClient)
        SetALPNOffer();
    else if (SSL_CTX_set_alpn_select_cb)
        SSL_CTX_set_alpn_select_cb(fContext, TLSALPNSelectCallback, this);
}

void TIdSSLContext::SetALPNOffer() {
    if (!FALPNProtocols || FALPNProtocols->Count() == 0) return;
    std::string wire = detail::ALPNWireList(*FALPNProtocols);
    if (wire.empty()) return;
    // A library without ALPN cannot offer it; saying so beats a silent handshake without it.
    if (!SSL_CTX_set_alpn_protos ||
        SSL_CTX_set_alpn_protos(fContext, reinterpret_cast<const unsigned char*>(wire.data()),
                                unsigned(wire.size())) != 0)
        throw Exception("Error Updating ALPN Protocols");
}

bool TIdSSLContext::LoadRootCert() {
    X509_STORE* store = SSL_CTX_get_cert_store(fContext);
    if (!store) return false;
    bool given = false;
    if (!fsRootCertFile.empty()) {
        given = true;
        int r = 0;
        if (X509_LOOKUP_METHOD* method = LoadFileLookupMethod()) {
            X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
            r = lookup ? X509LookupLoadFile(lookup, fsRootCertFile.c_str(), X509_FILETYPE_PEM) : 0;
        } else {
            // A 1.0 library: the same loading without the lookup record around it.
            r = LoadFileIntoStore(store, fsRootCertFile.c_str(), X509_FILETYPE_PEM);
        }
        if (r != 1) return false;
    }
    if (!fVerifyDirs.empty()) {
        given = true;
        if (X509_STORE_load_locations(store, nullptr, fVerifyDirs.c_str()) != 1) return false;
    }
    return given;
}

bool TIdSSLContext::LoadCert() {
    if (IsPKCS12Name(fsCertFile)) return LoadPKCS12(true);
    std::string bytes;
    if (!ReadForOpenSSL(fsCertFile, bytes)) return false;
    if (SSL_CTX_use_certificate_chain_file) return LoadPEMChain(bytes) > 0;
    TMemoryBIO bio(bytes);
    if (!bio.Get()) return false;
    X509* x = ReadX509PEM(bio.Get(), nullptr, TLSPasswordCallback, this);
    if (!x) return false;
    int r = SSL_CTX_use_certificate(fContext, x);
    X509_free(x);
    return r > 0;
}

int TIdSSLContext::LoadPEMChain(const std::string& aBytes) {
    ERR_clear_error();
    TMemoryBIO bio(aBytes);
    if (!bio.Get()) return 0;
    X509* x = PEM_read_bio_X509_AUX(bio.Get(), nullptr, TLSPasswordCallback, this);
    if (!x) return 0;
    int ret = SSL_CTX_use_certificate(fContext, x);
    if (ERR_peek_error && ERR_peek_error() != 0) ret = 0;
    if (ret) {
        SslCtxClearExtraChainCerts(fContext);
        while (X509* ca = ReadX509PEM(bio.Get(), nullptr, TLSPasswordCallback, this)) {
            if (!SslCtxAddExtraChainCert(fContext, ca)) {
                X509_free(ca);
                ret = 0;
                break;
            }
        }
        if (ret) {
            // Running out of certificates ends the file with "no start line"; anything else is an error.
            unsigned long err = ERR_peek_last_error();
            if (ErrGetLib(err) == ERR_LIB_PEM && ErrGetReason(err) == PEM_R_NO_START_LINE)
                ERR_clear_error();
            else
                ret = 0;
        }
    }
    X509_free(x);
    return ret;
}

bool TIdSSLContext::LoadKey() {
    bool loaded = false;
    if (IsPKCS12Name(fsKeyFile)) {
        loaded = LoadPKCS12(false);
    } else {
        std::string bytes;
        if (!ReadForOpenSSL(fsKeyFile, bytes)) return false;
        TMemoryBIO bio(bytes);
        if (!bio.Get()) return false;
        EVP_PKEY* key = ReadPrivateKeyPEM(bio.Get(), nullptr, TLSPasswordCallback, this);
        if (!key) return false;
        loaded = SSL_CTX_use_PrivateKey(fContext, key) > 0;
        EVP_PKEY_free(key);
    }
    return loaded && SSL_CTX_check_private_key(fContext) > 0;
}

bool TIdSSLContext::LoadPKCS12(bool aCertificate) {
    const std::string& fileName = aCertificate ? fsCertFile : fsKeyFile;
    std::string bytes;
    if (!ReadForOpenSSL(fileName, bytes)) return false;
    TMemoryBIO bio(bytes);
    if (!bio.Get()) return false;
    PKCS12* p12 = d2i_PKCS12_bio(bio.Get(), nullptr);
    if (!p12) {
        PutSSLError(0, ERR_LIB_PKCS12);
        return false;
    }
    char password[129] = {};
    TLSPasswordCallback(password, 128, 0, this);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    OPENSSL_STACK* extra = nullptr;
    int result = 0;
    if (PKCS12_parse(p12, password, &key, &cert, &extra) == 1) {
        result = aCertificate ? (cert ? SSL_CTX_use_certificate(fContext, cert) : 0)
                              : (key ? SSL_CTX_use_PrivateKey(fContext, key) : 0);
    } else {
        PutSSLError(0, ERR_LIB_PKCS12);
    }
    std::memset(password, 0, sizeof password);
    if (extra) {
        if (OPENSSL_sk_pop_free)
            OPENSSL_sk_pop_free(extra, reinterpret_cast<void (*)(void*)>(X509_free));
        else {
            for (int i = 0; i < OPENSSL_sk_num(extra); ++i)
                X509_free(static_cast<X509*>(OPENSSL_sk_value(extra, i)));
            OPENSSL_sk_free(extra);
        }
    }
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    PKCS12_free(p12);
    return result > 0;
}

bool TIdSSLContext::LoadDHParams() {
    std::string bytes;
    if (!ReadForOpenSSL(fsDHParamsFile, bytes)) return false;
    TMemoryBIO bio(bytes);
    if (!bio.Get()) return false;
    DH* dh = ReadDHParamsPEM(bio.Get(), nullptr, nullptr, nullptr);
    if (!dh) return false;
    long r = SslCtxSetTmpDH(fContext, dh);
    DH_free(dh);
    return r > 0;
}

void TIdSSLContext::SetClientCAList() {
    // The distinct subject names of the file's certificates, parsed once while the file is unchanged.
    auto parsed = ParsedPEM(fsRootCertFile, 1, FreeNameStack, [](BIO* bio) -> OPENSSL_STACK* {
        OPENSSL_STACK* names = OPENSSL_sk_new_null();
        if (!names) return nullptr;
        while (X509* x = ReadX509PEM(bio, nullptr, nullptr, nullptr)) {
            X509_NAME* subject = X509_get_subject_name(x);
            bool known = false;
            for (int i = 0; subject && i < OPENSSL_sk_num(names) && !known; ++i)
                known = X509_NAME_cmp(static_cast<X509_NAME*>(OPENSSL_sk_value(names, i)), subject) == 0;
            if (subject && !known) {
                X509_NAME* dup = X509NameDup(subject);
                if (!dup || OPENSSL_sk_push(names, dup) <= 0) {
                    if (dup) X509_NAME_free(dup);
                    X509_free(x);
                    FreeNameStack(names);
                    return nullptr;
                }
            }
            X509_free(x);
        }
        return names;
    });
    ERR_clear_error();
    if (!parsed || OPENSSL_sk_num(parsed->Items) == 0) return;
    // The context takes the list it is given: a copy of the names for each.
    OPENSSL_STACK* names = OPENSSL_sk_new_null();
    if (!names) return;
    for (int i = 0; i < OPENSSL_sk_num(parsed->Items); ++i) {
        X509_NAME* dup = X509NameDup(static_cast<X509_NAME*>(OPENSSL_sk_value(parsed->Items, i)));
        if (!dup || OPENSSL_sk_push(names, dup) <= 0) {
            if (dup) X509_NAME_free(dup);
            FreeNameStack(names);
            return;
        }
    }
    SSL_CTX_set_client_CA_list(fContext, names);
}

// ---------------------------------------------------------------------------------------------------
// Option groups.

void ApplyOpenSSLOptions(const TwynSocketOpenSSL_Options& aOptions) {
    OpenSSLAPIVersion = uint8_t(aOptions.APIVersion);
    if (aOptions.LibPath == oslpDefaultFolder)
        SetOpenSSLFolder(GetExeFolder());
    else if (aOptions.LibPath == oslpCustomPath)
        SetOpenSSLFolder(aOptions.LibPathCustom);
}

void ApplyTLSVersion(TIdSSLOptions& aOptions, TwsTLSVersions aVersion) {
    // A named version is the oldest one allowed: a server that only speaks a newer one still works.
    // Without one, TLS 1.2 is the floor; 1.0 and 1.1 come only when the settings name them.
    switch (aVersion) {
    case tls1_0:
        aOptions.SetSSLVersions({sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3});
        break;
    case tls1_1:
        aOptions.SetSSLVersions({sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3});
        break;
    case tls1_3:
        aOptions.SetMethod(sslvTLSv1_3);
        break;
    case tls1_2:
    default:
        aOptions.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        break;
    }
}

void ApplyTLSOptions(const TwynSocketTLS_Options& aTLS, TIdSSLOptions& aSSL) {
    ApplyTLSVersion(aSSL, aTLS.Version);
    aSSL.Mode = sslmClient;
    aSSL.RootCertFile = aTLS.RootCertFile;
    aSSL.CertFile = aTLS.CertFile;
    aSSL.KeyFile = aTLS.KeyFile;
    aSSL.VerifyMode = aTLS.VerifyCertificate ? TIdSSLVerifyModeSet{sslvrfPeer} : TIdSSLVerifyModeSet{};
    aSSL.VerifyDepth = aTLS.VerifyDepth;
}

} // namespace wyn
