// The JSON reader on arbitrary bytes. Besides not crashing, what it read must write back to a text that
// is standard JSON (whatever raw controls or unknown escapes the lenient reader kept) and reads again,
// whole, to the very same text, no larger than a small multiple of the input; a whole read must have
// taken every byte; escaping any text for a value must give a string the reader keeps exactly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/wynJSON.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "json_reader invariant broken: %s\n%.*s\n", what,
                 int(std::min<size_t>(detail.size(), 2000)), detail.data());
    std::abort();
}

// Reads every member's value, as callers do; a list's value turns its child into an array.
void Walk(wyn::IwynJSONIntf& doc, int depth) {
    for (int32_t i = 0; i < doc.Count(); ++i) {
        wyn::IwynObjectJSON item = doc.GetItem(i);
        if (!item) Fail("missing item", "");
        if (item->JSONType() == wyn::wynJSONObject || item->JSONType() == wyn::wynJSONList) {
            if (depth == 0) (void)item->Value();
            if (depth < 4) Walk(*item->JSONObject(), depth + 1);
        } else {
            (void)item->Value().AsString();
        }
        if (doc.GetNode(item->Name()) == nullptr) Fail("name lookup", item->Name());
    }
}

// Standard JSON (RFC 8259) as the writer must give it: no white space, lower-case literals, strings
// without raw controls and with known escapes only. Bytes from 0x80 up are not judged: the writer
// passes them as they were read.
class StrictJSON {
public:
    explicit StrictJSON(std::string_view aText) : T(aText) {}
    bool Whole() { return Value(0) && P == T.size(); }

private:
    std::string_view T;
    size_t P = 0;

    bool At(char c) const { return P < T.size() && T[P] == c; }
    static bool Hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool String() {
        if (!At('"')) return false;
        for (++P; P < T.size(); ++P) {
            const unsigned char c = static_cast<unsigned char>(T[P]);
            if (c == '"') {
                ++P;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (++P >= T.size()) return false;
            const char e = T[P];
            if (e == 'u') {
                if (T.size() - P < 5 || !Hex(T[P + 1]) || !Hex(T[P + 2]) || !Hex(T[P + 3]) || !Hex(T[P + 4]))
                    return false;
                P += 4;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool Word(std::string_view w) {
        if (T.substr(P, w.size()) != w) return false;
        P += w.size();
        return true;
    }
    bool Value(int depth) {
        if (P >= T.size() || depth > 600) return false;
        const char c = T[P];
        if (c == '"') return String();
        if (c == 't') return Word("true");
        if (c == 'f') return Word("false");
        if (c == 'n') return Word("null");
        if (c == '[' || c == '{') {
            const char close = c == '[' ? ']' : '}';
            ++P;
            if (At(close)) return ++P, true;
            for (;;) {
                if (close == '}' && !(String() && At(':') && (++P, true))) return false;
                if (!Value(depth + 1)) return false;
                if (At(close)) return ++P, true;
                if (!At(',')) return false;
                ++P;
            }
        }
        const size_t n = wyn::detail::JSONNumberLength(T.substr(P));
        P += n;
        return n > 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    wyn::TwynJSON doc(nullptr);
    doc.Read(input);
    const std::string written = doc.Text();
    // Each input byte gives at most six output bytes (a raw control character its \u escape; otherwise
    // at most two: a bracket and its closer, an added comma, a backslash escaped).
    if (written.size() > 6 * size + 2) Fail("output too large", written);

    if (doc.ReadPosition() > size) Fail("stop position past the end", written);
    if (doc.ReadComplete() && doc.ReadPosition() != size) Fail("whole read that stopped early", written);

    if (!StrictJSON(written).Whole()) Fail("written text is no standard JSON", written);

    wyn::TwynJSON again(nullptr);
    again.Read(written);
    // What the writer writes is always one whole JSON document, whatever the input was.
    if (!again.ReadComplete()) Fail("written text does not read whole", written);
    if (again.Count() != doc.Count()) Fail("member count changed", written);
    if (again.Text() != written) Fail("written text does not read back to itself", written);
    Walk(again, 0);

    // Escaped text stays one string value, kept as stored.
    wyn::TwynJSON escaped(nullptr);
    escaped.SetEscapeStrings(true);
    escaped.AddPair("v", std::string(input.substr(0, 4096)));
    wyn::TwynJSON reread(nullptr);
    reread.Read(escaped.Text());
    const std::string expected = wyn::TwynJSON::EscapeText(input.substr(0, 4096));
    wyn::IwynObjectJSON v = reread.GetNode("v");
    if (!v || reread.Count() != 1) Fail("escaped value lost", escaped.Text());
    if (!expected.empty() && (expected[0] == '{' || expected[0] == '['))
        return 0; // written unquoted, as embedded JSON
    if (v->Value().AsString() != expected) Fail("escaped value changed", escaped.Text());
    return 0;
}
