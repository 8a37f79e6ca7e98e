/*
 * Passes connection buffers along a chain of intercepts, which can log them as text or slow them
 * down. A log intercept turns a buffer into prepared text plus a time, then hands both to its
 * record builders; these end in a file descriptor, either its own or one shared through a server
 * log. On the server side, Accept makes one intercept per connection, and their records meet under
 * the server log's lock. Links between intercepts, connections and server logs are unowned
 * pointers, kept valid by free notifications.
 */
#include "platform/net/IdIntercept.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

int OpenForAppend(const std::string& AFileName) {
    // O_APPEND keeps earlier records when an existing file is reopened, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    int fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved first, because building the message may itself change errno.
        int err = errno;
        throw EFCreateError(Format("Cannot create file \"%s\". %s", {AFileName, SysErrorMessage(err)}));
    }
    return fd;
}

// One write per record: with O_APPEND a whole record lands in one piece.
void WriteAll(int AFile, const std::string& AText) {
    size_t done = 0;
    while (done < AText.size()) {
        ssize_t n = ::write(AFile, AText.data() + done, AText.size() - done);
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise the loop could spin without progress.
        if (n <= 0) throw EWriteError("Stream write error");
        done += size_t(n);
    }
}

// The executable's path with its extension replaced by (or extended with) ".log".
std::string DefaultServerLogName() {
    char path[PATH_MAX] = {};
    // readlink adds no terminator, so the returned length decides where the path ends.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string exe = n > 0 ? std::string(path, size_t(n)) : std::string("wynwebsockets");
    size_t slash = exe.rfind('/');
    size_t dot = exe.rfind('.');
    // A dot counts only after the last slash: "/opt/srv.bin" gives "/opt/srv.log", while
    // "/opt/app.v2/server" keeps its directory intact and gives "/opt/app.v2/server.log".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) exe.erase(dot);
    return exe + ".log";
}

} // namespace

std::string IdLogDateTimeToStr(TDateTime AValue) {
    return DateTimeToStr(AValue);
}

// --- TIdConnectionIntercept ----------------------------------------------------------------------

TIdConnectionIntercept::TIdConnectionIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

TIdConnectionIntercept::~TIdConnectionIntercept() = default;

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    // Walks the new chain before changing anything, so a refused link leaves the old one in place.
    // With A linked to B and B to C, C.SetIntercept(A) visits A, B, then C itself and throws. Null
    // skips the walk and simply unlinks.
    for (TIdConnectionIntercept* p = AValue; p; p = p->Intercept())
        if (p == this) throw EIdInterceptCircularLink(ClassName() + ": Circular links are not allowed");
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (AValue) FreeNotification(AValue);
}

// Clears the unowned pointers when their target is freed; without this, the next Send or
// Disconnect would follow a dangling pointer.
void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) {
        if (AComponent == FIntercept) FIntercept = nullptr;
        if (AComponent == FConnection) FConnection = nullptr;
    }
    TIdBaseComponent::Notification(AComponent, Operation);
}

