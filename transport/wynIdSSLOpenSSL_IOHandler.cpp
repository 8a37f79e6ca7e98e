/*
 * Runs TLS through OpenSSL over the network pack's TCP connections. A client handler builds a
 * context from its options, makes the plain connection and then hands the socket to its session
 * for the handshake, while an accepted handler borrows the options and context of the server
 * handler that made it. The PassThrough flag tells whether bytes go plain or through the session,
 * and the context has to exist before TLS is switched on. OpenSSL's callbacks reach a handler
 * directly or, for accepted connections and clones, through a relay whose lock lets the handler
 * behind it be destroyed while they live on. Ownership of a handler's raw options and context
 * pointers is decided by their Parent field. The last handler type adds a lock, so that a reader
 * and a writer can share a session.
 */
#include "transport/wynIdSSLOpenSSL_IOHandler.h"

#include <exception>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSSLRegistry.h"
#include "platform/net/IdStack.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// OpenSSL offers SSL_set_mode only as a macro over SSL_ctrl, so the control call is made directly.
// It adds the given bits to those already set and returns the resulting mask.
long SslSetMode(SSL* aSSL, long aMode) {
    return SSL_ctrl(aSSL, SSL_CTRL_MODE, aMode, nullptr);
}

// The pair is entered in the pack's registry when the program starts.
const bool kRegistered = [] {
    // This runs as part of the static initialisation of this translation unit, so the pair is
    // registered only in a program that links this unit in.
    RegisterSSL(
        "OpenSSL", "wynWebSockets", "", "TLS over the OpenSSL library, loaded at run time", "",
        [](TComponent* AOwner) -> TIdSSLIOHandlerSocketBase* {
            return new TIdSSLIOHandlerSocketOpenSSL(AOwner);
        },
        [](TComponent* AOwner) -> TIdServerIOHandlerSSLBase* {
            return new TIdServerIOHandlerSSLOpenSSL(AOwner);
        });
    RegisterIOHandler("TIdSSLIOHandlerSocketOpenSSL", [](TComponent* AOwner) -> TIdIOHandler* {
        return new TIdSSLIOHandlerSocketOpenSSL(AOwner);
    });
    return true;
}();

// Both callers run this on a fresh context, before BuildContext. Nothing carries later changes
// over, so an option changed afterwards counts only when the next context is built. The verify and
// status switches are left to the callers, because they depend on which events are assigned.
void CopySettings(const TIdSSLOptions& aOptions, TIdSSLContext& aContext) {
    aContext.SetRootCertFile(aOptions.RootCertFile);
    aContext.SetCertFile(aOptions.CertFile);
    aContext.SetKeyFile(aOptions.KeyFile);
    aContext.SetDHParamsFile(aOptions.DHParamsFile);
    aContext.SetVerifyDepth(aOptions.VerifyDepth);
    aContext.SetVerifyMode(aOptions.VerifyMode);
    aContext.SetVerifyDirs(aOptions.VerifyDirs);
    aContext.SetCipherList(aOptions.CipherList);
    aContext.SetMethod(aOptions.Method());
    aContext.SetSSLVersions(aOptions.SSLVersions());
    aContext.SetMode(aOptions.Mode);
}

// With aSide "Connect", a result of -1 gives "Connect Error", 0 gives "Connect Failed" and 1 gives
// "Connect Exit".
std::string ExitType(const char* aSide, int32_t aRet) {
    return std::string(aSide) + (aRet < 0 ? " Error" : aRet > 0 ? " Exit" : " Failed");
}

// What the OpenSSL callbacks ask of a client and a server handler alike; aHandler is the events' Sender.

// The write-aware event first; the plain one only when that left the pass phrase empty.
template <class THandler> std::string PasswordOf(THandler& aHandler, bool aIsWrite) {
    std::string password;
    aHandler.AskPasswordEx(password, aIsWrite);
    if (password.empty()) aHandler.AskPassword(password);
    return password;
}

// The plain notification goes out on every call. The type and message texts are worked out only
// when the extended event is assigned, since nothing else uses them.
template <class THandler>
void ReportStatusOf(THandler& aHandler, SSL* aSSLSocket, int32_t aWhere, int32_t aRet,
                    const std::string& aStatus) {
    aHandler.NotifyStatusInfo(aStatus);
    if (!aHandler.OnStatusInfoEx) return;
    std::string type, msg;
    OpenSSLStatusText(aSSLSocket, aWhere, aRet, type, msg);
    aHandler.OnStatusInfoEx(&aHandler, aSSLSocket, aWhere, aRet, type, msg);
}

