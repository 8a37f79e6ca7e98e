/*
 * Runs complete HTTP responses through an incremental reader and compares the outcome with tables
 * of good and bad input. Each table row is first read in one piece and checked against its
 * expected values; that outcome then serves as the reference for reading the same bytes again at
 * many cuts. Small supplies tight limits for the rows that test them. The plain tests at the end
 * drive the reader directly and fix the rules of its calls: the pause after the head, the stop at
 * the end of a response, Reset before the next one, and no way on after an error.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/IdHTTPResponseReader.h"
#include "support/HTTPResponseFeed.h"
#include "support/SplitPoints.h"

using namespace wyn;
using namespace wyn::detail;
using namespace std::string_literals;

namespace {

using Outcome = wyn::test::THTTPFeedOutcome;

// The cuts are offsets into the input in rising order, and none at all means a single piece. With
// eof the end of input is reported after the last byte, which tells a response cut short from one
// that is merely not finished yet.
Outcome Read(const std::string& input, const std::vector<size_t>& cuts, bool eof,
             const THTTPReaderLimits& limits = {}, THTTPRequestKind kind = hrkNormal) {
    return wyn::test::FeedHTTPResponse(input, cuts, eof, limits, kind);
}

// The outcome must not depend on how the bytes arrive: all at once, cut at any one point, or one
// byte per call. Failed reads are compared by reason only.
void ExpectSameAtEverySplit(const std::string& input, bool eof, const THTTPReaderLimits& limits,
                            THTTPRequestKind kind, const Outcome& whole) {
    auto same = [&](const Outcome& o, const std::string& how) {
        EXPECT_EQ(o.State, whole.State) << how << ": " << o.Describe();
        EXPECT_EQ(o.Error, whole.Error) << how;
        if (whole.State == hrsError) return;
        EXPECT_EQ(o.Status, whole.Status) << how;
        EXPECT_EQ(o.Headers, whole.Headers) << how;
        EXPECT_EQ(o.Trailers, whole.Trailers) << how;
        EXPECT_EQ(o.Body, whole.Body) << how;
        EXPECT_EQ(o.KeepAlive, whole.KeepAlive) << how;
        EXPECT_EQ(o.Used, whole.Used) << how;
    };
    wyn::test::ForEachSplit(input, [&](const wyn::test::TSplit& split) {
        // The reader's feed takes the ends of every piece but the last.
        std::vector<size_t> cuts;
        size_t at = 0;
        // Adds up the piece lengths: pieces of 4, 3 and 5 bytes give the cuts 4 and 7, and the end
        // at 12 is implied. Writing i + 1 on the left keeps the unsigned comparison right for an
        // empty list, where size() - 1 would wrap round.
        for (size_t i = 0; i + 1 < split.Pieces.size(); ++i)
            cuts.push_back(at += split.Pieces[i].size());
        same(Read(input, cuts, eof, limits, kind), split.Name);
    });
}

struct GoodCase {
    const char* Name;
    std::string Input;
    // Needed where only the close of the connection ends the body; the other rows must be done
    // without it, since waiting for a close on a kept-alive connection would hang.
    bool Eof;
    THTTPRequestKind Kind;
    int Status;
    std::string Body;
    THTTPBodyKind BodyKind;
    bool KeepAlive;
    std::vector<std::string> Headers; // expected subset, in order
};

// Rows of responses that must be read to the end. The table is built on the first call and lives
// as long as the program, so the returned reference stays valid.
const std::vector<GoodCase>& GoodCases() {
    // HEAD, 204, 304 and a CONNECT answered with 200 have no body whatever Content-Length says,
    // and they leave the connection usable. With neither length nor chunked coding the body runs
    // to the close, so KeepAlive must be false. Lengths that agree count as one: "2, 2" and a
    // further 2 frame two bytes. An interim 100 is skipped and the 201 after it is the result.
    // Folded lines are joined by one blank each, so "one", "  two" and "\tthree" become "one two
    // three".
    static const std::vector<GoodCase> cases = {
        {"ContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
         false,
         hrkNormal,
         200,
         "hello",
         hbkLength,
         true,
         {"Content-Length: 5", "Content-Type: text/plain"}},
        {"ChunkedWithExtensionsAndTrailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n7 \r\n, world\r\n"
         "0\r\nX-Checksum: 1\r\n\r\n",
         false,
         hrkNormal,
         200,
         "hello, world",
         hbkChunked,
         true,
         {"Transfer-Encoding: chunked"}},
        {"ChunkedAfterOtherCodings",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         false,
         hrkNormal,
         200,
         "abc",
         hbkChunked,
         true,
         {}},
        {"UntilClose",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it",
         true,
         hrkNormal,
         200,
         "all of it",
         hbkUntilClose,
         false,
         {}},
        {"HeadIgnoresLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
         false,
         hrkHead,
         200,
         "",
         hbkNone,
         true,
         {"Content-Length: 100"}},
        {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, hrkNormal, 204, "", hbkNone, true, {}},
        {"NotModified",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
         false,
         hrkNormal,
         304,
         "",
         hbkNone,
         true,
         {}},
        {"InterimThenFinal",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         false,
         hrkNormal,
         201,
         "ok",
         hbkLength,
         true,
         {"Content-Length: 2"}},
        {"FoldedHeaderJoined",
         "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\tthree\r\nContent-Length: 0\r\n\r\n",
         false,
         hrkNormal,
         200,
         "",
         hbkLength,
         true,
         {"X-Long: one two three", "Content-Length: 0"}},
        {"BareLineFeeds",
         "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc",
         false,
         hrkNormal,
         200,
         "abc",
         hbkLength,
         true,
         {"Content-Length: 3"}},
        {"ValueSpacesTrimmed",
         "HTTP/1.1 200 OK\r\nX-A:   padded \t\r\nContent-Length: 0\r\n\r\n",
         false,
         hrkNormal,
         200,
         "",
         hbkLength,
         true,
         {"X-A: padded"}},
        {"RepeatedEqualLengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab",
         false,
         hrkNormal,
         200,
         "ab",
         hbkLength,
         true,
         {}},
        {"Http10KeepAlive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
         false,
         hrkNormal,
         200,
         "x",
         hbkLength,
         true,
         {}},
        {"Http10ClosesByDefault",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
         false,
         hrkNormal,
         200,
         "x",
         hbkLength,
         false,
         {}},
        {"Http11ConnectionClose",
         "HTTP/1.1 200 OK\r\nConnection: Upgrade, close\r\nContent-Length: 1\r\n\r\nx",
         false,
         hrkNormal,
         200,
         "x",
         hbkLength,
         false,
         {}},
        {"StatusWithoutReason",
         "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
         false,
         hrkNormal,
         404,
         "",
         hbkLength,
         true,
         {}},
        {"ConnectTunnelHasNoBody",
         "HTTP/1.1 200 Connection established\r\n\r\n",
         false,
         hrkConnect,
         200,
         "",
         hbkNone,
         true,
         {}},
        {"LeadingEmptyLineSkipped",
         "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         false,
         hrkNormal,
         200,
         "",
         hbkLength,
         true,
         {}},
    };
    return cases;
}

class GoodResponses : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodResponses, ReadTheSameAtEverySplitPoint) {
    const GoodCase& c = GetParam();
    // Read in one piece; this outcome is held against the table first and then used as the
    // reference for every cut, so a wrong reference is reported before the cuts are tried.
    Outcome whole = Read(c.Input, {}, c.Eof, {}, c.Kind);
    ASSERT_EQ(whole.State, hrsDone) << whole.Describe();
    EXPECT_EQ(whole.Status, c.Status);
    EXPECT_EQ(whole.Body, c.Body);
    EXPECT_EQ(whole.Kind, c.BodyKind);
    EXPECT_EQ(whole.KeepAlive, c.KeepAlive);
    // Every byte of the input must be used, which catches a reader that reports done too early and
    // leaves part of the response behind.
    EXPECT_EQ(whole.Used, c.Input.size());
    size_t at = 0;
    for (const std::string& h : c.Headers) {
        // The search starts just after the previous match, so the expected headers must come in
        // this order, though others may lie between them. For FoldedHeaderJoined, X-Long is found
        // at 0, at becomes 1, and Content-Length is found there.
        auto it = std::find(whole.Headers.begin() + long(at), whole.Headers.end(), h);
        // This has to end the test: going on after a miss would set at beyond the end of the list,
        // and the next search would start from an invalid iterator.
        ASSERT_NE(it, whole.Headers.end()) << "missing " << h << " in " << whole.Describe();
        at = size_t(it - whole.Headers.begin()) + 1;
    }
    ExpectSameAtEverySplit(c.Input, c.Eof, {}, c.Kind, whole);
}

// The row's Name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once per suite, so new rows need a name of that kind.
INSTANTIATE_TEST_SUITE_P(HTTPResponseReader, GoodResponses, ::testing::ValuesIn(GoodCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The rows that ask for these limits are sized to them, so changing a number here can turn a row
// into a test of something else. HeadersTooLarge, for example, has four lines of 31 characters:
// each is under 40 and the count is the 4 allowed, but the total of 124 is over 100.
THTTPReaderLimits Small() {
    THTTPReaderLimits l;
    l.MaxStatusLineLength = 40;
    l.MaxHeaderLineLength = 40;
    l.MaxHeaderCount = 4;
    l.MaxHeaderBytes = 100;
    // Counts digits, not value: 00005 is refused although it means 5, while 3e8, which is 1000,
    // has three digits and passes.
    l.MaxChunkSizeDigits = 4;
    l.MaxChunkLineLength = 20;
    l.MaxBodySize = 1000;
    l.MaxInterimResponses = 2;
    l.MaxFramingOverhead = 60;
    return l;
}

struct BadCase {
    const char* Name;
    std::string Input;
    bool Eof;
    // Selects Small() instead of the default limits. A row with false has to fail on its form, or
    // on a limit that the defaults also have.
    bool SmallLimits;
    THTTPReadError Error;
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Rows that must fail, each with the exact reason. Most need no end of input, because the fault
// has to be noticed from the bytes alone; Eof is set where the close itself reveals the problem,
// or where the body would run until the close.
const std::vector<BadCase>& BadCases() {
    // NulInValue needs its s suffix: without it the string would stop at the NUL and the row would
    // be an unfinished head that never fails. ChunksOverLimit fills the limit of 1000 exactly with
    // 3e8, so the size line of the next one-byte chunk is what goes over. MostlyFraming spends
    // nine bytes of framing on each byte of data. One leading empty line is fine among the good
    // cases, but twenty are refused here. Empty input is ClosedBeforeResponse, while a head or
    // body broken off is Truncated.
    static const std::vector<BadCase> cases = {
        {"NotHTTP", "FOO 200 OK\r\n\r\n", false, false, hreBadStatusLine},
        {"LowerCaseProtocol", "http/1.1 200 OK\r\n\r\n", false, false, hreBadStatusLine},
        {"Version2", "HTTP/2.0 200 OK\r\n\r\n", false, false, hreBadVersion},
        {"TwoDigitMinor", "HTTP/1.10 200 OK\r\n\r\n", false, false, hreBadVersion},
        {"ShortCode", "HTTP/1.1 20 OK\r\n\r\n", false, false, hreBadStatusCode},
        {"CodeOutOfRange", "HTTP/1.1 600 Odd\r\n\r\n", false, false, hreBadStatusCode},
        {"CodeRunsOn", "HTTP/1.1 2000 OK\r\n\r\n", false, false, hreBadStatusCode},
        {"ControlInReason", std::string("HTTP/1.1 200 O\x01K\r\n\r\n"), false, false, hreBadStatusLine},
        {"StatusLineTooLong", "HTTP/1.1 200 " + std::string(40, 'x') + "\r\n\r\n", false, true,
         hreStatusLineTooLong},
        {"TooManyEmptyLines", Repeat("\r\n", 20) + "HTTP/1.1 200 OK\r\n\r\n", false, false, hreBadStatusLine},
        {"BlankBeforeColon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", false, false, hreBadHeaderLine},
        {"BlankInName", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false, false, hreBadHeaderLine},
        {"NoColon", "HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n", false, false, hreBadHeaderLine},
        {"EmptyName", "HTTP/1.1 200 OK\r\n: value\r\n\r\n", false, false, hreBadHeaderLine},
        {"NulInValue", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n"s, false, false, hreBadHeaderLine},
        {"StrayCarriageReturn", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", false, false, hreBadHeaderLine},
        {"FoldWithoutHeader", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, false, hreBadHeaderLine},
        {"HeaderLineTooLong", "HTTP/1.1 200 OK\r\nX-A: " + std::string(40, 'v') + "\r\n\r\n", false, true,
         hreHeaderLineTooLong},
        {"TooManyHeaders", "HTTP/1.1 200 OK\r\n" + Repeat("X-A: 1\r\n", 5) + "\r\n", false, true,
         hreTooManyHeaders},
        {"HeadersTooLarge", "HTTP/1.1 200 OK\r\n" + Repeat("X-Header-Name: 0123456789012345\r\n", 4) + "\r\n",
         false, true, hreHeadersTooLarge},
        {"TooManyInterim", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 3) + "HTTP/1.1 200 OK\r\n\r\n", false,
         true, hreTooManyInterimResponses},
        {"DifferentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", false, false,
         hreBadContentLength},
        {"LengthsInTwoLines", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
         false, hreBadContentLength},
        {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false,
         hreBadContentLength},
        {"SignedLength", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", false, false,
         hreBadContentLength},
        {"EmptyLength", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false, false, hreBadContentLength},
        {"OverflowingLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false,
         hreBadContentLength},
        {"LengthOverLimit", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", false, true, hreBodyTooLarge},
        {"ChunkedNotLast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, false,
         hreBadTransferEncoding},
        {"ChunkedTwice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, false,
         hreBadTransferEncoding},
        {"EmptyCodings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\n", false, false,
         hreBadTransferEncoding},
        // Codings this client does not undo: the bytes would reach the caller still encoded.
        {"GzipThenChunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, false,
         hreUnsupportedTransferCoding},
        {"GzipAlone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxyz", false,
         false, hreUnsupportedTransferCoding},
        {"ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false,
         hreBadChunkSize},
        {"ChunkSizeEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false, false,
         hreBadChunkSize},
        {"ChunkSizeJunkAfter", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\n", false, false,
         hreBadChunkSize},
        {"ChunkSizeTooManyDigits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00005\r\nhello\r\n",
         false, true, hreChunkSizeTooLong},
        {"ChunkSizeSixtyFourBits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", false, false,
         hreBodyTooLarge},
        {"ChunkLineTooLong",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(30, 'e') + "\r\nhello\r\n",
         false, true, hreChunkLineTooLong},
        {"ChunkDataWithoutCRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n",
         false, false, hreBadChunkEnd},
        {"ChunksOverLimit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
             "\r\n1\r\n",
         false, true, hreBodyTooLarge},
        {"MostlyFraming",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Repeat("1;pad\r\nx\r\n", 30), false, true,
         hreMostlyFraming},
        {"UntilCloseOverLimit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'b'), true, true,
         hreBodyTooLarge},
        {"TruncatedLengthBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, false,
         hreTruncated},
        {"TruncatedHead", "HTTP/1.1 200 OK\r\nContent-Le", true, false, hreTruncated},
        {"TruncatedChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, false,
         hreTruncated},
        {"ClosedBeforeAnything", "", true, false, hreClosedBeforeResponse},
    };
    return cases;
}

class BadResponses : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadResponses, FailWithTheirReasonAtEverySplitPoint) {
    const BadCase& c = GetParam();
    THTTPReaderLimits limits = c.SmallLimits ? Small() : THTTPReaderLimits{};
    Outcome whole = Read(c.Input, {}, c.Eof, limits);
    // Stops here if the read did not fail, since the reason would then mean nothing and could not
    // serve as the reference for the cuts.
    ASSERT_EQ(whole.State, hrsError) << whole.Describe();
    EXPECT_EQ(whole.Error, c.Error) << HTTPReadErrorText(whole.Error);
    EXPECT_FALSE(HTTPReadErrorText(c.Error).empty());
    // Bad rows carry no request kind, so they are read as answers to a normal request, the default
    // that Read used above.
    ExpectSameAtEverySplit(c.Input, c.Eof, limits, hrkNormal, whole);
}

INSTANTIATE_TEST_SUITE_P(HTTPResponseReader, BadResponses, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HTTPResponseReader, StopsAfterTheHeadAndAtTheEndOfTheResponse) {
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    // Two responses back to back, as on a kept-alive connection, so that reading too far would
    // show.
    const std::string input = first + "abcHTTP/1.1 204 No Content\r\n\r\n";
    THTTPResponseReader reader;
    std::string body;
    reader.OnBody = [&](const uint8_t* p, size_t n) { body.append(reinterpret_cast<const char*>(p), n); };
    // Although the body is already in the input, the first call ends with the head. The caller can
    // thus look at status and headers before any byte reaches OnBody, and has to call again with
    // the rest.
    size_t used = reader.Feed(input);
    EXPECT_EQ(used, first.size()); // the head, before any body byte
    EXPECT_TRUE(reader.HeadComplete());
    EXPECT_TRUE(body.empty());
    // Going on from used hands over the body without repeating the head. Three bytes complete it,
    // and the reader stops there although more input follows.
    used += reader.Feed(std::string_view(input).substr(used));
    EXPECT_TRUE(reader.Done());
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(used, first.size() + 3); // the next response stays with the caller

    // A reader that is done is made ready for the next response by this call; the caller keeps the
    // offset, which the reader does not know.
    reader.Reset();
    body.clear();
    // A 204 has no body, so this time the head alone finishes the response and a single call is
    // enough.
    size_t second = reader.Feed(std::string_view(input).substr(used));
    EXPECT_TRUE(reader.Done());
    EXPECT_EQ(reader.StatusCode(), 204);
    EXPECT_EQ(used + second, input.size());
}

TEST(HTTPResponseReader, RefusesInputForGoodAfterAnError) {
    THTTPResponseReader reader;
    // The second line has no colon and a blank in what would be its name, so it fails as soon as
    // it is complete, with the head still open.
    reader.Feed("HTTP/1.1 200 OK\r\nBad Header\r\n");
    ASSERT_TRUE(reader.Failed());
    // A failed reader takes nothing more, not even well-formed lines. A loop that feeds until its
    // input is used up must therefore check Failed, or it would never end.
    EXPECT_EQ(reader.Feed("X-A: 1\r\n\r\n"), 0u);
    // The end of input must not replace the first reason with a truncation, although the head was
    // never completed.
    reader.FeedEOF();
    EXPECT_EQ(reader.Error(), hreBadHeaderLine);
}

TEST(HTTPResponseReader, NeverHoldsMoreThanALineLimitOfAnEndlessLine) {
    THTTPReaderLimits limits;
    limits.MaxHeaderLineLength = 1024;
    THTTPResponseReader reader(limits);
    // Leaves a header line open, so that everything fed after this belongs to one line with no
    // end.
    reader.Feed("HTTP/1.1 200 OK\r\nX-A: ");
    std::string block(4096, 'v');
    size_t fed = 0;
    // The size bound ends the loop if the reader never refuses. The block size is added besides
    // the returned count, so fed grows even when a call takes nothing.
    while (!reader.Failed() && fed < 1024 * 1024)
        fed += reader.Feed(block) + block.size();
    EXPECT_EQ(reader.Error(), hreHeaderLineTooLong);
    // A refusal in the first block leaves fed at 8192 at most: 4096 for the block and up to 4096
    // for the bytes taken. That is below the bound of 12288, which a reader that took whole blocks
    // would pass in its second round.
    EXPECT_LT(fed, 3 * block.size()); // refused within the first blocks past the limit
}

} // namespace
