#include "platform/net/IdIOHandler.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIntercept.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/Streams.h"

namespace wyn {

namespace {

const char* const kReadTimedOut = "Read timed out.";
const char* const kClosedGracefully = "Connection Closed Gracefully.";
const char* const kDisconnected = "Disconnected.";

TIdBytes Int32ToNetwork(uint32_t AValue) {
    return TIdBytes{uint8_t(AValue >> 24), uint8_t(AValue >> 16), uint8_t(AValue >> 8), uint8_t(AValue)};
}

} // namespace

// --- TIdIOHandler --------------------------------------------------------------------------------

TIdIOHandler::TIdIOHandler(TComponent* AOwner) : TIdComponent(AOwner) {}

TIdIOHandler::~TIdIOHandler() = default;

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
    if (FIntercept == AValue) return;
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (AValue) FreeNotification(AValue);
}

void TIdIOHandler::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent && AComponent == FIntercept) FIntercept = nullptr;
    TIdComponent::Notification(AComponent, Operation);
}

void TIdIOHandler::Open() {
    FInputBuffer.Clear();
    FWriteBuffer.reset();
    FWriteBufferDepth = 0;
    FClosedGracefully = false;
    FReadLnTimedOut = false;
    FReadLnSplit = false;
    FOpened = true;
}

void TIdIOHandler::Close() {
    bool wasOpen = FOpened.exchange(false);
    // The write buffer stays: a reading thread that notices the peer's close must not free it under a
    // writer that is filling it; the writer's flush then fails on the closed socket, and Open starts
    // a fresh one.
    if (wasOpen && FIntercept) FIntercept->Disconnect();
}

bool TIdIOHandler::Connected() {
    return (FOpened && !FClosedGracefully) || !InputBufferIsEmpty();
}

int TIdIOHandler::EffectiveTimeout(int ATimeout) const {
    if (ATimeout == IdTimeoutDefault) return FReadTimeout > 0 ? FReadTimeout : -1;
    return ATimeout < 0 ? -1 : ATimeout;
}

int TIdIOHandler::CheckForError(int ALastResult) {
    if (ALastResult >= 0) return ALastResult;
    int err = GStack().WSGetLastError();
    if (err == Id_WSAEINTR || err == Id_WSAEWOULDBLOCK) return 0;
    RaiseError(err);
    return 0;
}

void TIdIOHandler::RaiseError(int AError) {
    TIdStack::RaiseSocketError(AError);
}

void TIdIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    if (!FClosedGracefully && FOpened) return;
    bool graceful = FClosedGracefully;
    if (FOpened) Close();
    if (ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) {
        if (graceful) throw EIdConnClosedGracefully(kClosedGracefully);
        throw EIdClosedSocket(kDisconnected);
    }
}

namespace {

struct TReadScratch {
    TIdBytes Bytes;
    bool InUse = false;
};
thread_local TReadScratch tReadScratch;

} // namespace

int TIdIOHandler::ReadFromSource(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                 bool ARaiseExceptionOnTimeout) {
    // One reader at a time: two threads receiving at once could store their chunks out of order.
    std::lock_guard<std::mutex> lock(FReadLock);
    return ReadFromSourceLocked(ARaiseExceptionIfDisconnected, ATimeout, ARaiseExceptionOnTimeout);
}

int TIdIOHandler::ReadMore(size_t AKnownSize, int ATimeout, bool ARaiseExceptionOnTimeout) {
    std::lock_guard<std::mutex> lock(FReadLock);
    // Another thread (a Connected probe) may have filled the buffer since the caller looked; waiting
    // at the socket then would wait for bytes that are already here.
    if (FInputBuffer.Size() != AKnownSize) return 1;
    return ReadFromSourceLocked(true, ATimeout, ARaiseExceptionOnTimeout);
}

