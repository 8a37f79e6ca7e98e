// Header compression for HTTP/2: a resumable decoder that turns header blocks into name=value lines and
// an encoder that turns header lists into blocks, each keeping its dynamic table. Names and values are
// octets, passed through unchanged and sized in octets.
//
// Every decoding error raises TwynHTTP2Exception COMPRESSION_ERROR (GOAWAY) with the reason of its
// THPackError and that reason's text. After any decoding error the decoder refuses every
// later block with the same error: its table no longer matches the peer's. The encoder raises nothing.
// One object is driven by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http2/wynHTTP2_Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"

namespace wyn {

enum TwynHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

enum TwynHPackDecoderTaskType {
    hpttNone,
    hpttStartReadInt,
    hpttContReadInt,
    hpttStartReadString,
    hpttContReadString,
    hpttHandleFullyIndexed,
    hpttHandleNameIndexed,
    hpttHandleNoneIndexed,
    hpttHandleTableUpdate
};

struct TwynHTTP2_TableEntry {
    std::string Name;
    std::string Value;
    bool Sensitive = false;

    size_t NameLength() const { return Name.size(); }
    size_t ValueLength() const { return Value.size(); }
    // What the entry costs in a dynamic table.
    size_t Size() const { return Name.size() + Value.size() + 32; }
};

// A node of the Huffman code tree: where an inner node's 0 and 1 bits lead (positions in the tree's
// array of nodes, which holds them all; -1 where no code goes on), and a leaf's symbol (0-255 an
// octet, 256 EOS; -1 for an inner node).
struct TwynHTTP2_Huffman_TreeNode {
    int16_t Child0 = -1;
    int16_t Child1 = -1;
    int16_t Value = -1;
};

namespace detail {

// One reason per decoding rule; HPackErrorText gives its fixed text.
enum THPackError {
    hpeNone,
    hpeInvalidInteger,
    hpeStringTooLong,
    hpeInvalidHuffmanCode,
    hpeHuffmanEOS,
    hpePaddingTooLong,
    hpeInvalidPadding,
    hpeIndexNotFound,
    hpeTableUpdateNotAllowed,
    hpeTableSizeLimitExceeded,
    hpeEmptyName,
    hpeHeaderListTooLarge,
    hpeBlockEndsInsideField
};

// The HTTP/2 reason of a decoding rule, and its text.
TH2Error HPackReason(THPackError AError);
std::string HPackErrorText(THPackError AError);
// Raises TwynHTTP2Exception COMPRESSION_ERROR (GOAWAY) with the reason.
[[noreturn]] void RaiseHPackError(THPackError AError);

// The decoded header list stops at this many octets (name + value + 32 per field) unless a smaller
// MaxHeaderListSize is set: a block referencing a large entry again and again stays cheap to send.
constexpr uint32_t kHPackDefaultHeaderListBound = 64 * 1024;
constexpr int32_t kHPackMaxInt = 2147483647;

// Static table, index 1 to 61.
constexpr int kHPackStaticTableLength = 61;
std::string_view HPackStaticName(int aIndex);
std::string_view HPackStaticValue(int aIndex);

// Huffman coding of RFC 7541. The decoder is a state machine over octets whose tables the
// compiler builds from the code tree of the code table; it resumes across calls.
size_t HuffmanEncodedLength(std::string_view aText);
// Writes exactly HuffmanEncodedLength(aText) octets, the last padded with 1 bits.
uint8_t* HuffmanEncode(std::string_view aText, uint8_t* aOut);

struct THuffmanDecoder {
    uint8_t State = 0; // a node of the code tree; 0 is the root
    // Appends the symbols of the octets to aOut; hpeNone or the first error.
    THPackError Decode(const uint8_t* aData, size_t aLength, std::string& aOut);
    // The end of the string: the bits after the last symbol must be at most 7 ones.
    THPackError Finish() const;
};

// Integer representation with an N-bit prefix. Returns the octets written (at most 6).
size_t EncodeInteger(uint32_t aValue, int aPrefixBits, uint8_t aFirstOctetFlags, uint8_t* aOut);

// The dynamic table: a ring of entries, newest first, bounded in octets.
class TwynHTTP2_DynamicTable {
public:
    struct TEntry {
        std::string Name;
        std::string Value;
        size_t Size() const { return Name.size() + Value.size() + 32; }
    };

