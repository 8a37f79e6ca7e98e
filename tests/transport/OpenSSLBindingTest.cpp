// The binding: loading the real libraries, the failed-load reports with fake libraries, the tables and
// constants, the macro wrappers and the error-raising routines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "OpenSSLTestSupport.h"
#include "transport/wynIdSSLOpenSSL.h"
#include "transport/wynIdSSLOpenSSLHeaders.h"

namespace wyn {
namespace {

using test::InChild;

// The bar goes in only once there is text, so {"a", "b"} becomes "a|b" with no bar at either end.
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : "|") + s;
    return out;
}

// --- The real libraries --------------------------------------------------------------------------

TEST(OpenSSLBinding, LoadsTheInstalledLibrariesWithAPI3AndWithTheDefaultSetting) {
    for (uint8_t setting : {OPENSSL_API_3_0, OPENSSL_API_1_0, OPENSSL_API_1_1}) {
        // The setting, the folder and the bound pointers are global to the process. Each setting
        // gets its own child, so a load made for one cannot satisfy the next.
        std::string out = InChild([setting] {
            OpenSSLAPIVersion = setting;
            SetOpenSSLLibraryFolder("");
            if (!LoadOpenSSLOnce()) return "failed: " + FailedLoadText();
            // The generation that was found decides, not the setting: 3.x names are bound.
            return Format(
                "gen=%d version>=3:%d ctx_new:%d get1_peer:%d hash_ex:%d hash:%d sk_num:%d failed=%s",
                {int(LoadedOpenSSLAPIVersion()), int(OpenSSLVersionNumber.load() >= 0x30000000U),
                 int(SSL_CTX_new != nullptr), int(SSL_get1_peer_certificate != nullptr),
                 int(X509_NAME_hash_ex != nullptr), int(X509_NAME_hash != nullptr),
                 int(OPENSSL_sk_num != nullptr), FailedLoadText()});
        });
        // The expected text is the same for all three settings. X509_NAME_hash_ex is bound and
        // X509_NAME_hash stays null, which shows that the table of the 3.x generation was used
        // even where the setting names an older one.
        EXPECT_EQ(out, "gen=2 version>=3:1 ctx_new:1 get1_peer:1 hash_ex:1 hash:0 sk_num:1 failed=")
            << "setting " << int(setting);
    }
}

TEST(OpenSSLBinding, DefaultSettingBuildsAWorkingContextOnA3xLibrary) {
    // With the default setting every version-dependent step must follow the loaded 3.x library; the
    // 1.0 steps would call entry points that do not exist.
    std::string out = InChild([] {
        OpenSSLAPIVersion = OPENSSL_API_1_0;
        // This child never calls LoadOpenSSLOnce itself; using the context class has to bring the
        // library in.
        TIdSSLContext ctx;
        ctx.SetMode(sslmClient);
        ctx.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        ctx.BuildContext(sslCtxClient);
        return Format("%x-%x",
                      {SslCtxGetMinProtoVersion(ctx.Context()), SslCtxGetMaxProtoVersion(ctx.Context())});
    });
    // The values are the protocol versions in hexadecimal: 0x303 is TLS 1.2 and 0x304 is TLS 1.3,
    // the lowest and highest of the set passed in.
    EXPECT_EQ(out, "303-304");
}

TEST(OpenSSLBinding, SecondLoadBindsNothingAndOptionalEntriesMayBeMissing) {
    std::string out = InChild([] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        if (!LoadOpenSSLOnce()) return std::string("failed");
        // The pointer is kept aside and then set to null as a probe: if the second call went
        // through the table again, it would fill the pointer in.
        auto* before = SSL_CTX_new;
        SSL_CTX_new = nullptr; // a second pass would bind it again
        bool again = LoadOpenSSLOnce();
        bool rebound = SSL_CTX_new != nullptr;
        // The probe is undone before anything else in the child needs the entry point.
        SSL_CTX_new = before;
        // Windows-only and 1.0-only names are optional here and stay null.
        return Format("again=%d rebound=%d screen=%d sslv3=%d hmac=%d sha512=%d",
                      {int(again), int(rebound), int(RAND_screen != nullptr), int(SSLv3_method != nullptr),
                       int(OpenSSLIsHMACIntfAvail()), int(OpenSSLIsHashAvail(TIdOpenSSLDigest::SHA512))});
    });
    // The pair again=1 and rebound=0 says that the second call reports success from the earlier
    // load without touching the pointers.
    EXPECT_EQ(out, "again=1 rebound=0 screen=0 sslv3=0 hmac=0 sha512=1");
}

