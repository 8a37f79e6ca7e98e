/*
 * Releases objects, reads clocks, makes random tokens and converts text between byte, hex, JSON,
 * Base64 and URL forms. The functions share no changing state, so they need no order of calls.
 * Text is kept as UTF-8; hex decoding and JSON unescaping widen it to UTF-16 first, so that digits
 * and error positions count characters' code units and not bytes. Both token makers draw on one
 * random filler, and both hex decoders on one pair parser. Malformed hex or JSON escapes raise an
 * exception, while an absent query or boundary gives an empty string.
 */
#include "foundation/wynBase_Helpers.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdHash.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Takes a whole UTF-16 unit, so a non-ASCII character cannot be cut down to something that looks
// like a digit. The result is 0 to 15, or -1 for a bad digit.
int HexDigitValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The code of the hexadecimal pair at i, or EConvertError in the platform's words for a bad one.
uint8_t HexPair(const std::u16string& hex, size_t i) {
    // Reads two units, so callers must make sure that i + 1 is still inside the text; both
    // decoding loops test this.
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0)
        throw EConvertError(Format("'%s' is not a valid integer value", {Utf16ToUtf8(hex.substr(i, 2))}));
    // The first digit is the high half: "4F" gives 4 << 4 | 15 = 79.
    return uint8_t(hi << 4 | lo);
}

std::string RepairUtf8(std::string bytes) {
    if (IsValidUtf8(bytes)) return bytes;
    std::string text;
    text.reserve(bytes.size() + 8);
    // The loop has no step of its own: DecodeUtf8 takes i by reference and moves it past what it
    // read.
    for (size_t i = 0; i < bytes.size();)
        AppendUtf8(text, DecodeUtf8(bytes, i));
    return text;
}

void AppendHex4(std::string& out, char16_t unit) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\u";
    // Shifts of 12, 8, 4 and 0 take the four digits from the highest down, so leading zeros are
    // kept: unit 0xE9 is written as 00E9.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 15];
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Object release

void FreeAndNilObject(TObject*& aObject) {
    TObject* held = aObject;
    // Cleared before the release, so code that runs during the object's destruction finds null
    // here and not a half-destroyed object.
    aObject = nullptr;
    TObject::Free(held);
}

void FreeAndNilObjectSafe(TObject*& aObject) {
    TObject* held = aObject;
    aObject = nullptr;
    try {
        TObject::Free(held);
    } catch (...) {
        // Bulk release goes on whatever one object's teardown raised.
    }
}

// ---------------------------------------------------------------------------------------------------
// Time and tokens

std::string DateTimeToUnixText(TDateTime aDateTime, bool aMSec) {
    std::string text = IntToStr(DateTimeToUnix(aDateTime, false));
    // The padding to three digits keeps the place values right: second 1700000000 with 7 ms
    // becomes "1700000000007", where "17000000007" would be another time.
    if (aMSec) text += Format("%03d", {MilliSecondOf(aDateTime)});
    return text;
}

namespace {

void FillRandom(uint8_t* aBytes, size_t aCount) {
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked, or stop for a signal before delivering any.
    // The loop asks for the rest until the buffer is full; other errors are raised, so callers
    // never see a partly filled buffer.
    while (got < aCount) {
        ssize_t n = getrandom(aBytes + got, aCount - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastOSError();
        }
        got += size_t(n);
    }
}

} // namespace

// Of the 128 random bits, four are overwritten by the version and two by the variant, which leaves
// 122 random.
std::string NewGuidToken() {
    uint8_t bytes[16];
    FillRandom(bytes, sizeof bytes);
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40); // version 4 (random)
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return BytesToHexText(bytes, sizeof bytes, true);
}

// The size counts random bytes, not characters: 16 gives a text of 32 hex digits, and 0 gives an
// empty one.
std::string NewRandomHexToken(size_t aBytes) {
    std::vector<uint8_t> bytes(aBytes);
    FillRandom(bytes.data(), bytes.size());
    return BytesToHexText(bytes.data(), bytes.size(), false);
}

uint64_t GetTicks64() {
    struct timespec ts;
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // readings are meaningful, but a single reading is no date.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t TickDiff(uint32_t aOld, uint32_t aNew) {
    const uint64_t oldTicks = aOld, newTicks = aNew;
    if (newTicks >= oldTicks) return newTicks - oldTicks;
    return UINT64_MAX - oldTicks + newTicks + 1;
}

// ---------------------------------------------------------------------------------------------------
// Text encoding

