// Option groups of the WebSocket components that the component base already uses; the server and client
// bases add theirs here.
#pragma once

#include <cstdint>

#include "foundation/wynTCP_Classes.h"

namespace wyn {

// The log file of a WebSocket component.
class TwynWSLogFile : public TwynTCPLogFile {
public:
    void Assign(const TPersistent* Source) override {
        if (auto* src = dynamic_cast<const TwynWSLogFile*>(Source)) UnMaskFrames = src->UnMaskFrames;
        TwynTCPLogFile::Assign(Source);
    }
    bool UnMaskFrames = true; // log frames as their unmasked content
};

// The watchdog of a WebSocket component: checks every Interval seconds, gives up after Attempts
// reconnection attempts (0: never).
class TwynWSWatchDog_Options : public TwynTCPWatchDog_Options {};

} // namespace wyn
