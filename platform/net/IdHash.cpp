/*
 * Turns a byte stream into a fixed-length digest, and builds keyed MACs on top of those digests.
 * Update passes input through FeedBlocks, which hands whole blocks to Compress, and Compress folds
 * each one into FState. Final pads the rest, compresses the last block or two, copies FState out
 * as bytes and calls Init for the next message. The 32-bit and 64-bit engines hold the buffer, the
 * byte count and the padding, while the concrete classes supply start values and output length.
 * TIdHMAC drives two digest objects, and its padded key must be in place before its Init runs.
 */
#include "platform/net/IdHash.h"

#include <algorithm>
#include <cstring>

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Common parts

TBytes TIdHash::HashBytes(const TBytes& aData) {
    // A message half fed through Update on this same object is lost here. Final resets again, so
    // nothing of aData carries over into the next message.
    Init();
    Update(aData);
    return Final();
}

TBytes TIdHash::HashString(std::string_view aText) {
    Init();
    Update(aText);
    return Final();
}

std::string TIdHash::HashBytesAsHex(const TBytes& aData) {
    // No case is passed, so the default in the declaration of BytesToHexText applies and the
    // letters come out in upper case.
    return BytesToHexText(HashBytes(aData));
}

std::string TIdHash::HashStringAsHex(std::string_view aText) {
    return BytesToHexText(HashString(aText));
}

std::string BytesToHexText(const uint8_t* aData, size_t aLength, bool aUpperCase) {
    const char* digits = aUpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(aLength * 2);
    for (size_t i = 0; i < aLength; ++i) {
        // The high four bits go first, so the byte 0x3C gives "3" and then "C".
        out += digits[aData[i] >> 4];
        out += digits[aData[i] & 15];
    }
    return out;
}

std::string BytesToHexText(const TBytes& aData, bool aUpperCase) {
    return BytesToHexText(aData.data(), aData.size(), aUpperCase);
}

namespace {

// For the rotations here n must lie between 1 and the word size less 1, because a shift by the
// full width is undefined in C++. The callers pass constants within that range.
inline uint32_t Rol32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t Ror32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
inline uint64_t Ror64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters. The
// bytes 01 02 03 04 load as 0x04030201 here and as 0x01020304 in LoadBE32.
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t LoadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 would be
    // undefined.
    return uint64_t(LoadBE32(p)) << 32 | LoadBE32(p + 4);
}

// The first aCount words, each most significant byte first.
template <class TWord> TBytes BigEndianWords(const TWord* aWords, size_t aCount) {
    TBytes out;
    out.reserve(aCount * sizeof(TWord));
    // For a 32-bit word the shift s runs 24, 16, 8, 0. It has to be signed, because the inner loop
    // ends when s drops below zero.
    for (size_t i = 0; i < aCount; ++i)
        for (int s = 8 * int(sizeof(TWord)) - 8; s >= 0; s -= 8)
            out.push_back(uint8_t(aWords[i] >> s));
    return out;
}

