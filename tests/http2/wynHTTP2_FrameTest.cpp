/*
 * Feeds hand-built frames to a reading framer and drives writing framers, comparing events, errors
 * and written octets with literal expectations. Reading tests build their input from Frame and
 * Block, pass it through Feed or FeedAll and look at the recorded trace; writing tests collect the
 * blocks given to OnWriteBytes and parse the frame headers or ask the send queue. Blocks meant for
 * one framer must come from one encoder and be encoded in the order they are read, since the HPACK
 * table carries over from block to block. An error of the connection leaves a reader failed for
 * good, while after an error of one stream it goes on with the next call.
 */
#include "http2/wynHTTP2_Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "FrameTestSupport.h"
#include "platform/rtl/Streams.h"
#include "support/ExceptionMessage.h"
#include "support/SplitPoints.h"

namespace wyn {
namespace {

using namespace test;

// Passed to Feed as its `make`: it prepares each fresh framer before the recorder is attached.
auto Server = [](TwynHTTP2_Frame& f) { f.SetFrameRole(h2frServerRead); };
auto Client = [](TwynHTTP2_Frame& f) { f.SetFrameRole(h2frClientRead); };

// The outcome of feeding whole, octet by octet and in random pieces: all three must agree.
template <class Make> Outcome FeedAll(Make make, const TBytes& input) {
    // Only input whose result does not depend on how it is divided may come here. The ping and
    // settings floods are counted per read, so those tests call Feed directly.
    Outcome whole = Feed(make, input, 0);
    Outcome bytes = Feed(make, input, 1);
    Outcome random = Feed(make, input, 2, 7);
    EXPECT_EQ(whole.Trace, bytes.Trace);
    EXPECT_EQ(whole.Error, bytes.Error);
    EXPECT_EQ(whole.Trace, random.Trace);
    EXPECT_EQ(whole.Error, random.Error);
    return whole;
}

// The same form as the Error of an Outcome, so the two can be compared as text.
std::string Err(Th2ErrorCodes c, const std::string& m) {
    return std::to_string(int(c)) + ": " + m;
}

// Each entry takes six octets, a 16-bit identifier and a 32-bit value, high octet first: {5,
// 32768} becomes 00 05 00 00 80 00. Flags of 1 make it an acknowledgement, which the reader
// accepts only without entries.
TBytes Settings(std::initializer_list<std::pair<uint16_t, uint32_t>> entries, uint8_t flags = 0) {
    TBytes p;
    for (auto [id, v] : entries) {
        uint8_t e[6] = {uint8_t(id >> 8), uint8_t(id),     uint8_t(v >> 24),
                        uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        p.insert(p.end(), e, e + 6);
    }
    return Frame(4, flags, 0, p);
}

// Four octets, high one first: the form of error codes, window increments and stream identifiers
// in a payload.
TBytes U32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// ---------------------------------------------------------------------------------------------------
// SETTINGS

TEST(HTTP2Settings, ReadValuesDefaultsAndErrors) {
    // The frame size is tried just outside both ends of its range, at 16383 and 16777216.
    // Identifier 0x0100 is 1 with its octets swapped, so a reader taking them in the wrong order
    // would show table=7. An acknowledgement still prints all values, since the event reports what
    // the reader holds.
    struct Case {
        TBytes Input;
        const char* Expect; // the settings event, or the error
    } cases[] = {
        {Settings({{5, 32768}}), "settings ack=0 table=4096 push=1 streams=2147483647 window=65535 "
                                 "frame=32768 list=2147483647 connect=0"},
        {Settings({{1, 100}, {2, 0}, {3, 10}, {4, 1000}, {6, 8000}, {8, 1}}),
         "settings ack=0 table=100 push=0 streams=10 window=1000 frame=16384 list=8000 connect=1"},
        {Settings({{0x0100, 7}, {7, 1}, {8, 0x0100}}), // unknown identifiers; only the low octet enables
         "settings ack=0 table=4096 push=1 streams=2147483647 window=65535 frame=16384 list=2147483647 "
         "connect=0"},
        {Settings({}, 1), "settings ack=1 table=4096 push=1 streams=2147483647 window=65535 frame=16384 "
                          "list=2147483647 connect=0"},
        {Frame(4, 0, 0, TBytes(7)), "6: SETTINGS FRAME: Payload must be multiple of 6 octets."},
        {Frame(4, 1, 0, TBytes(6)), "6: When Settings FRAME has ACK enabled, payload must be empty."},
        {Settings({{2, 2}}), "1: Invalid value Enable Push"},
        {Settings({{4, 0x80000000u}}), "3: Invalid Initial Window Size"},
        {Settings({{5, 16383}}), "1: Invalid Max Frame Size"},
        {Settings({{5, 16777216}}), "1: Invalid Max Frame Size"},
        {Frame(4, 0, 1, {}), "1: SETTINGS FRAME: Stream Identifier can not be greater than zero."},
    };
    for (const Case& c : cases) {
        Outcome o = FeedAll(Server, c.Input);
        // An error wins over events, and otherwise the last event counts, so one column can hold
        // either expectation.
        std::string got = o.Error.empty() ? (o.Trace.empty() ? "" : o.Trace.back()) : o.Error;
        EXPECT_EQ(got, c.Expect);
    }
}

// A setting left out of a later frame keeps its value: the reader says which ones each frame carried.
TEST(HTTP2Settings, EachFrameSaysWhichSettingsItCarried) {
    TwynHTTP2_Frame r;
    r.SetFrameRole(h2frServerRead);
    // Present is a set of bits, each at the position of its identifier. Settings 4 and 1 give 16 +
    // 2 = 18, setting 3 gives 8, and the unknown 0x0100 leaves no mark. The bits start afresh with
    // each frame, so the acknowledgement gives 0.
    std::vector<uint32_t> present;
    r.OnReadFrameSettings = [&](TObject*, TwynHTTP2_Frame_Settings& f) { present.push_back(f.Present); };
    r.ReadBytes(Settings({{4, 1000}, {1, 0}}) + Settings({{3, 10}, {0x0100, 1}}) + Settings({}, 1));
    EXPECT_EQ(present, (std::vector<uint32_t>{(1u << 4) | (1u << 1), 1u << 3, 0u}));
}

// Every setting of the table, written with a value other than its default, reads back as written and
// reports itself present.
TEST(HTTP2Settings, EveryKnownSettingReadsBackWhatWasWritten) {
    size_t count = 0;
    const TwynHTTP2_SettingInfo* rows = HTTP2Settings(count);
    ASSERT_EQ(count, 7u);
    for (size_t i = 0; i < count; ++i) {
        const TwynHTTP2_SettingInfo& row = rows[i];
        SCOPED_TRACE(row.Name);
        // The writer leaves out a value equal to its default, so the one chosen has to differ: 1
        // where the default is 0, the minimum where the default is already the maximum, and the
        // maximum in all other cases.
        const uint32_t value = row.Default == 0 ? 1 : row.Default == row.Max ? row.Min : row.Max;
        TwynHTTP2_Frame w;
        w.SetFrameRole(h2frServerWrite);
        TBytes out;
        w.OnWriteBytes = [&](TObject*, const TBytes& b) { out = b; };
        row.Set(w.Frame_Settings(), value);
        w.Frame_Settings().WriteBytes();
        // Nine octets of header and six of one entry: exactly this setting was written.
        ASSERT_EQ(out.size(), 9u + 6u);
        TwynHTTP2_Frame r;
        r.SetFrameRole(h2frClientRead);
        uint32_t got = 0;
        bool present = false, others = false;
        r.OnReadFrameSettings = [&](TObject*, TwynHTTP2_Frame_Settings& f) {
            got = row.Get(f);
            present = f.Has(row.Id);
            // Any further bit in the set would mean that the reader counted a setting the frame
            // did not carry.
            others = f.Present != (1u << row.Id);
        };
        r.ReadBytes(out);
        EXPECT_TRUE(present);
        EXPECT_FALSE(others);
        EXPECT_EQ(got, value);
    }
}

TEST(HTTP2Settings, WritesOnlyWhatDiffersFromTheDefaults) {
    TwynHTTP2_Frame w;
    w.SetFrameRole(h2frServerWrite);
    std::vector<TBytes> out;
    w.OnWriteBytes = [&](TObject*, const TBytes& b) { out.push_back(b); };
    w.Frame_Settings().WriteBytes();
    w.Frame_Settings().EnablePush = false;
    w.Frame_Settings().EnableConnectProtocol = true;
    w.Frame_Settings().WriteBytes();
    // The two changed values are still set, yet an acknowledgement must have an empty payload, so
    // the third frame is expected to carry none of them.
    w.Frame_Settings().ACK = true;
    w.Frame_Settings().WriteBytes();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(ToHex(out[0]), "000000040000000000");
    // The length 0x0c is 12, two entries of six octets, written in the order of their identifiers:
    // 2 with 0, then 8 with 1.
    EXPECT_EQ(ToHex(out[1]), "00000c040000000000"
                             "000200000000"
                             "000800000001");
    EXPECT_EQ(ToHex(out[2]), "000000040100000000");
}

// ---------------------------------------------------------------------------------------------------
// Frame header rules

TEST(HTTP2Reader, FrameHeaderRules) {
    TwynHTTP2_HPACK enc;
    // The first block of this encoder, so it can be read on its own. Later blocks from the same
    // encoder may refer to its fields, and are used below only in input where this block comes
    // first.
    TBytes req = Block(enc, GetRequest());
    // The types are numbered DATA 0, HEADERS 1, PRIORITY 2, RST_STREAM 3, SETTINGS 4, PUSH_PROMISE
    // 5, PING 6, GOAWAY 7, WINDOW_UPDATE 8, CONTINUATION 9. Of the flags, 1 is END_STREAM, 4
    // END_HEADERS, 8 PADDED and 0x20 PRIORITY, so 5 is a complete request without a body. Some
    // inputs break two rules, and the message tells which is checked first: "padding too long"
    // sends DATA on a stream that has ended, and still the padding is reported. There 4 octets of
    // padding are announced with only 3 behind the length.
    struct Case {
        const char* Name;
        TBytes Input;
        std::string Error;
    } cases[] = {
        {"data on 0", Frame(0, 1, 0, {}),
         Err(h2erPROTOCOL_ERROR, "DATA FRAME: Stream Identifier can not be zero.")},
        {"headers on 0", Frame(1, 5, 0, req),
         Err(h2erPROTOCOL_ERROR, "HEADER FRAME: Stream Identifier can not be zero.")},
        {"priority on 0", Frame(2, 0, 0, TBytes(5)),
         Err(h2erPROTOCOL_ERROR, "PRIORITY FRAME: Stream Identifier can not be zero.")},
        {"rst on 0", Frame(3, 0, 0, TBytes(4)),
         Err(h2erPROTOCOL_ERROR, "RST_STREAM FRAME: Stream Identifier can not be zero.")},
        {"push on 0", Frame(5, 4, 0, TBytes(4)),
         Err(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Stream Identifier can not be zero.")},
        {"ping on 1", Frame(6, 0, 1, TBytes(8)),
         Err(h2erPROTOCOL_ERROR, "PING FRAME: Stream Identifier can not be greater than zero.")},
        {"goaway on 1", Frame(7, 0, 1, TBytes(8)),
         Err(h2erPROTOCOL_ERROR, "GO AWAY: Stream Identifier can not be greater than zero.")},
        {"continuation on 0", Frame(1, 0, 1, req) + Frame(9, 4, 0, {}),
         Err(h2erPROTOCOL_ERROR, "CONTINUATION FRAME: Stream Identifier can not be zero.")},
        {"ping of 7", Frame(6, 0, 0, TBytes(7)),
         Err(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.")},
        {"too long", Frame(0, 0, 1, TBytes(16385)),
         Err(h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: 16384")},
        {"priority of 4", Frame(1, 5, 1, req) + Frame(2, 0, 1, TBytes(4)),
         Err(h2erFRAME_SIZE_ERROR, "Frame Size Error.")},
        {"rst of 5", Frame(1, 5, 1, req) + Frame(3, 0, 1, TBytes(5)),
         Err(h2erFRAME_SIZE_ERROR, "Frame Size Error.")},
        {"window of 8", Frame(8, 0, 0, TBytes(8)),
         Err(h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.")},
        {"window of 0", Frame(8, 0, 0, U32(0x80000000u)),
         Err(h2erPROTOCOL_ERROR,
             "WINDOW UPDATE FRAME: Window Size Increment must be between 1 and 2147483647.")},
        {"goaway of 7", Frame(7, 0, 0, TBytes(7)), Err(h2erFRAME_SIZE_ERROR, "Frame Size Error.")},
        {"continuation alone", Frame(9, 4, 1, {}),
         Err(h2erPROTOCOL_ERROR, "CONTINUATION frame must be preceded by Frame with no EndHeaders.")},
        {"block interrupted", Frame(1, 0, 1, req) + Frame(6, 0, 0, TBytes(8)),
         Err(h2erPROTOCOL_ERROR,
             "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.")},
        {"block interrupted by headers", Frame(1, 0, 1, req) + Frame(1, 5, 3, req),
         Err(h2erPROTOCOL_ERROR,
             "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.")},
        {"continued elsewhere", Frame(1, 0, 1, req) + Frame(9, 4, 3, {}),
         Err(h2erPROTOCOL_ERROR,
             "CONTINUATION FRAME: Stream Identifier differs from the open header block.")},
        {"unknown type in block", Frame(1, 0, 1, req) + Frame(0x0a, 0, 1, {}),
         Err(h2erPROTOCOL_ERROR, "Unknown frame type inside a header block.")},
        {"lower new stream", Frame(1, 5, 5, req) + Frame(1, 5, 3, Block(enc, GetRequest())),
         Err(h2erPROTOCOL_ERROR, "StreamIdentifier is lower than LAST Stream Received.")},
        {"padding too long", Frame(1, 5, 1, req) + Frame(0, 8, 1, {4, 'a', 0, 0}),
         Err(h2erPROTOCOL_ERROR, "Padding Length is invalid.")},
        {"padded empty", Frame(1, 5, 1, req) + Frame(0, 8, 1, {}),
         Err(h2erPROTOCOL_ERROR, "Padding Length is invalid.")},
        {"depends on itself", Frame(1, 0x25, 1, U32(1) + TBytes{16} + req),
         Err(h2erPROTOCOL_ERROR, "Stream cannot depends on itself.")},
        {"idle data", Frame(0, 1, 1, Text("x")),
         Err(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.")},
        {"idle window", Frame(8, 0, 1, U32(5)),
         Err(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.")},
        {"even stream", Frame(1, 5, 2, req), Err(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.")},
        {"push from a client", Frame(1, 4, 1, req) + Frame(5, 4, 1, U32(2) + Block(enc, GetRequest())),
         Err(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: a client cannot push.")},
        {"data after end", Frame(1, 5, 1, req) + Frame(0, 1, 1, Text("x")),
         Err(h2erSTREAM_CLOSED,
             "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.")},
        {"second block with pseudo-fields",
         Frame(1, 4, 1, req) + Frame(1, 5, 1, TBytes{0x82, 0x87, 0x84, 0x01, 0x01, 'a'}),
         Err(h2erPROTOCOL_ERROR, "TRAILERS cannot hold PSEUDO-HEADER fields.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case with a fresh encoder state where it decodes more than one block.
        Outcome o = FeedAll(Server, c.Input);
        EXPECT_EQ(o.Error, c.Error);
    }
}

TEST(HTTP2Reader, ClientRulesAndPushes) {
    TwynHTTP2_HPACK enc;
    TBytes resp = Block(enc, {{":status", "200"}}); // one block per decoder below
    EXPECT_EQ(FeedAll(Client, Frame(1, 5, 101, resp)).Error,
              Err(h2erPROTOCOL_ERROR, "StreamIdentifier is Unexpected."));
    // Each FeedAll starts with fresh framers whose tables are empty, so its blocks need an encoder
    // of their own. The promise and the pushed response go to the same framer and are encoded in
    // the order it reads them.
    TwynHTTP2_HPACK enc2;
    // A PUSH_PROMISE payload starts with the promised identifier, and the header block follows it.
    TBytes push = U32(2) + Block(enc2, {{":method", "GET"}, {":path", "/style.css"}});
    TBytes pushed = Block(enc2, {{":status", "200"}});
    // The promise arrives on stream 1, while the response comes on the promised stream 2 and needs
    // no request there. Four events follow: the promise, the headers, the data and the finished
    // stream.
    Outcome o = FeedAll(Client, Frame(5, 4, 1, push) + Frame(1, 4, 2, pushed) + Frame(0, 1, 2, Text("css")));
    EXPECT_EQ(o.Error, "");
    ASSERT_EQ(o.Trace.size(), 4u);
    EXPECT_EQ(o.Trace[0], "push 2 :method=GET,:path=/style.css");
    EXPECT_EQ(o.Trace[3], "stream 2 body=css");
    TwynHTTP2_HPACK enc3;
    // Streams opened by a server are even, so a promise of stream 3 is refused.
    EXPECT_EQ(
        FeedAll(Client, Frame(5, 4, 1, U32(3) + Block(enc3, {{":path", "/"}}))).Error,
        Err(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Promised Stream Identifier has the wrong parity."));
    TwynHTTP2_HPACK enc4;
    EXPECT_EQ(FeedAll(Client, Frame(1, 5, 1, Block(enc4, {{":method", "GET"}}))).Error,
              Err(h2erPROTOCOL_ERROR, "PSEUDO-HEADER :status not found."));
    // :protocol belongs to requests only.
    TwynHTTP2_HPACK enc5;
    EXPECT_EQ(
        FeedAll(Client, Frame(1, 5, 1, Block(enc5, {{":status", "200"}, {":protocol", "websocket"}}))).Error,
        Err(h2erPROTOCOL_ERROR, "PSEUDO-HEADER field is Unknown."));
}

// The encoder writes whatever fields it is given, which is what lets the test produce forbidden
// blocks. Order and values are judged while the fields arrive, missing ones only at the end:
// {":method", "get"} alone lacks three other fields, yet the bad value is what gets reported. The
// path "*" is accepted for OPTIONS only, and ":protocol" for CONNECT only.
TEST(HTTP2Reader, HeaderBlockValidation) {
    struct Case {
        Fields Headers;
        std::string Error;
    } cases[] = {
        {{{":method", "GET"}, {"accept", "*/*"}, {":path", "/"}},
         "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        {{{":method", "GET"},
          {":scheme", "https"},
          {":path", "/"},
          {":authority", "a"},
          {"connection", "close"}},
         "CONNECTION HEADER fields are not allowed."},
        {{{":method", "GET"},
          {":scheme", "https"},
          {":path", "/"},
          {":authority", "a"},
          {"Content-Type", "x"}},
         "HEADER name cannot contain UPPERCASE letters."},
        {{{":method", "get"}}, "PSEUDO-HEADER :method value \"get\" is invalid."},
        {{{":method", "GET"}, {":path", ""}}, "PSEUDO-HEADER :path value \"\" is invalid."},
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}, {"te", "gzip"}},
         "TE HEADER must not contain any value other than \"trailers\"."},
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, "PSEUDO-HEADER :authority not found."},
        {{{":scheme", "https"}, {":path", "/"}, {":authority", "a"}}, "PSEUDO-HEADER :method not found."},
        {{{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}},
         "PSEUDO-HEADER field cannot be duplicated."},
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}, {":status", "200"}},
         "PSEUDO-HEADER field is Unknown."},
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}, {"te", "trailers"}},
         ""},
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "index.html"}, {":authority", "a"}},
         "PSEUDO-HEADER :path value \"index.html\" is invalid."},
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "*"}, {":authority", "a"}},
         "PSEUDO-HEADER :path value \"*\" is invalid."},
        {{{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}, {":authority", "a"}}, ""},
        {{{":method", "GET"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":path", "/"},
          {":authority", "a"}},
         "PSEUDO-HEADER :protocol value \"websocket\" is invalid."},
        // An extended CONNECT names the protocol it opens.
        {{{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":path", "/"},
          {":authority", "a"}},
         ""},
    };
    for (const Case& c : cases) {
        // A new encoder for each case, as each goes to framers with empty tables.
        TwynHTTP2_HPACK enc;
        Outcome o = FeedAll(Server, Frame(1, 5, 1, Block(enc, c.Headers)));
        EXPECT_EQ(o.Error, c.Error.empty() ? "" : Err(h2erPROTOCOL_ERROR, c.Error));
    }
}

// Floods end the connection with ENHANCE_YOUR_CALM; as much as the limit allows is read as usual.
TEST(HTTP2Reader, FloodsAreRefusedAtTheirLimits) {
    // Repeats the same octets, so it suits only frames without a header block or ones read in the
    // same way each time.
    auto repeat = [](const TBytes& aFrames, int aTimes) {
        TBytes out;
        for (int i = 0; i < aTimes; ++i)
            out = out + aFrames;
        return out;
    };
    auto pairs = [](int aCount) { // a stream opened and reset by the peer, again and again
        TwynHTTP2_HPACK enc;
        TBytes out;
        for (int i = 0; i < aCount; ++i)
            out = out + Frame(1, 5, uint32_t(1 + 2 * i), Block(enc, GetRequest())) +
                  Frame(3, 0, uint32_t(1 + 2 * i), U32(h2erCANCEL));
        return out;
    };
    TwynHTTP2_HPACK enc;
    const TBytes post = Block(enc, PostRequest());
    const TBytes ping = Frame(6, 0, 0, TBytes(8));
    // Cuts the block so that exactly aContinuations CONTINUATION frames follow the HEADERS:
    // continued(8) puts octet 0 into HEADERS, octets 1 to 7 into seven frames and the rest into an
    // eighth with END_HEADERS. The block must be longer than aContinuations, as an empty
    // CONTINUATION is refused by itself.
    auto continued = [&](int aContinuations) {
        TBytes out = Frame(1, 0, 1, TBytes(post.begin(), post.begin() + 1));
        for (int i = 1; i < aContinuations; ++i)
            out = out + Frame(9, 0, 1, {post[size_t(i)]});
        return out + Frame(9, 4, 1, TBytes(post.begin() + aContinuations, post.end()));
    };
    std::vector<std::pair<uint16_t, uint32_t>> entries(33, {1, 4096});
    TBytes settings33, settings32;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Setting 1 with the value 0x1000, which is 4096. The entry is valid each time, so only
        // their number can be the reason for a refusal.
        TBytes e = {0, 1, 0, 0, 16, 0};
        settings33 = settings33 + e;
        if (i < 32) settings32 = settings32 + e;
    }
    // Without END_STREAM such a frame has no effect at all, yet costs the reader work; that is why
    // these are counted.
    const TBytes emptyData = Frame(0, 0, 1, {});
    struct Case {
        const char* Name;
        TBytes Input;
        bool Split; // fed in pieces too (the answers owed count per read, so that case is not)
        std::string Error;
    } cases[] = {
        {"1000 pings", repeat(ping, 1000), false, ""},
        {"1001 pings", repeat(ping, 1001), false,
         Err(h2erENHANCE_YOUR_CALM, "Too many PING or SETTINGS frames to answer.")},
        {"1001 settings", repeat(Frame(4, 0, 0, {}), 1001), false,
         Err(h2erENHANCE_YOUR_CALM, "Too many PING or SETTINGS frames to answer.")},
        {"32 entries", Frame(4, 0, 0, settings32), true, ""},
        {"33 entries", Frame(4, 0, 0, settings33), true,
         Err(h2erENHANCE_YOUR_CALM, "SETTINGS FRAME: too many entries.")},
        {"8 continuations", continued(8), true, ""},
        {"9 continuations", continued(9), true,
         Err(h2erENHANCE_YOUR_CALM, "CONTINUATION FRAME: too many, or empty, for one header block.")},
        {"empty continuation", Frame(1, 0, 1, post) + Frame(9, 0, 1, {}), true,
         Err(h2erENHANCE_YOUR_CALM, "CONTINUATION FRAME: too many, or empty, for one header block.")},
        {"100 empty data", Frame(1, 4, 1, post) + repeat(emptyData, 100) + Frame(0, 1, 1, Text("x")), true,
         ""},
        {"101 empty data", Frame(1, 4, 1, post) + repeat(emptyData, 101), true,
         Err(h2erENHANCE_YOUR_CALM, "DATA FRAME: too many empty frames.")},
        {"1000 resets", pairs(1000), true, ""},
        {"2000 resets", pairs(2000), false,
         Err(h2erENHANCE_YOUR_CALM, "RST_STREAM FRAME: streams reset too fast.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ((c.Split ? FeedAll(Server, c.Input) : Feed(Server, c.Input, 0)).Error, c.Error);
    }
    // The answers owed count per read: the same pings over two reads are no flood.
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    // Neither call may throw. Together the two reads hold 2000 pings, twice what one read may
    // bring.
    f.ReadBytes(repeat(ping, 1000));
    f.ReadBytes(repeat(ping, 1000));
}

// A body stops at MaxBodySize: the stream that would grow beyond it, or that announces more, is refused
// alone and forgotten with what it held; a body of exactly the limit is delivered.
TEST(HTTP2Reader, ABodyBeyondMaxBodySizeRefusesItsStream) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    f.SetMaxBodySize(1000);
    Recorder r;
    r.Attach(f);
    std::vector<std::pair<int32_t, detail::TH2Error>> refused;
    // An error of one stream leaves ReadBytes by an exception while later frames of the same input
    // are still waiting in the reader. Calling again with nothing new goes on with them, until a
    // call returns normally. An error of the whole connection fails the assertion and ends the
    // loop.
    auto read = [&](const TBytes& in) {
        for (bool first = true;; first = false) {
            try {
                f.ReadBytes(first ? in : TBytes());
                return;
            } catch (const TwynHTTP2Exception& e) {
                ASSERT_EQ(e.ErrorResponse, h2errRST_STREAM) << e.Message();
                refused.emplace_back(e.StreamIdentifier, e.Reason);
            }
        }
    };
    // The limit is tried through content-length: 1001 is refused as soon as the HEADERS are read,
    // before any DATA, while 1000 is exactly allowed.
    Fields announced = PostRequest(), exact = PostRequest();
    announced.push_back({"content-length", "1001"});
    exact.push_back({"content-length", "1000"});
    // Encoded in the order the reader meets them. The block of refused stream 3 still has to be
    // decoded, because the block of stream 5 may refer to table entries it added.
    const TBytes b1 = Block(enc, PostRequest()), b3 = Block(enc, announced), b5 = Block(enc, exact);
    // No length is announced here, so the excess shows only at the second frame, where 600 + 600
    // passes 1000. The stream and the 600 octets already held must then be gone.
    read(Frame(1, 4, 1, b1) + Frame(0, 0, 1, TBytes(600, 'a')) + Frame(0, 0, 1, TBytes(600, 'b')));
    EXPECT_EQ(f.Streams().Count(), 0);
    EXPECT_EQ(f.ReadStreamFrames().Count(), 0);
    r.Trace.clear();
    read(Frame(0, 1, 1, TBytes(600, 'c'))); // already on its way: dropped
    EXPECT_TRUE(r.Trace.empty());
    read(Frame(1, 4, 3, b3) + Frame(1, 4, 5, b5) + Frame(0, 1, 5, TBytes(1000, 'd')));
    EXPECT_EQ(refused, (std::vector<std::pair<int32_t, detail::TH2Error>>{{1, detail::h2eBodyTooLarge},
                                                                          {3, detail::h2eBodyTooLarge}}));
    ASSERT_FALSE(r.Trace.empty());
    EXPECT_EQ(r.Trace.back(), "stream 5 body=" + std::string(1000, 'd'));
    EXPECT_EQ(f.HeldBodyBytes(), 0);
}

// All bodies being gathered together stop at MaxBodiesSize: the stream whose DATA would pass it is
// refused, and what is held falls back as bodies complete.
TEST(HTTP2Reader, BodiesGatheredTogetherStopAtMaxBodiesSize) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    // Each body stays below its own limit of 1000, so only the common limit of 1500 can refuse
    // one: 800 + 800 is 1600.
    f.SetMaxBodySize(1000);
    f.SetMaxBodiesSize(1500);
    Recorder r;
    r.Attach(f);
    const TBytes b1 = Block(enc, PostRequest()), b3 = Block(enc, PostRequest()),
                 b5 = Block(enc, PostRequest());
    f.ReadBytes(Frame(1, 4, 1, b1) + Frame(1, 4, 3, b3) + Frame(0, 0, 1, TBytes(800, 'a')));
    EXPECT_EQ(f.HeldBodyBytes(), 800);
    try {
        f.ReadBytes(Frame(0, 0, 3, TBytes(800, 'b')));
        FAIL();
    } catch (const TwynHTTP2Exception& e) {
        EXPECT_EQ(e.Reason, detail::h2eBodyTooLarge);
        EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
        EXPECT_EQ(e.StreamIdentifier, 3);
    }
    // The refused octets were not added, and stream 1 keeps what it had.
    EXPECT_EQ(f.HeldBodyBytes(), 800);
    // 800 + 100 completes the body. Once delivered it no longer counts, although our answer on
    // stream 1 has not ended.
    f.ReadBytes(Frame(0, 1, 1, TBytes(100, 'c')));
    EXPECT_EQ(f.HeldBodyBytes(), 0);
    EXPECT_EQ(r.Trace.back(), "stream 1 body=" + std::string(800, 'a') + std::string(100, 'c'));
    f.ReadBytes(Frame(1, 4, 5, b5) + Frame(0, 0, 5, TBytes(900, 'd')));
    EXPECT_EQ(f.HeldBodyBytes(), 900);
    // Our side is already done with stream 5 when the reset arrives, so the 900 octets have to go
    // with the reset itself.
    f.StreamSendEnded(5);
    f.ReadBytes(Frame(3, 0, 5, U32(h2erCANCEL))); // the peer gives up: what it sent goes
    EXPECT_EQ(f.HeldBodyBytes(), 0);
}

// A field that no field may be (a CR, LF or NUL in its value, blanks around it, a blank or "=" in its
// name) refuses its stream alone: nothing of it is delivered, and the next stream is read as usual.
TEST(HTTP2Reader, AFieldWithAForbiddenCharacterRefusesItsStream) {
    // Each entry is added to an otherwise valid request. The string with the NUL needs its length,
    // 4, since the literal alone would end before that character. Control characters matter
    // because a CR LF inside a value could be taken for the start of another field by whoever
    // writes the fields out as text.
    const std::pair<std::string, std::string> bad[] = {
        {"x-a", "one\r\nx-injected: yes"},
        {"x-a", "one\nx"},
        {"x-a", std::string("nul\0", 4)},
        {"x-a", " padded"},
        {"x-a", "padded\t"},
        {"x-role=admin", "v"},
        {"x a", "b"},
        {":pa th", "/"},
        {"x-\x7f", "v"},
    };
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(name + ": " + value);
        TwynHTTP2_HPACK enc;
        Fields fields = GetRequest();
        fields.push_back({name, value});
        // Both blocks come from one encoder, the bad one first. The reader must therefore decode
        // the refused block to its end, or its table would no longer match when the second block
        // refers to it.
        const TBytes first = Block(enc, fields), second = Block(enc, GetRequest());
        const TBytes in = Frame(1, 5, 1, first) + Frame(1, 5, 3, second);
        // The input is tried at many cuts, so the bad field may itself be divided between two
        // reads.
        ForEachSplit(
            std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), [&](const TSplit& split) {
                TwynHTTP2_Frame f;
                f.SetFrameRole(h2frServerRead);
                Recorder r;
                r.Attach(f);
                std::vector<int32_t> reset;
                for (size_t i = 0; i < split.Pieces.size(); ++i) {
                    TBytes piece(split.Pieces[i].begin(), split.Pieces[i].end());
                    // Goes on after a stream error with an empty read, so that the frames behind
                    // it in the same piece are still handled. This flag hides the block of the
                    // same name outside the lambda.
                    for (bool first = true;; first = false) {
                        try {
                            f.ReadBytes(first ? piece : TBytes());
                            break;
                        } catch (const TwynHTTP2Exception& e) {
                            ASSERT_EQ(e.ErrorResponse, h2errRST_STREAM) << split.Name << ": " << e.Message();
                            EXPECT_EQ(e.ErrorCode, h2erPROTOCOL_ERROR);
                            reset.push_back(e.StreamIdentifier);
                        }
                    }
                }
                EXPECT_EQ(reset, (std::vector<int32_t>{1})) << split.Name;
                ASSERT_FALSE(r.Trace.empty()) << split.Name;
                // The first event of all belongs to stream 3, so nothing of stream 1 was reported
                // before its refusal.
                EXPECT_EQ(r.Trace.front().rfind("headers 3 ", 0), 0u)
                    << split.Name << ": " << r.Trace.front();
            });
    }
}

// ---------------------------------------------------------------------------------------------------
// Where the reader holds to RFC 7540

TEST(HTTP2Reader, DataOfAnOlderStreamAfterANewerHeadersIsMultiplexing) {
    TwynHTTP2_HPACK enc;
    TBytes b1 = Block(enc, PostRequest()), b3 = Block(enc, PostRequest());
    // Both requests are open before either body arrives, and the bodies then come in the order 1,
    // 3. DATA for stream 1 after the HEADERS of stream 3 must not be taken for a frame on an old
    // stream.
    TBytes in =
        Frame(1, 4, 1, b1) + Frame(1, 4, 3, b3) + Frame(0, 1, 1, Text("one")) + Frame(0, 1, 3, Text("three"));
    Outcome o = FeedAll(Server, in);
    EXPECT_EQ(o.Error, "");
    EXPECT_NE(std::find(o.Trace.begin(), o.Trace.end(), "stream 1 body=one"), o.Trace.end());
    EXPECT_NE(std::find(o.Trace.begin(), o.Trace.end(), "stream 3 body=three"), o.Trace.end());
}

TEST(HTTP2Reader, PaddingAndPriorityComeOffEachFrameBeforeJoining) {
    TwynHTTP2_HPACK enc;
    TBytes block = Block(enc, PostRequest());
    // Padded HEADERS with priority, then a CONTINUATION with the rest of the block.
    TBytes first(block.begin(), block.begin() + 5), rest(block.begin() + 5, block.end());
    // The payload in wire order: padding length 3, the dependency with its exclusive bit set,
    // weight 42, five octets of the block, three octets of padding. If padding or priority stayed
    // in, the joined block could not be decoded. The trace shows dep=7, so the exclusive bit is
    // taken off, and the weight as it was sent.
    TBytes headers = TBytes{3} + U32(0x80000000u | 7) + TBytes{42} + first + TBytes(3, 0);
    // Flags 0x28 are PADDED and PRIORITY without END_HEADERS, so the block goes on. The two DATA
    // frames have 2 and 5 octets of padding, and only "ab" and "cd" may reach the body; flags 9 on
    // the second also end the stream.
    TBytes in = Frame(1, 0x28, 1, headers) + Frame(9, 4, 1, rest) +
                Frame(0, 8, 1, TBytes{2} + Text("ab") + TBytes(2, 0)) +
                Frame(0, 9, 1, TBytes{5} + Text("cd") + TBytes(5, 0));
    Outcome o = FeedAll(Server, in);
    EXPECT_EQ(o.Error, "");
    ASSERT_GE(o.Trace.size(), 3u);
    // The CONTINUATION is reported before the HEADERS, whose event waits until the block is
    // complete and its fields can be read.
    EXPECT_EQ(o.Trace[0], "continuation 1 eh=1");
    EXPECT_EQ(o.Trace[1], "headers 1 es=0 dep=7 w=42 :method=POST,:scheme=https,:path=/up,:authority=a.test");
    EXPECT_EQ(o.Trace.back(), "stream 1 body=abcd");
}

TEST(HTTP2Reader, HeadersWithContinuationDecideByTheirOwnFlags) {
    TwynHTTP2_HPACK enc;
    TBytes get = Block(enc, GetRequest());
    TBytes post = Block(enc, PostRequest());
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    Recorder r;
    r.Attach(f);
    // The test owns this stream and lends it to the reader, which writes the body into it instead
    // of gathering it.
    TMemoryStream body;
    int created = 0, done = 0;
    f.OnReadCreatePostStream = [&](TObject*, const TStrings&, TStream*& s) {
        ++created;
        s = &body;
    };
    // Counts only if the reader hands back the very stream it was given.
    f.OnReadDonePostStream = [&](TObject*, const TStrings&, TStream* s) { done += s == &body; };
    // GET with END_STREAM on the HEADERS frame: complete when its CONTINUATION ends the block.
    f.ReadBytes(Frame(1, 1, 1, TBytes(get.begin(), get.begin() + 2)) +
                Frame(9, 4, 1, TBytes(get.begin() + 2, get.end())));
    // END_STREAM stood on the HEADERS, not on the CONTINUATION, so the reader had to remember it
    // until the block ended.
    EXPECT_EQ(r.Trace.back(), "stream 1 body=");
    // POST without END_STREAM: waits for its body, which goes into the stream the owner gave.
    f.ReadBytes(Frame(1, 0, 3, TBytes(post.begin(), post.begin() + 3)) +
                Frame(9, 4, 3, TBytes(post.begin() + 3, post.end())));
    // One in total: the GET before it asked for no stream.
    EXPECT_EQ(created, 1);
    // The last event may be anything but a finished stream, since the body is still to come.
    EXPECT_NE(r.Trace.back().rfind("stream", 0), 0u);
    f.ReadBytes(Frame(0, 0, 3, Text("hello ")) + Frame(0, 1, 3, Text("world")));
    EXPECT_EQ(done, 1);
    TBytes got = body.ToBytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello world");
}

TEST(HTTP2Reader, AccumulatedHeaderBlockIsBounded) {
    TwynHTTP2_HPACK enc;
    TBytes block = Block(enc, GetRequest());
    // The first block is left open. Five CONTINUATION frames stay below the limit on their number,
    // which is 8, and each keeps to the frame size, so only the total of the block can be refused.
    // Every octet 0x82 is a complete indexed field, so the block is large but well-formed.
    TBytes in = Frame(1, 0, 1, block);
    for (int i = 0; i < 5; ++i)
        in = in + Frame(9, 0, 1, TBytes(16000, 0x82)); // 80 kB of indexed fields
    Outcome o = FeedAll(Server, in);
    EXPECT_EQ(o.Error, Err(h2erCOMPRESSION_ERROR, "HEADER FRAME: header block larger than allowed."));
}

// No limit is set on the framer here. The streams have the identifiers 1 to 299, and all 150 are
// open at the same time.
TEST(HTTP2Reader, ConcurrentStreamsUnlimitedByDefault) {
    TwynHTTP2_HPACK enc;
    TBytes in;
    for (int i = 0; i < 150; ++i)
        in = in + Frame(1, 4, uint32_t(1 + 2 * i), Block(enc, PostRequest()));
    EXPECT_EQ(Feed(Server, in, 0).Error, "");
}

// Beyond the limit each new stream is refused on its own (REFUSED_STREAM) and the connection goes on:
// what the peer still sends on a refused stream is dropped, and a stream that ends makes room.
TEST(HTTP2Reader, StreamsBeyondTheLimitAreRefusedOneByOne) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    f.SetMaxConcurrentStreams(100);
    Recorder r;
    r.Attach(f);
    std::vector<int32_t> refused;
    // Reads on after each refusal with an empty call, because the frames behind the refused one
    // are still in the reader.
    auto read = [&](const TBytes& in) {
        for (bool first = true;; first = false) {
            try {
                f.ReadBytes(first ? in : TBytes());
                return;
            } catch (const TwynHTTP2Exception& e) {
                ASSERT_EQ(e.ErrorResponse, h2errRST_STREAM) << e.Message();
                EXPECT_EQ(e.ErrorCode, h2erREFUSED_STREAM);
                refused.push_back(e.StreamIdentifier);
            }
        }
    };
    TBytes in;
    // The first 100 streams are 1 to 199, which leaves 201, 203 and 205 beyond the limit. Their
    // blocks come from the same encoder as the others, so they have to be decoded although the
    // streams are refused.
    for (int i = 0; i < 103; ++i)
        in = in + Frame(1, 4, uint32_t(1 + 2 * i), Block(enc, PostRequest()));
    read(in);
    EXPECT_EQ(refused, (std::vector<int32_t>{201, 203, 205}));
    EXPECT_EQ(f.Streams().Count(), 100);
    EXPECT_EQ(f.ReadStreamFrames().Count(), 100);
    r.Trace.clear();
    // A body already on its way to a refused stream: dropped, no event, no error.
    read(Frame(0, 1, 203, Text("late")));
    EXPECT_TRUE(r.Trace.empty()) << r.Trace.front();
    // The request of stream 1 ends here and our answer with the next call. Only both together free
    // its place, which stream 207 then takes: the count is 100 again and no refusal is added.
    read(Frame(0, 1, 1, Text("x")));
    f.StreamSendEnded(1);
    read(Frame(1, 4, 207, Block(enc, PostRequest())));
    EXPECT_EQ(refused.size(), 3u);
    ASSERT_NE(f.GetStreamResponse(207), nullptr);
    EXPECT_EQ(f.Streams().Count(), 100);
}

TEST(HTTP2Reader, ContentLengthMustMatchTheBody) {
    TwynHTTP2_HPACK enc;
    Fields h = PostRequest();
    h.push_back({"content-length", "5"});
    TBytes b1 = Block(enc, h);
    // Four octets where five were announced: the difference is certain only when END_STREAM
    // arrives.
    EXPECT_EQ(FeedAll(Server, Frame(1, 4, 1, b1) + Frame(0, 1, 1, Text("four"))).Error,
              Err(h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not equal the DATA frame payload length"));
    // The same fields again, but for new framers, so with a new encoder. Now 3 + 2 octets in two
    // frames make up the 5, which shows that the sum is compared and not a single frame.
    TwynHTTP2_HPACK enc2;
    TBytes b2 = Block(enc2, h);
    EXPECT_EQ(
        FeedAll(Server, Frame(1, 4, 1, b2) + Frame(0, 0, 1, Text("fou")) + Frame(0, 1, 1, Text("rr"))).Error,
        "");
}

// A second block after the body is the message's trailers: the request is delivered with its own fields
// and body; trailers holding pseudo-fields, or not ending the stream, refuse that stream only.
TEST(HTTP2Reader, TrailersEndTheMessageAndHoldRegularFieldsOnly) {
    // The bad cases differ from the good one in a single point, the field or the END_STREAM flag,
    // so the reason names that rule alone.
    struct Case {
        const char* Name;
        Fields Trailers;
        uint8_t Flags;           // of the trailers' HEADERS
        detail::TH2Error Reason; // h2eNone: delivered
    };
    const Case cases[] = {
        {"regular fields", {{"x-trailer", "t"}}, 5, detail::h2eNone},
        {"pseudo-field", {{":path", "/other"}}, 5, detail::h2eTrailersPseudo},
        {"not ending the stream", {{"x-trailer", "t"}}, 4, detail::h2eTrailersNotEnding},
    };
    for (const Case& c : cases) {
        TwynHTTP2_HPACK enc;
        Fields h = PostRequest();
        // The announced length covers "body" only; the trailers do not count toward it.
        h.push_back({"content-length", "4"});
        const TBytes request = Frame(1, 4, 1, Block(enc, h)); // encoded first: the blocks share a table
        const TBytes input =
            request + Frame(0, 0, 1, Text("body")) + Frame(1, c.Flags, 1, Block(enc, c.Trailers));
        TwynHTTP2_Frame f;
        f.SetFrameRole(h2frServerRead);
        Recorder r;
        r.Attach(f);
        // Stays h2eNone when nothing is thrown, which is the expectation for good trailers.
        detail::TH2Error reason = detail::h2eNone;
        try {
            f.ReadBytes(input);
        } catch (const TwynHTTP2Exception& e) {
            EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM) << c.Name;
            EXPECT_EQ(e.ErrorCode, h2erPROTOCOL_ERROR) << c.Name;
            EXPECT_EQ(e.StreamIdentifier, 1) << c.Name;
            reason = e.Reason;
        }
        EXPECT_EQ(reason, c.Reason) << c.Name;
        // The line must show the body, and it may appear only when the trailers were accepted: a
        // refused message is not delivered in part.
        const bool delivered =
            std::find(r.Trace.begin(), r.Trace.end(), "stream 1 body=body") != r.Trace.end();
        EXPECT_EQ(delivered, c.Reason == detail::h2eNone) << c.Name;
    }
}

// DATA beyond the window this side granted: past a stream's window that stream is refused
// (FLOW_CONTROL_ERROR), past the connection's the connection fails; exactly the window is allowed.
TEST(HTTP2FlowControl, DataBeyondTheGrantedWindowIsAFlowControlError) {
    struct Case {
        const char* Name;
        std::vector<std::pair<int32_t, size_t>> Data; // stream, octets; streams 1 and 3 are open
        bool Credits;                                 // a writer is attached, so consumed DATA is credited
        Th2ErrorResponse Response;                    // how the failure is answered, when one is due
        detail::TH2Error Reason;                      // h2eNone: all read
    };
    // In the stream cases the window is 1000, and 400 + 601 passes it by one. This expects that
    // the first 400 octets have not been credited yet. In the connection cases 3 * 16384 + 16383
    // is exactly 65535, the default, and one octet more is too many. Each stream then has at most
    // 32768 octets, far below its own window, so only the connection's rule can answer.
    const Case cases[] = {
        {"stream window exactly used", {{1, 400}, {1, 600}}, true, h2errRST_STREAM, detail::h2eNone},
        {"stream window passed",
         {{1, 400}, {1, 601}},
         true,
         h2errRST_STREAM,
         detail::h2eStreamWindowExceeded},
        {"connection window exactly used",
         {{1, 16384}, {3, 16384}, {1, 16384}, {3, 16383}},
         false,
         h2errGO_AWAY,
         detail::h2eNone},
        {"connection window passed",
         {{1, 16384}, {3, 16384}, {1, 16384}, {3, 16384}},
         false,
         h2errGO_AWAY,
         detail::h2eConnectionWindowExceeded},
    };
    for (const Case& c : cases) {
        TwynHTTP2_HPACK enc;
        TwynHTTP2_Frame f;
        f.SetFrameRole(h2frServerRead);
        // The stream cases grant each stream 1000 octets (acknowledged), the connection cases the default.
        if (c.Credits) {
            // A smaller window binds the peer only once it has acknowledged it, hence the second
            // call.
            f.SetReceiveWindowSize(1000);
            f.ReceiveWindowAcknowledged();
        }
        Recorder r;
        r.Attach(f);
        // Attach has just installed a writer, so this has to come after it. Without a writer no
        // WINDOW_UPDATE can go out, and the connection window only shrinks.
        if (!c.Credits) f.OnWriteBytes = nullptr;
        TBytes input = Frame(1, 4, 1, Block(enc, PostRequest()));
        input = input + Frame(1, 4, 3, Block(enc, PostRequest())); // after the first: it indexes it
        for (auto [stream, size] : c.Data)
            input = input + Frame(0, 0, uint32_t(stream), TBytes(size, 'x'));
        detail::TH2Error reason = detail::h2eNone;
        try {
            f.ReadBytes(input);
        } catch (const TwynHTTP2Exception& e) {
            // Checked only when something was thrown; the comparison of the reason below catches
            // an error that failed to come.
            EXPECT_EQ(e.ErrorResponse, c.Response) << c.Name;
            EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR) << c.Name << ": " << e.Message();
            reason = e.Reason;
        }
        EXPECT_EQ(reason, c.Reason) << c.Name;
    }
}

TEST(HTTP2Reader, ReservedBitsAreMasked) {
    TwynHTTP2_HPACK enc;
    TBytes b1 = Block(enc, PostRequest());
    // The top bit is set in four places: both stream identifiers, the increment and GOAWAY's last
    // stream. The reader must see stream 1, the increment 0x10, which is 16, and stream 3. Left
    // in, the bit would make the identifier negative or the increment far too large.
    TBytes in = Frame(1, 4, 0x80000001u, b1) + Frame(8, 0, 0x80000001u, U32(0x80000010u)) +
                Frame(7, 0, 0, U32(0x80000003u) + U32(0) + Text("bye"));
    Outcome o = FeedAll(Server, in);
    EXPECT_EQ(o.Error, "");
    ASSERT_EQ(o.Trace.size(), 3u);
    EXPECT_EQ(o.Trace[1], "window 1 16");
    EXPECT_EQ(o.Trace[2], "goaway 3 0 bye");
}

TEST(HTTP2Reader, UnknownFramesAreSkippedAndAFailedReaderStaysFailed) {
    TwynHTTP2_HPACK enc;
    // The unknown frame has all flags set and names a stream that was never opened. Neither may
    // matter: it leaves no event, and the ping behind it is read from the right place.
    TBytes in = Frame(0x0a, 0xff, 5, Text("whatever")) + Frame(6, 0, 0, Text("12345678"));
    Outcome o = FeedAll(Server, in);
    EXPECT_EQ(o.Trace, (std::vector<std::string>{"ping ack=0 3132333435363738"}));
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { f.ReadBytes(Frame(0, 1, 0, {})); }),
              "DATA FRAME: Stream Identifier can not be zero.");
    // This ping is valid, yet the reader repeats its first error. After a failed connection its
    // state means nothing any more, so it must not go on.
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { f.ReadBytes(Frame(6, 0, 0, TBytes(8))); }),
              "DATA FRAME: Stream Identifier can not be zero.");
    // HPACK's failures reach the owner as a COMPRESSION_ERROR of the connection.
    EXPECT_EQ(FeedAll(Server, Frame(1, 5, 1, TBytes{0xbe})).Error,
              Err(h2erCOMPRESSION_ERROR, "Table Header item not found."));
}

