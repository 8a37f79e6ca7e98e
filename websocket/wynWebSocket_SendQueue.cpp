/*
 * Sends outgoing WebSocket messages on worker threads: a message goes into its connection's
 * bounded queue, and a capped set of workers drains such queues to the peers. Send pushes first
 * and lists the connection as ready only when the push reports an idle queue, so one worker at a
 * time serves a connection and order holds. FScheduled carries that hand-over: Push sets it, and
 * Pop clears it on finding the queue empty. A refusal is a lasting timestamp in the queue, which
 * the pump's idle workers check against the time-out. The pump calls into queues under its own
 * lock and a queue never calls the pump, so the lock order is pump, then queue.
 */
#include "websocket/wynWebSocket_SendQueue.h"

#include <algorithm>

#include "foundation/wynWebSocket_Helpers.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn {

namespace {

// The longest a full queue is waited on while its peer takes nothing (the write time-out when shorter):
// past it the peer is refused, and a broadcast no longer waits on it.
constexpr int32_t kStallMs = 1000;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TBytes WholeStreamBytes(TStream* aStream) {
    TBytes bytes;
    if (aStream == nullptr) return bytes;
    bytes.resize(size_t(std::max<int64_t>(aStream->Size(), 0)));
    aStream->SetPosition(0);
    int64_t got = 0;
    while (got < int64_t(bytes.size())) {
        const int64_t n = aStream->Read(bytes.data() + got, int64_t(bytes.size()) - got);
        // A stream may deliver less than its size: with size 10 and reads of 4, 3 and 0, the
        // result is trimmed to 7 bytes.
        if (n <= 0) break;
        got += n;
    }
    bytes.resize(size_t(got));
    return bytes;
}

// Counts the payload alone, and in full for each queue that shares it. Push adds this value and
// Pop subtracts it, so it must not change while the item is queued.
int64_t TwynWSSendItem::Bytes() const {
    if (Data) return int64_t(Data->size());
    return Text ? int64_t(Text->size()) : 0;
}

// ---------------------------------------------------------------------------------------------------

TwynWSSendQueue::TResult TwynWSSendQueue::Push(TwynWSSendItem aItem, int64_t aLimit, int32_t aTimeOut) {
    std::unique_lock<std::mutex> hold(FLock);
    FLimit = aLimit;
    const int64_t bytes = aItem.Bytes();
    // A full queue whose peer still takes its items is waited on; one whose peer took nothing for the
    // time-out refuses.
    const int64_t waitStart = SteadyMs();
    // With a limit of 100, an empty queue accepts 250 bytes, but the next item then waits for a
    // Pop. The test is repeated after each wake because another writer may have used the room or
    // refused the peer.
    while (FRefusedSince == 0 && !FItems.empty() && FBytes + bytes > aLimit) {
        // Each Pop moves the deadline: a wait begun at 20000 with an item taken at 20400 and a
        // time-out of 5000 ends at 21400. Counting from waitStart as well keeps an old FLastTaken
        // from refusing at once.
        const int64_t due = std::max(FLastTaken, waitStart) + std::clamp<int32_t>(aTimeOut, 1, kStallMs);
        const int64_t now = SteadyMs();
        if (now >= due) {
            // Zero means never refused, so the stored time is at least 1.
            FRefusedSince = std::max<int64_t>(now, 1);
            break;
        }
        FTaken.wait_for(hold, std::chrono::milliseconds(due - now));
    }
    if (FRefusedSince != 0) return sqRefused;
    FItems.push_back(std::move(aItem));
    FBytes += bytes;
    if (FScheduled) return sqQueued;
    FScheduled = true;
    return sqScheduled;
}

// Never waits: an item that does not fit refuses the peer at once. The result is still true, so
// the caller does not write directly ahead of queued messages.
bool TwynWSSendQueue::PushIfBusy(TwynWSSendItem aItem) {
    std::lock_guard<std::mutex> hold(FLock);
    if (!FScheduled) return false;
    const int64_t bytes = aItem.Bytes();
    if (FRefusedSince != 0 || FBytes + bytes > FLimit) {
        if (FRefusedSince == 0) FRefusedSince = std::max<int64_t>(SteadyMs(), 1);
        return true;
    }
    FItems.push_back(std::move(aItem));
    FBytes += bytes;
    return true;
}

bool TwynWSSendQueue::Pop(TwynWSSendItem& aItem) {
    std::lock_guard<std::mutex> hold(FLock);
    if (FItems.empty()) {
        // The empty test and this reset share one lock hold, so a concurrent Push either has its
        // item popped here or gets sqScheduled; no item is left without a worker.
        FScheduled = false;
        return false;
    }
    aItem = std::move(FItems.front());
    FItems.pop_front();
    // The room is freed when the item is handed over, before it is sent, so a message being
    // written no longer counts.
    FBytes -= aItem.Bytes();
    FLastTaken = SteadyMs();
    FTaken.notify_all();
    return true;
}

void TwynWSSendQueue::Refuse() {
    std::lock_guard<std::mutex> hold(FLock);
    // The first time is kept, so repeated refusals do not postpone the deadline in ExpireRefused.
    if (FRefusedSince == 0) FRefusedSince = std::max<int64_t>(SteadyMs(), 1);
}

bool TwynWSSendQueue::Busy() {
    std::lock_guard<std::mutex> hold(FLock);
    return FScheduled;
}

int64_t TwynWSSendQueue::RefusedSince() {
    std::lock_guard<std::mutex> hold(FLock);
    return FRefusedSince;
}

void TwynWSSendQueue::Clear() {
    // Declared outside the locked block so that the payloads are released after the lock is.
    std::deque<TwynWSSendItem> items;
    {
        std::lock_guard<std::mutex> hold(FLock);
        items.swap(FItems);
        FBytes = 0;
    }
    FTaken.notify_all();
}

int64_t TwynWSSendQueue::Bytes() {
    std::lock_guard<std::mutex> hold(FLock);
    return FBytes;
}

// ---------------------------------------------------------------------------------------------------

TwynWSSendPump::TwynWSSendPump(int32_t aMaxWorkers) : FMaxWorkers(size_t(std::max(aMaxWorkers, 1))) {}

TwynWSSendPump::~TwynWSSendPump() {
    Stop();
}

void TwynWSSendPump::SetLimits(int64_t aQueueSize, int32_t aTimeOut) {
    std::lock_guard<std::mutex> hold(FLock);
    FQueueSize = aQueueSize;
    FTimeOut = aTimeOut;
}

bool TwynWSSendPump::Send(const TwynWSConnectionPtr& aConnection, TwynWSSendItem aItem) {
    if (!aConnection) return false;
    std::unique_lock<std::mutex> hold(FLock);
    if (FStopping) return false;
    const int64_t queueSize = FQueueSize;
    const int32_t timeOut = FTimeOut;
    // A wait for room in a full queue holds no lock of the pump's: the workers go on meanwhile.
    hold.unlock();
    const TwynWSSendQueue::TResult result =
        aConnection->SendQueue().Push(std::move(aItem), queueSize, timeOut);
    hold.lock();
    // Stop may have run while the lock was free; going on could start a worker that its join had
    // not collected.
    if (FStopping) return false;
    switch (result) {
    case TwynWSSendQueue::sqQueued:
        return true;
    case TwynWSSendQueue::sqRefused: {
        // Comparing owners finds the same connection without locking the weak pointers, and keeps
        // one entry for each.
        const bool known = std::any_of(FRefused.begin(), FRefused.end(), [&](const auto& w) {
            return !w.owner_before(aConnection) && !aConnection.owner_before(w);
        });
        if (!known) FRefused.push_back(aConnection);
        ExpireRefused();
        // A sleeping worker chose its wake time before this peer was listed, so it must work out
        // the next deadline again.
        FWake.notify_one();
        return false;
    }
    case TwynWSSendQueue::sqScheduled:
        break;
    }
    FReady.push_back(aConnection);
    if (FIdle == 0 && FWorkers.size() < FMaxWorkers)
        FWorkers.emplace_back([this] { Work(); });
    else
        FWake.notify_one();
    std::vector<std::thread> ended;
    // A worker cannot join itself, so a later Send that schedules a connection does it, with the
    // lock released.
    ended.swap(FEnded);
    hold.unlock();
    for (std::thread& t : ended)
        t.join();
    return true;
}

void TwynWSSendPump::Stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStopping = true;
        workers.swap(FWorkers);
        for (std::thread& t : FEnded)
            workers.push_back(std::move(t));
        FEnded.clear();
        FWake.notify_all();
    }
    // Joined without the lock, which workers need in order to leave. A second call finds no
    // threads, so the destructor may follow an explicit Stop.
    for (std::thread& t : workers)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> hold(FLock);
    FReady.clear();
    FRefused.clear();
}

