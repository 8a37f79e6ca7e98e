// The server and client bases: connection cache, delayed freeing, the client's kept connection, the API
// class check, and Assign of every option group.
#include "websocket/wynWebSocket_Component_Bases.h"

#include <gtest/gtest.h>

#include <chrono>

#include "FakeWSConnection.h"
#include "platform/rtl/Threads.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;
using test::FakeWSConnection;

// Fills in the abstract members with empty bodies, so a server can be created without a network
// and the tests exercise only what the base itself does. A test that needs broadcasting, list
// locking or heartbeats to have an effect can't use this class.
class TestServer : public TwynWSComponent_Server {
public:
    using TwynWSComponent_Server::TwynWSComponent_Server;
    void Broadcast(const std::string&) override {}
    void Broadcast(TStream*) override {}
    void WriteData(TwynWSConnection*, const std::string&) override {}
    void WriteData(TwynWSConnection*, TStream*) override {}
    void LockList() override {}
    void UnLockList() override {}
    void DoHeartBeatTimeoutTimer(TObject*) override {}
    void DoHeartBeatTimeoutException(TObject*, const Exception&) override {}
    void DoHeartBeatTimer(TObject*) override {}
    void DoHeartBeatException(TObject*, const Exception&) override {}
    void DoWatchDogException(TObject*, const Exception&) override {}
};

// The client counterpart: it never connects, so Active is fixed at false, and the one override
// with an effect is SetURL, which keeps what the base hands it.
class TestClient : public TwynWSComponent_Client_Indy {
public:
    using TwynWSComponent_Client_Indy::TwynWSComponent_Client_Indy;
    // Written only by SetURL, so a value here proves that the base called the setter.
    std::string LastURL;
    bool Active() override { return false; }
    void SetURL(const std::string& Value) override { LastURL = Value; }
    void WriteData(const std::string&, int32_t) override {}
    void WriteData(TStream*, int32_t) override {}
    std::string WriteAndWaitData(const std::string&, int32_t) override { return {}; }
    void DoHeartBeatTimeoutTimer(TObject*) override {}
    void DoHeartBeatTimeoutException(TObject*, const Exception&) override {}
    void DoHeartBeatTimer(TObject*) override {}
    void DoHeartBeatException(TObject*, const Exception&) override {}
    void DoWatchDogException(TObject*, const Exception&) override {}
};

// Builds a component without an owner, so the FreeDeleter handle alone decides when it ends.
// Events are set to neNoSync first; the tests rely on this, because they check the effect of a
// handler on the line after the notification, without pumping the main thread.
template <class T> std::unique_ptr<T, FreeDeleter> Make() {
    std::unique_ptr<T, FreeDeleter> c(new T(nullptr));
    c->SetNotifyEvents(neNoSync);
    return c;
}

// Runs the same life of a connection twice, with delayed freeing off and on. In both passes the
// connection leaves the cache at the disconnect; only the moment its last reference goes differs.
TEST(WSServerBase, CacheAndDelayedFreeing) {
    for (bool delayed : {false, true}) {
        SCOPED_TRACE(delayed);
        auto server = Make<TestServer>();
        server->Optimizations().ConnectionsFree().Enabled = delayed;
        server->Optimizations().ConnectionsFree().Interval = 1;
        server->StartConnectionsFree();
        // Starts as true so that a handler that never runs fails the test too: only a call that
        // finds the connection not yet freed can clear it.
        bool freedInEvent = true;
        server->OnDisconnect = [&](TwynWSConnection* c, int32_t) { freedInEvent = c->Freed(); };
        auto conn = NewWSConnection<FakeWSConnection>();
        // A weak reference shows when the last owner lets go without being an owner itself.
        std::weak_ptr<FakeWSConnection> watch = conn;
        const std::string guid = conn->Guid();
        server->DoNotifyConnect(conn.get());
        EXPECT_EQ(server->GetConnection(guid).get(), conn.get());
        server->DoNotifyDisconnect(conn.get());
        // Drops the test's own reference, so whatever still keeps the connection alive from here
        // on is the server.
        conn.reset();
        EXPECT_FALSE(freedInEvent);
        EXPECT_EQ(server->GetConnection(guid), nullptr);
        if (!delayed) {
            EXPECT_TRUE(watch.expired());
            continue;
        }
        // Still waiting, disconnected, until the timer's next tick.
        auto waiting = watch.lock();
        // Stops this pass if the connection is already gone, since the next line goes through the
        // pointer.
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(waiting->Disconnected());
        // The lock above is an owner as well. If it were kept, the weak reference could not expire
        // and the wait below would run into its 5 seconds.
        waiting.reset();
        EXPECT_EQ(server->PendingFrees(), 1u);
        EXPECT_TRUE(PumpMainThreadUntil([&] { return watch.expired(); }, 5s));
    }
}

