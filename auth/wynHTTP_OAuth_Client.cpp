#include "auth/wynHTTP_OAuth_Client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>

#include "foundation/wynBase_Helpers.h"
#include "platform/os/WebBrowser.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "server/wynWebSocket_Server.h"

namespace wyn {

// --- Options ---------------------------------------------------------------------------------------

TwynHTTPOAuth_LocalServerOptions::TwynHTTPOAuth_LocalServerOptions()
    : FSSLOptions(std::make_unique<TwynHTTPOAuthSSL_Options>()) {}

TwynHTTPOAuth_LocalServerOptions::~TwynHTTPOAuth_LocalServerOptions() = default;

void TwynHTTPOAuth_LocalServerOptions::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TwynHTTPOAuth_LocalServerOptions*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    IP = src->IP;
    RedirectURL = src->RedirectURL;
    Port = src->Port;
    SSL = src->SSL;
    Timeout = src->Timeout;
    FSSLOptions->Assign(src->FSSLOptions.get());
    if (src->FLogOptions)
        LogOptions().Assign(src->FLogOptions.get());
    else
        FLogOptions.reset(); // the source's are still the defaults
}

TwynHTTPOAuthLogFile& TwynHTTPOAuth_LocalServerOptions::LogOptions() {
    if (!FLogOptions) FLogOptions = std::make_unique<TwynHTTPOAuthLogFile>();
    return *FLogOptions;
}

std::string TwynHTTPOAuth_LocalServerOptions::GetURL() const {
    if (!RedirectURL.empty()) return RedirectURL;
    return std::string(SSL ? "https://" : "http://") + IP + ":" + IntToStr(Port);
}

TwynHTTPOAuth_AuthorizationServer::TwynHTTPOAuth_AuthorizationServer()
    : FScope(std::make_unique<TStringList>()) {}

TwynHTTPOAuth_AuthorizationServer::~TwynHTTPOAuth_AuthorizationServer() = default;

void TwynHTTPOAuth_AuthorizationServer::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TwynHTTPOAuth_AuthorizationServer*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    AuthURL = src->AuthURL;
    FScope->Assign(src->FScope.get());
    TokenURL = src->TokenURL;
}

