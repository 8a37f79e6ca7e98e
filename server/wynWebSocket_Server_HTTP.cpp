// Plain HTTP requests on the server's port: the inner server's hooks for HTTP/1, the HTTP/2 request
// path that turns a stream's header list into the same request and response objects, authorization
// before anything is served, forwarding to another URL, files under DocumentRoot, push links, and the
// fall-back posts (XHR and sub-protocol) of browsers.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdGlobalProtocols.h"
#include "platform/net/IdHTTPSyntax.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server.h"
#include "server/wynWebSocket_Server_Answer.h"
#include "server/wynWebSocket_Server_HandShake.h"
#include "webapi/wynHTTP_Client.h"
#include "websocket/wynWebSocket_Component.h"

namespace wyn {

namespace {

const char* const kRealm = kwynServerSoftware;

// Headers a forward does not copy: they travel through the request's and answer's own fields.
const char* const kForwardFiltered[] = {"Cache-control",
                                        "Connection",
                                        "Content-Version",
                                        "Content-Disposition",
                                        "Content-Encoding",
                                        "Content-Language",
                                        "Content-Type",
                                        "Content-Length",
                                        "Content-Range",
                                        "Date",
                                        "Last-Modified",
                                        "Expires",
                                        "ETag",
                                        "Pragma",
                                        "Transfer-Encoding",
                                        "Location",
                                        "Server",
                                        "Proxy-Connection",
                                        "WWW-Authenticate",
                                        "Proxy-Authenticate",
                                        "Accept-Patch",
                                        "Accept-Ranges"};

bool ForwardFiltered(const std::string& aName) {
    for (const char* n : kForwardFiltered)
        if (SameText(aName, n)) return true;
    return false;
}

void CopyUnfiltered(const TIdHeaderList& aFrom, TIdHeaderList& aTo) {
    for (int i = 0; i < aFrom.Count(); ++i)
        if (!ForwardFiltered(aFrom.HeaderName(i))) aTo.Add(aFrom.Strings(i));
}

// A file descriptor's stream that closes it when it goes.
class TOwnedHandleStream : public THandleStream {
public:
    explicit TOwnedHandleStream(int aHandle) : THandleStream(aHandle) {}
    ~TOwnedHandleStream() override { ::close(Handle()); }
};

// A stream that stops taking bytes beyond its cap (a forwarded answer must not fill memory).
class TCappedMemoryStream : public TMemoryStream {
public:
    explicit TCappedMemoryStream(int64_t aCap) : FCap(aCap) {}
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (Position() + Count > FCap) throw EStreamError("The forwarded answer is too large.");
        return TMemoryStream::Write(Buffer, Count);
    }

private:
    int64_t FCap;
};

// The path beneath the root that a decoded document names ("a/b.txt", no "." or empty segments), and
// where its last segment starts; false for one that must not be looked up there (NUL, control
// characters, "\", ".." or no name at all).
bool DocumentRelativePath(const std::string& aDocument, std::string& aRelative, size_t& aName) {
    aRelative.clear();
    aName = 0;
    if (aDocument.empty() || aDocument[0] != '/') return false;
    for (unsigned char c : aDocument)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    size_t start = 1;
    while (start <= aDocument.size()) {
        size_t end = aDocument.find('/', start);
        if (end == std::string::npos) end = aDocument.size();
        const std::string_view seg(aDocument.data() + start, end - start);
        if (seg == "..") return false;
        if (!seg.empty() && seg != ".") {
            if (!aRelative.empty()) aRelative += '/';
            aName = aRelative.size();
            aRelative += seg;
        }
        start = end + 1;
    }
    return !aRelative.empty();
}

std::atomic<bool> gOpenat2{true};

// Opens aRelative beneath the open folder aRoot walking one segment at a time without following any
// link (the way where the kernel has no openat2).
int WalkBeneath(int aRoot, const std::string& aRelative) {
    thread_local std::string path;
    path = aRelative;
    int dir = aRoot;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        path[slash] = '\0';
        const int next = ::openat(dir, path.c_str() + start, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir != aRoot) ::close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    const int fd = ::openat(dir, path.c_str() + start, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (dir != aRoot) ::close(dir);
    return fd;
}

// Opens aRelative beneath the open folder aRoot without passing any link, so nothing outside the root
// is reached: one openat2 confined to the folder where the kernel has it, the walk otherwise. Non-blocking
// so that a FIFO does not hold the request (it is refused by its type); a regular file reads the same.
int OpenBeneathAt(int aRoot, const std::string& aRelative) {
    if (gOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, aRoot, aRelative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return int(fd);
        gOpenat2.store(false, std::memory_order_relaxed);
    }
    return WalkBeneath(aRoot, aRelative);
}

// A descriptor closed with its last user.
struct TRootHandle {
    int Fd = -1;
    dev_t Dev = 0;
    ino_t Ino = 0;
    ~TRootHandle() {
        if (Fd >= 0) ::close(Fd);
    }
};

// A file's bytes as a read-only stream, shared with the cache that keeps them.
class TSharedBytesStream : public TCustomMemoryStream {
public:
    explicit TSharedBytesStream(std::shared_ptr<const std::string> aBytes) : FBytes(std::move(aBytes)) {
        SetPointer(reinterpret_cast<uint8_t*>(const_cast<char*>(FBytes->data())), int64_t(FBytes->size()));
    }
    using TStream::Write;
    int64_t Write(const void*, int64_t) override { throw EStreamError("The stream is read-only."); }

private:
    std::shared_ptr<const std::string> FBytes;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

namespace detail {

void UseOpenat2ForDocumentRoot(bool aUse) {
    gOpenat2.store(aUse);
}

// The document root held open (so a request opens its file with one call relative to it), and the
// small files lately read from it, each kept only while the file on disk is the same one, of the same
// size and times.
class TDocumentRootFiles {
public:
    static constexpr size_t kMaxFileSize = 64 * 1024;
    static constexpr size_t kMaxBytes = size_t(4) << 20;
    static constexpr size_t kMaxFiles = 1024;

    // The open root for the configured path: opened again when the path changes or (looked at once a
    // second) names another folder now. Null when it cannot be opened.
    std::shared_ptr<TRootHandle> Root(const std::string& aRoot) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(FLock);
        if (FRoot && FRootPath == aRoot && now < FRootChecked + std::chrono::seconds(1)) return FRoot;
        FRootChecked = now;
        struct stat st {};
        // The root itself is configuration: its links are followed, as a resolved path would be.
        if (::stat(aRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Reset();
            return nullptr;
        }
        if (FRoot && FRootPath == aRoot && FRoot->Dev == st.st_dev && FRoot->Ino == st.st_ino) return FRoot;
        Reset();
        auto root = std::make_shared<TRootHandle>();
        root->Fd = ::open(aRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root->Fd < 0) return nullptr;
        struct stat opened {};
        if (::fstat(root->Fd, &opened) != 0) return nullptr;
        root->Dev = opened.st_dev;
        root->Ino = opened.st_ino;
        FRoot = std::move(root);
        FRootPath = aRoot;
        return FRoot;
    }

    // The bytes kept for the file, when it is still the one they were read from.
    std::shared_ptr<const std::string> Find(const std::string& aRelative, const struct stat& aStat) {
        std::lock_guard<std::mutex> hold(FLock);
        auto it = FFiles.find(aRelative);
        if (it == FFiles.end()) return nullptr;
        if (SameFile(it->second.Stat, aStat)) return it->second.Bytes;
        FBytes -= it->second.Bytes->size();
        FFiles.erase(it);
        return nullptr;
    }

    void Keep(const std::string& aRelative, const struct stat& aStat,
              std::shared_ptr<const std::string> aBytes) {
        if (aBytes->size() > kMaxFileSize) return;
        std::lock_guard<std::mutex> hold(FLock);
        if (FFiles.count(aRelative)) return;
        // The oldest go first; a name in the line whose entry went meanwhile is passed over.
        while (!FOrder.empty() && (FFiles.size() >= kMaxFiles || FBytes + aBytes->size() > kMaxBytes)) {
            auto it = FFiles.find(FOrder.front());
            if (it != FFiles.end()) {
                FBytes -= it->second.Bytes->size();
                FFiles.erase(it);
            }
            FOrder.pop_front();
        }
        FBytes += aBytes->size();
        FFiles.emplace(aRelative, TEntry{aStat, std::move(aBytes)});
        FOrder.push_back(aRelative);
        // Names of entries replaced or dropped stay in the line until reached: it is held to a bound too.
        if (FOrder.size() > 2 * kMaxFiles) CompactOrder();
    }

private:
    struct TEntry {
        struct stat Stat;
        std::shared_ptr<const std::string> Bytes;
    };
    void Reset() {
        FRoot.reset();
        FRootPath.clear();
        FFiles.clear();
        FOrder.clear();
        FBytes = 0;
    }
    void CompactOrder() {
        std::deque<std::string> kept;
        std::set<std::string_view> seen;
        for (auto it = FOrder.rbegin(); it != FOrder.rend(); ++it)
            if (FFiles.count(*it) && seen.insert(*it).second) kept.push_front(*it);
        FOrder.swap(kept);
    }

    std::mutex FLock;
    std::shared_ptr<TRootHandle> FRoot;
    std::string FRootPath;
    std::chrono::steady_clock::time_point FRootChecked;
    std::unordered_map<std::string, TEntry> FFiles;
    std::deque<std::string> FOrder;
    size_t FBytes = 0;
};

} // namespace detail

namespace {

// Fills the response with a file under aRoot; true when it did.
bool ServeFileBeneath(detail::TDocumentRootFiles& aFiles, const std::string& aRoot, int64_t aMaxSize,
                      const std::string& aCharset, TIdHTTPRequestInfo* ARequestInfo,
                      TIdHTTPResponseInfo* AResponseInfo) {
    if (aRoot.empty()) return false;
    thread_local std::string relative;
    size_t name = 0;
    if (!DocumentRelativePath(ARequestInfo->Document, relative, name)) return false;
    const std::shared_ptr<TRootHandle> root = aFiles.Root(aRoot);
    if (!root) return false;
    const int fd = OpenBeneathAt(root->Fd, relative);
    if (fd < 0) return false;
    struct TCloser {
        int Fd;
        ~TCloser() {
            if (Fd >= 0) ::close(Fd);
        }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > aMaxSize) return false;
    // The same file is asked for again and again: its date is formatted once per time it has.
    thread_local std::time_t formattedTime = -1;
    thread_local std::string formatted;
    if (formattedTime != st.st_mtime || formatted.empty()) {
        formatted = HTTPDateText(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime)));
        formattedTime = st.st_mtime;
    }
    const std::string& modified = formatted;
    AResponseInfo->LastModified = modified;
    AResponseInfo->CharSet = aCharset;
    AResponseInfo->ContentType = GetMIMETypeFromFile(std::string_view(relative).substr(name));
    // A client that holds this very version is told so without the body.
    const std::string_view since = ARequestInfo->RawHeaders().ValueOf("If-Modified-Since");
    if (!since.empty() && since == modified) {
        AResponseInfo->SetResponseNo(304);
        return true;
    }
    // The length the size check saw: a file that grows while it is served is sent as it was here.
    AResponseInfo->ContentLength = int64_t(st.st_size);
    AResponseInfo->FreeContentStream = true;
    if (size_t(st.st_size) <= detail::TDocumentRootFiles::kMaxFileSize) {
        // A small file is read whole once and served from memory while it stays as it was.
        std::shared_ptr<const std::string> bytes = aFiles.Find(relative, st);
        if (!bytes) {
            auto read = std::make_shared<std::string>(size_t(st.st_size), '\0');
            size_t got = 0;
            while (got < read->size()) {
                const ssize_t n = ::pread(fd, read->data() + got, read->size() - got, off_t(got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            // One that changes under the read is served as read, and not kept.
            read->resize(got);
            AResponseInfo->ContentLength = int64_t(got);
            struct stat after {};
            if (got == size_t(st.st_size) && ::fstat(fd, &after) == 0 && SameFile(st, after))
                aFiles.Keep(relative, st, read);
            bytes = std::move(read);
        }
        AResponseInfo->SetContentStream(new TSharedBytesStream(std::move(bytes)));
        return true;
    }
    AResponseInfo->SetContentStream(new TOwnedHandleStream(fd));
    closer.Fd = -1;
    return true;
}

TwynWSConnectionServerPtr ConnectionServerOf(TwynWSConnection* aConnection) {
    auto* c = dynamic_cast<TwynWSConnectionServer*>(aConnection);
    if (!c) return nullptr;
    return std::static_pointer_cast<TwynWSConnectionServer>(c->shared_from_this());
}

// The value of the first name=value line of that name (compared without case).
std::string PairValue(const TStringList& aLines, const std::string& aName) {
    for (int i = 0; i < aLines.Count(); ++i) {
        const std::string_view line = aLines.ItemText(i);
        const size_t eq = line.find('=', line.empty() || line[0] != ':' ? 0 : 1);
        if (eq != std::string::npos && SameText(line.substr(0, eq), aName))
            return std::string(line.substr(eq + 1));
    }
    return {};
}

bool HasControl(const std::string& aText) {
    for (unsigned char c : aText)
        if (c == '\r' || c == '\n' || c == 0) return true;
    return false;
}

// The connection's wire with the HTTP server's own refusal forms and its HTTP/2 response writer.
class THTTPServerWire final : public TwynConnectionAnswerWire {
public:
    THTTPServerWire(TwynWSHTTPServer& aServer, TwynWSConnectionServer* aConnection,
                    TIdHTTPRequestInfo* aRequest = nullptr, int32_t aStreamIdentifierRequest = 0,
                    int32_t aStreamIdentifierPush = 0)
        : TwynConnectionAnswerWire(aConnection, aStreamIdentifierPush > 0 ? aStreamIdentifierPush
                                                                          : aStreamIdentifierRequest),
          FServer(aServer), FServerConnection(aConnection), FRequest(aRequest),
          FStreamRequest(aStreamIdentifierRequest), FStreamPush(aStreamIdentifierPush) {}

    void FillRefusal(const TwynRefusal& aRefusal, TIdHTTPResponseInfo& aResponse) override {
        switch (aRefusal.Kind) {
        case rfkJWT:
            FServer.SendJWTUnauthorized(FServerConnection, &aResponse);
            break;
        case rfkBasic:
            FServer.SendBasicUnauthorized(FServerConnection, &aResponse);
            break;
        default:
            FServer.SendOAuth2Unauthorized(FServerConnection, &aResponse);
            break;
        }
    }
    void WriteResponse(TIdHTTPResponseInfo& aResponse) override {
        if (FRequest)
            FServer.WriteHTTP2Response(FServerConnection, FRequest, &aResponse, FStreamRequest, FStreamPush);
    }

private:
    TwynWSHTTPServer& FServer;
    TwynWSConnectionServer* FServerConnection;
    TIdHTTPRequestInfo* FRequest;
    int32_t FStreamRequest, FStreamPush;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// The connection's forward object

TwynWSServerForwardHTTP& TwynWSConnectionServer::Forward_HTTP() {
    if (!FForwardHTTP) FForwardHTTP = std::make_unique<TwynWSServerForwardHTTP>();
    return *FForwardHTTP;
}

void TwynWSConnectionServer::WriteHTTPResponse(std::unique_ptr<TStream> aStream,
                                               const std::string& aContentType, int32_t aStreamIdentifier,
                                               const TStringList* aHeaders) {
    if (TwynRequestAnswer* answer = FAnswer.load()) answer->NoteAnswered();
    TwynWSConnection_Indy::WriteHTTPResponse(std::move(aStream), aContentType, aStreamIdentifier, aHeaders);
}

void TwynWSConnectionServer::WriteHTTPStatus(int32_t aCode, const std::string& aText,
                                             const TStringList* aHeaders) {
    if (TwynRequestAnswer* answer = FAnswer.load()) answer->NoteAnswered();
    TwynWSConnection_Indy::WriteHTTPStatus(aCode, aText, aHeaders);
}

void TwynWSConnectionServer::WriteHTTPRedirect(const std::string& aURL, const TStringList* aHeaders) {
    if (TwynRequestAnswer* answer = FAnswer.load()) answer->NoteAnswered();
    TwynWSConnection_Indy::WriteHTTPRedirect(aURL, aHeaders);
}

// ---------------------------------------------------------------------------------------------------
// Binding and small pieces

void TwynWSHTTPServer::BindHTTPHandlers(TwynWSHTTPCustomServer& aServer) {
    aServer.OnParseAuthentication = [this](TIdContext* c, const std::string& t, const std::string& d,
                                           std::string& u, std::string& p,
                                           bool& h) { CheckBearerToken(c, t, d, u, p, h); };
    aServer.OnHeadReceived = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r, bool& go) {
        DoHeadReceived(c, q, r, go);
    };
    aServer.OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
        DoCommandGet(c, q, r);
    };
    aServer.OnCommandOther = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
        DoCommandOther(c, q, r);
    };
    aServer.OnCreateSession = [this](TIdContext* c, std::shared_ptr<TIdHTTPSession>& s) {
        if (OnCreateSession) OnCreateSession(c, s);
    };
    aServer.OnInvalidSession = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r, bool& go,
                                      const std::string& id) {
        if (OnInvalidSession) OnInvalidSession(c, q, r, go, id);
    };
    aServer.OnSessionStart = [this](TIdHTTPSession* s) {
        if (OnSessionStart) OnSessionStart(s);
    };
    aServer.OnSessionEnd = [this](TIdHTTPSession* s) {
        if (OnSessionEnd) OnSessionEnd(s);
    };
}

TwynHTTP2PushPromiseList& TwynWSHTTPServer::PushPromiseList() {
    std::lock_guard<std::mutex> hold(FPushPromiseLock);
    if (!FPushPromiseList) FPushPromiseList = std::make_unique<TwynHTTP2PushPromiseList>();
    return *FPushPromiseList;
}

void TwynWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const TStrings& aLinks) {
    PushPromiseList().AddPushPromise(aPathMatch, aLinks);
}

void TwynWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
    PushPromiseList().DeleteItem(aPathMatch);
}

