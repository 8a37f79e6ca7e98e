// TDateTime: days since 1899-12-30 as a double, the fraction the time of day, as the platform keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wyn {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr double UnixDateDelta = 25569.0;

TDateTime EncodeDate(int year, int month, int day);         // EConvertError on an invalid date
TDateTime EncodeTime(int hour, int min, int sec, int msec); // EConvertError on an invalid time
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);
int MilliSecondOf(TDateTime dt);

// The current local date-time; the current UTC date-time.
TDateTime Now();
TDateTime NowUTC();
TDateTime Date();

// Local <-> UTC by the system's time zone rules for that moment.
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// Whole seconds since the Unix epoch; when inputIsUTC is false the value is local time first made UTC.
int64_t DateTimeToUnix(TDateTime dt, bool inputIsUTC = true);
TDateTime UnixToDateTime(int64_t unixSeconds, bool returnUTC = true);
int64_t DateTimeToUnixMs(TDateTime dt, bool inputIsUTC = true);

// Shifting and spans, counted in whole milliseconds (no drift from repeated double arithmetic).
TDateTime IncMilliSecond(TDateTime dt, int64_t count = 1);
TDateTime IncSecond(TDateTime dt, int64_t count = 1);
TDateTime IncMinute(TDateTime dt, int64_t count = 1);
TDateTime IncHour(TDateTime dt, int64_t count = 1);
TDateTime IncDay(TDateTime dt, int64_t count = 1);
// Whole units between two moments, never negative.
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MinutesBetween(TDateTime a, TDateTime b);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime dt);

// Date-time text by a pattern, locale-free, letters in any case:
//   yy yyyy year; m mm month; mmm mmmm English month name (short, long); d dd day; ddd dddd English day
//   name; h hh hour; n nn minute (m mm right after an hour mean minutes too); s ss second; z zzz
//   millisecond; am/pm or a/p switch hours to the 12-hour clock and print the marker in the case
//   written; t = "hh:nn", tt = "hh:nn:ss", ddddd and dddddd = "yyyy-mm-dd", c = "yyyy-mm-dd hh:nn:ss".
//   Text in '...' or "..." is copied without the quotes; every other character ("/", ":", "-", blanks)
//   is copied as it stands.
std::string FormatDateTime(std::string_view format, TDateTime dt);
// The default date-time text of this system: "yyyy-mm-dd hh:nn:ss" (the time is always shown, also at
// midnight), e.g. "2023-06-01 14:05:09".
std::string DateTimeToStr(TDateTime dt);
std::string DateToStr(TDateTime dt); // "yyyy-mm-dd"
std::string TimeToStr(TDateTime dt); // "hh:nn:ss"

} // namespace wyn
