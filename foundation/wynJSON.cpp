#include "foundation/wynJSON.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Values

std::string TwynJSONValue::AsString() const {
    switch (Kind()) {
    case vkEmpty:
        return {};
    case vkText:
        return std::get<std::string>(FData);
    case vkInteger:
        return IntToStr(std::get<int32_t>(FData));
    case vkInt64:
        return IntToStr(std::get<int64_t>(FData));
    case vkDouble:
        return FloatToStr(std::get<double>(FData));
    case vkBoolean:
        return std::get<bool>(FData) ? "true" : "false";
    }
    return {};
}

int64_t TwynJSONValue::AsInt64() const {
    switch (Kind()) {
    case vkEmpty:
        return 0;
    case vkInteger:
        return std::get<int32_t>(FData);
    case vkInt64:
        return std::get<int64_t>(FData);
    case vkBoolean:
        return std::get<bool>(FData) ? -1 : 0;
    case vkDouble: {
        double d = std::nearbyint(std::get<double>(FData));
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            throw EConvertError(Format("'%s' is not a valid integer value", {AsString()}));
        return int64_t(d);
    }
    case vkText:
        return TextAsInt64(std::get<std::string>(FData));
    }
    return 0;
}

int64_t TwynJSONValue::TextAsInt64(std::string_view aText) {
    int64_t v;
    if (TryStrToInt64(aText, v)) return v;
    double d;
    // Integer kinds of a value written with a fraction or exponent round, as variants do.
    if (TryStrToFloat(aText, d)) {
        d = std::nearbyint(d);
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return int64_t(d);
    }
    throw EConvertError(Format("'%s' is not a valid integer value", {aText}));
}

double TwynJSONValue::TextAsDouble(std::string_view aText) {
    return StrToFloat(aText);
}

int32_t TwynJSONValue::AsInteger() const {
    int64_t v = AsInt64();
    if (v < INT32_MIN || v > INT32_MAX)
        throw EConvertError(Format("'%s' is not a valid integer value", {AsString()}));
    return int32_t(v);
}

double TwynJSONValue::AsDouble() const {
    switch (Kind()) {
    case vkEmpty:
        return 0;
    case vkText:
        return TextAsDouble(std::get<std::string>(FData));
    case vkInteger:
        return std::get<int32_t>(FData);
    case vkInt64:
        return double(std::get<int64_t>(FData));
    case vkDouble:
        return std::get<double>(FData);
    case vkBoolean:
        return std::get<bool>(FData) ? -1 : 0;
    }
    return 0;
}

bool TwynJSONValue::AsBoolean() const {
    switch (Kind()) {
    case vkEmpty:
        return false;
    case vkText:
        return StrToBool(std::get<std::string>(FData));
    case vkInteger:
        return std::get<int32_t>(FData) != 0;
    case vkInt64:
        return std::get<int64_t>(FData) != 0;
    case vkDouble:
        return std::get<double>(FData) != 0;
    case vkBoolean:
        return std::get<bool>(FData);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Short texts

void detail::TwynJSONShortText::Assign(std::string_view aText) {
    // A block pointer is aligned, so its first byte (the low one on this platform) is even.
    static_assert(std::endian::native == std::endian::little);
    char* old = Block();
    const size_t n = aText.size();
    if (n == 0) {
        std::memset(FBytes, 0, sizeof FBytes);
    } else if (n <= kInPlace) {
        char bytes[sizeof FBytes] = {char((n << 1) | 1)};
        std::memcpy(bytes + 1, aText.data(), n);
        std::memcpy(FBytes, bytes, sizeof FBytes);
    } else {
        char* block = new char[sizeof n + n];
        std::memcpy(block, &n, sizeof n);
        std::memcpy(block + sizeof n, aText.data(), n);
        std::memcpy(FBytes, &block, sizeof block);
    }
    delete[] old;
}

void detail::TwynJSONStoredValue::Release() {
    const uint8_t bits = Bits();
    delete[] Block();
    std::memset(FBytes, 0, sizeof FBytes);
    SetBits(bits);
}

void detail::TwynJSONStoredValue::SetText(std::string_view aText) {
    unsigned char bytes[sizeof FBytes] = {};
    const size_t n = aText.size();
    if (n <= kInPlaceSize) {
        bytes[0] = TwynJSONValue::vkText | kInPlace;
        bytes[1] = static_cast<unsigned char>(n);
        if (n > 0) std::memcpy(bytes + 2, aText.data(), n); // an empty view may have no data
    } else {
        char* block = new char[sizeof n + n];
        std::memcpy(block, &n, sizeof n);
        std::memcpy(block + sizeof n, aText.data(), n);
        bytes[0] = TwynJSONValue::vkText;
        std::memcpy(bytes + 8, &block, sizeof block);
    }
    // Released only now: aText may lie in the old block.
    const uint8_t bits = Bits();
    Release();
    std::memcpy(FBytes, bytes, sizeof FBytes);
    SetBits(bits);
}

void detail::TwynJSONStoredValue::Set(const TwynJSONValue& aValue) {
    if (const std::string* text = aValue.TextPtr()) return SetText(*text);
    Release();
    FBytes[0] = static_cast<unsigned char>((FBytes[0] & 0xF0) | aValue.Kind());
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<T, std::monostate> && !std::is_same_v<T, std::string>)
                std::memcpy(FBytes + 8, &v, sizeof v);
        },
        aValue.Data());
}

