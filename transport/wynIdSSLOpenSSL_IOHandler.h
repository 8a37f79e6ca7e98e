// The OpenSSL IO handlers of the network pack:
// - TIdSSLIOHandlerSocketOpenSSL: a client connection, or an accepted one (IsPeer), with TLS switched
//   by PassThrough; it builds its own context from SSLOptions when it has none and frees it on Close;
// - TIdServerIOHandlerSSLOpenSSL: the server-side factory that owns the server's options and context
//   and makes a handler for each accepted connection;
// - TwynIdSSLIOHandlerSocketOpenSSL: the client handler with a lock around every TLS read and write, so
//   that a reading thread and a writing thread may share one session.
//
// A client that verifies its peer (sslvrfPeer) also requires the certificate to name the host it asked
// for: the host of URIToCheck when that has one, else Host. Server-name indication carries that host
// unless it is an IP address.
//
// Errors while TLS runs are the EIdOpenSSLAPISSLError family; a connection reset, abort or shutdown and
// other system-call failures are the socket layer's EIdSocketError; a read that runs into the socket's
// time-out is EIdReadTimeout, a write that does is EIdSocketError 10060, a handshake that does says
// "The TLS handshake timed out."; a certificate that does not verify names OpenSSL's reason. Without a
// ReadTimeout every TLS wait is bounded by DefaultTLSTimeout. Intercepts stay above TLS and see
// plaintext.
//
// Threads: the unlocked handler is used by one thread at a time for TLS reads and writes; the events run
// on the thread that drives OpenSSL, outside the callbacks' process-wide locks (handshakes of other
// connections go on while an event runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdServerIOHandler.h"
#include "platform/rtl/StringList.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSL_Socket.h"
#include "transport/wynIdSSLOpenSSL_X509.h"

namespace wyn {

// Status texts of the TLS session ("SSL status: ..." and the cipher line once the handshake is done).
using TCallbackEvent = std::function<void(const std::string& AMsg)>;
// The same with OpenSSL's info values; AType and AMsg as OpenSSLStatusText gives them.
using TCallbackExEvent = std::function<void(TObject* ASender, SSL* AsslSocket, int32_t AWhere, int32_t Aret,
                                            const std::string& AType, const std::string& AMsg)>;
// The pass phrase of an encrypted key or PKCS#12 file.
using TPasswordEvent = std::function<void(std::string& Password)>;
using TPasswordEventEx = std::function<void(TObject* ASender, std::string& VPassword, bool AIsWrite)>;
// Asked for each certificate of the peer's chain with OpenSSL's verdict (AOk) once assigned; the answer
// alone decides (true accepts).
using TVerifyPeerEvent = std::function<bool(TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError)>;
class TIdSSLIOHandlerSocketOpenSSL;
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender)>;

// The type text and message of an info callback (where, return value), "" for other where values.
void OpenSSLStatusText(SSL* aSSL, int32_t aWhere, int32_t aRet, std::string& aType, std::string& aMsg);

class TIdServerIOHandlerSSLOpenSSL;

// What the sessions and handlers a handler hands out (accepted connections, clones) reach it through:
// a shared object that forwards to the handler while it lives and answers for itself once the handler
// has gone (no pass phrase, no status, OpenSSL's own verdict). Detach waits for calls in flight, so a
// handler must not be freed from inside one of the events its relay forwards.
class TIdSSLCallbackRelay : public TObject, public IIdSSLOpenSSLCallbackHelper {
public:
    TIdSSLCallbackRelay(TIdSSLIOHandlerSocketOpenSSL* aClient, TIdServerIOHandlerSSLOpenSSL* aServer);
    void Detach();

    std::string ProvidePassword(bool aIsWrite) override;
    void ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet, const std::string& aStatus) override;
    bool ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) override;
    TIdSSLIOHandlerSocketOpenSSL* OwningIOHandler() override;
    // A clone's events, routed to the client handler.
    void NotifyStatusInfo(const std::string& AMsg);
    void AskPassword(std::string& APassword);
    bool CheckPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError);
    // An accepted session's ALPN choice, routed to the server handler.
    void RelayALPNSelect(TObject* ASocket, TStringList& aProtocols, std::string& aProtocol);

