// Socket-level vocabulary of the library: the option groups that socket components publish (keep-alive,
// log file, throttling, OpenSSL and SChannel choices, TLS settings, client certificate checks, proxy),
// and the connection and component bases every transport derives from.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Enumerations of the option groups.

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
// Where the OpenSSL libraries are looked for: the system's search, the executable's folder, LibPathCustom.
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks {
    oslsSymLinksDefault,
    oslsSymLinksLoadFirst,
    oslsSymLinksLoad,
    oslsSymLinksDontLoad
};
enum TwynSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TwynSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// ---------------------------------------------------------------------------------------------------
// Option groups. Each holds values only; Assign copies them from a group of its class (or a subclass)
// and raises EConvertError "Cannot assign a X to a Y" for anything else.

class TwynSocketKeepAlive : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    bool Enabled = false; // send TCP keep-alive probes
    int32_t Interval = 0; // ms between probes
    int32_t Time = 0;     // ms of idleness before the first probe
};

class TwynSocketLogFile : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    bool Enabled = false; // log the traffic into FileName
    std::string FileName; // the log file
};

class TwynSocketThrottle : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    int32_t BitsPerSec = 0; // the rate the transfer is held to
    bool Enabled = false;   // throttle the connection
};

class TwynSocketOpenSSL_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    TwsOpenSSLAPI APIVersion = oslAPI_1_0;                 // which library generation the binding loads
    std::string LibPathCustom;                             // folder used with oslpCustomPath
    TwsOpenSSLLibPath LibPath = oslpNone;                  // where the libraries are looked for
    TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault; // stored only; Assign leaves it alone
};

class TwynOpenSSLClient_Options : public TwynSocketOpenSSL_Options {};

class TwynSocketSChannel_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    TwynSChannelCertStoreName CertStoreName = scsnMY;               // store holding the certificate
    TwynSChannelCertStorePath CertStorePath = scspStoreCurrentUser; // user or machine stores
    std::string CertHash;                                           // selects the certificate
    std::string CipherList;                                         // the allowed ciphers
};

class TwynSChannelClient_Options : public TwynSocketSChannel_Options {};

// The settings every TLS user shares. Servers keep VerifyCertificate off, so clients need no certificate.
class TwynSocketTLS_Options_Base : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    std::string CertFile;                  // own certificate (PEM)
    std::string KeyFile;                   // its private key
    std::string Password;                  // the key's password
    std::string RootCertFile;              // trusted roots; empty: the platform's default roots
    bool VerifyCertificate = false;        // verify the peer's certificate
    int32_t VerifyDepth = 0;               // 0: the TLS library's default depth
    TwsTLSVersions Version = tlsUndefined; // the oldest version allowed; tlsUndefined: TLS 1.2 and newer
};

// A client's TLS settings: the server's certificate is verified unless the user switches it off.
class TwynSocketTLS_Options : public TwynSocketTLS_Options_Base {
public:
    TwynSocketTLS_Options();
    ~TwynSocketTLS_Options() override;
    TwynSocketTLS_Options(const TwynSocketTLS_Options&) = delete;
    TwynSocketTLS_Options& operator=(const TwynSocketTLS_Options&) = delete;

    void Assign(const TPersistent* Source) override;

    TwsTLSIOHandler IOHandler = iohOpenSSL; // OpenSSL or SChannel

    // Application protocols offered in the handshake; the writer copies the lines into the own list.
    TStringList& ALPNProtocols() { return *FALPNProtocols; }
    const TStringList& ALPNProtocols() const { return *FALPNProtocols; }
    void SetALPNProtocols(const TStringList& Value);

    // The nested groups stay owned by this group; the writers copy values into them.
    TwynOpenSSLClient_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
    const TwynOpenSSLClient_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
    void SetOpenSSL_Options(const TwynOpenSSLClient_Options& Value);
    TwynSChannelClient_Options& SChannel_Options() { return *FSChannel_Options; }
    const TwynSChannelClient_Options& SChannel_Options() const { return *FSChannel_Options; }
    void SetSChannel_Options(const TwynSChannelClient_Options& Value);

private:
    std::unique_ptr<TStringList> FALPNProtocols;
    std::unique_ptr<TwynOpenSSLClient_Options> FOpenSSL_Options;
    std::unique_ptr<TwynSChannelClient_Options> FSChannel_Options;
};

