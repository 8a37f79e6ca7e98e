// The client's reader and check of a handshake answer on arbitrary bytes. The first byte picks where the
// input is cut in two and which protocols were asked for. Besides not crashing: the lines and the bytes
// used do not depend on the cut, the only failure is a TwynWSException, and an accepted answer carries
// the right accept key and one of the asked-for protocols.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/wynWebSocket_Client_HandShake.h"
#include "websocket/wynWebSocket_Frames.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ws_client_handshake invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct TRead {
    bool Failed = false;
    bool Done = false;
    size_t Used = 0;
    std::string Lines;
};

TRead ReadAt(const std::string& aInput, size_t aCut, wyn::detail::TwynWSHandshakeAnswerReader& aReader) {
    TRead out;
    // Exactly sized heap pieces, so an over-read shows under the sanitizer.
    std::vector<uint8_t> a(aInput.begin(), aInput.begin() + aCut), b(aInput.begin() + aCut, aInput.end());
    try {
        out.Used = aReader.Feed(a.data(), a.size());
        if (!aReader.Done()) out.Used += aReader.Feed(b.data(), b.size());
    } catch (const wyn::TwynWSException&) {
        out.Failed = true;
        return out;
    }
    out.Done = aReader.Done();
    for (int i = 0; i < aReader.Lines().Count(); ++i)
        out.Lines += aReader.Lines()[i] + "\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
    const char* asked[] = {"", "a,b", "chat"};
    const std::string protocols = asked[data[0] % 3];

    wyn::detail::TwynWSHandshakeAnswerReader whole, split;
    const TRead one = ReadAt(input, input.size(), whole);
    const TRead two = ReadAt(input, cut, split);
    if (one.Failed != two.Failed || one.Done != two.Done || one.Used != two.Used || one.Lines != two.Lines)
        Fail("outcome depends on the cut", input);
    if (one.Failed || !one.Done) return 0;
    if (one.Used > input.size()) Fail("used more than given", input);

    wyn::detail::TwynWSHandshakeOutcome out;
    try {
        out = wyn::detail::CheckHandshakeAnswer(whole.Lines(), kKey, protocols);
    } catch (const wyn::TwynWSException&) {
        return 0;
    }
    if (out.Redirect) {
        if (out.Location.empty()) Fail("redirect without a location", input);
        return 0;
    }
    wyn::TwynWSHandShakeClient parsed(whole.Lines());
    if (parsed.Accept() != wyn::ComputeWebSocketAccept(kKey)) Fail("accepted a wrong key", input);
    if (!protocols.empty() || !out.Protocol.empty()) {
        const std::string p = "," + protocols + ",";
        std::string lower = out.Protocol;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (p.find("," + lower + ",") == std::string::npos) Fail("accepted a protocol not asked for", input);
    }
    return 0;
}
