// The HTTP/2 link of the connection class chain: a server connection that recognized the HTTP/2 preface
// (transport trpHTTP2) speaks HTTP/2 through this level. It owns a reading framer (h2frServerRead) and a
// writing framer (h2frServerWrite), answers the peer's SETTINGS and PING at once, moves the send windows
// on WINDOW_UPDATE, holds the rule that the first frame must be SETTINGS, turns completed request streams
// into OnHTTP2Request, writes responses and push promises, and answers protocol errors with GOAWAY (and
// a disconnect) or RST_STREAM (reading goes on).
//
// Threads and locks. The reading thread runs DoHTTP2Read; responses are written by any thread. Both
// framers, their frame objects, stream lists and HPACK state are used only under the connection's main
// lock: every fill-encode-write holds it, and so does the reader while it feeds bytes to its framer (its
// reactions write from there). OnHTTP2Request runs on the reading thread after the lock is released, so
// a handler may answer from any thread. A writer called with stream 0 while OnHTTP2Request runs on its
// thread answers that request's stream. Lock order: the main lock first, then the writing framer's send
// queue lock (TwynHTTP2_Write_Data_Frames), which is held while queued DATA goes out through
// DoHTTP2WriteBytes and so takes the main lock again; that is safe only because every path into the
// queue holds the main lock already.
//
// Streams that are connections of their own (server). An accepted extended CONNECT stream, and an event
// stream, is served by a connection object of its own bound to the stream (OpenStreamConnection): its
// writes go as DATA on the stream through this connection's writer, under this connection's main lock
// and within the stream's flow-control windows; what the peer sends on the stream is handed to its
// reader on this connection's reading thread, after this connection's main lock is released. Any
// number of them share the connection with ordinary requests, within the stream limit. A stream
// connection's end closes its stream alone (END_STREAM after a closing handshake, RST_STREAM CANCEL for
// an abort); the end of this connection ends all of them (EndStreamConnections). Each end is reported
// once through the stream connection's OnStreamEnded, on a thread where its reader is not running. The
// server offers extended CONNECT by setting EnableConnectProtocol in GetHTTP2FrameWrite().Frame_Settings()
// before DoHTTP2WriteSettings. Lock order: a stream connection's main lock, then this connection's main
// lock, then FStreamsLock.
//
// A client (HTTP2ClientSide set before first use, transport trpRFC8441) writes WriteHTTP2Preface, then
// DoHTTP2WriteSettings (which leaves it not Enabled), then WriteRFC8441Connect with its header lines; its
// handshake step feeds what arrives to DoHTTP2Read until RFC8441AnswerStatus is set: a 200 has begun the
// stream (BeginRFC8441Stream), and the handshake enables the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http2/wynHTTP2_Frame.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "websocket/wynWebSocket_Classes.h"

namespace wyn {

class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

// A request stream completed (aStreamIdentifierPush 0), or a pushed request to answer on the promised
// stream aStreamIdentifierPush (aStreamIdentifierRequest 0). aHeaders: name=value lines; Bytes: the body
// (empty without DATA); aPostStream: a body stream of the owner's, nil without one.
using TwynWSHTTP2RequestEvent = std::function<void(TwynWSConnection* aConnection, const TStringList& aHeaders,
                                                   const TBytes& Bytes, int32_t aStreamIdentifierRequest,
                                                   int32_t aStreamIdentifierPush, TStream* aPostStream)>;

// The streams a server lets a peer have open at once unless the server's SETTINGS say otherwise
// (GetHTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams before DoHTTP2WriteSettings).
constexpr int32_t kHTTP2MaxConcurrentStreams = 100;
// The default HTTP2MaxQueuedBytes.
constexpr int64_t kHTTP2MaxQueuedBytes = int64_t(16) << 20;
// The default HTTP2WriteTimeout, ms.
constexpr int32_t kHTTP2WriteTimeout = 30000;

class TwynWSConnection_Base_HTTP2 : public TwynWSConnection_Abstract {
public:
    TwynWSConnection_Base_HTTP2();
    ~TwynWSConnection_Base_HTTP2() override;

    // The framers, created on first use with their roles and events wired. Use them only under the
    // connection's main lock.
    TwynHTTP2_Frame& GetHTTP2FrameRead();
    TwynHTTP2_Frame& GetHTTP2FrameWrite();

