// The authorization server and the sign-in provider through the real server's port: a TLS server of
// the library on 127.0.0.1 with the test CA, driven by curl (the browser, over HTTP/1.1 and HTTP/2), by
// a small Python TLS client (the WebSocket upgrade) and by an independent OAuth2 client run by node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "auth/wynHTTP_OAuth2_Provider.h"
#include "auth/wynHTTP_OAuth2_Server.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "server/wynWebSocket_Server.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "tests/transport/OpenSSLHandlerTestSupport.h"

namespace wyn {
namespace {

using test::CertFixtures;
using test::JsonValue;

// One curl run: the head lines (-D -), then the body; -w appends " <status>" on a line of its own.
struct TCurl {
    int Status = 0;
    std::string Head, Body, Output;
    std::string Header(const std::string& aName) const {
        const std::regex re("(^|\n)" + aName + ": ([^\r\n]*)", std::regex::icase);
        std::smatch m;
        return std::regex_search(Head, m, re) ? m[2].str() : std::string();
    }
};

// HTTP/1.1 unless aArgs ask for HTTP/2 (curl offers h2 over TLS otherwise).
TCurl Curl(std::vector<std::string> aArgs) {
    if (std::find(aArgs.begin(), aArgs.end(), "--http2") == aArgs.end())
        aArgs.insert(aArgs.begin(), "--http1.1");
    std::vector<std::string> argv{
        "curl", "-sS", "--max-time",    "20", "--cacert", CertFixtures().RootCert, "-D",
        "-",    "-w",  "\n%{http_code}"};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    const auto r = test::RunCommand(argv, {}, std::chrono::seconds(30));
    TCurl c;
    c.Output = r.Output;
    const size_t last = r.Output.rfind('\n');
    if (last != std::string::npos) c.Status = std::atoi(r.Output.c_str() + last + 1);
    const std::string rest = last == std::string::npos ? r.Output : r.Output.substr(0, last);
    // The last head is the answer's (an HTTP/2 or 100-continue answer may come after another).
    size_t headEnd = rest.rfind("\r\n\r\n");
    size_t headStart = rest.rfind("HTTP/", headEnd == std::string::npos ? std::string::npos : headEnd);
    if (headStart != std::string::npos && headEnd != std::string::npos) {
        c.Head = rest.substr(headStart, headEnd - headStart);
        c.Body = rest.substr(headEnd + 4);
    }
    return c;
}

// The server takes one request per connection on the OAuth2 endpoints: an HTTP/1.1 client that kept
// the connection for its next request would find it closed under that request.
void ExpectClosing(const TCurl& aAnswer) {
    if (aAnswer.Head.rfind("HTTP/1.1 ", 0) == 0) {
        EXPECT_TRUE(SameText(aAnswer.Header("Connection"), "close")) << aAnswer.Head;
    }
}

// One request over TLS by hand (Python's ssl module): everything the server sent until it closed, or
// only the first line when aFirstLine (an upgrade stays open).
std::string RawTLS(int aPort, const std::string& aRequest, bool aFirstLine) {
    static const char* kScript = R"(
import socket, ssl, sys
port, ca, first = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
ctx = ssl.create_default_context(cafile=ca)
with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(sys.stdin.buffer.read())
        data = b""
        try:
            while not (first and b"\r\n" in data):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (ConnectionError, ssl.SSLError):
            pass
        if first:
            data = data.split(b"\r\n")[0]
        sys.stdout.write("ANSWER " + data.decode(errors="replace"))
)";
    const auto r = test::RunCommand({test::SystemPython(), "-c", kScript, std::to_string(aPort),
                                     CertFixtures().RootCert, aFirstLine ? "1" : "0"},
                                    aRequest, std::chrono::seconds(30));
    const size_t at = r.Output.find("ANSWER ");
    return at == std::string::npos ? "no answer: " + r.Output : r.Output.substr(at + 7);
}

// A WebSocket upgrade with an optional bearer token: the answer's first line; "" when the server closed
// without one, as it does when it refuses the upgrade.
std::string UpgradeStatusLine(int aPort, const std::string& aToken) {
    return RawTLS(aPort,
                  "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      (aToken.empty() ? std::string() : "Authorization: Bearer " + aToken + "\r\n") + "\r\n",
                  true);
}

int Occurrences(const std::string& aText, const std::string& aPart) {
    int n = 0;
    for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1))
        ++n;
    return n;
}

