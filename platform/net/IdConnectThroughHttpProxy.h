// The HTTP CONNECT tunnel (RFC 9110 section 9.3.6) as a transparent proxy: "CONNECT host:port", with
// Basic proxy credentials when Username is set; any 2xx answer opens the tunnel. The request passes
// through the IO handler's intercepts like any other bytes (log files mask Proxy-Authorization).
#pragma once

#include <string>

#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdExceptions.h"

namespace wyn {

// The proxy refused or answered something that is no HTTP: the status code (0 for no answer) and the
// proxy's status line or the reason.
class EIdHTTPProxyError : public EIdException {
public:
    EIdHTTPProxyError(std::string message, int errorCode)
        : EIdException(std::move(message)), FErrorCode(errorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode = 0;
};

class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
public:
    explicit TIdConnectThroughHttpProxy(TComponent* AOwner = nullptr) : TIdCustomTransparentProxy(AOwner) {}

    // Raises EIdHTTPProxyError "Proxy error: " + the status line for an answer other than 2xx.
    void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                 TIdIPVersion AIPVersion) override;
};

} // namespace wyn
