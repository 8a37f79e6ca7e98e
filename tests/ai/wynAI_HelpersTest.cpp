// Vector text (writer, reader, number form), cosine similarity and the similarity of vector texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <variant>

#include "ai/wynAI_Helpers.h"
#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"
#include "support/CommaDecimalLocale.h"

using namespace wyn;

namespace {

std::string VectorText(size_t count, const std::function<double(size_t)>& value) {
    TwynArrayOfDouble v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = value(i);
    return DoublesToVectorText(v);
}

// What reading a vector text gives: the values, or the class of the error raised.
using TReadOutcome = std::variant<TwynArrayOfDouble, std::string>;

TReadOutcome ReadWith(const std::function<TwynArrayOfDouble()>& read) {
    try {
        return read();
    } catch (const Exception& e) {
        return e.ClassName();
    }
}

// The reading rule spelt out on the document model alone: no JSON array, no values; else each
// element's value converted.
TwynArrayOfDouble ReadThroughDocument(const std::string& text) {
    TOwned<TwynJSON> doc(new TwynJSON(nullptr));
    doc->Read(text);
    TwynArrayOfDouble out;
    if (!doc->IsArray()) return out;
    for (int32_t i = 0; i < doc->Count(); ++i)
        out.push_back(doc->GetItem(i)->Value().AsDouble());
    return out;
}

} // namespace

TEST(VectorText, WritesTheGeneralNumberForm) {
    struct Case {
        double Value;
        const char* Text;
    };
    const Case cases[] = {
        {0.5, "0.5"},
        {-0.25, "-0.25"},
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-1.0, "-1"},
        {100.0, "100"},
        {0.0000032, "3.2E-6"},
        {-0.0000032, "-3.2E-6"},
        {0.00001, "0.00001"},
        {0.000009999, "9.999E-6"},
        {123456789012345.0, "123456789012345"},
        {999999999999999.9, "1E15"},
        {1e15, "1E15"},
        {1.5e15, "1.5E15"},
        {-1e20, "-1E20"},
        {9007199254740992.0, "9.00719925474099E15"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {123456.7890123456, "123456.789012346"},
        {std::numeric_limits<double>::max(), "1.79769313486232E308"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
        {1e-300, "1E-300"},
        {0.0023064255, "0.0023064255"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DoublesToVectorText({c.Value}), std::string("[") + c.Text + "]") << c.Text;
    }
    EXPECT_EQ(DoublesToVectorText({}), "[]");
    EXPECT_EQ(DoublesToVectorText({0.5, -0.25, 0}), "[0.5,-0.25,0]");
}

TEST(VectorText, RoundTripsTextToVectorToText) {
    const std::string canonical =
        "[0.0023064255,-0.009327292,3.2E-6,1E15,0,-1.5,0.333333333333333,-4.5E-300]";
    EXPECT_EQ(DoublesToVectorText(VectorTextToDoubles(canonical)), canonical);
    // Any vector: after one write, read and write give the same text again, and the values read back
    // lie within 15-digit rounding of the originals.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    TwynArrayOfDouble values(1536);
    for (double& v : values)
        v = std::ldexp(mantissa(rng), exponent(rng));
    const std::string text = DoublesToVectorText(values);
    const TwynArrayOfDouble back = VectorTextToDoubles(text);
    ASSERT_EQ(back.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(back[i], values[i], std::fabs(values[i]) * 1e-14) << i;
    EXPECT_EQ(DoublesToVectorText(back), text);
}

TEST(VectorText, ReadsAnyJSONArrayOfNumbers) {
    struct Case {
        const char* Text;
        TwynArrayOfDouble Values;
    };
    const Case cases[] = {
        {"[0.5,-0.25,0]", {0.5, -0.25, 0.0}},
        {"[]", {}},
        {"[ 0.5 , -0.25,\n0 ]", {0.5, -0.25, 0.0}},
        {"[1e-3,2,1E+2,-0,0.07]", {0.001, 2.0, 100.0, -0.0, 0.07}},
        {"[1e-3,+2]", {0.001}}, // only JSON numbers: a bad one is bad input
        {"[1,007]", {1.0}},
        {"[1,2,]", {1.0, 2.0}},        // the reader takes a trailing comma
        {"[1 2]", {1.0, 2.0}},         // and a missing one
        {"[1,2,x]", {1.0, 2.0}},       // and stops at bad input, keeping what it read
        {"[5,1.]", {5.0}},             // a point needs digits
        {"[1,\"2.5\"]", {1.0, 2.5}},   // a numeric text converts like a number
        {"[0.5]trailing text", {0.5}}, // what follows the array is not read
        {"{\"a\":1}", {}},             // no array
        {" [1]", {1.0}},               // blanks before the array do not matter
        {"", {}},
        {"not json", {}},
    };
    for (const Case& c : cases) {
        TReadOutcome got = ReadWith([&] { return VectorTextToDoubles(c.Text); });
        ASSERT_TRUE(std::holds_alternative<TwynArrayOfDouble>(got))
            << c.Text << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<TwynArrayOfDouble>(got), c.Values) << c.Text;
    }
    for (const char* text : {"[1,\"x\"]", "[1,null]", "[1,[2]]", "[true]", "[1e999]", "[0.5,{}]"})
        EXPECT_THROW(VectorTextToDoubles(text), EConvertError) << text;
}

TEST(VectorText, PlainAndGeneralReadingAgreeOnDamagedText) {
    // The reader takes a short road for the writer's own form; damaged or unusual text must give what
    // the document model gives, values or error alike.
    const std::string base = "[0.5,-0.25,3.2E-6,1E15,0,-7,12.125,+3,1e-3]";
    const char noise[] = {' ', ',', '.', '-',  '+', 'e', 'E', '[', ']',
                          '{', '"', '#', '\n', '0', '9', 'x', '\0'};
    std::mt19937 rng(7);
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
            case 0:
                text.insert(at, 1, noise[rng() % sizeof noise]);
                break;
            case 1:
                if (at < text.size()) text.erase(at, 1);
                break;
            default:
                if (at < text.size()) text[at] = noise[rng() % sizeof noise];
            }
        }
        TReadOutcome fast = ReadWith([&] { return VectorTextToDoubles(text); });
        TReadOutcome general = ReadWith([&] { return ReadThroughDocument(text); });
        ASSERT_EQ(fast, general) << "text: " << text;
        ++compared;
    }
    EXPECT_EQ(compared, 3000);
}

