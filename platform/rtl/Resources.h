// Data compiled into the program under a name: the stand-in for the platform's RCDATA resources. A
// library registers its table once (the tables are generated at build time from files of the source
// tree); names are looked up ignoring letter case, as the platform's resource names are. Names are never
// mapped to files at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace wyn {

// The platform's error for a resource name that the program does not carry.
WYN_DECLARE_EXCEPTION(EResNotFound, Exception);

struct TResourceEntry {
    const char* Name;
    const uint8_t* Data;
    size_t Size;
};

// Adds aCount entries that live for the whole process. Registering a table again changes nothing; a name
// registered twice keeps its first bytes.
void RegisterResources(const TResourceEntry* aEntries, size_t aCount);

// The bytes of the named resource; false when the program carries none of that name.
bool FindResourceData(std::string_view aName, std::string_view& aData);

// The bytes of the named resource, or EResNotFound "Resource <name> not found".
std::string_view ResourceData(std::string_view aName);

} // namespace wyn
