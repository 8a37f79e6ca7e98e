#include "platform/net/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/Streams.h"

namespace wyn {

namespace {

// The storage an emptied buffer gave back on this thread, for the next fill on it. Larger storage
// than this is freed instead: a body buffered whole once is no reason to keep its room.
constexpr size_t kSpareLimit = 256 * 1024;
thread_local TIdBytes tSpare;

} // namespace

size_t TIdBuffer::Size() const {
    return FSize.load(std::memory_order_acquire);
}

void TIdBuffer::Published() {
    FSize.store(FTail - FHead, std::memory_order_release);
}

void TIdBuffer::Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FHead = FTail;
    Compact();
    Published();
}

// Drops the consumed front once it outweighs the rest, so each byte moves O(1) times on average. An
// empty buffer lets its storage go unless a fill is writing into it.
void TIdBuffer::Compact() {
    if (FHead == FTail) {
        FHead = FTail = 0;
        if (FFilling || FBytes.empty()) return;
        if (tSpare.empty() && FBytes.size() <= kSpareLimit) tSpare.swap(FBytes);
        TIdBytes().swap(FBytes);
    } else if (FHead >= 4096 && FHead * 2 >= FTail && !FFilling) {
        std::memmove(FBytes.data(), FBytes.data() + FHead, FTail - FHead);
        FTail -= FHead;
        FHead = 0;
    }
}

void TIdBuffer::MakeRoom(size_t ALength) {
    if (FBytes.size() - FTail >= ALength) return;
    if (FHead > 0) {
        std::memmove(FBytes.data(), FBytes.data() + FHead, FTail - FHead);
        FTail -= FHead;
        FHead = 0;
        if (FBytes.size() - FTail >= ALength) return;
    }
    // Grown by at least half again, so that appending stays linear; zero-filled only where it grows.
    FBytes.resize(std::max(FTail + ALength, FBytes.size() + FBytes.size() / 2));
}

TIdBytes* TIdBuffer::BeginFill(size_t ARoom) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FHead != FTail || FFilling) return nullptr;
    FHead = FTail = 0;
    if (FBytes.size() < ARoom && tSpare.size() >= ARoom) FBytes.swap(tSpare);
    // Exactly the room asked for: a read takes no more than its caller allows.
    FBytes.resize(ARoom);
    FFilling = true;
    return &FBytes;
}

void TIdBuffer::EndFill(size_t ACount) {
    std::lock_guard<std::mutex> lock(FLock);
    FFilling = false;
    // Nothing was unread when the fill began, and nothing but the fill adds bytes.
    FHead = 0;
    FTail = std::min(ACount, FBytes.size());
    Compact();
    Published();
}

size_t TIdBuffer::ReadInPlace(size_t AMax, TInPlaceUse AUse, void* AContext) {
    std::lock_guard<std::mutex> lock(FLock);
    const size_t n = std::min(AMax, FTail - FHead);
    if (n == 0) return 0;
    const size_t used = std::min(n, AUse(AContext, FBytes.data() + FHead, n));
    FHead += used;
    Compact();
    Published();
    return used;
}

void TIdBuffer::Write(const TIdBytes& ABytes, size_t AIndex, size_t ALength) {
    if (AIndex >= ABytes.size()) return;
    Write(ABytes.data() + AIndex, std::min(ALength, ABytes.size() - AIndex));
}

void TIdBuffer::Write(const uint8_t* AData, size_t ALength) {
    if (ALength == 0) return;
    std::lock_guard<std::mutex> lock(FLock);
    MakeRoom(ALength);
    std::memcpy(FBytes.data() + FTail, AData, ALength);
    FTail += ALength;
    Published();
}

void TIdBuffer::Write(std::string_view AText) {
    Write(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int64_t AByteCount, bool AAppend) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FTail - FHead;
    size_t n = AByteCount < 0 ? avail : std::min(avail, size_t(AByteCount));
    if (!AAppend) VBytes.clear();
    if (!AAppend && FHead == 0 && n == FTail && n > 0 && !FFilling) {
        // Everything, from the start: hand over the storage instead of copying it.
        FBytes.swap(VBytes);
        VBytes.resize(n);
        TIdBytes().swap(FBytes);
        FHead = FTail = 0;
        Published();
        return;
    }
    const uint8_t* first = FBytes.data() + FHead;
    VBytes.insert(VBytes.end(), first, first + n);
    FHead += n;
    Compact();
    Published();
}

std::string TIdBuffer::ExtractToString(int64_t AByteCount) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FTail - FHead;
    size_t n = AByteCount < 0 ? avail : std::min(avail, size_t(AByteCount));
    std::string out(reinterpret_cast<const char*>(FBytes.data()) + FHead, n);
    FHead += n;
    Compact();
    Published();
    return out;
}

void TIdBuffer::ExtractToStream(TStream* AStream, int64_t AByteCount) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FTail - FHead;
    size_t n = AByteCount < 0 ? avail : std::min(avail, size_t(AByteCount));
    if (AStream && n > 0) AStream->WriteBuffer(FBytes.data() + FHead, int64_t(n));
    FHead += n;
    Compact();
    Published();
}

void TIdBuffer::Remove(size_t AByteCount) {
    std::lock_guard<std::mutex> lock(FLock);
    FHead += std::min(AByteCount, FTail - FHead);
    Compact();
    Published();
}

// Searches only the unread part; positions are relative to its first byte.
int64_t TIdBuffer::IndexOf(std::string_view ABytes, size_t AStartPos) const {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FTail - FHead;
    if (ABytes.empty() || AStartPos >= avail || ABytes.size() > avail - AStartPos) return -1;
    const char* base = reinterpret_cast<const char*>(FBytes.data()) + FHead;
    std::string_view hay(base, avail);
    size_t at = hay.find(ABytes, AStartPos);
    return at == std::string_view::npos ? -1 : int64_t(at);
}

uint8_t TIdBuffer::PeekByte(size_t AIndex) const {
    std::lock_guard<std::mutex> lock(FLock);
    if (AIndex >= FTail - FHead) throw EListError("List index out of bounds");
    return FBytes[FHead + AIndex];
}

void TIdBuffer::Unread(const uint8_t* AData, size_t ALength) {
    std::lock_guard<std::mutex> lock(FLock);
    if (ALength <= FHead) {
        FHead -= ALength;
        std::memcpy(FBytes.data() + FHead, AData, ALength);
        Published();
        return;
    }
    // No room in front: the unread bytes move behind the ones put back (the reading thread's own
    // call, so no fill is under way).
    const size_t unread = FTail - FHead;
    TIdBytes grown(std::max(FBytes.size(), ALength + unread));
    std::memcpy(grown.data(), AData, ALength);
    if (unread > 0) std::memcpy(grown.data() + ALength, FBytes.data() + FHead, unread);
    FBytes.swap(grown);
    FHead = 0;
    FTail = ALength + unread;
    Published();
}

std::string TIdBuffer::Peek(size_t AIndex, size_t ALength) const {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FTail - FHead;
    if (AIndex >= avail) return {};
    return std::string(reinterpret_cast<const char*>(FBytes.data()) + FHead + AIndex,
                       std::min(ALength, avail - AIndex));
}

} // namespace wyn
