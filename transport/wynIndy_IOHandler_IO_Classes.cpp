/*
 * Keeps, under one lock, a count per kind of operation and a shutdown flag that, once set, stays
 * set and refuses new operations; the engine adds a read before posting it and settles it on
 * completion.
 */
#include "transport/wynIndy_IOHandler_IO_Classes.h"

namespace wyn {

bool TwynIndy_IO_Pending::AddState(TwynIoDataState AState) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FShutdown) return false;
    if (AState == ioShutdown) {
        FShutdown = true;
        return true;
    }
    if (FCounts[AState] > 0) return false;
    ++FCounts[AState];
    return true;
}

void TwynIndy_IO_Pending::RemoveState(TwynIoDataState AState) {
    std::lock_guard<std::mutex> lock(FLock);
    if (AState != ioShutdown && FCounts[AState] > 0) --FCounts[AState];
}

bool TwynIndy_IO_Pending::CanDestroy(TwynIoDataState AState) {
    std::lock_guard<std::mutex> lock(FLock);
    // Settling and testing share one lock hold: after shutdown, with an accept and a read
    // outstanding, the first to settle gets false and the second true.
    if (AState != ioShutdown && FCounts[AState] > 0) --FCounts[AState];
    return FShutdown && CountLocked() == 0;
}

TwynIoMethod TwynIndy_IO_Pending::WhatToDoNext(TwynIoDataState AState) {
    return CanDestroy(AState) ? iomDestroy : iomWaitData;
}

bool TwynIndy_IO_Pending::Waiting() {
    std::lock_guard<std::mutex> lock(FLock);
    return FCounts[ioAccept] == 1 && CountLocked() == 1;
}

int TwynIndy_IO_Pending::Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return CountLocked();
}

bool TwynIndy_IO_Pending::Shutdown() {
    std::lock_guard<std::mutex> lock(FLock);
    return FShutdown;
}

} // namespace wyn
