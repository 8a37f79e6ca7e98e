// A list of HTTP header lines "Name: value". Names compare without regard to letter case; values are
// kept as written (the blanks after the colon are not part of them). Used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"

namespace wyn {

class TIdHeaderList : public TStringList {
public:
    TIdHeaderList();

    // The name of line Index (before the first colon, trimmed) and its value (after it, trimmed).
    std::string HeaderName(int Index) const;
    std::string HeaderValue(int Index) const;
    // Index of the first line with that name, or -1.
    int IndexOfName(const std::string& Name) const override;
    // The first value of that name; empty when absent.
    std::string Values(const std::string& AName) const;
    // The same value in place, without a copy (valid until the list changes).
    std::string_view ValueOf(std::string_view AName) const;
    // ValueOf for aCount names at once, in one pass over the lines: aValues[i] is aNames[i]'s.
    void ValuesOf(const std::string_view* aNames, size_t aCount, std::string_view* aValues) const;
    // Replaces the first line of that name (an empty value deletes every line of that name); with a
    // new name the line is appended.
    void SetValues(const std::string& AName, const std::string& AValue);
    // Appends "AName: AValue" whatever lines of that name exist.
    void AddValue(const std::string& AName, const std::string& AValue);
    // Removes every line of that name; returns how many went.
    int RemoveAll(const std::string& AName);
    // The values of every line of that name, in order.
    void Extract(const std::string& AName, TStrings* ADest) const;
    // Every value of that name joined with ", " (how repeated list headers combine).
    std::string CombinedValue(const std::string& AName) const;
};

// A parameter of a header value ("text/html; charset=utf-8" gives "utf-8" for "charset"): the
// parameter's value without quotes, empty when absent. The name compares without letter case.
std::string ExtractHeaderSubItem(std::string_view AHeaderLine, std::string_view ASubItem);
// The value before its first ";", trimmed ("text/html" of the example).
std::string ExtractHeaderItem(std::string_view AHeaderLine);

} // namespace wyn
