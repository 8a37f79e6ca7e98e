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

TDateTime EncodeDate(int year, int month, int day);           // EConvertError on an invalid date
TDateTime EncodeTime(int hour, int min, int sec, int msec);   // EConvertError on an invalid time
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

} // namespace wyn
