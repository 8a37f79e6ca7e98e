/*
 * Builds variants from unsigned integers, names their types and converts between the stored types.
 * The conversions switch on FValue.index(), so their case numbers follow the order of the
 * alternatives in Variant::Storage: 0 is empty, 1 null, 2 text, 3 and 4 the integers, 5 double,
 * and the default branch Boolean. AsInteger and AsInt64 share one whole-number reading, while
 * AsDouble and AsBoolean read the stored value themselves. A value that cannot be converted ends
 * in CastError, which throws.
 */
#include "platform/rtl/Variants.h"

#include <cmath>
#include <limits>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// 2^63 as a double: the first value beyond int64_t.
constexpr double TwoPow63 = 9223372036854775808.0;

// Half to even, as the platform rounds; false when the result does not fit 64 bits.
bool RoundToInt64(double d, int64_t& out) {
    // NaN would pass the range check below, since both of its comparisons are false, and casting
    // it to an integer is undefined.
    if (!std::isfinite(d)) return false;
    // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5
    // gives 4.
    double r = std::nearbyint(d);
    // The bounds differ because -2^63 fits int64_t while 2^63 is one too many.
    if (r < -TwoPow63 || r >= TwoPow63) return false;
    out = int64_t(r);
    return true;
}

bool Fits32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// The whole number a value stands for: Empty is 0, True -1, text and Double round half to even; false
// for Null, text that is no number and values beyond 64 bits.
bool TryToInt64(const Variant::Storage& aValue, int64_t& out) {
    switch (aValue.index()) {
    case 0:
        out = 0;
        return true;
    case 1:
        return false;
    case 2: {
        const std::string& s = std::get<std::string>(aValue);
        double d;
        // Integer text is tried first to stay exact: "9007199254740993" read through a double
        // would end in 2.
        if (TryStrToInt64(s, out)) return true;
        // Not integer text: a number with a fraction or an exponent rounds.
        return TryStrToFloat(s, d) && RoundToInt64(d, out);
    }
    case 3:
        out = std::get<int32_t>(aValue);
        return true;
    case 4:
        out = std::get<int64_t>(aValue);
        return true;
    case 5:
        return RoundToInt64(std::get<double>(aValue), out);
    default:
        out = std::get<bool>(aValue) ? -1 : 0;
        return true;
    }
}

} // namespace

Variant::Variant(unsigned long v) {
    // Up to 2^63 - 1 the value stays an exact Int64. Above that the double may lose low bits (2^63
    // + 1 becomes 2^63), and AsInt64 then raises.
    if (v > uint64_t(std::numeric_limits<int64_t>::max()))
        FValue = double(v);
    else
        FValue = int64_t(v);
}

Variant::Variant(unsigned long long v) {
    if (v > uint64_t(std::numeric_limits<int64_t>::max()))
        FValue = double(v);
    else
        FValue = int64_t(v);
}

TVarType Variant::VarType() const {
    // Indexed by the storage alternative, so the order must match Variant::Storage.
    static constexpr TVarType types[] = {varEmpty, varNull,   varUString, varInteger,
                                         varInt64, varDouble, varBoolean};
    return types[FValue.index()];
}

std::string Variant::TypeName() const {
    return VarTypeAsText(VarType());
}

void Variant::CastError(const char* target) const {
    throw EVariantTypeCastError(
        Format("Could not convert variant of type (%s) into type (%s)", {TypeName(), target}));
}

std::string Variant::AsString() const {
    switch (FValue.index()) {
    case 0:
        return {};
    case 1:
        // CastError never returns, so null does not fall through to the text case.
        CastError("UnicodeString");
    case 2:
        return std::get<std::string>(FValue);
    case 3:
        return IntToStr(std::get<int32_t>(FValue));
    case 4:
        return IntToStr(std::get<int64_t>(FValue));
    case 5:
        return FloatToStr(std::get<double>(FValue));
    default:
        return std::get<bool>(FValue) ? "True" : "False";
    }
}

int64_t Variant::AsInt64() const {
    int64_t out = 0;
    if (TryToInt64(FValue, out)) return out;
    CastError("Int64");
}

// The 64-bit reading narrowed: whole numbers beyond 32 bits fail, whatever type holds them.
int32_t Variant::AsInteger() const {
    int64_t wide = 0;
    // Rounding comes before the range check: the double 2147483647.4 passes as 2147483647, but
    // 2147483647.5 rounds to 2147483648 and fails.
    if (TryToInt64(FValue, wide) && Fits32(wide)) return int32_t(wide);
    CastError("Integer");
}

double Variant::AsDouble() const {
    switch (FValue.index()) {
    case 0:
        return 0.0;
    case 1:
        break;
    case 2: {
        double d;
        if (TryStrToFloat(std::get<std::string>(FValue), d)) return d;
        break;
    }
    case 3:
        return std::get<int32_t>(FValue);
    case 4:
        // Beyond 2^53 not every integer has an exact double, so low digits may change.
        return double(std::get<int64_t>(FValue));
    case 5:
        return std::get<double>(FValue);
    default:
        return std::get<bool>(FValue) ? -1.0 : 0.0;
    }
    CastError("Double");
}

bool Variant::AsBoolean() const {
    switch (FValue.index()) {
    case 0:
        return false;
    case 1:
        break;
    case 2: {
        std::string s = Trim(std::get<std::string>(FValue));
        double d;
        if (SameText(s, "True")) return true;
        if (SameText(s, "False")) return false;
        // No rounding here: "0.5" is true, although AsInt64 gives 0 for it.
        if (TryStrToFloat(s, d)) return d != 0.0;
        break;
    }
    case 3:
        return std::get<int32_t>(FValue) != 0;
    case 4:
        return std::get<int64_t>(FValue) != 0;
    case 5:
        return std::get<double>(FValue) != 0.0;
    default:
        return std::get<bool>(FValue);
    }
    CastError("Boolean");
}

Variant Null() {
    return Variant(Variant::TNull{});
}
Variant Unassigned() {
    return Variant();
}

TVarType VarType(const Variant& v) {
    return v.VarType();
}
bool VarIsEmpty(const Variant& v) {
    return v.IsEmpty();
}
bool VarIsNull(const Variant& v) {
    return v.IsNull();
}
bool VarIsClear(const Variant& v) {
    return v.IsEmpty() || v.IsNull();
}
bool VarIsStr(const Variant& v) {
    return v.VarType() == varUString;
}
bool VarIsNumeric(const Variant& v) {
    TVarType t = v.VarType();
    // Booleans do not count, though they convert to -1 and 0.
    return t == varInteger || t == varInt64 || t == varDouble;
}

std::string VarToStr(const Variant& v) {
    // Null is caught here because AsString raises for it.
    return v.IsNull() ? std::string() : v.AsString();
}

std::string VarToStrDef(const Variant& v, const std::string& Default) {
    // Text of length zero is not clear, so it comes back as it is, not as Default.
    return VarIsClear(v) ? Default : v.AsString();
}

std::string VarTypeAsText(TVarType t) {
    switch (t) {
    case varEmpty:
        return "Empty";
    case varNull:
        return "Null";
    case varInteger:
        return "Integer";
    case varDouble:
        return "Double";
    case varBoolean:
        return "Boolean";
    case varInt64:
        return "Int64";
    case varUString:
        return "UnicodeString";
    }
    // Reached when t holds a number that is none of the enumerators.
    return "Unknown";
}

} // namespace wyn
