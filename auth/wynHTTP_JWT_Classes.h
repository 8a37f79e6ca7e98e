// The JOSE header and the claims set of a JWT as persistent objects that render themselves as compact
// JSON, and the common base of the signers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/wynHTTP_JWT_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace wyn {

// An object rendered as one JSON object: its standard members, then the custom entries.
class TwynHTTP_JWTBase_JSON : public TPersistent {
public:
    TwynHTTP_JWTBase_JSON();
    ~TwynHTTP_JWTBase_JSON() override;

    // Rendered anew at every read.
    virtual std::string JSONText();

    void ClearKeyValues();
    // One "name=value" line per entry; a key holding "=" splits at its first "=".
    void AddKeyValue(const std::string& aKey, const std::string& aValue);
    void AddKeyValue(const std::string& aKey, bool aValue);
    // Without it a string literal would pick the Boolean overload.
    void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
    // The custom entries, one "name=value" line each (created on first use).
    TStringList& KeyValues();

protected:
    // Writes the standard members; the base starts an empty object.
    virtual void DoWriteJSON();

    // Members in the order added; a name added again keeps its place and takes the new value.
    void AddText(const std::string& aName, const std::string& aValue);
    void AddNumber(const std::string& aName, int64_t aValue);
    void AddBoolean(const std::string& aName, bool aValue);

private:
    struct TMember {
        std::string Name;  // as written in the object, escaped
        std::string Value; // the JSON value's text
    };
    void AddMember(const std::string& aName, std::string aValue);

    // Kept as rendered JSON rather than in a document: a document writes a text value that begins with
    // "{" or "[" unquoted, which would let a claim such as "[admin] Bob" change the token's structure.
    std::vector<TMember> FMembers;
    std::unique_ptr<TStringList> FKeyValue;
};

class TwynHTTP_JWTHeader : public TwynHTTP_JWTBase_JSON {
public:
    TwynHTTP_JWTHeader() = default;
    // alg, typ and kid; the custom entries stay as they were.
    void Assign(const TPersistent* Source) override;

    TwynHTTP_JWT_Algorithm alg = jwtNone;
    std::string kid;
    std::string typ = "JWT";

protected:
    void DoWriteJSON() override;
};

class TwynHTTP_JWTPayload : public TwynHTTP_JWTBase_JSON {
public:
    TwynHTTP_JWTPayload() = default;
    // The seven claims; the custom entries stay as they were.
    void Assign(const TPersistent* Source) override;

    std::string aud;
    int64_t exp = 0; // Unix seconds; left out when 0 or below
    int64_t iat = 0;
    int64_t nbf = 0;
    std::string iss;
    std::string jti;
    std::string sub;

protected:
    void DoWriteJSON() override;
};

// The common base of the HMAC, RSA and ECDSA signers.
class TwynHTTP_JWT_Base : public TObject {};

} // namespace wyn