std::chrono::steady_clock::time_point TwynWSSendPump::ExpireRefused() {
    auto next = std::chrono::steady_clock::time_point::max();
    const int64_t now = SteadyMs();
    // Runs backwards so that erasing an entry does not shift those still to be visited.
    for (size_t i = FRefused.size(); i-- > 0;) {
        TwynWSConnectionPtr c = FRefused[i].lock();
        const int64_t since = c ? c->SendQueue().RefusedSince() : 0;
        if (!c || c->Disconnected() || since == 0) {
            FRefused.erase(FRefused.begin() + long(i));
            continue;
        }
        const int64_t due = since + std::max<int32_t>(FTimeOut, 1);
        if (now < due && c->SendQueue().Bytes() > 0) {
            next = std::min(next, std::chrono::steady_clock::time_point(std::chrono::milliseconds(due)));
            continue;
        }
        // Still holding what it could not take: the socket goes, which also ends a send stalled on it.
        if (c->SendQueue().Bytes() > 0 || c->SendQueue().Busy()) {
            c->SetCloseCode(wscPolicyViolation);
            if (auto* indy = dynamic_cast<TwynWSConnection_Indy*>(c.get())) indy->AbortSocket();
        }
        FRefused.erase(FRefused.begin() + long(i));
    }
    return next;
}

