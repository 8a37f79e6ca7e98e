/*
 * Checks Base64 encoding and decoding against known vectors, round trips, tolerated layout and
 * malformed input. Most decoding goes through DecodeExact, which places the input in a tight heap
 * block, and ErrorOf builds on it to turn a conversion error into its message text. The last test
 * covers the string form of the decoder, which has to yield valid UTF-8.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/net/IdCoderMIME.h"
#include "platform/rtl/SysUtils.h"

using namespace wyn;

namespace {

// Copies the text into a heap block of exactly its size, so that ASan sees any read past its end.
TBytes DecodeExact(std::string_view text) {
    // The block has no terminating zero, so the decoder must rely on the view's length alone.
    std::unique_ptr<char[]> block(new char[text.size()]);
    std::copy(text.begin(), text.end(), block.get());
    return TIdDecoderMIME::DecodeBytes(std::string_view(block.get(), text.size()));
}

// Returns a marker unlike any expected message when decoding succeeds, so a missing error fails
// the comparison. Other exception types pass through.
std::string ErrorOf(std::string_view text) {
    try {
        DecodeExact(text);
    } catch (const EConvertError& e) {
        return e.Message();
    }
    return "(no error)";
}

} // namespace

// RFC 4648 section 10.
TEST(IdCoderMIME, Rfc4648TestVectorsBothWays) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(TIdEncoderMIME::EncodeString(plain), encoded);
        const TBytes decoded = DecodeExact(encoded);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain) << encoded;
    }
}

TEST(IdCoderMIME, EveryByteValueAndLengthRoundTrips) {
    // The fixed seed repeats the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(42);
    for (size_t n = 0; n < 200; ++n) {
        TBytes data(n);
        for (auto& b : data)
            b = uint8_t(rng());
        const std::string text = TIdEncoderMIME::EncodeBytes(data);
        // Each started group of three bytes gives four characters: 4 bytes give 6 / 3 * 4 = 8, and
        // 0 bytes give 0.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        // Even the longest text, 268 characters for 199 bytes, must come out as one unwrapped
        // line.
        EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
        ASSERT_EQ(DecodeExact(text), data) << "length " << n;
    }
    // Random data does not guarantee that each byte value occurs, so this block holds all 256.
    TBytes all(256);
    for (int i = 0; i < 256; ++i)
        all[size_t(i)] = uint8_t(i);
    EXPECT_EQ(DecodeExact(TIdEncoderMIME::EncodeBytes(all)), all);
    // The two alphabet characters beyond letters and digits.
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(TBytes{0xfb, 0xff}), "+/8=");
}

TEST(IdCoderMIME, DecodingSkipsLineBreaksAndBlanksAndAcceptsMissingPadding) {
    EXPECT_EQ(DecodeExact("Zm9v\r\nYmFy"), DecodeExact("Zm9vYmFy"));
    EXPECT_EQ(DecodeExact(" Zm 9v\tYg = = \n"), DecodeExact("Zm9vYg=="));
    // Two leftover characters carry 12 bits, enough for one byte, and three carry enough for two,
    // so the padding adds no information.
    EXPECT_EQ(DecodeExact("Zm9vYg"), DecodeExact("Zm9vYg=="));
    EXPECT_EQ(DecodeExact("Zm9vYmE"), DecodeExact("Zm9vYmE="));
    EXPECT_TRUE(DecodeExact("\r\n").empty());
}

TEST(IdCoderMIME, DecodingRaisesOnWhatItCannotRead) {
    // Positions count bytes from 1 and include skipped blanks: in "Zg= =x" the x is the sixth.
    // Padding may be left out entirely, but once begun it must complete the group exactly, so "Zg"
    // decodes while "Zg=" and "Zg===" fail. A single leftover character holds only 6 bits and
    // cannot form a byte.
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v!mFy", "Invalid Base64 character at position 5"},
        {"Zm9-", "Invalid Base64 character at position 4"}, // Base64URL alphabet is not this one
        {"Zm9_", "Invalid Base64 character at position 4"},
        {"Zg\xC3\xA9", "Invalid Base64 character at position 3"},
        {"Zg==Zg==", "Base64 data after padding at position 5"},
        {"Zg= =x", "Base64 data after padding at position 6"},
        {"Z", "Base64 text ends inside a group"},
        {"Zm9vY", "Base64 text ends inside a group"},
        {"Zg=", "Base64 text ends inside a group"},
        {"Zg===", "Base64 text ends inside a group"},
        {"Zm9=v", "Base64 data after padding at position 5"},
        {"Zm9v=", "Base64 text ends inside a group"},
        {"=", "Base64 text ends inside a group"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(ErrorOf(text), message) << text;
}

TEST(IdCoderMIME, DecodedTextIsUtf8WithReplacementForOtherBytes) {
    EXPECT_EQ(TIdDecoderMIME::DecodeString(TIdEncoderMIME::EncodeString("gr\xC3\xBC\xC3\x9F")),
              "gr\xC3\xBC\xC3\x9F");
    // 0xFF is no UTF-8: one U+FFFD per bad byte, the rest kept.
    EXPECT_EQ(TIdDecoderMIME::DecodeString(TIdEncoderMIME::EncodeBytes(TBytes{'a', 0xff, 'b'})),
              "a\xEF\xBF\xBD"
              "b");
}
