#include "platform/os/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The eventfd's epoll data; watches carry slot and generation, which never take this value.
constexpr uint64_t kQueueData = ~uint64_t(0);

uint64_t DataOf(uint32_t aSlot, uint32_t aGeneration) { return (uint64_t(aSlot) << 32) | aGeneration; }

} // namespace

TCompletionPort::TCompletionPort(int) {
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
        close(FEvent);
        close(FEpoll);
        RaiseLastOSError(e);
    }
}

TCompletionPort::~TCompletionPort() { Close(); }

void TCompletionPort::Close() {
    if (FEvent >= 0) close(FEvent);
    if (FEpoll >= 0) close(FEpoll);
    FEvent = FEpoll = -1;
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

void TCompletionPort::Arm(TWatch& aWatch, uint32_t aEvents) {
    const uint32_t slot = uint32_t(&aWatch - FWatches.data());
    epoll_event ev{};
    // One-shot: exactly one waiter gets each signal, and nothing more comes until the next post.
    ev.events = aEvents | EPOLLONESHOT;
    ev.data.u64 = DataOf(slot, aWatch.Generation);
    if (epoll_ctl(FEpoll, aWatch.Registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, aWatch.Fd, &ev) != 0)
        RaiseLastOSError();
    aWatch.Registered = true;
}

void TCompletionPort::Rearm(TWatch& aWatch, uint32_t aEvents) noexcept {
    // Only fails for a descriptor closed without Cancel; its operations then wait for that Cancel.
    try {
        Arm(aWatch, aEvents);
    } catch (const Exception&) {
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

void TCompletionPort::PostReadReady(int aFd, TCompletionOp* aOp) {
    std::lock_guard<std::mutex> lock(FLock);
    TWatch& w = WatchOf(aFd);
    if (w.Read) RaiseLastOSError(EBUSY);
    // Level-triggered under the one-shot flag: data already waiting signals at once.
    Arm(w, EPOLLIN | EPOLLRDHUP);
    w.Read = aOp;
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

bool TCompletionPort::Deliver(uint64_t aData, uint32_t aEvents, TCompletion& aCompletion) {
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
            // Out of descriptors or memory: the accept fails and its owner decides what follows.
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
        op->Error = 0;
        aCompletion = {w.Key, op, 0, true};
        (void)aEvents; // hang-up and error both mean "read now": the read itself tells which
        return true;
    }
    return false;
}

bool TCompletionPort::Get(TCompletion& aCompletion, int aTimeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
    while (true) {
        int wait = -1;
        if (aTimeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
        epoll_event ev{};
        const int n = epoll_wait(FEpoll, &ev, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastOSError();
        }
        if (n == 0) {
            if (aTimeoutMs >= 0 && clock::now() >= deadline) return false;
            continue;
        }
        if (ev.data.u64 == kQueueData) {
            if (TakeQueued(aCompletion)) return true;
            continue; // another waiter took it
        }
        if (Deliver(ev.data.u64, ev.events, aCompletion)) return true;
    }
}

std::vector<TCompletionOp*> TCompletionPort::Forget(int aFd) {
    std::vector<TCompletionOp*> ops;
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSlotOf.find(aFd);
    if (it == FSlotOf.end()) return ops;
    const uint32_t slot = it->second;
    TWatch& w = FWatches[slot];
    if (w.Registered) epoll_ctl(FEpoll, EPOLL_CTL_DEL, aFd, nullptr);
    ops.assign(w.Accepts.begin(), w.Accepts.end());
    if (w.Read) ops.push_back(w.Read);
    w.Accepts.clear();
    w.Read = nullptr;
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
        for (const auto& [fd, slot] : FSlotOf) fds.push_back(fd);
    }
    for (int fd : fds) Cancel(fd);
}

size_t TCompletionPort::PendingCount() {
    std::lock_guard<std::mutex> lock(FLock);
    size_t n = 0;
    for (const auto& w : FWatches)
        if (w.InUse) n += w.Accepts.size() + (w.Read ? 1 : 0);
    return n;
}

} // namespace wyn
