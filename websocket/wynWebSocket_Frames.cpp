#include "websocket/wynWebSocket_Frames.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHash.h"
#include "platform/rtl/BestEffort.h"

namespace wyn {

namespace detail {

// ---------------------------------------------------------------------------------------------------
// Reasons

namespace {

struct TReasonInfo {
    TwynWSReason Reason;
    const char* Text;
    int32_t CloseCode;
};

using R = TwynWSReason;
// One row per reason, in the enumeration's order; the checks below refuse a reason without its row.
constexpr TReasonInfo kReasons[] = {
    {R::None, "", wscNormalClosure},
    {R::UnfragmentedAfterContinuation, "Unfragmented message after continuation frame with FIN",
     wscProtocolError},
    {R::TextAfterContinuation, "OpCode error, received opText after Continuation not finished",
     wscProtocolError},
    {R::BinaryAfterContinuation, "OpCode error, received opBinary after Continuation not finished",
     wscProtocolError},
    {R::InvalidOpcode, "Invalid Control OptCode", wscProtocolError},
    {R::RsvWithoutExtension, "Invalid value of RSV while no Extension Negotiated", wscProtocolError},
    {R::FragmentedControl, "Control Message must not be fragmented", wscProtocolError},
    {R::NotMasked, "Message is not masked", wscProtocolError},
    {R::ControlTooLong, "Control frames are only allowed to have payload up to and including 125 octets",
     wscProtocolError},
    {R::LengthTopBit, "Invalid payload length", wscProtocolError},
    {R::InvalidCloseLength, "Invalid Payload length for close code", wscProtocolError},
    {R::InvalidCloseCode, "Invalid close code", wscProtocolError},
    {R::InvalidUTF8, "Invalid UTF8 message", wscInvalidPayload},
    {R::TooBig, "Message too big", wscMessageTooBig},
    {R::RsvNotNegotiated, "Invalid value of RSV for the negotiated Extension", wscProtocolError},
    {R::Masked, "Message from the server is masked", wscProtocolError},
};

constexpr bool RowsInOrder() {
    for (size_t i = 0; i < std::size(kReasons); ++i)
        if (size_t(kReasons[i].Reason) != i) return false;
    return true;
}
static_assert(std::size(kReasons) == size_t(TwynWSReason::Count), "every reason has its row");
static_assert(RowsInOrder(), "the rows follow the enumeration");

const TReasonInfo& Info(TwynWSReason aReason) {
    return kReasons[size_t(aReason) < std::size(kReasons) ? size_t(aReason) : 0];
}

} // namespace

const char* ReasonText(TwynWSReason aReason) {
    return Info(aReason).Text;
}

int32_t ReasonCloseCode(TwynWSReason aReason) {
    return Info(aReason).CloseCode;
}

bool IsSendableCloseCode(int32_t aCode) {
    return (aCode >= wscNormalClosure && aCode <= wscUnsupportedData) ||
           (aCode >= wscInvalidPayload && aCode <= 1014) || (aCode >= 3000 && aCode <= 4999);
}

void CheckCloseArguments(int32_t aCode, const std::string& aReason) {
    // Refused before anything changes: the peer would fail the connection on such a frame.
    if (!IsSendableCloseCode(aCode)) throw TwynWSException(Format("Invalid close code %d", {aCode}));
    if (aReason.size() > kMaxCloseReasonBytes)
        throw TwynWSException(Format("Close reason longer than %d bytes", {int32_t(kMaxCloseReasonBytes)}));
    if (!IsValidUTF8(reinterpret_cast<const uint8_t*>(aReason.data()), aReason.size()))
        throw TwynWSException("Close reason is not UTF-8");
}

bool IsValidReceivedCloseCode(int32_t aCode) {
    return (aCode >= wscNormalClosure && aCode <= wscUnsupportedData) ||
           (aCode >= wscInvalidPayload && aCode <= wscInternalError) || (aCode >= 3000 && aCode <= 4999);
}

// ---------------------------------------------------------------------------------------------------
// Masking: whole vectors with the key rotated to the starting offset, then eight bytes at a time, bytes
// at the end. The vectors are written out by hand: the compiler's own vectorization of the word loop
// kept a stack copy of every block (two extra stores per 32 bytes, a third of the speed of memcpy).

namespace {

uint64_t Key64(const uint8_t aKey[4], size_t aOffset) {
    uint8_t rotated[8];
    for (size_t i = 0; i < 8; ++i)
        rotated[i] = aKey[(aOffset + i) & 3];
    uint64_t key;
    std::memcpy(&key, rotated, 8);
    return key;
}

#if defined(__x86_64__)
// The whole 32-byte blocks of aCount; returns how many bytes were done. Loads come before stores in
// every step, so aDest may be aSource.
__attribute__((target("avx2"))) size_t MaskBlocksAVX2(uint8_t* aDest, const uint8_t* aSource, size_t aCount,
                                                      uint64_t aKey) {
    const __m256i key = _mm256_set1_epi64x(static_cast<long long>(aKey));
    size_t i = 0;
    for (; i + 128 <= aCount; i += 128) {
        const auto* from = reinterpret_cast<const __m256i*>(aSource + i);
        const __m256i a = _mm256_loadu_si256(from), b = _mm256_loadu_si256(from + 1),
                      c = _mm256_loadu_si256(from + 2), d = _mm256_loadu_si256(from + 3);
        auto* to = reinterpret_cast<__m256i*>(aDest + i);
        _mm256_storeu_si256(to, _mm256_xor_si256(a, key));
        _mm256_storeu_si256(to + 1, _mm256_xor_si256(b, key));
        _mm256_storeu_si256(to + 2, _mm256_xor_si256(c, key));
        _mm256_storeu_si256(to + 3, _mm256_xor_si256(d, key));
    }
    for (; i + 32 <= aCount; i += 32)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(aDest + i),
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(aSource + i)), key));
    return i;
}

