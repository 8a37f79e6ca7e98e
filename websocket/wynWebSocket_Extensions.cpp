/*
 * Negotiates WebSocket message compression and runs payloads through zlib as raw deflate data.
 * TwynWSExtensions is the entry point: the mode is set first, then the handshake text is decoded,
 * which marks an extension active and stores the agreed settings in it. After that, payloads go
 * through the write and read methods, which hand them to the active extension. Context between
 * messages lives per connection, as a kept deflate stream for sending and a history of inflated
 * bytes for receiving. The other zlib streams are shared by all connections on a thread and reset
 * before each use. Messages must therefore be compressed in the order they are sent and inflated
 * in the order they arrive.
 */
#include "websocket/wynWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdHTTPSyntax.h"

namespace wyn {

namespace detail {

// ---------------------------------------------------------------------------------------------------
// Stream bytes

TStreamBytes::TStreamBytes(TStream* aStream) {
    if (aStream == nullptr) return;
    // A memory stream is viewed in place from its first byte, whatever its position, so Data holds
    // only until that stream is written or resized. Other streams are copied into Copy, which then
    // owns the bytes.
    if (auto* mem = dynamic_cast<TCustomMemoryStream*>(aStream)) {
        Data = mem->Memory();
        Size = size_t(mem->Size());
    } else {
        Copy = aStream->ToBytes();
        Data = Copy.data();
        Size = Copy.size();
    }
}

// ---------------------------------------------------------------------------------------------------
// History

void TwynDeflateHistory::Append(const uint8_t* aData, size_t aCount) {
    // Returning before the allocation means that a history which never receives a byte holds no
    // buffer. The live bytes are those from FStart up to FEnd, at most wynDeflateHistorySize of
    // them.
    if (aCount == 0) return;
    if (!FBuffer) FBuffer = std::make_unique<uint8_t[]>(kCapacity);
    // Input that fills the window alone replaces all that was held, and only its tail counts. With
    // a window of 8 and 10 new bytes, bytes 2 to 9 are kept.
    if (aCount >= wynDeflateHistorySize) {
        std::memcpy(FBuffer.get(), aData + aCount - wynDeflateHistorySize, wynDeflateHistorySize);
        FStart = 0;
        FEnd = wynDeflateHistorySize;
        return;
    }
    if (FEnd + aCount > kCapacity) {
        // Slide the part that stays in the window (plus room for the new bytes) to the front.
        size_t keep = std::min(Size(), wynDeflateHistorySize - aCount);
        // The ranges may overlap, hence memmove. With a window of 8, 6 bytes held and 5 arriving,
        // keep is min(6, 8 - 5) = 3: the newest 3 move to the front and the 5 new ones follow,
        // which fills the window exactly.
        std::memmove(FBuffer.get(), FBuffer.get() + FEnd - keep, keep);
        FStart = 0;
        FEnd = keep;
    }
    std::memcpy(FBuffer.get() + FEnd, aData, aCount);
    FEnd += aCount;
    // Trimming only moves FStart. The bytes before it stay in the buffer until the next slide, so
    // most appends cost a single copy.
    if (Size() > wynDeflateHistorySize) FStart = FEnd - wynDeflateHistorySize;
}

// ---------------------------------------------------------------------------------------------------
// zlib streams, kept per thread and reset for each message: a fresh stream per message costs nothing
// but the reset, and a connection holds no zlib state between messages.

namespace {

// A sync flush ends its output with an empty stored block, whose length field and its complement
// are these four bytes. RunDeflate cuts them off and InflateInto feeds them back in, so both must
// use the same marker.
const uint8_t kFlushMarker[4] = {0x00, 0x00, 0xFF, 0xFF};
// zlib counts in 32-bit units; larger inputs and outputs go in pieces of this size.
constexpr size_t kMaxZlibStep = size_t(1) << 30;

// The stream's own message is more exact but may be null, in which case the general text for the
// result code is used.
std::string ZlibMessage(const z_stream& aStream, int aResult) {
    if (aStream.msg != nullptr) return aStream.msg;
    return zError(aResult);
}

// One deflate stream with the three settings it was opened with. Together they are the lookup key,
// since a reset stream keeps its settings.
struct TDeflateSlot {
    int Level = 0;
    int WindowBits = 0;
    int MemLevel = 0;
    uint64_t LastUse = 0;
    z_stream Stream{};
};

// Keeps a few deflate streams open, one per combination of settings, and replaces the least
// recently used one when full. It is the owner of the zlib memory behind each slot.
class TDeflateCache {
public:
    ~TDeflateCache() {
        for (auto& slot : FSlots)
            deflateEnd(&slot->Stream);
    }

    // Gives a stream that remembers nothing of earlier messages. The reference is good until a
    // later call replaces that slot, so use it for one message and don't store it.
    z_stream& Get(int aLevel, int aWindowBits, int aMemLevel) {
        ++FClock;
        for (auto& slot : FSlots) {
            if (slot->Level == aLevel && slot->WindowBits == aWindowBits && slot->MemLevel == aMemLevel) {
                slot->LastUse = FClock;
                // The reset keeps the allocated memory and the settings but drops the window, so a
                // dictionary must be set again for each message that needs one.
                deflateReset(&slot->Stream);
                // A reset keeps the input pointers; an earlier failure may have left some behind.
                slot->Stream.avail_in = 0;
                return slot->Stream;
            }
        }
        auto slot = std::make_unique<TDeflateSlot>();
        // Negative window bits select raw deflate, without the zlib header and checksum. The
        // stream is opened before a slot is given up, so a failure here leaves the cache as it
        // was.
        int rc = deflateInit2(&slot->Stream, aLevel, Z_DEFLATED, -aWindowBits, aMemLevel, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) throw EZCompressionError(zError(rc));
        slot->Level = aLevel;
        slot->WindowBits = aWindowBits;
        slot->MemLevel = aMemLevel;
        slot->LastUse = FClock;
        if (FSlots.size() >= kMaxSlots) {
            // FClock goes up with every call, so no two slots have the same LastUse. With values
            // 5, 9, 7 and 8, the slot with 5 goes.
            auto oldest = std::min_element(FSlots.begin(), FSlots.end(), [](const auto& a, const auto& b) {
                return a->LastUse < b->LastUse;
            });
            // Destroying the slot frees only the z_stream structure. The state zlib allocated
            // behind it has to be released first.
            deflateEnd(&(*oldest)->Stream);
            *oldest = std::move(slot);
            return (*oldest)->Stream;
        }
        FSlots.push_back(std::move(slot));
        return FSlots.back()->Stream;
    }

private:
    // A thread serves few distinct settings; more would only hold memory.
    static constexpr size_t kMaxSlots = 4;
    // Slots are held by pointer because zlib's internal state points back to its z_stream. The
    // structure must not change address when the vector grows.
    std::vector<std::unique_ptr<TDeflateSlot>> FSlots;
    uint64_t FClock = 0;
};

// One stream is enough here, since every message is read with the same window. What a connection
// must remember between messages is kept in its TwynDeflateHistory and loaded as a dictionary.
class TInflateCache {
public:
    ~TInflateCache() {
        if (FReady) inflateEnd(&FStream);
    }

