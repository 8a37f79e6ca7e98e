/*
 * Reads HTTP requests held as string lists in either of two shapes: HTTP/1 lines, or the
 * "name=value" pairs of an HTTP/2 request, where ":method" and ":path" take the place of the
 * request line. Private helpers pull out the first line, a pair or a header, and the public
 * functions build on them to find paths, classify requests and read credentials and lengths. The
 * rest matches wildcards, encodes Base64, rewrites streams in place, including a length-prefixed
 * text put in front and taken off again, and passes methods to TThread.
 */
#include "foundation/wynWebSocket_Helpers.h"

#include <algorithm>
#include <cctype>

#include "platform/net/IdHTTPSyntax.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The first line of the request, or "" for an empty list.
std::string FirstLine(const TStrings& aHeaders) {
    return aHeaders.Count() > 0 ? aHeaders.Get(0) : std::string();
}

// The value of the first line whose name (before the first "=") is aName, compared without case.
std::string PairValue(const TStrings& aHeaders, std::string_view aName) {
    for (int i = 0; i < aHeaders.Count(); ++i) {
        std::string line = aHeaders.Get(i);
        // Only the first "=" splits, so ":path=/a?b=1" has the name ":path" and the value
        // "/a?b=1".
        size_t eq = line.find('=');
        if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), aName))
            return line.substr(eq + 1);
    }
    return {};
}

// The value of the first "Name: value" header of that name (compared without case), trimmed; the
// request line has no colon before its first blank and never counts.
std::string HeaderValue(const TStrings& aHeaders, std::string_view aName) {
    for (int i = 0; i < aHeaders.Count(); ++i) {
        std::string line = aHeaders.Get(i);
        size_t colon = line.find(':');
        if (colon != std::string::npos && SameText(Trim(std::string_view(line).substr(0, colon)), aName))
            return Trim(std::string_view(line).substr(colon + 1));
    }
    return {};
}

bool AnyLineContains(const TStrings& aHeaders, std::string_view aPart) {
    for (int i = 0; i < aHeaders.Count(); ++i)
        if (ContainsText(aHeaders.Get(i), aPart)) return true;
    return false;
}

bool AnyLineMatches(const TStrings& aHeaders, std::string_view aMask) {
    for (int i = 0; i < aHeaders.Count(); ++i)
        if (MatchesMaskText(aHeaders.Get(i), aMask)) return true;
    return false;
}

// The characters from position 5 up to the first " HTTP", trimmed: the target of a request line whose
// method has three letters (and, after trimming, of a POST line). Empty without " HTTP".
std::string TargetFromPosition5(const std::string& aLine) {
    size_t http = Pos(" HTTP", aLine);
    // Pos counts from 1 and gives 0 when nothing is found, so this test covers a missing " HTTP"
    // and also keeps http - 5 from wrapping below zero. In "GET /x HTTP/1.1" it is 7, and two
    // characters from position 5 give "/x".
    if (http < 5) return {};
    return Trim(Copy(aLine, 5, http - 5));
}

// The request target of "METHOD target VERSION": after the first blank, up to the first " HTTP".
std::string RequestTarget(const std::string& aLine) {
    size_t blank = aLine.find(' ');
    if (blank == std::string::npos) return {};
    size_t http = aLine.find(" HTTP", blank);
    if (http == std::string::npos) return {};
    return Trim(std::string_view(aLine).substr(blank + 1, http - blank - 1));
}

bool IsHTTP2Post(const TStrings& aHeaders) {
    return FirstLine(aHeaders) == ":method=POST";
}

} // namespace

// Splits a line at its first colon; both results are views into the text of aLine and last only as
// long as it does. A line that starts with a colon, such as the pair ":method=GET", or whose name
// is not all token characters, such as a request line with a colon in its target, is refused and
// leaves both outputs untouched.
bool ReadHeaderField(std::string_view aLine, std::string_view& aName, std::string_view& aValue) {
    const size_t colon = aLine.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = aLine.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return detail::IsTChar(uint8_t(c)); }))
        return false;
    aName = name;
    aValue = detail::TrimOWS(aLine.substr(colon + 1));
    return true;
}

