// The request's answer object without sockets: what each check's outcome writes on each road.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/net/IdCustomHTTPServer.h"
#include "server/wynWebSocket_Server_Answer.h"

namespace wyn {
namespace {

// A wire that writes down what reaches it; its fills stand for the server's 401 forms.
struct TRecordingWire : IwynAnswerWire {
    std::string Ops;
    void Note(const std::string& aOp) { Ops += (Ops.empty() ? "" : ", ") + aOp; }
    void WriteStatus(int32_t aCode, const std::string&) override { Note("status " + std::to_string(aCode)); }
    void WriteRedirect(const std::string& aURL) override { Note("redirect " + aURL); }
    void WriteText(int32_t aCode, const std::string&, const std::string&, const std::string&,
                   const TStringList&) override {
        Note("text " + std::to_string(aCode));
    }
    void FillRefusal(const TwynRefusal& aRefusal, TIdHTTPResponseInfo& aResponse) override {
        const char* names[] = {"OAuth2", "JWT", "Basic", "status", "drop"};
        Note(std::string("fill ") + names[aRefusal.Kind]);
        aResponse.SetResponseNo(401);
        aResponse.CloseConnection = true;
    }
    void WriteResponse(TIdHTTPResponseInfo& aResponse) override {
        Note("response " + std::to_string(aResponse.ResponseNo()));
    }
    void Drop() override { Note("drop"); }
};

// What one road shows after a check: its outcome, what reached the wire, the response's status and
// whether it closes the connection (the inner server writes that response on HTTP/1).
struct TShown {
    TwynCheckOutcome Outcome;
    const char* Ops;
    int Status;
    bool Close;
};

TEST(RequestAnswer, EachOutcomeOnEachRoad) {
    using TCheck = std::function<TwynCheckOutcome(TwynRequestAnswer&)>;
    const TStringList none;
    struct Case {
        const char* Name;
        TCheck Check;
        TShown InnerServer, Direct, Stream;
    } cases[] = {
        {"a token that passes",
         [](TwynRequestAnswer& a) { return a.Verdict(true, TwynRefusal::OAuth2()); },
         {chkPass, "", 200, false},
         {chkPass, "", 200, false},
         {chkPass, "", 200, false}},
        {"an OAuth2 token refused",
         [](TwynRequestAnswer& a) { return a.Verdict(false, TwynRefusal::OAuth2()); },
         {chkRefused, "fill OAuth2", 401, true},
         {chkRefused, "status 401", 200, false},
         {chkRefused, "status 401", 200, false}},
        {"a JWT refused",
         [](TwynRequestAnswer& a) { return a.Verdict(false, TwynRefusal::JWT()); },
         {chkRefused, "fill JWT", 401, true},
         {chkRefused, "status 401", 200, false},
         {chkRefused, "status 401", 200, false}},
        {"Basic credentials refused",
         [](TwynRequestAnswer& a) { return a.Refuse(TwynRefusal::Basic()); },
         {chkRefused, "fill Basic", 401, true},
         {chkRefused, "status 401", 200, false},
         {chkRefused, "fill Basic, response 401", 401, true}},
        {"an upload that could not be decoded",
         [](TwynRequestAnswer& a) { return a.Refuse(TwynRefusal::Status(400)); },
         {chkRefused, "", 400, true},
         {chkRefused, "status 400", 200, false},
         {chkRefused, "status 400", 200, false}},
        {"a refused upgrade ends without an answer",
         [](TwynRequestAnswer& a) { return a.Verdict(false, TwynRefusal::Drop()); },
         {chkRefused, "", 200, false},
         {chkRefused, "", 200, false},
         {chkRefused, "", 200, false}},
        {"a handler answered the failed check through the object",
         [](TwynRequestAnswer& a) {
             a.WriteRedirect("/login");
             return a.Verdict(false, TwynRefusal::OAuth2());
         },
         {chkAnswered, "redirect /login, drop", 200, false},
         {chkAnswered, "redirect /login", 200, false},
         {chkAnswered, "redirect /login", 200, false}},
        {"a hook answered straight on the connection",
         [](TwynRequestAnswer& a) {
             a.NoteAnswered();
             return a.Judge(false);
         },
         {chkAnswered, "drop", 200, false},
         {chkAnswered, "", 200, false},
         {chkAnswered, "", 200, false}},
        {"an answered request is not refused after it",
         [&](TwynRequestAnswer& a) {
             a.WriteText(200, "OK", "text/html", "page", none);
             a.Judge(false);
             return a.Refuse(TwynRefusal::Basic());
         },
         {chkAnswered, "text 200, drop", 200, false},
         {chkAnswered, "text 200", 200, false},
         {chkAnswered, "text 200", 200, false}},
        {"a token endpoint that claims the request without a word",
         [](TwynRequestAnswer& a) { return a.Claim(true); },
         {chkAnswered, "drop", 200, false},
         {chkAnswered, "", 200, false},
         {chkAnswered, "", 200, false}},
        {"a token endpoint that leaves the request",
         [](TwynRequestAnswer& a) { return a.Claim(false); },
         {chkPass, "", 200, false},
         {chkPass, "", 200, false},
         {chkPass, "", 200, false}},
        {"one refusal per request",
         [](TwynRequestAnswer& a) {
             a.Refuse(TwynRefusal::Status(403));
             return a.Verdict(false, TwynRefusal::Status(400));
         },
         {chkRefused, "", 403, true},
         {chkRefused, "status 403", 200, false},
         {chkRefused, "status 403", 200, false}},
        {"a check after a refusal does not pass it",
         [](TwynRequestAnswer& a) {
             a.Refuse(TwynRefusal::JWT());
             return a.Judge(true);
         },
         {chkRefused, "fill JWT", 401, true},
         {chkRefused, "status 401", 200, false},
         {chkRefused, "status 401", 200, false}},
    };
    for (const Case& c : cases) {
        const std::pair<TwynAnswerRoad, const TShown*> roads[] = {
            {arInnerServer, &c.InnerServer}, {arDirect, &c.Direct}, {arStream, &c.Stream}};
        for (const auto& [road, shown] : roads) {
            SCOPED_TRACE(std::string(c.Name) + (road == arInnerServer ? " (HTTP/1, inner server)"
                                                : road == arDirect    ? " (HTTP/1, direct)"
                                                                      : " (HTTP/2)"));
            TRecordingWire wire;
            TIdHTTPResponseInfo response(nullptr, nullptr, nullptr);
            response.SetResponseNo(200);
            TwynRequestAnswer answer(road, wire, &response);
            EXPECT_EQ(c.Check(answer), shown->Outcome);
            EXPECT_EQ(answer.Outcome(), shown->Outcome);
            EXPECT_EQ(wire.Ops, shown->Ops);
            EXPECT_EQ(response.ResponseNo(), shown->Status);
            EXPECT_EQ(response.CloseConnection, shown->Close);
        }
    }
}

// A Basic refusal on a stream needs the request's response; without one it is the bare 401.
TEST(RequestAnswer, ARefusalWithoutAResponseIsTheBareStatus) {
    for (TwynAnswerRoad road : {arInnerServer, arStream}) {
        TRecordingWire wire;
        TwynRequestAnswer answer(road, wire);
        EXPECT_EQ(answer.Refuse(TwynRefusal::Basic()), chkRefused);
        EXPECT_EQ(wire.Ops, "status 401");
    }
}

} // namespace
} // namespace wyn
