/*
 * Holds two process-wide lists of factories behind one mutex. Registering searches the list for
 * the name and either overwrites the entry in place or appends a new one. Lookups hand out copies,
 * so no caller keeps a reference into a vector that a later registration may reallocate.
 */
#include "platform/net/IdSSLRegistry.h"

#include <mutex>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

struct TRegistries {
    std::mutex Lock;
    std::vector<TIdSSLRegEntry> SSL;
    std::vector<std::pair<std::string, TIdIOHandlerFactory>> IOHandlers;
};

// Built on first use, so that registrations made by other units while the program starts find it.
TRegistries& Registries() {
    // The language makes this initialization happen once even when several threads arrive
    // together.
    static TRegistries r;
    return r;
}

} // namespace

void RegisterSSL(const std::string& AProduct, const std::string& AVendor, const std::string& ACopyright,
                 const std::string& ADescription, const std::string& AURL, TIdClientSSLFactory AClient,
                 TIdServerSSLFactory AServer) {
    // Built before the lock is taken, which keeps the string copies out of the locked section.
    TIdSSLRegEntry entry{AProduct,           AVendor,           ACopyright, ADescription, AURL,
                         std::move(AClient), std::move(AServer)};
    auto& r = Registries();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (auto& e : r.SSL) {
        if (SameText(e.Product, AProduct)) {
            e = std::move(entry);
            return;
        }
    }
    r.SSL.push_back(std::move(entry));
}

std::vector<TIdSSLRegEntry> GSSLRegistry() {
    auto& r = Registries();
    std::lock_guard<std::mutex> lock(r.Lock);
    return r.SSL;
}

bool FindSSL(const std::string& AProduct, TIdSSLRegEntry& VEntry) {
    auto& r = Registries();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (const auto& e : r.SSL) {
        if (SameText(e.Product, AProduct)) {
            // Written only on a match; after false the caller's entry is as it was.
            VEntry = e;
            return true;
        }
    }
    return false;
}

void RegisterIOHandler(const std::string& AClassName, TIdIOHandlerFactory AFactory) {
    auto& r = Registries();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (auto& e : r.IOHandlers) {
        // Class names must match exactly, case included, unlike product names.
        if (e.first == AClassName) {
            e.second = std::move(AFactory);
            return;
        }
    }
    r.IOHandlers.emplace_back(AClassName, std::move(AFactory));
}

std::vector<std::string> IOHandlerClassNames() {
    auto& r = Registries();
    std::lock_guard<std::mutex> lock(r.Lock);
    std::vector<std::string> names;
    for (const auto& e : r.IOHandlers)
        names.push_back(e.first);
    return names;
}

TIdIOHandler* MakeIOHandler(const std::string& AClassName, TComponent* AOwner) {
    // The factory is copied out under the lock and called after its release. The mutex is not
    // recursive, so a factory that itself registers or looks up a class would otherwise deadlock.
    TIdIOHandlerFactory factory;
    {
        auto& r = Registries();
        std::lock_guard<std::mutex> lock(r.Lock);
        for (const auto& e : r.IOHandlers)
            if (e.first == AClassName) factory = e.second;
    }
    // An empty factory, from an unknown name or registered as such, gives null instead of the
    // exception that calling it would throw.
    return factory ? factory(AOwner) : nullptr;
}

} // namespace wyn