bool TwynWSHTTPServer::DoAuthentication(TwynWSConnection* aConnection, const std::string& aUser,
                                        const std::string& aPassword) {
    bool accepted = false;
    if (OnAuthentication) OnAuthentication(aConnection, aUser, aPassword, accepted);
    return accepted;
}

void TwynWSHTTPServer::SendTextResponse(TwynWSConnectionServer* aConnection, const std::string& aText,
                                        const std::string& aContentType, int32_t aStreamIdentifier,
                                        const TStringList* aHeaders) {
    if (aConnection->SpeaksHTTP2()) {
        aConnection->WriteHTTP2Text(aText, aContentType, aStreamIdentifier, aHeaders);
        return;
    }
    TStringList headers;
    if (aHeaders) headers.Assign(aHeaders);
    headers.Add("Content-Length: " + std::to_string(aText.size()));
    headers.Add("Connection: close");
    aConnection->WriteHTTPResponse(std::make_unique<TStringStream>(aText), aContentType, 0, &headers);
}

void TwynWSHTTPServer::AddAltSvcHeader(TwynWSConnectionServer* aConnection,
                                       TIdHTTPResponseInfo* AResponseInfo) {
    // The connection keeps the whole line, name and all.
    if (aConnection && !aConnection->AltSvc().empty())
        AResponseInfo->CustomHeaders().Add(aConnection->AltSvc());
}

