// The network pack's shared vocabulary: byte arrays, ports, IP versions, time-out conventions, line
// terminators, a recursive critical section and monotonic ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace wyn {

using TIdBytes = TBytes;
using TIdPort = uint16_t;

enum TIdIPVersion { Id_IPv4, Id_IPv6 };
constexpr TIdIPVersion ID_DEFAULT_IP_VERSION = Id_IPv4;

// What ReadLn does when a line grows past its maximum length.
enum TIdMaxLineAction { maException, maSplit };

// Time-out arguments of the read calls: the handler's own ReadTimeout, or wait without limit. Any
// ReadTimeout or ConnectTimeout setting <= 0 also means no limit.
constexpr int IdTimeoutDefault = -1;
constexpr int IdTimeoutInfinite = -2;

constexpr int IdMaxLineLengthDefault = 16 * 1024;
constexpr int IdRecvBufferSizeDefault = 32 * 1024;
constexpr int IdSendBufferSizeDefault = 32 * 1024;

inline constexpr char IdCR = '\r';
inline constexpr char IdLF = '\n';
inline constexpr std::string_view IdEOL = "\r\n";

// The pack's critical section: recursive, so a holder may enter again.
class TIdCriticalSection {
public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    bool TryEnter() { return FMutex.try_lock(); }
    void Acquire() { Enter(); }
    void Release() { Leave(); }

private:
    std::recursive_mutex FMutex;
};

// Bytes and raw text: one character per byte, never re-encoded.
TIdBytes ToBytes(std::string_view AText);
std::string BytesToString(const TIdBytes& ABytes, size_t AIndex = 0, size_t ALength = std::string::npos);
void AppendBytes(TIdBytes& VBytes, const TIdBytes& AAdd, size_t AIndex = 0,
                 size_t ALength = std::string::npos);

// Milliseconds of a monotonic clock, and the time passed since such a tick.
uint64_t Ticks64();
uint64_t GetElapsedTicks(uint64_t AFromTicks);
void IndySleep(uint32_t AMilliseconds);

} // namespace wyn