// The library's server on 127.0.0.1, port 0, over TLS with the test CA's leaf, HTTP/2 offered.
TOwned<TwynWSHTTPServer> NewTLSServer() {
    TOwned<TwynWSHTTPServer> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    server->SetPort(0);
    server->Bindings().Add()->SetIP("127.0.0.1");
    server->SSL = true;
    server->SSLOptions().CertFile = CertFixtures().Chain;
    server->SSLOptions().KeyFile = CertFixtures().LeafKey;
    server->HTTP2Options().Enabled = true;
    server->Authentication().Enabled = true;
    return server;
}

std::string BaseOf(TwynWSHTTPServer& aServer) {
    return "https://127.0.0.1:" + std::to_string(aServer.Bindings().Items(0)->Port());
}

// The query value of aName in a URL, still encoded.
std::string QueryValue(const std::string& aURL, const std::string& aName) {
    std::smatch m;
    return std::regex_search(aURL, m, std::regex("[?&]" + aName + "=([^&#]*)")) ? m[1].str() : std::string();
}

constexpr const char* kRedirect = "https://127.0.0.1:9/cb?from=app";

// --- The authorization server

class OAuth2EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        WYN_REQUIRE_FIXTURES();
        WYN_REQUIRE_TOOL("curl");
        Auth.DateTimeNow = [this] { return Clock.load(); };
        ASSERT_TRUE(Auth.RegisterApp("Demo <App>", kRedirect, ClientId, Secret));
        Auth.OnOAuth2Authentication = [](TwynWSConnection*, TwynHTTPOAuth2Request*, const std::string& aUser,
                                         const std::string& aPassword, bool& Authenticated) {
            Authenticated = aUser == "ann" && aPassword == "p&w d";
        };
        Server = NewTLSServer();
        Server->Authentication().OAuth().SetOAuth2(&Auth);
        Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
            r->ContentText = "private data";
        };
        Server->SetActive(true);
        Base = BaseOf(*Server);
    }
    void TearDown() override {
        if (Server) Server->SetActive(false);
    }

    // The page for a code request, its request id; the page's text in aPage.
    std::string OpenPage(const std::string& aScope, const std::string& aState, std::string* aPage = nullptr,
                         const std::vector<std::string>& aExtra = {}) {
        std::vector<std::string> args = aExtra;
        args.insert(args.end(), {"-G", Base + "/wyn/oauth2/auth", "--data-urlencode", "response_type=code",
                                 "--data-urlencode", "client_id=" + ClientId, "--data-urlencode",
                                 std::string("redirect_uri=") + kRedirect, "--data-urlencode",
                                 "scope=" + aScope, "--data-urlencode", "state=" + aState});
        const TCurl page = Curl(args);
        EXPECT_EQ(page.Status, 200) << page.Output;
        ExpectClosing(page);
        if (aPage) *aPage = page.Body;
        std::smatch m;
        const bool found = std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\""));
        EXPECT_TRUE(found) << page.Body;
        return found ? m[1].str() : std::string();
    }
    // The sign-in's redirect target.
    std::string SignIn(const std::string& aId, const std::vector<std::string>& aExtra = {}) {
        std::vector<std::string> args = aExtra;
        args.insert(args.end(), {Base + "/wyn/oauth2/auth", "--data-urlencode", "request_type=sign-in",
                                 "--data-urlencode", "username=ann", "--data-urlencode", "password=p&w d",
                                 "--data-urlencode", "id=" + aId});
        const TCurl signIn = Curl(args);
        EXPECT_EQ(signIn.Status, 302) << signIn.Output;
        ExpectClosing(signIn);
        // Nothing of the request (its state) becomes a header line of its own.
        EXPECT_EQ(signIn.Header("Set-Cookie"), "") << signIn.Head;
        return signIn.Header("Location");
    }
    TCurl Exchange(const std::string& aCode, const std::vector<std::string>& aExtra = {}) {
        std::vector<std::string> args = aExtra;
        args.insert(args.end(),
                    {Base + "/wyn/oauth2/token", "--data-urlencode", "grant_type=authorization_code",
                     "--data-urlencode", "code=" + aCode, "--data-urlencode",
                     std::string("redirect_uri=") + kRedirect, "--data-urlencode", "client_id=" + ClientId,
                     "--data-urlencode", "client_secret=" + Secret});
        return Curl(args);
    }
    // The access token of a whole code grant.
    std::string CodeGrant() {
        const std::string location = SignIn(OpenPage("read", "s1"));
        const TCurl token = Exchange(QueryValue(location, "code"));
        EXPECT_EQ(token.Status, 200) << token.Output;
        return JsonValue::Parse(token.Body)["access_token"].Text();
    }
    int GetData(const std::string& aToken, const std::vector<std::string>& aExtra = {}) {
        std::vector<std::string> args = aExtra;
        if (!aToken.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + aToken});
        args.push_back(Base + "/data");
        const TCurl r = Curl(args);
        if (r.Status == 200) {
            EXPECT_EQ(r.Body, "private data");
        }
        return r.Status;
    }
    int Port() { return Server->Bindings().Items(0)->Port(); }

    std::atomic<TDateTime> Clock{Now()};
    TwynHTTPComponentServer_OAuth2 Auth{nullptr};
    TOwned<TwynWSHTTPServer> Server;
    std::string ClientId, Secret, Base;
};

