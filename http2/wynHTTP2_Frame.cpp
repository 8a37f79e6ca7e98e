#include "http2/wynHTTP2_Frame.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/rtl/BestEffort.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

using namespace detail;

TwynHTTP2_Read_Stream_Frame::~TwynHTTP2_Read_Stream_Frame() = default;

TwynHTTP2_Frame::TwynHTTP2_Frame() = default;
TwynHTTP2_Frame::~TwynHTTP2_Frame() = default;

// ---------------------------------------------------------------------------------------------------
// Owned objects, made on first use

template <class T> T& TwynHTTP2_Frame::Lazy(TOwned<T>& aFrame) {
    if (!aFrame) {
        aFrame.reset(new T(FFrameRole));
        aFrame->OnWriteBytes = [this](TObject* Sender, const TBytes& aBytes) {
            if (OnWriteBytes) OnWriteBytes(Sender, aBytes);
        };
        aFrame->StreamIdentifierCounter = &StreamIdentifierCounter();
    }
    return *aFrame;
}

TwynHTTP2_StreamIdentifierCounter& TwynHTTP2_Frame::StreamIdentifierCounter() {
    if (!FCounter) FCounter.reset(new TwynHTTP2_StreamIdentifierCounter(FFrameRole));
    return *FCounter;
}

TwynHTTP2_HPACK& TwynHTTP2_Frame::HPACK() {
    if (!FHPACK) FHPACK.reset(new TwynHTTP2_HPACK);
    return *FHPACK;
}

TwynHTTP2_Frame_Continuation& TwynHTTP2_Frame::Frame_Continuation() {
    return Lazy(FContinuation);
}
TwynHTTP2_Frame_GoAway& TwynHTTP2_Frame::Frame_GoAway() {
    return Lazy(FGoAway);
}
TwynHTTP2_Frame_Ping& TwynHTTP2_Frame::Frame_Ping() {
    return Lazy(FPing);
}
TwynHTTP2_Frame_Priority& TwynHTTP2_Frame::Frame_Priority() {
    return Lazy(FPriority);
}
TwynHTTP2_Frame_Settings& TwynHTTP2_Frame::Frame_Settings() {
    return Lazy(FSettings);
}
TwynHTTP2_Frame_WindowUpdate& TwynHTTP2_Frame::Frame_WindowUpdate() {
    return Lazy(FWindowUpdate);
}

TwynHTTP2_Frame_Data& TwynHTTP2_Frame::Frame_Data() {
    if (!FData) {
        Lazy(FData);
        FData->OnQueueData = [this](TwynHTTP2_Frame_Data& f) {
            WriteDataFrames().AddFrame(f, Frame_Settings().InitialWindowSize);
        };
    }
    return *FData;
}

TwynHTTP2_Frame_Headers& TwynHTTP2_Frame::Frame_Headers() {
    if (!FHeaders) {
        Lazy(FHeaders);
        FHeaders->HPACK = &HPACK();
        FHeaders->OnWritten = [this](TwynHTTP2_Frame_Headers& h) {
            if (h.EndStream) {
                WriteDataFrames().CloseStream(h.StreamIdentifier);
                StreamEnded(h.StreamIdentifier);
            } else
                WriteDataFrames().OpenStream(h.StreamIdentifier);
        };
    }
    return *FHeaders;
}

TwynHTTP2_Frame_PushPromise& TwynHTTP2_Frame::Frame_PushPromise() {
    if (!FPushPromise) {
        Lazy(FPushPromise);
        FPushPromise->HPACK = &HPACK();
    }
    return *FPushPromise;
}

TwynHTTP2_Frame_RSTStream& TwynHTTP2_Frame::Frame_RSTStream() {
    if (!FRSTStream) {
        Lazy(FRSTStream);
        FRSTStream->OnReset = [this](int32_t id) {
            WriteDataFrames().CloseStream(id);
            StreamEnded(id);
        };
    }
    return *FRSTStream;
}

TwynHTTP2_StreamResponses& TwynHTTP2_Frame::Streams() {
    if (!FStreams) FStreams.reset(new TwynHTTP2_StreamResponses);
    return *FStreams;
}

TwynHTTP2_Read_Stream_Frames& TwynHTTP2_Frame::ReadStreamFrames() {
    if (!FReadFrames) FReadFrames.reset(new TwynHTTP2_Read_Stream_Frames);
    return *FReadFrames;
}

TwynHTTP2_Write_Data_Frames& TwynHTTP2_Frame::WriteDataFrames() {
    if (!FWriteFrames) {
        FWriteFrames.reset(new TwynHTTP2_Write_Data_Frames);
        FWriteFrames->OnStreamEnded = [this](int32_t id) { StreamEnded(id); };
        FWriteFrames->OnStreamFailed = [this](int32_t id) {
            TwynHTTP2_Frame_RSTStream& rs = Frame_RSTStream();
            rs.StreamIdentifier = id;
            rs.ErrorCode = h2erINTERNAL_ERROR;
            rs.WriteBytes();
        };
    }
    return *FWriteFrames;
}

void TwynHTTP2_Frame::StreamEnded(int32_t aStreamIdentifier) {
    if (OnStreamSendEnded) OnStreamSendEnded(this, aStreamIdentifier);
}

