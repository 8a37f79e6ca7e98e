/*
 * Checks that HTTP requests reach a test server through a CONNECT proxy and through SOCKS 4, 4A
 * and 5 proxies, and that a refusal arrives as an exception of the expected type. A test fills in
 * a proxy object, then builds a client whose socket handler uses it; the connection is made by the
 * first Get, so the settings must be in place by then. The HTTP server is shared by the tests of a
 * suite, while each proxy peer belongs to one test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/net/IdConnectThroughHttpProxy.h"
#include "platform/net/IdHTTP.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocks.h"
#include "support/HTTPTestServer.h"
#include "support/ProxyPeers.h"

using namespace wyn;
using wyn::test::HTTPTestServer;
using wyn::test::ProxyPeer;

namespace {

// A client whose socket handler goes through the given transparent proxy.
struct ProxiedClient {
    // The proxy object stays the caller's; the tests declare it before the client, so it is
    // destroyed after it. The handler receives the proxy before HTTP receives the handler, so no
    // request can go out directly in between.
    explicit ProxiedClient(TIdCustomTransparentProxy* aProxy) {
        Handler = new TIdIOHandlerStack(&HTTP);
        Handler->SetTransparentProxy(aProxy);
        HTTP.SetIOHandler(Handler);
        HTTP.SetReadTimeout(10000);
        HTTP.SetConnectTimeout(10000);
    }
    TIdHTTP HTTP;
    TIdIOHandlerStack* Handler = nullptr;
};

class Proxies : public ::testing::Test {
protected:
    // Runs once per suite, not once per test. SocksProxies inherits these functions, so its suite
    // starts and stops a server in the same way.
    static void SetUpTestSuite() { FServer = std::make_unique<HTTPTestServer>(); }
    static void TearDownTestSuite() { FServer.reset(); }
    static std::unique_ptr<HTTPTestServer> FServer;
};
std::unique_ptr<HTTPTestServer> Proxies::FServer;

TEST_F(Proxies, HttpConnectTunnelCarriesRequestsAndCredentials) {
    WYN_REQUIRE_TOOL("tinyproxy");
    ProxyPeer proxy(ProxyPeer::Tinyproxy, "proxyuser", "proxy-secret");
    TIdConnectThroughHttpProxy connect;
    connect.SetEnabled(true);
    connect.Host = "127.0.0.1";
    connect.Port = TIdPort(proxy.Port());
    connect.Username = "proxyuser";
    connect.Password = "proxy-secret";
    ProxiedClient client(&connect);
    std::string echo = client.HTTP.Get(FServer->BaseURL() + "/echo");
    // The echo holds the request as the server saw it. It names only the path, not a full URL,
    // since a tunnelled request looks the same as a direct one.
    EXPECT_EQ(echo.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << echo;
    // The second request runs over the same tunnel.
    EXPECT_EQ(client.HTTP.Get(FServer->BaseURL() + "/answer?text=again"), "again");
    EXPECT_TRUE(proxy.WaitForLog("CONNECT")) << proxy.Log();

    // A new client is needed to try this: the first one already has an open tunnel and would not
    // have to log in again.
    connect.Password = "wrong";
    ProxiedClient refused(&connect);
    try {
        refused.HTTP.Get(FServer->BaseURL() + "/echo");
        FAIL() << "no exception";
    } catch (const EIdHTTPProxyError& e) {
        // tinyproxy refuses wrong credentials with 401, other proxies with 407.
        EXPECT_TRUE(e.ErrorCode() == 401 || e.ErrorCode() == 407) << e.Message();
    }
}

TEST_F(Proxies, DisabledProxyIsNotUsed) {
    // SetEnabled is not called, so filling in Host and Port alone does not turn the proxy on.
    TIdConnectThroughHttpProxy connect;
    connect.Host = "127.0.0.1";
    connect.Port = 1; // nothing listens there: any use would fail
    ProxiedClient client(&connect);
    EXPECT_EQ(client.HTTP.Get(FServer->BaseURL() + "/answer?text=direct"), "direct");
}

// Name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. An empty User stands for no authentication.
struct SocksCase {
    const char* Name;
    ProxyPeer::Kind Kind;
    TSocksVersion Version;
    const char* User;
    const char* Password;
    const char* Host; // the name the request uses for the server
};

class SocksProxies : public Proxies, public ::testing::WithParamInterface<SocksCase> {};

TEST_P(SocksProxies, CarryRequests) {
    const SocksCase& c = GetParam();
    WYN_REQUIRE_TOOL(ProxyPeer::Tool(c.Kind));
    ProxyPeer proxy(c.Kind, c.User, c.Password);
    TIdSocksInfo socks;
    socks.Version = c.Version;
    socks.Host = "127.0.0.1";
    socks.Port = TIdPort(proxy.Port());
    socks.Username = c.User;
    socks.Password = c.Password;
    // Decided by the user name alone, so the case with "someone" and an empty password still uses
    // saUsernamePassword.
    socks.Authentication = std::string(c.User).empty() ? saNoAuthentication : saUsernamePassword;
    ProxiedClient client(&socks);
    std::string url = "http://" + std::string(c.Host) + ":" + std::to_string(FServer->Port());
    EXPECT_EQ(client.HTTP.Get(url + "/answer?text=through"), "through");
    EXPECT_EQ(client.HTTP.Get(url + "/answer?text=twice"), "twice");
    // This peer logs the host it was asked for. For "localhost" that shows the name itself was
    // passed on and not resolved by the client first, which is what 4A adds to SOCKS 4.
    if (c.Kind == ProxyPeer::Socks4A) {
        EXPECT_TRUE(proxy.WaitForLog(std::string("REQUEST host=") + c.Host)) << proxy.Log();
    }
}

// The last argument builds the suffix from Name, so a failure reads as
// Proxies/SocksProxies.CarryRequests/Socks4Dante and not as a bare index.
INSTANTIATE_TEST_SUITE_P(
    Proxies, SocksProxies,
    ::testing::Values(SocksCase{"Socks5WithPassword", ProxyPeer::Microsocks, svSocks5, "sockuser",
                                "sock-secret", "127.0.0.1"},
                      SocksCase{"Socks5Anonymous", ProxyPeer::Microsocks, svSocks5, "", "", "localhost"},
                      SocksCase{"Socks5Dante", ProxyPeer::Dante, svSocks5, "", "", "127.0.0.1"},
                      SocksCase{"Socks4Dante", ProxyPeer::Dante, svSocks4, "", "", "localhost"},
                      SocksCase{"Socks4AByName", ProxyPeer::Socks4A, svSocks4A, "", "", "localhost"},
                      SocksCase{"Socks4AWithAddress", ProxyPeer::Socks4A, svSocks4A, "someone", "",
                                "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Proxies, Socks5RefusalsRaise) {
    WYN_REQUIRE_TOOL("microsocks");
    ProxyPeer proxy(ProxyPeer::Microsocks, "sockuser", "sock-secret");
    TIdSocksInfo socks;
    socks.Version = svSocks5;
    socks.Host = "127.0.0.1";
    socks.Port = TIdPort(proxy.Port());
    {
        // A proxy that wants a password and a client that offers none.
        ProxiedClient client(&socks);
        EXPECT_THROW(client.HTTP.Get(FServer->BaseURL() + "/echo"), EIdSocksAuthError);
    }
    {
        // With a user name on offer the proxy goes on to the login, and it is the wrong password
        // that fails there. A new client makes sure of a new connection.
        socks.Authentication = saUsernamePassword;
        socks.Username = "sockuser";
        socks.Password = "wrong";
        ProxiedClient client(&socks);
        EXPECT_THROW(client.HTTP.Get(FServer->BaseURL() + "/echo"), EIdSocksError);
    }
}

TEST_F(Proxies, Socks4RefusalCarriesTheReplyCode) {
    ProxyPeer proxy(ProxyPeer::Socks4A);
    TIdSocksInfo socks;
    socks.Version = svSocks4A;
    socks.Host = "127.0.0.1";
    socks.Port = TIdPort(proxy.Port());
    ProxiedClient client(&socks);
    // Caught by hand, as EXPECT_THROW would check the type but not give access to the reply code.
    try {
        client.HTTP.Get("http://127.0.0.1:1/"); // the proxy cannot reach it
        FAIL() << "no exception";
    } catch (const EIdSocksRequestFailed& e) {
        // In SOCKS 4 a reply of 90 grants the request and 91 is the general refusal; the exception
        // keeps the number as the proxy sent it.
        EXPECT_EQ(e.ReplyCode(), 91);
    }
}

} // namespace