    // Always the widest window: reading with a window larger than the sender's is always right.
    z_stream& Get() {
        if (!FReady) {
            int rc = inflateInit2(&FStream, -15);
            if (rc != Z_OK) throw EZDecompressionError(zError(rc));
            // Set only after a successful start, so a failed one is tried again on the next call
            // and the destructor doesn't end a stream that was never opened.
            FReady = true;
        } else {
            inflateReset(&FStream);
        }
        // A reset keeps the input pointers; an earlier failure or a finished stream may leave some behind.
        FStream.next_in = nullptr;
        FStream.avail_in = 0;
        return FStream;
    }

private:
    z_stream FStream{};
    bool FReady = false;
};

// One cache per thread means no locking. A stream taken from either cache must be used on the same
// thread and finished with before the next message asks for one.
thread_local TDeflateCache tlsDeflate;
thread_local TInflateCache tlsInflate;

} // namespace

namespace {

// Compresses all of the input with a sync flush at its end, appending to aOut without the flush marker.
void RunDeflate(z_stream& strm, const uint8_t* aData, size_t aCount, TBytes& aOut) {
    // The caller's array may already hold bytes. This message starts at base, and a zlib error
    // cuts the array back to that length.
    const size_t base = aOut.size();
    size_t used = 0;
    // The bound covers the first piece at most; the loop below grows the array when a longer
    // message needs more.
    aOut.resize(base + deflateBound(&strm, uLong(std::min(aCount, kMaxZlibStep))) + 16);
    size_t left = aCount;
    const uint8_t* in = aData;
    // A kept stream may still carry an input count from before. Clearing it makes the loop load
    // the first piece of this message.
    strm.avail_in = 0;
    for (;;) {
        if (strm.avail_in == 0 && left > 0) {
            size_t step = std::min(left, kMaxZlibStep);
            strm.next_in = const_cast<Bytef*>(in);
            strm.avail_in = uInt(step);
            in += step;
            left -= step;
        }
        // Room is kept well above the few bytes a continued flush needs, as zlib could otherwise
        // write its marker again. The message's share of the array doubles: with base 100, size
        // 10100 and 9950 used, 50 bytes are left, so the size becomes 20100.
        if (aOut.size() - base - used < 64)
            aOut.resize(aOut.size() + std::max<size_t>(aOut.size() - base, 4096));
        // Worked out again in each round, because a resize may have moved the array.
        strm.next_out = aOut.data() + base + used;
        strm.avail_out = uInt(std::min(aOut.size() - base - used, kMaxZlibStep));
        const uInt room = strm.avail_out;
        // Only the last piece is flushed, so the message has one marker, at its end, however many
        // pieces it was fed in.
        int rc = deflate(&strm, left > 0 ? Z_NO_FLUSH : Z_SYNC_FLUSH);
        used += room - strm.avail_out;
        // Z_BUF_ERROR only says that no progress was possible, for example when the previous call
        // had filled the output exactly and nothing was left to flush. The exit test below then
        // ends the loop.
        if (rc < 0 && rc != Z_BUF_ERROR) {
            aOut.resize(base);
            throw EZCompressionError(ZlibMessage(strm, rc));
        }
        // Done once all input is in and the flush left output room (so nothing is still pending).
        if (left == 0 && strm.avail_in == 0 && strm.avail_out != 0) break;
    }
    if (used >= 4 && std::memcmp(aOut.data() + base + used - 4, kFlushMarker, 4) == 0) used -= 4;
    aOut.resize(base + used);
}

} // namespace

// Compresses a message on its own, appending to aOut and keeping nothing for the next one. A
// dictionary, if given, must hold bytes that the receiver also has, as the output may refer back
// to them.
void DeflateMessage(const uint8_t* aData, size_t aCount, int aLevel, int aWindowBits, int aMemLevel,
                    const TwynDeflateHistory* aDictionary, TBytes& aOut) {
    // The single 00 byte and the 00 00 FF FF that the receiver puts back form one complete stored
    // block of length 0. Running zlib is not needed for that.
    if (aCount == 0) {
        // An empty non-final stored block: what a deflater that keeps its stream sends for nothing.
        aOut.push_back(0x00);
        return;
    }
    z_stream& strm = tlsDeflate.Get(aLevel, std::max(aWindowBits, wynMinDeflateWindowBits), aMemLevel);
    // The dictionary has to go in after the reset and before the first deflate call, otherwise the
    // message could not refer to it.
    if (aDictionary != nullptr && aDictionary->Size() > 0) {
        int rc = deflateSetDictionary(&strm, aDictionary->Data(), uInt(aDictionary->Size()));
        if (rc != Z_OK) throw EZCompressionError(ZlibMessage(strm, rc));
    }
    RunDeflate(strm, aData, aCount, aOut);
}

TwynDeflateStream::~TwynDeflateStream() {
    Reset();
}

// Ends zlib's state before the structure is freed; repeated calls do nothing more. The next
// message then starts with an empty window, which a peer that still keeps its history can read all
// the same, since nothing refers back.
void TwynDeflateStream::Reset() {
    if (FStream) deflateEnd(FStream.get());
    FStream.reset();
}

// Keeps its stream open between messages, so each one may refer back to those before it. The peer
// needs them all, in this order, to read the next. A change of settings starts a new stream.
void TwynDeflateStream::Deflate(const uint8_t* aData, size_t aCount, int aLevel, int aWindowBits,
                                int aMemLevel, TBytes& aOut) {
    if (aCount == 0) {
        // The stream is byte-aligned after every message, so an empty stored block changes nothing in it.
        aOut.push_back(0x00);
        return;
    }
    // Must come before the comparison. If 8 were asked for and 9 stored, the two would differ on
    // every message and the context would be thrown away each time.
    aWindowBits = std::max(aWindowBits, wynMinDeflateWindowBits);
    if (FStream && (FLevel != aLevel || FWindowBits != aWindowBits || FMemLevel != aMemLevel)) Reset();
    if (!FStream) {
        auto strm = std::make_unique<z_stream>();
        *strm = z_stream{};
        int rc = deflateInit2(strm.get(), aLevel, Z_DEFLATED, -aWindowBits, aMemLevel, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) throw EZCompressionError(zError(rc));
        // Ownership is taken only once zlib has accepted the stream, so Reset never meets a
        // half-opened one. Moving the pointer leaves the z_stream at the address zlib knows.
        FStream = std::move(strm);
        FLevel = aLevel;
        FWindowBits = aWindowBits;
        FMemLevel = aMemLevel;
    }
    try {
        RunDeflate(*FStream, aData, aCount, aOut);
    } catch (...) {
        // A failed stream is of no further use; the next message starts a new one.
        Reset();
        throw;
    }
}

namespace {

// The size of the blocks a large inflated message is gathered in.
constexpr size_t kInflateBlock = size_t(1) << 20;

// Where an inflated message goes: first straight into the caller's array (a guess that fits most
// messages), then into fixed blocks that are joined once at the end. A doubling array would hold the
// old and the new buffer at each step and up to twice the message at the end.
template <class TOut> class TInflateOutput {
public:
    // FBase protects what the caller's array already holds. All other counts concern this message
    // alone.
    TInflateOutput(TOut& aOut, size_t aFirst, size_t aLimit)
        : FOut(aOut), FBase(aOut.size()), FCapacity(aFirst), FLimit(aLimit) {
        FOut.resize(FBase + aFirst);
    }

    // Where inflate writes next and how much room it has there; grows first when full, and raises
    // once the message would need more than the limit.
    uint8_t* Room(uInt& aRoom) {
        // Each call must be followed by Used with the number of bytes written. Blocks are added
        // only when everything before is full, so once there is one, writing goes on in the last
        // block and the caller's array has no gap.
        if (FUsed == FCapacity) Grow();
        if (FBlocks.empty()) {
            aRoom = uInt(std::min(FCapacity - FUsed, kMaxZlibStep));
            return reinterpret_cast<uint8_t*>(FOut.data()) + FBase + FUsed;
        }
        TBytes& last = FBlocks.back();
        aRoom = uInt(std::min(last.size() - FBlockUsed, kMaxZlibStep));
        return last.data() + FBlockUsed;
    }
    void Used(size_t aCount) {
        FUsed += aCount;
        if (!FBlocks.empty()) FBlockUsed += aCount;
    }
    size_t Total() const { return FUsed; }

    // The whole message in the caller's array, exactly as long as it is.
    void Finish() {
        if (FBlocks.empty()) {
            FOut.resize(FBase + FUsed);
            return;
        }
        // The array is full up to here, so the blocks can simply be appended. With 4096 bytes in
        // the array and 1500000 in total, the first block gives 1048576 and the last 447328. One
        // reservation avoids repeated growth, and each block is freed as soon as it is copied.
        FOut.reserve(FBase + FUsed);
        for (size_t i = 0; i < FBlocks.size(); ++i) {
            const size_t n = i + 1 == FBlocks.size() ? FBlockUsed : FBlocks[i].size();
            FOut.insert(FOut.end(), FBlocks[i].begin(), FBlocks[i].begin() + long(n));
            TBytes().swap(FBlocks[i]);
        }
    }

private:
    void Grow() {
        // Capacity may reach one byte past the limit, and that byte is how an oversized message
        // shows itself. InflateInto checks the total after each call and so normally raises before
        // this test does.
        if (FCapacity > FLimit) throw EwynWSMessageTooBig("Message too big");
        const size_t size = std::min(FLimit + 1 - FCapacity, kInflateBlock);
        FBlocks.emplace_back(size);
        FCapacity += size;
        FBlockUsed = 0;
    }

    TOut& FOut;
    size_t FBase;
    // Room in the caller's array and the blocks together, without the FBase bytes. It never
    // exceeds FLimit + 1.
    size_t FCapacity;
    size_t FLimit;
    size_t FUsed = 0;
    std::vector<TBytes> FBlocks;
    size_t FBlockUsed = 0; // in the last block
};

// The raw inflate of InflateMessage into either kind of output.
template <class TOut>
void InflateInto(const uint8_t* aData, size_t aCount, const TwynDeflateHistory* aDictionary, int64_t aMaxSize,
                 TOut& aOut) {
    z_stream& strm = tlsInflate.Get();
    // Back-references into earlier messages resolve only if their bytes are loaded before the
    // first inflate call. With a null or empty history, the message has to stand alone.
    if (aDictionary != nullptr && aDictionary->Size() > 0) {
        int rc = inflateSetDictionary(&strm, aDictionary->Data(), uInt(aDictionary->Size()));
        if (rc != Z_OK) throw EZDecompressionError(ZlibMessage(strm, rc));
    }
    // A negative maximum means no limit, and SIZE_MAX - 1 keeps limit + 1 from wrapping to 0. A
    // maximum of 0 admits only an empty message. For 100 input bytes the first guess is 4096, for
    // 5000 it is 20000, and a limit of 1000 cuts either to 1001.
    const size_t limit = aMaxSize < 0 ? SIZE_MAX - 1 : size_t(aMaxSize);
    // A first guess that fits most messages; more comes in blocks, never past limit + 1.
    TInflateOutput<TOut> out(aOut, std::min(limit + 1, std::max<size_t>(aCount * 4, 4096)), limit);
    // The message, then the flush marker the sender removed.
    const uint8_t* pieces[2] = {aData, kFlushMarker};
    // The marker is fed as a second input, so the caller's data needn't be copied just to add four
    // bytes.
    size_t sizes[2] = {aCount, sizeof kFlushMarker};
    bool ended = false;
    for (int p = 0; p < 2 && !ended; ++p) {
        const uint8_t* in = pieces[p];
        size_t left = sizes[p];
        // Input may be left in zlib when the output room ran out, so the piece is finished only
        // when both counts are zero.
        while (!ended && (left > 0 || strm.avail_in > 0)) {
            if (strm.avail_in == 0) {
                size_t step = std::min(left, kMaxZlibStep);
                strm.next_in = const_cast<Bytef*>(in);
                strm.avail_in = uInt(step);
                in += step;
                left -= step;
            }
            uInt room = 0;
            strm.next_out = out.Room(room);
            strm.avail_out = room;
            int rc = inflate(&strm, Z_SYNC_FLUSH);
            out.Used(room - strm.avail_out);
            // Tested after every call, so a small input that expands enormously is stopped soon
            // after it passes the limit and is never held whole.
            if (out.Total() > limit) throw EwynWSMessageTooBig("Message too big");
            if (rc == Z_STREAM_END) {
                // A sender that finished its stream: whatever follows (the marker added here) is not data.
                ended = true;
            } else if (rc == Z_NEED_DICT) {
                // This code is positive, so the test for negative results below would let it
                // through. It is reported as corrupt data.
                throw EZDecompressionError(zError(Z_DATA_ERROR));
            } else if (rc < 0 && rc != Z_BUF_ERROR) {
                throw EZDecompressionError(ZlibMessage(strm, rc));
            } else if (rc == Z_BUF_ERROR && strm.avail_out != 0) {
                // No progress with room left: the input is used up mid-block.
                break;
            }
        }
    }
    // Output still pending in zlib once the input is in: drain it.
    while (!ended) {
        uInt room = 0;
        strm.next_out = out.Room(room);
        strm.avail_out = room;
        int rc = inflate(&strm, Z_SYNC_FLUSH);
        out.Used(room - strm.avail_out);
        if (out.Total() > limit) throw EwynWSMessageTooBig("Message too big");
        if (rc == Z_STREAM_END) break;
        if (rc < 0 && rc != Z_BUF_ERROR) throw EZDecompressionError(ZlibMessage(strm, rc));
        // Room left over means zlib had nothing more to give. A completely filled buffer may hide
        // further output, so the loop goes round again.
        if (strm.avail_out != 0) break;
    }
    // Reached only on success. After an exception the array still has its guessed size and partial
    // content, so the caller must not use what lies beyond its former length.
    out.Finish();
}

} // namespace

// Appends the inflated message to aOut; a negative aMaxSize sets no limit. The overload below
// differs only in its target, so that text can be inflated straight into a string.
void InflateMessage(const uint8_t* aData, size_t aCount, const TwynDeflateHistory* aDictionary,
                    int64_t aMaxSize, TBytes& aOut) {
    InflateInto(aData, aCount, aDictionary, aMaxSize, aOut);
}

void InflateMessage(const uint8_t* aData, size_t aCount, const TwynDeflateHistory* aDictionary,
                    int64_t aMaxSize, std::string& aOut) {
    InflateInto(aData, aCount, aDictionary, aMaxSize, aOut);
}

} // namespace detail

namespace {

std::string InvalidWindowBits(int32_t aValue) {
    return Format("Invalid Value for WindowBits %d", {aValue});
}

// Callers run this before they store anything, so a refused value leaves the old setting in place.
void CheckWindowBits(int32_t aValue) {
    if (aValue < 8 || aValue > 15) throw Exception(InvalidWindowBits(aValue));
}

// Overwrites from the start and then sets the size, which drops the old tail: 30 bytes written
// over 100 leave 30. The position ends at 0, ready for reading. aBytes must not be a view of the
// stream's own memory.
void ReplaceStreamContent(TStream* aStream, const TBytes& aBytes) {
    aStream->SetPosition(0);
    if (!aBytes.empty()) aStream->WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    aStream->SetSize(int64_t(aBytes.size()));
    aStream->SetPosition(0);
}

int32_t WindowBitsValue(const std::string& aText) {
    int32_t value = StrToInt(aText);
    CheckWindowBits(value);
    return value;
}

const char* const kClientMaxWindowBits = "client_max_window_bits";
const char* const kClientNoContextTakeOver = "client_no_context_takeover";
const char* const kServerMaxWindowBits = "server_max_window_bits";
const char* const kServerNoContextTakeOver = "server_no_context_takeover";
const char* const kExtensionsHeader = "Sec-WebSocket-Extensions: ";

// The order must match the values of TwynPMDParamKind, because ParsePerMessageDeflate casts an
// index to the enum and FormatPerMessageDeflate uses the enum as an index.
const char* const kParamNames[] = {kClientMaxWindowBits, kClientNoContextTakeOver, kServerMaxWindowBits,
                                   kServerNoContextTakeOver};

bool IsMaxWindowBits(detail::TwynPMDParamKind aKind) {
    return aKind == detail::pmdClientMaxWindowBits || aKind == detail::pmdServerMaxWindowBits;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Negotiation

namespace detail {

// Turns "a; b=1; c" into the name a and the parameters b with value 1 and c without one. HasValue
// tells "c" from "c=". Empty parts between semicolons are skipped, and empty text gives an empty
// name rather than an error.
TwynWSExtensionElement ParseExtensionElement(std::string_view aText) {
    TwynWSExtensionElement out;
    bool first = true;
    while (true) {
        const size_t semi = aText.find(';');
        const std::string_view part = TrimOWS(aText.substr(0, semi));
        if (first) {
            out.Name = std::string(part);
        } else if (!part.empty()) {
            TwynWSExtensionParam param;
            const size_t eq = part.find('=');
            param.Name = std::string(TrimOWS(part.substr(0, eq)));
            if (eq != std::string_view::npos) {
                std::string_view value = TrimOWS(part.substr(eq + 1));
                // A value may stand as a quoted string.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                param.Value = std::string(value);
                param.HasValue = true;
            }
            out.Params.push_back(std::move(param));
        }
        first = false;
        if (semi == std::string_view::npos) break;
        aText.remove_prefix(semi + 1);
    }
    return out;
}

std::vector<TwynWSExtensionElement> ParseExtensionList(std::string_view aValue) {
    std::vector<TwynWSExtensionElement> out;
    for (std::string_view item : ListElements(aValue)) {
        TwynWSExtensionElement element = ParseExtensionElement(item);
        // An item such as ";x=1" has parameters but no name, so there is nothing to match it with
        // and it is dropped.
        if (!element.Name.empty()) out.push_back(std::move(element));
    }
    return out;
}

bool TwynPMDElement::Has(TwynPMDParamKind aKind) const {
    return std::any_of(Params.begin(), Params.end(), [&](const TParam& p) { return p.Kind == aKind; });
}

// Sorts the parameters without refusing any by name: the first unknown and the first repeated one
// are only noted, and DecodeAnswer turns them into a refusal. Of a repeated parameter, the first
// occurrence counts. A window value that is out of range does raise.
TwynPMDElement ParsePerMessageDeflate(const TwynWSExtensionElement& aElement) {
    TwynPMDElement out;
    for (const TwynWSExtensionParam& p : aElement.Params) {
        int kind = -1;
        for (int k = 0; k < int(std::size(kParamNames)); ++k)
            if (p.Name == kParamNames[k]) kind = k;
        // The no-context-takeover parameters take no value.
        if (kind < 0 || (!IsMaxWindowBits(TwynPMDParamKind(kind)) && p.HasValue)) {
            if (out.Unknown.empty()) out.Unknown = p.Name;
            continue;
        }
        if (out.Has(TwynPMDParamKind(kind))) {
            if (out.Repeated.empty()) out.Repeated = p.Name;
            continue;
        }
        // 0 stands for a parameter given without a value. It can't be confused with a real one,
        // since those are 8 to 15.
        const int32_t value =
            IsMaxWindowBits(TwynPMDParamKind(kind)) && p.HasValue ? WindowBitsValue(p.Value) : 0;
        out.Params.push_back({TwynPMDParamKind(kind), value});
    }
    return out;
}

// The server's side of the negotiation. With own windows of 15 for the server and 12 for the
// client, an offer of server_max_window_bits=10 and a bare client_max_window_bits gives 10 and 12.
// aAgreed is written only when the result is true.
bool NegotiatePerMessageDeflateOffer(const TwynPMDSettings& aOwn, const TwynPMDElement& aOffer,
                                     TwynPMDSettings& aAgreed) {
    TwynPMDSettings agreed;
    agreed.ServerMaxWindowBits = std::max(aOwn.ServerMaxWindowBits, wynMinDeflateWindowBits);
    // A client that doesn't mention client_max_window_bits can't be told to narrow its window, so
    // the full 15 stands unless the loop finds the parameter.
    agreed.ClientMaxWindowBits = 15;
    for (const TwynPMDElement::TParam& p : aOffer.Params) {
        if (p.Kind == pmdServerMaxWindowBits && p.Value != 0) {
            // The offer binds this side's compressor, which can't work with so small a window, so
            // the offer is declined rather than answered with a larger one.
            if (p.Value < wynMinDeflateWindowBits) return false;
            agreed.ServerMaxWindowBits = std::min(agreed.ServerMaxWindowBits, p.Value);
        }
        if (p.Kind == pmdClientMaxWindowBits) {
            agreed.ClientMaxWindowBits = std::max(aOwn.ClientMaxWindowBits, wynMinDeflateWindowBits);
            // Here 8 may pass, because it limits the peer's compressor and this side inflates with
            // the widest window anyway.
            if (p.Value != 0) agreed.ClientMaxWindowBits = std::min(agreed.ClientMaxWindowBits, p.Value);
        }
    }
    // One side asking is enough: an own demand holds even when the offer is silent about it.
    agreed.ClientNoContextTakeOver = aOffer.Has(pmdClientNoContextTakeOver) || aOwn.ClientNoContextTakeOver;
    agreed.ServerNoContextTakeOver = aOffer.Has(pmdServerNoContextTakeOver) || aOwn.ServerNoContextTakeOver;
    aAgreed = agreed;
    return true;
}

// The client's side: starts from its own settings and lets the answer change them. A parameter
// that is absent or has no value leaves the own window as it was. With an own window of 15,
// client_max_window_bits=10 in the answer means compressing with 10.
TwynPMDSettings AcceptPerMessageDeflateAnswer(const TwynPMDSettings& aOwn, const TwynPMDElement& aAnswer) {
    TwynPMDSettings agreed = aOwn;
    for (const TwynPMDElement::TParam& p : aAnswer.Params) {
        switch (p.Kind) {
        case pmdClientMaxWindowBits:
            if (p.Value != 0) {
                // The answer binds this side's compressor: zlib cannot compress with a window of 8.
                if (p.Value < wynMinDeflateWindowBits) throw Exception(InvalidWindowBits(p.Value));
                agreed.ClientMaxWindowBits = p.Value;
            }
            break;
        case pmdClientNoContextTakeOver:
            agreed.ClientNoContextTakeOver = true;
            break;
        case pmdServerMaxWindowBits:
            // No lower bound is needed, since this describes how the server compresses and has no
            // effect on inflating here.
            if (p.Value != 0) agreed.ServerMaxWindowBits = p.Value;
            break;
        case pmdServerNoContextTakeOver:
            agreed.ServerNoContextTakeOver = true;
            break;
        }
    }
    return agreed;
}

// Repeats the parameters of aElement in their order, with the agreed values. With aOwnDemands,
// no-context demands the other side didn't mention are added. A bare client_max_window_bits agreed
// at 12, plus an own server demand, gives
// "permessage-deflate;client_max_window_bits=12;server_no_context_takeover".
std::string FormatPerMessageDeflate(const TwynPMDElement& aElement, const TwynPMDSettings& aAgreed,
                                    bool aOwnDemands) {
    std::string out = "permessage-deflate";
    auto add = [&](TwynPMDParamKind aKind) {
        out += std::string(";") + kParamNames[aKind];
        if (aKind == pmdClientMaxWindowBits) out += "=" + IntToStr(aAgreed.ClientMaxWindowBits);
        if (aKind == pmdServerMaxWindowBits) out += "=" + IntToStr(aAgreed.ServerMaxWindowBits);
    };
    for (const TwynPMDElement::TParam& p : aElement.Params)
        add(p.Kind);
    if (aOwnDemands) {
        if (aAgreed.ClientNoContextTakeOver && !aElement.Has(pmdClientNoContextTakeOver))
            add(pmdClientNoContextTakeOver);
        if (aAgreed.ServerNoContextTakeOver && !aElement.Has(pmdServerNoContextTakeOver))
            add(pmdServerNoContextTakeOver);
    }
    return out;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Base

TwynWSExtension_Base::~TwynWSExtension_Base() = default;

// Forgets the context in both directions. Later messages that refer back to earlier ones can't be
// inflated after this, so call it only when the connection is done with reading such messages.
void TwynWSExtension_Base::ReleaseState() {
    FDefStream.Reset();
    FInfHistory.Release();
}

void TwynWSExtension_Base::Assign(const TPersistent* Source) {
    // Only the setting is copied. The compression state belongs to one connection and must not be
    // shared with another.
    if (auto* src = dynamic_cast<const TwynWSExtension_Base*>(Source)) {
        Enabled = src->Enabled;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSExtension_Base::GetHeaderExtension(std::string& aText) {
    aText = kExtensionsHeader + FHeaderExtension;
}

bool TwynWSExtension_Base::DecodeExtension(const std::string&) {
    return false;
}

// ---------------------------------------------------------------------------------------------------
// permessage-deflate

void TwynWSExtension_PerMessage_Deflate::Assign(const TPersistent* Source) {
    // The window fields are copied directly, as the source's values were checked when they were
    // set. A source of another extension type goes to the base, which takes over Enabled alone.
    if (auto* src = dynamic_cast<const TwynWSExtension_PerMessage_Deflate*>(Source)) {
        Mode = src->Mode;
        Enabled = src->Enabled;
        FServerMaxWindowBits = src->FServerMaxWindowBits;
        FClientMaxWindowBits = src->FClientMaxWindowBits;
        ServerNoContextTakeOver = src->ServerNoContextTakeOver;
        ClientNoContextTakeOver = src->ClientNoContextTakeOver;
        MemLevel = src->MemLevel;
        return;
    }
    TwynWSExtension_Base::Assign(Source);
}

void TwynWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int32_t Value) {
    CheckWindowBits(Value);
    FServerMaxWindowBits = Value;
}

void TwynWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int32_t Value) {
    CheckWindowBits(Value);
    FClientMaxWindowBits = Value;
}

// In client mode the name already includes a parameter, and GetHeaderExtension continues that text
// with "=12" or the like. That is why names from the peer are compared with the bare literal and
// not with this result.
std::string TwynWSExtension_PerMessage_Deflate::GetName() {
    return Mode == appClient ? "permessage-deflate; client_max_window_bits" : "permessage-deflate";
}

// A client builds its offer from its settings. In the other modes the text is the answer that
// DecodeExtension composed, so that must have succeeded first.
void TwynWSExtension_PerMessage_Deflate::GetHeaderExtension(std::string& aText) {
    if (Mode == appClient) {
        // The offer. A narrower own window is offered as its value; zlib compresses with 9 at least.
        std::string offer = GetName();
        // At 15 the parameter stays without a value, which tells the server that it may choose a
        // window. A setting of 12 is sent as "client_max_window_bits=12".
        if (FClientMaxWindowBits != 15)
            offer += "=" + IntToStr(std::max(FClientMaxWindowBits, detail::wynMinDeflateWindowBits));
        if (ClientNoContextTakeOver) offer += std::string(";") + kClientNoContextTakeOver;
        if (FServerMaxWindowBits != 15)
            offer += std::string(";") + kServerMaxWindowBits + "=" + IntToStr(FServerMaxWindowBits);
        if (ServerNoContextTakeOver) offer += std::string(";") + kServerNoContextTakeOver;
        FHeaderExtension = offer;
    }
    TwynWSExtension_Base::GetHeaderExtension(aText);
}

bool TwynWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aExtension) {
    const detail::TwynWSExtensionElement element = detail::ParseExtensionElement(aExtension);
    if (!detail::SameAscii(element.Name, "permessage-deflate")) return false;
    // Values are checked before anything changes.
    const detail::TwynPMDElement params = detail::ParsePerMessageDeflate(element);
    detail::TwynPMDSettings agreed;
    if (Mode == appClient) {
        agreed = detail::AcceptPerMessageDeflateAnswer(Settings(), params);
    } else if (!detail::NegotiatePerMessageDeflateOffer(Settings(), params, agreed)) {
        return false;
    }
    // The agreed values replace the configured ones, and compression reads them from there. A
    // further negotiation on the same object would start from these, perhaps narrower, values.
    SetSettings(agreed);
    FHeaderExtension = detail::FormatPerMessageDeflate(params, agreed, Mode != appClient);
    return true;
}

detail::TwynPMDSettings TwynWSExtension_PerMessage_Deflate::Settings() const {
    // Filled by position, so this order must follow the member order of TwynPMDSettings. The two
    // windows, like the two flags, could be swapped without a compile error.
    return {FServerMaxWindowBits, FClientMaxWindowBits, ServerNoContextTakeOver, ClientNoContextTakeOver};
}

void TwynWSExtension_PerMessage_Deflate::SetSettings(const detail::TwynPMDSettings& aValue) {
    FServerMaxWindowBits = aValue.ServerMaxWindowBits;
    FClientMaxWindowBits = aValue.ClientMaxWindowBits;
    ServerNoContextTakeOver = aValue.ServerNoContextTakeOver;
    ClientNoContextTakeOver = aValue.ClientNoContextTakeOver;
}

// Bit 0x40 is RSV1: 0xC1 starts a compressed text message, 0x81 a plain one. Every call overwrites
// the flag, and continuation frames carry the bit clear, so passing one in would turn inflating
// off in mid-message.
void TwynWSExtension_PerMessage_Deflate::DecodeHeader(uint8_t aByte) {
    FMessageCompressed = (aByte & 0x40) != 0;
}

void TwynWSExtension_PerMessage_Deflate::EncodeHeader(uint8_t& aByte) {
    aByte |= 0x40;
}

// The window for what this side sends depends on its role: a server compresses with the server's
// setting, a client with the client's. PeerNoContextTakeOver pairs them the other way round, for
// what is received.
int TwynWSExtension_PerMessage_Deflate::OwnWindowBits() const {
    if (Mode == appServer) return FServerMaxWindowBits;
    if (Mode == appClient) return FClientMaxWindowBits;
    return 15;
}

bool TwynWSExtension_PerMessage_Deflate::OwnNoContextTakeOver() const {
    return (Mode == appServer && ServerNoContextTakeOver) || (Mode == appClient && ClientNoContextTakeOver);
}

bool TwynWSExtension_PerMessage_Deflate::PeerNoContextTakeOver() const {
    return (Mode == appClient && ServerNoContextTakeOver) || (Mode == appServer && ClientNoContextTakeOver);
}

void TwynWSExtension_PerMessage_Deflate::DeflateBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) {
    // Without context the thread's shared stream does the work and the connection keeps nothing.
    // Otherwise FDefStream stays open, at the cost of its memory for each connection.
    if (OwnNoContextTakeOver())
        detail::DeflateMessage(aData, aCount, 1, OwnWindowBits(), MemLevel, nullptr, aOut);
    else
        FDefStream.Deflate(aData, aCount, 1, OwnWindowBits(), MemLevel, aOut);
}

void TwynWSExtension_PerMessage_Deflate::InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize,
                                                      TBytes& aOut) {
    const bool context = !PeerNoContextTakeOver();
    const size_t base = aOut.size();
    detail::InflateMessage(aData, aCount, context ? &FInfHistory : nullptr, aMaxSize, aOut);
    // Only this message's own output, from base on, goes into the history, and only after it was
    // inflated without error. Every compressed message must pass through here, even one whose
    // content is not wanted, because the next may refer to it.
    if (context) FInfHistory.Append(aOut.data() + base, aOut.size() - base);
}

void TwynWSExtension_PerMessage_Deflate::InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize,
                                                      std::string& aOut) {
    const bool context = !PeerNoContextTakeOver();
    const size_t base = aOut.size();
    detail::InflateMessage(aData, aCount, context ? &FInfHistory : nullptr, aMaxSize, aOut);
    if (context) FInfHistory.Append(reinterpret_cast<const uint8_t*>(aOut.data()) + base, aOut.size() - base);
}

void TwynWSExtension_PerMessage_Deflate::DeflateFrame(TStream* aStream) {
    // The input may be a view of the stream's own memory, so the result is built in a separate
    // array first. After the replacement, in must not be read again.
    detail::TStreamBytes in(aStream);
    TBytes out;
    DeflateBytes(in.Data, in.Size, out);
    ReplaceStreamContent(aStream, out);
}

void TwynWSExtension_PerMessage_Deflate::InflateFrame(TStream* aStream, int64_t aMaxSize) {
    detail::TStreamBytes in(aStream);
    TBytes out;
    InflateBytes(in.Data, in.Size, aMaxSize, out);
    ReplaceStreamContent(aStream, out);
}

// ---------------------------------------------------------------------------------------------------
// x-webkit-deflate-frame

TwynWSExtension_DeflateFrame::TwynWSExtension_DeflateFrame() {
    // A virtual call inside a constructor runs this class's version, which is the one wanted here.
    FHeaderExtension = GetName();
}

void TwynWSExtension_DeflateFrame::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSExtension_DeflateFrame*>(Source)) {
        Mode = src->Mode;
        Enabled = src->Enabled;
        FWindowBits = src->FWindowBits;
        return;
    }
    TwynWSExtension_Base::Assign(Source);
}

