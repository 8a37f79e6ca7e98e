/*
 * Gives HTTP/2 methods and failed checks their fixed names, texts and codes, and implements the
 * request header set, the push rules and the byte-order helpers. A check names a reason; one table
 * supplies its code and text, and both are thrown in a TwynHTTP2Exception along with the reason,
 * the stream and the kind of answer. Requests and push rules own their string lists, some made on
 * first use, so code that only reads tests for the list first. The big-endian helpers keep no
 * state and report a size they cannot serve only by returning 0 or writing nothing.
 */
#include "http2/wynHTTP2_Classes.h"

#include <array>

namespace wyn {

namespace {
// Indexed by the ordinal of Th2Methods, in both directions: the order here and in the enum must
// change together, or GET would be sent and read as another method.
constexpr std::array<const char*, 9> kMethodNames = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                                     "PUT",  "DELETE", "CONNECT", "PATCH"};
}

// Uses the ordinal as the index without a range check, so aMethod must be one of the nine
// enumerators; h2meGet is 1 and gives "GET".
std::string MethodName(Th2Methods aMethod) {
    return kMethodNames[size_t(aMethod)];
}

// Searches the same table that MethodName reads, so the two are inverses. "get" or an empty name
// matches nothing, and aMethod then keeps the value the caller gave it.
bool TryMethodOf(std::string_view aName, Th2Methods& aMethod) {
    for (size_t i = 0; i < kMethodNames.size(); ++i)
        if (aName == kMethodNames[i]) {
            // The index found is the ordinal: "POST" is at 2, which is h2mePost.
            aMethod = Th2Methods(i);
            return true;
        }
    return false;
}

