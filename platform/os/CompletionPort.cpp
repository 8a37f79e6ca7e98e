#include "platform/os/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The eventfd's and the timer's epoll data; watches carry slot and generation, which never take
// these values.
constexpr uint64_t kQueueData = ~uint64_t(0);
constexpr uint64_t kTimerData = ~uint64_t(1);

// Errors of an accept that say "nothing free now", not "this connection failed".
bool StarvedAccept(int aError) {
    return aError == EMFILE || aError == ENFILE || aError == ENOBUFS || aError == ENOMEM;
}

uint64_t DataOf(uint32_t aSlot, uint32_t aGeneration) {
    return (uint64_t(aSlot) << 32) | aGeneration;
}

// Events a thread took from epoll in one wait and has not handed out yet. They belong to the port
// whose serial they carry; a port made later (even at the same address) never sees them.
constexpr int kMaxBatch = 64;
struct TEventBatch {
    uint64_t Port = 0;
    int Count = 0;
    int At = 0;
    epoll_event Events[kMaxBatch];
};
thread_local TEventBatch tBatch;
std::atomic<uint64_t> gPortSerial{0};

// The ports alive, by serial: a thread that turns to another port first gives back what it still
// holds of the last one, if that one is still there.
std::mutex gPortsLock;
std::unordered_map<uint64_t, TCompletionPort*>& Ports() {
    static auto* ports = new std::unordered_map<uint64_t, TCompletionPort*>;
    return *ports;
}

} // namespace

TCompletionPort::TCompletionPort(int aConcurrency) : FSerial(++gPortSerial) {
    // A lone waiter takes several events in one wait, each handed out by a later Get: fewer waits
    // under load. With more waiters each takes one, so no ready socket waits behind another's task
    // while a thread is free.
    FBatch = aConcurrency <= 1 ? kMaxBatch : 1;
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) RaiseLastOSError();
    FEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (FEvent < 0) {
        int e = errno;
        close(FEpoll);
        RaiseLastOSError(e);
    }
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered: it stays readable while completions are queued
    ev.data.u64 = kQueueData;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FEvent, &ev) != 0) {
        int e = errno;
        Close();
        RaiseLastOSError(e);
    }
    FTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerData;
    if (FTimer < 0 || epoll_ctl(FEpoll, EPOLL_CTL_ADD, FTimer, &ev) != 0) {
        int e = errno;
        Close();
        RaiseLastOSError(e);
    }
    // Listed once it is whole, so a failed construction leaves nothing behind.
    {
        std::lock_guard<std::mutex> lock(gPortsLock);
        Ports()[FSerial] = this;
    }
}

TCompletionPort::~TCompletionPort() {
    Close();
}

void TCompletionPort::Close() {
    {
        // Once out of the list no thread gives events back to it: it may go.
        std::lock_guard<std::mutex> lock(gPortsLock);
        Ports().erase(FSerial);
    }
    if (FTimer >= 0) close(FTimer);
    if (FEvent >= 0) close(FEvent);
    if (FEpoll >= 0) close(FEpoll);
    FTimer = FEvent = FEpoll = -1;
}