// The same with the vectors every x86-64 has.
size_t MaskBlocksSSE2(uint8_t* aDest, const uint8_t* aSource, size_t aCount, uint64_t aKey) {
    const __m128i key = _mm_set1_epi64x(static_cast<long long>(aKey));
    size_t i = 0;
    for (; i + 64 <= aCount; i += 64) {
        const auto* from = reinterpret_cast<const __m128i*>(aSource + i);
        const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1), c = _mm_loadu_si128(from + 2),
                      d = _mm_loadu_si128(from + 3);
        auto* to = reinterpret_cast<__m128i*>(aDest + i);
        _mm_storeu_si128(to, _mm_xor_si128(a, key));
        _mm_storeu_si128(to + 1, _mm_xor_si128(b, key));
        _mm_storeu_si128(to + 2, _mm_xor_si128(c, key));
        _mm_storeu_si128(to + 3, _mm_xor_si128(d, key));
    }
    return i;
}

size_t MaskBlocks(uint8_t* aDest, const uint8_t* aSource, size_t aCount, uint64_t aKey) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2 ? MaskBlocksAVX2(aDest, aSource, aCount, aKey) : MaskBlocksSSE2(aDest, aSource, aCount, aKey);
}
#else
size_t MaskBlocks(uint8_t*, const uint8_t*, size_t, uint64_t) {
    return 0;
}
#endif

} // namespace

void MaskCopy(uint8_t* aDest, const uint8_t* aSource, size_t aCount, const uint8_t aKey[4], size_t aOffset) {
    const uint64_t key = Key64(aKey, aOffset);
    // Blocks are multiples of eight bytes, so the key stays in step after them.
    size_t i = aCount >= 64 ? MaskBlocks(aDest, aSource, aCount, key) : 0;
    for (; i + 8 <= aCount; i += 8) {
        uint64_t w;
        std::memcpy(&w, aSource + i, 8);
        w ^= key;
        std::memcpy(aDest + i, &w, 8);
    }
    for (; i < aCount; ++i)
        aDest[i] = aSource[i] ^ aKey[(aOffset + i) & 3];
}

void MaskBytes(uint8_t* aData, size_t aCount, const uint8_t aKey[4], size_t aOffset) {
    MaskCopy(aData, aData, aCount, aKey, aOffset);
}

// ---------------------------------------------------------------------------------------------------
// UTF-8: runs of ASCII eight bytes at a time; each other sequence by its lead byte's row of the table
// of well-formed sequences (the allowed range of the second byte, then plain continuation bytes).

namespace {

struct TLead {
    uint8_t Length;    // bytes in the sequence; 0: not a lead byte
    uint8_t Low, High; // range of the second byte
};

struct TLeadTable {
    TLead Rows[256];
    constexpr TLeadTable() : Rows() {
        for (int b = 0; b < 256; ++b)
            Rows[b] = {0, 0, 0};
        for (int b = 0xC2; b <= 0xDF; ++b)
            Rows[b] = {2, 0x80, 0xBF};
        Rows[0xE0] = {3, 0xA0, 0xBF};
        for (int b = 0xE1; b <= 0xEC; ++b)
            Rows[b] = {3, 0x80, 0xBF};
        Rows[0xED] = {3, 0x80, 0x9F};
        Rows[0xEE] = {3, 0x80, 0xBF};
        Rows[0xEF] = {3, 0x80, 0xBF};
        Rows[0xF0] = {4, 0x90, 0xBF};
        for (int b = 0xF1; b <= 0xF3; ++b)
            Rows[b] = {4, 0x80, 0xBF};
        Rows[0xF4] = {4, 0x80, 0x8F};
    }
};

constexpr TLeadTable kLeads;

} // namespace

namespace {

enum class TScan { Whole, Invalid, CutShort };

// Scans aData; on CutShort aStop is the lead byte of a character that the end cuts short (the bytes
// after it are not judged here).
TScan ScanUTF8(const uint8_t* aData, size_t aCount, size_t& aStop) {
    size_t i = 0;
    while (i < aCount) {
        if (aData[i] < 0x80) {
            for (; i + 32 <= aCount; i += 32) {
                uint64_t w[4];
                std::memcpy(w, aData + i, 32);
                if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
            }
            for (; i + 8 <= aCount; i += 8) {
                uint64_t w;
                std::memcpy(&w, aData + i, 8);
                if (w & 0x8080808080808080ull) break;
            }
            while (i < aCount && aData[i] < 0x80)
                ++i;
            continue;
        }
        // Most characters past ASCII need no special second-byte range: two-byte forms and the common
        // three-byte leads (CJK lies there) take a short road.
        const uint8_t b = aData[i];
        if (b >= 0xC2 && b <= 0xDF && i + 2 <= aCount) {
            if ((aData[i + 1] & 0xC0) != 0x80) return TScan::Invalid;
            i += 2;
            continue;
        }
        if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 3 <= aCount) {
            if (((aData[i + 1] & 0xC0) != 0x80) | ((aData[i + 2] & 0xC0) != 0x80)) return TScan::Invalid;
            i += 3;
            continue;
        }
        const TLead& lead = kLeads.Rows[b];
        if (lead.Length == 0) return TScan::Invalid;
        if (i + lead.Length > aCount) {
            aStop = i;
            return TScan::CutShort;
        }
        const uint8_t second = aData[i + 1];
        if (second < lead.Low || second > lead.High) return TScan::Invalid;
        if (lead.Length >= 3 && (aData[i + 2] & 0xC0) != 0x80) return TScan::Invalid;
        if (lead.Length == 4 && (aData[i + 3] & 0xC0) != 0x80) return TScan::Invalid;
        i += lead.Length;
    }
    return TScan::Whole;
}

} // namespace

bool IsValidUTF8(const uint8_t* aData, size_t aCount) {
    size_t stop = 0;
    return ScanUTF8(aData, aCount, stop) == TScan::Whole;
}