TEST_F(OAuth2EndToEnd, TheCodeGrantThroughTheServersPortOpensTheUpgradeAndTheHTTPRequest) {
    std::string page;
    const std::string id = OpenPage("<b>read</b> \"all\"", "x y&z\r\nSet-Cookie: a=b", &page);
    // The page names the application and the scope escaped, and posts the sign-in back.
    EXPECT_NE(page.find("Demo &lt;App&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;b&gt;read&lt;/b&gt; &quot;all&quot;"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>read</b>"), std::string::npos) << page;
    EXPECT_EQ(page.find("{%"), std::string::npos) << page;
    EXPECT_NE(page.find("value=\"sign-in\""), std::string::npos) << page;
    EXPECT_TRUE(std::regex_search(page, std::regex("method=\"post\"", std::regex::icase))) << page;

    // The redirect keeps the URI's query and carries code and state percent-encoded, on one line.
    const std::string location = SignIn(id);
    EXPECT_EQ(location.rfind(std::string(kRedirect) + "&code=", 0), 0u) << location;
    EXPECT_TRUE(std::regex_match(QueryValue(location, "code"), std::regex("[0-9a-f]{64}"))) << location;
    const std::string state = QueryValue(location, "state");
    EXPECT_EQ(state.find_first_of(" &\r\n"), std::string::npos) << location;
    EXPECT_NE(state.find("%0D%0A"), std::string::npos) << location;

    const TCurl token = Exchange(QueryValue(location, "code"));
    ASSERT_EQ(token.Status, 200) << token.Output;
    EXPECT_EQ(token.Header("Cache-Control"), "no-store") << token.Head;
    ExpectClosing(token);
    const JsonValue json = JsonValue::Parse(token.Body);
    EXPECT_EQ(json["token_type"].Text(), "Bearer");
    const std::string access = json["access_token"].Text();
    ASSERT_TRUE(std::regex_match(access, std::regex("[0-9a-f]{64}"))) << token.Body;

    EXPECT_EQ(UpgradeStatusLine(Port(), access).rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(GetData(access), 200);
    // A token of the same shape that was never issued, and none at all.
    std::string wrong = access;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const std::string& t : {wrong, std::string()}) {
        EXPECT_EQ(UpgradeStatusLine(Port(), t), "") << t;
        EXPECT_EQ(GetData(t), 401) << t;
    }
}

TEST_F(OAuth2EndToEnd, AnExpiredOrRevokedTokenIsRefused) {
    // Revoked: the code presented a second time takes back what the first exchange gave.
    const std::string location = SignIn(OpenPage("read", "s"));
    const TCurl first = Exchange(QueryValue(location, "code"));
    ASSERT_EQ(first.Status, 200) << first.Output;
    const std::string revoked = JsonValue::Parse(first.Body)["access_token"].Text();
    EXPECT_EQ(GetData(revoked), 200);
    const TCurl second = Exchange(QueryValue(location, "code"));
    EXPECT_EQ(second.Status, 400) << second.Output;
    EXPECT_EQ(JsonValue::Parse(second.Body)["error"].Text(), "invalid_grant") << second.Body;

    EXPECT_EQ(GetData(revoked), 401);
    EXPECT_EQ(UpgradeStatusLine(Port(), revoked), "");

    // Removed by the application.
    const std::string removed = CodeGrant();
    EXPECT_EQ(GetData(removed), 200);
    ASSERT_TRUE(Auth.RemoveToken(removed));
    EXPECT_EQ(GetData(removed), 401);
    EXPECT_EQ(UpgradeStatusLine(Port(), removed), "");

    // Expired: an hour and a second later.
    const std::string expiring = CodeGrant();
    EXPECT_EQ(GetData(expiring), 200);
    EXPECT_EQ(UpgradeStatusLine(Port(), expiring).rfind("HTTP/1.1 101 ", 0), 0u);
    Clock = IncSecond(Clock.load(), 3601);
    EXPECT_EQ(UpgradeStatusLine(Port(), expiring), "");
    EXPECT_EQ(GetData(expiring), 401);
}

// The answer sink's HTTP/2 road: the page, the sign-in and the token request each get their answer on
// their own stream.
TEST_F(OAuth2EndToEnd, TheEndpointsAnswerOverHTTP2) {
    const std::vector<std::string> h2{"--http2"};
    std::string page;
    const std::string id = OpenPage("read", "st 1", &page, h2);
    EXPECT_NE(page.find("Demo &lt;App&gt;"), std::string::npos) << page;
    const std::string location = SignIn(id, h2);
    EXPECT_EQ(location.rfind(std::string(kRedirect) + "&code=", 0), 0u) << location;
    EXPECT_EQ(QueryValue(location, "state"), "st%201") << location;
    const TCurl token = Exchange(QueryValue(location, "code"), h2);
    ASSERT_EQ(token.Status, 200) << token.Output;
    EXPECT_EQ(token.Head.rfind("HTTP/2 200", 0), 0u) << token.Head;
    EXPECT_EQ(token.Header("cache-control"), "no-store") << token.Head;
    const std::string access = JsonValue::Parse(token.Body)["access_token"].Text();
    EXPECT_EQ(GetData(access, h2), 200);
    // The same token with its first digit changed was never issued.
    EXPECT_EQ(GetData((access[0] == 'a' ? "b" : "a") + access.substr(1), h2), 401);

    // Client authentication by HTTP Basic over either protocol.
    for (const std::vector<std::string>& protocol : {h2, std::vector<std::string>{}}) {
        std::vector<std::string> args = protocol;
        args.insert(args.end(), {"-u", ClientId + ":" + Secret, Base + "/wyn/oauth2/token", "--data",
                                 "grant_type=client_credentials&scope=read"});
        const TCurl basic = Curl(args);
        EXPECT_EQ(basic.Status, 200) << basic.Output;
        EXPECT_FALSE(JsonValue::Parse(basic.Body)["access_token"].Text().empty()) << basic.Output;
    }
}

// Every refusal of the resource server names the bearer scheme, on both protocols, with a token that is
// no good and without any.
TEST_F(OAuth2EndToEnd, RefusalsCarryABearerChallenge) {
    for (const std::vector<std::string>& protocol : {std::vector<std::string>{}, {"--http2"}}) {
        for (const std::vector<std::string>& proof :
             {std::vector<std::string>{}, {"-H", "Authorization: Bearer " + std::string(64, 'a')}}) {
            std::vector<std::string> args = protocol;
            args.insert(args.end(), proof.begin(), proof.end());
            args.push_back(Base + "/data");
            const TCurl refused = Curl(args);
            EXPECT_EQ(refused.Status, 401) << refused.Output;
            EXPECT_EQ(refused.Header("www-authenticate").rfind("Bearer ", 0), 0u) << refused.Head;
        }
    }
}

// An independent OAuth2 client: the code grant with PKCE and client credentials with Basic client
// authentication, its tokens then used on the server.
TEST_F(OAuth2EndToEnd, AnIndependentClientRunsBothGrants) {
    WYN_REQUIRE_TOOL("node");
    if (!std::filesystem::exists(test::PeersDir() + "/node_modules/oauth4webapi"))
        FAIL() << "the node peer's packages are missing: run `npm ci` in tests/peers (scripts/setup does)";
    // A public client too: no secret, PKCE required.
    ASSERT_TRUE(Auth.Apps().AddApp("Public", kRedirect, "public-client", "", 3600, true, {auth2Code}));
    test::TempDir dir;
    const std::string config = dir.File("config.json");
    test::WriteFileBytes(config, "{\"issuer\":\"" + Base + "\",\"client_id\":\"" + ClientId +
                                     "\",\"client_secret\":\"" + Secret +
                                     "\",\"public_client_id\":\"public-client\",\"redirect_uri\":\"" +
                                     kRedirect + "\",\"username\":\"ann\",\"password\":\"p&w d\"}");
    const auto r = test::RunCommand({"env", "NODE_EXTRA_CA_CERTS=" + CertFixtures().RootCert, "node",
                                     test::PeersDir() + "/oauth2_rp.mjs", config},
                                    {}, std::chrono::seconds(60));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    const JsonValue out = JsonValue::Parse(r.Output.substr(r.Output.find('{')));
    for (const char* grant : {"code", "client_credentials"}) {
        const JsonValue& g = out[grant];
        EXPECT_FALSE(g.Has("error")) << grant << " " << r.Output;
        EXPECT_TRUE(SameText(g["token_type"].Text(), "bearer")) << grant << " " << r.Output;
        EXPECT_EQ(GetData(g["access_token"].Text()), 200) << grant;
    }
    // The challenge was checked: the same code flow with a wrong verifier was refused, and so was a
    // verifier for a code asked for without a challenge.
    EXPECT_EQ(out["wrong_verifier"]["error"].Text(), "invalid_grant") << r.Output;
    EXPECT_EQ(out["no_challenge"]["error"].Text(), "invalid_grant") << r.Output;
    // The client credentials came without a refresh token.
    EXPECT_EQ(out["client_credentials"]["refresh_token"].Text(), "") << r.Output;
    // The public client's refresh token was replaced, and the used one refused.
    EXPECT_TRUE(out["public_refresh"]["rotated"].Bool()) << r.Output;
    EXPECT_EQ(out["public_refresh"]["reuse"].Text(), "invalid_grant") << r.Output;
    // The client found the challenges of the 401s: the token endpoint's after body authentication, and
    // the resource server's.
    for (const auto& [run, scheme] : {std::pair<const char*, const char*>{"token_challenge", "basic"},
                                      {"resource_challenge", "bearer"}}) {
        EXPECT_EQ(out[run]["status"].Number(), 401) << run << " " << r.Output;
        ASSERT_EQ(out[run]["schemes"].Size(), 1u) << run << " " << r.Output;
        EXPECT_EQ(out[run]["schemes"][0].Text(), scheme) << run << " " << r.Output;
    }
}

// --- The sign-in provider, with our authorization server on a server of its own as the upstream

class OAuth2ProviderEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        WYN_REQUIRE_FIXTURES();
        WYN_REQUIRE_TOOL("curl");
        // Everything the servers' threads read is set before they start; the registries, which lock,
        // are filled once the ports are known.
        Auth.OnOAuth2Authentication = [](TwynWSConnection*, TwynHTTPOAuth2Request*, const std::string& aUser,
                                         const std::string& aPassword, bool& Authenticated) {
            Authenticated = aUser == "ann" && aPassword == "pw";
        };
        Provider.OAuth2Options().HTTPClientOptions().TLSOptions().RootCertFile = CertFixtures().RootCert;
        Provider.OAuth2Options().HTTPClientOptions().ReadTimeout = 10000;
        Provider.OnOAuth2IsPrivateEndpoint = [](TObject*, const std::string& aEndpoint, bool& IsPrivate) {
            IsPrivate = aEndpoint.rfind("/private", 0) == 0;
        };
        Provider.OnOAuth2ProviderTokenValid = [](TObject*, TwynWSConnection*, TwynHTTPOAuth2ProviderToken*,
                                                 TwynHTTPOAuth2ProviderResponse* aResponse) {
            aResponse->Content = "signed in";
        };
        // Unless a test asks for the redirect, the handler shapes no answer and the server refuses.
        Provider.OnOAuth2ProviderTokenUnknown = [this](TObject*, TwynWSConnection*,
                                                       const std::string& aEndpoint,
                                                       TwynHTTPOAuth2ProviderResponse* aResponse) {
            ++Unknown;
            if (RedirectUnknown) aResponse->RedirectURL = "/login?from=" + aEndpoint;
        };
        Upstream = NewTLSServer();
        Upstream->Authentication().OAuth().SetOAuth2(&Auth);
        Upstream->SetActive(true);

        Site = NewTLSServer();
        Site->Authentication().OAuth().SetOAuth2Provider(&Provider);
        Site->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* r) {
            if (rq->Document.rfind("/private", 0) == 0) {
                r->ContentText = "private data";
            } else {
                r->SetResponseNo(404);
                r->ContentText = "not here";
            }
        };
        Site->SetActive(true);
        SiteBase = BaseOf(*Site);

        const std::string callback = SiteBase + "/login/callback";
        std::string clientId, secret;
        ASSERT_TRUE(Auth.RegisterApp("Site", callback, clientId, secret));
        const std::string up = BaseOf(*Upstream);
        // The callback lies under the login path.
        ASSERT_TRUE(Provider.RegisterProvider("up", clientId, secret, up + "/wyn/oauth2/auth",
                                              up + "/wyn/oauth2/token", "profile", "/login", callback));
        Jar = Dir.File("jar");
        OtherJar = Dir.File("other-jar");
    }
    void TearDown() override {
        if (Site) Site->SetActive(false);
        if (Upstream) Upstream->SetActive(false);
    }
    // The login through the site (its cookies in aJar), the page and sign-in at the upstream: the
    // callback URL the upstream sends the browser back to.
    std::string LoginAndSignIn(const std::string& aJar, const std::vector<std::string>& aExtra = {}) {
        std::vector<std::string> args = aExtra;
        args.insert(args.end(), {"-b", aJar, "-c", aJar, SiteBase + "/login"});
        const TCurl login = Curl(args);
        EXPECT_EQ(login.Status, 302) << login.Output;
        EXPECT_NE(login.Header("set-cookie").find("wynOAuth2State="), std::string::npos) << login.Head;
        ExpectClosing(login);
        const TCurl page = Curl({login.Header("Location")});
        std::smatch m;
        EXPECT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")))
            << page.Output;
        const TCurl signIn =
            Curl({login.Header("Location").substr(0, login.Header("Location").find('?')), "--data",
                  "request_type=sign-in&username=ann&password=pw&id=" + m[1].str()});
        EXPECT_EQ(signIn.Status, 302) << signIn.Output;
        ExpectClosing(signIn);
        // Nothing of the request (its state) becomes a header line of its own.
        EXPECT_EQ(signIn.Header("Set-Cookie"), "") << signIn.Head;
        return signIn.Header("Location");
    }

    TwynHTTPComponentServer_OAuth2 Auth{nullptr};
    TwynHTTPComponentServer_OAuth2_Provider Provider{nullptr};
    std::atomic<int> Unknown{0};
    std::atomic<bool> RedirectUnknown{false};
    TOwned<TwynWSHTTPServer> Upstream, Site;
    std::string SiteBase, Jar, OtherJar;
    test::TempDir Dir;
};