std::string TwynHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
    std::string out;
    for (int i = 0; i < FScope->Count(); ++i) {
        std::string line = Trim((*FScope)[i]);
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

std::string TwynHTTPOAuth_AuthorizationServer::GetScope() const {
    return URLEncodeText(GetScopeUnEncoded());
}

// --- Secret masking --------------------------------------------------------------------------------

namespace detail {

void TwynOAuthLogFileClient::Connect(TComponent* AConnection) {
    EnterCS();
    FSendMask.Reset();
    FRecvMask.Reset();
    LeaveCS();
    TwynIdLogFileClient::Connect(AConnection);
}

void TwynOAuthLogFileClient::Open() {
    EnterCS();
    FSendMask.Reset();
    FRecvMask.Reset();
    LeaveCS();
    TwynIdLogFileClient::Open();
}

// The records come here with the credential headers already masked, under the log's lock.
void TwynOAuthLogFileClient::LogReceivedData(const std::string& AText, const std::string& AData) {
    EnterCS();
    std::string masked;
    try {
        masked = FRecvMask.Apply(AData);
    } catch (...) {
        LeaveCS();
        throw;
    }
    LeaveCS();
    TwynIdLogFileClient::LogReceivedData(AText, masked);
}

void TwynOAuthLogFileClient::LogSentData(const std::string& AText, const std::string& AData) {
    EnterCS();
    std::string masked;
    try {
        masked = FSendMask.Apply(AData);
    } catch (...) {
        LeaveCS();
        throw;
    }
    LeaveCS();
    TwynIdLogFileClient::LogSentData(AText, masked);
}

bool ConstantTimeEquals(std::string_view aA, std::string_view aB) {
    // Every byte of the longer text is looked at, whatever the lengths and contents.
    size_t n = std::max(aA.size(), aB.size());
    unsigned diff = unsigned(aA.size() ^ aB.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < aA.size() ? static_cast<unsigned char>(aA[i]) : 0;
        unsigned char b = i < aB.size() ? static_cast<unsigned char>(aB[i]) : 0;
        diff |= unsigned(a ^ b);
    }
    return diff == 0;
}

std::string RedirectPath(const std::string& aURL) {
    std::string protocol, host, port, path, params;
    SplitURL(aURL, protocol, host, port, path, params);
    return path.empty() ? "/" : path;
}

int32_t RedirectPort(const std::string& aURL, int32_t aFallback) {
    std::string protocol, host, port, path, params;
    SplitURL(aURL, protocol, host, port, path, params);
    if (port.empty()) {
        if (SameText(protocol, "https")) return 443;
        if (SameText(protocol, "http")) return 80;
        return aFallback;
    }
    int32_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return aFallback;
    return value;
}

// One thread that stops the listener when a request thread asks: a server cannot be stopped from one
// of its own connection threads, which the stop waits for.
class TwynOAuthListenerStopper : public TThread {
public:
    explicit TwynOAuthListenerStopper(std::function<void(uint64_t)> aStop)
        : TThread(true), FStop(std::move(aStop)) {
        SetThreadName("OAuth2 Listener Stop");
    }
    void Request(uint64_t aGeneration) {
        std::lock_guard<std::mutex> lock(FLock);
        FGeneration = aGeneration;
        FPending = true;
        FWake.notify_all();
    }
    // The stop of aGeneration at aWhen; a later call replaces it (a newer start made it moot anyway).
    void RequestAt(uint64_t aGeneration, std::chrono::steady_clock::time_point aWhen) {
        std::lock_guard<std::mutex> lock(FLock);
        FTimedGeneration = aGeneration;
        FDeadline = aWhen;
        FTimed = true;
        FWake.notify_all();
    }

protected:
    void Execute() override {
        for (;;) {
            uint64_t generation = 0;
            {
                std::unique_lock<std::mutex> lock(FLock);
                for (;;) {
                    if (Terminated()) return;
                    if (FPending) {
                        FPending = false;
                        generation = FGeneration;
                        break;
                    }
                    if (FTimed && std::chrono::steady_clock::now() >= FDeadline) {
                        FTimed = false;
                        generation = FTimedGeneration;
                        break;
                    }
                    if (FTimed)
                        FWake.wait_until(lock, FDeadline);
                    else
                        FWake.wait(lock);
                }
            }
            try {
                FStop(generation);
            } catch (...) {
                // A listener that fails to stop is stopped again by the next Stop or the teardown.
            }
        }
    }
    void TerminatedSet() override {
        std::lock_guard<std::mutex> lock(FLock);
        FWake.notify_all();
    }

private:
    std::function<void(uint64_t)> FStop;
    std::mutex FLock;
    std::condition_variable FWake;
    uint64_t FGeneration = 0;                        // FLock
    bool FPending = false;                           // FLock
    uint64_t FTimedGeneration = 0;                   // FLock
    std::chrono::steady_clock::time_point FDeadline; // FLock
    bool FTimed = false;                             // FLock
};

// The listener: a server that says when a connection has gone, so that a stop can wait for the
// connection that carried the last answer to close on its own thread first.
class TwynOAuthListener : public TwynWSHTTPServer {
public:
    explicit TwynOAuthListener(std::function<void(TIdContext*)> aGone)
        : TwynWSHTTPServer(nullptr), FGone(std::move(aGone)) {}
    void HandleDisconnect(TIdContext* AContext) override {
        TwynWSHTTPServer::HandleDisconnect(AContext);
        try {
            FGone(AContext);
        } catch (...) {
            // No stopper could be started: the next Stop or the teardown stops the listener.
        }
    }

private:
    std::function<void(TIdContext*)> FGone;
};

} // namespace detail

namespace {

// The listener request that HandleRedirect answers on this thread now.
struct TListenerRequest {
    const void* Owner = nullptr;
    bool StopAfter = false;
    uint64_t Generation = 0; // the listener generation the stop was asked for
};
thread_local TListenerRequest* tListenerRequest = nullptr;

bool IsIPv6Literal(const std::string& aIP) {
    return aIP.find(':') != std::string::npos;
}

} // namespace

// --- Component -------------------------------------------------------------------------------------

TwynHTTPComponentClient_OAuth::TwynHTTPComponentClient_OAuth(TComponent* aOwner)
    : TwynHTTPComponentClientAuthToken_Base(aOwner),
      FAuthorizationServerOptions(std::make_unique<TwynHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TwynHTTPOAuth_LocalServerOptions>()) {}

TwynHTTPComponentClient_OAuth::~TwynHTTPComponentClient_OAuth() {
    CloseLocalServer();
}

void TwynHTTPComponentClient_OAuth::BeforeDestruction() {
    Teardown();
    TwynHTTPComponentClientAuthToken_Base::BeforeDestruction();
}

void TwynHTTPComponentClient_OAuth::Teardown() {
    try {
        StopLocalServer();
    } catch (...) {
        // A listener that fails to stop must not keep the component from going.
    }
    CloseLocalServer();
}

void TwynHTTPComponentClient_OAuth::CloseLocalServer() {
    detail::TwynOAuthListenerStopper* stopper = nullptr;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        FListenerClosed = true;
        ++FListenerGeneration;
        stopper = std::exchange(FStopper, nullptr);
    }
    // Joined first: it may be inside a deactivation.
    TObject::Free(stopper);
    std::lock_guard<std::recursive_mutex> activation(FActivationLock);
    TwynWSHTTPServer* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        server = std::exchange(FHTTPServer, nullptr);
    }
    if (!server) return;
    try {
        if (server->Active()) server->SetActive(false);
    } catch (...) {
        // The listener goes below whatever its stop raised.
    }
    TObject::Free(server);
}