// How a server asks for client certificates.
class TwynSSL_Verify_Certificate_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    bool FailIfNoCertificate = false; // refuse a client that sends no certificate
    bool VerifyClientOnce = false;    // ask only in the first handshake
};

class TwynSocketProxy_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;

    bool Enabled = false;         // connect through the proxy
    std::string Host;             // proxy host
    std::string Password;         // proxy password
    int32_t Port = 0;             // proxy port
    TwsProxy ProxyType = pxyHTTP; // HTTP CONNECT or a SOCKS version
    std::string Username;         // proxy user
};

// ---------------------------------------------------------------------------------------------------
// Connection and component bases

enum TwsIPVersion { ipV4, ipV6 };
enum TwsTransport {
    trpUndefined,
    trpRFC6455,
    trpHixie76,
    trpFlash,
    trpSSE,
    trpTCP,
    trpHTTP,
    trpRFC8441,
    trpHTTP2,
    trpUDP,
    trpQUIC
};

// The number of indexed locks a connection or socket component carries besides its main lock.
constexpr int wynIndexedLockCount = 6;

class TwynSocketComponent_Base;

// One peer connection: a main lock and six indexed locks (what each guards is the subclasses' choice),
// its id, addresses and byte counters. Release it with Free/FreeAndNil (or the component's
// FreeConnection), never with a plain delete, so that Freed() reads true during the teardown.
class TwynSocketConnection_Base : public TObject {
public:
    TwynSocketConnection_Base();
    ~TwynSocketConnection_Base() override;
    TwynSocketConnection_Base(const TwynSocketConnection_Base&) = delete;
    TwynSocketConnection_Base& operator=(const TwynSocketConnection_Base&) = delete;

    // Marks the connection as being freed before anything else of the teardown runs.
    void BeforeDestruction() override;

    // Acquire/release the main lock or the lock with that index (0 to 5); a missing lock is skipped.
    // Callers hold them through TwynLockHold. The main lock: the connection's writes (one message's
    // frames and the compression state that made them), its id, and short state changes of the
    // subclasses; index meanings in TwynConnectionLockIndex.
    virtual void DoEnterCS();
    virtual void DoEnterCS(int aIndex);
    virtual void DoLeaveCS();
    virtual void DoLeaveCS(int aIndex);
    // Takes the main lock when it becomes free within aMilliseconds (a missing lock counts as taken);
    // tells whether it did. For callers that must not wait behind a writer stalled on its peer.
    bool DoTryEnterCS(int32_t aMilliseconds) { return !FCS || FCS->TryAcquireFor(aMilliseconds); }

    bool Active() { return GetActive(); }
    // The connection id: 32 upper-case hexadecimal digits, made on first read and kept.
    std::string Guid() { return GetGuid(); }
    std::string IP() { return GetIP(); }
    std::string LocalIP() { return GetLocalIP(); }
    int32_t LocalPort() { return GetLocalPort(); }
    int32_t Port() { return GetPort(); }
    TwsIPVersion IPVersion() { return GetIPVersion(); }

