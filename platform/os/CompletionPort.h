// A completion port over epoll: operations are posted against sockets, and worker threads take their
// completions one at a time from Get. Linux reports readiness rather than finished transfers, so an
// accept completes with a socket that accept4 took once the listener became readable, and a read
// completes when the socket has data (or its peer hung up) — the caller then reads without blocking.
//
// Time: a read may carry a deadline; one that has not signalled by then completes all the same, with
// Error ETIMEDOUT, so the owner of a connection that sends nothing still gets to end it. A periodic
// timer (TickInterval) sweeps the pending reads; it also brings back an accept that found no
// descriptor free, instead of letting the listener signal again at once and spin.
//
// Threads: every member may be called from any thread, with any number of threads waiting in Get.
// Close (or the destructor) must come after every waiting thread has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

struct epoll_event;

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

    // aConcurrency is the number of waiting threads expected: the kernel wakes one waiter per event
    // anyway, and it sets how many ready events one wait takes (several for one waiter, one each
    // with more). Raises EOSError when the epoll or eventfd descriptor cannot be made.
    explicit TCompletionPort(int aConcurrency = 0);
    ~TCompletionPort();
    TCompletionPort(const TCompletionPort&) = delete;
    TCompletionPort& operator=(const TCompletionPort&) = delete;

    // The key that aFd's completions carry. A descriptor must be associated before operations are
    // posted against it; associating it again changes the key.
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
    // Queues a completion of the caller's own (the stop key among them); one waiter wakes for it.
    void Post(uintptr_t aKey, TCompletionOp* aOp, uint32_t aBytes = 0);
    // Takes the next completion; waits up to aTimeoutMs (-1: without limit). False on time-out. A
    // thread may hold a few ready events from its last wait and hands them out first (each still
    // checked against cancels); on the stop key it gives back the rest to the other waiters.
    bool Get(TCompletion& aCompletion, int aTimeoutMs = -1);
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
        bool Registered = false;       // added to the epoll set
        bool AcceptStarved = false;    // the accepts wait for the next tick (no descriptor was free)
        bool Arming = false;           // a read's post is in its epoll_ctl, outside the lock
        bool FiredWhileArming = false; // and a signal came meanwhile
        std::deque<TCompletionOp*> Accepts;
        TCompletionOp* Read = nullptr;
        std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    };

    TWatch& WatchOf(int aFd); // FLock held; raises EBADF for a descriptor never associated
    // The one-shot registration of aEvents for the watch (its slot and generation as the data).
    epoll_event ArmEvent(const TWatch& aWatch, uint32_t aEvents) const;
    void Arm(TWatch& aWatch, uint32_t aEvents);
    void Rearm(TWatch& aWatch, uint32_t aEvents) noexcept; // while delivering: never raises
    void Queue(const TCompletion& aCompletion);
    bool TakeQueued(TCompletion& aCompletion);
    // An epoll event turned into a completion; false when it was stale or had nothing to complete.
    bool Deliver(uint64_t aData, uint32_t aEvents, TCompletion& aCompletion);
    void StartTicks(); // FLock held
    // The timer fired: reads past their deadline complete, starved accepts are armed again.
    void Sweep();
    // One event of a wait turned into a completion; false when there was nothing to hand out.
    bool Take(const epoll_event& aEvent, TCompletion& aCompletion);
    // Arms again the one-shot events this thread took from the port and has not handed out.
    void ReturnBatch() noexcept;

    const uint64_t FSerial; // tells this port's held events from another's
    int FBatch = 1;         // events one wait takes
    int FEpoll = -1;
    int FEvent = -1; // eventfd in semaphore mode: one count per queued completion
    int FTimer = -1; // timerfd of the sweeps, started by the first deadline or starved accept
    bool FTicking = false;
    int FTickMs = 50;

    std::mutex FLock;               // the watches: registration, pending operations and their delivery
    std::condition_variable FArmed; // an arm outside the lock has ended (for Forget)
    int FForgetWaiting = 0;
    std::vector<TWatch> FWatches;
    std::vector<uint32_t> FFree;
    std::unordered_map<int, uint32_t> FSlotOf;

    std::mutex FQueueLock;
    std::deque<TCompletion> FQueue;
};

} // namespace wyn
