#include "websocket/wynWebSocket_LoadBalancer_Message.h"

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynJSON.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// A parsed document released on every path.
class TParsed {
public:
    explicit TParsed(std::string_view aText) : FDoc(CreateJSONInstance()) { FDoc->Read(aText); }
    TParsed(const TParsed&) = delete;
    TParsed& operator=(const TParsed&) = delete;
    ~TParsed() { FreeJSONInstance(FDoc); }

    // The member's value; a missing member or one that holds an object or list does not convert.
    TwynJSONValue Member(const char* aName) { return Node(aName)->Value(); }
    // The message's field is the decoded text, so that what one side writes the other reads back the
    // same.
    std::string Text(const char* aName) {
        IwynObjectJSON node = Node(aName);
        try {
            return node->ValueAsText();
        } catch (const Exception& e) {
            throw EConvertError(Format("Member \"%s\": %s", {aName, e.Message()}));
        }
    }

private:
    // A member that holds a value; a missing member or one that holds an object or list does not convert.
    IwynObjectJSON Node(const char* aName) {
        IwynObjectJSON node = FDoc->GetNode(aName);
        if (!node) throw EConvertError(Format("Missing member \"%s\"", {aName}));
        const TwynJSONtype kind = node->JSONType();
        if (kind == wynJSONObject || kind == wynJSONList)
            throw EConvertError(Format("Member \"%s\" is not a value", {aName}));
        return node;
    }

    IwynJSON FDoc;
};

// A document built member by member, whose text is taken once.
class TBuilt {
public:
    TBuilt() : FDoc(CreateJSONInstance()) {}
    TBuilt(const TBuilt&) = delete;
    TBuilt& operator=(const TBuilt&) = delete;
    ~TBuilt() { FreeJSONInstance(FDoc); }
    IwynJSONIntf* operator->() { return FDoc.get(); }
    std::string Text() const { return FDoc->Text(); }
    // A text member always in quotes: the model writes a text beginning with "{" or "[" as nested
    // JSON, so a channel or GUID chosen that way would change the message's shape for the receiver.
    void AddText(const std::string& aName, const std::string& aValue) {
        IwynObjectJSON member = FDoc->AddPair(aName, EscapeJSONString(aValue, jekAll));
        if (auto* m = dynamic_cast<TwynObjectJSON*>(member.get())) m->SetQuoted(true);
    }

private:
    IwynJSON FDoc;
};

} // namespace

// --- Text data message

void TwynWSLoadBalancerMessage::Clear() {
    Channel.clear();
    Exclude.clear();
    Guid.clear();
    Include.clear();
    Protocol.clear();
    Text.clear();
}

std::string TwynWSLoadBalancerMessage::Write() const {
    TBuilt doc;
    doc.AddText("guid", Guid);
    doc.AddText("channel", Channel);
    doc.AddText("protocol", Protocol);
    doc.AddText("include", Include);
    doc.AddText("exclude", Exclude);
    const std::string header = doc.Text();
    const size_t units = Utf16Length(header);
    // A longer header would overrun its prefix and shift the framing for the receiver.
    if (units > size_t(wynLoadBalancerMaxHeaderLength))
        throw Exception(Format("Load balancer message header too long: %d characters.", {int64_t(units)}));
    return Format("%.3d", {int64_t(units)}) + header + Text;
}

void TwynWSLoadBalancerMessage::Read(const std::string& aMessage) {
    // "NNN" header text; lengths count UTF-16 units.
    const int32_t n = StrToInt(Utf16Copy(aMessage, 1, 3));
    if (n < 0) throw EConvertError(Format("'%d' is not a valid header length", {int64_t(n)}));
    const size_t headerStart = Utf16UnitToByteOffset(aMessage, 3);
    const size_t headerEnd = Utf16UnitToByteOffset(aMessage, 3 + size_t(n));
    if (Utf16Length(std::string_view(aMessage).substr(0, headerEnd)) != 3 + size_t(n))
        throw EConvertError("Load balancer message shorter than its header");
    TParsed doc(std::string_view(aMessage).substr(headerStart, headerEnd - headerStart));
    std::string guid = doc.Text("guid"), channel = doc.Text("channel"), protocol = doc.Text("protocol"),
                include = doc.Text("include"), exclude = doc.Text("exclude");
    Guid = std::move(guid);
    Channel = std::move(channel);
    Protocol = std::move(protocol);
    Include = std::move(include);
    Exclude = std::move(exclude);
    Text = aMessage.substr(headerEnd);
}