// A server whose events go to the main thread, which runs no event loop here: the sweep still lets go of
// its connections, on its own timer.
TEST(WSServerBase, ConnectionsFreeSweepsWithoutTheMainThread) {
    // Make sets neNoSync, so the mode is changed back to asynchronous delivery before the timer
    // starts.
    auto server = Make<TestServer>();
    server->SetNotifyEvents(neAsynchronous);
    server->Optimizations().ConnectionsFree().Interval = 1;
    server->StartConnectionsFree();
    auto conn = NewWSConnection<FakeWSConnection>();
    std::weak_ptr<FakeWSConnection> watch = conn;
    // Hands the connection to the delayed freeing directly, without a disconnect notification, so
    // no event takes part in this test.
    server->FreeConnection(conn.get());
    conn.reset();
    EXPECT_EQ(server->PendingFrees(), 1u);
    // Waits without pumping the main thread, unlike the test above. A sweep that was queued for
    // the main thread would never run here, and the wait would time out.
    EXPECT_TRUE(test::WaitUntil([&] { return watch.expired(); }, 5s));
    // Read straight after the expiry with no second wait, so the sweep has to take the entry off
    // the count before it drops the last reference.
    EXPECT_EQ(server->PendingFrees(), 0u);
}

// The interval is given in seconds and the timer holds milliseconds, so 30 becomes 30000. A second
// start with 5 leaves the existing timer as it is; had it been set up again, the value would be
// 5000.
TEST(WSServerBase, ConnectionsFreeIntervalIsTakenOnce) {
    auto server = Make<TestServer>();
    server->Optimizations().ConnectionsFree().Interval = 30;
    server->StartConnectionsFree();
    server->Optimizations().ConnectionsFree().Interval = 5;
    server->StartConnectionsFree();
    ASSERT_NE(server->ConnectionsFreeTimer(), nullptr);
    EXPECT_EQ(server->ConnectionsFreeTimer()->Interval(), 30000);
}

TEST(WSServerBase, UnknownProtocolAndHttpRequests) {
    auto server = Make<TestServer>();
    auto conn = NewWSConnection<FakeWSConnection>();
    // Without a handler the answer is a refusal. The handler assigned next changes it through its
    // reference parameter.
    EXPECT_FALSE(server->DoUnknownProtocol(conn.get()));
    server->OnUnknownProtocol = [](TwynWSConnection*, bool& accept) { accept = true; };
    EXPECT_TRUE(server->DoUnknownProtocol(conn.get()));

    TwynHTTPResponse response;
    // With no API registered nobody takes the request, and the null body stream is accepted.
    EXPECT_FALSE(server->DoHTTPRequestApi("GET", "/x", response, nullptr, ""));
    // Echoes every part of the request into the answer, so one comparison covers them all: POST,
    // /api, a=1 and the body stream's text give "POST /api?a=1 payload".
    struct Api : TwynWSAPI_server {
        using TwynWSAPI_server::TwynWSAPI_server;
        bool DoHTTPRequest(const TwynHTTPRequest& r, TwynHTTPResponse& out) override {
            out.Code = 200;
            out.Content = r.Method + " " + r.Document + "?" + r.QueryParams + " " + r.Content;
            return true;
        }
    } api(nullptr);
    server->RegisterAPI(&api);
    TStringStream body("payload");
    EXPECT_TRUE(server->DoHTTPRequestApi("POST", "/api", response, &body, "a=1"));
    EXPECT_EQ(response.Content, "POST /api?a=1 payload");
    // The API object is a local declared after the server and so is destroyed before it; it is
    // taken off the server while both still exist.
    server->UnRegisterAPI(&api);
}

