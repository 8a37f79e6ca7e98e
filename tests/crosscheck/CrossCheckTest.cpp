// Our WebSocket client against our server, and our HTTP client with both token components against its
// HTTP side: one fixture, one row per combination of transport, TLS handler, compression, way in and
// proxy. Each row connects, sends a short and a long (compressible) text, and checks what both ends
// agreed on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "SChannelTestSupport.h"
#include "auth/wynHTTP_JWT_Client.h"
#include "auth/wynHTTP_JWT_Server.h"
#include "auth/wynHTTP_OAuth2_Client.h"
#include "auth/wynHTTP_OAuth2_Provider.h"
#include "auth/wynHTTP_OAuth2_Server.h"
#include "platform/net/IdHTTP.h"
#include "platform/os/WebBrowser.h"
#include "server/wynWebSocket_Server.h"
#include "support/ProxyPeers.h"
#include "support/TestSupport.h"
#include "webapi/wynHTTP_Client.h"

namespace wyn {
namespace {

enum TAuth { authNone, authBasic, authURL, authSession, authJWT, authOAuth2 };

// What one end of a connection agreed on.
struct TAgreed {
    TwsTransport Transport = trpUndefined;
    std::string Extensions; // active extension names, comma-joined
    detail::TwynPMDSettings Deflate;
};

TAgreed AgreedOf(TwynWSConnection& aConnection) {
    TAgreed a;
    a.Transport = aConnection.Transport();
    TStringList& names = aConnection.Extensions().List();
    for (int i = 0; i < names.Count(); ++i)
        a.Extensions += (i ? "," : "") + names[i];
    a.Deflate = aConnection.Extensions().PerMessage_Deflate().Settings();
    return a;
}

struct TRow {
    const char* Name;
    bool TLS = false;
    TwsTLSIOHandler ClientTLS = iohOpenSSL;
    TwsIOHandler ServerModel = iohDefault;
    bool RFC8441 = false;
    TAuth Auth = authNone;
    bool WrongCredentials = false; // the row's way in with a credential the server does not take
    std::optional<test::ProxyPeer::Kind> Proxy;
    TwsProxy ProxyType = pxyHTTP;
    // The extension settings of each end (none: no compression offered or taken).
    std::function<void(TwynWSExtensions&)> ServerExtensions, ClientExtensions;
    // What both ends must have agreed on.
    std::string Extensions;
    detail::TwynPMDSettings Deflate;
};

void PrintTo(const TRow& aRow, std::ostream* aOut) {
    *aOut << aRow.Name;
}

detail::TwynPMDSettings PMD(int32_t aServerBits, int32_t aClientBits, bool aServerNoContext,
                            bool aClientNoContext) {
    return {aServerBits, aClientBits, aServerNoContext, aClientNoContext};
}

void Deflate(TwynWSExtensions& e) {
    e.PerMessage_Deflate().Enabled = true;
}

const char* const kJWTSecret = "cross-check-secret";

class CrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::CertFixtures().Error, "");
        Port = test::FreeLoopbackPort();
    }

    // The server of a row: echoes texts, records what each connection agreed on.
    TOwned<TwynWSHTTPServer> NewServer(const TRow& r) {
        TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
        s->SetNotifyEvents(neNoSync);
        TIdSocketHandle* b = s->Bindings().Add();
        b->SetIP("127.0.0.1");
        b->SetPort(TIdPort(Port));
        s->IOHandlerOptions().IOHandlerType = r.ServerModel;
        if (r.TLS) {
            s->SSL = true;
            s->SSLOptions().CertFile = test::CertFixtures().Chain;
            s->SSLOptions().KeyFile = test::CertFixtures().LeafKey;
        }
        if (r.RFC8441) {
            s->HTTP2Options().Enabled = true;
            s->HTTP2Options().Settings().EnableConnectProtocol = true;
        }
        if (r.ServerExtensions) r.ServerExtensions(s->Extensions());
        s->OnConnect = [this](TwynWSConnection* c) {
            std::lock_guard<std::mutex> hold(Lock);
            ServerAgreed = AgreedOf(*c);
        };
        s->OnMessage = [](TwynWSConnection* c, const std::string& aText) { c->WriteData(aText); };
        s->OnError = [this](TwynWSConnection*, const std::string& aError) {
            std::lock_guard<std::mutex> hold(Lock);
            ServerErrors.push_back(aError);
        };
        s->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* aResponse) {
            aResponse->ContentText = "ok";
        };
        auto& auth = s->Authentication();
        switch (r.Auth) {
        case authNone:
            break;
        case authBasic:
        case authURL:
        case authSession:
            auth.Enabled = true;
            auth.Basic().Enabled = r.Auth == authBasic;
            auth.URL().Enabled = r.Auth == authURL;
            auth.Session().Enabled = r.Auth == authSession;
            auth.AuthUsers().Add("alice=se:cr/et?");
            break;
        case authJWT:
            auth.Enabled = true;
            JWTServer.JWTOptions().Algorithms().HS().Secret = kJWTSecret;
            auth.JWT().SetJWT(&JWTServer);
            break;
        case authOAuth2:
            auth.Enabled = true;
            EXPECT_TRUE(OAuth2Server.RegisterApp("cross-check", RedirectURI, ClientId, ClientSecret));
            auth.OAuth().SetOAuth2(&OAuth2Server);
            break;
        }
        s->SetActive(true);
        return s;
    }

    // The token components of a row, set up against the server (a wrong secret where asked).
    void SetUpTokens(const TRow& r) {
        JWTClient.JWTOptions().Header().alg = jwtHS256;
        JWTClient.JWTOptions().Payload().sub = "cross-check";
        JWTClient.JWTOptions().RefreshTokenAfter = 600;
        JWTClient.JWTOptions().Algorithms().HS().Secret = r.WrongCredentials ? "another-secret" : kJWTSecret;
        OAuth2Client.OAuth2Options().ClientId = ClientId;
        OAuth2Client.OAuth2Options().ClientSecret = r.WrongCredentials ? ClientSecret + "x" : ClientSecret;
        OAuth2Client.OAuth2Options().GrantType = auth2ClientCredentials;
        OAuth2Client.AuthorizationServerOptions().TokenURL =
            "https://127.0.0.1:" + std::to_string(Port) + "/wyn/oauth2/token";
        OAuth2Client.HTTPClientOptions().TLSOptions().RootCertFile = test::CertFixtures().RootCert;
    }

    void SetUpClient(const TRow& r, TwynWSClient& c) {
        c.SetURL(std::string(r.TLS ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port) + "/cross");
        if (r.TLS) {
            c.TLSOptions().IOHandler = r.ClientTLS;
            c.TLSOptions().RootCertFile = test::CertFixtures().RootCert;
            c.TLSOptions().VerifyCertificate = true;
        }
        c.Specifications().RFC8441 = r.RFC8441;
        if (r.ClientExtensions) r.ClientExtensions(c.Extensions());
        auto& auth = c.Authentication();
        switch (r.Auth) {
        case authNone:
            break;
        case authBasic:
        case authURL:
        case authSession:
            auth.Enabled = true;
            auth.Basic().Enabled = r.Auth == authBasic;
            auth.URL().Enabled = r.Auth == authURL;
            auth.Session().Enabled = r.Auth == authSession;
            auth.User = "alice";
            auth.Password = r.WrongCredentials ? "se:cr/et" : "se:cr/et?";
            break;
        case authJWT:
            auth.Enabled = true;
            auth.Token().Enabled = true;
            auth.Token().SetJWT(&JWTClient);
            break;
        case authOAuth2:
            auth.Enabled = true;
            auth.Token().Enabled = true;
            auth.Token().SetOAuth(&OAuth2Client);
            break;
        }
    }

    void RunRow(const TRow& r) {
        SCOPED_TRACE(r.Name);
        std::unique_ptr<test::ProxyPeer> proxy;
        if (r.Proxy) {
            WYN_REQUIRE_TOOL(test::ProxyPeer::Tool(*r.Proxy));
            proxy = std::make_unique<test::ProxyPeer>(*r.Proxy);
        }
        auto server = NewServer(r);
        SetUpTokens(r);
        {
            test::ClientProbe p;
            SetUpClient(r, *p.Client);
            if (proxy) {
                p.Client->Proxy().Enabled = true;
                p.Client->Proxy().Host = "127.0.0.1";
                p.Client->Proxy().Port = proxy->Port();
                p.Client->Proxy().ProxyType = r.ProxyType;
            }
            const bool connected = p.Client->Connect(10000);
            if (r.WrongCredentials) {
                EXPECT_FALSE(connected);
            } else {
                ASSERT_TRUE(connected) << p.ExceptionText() << (proxy ? proxy->Log() : "");
                const std::string longText = std::string(40000, 'a') + std::string(40000, 'b') + "end";
                p.Client->WriteData(std::string("short"), 0);
                p.Client->WriteData(longText, 0);
                ASSERT_TRUE(p.WaitForText(2, std::chrono::seconds(20))) << p.ExceptionText();
                EXPECT_EQ(p.Texts()[0], "short");
                EXPECT_TRUE(p.Texts()[1] == longText) << p.Texts()[1].size();
                const TAgreed client = AgreedOf(*p.Client->Connection());
                EXPECT_EQ(client.Transport, r.RFC8441 ? trpRFC8441 : trpRFC6455);
                EXPECT_EQ(client.Extensions, r.Extensions);
                std::optional<TAgreed> seen;
                ASSERT_TRUE(test::WaitUntil(
                    [&] {
                        std::lock_guard<std::mutex> hold(Lock);
                        seen = ServerAgreed;
                        return seen.has_value();
                    },
                    std::chrono::seconds(10)));
                EXPECT_EQ(seen->Extensions, r.Extensions);
                const TAgreed* both[] = {&client, &*seen};
                for (const TAgreed* a : both) {
                    if (r.Extensions != "permessage-deflate") continue;
                    EXPECT_EQ(a->Deflate.ServerMaxWindowBits, r.Deflate.ServerMaxWindowBits);
                    EXPECT_EQ(a->Deflate.ClientMaxWindowBits, r.Deflate.ClientMaxWindowBits);
                    EXPECT_EQ(a->Deflate.ServerNoContextTakeOver, r.Deflate.ServerNoContextTakeOver);
                    EXPECT_EQ(a->Deflate.ClientNoContextTakeOver, r.Deflate.ClientNoContextTakeOver);
                }
                EXPECT_TRUE(p.Client->Disconnect(5000));
                EXPECT_TRUE(p.ExceptionText().empty()) << p.ExceptionText();
            }
        }
        EXPECT_TRUE(test::WaitUntil([&] { return server->Count() == 0; }, std::chrono::seconds(10)));
        server->SetActive(false);
        // A refused upgrade is the server's one error; a client without a token never asks for one.
        const std::vector<std::string> expected = r.WrongCredentials && r.Auth != authOAuth2
                                                      ? std::vector<std::string>{"Authentication Denied"}
                                                      : std::vector<std::string>{};
        std::lock_guard<std::mutex> hold(Lock);
        EXPECT_EQ(ServerErrors, expected);
    }

    int Port = 0;
    std::mutex Lock;
    std::optional<TAgreed> ServerAgreed;   // Lock
    std::vector<std::string> ServerErrors; // Lock
    TwynHTTPComponentServer_JWT JWTServer{nullptr};
    TwynHTTPComponentServer_OAuth2 OAuth2Server{nullptr};
    std::string ClientId, ClientSecret;
    std::string RedirectURI = "https://127.0.0.1/unused"; // where the authorization server sends codes
    TwynHTTPComponentClient_JWT JWTClient{nullptr};
    TwynHTTPComponentClient_OAuth2 OAuth2Client{nullptr};
};

