// Stream state for the HTTP/2 framer: the per-stream records with their state machine and identifier
// rules, the send queue that holds outgoing DATA until the peer's windows allow it, the validation of
// a decoded header block, and the content-length check. Everything raises TwynHTTP2Exception.
//
// A framer and its stream list are driven by one thread at a time (the connection's reader for a reading
// framer, its writer for a writing one). The send queue may also be moved by the reading side (the
// peer's WINDOW_UPDATE and SETTINGS): every operation on it holds its own recursive lock, also while
// the frames it releases go to OnWriteBytes (see the lock order at TwynHTTP2_Write_Data_Frames).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "foundation/wynWebSocket_Classes_Queues.h"
#include "http2/wynHTTP2_Classes.h"
#include "http2/wynHTTP2_Frames.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

namespace wyn {

namespace detail {
// Checks a decoded list of name=value lines against the rules for requests (h2frServerRead) or
// responses (h2frClientRead). Trailers (a block after the message's fields, ending the stream) hold
// regular fields only.
void ValidateHeaderBlock(Th2FrameRole aRole, const TStrings& aHeaders, bool aTrailers = false);
// A request's pseudo-headers may come in any order; its lines name the method first, which is how the
// readers of a request tell an HTTP/2 one from an HTTP/1 one. For the server's reading only.
void PutMethodFirst(Th2FrameRole aRole, TStrings& aHeaders);
} // namespace detail

// A queue whose items are also found by a number in constant time: every frame looks its stream up,
// so a search through the list would make a connection with many streams quadratic. The items' order
// is not kept (a removal moves the last item into the gap).
template <class TKey> class TwynHTTP2_IndexedQueue : public TwynQueue {
public:
    TwynHTTP2_IndexedQueue() { SetOwnObjects(true); }
    TwynQueueItemBase* Find(TKey aKey) const {
        std::lock_guard<TwynCriticalSection> hold(Lock());
        auto it = FIndex.find(aKey);
        return it == FIndex.end() ? nullptr : ItemOf(Items()[it->second]);
    }
    // Takes the item; its key must not be there yet.
    void AddItem(TwynQueueItemBase* aItem) override {
        std::lock_guard<TwynCriticalSection> hold(Lock());
        const TKey key = KeyOf(*aItem);
        FIndex.emplace(key, Items().size());
        FKeys.push_back(key);
        AddObject(aItem);
    }
    bool Remove(TKey aKey) {
        std::lock_guard<TwynCriticalSection> hold(Lock());
        auto it = FIndex.find(aKey);
        if (it == FIndex.end()) return false;
        TItems& items = Items();
        const size_t at = it->second, last = items.size() - 1;
        FIndex.erase(it);
        if (at != last) {
            std::swap(items[at], items[last]);
            FKeys[at] = FKeys[last];
            FIndex[FKeys[at]] = at;
        }
        FKeys.pop_back();
        DeleteAt(int(last));
        return true;
    }
    void Clear() override {
        std::lock_guard<TwynCriticalSection> hold(Lock());
        FIndex.clear();
        FKeys.clear();
        TwynQueue::Clear();
    }
    // Removal and reordering go through the index only.
    bool DeleteItem(const std::string&) = delete;
    bool DeleteItem(int) = delete;
    void SortByOrder(bool) = delete;

protected:
    virtual TKey KeyOf(const TwynQueueItemBase& aItem) const = 0;

private:
    std::unordered_map<TKey, size_t> FIndex; // key -> position in the list
    std::vector<TKey> FKeys;                 // position -> key
};

class TwynHTTP2_StreamResponse : public TwynQueueItemBase {
public:
    explicit TwynHTTP2_StreamResponse(int32_t aStreamIdentifier);
    ~TwynHTTP2_StreamResponse() override;

    // Made on first use, owned.
    TwynHTTP2Request& Request();
    // The frames last recorded for the stream (copies owned by the record; null when none).
    TwynHTTP2_Frame_Headers* Frame_Headers() const { return FFrameHeaders.get(); }
    TwynHTTP2_Frame_Data* Frame_Data() const { return FFrameData.get(); }
    TwynHTTP2_Frame_PushPromise* Frame_PushPromise() const { return FFramePushPromise.get(); }
    void SetFrame_Headers(const TwynHTTP2_Frame_Headers& aFrame);
    void SetFrame_Data(const TwynHTTP2_Frame_Data& aFrame);
    void SetFrame_PushPromise(const TwynHTTP2_Frame_PushPromise& aFrame);

