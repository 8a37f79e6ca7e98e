/*
 * Converts text held as UTF-8 in a std::string to and from the bytes of UTF-8, UTF-16, ASCII or
 * ISO-8859-1. Three private classes do the work, each covering two variants chosen by a
 * constructor argument. The static accessors hand out one shared instance per variant, and lookup
 * by name, code page or byte-order mark returns those same pointers. Convert goes from one
 * encoding to another by way of UTF-8 text. The instances hold no state that changes after
 * construction.
 */
#include "platform/rtl/Encoding.h"

#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

bool StartsWith(const uint8_t* data, size_t count, const TBytes& prefix) {
    // An empty prefix counts as no match, so an encoding without a byte-order mark is never
    // detected by it. The length test comes before memcmp so that a short buffer is not read past
    // its end.
    return !prefix.empty() && count >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// UTF-8 with replacement of invalid bytes; the ANSI flavour passes bytes through untouched.
class TUTF8Encoding : public TEncoding {
public:
    explicit TUTF8Encoding(bool transparent) : FTransparent(transparent) {}

    TBytes GetBytes(std::string_view text) const override {
        // Valid text is copied whole; only invalid text takes the slower path that rebuilds it
        // character by character.
        if (FTransparent || IsValidUtf8(text)) return TBytes(text.begin(), text.end());
        std::string clean;
        clean.reserve(text.size() + 8);
        // DecodeUtf8 takes i by reference and moves it past what it read, which is why these loops
        // have no step of their own.
        for (size_t i = 0; i < text.size();)
            AppendUtf8(clean, DecodeUtf8(text, i));
        return TBytes(clean.begin(), clean.end());
    }

    std::string GetString(const uint8_t* data, size_t count) const override {
        std::string_view raw(reinterpret_cast<const char*>(data), count);
        if (FTransparent || IsValidUtf8(raw)) return std::string(raw);
        std::string out;
        out.reserve(count + 8);
        for (size_t i = 0; i < raw.size();)
            AppendUtf8(out, DecodeUtf8(raw, i));
        return out;
    }

    size_t GetByteCount(std::string_view text) const override {
        // Transparent bytes are never changed, so the length is known. Otherwise the text has to
        // be encoded to be counted, since one bad byte grows to the three bytes of U+FFFD.
        return FTransparent ? text.size() : TEncoding::GetByteCount(text);
    }
    TBytes GetPreamble() const override {
        if (FTransparent) return {};
        return {0xEF, 0xBB, 0xBF};
    }
    // Both variants report the same code page and names, so these values cannot tell the
    // transparent one from the other.
    int CodePage() const override { return 65001; }
    std::string WebName() const override { return "utf-8"; }
    std::string EncodingName() const override { return "Unicode (UTF-8)"; }

private:
    bool FTransparent;
};

class TUnicodeEncoding : public TEncoding {
public:
    // The flag sets the byte order in both directions and also selects the mark, code page and
    // names.
    explicit TUnicodeEncoding(bool bigEndian) : FBigEndian(bigEndian) {}

    TBytes GetBytes(std::string_view text) const override {
        std::u16string units = Utf8ToUtf16(text);
        TBytes out(units.size() * 2);
        for (size_t i = 0; i < units.size(); ++i) {
            // U+20AC is stored as AC 20 in little-endian and 20 AC in big-endian order. Characters
            // above U+FFFF take two units and so four bytes.
            uint8_t lo = uint8_t(units[i] & 0xFF), hi = uint8_t(units[i] >> 8);
            out[2 * i] = FBigEndian ? hi : lo;
            out[2 * i + 1] = FBigEndian ? lo : hi;
        }
        return out;
    }

    std::string GetString(const uint8_t* data, size_t count) const override {
        // The division rounds down, so an odd last byte is left out of the loop and dealt with
        // after it.
        std::u16string units(count / 2, u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
            uint8_t a = data[2 * i], b = data[2 * i + 1];
            units[i] = FBigEndian ? char16_t((a << 8) | b) : char16_t((b << 8) | a);
        }
        std::string out = Utf16ToUtf8(units);
        // A lone trailing byte is half a code unit.
        if (count % 2) AppendUtf8(out, 0xFFFD);
        return out;
    }

    TBytes GetPreamble() const override {
        if (FBigEndian) return {0xFE, 0xFF};
        return {0xFF, 0xFE};
    }
    int CodePage() const override { return FBigEndian ? 1201 : 1200; }
    std::string WebName() const override { return FBigEndian ? "utf-16be" : "utf-16"; }
    std::string EncodingName() const override { return FBigEndian ? "Unicode (Big-Endian)" : "Unicode"; }

private:
    bool FBigEndian;
};

// ASCII (limit 0x7F) and ISO-8859-1 (limit 0xFF): one byte per character.
class TSingleByteEncoding : public TEncoding {
public:
    // The limit is the highest code point that fits. It works for both sets because their byte
    // values equal the code points, and it also tells the two apart in CodePage and the names.
    explicit TSingleByteEncoding(char32_t limit) : FLimit(limit) {}

    TBytes GetBytes(std::string_view text) const override {
        TBytes out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            char32_t cp = DecodeUtf8(text, i);
            // U+00E9 becomes byte E9 under limit 0xFF and "?" under 0x7F.
            out.push_back(cp <= FLimit ? uint8_t(cp) : uint8_t('?'));
        }
        return out;
    }

    std::string GetString(const uint8_t* data, size_t count) const override {
        std::string out;
        out.reserve(count);
        for (size_t i = 0; i < count; ++i)
            AppendUtf8(out, data[i] <= FLimit ? char32_t(data[i]) : 0xFFFD);
        return out;
    }

    size_t GetByteCount(std::string_view text) const override {
        size_t n = 0;
        // Counts decoded characters, as GetBytes writes one byte for each, replaced or not, and so
        // avoids building the bytes.
        for (size_t i = 0; i < text.size(); ++n)
            DecodeUtf8(text, i);
        return n;
    }
    bool IsSingleByte() const override { return true; }
    int CodePage() const override { return FLimit == 0x7F ? 20127 : 28591; }
    std::string WebName() const override { return FLimit == 0x7F ? "us-ascii" : "iso-8859-1"; }
    std::string EncodingName() const override {
        return FLimit == 0x7F ? "US-ASCII" : "Western European (ISO)";
    }

private:
    char32_t FLimit;
};

} // namespace