TEST(OpenSSLBinding, FolderGetsATrailingDelimiterAndEmptyClearsIt) {
    std::string out = InChild([] {
        SetOpenSSLLibraryFolder("/usr/lib/x86_64-linux-gnu");
        std::string a = GetOpenSSLLibraryFolder();
        SetOpenSSLLibraryFolder("/opt/ssl/");
        std::string b = GetOpenSSLLibraryFolder();
        SetOpenSSLLibraryFolder("");
        return a + "|" + b + "|" + GetOpenSSLLibraryFolder();
    });
    // The first folder gains its slash, and the second, which already ends in one, does not get
    // another.
    EXPECT_EQ(out, "/usr/lib/x86_64-linux-gnu/|/opt/ssl/|");
}

TEST(OpenSSLBinding, LibraryNamesPerGeneration) {
    // The fake-library tests below place their files under these same names as literals, so a
    // change to a name has to be made there too.
    EXPECT_STREQ(OpenSSLLibraryNames(OPENSSL_API_3_0).Crypto, "libcrypto.so.3");
    EXPECT_STREQ(OpenSSLLibraryNames(OPENSSL_API_3_0).Ssl, "libssl.so.3");
    EXPECT_STREQ(OpenSSLLibraryNames(OPENSSL_API_1_1).Crypto, "libcrypto.so.1.1");
    EXPECT_STREQ(OpenSSLLibraryNames(OPENSSL_API_1_1).Ssl, "libssl.so.1.1");
    EXPECT_STREQ(OpenSSLLibraryNames(OPENSSL_API_1_0).Crypto, "libcrypto.so.1.0.0");
    EXPECT_STREQ(OpenSSLLibraryNames(OPENSSL_API_1_0).Ssl, "libssl.so.1.0.0");
}

// --- Fake libraries --------------------------------------------------------------------------------

class OpenSSLFakeLibraries : public ::testing::Test {
protected:
    // The fakes are built once and shared by all tests of the fixture; each test then copies the
    // ones it needs into its own folder.
    static void SetUpTestSuite() {
        FDir = new test::TempDir();
        // Build failures are collected in FError and not asserted here, so that every failing
        // library is listed together. SetUp turns the text into a test failure.
        auto build = [](const std::string& name, const std::vector<std::string>& names,
                        unsigned long version) {
            std::string log;
            if (!test::BuildFakeLibrary(FDir->File(name), names, version, log)) FError += name + ": " + log;
        };
        // Complete 3.x pair, a pair that lacks one required name each, a complete 1.1 pair.
        build("full3-crypto", test::RequiredNames(OPENSSL_API_3_0, false), 0x30000020UL);
        build("full3-ssl", test::RequiredNames(OPENSSL_API_3_0, true), 0x30000020UL);
        // The list in braces names what is left out of the library. One gap in each file lets a
        // test tell from the names alone which library was incomplete, and in which order the two
        // were bound.
        build("gap3-crypto", test::RequiredNames(OPENSSL_API_3_0, false, {"OPENSSL_sk_num"}), 0x30000020UL);
        build("gap3-ssl", test::RequiredNames(OPENSSL_API_3_0, true, {"SSL_CTX_new"}), 0x30000020UL);
        build("full11-crypto", test::RequiredNames(OPENSSL_API_1_1, false), 0x1010117FUL);
        build("full11-ssl", test::RequiredNames(OPENSSL_API_1_1, true), 0x1010117FUL);
    }
    static void TearDownTestSuite() {
        // The directory is held by a raw static pointer, so it has to be deleted here; the null
        // keeps a stale pointer from staying behind.
        delete FDir;
        FDir = nullptr;
    }
    void SetUp() override {
        // GTEST_FAIL returns from SetUp, and googletest then skips the test body, so no test runs
        // against missing fakes or without a folder.
        if (!FError.empty()) GTEST_FAIL() << "fake libraries not built: " << FError;
        FFolder = std::make_unique<test::TempDir>();
    }
    // Puts a built fake into the scenario's folder under a library file name.
    void Place(const std::string& built, const std::string& fileName) {
        // copy_file throws if the target exists, so a test can place each file name only once.
        // Working on copies leaves the shared builds untouched.
        std::filesystem::copy_file(FDir->File(built), FFolder->File(fileName));
    }
    // The trailing slash matches the form in which the binding keeps its folder, so the tests can
    // build the expected messages by plain concatenation.
    std::string Folder() const { return FFolder->Path().string() + "/"; }

