#include "platform/net/IdHTTPHeaderInfo.h"

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

void AddIfSet(TIdHeaderList& AList, const char* AName, const std::string& AValue) {
    if (!AValue.empty()) AList.AddValue(AName, AValue);
}

} // namespace

// --- TIdEntityHeaderInfo -------------------------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo()
    : FRawHeaders(std::make_unique<TIdHeaderList>()), FCustomHeaders(std::make_unique<TIdHeaderList>()) {}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() = default;

void TIdEntityHeaderInfo::Clear() {
    CacheControl.clear();
    CharSet.clear();
    Connection.clear();
    ContentEncoding.clear();
    ContentLanguage.clear();
    ContentLength = -1;
    ContentType.clear();
    ContentVersion.clear();
    Date.clear();
    ETag.clear();
    Expires.clear();
    LastModified.clear();
    Pragma.clear();
    TransferEncoding.clear();
    FRawHeaders->Clear();
    FCustomHeaders->Clear();
}

void TIdEntityHeaderInfo::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TIdEntityHeaderInfo*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    CacheControl = src->CacheControl;
    CharSet = src->CharSet;
    Connection = src->Connection;
    ContentEncoding = src->ContentEncoding;
    ContentLanguage = src->ContentLanguage;
    ContentLength = src->ContentLength;
    ContentType = src->ContentType;
    ContentVersion = src->ContentVersion;
    Date = src->Date;
    ETag = src->ETag;
    Expires = src->Expires;
    LastModified = src->LastModified;
    Pragma = src->Pragma;
    TransferEncoding = src->TransferEncoding;
    FRawHeaders->Assign(src->FRawHeaders.get());
    FCustomHeaders->Assign(src->FCustomHeaders.get());
}

void TIdEntityHeaderInfo::ProcessEntityHeaders() {
    const TIdHeaderList& h = *FRawHeaders;
    CacheControl = h.Values("Cache-Control");
    Connection = h.Values("Connection");
    ContentEncoding = h.Values("Content-Encoding");
    ContentLanguage = h.Values("Content-Language");
    ContentType = h.Values("Content-Type");
    CharSet = ExtractHeaderSubItem(ContentType, "charset");
    ContentVersion = h.Values("Content-Version");
    Date = h.Values("Date");
    ETag = h.Values("ETag");
    Expires = h.Values("Expires");
    LastModified = h.Values("Last-Modified");
    Pragma = h.Values("Pragma");
    TransferEncoding = h.CombinedValue("Transfer-Encoding");
    int64_t length = -1;
    std::string text = h.Values("Content-Length");
    ContentLength = (!text.empty() && TryStrToInt64(text, length) && length >= 0) ? length : -1;
}

void TIdEntityHeaderInfo::ProcessHeaders() {
    ProcessEntityHeaders();
}

void TIdEntityHeaderInfo::SetEntityHeaders() {
    TIdHeaderList& h = *FRawHeaders;
    AddIfSet(h, "Connection", Connection);
    AddIfSet(h, "Content-Version", ContentVersion);
    AddIfSet(h, "Content-Encoding", ContentEncoding);
    AddIfSet(h, "Content-Language", ContentLanguage);
    if (!ContentType.empty()) {
        std::string type = ContentType;
        if (!CharSet.empty() && ExtractHeaderSubItem(type, "charset").empty()) type += "; charset=" + CharSet;
        h.AddValue("Content-Type", type);
    }
    if (ContentLength >= 0) h.AddValue("Content-Length", IntToStr(ContentLength));
    AddIfSet(h, "Cache-Control", CacheControl);
    AddIfSet(h, "Date", Date);
    AddIfSet(h, "ETag", ETag);
    AddIfSet(h, "Expires", Expires);
    AddIfSet(h, "Pragma", Pragma);
    AddIfSet(h, "Transfer-Encoding", TransferEncoding);
}

void TIdEntityHeaderInfo::SetHeaders() {
    FRawHeaders->Clear();
    SetEntityHeaders();
    MergeCustomHeaders();
}

void TIdEntityHeaderInfo::MergeCustomHeaders() {
    // First drop every composed header that a custom one names, so that two custom headers of one
    // name both go out.
    for (int i = 0; i < FCustomHeaders->Count(); ++i) {
        std::string name = FCustomHeaders->HeaderName(i);
        if (!name.empty()) FRawHeaders->RemoveAll(name);
    }
    for (int i = 0; i < FCustomHeaders->Count(); ++i) {
        std::string name = FCustomHeaders->HeaderName(i);
        if (name.empty()) continue;
        FRawHeaders->AddValue(name, FCustomHeaders->HeaderValue(i));
    }
}