// ---------------------------------------------------------------------------------------------------
// Bookkeeping

void TwynHTTP2_RecentStreams::Add(int32_t aStreamIdentifier) {
    if (!FSet.insert(aStreamIdentifier).second) return;
    FOrder.push_back(aStreamIdentifier);
    if (FOrder.size() > kHTTP2RecentlyClosedStreams) {
        FSet.erase(FOrder.front());
        FOrder.pop_front();
    }
}

void TwynHTTP2_Frame::AddClosedStream(int32_t aStreamIdentifier) {
    if (aStreamIdentifier != 0) FClosed.Add(aStreamIdentifier);
}

void TwynHTTP2_Frame::StreamResetSent(int32_t aStreamIdentifier) {
    if (aStreamIdentifier == 0) return;
    FResetSent.Add(aStreamIdentifier);
    if (FReading) {
        FPendingReset.push_back(aStreamIdentifier);
        return;
    }
    Retire(aStreamIdentifier);
}

void TwynHTTP2_Frame::RefuseStream(int32_t aStreamIdentifier, TH2Error aReason) {
    RefuseStream(aStreamIdentifier, aReason, H2ErrorText(aReason));
}

void TwynHTTP2_Frame::RefuseStream(int32_t aStreamIdentifier, TH2Error aReason, const std::string& aText) {
    DropEntries(aStreamIdentifier);
    Streams().DeleteStream(aStreamIdentifier);
    AddClosedStream(aStreamIdentifier);
    FResetSent.Add(aStreamIdentifier);
    RaiseH2Error(aReason, aText, h2errRST_STREAM, aStreamIdentifier);
}

void TwynHTTP2_Frame::OweAnswer() {
    if (++FAnswersOwed > kHTTP2MaxControlAnswers) RaiseH2Error(h2eControlFlood);
}

void TwynHTTP2_Frame::TakeResetToken() {
    // A bucket of kHTTP2ResetBurst tokens, refilled at kHTTP2ResetRate a second.
    const auto now = std::chrono::steady_clock::now();
    if (FResetTokens < 0) {
        FResetTokens = kHTTP2ResetBurst;
    } else {
        const double refill = std::chrono::duration<double>(now - FResetRefilled).count() * kHTTP2ResetRate;
        FResetTokens = std::min<double>(kHTTP2ResetBurst, FResetTokens + refill);
    }
    FResetRefilled = now;
    if (FResetTokens < 1) RaiseH2Error(h2eResetFlood);
    FResetTokens -= 1;
}

int TwynHTTP2_Frame::PeerConcurrentStreams() {
    TwynThreadListLock lock(Streams());
    int n = 0;
    for (void* e : lock.Items()) {
        auto* s = static_cast<TwynHTTP2_StreamResponse*>(static_cast<TObject*>(e));
        if (PeerParity(s->StreamIdentifier()) &&
            (s->StreamState == h2ssOpen || s->StreamState == h2ssHalfClosedLocal ||
             s->StreamState == h2ssHalfClosedRemote))
            ++n;
    }
    return n;
}

bool TwynHTTP2_Frame::IsClosedStream(int32_t aStreamIdentifier) {
    if (aStreamIdentifier == 0) return false;
    if (FClosed.Has(aStreamIdentifier)) return true;
    // A stream the peer could have opened, below the highest it did open, and without a record: it
    // was opened and closed, or skipped (which closes it too).
    return PeerParity(aStreamIdentifier) && aStreamIdentifier < FLastStreamReceived &&
           !Streams().GetStream(aStreamIdentifier);
}

TwynHTTP2_StreamResponse* TwynHTTP2_Frame::AddStreamRequest(int32_t aStreamIdentifier,
                                                            const TwynHTTP2Request& aRequest) {
    return Streams().AddRequest(aStreamIdentifier, aRequest);
}

TwynHTTP2_StreamResponse* TwynHTTP2_Frame::GetStreamResponse(int32_t aStreamIdentifier) {
    return Streams().GetStream(aStreamIdentifier);
}

void TwynHTTP2_Frame::DeleteStreamRequest(int32_t aStreamIdentifier) {
    if (aStreamIdentifier == 0) return;
    if (FReading) {
        FPendingDelete.push_back(aStreamIdentifier);
        return;
    }
    Streams().DeleteStream(aStreamIdentifier);
}

void TwynHTTP2_Frame::DeleteReadStreamFrameById(const std::string& aId) {
    // "stream_type", with "_promised" after a PUSH_PROMISE's.
    size_t sep = aId.find('_');
    int32_t sid = 0, type = 0;
    if (sep == std::string::npos || !TryStrToInt(aId.substr(0, sep), sid)) return;
    size_t end = aId.find('_', sep + 1);
    if (!TryStrToInt(aId.substr(sep + 1, end == std::string::npos ? std::string::npos : end - sep - 1), type))
        return;
    if (type < 0 || type > 9) return;
    TwynHTTP2_Read_Stream_Frame* e = ReadStreamFrames().Get(sid, Th2FrameType(type));
    if (!e || e->ID() != aId) return;
    FHeldBodies -= int64_t(e->PayLoad.size());
    ReadStreamFrames().Remove(TwynHTTP2_Read_Stream_Frames::Key(sid, Th2FrameType(type)));
}

