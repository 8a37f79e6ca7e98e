/*
 * Supplies the text and number helpers of the runtime: formatting, number parsing and printing,
 * case mapping, comparison, searching and UTF-8/UTF-16 conversion. Strings are UTF-8 bytes, and
 * two primitives, DecodeUtf8 and AppendUtf8, carry the code-point work of the Ansi case functions,
 * the UTF-16 functions and Format's %c. The Try functions report bad number text as false, and the
 * StrTo functions without a default turn that into an EConvertError worded by Format. The
 * functions share no mutable state, apart from a "C" locale object that TryStrToFloat creates
 * once.
 */
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <stdlib.h>
#include <typeinfo>

namespace wyn {

// For a polymorphic class, typeid(*this) gives the object's dynamic type, so a derived exception
// reports its own name without an override.
std::string Exception::ClassName() const {
    return DemangledClassName(typeid(*this));
}

std::string SysErrorMessage(int errorCode) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(errorCode, buf, sizeof buf);
    // msg may point into buf, so the text has to be copied into the returned string before buf
    // goes out of scope.
    return msg ? msg : "";
}

// errno is read before anything else runs, since almost any library call could overwrite it.
void RaiseLastOSError() {
    RaiseLastOSError(errno);
}

void RaiseLastOSError(int errorCode) {
    // Code 0 means no OS error was recorded, so it gets the general message below; either way the
    // function ends in a throw.
    if (errorCode != 0)
        throw EOSError(Format("System Error.  Code: %d.\r\n%s", {errorCode, SysErrorMessage(errorCode)}),
                       uint32_t(errorCode));
    throw EOSError("A call to an OS function failed", 0);
}

// ---------------------------------------------------------------------------------------------------
// Format

namespace {

// The faulty format text is passed as an argument, not as the format, so its own percent signs are
// not interpreted again.
[[noreturn]] void FormatError(std::string_view fmt) {
    throw EConvertError(Format("Format '%s' invalid or incompatible with argument", {std::string(fmt)}));
}

// Pads to width bytes and never cuts, so a longer body passes through unchanged. Left alignment
// always fills with blanks on the right, as zeros there would change a number's value.
std::string Pad(std::string body, size_t width, bool left, char fill) {
    if (body.size() >= width) return body;
    size_t n = width - body.size();
    if (left) return body + std::string(n, ' ');
    if (fill == '0') {
        // Zero padding goes after the sign.
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        // With body "-42", width 6 and fill '0', n is 3 and signLen is 1, which gives "-00042" and
        // not "000-42".
        return body.substr(0, signLen) + std::string(n, '0') + body.substr(signLen);
    }
    return std::string(n, ' ') + body;
}

} // namespace

