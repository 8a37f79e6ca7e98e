// The RFC 6455 frame codec of a connection: a resumable frame reader fed any split of the byte stream,
// the message assembly with every protocol check (close codes, control frames, fragments, UTF-8, size
// limits), inflation of compressed messages, ping/pong matching, and the frame writers with masking,
// fragmenting and compression; the close and disconnect rules; the opening handshake's accept key.
//
// One reading thread runs ReadFrame; writers may run on any thread and serialize on the connection's main
// lock, which also guards the compression state. Protocol errors close with their code and, with
// RaiseDisconnectExceptions, raise TwynWSException with their text out of the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "websocket/wynWebSocket_Classes.h"
#include "websocket/wynWebSocket_Classes_HTTP2.h"

namespace wyn {

namespace detail {

// Why a connection is closed by the codec; one text and close code each (ReasonText, ReasonCloseCode).
enum class TwynWSReason {
    None,
    UnfragmentedAfterContinuation,
    TextAfterContinuation,
    BinaryAfterContinuation,
    InvalidOpcode,
    RsvWithoutExtension,
    FragmentedControl,
    NotMasked,
    ControlTooLong,
    LengthTopBit,
    InvalidCloseLength,
    InvalidCloseCode,
    InvalidUTF8,
    TooBig,
    RsvNotNegotiated,
    Masked,
    Count, // not a reason: the number of them
};
const char* ReasonText(TwynWSReason aReason);
int32_t ReasonCloseCode(TwynWSReason aReason);

// The close codes a peer may send: 1000-1003, 1007-1011, 3000-4999.
bool IsValidReceivedCloseCode(int32_t aCode);
// The close codes this side may put in a close frame: the ones defined for use on the wire (1000-1003,
// 1007-1014) and those of libraries and applications (3000-4999). 1004 is reserved; 1005, 1006 and
// 1015 stand for "no code", "no close frame" and "TLS failure" and never travel; 1016-2999 are
// unassigned.
bool IsSendableCloseCode(int32_t aCode);
// The longest close reason: a close frame's payload is at most 125 bytes, 2 of them the code.
constexpr size_t kMaxCloseReasonBytes = 123;
// Raises TwynWSException for a code IsSendableCloseCode refuses, or a reason longer than
// kMaxCloseReasonBytes or not UTF-8.
void CheckCloseArguments(int32_t aCode, const std::string& aReason);

// XORs with the key, starting at key byte aOffset mod 4; in place, or while copying.
void MaskBytes(uint8_t* aData, size_t aCount, const uint8_t aKey[4], size_t aOffset = 0);
void MaskCopy(uint8_t* aDest, const uint8_t* aSource, size_t aCount, const uint8_t aKey[4],
              size_t aOffset = 0);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF, nothing truncated: a lone
// lead byte at the end, 0xF4 included, is a cut character).
bool IsValidUTF8(const uint8_t* aData, size_t aCount);

// The same rules applied to a text as its pieces arrive: Feed takes each piece and fails on the first
// byte that cannot belong to well-formed UTF-8, carrying a character cut between pieces over to the next
// one; Complete tells, once the last piece is in, whether the text ends between characters. Reset
// starts the next text.
class TwynUTF8Validator {
public:
    // False at the first invalid byte; every later call is false too, until Reset.
    bool Feed(const uint8_t* aData, size_t aCount);
    bool Complete() const;
    bool Failed() const { return FFailed; }
    void Reset() { *this = TwynUTF8Validator(); }

private:
    uint8_t FLead = 0;    // lead byte of the character cut short; 0 when none is
    uint8_t FPending = 0; // continuation bytes it still needs
    uint8_t FSeen = 0;    // continuation bytes of it already in
    bool FFailed = false;
};

// Four bytes from the system's random source (buffered per thread).
void RandomMaskKey(uint8_t aKey[4]);

struct TwynWSFrameHeader {
    uint8_t First = 0; // FIN, RSV and opcode bits as received
    TOpcode OpCode = opNone;
    bool Fin = false;
    bool Masked = false;
    uint8_t Mask[4] = {};
    uint64_t Length = 0;
};

// Reads one frame at a time from any split of the input. It judges what a frame shows (opcode, RSV bits,
// masking, control frame rules, length form); OnHeader lets the owner add its own rules before any
// payload is buffered. After an error it refuses all further input.
class TwynWSFrameReader {
public:
    // Where RSV1 may stand: nowhere (no extension), on the first frame of a data message
    // (permessage-deflate), or on any data frame (x-webkit-deflate-frame marks each frame). RSV2 and RSV3
    // are never agreed, and control frames are never compressed.
    enum TRsv1Rule { rsv1Never, rsv1FirstFrame, rsv1EveryDataFrame };
    bool RequireMask = false; // a server requires masked frames
    bool RefuseMask = false;  // a client refuses them
    TRsv1Rule Rsv1 = rsv1Never;
    int64_t MaxFrameSize = wynDefaultMaxMessageSize; // longer frames fail as too big
    // Called once a header is complete; a reason other than None fails the frame.
    std::function<TwynWSReason(const TwynWSFrameHeader&)> OnHeader;
    // Where OnHeader points it at a validator, the frame's payload goes through it as it arrives and the
    // first invalid byte fails the frame (InvalidUTF8) without waiting for the rest. Cleared before
    // every header.
    TwynUTF8Validator* UTF8 = nullptr;
    // Where OnHeader sets it, the payload goes into Text() instead of Payload(): a text that is a whole
    // message in one frame becomes the message's string as it is unmasked. Cleared before every header.
    bool IntoText = false;

