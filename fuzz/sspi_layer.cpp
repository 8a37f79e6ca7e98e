// The security-provider layer fed arbitrary bytes as the server's flights and records. The first byte
// picks the credentials (modern or with a protocol mask) and whether the later pieces go to the
// decrypt call; then pieces of [2-byte length][bytes] arrive one after another, as a socket would hand
// them over. Checked: a call never reports more bytes back than it was given, every buffer it returns
// points inside the input, an incomplete record is never taken, and no context outlives the run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/SSPI.h"
#include "transport/wynSSL_WinSSPI.h"

namespace {

wyn::SecurityFunctionTableW* Provider() {
    static wyn::SecurityFunctionTableW* table = [] {
        try {
            wyn::LoadCryptoLibraries();
        } catch (...) {
            return static_cast<wyn::SecurityFunctionTableW*>(nullptr);
        }
        auto init = reinterpret_cast<wyn::TInitSecurityInterfaceW>(
            wyn::SSPIGetProcAddress(wyn::SSPILoadLibrary("secur32.dll"), "InitSecurityInterfaceW"));
        return init ? init() : nullptr;
    }();
    return table;
}

void Check(bool aOk) {
    if (!aOk) std::abort();
}

bool Inside(const wyn::SecBuffer& b, const std::string& aBuffer) {
    if (b.cbBuffer == 0) return true;
    auto* p = static_cast<const char*>(b.pvBuffer);
    return p >= aBuffer.data() && p + b.cbBuffer <= aBuffer.data() + aBuffer.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wyn;
    SecurityFunctionTableW* f = Provider();
    if (!f || size < 1) return 0;
    uint8_t mode = data[0];
    SCHANNEL_CRED legacy{};
    SCH_CREDENTIALS modern{};
    TLS_PARAMETERS params{};
    void* auth = nullptr;
    if (mode & 1) {
        legacy.dwVersion = SCHANNEL_CRED_VERSION;
        legacy.grbitEnabledProtocols = (mode & 2) ? 0xC00 : 0xFF0;
        auth = &legacy;
    } else {
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &params;
        auth = &modern;
    }
    CredHandle cred{};
    if (f->AcquireCredentialsHandleW(nullptr, UNISP_NAME, SECPKG_CRED_OUTBOUND, nullptr, auth, nullptr,
                                     nullptr, &cred, nullptr) != SEC_E_OK)
        return 0;
    CtxtHandle ctx{};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc od{0, 1, &out};
    SecBufferDesc none{0, 0, nullptr};
    uint32_t attrs = 0;
    Check(f->InitializeSecurityContextW(&cred, nullptr, "localhost", 0xC11C, 0, 0x10, &none, 0, &ctx, &od,
                                        &attrs, nullptr) == SEC_I_CONTINUE_NEEDED);
    f->FreeContextBuffer(out.pvBuffer);

    std::string held;
    bool decrypt = (mode & 4) != 0;
    for (size_t at = 1; at + 2 <= size;) {
        size_t len = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        len = std::min(len, size - at);
        held.append(reinterpret_cast<const char*>(data + at), len);
        at += len;
        std::string work = held;
        if (decrypt) {
            SecBuffer b[4] = {{uint32_t(work.size()), SECBUFFER_DATA, work.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc d{0, 4, b};
            SECURITY_STATUS s = f->DecryptMessage(&ctx, &d, 0, nullptr);
            if (s == SEC_E_INCOMPLETE_MESSAGE) continue;
            std::string extra;
            for (const auto& x : b) {
                Check(Inside(x, work));
                if (x.BufferType == SECBUFFER_EXTRA)
                    extra.assign(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
            }
            Check(extra.size() < held.size());
            held = extra;
            if (s < 0) break;
        } else {
            SecBuffer in[2] = {{uint32_t(work.size()), SECBUFFER_TOKEN, work.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc id{0, 2, in};
            SecBuffer tok{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc td{0, 1, &tok};
            SECURITY_STATUS s = f->InitializeSecurityContextW(&cred, &ctx, nullptr, 0xC11C, 0, 0x10, &id, 0,
                                                              nullptr, &td, &attrs, nullptr);
            if (tok.pvBuffer) f->FreeContextBuffer(tok.pvBuffer);
            if (s == SEC_E_INCOMPLETE_MESSAGE) {
                Check(in[1].BufferType != SECBUFFER_EXTRA);
                continue;
            }
            if (in[1].BufferType == SECBUFFER_EXTRA) {
                Check(Inside(in[1], work) && in[1].cbBuffer <= held.size());
                held = held.substr(held.size() - in[1].cbBuffer);
            } else {
                held.clear();
            }
            if (s < 0) break;
            // A finished handshake: the rest goes to the decrypt call.
            if (s == SEC_E_OK) decrypt = true;
        }
    }
    Check(f->DeleteSecurityContext(&ctx) == SEC_E_OK);
    Check(f->FreeCredentialsHandle(&cred) == SEC_E_OK);
    Check(detail::SSPILiveContexts() == 0 && detail::SSPILiveCredentials() == 0);
    return 0;
}
