// SOCKS 4 (the client resolves the host), 4A (the proxy resolves it) and 5 (RFC 1928, with the user
// name and password method of RFC 1929 when Authentication asks for it) as a transparent proxy.
// The negotiation bypasses the IO handler's intercepts: it is binary and carries the proxy password,
// which must never reach a log.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdExceptions.h"

namespace wyn {

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

WYN_DECLARE_EXCEPTION(EIdSocksError, EIdException);
// The proxy answered with a refusal: its reply code is kept.
class EIdSocksRequestFailed : public EIdSocksError {
public:
    EIdSocksRequestFailed(std::string message, int replyCode)
        : EIdSocksError(std::move(message)), FReplyCode(replyCode) {}
    int ReplyCode() const noexcept { return FReplyCode; }

private:
    int FReplyCode = 0;
};
// No method both sides accept, or the user name and password were refused.
WYN_DECLARE_EXCEPTION(EIdSocksAuthError, EIdSocksError);
// The proxy's bytes are no SOCKS reply, or a name or credential does not fit the protocol.
WYN_DECLARE_EXCEPTION(EIdSocksProtocolError, EIdSocksError);

class TIdSocksInfo : public TIdCustomTransparentProxy {
public:
    explicit TIdSocksInfo(TComponent* AOwner = nullptr) : TIdCustomTransparentProxy(AOwner) {}

    // Enabled while Version is not svNoSocks; SetEnabled(false) sets svNoSocks.
    bool Enabled() const override { return Version != svNoSocks; }
    void SetEnabled(bool AValue) override;

    void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                 TIdIPVersion AIPVersion) override;

    TSocksVersion Version = svNoSocks;
    TSocksAuthentication Authentication = saNoAuthentication;

private:
    void ConnectSocks4(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                       bool AProxyResolves);
    void ConnectSocks5(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort);
};

} // namespace wyn
