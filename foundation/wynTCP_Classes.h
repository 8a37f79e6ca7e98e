// TCP-level names of the socket option groups, the TCP watchdog settings, and the TCP connection and
// component bases.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/wynSocket_Classes.h"
#include "platform/rtl/Streams.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Option groups under the names the TCP components publish them.

class TwynTCPKeepAlive : public TwynSocketKeepAlive {};
class TwynTCPLogFile : public TwynSocketLogFile {};
class TwynTCPThrottle : public TwynSocketThrottle {};
class TwynTCPOpenSSL_Options : public TwynSocketOpenSSL_Options {};
// The root of the servers' SSL settings.
class TwynTCPTLS_Options_Base : public TwynSocketTLS_Options_Base {};
// The root of the clients' TLS settings.
class TwynTCPTLS_Options : public TwynSocketTLS_Options {};
class TwynTCPProxy_Options : public TwynSocketProxy_Options {};

class TwynTCPWatchDog_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    int32_t Attempts = 0;  // reconnection attempts
    bool Enabled = false;  // run the watchdog
    int32_t Interval = 60; // seconds between checks
};

// ---------------------------------------------------------------------------------------------------
// TCP connection and component bases

// How much of the received data is scanned for the end-of-frame marker in plain TCP mode.
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// A TCP connection: the last received text and binary messages and exception text (filled by the
// subclasses before they raise their events) and the byte sequence that ends a frame in plain TCP mode.
class TwynTCPConnection_Base : public TwynSocketConnection {
public:
    TwynTCPConnection_Base();
    ~TwynTCPConnection_Base() override;

    // Written by the reading thread while a writer may wait for it: guarded. The text is held once and
    // shared: MsgReceivedShared hands it to an event without a copy, and a later message replaces it
    // without touching the one an event still reads.
    std::string MsgReceived() const {
        std::lock_guard<std::mutex> hold(FMsgReceivedLock);
        return FMsgReceived ? *FMsgReceived : std::string();
    }
    std::shared_ptr<const std::string> MsgReceivedShared() const {
        std::lock_guard<std::mutex> hold(FMsgReceivedLock);
        return FMsgReceived;
    }
    void SetMsgReceived(std::string Value) {
        auto text = std::make_shared<const std::string>(std::move(Value));
        std::lock_guard<std::mutex> hold(FMsgReceivedLock);
        FMsgReceived.swap(text);
    }
    // Created on first read; owned by the connection.
    TMemoryStream* MsgBinaryReceived();
    const std::string& MsgException() const { return FMsgException; }
    void SetMsgException(const std::string& Value) { FMsgException = Value; }
    TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
    void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer Value) { FTCPEndOfFrameScanBuffer = Value; }

    // The end-of-frame marker: AddTCPEndOfFrame appends one byte, ClearTCPEndOfFrame empties it.
    void AddTCPEndOfFrame(uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
    void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }
    const TBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }

    // Runs when the connection is being disconnected; nothing here.
    virtual void DisconnectHook() {}

protected:
    std::shared_ptr<const std::string> FMsgReceived; // FMsgReceivedLock
    mutable std::mutex FMsgReceivedLock;
    std::unique_ptr<TMemoryStream> FMsgBinaryReceived;
    std::string FMsgException;
    bool FMustDisconnect = false; // the reader is to close the connection
    TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
    TBytes FTCPEndOfFrame;
};

// The parent of the WebSocket connection.
class TwynTCPConnection : public TwynTCPConnection_Base {};

// The parent of the WebSocket component base.
class TwynTCPComponent_Base : public TwynSocketComponent_Base {
public:
    explicit TwynTCPComponent_Base(TComponent* aOwner) : TwynSocketComponent_Base(aOwner) {}
};

} // namespace wyn