bool TwynUTF8Validator::Feed(const uint8_t* aData, size_t aCount) {
    if (FFailed) return false;
    // One byte of the character cut short: its own range for the second byte, any continuation after.
    auto next = [this](uint8_t aByte) {
        const TLead& lead = kLeads.Rows[FLead];
        const uint8_t low = FSeen == 0 ? lead.Low : 0x80;
        const uint8_t high = FSeen == 0 ? lead.High : 0xBF;
        if (aByte < low || aByte > high) {
            FFailed = true;
            return false;
        }
        ++FSeen;
        if (--FPending == 0) FLead = FSeen = 0;
        return true;
    };
    size_t i = 0;
    for (; FPending > 0 && i < aCount; ++i)
        if (!next(aData[i])) return false;
    if (FPending > 0 || i == aCount) return true;
    size_t stop = 0;
    switch (ScanUTF8(aData + i, aCount - i, stop)) {
    case TScan::Whole:
        return true;
    case TScan::Invalid:
        FFailed = true;
        return false;
    case TScan::CutShort:
        break;
    }
    i += stop;
    FLead = aData[i];
    FPending = uint8_t(kLeads.Rows[FLead].Length - 1);
    FSeen = 0;
    for (++i; i < aCount; ++i)
        if (!next(aData[i])) return false;
    return true;
}

bool TwynUTF8Validator::Complete() const {
    return !FFailed && FPending == 0;
}

// ---------------------------------------------------------------------------------------------------
// Masking keys

void RandomMaskKey(uint8_t aKey[4]) {
    struct TPool {
        uint8_t Bytes[256];
        size_t Next = sizeof Bytes;
    };
    thread_local TPool pool;
    if (pool.Next + 4 > sizeof pool.Bytes) {
        size_t got = 0;
        while (got < sizeof pool.Bytes) {
            ssize_t n = getrandom(pool.Bytes + got, sizeof pool.Bytes - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                RaiseLastOSError();
            }
            got += size_t(n);
        }
        pool.Next = 0;
    }
    std::memcpy(aKey, pool.Bytes + pool.Next, 4);
    pool.Next += 4;
}

// ---------------------------------------------------------------------------------------------------
// Frame reader

namespace {

TOpcode OpcodeOf(uint8_t aWire) {
    switch (aWire) {
    case 0x0:
        return opContinuation;
    case 0x1:
        return opText;
    case 0x2:
        return opBinary;
    case 0x8:
        return opClose;
    case 0x9:
        return opPing;
    case 0xA:
        return opPong;
    default:
        return opNone;
    }
}

bool IsControl(TOpcode aOpCode) {
    return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
}

// Large payloads grow as they arrive; smaller ones get their room at once.
constexpr uint64_t kReserveLimit = 1 << 20;

} // namespace

size_t TwynWSFrameReader::HeaderSize(const uint8_t* aHead) {
    const uint8_t len = aHead[1] & 0x7F;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((aHead[1] & 0x80) ? 4 : 0);
}

bool TwynWSFrameReader::Fail(TwynWSReason aReason) {
    FError = aReason;
    FState = rsFailed;
    return false;
}

TwynWSReason TwynWSFrameReader::CheckFirstByte(uint8_t aByte) const {
    const TOpcode op = OpcodeOf(aByte & 0x0F);
    if (op == opNone) return TwynWSReason::InvalidOpcode;
    // RSV bits mean something only where an agreed extension gives them a meaning.
    if ((aByte & 0x70) != 0) {
        if (Rsv1 == rsv1Never) return TwynWSReason::RsvWithoutExtension;
        const bool rsv1Only = (aByte & 0x30) == 0;
        const bool mayCarry = !IsControl(op) && (op != opContinuation || Rsv1 == rsv1EveryDataFrame);
        if (!rsv1Only || !mayCarry) return TwynWSReason::RsvNotNegotiated;
    }
    if ((aByte & 0x80) == 0 && IsControl(op)) return TwynWSReason::FragmentedControl;
    return TwynWSReason::None;
}

// first byte: FIN, RSV1-3, opcode; second: MASK, 7-bit length; then 0, 2 or 8 length bytes; then the key.
bool TwynWSFrameReader::ParseHeader(const uint8_t* aHead) {
    TwynWSFrameHeader h;
    h.First = aHead[0];
    TwynWSReason first = CheckFirstByte(aHead[0]);
    if (first != TwynWSReason::None) return Fail(first);
    h.OpCode = OpcodeOf(aHead[0] & 0x0F);
    h.Fin = (aHead[0] & 0x80) != 0;
    h.Masked = (aHead[1] & 0x80) != 0;
    if (RequireMask && !h.Masked) return Fail(TwynWSReason::NotMasked);
    if (RefuseMask && h.Masked) return Fail(TwynWSReason::Masked);
    const uint8_t len7 = aHead[1] & 0x7F;
    if (IsControl(h.OpCode) && len7 > 125) return Fail(TwynWSReason::ControlTooLong);
    size_t pos = 2;
    if (len7 == 126) {
        h.Length = (uint64_t(aHead[2]) << 8) | aHead[3];
        pos = 4;
    } else if (len7 == 127) {
        // The most significant bit of a 64-bit length must be 0.
        if (aHead[2] & 0x80) return Fail(TwynWSReason::LengthTopBit);
        for (int k = 0; k < 8; ++k)
            h.Length = (h.Length << 8) | aHead[2 + k];
        pos = 10;
    } else {
        h.Length = len7;
    }
    if (h.Length > uint64_t(MaxFrameSize)) return Fail(TwynWSReason::TooBig);
    if (h.Masked) std::memcpy(h.Mask, aHead + pos, 4);
    UTF8 = nullptr;
    IntoText = false;
    if (OnHeader) {
        TwynWSReason reason = OnHeader(h);
        if (reason != TwynWSReason::None) return Fail(reason);
    }
    FHeader = h;
    FPayload.clear();
    FText.clear();
    if (h.Length > 0) {
        const size_t reserve = size_t(std::min(h.Length, kReserveLimit));
        if (IntoText)
            FText.reserve(reserve);
        else
            FPayload.reserve(reserve);
    }
    FPayloadDone = 0;
    FState = h.Length == 0 ? rsReady : rsPayload;
    return true;
}

namespace {

// Room for aTake more payload bytes at the end of aBuffer. A frame gets at most kReserveLimit before its
// bytes come; one that has filled that much gets its whole length at once, so a large payload is never
// moved while it grows (moving it would hold it twice, and a container's own doubling would leave up to
// twice the frame behind). Room not written yet is address space, not memory the process holds.
template <class TBuffer> uint8_t* GrowPayload(TBuffer& aBuffer, uint64_t aLength, size_t aTake) {
    const size_t at = aBuffer.size();
    if (at + aTake > aBuffer.capacity()) aBuffer.reserve(size_t(aLength));
    aBuffer.resize(at + aTake);
    return reinterpret_cast<uint8_t*>(aBuffer.data()) + at;
}

} // namespace

