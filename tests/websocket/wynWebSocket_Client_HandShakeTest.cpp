// The client's opening handshake without a socket: the URL decisions, the exact request bytes, the key,
// the answer's head read across any split (with a first frame behind it) and the answer's checks.
#include "websocket/wynWebSocket_Client_HandShake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/net/IdCoderMIME.h"
#include "support/SplitPoints.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Frames.h"

namespace wyn {
namespace {

using namespace detail;

// Forms a pair with kAccept: the accept value is the Base64 of a SHA-1 over the key followed by
// the protocol's fixed GUID. Changing one without the other makes the rows that expect acceptance
// fail with the accept-key error.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="; // RFC 6455's worked example

// Compares whole requests byte for byte, so field order, spelling and the closing empty line are
// all pinned. The Host field drops the port for 80 and for 443 alike and writes 8080 out. Origin
// falls back to the host without any port, and an IPv6 literal gets brackets in both fields.
TEST(WSClientHandshake, RequestBytes) {
    const struct {
        const char* Name;
        std::string Host;
        int32_t Port;
        std::string Expected;
    } cases[] = {
        {"port 80", "example.com", 80,
         "GET /chat?x=1 HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
             kKey + "\r\nOrigin: example.com\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"port 443", "example.com", 443,
         "GET /chat?x=1 HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
             kKey + "\r\nOrigin: example.com\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"port 8080", "example.com", 8080,
         "GET /chat?x=1 HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
             kKey + "\r\nOrigin: example.com\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"IPv6 literal", "::1", 8080,
         "GET /chat?x=1 HTTP/1.1\r\nHost: [::1]:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
             kKey + "\r\nOrigin: [::1]\r\nSec-WebSocket-Version: 13\r\n\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        TwynWSClientRequest r;
        r.Host = k.Host;
        r.Port = k.Port;
        r.Parameters = "/chat?x=1";
        TStringList lines;
        BuildUpgradeRequest(r, kKey, lines);
        EXPECT_EQ(UpgradeRequestBytes(lines), k.Expected);
    }
}

// Fills in the optional parts of a request and checks where each one lands. Basic and Token are
// independent switches under Authentication, so with both set two Authorization lines go out,
// Basic first.
TEST(WSClientHandshake, RequestWithProtocolsCredentialsAndExtensions) {
    TwynWSExtensions ext;
    ext.SetMode(appClient);
    ext.PerMessage_Deflate().Enabled = true;
    TwynWSClientRequest r;
    r.Host = "127.0.0.1";
    r.Port = 9000;
    r.Parameters = "feed"; // a path always begins with "/"
    r.Origin = "http://app.example";
    r.Protocols = "a,b";
    r.Authentication = true;
    r.Basic = true;
    r.User = "user";
    // The colon inside the password is deliberate. Basic credentials are "user:pa:ss" before
    // encoding, where only the first colon separates user from password.
    r.Password = "pa:ss";
    r.Token = true;
    r.AuthToken = "tok";
    r.Extensions = &ext;
    TStringList lines;
    BuildUpgradeRequest(r, kKey, lines);
    // The offer is taken from the same extension object the request uses, so the expected list
    // holds whatever line it writes and this test does not fix its parameters.
    TStringList offer;
    ext.WriteHeader(offer);
    ASSERT_EQ(offer.Count(), 1);
    const std::vector<std::string> expected = {
        "GET /feed HTTP/1.1",          "Host: 127.0.0.1:9000",
        "Upgrade: websocket",          "Connection: Upgrade",
        "Sec-WebSocket-Key: " + kKey,  "Origin: http://app.example",
        "Sec-WebSocket-Protocol: a,b", "Authorization: Basic dXNlcjpwYTpzcw==",
        "Authorization: Bearer tok",   offer[0],
        "Sec-WebSocket-Version: 13",
    };
    // Fatal on purpose: the loop below indexes lines by the size of expected, so a shorter list
    // must stop the test here.
    ASSERT_EQ(lines.Count(), int(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[int(i)], expected[i]);
    // Without the main switch no credentials go out.
    r.Authentication = false;
    // The same list is passed again, still holding the two Authorization lines of the first build.
    // The check below passes only if the builder replaces the old content instead of appending to
    // it.
    BuildUpgradeRequest(r, kKey, lines);
    EXPECT_EQ(UpgradeRequestBytes(lines).find("Authorization"), std::string::npos);
}

// A key is 16 bytes in Base64, which makes 24 characters including the padding. The test draws
// 2000 of them and checks size, byte range and uniqueness.
TEST(WSClientHandshake, KeysComeFromTheSystemSource) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string key = NewHandshakeKey();
        ASSERT_EQ(key.size(), 24u);
        const TBytes raw = TIdDecoderMIME::DecodeBytes(key);
        ASSERT_EQ(raw.size(), 16u);
        // Key bytes lie in 0 to 254. Over 2000 keys of 16 bytes, 32000 in all, a generator using
        // the full byte range would produce 255 about 125 times, so a change of range shows up
        // here.
        for (uint8_t b : raw)
            ASSERT_NE(b, 255);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 2000u); // a clock-seeded generator repeats within a tick
}

// Runs a complete answer through the reader in one call and hands back its lines. They are copied
// into a list of their own because the reader, which Lines() refers to, ends with this function.
std::unique_ptr<TStringList> Lines(const std::string& aHead) {
    TwynWSHandshakeAnswerReader reader;
    reader.Feed(reinterpret_cast<const uint8_t*>(aHead.data()), aHead.size());
    auto out = std::make_unique<TStringList>();
    out->Assign(&reader.Lines());
    return out;
}

// Each row pairs an answer and the requested protocols with either the exact error text or the
// accepted outcome. The rows also fix the order of the checks: a 302 with a Location is a redirect
// even with a wrong Upgrade field, while a 302 without one ends at the accept key error.
TEST(WSClientHandshake, AnswersAsTable) {
    const std::string ok =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string accept = "Sec-WebSocket-Accept: " + kAccept + "\r\n";
    // In rows with an Error the last two columns are not read, because the check throws before
    // there is an outcome to compare.
    const struct {
        const char* Name;
        std::string Answer;
        std::string Protocols;
        std::string Error;    // empty: accepted
        std::string Protocol; // when accepted
        std::string Location; // when redirected
    } cases[] = {
        {"101", ok + accept + "\r\n", "", "", "", ""},
        {"200", "HTTP/1.1 200 OK\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]", "", ""},
        {"bad accept", ok + "Sec-WebSocket-Accept: AAAA\r\n\r\n", "", "Handshake Error: Invalid Accept Key",
         "", ""},
        {"no accept", ok + "\r\n", "", "Handshake Error: Invalid Accept Key", "", ""},
        {"upgrade h2c", "HTTP/1.1 101 X\r\nUpgrade: h2c\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Upgrade", "", ""},
        {"upgrade in other case",
         "HTTP/1.1 101 X\r\nupgrade: WebSocket\r\nCONNECTION: upgrade\r\n" + accept + "\r\n", "", "", "", ""},
        {"connection without upgrade", "HTTP/1.1 101 X\r\nConnection: keep-alive\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Upgrade", "", ""},
        {"302 with location", "HTTP/1.1 302 Found\r\nUpgrade: h2c\r\nLocation: ws://127.0.0.1:9/b\r\n\r\n",
         "", "", "", "ws://127.0.0.1:9/b"},
        {"302 without location", "HTTP/1.1 302 Found\r\n\r\n", "", "Handshake Error: Invalid Accept Key", "",
         ""},
        {"a,b answered B", ok + accept + "Sec-WebSocket-Protocol: B\r\n\r\n", "a,b", "", "B", ""},
        {"a,b answered none", ok + accept + "\r\n", "a,b", "Protocol not supported .", "", ""},
        {"a,b answered c", ok + accept + "Sec-WebSocket-Protocol: c\r\n\r\n", "a,b",
         "Protocol not supported c.", "", ""},
        {"none asked, x answered", ok + accept + "Sec-WebSocket-Protocol: x\r\n\r\n", "",
         "Protocol not supported x.", "", ""},
        // Field values as HTTP writes them: optional white space around values, token lists.
        {"accept without a blank", ok + "Sec-WebSocket-Accept:" + kAccept + "\r\n\r\n", "", "", "", ""},
        {"accept with a trailing blank and tab", ok + "Sec-WebSocket-Accept: " + kAccept + " \t\r\n\r\n", "",
         "", "", ""},
        {"protocol without a blank", ok + accept + "Sec-WebSocket-Protocol:chat\r\n\r\n", "chat", "", "chat",
         ""},
        {"requested list with blanks", ok + accept + "Sec-WebSocket-Protocol: b\r\n\r\n", "a, b", "", "b",
         ""},
        {"tokens with blanks and tabs",
         "HTTP/1.1 101 X\r\nUpgrade:\twebsocket \r\nConnection:  keep-alive ,\tUpgrade\t\r\n" + accept +
             "\r\n",
         "", "", "", ""},
        {"location without a blank", "HTTP/1.1 301 Moved\r\nLocation:ws://127.0.0.1:9/c \r\n\r\n", "", "", "",
         "ws://127.0.0.1:9/c"},
        {"no upgrade field", "HTTP/1.1 101 X\r\nConnection: Upgrade\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Upgrade", "", ""},
        {"no connection field", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Upgrade", "", ""},
        {"upgrade token inside another",
         "HTTP/1.1 101 X\r\nUpgrade: websocketx\r\nConnection: Upgrade\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Upgrade", "", ""},
        {"connection token inside another",
         "HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: NoUpgrade\r\n" + accept + "\r\n", "",
         "Error Decoding Header: Upgrade", "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        try {
            const TwynWSHandshakeOutcome out = CheckHandshakeAnswer(*Lines(k.Answer), kKey, k.Protocols);
            // Reached only when nothing was thrown, so a row that expected an error fails here
            // instead of passing silently.
            EXPECT_EQ(k.Error, "") << "accepted";
            EXPECT_EQ(out.Redirect, !k.Location.empty());
            EXPECT_EQ(out.Location, k.Location);
            // The protocol comes back in the server's spelling: "a,b" answered with "B" matches
            // without regard to case and yields "B", not "b".
            EXPECT_EQ(out.Protocol, k.Protocol);
        } catch (const TwynWSException& e) {
            EXPECT_EQ(e.Message(), k.Error);
        }
    }
    const TwynWSHandshakeOutcome ext = CheckHandshakeAnswer(
        *Lines(ok + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"), kKey, "");
    EXPECT_EQ(ext.Extensions, "permessage-deflate");
    // Two lines of the field are one list.
    const TwynWSHandshakeOutcome two = CheckHandshakeAnswer(
        *Lines(ok + accept +
               "Sec-WebSocket-Extensions:permessage-deflate \r\nSec-WebSocket-Extensions: x\r\n\r\n"),
        kKey, "");
    // The blank behind the first value is trimmed before joining, otherwise the result would read
    // "permessage-deflate , x".
    EXPECT_EQ(two.Extensions, "permessage-deflate, x");
}

// A server may send its first frame right behind the head, and the network may cut the bytes
// anywhere. For each split the reader must consume exactly the head and nothing of the frame.
TEST(WSClientHandshake, AnswerHeadAtEverySplitLeavesTheFirstFrame) {
    // The Upgrade line ends in a bare "\n" while the others end in "\r\n", so both line endings
    // are covered at each cut.
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             kAccept + "\r\n\r\n";
    // Two header bytes (0x81 for a final text frame, 0x02 for the length) and the two payload
    // bytes "hi".
    const std::string frame("\x81\x02hi", 4);
    const std::string segment = head + frame;
    test::ForEachSplit(segment, [&](const test::TSplit& aSplit) {
        SCOPED_TRACE(aSplit.Name);
        TwynWSHandshakeAnswerReader reader;
        size_t used = 0;
        for (std::string_view piece : aSplit.Pieces) {
            // Once the head is complete, later pieces belong to the frame and must not be fed to
            // this reader.
            if (reader.Done()) break;
            // Exactly sized heap copies, so an over-read shows under the sanitizer.
            std::vector<uint8_t> bytes(piece.begin(), piece.end());
            const size_t taken = reader.Feed(bytes.data(), bytes.size());
            // Before the head is complete Feed has to take everything it is given. Only the piece
            // holding the final empty line may be taken in part, and its count marks where the
            // frame begins.
            if (!reader.Done()) {
                EXPECT_EQ(taken, bytes.size());
            }
            used += taken;
        }
        ASSERT_TRUE(reader.Done());
        EXPECT_EQ(used, head.size());
        EXPECT_EQ(segment.substr(used), frame); // the first frame stays for the frame reader
        // The status line and three fields. The empty line that ends the head is not kept as a
        // line.
        ASSERT_EQ(reader.Lines().Count(), 4);
        EXPECT_EQ(reader.Lines()[1], "Upgrade: websocket");
        EXPECT_NO_THROW(CheckHandshakeAnswer(reader.Lines(), kKey, ""));
    });
    TwynWSHandshakeAnswerReader endless;
    // One byte over the limit and without a single line break, so the head can never finish. The
    // reader must give up rather than collect input without end.
    const std::string junk(MaxHandshakeAnswerSize + 1, 'x');
    try {
        endless.Feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
        ADD_FAILURE() << "accepted";
    } catch (const TwynWSException& e) {
        EXPECT_EQ(e.Message(), "Error Decoding Header: answer too long");
    }
}

// The scheme decides three things, whatever its case: TLS, the default port (443 with TLS, 80
// without) and whether RFC 6455 framing is used, which tcp and tcps switch off. A missing path
// becomes "/", and the brackets of an IPv6 host are removed.
TEST(WSClientHandshake, URLDecisions) {
    const struct {
        const char* URL;
        std::string Host;
        int32_t Port;
        bool TLS;
        bool RFC6455;
        std::string Parameters;
    } cases[] = {
        {"ws://example.com/path?x=1", "example.com", 80, false, true, "/path?x=1"},
        {"wss://example.com/path?x=1", "example.com", 443, true, true, "/path?x=1"},
        {"WSS://example.com", "example.com", 443, true, true, "/"},
        {"https://example.com:8443/a", "example.com", 8443, true, true, "/a"},
        {"HTTP://example.com", "example.com", 80, false, true, "/"},
        {"tcp://127.0.0.1:5000", "127.0.0.1", 5000, false, false, "/"},
        {"Tcps://127.0.0.1", "127.0.0.1", 443, true, false, "/"},
        {"ws://[::1]:9000/x", "::1", 9000, false, true, "/x"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.URL);
        const TwynWSClientURL u = ParseClientURL(k.URL);
        EXPECT_EQ(u.Host, k.Host);
        EXPECT_EQ(u.Port, k.Port);
        EXPECT_EQ(u.TLS, k.TLS);
        EXPECT_EQ(u.RFC6455, k.RFC6455);
        EXPECT_EQ(u.Parameters, k.Parameters);
    }
    // A port that is not a number and one above 65535 both fail as conversion errors, not as
    // TwynWSException, so a caller that catches only the latter misses them.
    EXPECT_THROW(ParseClientURL("ws://example.com:http/"), EConvertError);
    EXPECT_THROW(ParseClientURL("ws://example.com:70000/"), EConvertError);
    // Brackets are put back for the header, the reverse of what ParseClientURL does to "[::1]".
    // Port 443 is left out.
    EXPECT_EQ(HostHeaderValue("::1", 443), "[::1]");
    EXPECT_EQ(HostHeaderValue("example.com", 8080), "example.com:8080");
}

// User and password travel as path segments, so a "/", "?", blank or "%" inside them has to be
// percent-encoded. Left raw, "us/er" would read as two segments and "?" would start the query.
TEST(WSClientHandshake, CredentialPathsKeepEachSegment) {
    const std::string path = URLAuthenticationPath("us/er", "p?a ss/%");
    EXPECT_EQ(path.rfind("/wyn/auth/url/", 0), 0u);
    // The prefix "/wyn/auth/url/" is 14 characters long, so what remains is the user and password
    // part alone.
    const std::string segments = path.substr(14);
    // Exactly one "/" left: the one between user and password.
    EXPECT_EQ(std::count(segments.begin(), segments.end(), '/'), 1);
    EXPECT_EQ(segments.find_first_of("? "), std::string::npos);
    EXPECT_EQ(path, "/wyn/auth/url/us%2Fer/p%3Fa%20ss%2F%25");
    EXPECT_EQ(SessionAuthenticationPath("id/1"), "/wyn/auth/session/id%2F1");
}

// SameHost tells the caller whether the target is still the server the credentials were meant for.
// It needs the same host, compared without case, and the same port: a.example on 9443 instead of
// 8443 already counts as another host. Leaving TLS is refused, and the fifth redirect is the last
// one allowed.
TEST(WSClientHandshake, RedirectsStayOnTLSAndKeepCredentialsHome) {
    const TwynWSClientURL from = ParseClientURL("wss://a.example:8443/start");
    const struct {
        const char* Location;
        int32_t Count;
        std::string Error;
        std::string Host;
        int32_t Port;
        std::string Parameters;
        bool SameHost;
    } cases[] = {
        {"wss://A.example:8443/next", 1, "", "A.example", 8443, "/next", true},
        {"/other?x=1", 2, "", "a.example", 8443, "/other?x=1", true},
        {"wss://b.example/next", 1, "", "b.example", 443, "/next", false},
        {"https://a.example:9443/", 1, "", "a.example", 9443, "/", false},
        {"ws://a.example:8443/next", 1, "Redirect from wss to ws refused.", "", 0, "", false},
        {"wss://a.example:8443/loop", 5, "", "a.example", 8443, "/loop", true},
        {"wss://a.example:8443/loop", 6, "Too many redirects.", "", 0, "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.Location) + " #" + std::to_string(k.Count));
        try {
            // A Location that is only a path, such as "/other?x=1", takes scheme, host and port
            // from the URL it came from.
            const TwynWSRedirectTarget t = ResolveRedirect(from, k.Location, k.Count);
            EXPECT_EQ(k.Error, "");
            EXPECT_EQ(t.URL.Host, k.Host);
            EXPECT_EQ(t.URL.Port, k.Port);
            // Holds for each accepted row, since the starting URL is wss and a step down to ws
            // throws.
            EXPECT_TRUE(t.URL.TLS);
            EXPECT_EQ(t.URL.Parameters, k.Parameters);
            EXPECT_EQ(t.SameHost, k.SameHost);
        } catch (const TwynWSException& e) {
            EXPECT_EQ(e.Message(), k.Error);
        }
    }
    // From plain ws anything goes, TLS included.
    EXPECT_TRUE(ResolveRedirect(ParseClientURL("ws://a/"), "wss://a/", 1).URL.TLS);
}

// Masking works on the still encoded path, one segment at a time. In "p%2Fa%3Fss" the escaped "/"
// and "?" do not end the segment, so the whole password disappears. A query behind a session id
// stays, and so do paths outside the two prefixes.
TEST(WSClientHandshake, LogsMaskCredentialPaths) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {"GET /wyn/auth/url/us%20er/p%2Fa%3Fss HTTP/1.1\r\n", "GET /wyn/auth/url/***/*** HTTP/1.1\r\n"},
        {"GET /wyn/auth/session/abc-123?x=1 HTTP/1.1", "GET /wyn/auth/session/***?x=1 HTTP/1.1"},
        {"GET /wyn/auth/url/onlyuser HTTP/1.1", "GET /wyn/auth/url/*** HTTP/1.1"},
        {"GET /plain/path HTTP/1.1", "GET /plain/path HTTP/1.1"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(MaskAuthenticationPaths(k.In), k.Out);
}

// WebSocket over HTTP/2 opens with an extended CONNECT, so there are pseudo-headers in place of
// the request line and no Upgrade, Connection or key fields. The pseudo-headers come first, as
// HTTP/2 requires, and the names are in lower case.
TEST(WSClientHandshake, RFC8441HeaderList) {
    TwynWSClientRequest r;
    r.Host = "127.0.0.1";
    r.Port = 443;
    r.Parameters = "/chat";
    r.Protocols = "chat";
    TStringList lines;
    BuildRFC8441Headers(r, lines);
    const std::vector<std::string> plain = {
        ":method = CONNECT",
        ":protocol = websocket",
        ":scheme = https",
        ":path = /chat",
        ":authority = 127.0.0.1",
        "origin = 127.0.0.1",
        "sec-websocket-protocol = chat",
        "sec-websocket-version = 13",
    };
    ASSERT_EQ(lines.Count(), int(plain.size()));
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(lines[int(i)], plain[i]);

    TwynWSExtensions ext;
    ext.SetMode(appClient);
    ext.PerMessage_Deflate().Enabled = true;
    r.Extensions = &ext;
    r.Authentication = r.Token = true;
    r.AuthToken = "tok";
    BuildRFC8441Headers(r, lines);
    // Eight lines plus the credentials and the extension offer make ten. The list is reused, so
    // this also shows that the builder starts from an empty one. The new lines go in before the
    // version, which stays last.
    ASSERT_EQ(lines.Count(), int(plain.size()) + 2);
    EXPECT_EQ(lines[7], "authorization = Bearer tok");
    EXPECT_EQ(lines[8].rfind("sec-websocket-extensions = permessage-deflate", 0), 0u);
    EXPECT_EQ(lines[9], "sec-websocket-version = 13");
}

// --- Against real servers, through a bare loopback socket (the client connection is not needed here).

namespace peer {

// A minimal blocking TCP client for the tests below. It owns its descriptor from construction to
// destruction, and a receive that times out or fails just ends the reading, so the tests notice it
// by what is missing.
class Socket {
public:
    explicit Socket(int aPort) {
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(aPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Five seconds per receive. Without it a peer that stays silent would hang the test run
        // instead of failing it.
        timeval tv{5, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Stored rather than asserted, because the fatal gtest assertions cannot be used in a
        // constructor. Tests check Connected before they send.
        Connected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(FFd); }
    void Send(const std::string& aBytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result, where SIGPIPE
        // would end the whole test program. A partial send counts as a failure and is not
        // continued.
        ASSERT_EQ(::send(FFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL), ssize_t(aBytes.size()));
    }
    // The answer's head, and whatever came in behind it.
    std::string ReadHead(TwynWSHandshakeAnswerReader& aReader) {
        std::string rest;
        while (!aReader.Done()) {
            uint8_t buf[512];
            const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
            if (n <= 0) break;
            const size_t used = aReader.Feed(buf, size_t(n));
            // Empty until the head is complete, since Feed then takes everything. The last receive
            // may carry more: if 136 bytes arrive and the head takes 129, the 7 left over are the
            // start of the frame and must be kept, as they cannot be received again.
            rest.assign(reinterpret_cast<char*>(buf) + used, size_t(n) - used);
        }
        return rest;
    }
    // Starts from the bytes already at hand and receives only while they are too few. The result
    // may be longer than aCount, or shorter when the peer closes or the timeout strikes, so
    // callers check the size or the content.
    std::string ReadAtLeast(std::string aHave, size_t aCount) {
        while (aHave.size() < aCount) {
            char buf[512];
            const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
            if (n <= 0) break;
            aHave.append(buf, size_t(n));
        }
        return aHave;
    }
    bool Connected = false;

private:
    int FFd = -1;
};

// The peer reports its port in its log. The marker "LISTENING " is 10 characters long, and atoi
// stops at the first character that is not a digit. Returns 0 if the marker does not show up,
// which the callers reject.
int Port(test::PeerProcess& aPeer) {
    if (!aPeer.WaitForLog("LISTENING ")) return 0;
    const std::string log = aPeer.Log();
    return std::atoi(log.c_str() + log.find("LISTENING ") + 10);
}

// Lets an answer with line breaks and bytes such as 0x81 pass through the peer's command line as
// plain text.
std::string Hex(const std::string& aBytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // Must be unsigned: where char is signed, 0x81 would be negative and the shifted value would
    // index before the table. As it is, 0x81 gives "81".
    for (unsigned char c : aBytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace peer

// Runs the whole path against a real server: build the request, send it, read the head, check the
// answer, hand the chosen extensions to ext and exchange one message. The same ext serves the
// offer and the frames, because it carries the negotiated state.
TEST(WSClientHandshakePeer, WebsocketsServerAcceptsTheRequest) {
    test::PeerProcess server({test::SystemPython(), test::PeersDir() + "/ws_handshake_peer.py", "ws"});
    const int port = peer::Port(server);
    ASSERT_GT(port, 0) << server.Log();
    TwynWSExtensions ext;
    ext.SetMode(appClient);
    ext.PerMessage_Deflate().Enabled = true;
    TwynWSClientRequest r;
    r.Host = "127.0.0.1";
    r.Port = port;
    r.Parameters = URLAuthenticationPath("us er", "p/a?ss");
    r.Protocols = "a,b";
    r.Authentication = true;
    r.Basic = true;
    r.User = "user";
    r.Password = "secret";
    r.Extensions = &ext;
    const std::string key = NewHandshakeKey();
    TStringList lines;
    BuildUpgradeRequest(r, key, lines);

    peer::Socket s(port);
    ASSERT_TRUE(s.Connected);
    s.Send(UpgradeRequestBytes(lines));
    TwynWSHandshakeAnswerReader reader;
    std::string rest = s.ReadHead(reader);
    ASSERT_TRUE(reader.Done());
    // The server picks the one it serves.
    const TwynWSHandshakeOutcome out = CheckHandshakeAnswer(reader.Lines(), key, r.Protocols);
    EXPECT_FALSE(out.Redirect);
    EXPECT_EQ(out.Protocol, "b");
    EXPECT_NE(out.Extensions.find("permessage-deflate"), std::string::npos);
    // Has to run before any frame is decoded: it makes the server's choice effective in ext, which
    // Active confirms.
    EXPECT_NO_THROW(ext.DecodeExtensions(out.Extensions));
    EXPECT_TRUE(ext.PerMessage_Deflate().Active);
    // The credentials' segments arrive whole; the origin repeats the host.
    EXPECT_TRUE(server.WaitForLog("REQUEST /wyn/auth/url/us%20er/p%2Fa%3Fss")) << server.Log();
    EXPECT_TRUE(server.WaitForLog("ORIGIN 127.0.0.1\n")) << server.Log();
    EXPECT_TRUE(server.WaitForLog("AUTHORIZATION Basic dXNlcjpzZWNyZXQ=")) << server.Log();

    // An uncompressed masked "hi" comes back compressed with the negotiated extension.
    s.Send(std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{char('h' ^ 1), char('i' ^ 2)});
    // Part or all of the echo may have arrived together with the head, so reading goes on from
    // rest.
    const std::string echo = s.ReadAtLeast(rest, 2);
    ASSERT_GE(echo.size(), 2u);
    EXPECT_EQ(uint8_t(echo[0]), 0xC1); // FIN, RSV1, text
    // The second byte is the payload length as it stands, because server frames are unmasked and
    // this one is shorter than 126 bytes. The payload therefore begins at offset 2.
    const std::string payload = s.ReadAtLeast(echo, 2 + size_t(uint8_t(echo[1]))).substr(2);
    // The first byte goes in ahead of the payload, as its RSV1 bit is what marks the message as
    // compressed.
    ext.DecodeHeader(uint8_t(echo[0]));
    TBytes text;
    ASSERT_TRUE(ext.ReadBytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 1024, text));
    EXPECT_EQ(std::string(text.begin(), text.end()), "hi");
}

// The peer sends a prepared answer over a real connection, once with a frame directly behind the
// head. The h2c answer has no accept field either, and the expected error shows that Upgrade is
// checked before the key.
TEST(WSClientHandshakePeer, RawAnswersInOneSegment) {
    const std::string frame("\x81\x05hello", 7);
    const struct {
        const char* Name;
        std::string Answer;
        std::string Error;
    } cases[] = {
        {"101 and a first frame",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
             ComputeWebSocketAccept(kKey) + "\r\n\r\n" + frame,
         ""},
        {"h2c", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
         "Error Decoding Header: Upgrade"},
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        test::PeerProcess server(
            {test::SystemPython(), test::PeersDir() + "/ws_handshake_peer.py", "raw", peer::Hex(k.Answer)});
        const int port = peer::Port(server);
        ASSERT_GT(port, 0) << server.Log();
        TwynWSClientRequest r;
        r.Host = "127.0.0.1";
        r.Port = port;
        TStringList lines;
        // Uses the fixed key, not a fresh one, because the accept value in the prepared answer was
        // computed from it before the peer was started.
        BuildUpgradeRequest(r, kKey, lines);
        peer::Socket s(port);
        ASSERT_TRUE(s.Connected);
        s.Send(UpgradeRequestBytes(lines));
        TwynWSHandshakeAnswerReader reader;
        const std::string rest = s.ReadHead(reader);
        ASSERT_TRUE(reader.Done());
        try {
            CheckHandshakeAnswer(reader.Lines(), kKey, "");
            EXPECT_EQ(k.Error, "");
            // Only the accepted row gets this far. Whether the frame came in with the head or
            // later, rest plus further receives must give exactly its 7 bytes.
            EXPECT_EQ(s.ReadAtLeast(rest, frame.size()), frame);
        } catch (const TwynWSException& e) {
            EXPECT_EQ(e.Message(), k.Error);
        }
    }
}

} // namespace
} // namespace wyn
