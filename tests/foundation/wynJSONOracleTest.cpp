// Round trips through an independent JSON implementation (the system Python's json module): what our
// writer writes it must read, and what it writes our reader must read back unchanged in meaning.
#include "foundation/wynJSON.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "platform/rtl/SysUtils.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

// Both the number of files handed to the oracle and the count its summary line must show, so a run
// that skips a file fails.
constexpr int kDocuments = 300;

std::string OraclePath() {
    return ::wyn::test::PeersDir() + "/json_oracle.py";
}

// Zero padding keeps names equally long and sorted up to 999, so ("w", 7) gives w_007.json. The
// tests use w for texts our writer made, p for what the roundtrip run leaves, and g and o for the
// generated texts and our rewrites of them.
std::string FileName(const char* prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s_%03d.json", prefix, i);
    return buf;
}

::wyn::test::CommandResult RunOracle(const std::vector<std::string>& args) {
    std::vector<std::string> argv{::wyn::test::SystemPython(), OraclePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ::wyn::test::RunCommand(argv, {}, std::chrono::seconds(120));
}

// A JSON string body (escapes as any writer may use them) as plain UTF-8.
std::string Decode(const std::string& raw) {
    // Adding quotes makes the raw body a whole JSON document, which the test support parser
    // decodes instead of the reader under test. The body must already be escaped: a bare quote in
    // it would end the string early.
    return ::wyn::test::JsonValue::Parse("\"" + raw + "\"").Text();
}

// ---------------------------------------------------------------------------------------------------
// Our writer first

struct Node {
    // Kind decides which other fields count: Flag for booleans, Text for strings, Text, Exact and
    // Number for numbers, Members for containers.
    enum TKind { kNull, kBool, kNumber, kString, kObject, kArray } Kind = kNull;
    bool Flag = false;
    std::string Text;     // number text or plain string
    bool Exact = false;   // an integer number, compared digit by digit
    TwynJSONValue Number; // what a number member is added with
    std::vector<std::pair<std::string, Node>> Members;
};

// Builds random models that repeat from run to run for one seed and one standard library. Document
// starts a container, Container fills it through Value, and Value may open further containers
// until the depth limit leaves only scalars.
class Generator {
public:
    explicit Generator(uint32_t seed) : FRng(seed) {}

    Node Document() { return Container(Pick(5) == 0 ? Node::kArray : Node::kObject, 0); }

    std::string Plain() {
        static const char* pieces[] = {"a",
                                       "Z",
                                       "0",
                                       " ",
                                       "~",
                                       "\"",
                                       "\\",
                                       "/",
                                       "\b",
                                       "\f",
                                       "\n",
                                       "\r",
                                       "\t",
                                       "\x01",
                                       "\x1f",
                                       "\x7f",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xE4\xB8\xAD",
                                       "\xF0\x9F\x98\x80",
                                       "\xE2\x80\xA8",
                                       "{",
                                       "[",
                                       "#",
                                       ":"};
        std::string s;
        for (int n = Pick(14); n > 0; --n)
            s += pieces[Pick(std::size(pieces))];
        // A text that begins with a bracket is written unquoted, as embedded JSON; keep such texts out.
        while (!s.empty() && (s[0] == '{' || s[0] == '['))
            s.erase(0, 1);
        return s;
    }

private:
    // Gives 0 to n - 1, each equally likely; n must not be 0, since n - 1 would wrap around.
    int Pick(size_t n) { return int(std::uniform_int_distribution<size_t>(0, n - 1)(FRng)); }

    Node Container(Node::TKind kind, int depth) {
        Node n;
        n.Kind = kind;
        std::set<std::string> taken;
        for (int count = Pick(7); count > 0; --count) {
            std::string name = kind == Node::kObject ? Plain() : std::string();
            // Names are looked up as given but stored escaped: keep both forms apart.
            if (kind == Node::kObject) {
                // Adding a name that is already there would update the old member and lose one. If
                // "/" is taken, its stored form, a backslash and a slash, is taken too. A clash
                // uses up its turn, so an object can end up smaller than the count drawn.
                if (taken.count(name) || taken.count(TwynJSON::EscapeText(name))) continue;
                taken.insert(name);
                taken.insert(TwynJSON::EscapeText(name));
            }
            n.Members.emplace_back(name, Value(depth + 1));
        }
        return n;
    }

    Node Value(int depth) {
        Node n;
        // Below depth 5 nine outcomes include arrays and objects; from depth 5 on only the six
        // scalar ones remain. The root is depth 0, so at most five containers nest and the
        // recursion ends.
        switch (Pick(depth < 5 ? 9 : 6)) {
        case 0:
            n.Kind = Node::kNull;
            break;
        case 1:
            n.Kind = Node::kBool;
            n.Flag = Pick(2) == 1;
            break;
        case 2:
        case 3:
            Number(n);
            break;
        case 4:
        case 5:
            n.Kind = Node::kString;
            n.Text = Plain();
            break;
        case 6:
        case 7:
            return Container(Node::kArray, depth);
        default:
            return Container(Node::kObject, depth);
        }
        return n;
    }

    // Integers of both widths, doubles of every magnitude, and number texts as a reader would keep them.
    void Number(Node& n) {
        static const char* texts[] = {"-0",   "0.0",      "12.5e+3",
                                      "1E-7", "-3.25E2",  "123456789012345678901234567890",
                                      "1e21", "0.000123", "-9223372036854775808"};
        n.Kind = Node::kNumber;
        switch (Pick(5)) {
        case 0: {
            int32_t v = int32_t(FRng());
            n.Text = IntToStr(v);
            n.Exact = true;
            n.Number = v;
            break;
        }
        case 1: {
            int64_t v = int64_t((uint64_t(FRng()) << 32) | FRng());
            n.Text = IntToStr(v);
            n.Exact = true;
            n.Number = v;
            break;
        }
        case 2:
        case 3: {
            double v = std::uniform_real_distribution<double>(-1, 1)(FRng) * std::pow(10.0, Pick(40) - 20);
            // The expected number is the printed form, not v itself, since printing may round and
            // only the printed digits reach the file.
            n.Text = FloatToStr(v);
            n.Number = v;
            break;
        }
        default: {
            const char* t = texts[Pick(std::size(texts))];
            n.Text = t;
            // Without point or exponent the text is an integer and must come back digit for digit,
            // even the 30 digit one that no 64 bit type holds.
            n.Exact = std::string(t).find_first_of(".eE") == std::string::npos;
            n.Number = std::string(t);
        }
        }
    }

    std::mt19937 FRng;
};

// Turns a model into text from the inside out: Text builds one document per container, and Add
// passes each nested container on as the finished text of its own Text call. So each inner level
// goes through our reader as well as our writer.
class Builder {
public:
    std::string Text(const Node& n) {
        TwynJSON doc(nullptr);
        // Must be set before adding: the generator's texts hold raw quotes, and without escaping a
        // text that brings its own quotes is written as it stands.
        doc.SetEscapeStrings(true);
        doc.SetIsArray(n.Kind == Node::kArray);
        for (const auto& [name, child] : n.Members) {
            // Array elements are written without names; an empty name is given after adding, since
            // adding looks the name up.
            IwynObjectJSON m = Add(doc, n.Kind == Node::kArray ? "e" : name, child);
            if (n.Kind == Node::kArray) m->SetName("");
        }
        return doc.Text();
    }

private:
    IwynObjectJSON Add(TwynJSON& doc, const std::string& name, const Node& n) {
        switch (n.Kind) {
        case Node::kNull:
            return doc.AddPair(name);
        case Node::kBool:
            return doc.AddPair(name, n.Flag);
        case Node::kString:
            return doc.AddPair(name, n.Text);
        case Node::kObject:
            return doc.AddObject(name, Text(n));
        case Node::kArray:
            return doc.AddArray(name, Text(n));
        case Node::kNumber:
            break;
        }
        // The type held in the value picks the overload, so each number type takes its own road
        // through the writer. A number kept as text matches none of the three and needs its kind
        // named, or it would go in as a string.
        const TwynJSONValue& v = n.Number;
        if (auto p = std::get_if<int32_t>(&v.Data())) return doc.AddPair(name, *p);
        if (auto p = std::get_if<int64_t>(&v.Data())) return doc.AddPair(name, *p);
        if (auto p = std::get_if<double>(&v.Data())) return doc.AddPair(name, *p);
        return doc.AddValue(name, v, wynJSONNumber);
    }
};

// Python reads -0 as the integer 0 and writes it without the sign, so the model's text is adjusted
// before the digit by digit comparison.
std::string CanonicalInteger(std::string s) {
    if (s == "-0") return "0";
    return s;
}

// Compares what our reader made of the oracle's text with the model it was written from.
void ExpectSame(IwynJSONIntf& doc, const Node& model, const std::string& path) {
    // Guards the indexing of Members below. A failed ASSERT leaves only this call, so outer levels
    // go on comparing.
    ASSERT_EQ(doc.Count(), int32_t(model.Members.size())) << path;
    for (int32_t i = 0; i < doc.Count(); ++i) {
        const auto& [name, want] = model.Members[size_t(i)];
        IwynObjectJSON item = doc.GetItem(i);
        const std::string where = path + "/" + (model.Kind == Node::kObject ? name : std::to_string(i));
        if (model.Kind == Node::kObject) {
            // The reader keeps names as escaped in the file, and Python may escape other
            // characters than our writer, so only decoded names compare.
            EXPECT_EQ(Decode(item->Name()), name) << where;
        }
        std::string text = item->JSONType() == wynJSONObject || item->JSONType() == wynJSONList
                               ? std::string()
                               : item->Value().AsString();
        switch (want.Kind) {
        case Node::kNull:
            EXPECT_EQ(item->JSONType(), wynJSONNull) << where;
            break;
        case Node::kBool:
            EXPECT_EQ(item->JSONType(), wynJSONBoolean) << where;
            EXPECT_EQ(text, want.Flag ? "true" : "false") << where;
            break;
        case Node::kString:
            EXPECT_EQ(item->JSONType(), wynJSONString) << where;
            EXPECT_EQ(Decode(text), want.Text) << where;
            break;
        case Node::kNumber:
            EXPECT_EQ(item->JSONType(), wynJSONNumber) << where;
            if (want.Exact) {
                EXPECT_EQ(text, CanonicalInteger(want.Text)) << where;
            } else {
                // Compared as doubles because the spelling may change: 12.5e+3 comes back from
                // Python as 12500.0.
                EXPECT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(want.Text.c_str(), nullptr))
                    << where;
            }
            break;
        case Node::kObject:
            // Has to stop here on a mismatch: JSONObject on a scalar would turn that member into
            // an object.
            ASSERT_EQ(item->JSONType(), wynJSONObject) << where;
            ExpectSame(*item->JSONObject(), want, where);
            break;
        case Node::kArray:
            ASSERT_EQ(item->JSONType(), wynJSONList) << where;
            ExpectSame(*item->JSONObject(), want, where);
            break;
        }
    }
}

