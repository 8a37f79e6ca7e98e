// The common base of the WebSocket client and server components: sub-protocol objects and one API object
// that a connection's events reach before (or instead of) the component's own; the heartbeat,
// heartbeat-timeout and watchdog timers (their events are the client's and server's); the sending of
// queued messages; the handshake event; and the component's option groups.
//
// Routing runs on the reporting thread; each protocol or API object then delivers in its own mode, which
// the component gives it at registration. Timers are stopped in BeforeDestruction (release components
// with Free), before the derived parts that their events call are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/wynBase_Classes.h"
#include "websocket/wynWebSocket_Component_Base.h"
#include "websocket/wynWebSocket_Extensions.h"
#include "websocket/wynWebSocket_Options.h"

namespace wyn {

// The broker's own sub-protocol: no "." or ",", which the protocol-list syntax uses.
constexpr const char* wynDefaultBrokerProtocol = "wyn";

enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

using TwynWSRawMessageEvent =
    std::function<void(TwynWSConnection* Connection, const std::string& Text, bool& Handled)>;

class TwynWSComponent;

// A sub-protocol object: a connection that negotiated Protocol (or Guid + "." + Protocol; Protocol may
// be a comma list of names) sends its events here.
class TwynWSProtocol : public TwynWSComponent_Base {
public:
    explicit TwynWSProtocol(TComponent* aOwner, const std::string& aProtocol = {})
        : TwynWSComponent_Base(aOwner), FProtocol(aProtocol) {}
    const std::string& Protocol() const { return FProtocol; }
    std::string Guid;
    TwsProtocolMessage MsgType = msgText;
    TwynWSRawMessageEvent OnRawMessage;

    // Hooks for sub-protocol classes; nothing here.
    // A server's or client's RegisterProtocol(object) asks the object to attach itself to that component
    // (null: detach). A plain object ignores it: register it by name, or use a server-side or client-side
    // protocol class.
    virtual void DoAttach(TwynWSComponent*) {}
    // An HTTP POST to this sub-protocol with the path after its name; the answer text is sent as given.
    virtual void DoHTTPPost(TwynWSConnection*, const std::string& /*aPath*/, std::string& /*aAnswer*/,
                            const std::string& /*aBody*/) {}
    // True when the object keeps the connection alive itself, so the client's heartbeat sends no ping.
    virtual bool TakesHeartBeat(TwynWSConnection*) { return false; }

    // Raises OnRawMessage with Handled false; gives Handled.
    virtual bool DoRawMessage(TwynWSConnection* Connection, const std::string& Text);
    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    // The component that routes to this object; connections freed here are released there.
    TwynWSComponent_Base* Router = nullptr;

protected:
    void DoReleaseConnection(TwynWSConnection* aConnection) override;
    std::string FProtocol;
};

// The API object: sees the connections that negotiated no sub-protocol. With RawMessages the component
// raises its own events too.
class TwynWSAPI : public TwynWSComponent_Base {
public:
    using TwynWSComponent_Base::TwynWSComponent_Base;
    bool RawMessages = false;
    // Sees the raw text while RawMessages is true; false here.
    virtual bool DoRawMessage(TwynWSConnection*, const std::string&) { return false; }
    // The component that routes to this object; connections freed here are released there.
    TwynWSComponent_Base* Router = nullptr;

protected:
    void DoReleaseConnection(TwynWSConnection* aConnection) override;
};

// An HTTP request handed to an API object, and its answer.
class TwynHTTPRequest : public TObject {
public:
    std::string Content, Document, Method, QueryParams;
};
class TwynHTTPResponse : public TObject {
public:
    int32_t Code = 0;
    std::string Content, ContentType;
};

class TwynWSHeartBeat_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = false;   // ping the peer regularly
    int32_t Interval = 300; // seconds between pings
    int32_t Timeout = 0;    // seconds a pong may be late; 0: not checked
};

class TwynWSComponent : public TwynWSComponent_Base {
public:
    explicit TwynWSComponent(TComponent* aOwner);
    ~TwynWSComponent() override;
    // Stops and frees the timers.
    void BeforeDestruction() override;

    TwynWSSpecifications& Specifications();
    void SetSpecifications(const TwynWSSpecifications& Value) { Specifications().Assign(&Value); }
    TwynWSLogFile& LogFile();
    void SetLogFile(const TwynWSLogFile& Value) { LogFile().Assign(&Value); }
    TwynWSHeartBeat_Options& HeartBeat() { return *FHeartBeat; }
    void SetHeartBeat(const TwynWSHeartBeat_Options& Value) { FHeartBeat->Assign(&Value); }
    TwynTCPKeepAlive& TCPKeepAlive() { return *FTCPKeepAlive; }
    void SetTCPKeepAlive(const TwynTCPKeepAlive& Value) { FTCPKeepAlive->Assign(&Value); }
    TwynWSExtensions& Extensions();
    void SetExtensions(const TwynWSExtensions& Value) { Extensions().Assign(&Value); }
    TwynWSHandshakeEvent OnHandshake;

