#include "transport/wynIdSSLOpenSSL_Socket.h"

#include <cerrno>

#include "platform/net/IdExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"

namespace wyn {

namespace {

const char* const kCreatingSession = "Error creating SSL session.";
const char* const kDataBinding = "Error binding data to SSL socket.";
const char* const kFDSet = "Error setting File Descriptor for SSL";
const char* const kConnect = "Error connecting with SSL.";
const char* const kAccept = "Error accepting connection with SSL.";
const char* const kConnectionClosed = "Connection closed";
const char* const kInternalError = "SSL library internal error.";
const char* const kReadTimedOut = "Read timed out.";
const char* const kHandshakeTimedOut = "The TLS handshake timed out.";

// The session-level mode switch behind SSL_clear_mode.
constexpr int kSslCtrlClearMode = 78;
constexpr int kSslCtrlSetReadAhead = 41;
constexpr int kReadChunk = 4096;

IIdSSLOpenSSLCallbackHelper* HelperOf(TObject* aParent) {
    return aParent ? dynamic_cast<IIdSSLOpenSSLCallbackHelper*>(aParent) : nullptr;
}

// OpenSSL's error queue must be empty before a TLS call, or SSL_get_error judges the result by an
// older failure; an exception an event raised inside the call is raised once OpenSSL has returned.
template <class F> int CallTLS(F aCall) {
    ERR_clear_error();
    detail::ClearCallbackException();
    int r = aCall();
    detail::RaiseCallbackException();
    return r;
}

} // namespace

TIdSSLSocket::TIdSSLSocket(TObject* aParent) : fParent(aParent) {}

TIdSSLSocket::~TIdSSLSocket() {
    if (fSSL) {
        // A memory-mode session that never finished its handshake has nobody to say goodbye to.
        if (!(FIO && !FIOSSL_HandShake)) {
            ERR_clear_error();
            SSL_shutdown(fSSL);
        }
        SSL_free(fSSL); // frees the memory BIOs too
        fSSL = nullptr;
        ERR_clear_error();
        // Events raised during the shutdown have nobody left to report to.
        detail::ClearCallbackException();
    }
    fSSLCipher.reset();
    fPeerCert.reset();
}

void TIdSSLSocket::NewSession() {
    if (fSSL || !fSSLContext || !fSSLContext->Context()) throw EIdOSSLCreatingSessionError(kCreatingSession);
    fSSL = SSL_new(fSSLContext->Context());
    if (!fSSL) throw EIdOSSLCreatingSessionError(kCreatingSession);
}

void TIdSSLSocket::BindSocket(TIdStackSocketHandle pHandle) {
    int r = detail::AttachSessionObject(fSSL, this);
    if (r < 1) EIdOSSLDataBindingError::RaiseException(fSSL, r, kDataBinding);
    // Memory mode gets its buffers instead of the socket.
    if (FIO) return;
    r = SSL_set_fd(fSSL, pHandle);
    if (r < 1) EIdOSSLFDSetError::RaiseException(fSSL, r, kFDSet);
    // Without automatic retry a read that met only records without application data (session
    // tickets) returns at once, so the handler waits for the socket again within its own time-out
    // instead of blocking inside OpenSSL.
    SSL_ctrl(fSSL, kSslCtrlClearMode, SSL_MODE_AUTO_RETRY, nullptr);
    // Read ahead: one read of the socket takes whatever arrived (several records at once) instead of
    // a header and a body per record. Only where the library can say that it holds such bytes, which
    // the handler then reads without waiting for the socket.
    if (SSL_has_pending) SSL_ctrl(fSSL, kSslCtrlSetReadAhead, 1, nullptr);
}

void TIdSSLSocket::AttachMemoryBuffers() {
    FBioIn = BIO_new(BIO_s_mem());
    FBioOut = BIO_new(BIO_s_mem());
    if (!FBioIn || !FBioOut) {
        if (FBioIn) BIO_free(FBioIn);
        if (FBioOut) BIO_free(FBioOut);
        FBioIn = FBioOut = nullptr;
        throw EIdOSSLCreatingSessionError(kCreatingSession);
    }
    SSL_set_bio(fSSL, FBioIn, FBioOut); // the session owns both from here on
}

void TIdSSLSocket::CheckPeerName() {
    // A trusted chain alone would let any publicly certified server receive what the client sends:
    // with peer verification on, the certificate must also name the host being connected to.
    if (!fSSLContext->VerifyMode().Contains(sslvrfPeer)) return;
    // Without a name there is nothing to compare: that fails too.
    int r = 0;
    if (TIdStack::IsIP(fHostName)) {
        X509_VERIFY_PARAM* param = SSL_get0_param ? SSL_get0_param(fSSL) : nullptr;
        r = param && X509_VERIFY_PARAM_set1_ip_asc ? X509_VERIFY_PARAM_set1_ip_asc(param, fHostName.c_str())
                                                   : 0;
    } else if (!fHostName.empty()) {
        r = SSL_set1_host ? SSL_set1_host(fSSL, fHostName.c_str()) : 0;
    }
    if (r != 1)
        throw EIdOSSLConnectError(std::string(kConnect) + "\r\nThe server's name cannot be checked: \"" +
                                  fHostName + "\".");
}

void TIdSSLSocket::Connect(TIdStackSocketHandle pHandle) {
    IIdSSLOpenSSLCallbackHelper* helper = HelperOf(fParent);
    TIdSSLIOHandlerSocketOpenSSL* owner = helper ? helper->OwningIOHandler() : nullptr;
    NewSession();
    BindSocket(pHandle);
    if (FIO) AttachMemoryBuffers();
    // Offer the server the session of the handler's other socket, so that it can resume it.
    if (owner) {
        TIdSSLSocket* other = owner->SSLSocket();
        if (other && other != this && other->fSSL) SSL_copy_session_id(fSSL, other->fSSL);
    }
    // Server-name indication carries host names only, never an address.
    if (!fHostName.empty() && !TIdStack::IsIP(fHostName)) SslSetTlsextHostName(fSSL, fHostName);
    CheckPeerName();
    if (FIO) {
        SSL_set_connect_state(fSSL);
        int r = CallTLS([&] { return SSL_do_handshake(fSSL); });
        if (r == 1) FIOSSL_HandShake = true;
        TIdBytes hello = TakeOutput();
        if (!hello.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, hello);
        if (r != 1 && IsHardError(r)) EIdOSSLConnectError::RaiseException(fSSL, r, kConnect);
        return;
    }
    errno = 0;
    int r = CallTLS([&] { return SSL_connect(fSSL); });
    FLastSystemError = errno;
    if (r < 1) RaiseHandshakeError<EIdOSSLConnectError>(r, kConnect);
    NotifyCipher();
}

void TIdSSLSocket::Accept(TIdStackSocketHandle pHandle) {
    NewSession();
    if (detail::AttachSessionObject(fSSL, this) != 1) throw Exception("SSL_set_ex_data failed");
    BindSocket(pHandle);
    if (FIO) {
        AttachMemoryBuffers();
        SSL_set_accept_state(fSSL);
        int r = CallTLS([&] { return SSL_do_handshake(fSSL); });
        if (r == 1) FIOSSL_HandShake = true;
        if (r != 1 && IsHardError(r)) EIdOSSLAcceptError::RaiseException(fSSL, r, kAccept);
        // The server speaks second: nothing to send before the client's first flight.
        TIdBytes out = TakeOutput();
        if (!out.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, out);
        return;
    }
    errno = 0;
    int r = CallTLS([&] { return SSL_accept(fSSL); });
    FLastSystemError = errno;
    if (r < 1) RaiseHandshakeError<EIdOSSLAcceptError>(r, kAccept);
    NotifyCipher();
}

template <class TError> void TIdSSLSocket::RaiseHandshakeError(int aRetCode, const char* aMessage) {
    int code = GetSSLErrorCode(aRetCode);
    // A blocking handshake that wants more means the socket's time-out ran out: say so, rather than
    // OpenSSL's empty error text.
    const int systemError = FLastSystemError.load();
    if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) &&
        (systemError == EAGAIN || systemError == EWOULDBLOCK))
        throw TError(std::string(aMessage) + "\r\n" + kHandshakeTimedOut, code, aRetCode);
    // A certificate that did not verify gets the reason the chain was refused.
    long verify = SSL_get_verify_result ? SSL_get_verify_result(fSSL) : 0;
    if (verify != 0 /* X509_V_OK */ && X509_verify_cert_error_string) {
        const char* reason = X509_verify_cert_error_string(verify);
        try {
            TError::RaiseException(fSSL, aRetCode, aMessage);
        } catch (Exception& e) {
            e.SetMessage(e.Message() + " (" + (reason ? reason : "unknown reason") + ")");
            throw;
        }
    }
    TError::RaiseException(fSSL, aRetCode, aMessage);
}