std::string TEncoding::GetString(const TBytes& bytes) const {
    return GetString(bytes.data(), bytes.size());
}

std::string TEncoding::GetString(const TBytes& bytes, size_t index, size_t count) const {
    // Testing index first keeps the subtraction from wrapping, and subtracting avoids index +
    // count, which could overflow. An index equal to the size is accepted with a count of 0 and
    // gives empty text.
    if (index > bytes.size() || count > bytes.size() - index)
        throw EEncodingError(Format("Invalid byte range (%u, %u) of %u bytes", {index, count, bytes.size()}));
    return GetString(bytes.data() + index, count);
}

size_t TEncoding::GetByteCount(std::string_view text) const {
    return GetBytes(text).size();
}

TEncoding* TEncoding::UTF8() {
    // A function-local static is built on the first call, and C++ makes that initialisation
    // thread-safe. The pointer stays the same on later calls, so encodings can be compared by
    // address.
    static TUTF8Encoding e(false);
    return &e;
}
TEncoding* TEncoding::ANSI() {
    static TUTF8Encoding e(true);
    return &e;
}
TEncoding* TEncoding::Default() {
    return ANSI();
}
TEncoding* TEncoding::Unicode() {
    static TUnicodeEncoding e(false);
    return &e;
}
TEncoding* TEncoding::BigEndianUnicode() {
    static TUnicodeEncoding e(true);
    return &e;
}
TEncoding* TEncoding::ASCII() {
    static TSingleByteEncoding e(0x7F);
    return &e;
}
TEncoding* TEncoding::Latin1() {
    static TSingleByteEncoding e(0xFF);
    return &e;
}

size_t TEncoding::GetBufferEncoding(const TBytes& buffer, TEncoding*& AEncoding, TEncoding* ADefault) {
    return GetBufferEncoding(buffer.data(), buffer.size(), AEncoding, ADefault);
}

size_t TEncoding::GetBufferEncoding(const uint8_t* data, size_t count, TEncoding*& AEncoding,
                                    TEncoding* ADefault) {
    // AEncoding is both input and output. A caller that reuses the variable for a second buffer
    // must set it to null again, or only the mark of the first encoding is looked for.
    if (AEncoding) {
        TBytes mark = AEncoding->GetPreamble();
        return StartsWith(data, count, mark) ? mark.size() : 0;
    }
    // The three marks start with different bytes, EF, FF and FE, so at most one can match. A
    // buffer starting EF BB BF sets UTF8() and returns 3, the offset at which the text begins.
    for (TEncoding* e : {UTF8(), Unicode(), BigEndianUnicode()}) {
        TBytes mark = e->GetPreamble();
        if (StartsWith(data, count, mark)) {
            AEncoding = e;
            return mark.size();
        }
    }
    AEncoding = ADefault ? ADefault : Default();
    return 0;
}

TEncoding* TEncoding::GetEncoding(std::string_view name) {
    std::string n = LowerCase(Trim(name));
    if (n == "utf-8" || n == "utf8") return UTF8();
    // A plain "utf-16" means little-endian here, matching what WebName reports for that variant.
    if (n == "utf-16" || n == "utf-16le" || n == "utf16" || n == "unicode") return Unicode();
    if (n == "utf-16be" || n == "unicodefffe") return BigEndianUnicode();
    if (n == "us-ascii" || n == "ascii") return ASCII();
    if (n == "iso-8859-1" || n == "iso8859-1" || n == "iso_8859-1" || n == "latin1" || n == "l1")
        return Latin1();
    return nullptr;
}

// Code page 65001 leads to UTF8(), so the byte-transparent variant is reached only through ANSI()
// or Default(). An unknown number gives null, which the caller has to test.
TEncoding* TEncoding::GetEncoding(int codePage) {
    switch (codePage) {
    case 65001:
        return UTF8();
    case 1200:
        return Unicode();
    case 1201:
        return BigEndianUnicode();
    case 20127:
        return ASCII();
    case 28591:
        return Latin1();
    default:
        return nullptr;
    }
}

TBytes TEncoding::Convert(const TEncoding* source, const TEncoding* destination, const TBytes& bytes) {
    // Neither pointer may be null. A leading mark is carried along as the character U+FEFF, so FF
    // FE from UTF-16 becomes EF BB BF in UTF-8. Byte E9 from ISO-8859-1 becomes C3 A9.
    return destination->GetBytes(source->GetString(bytes));
}

} // namespace wyn
