/*
 * Converts between bytes or text and Base64URL token segments, splits a compact token at its dots,
 * and reads a JSON object strictly into a list of members. Encoding goes through standard Base64,
 * then removes line breaks and padding and replaces two characters; decoding restores the padding
 * and those characters first. ReadJWTObject runs a TStrictJSON reader once over the text, and
 * FindJWTMember looks a member up by name in the result. Malformed input makes SplitJWT and
 * ReadJWTObject return false, while Base64URLToBase64 raises on an impossible length.
 */
#include "auth/wynHTTP_JWT_Helpers.h"

#include <unordered_set>

#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// Breaks after 76 characters, with no break at the end: 100 bytes encode to 136 characters and
// come out as 76, CR LF and 60.
std::string EncodeBase64Bytes(const TBytes& aBytes) {
    const std::string line = TIdEncoderMIME::EncodeBytes(aBytes);
    std::string out;
    out.reserve(line.size() + line.size() / 76 * 2);
    for (size_t i = 0; i < line.size(); i += 76) {
        if (i > 0) out += "\r\n";
        out.append(line, i, 76);
    }
    return out;
}

// Line breaks go first so that padding in front of a final break is still found at the end. "+/8="
// becomes "-_8".
std::string Base64ToBase64URL(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    for (char c : aText) {
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// One character left over carries only 6 bits, less than a byte. Two left over get "==", three get
// "=": "-_8" becomes "+/8=".
std::string Base64URLToBase64(std::string_view aText) {
    if (aText.size() % 4 == 1) throw Exception("Invalid Base64URL text: its length cannot encode any bytes.");
    std::string out(aText);
    while (out.size() % 4 != 0)
        out += '=';
    for (char& c : out) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    return out;
}

TBytes DecodeBase64Bytes(std::string_view aText) {
    return TIdDecoderMIME::DecodeBytes(aText);
}

std::string JWTSegmentFromText(std::string_view aJSONText) {
    return Base64ToBase64URL(EncodeBase64String(aJSONText, false));
}

std::string JWTTextFromSegment(std::string_view aSegment) {
    return DecodeBase64String(Base64URLToBase64(aSegment));
}

// A 256-byte signature encodes to 344 characters plus line breaks, and leaves here as 342 without
// breaks or padding.
std::string JWTSegmentFromBytes(const TBytes& aBytes) {
    return Base64ToBase64URL(EncodeBase64Bytes(aBytes));
}

TBytes JWTBytesFromSegment(std::string_view aSegment) {
    return DecodeBase64Bytes(Base64URLToBase64(aSegment));
}

// Empty segments are accepted: "a.b." has an empty signature. aSegments is written only once the
// whole token has passed.
bool SplitJWT(std::string_view aToken, TwynJWTSegments& aSegments) {
    size_t dots[2];
    size_t count = 0;
    for (size_t i = 0; i < aToken.size(); ++i) {
        const char c = aToken[i];
        if (c == '.') {
            if (count == 2) return false;
            dots[count++] = i;
        } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_')) {
            return false;
        }
    }
    if (count != 2) return false;
    aSegments.Header = aToken.substr(0, dots[0]);
    // For "ab.cd.ef" the dots are at 2 and 5, so the payload is the 5 - 2 - 1 = 2 characters from
    // 3.
    aSegments.Payload = aToken.substr(dots[0] + 1, dots[1] - dots[0] - 1);
    aSegments.Signature = aToken.substr(dots[1] + 1);
    return true;
}

namespace {

// Nesting deeper than any header or claims set needs is refused rather than followed.
constexpr int kMaxJWTNesting = 64;

// A recursive-descent reader with P as its cursor into T. The reading methods start at P, move it
// past what they accept and return false at the first fault. Nothing moves P back, so a false has
// to end the whole read.
class TStrictJSON {
public:
    explicit TStrictJSON(std::string_view aText) : T(aText) {}

    // Text after the closing brace other than blanks is refused, and so is a top level that is not
    // an object. On false aMembers may hold the members read so far.
    bool Document(TwynJWTMembers& aMembers) {
        Blanks();
        if (!Object(1, &aMembers)) return false;
        Blanks();
        return P == T.size();
    }

private:
    std::string_view T;
    size_t P = 0;

    bool At(char c) const { return P < T.size() && T[P] == c; }
    void Blanks() {
        while (P < T.size() && (T[P] == ' ' || T[P] == '\t' || T[P] == '\n' || T[P] == '\r'))
            ++P;
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool Unit(uint32_t& u) {
        if (T.size() - P < 4) return false;
        u = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = Hex(T[P + size_t(k)]);
            if (h < 0) return false;
            u = u * 16 + uint32_t(h);
        }
        P += 4;
        return true;
    }
    // One UTF-8 sequence as RFC 3629 allows it (no overlong forms, no surrogates, at most U+10FFFF).
    bool Utf8(std::string& out) {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(T[P + k]); };
        const unsigned char c = b(0);
        size_t n;
        uint32_t cp;
        // C0 and C1 could only start overlong forms, and F5 upward would exceed U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF)
            n = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, cp = c & 0x07;
        else
            return false;
        if (T.size() - P < n) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b(k) & 0x3F);
        }
        // Two-byte forms need no check, as C2 already gives at least 0x80. E0 80 80 decodes to 0
        // and is refused as overlong.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.append(T.substr(P, n));
        P += n;
        return true;
    }
    // A string, decoded into out.
    bool String(std::string& out) {
        if (!At('"')) return false;
        ++P;
        out.clear();
        while (P < T.size()) {
            const unsigned char c = static_cast<unsigned char>(T[P]);
            if (c == '"') {
                ++P;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!Utf8(out)) return false;
                continue;
            }
            if (c != '\\') {
                out += char(c);
                ++P;
                continue;
            }
            if (++P >= T.size()) return false;
            const char e = T[P++];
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
                uint32_t u;
                if (!Unit(u)) return false;
                if (u >= 0xDC00 && u <= 0xDFFF) return false; // a low half alone
                if (u >= 0xD800 && u <= 0xDBFF) {
                    uint32_t low;
                    if (T.size() - P < 2 || T[P] != '\\' || T[P + 1] != 'u') return false;
                    P += 2;
                    if (!Unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, char32_t(u));
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    // Checks only the word itself; in "truex" the x is refused by List or Object, which expect a
    // comma or a closing bracket next.
    bool Literal(std::string_view aWord) {
        if (T.substr(P, aWord.size()) != aWord) return false;
        P += aWord.size();
        return true;
    }
    // A value; with aMember (a top-level member) its kind, text and list items are kept.
    bool Value(int aDepth, TwynJWTMember* aMember) {
        if (P >= T.size()) return false;
        const size_t start = P;
        TwynJSONtype kind;
        std::string text;
        switch (T[P]) {
        case '"':
            kind = wynJSONString;
            if (!String(text)) return false;
            break;
        case '{':
            kind = wynJSONObject;
            // Members of a nested object are checked but not kept; the outer member stores the
            // object's source text.
            if (!Object(aDepth + 1, nullptr)) return false;
            break;
        case '[':
            kind = wynJSONList;
            if (!List(aDepth + 1, aMember)) return false;
            break;
        case 't':
            kind = wynJSONBoolean;
            if (!Literal("true")) return false;
            break;
        case 'f':
            kind = wynJSONBoolean;
            if (!Literal("false")) return false;
            break;
        case 'n':
            kind = wynJSONNull;
            if (!Literal("null")) return false;
            break;
        default: {
            kind = wynJSONNumber;
            const size_t n = detail::JSONNumberLength(T.substr(P));
            if (n == 0) return false;
            P += n;
            break;
        }
        }
        if (aMember) {
            aMember->Kind = kind;
            // A string is kept decoded, everything else as written, so 1.50 stays "1.50".
            aMember->Text = kind == wynJSONString ? std::move(text) : std::string(T.substr(start, P - start));
        }
        return true;
    }
    bool List(int aDepth, TwynJWTMember* aMember) {
        if (aDepth > kMaxJWTNesting) return false;
        ++P; // "["
        Blanks();
        if (At(']')) {
            ++P;
            return true;
        }
        for (;;) {
            Blanks();
            if (aMember && At('"')) {
                std::string item;
                if (!String(item)) return false;
                aMember->Items.push_back(std::move(item));
            } else {
                // Items keeps only strings: ["a",1,"b"] leaves "a" and "b" there, and AllStrings
                // false shows that something was left out.
                if (aMember) aMember->AllStrings = false;
                if (!Value(aDepth, nullptr)) return false;
            }
            Blanks();
            if (At(']')) {
                ++P;
                return true;
            }
            if (!At(',')) return false;
            ++P;
        }
    }
    // An object; at the top level its members go to aMembers.
    bool Object(int aDepth, TwynJWTMembers* aMembers) {
        // The top-level object is level 1, so 64 levels are read and the 65th is refused.
        if (aDepth > kMaxJWTNesting || !At('{')) return false;
        ++P;
        std::unordered_set<std::string> names;
        Blanks();
        if (At('}')) {
            ++P;
            return true;
        }
        for (;;) {
            Blanks();
            std::string name;
            if (!String(name)) return false;
            Blanks();
            if (!At(':')) return false;
            ++P;
            Blanks();
            if (aMembers) {
                TwynJWTMember member;
                member.Name = name;
                if (!Value(aDepth, &member)) return false;
                aMembers->push_back(std::move(member));
            } else if (!Value(aDepth, nullptr)) {
                return false;
            }
            // Comes after the value because it moves name away; member.Name was copied from it
            // before.
            if (!names.insert(std::move(name)).second) return false;
            Blanks();
            if (At('}')) {
                ++P;
                return true;
            }
            if (!At(',')) return false;
            ++P;
        }
    }
};

} // namespace

// Clears first and again on failure, so the caller gets either the complete list or an empty one.
bool ReadJWTObject(std::string_view aText, TwynJWTMembers& aMembers) {
    aMembers.clear();
    TStrictJSON reader(aText);
    if (reader.Document(aMembers)) return true;
    aMembers.clear();
    return false;
}

// Compares names exactly, including case. The pointer refers to an element of aMembers, so it must
// not outlive that list or a change to it; null means no such member.
const TwynJWTMember* FindJWTMember(const TwynJWTMembers& aMembers, std::string_view aName) {
    for (const auto& m : aMembers)
        if (m.Name == aName) return &m;
    return nullptr;
}

} // namespace wyn
