#include "platform/os/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The eventfd's and the timer's epoll data; watches carry slot and generation, which never take
// these values.
constexpr uint64_t kWakeData = ~uint64_t(0);
constexpr uint64_t kTimerData = ~uint64_t(1);
// Events one wait takes.
constexpr int kMaxBatch = 64;
// A socket's registration: level-triggered, so data left unread signals again at the next wait.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

// Errors of an accept that say "nothing free now", not "this connection failed".
bool StarvedAccept(int aError) {
    return aError == EMFILE || aError == ENFILE || aError == ENOBUFS || aError == ENOMEM;
}

uint64_t DataOf(uint32_t aSlot, uint32_t aGeneration) {
    return (uint64_t(aSlot) << 32) | aGeneration;
}

} // namespace

TCompletionPort::TCompletionPort(int aConcurrency)
    : FChunks(new std::atomic<std::atomic<uint64_t>*>[kChunks]) {
    for (size_t i = 0; i < kChunks; ++i)
        FChunks[i].store(nullptr, std::memory_order_relaxed);
    const int lanes = std::clamp(aConcurrency, 1, 64);
    try {
        for (int i = 0; i < lanes; ++i) {
            auto lane = std::make_unique<TLane>();
            TLane& l = *lane;
            FLanes.push_back(std::move(lane));
            l.Epoll = epoll_create1(EPOLL_CLOEXEC);
            if (l.Epoll < 0) RaiseLastOSError();
            l.Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (l.Wake < 0) RaiseLastOSError();
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kWakeData;
            if (epoll_ctl(l.Epoll, EPOLL_CTL_ADD, l.Wake, &ev) != 0) RaiseLastOSError();
            l.Timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            if (l.Timer < 0) RaiseLastOSError();
            ev.data.u64 = kTimerData;
            if (epoll_ctl(l.Epoll, EPOLL_CTL_ADD, l.Timer, &ev) != 0) RaiseLastOSError();
        }
    } catch (...) {
        Close();
        throw;
    }
}

TCompletionPort::~TCompletionPort() {
    Close();
    for (size_t i = 0; i < kChunks; ++i)
        delete[] FChunks[i].load(std::memory_order_relaxed);
}

void TCompletionPort::Close() {
    for (auto& lane : FLanes)
        for (int* fd : {&lane->Timer, &lane->Wake, &lane->Epoll})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
}

std::atomic<uint64_t>* TCompletionPort::Entry(int aFd, bool aMake) {
    if (aFd < 0 || size_t(aFd >> kChunkBits) >= kChunks) {
        if (aMake) RaiseLastOSError(EBADF);
        return nullptr;
    }
    std::atomic<uint64_t>* chunk = FChunks[size_t(aFd >> kChunkBits)].load(std::memory_order_acquire);
    if (!chunk && aMake) {
        // FTableLock held by the caller: made once.
        chunk = new std::atomic<uint64_t>[size_t(1) << kChunkBits];
        for (size_t i = 0; i < (size_t(1) << kChunkBits); ++i)
            chunk[i].store(0, std::memory_order_relaxed);
        FChunks[size_t(aFd >> kChunkBits)].store(chunk, std::memory_order_release);
    }
    return chunk ? &chunk[size_t(aFd) & ((size_t(1) << kChunkBits) - 1)] : nullptr;
}

uint64_t TCompletionPort::Lookup(int aFd) const {
    if (aFd < 0 || size_t(aFd >> kChunkBits) >= kChunks) return 0;
    const std::atomic<uint64_t>* chunk = FChunks[size_t(aFd >> kChunkBits)].load(std::memory_order_acquire);
    return chunk ? chunk[size_t(aFd) & ((size_t(1) << kChunkBits) - 1)].load(std::memory_order_acquire) : 0;
}

int TCompletionPort::LaneOf(int aFd) const {
    const uint64_t e = Lookup(aFd);
    return e ? int(e >> 32) - 1 : -1;
}

