// What the memory tests of this program share.
#pragma once

#include "server/wynWebSocket_Server.h"

namespace wyn::test {

// Activates the server on 127.0.0.1 with a port the kernel picks (no other program can take it in
// between) and gives that port.
inline int ActivateOnLoopback(TwynWSHTTPServer& aServer) {
    aServer.SetPort(0);
    auto* binding = aServer.Bindings().Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    aServer.SetActive(true);
    return aServer.Bindings().Items(0)->Port();
}

} // namespace wyn::test