// The client holds on to the connection that closed last. A second disconnect replaces the first
// connection, and the end of the client releases the one that is left.
TEST(WSClientBase, KeepsExactlyOneClosedConnectionInNoSync) {
    std::weak_ptr<FakeWSConnection> first, second;
    {
        auto client = Make<TestClient>();
        EXPECT_TRUE(client->FreeConnectionOnDestroy());
        auto a = NewWSConnection<FakeWSConnection>();
        auto b = NewWSConnection<FakeWSConnection>();
        first = a;
        second = b;
        client->DoNotifyDisconnect(a.get());
        a.reset();
        auto kept = first.lock();
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->Freed());
        // Gives up the temporary lock; otherwise the first connection would outlive its
        // replacement and the expiry check below would fail.
        kept.reset();
        // The single place for a closed connection now passes from the first to the second, which
        // must free the first at once.
        client->DoNotifyDisconnect(b.get());
        b.reset();
        EXPECT_TRUE(first.expired());
        ASSERT_FALSE(second.expired());
        EXPECT_EQ(client->DelayedFreeConnection(), second.lock().get());
        // The flag follows the notify mode: true under neNoSync, false once events are
        // asynchronous. The switch does not release the connection already held.
        client->SetNotifyEvents(neAsynchronous);
        EXPECT_FALSE(client->FreeConnectionOnDestroy());
    }
    // The client ended with the block above, and its reference was the last one.
    EXPECT_TRUE(second.expired());
}

TEST(WSClientBase, OnlyClientSideApiObjects) {
    auto client = Make<TestClient>();
    // An object of the common API type, belonging to neither the server nor the client side, which
    // is what the class check must turn away.
    TwynWSAPI plain(nullptr);
    // Registering and unregistering make the same check and raise the same message, so one loop
    // covers both calls.
    for (auto call : {0, 1}) {
        try {
            if (call == 0)
                client->RegisterAPI(&plain);
            else
                client->UnRegisterAPI(&plain);
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Error API: TwynWSAPI not supported.");
        }
    }
    struct UrlApi : TwynWSAPI_client {
        using TwynWSAPI_client::TwynWSAPI_client;
        std::string GetURL() override { return "wss://127.0.0.1/feed"; }
    };
    // Created on the heap because it has to outlive the client and is then freed by hand; without
    // an owner nothing else would do it.
    auto* api = new UrlApi(nullptr);
    client->RegisterAPI(api);
    EXPECT_EQ(client->API(), api);
    EXPECT_EQ(api->Client(), client.get());
    // Registering an API that names a URL passes that URL on to the client through SetURL.
    EXPECT_EQ(client->LastURL, "wss://127.0.0.1/feed");
    // The API hears of its client's end and keeps no dangling reference.
    client.reset();
    EXPECT_EQ(api->Client(), nullptr);
    TObject::Free(api);
}

// Returns the names as one string, so an exact comparison also catches a name listed twice. No
// registered protocol gives an empty string.
std::string ProtocolsOf(TwynWSComponent& aComponent) {
    std::string list;
    aComponent.GetProtocolsList(list);
    return list;
}