TEST(VectorText, UsesADotUnderADecimalCommaLocale) {
    test::CommaDecimalLocale locale;
    ASSERT_TRUE(locale.Ok()) << locale.Error();
    EXPECT_EQ(VectorTextToDoubles("[0.5,-0.25,0]"), (TwynArrayOfDouble{0.5, -0.25, 0.0}));
    EXPECT_EQ(VectorTextToDoubles("[ 0.5 , 1.5e-3 ]"), (TwynArrayOfDouble{0.5, 0.0015}));
    EXPECT_EQ(DoublesToVectorText({0.5, -0.25, 0.0000032, 1234.5}), "[0.5,-0.25,3.2E-6,1234.5]");
    EXPECT_DOUBLE_EQ(VectorTextSimilarity("[0.5,0.5]", "[1.5,1.5]"), 1.0);
}

TEST(CosineSimilarity, AnglesAndDegenerateVectors) {
    EXPECT_EQ(CosineSimilarity({0, 0, 0}, {1, 2, 3}), 0.0);
    EXPECT_EQ(CosineSimilarity({1, 2, 3}, {0, 0, 0}), 0.0);
    EXPECT_EQ(CosineSimilarity({}, {}), 0.0);
    EXPECT_NEAR(CosineSimilarity({1, 2, 3}, {1, 2, 3}), 1.0, 1e-15);
    EXPECT_NEAR(CosineSimilarity({1, 2, 3}, {2, 4, 6}), 1.0, 1e-15);
    EXPECT_NEAR(CosineSimilarity({1, 2, 3}, {-1, -2, -3}), -1.0, 1e-15);
    EXPECT_EQ(CosineSimilarity({1, 0}, {0, 5}), 0.0);
    EXPECT_NEAR(CosineSimilarity({1, 1}, {1, 0}), std::sqrt(0.5), 1e-15);
    try {
        CosineSimilarity({1, 2}, {1, 2, 3});
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Vector dimensions must match!!!");
    }
}