// --- TIdRequestHeaderInfo ------------------------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo() = default;
TIdRequestHeaderInfo::~TIdRequestHeaderInfo() = default;

void TIdRequestHeaderInfo::Clear() {
    TIdEntityHeaderInfo::Clear();
    Accept = "*/*";
    AcceptCharSet.clear();
    AcceptEncoding.clear();
    AcceptLanguage.clear();
    BasicAuthentication = false;
    From.clear();
    Host.clear();
    Password.clear();
    ProxyConnection.clear();
    Range.clear();
    Referer.clear();
    UserAgent = "Mozilla/5.0 (compatible)";
    Username.clear();
    FAuthentication.reset();
}

void TIdRequestHeaderInfo::Assign(const TPersistent* Source) {
    TIdEntityHeaderInfo::Assign(Source);
    auto* src = dynamic_cast<const TIdRequestHeaderInfo*>(Source);
    if (!src) return;
    Accept = src->Accept;
    AcceptCharSet = src->AcceptCharSet;
    AcceptEncoding = src->AcceptEncoding;
    AcceptLanguage = src->AcceptLanguage;
    BasicAuthentication = src->BasicAuthentication;
    From = src->From;
    Host = src->Host;
    Password = src->Password;
    ProxyConnection = src->ProxyConnection;
    Range = src->Range;
    Referer = src->Referer;
    UserAgent = src->UserAgent;
    Username = src->Username;
}

void TIdRequestHeaderInfo::ProcessHeaders() {
    ProcessEntityHeaders();
    const TIdHeaderList& h = *FRawHeaders;
    Accept = h.Values("Accept");
    AcceptCharSet = h.Values("Accept-Charset");
    AcceptEncoding = h.Values("Accept-Encoding");
    AcceptLanguage = h.Values("Accept-Language");
    From = h.Values("From");
    Host = h.Values("Host");
    ProxyConnection = h.Values("Proxy-Connection");
    Range = h.Values("Range");
    Referer = h.Values("Referer");
    UserAgent = h.Values("User-Agent");
}

void TIdRequestHeaderInfo::SetHeaders() {
    FRawHeaders->Clear();
    TIdHeaderList& h = *FRawHeaders;
    AddIfSet(h, "Host", Host);
    SetEntityHeaders();
    AddIfSet(h, "Proxy-Connection", ProxyConnection);
    AddIfSet(h, "Accept", Accept);
    AddIfSet(h, "Accept-Charset", AcceptCharSet);
    AddIfSet(h, "Accept-Encoding", AcceptEncoding);
    AddIfSet(h, "Accept-Language", AcceptLanguage);
    AddIfSet(h, "From", From);
    AddIfSet(h, "Referer", Referer);
    AddIfSet(h, "User-Agent", UserAgent);
    AddIfSet(h, "Range", Range);
    if (FAuthentication) {
        h.AddValue("Authorization", FAuthentication->Authentication());
    } else if (BasicAuthentication && !Username.empty()) {
        h.AddValue("Authorization", IdBasicAuthorizationValue(Username, Password));
    }
    MergeCustomHeaders();
}

void TIdHTTPRequest::Clear() {
    TIdRequestHeaderInfo::Clear();
    Method.clear();
    URL.clear();
    Source = nullptr;
}

// --- TIdResponseHeaderInfo -----------------------------------------------------------------------

void TIdResponseHeaderInfo::Clear() {
    TIdEntityHeaderInfo::Clear();
    AcceptRanges.clear();
    Location.clear();
    ProxyAuthenticate.clear();
    Server.clear();
    WWWAuthenticate.clear();
}

void TIdResponseHeaderInfo::ProcessHeaders() {
    ProcessEntityHeaders();
    const TIdHeaderList& h = *FRawHeaders;
    AcceptRanges = h.Values("Accept-Ranges");
    Location = h.Values("Location");
    ProxyAuthenticate = h.Values("Proxy-Authenticate");
    Server = h.Values("Server");
    WWWAuthenticate = h.Values("WWW-Authenticate");
}

void TIdHTTPResponse::Clear() {
    TIdResponseHeaderInfo::Clear();
    FKeepAlive = false;
    ResponseCode = -1;
    ResponseText.clear();
    ResponseVersion.clear();
    ContentStream = nullptr;
}

} // namespace wyn