TEST_F(OAuth2ProviderEndToEnd, ASignInWithACookieJarOpensThePrivateEndpoints) {
    const std::string callback = LoginAndSignIn(Jar);
    ASSERT_EQ(callback.rfind(SiteBase + "/login/callback?code=", 0), 0u) << callback;
    const TCurl done = Curl({"-b", Jar, "-c", Jar, callback});
    ASSERT_EQ(done.Status, 200) << done.Output;
    ExpectClosing(done);
    EXPECT_EQ(done.Body, "signed in");
    EXPECT_TRUE(std::regex_search(done.Head, std::regex("set-cookie: wynOAuth2Token=[0-9a-f]{64}; Secure; "
                                                        "HttpOnly; Path=/\r?\n",
                                                        std::regex::icase)))
        << done.Head;
    EXPECT_EQ(Provider.Tokens().Count(), 1);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(done.Head, id, std::regex("wynOAuth2Token=([0-9a-f]{64})")));

    for (const std::vector<std::string>& protocol : {std::vector<std::string>{}, {"--http2"}}) {
        // The cookie from the jar, and the token's id as a bearer token.
        for (const std::vector<std::string>& proof :
             {std::vector<std::string>{"-b", Jar}, {"-H", "Authorization: Bearer " + id[1].str()}}) {
            std::vector<std::string> with = protocol;
            with.insert(with.end(), proof.begin(), proof.end());
            with.push_back(SiteBase + "/private/data");
            const TCurl ok = Curl(with);
            EXPECT_EQ(ok.Status, 200) << ok.Output;
            EXPECT_EQ(ok.Body, "private data");
            EXPECT_EQ(ok.Head.rfind(protocol.empty() ? "HTTP/1.1 " : "HTTP/2 ", 0), 0u) << ok.Head;
        }
        // Public paths need no cookie; private ones are refused without it or with a made-up one.
        std::vector<std::string> open = protocol;
        open.push_back(SiteBase + "/public");
        EXPECT_EQ(Curl(open).Status, 404);
        for (const std::vector<std::string>& proof :
             {std::vector<std::string>{},
              {"-b", "wynOAuth2Token=" + std::string(64, 'a')},
              {"-H", "Authorization: Bearer " + std::string(64, 'a')}}) {
            std::vector<std::string> without = protocol;
            without.insert(without.end(), proof.begin(), proof.end());
            without.push_back(SiteBase + "/private/data");
            const TCurl refused = Curl(without);
            EXPECT_EQ(refused.Status, 401) << ::testing::PrintToString(proof) << "\n" << refused.Output;
            EXPECT_EQ(refused.Body.find("private data"), std::string::npos) << refused.Output;
        }
    }
}