// Arguments are taken strictly in order, one for each conversion; "%%" takes none. Too few
// arguments raise through FormatError, while surplus ones are ignored.
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 16);
    auto arg = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Steps from the percent sign to what follows it; a format that ends in a lone '%' is an
        // error.
        if (++i >= fmt.size()) FormatError(fmt);
        if (fmt[i] == '%') {
            out += '%';
            continue;
        }
        bool left = false, plus = false, space = false;
        char fill = ' ';
        // Flags may come in any order and repeat. A '0' here is still a flag, so "%08d" gives fill
        // '0' and width 8, whereas in "%10d" the '1' ends this loop and the width becomes 10.
        for (; i < fmt.size(); ++i) {
            if (fmt[i] == '-')
                left = true;
            else if (fmt[i] == '0')
                fill = '0';
            else if (fmt[i] == '+')
                plus = true;
            else if (fmt[i] == ' ')
                space = true;
            else
                break;
        }
        size_t width = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
            width = width * 10 + size_t(fmt[i++] - '0');
        // -1 stands for "no precision given" and differs from 0: "%.s" gives an empty text and
        // "%s" the whole text.
        int prec = -1;
        if (i < fmt.size() && fmt[i] == '.') {
            prec = 0;
            ++i;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
                prec = prec * 10 + (fmt[i++] - '0');
        }
        // Length modifiers are accepted and ignored.
        while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'z'))
            ++i;
        // Must come before fmt[i] and arg are read below, as either may have reached its end.
        if (i >= fmt.size() || arg == args.end()) FormatError(fmt);
        char conv = fmt[i];
        const auto& v = arg->v;
        ++arg;
        std::string body;
        // Lets the floating-point conversions take integer arguments too. FormatError does not
        // return, so the lambda needs no value after it.
        auto asDouble = [&]() -> double {
            if (auto p = std::get_if<double>(&v)) return *p;
            if (auto p = std::get_if<int64_t>(&v)) return double(*p);
            if (auto p = std::get_if<uint64_t>(&v)) return double(*p);
            FormatError(fmt);
        };
        switch (conv) {
        case 's':
            if (auto p = std::get_if<std::string>(&v))
                body = *p;
            else if (auto p = std::get_if<int64_t>(&v))
                body = IntToStr(*p);
            else if (auto p = std::get_if<uint64_t>(&v))
                body = UIntToStr(*p);
            else if (auto p = std::get_if<double>(&v))
                body = FloatToStr(*p);
            else
                body = std::string(1, std::get<char>(v));
            // For %s the precision is a maximum length in bytes: "%.3s" with "hello" gives "hel".
            if (prec >= 0 && size_t(prec) < body.size()) body.resize(size_t(prec));
            // Text is padded with blanks even under the '0' flag.
            fill = ' ';
            break;
        case 'c':
            if (auto p = std::get_if<char>(&v))
                body = std::string(1, *p);
            else if (auto p = std::get_if<int64_t>(&v))
                AppendUtf8(body, char32_t(*p));
            else
                FormatError(fmt);
            break;
        case 'd':
        case 'i':
        case 'u': {
            if (auto p = std::get_if<int64_t>(&v))
                body = IntToStr(*p);
            else if (auto p = std::get_if<uint64_t>(&v))
                body = UIntToStr(*p);
            else
                FormatError(fmt);
            // For integers the precision is a minimum digit count that leaves the sign out: "%.5d"
            // with -42 gives "-00042".
            if (prec > 0) {
                bool neg = body[0] == '-';
                std::string digits = neg ? body.substr(1) : body;
                if (digits.size() < size_t(prec)) digits.insert(0, size_t(prec) - digits.size(), '0');
                body = neg ? "-" + digits : digits;
            }
            // The sign goes in after the precision zeros, so that it stands in front of them, and
            // before Pad, so that it counts towards the width. When both flags are given, '+' wins
            // over the blank.
            if (body[0] != '-' && plus)
                body.insert(0, "+");
            else if (body[0] != '-' && space)
                body.insert(0, " ");
            break;
        }
        case 'x':
        case 'X': {
            uint64_t u;
            if (auto p = std::get_if<int64_t>(&v))
                u = uint64_t(*p);
            else if (auto p = std::get_if<uint64_t>(&v))
                u = *p;
            else
                FormatError(fmt);
            body = IntToHex(u, prec > 0 ? prec : 0);
            if (conv == 'x') body = LowerCase(body);
            break;
        }
        case 'f':
        case 'e':
        case 'g': {
            double d = asDouble();
            // A plain %g uses FloatToStr's 15-digit form; with a precision it goes through
            // to_chars, as %f and %e do, where a missing precision means 6.
            if (conv == 'g' && prec < 0) {
                body = FloatToStr(d);
            } else {
                char buf[512];
                auto fmtKind = conv == 'f'   ? std::chars_format::fixed
                               : conv == 'e' ? std::chars_format::scientific
                                             : std::chars_format::general;
                auto r = std::to_chars(buf, buf + sizeof buf, d, fmtKind, prec < 0 ? 6 : prec);
                body.assign(buf, r.ptr);
            }
            if (body[0] != '-' && plus)
                body.insert(0, "+");
            else if (body[0] != '-' && space)
                body.insert(0, " ");
            break;
        }
        default:
            FormatError(fmt);
        }
        // Padding comes last, so the width covers sign, digits and precision zeros together.
        out += Pad(std::move(body), width, left, left ? ' ' : fill);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Numbers