TEST(JsonOracle, SystemPythonReadsWhatWeWriteAndWeReadWhatItWrites) {
    WYN_REQUIRE_TOOL(::wyn::test::SystemPython());
    ::wyn::test::TempDir dir;
    std::vector<Node> models;
    Generator gen(20230601);
    for (int i = 0; i < kDocuments; ++i)
        models.push_back(gen.Document());
    Builder builder;
    for (int i = 0; i < kDocuments; ++i)
        ::wyn::test::WriteFileBytes(dir.File(FileName("w", i)), builder.Text(models[size_t(i)]));

    auto result = RunOracle({"roundtrip", dir.Path().string()});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    ASSERT_NE(result.Output.find("roundtrip: " + std::to_string(kDocuments) + " files, 0 failures"),
              std::string::npos)
        << result.Output;

    for (int i = 0; i < kDocuments; ++i) {
        TwynJSON doc(nullptr);
        doc.Read(::wyn::test::ReadFileBytes(dir.File(FileName("p", i))));
        const Node& model = models[size_t(i)];
        EXPECT_EQ(doc.IsArray(), model.Kind == Node::kArray) << i;
        ExpectSame(doc, model, FileName("p", i));
        // Failures inside ExpectSame do not end this loop by themselves; stopping at the first bad
        // document keeps the output readable.
        if (HasFailure()) break;
    }
}

