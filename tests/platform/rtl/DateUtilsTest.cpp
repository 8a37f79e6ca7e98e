/*
 * Checks date and time formatting against a table of patterns, then the arithmetic on dates:
 * stepping by a unit, counting whole units between two moments and finding the weekday. The
 * emphasis is on edges, such as year ends, leap days, lost milliseconds and dates before
 * 1899-12-30, where the underlying value is negative.
 */
#include <gtest/gtest.h>

#include "platform/rtl/DateUtils.h"

using namespace wyn;

// Pattern letters work in either case and their count sets the width: 7 ms is "7" for z and "007"
// for zzz. An am/pm or a/p marker anywhere in the pattern turns h into a twelve-hour value, so 14
// becomes 2 and hour 0 becomes 12. Quoted text is copied as it is, and an unclosed quote runs to
// the end.
TEST(FormatDateTime, PatternTable) {
    const TDateTime afternoon = EncodeDateTime(2023, 6, 1, 14, 5, 9, 7); // a Thursday
    const TDateTime midnight = EncodeDateTime(1999, 12, 31, 0, 0, 0, 0);
    const TDateTime noon = EncodeDateTime(2024, 2, 29, 12, 30, 0, 999);
    struct Case {
        TDateTime dt;
        const char* format;
        const char* text;
    } cases[] = {
        {afternoon, "yyyy-mm-dd", "2023-06-01"},
        {afternoon, "yy/m/d", "23/6/1"},
        {afternoon, "YYYY.MM.DD", "2023.06.01"},
        {afternoon, "hh:nn:ss.zzz", "14:05:09.007"},
        {afternoon, "h:n:s.z", "14:5:9.7"},
        {afternoon, "hh:mm", "14:05"}, // m right after an hour is the minute
        {afternoon, "mm/dd hh:mm", "06/01 14:05"},
        {afternoon, "h am/pm", "2 pm"},
        {afternoon, "hh AM/PM", "02 PM"},
        {afternoon, "h a/p", "2 p"},
        {midnight, "h:nn am/pm", "12:00 am"},
        {noon, "h:nn AM/PM", "12:30 PM"},
        {noon, "hh:nn", "12:30"},
        {noon, "zzz", "999"},
        {afternoon, "ddd dddd mmm mmmm", "Thu Thursday Jun June"},
        {midnight, "dddd d mmmm", "Friday 31 December"},
        {afternoon, "'yyyy' yyyy", "yyyy 2023"},
        {afternoon, "\"at\" hh", "at 14"},
        {afternoon, "'unterminated", "unterminated"},
        {afternoon, "c", "2023-06-01 14:05:09"},
        {afternoon, "t", "14:05"},
        {afternoon, "tt", "14:05:09"},
        {afternoon, "ddddd", "2023-06-01"},
        {afternoon, "[yyyy] #", "[2023] #"},
        {afternoon, "", ""},
        {EncodeDate(1, 1, 1), "yyyy-mm-dd", "0001-01-01"},
        {EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), "yyyy-mm-dd hh:nn",
         "1899-12-29 06:00"}, // a negative value
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.format, c.dt), c.text) << c.format;
}

TEST(FormatDateTime, DefaultTextAlwaysShowsTheTime) {
    // The 700 ms are cut off, not rounded, so the seconds stay at 09.
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2023, 6, 1, 14, 5, 9, 700)), "2023-06-01 14:05:09");
    EXPECT_EQ(DateTimeToStr(EncodeDate(2023, 6, 1)), "2023-06-01 00:00:00");
    // One millisecond before midnight must still give the same day.
    EXPECT_EQ(DateToStr(EncodeDateTime(2023, 6, 1, 23, 59, 59, 999)), "2023-06-01");
    EXPECT_EQ(TimeToStr(EncodeTime(7, 8, 9, 0)), "07:08:09");
}

TEST(DateSpans, MillisecondArithmeticIsExact) {
    // The last millisecond of a year, so a single step has to carry through every field up to the
    // year.
    const TDateTime start = EncodeDateTime(2023, 12, 31, 23, 59, 59, 999);
    TDateTime next = IncMilliSecond(start);
    EXPECT_EQ(DateTimeToStr(next), "2024-01-01 00:00:00");
    EXPECT_EQ(MilliSecondsBetween(start, next), 1);
    // The distance has no sign: swapping the arguments gives the same count.
    EXPECT_EQ(MilliSecondsBetween(next, start), 1);

    // A million single steps land where one big step does.
    TDateTime walked = start;
    // An error too small to see in one step would add up a million times here.
    for (int i = 0; i < 1000000; ++i)
        walked = IncMilliSecond(walked);
    EXPECT_EQ(MilliSecondsBetween(walked, IncMilliSecond(start, 1000000)), 0);
    EXPECT_EQ(MilliSecondsBetween(walked, start), 1000000);

    EXPECT_EQ(SecondsBetween(start, IncMilliSecond(start, 1999)), 1); // whole seconds only
    EXPECT_EQ(SecondsBetween(IncSecond(start, -90), start), 90);
    EXPECT_EQ(MinutesBetween(start, IncHour(start, 2)), 120);
    // 2024 is a leap year, so the day after 28 February is the 29th and not 1 March.
    EXPECT_EQ(IncDay(EncodeDate(2024, 2, 28), 1), EncodeDate(2024, 2, 29));
    EXPECT_EQ(IncMinute(EncodeDate(2024, 1, 1), -1), EncodeDateTime(2023, 12, 31, 23, 59, 0, 0));

    // Across the epoch, where the day count turns negative but the time of day runs forward.
    const TDateTime before = EncodeDateTime(1899, 12, 29, 23, 0, 0, 0);
    // Here 23:00 on day -1 is held as about -1.9583, the day negative and the time a forward
    // fraction. Plainly adding two hours would give -1.875, which reads as 21:00 on the same day,
    // so the step has to treat day and time separately.
    const TDateTime after = IncHour(before, 2);
    EXPECT_EQ(DateTimeToStr(after), "1899-12-30 01:00:00");
    EXPECT_EQ(MilliSecondsBetween(before, after), 7200000);
    EXPECT_EQ(DateTimeToStr(IncHour(after, -2)), "1899-12-29 23:00:00");
}

TEST(DateSpans, DayOfWeekCountsFromSunday) {
    EXPECT_EQ(DayOfWeek(EncodeDate(2023, 6, 4)), 1); // Sunday
    EXPECT_EQ(DayOfWeek(EncodeDate(2023, 6, 1)), 5); // Thursday
    // 1899-12-30 is day 0, a Saturday, and the next check is day -1, a Friday. A bare remainder
    // would turn negative there and leave the range 1 to 7.
    EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);
    EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 29)), 6);
}
