// The network pack's URI: splits a URL into its parts and composes it again, and the path, query and
// URL percent-encodings. Parts are kept as written (nothing is decoded while parsing).
//
//   URL      = [protocol "://" [username [":" password] "@"] host [":" port]] path-and-document
//              ["?" params] ["#" bookmark]
//   host     = name | IPv4 | "[" IPv6 "]"      (Host holds an IPv6 literal without its brackets)
//
// Path always begins and ends with "/" ("/" when the URL has none); Document is what follows the last
// "/". Port is the text after the host's colon, empty when absent. Not thread-safe per object; the
// static encoders are safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace wyn {

class TIdURI {
public:
    explicit TIdURI(std::string_view aURI = {});

    // Parses aURI into the parts (all cleared first).
    void SetURI(std::string_view aURI);
    // The parts composed again; an IPv6 host gets its brackets back.
    std::string URI() const;

    const std::string& Protocol() const { return FProtocol; }
    void SetProtocol(std::string v) { FProtocol = std::move(v); }
    const std::string& Host() const { return FHost; }
    void SetHost(std::string v) { FHost = std::move(v); }
    const std::string& Port() const { return FPort; }
    void SetPort(std::string v) { FPort = std::move(v); }
    const std::string& Path() const { return FPath; }
    void SetPath(std::string v) { FPath = std::move(v); }
    const std::string& Document() const { return FDocument; }
    void SetDocument(std::string v) { FDocument = std::move(v); }
    const std::string& Params() const { return FParams; }
    void SetParams(std::string v) { FParams = std::move(v); }
    const std::string& Username() const { return FUsername; }
    void SetUsername(std::string v) { FUsername = std::move(v); }
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string v) { FPassword = std::move(v); }
    const std::string& Bookmark() const { return FBookmark; }
    void SetBookmark(std::string v) { FBookmark = std::move(v); }

    // Path encoding: unreserved characters ("A"-"Z", "a"-"z", "0"-"9", "-", ".", "_", "~") and
    // "!", "$", "'", "(", ")", "*", ",", ";", ":", "@", "/" are kept; every other character, among them
    // "%", "?", "#", "&", "=", "+", blanks, controls and all non-ASCII characters, is written as its
    // UTF-8 bytes, each as "%" and two upper-case hexadecimal digits. "&", "=" and "+" are encoded too
    // so that an encoded segment can also stand as a query value.
    static std::string PathEncode(std::string_view aText);
    // Query encoding: an existing "%" followed by two hexadecimal digits passes unchanged; blanks,
    // controls (0-31, 127), characters from 128 up and each of * < > # % " { } | \ ^ [ ] ` are written
    // as their UTF-8 bytes in "%XX" form; everything else passes, among it "&", "=", "/", ":" and "+".
    static std::string ParamsEncode(std::string_view aText);
    // A whole URL: its path and document path-encoded (an existing "%XX" kept, so an encoded URL stays
    // as it is), its params query-encoded, the rest as written.
    static std::string URLEncode(std::string_view aURL);
    // Percent-decoding: each "%" and two hexadecimal digits gives that byte; a "%" without two digits
    // stays as written; "+" stays "+". The bytes are read as UTF-8, a sequence that is not UTF-8 giving
    // U+FFFD.
    static std::string URLDecode(std::string_view aText);

private:
    std::string FProtocol, FHost, FPort, FPath, FDocument, FParams, FUsername, FPassword, FBookmark;
};

} // namespace wyn
