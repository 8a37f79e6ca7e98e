// One TLS session over OpenSSL (TIdSSLSocket). It runs in one of two ways:
// - socket mode: OpenSSL reads and writes the connected socket itself, blocking (bounded by the
//   socket's receive and send time-outs, which the IO handler sets when TLS starts);
// - memory mode (IO true): the caller hands in the bytes it received (DoIOSSL_HandShake during the
//   handshake, Recv afterwards) and gets the bytes to send through OnSSLIO_HandShake and OnSSLIO_Write,
//   so that an asynchronous engine can drive TLS, handshake included.
//
// Failures are the EIdOSSL... exceptions below. An exception raised by an application event inside an
// OpenSSL callback (pass phrase, verification, status, ALPN) never unwinds through OpenSSL: it is kept
// and raised here, on the calling thread, once OpenSSL has returned.
//
// Threads: one session is used by one thread at a time (the locked IO handler serializes a reading and
// a writing thread). The events run on the thread that drives the session.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/IdGlobal.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/StringList.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSL_X509.h"

namespace wyn {

class TIdSSLSocket;

// The server's ALPN choice: aProtocols is what the client offered; set aProtocol to one of them (left
// empty, the handshake goes on without ALPN).
using TALPNSelectEvent =
    std::function<void(TObject* Sender, TStringList& aProtocols, std::string& aProtocol)>;
// Memory mode: bytes to send to the peer (handshake records, encrypted application records), or the
// application bytes that arrived together with the end of the handshake.
using TwynSSLIO_HandShakeEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;
using TwynSSLIO_ReadEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;
using TwynSSLIO_WriteEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;

WYN_DECLARE_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError);
WYN_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
WYN_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
WYN_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLConnectError, EIdOpenSSLAPISSLError);
WYN_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLAcceptError, EIdOpenSSLAPISSLError);

class TIdSSLSocket : public TObject, public detail::ISSLSessionObject {
public:
    // aParent: the handler that made the session (a client handler, or the server handler for
    // accepted sessions); not owned.
    explicit TIdSSLSocket(TObject* aParent);
    // Shuts the session down (not in memory mode before the handshake completed) and frees it. In
    // socket mode the socket must still be open: the close notification is written to it.
    ~TIdSSLSocket() override;
    TIdSSLSocket(const TIdSSLSocket&) = delete;
    TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

    // Starts the session as server or client. Socket mode runs the whole handshake on pHandle; memory
    // mode (pHandle is not used) runs the first step and leaves the rest to DoIOSSL_HandShake.
    // A client sends HostName as server-name indication unless it is an IP address, and, when its
    // context verifies the peer, also requires the certificate to name HostName (DNS name or IP).
    // Raises EIdOSSLCreatingSessionError, EIdOSSLDataBindingError, EIdOSSLFDSetError and
    // EIdOSSLConnectError or EIdOSSLAcceptError.
    void Accept(TIdStackSocketHandle pHandle);
    void Connect(TIdStackSocketHandle pHandle);
    // Memory mode: one handshake step with the bytes just received. Raises "Connection closed" for an
    // empty block and EIdException "SSL library internal error." when the handshake fails.
    void DoIOSSL_HandShake(const TIdBytes& aBuffer);

    // Decrypted bytes into aBuffer: the count, 0 when the peer closed the TLS session, below 0 on a
    // failure (judged with GetSSLErrorCode).
    // - Socket mode: aBuffer's size is the most to take. A read that runs into the socket's receive
    //   time-out raises EIdReadTimeout "Read timed out."; records that carry no application data give
    //   -1 with "would block" (Id_WSAEWOULDBLOCK as the stack's last error): nothing yet, wait again.
    // - Memory mode: on entry aBuffer holds the bytes received; on return the decrypted bytes. Bytes
    //   that complete no record yet give -1 with "would block": the session lives on. An empty block
    //   raises "Connection closed".
    int Recv(TIdBytes& aBuffer);
    // Encrypts aLength bytes from aOffset: the count taken, 0 without a session or when the peer
    // closed, the failing result otherwise. Memory mode hands the records to OnSSLIO_Write; a write
    // that must wait for the peer's bytes there gives what it took, or -1 with "would block". In
    // socket mode a write that runs into the socket's send time-out raises EIdSocketError 10060.
    int Send(const TIdBytes& aBuffer, size_t aOffset, int aLength);

