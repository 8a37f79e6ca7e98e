/*
 * Compresses and expands HTTP/2 header blocks (HPACK). Input octets go through Run, a resumable
 * state machine that turns each field into a short list of tasks, so a block may be cut anywhere
 * between two DecodePiece calls; finished fields leave through Emit. Encode goes the other way: it
 * looks a field up in the static and dynamic tables, plans its strings and writes it whole or not
 * at all. Both directions use the same FTable, so one object serves one direction of a connection
 * and takes its blocks in wire order. A failure raised through Fail is kept, and later block calls
 * raise it again.
 */
#include "http2/wynHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http2/wynHTTP2_HPACK_Tables.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {

// ---------------------------------------------------------------------------------------------------
// Errors

TH2Error HPackReason(THPackError AError) {
    // Both enums must list these reasons in the same order, because the mapping below is a plain
    // offset. The assertion compares only the distance from the first to the last reason: it
    // catches one added to a single enum, but not two swapped in the middle.
    static_assert(int(hpeBlockEndsInsideField) - int(hpeInvalidInteger) ==
                      int(h2eHPackBlockEndsInsideField) - int(h2eHPackInvalidInteger),
                  "the HPACK reasons follow THPackError");
    if (AError == hpeNone) return h2eNone;
    return TH2Error(int(h2eHPackInvalidInteger) + (int(AError) - int(hpeInvalidInteger)));
}

std::string HPackErrorText(THPackError AError) {
    return AError == hpeNone ? std::string() : H2ErrorText(HPackReason(AError));
}

void RaiseHPackError(THPackError AError) {
    RaiseH2Error(HPackReason(AError));
}

// ---------------------------------------------------------------------------------------------------
// Static table

std::string_view HPackStaticName(int aIndex) {
    // HPACK indexes start at 1, hence the subtraction. The index is not checked here: it must lie
    // between 1 and kHPackStaticTableLength.
    return kHPackStaticTable[aIndex - 1].Name;
}

std::string_view HPackStaticValue(int aIndex) {
    return kHPackStaticTable[aIndex - 1].Value;
}

namespace {

// The static entries with a name of each length: the first index of every distinct name. Entries
// sharing a name are consecutive in the table, so a value match scans on from there.
constexpr size_t kMaxStaticNameLength = 27;
// Both limits are enforced at build time: the index is computed in a constant expression, where a
// write past either array bound does not compile. A longer name or a ninth name of one length
// would need larger constants.
constexpr size_t kMaxNamesPerLength = 8;
struct TStaticNameIndex {
    uint8_t First[kMaxStaticNameLength + 1][kMaxNamesPerLength] = {};
    uint8_t Count[kMaxStaticNameLength + 1] = {};
};

constexpr TStaticNameIndex BuildStaticNameIndex() {
    TStaticNameIndex r{};
    for (int i = 1; i <= kHPackStaticTableLength; ++i) {
        std::string_view name = kHPackStaticTable[i - 1].Name;
        // Only the first entry of a run of equal names is recorded, so the comparison is with the
        // entry just before. Find walks the rest of the run itself.
        if (i > 1 && kHPackStaticTable[i - 2].Name == name) continue;
        size_t len = name.size();
        r.First[len][r.Count[len]++] = uint8_t(i);
    }
    return r;
}
constexpr TStaticNameIndex kStaticNames = BuildStaticNameIndex();

// ---------------------------------------------------------------------------------------------------
// Huffman tables, built by the compiler from the code table.

constexpr int kHuffmanInnerNodes = 256; // a complete code of 257 symbols
// The 256 octet values and, as symbol 256, the end-of-string code EOS.
constexpr int kHuffmanSymbols = 257;

// The code tree: inner nodes at 0-255 in the order they are first reached (the root is 0, a child
// after its parent), then the leaf of each symbol at kHuffmanInnerNodes + symbol.
struct THuffmanTree {
    TwynHTTP2_Huffman_TreeNode Node[kHuffmanInnerNodes + kHuffmanSymbols] = {};
    int Count = 1;
    bool Valid = true;