// The connection also watches this intercept (its Intercept), through the same pair of entries, so the
// watch on the connection is never removed here: dropping it would blind the connection too.
void TIdConnectionIntercept::Connect(TComponent* AConnection) {
    // Set before OnConnect so that the handler can already read Connection().
    FConnection = AConnection;
    if (AConnection) FreeNotification(AConnection);
    if (OnConnect) OnConnect(this);
    if (FIntercept) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
    if (FIntercept) FIntercept->Disconnect();
    if (OnDisconnect) OnDisconnect(this);
    // Forgotten last, since OnDisconnect handlers may still need the connection.
    FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& VBuffer) {
    if (FIntercept) FIntercept->Receive(VBuffer);
    if (OnReceive) OnReceive(this, VBuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& VBuffer) {
    if (OnSend) OnSend(this, VBuffer);
    if (FIntercept) FIntercept->Send(VBuffer);
}

// --- TIdLogBase ----------------------------------------------------------------------------------

TIdLogBase::TIdLogBase(TComponent* AOwner) : TIdConnectionIntercept(AOwner) {}

// Deactivation happens here and not in the destructor, because a virtual Close called from the
// base destructor would no longer reach the derived class.
void TIdLogBase::BeforeDestruction() {
    try {
        SetActive(false);
    } catch (...) {
        // Closing a log that is going away reports nothing.
    }
    TIdConnectionIntercept::BeforeDestruction();
}

void TIdLogBase::SetActive(bool AValue) {
    if (AValue == FActive) return;
    if (AValue) {
        Open();
        // Set only once Open has returned, so an exception leaves the log inactive.
        FActive = true;
    } else {
        // Cleared before Close so that transfer threads stop starting new records while the log
        // shuts down.
        FActive = false;
        Close();
    }
}

void TIdLogBase::Connect(TComponent* AConnection) {
    // The base runs first to store FConnection, which a server-side record needs for its peer
    // address.
    TIdConnectionIntercept::Connect(AConnection);
    if (FActive) LogStatus("Connected.");
}

void TIdLogBase::Disconnect() {
    // Logged before the base call forgets the connection; afterwards the peer address could not be
    // found.
    if (FActive) LogStatus("Disconnected.");
    TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    // Logged after the chain and OnReceive, so the record shows the buffer as they left it.
    if (FActive) LogReceivedData(RecordTime(), PrepareData(VBuffer));
}

void TIdLogBase::Send(TIdBytes& VBuffer) {
    // Logged before OnSend and the next intercept, so the record shows the buffer as it was handed
    // in, without their changes.
    if (FActive) LogSentData(RecordTime(), PrepareData(VBuffer));
    TIdConnectionIntercept::Send(VBuffer);
}

std::string TIdLogBase::RecordTime() const {
    return FLogTime ? IdLogDateTimeToStr(Now()) : std::string();
}

std::string TIdLogBase::PrepareData(const TIdBytes& ABuffer) {
    // Filtering and markers work on this copy; the transferred buffer stays as it is.
    std::string data = BytesToString(ABuffer);
    FilterData(data);
    return FReplaceCRLF ? ReplaceLineBreaks(data) : data;
}

std::string TIdLogBase::ReplaceLineBreaks(const std::string& AData) {
    std::string out;
    out.reserve(AData.size());
    for (size_t i = 0; i < AData.size(); ++i) {
        char c = AData[i];
        // CR LF is tested first so that a pair becomes one marker: "a", CR, LF, CR, "b" gives
        // "a<EOL><CR>b". A pair split across two buffers shows as "<CR>" in one record and "<LF>"
        // in the next.
        if (c == IdCR && i + 1 < AData.size() && AData[i + 1] == IdLF) {
            out += "<EOL>";
            ++i;
        } else if (c == IdCR) {
            out += "<CR>";
        } else if (c == IdLF) {
            out += "<LF>";
        } else {
            out += c;
        }
    }
    return out;
}

// --- TIdLogFile ----------------------------------------------------------------------------------

TIdLogFile::TIdLogFile(TComponent* AOwner) : TIdLogBase(AOwner) {}

TIdLogFile::~TIdLogFile() {
    if (FFile >= 0) ::close(FFile);
}

void TIdLogFile::Open() {
    std::lock_guard<std::mutex> lock(FFileLock);
    // The name is read only here, so a new Filename takes effect at the next activation.
    if (FFile < 0) FFile = OpenForAppend(FFilename);
}

void TIdLogFile::Close() {
    std::lock_guard<std::mutex> lock(FFileLock);
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
}

void TIdLogFile::LogStatus(const std::string& AText) {
    LogWriteString("Stat " + AText + std::string(IdEOL));
}

void TIdLogFile::LogReceivedData(const std::string& AText, const std::string& AData) {
    LogWriteString("Recv " + AText + ": " + AData + std::string(IdEOL));
}

void TIdLogFile::LogSentData(const std::string& AText, const std::string& AData) {
    LogWriteString("Sent " + AText + ": " + AData + std::string(IdEOL));
}

void TIdLogFile::LogWriteString(const std::string& AText) {
    std::lock_guard<std::mutex> lock(FFileLock);
    // A record that passed the active check just before a deactivation finds the descriptor closed
    // and is dropped.
    if (FFile >= 0) WriteAll(FFile, AText);
}

// --- TIdInterceptThrottler -----------------------------------------------------------------------

TIdInterceptThrottler::TIdInterceptThrottler(TComponent* AOwner) : TIdConnectionIntercept(AOwner) {}

// Overwrites both directions, so a differing rate for one direction must be set after this call.
void TIdInterceptThrottler::SetBitsPerSec(int32_t AValue) {
    FBitsPerSec = AValue;
    FRecvBitsPerSec = AValue;
    FSendBitsPerSec = AValue;
}

namespace {
// The time ABytes take at ABitsPerSec, in whole milliseconds.
uint32_t TransferMs(size_t ABytes, int32_t ABitsPerSec) {
    if (ABitsPerSec <= 0 || ABytes == 0) return 0;
    // Multiplied in 64 bits and rounded down: 1500 bytes at 64000 bits per second is 12000000 /
    // 64000, or 187 ms.
    uint64_t ms = uint64_t(ABytes) * 8u * 1000u / uint64_t(ABitsPerSec);
    // Capped because a plain cast would wrap to a shorter pause: 1000000 bytes at 1 bit per second
    // needs 8000000000 ms, more than 32 bits hold.
    return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}
} // namespace

void TIdInterceptThrottler::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    // Measured after the chain has run, so a buffer resized by an intercept is charged at its new
    // size.
    uint32_t ms = TransferMs(VBuffer.size(), FRecvBitsPerSec);
    if (ms > 0) Pause(ms);
}