TwynJSONValue detail::TwynJSONStoredValue::Value() const {
    auto payload = [this](auto v) {
        std::memcpy(&v, FBytes + 8, sizeof v);
        return TwynJSONValue(v);
    };
    switch (Kind()) {
    case TwynJSONValue::vkEmpty:
        return {};
    case TwynJSONValue::vkText:
        return TwynJSONValue(Text());
    case TwynJSONValue::vkInteger:
        return payload(int32_t());
    case TwynJSONValue::vkInt64:
        return payload(int64_t());
    case TwynJSONValue::vkDouble:
        return payload(double());
    case TwynJSONValue::vkBoolean:
        return payload(bool());
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Member list

TwynObjectJSONList::~TwynObjectJSONList() {
    std::vector<TwynObjectJSON*> items = TakeItems();
    for (size_t i = items.size(); i-- > 0;)
        TObject::Free(items[i]);
}

std::vector<TwynObjectJSON*> TwynObjectJSONList::TakeItems() {
    std::vector<TwynObjectJSON*> items;
    items.swap(FItems);
    if (FMayRepeat) {
        FMayRepeat = false;
        // Keep the last place of each member so that last-first order holds and none is freed twice.
        std::vector<TwynObjectJSON*> seen;
        std::vector<TwynObjectJSON*> once;
        for (size_t i = items.size(); i-- > 0;) {
            if (std::find(seen.begin(), seen.end(), items[i]) != seen.end()) continue;
            seen.push_back(items[i]);
            once.push_back(items[i]);
        }
        std::reverse(once.begin(), once.end());
        items.swap(once);
    }
    return items;
}

void TwynObjectJSONList::Put(int32_t aIndex, TwynObjectJSON* aItem) {
    if (std::find(FItems.begin(), FItems.end(), aItem) != FItems.end()) FMayRepeat = true;
    FItems[size_t(aIndex)] = aItem;
}

bool TwynObjectJSONList::Extract(TwynObjectJSON* aItem) {
    auto it = std::find(FItems.begin(), FItems.end(), aItem);
    if (it == FItems.end()) return false;
    FItems.erase(it);
    if (FMayRepeat) Extract(aItem);
    return true;
}

int32_t TwynObjectJSONList::IndexOf(const TwynObjectJSON* aItem) const {
    auto it = std::find(FItems.begin(), FItems.end(), aItem);
    return it == FItems.end() ? -1 : int32_t(it - FItems.begin());
}

// ---------------------------------------------------------------------------------------------------
// Member

TwynObjectJSON::TwynObjectJSON(TComponent* AOwner) : TInterfacedComponentOf(AOwner) {
    SetBit(kQuoted, true);
}

TwynObjectJSON::~TwynObjectJSON() {
    TwynJSON* child = Bit(kChildUnlisted) ? Child() : nullptr;
    SetBit(kChildUnlisted, false);
    SetBit(kChildIsOurs, false);
    FJSONObject = nullptr;
    // An unlisted child dies with its member, as an owned component would (deferred while referenced).
    if (child && child->Owner() == this) {
        ForgetUnlisted(child);
        TObject::Free(child);
    }
}

TwynJSON* TwynObjectJSON::Child() const {
    return Bit(kChildIsOurs) ? static_cast<TwynJSON*>(FJSONObject.get()) : nullptr;
}

void TwynObjectJSON::SetChild(TwynJSON* aChild) {
    FJSONObject = aChild;
    SetBit(kChildIsOurs, aChild != nullptr);
}

TwynJSON* TwynObjectJSON::NewChild() {
    auto* child = new TwynJSON(nullptr);
    AdoptUnlisted(child);
    SetChild(child);
    SetBit(kChildUnlisted, true);
    return child;
}

void TwynObjectJSON::ListChild() {
    if (!Bit(kChildUnlisted)) return;
    SetBit(kChildUnlisted, false);
    if (TwynJSON* child = Child(); child && child->Owner() == this) ListComponent(child);
}

IwynJSON TwynObjectJSON::JSONObject() {
    if (!FJSONObject) {
        NewChild();
        if (Kind() != wynJSONList) SetKind(wynJSONObject);
    }
    return FJSONObject;
}

void TwynObjectJSON::SetJSONObject(const IwynJSON& aValue) {
    // The child let go of stays owned by the member, as a listed component.
    ListChild();
    FJSONObject = aValue;
    SetBit(kChildIsOurs, dynamic_cast<TwynJSON*>(aValue.get()) != nullptr);
}

IwynObjectJSON TwynObjectJSON::GetNode(std::string_view aName) {
    return JSONObject()->GetNode(aName);
}

void TwynObjectJSON::SetNode(std::string_view aName, const IwynObjectJSON& aValue) {
    JSONObject()->SetNode(aName, aValue);
}

IwynObjectJSON TwynObjectJSON::GetItem(int32_t aIndex) {
    return JSONObject()->GetItem(aIndex);
}

void TwynObjectJSON::SetItem(int32_t aIndex, const IwynObjectJSON& aValue) {
    JSONObject()->SetItem(aIndex, aValue);
}

TwynJSONValue TwynObjectJSON::Value() {
    if (Kind() == wynJSONObject) return JSONObject()->Text();
    if (Kind() == wynJSONList) {
        IwynJSON child = JSONObject();
        child->SetIsArray(true);
        return child->Text();
    }
    return FValue.Value();
}

int32_t TwynObjectJSON::Count() const {
    return FJSONObject ? FJSONObject->Count() : 0;
}

void TwynObjectJSON::Clear() {
    ListChild();
    SetBit(kChildIsOurs, false);
    FJSONObject = nullptr;
}

int64_t TwynObjectJSON::ValueAsInt64() {
    if (Kind() == wynJSONObject || Kind() == wynJSONList) return Value().AsInt64();
    if (FValue.IsText()) return TwynJSONValue::TextAsInt64(FValue.Text());
    return FValue.Value().AsInt64();
}

int32_t TwynObjectJSON::ValueAsInteger() {
    const int64_t v = ValueAsInt64();
    if (v < INT32_MIN || v > INT32_MAX)
        throw EConvertError(Format("'%s' is not a valid integer value", {Value().AsString()}));
    return int32_t(v);
}

double TwynObjectJSON::ValueAsDouble() {
    if (Kind() == wynJSONObject || Kind() == wynJSONList) return Value().AsDouble();
    if (FValue.IsText()) return TwynJSONValue::TextAsDouble(FValue.Text());
    return FValue.Value().AsDouble();
}

std::string TwynObjectJSON::ValueAsText() {
    if (Kind() != wynJSONObject && Kind() != wynJSONList && FValue.IsText())
        return UnescapeJSONString(FValue.Text());
    return UnescapeJSONString(Value().AsString());
}

void TwynObjectJSON::QuickDestroy() {
    TwynJSON* child = Child();
    if (child && Bit(kChildUnlisted)) {
        SetBit(kChildUnlisted, false);
        ForgetUnlisted(child);
        FJSONObject.reset();
        SetBit(kChildIsOurs, false);
        child->QuickDestroy();
    } else if (child && ComponentCount() == 1) {
        TakeComponents([](TComponent*) { return true; });
        // The member's reference was the child's only one: dropping it leaves the child to us.
        FJSONObject.reset();
        SetBit(kChildIsOurs, false);
        child->QuickDestroy();
    }
    delete this;
}

// ---------------------------------------------------------------------------------------------------
// Reader

namespace detail {

size_t JSONNumberLength(std::string_view aText) {
    const size_t n = aText.size();
    size_t i = 0;
    auto digit = [&](size_t k) { return k < n && aText[k] >= '0' && aText[k] <= '9'; };
    if (i < n && aText[i] == '-') ++i;
    if (!digit(i)) return 0;
    if (aText[i] == '0')
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < n && aText[i] == '.') {
        if (!digit(++i)) return 0;
        while (digit(i))
            ++i;
    }
    if (i < n && (aText[i] == 'e' || aText[i] == 'E')) {
        ++i;
        if (i < n && (aText[i] == '+' || aText[i] == '-')) ++i;
        if (!digit(i)) return 0;
        while (digit(i))
            ++i;
    }
    if (i < n) {
        const char c = aText[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
            c == '+' || c == '-' || c == '_')
            return 0;
    }
    return i;
}

bool IsJSONNumber(std::string_view aText) {
    return !aText.empty() && JSONNumberLength(aText) == aText.size();
}

// One text and the position every reader step shares, with the nesting level reached.
struct TwynJSONCursor {
    std::string_view Text;
    size_t Pos = 0;
    int Depth = 1;

    bool AtEnd() const { return Pos >= Text.size(); }
    char Peek() const { return Text[Pos]; }

    // Blanks are TAB, LF, FF, CR and space; "#" starts a comment up to the line end. VT is no blank.
    void SkipWhitespace() {
        const size_t n = Text.size();
        while (Pos < n) {
            char c = Text[Pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                ++Pos;
            } else if (c == '#') {
                size_t lf = Text.find('\n', Pos + 1);
                Pos = lf == std::string_view::npos ? n : lf;
            } else {
                break;
            }
        }
    }

    // One UTF-16 unit or a whole surrogate pair forward; invalid bytes count one unit each.
    void SkipUnit(int& units) {
        unsigned char c = static_cast<unsigned char>(Text[Pos]);
        if (c < 0x80) {
            ++Pos;
            ++units;
            return;
        }
        char32_t cp = DecodeUtf8(Text, Pos);
        units += cp >= 0x10000 ? 2 : 1;
    }

    // string = '"' { char | '\' char | '\u' 4 units } '"'; the result is the raw text between the
    // quotes, escapes untouched.
    bool ReadString(std::string_view& out) {
        const size_t start = Pos;
        SkipWhitespace();
        if (AtEnd() || Peek() != '"') {
            Pos = start;
            return false;
        }
        const size_t body = ++Pos;
        const size_t n = Text.size();
        // Jump from backslash to backslash up to the next quote; the quote is looked for again only
        // when an escape took it, so long strings full of escapes stay linear.
        size_t quote = Text.find('"', Pos);
        while (Pos < n) {
            if (quote != std::string_view::npos && quote < Pos) quote = Text.find('"', Pos);
            const size_t limit = quote == std::string_view::npos ? n : quote;
            const void* b = std::memchr(Text.data() + Pos, '\\', limit - Pos);
            if (!b) {
                if (quote == std::string_view::npos) break;
                Pos = quote;
                out = Text.substr(body, Pos - body);
                ++Pos;
                return true;
            }
            Pos = size_t(static_cast<const char*>(b) - Text.data());
            if (Pos + 1 >= n) break; // a backslash as the last character
            if (Text[Pos + 1] == 'u') {
                Pos += 2;
                int units = 0;
                while (units < 4 && Pos < n)
                    SkipUnit(units);
                if (units < 4) break;
            } else {
                ++Pos;
                int units = 0;
                SkipUnit(units);
            }
        }
        Pos = start;
        return false;
    }

    // number = [ "-" ] ( "0" | "1"-"9" { digit } ) [ "." digits ] [ ( "e" | "E" ) [ "+" | "-" ] digits ],
    // and the token ends there: a letter, digit, point or sign right after it makes it no number at all
    // ("0x42", "012", "1.5.3"), so no prefix of a bad token is taken for its value.
    bool ReadNumber(std::string_view& out) {
        const size_t start = Pos;
        const size_t end = detail::JSONNumberLength(Text.substr(Pos));
        if (end == 0) return false;
        Pos += end;
        out = Text.substr(start, end);
        return true;
    }

    bool ReadLiteral(std::string_view word) {
        if (Text.size() - Pos < word.size() || !SameText(Text.substr(Pos, word.size()), word)) return false;
        Pos += word.size();
        return true;
    }
};

} // namespace detail

void TwynJSON::Read(std::string_view aText) {
    // The old members go only after the parse, so a text that lives in one of them stays readable.
    struct TOld {
        TwynJSON& Doc;
        TwynObjectJSONList* List;
        ~TOld() { Doc.FreeList(List); }
    } old{*this, FData};
    FData = nullptr;
    FIsArray = false;
    detail::TwynJSONCursor cursor{aText};
    // A byte order mark and blanks before the first bracket decide nothing; what was read stays,
    // whatever the outcome.
    if (aText.substr(0, 3) == "\xEF\xBB\xBF") cursor.Pos = 3;
    cursor.SkipWhitespace();
    bool ok;
    if (!cursor.AtEnd() && cursor.Peek() == '[') {
        FIsArray = true;
        ok = ReadArray(cursor);
    } else {
        ok = ReadObject(cursor);
    }
    if (ok) cursor.SkipWhitespace();
    FReadComplete = ok && cursor.AtEnd();
    FReadPosition = cursor.Pos;
    FJSONName.clear();
    FJSONValue = {};
}

// object = "{" { string ":" value [ "," ] } "}"; commas between members are optional.
bool TwynJSON::ReadObject(detail::TwynJSONCursor& c) {
    c.SkipWhitespace();
    if (c.AtEnd() || c.Peek() != '{') return false;
    ++c.Pos;
    for (;;) {
        if (c.AtEnd()) return false;
        c.SkipWhitespace();
        if (!c.AtEnd() && c.Peek() == '}') {
            ++c.Pos;
            return true;
        }
        std::string_view name;
        if (!c.ReadString(name)) return false;
        FJSONName.assign(name);
        FJSONType = wynJSONUndefined;
        FJSONValue = {};
        c.SkipWhitespace();
        if (c.AtEnd() || c.Peek() != ':') return false;
        ++c.Pos;
        c.SkipWhitespace();
        if (!ReadValue(c)) return false;
        AddParsedValue();
        c.SkipWhitespace();
        if (!c.AtEnd() && c.Peek() == ',') ++c.Pos;
    }
}

// array = "[" { value [ "," ] } "]"; elements have the empty name.
bool TwynJSON::ReadArray(detail::TwynJSONCursor& c) {
    c.SkipWhitespace();
    if (c.AtEnd() || c.Peek() != '[') return false;
    ++c.Pos;
    for (;;) {
        if (c.AtEnd()) return false;
        c.SkipWhitespace();
        if (!c.AtEnd() && c.Peek() == ']') {
            ++c.Pos;
            return true;
        }
        FJSONName.clear();
        if (!ReadValue(c)) return false;
        AddParsedValue();
        c.SkipWhitespace();
        if (!c.AtEnd() && c.Peek() == ',') ++c.Pos;
    }
}

bool TwynJSON::ReadValue(detail::TwynJSONCursor& c) {
    c.SkipWhitespace();
    if (c.AtEnd()) return false;
    std::string_view text;
    switch (c.Peek()) {
    case '"':
        FJSONType = wynJSONString;
        if (!c.ReadString(text)) return false;
        FJSONValue = text;
        return true;
    case 'f':
    case 'F':
        FJSONType = wynJSONBoolean;
        FJSONValue = "false";
        return c.ReadLiteral("false");
    case 'n':
    case 'N':
        FJSONType = wynJSONNull;
        FJSONValue = "null";
        return c.ReadLiteral("null");
    case 't':
    case 'T':
        FJSONType = wynJSONBoolean;
        FJSONValue = "true";
        return c.ReadLiteral("true");
    case '[':
        return ReadChild(c, wynJSONList);
    case '{':
        return ReadChild(c, wynJSONObject);
    default:
        if (c.Peek() != '+' && c.Peek() != '-' && (c.Peek() < '0' || c.Peek() > '9')) return false;
        FJSONType = wynJSONNumber;
        if (!c.ReadNumber(text)) return false;
        FJSONValue = text;
        return true;
    }
}

// A nested object or list: its member is appended whatever the child's outcome, so what the child
// read stays.
bool TwynJSON::ReadChild(detail::TwynJSONCursor& c, TwynJSONtype aKind) {
    FJSONType = aKind;
    if (c.Depth >= wynJSONMaxNestingDepth) return false;
    auto* item = NewMember();
    item->FName.Assign(FJSONName);
    FJSONName.clear();
    item->SetKind(aKind);
    TwynJSON* child = item->NewChild();
    ++c.Depth;
    bool ok = aKind == wynJSONList ? child->ReadArray(c) : child->ReadObject(c);
    --c.Depth;
    List().Add(item);
    return ok;
}

void TwynJSON::AddParsedValue() {
    if (FJSONType == wynJSONObject || FJSONType == wynJSONList) return;
    auto* item = NewMember();
    item->FName.Assign(FJSONName);
    FJSONName.clear();
    item->SetKind(FJSONType);
    item->FValue.SetText(FJSONValue);
    // ReadNumber took only what the grammar allows.
    if (FJSONType == wynJSONNumber) item->SetBit(TwynObjectJSON::kCheckedNumber, true);
    List().Add(item);
}

// ---------------------------------------------------------------------------------------------------
// Document

TwynJSON::TwynJSON(TComponent* AOwner) : TInterfacedComponentOf(AOwner) {}

TwynJSON::~TwynJSON() {
    Clear();
}

TwynObjectJSONList& TwynJSON::List() {
    if (!FData) FData = new TwynObjectJSONList();
    return *FData;
}

void TwynJSON::Clear() {
    TwynObjectJSONList* data = FData;
    FData = nullptr;
    FreeList(data);
}

bool TwynJSON::QuickToFree(const TwynObjectJSON* aMember) const {
    // Only the plain classes: a derived one may want its destruction to run the usual way.
    if (typeid(*aMember) != typeid(TwynObjectJSON) || aMember->Owner() != this) return false;
    if (aMember->RefCount() != 0 || aMember->DestroyPending()) return false;
    if (aMember->ComponentState().Contains(csFreeNotification)) return false;
    const int owned = aMember->ComponentCount();
    const TwynJSON* child = aMember->Child();
    if (aMember->Bit(TwynObjectJSON::kChildUnlisted)) {
        if (owned != 0 || !child || child->Owner() != aMember) return false;
    } else {
        if (owned == 0) return true;
        if (owned != 1 || !child || aMember->Components(0) != child) return false;
    }
    return typeid(*child) == typeid(TwynJSON) && child->RefCount() == 1 && !child->DestroyPending() &&
           !child->ComponentState().Contains(csFreeNotification);
}

void TwynJSON::FreeList(TwynObjectJSONList* aList) {
    if (!aList) return;
    std::vector<TwynObjectJSON*> items = aList->TakeItems();
    delete aList;
    // One pass, last first. An unlisted member that nobody holds or watches is not in any component list
    // and goes at once; any other takes the ordinary road, listed first so that it stays owned while a
    // reference defers its end.
    for (size_t i = items.size(); i-- > 0;) {
        TwynObjectJSON* item = items[i];
        if (item->Bit(TwynObjectJSON::kUnlisted) && QuickToFree(item)) {
            ForgetUnlisted(item);
            item->QuickDestroy();
            continue;
        }
        if (item->Bit(TwynObjectJSON::kUnlisted) && item->Owner() == this) {
            ListComponent(item);
            item->SetBit(TwynObjectJSON::kUnlisted, false);
        }
        TObject::Free(item);
    }
}

TwynObjectJSON* TwynJSON::NewMember() {
    auto* item = new TwynObjectJSON(nullptr);
    AdoptUnlisted(item);
    item->SetBit(TwynObjectJSON::kUnlisted, true);
    return item;
}

void TwynJSON::PutMember(int32_t aIndex, TwynObjectJSON* aItem) {
    TwynObjectJSON* old = FData->Items(aIndex);
    FData->Put(aIndex, aItem);
    if (old != aItem && old->Bit(TwynObjectJSON::kUnlisted) && old->Owner() == this &&
        FData->IndexOf(old) < 0) {
        ListComponent(old);
        old->SetBit(TwynObjectJSON::kUnlisted, false);
    }
}

void TwynJSON::QuickDestroy() {
    Clear();
    delete this;
}

void TwynJSON::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
}