TEST(HTTP2Reader, FragmentedDataModes) {
    TwynHTTP2_HPACK enc;
    TBytes b1 = Block(enc, PostRequest());
    TBytes in = Frame(1, 4, 1, b1) + Frame(0, 0, 1, Text("ab")) + Frame(0, 1, 1, Text("cd"));
    auto mode = [](Th2FragmentedData d) {
        // The mode is captured by value, as the returned function is used after this one has
        // ended.
        return [d](TwynHTTP2_Frame& f) {
            f.SetFrameRole(h2frServerRead);
            f.SetFragmentedData(d);
        };
    };
    // The first event, the headers, is skipped. With fragments only, the body is not gathered: the
    // data event of the last frame shows just "cd", and no finished stream is reported.
    auto only = FeedAll(mode(h2fdOnlyFragmented), in).Trace;
    EXPECT_EQ(std::vector<std::string>(only.begin() + 1, only.end()),
              (std::vector<std::string>{"fragment 1 ab", "data 1 es=1 cd", "fragment 1 cd"}));
    // Here both are given: each piece as it comes and the whole body at the end.
    auto all = FeedAll(mode(h2fdAll), in).Trace;
    EXPECT_EQ(all.back(), "stream 1 body=abcd");
    EXPECT_EQ(all[1], "fragment 1 ab");
}