// ---------------------------------------------------------------------------------------------------
// Authorization

void TwynWSHTTPServer::CheckBearerToken(TIdContext* AContext, const std::string& AAuthType,
                                        const std::string& AAuthData, std::string& VUsername,
                                        std::string& VPassword, bool& VHandled) {
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    if (!conn) return;
    TwynWSAuthenticationServer_Options& opts = Authentication();
    TwynWSConnectionAuthentication& auth = conn->Authentication();
    const bool bearer = SameText(AAuthType, "Bearer");
    // A token that does not pass leaves the scheme unhandled: the inner server then refuses the request
    // with its one 401, so nothing else answers it.
    if (bearer && opts.OAuth().OAuth2()) {
        auth.AuthType = authOAuth2;
        auth.Authenticated = opts.OAuth().OAuth2()->IsOAuth2TokenValid(conn.get(), AAuthData);
        VHandled = auth.Authenticated;
    } else if (bearer && opts.OAuth().OAuth2Provider()) {
        auth.AuthType = authOAuth2Provider;
        auth.Authenticated = opts.OAuth().OAuth2Provider()->IsOAuth2TokenValid(conn.get(), AAuthData);
        VHandled = auth.Authenticated;
    } else if (bearer && opts.JWT().JWT()) {
        auth.AuthType = authJWT;
        auth.Authenticated = opts.JWT().JWT()->IsJWTTokenValid(conn.get(), AAuthData);
        VHandled = auth.Authenticated;
    } else if (OnUnknownAuthentication && !SameText(AAuthType, "Basic")) {
        // An HTTP/2 request's answer object, bound by its path; on HTTP/1 the hook runs before the inner
        // server's checks and answer, with an answer object of its own.
        THTTPServerWire wire(*this, conn.get());
        std::optional<TwynConnectionAnswer> own;
        TwynRequestAnswer* answer = conn->SpeaksHTTP2() ? conn->BoundAnswer() : nullptr;
        if (!answer) answer = &*own.emplace(conn.get(), arInnerServer, wire);
        OnUnknownAuthentication(conn.get(), AAuthType, AAuthData, VUsername, VPassword, VHandled);
        // The hook answered itself (a raw 401): that is the request's answer. On HTTP/1 the connection
        // ends so that the inner server's refusal cannot follow it.
        answer->Judge(VHandled);
    }
}