void TCompletionPort::StartTicks() {
    if (FTicking) return;
    itimerspec spec{};
    spec.it_interval.tv_sec = FTickMs / 1000;
    spec.it_interval.tv_nsec = long(FTickMs % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    // Periodic from here on: a sweep costs a walk over the watches, far less than a timer per read.
    if (timerfd_settime(FTimer, 0, &spec, nullptr) == 0) FTicking = true;
}

void TCompletionPort::Sweep() {
    std::vector<TCompletion> expired;
    {
        std::lock_guard<std::mutex> lock(FLock);
        const auto now = std::chrono::steady_clock::now();
        for (TWatch& w : FWatches) {
            if (!w.InUse) continue;
            if (w.AcceptStarved && !w.Accepts.empty()) {
                w.AcceptStarved = false;
                Rearm(w, EPOLLIN);
            }
            if (w.Read && w.Deadline <= now) {
                TCompletionOp* op = w.Read;
                w.Read = nullptr;
                w.Deadline = std::chrono::steady_clock::time_point::max();
                op->Error = ETIMEDOUT;
                // Its one-shot registration may still fire; Deliver then finds no read and drops it.
                expired.push_back({w.Key, op, 0, true});
            }
        }
    }
    for (const TCompletion& c : expired)
        Queue(c);
}

TCompletionPort::TWatch& TCompletionPort::WatchOf(int aFd) {
    auto it = FSlotOf.find(aFd);
    if (it == FSlotOf.end()) RaiseLastOSError(EBADF);
    return FWatches[it->second];
}

void TCompletionPort::Associate(int aFd, uintptr_t aKey) {
    std::lock_guard<std::mutex> lock(FLock);
    if (auto it = FSlotOf.find(aFd); it != FSlotOf.end()) {
        FWatches[it->second].Key = aKey;
        return;
    }
    uint32_t slot;
    if (!FFree.empty()) {
        slot = FFree.back();
        FFree.pop_back();
    } else {
        slot = uint32_t(FWatches.size());
        FWatches.emplace_back();
    }
    TWatch& w = FWatches[slot];
    w.Fd = aFd;
    w.Key = aKey;
    w.InUse = true;
    w.Registered = false;
    ++w.Generation;
    FSlotOf[aFd] = slot;
}

epoll_event TCompletionPort::ArmEvent(const TWatch& aWatch, uint32_t aEvents) const {
    epoll_event ev{};
    // One-shot: exactly one waiter gets each signal, and nothing more comes until the next post.
    ev.events = aEvents | EPOLLONESHOT;
    ev.data.u64 = DataOf(uint32_t(&aWatch - FWatches.data()), aWatch.Generation);
    return ev;
}

void TCompletionPort::Arm(TWatch& aWatch, uint32_t aEvents) {
    epoll_event ev = ArmEvent(aWatch, aEvents);
    if (epoll_ctl(FEpoll, aWatch.Registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, aWatch.Fd, &ev) != 0)
        RaiseLastOSError();
    aWatch.Registered = true;
}

void TCompletionPort::Rearm(TWatch& aWatch, uint32_t aEvents) noexcept {
    // Only fails for a descriptor closed without Cancel; its operations then wait for that Cancel.
    try {
        Arm(aWatch, aEvents);
    } catch (const Exception&) {
        // The watch stays as it is until that Cancel.
    }
}

void TCompletionPort::PostAccept(int aListenFd, TCompletionOp* aOp) {
    std::lock_guard<std::mutex> lock(FLock);
    TWatch& w = WatchOf(aListenFd);
    w.Accepts.push_back(aOp);
    if (w.Accepts.size() == 1) {
        try {
            Arm(w, EPOLLIN);
        } catch (...) {
            w.Accepts.pop_back();
            throw;
        }
    }
}

void TCompletionPort::PostReadReady(int aFd, TCompletionOp* aOp,
                                    std::chrono::steady_clock::time_point aDeadline) {
    epoll_event ev{};
    bool add = false;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TWatch& w = WatchOf(aFd);
        if (w.Read || w.Arming) RaiseLastOSError(EBUSY);
        w.Arming = true;
        w.FiredWhileArming = false;
        add = !w.Registered;
        ev = ArmEvent(w, EPOLLIN | EPOLLRDHUP);
    }
    // Armed outside the lock, so the workers' posts do not queue behind one another's system call.
    // The read is not pending until it is armed, so nothing completes it meanwhile and the socket
    // stays its owner's. Level-triggered under the one-shot flag: data already waiting signals at once.
    const int r = epoll_ctl(FEpoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, aFd, &ev);
    const int error = r == 0 ? 0 : errno;
    bool fired = false;
    uintptr_t key = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Forget waits for the arm to end, so the watch is still this descriptor's.
        TWatch& w = WatchOf(aFd);
        w.Arming = false;
        if (FForgetWaiting) FArmed.notify_all();
        if (r != 0) RaiseLastOSError(error);
        w.Registered = true;
        fired = w.FiredWhileArming;
        key = w.Key;
        if (!fired) {
            w.Read = aOp;
            w.Deadline = aDeadline;
            if (aDeadline != std::chrono::steady_clock::time_point::max()) StartTicks();
        }
    }
    // The signal came before the read was pending (a registration still armed from before): it
    // stands for this read, whose one-shot event it took.
    if (fired) {
        aOp->Error = 0;
        Queue({key, aOp, 0, true});
    }
}