// ---------------------------------------------------------------------------------------------------
// Stream lifetime

TEST(HTTP2Streams, AStreamEndedBothWaysIsForgottenAndLateFramesAreJudgedAsClosed) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    Recorder r;
    r.Attach(f);
    f.ReadBytes(Frame(1, 4, 1, Block(enc, PostRequest())) + Frame(0, 1, 1, Text("x")));
    ASSERT_NE(f.GetStreamResponse(1), nullptr);
    // The peer has ended its side and we have not, so the record stays for our answer.
    EXPECT_EQ(f.GetStreamResponse(1)->StreamState, h2ssHalfClosedRemote);
    f.StreamSendEnded(1); // our response ended the stream
    EXPECT_EQ(f.GetStreamResponse(1), nullptr);
    EXPECT_EQ(f.ReadStreamFrames().Count(), 0);
    // Late WINDOW_UPDATE, PRIORITY and RST_STREAM are accepted; DATA and HEADERS are not.
    f.ReadBytes(Frame(8, 0, 1, U32(100)) + Frame(2, 0, 1, TBytes(5)) + Frame(3, 0, 1, U32(8)));
    // All three late frames went through, and the last was even reported, although the stream has
    // no record any more.
    EXPECT_EQ(r.Trace.back(), "rst 1 8");
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { f.ReadBytes(Frame(0, 1, 1, Text("y"))); }),
              "DATA FRAME: Stream Identifier already closed.");

    // Many streams in turn leave nothing behind.
    TwynHTTP2_HPACK enc2;
    TwynHTTP2_Frame g;
    g.SetFrameRole(h2frServerRead);
    // With room for a single stream, each new request succeeds only if the one before was really
    // let go.
    g.SetMaxConcurrentStreams(1);
    for (int i = 0; i < 300; ++i) {
        uint32_t id = uint32_t(1 + 2 * i);
        g.ReadBytes(Frame(1, 5, id, Block(enc2, GetRequest())));
        g.StreamSendEnded(int32_t(id));
    }
    EXPECT_EQ(g.Streams().Count(), 0);
    EXPECT_EQ(g.ReadStreamFrames().Count(), 0);
    // An identifier long out of the remembered set still counts as closed: it is below the highest.
    g.ReadBytes(Frame(8, 0, 1, U32(5)));
    // The reader holds no record of stream 1 after 300 streams; that it is lower than the highest
    // one seen has to be enough to refuse the DATA.
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { g.ReadBytes(Frame(0, 1, 1, Text("y"))); }),
              "DATA FRAME: Stream Identifier already closed.");
}

