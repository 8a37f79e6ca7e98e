/*
 * Parses JSON text by recursive descent into a tree of JsonValue nodes, and looks things up in
 * that tree. Parse() runs one JsonParser over the text; its Value() calls itself for nested
 * elements, and all its methods advance the shared position p. Errors leave through Fail(), which
 * throws with that position, so no partly built tree reaches the caller. The lookups are forgiving
 * instead: a missing key gives a null value.
 */
#include "support/JsonValue.h"

#include <charconv>
#include <stdexcept>

#include "platform/rtl/SysUtils.h"

namespace wyn::test {

// Holds a view of the text, not a copy, so the text must outlive the parser. The invariant is p <=
// s.size(); each read of s[p] is preceded by a bounds check.
struct JsonParser {
    std::string_view s;
    size_t p = 0;

    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error(std::string("bad JSON (") + what + ") at " + std::to_string(p));
    }
    void Skip() {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
            ++p;
    }
    // Skips white space even when c does not follow, which is why callers can test for one
    // character after another without calling Skip() themselves.
    bool Eat(char c) {
        Skip();
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    }
    // Reads four digits, the first being the highest: "00e9" gives 0xE9. The length is checked up
    // front, so the loop needs no check of its own.
    unsigned Hex4() {
        if (p + 4 > s.size()) Fail("short \\u");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s[p++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                Fail("hex");
        }
        return v;
    }
    std::string String() {
        if (!Eat('"')) Fail("string expected");
        std::string out;
        while (true) {
            if (p >= s.size()) Fail("unterminated string");
            char c = s[p++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= s.size()) Fail("escape");
            char e = s[p++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = Hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= s.size() && s[p] == '\\' && s[p + 1] == 'u') {
                    p += 2;
                    unsigned lo = Hex4();
                    // Joins a surrogate pair, ten bits from each half: D83D DE00 gives 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                AppendUtf8(out, char32_t(cp));
                break;
            }
            default:
                Fail("unknown escape");
            }
        }
    }
    JsonValue Value() {
        Skip();
        if (p >= s.size()) Fail("value expected");
        // A new value is already null with the text "null", so the null branch below just moves p,
        // while objects and arrays must clear the text.
        JsonValue v;
        char c = s[p];
        if (c == '{') {
            ++p;
            v.FKind = JsonValue::jObject;
            v.FText.clear();
            // The empty object is handled here because the loop below demands a key first; for the
            // same reason a comma before the closing brace fails in String().
            if (Eat('}')) return v;
            do {
                std::string key = String();
                if (!Eat(':')) Fail(": expected");
                v.FMembers.emplace_back(std::move(key), Value());
            } while (Eat(','));
            if (!Eat('}')) Fail("} expected");
        } else if (c == '[') {
            ++p;
            v.FKind = JsonValue::jArray;
            v.FText.clear();
            if (Eat(']')) return v;
            do
                v.FItems.push_back(Value());
            while (Eat(','));
            if (!Eat(']')) Fail("] expected");
        } else if (c == '"') {
            v.FKind = JsonValue::jString;
            v.FText = String();
        } else if (s.substr(p, 4) == "true" || s.substr(p, 5) == "false") {
            v.FKind = JsonValue::jBool;
            v.FText = s[p] == 't' ? "true" : "false";
            p += v.FText.size();
        } else if (s.substr(p, 4) == "null") {
            p += 4;
        } else {
            // Whatever is not a known start must be a number. The run is kept as written, so 1.50
            // stays "1.50" until Number() converts it.
            size_t b = p;
            while (p < s.size() && (isdigit(static_cast<unsigned char>(s[p])) || s[p] == '-' || s[p] == '+' ||
                                    s[p] == '.' || s[p] == 'e' || s[p] == 'E'))
                ++p;
            if (b == p) Fail("unexpected character");
            v.FKind = JsonValue::jNumber;
            v.FText = std::string(s.substr(b, p - b));
        }
        return v;
    }
};

JsonValue JsonValue::Parse(std::string_view text) {
    JsonParser parser{text};
    JsonValue v = parser.Value();
    parser.Skip();
    // Trailing white space is fine, anything else is not: "{}\n" parses, "{} x" throws.
    if (parser.p != text.size()) parser.Fail("trailing text");
    return v;
}

double JsonValue::Number() const {
    double v = 0; // from_chars: "." whatever the locale
    // When the text does not begin with a number, from_chars leaves v alone and the result is 0,
    // as for null, true or an array.
    std::from_chars(FText.data(), FText.data() + FText.size(), v);
    return v;
}

bool JsonValue::Has(const std::string& key) const {
    for (const auto& m : FMembers)
        if (m.first == key) return true;
    return false;
}

// With duplicate keys the first one wins. The result refers into this object, so it must not
// outlive it.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    // Static, so that the returned reference stays valid; it also lets lookups be chained, as in
    // v["a"]["b"], when "a" is missing.
    static const JsonValue none;
    for (const auto& m : FMembers)
        if (m.first == key) return m.second;
    return none;
}

std::vector<std::string> JsonValue::Keys() const {
    std::vector<std::string> keys;
    for (const auto& m : FMembers)
        keys.push_back(m.first);
    return keys;
}

} // namespace wyn::test