TEST_F(OAuth2ProviderEndToEnd, ACallbackWithAForgedStateOrFromAnotherBrowserIsRefused) {
    const std::string callback = LoginAndSignIn(Jar);
    const std::string state = QueryValue(callback, "state");
    ASSERT_FALSE(state.empty()) << callback;
    std::string forged = callback;
    forged.replace(forged.find(state), 1, state[0] == 'a' ? "b" : "a");
    struct Case {
        std::string URL, Jar;
        int Status;
    } cases[] = {
        {forged, Jar, 404},        // names no pending sign-in: left to the server
        {callback, OtherJar, 401}, // the right state without the login cookie
    };
    for (const Case& c : cases) {
        const TCurl r = Curl({"-b", c.Jar, "-c", c.Jar, c.URL});
        EXPECT_EQ(r.Status, c.Status) << c.URL << "\n" << r.Output;
        EXPECT_EQ(r.Header("set-cookie").find("wynOAuth2Token="), std::string::npos) << r.Head;
    }
    EXPECT_EQ(Provider.Tokens().Count(), 0);
    // The browser that began it still completes it.
    EXPECT_EQ(Curl({"-b", Jar, "-c", Jar, callback}).Status, 200);
    EXPECT_EQ(Provider.Tokens().Count(), 1);
}