bool GetHeaderField(const TStrings& aHeaders, std::string_view aName, std::string& aValue) {
    bool found = false;
    aValue.clear();
    for (int i = 0; i < aHeaders.Count(); ++i) {
        // The reference keeps the line alive while name and value point into it.
        const std::string& line = aHeaders[i];
        std::string_view name, value;
        if (!ReadHeaderField(line, name, value) || !detail::SameAscii(name, aName)) continue;
        // Repeated fields join in list order: "Accept: a" and "Accept: b" give "a, b". The flag
        // decides, not the text, since a field that is present may have an empty value.
        if (found) aValue += ", ";
        aValue.append(value);
        found = true;
    }
    return found;
}

std::vector<std::string> HeaderListTokens(std::string_view aValue) {
    std::vector<std::string> out;
    for (std::string_view item : detail::ListElements(aValue))
        out.emplace_back(item);
    return out;
}

bool HeaderListHasToken(std::string_view aValue, std::string_view aToken) {
    for (std::string_view item : detail::ListElements(aValue))
        if (detail::SameAscii(item, aToken)) return true;
    return false;
}

TwynDelimitedStringList::TwynDelimitedStringList() {
    // Strict splitting cuts at commas only; without it blanks would separate items too, and "a
    // b,c" would become three.
    SetDelimiter(',');
    SetStrictDelimiter(true);
}

// ---------------------------------------------------------------------------------------------------
// Request-line access

std::string GetGETRequestLine(const TStrings& aHeaders) {
    std::string line = FirstLine(aHeaders);
    return MatchesMaskText(line, "GET *") ? line : std::string();
}

std::string GetPOSTRequestLine(const TStrings& aHeaders) {
    std::string line = FirstLine(aHeaders);
    return MatchesMaskText(line, "POST *") ? line : std::string();
}

std::string GetGETRequestPath(const TStrings& aHeaders) {
    return TargetFromPosition5(GetGETRequestLine(aHeaders));
}

std::string GetGETRequestQuery(const TStrings& aHeaders) {
    std::string path = GetGETRequestPath(aHeaders);
    size_t q = path.find('?');
    return q == std::string::npos ? std::string() : Trim(std::string_view(path).substr(q + 1));
}

std::string GetPOSTRequestPath(const TStrings& aHeaders) {
    std::string path = TargetFromPosition5(GetPOSTRequestLine(aHeaders));
    if (path.empty() && IsHTTP2Post(aHeaders)) path = PairValue(aHeaders, ":path");
    return path;
}

std::string GetRequestPath(const TStrings& aHeaders) {
    std::string path;
    if (IsHTTP1Request(aHeaders)) path = RequestTarget(FirstLine(aHeaders));
    if (path.empty()) path = PairValue(aHeaders, ":path");
    return path;
}

