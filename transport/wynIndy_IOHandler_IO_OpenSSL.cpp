/*
 * Runs the server side of a TLS connection on an IO handler that works when the engine signals its
 * socket. Raw bytes come in by ReceiveRaw, pass through the session in FeedChunk and wait
 * decrypted in FSSLIO_Buffer until the task takes them; writes go through the session, or straight
 * to SendRaw in pass-through. Until the handshake is done ExecuteTask reads the socket itself;
 * afterwards the task does, through ReadDataFromSource. FCS guards session and buffer, and is
 * recursive because the feeding steps nest. ShareServerState must precede SetPassThrough(false),
 * which needs the context.
 */
#include "transport/wynIndy_IOHandler_IO_OpenSSL.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/BestEffort.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"
#include "transport/wynIndy_Scheduler_IO.h"

namespace wyn {

namespace {
// ReadRawLoop reads this much at a time and takes anything shorter as a sign that the socket is
// empty; ReadDataFromSource uses it as the minimum size of a raw read.
constexpr size_t kRawChunk = 4096;
} // namespace

TwynIndy_IOHandler_IO_OpenSSL::TwynIndy_IOHandler_IO_OpenSSL(TComponent* AOwner, TIdYarn* aYarn)
    : TwynIndy_IOHandler_IO(AOwner, aYarn) {}

TwynIndy_IOHandler_IO_OpenSSL::~TwynIndy_IOHandler_IO_OpenSSL() {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    // The session holds plain pointers to the relay and the context, so it goes before the members
    // that keep those alive.
    FSSLSocket.reset();
}

// The handler shares ownership of all three, so they outlive the session that SetPassThrough
// builds on them.
void TwynIndy_IOHandler_IO_OpenSSL::ShareServerState(std::shared_ptr<TIdSSLOptions> aOptions,
                                                     std::shared_ptr<TIdSSLContext> aContext,
                                                     std::shared_ptr<TIdSSLCallbackRelay> aRelay) {
    FSSLOptions = std::move(aOptions);
    FSSLContext = std::move(aContext);
    FRelay = std::move(aRelay);
}

void TwynIndy_IOHandler_IO_OpenSSL::SetSSLSocket(TIdSSLSocket* AValue) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    // Takes ownership. Resetting to the pointer already held would delete the session and keep a
    // dangling pointer, hence the comparison.
    if (FSSLSocket.get() != AValue) FSSLSocket.reset(AValue);
}

// Works in one direction only: true, or a repeated false, changes nothing. FPassThrough is cleared
// last, so when a step throws the handler is still in pass-through and the next call tries again.
void TwynIndy_IOHandler_IO_OpenSSL::SetPassThrough(bool AValue) {
    if (AValue || !FPassThrough) return;
    if (!FSSLContext) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (!FSSLSocket) FSSLSocket = std::make_unique<TIdSSLSocket>(FRelay.get());
    FSSLSocket->SetIO(true);
    FSSLSocket->SetSSLContext(FSSLContext.get());
    FSSLSocket->SetHostName({});
    FSSLSocket->Accept(BindingAllocated() ? Binding()->Handle() : Id_INVALID_SOCKET);
    FPassThrough = false;
}

// Empty without a session, without the library function or when no protocol was agreed. The name
// OpenSSL returns has no terminating zero, so the string is built from its length.
std::string TwynIndy_IOHandler_IO_OpenSSL::GetALPNProtocol() const {
    SSL* ssl = FSSLSocket ? FSSLSocket->SSLSession() : nullptr;
    if (!ssl || !SSL_get0_alpn_selected) return {};
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    return data && len ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string TwynIndy_IOHandler_IO_OpenSSL::GetSSLVersion() const {
    SSL* ssl = FSSLSocket ? FSSLSocket->SSLSession() : nullptr;
    const char* v = ssl && SSL_get_version ? SSL_get_version(ssl) : nullptr;
    return v ? v : "";
}

void TwynIndy_IOHandler_IO_OpenSSL::OnSSLIO_HandShake(TObject*, const TIdBytes& Buffer) {
    SendRaw(Buffer, 0, Buffer.size());
}

void TwynIndy_IOHandler_IO_OpenSSL::OnSSLIO_Write(TObject*, const TIdBytes& Buffer) {
    if (!FClosing) {
        SendRaw(Buffer, 0, Buffer.size());
        return;
    }
    // The close notification: one try, never a wait for a peer that does not read.
    if (!Buffer.empty() && BindingAllocated())
        (void)GStack().WSSend(Binding()->Handle(), Buffer.data(), Buffer.size());
}

void TwynIndy_IOHandler_IO_OpenSSL::OnSSLIO_Read(TObject*, const TIdBytes& Buffer) {
    {
        std::lock_guard<std::recursive_mutex> lock(FCS);
        // Bytes not read yet stay in front: replacing them would lose them.
        FSSLIO_Buffer.insert(FSSLIO_Buffer.end(), Buffer.begin(), Buffer.end());
    }
    // While a handshake step is on the stack the task is only marked as due; FeedHandshake or the
    // caller of FeedChunk runs it later.
    if (FFeeding) {
        FTaskDue = true;
        return;
    }
    RunTaskForData();
}

bool TwynIndy_IOHandler_IO_OpenSSL::FeedHandshakeStep(const TIdBytes& ABuffer) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (!FSSLSocket) return false;
    // Data that comes with the end of the handshake is kept; the task runs for it once the session
    // call has returned (the task may close the connection, and with it the session).
    FFeeding = true;
    try {
        FSSLSocket->DoIOSSL_HandShake(ABuffer);
    } catch (...) {
        // Left set after a failure, the flag would make OnSSLIO_Read go on marking the task as due
        // instead of running it.
        FFeeding = false;
        throw;
    }
    FFeeding = false;
    return FSSLSocket->IOSSL_HandShake();
}

