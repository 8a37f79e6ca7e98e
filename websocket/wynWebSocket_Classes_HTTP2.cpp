#include "websocket/wynWebSocket_Classes_HTTP2.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

constexpr const char* kServerName = kwynServerSoftware;

// The request whose OnHTTP2Request runs on this thread: a writer given stream 0 answers it.
struct TCurrentRequest {
    const TwynWSConnection_Base_HTTP2* Connection = nullptr;
    int32_t StreamIdentifier = 0;
};
thread_local TCurrentRequest tCurrentRequest;

// A header field holding CR, LF or NUL would be refused by every peer (and could smuggle fields).
void CheckHeaderLine(std::string_view aLine) {
    // One pass over the line (a search for any of a set looks the set through at every octet).
    for (const char c : aLine)
        if (c == '\r' || c == '\n' || c == '\0') throw TwynWSException("Invalid line break in HTTP header.");
}

void AddLines(TStringList& aTarget, const TStrings* aLines) {
    if (aLines == nullptr) return;
    // A string list's lines are checked in place; another kind gives one copy of each.
    const auto* list = dynamic_cast<const TStringList*>(aLines);
    for (int i = 0; i < aLines->Count(); ++i) {
        if (list) {
            CheckHeaderLine(list->ItemText(i));
            aTarget.Add(list->ItemText(i));
        } else {
            const std::string line = aLines->Get(i);
            CheckHeaderLine(line);
            aTarget.Add(line);
        }
    }
}

} // namespace

TwynWSConnection_Base_HTTP2::TwynWSConnection_Base_HTTP2() = default;
TwynWSConnection_Base_HTTP2::~TwynWSConnection_Base_HTTP2() = default;

void TwynWSConnection_Base_HTTP2::ReleaseBuffers() {
    TwynConnectionLock hold(*this);
    FHTTP2FrameRead.reset();
    FHTTP2FrameWrite.reset();
    FHTTP2PushPromisePendingRequests.reset();
    FPendingRequests.clear();
    FRFC8441AnswerHeaders.Clear();
    FRFC8441Early.clear();
    // A stream connection's input belongs to its owner's reading thread: it goes when the end is
    // reported, which runs while that reader is not running.
    if (!StreamBound()) {
        TBytes().swap(FRFC8441Input);
        TBytes().swap(FRFC8441Chunk);
    }
    TBytes().swap(FGathered);
    TwynWSConnection_Abstract::ReleaseBuffers();
}

// ---------------------------------------------------------------------------------------------------
// The framers

TwynHTTP2_Frame& TwynWSConnection_Base_HTTP2::GetHTTP2FrameRead() {
    TwynConnectionLock hold(*this);
    if (!FHTTP2FrameRead) {
        auto f = std::make_unique<TwynHTTP2_Frame>();
        f->SetFrameRole(HTTP2ClientSide ? h2frClientRead : h2frServerRead);
        // Bodies are gathered as before, and each DATA is also handed on: a WebSocket stream never ends.
        f->SetFragmentedData(h2fdAll);
        f->OnReadFrameSettings = [this](TObject* s, TwynHTTP2_Frame_Settings& a) {
            DoHTTP2ReadFrameSettings(s, a);
        };
        f->OnReadFramePing = [this](TObject* s, TwynHTTP2_Frame_Ping& a) { DoHTTP2ReadFramePing(s, a); };
        f->OnReadStreamResponse = [this](TObject* s, const TwynHTTP2_StreamResponse& a) {
            DoHTTP2ReadStreamResponse(s, a);
        };
        f->OnReadFrameWindowUpdate = [this](TObject* s, TwynHTTP2_Frame_WindowUpdate& a) {
            DoHTTP2ReadFrameWindowUpdate(s, a);
        };
        f->OnReadFrameHeaders = [this](TObject* s, TwynHTTP2_Frame_Headers& a) {
            DoHTTP2ReadFrameHeaders(s, a);
        };
        f->OnReadFrameData = [this](TObject* s, TwynHTTP2_Frame_Data& a) { DoHTTP2ReadFrameData(s, a); };
        f->OnReadFramePriority = [this](TObject* s, TwynHTTP2_Frame_Priority& a) {
            DoHTTP2ReadFramePriority(s, a);
        };
        f->OnReadFramePushPromise = [this](TObject* s, TwynHTTP2_Frame_PushPromise& a) {
            DoHTTP2ReadFramePushPromise(s, a);
        };
        f->OnReadFrameGoAway = [this](TObject* s, TwynHTTP2_Frame_GoAway& a) {
            DoHTTP2ReadFrameGoAway(s, a);
        };
        f->OnReadFrameContinuation = [this](TObject* s, TwynHTTP2_Frame_Continuation& a) {
            DoHTTP2ReadFrameContinuation(s, a);
        };
        f->OnReadFrameRSTStream = [this](TObject*, TwynHTTP2_Frame_RSTStream& a) {
            CheckFirstFrame(h2ftRST_STREAM);
            if (HTTP2ClientSide && a.StreamIdentifier == FRFC8441Connect && FRFC8441AnswerStatus.load() == 0)
                FRFC8441ConnectReset = true;
            // The peer reset the stream: what is still queued for it would never go.
            GetHTTP2FrameWrite().WriteDataFrames().CloseStream(a.StreamIdentifier);
            FRFC8441Early.erase(a.StreamIdentifier);
            // A stream connection on it ends once the reader is done (ReadStreamConnections).
            if (TStreamConnectionPtr c = StreamConnection(a.StreamIdentifier)) {
                c->FStreamRemoteEnded = true;
                if (!c->FStreamInputQueued) {
                    c->FStreamInputQueued = true;
                    FStreamsInput.push_back(c);
                }
            }
        };
        f->OnReadStreamResponseFragment = [this](TObject*, const TwynHTTP2_StreamResponse& s,
                                                 const TBytes& b) {
            ReadRFC8441Fragment(s.StreamIdentifier(), b);
        };
        f->OnWriteBytes = [this](TObject* s, const TBytes& b) { DoHTTP2WriteBytes(s, b); };
        FHTTP2FrameRead = std::move(f);
    }
    return *FHTTP2FrameRead;
}

