// The network pack's exception family. Everything derives from EIdException, which is the platform's
// plain Exception; the silent branch marks a connection that ended without fault on our side.
#pragma once

#include <string>

#include "platform/rtl/SysUtils.h"

namespace wyn {

WYN_DECLARE_EXCEPTION(EIdException, Exception);

// Raised when a connection ends normally; readers treat it as the end, not as a fault.
WYN_DECLARE_EXCEPTION(EIdSilentException, EIdException);
// The peer closed the connection and everything it sent has been read.
WYN_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);

// True for the silent branch (a graceful close and its kin): servers report these like any other
// exception of a connection, and callers that want only faults filter them out with this.
inline bool IdIsSilentException(const std::exception& AException) {
    return dynamic_cast<const EIdSilentException*>(&AException) != nullptr;
}

// The socket was closed on our side (or never opened) when a read or write came.
WYN_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
WYN_DECLARE_EXCEPTION(EIdNotConnected, EIdClosedSocket);
WYN_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);

WYN_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
WYN_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
WYN_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
WYN_DECLARE_EXCEPTION(EIdConnectException, EIdException);
WYN_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
WYN_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
WYN_DECLARE_EXCEPTION(EIdIPVersionUnavailable, EIdException);
WYN_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);

// Servers and schedulers.
WYN_DECLARE_EXCEPTION(EIdTCPServerError, EIdException);
WYN_DECLARE_EXCEPTION(EIdTCPNoOnExecute, EIdTCPServerError);
WYN_DECLARE_EXCEPTION(EIdTerminateThreadTimeout, EIdException);
WYN_DECLARE_EXCEPTION(EIdSchedulerException, EIdException);
WYN_DECLARE_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException);

// Errors of a socket binding's own rules (before any system call fails).
WYN_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
WYN_DECLARE_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError);
WYN_DECLARE_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError);
WYN_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
WYN_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
WYN_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
WYN_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);

// A failed socket call. LastError is the Winsock-style error number (10054 for a reset connection,
// 10061 for a refused one, 11001 for an unknown host ...), mapped from errno in one place (IdStack).
class EIdSocketError : public EIdException {
public:
    explicit EIdSocketError(std::string message = {}, int lastError = 0)
        : EIdException(std::move(message)), FLastError(lastError) {}
    int LastError() const noexcept { return FLastError; }

private:
    int FLastError = 0;
};

} // namespace wyn
