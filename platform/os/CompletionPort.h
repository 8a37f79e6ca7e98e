// A completion port over epoll: operations are posted against sockets, and worker threads take their
// completions one at a time from Get. Linux reports readiness rather than finished transfers, so an
// accept completes with a socket that accept4 took once the listener became readable, and a read
// completes when the socket has data (or its peer hung up) — the caller then reads without blocking.
//
// Lanes: the port is split into as many lanes as the concurrency asks, each with its own epoll set,
// ready queue and lock, and every descriptor belongs to one lane (taken in turn as they are
// associated) for as long as it is associated. A worker serves one lane, so the connections of one
// worker never touch another worker's lock, and one wait takes every ready event of its lane. A
// socket stays registered from its first read on: a read posted again costs no system call.
//
// Time: a read may carry a deadline; one that has not signalled by then completes all the same, with
// Error ETIMEDOUT, so the owner of a connection that sends nothing still gets to end it. A periodic
// timer (TickInterval) per lane sweeps the pending reads; it also brings back an accept that found no
// descriptor free, instead of letting the listener signal again at once and spin.
//
// Threads: every member may be called from any thread, with any number of threads waiting in Get on
// any lane. Close (or the destructor) must come after every waiting thread has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace wyn {

// The block a caller's operation record begins with (or holds). The port fills it when the operation
// completes; the caller owns the record and must keep it alive until its completion has been taken.
struct TCompletionOp {
    int Socket = -1; // an accept's new socket (non-blocking, close-on-exec)
    int Error = 0;   // errno of a failed completion; ECANCELED for a cancelled one; ETIMEDOUT for a
                     // read whose deadline came first (that one still succeeds)
};

struct TCompletion {
    uintptr_t Key = 0;
    TCompletionOp* Op = nullptr; // null for a posted completion without a record
    uint32_t Bytes = 0;
    bool Success = true;
};

class TCompletionPort {
public:
    // The key that tells a worker to stop.
    static constexpr uintptr_t StopKey = 0xF0F0F0F0;

    // aConcurrency is the number of lanes (the workers that will serve the port); 0 or less is one.
    // Raises EOSError when an epoll, eventfd or timer descriptor cannot be made.
    explicit TCompletionPort(int aConcurrency = 0);
    ~TCompletionPort();
    TCompletionPort(const TCompletionPort&) = delete;
    TCompletionPort& operator=(const TCompletionPort&) = delete;

    int Lanes() const { return int(FLanes.size()); }
    // The lane of an associated descriptor; -1 for one never associated.
    int LaneOf(int aFd) const;

    // The key that aFd's completions carry. A descriptor must be associated before operations are
    // posted against it; associating it again changes the key and keeps its lane.
    void Associate(int aFd, uintptr_t aKey);
    // Completes aOp with a new connection of the listening socket aFd. Several accepts may be posted
    // against one listener; a connection aborted before it was taken is skipped, never reported. With
    // no descriptor (or memory) free the accept stays posted and is tried again on the next tick.
    void PostAccept(int aListenFd, TCompletionOp* aOp);
    // Completes aOp once aFd is readable or hung up, or at aDeadline (Error ETIMEDOUT), whichever
    // comes first. One read at a time per socket (a second one raises EOSError EBUSY); data left
    // unread signals again after the next post.
    void PostReadReady(
        int aFd, TCompletionOp* aOp,
        std::chrono::steady_clock::time_point aDeadline = std::chrono::steady_clock::time_point::max());
    // Queues a completion of the caller's own (the stop key among them) on aLane; one waiter of that
    // lane takes it.
    void Post(uintptr_t aKey, TCompletionOp* aOp, uint32_t aBytes = 0, int aLane = 0);
    // Takes the next completion of aLane; waits up to aTimeoutMs (-1: without limit). False on
    // time-out. The events of one wait are queued in the lane, each checked against cancels when it
    // is handed out; what a thread that stops leaves there goes to the lane's next waiter.
    bool Get(int aLane, TCompletion& aCompletion, int aTimeoutMs = -1);
    bool Get(TCompletion& aCompletion, int aTimeoutMs = -1) { return Get(0, aCompletion, aTimeoutMs); }
    // Every operation pending on aFd completes as failed (ECANCELED), and aFd is forgotten. Call it
    // before closing the socket. Each operation completes exactly once, whether its event was already
    // being delivered or not.
    void Cancel(int aFd);
    // Forgets aFd like Cancel, but hands its pending operations back instead of completing them (for
    // an owner that is tearing their records down itself).
    std::vector<TCompletionOp*> Forget(int aFd);
    // Cancel on every descriptor.
    void CancelAll();
    void Close();

