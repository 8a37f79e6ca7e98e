/*
 * Checks TwynHTTP2_HPACK in both directions, mostly against literal hex blocks. Decoding tests
 * feed octets and compare the resulting fields, the dynamic table or the error raised; encoding
 * tests compare exact octets, or hand the block to a second instance and compare what comes back.
 * An instance carries its dynamic table from one block to the next, so blocks must be passed in
 * order, and a test that needs a clean state creates a new object. Expected table sizes count name
 * length plus value length plus 32 for each entry.
 */
#include "http2/wynHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <random>

#include "HPackTestSupport.h"
#include "platform/rtl/StringList.h"
#include "support/ExceptionMessage.h"

namespace wyn {
namespace {

using test::DecodeFields;
using test::DecodePieces;
using test::Entries;
using test::Fields;
using test::Hex;
using test::TableOf;
using test::ToHex;

// ---------------------------------------------------------------------------------------------------
// Worked examples of RFC 7541 Appendix C

TEST(HPackIntegers, WorkedExamples) {
    struct Case {
        uint32_t Value;
        int Prefix;
        const char* Hex;
    } cases[] = {
        {10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"}, {31, 5, "1f00"}, {2147483647, 7, "7f80ffffff07"}};
    // 1337 with a 5-bit prefix fills the prefix with 31 and leaves 1306 = 10 * 128 + 26, giving
    // 1f, 9a (26 with the continuation bit) and 0a. The value 31 equals the full prefix, so it
    // still needs a following 00.
    TwynHTTP2_HPACK h;
    for (const Case& c : cases) {
        EXPECT_EQ(ToHex(h.EncodeInteger(c.Value, c.Prefix)), c.Hex);
        size_t pos = 0;
        TBytes b = Hex(c.Hex);
        EXPECT_EQ(h.DecodeInteger(c.Prefix, b, pos), c.Value);
        // The position must end just past the integer, since whatever follows it in a block is
        // read from there.
        EXPECT_EQ(pos, b.size());
    }
}

struct Block {
    const char* Hex;
    Fields Headers;
    Fields Table; // newest first
    size_t TableSize;
};

const Fields kReq1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kReq2 = {{":method", "GET"},
                      {":scheme", "http"},
                      {":path", "/"},
                      {":authority", "www.example.com"},
                      {"cache-control", "no-cache"}};
const Fields kReq3 = {{":method", "GET"},
                      {":scheme", "https"},
                      {":path", "/index.html"},
                      {":authority", "www.example.com"},
                      {"custom-key", "custom-value"}};
const Fields kReqTable1 = {{":authority", "www.example.com"}};
const Fields kReqTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kReqTable3 = {
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

// The blocks of one sequence share a table and make sense only in this order. In the second block,
// be is index 62, the newest entry, which is the :authority added by the first. In the third that
// entry is reached as bf (63), because cache-control was added in front of it.
const std::vector<Block> kC3 = {
    {"828684410f7777772e6578616d706c652e636f6d", kReq1, kReqTable1, 57},
    {"828684be58086e6f2d6361636865", kReq2, kReqTable2, 110},
    {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kReq3, kReqTable3, 164},
};
const std::vector<Block> kC4 = {
    {"828684418cf1e3c2e5f23a6ba0ab90f4ff", kReq1, kReqTable1, 57},
    {"828684be5886a8eb10649cbf", kReq2, kReqTable2, 110},
    {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kReq3, kReqTable3, 164},
};

const std::string kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT", kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string kLocation = "https://www.example.com";
const std::string kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields kResp1 = {
    {":status", "302"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const Fields kResp2 = {
    {":status", "307"}, {"cache-control", "private"}, {"date", kDate1}, {"location", kLocation}};
const Fields kResp3 = {{":status", "200"},      {"cache-control", "private"}, {"date", kDate2},
                       {"location", kLocation}, {"content-encoding", "gzip"}, {"set-cookie", kCookie}};
// These tables come from a limit of 256 octets. The four entries take 42 + 52 + 65 + 63 = 222;
// adding ":status: 307" (42) would make 264, so the oldest entry, ":status: 302", leaves and the
// size is 222 again.
const Fields kRespTable1 = {
    {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}, {":status", "302"}};
const Fields kRespTable2 = {
    {":status", "307"}, {"location", kLocation}, {"date", kDate1}, {"cache-control", "private"}};
// Three insertions lead here: the new date pushes out cache-control (235 left), content-encoding
// pushes out the old date (222), and the 98-octet cookie pushes out both location and ":status:
// 307", leaving 215.
const Fields kRespTable3 = {{"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate2}};

const std::vector<Block> kC5 = {
    {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e17687474707"
     "3"
     "3a2f2f7777772e6578616d706c652e636f6d",
     kResp1, kRespTable1, 222},
    {"4803333037c1c0bf", kResp2, kRespTable2, 222},
    {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a4b4"
     "8"
     "514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
     kResp3, kRespTable3, 215},
};
const std::vector<Block> kC6 = {
    {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82a"
     "e43d3",
     kResp1, kRespTable1, 222},
    {"4883640effc1c0bf", kResp2, kRespTable2, 222},
    {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5a"
     "f2708"
     "7f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
     kResp3, kRespTable3, 215},
};

// Parameters of one run. Blocks is a plain pointer, so it must refer to a vector that outlives the
// tests, as the namespace-scope ones here do.
struct Sequence {
    const char* Name;
    const std::vector<Block>* Blocks;
    int32_t TableSize;
    TwynHPackHuffmanStrategy Strategy;
};

class HPackAppendixC : public testing::TestWithParam<Sequence> {};

TEST_P(HPackAppendixC, DecodesListsAndTables) {
    const Sequence& s = GetParam();
    TwynHTTP2_HPACK h;
    // The C5 and C6 blocks contain no size update, so the decoder has to be told the 256 octets
    // beforehand; with 4096 nothing would be evicted and the indices in the later blocks would
    // point at other entries.
    h.SetDynamicTableSize(s.TableSize);
    for (const Block& b : *s.Blocks) {
        TStringList lines;
        h.Decode(Hex(b.Hex), 0, lines, int32_t(Hex(b.Hex).size()));
        ASSERT_EQ(lines.Count(), int(b.Headers.size()));
        for (size_t i = 0; i < b.Headers.size(); ++i)
            EXPECT_EQ(lines.Get(int(i)), b.Headers[i].first + "=" + b.Headers[i].second);
        EXPECT_EQ(TableOf(h), b.Table);
        EXPECT_EQ(size_t(h.DynamicTableUsedSize()), b.TableSize);
    }
}

// Uses one encoder for the whole sequence, as later blocks refer to entries that earlier ones
// added. Comparing the table as well as the octets catches an encoder whose output is right but
// whose state has drifted from the one a decoder would have.
TEST_P(HPackAppendixC, EncodesByteExact) {
    const Sequence& s = GetParam();
    TwynHTTP2_HPACK h;
    h.SetHuffmanStrategy(s.Strategy);
    bool first = true;
    // At 4096 the call is left out, and the expected octets then have no size update in front.
    if (s.TableSize != 4096) h.SetDynamicTableSize(s.TableSize);
    for (const Block& b : *s.Blocks) {
        TBytes out(4096);
        int32_t count = 0, written = 0;
        h.Encode(out, 0, count, written, Entries(b.Headers));
        // The buffer is larger than any of these blocks, so it is cut to the octets written before
        // the comparison.
        out.resize(size_t(written));
        std::string expected = b.Hex;
        // A table below the default is announced by a size update (256: 3f e1 01) ahead of the first block.
        if (first && s.TableSize != 4096) expected = "3fe101" + expected;
        first = false;
        EXPECT_EQ(ToHex(out), expected);
        EXPECT_EQ(count, int32_t(b.Headers.size()));
        EXPECT_EQ(TableOf(h), b.Table);
    }
}

// A block may arrive in pieces cut anywhere, even inside an integer or a Huffman code, and must
// give the same fields and table as when it arrives whole.
TEST_P(HPackAppendixC, EveryBlockSplitAtEveryOffsetDecodesTheSame) {
    const Sequence& s = GetParam();
    for (size_t k = 0; k < s.Blocks->size(); ++k) {
        const TBytes block = Hex((*s.Blocks)[k].Hex);
        test::ForEachSplit(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()),
                           [&](const test::TSplit& split) {
                               // Decoding changes the table, so each split gets its own decoder,
                               // brought to the state before block k by replaying the blocks ahead
                               // of it.
                               TwynHTTP2_HPACK h;
                               h.SetDynamicTableSize(s.TableSize);
                               for (size_t j = 0; j < k; ++j)
                                   DecodeFields(h, Hex((*s.Blocks)[j].Hex));
                               EXPECT_EQ(DecodePieces(h, split), (*s.Blocks)[k].Headers)
                                   << "block " << k << " " << split.Name;
                               EXPECT_EQ(TableOf(h), (*s.Blocks)[k].Table);
                           });
    }
}

// The strategy has to match how the strings of each sequence are written. C6 needs h2huAlways
// because its ":status" value "307" takes three octets coded (64 0e ff) and three raw, so coding
// it saves nothing.
INSTANTIATE_TEST_SUITE_P(Rfc, HPackAppendixC,
                         testing::Values(Sequence{"C3", &kC3, 4096, h2huNever},
                                         Sequence{"C4", &kC4, 4096, h2huIfSmaller},
                                         Sequence{"C5", &kC5, 256, h2huNever},
                                         Sequence{"C6", &kC6, 256, h2huAlways}),
                         [](const testing::TestParamInfo<Sequence>& i) { return std::string(i.param.Name); });

// The first octet selects the form: 40 is a literal that is added to the table, 04 a literal that
// is not added and takes its name from index 4, 10 a literal marked never to be indexed, 82 a
// reference to static entry 2. Only the first changes the table, to 10 + 13 + 32 = 55 octets.
TEST(HPackSingleRepresentations, DecodeAsShownAndEncodeWhereTheRulesPickTheSameForm) {
    struct Case {
        const char* Hex;
        const char* Name;
        const char* Value;
        bool Sensitive;
        size_t TableSize;
    } cases[] = {
        {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", "custom-key", "custom-header", false, 55},
        {"040c2f73616d706c652f70617468", ":path", "/sample/path", false, 0},
        {"100870617373776f726406736563726574", "password", "secret", true, 0},
        {"82", ":method", "GET", false, 0},
    };
    for (const Case& c : cases) {
        TwynHTTP2_HPACK d;
        TBytes b = Hex(c.Hex);
        int32_t used = d.Decode(b, 0);
        EXPECT_EQ(used, int32_t(b.size()));
        ASSERT_TRUE(d.LastFieldComplete());
        EXPECT_EQ(d.LastField().Name, c.Name);
        EXPECT_EQ(d.LastField().Value, c.Value);
        EXPECT_EQ(d.LastField().Sensitive, c.Sensitive);
        EXPECT_EQ(size_t(d.DynamicTableUsedSize()), c.TableSize);
    }
    // Without indexing is what the encoder picks when the field would not fit the table.
    TwynHTTP2_HPACK e;
    e.SetHuffmanStrategy(h2huNever);
    // The expected output therefore opens with 20, a size update to 0. ":method: GET" still
    // becomes 82, since static entries do not depend on the size of the dynamic table.
    e.SetDynamicTableSize(0);
    std::vector<TwynHTTP2_TableEntry> f = {{"custom-key", "custom-header", false},
                                           {":path", "/sample/path", false},
                                           {"password", "secret", true},
                                           {":method", "GET", false}};
    TBytes out(256);
    int32_t count = 0, written = 0;
    e.Encode(out, 0, count, written, f);
    out.resize(size_t(written));
    EXPECT_EQ(ToHex(out), "20"
                          "000a637573746f6d2d6b65790d637573746f6d2d686561646572"
                          "040c2f73616d706c652f70617468"
                          "100870617373776f726406736563726574"
                          "82");
    // With the default table size the same custom field fits, so a new encoder chooses the indexed
    // literal of the first case.
    TwynHTTP2_HPACK i;
    i.SetHuffmanStrategy(h2huNever);
    // The buffer was cut to the previous output, so it has to be given its room back before it is
    // used again.
    out.assign(256, 0);
    i.Encode(out, 0, count, written, {f[0]});
    out.resize(size_t(written));
    EXPECT_EQ(ToHex(out), cases[0].Hex);
}

// ---------------------------------------------------------------------------------------------------
// Errors

// Every decoding fault is the connection's COMPRESSION_ERROR, told apart by its reason.
TEST(HPackDecodeErrors, EachFaultHasItsReason) {
    using namespace detail;
    // Some inputs sit just past a limit: 3fe21f asks for 31 + 98 + 31 * 128 = 4097 octets where
    // 4096 are allowed, 8220 puts a size update after a field, and be names index 62 while the
    // dynamic table is empty. An empty name followed by a value (00000161) is reported as such,
    // whereas 0000 ends before the value and counts as a truncated block.
    struct Case {
        const char* Hex;
        TH2Error Reason;
    } cases[] = {
        {"0081ff", h2eHPackPaddingTooLong},
        {"008100", h2eHPackInvalidPadding},
        {"0084ffffffff", h2eHPackHuffmanEOS},
        {"ffffffffff0f", h2eHPackInvalidInteger},
        {"ff80808080808000", h2eHPackInvalidInteger}, // too many continuation octets
        {"007f808080808000", h2eHPackInvalidInteger},
        {"80", h2eHPackIndexNotFound},
        {"be", h2eHPackIndexNotFound},
        {"8220", h2eHPackTableUpdateNotAllowed},
        {"3fe21f", h2eHPackTableSizeLimitExceeded},
        {"00000161", h2eHPackEmptyName},
        {"0000", h2eHPackBlockEndsInsideField},
        {"04052f", h2eHPackBlockEndsInsideField},
        {"3f", h2eHPackBlockEndsInsideField},
        {"000b", h2eHPackStringTooLong},
    };
    for (const Case& c : cases) {
        TBytes b = Hex(c.Hex);
        TwynHTTP2_HPACK h;
        // Makes the length 11 of case 000b too long by one. That block holds no string octets at
        // all, so the declared length alone must raise the error, ahead of the truncation.
        h.SetMaxStringLength(10);
        TStringList lines;
        try {
            h.Decode(b, 0, lines, int32_t(b.size()));
            ADD_FAILURE() << c.Hex << " decoded";
        } catch (const TwynHTTP2Exception& e) {
            EXPECT_EQ(e.Reason, c.Reason) << c.Hex << ": " << e.Message();
            EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
            EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
        }
    }
}

// DecodeString is called directly here, so the input starts at the string's length octet, with no
// field octet before it. For 81fe the eight leftover bits also end in a zero, yet the excess
// length is what gets reported.
TEST(HPackDecodeErrors, StringPrimitiveReportsHuffmanFaults) {
    struct Case {
        const char* Hex;
        const char* Message;
    } cases[] = {{"81ff", "Padding exceeds 7 bits"},
                 {"8100", "Invalid padding"},
                 {"84ffffffff", "Encountered EOS in huffman code"},
                 {"81fe", "Padding exceeds 7 bits"}};
    for (const Case& c : cases) {
        TwynHTTP2_HPACK h;
        size_t pos = 0;
        EXPECT_EQ(test::MessageOf<Exception>([&] { h.DecodeString(Hex(c.Hex), pos); }), c.Message) << c.Hex;
    }
}

// 82 is a valid block by itself, but after a failure the table can no longer be trusted to match
// the encoder's. The second call must therefore repeat the first error instead of returning
// ":method: GET".
TEST(HPackDecodeErrors, ADecoderThatFailedRefusesLaterBlocks) {
    TwynHTTP2_HPACK h;
    TStringList lines;
    EXPECT_EQ(test::MessageOf<Exception>([&] { h.Decode(Hex("be"), 0, lines, 1); }),
              "Table Header item not found.");
    EXPECT_EQ(test::MessageOf<Exception>([&] { h.Decode(Hex("82"), 0, lines, 1); }),
              "Table Header item not found.");
}

// ---------------------------------------------------------------------------------------------------
// Behaviour where the decoder and encoder hold to RFC 7541

TEST(HPackDynamicTable, AnEntryLargerThanTheTableEmptiesItWithoutError) {
    TwynHTTP2_HPACK h;
    DecodeFields(h, Hex("400a637573746f6d2d6b65790d637573746f6d2d686561646572"));
    ASSERT_EQ(h.DynamicTableLength(), 1);
    // A literal with incremental indexing of a 5000-octet value, then an index of 62.
    TBytes block = {0x40, 0x01, 'x', 0x7f};
    // The block already ends in 7f, the full 7-bit prefix with the Huffman bit clear, so the first
    // octet of the encoded length is skipped and only the continuation is appended: 5000 - 127 =
    // 4873 = 38 * 128 + 9, hence 89 26.
    TBytes len = h.EncodeInteger(5000, 7);
    block.insert(block.end(), len.begin() + 1, len.end());
    block.insert(block.end(), 5000, 'v');
    Fields got = DecodeFields(h, block);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.size(), 5000u);
    EXPECT_EQ(h.DynamicTableLength(), 0);
    EXPECT_EQ(h.DynamicTableUsedSize(), 0);
    EXPECT_EQ(test::MessageOf<Exception>([&] { DecodeFields(h, Hex("be")); }),
              "Table Header item not found.");

    TwynHTTP2_HPACK zero;
    // The entry needs 1 + 1 + 32 = 34 octets and cannot be kept in a table of 0, but the field
    // itself must still be delivered.
    zero.SetDynamicTableSize(0);
    EXPECT_EQ(DecodeFields(zero, Hex("4001610162")), (Fields{{"a", "b"}}));
    EXPECT_EQ(zero.DynamicTableLength(), 0);
}

// The encoder may not use more table than the peer allows, so a lower limit takes effect at once
// and evicts. The next block has to open with the new size, or the decoder would keep an entry the
// encoder has dropped. The update 3f09 reads as 31 + 9 = 40.
TEST(HPackDynamicTable, LoweringThePeersLimitShrinksTheTableAndAnnouncesIt) {
    TwynHTTP2_HPACK e;
    e.SetHuffmanStrategy(h2huNever);
    TBytes out(4096);
    int32_t count = 0, written = 0;
    e.Encode(out, 0, count, written, Entries({{"custom-key", "custom-header"}}));
    ASSERT_EQ(e.DynamicTableLength(), 1);
    e.SetDynamicTableSizeLimit(40); // below the entry's 55 octets
    EXPECT_EQ(e.DynamicTableSize(), 40);
    EXPECT_EQ(e.DynamicTableLength(), 0);
    e.Encode(out, 0, count, written, Entries({{"custom-key", "custom-header"}}));
    out.resize(size_t(written));
    // Size update to 40 first, then the field without indexing: it no longer fits.
    EXPECT_EQ(ToHex(out), "3f09"
                          "000a637573746f6d2d6b65790d637573746f6d2d686561646572");
    // A limit above the current size leaves the table as it is.
    e.SetDynamicTableSizeLimit(8192);
    EXPECT_EQ(e.DynamicTableSize(), 40);
}

// Passing through 0 empties the table, so announcing just the final 100 would leave old entries on
// the decoder's side. Both sizes go out even though the block has no fields; 3f45 is 31 + 69 =
// 100.
TEST(HPackDynamicTable, SizeUpdatesReceivedSetTheTableAndTheSmallestGoesFirst) {
    TwynHTTP2_HPACK e;
    e.SetHuffmanStrategy(h2huNever);
    e.SetDynamicTableSize(0);
    e.SetDynamicTableSize(100);
    TBytes out(64);
    int32_t count = 0, written = 0;
    e.Encode(out, 0, count, written, {});
    out.resize(size_t(written));
    EXPECT_EQ(ToHex(out), "20"
                          "3f45"); // 0 then 100
    TwynHTTP2_HPACK d;
    DecodeFields(d, out);
    EXPECT_EQ(d.DynamicTableSize(), 100);
}

// The limit applies to the decoded size, name plus value plus 32 per field, and not to the octets
// received. Each be costs one octet in the block but adds 1 + 4000 + 32 = 4033 to the list.
TEST(HPackHeaderList, BoundedByTheLocalLimitOr64KiB) {
    // One 4000-octet entry, then referenced until the list passes 64 KiB: the block itself is tiny.
    TBytes block = {0x40, 0x01, 'x', 0x7f};
    TwynHTTP2_HPACK enc;
    TBytes len = enc.EncodeInteger(4000, 7);
    block.insert(block.end(), len.begin() + 1, len.end());
    block.insert(block.end(), 4000, 'v');
    TBytes refs = block;
    refs.insert(refs.end(), 16, 0xbe); // 17 fields of 4033 octets = 68561 > 65536
    {
        TwynHTTP2_HPACK h;
        EXPECT_EQ(test::MessageOf<TwynHTTP2Exception>([&] { DecodeFields(h, refs); }),
                  "HPACK: header list larger than allowed.");
    }
    {
        TBytes fits = block;
        fits.insert(fits.end(), 15, 0xbe); // 16 * 4033 = 64528
        TwynHTTP2_HPACK h;
        EXPECT_EQ(DecodeFields(h, fits).size(), 16u);
    }
    {
        TwynHTTP2_HPACK h;
        // One field of 4033 octets stays under 5000, while a second one makes 8066 and must fail.
        h.SetMaxHeaderListSize(5000);
        EXPECT_EQ(DecodeFields(h, block).size(), 1u);
        TBytes two = block;
        two.push_back(0xbe);
        EXPECT_EQ(test::MessageOf<TwynHTTP2Exception>([&] { DecodeFields(h, two); }),
                  "HPACK: header list larger than allowed.");
    }
}

// Strings are handled as plain octets, including zero and sequences that are not valid UTF-8, and
// must survive each Huffman strategy.
TEST(HPackStrings, OctetsPassUnchangedAndAreSizedInOctets) {
    std::string value;
    for (int i = 0; i < 256; ++i)
        value += char(i); // includes invalid UTF-8
    for (TwynHPackHuffmanStrategy s : {h2huNever, h2huAlways, h2huIfSmaller}) {
        TwynHTTP2_HPACK e, d;
        e.SetHuffmanStrategy(s);
        TBytes out(4096);
        int32_t count = 0, written = 0;
        e.Encode(out, 0, count, written, Entries({{"x-bin", value}, {"x-utf8", "\xc3\xa9t\xc3\xa9"}}));
        out.resize(size_t(written));
        EXPECT_EQ(DecodeFields(d, out), (Fields{{"x-bin", value}, {"x-utf8", "\xc3\xa9t\xc3\xa9"}}));
        // The second value is three characters but five octets, and the entry is charged for five:
        // 6 + 5 + 32 = 43, next to 5 + 256 + 32 = 293 for the first.
        EXPECT_EQ(d.DynamicTableUsedSize(), int32_t(5 + 256 + 32 + 6 + 5 + 32));
        EXPECT_EQ(e.DynamicTableUsedSize(), d.DynamicTableUsedSize());
    }
}

// The last argument is where to stop in the buffer, not how many octets to read: 2 and 5 cover the
// three octets 82 86 84. Taken as a count it would reach the trailing ff ff, which is an
// unfinished index.
TEST(HPackDecode, LengthIsAnEndPosition) {
    TBytes buf = Hex("ffff"
                     "8286"
                     "84"
                     "ffff");
    TwynHTTP2_HPACK h;
    TStringList lines;
    h.Decode(buf, 2, lines, 5);
    ASSERT_EQ(lines.Count(), 3);
    EXPECT_EQ(lines.Get(0), ":method=GET");
    EXPECT_EQ(lines.Get(2), ":path=/");
}

// The first three octets complete a field each; the fourth field is spread over the remaining 14
// octets, so the decoder must keep its partial state between calls and report completion only with
// the last of them.
TEST(HPackDecode, OneFieldAtATimeResumesInsideAField) {
    TBytes block = Hex(kC4[0].Hex);
    TwynHTTP2_HPACK h;
    Fields got;
    for (size_t i = 0; i < block.size(); ++i) {
        TBytes one = {block[i]};
        EXPECT_EQ(h.Decode(one, 0), 1);
        if (h.LastFieldComplete()) got.emplace_back(h.LastField().Name, h.LastField().Value);
    }
    EXPECT_EQ(got, kReq1);
}

// Index 61 (bd) is the last static entry, right before the dynamic range that starts at 62 (be),
// and 81 is the first. These entries have a name and an empty value.
TEST(HPackDecode, StaticEntries) {
    TwynHTTP2_HPACK h;
    EXPECT_EQ(DecodeFields(h, Hex("b0")), (Fields{{"proxy-authenticate", ""}}));
    EXPECT_EQ(DecodeFields(h, Hex("bd")), (Fields{{"www-authenticate", ""}}));
    EXPECT_EQ(DecodeFields(h, Hex("81")), (Fields{{":authority", ""}}));
}

// ---------------------------------------------------------------------------------------------------
// Encoder rules

TEST(HPackEncode, HuffmanOnlyWhenShorterUnderIfSmaller) {
    TwynHTTP2_HPACK h;
    // Six lower-case letters take 33 bits: five octets instead of six.
    EXPECT_EQ(h.EncodeString("abcdef", h2huIfSmaller), h.EncodeString("abcdef", h2huAlways));
    // The top bit marks a Huffman string and the other seven hold the coded length, here 5.
    EXPECT_EQ(h.EncodeString("abcdef", h2huIfSmaller)[0], 0x85);
    // Control octets have codes of 23 bits and more: raw is shorter.
    EXPECT_EQ(ToHex(h.EncodeString("\x01\x02", h2huIfSmaller)), "020102");
    // 51 bits round up to 7 octets, longer than the two raw ones, but h2huAlways codes them
    // regardless.
    EXPECT_EQ(h.EncodeString("\x01\x02", h2huAlways)[0], 0x87); // 23 + 28 bits
    // An empty string keeps the Huffman bit and has length 0.
    EXPECT_EQ(ToHex(h.EncodeString("", h2huAlways)), "80");
}

// A sensitive field may borrow a static name but must leave no entry behind. The 4-bit prefix of
// its form cannot hold 23, so the index is written as 15 + 8, which is 1f 08.
TEST(HPackEncode, MatchesStaticNamesAndSensitiveFieldsAreNeverIndexed) {
    TwynHTTP2_HPACK h;
    h.SetHuffmanStrategy(h2huNever);
    TBytes out(256);
    int32_t count = 0, written = 0;
    std::vector<TwynHTTP2_TableEntry> f = {
        {":path", "/x", false}, {"authorization", "secret", true}, {":path", "/x", false}};
    h.Encode(out, 0, count, written, f);
    out.resize(size_t(written));
    // :path by static name index 4 with indexing, authorization never indexed by static name 23,
    // then the first field again as dynamic index 62.
    EXPECT_EQ(ToHex(out), "44022f78"
                          "1f0806736563726574"
                          "be");
    EXPECT_EQ(h.DynamicTableLength(), 1);
}

// Encoding starts at offset 2 of 20 octets, leaving 18. ":method" takes one, and "x-long" would
// need 1 + 1 + 6 + 1 + 30 = 39. The ":path" after it would fit in one octet, yet it must not be
// sent ahead of the field that was refused. The count written leaves out the starting offset.
TEST(HPackEncode, StopsAtTheFirstFieldThatDoesNotFit) {
    TwynHTTP2_HPACK h;
    h.SetHuffmanStrategy(h2huNever);
    TBytes out(20);
    int32_t count = 0, written = 0;
    h.Encode(out, 2, count, written,
             Entries({{":method", "GET"}, {"x-long", std::string(30, 'a')}, {":path", "/"}}));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(out[2], 0x82);
    EXPECT_EQ(h.DynamicTableLength(), 0); // the field that did not fit was not indexed
}

// A line is split at the colon that ends the name: the leading colon of ":path" belongs to the
// name and later ones stay in the value. Names come out in lower case and values without
// surrounding spaces.
TEST(HPackBuilder, ParsesLinesGrowsPast4096AndDecodesBack) {
    TwynHTTP2_HPACK e, d;
    TStringList lines;
    lines.Add(":method: POST");
    lines.Add(":path: /upload?a=b:c");
    lines.Add("Content-Type:   text/html ");
    // The fixed seed gives the same values on each run. They are drawn from '!' to 'z', which has
    // no space that trimming could remove, and at 7 + 1000 + 32 = 1039 octets an entry only three
    // fit the table, so both sides also have to evict alike.
    std::mt19937 rng(7);
    std::vector<std::string> big;
    for (int i = 0; i < 10; ++i) {
        std::string v;
        for (int k = 0; k < 1000; ++k)
            v += char('!' + rng() % 90);
        big.push_back(v);
        lines.Add("x-big-" + std::to_string(i) + ": " + v);
    }
    TBytes block = e.BuildHeaderBlock(lines);
    EXPECT_GT(block.size(), 4096u);
    Fields got = DecodeFields(d, block);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{":method", "POST"}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{":path", "/upload?a=b:c"}));
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"content-type", "text/html"}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(got[size_t(3 + i)].second, big[size_t(i)]);
}

TEST(HPackBuilder, ANearlyFullTableIsHalvedThenGrownBack) {
    TwynHTTP2_HPACK e, d;
    TStringList lines;
    lines.Add("x-fill: " + std::string(3700, 'f')); // 3738 octets: above 90% of 4096
    // The decoder must see this block too, since its table has to follow the encoder's before the
    // size update in the next one arrives.
    DecodeFields(d, e.BuildHeaderBlock(lines));
    // Filling the table does not shrink it yet; the size changes when the following block is
    // built.
    EXPECT_EQ(e.DynamicTableSize(), 4096);
    TStringList next;
    next.Add(":status: 200");
    TBytes block = e.BuildHeaderBlock(next);
    EXPECT_EQ(e.DynamicTableSize(), 2048);
    EXPECT_EQ(block[0] & 0xe0, 0x20); // the block opens with the size update
    EXPECT_EQ(DecodeFields(d, block), (Fields{{":status", "200"}}));
    EXPECT_EQ(d.DynamicTableSize(), 2048);
    // The 3738-octet entry cannot stay in 2048 octets, and ":status: 200" comes from the static
    // table, so nothing is left.
    EXPECT_EQ(e.DynamicTableLength(), 0);
}

TEST(HPackHuffman, RandomOctetsRoundTrip) {
    std::mt19937 rng(11);
    for (int n = 0; n < 200; ++n) {
        std::string s;
        size_t len = rng() % 64;
        for (size_t i = 0; i < len; ++i)
            s += char(rng() % 256);
        // The buffer has exactly the computed length, so the encoder's returned end pointer must
        // fall on its end; a mismatch means the length calculation and the encoder disagree.
        TBytes enc(detail::HuffmanEncodedLength(s));
        ASSERT_EQ(size_t(detail::HuffmanEncode(s, enc.data()) - enc.data()), enc.size());
        detail::THuffmanDecoder dec;
        std::string out;
        // Fed in two pieces: the state carries across.
        size_t cut = enc.empty() ? 0 : rng() % enc.size();
        ASSERT_EQ(dec.Decode(enc.data(), cut, out), detail::hpeNone);
        ASSERT_EQ(dec.Decode(enc.data() + cut, enc.size() - cut, out), detail::hpeNone);
        // Finish comes after the last piece, because only then is it known that the remaining bits
        // are padding and not the start of another code.
        ASSERT_EQ(dec.Finish(), detail::hpeNone);
        EXPECT_EQ(out, s);
    }
}

} // namespace
} // namespace wyn
