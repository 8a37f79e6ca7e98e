#include "server/wynWebSocket_Server_Answer.h"

#include <vector>

#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server_Connection.h"
#include "websocket/wynWebSocket_Classes_Indy.h"

namespace wyn {

namespace {

bool HasLineBreakText(const std::string& aText) {
    return aText.find_first_of("\r\n") != std::string::npos;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The answer object

void TwynRequestAnswer::WriteStatus(int32_t aCode, const std::string& aText) {
    FAnswered = true;
    FWire.WriteStatus(aCode, aText);
}

void TwynRequestAnswer::WriteRedirect(const std::string& aURL) {
    FAnswered = true;
    FWire.WriteRedirect(aURL);
}

void TwynRequestAnswer::WriteText(int32_t aCode, const std::string& aText, const std::string& aContentType,
                                  const std::string& aBody, const TStringList& aHeaders) {
    FAnswered = true;
    FWire.WriteText(aCode, aText, aContentType, aBody, aHeaders);
}

TwynCheckOutcome TwynRequestAnswer::Judge(bool aPassed) {
    if (FAnswered) {
        // The inner server writes its response once the checks are over: only an end of the connection
        // keeps it from following the answer written already.
        if (FOutcome != chkAnswered && FRoad == arInnerServer) FWire.Drop();
        FOutcome = chkAnswered;
        return chkAnswered;
    }
    if (FOutcome == chkRefused) return chkRefused;
    return aPassed ? chkPass : chkRefused;
}

TwynCheckOutcome TwynRequestAnswer::Refuse(const TwynRefusal& aRefusal) {
    if (FAnswered) return Judge(false);
    if (FOutcome == chkRefused) return chkRefused;
    FOutcome = chkRefused;
    // Only the inner server's response, or an HTTP/2 stream's, takes the filled forms.
    const bool fill = FResponse != nullptr && FRoad != arDirect;
    switch (aRefusal.Kind) {
    case rfkDrop:
        break;
    case rfkStatus:
        if (fill && FRoad == arInnerServer) {
            FResponse->SetResponseNo(aRefusal.Code);
            FResponse->CloseConnection = true;
        } else {
            FWire.WriteStatus(aRefusal.Code, HTTPResponseTextOf(aRefusal.Code));
        }
        break;
    case rfkOAuth2:
    case rfkJWT:
        // On a stream the status alone: its 401 names the Bearer scheme.
        if (fill && FRoad == arInnerServer)
            FWire.FillRefusal(aRefusal, *FResponse);
        else
            FWire.WriteStatus(401, HTTPResponseTextOf(401));
        break;
    case rfkBasic:
        if (!fill) {
            FWire.WriteStatus(401, HTTPResponseTextOf(401));
            break;
        }
        FWire.FillRefusal(aRefusal, *FResponse);
        if (FRoad == arStream) FWire.WriteResponse(*FResponse);
        break;
    }
    return chkRefused;
}

TwynCheckOutcome TwynRequestAnswer::Verdict(bool aPassed, const TwynRefusal& aRefusal) {
    const TwynCheckOutcome outcome = Judge(aPassed);
    return outcome == chkRefused ? Refuse(aRefusal) : outcome;
}

TwynCheckOutcome TwynRequestAnswer::Claim(bool aClaimed) {
    if (aClaimed) {
        FAnswered = true;
        return Judge(false);
    }
    return Judge(true);
}

// ---------------------------------------------------------------------------------------------------
// A connection's wire

TwynConnectionAnswerWire::TwynConnectionAnswerWire(TwynWSConnection_Indy* aConnection,
                                                   int32_t aStreamIdentifier)
    : FConnection(aConnection), FStream(aStreamIdentifier) {}

// An HTTP/1 answer of this kind says that the connection ends after it: a client that kept it for its
// next request would otherwise send that request into a closed socket.
void TwynConnectionAnswerWire::WriteStatus(int32_t aCode, const std::string& aText) {
    if (!FConnection) return;
    if (FStream > 0) {
        FConnection->WriteHTTP2Status(aCode, aText, FStream);
        return;
    }
    TStringList headers;
    headers.Add("Content-Length: 0");
    headers.Add("Connection: close");
    FConnection->WriteHTTPStatus(aCode, aText, &headers);
}

void TwynConnectionAnswerWire::WriteRedirect(const std::string& aURL) {
    if (!FConnection) return;
    if (FStream > 0)
        FConnection->WriteHTTP2Redirect(aURL, nullptr, FStream);
    else
        FConnection->WriteHTTPRedirect(aURL, nullptr);
}

void TwynConnectionAnswerWire::WriteText(int32_t aCode, const std::string& aText,
                                         const std::string& aContentType, const std::string& aBody,
                                         const TStringList& aHeaders) {
    if (!FConnection) return;
    for (int i = 0; i < aHeaders.Count(); ++i)
        if (HasLineBreakText(aHeaders.Strings(i)))
            throw TwynWSException("Invalid line break in HTTP header.");
    if (HasLineBreakText(aContentType) || HasLineBreakText(aText))
        throw TwynWSException("Invalid line break in HTTP header.");
    if (FStream > 0 || FConnection->Transport() == trpHTTP2) {
        TIdHTTPResponseInfo info(nullptr, nullptr, nullptr);
        info.SetResponseNo(aCode);
        info.ContentText = aBody;
        info.CustomHeaders().Add("content-type: " + aContentType);
        for (int i = 0; i < aHeaders.Count(); ++i)
            info.CustomHeaders().Add(aHeaders.Strings(i));
        FConnection->WriteHTTP2Response(nullptr, &info, 0, FStream, nullptr);
        return;
    }
    std::vector<std::string> lines{Format("HTTP/1.1 %d %s", {aCode, aText}), "Content-Type: " + aContentType,
                                   "Content-Length: " + std::to_string(aBody.size()), "Connection: close"};
    for (int i = 0; i < aHeaders.Count(); ++i)
        lines.push_back(aHeaders.Strings(i));
    lines.push_back({});
    TwynConnectionLock hold(*FConnection);
    FConnection->WriteCollected([&] {
        for (const auto& line : lines)
            FConnection->WriteLn(line);
        if (!aBody.empty()) FConnection->WriteBytes(TBytes(aBody.begin(), aBody.end()));
    });
}

void TwynConnectionAnswerWire::FillRefusal(const TwynRefusal&, TIdHTTPResponseInfo& aResponse) {
    aResponse.SetResponseNo(401);
    aResponse.CloseConnection = true;
}

void TwynConnectionAnswerWire::Drop() {
    if (!FConnection) return;
    if (TIdTCPConnection* tcp = FConnection->GetTCPConnection()) {
        TwynConnectionLock hold(*FConnection);
        tcp->Disconnect(false);
    }
}

// ---------------------------------------------------------------------------------------------------
// Binding

TwynConnectionAnswer::TwynConnectionAnswer(TwynWSConnection_Indy* aConnection, TwynAnswerRoad aRoad,
                                           IwynAnswerWire& aWire, TIdHTTPResponseInfo* aResponse)
    : FAnswer(aRoad, aWire, aResponse), FConnection(dynamic_cast<TwynWSConnectionServer*>(aConnection)) {
    if (FConnection) FPrevious = FConnection->BindAnswer(&FAnswer);
}

TwynConnectionAnswer::~TwynConnectionAnswer() {
    if (FConnection) FConnection->BindAnswer(FPrevious);
}

} // namespace wyn
