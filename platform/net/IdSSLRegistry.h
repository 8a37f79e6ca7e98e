// The pack's registries: TLS handler pairs under a product name (a client handler class and its
// server-side factory), and the list of IO handler classes that can be made by class name. Entries are
// made once, usually while the program starts; lookups may come from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/net/IdIOHandler.h"
#include "platform/net/IdServerIOHandler.h"

namespace wyn {

using TIdClientSSLFactory = std::function<TIdSSLIOHandlerSocketBase*(TComponent* AOwner)>;
using TIdServerSSLFactory = std::function<TIdServerIOHandlerSSLBase*(TComponent* AOwner)>;
using TIdIOHandlerFactory = std::function<TIdIOHandler*(TComponent* AOwner)>;

struct TIdSSLRegEntry {
    std::string Product;
    std::string Vendor;
    std::string Copyright;
    std::string Description;
    std::string URL;
    TIdClientSSLFactory MakeClient;
    TIdServerSSLFactory MakeServer;
};

// Enters a pair; a product registered again replaces the earlier entry.
void RegisterSSL(const std::string& AProduct, const std::string& AVendor, const std::string& ACopyright,
                 const std::string& ADescription, const std::string& AURL, TIdClientSSLFactory AClient,
                 TIdServerSSLFactory AServer);
// The pairs in registration order.
std::vector<TIdSSLRegEntry> GSSLRegistry();
// The entry of a product (compared without regard to case); false when there is none.
bool FindSSL(const std::string& AProduct, TIdSSLRegEntry& VEntry);

// Adds an IO handler class by name (a name registered again keeps its place, the factory is replaced).
void RegisterIOHandler(const std::string& AClassName, TIdIOHandlerFactory AFactory);
std::vector<std::string> IOHandlerClassNames();
// A new handler of the named class (owned by AOwner, or by the caller without one); null for an
// unknown name.
TIdIOHandler* MakeIOHandler(const std::string& AClassName, TComponent* AOwner = nullptr);

} // namespace wyn