    // Returns the node that a bit leads to: negative while no child is set, below
    // kHuffmanInnerNodes for an inner node, otherwise a leaf.
    constexpr int16_t Child(int aNode, int aBit) const {
        return aBit ? Node[aNode].Child1 : Node[aNode].Child0;
    }
    constexpr int16_t& Child(int aNode, int aBit) { return aBit ? Node[aNode].Child1 : Node[aNode].Child0; }
    static constexpr bool IsLeaf(int16_t aNode) { return aNode >= kHuffmanInnerNodes; }
};

// Enters each code from its highest bit down. The bits before the last walk or create inner nodes,
// and the last bit hangs the leaf: a 5-bit code passes four inner nodes below the root and ends on
// its fifth step. Valid turns false as soon as a code runs through or ends on a place already
// taken, which the static_assert after the function turns into a build error.
constexpr THuffmanTree BuildHuffmanTree() {
    THuffmanTree t{};
    for (int sym = 0; sym < kHuffmanSymbols; ++sym)
        t.Node[kHuffmanInnerNodes + sym].Value = int16_t(sym);
    for (int sym = 0; sym < kHuffmanSymbols; ++sym) {
        uint32_t code = kHuffmanCodes[sym].Code;
        int bits = kHuffmanCodes[sym].Bits;
        int node = 0;
        for (int i = bits - 1; i > 0; --i) {
            int16_t& c = t.Child(node, int((code >> i) & 1));
            if (c < 0) {
                if (t.Count == kHuffmanInnerNodes) {
                    t.Valid = false;
                    return t;
                }
                c = int16_t(t.Count++);
            } else if (THuffmanTree::IsLeaf(c)) {
                t.Valid = false; // a code passing through another's leaf
                return t;
            }
            node = c;
        }
        int16_t& leaf = t.Child(node, int(code & 1));
        if (leaf >= 0) {
            t.Valid = false; // two codes ending on one node
            return t;
        }
        leaf = int16_t(kHuffmanInnerNodes + sym);
    }
    return t;
}
constexpr THuffmanTree kHuffmanTree = BuildHuffmanTree();
// With all 256 inner nodes in use, their 512 child links are exactly filled by the 255 inner nodes
// below the root and the 257 leaves. The node numbers 0-255 also just fit the uint8_t used for
// decoder states.
static_assert(kHuffmanTree.Valid && kHuffmanTree.Count == kHuffmanInnerNodes,
              "HPACK Huffman code is not a prefix code");

// Flags of a step: the low two bits count the symbols it completes.
enum : uint8_t { kHufCount = 3, kHufEOS = 4, kHufInvalid = 8 };

// Next is the inner node where the following octet starts, that is, the bits read since the last
// completed symbol. Sym holds the completed symbols in order, and only as many as the low bits of
// Flags count are meaningful.
struct THuffmanStep {
    uint8_t Next;
    uint8_t Flags;
    uint8_t Sym[2];
};

struct THuffmanMachine {
    // One step per octet from each node of the code tree. An octet completes at most two symbols: no
    // code is shorter than 5 bits.
    THuffmanStep Step[kHuffmanInnerNodes][256] = {};
    // Bits since the last symbol, and whether all of them are ones, for the padding check at the end.
    uint8_t Depth[kHuffmanInnerNodes] = {};
    bool AllOnes[kHuffmanInnerNodes] = {};
};

// One step per half-octet: what the octet table is composed of.
struct THuffmanNibbles {
    THuffmanStep Step[kHuffmanInnerNodes][16] = {};
};

// Walks four bits from each inner node, high bit first. On a leaf the symbol is noted and the walk
// goes on from the root with the remaining bits; where it stops becomes the next state.
constexpr THuffmanNibbles BuildHuffmanNibbles() {
    THuffmanNibbles m{};
    for (int s = 0; s < kHuffmanInnerNodes; ++s)
        for (int nib = 0; nib < 16; ++nib) {
            int node = s;
            THuffmanStep step{};
            for (int i = 3; i >= 0; --i) {
                int16_t c = kHuffmanTree.Child(node, (nib >> i) & 1);
                if (c < 0) {
                    step.Flags |= kHufInvalid;
                    break;
                }
                if (THuffmanTree::IsLeaf(c)) {
                    int symbol = kHuffmanTree.Node[c].Value;
                    // EOS may appear in a string only as a cut-off prefix used for padding. A
                    // complete one is flagged, and the decoder refuses the string.
                    if (symbol == 256) {
                        step.Flags |= kHufEOS;
                        break;
                    }
                    step.Sym[0] = uint8_t(symbol); // a half-octet completes one symbol at most
                    step.Flags = 1;
                    node = 0;
                } else {
                    node = c;
                }
            }
            step.Next = uint8_t(node);
            m.Step[s][nib] = step;
        }
    return m;
}
constexpr THuffmanNibbles kHuffmanNibbles = BuildHuffmanNibbles();

constexpr THuffmanMachine BuildHuffmanMachine() {
    THuffmanMachine m{};
    // The root stands for no pending bits. Counting it as all ones lets a string that ends exactly
    // on a symbol boundary pass Finish without padding.
    m.AllOnes[0] = true;
    // Children are numbered after their parents, so one pass in order fills depth and the ones path.
    for (int n = 0; n < kHuffmanInnerNodes; ++n)
        for (int bit = 0; bit < 2; ++bit) {
            int16_t c = kHuffmanTree.Child(n, bit);
            if (c > 0 && !THuffmanTree::IsLeaf(c)) {
                m.Depth[c] = uint8_t(m.Depth[n] + 1);
                m.AllOnes[c] = m.AllOnes[n] && bit == 1;
            }
        }
    // An octet is its two halves one after the other.
    for (int s = 0; s < kHuffmanInnerNodes; ++s)
        for (int octet = 0; octet < 256; ++octet) {
            THuffmanStep hi = kHuffmanNibbles.Step[s][octet >> 4];
            THuffmanStep step = hi;
            // After a fault in the high half the low half is not looked at, since Next no longer
            // leads anywhere useful and the decoder stops on the flag.
            if (!(hi.Flags & (kHufEOS | kHufInvalid))) {
                THuffmanStep lo = kHuffmanNibbles.Step[hi.Next][octet & 15];
                // The low half's symbol goes behind one from the high half. If both complete a
                // symbol, the high count of 1 selects Sym[1] and the counts add up to 2, which
                // stays inside the two count bits and leaves the fault flags alone.
                if (lo.Flags & kHufCount) step.Sym[hi.Flags & kHufCount] = lo.Sym[0];
                step.Flags =
                    uint8_t((hi.Flags & kHufCount) + (lo.Flags & kHufCount) + (lo.Flags & ~kHufCount));
                step.Next = lo.Next;
            }
            m.Step[s][octet] = step;
        }
    return m;
}
// The step table alone takes 256 nodes x 256 octets x 4 octets = 256 KB of constant data. In
// return the decoder does one lookup per input octet and no work on single bits.
constexpr THuffmanMachine kHuffman = BuildHuffmanMachine();

// Gives the number of octets detail::EncodeInteger writes for the same arguments. The two must
// stay in step, because Encode checks its free room with this length before it writes. For 300
// with a 7-bit prefix, 300 - 127 = 173 needs two more octets, so the result is 3.
constexpr size_t IntegerLength(uint32_t aValue, int aPrefixBits) {
    uint32_t max = (1u << aPrefixBits) - 1;
    if (aValue < max) return 1;
    aValue -= max;
    size_t n = 2;
    while (aValue >= 128) {
        aValue >>= 7;
        ++n;
    }
    return n;
}

} // namespace

// Rounds up to whole octets, as the encoder pads the last one. Buffers for HuffmanEncode are sized
// from this: 13 bits of code give 2 octets.
size_t HuffmanEncodedLength(std::string_view aText) {
    uint64_t bits = 0;
    for (unsigned char c : aText)
        bits += kHuffmanCodes[c].Bits;
    return size_t((bits + 7) / 8);
}

