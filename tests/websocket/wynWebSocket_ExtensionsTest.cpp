// The compression extensions: negotiation tables, the RFC 7692 sample bytes, context takeover, the
// size limit, and round trips through independent peers (the websockets package's permessage-deflate and
// Python's zlib for x-webkit-deflate-frame).
#include "websocket/wynWebSocket_Extensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "WebSocketTestSupport.h"
#include "platform/rtl/Streams.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using test::FromHex;
using test::ToHex;

// A permessage-deflate extension set up as negotiated on one side.
std::unique_ptr<TwynWSExtension_PerMessage_Deflate> Negotiated(TwsApplicationMode aMode, int aServerBits = 15,
                                                               int aClientBits = 15, bool aServerNct = false,
                                                               bool aClientNct = false) {
    // Puts the agreed values in by hand instead of decoding an offer, so the compression tests
    // don't depend on negotiation. The window sizes still go through the setters and their range
    // check. The defaults are full windows with context takeover in both directions.
    auto ext = std::make_unique<TwynWSExtension_PerMessage_Deflate>();
    ext->Mode = aMode;
    ext->Enabled = true;
    ext->Active = true;
    ext->SetServerMaxWindowBits(aServerBits);
    ext->SetClientMaxWindowBits(aClientBits);
    ext->ServerNoContextTakeOver = aServerNct;
    ext->ClientNoContextTakeOver = aClientNct;
    return ext;
}

TBytes Deflate(TwynWSExtension_Base& aExt, const std::string& aText) {
    TBytes out;
    // For an empty text the length is zero but the pointer is still valid, so the empty message
    // takes the same path as the others.
    aExt.DeflateBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), out);
    return out;
}

std::string Inflate(TwynWSExtension_Base& aExt, const TBytes& aData,
                    int64_t aMax = wynDefaultMaxMessageSize) {
    TBytes out;
    // The limit applies to the inflated size, not to the compressed input. If it is exceeded or
    // the data is broken, the call throws and nothing is returned.
    aExt.InflateBytes(aData.data(), aData.size(), aMax, out);
    return std::string(out.begin(), out.end());
}

// ---------------------------------------------------------------------------------------------------
// Negotiation

struct ServerCase {
    const char* Offer;
    int ServerBits; // this side's settings before the offer
    int ClientBits;
    // True when this side itself demands that the server or the client drop its history after each
    // message, even if the offer doesn't mention it.
    bool ServerNct;
    bool ClientNct;
    const char* Answer; // empty: declined
};

