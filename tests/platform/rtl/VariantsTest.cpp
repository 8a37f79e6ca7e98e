/*
 * Checks which kind a Variant takes from its constructor argument, how it converts to text,
 * numbers and booleans, and which casts are refused. Conversions are compared with exact results,
 * while refused casts go through CastMessage, which turns the exception into text naming the
 * source and target types. Empty and null are kept apart: empty converts to empty text, zero or
 * false, whereas a direct cast of null raises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"

using namespace wyn;

namespace {
// Returns separate marker texts for no exception and for one of another type, so a failed
// comparison shows which of the two happened.
std::string CastMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const EVariantTypeCastError& e) {
        return e.Message();
    } catch (...) {
        return "<other exception>";
    }
    return "<no exception>";
}
} // namespace

TEST(Variant, KindsAndTypeNames) {
    // An unsigned 7 becomes Int64, because a 32-bit unsigned value can exceed the signed 32-bit
    // range. The largest 64-bit unsigned value does not fit Int64 either and becomes a Double.
    struct Case {
        Variant v;
        TVarType type;
        const char* name;
    } cases[] = {
        {Variant(), varEmpty, "Empty"},
        {Null(), varNull, "Null"},
        {Variant("t"), varUString, "UnicodeString"},
        {Variant(7), varInteger, "Integer"},
        {Variant(int64_t(7)), varInt64, "Int64"},
        {Variant(1.5), varDouble, "Double"},
        {Variant(true), varBoolean, "Boolean"},
        {Variant(7u), varInt64, "Int64"},
        {Variant(uint64_t(UINT64_MAX)), varDouble, "Double"}, // beyond the signed range
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.VarType(), c.type) << c.name;
        EXPECT_EQ(c.v.TypeName(), c.name);
    }
    EXPECT_TRUE(VarIsEmpty(Unassigned()));
    EXPECT_FALSE(VarIsEmpty(Null()));
    EXPECT_TRUE(VarIsNull(Null()));
    EXPECT_FALSE(VarIsNull(Variant("")));
    EXPECT_TRUE(VarIsClear(Null()));
    EXPECT_TRUE(VarIsStr(Variant(std::string("s"))));
    EXPECT_TRUE(VarIsNumeric(Variant(2.0)));
    // A boolean does not count as numeric, although it converts to a number.
    EXPECT_FALSE(VarIsNumeric(Variant(true)));
    EXPECT_EQ(Variant(3), Variant(3));
    EXPECT_FALSE(Variant(3) == Variant(int64_t(3))); // same number, other type
}

TEST(Variant, ConversionsToTextAndNumbers) {
    // Text is parsed as a number first and then rounded like a double, so "7.5" gives 8, the even
    // neighbour. True converts to -1, not 1. A leading blank is kept in the text but ignored when
    // reading the number.
    struct Case {
        Variant v;
        const char* text;
        int32_t integer;
        int64_t int64;
        double real;
        bool boolean;
    } cases[] = {
        {Variant(), "", 0, 0, 0.0, false},           {Variant(-12), "-12", -12, -12, -12.0, true},
        {Variant(2.5), "2.5", 2, 2, 2.5, true}, // halves round to even
        {Variant(3.5), "3.5", 4, 4, 3.5, true},      {Variant(-2.5), "-2.5", -2, -2, -2.5, true},
        {Variant(0.1), "0.1", 0, 0, 0.1, true},      {Variant(true), "True", -1, -1, -1.0, true},
        {Variant(false), "False", 0, 0, 0.0, false}, {Variant(" 42"), " 42", 42, 42, 42.0, true},
        {Variant("7.5"), "7.5", 8, 8, 7.5, true},    {Variant("1e3"), "1e3", 1000, 1000, 1000.0, true},
        {Variant("0"), "0", 0, 0, 0.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.AsString(), c.text);
        EXPECT_EQ(VarToStr(c.v), c.text);
        EXPECT_EQ(c.v.AsInteger(), c.integer) << c.text;
        EXPECT_EQ(c.v.AsInt64(), c.int64) << c.text;
        EXPECT_DOUBLE_EQ(c.v.AsDouble(), c.real) << c.text;
        EXPECT_EQ(c.v.AsBoolean(), c.boolean) << c.text;
    }
    // Wide values convert where they fit (the failures are below).
    EXPECT_EQ(Variant(int64_t(1) << 40).AsString(), "1099511627776");
    // A power of two is exact in a double, so plain equality is enough here.
    EXPECT_EQ(Variant(int64_t(1) << 40).AsDouble(), 1099511627776.0);
    EXPECT_EQ(Variant(1e20).AsString(), "1E20");
    // The lowest 64-bit value has no positive counterpart: reading the digits as a signed number
    // and negating afterwards would overflow.
    EXPECT_EQ(Variant("-9223372036854775808").AsInt64(), INT64_MIN);
    // Besides numbers, the words true and false are understood, and not only in the spelling
    // AsString writes.
    EXPECT_TRUE(Variant("TRUE").AsBoolean());
    EXPECT_FALSE(Variant("false").AsBoolean());
    // VarToStr accepts null where AsString raises; VarToStrDef uses the default for null but
    // ignores it for a real value.
    EXPECT_EQ(VarToStr(Null()), "");
    EXPECT_EQ(VarToStrDef(Null(), "dflt"), "dflt");
    EXPECT_EQ(VarToStrDef(Variant(5), "dflt"), "5");
}

TEST(Variant, FailedCastsNameBothTypes) {
    // The refusals fall into three groups: text that cannot be read as the target, such as "1,5"
    // with its comma or the empty string; null; and numbers without a place in the target. 3e9
    // lies above the 32-bit maximum of 2147483647, 1e20 lies beyond 64 bits, and NaN has no
    // integer value.
    struct Case {
        std::function<void()> cast;
        const char* message;
    } cases[] = {
        {[] { Variant("abc").AsInteger(); },
         "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {[] { Variant("abc").AsInt64(); },
         "Could not convert variant of type (UnicodeString) into type (Int64)"},
        {[] { Variant("1,5").AsDouble(); },
         "Could not convert variant of type (UnicodeString) into type (Double)"},
        {[] { Variant("yes").AsBoolean(); },
         "Could not convert variant of type (UnicodeString) into type (Boolean)"},
        {[] { Null().AsString(); }, "Could not convert variant of type (Null) into type (UnicodeString)"},
        {[] { Null().AsInteger(); }, "Could not convert variant of type (Null) into type (Integer)"},
        {[] { Null().AsBoolean(); }, "Could not convert variant of type (Null) into type (Boolean)"},
        {[] { Variant(int64_t(1) << 40).AsInteger(); },
         "Could not convert variant of type (Int64) into type (Integer)"},
        {[] { Variant(3e9).AsInteger(); }, "Could not convert variant of type (Double) into type (Integer)"},
        {[] { Variant(1e20).AsInt64(); }, "Could not convert variant of type (Double) into type (Int64)"},
        {[] { Variant(std::nan("")).AsInt64(); },
         "Could not convert variant of type (Double) into type (Int64)"},
        {[] { Variant("").AsInteger(); },
         "Could not convert variant of type (UnicodeString) into type (Integer)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CastMessage(c.cast), c.message);
    EXPECT_THROW(Variant("x").AsInteger(), EVariantError); // the cast error is a variant error
}
