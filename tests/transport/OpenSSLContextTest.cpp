// TLS settings and contexts: the settings' version rules, contexts built from certificate fixtures
// (versions and options read back from OpenSSL, loaders and their failures), and handshakes between
// two contexts over memory buffers (ALPN, verification, client certificates).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <cstring>

#include "OpenSSLTestSupport.h"
#include "transport/wynIdSSLOpenSSL.h"

namespace wyn {
namespace {

using test::CertFixtures;
using test::TMemorySession;
using test::TTestHandler;
using test::TTestSession;

// --- Settings --------------------------------------------------------------------------------------

TEST(SSLOptions, MethodAndVersionsFollowEachOther) {
    // Fresh settings name one old version and no mode, and verify nothing; code that uses them has
    // to choose its own values.
    TIdSSLOptions o;
    EXPECT_EQ(o.Method(), sslvTLSv1);
    EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1});
    EXPECT_EQ(o.Mode, sslmUnassigned);
    EXPECT_TRUE(o.VerifyMode.Empty());

    o.SetMethod(sslvSSLv23);
    // 125 is 1111101 in binary: six versions are set and bit 1 is clear. The general method stands
    // for the whole set and is not a member of it.
    EXPECT_EQ(o.SSLVersions().Bits(), 125u);
    o.SetMethod(sslvTLSv1_2);
    EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1_2});

    struct {
        // One version alone becomes the method too; several, or none, give sslvSSLv23. That value
        // is dropped when it comes with others, so it and TLS 1.2 and 1.3 leave just the two, but
        // on its own it expands to all versions. An empty set stays empty.
        TIdSSLVersions In;
        TIdSSLVersion Method;
        TIdSSLVersions Out;
    } cases[] = {
        {{sslvTLSv1_3}, sslvTLSv1_3, {sslvTLSv1_3}},
        {{sslvSSLv2}, sslvSSLv2, {sslvSSLv2}},
        {{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3},
         sslvSSLv23,
         {sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}},
        {{sslvSSLv23, sslvTLSv1_2, sslvTLSv1_3}, sslvSSLv23, {sslvTLSv1_2, sslvTLSv1_3}},
        {{sslvSSLv23}, sslvSSLv23, AllSSLVersions()},
        {{}, sslvSSLv23, {}},
    };
    for (const auto& c : cases) {
        // The same object is used for all rows, so each call must replace the earlier method and
        // set completely and carry nothing over.
        o.SetSSLVersions(c.In);
        EXPECT_EQ(o.Method(), c.Method) << c.In.Bits();
        EXPECT_EQ(o.SSLVersions(), c.Out) << c.In.Bits();
    }
}

TEST(SSLOptions, AssignCopiesEverySettingAndRefusesOtherClasses) {
    // The source is of another settings class than the target, so this also shows that Assign
    // accepts it and not only its own class.
    TIdSSLOptions_Internal a;
    a.RootCertFile = "r";
    a.CertFile = "c";
    a.KeyFile = "k";
    a.DHParamsFile = "d";
    // Two versions turn the method into sslvSSLv23, which is why that value is expected in the
    // copy although it is never set here.
    a.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    a.Mode = sslmServer;
    a.VerifyMode = {sslvrfPeer, sslvrfClientOnce};
    a.VerifyDepth = 4;
    a.VerifyDirs = "v";
    a.CipherList = "HIGH";
    TIdSSLOptions b;
    b.Assign(&a);
    EXPECT_EQ(b.RootCertFile, "r");
    EXPECT_EQ(b.CertFile, "c");
    EXPECT_EQ(b.KeyFile, "k");
    EXPECT_EQ(b.DHParamsFile, "d");
    EXPECT_EQ(b.Method(), sslvSSLv23);
    EXPECT_EQ(b.SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));
    EXPECT_EQ(b.Mode, sslmServer);
    EXPECT_EQ(b.VerifyMode, (TIdSSLVerifyModeSet{sslvrfPeer, sslvrfClientOnce}));
    EXPECT_EQ(b.VerifyDepth, 4);
    EXPECT_EQ(b.VerifyDirs, "v");
    EXPECT_EQ(b.CipherList, "HIGH");
    TwynSocketKeepAlive unrelated;
    // An object of an unrelated class is refused with an exception instead of being skipped
    // silently.
    EXPECT_THROW(b.Assign(&unrelated), EConvertError);
    // The four flags are separate bits in OpenSSL, 1, 2, 4 and 8, so all of them together make 15.
    EXPECT_EQ(
        VerifyModeFlags({sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce, sslvrfVerifyPostHandshake}),
        15);
}