    bool SettingsReceived() const { return FSettingsReceived.load(); }
    bool SettingsSent() const { return FSettingsSent.load(); }
    // The peer's ENABLE_PUSH (true until its SETTINGS say otherwise).
    bool PeerEnablePush() const { return FPeerEnablePush.load(); }

    // --- Writing bytes and stream identifiers.
    virtual void DoHTTP2WriteBytes(TObject* Sender, const TBytes& aBytes);
    virtual void DoHTTP2RequestPromisedStreamId(TObject* Sender, int32_t& aStreamIdentifier);
    // GOAWAY with the code and debug text, then a disconnect.
    virtual void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);

    // --- Reactions to the reading framer's events (reading thread, main lock held).
    virtual void DoHTTP2ReadStreamResponse(TObject* Sender, const TwynHTTP2_StreamResponse& aStreamResponse);
    virtual void DoHTTP2ReadFrameSettings(TObject* Sender, TwynHTTP2_Frame_Settings& aFrame);
    virtual void DoHTTP2ReadFramePing(TObject* Sender, TwynHTTP2_Frame_Ping& aFrame);
    virtual void DoHTTP2ReadFrameWindowUpdate(TObject* Sender, TwynHTTP2_Frame_WindowUpdate& aFrame);
    virtual void DoHTTP2ReadFrameHeaders(TObject* Sender, TwynHTTP2_Frame_Headers& aFrame);
    virtual void DoHTTP2ReadFrameData(TObject* Sender, TwynHTTP2_Frame_Data& aFrame);
    virtual void DoHTTP2ReadFramePriority(TObject* Sender, TwynHTTP2_Frame_Priority& aFrame);
    virtual void DoHTTP2ReadFramePushPromise(TObject* Sender, TwynHTTP2_Frame_PushPromise& aFrame);
    virtual void DoHTTP2ReadFrameGoAway(TObject* Sender, TwynHTTP2_Frame_GoAway& aFrame);
    virtual void DoHTTP2ReadFrameContinuation(TObject* Sender, TwynHTTP2_Frame_Continuation& aFrame);

