// Helpers shared by the framer tests: frames built by hand, a recorder of every event a reading framer
// raises (with its arguments), and feeding input whole, octet by octet or in random pieces.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "HPackTestSupport.h"
#include "http2/wynHTTP2_Frame.h"

namespace wyn::test {

// Builds one frame by hand: nine header octets, then the payload. The length is taken from the
// payload, so the two agree in every case; a test for a wrong size passes a payload of that size.
// Type and flags are raw numbers so that unknown types and odd flag mixes can be made. Frame(4, 0,
// 0, {}) gives 00 00 00 04 00 00 00 00 00.
inline TBytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const TBytes& payload) {
    TBytes out(9);
    // The identifier goes in as 0 here because octets 5 to 8 are overwritten below with all 32
    // bits of the argument.
    detail::PutFrameHeader(out.data(), uint32_t(payload.size()), type, flags, 0);
    out[5] = uint8_t(stream >> 24); // the reserved bit may be set on purpose
    out[6] = uint8_t(stream >> 16);
    out[7] = uint8_t(stream >> 8);
    out[8] = uint8_t(stream);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The left side is taken by value and returned, so a chain such as Frame(...) + Frame(...) +
// Frame(...) appends to one buffer. The order in which the operands are evaluated is not fixed:
// two Block calls on one encoder must not stand in the same chain.
inline TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline TBytes Text(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

// A header block for the fields, from an encoder kept per test (so later blocks may index earlier ones).
inline TBytes Block(TwynHTTP2_HPACK& enc, const Fields& fields) {
    // Without Huffman coding each literal stays as its own octets, so a block looks the same in
    // every test and can be cut at a chosen offset.
    enc.SetHuffmanStrategy(h2huNever);
    // Room for 65536 octets; what Encode did not use is cut off by the resize below.
    TBytes out(1 << 16);
    int32_t count = 0, written = 0;
    enc.Encode(out, 0, count, written, Entries(fields));
    out.resize(size_t(written));
    return out;
}

// Holds the four pseudo-fields a request must have; with one missing the reader refuses the block.
// The object is shared by all callers, so a test that adds fields copies it first.
inline const Fields& GetRequest() {
    static const Fields f = {
        {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a.test"}};
    return f;
}
// The tests send this one without END_STREAM, which leaves the stream open for DATA.
inline const Fields& PostRequest() {
    static const Fields f = {
        {":method", "POST"}, {":scheme", "https"}, {":path", "/up"}, {":authority", "a.test"}};
    return f;
}

// Joins the entries with commas, as in ":method=GET,:path=/style.css"; an empty list gives "".
inline std::string Lines(const TStrings& l) {
    std::string s;
    for (int i = 0; i < l.Count(); ++i)
        s += (i ? "," : "") + l.Get(i);
    return s;
}

// Everything a reading framer reports, one line per event.
struct Recorder {
    std::vector<std::string> Trace;
    std::vector<TBytes> Written;

    // Replaces the handlers set on the framer before, so a test that wants its own handler sets it
    // after this call. The handlers keep a pointer to this recorder, which therefore must stay
    // where it is for as long as the framer raises events. Attaching also gives the framer a
    // writer, which changes what it does: consumed DATA is then credited with WINDOW_UPDATE
    // frames, seen here as "write" lines.
    void Attach(TwynHTTP2_Frame& f) {
        f.OnWriteBytes = [this](TObject*, const TBytes& b) {
            Written.push_back(b);
            Trace.push_back("write " + ToHex(b));
        };
        f.OnReadFrameData = [this](TObject*, TwynHTTP2_Frame_Data& d) {
            Trace.push_back("data " + std::to_string(d.StreamIdentifier) +
                            " es=" + std::to_string(d.EndStream) + " " + d.DataString());
        };
        f.OnReadFrameHeaders = [this](TObject*, TwynHTTP2_Frame_Headers& h) {
            Trace.push_back("headers " + std::to_string(h.StreamIdentifier) + " es=" +
                            std::to_string(h.EndStream) + " dep=" + std::to_string(h.StreamDependency) +
                            " w=" + std::to_string(h.Weight) + " " + Lines(h.Headers));
        };
        f.OnReadFramePriority = [this](TObject*, TwynHTTP2_Frame_Priority& p) {
            Trace.push_back("priority " + std::to_string(p.StreamIdentifier) +
                            " dep=" + std::to_string(p.StreamDependency) + " w=" + std::to_string(p.Weight));
        };
        f.OnReadFrameRSTStream = [this](TObject*, TwynHTTP2_Frame_RSTStream& r) {
            Trace.push_back("rst " + std::to_string(r.StreamIdentifier) + " " + std::to_string(r.ErrorCode));
        };
        // All values are printed, whether or not the frame carried them, so defaults and values
        // kept from earlier frames show too.
        f.OnReadFrameSettings = [this](TObject*, TwynHTTP2_Frame_Settings& s) {
            Trace.push_back(
                "settings ack=" + std::to_string(s.ACK) + " table=" + std::to_string(s.HeaderTableSize) +
                " push=" + std::to_string(s.EnablePush) + " streams=" +
                std::to_string(s.MaxConcurrentStreams) + " window=" + std::to_string(s.InitialWindowSize) +
                " frame=" + std::to_string(s.MaxFrameSize) + " list=" + std::to_string(s.MaxHeaderListSize) +
                " connect=" + std::to_string(s.EnableConnectProtocol));
        };
        // The number is the promised stream, not the one the frame arrived on.
        f.OnReadFramePushPromise = [this](TObject*, TwynHTTP2_Frame_PushPromise& p) {
            Trace.push_back("push " + std::to_string(p.PromisedStreamid) + " " + Lines(p.Headers));
        };
        f.OnReadFramePing = [this](TObject*, TwynHTTP2_Frame_Ping& p) {
            Trace.push_back("ping ack=" + std::to_string(p.ACK) + " " + ToHex(p.PayLoad()));
        };
        f.OnReadFrameGoAway = [this](TObject*, TwynHTTP2_Frame_GoAway& g) {
            Trace.push_back("goaway " + std::to_string(g.LastStreamid) + " " + std::to_string(g.ErrorCode) +
                            " " + g.AdditionalDebugData);
        };
        f.OnReadFrameWindowUpdate = [this](TObject*, TwynHTTP2_Frame_WindowUpdate& w) {
            Trace.push_back("window " + std::to_string(w.StreamIdentifier) + " " +
                            std::to_string(w.WindowSizeIncrement));
        };
        f.OnReadFrameContinuation = [this](TObject*, TwynHTTP2_Frame_Continuation& c) {
            Trace.push_back("continuation " + std::to_string(c.StreamIdentifier) +
                            " eh=" + std::to_string(c.EndHeaders));
        };
        // A request that ended with its HEADERS has no DATA frame: its pointer is null and the
        // line reads "stream 1 body=".
        f.OnReadStreamResponse = [this](TObject*, const TwynHTTP2_StreamResponse& s) {
            std::string body = s.Frame_Data() ? s.Frame_Data()->DataString() : "";
            Trace.push_back("stream " + std::to_string(s.StreamIdentifier()) + " body=" + body);
        };
        f.OnReadStreamResponseFragment = [this](TObject*, const TwynHTTP2_StreamResponse& s,
                                                const TBytes& b) {
            Trace.push_back("fragment " + std::to_string(s.StreamIdentifier()) + " " +
                            std::string(b.begin(), b.end()));
        };
    }
};

struct Outcome {
    // The events raised before the error, when there is one.
    std::vector<std::string> Trace;
    std::string Error; // "code: message", empty when none
};

// Feeds `input` in pieces whose sizes `cut` picks (0: whole), to a fresh framer made by `make`.
template <class Make> Outcome Feed(Make make, const TBytes& input, int mode, uint32_t seed = 1) {
    TwynHTTP2_Frame f;
    Recorder r;
    make(f);
    r.Attach(f);
    // A fixed seed makes the same cuts in each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Outcome o;
    try {
        for (size_t pos = 0; pos < input.size();) {
            // Mode 0 gives all the input at once, 1 a single octet, any other value 1 to 40
            // octets; the next line trims the last piece to what is left.
            size_t n = mode == 0 ? input.size() : mode == 1 ? 1 : 1 + rng() % 40;
            n = std::min(n, input.size() - pos);
            // The copy ends where the piece ends, so a read beyond it leaves the allocation, where
            // a memory checker can notice it.
            TBytes piece(input.begin() + long(pos), input.begin() + long(pos + n)); // exact-size copy
            pos += n;
            f.ReadBytes(piece);
        }
    } catch (const TwynHTTP2Exception& e) {
        // The rest of the input is not fed after a failure. The text has the form "1: message",
        // with the error code's ordinal in front.
        o.Error = std::to_string(int(e.ErrorCode)) + ": " + e.Message();
    }
    o.Trace = r.Trace;
    return o;
}

} // namespace wyn::test