private:
    std::shared_mutex FLock; // shared by calls, exclusive for Detach
    TIdSSLIOHandlerSocketOpenSSL* FClient;
    TIdServerIOHandlerSSLOpenSSL* FServer;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase, public IIdSSLOpenSSLCallbackHelper {
public:
    explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
    // Frees the session, the context when this handler built it, and its own options.
    ~TIdSSLIOHandlerSocketOpenSSL() override;

    // Open clears the opened marker first; Close frees the session (its close notification goes out
    // while the socket is still open) and the context this handler built, then closes the socket.
    void Open() override;
    void Close() override;
    // With TLS on: false at once without a session, true at once while decrypted bytes wait inside
    // OpenSSL, else the socket test.
    bool Readable(int AMSec = IdTimeoutDefault) override;
    // An accepted connection: prepares the context and starts TLS unless PassThrough; any failure
    // closes the handler before it propagates.
    void AfterAccept() override;
    // false starts TLS at once when the socket exists (EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL
    // library." without a context), else with the connection; true shuts TLS down both ways and keeps
    // the TCP connection.
    void SetPassThrough(bool AValue) override;
    // A new client handler with a copy of the options, the password, status and verify events routed
    // to this handler, and a session object of its own (parent: this handler, reached through its
    // relay, so the clone stays safe when this handler is freed first). The caller owns it.
    TIdSSLIOHandlerSocketBase* Clone() override;
    void StartSSL() override;

    // The protocol the handshake agreed on by ALPN; empty without a session or agreement.
    std::string GetALPNProtocol() const;
    // The protocol version of the session ("TLSv1.3" ...); empty without a session.
    std::string GetSSLVersion() const;
    // Memory mode: one handshake step with the bytes received; true once the handshake is done.
    virtual bool FeedHandshake(const TIdBytes& ABuffer);
    // Builds the context from SSLOptions when there is none (raises the context's errors).
    void PrepareContext();

    // The options: owned unless shared with a server (ShareSSLOptions).
    TIdSSLOptions& SSLOptions() const { return *fxSSLOptions; }
    void SetSSLOptions(const TIdSSLOptions& AValue) { fxSSLOptions->Assign(&AValue); }
    // Frees the handler's own options and uses aShared (not owned) instead.
    void ShareSSLOptions(TIdSSLOptions* aShared);
    // An accepted connection: the server's options and context, held with the server (and aKeep, the
    // relay its sessions report to), so that freeing the server handler leaves this one working.
    void ShareServerState(std::shared_ptr<TIdSSLOptions> aOptions, std::shared_ptr<TIdSSLContext> aContext,
                          std::shared_ptr<TIdSSLCallbackRelay> aKeep);
    // The session object (owned); setting one frees the previous.
    TIdSSLSocket* SSLSocket() const { return fSSLSocket.get(); }
    void SetSSLSocket(TIdSSLSocket* AValue);
    // The context: owned when its Parent is this handler, else shared (a server's).
    TIdSSLContext* SSLContext() const { return fSSLContext; }
    void SetSSLContext(TIdSSLContext* AValue);
    // Names a client offers by ALPN; the list is created on first use and copied into the context.
    TStringList& ALPNProtocols();
    // Copies into an existing list only.
    void SetALPNProtocols(const TStrings& AValue);
    // The session's handshake flag (memory mode); false without a session.
    bool SSL_HandShake() const;
    // The bound of every TLS wait while ReadTimeout is 0 (no limit of its own): the socket's receive
    // and send time-out inside OpenSSL and the wait for the socket before a read. 30000 ms.
    int DefaultTLSTimeout() const { return FDefaultTLSTimeout; }
    void SetDefaultTLSTimeout(int AValue) { FDefaultTLSTimeout = AValue; }

    TCallbackEvent OnStatusInfo;
    TCallbackExEvent OnStatusInfoEx;
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;
    TVerifyPeerEvent OnVerifyPeer;
    TIOHandlerNotify OnBeforeConnect;

    // The event-raising steps (virtual so that descendants can answer instead of the events).
    virtual void NotifyBeforeConnect();
    virtual void NotifyStatusInfo(const std::string& AMsg);
    virtual void AskPassword(std::string& APassword);
    virtual void AskPasswordEx(std::string& VPassword, bool AIsWrite);
    // OnVerifyPeer's answer; true while it is unassigned.
    virtual bool CheckPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError);

    // What the OpenSSL callbacks call.
    std::string ProvidePassword(bool aIsWrite) override;
    void ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet, const std::string& aStatus) override;
    bool ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) override;
    TIdSSLIOHandlerSocketOpenSSL* OwningIOHandler() override { return this; }