TEST(HTTP2Streams, ResetClosesAtOnce) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    TBytes b1 = Block(enc, PostRequest());
    // Unlike an ordinary end, a reset needs no StreamSendEnded: it closes both directions.
    f.ReadBytes(Frame(1, 4, 1, b1) + Frame(3, 0, 1, U32(8)));
    EXPECT_EQ(f.GetStreamResponse(1), nullptr);
}

// The send window is what the peer granted less what went out: a window brought to exactly 2^31-1 after
// the first 65535 octets were sent is legal; one octet more is the stream's FLOW_CONTROL_ERROR.
TEST(HTTP2FlowControl, AStreamWindowMayReachExactly2To31Minus1) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame reader;
    reader.SetFrameRole(h2frServerRead);
    // The reading side only passes increments on. It does not know how much was sent, so it cannot
    // judge their sum; that is left to the writer below.
    reader.ReadBytes(Frame(1, 4, 3, Block(enc, PostRequest())));
    // Each increment alone is legal; the reader takes both.
    reader.ReadBytes(Frame(8, 0, 3, U32(0x7fffffff)) + Frame(8, 0, 3, U32(65535)));

    TwynHTTP2_Frame w;
    w.SetFrameRole(h2frServerWrite);
    w.OnWriteBytes = [](TObject*, const TBytes&) {};
    // The connection starts at 65535, so this brings it to exactly 2^31-1 and only the stream's
    // window limits the sending.
    w.SetWriteDataFramesWindowSize(0, 0x7fffffff - 65535);
    auto& d = w.Frame_Data();
    d.StreamIdentifier = 3;
    // 65535 octets use up the stream's first window, and 10 stay queued.
    d.Data = TBytes(65535 + 10, 'x');
    d.EndStream = false;
    d.WriteBytes();
    EXPECT_EQ(w.WriteDataFrames().StreamWindowSize(3), 0);
    // The increment is added to 0, and the 10 waiting octets go out at once, which leaves 2^31-1 -
    // 10. The next increment of 10 then reaches the limit exactly, and one more is refused as an
    // error of stream 3 alone.
    w.SetWriteDataFramesWindowSize(3, 0x7fffffff);
    EXPECT_EQ(w.WriteDataFrames().StreamWindowSize(3), 0x7fffffff - 10);
    w.SetWriteDataFramesWindowSize(3, 10);
    EXPECT_EQ(w.WriteDataFrames().StreamWindowSize(3), 0x7fffffff);
    try {
        w.SetWriteDataFramesWindowSize(3, 1);
        FAIL();
    } catch (const TwynHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
        EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
        EXPECT_EQ(e.StreamIdentifier, 3);
    }
}

