// A connection's bounded queue of outgoing messages, and the pump whose workers send such queues off
// the writers' threads. A broadcast puts its message in each target's queue and goes on at once; one
// worker at a time sends a connection's queue, in order, so a peer that does not read holds up its own
// queue and nothing else.
//
// A message that does not fit waits for room while the peer takes what it holds, so a reader that
// keeps up with the sender loses nothing; once the peer has taken nothing for a second (or the write
// time-out when shorter), the message is not sent and the peer is refused from then on: what the queue holds
// still goes, then the connection closes with 1008; a refused peer whose queue stays unsent past the time-out
// loses its socket. The peer never sees a gap in what it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websocket/wynWebSocket_Classes.h"

namespace wyn {

// One queued message. A broadcast shares one payload between all its targets.
struct TwynWSSendItem {
    TOpcode OpCode = opText;                 // opText, opBinary or opPing
    std::shared_ptr<const std::string> Text; // opText, opPing
    std::shared_ptr<const TBytes> Data;      // opBinary
    int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    int64_t Bytes() const;
};

// The whole stream's bytes, read from position 0.
TBytes WholeStreamBytes(TStream* aStream);

class TwynWSSendQueue {
public:
    enum TResult { sqQueued, sqScheduled, sqRefused };
    // Adds the item when it fits in aLimit bytes (an empty queue takes one item of any size); a full
    // queue is waited on while its items are taken, until a second (or aTimeOut ms when shorter) passes
    // with none taken.
    // sqScheduled: the queue was idle and the caller hands the connection to a pump; sqRefused: the
    // item is dropped and the peer is refused from now on (also when it was already).
    TResult Push(TwynWSSendItem aItem, int64_t aLimit, int32_t aTimeOut);
    // Adds the item only while a pump holds the queue (so that a direct write keeps its place behind
    // the queued ones); false when idle, and nothing is added then. A refused item counts as added.
    bool PushIfBusy(TwynWSSendItem aItem);
    // Takes the next item; false when the queue is empty, which ends the pump's hold.
    bool Pop(TwynWSSendItem& aItem);
    // Refuses the peer from now on.
    void Refuse();
    // True while a pump holds the queue.
    bool Busy();
    // The steady-clock milliseconds of the first refusal; 0 when the peer was never refused.
    int64_t RefusedSince();
    // Drops every item (the refusal stays).
    void Clear();
    int64_t Bytes();

private:
    std::mutex FLock;               // everything below; a leaf
    std::condition_variable FTaken; // an item was taken, or the queue cleared
    std::deque<TwynWSSendItem> FItems;
    int64_t FBytes = 0;
    int64_t FLimit = 0; // of the last Push
    bool FScheduled = false;
    int64_t FRefusedSince = 0;
    int64_t FLastTaken = 0; // steady-clock ms of the last Pop
};

class TwynWSSendPump {
public:
    // At most aMaxWorkers threads, made as they are needed; one idle for a second ends.
    explicit TwynWSSendPump(int32_t aMaxWorkers = 64);
    ~TwynWSSendPump();
    TwynWSSendPump(const TwynWSSendPump&) = delete;
    TwynWSSendPump& operator=(const TwynWSSendPump&) = delete;

    // Bytes a connection's queue holds at most, and how long a refused peer's queue may stay unsent
    // before its socket goes (ms). Read at each use.
    void SetLimits(int64_t aQueueSize, int32_t aTimeOut);
    // Queues the message for the connection without waiting for the peer: false when it was refused.
    bool Send(const TwynWSConnectionPtr& aConnection, TwynWSSendItem aItem);
    // Lets the workers end (each after the message it sends) and joins them; queued messages stay
    // unsent. Sends after a stop are refused.
    void Stop();

private:
    void Work();
    void Drain(const TwynWSConnectionPtr& aConnection);
    // Drops the socket of each refused peer whose time-out has passed; gives the next deadline (none:
    // max). Pump lock held.
    std::chrono::steady_clock::time_point ExpireRefused();

    const size_t FMaxWorkers;
    std::mutex FLock; // everything below
    std::condition_variable FWake;
    std::deque<TwynWSConnectionPtr> FReady;
    std::vector<std::weak_ptr<TwynWSConnection>> FRefused;
    std::vector<std::thread> FWorkers;
    std::vector<std::thread> FEnded; // workers that have ended, to be joined
    size_t FIdle = 0;
    bool FStopping = false;
    int64_t FQueueSize = 0;
    int32_t FTimeOut = 0;
};

} // namespace wyn