// The verdict of an event that raised is a rejection; its exception is raised once OpenSSL returns.
template <class THandler>
bool VerdictOf(THandler& aHandler, TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) {
    try {
        return aHandler.CheckPeer(aCertificate, aOk, aDepth, aError);
    } catch (...) {
        // The exception must not unwind through OpenSSL's C frames, so it is stored here and the
        // callback returns normally.
        detail::StoreCallbackException(std::current_exception());
        return false;
    }
}

} // namespace

// aWhere is compared as a whole value, not bit by bit, so a combination without a case leaves both
// texts empty, as cleared at the top.
void OpenSSLStatusText(SSL* aSSL, int32_t aWhere, int32_t aRet, std::string& aType, std::string& aMsg) {
    auto state = [&] {
        // The OpenSSL functions are pointers filled at run time, so each is tested before use. A
        // missing function or a null text becomes an empty string.
        const char* s = aSSL && SSL_state_string_long ? SSL_state_string_long(aSSL) : nullptr;
        return std::string(s ? s : "");
    };
    auto alert = [&](const char* aDirection) {
        const char* type = SSL_alert_type_string_long ? SSL_alert_type_string_long(aRet) : nullptr;
        const char* desc = SSL_alert_desc_string_long ? SSL_alert_desc_string_long(aRet) : nullptr;
        // The alert's level is in the high byte of aRet and its description in the low byte. A
        // received 0x0228 gives the type "fatal Read Alert" and the message "handshake failure".
        aType = Format("%s " + std::string(aDirection) + " Alert", {type ? type : ""});
        aMsg = desc ? desc : "";
    };
    aType.clear();
    aMsg.clear();
    switch (aWhere) {
    case SSL_CB_HANDSHAKE_START:
        aType = "Handshake Start";
        aMsg = state();
        break;
    case SSL_CB_HANDSHAKE_DONE:
        aType = "Handshake Done";
        aMsg = state();
        break;
    case SSL_CB_CONNECT_LOOP:
        aType = "Connect Loop";
        aMsg = state();
        break;
    case SSL_CB_CONNECT_EXIT:
        aType = ExitType("Connect", aRet);
        aMsg = state();
        break;
    case SSL_CB_ACCEPT_LOOP:
        aType = "Accept Loop";
        aMsg = state();
        break;
    case SSL_CB_ACCEPT_EXIT:
        aType = ExitType("Accept", aRet);
        aMsg = state();
        break;
    case SSL_CB_READ_ALERT:
        alert("Read");
        break;
    case SSL_CB_WRITE_ALERT:
        alert("Write");
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// TIdSSLIOHandlerSocketOpenSSL.

TIdSSLCallbackRelay::TIdSSLCallbackRelay(TIdSSLIOHandlerSocketOpenSSL* aClient,
                                         TIdServerIOHandlerSSLOpenSSL* aServer)
    : FClient(aClient), FServer(aServer) {}

void TIdSSLCallbackRelay::Detach() {
    // The exclusive lock is granted only when no forwarded call holds the shared one. A call that
    // found a pointer set can therefore use the handler until it returns, and later calls find
    // null.
    std::unique_lock<std::shared_mutex> lock(FLock);
    FClient = nullptr;
    FServer = nullptr;
}

// Each relay is made with just one of the two pointers set, so the order of the tests does not
// matter. The shared lock is held while the event runs, which is what makes Detach wait for it.
std::string TIdSSLCallbackRelay::ProvidePassword(bool aIsWrite) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    if (FClient) return FClient->ProvidePassword(aIsWrite);
    if (FServer) return FServer->ProvidePassword(aIsWrite);
    return {};
}

void TIdSSLCallbackRelay::ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet,
                                           const std::string& aStatus) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    if (FClient) FClient->ReportStatusInfo(aSSLSocket, aWhere, aRet, aStatus);
    if (FServer) FServer->ReportStatusInfo(aSSLSocket, aWhere, aRet, aStatus);
}

bool TIdSSLCallbackRelay::ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    if (FClient) return FClient->ForwardVerifyPeer(aCertificate, aOk, aDepth, aError);
    if (FServer) return FServer->ForwardVerifyPeer(aCertificate, aOk, aDepth, aError);
    return aOk;
}

// The result is null for a server's relay as well as after Detach.
TIdSSLIOHandlerSocketOpenSSL* TIdSSLCallbackRelay::OwningIOHandler() {
    std::shared_lock<std::shared_mutex> lock(FLock);
    return FClient;
}