// A bearer token's refusal names its scheme (RFC 6750 section 3).
void TwynWSHTTPServer::SendOAuth2Unauthorized(TwynWSConnectionServer*, TIdHTTPResponseInfo* AResponseInfo) {
    AResponseInfo->SetResponseNo(401);
    AResponseInfo->WWWAuthenticate = std::string("Bearer realm=\"") + kRealm + "\"";
    AResponseInfo->CloseConnection = true;
}

void TwynWSHTTPServer::SendJWTUnauthorized(TwynWSConnectionServer*, TIdHTTPResponseInfo* AResponseInfo) {
    AResponseInfo->SetResponseNo(401);
    AResponseInfo->WWWAuthenticate = std::string("Bearer realm=\"") + kRealm + "\"";
    AResponseInfo->CloseConnection = true;
}

void TwynWSHTTPServer::SendBasicUnauthorized(TwynWSConnectionServer*, TIdHTTPResponseInfo* AResponseInfo) {
    AResponseInfo->SetResponseNo(401);
    AResponseInfo->AuthRealm = kRealm;
    AResponseInfo->ServerSoftware = kRealm;
    const TStringList& custom = Authentication().Basic().CustomHeaders();
    for (int i = 0; i < custom.Count(); ++i)
        AResponseInfo->CustomHeaders().Add(custom.Strings(i));
    AResponseInfo->CloseConnection = true;
}

bool TwynWSHTTPServer::AuthenticateHTTPBasic(TwynWSConnectionServer* aConnection,
                                             TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
    bool accepted = false;
    if (ARequestInfo->AuthExists && SameText(ARequestInfo->AuthType, "Basic")) {
        const std::string& user = ARequestInfo->AuthUsername;
        accepted = detail::UsersListAccepts(Authentication().AuthUsers(), user, ARequestInfo->AuthPassword);
        if (!accepted) accepted = DoAuthentication(aConnection, user, ARequestInfo->AuthPassword);
    }
    if (accepted) {
        aConnection->Authentication().AuthType = authBasic;
        aConnection->Authentication().Authenticated = true;
    } else {
        AResponseInfo->AuthRealm = kRealm;
    }
    return accepted;
}

bool TwynWSHTTPServer::CheckHTTPAuthorization(TwynWSConnectionServer* aConnection,
                                              TIdHTTPRequestInfo* ARequestInfo,
                                              TIdHTTPResponseInfo* AResponseInfo) {
    TwynWSAuthenticationServer_Options& opts = Authentication();
    TwynWSConnectionAuthentication& auth = aConnection->Authentication();
    if (!opts.Enabled) return true;
    // The refusals go into the inner server's response, which it writes after this hook.
    THTTPServerWire wire(*this, aConnection);
    TwynConnectionAnswer answer(aConnection, arInnerServer, wire, AResponseInfo);
    // An assigned authorization server or provider protects plain-HTTP servers too.
    if (IwynServerOAuth2* oauth = opts.OAuth().OAuth2()) {
        if (!(auth.AuthType == authOAuth2 && auth.Authenticated) &&
            oauth->IsOAuth2Unauthorized(aConnection)) {
            answer->Refuse(TwynRefusal::OAuth2());
            return false;
        }
    }
    if (IwynServerOAuth2* provider = opts.OAuth().OAuth2Provider()) {
        if (!(auth.AuthType == authOAuth2Provider && auth.Authenticated) &&
            provider->IsPrivateEndpoint(ARequestInfo->Document)) {
            // The request line first, as on the other roads: the provider reads the path there.
            TStringList request;
            request.Add(ARequestInfo->RawHTTPCommand);
            request.AddStrings(&ARequestInfo->RawHeaders());
            // Its handler's answer is the request's: the connection then ends so that the inner server's
            // own answer cannot follow it.
            if (answer->Verdict(provider->IsOAuth2TokenValid(aConnection, &request, *answer),
                                TwynRefusal::OAuth2()) != chkPass)
                return false;
        }
    }
    if (IwynServerJWTValidator* jwt = opts.JWT().JWT()) {
        if (!(auth.AuthType == authJWT && auth.Authenticated) && jwt->IsJWTUnauthorized(aConnection)) {
            answer->Refuse(TwynRefusal::JWT());
            return false;
        }
    }
    if (opts.Basic().Enabled && !AuthenticateHTTPBasic(aConnection, ARequestInfo, AResponseInfo)) {
        if (ARequestInfo->CommandType == hcOPTION) {
            AResponseInfo->AuthRealm.clear();
        } else {
            answer->Refuse(TwynRefusal::Basic());
            return false;
        }
    }
    return answer->Judge(true) == chkPass;
}

bool TwynWSHTTPServer::AnswerHTTPRequestApi(TwynWSConnectionServer* aConnection,
                                            TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo) {
    TwynHTTPResponse api;
    if (!DoHTTPRequestApi(ARequestInfo->Command, ARequestInfo->Document, api, ARequestInfo->PostStream(),
                          ARequestInfo->QueryParams))
        return false;
    AResponseInfo->ContentText = api.Content;
    AResponseInfo->SetResponseNo(api.Code > 0 ? api.Code : 200);
    AResponseInfo->ContentType = api.ContentType;
    AddAltSvcHeader(aConnection, AResponseInfo);
    return true;
}

void TwynWSHTTPServer::DoHeadReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo, bool& VContinue) {
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    if (conn && !CheckHTTPAuthorization(conn.get(), ARequestInfo, AResponseInfo)) VContinue = false;
}

// ---------------------------------------------------------------------------------------------------
// HTTP/1 commands

void TwynWSHTTPServer::DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo) {
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    if (!conn) return;
    // Authorized on the head already.
    if (AnswerHTTPRequestApi(conn.get(), ARequestInfo, AResponseInfo)) return;
    if (ForwardHTTP(conn.get(), ARequestInfo, AResponseInfo)) return;
    if (ServeDocumentRootFile(ARequestInfo, AResponseInfo)) return;
    if (OnCommandGet) {
        OnCommandGet(AContext, ARequestInfo, AResponseInfo);
        AddAltSvcHeader(conn.get(), AResponseInfo);
    }
}

