// IO handlers: TIdIOHandler reads through an input buffer and writes through an optional write buffer;
// TIdIOHandlerSocket owns a socket binding; TIdIOHandlerStack connects it through the stack.
//
// The chain, top to bottom: the caller's reads and writes -> the intercept chain (plaintext) ->
// ReadDataFromSource / WriteDataToTarget (a TLS handler overrides these two to encrypt) -> the socket.
// So intercepts (logs, throttling) always see plaintext, also above TLS.
//
// Threads: one thread reads at a time and one writes at a time; a reading thread and a writing thread
// may work at once. Each fill of the input buffer from the source is serialised inside the handler,
// so Connected or CheckForDataOnSource on one thread never reorders bytes another thread receives;
// sequences of reads (a line, then a body) belong to one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/IdBuffer.h"
#include "platform/net/IdComponent.h"
#include "platform/net/IdGlobal.h"
#include "platform/net/IdSocketHandle.h"

namespace wyn {

class TStream;
class TIdConnectionIntercept;
class TIdCustomTransparentProxy;

class TIdIOHandler : public TIdComponent {
public:
    explicit TIdIOHandler(TComponent* AOwner = nullptr);
    ~TIdIOHandler() override;

    // Open empties both buffers and marks the handler opened; Close discards the write buffer, marks
    // it closed and, when it was open, tells the intercept (Disconnect). The input buffer keeps what
    // was received. A peer's close found by a read closes the handler too.
    virtual void Open();
    virtual void Close();
    // Opened and not closed by the peer, or bytes still waiting in the input buffer.
    virtual bool Connected();
    bool Opened() const { return FOpened; }
    // Runs on an accepted connection's handler before its first read (TLS starts here).
    virtual void AfterAccept() {}

    // --- Reading. Each call waits up to ReadTimeout for more bytes (<= 0: no limit) and raises
    // EIdReadTimeout "Read timed out." when none come, EIdConnClosedGracefully when the peer has
    // closed and the buffer cannot satisfy the call, EIdClosedSocket when the handler is closed, and
    // EIdSocketError (LastError 10054 ...) when the socket fails.

    TIdBuffer& InputBuffer() { return FInputBuffer; }
    bool InputBufferIsEmpty() const { return FInputBuffer.Empty(); }
    // Exactly AByteCount bytes (AByteCount < 0: whatever is buffered, or what the next read brings
    // when the buffer is empty), appended to VBuffer or replacing it.
    void ReadBytes(TIdBytes& VBuffer, int64_t AByteCount, bool AAppend = true);
    // A line up to ATerminator (removed; with the default LF a CR before it goes too). ATimeout as the
    // read calls take it; AMaxLineLength < 0 uses MaxLineLength. Longer lines raise
    // EIdReadLnMaxLineLengthExceeded "Max line length exceeded." (maException) or are returned in
    // pieces of that length (maSplit, ReadLnSplit true). A time-out raises EIdReadTimeout.
    std::string ReadLn(const std::string& ATerminator = "\n", int ATimeout = IdTimeoutDefault,
                       int AMaxLineLength = -1);
    std::string ReadString(int64_t AByteCount);
    uint8_t ReadByte();
    // AByteCount bytes into the stream (< 0 with AReadUntilDisconnect false: a 32-bit length prefix in
    // network order first; with AReadUntilDisconnect: everything until the peer closes).
    void ReadStream(TStream* AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
    // Reads what the socket has (waiting ATimeout: IdTimeoutDefault = ReadTimeout, IdTimeoutInfinite,
    // 0 = do not wait, > 0 ms) through the intercepts into the input buffer. Returns the count, 0 when
    // the peer has closed (with ARaiseExceptionIfDisconnected: raises after closing), -1 on a
    // time-out (with ARaiseExceptionOnTimeout: EIdReadTimeout).
    int ReadFromSource(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                       bool ARaiseExceptionOnTimeout = true);
    // Takes what has arrived within ATimeout ms into the input buffer; true when bytes came. A closed
    // peer is noted for CheckForDisconnect, not raised here.
    bool CheckForDataOnSource(int ATimeout = 0);
    // When the peer has closed: closes the handler and, when the input buffer is empty (or
    // AIgnoreBuffer), raises EIdConnClosedGracefully "Connection Closed Gracefully.". When the handler
    // is closed already: EIdClosedSocket "Disconnected.". Raises only with ARaiseExceptionIfDisconnected.
    virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false);
    // Waits up to AMSec ms (IdTimeoutDefault: ReadTimeout) for bytes at the source.
    virtual bool Readable(int AMSec = IdTimeoutDefault) = 0;
    bool ClosedGracefully() const { return FClosedGracefully; }
    bool ReadLnTimedOut() const { return FReadLnTimedOut; }
    bool ReadLnSplit() const { return FReadLnSplit; }

