#include "platform/net/IdHTTPHeaderInfo.h"

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// One field of a header object: its header name (none for fields that no header carries by itself),
// the member holding it (text, number or flag) with the value Clear gives it, and how it meets the raw
// header lines. Clear, Assign, ProcessHeaders and SetHeaders all walk these tables, so a field is
// listed once; SetHeaders sends in table order.
enum : unsigned {
    kRead = 1,        // ProcessHeaders reads it from the raw headers
    kSend = 2,        // SetHeaders sends it when set (a number when not negative)
    kCombine = 4,     // read as the values of all its lines joined by ", "
    kBeforeBase = 8,  // sent before the fields of the base class (Host before the entity headers)
    kWithCharSet = 16 // Content-Type: sent with CharSet as its charset parameter when it names none
};

template <class T> struct THeaderField {
    const char* Header;
    std::string T::*Text = nullptr;
    int64_t T::*Number = nullptr;
    bool T::*Flag = nullptr;
    const char* Default = "";
    unsigned Flags = 0;
};

template <class T>
THeaderField<T> TextField(const char* header, std::string T::*m, unsigned flags, const char* def = "") {
    return {header, m, nullptr, nullptr, def, flags};
}

using E = TIdEntityHeaderInfo;
using Q = TIdRequestHeaderInfo;
using R = TIdResponseHeaderInfo;

// Entity fields in the order they are sent; Content-Length follows Content-Type on the wire.
const THeaderField<E> kEntityFields[] = {
    TextField<E>("Connection", &E::Connection, kRead | kSend),
    TextField<E>("Content-Version", &E::ContentVersion, kRead | kSend),
    TextField<E>("Content-Encoding", &E::ContentEncoding, kRead | kSend),
    TextField<E>("Content-Language", &E::ContentLanguage, kRead | kSend),
    TextField<E>("Content-Type", &E::ContentType, kRead | kSend | kWithCharSet),
    {"Content-Length", nullptr, &E::ContentLength, nullptr, "", kRead | kSend},
    TextField<E>("Cache-Control", &E::CacheControl, kRead | kSend),
    TextField<E>("Date", &E::Date, kRead | kSend),
    TextField<E>("ETag", &E::ETag, kRead | kSend),
    TextField<E>("Expires", &E::Expires, kRead | kSend),
    TextField<E>("Last-Modified", &E::LastModified, kRead),
    TextField<E>("Pragma", &E::Pragma, kRead | kSend),
    TextField<E>("Transfer-Encoding", &E::TransferEncoding, kRead | kSend | kCombine),
    // Read as the charset parameter of Content-Type.
    TextField<E>(nullptr, &E::CharSet, 0),
};

// Request fields in the order they are sent (Host first, before the entity fields); Authorization
// follows them, from the authentication object or the Basic credentials.
const THeaderField<Q> kRequestFields[] = {
    TextField<Q>("Host", &Q::Host, kRead | kSend | kBeforeBase),
    TextField<Q>("Proxy-Connection", &Q::ProxyConnection, kRead | kSend),
    TextField<Q>("Accept", &Q::Accept, kRead | kSend, "*/*"),
    TextField<Q>("Accept-Charset", &Q::AcceptCharSet, kRead | kSend),
    TextField<Q>("Accept-Encoding", &Q::AcceptEncoding, kRead | kSend),
    TextField<Q>("Accept-Language", &Q::AcceptLanguage, kRead | kSend),
    TextField<Q>("From", &Q::From, kRead | kSend),
    TextField<Q>("Referer", &Q::Referer, kRead | kSend),
    TextField<Q>("User-Agent", &Q::UserAgent, kRead | kSend, "Mozilla/5.0 (compatible)"),
    TextField<Q>("Range", &Q::Range, kRead | kSend),
    {nullptr, nullptr, nullptr, &Q::BasicAuthentication, "", 0},
    TextField<Q>(nullptr, &Q::Password, 0),
    TextField<Q>(nullptr, &Q::Username, 0),
};

// Response fields: read only (a response's own headers are sent as entity headers).
const THeaderField<R> kResponseFields[] = {
    TextField<R>("Accept-Ranges", &R::AcceptRanges, kRead),
    TextField<R>("Location", &R::Location, kRead),
    TextField<R>("Proxy-Authenticate", &R::ProxyAuthenticate, kRead),
    TextField<R>("Server", &R::Server, kRead),
    TextField<R>("WWW-Authenticate", &R::WWWAuthenticate, kRead),
};

template <class T, size_t N> void ClearFields(T& obj, const THeaderField<T> (&fields)[N]) {
    for (const auto& f : fields) {
        if (f.Text) obj.*f.Text = f.Default;
        if (f.Number) obj.*f.Number = -1;
        if (f.Flag) obj.*f.Flag = false;
    }
}