std::string GetRequestLastPathSegment(const std::string& aRequestLine) {
    size_t http = Pos(" HTTP", aRequestLine);
    std::string target = http >= 5 ? Copy(aRequestLine, 5, http - 5) : std::string();
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------------
// Classification

bool IsHTTP1Request(const TStrings& aHeaders) {
    return MatchesMaskText(FirstLine(aHeaders), "*HTTP/1.*");
}

bool IsWebSocketUpgradeRequest(const TStrings& aHeaders) {
    return IsHTTP1Request(aHeaders) && !GetGETRequestLine(aHeaders).empty() &&
           AnyLineContains(aHeaders, "Upgrade: websocket");
}

bool IsHTTP2Preface(std::string_view aText) {
    static constexpr std::string_view Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // substr stops at the end of the text, so a shorter text fails to match, and bytes after the
    // preface are ignored.
    return aText.substr(0, Preface.size()) == Preface;
}

bool IsFlashPolicyRequest(const TStrings& aHeaders) {
    return FirstLine(aHeaders) == "<policy-file-request/>";
}

bool IsSSERequest(const TStrings& aHeaders) {
    return AnyLineMatches(aHeaders, "Accept: text/event-stream");
}

bool IsAuthSessionRequest(const TStrings& aHeaders) {
    return ContainsText(GetGETRequestLine(aHeaders), "GET /wyn/auth/session/");
}

bool IsAuthURLRequest(const TStrings& aHeaders) {
    return ContainsText(GetGETRequestLine(aHeaders), "GET /wyn/auth/url/");
}

bool IsReqAuthSessionRequest(const TStrings& aHeaders) {
    return ContainsText(GetGETRequestLine(aHeaders), "GET /wyn/req/auth/session/");
}

bool IsXHRRequest(const TStrings& aHeaders) {
    if (MatchesMaskText(GetPOSTRequestLine(aHeaders), "POST /wyn/xhr/*")) return true;
    return IsHTTP2Post(aHeaders) && MatchesMaskText(PairValue(aHeaders, ":path"), "*/wyn/xhr/*");
}

bool IsProtocolPOSTRequest(const TStrings& aHeaders) {
    if (MatchesMaskText(GetPOSTRequestLine(aHeaders), "POST /wyn/protocol/*")) return true;
    return IsHTTP2Post(aHeaders) && MatchesMaskText(PairValue(aHeaders, ":path"), "*/wyn/protocol/*");
}

bool RequestLineMatchesPath(const TStrings& aHeaders, const std::string& aPath) {
    return MatchesMaskText(FirstLine(aHeaders), "*/" + aPath + "*");
}

// aPath is looked for anywhere in the target and may hold wildcards of its own; an empty aPrefix
// accepts any method. With aPath "/chat" and aPrefix "GET", "GET /chat?x=1 HTTP/1.1" matches and
// the same target under POST does not.
bool HeadersMatchPath(const TStrings& aHeaders, const std::string& aPath, const std::string& aPrefix) {
    std::string line = FirstLine(aHeaders);
    std::string method, target;
    if (!line.empty() && line[0] != ':') {
        // HTTP/1: only the request line says what is asked for; a header line may hold anything.
        size_t blank = line.find(' ');
        if (blank == std::string::npos) return false;
        method = line.substr(0, blank);
        target = RequestTarget(line);
    } else {
        method = PairValue(aHeaders, ":method");
        target = PairValue(aHeaders, ":path");
    }
    if (target.empty()) return false;
    if (!aPrefix.empty() && !SameText(method, aPrefix)) return false;
    return MatchesMaskText(target, "*" + aPath + "*");
}

bool HasAuthorizationHeader(const TStrings& aHeaders) {
    return AnyLineContains(aHeaders, "Authorization: ") || AnyLineContains(aHeaders, "authorization=");
}

bool HasBasicAuthorization(const TStrings& aHeaders) {
    return AnyLineContains(aHeaders, "Authorization: Basic") ||
           AnyLineContains(aHeaders, "authorization=basic");
}

// ---------------------------------------------------------------------------------------------------
// Credentials and length

std::string GetBasicAuthorization(const TStrings& aHeaders) {
    for (int i = 0; i < aHeaders.Count(); ++i) {
        std::string line = aHeaders.Get(i);
        // The HTTP/1 field, or the pair an HTTP/2 request's field becomes.
        const std::string upper = UpperCase(line);
        // The search runs on the upper-case copy, but the credentials are cut from the original
        // line because Base64 depends on case. 20 and 19 are the lengths of the two search texts:
        // for "Authorization: Basic dTpw" at is 1, the copy starts at 21, and the trimmed "dTpw"
        // decodes to "u:p".
        size_t at = Pos("AUTHORIZATION: BASIC", upper), length = 20;
        if (at == 0) {
            at = Pos("AUTHORIZATION=BASIC", upper);
            length = 19;
        }
        if (at == 0) continue;
        try {
            return DecodeBase64String(Trim(Copy(line, at + length)));
        } catch (const EConvertError&) {
            // Credentials that are not Base64 are no credentials.
            return {};
        }
    }
    return {};
}

std::string GetBearerToken(const TStrings& aHeaders) {
    for (int i = 0; i < aHeaders.Count(); ++i) {
        std::string line = aHeaders.Get(i);
        // Positions count from 1: "Authorization: Bearer" takes 21 characters and a blank follows,
        // so the token starts at 23. The pair form is one character shorter.
        if (ContainsText(line, "Authorization: Bearer")) return Trim(Copy(line, 23));
        if (ContainsText(line, "authorization=bearer")) return Trim(Copy(line, 22));
    }
    return {};
}

int64_t GetContentLength(const TStrings& aHeaders) {
    int64_t length = StrToInt64OrMinus1(HeaderValue(aHeaders, "Content-Length"));
    if (length == -1) length = StrToInt64OrMinus1(Trim(PairValue(aHeaders, "content-length")));
    return length;
}

// Only empty text becomes -1; anything else goes to StrToInt64, whose exceptions pass to the
// caller.
int64_t StrToInt64OrMinus1(const std::string& aText) {
    if (aText.empty()) return -1;
    return StrToInt64(aText);
}

// ---------------------------------------------------------------------------------------------------
// Text and bytes

char GetBase64Char(int aValue) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Keeping the low six bits lets callers pass a shifted group with higher bits still set, and
    // holds the index within 0 to 63.
    return Alphabet[aValue & 0x3F];
}