TEST(PerMessageDeflateNegotiation, ServerAnswersAsTable) {
    // The agreed window is the smaller of the offer and this side's setting: an offered 12 against
    // 10 gives 10, an offered 11 against 13 gives 11. The client's window parameter without a
    // value sets no bound of its own, so this side's setting stands. A parameter the server
    // doesn't know is ignored, while a client raises an error for one.
    const ServerCase cases[] = {
        {"permessage-deflate; client_max_window_bits", 15, 15, false, false,
         "permessage-deflate;client_max_window_bits=15"},
        {"permessage-deflate; server_max_window_bits=10; client_no_context_takeover", 15, 15, false, false,
         "permessage-deflate;server_max_window_bits=10;client_no_context_takeover"},
        {"permessage-deflate", 15, 15, false, false, "permessage-deflate"},
        {"permessage-deflate;server_no_context_takeover", 15, 15, false, false,
         "permessage-deflate;server_no_context_takeover"},
        // This side's own demands are announced, not only applied.
        {"permessage-deflate; client_max_window_bits", 15, 15, false, true,
         "permessage-deflate;client_max_window_bits=15;client_no_context_takeover"},
        {"permessage-deflate; client_max_window_bits", 15, 10, false, false,
         "permessage-deflate;client_max_window_bits=10"},
        {"permessage-deflate; client_max_window_bits=12", 15, 10, false, false,
         "permessage-deflate;client_max_window_bits=10"},
        {"permessage-deflate; client_max_window_bits=11", 15, 13, false, false,
         "permessage-deflate;client_max_window_bits=11"},
        // Without the client's parameter no window can be demanded of it.
        {"permessage-deflate", 15, 10, false, false, "permessage-deflate"},
        {"permessage-deflate", 15, 15, true, false, "permessage-deflate;server_no_context_takeover"},
        // A window of 8 is never demanded (zlib cannot compress with it); the client's own 8 stands.
        {"permessage-deflate; client_max_window_bits", 15, 8, false, false,
         "permessage-deflate;client_max_window_bits=9"},
        {"permessage-deflate; client_max_window_bits=8", 15, 15, false, false,
         "permessage-deflate;client_max_window_bits=8"},
        // An offer that would bind this side's compressor to 8 is declined.
        {"permessage-deflate; server_max_window_bits=8", 15, 15, false, false, ""},
        {"permessage-deflate; server_max_window_bits=12", 10, 15, false, false,
         "permessage-deflate;server_max_window_bits=10"},
        {"permessage-deflate; unknown_parameter=1", 15, 15, false, false, "permessage-deflate"},
        {"x-webkit-deflate-frame", 15, 15, false, false, ""},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.Offer);
        // A new extension for each row, because decoding overwrites the settings with the agreed
        // values and these would leak into the next row.
        TwynWSExtension_PerMessage_Deflate ext;
        ext.Mode = appServer;
        // The settings must be in place before decoding, which combines them with the offer.
        ext.SetServerMaxWindowBits(c.ServerBits);
        ext.SetClientMaxWindowBits(c.ClientBits);
        ext.ServerNoContextTakeOver = c.ServerNct;
        ext.ClientNoContextTakeOver = c.ClientNct;
        bool accepted = ext.DecodeExtension(c.Offer);
        EXPECT_EQ(accepted, std::string(c.Answer) != "");
        if (accepted) {
            std::string line;
            ext.GetHeaderExtension(line);
            // The whole line is compared, so the order of the parameters and the missing space
            // after the semicolon are fixed as well.
            EXPECT_EQ(line, std::string("Sec-WebSocket-Extensions: ") + c.Answer);
        }
    }
}

TEST(PerMessageDeflateNegotiation, OfferSetsTheAgreedValues) {
    TwynWSExtension_PerMessage_Deflate ext;
    ext.Mode = appServer;
    ASSERT_TRUE(
        ext.DecodeExtension("permessage-deflate; server_max_window_bits=10; client_no_context_takeover"));
    // The setting was 15, the default, and the offer lowered it. After decoding, the properties
    // hold what was agreed and no longer what was configured.
    EXPECT_EQ(ext.ServerMaxWindowBits(), 10);
    EXPECT_TRUE(ext.ClientNoContextTakeOver);
    // The offer doesn't ask for this one, so it has to stay at its default.
    EXPECT_FALSE(ext.ServerNoContextTakeOver);
}

// The valid range is 8 to 15, and 7 and 16 are the values just outside it. Both roles must raise
// an error here instead of declining quietly.
TEST(PerMessageDeflateNegotiation, BadValuesRaise) {
    const struct {
        const char* Offer;
        const char* Message; // empty: a conversion error
    } cases[] = {
        {"permessage-deflate; server_max_window_bits=7", "Invalid Value for WindowBits 7"},
        {"permessage-deflate; client_max_window_bits=16", "Invalid Value for WindowBits 16"},
        {"permessage-deflate; server_max_window_bits=ten", ""},
    };
    for (auto mode : {appServer, appClient}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Offer);
            TwynWSExtension_PerMessage_Deflate ext;
            ext.Mode = mode;
            try {
                ext.DecodeExtension(c.Offer);
                ADD_FAILURE() << "no exception";
            } catch (const EConvertError&) {
                // The conversion error is caught ahead of the general type; behind it, the row
                // would be compared with an empty message. Only the row that is not a number has
                // an empty text, so a conversion error in another row fails.
                EXPECT_STREQ(c.Message, "");
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), c.Message);
            }
        }
    }
}