void TwynWSExtension_DeflateFrame::SetWindowBits(int32_t Value) {
    CheckWindowBits(Value);
    FWindowBits = Value;
}

std::string TwynWSExtension_DeflateFrame::GetName() {
    return "x-webkit-deflate-frame";
}

void TwynWSExtension_DeflateFrame::GetHeaderExtension(std::string& aText) {
    aText = kExtensionsHeader + GetName();
}

bool TwynWSExtension_DeflateFrame::DecodeExtension(const std::string& aExtension) {
    // Parameters are not read; the name must be this extension's, not one that contains it.
    return detail::SameAscii(detail::ParseExtensionElement(aExtension).Name, GetName());
}

void TwynWSExtension_DeflateFrame::DecodeHeader(uint8_t aByte) {
    FMessageCompressed = (aByte & 0x40) != 0;
}

void TwynWSExtension_DeflateFrame::EncodeHeader(uint8_t& aByte) {
    aByte |= 0x40;
}

// This extension has no setting to drop the context, so the stream is always kept between
// messages, and InflateBytes likewise always uses its history.
void TwynWSExtension_DeflateFrame::DeflateBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) {
    FDefStream.Deflate(aData, aCount, Z_DEFAULT_COMPRESSION, FWindowBits, 1, aOut);
}

