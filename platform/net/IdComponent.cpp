/*
 * Hands each connection state to the component's OnStatus handler, if one is set, filling in a
 * standard text where the caller gave none.
 */
#include "platform/net/IdComponent.h"

namespace wyn {

std::string IdStatusText(TIdStatus AStatus) {
    switch (AStatus) {
    case hsResolving:
        return "Resolving hostname.";
    case hsConnecting:
        return "Connecting.";
    case hsConnected:
        return "Connected.";
    case hsDisconnecting:
        return "Disconnecting.";
    case hsDisconnected:
        return "Disconnected.";
    // Has no standard text, so a handler gets AText as given, even when empty.
    case hsStatusText:
        break;
    }
    return {};
}

void TIdComponent::DoStatus(TIdStatus AStatus, const std::string& AText) {
    if (OnStatus) OnStatus(this, AStatus, AText.empty() ? IdStatusText(AStatus) : AText);
}

} // namespace wyn
