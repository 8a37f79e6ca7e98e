/*
 * Pins down basic runtime behaviour that other code builds on: number and text conversion, UTF-16
 * counting over UTF-8 strings, component ownership and notification, Unix time and Format. Most
 * tests compare against literal results, and bad input is expected to raise an exception rather
 * than give a default value.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/CommaDecimalLocale.h"

using namespace wyn;

// The rows mark where the notation switches: 0.00001 stays plain but 0.000001 becomes 1E-6, and
// fifteen digits stay plain while 1e15, which needs sixteen, becomes 1E15. Negative zero loses its
// sign.
TEST(FloatText, GeneralFormWithFifteenDigits) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.0000032, "3.2E-6"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {0.0001, "0.0001"},
        {1e15, "1E15"},
        {123456789012345.0, "123456789012345"},
        {1e20, "1E20"},
        {1.0 / 3, "0.333333333333333"},
        {-0.0, "0"},
        {2.5e-300, "2.5E-300"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatToStr(c.v), c.text) << c.v;
}

TEST(IntegerText, ParsesThePlatformSyntaxAndRejectsTheRest) {
    EXPECT_EQ(StrToInt(" 42"), 42);
    EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(StrToInt("$1F"), 31);
    EXPECT_EQ(StrToInt64("0x10"), 16);
    // Leading space is accepted but trailing space is not, and 2147483648 is one above the largest
    // 32-bit value.
    for (const char* bad : {"", "4 2", "42 ", "2147483648", "abc", "-"}) {
        try {
            StrToInt(bad);
            // Reached only when StrToInt accepted the text.
            ADD_FAILURE() << bad;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), Format("'%s' is not a valid integer value", {bad}));
        }
    }
}

TEST(Utf16, CountsAndCopiesWithoutCuttingCharacters) {
    std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z"; // a, é, 😀 (a surrogate pair), z
    // The string has 1 + 2 + 4 + 1 = 8 bytes but 1 + 1 + 2 + 1 = 5 UTF-16 units. Positions count
    // from 1, so z is at 5.
    EXPECT_EQ(Utf16Length(s), 5u);
    EXPECT_EQ(Utf16Copy(s, 2, 1), "\xC3\xA9");
    EXPECT_EQ(Utf16Copy(s, 3, 1), "\xF0\x9F\x98\x80"); // the edge inside the pair moves past it
    EXPECT_EQ(Utf16Copy(s, 5), "z");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
    EXPECT_EQ(Utf16Length("\xFF"), 1u); // an invalid byte counts as one replacement character
}

TEST(Persistent, AssignWithoutSupportRaisesWithBothClassNames) {
    TPersistent a, b;
    try {
        a.Assign(&b);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TPersistent to a TPersistent");
    }
    EXPECT_THROW(a.Assign(nullptr), EConvertError);
}

namespace {
struct Probe : TComponent {
    Probe(TComponent* owner, std::vector<std::string>* log, std::string label)
        : TComponent(owner), Log(log), Label(std::move(label)) {}
    // This body runs before the TComponent destructor, which is why "second" is logged ahead of
    // "watcher heard".
    ~Probe() override { Log->push_back(Label); }
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        if (op == opRemove && c == Watched) {
            // The watched component is going away, so the pointer is cleared before it can dangle.
            Watched = nullptr;
            Log->push_back(Label + " heard");
        }
    }
    std::vector<std::string>* Log;
    std::string Label;
    TComponent* Watched = nullptr;
};
} // namespace

TEST(Component, OwnerFreesLastFirstAndNotifiesWatchers) {
    std::vector<std::string> log;
    auto* watcher = new Probe(nullptr, &log, "watcher");
    auto* owner = new TComponent(nullptr);
    new Probe(owner, &log, "first");
    auto* second = new Probe(owner, &log, "second");
    watcher->Watched = second;
    // The watcher lies outside the owner's tree, so it has to register to hear about this removal.
    watcher->FreeNotification(second);
    TObject::Free(owner);
    EXPECT_EQ(log, (std::vector<std::string>{"second", "watcher heard", "first"}));
    EXPECT_EQ(watcher->Watched, nullptr);
    TObject::Free(watcher);
}

TEST(Component, NamesAreIdentifiersAndUniqueAmongSiblings) {
    TComponent owner(nullptr);
    auto* a = new TComponent(&owner);
    auto* b = new TComponent(&owner);
    a->SetName("Edit1");
    // Names are compared without regard to case, so "edit1" collides with "Edit1".
    EXPECT_THROW(b->SetName("edit1"), EComponentError);
    EXPECT_THROW(b->SetName("1x"), EComponentError);
    EXPECT_EQ(owner.FindComponent("EDIT1"), a);
}

TEST(DateTime, UnixConversionsRoundTrip) {
    EXPECT_EQ(DateTimeToUnix(EncodeDate(1970, 1, 1)), 0);
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2023, 6, 1, 12, 30, 15, 0)), 1685622615);
    // The false argument marks the value as local time, so the round trip holds whatever time zone
    // the machine uses.
    TDateTime local = UTCToLocal(UnixToDateTime(1685622615));
    EXPECT_EQ(DateTimeToUnix(local, false), 1685622615);
    int y, m, d;
    DecodeDate(EncodeDate(2024, 2, 29), y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
}

TEST(FormatText, DirectivesWidthsAndErrors) {
    EXPECT_EQ(Format("Error %s. %s", {"a", "b"}), "Error a. b");
    // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
    EXPECT_EQ(Format("%5d|%-4s|%03d|%x|%.2f|%%", {42, "ab", 7, 255, 1.005}), "   42|ab  |007|ff|1.00|%");
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
}

TEST(FloatText, ReadingIgnoresTheProcessLocaleAlsoOnUnderflow) {
    wyn::test::CommaDecimalLocale comma;
    ASSERT_TRUE(comma.Ok()) << comma.Error();
    EXPECT_EQ(StrToFloat("1.5"), 1.5);
    // Too small a number quietly becomes zero and -2.5E-310 survives as a subnormal, while 1e400
    // is too large and raises.
    EXPECT_EQ(StrToFloat("1.5e-400"), 0.0);
    EXPECT_EQ(StrToFloat("-2.5E-310"), -2.5E-310);
    EXPECT_THROW(StrToFloat("1e400"), EConvertError);
    EXPECT_THROW(StrToFloat("1,5"), EConvertError);
}
