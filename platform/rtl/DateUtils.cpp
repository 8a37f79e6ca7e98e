/*
 * Converts between calendar fields, Unix time, local time, pattern text and a double that counts
 * days from 1899-12-30. ToMs turns that double into whole milliseconds, and decoding, shifting,
 * spans, weekdays and Unix conversion then work on integers. FromMs and FromUnixMs lead back to
 * the double. Formatting decodes the value once into TParts and walks the pattern over it. No
 * mutable state is kept here; the outside inputs are the system clock and the time zone rules.
 */
#include "platform/rtl/DateUtils.h"

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Days from 0001-01-01 (proleptic Gregorian) for a civil date, by the days-from-civil algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year and needs no
    // special case. January and February therefore belong to the year before: 1970-01-01 is
    // handled as year 1969, day 306.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The shift by 399 makes the division round down for
    // negative years, which keeps yoe within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + int64_t(doe) - 719468; // days since 1970-01-01
}

// Exact inverse of DaysFromCivil, using the same March-based years and 400-year eras. Day 0 gives
// era 4, year of era 369, day of year 306 and mp 10, which comes out as 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // The three corrections remove the leap days before dividing by 365, so the last day of a leap
    // year is not counted into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yy + (m <= 2));
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Milliseconds since 1899-12-30 00:00, rounded as the platform does when decoding.
int64_t ToMs(TDateTime dt) {
    // Negative values count days backwards but the time of day forwards (the platform's rule).
    double days = std::trunc(dt);
    // For -1.25 the day is -1 and the fraction 0.25, giving -86400000 + 21600000 = -64800000,
    // which is 1899-12-29 06:00. A fraction that rounds up to a full day carries into the next day
    // through the sum.
    double frac = std::fabs(dt - days);
    return int64_t(days) * 86400000LL + int64_t(std::llround(frac * MSecsPerDay));
}

} // namespace

TDateTime EncodeDate(int year, int month, int day) {
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range is tested before the table is indexed, so mdays is read only at 0..11.
    // February gets its 29th day only in leap years.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > mdays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0))
        throw EConvertError("Invalid argument to date encode");
    // DaysFromCivil counts from 1970, so the delta moves the origin back to 1899-12-30; 1970-01-01
    // becomes 25569.
    return double(DaysFromCivil(year, unsigned(month), unsigned(day))) + UnixDateDelta;
}

