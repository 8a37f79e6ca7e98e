// Free helper routines used across the library: releasing objects held in variables, Unix time text,
// percent-encoding, JSON string escaping, random tokens, tick counts, Base64, MD5, hexadecimal and UTF-8
// conversions, the executable's folder, URL splitting and two request helpers. None keeps state; all
// may be called from any thread. Failures raise wyn::Exception (or the conversion error where said).
//
// Where a routine counts characters (positions in messages, hexadecimal pairs) it counts UTF-16 code
// units of the UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"

namespace wyn {

// The platform's string stream, nothing added: a memory stream over a text's bytes, "ANSI" (UTF-8 here)
// when made without an encoding. Used wherever a text is handed to something that reads a stream.
class TwynStringStream : public TStringStream {
public:
    using TStringStream::TStringStream;
};

// --- Object release

// Clears the variable first, then frees the object it held; null does nothing. An exception from the
// release passes through, the variable already cleared.
void FreeAndNilObject(TObject*& aObject);
// The same, swallowing every exception the release raises (bulk release of queued items).
void FreeAndNilObjectSafe(TObject*& aObject);

template <class T>
requires(std::is_base_of_v<TObject, T> && !std::is_same_v<T, TObject>) void FreeAndNilObject(T*& aObject) {
    TObject* held = aObject;
    aObject = nullptr;
    FreeAndNilObject(held);
}

template <class T>
requires(std::is_base_of_v<TObject, T> &&
         !std::is_same_v<T, TObject>) void FreeAndNilObjectSafe(T*& aObject) {
    TObject* held = aObject;
    aObject = nullptr;
    FreeAndNilObjectSafe(held);
}

// --- Time and tokens

// The local date-time as whole seconds since 1970-01-01 00:00:00 UTC, in decimal; with aMSec the
// date-time's 3-digit millisecond part is appended (milliseconds since the epoch).
std::string DateTimeToUnixText(TDateTime aDateTime, bool aMSec);
// A new random (version 4) GUID as 32 upper-case hexadecimal digits.
std::string NewGuidToken();
// aBytes random bytes from the system's generator as lower-case hexadecimal digits (64 for the default
// 32 bytes: codes, secrets and tokens that must not be guessed).
std::string NewRandomHexToken(size_t aBytes = 32);
// Milliseconds of the system's monotonic clock.
uint64_t GetTicks64();
// aNew - aOld modulo 2^64 of the two widened 32-bit tick counts; callers compare its low 32 bits (the
// elapsed milliseconds modulo 2^32) with their time-outs.
uint64_t TickDiff(uint32_t aOld, uint32_t aNew);

// --- Text encoding

// Percent-encoding of everything but "-", ".", "0"-"9", "A"-"Z", "_", "a"-"z", "~" (UTF-8 bytes, "%XX"
// upper-case; a blank is %20).
std::string URLEncodeText(std::string_view aText);
// What EscapeJSONString may leave as it stands beyond printable ASCII other than "/"; flags that add up.
// The double quote, the backslash and every control character below 32 are always escaped.
enum TwynJSONEscapeKeep : uint8_t {
    jekNone = 0,
    jekDEL = 1,      // 127 stays (the document model's own escaping)
    jekNonASCII = 2, // UTF-8 bytes stay as they are, so a text's byte count is what it shows
    jekSolidus = 4,  // "/" stays
    jekAll = jekDEL | jekNonASCII | jekSolidus,
};
// JSON string body: \b \t \n \f \r \" \/ \\, and "\uXXXX" (upper-case hexadecimal) for every other
// UTF-16 code unit below 32 or above 126, so non-ASCII text comes out as ASCII; aKeep leaves the
// characters it names unescaped. The one escaper of the library: the document model and every message
// writer call it.
std::string EscapeJSONString(std::string_view aText, uint8_t aKeep = jekNone);
// Reverses a JSON string body. "\r", "\n", "\t" are accepted with either letter case, "\u" only with a
// lower-case u and four hexadecimal digits; surrogate escapes pair up again. Raises Exception
// "Unexpected end of string" for a final lone backslash and "Invalid code at position %d" (the 1-based
// position of the backslash) for any other bad escape. A lone surrogate escape gives U+FFFD.
std::string UnescapeJSONString(std::string_view aText);
// Bytes read as UTF-8 (a sequence that is not UTF-8 gives U+FFFD); a text's UTF-8 bytes.
std::string UTF8BytesToString(const TBytes& aBytes);
TBytes StringToUTF8Bytes(std::string_view aText);
// One character per byte: byte b gives the character U+00bb (the network pack's raw 8-bit text).
std::string IndyBytesToString(const TBytes& aBytes);
// Standard Base64 of the text's bytes, one line. The "ANSI" page is UTF-8 here, so both flag values
// give the UTF-8 bytes.
std::string EncodeBase64String(std::string_view aText, bool aUTF8);
// The decoded bytes as UTF-8 text (a sequence that is not UTF-8 gives U+FFFD). Input the decoder cannot
// read raises EConvertError (see TIdDecoderMIME).
std::string DecodeBase64String(std::string_view aText);
// MD5 of the bytes the hexadecimal text stands for, as upper-case hexadecimal text.
std::string MD5HexOfHex(std::string_view aHex);
// Length div 2 bytes from pairs of hexadecimal digits (a trailing odd character is ignored); a pair
// that is not hexadecimal raises EConvertError.
TBytes HexToBytes(std::string_view aHex);
// The same pairs, each giving the character of that code (0-255).
std::string HexToString(std::string_view aHex);
// Every occurrence of aOld replaced by aNew, case-sensitive (an empty aOld changes nothing).
std::string ReplaceAllText(std::string_view aText, std::string_view aOld, std::string_view aNew);
// Case-insensitive substring test.
bool ContainsText(std::string_view aText, std::string_view aPart);
// Copies aCount bytes when aCount is above 0 (the ranges may overlap).
void MoveBytes(const void* aSource, void* aDest, int64_t aCount);

// --- Files and URLs

// The running executable's folder with a trailing "/".
std::string GetExeFolder();
// The URL's protocol, host, port text, path with its document, and query without "?" (all cleared
// first). An IPv6 host comes without brackets.
void SplitURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
              std::string& aPath, std::string& aParams);
// The path encoding of TIdURI::PathEncode with every "/" as "%2F" and every ":" as "%3A": the text can
// stand as one path segment or query value.
std::string EncodeURLPathComponent(std::string_view aText);
// The query of a request's header lines: from the request line, or from the ":path" line of a list of
// name=value lines that begins with ":method"; what follows the first "?", cut at the first blank
// after it; empty when there is no "?".
std::string GetRequestQuery(const TStrings& aHeaders);
// The "boundary" parameter of a content type (name in any letter case); items are separated by ";" and
// blanks, double quotes group (and are removed). Empty when there is none.
std::string GetMultipartBoundary(std::string_view aContentType);

} // namespace wyn
