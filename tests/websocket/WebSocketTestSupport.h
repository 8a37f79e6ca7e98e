// Helpers shared by the WebSocket tests: hex text of bytes and generated JSON-like messages.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "platform/rtl/System.h"

namespace wyn::test {

inline std::string ToHex(const TBytes& aBytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(aBytes.size() * 2);
    for (uint8_t b : aBytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline TBytes FromHex(const std::string& aHex) {
    TBytes out;
    for (size_t i = 0; i + 1 < aHex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(aHex.substr(i, 2), nullptr, 16)));
    return out;
}

// Text that looks like an application's JSON traffic (keys repeat, numbers vary), about aSize bytes.
inline std::string JsonLikeText(std::mt19937& aRng, size_t aSize) {
    static const char* keys[] = {"id", "type", "channel", "price", "volume", "timestamp", "user", "status"};
    static const char* words[] = {"update", "prices", "trade", "ok", "pending", "alpha", "beta", "gamma"};
    std::string out = "[";
    while (out.size() < aSize) {
        out += "{";
        for (int k = 0; k < 4; ++k) {
            if (k) out += ",";
            out += "\"";
            out += keys[aRng() % 8];
            out += "\":";
            if (aRng() % 2) {
                out += std::to_string(aRng() % 100000) + "." + std::to_string(aRng() % 100);
            } else {
                out += "\"";
                out += words[aRng() % 8];
                out += "\"";
            }
        }
        out += "},";
    }
    out.resize(aSize);
    return out;
}

} // namespace wyn::test