    // --- Writing. Without an open write buffer every call is one pass through the intercepts and one
    // write to the target; inside WriteBufferOpen/WriteBufferClose the bytes gather and each flush is
    // one pass and one write (one send on a plain socket).

    void Write(const TIdBytes& ABuffer, int64_t ALength = -1, int64_t AOffset = 0);
    void Write(const std::string& AOut);
    void Write(const char* AOut) { Write(std::string(AOut ? AOut : "")); }
    void WriteLn(const std::string& AOut = {});
    // ASize bytes from the stream's position (0: from the start to the end; < 0: from the position
    // to the end); AWriteByteCount puts the count first as a 32-bit length in network order.
    void Write(TStream* AStream, int64_t ASize = 0, bool AWriteByteCount = false);
    // Bypasses the write buffer: intercepts, then the target, until every byte is taken.
    virtual void WriteDirect(const TIdBytes& ABuffer, int64_t ALength = -1, int64_t AOffset = 0);
    // AThreshold > 0 flushes by itself whenever that many bytes are buffered; <= 0 only on request.
    void WriteBufferOpen(int AThreshold = -1);
    // Sends the first AByteCount buffered bytes (all when < 0) as one write.
    void WriteBufferFlush(int64_t AByteCount = -1);
    // Flushes and ends buffering (ends it also when the flush fails).
    void WriteBufferClose();
    // Ends buffering and drops what was buffered.
    void WriteBufferCancel();
    // Drops what was buffered, buffering stays on.
    void WriteBufferClear();
    bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }
    size_t WriteBufferSize() const;

    // --- Settings.
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    TIdPort Port() const { return FPort; }
    void SetPort(TIdPort AValue) { FPort = AValue; }
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int AValue) { FConnectTimeout = AValue; }
    int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int AValue) { FReadTimeout = AValue; }
    int MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(int AValue) { FMaxLineLength = AValue; }
    TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
    void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
    int RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(int AValue) { FRecvBufferSize = AValue; }
    int SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(int AValue) { FSendBufferSize = AValue; }
    // The first intercept of the chain; not owned (cleared when it is freed).
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TIdConnectionIntercept* AValue);

protected:
    // The transport hooks. ReadDataFromSource fills VBuffer (its size is the most to read) and returns
    // the count, 0 when the peer closed, < 0 on failure (then judged by CheckForError).
    virtual int ReadDataFromSource(TIdBytes& VBuffer) = 0;
    // A read that needs no wait, tried before the handler waits for the socket: bytes the transport
    // holds already (a TLS library's buffer). Returns as ReadDataFromSource does, or kReadWouldBlock
    // when nothing is ready without waiting (the default).
    static constexpr int kReadWouldBlock = -2;
    virtual int TryReadDataFromSource(TIdBytes& VBuffer);
    // ALength bytes from AOffset (a piece of at most detail::kMaxWritePiece): returns the count taken
    // (< 0 on failure, judged by CheckForError).
    virtual int WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) = 0;
    // The error check: judges a failed transfer result. Returns 0 to try again (interrupted or would
    // block); otherwise raises through RaiseError.
    virtual int CheckForError(int ALastResult);
    // The error raiser: EIdSocketError for the error number.
    virtual void RaiseError(int AError);

    void Notification(TComponent* AComponent, TOperation Operation) override;
    // The wait of a read call: ATimeout as ReadFromSource takes it, in poll terms (< 0: no limit).
    int EffectiveTimeout(int ATimeout) const;
    // One more fill for a reader that saw AKnownSize buffered bytes: returns at once when the buffer
    // changed meanwhile, else ReadFromSource (raising on a disconnect).
    int ReadMore(size_t AKnownSize, int ATimeout, bool ARaiseExceptionOnTimeout);
    // ReadFromSource with FReadLock already held.
    int ReadFromSourceLocked(bool ARaiseExceptionIfDisconnected, int ATimeout, bool ARaiseExceptionOnTimeout);

    TIdBuffer FInputBuffer;
    std::unique_ptr<TIdBuffer> FWriteBuffer;
    int FWriteBufferThreshold = 0;
    int FWriteBufferDepth = 0; // WriteBufferOpen calls not yet closed
    std::mutex FReadLock;      // one ReadFromSource at a time, so chunks stay in order
    TIdConnectionIntercept* FIntercept = nullptr;
    std::atomic<bool> FOpened{false};
    std::atomic<bool> FClosedGracefully{false};
    bool FReadLnTimedOut = false;
    bool FReadLnSplit = false;
    std::string FHost;
    TIdPort FPort = 0;
    int FConnectTimeout = 0;
    int FReadTimeout = 0;
    int FMaxLineLength = IdMaxLineLengthDefault;
    TIdMaxLineAction FMaxLineAction = maException;
    int FRecvBufferSize = IdRecvBufferSizeDefault;
    int FSendBufferSize = IdSendBufferSizeDefault;
};