    // --- The server's side.
    // Our SETTINGS; a server connection is Enabled and OnUpdate(1) runs.
    virtual void DoHTTP2WriteSettings();
    // The server's response objects: HEADERS on aStreamIdentifierPush when above 0 (else on the request's
    // stream), each path of aPushPromises (may be null) promised before the frame that ends the stream,
    // then the content as DATA. A content stream the response frees is taken over by the send queue and
    // read only as the peer's windows open (a file is never held whole); it goes with the stream.
    virtual void WriteHTTP2Response(TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo,
                                    int32_t aStreamIdentifierPush, int32_t aStreamIdentifierRequest,
                                    const TStrings* aPushPromises);
    virtual void WriteHTTP2Text(const std::string& aText, const std::string& aContentType,
                                int32_t aStreamIdentifier, const TStringList* aHeaders);
    virtual void WriteHTTP2Redirect(const std::string& aURL, const TStringList* aHeaders,
                                    int32_t aStreamIdentifier);
    // 200 with the whole stream as body (the stream stays the caller's).
    virtual void WriteHTTP2Response200(TStream* aStream, const std::string& aContentType,
                                       int32_t aStreamIdentifier, const TStringList* aHeaders);
    // The status alone, ending the stream; aText is not sent.
    virtual void WriteHTTP2Status(int32_t aCode, const std::string& aText, int32_t aStreamIdentifier);
    // A PUSH_PROMISE for GET aPath on the stream of the HEADERS just written; nothing when the peer
    // refuses pushes. The promised request is raised later by DoHTTP2SendPendingPushes.
    virtual void DoHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority);
    virtual void DoHTTP2PushRequest(int32_t aStreamIdentifier);
    // Reads every waiting byte into the reading framer, raises the requests it completed, and answers
    // HTTP/2 errors (GOAWAY or RST_STREAM). An unsupported authorization scheme raised by a handler is
    // answered with 401 on its request's stream and raised again.
    virtual void DoHTTP2Read();
    // Raises the promised requests still pending (once at a time).
    void DoHTTP2SendPendingPushes();
    // A PING without ACK carrying the first 8 bytes of aText.
    void WriteHTTP2Ping(const std::string& aText);

    // --- Stream connections (server).
    // Answers aStreamIdentifier with aHeaders ("name: value", ":status" first; the server line is
    // added) without END_STREAM, and binds aConnection to the stream (enabled, transport kept as set:
    // trpRFC8441 or trpSSE). A stream already closed for sending is refused with TwynWSException and
    // nothing is bound. aConnection must not be bound yet; this connection must be held by a shared
    // pointer.
    void OpenStreamConnection(int32_t aStreamIdentifier,
                              const std::shared_ptr<TwynWSConnection_Base_HTTP2>& aConnection,
                              const TStrings& aHeaders);
    // The extended CONNECT answered with 200 and aHeaders (further lines, such as the chosen
    // sub-protocol), aConnection carrying the WebSocket (its transport becomes trpRFC8441).
    void AcceptRFC8441Stream(int32_t aStreamIdentifier,
                             const std::shared_ptr<TwynWSConnection_Base_HTTP2>& aConnection,
                             const TStrings* aHeaders = nullptr);
    // The stream connections bound now (any thread).
    void StreamConnections(std::vector<std::shared_ptr<TwynWSConnection_Base_HTTP2>>& aTarget);
    // This connection has ended: every stream connection ends with it (reported through their
    // OnStreamEnded). On the connection's own thread, before its buffers go.
    void EndStreamConnections();
    // Bound to a stream of another connection, and which.
    bool StreamBound() const { return FBoundStream != 0; }
    int32_t BoundStream() const { return FBoundStream; }
    // A stream connection has ended (once), on a thread where its reader is not running.
    std::function<void(TwynWSConnection* aConnection)> OnStreamEnded;
    // Its reader failed (a protocol error raised with RaiseDisconnectExceptions, on the owner's reading
    // thread); the owner and its other streams go on.
    std::function<void(TwynWSConnection* aConnection, const Exception& E)> OnStreamReadError;

    // Either side: carry WebSocket frames as DATA on aStreamIdentifier (transport trpRFC8441); no answer
    // is written.
    void BeginRFC8441Stream(int32_t aStreamIdentifier);
    int32_t RFC8441StreamIdentifier() const { return FRFC8441Stream.load(); }
    // HTTP/2 frames carry this connection's HTTP answers.
    bool SpeaksHTTP2() const { return Transport() == trpHTTP2; }
    // Client (HTTP2ClientSide): the connection preface, written as it is.
    void WriteHTTP2Preface();
    // Client: HEADERS with the lines ("name: value", pseudo-headers first) on a new stream, left open;
    // returns the stream. Its answer sets RFC8441AnswerStatus, and a 200 begins the stream.
    int32_t WriteRFC8441Connect(const TStrings& aHeaderLines);
    // Client: the status of the answer to WriteRFC8441Connect; 0 until it has come.
    int32_t RFC8441AnswerStatus() const { return FRFC8441AnswerStatus.load(); }
    // Client: copies the header list (name=value) of that answer into aTarget.
    void RFC8441AnswerHeaders(TStrings& aTarget);
    // The peer has sent its SETTINGS (not just an acknowledgement of ours), and whether they offer
    // extended CONNECT (ENABLE_CONNECT_PROTOCOL = 1).
    bool PeerSettingsReceived() const { return FPeerSettingsReceived.load(); }
    bool PeerEnableConnectProtocol() const { return FPeerEnableConnectProtocol.load(); }
    // The peer has sent a GOAWAY, or (client) reset the stream of our extended CONNECT before answering.
    bool PeerGoAway() const { return FPeerGoAway.load(); }
    bool RFC8441ConnectReset() const { return FRFC8441ConnectReset.load(); }

    // The framers (with their streams, queues and HPACK tables), the requests not raised and the
    // gathered bytes go too.
    void ReleaseBuffers() override;

    // The roles the framers are made with (set before first use): a server's by default.
    bool HTTP2ClientSide = false;
    // Octets of DATA waiting for the peer's windows beyond which new requests are refused
    // (RST_STREAM REFUSED_STREAM) before a handler sees them.
    int64_t HTTP2MaxQueuedBytes = kHTTP2MaxQueuedBytes;
    // A server's write that the peer takes nothing of for this long fails (and the connection ends)
    // instead of waiting for ever; 0 waits. Applied by DoHTTP2WriteSettings.
    int32_t HTTP2WriteTimeout = kHTTP2WriteTimeout;

    TwynWSHTTP2RequestEvent OnHTTP2Request;
    // A request that came with a body stream of the owner's has been raised (or its raise failed): the
    // owner may let go of the stream.
    std::function<void(TwynWSConnection* aConnection, TStream* aPostStream)> OnHTTP2PostStreamRaised;