void TwynHTTP2_Frame::DropEntries(int32_t aStreamIdentifier) {
    if (TwynHTTP2_Read_Stream_Frame* e = ReadStreamFrames().Get(aStreamIdentifier, h2ftDATA))
        FHeldBodies -= int64_t(e->PayLoad.size());
    ReadStreamFrames().DeleteStream(aStreamIdentifier);
}

void TwynHTTP2_Frame::ReleaseBody(int32_t aStreamIdentifier) {
    if (TwynHTTP2_Read_Stream_Frame* e = ReadStreamFrames().Get(aStreamIdentifier, h2ftDATA)) {
        FHeldBodies -= int64_t(e->PayLoad.size());
        e->PayLoad.clear();
    }
}

void TwynHTTP2_Frame::StreamSendEnded(int32_t aStreamIdentifier) {
    TwynHTTP2_StreamResponse* s = Streams().GetStream(aStreamIdentifier);
    if (!s) {
        // A client's request that ended before any answer: its answer will end the stream, so keep a
        // record of our side's end (half-closed local) for it.
        if (FFrameRole != h2frClientRead || (aStreamIdentifier & 1) == 0 || FClosed.Has(aStreamIdentifier))
            return;
        s = new TwynHTTP2_StreamResponse(aStreamIdentifier);
        s->StreamState = h2ssHalfClosedLocal;
        s->LocalEnded = true;
        s->WindowSize = FReceiveWindowSize;
        Streams().AddItem(s);
        return;
    }
    s->LocalEnded = true;
    if (s->StreamState == h2ssOpen || s->StreamState == h2ssReservedLocal)
        s->StreamState = h2ssHalfClosedLocal;
    else if (s->StreamState == h2ssHalfClosedRemote)
        s->StreamState = h2ssClosed;
    if (FReading)
        FPendingRetire.push_back(aStreamIdentifier);
    else
        MaybeRetire(aStreamIdentifier);
}

void TwynHTTP2_Frame::MaybeRetire(int32_t aStreamIdentifier) {
    TwynHTTP2_StreamResponse* s = Streams().GetStream(aStreamIdentifier);
    if (s && s->RemoteEnded && s->LocalEnded) Retire(aStreamIdentifier);
}

void TwynHTTP2_Frame::Retire(int32_t aStreamIdentifier) {
    // Both directions have ended: the record and its read entries go, and the identifier is remembered
    // as closed for the frames still on their way.
    DropEntries(aStreamIdentifier);
    Streams().DeleteStream(aStreamIdentifier);
    AddClosedStream(aStreamIdentifier);
}

void TwynHTTP2_Frame::RunPending() {
    std::vector<int32_t> retire, del, reset;
    retire.swap(FPendingRetire);
    del.swap(FPendingDelete);
    reset.swap(FPendingReset);
    for (int32_t id : retire)
        MaybeRetire(id);
    for (int32_t id : del)
        Streams().DeleteStream(id);
    for (int32_t id : reset)
        Retire(id);
}

TwynHTTP2_Read_Stream_Frame* TwynHTTP2_Frame::Entry(int32_t aStreamIdentifier, Th2FrameType aType) {
    TwynHTTP2_Read_Stream_Frame* e = ReadStreamFrames().Get(aStreamIdentifier, aType);
    if (!e) {
        e = new TwynHTTP2_Read_Stream_Frame;
        e->SetID(std::to_string(aStreamIdentifier) + "_" + std::to_string(int(aType)));
        e->StreamIdentifier = aStreamIdentifier;
        e->FrameType = aType;
        e->WindowSize = FReceiveWindowSize;
        ReadStreamFrames().AddItem(e);
    }
    return e;
}

bool TwynHTTP2_Frame::LateFrame(int32_t aStreamIdentifier) {
    if (aStreamIdentifier == 0 || Streams().GetStream(aStreamIdentifier)) return false;
    if (IsClosedStream(aStreamIdentifier)) return true;
    // A stream this side opened (a request, a push) that this reader keeps no record of is not idle:
    // the peer may update, reprioritise or reset it at any time.
    bool ourParity = (FFrameRole == h2frServerRead) == ((aStreamIdentifier & 1) == 0);
    return ourParity;
}

// ---------------------------------------------------------------------------------------------------
// Flow control

void TwynHTTP2_Frame::SetWriteDataFramesInitialWindowSize(int32_t aValue) {
    Frame_Settings().InitialWindowSize = aValue;
    WriteDataFrames().SetInitialWindowSize(aValue);
}

void TwynHTTP2_Frame::SetWriteDataFramesWindowSize(int32_t aStreamIdentifier, int32_t aWindowSizeIncrement) {
    WriteDataFrames().WindowUpdate(aStreamIdentifier, aWindowSizeIncrement);
}