std::string URLEncodeText(std::string_view aText) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(aText.size() * 3);
    for (char ch : aText) {
        // Without the unsigned type, a byte of 128 or more could be negative, and c >> 4 would
        // index before the digit table. A space becomes %20, and the two UTF-8 bytes of U+00E9
        // become %C3%A9.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string EscapeJSONString(std::string_view aText, uint8_t aKeep) {
    // One set of rules serves both passes below, over bytes or over UTF-16 units. The bits in
    // aKeep name what passes through unescaped; with none set the output is pure ASCII.
    const auto escape = [aKeep](std::string& out, char16_t c) {
        switch (c) {
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        case '"':
            out += "\\\"";
            return;
        case '/':
            out += (aKeep & jekSolidus) ? "/" : "\\/";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            // The test for c > 127 matters only in the UTF-16 pass, because the byte pass copies
            // such bytes itself and never hands them over.
            if (c < 32 || (c == 127 && !(aKeep & jekDEL)) || c > 127)
                AppendHex4(out, c);
            else
                out += char(c);
        }
    };
    std::string out;
    out.reserve(aText.size() + 16);
    if (aKeep & jekNonASCII) {
        // Byte by byte: what is not ASCII passes untouched, valid UTF-8 or not.
        for (char b : aText) {
            if (static_cast<unsigned char>(b) >= 128)
                out += b;
            else
                escape(out, char16_t(static_cast<unsigned char>(b)));
        }
        return out;
    }
    // Code units, not code points: a character beyond U+FFFF comes out as its two surrogate escapes.
    for (char16_t c : Utf8ToUtf16(aText))
        escape(out, c);
    return out;
}

std::string UnescapeJSONString(std::string_view aText) {
    // Worked in UTF-16: error positions count code units, and a pair of surrogate escapes must meet
    // again before the text goes back to UTF-8.
    const std::u16string units = Utf8ToUtf16(aText);
    const size_t n = units.size();
    std::u16string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (units[i] != '\\') {
            out += units[i];
            continue;
        }
        // A backslash as the last unit has nothing to escape, and reading units[i + 1] would not
        // give a real character.
        if (i + 1 >= n) throw Exception("Unexpected end of string");
        // i is still at the backslash when this is thrown, so the position reported is the
        // backslash's, counted from 1.
        const auto invalid = [i] { return Exception(Format("Invalid code at position %d", {i + 1})); };
        switch (units[i + 1]) {
        case '\\':
            out += u'\\';
            break;
        case '"':
            out += u'"';
            break;
        case '/':
            out += u'/';
            break;
        case 'b':
            out += u'\b';
            break;
        case 'f':
            out += u'\f';
            break;
        // Capital R, N and T are accepted like the small letters; capital B, F and U are not and
        // end in the default case.
        case 'r':
        case 'R':
            out += u'\r';
            break;
        case 'n':
        case 'N':
            out += u'\n';
            break;
        case 't':
        case 'T':
            out += u'\t';
            break;
        case 'u': {
            // The escape takes six units, from i to i + 5, so one that ends exactly at the end of
            // the text still passes.
            if (i + 6 > n) throw invalid();
            int code = 0;
            for (size_t k = i + 2; k < i + 6; ++k) {
                const int d = HexDigitValue(units[k]);
                if (d < 0) throw invalid();
                // Each digit moves the earlier ones up four bits: 0041 runs through 0, 0, 4 and
                // 65, the letter A.
                code = code << 4 | d;
            }
            out += char16_t(code);
            // Skips the four digits; the increment after the switch skips the escape letter, and
            // the loop's own one the backslash, six units in all.
            i += 4;
            break;
        }
        default:
            throw invalid();
        }
        ++i;
    }
    // Surrogate escapes written in pairs come back as one character; a lone one becomes U+FFFD.
    return Utf16ToUtf8(out);
}

std::string UTF8BytesToString(const TBytes& aBytes) {
    return RepairUtf8(std::string(aBytes.begin(), aBytes.end()));
}

TBytes StringToUTF8Bytes(std::string_view aText) {
    // Copies the bytes as they are. Unlike UTF8BytesToString, it does not repair malformed UTF-8.
    return TBytes(aText.begin(), aText.end());
}

std::string IndyBytesToString(const TBytes& aBytes) {
    std::string out;
    out.reserve(aBytes.size());
    // Each byte becomes the code point of the same number, so no input is invalid, but bytes from
    // 128 up take two bytes in the result: E9 becomes C3 A9.
    for (uint8_t b : aBytes)
        AppendUtf8(out, char32_t(b));
    return out;
}

std::string EncodeBase64String(std::string_view aText, bool /*aUTF8*/) {
    // The "ANSI" page is UTF-8 here: the flag picks between two names for the same bytes.
    return TIdEncoderMIME::EncodeString(aText);
}

std::string DecodeBase64String(std::string_view aText) {
    return TIdDecoderMIME::DecodeString(aText);
}

std::string MD5HexOfHex(std::string_view aHex) {
    // The digest covers the decoded bytes, not the hex text: "4142" hashes the two bytes 0x41 and
    // 0x42.
    return BytesToHexText(TIdHashMD5::Digest(HexToBytes(aHex)));
}