TCompletionPort::TWatch* TCompletionPort::WatchOf(TLane& aLane, int aFd, uint64_t aEntry) {
    const uint32_t slot = uint32_t(aEntry);
    if (!aEntry || slot >= aLane.Watches.size()) return nullptr;
    TWatch& w = aLane.Watches[slot];
    // Forgotten (and maybe taken by another descriptor) since the entry was read.
    return w.InUse && w.Fd == aFd ? &w : nullptr;
}

void TCompletionPort::StartTicks(TLane& aLane) {
    if (aLane.Ticking) return;
    itimerspec spec{};
    spec.it_interval.tv_sec = FTickMs / 1000;
    spec.it_interval.tv_nsec = long(FTickMs % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    // Periodic from here on: a sweep costs a walk over the watches, far less than a timer per read.
    if (timerfd_settime(aLane.Timer, 0, &spec, nullptr) == 0) aLane.Ticking = true;
}

void TCompletionPort::Sweep(TLane& aLane) {
    const auto now = std::chrono::steady_clock::now();
    for (TWatch& w : aLane.Watches) {
        if (!w.InUse) continue;
        if (w.AcceptStarved && !w.Accepts.empty()) {
            w.AcceptStarved = false;
            RearmAccept(aLane, w);
        }
        if (w.Read && w.Deadline <= now) {
            TCompletionOp* op = w.Read;
            w.Read = nullptr;
            w.Deadline = std::chrono::steady_clock::time_point::max();
            op->Error = ETIMEDOUT;
            // Its registration may still signal; Deliver then finds no read and parks it.
            QueueLocked(aLane, {w.Key, op, 0, true});
        }
    }
}

void TCompletionPort::Associate(int aFd, uintptr_t aKey) {
    std::lock_guard<std::mutex> table(FTableLock);
    std::atomic<uint64_t>* entry = Entry(aFd, true);
    if (const uint64_t e = entry->load(std::memory_order_acquire)) {
        TLane& lane = *FLanes[size_t(e >> 32) - 1];
        std::lock_guard<std::mutex> lock(lane.Lock);
        if (TWatch* w = WatchOf(lane, aFd, e)) {
            w->Key = aKey;
            return;
        }
    }
    const uint32_t index = FNextLane.fetch_add(1, std::memory_order_relaxed) % uint32_t(FLanes.size());
    TLane& lane = *FLanes[index];
    std::lock_guard<std::mutex> lock(lane.Lock);
    uint32_t slot;
    if (!lane.Free.empty()) {
        slot = lane.Free.back();
        lane.Free.pop_back();
    } else {
        slot = uint32_t(lane.Watches.size());
        lane.Watches.emplace_back();
    }
    TWatch& w = lane.Watches[slot];
    w.Fd = aFd;
    w.Key = aKey;
    w.InUse = true;
    w.Registered = false;
    w.Parked = false;
    ++w.Generation;
    entry->store((uint64_t(index) + 1) << 32 | slot, std::memory_order_release);
}

void TCompletionPort::ArmAccept(TLane& aLane, TWatch& aWatch) {
    epoll_event ev{};
    // One-shot: one accept per signal, and nothing more comes until the next is armed.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = DataOf(uint32_t(&aWatch - aLane.Watches.data()), aWatch.Generation);
    if (epoll_ctl(aLane.Epoll, aWatch.Registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, aWatch.Fd, &ev) != 0)
        RaiseLastOSError();
    aWatch.Registered = true;
}

void TCompletionPort::RearmAccept(TLane& aLane, TWatch& aWatch) noexcept {
    // Only fails for a descriptor closed without Cancel; its operations then wait for that Cancel.
    try {
        ArmAccept(aLane, aWatch);
    } catch (const Exception&) {
        // The watch stays as it is until that Cancel.
    }
}

TCompletionPort::TPosting TCompletionPort::Posting(int aFd) {
    const uint64_t e = Lookup(aFd);
    if (!e) RaiseLastOSError(EBADF);
    TLane& lane = *FLanes[size_t(e >> 32) - 1];
    std::unique_lock<std::mutex> lock(lane.Lock);
    TWatch* w = WatchOf(lane, aFd, e);
    if (!w) RaiseLastOSError(EBADF);
    return {std::move(lock), lane, *w, uint32_t(e)};
}

void TCompletionPort::PostAccept(int aListenFd, TCompletionOp* aOp) {
    TPosting at = Posting(aListenFd);
    TLane& lane = at.Lane;
    TWatch* w = &at.Watch;
    w->Accepts.push_back(aOp);
    if (w->Accepts.size() == 1) {
        try {
            ArmAccept(lane, *w);
        } catch (...) {
            w->Accepts.pop_back();
            throw;
        }
    }
}

void TCompletionPort::PostReadReady(int aFd, TCompletionOp* aOp,
                                    std::chrono::steady_clock::time_point aDeadline) {
    TPosting at = Posting(aFd);
    TLane& lane = at.Lane;
    TWatch* w = &at.Watch;
    if (w->Read) RaiseLastOSError(EBUSY);
    // Registered once, and again only after an event found no read posted (a task that ran elsewhere
    // while data came): the usual post is a store under the lane's lock.
    if (!w->Registered || w->Parked) {
        epoll_event ev{};
        ev.events = kReadEvents;
        ev.data.u64 = DataOf(at.Slot, w->Generation);
        if (epoll_ctl(lane.Epoll, w->Registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, aFd, &ev) != 0)
            RaiseLastOSError();
        w->Registered = true;
        w->Parked = false;
    }
    w->Read = aOp;
    w->Deadline = aDeadline;
    if (aDeadline != std::chrono::steady_clock::time_point::max()) StartTicks(lane);
}

void TCompletionPort::QueueLocked(TLane& aLane, const TCompletion& aCompletion) {
    aLane.Ready.push_back({false, 0, aCompletion});
    // A thread of the lane that is not waiting looks at the queue before it waits.
    if (aLane.Waiting > 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(aLane.Wake, &one, sizeof one);
    }
}

void TCompletionPort::Queue(int aLane, const TCompletion& aCompletion) {
    TLane& lane = *FLanes[size_t(std::clamp(aLane, 0, Lanes() - 1))];
    std::lock_guard<std::mutex> lock(lane.Lock);
    QueueLocked(lane, aCompletion);
}

void TCompletionPort::Post(uintptr_t aKey, TCompletionOp* aOp, uint32_t aBytes, int aLane) {
    Queue(aLane, {aKey, aOp, aBytes, true});
}

bool TCompletionPort::Deliver(TLane& aLane, uint64_t aData, TCompletion& aCompletion) {
    const uint32_t slot = uint32_t(aData >> 32);
    const uint32_t generation = uint32_t(aData);
    if (slot >= aLane.Watches.size()) return false;
    TWatch& w = aLane.Watches[slot];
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
                if (!w.Accepts.empty()) RearmAccept(aLane, w);
                aCompletion = {w.Key, op, 0, true};
                return true;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                RearmAccept(aLane, w);
                return false;
            }
            if (StarvedAccept(error)) {
                // The pending connection would signal again at once: wait for the next tick instead.
                w.AcceptStarved = true;
                StartTicks(aLane);
                return false;
            }
            // Any other failure: the accept fails and its owner decides what follows.
            TCompletionOp* op = w.Accepts.front();
            w.Accepts.pop_front();
            op->Socket = -1;
            op->Error = error;
            if (!w.Accepts.empty()) RearmAccept(aLane, w);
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
    // Nothing posted (the task runs elsewhere, or the socket only lingers): its events go off until
    // the next post, so that a level-triggered socket does not signal on every wait meanwhile.
    if (w.Registered && !w.Parked) {
        epoll_event ev{};
        // One-shot with no event asked: a hang-up, which is always reported, comes once at most.
        ev.events = EPOLLONESHOT;
        ev.data.u64 = aData;
        if (epoll_ctl(aLane.Epoll, EPOLL_CTL_MOD, w.Fd, &ev) == 0) w.Parked = true;
    }
    return false;
}

