// The server's parse of an upgrade request on arbitrary header lines, with the sub-protocol choice, the
// origin check and the answer lines. The first byte picks the server's sub-protocols and origin masks;
// the next 8 bytes are the bytes after the request's empty line. Besides not crashing: the only failure
// is a TwynWSException, a chosen sub-protocol is one of the server's and was offered, nothing is
// chosen only when no offer is one of the server's, and the answer of the kind the request asked for is
// made.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server_HandShake.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ws_server_handshake invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const char* ours[] = {"", "a,b", "chat, superchat"};
    const char* masks[] = {"", "http://*.example", "*"};
    const std::string server = ours[data[0] % 3];
    const std::string origins = masks[(data[0] / 3) % 3];
    const std::string key3(reinterpret_cast<const char*>(data) + 1, 8);
    const std::string text(reinterpret_cast<const char*>(data) + 9, size - 9);
    wyn::TStringList lines;
    for (const std::string& l : wyn::detail::SplitLines(text))
        lines.Add(l);
    try {
        wyn::TwynWSHandShakeServer hs(lines, key3);
        if (hs.Specification() == wyn::spHixie76 && hs.Key1().empty()) Fail("Hixie-76 without Key1", text);
        if (!hs.Key1().empty() && !hs.Key2().empty() && hs.Key3().size() != 16)
            Fail("Key3 is not 8 bytes", text);
        const std::string chosen = wyn::detail::SelectSubProtocol(hs.Protocols, server);
        if (!chosen.empty()) {
            bool listed = false, offered = false;
            for (const std::string& s : wyn::detail::TrimmedCommaList(server))
                listed = listed || s == chosen;
            for (const std::string& o : wyn::detail::TrimmedCommaList(hs.Protocols))
                offered = offered || wyn::SameText(o, chosen);
            if (!listed || !offered) Fail("chosen sub-protocol not offered by both", chosen + "\n" + text);
        } else {
            // Nothing chosen: nothing offered is one of the server's (the upgrade goes on without one).
            for (const std::string& o : wyn::detail::TrimmedCommaList(hs.Protocols))
                for (const std::string& s : wyn::detail::TrimmedCommaList(server))
                    if (wyn::SameText(o, s)) Fail("an offer in common chose nothing", o + "\n" + text);
        }
        if (wyn::detail::OriginAllowed(hs.Origin(), origins) != true && origins == "*")
            Fail("the mask * refused an origin", hs.Origin());
        const auto answer = hs.Specification() == wyn::spHixie76
                                ? wyn::detail::Hixie76AnswerLines(hs, chosen, data[0] & 1)
                                : wyn::detail::RFC6455AnswerLines(hs.Key(), chosen);
        if (answer.empty() || answer.front().rfind("HTTP/1.1 101 ", 0) != 0) Fail("no 101 line", text);
        if (hs.Specification() == wyn::spHixie76)
            wyn::ComputeHixie76Response(hs.Key1(), hs.Key2(), hs.Key3());
        (void)wyn::detail::DecodedPathSegments(hs.Get());
    } catch (const wyn::TwynWSException&) {
    }
    return 0;
}