void TwynWSExtension_DeflateFrame::InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize,
                                                TBytes& aOut) {
    const size_t base = aOut.size();
    detail::InflateMessage(aData, aCount, &FInfHistory, aMaxSize, aOut);
    FInfHistory.Append(aOut.data() + base, aOut.size() - base);
}

void TwynWSExtension_DeflateFrame::DeflateFrame(TStream* aStream) {
    detail::TStreamBytes in(aStream);
    TBytes out;
    DeflateBytes(in.Data, in.Size, out);
    ReplaceStreamContent(aStream, out);
}

void TwynWSExtension_DeflateFrame::InflateFrame(TStream* aStream, int64_t aMaxSize) {
    detail::TStreamBytes in(aStream);
    TBytes out;
    InflateBytes(in.Data, in.Size, aMaxSize, out);
    ReplaceStreamContent(aStream, out);
}

// ---------------------------------------------------------------------------------------------------
// The set

TwynWSExtensions::TwynWSExtensions()
    : FDeflateFrame(std::make_unique<TwynWSExtension_DeflateFrame>()),
      FPerMessage_Deflate(std::make_unique<TwynWSExtension_PerMessage_Deflate>()),
      FList(std::make_unique<TStringList>()) {}

TwynWSExtensions::~TwynWSExtensions() = default;

