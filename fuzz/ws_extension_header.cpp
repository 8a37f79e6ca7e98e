// The Sec-WebSocket-Extensions reader on arbitrary header values, on both sides. Besides not crashing:
// failures are the documented conversion or window errors, at most one extension answers, and a
// server's answer is one its own client accepts with the same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/rtl/StringList.h"
#include "websocket/wynWebSocket_Extensions.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ws_extension_header invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);

    wyn::TwynWSExtensions client;
    client.SetMode(wyn::appClient);
    client.PerMessage_Deflate().Enabled = true;
    client.DeflateFrame().Enabled = true;
    try {
        client.DecodeExtensions(value);
    } catch (const wyn::Exception&) {
    }

    wyn::TwynWSExtensions server;
    server.SetMode(wyn::appServer);
    server.PerMessage_Deflate().Enabled = true;
    server.DeflateFrame().Enabled = true;
    try {
        server.DecodeExtensions(value);
    } catch (const wyn::Exception&) {
        return 0;
    }
    if (server.PerMessage_Deflate().Active && server.DeflateFrame().Active) Fail("both active", value);
    wyn::TStringList header;
    server.WriteHeader(header);
    if (header.Count() > 1) Fail("more than one answer", value);
    if (!server.PerMessage_Deflate().Active) return 0;

    const std::string prefix = "Sec-WebSocket-Extensions: ";
    const std::string answer = header[0].substr(prefix.size());
    wyn::TwynWSExtensions peer;
    peer.SetMode(wyn::appClient);
    peer.PerMessage_Deflate().Enabled = true;
    try {
        peer.DecodeExtensions(answer);
    } catch (const wyn::Exception& e) {
        // Only the client's own window of 8, echoed back, is refused.
        if (server.PerMessage_Deflate().ClientMaxWindowBits() >= 9)
            Fail("client refused the answer", answer + " / " + e.Message());
        return 0;
    }
    if (!peer.PerMessage_Deflate().Active) Fail("client declined the answer", answer);
    if (peer.PerMessage_Deflate().ServerNoContextTakeOver !=
            server.PerMessage_Deflate().ServerNoContextTakeOver ||
        peer.PerMessage_Deflate().ClientNoContextTakeOver !=
            server.PerMessage_Deflate().ClientNoContextTakeOver)
        Fail("context settings differ", answer);
    return 0;
}
