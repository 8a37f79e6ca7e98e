// Work-operation threads: with them, a connection's tasks run on one thread chosen for it at its first
// signal, in the order the signals came, while the engine's workers only queue them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/net/IdThread.h"

namespace wyn {

class TwynIndy_IOHandler_IO;

using TwynIndy_IO_ExecuteTaskEvent =
    std::function<void(TObject* Sender, TwynIndy_IOHandler_IO* aIOHandler, bool Result)>;

class TwynIndy_IO_WorkOpThread : public TIdThread {
public:
    TwynIndy_IO_WorkOpThread(const std::string& AName);
    // Ignored once the thread is terminated.
    void AddWorkOp(TwynIndy_IOHandler_IO* aIOHandler);
    size_t QueuedCount();

    TwynIndy_IO_ExecuteTaskEvent OnExecuteTask;

protected:
    // Waits for work (no polling), runs the first handler's task, reports it, then removes it.
    void Run() override;
    void TerminatedSet() override;

private:
    std::mutex FLock;
    std::condition_variable FWork;
    std::deque<TwynIndy_IOHandler_IO*> FWorkOpList;
};

class TwynIndy_IO_WorkOpThreads : public TObject {
public:
    explicit TwynIndy_IO_WorkOpThreads(int32_t aThreads);
    // Terminates every thread and joins it, last first.
    ~TwynIndy_IO_WorkOpThreads() override;

    // Queues the handler on the thread its yarn is pinned to (pinned at random on first use).
    void AddWorkOp(TwynIndy_IOHandler_IO* aIOHandler);
    void Terminate();
    int32_t Threads() const { return int32_t(FThreads.size()); }
    TwynIndy_IO_WorkOpThread* Thread(int32_t AIndex) const { return FThreads[size_t(AIndex)].get(); }

    // Set before the first AddWorkOp; every thread reports through it.
    TwynIndy_IO_ExecuteTaskEvent OnExecuteTask;

private:
    std::mutex FLock;
    bool FTerminated = false;
    std::vector<std::unique_ptr<TwynIndy_IO_WorkOpThread>> FThreads;
    std::mt19937 FRandom{std::random_device{}()};
};

} // namespace wyn
