/*
 * Keeps one process-wide map from resource names to bytes, with registration and lookup serialised
 * by its mutex. The map copies the names but holds only views of the data, so registered bytes
 * must outlive every view handed out.
 */
#include "platform/rtl/Resources.h"

#include <map>
#include <mutex>

namespace wyn {

namespace {

// is_transparent lets find take a string_view without building a std::string first.
struct TLessText {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

struct TRegistry {
    std::mutex Lock;
    std::map<std::string, std::string_view, TLessText> Entries;
};

// Built on the first call, so it is ready even for tables registered during static initialisation.
TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

} // namespace

void RegisterResources(const TResourceEntry* aEntries, size_t aCount) {
    auto& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Lock);
    for (size_t i = 0; i < aCount; ++i)
        registry.Entries.try_emplace(aEntries[i].Name, reinterpret_cast<const char*>(aEntries[i].Data),
                                     aEntries[i].Size);
}

bool FindResourceData(std::string_view aName, std::string_view& aData) {
    auto& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Lock);
    auto it = registry.Entries.find(aName);
    if (it == registry.Entries.end()) return false;
    aData = it->second;
    return true;
}

std::string_view ResourceData(std::string_view aName) {
    std::string_view data;
    if (!FindResourceData(aName, data)) throw EResNotFound("Resource " + std::string(aName) + " not found");
    return data;
}

} // namespace wyn