void TwynHTTP2_Frame::Credit(int32_t aStreamIdentifier, int64_t& aConsumed) {
    // Credited in one update once half the window is used: few updates, and never a stall while
    // several streams each hold less than half.
    // The connection's window is never moved by SETTINGS: it stays at the size every peer starts with.
    const int64_t window = aStreamIdentifier == 0 ? kDefaultWindowSize : FReceiveWindowSize;
    if (!OnWriteBytes || aConsumed <= 0 || aConsumed < window / 2) return;
    TwynHTTP2_Frame_WindowUpdate& w = Frame_WindowUpdate();
    w.StreamIdentifier = aStreamIdentifier;
    w.WindowSizeIncrement = int32_t(aConsumed);
    if (aStreamIdentifier == 0)
        FConnectionWindow += aConsumed;
    else if (TwynHTTP2_StreamResponse* s = Streams().GetStream(aStreamIdentifier))
        s->WindowSize += aConsumed;
    aConsumed = 0;
    w.WriteBytes();
}

// ---------------------------------------------------------------------------------------------------
// Reader

void TwynHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aLength) {
    if (FFailure) throw *FFailure;
    if (FBufferPos > 0 && FBufferPos == FBuffer.size()) {
        FBuffer.clear();
        FBufferPos = 0;
    }
    if (aLength) {
        FBuffer.insert(FBuffer.end(), aData, aData + aLength);
        FAnswersOwed = 0; // the answers of what came before have been written
    }
    {
        // Removals asked for during events wait until the frame is done with; they run however the
        // read ends.
        struct TReading {
            TwynHTTP2_Frame& F;
            explicit TReading(TwynHTTP2_Frame& f) : F(f) { ++F.FReading; }
            ~TReading() {
                if (--F.FReading == 0) {
                    RunTeardownStep([&] { F.RunPending(); });
                }
            }
        } reading(*this);
        try {
            Step();
        } catch (const TwynHTTP2Exception& e) {
            if (e.ErrorResponse == h2errGO_AWAY) FFailure.reset(new TwynHTTP2Exception(e));
            throw;
        }
    }
    if (FBufferPos > 65536 && FBufferPos * 2 > FBuffer.size()) {
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + long(FBufferPos));
        FBufferPos = 0;
    }
}

void TwynHTTP2_Frame::Step() {
    while (true) {
        if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
            if (FBuffer.size() - FBufferPos < kFrameHeaderSize) {
                FReadState = h2rsHeaderWait;
                return;
            }
            uint8_t h[kFrameHeaderSize];
            std::memcpy(h, FBuffer.data() + FBufferPos, kFrameHeaderSize);
            FBufferPos += kFrameHeaderSize;
            FReadState = h2rsPayload;
            ProcessHeader(h);
        }
        if (FBuffer.size() - FBufferPos < size_t(FFrameLength)) {
            FReadState = h2rsPayloadWait;
            return;
        }
        TBytes payload(FBuffer.begin() + long(FBufferPos), FBuffer.begin() + long(FBufferPos) + FFrameLength);
        FBufferPos += size_t(FFrameLength);
        FReadState = h2rsHeader;
        if (!FSkipPayload) {
            ProcessPayload(payload);
            RunPending();
        }
        if (FBufferPos == FBuffer.size()) {
            FReadState = h2rsHeaderWait;
            return;
        }
    }
}

