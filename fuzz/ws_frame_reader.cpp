// The WebSocket frame reader with permessage-deflate agreed, on arbitrary bytes from the peer. The first
// byte picks the side (masks required or not), the fragment mode, UTF-8 checking and a small or the
// default size limit; the second byte the size of the reads the rest arrives in. Besides not crashing:
// what is delivered and how the connection ends must not depend on how the input is cut, and no message
// passes the limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/wynWebSocket_Frames.h"

namespace {

// A connection held in memory: reads are served from Input starting at Pos, writes are only
// counted, and Bound stands in for the socket.
class Conn : public wyn::TwynWSConnection_Base_Indy {
public:
    Conn() {
        SetTransport(wyn::trpRFC6455);
        SetEnabled(true);
    }
    std::vector<uint8_t> Input;
    size_t Pos = 0;
    bool Bound = true;
    size_t Written = 0;

    int64_t GetInputBufferSize() override { return int64_t(Input.size() - Pos); }
    // Appends to aBytes without clearing it. A negative count, or one beyond what is left, takes
    // all remaining bytes, so a read near the end comes back short instead of waiting.
    void ReadBytes(wyn::TBytes& aBytes, int32_t aCount) override {
        size_t n = Input.size() - Pos;
        if (aCount >= 0 && size_t(aCount) < n) n = size_t(aCount);
        aBytes.insert(aBytes.end(), Input.begin() + long(Pos), Input.begin() + long(Pos + n));
        Pos += n;
    }
    void WriteBytes(const wyn::TBytes& aBytes) override { Written += aBytes.size(); }
    void WriteLn(const std::string&) override {}
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}

protected:
    bool HasSocket() override { return Bound; }
    // Clearing Bound makes HasSocket and GetActive answer false, and ends both loops in Read.
    void DisconnectPeer(bool) override {
        Bound = false;
        SetDisconnected(true);
    }
    // Unread bytes are dropped by moving Pos to the end; Input keeps them, so later pieces still
    // append behind.
    void ClearInputBuffer() override { Pos = Input.size(); }
    void DoHandshake() override {}
    std::string GetURL() override { return "ws://127.0.0.1/"; }
    bool GetActive() override { return Bound; }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 0; }
    int32_t GetPort() override { return 0; }
    wyn::TwsIPVersion GetIPVersion() override { return wyn::ipV4; }
};

struct Result {
    std::vector<std::string> Events;
    std::string End;
};

// Runs one fresh connection over the bytes in pieces of aStep and records what it delivered and
// how it ended. aStep must be at least 1, or pos would never advance.
Result Read(uint8_t aOptions, const uint8_t* aData, size_t aSize, size_t aStep) {
    auto c = wyn::NewWSConnection<Conn>();
    c->Extensions().SetMode((aOptions & 1) ? wyn::appServer : wyn::appClient);
    c->Extensions().PerMessage_Deflate().Enabled = true;
    c->Extensions().DecodeExtensions((aOptions & 16) ? "permessage-deflate; server_no_context_takeover; "
                                                       "client_no_context_takeover"
                                                     : "permessage-deflate");
    // The shift keeps all higher bits, so the mode also varies with the other options: 8 turns on
    // UTF-8 checking and gives 4 % 3 = 1, 16 gives 8 % 3 = 2.
    c->FragmentedMessages = wyn::TwsFragmentedMessages((aOptions >> 1) % 3);
    c->ValidateUTF8 = (aOptions & 8) != 0;
    const int64_t limit = (aOptions & 32) ? 4096 : wyn::wynDefaultMaxMessageSize;
    c->MaxMessageSize = limit;
    Result r;
    // Aborting here cannot be mistaken for an ordinary read error, as an exception would be by the
    // catch below.
    c->OnMessage = [&](wyn::TwynWSConnection*, const std::string& t) {
        if (int64_t(t.size()) > limit) std::abort();
        r.Events.push_back("t" + t);
    };
    c->OnBinary = [&](wyn::TwynWSConnection*, wyn::TMemoryStream* d) {
        if (d->Size() > limit) std::abort();
        wyn::TBytes b = d->ToBytes();
        r.Events.push_back("b" + std::string(b.begin(), b.end()));
    };
    // Only opcode, continuation mark and size are recorded, for example "f1+5"; fragment contents
    // are not compared.
    c->OnFragmented = [&](wyn::TwynWSConnection*, wyn::TMemoryStream* d, wyn::TOpcode op, bool more) {
        r.Events.push_back("f" + std::to_string(int(op)) + (more ? "+" : ".") + std::to_string(d->Size()));
    };
    size_t pos = 0;
    try {
        // Each piece is drained before the next is appended, so ReadFrame sees no byte beyond the
        // current piece.
        while (pos < aSize && c->Bound && !c->Disconnected()) {
            size_t n = std::min(aStep, aSize - pos);
            c->Input.insert(c->Input.end(), aData + pos, aData + pos + n);
            pos += n;
            while (c->Bound && !c->Disconnected() && c->GetInputBufferSize() > 0)
                c->ReadFrame((aOptions & 1) != 0);
        }
        // Reached whenever nothing was raised, even after a disconnect; the close code added below
        // tells those endings apart.
        r.End = "open";
    } catch (const wyn::Exception& e) {
        r.End = e.ClassName() + ": " + e.Message();
    }
    r.End += " " + std::to_string(c->CloseCode());
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const size_t step = 1 + data[1] % 23;
    const std::vector<uint8_t> input(data + 2, data + size); // exact size: over-reads show
    // A step of size plus one delivers everything at once and stays above zero for empty input.
    Result whole = Read(options, input.data(), input.size(), input.size() + 1);
    Result split = Read(options, input.data(), input.size(), step);
    if (whole.Events != split.Events || whole.End != split.End) {
        std::fprintf(stderr, "ws_frame_reader: outcome depends on the cut: %s / %s\n", whole.End.c_str(),
                     split.End.c_str());
        std::abort();
    }
    return 0;
}