// The IO handler that owns a socket binding (created by the first Open, reset by later ones).
class TIdIOHandlerSocket : public TIdIOHandler {
public:
    explicit TIdIOHandlerSocket(TComponent* AOwner = nullptr);
    ~TIdIOHandlerSocket() override;

    // Creates or resets the binding (a new binding takes the handler's IO flag); with Host and Port
    // set, BindClientSocket and the connect step follow.
    void Open() override;
    // Closes the binding (honouring the linger value), then the base Close.
    void Close() override;
    bool Connected() override;
    bool Readable(int AMSec = IdTimeoutDefault) override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;

    // The binding; null before the first Open.
    TIdSocketHandle* Binding() const { return FBinding.get(); }
    bool BindingAllocated() const { return FBinding && FBinding->HandleAllocated(); }

    // Linger seconds (-1: graceful close). Read from the binding when there is one; writing stores the
    // value and, with a binding, sets the binding's (and so the stack's) value at once.
    int32_t LingerState() const;
    void SetLingerState(int32_t AValue);
    bool IO() const;
    void SetIO(bool AValue);

    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
    TIdPort BoundPort() const { return FBoundPort; }
    void SetBoundPort(TIdPort AValue) { FBoundPort = AValue; }
    TIdPort BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(TIdPort AValue) { FBoundPortMin = AValue; }
    TIdPort BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(TIdPort AValue) { FBoundPortMax = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }

    // Bind events, fired by BindClientSocket on the connecting thread.
    TIdNotifyEvent OnBeforeBind;
    TIdNotifyEvent OnAfterBind;
    TIdNotifyEvent OnSocketAllocated;

    // The transparent proxy (HTTP CONNECT, SOCKS) that the connect step goes through while it is
    // enabled: the socket connects to the proxy, which then negotiates the way to Host:Port. Not
    // owned; cleared when it is freed.
    TIdCustomTransparentProxy* TransparentProxy() const { return FTransparentProxy; }
    void SetTransparentProxy(TIdCustomTransparentProxy* AValue);

protected:
    // OnBeforeBind; IP version; AllocateSocket; OnSocketAllocated; bound IP, port, range, reuse; Bind;
    // UseNagle; the handler's own linger value into the binding; OnAfterBind.
    virtual void BindClientSocket();
    // The connect step: resolves Host and connects the bound socket within ConnectTimeout.
    virtual void ConnectSocket() = 0;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    int ReadDataFromSource(TIdBytes& VBuffer) override;
    int WriteDataToTarget(const TIdBytes& ABuffer, size_t AOffset, int ALength) override;

    std::unique_ptr<TIdSocketHandle> FBinding;
    int32_t FLingerState = IdLingerOff;
    bool FIO = false;
    std::string FBoundIP;
    TIdPort FBoundPort = 0, FBoundPortMin = 0, FBoundPortMax = 0;
    TIdIPVersion FIPVersion = ID_DEFAULT_IP_VERSION;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
    TIdCustomTransparentProxy* FTransparentProxy = nullptr;
};

// The plain TCP handler: connects through the stack (status hsResolving, hsConnecting, then the
// binding's addresses are read). A connect time-out closes the binding and raises EIdConnectTimeout.
class TIdIOHandlerStack : public TIdIOHandlerSocket {
public:
    explicit TIdIOHandlerStack(TComponent* AOwner = nullptr);
    // Notices a peer that has closed (a zero-wait read, skipped while another thread reads) before
    // answering; a socket failure found there is raised (EIdSocketError).
    bool Connected() override;

protected:
    void ConnectSocket() override;
};

namespace detail {

// The most one call of a transport hook takes: hooks count in int, so a larger write goes in pieces.
inline constexpr size_t kMaxWritePiece = size_t(1) << 30;
// Hands ALength bytes to AWrite in pieces of at most kMaxWritePiece, each as (offset, length); AWrite
// returns the count taken (> 0), or 0 / < 0 to stop. Returns how many bytes were taken in all, and
// the last result that stopped it in AStopResult (1 when everything went).
size_t WriteInPieces(size_t ALength, const std::function<int(size_t AOffset, int ALength)>& AWrite,
                     int& AStopResult);

} // namespace detail

} // namespace wyn
