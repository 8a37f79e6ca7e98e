/*
 * Keeps message headers as text lines of the form "Name: value" and finds, changes and joins them
 * by name. The list stores only whole lines, so each look-up splits them again at the first colon
 * through NameOf and compares trimmed names with SameText. ValueOf and ValuesOf return views into
 * the stored lines, while the other readers return copies. Two free functions take a single header
 * value apart into its main item and its parameters.
 */
#include "platform/net/IdHeaderList.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Blanks and tabs around names and values; header text never carries other spacing.
std::string_view TrimSpace(std::string_view s) {
    // An empty view or one of nothing but blanks ends up empty, and the emptiness test protects
    // front and back.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The name of a header line (before the first colon, trimmed), as a view into the line.
std::string_view NameOf(std::string_view aLine) {
    const size_t colon = aLine.find(':');
    // A line without a colon counts as a name as a whole.
    return TrimSpace(colon == std::string_view::npos ? aLine : aLine.substr(0, colon));
}

} // namespace

TIdHeaderList::TIdHeaderList() {
    SetNameValueSeparator(':');
    SetCaseSensitive(false);
}

// The lines are looked at in place: a look-up runs for every known header of every message, and a
// copy of each line it passes would cost an allocation apiece.
std::string TIdHeaderList::HeaderName(int Index) const {
    return std::string(NameOf(ItemText(Index)));
}

std::string TIdHeaderList::HeaderValue(int Index) const {
    const std::string_view line = ItemText(Index);
    // Only the first colon separates, so "Host: a:80" gives "a:80".
    size_t colon = line.find(':');
    if (colon == std::string::npos) return {};
    return std::string(TrimSpace(line.substr(colon + 1)));
}

int TIdHeaderList::IndexOfName(const std::string& Name) const {
    // Blanks around the wanted name are ignored here too. The first matching line wins, and -1
    // means there is none.
    std::string_view want = TrimSpace(Name);
    for (int i = 0; i < Count(); ++i)
        if (SameText(NameOf(ItemText(i)), want)) return i;
    return -1;
}

std::string TIdHeaderList::Values(const std::string& AName) const {
    // Copies the view from ValueOf, so the result stays valid when the list changes later.
    return std::string(ValueOf(AName));
}

// The result is a view into the stored line and must not be used after that line is changed or
// removed. An empty result can mean either a missing header or an empty value.
std::string_view TIdHeaderList::ValueOf(std::string_view AName) const {
    const std::string_view want = TrimSpace(AName);
    for (int i = 0; i < Count(); ++i) {
        const std::string_view line = ItemText(i);
        if (!SameText(NameOf(line), want)) continue;
        const size_t colon = line.find(':');
        return colon == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(colon + 1));
    }
    return {};
}

void TIdHeaderList::ValuesOf(const std::string_view* aNames, size_t aCount, std::string_view* aValues) const {
    // A name not met yet keeps a view without data; a value found, even an empty one, points into its line.
    for (size_t j = 0; j < aCount; ++j)
        aValues[j] = {};
    // One pass over the lines serves all names. The caller provides aCount entries in both arrays.
    for (int i = 0; i < Count(); ++i) {
        const std::string_view line = ItemText(i);
        const std::string_view name = NameOf(line);
        for (size_t j = 0; j < aCount; ++j) {
            // A non-null data pointer marks a name as found, so the first line of that name wins.
            if (aValues[j].data() != nullptr || !SameText(name, TrimSpace(aNames[j]))) continue;
            const size_t colon = line.find(':');
            // Gives an empty view at the end of the line instead of a null one, so a line without
            // a colon also counts as found.
            aValues[j] = colon == std::string_view::npos ? line.substr(line.size())
                                                         : TrimSpace(line.substr(colon + 1));
        }
    }
}