bool TwynIndy_IOHandler_IO_OpenSSL::FeedHandshake(const TIdBytes& ABuffer) {
    const bool done = FeedHandshakeStep(ABuffer);
    // The step has released its lock by now, and the exchange clears the mark so that one delivery
    // does not start the task twice.
    if (std::exchange(FTaskDue, false)) RunTaskForData();
    return done;
}

// Copies out unread bytes from FSSLIO_Pos on and returns how many; 0 means nothing is buffered,
// not the end of the stream. With 10 bytes unread and room for 4, three calls give 4, 4 and 2, and
// the last one empties the buffer and sets the position back to 0. VBuffer keeps its size, so only
// the returned count is valid in it.
int TwynIndy_IOHandler_IO_OpenSSL::TakeDecrypted(TIdBytes& VBuffer) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    const size_t have = FSSLIO_Buffer.size() - FSSLIO_Pos;
    if (have == 0 || VBuffer.empty()) return 0;
    const size_t n = std::min({have, VBuffer.size(), size_t(INT32_MAX)});
    std::copy_n(FSSLIO_Buffer.begin() + std::ptrdiff_t(FSSLIO_Pos), n, VBuffer.begin());
    FSSLIO_Pos += n;
    if (FSSLIO_Pos == FSSLIO_Buffer.size()) {
        FSSLIO_Buffer.clear();
        FSSLIO_Pos = 0;
    }
    return int(n);
}

// True means that the task should run for new data. It is not run here, because FCS is held:
// ReadRawLoop runs it after the return, while ReadDataFromSource, already serving a reader, takes
// the bytes itself.
bool TwynIndy_IOHandler_IO_OpenSSL::FeedChunk(TIdBytes AChunk) {
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (!FSSLSocket) throw EIdClosedSocket("Disconnected.");
    if (!FSSLSocket->IOSSL_HandShake()) {
        FeedHandshakeStep(AChunk);
        return std::exchange(FTaskDue, false);
    }
    // Recv decrypts in place: the chunk goes in as raw bytes and its first n bytes come out as
    // plain data.
    const int n = FSSLSocket->Recv(AChunk);
    if (n > 0) {
        if (FSSLIO_Pos == FSSLIO_Buffer.size()) {
            // Nothing unread: the decrypted bytes become the buffer as they are.
            AChunk.resize(size_t(n));
            FSSLIO_Buffer.swap(AChunk);
            FSSLIO_Pos = 0;
        } else {
            FSSLIO_Buffer.insert(FSSLIO_Buffer.end(), AChunk.begin(), AChunk.begin() + n);
        }
        return true;
    }
    if (n == 0) {
        // The peer ended the TLS session.
        FClosedGracefully = true;
        CheckForDisconnect(true, true);
        return false;
    }
    // A record not complete yet: the next chunk brings the rest.
    if (GStack().WSGetLastError() == Id_WSAEWOULDBLOCK) return false;
    throw EIdException("SSL library internal error.");
}

// Runs the task until the buffer is empty, the connection is gone or a run takes nothing. If 100
// bytes shrink to 30, the task runs again; if 30 are still there afterwards, it needs more from
// the peer and the loop ends.
void TwynIndy_IOHandler_IO_OpenSSL::RunTaskForData() {
    auto* yarn = dynamic_cast<TIdYarnOfIO*>(FYarn);
    for (;;) {
        size_t before;
        {
            std::lock_guard<std::recursive_mutex> lock(FCS);
            before = FSSLIO_Buffer.size() - FSSLIO_Pos;
        }
        // Set again for each run, since ReadDataFromSource clears it once the socket is drained.
        FPendingRead = true;
        const bool ok = yarn && yarn->ExecuteTask();
        if (!ok) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
        // Decrypted bytes the task left behind bring no signal of their own: the task runs again
        // while it takes some of them.
        std::lock_guard<std::recursive_mutex> lock(FCS);
        const size_t after = FSSLIO_Buffer.size() - FSSLIO_Pos;
        if (after == 0 || after >= before || FDisconnected.load()) return;
    }
}