    TIdBytes GetSessionID() const;
    // The session id as lower-case hex pairs without separator.
    std::string GetSessionIDAsString() const;
    // Cipher lists belong to the context; kept for the pack's interface.
    void SetCipherList(const std::string& /*aCipherList*/) {}

    // SSL_get_error of the session for a result; IsHardError: anything but none, want read, want
    // write, want connect and want accept.
    int GetSSLErrorCode(int aRetCode) const;
    bool IsHardError(int aRetCode) const;
    // The errno that the last read or write left (for the system-call error of that result).
    int LastSystemError() const { return FLastSystemError.load(); }
    // Decrypted bytes waiting inside OpenSSL.
    int Pending() const;

    // The peer's certificate, made on first request (null when the peer sent none).
    TIdX509* PeerCert();
    // The current cipher, made on first request when a session exists.
    TIdSSLCipher* Cipher();

    // Raises OnALPNSelect with this socket as Sender (the server's ALPN callback calls it).
    void NotifyALPNSelect(TStringList& aProtocols, std::string& aProtocol) override;

    const std::string& HostName() const { return fHostName; }
    void SetHostName(const std::string& aValue) { fHostName = aValue; }
    bool IO() const { return FIO; }
    void SetIO(bool aValue) { FIO = aValue; }
    // Memory mode: the handshake has completed.
    bool IOSSL_HandShake() const { return FIOSSL_HandShake; }
    // Server side: the protocol OnALPNSelect chose.
    const std::string& ALPNProtocol() const { return FALPNProtocol; }
    TObject* Parent() const { return fParent; }
    TIdSSLContext* SSLContext() const { return fSSLContext; }
    void SetSSLContext(TIdSSLContext* aValue) { fSSLContext = aValue; }
    // The OpenSSL session (null before Accept or Connect).
    SSL* SSLSession() const { return fSSL; }

    TALPNSelectEvent OnALPNSelect;
    TwynSSLIO_HandShakeEvent OnSSLIO_HandShake;
    TwynSSLIO_WriteEvent OnSSLIO_Write;
    TwynSSLIO_ReadEvent OnSSLIO_Read;

    // What the OpenSSL callbacks ask of the object attached to a session.
    TObject* SessionParent() const override { return fParent; }
    TIdSSLContext* SessionContext() const override { return fSSLContext; }
    const std::string& KeepALPNProtocol(const std::string& aProtocol) override;

private:
    void NewSession();
    void BindSocket(TIdStackSocketHandle pHandle);
    void AttachMemoryBuffers();
    void CheckPeerName();
    void NotifyCipher();
    void FeedInput(const TIdBytes& aBytes);
    TIdBytes TakeOutput();
    int ReadBlocking(TIdBytes& aBuffer);
    int ReadThroughBIO(TIdBytes& aBuffer);
    int WriteLoop(const TIdBytes& aBuffer, size_t aOffset, int aLength);
    // The failure of a blocking handshake as TError: a time-out says so; a refused certificate carries
    // OpenSSL's reason ("certificate has expired" ...).
    template <class TError> [[noreturn]] void RaiseHandshakeError(int aRetCode, const char* aMessage);

    TObject* fParent;
    std::unique_ptr<TIdX509> fPeerCert;
    SSL* fSSL = nullptr;
    std::unique_ptr<TIdSSLCipher> fSSLCipher;
    TIdSSLContext* fSSLContext = nullptr;
    std::string fHostName;
    bool FIO = false;
    BIO* FBioIn = nullptr;
    BIO* FBioOut = nullptr;
    std::string FALPNProtocol;
    bool FIOSSL_HandShake = false;
    // A read on the connection's thread and a write on another one each set it.
    std::atomic<int> FLastSystemError{0};
};

} // namespace wyn
