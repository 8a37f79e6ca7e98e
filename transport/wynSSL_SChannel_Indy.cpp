/*
 * Runs TLS for an Indy socket handler by keeping one engine session, FSSL, on the binding's
 * socket. ConnectSocket, or switching pass-through off on a live binding, leads to StartTLS, which
 * replaces the session and performs the handshake. ReceiveTLS and SendTLS then move plaintext
 * through that session. Readable may have to decrypt ahead to give its answer, and parks a failing
 * result in the FPending fields for ReceiveTLS to deliver.
 */
#include "transport/wynSSL_SChannel_Indy.h"

#include <algorithm>

#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdStack.h"
#include "platform/net/IdURI.h"

namespace wyn {

namespace {

// The engine blocks on the socket: bounded by the read time-out, or by this when there is none.
constexpr int kDefaultTLSTimeout = 30000;
constexpr int32_t kInterruptedReceive = -10004;

} // namespace

TwynIdSSLIOHandlerSocketSChannel::TwynIdSSLIOHandlerSocketSChannel(TComponent* aOwner)
    : TIdSSLIOHandlerSocketBase(aOwner), FCertificate(std::make_unique<TwynSChannelCertificate>()) {
    FTLSVersion = tls1_0;
}

TwynIdSSLIOHandlerSocketSChannel::~TwynIdSSLIOHandlerSocketSChannel() {
    ReleaseSession();
}

// May be called repeatedly, with or without a session. Clearing FPending keeps a result parked by
// the old session from being delivered as the first read of the next one.
void TwynIdSSLIOHandlerSocketSChannel::ReleaseSession() {
    if (FSSL) SChannelClose(FSSL);
    FSSL = nullptr;
    FPending = false;
}

bool TwynIdSSLIOHandlerSocketSChannel::Connected() {
    if (FPassThrough) return TIdSSLIOHandlerSocketBase::Connected();
    return FSSL != nullptr;
}

void TwynIdSSLIOHandlerSocketSChannel::Close() {
    TIdSSLIOHandlerSocketBase::Close();
    ReleaseSession();
}

bool TwynIdSSLIOHandlerSocketSChannel::Readable(int AMSec) {
    if (!FSSL || FPassThrough) return TIdSSLIOHandlerSocketBase::Readable(AMSec);
    // Decrypted bytes left over must be checked before the socket, which may stay silent: with
    // DataStart 100 and DataCount 300, 200 bytes are still to be read.
    if (FPending || FSSL->DataStart < FSSL->DataCount) return true;
    // Encrypted bytes already received (RecvCount above 0) skip the wait, since the socket no
    // longer signals them.
    if (FSSL->RecvCount == 0 &&
        !GStack().Readable(TIdStackSocketHandle(FSSL->Socket), EffectiveTimeout(AMSec)))
        return false;
    int32_t n = detail::SChannelFill(FSSL, 0);
    if (n > 0) return true;
    // The end of the stream or a failure: the read that follows reports it.
    FPending = true;
    FPendingResult = n;
    // Saved now because the last error is kept per thread, and another engine call could replace
    // it before ReceiveTLS runs.
    FPendingError = SChannelLastError();
    return true;
}

void TwynIdSSLIOHandlerSocketSChannel::ConnectSocket() {
    bool passThrough = FPassThrough;
    // Pass-through is forced on while the base class connects, so a StartSSL reached from there
    // does nothing; the caller's setting is restored on both paths before the handshake is
    // decided.
    FPassThrough = true;
    try {
        TIdSSLIOHandlerSocketBase::ConnectSocket();
    } catch (...) {
        FPassThrough = passThrough;
        throw;
    }
    FPassThrough = passThrough;
    StartSSL();
}

void TwynIdSSLIOHandlerSocketSChannel::StartSSL() {
    if (!FPassThrough) StartTLS();
}

void TwynIdSSLIOHandlerSocketSChannel::SetPassThrough(bool AValue) {
    if (AValue == FPassThrough) return;
    // The handshake precedes the flag change, so if StartTLS throws, the handler stays in
    // pass-through. Without a binding only the flag changes, and ConnectSocket does the handshake
    // later.
    if (FPassThrough && !AValue && BindingAllocated()) StartTLS();
    FPassThrough = AValue;
}

TIdSSLIOHandlerSocketBase* TwynIdSSLIOHandlerSocketSChannel::Clone() {
    return new TwynIdSSLIOHandlerSocketSChannel(nullptr);
}

// The URI's host comes first, then the host of an enabled proxy, then FHost; a URI without a host
// falls through to the next choice.
std::string TwynIdSSLIOHandlerSocketSChannel::TargetName() const {
    if (!FURIToCheck.empty()) {
        TIdURI uri(FURIToCheck);
        if (!uri.Host().empty()) return uri.Host();
    }
    if (FTransparentProxy && FTransparentProxy->Enabled() && !FTransparentProxy->Host.empty())
        return FTransparentProxy->Host;
    return FHost;
}

void TwynIdSSLIOHandlerSocketSChannel::StartTLS() {
    if (!FBinding || !FBinding->HandleAllocated()) throw EIdNotConnected("Not Connected");
    ReleaseSession();
    // Set before the handshake, which already blocks on this socket: FReadTimeout 5000 gives 5000
    // both ways, 0 or less gives 30000.
    int timeout = FReadTimeout > 0 ? FReadTimeout : kDefaultTLSTimeout;
    FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeout);
    FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeout);
    FSSL = SChannelConnect(intptr_t(FBinding->Handle()), FCertificate.get(), TargetName(), FCipherList,
                           &ALPNProtocols(), FTLSVersion);
    if (!FSSL)
        throw SChannelError("SChannel initialization error: " + SChannelLastErrorText(),
                            SChannelLastCertStatus());
    if (FOnCredentials) InstallCredentialsCallback();
}