// Appends codes to the low end of an accumulator and writes four octets whenever 32 bits are
// pending. Bits already written move up and fall off the top, so they never need masking. aOut
// must have room for HuffmanEncodedLength(aText) octets; the return value points just past the
// last one.
uint8_t* HuffmanEncode(std::string_view aText, uint8_t* aOut) {
    // Codes are at most 30 bits: 32 pending bits plus one code fit the accumulator.
    uint64_t acc = 0;
    int bits = 0;
    for (unsigned char c : aText) {
        const THuffmanCode& h = kHuffmanCodes[c];
        acc = (acc << h.Bits) | h.Code;
        bits += h.Bits;
        if (bits >= 32) {
            bits -= 32;
            uint32_t w = uint32_t(acc >> bits);
            aOut[0] = uint8_t(w >> 24);
            aOut[1] = uint8_t(w >> 16);
            aOut[2] = uint8_t(w >> 8);
            aOut[3] = uint8_t(w);
            aOut += 4;
        }
    }
    while (bits >= 8) {
        bits -= 8;
        *aOut++ = uint8_t(acc >> bits);
    }
    // Fills the last octet with ones, the start of the EOS code. With 3 bits left they move up by
    // 5, and 0xff >> 3 = 0x1f fills the lower five.
    if (bits > 0) *aOut++ = uint8_t((acc << (8 - bits)) | (0xffu >> bits)); // EOS prefix as padding
    return aOut;
}

// Appends to aOut and keeps the tree position in State, so a string may arrive in several calls.
// State must be 0 before a string's first octets, and Finish must be called after its last. On an
// error State stays as it was before the call, and the string cannot be continued.
THPackError THuffmanDecoder::Decode(const uint8_t* aData, size_t aLength, std::string& aOut) {
    size_t base = aOut.size();
    aOut.resize(base + 2 * aLength); // room for two symbols per octet, written unconditionally
    char* o = aOut.data() + base;
    uint8_t s = State;
    for (size_t i = 0; i < aLength; ++i) {
        const THuffmanStep& e = kHuffman.Step[s][aData[i]];
        if (e.Flags & (kHufEOS | kHufInvalid)) {
            // The symbols before the fault still count for nothing: the string is refused.
            aOut.resize(size_t(o - aOut.data()));
            return (e.Flags & kHufEOS) ? hpeHuffmanEOS : hpeInvalidHuffmanCode;
        }
        o[0] = char(e.Sym[0]);
        o[1] = char(e.Sym[1]);
        // The two writes above may store octets that are not symbols; only moving on by the count
        // keeps them. At most two are kept per octet, so the writes stay inside the room reserved.
        o += e.Flags & kHufCount;
        s = e.Next;
    }
    aOut.resize(size_t(o - aOut.data()));
    State = s;
    return hpeNone;
}

// Checks the bits left over after the last symbol: padding must be shorter than one octet and
// consist of ones. An empty string passes, because State is still the root.
THPackError THuffmanDecoder::Finish() const {
    if (kHuffman.Depth[State] > 7) return hpePaddingTooLong;
    if (!kHuffman.AllOnes[State]) return hpeInvalidPadding;
    return hpeNone;
}

// Writes the value into the prefix bits if it is below their maximum; otherwise it fills them with
// ones and adds the rest in groups of 7 bits, lowest first. With a 7-bit prefix and flags 0x80,
// 300 becomes ff ad 01: 173 = 45 + 1 x 128. A value equal to the maximum still takes a second
// octet, of zero. A 32-bit value needs at most 6 octets in aOut.
size_t EncodeInteger(uint32_t aValue, int aPrefixBits, uint8_t aFirstOctetFlags, uint8_t* aOut) {
    uint32_t max = (1u << aPrefixBits) - 1;
    if (aValue < max) {
        aOut[0] = uint8_t(aFirstOctetFlags | aValue);
        return 1;
    }
    aOut[0] = uint8_t(aFirstOctetFlags | max);
    aValue -= max;
    size_t n = 1;
    while (aValue >= 128) {
        aOut[n++] = uint8_t(0x80 | (aValue & 0x7f));
        aValue >>= 7;
    }
    aOut[n++] = uint8_t(aValue);
    return n;
}

// ---------------------------------------------------------------------------------------------------
// Dynamic table

void TwynHTTP2_DynamicTable::SetMaxTableSize(size_t aValue) {
    FMaxTableSize = aValue;
    EvictTo(aValue);
}

void TwynHTTP2_DynamicTable::EvictTo(size_t aLimit) {
    while (FCount > 0 && FUsedSize > aLimit) {
        // The newest entry sits at FHead and older ones follow, so the oldest is FCount - 1 slots
        // further. The mask replaces a modulo and needs the ring size to be a power of two, which
        // Grow keeps by starting at 16 and doubling.
        TEntry& oldest = FRing[(FHead + FCount - 1) & (FRing.size() - 1)];
        // Must run before the strings are cleared, as the size comes from them. Size() has to
        // agree with what Add and AddCopy count, name plus value plus 32, or FUsedSize drifts.
        FUsedSize -= oldest.Size();
        // Small buffers stay with the slot for the next entry (taken in by swapping); large ones go.
        if (oldest.Name.capacity() > kKeptCapacity) oldest.Name = std::string();
        if (oldest.Value.capacity() > kKeptCapacity) oldest.Value = std::string();
        oldest.Name.clear();
        oldest.Value.clear();
        --FCount;
    }
}

// Moves the entries in order to the start of a ring twice as large, newest first, so the head
// becomes 0. Pointers and views to entries do not survive this.
void TwynHTTP2_DynamicTable::Grow() {
    std::vector<TEntry> ring(FRing.empty() ? 16 : FRing.size() * 2);
    for (size_t i = 0; i < FCount; ++i)
        ring[i] = std::move(FRing[(FHead + i) & (FRing.size() - 1)]);
    FRing.swap(ring);
    FHead = 0;
}

// Takes the strings by swapping and returns the new entry, which may be used until the table next
// changes. When the entry is too large the result is null and aName and aValue are left untouched;
// AddAndEmit depends on that to report the field anyway.
const TwynHTTP2_DynamicTable::TEntry* TwynHTTP2_DynamicTable::Add(std::string& aName, std::string& aValue) {
    size_t size = aName.size() + aValue.size() + 32;
    if (size > FMaxTableSize) {
        // Too large for any table of this size: the table is emptied and the entry not kept.
        EvictTo(0);
        return nullptr;
    }
    // Makes room first, so that FUsedSize does not exceed the limit after the insertion. The
    // subtraction cannot wrap, since size was found to be no larger than FMaxTableSize.
    EvictTo(FMaxTableSize - size);
    if (FCount == FRing.size()) Grow();
    // Steps the head back by one slot, from 0 round to the last one. Adding the ring size first
    // keeps the unsigned value from going below zero.
    FHead = (FHead + FRing.size() - 1) & (FRing.size() - 1);
    TEntry& e = FRing[FHead];
    // The caller gets the slot's old buffers back: a decoder reading literal after literal reuses them.
    e.Name.swap(aName);
    e.Value.swap(aValue);
    aName.clear();
    aValue.clear();
    ++FCount;
    FUsedSize += size;
    return &e;
}