TEST_F(OAuth2ProviderEndToEnd, TheSignInRunsOverHTTP2) {
    const std::vector<std::string> h2{"--http2"};
    const std::string callback = LoginAndSignIn(Jar, h2);
    std::vector<std::string> args = h2;
    args.insert(args.end(), {"-b", Jar, "-c", Jar, callback});
    const TCurl done = Curl(args);
    ASSERT_EQ(done.Status, 200) << done.Output;
    EXPECT_EQ(done.Head.rfind("HTTP/2 200", 0), 0u) << done.Head;
    EXPECT_EQ(done.Body, "signed in");
    EXPECT_TRUE(std::regex_search(done.Head, std::regex("set-cookie: wynOAuth2Token=[0-9a-f]{64}; Secure; "
                                                        "HttpOnly; Path=/\r?\n",
                                                        std::regex::icase)))
        << done.Head;
    args = h2;
    args.insert(args.end(), {"-b", Jar, SiteBase + "/private/data"});
    const TCurl ok = Curl(args);
    EXPECT_EQ(ok.Status, 200) << ok.Output;
    EXPECT_EQ(ok.Body, "private data");
}

// One HTTP/2 GET whose pseudo-headers come :authority first and :method last, parsed like curl's.
TCurl H2Get(const std::string& aBase, const std::string& aPath,
            const std::vector<std::string>& aHeaders = {}) {
    std::vector<std::string> argv{test::SystemPython(),
                                  test::PeersDir() + "/h2_request.py",
                                  aBase.substr(aBase.rfind(':') + 1),
                                  aPath,
                                  "--first",
                                  ":authority"};
    for (size_t i = 0; i + 1 < aHeaders.size(); i += 2)
        argv.insert(argv.end(), {"--header", aHeaders[i], aHeaders[i + 1]});
    const auto r = test::RunCommand(argv, {}, std::chrono::seconds(30));
    TCurl c;
    c.Output = r.Output;
    const size_t headEnd = r.Output.find("\r\n\r\n");
    if (r.Output.rfind("HTTP/2 ", 0) == 0 && headEnd != std::string::npos) {
        c.Status = std::atoi(r.Output.c_str() + 7);
        c.Head = r.Output.substr(0, headEnd);
        c.Body = r.Output.substr(headEnd + 4);
    }
    return c;
}

