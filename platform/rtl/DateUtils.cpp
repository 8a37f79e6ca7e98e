#include "platform/rtl/DateUtils.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Days from 0001-01-01 (proleptic Gregorian) for a civil date, by the days-from-civil algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468; // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yy + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Milliseconds since 1899-12-30 00:00, rounded as the platform does when decoding.
int64_t ToMs(TDateTime dt) {
    // Negative values count days backwards but the time of day forwards (the platform's rule).
    double days = std::trunc(dt);
    double frac = std::fabs(dt - days);
    return int64_t(days) * 86400000LL + int64_t(std::llround(frac * MSecsPerDay));
}

} // namespace

TDateTime EncodeDate(int year, int month, int day) {
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > mdays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0))
        throw EConvertError("Invalid argument to date encode");
    return double(DaysFromCivil(year, unsigned(month), unsigned(day))) + UnixDateDelta;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
        throw EConvertError("Invalid argument to time encode");
    return (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
    TDateTime d = EncodeDate(year, month, day);
    TDateTime t = EncodeTime(hour, min, sec, msec);
    return d >= 0 ? d + t : d - t;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
    int64_t ms = ToMs(dt);
    int64_t days = ms / 86400000LL;
    int64_t rem = ms % 86400000LL;
    if (rem < 0) {
        rem += 86400000LL;
        --days;
    }
    CivilFromDays(days - int64_t(UnixDateDelta), year, month, day);
    hour = int(rem / 3600000);
    min = int(rem / 60000 % 60);
    sec = int(rem / 1000 % 60);
    msec = int(rem % 1000);
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
    int h, n, s, ms;
    DecodeDateTime(dt, year, month, day, h, n, s, ms);
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
    int y, m, d;
    DecodeDateTime(dt, y, m, d, hour, min, sec, msec);
}

int MilliSecondOf(TDateTime dt) {
    int h, n, s, ms;
    DecodeTime(dt, h, n, s, ms);
    return ms;
}

namespace {
TDateTime FromUnixMs(int64_t ms) { return double(ms) / MSecsPerDay + UnixDateDelta; }

int64_t UnixMsOf(TDateTime dt) { return ToMs(dt) - int64_t(UnixDateDelta) * 86400000LL; }

// Offset of local time from UTC, in seconds, at the given UTC second.
long OffsetAtUTC(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}
} // namespace

TDateTime NowUTC() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return FromUnixMs(ms);
}

TDateTime Now() { return UTCToLocal(NowUTC()); }

TDateTime Date() { return std::trunc(Now()); }

TDateTime UTCToLocal(TDateTime utc) {
    int64_t ms = UnixMsOf(utc);
    time_t t = time_t(ms / 1000);
    return FromUnixMs(ms + int64_t(OffsetAtUTC(t)) * 1000);
}

TDateTime LocalToUTC(TDateTime local) {
    int64_t ms = UnixMsOf(local);
    // Guess with the offset at the local value taken as UTC, then correct once for a rule change.
    time_t guess = time_t(ms / 1000);
    long off = OffsetAtUTC(guess);
    long off2 = OffsetAtUTC(time_t(guess - off));
    return FromUnixMs(ms - int64_t(off2) * 1000);
}

int64_t DateTimeToUnixMs(TDateTime dt, bool inputIsUTC) {
    if (!inputIsUTC) dt = LocalToUTC(dt);
    return UnixMsOf(dt);
}

int64_t DateTimeToUnix(TDateTime dt, bool inputIsUTC) {
    int64_t ms = DateTimeToUnixMs(dt, inputIsUTC);
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime UnixToDateTime(int64_t unixSeconds, bool returnUTC) {
    TDateTime utc = FromUnixMs(unixSeconds * 1000);
    return returnUTC ? utc : UTCToLocal(utc);
}

} // namespace wyn