namespace detail {

namespace {
// What the table holds for one reason. Text points at a string literal, so a copy of the struct
// owns nothing and stays valid.
struct TErrorInfo {
    Th2ErrorCodes Code;
    const char* Text;
};

// The single table behind H2ErrorText and H2ErrorCode. It has no default case, which lets a
// compiler warn when a new TH2Error is added without an entry. It says nothing about GOAWAY or
// RST_STREAM: whoever raises the error chooses that.
TErrorInfo Info(TH2Error e) {
    switch (e) {
    case h2eNone:
        return {h2erNO_ERROR, ""};
    case h2ePaddingInvalid:
        return {h2erPROTOCOL_ERROR, "Padding Length is invalid."};
    case h2eDependsOnItself:
        return {h2erPROTOCOL_ERROR, "Stream cannot depends on itself."};
    case h2eFrameSize:
        return {h2erFRAME_SIZE_ERROR, "Frame Size Error."};
    case h2eWindowUpdateSize:
        return {h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."};
    case h2eWindowUpdateIncrement:
        return {h2erPROTOCOL_ERROR,
                "WINDOW UPDATE FRAME: Window Size Increment must be between 1 and 2147483647."};
    case h2eSettingsAckPayload:
        return {h2erFRAME_SIZE_ERROR, "When Settings FRAME has ACK enabled, payload must be empty."};
    case h2eSettingsSize:
        return {h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets."};
    case h2eEnablePush:
        return {h2erPROTOCOL_ERROR, "Invalid value Enable Push"};
    case h2eInitialWindowSize:
        // FLOW_CONTROL_ERROR, unlike the other bad SETTINGS values here, because HTTP/2 assigns
        // that code to an initial window above 2147483647.
        return {h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size"};
    case h2eMaxFrameSizeValue:
        return {h2erPROTOCOL_ERROR, "Invalid Max Frame Size"};
    case h2eFrameTooLarge:
        // Ends in a colon and a blank because the frame reader appends its limit: with a limit of
        // 16384 the message ends "MaxFrameSize: 16384".
        return {h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: "};
    case h2ePingSize:
        return {h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets."};
    case h2eUnknownInHeaderBlock:
        return {h2erPROTOCOL_ERROR, "Unknown frame type inside a header block."};
    case h2eLowerThanLast:
        return {h2erPROTOCOL_ERROR, "StreamIdentifier is lower than LAST Stream Received."};
    case h2eUnexpectedStream:
        return {h2erPROTOCOL_ERROR, "StreamIdentifier is Unexpected."};
    case h2eDataStreamZero:
        return {h2erPROTOCOL_ERROR, "DATA FRAME: Stream Identifier can not be zero."};
    case h2eDataStreamClosed:
        return {h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed."};
    case h2eHeadersStreamZero:
        return {h2erPROTOCOL_ERROR, "HEADER FRAME: Stream Identifier can not be zero."};
    case h2eHeadersStreamClosed:
        return {h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed."};
    case h2ePriorityStreamZero:
        return {h2erPROTOCOL_ERROR, "PRIORITY FRAME: Stream Identifier can not be zero."};
    case h2eRSTStreamZero:
        return {h2erPROTOCOL_ERROR, "RST_STREAM FRAME: Stream Identifier can not be zero."};
    case h2eSettingsStreamNonZero:
        return {h2erPROTOCOL_ERROR, "SETTINGS FRAME: Stream Identifier can not be greater than zero."};
    case h2ePushPromiseStreamZero:
        return {h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Stream Identifier can not be zero."};
    case h2ePushFromClient:
        return {h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: a client cannot push."};
    case h2ePingStreamNonZero:
        return {h2erPROTOCOL_ERROR, "PING FRAME: Stream Identifier can not be greater than zero."};
    case h2eGoAwayStreamNonZero:
        return {h2erPROTOCOL_ERROR, "GO AWAY: Stream Identifier can not be greater than zero."};
    case h2eContinuationStreamZero:
        return {h2erPROTOCOL_ERROR, "CONTINUATION FRAME: Stream Identifier can not be zero."};
    case h2eHeaderBlockInterrupted:
        return {h2erPROTOCOL_ERROR,
                "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."};
    case h2eContinuationWithoutBlock:
        return {h2erPROTOCOL_ERROR, "CONTINUATION frame must be preceded by Frame with no EndHeaders."};
    case h2eContinuationOtherStream:
        return {h2erPROTOCOL_ERROR,
                "CONTINUATION FRAME: Stream Identifier differs from the open header block."};
    case h2eFieldInvalid:
        // PROTOCOL_ERROR rather than COMPRESSION_ERROR: the block was decoded in full, so the
        // HPACK table is still in step and the frame reader refuses just the stream.
        return {h2erPROTOCOL_ERROR, "HEADER field name or value holds a character it may not hold."};
    case h2eHeaderBlockTooLarge:
        // The frame reader raises this before the block is decoded. The peer's encoder has already
        // counted on that block for its table, so the connection cannot go on, hence a compression
        // error.
        return {h2erCOMPRESSION_ERROR, "HEADER FRAME: header block larger than allowed."};
    case h2eConcurrentStreams:
        // REFUSED_STREAM tells the peer that the request was not processed, so it may send it
        // again later.
        return {h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded."};
    case h2eIdleStream:
        return {h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames."};
    case h2eReservedLocalStream:
        return {h2erPROTOCOL_ERROR,
                "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."};
    case h2eReservedRemoteStream:
        return {h2erPROTOCOL_ERROR,
                "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."};
    case h2eHalfClosedRemoteStream:
        return {h2erSTREAM_CLOSED,
                "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."};
    case h2eClosedStream:
        return {h2erSTREAM_CLOSED, "Closed Stream only accepts PRIORITY Frames."};
    case h2eStreamEven:
        return {h2erPROTOCOL_ERROR, "Received Stream Identifier is Even."};
    case h2eStreamOdd:
        return {h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd."};
    case h2ePromisedParity:
        return {h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Promised Stream Identifier has the wrong parity."};
    case h2eStreamWindowOverflow:
        return {h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Stream window exceeds 2147483647."};
    case h2eConnectionWindowOverflow:
        return {h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Connection window exceeds 2147483647."};
    case h2eContentLength:
        // Raised by the frame reader on the stream alone, when the declared length differs from
        // the body received, including a declared length with no body at all.
        return {h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not equal the DATA frame payload length"};
    case h2eTrailersPseudo:
        return {h2erPROTOCOL_ERROR, "TRAILERS cannot hold PSEUDO-HEADER fields."};
    case h2eTrailersNotEnding:
        return {h2erPROTOCOL_ERROR, "TRAILERS must end the stream."};
    case h2eStreamWindowExceeded:
        return {h2erFLOW_CONTROL_ERROR, "DATA FRAME: more than the stream window allows."};
    case h2eConnectionWindowExceeded:
        return {h2erFLOW_CONTROL_ERROR, "DATA FRAME: more than the connection window allows."};
    case h2ePseudoAfterRegular:
        return {h2erPROTOCOL_ERROR, "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."};
    case h2eConnectionHeader:
        return {h2erPROTOCOL_ERROR, "CONNECTION HEADER fields are not allowed."};
    case h2eUppercaseName:
        return {h2erPROTOCOL_ERROR, "HEADER name cannot contain UPPERCASE letters."};
    case h2eTEHeader:
        return {h2erPROTOCOL_ERROR, "TE HEADER must not contain any value other than \"trailers\"."};
    case h2ePseudoDuplicated:
        return {h2erPROTOCOL_ERROR, "PSEUDO-HEADER field cannot be duplicated."};
    case h2ePseudoUnknown:
        return {h2erPROTOCOL_ERROR, "PSEUDO-HEADER field is Unknown."};
    case h2ePseudoValueInvalid:
        // A general text. A check may raise this reason with a more exact message, and the frame
        // reader passes that message on when it refuses the stream.
        return {h2erPROTOCOL_ERROR, "PSEUDO-HEADER value is invalid."};
    case h2ePseudoMissing:
        return {h2erPROTOCOL_ERROR, "PSEUDO-HEADER not found."};
    case h2eHPackInvalidInteger:
        // The HPACK reasons from here on share COMPRESSION_ERROR: all streams of a connection use
        // one decoding table, so a block that fails to decode leaves later blocks unreadable.
        return {h2erCOMPRESSION_ERROR, "Invalid Integer."};
    case h2eHPackStringTooLong:
        return {h2erCOMPRESSION_ERROR, "Maximum string length exceeded"};
    case h2eHPackInvalidHuffmanCode:
        return {h2erCOMPRESSION_ERROR, "Invalid huffman code"};
    case h2eHPackHuffmanEOS:
        return {h2erCOMPRESSION_ERROR, "Encountered EOS in huffman code"};
    case h2eHPackPaddingTooLong:
        return {h2erCOMPRESSION_ERROR, "Padding exceeds 7 bits"};
    case h2eHPackInvalidPadding:
        return {h2erCOMPRESSION_ERROR, "Invalid padding"};
    case h2eHPackIndexNotFound:
        return {h2erCOMPRESSION_ERROR, "Table Header item not found."};
    case h2eHPackTableUpdateNotAllowed:
        return {h2erCOMPRESSION_ERROR, "Table update is not allowed."};
    case h2eHPackTableSizeLimitExceeded:
        return {h2erCOMPRESSION_ERROR, "Table size limit exceeded"};
    case h2eHPackEmptyName:
        return {h2erCOMPRESSION_ERROR, "HPACK: field name cannot be empty."};
    case h2eHPackHeaderListTooLarge:
        return {h2erCOMPRESSION_ERROR, "HPACK: header list larger than allowed."};
    case h2eHPackBlockEndsInsideField:
        return {h2erCOMPRESSION_ERROR, "HPACK: header block ends inside a field."};
    case h2eFirstFrameNotSettings:
        return {h2erPROTOCOL_ERROR, "First frame received must be settings."};
    case h2eBodyTooLarge:
        // CANCEL goes out on the one stream whose body passed a limit; the other streams of the
        // connection carry on.
        return {h2erCANCEL, "DATA FRAME: body larger than allowed."};
    // Both reasons give the same code and text and differ only in the Reason the exception
    // carries. The frame reader picks the second when the HEADERS did not end the stream, so a
    // handler can tell that a body is still on its way.
    case h2eHeaderListTooLarge:
    case h2eHeaderListTooLargeBodyToCome:
        return {h2erNO_ERROR, "HEADER FRAME: header list larger than the SETTINGS allow."};
    case h2eSendQueueFull:
        return {h2erREFUSED_STREAM, "Too many answers wait for the peer to read them."};
    case h2eControlFlood:
        // ENHANCE_YOUR_CALM marks input that may be well formed frame by frame but comes in
        // amounts that only cost this side work.
        return {h2erENHANCE_YOUR_CALM, "Too many PING or SETTINGS frames to answer."};
    case h2eSettingsFlood:
        return {h2erENHANCE_YOUR_CALM, "SETTINGS FRAME: too many entries."};
    case h2eContinuationFlood:
        return {h2erENHANCE_YOUR_CALM, "CONTINUATION FRAME: too many, or empty, for one header block."};
    case h2eEmptyDataFlood:
        return {h2erENHANCE_YOUR_CALM, "DATA FRAME: too many empty frames."};
    case h2eResetFlood:
        return {h2erENHANCE_YOUR_CALM, "RST_STREAM FRAME: streams reset too fast."};
    case h2eRFC8441EarlyData:
        return {h2erENHANCE_YOUR_CALM, "Too much data before the extended CONNECT was answered."};
    }
    // Reached only by a value that is none of the enumerators, as each of them has a case above.
    return {h2erINTERNAL_ERROR, ""};
}
} // namespace

// Copies the literal into a string of the caller's, which may be extended, as is done for
// h2eFrameTooLarge.
std::string H2ErrorText(TH2Error AError) {
    return Info(AError).Text;
}

Th2ErrorCodes H2ErrorCode(TH2Error AError) {
    return Info(AError).Code;
}

// Passes the reason on beside its code and text, since several reasons share a code and a handler
// could not tell them apart by that alone.
void RaiseH2Error(TH2Error AError, Th2ErrorResponse AResponse, int32_t AStream) {
    throw TwynHTTP2Exception(H2ErrorCode(AError), H2ErrorText(AError), AResponse, AStream, AError);
}

// Only the text is replaced; the code still comes from the table, so AText cannot change what is
// sent as the error code.
void RaiseH2Error(TH2Error AError, const std::string& AText, Th2ErrorResponse AResponse, int32_t AStream) {
    throw TwynHTTP2Exception(H2ErrorCode(AError), AText, AResponse, AStream, AError);
}

} // namespace detail

// Leaves Reason at h2eNone, so a handler that chooses by Reason learns nothing here and has to go
// by the code.
void RaiseHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                         Th2ErrorResponse aErrorResponse, int32_t aStreamIdentifier) {
    throw TwynHTTP2Exception(aErrorCode, aMessage, aErrorResponse, aStreamIdentifier);
}

// ---------------------------------------------------------------------------------------------------
// TwynHTTP2Request

TwynHTTP2Request::TwynHTTP2Request() : FCustomHeaders(new TStringList) {}

TwynHTTP2Request::~TwynHTTP2Request() = default;

// Copies field by field, so a field added to the class must be added here too or it keeps its old
// value in the target.
void TwynHTTP2Request::Assign(const TPersistent* Source) {
    // The cast gives null for a null Source as well as for another type; both go to the base class
    // and no field here is touched.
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
    // Copied as text into the list this request already has, so the two requests share no list.
    // FCustomHeaders needs no null test, as the constructor makes it.
    FCustomHeaders->SetText(src->FCustomHeaders->Text());
    // Three cases: the source has a cookie list, and its text replaces ours; it has none and we
    // do, so ours is emptied lest old cookies go out with the new request; neither has one, and
    // none is made.
    if (src->FCookies)
        Cookies().SetText(src->FCookies->Text());
    else if (FCookies)
        FCookies->Clear();
}

// Fills the existing list instead of replacing it, so a reference taken earlier from
// CustomHeaders() stays valid.
void TwynHTTP2Request::SetCustomHeaders(const TStrings& Value) {
    FCustomHeaders->Assign(&Value);
}

// The list, once made, lives as long as the request: ClearCookies and Assign empty or refill it
// but do not replace it.
TStringList& TwynHTTP2Request::Cookies() {
    if (!FCookies) FCookies.reset(new TStringList);
    return *FCookies;
}

// Stores one line as given, with no escaping: "a" and "1" become "a=1", which GetCookiesHeader
// later joins as it stands.
void TwynHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
    Cookies().Add(aName + "=" + aValue);
}

// Tests the pointer rather than calling Cookies(), which would make a list just to empty it.
void TwynHTTP2Request::ClearCookies() {
    if (FCookies) FCookies->Clear();
}

std::string TwynHTTP2Request::GetCookiesHeader() const {
    std::string result;
    if (!FCookies) return result;
    for (int i = 0; i < FCookies->Count(); ++i) {
        // The separator goes before each line but the first, so none trails: lines "a=1" and "b=2"
        // give "a=1;b=2".
        if (i > 0) result += ';';
        result += FCookies->Get(i);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Push promises

TwynHTTP2PushPromiseItem::~TwynHTTP2PushPromiseItem() = default;

// Calling this makes the list even for a mere look; ask HasLinks() first when only reading. A list
// made but still empty counts as having no links.
TStringList& TwynHTTP2PushPromiseItem::Links() {
    if (!FLinks) FLinks.reset(new TStringList);
    return *FLinks;
}

// AddPushPromise hands over items made with new and keeps no pointer, so the list has to be the
// one that frees them.
TwynHTTP2PushPromiseList::TwynHTTP2PushPromiseList() {
    SetOwnObjects(true);
}

// Copies the links as text, so aLinks stays the caller's and may change afterwards. A rule with no
// links is stored too, but GetPushPromiseLinks answers null for it.
void TwynHTTP2PushPromiseList::AddPushPromise(const std::string& aPath, const TStrings& aLinks) {
    auto* item = new TwynHTTP2PushPromiseItem;
    item->SetPath(aPath);
    item->Links().SetText(aLinks.Text());
    AddItem(item);
}

TStringList* TwynHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& aPath) {
    // The cast relies on each item in this list being a TwynHTTP2PushPromiseItem, as
    // AddPushPromise makes them; an item of another type must not be added.
    auto* item = static_cast<TwynHTTP2PushPromiseItem*>(GetItem(aPath));
    if (!item || !item->HasLinks()) return nullptr;
    // The pointer is to the item's own list: the caller must not free it, nor use it once the item
    // is gone.
    return &item->Links();
}

// ---------------------------------------------------------------------------------------------------
// Byte helpers

uint32_t ReadBigEndian(const uint8_t* aBuffer, int aSize, size_t aPosition) {
    // Four bytes are all a uint32_t holds. The 0 returned for a bad size looks the same as a
    // stored zero, so callers must pass a valid size.
    if (aSize < 1 || aSize > 4) return 0;
    uint32_t value = 0;
    // Each step moves the value up a byte and adds the next: 01 02 03 with size 3 gives 1, then
    // 258, then 66051. Bit 31 is kept, so the frame reader masks it off a stream identifier
    // itself.
    for (int i = 0; i < aSize; ++i)
        value = (value << 8) | aBuffer[aPosition + size_t(i)];
    return value;
}

// Adds the bounds test the pointer version leaves to its caller: 4 bytes at position 6 of an
// 8-byte buffer give 0, without reading the 2 that are there.
uint32_t ReadBigEndian(const TBytes& aBuffer, int aSize, size_t aPosition) {
    if (aSize < 1 || aSize > 4 || aPosition + size_t(aSize) > aBuffer.size()) return 0;
    return ReadBigEndian(aBuffer.data(), aSize, aPosition);
}

void WriteBigEndian(uint32_t aValue, size_t aPosition, int aSize, uint8_t* aBuffer) {
    if (aSize <= 0) return;
    // Cleared first because the loop below stops once the value runs out, and the leading bytes
    // must not keep what the buffer held.
    for (int i = 0; i < aSize; ++i)
        aBuffer[aPosition + size_t(i)] = 0;
    // A value with bit 31 set has no place in a 31-bit field: the field stays zero.
    if (aValue & 0x80000000u) return;
    // Fills from the last byte backwards: 258 in a 4-byte field gives 00 00 01 02. A value too
    // wide for the field loses its high bytes: 0x012345 in 2 bytes gives 23 45.
    for (int i = aSize - 1; i >= 0 && aValue != 0; --i) {
        aBuffer[aPosition + size_t(i)] = uint8_t(aValue & 0xff);
        aValue >>= 8;
    }
}

// A field that does not fit is skipped without a sign and the buffer is not grown, so size the
// buffer before writing.
void WriteBigEndian(uint32_t aValue, size_t aPosition, int aSize, TBytes& aBuffer) {
    if (aSize <= 0 || aPosition + size_t(aSize) > aBuffer.size()) return;
    WriteBigEndian(aValue, aPosition, aSize, aBuffer.data());
}

// Copies byte for byte with no change of character set, so zero bytes and octets above 127 pass
// through.
TBytes AnsiToBytes(std::string_view aText) {
    return TBytes(aText.begin(), aText.end());
}

size_t AnsiByteLength(std::string_view aText) {
    return aText.size();
}

// Differs from AnsiByteLength once the text leaves ASCII: an accented letter held as 2 UTF-8
// octets is 1 UTF-16 unit, so the two counts must not be swapped.
size_t ASCIIByteCount(std::string_view aText) {
    return Utf16Length(aText);
}

} // namespace wyn