    // Uses bytes of the current frame and returns how many; stops once a frame is complete (Ready).
    size_t Feed(const uint8_t* aData, size_t aCount);
    bool Ready() const { return FState == rsReady; }
    TwynWSReason Error() const { return FError; }
    const TwynWSFrameHeader& Header() const { return FHeader; }
    // The complete frame's payload, unmasked; the owner may take it (swap) before Next.
    TBytes& Payload() { return FPayload; }
    // The payload of a frame read IntoText; the owner may take it (move) before Next.
    std::string& Text() { return FText; }
    // Starts the next frame.
    void Next();

private:
    enum TState { rsHeader, rsPayload, rsReady, rsFailed };
    TwynWSReason CheckFirstByte(uint8_t aByte) const;
    // Parses a complete header; false when it fails.
    bool ParseHeader(const uint8_t* aHead);
    // Bytes the header has, once its first two are known (2 to 14).
    static size_t HeaderSize(const uint8_t* aHead);
    bool Fail(TwynWSReason aReason);

    TState FState = rsHeader;
    TwynWSReason FError = TwynWSReason::None;
    uint8_t FHead[14] = {};
    size_t FHeadLen = 0;
    TwynWSFrameHeader FHeader;
    TBytes FPayload;
    std::string FText;
    uint64_t FPayloadDone = 0;
};

} // namespace detail

// One ping sent and not yet answered.
struct TwynPing {
    TDateTime Date = 0;
    std::string Text;
};

// The pings in flight, shared by the writer that sends them and the reader that takes the pongs.
class TwynThreadListQueuePings {
public:
    void Add(const std::string& aText, TDateTime aDate);
    // Removes the first ping with that text; false when the pong answers none. aInFlight tells whether
    // any ping was waiting.
    bool Answer(const std::string& aText, bool& aInFlight);
    size_t Count();

private:
    std::mutex FLock;
    std::vector<TwynPing> FPings; // FLock
};

// The reader's state for one data message: its kind (opNone while none is open), whether it is
// compressed as a whole and so inflated only once complete, and the payload gathered so far.
struct TwynWSMsg {
    TOpcode OpCode = opNone;
    bool Compressed = false;
    TBytes Payload;