int32_t TwynJSON::Count() const {
    return FData ? FData->Count() : 0;
}

TwynObjectJSON* TwynJSON::FindMember(std::string_view aName) const {
    if (!FData) return nullptr;
    for (int32_t i = 0, n = FData->Count(); i < n; ++i) {
        TwynObjectJSON* item = FData->Items(i);
        if (item->FName.View() == aName) return item;
    }
    return nullptr;
}

IwynObjectJSON TwynJSON::GetNode(std::string_view aName) {
    return FindMember(aName);
}

IwynObjectJSON TwynJSON::GetItem(int32_t aIndex) {
    if (aIndex < 0 || aIndex >= Count()) return nullptr;
    return FData->Items(aIndex);
}

// A member put here from another document moves: this document becomes its owner and the other one
// lets go of it, so no two lists free the same member.
void TwynJSON::Adopt(TwynObjectJSON* aItem) {
    TComponent* owner = aItem->Owner();
    if (owner == this) return;
    if (auto* other = dynamic_cast<TwynJSON*>(owner); other && other->FData) other->FData->Extract(aItem);
    InsertComponent(aItem);
    aItem->SetBit(TwynObjectJSON::kUnlisted, false);
}

void TwynJSON::SetItem(int32_t aIndex, const IwynObjectJSON& aValue) {
    if (aIndex < 0 || aIndex >= Count()) return;
    auto* item = dynamic_cast<TwynObjectJSON*>(aValue.get());
    if (!item) return;
    Adopt(item);
    if (aIndex < Count()) PutMember(aIndex, item);
}