// The rows run one per test, so that a failing row names itself and leaves the others their fixture.
class CrossCheckRows : public CrossCheck, public ::testing::WithParamInterface<TRow> {};

TEST_P(CrossCheckRows, ConnectsEchoesAndAgrees) {
    const TRow& r = GetParam();
    if (r.ClientTLS == iohSChannel) {
        ASSERT_EQ(test::SChannelCerts().Error, "");
        test::SChannelStoreRoot();
    }
    RunRow(r);
}

void WindowBits(TwynWSExtensions& e, int32_t aServer, int32_t aClient) {
    Deflate(e);
    e.PerMessage_Deflate().SetServerMaxWindowBits(aServer);
    e.PerMessage_Deflate().SetClientMaxWindowBits(aClient);
}

// The rows name only what differs from a plain connection; the rest keeps its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const TRow kRows[] = {
    {.Name = "Plain"},
    {.Name = "OpenSSL", .TLS = true},
    {.Name = "SChannel", .TLS = true, .ClientTLS = iohSChannel},
    {.Name = "OpenSSLOnTheCompletionPortServer", .TLS = true, .ServerModel = iohIOCP},
    {.Name = "SChannelOnTheCompletionPortServer",
     .TLS = true,
     .ClientTLS = iohSChannel,
     .ServerModel = iohIOCP},
    // Compression variants: what the client offers against what the server takes.
    {.Name = "PerMessageDeflate",
     .ServerExtensions = Deflate,
     .ClientExtensions = Deflate,
     .Extensions = "permessage-deflate",
     .Deflate = PMD(15, 15, false, false)},
    {.Name = "PerMessageDeflateServerNoContextTakeover",
     .ServerExtensions = Deflate,
     .ClientExtensions =
         [](TwynWSExtensions& e) {
             Deflate(e);
             e.PerMessage_Deflate().ServerNoContextTakeOver = true;
         },
     .Extensions = "permessage-deflate",
     .Deflate = PMD(15, 15, true, false)},
    {.Name = "PerMessageDeflateClientNoContextTakeover",
     .ServerExtensions = Deflate,
     .ClientExtensions =
         [](TwynWSExtensions& e) {
             Deflate(e);
             e.PerMessage_Deflate().ClientNoContextTakeOver = true;
         },
     .Extensions = "permessage-deflate",
     .Deflate = PMD(15, 15, false, true)},
    {.Name = "PerMessageDeflateWindowBits9And10",
     .ServerExtensions = Deflate,
     .ClientExtensions = [](TwynWSExtensions& e) { WindowBits(e, 10, 9); },
     .Extensions = "permessage-deflate",
     .Deflate = PMD(10, 9, false, false)},
    {.Name = "PerMessageDeflateOverTLSBothWithoutContext",
     .TLS = true,
     .ServerExtensions = Deflate,
     .ClientExtensions =
         [](TwynWSExtensions& e) {
             WindowBits(e, 12, 11);
             e.PerMessage_Deflate().ServerNoContextTakeOver = true;
             e.PerMessage_Deflate().ClientNoContextTakeOver = true;
         },
     .Extensions = "permessage-deflate",
     .Deflate = PMD(12, 11, true, true)},
    {.Name = "DeflateFrame",
     .ServerExtensions = [](TwynWSExtensions& e) { e.DeflateFrame().Enabled = true; },
     .ClientExtensions = [](TwynWSExtensions& e) { e.DeflateFrame().Enabled = true; },
     .Extensions = "x-webkit-deflate-frame"},
    {.Name = "OfferedButNotTaken", .ClientExtensions = Deflate, .Extensions = ""},
    // WebSocket over HTTP/2.
    {.Name = "RFC8441", .TLS = true, .RFC8441 = true},
    {.Name = "RFC8441Compressed",
     .TLS = true,
     .RFC8441 = true,
     .ServerExtensions = Deflate,
     .ClientExtensions = Deflate,
     .Extensions = "permessage-deflate",
     .Deflate = PMD(15, 15, false, false)},
    {.Name = "RFC8441OverSChannel", .TLS = true, .ClientTLS = iohSChannel, .RFC8441 = true},
    {.Name = "RFC8441WithBasic", .TLS = true, .RFC8441 = true, .Auth = authBasic},
    // Ways in.
    {.Name = "Basic", .Auth = authBasic},
    {.Name = "BasicRefused", .Auth = authBasic, .WrongCredentials = true},
    {.Name = "URL", .Auth = authURL},
    {.Name = "Session", .TLS = true, .Auth = authSession},
    {.Name = "JWT", .Auth = authJWT},
    {.Name = "JWTRefused", .Auth = authJWT, .WrongCredentials = true},
    {.Name = "JWTOverHTTP2", .TLS = true, .RFC8441 = true, .Auth = authJWT},
    {.Name = "OAuth2", .TLS = true, .Auth = authOAuth2},
    {.Name = "OAuth2Refused", .TLS = true, .Auth = authOAuth2, .WrongCredentials = true},
    // Through the proxies.
    {.Name = "HTTPConnectProxy", .Proxy = test::ProxyPeer::Tinyproxy, .ProxyType = pxyHTTP},
    {.Name = "HTTPConnectProxyTLSCompressed",
     .TLS = true,
     .Proxy = test::ProxyPeer::Tinyproxy,
     .ProxyType = pxyHTTP,
     .ServerExtensions = Deflate,
     .ClientExtensions = Deflate,
     .Extensions = "permessage-deflate",
     .Deflate = PMD(15, 15, false, false)},
    {.Name = "Socks5Proxy", .Auth = authBasic, .Proxy = test::ProxyPeer::Microsocks, .ProxyType = pxySocks5},
    {.Name = "Socks4Proxy", .TLS = true, .Proxy = test::ProxyPeer::Dante, .ProxyType = pxySocks4},
    {.Name = "Socks4AProxy", .Proxy = test::ProxyPeer::Socks4A, .ProxyType = pxySocks4A},
};
#pragma GCC diagnostic pop