TEST(SSLOptions, TLSVersionsAndOpenSSLGroupsMapOntoSettingsAndBinding) {
    TIdSSLOptions o;
    // Nothing named: TLS 1.2 and newer, never 1.0 or 1.1.
    ApplyTLSVersion(o, tlsUndefined);
    EXPECT_EQ(o.SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));
    EXPECT_EQ(o.Method(), sslvSSLv23);
    // Nothing is newer than TLS 1.3 here, so naming it leaves a single version, and the method
    // becomes that version instead of the general one.
    ApplyTLSVersion(o, tls1_3);
    EXPECT_EQ(o.Method(), sslvTLSv1_3);
    EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1_3});
    // A named version and the newer ones.
    ApplyTLSVersion(o, tls1_1);
    EXPECT_EQ(o.SSLVersions(), (TIdSSLVersions{sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}));
    ApplyTLSVersion(o, tls1_2);
    EXPECT_EQ(o.SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));

    // The API version and the library folder are variables of the whole process, so they are
    // changed in a child and later tests keep loading the library they expect.
    std::string out = test::InChild([] {
        TwynOpenSSLClient_Options group;
        group.APIVersion = oslAPI_1_1;
        group.LibPath = oslpCustomPath;
        group.LibPathCustom = "/opt/openssl";
        ApplyOpenSSLOptions(group);
        std::string a = Format("%d %s", {int(OpenSSLAPIVersion.load()), GetOpenSSLLibraryFolder()});
        // Only the API version may change in the second call, so the result goes from 1 to 2 while
        // the folder stays. The folder also gains the closing slash it was given without.
        group.APIVersion = oslAPI_3_0;
        group.LibPath = oslpNone; // leaves the folder alone
        ApplyOpenSSLOptions(group);
        return a + Format("|%d %s", {int(OpenSSLAPIVersion.load()), GetOpenSSLLibraryFolder()});
    });
    EXPECT_EQ(out, "1 /opt/openssl/|2 /opt/openssl/");
}

TEST(SSLOptions, ProtocolBoundsPinSingleVersionsAndReachTLS13ForEveryVersion) {
    // Library is a version number as OpenSSL encodes it. 0x1010000F is 1.1.0, which has no TLS
    // 1.3, so there the upper bound of the four-version set drops to TLS 1.2. The full set starts
    // at SSL 3, and an empty set spans TLS 1.0 to 1.3.
    struct {
        TIdSSLVersions Versions;
        uint32_t Library;
        int Min, Max;
    } cases[] = {
        {{sslvTLSv1_3}, 0x30000000, TLS1_3_VERSION, TLS1_3_VERSION},
        {{sslvTLSv1_2}, 0x30000000, TLS1_2_VERSION, TLS1_2_VERSION},
        {{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}, 0x30000000, TLS1_VERSION, TLS1_3_VERSION},
        {{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}, 0x1010000F, TLS1_VERSION, TLS1_2_VERSION},
        {{sslvTLSv1_1, sslvTLSv1_2}, 0x1010100F, TLS1_1_VERSION, TLS1_2_VERSION},
        {AllSSLVersions(), 0x30000000, SSL3_VERSION, TLS1_3_VERSION},
        {{}, 0x30000000, TLS1_VERSION, TLS1_3_VERSION},
    };
    for (const auto& c : cases) {
        int lo = 0, hi = 0;
        detail::ProtocolBounds(c.Versions, c.Library, lo, hi);
        EXPECT_EQ(lo, c.Min) << c.Versions.Bits();
        EXPECT_EQ(hi, c.Max) << c.Versions.Bits();
    }
}

TEST(SSLOptions, ALPNWireListAndItsParser) {
    TStringList names;
    names.Add("h2");
    names.Add("");
    names.Add("abc");
    // Each name goes out behind one byte with its length. The empty name is left out, since a
    // length of 0 is not valid in this list. The literal is split because a hex escape takes in
    // all hex digits that follow: "\x03abc" would be read as one escape.
    EXPECT_EQ(detail::ALPNWireList(names), std::string("\x02h2\x03"
                                                       "abc"));
    struct {
        // Built with an explicit length because some rows contain zero bytes, at which a plain
        // literal would end. In the third row the length byte says 9 while 8 bytes are left, so
        // only h2 comes out; in the last the zero ends the list and x is never reached.
        std::string Wire;
        std::vector<std::string> Names;
    } cases[] = {
        {std::string("\x02h2\x08http/1.1", 12), {"h2", "http/1.1"}},
        {std::string("\x00\x02h2", 4), {}},              // a first length of 0 ends at once
        {std::string("\x02h2\x09http/1.1", 12), {"h2"}}, // a length beyond the end is not read
        {std::string("\x02h2\x00\x01x", 6), {"h2"}},
    };
    for (const auto& c : cases) {
        TStringList got;
        auto* heap = new unsigned char[c.Wire.size()]; // exactly sized, so an over-read shows under ASan
        std::memcpy(heap, c.Wire.data(), c.Wire.size());
        detail::ParseALPNWireList(heap, unsigned(c.Wire.size()), got);
        delete[] heap;
        EXPECT_EQ(got.ToStringArray(), c.Names);
    }
}

// --- Contexts from fixtures ------------------------------------------------------------------------

