// The request dispatch: every pass over a connection that is not enabled yet looks at what the peer
// sent and decides what the connection is: read, route (a pure function of the bytes and the
// settings), then one switch over the route; an enabled connection's pass is its read loop.
//
// Reading. An HTTP-looking request is classified once its head is complete (bounded by
// MaxReadBufferSize and the HTTP layer's head time-out from the accept), never on half of it; only the
// preface, Flash and unknown tests decide on the first bytes. On a thread per connection the pass waits for
// the rest of the head; on the IO scheduler a pass never waits: the bytes stay in the input buffer and
// classification resumes when more arrive.
#include "server/wynWebSocket_Server_Dispatch.h"

#include <algorithm>
#include <chrono>

#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIOHandler.h"
#include "server/wynWebSocket_Server.h"
#include "server/wynWebSocket_Server_Answer.h"
#include "server/wynWebSocket_Server_HandShake.h"

namespace wyn {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kFlashRequest = "<policy-file-request/>";
// The longest method name waited for before the bytes are judged not to be HTTP.
constexpr size_t kMaxMethod = 20;

std::string MessageOf(const std::exception& E) {
    if (auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
    return E.what();
}

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

} // namespace

namespace detail {

size_t HTTPHeadLength(std::string_view aText) {
    // The empty line: LF, optional CR, LF.
    for (size_t i = aText.find('\n'); i != std::string_view::npos; i = aText.find('\n', i + 1)) {
        size_t j = i + 1;
        if (j < aText.size() && aText[j] == '\r') ++j;
        if (j < aText.size() && aText[j] == '\n') return j + 1;
    }
    return std::string_view::npos;
}

TwynFirstBytes ClassifyFirstBytes(std::string_view aText, size_t aMaxHead) {
    if (aText.empty()) return fbWait;
    if (aText.size() < kPreface.size() && kPreface.substr(0, aText.size()) == aText) return fbWait;
    if (aText.substr(0, kPreface.size()) == kPreface) return fbPreface;
    if (aText.size() < kFlashRequest.size() && kFlashRequest.substr(0, aText.size()) == aText) return fbWait;
    if (aText.substr(0, kFlashRequest.size()) == kFlashRequest) return fbFlash;
    // HTTP/1: a method of capital letters, a space, and the rest of the head.
    size_t n = 0;
    while (n < aText.size() && n <= kMaxMethod && IsUpper(aText[n]))
        ++n;
    if (n == 0 || n > kMaxMethod) return fbUnknown;
    if (n == aText.size()) return fbWait;
    if (aText[n] != ' ') return fbUnknown;
    if (HTTPHeadLength(aText) != std::string_view::npos || aText.size() >= aMaxHead) return fbHTTP;
    return fbWait;
}

bool FirstRequestComplete(std::string_view aText, TwynFirstBytes aKind, const TwynRouteSettings& aSettings) {
    if (aKind != fbHTTP) return aKind != fbWait;
    const size_t head = HTTPHeadLength(aText);
    if (head == std::string_view::npos) return true; // as large as a head may be
    const std::string_view h = aText.substr(0, head);
    auto holds = [&](std::string_view aName) {
        for (size_t at = h.find('\n'); at != std::string_view::npos; at = h.find('\n', at + 1))
            if (StartsWithText(h.substr(at + 1), aName)) return true;
        return false;
    };
    size_t need = head;
    if (StartsWithText(h, "GET ") && holds("Sec-WebSocket-Key1:")) need = head + 8;
    if (aSettings.Authentication && aSettings.TokenEndpoints && StartsWithText(h, "POST ")) {
        TStringList lines;
        for (const std::string& l : SplitLines(std::string(h)))
            lines.Add(l);
        int64_t length = -1;
        try {
            length = GetContentLength(lines);
        } catch (const Exception&) {
        }
        if (length > 0) need = size_t(std::min<int64_t>(int64_t(head) + length, int64_t(aSettings.MaxHead)));
    }
    return aText.size() >= need || aText.size() >= aSettings.MaxHead;
}

std::string BuiltInFileRequestLine(const TStrings& aLines) {
    std::string line = GetGETRequestLine(aLines);
    if (line.empty() && aLines.Count() > 0 && MatchesMaskText(aLines[0], "HEAD *")) line = aLines[0];
    return line;
}

TwynRouteChoice RouteFirstRequest(std::string_view aText, const TwynRouteSettings& aSettings,
                                  TStrings& aLines) {
    TwynRouteChoice choice;
    choice.Kind = ClassifyFirstBytes(aText, aSettings.MaxHead);
    aLines.Clear();
    if (!FirstRequestComplete(aText, choice.Kind, aSettings)) return choice;
    const bool http = choice.Kind == fbHTTP;
    choice.HeadLength = std::min(HTTPHeadLength(aText), aText.size());
    if (http) {
        for (const std::string& l : SplitLines(std::string(aText.substr(0, choice.HeadLength))))
            aLines.Add(l);
        // What follows the head (a body, key bytes) after one empty line.
        if (choice.HeadLength < aText.size()) {
            aLines.Add("");
            for (const std::string& l : SplitLines(std::string(aText.substr(choice.HeadLength))))
                aLines.Add(l);
        }
    } else {
        for (const std::string& l : SplitLines(std::string(aText)))
            aLines.Add(l);
    }
    if (http && IsWebSocketUpgradeRequest(aLines)) {
        choice.Route = rtWebSocket;
    } else if (http && aSettings.Authentication && aSettings.Session && IsReqAuthSessionRequest(aLines)) {
        choice.Route = rtSession;
    } else if (http && aLines.Count() > 0 && MatchesMaskText(aLines[0], "OPTIONS /wyn/xhr/*")) {
        choice.Route = rtXHRPreflight;
    } else if (http && IsXHRRequest(aLines)) {
        choice.Route = rtXHRPost;
    } else if (http && IsProtocolPOSTRequest(aLines)) {
        choice.Route = rtProtocolPost;
    } else if (choice.Kind == fbPreface && aSettings.HTTP2) {
        choice.Route = rtHTTP2;
    } else {
        const bool http1 = http && IsHTTP1Request(aLines);
        choice.OfferTokenEndpoints =
            http1 && aSettings.SSL && aSettings.Authentication && aSettings.TokenEndpoints;
        choice.OfferBuiltInFile = http && !BuiltInFileRequestLine(aLines).empty();
        if (choice.Kind == fbFlash)
            choice.Route = rtFlash;
        else if (http && IsSSERequest(aLines))
            choice.Route = rtEventStream;
        else if (http1)
            choice.Route = rtHTTP1;
        else
            choice.Route = rtUnknown;
    }
    return choice;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------

void TwynWSHTTPServer::HandleExecute(TIdContext* AContext) {
    ExecutePass(AContext, ReadEmptySource, ReadStartSSL);
}

void TwynWSServer_Indy_Base::ReleaseConnection(TIdContext* AContext) {
    if (AContext == nullptr) return;
    TIdTCPConnection* tcp = AContext->Connection();
    if (tcp && tcp->IOHandler()) tcp->IOHandler()->InputBuffer().Clear();
    // Broadcasts read the data slot under the context list's lock: it is emptied under it too.
    TwynWSConnectionHolder* holder = nullptr;
    {
        TContextsHold hold(*this);
        holder = dynamic_cast<TwynWSConnectionHolder*>(AContext->Data());
        AContext->SetData(nullptr);
    }
    TwynWSConnectionServerPtr conn = holder ? holder->Connection : nullptr;
    TObject::Free(holder);
    if (conn) {
        conn->SetDisconnected(true);
        conn->ReleaseThrottle();
        conn->EndStreamConnections();
        // The disconnect notice goes with the holder: nothing reaches the socket through this object.
        conn->ReleaseSocket();
        conn->SetContext(nullptr);
    }
    if (tcp) tcp->Disconnect(false);
    if (conn) TwynWSComponent_Base::FreeConnection(conn.get());
}

std::string TwynWSServer_Indy_Base::FlashPolicy() {
    const TwynWSFallBack_Flash& f = FFallBack->Flash();
    return "<cross-domain-policy><allow-access-from domain=\"" + f.Domain + "\" to-ports=\"" + f.Ports +
           "\" /></cross-domain-policy>" + std::string(1, '\0');
}

void TwynWSServer_Indy_Base::StartHTTP2(TwynWSConnectionServer* aConnection, TIdIOHandler* aHandler) {
    aConnection->SetTransport(trpHTTP2);
    aConnection->SetNotifications(FHTTP2Options->Events().OnConnect, FHTTP2Options->Events().OnDisconnect);
    aHandler->InputBuffer().Remove(kPreface.size());
    // WebSocket streams read their DATA piece by piece, as it comes; whole bodies are still gathered.
    if (FHTTP2Options->Settings().EnableConnectProtocol) {
        TwynConnectionLock hold(*aConnection);
        TwynHTTP2_Frame& read = aConnection->GetHTTP2FrameRead();
        if (FHTTP2Options->FragmentedData == h2fdOnlyBuffer) read.SetFragmentedData(h2fdAll);
    }
    aConnection->DoHTTP2WriteSettings();
    if (!aHandler->InputBufferIsEmpty()) aConnection->DoReadData(true);
}

void TwynWSServer_Indy_Base::CheckEventStream(TwynWSConnectionServer* aConnection) {
    // The stream receives every broadcast, and its posts speak for it: it is judged as an upgrade is.
    if (FAuthentication->Enabled && !aConnection->IsInternal()) {
        TwynConnectionAnswerWire wire(aConnection);
        TwynConnectionAnswer answer(aConnection, arDirect, wire);
        AuthenticateConnection(aConnection, *answer);
        // Refused, or answered by a token handler: no stream starts.
        if (answer->Verdict(aConnection->Authentication().Authenticated || FAuthentication->AllowNonAuth,
                            TwynRefusal::Drop()) != chkPass) {
            aConnection->HeadersRequest().Clear();
            throw TwynWSException("Authentication Denied");
        }
    }
    // A page of another origin: refused as its upgrade would be, or let read the stream.
    const std::string origin = detail::RequestOrigin(aConnection->HeadersRequest());
    if (!detail::OriginAllowed(origin, aConnection->ServerOriginsAllowed)) {
        aConnection->HeadersRequest().Clear();
        throw TwynWSException(Format("Origin %s not allowed", {origin}));
    }
    aConnection->SSEHeadLines = detail::CORSOriginLines(origin, aConnection->ServerOriginsAllowed);
    aConnection->SelectProtocolByURL();
}

void TwynWSServer_Indy_Base::StartEventStream(TwynWSConnectionServer* aConnection) {
    // Enabled before the texts: the event-stream writer serves enabled connections only.
    aConnection->MarkEnabled();
    DoNotifyConnect(aConnection);
    // Milliseconds, as the browser reads the field.
    aConnection->WriteSSERetry(FFallBack->ServerSentEvents().Retry);
    aConnection->DoWriteData(aConnection->Guid(), 0, stmNone);
    aConnection->DoWriteData(aConnection->Guid(), 0, stmNone);
}

bool TwynWSServer_Indy_Base::StartHTTP2EventStream(TwynWSConnectionServer* aConnection,
                                                   const TStringList& aHeaders, int32_t aStreamIdentifier) {
    // Asked for as over HTTP/1 (IsSSERequest): the accept field holds the type alone.
    if (!FFallBack->ServerSentEvents().Enabled || aHeaders.Values(":method") != "GET" ||
        !SameText(aHeaders.Values("accept"), "text/event-stream"))
        return false;
    TwynWSConnectionServerPtr stream = NewStreamConnection(aConnection, aHeaders);
    stream->SetTransport(trpSSE);
    try {
        CheckEventStream(stream.get());
    } catch (const TwynWSException&) {
        aConnection->WriteHTTP2Status(403, "", aStreamIdentifier);
        return true;
    }
    // The head of the HTTP/1 stream, as the stream's HEADERS.
    TStringList head;
    head.Add(":status: 200");
    head.Add("content-type: text/event-stream");
    head.Add("cache-control: no-cache, no-store, max-age=0, must-revalidate");
    head.Add("expires: Fri, 01 Jan 1990 00:00:00 GMT");
    head.Add("pragma: no-cache");
    for (const std::string& line : stream->SSEHeadLines)
        head.Add(LowerCase(line.substr(0, line.find(':'))) + line.substr(line.find(':')));
    try {
        aConnection->OpenStreamConnection(aStreamIdentifier, stream, head);
    } catch (const TwynWSException&) {
        return true; // the peer has reset the stream meanwhile
    }
    StartEventStream(stream.get());
    return true;
}

void TwynWSServer_Indy_Base::DoHTTP2Request(TwynWSConnection* aConnection, const TStringList& aHeaders,
                                            const TBytes&, int32_t aStreamIdentifierRequest, int32_t,
                                            TStream*) {
    auto* conn = dynamic_cast<TwynWSConnectionServer*>(aConnection);
    if (conn == nullptr || aStreamIdentifierRequest <= 0 || aHeaders.Values(":method") != "CONNECT" ||
        aHeaders.Values(":protocol").empty())
        return;
    const int32_t stream = aStreamIdentifierRequest;
    TwynConnectionAnswerWire wire(conn, stream);
    TwynConnectionAnswer answer(conn, arStream, wire);
    if (!FHTTP2Options->Settings().EnableConnectProtocol ||
        !SameText(aHeaders.Values(":protocol"), "websocket") || conn->Transport() != trpHTTP2) {
        answer->Refuse(TwynRefusal::Status(501));
        return;
    }
    // Each stream is a connection of its own: its events, Guid, groups, heartbeat and close.
    TwynWSConnectionServerPtr ws = NewStreamConnection(conn, aHeaders);
    TIdHeaderList& headers = ws->HeadersRequest();
    try {
        if (FAuthentication->Enabled) {
            AuthenticateConnection(ws.get(), *answer);
            // The stream is refused (or a token handler answered it); the other streams of the
            // connection go on.
            if (answer->Verdict(!AuthenticationRefused(ws.get()), TwynRefusal::Status(403)) != chkPass)
                return;
        }
        std::string offered, origin, extensions;
        GetHeaderField(headers, "Sec-WebSocket-Protocol", offered);
        GetHeaderField(headers, "Origin", origin);
        GetHeaderField(headers, "Sec-WebSocket-Extensions", extensions);
        ws->Protocol = detail::SelectSubProtocol(offered, ws->Protocol);
        if (!detail::OriginAllowed(origin, ws->ServerOriginsAllowed)) {
            answer->Refuse(TwynRefusal::Status(403));
            return;
        }
        ws->Extensions().DecodeExtensions(extensions);
        TStringList answer;
        if (!ws->Protocol.empty()) answer.Add("sec-websocket-protocol: " + ws->Protocol);
        TStringList lines;
        ws->Extensions().WriteHeader(lines);
        for (int i = 0; i < lines.Count(); ++i) {
            // The views point into the line: it must outlive them (the list hands out copies).
            const std::string line = lines[i];
            std::string_view name, value;
            if (ReadHeaderField(line, name, value))
                answer.Add(LowerCase(std::string(name)) + ": " + std::string(value));
        }
        // The frames are RFC 6455 frames; the transport says they travel on a stream.
        ws->Specification = spRFC6455;
        conn->AcceptRFC8441Stream(stream, ws, &answer);
    } catch (const TwynWSException&) {
        answer->Refuse(TwynRefusal::Status(400));
        return;
    }
    if (ws->AuthenticationCloseCode() != wscNormalClosure) {
        ws->Close(ws->AuthenticationCloseCode());
        return;
    }
    DoNotifyConnect(ws.get());
}

int32_t TwynWSServer_Indy_Base::IdleWait(TwynWSConnectionServer& aConnection, bool aQueueLevels) {
    const TwsTransport t = aConnection.Transport();
    if (aQueueLevels || !aConnection.Enabled() || aConnection.Dispatch.HTTPServing ||
        (t != trpRFC6455 && t != trpHixie76 && t != trpTCP))
        return FOptions->ReadTimeOut();
    const int64_t deadline = aConnection.CloseDeadline();
    if (deadline == 0) return -1;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return int32_t(std::clamp<int64_t>(deadline - now, 1, 1 << 30));
}

void TwynWSServer_Indy_Base::ExecutePass(TIdContext* AContext, int32_t aReadEmptySource,
                                         int32_t aReadStartSSL) {
    // The atomic mark: it is set before anything of the component goes.
    if (FDestroying.load() || AContext == nullptr) return;
    TIdTCPConnection* tcp = AContext->Connection();
    if (tcp == nullptr) return;
    TIdIOHandler* io = tcp->IOHandler();
    TwynWSConnectionServerPtr conn = ConnectionOf(AContext);
    if (!conn || conn->Disconnected() || io == nullptr) {
        if (io) io->InputBuffer().Clear();
        tcp->Disconnect(false);
        return;
    }
    const bool blocking = !GetTCPServer()->SchedulerIsIO();
    conn->Dispatch.PassWaits = blocking;
    // On the IO scheduler the pass runs for new bytes (taking them never waits), also when older ones
    // still wait for the rest of their head.
    const bool queueLevels = FQueueOptions->Text().Level != qmNone ||
                             FQueueOptions->Binary().Level != qmNone || FQueueOptions->Ping().Level != qmNone;
    if (!blocking)
        io->CheckForDataOnSource(0);
    else if (io->InputBufferIsEmpty())
        io->CheckForDataOnSource(IdleWait(*conn, queueLevels));
    if (queueLevels) DoWriteQueuedMessages(conn.get());

    auto guarded = [&](const std::function<void()>& aStep) {
        try {
            aStep();
        } catch (const std::exception& E) {
            if (IdIsSilentException(E)) throw;
            DoError(conn.get(), MessageOf(E));
        }
    };

    // A close this side began and the peer does not answer ends here, on the connection's own thread
    // (also a connection refused after its upgrade, which never became enabled).
    {
        bool dropped = false;
        guarded([&] { dropped = conn->DropIfCloseTimedOut(); });
        if (dropped) return;
    }
    // So do the closes of the WebSockets on an HTTP/2 connection's streams.
    std::vector<std::shared_ptr<TwynWSConnection_Base_HTTP2>> streams;
    if (conn->Transport() == trpHTTP2) conn->StreamConnections(streams);
    int64_t streamsClose = 0;
    for (const auto& s : streams) {
        auto* ws = static_cast<TwynWSConnectionServer*>(s.get());
        try {
            if (!ws->DropIfCloseTimedOut() && ws->CloseDeadline() != 0)
                streamsClose =
                    streamsClose == 0 ? ws->CloseDeadline() : std::min(streamsClose, ws->CloseDeadline());
        } catch (const std::exception& E) {
            DoError(ws, MessageOf(E));
        }
    }
    // The first request has the HTTP layer's head time-out from the accept: a client that sends nothing
    // and one that drips its head are both let go then, whatever ReadEmptySource says.
    const auto headDeadline =
        AContext->Accepted() + std::chrono::milliseconds(std::max(GetTCPServer()->Limits.HeadTimeout, 1));
    auto routing = [&] { return !conn->Enabled() && !conn->Dispatch.HTTPServing; };
    // The IO scheduler runs a pass only when bytes come (or once at the deadline it was given): a close
    // waiting for its answer, and a first request not routed yet, are woken at their deadlines.
    struct TWake {
        TwynWSServer_Indy_Base* Server;
        TwynWSConnectionServer* Connection;
        TIdIOHandler* IO;
        bool Blocking;
        std::chrono::steady_clock::time_point Head;
        int64_t StreamsClose;
        ~TWake() {
            if (Blocking || Connection->Disconnected()) return;
            auto when = std::chrono::steady_clock::time_point::max();
            if (const int64_t close = Connection->CloseDeadline(); close != 0)
                when = std::chrono::steady_clock::time_point(std::chrono::milliseconds(close));
            if (StreamsClose != 0)
                when = std::min(
                    when, std::chrono::steady_clock::time_point(std::chrono::milliseconds(StreamsClose)));
            // Once routed, the connection's own reader (or the inner server) keeps its deadlines.
            if (!Connection->Enabled() && !Connection->Dispatch.HTTPServing) when = std::min(when, Head);
            if (when == std::chrono::steady_clock::time_point::max()) return;
            if (TIdServerIOHandler* handler = Server->GetTCPServer()->IOHandler())
                handler->SetReadDeadline(IO, when);
        }
    } wake{this, conn.get(), io, blocking, headDeadline, streamsClose};

    if (routing() && std::chrono::steady_clock::now() >= headDeadline) {
        ReleaseConnection(AContext);
        return;
    }
    if (io->InputBufferIsEmpty()) {
        if (conn->Enabled()) return;
        if (conn->Dispatch.HTTPServing) {
            // On the IO scheduler the inner server's deadlines (a body that stalls: 408; the idle wait
            // of a kept-alive connection) come as a pass with nothing new: the inner server judges it.
            if (!blocking) {
                guarded([&] {
                    if (!GetTCPServer()->DoExecuteHTTP(AContext)) ReleaseConnection(AContext);
                });
            }
            return;
        }
        if (aReadEmptySource > 0 && ++conn->Dispatch.EmptyReadCount >= aReadEmptySource)
            ReleaseConnection(AContext);
        return;
    }
    conn->Dispatch.EmptyReadCount = 0;
    if (conn->Enabled()) {
        guarded([&] { conn->DoReadData(true); });
        return;
    }
    if (conn->Dispatch.HTTPServing) {
        guarded([&] {
            if (!GetTCPServer()->DoExecuteHTTP(AContext)) ReleaseConnection(AContext);
        });
        return;
    }
    if (SSL && io->InputBuffer().Size() == 1) {
        if (++conn->Dispatch.SSLStartCount > aReadStartSSL) {
            conn->HeadersRequest().Clear();
            io->InputBuffer().Clear();
            throw TwynWSException("Error starting SSL connection.");
        }
        // Give the peer a moment before the next look (the IO scheduler comes back when bytes arrive).
        if (blocking) io->CheckForDataOnSource(FOptions->ReadTimeOut());
        return;
    }

    // --- The head.
    const size_t maxHead = size_t(std::max<int64_t>(MaxReadBufferSize, 1));
    auto buffered = [&] { return io->InputBuffer().Peek(0, std::min(io->InputBuffer().Size(), maxHead)); };
    const TwynWSAuthenticationServer_Options& auth = *FAuthentication;
    detail::TwynRouteSettings settings;
    settings.MaxHead = maxHead;
    settings.SSL = SSL;
    settings.Authentication = auth.Enabled;
    settings.Session = auth.Session().Enabled;
    settings.TokenEndpoints = auth.OAuth().OAuth2() || auth.OAuth().OAuth2Provider();
    settings.HTTP2 = FHTTP2Options->Enabled;
    TIdHeaderList& headers = conn->HeadersRequest();
    std::string text = buffered();
    detail::TwynRouteChoice choice = detail::RouteFirstRequest(text, settings, headers);
    while (choice.Route == detail::rtWait) {
        if (std::chrono::steady_clock::now() >= headDeadline) {
            ReleaseConnection(AContext);
            return;
        }
        // The IO scheduler keeps the bytes and comes back when more arrive.
        if (!blocking) return;
        const size_t before = io->InputBuffer().Size();
        io->CheckForDataOnSource(FOptions->ReadTimeOut());
        if (io->InputBuffer().Size() == before && !tcp->Connected()) {
            ReleaseConnection(AContext);
            return;
        }
        text = buffered();
        choice = detail::RouteFirstRequest(text, settings, headers);
    }
    // A head that does not end within MaxReadBufferSize is refused as too large: read on, its rest
    // would be taken for frames.
    // The pass's one answer object: the head's refusal, the token endpoints and the upgrade's checks.
    TwynConnectionAnswerWire wire(conn.get());
    TwynConnectionAnswer answer(conn.get(), arDirect, wire);
    if (choice.Kind == detail::fbHTTP && detail::HTTPHeadLength(text) == std::string::npos) {
        guarded([&] { answer->Refuse(TwynRefusal::Status(431)); });
        ReleaseConnection(AContext);
        return;
    }

    const size_t headLength = choice.HeadLength;
    // Routes that read the head again leave the body in the buffer.
    auto takeHead = [&] { io->InputBuffer().Remove(std::min(headLength, io->InputBuffer().Size())); };

    guarded([&] {
        if (choice.OfferTokenEndpoints) {
            for (IwynServerOAuth2* o : {auth.OAuth().OAuth2(), auth.OAuth().OAuth2Provider()}) {
                if (o && answer->Claim(o->DoProcessHTTP(conn.get(), &headers, *answer)) != chkPass) {
                    ReleaseConnection(AContext);
                    return;
                }
            }
        }
        if (choice.OfferBuiltInFile &&
            ServeBuiltInFile(conn.get(), detail::BuiltInFileRequestLine(headers))) {
            takeHead();
            ReleaseConnection(AContext);
            return;
        }
        switch (choice.Route) {
        case detail::rtWebSocket: {
            // The server's own monitor: its path is compared exactly, under the secret's lock.
            if (WatchDog().Enabled && WatchDog().Monitor().Enabled &&
                IsWatchDogMonitorPath(GetGETRequestPath(headers)))
                conn->SetInternal(true);
            if (auth.Enabled && !conn->IsInternal()) {
                AuthenticateConnection(conn.get(), *answer);
                // Refused, or answered by a token handler: the connection ends without an upgrade.
                if (answer->Verdict(!AuthenticationRefused(conn.get()), TwynRefusal::Drop()) != chkPass) {
                    headers.Clear();
                    io->InputBuffer().Clear();
                    throw TwynWSException("Authentication Denied");
                }
            }
            takeHead();
            std::string key1;
            if (text.size() >= headLength + 8 && GetHeaderField(headers, "Sec-WebSocket-Key1", key1)) {
                conn->HandShakeKey3 = io->InputBuffer().Peek(0, 8);
                io->InputBuffer().Remove(8);
            }
            conn->DoReadData(true);
            // Frames that came with the request are read now: the IO scheduler signals only new bytes.
            if (conn->Enabled() && !conn->Disconnected() && !io->InputBufferIsEmpty()) conn->DoReadData(true);
            return;
        }
        case detail::rtSession:
            takeHead();
            AnswerSessionRequest(conn.get(), GetGETRequestPath(headers));
            ReleaseConnection(AContext);
            return;
        case detail::rtXHRPreflight:
            conn->SetTransport(trpHTTP);
            takeHead();
            AnswerXHRPreflight(conn.get());
            ReleaseConnection(AContext);
            return;
        case detail::rtXHRPost:
        case detail::rtProtocolPost:
            conn->SetTransport(trpHTTP);
            takeHead();
            if (choice.Route == detail::rtXHRPost)
                HandleXHRRequest(conn.get());
            else
                HandleProtocolRequest(conn.get());
            ReleaseConnection(AContext);
            return;
        case detail::rtHTTP2:
            StartHTTP2(conn.get(), io);
            return;
        case detail::rtFlash:
            conn->SetTransport(trpFlash);
            headers.Clear();
            io->InputBuffer().Clear();
            if (!FFallBack->Flash().Enabled) {
                ReleaseConnection(AContext);
                return;
            }
            io->Write(FlashPolicy() + "\r\n");
            return;
        case detail::rtEventStream:
            conn->SetTransport(trpSSE);
            takeHead();
            if (!FFallBack->ServerSentEvents().Enabled) {
                ReleaseConnection(AContext);
                return;
            }
            CheckEventStream(conn.get());
            StartEventStream(conn.get());
            return;
        case detail::rtHTTP1:
            conn->SetTransport(trpHTTP);
            conn->Dispatch.HTTPServing = true;
            // A thread per connection serves what follows on a kept-alive connection here (pipelined
            // requests too), each wait under the inner server's own time-outs, as its answers promise.
            if (blocking) {
                while (GetTCPServer()->DoExecuteHTTP(AContext)) {
                }
                ReleaseConnection(AContext);
                return;
            }
            // On the IO scheduler a request whose body has not come yet stays with the inner server.
            if (!GetTCPServer()->DoExecuteHTTP(AContext)) ReleaseConnection(AContext);
            return;
        case detail::rtUnknown:
        case detail::rtWait:
            break;
        }
        if (DoUnknownProtocol(conn.get())) {
            conn->SetTransport(trpTCP);
            conn->EnableConnection();
            conn->DoReadData(true);
            return;
        }
        ReleaseConnection(AContext);
    });
}

} // namespace wyn