INSTANTIATE_TEST_SUITE_P(Combinations, CrossCheckRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<TRow>& i) { return std::string(i.param.Name); });

// A token component freed before the client that used it is forgotten: the client neither calls it
// when it goes nor offers it again.
TEST_F(CrossCheck, ATokenComponentFreedBeforeTheClientIsForgotten) {
    TRow r;
    r.Name = "JWT";
    r.Auth = authJWT;
    auto server = NewServer(r);
    test::ClientProbe p;
    SetUpClient(r, *p.Client);
    auto* jwt = new TwynHTTPComponentClient_JWT(nullptr);
    jwt->JWTOptions().Header().alg = jwtHS256;
    jwt->JWTOptions().Payload().sub = "cross-check";
    jwt->JWTOptions().RefreshTokenAfter = 600;
    jwt->JWTOptions().Algorithms().HS().Secret = kJWTSecret;
    p.Client->Authentication().Token().SetJWT(jwt);
    ASSERT_TRUE(p.Client->Connect(10000)) << p.ExceptionText();
    EXPECT_TRUE(p.Client->Disconnect(5000));
    TObject::Free(jwt);
    EXPECT_EQ(p.Client->Authentication().Token().JWT().Component, nullptr);
    EXPECT_FALSE(bool(p.Client->Authentication().Token().JWT().Start));
    p.Client.reset();
    EXPECT_TRUE(test::WaitUntil([&] { return server->Count() == 0; }, std::chrono::seconds(10)));
    server->SetActive(false);
}

