// Our OAuth2 client against the authorization server's endpoints: the client's token requests go over
// TLS to a small HTTP server of the test on 127.0.0.1 that hands each request to the endpoint code;
// the browser's part (the page, the sign-in, the redirect back) is played by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "OAuth2TestSupport.h"
#include "auth/wynHTTP_OAuth2_Client.h"
#include "auth/wynHTTP_OAuth2_Server.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/rtl/DateUtils.h"
#include "tests/transport/OpenSSLHandlerTestSupport.h"

namespace wyn {
namespace {

using test::TResponseAnswer;

// Records what the browser and the application would see.
struct TBrowserAnswer : IwynRequestAnswer {
    // Stays 0 until an endpoint writes something, so an assertion on 200 or 302 also fails when a
    // request was claimed but not answered.
    int32_t Code = 0;
    std::string Location, Body;
    void WriteStatus(int32_t aCode, const std::string&) override { Code = aCode; }
    void WriteRedirect(const std::string& aURL) override {
        Code = 302;
        Location = aURL;
    }
    void WriteText(int32_t aCode, const std::string&, const std::string&, const std::string& aBody,
                   const TStringList&) override {
        Code = aCode;
        Body = aBody;
    }
};

// The client with the test standing in for its local listener.
class TClient : public TwynHTTPComponentClient_OAuth2 {
public:
    // Both callbacks take Lock, so a token or an error may arrive on another thread than the one
    // that reads it.
    TClient() : TwynHTTPComponentClient_OAuth2(nullptr) {
        OnAuthToken = [this](TObject*, const std::string& aType, const std::string& aToken,
                             const std::string&) {
            std::lock_guard<std::mutex> hold(Lock);
            Tokens.push_back(aType + " " + aToken);
        };
        OnAuthTokenError = [this](TObject*, const std::string& aError, const std::string& aDescription,
                                  const std::string&) {
            std::lock_guard<std::mutex> hold(Lock);
            Errors.push_back(aError + "|" + aDescription);
        };
        // The test's server presents a fixture certificate, so the client needs the fixtures' root
        // to verify it.
        HTTPClientOptions().TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        HTTPClientOptions().ReadTimeout = 10000;
    }
    // The three overrides keep the client from opening a real listener for the redirect; the test
    // calls HandleRedirect itself with the request a browser would send.
    void StartLocalServer() override {}
    void StopLocalServer() override {}
    void StopLocalServerAfterAnswer() override {}
    // Gives the newest token as "type token", or "" when none has arrived, which Valid then
    // rejects for its missing prefix.
    std::string LastToken() {
        std::lock_guard<std::mutex> hold(Lock);
        return Tokens.empty() ? std::string() : Tokens.back();
    }
    std::vector<std::string> AllErrors() {
        std::lock_guard<std::mutex> hold(Lock);
        return Errors;
    }

private:
    std::mutex Lock;
    std::vector<std::string> Tokens, Errors;
};

// Joins both halves of the protocol in one process: Browse hands the browser's requests straight
// to Server.ProcessHTTP, while the client's token requests arrive over TLS and are turned into the
// same list of lines.
class OAuth2ServerWithClient : public ::testing::Test {
protected:
    void SetUp() override {
        WYN_REQUIRE_FIXTURES();
        Server.DateTimeNow = [this] { return Clock.load(); };
        // Fills ClientId and Secret, which Configure copies into the clients.
        ASSERT_TRUE(Server.RegisterApp("Demo", "http://127.0.0.1:8080", ClientId, Secret));
        Server.OnOAuth2Authentication = [](TwynWSConnection*, TwynHTTPOAuth2Request*,
                                           const std::string& aUser, const std::string& aPassword,
                                           bool& Authenticated) {
            Authenticated = aUser == "ann" && aPassword == "pw";
        };
        test::ServeFixtureLeaf(Handler.SSLOptions());
        // Port 0: the system picks a free one (the server's default port would be the same for every
        // test process running at once).
        HTTP.SetDefaultPort(0);
        HTTP.Bindings().Add()->SetIP("127.0.0.1");
        HTTP.SetIOHandler(&Handler);
        // Turning pass-through off is what starts TLS on the accepted socket; left on, the server
        // would treat the client's handshake as plain bytes.
        HTTP.OnConnect = [](TIdContext* AContext) {
            auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
            if (tls == nullptr) return;
            tls->SetReadTimeout(15000);
            tls->SetPassThrough(false);
        };
        // Rebuilds the form ProcessHTTP reads: the request line, the headers, an empty line that
        // ends them, then the body as the last line.
        HTTP.OnCommandOther = [this](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
            TStringList lines;
            lines.Add(rq->RawHTTPCommand);
            for (int i = 0; i < rq->RawHeaders().Count(); ++i)
                lines.Add(rq->RawHeaders().Get(i));
            lines.Add("");
            std::string body = rq->FormParams;
            // A post stream takes precedence over FormParams, and it is rewound in case an earlier
            // read left it at its end.
            if (TStream* post = rq->PostStream()) {
                post->SetPosition(0);
                const TBytes bytes = post->ToBytes();
                body.assign(bytes.begin(), bytes.end());
            }
            lines.Add(body);
            TResponseAnswer answer(*rs);
            // ProcessHTTP writes nothing for a request it does not claim, so the 404 is set here.
            if (!Server.ProcessHTTP(nullptr, &lines, answer)) rs->SetResponseNo(404);
            ++TokenRequests;
        };
        HTTP.OnCommandGet = HTTP.OnCommandOther;
        HTTP.SetActive(true);
        // The URL can only be built now, because the port that replaced 0 is known once the server
        // is active.
        TokenURL =
            "https://127.0.0.1:" + std::to_string(HTTP.Bindings().Items(0)->Port()) + "/wyn/oauth2/token";
    }
    void TearDown() override {
        // The server has to stop here and not in its destructor: TokenRequests is declared after
        // HTTP and so is destroyed first, while the request handler still counts in it.
        HTTP.SetActive(false);
        HTTP.SetIOHandler(nullptr);
    }
    void Configure(TClient& aClient, TwynOAuth2GrantTypes aGrant) {
        aClient.OAuth2Options().ClientId = ClientId;
        aClient.OAuth2Options().ClientSecret = Secret;
        aClient.OAuth2Options().GrantType = aGrant;
        // Nothing connects to this URL, so it needs no port; the test cuts out its path and query
        // for Browse. TokenURL is really contacted and carries the port.
        aClient.AuthorizationServerOptions().AuthURL = "https://127.0.0.1/wyn/oauth2/auth";
        aClient.AuthorizationServerOptions().TokenURL = TokenURL;
    }
    // Cuts the 7 characters of "Bearer " off and asks the server about the rest; a value without
    // that prefix is refused without asking.
    bool Valid(const std::string& aBearer) {
        return aBearer.rfind("Bearer ", 0) == 0 && Server.IsOAuth2TokenValid(nullptr, aBearer.substr(7));
    }
    TBrowserAnswer Browse(const std::vector<std::string>& aLines) {
        TStringList lines;
        for (const auto& l : aLines)
            lines.Add(l);
        TBrowserAnswer answer;
        EXPECT_TRUE(Server.ProcessHTTP(nullptr, &lines, answer));
        return answer;
    }