// ---------------------------------------------------------------------------------------------------
// Writer

struct WriterPair {
    TwynHTTP2_Frame Writer;
    std::vector<TBytes> Out;
    // The handler keeps a pointer to this object, so a WriterPair must not be copied or moved. The
    // role decides which identifiers the writer gives out.
    explicit WriterPair(Th2FrameRole role = h2frServerWrite) {
        Writer.SetFrameRole(role);
        Writer.OnWriteBytes = [this](TObject*, const TBytes& b) { Out.push_back(b); };
    }
    // The frames written: (type, flags, stream, length).
    std::vector<std::tuple<int, int, int, size_t>> Frames() const {
        // One written block may hold several frames, so each is walked from header to header:
        // three octets of length, then type, flags and four octets of identifier. The payload is
        // skipped by its length, and a rest of less than nine octets ends the walk.
        std::vector<std::tuple<int, int, int, size_t>> r;
        for (const TBytes& b : Out)
            for (size_t p = 0; p + 9 <= b.size();) {
                size_t len = (size_t(b[p]) << 16) | (size_t(b[p + 1]) << 8) | b[p + 2];
                r.emplace_back(b[p + 3], b[p + 4], int(ReadBigEndian(b.data(), 4, p + 5)), len);
                p += 9 + len;
            }
        return r;
    }
    // The writer keeps a single DATA object, so each call sets all the fields it uses. What the
    // windows do not allow is queued, and later calls do not disturb it.
    void Data(int32_t stream, size_t n, bool end = true) {
        auto& d = Writer.Frame_Data();
        d.StreamIdentifier = stream;
        d.Data = TBytes(n, 'd');
        d.EndStream = end;
        d.WriteBytes();
    }
};

