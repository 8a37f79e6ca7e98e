/*
 * Checks how TEncoding turns UTF-8 text into bytes and back, and how it finds an encoding from a
 * byte order mark, a name or a code page. Text on the string side is UTF-8 throughout, so a test
 * compares encoded bytes on one side with UTF-8 literals on the other. Encodings are compared by
 * pointer, which works only because accessors such as UTF8() give the same object on repeated
 * calls. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Encoding.h"
#include "platform/rtl/SysUtils.h"

using namespace wyn;

namespace {
TBytes B(std::string_view s) {
    return TBytes(s.begin(), s.end());
}
// U+FFFD written as UTF-8, the mark that decoding puts in place of input it cannot read.
const std::string Replacement = "\xEF\xBF\xBD";
} // namespace

TEST(Encoding, BytesOfEachEncodingAndBack) {
    // The characters take 1, 2, 3 and 4 bytes in UTF-8, ten in all. In UTF-16 they take 1, 1, 1
    // and 2 units, again ten bytes, the last character being a surrogate pair.
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // A é € 😀
    struct Case {
        TEncoding* encoding;
        // Rows with zero bytes pass an explicit length, since a string built from a bare literal
        // would stop at the first zero.
        std::string bytes;
        std::string back; // what GetString gives for those bytes
    } cases[] = {
        {TEncoding::UTF8(), text, text},
        {TEncoding::ANSI(), text, text},
        {TEncoding::Unicode(), std::string("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10), text},
        {TEncoding::BigEndianUnicode(), std::string("\0A\0\xE9\x20\xAC\xD8\x3D\xDE\x00", 10), text},
        {TEncoding::Latin1(), "A\xE9??", "A\xC3\xA9??"}, // one "?" per character, the pair included
        {TEncoding::ASCII(), "A???", "A???"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.encoding->GetBytes(text), B(c.bytes)) << c.encoding->WebName();
        // The count must be the size GetBytes really produces, here 4 for Latin-1 and 10 for
        // UTF-16, also where characters turn into "?".
        EXPECT_EQ(c.encoding->GetByteCount(text), c.bytes.size()) << c.encoding->WebName();
        EXPECT_EQ(c.encoding->GetString(B(c.bytes)), c.back) << c.encoding->WebName();
    }
}

TEST(Encoding, Latin1MapsEveryByteToItsCodePoint) {
    TBytes all(256);
    for (int i = 0; i < 256; ++i)
        all[size_t(i)] = uint8_t(i);
    std::string text = TEncoding::Latin1()->GetString(all);
    std::u16string units = Utf8ToUtf16(text);
    // Stops the test on a wrong size, because the loop below indexes 256 units.
    ASSERT_EQ(units.size(), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(int(units[size_t(i)]), i);
    EXPECT_EQ(TEncoding::Latin1()->GetBytes(text), all);
    // Bytes from 0x80 up become two UTF-8 bytes each: 0x80 is U+0080, written C2 80, and 0xFF is
    // U+00FF, written C3 BF.
    EXPECT_EQ(TEncoding::Latin1()->GetString(TBytes{0x80, 0xFF}), "\xC2\x80\xC3\xBF");
    EXPECT_TRUE(TEncoding::Latin1()->IsSingleByte());
}

TEST(Encoding, InvalidInputBecomesReplacementCharacters) {
    struct Case {
        TEncoding* encoding;
        // Some literals are split because a hex escape swallows every hex digit after it: in
        // "\xFF" followed directly by b, the b would become part of the escape.
        std::string bytes;
        // Malformed UTF-8 gives one mark per rejected byte in the overlong and surrogate rows: C0
        // AF gives two, ED A0 80 gives three.
        std::string text;
    } cases[] = {
        {TEncoding::UTF8(),
         "a\xFF"
         "b",
         "a" + Replacement + "b"},
        {TEncoding::UTF8(), "\xC3", Replacement},                                     // cut sequence
        {TEncoding::UTF8(), "\xC0\xAF", Replacement + Replacement},                   // overlong
        {TEncoding::UTF8(), "\xED\xA0\x80", Replacement + Replacement + Replacement}, // surrogate
        {TEncoding::ANSI(),
         "a\xFF"
         "b",
         "a\xFF"
         "b"},                                                             // passed through
        {TEncoding::Unicode(), std::string("A\0B", 3), "A" + Replacement}, // odd trailing byte
        {TEncoding::Unicode(),
         std::string("\x3D\xD8"
                     "A\0",
                     4),
         Replacement + "A"},                                                      // lone high surrogate
        {TEncoding::BigEndianUnicode(), std::string("\xDE\x00", 2), Replacement}, // lone low surrogate
        {TEncoding::ASCII(), "a\x80\xFF", "a" + Replacement + Replacement},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.encoding->GetString(B(c.bytes)), c.text) << c.encoding->WebName() << " " << c.bytes;
    // Text that is not valid UTF-8 is cleaned before encoding as UTF-8.
    EXPECT_EQ(TEncoding::UTF8()->GetBytes("x\xFF"), B("x" + Replacement));
    // The bad byte becomes U+FFFD first, which is then stored low byte first as FD FF.
    EXPECT_EQ(TEncoding::Unicode()->GetBytes("\xFF"), (TBytes{0xFD, 0xFF}));
}

TEST(Encoding, ByteOrderMarkDetection) {
    struct Case {
        TBytes buffer;
        TEncoding* found;
        // Number of bytes the caller has to skip before the text begins, 0 when there is no mark.
        size_t length;
    } cases[] = {
        {{0xEF, 0xBB, 0xBF, 'a'}, TEncoding::UTF8(), 3},
        {{0xFF, 0xFE, 'a', 0}, TEncoding::Unicode(), 2},
        {{0xFE, 0xFF, 0, 'a'}, TEncoding::BigEndianUnicode(), 2},
        {{0xEF, 0xBB}, TEncoding::Default(), 0}, // a partial mark is no mark
        {{'a', 'b'}, TEncoding::Default(), 0},
        {{}, TEncoding::Default(), 0},
    };
    for (const auto& c : cases) {
        // A null encoding on entry asks for detection; a set one, as further down, limits the
        // check to that encoding's mark.
        TEncoding* e = nullptr;
        EXPECT_EQ(TEncoding::GetBufferEncoding(c.buffer, e), c.length);
        EXPECT_EQ(e, c.found);
    }
    TEncoding* e = nullptr;
    // The third argument replaces Default() as the answer when no mark is found.
    EXPECT_EQ(TEncoding::GetBufferEncoding(TBytes{'a'}, e, TEncoding::Latin1()), 0u);
    EXPECT_EQ(e, TEncoding::Latin1());
    // A given encoding is only checked for its own mark.
    e = TEncoding::Unicode();
    EXPECT_EQ(TEncoding::GetBufferEncoding(TBytes{0xEF, 0xBB, 0xBF}, e), 0u);
    EXPECT_EQ(e, TEncoding::Unicode());
    // e still holds Unicode() from the calls above, so its own two-byte mark is recognised.
    EXPECT_EQ(TEncoding::GetBufferEncoding(TBytes{0xFF, 0xFE}, e), 2u);

    EXPECT_EQ(TEncoding::UTF8()->GetPreamble(), (TBytes{0xEF, 0xBB, 0xBF}));
    EXPECT_TRUE(TEncoding::ANSI()->GetPreamble().empty());
    EXPECT_TRUE(TEncoding::Latin1()->GetPreamble().empty());
    EXPECT_EQ(TEncoding::Default(), TEncoding::ANSI());
}

TEST(Encoding, LookupByNameAndCodePage) {
    struct Case {
        const char* name;
        // Null means the name is unknown; the lookup then returns null and does not fall back to
        // the default. Case and outer blanks do not matter.
        TEncoding* encoding;
    } names[] = {
        {"utf-8", TEncoding::UTF8()},
        {"UTF8", TEncoding::UTF8()},
        {"iso-8859-1", TEncoding::Latin1()},
        {"Latin1", TEncoding::Latin1()},
        {"us-ascii", TEncoding::ASCII()},
        {"utf-16", TEncoding::Unicode()},
        {"UTF-16LE", TEncoding::Unicode()},
        {"utf-16be", TEncoding::BigEndianUnicode()},
        {" utf-8 ", TEncoding::UTF8()},
        {"windows-1252", nullptr},
        {"", nullptr},
        {"klingon", nullptr},
    };
    for (const auto& c : names)
        EXPECT_EQ(TEncoding::GetEncoding(c.name), c.encoding) << c.name;
    struct PageCase {
        int page;
        TEncoding* encoding;
    } pages[] = {
        {65001, TEncoding::UTF8()},  {1200, TEncoding::Unicode()}, {1201, TEncoding::BigEndianUnicode()},
        {20127, TEncoding::ASCII()}, {28591, TEncoding::Latin1()}, {1252, nullptr}};
    for (const auto& c : pages)
        EXPECT_EQ(TEncoding::GetEncoding(c.page), c.encoding) << c.page;
    for (TEncoding* e : {TEncoding::UTF8(), TEncoding::Unicode(), TEncoding::BigEndianUnicode(),
                         TEncoding::ASCII(), TEncoding::Latin1()}) {
        // Each encoding must be found again under the name and page it reports itself, so a new
        // encoding needs both lookups extended.
        EXPECT_EQ(TEncoding::GetEncoding(e->WebName()), e);
        EXPECT_EQ(TEncoding::GetEncoding(e->CodePage()), e);
    }
}

TEST(Encoding, ConvertAndRanges) {
    TBytes latin = {'c', 'a', 'f', 0xE9};
    // The source encoding comes first, then the target: the single byte E9 grows to C3 A9.
    EXPECT_EQ(TEncoding::Convert(TEncoding::Latin1(), TEncoding::UTF8(), latin), B("caf\xC3\xA9"));
    // The arguments are a zero-based byte index and a count, so index 2 with count 3 covers c, d
    // and e.
    EXPECT_EQ(TEncoding::UTF8()->GetString(B("abcdef"), 2, 3), "cde");
    // An index equal to the size is still valid as long as the count is 0.
    EXPECT_EQ(TEncoding::UTF8()->GetString(B("abc"), 3, 0), "");
    // 2 + 2 reaches past the 3 bytes and raises; the range is not shortened to fit.
    EXPECT_THROW(TEncoding::UTF8()->GetString(B("abc"), 2, 2), EEncodingError);
    // Here the index itself lies past the end, which raises even though nothing is asked for.
    EXPECT_THROW(TEncoding::UTF8()->GetString(B("abc"), 4, 0), EEncodingError);
}
