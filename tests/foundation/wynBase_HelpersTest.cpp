/*
 * Runs the foundation helpers against fixed expected results: object release, time and ticks,
 * tokens, text encodings, and reading of URLs and headers. Most tests walk a table of input and
 * expected output pairs and print the input on failure, so a new case is usually just a new row.
 * Non-ASCII text is spelled as UTF-8 byte escapes, which keeps the expectations independent of the
 * source file's encoding. The helper classes at the top report through pointers to variables of
 * the test, because the objects themselves are gone by the time the results are checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {

// Turns a raised Exception into its message so that a test can compare text. Exceptions of types
// not derived from Exception pass through and fail the calling test.
std::string ExceptionMessage(const std::function<void()>& run) {
    try {
        run();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no exception)";
}

// Records, while it is being freed, what the variable that held it contains.
class WatchedObject : public TObject {
public:
    WatchedObject(TObject** variable, bool* freed, TObject** seen)
        : FVariable(variable), FFreed(freed), FSeen(seen) {}
    // Runs before the destructor, while the object is still whole. It copies the watched variable
    // at that moment, which shows whether the variable was cleared before or after the release
    // began.
    void BeforeDestruction() override { *FSeen = *FVariable; }
    ~WatchedObject() override { *FFreed = true; }

private:
    TObject** FVariable;
    bool* FFreed;
    TObject** FSeen;
};

// An object whose release raises after it is gone.
class RaisingObject : public TObject {
public:
    explicit RaisingObject(int* freed) : FFreed(freed) {}
    ~RaisingObject() override { ++*FFreed; }
    // After delete this no member may be touched, so the throw uses only a literal. The count sits
    // outside the object and can still be read afterwards.
    void Destroy() override {
        delete this;
        throw Exception("release failed");
    }

private:
    int* FFreed;
};

// Sets TZ for the scope (POSIX rule texts need no time zone files).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied before setenv, since the text getenv points to may change with
        // the environment. FHadOld separates a TZ that was unset from one that was set but empty,
        // so the destructor can restore either state.
        if (const char* old = std::getenv("TZ")) FOld = old, FHadOld = true;
        setenv("TZ", tz, 1);
        // The C library takes over a changed TZ here. The setting belongs to the whole process, so
        // other threads must not rely on local time during the scope.
        tzset();
    }
    ~ScopedTimeZone() {
        if (FHadOld)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string FOld;
    bool FHadOld = false;
};

// A text of n code points drawn from every class that escaping treats differently.
std::string GeneratedText(std::mt19937& rng, size_t n) {
    static const char32_t specials[] = {'\b', '\t', '\n', '\f', '\r', '"', '/',
                                        '\\', 0,    0x1F, 0x7F, ' ',  '~', 'u'};
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = 0;
        switch (rng() % 7) {
        case 0:
            cp = rng() % 32;
            break; // controls
        case 1:
            cp = 32 + rng() % 95;
            break; // printable ASCII
        case 2:
            cp = specials[rng() % std::size(specials)];
            break;
        case 3:
            cp = 0x80 + rng() % 0x80;
            break; // C1 controls, Latin-1
        case 4:
            cp = 0x100 + rng() % (0xD800 - 0x100);
            // The remainder is at most 0xD6FF, so the highest value is 0xD7FF, the last code point
            // before the surrogates.
            break; // BMP below the surrogates
        case 5:
            cp = 0xE000 + rng() % 0x2000;
            break; // BMP above them, U+FFFF included
        default:
            cp = 0x10000 + rng() % (0x110000 - 0x10000);
            break; // surrogate pairs in UTF-16
        }
        AppendUtf8(s, cp);
    }
    return s;
}

} // namespace

// --- Object release

TEST(FreeAndNilObject, ClearsTheVariableBeforeFreeing) {
    TObject* variable = nullptr;
    // A non-null start value proves that the null seen later was written during the release and
    // was not there from the beginning.
    TObject* seen = reinterpret_cast<TObject*>(1);
    bool freed = false;
    variable = new WatchedObject(&variable, &freed, &seen);
    FreeAndNilObject(variable);
    EXPECT_TRUE(freed);
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(variable, nullptr);
    FreeAndNilObject(variable); // null does nothing

    // A variable of a derived type works the same way.
    WatchedObject* typed = nullptr;
    TObject* seenTyped = reinterpret_cast<TObject*>(1);
    bool typedFreed = false;
    TObject* typedView = nullptr;
    typed = new WatchedObject(&typedView, &typedFreed, &seenTyped);
    FreeAndNilObjectSafe(typed);
    EXPECT_TRUE(typedFreed);
    EXPECT_EQ(typed, nullptr);
}

// In both forms the variable must end up null even though the release raises. The shared counter
// reaching 2 shows that each object was destroyed exactly once.
TEST(FreeAndNilObject, SafeFormSwallowsWhatTheReleaseRaisesThePlainFormPassesItOn) {
    int freed = 0;
    TObject* a = new RaisingObject(&freed);
    EXPECT_NO_THROW(FreeAndNilObjectSafe(a));
    EXPECT_EQ(a, nullptr);
    TObject* b = new RaisingObject(&freed);
    EXPECT_EQ(ExceptionMessage([&] { FreeAndNilObject(b); }), "release failed");
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(freed, 2);
}

// --- Time and tokens

TEST(DateTimeToUnixText, CountsFromTheEpochInUtc) {
    // POSIX offsets count westward, so WYN-05:30 lies 5.5 hours ahead of UTC and WYN+08 eight
    // hours behind. The last zone has summer time from the second Sunday in March to the first
    // Sunday in November, so the June moment and the January ones use different offsets.
    for (const char* tz : {"UTC0", "WYN-05:30", "WYN+08", "EST5EDT,M3.2.0,M11.1.0"}) {
        ScopedTimeZone zone(tz);
        SCOPED_TRACE(tz);
        const TDateTime epochLocal = UTCToLocal(UnixDateDelta);
        EXPECT_EQ(DateTimeToUnixText(epochLocal, false), "0");
        // With true, three digits of milliseconds follow the seconds, zeros included: 0 s and 0 ms
        // give "0000", and 1 s and 5 ms give "1005" below.
        EXPECT_EQ(DateTimeToUnixText(epochLocal, true), "0000");
        // 2023-06-01 12:34:56.789 UTC (in summer time for the rule zone).
        const TDateTime moment = UTCToLocal(EncodeDateTime(2023, 6, 1, 12, 34, 56, 789));
        EXPECT_EQ(DateTimeToUnixText(moment, false), "1685622896");
        EXPECT_EQ(DateTimeToUnixText(moment, true), "1685622896789");
        const TDateTime early = UTCToLocal(EncodeDateTime(1970, 1, 1, 0, 0, 1, 5));
        EXPECT_EQ(DateTimeToUnixText(early, true), "1005");
    }
}

TEST(TickDiff, IsTheDifferenceModuloTwoToThe64) {
    // 4294967290 is 6 below 2^32, so a 32-bit counter needs 12 steps to wrap round to 6. The
    // subtraction itself wraps at 64 bits, so a caller with 32-bit ticks has to cut the result
    // down to 32 bits to get that 12.
    EXPECT_EQ(uint32_t(TickDiff(4294967290u, 6u)), 12u);
    EXPECT_EQ(TickDiff(4294967290u, 6u), UINT64_MAX - 4294967290u + 6u + 1u);
    EXPECT_EQ(TickDiff(100u, 250u), 150u);
    EXPECT_EQ(TickDiff(7u, 7u), 0u);
    EXPECT_EQ(uint32_t(TickDiff(UINT32_MAX, 0u)), 1u);
    EXPECT_EQ(uint32_t(TickDiff(1u, 0u)), UINT32_MAX);
}

TEST(GetTicks64, NeverGoesBackAndAdvances) {
    uint64_t last = GetTicks64();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = GetTicks64();
        // Equal readings are allowed because many calls can fall within one tick. Real progress is
        // checked separately below, with a limit of five seconds so that a stuck clock fails
        // instead of hanging.
        ASSERT_GE(now, last);
        last = now;
    }
    const uint64_t start = GetTicks64();
    EXPECT_TRUE(wyn::test::WaitUntil([&] { return GetTicks64() > start; }, std::chrono::seconds(5)));
}

TEST(NewGuidToken, Is32UpperCaseHexDigitsAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string token = NewGuidToken();
        ASSERT_EQ(token.size(), 32u) << token;
        for (char c : token)
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << token;
        // Without dashes, the version digit of a GUID follows the first 8 + 4 digits and so has
        // index 12.
        EXPECT_EQ(token[12], '4') << token; // a random GUID
        EXPECT_TRUE(seen.insert(token).second) << token;
    }
}

// --- Text encoding

TEST(URLEncodeText, KeepsOnlyUnreservedCharacters) {
    // Each byte of a UTF-8 sequence gets its own escape with upper-case digits. A space becomes
    // %20, not a plus sign, and a real plus sign is escaped as %2B.
    const std::pair<const char*, const char*> cases[] = {
        {"-._~", "-._~"},
        {"AZaz09", "AZaz09"},
        {" ", "%20"},
        {"\xC3\xA9", "%C3%A9"},
        {"\xE2\x82\xAC", "%E2%82%AC"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
        {"*'()!%", "%2A%27%28%29%21%25"},
        {"\n\x7F", "%0A%7F"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(URLEncodeText(text), encoded) << text;
}

TEST(EscapeJSONString, EscapesEveryCodeUnitOutsidePrintableAscii) {
    // Characters beyond U+FFFF become two escapes. For U+1F600, subtracting 0x10000 leaves 0xF600;
    // its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    const std::pair<const char*, const char*> cases[] = {
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\"/\\", "\\\"\\/\\\\"},
        {"\x01\x1F", "\\u0001\\u001F"},
        {"\x7F", "\\u007F"},
        {"\xC2\x80\xC3\xA9", "\\u0080\\u00E9"},
        {"\xE2\x82\xAC\xEF\xBF\xBF", "\\u20AC\\uFFFF"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {" azAZ09~{}", " azAZ09~{}"},
        {"", ""},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(EscapeJSONString(text), escaped) << text;
    // The explicit length is needed because a plain literal would end at the NUL.
    EXPECT_EQ(EscapeJSONString(std::string("a\0b", 3)), "a\\u0000b");
}

// What the keep flags leave as it stands; the quote, the backslash and control characters are escaped
// whatever they say, so every form stays one JSON string body that decodes to the input.
TEST(EscapeJSONString, KeepFlagsLeaveOnlyWhatTheyName) {
    // One character of each kind the flags deal with, followed by a quote, a backslash and two
    // controls. Between the rows only the part named by the flag changes, while the tail stays
    // escaped throughout.
    const std::string text = "a/\x7F\xC3\xA9\xF0\x9F\x98\x80\"\\\b\x01";
    const struct {
        uint8_t Keep;
        const char* Escaped;
    } cases[] = {
        {jekNone, "a\\/\\u007F\\u00E9\\uD83D\\uDE00\\\"\\\\\\b\\u0001"},
        {jekDEL, "a\\/\x7F\\u00E9\\uD83D\\uDE00\\\"\\\\\\b\\u0001"},
        {jekSolidus, "a/\\u007F\\u00E9\\uD83D\\uDE00\\\"\\\\\\b\\u0001"},
        {jekNonASCII, "a\\/\\u007F\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\\\b\\u0001"},
        {jekAll, "a/\x7F\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\\\b\\u0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Keep));
        const std::string escaped = EscapeJSONString(text, c.Keep);
        EXPECT_EQ(escaped, c.Escaped);
        EXPECT_EQ(UnescapeJSONString(escaped), text);
    }
    // Kept as bytes: what is not UTF-8 passes untouched instead of becoming U+FFFD.
    EXPECT_EQ(EscapeJSONString("x\xFFy", jekNonASCII), "x\xFFy");
}

TEST(UnescapeJSONString, ReversesEscapingForEveryText) {
    // The fixed seed makes every run produce the same texts, so a failure can be repeated.
    std::mt19937 rng(20230601);
    for (int round = 0; round < 500; ++round) {
        const std::string text = GeneratedText(rng, rng() % 40);
        const std::string escaped = EscapeJSONString(text);
        for (char c : escaped)
            ASSERT_TRUE(c >= 32 && c <= 126) << escaped;
        ASSERT_EQ(UnescapeJSONString(escaped), text) << escaped;
    }
}

TEST(UnescapeJSONString, ReadsEachEscapeForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"\\\\\\\"\\/", "\\\"/"},
        {"\\b\\f", "\b\f"},
        {"\\r\\n\\t\\R\\N\\T", "\r\n\t\r\n\t"},
        {"\\u00e9\\u00E9", "\xC3\xA9\xC3\xA9"},
        {"\\ud83d\\uDE00", "\xF0\x9F\x98\x80"},
        {"\\uD83D", "\xEF\xBF\xBD"}, // a lone surrogate has no character of its own
        {"\\u0041BC", "ABC"},
        {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
        {"", ""},
    };
    for (const auto& [text, plain] : cases)
        EXPECT_EQ(UnescapeJSONString(text), plain) << text;
}

TEST(UnescapeJSONString, ReportsBadEscapesWithThePositionOfTheBackslash) {
    const std::pair<const char*, const char*> cases[] = {
        {"a\\x", "Invalid code at position 2"},
        {"\\U0041", "Invalid code at position 1"},
        {"ab\\B", "Invalid code at position 3"},
        {"\\F", "Invalid code at position 1"},
        {"\\u12", "Invalid code at position 1"},
        {"xy\\u12G4", "Invalid code at position 3"},
        {"\\u 123", "Invalid code at position 1"},
        {"\\\\\\", "Unexpected end of string"},
        {"ab\\", "Unexpected end of string"},
        {"\\", "Unexpected end of string"},
        // Positions count UTF-16 code units: "é" is one, the emoji two.
        {"\xC3\xA9\\q", "Invalid code at position 2"},
        {"\xF0\x9F\x98\x80\\q", "Invalid code at position 3"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(ExceptionMessage([&] { UnescapeJSONString(text); }), message) << text;
}

TEST(Utf8Bytes, ConvertWholeArrays) {
    EXPECT_EQ(StringToUTF8Bytes("\xC3\xA9"), (TBytes{0xC3, 0xA9}));
    EXPECT_EQ(UTF8BytesToString(TBytes{'a', 0xC3, 0xA9}), "a\xC3\xA9");
    // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD. The literal is split because b is a
    // hexadecimal digit and would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(UTF8BytesToString(TBytes{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD"
                                                         "b");
    // One character per byte: 0x80-0xFF become U+0080-U+00FF.
    const std::string raw = IndyBytesToString(TBytes{0x41, 0x00, 0x80, 0xE9, 0xFF});
    // Five bytes become eight: 0x41 and 0x00 stay single, while 0x80, 0xE9 and 0xFF take two bytes
    // each in UTF-8.
    EXPECT_EQ(raw, std::string("A\0\xC2\x80\xC3\xA9\xC3\xBF", 8));
    EXPECT_EQ(Utf16Length(raw), 5u);
}

TEST(Base64Text, EncodesUtf8BytesAndDecodesToText) {
    EXPECT_EQ(EncodeBase64String("foobar", true), "Zm9vYmFy");
    EXPECT_EQ(EncodeBase64String("\xC3\xA9", true), "w6k=");
    EXPECT_EQ(EncodeBase64String("\xC3\xA9", false), "w6k=");
    EXPECT_EQ(DecodeBase64String("w6k="), "\xC3\xA9");
    EXPECT_EQ(DecodeBase64String("dXNlcjpwYXNz"), "user:pass");
    // "/w==" decodes to the single byte 0xFF, which is not UTF-8, so the text holds U+FFFD.
    EXPECT_EQ(DecodeBase64String("/w=="), "\xEF\xBF\xBD");
    EXPECT_THROW(DecodeBase64String("not base64!"), EConvertError);
}

TEST(HexText, PairsOfDigitsBecomeBytesOrCharacters) {
    EXPECT_EQ(HexToBytes("0aFf10"), (TBytes{0x0A, 0xFF, 0x10}));
    EXPECT_EQ(HexToBytes("abc"), (TBytes{0xAB})); // the odd last digit is ignored
    EXPECT_TRUE(HexToBytes("").empty());
    // Each byte becomes the character with that number, so E9 turns into U+00E9 and is stored as
    // two bytes. The bytes are not read as UTF-8.
    EXPECT_EQ(HexToString("41e9"), "A\xC3\xA9");
    EXPECT_EQ(HexToString("4"), "");
    for (const char* bad : {"zz", "0g", "12 3", "1-", "\xC3\xA9\xC3\xA9"}) {
        EXPECT_THROW(HexToBytes(bad), EConvertError) << bad;
        EXPECT_THROW(HexToString(bad), EConvertError) << bad;
    }
    // The message names the failing pair alone, not the whole input; the valid 00 before it does
    // not appear.
    EXPECT_EQ(ExceptionMessage([] { HexToBytes("00xy"); }), "'xy' is not a valid integer value");
    // The MD5 of bytes given as hexadecimal text.
    EXPECT_EQ(MD5HexOfHex("616263"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(MD5HexOfHex(""), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(TextHelpers, ReplaceContainAndMove) {
    EXPECT_EQ(ReplaceAllText("aXbXc", "X", "--"), "a--b--c");
    EXPECT_EQ(ReplaceAllText("aXbx", "x", "y"), "aXby");
    // Replaced text is not searched again: the first two letters become one a, the third is left
    // over, and the result is "aa". Repeated scanning would shrink it to "a".
    EXPECT_EQ(ReplaceAllText("aaa", "aa", "a"), "aa");
    EXPECT_EQ(ReplaceAllText("abc", "", "z"), "abc");
    EXPECT_EQ(ReplaceAllText("{%a%}{%a%}", "{%a%}", ""), "");
    EXPECT_TRUE(ContainsText("Hello World", "WORLD"));
    // Case is ignored for letters outside ASCII as well, so a small a-umlaut matches the capital
    // one.
    EXPECT_TRUE(ContainsText("Stra\xC3\x9F"
                             "e \xC3\x84rger",
                             "\xC3\xA4R"));
    EXPECT_TRUE(ContainsText("abc", ""));
    EXPECT_FALSE(ContainsText("abc", "abd"));
    EXPECT_FALSE(ContainsText("ab", "abc"));

    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {9, 9, 9, 9};
    MoveBytes(src, dst, 0);
    MoveBytes(src, dst, -3);
    EXPECT_EQ(dst[0], 9);
    MoveBytes(src, dst, 3);
    EXPECT_EQ((std::vector<uint8_t>(dst, dst + 4)), (std::vector<uint8_t>{1, 2, 3, 9}));
    // The source must be read as it was before the move. A simple forward byte copy would spread
    // the first value and give 1, 1, 1, 1.
    MoveBytes(src, src + 1, 3); // overlapping ranges
    EXPECT_EQ((std::vector<uint8_t>(src, src + 4)), (std::vector<uint8_t>{1, 1, 2, 3}));
}

// --- Files and URLs

TEST(GetExeFolder, IsTheFolderOfThisProgramWithATrailingSlash) {
    const std::string folder = GetExeFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.front(), '/');
    // Ties the test to the name of its executable: renaming the build target means changing this
    // text too.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "test_foundation")) << folder;
}

TEST(SplitURL, GivesProtocolHostPortPathAndQuery) {
    // Starting from "x" reveals any output left unwritten. The later calls reuse the filled
    // variables, so a missing port or query has to be cleared, not merely skipped.
    std::string protocol = "x", host = "x", port = "x", path = "x", params = "x";
    SplitURL("ws://example.com:8080/chat/room?token=abc&x=1", protocol, host, port, path, params);
    EXPECT_EQ(protocol, "ws");
    EXPECT_EQ(host, "example.com");
    EXPECT_EQ(port, "8080");
    EXPECT_EQ(path, "/chat/room");
    EXPECT_EQ(params, "token=abc&x=1");

    SplitURL("wss://[::1]/", protocol, host, port, path, params);
    EXPECT_EQ(protocol, "wss");
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, "");
    EXPECT_EQ(path, "/");
    EXPECT_EQ(params, "");

    SplitURL("", protocol, host, port, path, params);
    EXPECT_EQ(protocol + host + port + params, "");
}

TEST(EncodeURLPathComponent, MakesOneSegmentOrQueryValue) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "%2F"},
        {":", "%3A"},
        {"a/b:c", "a%2Fb%3Ac"},
        {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
        {"openid email", "openid%20email"},
        {"a&b=c+d?e#f%g", "a%26b%3Dc%2Bd%3Fe%23f%25g"},
        {"id-1_2.3~", "id-1_2.3~"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(EncodeURLPathComponent(text), encoded) << text;
}

TEST(GetRequestQuery, FromTheRequestLineOrThePathPseudoHeader) {
    struct Case {
        std::vector<std::string> lines;
        const char* query;
    } cases[] = {
        {{"GET /oauth/authorize?client_id=a&state=b HTTP/1.1", "Host: x?y"}, "client_id=a&state=b"},
        {{"GET /a?b HTTP/1.1?c"}, "b"},
        {{"GET /a?b"}, "b"},
        {{"GET /plain HTTP/1.1", "Referer: http://h/?q"}, ""},
        {{"GET /a? HTTP/1.1"}, ""},
        {{":method=GET", ":scheme=https", ":path=/authorize?x=1&y=2", ":authority=h"}, "x=1&y=2"},
        {{":method=GET", ":path=/p"}, ""},
        {{":method=GET", ":scheme=https?z"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        TStringList headers;
        for (const auto& line : c.lines)
            headers.Add(line);
        EXPECT_EQ(GetRequestQuery(headers), c.query) << (c.lines.empty() ? "" : c.lines[0]);
    }
}

TEST(GetMultipartBoundary, FindsTheParameterWhateverItsCaseAndQuotes) {
    // A boundary inside another parameter's quoted value does not count, and the name must match
    // as a whole, so boundaryx and xboundary are passed over. Quotes around the value are removed,
    // while spaces and semicolons within them are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"multipart/form-data; boundary=----FormBoundary7MA4YWxk", "----FormBoundary7MA4YWxk"},
        {"multipart/form-data; BOUNDARY=abc", "abc"},
        {"multipart/mixed;Boundary=xyz;charset=utf-8", "xyz"},
        {"multipart/form-data; boundary=\"----=_Part_0 a;b\"", "----=_Part_0 a;b"},
        {"multipart/form-data; charset=\"x; boundary=fake\"; boundary=real", "real"},
        {"multipart/form-data boundary=spaced", "spaced"},
        {"text/plain; charset=utf-8", ""},
        {"multipart/form-data; boundaryx=1; xboundary=2", ""},
        {"multipart/form-data; boundary", ""},
        {"", ""},
    };
    for (const auto& [type, boundary] : cases)
        EXPECT_EQ(GetMultipartBoundary(type), boundary) << type;
}

TEST(TwynStringStream, HoldsTheUtf8BytesOfItsText) {
    TwynStringStream stream("gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.DataString(), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(stream.ClassName(), "TwynStringStream");
    TStringStream* base = &stream;
    // Reading through the base class starts at the first byte, so the earlier Size and DataString
    // calls must leave the position alone.
    EXPECT_EQ(base->ReadString(2), "gr");
}