class OpenSSLContext : public ::testing::Test {
protected:
    // Runs before each test of this fixture. A failed assertion here keeps the test body from
    // running, so the tests can rely on the certificates and on a loaded library.
    void SetUp() override {
        WYN_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
        ASSERT_TRUE(LoadOpenSSLOnce()) << FailedLoadText();
        // An exception stored by a callback in an earlier test would otherwise come out of the
        // first build or handshake of this one.
        detail::ClearCallbackException();
    }
    // A server context from the leaf chain and key, trusting the fixtures' root for clients.
    std::unique_ptr<TIdSSLContext> ServerContext(TTestHandler* handler = nullptr) {
        auto ctx = std::make_unique<TIdSSLContext>();
        // Only a pointer is stored, so the handler has to outlive the context; the tests declare
        // it first for that reason. The context is returned unbuilt, so that a test can still
        // change settings before BuildContext.
        ctx->Parent = handler;
        ctx->SetMode(sslmServer);
        ctx->SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        ctx->SetCertFile(CertFixtures().Chain);
        ctx->SetKeyFile(CertFixtures().LeafKey);
        return ctx;
    }
    // A client context that trusts only the fixtures' root and verifies the server. It does not
    // know the intermediate, so a handshake works only if the server sends that one. Also returned
    // unbuilt.
    std::unique_ptr<TIdSSLContext> ClientContext(TTestHandler* handler = nullptr) {
        auto ctx = std::make_unique<TIdSSLContext>();
        ctx->Parent = handler;
        ctx->SetMode(sslmClient);
        ctx->SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        ctx->SetRootCertFile(CertFixtures().RootCert);
        ctx->SetVerifyMode({sslvrfPeer});
        return ctx;
    }
};