// --- Binary data message

void TwynWSLoadBalancerBinary::Clear() {
    Channel.clear();
    Exclude.clear();
    Guid.clear();
    Include.clear();
    Protocol.clear();
    Size = 0;
    Streaming = stmNone;
}

void TwynWSLoadBalancerBinary::Write(TMemoryStream& aData) const {
    PrefixStreamWithText(Guid, &aData);
}

void TwynWSLoadBalancerBinary::Read(TMemoryStream& aStream) {
    aStream.SetPosition(0);
    std::string guid;
    ExtractStreamPrefixText(&aStream, guid);
    Guid = std::move(guid);
}

// --- Control messages

void TwynWSLoadBalancerClientConnection::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSLoadBalancerClientConnection*>(Source)) {
        Active = src->Active;
        Channel = src->Channel;
        IP = src->IP;
        Guid = src->Guid;
        Protocol = src->Protocol;
        return;
    }
    TComponent::Assign(Source);
}

void TwynWSLoadBalancerClientConnection::Clear() {
    Active = false;
    Channel.clear();
    IP.clear();
    Guid.clear();
    Protocol.clear();
}

std::string TwynWSLoadBalancerClientConnection::Write() const {
    TBuilt doc;
    doc->AddPair("method", wynLoadBalancerMethodClientConnection);
    doc->AddPair("active", Active);
    doc.AddText("guid", Guid);
    doc.AddText("ip", IP);
    doc.AddText("channel", Channel);
    doc.AddText("protocol", Protocol);
    return doc.Text();
}

void TwynWSLoadBalancerClientConnection::Read(const std::string& aMessage) {
    TParsed doc(aMessage);
    const bool active = doc.Member("active").AsBoolean();
    std::string guid = doc.Text("guid"), ip = doc.Text("ip"), channel = doc.Text("channel"),
                protocol = doc.Text("protocol");
    Active = active;
    Guid = std::move(guid);
    IP = std::move(ip);
    Channel = std::move(channel);
    Protocol = std::move(protocol);
}

void TwynWSLoadBalancerServerBinding::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSLoadBalancerServerBinding*>(Source)) {
        Host = src->Host;
        Port = src->Port;
        SSL = src->SSL;
        return;
    }
    TComponent::Assign(Source);
}

void TwynWSLoadBalancerServerBinding::Clear() {
    Host.clear();
    Port = 0;
    SSL = false;
}

std::string TwynWSLoadBalancerServerBinding::Write() const {
    TBuilt doc;
    doc->AddPair("method", wynLoadBalancerMethodServerBinding);
    doc.AddText("host", Host);
    doc->AddPair("port", Port);
    doc->AddPair("ssl", SSL);
    return doc.Text();
}

void TwynWSLoadBalancerServerBinding::Read(const std::string& aMessage) {
    TParsed doc(aMessage);
    std::string host = doc.Text("host");
    const int32_t port = doc.Member("port").AsInteger();
    const bool ssl = doc.Member("ssl").AsBoolean();
    Host = std::move(host);
    Port = port;
    SSL = ssl;
}

void TwynWSLoadBalancerServerData::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSLoadBalancerServerData*>(Source)) {
        Guid = src->Guid;
        return;
    }
    TComponent::Assign(Source);
}

void TwynWSLoadBalancerServerData::Clear() {
    Guid.clear();
}

std::string TwynWSLoadBalancerServerData::Write() const {
    TBuilt doc;
    doc->AddPair("method", wynLoadBalancerMethodServerData);
    doc.AddText("guid", Guid);
    return doc.Text();
}

void TwynWSLoadBalancerServerData::Read(const std::string& aMessage) {
    TParsed doc(aMessage);
    Guid = doc.Text("guid");
}

} // namespace wyn
