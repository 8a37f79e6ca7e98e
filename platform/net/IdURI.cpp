/*
 * Takes a URL apart from its end inwards: bookmark, params, then the authority, and what remains
 * is split at its last slash. URI joins the parts in reading order. The encoders work byte by byte
 * on one shared escape test, so a character of several UTF-8 bytes becomes several escapes.
 * URLEncode ties both halves together: it parses, encodes four of the parts and composes the
 * result.
 */
#include "platform/net/IdURI.h"

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Expects a character that IsHexDigit accepts. Setting bit 0x20 folds upper case to lower: "B"
// (0x42) becomes "b" (0x62), giving 11.
int HexValue(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool IsAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void AppendEscaped(std::string& out, unsigned char b) {
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    // High half first: 0xE9 gives digits 14 and 9, written "%E9".
    out += digits[b >> 4];
    out += digits[b & 15];
}

// True when the text at i is "%" and two hexadecimal digits.
bool IsEscapeAt(std::string_view s, size_t i) {
    // i must lie inside the text. The length test comes before both look-aheads, so "%4" at the
    // end is no escape and nothing past the end is read.
    return s[i] == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view s) {
    // Bytes from 128 up fail this range whether char is signed or not.
    if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
    for (char c : s)
        if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The path encoder behind PathEncode (a segment: also "&", "=", "+" and every "%" encoded) and behind
// URLEncode (a whole path: sub-delimiters and existing escapes kept).
std::string EncodePath(std::string_view s, bool aSegment) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        bool keep = IsAlnum(c);
        switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '\'':
        case '(':
        case ')':
        case '*':
        case ',':
        case ';':
        case ':':
        case '@':
        case '/':
            keep = true;
            break;
        case '&':
        case '=':
        case '+':
            keep = !aSegment;
            break;
        case '%':
            // With aSegment false "%41" stays and "50%" becomes "50%25"; with it true "%41"
            // becomes "%2541".
            keep = !aSegment && IsEscapeAt(s, i);
            break;
        default:
            break;
        }
        if (keep)
            out += c;
        else
            AppendEscaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace

TIdURI::TIdURI(std::string_view aURI) {
    SetURI(aURI);
}

void TIdURI::SetURI(std::string_view aURI) {
    FProtocol.clear();
    FHost.clear();
    FPort.clear();
    FPath.clear();
    FDocument.clear();
    FParams.clear();
    FUsername.clear();
    FPassword.clear();
    FBookmark.clear();

    std::string_view rest = aURI;
    // Cut first, because a bookmark may hold "?": "a#b?c" has the bookmark "b?c" and no params.
    if (size_t hash = rest.find('#'); hash != rest.npos) {
        FBookmark = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != rest.npos) {
        FParams = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    // An authority follows only a valid scheme that comes before the first "/".
    if (size_t sep = rest.find("://"); sep != rest.npos && IsScheme(rest.substr(0, sep))) {
        FProtocol = rest.substr(0, sep);
        rest = rest.substr(sep + 3);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // substr throws when its start is past the end, so a URL without a slash after the host
        // needs the empty view here.
        rest = slash == rest.npos ? std::string_view{} : rest.substr(slash);

        // userinfo ends at the last "@": a password may hold "@" unescaped.
        if (size_t at = authority.rfind('@'); at != authority.npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            // The first colon divides, so "u:p:q" gives the password "p:q". Without a colon the
            // whole userinfo is the username.
            size_t colon = userinfo.find(':');
            FUsername = userinfo.substr(0, colon);
            if (colon != userinfo.npos) FPassword = userinfo.substr(colon + 1);
        }
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            if (close == authority.npos) {
                FHost = authority.substr(1);
            } else {
                // For "[::1]:8080" the bracket closes at 4, so three characters from 1 give "::1",
                // and the text after the bracket gives port "8080".
                FHost = authority.substr(1, close - 1);
                std::string_view after = authority.substr(close + 1);
                if (!after.empty() && after[0] == ':') FPort = after.substr(1);
            }
        } else {
            size_t colon = authority.rfind(':');
            // More than one colon without brackets is a bare IPv6 literal, not host and port.
            if (colon != authority.npos && authority.find(':') == colon) {
                FHost = authority.substr(0, colon);
                FPort = authority.substr(colon + 1);
            } else {
                FHost = authority;
            }
        }
    }

    size_t last = rest.rfind('/');
    if (last == rest.npos) {
        FPath = "/";
        FDocument = rest;
    } else {
        FPath = rest.substr(0, last + 1);
        FDocument = rest.substr(last + 1);
        // Text without a leading slash gets one: "a/b.txt" becomes path "/a/" and document
        // "b.txt".
        if (FPath[0] != '/') FPath.insert(0, "/");
    }
}

std::string TIdURI::URI() const {
    std::string out;
    // Parsing sets a host only together with a protocol, so the "//" form arises only after the
    // setters were used.
    if (!FProtocol.empty())
        out += FProtocol + "://";
    else if (!FHost.empty())
        out += "//";
    if (!FProtocol.empty() || !FHost.empty()) {
        if (!FUsername.empty()) {
            out += FUsername;
            if (!FPassword.empty()) out += ":" + FPassword;
            out += "@";
        }
        if (FHost.find(':') != std::string::npos)
            out += "[" + FHost + "]";
        else
            out += FHost;
        if (!FPort.empty()) out += ":" + FPort;
    }
    // The setters store any text, so missing slashes are added here: path "a" and document "b"
    // compose to "/a/b".
    if (FPath.empty() || FPath[0] != '/') out += "/";
    out += FPath;
    if (!FPath.empty() && FPath.back() != '/' && !FDocument.empty()) out += "/";
    out += FDocument;
    // An empty part drops its separator as well, so "/a?" comes back as "/a".
    if (!FParams.empty()) out += "?" + FParams;
    if (!FBookmark.empty()) out += "#" + FBookmark;
    return out;
}

std::string TIdURI::PathEncode(std::string_view aText) {
    return EncodePath(aText, true);
}

std::string TIdURI::ParamsEncode(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    for (size_t i = 0; i < aText.size(); ++i) {
        // Unsigned, so that bytes from 128 up meet the upper bound below instead of comparing as
        // negative.
        const unsigned char c = static_cast<unsigned char>(aText[i]);
        bool escape = c <= 32 || c >= 127;
        switch (c) {
        case '*':
        case '<':
        case '>':
        case '#':
        case '"':
        case '{':
        case '}':
        case '|':
        case '\\':
        case '^':
        case '[':
        case ']':
        case '`':
            escape = true;
            break;
        case '%':
            escape = !IsEscapeAt(aText, i);
            break;
        default:
            break;
        }
        if (escape)
            AppendEscaped(out, c);
        else
            out += char(c);
    }
    return out;
}

std::string TIdURI::URLEncode(std::string_view aURL) {
    TIdURI uri(aURL);
    uri.SetPath(EncodePath(uri.Path(), false));
    uri.SetDocument(EncodePath(uri.Document(), false));
    uri.SetParams(ParamsEncode(uri.Params()));
    uri.SetBookmark(ParamsEncode(uri.Bookmark()));
    return uri.URI();
}

std::string TIdURI::URLDecode(std::string_view aText) {
    std::string bytes;
    bytes.reserve(aText.size());
    for (size_t i = 0; i < aText.size(); ++i) {
        if (IsEscapeAt(aText, i)) {
            bytes += char(HexValue(aText[i + 1]) << 4 | HexValue(aText[i + 2]));
            // Together with the loop's own step this passes the whole escape. Output is not read
            // again, so "%2541" decodes to "%41" and no further.
            i += 2;
        } else {
            bytes += aText[i];
        }
    }
    // Tested only once all bytes are gathered, since one character may span several escapes, such
    // as "%C3%A9".
    if (IsValidUtf8(bytes)) return bytes;
    std::string text;
    // The loop has no step of its own: it relies on DecodeUtf8 to move i forward.
    for (size_t i = 0; i < bytes.size();)
        AppendUtf8(text, DecodeUtf8(bytes, i));
    return text;
}

} // namespace wyn
