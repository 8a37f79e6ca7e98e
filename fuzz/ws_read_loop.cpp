// The connection's read loop over a TCP connection whose IO handler is fed from memory, for the
// transports without RFC 6455 frames: Hixie-76 and raw TCP in its three end-of-frame scan modes. The
// first byte picks the transport, the scan mode and a small or the default size limit, the second the
// size of the reads the socket gives, the third the length (1-3) of the end-of-frame sequence that the
// next bytes make. Besides not crashing: what is delivered and how the connection ends must not depend
// on how the input arrives, no message passes the limit, a Hixie-76 text holds no 0xFF, and with
// eofScanAllBytes every message ends with the sequence.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/IdIOHandler.h"
#include "platform/net/IdTCPConnection.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace {

// Gives the input in reads of at most Step bytes; writes go nowhere.
class MemoryHandler : public wyn::TIdIOHandler {
public:
    std::vector<uint8_t> Input;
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
    int WriteDataToTarget(const wyn::TIdBytes&, size_t, int ALength) override { return ALength; }
};

class Conn : public wyn::TwynWSConnection_Indy {
public:
    using wyn::TwynWSConnection::SetEnabled;

protected:
    void DoHandshake() override {}
    std::string GetURL() override { return "ws://127.0.0.1/"; }
};

struct Result {
    std::vector<std::string> Events;
    std::string End;
};

Result Read(uint8_t aOptions, const std::vector<uint8_t>& aEof, const uint8_t* aData, size_t aSize,
            size_t aStep) {
    MemoryHandler handler;
    handler.Input.assign(aData, aData + aSize);
    handler.Step = aStep;
    wyn::TIdTCPConnection tcp;
    tcp.SetIOHandler(&handler);
    handler.Open();
    auto c = wyn::NewWSConnection<Conn>();
    const bool hixie = (aOptions & 3) == 0;
    const auto mode = wyn::TtcpEOFScanBuffer((aOptions & 3) == 0 ? 0 : (aOptions & 3) - 1);
    c->SetTransport(hixie ? wyn::trpHixie76 : wyn::trpTCP);
    if (hixie) c->Specification = wyn::spHixie76;
    c->SetTCPEndOfFrameScanBuffer(mode);
    for (uint8_t b : aEof)
        c->AddTCPEndOfFrame(b);
    c->ValidateUTF8 = (aOptions & 8) != 0;
    const int64_t limit = (aOptions & 4) ? 64 : wyn::wynDefaultMaxMessageSize;
    c->MaxMessageSize = limit;
    c->ReadTimeOut = 0;
    c->SetEnabled(true);
    Result r;
    c->OnMessage = [&](wyn::TwynWSConnection*, const std::string& t) {
        if (int64_t(t.size()) > limit || t.find('\xFF') != std::string::npos) std::abort();
        r.Events.push_back("t" + t);
    };
    c->OnBinary = [&](wyn::TwynWSConnection*, wyn::TMemoryStream* d) {
        wyn::TBytes b = d->ToBytes();
        if (mode != wyn::eofScanNone && int64_t(b.size()) > limit) std::abort();
        if (mode == wyn::eofScanAllBytes &&
            (b.size() < aEof.size() || !std::equal(aEof.begin(), aEof.end(), b.end() - long(aEof.size()))))
            std::abort();
        r.Events.push_back("b" + std::string(b.begin(), b.end()));
    };
    wyn::BindWSConnectionTCP(c.get(), &tcp);
    try {
        while (!c->Disconnected() && (handler.Pos < handler.Input.size() || !handler.InputBufferIsEmpty()))
            c->DoReadData(false);
        r.End = c->Disconnected() ? "closed " + std::to_string(c->CloseCode()) : "open";
    } catch (const wyn::TwynWSException& e) {
        r.End = "raised " + e.Message() + " " + std::to_string(c->CloseCode());
    }
    c->MarkFreed();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t options = data[0];
    const size_t step = size_t(data[1] % 16) + 1;
    const size_t eofLen = size_t(data[2] % 3) + 1;
    if (size < 3 + eofLen) return 0;
    const std::vector<uint8_t> eof(data + 3, data + 3 + eofLen);
    const uint8_t* body = data + 3 + eofLen;
    const size_t bodySize = size - 3 - eofLen;
    const Result whole = Read(options, eof, body, bodySize, 1 << 20);
    const Result cut = Read(options, eof, body, bodySize, step);
    if ((options & 3) == 1 || (options & 3) == 2) {
        // Where a message ends depends on the reads here (each read, or the latest read's end): what is
        // delivered is still the input in order, and without a scan all of it.
        const std::string input(reinterpret_cast<const char*>(body), bodySize);
        for (const Result* r : {&whole, &cut}) {
            std::string got;
            for (const auto& e : r->Events)
                got += e.substr(1);
            if (input.compare(0, got.size(), got) != 0) std::abort();
            if ((options & 3) == 1 && got != input) std::abort();
        }
    } else if (whole.Events != cut.Events || whole.End != cut.End) {
        std::abort();
    }
    return 0;
}