TEST(HTTP2Writer, HeadersTakeNewIdentifiersAndDataIsCutInto16384) {
    WriterPair w(h2frClientWrite);
    for (int i = 0; i < 3; ++i) {
        auto& h = w.Writer.Frame_Headers();
        // 0 asks for a new identifier, which the writer puts back into the frame: 1, 3, 5 for a
        // client. A frame object used again must be set to 0 each time, or the next request would
        // go out on the old stream.
        h.StreamIdentifier = 0;
        h.Headers.Clear();
        h.Headers.Add(":method: GET");
        // WriteBytes of the framer writes the kind of frame chosen here; the other tests call it
        // on the frame itself.
        w.Writer.SetFrameType(h2ftHEADERS);
        w.Writer.WriteBytes();
        EXPECT_EQ(h.StreamIdentifier, 1 + 2 * i);
    }
    // The side that reads as a server counts the server's own streams, which are even.
    TwynHTTP2_StreamIdentifierCounter reading(h2frServerRead);
    EXPECT_EQ(reading.GetNewIdentifier(), 2);
    EXPECT_EQ(reading.GetNewIdentifier(), 4);
    EXPECT_EQ(reading.GetNewIdentifier(), 6);
    w.Out.clear();
    w.Writer.SetWriteDataFramesInitialWindowSize(1 << 20);
    w.Writer.SetWriteDataFramesWindowSize(0, 1 << 20);
    // 40000 is 2 * 16384 + 7232, and only the last of the three frames may end the stream.
    w.Data(1, 40000);
    EXPECT_EQ(w.Frames(), (std::vector<std::tuple<int, int, int, size_t>>{
                              {0, 0, 1, 16384}, {0, 0, 1, 16384}, {0, 1, 1, 7232}}));
    EXPECT_EQ(w.Out.size(), 1u); // one block per call
}

TEST(HTTP2Writer, AnEmptyBodyIsOneEmptyDataFrameWithEndStream) {
    WriterPair w;
    // The frame carries nothing but the flag, yet it has to go out, or the peer would wait for a
    // body for ever.
    w.Data(1, 0);
    EXPECT_EQ(w.Frames(), (std::vector<std::tuple<int, int, int, size_t>>{{0, 1, 1, 0}}));
}

TEST(HTTP2Writer, LargeHeaderBlocksGoOnInContinuationFramesAndReadBack) {
    WriterPair w;
    auto& h = w.Writer.Frame_Headers();
    h.StreamIdentifier = 1;
    h.EndStream = true;
    h.Headers.Add(":status: 200");
    // HPACK has no way to shorten repeated text, only a shorter code per character, so 40000
    // letters still do not fit into one frame of 16384 octets.
    std::string big;
    for (int i = 0; i < 40000; ++i)
        big += char('a' + (i * 7919) % 26);
    h.Headers.Add("x-big: " + big);
    h.WriteBytes();
    auto frames = w.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(std::get<0>(frames[0]), 1);
    // END_STREAM belongs on the HEADERS even though the block goes on, while END_HEADERS moves to
    // the last CONTINUATION.
    EXPECT_EQ(std::get<1>(frames[0]), 1); // END_STREAM, not END_HEADERS
    EXPECT_EQ(std::get<0>(frames[1]), 9);
    EXPECT_EQ(std::get<1>(frames[1]), 4);
    TwynHTTP2_Frame r;
    r.SetFrameRole(h2frClientRead);
    // The reader's limit is raised to 1 MiB, well above the 40000 octets of the value.
    r.HPACK().SetMaxHeaderListSize(1 << 20);
    std::string got;
    r.OnReadFrameHeaders = [&](TObject*, TwynHTTP2_Frame_Headers& f) { got = f.Headers.Values("x-big"); };
    // A single written block has to hold both frames: nothing may come between HEADERS and its
    // CONTINUATION on the connection, so they are handed out together.
    r.ReadBytes(w.Out[0]);
    EXPECT_EQ(got, big);
}

// ---------------------------------------------------------------------------------------------------
// Send-side flow control

TEST(HTTP2FlowControl, AStreamWindowOf100Sends100AndWaits) {
    WriterPair w;
    // The initial window is set through the SETTINGS object here, with no call on the queue, and
    // must still bind a stream opened afterwards.
    w.Writer.Frame_Settings().InitialWindowSize = 100;
    w.Data(1, 300);
    EXPECT_EQ(w.Frames(), (std::vector<std::tuple<int, int, int, size_t>>{{0, 0, 1, 100}}));
    // The updates of 150 and 50 each release exactly their amount. Only the last piece of the 300
    // octets has END_STREAM.
    w.Writer.SetWriteDataFramesWindowSize(1, 150);
    w.Writer.SetWriteDataFramesWindowSize(1, 50);
    EXPECT_EQ(w.Frames(), (std::vector<std::tuple<int, int, int, size_t>>{
                              {0, 0, 1, 100}, {0, 0, 1, 150}, {0, 1, 1, 50}}));
    EXPECT_EQ(w.Writer.WriteDataFrames().Count(), 0);
}

TEST(HTTP2FlowControl, StreamsShareTheConnectionWindowAndABlockedOneHoldsNoOneUp) {
    WriterPair w;
    // The initial size concerns streams only; the connection stays at its 65535.
    w.Writer.SetWriteDataFramesInitialWindowSize(50000);
    w.Data(1, 40000); // takes 40000 of the connection's 65535
    w.Data(3, 40000); // gets the remaining 25535
    auto& q = w.Writer.WriteDataFrames();
    EXPECT_EQ(q.ConnectionWindowSize, 0);
    EXPECT_EQ(q.Count(), 1);
    // A connection update raises the connection window only: stream 3 still has 50000 - 25535.
    w.Writer.SetWriteDataFramesWindowSize(0, 30000);
    EXPECT_EQ(q.Count(), 0);
    // 14465 octets were still queued for stream 3, less than the 24465 its own window allows, so
    // all of them go and 15535 are left for the connection.
    EXPECT_EQ(q.ConnectionWindowSize, 30000 - (40000 - 25535));
    // Stream 5 blocked on its own window, stream 7 behind it still goes.
    w.Writer.SetWriteDataFramesInitialWindowSize(10);
    w.Out.clear();
    // Ten octets use up the window of stream 5 and 90 stay queued, while the 5 octets of stream 7
    // fit into its own window.
    w.Data(5, 100);
    w.Data(7, 5);
    EXPECT_EQ(w.Frames(), (std::vector<std::tuple<int, int, int, size_t>>{{0, 0, 5, 10}, {0, 1, 7, 5}}));
    // An update for the second queued item (stream 9 behind blocked 5) writes it.
    w.Out.clear();
    // The first 10 octets go at once and the other 10 wait behind stream 5 until the update, so
    // both frames appear below.
    w.Data(9, 20);
    w.Writer.SetWriteDataFramesWindowSize(9, 10);
    EXPECT_EQ(w.Frames(), (std::vector<std::tuple<int, int, int, size_t>>{{0, 0, 9, 10}, {0, 1, 9, 10}}));
}

