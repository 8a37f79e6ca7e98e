// The client's side of the RFC 6455 opening handshake as pure functions: the client URL, the upgrade
// request's lines and bytes, the key, the reader of the answer's head (which leaves the bytes after the
// blank line to the frame reader) and the check of the answer. No socket here: the client connection
// writes what these build and feeds them what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"
#include "websocket/wynWebSocket_Classes.h"
#include "websocket/wynWebSocket_Extensions.h"

namespace wyn {

// What both handshake sides keep from a negotiation: the sub-protocol and extension texts.
class TwynWSHandshake : public TObject {
public:
    std::string Protocols;
    std::string Extensions;
};

// The parsed answer to an upgrade request. Lines are taken up to the first empty one and read as HTTP
// fields (ReadHeaderField): names compare without regard to case, values lose the white space around
// them, Upgrade and Connection are token lists. Raises TwynWSException "Error Decoding Header:
// Switching Protocols" (wrapped as message + " [" + status line + "]") for a status other than 101 or
// 30x, and "Error Decoding Header: Upgrade" when a switch lacks the token websocket in Upgrade or
// Upgrade in Connection (or either field).
class TwynWSHandShakeClient : public TwynWSHandshake {
public:
    explicit TwynWSHandShakeClient(const TStrings& aHeaders);
    const std::string& Accept() const { return FAccept; }
    bool Redirect() const { return FRedirect; }
    const std::string& Location() const { return FLocation; }

private:
    void ReadStatus(const std::string& aLine);
    bool FRedirect = false;
    std::string FAccept;
    std::string FLocation;
};

namespace detail {

// --- URL

// What a client URL selects. Schemes compare without regard to case: "wss", "https" and "tcps" select
// TLS (default port 443), anything else none (80); "tcp" and "tcps" select the plain-TCP transport.
struct TwynWSClientURL {
    std::string Host; // an IPv6 literal without brackets
    int32_t Port = 80;
    bool TLS = false;
    bool RFC6455 = true;
    std::string Parameters; // path, and "?" + query when there is one; "/" at least
};
// EConvertError when the port is not a number in 1..65535.
TwynWSClientURL ParseClientURL(const std::string& aURL);

// The host as it stands in a Host line or URL: an IPv6 literal in brackets.
std::string HostForURL(const std::string& aHost);
// "Host" line value: the host, with ":" + port unless the port is 80 or 443.
std::string HostHeaderValue(const std::string& aHost, int32_t aPort);

// Request paths that carry credentials: each segment percent-encoded, so "/", "?" and blanks stay
// inside their segment.
std::string URLAuthenticationPath(const std::string& aUser, const std::string& aPassword);
std::string SessionAuthenticationPath(const std::string& aID);

// The request text with the credentials of those paths shown as "***" (user and password of a URL
// path, the id of a session path), for log records.
std::string MaskAuthenticationPaths(std::string_view aText);

// --- Redirects

// The most redirects one connect follows.
constexpr int32_t MaxClientRedirects = 5;

struct TwynWSRedirectTarget {
    TwynWSClientURL URL;
    // Credentials (Basic, token, URL or session path) go only to the host and port they were meant for.
    bool SameHost = false;
};
// Where a redirect from aFrom to aLocation (absolute, or a path on the same host) leads, as the
// aRedirects-th redirect of this connect (1 for the first). TwynWSException "Too many redirects." past
// MaxClientRedirects, "Redirect from wss to ws refused." when it would leave TLS.
TwynWSRedirectTarget ResolveRedirect(const TwynWSClientURL& aFrom, const std::string& aLocation,
                                     int32_t aRedirects);

// --- Request

// A new Sec-WebSocket-Key: 16 bytes from the system's random source, each below 255, in Base64.
std::string NewHandshakeKey();

struct TwynWSClientRequest {
    std::string Host;
    int32_t Port = 80;
    std::string Parameters = "/";
    std::string Origin;    // the host when empty
    std::string Protocols; // comma list; no line when empty
    bool Authentication = false;
    bool Basic = false;
    std::string User, Password;
    bool Token = false;
    std::string AuthName = "Bearer", AuthToken;
    TwynWSExtensions* Extensions = nullptr; // its offer, when it has an enabled extension
};
// Clears aLines and fills them with the upgrade request, in the order the handshake sends them.
void BuildUpgradeRequest(const TwynWSClientRequest& aRequest, const std::string& aKey, TStrings& aLines);
// The header list of the same request over an HTTP/2 stream, as "name = value" lines with lower-case
// names; the extensions entry only when the set offers one.
void BuildRFC8441Headers(const TwynWSClientRequest& aRequest, TStrings& aLines);
// The bytes to write: each line with CR LF, then an empty line.
std::string UpgradeRequestBytes(const TStrings& aLines);

// --- Answer

// The longest answer head the reader takes before giving up (a peer that never ends its head).
constexpr size_t MaxHandshakeAnswerSize = 16384;

// Collects the answer's header lines up to the blank line, across reads. Feed returns how many bytes
// it used; what follows the blank line (a first frame in the same segment) is the caller's. Lines end
// with LF, a CR before it dropped. TwynWSException "Error Decoding Header: answer too long" past
// MaxHandshakeAnswerSize.
class TwynWSHandshakeAnswerReader {
public:
    size_t Feed(const uint8_t* aData, size_t aSize);
    bool Done() const { return FDone; }
    const TStringList& Lines() const { return FLines; }

private:
    std::string FLine;
    size_t FTaken = 0;
    bool FDone = false;
    TStringList FLines;
};

// What the answer leads to: a redirect (with its location), or the sub-protocol and extensions to
// take on.
struct TwynWSHandshakeOutcome {
    bool Redirect = false;
    std::string Location;
    std::string Protocol;
    std::string Extensions;
};
// Checks the answer to a request sent with aKey and aProtocols (the requested comma list). A redirect
// with a location is returned as such; otherwise TwynWSException "Handshake Error: Invalid Accept Key"
// or "Protocol not supported %s." (the answered protocol), besides the parse errors above.
TwynWSHandshakeOutcome CheckHandshakeAnswer(const TStrings& aHeaders, const std::string& aKey,
                                            const std::string& aProtocols);

} // namespace detail
} // namespace wyn