    // The static members live for the whole suite, while FFolder is created anew for each test, so
    // no library placed by one test is visible to the next.
    static test::TempDir* FDir;
    static std::string FError;
    std::unique_ptr<test::TempDir> FFolder;
};

test::TempDir* OpenSSLFakeLibraries::FDir = nullptr;
std::string OpenSSLFakeLibraries::FError;

// Nothing is placed in the folder, so even the first library to be opened is missing.
TEST_F(OpenSSLFakeLibraries, MissingCryptoLibraryIsReportedWithTheNameOfTheSetting) {
    for (uint8_t setting : {OPENSSL_API_3_0, OPENSSL_API_1_1}) {
        std::string folder = Folder();
        std::string out = InChild([&] {
            OpenSSLAPIVersion = setting;
            SetOpenSSLLibraryFolder(folder);
            bool ok = LoadOpenSSLOnce();
            return Format("%d %s", {int(ok), FailedLoadText()});
        });
        std::string name = OpenSSLLibraryNames(setting).Crypto;
        // Only the crypto library is reported: the attempt ends there and does not go on to list
        // the TLS library. The quotes belong to the text, since an entry with spaces is quoted,
        // while plain names, as in the missing-names test below, are not.
        EXPECT_EQ(out, "0 \"Failed to load " + folder + name + ".\"");
    }
}

TEST_F(OpenSSLFakeLibraries, MissingTlsLibraryFailsThenLoadsWithoutReloadingCrypto) {
    // With only the crypto library present, the first attempt gets halfway: crypto opens and the
    // TLS library fails.
    Place("full3-crypto", "libcrypto.so.3");
    std::string folder = Folder();
    std::string sslSource = FDir->File("full3-ssl");
    std::string out = InChild([&] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLLibraryFolder(folder);
        bool first = LoadOpenSSLOnce();
        std::string text = FailedLoadText();
        std::string message = OpenSSLLoadFailureMessage();
        // The handle is taken after the failed attempt, to be compared with the one after the
        // second. Equal handles mean that the crypto library stayed open in between.
        void* crypto = GetCryptoLibHandle();
        // The missing file appears while the process is running, so the second call succeeds only
        // if a failed load is not remembered as final.
        std::filesystem::copy_file(sslSource, folder + "libssl.so.3");
        bool second = LoadOpenSSLOnce();
        return Format("%d|%s|%s|%d|%d|%d",
                      {int(first), text, message, int(second), int(GetCryptoLibHandle() == crypto),
                       int(OpenSSLFailedLoads().empty())});
    });
    std::string line = "\"Failed to load " + folder + "libssl.so.3.\"";
    // The message has a path, a version and a methods part. The version is blank although the
    // crypto library was already open, and the methods part repeats the failed-load text. The
    // closing 1|1|1 stands for a successful second load, an unchanged crypto handle and an emptied
    // failure list.
    EXPECT_EQ(out, "0|" + line + "|Could not load SSL library.\r\n***PATH*** " + folder +
                       "\r\n***VERSION*** \r\n***METHODS*** " + line + "|1|1|1");
}

TEST_F(OpenSSLFakeLibraries, MissingRequiredNamesAreListedByNameAndListedAfreshOnTheNextTry) {
    Place("gap3-crypto", "libcrypto.so.3");
    Place("gap3-ssl", "libssl.so.3");
    std::string folder = Folder();
    std::string out = InChild([&] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLLibraryFolder(folder);
        bool first = LoadOpenSSLOnce();
        std::string a = FailedLoadText();
        bool second = LoadOpenSSLOnce();
        // The second attempt is read from the list itself and not from its text form, hence the
        // bar in place of the comma. If the list were not cleared between attempts, it would hold
        // four entries here instead of two.
        std::string b = Join(OpenSSLFailedLoads());
        return Format("%d %s %d %s", {int(first), a, int(second), b});
    });
    // The TLS library's names are bound first; each missing name appears once per attempt.
    EXPECT_EQ(out, "0 SSL_CTX_new,OPENSSL_sk_num 0 SSL_CTX_new|OPENSSL_sk_num");
}