    int64_t RecBytes() const { return FRecBytes; }
    void SetRecBytes(int64_t Value) { FRecBytes = Value; }
    int64_t SendBytes() const { return FSendBytes; }
    void SetSendBytes(int64_t Value) { FSendBytes = Value; }
    TwsTransport Transport() const { return FTransport; }
    void SetTransport(TwsTransport Value) { FTransport = Value; }
    // Read by other threads while the reading thread writes it.
    bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
    virtual void SetDisconnected(bool Value) { FDisconnected.store(Value, std::memory_order_release); }
    // The last exception, kept as its own copy for reporting after the raising code has unwound;
    // null when none. Set it from a handler with std::current_exception().
    std::exception_ptr RawException() const { return FRawException; }
    void SetRawException(std::exception_ptr Value) { FRawException = std::move(Value); }
    // An object the application attaches; not owned.
    TObject* Data() const { return FData; }
    void SetData(TObject* Value) { FData = Value; }
    // True once the connection is being freed.
    bool Freed() const { return FFreed.load(std::memory_order_acquire); }

protected:
    virtual bool GetActive() = 0;
    virtual std::string GetGuid();
    virtual std::string GetIP() = 0;
    virtual std::string GetLocalIP() = 0;
    virtual int32_t GetLocalPort() = 0;
    virtual int32_t GetPort() = 0;
    virtual TwsIPVersion GetIPVersion() = 0;

    // The main lock (writes, compression state, the id) and the indexed locks (TwynConnectionLockIndex);
    // order in TwynLockHold.
    std::unique_ptr<TwynCriticalSection> FCS;
    std::array<std::unique_ptr<TwynCriticalSection>, wynIndexedLockCount> FCSArray;
    bool FIsInternal = false;
    std::once_flag FGuidOnce;
    std::string FGuid; // written once, under FGuidOnce
    int64_t FRecBytes = 0;
    int64_t FSendBytes = 0;
    std::string FIP;
    std::string FLocalIP;
    int32_t FLocalPort = 0;
    int32_t FPort = 0;
    TwsIPVersion FIPVersion = ipV4;
    TwsTransport FTransport = trpUndefined;
    std::atomic<bool> FDisconnected{false};
    std::exception_ptr FRawException;
    TObject* FData = nullptr;
    std::atomic<bool> FFreed{false};

    friend class TwynSocketComponent_Base;
};

// Holds a connection's main lock for a scope.
using TwynConnectionLock = TwynLockHold<TwynSocketConnection_Base>;

class TwynSocketConnection : public TwynSocketConnection_Base {};

// The root of the socket components: a main lock, six indexed locks and the event-delivery mode.
class TwynSocketComponent_Base : public TwynComponent_Base {
public:
    // NotifyEvents starts as DefaultNotifyEvents() says.
    explicit TwynSocketComponent_Base(TComponent* aOwner);
    ~TwynSocketComponent_Base() override;

    // The main lock: the component's timers and other members that several threads make or swap;
    // index meanings in TwynComponentLockIndex. Callers hold them through TwynLockHold.
    virtual void DoEnterCS();
    virtual void DoEnterCS(int aIndex);
    virtual void DoLeaveCS();
    virtual void DoLeaveCS(int aIndex);
    // The main lock exists; the lock with that index exists.
    virtual bool DoAssignedCS();
    virtual bool DoAssignedCS(int aIndex);

    // How the subclasses deliver events: on the socket thread, queued to the main thread, or on the
    // main thread while the socket thread waits.
    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
    virtual void SetNotifyEvents(TwsNotifyEvent aValue);

    // Marks the connection as freed, then frees it; null does nothing.
    virtual void FreeConnection(TwynSocketConnection_Base* aConnection);

protected:
    // The indexed locks (TwynComponentLockIndex) and the main lock (timers and members several threads
    // make or swap); never held while an application event runs.
    std::array<std::unique_ptr<TwynCriticalSection>, wynIndexedLockCount> FCSArray;
    std::unique_ptr<TwynCriticalSection> FCS;
    TwsNotifyEvent FNotifyEvents = neAsynchronous;
};

// The mode new socket components start with: the process-wide choice when one was set, else
// neAsynchronous in a program and neNoSync when the library's code runs inside a shared library (told
// at run time, since a build cannot know how its library will be linked).
TwsNotifyEvent DefaultNotifyEvents();
// Sets the process-wide choice for components made from now on; any thread.
void SetDefaultNotifyEvents(TwsNotifyEvent aValue);
// Back to the detected default.
void ClearDefaultNotifyEvents();

namespace detail {
// True when the library's code runs inside a shared library rather than in the program itself.
bool RunsInSharedLibrary();
} // namespace detail

} // namespace wyn
