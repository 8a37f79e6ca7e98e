// permessage-deflate throughput of the library beside the reference, one persistent zlib stream per
// direction with the same level, window and memory level, on the same JSON-like messages. The library
// inflates with a reset stream per message and the earlier plain text as preset dictionary; it deflates
// with a persistent stream under context takeover and a reset one without. The preset-dictionary form of
// deflating (BM_Deflate_PresetDictionary) is measured too: it is what the persistent stream replaced.
// Arguments: message size, then 1 for context takeover, 0 without. Also the memory held per connection.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "websocket/wynWebSocket_Extensions.h"

using namespace wyn;

namespace {

// A rotating set of distinct messages so that context takeover sees realistic, not identical, repeats.
std::vector<std::string> Messages(size_t aSize) {
    static const char* keys[] = {"id", "type", "channel", "price", "volume", "timestamp", "user", "status"};
    static const char* words[] = {"update", "prices", "trade", "ok", "pending", "alpha", "beta", "gamma"};
    std::mt19937 rng{uint32_t(aSize)};
    std::vector<std::string> out;
    for (int m = 0; m < 16; ++m) {
        std::string s = "[";
        while (s.size() < aSize) {
            s += "{";
            for (int k = 0; k < 4; ++k) {
                s += std::string(k ? "," : "") + "\"" + keys[rng() % 8] + "\":";
                if (rng() % 2)
                    s += std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100);
                else
                    s += std::string("\"") + words[rng() % 8] + "\"";
            }
            s += "},";
        }
        s.resize(aSize);
        out.push_back(s);
    }
    return out;
}

std::unique_ptr<TwynWSExtension_PerMessage_Deflate> Side(TwsApplicationMode aMode, bool aContext) {
    auto ext = std::make_unique<TwynWSExtension_PerMessage_Deflate>();
    ext->Mode = aMode;
    ext->Active = true;
    ext->ServerNoContextTakeOver = !aContext;
    return ext;
}

// The reference: what a connection keeping its zlib streams does.
struct Persistent {
    z_stream Def{}, Inf{};
    bool Context;
    explicit Persistent(bool aContext) : Context(aContext) {
        deflateInit2(&Def, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        inflateInit2(&Inf, -15);
    }
    ~Persistent() {
        deflateEnd(&Def);
        inflateEnd(&Inf);
    }
    void Deflate(const std::string& aIn, TBytes& aOut) {
        if (!Context) deflateReset(&Def);
        aOut.resize(deflateBound(&Def, uLong(aIn.size())) + 16);
        Def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aIn.data()));
        Def.avail_in = uInt(aIn.size());
        Def.next_out = aOut.data();
        Def.avail_out = uInt(aOut.size());
        deflate(&Def, Z_SYNC_FLUSH);
        aOut.resize(aOut.size() - Def.avail_out - 4);
    }
    void Inflate(const TBytes& aIn, TBytes& aOut, size_t aExpected) {
        static const uint8_t tail[4] = {0, 0, 0xFF, 0xFF};
        if (!Context) inflateReset(&Inf);
        TBytes in(aIn);
        in.insert(in.end(), tail, tail + 4);
        aOut.resize(aExpected + 64);
        Inf.next_in = in.data();
        Inf.avail_in = uInt(in.size());
        Inf.next_out = aOut.data();
        Inf.avail_out = uInt(aOut.size());
        inflate(&Inf, Z_SYNC_FLUSH);
        aOut.resize(aOut.size() - Inf.avail_out);
    }
};

void Report(benchmark::State& state, size_t aBytesPerMessage) {
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(aBytesPerMessage));
}