void TwynJSON::SetNode(std::string_view aName, const IwynObjectJSON& aValue) {
    auto* item = dynamic_cast<TwynObjectJSON*>(aValue.get());
    if (!item || !FindMember(aName)) return;
    Adopt(item);
    TwynObjectJSON* place = FindMember(aName);
    if (place) PutMember(FData->IndexOf(place), item);
}

IwynObjectJSON TwynJSON::AddValue(const std::string& aName, const TwynJSONValue& aValue, TwynJSONtype aKind) {
    TwynObjectJSON* item = FindMember(aName);
    const bool isNew = item == nullptr;
    if (isNew) {
        item = NewMember();
        item->FName.Assign(FEscapeStrings ? EscapeText(aName) : aName);
    }
    // Hold a reference while the child reads, as callers will.
    IwynObjectJSON result(item);
    item->SetKind(aKind);
    item->SetBit(TwynObjectJSON::kCheckedNumber, false);
    switch (aKind) {
    case wynJSONObject:
    case wynJSONList: {
        const std::string* text = aValue.TextPtr();
        item->JSONObject()->Read(text ? std::string_view(*text) : std::string_view());
        break;
    }
    case wynJSONString: {
        const std::string* text = aValue.TextPtr();
        std::string value = text ? *text : aValue.AsString();
        item->SetBit(TwynObjectJSON::kQuoted, value.empty() || (value[0] != '{' && value[0] != '['));
        item->FValue.SetText(FEscapeStrings ? EscapeText(value) : value);
        break;
    }
    case wynJSONBoolean:
        item->FValue.SetText(aValue.AsBoolean() ? "true" : "false");
        break;
    case wynJSONNull:
        item->FValue.SetText({});
        break;
    default:
        item->FValue.Set(aValue);
        break;
    }
    if (isNew) List().Add(item);
    return result;
}