int TIdIOHandler::ReadFromSourceLocked(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                       bool ARaiseExceptionOnTimeout) {
    if (FClosedGracefully || !FOpened) {
        CheckForDisconnect(ARaiseExceptionIfDisconnected, true);
        return 0;
    }
    int wait = EffectiveTimeout(ATimeout);
    // Without an intercept a read lands in the input buffer's own storage whenever nothing waits unread
    // there (the usual case: the reader took everything the last read brought), so its bytes are not
    // copied on the way. Otherwise it goes through a scratch buffer of the thread, which serves every
    // connection it reads for: an idle connection holds none. A read within a read (a transport that
    // reads through another handler) gets one of its own.
    TIdBytes own;
    const bool nested = tReadScratch.InUse;
    TIdBytes& scratch = nested ? own : tReadScratch.Bytes;
    struct TUse {
        bool Nested;
        explicit TUse(bool aNested) : Nested(aNested) { tReadScratch.InUse = true; }
        ~TUse() {
            if (!Nested) tReadScratch.InUse = false;
        }
    } use(nested);
    // Sized to the most one read takes.
    const size_t size = size_t(std::max(FRecvBufferSize, 1));
    // Read first what is there already; wait for the socket only when nothing is. One attempt goes
    // into one target, so an in-place read costs one fill of the buffer also when it has to wait.
    constexpr int kTimedOut = std::numeric_limits<int>::min();
    auto attempt = [&](TIdBytes& aTarget) {
        int n = TryReadDataFromSource(aTarget);
        if (n != kReadWouldBlock) return n;
        if (!Readable(wait)) return kTimedOut;
        return ReadDataFromSource(aTarget);
    };
    for (;;) {
        bool inPlace = false;
        int n = TIdBuffer::kFillNotInPlace;
        if (FIntercept == nullptr) n = FInputBuffer.FillInPlace(size, attempt);
        if (n == TIdBuffer::kFillNotInPlace) {
            // Zero-filled only where it grows.
            if (scratch.size() != size) scratch.resize(size);
            n = attempt(scratch);
        } else {
            inPlace = true;
        }
        if (n == kTimedOut) {
            if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(kReadTimedOut);
            return -1;
        }
        if (n > 0) {
            if (inPlace) return n;
            // Intercepts see the plaintext before anyone reads it.
            if (FIntercept) {
                TIdBytes buffer(scratch.begin(), scratch.begin() + n);
                FIntercept->Receive(buffer);
                FInputBuffer.Write(buffer);
                return int(buffer.size());
            }
            FInputBuffer.Write(scratch.data(), size_t(n));
            return n;
        }
        if (n == 0) {
            FClosedGracefully = true;
            CheckForDisconnect(ARaiseExceptionIfDisconnected, true);
            return 0;
        }
        CheckForError(n); // raises, or asks to try again
    }
}

int TIdIOHandler::TryReadDataFromSource(TIdBytes& /*VBuffer*/) {
    return kReadWouldBlock;
}

bool TIdIOHandler::CheckForDataOnSource(int ATimeout) {
    if (!FOpened || FClosedGracefully) return false;
    return ReadFromSource(false, ATimeout < 0 ? IdTimeoutInfinite : ATimeout, false) > 0;
}

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, int64_t AByteCount, bool AAppend) {
    if (AByteCount > 0) {
        for (size_t have; (have = FInputBuffer.Size()) < size_t(AByteCount);)
            ReadMore(have, IdTimeoutDefault, true);
        FInputBuffer.ExtractToBytes(VBuffer, AByteCount, AAppend);
    } else if (AByteCount < 0) {
        if (InputBufferIsEmpty()) ReadMore(0, IdTimeoutDefault, true);
        FInputBuffer.ExtractToBytes(VBuffer, -1, AAppend);
    } else if (!AAppend) {
        VBuffer.clear();
    }
}

