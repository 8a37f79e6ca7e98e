// A WebSocket-family connection over a TCP connection of the network pack: the byte primitives through
// the connection's IO handler, the read loop that hands arriving bytes to the transport's reader
// (RFC 6455 frames, Hixie-76 frames, raw TCP), the writers of raw TCP, Hixie-76 and server-sent events,
// the plain HTTP/1.1 answers of a WebSocket server, dropping the socket, and the log intercepts that
// record frames as text instead of their masked bytes.
//
// Threads: only the reading thread runs DoReadData. Every writer may run on any thread: each one holds
// the connection's main lock and sends its message inside one write buffer, so messages never mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/wynSocket_Classes_Indy.h"
#include "foundation/wynTCP_Classes.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "websocket/wynWebSocket_Frames.h"

namespace wyn {

namespace detail {

// The log name of an opcode: "text", "binary", ...; "none" for any other.
const char* OpcodeName(TOpcode aOpCode);

// Hixie-76 frames from any split of the input: 0x00 text 0xFF, and 0xFF 0x00 for the close. Bytes
// outside a frame are skipped. A text longer than MaxMessageSize fails for good.
class TwynHixie76Reader {
public:
    enum TResult { hrNone, hrText, hrClose, hrTooBig };
    int64_t MaxMessageSize = wynDefaultMaxMessageSize;

    // Uses bytes until one frame is complete (aResult hrText or hrClose) or the input ends (hrNone);
    // returns how many bytes it used.
    size_t Feed(const uint8_t* aData, size_t aCount, TResult& aResult);
    // The text of the frame just completed.
    std::string TakeText();
    void Reset();

private:
    enum TState { hsOutside, hsText, hsAfterFF, hsFailed };
    TState FState = hsOutside;
    std::string FText;
};

// Cuts raw TCP input into messages by an end-of-frame byte sequence:
//   eofScanNone        each read is one message;
//   eofScanLatestBytes reads gather until one ends with the sequence (judged on that read alone);
//   eofScanAllBytes    the gathered bytes are searched for the sequence; each match ends one message,
//                      the sequence included, and the rest is searched again.
// An empty sequence makes each read one message. A scanned message, and what is gathered towards one,
// is at most MaxMessageSize bytes long.
class TwynTCPFrameScanner {
public:
    TtcpEOFScanBuffer Mode = eofScanNone;
    TBytes EndOfFrame;
    int64_t MaxMessageSize = wynDefaultMaxMessageSize;

    // Takes one read; appends each message it completes to aMessages. False when the gathered bytes
    // would pass MaxMessageSize (nothing more is accepted then).
    bool Feed(const uint8_t* aData, size_t aCount, std::vector<TBytes>& aMessages);
    size_t Gathered() const { return FBuffer.size(); }
    // What is gathered goes, buffer and all.
    void Release() {
        TBytes().swap(FBuffer);
        FScanned = 0;
    }

private:
    TBytes FBuffer;
    size_t FScanned = 0; // FBuffer's bytes before this cannot start a match
    bool FFailed = false;
};

// True when the text holds CR or LF: such a value would split one header line into several.
bool HasLineBreak(const std::string& aText);

// The lines of a text, each without its line end (CR LF, CR and LF all end a line; a last line end
// opens no further line).
std::vector<std::string> SplitLines(const std::string& aText);

// The "data: " lines of one server-sent event that carries aText, each without its line end. Every line
// of the text is its own data line, whatever it starts with, so a text can never set another field. A
// browser joins data lines with LF and loses what it cannot tell apart; so a line ended by a lone CR
// ends with U+0010 'r', one ended by CR LF with U+0010 'R', and U+0010 itself is doubled. A text that
// ends in a line break gets its empty last line, so the break is kept. The built-in browser library
// undoes the marks; a text without CR and U+0010 arrives as sent with any event-stream reader.
std::vector<std::string> SSEDataLines(const std::string& aText);

} // namespace detail

// The client's traffic log that, with UnMaskFrames, records each frame as "[opcode] text" in place of the
// masked bytes on the wire.
class TwynWSIdLogFileClient : public TwynIdLogFileClient {
public:
    explicit TwynWSIdLogFileClient(TComponent* AOwner = nullptr) : TwynIdLogFileClient(AOwner) {
        FLiving.fetch_add(1, std::memory_order_acq_rel);
    }
    ~TwynWSIdLogFileClient() override { FLiving.fetch_sub(1, std::memory_order_acq_rel); }
    // Whether one lives in the process: without one no sent message can be logged, so the send path's
    // log hooks have nothing to look at and take no lock.
    static bool AnyLives() { return FLiving.load(std::memory_order_acquire) > 0; }
    bool UnMaskFrames = false;
    // False while a frame is being written (raw bytes then go unrecorded with UnMaskFrames).
    std::atomic<bool> FSentData{true};

protected:
    void LogSentData(const std::string& AText, const std::string& AData) override;

private:
    static inline std::atomic<int> FLiving{0};
};

// The per-connection intercept of TwynWSIdLogFileServer; records received messages decoded.
class TwynWSIdLogFileServerConnection : public detail::TwynIdLogFileServerConnection {
public:
    explicit TwynWSIdLogFileServerConnection(TComponent* AOwner = nullptr)
        : detail::TwynIdLogFileServerConnection(AOwner) {}
    bool UnMaskFrames = false;
    // One record through the server log: "IP:port <<-- date time: text" (credentials masked).
    void LogRecvDecodedString(const std::string& AText);
};

// The server's traffic log: every accepted connection gets a TwynWSIdLogFileServerConnection.
class TwynWSIdLogFileServer : public TwynIdLogFileServer {
public:
    explicit TwynWSIdLogFileServer(TComponent* AOwner = nullptr) : TwynIdLogFileServer(AOwner) {}
    bool UnMaskFrames = false;
    // Bound to this log with its LogTime, ReplaceCRLF and UnMaskFrames, active, told about AConnection.
    TOwned<TIdConnectionIntercept> Accept(TComponent* AConnection) override;
};

class TwynWSServerForwardBase : public TObject {};

// Where the server forwards HTTP requests it does not serve itself.
class TwynWSServerForwardHTTP : public TwynWSServerForwardBase {
public:
    ~TwynWSServerForwardHTTP() override;
    bool Enabled = false;
    std::string Document;
    std::string URL;
    // Created on first read; owned.
    TwynTCPTLS_Options& TLSOptions();
    // URL followed by Document.
    std::string GetForwardURL() const { return URL + Document; }

private:
    std::unique_ptr<TwynTCPTLS_Options> FTLSOptions;
};

class TwynWSConnection_Indy : public TwynWSConnection_Base_Indy {
public:
    ~TwynWSConnection_Indy() override;

