// HTTP-level names of the option groups, and the HTTP component bases with the token provider that
// hands a token (or the failure to get one) to whoever waits for it.
#pragma once

#include <functional>
#include <string>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynTCP_Classes.h"
#include "foundation/wynWebSocket_Classes_SyncObjs.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Option groups

class TwynHTTPProxy_Options : public TwynTCPProxy_Options {};

// ---------------------------------------------------------------------------------------------------
// HTTP component bases

class TwynHTTPComponent_Base : public TwynComponent_Base {
public:
    explicit TwynHTTPComponent_Base(TComponent* aOwner) : TwynComponent_Base(aOwner) {}
};

// The place of the HTTP client components in the tree.
class TwynHTTPComponentClient_Base : public TwynHTTPComponent_Base {
public:
    explicit TwynHTTPComponentClient_Base(TComponent* aOwner) : TwynHTTPComponent_Base(aOwner) {}
};

class TwynHTTPComponentServer_Base : public TwynHTTPComponent_Base {
public:
    explicit TwynHTTPComponentServer_Base(TComponent* aOwner) : TwynHTTPComponent_Base(aOwner) {}
};

// The place of the server-side token validators.
class TwynHTTPComponentServerAuthToken_Base : public TwynHTTPComponentServer_Base {
public:
    explicit TwynHTTPComponentServerAuthToken_Base(TComponent* aOwner)
        : TwynHTTPComponentServer_Base(aOwner) {}
};

using TwynOnAuthToken = std::function<void(TObject* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
using TwynOnAuthTokenError = std::function<void(
    TObject* Sender, const std::string& Error, const std::string& ErrorDescription, const std::string& Data)>;

// A component that produces an authorization token. The subclasses call DoAuthToken when a token is
// ready and DoAuthTokenError when its request failed; the events fire on the thread that completes the
// request, so the waiting client assigns handlers that are safe there.
class TwynHTTPComponentClientAuthToken_Base : public TwynHTTPComponentClient_Base {
public:
    explicit TwynHTTPComponentClientAuthToken_Base(TComponent* aOwner)
        : TwynHTTPComponentClient_Base(aOwner) {}

    TwynOnAuthToken OnAuthToken;
    TwynOnAuthTokenError OnAuthTokenError;

    // Call the events when assigned (Sender = this component), under the events' lock: any thread.
    virtual void DoAuthToken(const std::string& aTokenType, const std::string& aToken,
                             const std::string& aData);
    virtual void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription,
                                  const std::string& aData);
    // Sets both events while no report runs on another thread (it waits for one in progress), so a
    // client can bind and unbind while the component reports from a thread of its own.
    void SetAuthTokenEvents(TwynOnAuthToken aOnAuthToken, TwynOnAuthTokenError aOnAuthTokenError);

private:
    TwynCriticalSection FEventsLock; // the two events, while they are set and while they run
};

} // namespace wyn
