#include "http2/wynHTTP2_Classes.h"

#include <array>

namespace wyn {

namespace {
constexpr std::array<const char*, 9> kMethodNames = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                                     "PUT",  "DELETE", "CONNECT", "PATCH"};
}

std::string MethodName(Th2Methods aMethod) {
    return kMethodNames[size_t(aMethod)];
}

bool TryMethodOf(std::string_view aName, Th2Methods& aMethod) {
    for (size_t i = 0; i < kMethodNames.size(); ++i)
        if (aName == kMethodNames[i]) {
            aMethod = Th2Methods(i);
            return true;
        }
    return false;
}

void RaiseHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                         Th2ErrorResponse aErrorResponse, int32_t aStreamIdentifier) {
    throw TwynHTTP2Exception(aErrorCode, aMessage, aErrorResponse, aStreamIdentifier);
}

// ---------------------------------------------------------------------------------------------------
// TwynHTTP2Request

TwynHTTP2Request::TwynHTTP2Request() : FCustomHeaders(new TStringList) {}

TwynHTTP2Request::~TwynHTTP2Request() = default;

void TwynHTTP2Request::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TwynHTTP2Request*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    if (src == this) return;
    Accept = src->Accept;
    AcceptCharSet = src->AcceptCharSet;
    AcceptEncoding = src->AcceptEncoding;
    AcceptLanguage = src->AcceptLanguage;
    BearerToken = src->BearerToken;
    CacheControl = src->CacheControl;
    CharSet = src->CharSet;
    Connection = src->Connection;
    ContentDisposition = src->ContentDisposition;
    ContentType = src->ContentType;
    ContentVersion = src->ContentVersion;
    ETag = src->ETag;
    From = src->From;
    Host = src->Host;
    ID = src->ID;
    Password = src->Password;
    Referer = src->Referer;
    TransferEncoding = src->TransferEncoding;
    UserAgent = src->UserAgent;
    Username = src->Username;
    BasicAuthentication = src->BasicAuthentication;
    BearerAuthentication = src->BearerAuthentication;
    Date = src->Date;
    Expires = src->Expires;
    LastModified = src->LastModified;
    Method = src->Method;
    URL = src->URL;
    Redirect = src->Redirect;
    FCustomHeaders->SetText(src->FCustomHeaders->Text());
    if (src->FCookies)
        Cookies().SetText(src->FCookies->Text());
    else if (FCookies)
        FCookies->Clear();
}

void TwynHTTP2Request::SetCustomHeaders(const TStrings& Value) {
    FCustomHeaders->Assign(&Value);
}

TStringList& TwynHTTP2Request::Cookies() {
    if (!FCookies) FCookies.reset(new TStringList);
    return *FCookies;
}

void TwynHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
    Cookies().Add(aName + "=" + aValue);
}

void TwynHTTP2Request::ClearCookies() {
    if (FCookies) FCookies->Clear();
}

std::string TwynHTTP2Request::GetCookiesHeader() const {
    std::string result;
    if (!FCookies) return result;
    for (int i = 0; i < FCookies->Count(); ++i) {
        if (i > 0) result += ';';
        result += FCookies->Get(i);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Push promises

TwynHTTP2PushPromiseItem::~TwynHTTP2PushPromiseItem() = default;

TStringList& TwynHTTP2PushPromiseItem::Links() {
    if (!FLinks) FLinks.reset(new TStringList);
    return *FLinks;
}

TwynHTTP2PushPromiseList::TwynHTTP2PushPromiseList() {
    SetOwnObjects(true);
}

void TwynHTTP2PushPromiseList::AddPushPromise(const std::string& aPath, const TStrings& aLinks) {
    auto* item = new TwynHTTP2PushPromiseItem;
    item->SetPath(aPath);
    item->Links().SetText(aLinks.Text());
    AddItem(item);
}

TStringList* TwynHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& aPath) {
    auto* item = static_cast<TwynHTTP2PushPromiseItem*>(GetItem(aPath));
    if (!item || !item->HasLinks()) return nullptr;
    return &item->Links();
}

// ---------------------------------------------------------------------------------------------------
// Byte helpers

uint32_t ReadBigEndian(const uint8_t* aBuffer, int aSize, size_t aPosition) {
    if (aSize < 1 || aSize > 4) return 0;
    uint32_t value = 0;
    for (int i = 0; i < aSize; ++i)
        value = (value << 8) | aBuffer[aPosition + size_t(i)];
    return value;
}

uint32_t ReadBigEndian(const TBytes& aBuffer, int aSize, size_t aPosition) {
    if (aSize < 1 || aSize > 4 || aPosition + size_t(aSize) > aBuffer.size()) return 0;
    return ReadBigEndian(aBuffer.data(), aSize, aPosition);
}

void WriteBigEndian(uint32_t aValue, size_t aPosition, int aSize, uint8_t* aBuffer) {
    if (aSize <= 0) return;
    for (int i = 0; i < aSize; ++i)
        aBuffer[aPosition + size_t(i)] = 0;
    // A value with bit 31 set has no place in a 31-bit field: the field stays zero.
    if (aValue & 0x80000000u) return;
    for (int i = aSize - 1; i >= 0 && aValue != 0; --i) {
        aBuffer[aPosition + size_t(i)] = uint8_t(aValue & 0xff);
        aValue >>= 8;
    }
}

void WriteBigEndian(uint32_t aValue, size_t aPosition, int aSize, TBytes& aBuffer) {
    if (aSize <= 0 || aPosition + size_t(aSize) > aBuffer.size()) return;
    WriteBigEndian(aValue, aPosition, aSize, aBuffer.data());
}

TBytes AnsiToBytes(std::string_view aText) {
    return TBytes(aText.begin(), aText.end());
}

size_t AnsiByteLength(std::string_view aText) {
    return aText.size();
}

size_t ASCIIByteCount(std::string_view aText) {
    return Utf16Length(aText);
}

} // namespace wyn
