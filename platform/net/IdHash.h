// Message digests of the network pack: MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 and HMAC over
// each, in plain C++ (no OpenSSL). Every object is a small streaming state: Init, any number of Update
// calls, Final. One object is not thread-safe; separate objects may run on any threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace wyn {

// A streaming digest. A new object is ready for Update; Final returns the digest and starts over, so
// the same object can hash the next message at once.
class TIdHash {
public:
    virtual ~TIdHash() = default;

    // Digest length and the algorithm's input block length, in bytes.
    virtual size_t HashSize() const = 0;
    virtual size_t BlockSize() const = 0;

    // Drops whatever was fed so far.
    virtual void Init() = 0;
    virtual void Update(const uint8_t* aData, size_t aLength) = 0;
    void Update(const TBytes& aData) { Update(aData.data(), aData.size()); }
    // The bytes of the text as they are (UTF-8 for the library's texts).
    void Update(std::string_view aText) {
        Update(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
    }
    // The digest of everything fed since Init; the state is reset afterwards.
    virtual TBytes Final() = 0;

    // One-shot forms on this object (they reset it first).
    TBytes HashBytes(const TBytes& aData);
    TBytes HashString(std::string_view aText);
    // Upper-case hexadecimal digest.
    std::string HashBytesAsHex(const TBytes& aData);
    std::string HashStringAsHex(std::string_view aText);
};

namespace detail {

// 32-bit word engine of MD5, SHA-1 and SHA-224/256 (64-byte blocks, 64-bit bit count).
class THash32Engine : public TIdHash {
public:
    size_t BlockSize() const override { return 64; }
    void Update(const uint8_t* aData, size_t aLength) override;
    using TIdHash::Update;

protected:
    void ResetCount() {
        FCount = 0;
        FBuffered = 0;
    }
    virtual void Compress(const uint8_t* aBlock) = 0;
    // Pads the last block and appends the bit count (big- or little-endian) before the last compress.
    void Finish(bool aLittleEndianLength);

    uint64_t FCount = 0; // bytes fed
    std::array<uint8_t, 64> FBuffer{};
    size_t FBuffered = 0;
};

// 64-bit word engine of SHA-384/512 (128-byte blocks, 128-bit bit count).
class THash64Engine : public TIdHash {
public:
    size_t BlockSize() const override { return 128; }
    void Update(const uint8_t* aData, size_t aLength) override;
    using TIdHash::Update;

protected:
    void Start(const std::array<uint64_t, 8>& aState) {
        FState = aState;
        FCount = 0;
        FBuffered = 0;
    }
    void Compress(const uint8_t* aBlock);
    void Finish();
    TBytes Output(size_t aWords);

    std::array<uint64_t, 8> FState{};
    uint64_t FCount = 0; // bytes fed (a message of 2^64 bytes or more is out of reach)
    std::array<uint8_t, 128> FBuffer{};
    size_t FBuffered = 0;
};

} // namespace detail

class TIdHashMD5 : public detail::THash32Engine {
public:
    TIdHashMD5() { TIdHashMD5::Init(); }
    size_t HashSize() const override { return 16; }
    void Init() override;
    TBytes Final() override;
    static TBytes Digest(const TBytes& aData);
    static TBytes Digest(std::string_view aText);

private:
    void Compress(const uint8_t* aBlock) override;
    std::array<uint32_t, 4> FState{};
};

class TIdHashSHA1 : public detail::THash32Engine {
public:
    TIdHashSHA1() { TIdHashSHA1::Init(); }
    size_t HashSize() const override { return 20; }
    void Init() override;
    TBytes Final() override;
    static TBytes Digest(const TBytes& aData);
    static TBytes Digest(std::string_view aText);

private:
    void Compress(const uint8_t* aBlock) override;
    std::array<uint32_t, 5> FState{};
};

// SHA-256; SHA-224 is the same engine with other start values and a shorter output.
class TIdHashSHA256 : public detail::THash32Engine {
public:
    TIdHashSHA256() { TIdHashSHA256::Init(); }
    size_t HashSize() const override { return 32; }
    void Init() override;
    TBytes Final() override;
    static TBytes Digest(const TBytes& aData);
    static TBytes Digest(std::string_view aText);

protected:
    void Compress(const uint8_t* aBlock) override;
    std::array<uint32_t, 8> FState{};
};

class TIdHashSHA224 : public TIdHashSHA256 {
public:
    TIdHashSHA224() { TIdHashSHA224::Init(); }
    size_t HashSize() const override { return 28; }
    void Init() override;
    TBytes Final() override;
    static TBytes Digest(const TBytes& aData);
    static TBytes Digest(std::string_view aText);
};

class TIdHashSHA512 : public detail::THash64Engine {
public:
    TIdHashSHA512() { TIdHashSHA512::Init(); }
    size_t HashSize() const override { return 64; }
    void Init() override;
    TBytes Final() override;
    static TBytes Digest(const TBytes& aData);
    static TBytes Digest(std::string_view aText);
};

class TIdHashSHA384 : public detail::THash64Engine {
public:
    TIdHashSHA384() { TIdHashSHA384::Init(); }
    size_t HashSize() const override { return 48; }
    void Init() override;
    TBytes Final() override;
    static TBytes Digest(const TBytes& aData);
    static TBytes Digest(std::string_view aText);
};

// HMAC (RFC 2104) over one of the digests above. Set Key before Init/Update; a key longer than the
// digest's block is hashed first. Final returns the MAC and starts over with the same key.
class TIdHMAC {
public:
    virtual ~TIdHMAC() = default;

    const TBytes& Key() const { return FKey; }
    // Starts a new MAC with this key.
    void SetKey(const TBytes& aKey);
    size_t HashSize() const { return FInner->HashSize(); }

    void Init();
    void Update(const uint8_t* aData, size_t aLength);
    void Update(const TBytes& aData) { Update(aData.data(), aData.size()); }
    void Update(std::string_view aText) {
        Update(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
    }
    TBytes Final();

    // One-shot MAC of the whole value with the current key.
    TBytes HashValue(const TBytes& aData);

protected:
    TIdHMAC(std::unique_ptr<TIdHash> aInner, std::unique_ptr<TIdHash> aOuter);

private:
    std::unique_ptr<TIdHash> FInner, FOuter;
    TBytes FKey;
    TBytes FPaddedKey; // the key as one block
};

template <class THashClass> class TIdHMACOf : public TIdHMAC {
public:
    TIdHMACOf() : TIdHMAC(std::make_unique<THashClass>(), std::make_unique<THashClass>()) {}
    static TBytes Compute(const TBytes& aKey, const TBytes& aData) {
        TIdHMACOf mac;
        mac.SetKey(aKey);
        return mac.HashValue(aData);
    }
};

class TIdHMACMD5 : public TIdHMACOf<TIdHashMD5> {};
class TIdHMACSHA1 : public TIdHMACOf<TIdHashSHA1> {};
class TIdHMACSHA224 : public TIdHMACOf<TIdHashSHA224> {};
class TIdHMACSHA256 : public TIdHMACOf<TIdHashSHA256> {};
class TIdHMACSHA384 : public TIdHMACOf<TIdHashSHA384> {};
class TIdHMACSHA512 : public TIdHMACOf<TIdHashSHA512> {};

// Hexadecimal text of bytes, two digits per byte (upper-case unless told).
std::string BytesToHexText(const uint8_t* aData, size_t aLength, bool aUpperCase = true);
std::string BytesToHexText(const TBytes& aData, bool aUpperCase = true);

} // namespace wyn