void TwynWSExtensions::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSExtensions*>(Source)) {
        FMode = src->FMode;
        // Each extension copies its own mode and settings. Which extension is active is not copied
        // here, so the target has to negotiate for itself.
        FDeflateFrame->Assign(src->FDeflateFrame.get());
        FPerMessage_Deflate->Assign(src->FPerMessage_Deflate.get());
        return;
    }
    TPersistent::Assign(Source);
}

// Must run before DecodeExtensions and WriteHeader. The mode here picks the negotiation path,
// while the extensions' copies decide whose window applies, so all three have to agree.
void TwynWSExtensions::SetMode(TwsApplicationMode Value) {
    FMode = Value;
    FDeflateFrame->Mode = Value;
    FPerMessage_Deflate->Mode = Value;
}

// The list is rebuilt on every call and stays owned by this object, so a reference kept from an
// earlier call sees the new content.
TStringList& TwynWSExtensions::List() {
    FList->Clear();
    if (FPerMessage_Deflate->Active) FList->Add("permessage-deflate");
    if (FDeflateFrame->Active) FList->Add("x-webkit-deflate-frame");
    return *FList;
}

void TwynWSExtensions::DecodeExtensions(const std::string& aExtensions) {
    if (FMode == appClient) {
        DecodeAnswer(aExtensions);
    } else {
        TwynDelimitedStringList parts;
        parts.SetDelimitedText(aExtensions);
        for (int i = 0; i < parts.Count(); ++i) {
            const std::string part = parts[i];
            // The first acceptable permessage-deflate offer wins. Further ones are skipped, as
            // decoding them would overwrite the settings already agreed.
            if (FPerMessage_Deflate->Enabled && !FPerMessage_Deflate->Active)
                FPerMessage_Deflate->Active = FPerMessage_Deflate->DecodeExtension(part);
            if (!FPerMessage_Deflate->Active && FDeflateFrame->Enabled)
                FDeflateFrame->Active = FDeflateFrame->DecodeExtension(part);
        }
        // permessage-deflate accepted after x-webkit-deflate-frame leaves only itself active.
        if (FPerMessage_Deflate->Active) FDeflateFrame->Active = false;
    }
    FExtensionNegotiated = Compression();
}

