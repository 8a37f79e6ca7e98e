// The shared vocabulary of the HTTP/2 code: frame types, error codes, frame roles, stream states and
// methods; the exception every HTTP/2 check raises; the header set of one request; the server's
// push-promise rules; and the big-endian helpers the framer and HPACK read and write with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynWebSocket_Classes_Queues.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

// Ordinals 0-9 are the wire codes; h2ftUNKNOWN marks that no frame has been read yet (or a type
// outside 0-9).
enum Th2FrameType : uint8_t {
    h2ftDATA,
    h2ftHEADERS,
    h2ftPRIORITY,
    h2ftRST_STREAM,
    h2ftSETTINGS,
    h2ftPUSH_PROMISE,
    h2ftPING,
    h2ftGOAWAY,
    h2ftWINDOW_UPDATE,
    h2ftCONTINUATION,
    h2ftUNKNOWN
};

// Ordinals are the wire codes written in RST_STREAM and GOAWAY.
enum Th2ErrorCodes : uint32_t {
    h2erNO_ERROR,
    h2erPROTOCOL_ERROR,
    h2erINTERNAL_ERROR,
    h2erFLOW_CONTROL_ERROR,
    h2erSETTINGS_TIMEOUT,
    h2erSTREAM_CLOSED,
    h2erFRAME_SIZE_ERROR,
    h2erREFUSED_STREAM,
    h2erCANCEL,
    h2erCOMPRESSION_ERROR,
    h2erCONNECT_ERROR,
    h2erENHANCE_YOUR_CALM,
    h2erINADEQUATE_SECURITY,
    h2erHTTP_1_1_REQUIRED
};

// How an error is answered: GOAWAY and close, or RST_STREAM on the stream.
enum Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

// The side and direction of a framer.
enum Th2FrameRole { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum Th2StreamState {
    h2ssIdle,
    h2ssReservedLocal,
    h2ssReservedRemote,
    h2ssOpen,
    h2ssHalfClosedLocal,
    h2ssHalfClosedRemote,
    h2ssClosed
};

enum Th2Methods {
    h2meHead,
    h2meGet,
    h2mePost,
    h2meOptions,
    h2meTrace,
    h2mePut,
    h2meDelete,
    h2meConnect,
    h2mePatch
};

// "HEAD", "GET", ... as written in :method.
std::string MethodName(Th2Methods aMethod);
// The method of a :method text (exact case); false when it is none of the nine.
bool TryMethodOf(std::string_view aName, Th2Methods& aMethod);

namespace detail {

// One reason per HTTP/2 rule (framing, streams, header blocks, HPACK, the connection layer): every
// check raises through RaiseH2Error with its reason, and the exception carries it. H2ErrorText and
// H2ErrorCode give the reason's fixed text and code.
enum TH2Error {
    h2eNone,
    // frame objects
    h2ePaddingInvalid,
    h2eDependsOnItself,
    h2eFrameSize,
    h2eWindowUpdateSize,
    h2eWindowUpdateIncrement,
    h2eSettingsAckPayload,
    h2eSettingsSize,
    h2eEnablePush,
    h2eInitialWindowSize,
    h2eMaxFrameSizeValue,
    // frame header
    h2eFrameTooLarge,
    h2ePingSize,
    h2eUnknownInHeaderBlock,
    h2eLowerThanLast,
    h2eUnexpectedStream,
    h2eDataStreamZero,
    h2eDataStreamClosed,
    h2eHeadersStreamZero,
    h2eHeadersStreamClosed,
    h2ePriorityStreamZero,
    h2eRSTStreamZero,
    h2eSettingsStreamNonZero,
    h2ePushPromiseStreamZero,
    h2ePushFromClient,
    h2ePingStreamNonZero,
    h2eGoAwayStreamNonZero,
    h2eContinuationStreamZero,
    h2eHeaderBlockInterrupted,
    h2eContinuationWithoutBlock,
    h2eContinuationOtherStream,
    h2eHeaderBlockTooLarge,
    h2eFieldInvalid,
    h2eConcurrentStreams,
    // streams
    h2eIdleStream,
    h2eReservedLocalStream,
    h2eReservedRemoteStream,
    h2eHalfClosedRemoteStream,
    h2eClosedStream,
    h2eStreamEven,
    h2eStreamOdd,
    h2ePromisedParity,
    h2eStreamWindowOverflow,
    h2eConnectionWindowOverflow,
    h2eContentLength,
    h2eTrailersPseudo,
    h2eTrailersNotEnding,
    h2eStreamWindowExceeded,
    h2eConnectionWindowExceeded,
    // header block
    h2ePseudoAfterRegular,
    h2eConnectionHeader,
    h2eUppercaseName,
    h2eTEHeader,
    h2ePseudoDuplicated,
    h2ePseudoUnknown,
    h2ePseudoValueInvalid, // with the name and value in the text
    h2ePseudoMissing,      // with the name in the text
    // HPACK, in the order of THPackError
    h2eHPackInvalidInteger,
    h2eHPackStringTooLong,
    h2eHPackInvalidHuffmanCode,
    h2eHPackHuffmanEOS,
    h2eHPackPaddingTooLong,
    h2eHPackInvalidPadding,
    h2eHPackIndexNotFound,
    h2eHPackTableUpdateNotAllowed,
    h2eHPackTableSizeLimitExceeded,
    h2eHPackEmptyName,
    h2eHPackHeaderListTooLarge,
    h2eHPackBlockEndsInsideField,
    // connection layer
    h2eFirstFrameNotSettings,
    h2eRFC8441EarlyData,
    h2eBodyTooLarge,
    // A request's fields pass our SETTINGS: answered 431; with its body still to come, then reset.
    h2eHeaderListTooLarge,
    h2eHeaderListTooLargeBodyToCome,
    h2eSendQueueFull,
    // floods
    h2eControlFlood,
    h2eSettingsFlood,
    h2eContinuationFlood,
    h2eEmptyDataFlood,
    h2eResetFlood,
};

std::string H2ErrorText(TH2Error AError);
Th2ErrorCodes H2ErrorCode(TH2Error AError);
[[noreturn]] void RaiseH2Error(TH2Error AError, Th2ErrorResponse AResponse = h2errGO_AWAY,
                               int32_t AStream = 0);
// For the messages that carry a value: raises AError's code with this text.
[[noreturn]] void RaiseH2Error(TH2Error AError, const std::string& AText,
                               Th2ErrorResponse AResponse = h2errGO_AWAY, int32_t AStream = 0);

} // namespace detail

// An HTTP/2 protocol failure: the error code to send, whether the connection or only the stream is
// answered, the stream concerned, and the rule that failed (h2eNone when raised without one).
class TwynHTTP2Exception : public Exception {
public:
    TwynHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg, Th2ErrorResponse aErrorResponse,
                       int32_t aStreamIdentifier, detail::TH2Error aReason = detail::h2eNone)
        : Exception(Msg), ErrorCode(aErrorCode), ErrorResponse(aErrorResponse),
          StreamIdentifier(aStreamIdentifier), Reason(aReason) {}

