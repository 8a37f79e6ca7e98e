// Text encodings: UTF-8 text in std::string to and from the bytes of a chosen encoding, byte-order
// marks, and lookup by name or code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace wyn {

// Encodings are process-wide singletons: never free one. All members are thread-safe.
//
// Replacement rules: bytes that are no valid sequence of the source encoding decode as U+FFFD (one per
// bad byte, or per odd trailing byte of UTF-16); characters that ASCII or ISO-8859-1 cannot hold encode
// as one "?" each. Nothing else is dropped or added.
//
// The "ANSI" page (ANSI(), Default()) is UTF-8 here and passes bytes through unchanged both ways, so a
// byte string held in a std::string survives a round trip through it; it has no byte-order mark.
class TEncoding {
public:
    virtual ~TEncoding() = default;
    TEncoding(const TEncoding&) = delete;
    TEncoding& operator=(const TEncoding&) = delete;

    // The bytes of a UTF-8 text in this encoding (no byte-order mark).
    virtual TBytes GetBytes(std::string_view text) const = 0;
    // The UTF-8 text of bytes in this encoding (a leading byte-order mark is not skipped).
    virtual std::string GetString(const uint8_t* data, size_t count) const = 0;
    std::string GetString(const TBytes& bytes) const;
    // `count` bytes from 0-based `index`; raises EEncodingError when the range is outside the bytes.
    std::string GetString(const TBytes& bytes, size_t index, size_t count) const;
    // Number of bytes GetBytes would give.
    virtual size_t GetByteCount(std::string_view text) const;

    // The byte-order mark written in front of a file in this encoding (empty for most).
    virtual TBytes GetPreamble() const { return {}; }
    // Windows code page number (65001, 1200, 1201, 20127, 28591).
    virtual int CodePage() const = 0;
    // Name for HTTP and MIME ("utf-8", "utf-16", "utf-16be", "us-ascii", "iso-8859-1").
    virtual std::string WebName() const = 0;
    // Human-readable name ("Unicode (UTF-8)").
    virtual std::string EncodingName() const = 0;
    virtual bool IsSingleByte() const { return false; }

    static TEncoding* UTF8();             // UTF-8 with the EF BB BF byte-order mark as preamble
    static TEncoding* Unicode();          // UTF-16 little-endian, FF FE
    static TEncoding* BigEndianUnicode(); // UTF-16 big-endian, FE FF
    static TEncoding* ANSI();             // = UTF-8 without preamble, byte-transparent
    static TEncoding* Default();          // = ANSI()
    static TEncoding* ASCII();            // 7-bit; other characters encode as "?"
    static TEncoding* Latin1();           // ISO-8859-1; characters above U+00FF encode as "?"

    // Byte-order mark detection. With AEncoding null: sets it to the encoding whose mark starts the
    // buffer (UTF-8, UTF-16 LE, UTF-16 BE) and returns the mark's length, or sets it to ADefault
    // (Default() when null) and returns 0. With AEncoding given: returns the length of its mark when the
    // buffer starts with it, else 0.
    static size_t GetBufferEncoding(const TBytes& buffer, TEncoding*& AEncoding,
                                    TEncoding* ADefault = nullptr);
    static size_t GetBufferEncoding(const uint8_t* data, size_t count, TEncoding*& AEncoding,
                                    TEncoding* ADefault = nullptr);

    // By name, ignoring case: "utf-8"/"utf8", "utf-16"/"utf-16le"/"unicode", "utf-16be",
    // "us-ascii"/"ascii", "iso-8859-1"/"latin1"/"l1"; or by code page. Unknown gives nullptr.
    static TEncoding* GetEncoding(std::string_view name);
    static TEncoding* GetEncoding(int codePage);

    // Re-encodes bytes from one encoding to another.
    static TBytes Convert(const TEncoding* source, const TEncoding* destination, const TBytes& bytes);

protected:
    TEncoding() = default;
};

} // namespace wyn