void TwynWSHTTPServer::DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo) {
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    if (!conn) return;
    if (AnswerHTTPRequestApi(conn.get(), ARequestInfo, AResponseInfo)) return;
    if (ForwardHTTP(conn.get(), ARequestInfo, AResponseInfo)) return;
    if (OnCommandOther) {
        OnCommandOther(AContext, ARequestInfo, AResponseInfo);
        AddAltSvcHeader(conn.get(), AResponseInfo);
    }
}

bool TwynWSHTTPServer::ServeDocumentRootFile(TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
    return ServeFileUnderRoot(ARequestInfo, AResponseInfo);
}

bool TwynWSHTTPServer::ServeHTTP2DocumentRootFile(TIdHTTPRequestInfo* ARequestInfo,
                                                  TIdHTTPResponseInfo* AResponseInfo) {
    // The file is read as the stream's window opens: no other bound than HTTP/1's.
    return ServeFileUnderRoot(ARequestInfo, AResponseInfo);
}

bool TwynWSHTTPServer::ServeFileUnderRoot(TIdHTTPRequestInfo* ARequestInfo,
                                          TIdHTTPResponseInfo* AResponseInfo) {
    if (FDocumentRoot.empty()) return false;
    std::call_once(FDocumentRootFilesOnce,
                   [this] { FDocumentRootFiles = std::make_shared<detail::TDocumentRootFiles>(); });
    // The setting as given, without a trailing separator (no copy when it has none).
    const std::string& setting = FDocumentRoot;
    const char last = setting.back();
    if (last == '/' || last == '\\')
        return ServeFileBeneath(*FDocumentRootFiles, DocumentRoot(), MaxDocumentRootFileSize, Charset,
                                ARequestInfo, AResponseInfo);
    return ServeFileBeneath(*FDocumentRootFiles, setting, MaxDocumentRootFileSize, Charset, ARequestInfo,
                            AResponseInfo);
}

// ---------------------------------------------------------------------------------------------------
// Forwarding

bool TwynWSHTTPServer::ForwardHTTP(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo) {
    if (!OnBeforeForwardHTTP) return false;
    TwynWSServerForwardHTTP& forward = aConnection->Forward_HTTP();
    forward.Enabled = false;
    // The raw, still-encoded path goes on: decoding it would let %0D%0A split the backend's request.
    forward.Document = ARequestInfo->URI;
    if (!ARequestInfo->QueryParams.empty()) forward.Document += "?" + ARequestInfo->QueryParams;
    OnBeforeForwardHTTP(aConnection, ARequestInfo, &forward);
    if (!forward.Enabled) return false;
    // Only a path goes after the backend's URL: another form of target (CONNECT's host:port, "*")
    // would go on the URL's authority and so choose the host or port the server connects to.
    if (ARequestInfo->URI.empty() || ARequestInfo->URI[0] != '/') {
        AResponseInfo->SetResponseNo(400);
        AResponseInfo->CloseConnection = true;
        return true;
    }
    const std::string url = forward.GetForwardURL();
    if (HasControl(url)) {
        AResponseInfo->SetResponseNo(400);
        return true;
    }
    std::unique_ptr<TwynIdHTTP, FreeDeleter> client(new TwynIdHTTP(nullptr));
    auto body = std::make_unique<TCappedMemoryStream>(MaxForwardResponseSize);
    try {
        client->SetTLSOptions(forward.TLSOptions());
        client->SetReadTimeout(ForwardReadTimeOut);
        client->SetConnectTimeout(ForwardReadTimeOut);
        TIdHTTPRequest& out = client->Request();
        out.RawHeaders().Assign(&ARequestInfo->RawHeaders());
        out.ProcessHeaders();
        out.TransferEncoding.clear();
        out.Host.clear();
        CopyUnfiltered(ARequestInfo->RawHeaders(), out.CustomHeaders());
        out.CustomHeaders().RemoveAll("Host");
        out.CustomHeaders().RemoveAll("X-Forwarded-For");
        out.CustomHeaders().RemoveAll("X-Forwarded-Host");
        out.CustomHeaders().AddValue("X-Forwarded-For", ARequestInfo->RemoteIP);
        out.CustomHeaders().AddValue("X-Forwarded-Host", ARequestInfo->Host);
        TStream* source = ARequestInfo->PostStream();
        if (source) source->SetPosition(0);
        TMemoryStream empty;
        switch (ARequestInfo->CommandType) {
        case hcHEAD:
            client->Head(url);
            break;
        case hcPOST:
            client->Post(url, source ? source : &empty, body.get());
            break;
        case hcDELETE:
            client->Delete(url, nullptr, body.get());
            break;
        case hcPUT:
            client->Put(url, source ? source : &empty, body.get());
            break;
        case hcTRACE:
            client->Trace(url, body.get());
            break;
        case hcOPTION:
            client->Options(url, body.get());
            break;
        default:
            client->Get(url, body.get());
            break;
        }
        TIdHTTPResponse& in = client->Response();
        AResponseInfo->RawHeaders().Assign(&in.RawHeaders());
        AResponseInfo->ProcessHeaders();
        AResponseInfo->TransferEncoding.clear();
        AResponseInfo->ContentLength = -1;
        AResponseInfo->CustomHeaders().Clear();
        CopyUnfiltered(in.RawHeaders(), AResponseInfo->CustomHeaders());
        AResponseInfo->SetResponseNo(client->ResponseCode());
        if (body->Size() > 0) {
            body->SetPosition(0);
            AResponseInfo->SetContentStream(body.release());
            AResponseInfo->FreeContentStream = true;
        }
        if (OnAfterForwardHTTP) OnAfterForwardHTTP(aConnection, ARequestInfo, AResponseInfo, nullptr);
    } catch (const std::exception& e) {
        AResponseInfo->RawHeaders().Clear();
        AResponseInfo->CustomHeaders().Clear();
        AResponseInfo->ContentType.clear();
        // The backend's own error status passes on; any other failure (also one after a good status
        // line: a time-out or an answer beyond the cap) leaves no answer to pass on.
        const auto* status = dynamic_cast<const EIdHTTPProtocolException*>(&e);
        AResponseInfo->SetResponseNo(status && client->ResponseCode() > 0 ? client->ResponseCode() : 500);
        if (OnAfterForwardHTTP) OnAfterForwardHTTP(aConnection, ARequestInfo, AResponseInfo, &e);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// HTTP/2

void TwynWSHTTPServer::BuildHTTP2RequestInfo(TwynWSConnectionServer* aConnection, const TStringList& aHeaders,
                                             const TBytes& aBytes, TIdHTTPRequestInfo* ARequestInfo) {
    aConnection->HeadersRequest().Assign(&aHeaders);
    std::string method, path, authority, field;
    for (int i = 0; i < aHeaders.Count(); ++i) {
        const std::string_view line = aHeaders.ItemText(i);
        const size_t eq = line.find('=', line.empty() || line[0] != ':' ? 0 : 1);
        if (eq == std::string::npos) continue;
        const std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == ":method")
            method = value;
        else if (name == ":path")
            path = value;
        else if (name == ":authority")
            authority = value;
        else if (!name.empty() && name[0] != ':') {
            // "name: value" composed once, in a buffer the loop keeps.
            field.assign(name);
            field += ": ";
            field += value;
            ARequestInfo->RawHeaders().Add(field);
        }
    }
    ARequestInfo->ProcessHeaders();
    if (!aBytes.empty()) ARequestInfo->SetPostStream(new TBytesStream(aBytes), true);
    ARequestInfo->SetCommandAndTarget(method, path);
    ARequestInfo->Version = "HTTP/2";
    ARequestInfo->VersionMajor = 2;
    ARequestInfo->VersionMinor = 0;
    ARequestInfo->RemoteIP = aConnection->IP();
    ARequestInfo->RawHTTPCommand = method + " " + path + " HTTP/2";
    // Without :authority the request's Host field (read by ProcessHeaders) names it.
    if (!authority.empty()) ARequestInfo->Host = authority;
    if (!aBytes.empty() &&
        SameText(ExtractHeaderItem(ARequestInfo->ContentType), "application/x-www-form-urlencoded")) {
        ARequestInfo->FormParams.assign(aBytes.begin(), aBytes.end());
        DecodeHTTPFormParams(ARequestInfo->FormParams, ARequestInfo->Params());
    }
    ARequestInfo->ParseCookies();
}

TwynCheckOutcome TwynWSHTTPServer::CheckHTTP2Authorization(TwynWSConnectionServer* aConnection,
                                                           const TStringList& aHeaders,
                                                           TIdHTTPRequestInfo* ARequestInfo,
                                                           TIdHTTPResponseInfo* AResponseInfo,
                                                           TwynRequestAnswer& aAnswer) {
    TwynWSAuthenticationServer_Options& opts = Authentication();
    // The token checkers get a copy of their own; without them no copy is made.
    TStringList headers;
    const bool checker =
        opts.Enabled && (opts.OAuth().OAuth2() || opts.OAuth().OAuth2Provider() || opts.JWT().JWT());
    if (checker) headers.Assign(&aHeaders);
    if (opts.Enabled && opts.OAuth().OAuth2()) {
        // The authorization server's own endpoints speak only over TLS. Their forms come in the body,
        // which it reads after an empty line as on HTTP/1; the token check sees the header pairs alone.
        if (SSL) {
            TStringList request;
            request.Assign(&aHeaders);
            if (TStream* body = ARequestInfo->PostStream()) {
                body->SetPosition(0);
                const TBytes bytes = body->ToBytes();
                body->SetPosition(0);
                request.Add("");
                request.Add(std::string(bytes.begin(), bytes.end()));
            }
            if (aAnswer.Claim(opts.OAuth().OAuth2()->DoProcessHTTP(aConnection, &request, aAnswer)) !=
                chkPass)
                return chkAnswered;
        }
        return aAnswer.Verdict(opts.OAuth().OAuth2()->IsOAuth2TokenValid(aConnection, &headers, aAnswer),
                               TwynRefusal::OAuth2());
    }
    if (opts.Enabled && opts.OAuth().OAuth2Provider()) {
        IwynServerOAuth2* provider = opts.OAuth().OAuth2Provider();
        if (SSL && aAnswer.Claim(provider->DoProcessHTTP(aConnection, &headers, aAnswer)) != chkPass)
            return chkAnswered;
        // Its handler may answer on the stream: no refusal follows then.
        if (provider->IsPrivateEndpoint(PairValue(aHeaders, ":path")))
            return aAnswer.Verdict(provider->IsOAuth2TokenValid(aConnection, &headers, aAnswer),
                                   TwynRefusal::OAuth2());
        return aAnswer.Judge(true);
    }
    if (opts.Enabled && opts.JWT().JWT())
        return aAnswer.Verdict(opts.JWT().JWT()->IsJWTTokenValid(aConnection, &headers), TwynRefusal::JWT());
    try {
        GetTCPServer()->ParseAuthorization(aConnection->Context(), ARequestInfo);
    } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
        // A scheme nobody took (or Basic credentials that do not decode): 401 on the stream, unless the
        // unknown-scheme hook answered it.
        if (opts.Enabled) return aAnswer.Refuse(TwynRefusal::Status(401));
    }
    if (aAnswer.Judge(true) != chkPass) return chkAnswered;
    // Basic is enforced here as on HTTP/1: the refusal goes out on the stream.
    if (opts.Enabled && opts.Basic().Enabled &&
        !AuthenticateHTTPBasic(aConnection, ARequestInfo, AResponseInfo)) {
        if (ARequestInfo->CommandType != hcOPTION) return aAnswer.Refuse(TwynRefusal::Basic());
        AResponseInfo->AuthRealm.clear();
    }
    return chkPass;
}

