// What the dispatcher makes of a new connection's first bytes, on arbitrary input. Besides not
// crashing: once a prefix of the input is decided (anything but "wait"), every longer prefix is decided
// the same way, and the head length is found exactly in the prefixes that hold the whole head. The
// route of each prefix, with every setting off and with every setting on, agrees with its kind and
// with the completeness rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"
#include "server/wynWebSocket_Server_Dispatch.h"

namespace {

using namespace wyn::detail;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "server_first_bytes invariant broken: %s\n%.*s\n", what, int(detail.size()),
                 detail.data());
    std::abort();
}

void CheckRoute(std::string_view aText, TwynFirstBytes aKind, const TwynRouteSettings& aSettings) {
    wyn::TStringList lines;
    const TwynRouteChoice choice = RouteFirstRequest(aText, aSettings, lines);
    if (choice.Kind != aKind) Fail("the route's kind is not the classifier's", aText);
    const bool complete = FirstRequestComplete(aText, aKind, aSettings);
    if (complete != (choice.Route != rtWait))
        Fail("a route while incomplete, or a wait when complete", aText);
    if ((choice.Route == rtWait) != (lines.Count() == 0)) Fail("lines of a waiting request", aText);
    if (choice.HeadLength > aText.size()) Fail("route head longer than the input", aText);
    switch (choice.Route) {
    case rtHTTP2:
        if (aKind != fbPreface || !aSettings.HTTP2) Fail("HTTP/2 route without the preface", aText);
        break;
    case rtFlash:
        if (aKind != fbFlash) Fail("Flash route without the policy request", aText);
        break;
    case rtWebSocket:
    case rtSession:
    case rtXHRPreflight:
    case rtXHRPost:
    case rtProtocolPost:
    case rtEventStream:
    case rtHTTP1:
        if (aKind != fbHTTP) Fail("an HTTP route for bytes that are not HTTP/1", aText);
        break;
    case rtWait:
    case rtUnknown:
        break;
    }
    if ((choice.OfferTokenEndpoints || choice.OfferBuiltInFile) && aKind != fbHTTP)
        Fail("an offer for bytes that are not HTTP/1", aText);
    if (choice.OfferTokenEndpoints &&
        !(aSettings.SSL && aSettings.Authentication && aSettings.TokenEndpoints))
        Fail("token endpoints offered with the settings off", aText);
    if (choice.Route == rtSession && !(aSettings.Authentication && aSettings.Session))
        Fail("a session route with sessions off", aText);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A large head limit, so that only the bytes decide.
    const size_t limit = 1 << 20;
    TwynRouteSettings off;
    off.MaxHead = limit;
    TwynRouteSettings on = off;
    on.SSL = on.Authentication = on.Session = on.TokenEndpoints = on.HTTP2 = true;
    const TwynFirstBytes whole = ClassifyFirstBytes(input, limit);
    const size_t head = HTTPHeadLength(input);
    if (head != std::string_view::npos && head > input.size()) Fail("head longer than the input", input);
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        // An exactly sized heap copy of each prefix, so a read one past its end shows under the
        // sanitizer (a view into the whole input would read the next byte unnoticed).
        std::unique_ptr<char[]> copy(new char[cut]);
        if (cut > 0) std::memcpy(copy.get(), data, cut);
        const std::string_view part(copy.get(), cut);
        const TwynFirstBytes kind = ClassifyFirstBytes(part, limit);
        if (kind != fbWait && kind != whole) Fail("a decided prefix changed its kind", part);
        const size_t partHead = HTTPHeadLength(part);
        const size_t expected = head != std::string_view::npos && cut >= head ? head : std::string_view::npos;
        if (partHead != expected) Fail("head length of a prefix", part);
        CheckRoute(part, kind, off);
        CheckRoute(part, kind, on);
    }
    return 0;
}
