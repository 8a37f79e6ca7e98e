/*
 * Turns a dynamic type into a bare class name by demangling it, and gives TObject its default
 * release.
 */
#include "platform/rtl/System.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace wyn {

std::string DemangledClassName(const std::type_info& type) {
    int status = 0;
    char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && raw) ? raw : type.name();
    std::free(raw);
    // Drop template arguments, then every namespace qualifier.
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    // With the arguments gone, the last "::" belongs to the class itself: "wyn::A<std::string>" is
    // now "wyn::A" and ends as "A".
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string TObject::ClassName() const {
    return DemangledClassName(typeid(*this));
}

void TObject::Destroy() {
    BeforeDestruction();
    delete this;
}

} // namespace wyn