    // --- Sub-protocols and the API.
    virtual bool MatchesProtocol(const std::string& aProtocol, TwynWSProtocol* aObject);
    virtual void AddProtocol(TwynWSProtocol* aObject);
    // A protocol object owned by the component, with the component's seven handlers; once per name.
    virtual void DoRegisterProtocol(const std::string& aProtocol);
    virtual void ExtractProtocol(TwynWSProtocol* aObject);
    // Takes out and frees every object registered under exactly this name.
    virtual void DoUnRegisterProtocol(const std::string& aProtocol);
    virtual void RegisterAPI(TwynWSAPI* aObject);
    virtual void UnRegisterAPI(TwynWSAPI* aObject);
    TwynWSAPI* API() const { return FAPI; }
    // The registered protocol objects, in order of registration (a copy).
    std::vector<TwynWSProtocol*> ProtocolObjects();
    // The sub-protocols a handshake offers or accepts, as comma text, the broker's first.
    void GetProtocolsList(std::string& aList);

    // --- Timers (their events belong to the client and server).
    virtual void DoHeartBeatTimeoutTimer(TObject* Sender) = 0;
    virtual void DoHeartBeatTimeoutException(TObject* Sender, const Exception& E) = 0;
    virtual void DoHeartBeatTimer(TObject* Sender) = 0;
    virtual void DoHeartBeatException(TObject* Sender, const Exception& E) = 0;
    virtual TwynWSWatchDog_Options& GetWatchDog() = 0;
    virtual void DoWatchDogTimer(TObject* Sender);
    virtual void DoWatchDogException(TObject* Sender, const Exception& E) = 0;
    // Start (again, also after a stop) when enabled and the interval is above 0; stop.
    virtual void StartHeartBeat();
    virtual void StopHeartBeat();
    virtual void StartHeartBeatTimeout();
    virtual void StopHeartBeatTimeout();
    virtual void StartWatchDog();
    // Frees the watchdog timer (deferred when called from its own event).
    virtual void StopWatchDog();
    TwynTimer* HeartBeatTimer() const { return FHeartBeatTimer; }
    TwynTimer* HeartBeatTimeoutTimer() const { return FHeartBeatTimeoutTimer; }
    TwynTimer* WatchDogTimer() const { return FWatchDogTimer; }
    int32_t WatchDogAttempts() const { return FWatchDogAttempts; }
    void SetNotifyEvents(TwsNotifyEvent aValue) override;

    // Sends what the connection's queues hold, level 0 first, each item once; nothing while the connection
    // is not enabled (the items stay).
    virtual void DoWriteQueuedMessages(TwynWSConnection* Connection);

    // --- Handshake: OnHandshake with the connection's HeadersResponse, on the main thread unless neNoSync
    // (the reporter waits).
    virtual void DoEventHandshake(TwynWSConnection* Connection, TStringList& Headers);
    virtual void DoNotifyHandshake(TwynWSConnection* Connection);

    // --- Routing to protocol objects and the API.
    void DoNotifyConnect(TwynWSConnection* Connection) override;
    void DoNotifyDisconnect(TwynWSConnection* Connection) override;
    void DoNotifyMessage(TwynWSConnection* Connection) override;
    void DoNotifyBinary(TwynWSConnection* Connection) override;
    void DoNotifyFragmented(TwynWSConnection* Connection, TStream* Data, TOpcode OpCode,
                            bool Continuation) override;
    void DoNotifyError(TwynWSConnection* Connection) override;
    void DoNotifyException(TwynWSConnection* Connection) override;
    using TwynWSComponent_Base::DoNotifyException;

protected:
    // Counted on the timer thread, read and reset by connects on other threads.
    std::atomic<int32_t> FWatchDogAttempts{0};

private:
    // The protocol objects a connection's sub-protocol matches (all of them, or the first).
    std::vector<TwynWSProtocol*> Matching(TwynWSConnection* Connection, bool aFirstOnly);
    TwynTimer* NewTimer(const char* aName, std::function<void(TObject*)> aOnTimer,
                        TwynTimerOnException aOnException);
    void StopTimers();

    std::vector<TwynWSProtocol*> FProtocolObjectList; // not owned
    std::vector<std::unique_ptr<TwynWSProtocol, FreeDeleter>> FOwnedProtocols;
    TwynWSAPI* FAPI = nullptr;
    std::unique_ptr<TwynWSSpecifications> FSpecifications;
    std::unique_ptr<TwynWSLogFile> FLogFile;
    std::unique_ptr<TwynWSHeartBeat_Options> FHeartBeat;
    TwynTimer* FHeartBeatTimeoutTimer = nullptr;
    TwynTimer* FHeartBeatTimer = nullptr;
    std::unique_ptr<TwynTCPKeepAlive> FTCPKeepAlive;
    TwynTimer* FWatchDogTimer = nullptr;
    std::unique_ptr<TwynWSExtensions> FExtensions;
    std::unique_ptr<TwynThreadList> FSyncHandshake;
};

} // namespace wyn
