// What the first bytes of a new connection say it is, before any of it is consumed: an HTTP/1 request
// (decided once its head is complete), the HTTP/2 client preface, a Flash policy request, or another
// protocol; and where its first request goes. Pure, so that tests and fuzzers feed them any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wyn {
class TStrings;
}

namespace wyn::detail {

enum TwynFirstBytes {
    fbWait,    // too little to tell (or an HTTP head not complete yet): more bytes are needed
    fbHTTP,    // an HTTP/1 head is complete (or the buffer is as large as a head may be)
    fbPreface, // begins with the HTTP/2 client preface
    fbFlash,   // begins with "<policy-file-request/>"
    fbUnknown  // none of these
};

// aMaxHead: the largest head waited for; a buffer that long is judged as it stands.
TwynFirstBytes ClassifyFirstBytes(std::string_view aText, size_t aMaxHead);

// The length of the head (request line and header lines with the empty line after them); npos while
// the empty line has not come. CR LF and bare LF both end a line.
size_t HTTPHeadLength(std::string_view aText);

// Where the first request of a connection goes, tested in this order.
enum TwynRoute {
    rtWait,         // the request is not complete yet: more bytes are needed
    rtWebSocket,    // an HTTP/1 upgrade to WebSocket
    rtSession,      // a request for a session id (session authentication on)
    rtXHRPreflight, // the preflight of an XHR fall-back post from another origin
    rtXHRPost,      // a post of the XHR fall-back
    rtProtocolPost, // a post of the protocol fall-back
    rtHTTP2,        // the HTTP/2 client preface, HTTP/2 on
    rtFlash,        // a Flash policy request
    rtEventStream,  // a request for an event stream
    rtHTTP1,        // any other HTTP/1 request: the inner HTTP server answers it
    rtUnknown       // another protocol
};

// The server's settings the route depends on.
struct TwynRouteSettings {
    // The largest head waited for; a buffer that long is judged as it stands.
    size_t MaxHead = 1024000;
    bool SSL = false;
    bool Authentication = false;
    // Session requests are taken (with Authentication).
    bool Session = false;
    // An authorization server or sign-in provider is set (with Authentication).
    bool TokenEndpoints = false;
    bool HTTP2 = false;
};

struct TwynRouteChoice {
    TwynFirstBytes Kind = fbWait;
    TwynRoute Route = rtWait;
    // Before the route is taken the request is offered to the authorization server and the sign-in
    // provider (over TLS), then (a GET or HEAD) to the built-in files; the first that takes it answers it.
    bool OfferTokenEndpoints = false;
    bool OfferBuiltInFile = false;
    // The head's length (request line, header lines, empty line); the whole text when it has none.
    size_t HeadLength = 0;
};

// Whether the first request is all there: a decided kind other than HTTP/1, or an HTTP/1 head with what
// must come after it (the 8 key bytes of a Hixie-76 upgrade; a form body when a token endpoint may take
// the post); a text as long as aSettings.MaxHead is judged as it stands.
bool FirstRequestComplete(std::string_view aText, TwynFirstBytes aKind, const TwynRouteSettings& aSettings);

// The request line a built-in file is looked up by: a GET's, or a HEAD's (answered as its GET); empty
// for other requests.
std::string BuiltInFileRequestLine(const TStrings& aLines);

// The route of a connection's first bytes. aLines receives the request as the dispatcher keeps it: the
// head's lines, then (when more followed) one empty line and the lines after it; it is left empty
// while the route is rtWait.
TwynRouteChoice RouteFirstRequest(std::string_view aText, const TwynRouteSettings& aSettings,
                                  TStrings& aLines);

// What the dispatcher keeps of one connection between passes (the connection's thread only).
struct TwynDispatchState {
    // The inner HTTP server serves the connection (its request waits for more bytes, or the next one).
    bool HTTPServing = false;
    // Passes that found nothing, and that found one byte on a TLS server.
    int32_t EmptyReadCount = 0;
    int32_t SSLStartCount = 0;
    // The passes run on a thread of the connection's own, and each waits for the socket when nothing
    // is buffered: the read loop need not wait for more itself.
    bool PassWaits = false;
};

} // namespace wyn::detail
