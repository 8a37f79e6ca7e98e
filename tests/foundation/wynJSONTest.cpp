/*
 * Pins down the JSON reader and writer, the member model and the reference counted lifetimes
 * beneath them. Many tests take one of two paths: text goes in through Read and out through Text,
 * or a document is built with the Add calls and its text compared. Reading stops at the first bad
 * token and keeps what came before, which the reader tables spell out. Member tests look below the
 * text at stored names, values and conversions. The last group follows who owns and frees members,
 * child documents and components, with some checks left to the sanitizers.
 */
#include "foundation/wynJSON.h"
#include "platform/net/IdCustomTCPServer.h"
#include "platform/net/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/CommaDecimalLocale.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

// Reads `text` from a heap copy of exactly its size, so ASan sees any read past the end.
std::string ReadWrite(std::string_view text, TwynJSON& doc) {
    // Even an empty text gets one byte, but it is passed on with length 0. No closing zero is
    // added, so a reader that counts on one runs off the end of the block.
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    std::copy(text.begin(), text.end(), copy.get());
    // The copy is freed on return while callers go on using doc, so the document must not keep
    // pointers into its input.
    doc.Read(std::string_view(copy.get(), text.size()));
    return doc.Text();
}

std::string ReadWrite(std::string_view text) {
    TwynJSON doc(nullptr);
    return ReadWrite(text, doc);
}

// ---------------------------------------------------------------------------------------------------
// Reader and writer

struct ReadCase {
    // Becomes part of the test name, so it must be unique and made of letters and digits.
    const char* Name;
    std::string Input;
    std::string Written;
};

// GoogleTest finds this overload by the type's namespace and shows the case name in messages, in
// place of its default dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.Name;
}

// Shares its name with the plain TEST cases below; the prefix Cases given at instantiation keeps
// the two suites apart.
class JsonReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReader, WritesBackWhatItRead) {
    EXPECT_EQ(ReadWrite(GetParam().Input), GetParam().Written);
}