// True when the socket is drained for now, false when the connection has ended. With 10000 bytes
// waiting, the reads give 4096, 4096 and 1808, and the short third one ends the loop; with exactly
// 8192, the third read would block, which also gives true.
bool TwynIndy_IOHandler_IO_OpenSSL::ReadRawLoop() {
    TIdBytes chunk;
    for (;;) {
        // The previous round moved the chunk away, and ReceiveRaw reads no more than the buffer's
        // size.
        chunk.assign(kRawChunk, 0);
        const int n = ReceiveRaw(chunk);
        if (n == 0) {
            // Set before the disconnect check, so that a Close from here on sends no close
            // notification to a peer that has gone.
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
            return false;
        }
        if (n < 0) {
            const int err = GStack().WSGetLastError();
            if (err == Id_WSAEWOULDBLOCK || err == Id_WSAEINPROGRESS) return true;
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
            return false;
        }
        chunk.resize(size_t(n));
        if (FeedChunk(std::move(chunk))) RunTaskForData();
        if (FDisconnected.load()) return false;
        // A full chunk may leave more behind; a short one emptied the socket.
        if (size_t(n) < kRawChunk) return true;
    }
}

bool TwynIndy_IOHandler_IO_OpenSSL::ExecuteTask() {
    auto* yarn = dynamic_cast<TIdYarnOfIO*>(FYarn);
    if (!yarn || !yarn->Task() || !FSSLSocket) return false;
    bool result = false;
    try {
        if (!SSL_HandShake()) {
            SetPassThrough(false);
            FPendingRead = true;
            result = ReadRawLoop();
        } else {
            FPendingRead = true;
            result = yarn->ExecuteTask();
            std::unique_lock<std::recursive_mutex> lock(FCS);
            const bool left = FSSLIO_Pos < FSSLIO_Buffer.size();
            lock.unlock();
            if (result && left && !FDisconnected.load()) RunTaskForData();
        }
    } catch (...) {
        // No exception leaves this method: the caller learns of a failed handshake, read or task
        // only through false.
        result = false;
    }
    FPendingRead = false;
    return result;
}

// Never waits. True while a signalled socket has not yet been found empty, or while decrypted
// bytes are unread.
bool TwynIndy_IOHandler_IO_OpenSSL::Readable(int) {
    if (FDisconnected.load()) return false;
    if (FPendingRead.load()) return true;
    std::lock_guard<std::recursive_mutex> lock(FCS);
    return FSSLIO_Pos < FSSLIO_Buffer.size();
}

void TwynIndy_IOHandler_IO_OpenSSL::Close() {
    {
        std::lock_guard<std::recursive_mutex> lock(FCS);
        // A session that got going tells the peer it ends (unless the peer is gone already).
        if (FSSLSocket && FSSLSocket->IOSSL_HandShake() && FSSLSocket->SSLSession() && SSL_shutdown &&
            BindingAllocated() && !FClosedGracefully) {
            // Makes OnSSLIO_Write try just once to send what the shutdown produces. All this comes
            // before the inherited Close, as it needs the binding.
            FClosing = true;
            RunTeardownStep([&] {
                SSL_shutdown(FSSLSocket->SSLSession());
                FSSLSocket->Send({}, 0, 0);
            });
            FClosing = false;
        }
        FSSLSocket.reset();
    }
    TwynIndy_IOHandler_IO::Close();
}

// Serves buffered bytes only and leaves the socket alone.
int TwynIndy_IOHandler_IO_OpenSSL::TryReadDataFromSource(TIdBytes& VBuffer) {
    const int n = TakeDecrypted(VBuffer);
    return n > 0 ? n : kReadWouldBlock;
}

