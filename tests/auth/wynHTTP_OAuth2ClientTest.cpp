/*
 * Exercises the OAuth 2.0 client component from building the authorization URL to sending the
 * token on HTTP and WebSocket requests. A mock authorization server runs as a Node child process
 * and records what it receives, so a test can compare what the component reported with what went
 * over the wire. Some tests replace the listener with counters and hand redirects straight to the
 * component; others run the real listener and drive it through a browser hook, a raw client or
 * curl. That hook is global state, so whoever sets it must clear it before the objects it captured
 * go away. Reports arrive from several threads and are gathered under one lock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/wynHTTP_OAuth2_Client.h"
#include "auth/wynHTTP_OAuth_Client.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "platform/os/WebBrowser.h"
#include "support/HTTPTestServer.h"
#include "support/JsonValue.h"
#include "support/ScopedEnv.h"
#include "support/SplitPoints.h"
#include "support/TestSupport.h"
#include "transport/OpenSSLTestSupport.h"
#include "webapi/wynHTTP_Client.h"
#include "websocket/ClientTestSupport.h"

using namespace wyn;
using wyn::test::JsonValue;

namespace {

using namespace std::chrono_literals;

// The authorization server of the tests: the mock over HTTPS with the test CA's "localhost" leaf.
class OAuth2Peer {
public:
    // ADD_FAILURE marks the running test as failed but does not stop it, and a constructor cannot
    // return an error. After either failure FPort is still 0, so later calls to the peer go to
    // port 0 and fail in turn.
    OAuth2Peer() {
        const auto& certs = wyn::test::CertFixtures();
        if (!certs.Error.empty()) {
            ADD_FAILURE() << "certificates: " << certs.Error;
            return;
        }
        // The script takes its key before its certificate chain, so the order of these arguments
        // matters. The process belongs to this object and goes with it.
        FProcess = std::make_unique<wyn::test::PeerProcess>(std::vector<std::string>{
            "node", wyn::test::PeersDir() + "/oauth2_peer.js", certs.LeafKey, certs.Chain});
        FPort = FProcess->WaitForPort();
        if (FPort == 0) ADD_FAILURE() << "oauth2 peer did not start: " << FProcess->Log();
    }
    std::string URL(const std::string& aPath) const {
        return "https://127.0.0.1:" + std::to_string(FPort) + aPath;
    }
    int Port() const { return FPort; }

    // A client that trusts the test CA, for the test's own calls to the peer.
    std::unique_ptr<TwynIdHTTP> Client() const {
        // Both time-outs are ten seconds, so a peer that hangs turns into a failed test and does
        // not block the run. Each call builds a fresh client, so no connection or response state
        // passes from one request to the next.
        auto http = std::make_unique<TwynIdHTTP>();
        http->TLSOptions().RootCertFile = wyn::test::CertFixtures().RootCert;
        http->SetReadTimeout(10000);
        http->SetConnectTimeout(10000);
        return http;
    }
    // Fetches the peer's whole record as JSON over HTTPS on each call. The result is a snapshot: a
    // test that waits for a request has to call this again.
    JsonValue Requests() const { return JsonValue::Parse(Client()->Get(URL("/_requests"))); }
    // The records of one kind ("authorize", "token", "odd").
    std::vector<JsonValue> Requests(const std::string& aKind) const {
        // Filters a fresh snapshot and keeps the peer's order, which is why callers take back() as
        // the latest request and size() as a running count.
        std::vector<JsonValue> out;
        const JsonValue all = Requests();
        for (const JsonValue& r : all.Items())
            if (r["kind"].Text() == aKind) out.push_back(r);
        return out;
    }
    // Queues settings for a coming token answer at the peer. Two calls in a row apply to two
    // answers in turn, as the timer refresh test needs, so a test should queue just as many as the
    // requests it is about to cause.
    void Next(const std::string& aJSON) const {
        auto http = Client();
        http->Request().ContentType = "application/json";
        // The stream is handed over by address and has to outlive the Post, which has finished
        // when this function returns.
        TStringStream body(aJSON);
        http->Post(URL("/_next"), &body);
    }

private:
    std::unique_ptr<wyn::test::PeerProcess> FProcess;
    int FPort = 0;
};

// What the component reported, from any thread.
struct TReports {
    // Guards the lists below. Handlers may run on the test's thread, on a listener thread or on
    // the refresh timer's thread, so a test reads the lists through Copy or Count while the client
    // is alive.
    std::mutex Lock;
    std::vector<std::string> Tokens;          // "type token"
    std::vector<std::string> TokenErrors;     // "error|description"
    std::vector<std::string> AccessErrors;    // "error|description|uri|raw"
    std::vector<std::string> RefreshErrors;   // the same for refreshes
    std::vector<std::string> AuthorizeErrors; // "error|description|uri|state"
    std::vector<std::string> AccessTokens;    // Access_Token of OnAfterAccessToken / OnAfterRefreshToken
    std::vector<std::string> RefreshTokens;   // Refresh_Token of the same

    // The argument is a reference to one of this object's own lists, so nothing is read until the
    // lock is held. The returned copy is made before the lock is released, and the caller can then
    // look at it without locking.
    template <class T> T Copy(const T& aList) {
        std::lock_guard<std::mutex> lock(Lock);
        return aList;
    }
    size_t Count(const std::vector<std::string>& aList) {
        std::lock_guard<std::mutex> lock(Lock);
        return aList.size();
    }
};

// The component with every report noted in aReports; its listener is the real one.
class TReportingOAuth2 : public TwynHTTPComponentClient_OAuth2 {
public:
    // Keeps a reference to aReports in each handler, so the reports must be declared before the
    // client: locals are destroyed in reverse order, and the client with its threads has to go
    // first.
    explicit TReportingOAuth2(TReports& aReports) : TwynHTTPComponentClient_OAuth2(nullptr) {
        // The list argument is a member of the same aReports whose lock is taken here. The
        // handlers below capture this lambda by value, because the local variable is gone once the
        // constructor returns.
        auto add = [&aReports](std::vector<std::string>& aList, std::string aText) {
            std::lock_guard<std::mutex> lock(aReports.Lock);
            aList.push_back(std::move(aText));
        };
        // Joins type and token with one space, so a bearer token "odd-ok3600" is noted as "Bearer
        // odd-ok3600", the form the test tables compare with.
        OnAuthToken = [&aReports, add](TObject*, const std::string& aType, const std::string& aToken,
                                       const std::string&) { add(aReports.Tokens, aType + " " + aToken); };
        OnAuthTokenError = [&aReports, add](TObject*, const std::string& aError,
                                            const std::string& aDescription, const std::string&) {
            add(aReports.TokenErrors, aError + "|" + aDescription);
        };
        OnErrorAccessToken = [&aReports, add](TObject*, const std::string& e, const std::string& d,
                                              const std::string& u, const std::string& raw) {
            add(aReports.AccessErrors, e + "|" + d + "|" + u + "|" + raw);
        };
        OnErrorRefreshToken = [&aReports, add](TObject*, const std::string& e, const std::string& d,
                                               const std::string& u, const std::string& raw) {
            add(aReports.RefreshErrors, e + "|" + d + "|" + u + "|" + raw);
        };
        OnErrorAuthorizeCode = [&aReports, add](TObject*, const std::string& e, const std::string& d,
                                                const std::string& u, const std::string& s,
                                                const std::string&) {
            add(aReports.AuthorizeErrors, e + "|" + d + "|" + u + "|" + s);
        };
        // Pushes both values under one lock, so the entries at the same index of the two lists
        // come from the same answer. It leaves the last parameter, the handled flag, alone, and
        // the component goes on with its normal steps.
        auto after = [&aReports](TObject*, const std::string& aAccess, const std::string&, const std::string&,
                                 const std::string& aRefresh, const std::string&, const std::string&, bool&) {
            std::lock_guard<std::mutex> lock(aReports.Lock);
            aReports.AccessTokens.push_back(aAccess);
            aReports.RefreshTokens.push_back(aRefresh);
        };
        // One handler serves first grants and refreshes, so the lists hold both in the order of
        // their arrival. A test that assigns its own OnAfterAccessToken replaces this one and gets
        // no entries for first grants.
        OnAfterAccessToken = after;
        OnAfterRefreshToken = after;
        // Without the test CA the component's HTTPS calls to the mock would fail at certificate
        // verification.
        HTTPClientOptions().TLSOptions().RootCertFile = wyn::test::CertFixtures().RootCert;
        HTTPClientOptions().ReadTimeout = 10000;
    }
    // The listener's threads call into this object: they end before its parts go.
    ~TReportingOAuth2() override { CloseLocalServer(); }
};

// For the redirect handling alone: the test hands the GETs over itself and counts the listener calls.
class TTestOAuth2 : public TReportingOAuth2 {
public:
    using TReportingOAuth2::TReportingOAuth2;

    // Atomic because redirects may be handled on two threads at once, and a timer refresh runs on
    // yet another. With the three overrides below no port is opened, so the counts show what the
    // component asked of its listener.
    std::atomic<int> Starts{0}, Stops{0}, StopsAfterAnswer{0};
    void StartLocalServer() override { ++Starts; }
    void StopLocalServer() override { ++Stops; }
    void StopLocalServerAfterAnswer() override { ++StopsAfterAnswer; }
};

// One GET as the listener would hand it over.
struct TRedirectAnswer {
    int Status = 0;
    std::string Text;
};
// Calls the handler directly on the caller's thread, without a connection. The token exchange that
// a valid code sets off is therefore over when this returns, and the reports can be checked at
// once without waiting.
TRedirectAnswer Redirect(TwynHTTPComponentClient_OAuth2& aClient, const std::string& aTarget) {
    TIdHTTPRequestInfo request;
    request.SetCommandAndTarget("GET", aTarget);
    TIdHTTPResponseInfo response(nullptr, &request, nullptr);
    aClient.HandleRedirect(nullptr, &request, &response);
    return {response.ResponseNo(), response.ContentText};
}

// Turns standard Base64 into the unpadded URL alphabet that PKCE uses. The bytes FB FF encode to
// "+/8=" and come out as "-_8"; a 32-byte digest gives 44 characters, of which the last is "=", so
// 43 remain.
std::string Base64URL(const std::string& aBytes) {
    std::string out;
    for (char c :
         TIdEncoderMIME::EncodeBytes(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size())) {
        if (c == '+')
            out += '-';
        else if (c == '/')
            out += '_';
        else if (c != '=')
            out += c;
    }
    return out;
}

// The S256 challenge of a verifier, as the openssl command computes it.
std::string OpenSSLChallenge(const std::string& aVerifier) {
    // The verifier goes in on standard input, and -binary makes the command print the 32 raw
    // digest bytes. Without it the hexadecimal text would be encoded and the challenge would never
    // match. Using a separate program keeps the check independent of the component's own SHA-256
    // code.
    auto digest = wyn::test::RunCommand({"openssl", "dgst", "-sha256", "-binary"}, aVerifier);
    EXPECT_EQ(digest.ExitCode, 0) << digest.Output;
    return Base64URL(digest.Output);
}

// Lower-case digits are refused too, since the tests expect the state in exactly this form. Such a
// string also needs no percent-encoding, so it can be put into a URL or compared with a query
// value as it stands.
bool IsUpperHex32(const std::string& aText) {
    if (aText.size() != 32) return false;
    for (char c : aText)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// --- The authorization URL --------------------------------------------------------------------------

TEST(OAuth2AuthorizeURL, CarriesEveryParameterPercentEncoded) {
    struct TCase {
        const char* AuthURL;
        const char* RedirectURL;
        const char* Expected; // without state and the PKCE parameters
    };
    // The first row leaves RedirectURL empty, so the listener's default address must appear as
    // redirect_uri. The second already has a query in both URLs: the parameters must be joined
    // with "&" and not a second "?", and the "?", "&" and "=" of the redirect must be encoded to
    // stay inside its value.
    const TCase cases[] = {
        {"https://as.example/authorize", "",
         "https://as.example/authorize?response_type=code&client_id=my%20client%26x%3D1"
         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080&scope=read%20write%3Aall"},
        {"https://as.example/authorize?tenant=t1", "http://127.0.0.1:9000/cb?app=a&x=1",
         "https://as.example/authorize?tenant=t1&response_type=code&client_id=my%20client%26x%3D1"
         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9000%2Fcb%3Fapp%3Da%26x%3D1&scope=read%20write%3Aall"},
    };
    for (const TCase& c : cases) {
        TwynHTTPComponentClient_OAuth2 client(nullptr);
        client.AuthorizationServerOptions().AuthURL = c.AuthURL;
        // Padding around a scope is trimmed and an empty entry is dropped. The three entries
        // therefore give "read write:all", which is encoded as "read%20write%3Aall".
        client.AuthorizationServerOptions().Scope().Add("  read ");
        client.AuthorizationServerOptions().Scope().Add("");
        client.AuthorizationServerOptions().Scope().Add("write:all");
        client.LocalServerOptions().RedirectURL = c.RedirectURL;
        client.OAuth2Options().ClientId = "my client&x=1";
        // State and verifier are read before the URL is built and expected unchanged in it, so
        // neither reading them nor building the URL may make new ones.
        const std::string state = client.OAuth2Options().State();
        EXPECT_TRUE(IsUpperHex32(state)) << state;
        const std::string verifier = client.CodeVerifier();
        // PKCE allows a verifier of 43 to 128 characters, and a server may refuse one outside that
        // range.
        EXPECT_GE(verifier.size(), 43u);
        EXPECT_LE(verifier.size(), 128u);
        EXPECT_EQ(client.GetAuthorizeURL(), std::string(c.Expected) + "&state=" + state + "&code_challenge=" +
                                                OpenSSLChallenge(verifier) + "&code_challenge_method=S256");
    }
}

// Each row breaks one condition and leaves the rest valid, so the message tells which check fired.
// Start asks for the listener before it finds the problem, hence one start and one matching stop
// on each row. Without that stop the port would stay open after the exception.
TEST(OAuth2Start, RefusesWhatCannotStartAndStopsTheListenerFirst) {
    struct TCase {
        const char* AuthURL;
        const char* TokenURL;
        const char* ClientId;
        bool BrowserOpens;
        const char* Message;
    };
    const TCase cases[] = {
        {"", "https://t", "c", true, "Authentication URL must not be empty."},
        {"https://a", "", "c", true, "Token URL must not be empty."},
        {"https://a", "https://t", "", true, "Client ID must not be empty."},
        {"https://a", "https://t", "c", false, "WebBrowser cannot be opened."},
    };
    for (const TCase& c : cases) {
        TReports reports;
        TTestOAuth2 client(reports);
        client.AuthorizationServerOptions().AuthURL = c.AuthURL;
        client.AuthorizationServerOptions().TokenURL = c.TokenURL;
        client.OAuth2Options().ClientId = c.ClientId;
        std::vector<std::string> opened;
        // The hook captures this pass's locals by reference. It is cleared after the try block,
        // which is reached with or without an exception, before those locals end.
        TWebBrowser::SetHook([&](const std::string& aURL) {
            opened.push_back(aURL);
            return c.BrowserOpens;
        });
        try {
            client.Start();
            ADD_FAILURE() << "no exception for " << c.Message;
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), c.Message);
        }
        TWebBrowser::SetHook(nullptr);
        EXPECT_EQ(client.Starts, 1) << c.Message;
        EXPECT_EQ(client.Stops, 1) << c.Message;
        // In the first three rows BrowserOpens is true but a missing setting ends the start
        // earlier, so no URL is opened. In the last row the hook is asked once and says no.
        EXPECT_EQ(opened.size(), c.BrowserOpens ? 0u : 1u) << c.Message;
    }
}

// --- Redirects and token answers ---------------------------------------------------------------------

class OAuth2Client : public ::testing::Test {
protected:
    // One peer process serves the whole suite, which saves a Node start per test. Its record
    // therefore grows from test to test, so the tests compare with a count taken beforehand or
    // look at the latest entry.
    static void SetUpTestSuite() { FPeer = new OAuth2Peer(); }
    static void TearDownTestSuite() {
        delete FPeer;
        FPeer = nullptr;
    }
    static OAuth2Peer* FPeer;

    // Points both endpoints at the mock and sets the client's credentials. The path chooses the
    // mock's behaviour: "/token" is the regular endpoint, and the "/odd/" paths give fixed or
    // broken answers.
    void UseToken(TwynHTTPComponentClient_OAuth2& aClient, const std::string& aPath) {
        aClient.AuthorizationServerOptions().TokenURL = FPeer->URL(aPath);
        aClient.AuthorizationServerOptions().AuthURL = FPeer->URL("/authorize");
        aClient.OAuth2Options().ClientId = "client-1";
        aClient.OAuth2Options().ClientSecret = "s3cret-of-the-client";
    }
    // The listener on a port of its own, plain or over TLS with the test CA's "localhost" leaf.
    static void UseListener(TwynHTTPComponentClient_OAuth2& aClient, bool aSSL) {
        TwynHTTPOAuth_LocalServerOptions& local = aClient.LocalServerOptions();
        // The port is chosen here, before the client starts, so the redirect address is known for
        // the authorization URL. A test that needs the port after the client is gone copies it
        // first.
        local.Port = wyn::test::FreeLoopbackPort();
        local.SSL = aSSL;
        if (aSSL) {
            local.SSLOptions().CertFile = wyn::test::CertFixtures().Chain;
            local.SSLOptions().KeyFile = wyn::test::CertFixtures().LeafKey;
        }
    }
};
OAuth2Peer* OAuth2Client::FPeer = nullptr;

// Feeds single redirects to the handler and checks the answer, the reports, the timer and the
// request to stop the listener together. A redirect that is not for this sign-in must change
// nothing. An authorization error with the right state ends it, as a token does, while a failed
// token exchange does not stop the listener.
TEST_F(OAuth2Client, RedirectsAreAnsweredAsTheirKindAsks) {
    struct TCase {
        const char* Name;
        const char* Target; // "{S}" stands for the state sent
        const char* TokenPath;
        int Status;
        const char* Token; // OnAuthToken, empty for none
        const char* AuthorizeError;
        int TimerMs; // 0: no timer
        int StopsAfterAnswer;
    };
    // The timer is set to half the token's lifetime: 3600 seconds give 1,800,000 ms. It stays at 0
    // when the answer names no lifetime or one that is too large for the timer, and the token is
    // still reported in both cases.
    const TCase cases[] = {
        {"favicon", "/favicon.ico?code=c&state={S}", "/odd/ok3600", 404, "", "", 0, 0},
        {"another path", "/other?code=c&state={S}", "/odd/ok3600", 404, "", "", 0, 0},
        // Not the redirect of this sign-in: answered, and nothing else happens.
        {"wrong state", "/?code=c&state=NOT-THE-STATE", "/odd/ok3600", 400, "", "", 0, 0},
        {"no state", "/?code=c", "/odd/ok3600", 400, "", "", 0, 0},
        {"error without the state", "/?error=access_denied", "/odd/ok3600", 400, "", "", 0, 0},
        {"error parameter", "/?error=access_denied&error_description=User%20said%20no&error_uri=u&state={S}",
         "/odd/ok3600", 200, "", "access_denied|User said no|u|{S}", 0, 1},
        {"token for an hour", "/?code=c&state={S}", "/odd/ok3600", 200, "Bearer odd-ok3600", "", 1800000, 1},
        {"lifetime past the timer", "/?code=c&state={S}", "/odd/big", 200, "Bearer odd-big", "", 0, 1},
        {"token that does not say", "/?code=c&state={S}", "/odd/noexp", 200, "Bearer odd-noexp", "", 0, 1},
        {"error answer", "/?code=c&state={S}", "/odd/err400", 400, "", "", 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReports reports;
        TTestOAuth2 client(reports);
        UseToken(client, c.TokenPath);
        // Taken before the redirect is handled, because a state that has been used is no longer
        // accepted, as the next test shows.
        const std::string state = client.OAuth2Options().State();
        auto fill = [&](std::string aText) {
            // Replaces each "{S}" in turn. The loop ends because the state is made of hexadecimal
            // digits and cannot bring in a new placeholder.
            for (size_t at; (at = aText.find("{S}")) != std::string::npos;)
                aText.replace(at, 3, state);
            return aText;
        };
        TRedirectAnswer answer = Redirect(client, fill(c.Target));
        EXPECT_EQ(answer.Status, c.Status);
        auto tokens = reports.Copy(reports.Tokens);
        // An empty string in the table means that no token is expected; its first character is
        // then the terminating zero.
        if (*c.Token) {
            EXPECT_EQ(tokens, std::vector<std::string>{c.Token});
            EXPECT_EQ(answer.Text, "The operation was successful, you can close your browser now.");
        } else {
            EXPECT_TRUE(tokens.empty());
        }
        auto authorizeErrors = reports.Copy(reports.AuthorizeErrors);
        if (*c.AuthorizeError) {
            EXPECT_EQ(authorizeErrors, std::vector<std::string>{fill(c.AuthorizeError)});
            // An authorization error is reported twice over: in detail through
            // OnErrorAuthorizeCode and once through the general OnAuthTokenError, so a consumer
            // that handles just the latter still hears of it.
            EXPECT_EQ(reports.Count(reports.TokenErrors), 1u);
        } else {
            EXPECT_TRUE(authorizeErrors.empty());
        }
        EXPECT_EQ(client.RefreshTimerInterval(), c.TimerMs);
        EXPECT_EQ(client.RefreshTimerArmed(), c.TimerMs != 0);
        EXPECT_EQ(client.StopsAfterAnswer, c.StopsAfterAnswer);
        // A redirect that was not the one awaited leaves the state for the real one.
        if (c.Status == 404 || std::string(c.Target).find("state={S}") == std::string::npos) {
            EXPECT_EQ(client.OAuth2Options().State(), state);
        }
    }
}

// Replays the same redirect. The first use takes the state, so the second is answered 400 like a
// stranger's and raises no error report, because the sign-in itself has succeeded.
TEST_F(OAuth2Client, AStateServesOneRedirectOnly) {
    TReports reports;
    TTestOAuth2 client(reports);
    UseToken(client, "/odd/ok3600");
    const std::string target = "/?code=c&state=" + client.OAuth2Options().State();
    EXPECT_EQ(Redirect(client, target).Status, 200);
    EXPECT_EQ(Redirect(client, target).Status, 400);
    EXPECT_EQ(reports.Count(reports.Tokens), 1u);
    EXPECT_EQ(reports.Count(reports.AuthorizeErrors), 0u);
}

// Checking the state and using it up must be one step. If they were separate, both threads could
// pass the check and the code would be exchanged twice.
TEST_F(OAuth2Client, TwoRedirectsAtOnceWithTheSameStateGiveOneToken) {
    TReports reports;
    TTestOAuth2 client(reports);
    UseToken(client, "/odd/ok3600");
    const std::string target = "/?code=c&state=" + client.OAuth2Options().State();
    int statuses[2] = {0, 0};
    // Each thread writes its own array element, and the elements are read after both joins, so the
    // results need no lock.
    std::thread first([&] { statuses[0] = Redirect(client, target).Status; });
    std::thread second([&] { statuses[1] = Redirect(client, target).Status; });
    first.join();
    second.join();
    // Either thread may win, so the sum is compared: 200 + 400 = 600 in both orders, while two
    // successes would give 400 and two refusals 800.
    EXPECT_EQ(statuses[0] + statuses[1], 600) << statuses[0] << " " << statuses[1];
    EXPECT_EQ(reports.Count(reports.Tokens), 1u);
    EXPECT_EQ(reports.Count(reports.AuthorizeErrors), 0u);
}

// Sets one handler per row and checks how far the flow goes after it. Taking over before the
// request leaves the page empty and sends nothing. Taking over after the answer keeps the success
// page but gives no OnAuthToken and no timer. OnHTTPResponse changes what the browser sees and
// nothing else.
TEST_F(OAuth2Client, HandlersMayTakeOverTheirStep) {
    enum TStep { stNone, stBeforeAccessToken, stAfterAccessToken, stHTTPResponse, stAfterAuthorizeCode };
    struct TCase {
        const char* Name;
        TStep Step;
        int Status;
        const char* Text;
        size_t Tokens;
        int TimerMs;
    };
    const char* success = "The operation was successful, you can close your browser now.";
    const TCase cases[] = {
        {"nobody", stNone, 200, success, 1, 1800000},
        {"before the request", stBeforeAccessToken, 200, "", 0, 0},
        {"after the answer", stAfterAccessToken, 200, success, 0, 0},
        {"the browser's answer", stHTTPResponse, 203, "changed", 1, 1800000},
        {"after the code", stAfterAuthorizeCode, 200, "", 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReports reports;
        TTestOAuth2 client(reports);
        UseToken(client, "/odd/ok3600");
        // Counted before the redirect so that this row's own request can be told from those of
        // earlier rows and tests.
        const size_t before = FPeer->Requests("odd").size();
        if (c.Step == stBeforeAccessToken)
            client.OnBeforeAccessToken = [](TObject*, std::string&, std::string&, bool& aHandled) {
                aHandled = true;
            };
        // This replaces the recording handler, which is harmless here because the row is judged by
        // OnAuthToken, and that one is still recorded.
        if (c.Step == stAfterAccessToken)
            client.OnAfterAccessToken = [](TObject*, const std::string&, const std::string&,
                                           const std::string&, const std::string&, const std::string&,
                                           const std::string&, bool& aHandled) { aHandled = true; };
        // Code and text are passed by reference, so the handler edits the answer in place before
        // it goes to the browser.
        if (c.Step == stHTTPResponse)
            client.OnHTTPResponse = [](TObject*, int32_t& aCode, std::string& aText) {
                aCode = 203;
                aText = "changed";
            };
        if (c.Step == stAfterAuthorizeCode)
            client.OnAfterAuthorizeCode = [](TObject*, const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             bool& aHandled) { aHandled = true; };
        TRedirectAnswer answer = Redirect(client, "/?code=c&state=" + client.OAuth2Options().State());
        EXPECT_EQ(answer.Status, c.Status);
        EXPECT_EQ(answer.Text, c.Text);
        EXPECT_EQ(reports.Count(reports.Tokens), c.Tokens);
        EXPECT_EQ(client.RefreshTimerInterval(), c.TimerMs);
        // The two steps that come before the token request suppress it; with the others the mock
        // must see exactly one more.
        const bool sent = c.Step != stBeforeAccessToken && c.Step != stAfterAuthorizeCode;
        EXPECT_EQ(FPeer->Requests("odd").size(), before + (sent ? 1 : 0));
        EXPECT_TRUE(reports.Copy(reports.TokenErrors).empty());
    }
}

// The code in the redirect decodes to "x&grant_type=client_credentials&client_id=evil". Copied
// into the form body as it is, it would add fields to the token request, so the component has to
// encode it again.
TEST_F(OAuth2Client, ACodeCannotAddParametersToTheTokenRequest) {
    TReports reports;
    TTestOAuth2 client(reports);
    UseToken(client, "/odd/ok3600");
    const std::string target = "/?code=x%26grant_type%3Dclient_credentials%26client_id%3Devil&state=" +
                               client.OAuth2Options().State();
    ASSERT_EQ(Redirect(client, target).Status, 200);
    auto odd = FPeer->Requests("odd");
    ASSERT_FALSE(odd.empty());
    const std::string body = odd.back()["body"].Text();
    // The closing "&" in the expected text shows that the whole value, encoded separators
    // included, belongs to the single field "code".
    EXPECT_NE(
        body.find(
            "grant_type=authorization_code&code=x%26grant_type%3Dclient_credentials%26client_id%3Devil&"),
        std::string::npos)
        << body;
    // The encoded form has "%3D" after the name, so this search finds the pair only if it became a
    // field of its own.
    EXPECT_EQ(body.find("grant_type=client_credentials"), std::string::npos) << body;
    EXPECT_NE(body.find("&client_secret=s3cret-of-the-client"), std::string::npos) << body;
}

// Runs the client credentials grant against broken, slow and unusual answers. Start makes the
// exchange on the calling thread, so the outcome is there when it returns. Each row ends in one
// token or in one error report, never in both.
TEST_F(OAuth2Client, OddTokenAnswersAreErrorsAndOnlyWholeTokensCount) {
    struct TCase {
        std::string Name;
        std::string TokenURL;
        int32_t ReadTimeout;
        std::string Token;       // "" for none
        std::string AccessError; // prefix of "error|description|uri|raw"
        // Rows that leave this out expect no timer, as with a failed exchange or an answer without
        // a lifetime.
        int TimerMs = 0;
    };
    const std::string odd = FPeer->URL("/odd/");
    // Dropping the five characters of "https" leaves "://" and the rest, so a new scheme can be
    // put in front while host, port and path stay the same.
    const std::string http = "http" + odd.substr(5);
    // An answer that is not complete JSON gives "invalid_request" with the text received as the
    // description. The row that gets no answer uses a 300 ms read time-out to stay quick. The last
    // two rows show that HTTPS is required but its scheme may be written in capitals.
    const TCase cases[] = {
        {"400 with error fields", odd + "err400", 10000, "",
         "invalid_grant|The code was used already.|https://127.0.0.1/why|{\"error\":\"invalid_grant\""},
        {"401", odd + "err401", 10000, "", "invalid_request|client unknown||"},
        {"200 with an error", odd + "err200", 10000, "", "invalid_scope|No such scope.||{"},
        {"no expires_in", odd + "noexp", 10000, "Bearer odd-noexp", ""},
        {"cut JSON", odd + "halfjson", 10000, "", "invalid_request|{\"access_token\":\"odd-half\""},
        {"cut body", odd + "truncated", 10000, "", "invalid_request|"},
        {"dripped answer", odd + "slow", 10000, "Bearer odd-slow", "", 1800000},
        {"no answer in time", odd + "stall", 300, "", "invalid_request|"},
        {"plain http", http + "ok3600", 10000, "", "invalid_request|Token URL must use HTTPS||"},
        {"HTTPS in capitals", "HTTPS" + odd.substr(5) + "ok3600", 10000, "Bearer odd-ok3600", "", 1800000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReports reports;
        TTestOAuth2 client(reports);
        client.OAuth2Options().GrantType = auth2ClientCredentials;
        client.AuthorizationServerOptions().TokenURL = c.TokenURL;
        client.HTTPClientOptions().ReadTimeout = c.ReadTimeout;
        const size_t before = FPeer->Requests("odd").size();
        client.Start();
        // This grant involves no browser, so the listener must not be started at all.
        EXPECT_EQ(client.Starts, 0);
        auto tokens = reports.Copy(reports.Tokens);
        auto errors = reports.Copy(reports.AccessErrors);
        if (!c.Token.empty()) {
            EXPECT_EQ(tokens, std::vector<std::string>{c.Token});
            // The text after << is evaluated only when the check fails, that is when the list has
            // an entry, so front() is not called on an empty vector.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            EXPECT_TRUE(tokens.empty());
            // Has to be an ASSERT: the next line reads errors[0], which must not happen when the
            // list is empty.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].substr(0, c.AccessError.size()), c.AccessError) << errors[0];
            EXPECT_EQ(reports.Count(reports.TokenErrors), 1u);
        }
        EXPECT_EQ(client.RefreshTimerInterval(), c.TimerMs);
        if (c.Name == "plain http") {
            // The refusal comes before anything is sent, since the request would carry the
            // credentials in the clear.
            EXPECT_EQ(FPeer->Requests("odd").size(), before);
        }
        // These two compare with "invalid_request|" alone, so the text behind it needs its own
        // check. Two "|" separators follow an empty description, and requiring more than three
        // further characters rules out a report made of little else.
        if (c.Name == "cut body" || c.Name == "no answer in time") {
            // The description says what went wrong.
            EXPECT_GT(errors[0].size(), c.AccessError.size() + 3) << errors[0];
        }
    }
}

// A refresh on the timer has no caller to receive an exception, so its failure has to arrive as a
// report. The first refresh is called directly and succeeds; the second comes from the timer and
// fails.
TEST_F(OAuth2Client, ATimerRefreshThatFailsReachesOnAuthTokenError) {
    TReports reports;
    TTestOAuth2 client(reports);
    UseToken(client, "/odd/once");
    // The first answer lives two seconds: the timer refreshes after one, and that request is cut.
    client.Refresh("rt-0");
    EXPECT_EQ(reports.Copy(reports.Tokens), std::vector<std::string>{"Bearer odd-once"});
    // Half of the two-second lifetime: 2 s / 2 = 1000 ms.
    EXPECT_EQ(client.RefreshTimerInterval(), 1000);
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return reports.Count(reports.TokenErrors) > 0; }, 20s));
    auto errors = reports.Copy(reports.TokenErrors);
    // The prefix "TimerException|" is 15 characters long, and the next check asks for a
    // description after it.
    EXPECT_EQ(errors[0].substr(0, 15), "TimerException|") << errors[0];
    EXPECT_GT(errors[0].size(), 15u);
    // A failed refresh must not discard the refresh token, or the consumer could not try again
    // without a new sign-in.
    EXPECT_EQ(client.RefreshToken(), "odd-refresh");
}

// --- Against the mock server ------------------------------------------------------------------------

TEST_F(OAuth2Client, ClientCredentialsGiveATokenWithoutAListener) {
    struct TCase {
        const char* Username;
        const char* Password;
        const char* Authorization;
    };
    // Without a user name the mock must see no Authorization value. With one, the pair goes into a
    // Basic header, and the colon inside the password stays part of the password. The client
    // secret is expected in the body in both rows.
    const TCase cases[] = {{"", "", ""}, {"user 1", "p@ss:word", "Basic dXNlciAxOnBAc3M6d29yZA=="}};
    for (const TCase& c : cases) {
        TReports reports;
        TTestOAuth2 client(reports);
        UseToken(client, "/token");
        client.OAuth2Options().GrantType = auth2ClientCredentials;
        client.OAuth2Options().Username = c.Username;
        client.OAuth2Options().Password = c.Password;
        client.AuthorizationServerOptions().Scope().Add("read");
        client.Start();
        auto tokens = reports.Copy(reports.Tokens);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0].substr(0, 7), "Bearer ");
        // "Bearer " takes seven characters, so this asks for a token of at least 14 and catches an
        // empty or shortened one.
        EXPECT_GT(tokens[0].size(), 20u);
        EXPECT_EQ(client.Starts, 0);
        auto seen = FPeer->Requests("token");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back()["body"]["grant_type"].Text(), "client_credentials");
        EXPECT_EQ(seen.back()["body"]["scope"].Text(), "read");
        EXPECT_EQ(seen.back()["body"]["client_secret"].Text(), "s3cret-of-the-client");
        EXPECT_EQ(seen.back()["authorization"].Text(), c.Authorization);
    }
}

// The value of a query parameter of a URL, as it stands there.
std::string QueryValue(const std::string& aURL, const std::string& aName) {
    // A URL without a query gives an empty string, the same as a missing parameter or one with an
    // empty value; callers that care check for empty.
    const size_t q = aURL.find('?');
    if (q == std::string::npos) return {};
    for (size_t at = q + 1; at < aURL.size();) {
        size_t end = aURL.find('&', at);
        if (end == std::string::npos) end = aURL.size();
        const std::string field = aURL.substr(at, end - at);
        // Compares at the start of the field, so looking for "state" does not match a field such
        // as "xstate=1".
        if (field.rfind(aName + "=", 0) == 0) return field.substr(aName.size() + 1);
        at = end + 1;
    }
    return {};
}

// The browser of the tests, given to the component through the hook: it loads the authorization page
// from the mock with our own HTTP client and follows the mock's redirect (after Rewrite, when set) to
// the listener, on the thread that called Start.
class TBrowser {
public:
    explicit TBrowser(OAuth2Peer& aPeer, std::function<std::string(const std::string&)> aRewrite = {})
        : FPeer(aPeer), FRewrite(std::move(aRewrite)) {
        // The hook holds this object's address, so the object must stay where it is. That is why
        // copying is deleted and why the destructor clears the hook.
        TWebBrowser::SetHook([this](const std::string& aURL) {
            Visit(aURL);
            return true;
        });
    }
    ~TBrowser() { TWebBrowser::SetHook(nullptr); }
    TBrowser(const TBrowser&) = delete;
    TBrowser& operator=(const TBrowser&) = delete;

    // These three are filled by Visit while Start is still running, and can be read without a lock
    // once Start has returned.
    std::string Opened;   // the authorization URL
    std::string Location; // where the mock sent the browser back to (before Rewrite)
    TRedirectAnswer Answer;

private:
    void Visit(const std::string& aURL) {
        Opened = aURL;
        auto http = FPeer.Client();
        // Accepting the 302 keeps it from being treated as a failed request, so the Location
        // header can be read and the second request made by hand, with or without a rewrite.
        http->Get(aURL, TIdHTTPIgnoreReplies{302});
        Location = http->Response().Location;
        auto back = FPeer.Client();
        // Refusals by the listener are results the tests want to see. With these replies accepted,
        // the page and status are stored and no exception leaves the hook and passes through
        // Start.
        Answer.Text =
            back->Get(FRewrite ? FRewrite(Location) : Location, TIdHTTPIgnoreReplies{400, 404, 500});
        Answer.Status = back->ResponseCode();
    }
    OAuth2Peer& FPeer;
    std::function<std::string(const std::string&)> FRewrite;
};

// Whether a connection to the port is refused now.
bool PortRefuses(int aPort) {
    // A descriptor of 0 or more means that something accepted the connection, and it has to be
    // closed here or each call would leak one.
    const int s = wyn::test::ConnectLoopback(aPort);
    if (s >= 0) ::close(s);
    return s < 0;
}

// Whether the listener stopped by itself: it turns inactive, and once its stop is over (a stop from
// here waits for one in progress, and has nothing left to do) its port refuses.
bool ListenerStopped(TwynHTTPComponentClient_OAuth2& aClient) {
    // The wait comes first on purpose: calling StopLocalServer at once would stop the listener
    // from here and hide a component that fails to do so itself.
    if (!wyn::test::WaitUntil([&] { return !aClient.LocalServerActive(); }, 20s)) return false;
    aClient.StopLocalServer();
    return PortRefuses(aClient.LocalServerOptions().Port);
}

// Starts the code grant with the test's browser and gives the listener's answer.
TRedirectAnswer RunCodeGrant(TReportingOAuth2& aClient, OAuth2Peer& aPeer) {
    // The browser has to exist before Start, which opens the URL through its hook. The whole round
    // trip happens inside Start, so the answer is complete on the next line.
    TBrowser browser(aPeer);
    aClient.Start();
    EXPECT_EQ(browser.Location.rfind(aClient.LocalServerOptions().GetURL() + "/?", 0), 0u)
        << browser.Location;
    return browser.Answer;
}

// Runs the complete sign-in over real sockets, with the listener plain and over TLS. The listener
// has to deliver its page before it closes, although the decision to stop is made while that very
// request is being handled.
TEST_F(OAuth2Client, TheCodeGrantEndsAtTheListenerWhichStopsAfterItsAnswer) {
    ASSERT_TRUE(LoadOpenSSLOnce());
    struct TCase {
        const char* Name;
        bool SSL;
        bool StopInOnAuthToken; // the consumer stops the client from its token handler
    };
    const TCase cases[] = {
        {"plain", false, false}, {"TLS", true, false}, {"stopped by the consumer", false, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReports reports;
        TReportingOAuth2 client(reports);
        UseToken(client, "/token");
        UseListener(client, c.SSL);
        client.AuthorizationServerOptions().Scope().Add("openid");
        if (c.StopInOnAuthToken) {
            // The recording handler is copied first and called from the new one, so the token is
            // still noted. Stop then runs inside the component's own callback: it must neither
            // wait for itself nor take the success page from the browser.
            auto note = client.OnAuthToken;
            client.OnAuthToken = [&, note](TObject* aSender, const std::string& aType,
                                           const std::string& aToken, const std::string& aRaw) {
                note(aSender, aType, aToken, aRaw);
                client.Stop();
            };
        }
        const int port = client.LocalServerOptions().Port;
        TRedirectAnswer answer = RunCodeGrant(client, *FPeer);
        EXPECT_EQ(answer.Status, 200);
        EXPECT_EQ(answer.Text, "The operation was successful, you can close your browser now.");
        ASSERT_EQ(reports.Count(reports.Tokens), 1u);
        EXPECT_EQ(reports.Copy(reports.Tokens)[0], "Bearer " + reports.Copy(reports.AccessTokens)[0]);
        EXPECT_TRUE(reports.Copy(reports.TokenErrors).empty());
        EXPECT_TRUE(ListenerStopped(client));
        // A Stop from the handler must hold even though the exchange that called it is still going
        // on: no timer may be set afterwards.
        EXPECT_EQ(client.RefreshTimerInterval(), c.StopInOnAuthToken ? 0 : 1800000);
        EXPECT_FALSE(client.RefreshToken().empty());

        auto authorize = FPeer->Requests("authorize");
        auto token = FPeer->Requests("token");
        ASSERT_FALSE(authorize.empty());
        ASSERT_FALSE(token.empty());
        const JsonValue& query = authorize.back()["query"];
        const JsonValue& body = token.back()["body"];
        EXPECT_EQ(query["code_challenge_method"].Text(), "S256");
        EXPECT_EQ(query["client_id"].Text(), "client-1");
        EXPECT_EQ(query["redirect_uri"].Text(), client.LocalServerOptions().GetURL());
        EXPECT_EQ(body["grant_type"].Text(), "authorization_code");
        // The token request has to repeat the redirect address of the authorization request, since
        // an OAuth server compares the two.
        EXPECT_EQ(body["redirect_uri"].Text(),
                  std::string(c.SSL ? "https" : "http") + "://127.0.0.1:" + std::to_string(port));
        // The mock compared the verifier with the challenge; the challenge is also the openssl command's.
        EXPECT_EQ(OpenSSLChallenge(body["code_verifier"].Text()), query["code_challenge"].Text());
        client.Stop();
        EXPECT_FALSE(client.RefreshTimerArmed());
    }
}

// Sends altered redirects through the real listener. After each refusal the sign-in must still be
// open, which is shown by sending the untouched redirect afterwards and getting a token for it.
TEST_F(OAuth2Client, TheListenerRefusesWhatIsNotTheAwaitedRedirect) {
    using TRewrite = std::function<std::string(const std::string&)>;
    struct TCase {
        const char* Name;
        TRewrite Rewrite;
        int Status;
        const char* AuthorizeError; // "{S}" stands for the state sent; empty: none
        bool Stops;
    };
    // Builds a rewrite that keeps the address and path but replaces the query. The state is taken
    // from the URL being rewritten, as it is not known when the table is set up. The text is
    // captured by value because the returned function outlives this call.
    auto withQuery = [](const std::string& aQuery) {
        return [aQuery](const std::string& aURL) {
            std::string query = aQuery;
            const std::string state = QueryValue(aURL, "state");
            for (size_t at; (at = query.find("{S}")) != std::string::npos;)
                query.replace(at, 3, state);
            return aURL.substr(0, aURL.find('?')) + "?" + query;
        };
    };
    auto withPath = [](const std::string& aPath) {
        return [aPath](const std::string& aURL) {
            const size_t q = aURL.find('?');
            const size_t path = aURL.find('/', aURL.find("//") + 2);
            return aURL.substr(0, path) + aPath + aURL.substr(q);
        };
    };
    const TCase cases[] = {
        {"favicon", withPath("/favicon.ico"), 404, "", false},
        {"another path", withPath("/other"), 404, "", false},
        {"a built-in file", withPath("/wynWebSockets.js"), 404, "", false},
        // Any local process or web page can send these: the sign-in goes on.
        {"wrong state", withQuery("code=c&state=NOT-THE-STATE"), 400, "", false},
        {"no state", withQuery("code=c"), 400, "", false},
        {"bare root", withQuery(""), 400, "", false},
        {"error parameter",
         withQuery("error=access_denied&error_description=User%20said%20no&error_uri=u&state={S}"), 200,
         "access_denied|User said no|u|{S}", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReports reports;
        TReportingOAuth2 client(reports);
        UseToken(client, "/token");
        UseListener(client, false);
        const int port = client.LocalServerOptions().Port;
        const size_t tokenRequests = FPeer->Requests("token").size();
        TBrowser browser(*FPeer, c.Rewrite);
        client.Start();
        EXPECT_EQ(browser.Answer.Status, c.Status);
        // Read from the mock's own redirect, before the rewrite, so it is the true state even in
        // rows that send a wrong one or none.
        const std::string state = QueryValue(browser.Location, "state");
        ASSERT_FALSE(state.empty()) << browser.Location;
        std::string expected = c.AuthorizeError;
        for (size_t at; (at = expected.find("{S}")) != std::string::npos;)
            expected.replace(at, 3, state);
        if (!expected.empty()) {
            EXPECT_EQ(reports.Copy(reports.AuthorizeErrors), std::vector<std::string>{expected});
            EXPECT_EQ(reports.Count(reports.TokenErrors), 1u);
        } else {
            EXPECT_TRUE(reports.Copy(reports.AuthorizeErrors).empty());
        }
        EXPECT_TRUE(reports.Copy(reports.Tokens).empty());
        // No altered redirect may lead to a token request: a code that came without the right
        // state must not be exchanged.
        EXPECT_EQ(FPeer->Requests("token").size(), tokenRequests);
        if (c.Stops) {
            EXPECT_TRUE(ListenerStopped(client));
        } else {
            // Still waiting for the real redirect, which then ends the sign-in.
            EXPECT_TRUE(client.LocalServerActive());
            // The mock's code has not been used yet, so the original redirect is still good and
            // completes the sign-in.
            auto back = FPeer->Client();
            back->Get(browser.Location, TIdHTTPIgnoreReplies{400, 404, 500});
            EXPECT_EQ(back->ResponseCode(), 200) << browser.Location;
            EXPECT_EQ(reports.Copy(reports.Tokens).size(), 1u);
            EXPECT_TRUE(ListenerStopped(client));
            EXPECT_TRUE(PortRefuses(port));
        }
    }
}

// A sign-in that never comes back does not keep the port open: the listener stops at its time-out.
TEST_F(OAuth2Client, TheListenerStopsAtItsTimeOut) {
    TReports reports;
    TReportingOAuth2 client(reports);
    UseToken(client, "/token");
    UseListener(client, false);
    // Checks the default before lowering it; with the default the wait in ListenerStopped would
    // give up long before the time-out.
    EXPECT_EQ(client.LocalServerOptions().Timeout, 300);
    client.LocalServerOptions().Timeout = 1;
    const int port = client.LocalServerOptions().Port;
    // The user never gets back: the browser only sends a stray request.
    TBrowser browser(*FPeer, [](const std::string& aURL) { return aURL.substr(0, aURL.find('?')) + "?x=1"; });
    client.Start();
    // The stray request is refused and does not end the wait, so the stop checked next can only
    // come from the time-out.
    EXPECT_EQ(browser.Answer.Status, 400);
    EXPECT_TRUE(ListenerStopped(client));
    EXPECT_TRUE(PortRefuses(port));
    EXPECT_TRUE(reports.Copy(reports.Tokens).empty());
}

// The listener is there for one redirect, so a correct WebSocket handshake sent to it must not be
// accepted, and must not disturb the sign-in either.
TEST_F(OAuth2Client, TheListenerTakesNoWebSocketUpgrade) {
    WYN_REQUIRE_TOOL("curl");
    TReports reports;
    TReportingOAuth2 client(reports);
    UseToken(client, "/token");
    UseListener(client, false);
    // Claims that the browser opened but visits nothing, which leaves the listener waiting when
    // Start returns.
    TWebBrowser::SetHook([](const std::string&) { return true; });
    client.Start();
    TWebBrowser::SetHook(nullptr);
    // The -i option puts the status line into the output, where an accepted upgrade would show as
    // " 101 ". The five-second limit ends curl if the connection stays open.
    const std::string out =
        wyn::test::RunCommand(
            {"curl", "-s", "-i", "--max-time", "5", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
             "-H", "Sec-WebSocket-Version: 13", "-H",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", client.LocalServerOptions().GetURL() + "/"},
            {}, std::chrono::seconds(30))
            .Output;
    EXPECT_EQ(out.find(" 101 "), std::string::npos) << out;
    // The listener still waits for the redirect.
    EXPECT_TRUE(client.LocalServerActive());
    EXPECT_TRUE(reports.Copy(reports.AuthorizeErrors).empty());
}

// Frees the client while it waits and while a redirect is in the middle of its token exchange, by
// both ways of destroying it. The listener's threads must have finished with the object before its
// memory goes.
TEST_F(OAuth2Client, FreeingTheClientStopsItsListenerAlsoInsideAnExchange) {
    struct TCase {
        const char* Name;
        bool Redirect; // a browser is inside the redirect (and its slow token exchange) when the client goes
        bool Free;     // freed as a component (else deleted)
    };
    const TCase cases[] = {{"waiting for the browser", false, true},
                           {"inside the exchange", true, true},
                           {"deleted inside the exchange", true, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Uses the component itself and not the reporting subclass, whose destructor closes the
        // listener and would hide a component that does not do so on its own.
        auto* client = new TwynHTTPComponentClient_OAuth2(nullptr);
        std::atomic<int> tokens{0};
        client->OnAuthToken = [&](TObject*, const std::string&, const std::string&, const std::string&) {
            ++tokens;
        };
        client->HTTPClientOptions().TLSOptions().RootCertFile = wyn::test::CertFixtures().RootCert;
        UseToken(*client, "/odd/slow");
        UseListener(*client, false);
        // Copied because the port is checked after the client and its options no longer exist.
        const int port = client->LocalServerOptions().Port;
        std::string opened;
        TWebBrowser::SetHook([&](const std::string& aURL) {
            opened = aURL;
            return true;
        });
        client->Start();
        TWebBrowser::SetHook(nullptr);
        EXPECT_TRUE(client->LocalServerActive());
        std::thread browser;
        if (c.Redirect) {
            const size_t before = FPeer->Requests("odd").size();
            const std::string target =
                client->LocalServerOptions().GetURL() + "/?code=c&state=" + QueryValue(opened, "state");
            // The thread has a client of its own and a copy of the target, as it runs on while the
            // main thread destroys the component. An exception that left the thread would end the
            // program, hence the catch.
            browser = std::thread([&, target] {
                try {
                    FPeer->Client()->Get(target);
                } catch (const std::exception&) {
                    // The listener may close the connection under the answer: the client is going.
                }
            });
            // A new record at the mock proves that the token request has arrived. Its answer comes
            // slowly, so the client is freed while the exchange is under way.
            EXPECT_TRUE(wyn::test::WaitUntil([&] { return FPeer->Requests("odd").size() > before; }, 20s));
        }
        if (c.Free)
            TObject::Free(client);
        else
            delete client;
        // A thread object that is still joinable when destroyed terminates the program; the first
        // row never starts one.
        if (browser.joinable()) browser.join();
        EXPECT_TRUE(PortRefuses(port));
        // Whether the token is still reported depends on how far the exchange got, so none and one
        // are both right.
        EXPECT_LE(tokens.load(), 1);
    }
}

// No hook is set here: the component starts xdg-open, which runs the program named in BROWSER. The
// script then plays the user's browser from a separate process.
TEST_F(OAuth2Client, TheCodeGrantGoesThroughXdgOpenAndTheBrowserOfTheEnvironment) {
    WYN_REQUIRE_TOOL("xdg-open");
    WYN_REQUIRE_TOOL("curl");
    wyn::test::TempDir dir;
    // The "browser" loads the authorization page, follows the redirect to the listener and keeps the
    // listener's status and page.
    const std::string script = dir.File("browser.sh");
    const std::string page = dir.File("page");
    const std::string status = dir.File("status");
    // The status is written to a temporary name and then renamed, so the final file appears at
    // once and complete. The wait below tests for its existence and could otherwise read it half
    // written.
    wyn::test::WriteFileBytes(script, "#!/bin/sh\ncurl -s -L --max-time 20 --cacert '" +
                                          wyn::test::CertFixtures().RootCert + "' -o '" + page +
                                          "' -w '%{http_code}' \"$1\" > '" + status + ".tmp' && mv '" +
                                          status + ".tmp' '" + status + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    wyn::test::ScopedEnv browser("BROWSER", script);
    // With the desktop and display variables unset, xdg-open finds no desktop environment to hand
    // the URL to and falls back to BROWSER. The old values return when these objects go out of
    // scope.
    wyn::test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    wyn::test::ScopedEnv session("DESKTOP_SESSION", std::nullopt);
    wyn::test::ScopedEnv display("DISPLAY", std::nullopt);
    wyn::test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_EQ(TWebBrowser::Program(), "xdg-open");

    TReports reports;
    TReportingOAuth2 client(reports);
    UseToken(client, "/token");
    UseListener(client, false);
    client.Start();
    // Start does not wait for an external browser, so the end of the sign-in is seen through the
    // file.
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return std::filesystem::exists(status); }, 20s));
    EXPECT_EQ(wyn::test::ReadFileBytes(status), "200");
    EXPECT_EQ(wyn::test::ReadFileBytes(page),
              "The operation was successful, you can close your browser now.");
    EXPECT_EQ(reports.Count(reports.Tokens), 1u);
    EXPECT_TRUE(ListenerStopped(client));
}

TEST(OAuth2RedirectPort, IsThePortTheRedirectURINames) {
    struct TCase {
        const char* URL;
        int32_t Port;
    };
    // The second argument of the call, 7, is the fallback and stands out from any real result. A
    // URL without a port gives its scheme's default, 80 or 443. Port 0, a port above 65535,
    // trailing characters after the digits and a missing scheme all give the fallback.
    const TCase cases[] = {
        {"http://127.0.0.1:8080", 8080},
        {"https://127.0.0.1:9443/cb?app=a", 9443},
        {"http://127.0.0.1/cb", 80},
        {"HTTPS://localhost/cb", 443},
        {"http://[::1]:9000/cb", 9000},
        {"http://127.0.0.1:0/cb", 7},
        {"http://127.0.0.1:65536/cb", 7},
        {"http://127.0.0.1:80x/cb", 7},
        {"127.0.0.1:9000", 7},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(detail::RedirectPort(c.URL, 7), c.Port) << c.URL;
}

// Assign has to carry nested groups along with plain fields. Each group is filled with values
// other than its defaults, so a field that was not copied shows up.
TEST(OAuth2Options, GroupsCopyTheirValues) {
    TwynHTTPOAuth_LocalServerOptions local;
    local.IP = "127.0.0.2";
    local.Port = 9443;
    local.SSL = true;
    local.SSLOptions().Port = 9443;
    local.LogOptions().Enabled = true;
    local.LogOptions().FileName = "listener.log";
    EXPECT_EQ(local.GetURL(), "https://127.0.0.2:9443");
    TwynHTTPOAuth_LocalServerOptions localCopy;
    EXPECT_EQ(localCopy.GetURL(), "http://127.0.0.1:8080");
    localCopy.Assign(&local);
    EXPECT_EQ(localCopy.GetURL(), "https://127.0.0.2:9443");
    EXPECT_EQ(localCopy.SSLOptions().Port, 9443);
    EXPECT_TRUE(localCopy.LogOptions().Enabled);
    EXPECT_EQ(localCopy.LogOptions().FileName, "listener.log");
    // A RedirectURL, once set, takes the place of the address built from IP, port and SSL, and a
    // second Assign must carry it over the earlier values.
    local.RedirectURL = "http://127.0.0.1:1/cb";
    localCopy.Assign(&local);
    EXPECT_EQ(localCopy.GetURL(), "http://127.0.0.1:1/cb");

    TwynHTTPOAuth2_Options oauth;
    oauth.ClientId = "id";
    oauth.ClientSecret = "secret";
    oauth.Username = "u";
    oauth.Password = "p";
    oauth.GrantType = auth2ClientCredentials;
    const std::string state = oauth.State();
    TwynHTTPOAuth2_Options oauthCopy;
    oauthCopy.Assign(&oauth);
    EXPECT_EQ(oauthCopy.ClientId + oauthCopy.ClientSecret + oauthCopy.Username + oauthCopy.Password,
              "idsecretup");
    EXPECT_EQ(oauthCopy.GrantType, auth2ClientCredentials);
    // The state is left out of the copy on purpose: it ties a redirect to one client, so two
    // clients must not share it.
    EXPECT_NE(oauthCopy.State(), state);

    TwynHTTPClient_Options http;
    http.LogOptions().FileName = "token.log";
    http.TLSOptions().RootCertFile = "ca.pem";
    http.ReadTimeout = 1234;
    TwynHTTPClient_Options httpCopy;
    httpCopy.Assign(&http);
    EXPECT_EQ(httpCopy.LogOptions().FileName, "token.log");
    EXPECT_EQ(httpCopy.TLSOptions().RootCertFile, "ca.pem");
    EXPECT_EQ(httpCopy.ReadTimeout, 1234);

    TwynHTTPOAuth_AuthorizationServer server;
    server.AuthURL = "https://a";
    server.TokenURL = "https://t";
    server.Scope().Add("one two");
    TwynHTTPOAuth_AuthorizationServer serverCopy;
    serverCopy.Assign(&server);
    EXPECT_EQ(serverCopy.AuthURL + serverCopy.TokenURL, "https://ahttps://t");
    EXPECT_EQ(serverCopy.GetScope(), "one%20two");
    // Assigning an options object of another kind must raise an error and not be ignored.
    EXPECT_THROW(serverCopy.Assign(&http), EConvertError);
}

// Shows that the mock really checks PKCE, without which the successful sign-ins in the other tests
// would say nothing about the verifier.
TEST_F(OAuth2Client, TheMockRefusesAVerifierThatDoesNotMatch) {
    TReports reports;
    TReportingOAuth2 client(reports);
    UseToken(client, "/token");
    UseListener(client, false);
    client.OnBeforeAccessToken = [](TObject*, std::string&, std::string& aParameters, bool&) {
        // "code_verifier=" is 14 characters long, so at + 14 is the start of the value. Five
        // characters are overwritten with five others: the length stays valid and only the match
        // with the challenge is lost.
        size_t at = aParameters.find("code_verifier=");
        if (at != std::string::npos) aParameters.replace(at + 14, 5, "XXXXX");
    };
    TRedirectAnswer answer = RunCodeGrant(client, *FPeer);
    EXPECT_EQ(answer.Status, 400);
    EXPECT_TRUE(reports.Copy(reports.Tokens).empty());
    auto errors = reports.Copy(reports.AccessErrors);
    ASSERT_EQ(errors.size(), 1u);
    const std::string expected = "invalid_request|code_verifier provided does not match code_challenge|";
    EXPECT_EQ(errors[0].substr(0, expected.size()), expected) << errors[0];
    // A failed exchange leaves the listener running.
    EXPECT_TRUE(client.LocalServerActive());
}

// Gets a first token through the listener, refreshes it by hand, then lets the timer refresh it
// again. Three token reports are expected in all, and the timer must be set anew from the last
// answer.
TEST_F(OAuth2Client, RefreshesRunOnTheTimerBeforeEachTokenExpires) {
    TReports reports;
    TReportingOAuth2 client(reports);
    UseToken(client, "/token");
    UseListener(client, false);
    ASSERT_EQ(RunCodeGrant(client, *FPeer).Status, 200);
    const std::string first = client.RefreshToken();
    ASSERT_FALSE(first.empty());
    // The refresh lives two seconds: the timer refreshes after one; that answer lives an hour.
    FPeer->Next(R"({"expires_in":2})");
    FPeer->Next(R"({"expires_in":3600})");
    client.Refresh(first);
    EXPECT_EQ(client.RefreshTimerInterval(), 1000);
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return reports.Count(reports.Tokens) == 3; }, 20s));
    // Waited for separately, because the timer's thread may report the token before it has set the
    // next interval.
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return client.RefreshTimerInterval() == 1800000; }, 20s));
    auto token = FPeer->Requests("token");
    ASSERT_GE(token.size(), 2u);
    // The last record is the timer's request, and the one before it is the call made by the test.
    const JsonValue& timed = token[token.size() - 1]["body"];
    const JsonValue& called = token[token.size() - 2]["body"];
    EXPECT_EQ(called["grant_type"].Text(), "refresh_token");
    EXPECT_EQ(called["refresh_token"].Text(), first);
    EXPECT_EQ(timed["grant_type"].Text(), "refresh_token");
    // The answer to the first refresh brought a new refresh token, and the timer has to use that
    // one, not the one the sign-in gave.
    EXPECT_NE(timed["refresh_token"].Text(), first);
    auto tokens = reports.Copy(reports.Tokens);
    EXPECT_NE(tokens[1], tokens[2]);
    EXPECT_TRUE(reports.Copy(reports.TokenErrors).empty());
}

// Runs a sign-in and a refresh with both logs switched on, then searches the files for each secret
// that was in use. The secrets of the exchange are taken from the mock's record and the reports,
// so they are the values really sent.
TEST_F(OAuth2Client, TheLogsHoldNoSecretCodeVerifierOrToken) {
    wyn::test::TempDir dir;
    const std::string logFile = dir.File("oauth.log");
    const std::string listenerLogFile = dir.File("listener.log");
    TReports reports;
    TReportingOAuth2 client(reports);
    UseToken(client, "/token");
    UseListener(client, false);
    client.OAuth2Options().Username = "log-user";
    client.OAuth2Options().Password = "log-password";
    client.HTTPClientOptions().LogOptions().FileName = logFile;
    client.LocalServerOptions().LogOptions().Enabled = true;
    client.LocalServerOptions().LogOptions().FileName = listenerLogFile;
    ASSERT_EQ(RunCodeGrant(client, *FPeer).Status, 200);
    // The listener has to be finished before its log is read, or the last lines might not be there
    // yet.
    ASSERT_TRUE(ListenerStopped(client));
    FPeer->Next(R"({"expires_in":3600})");
    client.Refresh(client.RefreshToken());
    ASSERT_EQ(reports.Count(reports.Tokens), 2u);

    const std::string log = wyn::test::ReadFileBytes(logFile);
    // These checks prove that the log was written and that masking took place. Without them an
    // empty file would pass the search for secrets.
    EXPECT_NE(log.find("Sent "), std::string::npos);
    EXPECT_NE(log.find("Recv "), std::string::npos);
    EXPECT_NE(log.find("client_secret=***"), std::string::npos) << log;
    EXPECT_NE(log.find("\"access_token\":\"***\""), std::string::npos) << log;
    std::vector<std::string> secrets{"s3cret-of-the-client", "log-password", "bG1hSAJsUAF3oR5eANEiv2F7p9Th"};
    auto token = FPeer->Requests("token");
    ASSERT_GE(token.size(), 2u);
    // The second-last request exchanged the code and the last was the refresh, so code and
    // verifier come from one and the refresh token from the other.
    secrets.push_back(token[token.size() - 2]["body"]["code"].Text());
    secrets.push_back(token[token.size() - 2]["body"]["code_verifier"].Text());
    secrets.push_back(token[token.size() - 1]["body"]["refresh_token"].Text());
    for (const std::string& t : reports.Copy(reports.AccessTokens))
        secrets.push_back(t);
    for (const std::string& t : reports.Copy(reports.RefreshTokens))
        secrets.push_back(t);
    // The listener saw the browser's redirect and wrote its answer.
    const std::string listenerLog = wyn::test::ReadFileBytes(listenerLogFile);
    EXPECT_NE(listenerLog.find("GET /?"), std::string::npos) << listenerLog;
    EXPECT_NE(listenerLog.find("code=***"), std::string::npos) << listenerLog;
    EXPECT_NE(listenerLog.find("you can close your browser now"), std::string::npos) << listenerLog;
    for (const std::string& secret : secrets) {
        // A field missing from the record would give an empty text, which find reports at position
        // 0 and not as a leak. Very short values could also match by chance, so both are stopped
        // here with a clear failure.
        ASSERT_GT(secret.size(), 8u);
        EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
        EXPECT_EQ(listenerLog.find(secret), std::string::npos) << "in the listener log: " << secret;
    }
}

// Log text may arrive in pieces that end anywhere, even inside a field name or a secret, so the
// mask has to remember where it is between calls. Each input is tried with many divisions, and the
// joined output must be the same for all of them.
TEST(OAuth2SecretMask, MasksFieldsAndMembersWhereverTheTextIsCut) {
    struct TCase {
        const char* Input;
        const char* Expected;
    };
    // Names count only as a whole, so "barcode" and "xcode" keep their values although they end in
    // "code". The escaped quote in the third row does not end the token, and in the last row
    // "code" is a JSON value, not a name, and stays. Status and separators around a masked value
    // are kept.
    const TCase cases[] = {
        {"grant_type=authorization_code&code=abc%26d&client_secret=S&client_id=c\r\n",
         "grant_type=authorization_code&code=***&client_secret=***&client_id=c\r\n"},
        {"GET /cb?state=1&code=xyz HTTP/1.1\r\n", "GET /cb?state=1&code=*** HTTP/1.1\r\n"},
        {"{\"access_token\" : "
         "\"a\\\"b\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\",\"expires_in\":3600}",
         "{\"access_token\" : "
         "\"***\",\"token_type\":\"Bearer\",\"refresh_token\":\"***\",\"expires_in\":3600}"},
        {"barcode=1&xcode=2&code_verifier=v", "barcode=1&xcode=2&code_verifier=***"},
        {"{\"error\":\"code\",\"scope\":\"code=x\"}", "{\"error\":\"code\",\"scope\":\"code=x\"}"},
    };
    for (const TCase& c : cases) {
        wyn::test::ForEachSplit(c.Input, [&](const wyn::test::TSplit& aSplit) {
            // A new mask for each division, as the state left by one text would affect the next.
            detail::TwynOAuthSecretMask mask;
            std::string out;
            for (std::string_view piece : aSplit.Pieces)
                out += mask.Apply(wyn::test::TExactPiece(piece).View());
            EXPECT_EQ(out, c.Expected) << aSplit.Name;
        });
    }
}

// --- The HTTP client binds the component as its token provider ---------------------------------------

TEST_F(OAuth2Client, TheHTTPClientSendsTheTokenAndTheRefreshedOne) {
    wyn::test::HTTPTestServer resource;
    TReports reports;
    // Declared before the HTTP client, which is given its address, so it is destroyed after it.
    // The stubbed listener is enough, since this grant needs none.
    TTestOAuth2 oauth(reports);
    UseToken(oauth, "/token");
    oauth.OAuth2Options().GrantType = auth2ClientCredentials;
    FPeer->Next(R"({"expires_in":3600,"refresh_token":true})");
    TwynIdHTTP http;
    http.Authentication().Token().SetOAuth(&oauth);
    http.Authentication().Token().ReadTimeout = 20000;
    // No Start is called in this test: the request itself finds that there is no token, has the
    // component fetch one and then goes out with it.
    EXPECT_EQ(http.Get(resource.BaseURL() + "/answer?text=one"), "one");
    auto access = reports.Copy(reports.AccessTokens);
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(oauth.RefreshTimerInterval(), 1800000);

    FPeer->Next(R"({"expires_in":3600})");
    // Refreshes behind the HTTP client's back. The next request must ask the component for the
    // current token and not send a copy it kept from the first.
    oauth.Refresh(oauth.RefreshToken());
    EXPECT_EQ(http.Get(resource.BaseURL() + "/answer?text=two"), "two");
    access = reports.Copy(reports.AccessTokens);
    ASSERT_EQ(access.size(), 2u);
    EXPECT_NE(access[0], access[1]);

    auto requests = resource.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + access[0]);
    EXPECT_EQ(requests[1].Header("Authorization"), "Bearer " + access[1]);
}

// A token whose answer says it lives one second is not sent again: the next request asks anew, with the
// refresh token when one came, with a new grant otherwise.
TEST_F(OAuth2Client, TheHTTPClientAsksAgainBeforeTheTokenEnds) {
    for (const bool withRefresh : {false, true}) {
        SCOPED_TRACE(withRefresh ? "with a refresh token" : "without a refresh token");
        wyn::test::HTTPTestServer resource;
        TReports reports;
        TTestOAuth2 oauth(reports);
        UseToken(oauth, "/token");
        oauth.OAuth2Options().GrantType = auth2ClientCredentials;
        FPeer->Next(withRefresh ? R"({"expires_in":1,"refresh_token":true})" : R"({"expires_in":1})");
        TwynIdHTTP http;
        http.Authentication().Token().SetOAuth(&oauth);
        http.Authentication().Token().ReadTimeout = 20000;
        EXPECT_EQ(http.Get(resource.BaseURL() + "/answer?text=one"), "one");
        EXPECT_EQ(oauth.RefreshToken().empty(), !withRefresh);
        // Counted after the first request, so the check below sees just the token request that the
        // second one causes.
        const size_t before = FPeer->Requests("token").size();
        EXPECT_EQ(http.Get(resource.BaseURL() + "/answer?text=two"), "two");
        auto token = FPeer->Requests("token");
        ASSERT_EQ(token.size(), before + 1);
        EXPECT_EQ(token.back()["body"]["grant_type"].Text(),
                  withRefresh ? "refresh_token" : "client_credentials");
        auto access = reports.Copy(reports.AccessTokens);
        // (The mock's tokens of one second may be equal: the token requests tell the two apart.)
        ASSERT_EQ(access.size(), 2u);
        auto requests = resource.WaitForRequests(2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + access[0]);
        EXPECT_EQ(requests[1].Header("Authorization"), "Bearer " + access[1]);
    }
}

TEST_F(OAuth2Client, TheHTTPClientSendsTheTokenOfTheCodeGrantThroughTheListener) {
    wyn::test::HTTPTestServer resource;
    TReports reports;
    TReportingOAuth2 oauth(reports);
    UseToken(oauth, "/token");
    UseListener(oauth, false);
    TwynIdHTTP http;
    http.Authentication().Token().SetOAuth(&oauth);
    http.Authentication().Token().ReadTimeout = 20000;
    // Has to be in place before the Get, which starts the sign-in by itself. The authorization
    // page, the redirect and the code exchange all take place before the request reaches the
    // resource server.
    TBrowser browser(*FPeer);
    EXPECT_EQ(http.Get(resource.BaseURL() + "/answer?text=one"), "one");
    EXPECT_EQ(browser.Answer.Status, 200);
    auto access = reports.Copy(reports.AccessTokens);
    ASSERT_EQ(access.size(), 1u);
    auto requests = resource.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + access[0]);
    EXPECT_TRUE(ListenerStopped(oauth));
}

// Connects with a token that takes a while to arrive. The client has to hold back its handshake
// until the token is there, because the header cannot be added to a connection that is already
// open.
TEST_F(OAuth2Client, TheWebSocketClientConnectsOnceTheTokenHasCome) {
    WYN_REQUIRE_NODE_WS();
    ASSERT_TRUE(LoadOpenSSLOnce());
    wyn::test::NodeWSPeer ws;
    ASSERT_GT(ws.Port(), 0) << ws.Log();
    TReports reports;
    TTestOAuth2 oauth(reports);
    // The token comes in pieces: a connection made before it would carry no bearer line.
    UseToken(oauth, "/odd/slow");
    oauth.OAuth2Options().GrantType = auth2ClientCredentials;
    wyn::test::ClientProbe p;
    p.Client->SetURL(ws.URL("/oauth"));
    auto& auth = p.Client->Authentication();
    // Authentication as a whole and its token part each have a switch, and the test turns on both.
    auth.Enabled = true;
    auth.Token().Enabled = true;
    auth.Token().SetOAuth(&oauth);
    EXPECT_TRUE(p.Client->Connect(10000)) << p.ExceptionText() << ws.Log();
    EXPECT_TRUE(ws.WaitForLog("AUTHORIZATION Bearer odd-slow")) << ws.Log();
    // Exactly one line means that the peer saw a single handshake with this header, not a first
    // attempt followed by another.
    EXPECT_EQ(ws.Count("AUTHORIZATION "), 1u) << ws.Log();
    EXPECT_EQ(oauth.Starts, 0);
    p.Client->Disconnect(5000);
}

} // namespace