void TwynWSHTTPServer::DoHTTP2Request(TwynWSConnection* aConnection, const TStringList& aHeaders,
                                      const TBytes& aBytes, int32_t aStreamIdentifierRequest,
                                      int32_t aStreamIdentifierPush, TStream* aPostStream) {
    TwynWSConnectionServerPtr conn = ConnectionServerOf(aConnection);
    if (!conn) return;
    // An extended CONNECT opens a WebSocket on its stream: that is the base's road, not a request.
    if (PairValue(aHeaders, ":method") == "CONNECT" && !PairValue(aHeaders, ":protocol").empty()) {
        TwynWSServer_Indy_Base::DoHTTP2Request(aConnection, aHeaders, aBytes, aStreamIdentifierRequest,
                                               aStreamIdentifierPush, aPostStream);
        return;
    }
    const std::string line = PairValue(aHeaders, ":method") + " " + PairValue(aHeaders, ":path") + " HTTP/2";
    if (ServeBuiltInFile(conn.get(), line, aStreamIdentifierRequest)) return;
    // An event stream is judged and served as over HTTP/1, on its stream.
    if (StartHTTP2EventStream(conn.get(), aHeaders, aStreamIdentifierRequest)) return;
    TIdHTTPRequestInfo request;
    TIdHTTPResponseInfo response(GetTCPServer(), &request, conn->GetTCPConnection());
    response.ServerSoftware = GetTCPServer()->ServerSoftware;
    BuildHTTP2RequestInfo(conn.get(), aHeaders, aBytes, &request);
    // The request's one answer object: every check writes through it.
    THTTPServerWire wire(*this, conn.get(), &request, aStreamIdentifierRequest, aStreamIdentifierPush);
    TwynConnectionAnswer answer(conn.get(), arStream, wire, &response);
    if (CheckHTTP2Authorization(conn.get(), aHeaders, &request, &response, *answer) != chkPass) return;
    // An upload is extracted only once its request has passed (a refused one leaves no file and raises
    // no upload event); one that could not be kept or decoded is answered with its refusal.
    if (const int refusal = UploadRefusal(aPostStream)) {
        answer->Refuse(TwynRefusal::Status(refusal));
        return;
    }
    if (ForwardHTTP(conn.get(), &request, &response)) {
        WriteHTTP2Response(conn.get(), &request, &response, aStreamIdentifierRequest, aStreamIdentifierPush);
        return;
    }
    TwynHTTPResponse api;
    if (DoHTTPRequestApi(request.Command, request.Document, api, request.PostStream(), request.QueryParams)) {
        response.ContentText = api.Content;
        response.SetResponseNo(api.Code > 0 ? api.Code : 200);
        response.ContentType = api.ContentType;
        AddAltSvcHeader(conn.get(), &response);
        WriteHTTP2Response(conn.get(), &request, &response, aStreamIdentifierRequest, aStreamIdentifierPush);
        return;
    }
    if (!GetTCPServer()->HandleSessionCookie(conn->Context(), &request, &response)) {
        if (response.ResponseNo() != 200 || !response.ContentText.empty())
            WriteHTTP2Response(conn.get(), &request, &response, aStreamIdentifierRequest,
                               aStreamIdentifierPush);
        return;
    }
    if (request.CommandType != hcPOST && ServeHTTP2DocumentRootFile(&request, &response)) {
        WriteHTTP2Response(conn.get(), &request, &response, aStreamIdentifierRequest, aStreamIdentifierPush);
        return;
    }
    switch (request.CommandType) {
    case hcHEAD:
    case hcGET:
    case hcPOST:
        if (request.CommandType == hcPOST && aPostStream) request.SetPostStream(aPostStream, false);
        if (request.CommandType == hcPOST && !HandleHTTP2Post(conn.get(), &request, aStreamIdentifierRequest))
            break;
        DoHTTP2CommandGet(conn.get(), &request, &response, aStreamIdentifierRequest, aStreamIdentifierPush);
        break;
    default:
        DoHTTP2CommandOther(conn.get(), &request, &response, aStreamIdentifierRequest, aStreamIdentifierPush);
        break;
    }
    // The HTTP/2 layer owns the post stream it gave.
    if (aPostStream && request.PostStream() == aPostStream) request.ReleasePostStream();
}

