// The runtime's exception family, number and text conversions (locale-free), and the UTF-16 view of
// UTF-8 text that positions and lengths are counted in.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/rtl/System.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Exceptions. Exception is the platform's plain exception; every E... class derives from it.

class Exception : public std::exception {
public:
    explicit Exception(std::string message = {}) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }
    // The class's own name ("EConvertError"), from the dynamic type.
    virtual std::string ClassName() const;

private:
    std::string FMessage;
};

#define WYN_DECLARE_EXCEPTION(Name, Base)                                                                    \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
    }

WYN_DECLARE_EXCEPTION(EAbort, Exception);
WYN_DECLARE_EXCEPTION(EConvertError, Exception);
WYN_DECLARE_EXCEPTION(EListError, Exception);
WYN_DECLARE_EXCEPTION(EStringListError, EListError);
WYN_DECLARE_EXCEPTION(EStreamError, Exception);
WYN_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
WYN_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
WYN_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
WYN_DECLARE_EXCEPTION(EReadError, EStreamError);
WYN_DECLARE_EXCEPTION(EWriteError, EStreamError);
WYN_DECLARE_EXCEPTION(EVariantError, Exception);
WYN_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
WYN_DECLARE_EXCEPTION(EArgumentException, Exception);
WYN_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
WYN_DECLARE_EXCEPTION(EEncodingError, Exception);
WYN_DECLARE_EXCEPTION(EInvalidOperation, Exception);
WYN_DECLARE_EXCEPTION(EInvalidPointer, Exception);
WYN_DECLARE_EXCEPTION(ENotSupportedException, Exception);
WYN_DECLARE_EXCEPTION(EComponentError, Exception);
WYN_DECLARE_EXCEPTION(EInOutError, Exception);
WYN_DECLARE_EXCEPTION(EThread, Exception);

class EOSError : public Exception {
public:
    EOSError(std::string message, uint32_t errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    uint32_t ErrorCode = 0;
};

// The system's message for an errno value.
std::string SysErrorMessage(int errorCode);
// Raises EOSError for errno (or the given code) with the platform's "System Error.  Code: %d." text.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(int errorCode);

// ---------------------------------------------------------------------------------------------------
// Format: printf-like, locale-free. Supports %s %d %u %x %X %f %g %e %c %% with flags "-0+ ",
// width and precision ("*" not supported). Integers and floats convert to each other; a text
// argument given to a numeric directive raises EConvertError ("Format '%s' invalid or incompatible
// with argument").

struct FormatArg {
    std::variant<int64_t, uint64_t, double, std::string, char> v;
    FormatArg(int x) : v(int64_t(x)) {}
    FormatArg(long x) : v(int64_t(x)) {}
    FormatArg(long long x) : v(int64_t(x)) {}
    FormatArg(unsigned x) : v(uint64_t(x)) {}
    FormatArg(unsigned long x) : v(uint64_t(x)) {}
    FormatArg(unsigned long long x) : v(uint64_t(x)) {}
    FormatArg(double x) : v(x) {}
    FormatArg(char x) : v(x) {}
    FormatArg(const char* x) : v(std::string(x ? x : "")) {}
    FormatArg(std::string x) : v(std::move(x)) {}
    FormatArg(std::string_view x) : v(std::string(x)) {}
};
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args = {});

// ---------------------------------------------------------------------------------------------------
// Numbers as text. Never locale-dependent: "." is the decimal separator.

std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);
// Upper-case hexadecimal, at least `digits` digits.
std::string IntToHex(uint64_t value, int digits = 0);

// Accepts optional leading blanks, a sign, decimal digits or "$"/"0x" hexadecimal; raises
// EConvertError "'%s' is not a valid integer value" otherwise (and on overflow).
int32_t StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);
uint64_t StrToUInt64(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
bool TryStrToInt(std::string_view s, int32_t& value);
bool TryStrToInt64(std::string_view s, int64_t& value);

// The platform's general float text with 15 significant digits: fixed notation without trailing zeros
// for magnitudes from 0.00001 up to below 1E15, otherwise the shortest mantissa, "E", "-" for a
// negative exponent and the exponent without leading zeros ("3.2E-6", "1E20"). NaN and infinities give
// "NAN", "INF" and "-INF".
std::string FloatToStr(double value);
// Fixed notation with the given decimals ("%.Nf" without locale).
std::string FloatToStrF(double value, int decimals);
// Accepts leading/trailing blanks, a sign, digits, "." and an exponent; raises EConvertError
// "'%s' is not a valid floating point value".
double StrToFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);
bool TryStrToFloat(std::string_view s, double& value);

std::string BoolToStr(bool value, bool useBoolStrs = false); // "-1"/"0" or "True"/"False"
bool StrToBool(std::string_view s);                          // "True"/"False"/numbers; EConvertError

// ---------------------------------------------------------------------------------------------------
// Text helpers. Plain UpperCase/LowerCase/SameText/CompareText fold ASCII only, as the platform's do;
// the Ansi* forms fold Unicode letters too.

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
int CompareStr(std::string_view a, std::string_view b);
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);
bool AnsiSameText(std::string_view a, std::string_view b);
int AnsiCompareText(std::string_view a, std::string_view b);

// Trim removes every character up to and including the blank (code 32) at either end.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Byte-counting Pos/Copy with the platform's 1-based indexes; right for protocol (ASCII) text.
// Pos gives 0 when not found; Copy clamps its range like the platform does.
size_t Pos(std::string_view sub, std::string_view s, size_t offset = 1);
std::string Copy(std::string_view s, size_t index, size_t count = std::string::npos);
bool StartsText(std::string_view prefix, std::string_view s); // case-insensitive (ASCII)
bool EndsText(std::string_view suffix, std::string_view s);
bool StartsStr(std::string_view prefix, std::string_view s);
bool EndsStr(std::string_view suffix, std::string_view s);
bool ContainsStr(std::string_view s, std::string_view part);
std::string StringReplaceAll(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                             bool ignoreCase = false);
std::string QuotedStr(std::string_view s, char quote = '\'');
std::string DupeString(std::string_view s, size_t count);

// ---------------------------------------------------------------------------------------------------
// UTF-16 view of UTF-8 text. Character positions, lengths and chunk sizes in this system count UTF-16
// code units, as the platform's strings did. Invalid UTF-8 bytes each decode as U+FFFD.

std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates encode as U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// Number of UTF-16 code units of the text.
size_t Utf16Length(std::string_view s);
// Byte offset in `s` where the UTF-16 unit with 0-based index `unitIndex` starts; a unit index inside a
// surrogate pair moves past the pair, so no character is cut. Beyond the end gives s.size().
size_t Utf16UnitToByteOffset(std::string_view s, size_t unitIndex);
// 1-based UTF-16 copy: `count` units from unit `index`, never cutting a character (a range edge that
// falls inside a surrogate pair moves past it).
std::string Utf16Copy(std::string_view s, size_t index, size_t count = std::string::npos);
// 1-based UTF-16 position of `sub` in `s`; 0 when absent.
size_t Utf16Pos(std::string_view sub, std::string_view s);
// Appends the UTF-8 form of a code point (surrogates and values beyond U+10FFFF give U+FFFD).
void AppendUtf8(std::string& out, char32_t cp);
// Decodes one code point at `i`, advancing `i`; invalid sequences give U+FFFD and advance one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i);
bool IsValidUtf8(std::string_view s);

} // namespace wyn