IwynObjectJSON TwynJSON::AddPair(const std::string& aName, const std::string& aValue) {
    return AddValue(aName, aValue, wynJSONString);
}
IwynObjectJSON TwynJSON::AddPair(const std::string& aName, int32_t aValue) {
    return AddValue(aName, aValue, wynJSONNumber);
}
IwynObjectJSON TwynJSON::AddPair(const std::string& aName, int64_t aValue) {
    return AddValue(aName, aValue, wynJSONNumber);
}
IwynObjectJSON TwynJSON::AddPair(const std::string& aName, double aValue) {
    return AddValue(aName, aValue, wynJSONNumber);
}
IwynObjectJSON TwynJSON::AddPair(const std::string& aName, bool aValue) {
    return AddValue(aName, aValue, wynJSONBoolean);
}
IwynObjectJSON TwynJSON::AddPair(const std::string& aName) {
    return AddValue(aName, TwynJSONValue(), wynJSONNull);
}
IwynObjectJSON TwynJSON::AddObject(const std::string& aName, const std::string& aValue) {
    return AddValue(aName, aValue, wynJSONObject);
}
IwynObjectJSON TwynJSON::AddArray(const std::string& aName, const std::string& aValue) {
    return AddValue(aName, aValue, wynJSONList);
}

// ---------------------------------------------------------------------------------------------------
// Writer

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the JSON escape at aText[i] (a backslash there): 2 or 6, 0 when it starts none.
size_t EscapeLength(std::string_view aText, size_t i) {
    if (i + 1 >= aText.size()) return 0;
    switch (aText[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return 2;
    case 'u':
        if (i + 6 <= aText.size() && IsHexDigit(aText[i + 2]) && IsHexDigit(aText[i + 3]) &&
            IsHexDigit(aText[i + 4]) && IsHexDigit(aText[i + 5]))
            return 6;
        return 0;
    default:
        return 0;
    }
}

bool NeedsCare(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Appends the text of a string (what goes between its quotes) so that it stays JSON whatever is
// stored: the escapes JSON knows pass as they are (the stored text is written, not re-encoded), while a
// backslash that starts none, a raw double quote and a raw control character are escaped. Text that
// needs none of this (nearly all) is appended in one piece.
void AppendStringText(std::string& out, std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        size_t j = i;
        while (j < n && !NeedsCare(static_cast<unsigned char>(text[j])))
            ++j;
        out.append(text.data() + i, j - i);
        if (j == n) return;
        i = j + 1;
        if (text[j] == '\\') {
            if (size_t len = EscapeLength(text, j)) {
                out.append(text.data() + j, len);
                i = j + len;
                continue;
            }
        }
        out += EscapeJSONString(text.substr(j, 1), jekAll);
    }
}

// Whether aText is one JSON string as it stands: quotes around a text that AppendStringText would
// leave as it is.
bool IsWrittenString(std::string_view aText) {
    if (aText.size() < 2 || aText.front() != '"' || aText.back() != '"') return false;
    const std::string_view body = aText.substr(1, aText.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (!NeedsCare(c)) continue;
        if (c != '\\') return false;
        const size_t len = EscapeLength(body, i);
        if (len == 0) return false;
        i += len - 1;
    }
    return true;
}

void AppendNamePrefix(std::string& out, std::string_view name) {
    out += '"';
    AppendStringText(out, name);
    out += "\":";
}

// The value's text as written; a stored text is appended without a copy.
void AppendValueText(std::string& out, const detail::TwynJSONStoredValue& value) {
    if (value.IsText())
        out += value.Text();
    else
        out += value.Value().AsString();
}

} // namespace

