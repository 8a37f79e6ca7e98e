#include "platform/net/IdBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/Streams.h"

namespace wyn {

size_t TIdBuffer::Size() const {
    return FSize.load(std::memory_order_acquire);
}

void TIdBuffer::Published() {
    FSize.store(FBytes.size() - FHead, std::memory_order_release);
}

void TIdBuffer::Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FBytes.clear();
    FHead = 0;
    Published();
}

// Drops the consumed front once it outweighs the rest, so each byte moves O(1) times on average.
void TIdBuffer::Compact() {
    if (FHead == 0) return;
    if (FHead == FBytes.size()) {
        FBytes.clear();
        FHead = 0;
    } else if (FHead >= 4096 && FHead * 2 >= FBytes.size()) {
        FBytes.erase(FBytes.begin(), FBytes.begin() + std::ptrdiff_t(FHead));
        FHead = 0;
    }
}

void TIdBuffer::Write(const TIdBytes& ABytes, size_t AIndex, size_t ALength) {
    if (AIndex >= ABytes.size()) return;
    Write(ABytes.data() + AIndex, std::min(ALength, ABytes.size() - AIndex));
}

void TIdBuffer::Write(const uint8_t* AData, size_t ALength) {
    if (ALength == 0) return;
    std::lock_guard<std::mutex> lock(FLock);
    FBytes.insert(FBytes.end(), AData, AData + ALength);
    Published();
}

void TIdBuffer::Write(std::string_view AText) {
    Write(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int64_t AByteCount, bool AAppend) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FBytes.size() - FHead;
    size_t n = AByteCount < 0 ? avail : std::min(avail, size_t(AByteCount));
    if (!AAppend) VBytes.clear();
    if (!AAppend && FHead == 0 && n == FBytes.size()) {
        // Everything, from the start: hand over the storage instead of copying it (the caller's old
        // storage, emptied, takes the next bytes).
        FBytes.swap(VBytes);
        Published();
        return;
    }
    auto first = FBytes.begin() + std::ptrdiff_t(FHead);
    VBytes.insert(VBytes.end(), first, first + std::ptrdiff_t(n));
    FHead += n;
    Compact();
    Published();
}

std::string TIdBuffer::ExtractToString(int64_t AByteCount) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FBytes.size() - FHead;
    size_t n = AByteCount < 0 ? avail : std::min(avail, size_t(AByteCount));
    std::string out(reinterpret_cast<const char*>(FBytes.data()) + FHead, n);
    FHead += n;
    Compact();
    Published();
    return out;
}

void TIdBuffer::ExtractToStream(TStream* AStream, int64_t AByteCount) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FBytes.size() - FHead;
    size_t n = AByteCount < 0 ? avail : std::min(avail, size_t(AByteCount));
    if (AStream && n > 0) AStream->WriteBuffer(FBytes.data() + FHead, int64_t(n));
    FHead += n;
    Compact();
    Published();
}

void TIdBuffer::Remove(size_t AByteCount) {
    std::lock_guard<std::mutex> lock(FLock);
    FHead += std::min(AByteCount, FBytes.size() - FHead);
    Compact();
    Published();
}

// Searches only the unread part; positions are relative to its first byte.
int64_t TIdBuffer::IndexOf(std::string_view ABytes, size_t AStartPos) const {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FBytes.size() - FHead;
    if (ABytes.empty() || AStartPos >= avail || ABytes.size() > avail - AStartPos) return -1;
    const char* base = reinterpret_cast<const char*>(FBytes.data()) + FHead;
    std::string_view hay(base, avail);
    size_t at = hay.find(ABytes, AStartPos);
    return at == std::string_view::npos ? -1 : int64_t(at);
}

uint8_t TIdBuffer::PeekByte(size_t AIndex) const {
    std::lock_guard<std::mutex> lock(FLock);
    if (AIndex >= FBytes.size() - FHead) throw EListError("List index out of bounds");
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
    FBytes.insert(FBytes.begin() + std::ptrdiff_t(FHead), AData, AData + ALength);
    Published();
}

std::string TIdBuffer::Peek(size_t AIndex, size_t ALength) const {
    std::lock_guard<std::mutex> lock(FLock);
    size_t avail = FBytes.size() - FHead;
    if (AIndex >= avail) return {};
    return std::string(reinterpret_cast<const char*>(FBytes.data()) + FHead + AIndex,
                       std::min(ALength, avail - AIndex));
}

} // namespace wyn
