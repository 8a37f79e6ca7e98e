/*
 * Builds Basic credentials for HTTP; the receiver splits them at the first colon, so a user name
 * must not contain one.
 */
#include "platform/net/IdAuthentication.h"

#include "platform/net/IdCoderMIME.h"

namespace wyn {

std::string IdBasicAuthorizationValue(const std::string& AUsername, const std::string& APassword) {
    return "Basic " + TIdEncoderMIME::EncodeString(AUsername + ":" + APassword);
}

std::string TIdBasicAuthentication::Authentication() const {
    return IdBasicAuthorizationValue(Username, Password);
}

} // namespace wyn