void TwynHTTP2_Frame::ProcessHeader(const uint8_t* h) {
    uint32_t length = (uint32_t(h[0]) << 16) | (uint32_t(h[1]) << 8) | h[2];
    uint8_t type = h[3];
    FFrameFlags = h[4];
    FStreamIdentifier = int32_t(ReadBigEndian(h, 4, 5) & 0x7fffffffu); // the reserved bit is ignored
    FFrameLength = int32_t(length);
    FSkipPayload = false;
    FDiscard = false;
    bool blockOpen = FLastFrame.FrameType != h2ftUNKNOWN && !FLastFrame.EndHeaders;

    // 1. Type: unknown types are ignored, except inside a header block, which only CONTINUATION may follow.
    if (type > 9) {
        FFrameType = h2ftUNKNOWN;
        if (blockOpen) RaiseH2Error(h2eUnknownInHeaderBlock);
        FSkipPayload = true;
    } else {
        FFrameType = Th2FrameType(type);
    }
    // 2. Length.
    if (length > uint32_t(std::max(FMaxFrameSize, 0)))
        RaiseH2Error(h2eFrameTooLarge, H2ErrorText(h2eFrameTooLarge) + std::to_string(FMaxFrameSize));
    if (FFrameType == h2ftUNKNOWN) return;
    if (FFrameType == h2ftPING && length != 8) RaiseH2Error(h2ePingSize);
    // 3. Flags.
    switch (FFrameType) {
    case h2ftDATA:
        Frame_Data().ReadFlags(FFrameFlags);
        break;
    case h2ftHEADERS:
        Frame_Headers().ReadFlags(FFrameFlags);
        break;
    case h2ftSETTINGS:
        Frame_Settings().ReadFlags(FFrameFlags);
        break;
    case h2ftPUSH_PROMISE:
        Frame_PushPromise().ReadFlags(FFrameFlags);
        break;
    case h2ftPING:
        Frame_Ping().ReadFlags(FFrameFlags);
        break;
    case h2ftCONTINUATION:
        Frame_Continuation().ReadFlags(FFrameFlags);
        break;
    default:
        break;
    }
    // 4. Stream identifier.
    int32_t sid = FStreamIdentifier;
    if (FFrameType == h2ftDATA || FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE ||
        FFrameType == h2ftCONTINUATION) {
        if (FFrameRole == h2frClientRead && !FAnyStreamReceived && sid > 100)
            RaiseH2Error(h2eUnexpectedStream);
        FAnyStreamReceived = true;
    }
    // Only a HEADERS that opens a stream must carry a higher identifier than every stream before it;
    // frames of streams already open interleave freely.
    if (FFrameType == h2ftHEADERS && sid != 0 && !Streams().GetStream(sid) && !FClosed.Has(sid)) {
        if (FFrameRole == h2frServerRead && sid < FLastStreamReceived) RaiseH2Error(h2eLowerThanLast);
        bool peerParity = (FFrameRole == h2frServerRead) == ((sid & 1) == 1);
        if (peerParity) FLastStreamReceived = std::max(FLastStreamReceived, sid);
    }
    switch (FFrameType) {
    case h2ftDATA:
        if (sid == 0) RaiseH2Error(h2eDataStreamZero);
        FDiscard = FResetSent.Has(sid);
        if (!FDiscard && IsClosedStream(sid)) RaiseH2Error(h2eDataStreamClosed);
        break;
    case h2ftHEADERS:
        if (sid == 0) RaiseH2Error(h2eHeadersStreamZero);
        FDiscard = FResetSent.Has(sid);
        if (!FDiscard && IsClosedStream(sid)) RaiseH2Error(h2eHeadersStreamClosed);
        break;
    case h2ftPRIORITY:
        if (sid == 0) RaiseH2Error(h2ePriorityStreamZero);
        break;
    case h2ftRST_STREAM:
        if (sid == 0) RaiseH2Error(h2eRSTStreamZero);
        break;
    case h2ftSETTINGS:
        if (sid > 0) RaiseH2Error(h2eSettingsStreamNonZero);
        break;
    case h2ftPUSH_PROMISE:
        if (sid == 0) RaiseH2Error(h2ePushPromiseStreamZero);
        // Only a server pushes.
        if (FFrameRole == h2frServerRead) RaiseH2Error(h2ePushFromClient);
        break;
    case h2ftPING:
        if (sid > 0) RaiseH2Error(h2ePingStreamNonZero);
        break;
    case h2ftGOAWAY:
        if (sid > 0) RaiseH2Error(h2eGoAwayStreamNonZero);
        break;
    case h2ftCONTINUATION:
        if (sid == 0) RaiseH2Error(h2eContinuationStreamZero);
        break;
    default:
        break;
    }
    // 5. Header-block order: an open block continues on its own stream, in CONTINUATION frames only.
    if (blockOpen) {
        if (FFrameType != h2ftCONTINUATION) RaiseH2Error(h2eHeaderBlockInterrupted);
        if (sid != FLastFrame.StreamIdentifier) RaiseH2Error(h2eContinuationOtherStream);
    } else if (FFrameType == h2ftCONTINUATION) {
        RaiseH2Error(h2eContinuationWithoutBlock);
    }
    FLastFrame.FrameType = FFrameType;
    FLastFrame.StreamIdentifier = sid;
    FLastFrame.EndHeaders = true;
    if (FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE || FFrameType == h2ftCONTINUATION)
        FLastFrame.EndHeaders = (FFrameFlags & kFlagEndHeaders) != 0;
}

void TwynHTTP2_Frame::ProcessPayload(const TBytes& aPayload) {
    int32_t sid = FStreamIdentifier;
    switch (FFrameType) {
    case h2ftDATA:
        ProcessData(aPayload);
        break;
    case h2ftHEADERS:
        ProcessHeaders(aPayload);
        break;
    case h2ftPUSH_PROMISE:
        ProcessPushPromise(aPayload);
        break;
    case h2ftCONTINUATION:
        ProcessContinuation(aPayload);
        break;
    case h2ftPRIORITY: {
        auto& f = Frame_Priority();
        f.StreamIdentifier = sid;
        f.FrameLength = FFrameLength;
        f.ReadPayload(aPayload);
        // PRIORITY changes no stream's state in any state, so it makes no record either: a peer
        // prioritising thousands of idle streams costs nothing.
        if (OnReadFramePriority) OnReadFramePriority(this, f);
        break;
    }
    case h2ftRST_STREAM: {
        auto& f = Frame_RSTStream();
        f.StreamIdentifier = sid;
        f.FrameLength = FFrameLength;
        f.ReadPayload(aPayload);
        bool late = LateFrame(sid);
        if (!late && PeerParity(sid)) TakeResetToken();
        if (!late) Streams().AddFrame(f, FFrameRole, FReceiveWindowSize);
        if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, f);
        if (!late) FPendingRetire.push_back(sid); // a reset ends the stream both ways
        break;
    }
    case h2ftSETTINGS: {
        auto& f = Frame_Settings();
        f.StreamIdentifier = 0;
        f.FrameLength = FFrameLength;
        f.ReadPayload(aPayload);
        if (!f.ACK) OweAnswer();
        if (OnReadFrameSettings) OnReadFrameSettings(this, f);
        break;
    }
    case h2ftPING: {
        auto& f = Frame_Ping();
        f.StreamIdentifier = 0;
        f.FrameLength = FFrameLength;
        f.ReadPayload(aPayload);
        if (!f.ACK) OweAnswer();
        if (OnReadFramePing) OnReadFramePing(this, f);
        break;
    }
    case h2ftGOAWAY: {
        auto& f = Frame_GoAway();
        f.StreamIdentifier = 0;
        f.FrameLength = FFrameLength;
        f.ReadPayload(aPayload);
        if (OnReadFrameGoAway) OnReadFrameGoAway(this, f);
        break;
    }
    case h2ftWINDOW_UPDATE: {
        auto& f = Frame_WindowUpdate();
        f.StreamIdentifier = sid;
        f.FrameLength = FFrameLength;
        f.ReadPayload(aPayload);
        if (sid != 0 && !LateFrame(sid)) Streams().AddFrame(f, FFrameRole, FReceiveWindowSize);
        if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, f);
        break;
    }
    default:
        break;
    }
}

