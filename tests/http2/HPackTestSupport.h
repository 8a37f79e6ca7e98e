// Helpers shared by the HPACK tests: hex fixtures, decoding into comparable lists, the dynamic table's
// contents.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http2/wynHTTP2_HPACK.h"
#include "support/SplitPoints.h"

namespace wyn::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Characters that are not hex digits are skipped, so fixtures may hold spaces and line breaks. A
// last digit without its partner is dropped: "82 8" gives the single octet 0x82.
inline TBytes Hex(const std::string& hex) {
    TBytes out;
    // Holds the high digit waiting for its low one; -1 means none, as 0 is a digit itself.
    int hi = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Two lower-case digits per octet, so Hex turns the result back into the same octets.
inline std::string ToHex(const TBytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// The whole block through the callback road.
inline Fields DecodeFields(TwynHTTP2_HPACK& h, const TBytes& block) {
    Fields out;
    h.DecodeBlock(block.data(), block.size(), [&](std::string_view n, std::string_view v, bool) {
        out.emplace_back(std::string(n), std::string(v));
    });
    return out;
}

// The block in the pieces of one split, each piece in its own exact-size heap copy.
inline Fields DecodePieces(TwynHTTP2_HPACK& h, const TSplit& split) {
    Fields out;
    auto add = [&](std::string_view n, std::string_view v, bool) {
        out.emplace_back(std::string(n), std::string(v));
    };
    // One block lies between BeginBlock and EndBlock, however many pieces it comes in; a field may
    // begin in one piece and end in another.
    h.BeginBlock();
    for (std::string_view piece : split.Pieces) {
        TBytes copy(piece.begin(), piece.end());
        h.DecodePiece(copy.data(), copy.size(), add);
    }
    h.EndBlock();
    return out;
}

// A copy in the table's index order, so two decoders can be compared after the same blocks.
inline Fields TableOf(const TwynHTTP2_HPACK& h) {
    Fields out;
    for (size_t i = 0; i < h.DynamicTable().Count(); ++i)
        out.emplace_back(h.DynamicTable().Entry(i).Name, h.DynamicTable().Entry(i).Value);
    return out;
}

// Puts the pairs, in their order, into the form Encode takes.
inline std::vector<TwynHTTP2_TableEntry> Entries(const Fields& f) {
    std::vector<TwynHTTP2_TableEntry> out;
    for (const auto& [n, v] : f)
        out.push_back({n, v, false});
    return out;
}

} // namespace wyn::test
