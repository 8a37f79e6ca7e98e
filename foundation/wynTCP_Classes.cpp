/*
 * Copies watchdog settings between option objects and gives a TCP connection its buffer for
 * received binary messages, which is created on first use.
 */
#include "foundation/wynTCP_Classes.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Option groups

void TwynTCPWatchDog_Options::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynTCPWatchDog_Options*>(Source)) {
        Attempts = s->Attempts;
        Enabled = s->Enabled;
        Interval = s->Interval;
    } else {
        // A null source or one of another type is left to the base class.
        TPersistent::Assign(Source);
    }
}

// ---------------------------------------------------------------------------------------------------
// TCP connection

TwynTCPConnection_Base::TwynTCPConnection_Base() {
    FFreed.store(false, std::memory_order_release);
}

TwynTCPConnection_Base::~TwynTCPConnection_Base() {
    FMsgBinaryReceived.reset();
}

// The connection keeps ownership, so callers must not delete the stream.
TMemoryStream* TwynTCPConnection_Base::MsgBinaryReceived() {
    if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
    return FMsgBinaryReceived.get();
}

} // namespace wyn