std::string TIdIOHandler::ReadLn(const std::string& ATerminator, int ATimeout, int AMaxLineLength) {
    const std::string term = ATerminator.empty() ? std::string(1, IdLF) : ATerminator;
    const int maxLen = AMaxLineLength < 0 ? FMaxLineLength : AMaxLineLength;
    FReadLnTimedOut = false;
    FReadLnSplit = false;
    size_t searchFrom = 0;
    for (;;) {
        // The size is taken before the search: a Connected probe on another thread may add bytes at any
        // moment, and the next search must start no later than what this one has surely seen.
        const size_t size = FInputBuffer.Size();
        int64_t pos = FInputBuffer.IndexOf(term, searchFrom);
        if (pos >= 0 && (maxLen <= 0 || pos <= maxLen)) {
            std::string line = FInputBuffer.ExtractToString(pos);
            FInputBuffer.Remove(term.size());
            if (term.size() == 1 && term[0] == IdLF && !line.empty() && line.back() == IdCR) line.pop_back();
            return line;
        }
        if (maxLen > 0 && size > size_t(maxLen)) {
            if (FMaxLineAction == maException)
                throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
            FReadLnSplit = true;
            return FInputBuffer.ExtractToString(maxLen);
        }
        // A terminator may straddle the old end of the buffer.
        searchFrom = size >= term.size() ? size - term.size() + 1 : 0;
        if (ReadMore(size, ATimeout, false) < 0) {
            FReadLnTimedOut = true;
            throw EIdReadTimeout(kReadTimedOut);
        }
    }
}

std::string TIdIOHandler::ReadString(int64_t AByteCount) {
    if (AByteCount <= 0) return {};
    for (size_t have; (have = FInputBuffer.Size()) < size_t(AByteCount);)
        ReadMore(have, IdTimeoutDefault, true);
    return FInputBuffer.ExtractToString(AByteCount);
}

uint8_t TIdIOHandler::ReadByte() {
    TIdBytes b;
    ReadBytes(b, 1, false);
    return b[0];
}

void TIdIOHandler::ReadStream(TStream* AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
    if (AReadUntilDisconnect) {
        for (;;) {
            FInputBuffer.ExtractToStream(AStream);
            try {
                ReadMore(0, IdTimeoutDefault, true);
            } catch (const EIdConnClosedGracefully&) {
                break;
            }
        }
        FInputBuffer.ExtractToStream(AStream);
        return;
    }
    int64_t remaining = AByteCount;
    if (remaining < 0) {
        TIdBytes prefix;
        ReadBytes(prefix, 4, false);
        remaining = int64_t(uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 | uint32_t(prefix[2]) << 8 |
                            uint32_t(prefix[3]));
    }
    while (remaining > 0) {
        if (InputBufferIsEmpty()) ReadMore(0, IdTimeoutDefault, true);
        int64_t n = std::min<int64_t>(remaining, int64_t(FInputBuffer.Size()));
        FInputBuffer.ExtractToStream(AStream, n);
        remaining -= n;
    }
}

void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, int64_t ALength, int64_t AOffset) {
    if (!FOpened) throw EIdNotConnected("Not Connected");
    size_t off = AOffset < 0 ? 0 : size_t(AOffset);
    if (off >= ABuffer.size()) return;
    size_t len = ALength < 0 ? ABuffer.size() - off : std::min(size_t(ALength), ABuffer.size() - off);
    if (len == 0) return;
    // Intercepts see (and may change) the plaintext; a TLS handler encrypts below them in
    // WriteDataToTarget. Without one the caller's bytes go out from where they are.
    TIdBytes intercepted;
    const TIdBytes* data = &ABuffer;
    size_t pos = off, end = off + len;
    if (FIntercept) {
        intercepted.assign(ABuffer.begin() + std::ptrdiff_t(off),
                           ABuffer.begin() + std::ptrdiff_t(off + len));
        FIntercept->Send(intercepted);
        data = &intercepted;
        pos = 0;
        end = intercepted.size();
    }
    // Offsets and lengths stay size_t; only a piece that fits an int reaches the hook.
    while (pos < end) {
        int stop = 1;
        // One reference in the callback: small enough for the function object to hold without an
        // allocation of its own on every write.
        const struct {
            TIdIOHandler* Self;
            const TIdBytes* Data;
            size_t Start;
        } target{this, data, pos};
        pos += detail::WriteInPieces(
            end - target.Start,
            [&target](size_t AOffset, int ALength) {
                return target.Self->WriteDataToTarget(*target.Data, target.Start + AOffset, ALength);
            },
            stop);
        if (stop == 0) {
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
            return;
        }
        if (stop < 0) CheckForError(stop);
    }
}