void TwynWSExtensions::DecodeAnswer(const std::string& aAnswer) {
    // Both extensions use RSV1, so a server agrees to one of them at most, and only as offered.
    for (const detail::TwynWSExtensionElement& element : detail::ParseExtensionList(aAnswer)) {
        const bool pmd = detail::SameAscii(element.Name, "permessage-deflate");
        const bool frame = detail::SameAscii(element.Name, FDeflateFrame->GetName());
        const bool offered = (pmd && FPerMessage_Deflate->Enabled) || (frame && FDeflateFrame->Enabled);
        if (!offered || Compression())
            throw EwynWSExtensionRefused(Format("Extension not supported %s.", {element.Name}));
        if (pmd) {
            const detail::TwynPMDElement params = detail::ParsePerMessageDeflate(element);
            // The unknown parameter is reported first if there are both kinds. Checking before
            // DecodeExtension means a refused answer changes no setting.
            const std::string& bad = !params.Unknown.empty() ? params.Unknown : params.Repeated;
            if (!bad.empty()) throw EwynWSExtensionRefused(Format("Invalid extension parameter %s.", {bad}));
        }
        // DecodeExtension takes text, so the parsed element is put together again, without spaces
        // and quotes: a quoted value "10" for server_max_window_bits comes out as
        // server_max_window_bits=10.
        std::string text = element.Name;
        for (const detail::TwynWSExtensionParam& p : element.Params)
            text += ";" + p.Name + (p.HasValue ? "=" + p.Value : "");
        if (pmd)
            FPerMessage_Deflate->Active = FPerMessage_Deflate->DecodeExtension(text);
        else
            FDeflateFrame->Active = FDeflateFrame->DecodeExtension(text);
    }
}

