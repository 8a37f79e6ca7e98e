// The base of TLS IO handlers. While PassThrough is true the handler is a plain stack handler; while it
// is false every read and write goes through ReceiveTLS/SendTLS, which the TLS handler implements on
// top of the plain socket. Intercepts sit above these hooks and so see plaintext.
#pragma once

#include <string>

#include "platform/net/IdGlobal.h"
#include "platform/net/IdIOHandler.h"

namespace wyn {

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
public:
    explicit TIdSSLIOHandlerSocketBase(TComponent* AOwner = nullptr);

    // True: plain, no TLS on the wire (the default). The TLS handler's setter starts or stops TLS.
    bool PassThrough() const { return FPassThrough; }
    virtual void SetPassThrough(bool AValue) { FPassThrough = AValue; }
    // The handler serves an accepted connection (TLS server side).
    bool IsPeer() const { return FIsPeer; }
    void SetIsPeer(bool AValue) { FIsPeer = AValue; }
    // The URI whose host is the server name to check (and send) instead of Host.
    const std::string& URIToCheck() const { return FURIToCheck; }
    virtual void SetURIToCheck(const std::string& AValue) { FURIToCheck = AValue; }

    // A new handler of the same kind and settings, not connected; the caller owns it.
    virtual TIdSSLIOHandlerSocketBase* Clone() = 0;
    // Starts TLS on the connected socket (when PassThrough is false).
    virtual void StartSSL() = 0;

protected:
    // Decrypted bytes into VBuffer (its size is the most to take): the count, 0 when the TLS session
    // was closed by the peer, < 0 on failure (judged by CheckForError).
    virtual int ReceiveTLS(TIdBytes& VBuffer) = 0;
    // ReceiveTLS when decrypted or received bytes wait inside the TLS library, so that the read needs
    // no wait for the socket; kReadWouldBlock otherwise (the default).
    virtual int TryReceiveTLS(TIdBytes& VBuffer);
    // Encrypts and sends ALength bytes from AOffset: the count taken, <= 0 on failure.
    virtual int SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) = 0;

    // Plain socket while PassThrough, else ReceiveTLS/SendTLS.
    int ReadDataFromSource(TIdBytes& VBuffer) override;
    int TryReadDataFromSource(TIdBytes& VBuffer) override;
    int WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;

    bool FPassThrough = true;
    bool FIsPeer = false;
    std::string FURIToCheck;
};

} // namespace wyn