// Written is what survives: everything before the first bad token, with open brackets closed. In
// [1,012] the reader keeps 1 and stops at 012, which gives [1]. Numbers and literals differ in
// what may follow them: 1true is dropped whole, while truex keeps true and stops at the x.
const ReadCase kReadCases[] = {
    // Shapes that give an empty object.
    {"EmptyText", "", "{}"},
    {"NoJsonAtAll", "hello", "{}"},
    {"ArrayAfterBlanks", " \n[1,2]", "[1,2]"},
    {"ArrayAfterByteOrderMark", "\xEF\xBB\xBF [1]", "[1]"},
    {"ObjectAfterByteOrderMark", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
    {"ArrayAfterComment", "# note\n[1]", "[1]"},
    {"ByteOrderMarkNotAtStart", " \xEF\xBB\xBF[1]", "{}"},
    {"BlankBeforeBrace", " {}", "{}"},
    {"ObjectAfterBlanks", " \t\r\n{\"a\":1}", "{\"a\":1}"},
    // Separators.
    {"ArrayWithBlanksAroundCommas", "[1 , 2 ,\t3 ]", "[1,2,3]"},
    {"OptionalAndTrailingCommas", "{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}"},
    {"ArrayWithoutCommas", "[\"a\"\"b\" 3]", "[\"a\",\"b\",3]"},
    {"DuplicateNamesKept", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
    // Comments and blanks.
    {"CommentsBetweenTokens", "{# c\n\"a\" # x\n : # y\n 1 # z\n , \"b\":2}", "{\"a\":1,\"b\":2}"},
    {"CommentToEndOfText", "[1,2 # no line end", "[1,2]"},
    {"FormFeedIsBlank", "{\f\"a\":\f1}", "{\"a\":1}"},
    {"VerticalTabIsNoBlank", "{\"a\":1,\v\"b\":2}", "{\"a\":1}"},
    // Literals.
    {"LiteralsInAnyCase", "[TRUE,False,nULL,true]", "[true,false,null,true]"},
    {"MisspeltLiteralStops", "[true,fals]", "[true]"},
    {"ShortLiteralAtEnd", "[nul", "[]"},
    {"LiteralFollowedByJunk", "[truex]", "[true]"},
    // Strings: the escapes JSON knows kept raw; what JSON does not know is written so that the text
    // stays JSON.
    {"EscapedBackslashThenBlank", "{\"a\":\"x\\\\\" }", "{\"a\":\"x\\\\\"}"},
    {"EscapedBackslashThenBrace", "{\"a\":\"x\\\\\"}", "{\"a\":\"x\\\\\"}"},
    {"EscapedBackslashThenColon", "{\"a\":\"x\\\\\":1}", "{\"a\":\"x\\\\\"}"},
    {"EscapedQuoteStaysInside", "[\"a\\\"b\"]", "[\"a\\\"b\"]"},
    {"UnicodeEscapeKept", "{\"\\u00e9\":\"\\u20AC\"}", "{\"\\u00e9\":\"\\u20AC\"}"},
    {"UnicodeEscapeWithoutHexIsText", "[\"\\uZZZZ\"]", "[\"\\\\uZZZZ\"]"},
    {"UnknownEscapeIsText", "[\"\\a\\q\"]", "[\"\\\\a\\\\q\"]"},
    {"KnownEscapesKept", "[\"\\b\\f\\n\\r\\t\\/\\u00aF\"]", "[\"\\b\\f\\n\\r\\t\\/\\u00aF\"]"},
    {"BadEscapeInName", "{\"\\x\":1}", "{\"\\\\x\":1}"},
    {"UnicodeEscapeTooShort", "[\"\\u12\"]", "[]"},
    // The 4 units after "\u" are counted as text characters, not bytes: the quote is one of them here.
    {"UnicodeEscapeCountsCharacters", "[\"\\u12\xC3\xA9\"x\"]", "[\"\\\\u12\xC3\xA9\\\"x\"]"},
    {"BackslashAsLastCharacter", "[\"a\\", "[]"},
    {"UnterminatedString", "{\"a\":\"xyz", "{}"},
    {"RawControlsEscapedUtf8Kept", "[\"\x01\t\xE2\x82\xAC\"]", "[\"\\u0001\\t\xE2\x82\xAC\"]"},
    {"RawLineBreakInString", "{\"a\nb\":\"c\r\nd\"}", "{\"a\\nb\":\"c\\r\\nd\"}"},
    {"EmptyString", "{\"\":\"\"}", "{\"\":\"\"}"},
    {"NulByteInString", std::string("[\"a\0b\"]", 7), "[\"a\\u0000b\"]"},
    // Numbers: the text as written, and only JSON numbers; a bad token ends the read before it.
    {"NumberShapes", "[0,-0,1.5,-2.25e+3,6E-2,1e5,0.0e-0,10]", "[0,-0,1.5,-2.25e+3,6E-2,1e5,0.0e-0,10]"},
    {"LeadingPlus", "[1,+1]", "[1]"},
    {"LeadingZero", "[1,012]", "[1]"},
    {"NegativeLeadingZero", "[-01]", "[]"},
    {"HexNumber", "[0x42]", "[]"},
    {"NumberThenLetters", "[-123.123foo]", "[]"},
    {"NumberThenLetterE", "[1e5e]", "[]"},
    {"BlankInsideNumber", "[1 000.0]", "[1]"},
    {"NumberThenLiteral", "[1true]", "[]"},
    {"NumberBeforeBracketOrComment", "{\"a\":[1]#c\n,\"b\":2}", "{\"a\":[1],\"b\":2}"},
    {"PointWithoutDigits", "[1,2.]", "[1]"},
    {"ExponentWithoutDigits", "[1,2e+]", "[1]"},
    {"SignAlone", "[1,-]", "[1]"},
    {"LeadingPoint", "[.5]", "[]"},
    {"NumberThenJunk", "{\"a\":1.5.3}", "{}"},
    // Names and colons.
    {"NameWithoutQuotes", "{a:1}", "{}"},
    {"MissingColon", "{\"a\" 1,\"b\":2}", "{}"},
    {"MemberWithoutValue", "{\"a\":1,\"b\":}", "{\"a\":1}"},
    // Nesting: what the child read stays.
    {"ArrayOfObjects", "[{\"a\":1},{\"b\":[2,[3,{}]]},[]]", "[{\"a\":1},{\"b\":[2,[3,{}]]},[]]"},
    {"ArrayInArray", "[[1,[2]],[[]]]", "[[1,[2]],[[]]]"},
    {"TruncatedNestedArray", "{\"a\":[1,2", "{\"a\":[1,2]}"},
    {"TruncatedNestedObject", "{\"a\":{\"b\":1,\"c\":tru", "{\"a\":{\"b\":1}}"},
    {"EmptyContainers", "{\"o\":{},\"l\":[]}", "{\"o\":{},\"l\":[]}"},
    // An empty name is a name: the list keeps its prefix in an object.
    {"EmptyNamesInObject", "{\"\":[1],\"\":{},\"\":2}", "{\"\":[1],\"\":{},\"\":2}"},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonReader, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Documents in the manner of the usual conformance suites: each valid one reads whole and writes back in
// compact form; each invalid one is refused (the read is not whole), whatever it kept.
struct ConformanceCase {
    std::string Input;
    std::string Written; // empty: the document is invalid
};

// A bare string or number as the whole text counts as invalid here; only arrays and objects are
// documents. Valid entries can be told from invalid ones by Written alone, as the shortest valid
// output is two characters long.
const ConformanceCase kConformance[] = {
    {"[]", "[]"},
    {"{}", "{}"},
    {" [] ", "[]"},
    {"\n[1,2]\n", "[1,2]"},
    {"\xEF\xBB\xBF{\"a\":[]}", "{\"a\":[]}"},
    {"[-0]", "[-0]"},
    {"[0e1]", "[0e1]"},
    {"[-1.0E-1]", "[-1.0E-1]"},
    {"[123e65]", "[123e65]"},
    {"[1E+2]", "[1E+2]"},
    {"[\"\\u0000\\ud834\\udd1e\"]", "[\"\\u0000\\ud834\\udd1e\"]"},
    {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]"},
    {"{\"a\":{\"b\":[true,false,null]},\"\":\"\"}", "{\"a\":{\"b\":[true,false,null]},\"\":\"\"}"},
    {"[[[[[]]]]]", "[[[[[]]]]]"},
    {"{\"x\" : 1 , \"y\" :\t2}", "{\"x\":1,\"y\":2}"},
    // Invalid: cut off, trailing text, bad numbers, no document at all.
    {"", ""},
    {"   ", ""},
    {"[1", ""},
    {"{\"a\":1", ""},
    {"{\"a\":", ""},
    {"[\"abc", ""},
    {"[1]x", ""},
    {"[1] [2]", ""},
    {"{}}", ""},
    {"[0x42]", ""},
    {"[012]", ""},
    {"[+1]", ""},
    {"[1.]", ""},
    {"[.1]", ""},
    {"[1e]", ""},
    {"[-]", ""},
    {"[1 000.0]", ""},
    {"[-123.123foo]", ""},
    {"[Infinity]", ""},
    {"[NaN]", ""},
    {"hello", ""},
    {"\"text\"", ""},
    {"1", ""},
};

TEST(JsonReader, ConformanceTable) {
    for (const ConformanceCase& c : kConformance) {
        SCOPED_TRACE(c.Input);
        TwynJSON doc(nullptr);
        const std::string written = ReadWrite(c.Input, doc);
        if (c.Written.empty()) {
            EXPECT_FALSE(doc.ReadComplete());
            EXPECT_LE(doc.ReadPosition(), c.Input.size());
            // What a refused document kept is still JSON: it reads back whole to itself.
            TwynJSON again(nullptr);
            again.Read(written);
            // For hello, for example, written is {}, which reads whole although the input did not.
            EXPECT_TRUE(again.ReadComplete()) << written;
            EXPECT_EQ(again.Text(), written);
        } else {
            EXPECT_TRUE(doc.ReadComplete());
            // Blanks after the document are read too: a line break on each side of [1,2] makes 7
            // bytes, and the position is 7.
            EXPECT_EQ(doc.ReadPosition(), c.Input.size());
            EXPECT_EQ(written, c.Written);
        }
    }
}

// Whether a read was whole belongs to the last read alone; where it stopped is told as a byte offset.
TEST(JsonReader, TellsWhetherTheLastReadWasWhole) {
    // One document is reused throughout, so a flag or position left over from an earlier read
    // would show.
    TwynJSON doc(nullptr);
    EXPECT_FALSE(doc.ReadComplete());
    doc.Read("{\"a\":1} # done");
    EXPECT_TRUE(doc.ReadComplete());
    doc.Read("{\"a\":1,\"b\":[1,2");
    EXPECT_FALSE(doc.ReadComplete());
    EXPECT_EQ(doc.Text(), "{\"a\":1,\"b\":[1,2]}");
    doc.Read("[1,2] trailing");
    EXPECT_FALSE(doc.ReadComplete());
    // The five bytes of [1,2] and the blank behind it were taken; offset 6 is the first letter of
    // the trailing text.
    EXPECT_EQ(doc.ReadPosition(), 6u);
    EXPECT_EQ(doc.Text(), "[1,2]");
    doc.Read("[true,0x1]");
    EXPECT_FALSE(doc.ReadComplete());
    // Offset 6 is the 0 that starts the bad number: the bracket, the four letters of true and the
    // comma take offsets 0 to 5.
    EXPECT_EQ(doc.ReadPosition(), 6u);
    doc.Read("[]");
    EXPECT_TRUE(doc.ReadComplete());
    // A child document's read (AddObject) is its own.
    IwynObjectJSON child = doc.AddObject("c", "{\"x\":");
    EXPECT_TRUE(doc.ReadComplete());
    EXPECT_FALSE(dynamic_cast<TwynJSON*>(child->JSONObject().get())->ReadComplete());
}

TEST(JsonReader, NumberGrammar) {
    struct {
        const char* Text;
        // Bytes the number takes at the start of Text, or 0 when there is none or when the next
        // character may not follow a number.
        size_t Length;
    } cases[] = {
        {"0", 1},   {"-0", 2}, {"10", 2},    {"1.25", 4}, {"1e9", 3},  {"1E-9", 4}, {"-0.5e+10", 8},
        {"1,", 1},  {"1]", 1}, {"1}", 1},    {"1 ", 1},   {"1\"", 1},  {"1#", 1},   {"", 0},
        {"+1", 0},  {"01", 0}, {"-", 0},     {"1.", 0},   {".5", 0},   {"1e", 0},   {"1e+", 0},
        {"0x1", 0}, {"1a", 0}, {"1.5.3", 0}, {"1-2", 0},  {"1e5e", 0}, {"1_0", 0},  {"--1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(detail::JSONNumberLength(c.Text), c.Length);
    }
    // This one wants the whole text to be a number: JSONNumberLength gives 1 for a digit with a
    // blank behind it, yet the text is refused.
    EXPECT_TRUE(detail::IsJSONNumber("-1.5E+3"));
    EXPECT_FALSE(detail::IsJSONNumber("1 "));
    EXPECT_FALSE(detail::IsJSONNumber(""));
}

TEST(JsonReader, ArrayElementsHaveEmptyNamesAndNumberKind) {
    TwynJSON doc(nullptr);
    doc.Read("[1 , 2 , 3]");
    EXPECT_TRUE(doc.IsArray());
    ASSERT_EQ(doc.Count(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        IwynObjectJSON item = doc.GetItem(i);
        EXPECT_EQ(item->Name(), "");
        EXPECT_EQ(item->JSONType(), wynJSONNumber);
        // The reader stores a number as its text, so the comparison is with the text "1" and not
        // with an int.
        EXPECT_EQ(item->Value(), TwynJSONValue(std::to_string(i + 1)));
    }
}

// The model keeps texts as written; ValueAsText hands back the text itself, from read and added
// members alike, and an escape the unescaper does not know raises its error.
TEST(JsonMember, ValueAsTextDecodesWhatTheModelKeeps) {
    // In the raw literal the backslashes reach the reader as they stand. The unknown escape in bad
    // is accepted by Read and raises only when ValueAsText decodes it.
    TwynJSON doc(nullptr);
    doc.Read(R"({"s":"a\u00e9\n\"q\"\/","n":12,"bad":"x\q","e":""})");
    EXPECT_EQ(doc.GetNode("s")->Value(), TwynJSONValue("a\\u00e9\\n\\\"q\\\"\\/"));
    EXPECT_EQ(doc.GetNode("s")->ValueAsText(), "a\xC3\xA9\n\"q\"/");
    EXPECT_EQ(doc.GetNode("n")->ValueAsText(), "12");
    EXPECT_EQ(doc.GetNode("e")->ValueAsText(), "");
    EXPECT_THROW(doc.GetNode("bad")->ValueAsText(), Exception);
    TwynJSON escaped(nullptr);
    // With escaping on, the stored text holds a tab, a euro sign and a slash in escaped form, so
    // getting the original back proves that ValueAsText undoes EscapeText.
    escaped.SetEscapeStrings(true);
    const std::string text = "tab\t \xE2\x82\xAC \\ /";
    escaped.AddPair("t", text);
    EXPECT_EQ(escaped.GetNode("t")->ValueAsText(), text);
}

TEST(JsonReader, StoresScalarsAsTheirText) {
    TwynJSON doc(nullptr);
    // Literals are stored in lower case whatever the input used, while a number keeps its exact
    // spelling, trailing zero and sign of the exponent included.
    doc.Read(R"({"s":"a\u00e9\n","n":-1.50E+2,"t":TRUE,"z":Null,"o":{"x":[1]}})");
    struct {
        const char* Name;
        TwynJSONtype Kind;
        TwynJSONValue Value;
    } expected[] = {
        {"s", wynJSONString, "a\\u00e9\\n"}, {"n", wynJSONNumber, "-1.50E+2"},
        {"t", wynJSONBoolean, "true"},       {"z", wynJSONNull, "null"},
        {"o", wynJSONObject, "{\"x\":[1]}"},
    };
    ASSERT_EQ(doc.Count(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        IwynObjectJSON item = doc.GetItem(i);
        EXPECT_EQ(item->Name(), expected[i].Name);
        EXPECT_EQ(item->JSONType(), expected[i].Kind) << expected[i].Name;
        EXPECT_EQ(item->Value(), expected[i].Value) << expected[i].Name;
    }
}

TEST(JsonReader, ReadReplacesTheContent) {
    TwynJSON doc(nullptr);
    doc.Read("[1,2]");
    doc.Read("{\"a\":true}");
    EXPECT_FALSE(doc.IsArray());
    EXPECT_EQ(doc.Text(), "{\"a\":true}");
    // A failed read clears as well: the old member is gone and the document is an empty object.
    doc.Read("not json");
    EXPECT_EQ(doc.Count(), 0);
    EXPECT_EQ(doc.Text(), "{}");
}

// The old content goes only after the parse, so a text stored in the document itself can be read.
TEST(JsonReader, ReadsATextHeldByItsOwnMember) {
    TwynJSON doc(nullptr);
    // The 64 letters push the text past the 14 bytes a stored value can hold in place, so it lies
    // in a block of its own that belongs to the member being replaced.
    const std::string inner = "{\"x\":[1,2,3],\"y\":\"" + std::string(64, 'z') + "\"}";
    doc.AddPair("inner", inner);
    auto* member = dynamic_cast<TwynObjectJSON*>(doc.GetNode("inner").get());
    ASSERT_NE(member, nullptr);
    doc.Read(member->StoredText());
    EXPECT_EQ(doc.Text(), inner);
}

// Every prefix of a document reads without fault; what it keeps is the start of the full document's
// written text (closed by brackets), and that text reads back to itself.
TEST(JsonReader, KeepsWhatItReadAtEverySplitPoint) {
    const std::string docs[] = {
        R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[-0.0069,1.5e-3,2E+0,0]}],)"
        R"("model":"text-embedding-ada-002","usage":{"prompt_tokens":8,"total_tokens":8}})",
        "{\n  \"id\": \"chatcmpl-1\", # answer\n  \"choices\": [ {\"index\": 0, \"message\": {\"role\": "
        "\"assistant\", \"content\": \"a \\\"quoted\\\" \\u00e9 \\\\ text\"}, \"finish_reason\": \"stop\"} "
        "],\n"
        "  \"ok\": TRUE, \"none\": null\n}",
        R"([[1,[2,[3,{"a":[{},[]]}]]],"x\\",false,{"k":"\u0041"}])",
        "{\"error\":{\"message\":\"Incorrect API key \xE2\x82\xAC\",\"type\":\"invalid_request_error\","
        "\"param\":null,\"code\":\"invalid_api_key\"}}",
    };
    for (const std::string& doc : docs) {
        const std::string full = ReadWrite(doc);
        // The compact form has to be stable before prefixes are measured against it.
        ASSERT_EQ(ReadWrite(full), full);
        // Top level members seen at the previous prefix; a longer prefix may not yield fewer.
        size_t lastCount = 0;
        for (size_t k = 1; k <= doc.size(); ++k) {
            TwynJSON part(nullptr);
            const std::string written = ReadWrite(std::string_view(doc).substr(0, k), part);
            SCOPED_TRACE("prefix " + std::to_string(k) + ": " + doc.substr(0, k));
            EXPECT_EQ(ReadWrite(written), written);
            std::string open = written;
            // Closing brackets are cut because the writer closes what the prefix left open. The
            // prefix [[1,[2 is written as [[1,[2]]] and cut back to [[1,[2, which starts the full
            // text. Brackets that were really in the input go too, which only shortens the
            // comparison.
            while (!open.empty() && (open.back() == '}' || open.back() == ']'))
                open.pop_back();
            // A number cut in the middle passes as well: -0.00 from -0.0069 is valid and still a
            // start of the full text.
            EXPECT_EQ(full.compare(0, open.size(), open), 0) << written;
            EXPECT_GE(size_t(part.Count()), lastCount);
            lastCount = size_t(part.Count());
        }
    }
}

std::string Nested(int levels, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < levels; ++i)
        s += open;
    for (int i = 0; i < levels; ++i)
        s += close;
    return s;
}

// `levels` nested objects, the innermost one empty.
std::string DeepObject(int levels) {
    // Each opening piece is 5 bytes long, so (levels - 1) * 5 is the point between the halves. For
    // levels 3 that is offset 10, and the result is {"a":{"a":{}}}. levels must be at least 1.
    std::string s = Nested(levels - 1, "{\"a\":", "}");
    return s.insert(size_t(levels - 1) * 5, "{}");
}

// Counts brackets without looking at quotes, so it suits only texts whose strings hold none. For
// [[],[]] it gives 2.
int DepthOf(const std::string& text) {
    int depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

TEST(JsonReader, StopsAtTheNestingBound) {
    const int bound = wynJSONMaxNestingDepth;
    // At the bound everything is read; one level more is bad input and the levels above stay.
    // (Compared as booleans: a failure would print megabytes of brackets.)
    EXPECT_TRUE(ReadWrite(Nested(bound, "[", "]")) == Nested(bound, "[", "]"));
    // The extra innermost pair is dropped, and the writer closes the levels that remain.
    EXPECT_TRUE(ReadWrite(Nested(bound + 1, "[", "]")) == Nested(bound, "[", "]"));
    EXPECT_TRUE(ReadWrite(DeepObject(bound)) == DeepObject(bound));
    EXPECT_TRUE(ReadWrite(DeepObject(bound + 1)) == DeepObject(bound));
    // Far deeper input from outside neither overflows the stack nor grows past the bound.
    const std::string deep = ReadWrite(std::string(200000, '['));
    EXPECT_EQ(DepthOf(deep), bound);
    // The cut off result sits exactly at the bound, so a second read takes it whole.
    EXPECT_TRUE(ReadWrite(deep) == deep);
    TwynJSON doc(nullptr);
    // Each repeat opens an array and an object, which checks that both kinds count against the
    // same bound.
    doc.Read(Nested(100000, "[{\"x\":", "}]"));
    EXPECT_EQ(DepthOf(doc.Text()), bound);
}

// A server reads requests on its connection threads, whose stacks are the system's default size: the
// deepest document the reader follows fits there (also under the sanitizers' larger frames).
TEST(JsonReader, ReadsItsDeepestNestingOnAServerConnectionThread) {
    TIdTCPServer server;
    server.Bindings().Add()->SetIP("127.0.0.1");
    // Runs on the connection's thread, so parsing, writing and freeing the document all have to
    // fit on that stack. A request is one line, which works because the test texts hold no line
    // breaks. The answer is one word, not the deep text itself.
    server.OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* io = AContext->Connection()->IOHandler();
        std::string text = io->ReadLn();
        io->WriteLn(ReadWrite(text) == text ? "same" : "changed");
    };
    server.SetActive(true);
    TIdTCPClient client;
    client.SetReadTimeout(30000);
    // No port was asked for, so the one to connect to is taken from the binding after the server
    // has started.
    client.Connect("127.0.0.1", server.Bindings().Items(0)->Port());
    for (const std::string& text :
         {Nested(wynJSONMaxNestingDepth, "[", "]"), DeepObject(wynJSONMaxNestingDepth)}) {
        client.IOHandler()->WriteLn(text);
        EXPECT_EQ(client.IOHandler()->ReadLn(), "same");
    }
    client.Disconnect();
    server.SetActive(false);
}

// ---------------------------------------------------------------------------------------------------
// Building documents

TEST(JsonDocument, WritesEachKindOfAddedValue) {
    TwynJSON doc(nullptr);
    doc.AddPair("s", "text");
    doc.AddPair("i", int32_t(-7));
    // 2 to the power of 53, plus 1: the first whole number a double cannot hold, so a detour
    // through double would end in 2 instead of 3.
    doc.AddPair("l", int64_t(9007199254740993));
    doc.AddPair("d", 1.5);
    doc.AddPair("big", 1e20);
    doc.AddPair("small", 0.0000032);
    // Doubles are written with at most 15 significant digits, hence fifteen threes in the expected
    // text.
    doc.AddPair("third", 1.0 / 3);
    doc.AddPair("t", true);
    doc.AddPair("z");
    doc.AddObject("o", "");
    doc.AddArray("a", "");
    // A text that starts with a bracket goes out as embedded JSON, and one that brings its own
    // quotes goes out as it is; a plain or empty text gets quotes.
    doc.AddPair("embedded", "{\"x\":[1]}");
    doc.AddPair("list", "[1,2]");
    doc.AddPair("quoted", "\"as is\"");
    doc.AddPair("empty", "");
    EXPECT_EQ(doc.Text(),
              "{\"s\":\"text\",\"i\":-7,\"l\":9007199254740993,\"d\":1.5,\"big\":1E20,"
              "\"small\":3.2E-6,\"third\":0.333333333333333,\"t\":true,\"z\":null,\"o\":{},"
              "\"a\":[],\"embedded\":{\"x\":[1]},\"list\":[1,2],\"quoted\":\"as is\",\"empty\":\"\"}");
}

// Whatever a number member holds, the writer writes JSON: values that are no JSON number become null.
TEST(JsonDocument, NumberMembersAlwaysWriteJSON) {
    TwynJSON doc(nullptr);
    // As an array the output shows values only; the names still matter for adding, where an equal
    // name would update a member.
    doc.SetIsArray(true);
    doc.AddPair("nan", std::nan(""));
    doc.AddPair("inf", HUGE_VAL);
    doc.AddPair("big", 1.5e300);
    doc.AddPair("tiny", -2.5e-300);
    doc.AddPair("int", int64_t(-9007199254740993));
    IwynObjectJSON hand = doc.AddPair("hand", int32_t(0));
    // SetValue leaves the kind at number, so the writer meets a number member whose text is no
    // number. +12 comes out as null, but 1,5 comes out as 1.5; written as it stands it would turn
    // into two elements.
    hand->SetValue(TwynJSONValue("+12"));
    IwynObjectJSON comma = doc.AddPair("comma", int32_t(0));
    comma->SetValue(TwynJSONValue("1,5"));
    // A number the reader took, then replaced by hand or by a text of the same name, is checked again.
    TwynJSON read(nullptr);
    read.Read(R"({"a":1,"b":2})");
    read.GetNode("a")->SetValue(TwynJSONValue("0x1"));
    // AddPair turns b into a string member; setting the kind back makes the writer treat two as a
    // number and refuse it.
    read.AddPair("b", "two")->SetJSONType(wynJSONNumber);
    EXPECT_EQ(read.Text(), R"({"a":null,"b":null})");
    const std::string text = doc.Text();
    EXPECT_EQ(text.substr(0, 11), "[null,null,");
    EXPECT_NE(text.find(",-9007199254740993,null,1.5]"), std::string::npos) << text;
    TwynJSON again(nullptr);
    again.Read(text);
    EXPECT_TRUE(again.ReadComplete()) << text;
    EXPECT_EQ(again.Count(), 7);
    EXPECT_EQ(again.GetItem(2)->Value().AsDouble(), 1.5e300);
    EXPECT_EQ(again.GetItem(3)->Value().AsDouble(), -2.5e-300);
}

TEST(JsonDocument, AddingAnExistingNameUpdatesInPlace) {
    TwynJSON doc(nullptr);
    IwynObjectJSON first = doc.AddPair("b", true);
    doc.AddPair("other", int32_t(1));
    EXPECT_EQ(doc.Text(), "{\"b\":true,\"other\":1}");
    IwynObjectJSON again = doc.AddPair("b", false);
    // The update works on the same member object, so an interface taken earlier stays current.
    EXPECT_EQ(again, first);
    EXPECT_EQ(doc.Count(), 2);
    EXPECT_EQ(doc.Text(), "{\"b\":false,\"other\":1}");
    // The kind follows the newest value.
    doc.AddPair("b", "x");
    // Replacing a number by an object and back keeps the member's place in the list.
    doc.AddObject("other", "{\"k\":1}");
    EXPECT_EQ(doc.Text(), "{\"b\":\"x\",\"other\":{\"k\":1}}");
    doc.AddPair("other", 2.5);
    EXPECT_EQ(doc.Text(), "{\"b\":\"x\",\"other\":2.5}");
}

// Inside an array no member carries its name, lists included.
TEST(JsonDocument, ArrayDocumentWritesNoNames) {
    TwynJSON doc(nullptr);
    doc.SetIsArray(true);
    doc.AddArray("l", "[1,[2]]");
    doc.AddObject("o", "{\"k\":[3]}");
    doc.AddPair("s", "x");
    EXPECT_EQ(doc.Text(), "[[1,[2]],{\"k\":[3]},\"x\"]");
}

TEST(JsonDocument, NullMemberWritesNullAlsoInAnArray) {
    TwynJSON doc(nullptr);
    doc.SetIsArray(true);
    doc.AddPair("a", int32_t(1));
    doc.AddPair("b");
    EXPECT_EQ(doc.Text(), "[1,null]");
    // An added null holds an empty text, while one that was read holds the text null; both are
    // written as null.
    EXPECT_EQ(doc.GetNode("b")->Value(), TwynJSONValue(std::string()));
}

TEST(JsonDocument, EscapeStringsGovernsNamesAndTexts) {
    struct {
        bool Escape;
        std::string Name, Value, Written;
    } cases[] = {
        {true, "a/b", "x/y \xC3\xA9", "{\"a\\/b\":\"x\\/y \\u00E9\"}"},
        {false, "a/b", "x/y \xC3\xA9", "{\"a/b\":\"x/y \xC3\xA9\"}"},
        {true, "q", "say \"hi\"\\", "{\"q\":\"say \\\"hi\\\"\\\\\"}"},
        {false, "raw", "\\u00e9\n", "{\"raw\":\"\\u00e9\\n\"}"},
        // Unescaped, a text still writes as JSON: raw quotes and backslashes are escaped on the way.
        {false, "q\"", "say \"hi\" \\ \\n", "{\"q\\\"\":\"say \\\"hi\\\" \\\\ \\n\"}"},
    };
    for (const auto& c : cases) {
        TwynJSON doc(nullptr);
        // Has to come before AddPair, because with escaping on names and texts are stored in
        // escaped form.
        doc.SetEscapeStrings(c.Escape);
        doc.AddPair(c.Name, c.Value);
        EXPECT_EQ(doc.Text(), c.Written);
    }
}

// A character beyond the basic plane becomes a surrogate pair. For U+1F600 the rest after taking
// off 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
// Hex digits are upper case, and 0x7F is left alone.
TEST(JsonDocument, EscapeTextTable) {
    struct {
        std::string In, Out;
    } cases[] = {
        {"plain ~ text", "plain ~ text"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\0\x01\x0B\x1F", 4), "\\u0000\\u0001\\u000B\\u001F"},
        {"\x7F", "\x7F"},
        {"\"/\\", "\\\"\\/\\\\"},
        {"\xC3\xA9\xE2\x82\xAC", "\\u00E9\\u20AC"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"a\xC3\xA9z", "a\\u00E9z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TwynJSON::EscapeText(c.In), c.Out) << c.In;
}

// A double is written with "." even where the process locale writes ",".
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        FLocale = std::make_unique<::wyn::test::CommaDecimalLocale>();
        if (FLocale->Ok()) return;
        // A missing locale is an error under CI, where the check must run, and only a skip
        // elsewhere.
        if (::wyn::test::RunningUnderCI()) FAIL() << "no locale with a decimal comma: " << FLocale->Error();
        GTEST_SKIP() << "no locale with a decimal comma: " << FLocale->Error();
    }
    void TearDown() override { FLocale.reset(); }

    std::unique_ptr<::wyn::test::CommaDecimalLocale> FLocale;
};

TEST_F(CommaLocale, DoubleIsWrittenWithAPoint) {
    // snprintf follows the process locale. If that still used a point, the checks below would pass
    // without proving anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5"); // the locale really is in force
    TwynJSON doc(nullptr);
    doc.AddPair("d", 1.5);
    doc.AddPair("e", -2.5e-7);
    EXPECT_EQ(doc.Text(), "{\"d\":1.5,\"e\":-2.5E-7}");
    // Reading has to ignore the locale too: a conversion that expects a comma would stop at the
    // point and give 0 for 0.5.
    doc.Read("[0.5,-0.25]");
    EXPECT_EQ(doc.GetItem(0)->Value().AsDouble(), 0.5);
    EXPECT_EQ(doc.GetItem(1)->Value().AsDouble(), -0.25);
}

TEST(JsonDocument, LookupIsExactAndBounded) {
    TwynJSON doc(nullptr);
    doc.Read("{\"Name\":1,\"name\":2}");
    EXPECT_EQ(doc.GetNode("name")->Value(), TwynJSONValue("2"));
    EXPECT_FALSE(doc.GetNode("NAME"));
    // An index outside the list gives an empty pointer on either side, not an exception.
    EXPECT_FALSE(doc.GetItem(2));
    EXPECT_FALSE(doc.GetItem(-1));
    EXPECT_TRUE(doc.GetItem(1));
}

TEST(JsonDocument, SetItemAndSetNodeReplaceWithoutFreeing) {
    TwynJSON doc(nullptr);
    doc.Read("{\"a\":1,\"b\":2}");
    IwynObjectJSON displaced = doc.GetItem(0);
    // The constructor hands the member to doc as its owner, so the test must not free it.
    auto* fresh = new TwynObjectJSON(&doc);
    fresh->SetName("c");
    fresh->SetJSONType(wynJSONString);
    fresh->SetValue("new");
    doc.SetItem(0, fresh);
    EXPECT_EQ(doc.Text(), "{\"c\":\"new\",\"b\":2}");
    EXPECT_EQ(displaced->Name(), "a"); // still alive, owned by the document
    // The place is found by the old name b, but the new member brings its own name a into the
    // text.
    doc.SetNode("b", displaced);
    EXPECT_EQ(doc.Text(), "{\"c\":\"new\",\"a\":1}");
    // An unknown name or an index past the end changes nothing; neither call appends.
    doc.SetNode("missing", displaced);
    doc.SetItem(5, displaced);
    EXPECT_EQ(doc.Text(), "{\"c\":\"new\",\"a\":1}");
    // The same member in two places is freed once.
    doc.SetItem(0, displaced);
    EXPECT_EQ(doc.Text(), "{\"a\":1,\"a\":1}");
}

TEST(JsonDocument, MemberTakenFromAnotherDocumentMoves) {
    auto* from = new TwynJSON(nullptr);
    auto* to = new TwynJSON(nullptr);
    from->Read("{\"x\":1,\"y\":2}");
    to->Read("{\"z\":3}");
    // The member leaves the list of its old document, which would otherwise still write it.
    to->SetItem(0, from->GetItem(1));
    EXPECT_EQ(to->Text(), "{\"y\":2}");
    EXPECT_EQ(dynamic_cast<TwynObjectJSON*>(to->GetItem(0).get())->Owner(), to);
    EXPECT_EQ(from->Text(), "{\"x\":1}");
    // Freeing the source first shows that ownership moved along: otherwise y would vanish from
    // under the second document.
    TObject::Free(from);
    EXPECT_EQ(to->Text(), "{\"y\":2}");
    TObject::Free(to);
}

// ---------------------------------------------------------------------------------------------------
// Members

TEST(JsonMember, ListChildKeepsIsArrayFalseUntilValueIsRead) {
    TwynJSON doc(nullptr);
    doc.Read("{\"l\":[1,{\"a\":2}]}");
    IwynObjectJSON list = doc.GetNode("l");
    ASSERT_EQ(list->JSONType(), wynJSONList);
    EXPECT_EQ(list->Count(), 2);
    // Value is the call that marks the child as an array, so this check only holds before it.
    EXPECT_FALSE(list->JSONObject()->IsArray());
    EXPECT_EQ(list->Value(), TwynJSONValue("[1,{\"a\":2}]"));
    EXPECT_TRUE(list->JSONObject()->IsArray());
    EXPECT_EQ(list->GetItem(1)->Value(), TwynJSONValue("{\"a\":2}"));
    EXPECT_EQ(list->GetItem(1)->GetNode("a")->Value(), TwynJSONValue("2"));
}

TEST(JsonMember, ScalarCountDoesNotMakeAChild) {
    TwynJSON doc(nullptr);
    doc.Read("{\"n\":5}");
    IwynObjectJSON n = doc.GetNode("n");
    // Count must not go through JSONObject, which would create a child and turn the number into an
    // object.
    EXPECT_EQ(n->Count(), 0);
    EXPECT_EQ(n->JSONType(), wynJSONNumber);
    EXPECT_EQ(doc.Text(), "{\"n\":5}");
    // Asking for the child makes one, and the member becomes an object.
    n->JSONObject()->AddPair("k", true);
    EXPECT_EQ(doc.Text(), "{\"n\":{\"k\":true}}");
    n->Clear();
    EXPECT_EQ(n->Count(), 0);
    EXPECT_EQ(doc.Text(), "{\"n\":{}}");
}

TEST(JsonMember, ValueConversions) {
    // Int shows truncation towards zero: 2.5 gives 2 and 1e-3 gives 0. Bool tests the number
    // itself, so 1e-3 is still true. A true value counts as -1 in both number forms, and an empty
    // value gives zeros, false and an empty text.
    struct {
        TwynJSONValue Value;
        int64_t Int;
        double Dbl;
        bool Bool;
        std::string Text;
    } cases[] = {
        {"42", 42, 42, true, "42"},
        {"-1.5e1", -15, -15, true, "-1.5e1"},
        {"2.5", 2, 2.5, true, "2.5"},
        {"1e-3", 0, 0.001, true, "1e-3"},
        {"0", 0, 0, false, "0"},
        {int32_t(-3), -3, -3, true, "-3"},
        {int64_t(1) << 40, int64_t(1) << 40, double(int64_t(1) << 40), true, "1099511627776"},
        {0.1, 0, 0.1, true, "0.1"},
        {true, -1, -1, true, "true"},
        {TwynJSONValue(), 0, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(c.Value.AsInt64(), c.Int);
        EXPECT_EQ(c.Value.AsDouble(), c.Dbl);
        EXPECT_EQ(c.Value.AsBoolean(), c.Bool);
        EXPECT_EQ(c.Value.AsString(), c.Text);
    }
    EXPECT_EQ(TwynJSONValue("TRUE").AsBoolean(), true);
    EXPECT_THROW(TwynJSONValue("abc").AsDouble(), EConvertError);
    EXPECT_THROW(TwynJSONValue("abc").AsInteger(), EConvertError);
    // 2 to the power of 32 does not fit in 32 bits and raises; it is not cut down to 0.
    EXPECT_THROW(TwynJSONValue("4294967296").AsInteger(), EConvertError);
    EXPECT_THROW(TwynJSONValue("maybe").AsBoolean(), EConvertError);
}

// The in-place conversions give what converting a copy of the value gives, errors included.
TEST(JsonMember, InPlaceConversionsMatchTheValueConversions) {
    TwynJSON doc(nullptr);
    doc.Read(R"([42,-1.5e1,2.5,1e-3,"7","x",true,null,4294967296,1e400,{"a":1},[1]])");
    doc.AddPair("i", int32_t(-3));
    doc.AddPair("d", 0.25);
    // Twelve elements that were read, plus two added ones that hold a native int32 and double
    // instead of text.
    ASSERT_EQ(doc.Count(), 14);
    // Turns the outcome of each call, result or EConvertError, into a string, so a conversion that
    // raises in one form and returns in the other shows as a difference. Any other exception ends
    // the test.
    auto same = [](auto&& copy, auto&& inPlace) {
        std::string a, b;
        try {
            a = std::to_string(copy());
        } catch (const EConvertError& e) {
            a = "error " + e.Message();
        }
        try {
            b = std::to_string(inPlace());
        } catch (const EConvertError& e) {
            b = "error " + e.Message();
        }
        EXPECT_EQ(a, b);
    };
    for (int32_t i = 0; i < doc.Count(); ++i) {
        IwynObjectJSON m = doc.GetItem(i);
        SCOPED_TRACE(m->Value().AsString());
        same([&] { return m->Value().AsInteger(); }, [&] { return m->ValueAsInteger(); });
        same([&] { return m->Value().AsInt64(); }, [&] { return m->ValueAsInt64(); });
        same([&] { return m->Value().AsDouble(); }, [&] { return m->ValueAsDouble(); });
    }
    EXPECT_EQ(doc.GetItem(2)->ValueAsDouble(), 2.5);
    EXPECT_THROW(doc.GetItem(5)->ValueAsDouble(), EConvertError);
}

// The compact stored value gives back what was put in, in place or apart, and never touches the
// owner's bits.
TEST(JsonMember, StoredValueKeepsValuesAndTheOwnersBits) {
    const TwynJSONValue values[] = {TwynJSONValue(),
                                    TwynJSONValue(""),
                                    TwynJSONValue("1"),
                                    TwynJSONValue("-0.0123456789"),  // 13 bytes
                                    TwynJSONValue("abcdefghijklmn"), // 14: the longest in place
                                    TwynJSONValue("abcdefghijklmno"),
                                    TwynJSONValue(std::string(1000, 'x')),
                                    TwynJSONValue(std::string("a\0b", 3)),
                                    TwynJSONValue(int32_t(-7)),
                                    TwynJSONValue(int64_t(1) << 60),
                                    TwynJSONValue(-2.5e-300),
                                    TwynJSONValue(true),
                                    TwynJSONValue(false)};
    // One object lives through all 13 times 13 pairs, so each kind of value replaces each other
    // kind, including long texts by short ones and texts by numbers.
    detail::TwynJSONStoredValue stored;
    uint8_t bits = 0;
    for (const TwynJSONValue& v : values)
        for (const TwynJSONValue& w : values) {
            SCOPED_TRACE(v.AsString() + " then " + w.AsString());
            stored.SetBits(bits);
            stored.Set(v);
            EXPECT_EQ(stored.Value(), v);
            stored.Set(w);
            EXPECT_EQ(stored.Value(), w);
            EXPECT_EQ(stored.IsText(), w.TextPtr() != nullptr);
            if (w.TextPtr()) {
                EXPECT_EQ(stored.Text(), *w.TextPtr());
            }
            EXPECT_EQ(stored.Bits(), bits);
            // A new bit pattern for each round, starting 0, 11, 162 (11 * 37 + 11 = 418, cut to 8
            // bits), so a bit that is stuck or overwritten shows.
            bits = uint8_t(bits * 37 + 11);
        }
    // A text taken from the value itself.
    stored.SetText(std::string(40, 'y'));
    stored.SetText(stored.Text().substr(1));
    EXPECT_EQ(stored.Text(), std::string(39, 'y'));
}

// Names of every length are kept exactly: short ones in place, long ones apart.
TEST(JsonMember, NamesOfEveryLength) {
    // The sizes 0, 1, 7, 8, 3, 5 and 300 all differ, so storing the size as the value lets each
    // lookup prove that it found its own member.
    const std::string names[] = {
        "", "a", "abcdefg", "abcdefgh", std::string("a\0b", 3), "\u00e9t\u00e9", std::string(300, 'n')};
    TwynJSON doc(nullptr);
    for (const std::string& name : names)
        doc.AddPair(name, int32_t(name.size()));
    EXPECT_EQ(doc.GetNode(std::string("a\0b", 3))->Name(), std::string("a\0b", 3));
    TwynJSON again(nullptr);
    again.Read(doc.Text());
    ASSERT_TRUE(again.ReadComplete());
    ASSERT_EQ(again.Count(), int32_t(std::size(names)));
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(i);
        // A NUL is written as its escape, which the reader keeps as it stands.
        const std::string read = names[i].find('\0') != std::string::npos ? "a\\u0000b" : names[i];
        EXPECT_EQ(again.GetItem(int32_t(i))->Name(), read);
        IwynObjectJSON found = again.GetNode(read);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ValueAsInteger(), int32_t(names[i].size()));
    }
    IwynObjectJSON renamed = again.GetItem(1);
    // From a short name to a long one and back; the lookup has to follow the latest name.
    renamed->SetName(std::string(20, 'r'));
    renamed->SetName("s");
    EXPECT_EQ(renamed->Name(), "s");
    EXPECT_TRUE(again.GetNode("s"));
}

// ---------------------------------------------------------------------------------------------------
// Lifetime

// Records its own destruction.
class Probe : public TInterfacedComponent {
public:
    Probe(TComponent* owner, bool& destroyed) : TInterfacedComponent(owner), FDestroyed(destroyed) {}
    ~Probe() override { FDestroyed = true; }

private:
    // Refers to a flag in the test, which can therefore be read after the Probe is gone and must
    // outlive it.
    bool& FDestroyed;
};

TEST(InterfacedComponent, DestructionWaitsForTheLastReference) {
    bool destroyed = false;
    auto* owner = new TComponent(nullptr);
    auto* probe = new Probe(owner, destroyed);
    {
        TInterfacePtr<Probe> ref(probe);
        TInterfacePtr<Probe> second = ref;
        EXPECT_EQ(probe->RefCount(), 2);
        TObject::Free(probe);
        EXPECT_FALSE(destroyed);
        EXPECT_TRUE(probe->DestroyPending());
        EXPECT_EQ(probe->Owner(), owner); // nothing was released yet
        // ref still holds the object, and leaving the block releases it and carries out the
        // delayed destruction.
        second = nullptr;
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(owner->ComponentCount(), 0);
    TObject::Free(owner);
}

// The count alone does not destroy: without an earlier Free the object stays with its owner, even
// once the last reference is gone.
TEST(InterfacedComponent, ZeroReferencesWithoutFreeKeepTheObject) {
    bool destroyed = false;
    auto* owner = new TComponent(nullptr);
    auto* probe = new Probe(owner, destroyed);
    { TInterfacePtr<Probe> ref(probe); }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(owner->ComponentCount(), 1);
    TObject::Free(owner);
    EXPECT_TRUE(destroyed);
}

TEST(InterfacedComponent, OutlivesItsOwnerWhileReferenced) {
    bool destroyed = false;
    auto* owner = new TComponent(nullptr);
    TInterfacePtr<Probe> ref(new Probe(owner, destroyed));
    TObject::Free(owner);
    EXPECT_FALSE(destroyed);
    // The owner is destroyed and has let go of the held object, so no dangling owner pointer
    // remains.
    EXPECT_EQ(ref->Owner(), nullptr);
    ref = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(JsonLifetime, MemberHeldAcrossClearStaysUsable) {
    auto* doc = new TwynJSON(nullptr);
    doc->Read("{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
    IwynObjectJSON a = doc->GetNode("a");
    // inner is reached through a and its member b, but holds a reference of its own, so it can be
    // used after doc and a are gone.
    IwynJSON inner = a->GetNode("b")->JSONObject();
    doc->Clear();
    EXPECT_EQ(doc->Count(), 0);
    EXPECT_EQ(a->Name(), "a");
    EXPECT_EQ(a->Value(), TwynJSONValue("{\"b\":[1,2]}"));
    TObject::Free(doc);
    // The member's child document still answers after its owners are gone.
    EXPECT_EQ(inner->Count(), 2);
    a = nullptr;
    EXPECT_EQ(inner->GetItem(1)->Value(), TwynJSONValue("2"));
}

// Records the components it watches as they are freed.
class Watcher : public TComponent {
public:
    Watcher() : TComponent(nullptr) {}
    // Addresses only, for comparing: the components behind them are already being destroyed.
    std::vector<const void*> Gone;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        if (Operation == opRemove) Gone.push_back(AComponent);
    }
};

// Members and child documents stay owned whatever happens to them (displaced, let go of, moved, held)
// and are freed once each with their owner. Watched ones take the ordinary road; an unwatched twin of
// the same document takes the quick one (the sanitizers check that nothing is lost or freed twice).
TEST(JsonLifetime, MembersAndChildrenAreFreedOnceByTheirOwners) {
    const char* text = R"({"a":{"x":[1,2]},"b":2,"c":[3],"d":"moved"})";
    for (bool watched : {true, false}) {
        SCOPED_TRACE(watched);
        Watcher watcher;
        auto* doc = new TwynJSON(nullptr);
        auto* other = new TwynJSON(nullptr);
        doc->Read(text);
        // Returns raw pointers, which do not count as references. Held interfaces here would delay
        // the frees that the test counts.
        auto member = [&](const char* n) { return dynamic_cast<TwynObjectJSON*>(doc->GetNode(n).get()); };
        TwynObjectJSON* a = member("a");
        TwynObjectJSON* b = member("b");
        TwynObjectJSON* c = member("c");
        TwynObjectJSON* d = member("d");
        auto* aChild = dynamic_cast<TwynJSON*>(a->JSONObject().get());
        auto* cChild = dynamic_cast<TwynJSON*>(c->JSONObject().get());
        ASSERT_TRUE(a && b && c && d && aChild && cChild);
        EXPECT_EQ(a->Owner(), doc);
        EXPECT_EQ(aChild->Owner(), a);
        // d is left out, since it moves to another document and is freed with that one.
        TComponent* all[] = {a, b, c, aChild, cChild};
        if (watched)
            for (TComponent* x : all)
                watcher.FreeNotification(x);
        // b displaced by a fresh member: still the document's.
        auto* fresh = new TwynObjectJSON(doc);
        fresh->SetJSONType(wynJSONNull);
        doc->SetItem(1, fresh);
        EXPECT_EQ(b->Owner(), doc);
        // c's child let go of: still c's.
        c->Clear();
        EXPECT_EQ(cChild->Owner(), c);
        // d moves to another document.
        other->Read("[0]");
        other->SetItem(0, d);
        EXPECT_EQ(d->Owner(), other);
        EXPECT_TRUE(watcher.Gone.empty());
        // A re-read frees the listed members (c with the child it still owns), not the displaced b; a,
        // held, stays usable and owned until released.
        IwynObjectJSON held(a);
        doc->Read(R"({"z":1})");
        EXPECT_EQ(a->Owner(), doc);
        EXPECT_EQ(b->Owner(), doc);
        EXPECT_EQ(held->Value(), TwynJSONValue("{\"x\":[1,2]}"));
        if (watched) {
            std::vector<const void*> gone = watcher.Gone;
            std::sort(gone.begin(), gone.end());
            // The cast to TComponent comes first because Notification recorded that base address;
            // a pointer to the derived type turned straight into void could differ. Sorting makes
            // the order of the frees irrelevant.
            std::vector<const void*> expected{static_cast<TComponent*>(c), static_cast<TComponent*>(cChild)};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(gone, expected);
        }
        EXPECT_EQ(other->Text(), "[\"moved\"]");
        // Frees b, which is still owned though unlisted, but only detaches a, which held keeps
        // alive.
        TObject::Free(doc);
        EXPECT_EQ(a->Owner(), nullptr);
        held = nullptr;
        TObject::Free(other);
        if (watched) {
            std::vector<const void*> gone = watcher.Gone;
            std::sort(gone.begin(), gone.end());
            std::vector<const void*> expected(std::begin(all), std::end(all));
            std::sort(expected.begin(), expected.end());
            // All five once each: a component reported twice would make gone longer than expected.
            EXPECT_EQ(gone, expected);
        }
    }
}

TEST(JsonLifetime, FreeJSONInstanceDefersWhileHeld) {
    IwynJSON json = CreateJSONInstance();
    auto* object = dynamic_cast<TwynJSON*>(json.get());
    ASSERT_NE(object, nullptr);
    // Without an owner argument the document gets a TwynOwnerComponent of its own.
    ASSERT_NE(dynamic_cast<TwynOwnerComponent*>(object->Owner()), nullptr);
    json->AddPair("a", int32_t(1));
    FreeJSONInstance(json);
    // The owner is gone; the document waits for this last reference.
    EXPECT_EQ(object->Owner(), nullptr);
    EXPECT_TRUE(object->DestroyPending());
    json->AddPair("b", true);
    EXPECT_EQ(json->Text(), "{\"a\":1,\"b\":true}");
    json = nullptr; // frees it (LeakSanitizer checks)
}

TEST(JsonLifetime, FreeJSONInstanceOfAnOwnedDocument) {
    auto* owner = new TComponent(nullptr);
    {
        IwynJSON json = CreateJSONInstance(owner);
        EXPECT_EQ(owner->ComponentCount(), 1);
        FreeJSONInstance(json);
        // The document was freed only in name: json still holds it, so it stays registered with
        // its owner until the block ends.
        EXPECT_EQ(owner->ComponentCount(), 1);
        EXPECT_EQ(json->Text(), "{}");
    }
    EXPECT_EQ(owner->ComponentCount(), 0);
    // The other order: the owner dies while the document is held, and the document still answers.
    IwynJSON kept = CreateJSONInstance(owner);
    TObject::Free(owner);
    EXPECT_EQ(kept->Count(), 0);
}

// Each thread makes and frees its own documents, so only state shared behind CreateJSONInstance
// and FreeJSONInstance could clash. Mismatches are counted in an atomic and judged on the main
// thread after all joins.
TEST(JsonLifetime, InstancesFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; ++i) {
                IwynJSON json = CreateJSONInstance();
                json->AddPair("t", int32_t(t));
                if (json->Text() != "{\"t\":" + std::to_string(t) + "}") ++wrong;
                FreeJSONInstance(json);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace wyn
