// The helper routines that need the OpenSSL binding: SHA-2 digests through OpenSSL (with the network
// pack's own SHA-2 as the fallback of the plain forms) and the folder the OpenSSL libraries are loaded
// from. They keep no state and may be called from any thread; failures raise the platform's Exception.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace wyn {

// Through OpenSSL, after making sure it is loaded; raise "SHA256 hashing is not available!" (and the
// 384 and 512 forms) when OpenSSL cannot be loaded or lacks the digest.
TBytes HashSHA256Bytes(const TBytes& aBytes);
TBytes HashSHA384Bytes(const TBytes& aBytes);
TBytes HashSHA512Bytes(const TBytes& aBytes);

// The digest of the text's UTF-8 bytes by the pack's own SHA-2 (no OpenSSL).
TBytes HashTextSHA256(std::string_view aText);
TBytes HashTextSHA384(std::string_view aText);
TBytes HashTextSHA512(std::string_view aText);

// OpenSSL's digest; when that raises any Exception, the pack's own SHA-2 of the same bytes.
TBytes HashSHA256(const TBytes& aBytes);
TBytes HashSHA384(const TBytes& aBytes);
TBytes HashSHA512(const TBytes& aBytes);

// Hands the folder to the binding (SetOpenSSLLibraryFolder); set it before TLS use begins.
void SetOpenSSLFolder(const std::string& aFolder);

} // namespace wyn