TwynHTTP2_Frame& TwynWSConnection_Base_HTTP2::GetHTTP2FrameWrite() {
    TwynConnectionLock hold(*this);
    if (!FHTTP2FrameWrite) {
        auto f = std::make_unique<TwynHTTP2_Frame>();
        f->SetFrameRole(HTTP2ClientSide ? h2frClientWrite : h2frServerWrite);
        f->Frame_PushPromise().OnRequestPromisedStreamId = [this](TObject* s, int32_t& id) {
            DoHTTP2RequestPromisedStreamId(s, id);
        };
        f->OnWriteBytes = [this](TObject* s, const TBytes& b) { DoHTTP2WriteBytes(s, b); };
        f->OnStreamSendEnded = [this](TObject*, int32_t id) { StreamSendEnded(id); };
        // Our SETTINGS offer it; DoHTTP2WriteSettings makes the reader hold the peer to what was offered.
        if (!HTTP2ClientSide) f->Frame_Settings().MaxConcurrentStreams = kHTTP2MaxConcurrentStreams;
        FHTTP2FrameWrite = std::move(f);
    }
    return *FHTTP2FrameWrite;
}

void TwynWSConnection_Base_HTTP2::StreamSendEnded(int32_t aStreamIdentifier) {
    // An extended CONNECT answered with an end (refused): what it sent early goes.
    FRFC8441Early.erase(aStreamIdentifier);
    TwynHTTP2_Frame& r = GetHTTP2FrameRead();
    // A pushed stream never hears from the peer: our end closes it both ways, so its record goes.
    if ((aStreamIdentifier & 1) == (HTTP2ClientSide ? 1 : 0))
        if (TwynHTTP2_StreamResponse* s = r.GetStreamResponse(aStreamIdentifier)) s->RemoteEnded = true;
    r.StreamSendEnded(aStreamIdentifier);
}

// ---------------------------------------------------------------------------------------------------
// Bytes, identifiers, GOAWAY

void TwynWSConnection_Base_HTTP2::DoHTTP2WriteBytes(TObject*, const TBytes& aBytes) {
    TwynConnectionLock hold(*this);
    // The connection ends with its GOAWAY: nothing may follow it on the wire.
    if (FGoAwaySent) return;
    if (FGatheringThread == std::this_thread::get_id()) {
        FGathered.insert(FGathered.end(), aBytes.begin(), aBytes.end());
        if (FGathered.size() >= kGatherLimit) WriteGathered();
        return;
    }
    // Frames encoded before these (the header compression depends on the order) go first.
    WriteGathered();
    ++FRawWrite;
    struct TRaw {
        int& N;
        ~TRaw() { --N; }
    } raw{FRawWrite};
    WriteCollected([&] { WriteBytes(aBytes); });
}

void TwynWSConnection_Base_HTTP2::WriteGathered() {
    if (FGathered.empty()) return;
    TBytes bytes;
    bytes.swap(FGathered);
    ++FRawWrite;
    struct TRaw {
        int& N;
        ~TRaw() { --N; }
    } raw{FRawWrite};
    WriteCollected([&] { WriteBytes(bytes); });
}

// The reading thread gathers its frames for the length of one DoHTTP2Read. Done() sends them and lets
// a failure through; leaving by an exception still sends them (answers written on the way out, such as
// a 401, go before the connection ends), and that send's own failure gives way to the first.
class TwynWSConnection_Base_HTTP2::TGatherWrites {
public:
    explicit TGatherWrites(TwynWSConnection_Base_HTTP2& aOwner) : FOwner(aOwner) {
        TwynConnectionLock hold(FOwner);
        FOwns = FOwner.FGatheringThread == std::thread::id{};
        if (FOwns) FOwner.FGatheringThread = std::this_thread::get_id();
    }
    void Done() {
        if (!FOwns) return;
        TwynConnectionLock hold(FOwner);
        FOwns = false;
        FOwner.FGatheringThread = {};
        FOwner.WriteGathered();
    }
    ~TGatherWrites() {
        try {
            Done();
        } catch (...) {
            // Already on the way out with the failure that counts.
        }
    }
    TGatherWrites(const TGatherWrites&) = delete;
    TGatherWrites& operator=(const TGatherWrites&) = delete;

private:
    TwynWSConnection_Base_HTTP2& FOwner;
    bool FOwns = false;
};

void TwynWSConnection_Base_HTTP2::DoHTTP2RequestPromisedStreamId(TObject*, int32_t& aStreamIdentifier) {
    aStreamIdentifier = GetHTTP2FrameRead().StreamIdentifierCounter().GetNewIdentifier();
}

void TwynWSConnection_Base_HTTP2::WriteGoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData) {
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_GoAway& g = GetHTTP2FrameWrite().Frame_GoAway();
    g.Clear();
    // The last stream the peer opened that this side took up.
    g.LastStreamid = FLastPeerStream;
    g.ErrorCode = aErrorCode;
    g.AdditionalDebugData = aDebugData;
    g.WriteBytes();
    FGoAwaySent = true;
    // A disconnect that follows must not drop what was gathered, the GOAWAY last.
    WriteGathered();
}

void TwynWSConnection_Base_HTTP2::DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData) {
    try {
        WriteGoAway(aErrorCode, aDebugData);
    } catch (const Exception&) {
        // The peer may be gone already; the disconnect below still runs.
    }
    std::this_thread::yield();
    Disconnect();
}

Th2ErrorCodes TwynWSConnection_Base_HTTP2::GoAwayCodeOfClose(int32_t aCloseCode) {
    if (aCloseCode <= 0 || aCloseCode == wscNormalClosure) return h2erNO_ERROR;
    if (aCloseCode == wscProtocolError) return h2erPROTOCOL_ERROR;
    return h2erINTERNAL_ERROR;
}

void TwynWSConnection_Base_HTTP2::CheckFirstFrame(Th2FrameType aFrameType) {
    if (!FSettingsReceived.load() && aFrameType != h2ftSETTINGS)
        detail::RaiseH2Error(detail::h2eFirstFrameNotSettings);
}