void TIdInterceptThrottler::Send(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Send(VBuffer);
    uint32_t ms = TransferMs(VBuffer.size(), FSendBitsPerSec);
    if (ms > 0) Pause(ms);
}

void TIdInterceptThrottler::Pause(uint32_t AMilliseconds) {
    IndySleep(AMilliseconds);
}

// --- Server log intercepts -----------------------------------------------------------------------

TIdServerInterceptLogBase::TIdServerInterceptLogBase(TComponent* AOwner) : TIdServerIntercept(AOwner) {}

TOwned<TIdConnectionIntercept> TIdServerInterceptLogBase::Accept(TComponent* AConnection) {
    TOwned<TIdServerInterceptLogFileConnection> log(new TIdServerInterceptLogFileConnection(nullptr));
    // The server log must be set before Connect, or the "Connected." record would have nowhere to
    // go.
    log->SetServerInterceptLog(this);
    log->SetLogTime(FLogTime);
    log->SetReplaceCRLF(FReplaceCRLF);
    // The settings are copied, so later changes on the server log do not reach connections already
    // accepted.
    log->SetActive(FActive);
    if (AConnection) log->Connect(AConnection);
    return TOwned<TIdConnectionIntercept>(log.release());
}

void TIdServerInterceptLogBase::LogWriteString(const std::string& AText) {
    FLock.Enter();
    try {
        DoLogWriteString(AText);
    } catch (...) {
        FLock.Leave();
        throw;
    }
    FLock.Leave();
}

TIdServerInterceptLogFile::TIdServerInterceptLogFile(TComponent* AOwner)
    : TIdServerInterceptLogBase(AOwner) {}

TIdServerInterceptLogFile::~TIdServerInterceptLogFile() {
    if (FFile >= 0) ::close(FFile);
}

void TIdServerInterceptLogFile::DoLogWriteString(const std::string& AText) {
    // Runs under the lock taken by LogWriteString, so only one thread opens the file. If opening
    // throws, FFile stays negative and the next record tries again.
    if (FFile < 0) FFile = OpenForAppend(FFilename.empty() ? DefaultServerLogName() : FFilename);
    WriteAll(FFile, AText);
}

TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection(TComponent* AOwner)
    : TIdLogBase(AOwner) {
    FIsClient = false;
}

TIdServerInterceptLogFileConnection::~TIdServerInterceptLogFileConnection() {
    SetServerInterceptLog(nullptr);
}

void TIdServerInterceptLogFileConnection::SetServerInterceptLog(TIdServerInterceptLogBase* AValue) {
    // Also ends the destructor's call early when the server log was freed first and the pointer is
    // already null.
    if (AValue == FServerInterceptLog) return;
    if (TIdServerInterceptLogBase* old = FServerInterceptLog) {
        old->NotificationLock().Enter();
        RemoveFreeNotification(old);
        old->NotificationLock().Leave();
    }
    FServerInterceptLog = AValue;
    if (AValue) {
        AValue->NotificationLock().Enter();
        FreeNotification(AValue);
        AValue->NotificationLock().Leave();
    }
}

void TIdServerInterceptLogFileConnection::Notification(TComponent* AComponent, TOperation Operation) {
    // From then on WriteRecord drops its records and FilterData leaves the text alone.
    if (Operation == opRemove && AComponent && AComponent == FServerInterceptLog)
        FServerInterceptLog = nullptr;
    TIdLogBase::Notification(AComponent, Operation);
}

std::string TIdServerInterceptLogFileConnection::GetConnectionID() {
    // Gives null for a missing connection or one of another type, and each later step passes that
    // null on.
    auto* connection = dynamic_cast<TIdTCPConnection*>(FConnection);
    TIdIOHandlerSocket* socket = connection ? connection->Socket() : nullptr;
    TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
    if (!binding || binding->PeerIP().empty()) return "0.0.0.0:0";
    return binding->PeerIP() + ":" + IntToStr(binding->PeerPort());
}

void TIdServerInterceptLogFileConnection::WriteRecord(const std::string& ARecord) {
    if (FServerInterceptLog) FServerInterceptLog->LogWriteString(GetConnectionID() + " " + ARecord);
}

void TIdServerInterceptLogFileConnection::LogStatus(const std::string& AText) {
    WriteRecord("Stat " + AText + std::string(IdEOL));
}

void TIdServerInterceptLogFileConnection::LogReceivedData(const std::string& AText,
                                                          const std::string& AData) {
    WriteRecord("Recv " + AText + ": " + AData + std::string(IdEOL));
}

void TIdServerInterceptLogFileConnection::LogSentData(const std::string& AText, const std::string& AData) {
    WriteRecord("Sent " + AText + ": " + AData + std::string(IdEOL));
}

void TIdServerInterceptLogFileConnection::FilterData(std::string& AData) {
    // Called while the record is being prepared, outside the record lock, so an override that
    // shares state between connections needs its own locking.
    if (FServerInterceptLog) FServerInterceptLog->FilterData(AData);
}

} // namespace wyn