// Returns a byte count, 0 when the peer has closed, or a negative value with the last error set
// when nothing can be handed out yet. Buffered bytes go first to keep the stream in order.
int TwynIndy_IOHandler_IO_OpenSSL::ReadDataFromSource(TIdBytes& VBuffer) {
    try {
        if (const int n = TakeDecrypted(VBuffer); n > 0) return n;
        TIdBytes raw(std::max(VBuffer.size(), kRawChunk), 0);
        const int n = ReceiveRaw(raw);
        if (n > 0) {
            // A short read emptied the socket: nothing more to read in this signal.
            if (size_t(n) < raw.size()) FPendingRead = false;
            if (FPassThrough) {
                // With room for 1024 bytes and 4096 received, 1024 are handed out and 3072 are
                // kept for the next call.
                const size_t take = std::min(size_t(n), VBuffer.size());
                std::copy_n(raw.begin(), take, VBuffer.begin());
                // The rest waits in front of what comes next.
                std::lock_guard<std::recursive_mutex> lock(FCS);
                FSSLIO_Buffer.insert(FSSLIO_Buffer.end(), raw.begin() + std::ptrdiff_t(take),
                                     raw.begin() + n);
                return int(take);
            }
            raw.resize(size_t(n));
            FeedChunk(std::move(raw));
            if (const int got = TakeDecrypted(VBuffer); got > 0) return got;
            // Part of a record only: nothing to hand out yet, and the session lives on.
            GStack().WSSetLastError(Id_WSAEWOULDBLOCK);
            return -1;
        }
        if (n == 0) {
            FPendingRead = false;
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
            return 0;
        }
        const int err = GStack().WSGetLastError();
        FPendingRead = false;
        if (err == Id_WSAEWOULDBLOCK || err == Id_WSAEINPROGRESS) return n;
        TIdStack::RaiseSocketError(err);
    } catch (const EIdSilentException&) {
        throw;
    } catch (const Exception& e) {
        // Other platform exceptions are rethrown as the silent class, keeping only their message.
        throw EIdSilentException(e.Message());
    }
}

int TwynIndy_IOHandler_IO_OpenSSL::WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    if (ALength <= 0) return 0;
    if (FPassThrough) {
        SendRaw(ABuffer, AOffset, size_t(ALength));
        return ALength;
    }
    // An OpenSSL session must not be used by two threads at once, so writing takes the same lock
    // as feeding.
    std::lock_guard<std::recursive_mutex> lock(FCS);
    if (!FSSLSocket) throw EIdClosedSocket("Disconnected.");
    return FSSLSocket->Send(ABuffer, AOffset, ALength);
}

// ---------------------------------------------------------------------------------------------------

void TwynIndy_IOHandler_IO_OpenSSL_IOCP::Listen(TObject* aServer, TIdSocketHandle* aSocket) {
    FServer = aServer;
    FListenSocket = aSocket;
}

void TwynIndy_IOHandler_IO_OpenSSL_IOCP::AfterAccept() {
    TwynIndy_IOHandler_IO::AfterAccept();
    timeval tv{FReadTimeout, 0};
    setsockopt(Binding()->Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One receive, repeated only when interrupted. A missing binding is reported like a socket error,
// which ReadRawLoop treats as the end of the connection.
int TwynIndy_IOHandler_IO_OpenSSL_IOCP::ReceiveRaw(TIdBytes& ABuffer) {
    if (!BindingAllocated()) {
        GStack().WSSetLastError(Id_WSAENOTSOCK);
        return -1;
    }
    for (;;) {
        const int n = GStack().WSRecv(Binding()->Handle(), ABuffer.data(), ABuffer.size());
        if (n >= 0) return n;
        if (GStack().WSGetLastError() != Id_WSAEINTR) return n;
    }
}

// Sends everything or throws. If the socket takes 6000 of 10000 bytes, the offset moves to 6000
// and the other 4000 follow once it is writable again. The budget applies to each wait, not to the
// whole send.
void TwynIndy_IOHandler_IO_OpenSSL_IOCP::SendRaw(const TIdBytes& ABuffer, size_t AOffset, size_t ALength) {
    const int budget = FWriteTimeout > 0 ? FWriteTimeout : 10000;
    while (ALength > 0) {
        // Checked in every round, because the connection may be closed during a wait.
        if (!BindingAllocated()) throw EIdClosedSocket("Disconnected.");
        const int n = GStack().WSSend(Binding()->Handle(), ABuffer.data() + AOffset, ALength);
        if (n > 0) {
            AOffset += size_t(n);
            ALength -= size_t(n);
            continue;
        }
        // A send that takes 0 bytes sets no error, so it is handled as a full socket buffer.
        const int err = n < 0 ? GStack().WSGetLastError() : Id_WSAEWOULDBLOCK;
        if (err == Id_WSAEINTR) continue;
        if (err == Id_WSAENETRESET || err == Id_WSAECONNABORTED || err == Id_WSAECONNRESET) {
            // The peer is gone. The socket and the session close once the session call that sends
            // these bytes has returned (closing here would free the session under that call).
            FClosedGracefully = true;
            DoReleaseYarn();
            throw EIdConnClosedGracefully("Connection Closed Gracefully.");
        }
        if (err != Id_WSAEWOULDBLOCK) TIdStack::RaiseSocketError(err);
        // The socket's buffer is full: wait until the peer has read some, rather than give up.
        if (!WaitToWrite(Binding()->Handle(), budget)) TIdStack::RaiseSocketError(Id_WSAEWOULDBLOCK);
    }
}

} // namespace wyn