    bool Open() const { return OpCode != opNone; }
    void Clear() {
        OpCode = opNone;
        Compressed = false;
        Payload.clear();
    }
};

// "Sec-WebSocket-Accept" for a "Sec-WebSocket-Key": Base64 of the SHA-1 of the key and the protocol's GUID.
std::string ComputeWebSocketAccept(const std::string& aKey);

// How long, in ms, a connection that sent its close frame waits for the peer's close before it drops
// the socket all the same.
constexpr int32_t wynDefaultCloseTimeout = 5000;

// The frame layer of every RFC 6455 connection; the byte primitives come from the transport below.
class TwynWSConnection_Base_Indy : public TwynWSConnection_Base_HTTP2 {
public:
    TwynWSConnection_Base_Indy();
    ~TwynWSConnection_Base_Indy() override;

    // The largest frame and message (also once inflated) accepted; beyond it the connection closes with
    // 1009. Client and server copy it from their options.
    int64_t MaxMessageSize = wynDefaultMaxMessageSize;
    // How long Close waits for the peer's close frame (ms); also the bound of the close frame's own
    // send. Client and server copy it from their options.
    int32_t CloseTimeout = wynDefaultCloseTimeout;

    // Reads the bytes waiting (at most FReadBufferSize) and handles every frame they complete.
    // aRequireMask on the server side.
    void ReadFrame(bool aRequireMask);

    // --- Writing and closing (reached through WriteData, Ping, Close, Disconnect).
    void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
    void DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming, bool aCompressed) override;
    void DoPing(const std::string& aText) override;
    void Disconnect() override;
    // A code that IsSendableCloseCode refuses raises TwynWSException and leaves the connection as it was.
    void Disconnect(int32_t aCloseCode) override;
    void SendCloseNotice(int32_t aCloseCode) override;
    // Close starts the close handshake: the close frame goes out, no data frame follows it, and the
    // read loop goes on until the peer's close frame arrives (then the socket goes, and CloseCode and
    // CloseReason hold what the peer sent) or CloseTimeout runs out (DropIfCloseTimedOut).
    void Close() override;
    void Close(int32_t aCloseCode) override;
    // A code that IsSendableCloseCode refuses, or a reason longer than kMaxCloseReasonBytes or not
    // UTF-8, raises TwynWSException and sends nothing. The reason goes in the close frame after the code
    // (RFC 6455, RFC 8441) or in the event stream's event "close"; the other transports have no place
    // for it.
    void Close(int32_t aCloseCode, const std::string& aReason) override;
    void DisconnectHook() override;
    // Our close frame has gone out (Close, a disconnect's notice, or the answer to the peer's close).
    bool CloseSent() const { return FCloseSent.load(); }
    // Close has waited CloseTimeout for the peer's answer: the socket goes with CloseCode 1006 (no close
    // frame came). True when it did; for the thread that watches the connection.
    bool DropIfCloseTimedOut();
    // Steady-clock milliseconds at which a close under way stops waiting for its answer; 0 when none is.
    int64_t CloseDeadline() const { return FCloseDeadline.load(); }

    // Frame writers: one frame; a message cut into aSize pieces (aContinuing: every piece a continuation).
    // aCompressed: the payload is compressed already (RSV1 on the message's first frame).
    virtual void WriteTextFrame(const std::string& aText, TOpcode aOpCode, bool aNotFinal);
    virtual void WriteStreamFrame(TStream* aStream, TOpcode aOpCode, bool aNotFinal,
                                  bool aCompressed = false);
    virtual void WriteTextFragments(const std::string& aText, TOpcode aOpCode, bool aContinuing,
                                    int32_t aSize);
    virtual void WriteStreamFragments(TStream* aStream, TOpcode aOpCode, bool aContinuing, int32_t aSize,
                                      bool aCompressed = false);

    // Pings sent and not yet answered.
    size_t PendingPings();