std::string EncodeBase64OfHex(const std::string& aHex) {
    TBytes bytes = HexToBytes(aHex);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read from the top as four six-bit values: 4D 61 6E gives 19,
        // 22, 5 and 46, which is "TWFu".
        uint32_t group = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += GetBase64Char(int(group >> 18));
        out += GetBase64Char(int(group >> 12));
        out += GetBase64Char(int(group >> 6));
        out += GetBase64Char(int(group));
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes left over are filled up with zero bits, and "=" completes the four
        // characters: 4D gives "TQ==", 4D 61 gives "TWE=".
        uint32_t group = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0u);
        out += GetBase64Char(int(group >> 18));
        out += GetBase64Char(int(group >> 12));
        out += rest == 2 ? GetBase64Char(int(group >> 6)) : '=';
        out += '=';
    }
    return out;
}

std::string BytesStreamToUTF8String(TStream* aStream) {
    if (!aStream) return {};
    return UTF8BytesToString(aStream->ToBytes());
}

void AppendBytes(const TBytes& aSource, TBytes& aDest) {
    if (!aSource.empty()) aDest.insert(aDest.end(), aSource.begin(), aSource.end());
}

bool StartsWithText(std::string_view aText, std::string_view aPrefix) {
    return StartsText(aPrefix, aText);
}

