// The OAuth registries and the OAuth2 authorization server, driven with request header lines and a
// fake answer sink that records the one answer each endpoint writes.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "auth/wynHTTP_OAuth2_Client.h"
#include "auth/wynHTTP_OAuth2_Server.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server_Answer.h"
#include "tests/support/JsonValue.h"
#include "websocket/IndyTestSupport.h"

namespace wyn {
namespace {

using test::JsonValue;
using test::TcpPair;
using test::TestIndyConnection;

// Writes counts the calls of all three write methods, so Send can notice a request that was
// answered twice; the other fields keep the parts of the latest answer.
struct TFakeAnswer : IwynRequestAnswer {
    int Writes = 0;
    int32_t Code = 0;
    std::string Text, Location, ContentType, Body;
    std::vector<std::string> Headers;

    void WriteStatus(int32_t aCode, const std::string& aText) override {
        ++Writes;
        Code = aCode;
        Text = aText;
    }
    void WriteRedirect(const std::string& aURL) override {
        ++Writes;
        // The redirect call carries no status code, so 302 is filled in here for the tests to
        // compare.
        Code = 302;
        Location = aURL;
    }
    void WriteText(int32_t aCode, const std::string& aText, const std::string& aContentType,
                   const std::string& aBody, const TStringList& aHeaders) override {
        ++Writes;
        Code = aCode;
        Text = aText;
        ContentType = aContentType;
        Body = aBody;
        // The lines are copied because the answer is returned by value and read after the
        // endpoint's own header list may be gone.
        for (int i = 0; i < aHeaders.Count(); ++i)
            Headers.push_back(aHeaders.Strings(i));
    }
    // Compares whole lines, so the name, the spacing and the case must all be as the endpoint
    // wrote them.
    bool HasHeader(const std::string& aLine) const {
        for (const auto& h : Headers)
            if (h == aLine) return true;
        return false;
    }
    JsonValue Json() const { return JsonValue::Parse(Body); }
};

// The value of a query parameter of a URL (decoded), "" when absent.
std::string QueryValue(const std::string& aURL, const std::string& aName) {
    // Everything behind the first "?" is decoded, a fragment included, so this suits redirects
    // that have no fragment.
    const size_t q = aURL.find('?');
    if (q == std::string::npos) return {};
    TStringList params;
    detail::DecodeOAuth2Form(aURL.substr(q + 1), params);
    return detail::OAuth2FormValue(params, aName);
}

// Requests have to repeat this registered value exactly; one of the refusal cases differs from it
// by a trailing "/" and gets 404.
const std::string kRedirect = "https://client.test/cb";

// Holds one server with the application Demo and a clock that moves only when a test assigns
// Clock. The helpers build on each other: Code opens a page with OpenPage, posts its id with
// SignIn and returns the code from the redirect, and Exchange turns that code into tokens.
class OAuth2Server : public ::testing::Test {
protected:
    void SetUp() override {
        Server.DateTimeNow = [this] { return Clock; };
        // ClientId and Secret are filled in here, and the helpers below send them as Demo's
        // credentials.
        ASSERT_TRUE(Server.RegisterApp("Demo", kRedirect, ClientId, Secret));
    }

    // Takes a request as lines: the request line, the headers, an empty line, then the body.
    // aClaimed receives whether the server took the request as its own; without it the count of
    // answers is still checked.
    TFakeAnswer Send(const std::vector<std::string>& aLines, bool* aClaimed = nullptr) {
        TStringList lines;
        for (const auto& l : aLines)
            lines.Add(l);
        TFakeAnswer answer;
        const bool claimed = Server.ProcessHTTP(nullptr, &lines, answer);
        if (aClaimed) *aClaimed = claimed;
        // One answer at most, and none for a request left to the server.
        EXPECT_LE(answer.Writes, claimed ? 1 : 0);
        return answer;
    }
    TFakeAnswer Get(const std::string& aTarget) {
        return Send({"GET " + aTarget + " HTTP/1.1", "Host: a.test", ""});
    }
    TFakeAnswer Post(const std::string& aTarget, const std::string& aBody, const std::string& aHeader = {}) {
        std::vector<std::string> lines{"POST " + aTarget + " HTTP/1.1", "Host: a.test",
                                       "Content-Type: application/x-www-form-urlencoded"};
        // An extra header has to come before the empty line or it would count as body text. An
        // empty one is left out, because it would end the headers early.
        if (!aHeader.empty()) lines.push_back(aHeader);
        lines.push_back("");
        lines.push_back(aBody);
        return Send(lines);
    }
    // aState and aExtra are inserted as they are, so they must be encoded already: "a%20b" reaches
    // the server as "a b". aExtra must begin with "&".
    std::string AuthQuery(const std::string& aState = "xyz", const std::string& aExtra = {}) {
        return "/wyn/oauth2/auth?response_type=code&client_id=" + ClientId +
               "&redirect_uri=" + URLEncodeText(kRedirect) + "&scope=read%20write&state=" + aState + aExtra;
    }
    // The page's request id.
    std::string OpenPage(const std::string& aState = "xyz", const std::string& aExtra = {}) {
        TFakeAnswer page = Get(AuthQuery(aState, aExtra));
        EXPECT_EQ(page.Code, 200) << page.Location;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
        // A page without the field gives "" after the failed expectation has been recorded, and
        // the sign-in that follows then fails as well.
        return m.size() > 1 ? m[1].str() : std::string();
    }
    // Names neither the client nor the redirect URI nor the state: the server has to get all of
    // that from aId. The password goes out as "p%26w", because a bare "&" would split the form,
    // and AcceptUsers compares it with the decoded "p&w".
    TFakeAnswer SignIn(const std::string& aId) {
        return Post("/wyn/oauth2/auth", "request_type=sign-in&username=ann&password=p%26w&id=" + aId);
    }
    // Not part of SetUp, because without a handler nobody can sign in, and one test depends on
    // that.
    void AcceptUsers() {
        Server.OnOAuth2Authentication = [](TwynWSConnection*, TwynHTTPOAuth2Request*,
                                           const std::string& aUser, const std::string& aPassword,
                                           bool& Authenticated) {
            Authenticated = aUser == "ann" && aPassword == "p&w";
        };
    }
    // A code for a signed-in user.
    std::string Code(const std::string& aExtra = {}) {
        // Replaces whatever sign-in handler the test had installed. Each successful call leaves
        // one more grant in the registry, which the capacity test uses to fill it.
        AcceptUsers();
        TFakeAnswer a = SignIn(OpenPage("xyz", aExtra));
        EXPECT_EQ(a.Code, 302);
        return QueryValue(a.Location, "code");
    }
    // Sends Demo's redirect URI and client id along, since the server compares both with the
    // values the code was issued for. aExtra, such as a verifier, must begin with "&".
    TFakeAnswer Exchange(const std::string& aCode, const std::string& aSecret,
                         const std::string& aExtra = {}) {
        return Post("/wyn/oauth2/token", "grant_type=authorization_code&code=" + aCode +
                                             "&redirect_uri=" + URLEncodeText(kRedirect) +
                                             "&client_id=" + ClientId + "&client_secret=" + aSecret + aExtra);
    }
    // aScope must be encoded already. An empty one sends "scope=" without a value, and the server
    // then keeps the scope it granted.
    TFakeAnswer Refresh(const std::string& aToken, const std::string& aScope) {
        return Post("/wyn/oauth2/token", "grant_type=refresh_token&refresh_token=" + aToken + "&scope=" +
                                             aScope + "&client_id=" + ClientId + "&client_secret=" + Secret);
    }
    // Uses the overload that reads the request's lines, so the parsing of the Authorization header
    // is tested together with the look-up.
    bool Valid(const std::string& aToken) {
        TStringList lines;
        lines.Add("GET /data HTTP/1.1");
        lines.Add("Authorization: Bearer " + aToken);
        TFakeAnswer answer;
        const bool valid = Server.IsOAuth2TokenValid(nullptr, &lines, answer);
        // A token check answers nothing: the server refuses.
        EXPECT_EQ(answer.Writes, 0);
        return valid;
    }

