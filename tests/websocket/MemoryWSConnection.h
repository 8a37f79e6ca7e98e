// A frame-layer connection over memory: bytes fed in are what the peer sent, what the connection writes is
// collected, masking keys come from a fixed key or a seeded generator, and writes can be made to fail
// from the n-th on, as a peer that reset would.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "websocket/wynWebSocket_Frames.h"

namespace wyn::test {

class MemoryWSConnection : public TwynWSConnection_Base_Indy {
public:
    MemoryWSConnection() {
        SetTransport(trpRFC6455);
        SetEnabled(true);
    }

    // --- What the test drives.
    void Feed(const TBytes& aBytes) { FInput.insert(FInput.end(), aBytes.begin(), aBytes.end()); }
    // Reads as the read loop does: while bytes wait and the connection is open.
    void Pump(bool aRequireMask) {
        while (HasSocket() && !Disconnected() && GetInputBufferSize() > 0)
            ReadFrame(aRequireMask);
    }
    TBytes TakeOutput() {
        TBytes out;
        out.swap(FOutput);
        return out;
    }
    void UseKey(const uint8_t aKey[4]) {
        std::copy(aKey, aKey + 4, FKey);
        FFixedKey = true;
    }
    void SeedKeys(uint32_t aSeed) {
        FRng.seed(aSeed);
        FFixedKey = false;
    }
    using TwynWSConnection::SetEnabled;
    int FailWritesFrom = -1; // the write with this index (0-based) and later ones fail
    int Writes = 0;
    int DisconnectPeerCalls = 0;
    bool Bound = true;

    // --- The transport primitives.
    int64_t GetInputBufferSize() override { return int64_t(FInput.size() - FInPos); }
    void ReadBytes(TBytes& aBytes, int32_t aCount) override {
        size_t n = FInput.size() - FInPos;
        if (aCount >= 0) n = std::min(n, size_t(aCount));
        aBytes.insert(aBytes.end(), FInput.begin() + long(FInPos), FInput.begin() + long(FInPos + n));
        FInPos += n;
        SetRecBytes(RecBytes() + int64_t(n));
    }
    void WriteBytes(const TBytes& aBytes) override {
        if (FailWritesFrom >= 0 && Writes >= FailWritesFrom) {
            ++Writes;
            throw EIdSocketError("Socket Error # 10054\nConnection reset by peer.", 10054);
        }
        ++Writes;
        FOutput.insert(FOutput.end(), aBytes.begin(), aBytes.end());
        SetSendBytes(SendBytes() + int64_t(aBytes.size()));
    }
    void WriteLn(const std::string& aText) override {
        std::string line = aText + "\r\n";
        WriteBytes(TBytes(line.begin(), line.end()));
    }
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}

protected:
    bool HasSocket() override { return Bound; }
    void DisconnectPeer(bool) override {
        ++DisconnectPeerCalls;
        Bound = false;
        SetDisconnected(true);
    }
    void ClearInputBuffer() override { FInPos = FInput.size(); }
    void DoHandshake() override {}
    void NextMaskKey(uint8_t aKey[4]) override {
        if (FFixedKey) {
            std::copy(FKey, FKey + 4, aKey);
            return;
        }
        for (int i = 0; i < 4; ++i)
            aKey[i] = uint8_t(FRng());
    }
    std::string GetURL() override { return "ws://127.0.0.1/"; }
    bool GetActive() override { return Bound; }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 0; }
    int32_t GetPort() override { return 0; }
    TwsIPVersion GetIPVersion() override { return ipV4; }

private:
    TBytes FInput;
    size_t FInPos = 0;
    TBytes FOutput;
    uint8_t FKey[4] = {};
    bool FFixedKey = false;
    std::mt19937 FRng{1};
};

// A frame as written, unmasked (an independent reading of the writer's output).
struct WrittenFrame {
    uint8_t First = 0;
    bool Masked = false;
    TBytes Payload;
};

inline std::vector<WrittenFrame> SplitFrames(const TBytes& aBytes) {
    std::vector<WrittenFrame> frames;
    size_t i = 0;
    while (i + 2 <= aBytes.size()) {
        WrittenFrame f;
        f.First = aBytes[i];
        f.Masked = (aBytes[i + 1] & 0x80) != 0;
        uint64_t len = aBytes[i + 1] & 0x7F;
        i += 2;
        if (len == 126) {
            len = (uint64_t(aBytes[i]) << 8) | aBytes[i + 1];
            i += 2;
        } else if (len == 127) {
            len = 0;
            for (int k = 0; k < 8; ++k)
                len = (len << 8) | aBytes[i + size_t(k)];
            i += 8;
        }
        uint8_t key[4] = {};
        if (f.Masked) {
            std::copy(aBytes.begin() + long(i), aBytes.begin() + long(i + 4), key);
            i += 4;
        }
        for (uint64_t k = 0; k < len && i < aBytes.size(); ++k, ++i)
            f.Payload.push_back(uint8_t(aBytes[i] ^ (f.Masked ? key[k % 4] : 0)));
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace wyn::test