TEST_F(OpenSSLFakeLibraries, LibrariesWithOnlyTheRequiredNamesLoadWithOptionalPointersNull) {
    Place("full3-crypto", "libcrypto.so.3");
    Place("full3-ssl", "libssl.so.3");
    std::string folder = Folder();
    std::string out = InChild([&] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLLibraryFolder(folder);
        bool ok = LoadOpenSSLOnce();
        // Missing optional entries do not fail the load; their pointers just stay null. Code that
        // calls one of them has to test the pointer first, whereas a required one such as
        // SSL_CTX_new is bound whenever the load succeeds.
        return Format("%d alpn=%d options=%d ctx_new=%d version=%x",
                      {int(ok), int(SSL_CTX_set_alpn_protos != nullptr), int(SSL_CTX_set_options != nullptr),
                       int(SSL_CTX_new != nullptr), unsigned(OpenSSLVersionNumber.load())});
    });
    EXPECT_EQ(out, "1 alpn=0 options=0 ctx_new=1 version=30000020");
}

TEST_F(OpenSSLFakeLibraries, TheNewestInstalledGenerationIsLoadedWhenTheSettingIsAbsent) {
    // Only a 1.1 pair is placed, so success here means that the loader went on to another
    // generation after finding no 3.x files.
    Place("full11-crypto", "libcrypto.so.1.1");
    Place("full11-ssl", "libssl.so.1.1");
    std::string folder = Folder();
    std::string out = InChild([&] {
        OpenSSLAPIVersion = OPENSSL_API_3_0; // not in the folder: the 1.1 pair is what there is
        SetOpenSSLLibraryFolder(folder);
        bool ok = LoadOpenSSLOnce();
        // 1.1 names: the peer-certificate pointer comes from SSL_get_peer_certificate, the name hash
        // from X509_NAME_hash.
        return Format("%d gen=%d peer=%d hash=%d hash_ex=%d %s",
                      {int(ok), int(LoadedOpenSSLAPIVersion()), int(SSL_get1_peer_certificate != nullptr),
                       int(X509_NAME_hash != nullptr), int(X509_NAME_hash_ex != nullptr), FailedLoadText()});
    });
    // Generation 1 is the 1.1 family, where the real-library test above gets 2 for 3.x. The text
    // ends in a space because the failure list is empty: the 3.x files that were looked for first
    // are not reported once another pair has loaded.
    EXPECT_EQ(out, "1 gen=1 peer=1 hash=1 hash_ex=0 ");
}

TEST_F(OpenSSLFakeLibraries, TheRealLoadStillWorksInAnotherProcessAfterAFailedOne) {
    Place("gap3-crypto", "libcrypto.so.3");
    Place("gap3-ssl", "libssl.so.3");
    std::string folder = Folder();
    // The failing load and the real one each run in a child of their own, so handles or pointers
    // left by the first cannot reach the second.
    std::string failed = InChild([&] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLLibraryFolder(folder);
        return std::to_string(int(LoadOpenSSLOnce()));
    });
    std::string real = InChild([] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLLibraryFolder("");
        bool ok = LoadOpenSSLOnce();
        TIdSSLContext ctx; // a context needs the real library's entry points
        ctx.SetMode(sslmServer);
        // The fakes are built only to satisfy the name lookup. Building a context calls into the
        // library, which shows that the bound pointers lead to working code.
        ctx.BuildContext(sslCtxServer);
        return Format("%d %d", {int(ok), int(ctx.Context() != nullptr)});
    });
    EXPECT_EQ(failed, "0");
    EXPECT_EQ(real, "1 1");
}

// --- Tables and constants --------------------------------------------------------------------------