// Does the same for text the caller keeps. The views must not point into this table, because
// eviction clears old entries before the text is copied.
const TwynHTTP2_DynamicTable::TEntry* TwynHTTP2_DynamicTable::AddCopy(std::string_view aName,
                                                                      std::string_view aValue) {
    size_t size = aName.size() + aValue.size() + 32;
    if (size > FMaxTableSize) {
        EvictTo(0);
        return nullptr;
    }
    EvictTo(FMaxTableSize - size);
    if (FCount == FRing.size()) Grow();
    FHead = (FHead + FRing.size() - 1) & (FRing.size() - 1);
    TEntry& e = FRing[FHead];
    e.Name.assign(aName); // into the slot's kept buffers where they are large enough
    e.Value.assign(aValue);
    ++FCount;
    FUsedSize += size;
    return &e;
}

void TwynHTTP2_DynamicTable::Clear() {
    EvictTo(0);
}

// Static entries come first and the dynamic ones follow: index kHPackStaticTableLength + 1 is
// position 0 of the dynamic table. Index 0 and indexes past the end give false and leave the
// outputs alone. The views point into the tables and are good only until the dynamic table
// changes.
bool TwynHTTP2_HeaderTable::Get(uint32_t aIndex, std::string_view& aName, std::string_view& aValue) const {
    if (aIndex == 0) return false;
    if (aIndex <= uint32_t(kHPackStaticTableLength)) {
        aName = kHPackStaticTable[aIndex - 1].Name;
        aValue = kHPackStaticTable[aIndex - 1].Value;
        return true;
    }
    size_t pos = aIndex - kHPackStaticTableLength - 1;
    if (pos >= FDynamic.Count()) return false;
    const auto& e = FDynamic.Entry(pos);
    aName = e.Name;
    aValue = e.Value;
    return true;
}