    int32_t ReadTimeOut = 10; // ms the read loop waits for more bytes before it returns

    TIdTCPConnection* GetTCPConnection() const { return FTCPConnection.load(std::memory_order_acquire); }

    // A stream connection takes the addresses of the connection whose stream it is bound to.
    void CopyAddresses(TwynWSConnection_Indy& aFrom);

    // --- Byte primitives (through the bound connection's IO handler, or a stream connection's stream;
    // nothing when unbound).
    int64_t GetInputBufferSize() override;
    // aCount is cut to what is waiting (-1: all of it).
    void ReadBytes(TBytes& aBytes, int32_t aCount) override;
    bool ReadsInPlace() override { return true; }
    size_t ReadInPlace(size_t aMax, TInPlaceUse aUse, void* aContext) override;
    void WriteBytes(const TBytes& aBytes) override;
    void WriteLn(const std::string& aText) override;
    void WriteBufferOpen() override;
    void WriteBufferFlush() override;
    void WriteBufferClose() override;

    // The read loop: while bytes arrive (waiting up to BurstReadWait ms between them) and the connection
    // is open, one step of the transport's reader. Before the handshake is done it runs DoHandshake
    // instead. Protocol errors raise as the frame reader's do.
    virtual void DoReadData(bool aRequireMask);
    // The raw transports' gathered bytes go too.
    void ReleaseBuffers() override;

    // --- Writers other than RFC 6455 frames.
    void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
    void DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming, bool aCompressed) override;
    void DoPing(const std::string& aText) override;
    void SendCloseNotice(int32_t aCloseCode) override;
    // opText: 0x00, the text, 0xFF; opClose: 0xFF 0x00; nothing for other opcodes.
    virtual void WriteHixieFrame(const std::string& aText, TOpcode aOpCode);

    // --- The event stream. Texts go out as data lines only (detail::SSEDataLines); a binary message as
    // an event "binary" whose data is the Base64 of its bytes; a ping as an event "Ping"; a Close as an
    // event "close" whose data is the code, a blank and the reason, before the stream ends.
    using TwynWSConnection_Base_Indy::Close;
    void Close(int32_t aCloseCode, const std::string& aReason) override;
    // The browser's reconnect delay (a "retry" field, not a message).
    void WriteSSERetry(int32_t aMilliseconds);
    // Lines the event stream's head carries besides its own (the server's CORS answer); set before the
    // first event.
    std::vector<std::string> SSEHeadLines;

    // --- HTTP/1.1 answers, each sent in one piece. A header line, content type or URL holding CR or LF
    // raises TwynWSException before anything is sent. No Content-Length is added.
    // "200 OK" with the stream's bytes as body; the stream is freed, also on failure.
    virtual void WriteHTTPResponse(std::unique_ptr<TStream> aStream, const std::string& aContentType,
                                   int32_t aStreamIdentifier, const TStringList* aHeaders);
    virtual void WriteHTTPStatus(int32_t aCode, const std::string& aText, const TStringList* aHeaders);
    virtual void WriteHTTPRedirect(const std::string& aURL, const TStringList* aHeaders);