void TIdSSLSocket::NotifyCipher() {
    IIdSSLOpenSSLCallbackHelper* helper = HelperOf(fParent);
    TIdSSLIOHandlerSocketOpenSSL* owner = helper ? helper->OwningIOHandler() : nullptr;
    if (!owner) return;
    TIdSSLCipher* cipher = Cipher();
    if (!cipher) return;
    owner->NotifyStatusInfo(
        "Cipher: name = " + cipher->Name() + "; " + "description = " + cipher->Description() + "; " +
        "bits = " + IntToStr(cipher->Bits()) + "; " + "version = " + cipher->Version() + "; ");
}

void TIdSSLSocket::FeedInput(const TIdBytes& aBytes) {
    size_t pos = 0;
    // A write of nothing does not succeed either: an empty block means the peer has gone.
    do {
        size_t n = aBytes.size() - pos;
        int r = n ? BIO_write(FBioIn, aBytes.data() + pos, int(n)) : 0;
        if (r > 0) {
            pos += size_t(r);
        } else if (!n || !BioShouldRetry(FBioIn)) {
            throw Exception(kConnectionClosed);
        }
    } while (pos < aBytes.size());
}

TIdBytes TIdSSLSocket::TakeOutput() {
    TIdBytes block;
    if (!FBioOut) return block;
    for (long pending = BioCtrlPending(FBioOut); pending > 0; pending = BioCtrlPending(FBioOut)) {
        size_t old = block.size();
        block.resize(old + size_t(pending));
        int r = BIO_read(FBioOut, block.data() + old, int(pending));
        if (r <= 0) {
            block.resize(old);
            if (!BioShouldRetry(FBioOut)) throw EIdException(kInternalError);
            break;
        }
        block.resize(old + size_t(r));
    }
    return block;
}