TEST(OpenSSLBinding, RequirementsFollowTheGeneration) {
    // The table is turned into a map from name to its Required flag, so a name has one of three
    // states: required, optional or not in the table at all.
    auto required = [](uint8_t g) {
        std::map<std::string, bool> m;
        for (const auto& e : OpenSSLEntryPointTable(g))
            m[e.Name] = e.Required;
        return m;
    };
    auto r30 = required(OPENSSL_API_3_0), r11 = required(OPENSSL_API_1_1), r10 = required(OPENSSL_API_1_0);
    for (const char* n : {"SSL_CTX_new", "OPENSSL_sk_num", "OPENSSL_sk_value", "X509_NAME_hash_ex",
                          "EVP_MD_get_size", "SSL_get1_peer_certificate", "OpenSSL_version_num", "TLS_method",
                          "EVP_PKEY_CTX_set_hkdf_mode", "PEM_X509_INFO_read_bio", "d2i_PKCS12_bio"})
        EXPECT_TRUE(r30[n]) << n;
    // Windows-only seeders, the 1.0/1.1 cipher accessors and everything optional: not required.
    for (const char* n :
         {"RAND_screen", "EVP_CIPHER_flags", "CRYPTO_mem_ctrl", "SSL_CTX_set_alpn_protos",
          "SSL_CTX_use_certificate_chain_file", "ERR_remove_thread_state", "OPENSSL_sk_pop_free"})
        EXPECT_FALSE(r30[n]) << n;
    // Here count is used because it tells absent from optional. It has to be asked for a name that
    // was not indexed before, since indexing would have added it.
    EXPECT_EQ(r30.count("RAND_event"), 0u);
    for (const char* n : {"OPENSSL_sk_num", "SSL_get_peer_certificate", "X509_NAME_hash", "EVP_MD_size",
                          "EVP_CIPHER_flags", "OpenSSL_version_num"})
        EXPECT_TRUE(r11[n]) << n;
    // The 1.1 table carries X509_NAME_hash in its place, which the loop above requires.
    EXPECT_EQ(r11.count("X509_NAME_hash_ex"), 0u);
    for (const char* n : {"sk_num", "SSLeay", "SSL_library_init", "CRYPTO_num_locks", "EVP_MD_CTX_init",
                          "OpenSSL_add_all_algorithms"})
        EXPECT_TRUE(r10[n]) << n;
    // The 1.0 library exports this function as sk_num, so the newer name must not be looked up
    // there at all.
    EXPECT_EQ(r10.count("OPENSSL_sk_num"), 0u);
    // Optional or absent both satisfy this check; a 1.0 library without TLS_method must still
    // load.
    EXPECT_FALSE(r10["TLS_method"]);
}

