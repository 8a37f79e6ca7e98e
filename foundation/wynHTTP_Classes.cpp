/*
 * Passes a token request's outcome, success or failure, to the bound handler, with one lock
 * serialising both reports and the rebinding of the pair.
 */
#include "foundation/wynHTTP_Classes.h"

#include <mutex>
#include <utility>

namespace wyn {

void TwynHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& aTokenType,
                                                        const std::string& aToken, const std::string& aData) {
    std::lock_guard<TwynCriticalSection> lock(FEventsLock);
    // Test and call share one lock hold: were the handler emptied between them, the call would
    // throw std::bad_function_call.
    if (OnAuthToken) OnAuthToken(this, aTokenType, aToken, aData);
}

void TwynHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& aError,
                                                             const std::string& aErrorDescription,
                                                             const std::string& aData) {
    // The guard also unlocks when the handler throws; the exception goes on to the caller.
    std::lock_guard<TwynCriticalSection> lock(FEventsLock);
    if (OnAuthTokenError) OnAuthTokenError(this, aError, aErrorDescription, aData);
}

void TwynHTTPComponentClientAuthToken_Base::SetAuthTokenEvents(TwynOnAuthToken aOnAuthToken,
                                                               TwynOnAuthTokenError aOnAuthTokenError) {
    TwynOnAuthToken oldToken;
    TwynOnAuthTokenError oldError;
    {
        std::lock_guard<TwynCriticalSection> lock(FEventsLock);
        // Both swaps share one lock hold, so no report meets a half-changed pair; passing empty
        // functions unbinds.
        oldToken = std::exchange(OnAuthToken, std::move(aOnAuthToken));
        oldError = std::exchange(OnAuthTokenError, std::move(aOnAuthTokenError));
    }
    // The old handlers' captures go outside the lock.
}

} // namespace wyn
