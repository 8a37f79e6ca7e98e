// The library's JSON document model: a document is an ordered list of members, a member a name with a
// typed value, and an object or array value is itself a document. Scalars stay the text that was read;
// the writer writes stored texts back without re-encoding and without white space. The reader never
// raises: on bad input it stops and keeps what it has read. Escapes are not decoded by the reader.
//
// Documents and members are reference-counted components: owned by their owner component and, in
// addition, kept alive by interface references (IwynJSON, IwynObjectJSON). Freeing one while somebody
// still holds an interface only marks it; it dies when the last reference goes. The count is a plain
// integer: one document with its members is used by one thread at a time. Only CreateJSONInstance and
// FreeJSONInstance may be called from any thread.
//
// Members are cheap: a document owns the members it reads or adds through its member list alone (not
// through its component list), and a member its child document likewise; one that leaves the list but
// stays owned (displaced by SetItem or SetNode, referenced while its document is cleared or re-read)
// is then listed as an ordinary owned component. Owner() always answers, and a document frees its
// members in one pass: those nobody references or watches go without the one-by-one component road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rtl/Classes.h"

namespace wyn {

// The kind of a member; one byte, values fixed.
enum TwynJSONtype : uint8_t {
    wynJSONUndefined = 0,
    wynJSONObject = 1,
    wynJSONList = 2, // an array
    wynJSONString = 3,
    wynJSONNumber = 4,
    wynJSONBoolean = 5,
    wynJSONNull = 6,
};

// Deepest nesting of objects and arrays the reader follows (the top document is level 1). Deeper input
// is bad input: the reader stops there and keeps what it read, so outside text cannot exhaust the stack.
constexpr int wynJSONMaxNestingDepth = 512;

// ---------------------------------------------------------------------------------------------------
// Reference-counted interfaces

// The platform's reference-counted interface. _AddRef and _Release return -1 (the count is not reported).
class IInterface {
public:
    virtual int32_t _AddRef() = 0;
    virtual int32_t _Release() = 0;

protected:
    virtual ~IInterface() = default;
};

// An interface reference: adds a reference when it takes a pointer, releases it when it lets go. A null
// holder is the empty reference. Works on any class with _AddRef/_Release.
template <class T> class TInterfacePtr {
public:
    TInterfacePtr() noexcept = default;
    TInterfacePtr(std::nullptr_t) noexcept {}
    TInterfacePtr(T* p) noexcept : FPtr(p) {
        if (FPtr) FPtr->_AddRef();
    }
    TInterfacePtr(const TInterfacePtr& other) noexcept : TInterfacePtr(other.FPtr) {}
    TInterfacePtr(TInterfacePtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    TInterfacePtr(const TInterfacePtr<U>& other) noexcept : TInterfacePtr(static_cast<T*>(other.get())) {}
    ~TInterfacePtr() {
        if (FPtr) FPtr->_Release();
    }

    TInterfacePtr& operator=(const TInterfacePtr& other) noexcept {
        TInterfacePtr(other).swap(*this);
        return *this;
    }
    TInterfacePtr& operator=(TInterfacePtr&& other) noexcept {
        TInterfacePtr(std::move(other)).swap(*this);
        return *this;
    }
    TInterfacePtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept { TInterfacePtr().swap(*this); }
    void swap(TInterfacePtr& other) noexcept { std::swap(FPtr, other.FPtr); }
    T* get() const noexcept { return FPtr; }
    T* operator->() const noexcept { return FPtr; }
    T& operator*() const noexcept { return *FPtr; }
    explicit operator bool() const noexcept { return FPtr != nullptr; }

    friend bool operator==(const TInterfacePtr& a, const TInterfacePtr& b) noexcept {
        return a.FPtr == b.FPtr;
    }
    friend bool operator==(const TInterfacePtr& a, std::nullptr_t) noexcept { return a.FPtr == nullptr; }

private:
    T* FPtr = nullptr;
};

template <class T> bool Assigned(const TInterfacePtr<T>& p) noexcept {
    return bool(p);
}

class IwynJSONIntf;
class IwynObjectJSONIntf;
// What callers hold: `IwynJSON json = doc.GetNode("data")->JSONObject();`.
using IwynJSON = TInterfacePtr<IwynJSONIntf>;
using IwynObjectJSON = TInterfacePtr<IwynObjectJSONIntf>;

// ---------------------------------------------------------------------------------------------------
// The stored value of a scalar member

// Empty, text, 32-bit integer, 64-bit integer, double or Boolean. The reader stores every scalar as
// text; the As... conversions never depend on the locale ("." is the decimal separator).
class TwynJSONValue {
public:
    enum TKind : uint8_t { vkEmpty, vkText, vkInteger, vkInt64, vkDouble, vkBoolean };
    using TData = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;

    TwynJSONValue() = default;
    TwynJSONValue(std::string v) : FData(std::move(v)) {}
    TwynJSONValue(const char* v) : FData(std::string(v ? v : "")) {}
    TwynJSONValue(std::string_view v) : FData(std::string(v)) {}
    TwynJSONValue(int32_t v) : FData(v) {}
    TwynJSONValue(int64_t v) : FData(v) {}
    TwynJSONValue(double v) : FData(v) {}
    TwynJSONValue(bool v) : FData(v) {}

    TKind Kind() const { return TKind(FData.index()); }
    bool IsEmpty() const { return FData.index() == vkEmpty; }
    const TData& Data() const { return FData; }
    // The stored text, or null when the value is not a text.
    const std::string* TextPtr() const { return std::get_if<std::string>(&FData); }

    // Text form: "" for empty, integers in decimal, doubles by FloatToStr, Booleans "true"/"false".
    std::string AsString() const;
    // Texts convert as integer text, else as float text rounded to the nearest integer; anything else
    // (and a value out of range) raises EConvertError. Empty gives 0, Booleans -1 and 0.
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    // Texts convert with StrToFloat (EConvertError when not a number). Empty gives 0.
    double AsDouble() const;
    // The conversions of a text value, on a text that stays where it is.
    static int64_t TextAsInt64(std::string_view aText);
    static double TextAsDouble(std::string_view aText);
    // Texts "true"/"false" in any case or numbers (non-zero is true); else EConvertError.
    bool AsBoolean() const;

    bool operator==(const TwynJSONValue& other) const = default;

private:
    TData FData;
};

// ---------------------------------------------------------------------------------------------------
// Interfaces

// One member.
class IwynObjectJSONIntf : public IInterface {
public:
    static constexpr const char* IID = "{DF1B6784-B501-46BC-A679-E4CEACBD9022}";

    // The child document; made on first use (the member becomes wynJSONObject unless it is a list).
    virtual IwynJSON JSONObject() = 0;
    virtual TwynJSONtype JSONType() const = 0;
    virtual void SetJSONObject(const IwynJSON& aValue) = 0;
    virtual void SetJSONType(TwynJSONtype aValue) = 0;
    // The child document's operations (the child is made when needed).
    virtual IwynObjectJSON GetNode(std::string_view aName) = 0;
    virtual void SetNode(std::string_view aName, const IwynObjectJSON& aValue) = 0;
    virtual IwynObjectJSON GetItem(int32_t aIndex) = 0;
    virtual void SetItem(int32_t aIndex, const IwynObjectJSON& aValue) = 0;
    // Object: the child's JSON text; list: the child (now IsArray) as JSON text; else the stored value.
    virtual TwynJSONValue Value() = 0;
    virtual void SetValue(const TwynJSONValue& aValue) = 0;
    // The child document's count; 0 without a child.
    virtual int32_t Count() const = 0;
    // The name as stored (escaped when the document escapes, raw as read otherwise).
    virtual std::string Name() const = 0;
    virtual void SetName(const std::string& aValue) = 0;
    // Releases the child document.
    virtual void Clear() = 0;
    // Value().AsInteger(), AsInt64() and AsDouble() (same results, same errors), converted from the
    // stored text in place instead of from a copy.
    virtual int32_t ValueAsInteger() = 0;
    virtual int64_t ValueAsInt64() = 0;
    virtual double ValueAsDouble() = 0;
    // Value().AsString() with its escapes decoded: the model keeps texts as written, and callers that
    // want the text itself read it here. Raises what UnescapeJSONString raises for an escape it does
    // not know.
    virtual std::string ValueAsText() = 0;

protected:
    ~IwynObjectJSONIntf() override = default;
};

// One document.
class IwynJSONIntf : public IInterface {
public:
    static constexpr const char* IID = "{76C5903F-99BE-4E3C-85C8-413B6B278C3F}";

    virtual int32_t Count() const = 0;
    // The first member whose stored name equals aName exactly; empty when none.
    virtual IwynObjectJSON GetNode(std::string_view aName) = 0;
    // Puts aValue in the place of the first member named aName; nothing when there is none.
    virtual void SetNode(std::string_view aName, const IwynObjectJSON& aValue) = 0;
    // Member aIndex (0-based); empty when aIndex is outside the list.
    virtual IwynObjectJSON GetItem(int32_t aIndex) = 0;
    // Puts aValue at place aIndex when it is inside the list; the displaced member stays owned. A member
    // of another document moves here (that document lets go of it), as SetNode does.
    virtual void SetItem(int32_t aIndex, const IwynObjectJSON& aValue) = 0;
    virtual bool IsArray() const = 0;
    virtual void SetIsArray(bool aValue) = 0;
    // Adds a member, or updates the first member of that name in place; returns it.
    virtual IwynObjectJSON AddPair(const std::string& aName, const std::string& aValue) = 0;
    virtual IwynObjectJSON AddPair(const std::string& aName, int32_t aValue) = 0;
    virtual IwynObjectJSON AddPair(const std::string& aName, int64_t aValue) = 0;
    virtual IwynObjectJSON AddPair(const std::string& aName, double aValue) = 0;
    virtual IwynObjectJSON AddPair(const std::string& aName, bool aValue) = 0;
    // A literal text must not decay to the Boolean form.
    IwynObjectJSON AddPair(const std::string& aName, const char* aValue) {
        return AddPair(aName, std::string(aValue ? aValue : ""));
    }
    // aValue is JSON text, read into the member's child document.
    virtual IwynObjectJSON AddObject(const std::string& aName, const std::string& aValue) = 0;
    virtual IwynObjectJSON AddArray(const std::string& aName, const std::string& aValue) = 0;
    virtual void Clear() = 0;
    // Replaces the content with the parse of aText; never raises. The old members are freed after the
    // parse, so aText may be a text held by this document.
    virtual void Read(std::string_view aText) = 0;
    // The document as JSON text.
    virtual std::string Text() const = 0;
    // Whether the last Read took its whole text as one document: it read to the closing bracket and
    // only blanks followed. False before any read, for an empty text and for any text the reader
    // stopped in (a truncated or bad document keeps what was read, but says so here).
    virtual bool ReadComplete() const = 0;

protected:
    ~IwynJSONIntf() override = default;
};

// ---------------------------------------------------------------------------------------------------
// Components

// A component whose lifetime is bound both to its owner and to interface references. Free (Destroy)
// while references are held only marks it; the last _Release then frees it. Reaching zero references
// without a pending destruction frees nothing: the object lives on, owned by its owner. Create it on the
// heap and release it through Free (TOwned<T>), never with plain delete.
//
// TIntf is the interface the component implements (IInterface or one derived from it); the component
// and its interface then share one reference-counting part, which keeps the many small JSON members
// one pointer smaller (the interface comes first so that the count fits in the component's padding).
// TInterfacedComponent is the plain form.
template <class TIntf> class TInterfacedComponentOf : public TIntf, public TComponent {
public:
    explicit TInterfacedComponentOf(TComponent* AOwner) : TComponent(AOwner) {}

    int32_t _AddRef() override {
        ++FRefCount;
        return -1;
    }
    int32_t _Release() override {
        --FRefCount;
        if (FRefCount == 0 && FDestroyObject) TObject::Free(this);
        return -1;
    }
    void BeforeDestruction() override {
        if (FRefCount == 0) TComponent::BeforeDestruction();
    }
    void Destroy() override {
        if (FRefCount > 0) {
            FDestroyObject = true;
            return;
        }
        // A reference taken and dropped while tearing down must not free the object a second time.
        FDestroyObject = false;
        TComponent::Destroy();
    }

    int32_t RefCount() const { return FRefCount; }
    // True when a Free came while references were held.
    bool DestroyPending() const { return FDestroyObject; }

protected:
    // The flag first: it fits in the padding after the component's state.
    bool FDestroyObject = false;
    int32_t FRefCount = 0;
};

class TInterfacedComponent : public TInterfacedComponentOf<IInterface> {
public:
    using TInterfacedComponentOf<IInterface>::TInterfacedComponentOf;
};

namespace detail {

// An owned text in eight bytes: up to 7 bytes are kept in place (most member names), a longer text in
// one heap block holding its length and bytes. An odd first byte marks the text kept in place (it holds
// the length times two plus one); otherwise the eight bytes are the block's pointer, null when empty.
class TwynJSONShortText {
public:
    TwynJSONShortText() = default;
    TwynJSONShortText(const TwynJSONShortText&) = delete;
    TwynJSONShortText& operator=(const TwynJSONShortText&) = delete;
    ~TwynJSONShortText() { delete[] Block(); }

    void Assign(std::string_view aText);
    std::string_view View() const {
        if (FBytes[0] & 1) return {FBytes + 1, size_t(static_cast<unsigned char>(FBytes[0]) >> 1)};
        const char* block = Block();
        if (!block) return {};
        size_t n;
        std::memcpy(&n, block, sizeof n);
        return {block + sizeof n, n};
    }

private:
    static constexpr size_t kInPlace = sizeof(char*) - 1;
    char* Block() const {
        if (FBytes[0] & 1) return nullptr;
        char* block;
        std::memcpy(&block, FBytes, sizeof block);
        return block;
    }

    char FBytes[sizeof(char*)] = {};
};

// A member's stored value in sixteen bytes: its kind, and a text of up to 14 bytes in place (the numbers
// of a vector, most short strings), a longer text in one heap block holding its length and bytes, or
// the integer, double or Boolean itself. Eight bits (Bits) belong to the owner and survive every Set:
// the member keeps its own small fields there, which makes it a whole allocation class smaller.
class TwynJSONStoredValue {
public:
    TwynJSONStoredValue() = default;
    TwynJSONStoredValue(const TwynJSONStoredValue&) = delete;
    TwynJSONStoredValue& operator=(const TwynJSONStoredValue&) = delete;
    ~TwynJSONStoredValue() { delete[] Block(); }

    void Set(const TwynJSONValue& aValue);
    void SetText(std::string_view aText);
    TwynJSONValue::TKind Kind() const { return TwynJSONValue::TKind(FBytes[0] & kKindMask); }
    uint8_t Bits() const { return uint8_t((FBytes[0] >> 4) | (FBytes[1] & 0xF0)); }
    void SetBits(uint8_t aBits) {
        FBytes[0] = uint8_t((FBytes[0] & 0x0F) | (aBits << 4));
        FBytes[1] = uint8_t((FBytes[1] & 0x0F) | (aBits & 0xF0));
    }
    bool IsText() const { return Kind() == TwynJSONValue::vkText; }
    // The text where it is stored; empty unless the value is a text.
    std::string_view Text() const {
        if (FBytes[0] & kInPlace)
            return {reinterpret_cast<const char*>(FBytes + 2), size_t(FBytes[1] & 0x0F)};
        const char* block = Block();
        if (!block) return {};
        size_t n;
        std::memcpy(&n, block, sizeof n);
        return {block + sizeof n, n};
    }
    TwynJSONValue Value() const;

private:
    static constexpr unsigned char kKindMask = 7;
    static constexpr unsigned char kInPlace = 8;
    static constexpr size_t kInPlaceSize = 14;
    // The block of a text kept apart; null for any other value.
    char* Block() const {
        if (!IsText() || (FBytes[0] & kInPlace)) return nullptr;
        char* block;
        std::memcpy(&block, FBytes + 8, sizeof block);
        return block;
    }
    void Release();

    // Byte 0: the kind (3 bits), "in place" (1 bit), Bits 0-3; byte 1: the length in place (4 bits),
    // Bits 4-7; then the text in place, or from byte 8 the block pointer or the number. Read and written
    // with memcpy only, so the bytes need no alignment and pack tightly after the member's base.
    unsigned char FBytes[16] = {};
};

} // namespace detail

class TwynJSON;

// One member of a document. Created with its document as owner component.
class TwynObjectJSON : public TInterfacedComponentOf<IwynObjectJSONIntf> {
public:
    explicit TwynObjectJSON(TComponent* AOwner);
    ~TwynObjectJSON() override;

    IwynJSON JSONObject() override;
    TwynJSONtype JSONType() const override { return Kind(); }
    void SetJSONObject(const IwynJSON& aValue) override;
    void SetJSONType(TwynJSONtype aValue) override { SetKind(aValue); }
    IwynObjectJSON GetNode(std::string_view aName) override;
    void SetNode(std::string_view aName, const IwynObjectJSON& aValue) override;
    IwynObjectJSON GetItem(int32_t aIndex) override;
    void SetItem(int32_t aIndex, const IwynObjectJSON& aValue) override;
    TwynJSONValue Value() override;
    void SetValue(const TwynJSONValue& aValue) override {
        FValue.Set(aValue);
        SetBit(kCheckedNumber, false);
    }
    int32_t Count() const override;
    // The JSON member name (this hides the component name, which members do not use).
    std::string Name() const override { return std::string(FName.View()); }
    void SetName(const std::string& aValue) override { FName.Assign(aValue); }
    void Clear() override;
    int32_t ValueAsInteger() override;
    int64_t ValueAsInt64() override;
    double ValueAsDouble() override;
    std::string ValueAsText() override;

    // Whether a text value is written wrapped in double quotes (true after construction).
    bool Quoted() const { return Bit(kQuoted); }
    void SetQuoted(bool aValue) { SetBit(kQuoted, aValue); }
    // The stored scalar value.
    TwynJSONValue StoredValue() const { return FValue.Value(); }
    // The stored text where it is kept, without a copy; empty when the value is no text.
    std::string_view StoredText() const { return FValue.Text(); }
    // The name as stored, without a copy.
    std::string_view StoredName() const { return FName.View(); }

private:
    friend class TwynJSON;
    friend class TwynObjectJSONList;

    // The child behind FJSONObject when it is one of ours (the writer walks it directly), else null.
    TwynJSON* Child() const;
    void SetChild(TwynJSON* aChild);
    // A new child document, owned by the member and held by FJSONObject only (no component list).
    TwynJSON* NewChild();
    // Lists an unlisted child as an owned component: the member lets go of its reference but still
    // owns it.
    void ListChild();
    // Deletes the member (and its child document) without the component road; only for a member its
    // document found QuickToFree and whose owner it has cleared.
    void QuickDestroy();

    // The member's small fields, in the spare bits of FValue: the kind (bits 0-2), FQuoted (true after
    // construction), whether FJSONObject is a TwynJSON (so Child() needs no run-time type test),
    // FUnlisted (owned by its document but in its member list only) and FChildUnlisted (the child is
    // owned by this member and held by FJSONObject only, not in its component list), and whether the
    // stored text is a number the reader checked against the grammar (the writer then trusts it).
    static constexpr uint8_t kKindBits = 7, kQuoted = 8, kChildIsOurs = 16, kUnlisted = 32,
                             kChildUnlisted = 64, kCheckedNumber = 128;
    TwynJSONtype Kind() const { return TwynJSONtype(FValue.Bits() & kKindBits); }
    void SetKind(TwynJSONtype aKind) { FValue.SetBits(uint8_t((FValue.Bits() & ~kKindBits) | aKind)); }
    bool Bit(uint8_t aBit) const { return (FValue.Bits() & aBit) != 0; }
    void SetBit(uint8_t aBit, bool aOn) {
        FValue.SetBits(aOn ? uint8_t(FValue.Bits() | aBit) : uint8_t(FValue.Bits() & ~aBit));
    }

    detail::TwynJSONStoredValue FValue;
    detail::TwynJSONShortText FName;
    IwynJSON FJSONObject;
};

// The members of a document in insertion order. Destroying it frees every member it holds, each once,
// last first.
class TwynObjectJSONList : public TObject {
public:
    TwynObjectJSONList() = default;
    ~TwynObjectJSONList() override;
    TwynObjectJSONList(const TwynObjectJSONList&) = delete;
    TwynObjectJSONList& operator=(const TwynObjectJSONList&) = delete;

    int32_t Count() const { return int32_t(FItems.size()); }
    TwynObjectJSON* Items(int32_t aIndex) const { return FItems[size_t(aIndex)]; }
    void Add(TwynObjectJSON* aItem) {
        // Most documents hold a few members: room for them at once instead of growing one by one.
        if (FItems.capacity() == 0) FItems.reserve(4);
        FItems.push_back(aItem);
    }
    void Put(int32_t aIndex, TwynObjectJSON* aItem);
    // Takes aItem out of the list without freeing it; false when it is not there.
    bool Extract(TwynObjectJSON* aItem);
    int32_t IndexOf(const TwynObjectJSON* aItem) const;

private:
    friend class TwynJSON;
    // Empties the list and returns each member once, at its last place.
    std::vector<TwynObjectJSON*> TakeItems();

    std::vector<TwynObjectJSON*> FItems;
    // Set once a member was put in a second place, so the final free takes each member once.
    bool FMayRepeat = false;
};

namespace detail {
struct TwynJSONCursor;
// The length of the JSON number at the start of aText, 0 when none starts there. A number must end
// where the token ends: a letter, digit, point, sign or "_" right after it makes it no number.
size_t JSONNumberLength(std::string_view aText);
// Whether aText is exactly one JSON number (no sign "+", no leading zeros, digits around the point).
bool IsJSONNumber(std::string_view aText);
} // namespace detail

// One document.
class TwynJSON : public TInterfacedComponentOf<IwynJSONIntf> {
public:
    explicit TwynJSON(TComponent* AOwner);
    ~TwynJSON() override;

    int32_t Count() const override;
    IwynObjectJSON GetNode(std::string_view aName) override;
    void SetNode(std::string_view aName, const IwynObjectJSON& aValue) override;
    IwynObjectJSON GetItem(int32_t aIndex) override;
    void SetItem(int32_t aIndex, const IwynObjectJSON& aValue) override;
    bool IsArray() const override { return FIsArray; }
    void SetIsArray(bool aValue) override { FIsArray = aValue; }

    using IwynJSONIntf::AddPair;
    IwynObjectJSON AddPair(const std::string& aName, const std::string& aValue) override;
    IwynObjectJSON AddPair(const std::string& aName, int32_t aValue) override;
    IwynObjectJSON AddPair(const std::string& aName, int64_t aValue) override;
    IwynObjectJSON AddPair(const std::string& aName, double aValue) override;
    IwynObjectJSON AddPair(const std::string& aName, bool aValue) override;
    // A member written as null.
    IwynObjectJSON AddPair(const std::string& aName);
    IwynObjectJSON AddObject(const std::string& aName, const std::string& aValue) override;
    IwynObjectJSON AddArray(const std::string& aName, const std::string& aValue) override;
    void Clear() override;
    void Read(std::string_view aText) override;
    std::string Text() const override;
    bool ReadComplete() const override { return FReadComplete; }
    // The byte offset in the last read text where the reader stopped: the text's size after a whole
    // read, else where the bad input (or the text after the document) begins.
    size_t ReadPosition() const { return FReadPosition; }

    // Whether names and text values are escaped (EscapeText) when added; false after construction.
    bool EscapeStrings() const { return FEscapeStrings; }
    void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }

    // Adds a member with name aName, value aValue and kind aKind, or updates the first member of that
    // name in place (its name stays); returns the member. Objects and lists read aValue's text.
    IwynObjectJSON AddValue(const std::string& aName, const TwynJSONValue& aValue, TwynJSONtype aKind);

    // Appends aItem's JSON text to aText; in array mode the name prefix is left out.
    virtual void WriteItem(std::string& aText, const TwynObjectJSON& aItem, bool aArrayMode) const;

    // The escaping used when EscapeStrings is true: b t n f r escapes for 8, 9, 10, 12, 13, "\u" with
    // 4 upper-case hex digits for the other controls and for every UTF-16 unit from 128 up, a
    // backslash before the double quote, "/" and the backslash.
    static std::string EscapeText(std::string_view aText);

    // The member list; null before the first add or read.
    const TwynObjectJSONList* Data() const { return FData; }

protected:
    // Members do not listen to one another, so owner notifications are not passed down to them.
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    friend class TwynObjectJSON;

    TwynObjectJSONList& List();
    TwynObjectJSON* FindMember(std::string_view aName) const;
    void Adopt(TwynObjectJSON* aItem);
    void WriteText(std::string& aText) const;
    // Frees aList and its members once each, last first, in one pass: unlisted members that nobody
    // references or watches, with their child documents, are deleted without the component road and
    // its notifications; any other member takes the ordinary road.
    void FreeList(TwynObjectJSONList* aList);
    // Whether aMember (and its child document, not what the child holds) may take the quick road.
    bool QuickToFree(const TwynObjectJSON* aMember) const;
    // The quick road: the members first, then the document itself.
    void QuickDestroy();
    // A member owned by this document and kept in its member list only (the reader and AddValue make
    // their members so; the component list then holds only members outside the member list).
    TwynObjectJSON* NewMember();
    // Puts aItem at place aIndex; a displaced unlisted member that is now in no place is listed as a
    // component, so that it stays owned.
    void PutMember(int32_t aIndex, TwynObjectJSON* aItem);

    // Reader steps; each returns success, none raises.
    bool ReadObject(detail::TwynJSONCursor& aCursor);
    bool ReadArray(detail::TwynJSONCursor& aCursor);
    bool ReadValue(detail::TwynJSONCursor& aCursor);
    bool ReadChild(detail::TwynJSONCursor& aCursor, TwynJSONtype aKind);
    void AddParsedValue();

    bool FIsArray = false;
    TwynObjectJSONList* FData = nullptr;
    // The reader's pending member: name, kind and value text of the member being read.
    std::string FJSONName;
    TwynJSONtype FJSONType = wynJSONUndefined;
    // (The pending value is a view into the text being read.)
    std::string_view FJSONValue;
    bool FEscapeStrings = false;
    bool FReadComplete = false;
    size_t FReadPosition = 0;
};

// Owns one document made by CreateJSONInstance without an owner, and keeps it referenced.
class TwynOwnerComponent : public TComponent {
public:
    explicit TwynOwnerComponent(TComponent* AOwner) : TComponent(AOwner) {}
    const IwynJSON& Instance() const { return FInstance; }
    void SetInstance(const IwynJSON& aValue) { FInstance = aValue; }

private:
    IwynJSON FInstance;
};

// A new document owned by aOwner; with no owner it lives until FreeJSONInstance. Any thread.
IwynJSON CreateJSONInstance(TComponent* aOwner = nullptr);
// Frees a document made by CreateJSONInstance (or any document behind the interface); the release is
// deferred while references, aInstance among them, are held. Any thread.
void FreeJSONInstance(const IwynJSON& aInstance);

} // namespace wyn