size_t TwynWSFrameReader::Feed(const uint8_t* aData, size_t aCount) {
    size_t used = 0;
    if (FState == rsHeader) {
        if (FHeadLen == 0 && aCount >= 2 && aCount >= HeaderSize(aData)) {
            // The whole header is in the input: parse it where it lies.
            used = HeaderSize(aData);
            if (!ParseHeader(aData)) return used;
        } else {
            while (used < aCount && FState == rsHeader) {
                FHead[FHeadLen++] = aData[used++];
                // The first byte is judged as soon as it is there, so a bad frame fails without more input.
                if (FHeadLen == 1) {
                    TwynWSReason reason = CheckFirstByte(FHead[0]);
                    if (reason != TwynWSReason::None) {
                        Fail(reason);
                        return used;
                    }
                    continue;
                }
                if (FHeadLen == HeaderSize(FHead)) {
                    FHeadLen = 0;
                    if (!ParseHeader(FHead)) return used;
                }
            }
            if (FState == rsHeader) return used;
        }
    }
    if (FState == rsPayload) {
        const size_t take = size_t(std::min<uint64_t>(aCount - used, FHeader.Length - FPayloadDone));
        // The one copy of the payload: unmasked straight from the input into its place.
        uint8_t* at =
            IntoText ? GrowPayload(FText, FHeader.Length, take) : GrowPayload(FPayload, FHeader.Length, take);
        if (FHeader.Masked)
            MaskCopy(at, aData + used, take, FHeader.Mask, size_t(FPayloadDone));
        else if (take > 0)
            std::memcpy(at, aData + used, take);
        used += take;
        FPayloadDone += take;
        if (UTF8 != nullptr && !UTF8->Feed(at, take)) {
            Fail(TwynWSReason::InvalidUTF8);
            return used;
        }
        if (FPayloadDone == FHeader.Length) FState = rsReady;
    }
    return used;
}