protected:
    // The plain (and proxy) connection first, then OnBeforeConnect, then TLS.
    void ConnectSocket() override;
    int CheckForError(int ALastResult) override;
    void RaiseError(int AError) override;
    int ReceiveTLS(TIdBytes& VBuffer) override;
    int TryReceiveTLS(TIdBytes& VBuffer) override;
    int SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;
    // Starts the session on the connected socket as client or server.
    virtual void OpenTLSSession();
    // The host name to send and check: URIToCheck's host, else Host.
    std::string TLSHostName() const;
    // Decrypted bytes waiting inside OpenSSL (the locked handler asks under its lock).
    virtual int PendingTLS();
    void FreeContext();

    TIdSSLContext* fSSLContext = nullptr;
    TIdSSLOptions* fxSSLOptions = nullptr;
    std::unique_ptr<TIdSSLSocket> fSSLSocket;
    std::unique_ptr<TStringList> FALPNProtocols;
    // So that a silent peer cannot hold a connection without a read time-out for ever.
    int FDefaultTLSTimeout = 30000;
    // Through it this handler's clones reach it; detached when this handler goes.
    std::shared_ptr<TIdSSLCallbackRelay> FRelay;
    // What this handler shares with the handler it came from (a server's options, context and relay,
    // or the relay of the handler it was cloned from).
    std::shared_ptr<TIdSSLOptions> FSharedOptions;
    std::shared_ptr<TIdSSLContext> FSharedContext;
    std::shared_ptr<TIdSSLCallbackRelay> FSharedRelay;
};

class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase, public IIdSSLOpenSSLCallbackHelper {
public:
    explicit TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner = nullptr);
    ~TIdServerIOHandlerSSLOpenSSL() override;

    // Accepts the pending connection of the listening binding into a new handler (the caller owns it)
    // that shares this handler's options and context (and keeps them alive when this handler goes); TLS
    // starts with the handler's AfterAccept or PassThrough false. Null when nothing could be accepted.
    TIdSSLIOHandlerSocketOpenSSL* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                         TIdYarn* AYarn) override;
    // Builds the server context from SSLOptions; Shutdown frees it.
    void Init() override;
    void Shutdown() override;
    using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
    // A plain-until-switched handler for an outgoing connection with a copy of the options.
    TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override;
    // Data-channel handlers: peers in mode sslmBoth; the port-mode one shares the server's context.
    TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override;
    TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override;

    TIdSSLOptions& SSLOptions() const { return *fxSSLOptions; }
    void SetSSLOptions(const TIdSSLOptions& AValue) { fxSSLOptions->Assign(&AValue); }
    TIdSSLContext* SSLContext() const { return fSSLContext.get(); }
    // Kept for the completion-port server; not read here.
    bool IO() const { return FIO; }
    void SetIO(bool AValue) { FIO = AValue; }

    TCallbackEvent OnStatusInfo;
    TCallbackExEvent OnStatusInfoEx;
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;
    TVerifyPeerEvent OnVerifyPeer;
    // Raised with this handler as Sender for every accepted session's ALPN choice.
    TALPNSelectEvent OnALPNSelect;

    // Raises OnALPNSelect for a session's selection.
    void RelayALPNSelect(TObject* ASocket, TStringList& aProtocols, std::string& aProtocol);

    virtual void NotifyStatusInfo(const std::string& AMsg);
    virtual void AskPassword(std::string& APassword);
    virtual void AskPasswordEx(std::string& VPassword, bool AIsWrite);
    virtual bool CheckPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError);

    std::string ProvidePassword(bool aIsWrite) override;
    void ReportStatusInfo(SSL* aSSLSocket, int32_t aWhere, int32_t aRet, const std::string& aStatus) override;
    bool ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) override;
    TIdSSLIOHandlerSocketOpenSSL* OwningIOHandler() override { return nullptr; }

protected:
    // What the handlers of accepted connections share with this one (and keep when it goes).
    std::shared_ptr<TIdSSLOptions> SharedOptions() const { return fxSSLOptions; }
    std::shared_ptr<TIdSSLContext> SharedContext() const { return fSSLContext; }
    std::shared_ptr<TIdSSLCallbackRelay> Relay() const { return FRelay; }

private:
    TIdSSLIOHandlerSocketOpenSSL* NewClientHandler();

    // Shared with the accepted handlers, which may outlive this one.
    std::shared_ptr<TIdSSLOptions_Internal> fxSSLOptions;
    std::shared_ptr<TIdSSLContext> fSSLContext;
    std::shared_ptr<TIdSSLCallbackRelay> FRelay;
    bool FIO = false;
};

// The client handler with one lock around each TLS read and write.
class TwynIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
public:
    explicit TwynIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
    ~TwynIdSSLIOHandlerSocketOpenSSL() override;

    // The base test while TLS is off or a session exists; false otherwise.
    bool Readable(int AMSec = IdTimeoutDefault) override;
    virtual void LockIO();
    virtual void UnlockIO();

protected:
    // The base check with a session; without one the result comes back unchanged.
    int CheckForError(int ALastResult) override;
    // -1 without a session; a read holds the lock for its whole duration.
    int ReceiveTLS(TIdBytes& VBuffer) override;
    int SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;
    int PendingTLS() override;

    std::unique_ptr<TwynCriticalSection> FCS;
};

} // namespace wyn