TEST(OpenSSLBinding, ConstantsMatchOpenSSLsHeaders) {
    // Each key is the constant's name as text and each value is what the binding declares. A name
    // that the system list gains has to be added here as well, or the loop below stops at it.
    const std::map<std::string, long long> mine = {
        {"SSL_ERROR_NONE", SSL_ERROR_NONE},
        {"SSL_ERROR_SSL", SSL_ERROR_SSL},
        {"SSL_ERROR_WANT_READ", SSL_ERROR_WANT_READ},
        {"SSL_ERROR_WANT_WRITE", SSL_ERROR_WANT_WRITE},
        {"SSL_ERROR_WANT_X509_LOOKUP", SSL_ERROR_WANT_X509_LOOKUP},
        {"SSL_ERROR_SYSCALL", SSL_ERROR_SYSCALL},
        {"SSL_ERROR_ZERO_RETURN", SSL_ERROR_ZERO_RETURN},
        {"SSL_ERROR_WANT_CONNECT", SSL_ERROR_WANT_CONNECT},
        {"SSL_ERROR_WANT_ACCEPT", SSL_ERROR_WANT_ACCEPT},
        {"SSL_VERIFY_NONE", SSL_VERIFY_NONE},
        {"SSL_VERIFY_PEER", SSL_VERIFY_PEER},
        {"SSL_VERIFY_FAIL_IF_NO_PEER_CERT", SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {"SSL_VERIFY_CLIENT_ONCE", SSL_VERIFY_CLIENT_ONCE},
        {"SSL_VERIFY_POST_HANDSHAKE", SSL_VERIFY_POST_HANDSHAKE},
        {"SSL_OP_NO_SSLv3", (long long)SSL_OP_NO_SSLv3},
        {"SSL_OP_NO_TLSv1", (long long)SSL_OP_NO_TLSv1},
        {"SSL_OP_NO_TLSv1_1", (long long)SSL_OP_NO_TLSv1_1},
        {"SSL_OP_NO_TLSv1_2", (long long)SSL_OP_NO_TLSv1_2},
        {"SSL_OP_NO_TLSv1_3", (long long)SSL_OP_NO_TLSv1_3},
        {"SSL_MODE_AUTO_RETRY", SSL_MODE_AUTO_RETRY},
        {"SSL3_VERSION", SSL3_VERSION},
        {"TLS1_VERSION", TLS1_VERSION},
        {"TLS1_1_VERSION", TLS1_1_VERSION},
        {"TLS1_2_VERSION", TLS1_2_VERSION},
        {"TLS1_3_VERSION", TLS1_3_VERSION},
        {"SSL_CTRL_SET_TMP_DH", SSL_CTRL_SET_TMP_DH},
        {"SSL_CTRL_MODE", SSL_CTRL_MODE},
        {"SSL_CTRL_SET_TLSEXT_HOSTNAME", SSL_CTRL_SET_TLSEXT_HOSTNAME},
        {"SSL_CTRL_CHAIN_CERT", SSL_CTRL_CHAIN_CERT},
        {"SSL_CTRL_SET_CHAIN", SSL_CTRL_SET_CHAIN},
        {"SSL_CTRL_SET_MIN_PROTO_VERSION", SSL_CTRL_SET_MIN_PROTO_VERSION},
        {"SSL_CTRL_SET_MAX_PROTO_VERSION", SSL_CTRL_SET_MAX_PROTO_VERSION},
        {"SSL_CTRL_GET_MIN_PROTO_VERSION", SSL_CTRL_GET_MIN_PROTO_VERSION},
        {"SSL_CTRL_GET_MAX_PROTO_VERSION", SSL_CTRL_GET_MAX_PROTO_VERSION},
        {"TLSEXT_NAMETYPE_host_name", TLSEXT_NAMETYPE_host_name},
        {"BIO_CTRL_INFO", BIO_CTRL_INFO},
        {"BIO_CTRL_PENDING", BIO_CTRL_PENDING},
        {"BIO_FLAGS_SHOULD_RETRY", BIO_FLAGS_SHOULD_RETRY},
        {"X509_FILETYPE_PEM", X509_FILETYPE_PEM},
        {"X509_FILETYPE_ASN1", X509_FILETYPE_ASN1},
        {"X509_FILETYPE_DEFAULT", X509_FILETYPE_DEFAULT},
        {"X509_L_FILE_LOAD", X509_L_FILE_LOAD},
        {"SSL_CB_LOOP", SSL_CB_LOOP},
        {"SSL_CB_EXIT", SSL_CB_EXIT},
        {"SSL_CB_READ", SSL_CB_READ},
        {"SSL_CB_WRITE", SSL_CB_WRITE},
        {"SSL_CB_ALERT", SSL_CB_ALERT},
        {"SSL_CB_READ_ALERT", SSL_CB_READ_ALERT},
        {"SSL_CB_WRITE_ALERT", SSL_CB_WRITE_ALERT},
        {"SSL_ST_CONNECT", SSL_ST_CONNECT},
        {"SSL_ST_ACCEPT", SSL_ST_ACCEPT},
        {"SSL_CB_CONNECT_LOOP", SSL_CB_CONNECT_LOOP},
        {"SSL_CB_CONNECT_EXIT", SSL_CB_CONNECT_EXIT},
        {"SSL_CB_ACCEPT_LOOP", SSL_CB_ACCEPT_LOOP},
        {"SSL_CB_ACCEPT_EXIT", SSL_CB_ACCEPT_EXIT},
        {"SSL_CB_HANDSHAKE_START", SSL_CB_HANDSHAKE_START},
        {"SSL_CB_HANDSHAKE_DONE", SSL_CB_HANDSHAKE_DONE},
        {"SSL_TLSEXT_ERR_OK", SSL_TLSEXT_ERR_OK},
        {"SSL_TLSEXT_ERR_NOACK", SSL_TLSEXT_ERR_NOACK},
        {"V_ASN1_UTCTIME", V_ASN1_UTCTIME},
        {"V_ASN1_GENERALIZEDTIME", V_ASN1_GENERALIZEDTIME},
        {"ERR_LIB_SYS", ERR_LIB_SYS},
        {"ERR_LIB_PEM", ERR_LIB_PEM},
        {"ERR_LIB_X509", ERR_LIB_X509},
        {"ERR_LIB_SSL", ERR_LIB_SSL},
        {"ERR_LIB_PKCS12", ERR_LIB_PKCS12},
        {"PEM_R_NO_START_LINE", PEM_R_NO_START_LINE},
        {"X509_R_CERT_ALREADY_IN_HASH_TABLE", X509_R_CERT_ALREADY_IN_HASH_TABLE},
        {"NID_md5", NID_md5},
        {"NID_sha1", NID_sha1},
    };
    auto system = test::SystemOpenSSLConstants();
    // The comparison loops over the system's list, so an empty or cut-off list would pass without
    // checking anything. The lower bound rules that out.
    ASSERT_GT(system.size(), 60u);
    for (const auto& [name, value] : system) {
        if (name == "ERR_R_SYS_LIB") continue; // generation-dependent: checked with the library below
        auto it = mine.find(name);
        // This has to be an ASSERT: it leaves the test before the next line dereferences an end
        // iterator.
        ASSERT_NE(it, mine.end()) << name << " is not declared by the binding";
        EXPECT_EQ(it->second, value) << name;
    }
    // The constants above are fixed at compile time and need no library. ErrReasonSysLib depends
    // on the loaded generation, so the load has to come before the second loop.
    ASSERT_TRUE(LoadOpenSSLOnce());
    for (const auto& [name, value] : system) {
        if (name == "ERR_R_SYS_LIB") {
            EXPECT_EQ(ErrReasonSysLib(), value);
        }
    }
}

// --- Wrappers and errors ---------------------------------------------------------------------------

TEST(OpenSSLBinding, ErrorCodesUnpackWithTheLoadedLayout) {
    ASSERT_TRUE(LoadOpenSSLOnce());
    // Push a known error and read it back: 3.x keeps the library at bit 23.
    ERR_clear_error();
    PutSSLError(0, ErrReasonSysLib());
    PutX509Error(0, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    // ERR_get_error removes the oldest entry, so the errors come back in the order they were
    // pushed: first the SSL one, then the X509 one.
    unsigned long first = ERR_get_error();
    unsigned long second = ERR_get_error();
    EXPECT_EQ(ErrGetLib(first), ERR_LIB_SSL);
    EXPECT_EQ(ErrGetLib(second), ERR_LIB_X509);
    EXPECT_EQ(ErrGetReason(second), X509_R_CERT_ALREADY_IN_HASH_TABLE);
    // Zero means that the queue is empty, which proves that each Put call added exactly one entry.
    EXPECT_EQ(ERR_get_error(), 0u);
    // The end of a PEM file: library 9, reason 108, as the chain loader must recognise it.
    std::string nothing = "no certificate here\n";
    // The buffer is not copied: the BIO reads straight from the string, which therefore has to
    // outlive it.
    BIO* bio = BIO_new_mem_buf(nothing.data(), int(nothing.size()));
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(ReadX509PEM(bio, nullptr, nullptr, nullptr), nullptr);
    BIO_free(bio);
    // One failed read can queue several errors, and the last one is the one wanted. Peeking leaves
    // the queue as it is, which is why it is cleared afterwards.
    unsigned long last = ERR_peek_last_error();
    EXPECT_EQ(ErrGetLib(last), ERR_LIB_PEM);
    EXPECT_EQ(ErrGetReason(last), PEM_R_NO_START_LINE);
    ERR_clear_error();
}

TEST(OpenSSLBinding, CryptoErrorsCarryTheCodeAndOpenSSLsText) {
    ASSERT_TRUE(LoadOpenSSLOnce());
    ERR_clear_error();
    PutX509Error(0, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    try {
        // No code is passed in, so the routine has to take it from the error queue, where the line
        // above has just put one.
        EIdOSSLUnderlyingCryptoError::RaiseException("Outer text");
        FAIL() << "nothing raised";
    } catch (const EIdOSSLUnderlyingCryptoError& e) {
        EXPECT_EQ(ErrGetLib(e.ErrorCode()), ERR_LIB_X509);
        // Searching with rfind from position 0 is a starts-with test. It fixes the layout: the
        // caller's text, a line break, then OpenSSL's own text, which begins with "error:".
        EXPECT_EQ(e.Message().rfind("Outer text\r\nerror:", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find("cert already in hash table"), std::string::npos) << e.Message();
    }
    // An empty message leaves OpenSSL's text alone.
    try {
        EIdOpenSSLAPICryptoError::RaiseExceptionCode(0, "");
    } catch (const EIdOpenSSLAPICryptoError& e) {
        // The line break is what separates the two texts, so its absence shows that no empty first
        // line was put in front.
        EXPECT_EQ(e.Message().find("\r\n"), std::string::npos);
    }
}

TEST(OpenSSLBinding, TlsErrorsFollowTheirErrorCode) {
    ASSERT_TRUE(LoadOpenSSLOnce());
    ERR_clear_error();
    // System call error with an empty queue and return code 0: the peer broke the protocol.
    try {
        // The empty queue matters here: with an entry in it, the same error code leads to a crypto
        // error, as a case further down shows.
        EIdOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SYSCALL, 0, "Reading");
        FAIL();
    } catch (const EIdOSSLUnderlyingCryptoError&) {
        // This handler separates a wrongly chosen crypto error from the expected class and gives
        // it a message of its own.
        FAIL() << "not a crypto error";
    } catch (const EIdOpenSSLAPISSLError& e) {
        EXPECT_EQ(e.Message(), "Reading\r\nEOF was observed that violates the protocol");
        EXPECT_EQ(e.ErrorCode(), SSL_ERROR_SYSCALL);
        EXPECT_EQ(e.RetCode(), 0);
    }
    // ... with -1: the socket's own error.
    errno = ECONNRESET;
    // The exception is built from errno, so it is set directly before the call; another system
    // call in between could overwrite it. The error queue is still empty at this point.
    EXPECT_THROW(EIdOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SYSCALL, -1, ""), EIdSocketError);
    // ... with a queued error: that crypto error.
    PutSSLError(0, ErrReasonSysLib());
    // The error code and return value are the same as in the case before and only the queue
    // differs, so a queued error takes precedence over the one in errno.
    EXPECT_THROW(EIdOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SYSCALL, -1, ""),
                 EIdOSSLUnderlyingCryptoError);
    // A TLS-library error goes to the underlying crypto error; others stay with the class.
    EXPECT_THROW(EIdOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SSL, -1, "x"),
                 EIdOSSLUnderlyingCryptoError);
    try {
        EIdOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_ZERO_RETURN, 0, "Closing");
    } catch (const EIdOSSLUnderlyingCryptoError&) {
        FAIL();
    } catch (const EIdOpenSSLAPISSLError& e) {
        // Only the caller's part and the line break are compared; the description that follows is
        // left open.
        EXPECT_EQ(e.Message().rfind("Closing\r\n", 0), 0u);
        EXPECT_EQ(e.ErrorCode(), SSL_ERROR_ZERO_RETURN);
    }
}