void TIdIOHandler::Write(const TIdBytes& ABuffer, int64_t ALength, int64_t AOffset) {
    size_t off = AOffset < 0 ? 0 : size_t(AOffset);
    if (off >= ABuffer.size()) return;
    size_t len = ALength < 0 ? ABuffer.size() - off : std::min(size_t(ALength), ABuffer.size() - off);
    if (len == 0) return;
    if (FWriteBuffer) {
        // A large write that finds nothing gathered goes out from where it lies: what a flush of it
        // alone would send, without a copy of it in the buffer first.
        constexpr size_t kUnbufferedWrite = 64 * 1024;
        if (len >= kUnbufferedWrite && FWriteBuffer->Empty()) {
            WriteDirect(ABuffer, int64_t(len), int64_t(off));
            return;
        }
        FWriteBuffer->Write(ABuffer, off, len);
        if (FWriteBufferThreshold > 0 && FWriteBuffer->Size() >= size_t(FWriteBufferThreshold))
            WriteBufferFlush();
    } else {
        WriteDirect(ABuffer, int64_t(len), int64_t(off));
    }
}

void TIdIOHandler::Write(const std::string& AOut) {
    Write(ToBytes(AOut));
}

void TIdIOHandler::WriteLn(const std::string& AOut) {
    std::string line = AOut;
    line.append(IdEOL);
    Write(ToBytes(line));
}

void TIdIOHandler::Write(TStream* AStream, int64_t ASize, bool AWriteByteCount) {
    if (!AStream) return;
    int64_t size;
    if (ASize == 0) {
        AStream->SetPosition(0);
        size = AStream->Size();
    } else {
        int64_t rest = std::max<int64_t>(AStream->Size() - AStream->Position(), 0);
        size = ASize < 0 ? rest : std::min(ASize, rest);
    }
    if (AWriteByteCount) Write(Int32ToNetwork(uint32_t(size)));
    TIdBytes chunk;
    while (size > 0) {
        int64_t n = std::min<int64_t>(size, std::max(FSendBufferSize, 1));
        chunk.resize(size_t(n));
        AStream->ReadBuffer(chunk.data(), n);
        Write(chunk);
        size -= n;
    }
}

void TIdIOHandler::WriteBufferOpen(int AThreshold) {
    // Opens nest, so a writer that buffers inside another's buffered block still goes out with it.
    if (!FWriteBuffer) FWriteBuffer = std::make_unique<TIdBuffer>();
    ++FWriteBufferDepth;
    FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(int64_t AByteCount) {
    if (!FWriteBuffer || FWriteBuffer->Empty()) return;
    TIdBytes bytes;
    FWriteBuffer->ExtractToBytes(bytes, AByteCount, false);
    WriteDirect(bytes);
}

void TIdIOHandler::WriteBufferClose() {
    if (!FWriteBuffer) return;
    if (--FWriteBufferDepth > 0) return;
    try {
        WriteBufferFlush();
    } catch (...) {
        FWriteBuffer.reset();
        FWriteBufferDepth = 0;
        throw;
    }
    FWriteBuffer.reset();
    FWriteBufferDepth = 0;
}

void TIdIOHandler::WriteBufferCancel() {
    FWriteBuffer.reset();
    FWriteBufferDepth = 0;
}

void TIdIOHandler::WriteBufferClear() {
    if (FWriteBuffer) FWriteBuffer->Clear();
}

size_t TIdIOHandler::WriteBufferSize() const {
    return FWriteBuffer ? FWriteBuffer->Size() : 0;
}

// --- TIdIOHandlerSocket --------------------------------------------------------------------------

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* AOwner) : TIdIOHandler(AOwner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() = default;

int32_t TIdIOHandlerSocket::LingerState() const {
    return FBinding ? FBinding->LingerState() : FLingerState;
}

void TIdIOHandlerSocket::SetLingerState(int32_t AValue) {
    FLingerState = AValue;
    if (FBinding) FBinding->SetLingerState(AValue);
}

bool TIdIOHandlerSocket::IO() const {
    return FBinding ? FBinding->IO() : FIO;
}

void TIdIOHandlerSocket::SetIO(bool AValue) {
    FIO = AValue;
    if (FBinding) FBinding->SetIO(AValue);
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* AValue) {
    if (FTransparentProxy == AValue) return;
    if (FTransparentProxy) RemoveFreeNotification(FTransparentProxy);
    FTransparentProxy = AValue;
    if (AValue) FreeNotification(AValue);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent && AComponent == FTransparentProxy) FTransparentProxy = nullptr;
    TIdIOHandler::Notification(AComponent, Operation);
}