void TwynHTTP2_Frame::ProcessData(const TBytes& aPayload) {
    int32_t sid = FStreamIdentifier;
    TwynHTTP2_Frame_Data& f = Frame_Data();
    f.StreamIdentifier = sid;
    f.FrameLength = FFrameLength;
    f.ReadPayload(aPayload); // padding checked and removed, frame by frame
    // DATA that carries nothing and ends nothing, again and again, only costs.
    if (f.Data.empty() && !f.EndStream) {
        if (++FEmptyData > kHTTP2MaxEmptyDataFrames) RaiseH2Error(h2eEmptyDataFlood);
    } else {
        FEmptyData = 0;
    }
    // The peer sends no more than this side granted: past the connection's window the whole
    // connection fails.
    if (FFrameLength > FConnectionWindow) RaiseH2Error(h2eConnectionWindowExceeded);
    FConnectionWindow -= FFrameLength;
    if (FDiscard) {
        // On a stream we reset: dropped, but the connection window still counts it.
        FConnectionConsumed += FFrameLength;
        Credit(0, FConnectionConsumed);
        return;
    }
    // The state machine judges DATA on idle or closed streams before anything is delivered.
    TwynHTTP2_StreamResponse* s = Streams().AddFrame(f, FFrameRole, FReceiveWindowSize);
    // Past a stream's window only that stream fails (its octets still count for the connection).
    if (FFrameLength > s->WindowSize + FReceiveWindowSlack) {
        FConnectionConsumed += FFrameLength;
        Credit(0, FConnectionConsumed);
        RefuseStream(sid, h2eStreamWindowExceeded);
    }
    s->WindowSize -= FFrameLength;
    TwynHTTP2_Read_Stream_Frame* e = Entry(sid, h2ftDATA);
    e->FrameLength += FFrameLength;
    // A body kept here stops at MaxBodySize: the stream is refused (and forgotten with what it held)
    // rather than grown without end. A body written to a stream of the owner's (an upload file) is the
    // owner's to cap.
    const int64_t held = s->Post_Stream                          ? 0
                         : FFragmentedData != h2fdOnlyFragmented ? int64_t(e->PayLoad.size())
                                                                 : 0;
    // What all streams keep here together stops at MaxBodiesSize: the stream that would pass it goes.
    const bool gathered = !s->Post_Stream && FFragmentedData != h2fdOnlyFragmented;
    if ((FMaxBodySize > 0 && !s->Post_Stream && held + int64_t(f.Data.size()) > FMaxBodySize) ||
        (gathered && FMaxBodiesSize > 0 && FHeldBodies + int64_t(f.Data.size()) > FMaxBodiesSize)) {
        FConnectionConsumed += FFrameLength;
        Credit(0, FConnectionConsumed);
        RefuseStream(sid, h2eBodyTooLarge);
    }
    // Flow control counts the whole payload, padding included.
    FConnectionConsumed += FFrameLength;
    s->Consumed += FFrameLength;
    if (s->Post_Stream) {
        if (!f.Data.empty()) s->Post_Stream->WriteBuffer(f.Data);
    } else if (FFragmentedData != h2fdOnlyFragmented) {
        e->PayLoad.insert(e->PayLoad.end(), f.Data.begin(), f.Data.end());
        FHeldBodies += int64_t(f.Data.size());
    }
    if (!f.EndStream) {
        // Credited once the owner has the octets: kept (within MaxBodySize), written to its stream or
        // handed to its fragment event, so a slow consumer holds the peer back.
        if (FFragmentedData != h2fdOnlyBuffer && OnReadStreamResponseFragment)
            OnReadStreamResponseFragment(this, *s, f.Data);
        Credit(0, FConnectionConsumed);
        if (TwynHTTP2_StreamResponse* still = Streams().GetStream(sid)) Credit(sid, still->Consumed);
        return;
    }
    TBytes piece = f.Data;
    if (FFragmentedData != h2fdOnlyFragmented && !s->Post_Stream) {
        // The frame object and the stream's record both carry the whole body; the entry lets go of it.
        FHeldBodies -= int64_t(e->PayLoad.size());
        f.Data = e->PayLoad;
        s->Frame_Data()->Data = std::move(e->PayLoad);
        e->PayLoad.clear();
    }
    if (OnReadFrameData) OnReadFrameData(this, f);
    if (FFragmentedData != h2fdOnlyBuffer && OnReadStreamResponseFragment)
        OnReadStreamResponseFragment(this, *s, piece);
    EndBody(*s);
}

