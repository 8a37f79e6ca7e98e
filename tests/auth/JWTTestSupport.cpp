/*
 * Gives the token tests their keys, the answers of two independent JWT programs, and a count of
 * allocated bytes. The openssl command line makes the keys once per process, and later callers
 * share them. The peers take a JSON text of commands and their output is parsed into a list; a
 * peer that fails marks the running test as failed and yields an empty list, while failed key
 * making is only reported in the keys' Error. The allocation functions at the end replace the
 * global ones for the whole program, and add to a per-thread total that TAllocationCount switches
 * on and off.
 */
#include "JWTTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

namespace wyn::test {

namespace {

// Needs at least one argument, since the error text names aArgs[0]. aError is left alone on
// success.
bool Openssl(const std::vector<std::string>& aArgs, std::string& aError) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    auto r = RunCommand(argv);
    if (r.ExitCode != 0) aError = "openssl " + aArgs[0] + ": " + r.Output;
    return r.ExitCode == 0;
}

// The commands are chained with &&, so the first failure stops the rest and Error keeps that
// command's output. The key texts are read only when every command succeeded.
TJWTKeys MakeKeys() {
    static TempDir dir; // lives as long as the program
    TJWTKeys k;
    k.Dir = dir.Path().string();
    auto f = [&](const char* name) { return dir.File(name); };
    k.RSAKeyFile = f("rsa.pem");
    bool ok =
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", k.RSAKeyFile},
                k.Error) &&
        Openssl({"pkey", "-in", k.RSAKeyFile, "-pubout", "-out", f("rsa.pub")}, k.Error) &&
        Openssl({"rsa", "-in", k.RSAKeyFile, "-RSAPublicKey_out", "-out", f("rsa1.pub")}, k.Error) &&
        Openssl({"pkey", "-in", k.RSAKeyFile, "-aes256", "-passout", "pass:secret", "-out", f("rsaenc.pem")},
                k.Error);
    // Each curve gives two files: P-256 becomes P-256.pem and P-256.pem.pub, the names read back
    // below.
    for (const char* curve : {"P-256", "P-384", "P-521"}) {
        std::string key = f((std::string(curve) + ".pem").c_str());
        ok = ok &&
             Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + curve,
                      "-out", key},
                     k.Error) &&
             Openssl({"pkey", "-in", key, "-pubout", "-out", key + ".pub"}, k.Error);
    }
    if (!ok) return k;
    k.RSAKey = ReadFileBytes(k.RSAKeyFile);
    k.RSAPub = ReadFileBytes(f("rsa.pub"));
    k.RSAPubPKCS1 = ReadFileBytes(f("rsa1.pub"));
    k.RSAEncKey = ReadFileBytes(f("rsaenc.pem"));
    k.EC256Key = ReadFileBytes(f("P-256.pem"));
    k.EC256Pub = ReadFileBytes(f("P-256.pem.pub"));
    k.EC384Key = ReadFileBytes(f("P-384.pem"));
    k.EC384Pub = ReadFileBytes(f("P-384.pem.pub"));
    k.EC521Key = ReadFileBytes(f("P-521.pem"));
    k.EC521Pub = ReadFileBytes(f("P-521.pem.pub"));
    return k;
}

} // namespace

// The first call runs openssl and may be slow; C++ lets just one thread initialise the static
// while others wait. A failed attempt is kept too, not retried.
const TJWTKeys& JWTKeys() {
    static const TJWTKeys keys = MakeKeys();
    return keys;
}

std::vector<JsonValue> RunJWTPeer(const std::string& aCommandsJSON) {
    const std::string script = PeersDir() + "/jwt_peer.mjs";
    // Looked at first, so that missing packages give an instruction instead of node's import
    // error.
    if (!std::filesystem::exists(PeersDir() + "/node_modules/jose")) {
        ADD_FAILURE()
            << "the node peer's packages are missing: run `npm ci` in tests/peers (scripts/setup does)";
        return {};
    }
    auto r = RunCommand({"node", script}, aCommandsJSON);
    if (r.ExitCode != 0) {
        ADD_FAILURE() << "jwt_peer.mjs failed: " << r.Output;
        return {};
    }
    // Covers both the parsing and the access to the items, so output of the wrong form fails the
    // test rather than throwing into it.
    try {
        return JsonValue::Parse(r.Output).Items();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "jwt_peer.mjs printed no JSON: " << r.Output;
        return {};
    }
}

std::vector<JsonValue> RunPyJWT(const std::string& aCommandsJSON) {
    auto r = RunCommand({SystemPython(), PeersDir() + "/pyjwt_tokens.py"}, aCommandsJSON);
    if (r.ExitCode != 0) {
        ADD_FAILURE() << "pyjwt_tokens.py failed (python3-jwt is in scripts/packages): " << r.Output;
        return {};
    }
    try {
        return JsonValue::Parse(r.Output).Items();
    } catch (const std::exception&) {
        ADD_FAILURE() << "pyjwt_tokens.py printed no JSON: " << r.Output;
        return {};
    }
}

std::string JSONString(const std::string& aText) {
    std::string out = "\"";
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fall
    // under the test for control characters. They pass through unchanged, so UTF-8 stays UTF-8.
    for (unsigned char c : aText) {
        if (c == '"' || c == '\\')
            out += '\\', out += char(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else
            out += char(c);
    }
    return out + "\"";
}

std::vector<uint8_t> Bytes(const std::string& aText) {
    return {aText.begin(), aText.end()};
}
std::string Text(const std::vector<uint8_t>& aBytes) {
    return {aBytes.begin(), aBytes.end()};
}

namespace {
// Per thread, so operator new needs no lock and other threads' allocations stay out of the total.
thread_local bool tCounting = false;
thread_local size_t tCounted = 0;
} // namespace

// Use one at a time per thread: a start clears the shared total, and an end stops the counting.
TAllocationCount::TAllocationCount() {
    tCounted = 0;
    tCounting = true;
}
TAllocationCount::~TAllocationCount() {
    tCounting = false;
}
// The sum of the sizes asked for since the start; freeing memory doesn't lower it.
size_t TAllocationCount::Bytes() const {
    return tCounted;
}

} // namespace wyn::test

// The program's allocation functions: plain malloc and free, counted while a TAllocationCount lives.
void* operator new(std::size_t aSize) {
    if (wyn::test::tCounting) wyn::test::tCounted += aSize;
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte but counts as 0.
    if (void* p = std::malloc(aSize ? aSize : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t aSize) {
    // Forwards to the single form, so an array is counted there once.
    return ::operator new(aSize);
}
void operator delete(void* aPtr) noexcept {
    std::free(aPtr);
}
void operator delete[](void* aPtr) noexcept {
    std::free(aPtr);
}
// The sized forms must be replaced as well, since memory from malloc has to go back through free.
void operator delete(void* aPtr, std::size_t) noexcept {
    std::free(aPtr);
}
void operator delete[](void* aPtr, std::size_t) noexcept {
    std::free(aPtr);
}
