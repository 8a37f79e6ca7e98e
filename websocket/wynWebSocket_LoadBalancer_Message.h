// The messages of the link between a server and its load balancer.
//
// Data messages: a text message is "NNN" (the JSON header's length in UTF-16 units, three digits), the
// header {"guid","channel","protocol","include","exclude"} and the message text; a binary message is the
// GUID's byte count as ten digits, the GUID and the payload. Control messages are one JSON object whose
// first member is "method". Readers take outside input: whatever they cannot convert (a prefix that is
// not a number, a header that is not JSON or lacks a member, a value of the wrong kind) raises
// EConvertError. One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "websocket/wynWebSocket_Classes.h"

namespace wyn {

// The three-digit prefix has no room for a longer header.
constexpr int32_t wynLoadBalancerMaxHeaderLength = 999;
constexpr const char* wynLoadBalancerMethodClientConnection = "wyn@lb@client@connection";
constexpr const char* wynLoadBalancerMethodServerBinding = "wyn@lb@server@binding";
constexpr const char* wynLoadBalancerMethodServerData = "wyn@lb@server@data";
constexpr const char* wynLoadBalancerServerReady = "wyn@lb@server@ready";

class TwynWSLoadBalancerMessage : public TComponent {
public:
    explicit TwynWSLoadBalancerMessage(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
    std::string Channel, Exclude, Guid, Include, Protocol, Text;
    void Clear();
    // EConvertError as above; the properties are only changed when the whole message converts.
    void Read(const std::string& aMessage);
    // Exception when the header would exceed wynLoadBalancerMaxHeaderLength units.
    std::string Write() const;
};

class TwynWSLoadBalancerBinary : public TComponent {
public:
    explicit TwynWSLoadBalancerBinary(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
    std::string Channel, Exclude, Guid, Include, Protocol;
    int32_t Size = 0;                 // filled by the sender, never written
    TwsStreaming Streaming = stmNone; // likewise
    void Clear();
    // Takes the GUID; with one, the stream then holds only the payload (position 0); without (ten digits
    // that are not a positive number), the stream keeps everything, positioned behind the digits.
    void Read(TMemoryStream& aStream);
    // Rewrites the stream as prefix, GUID and its previous content, position 0.
    void Write(TMemoryStream& aData) const;
};

class TwynWSLoadBalancerClientConnection : public TComponent {
public:
    explicit TwynWSLoadBalancerClientConnection(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
    bool Active = false;
    std::string Channel, IP, Guid, Protocol;
    void Assign(const TPersistent* Source) override;
    void Clear();
    void Read(const std::string& aMessage);
    std::string Write() const;
};

class TwynWSLoadBalancerServerBinding : public TComponent {
public:
    explicit TwynWSLoadBalancerServerBinding(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
    std::string Host;
    int32_t Port = 0;
    bool SSL = false;
    void Assign(const TPersistent* Source) override;
    void Clear();
    void Read(const std::string& aMessage);
    std::string Write() const;
};

class TwynWSLoadBalancerServerData : public TComponent {
public:
    explicit TwynWSLoadBalancerServerData(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
    std::string Guid;
    void Assign(const TPersistent* Source) override;
    void Clear();
    void Read(const std::string& aMessage);
    std::string Write() const;
};

} // namespace wyn
