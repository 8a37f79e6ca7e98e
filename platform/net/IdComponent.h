// The network pack's component roots and the connection status events.
#pragma once

#include <functional>
#include <string>

#include "platform/rtl/Classes.h"

namespace wyn {

enum TIdStatus { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected, hsStatusText };

using TIdStatusEvent =
    std::function<void(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TIdNotifyEvent = std::function<void(TObject* ASender)>;

class TIdBaseComponent : public TComponent {
public:
    explicit TIdBaseComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
};

class TIdComponent : public TIdBaseComponent {
public:
    explicit TIdComponent(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

    // Fired on the thread that changes the state (connecting, disconnecting, TLS status texts).
    TIdStatusEvent OnStatus;

    // Fires OnStatus with AText, or with the status's standard text when AText is empty: "Resolving
    // hostname.", "Connecting.", "Connected.", "Disconnecting.", "Disconnected.".
    virtual void DoStatus(TIdStatus AStatus, const std::string& AText = {});
};

// The standard text of a status.
std::string IdStatusText(TIdStatus AStatus);

} // namespace wyn