bool TwynHTTPComponentClient_OAuth::OnOwnListenerThread() const {
    return tListenerRequest && tListenerRequest->Owner == this;
}

void TwynHTTPComponentClient_OAuth::StartLocalServer() {
    if (OnOwnListenerThread()) {
        // The listener runs (this request came through it); a stop asked for earlier is called off.
        std::lock_guard<std::mutex> lock(FListenerLock);
        ++FListenerGeneration;
        return;
    }
    std::lock_guard<std::recursive_mutex> activation(FActivationLock);
    TwynWSHTTPServer* server = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        if (FListenerClosed) throw Exception("The local redirect listener is closed.");
        generation = ++FListenerGeneration;
        if (!FHTTPServer) {
            auto* made = new detail::TwynOAuthListener([this](TIdContext* c) { ListenerConnectionGone(c); });
            // Its events would otherwise wait for a main thread that may never drain them.
            made->SetNotifyEvents(neNoSync);
            // The redirect and the favicon are all it answers.
            made->Options().JavascriptFiles = false;
            made->Options().HTMLFiles = false;
            // With no scheme that could accept anyone, every WebSocket upgrade is refused.
            made->Authentication().Enabled = true;
            made->Authentication().URL().Enabled = false;
            made->Authentication().Session().Enabled = false;
            made->OnCommandGet = [this](TIdContext* c, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
                AnswerListenerRequest(c, q, r);
            };
            FHTTPServer = made;
        }
        server = FHTTPServer;
    }
    TwynHTTPOAuth_LocalServerOptions& options = LocalServerOptions();
    // A sign-in the user never finishes does not keep the port open for good.
    if (options.Timeout > 0) RequestListenerStop(generation, options.Timeout);
    server->LogFile().Enabled = options.LogOptions().Enabled;
    server->LogFile().FileName = options.LogOptions().FileName;
    if (server->Active()) return;
    // The port the browser is sent back to, whichever of RedirectURL and Port names it.
    const int32_t port = detail::RedirectPort(options.GetURL(), options.Port);
    server->SetPort(port);
    server->SSL = options.SSL;
    server->SetSSLOptions(options.SSLOptions());
    if (options.SSL) server->SSLOptions().Port = port;
    server->Bindings().Clear();
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP(options.IP);
    binding->SetIPVersion(IsIPv6Literal(options.IP) ? Id_IPv6 : Id_IPv4);
    binding->SetPort(TIdPort(port));
    server->SetActive(true);
}

