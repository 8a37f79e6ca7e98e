/*
 * Renders a JWT's header and claims as compact JSON. JSONText has DoWriteJSON empty the member
 * list and add the standard members, then adds the custom entries and joins everything with
 * commas. Both sorts pass through AddMember, so a custom entry named like a standard member
 * replaces its value in place. Names and texts are escaped as they are added, and the final join
 * writes them unchanged.
 */
#include "auth/wynHTTP_JWT_Classes.h"

#include <charconv>

#include "foundation/wynBase_Helpers.h"

namespace wyn {

namespace {

std::string Quoted(std::string_view aText) {
    return '"' + EscapeJSONString(aText) + '"';
}

// A custom value that is exactly a signed 64-bit integer in decimal (an optional "-", then digits).
bool ParseInt64(std::string_view aText, int64_t& aValue) {
    if (aText.empty()) return false;
    const char* first = aText.data();
    const char* last = first + aText.size();
    if (*first == '+') return false;
    auto [end, ec] = std::from_chars(first, last, aValue);
    // Both tests are needed: "12a" parses but stops before the end, and 9223372036854775808 is one
    // too large and sets the error. Either stays a text.
    return ec == std::errc() && end == last;
}

} // namespace

TwynHTTP_JWTBase_JSON::TwynHTTP_JWTBase_JSON() = default;
TwynHTTP_JWTBase_JSON::~TwynHTTP_JWTBase_JSON() = default;

TStringList& TwynHTTP_JWTBase_JSON::KeyValues() {
    if (!FKeyValue) FKeyValue = std::make_unique<TStringList>();
    return *FKeyValue;
}

void TwynHTTP_JWTBase_JSON::ClearKeyValues() {
    if (FKeyValue) FKeyValue->Clear();
}

void TwynHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
    KeyValues().Add(aKey + "=" + aValue);
}

void TwynHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
    KeyValues().Add(aKey + (aValue ? "=true" : "=false"));
}

// Derived classes call this first. Without the clearing, a kid emptied since the last rendering
// would still appear in the output.
void TwynHTTP_JWTBase_JSON::DoWriteJSON() {
    FMembers.clear();
}

void TwynHTTP_JWTBase_JSON::AddMember(const std::string& aName, std::string aValue) {
    std::string name = EscapeJSONString(aName);
    for (auto& m : FMembers)
        if (m.Name == name) {
            m.Value = std::move(aValue);
            return;
        }
    FMembers.push_back({std::move(name), std::move(aValue)});
}

void TwynHTTP_JWTBase_JSON::AddText(const std::string& aName, const std::string& aValue) {
    AddMember(aName, Quoted(aValue));
}

void TwynHTTP_JWTBase_JSON::AddNumber(const std::string& aName, int64_t aValue) {
    AddMember(aName, std::to_string(aValue));
}

void TwynHTTP_JWTBase_JSON::AddBoolean(const std::string& aName, bool aValue) {
    AddMember(aName, aValue ? "true" : "false");
}

// A custom entry gets its JSON type from its text alone: "true" becomes a Boolean, "42" a number,
// and "True" or "4.2" a quoted string. A value of digits therefore comes out as a number even if
// it was added as a string.
std::string TwynHTTP_JWTBase_JSON::JSONText() {
    DoWriteJSON();
    if (FKeyValue) {
        for (int i = 0; i < FKeyValue->Count(); ++i) {
            const std::string name = FKeyValue->Names(i);
            const std::string value = FKeyValue->ValueFromIndex(i);
            int64_t number = 0;
            if (value == "true")
                AddBoolean(name, true);
            else if (value == "false")
                AddBoolean(name, false);
            else if (ParseInt64(value, number))
                AddNumber(name, number);
            else
                AddText(name, value);
        }
    }
    std::string text = "{";
    for (size_t i = 0; i < FMembers.size(); ++i) {
        if (i > 0) text += ',';
        text += '"';
        text += FMembers[i].Name;
        text += "\":";
        text += FMembers[i].Value;
    }
    text += '}';
    return text;
}

void TwynHTTP_JWTHeader::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWTHeader*>(Source)) {
        alg = src->alg;
        typ = src->typ;
        kid = src->kid;
        return;
    }
    // Any other source, a null pointer included, fails the cast and is left to the base class.
    TwynHTTP_JWTBase_JSON::Assign(Source);
}

void TwynHTTP_JWTHeader::DoWriteJSON() {
    TwynHTTP_JWTBase_JSON::DoWriteJSON();
    // alg and typ are written even when typ is empty, while kid appears only when it is set.
    AddText("alg", JWTAlgorithmToString(alg));
    AddText("typ", typ);
    if (!kid.empty()) AddText("kid", kid);
}

void TwynHTTP_JWTPayload::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTP_JWTPayload*>(Source)) {
        aud = src->aud;
        exp = src->exp;
        iat = src->iat;
        nbf = src->nbf;
        iss = src->iss;
        jti = src->jti;
        sub = src->sub;
        return;
    }
    TwynHTTP_JWTBase_JSON::Assign(Source);
}

void TwynHTTP_JWTPayload::DoWriteJSON() {
    TwynHTTP_JWTBase_JSON::DoWriteJSON();
    // The table holds pointers to avoid copying the strings; its order is the order in the output.
    // An empty claim is left out altogether, not written as "".
    const std::pair<const char*, const std::string*> texts[] = {
        {"iss", &iss}, {"sub", &sub}, {"aud", &aud}, {"jti", &jti}};
    for (const auto& [name, value] : texts)
        if (!value->empty()) AddText(name, *value);
    const std::pair<const char*, int64_t> times[] = {{"iat", iat}, {"exp", exp}, {"nbf", nbf}};
    for (const auto& [name, value] : times)
        if (value > 0) AddNumber(name, value);
}

} // namespace wyn