TEST(HTTP2FlowControl, ANewInitialWindowMovesOpenStreamsByTheDifference) {
    WriterPair w;
    w.Writer.SetWriteDataFramesInitialWindowSize(1000);
    // 1000 octets go out and 2000 are queued.
    w.Data(1, 3000);
    auto& q = w.Writer.WriteDataFrames();
    EXPECT_EQ(q.StreamWindowSize(1), 0);
    w.Writer.SetWriteDataFramesInitialWindowSize(500); // 0 + (500 - 1000)
    // A window may become negative and must be kept so: the next update of 700 then releases only
    // 200 octets and not 700.
    EXPECT_EQ(q.StreamWindowSize(1), -500);
    w.Writer.SetWriteDataFramesWindowSize(1, 700);
    EXPECT_EQ(q.StreamWindowSize(1), 0);                // 200 went out
    w.Writer.SetWriteDataFramesInitialWindowSize(2500); // +2000: flushed at once
    EXPECT_EQ(q.Count(), 0);
    // 3000 - 1000 - 200 leaves 1800, which fits into the new 2000.
    EXPECT_EQ(w.Frames().back(), (std::tuple<int, int, int, size_t>{0, 1, 1, 1800}));
    // The connection still has 65535 - 3000 left, so the largest single increment is already too
    // much.
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { w.Writer.SetWriteDataFramesWindowSize(0, 0x7fffffff); }),
              "WINDOW UPDATE FRAME: Connection window exceeds 2147483647.");
}

// A file's stand-in: patterned octets, counting what is read of them; one that is cut short gives
// nothing past aCut. Its destructor tells when the last user let go.
class TCountingSource : public TwynHTTP2_DataSource {
public:
    // The count and the flag belong to the test and are held by reference, because the source
    // itself may be gone when they are looked at. aSize is what the source promises, aCut how much
    // it can really give.
    TCountingSource(int64_t aSize, int64_t aCut, int64_t& aRead, bool& aGone)
        : FSize(aSize), FCut(aCut), FRead(aRead), FGone(aGone) {}
    ~TCountingSource() override { FGone = true; }
    int64_t Size() const override { return FSize; }
    // Gives fewer octets than asked for when the cut comes first, and none beyond it: with a cut
    // at 2000, asking for 100 at 1990 returns 10. The pattern follows the offset, so a piece sent
    // twice or out of order changes the letters.
    size_t ReadAt(int64_t aOffset, uint8_t* aOut, size_t aCount) override {
        size_t n = 0;
        for (; n < aCount && aOffset + int64_t(n) < FCut; ++n)
            aOut[n] = uint8_t('a' + (aOffset + int64_t(n)) % 26);
        FRead += int64_t(n);
        return n;
    }
    // The test expects the octets still to come from such a source not to count as queued.
    bool Held() const override { return false; }

private:
    int64_t FSize, FCut;
    int64_t& FRead;
    bool& FGone;
};

TEST(HTTP2FlowControl, ASourceIsReadOnlyAsTheWindowsLetItGoAndOneCutShortResetsItsStream) {
    WriterPair w;
    w.Writer.SetWriteDataFramesInitialWindowSize(1000);
    auto& q = w.Writer.WriteDataFrames();
    int64_t read = 0;
    bool gone = false;
    auto& d = w.Writer.Frame_Data();
    d.StreamIdentifier = 1;
    d.SetSource(std::make_shared<TCountingSource>(100000, 100000, read, gone));
    d.WriteBytes();
    // The frame lets go of its share of the source here. From now on the queue alone keeps it,
    // which is what makes the check of `gone` meaningful at the end.
    d.Clear();
    // What the window allows is read, nothing more; what waits is not held.
    EXPECT_EQ(read, 1000);
    EXPECT_EQ(q.QueuedBytes(), 0);
    EXPECT_EQ(q.Count(), 1);
    // 20000 more for the stream, which the connection's 65535 still covers, so 21000 have been
    // read in all.
    w.Writer.SetWriteDataFramesWindowSize(1, 20000);
    EXPECT_EQ(read, 21000);
    // 79000 octets remain but the connection has only 44535 left, so its window is raised first;
    // the stream's update then lets everything go.
    w.Writer.SetWriteDataFramesWindowSize(0, 1000000);
    w.Writer.SetWriteDataFramesWindowSize(1, 100000);
    EXPECT_EQ(read, 100000);
    EXPECT_EQ(q.Count(), 0);
    // The last user let go as soon as the last octet was sent.
    EXPECT_TRUE(gone);
    // The octets in order, in frames of at most 16384, the last ending the stream.
    std::string body;
    for (const TBytes& b : w.Out)
        for (size_t p = 0; p + 9 <= b.size();) {
            const size_t len = (size_t(b[p]) << 16) | (size_t(b[p + 1]) << 8) | b[p + 2];
            EXPECT_LE(len, 16384u);
            body.append(reinterpret_cast<const char*>(b.data() + p + 9), len);
            p += 9 + len;
        }
    ASSERT_EQ(body.size(), 100000u);
    // Samples every 4999th octet, a step that is no multiple of 26, so the letters looked at
    // differ.
    for (size_t i = 0; i < body.size(); i += 4999)
        EXPECT_EQ(body[i], char('a' + i % 26)) << i;
    EXPECT_EQ(std::get<1>(w.Frames().back()), 1);
    // A source that gives out before its size (a file that shrank): what it gave goes, then the stream is
    // reset (INTERNAL_ERROR), never ended as if whole.
    w.Out.clear();
    read = 0;
    gone = false;
    auto& e = w.Writer.Frame_Data();
    e.StreamIdentifier = 3;
    // 5000 octets are promised and 2000 exist. 1000 go at once under the initial window, and the
    // update below asks for more than there is.
    e.SetSource(std::make_shared<TCountingSource>(5000, 2000, read, gone));
    e.WriteBytes();
    e.Clear();
    w.Writer.SetWriteDataFramesWindowSize(3, 10000);
    EXPECT_EQ(read, 2000);
    const auto frames = w.Frames();
    ASSERT_FALSE(frames.empty());
    // Type 3 with four octets is the RST_STREAM on stream 3; its code, the last four octets
    // written, is checked below.
    EXPECT_EQ(frames.back(), (std::tuple<int, int, int, size_t>{3, 0, 3, 4}));
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        EXPECT_EQ(std::get<1>(frames[i]), 0); // no END_STREAM
    const TBytes& last = w.Out.back();
    EXPECT_EQ(ReadBigEndian(last.data(), 4, last.size() - 4), 2u);
    EXPECT_EQ(q.Count(), 0);
    EXPECT_TRUE(gone);
}

// Blocked answers cost nothing until their windows open, and each opened one costs one turn: a flush
// costs what it sends. A reset stream's queued data goes, and nothing more is written for it.
TEST(HTTP2FlowControl, AFlushCostsWhatItSendsAndAResetStreamDropsItsData) {
    constexpr int kStreams = 5000;
    WriterPair w;
    w.Writer.SetWriteDataFramesInitialWindowSize(0);
    // The connection gets the largest window there is, so each stream is held back by its own
    // window of 0 only.
    w.Writer.SetWriteDataFramesWindowSize(0, 0x7fffffff - 65535);
    for (int i = 0; i < kStreams; ++i)
        w.Data(1 + 2 * i, 100);
    auto& q = w.Writer.WriteDataFrames();
    // Nothing could be sent, so queueing 5000 answers must not have cost a single turn.
    EXPECT_EQ(q.Turns(), 0);
    EXPECT_EQ(q.Count(), kStreams);
    EXPECT_EQ(q.QueuedBytes(), 100 * kStreams);
    EXPECT_TRUE(w.Out.empty());
    for (int i = 0; i < kStreams / 2; ++i)
        w.Writer.SetWriteDataFramesWindowSize(1 + 2 * i, 100);
    // One turn for each stream opened. A flush that looked through all the blocked streams at each
    // update would count far more.
    EXPECT_EQ(q.Turns(), kStreams / 2);
    EXPECT_EQ(w.Frames().size(), size_t(kStreams / 2));
    EXPECT_EQ(q.QueuedBytes(), 100 * (kStreams - kStreams / 2));
    // A reset of a blocked stream: its frames go at once, and a later update finds nothing to send.
    const int32_t last = 1 + 2 * (kStreams - 1);
    auto& rs = w.Writer.Frame_RSTStream();
    rs.StreamIdentifier = last;
    rs.ErrorCode = h2erCANCEL;
    rs.WriteBytes();
    // 2500 were sent and one was reset, which leaves 2499 streams with 100 octets each.
    EXPECT_EQ(q.Count(), kStreams - kStreams / 2 - 1);
    EXPECT_EQ(q.QueuedBytes(), 100 * (kStreams - kStreams / 2 - 1));
    // The RST_STREAM itself is removed from the output first, so whatever follows could only come
    // from the late update.
    w.Out.clear();
    w.Writer.SetWriteDataFramesWindowSize(last, 100);
    EXPECT_TRUE(w.Out.empty());
}

// A client writer and a server reader wired as the connection layer would: the server's WINDOW_UPDATE
// frames go back to the client's queue.
TEST(HTTP2FlowControl, FiveConcurrentUploadsOf30000Complete) {
    TwynHTTP2_Frame client, server;
    client.SetFrameRole(h2frClientWrite);
    server.SetFrameRole(h2frServerRead);
    TwynHTTP2_Frame back; // reads what the server writes, as the client's reader would
    back.SetFrameRole(h2frClientRead);
    std::vector<TBytes> toServer;
    // Collected and delivered later, so the server does not answer while the client is still in
    // the middle of writing. Reading one entry can make the client write more, which is added here
    // and may move the vector's storage; that is why the delivery loop goes by index and reads a
    // copy of each entry.
    client.OnWriteBytes = [&](TObject*, const TBytes& b) { toServer.push_back(b); };
    server.OnWriteBytes = [&](TObject*, const TBytes& b) { back.ReadBytes(b); };
    // The way back: the updates raise the client's windows, which sends further DATA into toServer
    // and keeps the delivery loop going.
    back.OnReadFrameWindowUpdate = [&](TObject*, TwynHTTP2_Frame_WindowUpdate& u) {
        client.SetWriteDataFramesWindowSize(u.StreamIdentifier, u.WindowSizeIncrement);
    };
    std::map<int, size_t> bodies;
    server.OnReadStreamResponse = [&](TObject*, const TwynHTTP2_StreamResponse& s) {
        bodies[s.StreamIdentifier()] = s.Frame_Data()->Data.size();
    };
    for (int i = 0; i < 5; ++i) {
        auto& h = client.Frame_Headers();
        // The frame object is used again for each upload; 0 has it take the next of the
        // identifiers 1, 3, 5, 7, 9.
        h.StreamIdentifier = 0;
        h.EndStream = false;
        h.Headers.Clear();
        for (const char* l : {":method: POST", ":scheme: https", ":path: /up", ":authority: a.test"})
            h.Headers.Add(l);
        h.WriteBytes();
    }
    // Round-robin pieces of 5000: every upload is below half a window when the connection's runs out.
    for (int round = 0; round < 6; ++round)
        for (int i = 0; i < 5; ++i) {
            // Six rounds of 5000 make 30000 for each stream and 150000 together. That is more than
            // twice the connection's 65535, so the uploads can finish only if the server credits
            // the connection itself and not just the streams.
            auto& d = client.Frame_Data();
            d.StreamIdentifier = 1 + 2 * i;
            d.Data = TBytes(5000, uint8_t('0' + i));
            d.EndStream = round == 5;
            d.WriteBytes();
        }
    // Deliver until nothing more moves.
    for (size_t i = 0; i < toServer.size(); ++i)
        server.ReadBytes(TBytes(toServer[i]));
    // Both ends are checked: the server has all five bodies whole, and the client has nothing left
    // to send.
    EXPECT_EQ(bodies.size(), 5u);
    for (auto& [id, n] : bodies)
        EXPECT_EQ(n, 30000u) << id;
    EXPECT_EQ(client.WriteDataFrames().Count(), 0);
}

