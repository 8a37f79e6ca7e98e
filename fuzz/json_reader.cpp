// The JSON reader on arbitrary bytes. Besides not crashing, what it read must write back to a text that
// reads again, whole, to the very same text, no larger than a small multiple of the input; a whole read
// must have taken every byte; escaping any text for a value must give a string the reader keeps exactly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/wynJSON.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "json_reader invariant broken: %s\n%.*s\n", what,
                 int(std::min<size_t>(detail.size(), 2000)), detail.data());
    std::abort();
}

// Reads every member's value, as callers do; a list's value turns its child into an array.
void Walk(wyn::IwynJSONIntf& doc, int depth) {
    for (int32_t i = 0; i < doc.Count(); ++i) {
        wyn::IwynObjectJSON item = doc.GetItem(i);
        if (!item) Fail("missing item", "");
        if (item->JSONType() == wyn::wynJSONObject || item->JSONType() == wyn::wynJSONList) {
            if (depth == 0) (void)item->Value();
            if (depth < 4) Walk(*item->JSONObject(), depth + 1);
        } else {
            (void)item->Value().AsString();
        }
        if (doc.GetNode(item->Name()) == nullptr) Fail("name lookup", item->Name());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    wyn::TwynJSON doc(nullptr);
    doc.Read(input);
    const std::string written = doc.Text();
    // Each input byte gives at most two output bytes (a bracket and its closer; an added comma).
    if (written.size() > 2 * size + 2) Fail("output too large", written);

    if (doc.ReadPosition() > size) Fail("stop position past the end", written);
    if (doc.ReadComplete() && doc.ReadPosition() != size) Fail("whole read that stopped early", written);

    wyn::TwynJSON again(nullptr);
    again.Read(written);
    // What the writer writes is always one whole JSON document, whatever the input was.
    if (!again.ReadComplete()) Fail("written text does not read whole", written);
    if (again.Count() != doc.Count()) Fail("member count changed", written);
    if (again.Text() != written) Fail("written text does not read back to itself", written);
    Walk(again, 0);

    // Escaped text stays one string value, kept as stored.
    wyn::TwynJSON escaped(nullptr);
    escaped.SetEscapeStrings(true);
    escaped.AddPair("v", std::string(input.substr(0, 4096)));
    wyn::TwynJSON reread(nullptr);
    reread.Read(escaped.Text());
    const std::string expected = wyn::TwynJSON::EscapeText(input.substr(0, 4096));
    wyn::IwynObjectJSON v = reread.GetNode("v");
    if (!v || reread.Count() != 1) Fail("escaped value lost", escaped.Text());
    if (!expected.empty() && (expected[0] == '{' || expected[0] == '['))
        return 0; // written unquoted, as embedded JSON
    if (v->Value().AsString() != expected) Fail("escaped value changed", escaped.Text());
    return 0;
}