std::string TwynJSON::Text() const {
    std::string out;
    WriteText(out);
    return out;
}

void TwynJSON::WriteText(std::string& aText) const {
    const int32_t n = Count();
    if (n == 0) {
        aText += FIsArray ? "[]" : "{}";
        return;
    }
    aText += FIsArray ? '[' : '{';
    for (int32_t i = 0; i < n; ++i) {
        WriteItem(aText, *FData->Items(i), FIsArray);
        if (i + 1 < n && aText.back() != ',') aText += ',';
    }
    aText += FIsArray ? ']' : '}';
}

void TwynJSON::WriteItem(std::string& aText, const TwynObjectJSON& aItem, bool aArrayMode) const {
    switch (aItem.Kind()) {
    case wynJSONUndefined:
        return;
    case wynJSONObject:
        if (!aArrayMode) AppendNamePrefix(aText, aItem.FName.View());
        if (const TwynJSON* child = aItem.Child())
            child->WriteText(aText);
        else if (aItem.FJSONObject)
            aText += aItem.FJSONObject->Text();
        else
            aText += "{}";
        return;
    case wynJSONList: {
        // The list form is fixed here; the child's own IsArray does not matter. The name goes with
        // the object form only, as for every kind: an empty name in an object is a name too, and a
        // name inside an array would not be JSON.
        if (!aArrayMode) AppendNamePrefix(aText, aItem.FName.View());
        aText += '[';
        if (const TwynJSON* child = aItem.Child()) {
            for (int32_t i = 0, n = child->Count(); i < n; ++i) {
                if (i > 0) aText += ',';
                child->WriteItem(aText, *child->FData->Items(i), true);
            }
        } else if (aItem.FJSONObject) {
            IwynJSONIntf* child = aItem.FJSONObject.get();
            for (int32_t i = 0, n = child->Count(); i < n; ++i) {
                if (i > 0) aText += ',';
                IwynObjectJSON member = child->GetItem(i);
                if (auto* m = dynamic_cast<TwynObjectJSON*>(member.get())) WriteItem(aText, *m, true);
            }
        }
        aText += ']';
        return;
    }
    case wynJSONString: {
        if (!aArrayMode) AppendNamePrefix(aText, aItem.FName.View());
        std::string converted;
        std::string_view text = aItem.FValue.Text();
        if (!aItem.FValue.IsText()) text = converted = aItem.FValue.Value().AsString();
        if (text.empty()) {
            aText += "\"\"";
        } else if (!aItem.Bit(TwynObjectJSON::kQuoted) || IsWrittenString(text)) {
            // Embedded JSON, or a text that is already one whole JSON string.
            aText += text;
        } else {
            aText += '"';
            AppendStringText(aText, text);
            aText += '"';
        }
        return;
    }
    case wynJSONNumber: {
        if (!aArrayMode) AppendNamePrefix(aText, aItem.FName.View());
        if (aItem.Bit(TwynObjectJSON::kCheckedNumber)) {
            aText += aItem.FValue.Text();
            return;
        }
        const size_t from = aText.size();
        AppendValueText(aText, aItem.FValue);
        std::replace(aText.begin() + std::ptrdiff_t(from), aText.end(), ',', '.');
        // A value that is no JSON number (a non-finite double, a text set by hand) is written as null,
        // so the output stays JSON.
        if (!detail::IsJSONNumber(std::string_view(aText).substr(from))) {
            aText.resize(from);
            aText += "null";
        }
        return;
    }
    case wynJSONBoolean:
        if (!aArrayMode) AppendNamePrefix(aText, aItem.FName.View());
        AppendValueText(aText, aItem.FValue);
        return;
    case wynJSONNull:
        if (!aArrayMode) AppendNamePrefix(aText, aItem.FName.View());
        aText += "null";
        return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Escaping

std::string TwynJSON::EscapeText(std::string_view aText) {
    return EscapeJSONString(aText, jekDEL);
}

// ---------------------------------------------------------------------------------------------------
// Factory

namespace {

struct TOwnerList {
    std::mutex Lock;
    std::vector<TwynOwnerComponent*> Items;
};

// Never destroyed: owners still listed at exit stay reachable and are not freed, as at unit shut-down.
TOwnerList& Owners() {
    static TOwnerList* list = new TOwnerList();
    return *list;
}

} // namespace

IwynJSON CreateJSONInstance(TComponent* aOwner) {
    if (aOwner) return IwynJSON(new TwynJSON(aOwner));
    auto* owner = new TwynOwnerComponent(nullptr);
    IwynJSON instance(new TwynJSON(owner));
    owner->SetInstance(instance);
    TOwnerList& list = Owners();
    std::lock_guard<std::mutex> guard(list.Lock);
    list.Items.push_back(owner);
    return instance;
}

void FreeJSONInstance(const IwynJSON& aInstance) {
    if (!aInstance) return;
    TwynOwnerComponent* found = nullptr;
    {
        TOwnerList& list = Owners();
        std::lock_guard<std::mutex> guard(list.Lock);
        auto it = std::find_if(list.Items.begin(), list.Items.end(),
                               [&](TwynOwnerComponent* o) { return o->Instance() == aInstance; });
        if (it != list.Items.end()) {
            found = *it;
            list.Items.erase(it);
        }
    }
    // Freed outside the lock: tearing a document down runs arbitrary destructors.
    if (found)
        TObject::Free(found);
    else
        TObject::Free(dynamic_cast<TObject*>(aInstance.get()));
}

} // namespace wyn