// Yields a fraction in [0, 1), for example 0.25 for 06:00. Hour 24 and second 60 are rejected, so
// a result never reaches the next day.
TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
        throw EConvertError("Invalid argument to time encode");
    return (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
    TDateTime d = EncodeDate(year, month, day);
    TDateTime t = EncodeTime(hour, min, sec, msec);
    // On negative days the fraction is subtracted because its size alone carries the time of day.
    // 1899-12-29 06:00 is -1 - 0.25 = -1.25, which ToMs reads back the same way.
    return d >= 0 ? d + t : d - t;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
    int64_t ms = ToMs(dt);
    int64_t days = ms / 86400000LL;
    int64_t rem = ms % 86400000LL;
    // Integer division truncates toward zero, so a moment before the origin is moved to the day
    // that contains it. -64800000 first gives day 0 with a negative rest, then day -1 with
    // 21600000, or 06:00.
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
TDateTime FromUnixMs(int64_t ms) {
    return double(ms) / MSecsPerDay + UnixDateDelta;
}

int64_t UnixMsOf(TDateTime dt) {
    // Both terms are whole milliseconds, so no rounding is added after ToMs.
    return ToMs(dt) - int64_t(UnixDateDelta) * 86400000LL;
}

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

TDateTime Now() {
    return UTCToLocal(NowUTC());
}

TDateTime Date() {
    // Takes the day from local time, so it changes at local midnight rather than at UTC midnight.
    return std::trunc(Now());
}

TDateTime UTCToLocal(TDateTime utc) {
    int64_t ms = UnixMsOf(utc);
    time_t t = time_t(ms / 1000);
    return FromUnixMs(ms + int64_t(OffsetAtUTC(t)) * 1000);
}

TDateTime LocalToUTC(TDateTime local) {
    int64_t ms = UnixMsOf(local);
    // Guess with the offset at the local value taken as UTC, then correct once for a rule change.
    time_t guess = time_t(ms / 1000);
    // Say the offset goes from +1h to +2h at 01:00 UTC. Local 01:30 taken as UTC gives +2h, but
    // stepping back by that lands at 23:30 the day before, where +1h holds, so the result is 00:30
    // UTC.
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
    // Rounds down on both sides of the epoch: -1 ms and -1000 ms give second -1, and -1001 ms
    // gives -2. Plain division would put -1 ms into second 0.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime UnixToDateTime(int64_t unixSeconds, bool returnUTC) {
    TDateTime utc = FromUnixMs(unixSeconds * 1000);
    return returnUTC ? utc : UTCToLocal(utc);
}

// ---------------------------------------------------------------------------------------------------
// Shifting, spans and text

namespace {

// Inverse of ToMs: a moment in milliseconds since 1899-12-30 00:00 back to the platform's value, whose
// negative days keep a positive time of day.
TDateTime FromMs(int64_t ms) {
    int64_t days = ms / 86400000LL;
    int64_t rem = ms % 86400000LL;
    // Brings the rest into 0..86399999, so the time of day is always counted forwards from the
    // start of its day.
    if (rem < 0) {
        rem += 86400000LL;
        --days;
    }
    double frac = double(rem) / MSecsPerDay;
    return days >= 0 ? double(days) + frac : double(days) - frac;
}

const std::array<const char*, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};
const std::array<const char*, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<const char*, 12> LongMonthNames = {"January",   "February", "March",    "April",
                                                    "May",       "June",     "July",     "August",
                                                    "September", "October",  "November", "December"};

// Pads with zeros on the left but never cuts: 5 with two digits gives "05", while 12 with one
// digit stays "12".
void AppendNumber(std::string& out, int value, int digits) {
    std::string s = IntToStr(value);
    if (int(s.size()) < digits) out.append(size_t(digits) - s.size(), '0');
    out += s;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text in a pattern pass
// through unchanged.
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool StartsNoCase(std::string_view s, size_t at, std::string_view what) {
    // The subtraction is unsigned, so `at` must not exceed the size of s; the callers pass an
    // index inside the pattern.
    if (s.size() - at < what.size()) return false;
    for (size_t i = 0; i < what.size(); ++i)
        if (Upper(s[at + i]) != Upper(what[i])) return false;
    return true;
}

// An am/pm marker anywhere from `at` on puts the hours before it on the 12-hour clock.
bool Uses12HourClock(std::string_view f, size_t at) {
    for (size_t i = at; i < f.size(); ++i)
        if (StartsNoCase(f, i, "am/pm") || StartsNoCase(f, i, "a/p")) return true;
    return false;
}

// The fields as FormatInto needs them. WeekDay indexes the day name tables directly, while Month
// is 1-based and is reduced by one for the month tables.
struct TParts {
    int Year, Month, Day, Hour, Minute, Second, MSec, WeekDay; // WeekDay 0 = Sunday
};

// Reads the pattern one run of equal letters at a time and appends to out. The composite letters
// call it again with a fixed pattern that holds no composite itself, so the nesting stops after
// one level. lastToken is local, so a nested pattern does not affect how the outer one reads "m".
void FormatInto(std::string& out, std::string_view f, const TParts& t) {
    char lastToken = 0;
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        char token = Upper(c);
        if (c == '\'' || c == '"') {
            size_t end = f.find(c, i + 1);
            // A quote that is never closed takes the rest of the pattern as text.
            if (end == std::string_view::npos) end = f.size();
            out.append(f.substr(i + 1, end - i - 1));
            i = end == f.size() ? end : end + 1;
            continue;
        }
        size_t run = 1;
        while (i + run < f.size() && Upper(f[i + run]) == token)
            ++run;
        if (token >= 'A' && token <= 'Z') {
            // Only letters update lastToken, so the colon in "hh:mm" does not hide the hour. The
            // token becomes N before it is stored, so in "hh:mm mm" the second "mm" is the month
            // again.
            if (token == 'M' && lastToken == 'H') token = 'N';
            lastToken = token;
        }
        switch (token) {
        case 'Y':
            if (run <= 2)
                AppendNumber(out, t.Year % 100, 2);
            else
                AppendNumber(out, t.Year, 4);
            break;
        case 'M':
            if (run == 1)
                AppendNumber(out, t.Month, 1);
            else if (run == 2)
                AppendNumber(out, t.Month, 2);
            else if (run == 3)
                out += ShortMonthNames[size_t(t.Month - 1)];
            else
                out += LongMonthNames[size_t(t.Month - 1)];
            break;
        case 'D':
            if (run <= 2)
                AppendNumber(out, t.Day, int(run));
            else if (run == 3)
                out += ShortDayNames[size_t(t.WeekDay)];
            else if (run == 4)
                out += LongDayNames[size_t(t.WeekDay)];
            else
                FormatInto(out, "yyyy-mm-dd", t);
            break;
        case 'H': {
            int h = t.Hour;
            if (Uses12HourClock(f, i + run)) {
                // Hours 0 and 12 both print as 12, and 13 prints as 1.
                h %= 12;
                if (h == 0) h = 12;
            }
            AppendNumber(out, h, run >= 2 ? 2 : 1);
            break;
        }
        case 'N':
            AppendNumber(out, t.Minute, run >= 2 ? 2 : 1);
            break;
        case 'S':
            AppendNumber(out, t.Second, run >= 2 ? 2 : 1);
            break;
        case 'Z':
            AppendNumber(out, t.MSec, run >= 3 ? 3 : 1);
            break;
        case 'T':
            FormatInto(out, run >= 2 ? "hh:nn:ss" : "hh:nn", t);
            break;
        case 'C':
            FormatInto(out, "yyyy-mm-dd hh:nn:ss", t);
            break;
        case 'A':
            // One letter is consumed unless a whole marker matches, so an "a" that starts no
            // marker is copied and the next letter is looked at afresh.
            run = 1;
            if (StartsNoCase(f, i, "am/pm")) {
                // The marker keeps the letter case the pattern wrote it in.
                out.append(f.substr(t.Hour >= 12 ? i + 3 : i, 2));
                run = 5;
            } else if (StartsNoCase(f, i, "a/p")) {
                out += f[t.Hour >= 12 ? i + 2 : i];
                run = 3;
            } else {
                out += c;
            }
            break;
        default:
            // Copied from the pattern rather than from token, which is upper-cased, so unknown
            // letters keep their case.
            out.append(f.substr(i, run));
            break;
        }
        i += run;
    }
}

} // namespace