void TwynHTTPComponentClient_OAuth::StopLocalServer() {
    if (OnOwnListenerThread()) {
        StopLocalServerAfterAnswer();
        return;
    }
    std::lock_guard<std::recursive_mutex> activation(FActivationLock);
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        ++FListenerGeneration;
    }
    DeactivateListener();
}

void TwynHTTPComponentClient_OAuth::DeactivateListener() {
    TwynWSHTTPServer* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        server = FHTTPServer;
    }
    if (!server || !server->Active()) return;
    server->SetActive(false);
    server->Bindings().Clear();
}

void TwynHTTPComponentClient_OAuth::StopLocalServerAfterAnswer() {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        generation = FListenerGeneration;
    }
    if (OnOwnListenerThread()) {
        // The request's answer goes out first; AnswerListenerRequest hands the stop over then.
        tListenerRequest->StopAfter = true;
        tListenerRequest->Generation = generation;
        return;
    }
    RequestListenerStop(generation);
}

void TwynHTTPComponentClient_OAuth::RequestListenerStop(uint64_t aGeneration, int32_t aSeconds) {
    std::lock_guard<std::mutex> lock(FListenerLock);
    if (FListenerClosed) return;
    if (!FStopper) {
        FStopper = new detail::TwynOAuthListenerStopper(
            [this](uint64_t aWanted) { StopListenerGeneration(aWanted); });
        FStopper->Start();
    }
    if (aSeconds > 0)
        FStopper->RequestAt(aGeneration, std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds));
    else
        FStopper->Request(aGeneration);
}

void TwynHTTPComponentClient_OAuth::StopListenerGeneration(uint64_t aGeneration) {
    std::lock_guard<std::recursive_mutex> activation(FActivationLock);
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        if (aGeneration != FListenerGeneration || FListenerClosed) return;
    }
    DeactivateListener();
}

void TwynHTTPComponentClient_OAuth::AnswerListenerRequest(TIdContext* AContext,
                                                          TIdHTTPRequestInfo* ARequestInfo,
                                                          TIdHTTPResponseInfo* AResponseInfo) {
    TListenerRequest request;
    request.Owner = this;
    struct TRestore {
        TListenerRequest* Outer;
        ~TRestore() { tListenerRequest = Outer; }
    } restore{std::exchange(tListenerRequest, &request)};
    try {
        HandleRedirect(AContext, ARequestInfo, AResponseInfo);
    } catch (...) {
        tListenerRequest = restore.Outer;
        if (request.StopAfter) StopWhenConnectionGone(AContext, request.Generation);
        throw;
    }
    tListenerRequest = restore.Outer;
    if (!request.StopAfter) return;
    // The browser gets the whole answer, and its connection closes, before the listener goes.
    AResponseInfo->CloseConnection = true;
    try {
        AResponseInfo->WriteResponse();
    } catch (const Exception&) {
        // A browser that went away meanwhile does not keep the listener running.
    }
    StopWhenConnectionGone(AContext, request.Generation);
}

void TwynHTTPComponentClient_OAuth::StopWhenConnectionGone(TIdContext* AContext, uint64_t aGeneration) {
    std::lock_guard<std::mutex> lock(FListenerLock);
    FStopContext = AContext;
    FStopContextGeneration = aGeneration;
}

void TwynHTTPComponentClient_OAuth::ListenerConnectionGone(TIdContext* AContext) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        if (AContext == nullptr || AContext != FStopContext) return;
        FStopContext = nullptr;
        generation = FStopContextGeneration;
    }
    RequestListenerStop(generation);
}

bool TwynHTTPComponentClient_OAuth::LocalServerActive() {
    TwynWSHTTPServer* server = nullptr;
    {
        std::lock_guard<std::mutex> lock(FListenerLock);
        server = FHTTPServer;
    }
    return server && server->Active();
}

void TwynHTTPComponentClient_OAuth::Stop() {
    StopLocalServer();
}

bool TwynHTTPComponentClient_OAuth::OpenBrowser(const std::string& aURL) {
    return TWebBrowser::Open(aURL);
}

} // namespace wyn