TEST(OpenSSLBinding, ContextOptionWrappersUseTheRealOptionFunctions) {
    ASSERT_TRUE(LoadOpenSSLOnce());
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    // A new context already has some options set by default. The checks therefore mask out the two
    // bits of interest, and the full value is compared only at the end.
    uint64_t before = SslCtxGetOptions(ctx);
    SslCtxSetOptions(ctx, SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3);
    EXPECT_EQ(SslCtxGetOptions(ctx) & (SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3),
              SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3);
    // Clearing one of the two bits shows that the wrapper removes just the bits it is given: the
    // TLS 1.3 bit goes and the TLS 1.1 bit stays.
    SslCtxClearOptions(ctx, SSL_OP_NO_TLSv1_3);
    EXPECT_EQ(SslCtxGetOptions(ctx) & SSL_OP_NO_TLSv1_3, 0u);
    EXPECT_EQ(SslCtxGetOptions(ctx) & SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_1);
    SslCtxClearOptions(ctx, SSL_OP_NO_TLSv1_1);
    // With both added bits cleared, the value has to equal the starting one, so no unrelated
    // option was changed along the way.
    EXPECT_EQ(SslCtxGetOptions(ctx), before);
    // The result 1 is OpenSSL's success value; the next line reads the setting back to confirm
    // that it was stored.
    EXPECT_EQ(SslCtxSetMinProtoVersion(ctx, TLS1_2_VERSION), 1);
    EXPECT_EQ(SslCtxGetMinProtoVersion(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SetSslCtxEcdhAuto(ctx, 1), 1);
    SSL_CTX_free(ctx);

    // An empty memory buffer asks to be read again later.
    BIO* bio = BIO_new(BIO_s_mem());
    char c;
    // A memory BIO made with BIO_new reports "no data yet" as a negative result with the retry
    // flag set, and not as end of file.
    EXPECT_LT(BIO_read(bio, &c, 1), 0);
    // The flag describes the last operation on the BIO, so it has to be tested before the next
    // read or write.
    EXPECT_TRUE(BioShouldRetry(bio));
    EXPECT_EQ(BioCtrlPending(bio), 0);
    BIO_write(bio, "ab", 2);
    EXPECT_EQ(BioCtrlPending(bio), 2);
    char* data = nullptr;
    // The call returns the length and points data into the BIO's own buffer, without copying or
    // consuming anything. The pointer is valid only until the BIO is changed or freed, and the
    // bytes have no terminator, so the string is built with an explicit length.
    EXPECT_EQ(BioGetMemData(bio, &data), 2);
    EXPECT_EQ(std::string(data, 2), "ab");
    BIO_free(bio);
}

} // namespace
} // namespace wyn
