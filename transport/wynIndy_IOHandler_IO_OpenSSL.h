// The IO-mode connection IO handler over TLS: an IO-mode handler (so the completion-port engine drives
// it like a plain one) that runs a server-side OpenSSL session in memory mode over its non-blocking
// socket. The bytes each data signal brings are fed to the session: during the handshake through the
// raw read loop, afterwards through the task's reads, which take decrypted bytes only. What the
// session has to send (handshake records, encrypted application records) goes out raw.
//
// A chunk that completes no record yet means "nothing to read now" (the next signal brings the rest),
// never the end of the connection.
//
// Threads: the task runs on one thread at a time; every use of the session (feeding received bytes,
// encrypting a write) takes the handler's own lock, so a thread that writes outside the task (a
// broadcast) cannot interleave its records with the task's. The task itself runs outside that lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "transport/wynIdSSLOpenSSL_Socket.h"
#include "transport/wynIndy_IOHandler_IO.h"

namespace wyn {

class TwynIndy_IOHandler_IO_OpenSSL : public TwynIndy_IOHandler_IO {
public:
    TwynIndy_IOHandler_IO_OpenSSL(TComponent* AOwner, TIdYarn* aYarn);
    // Frees the session before the socket goes.
    ~TwynIndy_IOHandler_IO_OpenSSL() override;

    // True (the default): plain bytes on the wire. False starts the server side of the session in
    // memory mode (raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library." without a
    // context, and the session's own errors); once started, TLS stays on for the connection's life.
    bool PassThrough() const { return FPassThrough; }
    void SetPassThrough(bool AValue);
    bool IsPeer() const { return FIsPeer; }
    void SetIsPeer(bool AValue) { FIsPeer = AValue; }

    // The server's options, context and callback relay, held so that freeing the server IO handler
    // leaves a running connection working.
    void ShareServerState(std::shared_ptr<TIdSSLOptions> aOptions, std::shared_ptr<TIdSSLContext> aContext,
                          std::shared_ptr<TIdSSLCallbackRelay> aRelay);
    TIdSSLOptions* SSLOptions() const { return FSSLOptions.get(); }
    TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
    // The session object (owned); setting one frees the previous.
    TIdSSLSocket* SSLSocket() const { return FSSLSocket.get(); }
    void SetSSLSocket(TIdSSLSocket* AValue);
    // The handshake has completed.
    bool SSL_HandShake() const { return FSSLSocket && FSSLSocket->IOSSL_HandShake(); }
    // The protocol the handshake agreed on by ALPN; empty without a session or agreement.
    std::string GetALPNProtocol() const;
    // The protocol version of the session ("TLSv1.3" ...); empty without a session.
    std::string GetSSLVersion() const;

    // The session's events: handshake and encrypted records go out raw; decrypted bytes that came
    // with the end of the handshake are kept (after any not yet read) and the task runs for them.
    void OnSSLIO_HandShake(TObject* Sender, const TIdBytes& Buffer);
    void OnSSLIO_Read(TObject* Sender, const TIdBytes& Buffer);
    void OnSSLIO_Write(TObject* Sender, const TIdBytes& Buffer);

    // One data signal: during the handshake the raw read loop feeds the session (true: go on waiting);
    // afterwards the yarn's task runs. False without a yarn, a task or a session, and on any failure.
    bool ExecuteTask() override;
    // One handshake step with the bytes received; true once the handshake is done.
    bool FeedHandshake(const TIdBytes& ABuffer);

    // True while the task runs for a signalled read of an established session.
    bool SourceIsAvailable() const { return FPendingRead.load() && SSL_HandShake(); }
    // Decrypted bytes not yet read, or the engine's signal not yet read up.
    bool Readable(int AMSec = IdTimeoutDefault) override;
    void Close() override;

protected:
    // Receives what has arrived (non-blocking): the count, 0 when the peer closed, below 0 with the
    // stack's last error set when nothing is there now.
    virtual int ReceiveRaw(TIdBytes& ABuffer) = 0;
    // Sends all of ABuffer, waiting for the socket to take more when it is full.
    virtual void SendRaw(const TIdBytes& ABuffer, size_t AOffset, size_t ALength) = 0;
    // Reads what this signal brought and feeds it to the session; true while the connection goes on.
    virtual bool ReadRawLoop();

    // Decrypted bytes first, then raw bytes through the session. A partial record gives "would
    // block"; a TLS failure comes back as EIdSilentException with its message.
    int ReadDataFromSource(TIdBytes& VBuffer) override;
    // Bytes already decrypted, without touching the socket.
    int TryReadDataFromSource(TIdBytes& VBuffer) override;
    // Encrypted through the session (plain in pass-through).
    int WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;

    // One handshake step under the lock; data that came with its end is kept and the task marked due.
    bool FeedHandshakeStep(const TIdBytes& ABuffer);
    // Runs the yarn's task for decrypted bytes; a false result raises EIdConnClosedGracefully.
    void RunTaskForData();
    // Feeds one received chunk: a handshake step, or a read whose plaintext is kept for the task.
    // True when plaintext came (the task is due).
    bool FeedChunk(TIdBytes AChunk);
    // Moves up to VBuffer's size of the kept plaintext into VBuffer.
    int TakeDecrypted(TIdBytes& VBuffer);

    std::recursive_mutex FCS; // the session and FSSLIO_Buffer
    TIdBytes FSSLIO_Buffer;   // decrypted, not yet read
    size_t FSSLIO_Pos = 0;    // read position in FSSLIO_Buffer
    bool FFeeding = false;    // inside a handshake step: the task runs once it returns
    bool FTaskDue = false;
    bool FClosing = false; // inside Close: the close notification goes out without waiting
    std::atomic<bool> FPassThrough{true};
    bool FIsPeer = false;
    std::unique_ptr<TIdSSLSocket> FSSLSocket;
    std::shared_ptr<TIdSSLOptions> FSSLOptions;
    std::shared_ptr<TIdSSLContext> FSSLContext;
    std::shared_ptr<TIdSSLCallbackRelay> FRelay;
};

class TwynIndy_IOHandler_IO_OpenSSL_IOCP : public TwynIndy_IOHandler_IO_OpenSSL {
public:
    using TwynIndy_IOHandler_IO_OpenSSL::TwynIndy_IOHandler_IO_OpenSSL;
    void Listen(TObject* aServer, TIdSocketHandle* aSocket) override;
    // The stock step, then the receive time-out.
    void AfterAccept() override;

protected:
    int ReceiveRaw(TIdBytes& ABuffer) override;
    void SendRaw(const TIdBytes& ABuffer, size_t AOffset, size_t ALength) override;
};

} // namespace wyn