void TIdSSLSocket::DoIOSSL_HandShake(const TIdBytes& aBuffer) {
    if (!fSSL || !FBioIn) throw Exception(kConnectionClosed);
    FeedInput(aBuffer);
    int r = CallTLS([&] { return SSL_do_handshake(fSSL); });
    if (r == 1) FIOSSL_HandShake = true;
    bool failed = r != 1 && IsHardError(r);
    // Flush first, also after a failure, so that the peer learns why (the alert) before we give up.
    TIdBytes out = TakeOutput();
    if (!out.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, out);
    if (failed) throw EIdException(kInternalError);
    if (!FIOSSL_HandShake) return;
    NotifyCipher();

    // Application data may have come with the last handshake message.
    TIdBytes data(kReadChunk);
    size_t total = 0;
    for (;;) {
        int n = CallTLS([&] { return SSL_read(fSSL, data.data() + total, int(data.size() - total)); });
        if (n > 0) {
            total += size_t(n);
            if (total > data.size() / 2) data.resize(data.size() + kReadChunk);
            continue;
        }
        int code = GetSSLErrorCode(n);
        // The peer's close notification ends the data here; the next read reports it.
        if (code == SSL_ERROR_ZERO_RETURN) break;
        if (IsHardError(n)) throw EIdException(kInternalError);
        break;
    }
    if (total > 0 && OnSSLIO_Read) {
        data.resize(total);
        OnSSLIO_Read(this, data);
    }
}

int TIdSSLSocket::Recv(TIdBytes& aBuffer) {
    if (!fSSL) return 0;
    return FIO && FBioIn ? ReadThroughBIO(aBuffer) : ReadBlocking(aBuffer);
}