void BM_Deflate_Library(benchmark::State& state) {
    const auto msgs = Messages(size_t(state.range(0)));
    auto ext = Side(appServer, state.range(1) != 0);
    TBytes out;
    size_t i = 0;
    for (auto _ : state) {
        out.clear();
        const std::string& m = msgs[i++ % msgs.size()];
        ext->DeflateBytes(reinterpret_cast<const uint8_t*>(m.data()), m.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, msgs[0].size());
}

void BM_Deflate_PresetDictionary(benchmark::State& state) {
    const auto msgs = Messages(size_t(state.range(0)));
    const bool context = state.range(1) != 0;
    detail::TwynDeflateHistory history;
    TBytes out;
    size_t i = 0;
    for (auto _ : state) {
        out.clear();
        const std::string& m = msgs[i++ % msgs.size()];
        const auto* data = reinterpret_cast<const uint8_t*>(m.data());
        detail::DeflateMessage(data, m.size(), 1, 15, 9, context ? &history : nullptr, out);
        if (context) history.Append(data, m.size());
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, msgs[0].size());
}

void BM_Deflate_PersistentStream(benchmark::State& state) {
    const auto msgs = Messages(size_t(state.range(0)));
    Persistent ref(state.range(1) != 0);
    TBytes out;
    size_t i = 0;
    for (auto _ : state) {
        ref.Deflate(msgs[i++ % msgs.size()], out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, msgs[0].size());
}

// Inflating needs the compressed messages in order; they are made once, a full cycle of them, and the
// receiver restarts with each cycle so its history matches the sender's.
struct Compressed {
    std::vector<TBytes> Items;
    size_t Size;
    Compressed(size_t aSize, bool aContext) {
        const auto msgs = Messages(aSize);
        Size = msgs[0].size();
        auto ext = Side(appServer, aContext);
        for (const auto& m : msgs) {
            TBytes out;
            ext->DeflateBytes(reinterpret_cast<const uint8_t*>(m.data()), m.size(), out);
            Items.push_back(out);
        }
    }
};

void BM_Inflate_Library(benchmark::State& state) {
    const bool context = state.range(1) != 0;
    Compressed c(size_t(state.range(0)), context);
    auto ext = Side(appClient, context);
    TBytes out;
    size_t i = 0;
    for (auto _ : state) {
        if (i % c.Items.size() == 0) {
            state.PauseTiming();
            ext = Side(appClient, context);
            state.ResumeTiming();
        }
        out.clear();
        const TBytes& m = c.Items[i++ % c.Items.size()];
        ext->InflateBytes(m.data(), m.size(), wynDefaultMaxMessageSize, out);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, c.Size);
}

void BM_Inflate_PersistentStream(benchmark::State& state) {
    const bool context = state.range(1) != 0;
    Compressed c(size_t(state.range(0)), context);
    auto ref = std::make_unique<Persistent>(context);
    TBytes out;
    size_t i = 0;
    for (auto _ : state) {
        if (i % c.Items.size() == 0) {
            state.PauseTiming();
            ref = std::make_unique<Persistent>(context);
            state.ResumeTiming();
        }
        ref->Inflate(c.Items[i++ % c.Items.size()], out, c.Size);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, c.Size);
}

#define WYN_DEFLATE_ARGS ->ArgsProduct({{256, 4096, 65536}, {1, 0}})
BENCHMARK(BM_Deflate_Library) WYN_DEFLATE_ARGS;
BENCHMARK(BM_Deflate_PersistentStream) WYN_DEFLATE_ARGS;
BENCHMARK(BM_Deflate_PresetDictionary) WYN_DEFLATE_ARGS;
BENCHMARK(BM_Inflate_Library) WYN_DEFLATE_ARGS;
BENCHMARK(BM_Inflate_PersistentStream) WYN_DEFLATE_ARGS;

// Memory a connection holds between messages with compression both ways: the zlib allocations of the
// persistent pair (what the library holds too under context takeover, plus its inflate history), beside
// what the library holds without context takeover (nothing: its zlib streams belong to the thread).
size_t gAllocated = 0;
voidpf CountingAlloc(voidpf, uInt aItems, uInt aSize) {
    gAllocated += size_t(aItems) * aSize;
    return calloc(aItems, aSize);
}
void CountingFree(voidpf, voidpf aAddress) {
    free(aAddress);
}

void BM_MemoryPerConnection(benchmark::State& state) {
    size_t deflateBytes = 0;
    for (auto _ : state) {
        gAllocated = 0;
        z_stream def{}, inf{};
        def.zalloc = inf.zalloc = CountingAlloc;
        def.zfree = inf.zfree = CountingFree;
        deflateInit2(&def, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        deflateBytes = gAllocated;
        inflateInit2(&inf, -15);
        // The inflate window is allocated on first use.
        uint8_t in[16] = {0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00, 0x00, 0xff, 0xff}, out[64];
        inf.next_in = in;
        inf.avail_in = 11;
        inf.next_out = out;
        inf.avail_out = sizeof out;
        inflate(&inf, Z_SYNC_FLUSH);
        deflateEnd(&def);
        inflateEnd(&inf);
    }
    state.counters["persistent_bytes"] = double(gAllocated);
    state.counters["persistent_deflate_bytes"] = double(deflateBytes);
    state.counters["library_context_bytes"] = double(deflateBytes + 2 * detail::wynDeflateHistorySize);
    state.counters["library_no_context_bytes"] = 0;
}
BENCHMARK(BM_MemoryPerConnection)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
