/*
 * Converts signature algorithms to and from their names through one table indexed by the
 * enumeration value, so its entries must keep the enumeration's order.
 */
#include "auth/wynHTTP_JWT_Types.h"

#include <array>

namespace wyn {

namespace {
constexpr std::array<std::string_view, 10> kNames = {"",      "HS256", "HS384", "HS512", "RS256",
                                                     "RS384", "RS512", "ES256", "ES384", "ES512"};
}

std::string JWTAlgorithmToString(TwynHTTP_JWT_Algorithm aAlgorithm) {
    return aAlgorithm < kNames.size() ? std::string(kNames[aAlgorithm]) : std::string();
}

TwynHTTP_JWT_Algorithm StringToJWTAlgorithm(std::string_view aText) {
    if (aText.empty()) return jwtNone;
    // Index 0 is skipped because it is jwtNone's empty name; "RS256" matches at 4, jwtRS256.
    for (size_t i = 1; i < kNames.size(); ++i)
        if (kNames[i] == aText) return TwynHTTP_JWT_Algorithm(i);
    return jwtNone;
}

} // namespace wyn
