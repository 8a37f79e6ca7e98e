// A transparent proxy of a socket IO handler: while Enabled, the handler connects to Host:Port and
// has the proxy run its negotiation there, so that the connection then reaches the handler's own Host
// and Port through the proxy (an HTTP CONNECT tunnel, SOCKS). TLS, when any, starts afterwards over
// the tunnel. The negotiation runs on the connecting thread.
#pragma once

#include <string>

#include "platform/net/IdComponent.h"
#include "platform/net/IdGlobal.h"

namespace wyn {

class TIdIOHandler;

class TIdCustomTransparentProxy : public TIdComponent {
public:
    explicit TIdCustomTransparentProxy(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}

    virtual bool Enabled() const { return FEnabled; }
    virtual void SetEnabled(bool AValue) { FEnabled = AValue; }

    // Over AIOHandler, already connected to Host:Port, asks the proxy for a connection to AHost:APort.
    // A refusal raises the proxy's exception (the handler then closes).
    virtual void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                         TIdIPVersion AIPVersion) = 0;

    std::string Host;
    TIdPort Port = 0;
    std::string Username;
    std::string Password;
    TIdIPVersion IPVersion = ID_DEFAULT_IP_VERSION;

protected:
    bool FEnabled = false;
};

} // namespace wyn