protected:
    // Gives the connection's socket a send time-out (ms): a write the peer takes nothing of for that
    // long fails. The connection classes that own a socket apply it.
    virtual void DoHTTP2SetWriteTimeout(int32_t) {}
    // True while the WebSocket reader drains the stream's DATA: the byte primitives then read
    // RFC8441Input instead of the socket (reading thread).
    bool RFC8441Reading() const { return FRFC8441Reading; }
    TBytes& RFC8441Input() { return FRFC8441Chunk; }
    // Stream bytes wait for the WebSocket reader (the read loop goes on for them).
    bool RFC8441InputWaiting();
    // True when bytes written now are WebSocket bytes that go as DATA on the stream (main lock held).
    bool RFC8441Wraps() const;
    // Sends WebSocket bytes as DATA on the stream (main lock held); TwynWSException without a stream.
    void WriteRFC8441Data(const TBytes& aBytes);
    // A stream connection's stream ends: END_STREAM after a closing handshake (RST_STREAM CANCEL for
    // aAbort), unless it is closed for sending already; then its end is reported. Nothing for a
    // connection that is not bound to a stream.
    void EndRFC8441Stream(bool aAbort);
    // Stream connection: its stream is bound and has not ended.
    bool StreamOpen() const { return StreamBound() && !FStreamEnded.load(); }
    // Stream connection: sends the bytes as DATA on its stream; TwynWSException once it is closed.
    void WriteStreamBytes(const TBytes& aBytes);
    // Stream connection: what the peer sent on the stream is read (its reader; nothing here).
    virtual void DoReadStream() {}
    // Runs aReadFrames while stream bytes wait for the WebSocket reader (reading thread).
    void DrainRFC8441(const std::function<void()>& aReadFrames);
    // One step of the trpRFC8441 read loop: DoHTTP2Read, then aReadFrames while stream bytes are waiting.
    void ReadRFC8441(const std::function<void()>& aReadFrames);
    // The HTTP/2 error code a Close(aCloseCode) sends in its GOAWAY.
    static Th2ErrorCodes GoAwayCodeOfClose(int32_t aCloseCode);

