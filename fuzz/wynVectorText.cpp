// The vector text reader on arbitrary bytes (vector files and REST answers come from outside). Its short
// road for the writer's own form must give exactly what the document road gives, values or error; what
// it read must write back to a text that reads to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"
#include "webapi/wynVectorText.h"

namespace {

using TOutcome = std::variant<wyn::TwynArrayOfDouble, std::string>;

[[noreturn]] void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "vector text invariant broken: %s\n%.*s\n", what,
                 int(text.size() < 2000 ? text.size() : 2000), text.data());
    std::abort();
}

TOutcome ThroughDocument(std::string_view text, size_t maxCount) {
    try {
        wyn::TOwned<wyn::TwynJSON> doc(new wyn::TwynJSON(nullptr));
        doc->Read(text);
        wyn::TwynArrayOfDouble out;
        if (!doc->IsArray()) return out;
        for (int32_t i = 0; i < doc->Count() && size_t(i) < maxCount; ++i)
            out.push_back(doc->GetItem(i)->Value().AsDouble());
        return out;
    } catch (const wyn::Exception& e) {
        return e.ClassName();
    }
}

TOutcome ThroughReader(std::string_view text, size_t maxCount) {
    try {
        wyn::TwynArrayOfDouble out;
        wyn::detail::VectorTextToDoublesInto(text, out, maxCount);
        return out;
    } catch (const wyn::Exception& e) {
        return e.ClassName();
    }
}

bool SameValues(const wyn::TwynArrayOfDouble& a, const wyn::TwynArrayOfDouble& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(a[i] != a[i] && b[i] != b[i])) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first byte picks a window, as the similarity reads only the leading values.
    const size_t maxCount = size > 0 && data[0] % 2 ? size_t(data[0] % 8) : SIZE_MAX;
    TOutcome reader = ThroughReader(text, maxCount);
    TOutcome document = ThroughDocument(text, maxCount);
    if (reader.index() != document.index()) Fail("the two roads disagree on success", text);
    if (auto* values = std::get_if<wyn::TwynArrayOfDouble>(&reader)) {
        if (!SameValues(*values, std::get<wyn::TwynArrayOfDouble>(document)))
            Fail("the two roads read different values", text);
        if (values->size() > size) Fail("more values than bytes", text);
        // Finite values survive a write and a read to 15 significant digits; the text then stays.
        bool finite = true;
        for (double v : *values)
            finite = finite && v - v == 0;
        if (finite) {
            const std::string written = wyn::DoublesToVectorText(*values);
            const wyn::TwynArrayOfDouble again = wyn::VectorTextToDoubles(written);
            if (wyn::DoublesToVectorText(again) != written) Fail("written text does not read back", written);
        }
    } else if (std::get<std::string>(reader) != std::get<std::string>(document)) {
        Fail("the two roads raise different errors", text);
    }
    return 0;
}