void TIdSSLCallbackRelay::NotifyStatusInfo(const std::string& AMsg) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    if (FClient) FClient->NotifyStatusInfo(AMsg);
}

void TIdSSLCallbackRelay::AskPassword(std::string& APassword) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    if (FClient) FClient->AskPassword(APassword);
    if (FServer) FServer->AskPassword(APassword);
}

// This asks the handler's CheckPeer and not its ForwardVerifyPeer, so an exception from the event
// travels back to the clone, whose own VerdictOf stores it.
bool TIdSSLCallbackRelay::CheckPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    return FClient ? FClient->CheckPeer(ACertificate, AOk, ADepth, AError) : AOk;
}

// Once the server handler is gone, aProtocol stays as the caller set it.
void TIdSSLCallbackRelay::RelayALPNSelect(TObject* ASocket, TStringList& aProtocols, std::string& aProtocol) {
    std::shared_lock<std::shared_mutex> lock(FLock);
    if (FServer) FServer->RelayALPNSelect(ASocket, aProtocols, aProtocol);
}

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner), FRelay(std::make_shared<TIdSSLCallbackRelay>(this, nullptr)) {
    FIsPeer = false;
    // Parent marks these options as the handler's own. The destructor and ShareSSLOptions delete
    // options only when Parent is this handler, so options borrowed from a server are left alone.
    auto* options = new TIdSSLOptions_Internal();
    options->Parent = this;
    fxSSLOptions = options;
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
    // Clones that outlive this handler stop reaching it (and wait for a call in flight to end).
    FRelay->Detach();
    // Session, context and options go in this order, so the session ends while the things it was
    // set up with still exist. Borrowed ones are only let go here; the FShared members drop their
    // references after this body has run.
    fSSLSocket.reset();
    FreeContext();
    auto* own = dynamic_cast<TIdSSLOptions_Internal*>(fxSSLOptions);
    if (own && own->Parent == this) delete own;
    fxSSLOptions = nullptr;
    FALPNProtocols.reset();
}

// A context lent by a server has that server's relay as Parent, so only the pointer is dropped and
// FSharedContext goes on holding the object. A context from PrepareContext has this handler as
// Parent and is deleted.
void TIdSSLIOHandlerSocketOpenSSL::FreeContext() {
    if (fSSLContext && fSSLContext->Parent == this) delete fSSLContext;
    fSSLContext = nullptr;
}

// The handler's own options are deleted before aShared is stored, so aShared must be a different
// object and must stay alive as long as this handler uses it.
void TIdSSLIOHandlerSocketOpenSSL::ShareSSLOptions(TIdSSLOptions* aShared) {
    auto* own = dynamic_cast<TIdSSLOptions_Internal*>(fxSSLOptions);
    if (own && own->Parent == this) delete own;
    fxSSLOptions = aShared;
}

void TIdSSLIOHandlerSocketOpenSSL::ShareServerState(std::shared_ptr<TIdSSLOptions> aOptions,
                                                    std::shared_ptr<TIdSSLContext> aContext,
                                                    std::shared_ptr<TIdSSLCallbackRelay> aKeep) {
    // The raw pointers are switched before the shared ones are replaced: FreeContext reads the old
    // context's Parent, so the old object must still be held then. Null aOptions leaves the
    // handler with its own options, which MakeFTPSvrPort relies on.
    if (aOptions) ShareSSLOptions(aOptions.get());
    SetSSLContext(aContext.get());
    FSharedOptions = std::move(aOptions);
    FSharedContext = std::move(aContext);
    FSharedRelay = std::move(aKeep);
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLSocket(TIdSSLSocket* AValue) {
    // Resetting to the pointer already held would delete the session and then keep the dead
    // pointer.
    if (fSSLSocket.get() == AValue) return;
    fSSLSocket.reset(AValue);
}

void TIdSSLIOHandlerSocketOpenSSL::SetSSLContext(TIdSSLContext* AValue) {
    // Without this test, setting the handler's own context again would free it first and then
    // store the freed pointer.
    if (fSSLContext == AValue) return;
    FreeContext();
    fSSLContext = AValue;
}

TStringList& TIdSSLIOHandlerSocketOpenSSL::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
    return *FALPNProtocols;
}

void TIdSSLIOHandlerSocketOpenSSL::SetALPNProtocols(const TStrings& AValue) {
    if (FALPNProtocols) FALPNProtocols->Assign(&AValue);
}

bool TIdSSLIOHandlerSocketOpenSSL::SSL_HandShake() const {
    return fSSLSocket && fSSLSocket->IOSSL_HandShake();
}