bool TCompletionPort::Get(int aLaneIndex, TCompletion& aCompletion, int aTimeoutMs) {
    using clock = std::chrono::steady_clock;
    TLane& lane = *FLanes[size_t(std::clamp(aLaneIndex, 0, Lanes() - 1))];
    const auto deadline = clock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
    epoll_event events[kMaxBatch];
    std::unique_lock<std::mutex> lock(lane.Lock);
    while (true) {
        while (!lane.Ready.empty()) {
            const TReady item = lane.Ready.front();
            lane.Ready.pop_front();
            if (!item.Event) {
                aCompletion = item.Completion;
                return true;
            }
            if (Deliver(lane, item.Data, aCompletion)) return true;
        }
        int wait = -1;
        if (aTimeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
        ++lane.Waiting;
        lock.unlock();
        const int n = epoll_wait(lane.Epoll, events, kMaxBatch, wait);
        const int error = errno;
        lock.lock();
        --lane.Waiting;
        if (n < 0) {
            if (error == EINTR) continue;
            RaiseLastOSError(error);
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t data = events[i].data.u64;
            if (data == kWakeData) {
                uint64_t count = 0;
                // The queued completions are in the queue already; this only woke the wait.
                [[maybe_unused]] ssize_t r = read(lane.Wake, &count, sizeof count);
            } else if (data == kTimerData) {
                uint64_t ticks = 0;
                // One waiter reads the tick and sweeps; the others find it taken.
                if (read(lane.Timer, &ticks, sizeof ticks) == sizeof ticks) Sweep(lane);
            } else {
                lane.Ready.push_back({true, data, {}});
            }
        }
        if (n == 0 && lane.Ready.empty() && aTimeoutMs >= 0 && clock::now() >= deadline) return false;
    }
}

std::vector<TCompletionOp*> TCompletionPort::Forget(int aFd) {
    std::vector<TCompletionOp*> ops;
    std::lock_guard<std::mutex> table(FTableLock);
    std::atomic<uint64_t>* entry = Entry(aFd, false);
    const uint64_t e = entry ? entry->load(std::memory_order_acquire) : 0;
    if (!e) return ops;
    TLane& lane = *FLanes[size_t(e >> 32) - 1];
    std::lock_guard<std::mutex> lock(lane.Lock);
    entry->store(0, std::memory_order_release);
    TWatch* w = WatchOf(lane, aFd, e);
    if (!w) return ops;
    if (w->Registered) epoll_ctl(lane.Epoll, EPOLL_CTL_DEL, aFd, nullptr);
    ops.assign(w->Accepts.begin(), w->Accepts.end());
    if (w->Read) ops.push_back(w->Read);
    w->Accepts.clear();
    w->Read = nullptr;
    w->Deadline = std::chrono::steady_clock::time_point::max();
    w->AcceptStarved = false;
    w->InUse = false;
    w->Registered = false;
    w->Parked = false;
    w->Fd = -1;
    ++w->Generation; // an event for the old registration that is already queued is now stale
    lane.Free.push_back(uint32_t(e));
    return ops;
}

void TCompletionPort::Cancel(int aFd) {
    const uint64_t e = Lookup(aFd);
    if (!e) return;
    const int lane = int(e >> 32) - 1;
    uintptr_t key = 0;
    {
        TLane& l = *FLanes[size_t(lane)];
        std::lock_guard<std::mutex> lock(l.Lock);
        if (TWatch* w = WatchOf(l, aFd, e)) key = w->Key;
    }
    for (TCompletionOp* op : Forget(aFd)) {
        op->Socket = -1;
        op->Error = ECANCELED;
        Queue(lane, {key, op, 0, false});
    }
}

void TCompletionPort::CancelAll() {
    std::vector<int> fds;
    for (auto& lane : FLanes) {
        std::lock_guard<std::mutex> lock(lane->Lock);
        for (const TWatch& w : lane->Watches)
            if (w.InUse) fds.push_back(w.Fd);
    }
    for (int fd : fds)
        Cancel(fd);
}

size_t TCompletionPort::PendingCount() {
    size_t n = 0;
    for (auto& lane : FLanes) {
        std::lock_guard<std::mutex> lock(lane->Lock);
        for (const TWatch& w : lane->Watches)
            if (w.InUse) n += w.Accepts.size() + (w.Read ? 1 : 0);
    }
    return n;
}

} // namespace wyn