    // Atomic because the HTTP server's threads read it through DateTimeNow while the test moves
    // it.
    std::atomic<TDateTime> Clock{EncodeDateTime(2026, 3, 1, 12, 0, 0, 0)};
    TwynHTTPComponentServer_OAuth2 Server{nullptr};
    std::string ClientId, Secret, TokenURL;
    TIdServerIOHandlerSSLOpenSSL Handler;
    TIdHTTPServer HTTP{nullptr};
    std::atomic<int> TokenRequests{0};
};

TEST_F(OAuth2ServerWithClient, CodeWithPKCEThenARefreshAfterTheAccessTokenExpired) {
    TClient client;
    Configure(client, auth2Code);
    client.AuthorizationServerOptions().Scope().Add("profile");

    // The browser opens the authorization URL, the user allows and signs in.
    const std::string url = client.GetAuthorizeURL();
    // Drops scheme and host, since a request line names the target from its path on:
    // "/wyn/oauth2/auth?...".
    const std::string target = url.substr(url.find("/wyn/"));
    TBrowserAnswer page = Browse({"GET " + target + " HTTP/1.1", "Host: 127.0.0.1", ""});
    ASSERT_EQ(page.Code, 200);
    std::smatch m;
    // The page's id ties the sign-in to this authorization request, so the POST has to send it
    // back.
    ASSERT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
    TBrowserAnswer signIn = Browse({"POST " + target + " HTTP/1.1", "Host: 127.0.0.1", "",
                                    "request_type=sign-in&username=ann&password=pw&id=" + m[1].str()});
    ASSERT_EQ(signIn.Code, 302);
    ASSERT_EQ(signIn.Location.rfind("http://127.0.0.1:8080?code=", 0), 0u) << signIn.Location;

    // The redirect reaches the client's listener, which exchanges the code with its verifier.
    TIdHTTPRequestInfo redirect;
    // Turns the redirect's "?code=..." into the target "/?code=...", as a browser would request it
    // from the listener.
    redirect.SetCommandAndTarget("GET", "/" + signIn.Location.substr(signIn.Location.find('?')));
    TIdHTTPResponseInfo browser(nullptr, &redirect, nullptr);
    // The token is read right after this call, so the whole exchange has to finish inside it.
    client.HandleRedirect(nullptr, &redirect, &browser);
    EXPECT_EQ(browser.ResponseNo(), 200) << browser.ContentText;
    const std::string first = client.LastToken();
    ASSERT_TRUE(Valid(first)) << first << " " << ::testing::PrintToString(client.AllErrors());
    ASSERT_FALSE(client.RefreshToken().empty());

    // An hour later the access token is gone; the refresh token still gives a new one.
    Clock = IncSecond(Clock.load(), 3601);
    EXPECT_FALSE(Valid(first));
    client.Refresh(client.RefreshToken());
    const std::string renewed = client.LastToken();
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(Valid(renewed)) << ::testing::PrintToString(client.AllErrors());
    EXPECT_TRUE(client.AllErrors().empty()) << ::testing::PrintToString(client.AllErrors());
    // One code exchange and one refresh; a higher count would mean that the client repeated a
    // request.
    EXPECT_EQ(TokenRequests.load(), 2);
}

TEST_F(OAuth2ServerWithClient, ClientCredentialsAndAWrongSecret) {
    TClient client;
    Configure(client, auth2ClientCredentials);
    // This grant has no browser step, so Start alone fetches the token, and it is there when Start
    // returns.
    client.Start();
    EXPECT_TRUE(Valid(client.LastToken())) << ::testing::PrintToString(client.AllErrors());
    client.Stop();

    TClient wrong;
    Configure(wrong, auth2ClientCredentials);
    wrong.OAuth2Options().ClientSecret = "not-the-secret";
    wrong.Start();
    EXPECT_EQ(wrong.LastToken(), "");
    // The refusal is reported exactly once, in the form "error|description".
    ASSERT_EQ(wrong.AllErrors().size(), 1u);
    EXPECT_NE(wrong.AllErrors()[0].find("invalid_client"), std::string::npos) << wrong.AllErrors()[0];
}

} // namespace
} // namespace wyn
