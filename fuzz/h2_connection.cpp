// A server-side HTTP/2 connection fed from memory through the read loop, as a peer's bytes after the
// preface. The first byte picks the size of the reads the socket gives (bits 0-3; 0: all at once) and
// whether extended CONNECT is offered (bit 4). Requests are answered by path as a server would: 200
// with a body, 404, a redirect, an answer with a push promise, an extended CONNECT taken as a WebSocket
// stream (a connection of its own) whose messages are echoed. Besides not crashing: everything written is
// whole frames no larger than 16384 octets of payload, and a GOAWAY, when one goes out, is the only one and
// the last frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/IdCustomHTTPServer.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdTCPConnection.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace {

class MemoryHandler : public wyn::TIdIOHandler {
public:
    std::vector<uint8_t> Input, Output;
    size_t Pos = 0;
    size_t Step = 1;

    bool Readable(int) override { return Pos < Input.size(); }

protected:
    int ReadDataFromSource(wyn::TIdBytes& VBuffer) override {
        const size_t n = std::min({Step, VBuffer.size(), Input.size() - Pos});
        std::memcpy(VBuffer.data(), Input.data() + Pos, n);
        Pos += n;
        return int(n);
    }
    int WriteDataToTarget(const wyn::TIdBytes& ABuffer, size_t AOffset, int ALength) override {
        Output.insert(Output.end(), ABuffer.begin() + long(AOffset),
                      ABuffer.begin() + long(AOffset) + ALength);
        return ALength;
    }
};

class Conn : public wyn::TwynWSConnection_Indy {
public:
    Conn() { SetTransport(wyn::trpHTTP2); }

protected:
    void DoHandshake() override {}
    std::string GetURL() override { return "http://127.0.0.1/"; }
};

void Answer(Conn& c, const wyn::TStringList& aHeaders, int32_t aRequest, int32_t aPush) {
    const std::string path = aHeaders.Values(":path");
    if (aPush > 0) {
        c.WriteHTTP2Text("pushed", "text/css", aPush, nullptr);
    } else if (aHeaders.Values(":method") == "CONNECT") {
        auto ws = wyn::NewWSConnection<Conn>();
        ws->MaxMessageSize = 1 << 16;
        ws->OnMessage = [raw = ws.get()](wyn::TwynWSConnection*, const std::string& t) { raw->WriteData(t); };
        c.AcceptRFC8441Stream(aRequest, ws);
    } else if (path == "/") {
        c.WriteHTTP2Text(std::string(20000, 'x'), "text/plain", aRequest, nullptr);
    } else if (path == "/pushy") {
        wyn::TIdHTTPRequestInfo request;
        request.Host = aHeaders.Values(":authority");
        wyn::TIdHTTPResponseInfo response(nullptr, &request, nullptr);
        response.ContentText = "body";
        wyn::TStringList promises;
        promises.Add("/a.css");
        promises.Add("/b.js");
        c.WriteHTTP2Response(&request, &response, 0, aRequest, &promises);
    } else if (path == "/moved") {
        c.WriteHTTPRedirect("/", nullptr);
    } else {
        c.WriteHTTPStatus(404, "Not Found", nullptr);
    }
}

// Whole frames only; a GOAWAY is the single last one.
void CheckFrames(const std::vector<uint8_t>& aOut) {
    size_t pos = 0;
    bool goAway = false;
    while (pos < aOut.size()) {
        if (goAway || aOut.size() - pos < 9) std::abort();
        const size_t length = (size_t(aOut[pos]) << 16) | (size_t(aOut[pos + 1]) << 8) | aOut[pos + 2];
        if (length > 16384 || aOut[pos + 3] > 9 || aOut.size() - pos - 9 < length) std::abort();
        goAway = aOut[pos + 3] == 7;
        pos += 9 + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemoryHandler handler;
    handler.Input.assign(data + 1, data + size);
    handler.Step = (data[0] & 15) == 0 ? size : size_t(data[0] & 15);
    wyn::TIdTCPConnection tcp;
    tcp.SetIOHandler(&handler);
    handler.Open();
    auto c = wyn::NewWSConnection<Conn>();
    c->ReadTimeOut = 0;
    c->MaxMessageSize = 1 << 16;
    wyn::BindWSConnectionTCP(c.get(), &tcp);
    c->OnHTTP2Request = [raw = c.get()](wyn::TwynWSConnection*, const wyn::TStringList& aHeaders,
                                        const wyn::TBytes&, int32_t aRequest, int32_t aPush,
                                        wyn::TStream*) { Answer(*raw, aHeaders, aRequest, aPush); };
    if (data[0] & 16) c->GetHTTP2FrameWrite().Frame_Settings().EnableConnectProtocol = true;
    try {
        c->DoHTTP2WriteSettings();
        while (!c->Disconnected() && (handler.Pos < handler.Input.size() || !handler.InputBufferIsEmpty()))
            c->DoReadData(true);
    } catch (const wyn::Exception&) {
        // Protocol errors of the WebSocket stream end the read as they do on a socket.
    }
    CheckFrames(handler.Output);
    c->EndStreamConnections();
    c->MarkFreed();
    return 0;
}
