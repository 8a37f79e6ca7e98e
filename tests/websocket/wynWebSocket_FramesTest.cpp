// The frame codec over an in-memory transport: every reader case fed whole, cut once at every point and
// one byte per read; the RFC 6455 and RFC 7692 sample bytes; limits; fragments; pings; the writers.
#include "websocket/wynWebSocket_Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "MemoryWSConnection.h"
#include "WebSocketTestSupport.h"
#include "support/SplitPoints.h"

namespace wyn {
namespace {

using test::FromHex;
using test::MemoryWSConnection;
using test::SplitFrames;
using test::ToHex;

// Copies every character of the string, embedded zeros too. A literal passed here becomes a
// std::string first and so ends at its first zero byte, which is why payloads with arbitrary bytes
// are built with FromHex.
TBytes Bytes(const std::string& aText) {
    return TBytes(aText.begin(), aText.end());
}

// A frame as a peer sends it: masked with a fixed key when aKey is given.
TBytes Frame(uint8_t aFirst, const TBytes& aPayload, const uint8_t* aKey = nullptr, int aLengthForm = 0) {
    // aFirst is the whole first header byte, with FIN, the RSV bits and the opcode already
    // combined: 0x81 is a final text frame, 0x01 an open one, 0xC1 a final text frame with RSV1.
    // Nothing is checked, so the tests can build frames that break the protocol.
    TBytes out{aFirst};
    // The top bit of the second byte tells the reader that a 4-byte key follows the length; the
    // low seven bits hold the length or one of the markers 126 and 127.
    const uint8_t mask = aKey ? 0x80 : 0;
    const size_t n = aPayload.size();
    // An aLengthForm of 0 picks the shortest form that holds n, and 16 forces the 16-bit form even
    // for a small payload, as the sample with an empty payload needs. Other values fall through to
    // the 64-bit form.
    if (aLengthForm == 0 && n < 126) {
        out.push_back(uint8_t(mask | n));
    } else if (aLengthForm == 16 || (aLengthForm == 0 && n < 65536)) {
        out.push_back(uint8_t(mask | 126));
        // The length goes out high byte first: 256 gives 01 00. With the form forced to 16, a
        // payload of 65536 bytes or more would lose its upper bits here.
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    } else {
        out.push_back(uint8_t(mask | 127));
        // Eight bytes, highest first. The size is widened to 64 bits before the shift, because
        // shifting a 32-bit size_t by 32 or more is undefined.
        for (int k = 7; k >= 0; --k)
            out.push_back(uint8_t(uint64_t(n) >> (8 * k)));
    }
    // The key sits between the length and the payload and is itself sent unmasked.
    if (aKey) out.insert(out.end(), aKey, aKey + 4);
    // Payload byte i is combined with key byte i % 4, counted from the start of this frame's
    // payload. Without a key the XOR with 0 leaves the byte as it is.
    for (size_t i = 0; i < n; ++i)
        out.push_back(uint8_t(aPayload[i] ^ (aKey ? aKey[i % 4] : 0)));
    return out;
}

// Joins frames into one byte sequence with no separators, as they would follow each other on the
// wire.
TBytes Concat(std::initializer_list<TBytes> aParts) {
    TBytes out;
    for (const auto& p : aParts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The payload starts with the code, high byte first, so 1000 becomes 03 e8, and the reason follows
// directly. The code is not checked, because several cases need one that the reader must refuse.
TBytes CloseFrame(int aCode, const std::string& aReason = "") {
    TBytes p{uint8_t(aCode >> 8), uint8_t(aCode)};
    p.insert(p.end(), aReason.begin(), aReason.end());
    return Frame(0x88, p);
}

// The same key that the masked "Hello" sample carries, so frames built with it can be compared
// with that sample: 'H' is 0x48, and 0x48 ^ 0x37 gives its first masked byte 0x7f.
const uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// What one run of the reader over some input gave.
struct Outcome {
    // One line per callback in the order of the calls, so a comparison covers order and number of
    // deliveries as well as their content.
    std::vector<std::string> Events;
    std::string Error; // text of the raised TwynWSException
    // Stays 0 for a peer close that carries no code, although such a close is answered with 1000.
    int32_t CloseCode = 0;
    std::string CloseReason;
    std::string WrittenHex; // every byte the connection wrote
    bool Dropped = false;

    // Compares all six fields. A field added to the struct has to be added here too, or a split
    // that changes it would still count as equal.
    bool operator==(const Outcome& o) const {
        return Events == o.Events && Error == o.Error && CloseCode == o.CloseCode &&
               CloseReason == o.CloseReason && Dropped == o.Dropped && WrittenHex == o.WrittenHex;
    }
};

using ConnSetup = std::function<void(MemoryWSConnection&)>;

// One run of a fresh connection's reader over the input cut into these pieces.
Outcome ReadPieces(const std::vector<std::string_view>& aPieces, bool aRequireMask, const ConnSetup& aSetup) {
    // Each run gets its own connection, because fragments, inflate history, UTF-8 state and close
    // state would otherwise leak from one split into the next.
    auto c = NewWSConnection<MemoryWSConnection>();
    Outcome out;
    c->OnMessage = [&](TwynWSConnection*, const std::string& t) { out.Events.push_back("text " + t); };
    c->OnBinary = [&](TwynWSConnection*, TMemoryStream* d) {
        // Records at most 64 hex digits, that is the first 32 bytes, and then the full size. 256
        // bytes of 7 give "binary", 32 times "07" and "256"; an empty message leaves two spaces
        // before its 0.
        out.Events.push_back("binary " + ToHex(d->ToBytes()).substr(0, 64) + " " + std::to_string(d->Size()));
    };
    c->OnFragmented = [&](TwynWSConnection*, TMemoryStream* d, TOpcode op, bool more) {
        // The size is that of the stream handed to the callback, which shows whether a fragment
        // mode passes single fragments or the message gathered so far.
        out.Events.push_back("fragment " + std::to_string(int(op)) + " " + std::to_string(d->Size()) +
                             (more ? " more" : " last"));
    };
    // Runs after the handlers are set and before any input. The test for an empty function is
    // needed because calling an empty std::function throws.
    if (aSetup) aSetup(*c);
    try {
        for (std::string_view piece : aPieces) {
            // An accepted close ends the connection without an exception, so the remaining pieces
            // have to be held back here rather than by the catch below.
            if (c->Disconnected()) break;
            c->Feed(TBytes(piece.begin(), piece.end()));
            // The reader runs after each piece, so it has to stop in the middle of a header, key
            // or payload and resume with the next piece instead of seeing the input joined again.
            c->Pump(aRequireMask);
        }
    } catch (const TwynWSException& e) {
        // The exception leaves the loop, so later pieces are not fed. The state is still collected
        // below, because the close code and the bytes written before the throw are part of what
        // the tests compare.
        out.Error = e.Message();
    }
    out.CloseCode = c->CloseCode();
    out.CloseReason = c->CloseReason;
    out.WrittenHex = ToHex(c->TakeOutput());
    out.Dropped = c->DisconnectPeerCalls > 0;
    return out;
}

// The input in one read.
Outcome Read(const TBytes& aInput, bool aRequireMask, const ConnSetup& aSetup = {}) {
    // The pieces are views into this string, so it has to live until ReadPieces returns.
    const std::string input(aInput.begin(), aInput.end());
    return ReadPieces({input}, aRequireMask, aSetup);
}

// Runs every split of the input and expects one outcome.
Outcome RunAllSplits(const TBytes& aInput, bool aRequireMask, const ConnSetup& aSetup = {}) {
    const std::string input(aInput.begin(), aInput.end());
    // The run over the uncut input sets the standard. Each split is compared with it and not with
    // a fixed expectation, so the caller has to check the returned outcome for correctness.
    const Outcome whole = ReadPieces({input}, aRequireMask, aSetup);
    test::ForEachSplit(input, [&](const test::TSplit& aSplit) {
        EXPECT_EQ(ReadPieces(aSplit.Pieces, aRequireMask, aSetup), whole) << aSplit.Name;
    });
    return whole;
}

// ---------------------------------------------------------------------------------------------------
// Protocol errors

// A client with permessage-deflate agreed.
void Deflating(MemoryWSConnection& c, TwsApplicationMode aMode = appClient) {
    // The default mode suits a connection that reads compressed messages; tests that let a
    // connection write them pass appServer. The extension is switched on and then given the header
    // text that names it.
    c.Extensions().SetMode(aMode);
    c.Extensions().PerMessage_Deflate().Enabled = true;
    c.Extensions().DecodeExtensions("permessage-deflate");
}

// A client with x-webkit-deflate-frame agreed.
void DeflatingFrames(MemoryWSConnection& c, TwsApplicationMode aMode = appClient) {
    c.Extensions().SetMode(aMode);
    c.Extensions().DeflateFrame().Enabled = true;
    c.Extensions().DecodeExtensions("x-webkit-deflate-frame");
}

// Names which extension an ErrorCase sets up before reading, since the same RSV bits call for
// different error texts with and without one.
enum class Agreed { None, PerMessage, PerFrame };

// One input that the reader must refuse, with the exact error text and close code. Extension
// defaults to None, so just the rows that need an extension name it.
struct ErrorCase {
    const char* Name;
    TBytes Input;
    bool RequireMask;
    const char* Error;
    int32_t Code;
    Agreed Extension = Agreed::None;
};

TEST(FrameReader, ProtocolErrorsCloseWithTheirCode) {
    // 126 is the smallest payload past the limit of 125 for control frames, and also the smallest
    // that needs a longer length form.
    const TBytes ping126 = Frame(0x89, TBytes(126, 'p'), nullptr, 16);
    const ErrorCase cases[] = {
        {"unmasked to a server", Frame(0x81, Bytes("Hello")), true, "Message is not masked", 1002},
        {"ping of 126 bytes", ping126, false,
         "Control frames are only allowed to have payload up to and including 125 octets", 1002},
        {"continuation without a message", Frame(0x80, Bytes("x")), false,
         "Unfragmented message after continuation frame with FIN", 1002},
        {"text inside a fragmented text",
         Concat({Frame(0x01, Bytes("a")), Frame(0x89, Bytes("p")), Frame(0x01, Bytes("b"))}), false,
         "OpCode error, received opText after Continuation not finished", 1002},
        {"binary inside a fragmented binary", Concat({Frame(0x02, Bytes("a")), Frame(0x82, Bytes("b"))}),
         false, "OpCode error, received opBinary after Continuation not finished", 1002},
        {"reserved opcode", Frame(0x83, Bytes("x")), false, "Invalid Control OptCode", 1002},
        {"reserved control opcode", Frame(0x8B, {}), false, "Invalid Control OptCode", 1002},
        {"RSV1 without extension", Frame(0xC1, Bytes("x")), false,
         "Invalid value of RSV while no Extension Negotiated", 1002},
        {"fragmented ping", Frame(0x09, {}), false, "Control Message must not be fragmented", 1002},
        {"64-bit length with its top bit", FromHex("827f8000000000000001"), false, "Invalid payload length",
         1002},
        {"close with one byte", Frame(0x88, {0x03}), false, "Invalid Payload length for close code", 1002},
        {"close code 1005", CloseFrame(1005), false, "Invalid close code", 1002},
        {"close code 2999", CloseFrame(2999), false, "Invalid close code", 1002},
        {"close code 5000", CloseFrame(5000), false, "Invalid close code", 1002},
        {"close code 0 with a reason", CloseFrame(0, "why"), false, "Invalid close code", 1002},
        {"masked to a client", Frame(0x81, Bytes("Hello"), kKey), false, "Message from the server is masked",
         1002},
        {"RSV2 without extension", Frame(0xA1, Bytes("x")), false,
         "Invalid value of RSV while no Extension Negotiated", 1002},
        {"RSV1 on a continuation without extension",
         Concat({Frame(0x01, Bytes("a")), Frame(0xC0, Bytes("b"))}), false,
         "Invalid value of RSV while no Extension Negotiated", 1002},
        // RSV1 only where the agreed extension gives it a meaning; RSV2 and RSV3 never.
        {"RSV1 on a continuation with permessage-deflate",
         Concat({Frame(0x41, FromHex("f248cd")), Frame(0xC0, FromHex("c9c90700"))}), false,
         "Invalid value of RSV for the negotiated Extension", 1002, Agreed::PerMessage},
        {"RSV1 on a ping with permessage-deflate", Frame(0xC9, {}), false,
         "Invalid value of RSV for the negotiated Extension", 1002, Agreed::PerMessage},
        {"RSV2 with permessage-deflate", Frame(0xA1, Bytes("x")), false,
         "Invalid value of RSV for the negotiated Extension", 1002, Agreed::PerMessage},
        {"RSV3 with permessage-deflate", Frame(0x91, Bytes("x")), false,
         "Invalid value of RSV for the negotiated Extension", 1002, Agreed::PerMessage},
        {"RSV1 on a pong with deflate-frame", Frame(0xCA, {}), false,
         "Invalid value of RSV for the negotiated Extension", 1002, Agreed::PerFrame},
        {"RSV2 with deflate-frame", Frame(0xE1, FromHex("f248cdc9c90700")), false,
         "Invalid value of RSV for the negotiated Extension", 1002, Agreed::PerFrame},
        // Data that does not inflate is not the text it claims to be.
        {"bad deflate data", Frame(0xC1, FromHex("ff")), false, "Error Inflating Frame: invalid block type",
         1007, Agreed::PerMessage},
        {"bad deflate-frame data", Frame(0xC1, FromHex("ff")), false,
         "Error Inflating Frame: invalid block type", 1007, Agreed::PerFrame},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Captures the current row by reference; it is used up within this turn of the loop. A row
        // with Agreed::None passes through without touching the connection.
        ConnSetup setup = [&](MemoryWSConnection& conn) {
            if (c.Extension == Agreed::PerMessage) Deflating(conn);
            if (c.Extension == Agreed::PerFrame) DeflatingFrames(conn);
        };
        // Also proves that a violation gives the same error, code and written bytes wherever the
        // input is cut, for instance between the two bytes of a close code.
        Outcome o = RunAllSplits(c.Input, c.RequireMask, setup);
        EXPECT_EQ(o.Error, c.Error);
        EXPECT_EQ(o.CloseCode, c.Code);
        EXPECT_TRUE(o.Dropped);
        // The peer is told the code before the socket goes: the close frame is the last thing written.
        const std::string close = "8802" + ToHex(TBytes{uint8_t(c.Code >> 8), uint8_t(c.Code)});
        // Only the end of the output is compared, because a pong may come first, as in the row
        // with a ping between two text frames. The size test has to come first: without it the
        // subtraction would wrap for a short output and compare would throw.
        EXPECT_TRUE(o.WrittenHex.size() >= close.size() &&
                    o.WrittenHex.compare(o.WrittenHex.size() - close.size(), close.size(), close) == 0)
            << o.WrittenHex;
    }
}

// A control frame may sit between the fragments of a message. The ping must be answered although
// the next frame breaks the protocol, even when all three frames arrive in one read.
TEST(FrameReader, PingBetweenFragmentsIsAnsweredBeforeTheError) {
    Outcome o = RunAllSplits(
        Concat({Frame(0x01, Bytes("a")), Frame(0x89, Bytes("p")), Frame(0x01, Bytes("b"))}), false);
    // The pong, then the close with 1002.
    EXPECT_EQ(o.WrittenHex, "8a0170880203ea");
}

// The answer carries the peer's own code; a close without one is answered with 1000.
TEST(FrameReader, AcceptedCloseFramesAreAnsweredWithTheirOwnCode) {
    // The rows cover both ends of the accepted codes used here, 1000 and 4999 (0x1387). The row
    // with a reason shows that the answer repeats the code but not the reason: its payload is
    // still two bytes long.
    const struct {
        const char* Name;
        TBytes Input;
        int32_t Code;
        const char* Reason;
        const char* AnswerHex;
    } cases[] = {
        {"empty", Frame(0x88, {}), 0, "", "880203e8"},
        {"1000", CloseFrame(1000), 1000, "", "880203e8"},
        {"1011", CloseFrame(1011), 1011, "", "880203f3"},
        {"4999", CloseFrame(4999), 4999, "", "88021387"},
        {"1001 with a reason", CloseFrame(1001, "going away"), 1001, "going away", "880203e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Answered even when this side would not send a close of its own.
        Outcome o =
            RunAllSplits(c.Input, false, [](MemoryWSConnection& conn) { conn.CleanDisconnect = false; });
        // A valid close is not an error: the connection is dropped, but no exception reaches the
        // caller.
        EXPECT_EQ(o.Error, "");
        // For the empty close this is 0 while the answer says 1000; the code recorded is what the
        // peer sent, not what was returned to it.
        EXPECT_EQ(o.CloseCode, c.Code);
        EXPECT_EQ(o.CloseReason, c.Reason);
        EXPECT_TRUE(o.Dropped);
        EXPECT_EQ(o.WrittenHex, c.AnswerHex);
    }
}

// A close reason is text: one that is not well-formed UTF-8 (a cut character too) fails with 1007, also
// with text validation switched off.
TEST(FrameReader, ACloseReasonThatIsNotUtf8FailsWith1007) {
    // Three different faults: a lead byte with nothing after it, an encoded surrogate, and a
    // continuation byte without a lead.
    for (const char* reason : {"bye\xf4", "bye\xed\xa0\x80", "\x80"}) {
        // ValidateUTF8 governs text messages; the close reason must fail with it on or off, so
        // both runs expect the same result.
        for (bool validate : {true, false}) {
            SCOPED_TRACE(std::string(validate ? "validating: " : "not validating: ") + ToHex(Bytes(reason)));
            Outcome o = RunAllSplits(CloseFrame(1000, reason), false,
                                     [&](MemoryWSConnection& conn) { conn.ValidateUTF8 = validate; });
            EXPECT_EQ(o.Error, "Invalid UTF8 message");
            EXPECT_EQ(o.CloseCode, 1007);
        }
    }
}

TEST(FrameReader, ValidatesUtf8OfEachTextMessage) {
    // Validity belongs to the message, not the frame. In the second row the first fragment ends
    // with e1 bd and the next begins with b9, which together make one character, so a check that
    // started afresh with each frame would refuse good text.
    const struct {
        const char* Name;
        TBytes Input;
        bool Valid;
    } cases[] = {
        {"ascii", Frame(0x81, Bytes("plain")), true},
        {"split inside a character",
         Concat({Frame(0x01, FromHex("cebae1bd")), Frame(0x80, FromHex("b9cf83cebcceb5"))}), true},
        {"overlong", Frame(0x81, FromHex("c0af")), false},
        {"surrogate", Frame(0x81, FromHex("eda080")), false},
        {"above U+10FFFF", Frame(0x81, FromHex("f4908080")), false},
        {"truncated", Frame(0x81, FromHex("41e282")), false},
        {"lone trailing F4", Frame(0x81, FromHex("41f4")), false},
        {"F4 8F at the end", Frame(0x81, FromHex("41f48f")), false},
        {"lone trailing F0", Frame(0x81, FromHex("41f0")), false},
        {"continuation inside", Frame(0x81, FromHex("618062")), false},
        {"F4 not at the end", Frame(0x81, FromHex("f441")), false},
        {"cut across fragments", Concat({Frame(0x01, FromHex("41f4")), Frame(0x80, {})}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // With the connection's defaults: validation is on.
        Outcome o = RunAllSplits(c.Input, false, [](MemoryWSConnection&) {});
        if (c.Valid) {
            EXPECT_EQ(o.Error, "");
            // The default fragment mode reports just the finished message, so a text sent in two
            // fragments still gives a single event.
            EXPECT_EQ(o.Events.size(), 1u);
        } else {
            EXPECT_EQ(o.Error, "Invalid UTF8 message");
            EXPECT_EQ(o.CloseCode, 1007);
            // Invalid text must not reach the application, so the error has to come before any
            // delivery.
            EXPECT_TRUE(o.Events.empty());
        }
    }
}

TEST(FrameReader, FailsTextOnTheFirstInvalidByteWithoutWaitingForTheRest) {
    // Nothing after these bytes ever comes: only a check made as they arrive closes the connection.
    const std::string kosme = "cebae1bdb9cf83cebcceb5";
    // The open fragments have no FIN bit, so a check made at the end of the message would not run
    // at all. In the second-fragment row, e1 and bd are still a possible start and the 41 after
    // them is the first bad byte, which requires the state to be carried from one frame to the
    // next.
    const struct {
        const char* Name;
        TBytes Input;
        bool Fails;
    } cases[] = {
        {"above U+10FFFF in an open fragment", Frame(0x01, FromHex(kosme + "f4908080" + "6d6f7265")), true},
        {"surrogate in an open fragment", Frame(0x01, FromHex(kosme + "eda080")), true},
        {"overlong in an open fragment", Frame(0x01, FromHex(kosme + "c0af")), true},
        {"invalid in a second fragment",
         Concat({Frame(0x01, FromHex(kosme + "e1")), Frame(0x00, FromHex("bd41"))}), true},
        // A frame that announces 1000 bytes and sends a few of them.
        {"invalid early in a long frame",
         [&] {
             // The header of a 1000-byte frame is 81 7e 03 e8. Cutting to those four bytes keeps
             // the announced length, and the 15 bytes added below are all the payload that
             // arrives.
             TBytes f = Frame(0x81, TBytes(1000, 'a'));
             f.resize(4);
             TBytes head = FromHex(kosme + "f4908080");
             f.insert(f.end(), head.begin(), head.end());
             return f;
         }(),
         true},
        {"valid, cut inside a character", Frame(0x01, FromHex(kosme + "f09f98")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Outcome o = RunAllSplits(c.Input, false, [](MemoryWSConnection& conn) { conn.ValidateUTF8 = true; });
        EXPECT_TRUE(o.Events.empty());
        if (c.Fails) {
            EXPECT_EQ(o.Error, "Invalid UTF8 message");
            EXPECT_EQ(o.CloseCode, 1007);
            // 1007 is 0x03ef. The output holds the close frame and nothing else.
            EXPECT_EQ(o.WrittenHex, "880203ef");
        } else {
            // f0 9f 98 can still become a character with one more byte, so the reader has to wait:
            // no error, no event and nothing written.
            EXPECT_EQ(o.Error, "");
            EXPECT_EQ(o.WrittenHex, "");
        }
    }
}

TEST(FrameReader, FailsATextWhoseLastFrameEndsInsideACharacter) {
    // These bytes are all a possible beginning, so no single byte is wrong. The fault appears when
    // FIN arrives with a character still open, in the last row through a final frame that has no
    // payload at all.
    const struct {
        const char* Name;
        TBytes Input;
    } cases[] = {
        {"one frame", Frame(0x81, FromHex("41e282"))},
        {"after fragments", Concat({Frame(0x01, FromHex("41e2")), Frame(0x80, FromHex("82"))})},
        {"empty last frame", Concat({Frame(0x01, FromHex("41f09f98")), Frame(0x80, {})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both modes are run because frgAll hands out fragments as they come and so has a second
        // way to let the bad text through.
        for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgAll}) {
            Outcome o = RunAllSplits(c.Input, false, [mode](MemoryWSConnection& conn) {
                conn.ValidateUTF8 = true;
                conn.FragmentedMessages = mode;
            });
            EXPECT_EQ(o.Error, "Invalid UTF8 message");
            EXPECT_EQ(o.CloseCode, 1007);
            // Neither the last fragment nor the message is handed out.
            for (const std::string& e : o.Events)
                EXPECT_NE(e.substr(e.size() - 4), "last") << e;
            // In frgAll an earlier fragment may already have been reported with "more"; what must
            // be missing is the text message itself.
            EXPECT_EQ(std::count_if(o.Events.begin(), o.Events.end(),
                                    [](const std::string& e) { return e.rfind("text", 0) == 0; }),
                      0);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Sample bytes and messages

TEST(FrameReader, ReadsTheRfcSamples) {
    // In order: one plain text frame, the same text masked, and the text cut into an open frame
    // "Hel" and a final continuation "lo". All three must yield the same single event.
    EXPECT_EQ(RunAllSplits(FromHex("810548656c6c6f"), false).Events, std::vector<std::string>{"text Hello"});
    EXPECT_EQ(RunAllSplits(FromHex("818537fa213d7f9f4d5158"), true).Events,
              std::vector<std::string>{"text Hello"});
    EXPECT_EQ(RunAllSplits(FromHex("010348656c80026c6f"), false).Events,
              std::vector<std::string>{"text Hello"});
    Outcome ping = RunAllSplits(FromHex("890548656c6c6f"), false);
    EXPECT_EQ(ping.WrittenHex, "8a0548656c6c6f"); // the RFC's pong sample
    // The 16- and 64-bit length forms, and a 16-bit form holding 0.
    TBytes b256(256, 7), b64k(65536, 9);
    // Checks the test's own frame builder against fixed header bytes before its frames are used as
    // input: 7e is the marker 126 followed by 0100 for 256.
    EXPECT_EQ(ToHex(Frame(0x82, b256)).substr(0, 8), "827e0100");
    EXPECT_EQ(ToHex(Frame(0x82, b64k)).substr(0, 20), "827f0000000000010000");
    EXPECT_EQ(RunAllSplits(Frame(0x82, b256), false).Events,
              std::vector<std::string>{"binary " + ToHex(TBytes(32, 7)) + " 256"});
    // One read instead of every split: the frame is 65546 bytes long, and cutting it at each point
    // would read the whole of it again each time.
    EXPECT_EQ(Read(Frame(0x82, b64k), false).Events,
              std::vector<std::string>{"binary " + ToHex(TBytes(32, 9)) + " 65536"});
    // The 16-bit form is forced for an empty payload, giving the header 82 fe 00 00 and then the
    // key. A longer length form than necessary is accepted here.
    EXPECT_EQ(RunAllSplits(Frame(0x82, {}, kKey, 16), true).Events, std::vector<std::string>{"binary  0"});
}

TEST(FrameReader, PayloadInThreeReadsIsUnmaskedAcrossTheirBoundaries) {
    TBytes payload(25000);
    // The pattern depends on the position, so bytes that are lost, repeated or swapped show up in
    // the comparison.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 31 + 7);
    TBytes frame = Frame(0x82, payload, kKey);
    auto c = NewWSConnection<MemoryWSConnection>();
    TBytes got;
    c->OnBinary = [&](TwynWSConnection*, TMemoryStream* d) { got = d->ToBytes(); };
    // The size of header and key: one byte, the marked length byte, two length bytes and four key
    // bytes make 8.
    const size_t head = frame.size() - payload.size();
    // Reads of 10001, 9999 and 5000 payload bytes: the key restarts off its boundary.
    size_t cuts[] = {head + 10001, head + 20000, frame.size()};
    size_t pos = 0;
    // The cuts are end positions in the frame. The first read ends after 10001 payload bytes, and
    // 10001 % 4 is 1, so the second read must go on with kKey[1]; starting again at kKey[0] would
    // garble the rest.
    for (size_t cut : cuts) {
        c->Feed(TBytes(frame.begin() + long(pos), frame.begin() + long(cut)));
        c->Pump(true);
        pos = cut;
    }
    // If the message were not delivered at all, got would still be empty and this would fail as
    // well.
    EXPECT_EQ(got, payload);
}

TEST(FrameReader, FragmentModes) {
    // The fragments are 4, 4 and 5 bytes long, with an empty ping after the first that must not
    // disturb the message being gathered.
    const TBytes input = Concat({Frame(0x01, Bytes("one ")), Frame(0x89, {}), Frame(0x00, Bytes("two ")),
                                 Frame(0x80, Bytes("three"))});
    Outcome all = RunAllSplits(input, false, [](MemoryWSConnection& c) { c.FragmentedMessages = frgAll; });
    // In frgAll each event carries the text gathered so far, 4, 8 and then 13 bytes, and the whole
    // message follows as a normal text event.
    EXPECT_EQ(all.Events, (std::vector<std::string>{"fragment 1 4 more", "fragment 1 8 more",
                                                    "fragment 1 13 last", "text one two three"}));
    Outcome only =
        RunAllSplits(input, false, [](MemoryWSConnection& c) { c.FragmentedMessages = frgOnlyFragmented; });
    // In frgOnlyFragmented each event carries its own fragment, 4, 4 and 5 bytes, and no whole
    // message follows.
    EXPECT_EQ(only.Events,
              (std::vector<std::string>{"fragment 1 4 more", "fragment 1 4 more", "fragment 1 5 last"}));
    Outcome buffer = RunAllSplits(input, false);
    EXPECT_EQ(buffer.Events, std::vector<std::string>{"text one two three"});
}

TEST(FrameReader, CompressedMessages) {
    // c1 is FIN, RSV1 and the text opcode; the seven payload bytes are the compressed "Hello".
    EXPECT_EQ(RunAllSplits(FromHex("c107f248cdc9c90700"), false, [](MemoryWSConnection& c) { Deflating(c); })
                  .Events,
              std::vector<std::string>{"text Hello"});
    // Compressed and fragmented: delivered whole whatever the fragment mode.
    Outcome frag = RunAllSplits(FromHex("4103f248cd8004c9c90700"), false, [](MemoryWSConnection& c) {
        Deflating(c);
        c.FragmentedMessages = frgAll;
    });
    // The same seven bytes cut into three and four, with RSV1 on the first frame alone. No
    // fragment event appears despite frgAll, since a piece of a compressed message is not readable
    // text by itself.
    EXPECT_EQ(frag.Events, std::vector<std::string>{"text Hello"});
    // An empty compressed message, and one of the empty-block form.
    EXPECT_EQ(RunAllSplits(Concat({Frame(0xC1, {}), Frame(0xC1, {0x00})}), false,
                           [](MemoryWSConnection& c) { Deflating(c); })
                  .Events,
              (std::vector<std::string>{"text ", "text "}));
}

TEST(FrameReader, DeflateFrameInflatesEachMarkedFrame) {
    // A sender's frames, each compressed on its own in one stream: "Hello " then "world".
    TwynWSExtension_DeflateFrame sender;
    // The sender plays the opposite side to DeflatingFrames, which sets up its connection as a
    // client by default.
    sender.Mode = appServer;
    TBytes first, second;
    const std::string a = "Hello ", b = "world";
    sender.DeflateBytes(reinterpret_cast<const uint8_t*>(a.data()), a.size(), first);
    // Compressed after first in the same stream, so it may refer back to bytes of first. It can
    // therefore only be read after it, which is why the mixed rows below use first as their marked
    // frame.
    sender.DeflateBytes(reinterpret_cast<const uint8_t*>(b.data()), b.size(), second);
    // 0x41 is an open text frame with RSV1 and 0xC0 a final continuation with RSV1. Unlike
    // permessage-deflate, the mark here belongs to each frame, so a message may mix both kinds.
    const struct {
        const char* Name;
        TBytes Input;
        std::string Text;
    } cases[] = {
        {"both frames marked", Concat({Frame(0x41, first), Frame(0xC0, second)}), "Hello world"},
        // An unmarked frame is plain, whatever came before it.
        {"plain then marked", Concat({Frame(0x01, Bytes("Hello ")), Frame(0xC0, first)}), "Hello Hello "},
        {"marked then plain", Concat({Frame(0x41, first), Frame(0x80, Bytes("you"))}), "Hello you"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Outcome o = RunAllSplits(c.Input, false, [](MemoryWSConnection& conn) { DeflatingFrames(conn); });
        EXPECT_EQ(o.Error, "");
        EXPECT_EQ(o.Events, std::vector<std::string>{"text " + c.Text});
    }
}

TEST(FrameReader, DeflateFrameChecksTextAsEachFrameInflates) {
    // Each from a sender of its own, as each case is read by a connection of its own.
    auto deflate = [](const char* aHex) {
        // A new sender for each call keeps the output free of references to text compressed
        // earlier, which the reading connection would not have seen.
        TwynWSExtension_DeflateFrame sender;
        sender.Mode = appServer;
        const TBytes plain = FromHex(aHex);
        TBytes out;
        sender.DeflateBytes(plain.data(), plain.size(), out);
        return out;
    };
    // A character cut between a marked and a plain frame; a marked open frame with a surrogate after
    // which nothing comes.
    const TBytes cut = deflate("41e2");
    const TBytes bad = deflate("41eda080");
    auto setup = [](MemoryWSConnection& conn) {
        DeflatingFrames(conn);
        conn.ValidateUTF8 = true;
    };
    Outcome valid = RunAllSplits(Concat({Frame(0x41, cut), Frame(0x80, FromHex("82ac"))}), false, setup);
    EXPECT_EQ(valid.Error, "");
    EXPECT_EQ(valid.Events, std::vector<std::string>{"text A\xE2\x82\xAC"});
    // The frame is open and nothing follows, so the error has to come from checking the inflated
    // bytes of this frame, not from a check at the end of the message.
    Outcome invalid = RunAllSplits(Frame(0x41, bad), false, setup);
    EXPECT_EQ(invalid.Error, "Invalid UTF8 message");
    EXPECT_EQ(invalid.CloseCode, 1007);
}

TEST(FrameReader, SizeLimits) {
    // The limit is inclusive: 1000 bytes pass below and 1001 fail.
    auto limited = [](MemoryWSConnection& c) { c.MaxMessageSize = 1000; };
    Outcome plain = RunAllSplits(Frame(0x82, TBytes(1001, 1)), false, limited);
    EXPECT_EQ(plain.Error, "Message too big");
    EXPECT_EQ(plain.CloseCode, 1009);
    Outcome atLimit = RunAllSplits(Frame(0x82, TBytes(1000, 1)), false, limited);
    EXPECT_EQ(atLimit.Error, "");
    // Each fragment is under the limit, but together they make 1200 bytes. The limit counts the
    // whole message, and nothing of it may be delivered.
    Outcome continued =
        RunAllSplits(Concat({Frame(0x02, TBytes(600, 1)), Frame(0x80, TBytes(600, 1))}), false, limited);
    EXPECT_EQ(continued.Error, "Message too big");
    EXPECT_EQ(continued.Events.size(), 0u);
    // A declared length far past the limit fails at its header, before any payload arrives.
    Outcome huge = Read(FromHex("827f0000010000000000"), false);
    EXPECT_EQ(huge.Error, "Message too big");

    // A small compressed message inflating past the limit.
    auto sender = NewWSConnection<MemoryWSConnection>();
    Deflating(*sender, appServer);
    // A long run of one character compresses extremely well, which makes the wire size and the
    // inflated size lie far apart.
    sender->WriteData(std::string(200000, 'z'));
    TBytes bomb = sender->TakeOutput();
    // Keeps the test meaningful: with fewer than 2000 bytes on the wire and a limit of 100000, the
    // size of the frame cannot be what triggers the error.
    ASSERT_LT(bomb.size(), 2000u);
    Outcome inflated = RunAllSplits(bomb, false, [](MemoryWSConnection& c) {
        Deflating(c);
        c.MaxMessageSize = 100000;
    });
    EXPECT_EQ(inflated.Error, "Message too big");
    EXPECT_EQ(inflated.CloseCode, 1009);
}

// Pongs are matched to waiting pings by payload, and one connection is used throughout, so each
// step builds on the pings left by the step before.
TEST(FrameReader, PongMatching) {
    auto c = NewWSConnection<MemoryWSConnection>();
    c->Ping("one");
    c->Ping("two");
    EXPECT_EQ(c->PendingPings(), 2u);
    // A pong that answers none of the pings in flight is passed over: the connection stays, the pings
    // still wait and no pong time is taken from it.
    c->Feed(Frame(0x8A, Bytes("other")));
    c->Pump(false);
    EXPECT_FALSE(c->Disconnected());
    EXPECT_EQ(c->DisconnectPeerCalls, 0);
    EXPECT_EQ(c->PendingPings(), 2u);
    EXPECT_EQ(c->Pong(), "");
    EXPECT_EQ(c->LastPong(), 0);
    // Answers the later ping first. Just that one is removed, and "one" goes on waiting and can
    // still be answered afterwards.
    c->Feed(Frame(0x8A, Bytes("two")));
    c->Pump(false);
    EXPECT_EQ(c->Pong(), "two");
    EXPECT_EQ(c->PendingPings(), 1u);
    EXPECT_GT(c->LastPong(), 0);
    c->Feed(Frame(0x8A, Bytes("one")));
    c->Pump(false);
    EXPECT_EQ(c->PendingPings(), 0u);
    // With no ping waiting a pong is a heartbeat the peer volunteers.
    c->Feed(Frame(0x8A, Bytes("unasked")));
    c->Pump(false);
    EXPECT_FALSE(c->Disconnected());
    // The volunteered pong is accepted but does not replace the payload of the last pong that
    // matched a ping.
    EXPECT_EQ(c->Pong(), "one");
    // The two pings and nothing else: no close went out.
    EXPECT_EQ(ToHex(c->TakeOutput()), "89036f6e65890374776f");
}

// ---------------------------------------------------------------------------------------------------
// Writers

TEST(FrameWriter, SampleBytesAndLengthForms) {
    auto server = NewWSConnection<MemoryWSConnection>();
    // A new connection writes unmasked and without compression, so the sample bytes appear as they
    // are.
    server->WriteData("Hello");
    EXPECT_EQ(ToHex(server->TakeOutput()), "810548656c6c6f");
    server->WriteData("");
    // An empty text is still a message: a header with length 0 goes out rather than nothing.
    EXPECT_EQ(ToHex(server->TakeOutput()), "8100");

    auto client = NewWSConnection<MemoryWSConnection>();
    client->Masked = true;
    // Masking normally uses a random key; fixing it makes the written bytes predictable enough to
    // compare with the sample.
    client->UseKey(kKey);
    client->WriteData("Hello");
    EXPECT_EQ(ToHex(client->TakeOutput()), "818537fa213d7f9f4d5158");

    // The sizes on both sides of each change of form: 125 is the last to fit the second byte, 126
    // the first with 16 bits, 65535 the last with 16 bits and 65536 the first with 64.
    const struct {
        size_t Length;
        const char* Head;
    } lengths[] = {{125, "827d"}, {126, "827e007e"}, {65535, "827effff"}, {65536, "827f0000000000010000"}};
    for (const auto& l : lengths) {
        TBytesStream data(TBytes(l.Length, 5));
        server->WriteData(&data);
        TBytes out = server->TakeOutput();
        // Two hex digits stand for one byte, so half the length of Head is the size of the header,
        // and the check on the total size below then shows that nothing but the payload follows.
        EXPECT_EQ(ToHex(TBytes(out.begin(), out.begin() + long(std::strlen(l.Head) / 2))), l.Head);
        EXPECT_EQ(out.size(), std::strlen(l.Head) / 2 + l.Length);
    }
}

TEST(FrameWriter, CompressionMarksAndPieces) {
    auto server = NewWSConnection<MemoryWSConnection>();
    Deflating(*server, appServer);
    server->WriteData("Hello");
    EXPECT_EQ(ToHex(server->TakeOutput()), "c107f248cdc9c90700");
    server->WriteData("");
    server->TakeOutput();
    auto fresh = NewWSConnection<MemoryWSConnection>();
    Deflating(*fresh, appServer);
    fresh->WriteData("");
    // An empty message under permessage-deflate goes out as the single payload byte 00, still
    // marked with RSV1.
    EXPECT_EQ(ToHex(fresh->TakeOutput()), "c10100");

    // A long text in pieces: compressed whole, then cut, RSV1 on the first frame only; a twin with the same
    // history compresses it in one frame to the same bytes.
    std::mt19937 rng(3);
    // The generator has a fixed seed, so the text, and with it the compressed size and the number
    // of pieces, is the same in every run.
    const std::string text = test::JsonLikeText(rng, 5000);
    auto twin = NewWSConnection<MemoryWSConnection>();
    Deflating(*twin, appServer);
    // Gives the twin the history that fresh already has. The compressor's state carries over
    // between messages, so without this empty message the two outputs would not be sure to match.
    twin->WriteData("");
    twin->TakeOutput();
    twin->WriteData(text);
    const TBytes packed = SplitFrames(twin->TakeOutput()).at(0).Payload;
    // More than 200 bytes mean at least three pieces of up to 100, so a first, a middle and a last
    // frame all occur.
    ASSERT_GT(packed.size(), 200u);
    TBytes expected;
    for (size_t pos = 0; pos < packed.size(); pos += 100) {
        const bool last = pos + 100 >= packed.size();
        // 0x41 opens the text with RSV1, 0x00 continues it and 0x80 ends it with FIN. The mark
        // belongs to the message, so the later frames leave RSV1 clear.
        const uint8_t first = pos == 0 ? 0x41 : last ? 0x80 : 0x00;
        expected = Concat(
            {expected, Frame(first, TBytes(packed.begin() + long(pos),
                                           packed.begin() + long(std::min(pos + 100, packed.size()))))});
    }
    // Here 100 is the size of a piece of compressed data; the limit is applied after the
    // compression and not to the text.
    fresh->WriteData(text, 100, stmNone);
    const TBytes wire = fresh->TakeOutput();
    EXPECT_EQ(ToHex(wire), ToHex(expected));
    // A new reader can inflate this because the one message fresh sent before it was empty and
    // left no text to refer back to.
    EXPECT_EQ(Read(wire, false, [](MemoryWSConnection& c) { Deflating(c); }).Events,
              std::vector<std::string>{"text " + text});

    // With x-webkit-deflate-frame each piece is compressed on its own in one stream and marked.
    TwynWSExtension_DeflateFrame sender;
    sender.Mode = appServer;
    TBytes perPiece;
    // This loop cuts the plain text instead of the compressed data, and each piece becomes a frame
    // whose payload size is whatever the compression yields.
    for (size_t pos = 0; pos < text.size(); pos += 100) {
        const bool last = pos + 100 >= text.size();
        TBytes piece;
        // The pieces have to be compressed in order with the same sender, because each one may
        // refer to the text of the pieces before it.
        sender.DeflateBytes(reinterpret_cast<const uint8_t*>(text.data()) + pos,
                            std::min<size_t>(100, text.size() - pos), piece);
        // Every frame carries RSV1 here: 0x41 first, 0x40 in the middle and 0xC0 last.
        perPiece = Concat({perPiece, Frame(pos == 0 ? 0x41 : last ? 0xC0 : 0x40, piece)});
    }
    auto frames8 = NewWSConnection<MemoryWSConnection>();
    DeflatingFrames(*frames8, appServer);
    frames8->WriteData(text, 100, stmNone);
    const TBytes perFrame = frames8->TakeOutput();
    EXPECT_EQ(ToHex(perFrame), ToHex(perPiece));
    EXPECT_EQ(Read(perFrame, false, [](MemoryWSConnection& c) { DeflatingFrames(c); }).Events,
              std::vector<std::string>{"text " + text});

    // Caller-driven pieces go out uncompressed.
    fresh->WriteData("part one ", 0, stmFirst);
    fresh->WriteData("part two", 0, stmLast);
    EXPECT_EQ(ToHex(fresh->TakeOutput()),
              "0109" + ToHex(Bytes("part one ")) + "8008" + ToHex(Bytes("part two")));
}

TEST(FrameWriter, BinaryCutIntoPieces) {
    auto server = NewWSConnection<MemoryWSConnection>();
    // 250 bytes in pieces of 100 give frames of 100, 100 and 50. The first carries the binary
    // opcode, the others are continuations, and FIN is set on the last alone.
    TBytesStream data(TBytes(250, 3));
    server->WriteData(&data, 100, stmNone);
    EXPECT_EQ(ToHex(server->TakeOutput()),
              ToHex(Concat(
                  {Frame(0x02, TBytes(100, 3)), Frame(0x00, TBytes(100, 3)), Frame(0x80, TBytes(50, 3))})));
}

TEST(FrameWriter, NothingIsSentBeforeTheHandshake) {
    auto c = NewWSConnection<MemoryWSConnection>();
    // Puts the connection in the state it has before the handshake. The write is then dropped
    // without an exception and without a byte on the wire.
    c->SetEnabled(false);
    c->WriteData("early");
    EXPECT_TRUE(c->TakeOutput().empty());
}

TEST(FrameWriter, AResetPeerRaisesAndMarksTheConnection) {
    auto c = NewWSConnection<MemoryWSConnection>();
    // Makes the transport fail from the first write on, so the data frame itself meets the error.
    c->FailWritesFrom = 0;
    try {
        c->WriteData("to nobody");
        // Without this line a write that wrongly succeeded would pass through the try block
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const TwynWSException& e) {
        // rfind with position 0 matches at the start of the text alone, so whatever follows the
        // error number is left open.
        EXPECT_EQ(e.Message().rfind("Error writing message Socket Error # 10054", 0), 0u) << e.Message();
    }
    // The failed write has to mark the connection as well as throw, so that a caller who swallows
    // the exception still finds it closed.
    EXPECT_TRUE(c->Disconnected());
}

// Close refuses what a peer must not be sent (RFC 6455 7.4): the caller gets the error, the peer gets
// nothing and the connection stays as it was. A reason goes in the frame after the code.
TEST(FrameWriter, CloseTakesOnlyCodesAPeerMayBeSentAndCarriesTheReason) {
    // The rows sit on the edges of the accepted ranges and on the reserved codes between them.
    // 70000 does not fit the two bytes of the frame: cut to 16 bits it would become 4464, which
    // lies between the accepted 3000 and 4999, so the check has to see the full value.
    const struct {
        int32_t Code;
        bool Sent;
    } cases[] = {
        {-1, false},  {0, false},    {999, false},  {1000, true},   {1001, true},
        {1003, true}, {1004, false}, {1005, false}, {1006, false},  {1007, true},
        {1011, true}, {1014, true},  {1015, false}, {1016, false},  {2999, false},
        {3000, true}, {4999, true},  {5000, false}, {65535, false}, {70000, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Code);
        auto c = NewWSConnection<MemoryWSConnection>();
        if (k.Sent) {
            EXPECT_NO_THROW(c->Close(k.Code));
            const TBytes out = c->TakeOutput();
            ASSERT_EQ(out.size(), 4u);
            // Puts the code together again from its two bytes, high byte first: 03 e9 gives 1001.
            // The four bytes are the two-byte header and the code, with no mask and no reason.
            EXPECT_EQ((out[2] << 8) | out[3], k.Code);
            continue;
        }
        // The code is checked on all three ways to send it: Close alone, Close with a reason, and
        // Disconnect.
        EXPECT_THROW(c->Close(k.Code), TwynWSException);
        EXPECT_THROW(c->Close(k.Code, "why"), TwynWSException);
        EXPECT_THROW(c->Disconnect(k.Code), TwynWSException);
        EXPECT_TRUE(c->TakeOutput().empty());
        // A refused call must leave no trace, or the proper close below would be taken for a
        // second one and stay unsent.
        EXPECT_FALSE(c->Disconnected());
        EXPECT_FALSE(c->CloseSent());
        // The connection can still close properly afterwards.
        c->Close(1000);
        EXPECT_EQ(ToHex(c->TakeOutput()), "880203e8");
    }

    auto r = NewWSConnection<MemoryWSConnection>();
    r->Close(4001, "going away");
    // 0c is the payload length 12, two bytes of code and ten of reason, and 0fa1 is 4001.
    EXPECT_EQ(ToHex(r->TakeOutput()),
              "880c0fa1" + ToHex(TBytes{'g', 'o', 'i', 'n', 'g', ' ', 'a', 'w', 'a', 'y'}));
    // The reason must fit the frame (123 bytes after the code) and be UTF-8.
    auto longest = NewWSConnection<MemoryWSConnection>();
    longest->Close(1000, std::string(123, 'x'));
    // Header, code and reason make 127 bytes; the payload of 125 is the most a control frame may
    // carry.
    EXPECT_EQ(longest->TakeOutput().size(), 2u + 2u + 123u);
    // The first is one byte too long. In the second, C3 calls for a continuation byte and 28 is
    // not one.
    for (const std::string& bad : {std::string(124, 'x'), std::string("\xC3\x28")}) {
        auto c = NewWSConnection<MemoryWSConnection>();
        EXPECT_THROW(c->Close(1000, bad), TwynWSException);
        EXPECT_TRUE(c->TakeOutput().empty());
    }
}

TEST(FrameWriter, CloseSendsOneCloseFrame) {
    auto c = NewWSConnection<MemoryWSConnection>();
    c->Close(1001);
    // The second close is ignored without an exception, and the code of the first, 1001 or 03 e9,
    // is the one that goes out.
    c->Close(1000);
    // No data frame follows the close frame.
    c->WriteData("late", 0, stmNone);
    EXPECT_EQ(ToHex(c->TakeOutput()), "880203e9");
    // Still reading: the socket stays until the peer answers or the close time-out runs out.
    EXPECT_FALSE(c->Disconnected());
    EXPECT_EQ(c->DisconnectPeerCalls, 0);

    auto d = NewWSConnection<MemoryWSConnection>();
    // Unlike Close, Disconnect drops the socket at once, but still writes the close frame.
    d->Disconnect(1000);
    EXPECT_EQ(d->DisconnectPeerCalls, 1);
    EXPECT_EQ(ToHex(d->TakeOutput()), "880203e8");
    // A terminated connection drops its socket without a close frame.
    auto e = NewWSConnection<MemoryWSConnection>();
    e->DisconnectHook();
    EXPECT_EQ(e->DisconnectPeerCalls, 1);
    EXPECT_TRUE(e->TakeOutput().empty());
}

TEST(AcceptKey, MatchesTheRfcSample) {
    // The key is passed as the text of the request header, without decoding it first. The 28
    // characters of the result are the base64 form of a 20-byte digest.
    EXPECT_EQ(ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Masking, AnyOffsetAndLengthMatchesTheByteRule) {
    std::mt19937 rng(5);
    // The sizes lie just below, at and just above 8, 32, 64 and 128, where code that works in
    // wider blocks passes from whole blocks to the remaining bytes. 0 must be accepted and change
    // nothing.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 1000u}) {
        // The key repeats after four bytes, so these offsets cover every position at which a
        // payload cut between reads can resume.
        for (size_t offset = 0; offset < 4; ++offset) {
            TBytes data(n), expect(n);
            for (size_t i = 0; i < n; ++i) {
                data[i] = uint8_t(rng());
                // The expected result is worked out one byte at a time: with offset 3, byte 0
                // takes kKey[3] and byte 1 takes kKey[0].
                expect[i] = uint8_t(data[i] ^ kKey[(offset + i) % 4]);
            }
            TBytes copy(n);
            // The copying form has to run first, while data still holds the unmasked input; the
            // call below overwrites it in place.
            detail::MaskCopy(copy.data(), data.data(), n, kKey, offset);
            EXPECT_EQ(copy, expect);
            detail::MaskBytes(data.data(), n, kKey, offset);
            EXPECT_EQ(data, expect);
        }
    }
}

TEST(Masking, KeysComeFromTheRandomSource) {
    // 200 keys, across several refills of the per-thread pool: a fixed or repeating source shows here.
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        uint8_t key[4];
        detail::RandomMaskKey(key);
        uint32_t v;
        // Copies the bytes instead of casting the pointer, which would break the alignment and
        // aliasing rules. The byte order does not matter, since the values are just compared for
        // equality.
        std::memcpy(&v, key, 4);
        seen.insert(v);
    }
    // A fixed key would leave one entry in the set. Random 32-bit keys can repeat in theory, so
    // the bound leaves room for a few repeats, though even one among 200 is very unlikely.
    EXPECT_GT(seen.size(), 190u);
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

TEST(Utf8Validation, WellFormedSequencesAsTable) {
    // Most rows come in pairs around a limit: e0a080 is the smallest three-byte form and e08080 is
    // overlong, ed9fbf is the last code point before the surrogates and eda080 the first of them,
    // f48fbfbf is U+10FFFF and f4908080 lies just past it. The last row hides its bad byte behind
    // 28 ASCII bytes, so a quick pass over plain text must not skip it.
    const struct {
        const char* Hex;
        bool Valid;
    } cases[] = {
        {"", true},
        {"48656c6c6f20776f726c64212048656c6c6f20776f726c642148656c6c6f20776f726c6421", true},
        {"c3a9", true},
        {"c328", false},
        {"41c3", false},
        {"e4b8ad", true},
        {"e4b828", false},
        {"e0a080", true},
        {"e08080", false},
        {"ed9fbf", true},
        {"eda080", false},
        {"f0908080", true},
        {"f0808080", false},
        {"f48fbfbf", true},
        {"f4908080", false},
        {"f5808080", false},
        {"c0", false},
        {"80", false},
        {"4142434445464748c3a949", true},
        {"41424344454647484142434445464748414243444546474841424344ff", false},
    };
    for (const auto& c : cases) {
        // For the empty row data() may be null, so a length of 0 has to be valid without reading
        // from the pointer.
        TBytes b = test::FromHex(c.Hex);
        EXPECT_EQ(detail::IsValidUTF8(b.data(), b.size()), c.Valid) << c.Hex;
    }
}

// Every way of cutting a sequence into pieces gives the whole text's verdict, and an invalid byte is
// refused by the very piece that holds it.
TEST(UTF8Validator, JudgesEverySplitAsTheWholeAndFailsOnThePieceWithTheBadByte) {
    // Both markers are negative, so they cannot be mistaken for an offset. They are kept apart
    // because text that is cut short is not refused by Feed but is not complete either.
    constexpr int kValid = -1, kCutShort = -2;
    // The refused byte is the first one that no valid text could have there. In 41e080af it is the
    // 80 at offset 2, since e0 alone may still begin a character; in 41f5808080 it is the f5
    // itself at offset 1, since no character begins with it.
    const struct {
        const char* Name;
        const char* Hex;
        int BadAt; // offset of the first byte refused, or kValid / kCutShort
    } cases[] = {
        {"mixed widths", "41c3a9e4b8adf09f9880f48fbfbf7a", kValid},
        {"edges of the ranges", "c280dfbfe0a080ed9fbfee8080efbfbff0908080", kValid},
        {"lone trailing F4", "41f4", kCutShort},
        {"F4 8F at the end", "41f48f", kCutShort},
        {"lone trailing F0", "41f0", kCutShort},
        {"overlong 2", "41c0af", 1},
        {"overlong 3", "41e080af", 2},
        {"overlong 4", "41f08f bfbf", 2},
        {"surrogate low", "41eda080", 2},
        {"surrogate high", "41edbfbf", 2},
        {"above U+10FFFF", "41f4908080", 2},
        {"F5 lead", "41f5808080", 1},
        {"lone continuation", "4180", 1},
        {"missing continuation", "41e28241", 3},
        {"F4 not at the end", "f441", 1},
        {"truncated 2", "41c3", kCutShort},
        {"truncated 3", "41e282", kCutShort},
        {"truncated 4", "41f09f98", kCutShort},
    };
    for (const auto& c : cases) {
        std::string hex = c.Hex;
        // One row has a space between its bytes for legibility; it has to go before the digits are
        // decoded.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const TBytes bytes = FromHex(hex);
        const std::string input(bytes.begin(), bytes.end());
        test::ForEachSplit(input, [&](const test::TSplit& aSplit) {
            SCOPED_TRACE(std::string(c.Name) + ", " + aSplit.Name);
            detail::TwynUTF8Validator v;
            size_t offset = 0;
            int refusedAt = kValid; // the piece's last byte offset where Feed first said no
            for (std::string_view shared : aSplit.Pieces) {
                // A view into input has the bytes of the next piece right behind it, so the
                // validator is given the view from TExactPiece instead.
                const test::TExactPiece own(shared);
                const std::string_view piece = own.View();
                const bool ok = v.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
                // From here on offset is one past the last byte of this piece, so the piece covers
                // offset - piece.size() up to offset - 1.
                offset += piece.size();
                if (!ok && refusedAt == kValid) {
                    // The bad byte lies in this piece.
                    EXPECT_GE(int(offset) - 1, c.BadAt);
                    // With the check above this places the bad byte inside the piece. For 41e080af
                    // cut after two bytes, the first piece is accepted and the second covers
                    // offsets 2 and 3, which include BadAt 2. For rows without a bad byte BadAt is
                    // negative, so a refusal fails here.
                    EXPECT_LT(int(offset - piece.size()), c.BadAt + 1);
                    // Stores the expected offset once the piece has been checked. Later pieces are
                    // still fed, but their refusals are no longer examined.
                    refusedAt = c.BadAt;
                }
            }
            if (c.BadAt >= 0) {
                EXPECT_EQ(refusedAt, c.BadAt);
                // Still true after the remaining pieces were fed, so good bytes after the bad one
                // do not clear the failure.
                EXPECT_TRUE(v.Failed());
                EXPECT_FALSE(v.Complete());
            } else {
                EXPECT_FALSE(v.Failed());
                // Complete asks more than the absence of an error: 41c3 has not failed, but its
                // last character is still open, so it must answer false.
                EXPECT_EQ(v.Complete(), c.BadAt == kValid);
            }
            // A fresh text starts clean.
            v.Reset();
            // After a failed or unfinished text the validator must accept new text, so Reset has
            // to clear both the failure and the open character.
            EXPECT_TRUE(v.Feed(reinterpret_cast<const uint8_t*>("ok"), 2));
            EXPECT_TRUE(v.Complete());
        });
        // The one-call check has no further piece to wait for, so text that is cut short counts as
        // invalid, just like text with a bad byte.
        EXPECT_EQ(detail::IsValidUTF8(bytes.data(), bytes.size()), c.BadAt == kValid) << c.Name;
    }
}

} // namespace
} // namespace wyn