bool MatchesMaskText(std::string_view aText, std::string_view aMask) {
    auto fold = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
    // Greedy match that remembers the last "*": linear in practice, never exponential.
    size_t t = 0, m = 0;
    size_t starMask = std::string_view::npos, starText = 0;
    while (t < aText.size()) {
        // The star is tested before the literal comparison, so a "*" in the text cannot use it up
        // as an ordinary character. It stands for nothing at first; starMask and starText record
        // where to resume.
        if (m < aMask.size() && aMask[m] == '*') {
            starMask = m++;
            starText = t;
        } else if (m < aMask.size() && (aMask[m] == '?' || fold(aMask[m]) == fold(aText[t]))) {
            ++m;
            ++t;
        } else if (starMask != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching restarts behind
            // it. With "abcbd" and "a*bd" the first "b" fits but "c" is not "d", so the star grows
            // to "bc" and then "bd" matches.
            m = starMask + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (m < aMask.size() && aMask[m] == '*')
        ++m;
    return m == aMask.size();
}

// ---------------------------------------------------------------------------------------------------
// Streams

void KeepStreamTail(TStream* aStream, int64_t aCount) {
    if (!aStream) return;
    int64_t size = aStream->Size();
    if (aCount < 0) aCount = 0;
    // The tail is copied out before the stream is emptied. With size 10 and aCount 4 it is read
    // from position 6 and written back at 0. A count at or above the size only rewinds; a negative
    // one empties the stream.
    if (aCount < size) {
        TBytes tail(static_cast<size_t>(aCount));
        aStream->SetPosition(size - aCount);
        if (aCount > 0) aStream->ReadBuffer(tail.data(), aCount);
        aStream->SetSize(0);
        aStream->SetPosition(0);
        if (aCount > 0) aStream->WriteBuffer(tail.data(), aCount);
    }
    aStream->SetPosition(0);
}

void PrefixStreamWithText(const std::string& aText, TStream* aStream) {
    if (!aStream) return;
    // The old content must be read before SetSize(0) discards it. It ends up behind a zero-filled
    // ten-digit byte count and the text: "abc" put before "xy" gives "0000000003abcxy".
    TBytes previous = aStream->ToBytes();
    std::string prefix = Format("%.10d", {static_cast<long long>(aText.size())});
    aStream->SetSize(0);
    aStream->SetPosition(0);
    aStream->WriteRawString(prefix);
    aStream->WriteRawString(aText);
    if (!previous.empty()) aStream->WriteBuffer(previous.data(), int64_t(previous.size()));
    aStream->SetPosition(0);
}

// Undoes PrefixStreamWithText: from "0000000003abcxy" it takes "abc" and leaves "xy", rewound.
// Each refusal comes before SetSize, so a false result leaves the stream's bytes as they were,
// though its position may be past the digits.
bool ExtractStreamPrefixText(TStream* aStream, std::string& aText) {
    aText.clear();
    if (!aStream) return false;
    int64_t size = aStream->Size();
    aStream->SetPosition(0);
    if (size < 10) return false;
    char digits[10];
    aStream->ReadBuffer(digits, 10);
    int64_t length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        // Ten digits reach at most 9999999999, which fits an int64_t.
        length = length * 10 + (c - '0');
    }
    // The length comes from the peer: it must fit in what arrived and in the bound before any allocation.
    if (length <= 0 || length > size - 10 || length > MaxStreamPrefixTextLength) return false;
    std::string text(size_t(length), '\0');
    aStream->ReadBuffer(text.data(), length);
    TBytes rest(size_t(size - 10 - length));
    if (!rest.empty()) aStream->ReadBuffer(rest.data(), int64_t(rest.size()));
    aStream->SetSize(0);
    aStream->SetPosition(0);
    if (!rest.empty()) aStream->WriteBuffer(rest.data(), int64_t(rest.size()));
    aStream->SetPosition(0);
    aText = std::move(text);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Other

bool SplitSchemeHostPort(const std::string& aValue, std::string& aHost, int& aPort, bool& aTLS) {
    size_t first = aValue.find(':');
    if (first == std::string::npos) return false;
    size_t second = aValue.find(':', first + 1);
    if (second == std::string::npos || aValue.find(':', second + 1) != std::string::npos) return false;
    aTLS = SameText(std::string_view(aValue).substr(0, first), "WSS");
    aHost = StringReplaceAll(std::string_view(aValue).substr(first + 1, second - first - 1), "/", "");
    aPort = StrToInt(std::string_view(aValue).substr(second + 1));
    return true;
}

// Does not wait for aMethod to run, so whatever it refers to must still exist when the main thread
// gets to it.
void QueueMethod(TThreadProcedure aMethod, const void* aOwner) {
    TThread::Queue(aOwner, std::move(aMethod));
}

// Blocks until aMethod has run on the main thread; a caller holding a lock that the main thread
// needs would deadlock.
void SynchronizeMethod(TThreadProcedure aMethod) {
    TThread::Synchronize(std::move(aMethod));
}

} // namespace wyn