    // Drops the socket: marks the connection disconnected, frees the queued items (levels 2, 1, 0),
    // discards the write buffer and the input; then disconnects the TCP connection without notice to
    // the peer (or, when it is closed already and aCallOnDisconnectIfClosed, reports "disconnected"
    // through its OnStatus).
    // A writer that waits for the main lock behind another stalled in a send also waits for good.
    void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
    // Shuts the socket down in both directions without any lock: a thread blocked sending or reading on
    // it wakes with an error. The descriptor stays until the connection is disconnected.
    void AbortSocket();
    // Shuts the socket down when a writer has held the main lock beyond a short grace (stalled on a
    // peer that does not read); nothing otherwise. For owners about to wait for a thread that writes.
    void WakeStalledWriter();

protected:
    bool GetActive() override;
    std::string GetIP() override;
    std::string GetLocalIP() override;
    int32_t GetLocalPort() override;
    int32_t GetPort() override;
    TwsIPVersion GetIPVersion() override;
    bool HasSocket() override { return GetTCPConnection() != nullptr || StreamOpen(); }
    // A stream connection's WebSocket frames (an event stream takes nothing).
    void DoReadStream() override;
    void ClearInputBuffer() override;
    void DetachSocket() override {
        std::lock_guard<std::mutex> held(FSocketLock);
        FTCPConnection.store(nullptr, std::memory_order_release);
    }
    // Takes the main lock before sending the close frame, then bounds the send by CloseTimeout.
    void WriteCloseFrame(int32_t aCloseCode, const std::string& aReason) override;
    void DoHTTP2SetWriteTimeout(int32_t aMilliseconds) override;

    virtual void DoBeforeWrite();
    virtual void DoAfterWrite();
    virtual void DoAfterRead() {}
    // How long the read loop waits for more bytes once it has read what came (ms; < 0: it returns at
    // once, for a caller whose next pass waits for the socket itself).
    virtual int32_t BurstReadWait() { return ReadTimeOut; }
    void DoLogRecvMessage(TOpcode aOpCode, const uint8_t* aData, size_t aCount) override;
    void DoLogSentText(TOpcode aOpCode, const std::string& aText) override;
    void DoLogSentStream(TOpcode aOpCode, const uint8_t* aData, size_t aCount) override;

    std::string FAltSvc; // an Alt-Svc value for the 200 answers; none when empty

private:
    // Takes the main lock. A holder stalled in a send to a peer that does not read would keep it for
    // good: after a short grace the socket is shut down, so that its send fails and it lets go.
    void EnterCSWakingWriter();

    friend void BindWSConnectionTCP(TwynWSConnection_Indy* aConnection, TIdTCPConnection* aTCPConnection);

    TIdIOHandler* Handler() const;
    // Reads the addresses from the binding the first time they can be had.
    void TakeAddresses();
    void ReadRawTCP();
    void ReadHixie76();
    // One message of a framing-less transport: open, write, flush, close, under the main lock. Socket
    // errors raise TwynWSException "Error writing message %s." (a reset marks the connection
    // disconnected).
    void WriteRaw(const uint8_t* aData, size_t aCount);
    // One event: the head first when it has not gone out yet, then the lines and the empty line that
    // dispatches the event.
    void WriteSSE(const std::vector<std::string>& aLines);
    void WriteHTTPLines(const std::vector<std::string>& aLines, TStream* aBody);

    std::atomic<TIdTCPConnection*> FTCPConnection{nullptr};
    std::mutex
        FSocketLock; // held by AbortSocket and DetachSocket, so that no abort outlives the socket; a leaf
    std::mutex FAddressLock;    // the addresses below; a leaf
    bool FAddressTaken = false; // FAddressLock
    detail::TwynHixie76Reader FHixie;
    detail::TwynTCPFrameScanner FScanner;
    TBytes FReadChunk;
    bool FSSEHeadSent = false; // main lock
    std::atomic<bool> FHixieCloseSent{false};
};

// Binds the connection to the TCP connection (nothing for a null connection) and, when one is given,
// reads the addresses once so that they outlive the socket.
void BindWSConnectionTCP(TwynWSConnection_Indy* aConnection, TIdTCPConnection* aTCPConnection);

// A 200 answer with the text as body.
void SendHTTPTextResponse(TwynWSConnection_Indy* aConnection, const std::string& aText,
                          const std::string& aContentType, int32_t aStreamIdentifier,
                          const TStringList* aHeaders);

// The server's Hixie-76 handshake answer: MD5 over the two key numbers (the key's digits read as one
// number, divided by its count of spaces, as 8 hex digits) and the 8 key bytes given as hex. Raises
// TwynWSException "Error decoding sec-webSocket-key." for a key without spaces or whose digits pass
// 32 bits.
TBytes ComputeHixie76Response(const std::string& aKey1, const std::string& aKey2,
                              const std::string& aKey3Hex);

} // namespace wyn
