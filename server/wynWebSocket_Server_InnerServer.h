// The inner HTTP server that accepts the server's TCP connections, and the events of the HTTP side
// (unknown authentication, TLS ports, forwarding).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "platform/net/IdCustomHTTPServer.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn {

using TwynWSUnknownAuthenticationEvent =
    std::function<void(TwynWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;

using TwynWSQuerySSLPortEvent = std::function<void(int32_t aPort, bool& aSSL)>;

// The application decides where a request goes: it sets Enabled and URL (and TLSOptions) on aForward.
using TwynWSBeforeForwardHTTPEvent = std::function<void(
    TwynWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo, TwynWSServerForwardHTTP* aForward)>;
// After a forward; E is the failure (null when the backend answered).
using TwynWSAfterForwardHTTPEvent =
    std::function<void(TwynWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                       TIdHTTPResponseInfo* AResponseInfo, const std::exception* E)>;

class TwynWSHTTPCustomServer : public TIdHTTPServer {
public:
    using TIdHTTPServer::TIdHTTPServer;

    TIdNotifyEvent OnStartup;
    TIdNotifyEvent OnShutdown;
    TwynWSQuerySSLPortEvent OnQuerySSLPort;
    // aSSL starts as true without a handler and false with one.
    virtual bool DoQuerySSLPort(int32_t aPort);
    // A TLS connection handler starts TLS exactly when the port speaks it; then OnConnect.
    void ContextConnected(TIdContext* AContext) override;
    // Also a completion-port TLS handler out of pass-through.
    bool IsSecureConnection(TIdContext* AContext) override;
    // The dispatcher's pass, and whether the connection is still open. A pass reads the socket itself
    // and, on a thread per connection, waits on it when nothing is buffered, so a peer's close shows in
    // its own read: the zero-wait probe of the socket after every pass (a system call per message) is
    // left out.
    bool DoExecute(TIdContext* AContext) override;
    using TIdCustomHTTPServer::SchedulerIsIO;

protected:
    void Startup() override;
    void Shutdown() override;
};

} // namespace wyn