    size_t MaxTableSize() const { return FMaxTableSize; }
    // Evicts from the oldest end until the entries fit.
    void SetMaxTableSize(size_t aValue);
    size_t UsedSize() const { return FUsedSize; }
    size_t Count() const { return FCount; }
    // 0 is the newest entry.
    const TEntry& Entry(size_t aIndex) const { return FRing[(FHead + aIndex) & (FRing.size() - 1)]; }
    // Evicts until the entry fits and puts it in front, taking the strings' contents (they come back
    // empty); an entry larger than the maximum empties the table and is not kept (the strings stay).
    // Returns the entry kept, or null.
    const TEntry* Add(std::string& aName, std::string& aValue);
    // The same from copies of the octets.
    const TEntry* AddCopy(std::string_view aName, std::string_view aValue);
    void Clear();

private:
    void EvictTo(size_t aLimit);
    void Grow();

    static constexpr size_t kKeptCapacity = 256;
    std::vector<TEntry> FRing; // size a power of two (or 0)
    size_t FHead = 0;          // index of the newest entry
    size_t FCount = 0;
    size_t FUsedSize = 0;
    size_t FMaxTableSize = 4096;
};

// The static table and one dynamic table under one index space: 1-61 static, 62 the newest dynamic.
class TwynHTTP2_HeaderTable {
public:
    // False when the index is in neither table.
    bool Get(uint32_t aIndex, std::string_view& aName, std::string_view& aValue) const;
    // The encoder's match: a full match (static first, then dynamic), else the first name match
    // (static, then dynamic); 0 when none. aFull tells which.
    uint32_t Find(std::string_view aName, std::string_view aValue, bool& aFull) const;

    TwynHTTP2_DynamicTable& Dynamic() { return FDynamic; }
    const TwynHTTP2_DynamicTable& Dynamic() const { return FDynamic; }
    size_t MaxDynamicTableSize() const { return FDynamic.MaxTableSize(); }
    size_t UsedDynamicTableSize() const { return FDynamic.UsedSize(); }
    size_t DynamicTableLength() const { return FDynamic.Count(); }

private:
    TwynHTTP2_DynamicTable FDynamic;
};

} // namespace detail

class TwynHTTP2_HPACK : public TObject {
public:
    // A field as the decoder hands it on; the views stay valid until the next field.
    using TFieldEvent = std::function<void(std::string_view aName, std::string_view aValue, bool aSensitive)>;

    TwynHTTP2_HPACK();
    ~TwynHTTP2_HPACK() override;

    // --- Settings.
    // The dynamic table's maximum; setting a new value also schedules a size update for the next
    // encoded block.
    int32_t DynamicTableSize() const { return int32_t(FTable.MaxDynamicTableSize()); }
    void SetDynamicTableSize(int32_t Value);
    // The bound for size updates received, and what the builder grows the table back to. Lowering it
    // below DynamicTableSize lowers DynamicTableSize with it, so the peer hears of it with the next block.
    int32_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
    void SetDynamicTableSizeLimit(int32_t Value);
    int32_t DynamicTableLength() const { return int32_t(FTable.DynamicTableLength()); }
    int32_t DynamicTableUsedSize() const { return int32_t(FTable.UsedDynamicTableSize()); }
    TwynHPackHuffmanStrategy HuffmanStrategy() const { return FHuffmanStrategy; }
    void SetHuffmanStrategy(TwynHPackHuffmanStrategy Value) { FHuffmanStrategy = Value; }
    // Longest string literal the decoder accepts (encoded octets).
    int32_t MaxStringLength() const { return FMaxStringLength; }
    void SetMaxStringLength(int32_t Value) { FMaxStringLength = Value; }
    // The local header-list limit; below its default it bounds a decoded list, otherwise 64 KiB does.
    int32_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
    void SetMaxHeaderListSize(int32_t Value) { FMaxHeaderListSize = Value; }
    uint32_t HeaderListBound() const;
    // A decoded list past HeaderListBound fails the block (COMPRESSION_ERROR) unless this is set: the
    // fields past it are then decoded, so that the table stays in step with the peer's, but not
    // delivered, and HeaderListPassedBound tells so until the next block begins.
    bool DropFieldsPastBound = false;
    bool HeaderListPassedBound() const { return FHeaderListPassedBound; }

    // The dynamic table, for inspection (0 is the newest entry).
    const detail::TwynHTTP2_DynamicTable& DynamicTable() const { return FTable.Dynamic(); }

    // --- Primitives.
    virtual TBytes EncodeInteger(uint32_t aValue, int aPrefixBits);
    virtual TBytes EncodeString(std::string_view aText, TwynHPackHuffmanStrategy aStrategy);
    // Decode a whole integer or string at aPosition (advanced past it); a buffer that ends inside it
    // raises the block-ends error.
    virtual uint32_t DecodeInteger(int aPrefixBits, const TBytes& aBuffer, size_t& aPosition);
    virtual std::string DecodeString(const TBytes& aBuffer, size_t& aPosition);