    // Operations posted and not yet completed (for tests and leak checks).
    size_t PendingCount();

    // Milliseconds between sweeps of the read deadlines (and retries of starved accepts); set it
    // before the first deadline. Default 50.
    int TickInterval() const { return FTickMs; }
    void SetTickInterval(int aMs) { FTickMs = aMs > 0 ? aMs : 50; }

private:
    struct TWatch {
        int Fd = -1;
        uintptr_t Key = 0;
        uint32_t Generation = 0;
        bool InUse = false;
        bool Registered = false;    // added to the lane's epoll set
        bool Parked = false;        // its events are off: one came while no read was posted
        bool AcceptStarved = false; // the accepts wait for the next tick (no descriptor was free)
        std::deque<TCompletionOp*> Accepts;
        TCompletionOp* Read = nullptr;
        std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    };
    // A lane's queue holds completions, and epoll events still to be turned into one when they are
    // taken (so a cancel that comes in between is seen).
    struct TReady {
        bool Event = false;
        uint64_t Data = 0;
        TCompletion Completion;
    };
    struct TLane {
        int Epoll = -1;
        int Wake = -1;  // eventfd: a completion was queued while a thread waited
        int Timer = -1; // timerfd of the sweeps, started by the first deadline or starved accept
        bool Ticking = false;
        std::mutex Lock; // everything below, and the watches of the lane
        int Waiting = 0; // threads in epoll_wait on this lane
        std::deque<TReady> Ready;
        std::vector<TWatch> Watches;
        std::vector<uint32_t> Free;
    };

    // Where a descriptor's watch is: lane + 1 in the high half (0: none), slot in the low half. A
    // table of chunks by descriptor, read without a lock on every post.
    static constexpr int kChunkBits = 12;
    static constexpr size_t kChunks = 1024; // descriptors up to 4 Mi
    std::atomic<uint64_t>* Entry(int aFd, bool aMake);
    uint64_t Lookup(int aFd) const;

    TWatch* WatchOf(TLane& aLane, int aFd, uint64_t aEntry); // aLane.Lock held; null when stale
    // The watch of an associated descriptor with its lane's lock held; raises EBADF for any other.
    struct TPosting {
        std::unique_lock<std::mutex> Lock;
        TLane& Lane;
        TWatch& Watch;
        uint32_t Slot;
    };
    TPosting Posting(int aFd);
    // The one-shot registration of a listener's accepts (its slot and generation as the data).
    void ArmAccept(TLane& aLane, TWatch& aWatch);
    void RearmAccept(TLane& aLane, TWatch& aWatch) noexcept; // while delivering: never raises
    // Queues on a lane and wakes a waiter if one waits (aLane.Lock held).
    void QueueLocked(TLane& aLane, const TCompletion& aCompletion);
    void Queue(int aLane, const TCompletion& aCompletion);
    // An epoll event turned into a completion; false when it was stale or had nothing to complete
    // (aLane.Lock held).
    bool Deliver(TLane& aLane, uint64_t aData, TCompletion& aCompletion);
    void StartTicks(TLane& aLane); // aLane.Lock held
    // The timer fired: reads past their deadline complete, starved accepts are armed again.
    void Sweep(TLane& aLane); // aLane.Lock held

    std::vector<std::unique_ptr<TLane>> FLanes;
    std::atomic<unsigned> FNextLane{0};
    int FTickMs = 50;
    std::mutex FTableLock; // making chunks and associating
    std::unique_ptr<std::atomic<std::atomic<uint64_t>*>[]> FChunks;
};

} // namespace wyn
