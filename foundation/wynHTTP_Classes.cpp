#include "foundation/wynHTTP_Classes.h"

namespace wyn {

void TwynHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& aTokenType,
                                                        const std::string& aToken, const std::string& aData) {
    if (OnAuthToken) OnAuthToken(this, aTokenType, aToken, aData);
}

void TwynHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& aError,
                                                             const std::string& aErrorDescription,
                                                             const std::string& aData) {
    if (OnAuthTokenError) OnAuthTokenError(this, aError, aErrorDescription, aData);
}

} // namespace wyn