void TwynWSHTTPServer::AnswerHTTP2Command(const TIdHTTPCommandEvent& aHandler,
                                          TwynWSConnectionServer* aConnection,
                                          TIdHTTPRequestInfo* ARequestInfo,
                                          TIdHTTPResponseInfo* AResponseInfo,
                                          int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush) {
    // Answered also without a handler, as the inner server answers HTTP/1: a stream left open would
    // hold the client until it gives up.
    if (aHandler) {
        aHandler(aConnection->Context(), ARequestInfo, AResponseInfo);
        AddAltSvcHeader(aConnection, AResponseInfo);
    }
    WriteHTTP2Response(aConnection, ARequestInfo, AResponseInfo, aStreamIdentifierRequest,
                       aStreamIdentifierPush);
}

void TwynWSHTTPServer::DoHTTP2CommandGet(TwynWSConnectionServer* aConnection,
                                         TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                                         int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush) {
    AnswerHTTP2Command(OnCommandGet, aConnection, ARequestInfo, AResponseInfo, aStreamIdentifierRequest,
                       aStreamIdentifierPush);
}

void TwynWSHTTPServer::DoHTTP2CommandOther(TwynWSConnectionServer* aConnection,
                                           TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo,
                                           int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush) {
    AnswerHTTP2Command(OnCommandOther, aConnection, ARequestInfo, AResponseInfo, aStreamIdentifierRequest,
                       aStreamIdentifierPush);
}

void TwynWSHTTPServer::WriteHTTP2Response(TwynWSConnectionServer* aConnection,
                                          TIdHTTPRequestInfo* ARequestInfo,
                                          TIdHTTPResponseInfo* AResponseInfo,
                                          int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush) {
    const bool hasContent = !AResponseInfo->ContentText.empty() || AResponseInfo->ContentStream() != nullptr;
    if (!AResponseInfo->AuthRealm.empty()) {
        AResponseInfo->SetResponseNo(401);
        if (!hasContent) {
            AResponseInfo->ContentType = "text/html; charset=utf-8";
            AResponseInfo->ContentText = "<HTML><BODY><B>" + std::to_string(AResponseInfo->ResponseNo()) +
                                         " " + AResponseInfo->ResponseText + "</B></BODY></HTML>";
        }
    }
    if ((!AResponseInfo->ContentText.empty() || AResponseInfo->ContentStream()) &&
        AResponseInfo->ContentType.empty())
        AResponseInfo->ContentType =
            "text/html; charset=" +
            (AResponseInfo->CharSet.empty() ? std::string("ISO-8859-1") : AResponseInfo->CharSet);
    // The head the inner server would send, as HTTP/2 lines: lower-case names, without the fields that
    // belong to an HTTP/1 connection and the server line the writer adds itself.
    AResponseInfo->BuildHeaders();
    // The custom lines are merged into the raw ones by now: they are rebuilt in place, each line
    // composed once in a buffer of its own size.
    const TIdHeaderList& raw = AResponseInfo->RawHeaders();
    TIdHeaderList& custom = AResponseInfo->CustomHeaders();
    custom.Clear();
    std::string line;
    for (int i = 0; i < raw.Count(); ++i) {
        const std::string_view text = raw.ItemText(i);
        const size_t colon = text.find(':');
        const std::string_view name =
            detail::TrimOWS(colon == std::string_view::npos ? text : text.substr(0, colon));
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : detail::TrimOWS(text.substr(colon + 1));
        if (SameText(name, "connection") || SameText(name, "keep-alive") ||
            SameText(name, "transfer-encoding") || SameText(name, "server") || SameText(name, "set-cookie") ||
            SameText(name, "proxy-connection") || SameText(name, "upgrade"))
            continue;
        line.clear();
        line.reserve(name.size() + 2 + value.size());
        for (const char c : name)
            line += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        line += ": ";
        line += value;
        custom.Add(line);
    }
    if (ARequestInfo->CommandType == hcHEAD) {
        AResponseInfo->ContentText.clear();
        if (AResponseInfo->ContentStream() && AResponseInfo->FreeContentStream)
            delete AResponseInfo->ContentStream();
        AResponseInfo->SetContentStream(nullptr);
    }
    const TStringList* links = nullptr;
    if (ARequestInfo->CommandType == hcGET && HTTP2Options().Settings().EnablePush) {
        std::lock_guard<std::mutex> hold(FPushPromiseLock);
        if (FPushPromiseList) links = FPushPromiseList->GetPushPromiseLinks(ARequestInfo->Document);
    }
    TStringList pushes;
    if (links) pushes.Assign(links);
    aConnection->WriteHTTP2Response(ARequestInfo, AResponseInfo, aStreamIdentifierPush,
                                    aStreamIdentifierRequest, links ? &pushes : nullptr);
}