void TIdHeaderList::SetValues(const std::string& AName, const std::string& AValue) {
    // Setting an empty value deletes all lines of that name. AddValue, in contrast, can store a
    // header with an empty value.
    if (AValue.empty()) {
        RemoveAll(AName);
        return;
    }
    // An existing header keeps its place in the list. Only the first line of that name is
    // replaced.
    int i = IndexOfName(AName);
    std::string line = AName + ": " + AValue;
    if (i < 0)
        Add(line);
    else
        Put(i, line);
}

void TIdHeaderList::AddValue(const std::string& AName, const std::string& AValue) {
    Add(AName + ": " + AValue);
}

int TIdHeaderList::RemoveAll(const std::string& AName) {
    int removed = 0;
    // Goes backwards, because deleting a line moves the later ones down and a forward loop would
    // skip the line after it.
    for (int i = Count() - 1; i >= 0; --i) {
        if (SameText(NameOf(ItemText(i)), TrimSpace(AName))) {
            Delete(i);
            ++removed;
        }
    }
    return removed;
}

void TIdHeaderList::Extract(const std::string& AName, TStrings* ADest) const {
    // A null destination is accepted and nothing is done. Otherwise the values are appended in
    // list order, after whatever ADest already holds.
    if (!ADest) return;
    for (int i = 0; i < Count(); ++i)
        if (SameText(NameOf(ItemText(i)), TrimSpace(AName))) ADest->Add(HeaderValue(i));
}

std::string TIdHeaderList::CombinedValue(const std::string& AName) const {
    std::string out;
    for (int i = 0; i < Count(); ++i) {
        if (!SameText(NameOf(ItemText(i)), TrimSpace(AName))) continue;
        // Two lines with the values "a" and "b" give "a, b".
        if (!out.empty()) out += ", ";
        out += HeaderValue(i);
    }
    return out;
}

std::string ExtractHeaderItem(std::string_view AHeaderLine) {
    size_t semi = AHeaderLine.find(';');
    // Without a semicolon the whole line is taken, since substr accepts npos as a length.
    // "text/html; charset=utf-8" gives "text/html".
    return std::string(TrimSpace(AHeaderLine.substr(0, semi)));
}

// params = *( ";" name "=" ( token | quoted-string ) )
std::string ExtractHeaderSubItem(std::string_view AHeaderLine, std::string_view ASubItem) {
    // The search starts at the first semicolon, so the main item is never taken for a parameter.
    size_t pos = AHeaderLine.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = AHeaderLine.substr(pos + 1);
        size_t eq = rest.find('=');
        size_t semi = rest.find(';');
        if (eq == std::string_view::npos) return {};
        // This piece has no "=" before its semicolon, so it is skipped. The offset semi counts
        // from the character after pos, hence the added 1.
        if (semi != std::string_view::npos && semi < eq) {
            pos += 1 + semi;
            continue;
        }
        std::string_view name = TrimSpace(rest.substr(0, eq));
        std::string_view value = rest.substr(eq + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // The offset of the value within rest, after the skipped blanks, which turns positions in
        // value into positions in rest.
        size_t valueStart = size_t(value.data() - rest.data());
        std::string text;
        size_t used = 0;
        if (!value.empty() && value.front() == '"') {
            // A quoted value ends at its closing quote; a backslash escapes the next character.
            size_t i = 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                // Steps over the backslash so that the escaped character is copied as it is, even
                // a quote. A backslash at the very end stands for itself.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                text += value[i];
            }
            // Points just behind the closing quote, so semicolons inside the quotes do not end the
            // parameter.
            used = valueStart + i + 1;
        } else {
            size_t end = value.find(';');
            text = std::string(TrimSpace(value.substr(0, end)));
            used = end == std::string_view::npos ? rest.size() : valueStart + end;
        }
        if (SameText(name, ASubItem)) return text;
        // Without a closing quote, used is one more than the length of rest, so it is capped
        // before the search.
        size_t next = rest.find(';', std::min(used, rest.size()));
        if (next == std::string_view::npos) return {};
        pos += 1 + next;
    }
    return {};
}

} // namespace wyn