// Works on a local object, so the static Digest methods share no state between calls. The
// constructor of H has already run its Init, which is why Update can follow at once.
template <class H> TBytes DigestOf(const uint8_t* data, size_t len) {
    H h;
    h.Update(data, len);
    return h.Final();
}
template <class H> TBytes DigestOf(const TBytes& aData) {
    return DigestOf<H>(aData.data(), aData.size());
}
template <class H> TBytes DigestOf(std::string_view aText) {
    return DigestOf<H>(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// Both engines gather input into whole blocks: the buffered rest first, then full blocks straight from
// the input, and what is left over waits in the buffer.
template <size_t N, class TCompress>
void FeedBlocks(std::array<uint8_t, N>& aBuffer, size_t& aBuffered, const uint8_t* aData, size_t aLength,
                TCompress aCompress) {
    if (aBuffered) {
        // With N = 64, 10 bytes buffered and 100 coming in, 54 are taken to complete a block,
        // which is compressed. The remaining 46 bytes are too few for the loop below and go into
        // the buffer.
        size_t take = std::min(aLength, N - aBuffered);
        std::memcpy(aBuffer.data() + aBuffered, aData, take);
        aBuffered += take;
        aData += take;
        aLength -= take;
        // The input ran out before the block was full, so the bytes wait for a later call or for
        // the padding.
        if (aBuffered < N) return;
        aCompress(aBuffer.data());
        aBuffered = 0;
    }
    for (; aLength >= N; aData += N, aLength -= N)
        aCompress(aData);
    if (aLength) {
        // The buffer is empty at this point and less than one block is left. So aBuffered stays
        // below N between calls, and PadToLength counts on that.
        std::memcpy(aBuffer.data(), aData, aLength);
        aBuffered = aLength;
    }
}

// The padding both engines share: a 0x80 byte, then zeros up to aLengthAt, in a block of its own when
// the bit count would not fit after the message. The caller writes the count and compresses.
template <size_t N, class TCompress>
void PadToLength(std::array<uint8_t, N>& aBuffer, size_t& aBuffered, size_t aLengthAt, TCompress aCompress) {
    // There is room for this byte because FeedBlocks never leaves a full buffer behind.
    aBuffer[aBuffered++] = 0x80;
    // With 64-byte blocks and the count at 56, a 55-byte rest reaches exactly 56 with the 0x80
    // byte and fits. A 56-byte rest reaches 57, so this block is zero-filled and compressed, and
    // the count goes into a second one.
    if (aBuffered > aLengthAt) {
        std::memset(aBuffer.data() + aBuffered, 0, N - aBuffered);
        aCompress(aBuffer.data());
        aBuffered = 0;
    }
    std::memset(aBuffer.data() + aBuffered, 0, aLengthAt - aBuffered);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// 32-bit engine: buffering and the final padding (a 0x80 byte, zeros, the 64-bit bit count)

namespace detail {

void THash32Engine::Update(const uint8_t* aData, size_t aLength) {
    FCount += aLength;
    // The lambda calls the virtual Compress, so the block step of the concrete digest runs. Bytes
    // that do not fill a block are not compressed until a later Update or Finish.
    FeedBlocks(FBuffer, FBuffered, aData, aLength, [this](const uint8_t* aBlock) { Compress(aBlock); });
}

void THash32Engine::Finish(bool aLittleEndianLength) {
    // Only message bytes are in FCount, since the padding goes into the buffer without passing
    // through Update. The product wraps modulo 2^64, which is how MD5 defines its length field.
    const uint64_t bits = FCount * 8;
    PadToLength(FBuffer, FBuffered, 56, [this](const uint8_t* aBlock) { Compress(aBlock); });
    // The message "abc" has 24 bits, or 0x18. MD5 puts that byte first, at offset 56, while the
    // SHA digests put it last, at offset 63.
    for (int i = 0; i < 8; ++i)
        FBuffer[56 + i] = uint8_t(aLittleEndianLength ? bits >> (8 * i) : bits >> (56 - 8 * i));
    Compress(FBuffer.data());
    // FState now holds the finished digest, not a start state. The caller has to read it and then
    // run Init before anything else is fed.
    FBuffered = 0;
}

// ---------------------------------------------------------------------------------------------------
// 64-bit engine (SHA-512 family)

namespace {
// One constant for each of the 80 rounds, picked by the round number in Compress. The order
// matters as much as the values.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};
} // namespace

void THash64Engine::Update(const uint8_t* aData, size_t aLength) {
    FCount += aLength;
    FeedBlocks(FBuffer, FBuffered, aData, aLength, [this](const uint8_t* aBlock) { Compress(aBlock); });
}

// Expands the 16 words of the block to 80, runs 80 rounds on a working copy of the state and adds
// the result back. SHA-384 and SHA-512 both use it unchanged.
void THash64Engine::Compress(const uint8_t* aBlock) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = LoadBE64(aBlock + 8 * i);
    // Each new word needs the words 2, 7, 15 and 16 places before it, so the array must be filled
    // in ascending order. Word 16 comes from words 14, 9, 1 and 0.
    for (int i = 16; i < 80; ++i) {
        uint64_t s0 = Ror64(w[i - 15], 1) ^ Ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        uint64_t s1 = Ror64(w[i - 2], 19) ^ Ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    uint64_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
    for (int i = 0; i < 80; ++i) {
        // Both sums read the eight variables as the previous round left them, so they must be
        // complete before the shifting below starts.
        uint64_t t1 =
            h + (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + ((e & f) ^ (~e & g)) + K512[i] + w[i];
        uint64_t t2 = (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        // The values move down one place starting from h. In the opposite order each assignment
        // would overwrite a value that the next one still needs.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains this block to all blocks before it. The
    // sums wrap modulo 2^64 as the algorithm requires.
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
    FState[5] += f;
    FState[6] += g;
    FState[7] += h;
}

void THash64Engine::Finish() {
    // The 128-bit bit count: the byte count times 8, its top three bits carried into the high word.
    const uint64_t low = FCount << 3, high = FCount >> 61;
    // The 16-byte count takes offsets 112 to 127, so a rest of up to 111 bytes still shares its
    // block with it.
    PadToLength(FBuffer, FBuffered, 112, [this](const uint8_t* aBlock) { Compress(aBlock); });
    for (int i = 0; i < 8; ++i) {
        // The high word goes in front of the low one, each with its most significant byte first,
        // so together they read as one 128-bit number.
        FBuffer[112 + i] = uint8_t(high >> (56 - 8 * i));
        FBuffer[120 + i] = uint8_t(low >> (56 - 8 * i));
    }
    Compress(FBuffer.data());
    FBuffered = 0;
}

TBytes THash64Engine::Output(size_t aWords) {
    // Finish has to come first, as it brings the last block into FState. It does not restore the
    // start values, so both callers run Init after taking the words.
    Finish();
    return BigEndianWords(FState.data(), aWords);
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// MD5 (RFC 1321)

namespace {
// Indexed by the round number, one constant per round.
constexpr uint32_t KMD5[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation counts by round number. Each row serves one group of 16 rounds and repeats its four
// counts.
constexpr int RMD5[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                          5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                          4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                          6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
} // namespace

void TIdHashMD5::Init() {
    // State and counters have to be reset together. Old buffered bytes or an old count would
    // otherwise end up in the next digest.
    FState = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    ResetCount();
}

// One block is read as 16 little-endian words, unlike the SHA digests below, and each word is used
// once in each group of 16 rounds.
void TIdHashMD5::Compress(const uint8_t* aBlock) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = LoadLE32(aBlock + 4 * i);
    uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each group of 16 rounds has its own mixing function f and its own order g for the
        // message words. Round 17 takes word (5 * 17 + 1) % 16 = 6, round 32 takes word 5 and
        // round 49 takes word 7.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is kept aside because a receives it last. The new b still needs the old a, so
        // a may only be overwritten after b has been computed.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rol32(a + f + KMD5[i] + m[g], RMD5[i]);
        a = t;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
}

TBytes TIdHashMD5::Final() {
    // MD5 is the one digest here that stores its bit count with the least significant byte first.
    Finish(true);
    TBytes out;
    out.reserve(16);
    // The words are written least significant byte first, so BigEndianWords would give the wrong
    // order. A word 0x67452301 comes out as 01 23 45 67.
    for (uint32_t v : FState)
        for (int s = 0; s < 32; s += 8)
            out.push_back(uint8_t(v >> s));
    // Runs only after the bytes are in out, because it overwrites FState with the start values.
    Init();
    return out;
}

TBytes TIdHashMD5::Digest(const TBytes& aData) {
    return DigestOf<TIdHashMD5>(aData);
}
TBytes TIdHashMD5::Digest(std::string_view aText) {
    return DigestOf<TIdHashMD5>(aText);
}

// ---------------------------------------------------------------------------------------------------
// SHA-1 (FIPS 180-4)

void TIdHashSHA1::Init() {
    FState = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    ResetCount();
}

void TIdHashSHA1::Compress(const uint8_t* aBlock) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = LoadBE32(aBlock + 4 * i);
    // The words are filled in ascending order, since each one depends on words up to 16 places
    // back. The rotation by one bit is part of SHA-1 and must stay.
    for (int i = 16; i < 80; ++i)
        w[i] = Rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3], e = FState[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        // The 80 rounds fall into four groups of 20, each with its own constant k. The second and
        // fourth groups share the same function and differ only in k.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Uses all five variables before they shift. Rounds then move each value one place along,
        // and b is rotated by 30 bits on its way into c.
        uint32_t t = Rol32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rol32(b, 30);
        b = a;
        a = t;
    }
    // The 32-bit sums wrap on purpose and link this block to the ones before it.
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
}

TBytes TIdHashSHA1::Final() {
    Finish(false);
    // All five state words are taken, which gives the 20 bytes that HashSize reports.
    TBytes out = BigEndianWords(FState.data(), 5);
    Init();
    return out;
}

TBytes TIdHashSHA1::Digest(const TBytes& aData) {
    return DigestOf<TIdHashSHA1>(aData);
}
TBytes TIdHashSHA1::Digest(std::string_view aText) {
    return DigestOf<TIdHashSHA1>(aText);
}

// ---------------------------------------------------------------------------------------------------
// SHA-224 / SHA-256 (FIPS 180-4)

namespace {
// One constant for each of the 64 rounds. SHA-224 uses the same table through the inherited
// Compress.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
} // namespace

void TIdHashSHA256::Init() {
    FState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ResetCount();
}

// TIdHashSHA224 inherits this step, so a change here alters both digests. It has the shape of the
// 64-bit Compress, with 64 rounds, 32-bit words and other rotation counts.
void TIdHashSHA256::Compress(const uint8_t* aBlock) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = LoadBE32(aBlock + 4 * i);
    // Plain right shifts stand beside the rotations here and drop the low bits. Replacing them
    // with rotations would change the digest.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Ror32(w[i - 15], 7) ^ Ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Ror32(w[i - 2], 17) ^ Ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (Ror32(e, 6) ^ Ror32(e, 11) ^ Ror32(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
        uint32_t t2 = (Ror32(a, 2) ^ Ror32(a, 13) ^ Ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Shifts from the last variable to the first, so that no value is lost before it has moved
        // on.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
    FState[5] += f;
    FState[6] += g;
    FState[7] += h;
}

TBytes TIdHashSHA256::Final() {
    Finish(false);
    TBytes out = BigEndianWords(FState.data(), 8);
    Init();
    return out;
}

TBytes TIdHashSHA256::Digest(const TBytes& aData) {
    return DigestOf<TIdHashSHA256>(aData);
}
TBytes TIdHashSHA256::Digest(std::string_view aText) {
    return DigestOf<TIdHashSHA256>(aText);
}

void TIdHashSHA224::Init() {
    // The SHA-256 base constructor has already set its own start values by the time the SHA-224
    // constructor calls this, and they are replaced here.
    FState = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    ResetCount();
}

TBytes TIdHashSHA224::Final() {
    Finish(false);
    // The eighth state word takes part in all rounds but is left out of the result, which gives 7
    // * 4 = 28 bytes.
    TBytes out = BigEndianWords(FState.data(), 7);
    Init();
    return out;
}

TBytes TIdHashSHA224::Digest(const TBytes& aData) {
    return DigestOf<TIdHashSHA224>(aData);
}
TBytes TIdHashSHA224::Digest(std::string_view aText) {
    return DigestOf<TIdHashSHA224>(aText);
}

// ---------------------------------------------------------------------------------------------------
// SHA-384 / SHA-512 (FIPS 180-4)

void TIdHashSHA512::Init() {
    // Start also clears the byte count and the buffer, so no separate reset is needed as in the
    // 32-bit digests.
    Start({0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
           0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL});
}

TBytes TIdHashSHA512::Final() {
    TBytes out = Output(8);
    Init();
    return out;
}

TBytes TIdHashSHA512::Digest(const TBytes& aData) {
    return DigestOf<TIdHashSHA512>(aData);
}
TBytes TIdHashSHA512::Digest(std::string_view aText) {
    return DigestOf<TIdHashSHA512>(aText);
}

void TIdHashSHA384::Init() {
    Start({0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
           0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL});
}

TBytes TIdHashSHA384::Final() {
    // Six of the eight words are returned, 48 bytes. Apart from that and the start values, the
    // work is the same as for SHA-512.
    TBytes out = Output(6);
    Init();
    return out;
}

TBytes TIdHashSHA384::Digest(const TBytes& aData) {
    return DigestOf<TIdHashSHA384>(aData);
}
TBytes TIdHashSHA384::Digest(std::string_view aText) {
    return DigestOf<TIdHashSHA384>(aText);
}

// ---------------------------------------------------------------------------------------------------
// HMAC (RFC 2104): H((K ^ opad) || H((K ^ ipad) || text))

TIdHMAC::TIdHMAC(std::unique_ptr<TIdHash> aInner, std::unique_ptr<TIdHash> aOuter)
    : FInner(std::move(aInner)), FOuter(std::move(aOuter)) {
    // Brings FPaddedKey to block length and feeds the inner digest, so the object can be used
    // before a key is set. Both pointers must be non-null, and both objects must be of the same
    // algorithm.
    SetKey({});
}

void TIdHMAC::SetKey(const TBytes& aKey) {
    // FKey is kept only to be returned by Key(); the MAC itself is computed from FPaddedKey.
    FKey = aKey;
    // With a 64-byte block, a 64-byte key is used as it is, while a 65-byte key is replaced by its
    // digest. The inner digest is borrowed for this, and the Init below prepares it again.
    FPaddedKey = aKey.size() > FInner->BlockSize() ? FInner->HashBytes(aKey) : aKey;
    FPaddedKey.resize(FInner->BlockSize(), 0);
    Init();
}

// Leaves the inner digest with one block already fed, the padded key XORed with 0x36. Update then
// only has to append the message.
void TIdHMAC::Init() {
    TBytes pad(FPaddedKey.size());
    for (size_t i = 0; i < pad.size(); ++i)
        pad[i] = FPaddedKey[i] ^ 0x36;
    FInner->Init();
    FInner->Update(pad);
}

void TIdHMAC::Update(const uint8_t* aData, size_t aLength) {
    FInner->Update(aData, aLength);
}

TBytes TIdHMAC::Final() {
    // The inner digest must be finished first, because its result is part of the outer message.
    // This call also resets it without the key pad.
    TBytes inner = FInner->Final();
    TBytes pad(FPaddedKey.size());
    for (size_t i = 0; i < pad.size(); ++i)
        pad[i] = FPaddedKey[i] ^ 0x5c;
    // The outer digest sees the key pad first and then the inner result, and swapping the two
    // would give a different MAC.
    FOuter->Init();
    FOuter->Update(pad);
    FOuter->Update(inner);
    TBytes mac = FOuter->Final();
    // Feeds the key pad to the inner digest again, so the next message can follow with the same
    // key.
    Init();
    return mac;
}

TBytes TIdHMAC::HashValue(const TBytes& aData) {
    // Drops any message fed in part before this call; the key stays.
    Init();
    Update(aData);
    return Final();
}

} // namespace wyn