void TIdSSLIOHandlerSocketOpenSSL::PrepareContext() {
    // An existing context is kept, whether built here or lent by a server. Changes to the options,
    // the ALPN list or the set of assigned events wait until that context has been let go.
    if (fSSLContext) return;
    auto* context = new TIdSSLContext();
    context->Parent = this;
    fSSLContext = context;
    CopySettings(*fxSSLOptions, *context);
    // Whether the events are assigned is read once, here. An OnVerifyPeer assigned after this
    // point does not switch verification callbacks on for this context.
    context->SetVerifyOn(bool(OnVerifyPeer));
    context->SetStatusInfoOn(bool(OnStatusInfo) || bool(OnStatusInfoEx));
    if (FALPNProtocols) context->ALPNProtocols().Assign(FALPNProtocols.get());
    context->BuildContext(sslCtxClient);
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectSocket() {
    try {
        // The context is built before any connection is made, so settings that cannot be used
        // raise before the peer is contacted.
        PrepareContext();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
        // A plain connection needs no library.
        if (!FPassThrough) throw;
    }
    // The plain TCP (and proxy) connection comes first.
    bool passThrough = FPassThrough;
    // The flag is raised for the base call so that the connection and any proxy exchange travel as
    // plain bytes, even when TLS is wanted. Both ways out of the call put the old value back.
    FPassThrough = true;
    try {
        TIdSSLIOHandlerSocketBase::ConnectSocket();
    } catch (...) {
        FPassThrough = passThrough;
        throw;
    }
    // The wanted value has to be back before StartSSL, which starts TLS only when it reads false
    // here.
    FPassThrough = passThrough;
    NotifyBeforeConnect();
    StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
    if (!FPassThrough) OpenTLSSession();
}

void TIdSSLIOHandlerSocketOpenSSL::AfterAccept() {
    try {
        TIdSSLIOHandlerSocketBase::AfterAccept();
        try {
            // A handler that shares a server's context returns from this at once; only one without
            // a context builds its own.
            PrepareContext();
        } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
            if (!FPassThrough) throw;
        }
        StartSSL();
    } catch (...) {
        Close();
        throw;
    }
}

// Through a transparent proxy Host is still the destination: the server behind the tunnel is the one
// to name and check, never the proxy.
std::string TIdSSLIOHandlerSocketOpenSSL::TLSHostName() const {
    if (!FURIToCheck.empty()) {
        TIdURI uri(FURIToCheck);
        if (!uri.Host().empty()) return uri.Host();
    }
    return FHost;
}

void TIdSSLIOHandlerSocketOpenSSL::OpenTLSSession() {
    if (!FBinding) throw EIdNotConnected("Not Connected");
    // Accept and Clone have already put in a session that reports to a relay, and that one is
    // used. Otherwise a new session reports straight to this handler.
    if (!fSSLSocket) fSSLSocket = std::make_unique<TIdSSLSocket>(this);
    fSSLSocket->SetSSLContext(fSSLContext);
    // OpenSSL blocks on the socket: bound by the read time-out, or by a default when there is none.
    if (FBinding->HandleAllocated()) {
        // A read time-out of 5000 is used as it is, while 0 or a negative value gives way to the
        // default, 30000 unless changed. The same bound serves both directions.
        int timeout = FReadTimeout > 0 ? FReadTimeout : FDefaultTLSTimeout;
        FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeout);
        FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeout);
    }
    TIdSSLMode mode = fSSLContext ? fSSLContext->Mode() : sslmUnassigned;
    // An explicit server or client mode in the context settles the role. In other modes, such as
    // sslmBoth or no context at all, FIsPeer decides: true accepts, false connects.
    bool server = mode == sslmServer || (mode != sslmClient && FIsPeer);
    if (server) {
        // An accepting session has no destination host to name or check, so a name left from
        // earlier use is cleared.
        fSSLSocket->SetHostName("");
        fSSLSocket->Accept(FBinding->Handle());
    } else {
        fSSLSocket->SetHostName(TLSHostName());
        fSSLSocket->Connect(FBinding->Handle());
    }
    // This is reached only when Accept or Connect did not raise, so a failed switch from plain to
    // TLS leaves the flag as it was.
    FPassThrough = false;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool AValue) {
    if (AValue == FPassThrough) return;
    if (AValue) {
        if (fSSLSocket && fSSLSocket->SSLSession()) {
            SSL* ssl = fSSLSocket->SSLSession();
            // OpenSSL's error queue belongs to the thread and outlives a call. Clearing it before
            // and after keeps old entries out of this shutdown and entries from the shutdown out
            // of later error reports.
            ERR_clear_error();
            // Two-way: wait for the peer's close notification, so the plain bytes that follow are its.
            // Records without data (session tickets) may come first: OpenSSL reads past them itself.
            SslSetMode(ssl, SSL_MODE_AUTO_RETRY);
            // A result of 0 means our close notification has gone out but the peer's has not
            // arrived. The second call waits for it, bounded by the socket time-outs, which are
            // still set at this point.
            if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
            ERR_clear_error();
            // Callbacks may have stored an exception during the shutdown. If it is raised here,
            // the flag and the time-outs keep their TLS values.
            detail::RaiseCallbackException();
        }
        if (FBinding && FBinding->HandleAllocated()) {
            // Zero means no limit. It removes the bounds that OpenTLSSession put on the socket, so
            // they do not cut short the plain traffic that follows.
            FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 0);
            FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 0);
        }
    } else if (FBinding) {
        if (!fSSLContext) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
        OpenTLSSession();
    }
    FPassThrough = AValue;
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
    FOpened = false;
    TIdSSLIOHandlerSocketBase::Open();
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
    // The session says goodbye on the socket, so it goes before the socket does.
    fSSLSocket.reset();
    // Letting the context go here makes the next connection build one from the options as they are
    // then.
    FreeContext();
    TIdSSLIOHandlerSocketBase::Close();
}

