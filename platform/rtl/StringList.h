// Lists of texts with an associated object each: the abstract TStrings (line text, name=value pairs,
// delimited text, loading and saving with encodings) and the concrete TStringList (sorting, duplicates,
// owned objects). A list is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

class TEncoding;
class TStream;

// Index errors raise EStringListError "List index out of bounds (%d)".
class TStrings : public TPersistent {
public:
    TStrings() = default;
    TStrings(const TStrings&) = delete;
    TStrings& operator=(const TStrings&) = delete;

    // --- Primitives a concrete list provides.
    virtual int Count() const = 0;
    virtual std::string Get(int Index) const = 0;
    virtual void Insert(int Index, const std::string& S) = 0;
    virtual void Delete(int Index) = 0;
    virtual void Clear() = 0;
    // Defaults: no objects are kept (GetObject gives null, PutObject does nothing); Put is Delete then
    // InsertObject keeping the object.
    virtual TObject* GetObject(int Index) const;
    virtual void PutObject(int Index, TObject* AObject);
    virtual void Put(int Index, const std::string& S);
    virtual void InsertObject(int Index, const std::string& S, TObject* AObject);

    // --- Items.
    std::string Strings(int Index) const { return Get(Index); }
    void SetStrings(int Index, const std::string& S) { Put(Index, S); }
    std::string operator[](int Index) const { return Get(Index); }
    TObject* Objects(int Index) const { return GetObject(Index); }
    void SetObjects(int Index, TObject* AObject) { PutObject(Index, AObject); }

    // Appends (a sorted list inserts in order); returns the index.
    virtual int Add(const std::string& S);
    virtual int AddObject(const std::string& S, TObject* AObject);
    // Adds Name + NameValueSeparator + Value.
    int AddPair(const std::string& Name, const std::string& Value);
    // Appends every item (text and object) of Strings.
    virtual void AddStrings(const TStrings* Strings);
    void AddStrings(const std::vector<std::string>& Strings);

    // 0-based index of the first equal item (by CompareStrings), -1 when absent.
    virtual int IndexOf(const std::string& S) const;
    // Index of the first "name=value" item with that name, -1 when absent.
    virtual int IndexOfName(const std::string& Name) const;
    virtual int IndexOfObject(const TObject* AObject) const;
    virtual void Exchange(int Index1, int Index2);
    // Moves the item (with its object) from CurIndex to NewIndex.
    virtual void Move(int CurIndex, int NewIndex);
    bool Equals(const TStrings* Strings) const;
    std::vector<std::string> ToStringArray() const;

    // --- Name/value pairs. Names(i) is the part before the first separator ("" when there is none);
    // ValueFromIndex(i) the part after it ("" when there is none). Values(name) is "" for an absent name.
    // SetValues with an empty value deletes the pair; with a new name it appends one.
    std::string Names(int Index) const;
    std::string ValueFromIndex(int Index) const;
    void SetValueFromIndex(int Index, const std::string& Value);
    std::string Values(const std::string& Name) const;
    void SetValues(const std::string& Name, const std::string& Value);
    char NameValueSeparator() const { return FNameValueSeparator; }
    void SetNameValueSeparator(char C) { FNameValueSeparator = C; }

    // --- Whole-list text. Text ends every line with LineBreak (CR LF by default; with
    // TrailingLineBreak false the last line has none). SetText splits at CR LF, LF or CR (with a
    // non-default LineBreak: at that text only); a final line break adds no empty line.
    virtual std::string Text() const;
    virtual void SetText(std::string_view Value);
    const std::string& LineBreak() const { return FLineBreak; }
    void SetLineBreak(const std::string& Value) { FLineBreak = Value; }
    bool TrailingLineBreak() const { return FTrailingLineBreak; }
    void SetTrailingLineBreak(bool Value) { FTrailingLineBreak = Value; }

    // --- Delimited text. Writing: items joined by Delimiter; an item that holds QuoteChar, Delimiter or
    // (unless StrictDelimiter) a character up to the blank is written in QuoteChar with inner quotes
    // doubled; a list of one empty item is two quote chars. Reading: items split at Delimiter and,
    // unless StrictDelimiter, at blanks and control characters (leading and trailing ones skipped);
    // a quoted item ends at its lone closing quote; a trailing delimiter adds an empty item.
    // CommaText is the same with "," and '"' whatever Delimiter and QuoteChar are.
    std::string DelimitedText() const;
    void SetDelimitedText(std::string_view Value);
    std::string CommaText() const;
    void SetCommaText(std::string_view Value);
    char Delimiter() const { return FDelimiter; }
    void SetDelimiter(char C) { FDelimiter = C; }
    char QuoteChar() const { return FQuoteChar; }
    void SetQuoteChar(char C) { FQuoteChar = C; }
    bool StrictDelimiter() const { return FStrictDelimiter; }
    void SetStrictDelimiter(bool Value) { FStrictDelimiter = Value; }

