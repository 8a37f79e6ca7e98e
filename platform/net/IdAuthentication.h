// HTTP authentication schemes of the client: Basic (RFC 7617), the one the library's callers use.
#pragma once

#include <string>

#include "platform/rtl/Classes.h"

namespace wyn {

class TIdAuthentication : public TPersistent {
public:
    std::string Username;
    std::string Password;

    // The scheme's name as it appears in the header ("Basic").
    virtual std::string SchemeName() const = 0;
    // The header value for the next request ("Basic dXNlcjpwYXNz").
    virtual std::string Authentication() const = 0;
};

class TIdBasicAuthentication : public TIdAuthentication {
public:
    std::string SchemeName() const override { return "Basic"; }
    // "Basic " + Base64 of the UTF-8 bytes of Username ":" Password.
    std::string Authentication() const override;
};

// The header value of Basic credentials.
std::string IdBasicAuthorizationValue(const std::string& AUsername, const std::string& APassword);

} // namespace wyn
