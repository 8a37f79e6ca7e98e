// The frame codec's inner loops beside what the memory allows: masking and unmasking a 64 KiB buffer
// beside memcpy of the same buffer; UTF-8 validation of ASCII, JSON and CJK text beside memcpy and a
// byte-at-a-time validator, whole and in pieces; whole frames per second through the reader and the
// writer for 20 B and 1 KiB messages over an in-memory transport; and text read with and without the
// UTF-8 check.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "websocket/wynWebSocket_Frames.h"

using namespace wyn;

namespace {

// Shared by the memcpy, mask and UTF-8 benchmarks, so their byte rates compare directly. Changing
// it moves all of them and also the seed text that ReadText grows from.
constexpr size_t kBuffer = 64 * 1024;
const uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(kBuffer, 1), dst(kBuffer);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBuffer);
        benchmark::DoNotOptimize(dst.data());
        // Together with DoNotOptimize on the pointer this makes the stores count as observed;
        // without the pair the compiler could drop a copy whose result is never read.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_Memcpy);

void BM_MaskCopy(benchmark::State& state) {
    std::vector<uint8_t> src(kBuffer, 1), dst(kBuffer);
    for (auto _ : state) {
        detail::MaskCopy(dst.data(), src.data(), kBuffer, kKey, 1);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_MaskCopy);

void BM_UnmaskInPlace(benchmark::State& state) {
    std::vector<uint8_t> buf(kBuffer, 1);
    for (auto _ : state) {
        // Masking is an XOR, so running it again with the same key and offset restores the bytes.
        // The buffer just alternates between two states and needs no refill inside the timed loop.
        detail::MaskBytes(buf.data(), kBuffer, kKey, 3);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_UnmaskInPlace);

// --- UTF-8

std::string Text(int aKind) {
    std::string s;
    // The fixed seed gives every benchmark the same text for a kind, so the validators are timed
    // on identical input.
    std::mt19937 rng(9);
    while (s.size() < kBuffer) {
        if (aKind == 0) {
            s += "The quick brown fox jumps over the lazy dog. ";
        } else if (aKind == 1) {
            s += "{\"id\":" + std::to_string(rng() % 100000) +
                 ",\"name\":\"caf\xC3\xA9 \xE2\x82\xAC\",\"ok\":true},";
        } else {
            // Six characters of three bytes each, 18 bytes a round, with no ASCII between them.
            s += "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xE6\x96\x87\xE6\x9C\xAC";
        }
    }
    // The cut can fall inside a character. For CJK, 3640 rounds make 65520 bytes and leave 16,
    // which is five characters and one lead byte; the loop below pops that byte and returns 65535.
    // Callers therefore count s.size(), not kBuffer.
    s.resize(kBuffer);
    // Never end inside a character.
    while (!detail::IsValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
        s.pop_back();
    return s;
}

// The reference: one byte at a time through the same rules.
bool ByteAtATime(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        size_t len;
        // Bounds for the second byte only, narrowed for four lead bytes. E0 80 is refused as
        // overlong (80 is below A0), ED A0 as a surrogate (A0 is above 9F), F0 80 as overlong, and
        // F4 90 as beyond U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could only
            // start overlong forms, and by F5 to FF.
            return false;
        }
        // The length test must come first: it keeps p[i + 1] and the loop below inside the buffer.
        // A character cut off at the end counts as invalid, so a lone E4 with n = 1 fails on 3 >
        // 1.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
        // The third and fourth bytes have no special ranges, only the 10xxxxxx pattern. For
        // two-byte characters the loop does not run.
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

void BM_UTF8_Validate(benchmark::State& state) {
    const std::string s = Text(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(detail::IsValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
void BM_UTF8_ByteAtATime(benchmark::State& state) {
    const std::string s = Text(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ByteAtATime(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
// The same text through the validator a reader keeps, in pieces of 1000 bytes (odd, so that characters
// are cut between pieces).
void BM_UTF8_Pieces(benchmark::State& state) {
    const std::string s = Text(int(state.range(0)));
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (auto _ : state) {
        // A fresh validator for each pass, since it carries a partly read character from one Feed
        // to the next.
        detail::TwynUTF8Validator v;
        // In CJK text 1000 leaves a remainder of 1 when divided by 3, so the first cut falls one
        // byte into a character, the second two bytes in, and the third on a boundary. The last
        // piece is shorter, hence the min.
        for (size_t at = 0; at < s.size(); at += 1000)
            v.Feed(p + at, std::min<size_t>(1000, s.size() - at));
        benchmark::DoNotOptimize(v.Complete());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
// 0 ASCII, 1 JSON with some accents, 2 CJK
BENCHMARK(BM_UTF8_Validate)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_UTF8_Pieces)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_UTF8_ByteAtATime)->Arg(0)->Arg(1)->Arg(2);

// --- Whole frames

class Loop : public TwynWSConnection_Base_Indy {
public:
    Loop() {
        SetTransport(trpRFC6455);
        SetEnabled(true);
    }
    // The benchmarks join two ends by copying one connection's Output into the other's Input.
    TBytes Input, Output;
    size_t Pos = 0;
    // Pos must not pass Input.size(), or the unsigned subtraction wraps; ReadBytes keeps to this
    // by clamping. Reaching 0 is what ends the read loops.
    int64_t GetInputBufferSize() override { return int64_t(Input.size() - Pos); }
    void ReadBytes(TBytes& aBytes, int32_t aCount) override {
        // A request for more than is left yields a short read, without waiting or failing. Bytes
        // are appended to aBytes, so what it already holds stays.
        size_t n = std::min(Input.size() - Pos, size_t(aCount));
        aBytes.insert(aBytes.end(), Input.begin() + long(Pos), Input.begin() + long(Pos + n));
        Pos += n;
    }
    void WriteBytes(const TBytes& aBytes) override {
        Output.insert(Output.end(), aBytes.begin(), aBytes.end());
    }
    void WriteLn(const std::string&) override {}
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}

protected:
    bool HasSocket() override { return true; }
    void DisconnectPeer(bool) override { SetDisconnected(true); }
    void ClearInputBuffer() override {}
    void DoHandshake() override {}
    std::string GetURL() override { return ""; }
    bool GetActive() override { return true; }
    std::string GetIP() override { return ""; }
    std::string GetLocalIP() override { return ""; }
    int32_t GetLocalPort() override { return 0; }
    int32_t GetPort() override { return 0; }
    TwsIPVersion GetIPVersion() override { return ipV4; }
};

// 64 masked client frames as the server reads them, read again and again.
void BM_ReadFrames(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    auto client = NewWSConnection<Loop>();
    client->Masked = true;
    const std::string msg(size, 'm');
    for (int i = 0; i < 64; ++i)
        client->WriteData(msg);
    auto server = NewWSConnection<Loop>();
    server->Input = client->Output;
    size_t got = 0;
    server->OnMessage = [&](TwynWSConnection*, const std::string& t) { got += t.size(); };
    for (auto _ : state) {
        // Rewinding replays the same bytes without copying the input again inside the timed loop.
        server->Pos = 0;
        while (server->GetInputBufferSize() > 0)
            server->ReadFrame(true);
    }
    benchmark::DoNotOptimize(got);
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
    // Only payload is counted. A masked 20-byte message takes 26 bytes on the wire, with 2 of
    // header and 4 of key.
    state.SetBytesProcessed(int64_t(state.iterations()) * 64 * int64_t(size));
}
BENCHMARK(BM_ReadFrames)->Arg(20)->Arg(1024);

// Text with accents read with ValidateUTF8 on, as the server reads it: the check's share of reading.
// The reference is the same input with the check off.
void ReadText(benchmark::State& state, bool aValidate) {
    const size_t size = size_t(state.range(0));
    // Fewer copies of large messages: 64 of 1 KiB make about 64 KiB a pass, while 4 of 1 MiB
    // already make about 4 MiB.
    const int count = size > 65536 ? 4 : 64;
    auto client = NewWSConnection<Loop>();
    client->Masked = true;
    std::string msg = Text(1);
    // Doubling keeps the text valid because Text ends on a whole character. The cut to size can
    // split one again, so the tail is trimmed once more and msg may end up a byte or two short of
    // size.
    while (msg.size() < size)
        msg += msg;
    msg.resize(size);
    while (!detail::IsValidUTF8(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))
        msg.pop_back();
    for (int i = 0; i < count; ++i)
        client->WriteData(msg);
    auto server = NewWSConnection<Loop>();
    server->ValidateUTF8 = aValidate;
    server->Input = client->Output;
    size_t got = 0;
    server->OnMessage = [&](TwynWSConnection*, const std::string& t) { got += t.size(); };
    for (auto _ : state) {
        server->Pos = 0;
        while (server->GetInputBufferSize() > 0)
            server->ReadFrame(true);
    }
    // got adds up over all iterations: 64 messages of 1024 bytes over 10 iterations must give
    // 655360. Without this test, a reader that dropped messages would merely look fast.
    if (got != size_t(count) * msg.size() * size_t(state.iterations())) state.SkipWithError("lost text");
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.SetBytesProcessed(int64_t(state.iterations()) * count * int64_t(msg.size()));
}
void BM_ReadTextValidated(benchmark::State& state) {
    ReadText(state, true);
}
void BM_ReadTextUnchecked(benchmark::State& state) {
    ReadText(state, false);
}
// Both variants take the same sizes, so each validated result has an unchecked one to set against
// it.
BENCHMARK(BM_ReadTextValidated)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_ReadTextUnchecked)->Arg(1024)->Arg(1 << 20);

void BM_WriteFrames(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    auto client = NewWSConnection<Loop>();
    client->Masked = true;
    const std::string msg(size, 'm');
    for (auto _ : state) {
        // Clearing keeps the capacity, so later passes mostly time the writer rather than the
        // growth of Output, which would otherwise increase with every iteration.
        client->Output.clear();
        client->WriteData(msg);
        benchmark::DoNotOptimize(client->Output.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_WriteFrames)->Arg(20)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
