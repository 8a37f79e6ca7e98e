// The client TLS handler against real servers on 127.0.0.1: openssl s_server, the Python TLS peer, and
// the library's own server handler where a test needs a server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OpenSSLHandlerTestSupport.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSSLRegistry.h"

namespace wyn {
namespace {

using test::CertFixtures;
using test::TSServer;

// Drives the client TLS handler over loopback sockets and checks what an application sees of it:
// exchanged lines, negotiated version and protocol, events, time-outs and exceptions. A test
// starts its server as a child process or on a thread, takes a prepared but unconnected handler
// from NewClient, changes its options or events, and then calls Open, which connects, builds the
// context and runs the handshake. Changes therefore have to come before Open. Failing connections
// are judged by exception class and message. Process-wide settings are changed only in a child
// process, so that they cannot leak into other tests.
WYN_DECLARE_EXCEPTION(EAppError, Exception);

// Returns a handler that is set up but not connected, so a test can still replace any of these
// settings before Open. Time-outs are in milliseconds. The default host is an IP literal, so the
// certificate is matched by address and no server name is sent unless a test sets a URI to check.
std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> NewClient(int aPort, const std::string& aHost = "127.0.0.1") {
    auto h = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    h->SetHost(aHost);
    h->SetPort(TIdPort(aPort));
    h->SetConnectTimeout(5000);
    h->SetReadTimeout(10000);
    test::TrustFixtureRoot(h->SSLOptions());
    h->SetPassThrough(false);
    return h;
}

bool Contains(const std::vector<std::string>& aList, const std::string& aItem) {
    return std::find(aList.begin(), aList.end(), aItem) != aList.end();
}

// The server process sends each line back reversed, so a correct answer proves that data was
// decrypted and encrypted in both directions and is not just an echo of the bytes sent.
TEST(OpenSSLClientHandler, TalksToATrustedServerAndAgreesOnALPN) {
    WYN_REQUIRE_FIXTURES();
    TSServer server({"-alpn", "h2,http/1.1"});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewClient(server.Port());
    h->ALPNProtocols().Add("h2");
    std::vector<std::string> status, types;
    // Kept to prove that the extended event passes the handler itself as its sender, not some
    // inner session object.
    TObject* sender = nullptr;
    h->OnStatusInfo = [&](const std::string& AMsg) { status.push_back(AMsg); };
    h->OnStatusInfoEx = [&](TObject* ASender, SSL*, int32_t, int32_t, const std::string& AType,
                            const std::string&) {
        sender = ASender;
        types.push_back(AType);
    };

    // Setting PassThrough before the connection only stores it: TLS starts with the connect.
    EXPECT_EQ(h->SSLSocket(), nullptr);
    h->Open();
    h->WriteLn("hello");
    EXPECT_EQ(h->ReadLn(), "olleh");
    EXPECT_EQ(h->GetALPNProtocol(), "h2");
    EXPECT_EQ(h->GetSSLVersion(), "TLSv1.3");
    ASSERT_NE(h->SSLSocket(), nullptr);
    ASSERT_NE(h->SSLSocket()->PeerCert(), nullptr);
    EXPECT_NE(h->SSLSocket()->PeerCert()->Subject().OneLine().find("CN=localhost"), std::string::npos);
    // A match of rfind at position 0 is a prefix test. One of the messages has to describe the
    // negotiated cipher; its position among the status messages is left open.
    EXPECT_TRUE(std::any_of(status.begin(), status.end(),
                            [](const std::string& s) { return s.rfind("Cipher: name = ", 0) == 0; }));
    EXPECT_TRUE(Contains(types, "Handshake Start"));
    EXPECT_TRUE(Contains(types, "Handshake Done"));
    EXPECT_TRUE(Contains(types, "Connect Loop"));
    EXPECT_EQ(sender, h.get());

    // Close frees the session and the context this handler built; the next connection builds anew.
    h->Close();
    EXPECT_EQ(h->SSLSocket(), nullptr);
    EXPECT_EQ(h->SSLContext(), nullptr);
    // The same handler connects a second time without being configured again: its settings survive
    // Close, only the session and the context are rebuilt.
    h->Open();
    h->WriteLn("again");
    EXPECT_EQ(h->ReadLn(), "niaga");
    h->Close();
}

// One row of the trust table. WrongNameServer picks the server's certificate, Trust the client's
// root file, URIToCheck the name to match, and Verify false empties the verify mode. Reason is
// read only for rows whose Works is false.
struct TTrustCase {
    const char* Name;
    bool WrongNameServer; // the server shows a certificate for other.example only
    enum { Root, OtherRoot, PlatformRoots } Trust;
    const char* URIToCheck;
    bool Verify;
    bool Works;
    const char* Reason; // OpenSSL's reason, named in the failure
};

const TTrustCase kTrustCases[] = {
    {"address named in the certificate", false, TTrustCase::Root, "", true, true, ""},
    {"name of the URL being requested", false, TTrustCase::Root, "https://localhost:1/v1/x", true, true, ""},
    {"untrusted root", false, TTrustCase::OtherRoot, "", true, false,
     "unable to get local issuer certificate"},
    {"platform roots only", false, TTrustCase::PlatformRoots, "", true, false,
     "unable to get local issuer certificate"},
    {"trusted, issued for another name", true, TTrustCase::Root, "", true, false, "IP address mismatch"},
    {"URL names another host than the certificate", false, TTrustCase::Root, "https://other.example/", true,
     false, "hostname mismatch"},
    {"certificate issued for the URL's host", true, TTrustCase::Root, "https://other.example/v1", true, true,
     ""},
    {"verification off", true, TTrustCase::OtherRoot, "", false, true, ""},
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failing
// case would be shown as raw bytes.
void PrintTo(const TTrustCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

// A suite of its own because gtest requires all tests of one suite to use the same fixture class,
// and the other tests here use plain TEST.
class OpenSSLClientTrust : public ::testing::TestWithParam<TTrustCase> {};

TEST_P(OpenSSLClientTrust, ChecksTheChainAndTheHostName) {
    WYN_REQUIRE_FIXTURES();
    const TTrustCase& c = GetParam();
    // The second certificate is made on demand, so a failure to make it is reported here instead
    // of as a server that will not start.
    ASSERT_EQ(test::WrongNameCert().Error, "");
    std::unique_ptr<TSServer> server =
        c.WrongNameServer ? std::make_unique<TSServer>(std::vector<std::string>{}, test::WrongNameCert().Cert,
                                                       test::WrongNameCert().Key)
                          : std::make_unique<TSServer>(std::vector<std::string>{});
    ASSERT_TRUE(server->Started()) << server->Log();
    auto h = NewClient(server->Port());
    h->SetURIToCheck(c.URIToCheck);
    // The root file has to be changed before Open, which loads it into the context. Clearing it
    // leaves only the platform's roots, and the fixture root is not among them.
    if (c.Trust == TTrustCase::OtherRoot) h->SSLOptions().RootCertFile = CertFixtures().OtherRootCert;
    if (c.Trust == TTrustCase::PlatformRoots) h->SSLOptions().RootCertFile.clear();
    // An empty verify mode turns off both the chain check and the name check: the row using it has
    // an untrusted root and a wrong name together and must still connect.
    if (!c.Verify) h->SSLOptions().VerifyMode = {};
    if (c.Works) {
        ASSERT_NO_THROW(h->Open());
        h->WriteLn("abc");
        EXPECT_EQ(h->ReadLn(), "cba");
        h->Close();
        return;
    }
    try {
        h->Open();
        // FAIL records the failure and returns from the test function; it is no exception that the
        // handler below could catch.
        FAIL() << "connected";
    } catch (const EIdOpenSSLError& e) {
        EXPECT_EQ(e.Message().rfind("Error connecting with SSL.", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
        // The parentheses belong to the searched text, so the reason has to appear whole and not
        // merely as part of a longer one.
        EXPECT_NE(e.Message().find(std::string("(") + c.Reason + ")"), std::string::npos) << e.Message();
    }
    // A refused handshake must leave nothing half open: the socket is closed and the context built
    // for this attempt is gone, just as after Close.
    EXPECT_FALSE(h->Connected());
    EXPECT_EQ(h->SSLContext(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSSLClientTrust, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TTrustCase>& info) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // so "trusted, issued for another name" becomes
                             // "trusted__issued_for_another_name". Names must stay distinct after
                             // this replacement, or the suite cannot be registered.
                             std::string n = info.param.Name;
                             std::replace_if(
                                 n.begin(), n.end(), [](char ch) { return !isalnum(uint8_t(ch)); }, '_');
                             return n;
                         });

// Client is the exact set of versions the handler may use, in contrast to the later test where one
// named version stands for a minimum.
struct TVersionCase {
    TIdSSLVersions Client;
    const char* ServerFlag; // "" for a server that speaks TLS 1.2 and 1.3
    const char* Negotiated; // "" when the handshake must fail
};

// The first two rows face a server that speaks both versions, so the result shows the client's own
// limit. The last two have no version in common with their server and must fail.
TEST(OpenSSLClientHandler, NegotiatesOnlyTheVersionsItIsLimitedTo) {
    WYN_REQUIRE_FIXTURES();
    const TVersionCase cases[] = {
        {{sslvTLSv1_2}, "", "TLSv1.2"},
        {{sslvTLSv1_3}, "", "TLSv1.3"},
        {{sslvTLSv1_2, sslvTLSv1_3}, "-tls1_2", "TLSv1.2"},
        {{sslvTLSv1_3}, "-tls1_2", ""},
        {{sslvTLSv1_2}, "-tls1_3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("server ") + c.ServerFlag + " expecting " + c.Negotiated);
        std::vector<std::string> args;
        // An empty flag must not be passed on: the server program would receive an empty argument
        // instead of none.
        if (*c.ServerFlag) args.push_back(c.ServerFlag);
        TSServer server(args);
        ASSERT_TRUE(server.Started()) << server.Log();
        auto h = NewClient(server.Port());
        h->SSLOptions().SetSSLVersions(c.Client);
        if (*c.Negotiated) {
            h->Open();
            EXPECT_EQ(h->GetSSLVersion(), c.Negotiated);
            // A single letter reads the same reversed, so the answer equals what was sent.
            h->WriteLn("v");
            EXPECT_EQ(h->ReadLn(), "v");
            h->Close();
        } else {
            EXPECT_THROW(h->Open(), EIdOpenSSLError);
        }
    }
}

// ApplyTLSVersion takes the version as a floor: tls1_2 still reaches a server limited to TLS 1.3,
// while tls1_3 cannot reach one limited to TLS 1.2. An undefined version behaves like tls1_2.
TEST(OpenSSLClientHandler, ANamedVersionAlsoAllowsNewerOnesAndTheFloorIsTLS12) {
    WYN_REQUIRE_FIXTURES();
    struct {
        TwsTLSVersions Version;
        const char* ServerFlag;
        const char* Negotiated; // "": the handshake fails
    } cases[] = {
        {tls1_2, "-tls1_3", "TLSv1.3"},
        {tlsUndefined, "-tls1_3", "TLSv1.3"},
        {tlsUndefined, "-tls1_2", "TLSv1.2"},
        {tls1_3, "-tls1_2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("version ") + std::to_string(int(c.Version)) + " server " + c.ServerFlag);
        TSServer server({c.ServerFlag});
        ASSERT_TRUE(server.Started()) << server.Log();
        auto h = NewClient(server.Port());
        ApplyTLSVersion(h->SSLOptions(), c.Version);
        if (!*c.Negotiated) {
            EXPECT_THROW(h->Open(), EIdOpenSSLError);
            continue;
        }
        h->Open();
        EXPECT_EQ(h->GetSSLVersion(), c.Negotiated);
        // Nothing older than TLS 1.2 is ever offered unless the settings name it.
        ASSERT_NE(h->SSLContext(), nullptr);
        // This control call is what the macro SSL_CTX_get_min_proto_version stands for. The tls1_3
        // row has left the loop body by now, so TLS 1.2 is the right floor for the rows that get
        // here. It must be read before Close, which frees the context.
        EXPECT_EQ(SSL_CTX_ctrl(h->SSLContext()->Context(), SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr),
                  TLS1_2_VERSION);
        h->WriteLn("v");
        EXPECT_EQ(h->ReadLn(), "v");
        h->Close();
    }
}

TEST(OpenSSLClientHandler, SendsTheServerNameOnlyForHostNames) {
    WYN_REQUIRE_FIXTURES();
    struct {
        const char* Host;
        const char* URIToCheck;
        const char* SNI; // nullptr: none sent
    } cases[] = {
        {"localhost", "", "localhost"},
        {"127.0.0.1", "", nullptr},
        {"127.0.0.1", "https://localhost/v1/models", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Host) + " " + c.URIToCheck);
        test::PeerProcess peer(test::TLSPeerCommand(
            {"server", "--cert", CertFixtures().Chain, "--key", CertFixtures().LeafKey}));
        int port = peer.WaitForPort("PORT ");
        ASSERT_NE(port, 0) << peer.Log();
        auto h = NewClient(port, c.Host);
        h->SetURIToCheck(c.URIToCheck);
        h->Open();
        h->WriteLn("abc");
        EXPECT_EQ(h->ReadLn(), "ABC");
        h->Close();
        // The peer's report is JSON text. Waiting for its closing brace makes sure that the whole
        // report has arrived before it is searched.
        ASSERT_TRUE(peer.WaitForLog("}")) << peer.Log();
        std::string report = peer.Log();
        // A missing name is the bare word null in the report, not a string, so that case is
        // searched for as text instead of being read as a field.
        if (c.SNI)
            EXPECT_EQ(test::JsonField(report, "sni"), c.SNI) << report;
        else
            EXPECT_NE(report.find("\"sni\": null"), std::string::npos) << report;
    }
}

// A reset belongs to the connection and not to TLS, so callers must get the socket error with its
// code rather than an OpenSSL error.
TEST(OpenSSLClientHandler, ReportsAResetConnectionAsTheSocketLayersError) {
    WYN_REQUIRE_FIXTURES();
    test::PeerProcess peer(test::TLSPeerCommand(
        {"server", "--cert", CertFixtures().Chain, "--key", CertFixtures().LeafKey, "--reset"}));
    int port = peer.WaitForPort("PORT ");
    ASSERT_NE(port, 0) << peer.Log();
    auto h = NewClient(port);
    h->Open();
    // Waits until the peer says it has reset the connection, so that the read below meets the
    // reset instead of racing it.
    ASSERT_TRUE(peer.WaitForLog("\"reset\": true")) << peer.Log();
    try {
        h->ReadLn();
        FAIL() << "read after a reset";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAECONNRESET) << e.Message();
    }
}

TEST(OpenSSLClientHandler, ReadableCountsDecryptedBytesWaitingInsideOpenSSL) {
    WYN_REQUIRE_FIXTURES();
    TSServer server({});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewClient(server.Port());
    // With a receive buffer of 4 bytes, one read from OpenSSL takes only the first 4 bytes of the
    // answer's record and leaves the others behind.
    h->SetRecvBufferSize(4);
    h->Open();
    h->WriteLn("abcdefghij");
    ASSERT_TRUE(h->CheckForDataOnSource(10000));
    EXPECT_EQ(h->InputBuffer().Size(), 4u);
    // The rest of the record sits decrypted inside OpenSSL, not on the socket.
    EXPECT_TRUE(h->Readable(0));
    // ReadLn has to go on collecting small pieces from OpenSSL until the line end, although the
    // socket itself may have nothing more to report.
    EXPECT_EQ(h->ReadLn(), "jihgfedcba");
    h->Close();
}

TEST(OpenSSLClientHandler, WaitsForTheSocketAgainAfterRecordsWithoutData) {
    WYN_REQUIRE_FIXTURES();
    // A TLS 1.3 server sends session tickets after the handshake: records without application data.
    TSServer server({"-tls1_3"});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewClient(server.Port());
    h->SetReadTimeout(0); // no limit: the socket's time-out inside OpenSSL is then the long default
    h->Open();
    // Without a line to answer, no data comes: the check must say so, not block inside OpenSSL.
    EXPECT_FALSE(h->CheckForDataOnSource(300));
    h->WriteLn("still here");
    EXPECT_EQ(h->ReadLn(), "ereh llits");
    h->Close();
}

// The socket becomes readable, but OpenSSL cannot deliver anything until the record is complete:
// 10 of 64 bytes are there and 54 never come. The read time-out must hold inside OpenSSL too.
TEST(OpenSSLClientHandler, ReadThatStopsInsideARecordTimesOut) {
    WYN_REQUIRE_FIXTURES();
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    server.Init();
    std::atomic<bool> clientDone{false};
    test::TServerThread thread([&] {
        std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
            server.Accept(&listener.Binding(), nullptr, nullptr));
        peer->SetPassThrough(false);
        // The header of a 64-byte application record, and only 10 bytes of it.
        TIdBytes partial = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // Sending through the binding goes past OpenSSL, so these bytes reach the client exactly
        // as written instead of being wrapped in a record of their own.
        peer->Binding()->Send(partial);
        // The connection has to stay open until the client has timed out; closing earlier would
        // end the read for another reason. The limit of 30 s keeps the thread from waiting
        // forever.
        test::WaitUntil([&] { return clientDone.load(); }, std::chrono::seconds(30));
        peer->Close();
    });
    auto h = NewClient(listener.Port());
    h->SetReadTimeout(500);
    h->Open();
    EXPECT_THROW(h->ReadLn(), EIdReadTimeout);
    // Set before Join: the server thread waits for this flag, and joining first would hold the
    // test until that wait runs out.
    clientDone = true;
    EXPECT_EQ(thread.Join(), "");
}

TEST(OpenSSLClientHandler, AHandshakeThatGetsNoAnswerSaysItTimedOut) {
    WYN_REQUIRE_FIXTURES();
    // Listening, never accepting: the connection stands, the server's hello never comes.
    test::TLoopbackListener listener;
    auto h = NewClient(listener.Port());
    // The system completes the TCP connect from the listen backlog, so the connect time-out never
    // applies; it is the read time-out that limits the handshake.
    h->SetReadTimeout(300);
    try {
        h->Open();
        FAIL() << "connected";
    } catch (const EIdOSSLConnectError& e) {
        EXPECT_EQ(e.Message(), "Error connecting with SSL.\r\nThe TLS handshake timed out.");
    }
}

TEST(OpenSSLClientHandler, WithoutAReadTimeOutASilentServerStillEndsTheRead) {
    WYN_REQUIRE_FIXTURES();
    TSServer server({});
    ASSERT_TRUE(server.Started()) << server.Log();
    auto h = NewClient(server.Port());
    h->SetReadTimeout(0);
    // A read time-out of 0 sets no limit of its own, so this default is what ends the wait. It is
    // shortened to keep the test quick.
    h->SetDefaultTLSTimeout(300);
    h->Open();
    auto started = std::chrono::steady_clock::now();
    // Nothing was sent, so the echo server says nothing: the wait for the socket is bounded too.
    EXPECT_THROW(h->ReadLn(), EIdReadTimeout);
    // The bound is far above 300 ms to allow for slow machines, yet still shows that the wait
    // ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    h->Close();
}

TEST(OpenSSLClientHandler, AWriteToAPeerThatStoppedReadingTimesOut) {
    WYN_REQUIRE_FIXTURES();
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    server.Init();
    std::atomic<bool> clientDone{false};
    test::TServerThread thread([&] {
        std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
            server.Accept(&listener.Binding(), nullptr, nullptr));
        peer->SetPassThrough(false);
        // Reads nothing more: the client's writes fill both socket buffers.
        test::WaitUntil([&] { return clientDone.load(); }, std::chrono::seconds(30));
        peer->Close();
    });
    auto h = NewClient(listener.Port());
    // There is no separate write time-out here: the read time-out also limits how long a blocked
    // write may wait.
    h->SetReadTimeout(500);
    h->Open();
    // One block is 1 MiB and up to 512 are written. That is far more than the socket buffers hold,
    // so some Write has to block when the peer does not read.
    TIdBytes block(1 << 20, 'x');
    auto started = std::chrono::steady_clock::now();
    try {
        for (int i = 0; i < 512; ++i)
            h->Write(block);
        FAIL() << "512 MiB went to a peer that reads nothing";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAETIMEDOUT) << e.Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    clientDone = true;
    EXPECT_EQ(thread.Join(), "");
}

// Two threads meet here: each waits (up to 10 s) until the other has come in too.
class TRendezvous {
public:
    // Counts the caller in, wakes the other one and waits for the count to reach 2. The second
    // caller finds the condition already true and returns at once; a lone caller gets false after
    // 10 s. The count never goes down, so one object serves for one meeting only.
    bool Meet() {
        std::unique_lock<std::mutex> lock(FLock);
        ++FInside;
        FChanged.notify_all();
        return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FInside >= 2; });
    }

private:
    // Guards FInside. The wait releases it, which is what lets the second thread come in.
    std::mutex FLock;
    std::condition_variable FChanged;
    int FInside = 0;
};

TEST(OpenSSLClientHandler, ApplicationEventsOfTwoConnectionsRunAtTheSameTime) {
    WYN_REQUIRE_FIXTURES();
    // Each case arms a handler so that its event's first call waits for the other connection's; with
    // the events under a process-wide lock the second could never come in.
    const struct {
        const char* Name;
        // Installs the event on a handler. The second argument is to be called from inside that
        // event.
        std::function<void(TIdSSLIOHandlerSocketOpenSSL&, std::function<void()>)> Arm;
        // False when building the context is enough to raise the event: the pass phrase is asked
        // for while the key is loaded, before any connection exists.
        bool Connects;
    } cases[] = {
        {"verify",
         [](TIdSSLIOHandlerSocketOpenSSL& h, std::function<void()> meet) {
             h.OnVerifyPeer = [meet](TIdX509*, bool AOk, int32_t, int32_t) {
                 meet();
                 return AOk;
             };
         },
         true},
        {"status",
         [](TIdSSLIOHandlerSocketOpenSSL& h, std::function<void()> meet) {
             h.OnStatusInfo = [meet](const std::string&) { meet(); };
         },
         true},
        {"password",
         [](TIdSSLIOHandlerSocketOpenSSL& h, std::function<void()> meet) {
             // An encrypted key is needed here; with a plain one OpenSSL would never ask for a
             // pass phrase and the event would not run.
             h.SSLOptions().CertFile = CertFixtures().LeafCert;
             h.SSLOptions().KeyFile = CertFixtures().LeafEncKey;
             h.OnGetPassword = [meet](std::string& APassword) {
                 meet();
                 APassword = test::TCertFixtures::LeafKeyPass;
             };
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRendezvous rendezvous;
        std::atomic<int> met{0}, missed{0};
        std::vector<std::unique_ptr<TSServer>> servers;
        std::vector<std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL>> clients;
        for (int i = 0; i < 2; ++i) {
            // Each client gets its own server process. s_server handles one connection at a time,
            // so with a shared one the second handshake would wait for the first and the two could
            // never meet.
            servers.push_back(std::make_unique<TSServer>(std::vector<std::string>{}));
            ASSERT_TRUE(servers.back()->Started()) << servers.back()->Log();
            clients.push_back(NewClient(servers.back()->Port()));
            // Shared ownership, because the event's closure is copied into the handler and
            // outlives this pass of the loop. exchange returns the old value, so just the first
            // call goes to the meeting; verify and status events come several times per handshake
            // and would push the count past 2.
            auto first = std::make_shared<std::atomic<bool>>(true);
            c.Arm(*clients.back(), [&, first] {
                if (!first->exchange(false)) return;
                (rendezvous.Meet() ? met : missed)++;
            });
        }
        // Sized before the threads start, so that each writes only its own element and no lock is
        // needed; the elements are read after the joins.
        std::vector<std::string> errors(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // An exception that leaves a thread's function ends the process, so it is kept as
                // text and compared on the test's thread.
                try {
                    if (c.Connects) {
                        clients[size_t(i)]->Open();
                        clients[size_t(i)]->Close();
                    } else {
                        clients[size_t(i)]->PrepareContext();
                    }
                } catch (const std::exception& e) {
                    errors[size_t(i)] = e.what();
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1], "");
        EXPECT_EQ(met.load(), 2);
        EXPECT_EQ(missed.load(), 0);
    }
}

struct TEventFailure {
    const char* Name;
    std::function<void(TIdSSLIOHandlerSocketOpenSSL&)> Arm;
};

// An exception must not unwind through OpenSSL's C frames. It has to be held while the callback
// returns and be raised again from Open with its own class, which the catch of EAppError proves.
TEST(OpenSSLClientHandler, RaisesWhatItsEventsRaisedAfterOpenSSLReturns) {
    WYN_REQUIRE_FIXTURES();
    const TEventFailure cases[] = {
        {"verify",
         [](TIdSSLIOHandlerSocketOpenSSL& h) {
             // The return type is spelled out because a lambda that only throws would be deduced
             // to return void, which does not fit the event.
             h.OnVerifyPeer = [](TIdX509*, bool, int32_t, int32_t) -> bool {
                 throw EAppError("verify event failed");
             };
         }},
        {"status",
         [](TIdSSLIOHandlerSocketOpenSSL& h) {
             h.OnStatusInfo = [](const std::string&) { throw EAppError("status event failed"); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSServer server({});
        ASSERT_TRUE(server.Started()) << server.Log();
        auto h = NewClient(server.Port());
        c.Arm(*h);
        try {
            h->Open();
            FAIL() << "connected";
        } catch (const EAppError& e) {
            EXPECT_NE(e.Message().find("event failed"), std::string::npos);
        }
        EXPECT_FALSE(h->Connected());
    }
}

TEST(OpenSSLClientHandler, VerifyEventDecidesWithOpenSSLsVerdictAtHand) {
    WYN_REQUIRE_FIXTURES();
    TSServer server({});
    ASSERT_TRUE(server.Started()) << server.Log();
    // Trusting another root: OpenSSL says no at some depth; the event's yes still lets the handshake on.
    auto h = NewClient(server.Port());
    h->SSLOptions().RootCertFile = CertFixtures().OtherRootCert;
    std::vector<bool> verdicts;
    h->OnVerifyPeer = [&](TIdX509* ACertificate, bool AOk, int32_t, int32_t) {
        EXPECT_NE(ACertificate, nullptr);
        verdicts.push_back(AOk);
        return true;
    };
    h->Open();
    h->WriteLn("ok");
    EXPECT_EQ(h->ReadLn(), "ko");
    h->Close();
    // At least one refusal must have been seen; otherwise the connection would have worked without
    // the event and proved nothing about its answer.
    EXPECT_TRUE(std::find(verdicts.begin(), verdicts.end(), false) != verdicts.end());
}

TEST(OpenSSLClientHandler, TurnsTLSOffAndKeepsTheConnection) {
    WYN_REQUIRE_FIXTURES();
    test::TLoopbackListener listener;
    TIdServerIOHandlerSSLOpenSSL server;
    test::ServeFixtureLeaf(server.SSLOptions());
    server.Init();
    // Written by the server thread and read here only after Join, which is why it needs no lock.
    std::string serverSaw;
    test::TServerThread thread([&] {
        std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> peer(
            server.Accept(&listener.Binding(), nullptr, nullptr));
        peer->SetReadTimeout(10000);
        peer->SetPassThrough(false);
        serverSaw = peer->ReadLn();
        // Both sides leave TLS at an agreed point: bytes sent in the clear while this side still reads
        // records would be taken as a record.
        peer->WriteLn("switch");
        peer->SetPassThrough(true);
        serverSaw += "|" + peer->ReadLn();
        peer->WriteLn("plain answer");
        peer->Close();
    });
    auto h = NewClient(listener.Port());
    h->Open();
    h->WriteLn("over TLS");
    EXPECT_EQ(h->ReadLn(), "switch");
    // The client leaves TLS only after it has read the agreed line, the last one the server
    // encrypts. The line sent next must reach the server unencrypted over the same socket.
    h->SetPassThrough(true);
    h->WriteLn("in the clear");
    EXPECT_EQ(h->ReadLn(), "plain answer");
    EXPECT_EQ(thread.Join(), "");
    EXPECT_EQ(serverSaw, "over TLS|in the clear");
}

TEST(OpenSSLClientHandler, WithoutALibraryOnlyPlainConnectionsWork) {
    // The library folder and the loaded library belong to the whole process, so the failing load
    // is tried in a child and the results come back as one string.
    std::string result = test::InChild([] {
        SetOpenSSLLibraryFolder("/nonexistent-wyn-openssl");
        test::TLoopbackListener listener; // the backlog takes the connections; nobody needs to accept
        std::string out;
        // Never told to leave PassThrough, so it connects as a plain socket and must not need the
        // library at all.
        TIdSSLIOHandlerSocketOpenSSL plain;
        plain.SetHost("127.0.0.1");
        plain.SetPort(TIdPort(listener.Port()));
        plain.Open();
        out += plain.Connected() ? "plain connected;" : "plain not connected;";
        plain.Close();
        TIdSSLIOHandlerSocketOpenSSL tls;
        tls.SetHost("127.0.0.1");
        tls.SetPort(TIdPort(listener.Port()));
        tls.SetPassThrough(false);
        try {
            tls.Open();
            out += "tls connected";
        } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
            // The message continues after a carriage return with details that depend on the
            // machine; only its first line is compared.
            out += e.Message().substr(0, e.Message().find('\r'));
        }
        return out;
    });
    EXPECT_EQ(result, "plain connected;Could not load SSL library.");
}

TEST(OpenSSLClientHandler, IsRegisteredUnderItsProductName) {
    TIdSSLRegEntry entry;
    ASSERT_TRUE(FindSSL("OpenSSL", entry));
    // The registry's factories return raw pointers that the caller owns. The casts check that the
    // entry makes this library's classes and not merely something with the same base.
    std::unique_ptr<TIdSSLIOHandlerSocketBase> client(entry.MakeClient(nullptr));
    std::unique_ptr<TIdServerIOHandlerSSLBase> server(entry.MakeServer(nullptr));
    EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(client.get()), nullptr);
    EXPECT_NE(dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(server.get()), nullptr);
    std::unique_ptr<TIdIOHandler> byName(MakeIOHandler("TIdSSLIOHandlerSocketOpenSSL"));
    EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(byName.get()), nullptr);
}

} // namespace
} // namespace wyn