TDateTime IncMilliSecond(TDateTime dt, int64_t count) {
    // Going through milliseconds keeps the rule for negative days. Twelve hours added to -1.25
    // give -21600000 and then -1.75, 18:00 on the same day; adding 0.5 to the double would give
    // -0.75, a day later.
    return FromMs(ToMs(dt) + count);
}
TDateTime IncSecond(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, count * 1000);
}
TDateTime IncMinute(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, count * 60000);
}
TDateTime IncHour(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, count * 3600000);
}
TDateTime IncDay(TDateTime dt, int64_t count) {
    // A day is a fixed 24 hours here; the time zone plays no part.
    return IncMilliSecond(dt, count * 86400000);
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
    int64_t d = ToMs(a) - ToMs(b);
    return d < 0 ? -d : d;
}
int64_t SecondsBetween(TDateTime a, TDateTime b) {
    // The remainder is dropped, so 1999 ms counts as one second.
    return MilliSecondsBetween(a, b) / 1000;
}
int64_t MinutesBetween(TDateTime a, TDateTime b) {
    return MilliSecondsBetween(a, b) / 60000;
}

int DayOfWeek(TDateTime dt) {
    int64_t ms = ToMs(dt);
    int64_t days = ms / 86400000LL - (ms % 86400000LL < 0 ? 1 : 0);
    // 1899-12-30 was a Saturday.
    int64_t dow = (days + 6) % 7;
    // The remainder is negative for early dates: day -7 gives -1, which becomes 6 and so 7,
    // Saturday, the same as day 0.
    if (dow < 0) dow += 7;
    return int(dow) + 1;
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
    TParts t{};
    DecodeDateTime(dt, t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.MSec);
    // DayOfWeek rounds through ToMs just as the decoding does, so name and date agree even when
    // rounding carries the value past midnight.
    t.WeekDay = DayOfWeek(dt) - 1;
    std::string out;
    FormatInto(out, format, t);
    return out;
}

std::string DateTimeToStr(TDateTime dt) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", dt);
}
std::string DateToStr(TDateTime dt) {
    return FormatDateTime("yyyy-mm-dd", dt);
}
std::string TimeToStr(TDateTime dt) {
    return FormatDateTime("hh:nn:ss", dt);
}

} // namespace wyn
