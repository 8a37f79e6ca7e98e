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
    int Count(const std::string& aText) const {
        int n = 0;
        for (size_t at = Output.find(aText); at != std::string::npos; at = Output.find(aText, at + 1))
            ++n;
        return n;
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

// A WebSocket upgrade over TLS with an optional bearer token: the first line of the answer, or "" when
// the server closed without one.
std::string UpgradeStatusLine(int aPort, const std::string& aToken) {
    static const char* kScript = R"(
import socket, ssl, sys
port, ca, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        req = ("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
        if token:
            req += "Authorization: Bearer " + token + "\r\n"
        s.sendall((req + "\r\n").encode())
        data = b""
        try:
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (ConnectionError, ssl.SSLError):
            pass
        print("LINE " + data.split(b"\r\n")[0].decode(errors="replace"))
)";
    const auto r = test::RunCommand(
        {test::SystemPython(), "-c", kScript, std::to_string(aPort), CertFixtures().RootCert, aToken}, {},
        std::chrono::seconds(30));
    const size_t at = r.Output.find("LINE ");
    if (at == std::string::npos) return "no answer: " + r.Output;
    return r.Output.substr(at + 5, r.Output.find('\n', at) - at - 5);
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
        if (aPage) *aPage = page.Body;
        std::smatch m;
        const bool found =
            std::regex_search(page.Body, m, std::regex("name=\"id\" value=\"([0-9a-f]{64})\""));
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
    EXPECT_TRUE(std::regex_match(QueryValue(location, "code"), std::regex("[0-9a-f]{32}"))) << location;
    const std::string state = QueryValue(location, "state");
    EXPECT_EQ(state.find_first_of(" &\r\n"), std::string::npos) << location;
    EXPECT_NE(state.find("%0D%0A"), std::string::npos) << location;

    const TCurl token = Exchange(QueryValue(location, "code"));
    ASSERT_EQ(token.Status, 200) << token.Output;
    EXPECT_EQ(token.Header("Cache-Control"), "no-store") << token.Head;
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
        EXPECT_EQ(UpgradeStatusLine(Port(), t).rfind("HTTP/1.1 101 ", 0), std::string::npos) << t;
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
    EXPECT_EQ(UpgradeStatusLine(Port(), revoked).rfind("HTTP/1.1 101 ", 0), std::string::npos);

    // Removed by the application.
    const std::string removed = CodeGrant();
    EXPECT_EQ(GetData(removed), 200);
    ASSERT_TRUE(Auth.RemoveToken(removed));
    EXPECT_EQ(GetData(removed), 401);
    EXPECT_EQ(UpgradeStatusLine(Port(), removed).rfind("HTTP/1.1 101 ", 0), std::string::npos);

    // Expired: an hour and a second later.
    const std::string expiring = CodeGrant();
    EXPECT_EQ(GetData(expiring), 200);
    EXPECT_EQ(UpgradeStatusLine(Port(), expiring).rfind("HTTP/1.1 101 ", 0), 0u);
    Clock = IncSecond(Clock.load(), 3601);
    EXPECT_EQ(UpgradeStatusLine(Port(), expiring).rfind("HTTP/1.1 101 ", 0), std::string::npos);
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
    EXPECT_EQ(GetData("0" + access.substr(1), h2), 401);
}

// An independent OAuth2 client: the code grant with PKCE and client credentials with Basic client
// authentication, its tokens then used on the server.
TEST_F(OAuth2EndToEnd, AnIndependentClientRunsBothGrants) {
    WYN_REQUIRE_TOOL("node");
    if (!std::filesystem::exists(test::PeersDir() + "/node_modules/oauth4webapi"))
        FAIL() << "the node peer's packages are missing: run `npm ci` in tests/peers (scripts/setup does)";
    test::TempDir dir;
    const std::string config = dir.File("config.json");
    test::WriteFileBytes(config, "{\"issuer\":\"" + Base + "\",\"client_id\":\"" + ClientId +
                                     "\",\"client_secret\":\"" + Secret + "\",\"redirect_uri\":\"" +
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
    // The challenge was checked: the same code flow with a wrong verifier was refused.
    EXPECT_EQ(out["wrong_verifier"]["error"].Text(), "invalid_grant") << r.Output;
}

} // namespace
} // namespace wyn