bool TwynWSHTTPServer::HandleHTTP2Post(TwynWSConnectionServer* aConnection, TIdHTTPRequestInfo* ARequestInfo,
                                       int32_t aStreamIdentifierRequest) {
    const TIdHeaderList& headers = aConnection->HeadersRequest();
    if (IsXHRRequest(headers)) {
        HandleXHRRequest(aConnection, ARequestInfo->PostStream(), aStreamIdentifierRequest);
        return false;
    }
    if (IsProtocolPOSTRequest(headers)) {
        HandleProtocolRequest(aConnection, ARequestInfo->PostStream(), aStreamIdentifierRequest);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Fall-back posts

void TwynWSHTTPServer::SendPostStatus(TwynWSConnectionServer* aConnection, int32_t aCode,
                                      int32_t aStreamIdentifier) {
    if (aConnection->SpeaksHTTP2()) {
        aConnection->WriteHTTP2Status(aCode, HTTPResponseTextOf(aCode), aStreamIdentifier);
        return;
    }
    TStringList headers;
    headers.Add("Content-Length: 0");
    headers.Add("Connection: close");
    aConnection->WriteHTTPStatus(aCode, HTTPResponseTextOf(aCode), &headers);
}

bool TwynWSHTTPServer::ReadPostBody(TwynWSConnectionServer* aConnection, TStream* aStream,
                                    int32_t aStreamIdentifier, std::string& aBody) {
    aBody.clear();
    if (aConnection->SpeaksHTTP2()) {
        if (!aStream) return true;
        if (aStream->Size() > MaxReadBufferSize) {
            SendPostStatus(aConnection, 413, aStreamIdentifier);
            return false;
        }
        aStream->SetPosition(0);
        const TBytes bytes = aStream->ReadAllBytes();
        aBody.assign(bytes.begin(), bytes.end());
        return true;
    }
    int64_t length = 0;
    try {
        length = GetContentLength(aConnection->HeadersRequest());
    } catch (const Exception&) {
        SendPostStatus(aConnection, 400, 0);
        return false;
    }
    if (length > MaxReadBufferSize) {
        SendPostStatus(aConnection, 413, 0);
        return false;
    }
    if (length > 0) {
        TIdTCPConnection* tcp = aConnection->GetTCPConnection();
        if (!tcp || !tcp->IOHandler()) return false;
        // A body that does not come holds the thread no longer than the inner server's idle wait.
        TIdIOHandler* io = tcp->IOHandler();
        const int saved = io->ReadTimeout();
        io->SetReadTimeout(GetTCPServer()->Limits.IdleTimeout);
        TIdBytes bytes;
        try {
            io->ReadBytes(bytes, int(length), false);
        } catch (...) {
            io->SetReadTimeout(saved);
            throw;
        }
        io->SetReadTimeout(saved);
        aBody.assign(bytes.begin(), bytes.end());
    }
    return true;
}

void TwynWSHTTPServer::HandleXHRRequest(TwynWSConnectionServer* aConnection) {
    HandleXHRRequest(aConnection, nullptr, 0);
}

void TwynWSHTTPServer::HandleProtocolRequest(TwynWSConnectionServer* aConnection) {
    HandleProtocolRequest(aConnection, nullptr, 0);
}

namespace {

// The browser library posts a binary as Base64 under the type "application/base64".
bool IsBase64Post(const TStrings& aHeaders) {
    std::string type;
    if (!GetHeaderField(aHeaders, "Content-Type", type))
        for (int i = 0; i < aHeaders.Count(); ++i)
            if (StartsText("content-type=", aHeaders[i])) type = aHeaders[i].substr(13);
    return SameText(Trim(type.substr(0, type.find(';'))), "application/base64");
}

} // namespace

void TwynWSHTTPServer::HandleXHRRequest(TwynWSConnectionServer* aConnection, TStream* aStream,
                                        int32_t aStreamIdentifier) {
    std::string guid = GetPOSTRequestPath(aConnection->HeadersRequest());
    for (size_t at; (at = guid.find("/wyn/xhr/")) != std::string::npos;)
        guid.erase(at, 9);
    TwynWSConnectionServerPtr target = guid.empty() ? nullptr : GetConnectionByGuid(guid);
    // Only an event stream takes posts: its Guid is known to that stream alone.
    if (!target || target.get() == aConnection || target->Transport() != trpSSE) {
        // HTTP/1 gets no answer (the connection is let go); an HTTP/2 stream cannot be let go alone, and
        // left open it would hold the client.
        if (aConnection->SpeaksHTTP2()) SendPostStatus(aConnection, 404, aStreamIdentifier);
        return;
    }
    // A page of another origin posts only where it may read the stream.
    const std::string origin = detail::RequestOrigin(aConnection->HeadersRequest());
    if (!detail::OriginAllowed(origin, aConnection->ServerOriginsAllowed)) {
        SendPostStatus(aConnection, 403, aStreamIdentifier);
        return;
    }
    // With credentials in headers the post passes the same check as the stream's start did.
    TwynWSAuthenticationServer_Options& opts = Authentication();
    if (opts.Enabled) {
        const TwsAuthentication kind = target->Authentication().AuthType;
        const bool byGuid = kind == authURL || kind == authSession;
        // Over HTTP/2 the request has passed the server's gate already (its header list is not in the
        // form the chain reads).
        if (!byGuid && !aConnection->SpeaksHTTP2()) {
            // A token handler that answered the post itself is not followed by a 401.
            THTTPServerWire wire(*this, aConnection);
            TwynConnectionAnswer answer(aConnection, arDirect, wire);
            if (answer->Verdict(AuthenticateConnection(aConnection, *answer), TwynRefusal::Status(401)) !=
                chkPass)
                return;
        }
    }
    std::string body;
    if (!ReadPostBody(aConnection, aStream, aStreamIdentifier, body)) return;
    TStringList cors;
    for (const std::string& line : detail::CORSOriginLines(origin, aConnection->ServerOriginsAllowed))
        cors.Add(line);
    if (IsBase64Post(aConnection->HeadersRequest())) {
        // A binary of the browser library: its bytes as Base64 text.
        TBytes decoded;
        try {
            decoded = TIdDecoderMIME::DecodeBytes(body);
        } catch (const EConvertError&) {
            SendPostStatus(aConnection, 400, aStreamIdentifier);
            return;
        }
        TBytesStream bytes(std::move(decoded));
        target->DoBinaryEvent(&bytes);
    } else {
        target->DoMessageEvent(body);
    }
    SendTextResponse(aConnection, "", "text/html", aStreamIdentifier, &cors);
}

void TwynWSHTTPServer::HandleProtocolRequest(TwynWSConnectionServer* aConnection, TStream* aStream,
                                             int32_t aStreamIdentifier) {
    std::string path = GetPOSTRequestPath(aConnection->HeadersRequest());
    for (size_t at; (at = path.find("/wyn/protocol/")) != std::string::npos;)
        path.erase(at, 14);
    const size_t cut = path.find_first_of("/ ");
    const std::string name = path.substr(0, cut);
    const std::string rest = cut == std::string::npos ? std::string() : path.substr(cut + 1);
    if (name.empty()) return;
    std::string body;
    if (!ReadPostBody(aConnection, aStream, aStreamIdentifier, body)) return;
    bool answered = false;
    for (TwynWSProtocol* p : ProtocolObjects()) {
        if (!MatchesProtocol(name, p)) continue;
        std::string answer;
        p->DoHTTPPost(aConnection, rest, answer, body);
        if (!answered) SendTextResponse(aConnection, answer, "text/html", aStreamIdentifier);
        // One answer per request: further objects of the name are told, not answered through.
        answered = true;
    }
    if (!answered) SendPostStatus(aConnection, 404, aStreamIdentifier);
}

} // namespace wyn
