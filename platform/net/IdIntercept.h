// Connection intercepts: objects between an IO handler and its transport that see (and may change)
// every buffer sent and received, as plaintext above any TLS layer. Intercepts chain: each one's
// Intercept is the next one nearer the wire, so Send runs outside-in and Receive inside-out.
// The log intercepts turn buffers into text records; the throttler holds a transfer rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/net/IdComponent.h"
#include "platform/net/IdGlobal.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

using TIdInterceptStreamEvent = std::function<void(TObject* ASender, TIdBytes& VBuffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
public:
    explicit TIdConnectionIntercept(TComponent* AOwner = nullptr);
    ~TIdConnectionIntercept() override;

    // The connection (a TIdTCPConnection) is attached: remembered, OnConnect, then the next intercept.
    virtual void Connect(TComponent* AConnection);
    // The connection is going: the next intercept, OnDisconnect, then forgotten.
    virtual void Disconnect();
    // A received buffer: the next intercept (nearer the wire) first, then OnReceive.
    virtual void Receive(TIdBytes& VBuffer);
    // A buffer to send: OnSend first, then the next intercept.
    virtual void Send(TIdBytes& VBuffer);

    // The next intercept, nearer the wire; not owned (cleared when it is freed). A chain that would
    // come back to this intercept raises EIdInterceptCircularLink.
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    void SetIntercept(TIdConnectionIntercept* AValue);
    TComponent* Connection() const { return FConnection; }
    // True for a client-side intercept, false for one a server made for an accepted connection.
    bool IsClient() const { return FIsClient; }

    TIdNotifyEvent OnConnect;
    TIdNotifyEvent OnDisconnect;
    TIdInterceptStreamEvent OnReceive;
    TIdInterceptStreamEvent OnSend;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    TIdConnectionIntercept* FIntercept = nullptr;
    TComponent* FConnection = nullptr;
    bool FIsClient = true;
};

// The local date-time text of log records: "yyyy-mm-dd hh:nn:ss".
std::string IdLogDateTimeToStr(TDateTime AValue);

// The log intercept base. While Active, every buffer becomes a record: its bytes one character per
// byte, passed through FilterData, then (ReplaceCRLF) CR LF, CR and LF shown as "<EOL>", "<CR>" and
// "<LF>"; the time text is the local date-time (empty without LogTime). Connect and Disconnect log
// the status texts "Connected." and "Disconnected.".
class TIdLogBase : public TIdConnectionIntercept {
public:
    explicit TIdLogBase(TComponent* AOwner = nullptr);
    // Deactivates (Close) before the object goes.
    void BeforeDestruction() override;

    bool Active() const { return FActive; }
    // Activating runs Open, deactivating Close; Open's errors propagate and leave it inactive.
    void SetActive(bool AValue);
    bool LogTime() const { return FLogTime; }
    void SetLogTime(bool AValue) { FLogTime = AValue; }
    bool ReplaceCRLF() const { return FReplaceCRLF; }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

    void Connect(TComponent* AConnection) override;
    void Disconnect() override;
    void Receive(TIdBytes& VBuffer) override;
    void Send(TIdBytes& VBuffer) override;

protected:
    virtual void Open() {}
    virtual void Close() {}
    // The record builders. AText is the time text, AData the prepared data.
    virtual void LogStatus(const std::string& AText) = 0;
    virtual void LogReceivedData(const std::string& AText, const std::string& AData) = 0;
    virtual void LogSentData(const std::string& AText, const std::string& AData) = 0;
    // Rewrites a buffer's raw text before line breaks become markers (masking goes here).
    virtual void FilterData(std::string& /*AData*/) {}
    // The time text for a record made now: the local date-time, or empty without LogTime.
    std::string RecordTime() const;
    // FilterData, then the line-break markers when ReplaceCRLF.
    std::string PrepareData(const TIdBytes& ABuffer);
    static std::string ReplaceLineBreaks(const std::string& AData);

    std::atomic<bool> FActive{false}; // read on the transfer threads
    bool FLogTime = true;
    bool FReplaceCRLF = true;
};

// Writes the records into Filename: "Recv "/"Sent ", the time, ": ", the data, CR LF; "Stat ", the
// text, CR LF. The file is opened for appending (created when missing) on activation, closed on
// deactivation. Opening fails with EFCreateError, writing with EWriteError.
class TIdLogFile : public TIdLogBase {
public:
    explicit TIdLogFile(TComponent* AOwner = nullptr);
    ~TIdLogFile() override;
    const std::string& Filename() const { return FFilename; }
    void SetFilename(const std::string& AValue) { FFilename = AValue; }

protected:
    void Open() override;
    void Close() override;
    void LogStatus(const std::string& AText) override;
    void LogReceivedData(const std::string& AText, const std::string& AData) override;
    void LogSentData(const std::string& AText, const std::string& AData) override;
    // The record writer: the record's bytes as they are, in one write.
    virtual void LogWriteString(const std::string& AText);

