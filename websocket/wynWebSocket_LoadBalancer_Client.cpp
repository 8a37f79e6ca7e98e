/*
 * Connects a server to its load balancer: outgoing texts and streams are framed by reused message
 * objects and written to the one connection, and incoming messages are unframed and handed to
 * event handlers. Each send fills its message object under the lock of its kind, lets it build the
 * frame and then writes. Receiving runs the other way, and whether a GUID is present decides
 * between the write event and the broadcast event. Messages that arrive through the fragment event
 * are routed into the same two receive methods.
 */
#include "websocket/wynWebSocket_LoadBalancer_Client.h"

#include <algorithm>
#include <memory>

#include "platform/rtl/Streams.h"

namespace wyn {

namespace {

// Upper limit for one CopyFrom call: a stream of 2500000 bytes is copied as 1048576, 1048576 and
// 402848.
constexpr int64_t kCopyBlock = 1048576;

// The whole stream from position 0 into aTarget, in blocks.
void CopyWhole(TStream* aSource, TMemoryStream& aTarget) {
    // Cleared before the null test, so a null source gives an empty target and not its old
    // content.
    aTarget.Clear();
    if (aSource == nullptr) return;
    aSource->SetPosition(0);
    for (int64_t left = aSource->Size(); left > 0;) {
        const int64_t n = aTarget.CopyFrom(aSource, std::min(left, kCopyBlock));
        // A source that delivers nothing would leave the remainder unchanged and the loop would
        // never end.
        if (n <= 0) break;
        left -= n;
    }
    aTarget.SetPosition(0);
}

} // namespace

TwynWSLoadBalancerClient::TwynWSLoadBalancerClient(TComponent* aOwner) : TwynWSClient(aOwner) {
    // Made here rather than on first read: the getters may then be called from any thread.
    FMessageWriteText = new TwynWSLoadBalancerMessage(this);
    FMessageReadText = new TwynWSLoadBalancerMessage(this);
    FMessageWriteBinary = new TwynWSLoadBalancerBinary(this);
    FMessageReadBinary = new TwynWSLoadBalancerBinary(this);
    SetNotifyEvents(neNoSync);
    Options().SetParameters("/wyn@load_balancer_client");
    // SetActive sets this again at activation, as the option may have been changed in between.
    Options().FragmentedMessages = frgOnlyBuffer;
}

TwynWSLoadBalancerMessage& TwynWSLoadBalancerClient::MessageWriteText() {
    return *FMessageWriteText;
}
TwynWSLoadBalancerMessage& TwynWSLoadBalancerClient::MessageReadText() {
    return *FMessageReadText;
}
TwynWSLoadBalancerBinary& TwynWSLoadBalancerClient::MessageWriteBinary() {
    return *FMessageWriteBinary;
}
TwynWSLoadBalancerBinary& TwynWSLoadBalancerClient::MessageReadBinary() {
    return *FMessageReadBinary;
}

void TwynWSLoadBalancerClient::SetActive(bool Value) {
    // Fragments would be read as whole data messages and cut the framing.
    if (Value) Options().FragmentedMessages = frgOnlyBuffer;
    // Comes last, so the base starts the link with the option already in place.
    TwynWSClient::SetActive(Value);
}

// --- Sending

void TwynWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
    // Held until the method returns, so it covers the shared message object and the write to the
    // connection.
    TwynLockHold hold(*this, TwynComponentLockIndex::BalancerTextSend);
    TwynWSLoadBalancerMessage& m = MessageWriteText();
    // Drops the channel and filters of an earlier Broadcast, which would otherwise travel in this
    // header.
    m.Clear();
    m.Guid = aGuid;
    m.Text = aMessage;
    // Framed before the connection is looked up: a header that is too long raises even while there
    // is no link.
    const std::string payload = m.Write();
    if (TwynWSConnectionPtr conn = Connection()) conn->WriteData(payload, 0, stmNone);
}

void TwynWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
    TwynLockHold hold(*this, TwynComponentLockIndex::BalancerTextSend);
    TwynWSLoadBalancerMessage& m = MessageWriteText();
    // Guid stays empty from here on, which is what marks the message as a broadcast.
    m.Clear();
    m.Text = aMessage;
    m.Channel = aChannel;
    m.Protocol = aProtocol;
    m.Exclude = Exclude;
    m.Include = Include;
    const std::string payload = m.Write();
    if (TwynWSConnectionPtr conn = Connection()) conn->WriteData(payload, 0, stmNone);
}

