/*
 * Feeds request text to an incremental parser and checks what it reports: the parts of the head,
 * the host, the body, or an error with its HTTP status. Feed returns how many bytes it took,
 * pauses once the head is complete and leaves whatever follows the request to the caller, so
 * callers go on from the returned count and call Reset before the next request. Most tests go
 * through Fed, which runs that loop and gathers the body from the callback. Two of them repeat
 * their input over many splits, because the result must not depend on how the bytes arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/IdHTTPRequestParser.h"
#include "support/SplitPoints.h"

using namespace wyn::detail;

namespace {

struct Fed {
    THTTPRequestParser Parser;
    std::string Body;
    explicit Fed(const THTTPRequestLimits& ALimits = {}) : Parser(ALimits) {
        // The callback holds a pointer to this Fed, so a Fed must stay where it was built; a
        // copied callback would still write to the first object's Body.
        Parser.OnBody = [this](const uint8_t* p, size_t n) {
            Body.append(reinterpret_cast<const char*>(p), n);
        };
    }
    // Feeds the pieces in order until done, failed or used up (the parser pauses after the head: the
    // rest of that piece follows).
    void Feed(const wyn::test::TSplit& ASplit) {
        for (std::string_view shared : ASplit.Pieces) {
            // The view taken from own is used until the loop below ends, so own has to live as
            // long as the piece.
            const wyn::test::TExactPiece own(shared);
            std::string_view piece = own.View();
            while (!piece.empty() && !Parser.Done() && !Parser.Failed()) {
                size_t used = Parser.Feed(piece);
                piece.remove_prefix(used);
                // Taking nothing while the head is still open would repeat the same call without
                // end, so feeding stops here and the pieces after this one are dropped too.
                if (used == 0 && !Parser.HeadComplete()) return;
            }
        }
    }
    void Feed(const std::string& AText) { Feed(wyn::test::TSplit{{AText}, "whole"}); }
};

} // namespace

TEST(HTTPRequestParser, ReadsHeadAndBodiesAtEverySplit) {
    // The size line "5;name=v" yields hello with its extension ignored, 7 yields ", world", and
    // the 0 chunk ends the data. The X-Sum line after it must land in Trailers, not in Headers.
    const std::string chunked = "POST /up?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;name=v\r\nhello\r\n7\r\n, world\r\n0\r\nX-Sum: 9\r\n\r\n";
    wyn::test::ForEachSplit(chunked, [&](const wyn::test::TSplit& split) {
        Fed f;
        f.Feed(split);
        ASSERT_TRUE(f.Parser.Done()) << split.Name;
        EXPECT_EQ(f.Parser.Method(), "POST");
        EXPECT_EQ(f.Parser.Target(), "/up?x=1");
        EXPECT_EQ(f.Parser.Version(), "HTTP/1.1");
        EXPECT_EQ(f.Parser.Headers(), (std::vector<std::string>{"Host: h", "Transfer-Encoding: chunked"}));
        EXPECT_EQ(f.Parser.Trailers(), std::vector<std::string>{"X-Sum: 9"});
        EXPECT_EQ(f.Body, "hello, world");
        EXPECT_TRUE(f.Parser.KeepAlive());
    });
    Fed f;
    // One input covers several tolerances: a leading empty line, lines ended by a bare line feed,
    // and version 1.0 without a Host. Three bytes of body are taken, so NEXT must not reach the
    // callback.
    f.Feed("\r\nPUT / HTTP/1.0\nContent-Length: 3\nConnection: keep-alive\n\nabcNEXT");
    ASSERT_TRUE(f.Parser.Done());
    EXPECT_EQ(f.Body, "abc");
    EXPECT_TRUE(f.Parser.KeepAlive());
    EXPECT_EQ(f.Parser.VersionMinor(), 0);
}

TEST(HTTPRequestParser, StopsAfterTheHeadAndLeavesTheNextRequest) {
    THTTPRequestParser p;
    std::string two =
        "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    // A GET without a length has no body, so the parser is done at the empty line and used is
    // exactly the length of the first request.
    size_t used = p.Feed(two);
    ASSERT_TRUE(p.Done());
    EXPECT_EQ(p.Target(), "/a");
    // The parser stays done until it is reset; only then can the same object take the second
    // request, from the byte where the first one ended.
    p.Reset();
    p.Feed(std::string_view(two).substr(used));
    ASSERT_TRUE(p.Done());
    EXPECT_EQ(p.Target(), "/b");
    EXPECT_FALSE(p.KeepAlive());
}

TEST(HTTPRequestParser, TakesTheEqualsSeparatorWhenAsked) {
    Fed f;
    THTTPRequestParser& p = f.Parser;
    // Set before the first byte, since it decides how every header line is divided.
    // Content-Length=2 must frame the body as well, so the separator reaches further than
    // HeaderValue.
    p.SetSeparator('=');
    f.Feed("GET / HTTP/1.1\r\nHost= example\r\nContent-Length=2\r\n\r\nok");
    ASSERT_TRUE(p.Done());
    EXPECT_EQ(f.Body, "ok");
    EXPECT_EQ(p.HeaderValue("host"), "example");
    // The stored line keeps its text as it arrived, blank included, while HeaderValue trims the
    // value and ignores the case of the name.
    EXPECT_EQ(p.Headers()[0], "Host= example");
    EXPECT_EQ(p.ContentLength(), 2);
}

TEST(HTTPRequestParser, RefusesBadInputWithItsStatus) {
    // Low limits let short inputs go over them. A row meant for one limit must stay within those
    // checked before it: the "head size" row has three headers of 38 characters, allowed by line
    // length and count, yet with the 14 of the request line they come to 128, over 120.
    THTTPRequestLimits small;
    small.MaxRequestLineLength = 40;
    small.MaxHeaderLineLength = 40;
    small.MaxHeaderCount = 3;
    small.MaxHeadSize = 120;
    small.MaxBodySize = 100;
    small.MaxFramingOverhead = 60;
    struct Case {
        const char* Name;
        std::string Input;
        THTTPRequestError Error;
        int Status;
    };
    const std::string many = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n";
    // Each chunk spends five bytes of framing on one byte of data. Forty of them make 200 bytes of
    // framing for a body of 40, which is well within the body limit, so only the framing limit can
    // refuse it.
    std::string drip = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 40; ++i)
        drip += "1\r\na\r\n";
    // Several HTTP/1.1 rows have no Host and still expect another error, so faults in length or
    // transfer coding are reported ahead of a missing host. Numbers too big for 64 bits count as
    // malformed (400), not as too large (413). In "chunks too large" hex 65 is 101, refused from
    // the size line before any data comes. A lone gzip is 400 because nothing marks the end of the
    // body, while gzip followed by chunked is framed but not supported, hence 501.
    const std::vector<Case> cases = {
        {"long line", "GET /" + std::string(60, 'a') + " HTTP/1.1\r\n", hqeRequestLineTooLong, 414},
        {"no version", "GET /\r\n\r\n", hqeBadRequestLine, 400},
        {"blank in target", "GET /a b HTTP/1.1\r\n\r\n", hqeBadRequestLine, 400},
        {"control in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), hqeBadRequestLine, 400},
        {"version 2", "GET / HTTP/2.0\r\n\r\n", hqeBadVersion, 505},
        {"long header", "GET / HTTP/1.1\r\nX: " + std::string(50, 'v') + "\r\n\r\n", hqeHeaderLineTooLong,
         431},
        {"too many", many, hqeTooManyHeaders, 431},
        {"head size",
         "GET / HTTP/1.1\r\nA: " + std::string(35, 'a') + "\r\nB: " + std::string(35, 'b') +
             "\r\nC: " + std::string(35, 'c') + "\r\n\r\n",
         hqeHeadTooLarge, 431},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", hqeBadHeaderLine, 400},
        {"folded", "GET / HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", hqeBadHeaderLine, 400},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", hqeBadHeaderLine, 400},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         hqeBadContentLength, 400},
        {"two in one", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", hqeBadContentLength, 400},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", hqeBadContentLength, 400},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         hqeBadContentLength, 400},
        {"both", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         hqeLengthAndChunked, 400},
        {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", hqeBadTransferEncoding, 400},
        {"gzip chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         hqeUnsupportedTransferCoding, 501},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", hqeBodyTooLarge, 413},
        {"chunk overflow",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
         hqeBadChunkSize, 400},
        {"chunk not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         hqeBadChunkSize, 400},
        {"chunks too large", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n",
         hqeBodyTooLarge, 413},
        {"chunk end", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naX",
         hqeBadChunkEnd, 400},
        {"mostly framing", drip, hqeMostlyFraming, 400},
    };
    for (const Case& c : cases) {
        // An error must be the same wherever the input is cut, so a limit may not depend on how
        // much arrives in one call. The split's name tells which cut failed.
        wyn::test::ForEachSplit(c.Input, [&](const wyn::test::TSplit& split) {
            Fed f(small);
            f.Feed(split);
            ASSERT_TRUE(f.Parser.Failed()) << c.Name << ", " << split.Name;
            EXPECT_EQ(f.Parser.Error(), c.Error) << c.Name << ", " << split.Name;
            EXPECT_EQ(HTTPRequestErrorStatus(f.Parser.Error()), c.Status) << c.Name;
            EXPECT_FALSE(HTTPRequestErrorText(f.Parser.Error()).empty());
        });
    }
}

TEST(HTTPRequestParser, EndOfInputMidRequestIsTruncatedButNotBefore) {
    THTTPRequestParser idle;
    // End of input before the first byte is no error, as when a kept-alive connection is closed
    // between requests.
    idle.FeedEOF();
    EXPECT_FALSE(idle.Failed());
    EXPECT_FALSE(idle.Started());
    // The pieces stop inside the request line, after it with the headers still open, and inside
    // the body with 3 of 10 bytes present.
    for (const char* partial :
         {"GE", "GET / HTTP/1.1\r\n", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"}) {
        Fed f;
        f.Feed(partial);
        f.Parser.FeedEOF();
        EXPECT_EQ(f.Parser.Error(), hqeTruncated) << partial;
        // 0 is no HTTP status, so code that answers with the returned value has to treat this
        // error apart.
        EXPECT_EQ(HTTPRequestErrorStatus(hqeTruncated), 0);
    }
}

// Which host a head names and which targets it may carry: refused heads name their error, taken ones
// their host.
TEST(HTTPRequestParser, TakesOnlyHeadsWhoseHostAndTargetAreClear) {
    struct Case {
        const char* Head;
        THTTPRequestError Error; // hqeNone: taken
        // Compared for taken heads only; refused rows leave it empty.
        const char* Host;
    };
    // A host in an absolute target wins over the Host line, but HTTP/1.1 needs that line all the
    // same. Two Host lines are refused even when equal, and in 1.0 too. The form of the target
    // depends on the method: * goes with OPTIONS and host:port with CONNECT, neither with GET. Dot
    // segments may not climb above the root: /a/../b/./c goes down one, back up and stays inside,
    // while /a/../../b goes one too far. Percent-encoded dots count as dots, and an encoded slash
    // or NUL is refused outright.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a.example:80\r\n", hqeNone, "a.example:80"},
        {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n", hqeNone, "[::1]:8080"},
        {"GET / HTTP/1.1\r\nHost:\r\n", hqeNone, ""},
        {"GET / HTTP/1.0\r\n", hqeNone, ""},
        {"GET http://b.example/x HTTP/1.1\r\nHost: other\r\n", hqeNone, "b.example"},
        {"GET http://b.example?q HTTP/1.1\r\nHost: b.example\r\n", hqeNone, "b.example"},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n", hqeNone, "a"},
        {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n", hqeNone, "a.example:443"},
        {"GET /a/../b/./c HTTP/1.1\r\nHost: a\r\n", hqeNone, "a"},
        {"GET / HTTP/1.1\r\n", hqeMissingHost, ""},
        {"GET http://b.example/ HTTP/1.1\r\n", hqeMissingHost, ""},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n", hqeBadHost, ""},
        {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n", hqeBadHost, ""},
        {"GET / HTTP/1.1\r\nHost: a b\r\n", hqeBadHost, ""},
        {"GET / HTTP/1.1\r\nHost: a:http\r\n", hqeBadHost, ""},
        {"GET / HTTP/1.1\r\nHost: [::1\r\n", hqeBadHost, ""},
        {"GET http://u:p@b.example/ HTTP/1.1\r\nHost: b.example\r\n", hqeBadHost, ""},
        {"GET http:///x HTTP/1.1\r\nHost: a\r\n", hqeBadHost, ""},
        {"GET * HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET a/b HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET a.example:443 HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET /.. HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET /a/../../b HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET /%2e%2E/b HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET /a%2fb HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET /a%00 HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
        {"GET http://b.example/../x HTTP/1.1\r\nHost: a\r\n", hqeBadTarget, ""},
    };
    for (const Case& c : cases) {
        Fed f;
        // The heads in the table end with their last header line; this adds the empty line that
        // completes them. None of them announces a body, so a taken head is done at once.
        f.Feed(std::string(c.Head) + "\r\n");
        if (c.Error == hqeNone) {
            ASSERT_TRUE(f.Parser.Done()) << c.Head << HTTPRequestErrorText(f.Parser.Error());
            EXPECT_EQ(f.Parser.Host(), c.Host) << c.Head;
        } else {
            ASSERT_TRUE(f.Parser.Failed()) << c.Head;
            EXPECT_EQ(f.Parser.Error(), c.Error) << c.Head;
            EXPECT_EQ(HTTPRequestErrorStatus(f.Parser.Error()), 400) << c.Head;
        }
    }
}

// A blank after the digits is taken only if a semicolon follows: "3 ;x=1" reads as 3, while "3 "
// and " 3" are refused. This is stricter than the response reader, whose good cases include a size
// line of "7 " with nothing after it.
TEST(HTTPRequestParser, ChunkSizesTakeBlanksOnlyBeforeAnExtension) {
    for (auto [size, ok] : std::vector<std::pair<const char*, bool>>{{"3", true},
                                                                     {"3;x=1", true},
                                                                     {"3 ;x=1", true},
                                                                     {"3\t;x", true},
                                                                     {"3 ", false},
                                                                     {"3\t", false},
                                                                     {" 3", false}}) {
        Fed f;
        // The data is always three bytes long, so the spelling of the size line alone decides the
        // outcome.
        f.Feed(std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + size +
               "\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(f.Parser.Done(), ok) << "[" << size << "]";
        if (!ok) {
            EXPECT_EQ(f.Parser.Error(), hqeBadChunkSize) << "[" << size << "]";
        }
    }
}

TEST(HTTPRequestParser, ExpectContinueOnlyOnHTTP11) {
    for (auto [version, expect] : std::vector<std::pair<const char*, bool>>{{"1.1", true}, {"1.0", false}}) {
        Fed f;
        // The two body bytes are held back: the expectation has to be known as soon as the head is
        // complete, before any body arrives.
        f.Feed(std::string("PUT / HTTP/") + version +
               "\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        ASSERT_TRUE(f.Parser.HeadComplete());
        EXPECT_EQ(f.Parser.ExpectContinue(), expect) << version;
    }
}