void TwynWSSendPump::Work() {
    constexpr auto kIdleEnd = std::chrono::seconds(1);
    std::unique_lock<std::mutex> hold(FLock);
    while (!FStopping) {
        if (FReady.empty()) {
            ++FIdle;
            // Set anew on each pass, so any wake-up restarts the idle second.
            const auto end = std::chrono::steady_clock::now() + kIdleEnd;
            const bool timedOut =
                FWake.wait_until(hold, std::min(ExpireRefused(), end)) == std::cv_status::timeout;
            --FIdle;
            ExpireRefused();
            // Nothing to send and no refused peer to watch: the worker ends (Stop joins the rest).
            if (timedOut && !FStopping && FReady.empty() && FRefused.empty() &&
                std::chrono::steady_clock::now() >= end) {
                const auto self = std::this_thread::get_id();
                for (size_t i = 0; i < FWorkers.size(); ++i)
                    if (FWorkers[i].get_id() == self) {
                        // The handle is moved out first because destroying a joinable std::thread
                        // terminates the program.
                        FEnded.push_back(std::move(FWorkers[i]));
                        FWorkers.erase(FWorkers.begin() + long(i));
                        return;
                    }
            }
            continue;
        }
        TwynWSConnectionPtr c = std::move(FReady.front());
        FReady.pop_front();
        hold.unlock();
        Drain(c);
        // This may be the last reference, so it is dropped before the pump lock is taken again.
        c.reset();
        hold.lock();
    }
}

void TwynWSSendPump::Drain(const TwynWSConnectionPtr& aConnection) {
    TwynWSSendQueue& queue = aConnection->SendQueue();
    TwynWSSendItem item;
    while (queue.Pop(item)) {
        try {
            switch (item.OpCode) {
            case opText:
                aConnection->DoWriteData(*item.Text, item.Size, item.Streaming);
                break;
            case opBinary: {
                TBytesStream stream(*item.Data);
                aConnection->SendBinaryNow(&stream, item.Size, item.Streaming);
                break;
            }
            case opPing:
                aConnection->DoPing(*item.Text);
                break;
            default:
                break;
            }
        } catch (...) {
            // The peer is gone, or took nothing for the write time-out: nothing more reaches it, and it
            // goes.
            queue.Refuse();
            queue.Clear();
            aConnection->SetCloseCode(wscPolicyViolation);
            if (auto* indy = dynamic_cast<TwynWSConnection_Indy*>(aConnection.get())) indy->AbortSocket();
        }
        // Lets go of the payload now, so the last one is not held through the Close below.
        item = {};
    }
    // A refused peer has had everything it was given before the refusal: it is told why it goes.
    if (queue.RefusedSince() != 0 && !aConnection->Disconnected()) {
        try {
            aConnection->Close(wscPolicyViolation);
        } catch (...) {
            // Closing a peer that went meanwhile.
        }
    }
}

} // namespace wyn
