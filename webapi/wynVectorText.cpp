#include "webapi/wynVectorText.h"

#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the number at the start of s by the JSON reader's number grammar
// ([+-] digits [. digits] [eE [+-] digits]); 0 when there is none.
size_t NumberLength(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]))
        ++i;
    if (i == start) return 0;
    if (i < s.size() && s[i] == '.') {
        size_t f = ++i;
        while (i < s.size() && IsDigit(s[i]))
            ++i;
        if (i == f) return 0;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t e = i;
        while (i < s.size() && IsDigit(s[i]))
            ++i;
        if (i == e) return 0;
    }
    return i;
}

// The plain form that the writer produces ("[" numbers "," ... "]", nothing in between), read without
// building a document. Each value goes through the same StrToFloat as a document element would, so
// the result and the errors equal the document road; false (out unspecified) for any other form, which
// then takes that road.
bool ReadPlainVectorText(std::string_view text, TwynArrayOfDouble& out, size_t maxCount) {
    if (text.empty() || text[0] != '[') return false;
    size_t i = 1;
    if (i < text.size() && text[i] == ']') return true;
    while (out.size() < maxCount) {
        size_t n = NumberLength(text.substr(i));
        if (n == 0) return false;
        // Check the separator first: the document road stops at a bad one without converting.
        if (i + n >= text.size() || (text[i + n] != ',' && text[i + n] != ']')) return false;
        out.push_back(StrToFloat(text.substr(i, n)));
        i += n;
        if (text[i] == ']') return true;
        ++i;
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
        out.push_back(doc->GetItem(int32_t(i))->Value().AsDouble());
}

} // namespace detail

TwynArrayOfDouble VectorTextToDoubles(std::string_view text) {
    TwynArrayOfDouble out;
    detail::VectorTextToDoublesInto(text, out);
    return out;
}

} // namespace wyn