std::string IntToStr(int64_t value) {
    // The longest result, "-9223372036854775808", has 20 characters. to_chars writes no
    // terminating zero, hence the string built from the pointer range.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string UIntToStr(uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string IntToHex(uint64_t value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    // Collects digits from the lowest up and reverses them at the end. The do loop makes 0 give
    // "0". For 0x2F with digits 4, s grows as "F", "F2", "F200" and ends as "002F"; digits is a
    // minimum and never cuts.
    do {
        s += hex[value & 15];
        value >>= 4;
    } while (value);
    while (int(s.size()) < digits)
        s += '0';
    std::reverse(s.begin(), s.end());
    return s;
}

namespace {

// Parses the platform's integer syntax into a magnitude and sign; false on bad syntax or overflow of
// uint64.
bool ParseInteger(std::string_view s, bool& negative, uint64_t& magnitude) {
    // Accepts leading blanks, one sign and a "$" or "0x" prefix for hexadecimal, so "-$1F" gives
    // negative with magnitude 31. Trailing blanks are refused.
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing left after the sign or prefix, as in "-" or "$", is bad syntax.
    if (i >= s.size()) return false;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
    // Parsing must use up the whole text; otherwise "12abc" would pass as 12. An unsigned
    // from_chars takes no minus, so "--5" fails as well.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

[[noreturn]] void BadInteger(std::string_view s) {
    throw EConvertError(Format("'%s' is not a valid integer value", {std::string(s)}));
}

} // namespace

bool TryStrToInt64(std::string_view s, int64_t& value) {
    bool neg;
    uint64_t mag;
    if (!ParseInteger(s, neg, mag)) return false;
    if (neg) {
        // The negative range reaches one further than the positive one. Magnitude 2^63 does not
        // fit int64_t before negation, so the next line maps it straight to INT64_MIN.
        if (mag > uint64_t(INT64_MAX) + 1) return false;
        value = mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(mag);
    } else {
        if (mag > uint64_t(INT64_MAX)) return false;
        value = int64_t(mag);
    }
    return true;
}

bool TryStrToInt(std::string_view s, int32_t& value) {
    int64_t v;
    // Parses as 64 bits and then narrows, so "3000000000" is refused rather than wrapped. value
    // stays untouched on failure.
    if (!TryStrToInt64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = int32_t(v);
    return true;
}

int32_t StrToInt(std::string_view s) {
    int32_t v;
    if (!TryStrToInt(s, v)) BadInteger(s);
    return v;
}

int64_t StrToInt64(std::string_view s) {
    int64_t v;
    if (!TryStrToInt64(s, v)) BadInteger(s);
    return v;
}

uint64_t StrToUInt64(std::string_view s) {
    bool neg;
    uint64_t mag;
    // "-0" is accepted as 0; any other negative number is refused.
    if (!ParseInteger(s, neg, mag) || (neg && mag != 0)) BadInteger(s);
    return mag;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    int32_t v;
    // The default stands in for bad syntax and for numbers outside the 32-bit range alike.
    return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
    int64_t v;
    return TryStrToInt64(s, v) ? v : def;
}

std::string FloatToStr(double value) {
    // These cases leave early because the code below relies on a mantissa and exponent in sci.
    // Negative zero also prints as "0".
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // Round to 15 significant digits first; the decimal exponent of the rounded value decides the form.
    char buf[64];
    // One digit before the point and 14 after it make 15 significant digits. That hides binary
    // noise: 0.1 + 0.2 becomes 3.00000000000000e-01 and finally "0.3".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    std::string sci(buf, r.ptr); // d.ddddddddddddddde[+-]xx
    size_t ePos = sci.find('e');
    int exp10 = 0;
    // from_chars accepts a leading '-' but not '+', so a plus sign of the exponent has to be
    // skipped.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    bool neg = sci[0] == '-';
    std::string digits;
    for (size_t i = neg ? 1 : 0; i < ePos; ++i)
        if (sci[i] != '.') digits += sci[i];
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out = neg ? "-" : "";
    // Exponents from -5 to 14 use plain notation: 0.00001 stays "0.00001", while 1e-6 gives "1E-6"
    // and 1e15 gives "1E15".
    if (exp10 >= 15 || exp10 < -5) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "E" + IntToStr(exp10);
    } else if (exp10 >= 0) {
        // digits has lost its trailing zeros, so whole numbers get them back here: 100 has digits
        // "1" and exp10 2, giving "1" plus "00". 1234.5 has digits "12345" and exp10 3, giving
        // "1234" and then ".5".
        std::string intPart = digits.substr(0, std::min(digits.size(), size_t(exp10 + 1)));
        intPart.append(size_t(exp10 + 1) - intPart.size(), '0');
        out += intPart;
        if (digits.size() > size_t(exp10 + 1)) out += "." + digits.substr(size_t(exp10 + 1));
    } else {
        // The point lies before all digits: 0.0012 has digits "12" and exp10 -3, so two zeros are
        // put between the point and the digits.
        out += "0." + std::string(size_t(-exp10 - 1), '0') + digits;
    }
    return out;
}

std::string FloatToStrF(double value, int decimals) {
    // The largest double has 309 digits before the point, so this buffer leaves room for about 200
    // decimals in the worst case.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

bool TryStrToFloat(std::string_view s, double& value) {
    // Ignores blanks at both ends, unlike the integer parser, which allows them only in front. Use
    // value only when the result is true: text such as "1e" stores 1 before the unread rest makes
    // the result false.
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    while (e > b && s[e - 1] == ' ')
        --e;
    std::string_view t = s.substr(b, e - b);
    // from_chars does not take a leading plus sign.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    // from_chars would accept "inf"/"nan"; the platform's reader takes digits only.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (or the nearest subnormal); overflow is an error. strtod_l with the
        // "C" locale tells them apart without depending on the process locale.
        static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        // A string_view need not end in a zero byte, which strtod_l requires.
        std::string tmp(t);
        char* end = nullptr;
        double probe = strtod_l(tmp.c_str(), &end, cLocale);
        // "1e400" probes as infinity and fails; "1e-400" probes as 0 and is accepted. The end test
        // still refuses unread characters after the number.
        if (std::isinf(probe) || end != tmp.c_str() + tmp.size()) return false;
        value = probe;
        return true;
    }
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

double StrToFloat(std::string_view s) {
    double v;
    if (!TryStrToFloat(s, v))
        throw EConvertError(Format("'%s' is not a valid floating point value", {std::string(s)}));
    return v;
}

double StrToFloatDef(std::string_view s, double def) {
    double v;
    return TryStrToFloat(s, v) ? v : def;
}

std::string BoolToStr(bool value, bool useBoolStrs) {
    // Both forms read back through StrToBool, which takes any nonzero number as true.
    if (useBoolStrs) return value ? "True" : "False";
    return value ? "-1" : "0";
}

bool StrToBool(std::string_view s) {
    if (SameText(s, "True")) return true;
    if (SameText(s, "False")) return false;
    double d;
    if (TryStrToFloat(s, d)) return d != 0;
    throw EConvertError(Format("'%s' is not a valid boolean value", {std::string(s)}));
}

// ---------------------------------------------------------------------------------------------------
// Text

namespace {
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}
inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Simple case mapping for the scripts the system meets in practice: Latin-1, Latin Extended-A,
// Greek and Cyrillic; other code points are left as they are.
char32_t FoldUpper(char32_t c) {
    // ASCII first, as the most common case; the branches after it may then assume c is at least
    // 128.
    if (c < 128) return char32_t(AsciiUpper(char(c)));
    // U+00F7 is the division sign, which sits among the letters but has no case.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    // The capital of U+00FF lies outside Latin-1, so the fixed distance of 0x20 does not apply.
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // In most of this block the capital is even and its small letter follows it, as U+0100 and
        // U+0101. In these two ranges the capital is odd: U+013A maps to U+0139. The code points
        // excluded above do not fit either pairing.
        bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddLower) return (c % 2 == 0) ? c - 1 : c;
        return (c % 2 == 1) ? c - 1 : c;
    }
    // U+03C2, the final sigma, is left alone because the position 0x20 below it holds no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// Mirrors FoldUpper range by range; a script added to one needs its counterpart in the other.
char32_t FoldLower(char32_t c) {
    if (c < 128) return char32_t(AsciiLower(char(c)));
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c == 0x178) return 0xFF;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddLower) return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