private:
    struct TPendingRequest {
        TStringList Headers;
        TBytes Bytes;
        int32_t StreamIdentifier = 0;
        TStream* PostStream = nullptr;
    };
    void CheckFirstFrame(Th2FrameType aFrameType);
    // GOAWAY with the code and text, and what was gathered goes out with it; no disconnect.
    void WriteGoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);
    void HandleHTTP2Exception(const TwynHTTP2Exception& e);
    void RaisePendingRequests();
    void RaiseRequest(const TStringList& aHeaders, const TBytes& aBytes, int32_t aRequest, int32_t aPush,
                      TStream* aPostStream);
    // The stream an answer goes on: aStreamIdentifier, or for 0 the request being raised on this thread.
    int32_t AnswerStream(int32_t aStreamIdentifier) const;
    // False, writing nothing, on a stream closed for sending (reset either way, or its end sent or
    // queued).
    bool WriteHeaders(int32_t aStreamIdentifier, bool aEndStream);
    bool ClosedForSending(int32_t aStreamIdentifier);
    void PutHeaders(int32_t aStreamIdentifier, bool aEndStream);
    void WriteBody(int32_t aStreamIdentifier, int32_t aStreamIdentifierRequest, TStream* aStream);
    void WriteBody(int32_t aStreamIdentifier, int32_t aStreamIdentifierRequest,
                   std::shared_ptr<TwynHTTP2_DataSource> aSource);
    void StreamSendEnded(int32_t aStreamIdentifier);
    void ReadRFC8441Fragment(int32_t aStreamIdentifier, const TBytes& aBytes);
    using TStreamConnectionPtr = std::shared_ptr<TwynWSConnection_Base_HTTP2>;
    TStreamConnectionPtr StreamConnection(int32_t aStreamIdentifier);
    // The stream connection's end on this connection: its stream is ended (or reset), it is let go and
    // its end reported.
    void EndStreamOf(TwynWSConnection_Base_HTTP2* aConnection, bool aAbort);
    // Sends a stream connection's bytes as DATA on its stream; TwynWSException once it is closed.
    void WriteStreamData(TwynWSConnection_Base_HTTP2* aConnection, const TBytes& aBytes);
    // Reads what waits for the stream connections, and ends those whose peer ended (FStreamsRead held).
    void ReadStreamConnections();
    // Reports the ended stream connections: here when their reader is not running, else the reader
    // does it when it is done.
    void FinishEndedStreams();
    void FinishEndedStreamsLocked();
    // Sends the frames the reading thread gathered (main lock held).
    void WriteGathered();
    class TGatherWrites;

    std::atomic<bool> FSettingsReceived{false};
    std::atomic<bool> FSettingsSent{false};
    std::atomic<bool> FPeerEnablePush{true};
    std::atomic<bool> FPeerSettingsReceived{false};
    std::atomic<bool> FPeerEnableConnectProtocol{false};
    std::atomic<bool> FPeerGoAway{false};
    std::atomic<bool> FRFC8441ConnectReset{false};
    TStringList FRFC8441AnswerHeaders; // main lock
    std::unique_ptr<TwynHTTP2_Frame> FHTTP2FrameRead, FHTTP2FrameWrite;
    bool FHTTP2PushPromiseSending = false;                         // reading thread
    std::unique_ptr<TStringList> FHTTP2PushPromisePendingRequests; // main lock
    std::deque<std::unique_ptr<TPendingRequest>> FPendingRequests; // main lock
    int32_t FLastPeerStream = 0;                                   // main lock
    int32_t FWrittenHeadersStream = 0;                             // main lock
    int32_t FAuthFailStream = 0;                                   // reading thread
    // What an extended CONNECT may send before it is answered.
    static constexpr size_t kRFC8441EarlyDataLimit = 65536;
    std::atomic<int32_t> FRFC8441Stream{0};
    // Extended CONNECT streams not answered yet, with what they sent meanwhile (server).
    std::map<int32_t, TBytes> FRFC8441Early; // main lock
    int32_t FRFC8441Connect = 0;             // main lock: the stream of our extended CONNECT (client)
    std::atomic<int32_t> FRFC8441AnswerStatus{0};
    TBytes FRFC8441Input;         // main lock: stream bytes not yet taken by the reading thread
    TBytes FRFC8441Chunk;         // reading thread: what the WebSocket reader reads now
    bool FRFC8441Reading = false; // reading thread
    int FRawWrite = 0;            // main lock: HTTP/2 frames being written, never wrapped
    bool FGoAwaySent = false;     // main lock
    // While the reading thread works through what one read brought, the frames it writes gather here
    // and go out together when it is done (or when they fill kGatherLimit): one send for a burst of
    // answers instead of one per frame. Frames another thread writes meanwhile go after them.
    static constexpr size_t kGatherLimit = 65536;
    TBytes FGathered;                   // main lock
    std::thread::id FGatheringThread{}; // main lock
    // Stream connections (server side).
    std::mutex FStreamsLock;                              // a leaf
    std::map<int32_t, TStreamConnectionPtr> FStreamConns; // FStreamsLock
    std::vector<TStreamConnectionPtr> FStreamsEnded;      // FStreamsLock: ended, not reported yet
    // Held while the stream connections' input is fed and read, and while ended ones are reported:
    // a stream connection's buffers go only when its reader is not running.
    std::mutex FStreamsRead;
    std::atomic<std::thread::id> FStreamsReader{};   // the thread that holds FStreamsRead to read
    std::vector<TStreamConnectionPtr> FStreamsInput; // FStreamsRead: bound ones with input waiting
    // Stream connection side.
    std::weak_ptr<TwynWSConnection_Base_HTTP2> FStreamOwner; // set once, before it is shared
    int32_t FBoundStream = 0;                                // set once, before it is shared
    std::atomic<bool> FStreamEnded{false};
    std::atomic<bool> FStreamRemoteEnded{false}; // the peer ended or reset the stream
    bool FStreamInputQueued = false;             // the owner's FStreamsRead: listed in its FStreamsInput
};

} // namespace wyn
