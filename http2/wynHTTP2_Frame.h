// The HTTP/2 framer for one side and direction of a connection. As a reader it takes the bytes that
// arrive, in pieces of any size, cuts them into frames, checks each header, parses the payload into the
// frame object of its type, keeps per-stream state and raises one event per frame and per completed
// stream. As a writer its frame objects turn into bytes handed to OnWriteBytes; DATA waits in the
// flow-control queue until the peer's windows allow it. It never touches a socket.
//
//   frame = length(24) type(8) flags(8) R(1) stream(31) payload(length)
//
// Every failure raises TwynHTTP2Exception. After a connection error (GOAWAY) the reader refuses all later
// input with the same exception; a stream error (RST_STREAM) leaves it reading. One thread drives a
// framer at a time; events run on it, unlocked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/wynWebSocket_Classes_Queues.h"
#include "http2/wynHTTP2_Classes.h"
#include "http2/wynHTTP2_Frames.h"
#include "http2/wynHTTP2_HPACK.h"
#include "http2/wynHTTP2_Streams.h"

namespace wyn {

enum TwynHTTP2ReadState { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

struct TwynHTTP2_Frame_Record {
    Th2FrameType FrameType = h2ftUNKNOWN;
    int32_t StreamIdentifier = 0;
    bool EndHeaders = false;
};

// What has been read for one key "stream_type[_ACK]": a copy of the last frame and the payload
// accumulated (the data of DATA frames, the header block of HEADERS).
class TwynHTTP2_Read_Stream_Frame : public TwynQueueItemBase {
public:
    ~TwynHTTP2_Read_Stream_Frame() override;
    TOwned<TwynHTTP2_Frame_Base> Frame;
    int32_t StreamIdentifier = 0;
    Th2FrameType FrameType = h2ftUNKNOWN;
    int64_t FrameLength = 0;
    TBytes PayLoad;
    int64_t WriteOffset = 0;
    int64_t WindowSize = 65535;
};

// Entries are found by stream and frame type.
class TwynHTTP2_Read_Stream_Frames : public TwynHTTP2_IndexedQueue<uint64_t> {
public:
    static uint64_t Key(int32_t aStreamIdentifier, Th2FrameType aType) {
        return (uint64_t(uint32_t(aStreamIdentifier)) << 8) | uint8_t(aType);
    }
    TwynHTTP2_Read_Stream_Frame* Get(int32_t aStreamIdentifier, Th2FrameType aType) const {
        return static_cast<TwynHTTP2_Read_Stream_Frame*>(Find(Key(aStreamIdentifier, aType)));
    }
    // The entries of one stream (its DATA, HEADERS and PUSH_PROMISE).
    void DeleteStream(int32_t aStreamIdentifier) {
        for (Th2FrameType t : {h2ftDATA, h2ftHEADERS, h2ftPUSH_PROMISE})
            Remove(Key(aStreamIdentifier, t));
    }

protected:
    uint64_t KeyOf(const TwynQueueItemBase& aItem) const override {
        const auto& e = static_cast<const TwynHTTP2_Read_Stream_Frame&>(aItem);
        return Key(e.StreamIdentifier, e.FrameType);
    }
};

// How many closed stream identifiers are remembered beyond the implicit rule (a peer's identifier below
// the highest it opened is closed when no record holds it): late frames on them are judged as on
// closed streams rather than on idle ones.
constexpr size_t kHTTP2RecentlyClosedStreams = 256;
// Floods a peer may not send (each a connection error ENHANCE_YOUR_CALM): more PING and SETTINGS
// frames in one read than answers this side will owe at once; more CONTINUATION frames to one header
// block (or an empty one that does not end it); more empty DATA frames in a row that end nothing; and
// the peer's resets of its own streams above a burst, refilled at a rate a second.
constexpr int kHTTP2MaxControlAnswers = 1000;
constexpr int kHTTP2MaxContinuations = 8;
constexpr int kHTTP2MaxEmptyDataFrames = 100;
constexpr int kHTTP2ResetBurst = 1000;
constexpr double kHTTP2ResetRate = 33;
// The default MaxBodySize, as the HTTP/1.1 request parser's.
constexpr int64_t kHTTP2MaxBodySize = int64_t(64) << 20;
// The default MaxBodiesSize: two bodies of the largest size.
constexpr int64_t kHTTP2MaxBodiesSize = 2 * kHTTP2MaxBodySize;

// A bounded memory of stream identifiers: the last kHTTP2RecentlyClosedStreams added.
class TwynHTTP2_RecentStreams {
public:
    void Add(int32_t aStreamIdentifier);
    bool Has(int32_t aStreamIdentifier) const { return FSet.count(aStreamIdentifier) != 0; }

private:
    std::deque<int32_t> FOrder;
    std::set<int32_t> FSet;
};

class TwynHTTP2_Frame : public TObject {
public:
    TwynHTTP2_Frame();
    ~TwynHTTP2_Frame() override;

