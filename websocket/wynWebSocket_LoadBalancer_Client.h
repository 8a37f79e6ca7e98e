// The link of a server to its load balancer: a WebSocket client on the path "/wyn@load_balancer_client"
// that sends broadcasts and writes to a connection GUID in the balancer's framings and hands what the
// balancer forwards from other servers to four events.
//
// Four indexed locks keep each reused message object to one thread: 0 text sends, 1 binary sends, 2
// received binaries, 3 received texts. The events run on the link's read thread, inside the lock of
// their kind: a handler may send through the link (its lock is another one).
#pragma once

#include <functional>
#include <string>

#include "websocket/wynWebSocket_Client.h"
#include "websocket/wynWebSocket_LoadBalancer_Message.h"

namespace wyn {

class TwynWSLoadBalancerClient : public TwynWSClient {
public:
    using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
    using TOnWriteDataBinary = std::function<void(const std::string& aGuid, TStream* aStream)>;
    using TOnBroadCastText = std::function<void(const std::string& aText, const std::string& aChannel,
                                                const std::string& aProtocol, const std::string& aExclude,
                                                const std::string& aInclude)>;
    using TOnBroadCastBinary = std::function<void(
        TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
        const std::string& aExclude, const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming)>;

    // Events in neNoSync; the request path "/wyn@load_balancer_client".
    explicit TwynWSLoadBalancerClient(TComponent* aOwner);

    // Made on first read, owned by the link, reused for every message of their kind.
    TwynWSLoadBalancerMessage& MessageWriteText();
    TwynWSLoadBalancerMessage& MessageReadText();
    TwynWSLoadBalancerBinary& MessageWriteBinary();
    TwynWSLoadBalancerBinary& MessageReadBinary();

    // Data messages go whole and unfragmented; aSize and aStreaming never reach the wire. A header that
    // would not fit the three-digit prefix raises before anything is sent; every other failure (the
    // socket's) reaches the caller too. A memory stream keeps its prefixed form after the call; any other
    // stream is sent through a prefixed copy.
    using TwynWSClient::WriteData;
    void WriteData(const std::string& aGuid, const std::string& aMessage);
    void Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                   const std::string& Exclude, const std::string& Include);
    void WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
    void Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                   const std::string& Exclude, const std::string& Include, int32_t aSize,
                   TwsStreaming aStreaming);

    // The link reads whole messages only.
    void SetActive(bool Value) override;

    TOnWriteDataText OnWriteDataText;
    TOnBroadCastText OnBroadCastText;
    TOnBroadCastBinary OnBroadCastBinary;
    TOnWriteDataBinary OnWriteDataBinary;

protected:
    // Everything received is a data message; the base's message events are never raised. A message
    // that does not convert raises EConvertError into the read path, which ends the link.
    void OnClientMessageEvent(TwynWSConnection* aConnection, const std::string& aText) override;
    void OnClientBinaryEvent(TwynWSConnection* aConnection, TMemoryStream* aStream) override;
    void OnClientFragmentedEvent(TwynWSConnection* aConnection, TMemoryStream* aData, TOpcode aOpCode,
                                 bool aContinuation) override;

private:
    void SendBinary(TStream* aStream);

    TwynWSLoadBalancerMessage* FMessageWriteText = nullptr; // owned as components
    TwynWSLoadBalancerMessage* FMessageReadText = nullptr;
    TwynWSLoadBalancerBinary* FMessageWriteBinary = nullptr;
    TwynWSLoadBalancerBinary* FMessageReadBinary = nullptr;
};

} // namespace wyn
