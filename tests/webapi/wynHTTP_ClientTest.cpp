/*
 * Drives TwynIdHTTP against local HTTP and HTTPS servers and real proxy programs, and checks what
 * arrives, what is logged and what is raised. Tests of a fixture share one server, FServer, whose
 * connection numbers run on from test to test, while Received(n) looks at the running test's
 * requests. FakeTokenProvider plays the OAuth or JWT component: a request that needs a token calls
 * Start through the link, and the report that follows, from the same or another thread, decides
 * its Authorization header or its exception. HTTPSClient repeats the essentials over TLS, with
 * clients that trust its server's CA file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdSSL.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "support/HTTPTestServerSuite.h"
#include "support/ProxyPeers.h"
#include "support/TestSupport.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSL_IOHandler.h"
#include "webapi/wynHTTP_Client.h"

using namespace wyn;
using wyn::test::HTTPTestServer;
using wyn::test::ProxyPeer;

namespace {

// The ten-second limits turn a peer that never answers into a failing test instead of a hung run.
// Everything else stays at the library's defaults, certificate verification included.
std::unique_ptr<TwynIdHTTP> NewClient() {
    auto http = std::make_unique<TwynIdHTTP>();
    http->SetReadTimeout(10000);
    http->SetConnectTimeout(10000);
    return http;
}

class HTTPClientComponent : public wyn::test::HTTPTestServerSuite<> {};

TEST_F(HTTPClientComponent, StartsWithTheLibrarysDefaults) {
    TwynIdHTTP http;
    EXPECT_EQ(http.Version(), "2023.6.0");
    EXPECT_EQ(http.Request().UserAgent, "Mozilla/5.0 (wynWebSockets 2023.6.0)");
    EXPECT_FALSE(http.Log());
    EXPECT_TRUE(http.TLSOptions().VerifyCertificate);
    EXPECT_EQ(http.Authentication().Token().ReadTimeout, 60000);
    EXPECT_FALSE(http.Proxy().Enabled);
}

// The source is the TLS options class of another component, not the client's own, so Assign has to
// match the fields across two types. The values are chosen to differ from those of a new object,
// so that a field left out shows.
TEST(HTTPClientOptions, AssignCopiesTheClientTLSFields) {
    TwynTCPTLS_Options from;
    from.CertFile = "c.pem";
    from.KeyFile = "k.pem";
    from.Password = "pw";
    from.RootCertFile = "ca.pem";
    from.Version = tls1_3;
    from.VerifyCertificate = false;
    from.IOHandler = iohSChannel;
    from.ALPNProtocols().Add("h2");
    from.OpenSSL_Options().APIVersion = oslAPI_3_0;
    from.SChannel_Options().CertHash = "ab";
    from.VerifyDepth = 5;
    TwynIdHTTPTLS_Options to;
    to.Assign(&from);
    EXPECT_EQ(to.VerifyDepth, 0); // the client keeps its own depth
    EXPECT_EQ(to.CertFile, "c.pem");
    EXPECT_EQ(to.KeyFile, "k.pem");
    EXPECT_EQ(to.Password, "pw");
    EXPECT_EQ(to.RootCertFile, "ca.pem");
    EXPECT_EQ(to.Version, tls1_3);
    EXPECT_FALSE(to.VerifyCertificate);
    EXPECT_EQ(to.IOHandler, iohSChannel);
    // Text() ends each entry with a line break, so the single entry h2 reads back as "h2\r\n".
    EXPECT_EQ(to.ALPNProtocols().Text(), "h2\r\n");
    EXPECT_EQ(to.OpenSSL_Options().APIVersion, oslAPI_3_0);
    EXPECT_EQ(to.SChannel_Options().CertHash, "ab");

    TwynHttpLogFile log, log2;
    log.FileName = "x.log";
    log2.Assign(&log);
    EXPECT_EQ(log2.FileName, "x.log");
    // Log settings accept only their own kind as a source; TLS options raise EConvertError instead
    // of being ignored.
    EXPECT_THROW(log2.Assign(&from), EConvertError);
}

struct TLSMapCase {
    TwsTLSVersions Version;
    TIdSSLVersions Expected;
};

TEST(HTTPClientOptions, TLSSettingsBecomeHandlerOptions) {
    // A named version is the oldest allowed; none named means TLS 1.2 and newer.
    const TLSMapCase cases[] = {{tls1_0, {sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}},
                                {tls1_1, {sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}},
                                {tls1_2, {sslvTLSv1_2, sslvTLSv1_3}},
                                {tls1_3, {sslvTLSv1_3}},
                                {tlsUndefined, {sslvTLSv1_2, sslvTLSv1_3}}};
    for (const TLSMapCase& c : cases) {
        TwynIdHTTPTLS_Options tls;
        tls.Version = c.Version;
        tls.RootCertFile = "roots.pem";
        tls.VerifyDepth = 3;
        TIdSSLOptions ssl;
        ApplyTLSOptions(tls, ssl);
        EXPECT_EQ(ssl.VerifyDepth, 3);
        // The sets must match exactly: tls1_1 has to bring 1.1, 1.2 and 1.3 but not 1.0. The
        // number printed on failure is the enumerator's value.
        EXPECT_EQ(ssl.SSLVersions(), c.Expected) << int(c.Version);
        EXPECT_EQ(ssl.Mode, sslmClient);
        EXPECT_EQ(ssl.RootCertFile, "roots.pem");
        EXPECT_TRUE(ssl.VerifyMode.Contains(sslvrfPeer));
    }
    TwynIdHTTPTLS_Options off;
    // Switching verification off empties the whole set of verify flags, so the peer check seen in
    // the loop above is gone as well.
    off.VerifyCertificate = false;
    TIdSSLOptions ssl;
    ApplyTLSOptions(off, ssl);
    EXPECT_TRUE(ssl.VerifyMode.Empty());
    // The name to check is a URL cut down to its host: port, path and query go, and the scheme
    // becomes http even for an https address. The HTTPS tests below meet this form again in
    // URIToCheck().
    EXPECT_EQ(detail::URIToCheckForURL("https://api.example.test:8443/v1?x"), "http://api.example.test");
}

// --- Log -------------------------------------------------------------------------------------------

TEST_F(HTTPClientComponent, LogSwitchedOffAndOnAgainLogsBothRequests) {
    wyn::test::TempDir dir;
    auto http = NewClient();
    http->LogOptions().FileName = dir.File("http.log");
    http->SetLog(true);
    http->Get(URL("/answer?text=first-logged"));
    http->SetLog(false);
    EXPECT_EQ(http->LogIntercept(), nullptr);
    http->Get(URL("/answer?text=not-logged"));
    // Logging again under the same file name must add to the file and not start it over, or
    // first-logged would be missing below.
    http->SetLog(true);
    http->Get(URL("/answer?text=second-logged"));
    // The client is still alive and logging here, so the entries must have reached the file
    // without waiting for it to be closed.
    std::string log = wyn::test::ReadFileBytes(dir.File("http.log"));
    EXPECT_NE(log.find("first-logged"), std::string::npos) << log;
    EXPECT_NE(log.find("second-logged"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-logged"), std::string::npos) << log;
}

// --- Proxies -------------------------------------------------------------------------------------

struct ProxyCase {
    // Becomes the end of the generated test's name, so it has to be unique and may hold only
    // letters and digits.
    const char* Name;
    ProxyPeer::Kind Kind;
    TwsProxy Type;
    // User and password go both to the proxy when it is started and to the client's settings.
    // Empty texts mean a proxy without a login.
    const char* User;
    const char* Password;
};

class HTTPClientProxies : public HTTPClientComponent, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HTTPClientProxies, CarryRequestsAndKeepCredentialsOutOfTheLog) {
    const ProxyCase& c = GetParam();
    WYN_REQUIRE_TOOL(ProxyPeer::Tool(c.Kind));
    ProxyPeer proxy(c.Kind, c.User, c.Password);
    wyn::test::TempDir dir;
    auto http = NewClient();
    http->Proxy().Enabled = true;
    http->Proxy().Host = "127.0.0.1";
    http->Proxy().Port = proxy.Port();
    http->Proxy().ProxyType = c.Type;
    http->Proxy().Username = c.User;
    http->Proxy().Password = c.Password;
    http->LogOptions().FileName = dir.File("proxy.log");
    http->SetLog(true);
    http->Request().CustomHeaders().Add("Authorization: Bearer top-secret-token");
    http->Request().CustomHeaders().Add("Api-Key: key-123-secret");
    // The echo answers with the headers the server received, which shows that masking touches the
    // log alone: the token arrives whole and is still written as ***.
    std::string echo = http->Get(URL("/echo"));
    EXPECT_NE(echo.find("Bearer top-secret-token"), std::string::npos) << echo;
    EXPECT_EQ(http->Get(URL("/answer?text=again")), "again");

    std::string log = wyn::test::ReadFileBytes(dir.File("proxy.log"));
    EXPECT_NE(log.find("Authorization:***"), std::string::npos) << log;
    EXPECT_NE(log.find("Api-Key:***"), std::string::npos) << log;
    EXPECT_EQ(log.find("top-secret-token"), std::string::npos) << log;
    EXPECT_EQ(log.find("key-123-secret"), std::string::npos) << log;
    // Searching for an empty text finds it at position 0, never npos, so without this guard the
    // cases without a password would fail.
    if (!std::string(c.Password).empty()) {
        EXPECT_EQ(log.find(c.Password), std::string::npos) << log;
        // Basic authentication sends user and password joined by a colon in base64. A log that hid
        // only the clear text would still give them away in this form.
        EXPECT_EQ(log.find(TIdEncoderMIME::EncodeString(std::string(c.User) + ":" + c.Password)),
                  std::string::npos);
    }
    // The HTTP proxy opens a tunnel with CONNECT even for a plain http address, and its login
    // travels in a header that has to be masked. SOCKS sends no such header, so there is nothing
    // of the kind to look for.
    if (c.Type == pxyHTTP) {
        EXPECT_NE(log.find("CONNECT 127.0.0.1:"), std::string::npos) << log;
        EXPECT_NE(log.find("Proxy-Authorization:***"), std::string::npos) << log;
    }
}

// The first argument starts the test names and the lambda ends them, as in
// HTTPClientComponent/HTTPClientProxies.CarryRequestsAndKeepCredentialsOutOfTheLog/Socks4A.
INSTANTIATE_TEST_SUITE_P(
    HTTPClientComponent, HTTPClientProxies,
    ::testing::Values(ProxyCase{"HttpConnect", ProxyPeer::Tinyproxy, pxyHTTP, "proxyuser", "proxy-pass-1"},
                      ProxyCase{"Socks5WithPassword", ProxyPeer::Microsocks, pxySocks5, "sockuser",
                                "sock-pass-2"},
                      ProxyCase{"Socks5WithoutUser", ProxyPeer::Microsocks, pxySocks5, "", ""},
                      ProxyCase{"Socks5Dante", ProxyPeer::Dante, pxySocks5, "", ""},
                      ProxyCase{"Socks4Dante", ProxyPeer::Dante, pxySocks4, "", ""},
                      ProxyCase{"Socks4A", ProxyPeer::Socks4A, pxySocks4A, "", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// Plain http keeps its connection for the next request to the same scheme, host and port, and never
// hands it to another host (the same server by another name) or another port.
TEST_F(HTTPClientComponent, KeepsAPlainConnectionForTheSameOriginOnly) {
    HTTPTestServer other;
    auto http = NewClient();
    EXPECT_EQ(http->Get(URL("/answer?text=1")), "1");
    EXPECT_EQ(http->Get(URL("/answer?text=2")), "2");
    EXPECT_EQ(http->Get("http://localhost:" + std::to_string(FServer->Port()) + "/answer?text=3"), "3");
    EXPECT_EQ(http->Get(other.BaseURL() + "/answer?text=4"), "4");
    EXPECT_EQ(http->Get(URL("/answer?text=5")), "5");
    EXPECT_EQ(http->Get(URL("/answer?text=6")), "6");
    std::vector<int> connections;
    for (const auto& r : FServer->Requests())
        connections.push_back(r.Connection);
    // Fewer than five entries would put end() - 5 before the beginning, which is undefined
    // behaviour, so the test stops here in that case.
    ASSERT_GE(connections.size(), 5u);
    // The suite's server counts its connections from its start: compare this test's five.
    connections.erase(connections.begin(), connections.end() - 5);
    const int first = connections[0];
    // Requests 1 and 2 share a connection, 3 opens the next because localhost is another host
    // name, and 4 goes to the other server. Request 5 then needs a third connection, which 6
    // reuses: the client holds on to its latest connection only and does not return to an earlier
    // one.
    EXPECT_EQ(connections, (std::vector<int>{first, first, first + 1, first + 2, first + 2}));
    ASSERT_EQ(other.WaitForRequests(1).size(), 1u);
    EXPECT_EQ(other.Requests()[0].Connection, 1);
}

TEST_F(HTTPClientComponent, ProxySwitchedOffGoesDirect) {
    auto http = NewClient();
    http->Proxy().Enabled = true;
    http->Proxy().Host = "127.0.0.1";
    wyn::test::RefusingLoopbackPort closed; // nothing listens: the proxied request fails
    http->Proxy().Port = closed.Port();
    EXPECT_THROW(http->Get(URL("/answer?text=x")), EIdSocketError);
    // The same client goes on after the failure, so switching the proxy off must also undo what
    // the failed request had set up; otherwise this request would be refused too.
    http->Proxy().Enabled = false;
    EXPECT_EQ(http->Get(URL("/answer?text=direct")), "direct");
}

// --- Token components ----------------------------------------------------------------------------

// A token provider that answers Start the way a test asks: at once, from another thread later, or with
// an error from another thread (followed, later, by a token that must come too late to matter).
class FakeTokenProvider : public TwynHTTPComponentClientAuthToken_Base {
public:
    enum Mode { Sync, Thread, ThreadError, Never };
    // aData: what the report carries besides the token (an OAuth component's token answer).
    explicit FakeTokenProvider(Mode aMode, std::string aToken = "tok-1", std::string aData = {})
        : TwynHTTPComponentClientAuthToken_Base(nullptr), FMode(aMode), FToken(std::move(aToken)),
          FData(std::move(aData)) {}
    // The thread uses the members, and destroying a std::thread that is still joinable ends the
    // process, so it is joined before they go.
    ~FakeTokenProvider() override { Join(); }
    void Join() {
        ReleaseLateToken();
        if (FThread.joinable()) FThread.join();
    }
    // ThreadError: the token that follows the error is reported from here on.
    void ReleaseLateToken() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FReleased = true;
        }
        FReleasedChanged.notify_all();
    }
    // Counts first, so a call in Never mode is counted too. A thread from an earlier Start is
    // joined before FThread is assigned again, since assigning to a joinable std::thread ends the
    // process.
    void Start() {
        ++Starts;
        Join();
        switch (FMode) {
        case Sync:
            // The report comes on the caller's own thread, before Start returns, so the client
            // must be ready for it before it calls Start. This is also the one mode that passes
            // FData on.
            DoAuthToken("Bearer", FToken, FData);
            break;
        case Thread:
            FThread = std::thread([this] {
                // The pause lets Start return first, so the client is normally already waiting
                // when the token comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                DoAuthToken("Bearer", FToken, "");
            });
            break;
        case ThreadError:
            FThread = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                DoAuthTokenError("invalid_grant", "The grant was refused.", "");
                {
                    std::unique_lock<std::mutex> hold(FLock);
                    FReleasedChanged.wait(hold, [this] { return FReleased; });
                }
                DoAuthToken("Bearer", "late-token", "");
            });
            break;
        case Never:
            break;
        }
    }
    // Bundles the component, the call that starts it and the token lifetime in seconds. The first
    // function holds a bare this, so the link must not be used once the provider is gone; that the
    // client lets go of it in time is tested further down.
    TwynAuthTokenProviderLink Link(int32_t aRefreshAfter = 0) {
        return {this, [this] { Start(); }, [aRefreshAfter] { return aRefreshAfter; }};
    }
    std::atomic<int> Starts{0};

private:
    Mode FMode;
    std::string FToken;
    std::string FData;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FReleasedChanged;
    bool FReleased = false;
};

TEST_F(HTTPClientComponent, BearerTokenReplacesEveryAuthorizationHeader) {
    FakeTokenProvider provider(FakeTokenProvider::Sync);
    auto http = NewClient();
    http->Authentication().Token().SetOAuthProvider(provider.Link());
    http->Request().CustomHeaders().Add("authorization: Basic old");
    // Headers are dropped when their name begins with Authorization, in any letter case, so this
    // one goes as well although it is a different header. X-Other is the counterpart that stays.
    http->Request().CustomHeaders().Add("Authorization-Extra: x");
    http->Request().CustomHeaders().Add("X-Other: kept");
    http->Get(URL("/echo"));
    http->Get(URL("/echo"));
    auto got = Received(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.HeaderCount("Authorization"), 1);
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
        EXPECT_FALSE(r.HasHeader("Authorization-Extra"));
        EXPECT_EQ(r.Header("X-Other"), "kept");
    }
    EXPECT_EQ(provider.Starts, 1); // an OAuth2 token is kept
}

TEST_F(HTTPClientComponent, WaitsForATokenReportedFromAnotherThread) {
    FakeTokenProvider provider(FakeTokenProvider::Thread, "thread-token");
    auto http = NewClient();
    http->Authentication().Token().SetOAuthProvider(provider.Link());
    // Start has returned long before the token exists, so Get has to block until the other
    // thread's report and only then send the request.
    http->Get(URL("/echo"));
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer thread-token");
}

TEST_F(HTTPClientComponent, AnErrorFromAnotherThreadEndsTheWaitAndRaisesHere) {
    FakeTokenProvider provider(FakeTokenProvider::ThreadError);
    auto http = NewClient();
    http->Authentication().Token().SetOAuthProvider(provider.Link());
    // Were the error ignored, the request would wait out this time-out and go without a token.
    http->Authentication().Token().ReadTimeout = 10000;
    try {
        http->Get(URL("/echo"));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The text is put together from the report: the error code after "Error", then the
        // description as a sentence of its own.
        EXPECT_EQ(e.Message(), "Error invalid_grant. The grant was refused.");
    }
    // The token that follows the error comes too late to count; it must not race with the client's end.
    provider.Join();
    EXPECT_EQ(Received(0).size(), 0u); // the request did not go out
}

TEST_F(HTTPClientComponent, NoTokenWithinTheTimeOutSendsNoAuthorization) {
    FakeTokenProvider provider(FakeTokenProvider::Never);
    auto http = NewClient();
    http->Authentication().Token().SetJWTProvider(provider.Link());
    // A limit of zero means no waiting. The missing token is no error here: the component is
    // started once, and the request goes out without the header.
    http->Authentication().Token().ReadTimeout = 0;
    http->Get(URL("/echo"));
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].HasHeader("Authorization"));
    EXPECT_EQ(provider.Starts, 1);
}

TEST_F(HTTPClientComponent, JWTTokensAreKeptUntilTheyExpire) {
    FakeTokenProvider lasting(FakeTokenProvider::Sync, "lasting");
    auto http = NewClient();
    http->Authentication().Token().SetJWTProvider(lasting.Link(3600));
    http->Get(URL("/answer?text=1"));
    TDateTime expiry = http->AuthTokenExpiry();
    // A TDateTime counts in days, so an hour is 3600 / 86400, about 0.0417. The token text
    // "lasting" holds no claims, so the lifetime given by the link is what counts. A minute of
    // tolerance allows for a slow run.
    EXPECT_NEAR(expiry, Now() + 3600.0 / SecsPerDay, 60.0 / SecsPerDay);
    http->Get(URL("/answer?text=2"));
    EXPECT_EQ(lasting.Starts, 1);

    // A token without a lifetime expires as it arrives: the next request (a moment later) asks anew.
    FakeTokenProvider shortLived(FakeTokenProvider::Sync, "short");
    auto other = NewClient();
    other->Authentication().Token().SetJWTProvider(shortLived.Link(0));
    other->Get(URL("/answer?text=3"));
    EXPECT_EQ(shortLived.Starts, 1);
    const TDateTime shortExpiry = other->AuthTokenExpiry();
    // Both requests could fall within one step of the clock, and the token would then still count
    // as valid. Waiting until Now() is past the expiry makes the second Start certain.
    ASSERT_TRUE(test::WaitUntil([&] { return Now() > shortExpiry; }, std::chrono::seconds(10)));
    other->Get(URL("/answer?text=4"));
    EXPECT_EQ(shortLived.Starts, 2);
}

// A JWT whose claims are the given JSON (the client reads them, it never checks the signature).
std::string JWTWithClaims(const std::string& aClaimsJSON) {
    // Turns base64 into the URL form that a JWT uses: the = signs at the end are cut and + and /
    // become - and _. The 15 bytes of the header below give 20 characters without padding, while a
    // text of 16 bytes would end in two = signs to remove.
    auto segment = [](const std::string& aText) {
        std::string b64 = TIdEncoderMIME::EncodeString(aText);
        while (!b64.empty() && b64.back() == '=')
            b64.pop_back();
        for (char& c : b64)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        return b64;
    };
    return segment(R"({"alg":"HS256"})") + "." + segment(aClaimsJSON) + ".c2ln";
}

TEST_F(HTTPClientComponent, AJWTIsRenewedBeforeItsOwnExpiry) {
    // Taken once in UTC seconds, so the claims of all the cases are measured from the same moment.
    const int64_t now = DateTimeToUnix(NowUTC(), true);
    const auto at = [&](int64_t aOffset) { return std::to_string(now + aOffset); };
    // With iat an hour ago and exp in 20 seconds the life is 3620 seconds; a quarter is 905,
    // capped at 30, and as 20 is less than 30 the token is renewed at once. With exp one second
    // away and no iat, the least margin of one second already uses it up. An exp an hour away
    // leaves 3570 seconds, so one Start serves both requests.
    struct {
        std::string claims;
        int32_t refreshAfter; // what the component says its tokens live
        int starts;           // Start calls for two requests
    } cases[] = {
        // The token's exp rules, not the component's setting: an ended token is never sent again...
        {R"({"exp":)" + at(-30) + "}", 3600, 2},
        // ...and a lasting one is kept even when the setting says nothing.
        {R"({"exp":)" + at(3600) + "}", 0, 1},
        {R"({"iat":)" + at(0) + R"(,"exp":)" + at(3600) + "}", 0, 1},
        // It goes a margin before its end: a second at least, a quarter of its life up to thirty.
        {R"({"exp":)" + at(1) + "}", 3600, 2},
        {R"({"iat":)" + at(-3600) + R"(,"exp":)" + at(20) + "}", 3600, 2},
        // An end beyond any clock's range is "never"; an iat far before it changes nothing.
        {R"({"exp":99999999999999})", 0, 1},
        {R"({"iat":-99999999999999,"exp":)" + at(3600) + "}", 0, 1},
        // No exp: the setting of the component.
        {R"({"sub":"s"})", 3600, 1},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        FakeTokenProvider provider(FakeTokenProvider::Sync, JWTWithClaims(c.claims));
        auto http = NewClient();
        http->Authentication().Token().SetJWTProvider(provider.Link(c.refreshAfter));
        http->Get(URL("/echo"));
        http->Get(URL("/echo"));
        EXPECT_EQ(provider.Starts, c.starts) << c.claims;
        // Received counts from the start of the test and not of the case, so the expected number
        // grows by two each round and the last two entries belong to this case.
        sent += 2;
        auto got = Received(sent);
        ASSERT_EQ(got.size(), sent);
        for (size_t i = sent - 2; i < sent; ++i)
            EXPECT_EQ(got[i].Header("Authorization"), "Bearer " + JWTWithClaims(c.claims)) << c.claims;
    }
}

// An OAuth token is kept until a margin before the expires_in of its answer, as a JWT until its exp; an
// answer that names no lifetime keeps it.
TEST_F(HTTPClientComponent, AnOAuthTokenIsRenewedBeforeItsExpiresIn) {
    // The lifetime may come as a number or as a text, and one second is used up by the least
    // margin, so both are renewed. Zero and an answer that is not JSON count as no lifetime at
    // all, not as an ended one, and the token is kept.
    struct {
        std::string data;
        int starts; // Start calls for two requests
    } cases[] = {
        {R"({"access_token":"t","expires_in":1})", 2},    {R"({"access_token":"t","expires_in":"1"})", 2},
        {R"({"access_token":"t","expires_in":3600})", 1}, {R"({"access_token":"t"})", 1},
        {R"({"access_token":"t","expires_in":0})", 1},    {"not json", 1},
    };
    for (const auto& c : cases) {
        FakeTokenProvider provider(FakeTokenProvider::Sync, "t", c.data);
        auto http = NewClient();
        http->Authentication().Token().SetOAuthProvider(provider.Link());
        http->Get(URL("/echo"));
        http->Get(URL("/echo"));
        EXPECT_EQ(provider.Starts, c.starts) << c.data;
    }
    FakeTokenProvider lasting(FakeTokenProvider::Sync, "t", R"({"expires_in":3600})");
    auto http = NewClient();
    http->Authentication().Token().SetOAuthProvider(lasting.Link());
    http->Get(URL("/echo"));
    // A quarter of its life but at most thirty seconds before its end.
    EXPECT_NEAR(http->AuthTokenExpiry(), Now() + 3570.0 / SecsPerDay, 60.0 / SecsPerDay);
}

TEST_F(HTTPClientComponent, OAuthWinsOverJWT) {
    FakeTokenProvider oauth(FakeTokenProvider::Sync, "from-oauth");
    FakeTokenProvider jwt(FakeTokenProvider::Sync, "from-jwt");
    auto http = NewClient();
    http->Authentication().Token().SetOAuthProvider(oauth.Link());
    // The JWT component is linked last and still loses, so the order of linking does not decide.
    // It is not even started, as the count below shows.
    http->Authentication().Token().SetJWTProvider(jwt.Link(3600));
    http->Get(URL("/echo"));
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer from-oauth");
    EXPECT_EQ(jwt.Starts, 0);
}

TEST_F(HTTPClientComponent, ClientsComeAndGoWhileTheComponentReportsFromItsThread) {
    // The component reports tokens from a thread of its own, over and over; clients bind to it for a
    // request and unbind when they are freed, while a report may be running.
    FakeTokenProvider provider(FakeTokenProvider::Never);
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop)
            provider.DoAuthToken("Bearer", "tok-loop", "");
    });
    for (int i = 0; i < 40; ++i) {
        auto http = NewClient();
        http->Authentication().Token().SetOAuthProvider(provider.Link());
        // Only EXPECT checks stand in this loop: an ASSERT would return from the test past the
        // join below, and destroying the running thread object would end the process.
        EXPECT_EQ(http->Get(URL("/answer?text=t")), "t");
        EXPECT_EQ(http->AuthToken(), "tok-loop");
    }
    stop = true;
    // The thread calls into provider, so it must have ended before provider is destroyed. With the
    // last client freed, no handler may be left behind.
    reporter.join();
    EXPECT_FALSE(provider.OnAuthToken);
}

TEST_F(HTTPClientComponent, ForgetsATokenComponentThatIsFreed) {
    auto http = NewClient();
    {
        FakeTokenProvider provider(FakeTokenProvider::Sync);
        http->Authentication().Token().SetOAuthProvider(provider.Link());
        http->Get(URL("/answer?text=1"));
    }
    // The provider's end has cleared the link from its side. Otherwise the next request would call
    // Start through a pointer to an object that no longer exists.
    EXPECT_EQ(http->Authentication().Token().OAuthLink().Component, nullptr);
    EXPECT_EQ(http->Get(URL("/answer?text=2")), "2");
    // And a component that outlives the client no longer calls into it.
    FakeTokenProvider provider(FakeTokenProvider::Sync);
    http->Authentication().Token().SetOAuthProvider(provider.Link());
    http->Get(URL("/answer?text=3"));
    http.reset();
    EXPECT_FALSE(bool(provider.OnAuthToken));
}

// --- Server-sent events --------------------------------------------------------------------------

TEST_F(HTTPClientComponent, EventStreamBlocksReachTheHandler) {
    auto http = NewClient();
    std::string all;
    int calls = 0;
    http->OnSSEMessage = [&](TObject* Sender, const std::string& aMessage, bool& Cancel) {
        EXPECT_EQ(Sender, http.get());
        EXPECT_FALSE(Cancel);
        ++calls;
        all += aMessage;
    };
    http->GetSSE(URL("/sse?events=3"), "ISO-8859-1");
    EXPECT_EQ(all, "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n");
    // The number of calls is left open, since one call may bring several events. Only the joined
    // text is fixed, with the blank line that ends each event.
    EXPECT_GE(calls, 1);
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Accept"), "text/event-stream;charset=UTF-8");
    EXPECT_EQ(got[0].Header("Cache-Control"), "no-store");
}

TEST_F(HTTPClientComponent, CancelOnTheFirstBlockEndsTheStreamQuietly) {
    auto http = NewClient();
    int calls = 0;
    http->OnSSEMessage = [&](TObject*, const std::string&, bool& Cancel) {
        ++calls;
        // Once the handler returns with Cancel set, no further block may reach it, although the
        // server has more events to send. The client closes the connection, as its unread rest
        // would be in the way of a next request.
        Cancel = true;
    };
    EXPECT_NO_THROW(http->GetSSE(URL("/sse?events=5")));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(http->Connected());
    // Without a charset the Accept header carries none.
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Accept"), "text/event-stream");
}

TEST_F(HTTPClientComponent, AStreamCutByTheServerEndsQuietly) {
    auto http = NewClient();
    std::string all;
    http->OnSSEMessage = [&](TObject*, const std::string& aMessage, bool&) { all += aMessage; };
    // The close=1 makes the server break off after its two events. What came before the break must
    // still reach the handler, and the break itself is no error for an event stream.
    EXPECT_NO_THROW(http->GetSSE(URL("/sse?events=2&close=1")));
    EXPECT_EQ(all, "data: event 1\n\ndata: event 2\n\n");
}

TEST_F(HTTPClientComponent, EventStreamErrorsStillRaise) {
    auto http = NewClient();
    // Quiet endings are for cancelled and broken streams. A status of 500 raises as it would for
    // an ordinary request.
    EXPECT_THROW(http->GetSSE(URL("/answer?code=500&text=broken")), EIdHTTPProtocolException);
}

} // namespace

namespace {

// --- HTTPS ---------------------------------------------------------------------------------------

class HTTPSClient : public wyn::test::HTTPTestServerSuite<true> {
protected:
    // Adds the server's own CA as a root and leaves verification on, so a request that succeeds
    // with this client has passed the certificate check.
    std::unique_ptr<TwynIdHTTP> TrustingClient() const {
        auto http = NewClient();
        http->TLSOptions().RootCertFile = FServer->CAFile();
        return http;
    }
};

TEST_F(HTTPSClient, VerifiesTheServerByDefault) {
    auto trusting = TrustingClient();
    EXPECT_EQ(trusting->Get(URL("/answer?text=secure")), "secure");
    ASSERT_NE(trusting->TLSHandler(), nullptr);
    EXPECT_EQ(trusting->TLSHandler()->URIToCheck(), "http://127.0.0.1");

    // The platform's roots do not hold the test CA: the certificate does not verify, the request fails.
    auto strict = NewClient();
    EXPECT_THROW(strict->Get(URL("/answer?text=x")), EIdOpenSSLError);

    auto lax = NewClient();
    lax->TLSOptions().VerifyCertificate = false;
    EXPECT_EQ(lax->Get(URL("/answer?text=unverified")), "unverified");
}

TEST_F(HTTPSClient, SchemeInAnyCaseSelectsTLSAndPlainRequestsDropTheHandler) {
    HTTPTestServer plain;
    auto http = TrustingClient();
    // The first five characters are the scheme https, so substr(5) keeps everything from the colon
    // on and only the spelling of the scheme changes.
    std::string mixed = "HtTpS" + URL("/answer?text=mixed").substr(5);
    EXPECT_EQ(http->Get(mixed), "mixed");
    EXPECT_NE(http->TLSHandler(), nullptr);
    EXPECT_EQ(http->Get(plain.BaseURL() + "/answer?text=plain"), "plain");
    // A plain request must not keep the TLS handler of the one before it. The https request that
    // follows has to build a new one.
    EXPECT_EQ(http->TLSHandler(), nullptr);
    EXPECT_EQ(http->Get(URL("/answer?text=again")), "again");
    EXPECT_NE(http->TLSHandler(), nullptr);
}

TEST_F(HTTPSClient, ThroughAProxyTheNameCheckedIsTheRequestedHost) {
    WYN_REQUIRE_TOOL("tinyproxy");
    ProxyPeer proxy(ProxyPeer::Tinyproxy);
    auto http = TrustingClient();
    http->Proxy().Enabled = true;
    http->Proxy().Host = "127.0.0.1";
    http->Proxy().Port = proxy.Port();
    EXPECT_EQ(http->Get(URL("/answer?text=tunnel")), "tunnel");
    EXPECT_EQ(http->TLSHandler()->URIToCheck(), "http://127.0.0.1");
    std::string byName = "https://localhost:" + std::to_string(FServer->Port()) + "/answer?text=named";
    EXPECT_EQ(http->Get(byName), "named");
    EXPECT_EQ(http->TLSHandler()->URIToCheck(), "http://localhost");
    EXPECT_TRUE(proxy.WaitForLog("CONNECT")) << proxy.Log();
}

TEST_F(HTTPSClient, EachRequestOfARedirectChecksAndNamesItsOwnHost) {
    auto http = TrustingClient();
    http->SetHandleRedirects(true);
    std::string port = std::to_string(FServer->Port());
    // The first request builds the TLS handler; from then on every connection it makes is recorded.
    EXPECT_EQ(http->Get("https://localhost:" + port + "/answer?text=first"), "first");
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(http->TLSHandler());
    ASSERT_NE(tls, nullptr);
    std::vector<std::string> checked;
    // Records the name to check together with the host at each connection the handler makes. The
    // hook is set after the first request because the handler does not exist before it.
    tls->OnBeforeConnect = [&](TIdSSLIOHandlerSocketOpenSSL* ASender) {
        checked.push_back(ASender->URIToCheck() + " " + ASender->Host());
    };
    std::string target = "https://127.0.0.1:" + port + "/answer?text=moved";
    // Goes to localhost first and is sent on to 127.0.0.1. The target is encoded because it is
    // itself a URL with a query inside the value of to.
    EXPECT_EQ(http->Get("https://localhost:" + port + "/redirect?to=" + wyn::test::QueryValue(target)),
              "moved");
    // Calling back() on an empty vector is undefined behaviour, so the test stops here if no
    // connection was recorded.
    ASSERT_FALSE(checked.empty());
    // The last connection belongs to the redirect's target, so both the name and the host must
    // have moved on from localhost.
    EXPECT_EQ(checked.back(), "http://127.0.0.1 127.0.0.1");
    ASSERT_NE(tls->SSLSocket(), nullptr);
    EXPECT_EQ(tls->SSLSocket()->HostName(), "127.0.0.1");
}

TEST_F(HTTPSClient, ARedirectFromHTTPSToHTTPIsRefused) {
    HTTPTestServer plain;
    auto http = TrustingClient();
    http->SetHandleRedirects(true);
    // A header of the caller's own, which following the redirect would have sent over the wire
    // unencrypted.
    http->Request().CustomHeaders().Add("X-Secret: s3");
    std::string target = plain.BaseURL() + "/answer?text=in-clear";
    try {
        http->Get(URL("/redirect?to=" + wyn::test::QueryValue(target)));
        FAIL() << "followed the downgrade";
    } catch (const EIdHTTPException& e) {
        EXPECT_EQ(e.Message(), "Redirect from https to http refused: " + target);
    }
    // The refusal has to come before anything is sent: the plain server must not have seen a
    // request, not even one without the header.
    EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(HTTPSClient, ARedirectFromHTTPToHTTPSGetsItsTLSHandler) {
    HTTPTestServer plain;
    auto http = TrustingClient();
    http->SetHandleRedirects(true);
    std::string target = URL("/answer?text=upgraded");
    EXPECT_EQ(http->Get(plain.BaseURL() + "/redirect?to=" + wyn::test::QueryValue(target)), "upgraded");
    ASSERT_NE(http->TLSHandler(), nullptr);
    EXPECT_EQ(http->TLSHandler()->URIToCheck(), "http://127.0.0.1");
    // The upgraded request is verified like a direct one: without the test CA it fails.
    auto strict = NewClient();
    strict->SetHandleRedirects(true);
    // The first hop is plain http and works without any root. The error therefore comes from the
    // second one, where verification starts.
    EXPECT_THROW(strict->Get(plain.BaseURL() + "/redirect?to=" + wyn::test::QueryValue(target)),
                 EIdOpenSSLError);
}

TEST_F(HTTPSClient, EventStreamCancelEndsQuietly) {
    auto http = TrustingClient();
    int calls = 0;
    http->OnSSEMessage = [&](TObject*, const std::string& aMessage, bool& Cancel) {
        ++calls;
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the block begins with the first event.
        EXPECT_EQ(aMessage.rfind("data: event 1", 0), 0u);
        Cancel = true;
    };
    EXPECT_NO_THROW(http->GetSSE(URL("/sse?events=5")));
    EXPECT_EQ(calls, 1);
}

} // namespace