    // --- Settings.
    Th2FrameRole FrameRole() const { return FFrameRole; }
    // Set before the first frame object is used.
    void SetFrameRole(Th2FrameRole Value) { FFrameRole = Value; }
    Th2FrameType FrameType() const { return FFrameType; }
    // Which frame object WriteBytes writes.
    void SetFrameType(Th2FrameType Value) { FFrameType = Value; }
    int32_t FrameLength() const { return FFrameLength; }
    int32_t StreamIdentifier() const { return FStreamIdentifier; }
    int32_t MaxFrameSize() const { return FMaxFrameSize; }
    void SetMaxFrameSize(int32_t Value) { FMaxFrameSize = Value; }
    int32_t MinFrameSize() const { return detail::kDefaultMaxFrameSize; }
    // How many streams the peer may have open or half-closed at once: a HEADERS opening one more is
    // refused with RST_STREAM REFUSED_STREAM. 2^31-1 (the default, kMaxWindowSize) switches the check off.
    int32_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
    void SetMaxConcurrentStreams(int32_t Value) { FMaxConcurrentStreams = Value; }
    Th2FragmentedData FragmentedData() const { return FFragmentedData; }
    void SetFragmentedData(Th2FragmentedData Value) { FFragmentedData = Value; }
    // The largest body kept for a stream (gathered here or written to its post stream); a stream whose
    // body would grow beyond it, or that announces a larger content-length, is refused with RST_STREAM
    // (reason h2eBodyTooLarge). 0 keeps bodies of any size.
    int64_t MaxBodySize() const { return FMaxBodySize; }
    void SetMaxBodySize(int64_t Value) { FMaxBodySize = Value; }
    // The most the bodies still being gathered here may hold together; the stream whose DATA would pass
    // it is refused the same way. 0: no bound.
    int64_t MaxBodiesSize() const { return FMaxBodiesSize; }
    void SetMaxBodiesSize(int64_t Value) { FMaxBodiesSize = Value; }
    // What the bodies being gathered hold now.
    int64_t HeldBodyBytes() const { return FHeldBodies; }
    // Lets go of what has been gathered of the stream's body (its octets went elsewhere, as a
    // WebSocket stream's do).
    void ReleaseBody(int32_t aStreamIdentifier);
    // The window this side grants the peer on each stream (the connection's stays at the default):
    // consumed DATA is credited back once it reaches half of it, and DATA past it is a flow-control
    // error. A window below the default holds only once the peer has acknowledged the SETTINGS that
    // granted it (ReceiveWindowAcknowledged): until then the peer may still send as far as the default.
    int32_t ReceiveWindowSize() const { return FReceiveWindowSize; }
    void SetReceiveWindowSize(int32_t Value) {
        FReceiveWindowSize = Value;
        FReceiveWindowSlack = Value < detail::kDefaultWindowSize ? detail::kDefaultWindowSize - Value : 0;
    }
    void ReceiveWindowAcknowledged() { FReceiveWindowSlack = 0; }

    TwynHTTP2_StreamIdentifierCounter& StreamIdentifierCounter();
    TwynHTTP2_HPACK& HPACK();

    TwynHTTP2_Frame_Continuation& Frame_Continuation();
    TwynHTTP2_Frame_Data& Frame_Data();
    TwynHTTP2_Frame_GoAway& Frame_GoAway();
    TwynHTTP2_Frame_Headers& Frame_Headers();
    TwynHTTP2_Frame_Ping& Frame_Ping();
    TwynHTTP2_Frame_Priority& Frame_Priority();
    TwynHTTP2_Frame_PushPromise& Frame_PushPromise();
    TwynHTTP2_Frame_RSTStream& Frame_RSTStream();
    TwynHTTP2_Frame_Settings& Frame_Settings();
    TwynHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();