void TwynWSFrameReader::Next() {
    if (FState == rsFailed) return;
    FState = rsHeader;
    FHeadLen = 0;
    FPayloadDone = 0;
    FPayload.clear();
    FText.clear();
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Accept key

std::string ComputeWebSocketAccept(const std::string& aKey) {
    TBytes digest = TIdHashSHA1::Digest(aKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return EncodeBase64OfHex(BytesToHexText(digest));
}

// ---------------------------------------------------------------------------------------------------
// The connection's frame layer

namespace {

using detail::TwynWSReason;

uint8_t WireOpcode(TOpcode aOpCode) {
    switch (aOpCode) {
    case opText:
        return 0x1;
    case opBinary:
        return 0x2;
    case opClose:
        return 0x8;
    case opPing:
        return 0x9;
    case opPong:
        return 0xA;
    case opContinuation:
    case opNone:
        break;
    }
    return 0x0;
}

bool IsDataOpcode(TOpcode aOpCode) {
    return aOpCode == opText || aOpCode == opBinary;
}

bool SpeaksFrames(TwsTransport aTransport) {
    return aTransport == trpRFC6455 || aTransport == trpFlash || aTransport == trpRFC8441;
}

} // namespace

TwynWSConnection_Base_Indy::TwynWSConnection_Base_Indy() {
    FReader.OnHeader = [this](const detail::TwynWSFrameHeader& aHeader) { return CheckHeader(aHeader); };
}

TwynWSConnection_Base_Indy::~TwynWSConnection_Base_Indy() = default;

void TwynWSConnection_Base_Indy::NextMaskKey(uint8_t aKey[4]) {
    detail::RandomMaskKey(aKey);
}

size_t TwynWSConnection_Base_Indy::PendingPings() {
    return FQueuePingList.Count();
}

void TwynWSConnection_Base_Indy::ReleaseBuffers() {
    TwynConnectionLock hold(*this);
    TBytes().swap(FReader.Payload());
    std::string().swap(FReader.Text());
    TBytes().swap(FReadChunk);
    FWSMessage.Clear();
    TBytes().swap(FWSMessage.Payload);
    TBytes().swap(FWriteBuffer);
    TwynWSConnection_Base_HTTP2::ReleaseBuffers();
}

void TwynThreadListQueuePings::Add(const std::string& aText, TDateTime aDate) {
    std::lock_guard<std::mutex> hold(FLock);
    FPings.push_back({aDate, aText});
}

bool TwynThreadListQueuePings::Answer(const std::string& aText, bool& aInFlight) {
    std::lock_guard<std::mutex> hold(FLock);
    aInFlight = !FPings.empty();
    auto it = std::find_if(FPings.begin(), FPings.end(), [&](const TwynPing& p) { return p.Text == aText; });
    if (it == FPings.end()) return false;
    FPings.erase(it);
    return true;
}

size_t TwynThreadListQueuePings::Count() {
    std::lock_guard<std::mutex> hold(FLock);
    return FPings.size();
}

// --- Reading

TwynWSReason TwynWSConnection_Base_Indy::CheckHeader(const detail::TwynWSFrameHeader& aHeader) {
    if (aHeader.OpCode == opClose || aHeader.OpCode == opPing || aHeader.OpCode == opPong)
        return TwynWSReason::None;
    if (aHeader.OpCode == opContinuation) {
        if (!FWSMessage.Open()) return TwynWSReason::UnfragmentedAfterContinuation;
    } else if (FWSMessage.Open()) {
        return aHeader.OpCode == opText ? TwynWSReason::TextAfterContinuation
                                        : TwynWSReason::BinaryAfterContinuation;
    }
    // The message so far plus this frame: nothing is buffered past the limit.
    if (FWSMessage.Payload.size() + aHeader.Length > uint64_t(MaxMessageSize)) return TwynWSReason::TooBig;
    // Text is checked as it comes wherever the message is delivered whole (a message handed out only in
    // fragments is not); compressed bytes wait until they inflate.
    if (aHeader.OpCode != opContinuation) {
        FCheckingText = ValidateUTF8 && aHeader.OpCode == opText && FragmentedMessages != frgOnlyFragmented;
        FUTF8.Reset();
    }
    const bool compressed = (aHeader.First & 0x40) != 0 || FWSMessage.Compressed;
    if (FCheckingText && !compressed) FReader.UTF8 = &FUTF8;
    // A text that is a whole message in one frame, delivered whole: its payload is the message's string.
    FReader.IntoText =
        aHeader.OpCode == opText && aHeader.Fin && !compressed && FragmentedMessages == frgOnlyBuffer;
    return TwynWSReason::None;
}

void TwynWSConnection_Base_Indy::ReadFrame(bool aRequireMask) {
    if (FReader.Error() != TwynWSReason::None) return;
    // A server requires masked frames; a client refuses them.
    FReader.RequireMask = aRequireMask;
    FReader.RefuseMask = !aRequireMask;
    FReader.Rsv1 = Extensions().PerMessage_Deflate().Active ? detail::TwynWSFrameReader::rsv1FirstFrame
                   : Extensions().DeflateFrame().Active     ? detail::TwynWSFrameReader::rsv1EveryDataFrame
                                                            : detail::TwynWSFrameReader::rsv1Never;
    FReader.MaxFrameSize = MaxMessageSize;
    const int64_t waiting = GetInputBufferSize();
    if (waiting <= 0) return;
    size_t budget = size_t(std::min<int64_t>(waiting, FReadBufferSize));
    if (ReadsInPlace()) {
        // The bytes are read where the transport keeps them, one frame at a time; each frame is handled
        // once its bytes are let go.
        while (budget > 0) {
            const size_t used = ReadInPlace(budget, &FeedInPlace, &FReader);
            budget -= std::min(used, budget);
            if (FReader.Error() != TwynWSReason::None) {
                Fail(FReader.Error());
                return;
            }
            if (FReader.Ready()) {
                if (!FrameDone()) return;
            } else if (used == 0) {
                break;
            }
        }
        return;
    }
    FReadChunk.clear();
    ReadBytes(FReadChunk, int32_t(budget));
    size_t pos = 0;
    while (pos < FReadChunk.size()) {
        pos += FReader.Feed(FReadChunk.data() + pos, FReadChunk.size() - pos);
        if (FReader.Error() != TwynWSReason::None) {
            Fail(FReader.Error());
            return;
        }
        if (FReader.Ready() && !FrameDone()) return;
    }
    // A header-only frame completed by the last byte.
    if (FReader.Ready()) FrameDone();
}

size_t TwynWSConnection_Base_Indy::FeedInPlace(void* aReader, const uint8_t* aData, size_t aCount) {
    auto& reader = *static_cast<detail::TwynWSFrameReader*>(aReader);
    size_t used = 0;
    while (used < aCount && !reader.Ready() && reader.Error() == TwynWSReason::None)
        used += reader.Feed(aData + used, aCount - used);
    return used;
}

bool TwynWSConnection_Base_Indy::FrameDone() {
    HandleFrame();
    FReader.Next();
    return !Disconnected();
}

void TwynWSConnection_Base_Indy::Fail(TwynWSReason aReason) {
    // A peer that broke the protocol is told why, whoever asked for clean disconnects.
    SetCloseCode(detail::ReasonCloseCode(aReason));
    DoDisconnect(detail::ReasonText(aReason), detail::ReasonCloseCode(aReason), true);
}

template <class F> bool TwynWSConnection_Base_Indy::Inflating(F&& aInflate) {
    std::string failure;
    bool tooBig = false;
    {
        TwynConnectionLock hold(*this);
        try {
            aInflate();
        } catch (const EwynWSMessageTooBig&) {
            tooBig = true;
        } catch (const Exception& e) {
            failure = Format("Error Inflating Frame: %s", {e.Message()});
        }
    }
    // Reported outside the lock: the close goes through the writers.
    if (tooBig) {
        Fail(TwynWSReason::TooBig);
        return false;
    }
    if (!failure.empty()) {
        // What does not inflate is not the data the message claims to be.
        SetCloseCode(wscInvalidPayload);
        DoDisconnect(failure.c_str(), wscInvalidPayload, true);
        return false;
    }
    return true;
}

bool TwynWSConnection_Base_Indy::Inflate(TwynWSExtension_Base& aExtension, TBytes& aData, int64_t aLimit) {
    TBytes plain;
    if (!Inflating([&] {
            if (!aData.empty()) aExtension.InflateBytes(aData.data(), aData.size(), aLimit, plain);
        }))
        return false;
    aData.swap(plain);
    return true;
}

void TwynWSConnection_Base_Indy::HandleFrame() {
    const detail::TwynWSFrameHeader& h = FReader.Header();
    TBytes& payload = FReader.Payload();
    SetCloseCode(0);
    CloseReason.clear();
    if (h.OpCode == opClose || h.OpCode == opPing || h.OpCode == opPong) {
        HandleControl(h, payload);
        return;
    }
    TwynWSMsg& m = FWSMessage;
    if (h.OpCode != opContinuation) {
        m.OpCode = h.OpCode;
        Extensions().DecodeHeader(h.First);
        m.Compressed = Extensions().PerMessage_Deflate().Active && Extensions().Inflater() != nullptr;
    }
    if (FReader.IntoText) {
        // A whole text in one frame, checked as it came: its payload is the text.
        std::string text = std::move(FReader.Text());
        m.Clear();
        if (FCheckingText && !FUTF8.Complete()) {
            Fail(TwynWSReason::InvalidUTF8);
            return;
        }
        DoLogRecvMessage(opText, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        DoMessageEvent(std::move(text));
        return;
    }
    // x-webkit-deflate-frame compresses frame by frame: each marked frame inflates on its own.
    if (Extensions().DeflateFrame().Active && (h.First & 0x40) != 0) {
        if (!Inflate(Extensions().DeflateFrame(), payload, MaxMessageSize - int64_t(m.Payload.size())))
            return;
        if (FCheckingText && !FUTF8.Feed(payload.data(), payload.size())) {
            m.Clear();
            Fail(TwynWSReason::InvalidUTF8);
            return;
        }
    }
    // The last frame may not end inside a character (a message compressed as a whole is checked once
    // inflated).
    if (h.Fin && FCheckingText && !m.Compressed && !FUTF8.Complete()) {
        m.Clear();
        Fail(TwynWSReason::InvalidUTF8);
        return;
    }
    // A message's first frame becomes its buffer as it is.
    if (m.Payload.empty()) {
        m.Payload.swap(payload);
    } else {
        m.Payload.insert(m.Payload.end(), payload.begin(), payload.end());
        // A large frame's buffer would stay beside the message it was copied into.
        if (payload.capacity() > (size_t(1) << 20)) TBytes().swap(payload);
    }

    // A compressed message can only be inflated whole, so it is delivered whole.
    const TwsFragmentedMessages mode = m.Compressed ? frgOnlyBuffer : FragmentedMessages;
    if (mode != frgOnlyBuffer) {
        TBytesStream fragment(mode == frgOnlyFragmented ? std::move(m.Payload) : m.Payload);
        DoFragmentedEvent(&fragment, m.OpCode, !h.Fin);
        if (mode == frgOnlyFragmented) {
            m.Payload.clear();
            if (h.Fin) m.Clear();
            return;
        }
    }
    if (h.Fin) DeliverMessage();
}

void TwynWSConnection_Base_Indy::DeliverMessage() {
    const TOpcode op = FWSMessage.OpCode;
    const bool compressed = FWSMessage.Compressed;
    TBytes message;
    message.swap(FWSMessage.Payload);
    FWSMessage.Clear();
    if (compressed && op == opText) {
        // Inflated straight from the gathered payload into the text the event gets, and only now checked.
        std::string text;
        if (!Inflating([&] {
                if (!message.empty())
                    Extensions().PerMessage_Deflate().InflateBytes(message.data(), message.size(),
                                                                   MaxMessageSize, text);
            }))
            return;
        TBytes().swap(message);
        DoLogRecvMessage(op, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (ValidateUTF8 &&
            !detail::IsValidUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
            Fail(TwynWSReason::InvalidUTF8);
            return;
        }
        DoMessageEvent(std::move(text));
        return;
    }
    if (compressed && !Inflate(Extensions().PerMessage_Deflate(), message, MaxMessageSize)) return;
    DoLogRecvMessage(op, message.data(), message.size());
    if (op == opText) {
        // A text in fragments, checked as it arrived. The text replaces the bytes before anyone sees it: one
        // copy of the message at a time after this.
        std::string text(message.begin(), message.end());
        TBytes().swap(message);
        DoMessageEvent(std::move(text));
    } else {
        TBytesStream stream(std::move(message));
        DoBinaryEvent(&stream);
    }
}

void TwynWSConnection_Base_Indy::HandleControl(const detail::TwynWSFrameHeader& aHeader, TBytes& aPayload) {
    switch (aHeader.OpCode) {
    case opPing:
        WriteFrame(opPong, false, false, aPayload.data(), aPayload.size());
        break;
    case opPong: {
        // A pong the peer volunteers while no ping waits is a one-way heartbeat and counts as a sign of
        // life. One that answers none of the pings in flight is passed over entirely, so the heartbeat
        // still waits for the true answer.
        const std::string text(aPayload.begin(), aPayload.end());
        bool inFlight = false;
        const bool answered = FQueuePingList.Answer(text, inFlight);
        if (answered || !inFlight) SetLastPong(Now());
        if (answered) SetPong(text);
        break;
    }
    case opClose: {
        if (aPayload.size() == 1) {
            Fail(TwynWSReason::InvalidCloseLength);
            return;
        }
        if (aPayload.size() >= 2) {
            const int32_t code = (int32_t(aPayload[0]) << 8) | aPayload[1];
            if (!detail::IsValidReceivedCloseCode(code)) {
                Fail(TwynWSReason::InvalidCloseCode);
                return;
            }
            // A close reason is text whatever ValidateUTF8 says.
            if (!detail::IsValidUTF8(aPayload.data() + 2, aPayload.size() - 2)) {
                Fail(TwynWSReason::InvalidUTF8);
                return;
            }
            SetCloseCode(code);
            CloseReason.assign(aPayload.begin() + 2, aPayload.end());
        }
        // Every close is answered, whoever asked for clean disconnects: with the peer's own code, as a
        // close that echoes it (a close without one is answered with 1000).
        const int32_t received = CloseCode();
        DoDisconnect(nullptr, aPayload.size() >= 2 ? received : wscNormalClosure, true);
        if (received != 0) SetCloseCode(received);
        break;
    }
    default:
        break;
    }
}

// --- Writing

void TwynWSConnection_Base_Indy::WriteFrame(TOpcode aOpCode, bool aNotFinal, bool aRsv1,
                                            const uint8_t* aPayload, size_t aCount) {
    TwynConnectionLock hold(*this);
    // A disconnect marks the connection first and closes the socket after it has had the main lock
    // once: a frame that gets the lock after that would send on a descriptor being closed. Only the
    // close frame itself still goes out.
    if (aOpCode != opClose && Disconnected()) return;
    uint8_t head[14];
    size_t headLen = 2;
    head[0] = uint8_t(WireOpcode(aOpCode) | (aNotFinal ? 0 : 0x80) | (aRsv1 ? 0x40 : 0));
    const uint8_t maskBit = Masked ? 0x80 : 0;
    if (aCount < 126) {
        head[1] = uint8_t(maskBit | aCount);
    } else if (aCount < 65536) {
        head[1] = uint8_t(maskBit | 126);
        head[2] = uint8_t(aCount >> 8);
        head[3] = uint8_t(aCount);
        headLen = 4;
    } else {
        head[1] = uint8_t(maskBit | 127);
        for (int k = 0; k < 8; ++k)
            head[2 + k] = uint8_t(uint64_t(aCount) >> (56 - 8 * k));
        headLen = 10;
    }
    uint8_t key[4] = {};
    if (Masked) {
        NextMaskKey(key);
        std::memcpy(head + headLen, key, 4);
        headLen += 4;
    }
    FWriteBuffer.resize(headLen + aCount);
    std::memcpy(FWriteBuffer.data(), head, headLen);
    if (Masked)
        detail::MaskCopy(FWriteBuffer.data() + headLen, aPayload, aCount, key);
    else if (aCount > 0)
        std::memcpy(FWriteBuffer.data() + headLen, aPayload, aCount);
    try {
        WriteCollected([&] { WriteBytes(FWriteBuffer); });
    } catch (const EIdSocketError& e) {
        // Network reset, connection aborted, connection reset: the peer is gone.
        if (e.LastError() == 10052 || e.LastError() == 10053 || e.LastError() == 10054) SetDisconnected(true);
        throw TwynWSException(Format("Error writing message %s.", {e.Message()}));
    } catch (const TwynWSException&) {
        throw;
    } catch (const Exception& e) {
        throw TwynWSException(Format("Error writing message %s.", {e.Message()}));
    }
}

void TwynWSConnection_Base_Indy::WritePieces(const uint8_t* aData, size_t aCount, TOpcode aOpCode,
                                             bool aContinuing, size_t aSize, bool aRsv1) {
    // All pieces of one message in one hold: another writer's frames never land between them.
    TwynConnectionLock hold(*this);
    size_t pos = 0;
    bool first = true;
    do {
        const size_t piece = std::min(aSize, aCount - pos);
        const bool last = pos + piece >= aCount;
        const bool opening = first && !aContinuing;
        WriteFrame(opening ? aOpCode : opContinuation, !last, opening && aRsv1, aData + pos, piece);
        pos += piece;
        first = false;
    } while (pos < aCount);
}

void TwynWSConnection_Base_Indy::WriteDeflatedPieces(const uint8_t* aData, size_t aCount, TOpcode aOpCode,
                                                     bool aContinuing, size_t aSize) {
    // x-webkit-deflate-frame: each piece compressed on its own and marked, as its reader inflates them.
    TwynConnectionLock hold(*this);
    TBytes packed;
    size_t pos = 0;
    bool first = true;
    do {
        const size_t piece = std::min(aSize, aCount - pos);
        const bool last = pos + piece >= aCount;
        packed.clear();
        try {
            Extensions().DeflateFrame().DeflateBytes(aData + pos, piece, packed);
        } catch (const Exception& e) {
            throw TwynWSException(Format("Error Deflating Frame: %s", {e.Message()}));
        }
        WriteFrame(first && !aContinuing ? aOpCode : opContinuation, !last, true, packed.data(),
                   packed.size());
        pos += piece;
        first = false;
    } while (pos < aCount);
}

void TwynWSConnection_Base_Indy::WriteCompressed(const uint8_t* aData, size_t aCount, TOpcode aOpCode,
                                                 size_t aPieceSize) {
    // Compressing and writing in one hold keeps the deflate context in sending order. A message is
    // compressed whole, then cut: a peer can only inflate it as one.
    TwynConnectionLock hold(*this);
    TBytes packed;
    try {
        Extensions().WriteBytes(aData, aCount, packed);
    } catch (const Exception& e) {
        throw TwynWSException(Format("Error Deflating Frame: %s", {e.Message()}));
    }
    if (aPieceSize == 0)
        WriteFrame(aOpCode, false, true, packed.data(), packed.size());
    else
        WritePieces(packed.data(), packed.size(), aOpCode, false, aPieceSize, true);
}

void TwynWSConnection_Base_Indy::WriteTextFrame(const std::string& aText, TOpcode aOpCode, bool aNotFinal) {
    const auto* data = reinterpret_cast<const uint8_t*>(aText.data());
    if (!aNotFinal && IsDataOpcode(aOpCode) && Compressing()) {
        WriteCompressed(data, aText.size(), aOpCode, 0);
    } else {
        WriteFrame(aOpCode, aNotFinal, false, data, aText.size());
    }
    DoLogSentText(aOpCode, aText);
}

void TwynWSConnection_Base_Indy::WriteStreamFrame(TStream* aStream, TOpcode aOpCode, bool aNotFinal,
                                                  bool aCompressed) {
    detail::TStreamBytes view(aStream);
    if (!aCompressed && !aNotFinal && IsDataOpcode(aOpCode) && Compressing()) {
        WriteCompressed(view.Data, view.Size, aOpCode, 0);
    } else {
        WriteFrame(aOpCode, aNotFinal, aCompressed && IsDataOpcode(aOpCode), view.Data, view.Size);
    }
    DoLogSentStream(aOpCode, view.Data, view.Size);
}

void TwynWSConnection_Base_Indy::WriteTextFragments(const std::string& aText, TOpcode aOpCode,
                                                    bool aContinuing, int32_t aSize) {
    const auto* data = reinterpret_cast<const uint8_t*>(aText.data());
    const size_t size = size_t(std::max(aSize, 1));
    if (IsDataOpcode(aOpCode) && Extensions().DeflateFrame().Active) {
        WriteDeflatedPieces(data, aText.size(), aOpCode, aContinuing, size);
    } else if (!aContinuing && IsDataOpcode(aOpCode) && Compressing()) {
        WriteCompressed(data, aText.size(), aOpCode, size);
    } else {
        WritePieces(data, aText.size(), aOpCode, aContinuing, size, false);
    }
    DoLogSentText(aOpCode, aText);
}

void TwynWSConnection_Base_Indy::WriteStreamFragments(TStream* aStream, TOpcode aOpCode, bool aContinuing,
                                                      int32_t aSize, bool aCompressed) {
    detail::TStreamBytes view(aStream);
    const size_t size = size_t(std::max(aSize, 1));
    if (IsDataOpcode(aOpCode) && Extensions().DeflateFrame().Active) {
        // A message compressed already is one unit for a reader that inflates frame by frame.
        if (aCompressed)
            WriteFrame(aContinuing ? opContinuation : aOpCode, false, true, view.Data, view.Size);
        else
            WriteDeflatedPieces(view.Data, view.Size, aOpCode, aContinuing, size);
    } else if (!aCompressed && !aContinuing && IsDataOpcode(aOpCode) && Compressing()) {
        WriteCompressed(view.Data, view.Size, aOpCode, size);
    } else {
        WritePieces(view.Data, view.Size, aOpCode, aContinuing, size, aCompressed && !aContinuing);
    }
    DoLogSentStream(aOpCode, view.Data, view.Size);
}

void TwynWSConnection_Base_Indy::DoWriteData(const std::string& aText, int32_t aSize,
                                             TwsStreaming aStreaming) {
    // No data frame may follow the close frame.
    if (!Enabled() || Specification != spRFC6455 || FCloseSent.load()) return;
    const bool cut = aSize > 0 && aText.size() > size_t(aSize);
    switch (aStreaming) {
    case stmNone:
        if (cut)
            WriteTextFragments(aText, opText, false, aSize);
        else
            WriteTextFrame(aText, opText, false);
        break;
    case stmFirst:
        WriteTextFrame(aText, opText, true);
        break;
    case stmContinue:
        WriteTextFrame(aText, opContinuation, true);
        break;
    case stmLast:
        WriteTextFrame(aText, opContinuation, false);
        break;
    case stmContinueAndLast:
        if (cut)
            WriteTextFragments(aText, opText, true, aSize);
        else
            WriteTextFrame(aText, opContinuation, false);
        break;
    }
}

void TwynWSConnection_Base_Indy::DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming,
                                             bool aCompressed) {
    if (!Enabled() || Specification != spRFC6455 || FCloseSent.load()) return;
    const bool cut = aSize > 0 && aStream != nullptr && int64_t(aSize) < aStream->Size();
    switch (aStreaming) {
    case stmNone:
        if (cut)
            WriteStreamFragments(aStream, opBinary, false, aSize, aCompressed);
        else
            WriteStreamFrame(aStream, opBinary, false, aCompressed);
        break;
    case stmFirst:
        WriteStreamFrame(aStream, opBinary, true);
        break;
    case stmContinue:
        WriteStreamFrame(aStream, opContinuation, true);
        break;
    case stmLast:
        WriteStreamFrame(aStream, opContinuation, false);
        break;
    case stmContinueAndLast:
        if (cut)
            WriteStreamFragments(aStream, opBinary, true, aSize);
        else
            WriteStreamFrame(aStream, opContinuation, false);
        break;
    }
}

void TwynWSConnection_Base_Indy::DoPing(const std::string& aText) {
    TwynWSConnection::DoPing(aText);
    if (!SpeaksFrames(Transport())) return;
    FQueuePingList.Add(aText, Now());
    WriteFrame(opPing, false, false, reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// --- Closing

void TwynWSConnection_Base_Indy::Close() {
    Close(wscNormalClosure);
}

void TwynWSConnection_Base_Indy::Close(int32_t aCloseCode) {
    Close(aCloseCode, {});
}

void TwynWSConnection_Base_Indy::Close(int32_t aCloseCode, const std::string& aReason) {
    detail::CheckCloseArguments(aCloseCode, aReason);
    if (SpeaksFrames(Transport())) {
        // The socket stays for the peer's answer; the wait is bounded by CloseTimeout.
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t unset = 0;
        FCloseDeadline.compare_exchange_strong(unset, now + std::max<int32_t>(CloseTimeout, 0));
        WriteCloseFrame(aCloseCode, aReason);
        return;
    }
    SetDisconnected(true);
    if (Transport() == trpHTTP2)
        DoHTTP2GoAway(GoAwayCodeOfClose(aCloseCode), "");
    else
        DoDisconnect(nullptr, aCloseCode);
}

bool TwynWSConnection_Base_Indy::DropIfCloseTimedOut() {
    const int64_t deadline = FCloseDeadline.load();
    if (deadline == 0 || Disconnected() || FDoDisconnect.load()) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now < deadline) return false;
    SetCloseCode(wscAbnormalClosure);
    CloseReason.clear();
    DisconnectHook();
    return true;
}

void TwynWSConnection_Base_Indy::SendCloseNotice(int32_t aCloseCode) {
    SetDisconnected(true);
    ClearInputBuffer();
    if (!SpeaksFrames(Transport())) return;
    WriteCloseFrame(aCloseCode, {});
}

void TwynWSConnection_Base_Indy::WriteCloseFrame(int32_t aCloseCode, const std::string& aReason) {
    // One close frame per connection.
    if (FCloseSent.exchange(true)) return;
    // A negative code: a close frame without a payload.
    TBytes payload{uint8_t(aCloseCode >> 8), uint8_t(aCloseCode)};
    if (aCloseCode >= 0) payload.insert(payload.end(), aReason.begin(), aReason.end());
    WriteFrame(opClose, false, false, payload.data(), aCloseCode < 0 ? 0 : payload.size());
}

void TwynWSConnection_Base_Indy::Disconnect() {
    Disconnect(wscNormalClosure);
}

void TwynWSConnection_Base_Indy::Disconnect(int32_t aCloseCode) {
    // The code may go out in the close notice: refused as Close refuses it, before anything happens.
    detail::CheckCloseArguments(aCloseCode, {});
    SetDisconnected(true);
    DoDisconnect(nullptr, aCloseCode);
}

void TwynWSConnection_Base_Indy::DoDisconnect(const char* aMessage, int32_t aCloseCode, bool aNotifyPeer) {
    if (FDoDisconnect.load()) return;
    if (!Disconnected() && !HasSocket()) return;
    FDoDisconnect = true;
    SetDisconnected(true);
    if (CleanDisconnect || aNotifyPeer) {
        RunTeardownStep([&] { SendCloseNotice(aCloseCode); });
    }
    // A connection on an HTTP/2 stream: its stream ends (an event stream's, or a WebSocket's after its
    // closing handshake, with END_STREAM; else reset); the HTTP/2 connection lives on.
    RunTeardownStep([&] { EndRFC8441Stream(!CloseSent() && Transport() != trpSSE); });
    try {
        DisconnectPeer(false);
    } catch (const EIdSilentException&) {
        if (RaiseDisconnectExceptions) throw;
    }
    if (aMessage != nullptr && RaiseDisconnectExceptions) throw TwynWSException(aMessage);
}

void TwynWSConnection_Base_Indy::DisconnectHook() {
    TwynWSConnection_Base_HTTP2::DisconnectHook();
    if (FDoDisconnect.load() || Disconnected()) {
        SetDisconnected(true);
        return;
    }
    FDoDisconnect = true;
    SetDisconnected(true);
    DisconnectPeer(true);
}

} // namespace wyn