void TCompletionPort::Queue(const TCompletion& aCompletion) {
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        FQueue.push_back(aCompletion);
    }
    const uint64_t one = 1;
    // The counter cannot overflow from queued items: it counts at most one per item.
    [[maybe_unused]] ssize_t n = write(FEvent, &one, sizeof one);
}

void TCompletionPort::Post(uintptr_t aKey, TCompletionOp* aOp, uint32_t aBytes) {
    Queue({aKey, aOp, aBytes, true});
}

bool TCompletionPort::TakeQueued(TCompletion& aCompletion) {
    uint64_t count = 0;
    // Semaphore mode: each successful read takes one item's count, so one waiter per item.
    if (read(FEvent, &count, sizeof count) != sizeof count) return false;
    std::lock_guard<std::mutex> lock(FQueueLock);
    aCompletion = FQueue.front();
    FQueue.pop_front();
    return true;
}

bool TCompletionPort::Deliver(uint64_t aData, uint32_t /*aEvents*/, TCompletion& aCompletion) {
    const uint32_t slot = uint32_t(aData >> 32);
    const uint32_t generation = uint32_t(aData);
    std::lock_guard<std::mutex> lock(FLock);
    if (slot >= FWatches.size()) return false;
    TWatch& w = FWatches[slot];
    // A cancelled descriptor (or a slot that now serves another one) has nothing left to deliver.
    if (!w.InUse || w.Generation != generation) return false;
    if (!w.Accepts.empty()) {
        while (true) {
            const int s = accept4(w.Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s >= 0) {
                TCompletionOp* op = w.Accepts.front();
                w.Accepts.pop_front();
                op->Socket = s;
                op->Error = 0;
                if (!w.Accepts.empty()) Rearm(w, EPOLLIN);
                aCompletion = {w.Key, op, 0, true};
                return true;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                Rearm(w, EPOLLIN);
                return false;
            }
            if (StarvedAccept(error)) {
                // The pending connection would signal again at once: wait for the next tick instead.
                w.AcceptStarved = true;
                StartTicks();
                return false;
            }
            // Any other failure: the accept fails and its owner decides what follows.
            TCompletionOp* op = w.Accepts.front();
            w.Accepts.pop_front();
            op->Socket = -1;
            op->Error = error;
            if (!w.Accepts.empty()) Rearm(w, EPOLLIN);
            aCompletion = {w.Key, op, 0, false};
            return true;
        }
    }
    if (w.Read) {
        TCompletionOp* op = w.Read;
        w.Read = nullptr;
        w.Deadline = std::chrono::steady_clock::time_point::max();
        op->Error = 0;
        aCompletion = {w.Key, op, 0, true};
        // The events are not looked at: hang-up and error both mean "read now", the read itself tells which.
        return true;
    }
    // A read being armed: it completes as soon as its post takes the lock back.
    if (w.Arming) w.FiredWhileArming = true;
    return false;
}

void TCompletionPort::ReturnBatch() noexcept {
    if (tBatch.Port != FSerial) return;
    // One-shot events taken and not delivered: armed again, so they signal for another waiter.
    std::lock_guard<std::mutex> lock(FLock);
    for (; tBatch.At < tBatch.Count; ++tBatch.At) {
        const uint64_t data = tBatch.Events[tBatch.At].data.u64;
        if (data == kQueueData || data == kTimerData) continue; // level-triggered, nothing lost
        const uint32_t slot = uint32_t(data >> 32);
        if (slot >= FWatches.size()) continue;
        TWatch& w = FWatches[slot];
        if (!w.InUse || w.Generation != uint32_t(data)) continue;
        if (!w.Accepts.empty() && !w.AcceptStarved)
            Rearm(w, EPOLLIN);
        else if (w.Read)
            Rearm(w, EPOLLIN | EPOLLRDHUP);
    }
    tBatch.Count = tBatch.At = 0;
}