template <class F> std::string MapCodePoints(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (uint8_t(s[i]) < 128) {
            out += char(f(char32_t(s[i++])));
            continue;
        }
        size_t start = i;
        char32_t cp = DecodeUtf8(s, i);
        // An invalid byte and a genuine U+FFFD decode to the same value, but the genuine one takes
        // three bytes and the invalid one advances i by one.
        if (cp == 0xFFFD && i == start + 1)
            out += s[start]; // keep invalid bytes as they are
        else
            AppendUtf8(out, f(cp));
    }
    return out;
}
} // namespace

// Maps ASCII letters only, so the byte length never changes; StringReplaceAll depends on that.
// AnsiUpperCase also handles other scripts.
std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        c = AsciiUpper(c);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        c = AsciiLower(c);
    return r;
}

int CompareText(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared unsigned, so non-ASCII text sorts after ASCII. Only the sign of the
        // result has meaning, as its size may be a byte difference.
        int ca = uint8_t(AsciiUpper(a[i])), cb = uint8_t(AsciiUpper(b[i]));
        if (ca != cb) return ca - cb;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool SameText(std::string_view a, std::string_view b) {
    // ASCII folding keeps the length, so texts of different length can be ruled out without
    // comparing.
    return a.size() == b.size() && CompareText(a, b) == 0;
}

int CompareStr(std::string_view a, std::string_view b) {
    int r = a.compare(b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

std::string AnsiUpperCase(std::string_view s) {
    return MapCodePoints(s, FoldUpper);
}
std::string AnsiLowerCase(std::string_view s) {
    return MapCodePoints(s, FoldLower);
}

int AnsiCompareText(std::string_view a, std::string_view b) {
    // Folds both texts into new strings on each call, then compares bytes, which for valid UTF-8
    // is code-point order.
    return CompareStr(AnsiUpperCase(a), AnsiUpperCase(b));
}

bool AnsiSameText(std::string_view a, std::string_view b) {
    return AnsiCompareText(a, b) == 0;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    // Strips control characters such as tab and line breaks along with blanks. Without the
    // unsigned cast, UTF-8 bytes from 0x80 up could be negative and be stripped too.
    while (b < e && uint8_t(s[b]) <= ' ')
        ++b;
    while (e > b && uint8_t(s[e - 1]) <= ' ')
        --e;
    return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && uint8_t(s[b]) <= ' ')
        ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && uint8_t(s[e - 1]) <= ' ')
        --e;
    return std::string(s.substr(0, e));
}

size_t Pos(std::string_view sub, std::string_view s, size_t offset) {
    // Positions and offset are 1-based and 0 means "not found": Pos("b", "abcb", 3) searches from
    // byte index 2 and returns 4.
    if (sub.empty() || offset == 0 || offset > s.size()) return 0;
    size_t p = s.find(sub, offset - 1);
    return p == std::string_view::npos ? 0 : p + 1;
}

std::string Copy(std::string_view s, size_t index, size_t count) {
    // Index 0 counts as 1. A count beyond the end is cut by substr, so only the start needs a
    // check.
    if (index < 1) index = 1;
    if (index > s.size()) return {};
    return std::string(s.substr(index - 1, count));
}

bool StartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool StartsStr(std::string_view prefix, std::string_view s) {
    // substr shortens itself when s is too short, which makes the comparison fail without a size
    // test.
    return s.substr(0, prefix.size()) == prefix;
}

bool EndsStr(std::string_view suffix, std::string_view s) {
    // The size test must come first, since the unsigned subtraction would wrap for a suffix longer
    // than s.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool ContainsStr(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

std::string StringReplaceAll(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                             bool ignoreCase) {
    // An empty pattern would be found at every position without moving i, and the loop would not
    // end.
    if (oldPattern.empty()) return std::string(s);
    std::string out;
    // The search runs on folded copies, but the output is cut from s. The offsets agree because
    // UpperCase keeps every byte position.
    std::string hay = ignoreCase ? UpperCase(s) : std::string(s);
    std::string needle = ignoreCase ? UpperCase(oldPattern) : std::string(oldPattern);
    size_t i = 0;
    while (true) {
        size_t p = hay.find(needle, i);
        if (p == std::string::npos) break;
        out.append(s.substr(i, p - i));
        out.append(newPattern);
        // Continues behind the match, so matches do not overlap and inserted text is not searched:
        // "aaa" with "aa" replaced by "b" gives "ba".
        i = p + needle.size();
    }
    out.append(s.substr(i));
    return out;
}

std::string QuotedStr(std::string_view s, char quote) {
    std::string out(1, quote);
    for (char c : s) {
        out += c;
        // Inner quotes are doubled, so it's with a single quote as quote becomes 'it''s'.
        if (c == quote) out += c;
    }
    out += quote;
    return out;
}

std::string DupeString(std::string_view s, size_t count) {
    std::string out;
    out.reserve(s.size() * count);
    for (size_t i = 0; i < count; ++i)
        out.append(s);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// UTF-8 / UTF-16

char32_t DecodeUtf8(std::string_view s, size_t& i) {
    // Requires i < s.size(). Every path advances i, so callers' loops end. An invalid sequence
    // uses up one byte and yields U+FFFD, so decoding resumes at the very next byte.
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07;
    else {
        ++i;
        return 0xFFFD;
    }
    // Guards the reads below against a sequence cut off by the end of the text.
    if (i + size_t(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        uint8_t cc = uint8_t(s[i + size_t(k)]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += size_t(len);
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Replacing surrogates and values that are too large keeps the appended bytes valid UTF-8
    // whatever cp is.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool IsValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t cp = DecodeUtf8(s, i);
        // U+FFFD correctly encoded in the text is valid; only the value produced for a bad byte
        // counts as an error.
        if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // No sequence yields more UTF-16 units than it has bytes, so this reservation is enough.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = DecodeUtf8(s, i);
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves
            // 0xF600, giving 0xD83D and 0xDE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Only a high surrogate directly followed by a low one is joined. A lone surrogate goes on
        // to AppendUtf8, which writes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

size_t Utf16Length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
            ++i;
            ++n;
            continue;
        }
        // Counts as Utf8ToUtf16 converts: two units from U+10000 up, otherwise one, also for each
        // invalid byte.
        n += DecodeUtf8(s, i) >= 0x10000 ? 2 : 1;
    }
    return n;
}

// unitIndex is 0-based, and an index past the end gives s.size(). An index inside a surrogate pair
// gives the offset after the whole character, so a UTF-8 sequence is never split.
size_t Utf16UnitToByteOffset(std::string_view s, size_t unitIndex) {
    size_t units = 0, i = 0;
    while (i < s.size() && units < unitIndex) {
        if (uint8_t(s[i]) < 0x80) {
            ++i;
            ++units;
            continue;
        }
        units += DecodeUtf8(s, i) >= 0x10000 ? 2 : 1;
    }
    return i;
}

std::string Utf16Copy(std::string_view s, size_t index, size_t count) {
    if (index < 1) index = 1;
    size_t b = Utf16UnitToByteOffset(s, index - 1);
    if (count == std::string::npos) return std::string(s.substr(b));
    // The end is measured from b, not from the start of s. For "éab" with index 2 and count 1, b
    // is 2 and e is 3, which gives "a".
    size_t e = b + Utf16UnitToByteOffset(s.substr(b), count);
    return std::string(s.substr(b, e - b));
}

size_t Utf16Pos(std::string_view sub, std::string_view s) {
    if (sub.empty()) return 0;
    size_t p = s.find(sub);
    if (p == std::string_view::npos) return 0;
    // Searches by bytes, then converts the offset to a 1-based unit position: "b" in "éab" is at
    // byte 3, two units precede it, and the result is 3.
    return Utf16Length(s.substr(0, p)) + 1;
}

} // namespace wyn