// The object forms of RegisterProtocol on one side (TComp, with another component of the same side and
// one of the other side): attach, route, move, ignore the wrong side, detach, and both lifetimes.
template <class TComp, class TOther, class TProto, class TSide>
void CheckProtocolAttach(TSide* (TProto::*aSide)() const) {
    // The getter comes in as a member pointer because it is called Server on one side and Client
    // on the other; that lets one body check both.
    auto a = Make<TComp>();
    auto b = Make<TComp>();
    auto other = Make<TOther>();
    auto* p = new TProto(nullptr, "chat");
    // Separate counters for the protocol object and the component show which of the two received
    // an event, not only that one did.
    int connects = 0, componentConnects = 0, disconnects = 0, componentDisconnects = 0;
    p->OnConnect = [&](TwynWSConnection*) { ++connects; };
    a->OnConnect = [&](TwynWSConnection*) { ++componentConnects; };
    p->OnDisconnect = [&](TwynWSConnection*, int32_t) { ++disconnects; };
    a->OnDisconnect = [&](TwynWSConnection*, int32_t) { ++componentDisconnects; };

    a->RegisterProtocol(p);
    EXPECT_EQ((p->*aSide)(), a.get());
    EXPECT_EQ(ProtocolsOf(*a), "chat");
    auto conn = NewWSConnection<FakeWSConnection>();
    // Routing goes by the connection's sub-protocol: "chat" matches the registered object, so its
    // handler runs and the component's own handler stays silent.
    conn->Protocol = "chat";
    a->DoNotifyConnect(conn.get());
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(componentConnects, 0);

    b->UnRegisterProtocol(p); // not registered there: stays on a
    EXPECT_EQ((p->*aSide)(), a.get());
    // Registering with a second component moves the object. It must vanish from the first one's
    // list, or two components would route to it.
    b->RegisterProtocol(p);
    EXPECT_EQ((p->*aSide)(), b.get());
    EXPECT_EQ(ProtocolsOf(*a), "");
    EXPECT_EQ(ProtocolsOf(*b), "chat");
    other->RegisterProtocol(p); // the other side's kind: ignored
    EXPECT_EQ(ProtocolsOf(*other), "");
    EXPECT_EQ((p->*aSide)(), b.get());
    b->UnRegisterProtocol(p);
    EXPECT_EQ((p->*aSide)(), nullptr);
    EXPECT_EQ(ProtocolsOf(*b), "");
    // Detached: a disconnect on the sub-protocol reaches the component's own event instead.
    a->DoNotifyDisconnect(conn.get());
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(componentDisconnects, 1);

    // An object that ends leaves its component's list; a component that ends is forgotten.
    a->RegisterProtocol(p);
    // Freed while still registered: the object has to take itself off the list, or the component
    // would keep a pointer to freed memory.
    TObject::Free(p);
    EXPECT_EQ(ProtocolsOf(*a), "");
    auto* q = new TProto(nullptr, "feed");
    b->RegisterProtocol(q);
    // The reverse order: the component goes first, and the object must read null afterwards
    // instead of pointing at it.
    b.reset();
    EXPECT_EQ((q->*aSide)(), nullptr);
    TObject::Free(q);

    // A plain object has nothing to attach with; by name the component makes its own object, once.
    TwynWSProtocol plain(nullptr, "plain");
    a->RegisterProtocol(&plain);
    EXPECT_EQ(ProtocolsOf(*a), "");
    a->RegisterProtocol("chat");
    // The repeat must not add a second entry: the list stays "chat", and a single removal empties
    // it.
    a->RegisterProtocol("chat");
    EXPECT_EQ(ProtocolsOf(*a), "chat");
    a->UnRegisterProtocol("chat");
    EXPECT_EQ(ProtocolsOf(*a), "");
}

TEST(WSComponentBases, ProtocolObjectsAttachToTheirOwnSide) {
    {
        // Both runs fail at the same source lines in the shared template, so the trace says which
        // side was being checked.
        SCOPED_TRACE("server");
        CheckProtocolAttach<TestServer, TestClient, TwynWSProtocol_server>(&TwynWSProtocol_server::Server);
    }
    {
        SCOPED_TRACE("client");
        CheckProtocolAttach<TestClient, TestServer, TwynWSProtocol_client>(&TwynWSProtocol_client::Client);
    }
}

