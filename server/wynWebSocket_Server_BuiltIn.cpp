// The server's answers from its built-in files: the browser client with its fall-back scripts and the
// test page, with the connection's address filled in.
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/rtl/Streams.h"
#include "server/wynWebSocket_Server.h"
#include "server/wynWebSocket_Server_HTTPResponse.h"
#include "server/wynWebSocket_Server_HandShake.h"

namespace wyn {

namespace {

const char* const kFlashResource = "WYN_WEBSOCKETMAIN_SWF";

// The lines that go with an answer on a connection that is released after it: one request per TCP
// connection on these paths, so the client is told not to wait for a reuse.
void AddOneShotHeaders(TwynWSConnectionServer* aConnection, TStringList& aHeaders, size_t aLength) {
    if (aConnection->SpeaksHTTP2()) return;
    aHeaders.Add("Connection: close");
    aHeaders.Add("Content-Length: " + IntToStr(int64_t(aLength)));
}

} // namespace

bool TwynWSServer_Indy_Base::SendResponderFiles(TwynWSConnectionServer* aConnection,
                                                const std::string& aFileNames,
                                                const std::string& aContentType, int32_t aStreamIdentifier,
                                                bool aAnswerMissing, bool aHeadOnly) {
    std::string text = TwynWSHTTPResponse::GetResponseMessage(aFileNames);
    if (!text.empty()) {
        text = detail::FillResourcePlaceholders(text, aConnection->LocalIP(), aConnection->LocalPort(),
                                                aConnection->IPVersion() == ipV6, SSL);
        TStringList headers;
        AddOneShotHeaders(aConnection, headers, text.size());
        SendHTTPTextResponse(aConnection, aHeadOnly ? std::string() : text, aContentType, aStreamIdentifier,
                             &headers);
        return true;
    }
    if (!aAnswerMissing) return false;
    if (aConnection->SpeaksHTTP2()) {
        aConnection->WriteHTTP2Status(404, "Not Found", aStreamIdentifier);
    } else {
        TStringList headers;
        AddOneShotHeaders(aConnection, headers, 0);
        aConnection->WriteHTTPStatus(404, "Not Found", &headers);
    }
    return true;
}

void TwynWSServer_Indy_Base::AnswerXHRPreflight(TwynWSConnectionServer* aConnection) {
    const std::vector<std::string> cors = detail::CORSOriginLines(
        detail::RequestOrigin(aConnection->HeadersRequest()), aConnection->ServerOriginsAllowed);
    TStringList headers;
    for (const std::string& line : cors)
        headers.Add(line);
    if (!cors.empty()) {
        // What the browser library's posts carry: text, or a binary as Base64 under its own type.
        headers.Add("Access-Control-Allow-Methods: POST");
        headers.Add("Access-Control-Allow-Headers: Content-Type");
        headers.Add("Access-Control-Max-Age: 600");
    }
    AddOneShotHeaders(aConnection, headers, 0);
    if (cors.empty())
        aConnection->WriteHTTPStatus(403, "Forbidden", &headers);
    else
        aConnection->WriteHTTPStatus(204, "No Content", &headers);
}

namespace {

// The request line without the target's query: a page asked for with parameters is the same file.
std::string WithoutQuery(const std::string& aRequestLine) {
    const size_t target = aRequestLine.find(' ');
    const size_t version = aRequestLine.rfind(' ');
    if (target == std::string::npos || version <= target) return aRequestLine;
    const size_t query = aRequestLine.find('?', target);
    if (query == std::string::npos || query > version) return aRequestLine;
    return aRequestLine.substr(0, query) + aRequestLine.substr(version);
}

} // namespace

bool TwynWSServer_Indy_Base::ServeBuiltInFile(TwynWSConnectionServer* aConnection, const std::string& aLine,
                                              int32_t aStreamIdentifier, bool aAnswerMissing) {
    // A HEAD is the GET without its body: matched as the GET.
    const bool head = StartsText("HEAD ", aLine);
    const std::string aRequestLine = WithoutQuery(head ? "GET " + aLine.substr(5) : aLine);
    auto serve = [&]() {
        if (aConnection->Transport() == trpUndefined) aConnection->SetTransport(trpHTTP);
    };
    if (MatchesMaskText(aRequestLine, "GET *.js *")) {
        serve();
        if (!Options().JavascriptFiles) return false;
        std::string names = GetRequestLastPathSegment(aRequestLine);
        // The fall-back scripts go before the client that uses them; the name must be exact here while
        // the registry itself ignores case.
        if (names == TwynWSProtocol_JS_Base::GetFileName()) {
            if (FallBack().Flash().Enabled) names = TwynWSProtocol_JS_Flash::GetFileName() + "," + names;
            if (FallBack().ServerSentEvents().Enabled)
                names = TwynWSProtocol_JS_EventSource::GetFileName() + "," + names;
        }
        return SendResponderFiles(aConnection, names, "text/javascript; charset=utf-8", aStreamIdentifier,
                                  aAnswerMissing, head);
    }
    if (MatchesMaskText(aRequestLine, "GET *.html *")) {
        serve();
        if (!Options().HTMLFiles) return false;
        return SendResponderFiles(aConnection, GetRequestLastPathSegment(aRequestLine), "text/html",
                                  aStreamIdentifier, aAnswerMissing, head);
    }
    if (MatchesMaskText(aRequestLine, "GET *.css *")) {
        serve();
        if (!Options().HTMLFiles) return false;
        return SendResponderFiles(aConnection, GetRequestLastPathSegment(aRequestLine), "text/css",
                                  aStreamIdentifier, aAnswerMissing, head);
    }
    if (MatchesMaskText(aRequestLine, "GET *WebSocketMain.swf *")) {
        serve();
        // The program carries no Flash object; the request counts as answered all the same.
        auto stream = std::make_unique<TMemoryStream>();
        if (LoadResourceToStream(kFlashResource, *stream)) {
            TStringList headers;
            AddOneShotHeaders(aConnection, headers, size_t(stream->Size()));
            if (head) stream->SetSize(0);
            aConnection->WriteHTTPResponse(std::move(stream), "application/x-shockwave-flash",
                                           aStreamIdentifier, &headers);
        }
        return true;
    }
    if (MatchesMaskText(aRequestLine, "GET *favicon*")) {
        serve();
        return aAnswerMissing;
    }
    return false;
}

} // namespace wyn
