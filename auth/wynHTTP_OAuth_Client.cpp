#include "auth/wynHTTP_OAuth_Client.h"

#include <algorithm>
#include <array>

#include "foundation/wynBase_Helpers.h"
#include "platform/os/WebBrowser.h"
#include "platform/rtl/SysUtils.h"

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

} // namespace detail

// --- Component -------------------------------------------------------------------------------------

TwynHTTPComponentClient_OAuth::TwynHTTPComponentClient_OAuth(TComponent* aOwner)
    : TwynHTTPComponentClientAuthToken_Base(aOwner),
      FAuthorizationServerOptions(std::make_unique<TwynHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TwynHTTPOAuth_LocalServerOptions>()) {}

TwynHTTPComponentClient_OAuth::~TwynHTTPComponentClient_OAuth() = default;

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
}

void TwynHTTPComponentClient_OAuth::StartLocalServer() {
    throw Exception("The local redirect listener is not wired.");
}

void TwynHTTPComponentClient_OAuth::StopLocalServer() {}

void TwynHTTPComponentClient_OAuth::StopLocalServerAfterAnswer() {
    StopLocalServer();
}

void TwynHTTPComponentClient_OAuth::Stop() {
    StopLocalServer();
}

bool TwynHTTPComponentClient_OAuth::OpenBrowser(const std::string& aURL) {
    return TWebBrowser::Open(aURL);
}

} // namespace wyn
