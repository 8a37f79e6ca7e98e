// The OAuth 2.0 grants the client components run, and the set of them a registry allows.
#pragma once

#include "transport/wynIdSSLOpenSSL.h"

namespace wyn {

enum TwynOAuth2GrantTypes { auth2Code = 0, auth2ClientCredentials = 1 };

using TwynOAuth2AllowedGrantTypes = TIdEnumSet<TwynOAuth2GrantTypes>;

} // namespace wyn