// Each block changes the source, assigns it and reads the target. A property that Assign leaves
// out keeps the target's default, so a new property is only covered here if its test value differs
// from that default.
TEST(OptionGroups, AssignCopiesEveryProperty) {
    {
        TwynWSOptimization_Options a, b;
        a.Connections().Enabled = false;
        a.Connections().CacheSize = 7;
        a.Connections().GroupLevel = 3;
        a.Channels().Enabled = false;
        a.ConnectionsFree().Enabled = false;
        a.ConnectionsFree().Interval = 9;
        b.Assign(&a);
        EXPECT_FALSE(b.Connections().Enabled);
        EXPECT_EQ(b.Connections().CacheSize, 7);
        EXPECT_EQ(b.Connections().GroupLevel, 3);
        EXPECT_FALSE(b.Channels().Enabled);
        EXPECT_FALSE(b.ConnectionsFree().Enabled);
        EXPECT_EQ(b.ConnectionsFree().Interval, 9);
    }
    {
        TwynWSWatchDogServer_Options a, b;
        a.Enabled = true;
        a.Interval = 5;
        a.Attempts = 2;
        a.Monitor().Enabled = true;
        a.Monitor().Timeout = 4;
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.Interval, 5);
        EXPECT_EQ(b.Attempts, 2);
        EXPECT_TRUE(b.Monitor().Enabled);
        EXPECT_EQ(b.Monitor().Timeout, 4);
        // Not part of the copy: this checks the default interval of the client's variant, which
        // needs no assignment.
        TwynWSWatchDogClient_Options c;
        EXPECT_EQ(c.Interval, 10);
    }
    {
        TwynWSLogFile a, b;
        a.Enabled = true;
        a.FileName = "ws.log";
        a.UnMaskFrames = false;
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.FileName, "ws.log");
        EXPECT_FALSE(b.UnMaskFrames);
    }
    {
        // A configured server's SSL settings, assigned whole: the certificate demand and the library
        // settings included.
        TwynWSSSL_Options a, b;
        a.CertFile = "cert.pem";
        a.KeyFile = "key.pem";
        a.Password = "pw";
        a.RootCertFile = "roots.pem";
        a.VerifyCertificate = true;
        a.VerifyDepth = 3;
        a.Version = tls1_3;
        a.Port = 8443;
        // The nested groups are objects of their own, so Assign has to go down into each of them
        // as well as copy the plain properties.
        a.OpenSSL_Options().CipherList = "HIGH";
        a.OpenSSL_Options().ECDHE = true;
        a.OpenSSL_Options().APIVersion = oslAPI_3_0;
        a.OpenSSL_Options().LibPath = oslpCustomPath;
        a.OpenSSL_Options().LibPathCustom = "/opt/ssl";
        a.VerifyCertificate_Options().FailIfNoCertificate = true;
        a.VerifyCertificate_Options().VerifyClientOnce = true;
        b.Assign(&a);
        EXPECT_EQ(b.CertFile, "cert.pem");
        EXPECT_EQ(b.KeyFile, "key.pem");
        EXPECT_EQ(b.Password, "pw");
        EXPECT_EQ(b.RootCertFile, "roots.pem");
        EXPECT_TRUE(b.VerifyCertificate);
        EXPECT_EQ(b.VerifyDepth, 3);
        EXPECT_EQ(b.Version, tls1_3);
        EXPECT_EQ(b.Port, 8443);
        EXPECT_EQ(b.OpenSSL_Options().CipherList, "HIGH");
        EXPECT_TRUE(b.OpenSSL_Options().ECDHE);
        EXPECT_EQ(b.OpenSSL_Options().APIVersion, oslAPI_3_0);
        EXPECT_EQ(b.OpenSSL_Options().LibPath, oslpCustomPath);
        EXPECT_EQ(b.OpenSSL_Options().LibPathCustom, "/opt/ssl");
        EXPECT_TRUE(b.VerifyCertificate_Options().FailIfNoCertificate);
        EXPECT_TRUE(b.VerifyCertificate_Options().VerifyClientOnce);
    }
    {
        TwynWSTLS_Options a, b;
        a.VerifyCertificate = false;
        a.IOHandler = iohSChannel;
        a.OpenSSL_Options().APIVersion = oslAPI_1_1;
        b.Assign(&a);
        EXPECT_FALSE(b.VerifyCertificate);
        EXPECT_EQ(b.IOHandler, iohSChannel);
        EXPECT_EQ(b.OpenSSL_Options().APIVersion, oslAPI_1_1);
    }
    {
        TwynWSAuthentication_Token a, b;
        // Read before the assignment, so that "Token" afterwards can only have come from the
        // source.
        EXPECT_EQ(b.AuthName, "Bearer");
        a.Enabled = true;
        a.AuthName = "Token";
        a.AuthToken = "t";
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.AuthName, "Token");
        EXPECT_EQ(b.AuthToken, "t");
        TwynWSAuthentication_Basic c, d;
        c.Enabled = true;
        d.Assign(&c);
        EXPECT_TRUE(d.Enabled);
    }
    {
        TwynWSThrottle a, b;
        a.Enabled = true;
        a.BitsPerSec = 64000;
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.BitsPerSec, 64000);
    }
}

} // namespace
} // namespace wyn