// The browser of the code grant, given to the OAuth2 client through the hook: as a browser program
// would, it goes its own way at once, on a thread of its own; there our HTTP client loads the sign-in
// page, posts the form and follows the redirect to the client's listener.
class TSignInBrowser {
public:
    TSignInBrowser() {
        TWebBrowser::SetHook([this](const std::string& aURL) {
            std::lock_guard<std::mutex> hold(FLock);
            ++FVisits;
            FThreads.emplace_back([this, aURL] { Visit(aURL); });
            return true;
        });
    }
    ~TSignInBrowser() {
        TWebBrowser::SetHook(nullptr);
        Wait();
    }
    TSignInBrowser(const TSignInBrowser&) = delete;
    TSignInBrowser& operator=(const TSignInBrowser&) = delete;

    // How many times the browser was opened; the visits begun are over when this returns.
    int Visits() {
        Wait();
        std::lock_guard<std::mutex> hold(FLock);
        return FVisits;
    }
    // What the last visit saw; read after Visits.
    int PageStatus = 0, SignInStatus = 0, ListenerStatus = 0;
    std::string Opened, Location, ListenerText, Failure;

private:
    void Wait() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(FLock);
            threads.swap(FThreads);
        }
        for (std::thread& t : threads)
            t.join();
    }
    static std::unique_ptr<TwynIdHTTP> Client() {
        auto http = std::make_unique<TwynIdHTTP>();
        http->TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        http->TLSOptions().VerifyCertificate = true;
        http->SetReadTimeout(10000);
        http->SetConnectTimeout(10000);
        return http;
    }
    void Visit(const std::string& aURL) {
        Opened = aURL;
        try {
            auto page = Client();
            const std::string html = page->Get(aURL);
            PageStatus = page->ResponseCode();
            std::smatch m;
            if (!std::regex_search(html, m, std::regex("name=\"id\" value=\"([^\"]+)\""))) {
                Failure = "no grant id on the page";
                return;
            }
            auto signIn = Client();
            signIn->Request().ContentType = "application/x-www-form-urlencoded";
            TStringStream form("request_type=sign-in&username=ann&password=p%26w&id=" + m[1].str());
            try {
                signIn->Post(aURL, &form);
            } catch (const EIdHTTPProtocolException&) {
                // the redirect, when nothing follows it
            }
            SignInStatus = signIn->ResponseCode();
            Location = signIn->Response().Location;
            auto back = Client();
            ListenerText = back->Get(Location, TIdHTTPIgnoreReplies{400, 404, 500});
            ListenerStatus = back->ResponseCode();
        } catch (const std::exception& e) {
            Failure = e.what();
        }
    }
    std::mutex FLock;
    int FVisits = 0;                   // FLock
    std::vector<std::thread> FThreads; // FLock
};

