// A request's answer: one object per request, through which every check writes (the token endpoints,
// the token, Basic and upload checks, the extended CONNECT checks, the handlers they call). A check
// passes, refuses, or answered the request itself; the object makes sure that a refusal never follows
// an answer and that each protocol writes a refusal its one way: filled into the inner server's
// response on HTTP/1, written on the request's stream on HTTP/2. It reaches the peer only through its
// wire, so that the outcomes are tested without sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/wynWebSocket_Server_Options.h"

namespace wyn {

class TIdHTTPResponseInfo;
class TStringList;
class TwynWSConnection_Indy;
class TwynWSConnectionServer;

enum TwynCheckOutcome {
    chkPass,    // the request goes on
    chkRefused, // the server refused it (its refusal written, or the connection is to end unanswered)
    chkAnswered // a check or its handler answered it: nothing more is written for it
};

enum TwynRefusalKind {
    rfkOAuth2, // 401 of an OAuth2 server or sign-in provider (names the Bearer scheme)
    rfkJWT,    // 401 of the JWT validator (names the Bearer scheme)
    rfkBasic,  // 401 naming Basic, with the Basic options' custom lines
    rfkStatus, // a bare status (400, 403, 413, 431, 501, ...)
    rfkDrop    // no HTTP answer: the request's path ends the connection (a refused upgrade)
};

struct TwynRefusal {
    TwynRefusalKind Kind = rfkStatus;
    int32_t Code = 401;
    static TwynRefusal OAuth2() { return {rfkOAuth2, 401}; }
    static TwynRefusal JWT() { return {rfkJWT, 401}; }
    static TwynRefusal Basic() { return {rfkBasic, 401}; }
    static TwynRefusal Status(int32_t aCode) { return {rfkStatus, aCode}; }
    static TwynRefusal Drop() { return {rfkDrop, 0}; }
};

// Where a request's answer goes: the connection's writers for HTTP/1, or for one HTTP/2 stream. Its
// writes are those the checks make (a status without a body closes an HTTP/1 connection after it; on
// HTTP/2 a 401 names Bearer); the answer object alone calls them.
class IwynAnswerWire : public IwynRequestAnswer {
public:
    // The server's 401 forms filled into a response.
    virtual void FillRefusal(const TwynRefusal& aRefusal, TIdHTTPResponseInfo& aResponse) = 0;
    // A filled response written on the request's stream.
    virtual void WriteResponse(TIdHTTPResponseInfo& aResponse) = 0;
    // The connection ends here: nothing more can follow the answer a check wrote.
    virtual void Drop() = 0;

protected:
    ~IwynAnswerWire() = default;
};

// How a request's refusal reaches the peer.
enum TwynAnswerRoad {
    arInnerServer, // HTTP/1 checks before the inner server answers: a refusal is filled into its response
    arDirect,      // HTTP/1 written by the server itself (the dispatch, the fall-back posts)
    arStream       // an HTTP/2 request: written on its stream
};

class TwynRequestAnswer final : public IwynRequestAnswer {
public:
    // aResponse: the response the inner server writes after the checks (arInnerServer), or the one the
    // HTTP/2 request path fills (arStream, needed for a Basic refusal); null where there is none.
    TwynRequestAnswer(TwynAnswerRoad aRoad, IwynAnswerWire& aWire, TIdHTTPResponseInfo* aResponse = nullptr)
        : FRoad(aRoad), FWire(aWire), FResponse(aResponse) {}
    TwynRequestAnswer(const TwynRequestAnswer&) = delete;
    TwynRequestAnswer& operator=(const TwynRequestAnswer&) = delete;

    // The writes of the checks above the server: each is the request's answer.
    void WriteStatus(int32_t aCode, const std::string& aText) override;
    void WriteRedirect(const std::string& aURL) override;
    void WriteText(int32_t aCode, const std::string& aText, const std::string& aContentType,
                   const std::string& aBody, const TStringList& aHeaders) override;
    // An answer written past this object, straight on the connection (an application hook's own).
    void NoteAnswered() { FAnswered = true; }
    bool Answered() const { return FAnswered.load(); }
    TwynCheckOutcome Outcome() const { return FAnswered ? chkAnswered : FOutcome; }

    // A check's verdict: pass; answered when it (or its handler) wrote the answer itself, and where the
    // inner server would write its own answer after the check, the connection ends; otherwise refused,
    // with nothing written yet (Refuse writes it).
    TwynCheckOutcome Judge(bool aPassed);
    // The refusal on the request's protocol, unless the request is answered or refused already.
    TwynCheckOutcome Refuse(const TwynRefusal& aRefusal);
    // Judge, and Refuse with aRefusal when the check refused.
    TwynCheckOutcome Verdict(bool aPassed, const TwynRefusal& aRefusal);
    // A component that claimed the request (a token endpoint) answered it, whether it wrote or not.
    TwynCheckOutcome Claim(bool aClaimed);

private:
    TwynAnswerRoad FRoad;
    IwynAnswerWire& FWire;
    TIdHTTPResponseInfo* FResponse;
    // Also noted by the connection's writers.
    std::atomic<bool> FAnswered{false};
    TwynCheckOutcome FOutcome = chkPass;
};

// The wire of a connection: HTTP/1 lines, or the HTTP/2 stream aStreamIdentifier (0: the stream of the
// request being raised).
class TwynConnectionAnswerWire : public IwynAnswerWire {
public:
    explicit TwynConnectionAnswerWire(TwynWSConnection_Indy* aConnection, int32_t aStreamIdentifier = 0);
    void WriteStatus(int32_t aCode, const std::string& aText) override;
    void WriteRedirect(const std::string& aURL) override;
    void WriteText(int32_t aCode, const std::string& aText, const std::string& aContentType,
                   const std::string& aBody, const TStringList& aHeaders) override;
    // Here only a bare 401; the HTTP server fills its own forms.
    void FillRefusal(const TwynRefusal& aRefusal, TIdHTTPResponseInfo& aResponse) override;
    // Here nothing: only the HTTP server writes a response on a stream.
    void WriteResponse(TIdHTTPResponseInfo&) override {}
    void Drop() override;

protected:
    TwynWSConnection_Indy* FConnection;
    int32_t FStream;
};

// An answer object bound to its server connection for its life: the connection's own HTTP writers then
// note on it that the request was answered (a hook that writes its answer straight on the connection).
class TwynConnectionAnswer {
public:
    TwynConnectionAnswer(TwynWSConnection_Indy* aConnection, TwynAnswerRoad aRoad, IwynAnswerWire& aWire,
                         TIdHTTPResponseInfo* aResponse = nullptr);
    ~TwynConnectionAnswer();
    TwynConnectionAnswer(const TwynConnectionAnswer&) = delete;
    TwynConnectionAnswer& operator=(const TwynConnectionAnswer&) = delete;
    TwynRequestAnswer& operator*() { return FAnswer; }
    TwynRequestAnswer* operator->() { return &FAnswer; }

private:
    TwynRequestAnswer FAnswer;
    TwynWSConnectionServer* FConnection;
    TwynRequestAnswer* FPrevious = nullptr;
};

} // namespace wyn