    // --- Reading.
    void ReadBytes(const TBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
    void ReadBytes(const uint8_t* aData, size_t aLength);
    TwynHTTP2ReadState ReadState() const { return FReadState; }
    size_t BufferedBytes() const { return FBuffer.size() - FBufferPos; }

    // --- Writing: the frame object that matches FrameType (HEADERS, RST_STREAM, PING or GOAWAY).
    void WriteBytes();

    // --- Stream bookkeeping for the connection layer.
    void AddClosedStream(int32_t aStreamIdentifier);
    bool IsClosedStream(int32_t aStreamIdentifier);
    TwynHTTP2_StreamResponse* AddStreamRequest(int32_t aStreamIdentifier, const TwynHTTP2Request& aRequest);
    TwynHTTP2_StreamResponse* GetStreamResponse(int32_t aStreamIdentifier);
    // 0 does nothing. During an event the removal waits until the frame has been processed.
    void DeleteStreamRequest(int32_t aStreamIdentifier);
    void DeleteReadStreamFrameById(const std::string& aId);
    // This side has sent END_STREAM or RST_STREAM on the stream (the writing framer's
    // OnStreamSendEnded): once the peer's side has ended too, the stream's record and entries go.
    void StreamSendEnded(int32_t aStreamIdentifier);
    // This side has sent RST_STREAM on the stream: its record and entries go at once, and the frames the
    // peer sent before it heard are read and dropped (DATA still counts against the connection window).
    void StreamResetSent(int32_t aStreamIdentifier);
    TwynHTTP2_StreamResponses& Streams();
    // Open or half-closed streams the peer opened: what MaxConcurrentStreams holds it to.
    int PeerConcurrentStreams();
    TwynHTTP2_Read_Stream_Frames& ReadStreamFrames();

    // --- Send-side flow control (writing framer).
    void SetWriteDataFramesInitialWindowSize(int32_t aValue);
    void SetWriteDataFramesWindowSize(int32_t aStreamIdentifier, int32_t aWindowSizeIncrement);
    TwynHTTP2_Write_Data_Frames& WriteDataFrames();

    // --- Events.
    TwynHTTP2WriteBytesEvent OnWriteBytes;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_Data& aFrame)> OnReadFrameData;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_Headers& aFrame)> OnReadFrameHeaders;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_Priority& aFrame)> OnReadFramePriority;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_RSTStream& aFrame)> OnReadFrameRSTStream;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_Settings& aFrame)> OnReadFrameSettings;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_PushPromise& aFrame)> OnReadFramePushPromise;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_Ping& aFrame)> OnReadFramePing;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_GoAway& aFrame)> OnReadFrameGoAway;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_WindowUpdate& aFrame)> OnReadFrameWindowUpdate;
    std::function<void(TObject* Sender, TwynHTTP2_Frame_Continuation& aFrame)> OnReadFrameContinuation;
    std::function<void(TObject* Sender, const TwynHTTP2_StreamResponse& Stream)> OnReadStreamResponse;
    std::function<void(TObject* Sender, const TwynHTTP2_StreamResponse& Stream, const TBytes& aBytes)>
        OnReadStreamResponseFragment;
    std::function<void(TObject* Sender, const TStrings& aHeaders, TStream*& Stream)> OnReadCreatePostStream;
    std::function<void(TObject* Sender, const TStrings& aHeaders, TStream* aStream)> OnReadDonePostStream;
    // Writing framer: END_STREAM or RST_STREAM has gone out on the stream.
    std::function<void(TObject* Sender, int32_t aStreamIdentifier)> OnStreamSendEnded;