// The code grant, all ours: the OAuth2 client's listener on 127.0.0.1 takes the code the authorization
// server gives after the sign-in; the token opens the server's HTTP side and the upgrade, the refresh
// grant renews it, and neither the replaced nor a revoked token is let in.
TEST_F(CrossCheck, TheCodeGrantThroughTheListenerOpensTheRequestAndTheUpgrade) {
    TRow r;
    r.Name = "OAuth2 code grant";
    r.TLS = true;
    r.Auth = authOAuth2;
    const int listenerPort = test::FreeLoopbackPort();
    RedirectURI = "http://127.0.0.1:" + std::to_string(listenerPort);
    OAuth2Server.OnOAuth2Authentication =
        [](TwynWSConnection*, TwynHTTPOAuth2Request*, const std::string& aUser, const std::string& aPassword,
           bool& Authenticated) { Authenticated = aUser == "ann" && aPassword == "p&w"; };
    auto server = NewServer(r);
    SetUpTokens(r);
    OAuth2Client.OAuth2Options().GrantType = auth2Code;
    OAuth2Client.AuthorizationServerOptions().AuthURL =
        "https://127.0.0.1:" + std::to_string(Port) + "/wyn/oauth2/auth";
    OAuth2Client.LocalServerOptions().Port = listenerPort;
    std::mutex tokensLock;
    std::vector<std::string> tokens; // tokensLock; each access token as it came
    auto note = [&](TObject*, const std::string& aAccess, const std::string&, const std::string&,
                    const std::string&, const std::string&, const std::string&, bool&) {
        std::lock_guard<std::mutex> hold(tokensLock);
        tokens.push_back(aAccess);
    };
    OAuth2Client.OnAfterAccessToken = note;
    OAuth2Client.OnAfterRefreshToken = note;
    auto lastToken = [&] {
        std::lock_guard<std::mutex> hold(tokensLock);
        return tokens.empty() ? std::string() : tokens.back();
    };

    TSignInBrowser browser;
    const std::string url = "https://127.0.0.1:" + std::to_string(Port) + "/data";
    // A GET of the protected page: its status and body, or the failure when nothing came back.
    auto get = [&](TwynIdHTTP& aHTTP) -> std::string {
        aHTTP.SetReadTimeout(10000);
        aHTTP.TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        aHTTP.TLSOptions().VerifyCertificate = true;
        try {
            const std::string body = aHTTP.Get(url, TIdHTTPIgnoreReplies{401});
            return std::to_string(aHTTP.ResponseCode()) + (aHTTP.ResponseCode() == 200 ? " " + body : "");
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    };
    auto getWith = [&](const std::string& aBearer) {
        TwynIdHTTP http;
        http.Request().CustomHeaders().Add("Authorization: Bearer " + aBearer);
        return get(http);
    };
    // The upgrade of a WebSocket client, bound to the component or sending a bearer of the test's:
    // whether it was taken and a text came back.
    auto upgrade = [&](const std::string& aBearer = {}) {
        test::ClientProbe p;
        SetUpClient(r, *p.Client);
        if (!aBearer.empty()) {
            p.Client->Authentication().Token().SetOAuth(nullptr);
            p.Client->Authentication().Token().AuthToken = aBearer;
        }
        if (!p.Client->Connect(10000)) return false;
        p.Client->WriteData(std::string("short"), 0);
        const bool echoed = p.WaitForText(1, std::chrono::seconds(20)) && p.Texts()[0] == "short";
        EXPECT_TRUE(p.Client->Disconnect(5000));
        return echoed;
    };

    // Each client asks the component when it connects: the browser signs in, the listener gets the
    // code, the token opens the upgrade.
    EXPECT_TRUE(upgrade());
    EXPECT_EQ(browser.Visits(), 1);
    EXPECT_EQ(browser.Failure, "");
    EXPECT_NE(browser.Opened.find("&code_challenge_method=S256"), std::string::npos) << browser.Opened;
    EXPECT_EQ(browser.PageStatus, 200);
    EXPECT_EQ(browser.SignInStatus, 302);
    EXPECT_EQ(browser.Location.rfind(RedirectURI + "?code=", 0), 0u) << browser.Location;
    EXPECT_EQ(browser.ListenerStatus, 200) << browser.ListenerText;
    ASSERT_FALSE(lastToken().empty());
    TwynIdHTTP http;
    http.Authentication().Token().SetOAuth(&OAuth2Client);
    http.Authentication().Token().ReadTimeout = 20000;
    EXPECT_EQ(get(http), "200 ok");
    // The component holds a refresh token: the HTTP client's token comes from a refresh, not the browser.
    EXPECT_EQ(browser.Visits(), 1);
    const std::string granted = lastToken();
    EXPECT_EQ(getWith(granted), "200 ok");

    // The refresh grant renews the token without the browser; the HTTP client carries the new one,
    // and the new one opens both roads.
    ASSERT_FALSE(OAuth2Client.RefreshToken().empty());
    OAuth2Client.Refresh(OAuth2Client.RefreshToken());
    const std::string renewed = lastToken();
    ASSERT_NE(renewed, granted);
    EXPECT_EQ(get(http), "200 ok");
    EXPECT_EQ(getWith(renewed), "200 ok");
    EXPECT_TRUE(upgrade(renewed));
    EXPECT_EQ(getWith(granted), "401"); // the one it replaced
    EXPECT_EQ(browser.Visits(), 1);

    // Revoked, the token is refused on both roads, also to the client that holds it.
    ASSERT_TRUE(OAuth2Server.RemoveToken(renewed));
    EXPECT_EQ(get(http), "401");
    EXPECT_EQ(getWith(renewed), "401");
    EXPECT_FALSE(upgrade(renewed));
    http.Authentication().Token().SetOAuth(nullptr);
    OAuth2Client.Stop();
    EXPECT_TRUE(test::WaitUntil([&] { return server->Count() == 0; }, std::chrono::seconds(10)));
    server->SetActive(false);
}

// With the sign-in provider as the way in, every upgrade needs a token it knows, on the paths it calls
// private and on the others: its private-endpoint question picks the HTTP requests it guards, and
// answers "public" unless the application says otherwise, so an upgrade is never let in on it.
TEST_F(CrossCheck, TheSignInProviderLetsInOnlyUpgradesWithItsToken) {
    TwynHTTPComponentServer_OAuth2_Provider provider(nullptr);
    ASSERT_TRUE(provider.Providers().AddProvider("up", "client", "secret", "https://127.0.0.1/authorize",
                                                 "https://127.0.0.1/token", "profile", "/login",
                                                 "https://127.0.0.1/callback"));
    provider.OnOAuth2IsPrivateEndpoint = [](TObject*, const std::string& aEndpoint, bool& IsPrivate) {
        IsPrivate = aEndpoint.rfind("/private", 0) == 0;
    };
    auto token = provider.AddToken(provider.Providers().GetProvider("up"), "upstream-token", "profile",
                                   IncSecond(Now(), 600), "");
    ASSERT_TRUE(token);
    TRow r;
    r.Name = "sign-in provider";
    r.TLS = true;
    auto server = NewServer(r);
    server->SetActive(false);
    server->Authentication().Enabled = true;
    server->Authentication().OAuth().SetOAuth2Provider(&provider);
    server->SetActive(true);
    struct Case {
        const char* Path;
        bool WithToken;
        bool Taken;
    } cases[] = {
        {"/private/feed", false, false},
        {"/public/feed", false, false},
        {"/private/feed", true, true},
        {"/public/feed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + (c.WithToken ? " with the token" : " without a token"));
        test::ClientProbe p;
        SetUpClient(r, *p.Client);
        p.Client->SetURL("wss://127.0.0.1:" + std::to_string(Port) + c.Path);
        if (c.WithToken) {
            p.Client->Authentication().Enabled = true;
            p.Client->Authentication().Token().Enabled = true;
            p.Client->Authentication().Token().AuthToken = token->ID();
        }
        const bool connected = p.Client->Connect(10000);
        EXPECT_EQ(connected, c.Taken) << p.ExceptionText();
        if (connected) {
            EXPECT_TRUE(p.Client->Disconnect(5000));
        }
    }
    EXPECT_TRUE(test::WaitUntil([&] { return server->Count() == 0; }, std::chrono::seconds(10)));
    server->SetActive(false);
    server->Authentication().OAuth().SetOAuth2Provider(nullptr);
}

// The HTTP client with each token component against the server's HTTP side: a good token is let
// through, one of a wrong secret is answered 401.
TEST_F(CrossCheck, HTTPClientWithEachTokenComponent) {
    struct Case {
        const char* Name;
        TAuth Auth;
        bool Wrong;
    } cases[] = {
        {"JWT", authJWT, false},
        {"JWT refused", authJWT, true},
        {"OAuth2", authOAuth2, false},
        {"OAuth2 refused", authOAuth2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TRow r;
        r.Name = c.Name;
        r.TLS = true;
        r.Auth = c.Auth;
        r.WrongCredentials = c.Wrong;
        Port = test::FreeLoopbackPort();
        ClientId.clear();
        ClientSecret.clear();
        OAuth2Server.UnRegisterApp("cross-check");
        auto server = NewServer(r);
        SetUpTokens(r);
        TwynIdHTTP http;
        http.SetReadTimeout(10000);
        http.TLSOptions().RootCertFile = test::CertFixtures().RootCert;
        http.TLSOptions().VerifyCertificate = true;
        if (c.Auth == authJWT)
            http.Authentication().Token().SetJWT(&JWTClient);
        else
            http.Authentication().Token().SetOAuth(&OAuth2Client);
        http.Authentication().Token().ReadTimeout = 10000;
        const std::string url = "https://127.0.0.1:" + std::to_string(Port) + "/data";
        std::string body, failure;
        int code = 0;
        try {
            body = http.Get(url);
            code = http.ResponseCode();
        } catch (const EIdHTTPProtocolException& e) {
            code = e.ErrorCode();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (c.Wrong && c.Auth == authJWT) {
            // A token of the wrong secret reaches the server and is refused there.
            EXPECT_EQ(code, 401) << failure;
            EXPECT_NE(body, "ok");
        } else if (c.Wrong) {
            // A client the authorization server refuses gets no token: the request is never sent.
            EXPECT_EQ(code, 0);
            EXPECT_NE(failure.find("invalid_client"), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(code, 200);
            EXPECT_EQ(body, "ok");
            EXPECT_EQ(http.AuthTokenType(), "Bearer");
        }
        http.Authentication().Token().SetJWT(nullptr);
        http.Authentication().Token().SetOAuth(nullptr);
        server->SetActive(false);
    }
}

} // namespace
} // namespace wyn