// ---------------------------------------------------------------------------------------------------
// Reactions (reading thread, main lock held by DoHTTP2Read)

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadStreamResponse(TObject*,
                                                            const TwynHTTP2_StreamResponse& aStreamResponse) {
    if (aStreamResponse.StreamIdentifier() == FRFC8441Stream.load()) return;
    // An extended CONNECT was raised with its headers; its stream ending is its connection's end.
    if (const TwynHTTP2_Frame_Headers* h = aStreamResponse.Frame_Headers())
        if (h->Method() == "CONNECT" && !h->Headers.Values(":protocol").empty()) {
            if (TStreamConnectionPtr c = StreamConnection(aStreamResponse.StreamIdentifier())) {
                c->FStreamRemoteEnded = true;
                if (!c->FStreamInputQueued) {
                    c->FStreamInputQueued = true;
                    FStreamsInput.push_back(c);
                }
            }
            return;
        }
    if (!OnHTTP2Request) return;
    // Raised once the reader lets go of the main lock, so that a handler may answer from any thread.
    auto r = std::make_unique<TPendingRequest>();
    if (aStreamResponse.Frame_Headers()) r->Headers.Assign(&aStreamResponse.Frame_Headers()->Headers);
    if (aStreamResponse.Frame_Data()) r->Bytes = aStreamResponse.Frame_Data()->Data;
    r->StreamIdentifier = aStreamResponse.StreamIdentifier();
    r->PostStream = aStreamResponse.Frame_Data() ? aStreamResponse.Post_Stream : nullptr;
    TwynConnectionLock hold(*this);
    FPendingRequests.push_back(std::move(r));
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFrameSettings(TObject*, TwynHTTP2_Frame_Settings& aFrame) {
    CheckFirstFrame(h2ftSETTINGS);
    FSettingsReceived = true;
    if (aFrame.ACK) {
        FSettingsSent = true;
        GetHTTP2FrameRead().ReceiveWindowAcknowledged();
        return;
    }
    if (aFrame.Has(h2sEnableConnectProtocol)) FPeerEnableConnectProtocol = aFrame.EnableConnectProtocol;
    FPeerSettingsReceived = true;
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame& w = GetHTTP2FrameWrite();
    TwynHTTP2_Frame_Settings& s = w.Frame_Settings();
    // The values the frame carries; one it leaves out keeps what an earlier SETTINGS said. The frame
    // object keeps its own role and output.
    size_t count = 0;
    const TwynHTTP2_SettingInfo* settings = HTTP2Settings(count);
    for (size_t i = 0; i < count; ++i)
        if (aFrame.Has(settings[i].Id)) settings[i].Set(s, settings[i].Get(aFrame));
    s.ACK = true;
    s.WriteBytes();
    s.ACK = false;
    FPeerEnablePush = s.EnablePush;
    if (aFrame.Has(h2sInitialWindowSize)) w.SetWriteDataFramesInitialWindowSize(aFrame.InitialWindowSize);
    // The peer's limit bounds what our encoder may use; it never grows the table past our own choice.
    if (aFrame.Has(h2sHeaderTableSize) && aFrame.HeaderTableSize < w.HPACK().DynamicTableSizeLimit())
        w.HPACK().SetDynamicTableSizeLimit(aFrame.HeaderTableSize);
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFramePing(TObject*, TwynHTTP2_Frame_Ping& aFrame) {
    CheckFirstFrame(h2ftPING);
    if (aFrame.ACK) return;
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Ping& p = GetHTTP2FrameWrite().Frame_Ping();
    p.ACK = true;
    p.SetPayLoad(aFrame.PayLoad());
    p.WriteBytes();
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFrameWindowUpdate(TObject*,
                                                               TwynHTTP2_Frame_WindowUpdate& aFrame) {
    CheckFirstFrame(h2ftWINDOW_UPDATE);
    TwynConnectionLock hold(*this);
    GetHTTP2FrameWrite().SetWriteDataFramesWindowSize(aFrame.StreamIdentifier, aFrame.WindowSizeIncrement);
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFrameHeaders(TObject*, TwynHTTP2_Frame_Headers& aFrame) {
    CheckFirstFrame(h2ftHEADERS);
    TwynConnectionLock hold(*this);
    if ((aFrame.StreamIdentifier & 1) == (HTTP2ClientSide ? 0 : 1)) {
        FLastPeerStream = std::max(FLastPeerStream, aFrame.StreamIdentifier);
        // The stream's send window counts from its opening: credit given before our answer is kept.
        GetHTTP2FrameWrite().WriteDataFrames().OpenStream(aFrame.StreamIdentifier);
    }
    if (HTTP2ClientSide) {
        // The answer to our extended CONNECT: with 200 the stream carries WebSocket frames from now on.
        if (aFrame.StreamIdentifier == FRFC8441Connect && FRFC8441AnswerStatus.load() == 0) {
            FRFC8441AnswerHeaders.Assign(&aFrame.Headers);
            FRFC8441AnswerStatus = std::max(1, aFrame.Status());
            if (aFrame.Status() == 200 && !aFrame.EndStream) BeginRFC8441Stream(aFrame.StreamIdentifier);
        }
        return;
    }
    // An extended CONNECT never ends its stream: it is raised as soon as its headers are in, and what
    // comes on it before the answer is kept for the WebSocket reader.
    const bool extendedConnect =
        !aFrame.EndStream && aFrame.Method() == "CONNECT" && !aFrame.Headers.Values(":protocol").empty();
    if (extendedConnect) FRFC8441Early[aFrame.StreamIdentifier].clear();
    if (OnHTTP2Request && extendedConnect) {
        auto r = std::make_unique<TPendingRequest>();
        r->Headers.Assign(&aFrame.Headers);
        r->StreamIdentifier = aFrame.StreamIdentifier;
        FPendingRequests.push_back(std::move(r));
    }
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFrameData(TObject*, TwynHTTP2_Frame_Data&) {
    CheckFirstFrame(h2ftDATA);
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFramePriority(TObject*, TwynHTTP2_Frame_Priority&) {
    CheckFirstFrame(h2ftPRIORITY);
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFramePushPromise(TObject*, TwynHTTP2_Frame_PushPromise&) {
    CheckFirstFrame(h2ftPUSH_PROMISE);
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFrameGoAway(TObject*, TwynHTTP2_Frame_GoAway&) {
    CheckFirstFrame(h2ftGOAWAY);
    FPeerGoAway = true;
}

void TwynWSConnection_Base_HTTP2::DoHTTP2ReadFrameContinuation(TObject*, TwynHTTP2_Frame_Continuation&) {}

// ---------------------------------------------------------------------------------------------------
// Reading

void TwynWSConnection_Base_HTTP2::HandleHTTP2Exception(const TwynHTTP2Exception& e) {
    if (e.ErrorResponse == h2errGO_AWAY) {
        // The rule's own fixed text tells the peer what was wrong; never the message, which may carry
        // what the peer sent.
        DoHTTP2GoAway(e.ErrorCode,
                      e.Reason == detail::h2eNone ? std::string() : detail::H2ErrorText(e.Reason));
        return;
    }
    TwynConnectionLock hold(*this);
    Th2ErrorCodes code = e.ErrorCode;
    const bool headersTooLarge =
        e.Reason == detail::h2eHeaderListTooLarge || e.Reason == detail::h2eHeaderListTooLargeBodyToCome;
    if ((e.Reason == detail::h2eBodyTooLarge || headersTooLarge) && !HTTP2ClientSide) {
        // The request is answered before it is all sent (the reader has let go of the stream already);
        // NO_ERROR then asks the peer to stop sending it.
        TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
        h.Clear();
        h.Headers.Add(headersTooLarge ? ":status: 431" : ":status: 413");
        h.Headers.Add(std::string("server: ") + kServerName);
        PutHeaders(e.StreamIdentifier, true);
        code = h2erNO_ERROR;
        // A request that has ended is closed by the answer: nothing may follow on its stream.
        if (e.Reason == detail::h2eHeaderListTooLarge) {
            GetHTTP2FrameRead().StreamResetSent(e.StreamIdentifier);
            return;
        }
    }
    TwynHTTP2_Frame_RSTStream& rs = GetHTTP2FrameWrite().Frame_RSTStream();
    rs.StreamIdentifier = e.StreamIdentifier;
    rs.ErrorCode = code;
    rs.WriteBytes();
    // Nothing more is read into it or raised for it.
    GetHTTP2FrameRead().StreamResetSent(e.StreamIdentifier);
}

void TwynWSConnection_Base_HTTP2::DoHTTP2Read() {
    // The stream connections' input is fed and read under FStreamsRead (a server's only: a client
    // carries its one stream itself).
    std::unique_lock<std::mutex> streams(FStreamsRead, std::defer_lock);
    if (!HTTP2ClientSide) {
        streams.lock();
        FStreamsReader = std::this_thread::get_id();
    }
    struct TStreamsDone {
        TwynWSConnection_Base_HTTP2& Owner;
        std::unique_lock<std::mutex>& Streams;
        ~TStreamsDone() {
            if (!Streams.owns_lock()) return;
            try {
                Owner.FinishEndedStreamsLocked();
            } catch (...) {
                // Reported through each one's own events; the read's failure is what counts here.
            }
            Owner.FStreamsReader = std::thread::id{};
            Streams.unlock();
            // Ends reported meanwhile from other threads waited for this reader.
            try {
                Owner.FinishEndedStreams();
            } catch (...) {
            }
        }
    } streamsDone{*this, streams};
    TGatherWrites gather(*this);
    TBytes bytes;
    if (GetInputBufferSize() > 0) ReadBytes(bytes, -1);
    try {
        if (!bytes.empty()) {
            TwynConnectionLock hold(*this);
            TwynHTTP2_Frame& r = GetHTTP2FrameRead();
            bool first = true;
            while (true) {
                try {
                    if (first)
                        r.ReadBytes(bytes);
                    else
                        r.ReadBytes(nullptr, 0);
                    break;
                } catch (const TwynHTTP2Exception& e) {
                    if (e.ErrorResponse != h2errRST_STREAM) throw;
                    // A stream error: that stream is reset and the frames after it are still read.
                    HandleHTTP2Exception(e);
                    first = false;
                    if (r.BufferedBytes() == 0) break;
                }
            }
        }
        RaisePendingRequests();
    } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
        const int32_t stream = FAuthFailStream;
        FAuthFailStream = 0;
        if (stream > 0) {
            try {
                WriteHTTP2Status(401, "Unauthorized", stream);
            } catch (const Exception&) {
                // The scheme's failure is what the server hears of, not the answer's.
            }
        }
        throw;
    } catch (const TwynHTTP2Exception& e) {
        HandleHTTP2Exception(e);
    }
    // The frames the streams brought are read once the main lock is free: a reader's events and
    // answers take it as any writer does.
    if (streams.owns_lock()) ReadStreamConnections();
    gather.Done();
}

void TwynWSConnection_Base_HTTP2::RaisePendingRequests() {
    while (true) {
        std::unique_ptr<TPendingRequest> r;
        {
            TwynConnectionLock hold(*this);
            if (FPendingRequests.empty()) return;
            r = std::move(FPendingRequests.front());
            FPendingRequests.pop_front();
            // Reset by the peer meanwhile: nobody waits for the answer.
            if (ClosedForSending(r->StreamIdentifier)) continue;
            // Answers the peer does not read pile up here: beyond the bound, requests are refused before
            // a handler sees them (the peer may send them again).
            if (GetHTTP2FrameWrite().WriteDataFrames().QueuedBytes() > HTTP2MaxQueuedBytes) {
                HandleHTTP2Exception(TwynHTTP2Exception(detail::H2ErrorCode(detail::h2eSendQueueFull),
                                                        detail::H2ErrorText(detail::h2eSendQueueFull),
                                                        h2errRST_STREAM, r->StreamIdentifier,
                                                        detail::h2eSendQueueFull));
                continue;
            }
        }
        struct TRaised {
            TwynWSConnection_Base_HTTP2* Self;
            TStream* Stream;
            ~TRaised() {
                if (Stream && Self->OnHTTP2PostStreamRaised) Self->OnHTTP2PostStreamRaised(Self, Stream);
            }
        } raised{this, r->PostStream};
        RaiseRequest(r->Headers, r->Bytes, r->StreamIdentifier, 0, r->PostStream);
    }
}

void TwynWSConnection_Base_HTTP2::RaiseRequest(const TStringList& aHeaders, const TBytes& aBytes,
                                               int32_t aRequest, int32_t aPush, TStream* aPostStream) {
    if (!OnHTTP2Request) return;
    struct TScope {
        TCurrentRequest Saved = tCurrentRequest;
        ~TScope() { tCurrentRequest = Saved; }
    } scope;
    const int32_t stream = aPush > 0 ? aPush : aRequest;
    tCurrentRequest = {this, stream};
    try {
        OnHTTP2Request(this, aHeaders, aBytes, aRequest, aPush, aPostStream);
    } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
        FAuthFailStream = stream;
        throw;
    }
}

int32_t TwynWSConnection_Base_HTTP2::AnswerStream(int32_t aStreamIdentifier) const {
    if (aStreamIdentifier > 0) return aStreamIdentifier;
    if (tCurrentRequest.Connection == this && tCurrentRequest.StreamIdentifier > 0)
        return tCurrentRequest.StreamIdentifier;
    throw TwynWSException("An HTTP/2 answer needs the stream of its request.");
}

// ---------------------------------------------------------------------------------------------------
// Writing

void TwynWSConnection_Base_HTTP2::DoHTTP2WriteSettings() {
    {
        TwynConnectionLock hold(*this);
        TwynHTTP2_Frame_Settings& s = GetHTTP2FrameWrite().Frame_Settings();
        s.ACK = false;
        if (!HTTP2ClientSide) {
            GetHTTP2FrameRead().SetMaxConcurrentStreams(s.MaxConcurrentStreams);
            // The reader holds the peer to the stream window these SETTINGS grant, and credits by it.
            GetHTTP2FrameRead().SetReceiveWindowSize(s.InitialWindowSize);
            // And to the header list they allow: a request past it is answered 431 where its block
            // decodes.
            TwynHTTP2_HPACK& decoder = GetHTTP2FrameRead().HPACK();
            decoder.SetMaxHeaderListSize(s.MaxHeaderListSize);
            decoder.DropFieldsPastBound = true;
            // A peer that stops reading would otherwise hold this side's writer, and the main lock, for ever.
            if (HTTP2WriteTimeout > 0) DoHTTP2SetWriteTimeout(HTTP2WriteTimeout);
        }
        s.WriteBytes();
        // A client is enabled by its handshake, once its stream is answered.
        if (HTTP2ClientSide) return;
        SetEnabled(true);
    }
    if (OnUpdate) OnUpdate(this, 1);
}

bool TwynWSConnection_Base_HTTP2::ClosedForSending(int32_t aStreamIdentifier) {
    if (aStreamIdentifier <= 0) return false;
    TwynHTTP2_Frame& r = GetHTTP2FrameRead();
    if (r.IsClosedStream(aStreamIdentifier)) return true;
    if (const TwynHTTP2_StreamResponse* s = r.GetStreamResponse(aStreamIdentifier))
        if (s->LocalEnded) return true;
    return GetHTTP2FrameWrite().WriteDataFrames().EndQueued(aStreamIdentifier);
}

bool TwynWSConnection_Base_HTTP2::WriteHeaders(int32_t aStreamIdentifier, bool aEndStream) {
    // An answer to a stream that was reset, or already answered, would break the peer's state machine.
    if (ClosedForSending(aStreamIdentifier)) return false;
    PutHeaders(aStreamIdentifier, aEndStream);
    return true;
}

void TwynWSConnection_Base_HTTP2::PutHeaders(int32_t aStreamIdentifier, bool aEndStream) {
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.StreamIdentifier = aStreamIdentifier;
    h.EndHeaders = true;
    h.EndStream = aEndStream;
    h.Padded = h.Priority = false;
    h.WriteBytes();
    FWrittenHeadersStream = aStreamIdentifier;
}

void TwynWSConnection_Base_HTTP2::WriteBody(int32_t aStreamIdentifier, int32_t aStreamIdentifierRequest,
                                            TStream* aStream) {
    TwynHTTP2_Frame_Data& d = GetHTTP2FrameWrite().Frame_Data();
    d.Clear();
    d.ClearFlags();
    d.StreamIdentifier = aStreamIdentifier;
    d.StreamIdentifierRequest = aStreamIdentifierRequest;
    d.SetStream(aStream); // all of it, ending the stream
    d.WriteBytes();
}

void TwynWSConnection_Base_HTTP2::WriteBody(int32_t aStreamIdentifier, int32_t aStreamIdentifierRequest,
                                            std::shared_ptr<TwynHTTP2_DataSource> aSource) {
    TwynHTTP2_Frame_Data& d = GetHTTP2FrameWrite().Frame_Data();
    d.Clear();
    d.ClearFlags();
    d.StreamIdentifier = aStreamIdentifier;
    d.StreamIdentifierRequest = aStreamIdentifierRequest;
    d.SetSource(std::move(aSource)); // read as the windows open, ending the stream
    d.WriteBytes();
    // The queue holds its own share: the source goes (a file is closed) with the stream's frames.
    d.Clear();
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Status(int32_t aCode, const std::string&,
                                                   int32_t aStreamIdentifier) {
    const int32_t stream = AnswerStream(aStreamIdentifier);
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.Clear();
    h.Headers.Add(":status: " + std::to_string(aCode));
    h.Headers.Add(std::string("server: ") + kServerName);
    // A 401 names the scheme to use; on this road it is a bearer token's refusal.
    if (aCode == 401) h.Headers.Add("www-authenticate: Bearer realm=\"" + std::string(kServerName) + "\"");
    WriteHeaders(stream, true);
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Redirect(const std::string& aURL, const TStringList* aHeaders,
                                                     int32_t aStreamIdentifier) {
    const int32_t stream = AnswerStream(aStreamIdentifier);
    CheckHeaderLine(aURL);
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.Clear();
    h.Headers.Add(":status: 302");
    h.Headers.Add("location: " + aURL);
    h.Headers.Add(std::string("server: ") + kServerName);
    AddLines(h.Headers, aHeaders);
    WriteHeaders(stream, true);
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Response200(TStream* aStream, const std::string& aContentType,
                                                        int32_t aStreamIdentifier,
                                                        const TStringList* aHeaders) {
    const int32_t stream = AnswerStream(aStreamIdentifier);
    CheckHeaderLine(aContentType);
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.Headers.Clear();
    h.Headers.Add(":status: 200");
    h.Headers.Add("cache-control: no-cache");
    h.Headers.Add("content-type: " + aContentType);
    AddLines(h.Headers, aHeaders);
    h.Headers.Add(std::string("Server: ") + kServerName);
    // The body follows: whatever an earlier answer left in the flags, this HEADERS does not end the stream.
    if (WriteHeaders(stream, false)) WriteBody(stream, stream, aStream);
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Text(const std::string& aText, const std::string& aContentType,
                                                 int32_t aStreamIdentifier, const TStringList* aHeaders) {
    TStringStream body(aText);
    WriteHTTP2Response200(&body, aContentType, aStreamIdentifier, aHeaders);
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Response(TIdHTTPRequestInfo* aRequestInfo,
                                                     TIdHTTPResponseInfo* aResponseInfo,
                                                     int32_t aStreamIdentifierPush,
                                                     int32_t aStreamIdentifierRequest,
                                                     const TStrings* aPushPromises) {
    const int32_t stream =
        aStreamIdentifierPush > 0 ? aStreamIdentifierPush : AnswerStream(aStreamIdentifierRequest);
    const bool hasText = !aResponseInfo->ContentText.empty();
    const bool hasContent = hasText || aResponseInfo->ContentStream() != nullptr;
    // Promises go on a stream the peer opened, before the frame that ends it, and only to a peer that
    // takes them.
    const bool promising =
        aPushPromises != nullptr && aPushPromises->Count() > 0 && FPeerEnablePush.load() && (stream & 1) == 1;
    // The body is read only as the peer's windows let it go: a stream the response frees (a file) is
    // taken over by the send queue, a text is shared by it; a stream that stays the caller's is read
    // here.
    std::shared_ptr<TwynHTTP2_DataSource> source;
    TStream* content = nullptr;
    if (hasText) {
        source = std::make_shared<TwynHTTP2_TextDataSource>(aResponseInfo->ContentText);
    } else if (hasContent) {
        content = aResponseInfo->ContentStream();
        if (aResponseInfo->FreeContentStream) {
            std::unique_ptr<TStream> owned(content);
            aResponseInfo->SetContentStream(nullptr);
            const int64_t length =
                aResponseInfo->ContentLength >= 0 ? aResponseInfo->ContentLength : owned->Size();
            source = std::make_shared<TwynHTTP2_StreamDataSource>(std::move(owned), length);
            content = nullptr;
        }
    }
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.Clear();
    h.Headers.Add(":status:" + std::to_string(aResponseInfo->ResponseNo()));
    AddLines(h.Headers, &aResponseInfo->CustomHeaders());
    for (const TIdServerCookie& c : aResponseInfo->Cookies()) {
        const std::string line = "set-cookie:" + c.ServerCookie();
        CheckHeaderLine(line);
        h.Headers.Add(line);
    }
    h.Headers.Add(std::string("server:") + kServerName);
    if (!WriteHeaders(stream, !hasContent && !promising)) return;
    if (promising)
        for (int i = 0; i < aPushPromises->Count(); ++i)
            DoHTTP2PushPromise(aPushPromises->Get(i), aRequestInfo ? aRequestInfo->Host : std::string());
    if (source) {
        WriteBody(stream, aStreamIdentifierRequest, std::move(source));
    } else if (hasContent) {
        WriteBody(stream, aStreamIdentifierRequest, content);
    } else if (promising) {
        TMemoryStream empty;
        WriteBody(stream, aStreamIdentifierRequest, &empty);
    }
}

void TwynWSConnection_Base_HTTP2::DoHTTP2PushPromise(const std::string& aPath,
                                                     const std::string& aAuthority) {
    if (!FPeerEnablePush.load()) return;
    CheckHeaderLine(aPath);
    CheckHeaderLine(aAuthority);
    int32_t promised = 0;
    {
        TwynConnectionLock hold(*this);
        // Only a stream the peer opened carries promises.
        if ((FWrittenHeadersStream & 1) == 0) return;
        TwynHTTP2_Frame_PushPromise& p = GetHTTP2FrameWrite().Frame_PushPromise();
        p.Clear();
        p.ClearFlags();
        p.EndHeaders = true;
        p.Headers.Add(":method: GET");
        p.Headers.Add(":scheme: https");
        p.Headers.Add(":authority: " + aAuthority);
        p.Headers.Add(":path: " + aPath);
        p.StreamIdentifier = FWrittenHeadersStream;
        p.PromisedStreamid = 0;
        p.WriteBytes();
        promised = p.PromisedStreamid;
        TwynHTTP2Request request;
        request.Method = h2meGet;
        request.URL = aPath;
        GetHTTP2FrameRead().AddStreamRequest(promised, request);
        if (!FHTTP2PushPromisePendingRequests)
            FHTTP2PushPromisePendingRequests = std::make_unique<TStringList>();
        FHTTP2PushPromisePendingRequests->Add(std::to_string(promised));
    }
}

void TwynWSConnection_Base_HTTP2::DoHTTP2SendPendingPushes() {
    if (FHTTP2PushPromiseSending) return;
    FHTTP2PushPromiseSending = true;
    struct TFlag {
        bool& F;
        ~TFlag() { F = false; }
    } flag{FHTTP2PushPromiseSending};
    while (true) {
        int32_t id = 0;
        {
            TwynConnectionLock hold(*this);
            if (!FHTTP2PushPromisePendingRequests || FHTTP2PushPromisePendingRequests->Count() == 0) return;
            id = StrToIntDef(FHTTP2PushPromisePendingRequests->Get(0), 0);
            FHTTP2PushPromisePendingRequests->Delete(0);
        }
        DoHTTP2PushRequest(id);
    }
}

void TwynWSConnection_Base_HTTP2::DoHTTP2PushRequest(int32_t aStreamIdentifier) {
    if (!OnHTTP2Request) return;
    std::string url;
    {
        TwynConnectionLock hold(*this);
        TwynHTTP2_StreamResponse* s = GetHTTP2FrameRead().GetStreamResponse(aStreamIdentifier);
        if (s == nullptr || (s->StreamState != h2ssOpen && s->StreamState != h2ssHalfClosedLocal &&
                             s->StreamState != h2ssHalfClosedRemote))
            return;
        url = s->Request().URL;
    }
    TStringList lines;
    lines.Add(":method=GET");
    lines.Add(":path=" + url);
    RaiseRequest(lines, {}, 0, aStreamIdentifier, nullptr);
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Ping(const std::string& aText) {
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Ping& p = GetHTTP2FrameWrite().Frame_Ping();
    p.ACK = false;
    p.SetPayLoad(TBytes(aText.begin(), aText.end()));
    p.WriteBytes();
}

// ---------------------------------------------------------------------------------------------------
// Stream connections (server)

TwynWSConnection_Base_HTTP2::TStreamConnectionPtr
TwynWSConnection_Base_HTTP2::StreamConnection(int32_t aStreamIdentifier) {
    std::lock_guard<std::mutex> hold(FStreamsLock);
    auto it = FStreamConns.find(aStreamIdentifier);
    return it == FStreamConns.end() ? nullptr : it->second;
}

void TwynWSConnection_Base_HTTP2::OpenStreamConnection(int32_t aStreamIdentifier,
                                                       const TStreamConnectionPtr& aConnection,
                                                       const TStrings& aHeaders) {
    if (!aConnection || aConnection.get() == this || aConnection->StreamBound())
        throw TwynWSException("A stream connection is bound once, to another connection.");
    auto self = std::static_pointer_cast<TwynWSConnection_Base_HTTP2>(weak_from_this().lock());
    if (!self) throw TwynWSException("A stream connection needs an owner held by a shared pointer.");
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.Clear();
    AddLines(h.Headers, &aHeaders);
    h.Headers.Add(std::string("server: ") + kServerName);
    // A stream already closed (reset by the peer, or answered) carries nothing.
    if (!WriteHeaders(aStreamIdentifier, false))
        throw TwynWSException("The stream of the request is closed.");
    aConnection->FStreamOwner = self;
    aConnection->FBoundStream = aStreamIdentifier;
    aConnection->FRFC8441Stream = aStreamIdentifier;
    aConnection->SetEnabled(true);
    auto early = FRFC8441Early.find(aStreamIdentifier);
    const bool input = early != FRFC8441Early.end() && !early->second.empty();
    if (early != FRFC8441Early.end()) {
        aConnection->FRFC8441Input = std::move(early->second);
        FRFC8441Early.erase(early);
    }
    {
        std::lock_guard<std::mutex> streams(FStreamsLock);
        FStreamConns[aStreamIdentifier] = aConnection;
    }
    // What came early is read with the next input (the owner's reader holds FStreamsRead here).
    if (input && FStreamsReader.load() == std::this_thread::get_id()) {
        aConnection->FStreamInputQueued = true;
        FStreamsInput.push_back(aConnection);
    }
}

void TwynWSConnection_Base_HTTP2::AcceptRFC8441Stream(int32_t aStreamIdentifier,
                                                      const TStreamConnectionPtr& aConnection,
                                                      const TStrings* aHeaders) {
    TStringList lines;
    lines.Add(":status: 200");
    AddLines(lines, aHeaders);
    if (aConnection) aConnection->SetTransport(trpRFC8441);
    OpenStreamConnection(aStreamIdentifier, aConnection, lines);
}

void TwynWSConnection_Base_HTTP2::StreamConnections(std::vector<TStreamConnectionPtr>& aTarget) {
    std::lock_guard<std::mutex> hold(FStreamsLock);
    for (const auto& [stream, c] : FStreamConns)
        aTarget.push_back(c);
}

void TwynWSConnection_Base_HTTP2::EndStreamConnections() {
    {
        std::lock_guard<std::mutex> hold(FStreamsLock);
        for (auto& [stream, c] : FStreamConns) {
            c->FStreamEnded = true;
            FStreamsEnded.push_back(std::move(c));
        }
        FStreamConns.clear();
    }
    FinishEndedStreams();
}

void TwynWSConnection_Base_HTTP2::WriteStreamBytes(const TBytes& aBytes) {
    TStreamConnectionPtr owner = FStreamOwner.lock();
    if (!owner || FStreamEnded.load()) throw TwynWSException("The stream of this connection is closed.");
    owner->WriteStreamData(this, aBytes);
    SetSendBytes(SendBytes() + int64_t(aBytes.size()));
}

void TwynWSConnection_Base_HTTP2::WriteStreamData(TwynWSConnection_Base_HTTP2* aConnection,
                                                  const TBytes& aBytes) {
    const int32_t stream = aConnection->FBoundStream;
    TwynConnectionLock hold(*this);
    // Bound still: this connection's writer lives as long as that (its buffers go after its streams'
    // connections have been let go, under this lock).
    if (StreamConnection(stream).get() != aConnection || FGoAwaySent || ClosedForSending(stream))
        throw TwynWSException("The stream of this connection is closed.");
    TwynHTTP2_Frame_Data& d = GetHTTP2FrameWrite().Frame_Data();
    d.Clear();
    d.ClearFlags();
    d.StreamIdentifier = stream;
    d.StreamIdentifierRequest = stream;
    d.Data = aBytes;
    d.EndStream = false;
    // Queued by the writing framer: what the windows do not allow yet waits for WINDOW_UPDATE.
    d.WriteBytes();
}

void TwynWSConnection_Base_HTTP2::EndRFC8441Stream(bool aAbort) {
    if (!StreamBound() || FStreamEnded.exchange(true)) return;
    if (TStreamConnectionPtr owner = FStreamOwner.lock()) owner->EndStreamOf(this, aAbort);
}

void TwynWSConnection_Base_HTTP2::EndStreamOf(TwynWSConnection_Base_HTTP2* aConnection, bool aAbort) {
    const int32_t stream = aConnection->FBoundStream;
    TStreamConnectionPtr ended;
    {
        TwynConnectionLock hold(*this);
        std::lock_guard<std::mutex> streams(FStreamsLock);
        auto it = FStreamConns.find(stream);
        if (it == FStreamConns.end() || it->second.get() != aConnection) return;
        ended = std::move(it->second);
        FStreamConns.erase(it);
        try {
            if (!FGoAwaySent && !ClosedForSending(stream)) {
                if (aAbort) {
                    TwynHTTP2_Frame_RSTStream& rs = GetHTTP2FrameWrite().Frame_RSTStream();
                    rs.StreamIdentifier = stream;
                    rs.ErrorCode = h2erCANCEL;
                    rs.WriteBytes();
                } else {
                    // After what the stream still has queued.
                    TwynHTTP2_Frame_Data& d = GetHTTP2FrameWrite().Frame_Data();
                    d.Clear();
                    d.ClearFlags();
                    d.StreamIdentifier = stream;
                    d.StreamIdentifierRequest = stream;
                    d.SetStream(nullptr);
                    d.WriteBytes();
                }
            }
        } catch (const Exception&) {
            // The peer may be gone already: the stream's connection ends all the same.
        }
        FStreamsEnded.push_back(std::move(ended));
    }
    FinishEndedStreams();
}

void TwynWSConnection_Base_HTTP2::FinishEndedStreams() {
    while (true) {
        // The reader reports them once it is done (this may be its own thread, inside a reader's event).
        if (FStreamsReader.load() == std::this_thread::get_id() || !FStreamsRead.try_lock()) return;
        {
            std::lock_guard<std::mutex> read(FStreamsRead, std::adopt_lock);
            FinishEndedStreamsLocked();
        }
        // One that came while FStreamsRead was held, and whose caller found it held, is reported here.
        std::lock_guard<std::mutex> hold(FStreamsLock);
        if (FStreamsEnded.empty()) return;
    }
}

void TwynWSConnection_Base_HTTP2::FinishEndedStreamsLocked() {
    while (true) {
        std::vector<TStreamConnectionPtr> ended;
        {
            std::lock_guard<std::mutex> hold(FStreamsLock);
            if (FStreamsEnded.empty()) return;
            ended.swap(FStreamsEnded);
        }
        for (TStreamConnectionPtr& c : ended) {
            c->SetDisconnected(true);
            c->FStreamInputQueued = false;
            TBytes().swap(c->FRFC8441Input);
            TBytes().swap(c->FRFC8441Chunk);
            if (c->OnStreamEnded) c->OnStreamEnded(c.get());
        }
    }
}

void TwynWSConnection_Base_HTTP2::ReadStreamConnections() {
    // Reading may end streams and, through events, bind new ones: the list is taken afresh.
    while (!FStreamsInput.empty()) {
        std::vector<TStreamConnectionPtr> ready;
        ready.swap(FStreamsInput);
        for (TStreamConnectionPtr& c : ready) {
            c->FStreamInputQueued = false;
            if (c->FStreamEnded.load()) continue;
            {
                TwynConnectionLock hold(*this);
                c->FRFC8441Chunk.insert(c->FRFC8441Chunk.end(), c->FRFC8441Input.begin(),
                                        c->FRFC8441Input.end());
                c->FRFC8441Input.clear();
            }
            try {
                if (!c->FRFC8441Chunk.empty()) c->DoReadStream();
            } catch (const Exception& e) {
                // A stream connection's failure is its own: the others and this connection go on.
                if (c->OnStreamReadError) c->OnStreamReadError(c.get(), e);
            }
            // The peer ended or reset the stream: after what it sent before, the connection ends.
            if (c->FStreamRemoteEnded.load() && !c->FStreamEnded.load()) c->DisconnectHook();
        }
    }
}

void TwynWSConnection_Base_HTTP2::DrainRFC8441(const std::function<void()>& aReadFrames) {
    while (!Disconnected()) {
        {
            TwynConnectionLock hold(*this);
            if (FRFC8441Stream.load() > 0 && !StreamBound()) {
                FRFC8441Chunk.insert(FRFC8441Chunk.end(), FRFC8441Input.begin(), FRFC8441Input.end());
                FRFC8441Input.clear();
            }
        }
        if (FRFC8441Chunk.empty()) return;
        const size_t before = FRFC8441Chunk.size();
        FRFC8441Reading = true;
        struct TFlag {
            bool& F;
            ~TFlag() { F = false; }
        } flag{FRFC8441Reading};
        aReadFrames();
        if (FRFC8441Chunk.size() >= before) {
            // The frame reader takes nothing more (it has failed): what is left can never be read.
            FRFC8441Chunk.clear();
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// WebSocket over an HTTP/2 stream (client)

void TwynWSConnection_Base_HTTP2::BeginRFC8441Stream(int32_t aStreamIdentifier) {
    TwynConnectionLock hold(*this);
    FRFC8441Stream = aStreamIdentifier;
    // A client starts out with this transport: rewriting it would race with its other threads' reads.
    if (Transport() != trpRFC8441) SetTransport(trpRFC8441);
}

void TwynWSConnection_Base_HTTP2::WriteHTTP2Preface() {
    static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    DoHTTP2WriteBytes(this, TBytes(kPreface, kPreface + 24));
}

int32_t TwynWSConnection_Base_HTTP2::WriteRFC8441Connect(const TStrings& aHeaderLines) {
    TwynConnectionLock hold(*this);
    TwynHTTP2_Frame_Headers& h = GetHTTP2FrameWrite().Frame_Headers();
    h.Clear();
    AddLines(h.Headers, &aHeaderLines);
    h.StreamIdentifier = 0; // a new stream of ours
    h.EndHeaders = true;
    h.EndStream = h.Padded = h.Priority = false;
    h.WriteBytes();
    FRFC8441Connect = h.StreamIdentifier;
    FRFC8441AnswerStatus = 0;
    return h.StreamIdentifier;
}

void TwynWSConnection_Base_HTTP2::RFC8441AnswerHeaders(TStrings& aTarget) {
    TwynConnectionLock hold(*this);
    aTarget.Assign(&FRFC8441AnswerHeaders);
}

void TwynWSConnection_Base_HTTP2::ReadRFC8441Fragment(int32_t aStreamIdentifier, const TBytes& aBytes) {
    if (aStreamIdentifier == 0) return;
    if (HTTP2ClientSide) {
        if (aStreamIdentifier != FRFC8441Stream.load()) return;
        // The stream's body is never gathered: each piece goes to the WebSocket reader only.
        GetHTTP2FrameRead().ReleaseBody(aStreamIdentifier);
        FRFC8441Input.insert(FRFC8441Input.end(), aBytes.begin(), aBytes.end());
        return;
    }
    if (TStreamConnectionPtr c = StreamConnection(aStreamIdentifier)) {
        GetHTTP2FrameRead().ReleaseBody(aStreamIdentifier);
        c->FRFC8441Input.insert(c->FRFC8441Input.end(), aBytes.begin(), aBytes.end());
        if (!c->FStreamInputQueued) {
            c->FStreamInputQueued = true;
            FStreamsInput.push_back(std::move(c));
        }
        return;
    }
    auto early = FRFC8441Early.find(aStreamIdentifier);
    if (early == FRFC8441Early.end()) return;
    GetHTTP2FrameRead().ReleaseBody(aStreamIdentifier);
    early->second.insert(early->second.end(), aBytes.begin(), aBytes.end());
    if (early->second.size() > kRFC8441EarlyDataLimit) {
        FRFC8441Early.erase(early);
        detail::RaiseH2Error(detail::h2eRFC8441EarlyData, h2errRST_STREAM, aStreamIdentifier);
    }
}

bool TwynWSConnection_Base_HTTP2::RFC8441Wraps() const {
    return FRawWrite == 0 && Transport() == trpRFC8441;
}

bool TwynWSConnection_Base_HTTP2::RFC8441InputWaiting() {
    if (!FRFC8441Chunk.empty()) return true;
    TwynConnectionLock hold(*this);
    return FRFC8441Stream.load() > 0 && !FRFC8441Input.empty();
}

void TwynWSConnection_Base_HTTP2::WriteRFC8441Data(const TBytes& aBytes) {
    TwynConnectionLock hold(*this);
    if (FRFC8441Stream.load() <= 0)
        throw TwynWSException("No WebSocket stream is open on this HTTP/2 connection.");
    if (ClosedForSending(FRFC8441Stream.load()))
        throw TwynWSException("The WebSocket stream of this HTTP/2 connection is closed.");
    TwynHTTP2_Frame_Data& d = GetHTTP2FrameWrite().Frame_Data();
    d.Clear();
    d.ClearFlags();
    d.StreamIdentifier = FRFC8441Stream.load();
    d.StreamIdentifierRequest = d.StreamIdentifier;
    d.Data = aBytes;
    d.EndStream = false;
    // Queued by the writing framer: what the windows do not allow yet waits for WINDOW_UPDATE.
    d.WriteBytes();
}

void TwynWSConnection_Base_HTTP2::ReadRFC8441(const std::function<void()>& aReadFrames) {
    DoHTTP2Read();
    DrainRFC8441(aReadFrames);
}

} // namespace wyn