private:
    void Step();
    void ProcessHeader(const uint8_t* h);
    void ProcessPayload(const TBytes& aPayload);
    void ProcessData(const TBytes& aPayload);
    void ProcessHeaders(const TBytes& aPayload);
    void ProcessPushPromise(const TBytes& aPayload);
    void ProcessContinuation(const TBytes& aPayload);
    void CompleteHeaderBlock();
    void CheckContentLength(TwynHTTP2_StreamResponse& aStream);
    void EndBody(TwynHTTP2_StreamResponse& aStream);
    void Credit(int32_t aStreamIdentifier, int64_t& aConsumed);
    void MaybeRetire(int32_t aStreamIdentifier);
    void Retire(int32_t aStreamIdentifier);
    void RunPending();
    TwynHTTP2_Read_Stream_Frame* Entry(int32_t aStreamIdentifier, Th2FrameType aType);
    bool LateFrame(int32_t aStreamIdentifier);
    template <class T> T& Lazy(TOwned<T>& aFrame);
    void StreamEnded(int32_t aStreamIdentifier);
    // Forgets the stream the peer's HEADERS would have opened (or answered) and raises aReason as its
    // stream error: what else comes on it is dropped.
    [[noreturn]] void RefuseStream(int32_t aStreamIdentifier, detail::TH2Error aReason);
    [[noreturn]] void RefuseStream(int32_t aStreamIdentifier, detail::TH2Error aReason,
                                   const std::string& aText);
    // Removes the stream's read entries and what their bodies held.
    void DropEntries(int32_t aStreamIdentifier);
    void OweAnswer();
    void TakeResetToken();
    bool PeerParity(int32_t aStreamIdentifier) const {
        return (FFrameRole == h2frServerRead) == ((aStreamIdentifier & 1) == 1);
    }

    Th2FrameRole FFrameRole = h2frClientRead;
    Th2FrameType FFrameType = h2ftUNKNOWN;
    int32_t FFrameLength = 0;
    int32_t FStreamIdentifier = 0;
    uint8_t FFrameFlags = 0;
    int32_t FMaxFrameSize = detail::kDefaultMaxFrameSize;
    int32_t FMaxConcurrentStreams = detail::kMaxWindowSize;
    Th2FragmentedData FFragmentedData = h2fdOnlyBuffer;
    int32_t FReceiveWindowSize = detail::kDefaultWindowSize;
    int64_t FReceiveWindowSlack = 0;
    int64_t FMaxBodySize = kHTTP2MaxBodySize;
    int64_t FMaxBodiesSize = kHTTP2MaxBodiesSize;
    int64_t FHeldBodies = 0;

    TBytes FBuffer;
    size_t FBufferPos = 0;
    TwynHTTP2ReadState FReadState = h2rsHeader;
    bool FSkipPayload = false;
    TwynHTTP2_Frame_Record FLastFrame;
    bool FAnyStreamReceived = false;
    int32_t FLastStreamReceived = 0; // highest stream the peer opened
    TwynHTTP2_RecentStreams FClosed;
    // Streams this side reset: what the peer had sent on them before it heard is read and dropped.
    TwynHTTP2_RecentStreams FResetSent;
    bool FDiscard = false;      // the frame being read is on such a stream
    bool FBlockDiscard = false; // the open header block is
    int64_t FConnectionConsumed = 0;
    // What the peer may still send on the connection: its window as this side granted it.
    int64_t FConnectionWindow = detail::kDefaultWindowSize;
    // The open header block: the HEADERS or PUSH_PROMISE frame that began it and the fragments so far.
    TOwned<TwynHTTP2_Frame_Base> FBlockFrame;
    TBytes FBlock;
    int FBlockContinuations = 0;
    // Flood counts.
    int FAnswersOwed = 0;
    int FEmptyData = 0;
    double FResetTokens = -1; // full at the first reset
    std::chrono::steady_clock::time_point FResetRefilled;
    std::unique_ptr<TwynHTTP2Exception> FFailure;
    int FReading = 0;
    std::vector<int32_t> FPendingRetire, FPendingDelete, FPendingReset;

    TOwned<TwynHTTP2_StreamIdentifierCounter> FCounter;
    TOwned<TwynHTTP2_HPACK> FHPACK;
    TOwned<TwynHTTP2_Frame_Continuation> FContinuation;
    TOwned<TwynHTTP2_Frame_Data> FData;
    TOwned<TwynHTTP2_Frame_GoAway> FGoAway;
    TOwned<TwynHTTP2_Frame_Headers> FHeaders;
    TOwned<TwynHTTP2_Frame_Ping> FPing;
    TOwned<TwynHTTP2_Frame_Priority> FPriority;
    TOwned<TwynHTTP2_Frame_PushPromise> FPushPromise;
    TOwned<TwynHTTP2_Frame_RSTStream> FRSTStream;
    TOwned<TwynHTTP2_Frame_Settings> FSettings;
    TOwned<TwynHTTP2_Frame_WindowUpdate> FWindowUpdate;
    TOwned<TwynHTTP2_StreamResponses> FStreams;
    TOwned<TwynHTTP2_Read_Stream_Frames> FReadFrames;
    TOwned<TwynHTTP2_Write_Data_Frames> FWriteFrames;
};

} // namespace wyn
