// Request inspection and stream helpers: what a newly read request is (WebSocket upgrade, HTTP/1,
// HTTP/2, session or XHR request, event-stream subscription, Flash policy request), its path, query,
// credentials and length; Base64 of hexadecimal text; the length-prefixed stream framing; stream
// trimming; scheme:host:port splitting; and the two ways of handing work to the main thread.
//
// A request is a list of header lines: an HTTP/1 request (the request line "METHOD target VERSION",
// then "Name: value" lines) or an HTTP/2 request (name=value lines beginning with the pseudo-headers,
// ":method=POST" first for a POST). "The value of :path" is the value of the line named ":path" read as
// name=value. Masks match the whole line without regard to letter case ("*" any run, "?" one
// character); "contains" tests are case-insensitive substring tests; positions are 1-based.
//
// All routines are stateless and safe on any thread for unshared arguments. Only the numeric
// conversions raise (EConvertError): GetContentLength, StrToInt64OrMinus1 and SplitSchemeHostPort.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Threads.h"

namespace wyn {

// The RFC 6455 close codes the library sends or checks: the one place a new code is added.
enum TwynWSCloseCode : int32_t {
    wscNormalClosure = 1000,
    wscGoingAway = 1001,
    wscProtocolError = 1002,
    wscUnsupportedData = 1003,
    wscNoStatusReceived = 1005,
    wscAbnormalClosure = 1006,
    wscInvalidPayload = 1007,
    wscPolicyViolation = 1008,
    wscMessageTooBig = 1009,
    wscMandatoryExtension = 1010,
    wscInternalError = 1011,
};

// A string list split at "," only (blanks stay inside items): comma-separated header values.
class TwynDelimitedStringList : public TStringList {
public:
    TwynDelimitedStringList();
};

// --- Request-line access (empty when the condition fails)

// The first line when it matches "GET *" / "POST *".
std::string GetGETRequestLine(const TStrings& aHeaders);
std::string GetPOSTRequestLine(const TStrings& aHeaders);
// The request target of the GET line (path with its query), trimmed.
std::string GetGETRequestPath(const TStrings& aHeaders);
// What follows the first "?" of the GET path, trimmed.
std::string GetGETRequestQuery(const TStrings& aHeaders);
// The request target of the POST line; for an HTTP/2 POST (first line exactly ":method=POST") the value
// of :path.
std::string GetPOSTRequestPath(const TStrings& aHeaders);
// The request target of an HTTP/1 request line of any method; otherwise (or when that is empty) the
// value of :path.
std::string GetRequestPath(const TStrings& aHeaders);
// Of a request line: the target's part after its last "/".
std::string GetRequestLastPathSegment(const std::string& aRequestLine);

// --- Classification

bool IsHTTP1Request(const TStrings& aHeaders);            // first line matches "*HTTP/1.*"
bool IsWebSocketUpgradeRequest(const TStrings& aHeaders); // HTTP/1 GET with "Upgrade: websocket"
bool IsHTTP2Preface(std::string_view aText);              // begins with the HTTP/2 client preface
bool IsFlashPolicyRequest(const TStrings& aHeaders);      // first line is "<policy-file-request/>"
bool IsSSERequest(const TStrings& aHeaders);              // a line "Accept: text/event-stream"
bool IsAuthSessionRequest(const TStrings& aHeaders);      // GET line holds "GET /wyn/auth/session/"
bool IsAuthURLRequest(const TStrings& aHeaders);          // GET line holds "GET /wyn/auth/url/"
bool IsReqAuthSessionRequest(const TStrings& aHeaders);   // GET line holds "GET /wyn/req/auth/session/"
bool IsXHRRequest(const TStrings& aHeaders);              // "POST /wyn/xhr/*" or its HTTP/2 form
bool IsProtocolPOSTRequest(const TStrings& aHeaders);     // "POST /wyn/protocol/*" or its HTTP/2 form
// The first line matches "*/" + aPath + "*".
bool RequestLineMatchesPath(const TStrings& aHeaders, const std::string& aPath);
// The request's method is aPrefix (any method when aPrefix is empty) and its target matches
// "*" + aPath + "*": judged on the request line of an HTTP/1 request, or on the :method and :path
// pseudo-headers of an HTTP/2 one; other header lines never count.
bool HeadersMatchPath(const TStrings& aHeaders, const std::string& aPath, const std::string& aPrefix);
bool HasAuthorizationHeader(const TStrings& aHeaders); // a line holds "Authorization: " or "authorization="
bool HasBasicAuthorization(
    const TStrings& aHeaders); // a line holds "Authorization: Basic" or "authorization=basic"

// --- Credentials and length

// "user:password" decoded from the first "Authorization: Basic" (HTTP/1) or "authorization=basic"
// (HTTP/2) line; empty without one or when the credentials are not Base64.
std::string GetBasicAuthorization(const TStrings& aHeaders);
// The token of the first "Authorization: Bearer" (HTTP/1) or "authorization=bearer" (HTTP/2) line.
std::string GetBearerToken(const TStrings& aHeaders);
// The Content-Length header (or an HTTP/2 content-length pair); -1 when absent or empty. A value that is
// not a number raises EConvertError.
int64_t GetContentLength(const TStrings& aHeaders);
// -1 for the empty text, else the text as a signed 64-bit number (EConvertError otherwise).
int64_t StrToInt64OrMinus1(const std::string& aText);

// --- Header fields: "name: value" lines as HTTP reads them, for both handshake sides

// One field line: the name (tchar only, nothing between it and the colon) and the value with the
// optional white space around it removed. False for a line that is no field (a status or request
// line, no colon, an empty or malformed name).
bool ReadHeaderField(std::string_view aLine, std::string_view& aName, std::string_view& aValue);
// The values of every field named aName (without regard to case) joined with ", ", as the lines of one
// list field combine; false when there is none.
bool GetHeaderField(const TStrings& aHeaders, std::string_view aName, std::string& aValue);
// The comma-separated elements of a list value, trimmed, empty ones left out.
std::vector<std::string> HeaderListTokens(std::string_view aValue);
// The list value holds aToken, compared without regard to case.
bool HeaderListHasToken(std::string_view aValue, std::string_view aToken);

// --- Text and bytes

// The standard Base64 character for the low 6 bits of aValue.
char GetBase64Char(int aValue);
// Standard Base64 (with "=" padding) of the bytes the hexadecimal text stands for: the WebSocket accept
// key from a hexadecimal SHA-1 digest.
std::string EncodeBase64OfHex(const std::string& aHex);
// The whole content of the stream decoded as UTF-8 (bad sequences give U+FFFD); the position is kept.
std::string BytesStreamToUTF8String(TStream* aStream);
void AppendBytes(const TBytes& aSource, TBytes& aDest);
bool StartsWithText(std::string_view aText, std::string_view aPrefix);
bool MatchesMaskText(std::string_view aText, std::string_view aMask);

// --- Streams

// Keeps only the last aCount bytes (the whole stream when it is not longer); position 0 afterwards.
void KeepStreamTail(TStream* aStream, int64_t aCount);
// Rewrites the stream as: the byte size of aText as 10 decimal digits, aText's bytes, the previous
// content. Position 0 afterwards.
void PrefixStreamWithText(const std::string& aText, TStream* aStream);
// The longest text ExtractStreamPrefixText takes; a longer announced length is refused.
constexpr int64_t MaxStreamPrefixTextLength = 65536;
// Reads the 10-digit length and that many bytes as aText, then rewrites the stream to hold only what
// followed (position 0); true then. When the first 10 bytes are not all digits, the length is 0, or it
// exceeds what the stream holds or MaxStreamPrefixTextLength, aText is empty, the content is kept
// (positioned behind the digits when there were 10 bytes) and the result is false.
bool ExtractStreamPrefixText(TStream* aStream, std::string& aText);

// --- Other

// Splits "scheme:host:port" at ":": false unless there are exactly 3 parts. aTLS when the scheme is
// "WSS" (any case); every "/" is removed from the host; the port must be a number (EConvertError).
bool SplitSchemeHostPort(const std::string& aValue, std::string& aHost, int& aPort, bool& aTLS);

// Hands the method to the main thread without waiting (run at once on the main thread). aOwner lets
// TThread::RemoveQueued drop it.
void QueueMethod(TThreadProcedure aMethod, const void* aOwner = nullptr);
// Runs the method on the main thread and waits; its exception is raised again on the caller.
void SynchronizeMethod(TThreadProcedure aMethod);

template <class T> void FreeAndNilHelper(T*& aObject) {
    FreeAndNilObject(aObject);
}

} // namespace wyn