TEST(PerMessageDeflateNegotiation, ClientOfferLines) {
    // With a full client window the parameter is offered without a value, which tells the server
    // that it may choose one. A smaller window is written out, and 8 is raised to 9. The server's
    // window appears only when it is below 15, as in the row with 12.
    const struct {
        int ServerBits, ClientBits;
        bool ServerNct, ClientNct;
        const char* Line;
    } cases[] = {
        {15, 15, false, false, "permessage-deflate; client_max_window_bits"},
        {15, 10, false, false, "permessage-deflate; client_max_window_bits=10"},
        {15, 8, false, false, "permessage-deflate; client_max_window_bits=9"},
        {12, 15, true, true,
         "permessage-deflate; client_max_window_bits;client_no_context_takeover;server_max_window_bits=12;"
         "server_no_context_takeover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        TwynWSExtensions set;
        set.SetMode(appClient);
        set.PerMessage_Deflate().Enabled = true;
        set.PerMessage_Deflate().SetServerMaxWindowBits(c.ServerBits);
        set.PerMessage_Deflate().SetClientMaxWindowBits(c.ClientBits);
        set.PerMessage_Deflate().ServerNoContextTakeOver = c.ServerNct;
        set.PerMessage_Deflate().ClientNoContextTakeOver = c.ClientNct;
        TStringList header;
        set.WriteHeader(header);
        // Asserted, because the next line reads the first entry.
        ASSERT_EQ(header.Count(), 1);
        EXPECT_EQ(header[0], std::string("Sec-WebSocket-Extensions: ") + c.Line);
    }
}

TEST(PerMessageDeflateNegotiation, ClientReadsTheAnswer) {
    TwynWSExtensions set;
    set.SetMode(appClient);
    set.PerMessage_Deflate().Enabled = true;
    // The answer must replace the client's own values: the client window falls from 15 to 10, and
    // the server's promise not to keep its history is noted.
    set.DecodeExtensions("permessage-deflate;client_max_window_bits=10;server_no_context_takeover");
    EXPECT_TRUE(set.ExtensionNegotiated());
    EXPECT_EQ(set.PerMessage_Deflate().ClientMaxWindowBits(), 10);
    EXPECT_TRUE(set.PerMessage_Deflate().ServerNoContextTakeOver);

    // An answer that binds this side's compressor to a window of 8 fails the handshake.
    TwynWSExtensions narrow;
    narrow.SetMode(appClient);
    narrow.PerMessage_Deflate().Enabled = true;
    try {
        narrow.DecodeExtensions("permessage-deflate; client_max_window_bits=8");
        ADD_FAILURE() << "accepted a window of 8";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid Value for WindowBits 8");
    }
}

TEST(PerMessageDeflateNegotiation, ClientTakesOnlyAnAnswerToItsOffer) {
    // Names match without regard to case, with spaces before the semicolon and with a quoted
    // number. A row is refused for a name that was not offered, one answered twice, an unknown or
    // repeated parameter, or a value on a flag that takes none. The last two columns give the
    // state after the error too: a second extension that is refused leaves the first one active,
    // while a bad parameter leaves its own extension inactive.
    const struct {
        const char* Answer;
        bool OfferFrame;   // x-webkit-deflate-frame offered besides permessage-deflate
        const char* Error; // empty: accepted
        bool Pmd, Frame;
    } cases[] = {
        {"permessage-deflate", false, "", true, false},
        {"PerMessage-Deflate ; server_no_context_takeover", false, "", true, false},
        {"permessage-deflate; server_max_window_bits=\"10\"", false, "", true, false},
        {"", false, "", false, false},
        {"x-webkit-deflate-frame", true, "", false, true},
        {"x-permessage-deflate-v2", false, "Extension not supported x-permessage-deflate-v2.", false, false},
        {"permessage-deflate-x", false, "Extension not supported permessage-deflate-x.", false, false},
        {"x-webkit-deflate-frame", false, "Extension not supported x-webkit-deflate-frame.", false, false},
        {"foo, permessage-deflate", false, "Extension not supported foo.", false, false},
        {"permessage-deflate, permessage-deflate", false, "Extension not supported permessage-deflate.", true,
         false},
        {"permessage-deflate, x-webkit-deflate-frame", true,
         "Extension not supported x-webkit-deflate-frame.", true, false},
        {"permessage-deflate; foo=1", false, "Invalid extension parameter foo.", false, false},
        {"permessage-deflate; server_no_context_takeover=1", false,
         "Invalid extension parameter server_no_context_takeover.", false, false},
        {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", false,
         "Invalid extension parameter client_no_context_takeover.", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        TwynWSExtensions set;
        set.SetMode(appClient);
        set.PerMessage_Deflate().Enabled = true;
        set.DeflateFrame().Enabled = c.OfferFrame;
        try {
            set.DecodeExtensions(c.Answer);
            // Reached only if nothing was thrown, so a row that expects an error fails here. An
            // error of some other type is not caught below and fails the test by itself.
            EXPECT_EQ(c.Error, std::string()) << "accepted";
        } catch (const EwynWSExtensionRefused& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
        // Checked on both paths, after an accepted answer as well as after a refusal.
        EXPECT_EQ(set.PerMessage_Deflate().Active, c.Pmd);
        EXPECT_EQ(set.DeflateFrame().Active, c.Frame);
    }
}

TEST(ExtensionSet, ServerTakesOnlyTheNamesItKnows) {
    // An offer of a name that merely contains a known one is not that extension.
    for (const char* offer :
         {"x-permessage-deflate-v2", "permessage-deflate-x", "x-webkit-deflate-frame-2"}) {
        SCOPED_TRACE(offer);
        TwynWSExtensions set;
        set.SetMode(appServer);
        // Both extensions are enabled, so a missing negotiation can only be due to the name. The
        // server passes over an unknown name without an error, unlike the client.
        set.PerMessage_Deflate().Enabled = true;
        set.DeflateFrame().Enabled = true;
        set.DecodeExtensions(offer);
        EXPECT_FALSE(set.ExtensionNegotiated());
    }
}

TEST(ExtensionSet, PrefersPermessageDeflateAndAnswersOnce) {
    // The place in the offer doesn't decide: permessage-deflate wins even when it comes second.
    // The other extension is taken only when it is the sole usable one, and an offer that was
    // declined doesn't stop a later one for the same extension.
    const struct {
        const char* Offer;
        bool Pmd, Frame;
        const char* List;
    } cases[] = {
        {"permessage-deflate, x-webkit-deflate-frame", true, false, "permessage-deflate"},
        {"x-webkit-deflate-frame, permessage-deflate", true, false, "permessage-deflate"},
        {"x-webkit-deflate-frame; no_context_takeover", false, true, "x-webkit-deflate-frame"},
        // Declined first offer, accepted fallback.
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate", true, false,
         "permessage-deflate"},
        {"foo", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offer);
        TwynWSExtensions set;
        set.SetMode(appServer);
        set.PerMessage_Deflate().Enabled = true;
        set.DeflateFrame().Enabled = true;
        set.DecodeExtensions(c.Offer);
        EXPECT_EQ(set.PerMessage_Deflate().Active, c.Pmd);
        EXPECT_EQ(set.DeflateFrame().Active, c.Frame);
        EXPECT_EQ(set.ExtensionNegotiated(), c.Pmd || c.Frame);
        // The list names just the extension that was chosen, even when the offer held two.
        EXPECT_EQ(set.List().CommaText(), c.List);
        TStringList header;
        set.WriteHeader(header);
        // With nothing agreed no header line may be written at all, not even an empty one.
        EXPECT_EQ(header.Count(), (c.Pmd || c.Frame) ? 1 : 0);
        if (c.Frame) {
            // The offer's no_context_takeover is not repeated in the answer.
            EXPECT_EQ(header[0], "Sec-WebSocket-Extensions: x-webkit-deflate-frame");
        }
    }
}

TEST(ExtensionSet, WindowBitsSettersKeepTheOldValueOnError) {
    TwynWSExtension_PerMessage_Deflate pmd;
    TwynWSExtension_DeflateFrame frame;
    // One step below and one step above the range of 8 to 15.
    for (int bad : {7, 16}) {
        EXPECT_THROW(pmd.SetServerMaxWindowBits(bad), Exception);
        EXPECT_THROW(pmd.SetClientMaxWindowBits(bad), Exception);
        try {
            frame.SetWindowBits(bad);
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Invalid Value for WindowBits " + std::to_string(bad));
        }
    }
    // All the refused calls came before these checks, so a setter that stored the value first and
    // tested it afterwards would show here.
    EXPECT_EQ(pmd.ServerMaxWindowBits(), 15);
    EXPECT_EQ(pmd.ClientMaxWindowBits(), 15);
    EXPECT_EQ(frame.WindowBits(), 15);
}

TEST(ExtensionSet, AssignCopiesModeAndBothExtensions) {
    TwynWSExtensions source;
    // The mode is set once on the set and has to reach both extensions; the copy is checked for
    // this on each of them.
    source.SetMode(appClient);
    source.PerMessage_Deflate().Enabled = true;
    source.PerMessage_Deflate().SetServerMaxWindowBits(11);
    source.PerMessage_Deflate().SetClientMaxWindowBits(12);
    source.PerMessage_Deflate().ServerNoContextTakeOver = true;
    source.PerMessage_Deflate().ClientNoContextTakeOver = true;
    source.PerMessage_Deflate().MemLevel = 4;
    source.DeflateFrame().Enabled = true;
    source.DeflateFrame().SetWindowBits(10);
    TwynWSExtensions copy;
    copy.Assign(&source);
    EXPECT_EQ(copy.Mode(), appClient);
    EXPECT_EQ(copy.PerMessage_Deflate().Mode, appClient);
    EXPECT_TRUE(copy.PerMessage_Deflate().Enabled);
    // The two windows have different values, so a copy that mixed them up would be noticed.
    EXPECT_EQ(copy.PerMessage_Deflate().ServerMaxWindowBits(), 11);
    EXPECT_EQ(copy.PerMessage_Deflate().ClientMaxWindowBits(), 12);
    EXPECT_TRUE(copy.PerMessage_Deflate().ServerNoContextTakeOver);
    EXPECT_TRUE(copy.PerMessage_Deflate().ClientNoContextTakeOver);
    EXPECT_EQ(copy.PerMessage_Deflate().MemLevel, 4);
    EXPECT_TRUE(copy.DeflateFrame().Enabled);
    EXPECT_EQ(copy.DeflateFrame().Mode, appClient);
    EXPECT_EQ(copy.DeflateFrame().WindowBits(), 10);
    // Across kinds only Enabled travels.
    TwynWSExtension_DeflateFrame other;
    other.Assign(&source.PerMessage_Deflate());
    EXPECT_TRUE(other.Enabled);
    // The source has windows of 11 and 12, and neither may end up in the single window of the
    // other kind.
    EXPECT_EQ(other.WindowBits(), 15);
}

// ---------------------------------------------------------------------------------------------------
// Compression

TEST(PerMessageDeflate, ReproducesTheRfcSampleBytes) {
    // Two objects, as on a real connection: each keeps its own history, and the two must stay in
    // step.
    auto sender = Negotiated(appServer);
    auto receiver = Negotiated(appClient);
    TBytes first = Deflate(*sender, "Hello");
    EXPECT_EQ(ToHex(first), "f248cdc9c90700");
    // The same text takes 5 bytes instead of 7, because the compressor can refer back to the first
    // "Hello" in its history.
    TBytes second = Deflate(*sender, "Hello");
    EXPECT_EQ(ToHex(second), "f200110000");
    // The order matters: the second message refers to the first, so it can't be inflated until the
    // first has gone through the same receiver.
    EXPECT_EQ(Inflate(*receiver, first), "Hello");
    EXPECT_EQ(Inflate(*receiver, second), "Hello");
}

TEST(PerMessageDeflate, ContextTakeoverShortensRepeatsAndNoContextRepeatsBytes) {
    const std::string text = R"({"type":"update","channel":"prices","values":[1.25,2.5,3.75]})";
    auto keeping = Negotiated(appServer);
    TBytes a = Deflate(*keeping, text);
    TBytes b = Deflate(*keeping, text);
    EXPECT_LT(b.size(), a.size());
    // Eight hex digits are the last four bytes. They must not be the marker that a zlib sync flush
    // leaves, since permessage-deflate removes it before sending.
    EXPECT_NE(ToHex(a).substr(ToHex(a).size() - 8), "0000ffff");

    // Here the server drops its history after each message, so equal texts give equal bytes. The
    // order in which the two calls run makes no difference to that.
    auto fresh = Negotiated(appServer, 15, 15, true, false);
    EXPECT_EQ(ToHex(Deflate(*fresh, text)), ToHex(Deflate(*fresh, text)));
}

TEST(PerMessageDeflate, EmptyMessageIsAnEmptyBlock) {
    auto sender = Negotiated(appServer);
    auto receiver = Negotiated(appClient);
    TBytes empty = Deflate(*sender, "");
    // An empty message is still sent as one byte, not as an empty payload. The line after next
    // shows that a payload of no bytes at all is read as empty too.
    EXPECT_EQ(ToHex(empty), "00");
    EXPECT_EQ(Inflate(*receiver, empty), "");
    EXPECT_EQ(Inflate(*receiver, TBytes{}), "");
    // Both sides' histories are still in step afterwards.
    TBytes next = Deflate(*sender, "after the empty one");
    EXPECT_EQ(Inflate(*receiver, next), "after the empty one");

    // Through the set: an empty stream goes out as 0x00 and an uncompressed message is left alone.
    TwynWSExtensions set;
    set.SetMode(appServer);
    set.PerMessage_Deflate().Enabled = true;
    set.DecodeExtensions("permessage-deflate");
    TMemoryStream stream;
    set.WriteStream(&stream);
    EXPECT_EQ(ToHex(stream.ToBytes()), "00");
    TStringStream plain("not compressed");
    // The first byte of a plain text frame: the final bit and the text opcode, without the
    // compression bit 0x40. ReadStream goes by that bit and so doesn't try to inflate the text.
    set.DecodeHeader(0x81);
    set.ReadStream(&plain);
    EXPECT_EQ(plain.DataString(), "not compressed");
}

TEST(PerMessageDeflate, StreamsAreReplacedInPlace) {
    TwynWSExtensions sender, receiver;
    sender.SetMode(appServer);
    receiver.SetMode(appClient);
    for (auto* set : {&sender, &receiver}) {
        set->PerMessage_Deflate().Enabled = true;
        // The bare name works as an offer for the server and as an answer for the client, so one
        // call negotiates both.
        set->DecodeExtensions("permessage-deflate");
    }
    const std::string text(5000, 'x');
    TStringStream stream(text);
    // Moves the position away from the start on purpose. WriteStream must compress the whole
    // stream and not just what follows; otherwise 17 characters would be missing at the end.
    stream.SetPosition(17);
    sender.WriteStream(&stream);
    // The stream comes back rewound, so that a reader can start at once.
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_LT(stream.Size(), 100);
    // A binary opcode without the final bit. EncodeHeader adds the compression bit 0x40 and leaves
    // the others alone: 0x02 becomes 0x42.
    uint8_t first = 0x02;
    sender.EncodeHeader(first);
    EXPECT_EQ(first, 0x42);
    // Has to come before ReadStream, which learns from this byte that the message is compressed.
    receiver.DecodeHeader(first);
    receiver.ReadStream(&stream);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.DataString(), text);
}

TEST(PerMessageDeflate, InflatingPastTheLimitIsReportedAsTooBig) {
    // About 1 KiB of deflate data (zlib at its best level) that stands for 1 MiB of zeros.
    TBytes zeros(1 << 20, 0);
    z_stream z{};
    // The negative window size asks zlib for raw deflate data without its header and checksum, the
    // form in which messages travel.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    TBytes bomb(8192);
    z.next_in = zeros.data();
    z.avail_in = uInt(zeros.size());
    z.next_out = bomb.data();
    z.avail_out = uInt(bomb.size());
    ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    // The part of the buffer that was filled is its size minus what is left over. Another 4 bytes
    // go, because the sync flush ends with a marker that is not sent.
    bomb.resize(bomb.size() - z.avail_out - 4);
    deflateEnd(&z);
    // Makes sure that the input itself is far below the 64 KiB limit used next, so only the
    // inflated size can trigger the error.
    ASSERT_LT(bomb.size(), 1200u);
    auto receiver = Negotiated(appClient);
    EXPECT_THROW(Inflate(*receiver, bomb, 64 * 1024), EwynWSMessageTooBig);
    // Every limit gets its own receiver, so that a message broken off halfway leaves nothing
    // behind for the next check. The limit is inclusive: 1048576 bytes pass with a limit of
    // 1048576 and fail with 1048575.
    auto exact = Negotiated(appClient);
    EXPECT_EQ(Inflate(*exact, bomb, 1 << 20).size(), size_t(1) << 20);
    auto oneShort = Negotiated(appClient);
    EXPECT_THROW(Inflate(*oneShort, bomb, (1 << 20) - 1), EwynWSMessageTooBig);
}

TEST(PerMessageDeflate, CorruptDataRaisesDecompressionError) {
    auto receiver = Negotiated(appClient);
    // The lowest bits of the first byte announce a block type that deflate reserves, so inflating
    // fails right at the start.
    EXPECT_THROW(Inflate(*receiver, FromHex("ffffffff")), EZDecompressionError);
    // The thread's inflater is usable again afterwards.
    auto sender = Negotiated(appServer);
    auto again = Negotiated(appClient);
    EXPECT_EQ(Inflate(*again, Deflate(*sender, "still fine")), "still fine");
}

TEST(PerMessageDeflate, HistoryCoversMessagesLongerThanTheWindow) {
    // A fixed seed keeps the texts the same in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    auto sender = Negotiated(appServer);
    auto receiver = Negotiated(appClient);
    for (int i = 0; i < 6; ++i) {
        // Asks for lengths from 10000 to 55000 in steps of 9000. The first three are below the
        // 32768 byte window and the last three above it, so the history is first filled up and
        // then pushed out. The same pair of objects carries on through the loop, and an error in
        // one history spoils the messages after it.
        std::string text = test::JsonLikeText(rng, 10000 + i * 9000);
        EXPECT_EQ(Inflate(*receiver, Deflate(*sender, text)), text) << i;
    }
}

// ---------------------------------------------------------------------------------------------------
// Independent peers

std::string OraclePath() {
    return test::PeersDir() + "/deflate_oracle.py";
}

// Runs the script once for a whole list of messages, so that the peer can keep its history from
// one to the next. Each message is one line of hex digits in both directions, and an empty message
// is an empty line.
std::vector<std::string> RunOracle(const std::vector<std::string>& aArgs,
                                   const std::vector<std::string>& aInput) {
    std::vector<std::string> argv{test::SystemPython(), OraclePath()};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    std::string input;
    for (const auto& m : aInput)
        input += ToHex(TBytes(m.begin(), m.end())) + "\n";
    test::CommandResult r = test::RunCommand(argv, input);
    // Not an assertion that returns early, since gtest allows those only in functions without a
    // result. The callers notice missing output by comparing the messages or their count.
    EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(0, 2000);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < r.Output.size()) {
        size_t end = r.Output.find('\n', start);
        // Output after the last line break is not a complete message and is left out.
        if (end == std::string::npos) break;
        TBytes b = FromHex(r.Output.substr(start, end - start));
        // An empty line adds an empty string, so the count and the order of the results still
        // match the input.
        out.emplace_back(b.begin(), b.end());
        start = end + 1;
    }
    return out;
}

