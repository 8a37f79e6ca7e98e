// The completion-port engine's worker step: accepts with their replacements, read signals that run a
// connection's task, and the end of a connection once nothing of it is outstanding.
#pragma once

#include <memory>

#include "transport/wynIndy_IOHandler_IO_Engine.h"

namespace wyn {

class TwynIndy_IO_Engine_IOCP_Base : public TwynIndy_IO_Engine {
public:
    explicit TwynIndy_IO_Engine_IOCP_Base(TComponent* AOwner = nullptr);

    void Initialize() override;
    bool Execute() override;
    // Non-blocking listener, associated with the port, Threads x AcceptExMultiplier accepts posted.
    void ListenSocket(TwynIndy_IO_ListeningSocket* aSocket) override;
    // The connection's task; an exception of the platform's class goes to OnException and gives false.
    bool ExecuteTask(TwynIndy_IOHandler_IO* aIOHandler);
    bool LingerClose(int aSocket) override;

    // 0 or less reads as 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }
    // Milliseconds; 0 reads as 100000.
    int32_t TimeOut() const { return FTimeOut == 0 ? 100000 : FTimeOut; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }

protected:
    virtual bool RunConnectionTask(TwynIndy_IOHandler_IO* aIOHandler) = 0;
    virtual TIdYarn* ConnectionYarn(TwynIndy_IOHandler_IO* aIOHandler) = 0;
    virtual TwynIndy_IO_Pending* ConnectionPending(TwynIndy_IOHandler_IO* aIOHandler) = 0;

    virtual void DoHandleIOCP_PostAccept(TwynIndy_IO_ListeningSocket* aListeningSocket);
    virtual void DoHandleIOCP_Accept(TwynIndy_IO_Operation& aRecord);
    virtual bool DoHandleIOCP_Read(TwynIndy_IO_Operation& aRecord);
    // aSpare, when it owns aRecord itself (a read that has just been handled), gives its record to the
    // next wait instead of a new one being made for it.
    virtual void DoHandleIOCP_WaitData(TwynIndy_IO_Operation& aRecord,
                                       std::unique_ptr<TwynIndy_IO_Operation>* aSpare = nullptr);
    virtual void DoHandleIOCP_EndConnection(TwynIndy_IO_Operation& aRecord);

    // A read signal is settled: the next wait, or the end once the connection is ending and nothing of
    // it is outstanding. aOk false marks it ending (the task failed, or the signal itself did).
    void SettleRead(TwynIndy_IO_Operation& aRecord, bool aOk,
                    std::unique_ptr<TwynIndy_IO_Operation>* aSpare = nullptr);
    // A lingering socket signalled (or its time ran out): drained, then waited on again or closed.
    void Linger(std::unique_ptr<TwynIndy_IO_Operation> aRecord);

private:
    int32_t FAcceptExMultiplier = 1;
    int32_t FTimeOut = 0;
};

// The engine of the plain IO-mode handler.
class TwynIndy_IO_Engine_IOCP : public TwynIndy_IO_Engine_IOCP_Base {
public:
    using TwynIndy_IO_Engine_IOCP_Base::TwynIndy_IO_Engine_IOCP_Base;

protected:
    bool RunConnectionTask(TwynIndy_IOHandler_IO* aIOHandler) override;
    TIdYarn* ConnectionYarn(TwynIndy_IOHandler_IO* aIOHandler) override;
    TwynIndy_IO_Pending* ConnectionPending(TwynIndy_IOHandler_IO* aIOHandler) override;
};

} // namespace wyn
