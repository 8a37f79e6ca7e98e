// A small, independent JSON reader for tests: reads what peers write (request records, answers) so
// that tests need not trust the library's own JSON model to check the library. Strings are decoded
// (escapes, \u pairs to UTF-8); numbers keep their text. Throws std::runtime_error on bad input.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wyn::test {

class JsonValue {
public:
    enum TKind { jNull, jBool, jNumber, jString, jArray, jObject };

    static JsonValue Parse(std::string_view text);

    TKind Kind() const { return FKind; }
    bool IsNull() const { return FKind == jNull; }
    // The decoded text of a string, the text of a number, "true"/"false", "null".
    const std::string& Text() const { return FText; }
    double Number() const;
    bool Bool() const { return FKind == jBool && FText == "true"; }

    // Array elements, or object members in order.
    const std::vector<JsonValue>& Items() const { return FItems; }
    const std::vector<std::pair<std::string, JsonValue>>& Members() const { return FMembers; }
    size_t Size() const { return FKind == jObject ? FMembers.size() : FItems.size(); }
    bool Has(const std::string& key) const;
    // The member named key; a null value when there is none.
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](size_t index) const { return FItems.at(index); }
    std::vector<std::string> Keys() const;

private:
    friend struct JsonParser;
    TKind FKind = jNull;
    std::string FText = "null";
    std::vector<JsonValue> FItems;
    std::vector<std::pair<std::string, JsonValue>> FMembers;
};

} // namespace wyn::test
