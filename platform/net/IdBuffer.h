// The input buffer of an IO handler: bytes received and not yet read. Every call locks the buffer, so
// a read thread may fill it while another thread asks its size; sequences of calls that must stay
// together are the owner's to serialise. The size, asked many times per message, is read without the
// lock: every change publishes it before the lock is let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/IdGlobal.h"

namespace wyn {

class TStream;

class TIdBuffer {
public:
    TIdBuffer() = default;
    TIdBuffer(const TIdBuffer&) = delete;
    TIdBuffer& operator=(const TIdBuffer&) = delete;

    size_t Size() const;
    bool Empty() const { return Size() == 0; }
    void Clear();

    void Write(const TIdBytes& ABytes, size_t AIndex = 0, size_t ALength = std::string::npos);
    void Write(const uint8_t* AData, size_t ALength);
    void Write(std::string_view AText);

    // Moves the first AByteCount bytes (all when < 0) out of the buffer, appending to VBytes or
    // replacing its content.
    void ExtractToBytes(TIdBytes& VBytes, int64_t AByteCount = -1, bool AAppend = true);
    std::string ExtractToString(int64_t AByteCount = -1);
    // Writes and removes the first AByteCount bytes (all when < 0) into the stream.
    void ExtractToStream(TStream* AStream, int64_t AByteCount = -1);
    // Drops the first AByteCount bytes.
    void Remove(size_t AByteCount);
    // Puts bytes back in front of the buffer (the unused rest of an extraction).
    void Unread(const uint8_t* AData, size_t ALength);

    // 0-based position of ABytes at or after AStartPos, or -1.
    int64_t IndexOf(std::string_view ABytes, size_t AStartPos = 0) const;
    uint8_t PeekByte(size_t AIndex) const;
    // A copy of up to ALength bytes from AIndex, leaving the buffer as it is.
    std::string Peek(size_t AIndex = 0, size_t ALength = std::string::npos) const;

private:
    void Compact();
    void Published(); // FLock held: FSize takes the size of what is there now

    mutable std::mutex FLock;
    std::atomic<size_t> FSize{0};
    TIdBytes FBytes;
    // Bytes before FHead are already read; they are dropped in bulk so extraction stays linear.
    size_t FHead = 0;
};

} // namespace wyn