// The caller holds the binary send lock and has filled MessageWriteBinary. With a 36-byte GUID,
// 100 bytes of payload go out as 10 + 36 + 100 = 146 bytes.
void TwynWSLoadBalancerClient::SendBinary(TStream* aStream) {
    TwynWSLoadBalancerBinary& m = MessageWriteBinary();
    TwynWSConnectionPtr conn = Connection();
    if (auto* memory = dynamic_cast<TMemoryStream*>(aStream)) {
        // Prefixes the caller's own stream, even when there is no connection; passing the same
        // stream again would add a second prefix.
        m.Write(*memory);
        if (conn) conn->WriteData(memory, 0, stmNone);
        return;
    }
    TMemoryStream copy;
    // A null stream also ends up here and is framed as an empty payload.
    CopyWhole(aStream, copy);
    m.Write(copy);
    if (conn) conn->WriteData(&copy, 0, stmNone);
}

void TwynWSLoadBalancerClient::WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
    TwynLockHold hold(*this, TwynComponentLockIndex::BalancerBinarySend);
    TwynWSLoadBalancerBinary& m = MessageWriteBinary();
    m.Clear();
    m.Guid = aGuid;
    m.Size = aSize;
    m.Streaming = aStreaming;
    SendBinary(aStream);
}

void TwynWSLoadBalancerClient::Broadcast(TStream* aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
    TwynLockHold hold(*this, TwynComponentLockIndex::BalancerBinarySend);
    TwynWSLoadBalancerBinary& m = MessageWriteBinary();
    m.Clear();
    m.Channel = aChannel;
    m.Protocol = aProtocol;
    m.Exclude = Exclude;
    m.Include = Include;
    m.Size = aSize;
    m.Streaming = aStreaming;
    SendBinary(aStream);
}

// --- Receiving

void TwynWSLoadBalancerClient::OnClientMessageEvent(TwynWSConnection*, const std::string& aText) {
    TwynLockHold hold(*this, TwynComponentLockIndex::BalancerTextRead);
    TwynWSLoadBalancerMessage& m = MessageReadText();
    m.Clear();
    m.Read(aText);
    if (!m.Guid.empty()) {
        // The strings belong to the reused message object, so a handler must copy what it wants to
        // keep. Without this handler the message is dropped, not raised as a broadcast.
        if (OnWriteDataText) OnWriteDataText(m.Guid, m.Text);
    } else if (OnBroadCastText) {
        OnBroadCastText(m.Text, m.Channel, m.Protocol, m.Exclude, m.Include);
    }
}

void TwynWSLoadBalancerClient::OnClientBinaryEvent(TwynWSConnection*, TMemoryStream* aStream) {
    TwynLockHold hold(*this, TwynComponentLockIndex::BalancerBinaryRead);
    TMemoryStream copy;
    // Read cuts the prefix out of the stream it is given, so it works on a copy and the caller's
    // content stays whole.
    CopyWhole(aStream, copy);
    TwynWSLoadBalancerBinary& m = MessageReadBinary();
    m.Clear();
    m.Read(copy);
    if (!m.Guid.empty()) {
        // The stream is a local of this method and is gone once the handler returns.
        if (OnWriteDataBinary) OnWriteDataBinary(m.Guid, &copy);
    } else if (OnBroadCastBinary) {
        // Without a GUID the ten digits are still in the stream, with the position behind them: a
        // handler reads on from there and does not rewind.
        OnBroadCastBinary(&copy, m.Channel, m.Protocol, m.Exclude, m.Include, m.Size, m.Streaming);
    }
}

void TwynWSLoadBalancerClient::OnClientFragmentedEvent(TwynWSConnection* aConnection, TMemoryStream* aData,
                                                       TOpcode aOpCode, bool) {
    // No lock is taken here, because the method called below takes the one for its kind. Opcodes
    // other than text and binary are ignored.
    if (aOpCode == opText) {
        TMemoryStream copy;
        CopyWhole(aData, copy);
        const TBytes bytes = copy.ToBytes();
        OnClientMessageEvent(aConnection, std::string(bytes.begin(), bytes.end()));
    } else if (aOpCode == opBinary) {
        OnClientBinaryEvent(aConnection, aData);
    }
}

} // namespace wyn