    // A plain value, because tests normally move it on the thread that also calls the server; the
    // test with several threads puts a locked DateTimeNow in its place.
    TDateTime Clock = EncodeDateTime(2026, 3, 1, 12, 0, 0, 0);
    TwynHTTPComponentServer_OAuth2 Server{nullptr};
    std::string ClientId, Secret;
};

// --- Registries

TEST(OAuthRegistries, RegisterAppOnceAndLookUpClientIdsExactly) {
    TwynHTTPComponentServer_OAuth server(nullptr);
    // Prefilled so that a refused registration can be seen to leave its output strings alone,
    // which id2 and secret2 check below.
    std::string id = "keep", secret = "keep";
    ASSERT_TRUE(server.RegisterApp("a", "https://a/cb", id, secret));
    // 32 hexadecimal digits are 16 bytes. They are in upper case, and the look-up below depends on
    // that.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}")));
    // The secret is drawn from 256 random bits.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9A-F]{64}")));
    EXPECT_NE(id, secret);
    std::string id2 = "keep", secret2 = "keep";
    // The name alone decides: another redirect URI does not make "a" a new application, and the
    // first registration keeps its own.
    EXPECT_FALSE(server.RegisterApp("a", "https://b/cb", id2, secret2));
    EXPECT_EQ(id2, "keep");
    EXPECT_EQ(secret2, "keep");
    EXPECT_EQ(server.GetApp("a")->RedirectURI, "https://a/cb");
    EXPECT_EQ(server.GetApp("a")->ExpiresIn, 3600);

    EXPECT_EQ(server.GetAppByClientId(id)->AppName(), "a");
    // Client ids are compared with their case, so the same digits in lower case find nothing.
    EXPECT_EQ(server.GetAppByClientId(LowerCase(id)), nullptr);
    // AddApp takes the client id from the caller and accepts one that is in use already. The
    // look-up returns the application added last, here "c", and finds "b" again once "c" is
    // unregistered.
    ASSERT_TRUE(server.Apps().AddApp("b", "", "same", "s1", 60, false, {auth2Code}));
    ASSERT_TRUE(server.Apps().AddApp("c", "", "same", "s2", 60, false, {auth2Code}));
    EXPECT_EQ(server.GetAppByClientId("same")->AppName(), "c");

    // A reference handed out outlives its removal.
    TwynHTTPOAuthAppPtr held = server.GetApp("c");
    EXPECT_TRUE(server.UnRegisterApp("c"));
    EXPECT_FALSE(server.UnRegisterApp("c"));
    EXPECT_EQ(held->ClientSecret, "s2");
    EXPECT_EQ(server.GetAppByClientId("same")->AppName(), "b");

    // A capacity equal to the present count makes the registry full, so the next registration is
    // refused and id2 still reads "keep".
    server.Apps().SetCapacity(server.Apps().Count());
    EXPECT_FALSE(server.RegisterApp("full", "https://f/cb", id2, secret2));
    EXPECT_EQ(id2, "keep");
}

TEST(OAuthRegistries, ProvidersMatchTheirLoginAndCallbackRequests) {
    TwynHTTPComponentServer_OAuth server(nullptr);
    ASSERT_TRUE(server.RegisterProvider("g", "cid", "cs", "https://p/auth", "https://p/token",
                                        "openid\nemail", "/login/g", "https://me.test:8443/cb/g?x=1"));
    ASSERT_TRUE(server.RegisterProvider("h", "cid", "cs", "https://p/auth", "https://p/token", "", "/login/h",
                                        "https://me.test/cb/h"));
    // A taken name is refused, and the provider registered first keeps its settings, as the next
    // check shows.
    EXPECT_FALSE(server.RegisterProvider("g", "", "", "", "", "", "", ""));
    // The callback is kept in the form a request line shows it: path and query, without scheme,
    // host and port.
    EXPECT_EQ(server.Providers().GetProvider("g")->CallbackQuery(), "/cb/g?x=1");
    EXPECT_EQ(server.Providers().GetProvider("h")->CallbackQuery(), "/cb/h");

    // Login and Callback hold the provider each look-up has to find, "" for none. A callback may
    // carry more parameters than were registered, so "/cb/g?x=1&code=c" still belongs to "g",
    // while a POST to a login path matches nothing.
    struct TCase {
        std::string Line;
        std::string Login, Callback;
    } cases[] = {
        {"GET /login/h HTTP/1.1", "h", ""},     {"GET /cb/g?x=1&code=c HTTP/1.1", "", "g"},
        {"GET /cb/h?code=c HTTP/1.1", "", "h"}, {"POST /login/g HTTP/1.1", "", ""},
        {"GET /other HTTP/1.1", "", ""},
    };
    for (const auto& c : cases) {
        TStringList lines;
        lines.Add(c.Line);
        // Both look-ups run on every line, so a login request that was also taken for a callback,
        // or the reverse, would be noticed.
        auto login = server.GetProviderByLoginRequest(lines);
        auto callback = server.GetProviderByCallbackRequest(lines);
        EXPECT_EQ(login ? login->ProviderName() : "", c.Login) << c.Line;
        EXPECT_EQ(callback ? callback->ProviderName() : "", c.Callback) << c.Line;
    }
    server.ClearProviders();
    EXPECT_EQ(server.Providers().Count(), 0);
}

TEST(OAuthRegistries, ProviderClientsAreMadeOnceFromTheProvider) {
    TwynHTTPComponentServer_OAuth server(nullptr);
    ASSERT_TRUE(server.RegisterProvider("g", "cid", "cs", "https://p/auth", "https://p/token",
                                        "openid\nemail", "/login/g", "https://me.test/cb/g"));
    auto provider = server.Providers().GetProvider("g");
    // With false the call only looks; with true it makes the client on first use and hands out the
    // same object from then on.
    EXPECT_EQ(provider->GetClient("u1", false), nullptr);
    auto made = provider->GetClient("u1", true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(provider->GetClient("u1", true), made);
    EXPECT_EQ(provider->GetClient("u1", false), made);
    // The reference points into the object that made holds, so it is good for as long as made is.
    TwynHTTPComponentClient_OAuth2& client = *made->Client();
    EXPECT_EQ(client.OAuth2Options().ClientId, "cid");
    EXPECT_EQ(client.OAuth2Options().ClientSecret, "cs");
    EXPECT_EQ(client.AuthorizationServerOptions().AuthURL, "https://p/auth");
    EXPECT_EQ(client.AuthorizationServerOptions().TokenURL, "https://p/token");
    // The scopes were registered with a line break between them and come back joined by a space,
    // as a scope parameter lists them.
    EXPECT_EQ(client.AuthorizationServerOptions().GetScopeUnEncoded(), "openid email");
    EXPECT_EQ(client.LocalServerOptions().GetURL(), "https://me.test/cb/g");
    EXPECT_TRUE(provider->DeleteProviderClient("u1"));
    EXPECT_FALSE(provider->DeleteProviderClient("u1"));
    // As made still holds the deleted client, the new one cannot get the same address, so the
    // difference proves that a second object was created.
    EXPECT_NE(provider->GetClient("u1", true), made);
}

TEST(OAuthRegistries, ConcurrentAddsOfOneNameMakeOneItem) {
    TwynHTTPComponentServer_OAuth server(nullptr);
    ASSERT_TRUE(server.RegisterProvider("g", "cid", "cs", "https://p/auth", "https://p/token", "", "/l",
                                        "https://m/cb"));
    auto provider = server.Providers().GetProvider("g");
    std::atomic<int> registered{0};
    // Each thread writes only its own element and the vector never grows, so it needs no lock; the
    // shared counter has to be atomic.
    std::vector<TwynHTTPOAuthProviderClientPtr> clients(4);
    std::vector<std::thread> threads;
    // t is captured by value, because the loop goes on changing it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::string id, secret;
            if (server.RegisterApp("same", "https://a/cb", id, secret)) ++registered;
            clients[t] = provider->GetClient("user", true);
        });
    for (auto& t : threads)
        t.join();
    // Looking for the name and adding it have to be one step in the registry. Were they two,
    // several threads could find "same" free and each count a success.
    EXPECT_EQ(registered.load(), 1);
    EXPECT_EQ(server.Apps().Count(), 1);
    for (const auto& c : clients)
        EXPECT_EQ(c, clients[0]);
}

// --- Authorization endpoint

TEST_F(OAuth2Server, PageShowsTheGrantWithItsValuesEscaped) {
    // AddApp rather than RegisterApp, so that the client id is the fixed "c2" the query below can
    // name.
    ASSERT_TRUE(Server.Apps().AddApp("<b>App</b>", kRedirect, "c2", "s2", 3600, true, {auth2Code}));
    TFakeAnswer page =
        Get("/wyn/oauth2/auth?response_type=code&client_id=c2&redirect_uri=" + URLEncodeText(kRedirect) +
            "&scope=a%3Cb%22&state=s");
    ASSERT_EQ(page.Code, 200);
    EXPECT_EQ(page.ContentType, "text/html");
    EXPECT_TRUE(page.HasHeader("Cache-Control: no-store"));
    // Page text comes from two sources, and both are checked: the name from the registration, and
    // the scope from the query, where "a%3Cb%22" stands for a, a less-than sign, b and a quotation
    // mark.
    EXPECT_NE(page.Body.find("&lt;b&gt;App&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.Body.find("<b>App"), std::string::npos);
    EXPECT_NE(page.Body.find("a&lt;b&quot;"), std::string::npos);
    // A left-over "{%" would be a placeholder of the page that was not filled in.
    EXPECT_EQ(page.Body.find("{%"), std::string::npos);
    // These are the parts a sign-in needs; SignIn posts the same request_type, username and
    // password fields.
    for (const char* part : {"method=\"post\"", "name=\"request_type\" value=\"sign-in\"",
                             "name=\"username\"", "name=\"password\"", "id=\"allow\"", "id=\"deny\""})
        EXPECT_NE(page.Body.find(part), std::string::npos) << part;
    // Nothing is kept for a page: the grant is registered when a user signs in.
    EXPECT_EQ(Server.Requests().Count(), 0);
}

TEST_F(OAuth2Server, BadAuthorizationRequestsAreRefused) {
    const std::string redirect = "&redirect_uri=" + URLEncodeText(kRedirect);
    // The cases divide at the redirect URI. While the client or its URI does not match the
    // registration, the answer is a plain 404, so no browser is sent to an address nobody
    // registered. Once both match, the error goes back to the client as a 302 with its state.
    // Sign-in fields in a GET are refused too.
    struct TCase {
        std::string Query;
        int32_t Code;
        std::string Error; // of the redirect
    } cases[] = {
        {"", 404, ""},
        {"response_type=code&client_id=nobody" + redirect, 404, ""},
        {"response_type=code&client_id=" + ClientId + "&redirect_uri=https%3A%2F%2Fevil.test%2Fcb", 404, ""},
        {"response_type=code&client_id=" + ClientId + "&redirect_uri=" + URLEncodeText(kRedirect + "/"), 404,
         ""},
        {"request_type=sign-in&username=ann&password=p&id=x", 404, ""},
        {"response_type=token&client_id=" + ClientId + redirect + "&state=s%0D%0ASet-Cookie:x", 302,
         "unsupported_response_type"},
        {"response_type=code&client_id=" + ClientId + redirect +
             "&state=s%0D%0ASet-Cookie:x&code_challenge=abc",
         302, "invalid_request"},
    };
    for (const auto& c : cases) {
        TFakeAnswer a = Get("/wyn/oauth2/auth?" + c.Query);
        EXPECT_EQ(a.Code, c.Code) << c.Query;
        if (c.Code != 302) continue;
        // The state holds a line break. It has to leave encoded, or it would end the Location
        // header and start a Set-Cookie header of its own. Searching at position 0 checks only how
        // the URL begins, so more text may follow.
        EXPECT_EQ(a.Location.rfind(kRedirect + "?error=" + c.Error + "&state=s%0D%0ASet-Cookie%3Ax", 0), 0u)
            << a.Location;
        // Decoded again, the state is exactly what the client sent, which is what lets the client
        // recognise its request.
        EXPECT_EQ(QueryValue(a.Location, "state"), "s\r\nSet-Cookie:x");
    }
    EXPECT_EQ(Server.Requests().Count(), 0);
}

TEST_F(OAuth2Server, EmptiedPageAnswers404) {
    // The handler may change the page before it goes out. When it leaves nothing, the browser gets
    // a 404 and not an empty page.
    Server.OnOAuth2BeforeDispatchPage = [](TObject*, TwynHTTPOAuth2Request*, std::string& HTML) {
        HTML.clear();
    };
    EXPECT_EQ(Get(AuthQuery()).Code, 404);
    EXPECT_EQ(Server.Requests().Count(), 0);
}

// --- Sign-in

TEST_F(OAuth2Server, SignInRedirectsWithTheCodeAndTheEncodedState) {
    AcceptUsers();
    // Decoded, this state is "a b", a line break and "Location: x".
    TFakeAnswer a = SignIn(OpenPage("a%20b%0D%0ALocation:%20x"));
    ASSERT_EQ(a.Code, 302);
    // The code is 64 hexadecimal digits. The state is encoded anew and not copied: its colon came
    // in bare and goes out as %3A.
    EXPECT_TRUE(std::regex_match(
        a.Location,
        std::regex("https://client\\.test/cb\\?code=[0-9a-f]{64}&state=a%20b%0D%0ALocation%3A%20x")))
        << a.Location;
    EXPECT_EQ(a.Location.find_first_of("\r\n"), std::string::npos);
    // Only one grant exists, so a condition that accepts everything finds it. The user's name
    // stays with the grant, while the password is dropped once it has been checked.
    EXPECT_EQ(
        Server.Requests().Find([](const TwynHTTPOAuth2RequestPtr&) { return true; })->Authentication().User,
        "ann");
    EXPECT_TRUE(Server.Requests()
                    .Find([](const TwynHTTPOAuth2RequestPtr&) { return true; })
                    ->Authentication()
                    .Password.empty());
}

TEST_F(OAuth2Server, RedirectURIWithAQueryGetsTheCodeJoinedWithAmpersand) {
    // The code has to go between the URI's own query and its fragment: a second "?" would become
    // part of the tenant value, and text behind "#" is not sent to the client's server.
    ASSERT_TRUE(
        Server.Apps().AddApp("Q", "https://q.test/cb?tenant=7#top", "cq", "sq", 3600, true, {auth2Code}));
    AcceptUsers();
    // Written out because OpenPage asks for Demo. SignIn can be used again, since the id alone
    // tells the server which application is meant.
    TFakeAnswer page = Get("/wyn/oauth2/auth?response_type=code&client_id=cq&redirect_uri=" +
                           URLEncodeText("https://q.test/cb?tenant=7#top"));
    ASSERT_EQ(page.Code, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
    TFakeAnswer a = SignIn(m[1].str());
    ASSERT_EQ(a.Code, 302);
    EXPECT_TRUE(
        std::regex_match(a.Location, std::regex("https://q\\.test/cb\\?tenant=7&code=[0-9a-f]{64}#top")))
        << a.Location;
}

TEST_F(OAuth2Server, RefusedSignInAnswers404AndMayBeRetried) {
    // One id serves all the attempts with the real ticket, which shows that a refused sign-in does
    // not use it up.
    const std::string id = OpenPage();
    EXPECT_EQ(SignIn(id).Code, 404); // no handler: nobody signs in
    Server.OnOAuth2Authentication = [](TwynWSConnection*, TwynHTTPOAuth2Request*, const std::string&,
                                       const std::string&, bool& Authenticated) { Authenticated = false; };
    EXPECT_EQ(SignIn(id).Code, 404);
    // An unknown id gets the same 404 as a wrong password, so the answer does not tell which of
    // the two was the matter.
    EXPECT_EQ(SignIn("unknown").Code, 404);
    AcceptUsers();
    EXPECT_EQ(SignIn(id).Code, 302);
}

TEST_F(OAuth2Server, SecondSignInEndsTheGrantWithAnErrorRedirect) {
    AcceptUsers();
    const std::string id = OpenPage("st");
    ASSERT_EQ(SignIn(id).Code, 302);
    // The ticket is still in date, but its grant exists already. The server gives no second code:
    // it drops the grant, which makes the first code worthless, and reports the error to the
    // client.
    TFakeAnswer again = SignIn(id);
    ASSERT_EQ(again.Code, 302);
    EXPECT_EQ(again.Location, kRedirect + "?error=invalid_request&state=st");
    EXPECT_EQ(Server.Requests().Count(), 0);
    // Dropping the grant does not revive the ticket; the same id cannot start another one.
    EXPECT_EQ(SignIn(id).Code, 404);
}

// --- Token endpoint: authorization code

TEST_F(OAuth2Server, CodeGivesBearerTokensOnceAndASecondExchangeRevokesThem) {
    const std::string code = Code();
    TFakeAnswer a = Exchange(code, Secret);
    ASSERT_EQ(a.Code, 200) << a.Body;
    EXPECT_EQ(a.ContentType, "application/json");
    EXPECT_TRUE(a.HasHeader("Cache-Control: no-store"));
    JsonValue json = a.Json();
    // Compares the complete list, so a missing, additional or reordered member fails the test.
    EXPECT_EQ(json.Keys(), (std::vector<std::string>{"token_type", "access_token", "expires_in",
                                                     "refresh_token", "scope"}));
    EXPECT_EQ(json["token_type"].Text(), "Bearer");
    EXPECT_TRUE(std::regex_match(json["access_token"].Text(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(json["refresh_token"].Text(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(json["expires_in"].Number(), 3600);
    EXPECT_EQ(json["scope"].Text(), "read write");
    const std::string token = json["access_token"].Text();
    EXPECT_TRUE(Valid(token));

    // A code that turns up twice may be in two hands, and the server cannot tell whose tokens are
    // the rightful ones. It refuses the second exchange and ends the whole grant, so the access
    // token and the refresh token from the first exchange stop working as well.
    TFakeAnswer again = Exchange(code, Secret);
    EXPECT_EQ(again.Code, 400);
    EXPECT_EQ(again.Json()["error"].Text(), "invalid_grant");
    EXPECT_EQ(again.Json()["error_description"].Text(), "Invalid request");
    EXPECT_FALSE(Valid(token));
    EXPECT_EQ(Refresh(json["refresh_token"].Text(), "").Code, 400);
}

TEST_F(OAuth2Server, CodeExchangeErrors) {
    const std::string code = Code();
    // The first four cases each spoil one value of a good exchange: the code, the secret, the
    // redirect URI and the client id. The last two have an unsupported grant type and none at all.
    struct TCase {
        std::string Body;
        int32_t Code;
        std::string Error, Description;
    } cases[] = {
        {"grant_type=authorization_code&code=nope&redirect_uri=" + URLEncodeText(kRedirect) +
             "&client_id=" + ClientId + "&client_secret=" + Secret,
         400, "invalid_grant", "Authorization Code not found nope"},
        {"grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(kRedirect) +
             "&client_id=" + ClientId + "&client_secret=WRONGSECRET",
         401, "invalid_client", ""},
        {"grant_type=authorization_code&code=" + code +
             "&redirect_uri=https%3A%2F%2Fo.test&client_id=" + ClientId + "&client_secret=" + Secret,
         400, "invalid_grant",
         "Redirect_URI " + kRedirect + " is different from previous value https://o.test"},
        {"grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(kRedirect) +
             "&client_id=other&client_secret=" + Secret,
         400, "invalid_grant", "Client_Id " + ClientId + " is different from previous value other"},
        {"grant_type=password&username=a&password=b", 400, "unsupported_grant_type", ""},
        {"code=" + code, 400, "invalid_request", ""},
    };
    for (const auto& c : cases) {
        TFakeAnswer a = Post("/wyn/oauth2/token", c.Body);
        EXPECT_EQ(a.Code, c.Code) << c.Body;
        EXPECT_TRUE(a.HasHeader("Cache-Control: no-store"));
        JsonValue json = a.Json();
        EXPECT_EQ(json["error"].Text(), c.Error) << c.Body;
        // An empty Description means that the text is not compared. In the two mismatch texts the
        // value stored with the code comes first, and the one just received stands behind
        // "previous value".
        if (!c.Description.empty()) {
            EXPECT_EQ(json["error_description"].Text(), c.Description);
        }
        // Error texts quote codes, URIs and client ids, but must not repeat a secret, be it the
        // right one or the one that was sent.
        EXPECT_EQ(a.Body.find(Secret), std::string::npos);
        EXPECT_EQ(a.Body.find("WRONGSECRET"), std::string::npos);
    }
    // None of the failures used the code up.
    EXPECT_EQ(Exchange(code, Secret).Code, 200);
}

TEST_F(OAuth2Server, ClientsMayAuthenticateWithBasicButOnlyOnce) {
    const std::string code = Code();
    const std::string basic = "Authorization: Basic " + EncodeBase64String(ClientId + ":" + Secret, true);
    // The body leaves out the client id, so the Basic header alone has to say who is asking.
    const std::string body =
        "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(kRedirect);
    // Credentials in two places make the request malformed, so the answer is 400 although both are
    // right. The code is not used up by it, and the last exchange below still succeeds.
    TFakeAnswer twice = Post("/wyn/oauth2/token", body + "&client_secret=" + Secret, basic);
    EXPECT_EQ(twice.Code, 400);
    EXPECT_EQ(twice.Json()["error"].Text(), "invalid_request");
    TFakeAnswer wrong =
        Post("/wyn/oauth2/token", body, "Authorization: Basic " + EncodeBase64String(ClientId + ":x", true));
    EXPECT_EQ(wrong.Code, 401);
    EXPECT_TRUE(wrong.HasHeader("WWW-Authenticate: Basic realm=\"oauth2\""));
    TFakeAnswer ok = Post("/wyn/oauth2/token", body, basic);
    EXPECT_EQ(ok.Code, 200) << ok.Body;
}

TEST_F(OAuth2Server, PKCEChallengeIsCheckedWhenTheRequestCarriedOne) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    // The authorization request carries only the hash of the verifier. The server keeps it with
    // the grant and compares it with the verifier that comes with the exchange.
    const std::string code =
        Code("&code_challenge=" + detail::PKCEChallenge(verifier) + "&code_challenge_method=S256");
    // No verifier and a wrong one are refused alike, and neither attempt uses the code up.
    for (const std::string& extra : {std::string(), "&code_verifier=wrong" + verifier}) {
        TFakeAnswer a = Exchange(code, Secret, extra);
        EXPECT_EQ(a.Code, 400) << extra;
        EXPECT_EQ(a.Json()["error"].Text(), "invalid_grant");
    }
    EXPECT_EQ(Exchange(code, Secret, "&code_verifier=" + verifier).Code, 200);
}

// A code obtained without a challenge is worth nothing with a verifier: the client that sends one made
// a challenge, so the code is not the one its own request earned.
TEST_F(OAuth2Server, AVerifierWithoutAStoredChallengeIsRefused) {
    const std::string code = Code();
    TFakeAnswer a = Exchange(code, Secret, "&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(a.Code, 400) << a.Body;
    EXPECT_EQ(a.Json()["error"].Text(), "invalid_grant");
    EXPECT_EQ(a.Json().Has("access_token"), false);
}

TEST_F(OAuth2Server, PublicClientsMustSendAChallenge) {
    // The empty secret makes this a public client, and AddApp turns RequirePKCE on for it by
    // itself; Demo has a secret and stays without.
    ASSERT_TRUE(Server.Apps().AddApp("Pub", kRedirect, "pub", "", 3600, true, {auth2Code}));
    EXPECT_TRUE(Server.GetApp("Pub")->RequirePKCE);
    EXPECT_FALSE(Server.GetApp("Demo")->RequirePKCE);
    const std::string query =
        "/wyn/oauth2/auth?response_type=code&client_id=pub&redirect_uri=" + URLEncodeText(kRedirect) +
        "&state=s";
    TFakeAnswer without = Get(query);
    EXPECT_EQ(without.Code, 302);
    // The client and its redirect URI have been accepted at this point, so the refusal goes back
    // to the client and not to the user as a 404.
    EXPECT_EQ(without.Location, kRedirect + "?error=invalid_request&state=s");
    const std::string challenge =
        "&code_challenge=" + detail::PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk") +
        "&code_challenge_method=S256";
    EXPECT_EQ(Get(query + challenge).Code, 200);
    // The setting is the application's.
    Server.GetApp("Pub")->RequirePKCE = false;
    // The same query now brings the page, so GetApp handed out the registered object itself and
    // not a copy.
    EXPECT_EQ(Get(query).Code, 200);
}

// --- Client credentials and refresh

TEST_F(OAuth2Server, ClientCredentialsAreForConfidentialClientsAndCarryNoRefreshToken) {
    // The application is allowed this grant type, so the refusal can only come from its empty
    // secret: a public client has no way to prove who it is.
    ASSERT_TRUE(Server.Apps().AddApp("Pub", "", "pub", "", 3600, true, {auth2Code, auth2ClientCredentials}));
    TFakeAnswer pub = Post("/wyn/oauth2/token", "grant_type=client_credentials&client_id=pub");
    EXPECT_EQ(pub.Code, 401) << pub.Body;
    EXPECT_EQ(pub.Json()["error"].Text(), "invalid_client");
    // The refusal after the body's authentication names the scheme the endpoint takes.
    EXPECT_TRUE(pub.HasHeader("WWW-Authenticate: Basic realm=\"oauth2\""));
    // "pub:" is the client id with an empty password; sending it in the header does not help
    // either.
    TFakeAnswer basic = Post("/wyn/oauth2/token", "grant_type=client_credentials",
                             "Authorization: Basic " + EncodeBase64String("pub:", true));
    EXPECT_EQ(basic.Code, 401) << basic.Body;
    EXPECT_EQ(Server.Requests().Count(), 0);

    TFakeAnswer ok = Post("/wyn/oauth2/token",
                          "grant_type=client_credentials&client_id=" + ClientId + "&client_secret=" + Secret);
    ASSERT_EQ(ok.Code, 200) << ok.Body;
    EXPECT_FALSE(ok.Json().Has("refresh_token"));
    // The grant ends with its access token.
    Clock = IncSecond(Clock, 3600);
    EXPECT_FALSE(Valid(ok.Json()["access_token"].Text()));
    // Without a refresh token nothing could renew this grant, so the token check above removed it.
    EXPECT_EQ(Server.Requests().Count(), 0);
}

TEST_F(OAuth2Server, RefreshTokensExpireAndTheirGrantsGoWithThem) {
    // 30 days are 2592000 seconds.
    EXPECT_EQ(Server.RefreshTokenLifetime, 30 * 86400);
    const std::string refresh = Exchange(Code(), Secret).Json()["refresh_token"].Text();
    ASSERT_FALSE(refresh.empty());
    // At 2591999 seconds the refresh works, and one second later it is refused. The successful
    // refresh in between did not extend the lifetime, which runs from the code exchange.
    Clock = IncSecond(Clock, Server.RefreshTokenLifetime - 1);
    ASSERT_EQ(Refresh(refresh, "").Code, 200);
    ASSERT_EQ(Server.Requests().Count(), 1);
    Clock = IncSecond(Clock, 1);
    TFakeAnswer late = Refresh(refresh, "");
    EXPECT_EQ(late.Code, 400);
    EXPECT_EQ(late.Json()["error"].Text(), "invalid_grant");
    EXPECT_EQ(Server.Requests().Count(), 0);

    // An unused grant is purged on its own once both of its tokens ended.
    const std::string unused = Exchange(Code(), Secret).Json()["refresh_token"].Text();
    ASSERT_FALSE(unused.empty());
    Clock = IncSecond(Clock, Server.RefreshTokenLifetime);
    // The token asked about belongs to no grant; the check clears out ended grants whichever token
    // it looks for.
    EXPECT_FALSE(Valid("anything"));
    EXPECT_EQ(Server.Requests().Count(), 0);
}

TEST_F(OAuth2Server, PublicClientsRefreshTokensRotateAndAReuseRevokesTheGrant) {
    ASSERT_TRUE(Server.Apps().AddApp("Pub", kRedirect, "pub", "", 3600, true, {auth2Code}));
    AcceptUsers();
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    // Written out for "pub", because Code, Exchange and Refresh all send Demo's credentials.
    TFakeAnswer page =
        Get("/wyn/oauth2/auth?response_type=code&client_id=pub&redirect_uri=" + URLEncodeText(kRedirect) +
            "&code_challenge=" + detail::PKCEChallenge(verifier) + "&code_challenge_method=S256");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
    const std::string code = QueryValue(SignIn(m[1].str()).Location, "code");
    TFakeAnswer first = Post("/wyn/oauth2/token", "grant_type=authorization_code&code=" + code +
                                                      "&redirect_uri=" + URLEncodeText(kRedirect) +
                                                      "&client_id=pub&code_verifier=" + verifier);
    ASSERT_EQ(first.Code, 200) << first.Body;
    // There is no secret to send, so whoever holds the token can use it. That is why each refresh
    // of a public client replaces the token.
    auto refresh = [&](const std::string& aToken) {
        return Post("/wyn/oauth2/token", "grant_type=refresh_token&client_id=pub&refresh_token=" + aToken);
    };
    const std::string r1 = first.Json()["refresh_token"].Text();
    TFakeAnswer second = refresh(r1);
    ASSERT_EQ(second.Code, 200) << second.Body;
    const std::string r2 = second.Json()["refresh_token"].Text();
    EXPECT_TRUE(std::regex_match(r2, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(r2, r1);
    const std::string access = second.Json()["access_token"].Text();
    EXPECT_TRUE(Valid(access));

    // The used one is refused, and its reuse ends the grant: the newer tokens die with it.
    TFakeAnswer reused = refresh(r1);
    EXPECT_EQ(reused.Code, 400);
    EXPECT_EQ(reused.Json()["error"].Text(), "invalid_grant");
    EXPECT_FALSE(Valid(access));
    // r2 was never used, yet it is refused, because its grant ended when r1 came a second time.
    EXPECT_EQ(refresh(r2).Code, 400);
    EXPECT_EQ(Server.Requests().Count(), 0);

    // A confidential client keeps its refresh token, as before.
    const std::string kept = Exchange(Code(), Secret).Json()["refresh_token"].Text();
    TFakeAnswer renewed = Refresh(kept, "");
    ASSERT_EQ(renewed.Code, 200);
    // The answer brings no new refresh token, so the client has to go on with the old one; the
    // next call shows that it still works.
    EXPECT_FALSE(renewed.Json().Has("refresh_token"));
    EXPECT_EQ(Refresh(kept, "").Code, 200);
}

// Anyone may ask for the sign-in page as often as they like: it keeps nothing, so a user signs in after
// any number of such requests.
TEST_F(OAuth2Server, AFloodOfSignInPagesLeavesRoomForARealUser) {
    TStringList lines;
    lines.Add("GET " + AuthQuery("flood") + " HTTP/1.1");
    lines.Add("Host: a.test");
    lines.Add("");
    // Counts the pages and stores nothing, so the sink keeps no copy of a hundred thousand
    // answers.
    struct TCountingAnswer : IwynRequestAnswer {
        int Pages = 0;
        void WriteStatus(int32_t, const std::string&) override {}
        void WriteRedirect(const std::string&) override {}
        void WriteText(int32_t aCode, const std::string&, const std::string&, const std::string&,
                       const TStringList&) override {
            // The comparison adds 1 for a page and 0 for another code.
            Pages += aCode == 200;
        }
    } counting;
    for (int i = 0; i < 100000; ++i)
        Server.ProcessHTTP(nullptr, &lines, counting);
    EXPECT_EQ(counting.Pages, 100000);
    EXPECT_EQ(Server.Requests().Count(), 0);

    const std::string code = Code();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(Exchange(code, Secret).Code, 200);
}

TEST_F(OAuth2Server, ATicketIsOnlyGoodAsSealedAndUntilItExpires) {
    AcceptUsers();
    const std::string id = OpenPage("st");
    // The id is a payload, a dot and a seal. The payload carries what the sign-in needs, and the
    // seal shows that this server wrote it.
    const size_t dot = id.find('.');
    ASSERT_NE(dot, std::string::npos);
    // Another client's redirect URI in the sealed part, or any change to the seal, is refused.
    std::string payload = id.substr(0, dot);
    // Changes one character in the middle. An "A" becomes "B" and anything else becomes "A", so
    // the text is certain to differ.
    payload[payload.size() / 2] = payload[payload.size() / 2] == 'A' ? 'B' : 'A';
    std::string seal = id;
    seal.back() = seal.back() == '0' ? '1' : '0';
    // An altered payload, an altered seal, a payload without its seal, and a dot with nothing on
    // either side.
    for (const std::string& forged : {payload + id.substr(dot), seal, id.substr(0, dot), std::string(".")})
        EXPECT_EQ(SignIn(forged).Code, 404) << forged;
    // A ticket another server sealed is refused too.
    TwynHTTPComponentServer_OAuth2 other(nullptr);
    std::string otherId = ClientId, otherSecret;
    // Same name, client id, secret and redirect URI as on the first server, so what the tickets
    // are sealed with is the difference left to refuse them.
    ASSERT_TRUE(other.Apps().AddApp("Demo", kRedirect, ClientId, Secret, 3600, true, {auth2Code}));
    // Both servers read the same clock, so the refusal cannot come from the ticket's age.
    other.DateTimeNow = [this] { return Clock; };
    TFakeAnswer otherPage;
    {
        TStringList lines;
        lines.Add("GET " + AuthQuery() + " HTTP/1.1");
        lines.Add("");
        other.ProcessHTTP(nullptr, &lines, otherPage);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(otherPage.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
    EXPECT_EQ(SignIn(m[1].str()).Code, 404);
    // An application unregistered since the page was served takes its tickets along.
    const std::string orphan = OpenPage();
    // One second before their end both tickets are still in date: the first signs in, so the
    // refusal of the second comes from the missing application.
    Clock = IncSecond(Clock, Server.CodeLifetime - 1);
    EXPECT_EQ(SignIn(id).Code, 302);
    ASSERT_TRUE(Server.UnRegisterApp("Demo"));
    EXPECT_EQ(SignIn(orphan).Code, 404);
}

TEST_F(OAuth2Server, ClientCredentialsIssueTokensAndFailuresLeaveNothing) {
    TFakeAnswer bad = Post("/wyn/oauth2/token", "grant_type=client_credentials&client_id=" + ClientId +
                                                    "&client_secret=bad&scope=s");
    EXPECT_EQ(bad.Code, 401);
    EXPECT_EQ(bad.Json()["error"].Text(), "invalid_client");
    // An unknown client gets the same 401 as a known one with a wrong secret.
    EXPECT_EQ(
        Post("/wyn/oauth2/token", "grant_type=client_credentials&client_id=nobody&client_secret=x").Code,
        401);
    EXPECT_EQ(Server.Requests().Count(), 0);

    // The credentials are right but the application may use codes only, so this is a 400 and not a
    // 401.
    ASSERT_TRUE(Server.Apps().AddApp("CodeOnly", "", "co", "cs", 60, false, {auth2Code}));
    TFakeAnswer refused =
        Post("/wyn/oauth2/token", "grant_type=client_credentials&client_id=co&client_secret=cs");
    EXPECT_EQ(refused.Code, 400);
    EXPECT_EQ(refused.Json()["error"].Text(), "unauthorized_client");

    TFakeAnswer ok = Post("/wyn/oauth2/token", "grant_type=client_credentials&client_id=" + ClientId +
                                                   "&client_secret=" + Secret + "&scope=s1");
    ASSERT_EQ(ok.Code, 200) << ok.Body;
    EXPECT_EQ(ok.Json()["scope"].Text(), "s1");
    EXPECT_TRUE(Valid(ok.Json()["access_token"].Text()));
    EXPECT_EQ(Server.Requests().Count(), 1);
}

TEST_F(OAuth2Server, RefreshKeepsOrChecksTheScopeAndOutlivesTheAccessToken) {
    JsonValue first = Exchange(Code(), Secret).Json();
    const std::string refresh = first["refresh_token"].Text();

    // Asking for a scope that was not granted is an error and does not cost the client its refresh
    // token, which works again below. The text names the granted scope first and the requested one
    // last.
    TFakeAnswer other = Refresh(refresh, "admin");
    EXPECT_EQ(other.Code, 400);
    EXPECT_EQ(other.Json()["error"].Text(), "invalid_scope");
    EXPECT_EQ(other.Json()["error_description"].Text(),
              "Scope read write is different from previous value admin");
    // Written out, because Refresh sends the right secret.
    TFakeAnswer wrongSecret = Post("/wyn/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh +
                                                            "&client_id=" + ClientId + "&client_secret=no");
    EXPECT_EQ(wrongSecret.Code, 401);

    // The access token expires; the grant and its refresh token stay.
    Clock = IncSecond(Clock, 3601);
    EXPECT_FALSE(Valid(first["access_token"].Text()));
    TFakeAnswer renewed = Refresh(refresh, "");
    ASSERT_EQ(renewed.Code, 200) << renewed.Body;
    JsonValue json = renewed.Json();
    // Demo is a confidential client, so it keeps its refresh token and the answer names no new
    // one.
    EXPECT_FALSE(json.Has("refresh_token"));
    EXPECT_EQ(json["scope"].Text(), "read write");
    EXPECT_EQ(json["expires_in"].Number(), 3600);
    EXPECT_NE(json["access_token"].Text(), first["access_token"].Text());
    EXPECT_TRUE(Valid(json["access_token"].Text()));
    EXPECT_FALSE(Valid(first["access_token"].Text()));
    // Naming the granted scope in full is accepted just like leaving it empty.
    EXPECT_EQ(Refresh(refresh, "read%20write").Code, 200);
}

// --- Expiry and caps

TEST_F(OAuth2Server, PagesAndCodesExpire) {
    AcceptUsers();
    const std::string id = OpenPage();
    const std::string code = Code();
    // At exactly CodeLifetime seconds both are over; the ticket test signs in one second earlier
    // and succeeds.
    Clock = IncSecond(Clock, Server.CodeLifetime);
    EXPECT_EQ(SignIn(id).Code, 404);
    TFakeAnswer late = Exchange(code, Secret);
    EXPECT_EQ(late.Code, 400);
    EXPECT_EQ(late.Json()["error"].Text(), "invalid_grant");
    // The sign-in page never had an entry, and the late exchange removed the one of the expired
    // code.
    EXPECT_EQ(Server.Requests().Count(), 0);
}

TEST_F(OAuth2Server, FullRegistryRefusesNewGrantsUntilOldOnesExpire) {
    // Room for two grants, which the two codes below fill.
    Server.Requests().SetCapacity(2);
    Code();
    Code();
    // Pages are still served; the sign-in finds no room.
    TFakeAnswer full = SignIn(OpenPage("s"));
    EXPECT_EQ(full.Code, 302);
    EXPECT_EQ(full.Location, kRedirect + "?error=temporarily_unavailable&state=s");
    // The shortage shows differently at each entrance: the sign-in redirects with an error, this
    // request has no redirect URI and gets a 503, and AddToken returns false.
    TFakeAnswer cc = Post("/wyn/oauth2/token",
                          "grant_type=client_credentials&client_id=" + ClientId + "&client_secret=" + Secret);
    EXPECT_EQ(cc.Code, 503);
    EXPECT_FALSE(Server.AddToken("Demo", "t", IncSecond(Clock, 60), "", ""));
    // The two codes were never exchanged, so they expire now and their grants make room.
    Clock = IncSecond(Clock, Server.CodeLifetime);
    EXPECT_EQ(SignIn(OpenPage()).Code, 302);
    EXPECT_FALSE(QueryValue(SignIn(OpenPage()).Location, "code").empty());
    // Each of the two sign-ins above registered a grant, so the registry is full again.
    EXPECT_EQ(Server.Requests().Count(), 2);
}

// --- Bearer tokens

TEST_F(OAuth2Server, AddedTokensValidateUntilTheyExpireOrAreRemoved) {
    // An unknown application and an expiry in the past are both refused, and neither leaves an
    // entry behind.
    EXPECT_FALSE(Server.AddToken("Nobody", "t0", IncSecond(Clock, 60), "", ""));
    EXPECT_FALSE(Server.AddToken("Demo", "t0", IncSecond(Clock, -1), "", ""));
    EXPECT_EQ(Server.Requests().Count(), 0);
    ASSERT_TRUE(Server.AddToken("Demo", "t1", IncSecond(Clock, 60), "", "s"));
    ASSERT_TRUE(Server.AddToken("Demo", "t2", IncSecond(Clock, 120), "", "s"));
    EXPECT_TRUE(Valid("t1"));
    EXPECT_FALSE(Valid("t3"));
    EXPECT_FALSE(Valid(""));

    // A request without an Authorization header is treated as one with an invalid token.
    TStringList noAuth;
    noAuth.Add("GET /data HTTP/1.1");
    TFakeAnswer none;
    EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, &noAuth, none));

    // t1 ends at exactly its 60 seconds, while t2 has another 60 left.
    Clock = IncSecond(Clock, 60);
    EXPECT_FALSE(Valid("t1"));
    EXPECT_EQ(Server.Requests().Count(), 1); // the expired grant had no refresh token
    EXPECT_TRUE(Valid("t2"));
    EXPECT_TRUE(Server.RemoveToken("t2"));
    // The second removal finds nothing and says so with false.
    EXPECT_FALSE(Server.RemoveToken("t2"));
    EXPECT_FALSE(Valid("t2"));
}

TEST_F(OAuth2Server, ValidationAndUnauthorizedEvents) {
    ASSERT_TRUE(Server.AddToken("Demo", "tok", IncSecond(Clock, 60), "", ""));
    // A plain pointer that does not keep the grant alive, so it may only be read while the
    // registry still holds the grant.
    TwynHTTPOAuth2Request* seen = nullptr;
    // Runs after the server has found the token valid and may overrule it: setting IsValid to
    // false refuses a token that is still in date.
    Server.OnOAuth2AfterValidateAccessToken = [&](TObject*, TwynWSConnection*, TwynHTTPOAuth2Request* OAuth2,
                                                  bool& IsValid) {
        seen = OAuth2;
        IsValid = false;
    };
    EXPECT_FALSE(Valid("tok"));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->Token().AccessTokenValue(), "tok");
    // Cancel skips the token check and lets the request through, so even a token nobody issued
    // counts as valid.
    Server.OnOAuth2BeforeRequest = [](TObject*, TwynWSConnection*, TStringList*, bool& Cancel) {
        Cancel = true;
    };
    EXPECT_TRUE(Valid("anything"));

    // Without a handler the result is true, which means disconnect; a handler may change it.
    EXPECT_TRUE(Server.IsOAuth2Unauthorized(nullptr));
    Server.OnOAuth2Unauthorized = [](TObject*, TwynWSConnection*, bool& Disconnect) { Disconnect = false; };
    EXPECT_FALSE(Server.IsOAuth2Unauthorized(nullptr));
}

TEST_F(OAuth2Server, OnlyItsOwnPathsAreClaimed) {
    // Code 0 stands for no answer written. A GET on the token path and a POST without a sign-in's
    // request_type are left to the server, while the icon request is claimed but gets nothing
    // written. The last case names its method and path with HTTP/2 pseudo-headers and no request
    // line.
    struct TCase {
        std::vector<std::string> Lines;
        bool Claimed;
        int32_t Code;
    } cases[] = {
        {{"GET /index.html HTTP/1.1", ""}, false, 0},
        {{"GET /wyn/oauth2/token HTTP/1.1", ""}, false, 0},
        {{"POST /wyn/oauth2/auth HTTP/1.1", "", "username=a"}, false, 0},
        {{"GET favicon.ico HTTP/1.1", ""}, true, 0},
        {{"GET /wyn/oauth2/auth HTTP/1.1", ""}, true, 404},
        {{":method=POST", ":path=/wyn/oauth2/token", "", "grant_type=x"}, true, 400},
    };
    for (const auto& c : cases) {
        bool claimed = false;
        TFakeAnswer a = Send(c.Lines, &claimed);
        EXPECT_EQ(claimed, c.Claimed) << c.Lines[0];
        EXPECT_EQ(a.Code, c.Code) << c.Lines[0];
        EXPECT_EQ(a.Writes, c.Code != 0 ? 1 : 0) << c.Lines[0];
    }
    TwynHTTPOAuth2Server_Options options;
    // A disabled endpoint gives its path back to the server, so the POST below is not claimed.
    options.Token().Enabled = false;
    options.Authorization().URL = "/login/oauth";
    Server.SetOAuth2Options(options);
    // Starts as true, so that only the call itself can turn it into false.
    bool claimed = true;
    Send({"POST /wyn/oauth2/token HTTP/1.1", "", "grant_type=client_credentials"}, &claimed);
    EXPECT_FALSE(claimed);
    EXPECT_EQ(Get("/login/oauth?response_type=code&client_id=" + ClientId +
                  "&redirect_uri=" + URLEncodeText(kRedirect))
                  .Code,
              200);
}

TEST_F(OAuth2Server, TokenEventsHearTheAnswerSent) {
    std::vector<std::string> heard;
    Server.OnOAuth2AfterAccessToken = [&](TObject*, TwynWSConnection*, TwynHTTPOAuth2Request*,
                                          const std::string& aResponse) {
        heard.push_back("access " + aResponse);
    };
    // The grant pointer is null when the refresh token matched none, so a handler has to test it
    // before use.
    Server.OnOAuth2AfterRefreshToken = [&](TObject*, TwynWSConnection*, TwynHTTPOAuth2Request* OAuth2,
                                           const std::string& aResponse) {
        heard.push_back(std::string(OAuth2 ? "refresh " : "refresh-none ") + aResponse);
    };
    TFakeAnswer a = Exchange(Code(), Secret);
    TFakeAnswer r = Refresh("unknown", "");
    ASSERT_EQ(heard.size(), 2u);
    // The handlers get the very text that was sent, and the second one shows that error answers
    // are reported as well.
    EXPECT_EQ(heard[0], "access " + a.Body);
    EXPECT_EQ(heard[1], "refresh-none " + r.Body);
}

// Look-ups, exchanges and token checks on some threads while others purge, add and remove grants.
TEST_F(OAuth2Server, RegistryLookUpsSurviveConcurrentPurges) {
    AcceptUsers();
    // Pages and codes outlive the run; the added tokens expire as the clock moves.
    Server.CodeLifetime = 1000000000;
    std::mutex clockLock;
    // One thread moves the clock while requests on the others read it, so both sides take the same
    // lock. The lambda returns a copy, and the lock is free again before the server goes on.
    Server.DateTimeNow = [&] {
        std::lock_guard<std::mutex> hold(clockLock);
        return Clock;
    };
    ASSERT_TRUE(Server.RegisterProvider("p", "cid", "cs", "https://p/auth", "https://p/token", "", "/login/p",
                                        "https://me.test/cb/p"));
    auto provider = Server.Providers().GetProvider("p");
    std::atomic<bool> stop{false};
    std::atomic<int> exchanged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                TFakeAnswer page = Get(AuthQuery());
                // No std::regex on these threads: building one races inside the C++ library's locale.
                const std::string field = "name=\"id\" value=\"";
                const size_t at = page.Body.find(field);
                // A round without a page or a sign-in is skipped and not counted as a failure: the
                // test asks that the registries survive, and that at least one of the 80 rounds
                // gets through.
                if (at == std::string::npos) continue;
                const size_t from = at + field.size();
                TFakeAnswer signIn = SignIn(page.Body.substr(from, page.Body.find('"', from) - from));
                if (signIn.Code != 302) continue;
                TFakeAnswer token = Exchange(QueryValue(signIn.Location, "code"), Secret);
                if (token.Code == 200) {
                    ++exchanged;
                    Valid(token.Json()["access_token"].Text());
                    // Removes the grant while the other threads look up, add and purge in the same
                    // registry.
                    Server.RemoveToken(token.Json()["access_token"].Text());
                }
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            // This read of Clock needs no lock, since only this thread writes it. The token lasts
            // one second and the clock moves on by one at the end of the round, so the next round
            // finds it expired.
            Server.AddToken("Demo", "t" + std::to_string(i), IncSecond(Clock, 1), "", "");
            Valid("t" + std::to_string(i));
            // Other applications and a provider's clients come and go meanwhile.
            std::string id, secret;
            Server.RegisterApp("churn" + std::to_string(i), kRedirect, id, secret);
            // In the first round this names "churn-1", which does not exist, and the call simply
            // finds nothing. Afterwards it removes the application of the round before.
            Server.UnRegisterApp("churn" + std::to_string(i - 1));
            // The two numbers always differ, so the client made here survives its own round: with
            // i = 4 "u1" is made and "u2" deleted.
            provider->GetClient("u" + std::to_string(i % 3), true);
            provider->DeleteProviderClient("u" + std::to_string((i + 1) % 3));
            {
                // Held for the assignment only. A server call inside this block would ask
                // DateTimeNow for the same lock on the same thread and never return.
                std::lock_guard<std::mutex> hold(clockLock);
                Clock = IncSecond(Clock, 1);
            }
        }
    });
    // Joins all threads but the last, whose loop runs until stop is set; joining it here would
    // wait forever.
    for (size_t i = 0; i + 1 < threads.size(); ++i)
        threads[i].join();
    stop = true;
    threads.back().join();
    EXPECT_GT(exchanged.load(), 0);
}

// --- Answers on a connection

// One HTTP/1.1 answer read from the far end: the head up to its empty line, then Content-Length bytes.
struct TWireAnswer {
    std::string Head, Body;
};
TWireAnswer ReadAnswer(TIdTCPConnection& aConnection) {
    TWireAnswer a;
    // Reads one byte at a time, so that nothing of the body is taken along with the head. The loop
    // ends at the CR LF CR LF that closes the head.
    while (a.Head.size() < 4 || a.Head.compare(a.Head.size() - 4, 4, "\r\n\r\n") != 0)
        a.Head += TcpPair::Read(aConnection, 1);
    std::smatch m;
    // An answer without this header keeps an empty Body; otherwise exactly the announced number of
    // bytes is read, so the next answer on the same connection starts at its first byte.
    if (std::regex_search(a.Head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n")))
        a.Body = TcpPair::Read(aConnection, std::stoul(m[1].str()));
    return a;
}

TEST_F(OAuth2Server, DoProcessHTTPAnswersOnTheRequestsConnection) {
    // The answers cross a real pair of sockets: the server writes to the connection bound to one
    // end, and the test reads at the other.
    TcpPair pair;
    TestIndyConnection c;
    BindWSConnectionTCP(&c, &pair.Server);
    auto process = [&](const std::vector<std::string>& aLines) {
        TStringList lines;
        for (const auto& l : aLines)
            lines.Add(l);
        // Every request gets its own wire and answer object, so nothing of one answer is carried
        // over to the next on the shared connection.
        TwynConnectionAnswerWire wire(&c);
        TwynRequestAnswer answer(arDirect, wire);
        return Server.DoProcessHTTP(&c, &lines, answer);
    };
    AcceptUsers();

    ASSERT_TRUE(process({"GET " + AuthQuery() + " HTTP/1.1", ""}));
    TWireAnswer page = ReadAnswer(pair.Client);
    EXPECT_EQ(page.Head.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0), 0u) << page.Head;
    EXPECT_NE(page.Head.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    // The matches point into page.Body and not to copies, so m[1] has to be read before m is used
    // again for the redirect.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));

    ASSERT_TRUE(process({"POST /wyn/oauth2/auth HTTP/1.1", "",
                         "request_type=sign-in&username=ann&password=p%26w&id=" + m[1].str()}));
    TWireAnswer redirect = ReadAnswer(pair.Client);
    EXPECT_EQ(redirect.Head.rfind("HTTP/1.1 302 Moved Temporarily\r\n", 0), 0u) << redirect.Head;
    ASSERT_TRUE(std::regex_search(redirect.Head, m, std::regex("\r\nLocation: ([^\r]*)\r\n")));
    const std::string code = QueryValue(m[1].str(), "code");

    // The wrong secret comes first on purpose: the same code is exchanged afterwards, which shows
    // that the refusal did not use it up.
    ASSERT_TRUE(process({"POST /wyn/oauth2/token HTTP/1.1", "",
                         "grant_type=authorization_code&code=" + code + "&redirect_uri=" +
                             URLEncodeText(kRedirect) + "&client_id=" + ClientId + "&client_secret=wrong"}));
    TWireAnswer refused = ReadAnswer(pair.Client);
    EXPECT_EQ(refused.Head.rfind("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n", 0), 0u)
        << refused.Head;
    EXPECT_EQ(JsonValue::Parse(refused.Body)["error"].Text(), "invalid_client");

    ASSERT_TRUE(
        process({"POST /wyn/oauth2/token HTTP/1.1", "",
                 "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(kRedirect) +
                     "&client_id=" + ClientId + "&client_secret=" + Secret}));
    TWireAnswer token = ReadAnswer(pair.Client);
    EXPECT_EQ(token.Head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << token.Head;
    EXPECT_NE(token.Head.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_TRUE(Valid(JsonValue::Parse(token.Body)["access_token"].Text()));

    ASSERT_TRUE(process({"GET /wyn/oauth2/auth HTTP/1.1", ""}));
    // Compares the complete head. The length of 0 tells the reader that no body follows.
    EXPECT_EQ(ReadAnswer(pair.Client).Head,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// --- Decoders

TEST(OAuth2Forms, DecodeBodiesAndBuildRedirects) {
    TStringList headers;
    // The body is everything behind the empty line, here two lines. It holds a "+" for a space,
    // "%41%3D%26" for "A=&", a parameter without a name, an "e" without a value and an "x" without
    // "=".
    for (const char* l : {"POST /t HTTP/1.1", "Host: x", "", "Grant_Type=a+b&code=%41%3D%26&=e&", "&x"})
        headers.Add(l);
    TStringList params;
    detail::ParseOAuth2FormBody(headers, params);
    // The body spells this name "Grant_Type"; names are found whatever their case.
    EXPECT_EQ(detail::OAuth2FormValue(params, "grant_type"), "a b");
    EXPECT_EQ(detail::OAuth2FormValue(params, "CODE"), "A=&");
    // A parameter without a value and one that is not there both read as "", so a caller cannot
    // tell them apart by the value.
    EXPECT_EQ(detail::OAuth2FormValue(params, "x"), "");
    EXPECT_EQ(detail::OAuth2FormValue(params, "missing"), "");

    // The separator depends on what the URI has already: "?" when there is no query, "&" behind an
    // existing one, and nothing behind a bare "?". A fragment stays at the end.
    struct TCase {
        std::string URI, Expected;
    } cases[] = {
        {"https://a/cb", "https://a/cb?code=1"},
        {"https://a/cb?x=2", "https://a/cb?x=2&code=1"},
        {"https://a/cb?", "https://a/cb?code=1"},
        {"https://a/cb#f", "https://a/cb?code=1#f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::AppendQueryParams(c.URI, "code=1"), c.Expected);
    // The ampersands that escaping itself brings in must not be escaped again, so each special
    // character turns into exactly one entity.
    EXPECT_EQ(detail::HTMLEscapeText("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

} // namespace
} // namespace wyn