std::vector<std::string> OracleMessages(uint32_t aSeed) {
    // The texts depend on the seed alone: the entries of a braced list are evaluated from left to
    // right, so the generator is always used in the same order.
    std::mt19937 rng(aSeed);
    // Small, empty, then larger than the 32 KiB window, so every history path is crossed.
    return {test::JsonLikeText(rng, 300),   "",
            test::JsonLikeText(rng, 4096),  test::JsonLikeText(rng, 45000),
            test::JsonLikeText(rng, 42000), test::JsonLikeText(rng, 700)};
}

struct OracleConfig {
    // The order matters for the list of configurations below, which fills the fields by position:
    // server before client, windows before flags.
    int ServerBits, ClientBits;
    bool ServerNct, ClientNct;
};

class PerMessageDeflateOracle : public testing::TestWithParam<OracleConfig> {};

// This side is the server; the websockets package plays the client.
TEST_P(PerMessageDeflateOracle, BothDirectionsAgreeWithTheWebsocketsPackage) {
    // The interpreter is looked for first, and only then is it started to try the import. Without
    // the package the test is skipped on a developer's machine but fails under CI, where a skip
    // could go unnoticed.
    if (!test::ToolAvailable("/usr/bin/python3") ||
        test::RunCommand({test::SystemPython(), "-c", "import websockets"}).ExitCode != 0) {
        if (test::RunningUnderCI()) FAIL() << "python3-websockets missing under CI";
        GTEST_SKIP() << "python3-websockets missing";
    }
    const OracleConfig c = GetParam();
    // The script's arguments run the other way round from OracleConfig: flags before windows, and
    // the client's value before the server's.
    const std::vector<std::string> peerArgs{c.ClientNct ? "1" : "0", c.ServerNct ? "1" : "0",
                                            std::to_string(c.ClientBits), std::to_string(c.ServerBits)};
    // The seed comes from the windows, for example 10 and 12 give 1012. Configurations that differ
    // only in their flags therefore use the same texts.
    const auto messages = OracleMessages(uint32_t(c.ServerBits * 100 + c.ClientBits));

    // Ours deflates, theirs inflates.
    auto server = Negotiated(appServer, c.ServerBits, c.ClientBits, c.ServerNct, c.ClientNct);
    std::vector<std::string> compressed;
    for (const auto& m : messages) {
        TBytes b = Deflate(*server, m);
        compressed.emplace_back(b.begin(), b.end());
    }
    std::vector<std::string> args{"pmd", "decode"};
    args.insert(args.end(), peerArgs.begin(), peerArgs.end());
    EXPECT_EQ(RunOracle(args, compressed), messages);

    // Theirs deflates, ours inflates.
    args[1] = "encode";
    auto theirs = RunOracle(args, messages);
    // Asserted, because the loop indexes the peer's output by the number of messages.
    ASSERT_EQ(theirs.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(Inflate(*server, TBytes(theirs[i].begin(), theirs[i].end())), messages[i]) << i;
}

// All four combinations of the flags with full windows, then smaller windows starting from 9, the
// least that this side's compressor can be bound to. Several rows have unequal windows, so mixing
// up server and client shows as an error.
INSTANTIATE_TEST_SUITE_P(Configurations, PerMessageDeflateOracle,
                         testing::Values(OracleConfig{15, 15, false, false},
                                         OracleConfig{15, 15, true, false}, OracleConfig{15, 15, false, true},
                                         OracleConfig{15, 15, true, true}, OracleConfig{9, 9, false, false},
                                         OracleConfig{10, 12, false, false},
                                         OracleConfig{11, 13, false, false},
                                         OracleConfig{14, 9, false, false},
                                         OracleConfig{12, 15, true, false}));

TEST(DeflateFrameOracle, BothDirectionsAgreeWithPythonZlib) {
    WYN_REQUIRE_TOOL("/usr/bin/python3");
    const auto messages = OracleMessages(99);
    // Keeps its default window of 15, which is the number passed to the script below. There are no
    // settings for context takeover to vary, so a single configuration is enough.
    TwynWSExtension_DeflateFrame ours;
    ours.Mode = appServer;
    ours.Active = true;
    std::vector<std::string> compressed;
    for (const auto& m : messages) {
        TBytes b = Deflate(ours, m);
        compressed.emplace_back(b.begin(), b.end());
    }
    EXPECT_EQ(RunOracle({"webkit", "decode", "15"}, compressed), messages);
    auto theirs = RunOracle({"webkit", "encode", "15"}, messages);
    // The count is checked before the peer's messages are read by index.
    ASSERT_EQ(theirs.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(Inflate(ours, TBytes(theirs[i].begin(), theirs[i].end())), messages[i]) << i;
}

TEST(DeflateFrame, HistoryIsAlwaysTakenOver) {
    TwynWSExtension_DeflateFrame ext;
    // The text already repeats itself, so the first result is short too. The second can only be
    // shorter still if the history of the first message was kept.
    const std::string text = "the same message twice, the same message twice";
    TBytes a = Deflate(ext, text);
    TBytes b = Deflate(ext, text);
    EXPECT_LT(b.size(), a.size());
}

} // namespace
} // namespace wyn