bool TCompletionPort::Get(TCompletion& aCompletion, int aTimeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
    while (true) {
        if (tBatch.Port == FSerial && tBatch.At < tBatch.Count) {
            const epoll_event ev = tBatch.Events[tBatch.At++];
            if (Take(ev, aCompletion)) return true;
            continue;
        }
        if (tBatch.Port != FSerial && tBatch.At < tBatch.Count) {
            std::lock_guard<std::mutex> lock(gPortsLock);
            auto other = Ports().find(tBatch.Port);
            if (other != Ports().end()) other->second->ReturnBatch();
            tBatch.Count = tBatch.At = 0;
        }
        int wait = -1;
        if (aTimeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
        const int n = epoll_wait(FEpoll, tBatch.Events, FBatch, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastOSError();
        }
        if (n == 0) {
            if (aTimeoutMs >= 0 && clock::now() >= deadline) return false;
            continue;
        }
        tBatch.Port = FSerial;
        tBatch.Count = n;
        tBatch.At = 0;
    }
}

bool TCompletionPort::Take(const epoll_event& aEvent, TCompletion& aCompletion) {
    if (aEvent.data.u64 == kQueueData) {
        if (!TakeQueued(aCompletion)) return false; // another waiter took it
        // A worker told to stop leaves: what it still held goes back to the others.
        if (aCompletion.Key == StopKey) ReturnBatch();
        return true;
    }
    if (aEvent.data.u64 == kTimerData) {
        uint64_t ticks = 0;
        // One waiter reads the tick and sweeps; the others find it taken.
        if (read(FTimer, &ticks, sizeof ticks) == sizeof ticks) Sweep();
        return false;
    }
    return Deliver(aEvent.data.u64, aEvent.events, aCompletion);
}

std::vector<TCompletionOp*> TCompletionPort::Forget(int aFd) {
    std::vector<TCompletionOp*> ops;
    std::unique_lock<std::mutex> lock(FLock);
    auto it = FSlotOf.find(aFd);
    if (it == FSlotOf.end()) return ops;
    const uint32_t slot = it->second;
    // A read being armed is waited for (one system call), so it is among the operations handed back.
    while (FWatches[slot].Arming) {
        ++FForgetWaiting;
        FArmed.wait(lock);
        --FForgetWaiting;
    }
    TWatch& w = FWatches[slot];
    if (w.Registered) epoll_ctl(FEpoll, EPOLL_CTL_DEL, aFd, nullptr);
    ops.assign(w.Accepts.begin(), w.Accepts.end());
    if (w.Read) ops.push_back(w.Read);
    w.Accepts.clear();
    w.Read = nullptr;
    w.Deadline = std::chrono::steady_clock::time_point::max();
    w.AcceptStarved = false;
    w.InUse = false;
    w.Registered = false;
    w.Fd = -1;
    ++w.Generation; // an event for the old registration that is already on its way is now stale
    FSlotOf.erase(it);
    FFree.push_back(slot);
    return ops;
}

void TCompletionPort::Cancel(int aFd) {
    uintptr_t key = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto it = FSlotOf.find(aFd);
        if (it == FSlotOf.end()) return;
        key = FWatches[it->second].Key;
    }
    for (TCompletionOp* op : Forget(aFd)) {
        op->Socket = -1;
        op->Error = ECANCELED;
        Queue({key, op, 0, false});
    }
}

void TCompletionPort::CancelAll() {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(FLock);
        for (const auto& [fd, slot] : FSlotOf)
            fds.push_back(fd);
    }
    for (int fd : fds)
        Cancel(fd);
}

size_t TCompletionPort::PendingCount() {
    std::lock_guard<std::mutex> lock(FLock);
    size_t n = 0;
    for (const auto& w : FWatches)
        if (w.InUse) n += w.Accepts.size() + (w.Read ? 1 : 0);
    return n;
}

} // namespace wyn
