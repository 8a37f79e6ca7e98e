// Header fields per second through the HPACK decoder and encoder, over the RFC 7541 request and
// response sequences and over generated browser-like request and response lists (a connection's worth
// each). libnghttp2's HPACK runs the same blocks and lists as the reference: compare the fields/s
// counters of each pair.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "http2/wynHTTP2_HPACK.h"
#include "platform/rtl/StringList.h"

#ifdef WYN_BENCH_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

namespace {

using wyn::TwynHTTP2_TableEntry;
using List = std::vector<TwynHTTP2_TableEntry>;

// Copies the pairs into a list in the order given, since HPACK output depends on field order. The
// third member of each entry is left false.
List L(std::initializer_list<std::pair<const char*, std::string>> f) {
    List l;
    for (const auto& [n, v] : f)
        l.push_back({n, v, false});
    return l;
}

// Three lists of 4, 5 and 5 fields, meant to pass in this order through one codec: the repeated
// :authority can then be served from the dynamic table that the first list filled.
std::vector<List> RfcRequests() {
    return {L({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}}),
            L({{":method", "GET"},
               {":scheme", "http"},
               {":path", "/"},
               {":authority", "www.example.com"},
               {"cache-control", "no-cache"}}),
            L({{":method", "GET"},
               {":scheme", "https"},
               {":path", "/index.html"},
               {":authority", "www.example.com"},
               {"custom-key", "custom-value"}})};
}