TBytes HexToBytes(std::string_view aHex) {
    // Pairs of characters, not of bytes: a non-ASCII character is one bad digit, never half a pair.
    const std::u16string hex = Utf8ToUtf16(aHex);
    TBytes out;
    out.reserve(hex.size() / 2);
    // An odd digit at the end is dropped without an error: "ABC" yields the single byte AB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(HexPair(hex, i));
    return out;
}

// Each pair names a code point from 0 to 255 and not a raw byte, so "C3A9" gives two characters
// here, whereas HexToBytes gives the two bytes of one UTF-8 character.
std::string HexToString(std::string_view aHex) {
    const std::u16string hex = Utf8ToUtf16(aHex);
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        AppendUtf8(out, char32_t(HexPair(hex, i)));
    return out;
}

std::string ReplaceAllText(std::string_view aText, std::string_view aOld, std::string_view aNew) {
    // An empty search text would match at from without moving it on, and the loop below would
    // never end.
    if (aOld.empty()) return std::string(aText);
    std::string out;
    out.reserve(aText.size());
    size_t from = 0;
    // The search goes on behind the match in the source text, so inserted text is not searched
    // again, and aNew may contain aOld.
    for (size_t at; (at = aText.find(aOld, from)) != aText.npos; from = at + aOld.size()) {
        out.append(aText, from, at - from);
        out.append(aNew);
    }
    out.append(aText, from);
    return out;
}

bool ContainsText(std::string_view aText, std::string_view aPart) {
    // Folds non-ASCII letters too, as the platform's text test does.
    return AnsiUpperCase(aText).find(AnsiUpperCase(aPart)) != std::string::npos;
}

void MoveBytes(const void* aSource, void* aDest, int64_t aCount) {
    // memmove allows the two ranges to overlap. The test also keeps a negative count from turning
    // into a huge size_t.
    if (aCount > 0) std::memmove(aDest, aSource, size_t(aCount));
}

// ---------------------------------------------------------------------------------------------------
// Files and URLs

std::string GetExeFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Exception(Format("Cannot find the executable's folder: %s", {ec.message()}));
    std::string folder = exe.parent_path().string();
    // The result ends in exactly one added slash at most, so a file name can be appended directly;
    // the root folder stays "/".
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

void SplitURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
              std::string& aPath, std::string& aParams) {
    // Cleared before parsing, so no old values remain if the parser raises. aURL must therefore
    // not be a view into one of these strings.
    aProtocol.clear();
    aHost.clear();
    aPort.clear();
    aPath.clear();
    aParams.clear();
    TIdURI uri(aURL);
    aProtocol = uri.Protocol();
    aHost = uri.Host();
    aPort = uri.Port();
    aPath = uri.Path() + uri.Document();
    aParams = uri.Params();
}

std::string EncodeURLPathComponent(std::string_view aText) {
    std::string text = TIdURI::PathEncode(aText);
    // Encoded after PathEncode, so that the percent signs added here are not encoded a second
    // time.
    text = ReplaceAllText(text, "/", "%2F");
    return ReplaceAllText(text, ":", "%3A");
}

std::string GetRequestQuery(const TStrings& aHeaders) {
    if (aHeaders.Count() == 0) return {};
    std::string line = aHeaders.Get(0);
    // HTTP/2 requests have no request line; a list that starts with :method holds the target under
    // :path, with no version text behind it.
    if (line.rfind(":method", 0) == 0) line = aHeaders.Values(":path");
    const size_t q = line.find('?');
    if (q == std::string::npos) return {};
    const size_t blank = line.find(' ', q + 1);
    // For "GET /a?x=1 HTTP/1.1" the question mark is at 6 and the blank at 10, so 10 - 6 - 1 = 3
    // characters are taken: "x=1". Without a blank the query runs to the end.
    return line.substr(q + 1, blank == std::string::npos ? std::string::npos : blank - q - 1);
}

std::string GetMultipartBoundary(std::string_view aContentType) {
    // Items end at ";" or a blank outside double quotes; the quotes themselves are dropped.
    std::string item;
    bool quoted = false;
    const auto boundaryOf = [](const std::string& text, std::string& value) {
        const size_t eq = text.find('=');
        if (eq == std::string::npos || !SameText(std::string_view(text).substr(0, eq), "boundary"))
            return false;
        // Only the first equals sign separates name and value, so a boundary may contain more of
        // them.
        value = text.substr(eq + 1);
        return true;
    };
    std::string value;
    // The extra pass at i == size acts as a closing semicolon, so the last item is tested too,
    // even if a quote was left open.
    for (size_t i = 0; i <= aContentType.size(); ++i) {
        const bool end = i == aContentType.size();
        const char c = end ? ';' : aContentType[i];
        if (!end && c == '"') {
            quoted = !quoted;
        } else if (end || (!quoted && (c == ';' || c == ' ' || c == '\t'))) {
            if (boundaryOf(item, value)) return value;
            item.clear();
        } else {
            item += c;
        }
    }
    return {};
}

} // namespace wyn