// Looks for name and value together, first in the static and then in the dynamic table, and sets
// aFull on success. Otherwise it returns an index with the same name, preferring the static one,
// or 0 if there is none. A static name match does not end the search, because a full match in the
// dynamic table saves sending the value.
uint32_t TwynHTTP2_HeaderTable::Find(std::string_view aName, std::string_view aValue, bool& aFull) const {
    aFull = false;
    uint32_t staticName = 0;
    if (aName.size() <= kMaxStaticNameLength) {
        const uint8_t* first = kStaticNames.First[aName.size()];
        for (uint8_t k = 0; k < kStaticNames.Count[aName.size()]; ++k) {
            int i = first[k];
            if (kHPackStaticTable[i - 1].Name != aName) continue;
            staticName = uint32_t(i);
            for (; i <= kHPackStaticTableLength && kHPackStaticTable[i - 1].Name == aName; ++i)
                if (kHPackStaticTable[i - 1].Value == aValue) {
                    aFull = true;
                    return uint32_t(i);
                }
            break;
        }
    }
    uint32_t dynamicName = 0;
    for (size_t pos = 0; pos < FDynamic.Count(); ++pos) {
        const auto& e = FDynamic.Entry(pos);
        if (e.Name.size() != aName.size() || std::memcmp(e.Name.data(), aName.data(), aName.size()) != 0)
            continue;
        uint32_t index = uint32_t(kHPackStaticTableLength + 1 + pos);
        if (e.Value.size() == aValue.size() &&
            std::memcmp(e.Value.data(), aValue.data(), aValue.size()) == 0) {
            aFull = true;
            return index;
        }
        if (dynamicName == 0) dynamicName = index;
    }
    return staticName ? staticName : dynamicName;
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------------
// TwynHTTP2_HPACK: settings

TwynHTTP2_HPACK::TwynHTTP2_HPACK() = default;
TwynHTTP2_HPACK::~TwynHTTP2_HPACK() = default;

void TwynHTTP2_HPACK::SetDynamicTableSize(int32_t Value) {
    if (Value < 0 || Value == DynamicTableSize()) return;
    FPendingSizeUpdateFinal = Value;
    // The smallest size since the last block is kept beside the final one, because the peer must
    // evict as this table did. Going from 4096 to 0 and back to 4096 before the next block leaves
    // a minimum of 0 and a final size of 4096, and Encode announces both.
    if (FPendingSizeUpdateMin < 0 || Value < FPendingSizeUpdateMin) FPendingSizeUpdateMin = Value;
    FTable.Dynamic().SetMaxTableSize(size_t(Value));
}

void TwynHTTP2_HPACK::SetDynamicTableSizeLimit(int32_t Value) {
    if (Value < 0) return;
    FDynamicTableSizeLimit = Value;
    // The peer cannot hold more than its limit: shrink now so the update goes out with the next block.
    if (Value < DynamicTableSize()) SetDynamicTableSize(Value);
}

// A negative setting means that none was made. That and a setting of kHPackMaxInt or more fall
// back to the default bound.
uint32_t TwynHTTP2_HPACK::HeaderListBound() const {
    if (FMaxHeaderListSize >= 0 && FMaxHeaderListSize < kHPackMaxInt) return uint32_t(FMaxHeaderListSize);
    return kHPackDefaultHeaderListBound;
}

// ---------------------------------------------------------------------------------------------------
// Primitives

TBytes TwynHTTP2_HPACK::EncodeInteger(uint32_t aValue, int aPrefixBits) {
    uint8_t tmp[8];
    size_t n = detail::EncodeInteger(aValue, aPrefixBits, 0, tmp);
    return TBytes(tmp, tmp + n);
}

// Decides the form of a string and its full length, so callers can check their room before
// writing. Unless Huffman coding is forced, it is chosen only when strictly shorter; a tie stays
// plain.
TwynHTTP2_HPACK::TStringPlan TwynHTTP2_HPACK::PlanString(std::string_view aText) const {
    // The Huffman length is summed once, before anything is written.
    TStringPlan plan{aText.size(), false, 0};
    if (FHuffmanStrategy != h2huNever) {
        size_t h = HuffmanEncodedLength(aText);
        if (FHuffmanStrategy == h2huAlways || h < plan.Length) {
            plan.Huffman = true;
            plan.Length = h;
        }
    }
    plan.Total = IntegerLength(uint32_t(plan.Length), 7) + plan.Length;
    return plan;
}

TBytes TwynHTTP2_HPACK::EncodeString(std::string_view aText, TwynHPackHuffmanStrategy aStrategy) {
    TwynHPackHuffmanStrategy keep = FHuffmanStrategy;
    FHuffmanStrategy = aStrategy;
    TStringPlan plan = PlanString(aText);
    TBytes out(plan.Total);
    WriteString(aText, plan, out.data());
    FHuffmanStrategy = keep;
    return out;
}

// The plan must come from PlanString for the same text, as its length is written before the
// octets, and aOut must have room for aPlan.Total. The 0x80 bit tells the reader that the string
// is Huffman coded.
uint8_t* TwynHTTP2_HPACK::WriteString(std::string_view aText, const TStringPlan& aPlan, uint8_t* aOut) const {
    aOut += detail::EncodeInteger(uint32_t(aPlan.Length), 7, aPlan.Huffman ? 0x80 : 0, aOut);
    if (aPlan.Huffman) return HuffmanEncode(aText, aOut);
    std::memcpy(aOut, aText.data(), aText.size());
    return aOut + aText.size();
}

namespace {

// A whole integer at aPosition; the caller maps errors.
THPackError ReadWholeInteger(int aPrefixBits, const TBytes& aBuffer, size_t& aPosition, uint32_t& aValue) {
    if (aPosition >= aBuffer.size()) return hpeBlockEndsInsideField;
    uint32_t max = (1u << aPrefixBits) - 1;
    uint64_t v = aBuffer[aPosition++] & max;
    if (v < max) {
        aValue = uint32_t(v);
        return hpeNone;
    }
    // Each octet adds 7 bits until one has its top bit clear: ff ad 01 gives 127 + 45 + 128 = 300.
    // At most five such octets are taken, and the sum is checked after each, so the 64-bit value
    // cannot overflow and the result fits 32 bits.
    for (int shift = 0;; shift += 7) {
        if (aPosition >= aBuffer.size()) return hpeBlockEndsInsideField;
        if (shift > 28) return hpeInvalidInteger;
        uint8_t b = aBuffer[aPosition++];
        v += uint64_t(b & 0x7f) << shift;
        if (v > uint64_t(kHPackMaxInt)) return hpeInvalidInteger;
        if (!(b & 0x80)) break;
    }
    aValue = uint32_t(v);
    return hpeNone;
}

} // namespace

uint32_t TwynHTTP2_HPACK::DecodeInteger(int aPrefixBits, const TBytes& aBuffer, size_t& aPosition) {
    uint32_t value = 0;
    if (THPackError e = ReadWholeInteger(aPrefixBits, aBuffer, aPosition, value)) RaiseHPackError(e);
    return value;
}

// Reads one complete string outside any block. Errors are raised without Fail, so the object can
// still decode blocks afterwards. The length limit applies to the octets in the buffer, before
// Huffman decoding makes them longer.
std::string TwynHTTP2_HPACK::DecodeString(const TBytes& aBuffer, size_t& aPosition) {
    if (aPosition >= aBuffer.size()) RaiseHPackError(hpeBlockEndsInsideField);
    bool huffman = (aBuffer[aPosition] & 0x80) != 0;
    uint32_t len = 0;
    if (THPackError e = ReadWholeInteger(7, aBuffer, aPosition, len)) RaiseHPackError(e);
    if (len > uint32_t(std::max(FMaxStringLength, 0))) RaiseHPackError(hpeStringTooLong);
    // The integer reader never moves aPosition past the end, so this subtraction cannot wrap.
    // Adding len to the position is left until the octets are known to be there.
    if (aBuffer.size() - aPosition < len) RaiseHPackError(hpeBlockEndsInsideField);
    std::string out;
    if (huffman) {
        THuffmanDecoder d;
        if (THPackError e = d.Decode(aBuffer.data() + aPosition, len, out)) RaiseHPackError(e);
        if (THPackError e = d.Finish()) RaiseHPackError(e);
    } else {
        out.assign(reinterpret_cast<const char*>(aBuffer.data() + aPosition), len);
    }
    aPosition += len;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Decoding

void TwynHTTP2_HPACK::Fail(THPackError AError) {
    FFailed = AError;
    ResetTasks();
    RaiseHPackError(AError);
}

void TwynHTTP2_HPACK::CheckFailed() const {
    if (FFailed != hpeNone) RaiseHPackError(FFailed);
}

void TwynHTTP2_HPACK::ResetTasks() {
    FTaskIndex = -1;
    FTaskCount = 0;
}

void TwynHTTP2_HPACK::Emit(std::string_view aName, std::string_view aValue, bool aSensitive,
                           const TFieldEvent* aOnField) {
    // Without a handler the field is copied to FLastField and not counted. With one, its size is
    // added to the list's: ":path" with "/x" counts 5 + 2 + 32 = 39.
    FLastFieldComplete = true;
    if (!aOnField) {
        FLastField.Name.assign(aName);
        FLastField.Value.assign(aValue);
        FLastField.Sensitive = aSensitive;
        return;
    }
    // Counted as the table counts entries, before anything is copied.
    FHeaderListSize += aName.size() + aValue.size() + 32;
    if (FHeaderListSize > HeaderListBound()) {
        if (!DropFieldsPastBound) Fail(hpeHeaderListTooLarge);
        // The running size is not taken back, so the later fields of the block are dropped as
        // well. Incremental fields were put into the table before this point, which keeps the
        // indexes of later blocks right.
        FHeaderListPassedBound = true;
        return;
    }
    (*aOnField)(aName, aValue, aSensitive);
}

// Returns false when the input ends inside the integer. FIntValue and FIntShift keep what was
// read, and the next call goes on from there.
bool TwynHTTP2_HPACK::ReadIntContinuation(const uint8_t*& p, const uint8_t* end) {
    while (p != end) {
        // Five continuation octets already carry 35 bits; a sixth cannot belong to a valid integer.
        if (FIntShift > 28) Fail(hpeInvalidInteger);
        uint8_t b = *p++;
        FIntValue += uint64_t(b & 0x7f) << FIntShift;
        FIntShift += 7;
        if (FIntValue > uint64_t(kHPackMaxInt)) Fail(hpeInvalidInteger);
        if (!(b & 0x80)) return true;
    }
    return false;
}

void TwynHTTP2_HPACK::BeginString(TTask& aTask) {
    // Checked before anything is reserved for it.
    if (FIntValue > uint64_t(std::max(FMaxStringLength, 0))) Fail(hpeStringTooLong);
    FStrRemaining = uint32_t(FIntValue);
    // The last string may have ended on padding bits and left the state inside the tree. Without
    // this reset they would be read as the start of the new string's first code.
    FHuffman.State = 0;
    aTask.StrResult.reserve(FStrHuffman ? size_t(FStrRemaining) * 8 / 5 + 1 : FStrRemaining);
}

// After a successful Add the text lives in the table entry and the arguments are empty, so the
// entry is what gets reported.
void TwynHTTP2_HPACK::AddAndEmit(std::string& aName, std::string& aValue, const TFieldEvent* aOnField) {
    if (const auto* e = FTable.Dynamic().Add(aName, aValue))
        Emit(e->Name, e->Value, false, aOnField);
    else
        Emit(aName, aValue, false, aOnField); // too large to keep: the table emptied, the field still counts
}

// Works through the octets from p to end and returns where it stopped. A negative FTaskIndex means
// that it stands between two fields; otherwise it names the task that continues with the next
// octet. What a task has read so far is held in members, so the caller's buffer is not needed
// after the call. With aOneField it returns after one field or size update.
const uint8_t* TwynHTTP2_HPACK::Run(const uint8_t* p, const uint8_t* end, const TFieldEvent* aOnField,
                                    bool aOneField) {
    // Field   = Indexed | Literal | SizeUpdate        (first octet selects; see the table below)
    //   1xxxxxxx  indexed                      7-bit index
    //   01xxxxxx  literal, incremental index   6-bit name index (0: name literal follows)
    //   001xxxxx  dynamic table size update    5-bit size
    //   0001xxxx  literal, never indexed       4-bit name index
    //   0000xxxx  literal, without indexing    4-bit name index
    while (true) {
        if (FTaskIndex < 0) {
            if (p == end) return p;
            // The octet is only looked at, since its low bits are the first part of the integer
            // that the first task reads.
            uint8_t b = *p;
            FAddToTable = false;
            FSensitive = false;
            int prefix;
            if (b & 0x80) {
                FFieldKind = fkIndexed;
                prefix = 7;
            } else if (b & 0x40) {
                FFieldKind = fkIncremental;
                FAddToTable = true;
                prefix = 6;
            } else if (b & 0x20) {
                // Size updates may stand only before the first field of a block. BeginBlock allows
                // them, and any other representation ends that; an update itself does not, so
                // several may follow one another.
                if (!FTableSizeUpdatesAllowed) Fail(hpeTableUpdateNotAllowed);
                FFieldKind = fkSizeUpdate;
                prefix = 5;
            } else if (b & 0x10) {
                FFieldKind = fkNeverIndexed;
                FSensitive = true;
                prefix = 4;
            } else {
                FFieldKind = fkWithoutIndexing;
                prefix = 4;
            }
            if (FFieldKind != fkSizeUpdate) FTableSizeUpdatesAllowed = false;
            // Set again only by Emit, so after a single-field Decode it tells whether FLastField
            // was filled by that call. A size update leaves it false.
            FLastFieldComplete = false;
            FTaskIndex = 0;
            if (FFieldKind == fkIndexed) {
                FTasks[0].Type = hpttStartReadInt;
                FTasks[1].Type = hpttHandleFullyIndexed;
                FTaskCount = 2;
            } else if (FFieldKind == fkSizeUpdate) {
                FTasks[0].Type = hpttStartReadInt;
                FTasks[1].Type = hpttHandleTableUpdate;
                FTaskCount = 2;
            } else if ((b & ((1u << prefix) - 1)) == 0) {
                ++p; // the octet only names the representation; the name literal follows
                FTasks[0].Type = hpttStartReadString;
                FTasks[1].Type = hpttStartReadString;
                FTasks[2].Type = hpttHandleNoneIndexed;
                FTaskCount = 3;
            } else {
                FTasks[0].Type = hpttStartReadInt;
                FTasks[1].Type = hpttStartReadString;
                FTasks[2].Type = hpttHandleNameIndexed;
                FTaskCount = 3;
            }
            FTasks[0].IntResult = uint32_t(prefix); // the prefix travels with the first task
        }

        TTask& t = FTasks[FTaskIndex];
        switch (t.Type) {
        case hpttStartReadInt: {
            if (p == end) return p;
            uint32_t max = (1u << t.IntResult) - 1;
            uint32_t v = *p++ & max;
            if (v < max) { // one-octet integers: the common case
                t.IntResult = v;
                ++FTaskIndex;
                continue;
            }
            FIntValue = v;
            FIntShift = 0;
            // Changing the task's type is what makes it resumable: if the input ends here, the
            // next call enters at the continuation and does not read a first octet again.
            t.Type = hpttContReadInt;
            [[fallthrough]];
        }
        case hpttContReadInt:
            if (!ReadIntContinuation(p, end)) return p;
            t.IntResult = uint32_t(FIntValue);
            ++FTaskIndex;
            continue;
        case hpttStartReadString: {
            if (p == end) return p;
            uint8_t b = *p++;
            FStrHuffman = (b & 0x80) != 0;
            FIntValue = b & 0x7f;
            FIntShift = 0;
            // A length field of all ones, 0x7f, means that more length octets follow. Any smaller
            // value is the whole length, and the string's octets can be read at once.
            FStrLengthPending = FIntValue == 0x7f;
            t.StrResult.clear();
            t.Type = hpttContReadString;
            if (!FStrLengthPending) {
                BeginString(t);
                goto string_octets;
            }
            [[fallthrough]];
        }
        case hpttContReadString:
            if (FStrLengthPending) {
                if (!ReadIntContinuation(p, end)) return p;
                FStrLengthPending = false;
                BeginString(t);
            }
        string_octets : {
            // Takes what has arrived, up to the string's end. If 10 octets are due and 4 are here,
            // 6 remain and the next call resumes at this point. An empty string passes straight
            // through, even when no input is left.
            size_t n = std::min<size_t>(size_t(end - p), FStrRemaining);
            if (FStrHuffman) {
                if (THPackError e = FHuffman.Decode(p, n, t.StrResult)) Fail(e);
            } else {
                t.StrResult.append(reinterpret_cast<const char*>(p), n);
            }
            p += n;
            FStrRemaining -= uint32_t(n);
            if (FStrRemaining > 0) return p;
            // The padding can be judged only after the last octet, because a code may run across
            // two pieces.
            if (FStrHuffman)
                if (THPackError e = FHuffman.Finish()) Fail(e);
            ++FTaskIndex;
            continue;
        }
        // The handling tasks need no input, so a field is finished in the same call that brings
        // its last octet. EndBlock depends on this when it takes an open task to mean a cut-off
        // field.
        case hpttHandleFullyIndexed: {
            std::string_view name, value;
            // Index 0 is refused here too: the octet 0x80 names no entry.
            if (!FTable.Get(FTasks[0].IntResult, name, value)) Fail(hpeIndexNotFound);
            ResetTasks();
            Emit(name, value, false, aOnField);
            break;
        }
        case hpttHandleNameIndexed: {
            std::string_view name, value;
            if (!FTable.Get(FTasks[0].IntResult, name, value)) Fail(hpeIndexNotFound);
            ResetTasks();
            if (FAddToTable) {
                // The name may live in an entry the insertion evicts: copy it first.
                FTasks[0].StrResult.assign(name);
                AddAndEmit(FTasks[0].StrResult, FTasks[1].StrResult, aOnField);
            } else {
                // Nothing is inserted on this path, so the view of the name stays good until the
                // handler returns.
                Emit(name, FTasks[1].StrResult, FSensitive, aOnField);
            }
            break;
        }
        case hpttHandleNoneIndexed:
            if (FTasks[0].StrResult.empty()) Fail(hpeEmptyName);
            ResetTasks();
            if (FAddToTable)
                AddAndEmit(FTasks[0].StrResult, FTasks[1].StrResult, aOnField);
            else
                Emit(FTasks[0].StrResult, FTasks[1].StrResult, FSensitive, aOnField);
            break;
        case hpttHandleTableUpdate: {
            uint32_t size = FTasks[0].IntResult;
            ResetTasks();
            if (size > uint32_t(std::max(FDynamicTableSizeLimit, 0))) Fail(hpeTableSizeLimitExceeded);
            // Goes straight to the table and not through SetDynamicTableSize, which would also
            // queue an update for Encode to send.
            FTable.Dynamic().SetMaxTableSize(size);
            break;
        }
        case hpttNone:
            ResetTasks();
            break;
        }
        if (aOneField) return p;
    }
}

// Decodes one field into FLastField and returns the number of octets consumed, or 0 for an offset
// outside the buffer. If the buffer ends inside the field, the state is kept and the next call has
// to continue with the octets that follow.
int32_t TwynHTTP2_HPACK::Decode(const TBytes& aBuffer, int32_t aOffset) {
    CheckFailed();
    if (aOffset < 0 || size_t(aOffset) > aBuffer.size()) return 0;
    const uint8_t* start = aBuffer.data() + aOffset;
    const uint8_t* p = Run(start, aBuffer.data() + aBuffer.size(), nullptr, true);
    return int32_t(p - start);
}

// Drops a half-read field and starts the size count anew. The dynamic table stays, as later blocks
// refer to entries that earlier ones added.
void TwynHTTP2_HPACK::BeginBlock() {
    CheckFailed();
    ResetTasks();
    FTableSizeUpdatesAllowed = true;
    FHeaderListSize = 0;
    FHeaderListPassedBound = false;
}

// To be called between BeginBlock and EndBlock, as often as pieces arrive. Pieces may end
// anywhere, even inside an integer or a Huffman code.
void TwynHTTP2_HPACK::DecodePiece(const uint8_t* aData, size_t aLength, const TFieldEvent& aOnField) {
    CheckFailed();
    Run(aData, aData + aLength, &aOnField, false);
}

void TwynHTTP2_HPACK::EndBlock() {
    CheckFailed();
    if (FTaskIndex >= 0) Fail(hpeBlockEndsInsideField);
}

void TwynHTTP2_HPACK::DecodeBlock(const uint8_t* aData, size_t aLength, const TFieldEvent& aOnField) {
    BeginBlock();
    Run(aData, aData + aLength, &aOnField, false);
    EndBlock();
}

// Fills the list with "name=value" lines. aLength is the end position in the buffer, not a count
// from aOffset: offset 9 and length 20 decode octets 9 to 19. Fields found before an error stay in
// the list.
void TwynHTTP2_HPACK::Decode(const TBytes& aBuffer, int32_t aOffset, TStrings& aHeaders, int32_t aLength) {
    aHeaders.Clear();
    size_t end = std::min<size_t>(size_t(std::max(aLength, 0)), aBuffer.size());
    size_t begin = std::min<size_t>(size_t(std::max(aOffset, 0)), end);
    std::string line;
    TFieldEvent add = [&](std::string_view aName, std::string_view aValue, bool) {
        line.assign(aName);
        line += '=';
        line.append(aValue);
        aHeaders.Add(line);
    };
    DecodeBlock(aBuffer.data() + begin, end - begin, add);
}

// ---------------------------------------------------------------------------------------------------
// Encoding

size_t TwynHTTP2_HPACK::Encode(uint8_t* aOut, size_t aCapacity, const TwynHTTP2_TableEntry* aHeaders,
                               size_t aCount, size_t& FieldCount) {
    uint8_t* p = aOut;
    uint8_t* limit = aOut + aCapacity;
    FieldCount = 0;
    if (FPendingSizeUpdateFinal >= 0) {
        uint8_t tmp[16];
        size_t k = 0;
        // The minimum goes first, so the peer evicts down to it before growing again. For 0 and
        // then 4096 the octets are 20 and 3f e1 1f. Two updates take at most 12 of the 16 octets.
        if (FPendingSizeUpdateMin >= 0 && FPendingSizeUpdateMin != FPendingSizeUpdateFinal)
            k += detail::EncodeInteger(uint32_t(FPendingSizeUpdateMin), 5, 0x20, tmp + k);
        k += detail::EncodeInteger(uint32_t(FPendingSizeUpdateFinal), 5, 0x20, tmp + k);
        // The pending sizes are cleared only after they are written, so a call with more room
        // still sends them.
        if (k > aCapacity) return 0;
        std::memcpy(p, tmp, k);
        p += k;
        FPendingSizeUpdateMin = FPendingSizeUpdateFinal = -1;
    }
    for (size_t i = 0; i < aCount; ++i) {
        const TwynHTTP2_TableEntry& f = aHeaders[i];
        bool full = false;
        uint32_t index = FTable.Find(f.Name, f.Value, full);
        if (full) {
            size_t need = IntegerLength(index, 7);
            if (size_t(limit - p) < need) break;
            p += detail::EncodeInteger(index, 7, 0x80, p);
            ++FieldCount;
            continue;
        }
        int prefix;
        uint8_t flags;
        bool add = false;
        if (f.Sensitive) {
            prefix = 4;
            flags = 0x10;
        } else if (size_t(std::max(DynamicTableSize(), 0)) >= f.Size()) {
            prefix = 6;
            flags = 0x40;
            add = true;
        } else {
            // An entry larger than the whole table would only empty it, so the field is sent
            // without being added.
            prefix = 4;
            flags = 0x00;
        }
        TStringPlan value = PlanString(f.Value), name{};
        size_t need = value.Total;
        if (index)
            need += IntegerLength(index, prefix);
        else {
            name = PlanString(f.Name);
            // With no known name, one octet carries just the representation with index 0, and the
            // name follows as a string.
            need += 1 + name.Total;
        }
        if (size_t(limit - p) < need) break;
        if (index) {
            p += detail::EncodeInteger(index, prefix, flags, p);
        } else {
            *p++ = flags;
            p = WriteString(f.Name, name, p);
        }
        p = WriteString(f.Value, value, p);
        ++FieldCount;
        // Comes after the index was written, because inserting shifts the dynamic indexes. The
        // peer also resolves the index before it adds the entry.
        if (add) FTable.Dynamic().AddCopy(f.Name, f.Value);
    }
    return size_t(p - aOut);
}

void TwynHTTP2_HPACK::Encode(TBytes& aBuffer, int32_t aOffset, int32_t& FieldCount, int32_t& BytesWritten,
                             const std::vector<TwynHTTP2_TableEntry>& aHeaders) {
    FieldCount = 0;
    BytesWritten = 0;
    if (aOffset < 0 || size_t(aOffset) > aBuffer.size()) return;
    size_t count = 0;
    size_t n = Encode(aBuffer.data() + aOffset, aBuffer.size() - size_t(aOffset), aHeaders.data(),
                      aHeaders.size(), count);
    FieldCount = int32_t(count);
    BytesWritten = int32_t(n);
}

// Turns "name: value" lines into one complete header block. Names are made lower case, as HTTP/2
// requires, and spaces around values are trimmed. A line without a separating colon becomes a
// field with an empty value.
TBytes TwynHTTP2_HPACK::BuildHeaderBlock(const TStrings& aHeaders) {
    std::vector<TwynHTTP2_TableEntry> fields;
    fields.reserve(size_t(aHeaders.Count()));
    // A string list's lines are read in place; another kind gives one copy of each.
    const auto* list = dynamic_cast<const TStringList*>(&aHeaders);
    std::string copy;
    size_t bound = 0;
    for (int i = 0; i < aHeaders.Count(); ++i) {
        if (!list) copy = aHeaders.Get(i);
        const std::string_view line = list ? std::string_view(list->ItemText(i)) : std::string_view(copy);
        // "name: value", where a pseudo-header's name keeps its leading colon (":path: /x").
        size_t colon = line.find(':', line.size() > 0 && line[0] == ':' ? 1 : 0);
        TwynHTTP2_TableEntry f;
        if (colon == std::string::npos) {
            f.Name = LowerCase(line);
        } else {
            f.Name = LowerCase(line.substr(0, colon));
            f.Value = Trim(line.substr(colon + 1));
        }
        // A field never takes more than its literal text and two length prefixes.
        bound += f.Name.size() + f.Value.size() + 16;
        fields.push_back(std::move(f));
    }
    // A nearly full table is shrunk (or grown back to the peer's limit) so old entries make room.
    int32_t size = DynamicTableSize();
    // With a size of 4096 this applies above 3686 octets in use. A table at the limit is halved to
    // 2048, which evicts the oldest entries; the next time it is nearly full it goes back to the
    // limit. Either change queues an update that the first Encode below writes. The 64-bit product
    // cannot overflow.
    if (int64_t(DynamicTableUsedSize()) > int64_t(size) * 9 / 10) {
        if (size < FDynamicTableSizeLimit)
            SetDynamicTableSize(FDynamicTableSizeLimit);
        else
            SetDynamicTableSize(size / 2);
    }
    // The minimum of 64 octets always holds the pending size updates, so they go out in the first
    // round even when the list is empty.
    TBytes block(std::max<size_t>(bound + 16, 64));
    size_t written = 0, done = 0;
    while (true) {
        size_t count = 0;
        // Each round continues behind the octets and fields already done. The data pointer is
        // taken anew because resizing may move the buffer, while the octets written so far are
        // kept.
        written += Encode(block.data() + written, block.size() - written, fields.data() + done,
                          fields.size() - done, count);
        done += count;
        if (done == fields.size()) break;
        block.resize(block.size() * 2); // a list larger than the buffer: grow, never drop fields
    }
    block.resize(written);
    return block;
}

} // namespace wyn