int TIdSSLIOHandlerSocketOpenSSL::PendingTLS() {
    return fSSLSocket ? fSSLSocket->Pending() : 0;
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
    if (!FPassThrough) {
        if (!fSSLSocket) return false;
        // Bytes OpenSSL has already decrypted have left the socket, so a test of the socket alone
        // could wait although data is ready.
        if (PendingTLS() > 0) return true;
        // Without a read time-out of its own the wait for the socket is bounded like OpenSSL's calls
        // on it; an unbounded wait here would let a silent peer hold the read for ever.
        if (FReadTimeout <= 0 && EffectiveTimeout(AMSec) < 0) AMSec = FDefaultTLSTimeout;
    }
    return TIdSSLIOHandlerSocketBase::Readable(AMSec);
}

// This takes only what OpenSSL has already decrypted and does not wait for the socket. With
// nothing pending the caller gets kReadWouldBlock, which keeps it apart from the 0 that ReceiveTLS
// gives without a session.
int TIdSSLIOHandlerSocketOpenSSL::TryReceiveTLS(TIdBytes& VBuffer) {
    return PendingTLS() > 0 ? ReceiveTLS(VBuffer) : kReadWouldBlock;
}

int TIdSSLIOHandlerSocketOpenSSL::ReceiveTLS(TIdBytes& VBuffer) {
    if (!fSSLSocket) return 0;
    return fSSLSocket->Recv(VBuffer);
}

int TIdSSLIOHandlerSocketOpenSSL::SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    if (!fSSLSocket) return 0;
    return fSSLSocket->Send(ABuffer, AOffset, ALength);
}

int TIdSSLIOHandlerSocketOpenSSL::CheckForError(int ALastResult) {
    // Results of plain traffic, and those without a live session, mean nothing to OpenSSL and go
    // to the socket layer's check.
    if (FPassThrough || !fSSLSocket || !fSSLSocket->SSLSession())
        return TIdSSLIOHandlerSocketBase::CheckForError(ALastResult);
    int code = fSSLSocket->GetSSLErrorCode(ALastResult);
    switch (code) {
    case SSL_ERROR_NONE:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // No complete record yet (or only records without data): wait for the socket and read again.
        return 0;
    case SSL_ERROR_SYSCALL: {
        // OpenSSL reports a failed system call without saying which error it was, so the session's
        // recorded system error is asked for. It is translated to the pack's WSA numbering and
        // stored as the stack's last error. An interrupted or would-block call returns 0, so that
        // the caller can try again.
        int err = fSSLSocket->LastSystemError();
        if (err == 0) break; // an end without the peer's close notification: OpenSSL's own text
        int mapped = TIdStack::WSTranslateErrno(err);
        GStack().WSSetLastError(mapped);
        if (mapped == Id_WSAEINTR || mapped == Id_WSAEWOULDBLOCK) return 0;
        // A failed system call is the socket layer's error.
        TIdSSLIOHandlerSocketBase::RaiseError(mapped);
        return 0;
    }
    default:
        break;
    }
    // What is left is a real end of the session. A clean close by the peer, SSL_ERROR_ZERO_RETURN,
    // has no case of its own above and ends here too.
    EIdOpenSSLAPISSLError::RaiseExceptionCode(code, ALastResult, "");
}