    // --- Decoding.
    // Decodes one field from aOffset, continuing an unfinished one; returns the octets consumed. When
    // the buffer ends inside the field, LastFieldComplete is false and the next call goes on.
    int32_t Decode(const TBytes& aBuffer, int32_t aOffset);
    bool LastFieldComplete() const { return FTaskIndex < 0 && FLastFieldComplete; }
    const TwynHTTP2_TableEntry& LastField() const { return FLastField; }
    int32_t LastFieldSize() const { return int32_t(FLastField.Size()); }
    // Clears aHeaders and decodes the block aBuffer[aOffset, aLength): aLength is an end position.
    // Adds one line name=value per field.
    void Decode(const TBytes& aBuffer, int32_t aOffset, TStrings& aHeaders, int32_t aLength);
    // The same for a block in pieces: BeginBlock, any number of DecodePiece, EndBlock (which raises when
    // the block ended inside a field).
    void BeginBlock();
    void DecodePiece(const uint8_t* aData, size_t aLength, const TFieldEvent& aOnField);
    void EndBlock();
    // A whole block to a callback.
    void DecodeBlock(const uint8_t* aData, size_t aLength, const TFieldEvent& aOnField);

    // --- Encoding.
    // Writes the block into aBuffer from aOffset, up to the buffer's size: pending size updates, then
    // the fields until one no longer fits (it is neither counted nor indexed).
    void Encode(TBytes& aBuffer, int32_t aOffset, int32_t& FieldCount, int32_t& BytesWritten,
                const std::vector<TwynHTTP2_TableEntry>& aHeaders);
    // The same into raw memory; returns the octets written.
    size_t Encode(uint8_t* aOut, size_t aCapacity, const TwynHTTP2_TableEntry* aHeaders, size_t aCount,
                  size_t& FieldCount);
    // The header-block builder of HEADERS and PUSH_PROMISE: lines "name: value" (":path: /x" for a
    // pseudo-header), names lower-cased and values trimmed. Shrinks or regrows the table when it is
    // nearly full, and grows its buffer until every field is in.
    TBytes BuildHeaderBlock(const TStrings& aHeaders);

private:
    struct TTask {
        TwynHPackDecoderTaskType Type = hpttNone;
        uint32_t IntResult = 0;
        std::string StrResult;
    };
    enum TFieldKind { fkIndexed, fkIncremental, fkNeverIndexed, fkWithoutIndexing, fkSizeUpdate };

    // Runs the field machine over [p, end); stops after one field when aOneField. Returns the position
    // reached.
    const uint8_t* Run(const uint8_t* p, const uint8_t* end, const TFieldEvent* aOnField, bool aOneField);
    [[noreturn]] void Fail(detail::THPackError AError);
    void CheckFailed() const;
    bool ReadIntContinuation(const uint8_t*& p, const uint8_t* end);
    void BeginString(TTask& aTask);
    void AddAndEmit(std::string& aName, std::string& aValue, const TFieldEvent* aOnField);
    void Emit(std::string_view aName, std::string_view aValue, bool aSensitive, const TFieldEvent* aOnField);
    void ResetTasks();
    struct TStringPlan {
        size_t Length; // octets of the string as written
        bool Huffman;
        size_t Total; // with its length prefix
    };
    TStringPlan PlanString(std::string_view aText) const;
    uint8_t* WriteString(std::string_view aText, const TStringPlan& aPlan, uint8_t* aOut) const;

    detail::TwynHTTP2_HeaderTable FTable;
    int32_t FDynamicTableSizeLimit = 4096;
    TwynHPackHuffmanStrategy FHuffmanStrategy = h2huIfSmaller;
    int32_t FMaxStringLength = 1048576;
    int32_t FMaxHeaderListSize = detail::kHPackMaxInt;

    // Encoder: size updates to send first (-1 when none).
    int64_t FPendingSizeUpdateMin = -1;
    int64_t FPendingSizeUpdateFinal = -1;

    // Decoder state.
    TTask FTasks[3];
    int FTaskIndex = -1; // -1 between fields
    int FTaskCount = 0;
    TFieldKind FFieldKind = fkIndexed;
    bool FAddToTable = false;
    bool FSensitive = false;
    bool FTableSizeUpdatesAllowed = true;
    // The integer being read: value so far and shift of the next continuation octet.
    uint64_t FIntValue = 0;
    int FIntShift = 0;
    // The string being read: octets left, Huffman or not, and the Huffman state.
    uint32_t FStrRemaining = 0;
    bool FStrHuffman = false;
    bool FStrLengthPending = false; // the string's length has continuation octets still to come
    detail::THuffmanDecoder FHuffman;
    TwynHTTP2_TableEntry FLastField;
    bool FLastFieldComplete = false;
    size_t FHeaderListSize = 0;
    bool FHeaderListPassedBound = false;
    detail::THPackError FFailed = detail::hpeNone;
};

} // namespace wyn