void TIdIOHandlerSocket::Open() {
    TIdIOHandler::Open();
    try {
        if (!FBinding) {
            FBinding = std::make_unique<TIdSocketHandle>();
            FBinding->SetIO(FIO);
        } else {
            FBinding->Reset(true);
        }
        FBinding->SetClientPortMin(FBoundPortMin);
        FBinding->SetClientPortMax(FBoundPortMax);
        if (!FHost.empty() && FPort > 0) {
            BindClientSocket();
            ConnectSocket();
        }
    } catch (...) {
        Close();
        throw;
    }
}

void TIdIOHandlerSocket::Close() {
    if (FBinding) FBinding->CloseSocket();
    TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::Connected() {
    return (FOpened && !FClosedGracefully && BindingAllocated()) || !InputBufferIsEmpty();
}

bool TIdIOHandlerSocket::Readable(int AMSec) {
    return FBinding ? FBinding->Readable(EffectiveTimeout(AMSec)) : false;
}

void TIdIOHandlerSocket::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    if (!FClosedGracefully && FOpened && BindingAllocated()) return;
    bool graceful = FClosedGracefully;
    if (FOpened || BindingAllocated()) Close();
    if (ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) {
        if (graceful) throw EIdConnClosedGracefully(kClosedGracefully);
        throw EIdClosedSocket(kDisconnected);
    }
}

void TIdIOHandlerSocket::BindClientSocket() {
    if (OnBeforeBind) OnBeforeBind(this);
    FBinding->SetIPVersion(FIPVersion);
    FBinding->AllocateSocket(Id_SOCK_STREAM);
    if (OnSocketAllocated) OnSocketAllocated(this);
    if (!FBoundIP.empty()) FBinding->SetIP(FBoundIP);
    FBinding->SetPort(FBoundPort);
    FBinding->SetClientPortMin(FBoundPortMin);
    FBinding->SetClientPortMax(FBoundPortMax);
    FBinding->SetReuseSocket(FReuseSocket);
    FBinding->Bind();
    FBinding->SetUseNagle(FUseNagle);
    // Every outgoing connection sets the process-wide linger value to its own handler's value.
    FBinding->SetLingerState(FLingerState);
    if (OnAfterBind) OnAfterBind(this);
}

int TIdIOHandlerSocket::ReadDataFromSource(TIdBytes& VBuffer) {
    TIdStackSocketHandle h = FBinding ? FBinding->Handle() : Id_INVALID_SOCKET;
    if (h == Id_INVALID_SOCKET) {
        GStack().WSSetLastError(Id_WSAENOTSOCK);
        return -1;
    }
    int n = GStack().WSRecv(h, VBuffer.data(), VBuffer.size());
    // The socket is blocking, so "would block" can only be its receive time-out running out.
    if (n < 0 && GStack().WSGetLastError() == Id_WSAEWOULDBLOCK) GStack().WSSetLastError(Id_WSAETIMEDOUT);
    return n;
}