// Reset, abort and shutdown stay socket errors even while TLS runs; other codes become OpenSSL
// errors. CheckForError calls the base version by name, because this override would turn its
// system errors into OpenSSL ones.
void TIdSSLIOHandlerSocketOpenSSL::RaiseError(int AError) {
    if (!FPassThrough && fSSLSocket && fSSLSocket->SSLSession() && AError != Id_WSAECONNABORTED &&
        AError != Id_WSAECONNRESET && AError != Id_WSAESHUTDOWN)
        EIdOpenSSLAPISSLError::RaiseException(fSSLSocket->SSLSession(), AError, "");
    TIdSSLIOHandlerSocketBase::RaiseError(AError);
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketOpenSSL::Clone() {
    auto* clone = new TIdSSLIOHandlerSocketOpenSSL();
    clone->SSLOptions().Assign(fxSSLOptions);
    // Through the relay, not this pointer: the clone may outlive this handler.
    std::shared_ptr<TIdSSLCallbackRelay> relay = FRelay;
    // This is assigned even when the handler has no such event, so the clone's PrepareContext
    // switches status reporting on. The relay then finds nothing to call and the text is dropped.
    clone->OnStatusInfo = [relay](const std::string& AMsg) { relay->NotifyStatusInfo(AMsg); };
    clone->OnGetPassword = [relay](std::string& APassword) { relay->AskPassword(APassword); };
    // Routed only when this handler has a verdict of its own: a routed event installs the verify
    // callback, whose answer replaces OpenSSL's, and an unassigned CheckPeer accepts every certificate.
    if (OnVerifyPeer)
        clone->OnVerifyPeer = [relay](TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) {
            return relay->CheckPeer(ACertificate, AOk, ADepth, AError);
        };
    // This event is copied as it is and does not pass through the relay, so whatever it captures
    // has to stay valid as long as the clone does.
    clone->OnGetPasswordEx = OnGetPasswordEx;
    // The session below takes only a raw pointer to the relay. This reference keeps the relay
    // alive until the clone's destructor has freed the session.
    clone->FSharedRelay = relay;
    clone->SetSSLSocket(new TIdSSLSocket(relay.get()));
    return clone;
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() const {
    SSL* ssl = fSSLSocket ? fSSLSocket->SSLSession() : nullptr;
    // The function is looked up at run time and may be absent, in which case the answer is the
    // same as for no agreement.
    if (!ssl || !SSL_get0_alpn_selected) return {};
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    // OpenSSL returns the name without a terminating zero, so the length has to be passed on.
    return data && len ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() const {
    SSL* ssl = fSSLSocket ? fSSLSocket->SSLSession() : nullptr;
    const char* v = ssl && SSL_get_version ? SSL_get_version(ssl) : nullptr;
    return v ? v : "";
}

bool TIdSSLIOHandlerSocketOpenSSL::FeedHandshake(const TIdBytes& ABuffer) {
    if (!fSSLSocket) return false;
    fSSLSocket->DoIOSSL_HandShake(ABuffer);
    return fSSLSocket->IOSSL_HandShake();
}

void TIdSSLIOHandlerSocketOpenSSL::NotifyBeforeConnect() {
    if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::NotifyStatusInfo(const std::string& AMsg) {
    if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdSSLIOHandlerSocketOpenSSL::AskPassword(std::string& APassword) {
    if (OnGetPassword) OnGetPassword(APassword);
}

void TIdSSLIOHandlerSocketOpenSSL::AskPasswordEx(std::string& VPassword, bool AIsWrite) {
    if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdSSLIOHandlerSocketOpenSSL::CheckPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth,
                                             int32_t AError) {
    return OnVerifyPeer ? OnVerifyPeer(ACertificate, AOk, ADepth, AError) : true;
}

// The handler passes itself, so the template calls the virtual AskPasswordEx and AskPassword and a
// descendant's answers count here too.
std::string TIdSSLIOHandlerSocketOpenSSL::ProvidePassword(bool aIsWrite) {
    return PasswordOf(*this, aIsWrite);
}

void TIdSSLIOHandlerSocketOpenSSL::ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet,
                                                    const std::string& aStatus) {
    ReportStatusOf(*this, aSSLSocket, aWhere, aRet, aStatus);
}

bool TIdSSLIOHandlerSocketOpenSSL::ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth,
                                                     int32_t aError) {
    return VerdictOf(*this, aCertificate, aOk, aDepth, aError);
}

// ---------------------------------------------------------------------------------------------------
// TIdServerIOHandlerSSLOpenSSL.

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLBase(AOwner), fxSSLOptions(std::make_shared<TIdSSLOptions_Internal>()),
      FRelay(std::make_shared<TIdSSLCallbackRelay>(nullptr, this)) {
    // With the server handler as Parent, the ownership test in an accepted handler fails, so that
    // handler never deletes these options.
    fxSSLOptions->Parent = this;
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() {
    // Accepted connections keep the options and context alive; their events stop reaching this one.
    FRelay->Detach();
    fSSLContext.reset();
    fxSSLOptions.reset();
}

void TIdServerIOHandlerSSLOpenSSL::Init() {
    // A second Init without a Shutdown between them does nothing, so changed options or newly
    // assigned events are not taken up until then.
    if (fSSLContext) return;
    auto context = std::make_shared<TIdSSLContext>();
    // Reached through the relay: the context may outlive this handler inside accepted connections.
    context->Parent = FRelay.get();
    CopySettings(*fxSSLOptions, *context);
    context->SetVerifyOn(bool(OnVerifyPeer));
    context->SetStatusInfoOn(bool(OnStatusInfo) || bool(OnStatusInfoEx));
    // A failed build leaves no half-made context behind: the next Init starts afresh.
    context->BuildContext(sslCtxServer);
    fSSLContext = std::move(context);
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
    // Only this handler's reference is dropped. Connections already accepted hold their own and go
    // on with the old context.
    fSSLContext.reset();
    TIdServerIOHandlerSSLBase::Shutdown();
}

TIdSSLIOHandlerSocketOpenSSL* TIdServerIOHandlerSSLOpenSSL::Accept(TIdSocketHandle* ASocket,
                                                                   TIdThread* /*AListenerThread*/,
                                                                   TIdYarn* /*AYarn*/) {
    if (!ASocket) return nullptr;
    // The smart pointer frees the new handler when the accept fails or a step raises; release at
    // the end passes it to the caller.
    auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    handler->SetPassThrough(true);
    handler->Open();
    if (!handler->Binding()->Accept(ASocket->Handle())) return nullptr;
    // This gives the handler its reference to the relay, which the session made below needs
    // because it holds only a raw pointer to it.
    handler->ShareServerState(fxSSLOptions, fSSLContext, FRelay);
    handler->SetIsPeer(true);
    auto* socket = new TIdSSLSocket(FRelay.get());
    std::shared_ptr<TIdSSLCallbackRelay> relay = FRelay;
    // The session's choice goes to the server handler through the relay, so after that handler is
    // gone the call does nothing instead of reaching a dead object.
    socket->OnALPNSelect = [relay](TObject* ASender, TStringList& aProtocols, std::string& aProtocol) {
        relay->RelayALPNSelect(ASender, aProtocols, aProtocol);
    };
    handler->SetSSLSocket(socket);
    return handler.release();
}

// The options are copied, not shared, so the callers can change the mode without touching the
// server's. Status and verify events are not passed on; a caller that wants them assigns them to
// the result.
TIdSSLIOHandlerSocketOpenSSL* TIdServerIOHandlerSSLOpenSSL::NewClientHandler() {
    auto* handler = new TIdSSLIOHandlerSocketOpenSSL();
    handler->SetPassThrough(true);
    handler->SSLOptions().Assign(fxSSLOptions.get());
    std::shared_ptr<TIdSSLCallbackRelay> relay = FRelay;
    handler->OnGetPassword = [relay](std::string& APassword) { relay->AskPassword(APassword); };
    handler->OnGetPasswordEx = OnGetPasswordEx;
    return handler;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
    return NewClientHandler();
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort() {
    TIdSSLIOHandlerSocketOpenSSL* handler = NewClientHandler();
    handler->SetIsPeer(true);
    handler->SSLOptions().Mode = sslmBoth;
    // Null options keep the handler's own copy. The role is read from the shared context's mode
    // and not from the copy, and when that mode names neither side, IsPeer makes this handler
    // accept.
    handler->ShareServerState(nullptr, fSSLContext, FRelay);
    return handler;
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv() {
    TIdSSLIOHandlerSocketOpenSSL* handler = NewClientHandler();
    handler->SetIsPeer(true);
    // No context is shared here, so PrepareContext builds one that takes over this mode. sslmBoth
    // names no side, so IsPeer decides and the handler accepts.
    handler->SSLOptions().Mode = sslmBoth;
    return handler;
}

void TIdServerIOHandlerSSLOpenSSL::RelayALPNSelect(TObject* /*ASocket*/, TStringList& aProtocols,
                                                   std::string& aProtocol) {
    if (OnALPNSelect) OnALPNSelect(this, aProtocols, aProtocol);
}

// Calls from accepted connections come through the relay under a shared lock, so several threads
// can be in the event steps at once. The events have to allow for that.
void TIdServerIOHandlerSSLOpenSSL::NotifyStatusInfo(const std::string& AMsg) {
    if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdServerIOHandlerSSLOpenSSL::AskPassword(std::string& APassword) {
    if (OnGetPassword) OnGetPassword(APassword);
}

void TIdServerIOHandlerSSLOpenSSL::AskPasswordEx(std::string& VPassword, bool AIsWrite) {
    if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdServerIOHandlerSSLOpenSSL::CheckPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth,
                                             int32_t AError) {
    return OnVerifyPeer ? OnVerifyPeer(ACertificate, AOk, ADepth, AError) : true;
}

std::string TIdServerIOHandlerSSLOpenSSL::ProvidePassword(bool aIsWrite) {
    return PasswordOf(*this, aIsWrite);
}

void TIdServerIOHandlerSSLOpenSSL::ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet,
                                                    const std::string& aStatus) {
    ReportStatusOf(*this, aSSLSocket, aWhere, aRet, aStatus);
}

bool TIdServerIOHandlerSSLOpenSSL::ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth,
                                                     int32_t aError) {
    return VerdictOf(*this, aCertificate, aOk, aDepth, aError);
}

// ---------------------------------------------------------------------------------------------------
// TwynIdSSLIOHandlerSocketOpenSSL.

TwynIdSSLIOHandlerSocketOpenSSL::TwynIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner)
    : TIdSSLIOHandlerSocketOpenSSL(AOwner), FCS(std::make_unique<TwynCriticalSection>()) {}

TwynIdSSLIOHandlerSocketOpenSSL::~TwynIdSSLIOHandlerSocketOpenSSL() = default;

// TIOLock calls this and UnlockIO as a pair, so a descendant that replaces one has to replace the
// other to match.
void TwynIdSSLIOHandlerSocketOpenSSL::LockIO() {
    if (FCS) FCS->Enter();
}

void TwynIdSSLIOHandlerSocketOpenSSL::UnlockIO() {
    if (FCS) FCS->Leave();
}

bool TwynIdSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
    // The lock is held only while the base test asks PendingTLS and not during the wait for the
    // socket, so another thread can write while this one waits for data.
    if (FPassThrough || fSSLSocket) return TIdSSLIOHandlerSocketOpenSSL::Readable(AMSec);
    return false;
}

int TwynIdSSLIOHandlerSocketOpenSSL::CheckForError(int ALastResult) {
    // The -1 that ReceiveTLS gives without a session comes back from here as -1, with no exception
    // raised.
    if (fSSLSocket) return TIdSSLIOHandlerSocketOpenSSL::CheckForError(ALastResult);
    return ALastResult;
}

namespace {
// Holds the handler's IO lock for a scope, released also when the call raises.
class TIOLock {
public:
    explicit TIOLock(TwynIdSSLIOHandlerSocketOpenSSL& aHandler) : FHandler(aHandler) { FHandler.LockIO(); }
    ~TIOLock() { FHandler.UnlockIO(); }
    // A copy would leave the lock a second time for a single entry.
    TIOLock(const TIOLock&) = delete;
    TIOLock& operator=(const TIOLock&) = delete;

private:
    TwynIdSSLIOHandlerSocketOpenSSL& FHandler;
};
} // namespace

int TwynIdSSLIOHandlerSocketOpenSSL::PendingTLS() {
    // OpenSSL does not allow two threads to use one session at once, so even this short query
    // takes the lock.
    TIOLock lock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::PendingTLS();
}

int TwynIdSSLIOHandlerSocketOpenSSL::ReceiveTLS(TIdBytes& VBuffer) {
    if (!fSSLSocket) return -1;
    // A writer waits until this read returns, which can take as long as the socket's time-out when
    // no full record has arrived. Waiting in Readable first keeps that time short.
    TIOLock lock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::ReceiveTLS(VBuffer);
}

int TwynIdSSLIOHandlerSocketOpenSSL::SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    // The session is tested in the base method, under the lock, and without one the result is 0,
    // not the -1 that ReceiveTLS gives.
    TIOLock lock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::SendTLS(ABuffer, AOffset, ALength);
}

} // namespace wyn
