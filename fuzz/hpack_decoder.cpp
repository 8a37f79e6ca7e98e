// Fuzzes the HPACK decoder. The first byte picks the table size, the limits and the Huffman strategy of
// the re-encoding; the next two where the input is cut into three pieces. The rest is a sequence of
// header blocks, each preceded by a length byte. Invariants: the outcome (fields, error text, table)
// does not depend on the cuts; the decoded list stays within its bound; and whatever decoded encodes and
// decodes back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http2/wynHTTP2_HPACK.h"

using namespace wyn;

namespace {

struct Field {
    std::string Name, Value;
    bool Sensitive;
    bool operator==(const Field&) const = default;
};

struct Outcome {
    std::vector<std::vector<Field>> Blocks;
    std::string Error;
    std::vector<std::pair<std::string, std::string>> Table;
};

void Configure(TwynHTTP2_HPACK& h, uint8_t options) {
    static const int32_t sizes[] = {4096, 0, 256, 64};
    h.SetDynamicTableSize(sizes[options & 3]);
    if (options & 4) h.SetMaxStringLength(64);
    if (options & 8) h.SetMaxHeaderListSize(512);
}

Outcome Run(const std::vector<std::vector<uint8_t>>& blocks, uint8_t options, size_t cut1, size_t cut2) {
    TwynHTTP2_HPACK h;
    Configure(h, options);
    Outcome o;
    try {
        for (const auto& block : blocks) {
            std::vector<Field> fields;
            auto add = [&](std::string_view n, std::string_view v, bool s) {
                fields.push_back({std::string(n), std::string(v), s});
            };
            size_t a = block.empty() ? 0 : cut1 % (block.size() + 1);
            size_t b = block.empty() ? 0 : a + cut2 % (block.size() - a + 1);
            h.BeginBlock();
            // Each piece in its own exact-size copy, so any read past a piece shows.
            std::vector<uint8_t> p1(block.begin(), block.begin() + long(a));
            std::vector<uint8_t> p2(block.begin() + long(a), block.begin() + long(b));
            std::vector<uint8_t> p3(block.begin() + long(b), block.end());
            h.DecodePiece(p1.data(), p1.size(), add);
            h.DecodePiece(p2.data(), p2.size(), add);
            h.DecodePiece(p3.data(), p3.size(), add);
            h.EndBlock();
            size_t listSize = 0;
            for (const Field& f : fields)
                listSize += f.Name.size() + f.Value.size() + 32;
            if (listSize > h.HeaderListBound()) abort();
            o.Blocks.push_back(std::move(fields));
        }
    } catch (const Exception& e) {
        o.Error = e.Message();
    }
    if (h.DynamicTableUsedSize() > h.DynamicTableSize()) abort();
    for (size_t i = 0; i < h.DynamicTable().Count(); ++i)
        o.Table.emplace_back(h.DynamicTable().Entry(i).Name, h.DynamicTable().Entry(i).Value);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint8_t options = data[0];
    size_t cut1 = data[1], cut2 = data[2];
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t pos = 3; pos < size;) {
        size_t len = data[pos++];
        if (len == 255) len = size - pos; // the rest as one block
        len = std::min(len, size - pos);
        blocks.emplace_back(data + pos, data + pos + len);
        pos += len;
    }
    Outcome whole = Run(blocks, options, 0, 0);
    Outcome split = Run(blocks, options, cut1, cut2);
    if (whole.Blocks != split.Blocks || whole.Error != split.Error || whole.Table != split.Table) abort();

    // Round trip: what decoded, encoded by us, decodes to the same lists.
    TwynHTTP2_HPACK enc, dec;
    enc.SetHuffmanStrategy(TwynHPackHuffmanStrategy((options >> 4) % 3));
    enc.SetDynamicTableSize((options & 0x40) ? 128 : 4096);
    for (const auto& fields : whole.Blocks) {
        std::vector<TwynHTTP2_TableEntry> entries;
        for (const Field& f : fields)
            entries.push_back({f.Name, f.Value, f.Sensitive});
        // Huffman can take up to 30 bits per octet; one buffer serves every run.
        static std::vector<uint8_t> out(4 * 64 * 1024 + 1024);
        size_t count = 0;
        size_t n = enc.Encode(out.data(), out.size(), entries.data(), entries.size(), count);
        if (count != entries.size()) abort();
        std::vector<Field> back;
        dec.DecodeBlock(out.data(), n, [&](std::string_view nm, std::string_view v, bool s) {
            back.push_back({std::string(nm), std::string(v), s});
        });
        for (size_t i = 0; i < fields.size(); ++i)
            if (back[i].Name != fields[i].Name || back[i].Value != fields[i].Value) abort();
        if (back.size() != fields.size()) abort();
    }
    return 0;
}