void TwynHTTP2_Frame::EndBody(TwynHTTP2_StreamResponse& aStream) {
    // The stream is done: only the connection's share is credited.
    aStream.Consumed = 0;
    Credit(0, FConnectionConsumed);
    if (FFragmentedData != h2fdOnlyFragmented) {
        CheckContentLength(aStream);
        if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
    }
    if (aStream.Post_Stream && OnReadDonePostStream && aStream.Frame_Headers())
        OnReadDonePostStream(this, aStream.Frame_Headers()->Headers, aStream.Post_Stream);
    FPendingRetire.push_back(aStream.StreamIdentifier());
}

void TwynHTTP2_Frame::CheckContentLength(TwynHTTP2_StreamResponse& aStream) {
    if (!aStream.Frame_Headers()) return;
    const TStringList& h = aStream.Frame_Headers()->Headers;
    for (int i = 0; i < h.Count(); ++i) {
        std::string line = h.Get(i);
        if (line.compare(0, 15, "content-length=") != 0) continue;
        std::string v = Trim(std::string_view(line).substr(15)).substr(0, 10);
        int64_t declared = StrToInt64Def(v, 0);
        int64_t body = aStream.Post_Stream    ? aStream.Post_Stream->Size()
                       : aStream.Frame_Data() ? int64_t(aStream.Frame_Data()->Data.size())
                                              : 0;
        // A malformed message: refused on its own stream, the connection goes on.
        if (declared != body) RefuseStream(aStream.StreamIdentifier(), h2eContentLength);
        return;
    }
}

void TwynHTTP2_Frame::ProcessHeaders(const TBytes& aPayload) {
    TwynHTTP2_Frame_Headers& f = Frame_Headers();
    f.StreamIdentifier = FStreamIdentifier;
    f.FrameLength = FFrameLength;
    f.Clear();
    TBytes fragment = f.ExtractFragment(aPayload);
    FBlockFrame.reset(f.Clone());
    FBlock = std::move(fragment);
    FBlockContinuations = 0;
    FBlockDiscard = FDiscard;
    if (FBlock.size() > HPACK().HeaderListBound()) RaiseH2Error(h2eHeaderBlockTooLarge);
    if (!FDiscard) Entry(FStreamIdentifier, h2ftHEADERS)->FrameLength += FFrameLength;
    if (f.EndHeaders) CompleteHeaderBlock();
}

void TwynHTTP2_Frame::ProcessPushPromise(const TBytes& aPayload) {
    TwynHTTP2_Frame_PushPromise& f = Frame_PushPromise();
    f.StreamIdentifier = FStreamIdentifier;
    f.FrameLength = FFrameLength;
    f.Clear();
    TBytes fragment = f.ExtractFragment(aPayload);
    FBlockFrame.reset(f.Clone());
    FBlock = std::move(fragment);
    FBlockContinuations = 0;
    FBlockDiscard = false;
    if (FBlock.size() > HPACK().HeaderListBound()) RaiseH2Error(h2eHeaderBlockTooLarge);
    if (f.EndHeaders) CompleteHeaderBlock();
}

void TwynHTTP2_Frame::ProcessContinuation(const TBytes& aPayload) {
    TwynHTTP2_Frame_Continuation& f = Frame_Continuation();
    f.StreamIdentifier = FStreamIdentifier;
    f.FrameLength = FFrameLength;
    f.ReadPayload(aPayload);
    // A header block in many pieces, or a piece that carries nothing and ends nothing, only costs.
    if (++FBlockContinuations > kHTTP2MaxContinuations || (aPayload.empty() && !f.EndHeaders))
        RaiseH2Error(h2eContinuationFlood);
    if (OnReadFrameContinuation) OnReadFrameContinuation(this, f);
    if (!FBlockFrame) return;
    if (FBlock.size() + aPayload.size() > HPACK().HeaderListBound()) RaiseH2Error(h2eHeaderBlockTooLarge);
    FBlock.insert(FBlock.end(), aPayload.begin(), aPayload.end());
    if (FBlockFrame->FrameType() == h2ftHEADERS && !FBlockDiscard)
        Entry(FStreamIdentifier, h2ftHEADERS)->FrameLength += FFrameLength;
    if (f.EndHeaders) CompleteHeaderBlock();
}

