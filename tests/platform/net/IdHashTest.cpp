/*
 * Checks the MD5 and SHA digest classes and their HMAC counterparts against published vectors,
 * against Python's hashlib and hmac, and against themselves when the same input is cut up
 * differently. Small helpers build the input bytes and turn an algorithm name into a fresh object,
 * so one table or loop can drive six algorithms through a base class pointer. Results are mostly
 * compared as lowercase hex text, which makes a failure readable. Objects gather input through
 * Update until Final closes the message, and several tests reuse one object on purpose to show
 * that it starts over. No test leaves state behind for another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "platform/net/IdHash.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {

std::string Hex(const TBytes& b) {
    // The false asks for lowercase digits. The expected strings and Python's hexdigest are
    // lowercase, and the comparison is one of text, so the case matters.
    return BytesToHexText(b, false);
}
TBytes Bytes(std::string_view s) {
    // The length comes from the view, so a literal's closing zero is not part of the data:
    // Bytes("abc") is three bytes.
    return TBytes(s.begin(), s.end());
}
TBytes Repeat(uint8_t b, size_t n) {
    // Parentheses choose the count-and-value constructor: Repeat(0x0b, 20) is twenty bytes of
    // 0x0b.
    return TBytes(n, b);
}

// The caller owns a new object on each call. A name that matches none of the tests falls through
// to SHA-512, so a misspelt name shows up as a wrong digest, not as an error here.
std::unique_ptr<TIdHash> MakeHash(const std::string& name) {
    if (name == "md5") return std::make_unique<TIdHashMD5>();
    if (name == "sha1") return std::make_unique<TIdHashSHA1>();
    if (name == "sha224") return std::make_unique<TIdHashSHA224>();
    if (name == "sha256") return std::make_unique<TIdHashSHA256>();
    if (name == "sha384") return std::make_unique<TIdHashSHA384>();
    return std::make_unique<TIdHashSHA512>();
}

// Takes the same names as MakeHash, with the same fall-through to SHA-512. The object comes back
// without a key; the caller sets one before hashing.
std::unique_ptr<TIdHMAC> MakeHMAC(const std::string& name) {
    if (name == "md5") return std::make_unique<TIdHMACMD5>();
    if (name == "sha1") return std::make_unique<TIdHMACSHA1>();
    if (name == "sha224") return std::make_unique<TIdHMACSHA224>();
    if (name == "sha256") return std::make_unique<TIdHMACSHA256>();
    if (name == "sha384") return std::make_unique<TIdHMACSHA384>();
    return std::make_unique<TIdHMACSHA512>();
}

// Each name needs its own branch in MakeHash; one added only here would be tested as SHA-512.
const char* const kAlgorithms[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};

// The message of the pattern tests: byte i is (7 i + 3) mod 256.
TBytes Pattern(size_t n, int seed = 3) {
    TBytes b(n);
    // The cast keeps the low eight bits: with seed 3, byte 36 is 252 + 3 = 255 and byte 37 is 262
    // - 256 = 6. The Python script has the same formula, and the two must change together.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(7 * i + size_t(seed));
    return b;
}

} // namespace

// RFC 1321 appendix A.5 and FIPS 180 example messages (the 56- and 112-byte ones cross the padding
// boundary of their block size).
TEST(IdHash, MatchesThePublishedTestVectors) {
    const std::string abc = "abc";
    // 56 bytes, or 448 bits. The 0x80 byte and the 8-byte length no longer fit behind it in a
    // 64-byte block (56 + 1 + 8 = 65), so the padding runs into a second block.
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The same edge for 128-byte blocks, whose length field takes 16 bytes: 112 + 1 + 16 = 129.
    const std::string m896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
        "opqrsmnopqrstnopqrstu";
    struct Case {
        const char* algorithm;
        std::string message;
        // Lowercase hex of the full digest; its length also serves as the expected digest size.
        const char* digest;
    } cases[] = {
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", abc, "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", m448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha224", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {"sha224", abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha224", m448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha384", "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {"sha384", abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha384", m896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
         "9"
         "31bd47417a81a538327af927da3e"},
        {"sha512", abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d"
         "4423643ce80e2a9ac94fa54ca49f"},
        {"sha512", m896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d"
         "3"
         "29eeb6dd26545e96e55b874be909"},
    };
    for (const auto& c : cases) {
        auto h = MakeHash(c.algorithm);
        EXPECT_EQ(Hex(h->HashString(c.message)), c.digest) << c.algorithm << " of \"" << c.message << "\"";
        // Two hex digits stand for one byte: the 56 characters of a SHA-224 digest mean a HashSize
        // of 28.
        EXPECT_EQ(h->HashSize() * 2, std::string(c.digest).size()) << c.algorithm;
    }
    // The table goes through HashString only. This ties the static one-shot call and the
    // byte-array call to each other.
    EXPECT_EQ(TIdHashSHA256::Digest(std::string_view("abc")), TIdHashSHA256().HashBytes(Bytes("abc")));
    // HashStringAsHex gives uppercase digits, unlike the Hex helper, so the expected text is
    // written that way.
    EXPECT_EQ(TIdHashMD5().HashStringAsHex("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

// One million "a", fed in uneven pieces so that buffered and direct block paths both run.
TEST(IdHash, MillionTimesAFedInUnevenPieces) {
    const std::map<std::string, std::string> expected = {
        {"sha1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha224", "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
        {"sha256", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"sha384",
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
        {"sha512",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c3"
         "1beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    const std::string chunk(1000, 'a');
    for (const auto& [name, digest] : expected) {
        auto h = MakeHash(name);
        size_t fed = 0, piece = 1;
        while (fed < 1000000) {
            // The last term trims the final piece so that exactly one million bytes go in,
            // whatever the piece sizes add up to.
            size_t n = std::min({piece, chunk.size(), size_t(1000000) - fed});
            h->Update(reinterpret_cast<const uint8_t*>(chunk.data()), n);
            fed += n;
            // Walks through uneven sizes: 1, 4, 13, 40, 121, 364, then 1092 % 997 + 1 = 96. The
            // result lies between 1 and 997, so each round makes progress and a piece never reads
            // past the 1000-byte chunk.
            piece = piece * 3 % 997 + 1;
        }
        EXPECT_EQ(Hex(h->Final()), digest) << name;
    }
    // The same message in a single call must give the digest that the pieces gave.
    EXPECT_EQ(Hex(TIdHashSHA256::Digest(std::string(1000000, 'a'))), expected.at("sha256"));
}

TEST(IdHash, SplittingTheInputAnywhereGivesTheSameDigest) {
    // 300 bytes fill four 64-byte or two 128-byte blocks and leave 44 bytes over, so both full
    // blocks and a partly filled last one occur for either block size.
    const TBytes msg = Pattern(300);
    for (const char* name : kAlgorithms) {
        auto h = MakeHash(name);
        const TBytes whole = h->HashBytes(msg);
        // Split points run 0, 7, 14 up to 294. At 0 the first Update gets no bytes, which must
        // change nothing.
        for (size_t split = 0; split <= msg.size(); split += 7) {
            h->Update(msg.data(), split);
            h->Update(msg.data() + split, msg.size() - split);
            // The same object goes on to the next split without Init, so a match also shows that
            // the Final before it left nothing behind. ASSERT stops at the first mismatch, as
            // later rounds would build on a doubtful state.
            ASSERT_EQ(h->Final(), whole) << name << " split at " << split;
        }
        // Final starts over, and Init drops what was fed.
        h->Update(Bytes("junk"));
        h->Init();
        EXPECT_EQ(h->HashBytes(msg), whole) << name;
    }
}

// Every length from 0 to 300 bytes (all padding cases of 64- and 128-byte blocks), digests and HMACs
// with keys around both block sizes, against Debian's own Python.
TEST(IdHash, AgreesWithPythonOnEveryLengthAndKeySize) {
    WYN_REQUIRE_TOOL(wyn::test::SystemPython());
    // The Python lines start at the margin because the raw string keeps any indentation, and
    // Python would reject it. Each output line has four fields: algorithm, H for a digest or M for
    // an HMAC, the message or key length, and the hex result. Keys use seed 11 so that they differ
    // from the message, which uses seed 3.
    const char* script = R"PY(
import hashlib, hmac
def pattern(n, seed=3): return bytes((7 * i + seed) % 256 for i in range(n))
for alg in ("md5", "sha1", "sha224", "sha256", "sha384", "sha512"):
    for n in range(301):
        print(alg, "H", n, hashlib.new(alg, pattern(n)).hexdigest())
    for k in (0, 1, 20, 63, 64, 65, 127, 128, 129, 200):
        print(alg, "M", k, hmac.new(pattern(k, 11), pattern(150), alg).hexdigest())
)PY";
    auto r = wyn::test::RunCommand({wyn::test::SystemPython(), "-c", script});
    // Checked before parsing, so a failed script shows its own output instead of a row of odd
    // mismatches.
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    std::istringstream lines(r.Output);
    std::string alg, kind, expected;
    size_t n = 0, checked = 0;
    // Fields are split at whitespace, which works for length 0 too, since the digest of an empty
    // message is not empty. The loop ends at the first line that does not parse; the count after
    // it notices if that came early.
    while (lines >> alg >> kind >> n >> expected) {
        if (kind == "H") {
            EXPECT_EQ(Hex(MakeHash(alg)->HashBytes(Pattern(n))), expected) << alg << " length " << n;
        } else {
            auto mac = MakeHMAC(alg);
            // For an M line n is the key length, and the message stays at 150 bytes. HMAC hashes a
            // key longer than the block first, so 64 and 65, or 128 and 129, take different paths.
            mac->SetKey(Pattern(n, 11));
            EXPECT_EQ(Hex(mac->HashValue(Pattern(150))), expected) << "HMAC " << alg << " key length " << n;
        }
        ++checked;
    }
    // Six algorithms with 301 digests and 10 HMACs each make 1866 lines. Without this check, empty
    // or cut-off output would pass, because the loop would compare little or nothing.
    EXPECT_EQ(checked, 6u * (301 + 10));
}

// RFC 4231 test cases 1-7 for HMAC-SHA-224/256/384/512 (case 5 compares the first 128 bits), plus the
// first cases of RFC 2202 for HMAC-MD5 and HMAC-SHA-1.
TEST(IdHMAC, MatchesRfc4231AndRfc2202) {
    // The key of case 4: the bytes 0x01 to 0x19 in rising order.
    TBytes key25;
    for (uint8_t i = 1; i <= 25; ++i)
        key25.push_back(i);
    const std::string longText = "This is a test using a larger than block-size key and a larger than "
                                 "block-size data. The key needs to "
                                 "be hashed before being used by the HMAC algorithm.";
    struct Case {
        TBytes key, data;
        // Expected hex for one key and message under the four SHA-2 variants. An entry may be
        // shorter than the digest, and then only that many leading digits are compared.
        const char *h224, *h256, *h384, *h512;
    } cases[] = {
        {Repeat(0x0b, 20), Bytes("Hi There"), "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914e"
         "eb61f1702e696c203a126854"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a3"
         "4d4a6b4b636e070a38bce737"},
        {Repeat(0xaa, 20), Repeat(0xdd, 50), "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b94"
         "6a337"
         "bee8942674278859e13292fb"},
        {key25, Repeat(0xcd, 50), "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f"
         "19741"
         "120c4f2de2adebeb10a298dd"},
        {Repeat(0x0c, 20), Bytes("Test With Truncation"), "0e2aea68a90c8d37c988bcdb9fca6fa8",
         "a3b6167473100ee06e0c796c2955552b", "3abf34c3503b2a23a46efc619baef897",
         "415fad6271580a531d4179bc891d87a6"},
        {Repeat(0xaa, 131), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73"
         "f63f0aec8b915a985d786598"},
        {Repeat(0xaa, 131), Bytes(longText), "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134"
         "676fb"
         "6de0446065c97440fa8c6a58"},
    };
    int number = 1;
    for (const auto& c : cases) {
        const std::pair<std::string, std::string> results[] = {
            {Hex(TIdHMACSHA224::Compute(c.key, c.data)), c.h224},
            {Hex(TIdHMACSHA256::Compute(c.key, c.data)), c.h256},
            {Hex(TIdHMACSHA384::Compute(c.key, c.data)), c.h384},
            {Hex(TIdHMACSHA512::Compute(c.key, c.data)), c.h512},
        };
        // Cutting the result to the length of the expected text handles the truncated case 5,
        // where 32 hex digits are 128 bits. For a full-length entry the cut removes nothing.
        for (const auto& [got, want] : results)
            EXPECT_EQ(got.substr(0, want.size()), want) << "case " << number;
        ++number;
    }
    // The keys differ in length, 16 bytes here and 20 for SHA-1, so the two calls cannot share one
    // key.
    EXPECT_EQ(Hex(TIdHMACMD5::Compute(Repeat(0x0b, 16), Bytes("Hi There"))),
              "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(Hex(TIdHMACSHA1::Compute(Repeat(0x0b, 20), Bytes("Hi There"))),
              "b617318655057264e28bc0b6fb378c8ef146be00");
}

// One keyed object is used three times: fed in pieces, then in one call under the same key, then
// under a new key.
TEST(IdHMAC, StreamsAndStartsOverWithTheSameKey) {
    TIdHMACSHA256 mac;
    mac.SetKey(Bytes("Jefe"));
    EXPECT_EQ(mac.HashSize(), 32u);
    mac.Update(std::string_view("what do ya "));
    mac.Update(std::string_view("want for nothing?"));
    const TBytes first = mac.Final();
    EXPECT_EQ(Hex(first), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // No SetKey comes before this call, so a match shows that Final kept the key and dropped the
    // earlier message.
    EXPECT_EQ(mac.HashValue(Bytes("what do ya want for nothing?")), first);
    mac.SetKey(Bytes("other"));
    // The same message must now give another result, which shows that the new key replaced the old
    // one in the computation and not just in what Key returns.
    EXPECT_NE(mac.HashValue(Bytes("what do ya want for nothing?")), first);
    EXPECT_EQ(mac.Key(), Bytes("other"));
}

TEST(IdHash, HexTextOfBytes) {
    // 0x00 and 0x0f show that leading zeros are kept, 0xa5 and 0xff that bytes above 0x7f are not
    // taken as negative, and the letter digits tell the uppercase default from the lowercase form.
    const TBytes b = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(BytesToHexText(b), "000FA5FF");
    EXPECT_EQ(BytesToHexText(b, false), "000fa5ff");
    EXPECT_EQ(BytesToHexText(TBytes{}), "");
}
