// A variant value: empty, null, text, 32-bit or 64-bit integer, double or Boolean, with the platform's
// conversions between them (locale-free).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace wyn {

enum TVarType : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varInteger = 0x0003,
    varDouble = 0x0005,
    varBoolean = 0x000B,
    varInt64 = 0x0014,
    varUString = 0x0102,
};

// Conversions raise EVariantTypeCastError "Could not convert variant of type (%s) into type (%s)" with
// the type names "Empty", "Null", "UnicodeString", "Integer", "Int64", "Double", "Boolean".
// - To text: empty gives ""; integers in decimal; doubles by FloatToStr; Booleans "True"/"False";
//   null raises.
// - To numbers: empty gives 0; Booleans give -1 (true) and 0; text is parsed like StrToInt/StrToFloat
//   (a double's text rounds to the nearest integer, halves to even); doubles round half to even;
//   values out of range and null raise.
// - To Boolean: empty gives false; numbers are true when not zero; text "True"/"False" (any case) or
//   a number; null raises.
class Variant {
public:
    struct TNull {
        bool operator==(const TNull&) const = default;
    };
    using Storage = std::variant<std::monostate, TNull, std::string, int32_t, int64_t, double, bool>;

    Variant() = default;
    Variant(TNull) : FValue(TNull{}) {}
    Variant(std::string v) : FValue(std::move(v)) {}
    Variant(std::string_view v) : FValue(std::string(v)) {}
    Variant(const char* v) : FValue(std::string(v ? v : "")) {}
    Variant(int v) : FValue(int32_t(v)) {}
    Variant(long v) : FValue(int64_t(v)) {}
    Variant(long long v) : FValue(int64_t(v)) {}
    Variant(unsigned v) : FValue(int64_t(v)) {}
    // Values above the 64-bit signed range are kept as doubles.
    Variant(unsigned long v);
    Variant(unsigned long long v);
    Variant(double v) : FValue(v) {}
    Variant(bool v) : FValue(v) {}

    TVarType VarType() const;
    // "Empty", "Null", "UnicodeString", "Integer", "Int64", "Double", "Boolean".
    std::string TypeName() const;
    bool IsEmpty() const { return FValue.index() == 0; }
    bool IsNull() const { return FValue.index() == 1; }

    std::string AsString() const;
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    double AsDouble() const;
    bool AsBoolean() const;

    const Storage& Value() const { return FValue; }
    // Same type and same value.
    bool operator==(const Variant& other) const { return FValue == other.FValue; }

private:
    [[noreturn]] void CastError(const char* target) const;
    Storage FValue;
};

// The null and the empty value.
Variant Null();
Variant Unassigned();

TVarType VarType(const Variant& v);
bool VarIsEmpty(const Variant& v);
bool VarIsNull(const Variant& v);
// Empty or null.
bool VarIsClear(const Variant& v);
bool VarIsStr(const Variant& v);
bool VarIsNumeric(const Variant& v); // integers and doubles
// Text of the value; empty and null both give "".
std::string VarToStr(const Variant& v);
std::string VarToStrDef(const Variant& v, const std::string& Default);
std::string VarTypeAsText(TVarType t);

} // namespace wyn