// The peer's WINDOW_UPDATE frames arrive on the reading side's thread while the writing side queues.
TEST(HTTP2FlowControl, WindowUpdatesFromAnotherThreadWhileDataIsQueued) {
    constexpr int kStreams = 40;
    constexpr size_t kSize = 5000;
    TwynHTTP2_Frame w;
    w.SetFrameRole(h2frServerWrite);
    std::mutex m;
    size_t written = 0;
    // Either thread may cause a write, the sender by queueing and the other by opening a window,
    // so the counter needs its own lock. Only the payloads of DATA frames are added up.
    w.OnWriteBytes = [&](TObject*, const TBytes& b) {
        std::lock_guard<std::mutex> g(m);
        for (size_t p = 0; p + 9 <= b.size();) {
            size_t len = (size_t(b[p]) << 16) | (size_t(b[p + 1]) << 8) | b[p + 2];
            if (b[p + 3] == 0) written += len;
            p += 9 + len;
        }
    };
    w.SetWriteDataFramesInitialWindowSize(1000);
    w.WriteDataFrames(); // made before the second thread uses it
    std::thread peer([&] {
        // Each stream gets 100 * 20 = 2000 octets here on top of the initial 1000, less than the
        // 5000 it has to send. Both the race and a remainder for the end are therefore certain. An
        // update may also come before its stream has queued anything, and must not be lost.
        for (int round = 0; round < 100; ++round) {
            for (int s = 0; s < kStreams; ++s)
                w.SetWriteDataFramesWindowSize(1 + 2 * s, 20);
            w.SetWriteDataFramesWindowSize(0, 2000);
        }
    });
    for (int s = 0; s < kStreams; ++s) {
        auto& d = w.Frame_Data();
        d.StreamIdentifier = 1 + 2 * s;
        d.Data = TBytes(kSize, 'x');
        d.EndStream = true;
        d.WriteBytes();
    }
    // The other thread is done from here on, so the last updates and the checks run without a
    // race.
    peer.join();
    for (int s = 0; s < kStreams; ++s)
        w.SetWriteDataFramesWindowSize(1 + 2 * s, int32_t(kSize));
    // Every stream and the connection now have room for all that may remain. The total then has to
    // match exactly: a piece lost or sent twice between the two threads would show.
    w.SetWriteDataFramesWindowSize(0, int32_t(kSize * kStreams));
    EXPECT_EQ(written, kStreams * kSize);
    EXPECT_EQ(w.WriteDataFrames().Count(), 0);
}

// ---------------------------------------------------------------------------------------------------
// The stream state machine, each state put in place directly

TEST(HTTP2StreamStates, TransitionsAndErrors) {
    // In the expected numbers 1 and 2 are the reserved states, local and remote, 3 is open, 4 and
    // 5 are half closed, local and remote, and 6 is closed. The same number as before means that
    // the frame was accepted without a change of state.
    struct Case {
        Th2StreamState From;
        Th2FrameType Type;
        bool EndStream;
        const char* Expect; // the new state's ordinal, or "code: message"
    } cases[] = {
        {h2ssIdle, h2ftHEADERS, false, "3"},
        {h2ssIdle, h2ftHEADERS, true, "5"},
        {h2ssIdle, h2ftPUSH_PROMISE, false, "2"},
        {h2ssIdle, h2ftRST_STREAM, false, "1: Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
        {h2ssReservedLocal, h2ftWINDOW_UPDATE, false, "1"},
        {h2ssReservedLocal, h2ftRST_STREAM, false, "6"},
        {h2ssReservedLocal, h2ftDATA, false,
         "1: Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
        {h2ssReservedRemote, h2ftHEADERS, false, "4"},
        {h2ssReservedRemote, h2ftRST_STREAM, false, "6"},
        {h2ssReservedRemote, h2ftDATA, false,
         "1: Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
        {h2ssOpen, h2ftDATA, false, "3"},
        {h2ssOpen, h2ftDATA, true, "5"},
        {h2ssOpen, h2ftRST_STREAM, false, "6"},
        {h2ssHalfClosedLocal, h2ftDATA, false, "4"},
        {h2ssHalfClosedLocal, h2ftDATA, true, "6"},
        {h2ssHalfClosedRemote, h2ftWINDOW_UPDATE, false, "5"},
        {h2ssHalfClosedRemote, h2ftRST_STREAM, false, "6"},
        {h2ssHalfClosedRemote, h2ftDATA, false,
         "5: Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
        {h2ssClosed, h2ftPRIORITY, false, "6"},
        {h2ssClosed, h2ftWINDOW_UPDATE, false, "5: Closed Stream only accepts PRIORITY Frames."},
    };
    for (const Case& c : cases) {
        TwynHTTP2_StreamResponses streams;
        // Parity is its own rule: an even identifier for the push, odd otherwise.
        int32_t id = c.Type == h2ftPUSH_PROMISE ? 2 : 1;
        auto* s = new TwynHTTP2_StreamResponse(id);
        // Put in place directly, so each pair of state and frame is tried without the earlier
        // frames that would lead there.
        s->StreamState = c.From;
        streams.AddItem(s);
        std::unique_ptr<TwynHTTP2_Frame_Base> f;
        switch (c.Type) {
        case h2ftHEADERS: {
            auto* h = new TwynHTTP2_Frame_Headers(h2frServerRead);
            h->EndStream = c.EndStream;
            // The block is marked complete, so no CONTINUATION is due.
            h->EndHeaders = true;
            f.reset(h);
            break;
        }
        case h2ftDATA: {
            auto* d = new TwynHTTP2_Frame_Data(h2frServerRead);
            d->EndStream = c.EndStream;
            f.reset(d);
            break;
        }
        case h2ftPUSH_PROMISE:
            f.reset(new TwynHTTP2_Frame_PushPromise(h2frServerRead));
            break;
        case h2ftRST_STREAM:
            f.reset(new TwynHTTP2_Frame_RSTStream(h2frServerRead));
            break;
        case h2ftWINDOW_UPDATE:
            f.reset(new TwynHTTP2_Frame_WindowUpdate(h2frServerRead));
            break;
        // PRIORITY is the only type in the table without a case of its own.
        default:
            f.reset(new TwynHTTP2_Frame_Priority(h2frServerRead));
            break;
        }
        f->StreamIdentifier = id;
        std::string got;
        try {
            // Read in the role of a client, because only a client may be sent a promise.
            got = std::to_string(int(streams.AddFrame(*f, h2frClientRead, 65535)->StreamState));
        } catch (const TwynHTTP2Exception& e) {
            got = std::to_string(int(e.ErrorCode)) + ": " + e.Message();
        }
        EXPECT_EQ(got, c.Expect) << int(c.From) << " " << int(c.Type);
    }
}

TEST(HTTP2StreamStates, ParityOfTheReadingAndWritingSides) {
    TwynHTTP2_Frame_Headers h(h2frServerRead);
    h.EndHeaders = true;
    h.StreamIdentifier = 2;
    TwynHTTP2_StreamResponses a;
    // A server's reading side takes in the client's streams, which are odd; its writing side deals
    // in its own, which are even. Each check starts with an empty collection, so no earlier stream
    // plays a part.
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { a.AddFrame(h, h2frServerRead, 65535); }),
              "Received Stream Identifier is Even.");
    h.StreamIdentifier = 3;
    TwynHTTP2_StreamResponses b;
    EXPECT_EQ(MessageOf<TwynHTTP2Exception>([&] { b.AddFrame(h, h2frServerWrite, 65535); }),
              "Received Stream Identifier is Odd.");
}

TEST(HTTP2Streams, RemovalAskedForDuringAnEventWaitsForTheFrame) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    int seen = 0;
    f.OnReadStreamResponse = [&](TObject*, const TwynHTTP2_StreamResponse& s) {
        // Asks for the removal of the very stream whose event is running. The reader has to put it
        // off until the frame is done, since the next line and the reader itself still use the
        // object; after ReadBytes it must be gone.
        f.DeleteStreamRequest(s.StreamIdentifier());
        seen += s.StreamIdentifier(); // still valid here
    };
    TBytes b1 = Block(enc, PostRequest());
    f.ReadBytes(Frame(1, 4, 1, b1) + Frame(0, 1, 1, Text("body")));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(f.GetStreamResponse(1), nullptr);
}

TEST(HTTP2Streams, AClientsOwnStreamsNeedNoRecordAndEndWithTheirAnswer) {
    TwynHTTP2_HPACK enc;
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frClientRead);
    Recorder r;
    r.Attach(f);
    // Updates and resets of streams this side opened, before any answer: not "idle".
    f.ReadBytes(Frame(8, 0, 3, U32(1000)) + Frame(3, 0, 5, U32(7)) + Frame(2, 0, 9, TBytes(5)));
    EXPECT_EQ(f.Streams().Count(), 0);
    // No record of stream 1 exists at this point, as the reader has seen nothing of it. The call
    // has to create one, already closed on our side.
    f.StreamSendEnded(1); // the request went out with END_STREAM
    EXPECT_EQ(f.GetStreamResponse(1)->StreamState, h2ssHalfClosedLocal);
    TBytes resp = Block(enc, {{":status", "200"}});
    f.ReadBytes(Frame(1, 4, 1, resp) + Frame(0, 1, 1, Text("ok")));
    EXPECT_EQ(r.Trace.back(), "stream 1 body=ok");
    // Our side had ended before, so the END_STREAM of the answer closes the stream and no further
    // call is needed.
    EXPECT_EQ(f.Streams().Count(), 0);
    EXPECT_EQ(f.ReadStreamFrames().Count(), 0);
}

TEST(HTTP2Streams, PriorityOnIdleStreamsKeepsNoRecords) {
    TwynHTTP2_Frame f;
    f.SetFrameRole(h2frServerRead);
    TBytes in;
    // A thousand streams, 1 to 1999, none of them ever opened. PRIORITY is allowed on an idle
    // stream, so a record for each would let the peer fill memory without opening anything.
    for (uint32_t id = 1; id < 2000; id += 2)
        in = in + Frame(2, 0, id, TBytes(5));
    f.ReadBytes(in);
    EXPECT_EQ(f.Streams().Count(), 0);
}

} // namespace
} // namespace wyn