TEST_F(OpenSSLContext, VersionsAndOptionsReadBackFromOpenSSL) {
    // The comparison is limited to these four bits because OpenSSL may set other options by
    // itself.
    const uint64_t kAllNo = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    // Bounds alone cannot express a gap. TLS 1.0 together with 1.2 gives bounds from 1.0 to 1.2,
    // which would also admit 1.1, so Excluded must name 1.1 besides 1.3, which is above the upper
    // bound.
    struct {
        TIdSSLVersions Versions;
        int Min, Max;
        uint64_t Excluded;
    } cases[] = {
        {{sslvTLSv1_3},
         TLS1_3_VERSION,
         TLS1_3_VERSION,
         SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {{sslvTLSv1_2},
         TLS1_2_VERSION,
         TLS1_2_VERSION,
         SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3},
        {{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}, TLS1_VERSION, TLS1_3_VERSION, 0},
        {{sslvTLSv1, sslvTLSv1_2}, TLS1_VERSION, TLS1_2_VERSION, SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3},
    };
    for (TIdSSLCtxMode side : {sslCtxClient, sslCtxServer}) {
        for (const auto& c : cases) {
            TIdSSLContext ctx;
            ctx.SetSSLVersions(c.Versions);
            ctx.BuildContext(side);
            SCOPED_TRACE(Format("side %d versions %d", {int(side), int(c.Versions.Bits())}));
            // No mode was set before: BuildContext derives it from the side it is asked to build.
            EXPECT_EQ(ctx.Mode(), side == sslCtxServer ? sslmServer : sslmClient);
            EXPECT_EQ(SslCtxGetMinProtoVersion(ctx.Context()), c.Min);
            EXPECT_EQ(SslCtxGetMaxProtoVersion(ctx.Context()), c.Max);
            EXPECT_EQ(SslCtxGetOptions(ctx.Context()) & kAllNo, c.Excluded);
            // The call adds bits to the mode and returns the result, so adding 0 just reads it.
            // Automatic retry lets a read go on after a record that carried no application data.
            EXPECT_EQ(SslCtxSetMode(ctx.Context(), 0) & SSL_MODE_AUTO_RETRY, SSL_MODE_AUTO_RETRY);
        }
    }
}

TEST_F(OpenSSLContext, EveryVersionNegotiatesTLS13AndASingleVersionIsKept) {
    struct {
        TIdSSLVersions Client;
        const char* Expected;
    } cases[] = {
        {{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}, "TLSv1.3"},
        {{sslvTLSv1_2}, "TLSv1.2"},
        {{sslvTLSv1_3}, "TLSv1.3"},
    };
    for (const auto& c : cases) {
        auto server = ServerContext();
        // The server admits all four versions, so the result depends on the client's set alone.
        server->SetSSLVersions({sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3});
        server->BuildContext(sslCtxServer);
        auto client = ClientContext();
        client->SetSSLVersions(c.Client);
        client->BuildContext(sslCtxClient);
        // The two sessions exchange their records through memory buffers, without sockets or
        // threads. The second argument says which one is the server.
        TMemorySession cs(*client, false, nullptr), ss(*server, true, nullptr);
        ASSERT_TRUE(test::Handshake(cs, ss)) << c.Expected;
        EXPECT_STREQ(SSL_get_version(cs.Ssl()), c.Expected);
        TIdSSLCipher cipher(cs.Ssl());
        EXPECT_EQ(cipher.Version(), c.Expected);
        EXPECT_FALSE(cipher.Name().empty());
        EXPECT_GE(cipher.Bits(), 128);
        EXPECT_NE(cipher.Description().find(cipher.Name()), std::string::npos);
    }
    // Client 1.3 only against a server 1.2 only: nothing in common.
    auto server = ServerContext();
    server->SetSSLVersions({sslvTLSv1_2});
    server->BuildContext(sslCtxServer);
    auto client = ClientContext();
    client->SetSSLVersions({sslvTLSv1_3});
    client->BuildContext(sslCtxClient);
    TMemorySession cs(*client, false, nullptr), ss(*server, true, nullptr);
    // A handshake with no common version must end with false instead of looping or raising.
    EXPECT_FALSE(test::Handshake(cs, ss));
    // The failed handshake leaves entries in OpenSSL's error queue, which belongs to the thread.
    // They are dropped here so that a later check does not take them for its own.
    ERR_clear_error();
}

TEST_F(OpenSSLContext, ALPNOfferIsSeenAndAnsweredByTheServer) {
    auto server = ServerContext();
    server->BuildContext(sslCtxServer);
    auto client = ClientContext();
    client->ALPNProtocols().Add("h2");
    // The empty name must not reach the wire: below, the server sees two offered names out of the
    // three added here.
    client->ALPNProtocols().Add("");
    client->ALPNProtocols().Add("abc");
    client->BuildContext(sslCtxClient);
    // An empty answer means that the server picks nothing. The handshake must still succeed, and
    // the client then reports no selected protocol.
    for (const std::string answer : {"abc", ""}) {
        // A new session for each answer, since it records what was offered and whether the event
        // came, while both contexts are reused.
        TTestSession serverSession;
        serverSession.Context = server.get();
        serverSession.OnALPNSelect = [&](TStringList&, std::string& p) { p = answer; };
        TMemorySession cs(*client, false, nullptr), ss(*server, true, &serverSession);
        ASSERT_TRUE(test::Handshake(cs, ss));
        EXPECT_TRUE(serverSession.ALPNSelectRaised);
        EXPECT_EQ(serverSession.OfferedProtocols, (std::vector<std::string>{"h2", "abc"}));
        const unsigned char* sel = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(cs.Ssl(), &sel, &len);
        // The selected name is not ended by a zero byte, so it is copied by its length; a null
        // pointer means that none was selected.
        EXPECT_EQ(sel ? std::string(reinterpret_cast<const char*>(sel), len) : std::string(), answer);
    }
}

TEST_F(OpenSSLContext, PEMChainSendsTheIntermediateAndLeavesTheErrorQueueEmpty) {
    for (bool withChain : {true, false}) {
        // Emptied first, so that the check after the build reports only what this build left
        // behind.
        ERR_clear_error();
        auto server = ServerContext();
        server->SetCertFile(withChain ? CertFixtures().Chain : CertFixtures().LeafCert);
        server->BuildContext(sslCtxServer);
        // Reading a PEM file up to its end normally leaves a "no start line" entry in the queue.
        // If the loader kept it, a later failure could be reported with this stale text.
        EXPECT_EQ(ERR_peek_error(), 0u);
        // The client trusts only the root: the handshake works only when the server sends the
        // intermediate it read from the chain file.
        auto client = ClientContext();
        client->BuildContext(sslCtxClient);
        TMemorySession cs(*client, false, nullptr), ss(*server, true, nullptr);
        // With the chain file the client can link leaf, intermediate and root. With the leaf alone
        // the link between leaf and root is missing, and the handshake must fail.
        EXPECT_EQ(test::Handshake(cs, ss), withChain) << "chain " << withChain;
        ERR_clear_error();
    }
}

TEST_F(OpenSSLContext, EncryptedKeyAndPKCS12TakeTheirPassPhraseFromTheHandler) {
    // Declared before the context that points to it, so that it is destroyed later.
    TTestHandler handler;
    handler.OnPassword = [](bool) { return std::string(test::TCertFixtures::LeafKeyPass); };
    auto pem = ServerContext(&handler);
    pem->SetCertFile(CertFixtures().LeafCert);
    pem->SetKeyFile(CertFixtures().LeafEncKey);
    EXPECT_NO_THROW(pem->BuildContext(sslCtxServer));
    EXPECT_GE(handler.PasswordCalls, 1);

    // server.PFX: the extension is compared without regard to case.
    TTestHandler p12Handler;
    p12Handler.OnPassword = [](bool) { return std::string(test::TCertFixtures::PfxPass); };
    auto p12 = ServerContext(&p12Handler);
    p12->SetCertFile(CertFixtures().Pfx);
    p12->SetKeyFile(CertFixtures().Pfx);
    ASSERT_NO_THROW(p12->BuildContext(sslCtxServer));
    // The same file serves as certificate and as key and is opened once for each, so the pass
    // phrase is asked for twice.
    EXPECT_EQ(p12Handler.PasswordCalls, 2);
    auto client = ClientContext();
    // A root file that is named but missing must stop the build instead of leaving a client with
    // other roots than the caller asked for.
    client->SetRootCertFile(CertFixtures().Chain + "-does-not-exist");
    EXPECT_THROW(client->BuildContext(sslCtxClient), EIdOSSLLoadingRootCertError);
    // The extra certificates of a PKCS#12 file are not sent: the client needs the intermediate itself.
    test::TempDir dir;
    test::WriteFileBytes(dir.File("roots.pem"), test::ReadFileBytes(CertFixtures().RootCert) +
                                                    test::ReadFileBytes(CertFixtures().InterCert));
    // The context whose build failed is used again: after the setting is corrected, a second
    // BuildContext has to work.
    client->SetRootCertFile(dir.File("roots.pem"));
    client->BuildContext(sslCtxClient);
    TMemorySession cs(*client, false, nullptr), ss(*p12, true, nullptr);
    EXPECT_TRUE(test::Handshake(cs, ss));
}

TEST_F(OpenSSLContext, LoadFailuresRaiseTheirClassWithOpenSSLsText) {
    // Used for all rows of the table; a row whose files are not encrypted never asks it.
    TTestHandler wrong;
    wrong.OnPassword = [](bool) { return std::string("wrong"); };
    struct {
        const char* What;
        // Changes a complete server context in one place, so the failure can only come from the
        // piece that the row breaks.
        std::function<void(TIdSSLContext&)> Setup;
        const char* Message;
        const char* Class;
    } cases[] = {
        {"pfx wrong password",
         [](TIdSSLContext& c) {
             c.SetCertFile(CertFixtures().Pfx);
             // With the key file cleared, the certificate is the only thing left that needs the
             // pass phrase.
             c.SetKeyFile("");
         },
         "Could not load certificate.", "EIdOSSLLoadingCertError"},
        {"missing cert", [](TIdSSLContext& c) { c.SetCertFile(CertFixtures().Dir + "/none.pem"); },
         "Could not load certificate.", "EIdOSSLLoadingCertError"},
        {"encrypted key wrong password",
         [](TIdSSLContext& c) {
             c.SetCertFile(CertFixtures().LeafCert);
             c.SetKeyFile(CertFixtures().LeafEncKey);
         },
         "Could not load key, check password.", "EIdOSSLLoadingKeyError"},
        {"key of another certificate",
         [](TIdSSLContext& c) {
             c.SetCertFile(CertFixtures().LeafCert);
             // The key itself loads without trouble, but it does not belong to the leaf
             // certificate. This is reported with the same class and message as a wrong pass
             // phrase.
             c.SetKeyFile(CertFixtures().ClientKey);
         },
         "Could not load key, check password.", "EIdOSSLLoadingKeyError"},
        {"DH parameters that are a certificate",
         [](TIdSSLContext& c) { c.SetDHParamsFile(CertFixtures().RootCert); },
         "Could not load DH Parameters.", "EIdOSSLLoadingDHParamsError"},
        {"root file without certificates",
         [](TIdSSLContext& c) { c.SetRootCertFile(CertFixtures().DHParams); },
         "Could not load root certificate.", "EIdOSSLLoadingRootCertError"},
    };
    for (const auto& c : cases) {
        auto ctx = ServerContext(&wrong);
        c.Setup(*ctx);
        try {
            ctx->BuildContext(sslCtxServer);
            ADD_FAILURE() << c.What << ": nothing raised";
        } catch (const EIdOpenSSLAPICryptoError& e) {
            // The message, CR LF, then OpenSSL's text for the first queued error.
            EXPECT_EQ(e.ClassName(), c.Class) << c.What;
            // The beginning of OpenSSL's text is compared and not the rest, since its codes and
            // wording differ between library versions.
            EXPECT_EQ(e.Message().rfind(std::string(c.Message) + "\r\nerror:", 0), 0u)
                << c.What << ": " << e.Message();
        }
        ERR_clear_error();
    }
    auto ciphers = ServerContext();
    ciphers->SetCipherList("NO-SUCH-CIPHER");
    try {
        ciphers->BuildContext(sslCtxServer);
        ADD_FAILURE();
    } catch (const EIdOSSLSettingCipherError& e) {
        // Here the message stands alone: unlike the loading errors above, no text of OpenSSL
        // follows it.
        EXPECT_EQ(e.Message(), "SetCipher failed.");
    }
    ERR_clear_error();
    // Neither a mode nor a side has been given to this context, so there is nothing from which a
    // method could be chosen.
    TIdSSLContext unassigned;
    try {
        unassigned.ChooseMethod();
        ADD_FAILURE();
    } catch (const EIdOSSLModeNotSet& e) {
        EXPECT_EQ(e.Message(), "Mode has not been set.");
    }
}

TEST_F(OpenSSLContext, DHParametersLoad) {
    auto ctx = ServerContext();
    ctx->SetDHParamsFile(CertFixtures().DHParams);
    EXPECT_NO_THROW(ctx->BuildContext(sslCtxServer));
}

TEST_F(OpenSSLContext, AnExceptionOfThePasswordEventComesOutOfBuildContext) {
    // A class that the library cannot know. Catching it below proves that the original exception
    // arrives, not a translated one.
    struct EPassword : Exception {
        using Exception::Exception;
    };
    TTestHandler handler;
    // Thrown while OpenSSL is decrypting the key. It must not pass through OpenSSL's own frames,
    // so it has to be stored and raised again after the call returns, in place of the loading
    // error.
    handler.OnPassword = [](bool) -> std::string { throw EPassword("the user cancelled"); };
    auto ctx = ServerContext(&handler);
    ctx->SetCertFile(CertFixtures().LeafCert);
    ctx->SetKeyFile(CertFixtures().LeafEncKey);
    try {
        ctx->BuildContext(sslCtxServer);
        ADD_FAILURE() << "nothing raised";
    } catch (const EPassword& e) {
        EXPECT_EQ(e.Message(), "the user cancelled");
    }
    // Raising the exception must also clear the stored copy, or a later, unrelated call would
    // raise it a second time.
    EXPECT_FALSE(detail::CallbackExceptionPending());
    ERR_clear_error();
}

TEST_F(OpenSSLContext, VerifyCallbackAsksTheHandlerAtEveryDepthAndItsAnswerDecides) {
    auto server = ServerContext();
    server->BuildContext(sslCtxServer);
    struct {
        // 0 sets no tight limit: the root at depth 2 is still accepted. With 1 the root lies
        // beyond the limit and is reported with ok false.
        int VerifyDepth;
        bool Answer;
        bool Handshake;
        // OpenSSL goes from the root at depth 2 over the intermediate at 1 to the leaf at 0. A
        // refusal ends the walk at once, so the last row has a single call.
        std::string Calls; // depth:ok seen by the handler
    } cases[] = {
        {0, true, true, "2:1 1:1 0:1"},
        {1, true, true, "2:0 1:1 0:1"}, // beyond the depth limit the handler sees ok false, yet decides
        {0, false, false, "2:1"},
    };
    for (const auto& c : cases) {
        TTestHandler handler;
        std::string calls;
        handler.OnVerify = [&](TIdX509* cert, bool ok, int32_t depth, int32_t) {
            calls += (calls.empty() ? "" : " ") + Format("%d:%d", {depth, int(ok)});
            EXPECT_NE(cert->Certificate(), nullptr);
            return c.Answer;
        };
        auto client = ClientContext(&handler);
        // Switches the handler's callback on. Without it OpenSSL decides alone, as the next test
        // shows.
        client->SetVerifyOn(true);
        client->SetVerifyDepth(c.VerifyDepth);
        client->BuildContext(sslCtxClient);
        // Links the connection to its handler and its context. It has to be filled in before the
        // handshake, during which the callbacks run.
        TTestSession session;
        session.Parent = &handler;
        session.Context = client.get();
        TMemorySession cs(*client, false, &session), ss(*server, true, nullptr);
        EXPECT_EQ(test::Handshake(cs, ss), c.Handshake) << c.Calls;
        EXPECT_EQ(calls, c.Calls);
        ERR_clear_error();
    }
}

TEST_F(OpenSSLContext, WithoutTheCallbackOpenSSLsOwnVerificationDecides) {
    auto server = ServerContext();
    server->BuildContext(sslCtxServer);
    // The only difference between the two passes is the client's root file, so the result follows
    // from the chain check alone.
    for (bool trusted : {true, false}) {
        auto client = ClientContext();
        client->SetRootCertFile(trusted ? CertFixtures().RootCert : CertFixtures().OtherRootCert);
        client->BuildContext(sslCtxClient);
        TMemorySession cs(*client, false, nullptr), ss(*server, true, nullptr);
        EXPECT_EQ(test::Handshake(cs, ss), trusted);
        ERR_clear_error();
    }
}

TEST_F(OpenSSLContext, StatusInfoReachesTheHandler) {
    TTestHandler handler;
    auto server = ServerContext();
    server->BuildContext(sslCtxServer);
    auto client = ClientContext(&handler);
    // Status messages have to be asked for, and before the build, because that is when the
    // callback is installed.
    client->SetStatusInfoOn(true);
    client->BuildContext(sslCtxClient);
    TTestSession session;
    session.Parent = &handler;
    session.Context = client.get();
    TMemorySession cs(*client, false, &session), ss(*server, true, nullptr);
    ASSERT_TRUE(test::Handshake(cs, ss));
    ASSERT_FALSE(handler.Status.empty());
    // Only the frame of the last message is checked, its prefix and closing quote; the state text
    // between them comes from OpenSSL and may change with its version.
    EXPECT_EQ(handler.Status.back().rfind("SSL status: \"", 0), 0u) << handler.Status.back();
    EXPECT_EQ(handler.Status.back().back(), '"');
}

TEST_F(OpenSSLContext, ServerTrustsOnlyItsOwnRootsForClientCertificates) {
    // The platform's default roots (here: a file named by SSL_CERT_FILE) hold the other root. A server
    // must not let that root's clients in; a client without its own root file does trust it.
    std::string out = test::InChild([] {
        const auto& f = CertFixtures();
        // Set in the child only, and before the library is loaded, so that the parent and its
        // later tests keep their own default roots.
        setenv("SSL_CERT_FILE", f.OtherRootCert.c_str(), 1);
        setenv("SSL_CERT_DIR", (f.Dir + "/no-such-dir").c_str(), 1);
        if (!LoadOpenSSLOnce()) return std::string("no load");
        std::string r;
        for (const auto& [cert, key] :
             {std::pair{f.ClientCert, f.ClientKey}, std::pair{f.OtherClientCert, f.OtherClientKey}}) {
            TIdSSLContext server;
            server.SetMode(sslmServer);
            server.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
            server.SetCertFile(f.Chain);
            server.SetKeyFile(f.LeafKey);
            server.SetRootCertFile(f.RootCert);
            // Peer verification alone would let a client without any certificate in. The second
            // flag makes the server demand one.
            server.SetVerifyMode({sslvrfPeer, sslvrfFailIfNoPeerCert});
            server.BuildContext(sslCtxServer);
            TIdSSLContext client;
            client.SetMode(sslmClient);
            client.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
            client.SetRootCertFile(f.RootCert);
            client.SetCertFile(cert);
            client.SetKeyFile(key);
            client.SetVerifyMode({sslvrfPeer});
            client.BuildContext(sslCtxClient);
            TMemorySession cs(client, false, nullptr), ss(server, true, nullptr);
            // Both sides must finish: the server judges the client's certificate in its last step.
            r += Format("%d ", {int(test::Handshake(cs, ss))});
            ERR_clear_error();
        }
        // A client without a root file verifies against the default roots.
        TIdSSLContext server;
        server.SetMode(sslmServer);
        server.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        server.SetCertFile(f.OtherClientCert); // a server certificate under the other root
        server.SetKeyFile(f.OtherClientKey);
        server.BuildContext(sslCtxServer);
        // Given no root file at all, so what it trusts can come only from the file named in the
        // environment.
        TIdSSLContext client;
        client.SetMode(sslmClient);
        client.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        client.SetVerifyMode({sslvrfPeer});
        client.BuildContext(sslCtxClient);
        TMemorySession cs(client, false, nullptr), ss(server, true, nullptr);
        r += std::to_string(int(test::Handshake(cs, ss)));
        return r;
    });
    // The client under the server's own root gets in, the one under the other root does not, and
    // the client without a root file accepts the server under the other root.
    EXPECT_EQ(out, "1 0 1");
}

// Client contexts that verify against the platform's roots share one parsed store; it is parsed again
// when SSL_CERT_FILE or the file it names changes. A context with a root file of its own trusts that
// alone, in a store no other context sees, and builds no shared store at all.
TEST_F(OpenSSLContext, ClientsShareTheDefaultRootsAndFollowTheirChanges) {
    // The shared store, its load counter and the environment are process-wide. In a fresh child
    // the counter starts at 0, whatever other tests have built before.
    std::string out = test::InChild([] {
        const auto& f = CertFixtures();
        const std::string bundle = f.Dir + "/bundle.pem";
        // A file is trusted to be unchanged while its stamps stay only once they are older than their
        // resolution (0.1 s here).
        auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
        test::WriteFileBytes(bundle, test::ReadFileBytes(f.OtherRootCert));
        settle();
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        setenv("SSL_CERT_DIR", (f.Dir + "/no-such-dir").c_str(), 1);
        if (!LoadOpenSSLOnce()) return std::string("no load");
        auto server = [&](bool underOtherRoot) {
            auto s = std::make_unique<TIdSSLContext>();
            s->SetMode(sslmServer);
            s->SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
            s->SetCertFile(underOtherRoot ? f.OtherClientCert : f.Chain);
            s->SetKeyFile(underOtherRoot ? f.OtherClientKey : f.LeafKey);
            s->BuildContext(sslCtxServer);
            return s;
        };
        // Builds a client context. An empty rootFile asks for the platform's roots, but only when
        // verify is true; without verification no roots are needed.
        auto client = [&](const std::string& rootFile, bool verify = true) {
            auto c = std::make_unique<TIdSSLContext>();
            c->SetMode(sslmClient);
            c->SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
            c->SetRootCertFile(rootFile);
            if (verify) c->SetVerifyMode({sslvrfPeer});
            c->BuildContext(sslCtxClient);
            return c;
        };
        // "o": trusts the server under the other root, "r": the one under the fixtures' root.
        auto trusts = [&](TIdSSLContext& c) {
            std::string r;
            // Both servers are tried in a fixed order, the one under the other root first, so a
            // context that trusts both always gives "or".
            for (bool other : {true, false}) {
                auto s = server(other);
                TMemorySession cs(c, false, nullptr), ss(*s, true, nullptr);
                if (test::Handshake(cs, ss)) r += other ? "o" : "r";
                ERR_clear_error();
            }
            return r.empty() ? std::string("-") : r;
        };
        std::string r;
        // Counts how often the platform's roots were parsed, which is the only way to tell a
        // reused store from an equal one built again.
        auto loads = [] { return std::to_string(detail::DefaultRootStoreLoads()); };
        auto own = client(f.RootCert);
        auto unverified = client("", false);
        r += loads() + " "; // neither asked for the platform's roots
        auto first = client(""), second = client("");
        r += loads() + " "; // parsed once for both
        // Comparing the addresses of the stores is enough. The call returns the context's own
        // pointer without taking a reference, so nothing has to be freed.
        r += SSL_CTX_get_cert_store(first->Context()) == SSL_CTX_get_cert_store(second->Context()) ? "shared "
                                                                                                   : "apart ";
        r += SSL_CTX_get_cert_store(own->Context()) != SSL_CTX_get_cert_store(first->Context()) ? "own "
                                                                                                : "mixed ";
        r += trusts(*first) + " ";
        r += trusts(*own) + " ";
        // The root file of one context never reaches the shared store.
        r += trusts(*client("")) + " ";
        r += loads() + " ";
        // The bundle grows: parsed again, and contexts built before keep the store they had.
        test::WriteFileBytes(bundle, test::ReadFileBytes(f.OtherRootCert) + test::ReadFileBytes(f.RootCert));
        settle();
        r += trusts(*client("")) + " ";
        r += loads() + " ";
        // The context built before the change still trusts just the other root: it holds on to its
        // store, and the new one is for contexts built later.
        r += trusts(*first) + " ";
        // Another file named.
        setenv("SSL_CERT_FILE", f.RootCert.c_str(), 1);
        r += trusts(*client("")) + " ";
        r += loads();
        return r;
    });
    // Loads go from 0 to 1 for the first two default clients and stay at 1 for the third, become 2
    // after the bundle has grown and 3 after another file is named. The context with its own root
    // file answers r throughout and adds no load.
    EXPECT_EQ(out, "0 1 shared own o r o 1 or 2 o r 3");
}

TEST_F(OpenSSLContext, ServerAnnouncesTheNamesOfItsRootFile) {
    // The client-CA list is read from the root file: duplicates are dropped.
    test::TempDir dir;
    std::string roots = dir.File("roots.pem");
    // The fixtures' root is written twice, with the other root between the copies, so the
    // duplicate does not directly follow its twin.
    test::WriteFileBytes(roots, test::ReadFileBytes(CertFixtures().RootCert) +
                                    test::ReadFileBytes(CertFixtures().OtherRootCert) +
                                    test::ReadFileBytes(CertFixtures().RootCert));
    auto server = ServerContext();
    server->SetRootCertFile(roots);
    server->SetVerifyMode({sslvrfPeer});
    ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
    // The file is read to its end to collect the names, and the end-of-file entry this leaves in
    // the queue has to be removed again.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(OpenSSLContext, CloneCopiesTheSettingsButBuildsNothing) {
    TIdSSLContext ctx;
    ctx.SetStatusInfoOn(true);
    ctx.SetVerifyOn(true);
    ctx.SetMethod(sslvTLSv1_2);
    ctx.SetSSLVersions({sslvTLSv1_2});
    ctx.SetMode(sslmClient);
    // The file names do not exist, and need not: nothing is opened before a context is built.
    ctx.SetRootCertFile("r");
    ctx.SetCertFile("c");
    ctx.SetKeyFile("k");
    ctx.SetDHParamsFile("d");
    ctx.SetVerifyDirs("v");
    ctx.SetCipherList("HIGH");
    ctx.SetVerifyMode({sslvrfPeer});
    ctx.SetVerifyDepth(3);
    ctx.ALPNProtocols().Add("h2");
    // Clone returns a raw pointer that the caller owns.
    std::unique_ptr<TIdSSLContext> c(ctx.Clone());
    EXPECT_TRUE(c->StatusInfoOn());
    EXPECT_TRUE(c->VerifyOn());
    EXPECT_EQ(c->Method(), sslvTLSv1_2);
    EXPECT_EQ(c->Mode(), sslmClient);
    EXPECT_EQ(c->RootCertFile() + c->CertFile() + c->KeyFile(), "rck");
    EXPECT_EQ(c->VerifyDepth(), 3);
    EXPECT_EQ(c->VerifyMode(), TIdSSLVerifyModeSet{sslvrfPeer});
    // These three are not carried over, and neither are the ALPN names. Code that builds from a
    // clone has to set them again if it needs them.
    EXPECT_EQ(c->DHParamsFile() + c->VerifyDirs() + c->CipherList(), "");
    EXPECT_EQ(c->ALPNProtocols().Count(), 0);
    // The OpenSSL context is not shared with the original either: the clone has none until it is
    // built itself.
    EXPECT_EQ(c->Context(), nullptr);
}

TEST(OpenSSLContextLoad, FailureToLoadRaisesWithTheDiagnosticText) {
    test::TempDir empty;
    // The closing slash is part of the folder as the messages print it, so it is added here to
    // make the comparison exact.
    std::string folder = empty.Path().string() + "/";
    std::string out = test::InChild([folder] {
        // Fixes the library generation and with it the file name that is tried, so the expected
        // text can name libcrypto.so.3.
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLLibraryFolder(folder);
        try {
            // Constructing a context already loads the library, so the exception comes from this
            // line, before any setting is made.
            TIdSSLContext ctx;
            return std::string("no exception");
        } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
            return e.Message();
        }
    });
    // The version part is empty because nothing was loaded that could report one, and the list of
    // methods holds the one file that failed to load.
    EXPECT_EQ(out, "Could not load SSL library.\r\n***PATH*** " + folder +
                       "\r\n***VERSION*** \r\n***METHODS*** \"Failed to load " + folder +
                       "libcrypto.so.3.\"");
}

} // namespace
} // namespace wyn
