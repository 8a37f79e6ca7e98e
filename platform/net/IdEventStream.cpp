/*
 * Forwards each stream operation to its assigned event and bounds the byte counts the read and
 * write handlers report, so callers never see one outside the request.
 */
#include "platform/net/IdEventStream.h"

#include <algorithm>
#include <cstring>

namespace wyn {

int64_t TIdEventStream::Read(void* Buffer, int64_t Count) {
    if (!OnRead || Count <= 0) return 0;
    TIdBytes buffer(static_cast<size_t>(Count));
    int64_t result = 0;
    OnRead(buffer, Count, result);
    // The handler gets the vector itself and may resize it, so the copy is bounded by both sizes:
    // asked for 100, shrunk to 40 and reporting 60, it yields 40.
    result = std::clamp<int64_t>(result, 0, std::min<int64_t>(Count, int64_t(buffer.size())));
    if (result > 0) std::memcpy(Buffer, buffer.data(), size_t(result));
    return result;
}

int64_t TIdEventStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    if (!OnWrite) return Count;
    const auto* bytes = static_cast<const uint8_t*>(Buffer);
    TIdBytes block(bytes, bytes + Count);
    int64_t result = Count;
    OnWrite(block, result);
    return std::clamp<int64_t>(result, 0, Count);
}

int64_t TIdEventStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t position = 0;
    if (OnSeek) OnSeek(Offset, Origin, position);
    return position;
}

void TIdEventStream::SetSize(int64_t NewSize) {
    if (OnSetSize) OnSetSize(NewSize);
}

} // namespace wyn