    Th2ErrorCodes ErrorCode;
    Th2ErrorResponse ErrorResponse;
    int32_t StreamIdentifier;
    detail::TH2Error Reason;
};

// The one place every HTTP/2 check raises through.
[[noreturn]] void RaiseHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                                      Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                                      int32_t aStreamIdentifier = 0);

// The header set of one HTTP/2 request. Plain settings are public fields with their defaults.
class TwynHTTP2Request : public TPersistent {
public:
    TwynHTTP2Request();
    ~TwynHTTP2Request() override;

    // From another request: every field, the method, URL, redirect flag, custom headers and cookies
    // (as text); anything else as TPersistent does.
    void Assign(const TPersistent* Source) override;

    void AddCookie(const std::string& aName, const std::string& aValue);
    void ClearCookies();
    // name=value pairs joined by ";" (no blank); empty when there are none.
    std::string GetCookiesHeader() const;

    TStringList& CustomHeaders() { return *FCustomHeaders; }
    const TStringList& CustomHeaders() const { return *FCustomHeaders; }
    void SetCustomHeaders(const TStrings& Value);
    // Lines name=value, made on first use.
    TStringList& Cookies();

    std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    std::string AcceptCharSet;
    std::string AcceptEncoding;
    std::string AcceptLanguage;
    std::string BearerToken;
    std::string CacheControl;
    std::string CharSet;
    std::string Connection;
    std::string ContentDisposition;
    std::string ContentType;
    std::string ContentVersion;
    std::string ETag;
    std::string From;
    std::string Host;
    std::string ID;
    std::string Password;
    std::string Referer;
    std::string TransferEncoding;
    std::string UserAgent = kwynUserAgent;
    std::string Username;
    bool BasicAuthentication = false;
    bool BearerAuthentication = false;
    TDateTime Date = 0;
    TDateTime Expires = 0;
    TDateTime LastModified = 0;

    Th2Methods Method = h2meHead;
    std::string URL;
    bool Redirect = false;

private:
    TOwned<TStringList> FCustomHeaders;
    TOwned<TStringList> FCookies;
};

// A push rule: the path served and the links pushed with it.
class TwynHTTP2PushPromiseItem : public TwynQueueItemBase {
public:
    ~TwynHTTP2PushPromiseItem() override;
    std::string Path() const { return ID(); }
    void SetPath(const std::string& Value) { SetID(Value); }
    // Made on first use, freed with the item.
    TStringList& Links();
    bool HasLinks() const { return FLinks && FLinks->Count() > 0; }

private:
    TOwned<TStringList> FLinks;
};

// Owns its items.
class TwynHTTP2PushPromiseList : public TwynQueue {
public:
    TwynHTTP2PushPromiseList();
    void AddPushPromise(const std::string& aPath, const TStrings& aLinks);
    // The links of the rule for aPath when it has at least one, else null.
    TStringList* GetPushPromiseLinks(const std::string& aPath);
};

// The unsigned big-endian value of aSize bytes (1 to 4) at aPosition; any other size gives 0. The
// caller makes sure the bytes are there.
uint32_t ReadBigEndian(const uint8_t* aBuffer, int aSize, size_t aPosition);
uint32_t ReadBigEndian(const TBytes& aBuffer, int aSize, size_t aPosition);
// Zeroes aSize bytes at aPosition, then writes aValue big-endian at the low end of that field in as
// many bytes as it needs; a value with bit 31 set leaves the field zero. The field must fit the buffer.
void WriteBigEndian(uint32_t aValue, size_t aPosition, int aSize, uint8_t* aBuffer);
void WriteBigEndian(uint32_t aValue, size_t aPosition, int aSize, TBytes& aBuffer);

// The octets of a byte string, unchanged.
TBytes AnsiToBytes(std::string_view aText);
// Bytes of the text as it is sent (UTF-8 octets).
size_t AnsiByteLength(std::string_view aText);
// One byte per UTF-16 unit of the text.
size_t ASCIIByteCount(std::string_view aText);

} // namespace wyn