// Any order of the pseudo-headers is a request like any other: the login, the sign-in page and the
// token cookie all work when :method is not the first.
TEST_F(OAuth2ProviderEndToEnd, PseudoHeadersInAnyOrder) {
    const TCurl login = H2Get(SiteBase, "/login");
    ASSERT_EQ(login.Status, 302) << login.Output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(login.Head, m, std::regex("set-cookie: (wynOAuth2State=[0-9a-f]+)")))
        << login.Head;
    const std::string stateCookie = m[1].str();
    const std::string authorize = login.Header("location");
    const std::string upstream = authorize.substr(0, authorize.find('/', authorize.find("//") + 2));
    const TCurl page = H2Get(upstream, authorize.substr(upstream.size()));
    ASSERT_EQ(page.Status, 200) << page.Output;
    ASSERT_TRUE(std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([^\"]+)\"")));
    const TCurl signIn = Curl({authorize.substr(0, authorize.find('?')), "--data",
                               "request_type=sign-in&username=ann&password=pw&id=" + m[1].str()});
    ASSERT_EQ(signIn.Status, 302) << signIn.Output;
    const std::string callback = signIn.Header("Location");
    const TCurl done = H2Get(SiteBase, callback.substr(SiteBase.size()), {"cookie", stateCookie});
    ASSERT_EQ(done.Status, 200) << done.Output;
    ASSERT_TRUE(std::regex_search(done.Head, m, std::regex("set-cookie: wynOAuth2Token=([0-9a-f]{64})")))
        << done.Head;
    const TCurl ok = H2Get(SiteBase, "/private/data", {"cookie", "wynOAuth2Token=" + m[1].str()});
    EXPECT_EQ(ok.Status, 200) << ok.Output;
    EXPECT_EQ(ok.Body, "private data");
    EXPECT_EQ(H2Get(SiteBase, "/private/data").Status, 401);
}

