// A connection with no socket: what it would send is recorded, message by message, as the frame writer
// would send it (compressed while an extension is active, unless already compressed).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/wynWebSocket_Classes.h"

namespace wyn::test {

// Stands in for a live connection by overriding the write, ping and disconnect steps, so that
// tests can inspect outgoing messages without a network. A write passes through the connection's
// extensions if compression is on and ends as a record holding opcode, payload and compressed
// flag. Tests read the records through Sent, which copies them under the same mutex that guards
// adding. The setters and Enable open inherited state to the tests.
class FakeWSConnection : public TwynWSConnection_Abstract {
public:
    struct Record {
        TOpcode OpCode;
        TBytes Payload;
        bool Compressed;
    };

    void SetInternal(bool aValue) { FIsInternal = aValue; }
    void SetNotifyConnection(bool aValue) { FNotifyConnection = aValue; }
    void SetNotifyDisconnection(bool aValue) { FNotifyDisconnection = aValue; }
    void Enable() { SetEnabled(true); }

    std::vector<Record> Sent() {
        std::lock_guard<std::mutex> hold(FLock);
        return FSent;
    }
    int Hooks() const { return FHooks.load(); }

    void DoWriteData(const std::string& aText, int32_t, TwsStreaming) override {
        // The connection's critical section spans both compressing and recording, so the records
        // stand in the order in which the messages were compressed. FLock inside Add guards only
        // the list.
        DoEnterCS();
        TBytes payload(aText.begin(), aText.end());
        bool compressed = false;
        if (Extensions().Compression()) {
            TBytes out;
            Extensions().WriteBytes(payload.data(), payload.size(), out);
            payload.swap(out);
            compressed = true;
        }
        Add({opText, payload, compressed});
        DoLeaveCS();
    }
    void DoWriteData(TStream* aStream, int32_t, TwsStreaming, bool aCompressed) override {
        DoEnterCS();
        TBytes payload = aStream->ToBytes();
        bool compressed = aCompressed;
        // A payload that arrives compressed is recorded unchanged with the flag true, as a second
        // pass would garble it. An uncompressed one is compressed if the extension is on,
        // otherwise kept raw with the flag false.
        if (!aCompressed && Extensions().Compression()) {
            TBytes out;
            Extensions().WriteBytes(payload.data(), payload.size(), out);
            payload.swap(out);
            compressed = true;
        }
        Add({opBinary, payload, compressed});
        DoLeaveCS();
    }
    void DoPing(const std::string& aText) override {
        TwynWSConnection::DoPing(aText);
        // Recorded after the base call, so a ping for which that call throws leaves no record.
        // Control frames are not compressed in WebSocket, hence the fixed false.
        Add({opPing, TBytes(aText.begin(), aText.end()), false});
    }
    void DisconnectHook() override {
        ++FHooks;
        // From here on GetActive returns false, as it is derived from this flag.
        SetDisconnected(true);
    }

    int64_t GetInputBufferSize() override { return 0; }
    // The raw transport calls do nothing: reads leave the buffer as it was, and bytes written this
    // way don't show up in Sent.
    void ReadBytes(TBytes&, int32_t) override {}
    void WriteBytes(const TBytes&) override {}
    void WriteLn(const std::string&) override {}
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}

protected:
    std::string GetURL() override { return "ws://127.0.0.1/"; }
    bool GetActive() override { return !Disconnected(); }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 0; }
    int32_t GetPort() override { return 0; }
    TwsIPVersion GetIPVersion() override { return ipV4; }

private:
    void Add(Record aRecord) {
        std::lock_guard<std::mutex> hold(FLock);
        FSent.push_back(std::move(aRecord));
    }

    std::mutex FLock;
    std::vector<Record> FSent;
    // Atomic because Hooks reads it without taking FLock.
    std::atomic<int> FHooks{0};
};

} // namespace wyn::test
