#include "webapi/wynVectorText.h"

#include <charconv>
#include <cstring>

#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the number at the start of s by the JSON reader's own number grammar, so both roads take
// and refuse the same tokens; 0 when there is none.
size_t NumberLength(std::string_view s) {
    return detail::JSONNumberLength(s);
}

// One number of the plain form, read with a single from_chars pass where the token is plainly in the
// JSON grammar ([-] digit ... ended by "," or "]"); anything else (a sign "+", "1.", a range error) takes
// the general road, NumberLength and StrToFloat, so results and errors stay those of the document road.
// Returns the end of the number, or nullptr when the text is not of the plain form.
const char* ReadPlainNumber(const char* p, const char* end, double& value) {
    const char* start = p;
    const char* digits = p < end && *p == '-' ? p + 1 : p;
    // A leading zero followed by a digit is no JSON number: the general road refuses it.
    const bool leadingZero = digits + 1 < end && *digits == '0' && IsDigit(digits[1]);
    if (p < end && !leadingZero && (IsDigit(*p) || (*p == '-' && p + 1 < end && IsDigit(p[1])))) {
        auto r = std::from_chars(p, end, value);
        if (r.ec == std::errc() && r.ptr < end && (*r.ptr == ',' || *r.ptr == ']') && IsDigit(r.ptr[-1])) {
            // from_chars also takes "1.e5"; the grammar wants a digit after the point.
            const void* dot = std::memchr(start, '.', size_t(r.ptr - start));
            if (!dot || IsDigit(static_cast<const char*>(dot)[1])) return r.ptr;
        }
    }
    std::string_view rest(start, size_t(end - start));
    size_t n = NumberLength(rest);
    if (n == 0) return nullptr;
    // Check the separator first: the document road stops at a bad one without converting.
    if (n >= rest.size() || (rest[n] != ',' && rest[n] != ']')) return nullptr;
    value = StrToFloat(rest.substr(0, n));
    return start + n;
}

// The plain form that the writer produces ("[" numbers "," ... "]", nothing in between), read without
// building a document. The result and the errors equal the document road; false (out unspecified) for
// any other form, which then takes that road.
bool ReadPlainVectorText(std::string_view text, TwynArrayOfDouble& out, size_t maxCount) {
    if (text.empty() || text[0] != '[') return false;
    const char* p = text.data() + 1;
    const char* end = text.data() + text.size();
    if (p < end && *p == ']') return true;
    while (out.size() < maxCount) {
        double value;
        p = ReadPlainNumber(p, end, value);
        if (!p) return false;
        out.push_back(value);
        if (*p == ']') return true;
        ++p;
    }
    return true;
}

} // namespace

std::string DoublesToVectorText(const TwynArrayOfDouble& values) {
    std::string out;
    out.reserve(2 + values.size() * 22);
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += FloatToStr(values[i]);
    }
    out += ']';
    return out;
}

namespace detail {

void VectorTextToDoublesInto(std::string_view text, TwynArrayOfDouble& out, size_t maxCount) {
    out.clear();
    if (ReadPlainVectorText(text, out, maxCount)) return;
    out.clear();
    TOwned<TwynJSON> doc(new TwynJSON(nullptr));
    doc->Read(text);
    if (!doc->IsArray()) return;
    const size_t count = std::min(size_t(doc->Count()), maxCount);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        out.push_back(doc->GetItem(int32_t(i))->ValueAsDouble());
}

} // namespace detail

TwynArrayOfDouble VectorTextToDoubles(std::string_view text) {
    TwynArrayOfDouble out;
    detail::VectorTextToDoublesInto(text, out);
    return out;
}

} // namespace wyn
