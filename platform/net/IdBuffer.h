// The input buffer of an IO handler: bytes received and not yet read. Every call locks the buffer, so
// a read thread may fill it while another thread asks its size; sequences of calls that must stay
// together are the owner's to serialise. The size, asked many times per message, is read without the
// lock: every change publishes it before the lock is let go.
//
// A read lands in the buffer's own storage when nothing waits unread (FillInPlace), and a reader may
// use the bytes where they lie (ReadInPlace): a message is copied once, out of here, on its way in.
// An empty buffer gives its storage to a spare of the thread it empties on, where the next fill on
// that thread takes it again: a connection that waits for data holds none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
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

    // One thread at a time fills (the IO handler's read lock). When nothing waits unread, AFill gets
    // the storage itself, at least ARoom bytes (its size is the most to take), and returns the count
    // it filled (<= 0: none), which FillInPlace returns; meanwhile the storage stays where it is.
    // When bytes wait unread it returns kFillNotInPlace without calling AFill: the caller reads
    // elsewhere and Writes what it got.
    static constexpr int kFillNotInPlace = std::numeric_limits<int>::min() + 1;
    template <class F> int FillInPlace(size_t ARoom, F&& AFill) {
        TIdBytes* storage = BeginFill(ARoom);
        if (storage == nullptr) return kFillNotInPlace;
        int n = 0;
        try {
            n = AFill(*storage);
        } catch (...) {
            EndFill(0);
            throw;
        }
        EndFill(n > 0 ? size_t(n) : 0);
        return n;
    }

    // Gives up to AMax unread bytes, where they lie, to AUse, which returns how many it used; those
    // are removed. AUse runs under the buffer's lock: it may not call the buffer (Size excepted).
    using TInPlaceUse = size_t (*)(void* AContext, const uint8_t* AData, size_t ACount);
    size_t ReadInPlace(size_t AMax, TInPlaceUse AUse, void* AContext);

    // 0-based position of ABytes at or after AStartPos, or -1.
    int64_t IndexOf(std::string_view ABytes, size_t AStartPos = 0) const;
    uint8_t PeekByte(size_t AIndex) const;
    // A copy of up to ALength bytes from AIndex, leaving the buffer as it is.
    std::string Peek(size_t AIndex = 0, size_t ALength = std::string::npos) const;

private:
    TIdBytes* BeginFill(size_t ARoom);
    void EndFill(size_t ACount);
    // FLock held: room for ALength more bytes after FTail.
    void MakeRoom(size_t ALength);
    void Compact();
    void Published(); // FLock held: FSize takes the size of what is there now

    mutable std::mutex FLock;
    std::atomic<size_t> FSize{0};
    // The storage; its size is what it can hold. [FHead, FTail) is unread: bytes before FHead are
    // already read and dropped in bulk, so extraction stays linear.
    TIdBytes FBytes;
    size_t FHead = 0;
    size_t FTail = 0;
    bool FFilling = false; // a fill writes into FBytes without the lock: it may not move
};

} // namespace wyn