// Again 4, 4 and 6 fields in a fixed order. The location value returns in each list, while the
// date changes only in the third, so a codec meets both repeated and new values.
std::vector<List> RfcResponses() {
    std::string loc = "https://www.example.com";
    return {L({{":status", "302"},
               {"cache-control", "private"},
               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
               {"location", loc}}),
            L({{":status", "307"},
               {"cache-control", "private"},
               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
               {"location", loc}}),
            L({{":status", "200"},
               {"cache-control", "private"},
               {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
               {"location", loc},
               {"content-encoding", "gzip"},
               {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}})};
}

// Takes n draws from the caller's generator, each picking one of 36 letters and digits. Because
// the generator moves on, adding, removing or resizing a call changes the tokens drawn after it.
std::string Token(std::mt19937& rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
    return s;
}

// Page loads: a document, then its sub-resources, with the headers a desktop browser sends.
std::vector<List> BrowserRequests() {
    // The fixed seed gives the same corpus on each run of the program, which keeps figures from
    // separate runs comparable.
    std::mt19937 rng(5);
    std::vector<List> out;
    const char* kinds[] = {"document", "script", "style", "image", "font", "empty"};
    // Drawn once and shared by the 100 cookies. The cookie still ends in a fresh four-character
    // token, and HPACK indexes whole values, so an earlier cookie entry helps with the name but
    // hardly ever with the value.
    std::string session = Token(rng, 32);
    for (int i = 0; i < 100; ++i) {
        const char* dest = kinds[i % 6];
        std::string path = "/static/" + Token(rng, 8) + "/" + Token(rng, 12) + (i % 6 == 1 ? ".js" : ".css");
        // Every sixth request is a page load and replaces the static path, whose 20 characters
        // have been drawn by then all the same. For i = 6 the path starts with /article/1006?ref=.
        if (i % 6 == 0) path = "/article/" + std::to_string(1000 + i) + "?ref=" + Token(rng, 6);
        // Each request has 16 fields, 1600 in the whole corpus. The referer rounds i down to the
        // page that began the group of six: i = 14 gives 14 / 6 * 6 = 12, hence article 1012. One
        // request in ten is a POST.
        out.push_back(
            L({{":method", i % 10 == 9 ? "POST" : "GET"},
               {":authority", "www.example.org"},
               {":scheme", "https"},
               {":path", path},
               {"sec-ch-ua", "\"Chromium\";v=\"118\", \"Google Chrome\";v=\"118\", \"Not=A?Brand\";v=\"99\""},
               {"sec-ch-ua-mobile", "?0"},
               {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/118.0.0.0 Safari/537.36"},
               {"sec-ch-ua-platform", "\"Linux\""},
               {"accept", i % 6 == 0 ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                                       "image/webp,*/*;q=0.8"
                                     : "*/*"},
               {"sec-fetch-site", i % 6 == 0 ? "none" : "same-origin"},
               {"sec-fetch-mode", i % 6 == 0 ? "navigate" : "no-cors"},
               {"sec-fetch-dest", dest},
               {"referer", "https://www.example.org/article/" + std::to_string(1000 + i / 6 * 6)},
               {"accept-encoding", "gzip, deflate, br"},
               {"accept-language", "en-US,en;q=0.9,de;q=0.8"},
               {"cookie", "session=" + session + "; _ga=GA1.2." + std::to_string(100000 + i / 20) +
                              "; theme=dark; consent=" + Token(rng, 4)}}));
    }
    return out;
}

// Each response has 13 fields, 1300 in all. Most values repeat, while the etag and x-request-id
// are drawn anew for each response, so the codecs have to carry long literals as well as indexed
// fields.
std::vector<List> BrowserResponses() {
    std::mt19937 rng(6);
    std::vector<List> out;
    const char* types[] = {
        "text/html; charset=utf-8", "application/javascript", "text/css", "image/webp", "font/woff2",
        "application/json"};
    for (int i = 0; i < 100; ++i) {
        // Adding 10 keeps minutes and seconds at two digits without padding: i = 75 gives 10 + 1
        // and 10 + 25, so 06:11:35. The braces fix the evaluation order, so content-length, etag
        // and x-request-id take their draws in that sequence.
        out.push_back(L({{":status", i % 17 == 16 ? "304" : "200"},
                         {"date", "Sat, 19 Dec 2026 06:" + std::to_string(10 + i / 60) + ":" +
                                      std::to_string(10 + i % 50) + " GMT"},
                         {"content-type", types[i % 6]},
                         {"content-length", std::to_string(1000 + rng() % 90000)},
                         {"cache-control", i % 6 == 0 ? "no-cache" : "public, max-age=31536000, immutable"},
                         {"etag", "\"" + Token(rng, 16) + "\""},
                         {"last-modified", "Tue, 01 Dec 2026 10:00:00 GMT"},
                         {"server", "wynWebSockets"},
                         {"vary", "Accept-Encoding"},
                         {"content-encoding", "br"},
                         {"strict-transport-security", "max-age=63072000; includeSubDomains; preload"},
                         {"x-content-type-options", "nosniff"},
                         {"x-request-id", Token(rng, 24)}}));
    }
    return out;
}

// Blocks[i] is the encoding of Lists[i]. A block may refer to table entries made by the blocks
// before it, so a decoder must start fresh and take them all in order.
struct Corpus {
    std::vector<List> Lists;
    std::vector<wyn::TBytes> Blocks; // the lists as one encoder sends them over one connection
    int64_t Fields = 0;
};

Corpus Make(std::vector<List> lists) {
    Corpus c;
    c.Lists = std::move(lists);
    // One encoder serves all the lists, so its dynamic table carries over from block to block. An
    // encoder per list would lose the gain from repeated fields and give blocks that do not form
    // one connection.
    wyn::TwynHTTP2_HPACK enc;
    for (const List& l : c.Lists) {
        // 64 KiB of room for one list; the vector is then cut to the length Encode returned, so
        // the decoders see no trailing zero bytes.
        std::vector<uint8_t> out(64 * 1024);
        size_t count = 0;
        size_t n = enc.Encode(out.data(), out.size(), l.data(), l.size(), count);
        out.resize(n);
        c.Blocks.push_back(std::move(out));
        c.Fields += int64_t(l.size());
    }
    return c;
}

// The four corpora are built together on the first call and kept for the program's life, so later
// calls only index the array. The index is not checked: it must be 0 to 3, as the DenseRange
// registrations give it.
const Corpus& Get(int which) {
    static const Corpus corpora[] = {Make(RfcRequests()), Make(RfcResponses()), Make(BrowserRequests()),
                                     Make(BrowserResponses())};
    return corpora[which];
}
// In the order of the corpora array in Get; a corpus added there needs its name here and a wider
// DenseRange.
const char* kNames[] = {"rfc_requests", "rfc_responses", "browser_requests", "browser_responses"};

// Turns iterations into fields: 100 passes over the 1600 browser request fields count as 160000,
// which kIsRate divides by the measured time.
void Report(benchmark::State& state, const Corpus& c) {
    state.counters["fields/s"] =
        benchmark::Counter(double(c.Fields) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(kNames[state.range(0)]);
}

// Each iteration replays a whole connection with a new decoder, as the first block assumes an
// empty dynamic table. Setting up the decoder is therefore part of the measured time. Summing the
// lengths gives the callback a result that DoNotOptimize keeps alive.
void BM_wynHPACK_Decode(benchmark::State& state) {
    const Corpus& c = Get(int(state.range(0)));
    size_t total = 0;
    auto onField = [&](std::string_view n, std::string_view v, bool) { total += n.size() + v.size(); };
    wyn::TwynHTTP2_HPACK::TFieldEvent ev = onField;
    for (auto _ : state) {
        wyn::TwynHTTP2_HPACK h;
        for (const auto& b : c.Blocks)
            h.DecodeBlock(b.data(), b.size(), ev);
        benchmark::DoNotOptimize(total);
    }
    Report(state, c);
}
BENCHMARK(BM_wynHPACK_Decode)->DenseRange(0, 3);

// The framer's road: every field as a name=value line of a string list.
void BM_wynHPACK_DecodeToLines(benchmark::State& state) {
    const Corpus& c = Get(int(state.range(0)));
    wyn::TStringList lines;
    for (auto _ : state) {
        wyn::TwynHTTP2_HPACK h;
        for (const auto& b : c.Blocks)
            h.Decode(b, 0, lines, int32_t(b.size()));
        benchmark::DoNotOptimize(lines.Count());
    }
    Report(state, c);
}
BENCHMARK(BM_wynHPACK_DecodeToLines)->DenseRange(0, 3);

// Does the work of Make again, list by list with a new encoder per iteration. The buffer is
// allocated outside the timed loop and overwritten by each list, so only the encoding is measured.
void BM_wynHPACK_Encode(benchmark::State& state) {
    const Corpus& c = Get(int(state.range(0)));
    std::vector<uint8_t> out(64 * 1024);
    for (auto _ : state) {
        wyn::TwynHTTP2_HPACK h;
        for (const List& l : c.Lists) {
            size_t count = 0;
            benchmark::DoNotOptimize(h.Encode(out.data(), out.size(), l.data(), l.size(), count));
        }
    }
    Report(state, c);
}
BENCHMARK(BM_wynHPACK_Encode)->DenseRange(0, 3);

#ifdef WYN_BENCH_NGHTTP2
// Mirrors the decoder benchmark above: a new inflater per iteration, created and freed inside the
// timed loop, and the same sum of name and value lengths.
void BM_nghttp2_Decode(benchmark::State& state) {
    const Corpus& c = Get(int(state.range(0)));
    size_t total = 0;
    for (auto _ : state) {
        nghttp2_hd_inflater* inf = nullptr;
        nghttp2_hd_inflate_new(&inf);
        for (const auto& b : c.Blocks) {
            const uint8_t* p = b.data();
            size_t left = b.size();
            // A call hands out at most one field and returns how many bytes it used, so the block
            // is fed in steps. The last argument, 1, says that the input holds the block to its
            // end.
            while (true) {
                nghttp2_nv nv;
                int flags = 0;
                ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, p, left, 1);
                if (n < 0) {
                    state.SkipWithError("nghttp2 inflate failed");
                    break;
                }
                p += n;
                left -= size_t(n);
                if (flags & NGHTTP2_HD_INFLATE_EMIT) total += nv.namelen + nv.valuelen;
                // The inflater has to be told that the header block is over before it is given the
                // next one; its dynamic table stays.
                if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(inf);
                    break;
                }
                // Stops when the input is used up and the call neither consumed nor emitted
                // anything; without this the loop could spin on a block that never reports its
                // end.
                if (n == 0 && left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
            }
        }
        nghttp2_hd_inflate_del(inf);
        benchmark::DoNotOptimize(total);
    }
    Report(state, c);
}
BENCHMARK(BM_nghttp2_Decode)->DenseRange(0, 3);

// The nghttp2 arrays are built before timing starts and hold pointers into the corpus strings, not
// copies. That works because the corpus is static and is not changed after it is built.
void BM_nghttp2_Encode(benchmark::State& state) {
    const Corpus& c = Get(int(state.range(0)));
    std::vector<std::vector<nghttp2_nv>> nvs;
    for (const List& l : c.Lists) {
        std::vector<nghttp2_nv> v;
        for (const auto& f : l)
            v.push_back({(uint8_t*)f.Name.data(), (uint8_t*)f.Value.data(), f.Name.size(), f.Value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        nvs.push_back(std::move(v));
    }
    std::vector<uint8_t> out(64 * 1024);
    for (auto _ : state) {
        nghttp2_hd_deflater* def = nullptr;
        // 4096 bytes is the upper limit for the deflater's dynamic table, the default size in
        // HPACK.
        nghttp2_hd_deflate_new(&def, 4096);
        for (const auto& v : nvs)
            benchmark::DoNotOptimize(nghttp2_hd_deflate_hd(def, out.data(), out.size(), v.data(), v.size()));
        nghttp2_hd_deflate_del(def);
    }
    Report(state, c);
}
BENCHMARK(BM_nghttp2_Encode)->DenseRange(0, 3);
#endif

} // namespace

BENCHMARK_MAIN();