    int32_t StreamIdentifier() const { return FStreamIdentifier; }
    Th2StreamState StreamState = h2ssIdle;
    int64_t WindowSize = 65535;
    TStream* Post_Stream = nullptr; // not owned
    // END_STREAM or RST_STREAM has come from the peer / gone to it: with both, the stream is done.
    bool RemoteEnded = false;
    bool LocalEnded = false;
    // Receive side: octets of DATA consumed since the stream was last credited.
    int64_t Consumed = 0;

private:
    int32_t FStreamIdentifier;
    TOwned<TwynHTTP2Request> FRequest;
    TOwned<TwynHTTP2_Frame_Headers> FFrameHeaders;
    TOwned<TwynHTTP2_Frame_Data> FFrameData;
    TOwned<TwynHTTP2_Frame_PushPromise> FFramePushPromise;
};

class TwynHTTP2_StreamResponses : public TwynHTTP2_IndexedQueue<int32_t> {
public:
    // Finds or makes the stream of the frame (a new one starts with aReceiveWindow) and records the frame:
    // state transition, identifier parity for aRole, then the frame is kept. Returns the stream.
    TwynHTTP2_StreamResponse* AddFrame(const TwynHTTP2_Frame_Base& aFrame, Th2FrameRole aRole,
                                       int64_t aReceiveWindow);
    // The existing stream, or a new one in h2ssOpen whose Request is a copy of aRequest.
    TwynHTTP2_StreamResponse* AddRequest(int32_t aStreamIdentifier, const TwynHTTP2Request& aRequest);
    TwynHTTP2_StreamResponse* GetStream(int32_t aStreamIdentifier);
    bool DeleteStream(int32_t aStreamIdentifier);
    // Streams open or half-closed.
    int ConcurrentStreams();

protected:
    int32_t KeyOf(const TwynQueueItemBase& aItem) const override {
        return static_cast<const TwynHTTP2_StreamResponse&>(aItem).StreamIdentifier();
    }
};

// One DATA frame waiting for window.
class TwynHTTP2_Write_Data_Frame : public TwynQueueItemBase {
public:
    ~TwynHTTP2_Write_Data_Frame() override;
    TOwned<TwynHTTP2_Frame_Data> Frame_Data;
    int64_t WindowSize = 0; // the stream's send window when the item was last looked at
};

// The send side of flow control. Each stream we send on has a window (starting at InitialWindowSize,
// moved by the peer's WINDOW_UPDATE frames and by changes of its initial window); a queued frame goes
// out as far as the smaller of its stream's window and the connection's allows. A blocked stream never
// holds up another stream's frames; frames of one stream keep their order; streams take turns.
//
// Each stream keeps its own frames, and only streams whose window allows sending wait in the ready
// line, so a flush looks only at what it can send: thousands of blocked answers cost nothing until
// their windows open.
//
// Lock order: this queue's lock is held while the frames it releases go to OnWriteBytes, and the
// connection layer's OnWriteBytes takes the connection's main lock. That is safe only because every
// caller that can reach the queue (the writers of answers, the reader applying WINDOW_UPDATE and
// SETTINGS) takes the connection's main lock first: main lock, then this lock, never the other way.
// The lock guards the streams' windows and frames, the connection window and the ready line.
class TwynHTTP2_Write_Data_Frames : public TwynQueue {
public:
    TwynHTTP2_Write_Data_Frames();
    ~TwynHTTP2_Write_Data_Frames() override;

    int32_t InitialWindowSize() const { return FInitialWindowSize; }
    // Moves every stream window by the difference (it may go negative), then flushes.
    void SetInitialWindowSize(int32_t Value);
    int64_t ConnectionWindowSize = 65535; // under the queue's lock

    // Queues a copy of the frame (taking aInitialWindowSize as the peer's initial window), then flushes.
    void AddFrame(const TwynHTTP2_Frame_Data& aFrame, int32_t aInitialWindowSize);
    // A stream we start sending on (its HEADERS went out): its window counts from now.
    void OpenStream(int32_t aStreamIdentifier);
    // The stream sends nothing more (END_STREAM or RST_STREAM went out): its window and frames go.
    void CloseStream(int32_t aStreamIdentifier);
    // A WINDOW_UPDATE received: stream 0 moves the connection window, another stream its own; then the
    // queue is flushed. Windows above 2^31-1 raise FLOW_CONTROL_ERROR (the stream's as RST_STREAM).
    void WindowUpdate(int32_t aStreamIdentifier, int32_t aIncrement);
    void Flush();
    // The stream's send window (InitialWindowSize when it has none yet).
    int64_t StreamWindowSize(int32_t aStreamIdentifier) const;

    // Frames queued, and the octets of data they still hold in memory (a frame read from a file as the
    // windows open holds none).
    int Count() const;
    int64_t QueuedBytes() const;
    // A frame ending the stream is queued: nothing more may be written on it.
    bool EndQueued(int32_t aStreamIdentifier) const;
    // How many times flushes have handed a queued frame its window (each such turn sends, or finds the
    // stream blocked): what a flush costs.
    int64_t Turns() const;

    // After the frame carrying END_STREAM has gone out.
    std::function<void(int32_t aStreamIdentifier)> OnStreamEnded;
    // A frame's source gave less than it promised: the stream's frames are gone, and it must be reset.
    std::function<void(int32_t aStreamIdentifier)> OnStreamFailed;

private:
    struct TStreamSend {
        int64_t Window = 0;
        std::deque<std::unique_ptr<TwynHTTP2_Write_Data_Frame>> Frames;
        bool Ready = false; // in FReady
        bool EndQueued = false;
    };
    TStreamSend& Stream(int32_t aStreamIdentifier);
    // Puts the stream in the ready line when its first frame can go now (an empty one needs no window).
    void MakeReady(int32_t aStreamIdentifier, TStreamSend& aStream);

    std::unordered_map<int32_t, TStreamSend> FStreams;
    std::deque<int32_t> FReady;
    int32_t FInitialWindowSize = 65535;
    int FCount = 0;
    int64_t FQueuedBytes = 0;
    int64_t FTurns = 0;
    bool FFlushing = false;
    bool FFlushAgain = false;
};

} // namespace wyn
