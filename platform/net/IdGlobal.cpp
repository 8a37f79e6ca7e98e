/*
 * Implements the byte-array, raw-text and tick helpers, none of which keeps state between calls.
 */
#include "platform/net/IdGlobal.h"

#include <chrono>
#include <thread>

namespace wyn {

TIdBytes ToBytes(std::string_view AText) {
    return TIdBytes(AText.begin(), AText.end());
}

std::string BytesToString(const TIdBytes& ABytes, size_t AIndex, size_t ALength) {
    if (AIndex >= ABytes.size()) return {};
    // The check above keeps this subtraction from wrapping below zero, and the minimum turns the
    // default npos length into "the rest": 10 bytes from index 4 give 6.
    size_t n = std::min(ALength, ABytes.size() - AIndex);
    return std::string(reinterpret_cast<const char*>(ABytes.data()) + AIndex, n);
}

void AppendBytes(TIdBytes& VBytes, const TIdBytes& AAdd, size_t AIndex, size_t ALength) {
    if (AIndex >= AAdd.size()) return;
    size_t n = std::min(ALength, AAdd.size() - AIndex);
    VBytes.insert(VBytes.end(), AAdd.begin() + std::ptrdiff_t(AIndex),
                  AAdd.begin() + std::ptrdiff_t(AIndex + n));
}

uint64_t Ticks64() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t GetElapsedTicks(uint64_t AFromTicks) {
    uint64_t now = Ticks64();
    // A start tick later than now gives 0, since the unsigned difference would otherwise wrap to a
    // huge elapsed time.
    return now >= AFromTicks ? now - AFromTicks : 0;
}

void IndySleep(uint32_t AMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

} // namespace wyn