void TwynWSExtensions::WriteHeader(TStrings& aHeader) {
    std::string line;
    for (TwynWSExtension_Base* ext : {static_cast<TwynWSExtension_Base*>(FPerMessage_Deflate.get()),
                                      static_cast<TwynWSExtension_Base*>(FDeflateFrame.get())}) {
        // A client offers what is enabled, which may give two header lines, permessage-deflate
        // first. A server confirms only what the negotiation made active.
        if (FMode == appClient ? ext->Enabled : ext->Active) {
            ext->GetHeaderExtension(line);
            aHeader.Add(line);
        }
    }
}

// Has to run before ReadStream or ReadBytes, which go by the flag it sets.
void TwynWSExtensions::DecodeHeader(uint8_t aByte) {
    if (FPerMessage_Deflate->Active) FPerMessage_Deflate->DecodeHeader(aByte);
    if (FDeflateFrame->Active) FDeflateFrame->DecodeHeader(aByte);
}

// Marks the message as compressed whenever an extension is active, whatever its payload. Use it
// only together with WriteStream or WriteBytes, or the peer will try to inflate plain data.
void TwynWSExtensions::EncodeHeader(uint8_t& aByte) {
    if (FPerMessage_Deflate->Active) FPerMessage_Deflate->EncodeHeader(aByte);
    if (FDeflateFrame->Active) FDeflateFrame->EncodeHeader(aByte);
}