    std::string FFilename;
    std::mutex FFileLock; // guards the descriptor against a deactivation on another thread
    int FFile = -1;
};

// Holds a connection to BitsPerSec by sleeping after each buffer for the time it takes at that rate
// (0: no limit). RecvBitsPerSec and SendBitsPerSec set one direction; BitsPerSec sets both.
class TIdInterceptThrottler : public TIdConnectionIntercept {
public:
    explicit TIdInterceptThrottler(TComponent* AOwner = nullptr);
    void Receive(TIdBytes& VBuffer) override;
    void Send(TIdBytes& VBuffer) override;

    int32_t BitsPerSec() const { return FBitsPerSec; }
    void SetBitsPerSec(int32_t AValue);
    int32_t RecvBitsPerSec() const { return FRecvBitsPerSec; }
    void SetRecvBitsPerSec(int32_t AValue) { FRecvBitsPerSec = AValue; }
    int32_t SendBitsPerSec() const { return FSendBitsPerSec; }
    void SetSendBitsPerSec(int32_t AValue) { FSendBitsPerSec = AValue; }

protected:
    // The pause after a buffer; a test double may record instead of sleeping.
    virtual void Pause(uint32_t AMilliseconds);

    int32_t FBitsPerSec = 0, FRecvBitsPerSec = 0, FSendBitsPerSec = 0;
};

// --- Server side: one server intercept gives every accepted connection its own intercept.

class TIdServerIntercept : public TIdBaseComponent {
public:
    explicit TIdServerIntercept(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
    virtual void Init() {}
    // A new intercept for an accepted connection (a TIdTCPConnection); the caller owns it.
    virtual TOwned<TIdConnectionIntercept> Accept(TComponent* AConnection) = 0;
};

// A server log: every per-connection intercept writes its records through LogWriteString, which
// serialises them with the server's lock. Records carry the peer as "IP:port " first ("0.0.0.0:0"
// when unknown).
class TIdServerInterceptLogBase : public TIdServerIntercept {
public:
    explicit TIdServerInterceptLogBase(TComponent* AOwner = nullptr);

    bool Active() const { return FActive; }
    void SetActive(bool AValue) { FActive = AValue; }
    bool LogTime() const { return FLogTime; }
    void SetLogTime(bool AValue) { FLogTime = AValue; }
    bool ReplaceCRLF() const { return FReplaceCRLF; }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

    // A TIdServerInterceptLogFileConnection bound to this server log, with its LogTime and ReplaceCRLF,
    // active when this one is, and already told about AConnection (its Connect has run).
    TOwned<TIdConnectionIntercept> Accept(TComponent* AConnection) override;
    // Under the lock: DoLogWriteString (released whatever happens).
    virtual void LogWriteString(const std::string& AText);
    // The per-connection intercepts pass each buffer's raw text through here (masking goes here).
    virtual void FilterData(std::string& /*AData*/) {}
    // Held while a per-connection intercept joins or leaves this log's free-notification list: those
    // come and go on the connections' own threads.
    TIdCriticalSection& NotificationLock() { return FLock; }

protected:
    virtual void DoLogWriteString(const std::string& AText) = 0;

    TIdCriticalSection FLock;
    bool FActive = false;
    bool FLogTime = true;
    bool FReplaceCRLF = true;
};

// Writes the server's records into Filename, opened for appending on the first record; without a file
// name, the executable's path with the extension ".log".
class TIdServerInterceptLogFile : public TIdServerInterceptLogBase {
public:
    explicit TIdServerInterceptLogFile(TComponent* AOwner = nullptr);
    ~TIdServerInterceptLogFile() override;
    const std::string& Filename() const { return FFilename; }
    void SetFilename(const std::string& AValue) { FFilename = AValue; }

protected:
    void DoLogWriteString(const std::string& AText) override;

    std::string FFilename;
    int FFile = -1;
};

// The intercept of one accepted connection: records go to the server log with the peer address.
class TIdServerInterceptLogFileConnection : public TIdLogBase {
public:
    explicit TIdServerInterceptLogFileConnection(TComponent* AOwner = nullptr);
    // Leaves the server log's list under its lock (the base destructor would do it unguarded).
    ~TIdServerInterceptLogFileConnection() override;
    // Not owned; cleared when the server log is freed.
    TIdServerInterceptLogBase* ServerInterceptLog() const { return FServerInterceptLog; }
    void SetServerInterceptLog(TIdServerInterceptLogBase* AValue);

protected:
    void LogStatus(const std::string& AText) override;
    void LogReceivedData(const std::string& AText, const std::string& AData) override;
    void LogSentData(const std::string& AText, const std::string& AData) override;
    void FilterData(std::string& AData) override;
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // The peer as "IP:port", "0.0.0.0:0" when the connection or its binding is unknown.
    virtual std::string GetConnectionID();
    void WriteRecord(const std::string& ARecord);

    TIdServerInterceptLogBase* FServerInterceptLog = nullptr;
};

} // namespace wyn
