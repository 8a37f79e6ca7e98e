/*
 * Applies a write limit through the kernel's send time-out, skipping connections without an
 * allocated socket.
 */
#include "platform/net/IdServerIOHandler.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace wyn {

void TIdServerIOHandler::SetWriteTimeout(TIdIOHandler* AConnection, int AMilliseconds) {
    auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AConnection);
    TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
    if (!binding || !binding->HandleAllocated()) return;
    // Left all zero, this switches the socket's time-out off.
    timeval tv{};
    if (AMilliseconds > 0) {
        tv.tv_sec = AMilliseconds / 1000;
        // tv_usec must stay below one second: 1500 ms gives 1 s and 500000 us.
        tv.tv_usec = (AMilliseconds % 1000) * 1000;
    }
    ::setsockopt(binding->Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace wyn