// The sums run interleaved for speed; against the definition's strictly sequential double sums the
// result may move in its last bits only, and the file store's scan (dot products against stored sums
// of squares) gives exactly what CosineSimilarity gives.
TEST(CosineSimilarity, StaysWithinTheLastBitsOfTheSequentialDefinition) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> embedding(-0.03, 0.03), wide(-1e3, 1e3);
    double worst = 0.0;
    for (int round = 0; round < 400; ++round) {
        const size_t n = round % 4 == 3 ? size_t(1 + rng() % 40) : wynAISimilarityDimension;
        auto& dist = round % 2 ? wide : embedding;
        TwynArrayOfDouble a(n), b(n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = dist(rng);
            // Related vectors too, as neighbours in a store are: cosines near 1.
            b[i] = round % 3 ? dist(rng) : a[i] + dist(rng) * 0.01;
        }
        double dot = 0, sa = 0, sb = 0;
        long double xdot = 0, xsa = 0, xsb = 0;
        for (size_t i = 0; i < n; ++i) {
            dot += a[i] * b[i];
            sa += a[i] * a[i];
            sb += b[i] * b[i];
            xdot += (long double)a[i] * b[i];
            xsa += (long double)a[i] * a[i];
            xsb += (long double)b[i] * b[i];
        }
        const double sequential = dot / (std::sqrt(sa) * std::sqrt(sb));
        const double exact = double(xdot / (std::sqrt(xsa) * std::sqrt(xsb)));
        const double got = CosineSimilarity(a, b);
        const double eps = std::numeric_limits<double>::epsilon();
        worst = std::max(worst, std::fabs(got - sequential));
        // A few units in the last place from the definition, and never less exact than it by more.
        ASSERT_LE(std::fabs(got - sequential), 32 * eps) << "round " << round << " n " << n;
        ASSERT_LE(std::fabs(got - exact), std::fabs(sequential - exact) + 8 * eps) << "round " << round;
        const double scan = detail::CosineFromSums(detail::DotProduct(a.data(), b.data(), n),
                                                   detail::DotProduct(a.data(), a.data(), n),
                                                   detail::DotProduct(b.data(), b.data(), n));
        ASSERT_EQ(scan, got) << "round " << round;
    }
    EXPECT_GT(worst, 0.0) << "the interleaved sums never differed: the comparison proves nothing";
}

TEST(VectorTextSimilarity, ComparesTheFirst1536ValuesOnly) {
    auto ramp = [](size_t i) { return std::sin(double(i) + 0.5); };
    // Equal over the first 1536 values, opposite after them.
    const std::string a = VectorText(1600, ramp);
    const std::string b = VectorText(1600, [&](size_t i) { return i < 1536 ? ramp(i) : -1000.0 * ramp(i); });
    EXPECT_NEAR(VectorTextSimilarity(a, b), 1.0, 1e-12);
    EXPECT_NEAR(VectorTextSimilarity(a, VectorText(1536, ramp)), 1.0, 1e-12);
    // One changed value inside the window is seen.
    const std::string c = VectorText(1600, [&](size_t i) { return i == 1535 ? 50.0 : ramp(i); });
    EXPECT_LT(VectorTextSimilarity(a, c), 0.99);
    // Shorter texts are compared over what they hold; their lengths must then agree.
    EXPECT_NEAR(VectorTextSimilarity("[1,0,0]", "[0.5,0,0]"), 1.0, 1e-15);
    EXPECT_THROW(VectorTextSimilarity("[1,0,0]", "[1,0]"), Exception);
    EXPECT_THROW(VectorTextSimilarity("[1,0,0]", "[1,\"x\",0]"), EConvertError);
}
