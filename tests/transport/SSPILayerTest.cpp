// The platform's security-provider layer driven directly: a TLS server over memory buffers on one side,
// the provider calls on the other, and the bytes between them handed over in the pieces a test picks.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "SChannelTestSupport.h"
#include "platform/os/SSPI.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynSSL_WinSSPI.h"

namespace wyn {
namespace {

using test::CertFixtures;

// The libraries are loaded before the entry point is looked up. The table comes from the same
// lookup by name that client code would use, so the tests go through the provider's function
// pointers. If the entry point does not resolve, the result is nullptr.
SecurityFunctionTableW* Provider() {
    LoadCryptoLibraries();
    auto init = reinterpret_cast<TInitSecurityInterfaceW>(
        SSPIGetProcAddress(SSPILoadLibrary("secur32.dll"), "InitSecurityInterfaceW"));
    return init ? init() : nullptr;
}

// A TLS server over memory buffers, with the fixtures' leaf.
class TMemoryServer {
public:
    // aMaxVersion is a ceiling, not a fixed version: the handshake settles on the highest version
    // both sides share up to it. With aAskCertificate the server also requests a client
    // certificate, checked against the fixtures' root.
    TMemoryServer(int aMaxVersion, bool aAskCertificate) {
        EXPECT_TRUE(LoadOpenSSLOnce());
        FCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(FCtx, CertFixtures().Chain.c_str());
        SSL_CTX_use_PrivateKey_file(FCtx, CertFixtures().LeafKey.c_str(), X509_FILETYPE_PEM);
        SslCtxSetMaxProtoVersion(FCtx, aMaxVersion);
        if (aAskCertificate) {
            SSL_CTX_load_verify_locations(FCtx, CertFixtures().RootCert.c_str(), nullptr);
            // Asks, accepts any answer (also none): the test looks at what arrived.
            SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
        FSsl = SSL_new(FCtx);
        FIn = BIO_new(BIO_s_mem());
        FOut = BIO_new(BIO_s_mem());
        // SSL_set_bio hands both BIOs to FSsl, so FIn and FOut are borrowed pointers from here on
        // and the destructor frees only the SSL and its context.
        SSL_set_bio(FSsl, FIn, FOut);
        SSL_set_accept_state(FSsl);
    }
    ~TMemoryServer() {
        SSL_free(FSsl);
        SSL_CTX_free(FCtx);
    }
    // Empty input still drives the handshake. A handshake that lacks bytes returns an error that
    // is expected here, so the error queue is cleared to keep it out of later calls. Once the
    // handshake is done, application records just wait in FIn until Read takes them.
    void Feed(const std::string& aBytes) {
        if (!aBytes.empty()) BIO_write(FIn, aBytes.data(), int(aBytes.size()));
        SSL_do_handshake(FSsl);
        ERR_clear_error();
    }
    // Drains FOut, so each call gives only what the server wrote since the call before. BIO_read
    // returns nothing positive on an empty memory BIO, which ends the loop.
    std::string Output() {
        std::string out;
        char buf[8192];
        int n;
        while ((n = BIO_read(FOut, buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        return out;
    }
    void Write(const std::string& aText) { SSL_write(FSsl, aText.data(), int(aText.size())); }
    std::string Read() {
        std::string got;
        char buf[4096];
        int n;
        // SSL_read also works through handshake messages lying between data records, such as a key
        // update, before it returns the text behind them. Running out of input ends the loop and
        // is no failure.
        while ((n = SSL_read(FSsl, buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
        ERR_clear_error();
        return got;
    }
    void Shutdown() { SSL_shutdown(FSsl); }
    // Sends a key update that asks for the peer's.
    void KeyUpdate() {
        using TKeyUpdate = int (*)(SSL*, int);
        auto update = reinterpret_cast<TKeyUpdate>(dlsym(GetSslLibHandle(), "SSL_key_update"));
        ASSERT_NE(update, nullptr);
        // SSL_key_update only schedules the message; the SSL_do_handshake after it writes the
        // record to FOut. Without that call, Output would have nothing to hand over yet.
        update(FSsl, 1);
        SSL_do_handshake(FSsl);
    }
    bool HasPeerCertificate() {
        X509* x = SslGetPeerCertificate(FSsl);
        if (x) X509_free(x);
        return x != nullptr;
    }

private:
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;
    BIO* FOut = nullptr;
};

// The client side: credentials, a context, and the bytes received and not yet taken, as the engine
// keeps them.
class TLayerClient {
public:
    // Without default credentials, a server's certificate request comes back to the caller as a
    // status rather than being answered from a store. With manual validation the layer leaves the
    // server's chain unchecked, so the fixtures' root need not be trusted on the machine.
    explicit TLayerClient(PCCERT_CONTEXT aCert = nullptr) : F(Provider()) {
        FCred.dwVersion = SCH_CREDENTIALS_VERSION;
        FCred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
        if (aCert) {
            // paCred points to an array of certificate pointers, so it needs an address that
            // outlives the constructor; the parameter's own would not. The certificate itself
            // stays the caller's and must live as long as this client.
            FCert = aCert;
            FCred.cCreds = 1;
            FCred.paCred = &FCert;
        }
        EXPECT_EQ(F->AcquireCredentialsHandleW(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND, nullptr, &FCred,
                                               nullptr, nullptr, &FHandle, nullptr),
                  SEC_E_OK);
    }
    ~TLayerClient() {
        // dwLower is zero until Start has made a context, so a client that never started deletes
        // none. The context goes before the credentials it was made from.
        if (FContext.dwLower) F->DeleteSecurityContext(&FContext);
        F->FreeCredentialsHandle(&FHandle);
    }
    SecurityFunctionTableW* F;
    std::string Held; // received, not consumed

    // The first call: the hello to send.
    std::string Start() {
        // The token buffer goes in empty and the layer supplies its memory, which TakeToken copies
        // and gives back.
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc od{0, 1, &out};
        SecBufferDesc in{0, 0, nullptr};
        uint32_t attrs = 0;
        // This call passes no existing context and receives the new one in FContext. Step then
        // passes that context in and leaves the target name out.
        EXPECT_EQ(F->InitializeSecurityContextW(&FHandle, nullptr, "localhost", 0xC11C, 0, 0x10, &in, 0,
                                                &FContext, &od, &attrs, nullptr),
                  SEC_I_CONTINUE_NEEDED);
        return TakeToken(out);
    }
    // One handshake call over what is held; the token to send comes back in aToken.
    SECURITY_STATUS Step(std::string& aToken) {
        // Kept to prove that an incomplete record costs nothing: the caller appends more bytes to
        // Held and tries again from the same start.
        std::string before = Held;
        SecBuffer in[2] = {{uint32_t(Held.size()), SECBUFFER_TOKEN, Held.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc id{0, 2, in};
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc od{0, 1, &out};
        uint32_t attrs = 0;
        SECURITY_STATUS s = F->InitializeSecurityContextW(&FHandle, &FContext, nullptr, 0xC11C, 0, 0x10, &id,
                                                          0, nullptr, &od, &attrs, nullptr);
        aToken = TakeToken(out);
        // The second buffer comes back as EXTRA when the call did not use everything, and its
        // count refers to the tail of the input. With 100 bytes held and 40 extra, the last 40
        // stay in Held. With no extra, the input was used up and Held is cleared, unless the
        // record was incomplete, in which case all of it stays.
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
            Held = Held.substr(Held.size() - in[1].cbBuffer);
        else if (s != SEC_E_INCOMPLETE_MESSAGE)
            Held.clear();
        if (s == SEC_E_INCOMPLETE_MESSAGE) {
            EXPECT_EQ(Held, before) << "took bytes of an incomplete record";
        }
        return s;
    }
    // One decrypt call; the plaintext goes to aPlain.
    SECURITY_STATUS Decrypt(std::string& aPlain) {
        // Decryption happens in place, so it runs on a copy; Held is then still the original
        // ciphertext if the record turns out to be incomplete.
        std::string work = Held;
        SecBuffer b[4] = {{uint32_t(work.size()), SECBUFFER_DATA, work.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d{0, 4, b};
        SECURITY_STATUS s = F->DecryptMessage(&FContext, &d, 0, nullptr);
        if (s == SEC_E_INCOMPLETE_MESSAGE) return s;
        std::string extra;
        // Slot 0 went in as DATA with the ciphertext, so the search starts at 1. It goes by buffer
        // type and not by position, because the layer decides which slot holds the plaintext and
        // which the rest.
        for (int i = 1; i < 4; ++i) {
            if (b[i].BufferType == SECBUFFER_DATA)
                aPlain.append(static_cast<const char*>(b[i].pvBuffer), b[i].cbBuffer);
            if (b[i].BufferType == SECBUFFER_EXTRA)
                extra.assign(static_cast<const char*>(b[i].pvBuffer), b[i].cbBuffer);
        }
        // The extra bytes point into work, so they were copied out before it goes away. Without an
        // EXTRA buffer Held becomes empty. This also applies to statuses other than SEC_E_OK, so
        // after SEC_I_RENEGOTIATE the records behind the handshake message are still held.
        Held = extra;
        return s;
    }
    std::string Encrypt(const std::string& aText) {
        // The sizes depend on the negotiated cipher, so they can be asked for only after the
        // handshake.
        TSecPkgContextStreamSizes sz{};
        EXPECT_EQ(F->QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &sz), SEC_E_OK);
        // Header, text and trailer lie in one block so the result can be sent as it is. With a
        // header of 5 and a trailer of 16, "ping" would take 25 bytes and start at offset 5.
        std::string buf(sz.cbHeader + aText.size() + sz.cbTrailer, '\0');
        std::memcpy(buf.data() + sz.cbHeader, aText.data(), aText.size());
        SecBuffer b[4] = {{sz.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
                          {uint32_t(aText.size()), SECBUFFER_DATA, buf.data() + sz.cbHeader},
                          {sz.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + sz.cbHeader + aText.size()},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d{0, 4, b};
        EXPECT_EQ(F->EncryptMessage(&FContext, 0, &d, 0), SEC_E_OK);
        // The trailer size asked for is a maximum. EncryptMessage writes back the counts it used,
        // and cutting by these keeps unused padding bytes out of the stream.
        return buf.substr(0, b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    }
    CtxtHandle& Context() { return FContext; }

private:
    std::string TakeToken(SecBuffer& aOut) {
        // A call with nothing to send leaves pvBuffer null, which becomes an empty string.
        // Otherwise the bytes are copied first, since FreeContextBuffer ends the life of the
        // layer's block.
        std::string t(static_cast<const char*>(aOut.pvBuffer ? aOut.pvBuffer : ""), aOut.cbBuffer);
        if (aOut.pvBuffer) F->FreeContextBuffer(aOut.pvBuffer);
        return t;
    }
    SCH_CREDENTIALS FCred{};
    PCCERT_CONTEXT FCert = nullptr;
    CredHandle FHandle{};
    // Zeroed at the start, because the destructor reads dwLower to tell whether a context exists.
    CtxtHandle FContext{};
};

// Bytes hands over one byte at a time, Random pieces of up to 900 bytes, and Whole everything that
// is waiting.
enum class TCut { Bytes, Random, Whole };

// Cuts the stream the way the test asks.
class TCutter {
public:
    // The seed is fixed, so a failing Random case cuts the stream at the same sizes on the next
    // run.
    explicit TCutter(TCut aCut) : FCut(aCut), FRng(5) {}
    size_t Next(size_t aLeft) {
        if (FCut == TCut::Whole) return aLeft;
        if (FCut == TCut::Bytes) return 1;
        // The remainder runs from 0 to 899, so a piece is 1 to 900 bytes and is then capped by
        // what is left. A drawn 700 with 40 bytes left gives 40. The result is zero only if
        // nothing is left, and Handshake does not ask then.
        return std::min(aLeft, size_t(1 + FRng() % 900));
    }

private:
    TCut FCut;
    std::mt19937 FRng;
};

// Runs the handshake, handing the server's bytes over in pieces; the statuses seen.
std::set<SECURITY_STATUS> Handshake(TLayerClient& aClient, TMemoryServer& aServer, TCut aCut) {
    std::set<SECURITY_STATUS> seen;
    TCutter cut(aCut);
    aServer.Feed(aClient.Start());
    std::string pending = aServer.Output();
    // Each round hands over at most one piece and makes one Step, even if the last Step asked for
    // more. The bound turns a handshake that makes no progress into a failure instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        if (!pending.empty()) {
            size_t n = cut.Next(pending.size());
            aClient.Held += pending.substr(0, n);
            pending.erase(0, n);
        }
        std::string token;
        SECURITY_STATUS s = aClient.Step(token);
        seen.insert(s);
        if (!token.empty()) {
            aServer.Feed(token);
            pending += aServer.Output();
        }
        if (s == SEC_E_OK) {
            // Bytes of the server not yet handed over may already be tickets or data, so they move
            // to Held for Decrypt. Dropping them would break the record sequence.
            aClient.Held += pending;
            return seen;
        }
        // Error statuses are negative and informational ones positive. So
        // SEC_I_INCOMPLETE_CREDENTIALS lets the loop go on with the same credentials, while
        // SEC_E_INCOMPLETE_MESSAGE is the one negative status that merely asks for more bytes.
        if (s < 0 && s != SEC_E_INCOMPLETE_MESSAGE) {
            ADD_FAILURE() << "handshake failed: " << std::hex << uint32_t(s);
            return seen;
        }
        // The server writes only in reply to a token, so with nothing pending no further byte can
        // arrive.
        if (s == SEC_E_INCOMPLETE_MESSAGE && pending.empty()) {
            ADD_FAILURE() << "needs more than the server sent";
            return seen;
        }
    }
    ADD_FAILURE() << "handshake did not end";
    return seen;
}

struct TLayerCase {
    const char* Name;
    int Version;
    TCut Cut;
};

class SSPILayerRecords : public ::testing::TestWithParam<TLayerCase> {};

TEST_P(SSPILayerRecords, TakeWholeRecordsOnlyAndGiveBackTheRest) {
    WYN_REQUIRE_FIXTURES();
    const auto& c = GetParam();
    TMemoryServer server(c.Version, false);
    TLayerClient client;
    auto seen = Handshake(client, server, c.Cut);
    // A whole flight may let the first Step finish at once, so an intermediate status is expected
    // only when the stream is cut. The status of Start is not in the set.
    if (c.Cut != TCut::Whole) {
        EXPECT_TRUE(seen.count(SEC_I_CONTINUE_NEEDED));
    }
    if (c.Cut == TCut::Bytes) {
        EXPECT_TRUE(seen.count(SEC_E_INCOMPLETE_MESSAGE));
    }

    // Two records in one segment (with a 1.3 server, its tickets are in front of them).
    server.Write("first");
    server.Write("second");
    client.Held += server.Output();
    std::string plain;
    std::vector<SECURITY_STATUS> statuses;
    while (!client.Held.empty()) {
        // Every call has to shrink Held, or this loop would not end. Calls that take only tickets
        // leave plain empty; once plain is "first", the second record must still be waiting.
        size_t before = client.Held.size();
        statuses.push_back(client.Decrypt(plain));
        ASSERT_LT(client.Held.size(), before) << "a decrypt took nothing";
        if (plain == "first") {
            EXPECT_FALSE(client.Held.empty()) << "the second record went with the first";
        }
    }
    EXPECT_EQ(plain, "firstsecond");
    for (auto s : statuses)
        EXPECT_EQ(s, SEC_E_OK);

    // A record cut short is taken only once it is complete.
    server.Write("third");
    std::string record = server.Output();
    client.Held = record.substr(0, record.size() - 1);
    plain.clear();
    EXPECT_EQ(client.Decrypt(plain), SEC_E_INCOMPLETE_MESSAGE);
    client.Held = record;
    EXPECT_EQ(client.Decrypt(plain), SEC_E_OK);
    EXPECT_EQ(plain, "third");

    server.Feed(client.Encrypt("ping"));
    EXPECT_EQ(server.Read(), "ping");

    // A damaged record, then the server's close.
    server.Write("fourth");
    record = server.Output();
    // One flipped bit near the end leaves the record header and its length intact. The record
    // therefore counts as complete and has to fail its integrity check. This comes last because
    // the connection is of no use afterwards.
    record[record.size() - 3] ^= 0x40;
    client.Held = record;
    EXPECT_EQ(client.Decrypt(plain), SEC_E_DECRYPT_FAILURE);
}

TEST_P(SSPILayerRecords, TheServersCloseExpiresTheContext) {
    WYN_REQUIRE_FIXTURES();
    const auto& c = GetParam();
    TMemoryServer server(c.Version, false);
    TLayerClient client;
    Handshake(client, server, c.Cut);
    server.Shutdown();
    client.Held += server.Output();
    std::string plain;
    SECURITY_STATUS s = SEC_E_OK;
    // Tickets still held are passed over with SEC_E_OK until the close arrives. If no close came,
    // s would stay SEC_E_OK and the check below would fail.
    while (s == SEC_E_OK && !client.Held.empty())
        s = client.Decrypt(plain);
    EXPECT_EQ(s, SEC_I_CONTEXT_EXPIRED);
    EXPECT_EQ(plain, "");
}

// Name becomes part of the generated test name, so it has to be unique within the list and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cuts, SSPILayerRecords,
                         ::testing::Values(TLayerCase{"Tls12Bytes", TLS1_2_VERSION, TCut::Bytes},
                                           TLayerCase{"Tls12Random", TLS1_2_VERSION, TCut::Random},
                                           TLayerCase{"Tls13Bytes", TLS1_3_VERSION, TCut::Bytes},
                                           TLayerCase{"Tls13Random", TLS1_3_VERSION, TCut::Random},
                                           TLayerCase{"Tls13Whole", TLS1_3_VERSION, TCut::Whole}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SSPILayer, AKeyUpdateAnswerGoesOutThroughRenegotiate) {
    WYN_REQUIRE_FIXTURES();
    TMemoryServer server(TLS1_3_VERSION, false);
    TLayerClient client;
    Handshake(client, server, TCut::Whole);
    std::string plain;
    while (!client.Held.empty())
        ASSERT_EQ(client.Decrypt(plain), SEC_E_OK); // tickets, taken in silence
    server.KeyUpdate();
    // Written after the key update, so this record is under the server's new keys and can be read
    // only once the update before it has been processed.
    server.Write("after");
    client.Held = server.Output();
    EXPECT_EQ(client.Decrypt(plain), SEC_I_RENEGOTIATE);
    // The handshake call sends the answer and hands the data record back untouched.
    std::string token;
    size_t held = client.Held.size();
    // Held now starts with a data record, not a handshake message. Step gets all of it back as
    // EXTRA, which is why the size must not change.
    EXPECT_EQ(client.Step(token), SEC_E_OK);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(client.Held.size(), held);
    EXPECT_EQ(client.Decrypt(plain), SEC_E_OK);
    EXPECT_EQ(plain, "after");
    // The answer has to reach the server before anything encrypted under the client's new keys, or
    // the server would try the old keys on it.
    server.Feed(token);
    server.Feed(client.Encrypt("under new keys"));
    EXPECT_EQ(server.Read(), "under new keys");
}

// A connection's reader and writer use one context at once: every record still decrypts and
// encrypts to what it holds.
TEST(SSPILayer, EncryptAndDecryptMayRunAtOnceOnOneContext) {
    WYN_REQUIRE_FIXTURES();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TMemoryServer server(version, false);
        TLayerClient client;
        Handshake(client, server, TCut::Whole);
        const int kRecords = 3000;
        std::string sent, received;
        for (int i = 0; i < kRecords; ++i) {
            const std::string text = "from the server " + std::to_string(i) + ";";
            // The running number makes a lost, repeated or swapped record visible. The 3000 texts
            // come to 61,890 bytes.
            server.Write(text);
            sent += text;
        }
        client.Held += server.Output();
        std::string written, failure;
        // The threads share the function table and the context. Held belongs to the reading thread
        // and written to the writer until the join, and the server is left alone meanwhile, since
        // its SSL object is not meant for use from two threads at once.
        std::thread writer([&] {
            for (int i = 0; i < kRecords; ++i)
                written += client.Encrypt("from the client " + std::to_string(i) + ";");
        });
        SECURITY_STATUS s = SEC_E_OK;
        while (s == SEC_E_OK && !client.Held.empty())
            s = client.Decrypt(received);
        writer.join();
        EXPECT_EQ(s, SEC_E_OK) << version;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not both long
        // texts.
        EXPECT_TRUE(received == sent) << version << ": " << received.size() << " of " << sent.size();
        std::string expected;
        for (int i = 0; i < kRecords; ++i)
            expected += "from the client " + std::to_string(i) + ";";
        server.Feed(written);
        EXPECT_TRUE(server.Read() == expected) << version;
    }
}

struct TCredCase {
    const char* Name;
    int Version;
};

class SSPILayerCredentials : public ::testing::TestWithParam<TCredCase> {};

TEST_P(SSPILayerCredentials, ACertificateRequestAsksOnceThenGoesOn) {
    WYN_REQUIRE_FIXTURES();
    TMemoryServer server(GetParam().Version, true);
    TLayerClient client;
    // The helper never supplies a certificate after the request; it just calls again, and the
    // handshake must then finish without one. The server's verify callback lets that pass.
    auto seen = Handshake(client, server, TCut::Random);
    EXPECT_TRUE(seen.count(SEC_I_INCOMPLETE_CREDENTIALS));
    EXPECT_FALSE(server.HasPeerCertificate());
}

TEST_P(SSPILayerCredentials, CredentialsWithACertificateAnswerTheRequest) {
    WYN_REQUIRE_FIXTURES();
    ASSERT_EQ(test::SChannelCerts().Error, "");
    HCERTSTORE store = nullptr;
    {
        // A folder store of the test's own, under the process's own store root (parallel test
        // processes must not share one): one file with the certificate and its key.
        LoadCryptoLibraries();
        const std::string folder = test::StoreFolder("CurrentUser", "TestClient");
        // The folder and its file must be there before the store is opened, because the open flag
        // accepts an existing store only.
        std::filesystem::create_directories(folder);
        test::WriteFileBytes(folder + "/c.pem", test::ReadFileBytes(test::SChannelCerts().ClientPem));
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0x10001, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "TestClient");
    }
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT cert = CertFindCertificateInStore(store, 0x10001, 0, CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    {
        // The inner scope ends the client before the certificate is freed below, since the client
        // holds only a borrowed pointer to it.
        TMemoryServer server(GetParam().Version, true);
        TLayerClient client(cert);
        auto seen = Handshake(client, server, TCut::Random);
        EXPECT_FALSE(seen.count(SEC_I_INCOMPLETE_CREDENTIALS));
        EXPECT_TRUE(server.HasPeerCertificate());
    }
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, SSPILayerCredentials,
                         ::testing::Values(TCredCase{"Tls12", TLS1_2_VERSION},
                                           TCredCase{"Tls13", TLS1_3_VERSION}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SSPILayer, HexTextBecomesBytesOnlyWhenEveryPairIsHex) {
    LoadCryptoLibraries();
    // Blanks may stand between pairs but not inside one: "00 ff 10" gives three bytes, while "0 f"
    // fails. "0f0" fails for its lone last digit. The expected bytes carry an explicit length
    // because a leading zero byte would otherwise end the string.
    struct {
        const char* Text;
        bool Ok;
        std::string Bytes;
    } cases[] = {{"00ff10Ab", true, std::string("\x00\xff\x10\xab", 4)},
                 {"00 ff 10", true, std::string("\x00\xff\x10", 3)},
                 {"0f0", false, ""},
                 {"0g", false, ""},
                 {"0 f", false, ""}};
    for (const auto& c : cases) {
        uint8_t out[8];
        // Goes in as the room in out and comes back as the number of bytes written, 4 for
        // "00ff10Ab".
        uint32_t len = sizeof(out);
        int ok = CryptStringToBinaryW(c.Text, 0, CRYPT_STRING_HEX, out, &len, nullptr, nullptr);
        EXPECT_EQ(ok != 0, c.Ok) << c.Text;
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.Bytes) << c.Text;
        }
    }
}

TEST(SSPILayer, APfxWithoutPasswordOpensOnlyWithoutOne) {
    WYN_REQUIRE_FIXTURES();
    ASSERT_EQ(test::SChannelCerts().Error, "");
    LoadCryptoLibraries();
    std::string bytes = test::ReadFileBytes(test::SChannelCerts().NullPasswordPfx);
    // The blob only points at the bytes, so the string has to outlive both import calls.
    CRYPT_DATA_BLOB blob{uint32_t(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
    // An empty password and no password are different keys to a PFX: this file must refuse "" and
    // open with nullptr.
    EXPECT_EQ(PFXImportCertStore(&blob, "", 0), nullptr);
    HCERTSTORE store = PFXImportCertStore(&blob, nullptr, 0);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT cert = CertFindCertificateInStore(store, 0x10001, 0, CERT_FIND_ANY, nullptr, nullptr);
    EXPECT_NE(cert, nullptr);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    // The fixtures' server file opens with its password only.
    std::string pfx = test::ReadFileBytes(CertFixtures().Pfx);
    CRYPT_DATA_BLOB b2{uint32_t(pfx.size()), reinterpret_cast<uint8_t*>(pfx.data())};
    EXPECT_EQ(PFXImportCertStore(&b2, "wrong", 0), nullptr);
    HCERTSTORE s2 = PFXImportCertStore(&b2, test::TCertFixtures::PfxPass, 0);
    EXPECT_NE(s2, nullptr);
    if (s2) CertCloseStore(s2, 0);
}

} // namespace
} // namespace wyn