// A request whose cookie names no live token gets the unknown-token handler's answer, once, and not the
// server's refusal after it.
TEST_F(OAuth2ProviderEndToEnd, TheUnknownTokenHandlersAnswerIsTheOnlyOne) {
    RedirectUnknown = true;
    const int port = Site->Bindings().Items(0)->Port();
    {
        // A WebSocket upgrade without a cookie: the redirect, and the server closes.
        const std::string answer = RawTLS(
            port,
            "GET /private/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            false);
        EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer;
        EXPECT_EQ(Occurrences(answer, "HTTP/1.1 "), 1) << answer;
        EXPECT_EQ(Unknown.load(), 1);
    }
    for (const std::string& cookie : {std::string(), "wynOAuth2Token=" + std::string(64, 'a')}) {
        // HTTP/1.1 by hand: everything that came before the server closed.
        Unknown = 0;
        const std::string answer =
            RawTLS(port,
                   "GET /private/data HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "\r\n",
                   false);
        EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << cookie << "\n" << answer;
        EXPECT_NE(answer.find("Location: /login?from=/private/data\r\n"), std::string::npos) << answer;
        EXPECT_EQ(Occurrences(answer, "HTTP/1.1 "), 1) << cookie << "\n" << answer;
        EXPECT_EQ(Unknown.load(), 1) << cookie;

        // HTTP/2: the stream carries the redirect and nothing else.
        Unknown = 0;
        std::vector<std::string> args{"--http2", "-v"};
        if (!cookie.empty()) args.insert(args.end(), {"-b", cookie});
        args.push_back(SiteBase + "/private/data");
        const TCurl r = Curl(args);
        EXPECT_EQ(r.Status, 302) << cookie << "\n" << r.Output;
        EXPECT_EQ(r.Header("location"), "/login?from=/private/data") << r.Output;
        EXPECT_EQ(Occurrences(r.Output, "< HTTP/2 "), 1) << cookie << "\n" << r.Output;
        EXPECT_EQ(Unknown.load(), 1) << cookie;
    }
}

} // namespace
} // namespace wyn
