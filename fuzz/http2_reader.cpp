// Fuzzes the HTTP/2 reader with its HPACK decoder. The first byte picks the role, how DATA is delivered,
// a concurrent-stream limit and whether our side ends each stream as soon as its request is complete;
// the next two where the input is cut into three pieces. Invariants: the events (with their arguments),
// the octets written back and the outcome do not depend on the cuts; a failed reader stays failed; and
// the records kept stay within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http2/wynHTTP2_Frame.h"

using namespace wyn;

namespace {

struct Result {
    std::vector<std::string> Events;
    int Streams = 0;
};

std::string Hex(const TBytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

Result Run(const uint8_t* data, size_t size, uint8_t options, size_t cut1, size_t cut2) {
    TwynHTTP2_Frame f;
    f.SetFrameRole((options & 1) ? h2frClientRead : h2frServerRead);
    f.SetFragmentedData(Th2FragmentedData((options >> 1) % 3));
    if (options & 8) f.SetMaxConcurrentStreams(4);
    bool endOurSide = (options & 16) != 0;
    Result r;
    auto ev = [&r](std::string s) { r.Events.push_back(std::move(s)); };
    f.OnWriteBytes = [&](TObject*, const TBytes& b) { ev("write " + Hex(b)); };
    f.OnReadFrameHeaders = [&](TObject*, TwynHTTP2_Frame_Headers& h) {
        ev("headers " + std::to_string(h.StreamIdentifier) + " " + h.Headers.Text());
    };
    f.OnReadFrameData = [&](TObject*, TwynHTTP2_Frame_Data& d) {
        ev("data " + std::to_string(d.StreamIdentifier) + " " + std::to_string(d.Data.size()));
    };
    f.OnReadFrameSettings = [&](TObject*, TwynHTTP2_Frame_Settings& s) {
        ev("settings " + std::to_string(s.ACK) + " " + std::to_string(s.InitialWindowSize));
    };
    f.OnReadFramePushPromise = [&](TObject*, TwynHTTP2_Frame_PushPromise& p) {
        ev("push " + std::to_string(p.PromisedStreamid) + " " + p.Headers.Text());
    };
    f.OnReadFrameWindowUpdate = [&](TObject*, TwynHTTP2_Frame_WindowUpdate& w) {
        ev("window " + std::to_string(w.StreamIdentifier) + " " + std::to_string(w.WindowSizeIncrement));
    };
    f.OnReadFrameRSTStream = [&](TObject*, TwynHTTP2_Frame_RSTStream& x) {
        ev("rst " + std::to_string(x.StreamIdentifier));
    };
    f.OnReadFrameGoAway = [&](TObject*, TwynHTTP2_Frame_GoAway& g) {
        ev("goaway " + std::to_string(g.LastStreamid));
    };
    f.OnReadFrameContinuation = [&](TObject*, TwynHTTP2_Frame_Continuation& c) {
        ev("continuation " + std::to_string(c.StreamIdentifier));
    };
    f.OnReadStreamResponseFragment = [&](TObject*, const TwynHTTP2_StreamResponse& s, const TBytes& b) {
        ev("fragment " + std::to_string(s.StreamIdentifier()) + " " + std::to_string(b.size()));
    };
    f.OnReadStreamResponse = [&](TObject*, const TwynHTTP2_StreamResponse& s) {
        ev("stream " + std::to_string(s.StreamIdentifier()) + " " +
           std::to_string(s.Frame_Data() ? s.Frame_Data()->Data.size() : 0));
        if (endOurSide) f.StreamSendEnded(s.StreamIdentifier());
    };
    size_t a = size == 0 ? 0 : cut1 % (size + 1);
    size_t b = a + (size - a == 0 ? 0 : cut2 % (size - a + 1));
    bool failed = false;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, a}, {a, b}, {b, size}}) {
        if (failed) break;
        std::vector<uint8_t> piece(data + from, data + to); // exact-size copy
        // After a stream error the reader goes on with what it holds at the next call.
        for (bool first = true;; first = false) {
            try {
                f.ReadBytes(first ? piece.data() : nullptr, first ? piece.size() : 0);
                break;
            } catch (const TwynHTTP2Exception& e) {
                ev("error " + std::to_string(int(e.ErrorCode)) + " " + e.Message());
                if (e.ErrorResponse == h2errGO_AWAY) {
                    failed = true;
                    break;
                }
            }
        }
    }
    if (failed) {
        // A reader that failed refuses everything after.
        uint8_t one = 0;
        try {
            f.ReadBytes(&one, 1);
            abort();
        } catch (const TwynHTTP2Exception&) {
        }
    }
    r.Streams = f.Streams().Count();
    if (options & 8) {
        if (f.PeerConcurrentStreams() > 4 && !failed) abort();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint8_t options = data[0];
    size_t cut1 = data[1] * 7, cut2 = data[2] * 13;
    data += 3;
    size -= 3;
    Result whole = Run(data, size, options, 0, 0);
    Result split = Run(data, size, options, cut1, cut2);
    if (whole.Events != split.Events || whole.Streams != split.Streams) abort();
    return 0;
}