namespace {

// How often a write that waits for room looks whether the peer took anything.
constexpr int kSendWaitSliceMS = 250;

// The socket's send time-out in milliseconds; 0: none.
int SendTimeoutOf(TIdStackSocketHandle AHandle) {
    timeval limit{};
    socklen_t size = sizeof limit;
    if (::getsockopt(AHandle, SOL_SOCKET, SO_SNDTIMEO, &limit, &size) != 0) return 0;
    return int(std::min<int64_t>(int64_t(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000, 0x7FFFFFFF));
}

// Bytes the socket holds that the peer has not taken yet; -1 when unknown.
int SendQueueOf(TIdStackSocketHandle AHandle) {
    int queued = 0;
    return ::ioctl(AHandle, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

} // namespace

int TIdIOHandlerSocket::WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) {
    // The binding holds the descriptor open until the send is over, whoever closes it meanwhile.
    TIdSocketHandle* binding = FBinding.get();
    TIdStackSocketHandle h = binding ? binding->BeginSend() : Id_INVALID_SOCKET;
    if (h == Id_INVALID_SOCKET) {
        GStack().WSSetLastError(Id_WSAENOTSOCK);
        return -1;
    }
    // The send takes what fits and the wait for room is ours: the socket's send time-out (SO_SNDTIMEO)
    // then counts from the last byte the peer took. A blocking send counts it per call instead, so a
    // peer that takes a little now and then would hold a large write for many time-outs.
    int n, error = 0;
    int limit = -1; // read when the first wait begins
    auto lastMoved = std::chrono::steady_clock::now();
    int queued = -1;
    for (;;) {
        n = GStack().WSSendNoWait(h, ABuffer.data() + AOffset, size_t(ALength));
        error = n < 0 ? GStack().WSGetLastError() : 0;
        if (n >= 0 || error != Id_WSAEWOULDBLOCK) break;
        // The socket signals room only once much of its queue has gone, so a slow reader is seen by
        // its queue shrinking; the wait looks at it in slices.
        if (limit < 0) limit = SendTimeoutOf(h);
        const int outq = SendQueueOf(h);
        const auto now = std::chrono::steady_clock::now();
        if (outq != queued) {
            if (queued >= 0) lastMoved = now;
            queued = outq;
        }
        int wait = -1;
        if (limit > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMoved).count();
            if (idle >= limit) {
                error = Id_WSAETIMEDOUT;
                break;
            }
            wait = int(std::min<int64_t>(limit - idle, kSendWaitSliceMS));
        }
        pollfd p{h, POLLOUT, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
            error = Id_WSAENOTSOCK;
            break;
        }
        // Room, an error the next send reports, or a slice over.
    }
    binding->EndSend();
    if (n < 0) GStack().WSSetLastError(error);
    return n;
}

// --- TIdIOHandlerStack ---------------------------------------------------------------------------

TIdIOHandlerStack::TIdIOHandlerStack(TComponent* AOwner) : TIdIOHandlerSocket(AOwner) {}

bool TIdIOHandlerStack::Connected() {
    // A zero-wait read notices a peer that has closed. It is skipped while another thread reads:
    // that reader notices the close itself.
    if (FOpened && !FClosedGracefully && BindingAllocated()) {
        std::unique_lock<std::mutex> lock(FReadLock, std::try_to_lock);
        if (lock.owns_lock()) ReadFromSourceLocked(false, 0, false);
    }
    return TIdIOHandlerSocket::Connected();
}

void TIdIOHandlerStack::ConnectSocket() {
    // Through an enabled transparent proxy the socket goes to the proxy, which then opens the way on.
    TIdCustomTransparentProxy* proxy =
        FTransparentProxy && FTransparentProxy->Enabled() ? FTransparentProxy : nullptr;
    const std::string& host = proxy ? proxy->Host : FHost;
    TIdPort port = proxy ? proxy->Port : FPort;
    DoStatus(hsResolving, "Resolving hostname " + host + ".");
    std::string ip = GStack().ResolveHost(host, FIPVersion);
    FBinding->SetPeer(ip, port, FIPVersion);
    DoStatus(hsConnecting, "Connecting to " + ip + ".");
    FBinding->Connect(FConnectTimeout);
    if (proxy) proxy->Connect(this, FHost, FPort, FIPVersion);
}

size_t detail::WriteInPieces(size_t ALength, const std::function<int(size_t AOffset, int ALength)>& AWrite,
                             int& AStopResult) {
    size_t pos = 0;
    AStopResult = 1;
    while (pos < ALength) {
        int piece = int(std::min(ALength - pos, kMaxWritePiece));
        int n = AWrite(pos, piece);
        if (n <= 0) {
            AStopResult = n;
            break;
        }
        pos += size_t(n);
    }
    return pos;
}

} // namespace wyn