    // The frame being read, the message being gathered and the write buffer go too.
    void ReleaseBuffers() override;

protected:
    virtual bool HasSocket() = 0;
    // Sends the close notice (with CleanDisconnect, or always with aNotifyPeer: when answering a received
    // close or failing the connection on a protocol error) and drops the socket; then raises aMessage
    // (when given and RaiseDisconnectExceptions).
    virtual void DoDisconnect(const char* aMessage, int32_t aCloseCode, bool aNotifyPeer = false);
    virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
    virtual void ClearInputBuffer() = 0;
    virtual void DoHandshake() = 0;
    // Recorded traffic for the log intercepts; nothing here.
    virtual void DoLogRecvMessage(TOpcode, const uint8_t*, size_t) {}
    virtual void DoLogSentText(TOpcode, const std::string&) {}
    // The bytes of a binary message sent; a view, so that nothing is copied when no log records it.
    virtual void DoLogSentStream(TOpcode, const uint8_t*, size_t) {}
    // The masking key of the next frame; from the system's random source.
    virtual void NextMaskKey(uint8_t aKey[4]);

    // Sends one frame (header, key, masked payload) in one write, under the main lock. Raises
    // TwynWSException "Error writing message %s."; a reset peer also marks the connection disconnected.
    void WriteFrame(TOpcode aOpCode, bool aNotFinal, bool aRsv1, const uint8_t* aPayload, size_t aCount);
    void WritePieces(const uint8_t* aData, size_t aCount, TOpcode aOpCode, bool aContinuing, size_t aSize,
                     bool aRsv1);
    void WriteDeflatedPieces(const uint8_t* aData, size_t aCount, TOpcode aOpCode, bool aContinuing,
                             size_t aSize);
    // The connection's one close frame (a negative code: an empty one); nothing once it has gone out.
    // Transports bound its wait for the main lock and its send.
    virtual void WriteCloseFrame(int32_t aCloseCode, const std::string& aReason);

    int32_t FReadBufferSize = 16384;        // bytes read per ReadFrame
    std::atomic<bool> FDoDisconnect{false}; // a disconnect is under way

private:
    detail::TwynWSReason CheckHeader(const detail::TwynWSFrameHeader& aHeader);
    // The reader's step over bytes that lie in the transport's buffer: fed until a frame is complete.
    static size_t FeedInPlace(void* aReader, const uint8_t* aData, size_t aCount);
    // A complete frame is handled; false when the connection went meanwhile (reading stops).
    bool FrameDone();
    void HandleFrame();
    void HandleControl(const detail::TwynWSFrameHeader& aHeader, TBytes& aPayload);
    void DeliverMessage();
    // Inflates aData in place with aExtension within what the message may still grow by; false when it
    // failed, after the connection was closed with 1009 (too big) or 1007 (not deflate data).
    bool Inflate(TwynWSExtension_Base& aExtension, TBytes& aData, int64_t aLimit);
    // The step both share: aInflate runs under the main lock, which guards the compression state; its
    // failures close the connection as Inflate says.
    template <class F> bool Inflating(F&& aInflate);
    void Fail(detail::TwynWSReason aReason);
    bool Compressing() { return Extensions().Compression(); }
    // The step every frame writer shares for a message it compresses: compress it whole, then send it as
    // one frame (aPieceSize 0) or cut into aPieceSize pieces, RSV1 on the first, all in one hold.
    void WriteCompressed(const uint8_t* aData, size_t aCount, TOpcode aOpCode, size_t aPieceSize);

    detail::TwynWSFrameReader FReader;
    // The text message being read, checked frame by frame as its bytes arrive (or as each compressed
    // frame inflates); a message compressed as a whole is checked once inflated.
    detail::TwynUTF8Validator FUTF8;
    bool FCheckingText = false; // FUTF8 follows the message being gathered
    TBytes FReadChunk;
    TwynWSMsg FWSMessage; // the data message being gathered
    TBytes FWriteBuffer;  // main lock
    TwynThreadListQueuePings FQueuePingList;
    std::atomic<bool> FCloseSent{false};
    // Steady-clock ms after which a Close stops waiting for the peer's close; 0 when none is under way.
    std::atomic<int64_t> FCloseDeadline{0};
};

} // namespace wyn
