// The sign-in provider against a real upstream: our authorization server behind a small TLS HTTP
// server of the test on 127.0.0.1, which also serves canned token answers and an API endpoint that
// records what reaches it. The browser's part is played by the test through answer sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "OAuth2TestSupport.h"
#include "auth/wynHTTP_OAuth2_Provider.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/rtl/DateUtils.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "tests/transport/OpenSSLHandlerTestSupport.h"

namespace wyn {
namespace {

using test::TResponseAnswer;

// What the browser receives; it counts answers, so a second one shows.
struct TBrowser : IwynRequestAnswer {
    // A count of 0 matters as much as a count of 1: after a successful ValidateRequest it shows
    // that the provider wrote nothing and left the answer to its caller.
    int Answers = 0;
    int32_t Code = 0;
    std::string Body, ContentType;
    std::vector<std::string> Headers;
    void WriteStatus(int32_t aCode, const std::string&) override {
        ++Answers;
        Code = aCode;
    }
    // The target is stored as a header line, so Header("Location: ") finds it whether the answer
    // came through here or through WriteText. A redirect that also sets a cookie has to come
    // through WriteText, because this method carries no headers.
    void WriteRedirect(const std::string& aURL) override {
        ++Answers;
        Code = 302;
        Headers.push_back("Location: " + aURL);
    }
    void WriteText(int32_t aCode, const std::string&, const std::string& aContentType,
                   const std::string& aBody, const TStringList& aHeaders) override {
        ++Answers;
        Code = aCode;
        Body = aBody;
        ContentType = aContentType;
        for (int i = 0; i < aHeaders.Count(); ++i)
            Headers.push_back(aHeaders.Get(i));
    }
    // Returns what follows the prefix in the first matching line. The match is case-sensitive and
    // starts at position 0, and the prefix may reach into the value: "set-cookie: wynOAuth2State="
    // leaves the state followed by the cookie's attributes. A missing header and one with nothing
    // after the prefix both give an empty string.
    std::string Header(const std::string& aPrefix) const {
        for (const auto& h : Headers)
            if (h.rfind(aPrefix, 0) == 0) return h.substr(aPrefix.size());
        return {};
    }
};

// Appends without clearing. The lines follow the layout ProcessHTTP reads: request line, headers,
// an empty line, then the body if there is one.
void Fill(TStringList& aList, const std::vector<std::string>& aLines) {
    for (const auto& l : aLines)
        aList.Add(l);
}

// The same string is registered upstream and with the provider. No request is sent to this
// address: the tests cut the path out of the redirect and hand it to the provider themselves.
constexpr const char* kCallback = "https://127.0.0.1:8443/login/callback";

// Upstream is reached in two ways. The browser's steps call it directly through AskUpstream, while
// the provider's own token request goes over TLS to HTTP, whose handler passes it on to the same
// object.
class OAuth2Provider : public ::testing::Test {
protected:
    // The order matters: RegisterApp supplies the ClientId and Secret that RegisterProvider needs,
    // and Base can be built only once the server is active and its port is known.
    void SetUp() override {
        WYN_REQUIRE_FIXTURES();
        // Both sides read one clock, so moving it ages the upstream's codes and tokens together
        // with the provider's pending sign-ins and stored tokens.
        Upstream.DateTimeNow = [this] { return Clock.load(); };
        Provider.DateTimeNow = [this] { return Clock.load(); };
        ASSERT_TRUE(Upstream.RegisterApp("Site", kCallback, ClientId, Secret));
        Upstream.OnOAuth2Authentication = [](TwynWSConnection*, TwynHTTPOAuth2Request*,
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
        // Runs for each new connection. Turning pass-through off makes the handler speak TLS on
        // the socket, without which the provider's https requests would fail. The read timeout of
        // 15000 ms keeps a silent client from holding its server thread for good.
        HTTP.OnConnect = [](TIdContext* AContext) {
            auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
            if (tls == nullptr) return;
            tls->SetReadTimeout(15000);
            tls->SetPassThrough(false);
        };
        // Three routes: paths under /canned/ get the text in Canned, /api/record notes the
        // request, and everything else is offered to Upstream. This runs on a server thread while
        // the test thread waits for its answer.
        HTTP.OnCommandOther = [this](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
            std::string body = rq->FormParams;
            // If there is a post stream, its bytes replace the form parameters, so JSON and form
            // bodies are both taken from the content itself.
            if (TStream* post = rq->PostStream()) {
                post->SetPosition(0);
                const TBytes bytes = post->ToBytes();
                body.assign(bytes.begin(), bytes.end());
            }
            if (rq->Document.rfind("/canned/", 0) == 0) {
                // The status is 200 even when Canned holds an error object, so the provider has to
                // judge the answer by its body.
                rs->SetResponseNo(200);
                rs->ContentType = "application/json";
                rs->ContentText = Canned;
                return;
            }
            if (rq->Document == "/api/record") {
                // Recorded is written on a server thread and read on the test thread, hence the
                // lock on both sides.
                std::lock_guard<std::mutex> hold(Lock);
                // Method, Authorization value and body are joined by single spaces, for example
                // "PUT Bearer upstream-secret x". Without a body the text ends in a space, which
                // the expected strings have to include.
                Recorded = rq->Command + " " + rq->RawHeaders().Values("Authorization") + " " + body;
                rs->SetResponseNo(200);
                rs->ContentType = "application/json";
                rs->ContentText = "{\"ok\":true}";
                return;
            }
            // Rebuilds the request as the list of lines ProcessHTTP takes, with the empty line
            // dividing the headers from the body.
            TStringList lines;
            lines.Add(rq->RawHTTPCommand);
            for (int i = 0; i < rq->RawHeaders().Count(); ++i)
                lines.Add(rq->RawHeaders().Get(i));
            lines.Add("");
            lines.Add(body);
            TResponseAnswer answer(*rs);
            if (!Upstream.ProcessHTTP(nullptr, &lines, answer)) rs->SetResponseNo(404);
        };
        // Indy raises OnCommandGet for GET, HEAD and POST and OnCommandOther for the remaining
        // methods, so both need the handler for the token POST and the PUT and PATCH calls to
        // arrive at the same code.
        HTTP.OnCommandGet = HTTP.OnCommandOther;
        // Bearer headers reach the API endpoint as they are.
        HTTP.OnParseAuthentication = [](TIdContext*, const std::string&, const std::string&, std::string&,
                                        std::string&, bool& VHandled) { VHandled = true; };
        HTTP.SetActive(true);
        Base = "https://127.0.0.1:" + std::to_string(HTTP.Bindings().Items(0)->Port());
        // The server presents a leaf certificate from the test fixtures, so the provider's HTTP
        // client needs their root to accept it.
        Provider.OAuth2Options().HTTPClientOptions().TLSOptions().RootCertFile =
            test::CertFixtures().RootCert;
        Provider.OAuth2Options().HTTPClientOptions().ReadTimeout = 10000;
        // The callback lies under the login path on purpose.
        ASSERT_TRUE(Provider.RegisterProvider("up", ClientId, Secret, Base + "/wyn/oauth2/auth",
                                              Base + "/wyn/oauth2/token", "profile", "/login", kCallback));
        // Signed keeps the id of the last token issued, and the tests use it both as the expected
        // cookie value and as the key into Tokens(). A call without a token leaves the earlier id
        // in place.
        Provider.OnOAuth2ProviderTokenValid = [this](TObject*, TwynWSConnection*,
                                                     TwynHTTPOAuth2ProviderToken* aToken,
                                                     TwynHTTPOAuth2ProviderResponse*) {
            if (aToken) Signed = aToken->ID();
        };
        // The handler only sets the redirect on the response object; ValidateRequest sends it
        // afterwards. For /private/data the browser ends up with "/login?from=/private/data".
        Provider.OnOAuth2ProviderTokenUnknown = [this](TObject*, TwynWSConnection*,
                                                       const std::string& aEndpoint,
                                                       TwynHTTPOAuth2ProviderResponse* aResponse) {
            ++Unknown;
            aResponse->RedirectURL = "/login?from=" + aEndpoint;
        };
    }
    void TearDown() override {
        // The server is stopped before its IO handler is taken away, since running connections use
        // that handler and the fixture's members.
        HTTP.SetActive(false);
        HTTP.SetIOHandler(nullptr);
    }
    // aClaimed is the expected result of ProcessHTTP: true when the provider takes the request,
    // false when it leaves it to the server. aLines must not be empty, because its first line
    // labels a failure.
    TBrowser Ask(const std::vector<std::string>& aLines, bool aClaimed = true) {
        TStringList lines;
        Fill(lines, aLines);
        TBrowser browser;
        EXPECT_EQ(Provider.ProcessHTTP(nullptr, &lines, browser), aClaimed) << aLines[0];
        return browser;
    }
    TBrowser AskUpstream(const std::vector<std::string>& aLines) {
        TStringList lines;
        Fill(lines, aLines);
        TBrowser browser;
        EXPECT_TRUE(Upstream.ProcessHTTP(nullptr, &lines, browser));
        return browser;
    }
    // The login: the redirect's target and the state cookie's value.
    void Login(std::string& aLocation, std::string& aState) {
        // ASSERT macros return from the enclosing function without a value, which is why Login is
        // void and hands its results back through the two parameters.
        TBrowser login = Ask({"GET /login HTTP/1.1", "Host: 127.0.0.1", ""});
        ASSERT_EQ(login.Code, 302);
        aLocation = login.Header("Location: ");
        std::smatch m;
        const std::string cookie = login.Header("set-cookie: ");
        // The whole cookie is matched, so an added, missing or reordered attribute fails too.
        // SameSite=Lax still lets the browser send the cookie when the upstream redirects it back
        // by a top-level GET; Strict would withhold it there.
        ASSERT_TRUE(std::regex_match(cookie, m,
                                     std::regex("wynOAuth2State=([0-9a-f]{64}); Max-Age=300; Path=/; Secure; "
                                                "HttpOnly; SameSite=Lax")))
            << cookie;
        aState = m[1].str();
        // The cookie and the authorization URL carry the same state. The callback is accepted only
        // if the two meet again, which ties it to the browser that started the login.
        ASSERT_NE(aLocation.find("state=" + aState), std::string::npos) << aLocation;
    }
    // The user signs in upstream; the callback target the provider's redirect brings back.
    std::string SignInUpstream(const std::string& aLocation) {
        // Drops scheme, host and port, leaving "/wyn/oauth2/auth?..." as the request target.
        const std::string target = aLocation.substr(aLocation.find("/wyn/"));
        TBrowser page = AskUpstream({"GET " + target + " HTTP/1.1", "Host: 127.0.0.1", ""});
        std::smatch m;
        // The sign-in page carries an id in a form field. It has to be posted back with the
        // credentials, so the page is fetched before the POST.
        EXPECT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
        TBrowser signIn = AskUpstream({"POST " + target + " HTTP/1.1", "Host: 127.0.0.1", "",
                                       "request_type=sign-in&username=ann&password=pw&id=" + m[1].str()});
        const std::string back = signIn.Header("Location: ");
        EXPECT_EQ(back.rfind(std::string(kCallback) + "?code=", 0), 0u) << back;
        return back.substr(back.find("/login/callback"));
    }
    // Sends a private request with one extra header line. The result says whether the token was
    // accepted, and aBrowser shows whether an answer was written.
    bool Valid(const std::string& aLine, TBrowser& aBrowser) {
        TStringList lines;
        Fill(lines, {"GET /private/data HTTP/1.1", "Host: 127.0.0.1", aLine, ""});
        return Provider.ValidateRequest(nullptr, lines, aBrowser);
    }

    // Atomic because Upstream also reads it on the server's threads while it handles the token
    // request.
    std::atomic<TDateTime> Clock{EncodeDateTime(2026, 3, 1, 12, 0, 0, 0)};
    TwynHTTPComponentServer_OAuth2 Upstream{nullptr};
    TwynHTTPComponentServer_OAuth2_Provider Provider{nullptr};
    std::string ClientId, Secret, Base, Signed, Canned;
    std::mutex Lock;
    std::string Recorded;
    int Unknown = 0;
    // Declared before HTTP, which points to it. Members are destroyed in reverse order, so the
    // server goes first.
    TIdServerIOHandlerSSLOpenSSL Handler;
    TIdHTTPServer HTTP{nullptr};
};

TEST_F(OAuth2Provider, SignInThenPrivateRequestsUntilTheTokenExpires) {
    std::string location, state;
    Login(location, state);
    const std::string callback = SignInUpstream(location);

    // Another cookie comes first, so the state has to be found by name and not by position.
    TBrowser back =
        Ask({"GET " + callback + " HTTP/1.1", "Host: 127.0.0.1", "Cookie: a=1; wynOAuth2State=" + state, ""});
    ASSERT_EQ(back.Code, 200);
    EXPECT_EQ(back.ContentType, "text/html");
    ASSERT_EQ(Signed.size(), 64u);
    ASSERT_GE(back.Headers.size(), 1u);
    // There is no Max-Age here, so the browser keeps the token cookie for its session only; the
    // real limit is the expiry held in Tokens().
    EXPECT_EQ(back.Headers[0], "set-cookie: wynOAuth2Token=" + Signed + "; Secure; HttpOnly; Path=/");
    EXPECT_EQ(Provider.Tokens().Count(), 1);
    // A completed callback uses up its pending entry, which is what makes the replay below go
    // unclaimed.
    EXPECT_EQ(Provider.PendingCount(), 0);
    // The cookie holds the id, never the upstream token.
    EXPECT_NE(Provider.Tokens().GetTokenByID(Signed)->AccessToken, Signed);

    // The same callback again finds no pending sign-in.
    Ask({"GET " + callback + " HTTP/1.1", "Cookie: wynOAuth2State=" + state, ""}, false);

    // The same id is accepted from the cookie and from a bearer header. A valid request gets no
    // answer from the provider, hence the count of 0.
    for (const std::string& line : {"Cookie: wynOAuth2Token=" + Signed, "Authorization: Bearer " + Signed}) {
        TBrowser browser;
        EXPECT_TRUE(Valid(line, browser)) << line;
        EXPECT_EQ(browser.Answers, 0);
    }
    // An HTTP/2 request, its cookie split over two lines.
    TStringList h2;
    // HTTP/2 headers arrive as name=value lines, and the protocol lets a client split its cookies
    // over several fields. The search must go on after the first cookie line, which holds only
    // a=1.
    Fill(h2, {":method=GET", ":path=/private/data", ":scheme=https", "cookie=a=1",
              "cookie=wynOAuth2Token=" + Signed, ""});
    TBrowser h2Browser;
    EXPECT_TRUE(Provider.ValidateRequest(nullptr, h2, h2Browser));
    EXPECT_EQ(Unknown, 0);

    // The upstream's token lives 3600 s; after that the first check drops it and the handler answers once.
    Clock = IncSecond(Clock.load(), 3601);
    TBrowser refused;
    EXPECT_FALSE(Valid("Cookie: wynOAuth2Token=" + Signed, refused));
    EXPECT_EQ(Unknown, 1);
    EXPECT_EQ(refused.Answers, 1);
    EXPECT_EQ(refused.Code, 302);
    EXPECT_EQ(refused.Header("Location: "), "/login?from=/private/data");
    EXPECT_EQ(Provider.Tokens().Count(), 0);
}

// What a request is comes from its path alone: a query may carry URLs of its own.
TEST_F(OAuth2Provider, ThePathAloneSaysWhatARequestIs) {
    TBrowser login = Ask({"GET /login?return=https://x.test/ HTTP/1.1", "Host: 127.0.0.1", ""});
    EXPECT_EQ(login.Code, 302);
    EXPECT_NE(login.Header("Location: ").find("/wyn/oauth2/auth?"), std::string::npos);
    // An absolute-form target still names its path.
    EXPECT_EQ(Ask({"GET https://127.0.0.1:8443/login HTTP/1.1", ""}).Code, 302);
    // The reverse case: the query names the login URL, but the path is /other, so the request is
    // not claimed.
    Ask({"GET /other?next=https://127.0.0.1:8443/login HTTP/1.1", ""}, false);

    std::string location, state;
    Login(location, state);
    // The upstream adds its issuer unencoded, as some do.
    const std::string callback = SignInUpstream(location) + "&iss=https://127.0.0.1/";
    // The callback now has "://" in its query. Taking the path from after that would miss
    // /login/callback and lose the sign-in.
    TBrowser back =
        Ask({"GET " + callback + " HTTP/1.1", "Host: 127.0.0.1", "Cookie: wynOAuth2State=" + state, ""});
    EXPECT_EQ(back.Code, 200);
    EXPECT_EQ(Provider.Tokens().Count(), 1);
}

// Two sign-ins are pending, so the second state is a real one that merely belongs to another
// login.
TEST_F(OAuth2Provider, CallbackFromAnotherBrowserOrWithoutTheLoginCookieIsRefused) {
    std::string location, state, otherLocation, otherState;
    Login(location, state);
    Login(otherLocation, otherState);
    const std::string callback = SignInUpstream(location);
    // The cases are no cookie, the other login's state, and the right state with its last
    // character changed. That character becomes 1 if it was 0 and 0 otherwise, so it differs for
    // sure while the first 63 agree, and a comparison that stops early would let it through.
    for (const std::string& cookie :
         {std::string(), "Cookie: wynOAuth2State=" + otherState,
          "Cookie: wynOAuth2State=" + state.substr(0, 63) + (state.back() == '0' ? "1" : "0")}) {
        std::vector<std::string> lines{"GET " + callback + " HTTP/1.1", "Host: 127.0.0.1"};
        // An absent cookie is left out altogether, because an empty line in its place would end
        // the headers.
        if (!cookie.empty()) lines.push_back(cookie);
        lines.push_back("");
        TBrowser browser = Ask(lines);
        // The state in the URL does name a pending sign-in, so the provider claims the request and
        // refuses it with 401. An unknown state would be left to the server instead.
        EXPECT_EQ(browser.Code, 401) << cookie;
        EXPECT_EQ(browser.Header("set-cookie: wynOAuth2Token"), "") << cookie;
    }
    EXPECT_EQ(Provider.Tokens().Count(), 0);
    // The right browser still completes its own sign-in.
    TBrowser back = Ask({"GET " + callback + " HTTP/1.1", "Cookie: wynOAuth2State=" + state, ""});
    EXPECT_EQ(back.Code, 200);
    EXPECT_EQ(Provider.Tokens().Count(), 1);
}

TEST_F(OAuth2Provider, TokenAnswersThatAreNoSuccess) {
    // Only the token endpoint differs from the first provider. The authorization endpoint is not
    // visited in this test: the callback is put together by hand from the state in the login
    // cookie.
    ASSERT_TRUE(Provider.RegisterProvider("canned", ClientId, Secret, Base + "/wyn/oauth2/auth",
                                          Base + "/canned/token", "", "/canned/login",
                                          "https://127.0.0.1:8443/canned/back"));
    // An error member wins even beside an access token, an empty token is no token, and an
    // expires_in such as "soon" or "12.5" is refused rather than replaced by a default. Only a
    // missing expires_in falls back to 3600 s.
    struct Case {
        const char* Answer;
        int32_t Code;
        double Lifetime; // seconds of the kept token
    } cases[] = {
        {R"({"error":"invalid_grant","error_description":"no"})", 401, 0},
        {R"({"access_token":"up","error":"invalid_grant"})", 401, 0},
        {R"({"access_token":""})", 401, 0},
        {R"({"access_token":"up","expires_in":"soon"})", 401, 0},
        {R"({"access_token":"up","expires_in":"12.5"})", 401, 0},
        {R"({"access_token":"up"})", 200, 3600},
        {R"({"access_token":"up","expires_in":120})", 200, 120},
    };
    for (const Case& c : cases) {
        // Set before the callback, because the provider fetches the token while it handles that
        // request.
        Canned = c.Answer;
        // Emptied for each case, so the counts below cannot include a token kept from the one
        // before.
        Provider.Tokens().Clear();
        TBrowser login = Ask({"GET /canned/login HTTP/1.1", ""});
        // The header's remainder starts with the state, so its first 64 characters leave out the
        // cookie attributes.
        const std::string state = login.Header("set-cookie: wynOAuth2State=").substr(0, 64);
        TBrowser back = Ask(
            {"GET /canned/back?code=c&state=" + state + " HTTP/1.1", "Cookie: wynOAuth2State=" + state, ""});
        EXPECT_EQ(back.Code, c.Code) << c.Answer;
        EXPECT_EQ(back.Answers, 1) << c.Answer;
        // A failed token answer uses up the sign-in just as a success does; the user has to start
        // again from the login path.
        EXPECT_EQ(Provider.PendingCount(), 0) << c.Answer;
        if (c.Code != 200) {
            EXPECT_EQ(Provider.Tokens().Count(), 0) << c.Answer;
            EXPECT_TRUE(back.Headers.empty()) << c.Answer;
            continue;
        }
        ASSERT_EQ(Provider.Tokens().Count(), 1) << c.Answer;
        auto token = Provider.Tokens().GetTokenByID(Signed);
        ASSERT_TRUE(token) << c.Answer;
        EXPECT_EQ(token->AccessToken, "up");
        // Times are fractions of a day in floating point, so a whole number of seconds may come
        // out one off.
        EXPECT_NEAR(SecondsBetween(Clock.load(), token->Expires), c.Lifetime, 1) << c.Answer;
    }
}

TEST_F(OAuth2Provider, LoginAndCallbackMatchOnMethodAndExactPath) {
    const std::vector<std::string> notClaimed = {
        "GET /loginx HTTP/1.1",          "GET /x/login HTTP/1.1",        "POST /login HTTP/1.1",
        "GET /login/callbackx HTTP/1.1", "GET /private?/login HTTP/1.1", "GET / HTTP/1.1",
    };
    // The Referer ends in /login, so a match against anything but the request line would wrongly
    // claim these requests.
    for (const auto& line : notClaimed)
        Ask({line, "Referer: https://127.0.0.1/login", ""}, false);
    EXPECT_EQ(Provider.PendingCount(), 0);
    // The login path with a query, and its HTTP/2 form, start a sign-in.
    EXPECT_EQ(Ask({"GET /login?next=/a HTTP/1.1", ""}).Code, 302);
    EXPECT_EQ(Ask({":method=GET", ":path=/login", ":scheme=https", ""}).Code, 302);
    // Each login request opens its own pending sign-in, even without a cookie from an earlier one.
    EXPECT_EQ(Provider.PendingCount(), 2);
    // A callback whose state names no pending sign-in is left to the server.
    Ask({"GET /login/callback?code=c&state=unknown HTTP/1.1", "Cookie: wynOAuth2State=unknown", ""}, false);
}

TEST_F(OAuth2Provider, PendingSignInsExpireAndAreCapped) {
    // With a limit of 2, Login and the next request fill the list. The third is answered with 503
    // and the count stays at 2, so a full list refuses newcomers and does not push out older
    // sign-ins.
    Provider.PendingLimit = 2;
    std::string location, state;
    Login(location, state);
    Ask({"GET /login HTTP/1.1", ""});
    EXPECT_EQ(Ask({"GET /login HTTP/1.1", ""}).Code, 503);
    EXPECT_EQ(Provider.PendingCount(), 2);
    const std::string callback = SignInUpstream(location);
    // The upstream has already issued a genuine code, so only the age of the pending sign-in, one
    // second past its lifetime, can make the callback fail. It is then treated like an unknown
    // state and left to the server.
    Clock = IncSecond(Clock.load(), Provider.PendingLifetime + 1);
    Ask({"GET " + callback + " HTTP/1.1", "Cookie: wynOAuth2State=" + state, ""}, false);
    // Both entries are gone although the callback named only one, so the expiry check covers the
    // whole list.
    EXPECT_EQ(Provider.PendingCount(), 0);
    // The client objects kept for the pending sign-ins must go with them, or they would pile up
    // with each abandoned login.
    EXPECT_EQ(Provider.Providers().GetProvider("up")->Clients().Count(), 0);
    EXPECT_EQ(Ask({"GET /login HTTP/1.1", ""}).Code, 302);
}

TEST_F(OAuth2Provider, ApiCallsCarryTheStoredTokenAsBearer) {
    // Stores a token directly, without a sign-in. Its access token is a known text, so the
    // recorded header can show that this goes upstream and not the id.
    auto token = Provider.AddToken(Provider.Providers().GetProvider("up"), "upstream-secret", "profile",
                                   IncSecond(Clock.load(), 60), "");
    ASSERT_TRUE(token);
    // With no provider and an expiry one second behind the clock, no token comes back.
    EXPECT_FALSE(Provider.AddToken(nullptr, "old", "", IncSecond(Clock.load(), -1), ""));
    Provider.OAuth2Options().HTTPClientOptions().TLSOptions().RootCertFile = test::CertFixtures().RootCert;
    const std::string url = Base + "/api/record";
    struct Case {
        const char* Method;
        std::function<std::string()> Call;
    } cases[] = {
        {"PUT", [&] { return Provider.Put(token->ID(), url, "{\"put\":1}"); }},
        {"POST", [&] { return Provider.Post(token->ID(), url, "{\"post\":1}"); }},
        {"PATCH", [&] { return Provider.Patch(token->ID(), url, "{\"patch\":1}"); }},
        {"GET", [&] { return Provider.Get(token->ID(), url); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.Call(), "{\"ok\":true}") << c.Method;
        // Taken only after the call has returned. The server thread needs the same lock to record
        // the request, so holding it during the call would block both sides until a timeout.
        std::lock_guard<std::mutex> hold(Lock);
        // Builds the body from the method name, {"put":1} for PUT; GET sends none.
        const std::string body = std::string(c.Method) == "GET" ? "" : "{\"" + LowerCase(c.Method) + "\":1}";
        EXPECT_EQ(Recorded, std::string(c.Method) + " Bearer upstream-secret " + body);
    }
    // The request-info form takes the id from the request's cookie.
    TIdHTTPRequestInfo info;
    info.RawHeaders().Add("Cookie: wynOAuth2Token=" + token->ID());
    // No server has read this request, so the cookies must be parsed from the raw headers by hand
    // before the id can be found.
    info.ParseCookies();
    EXPECT_EQ(Provider.Put(info, url, "x"), "{\"ok\":true}");
    std::lock_guard<std::mutex> hold(Lock);
    EXPECT_EQ(Recorded, "PUT Bearer upstream-secret x");
}

// The independent upstream: the mock authorization server of tests/peers over HTTPS with the test CA,
// whose authorization endpoint redirects back at once. Its API endpoint records what reaches it.
TEST(OAuth2ProviderIndependentUpstream, SignInThenAPICallsWithTheStoredToken) {
    WYN_REQUIRE_FIXTURES();
    const auto& certs = test::CertFixtures();
    // The peer runs as a separate process and serves TLS with the fixtures' leaf key and chain.
    test::PeerProcess peer({"node", test::PeersDir() + "/oauth2_peer.js", certs.LeafKey, certs.Chain});
    // A port of 0 means the peer did not come up; its log then becomes the failure message.
    const int port = peer.WaitForPort();
    ASSERT_NE(port, 0) << peer.Log();
    const std::string base = "https://127.0.0.1:" + std::to_string(port);

    TwynHTTPComponentServer_OAuth2_Provider provider(nullptr);
    provider.OAuth2Options().HTTPClientOptions().TLSOptions().RootCertFile = certs.RootCert;
    provider.OAuth2Options().HTTPClientOptions().ReadTimeout = 10000;
    ASSERT_TRUE(provider.RegisterProvider("mock", "site", "site-secret", base + "/authorize", base + "/token",
                                          "openid", "/signin", "https://127.0.0.1:8443/signin/done"));
    std::string id;
    provider.OnOAuth2ProviderTokenValid = [&](TObject*, TwynWSConnection*,
                                              TwynHTTPOAuth2ProviderToken* aToken,
                                              TwynHTTPOAuth2ProviderResponse*) {
        if (aToken) id = aToken->ID();
    };

    TStringList login;
    Fill(login, {"GET /signin HTTP/1.1", ""});
    TBrowser started;
    ASSERT_TRUE(provider.ProcessHTTP(nullptr, &login, started));
    ASSERT_EQ(started.Code, 302);
    const std::string state = started.Header("set-cookie: wynOAuth2State=").substr(0, 64);

    TwynIdHTTP http;
    http.TLSOptions().RootCertFile = certs.RootCert;
    http.SetReadTimeout(10000);
    http.SetConnectTimeout(10000);
    // Without 302 in the ignore list, Indy's client would raise an exception for the redirect.
    // Here the redirect is the result, and its Location holds the callback with code and state.
    http.Get(started.Header("Location: "), TIdHTTPIgnoreReplies{302});
    const std::string back = http.Response().Location;
    ASSERT_EQ(back.rfind("https://127.0.0.1:8443/signin/done?", 0), 0u) << back;

    TStringList callback;
    Fill(callback, {"GET " + back.substr(back.find("/signin/done")) + " HTTP/1.1",
                    "Cookie: wynOAuth2State=" + state, ""});
    TBrowser done;
    ASSERT_TRUE(provider.ProcessHTTP(nullptr, &callback, done));
    ASSERT_EQ(done.Code, 200) << done.Body;
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(done.Headers[0], "set-cookie: wynOAuth2Token=" + id + "; Secure; HttpOnly; Path=/");
    const std::string upstream = provider.Tokens().GetTokenByID(id)->AccessToken;
    ASSERT_FALSE(upstream.empty());

    // The token request carried the PKCE verifier of this sign-in.
    const test::JsonValue seen = test::JsonValue::Parse(http.Get(base + "/_requests"));
    // Stays false if no token request was recorded. With several, the last one decides.
    bool verifier = false;
    for (const test::JsonValue& r : seen.Items())
        if (r["kind"].Text() == "token") verifier = !r["body"]["code_verifier"].Text().empty();
    EXPECT_TRUE(verifier);

    EXPECT_EQ(provider.Put(id, base + "/api/record", "{\"put\":1}"), "{\"ok\":true}");
    EXPECT_EQ(provider.Delete(id, base + "/api/record"), "{\"ok\":true}");
    std::vector<std::string> api;
    // Fetched again, because the earlier list was taken before the two API calls.
    const test::JsonValue after = test::JsonValue::Parse(http.Get(base + "/_requests"));
    for (const test::JsonValue& r : after.Items())
        if (r["kind"].Text() == "api")
            api.push_back(r["method"].Text() + " " + r["authorization"].Text() + " " + r["body"].Text());
    // The comparison fixes the order and the number of the calls as well as their content. DELETE
    // has no body, so its entry ends in a space.
    EXPECT_EQ(api, (std::vector<std::string>{"PUT Bearer " + upstream + " {\"put\":1}",
                                             "DELETE Bearer " + upstream + " "}));
}

TEST(OAuth2ProviderCookies, CookieValueAndLineOptions) {
    // The name must match as a whole, spaces around name and value are dropped, and so are
    // enclosing quotes. A name without "=", an empty value and a missing cookie all give an empty
    // string.
    struct Case {
        const char* Header;
        const char* Value;
    } cases[] = {
        {"wynOAuth2Token=abc", "abc"},
        {"a=1; wynOAuth2Token=abc; b=2", "abc"},
        {"  wynOAuth2Token = \"abc\" ", "abc"},
        {"xwynOAuth2Token=abc; wynOAuth2Tokenx=def", ""},
        {"wynOAuth2Token", ""},
        {";;=;wynOAuth2Token=;", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::OAuth2CookieValue(c.Header, "wynOAuth2Token"), c.Value) << c.Header;
}

TEST(OAuth2ProviderResponse, SendResponseWritesOneAnswerOfItsKind) {
    // The rows show the precedence: a redirect beats an error code, and an error code beats plain
    // content. With none of them set nothing is written. A redirect holding a line break would
    // start a header of its own, so it becomes a 400.
    struct Case {
        std::string Redirect;
        int32_t Error;
        std::string Content;
        int32_t Code;
        int Answers;
    } cases[] = {
        {"/next", 403, "x", 302, 1}, {"", 403, "Forbidden", 403, 1},           {"", 0, "<p>hi</p>", 200, 1},
        {"", 0, "", 0, 0},           {"/a\r\nSet-Cookie: x=1", 0, "", 400, 1},
    };
    for (const Case& c : cases) {
        TBrowser browser;
        TwynHTTPOAuth2ProviderResponse response(&browser);
        EXPECT_EQ(response.ContentType, "text/html");
        response.RedirectURL = c.Redirect;
        response.ErrorCode = c.Error;
        response.Content = c.Content;
        response.CustomHeaders().Add("X-A: 1");
        response.SendResponse();
        // The second call must write nothing, so the count stays at 1. In the row without
        // redirect, error or content both calls write nothing, and Sent() stays false.
        response.SendResponse();
        EXPECT_EQ(browser.Code, c.Code) << c.Redirect << c.Content;
        EXPECT_EQ(browser.Answers, c.Answers) << c.Redirect << c.Content;
        EXPECT_EQ(response.Sent(), c.Answers == 1);
    }
}

TEST(OAuth2ProviderOptions, AssignCopiesEveryCookieOption) {
    // The values are set apart from what the provider's own cookies show, HttpOnly on and Path=/,
    // so a member that Assign left out would keep its default and fail.
    TwynHTTPOAuth2ServerProvider_Options options;
    options.Cookies().HttpOnly = false;
    options.Cookies().MaxAge = 60;
    options.Cookies().Domain = "example.test";
    options.Cookies().SameSite = "Strict";
    // An empty path is a value like any other: it has to replace the target's path and not count
    // as unset.
    options.Cookies().Path = "";
    TwynHTTPOAuth2ServerProvider_Options copy;
    copy.Assign(&options);
    EXPECT_FALSE(copy.Cookies().HttpOnly);
    EXPECT_EQ(copy.Cookies().MaxAge, 60);
    EXPECT_EQ(copy.Cookies().Domain, "example.test");
    EXPECT_EQ(copy.Cookies().SameSite, "Strict");
    EXPECT_EQ(copy.Cookies().Path, "");
}

} // namespace
} // namespace wyn
