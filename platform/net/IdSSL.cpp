/*
 * Each socket hook tests FPassThrough on every call and goes either to the plain stack handler or
 * to its TLS counterpart, so a changed flag takes effect with the next read or write.
 */
#include "platform/net/IdSSL.h"

namespace wyn {

TIdSSLIOHandlerSocketBase::TIdSSLIOHandlerSocketBase(TComponent* AOwner) : TIdIOHandlerStack(AOwner) {}

int TIdSSLIOHandlerSocketBase::TryReadDataFromSource(TIdBytes& VBuffer) {
    return FPassThrough ? TIdIOHandlerStack::TryReadDataFromSource(VBuffer) : TryReceiveTLS(VBuffer);
}

// Leaves VBuffer untouched; a handler without its own version always reports that nothing is
// waiting.
int TIdSSLIOHandlerSocketBase::TryReceiveTLS(TIdBytes& /*VBuffer*/) {
    return kReadWouldBlock;
}

int TIdSSLIOHandlerSocketBase::ReadDataFromSource(TIdBytes& VBuffer) {
    if (FPassThrough) return TIdIOHandlerStack::ReadDataFromSource(VBuffer);
    return ReceiveTLS(VBuffer);
}

int TIdSSLIOHandlerSocketBase::WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    if (FPassThrough) return TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
    return SendTLS(ABuffer, AOffset, ALength);
}

} // namespace wyn