template <class T, size_t N> void AssignFields(T& obj, const T& src, const THeaderField<T> (&fields)[N]) {
    for (const auto& f : fields) {
        if (f.Text) obj.*f.Text = src.*f.Text;
        if (f.Number) obj.*f.Number = src.*f.Number;
        if (f.Flag) obj.*f.Flag = src.*f.Flag;
    }
}

template <class T, size_t N>
void ProcessFields(T& obj, const TIdHeaderList& h, const THeaderField<T> (&fields)[N]) {
    // Every field's first line in one pass over the lines, read in place: only a field's own value
    // is copied.
    std::string_view names[N], values[N];
    for (size_t i = 0; i < N; ++i)
        names[i] = (fields[i].Flags & kRead) && fields[i].Header ? fields[i].Header : "";
    h.ValuesOf(names, N, values);
    for (size_t i = 0; i < N; ++i) {
        const auto& f = fields[i];
        if (!(f.Flags & kRead)) continue;
        std::string combined;
        if (f.Flags & kCombine) combined = h.CombinedValue(f.Header);
        const std::string_view value = (f.Flags & kCombine) ? std::string_view(combined) : values[i];
        if (f.Number) {
            // Anything but a non-negative decimal number counts as absent.
            int64_t n = -1;
            obj.*f.Number = (!value.empty() && TryStrToInt64(value, n) && n >= 0) ? n : -1;
        }
        if (f.Text) {
            if (f.Flags & kCombine)
                obj.*f.Text = std::move(combined);
            else
                obj.*f.Text = value;
        }
    }
}

// Sends the fields whose kBeforeBase flag equals `before`.
template <class T, size_t N>
void SendFields(const T& obj, TIdHeaderList& h, const THeaderField<T> (&fields)[N], bool before,
                const std::string& charSet = {}) {
    for (const auto& f : fields) {
        if (!(f.Flags & kSend) || bool(f.Flags & kBeforeBase) != before) continue;
        if (f.Number) {
            if (obj.*f.Number >= 0) h.AddValue(f.Header, IntToStr(obj.*f.Number));
            continue;
        }
        std::string value = obj.*f.Text;
        if (value.empty()) continue;
        if ((f.Flags & kWithCharSet) && !charSet.empty() && ExtractHeaderSubItem(value, "charset").empty())
            value += "; charset=" + charSet;
        h.AddValue(f.Header, value);
    }
}

} // namespace

// --- TIdEntityHeaderInfo -------------------------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo()
    : FRawHeaders(std::make_unique<TIdHeaderList>()), FCustomHeaders(std::make_unique<TIdHeaderList>()) {}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() = default;

void TIdEntityHeaderInfo::Clear() {
    ClearFields<E>(*this, kEntityFields);
    FRawHeaders->Clear();
    FCustomHeaders->Clear();
}

void TIdEntityHeaderInfo::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TIdEntityHeaderInfo*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    AssignFields<E>(*this, *src, kEntityFields);
    FRawHeaders->Assign(src->FRawHeaders.get());
    FCustomHeaders->Assign(src->FCustomHeaders.get());
}

void TIdEntityHeaderInfo::ProcessEntityHeaders() {
    ProcessFields<E>(*this, *FRawHeaders, kEntityFields);
    CharSet = ExtractHeaderSubItem(ContentType, "charset");
}

void TIdEntityHeaderInfo::ProcessHeaders() {
    ProcessEntityHeaders();
}

void TIdEntityHeaderInfo::SetEntityHeaders() {
    SendFields<E>(*this, *FRawHeaders, kEntityFields, false, CharSet);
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
    ClearFields<Q>(*this, kRequestFields);
    FAuthentication.reset();
}

void TIdRequestHeaderInfo::Assign(const TPersistent* Source) {
    TIdEntityHeaderInfo::Assign(Source);
    auto* src = dynamic_cast<const TIdRequestHeaderInfo*>(Source);
    if (!src) return;
    AssignFields<Q>(*this, *src, kRequestFields);
}

void TIdRequestHeaderInfo::ProcessHeaders() {
    ProcessEntityHeaders();
    ProcessFields<Q>(*this, *FRawHeaders, kRequestFields);
}

void TIdRequestHeaderInfo::SetHeaders() {
    FRawHeaders->Clear();
    TIdHeaderList& h = *FRawHeaders;
    SendFields<Q>(*this, h, kRequestFields, true);
    SetEntityHeaders();
    SendFields<Q>(*this, h, kRequestFields, false);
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
    ClearFields<R>(*this, kResponseFields);
}

void TIdResponseHeaderInfo::ProcessHeaders() {
    ProcessEntityHeaders();
    ProcessFields<R>(*this, *FRawHeaders, kResponseFields);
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
