// The SChannel TLS IO handler: runs the SChannel engine (wynSSL_SChannel.h) on the connected socket of
// the network pack's TLS handler base. Client only. TLS starts with the connection unless PassThrough
// is on; SChannelError is raised when it cannot be started.
//
// Reads: the peer's TLS close is the end of the stream (a read answers 0, as a TCP close does); other
// engine failures are socket errors of the stock read path.
//
// Threads: one handler per connection, used by the thread that owns the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/IdSSL.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynSSL_SChannel.h"

namespace wyn {

// TLS could not be started: the engine's last error text, and the chain policy status (0 unless the
// server's certificate failed verification).
class SChannelError : public Exception {
public:
    SChannelError(std::string AMsg, uint32_t AStatus) : Exception(std::move(AMsg)), CertStatus(AStatus) {}
    uint32_t CertStatus = 0;
};

using TCredentialsEvent = std::function<void(TObject* Sender)>;

class TwynIdSSLIOHandlerSocketSChannel : public TIdSSLIOHandlerSocketBase {
public:
    explicit TwynIdSSLIOHandlerSocketSChannel(TComponent* aOwner = nullptr);
    ~TwynIdSSLIOHandlerSocketSChannel() override;

    // With PassThrough the socket's answer; else true exactly while a session exists.
    bool Connected() override;
    // Closes the socket, then the session.
    void Close() override;
    // With a session: true once decrypted bytes (or the end of the stream) wait, after up to AMSec ms.
    bool Readable(int AMSec = IdTimeoutDefault) override;
    // false on a connected socket starts TLS at once (raising SChannelError when it fails).
    void SetPassThrough(bool AValue) override;
    // A new handler of this class with default settings; the caller owns it.
    TIdSSLIOHandlerSocketBase* Clone() override;
    void StartSSL() override;

    // The protocol ALPN agreed on ('' without a session); the connection details (null without one).
    std::string GetALPNProtocol();
    TwynSChannelConnectionInfo* GetInfo();

    // Raised (Sender: this handler) when the server asks for a client certificate and none is set.
    const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
    void SetOnCredentials(TCredentialsEvent AValue);
    // The protocols to offer; created on first read.
    TStringList& ALPNProtocols();
    void SetALPNProtocols(const TStrings& AValue);
    TwynSChannelCertificate& Certificate() { return *FCertificate; }
    void SetCertificate(const TwynSChannelCertificate& AValue) { FCertificate->Assign(&AValue); }
    const std::string& CipherList() const { return FCipherList; }
    void SetCipherList(const std::string& AValue) { FCipherList = AValue; }
    TwsTLSVersions TLSVersion() const { return FTLSVersion; }
    void SetTLSVersion(TwsTLSVersions AValue) { FTLSVersion = AValue; }
    // The name the handshake sends and checks (URIToCheck's host, an enabled proxy's host, else Host).
    std::string TargetName() const;

protected:
    // The plain TCP (and proxy) connection with PassThrough on, then StartSSL.
    void ConnectSocket() override;
    int ReceiveTLS(TIdBytes& VBuffer) override;
    int SendTLS(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;

private:
    void StartTLS();
    void InstallCredentialsCallback();
    void ReleaseSession();

    std::unique_ptr<TStringList> FALPNProtocols;
    TSSLInfo* FSSL = nullptr;
    TCredentialsEvent FOnCredentials;
    std::unique_ptr<TwynSChannelCertificate> FCertificate;
    std::string FCipherList;
    TwsTLSVersions FTLSVersion = tls1_0;
    // What a fill in Readable found instead of data (the end of the stream or a failure), for the read.
    bool FPending = false;
    int32_t FPendingResult = 0;
    uint32_t FPendingError = 0;
};

} // namespace wyn
