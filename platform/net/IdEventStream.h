// A stream that keeps nothing: every read, write, seek and size change is handed to an event. A
// response body written into it reaches OnWrite block by block as it arrives.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/net/IdGlobal.h"
#include "platform/rtl/Streams.h"

namespace wyn {

// VResult starts as the number of bytes offered; the handler may lower it.
using TIdEventStreamWrite = std::function<void(const TIdBytes& ABuffer, int64_t& VResult)>;
// VBuffer has room for ACount bytes; VResult starts at 0 and is the number the handler filled in.
using TIdEventStreamRead = std::function<void(TIdBytes& VBuffer, int64_t ACount, int64_t& VResult)>;
using TIdEventStreamSeek = std::function<void(int64_t AOffset, TSeekOrigin AOrigin, int64_t& VPosition)>;
using TIdEventStreamSetSize = std::function<void(int64_t ANewSize)>;

class TIdEventStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    // Without a handler a read gives 0 bytes, a write takes every byte and a seek stays at 0.
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    TIdEventStreamRead OnRead;
    TIdEventStreamWrite OnWrite;
    TIdEventStreamSeek OnSeek;
    TIdEventStreamSetSize OnSetSize;
};

} // namespace wyn