void TwynHTTP2_Frame::CompleteHeaderBlock() {
    TOwned<TwynHTTP2_Frame_Base> begun = std::move(FBlockFrame);
    TBytes block = std::move(FBlock);
    FBlock.clear();
    if (begun->FrameType() == h2ftPUSH_PROMISE) {
        TwynHTTP2_Frame_PushPromise& f = Frame_PushPromise();
        f.Assign(begun.get());
        f.EndHeaders = true;
        f.HPACK = &HPACK();
        f.ReadHeaderBlock(block);
        int32_t promised = f.PromisedStreamid;
        auto* e = Entry(f.StreamIdentifier, h2ftPUSH_PROMISE);
        e->SetID(e->ID() + "_" + std::to_string(promised));
        // Recorded on the promised stream, which it reserves.
        f.StreamIdentifier = promised;
        if (promised > FLastStreamReceived && (promised & 1) == 0) FLastStreamReceived = promised;
        Streams().AddFrame(f, FFrameRole, FReceiveWindowSize);
        if (OnReadFramePushPromise) OnReadFramePushPromise(this, f);
        return;
    }
    // A HEADERS block, whether it came in one frame or with CONTINUATION frames: its own flags decide.
    TwynHTTP2_Frame_Headers& f = Frame_Headers();
    f.Assign(begun.get());
    f.EndHeaders = true;
    f.HPACK = &HPACK();
    int32_t sid = f.StreamIdentifier;
    // Decoded all the same when it is dropped: the peer's encoder counted on it for the table.
    const bool fieldsValid = f.DecodeHeaderBlock(block);
    if (FBlockDiscard) return;
    // A request whose fields pass what our SETTINGS allow is answered 431 by the connection.
    if (HPACK().HeaderListPassedBound())
        RefuseStream(sid, f.EndStream ? h2eHeaderListTooLarge : h2eHeaderListTooLargeBodyToCome);
    // A second block on a stream whose message has begun is its trailers: regular fields only, and
    // they end the message.
    const TwynHTTP2_StreamResponse* begunStream = Streams().GetStream(sid);
    const bool trailers = begunStream && begunStream->Frame_Headers() && !begunStream->RemoteEnded;
    // After the peer's end only the stream's state is wrong, whatever the block holds (RFC 9113 5.1).
    if (begunStream && begunStream->RemoteEnded) RefuseStream(sid, h2eHalfClosedRemoteStream);
    // A field no peer may send: the stream is refused and the fields never delivered.
    if (!fieldsValid) RefuseStream(sid, h2eFieldInvalid);
    if (trailers && !f.EndStream) RefuseStream(sid, h2eTrailersNotEnding);
    // So is a malformed one (pseudo-fields missing, doubled or out of place, fields HTTP/2 forbids).
    try {
        ValidateHeaderBlock(FFrameRole, f.Headers, trailers);
        PutMethodFirst(FFrameRole, f.Headers);
    } catch (const TwynHTTP2Exception& e) {
        RefuseStream(sid, e.Reason, e.Message());
    }
    if (FMaxConcurrentStreams != kMaxWindowSize && PeerParity(sid)) {
        // A HEADERS that makes one stream too many open (a new one, or a promised one answered): that
        // stream is refused on its own, the connection goes on.
        TwynHTTP2_StreamResponse* known = Streams().GetStream(sid);
        if ((!known || known->StreamState == h2ssReservedRemote) &&
            PeerConcurrentStreams() >= FMaxConcurrentStreams)
            RefuseStream(sid, h2eConcurrentStreams);
    }
    TwynHTTP2_StreamResponse* s = Streams().AddFrame(f, FFrameRole, FReceiveWindowSize);
    if (trailers) {
        if (OnReadFrameHeaders) OnReadFrameHeaders(this, f);
        // The body is all in: it goes with the message's own fields, as DATA ending the stream would.
        TwynHTTP2_Read_Stream_Frame* e = ReadStreamFrames().Get(sid, h2ftDATA);
        if (e && s->Frame_Data() && FFragmentedData != h2fdOnlyFragmented && !s->Post_Stream) {
            FHeldBodies -= int64_t(e->PayLoad.size());
            s->Frame_Data()->Data = std::move(e->PayLoad);
            e->PayLoad.clear();
        }
        EndBody(*s);
        return;
    }
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, f);
    if (f.EndStream) {
        // A declared length with no body at all is as malformed as one the DATA does not match.
        CheckContentLength(*s);
        if (OnReadStreamResponse) OnReadStreamResponse(this, *s);
        FPendingRetire.push_back(sid);
    } else if (f.Method() == "POST" && OnReadCreatePostStream) {
        // The body may go straight into a stream of the owner's.
        TStream* post = nullptr;
        OnReadCreatePostStream(this, f.Headers, post);
        if (post) s->Post_Stream = post;
    }
    // A body announced larger than this side keeps is refused before it comes, unless the owner's
    // stream takes it (and caps it itself).
    if (FMaxBodySize > 0 && !f.EndStream && !s->Post_Stream && f.ContentLength() > FMaxBodySize)
        RefuseStream(sid, h2eBodyTooLarge);
}

// ---------------------------------------------------------------------------------------------------
// Writer

void TwynHTTP2_Frame::WriteBytes() {
    switch (FFrameType) {
    case h2ftHEADERS:
        Frame_Headers().WriteBytes();
        break;
    case h2ftRST_STREAM:
        Frame_RSTStream().WriteBytes();
        break;
    case h2ftPING:
        Frame_Ping().WriteBytes();
        break;
    case h2ftGOAWAY:
        Frame_GoAway().WriteBytes();
        break;
    default:
        break;
    }
}

} // namespace wyn
