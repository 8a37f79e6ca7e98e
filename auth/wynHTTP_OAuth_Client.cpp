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

namespace {

constexpr std::array<std::string_view, 7> kSecretNames{
    "client_secret", "code", "code_verifier", "refresh_token", "access_token", "id_token", "password"};
constexpr const char* kMaskText = "***";

bool IsSecretName(std::string_view aName) {
    for (std::string_view name : kSecretNames)
        if (aName == name) return true;
    return false;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a form or query field may begin: after these, or at the start.
bool IsFieldDelimiter(char c) {
    return c == '&' || c == '?' || c == '\r' || c == '\n' || c == ' ' || c == ';' || c == ',' || c == '{';
}

// A masked form value ends at the next field, line or word.
bool EndsFormValue(char c) {
    return c == '&' || c == '\r' || c == '\n' || c == ' ' || c == '"' || c == '\'';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Names longer than the longest secret name cannot match; the word is not kept beyond that.
constexpr size_t kMaxNameLength = 16;

} // namespace

void TwynOAuthSecretMask::Reset() {
    FState = osField;
    FWord.clear();
    FWordStart = true;
}

// One character outside any masked value or quoted text.
void TwynOAuthSecretMask::Plain(char c, std::string& aOut) {
    aOut += c;
    if (c == '"') {
        FState = osQuoted;
        FWord.clear();
        return;
    }
    if (c == '=') {
        if (FWordStart && IsSecretName(FWord)) {
            aOut += kMaskText;
            FState = osFormValue;
        }
        FWord.clear();
        FWordStart = false;
        return;
    }
    if (IsNameChar(c)) {
        if (FWord.size() <= kMaxNameLength) FWord += c;
        return;
    }
    FWord.clear();
    FWordStart = IsFieldDelimiter(c);
}

std::string TwynOAuthSecretMask::Apply(std::string_view aData) {
    std::string out;
    out.reserve(aData.size());
    for (char c : aData) {
        switch (FState) {
        case osField:
            Plain(c, out);
            break;
        case osFormValue:
            if (EndsFormValue(c)) {
                FState = osField;
                FWord.clear();
                FWordStart = IsFieldDelimiter(c);
                out += c;
                if (c == '"') FState = osQuoted;
            }
            break;
        case osQuoted:
            out += c;
            if (c == '\\') {
                FState = osQuotedEscape;
            } else if (c == '"') {
                FState = IsSecretName(FWord) ? osAfterName : osField;
                FWord.clear();
                FWordStart = false;
            } else if (FWord.size() <= kMaxNameLength) {
                FWord += c;
            }
            break;
        case osQuotedEscape:
            out += c;
            FWord += '\\'; // an escaped name is no plain secret name
            FState = osQuoted;
            break;
        case osAfterName:
            if (IsBlank(c)) {
                out += c;
            } else if (c == ':') {
                out += c;
                FState = osBeforeValue;
            } else {
                FState = osField;
                Plain(c, out);
            }
            break;
        case osBeforeValue:
            if (IsBlank(c)) {
                out += c;
            } else if (c == '"') {
                out += c;
                out += kMaskText;
                FState = osValue;
            } else {
                FState = osField;
                Plain(c, out);
            }
            break;
        case osValue:
            if (c == '\\') {
                FState = osValueEscape;
            } else if (c == '"') {
                out += c;
                FState = osField;
                FWordStart = false;
            }
            break;
        case osValueEscape:
            FState = osValue;
            break;
        }
    }
    return out;
}

std::string MaskOAuthSecrets(std::string_view aData) {
    TwynOAuthSecretMask mask;
    return mask.Apply(aData);
}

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