void TwynIdSSLIOHandlerSocketSChannel::InstallCredentialsCallback() {
    SChannelSetCredentialsCallback(
        FSSL,
        [](TSSLInfo*, void* aUserData) {
            auto* self = static_cast<TwynIdSSLIOHandlerSocketSChannel*>(aUserData);
            if (self->FOnCredentials) self->FOnCredentials(self);
        },
        this);
}

// Without a session the handler is only stored, and StartTLS installs it; with one, the engine's
// callback is set or removed at once.
void TwynIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent AValue) {
    FOnCredentials = std::move(AValue);
    if (!FSSL) return;
    if (FOnCredentials)
        InstallCredentialsCallback();
    else
        SChannelSetCredentialsCallback(FSSL, nullptr, nullptr);
}

// Created on first use. The session refers to this list without owning it, so the list must
// outlive the session; SetALPNProtocols therefore copies into it and doesn't replace the object.
TStringList& TwynIdSSLIOHandlerSocketSChannel::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
    return *FALPNProtocols;
}

void TwynIdSSLIOHandlerSocketSChannel::SetALPNProtocols(const TStrings& AValue) {
    ALPNProtocols().Assign(&AValue);
}

std::string TwynIdSSLIOHandlerSocketSChannel::GetALPNProtocol() {
    return FSSL ? SChannelGetALPN(FSSL) : std::string();
}

TwynSChannelConnectionInfo* TwynIdSSLIOHandlerSocketSChannel::GetInfo() {
    return FSSL ? SChannelGetConnectionInfo(FSSL) : nullptr;
}

int TwynIdSSLIOHandlerSocketSChannel::ReceiveTLS(TIdBytes& VBuffer) {
    if (!FSSL) return -1;
    int32_t n;
    uint32_t error;
    if (FPending) {
        // A parked result is delivered once; the next call reads from the engine again.
        FPending = false;
        n = FPendingResult;
        error = FPendingError;
    } else {
        // An interrupted receive is tried again, never taken for the peer's close.
        do {
            n = SChannelRead(FSSL, VBuffer.data(), int32_t(VBuffer.size()));
        } while (n == kInterruptedReceive);
        error = SChannelLastError();
    }
    // The peer's TLS close ends the stream as its TCP close does.
    if (n < 0 && error == uint32_t(SEC_I_CONTEXT_EXPIRED)) return 0;
    return n;
}

int TwynIdSSLIOHandlerSocketSChannel::SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    if (!FSSL) return -1;
    int total = 0;
    // The engine may take less than it is offered: if 16384 of 40000 bytes go first, the next pass
    // offers the remaining 23616 from that point.
    while (total < ALength) {
        int32_t n = SChannelWrite(FSSL, ABuffer.data() + AOffset + total, ALength - total);
        if (n <= 0) return n;
        total += n;
    }
    return total;
}

} // namespace wyn