void TwynWSExtensions::ReleaseState() {
    FPerMessage_Deflate->ReleaseState();
    FDeflateFrame->ReleaseState();
}

TwynWSExtension_Base* TwynWSExtensions::Compressor() const {
    if (FPerMessage_Deflate->Active) return FPerMessage_Deflate.get();
    if (FDeflateFrame->Active) return FDeflateFrame.get();
    return nullptr;
}

// Null also when an extension is active but the current message came uncompressed. Its payload is
// then used as it is and doesn't enter the history.
TwynWSExtension_Base* TwynWSExtensions::Inflater() const {
    TwynWSExtension_Base* ext = Compressor();
    return ext != nullptr && ext->MessageCompressed() ? ext : nullptr;
}

void TwynWSExtensions::WriteStream(TStream* aStream) {
    if (aStream == nullptr) return;
    if (TwynWSExtension_Base* ext = Compressor()) ext->DeflateFrame(aStream);
}

void TwynWSExtensions::ReadStream(TStream* aStream, int64_t aMaxSize) {
    if (aStream == nullptr || aStream->Size() == 0) return;
    if (TwynWSExtension_Base* ext = Inflater()) ext->InflateFrame(aStream, aMaxSize);
}

// False means that aOut is untouched and the original bytes are to be sent. True means the
// compressed form was appended, which is one byte even for an empty message.
bool TwynWSExtensions::WriteBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) {
    TwynWSExtension_Base* ext = Compressor();
    if (ext == nullptr) return false;
    ext->DeflateBytes(aData, aCount, aOut);
    return true;
}

bool TwynWSExtensions::ReadBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize, TBytes& aOut) {
    TwynWSExtension_Base* ext = Inflater();
    if (ext == nullptr) return false;
    // An empty payload inflates to nothing, so aOut stays as it is, yet the result is true: the
    // message counts as handled.
    if (aCount > 0) ext->InflateBytes(aData, aCount, aMaxSize, aOut);
    return true;
}

} // namespace wyn