int TIdSSLSocket::ReadBlocking(TIdBytes& aBuffer) {
    if (aBuffer.empty()) return 0;
    errno = 0;
    int r = CallTLS([&] { return SSL_read(fSSL, aBuffer.data(), int(aBuffer.size())); });
    const int systemError = errno;
    FLastSystemError = systemError;
    if (r > 0) return r;
    switch (GetSSLErrorCode(r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // The socket's receive time-out ran out inside a record: the read has timed out.
        if (systemError == EAGAIN || systemError == EWOULDBLOCK) throw EIdReadTimeout(kReadTimedOut);
        // Only records without application data came: nothing to hand out yet.
        GStack().WSSetLastError(Id_WSAEWOULDBLOCK);
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        return r;
    }
}

int TIdSSLSocket::ReadThroughBIO(TIdBytes& aBuffer) {
    TIdBytes received;
    received.swap(aBuffer);
    aBuffer.assign(kReadChunk, 0);
    FeedInput(received);
    size_t total = 0;
    for (;;) {
        int n = CallTLS([&] { return SSL_read(fSSL, aBuffer.data() + total, int(aBuffer.size() - total)); });
        if (n > 0) {
            total += size_t(n);
            if (total == aBuffer.size()) aBuffer.resize(aBuffer.size() + kReadChunk);
            continue;
        }
        int code = GetSSLErrorCode(n);
        if (code == SSL_ERROR_WANT_WRITE) continue;
        // Replies OpenSSL owes the peer (a key update, the answer to its close) go out with the read.
        TIdBytes owed = TakeOutput();
        if (!owed.empty() && OnSSLIO_Write) OnSSLIO_Write(this, owed);
        if (code == SSL_ERROR_WANT_READ || (code == SSL_ERROR_ZERO_RETURN && total > 0)) {
            aBuffer.resize(total);
            if (total > 0) return int(total);
            // Part of a record: no data yet, and by no means the end of the session.
            GStack().WSSetLastError(Id_WSAEWOULDBLOCK);
            return -1;
        }
        aBuffer.clear();
        return code == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
}

int TIdSSLSocket::WriteLoop(const TIdBytes& aBuffer, size_t aOffset, int aLength) {
    int total = 0;
    while (aLength > 0) {
        errno = 0;
        int r = CallTLS([&] { return SSL_write(fSSL, aBuffer.data() + aOffset, aLength); });
        const int systemError = errno;
        FLastSystemError = systemError;
        if (r > 0) {
            aOffset += size_t(r);
            aLength -= r;
            total += r;
            continue;
        }
        switch (GetSSLErrorCode(r)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            if (FIO) {
                // Memory mode: nothing changes until the peer's bytes are fed in, so trying again at
                // once would spin. What was taken counts; with nothing taken it is "would block".
                if (total > 0) return total;
                GStack().WSSetLastError(Id_WSAEWOULDBLOCK);
                return -1;
            }
            // The socket's send time-out ran out (a peer that stopped reading): the write has timed
            // out, as a plain socket's write does.
            if (systemError == EAGAIN || systemError == EWOULDBLOCK)
                TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
            continue;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            return r;
        }
    }
    return total;
}

int TIdSSLSocket::Send(const TIdBytes& aBuffer, size_t aOffset, int aLength) {
    if (!fSSL) return 0;
    if (aLength < 0 || aOffset > aBuffer.size() || size_t(aLength) > aBuffer.size() - aOffset)
        throw EArgumentOutOfRangeException("Send: range outside the buffer");
    int result = WriteLoop(aBuffer, aOffset, aLength);
    if (FIO && FBioOut && OnSSLIO_Write) OnSSLIO_Write(this, TakeOutput());
    return result;
}

TIdBytes TIdSSLSocket::GetSessionID() const {
    TIdBytes id;
    if (!fSSL || !SSL_get_session || !SSL_SESSION_get_id) return id;
    SSL_SESSION* session = SSL_get_session(fSSL);
    if (!session) return id;
    unsigned int len = 0;
    const unsigned char* bytes = SSL_SESSION_get_id(session, &len);
    if (bytes && len) id.assign(bytes, bytes + len);
    return id;
}

std::string TIdSSLSocket::GetSessionIDAsString() const {
    std::string text;
    for (uint8_t b : GetSessionID())
        text += Format("%.2x", {int(b)});
    return text;
}

int TIdSSLSocket::GetSSLErrorCode(int aRetCode) const {
    return fSSL ? SSL_get_error(fSSL, aRetCode) : SSL_ERROR_SSL;
}

bool TIdSSLSocket::IsHardError(int aRetCode) const {
    switch (GetSSLErrorCode(aRetCode)) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
        return false;
    default:
        return true;
    }
}

int TIdSSLSocket::Pending() const {
    if (!fSSL || !SSL_pending) return 0;
    int n = SSL_pending(fSSL);
    // Bytes read ahead but not yet decrypted count too: the socket may hold nothing more.
    if (n <= 0 && !FIO && SSL_has_pending && SSL_has_pending(fSSL) == 1) return 1;
    return n;
}

TIdX509* TIdSSLSocket::PeerCert() {
    if (!fPeerCert && fSSL) {
        // A counted reference: the view releases it with itself.
        if (X509* x = SslGetPeerCertificate(fSSL)) fPeerCert = std::make_unique<TIdX509>(x, true);
    }
    return fPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
    if (!fSSLCipher && fSSL) fSSLCipher = std::make_unique<TIdSSLCipher>(fSSL);
    return fSSLCipher.get();
}

void TIdSSLSocket::NotifyALPNSelect(TStringList& aProtocols, std::string& aProtocol) {
    if (OnALPNSelect) OnALPNSelect(this, aProtocols, aProtocol);
}

const std::string& TIdSSLSocket::KeepALPNProtocol(const std::string& aProtocol) {
    FALPNProtocol = aProtocol;
    return FALPNProtocol;
}

} // namespace wyn