// Input that only the lenient reader takes (raw controls, escapes JSON does not know) still writes as
// standard JSON: the system's Python reads every written text.
TEST(JsonOracle, SystemPythonReadsWhatWeWriteOfLenientInput) {
    WYN_REQUIRE_TOOL(::wyn::test::SystemPython());
    // In the second input the four characters after the cut escape are 1, 2, a quote and x, so the
    // string goes on past that quote.
    const std::string inputs[] = {
        R"(["\a"])",
        R"(["\uqqqq","\u12"x"])",
        "[\"a\nb\",\"tab\there\",\"bell\x07\"]",
        std::string("{\"n\\ame\":\"a") + '\0' + "b\",\"\x1f\":1}",
        R"({"ok":"\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"})",
        "{\"end\":\"\\\\\"}",
    };
    ::wyn::test::TempDir dir;
    int i = 0;
    for (const std::string& input : inputs) {
        TwynJSON doc(nullptr);
        doc.Read(input);
        // A read that stopped early would write a shortened text that Python accepts just as well,
        // and the odd input would go untested.
        ASSERT_TRUE(doc.ReadComplete()) << input;
        ::wyn::test::WriteFileBytes(dir.File(FileName("w", i++)), doc.Text());
    }
    auto result = RunOracle({"roundtrip", dir.Path().string()});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_NE(result.Output.find("roundtrip: " + std::to_string(i) + " files, 0 failures"), std::string::npos)
        << result.Output;
}

// The other direction: the script generates g files, our reader and writer turn each into an o
// file, and a second run of the script judges the pairs, so no model is needed here.
TEST(JsonOracle, WhatSystemPythonWritesComesBackEqual) {
    WYN_REQUIRE_TOOL(::wyn::test::SystemPython());
    ::wyn::test::TempDir dir;
    auto generated = RunOracle({"generate", dir.Path().string(), std::to_string(kDocuments), "4711"});
    ASSERT_EQ(generated.ExitCode, 0) << generated.Output;

    for (int i = 0; i < kDocuments; ++i) {
        TwynJSON doc(nullptr);
        doc.Read(::wyn::test::ReadFileBytes(dir.File(FileName("g", i))));
        ::wyn::test::WriteFileBytes(dir.File(FileName("o", i)), doc.Text());
    }
    auto compared = RunOracle({"compare", dir.Path().string()});
    EXPECT_EQ(compared.ExitCode, 0) << compared.Output;
    EXPECT_NE(compared.Output.find("compare: " + std::to_string(kDocuments) + " files, 0 failures"),
              std::string::npos)
        << compared.Output;
}

} // namespace
} // namespace wyn
