// SHA-2 digests through OpenSSL and through the pack's own code give the FIPS 180 example values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OpenSSLTestSupport.h"
#include "platform/net/IdHash.h"
#include "transport/wynBase_Helpers_OpenSSL.h"
#include "transport/wynIdSSLOpenSSL.h"

namespace wyn {
namespace {

TBytes Bytes(const std::string& s) {
    return TBytes(s.begin(), s.end());
}
// The false argument has to give lowercase, because the result is compared as text with the
// lowercase digests in the table.
std::string Hex(const TBytes& b) {
    return BytesToHexText(b, false);
}

// Input is a std::string so that a row can be built at run time, as the one of a million 'a'
// characters is. The digests are hex with two characters a byte, so 64, 96 and 128 characters.
// Later tests pick rows 0 and 3 by position, so new rows belong at the end.
struct TVector {
    std::string Input;
    const char* SHA256;
    const char* SHA384;
    const char* SHA512;
};

// FIPS 180-2 appendix examples and the empty message.
const TVector kVectors[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3"
     "643ce80e2a9ac94fa54ca49f"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931b"
     "d"
     "47417a81a538327af927da3e"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c"
     "7"
     "a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
     "tno"
     "pqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "e"
     "b6dd26545e96e55b874be909"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5"
     "c"
     "2c49aa2e4eadb217ad8cc09b"},
};

// Each row goes through three families of calls: the Bytes forms, the Text forms that take the
// string itself, and the plain forms. With no OpenSSL loaded the Bytes forms raise while the plain
// ones still answer, so the first three checks can pass only through OpenSSL.
TEST(OpenSSLDigests, ThroughOpenSSLAndTheFallbackGiveTheFIPS180Values) {
    for (const auto& v : kVectors) {
        TBytes in = Bytes(v.Input);
        // Cuts the label to 20 characters so that a failure on the million-character row stays
        // readable. Starting at 0 is valid for the empty message too.
        SCOPED_TRACE(v.Input.substr(0, 20));
        EXPECT_EQ(Hex(HashSHA256Bytes(in)), v.SHA256);
        EXPECT_EQ(Hex(HashSHA384Bytes(in)), v.SHA384);
        EXPECT_EQ(Hex(HashSHA512Bytes(in)), v.SHA512);
        EXPECT_EQ(Hex(HashTextSHA256(v.Input)), v.SHA256);
        EXPECT_EQ(Hex(HashTextSHA384(v.Input)), v.SHA384);
        EXPECT_EQ(Hex(HashTextSHA512(v.Input)), v.SHA512);
        EXPECT_EQ(Hex(HashSHA256(in)), v.SHA256);
        EXPECT_EQ(Hex(HashSHA384(in)), v.SHA384);
        EXPECT_EQ(Hex(HashSHA512(in)), v.SHA512);
    }
}

TEST(OpenSSLDigests, WithoutOpenSSLThePlainFormsFallBackAndTheByteFormsRaise) {
    test::TempDir empty;
    std::string folder = empty.Path().string();
    // The API version and the folder are global settings, so they are changed inside InChild. The
    // findings come back as one string joined with "|" and are compared outside it.
    std::string out = test::InChild([folder] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        SetOpenSSLFolder(folder); // nothing to load there
        std::string r = Hex(HashSHA256(Bytes("abc"))) + "|" + Hex(HashSHA512(Bytes("abc")));
        // The braced list needs the three functions to have one type, and its order fixes the
        // order of the messages expected below. A call that returns normally adds "no exception",
        // which breaks the match.
        for (auto fn : {&HashSHA256Bytes, &HashSHA384Bytes, &HashSHA512Bytes}) {
            try {
                fn(Bytes("abc"));
                r += "|no exception";
            } catch (const Exception& e) {
                r += "|" + e.Message();
            }
        }
        return r;
    });
    EXPECT_EQ(out, std::string(kVectors[0].SHA256) + "|" + kVectors[0].SHA512 +
                       "|SHA256 hashing is not available!|SHA384 hashing is not available!"
                       "|SHA512 hashing is not available!");
}

TEST(OpenSSLDigests, StreamedOpenSSLDigestMatchesOneShotAndStartsOverAfterFinal) {
    // Stops the test here if loading fails, since the digests below depend on OpenSSL.
    ASSERT_TRUE(LoadOpenSSLOnce());
    const std::string text = kVectors[3].Input;
    for (TIdOpenSSLDigest d : {TIdOpenSSLDigest::SHA256, TIdOpenSSLDigest::SHA384, TIdOpenSSLDigest::SHA512,
                               TIdOpenSSLDigest::SHA1, TIdOpenSSLDigest::MD5, TIdOpenSSLDigest::SHA224}) {
        // One object serves all splits of a digest, so state left behind by Final or HashString
        // would spoil the next round.
        TIdHashOpenSSL hash(d);
        // The text is 112 bytes, so the splits are 0, 37, 74 and 111. The first gives an empty
        // opening Update and the last leaves one byte for the second.
        for (size_t split = 0; split <= text.size(); split += 37) {
            hash.Update(std::string_view(text).substr(0, split));
            hash.Update(std::string_view(text).substr(split));
            TBytes streamed = hash.Final();
            EXPECT_EQ(streamed, hash.HashString(text)) << "split " << split;
            EXPECT_EQ(streamed.size(), hash.HashSize());
        }
    }
    // The pack's own engines agree with OpenSSL's.
    TIdHashOpenSSL sha224(TIdOpenSSLDigest::SHA224), md5(TIdOpenSSLDigest::MD5), sha1(TIdOpenSSLDigest::SHA1);
    // These three digests have no column in the table, so the two implementations are checked
    // against each other.
    EXPECT_EQ(sha224.HashString(text), TIdHashSHA224::Digest(text));
    EXPECT_EQ(md5.HashString(text), TIdHashMD5::Digest(text));
    EXPECT_EQ(sha1.HashString(text), TIdHashSHA1::Digest(text));
}

TEST(OpenSSLDigests, ConcurrentFirstUseLoadsOnceAndDigestsAgree) {
    // The threads start before anything in this body has used OpenSSL, so their first digest calls
    // compete to load it.
    std::string out = test::InChild([] {
        OpenSSLAPIVersion = OPENSSL_API_3_0;
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&good, i] {
                // Each thread hashes its own text, for example 1003 times 'd' for i = 3, so digest
                // state shared between threads would show as a mismatch.
                std::string text = std::string(size_t(1000 + i), char('a' + i));
                bool ok = Hex(HashSHA512Bytes(Bytes(text))) == Hex(HashTextSHA512(text));
                TIdSSLContext ctx;
                ctx.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
                // Odd threads build client contexts and even ones server contexts, so both kinds
                // are set up side by side.
                ctx.BuildContext(i % 2 ? sslCtxClient : sslCtxServer);
                // The counter is atomic because eight threads may raise it at once. A wrong digest
                // or a null context leaves it below the 8 expected at the end.
                if (ok && ctx.Context()) ++good;
            });
        for (auto& t : threads)
            t.join();
        return std::to_string(good.load());
    });
    EXPECT_EQ(out, "8");
}

} // namespace
} // namespace wyn