    // --- Comparison: case-insensitive (Unicode letters folded) unless CaseSensitive.
    bool CaseSensitive() const { return FCaseSensitive; }
    virtual void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }
    virtual int CompareStrings(std::string_view S1, std::string_view S2) const;

    // --- Update nesting: change events wait until the outermost EndUpdate.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    // --- Copying. Assign from another TStrings copies items, objects (not their ownership),
    // separators, quote char and delimiter settings; other sources raise the assignment error.
    void Assign(const TPersistent* Source) override;

    // --- Files and streams. Loading reads from the stream's position to its end; a byte-order mark
    // picks the encoding (and is skipped); without one, the given encoding or UTF-8 (invalid bytes as
    // U+FFFD). A load sets Encoding and sets WriteBOM to whether a mark was there, so saving again
    // writes the file as it was. Saving writes the given encoding (else Encoding, else the "ANSI" page
    // = UTF-8 without mark) with its byte-order mark when WriteBOM (default true). File errors are
    // EFOpenError/EFCreateError.
    virtual void LoadFromFile(const std::string& FileName, TEncoding* Encoding = nullptr);
    virtual void LoadFromStream(TStream* Stream, TEncoding* Encoding = nullptr);
    virtual void SaveToFile(const std::string& FileName, TEncoding* Encoding = nullptr) const;
    virtual void SaveToStream(TStream* Stream, TEncoding* Encoding = nullptr) const;
    // The encoding found by the last load (null before one).
    TEncoding* Encoding() const { return FEncoding; }
    bool WriteBOM() const { return FWriteBOM; }
    void SetWriteBOM(bool Value) { FWriteBOM = Value; }

protected:
    // Raises EStringListError "List index out of bounds (%d)".
    [[noreturn]] static void IndexError(int Index);
    // Called with true at the first BeginUpdate and false at the last EndUpdate.
    virtual void SetUpdateState(bool Updating);

    int FUpdateCount = 0;
    char FNameValueSeparator = '=';
    char FDelimiter = ',';
    char FQuoteChar = '"';
    bool FStrictDelimiter = false;
    bool FCaseSensitive = false;
    bool FTrailingLineBreak = true;
    bool FWriteBOM = true;
    std::string FLineBreak = "\r\n";
    TEncoding* FEncoding = nullptr;

private:
    std::string DelimitedWith(char Delim, char Quote) const;
    void SetDelimitedWith(std::string_view Value, char Delim, char Quote);
};

class TStringList;
// Negative when item Index1 sorts before Index2, 0 when equal, positive after.
using TStringListSortCompare = std::function<int(TStringList* List, int Index1, int Index2)>;

class TStringList : public TStrings {
public:
    TStringList() = default;
    // With OwnsObjects the list frees (TObject::Free) the object of each item it deletes or clears and,
    // when it dies, all of them; replacing an object through SetObjects does not free the old one.
    explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
    ~TStringList() override;

    int Count() const override { return int(FList.size()); }
    std::string Get(int Index) const override;
    // Raises EStringListError "Operation not allowed on sorted list" when Sorted.
    void Put(int Index, const std::string& S) override;
    TObject* GetObject(int Index) const override;
    void PutObject(int Index, TObject* AObject) override;
    // Raises "Operation not allowed on sorted list" when Sorted.
    void Insert(int Index, const std::string& S) override;
    void InsertObject(int Index, const std::string& S, TObject* AObject) override;
    void Delete(int Index) override;
    void Clear() override;

    // Sorted: inserts in order; an equal item is kept once (dupIgnore, returns its index), added
    // (dupAccept) or refused with EStringListError "String list does not allow duplicates" (dupError).
    // An object given with an ignored item stays the caller's, also when the list owns its objects.
    int Add(const std::string& S) override;
    int AddObject(const std::string& S, TObject* AObject) override;
    // From another string list: room made once, each item's text copied once.
    void AddStrings(const TStrings* Strings) override;
    using TStrings::AddStrings;
    int IndexOf(const std::string& S) const override;
    int IndexOfName(const std::string& Name) const override;
    // Item Index's text in place, without the copy Get makes (valid until the list changes).
    const std::string& ItemText(int Index) const;
    void Exchange(int Index1, int Index2) override;
    // Raises "Operation not allowed on sorted list" when Sorted, before changing anything.
    void Move(int CurIndex, int NewIndex) override;

    // Binary search of a sorted list: true when found; Index is where S is or would be inserted (the
    // first of equal items under dupAccept).
    virtual bool Find(const std::string& S, int& Index) const;
    // Stable sort by CompareStrings; CustomSort by the given comparison.
    virtual void Sort();
    virtual void CustomSort(const TStringListSortCompare& Compare);

    bool Sorted() const { return FSorted; }
    void SetSorted(bool Value);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
    void SetCaseSensitive(bool Value) override; // re-sorts a sorted list
    bool OwnsObjects() const { return FOwnsObjects; }
    void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }

    // Also copies Sorted, Duplicates and CaseSensitive from another TStringList.
    void Assign(const TPersistent* Source) override;

    // Fired around every change (not during BeginUpdate/EndUpdate; once at the outermost EndUpdate).
    std::function<void(TObject* Sender)> OnChange;
    std::function<void(TObject* Sender)> OnChanging;

protected:
    void SetUpdateState(bool Updating) override;
    virtual void Changed();
    virtual void Changing();
    virtual void InsertItem(int Index, const std::string& S, TObject* AObject);

private:
    struct TStringItem {
        std::string FString;
        TObject* FObject = nullptr;
    };
    void CheckIndex(int Index) const;
    void CheckNotSorted() const;

    std::vector<TStringItem> FList;
    bool FSorted = false;
    TDuplicates FDuplicates = dupIgnore;
    bool FOwnsObjects = false;
};

} // namespace wyn
