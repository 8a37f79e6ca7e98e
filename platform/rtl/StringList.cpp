/*
 * Implements a list of strings with an attached object per row, in two layers. The base class
 * builds lookups, name/value pairs, line and delimited text and file loading on a few primitives
 * such as Get, Insert, Delete and PutObject; the second class stores the rows in a vector and
 * replaces the slower base versions. Text comes in through a parser that clears the list and adds
 * row by row, and goes out by joining the rows. Changes are bracketed by an update count, so a
 * nested batch is announced once, at its outermost begin and end. A sorted list stays ordered
 * under CompareStrings, because its binary search depends on that order.
 */
#include "platform/rtl/StringList.h"

#include <algorithm>
#include <numeric>

#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"

namespace wyn {

namespace {

// Holds BeginUpdate/EndUpdate across a change that may raise.
class TUpdateScope {
public:
    explicit TUpdateScope(TStrings& list) : FList(list) { FList.BeginUpdate(); }
    ~TUpdateScope() { FList.EndUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
    TStrings& FList;
};

// Control characters and NUL count as blank too. The cast matters: with a signed char, UTF-8 bytes
// from 0x80 up would be negative and pass as blanks, splitting words in the delimited parser.
bool IsBlank(char c) {
    return uint8_t(c) <= ' ';
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Case-insensitive order: ASCII folded in place, the rest handed to the Unicode-aware comparison.
int CompareTextFast(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // All bytes before i have already matched, so only the tails still need comparing.
        // "straße" against "STRASSE" walks four letters here and then hands over "ße" and "SSE".
        if (uint8_t(a[i]) >= 0x80 || uint8_t(b[i]) >= 0x80) return AnsiCompareText(a.substr(i), b.substr(i));
        char x = UpperAscii(a[i]), y = UpperAscii(b[i]);
        // Folding goes to upper case, which decides where the characters between 'Z' and 'a' fall:
        // '_' (0x5F) sorts after every letter.
        if (x != y) return uint8_t(x) < uint8_t(y) ? -1 : 1;
    }
    // One text is a prefix of the other here, and the shorter goes first: "ab" before "ABC".
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TStrings

void TStrings::IndexError(int Index) {
    throw EStringListError(Format("List index out of bounds (%d)", {Index}));
}

// The base stores no objects: reads give null and PutObject drops what it gets, so a descendant
// without objects still works with the methods that carry them along.
TObject* TStrings::GetObject(int) const {
    return nullptr;
}

void TStrings::PutObject(int, TObject*) {}

void TStrings::Put(int Index, const std::string& S) {
    // Fetched before the row goes away, so that the new text ends up with the same object.
    TObject* obj = GetObject(Index);
    TUpdateScope scope(*this);
    PutObject(Index, nullptr); // so that an owning list does not free it on Delete
    Delete(Index);
    InsertObject(Index, S, obj);
}

void TStrings::InsertObject(int Index, const std::string& S, TObject* AObject) {
    Insert(Index, S);
    PutObject(Index, AObject);
}

int TStrings::Add(const std::string& S) {
    int index = Count();
    Insert(index, S);
    return index;
}

int TStrings::AddObject(const std::string& S, TObject* AObject) {
    // The object is attached at the index Add reports, not at the old count, because a descendant
    // may place the row elsewhere.
    int index = Add(S);
    PutObject(index, AObject);
    return index;
}

int TStrings::AddPair(const std::string& Name, const std::string& Value) {
    return Add(Name + FNameValueSeparator + Value);
}

void TStrings::AddStrings(const TStrings* Strings) {
    if (!Strings) return;
    // Snapshot first: adding a list to itself (or to a sorted self) must not see its own additions.
    std::vector<std::pair<std::string, TObject*>> items;
    items.reserve(size_t(Strings->Count()));
    for (int i = 0; i < Strings->Count(); ++i)
        items.emplace_back(Strings->Get(i), Strings->GetObject(i));
    TUpdateScope scope(*this);
    for (auto& [s, obj] : items)
        AddObject(s, obj);
}

void TStrings::AddStrings(const std::vector<std::string>& Strings) {
    TUpdateScope scope(*this);
    for (const auto& s : Strings)
        Add(s);
}

// Linear search for the first match; CompareStrings makes it follow the list's case setting.
int TStrings::IndexOf(const std::string& S) const {
    for (int i = 0, n = Count(); i < n; ++i)
        if (CompareStrings(Get(i), S) == 0) return i;
    return -1;
}

int TStrings::IndexOfName(const std::string& Name) const {
    for (int i = 0, n = Count(); i < n; ++i) {
        std::string s = Get(i);
        // The first separator ends the name, so with '=' the row "a=b=c" has the name "a". A row
        // without a separator has no name and is passed over even if its whole text equals Name.
        size_t p = s.find(FNameValueSeparator);
        if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), Name) == 0) return i;
    }
    return -1;
}

int TStrings::IndexOfObject(const TObject* AObject) const {
    for (int i = 0, n = Count(); i < n; ++i)
        if (GetObject(i) == AObject) return i;
    return -1;
}

void TStrings::Exchange(int Index1, int Index2) {
    TUpdateScope scope(*this);
    // Both rows are read before either is written. Put keeps the object that sits at the index, so
    // the objects have to be crossed over separately.
    std::string s1 = Get(Index1), s2 = Get(Index2);
    TObject* o1 = GetObject(Index1);
    TObject* o2 = GetObject(Index2);
    Put(Index1, s2);
    PutObject(Index1, o2);
    Put(Index2, s1);
    PutObject(Index2, o1);
}

void TStrings::Move(int CurIndex, int NewIndex) {
    if (CurIndex == NewIndex) return;
    // NewIndex is the row's final position, counted after the removal: in A B C D, Move(0, 2)
    // leaves B C D and inserts at 2, giving B C A D. Hence Count() itself is out of range.
    if (NewIndex < 0 || NewIndex >= Count()) IndexError(NewIndex);
    TUpdateScope scope(*this);
    std::string s = Get(CurIndex);
    TObject* obj = GetObject(CurIndex);
    PutObject(CurIndex, nullptr);
    Delete(CurIndex);
    InsertObject(NewIndex, s, obj);
}

bool TStrings::Equals(const TStrings* Strings) const {
    if (!Strings || Strings->Count() != Count()) return false;
    for (int i = 0, n = Count(); i < n; ++i)
        if (Get(i) != Strings->Get(i)) return false;
    return true;
}

std::vector<std::string> TStrings::ToStringArray() const {
    std::vector<std::string> out;
    out.reserve(size_t(Count()));
    for (int i = 0, n = Count(); i < n; ++i)
        out.push_back(Get(i));
    return out;
}

std::string TStrings::Names(int Index) const {
    std::string s = Get(Index);
    size_t p = s.find(FNameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int Index) const {
    // Lets Values pass on the -1 of a failed name lookup and get an empty string.
    if (Index < 0) return {};
    std::string s = Get(Index);
    size_t p = s.find(FNameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(int Index, const std::string& Value) {
    if (!Value.empty()) {
        // A negative index means a new row. It starts out empty and so has no name, and the Put
        // below turns it into the separator followed by Value.
        if (Index < 0) Index = Add("");
        Put(Index, Names(Index) + FNameValueSeparator + Value);
    } else if (Index >= 0) {
        Delete(Index);
    }
}

// A missing name and a name with an empty value both give an empty string; use IndexOfName to tell
// them apart.
std::string TStrings::Values(const std::string& Name) const {
    return ValueFromIndex(IndexOfName(Name));
}

// An empty Value removes the row, so this cannot store "name=". Only the first row with the name
// is touched, and it takes the spelling passed in: without case sensitivity, setting "PATH" to "b"
// turns "Path=a" into "PATH=b".
void TStrings::SetValues(const std::string& Name, const std::string& Value) {
    int i = IndexOfName(Name);
    if (!Value.empty()) {
        if (i < 0)
            Add(Name + FNameValueSeparator + Value);
        else
            Put(i, Name + FNameValueSeparator + Value);
    } else if (i >= 0) {
        Delete(i);
    }
}

std::string TStrings::Text() const {
    std::string out;
    int n = Count();
    for (int i = 0; i < n; ++i) {
        out += Get(i);
        // Rows "a" and "b" with a "\n" break give "a\nb\n" when the trailing break is on and
        // "a\nb" when it is off.
        if (FTrailingLineBreak || i + 1 < n) out += FLineBreak;
    }
    return out;
}

void TStrings::SetText(std::string_view Value) {
    TUpdateScope scope(*this);
    // Value is a view that is read after this, so it must not point into the text of this list's
    // own rows.
    Clear();
    if (FLineBreak == "\r\n" || FLineBreak.empty()) {
        // The default break reads any of CR LF, LF and CR.
        size_t p = 0;
        while (p < Value.size()) {
            size_t start = p;
            while (p < Value.size() && Value[p] != '\r' && Value[p] != '\n')
                ++p;
            Add(std::string(Value.substr(start, p - start)));
            // Testing CR and then LF takes a CR LF pair as one break, while two LFs are two.
            // "a\r\n\nb" gives "a", "" and "b"; a break at the very end adds no empty row because
            // the loop stops there.
            if (p < Value.size() && Value[p] == '\r') ++p;
            if (p < Value.size() && Value[p] == '\n') ++p;
        }
        return;
    }
    size_t p = 0;
    while (p < Value.size()) {
        size_t q = Value.find(FLineBreak, p);
        if (q == std::string_view::npos) q = Value.size();
        Add(std::string(Value.substr(p, q - p)));
        // Steps over the whole break, which may be several characters. With "||" as the break,
        // "a||b||" gives the two rows "a" and "b".
        p = q == Value.size() ? q : q + FLineBreak.size();
    }
}

std::string TStrings::DelimitedWith(char Delim, char Quote) const {
    int n = Count();
    // A single empty row is written as two quotes; otherwise it would look the same as an empty
    // list and be lost when read back.
    if (n == 1 && Get(0).empty()) return std::string(2, Quote);
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string s = Get(i);
        // A row is quoted if it holds something the parser would split on or take for a quote.
        // Blanks matter only when not strict, because only then do they separate items.
        bool quote = std::any_of(s.begin(), s.end(), [&](char c) {
            return c == Quote || c == Delim || (!FStrictDelimiter && IsBlank(c));
        });
        if (i > 0) out += Delim;
        if (!quote) {
            out += s;
            continue;
        }
        out += Quote;
        for (char c : s) {
            // Quotes inside a quoted row are doubled: say "hi" becomes "say ""hi""".
            if (c == Quote) out += Quote;
            out += c;
        }
        out += Quote;
    }
    return out;
}

void TStrings::SetDelimitedWith(std::string_view v, char Delim, char Quote) {
    TUpdateScope scope(*this);
    Clear();
    const bool strict = FStrictDelimiter;
    size_t p = 0;
    // Outside strict mode blanks are skipped around items and also end an unquoted one, so "a b,c"
    // gives three rows; in strict mode it gives "a b" and "c".
    auto skipBlanks = [&] {
        if (!strict)
            while (p < v.size() && IsBlank(v[p]))
                ++p;
    };
    skipBlanks();
    while (p < v.size()) {
        std::string s;
        if (v[p] == Quote) {
            // Quoted item: doubled quotes stand for one; an unterminated item runs to the end.
            ++p;
            while (true) {
                size_t q = v.find(Quote, p);
                if (q == std::string_view::npos) {
                    s.append(v.substr(p));
                    p = v.size();
                    break;
                }
                s.append(v.substr(p, q - p));
                p = q + 1;
                // A quote right after a quote is a literal one and the item goes on. In "a""b" the
                // first pass takes a, this adds one quote, and the next pass takes b up to the
                // closing quote.
                if (p < v.size() && v[p] == Quote) {
                    s += Quote;
                    ++p;
                    continue;
                }
                break;
            }
        } else {
            size_t start = p;
            while (p < v.size() && v[p] != Delim && (strict || !IsBlank(v[p])))
                ++p;
            s.assign(v.substr(start, p - start));
        }
        Add(s);
        skipBlanks();
        if (p < v.size() && v[p] == Delim) {
            // The loop ends once the delimiter is consumed, so the empty item behind a final
            // delimiter is added here: "a," gives "a" and "".
            if (p + 1 == v.size()) Add("");
            ++p;
            skipBlanks();
        }
    }
}

std::string TStrings::DelimitedText() const {
    return DelimitedWith(FDelimiter, FQuoteChar);
}
void TStrings::SetDelimitedText(std::string_view Value) {
    SetDelimitedWith(Value, FDelimiter, FQuoteChar);
}
std::string TStrings::CommaText() const {
    return DelimitedWith(',', '"');
}
void TStrings::SetCommaText(std::string_view Value) {
    SetDelimitedWith(Value, ',', '"');
}

int TStrings::CompareStrings(std::string_view S1, std::string_view S2) const {
    return FCaseSensitive ? CompareStr(S1, S2) : CompareTextFast(S1, S2);
}

void TStrings::BeginUpdate() {
    // Called before the count rises, because TStringList fires OnChanging only while the count is
    // 0. EndUpdate mirrors this by lowering the count first.
    if (FUpdateCount == 0) SetUpdateState(true);
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    // A surplus EndUpdate is ignored, which keeps the count from going negative.
    if (FUpdateCount <= 0) return;
    if (--FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::SetUpdateState(bool) {}

void TStrings::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TStrings*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    // Must come before Clear, or assigning a list to itself would empty it.
    if (src == this) return;
    TUpdateScope scope(*this);
    Clear();
    FNameValueSeparator = src->FNameValueSeparator;
    FDelimiter = src->FDelimiter;
    FQuoteChar = src->FQuoteChar;
    FStrictDelimiter = src->FStrictDelimiter;
    FLineBreak = src->FLineBreak;
    FTrailingLineBreak = src->FTrailingLineBreak;
    AddStrings(src);
}

void TStrings::LoadFromFile(const std::string& FileName, TEncoding* Encoding) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file, Encoding);
}

void TStrings::LoadFromStream(TStream* Stream, TEncoding* Encoding) {
    TBytes bytes = Stream->ReadAllBytes();
    TEncoding* enc = Encoding;
    // Returns the length of the byte order mark and leaves in enc the encoding to decode with. The
    // mark is skipped below so that it does not end up in the first row; a UTF-8 mark takes 3
    // bytes.
    size_t mark = TEncoding::GetBufferEncoding(bytes, enc, TEncoding::UTF8());
    // Saving again keeps the encoding and the mark (or its absence) that the file had.
    FEncoding = enc;
    FWriteBOM = mark > 0;
    SetText(enc->GetString(bytes.data() + mark, bytes.size() - mark));
}

void TStrings::SaveToFile(const std::string& FileName, TEncoding* Encoding) const {
    TFileStream file(FileName, fmCreate);
    SaveToStream(&file, Encoding);
}

void TStrings::SaveToStream(TStream* Stream, TEncoding* Encoding) const {
    // An explicit argument wins, then the encoding remembered from loading, then the default. The
    // mark written is that of the encoding chosen here, which may differ from the loaded one.
    TEncoding* enc = Encoding ? Encoding : FEncoding ? FEncoding : TEncoding::Default();
    if (FWriteBOM) Stream->WriteBuffer(enc->GetPreamble());
    Stream->WriteBuffer(enc->GetBytes(Text()));
}

// ---------------------------------------------------------------------------------------------------
// TStringList

TStringList::~TStringList() {
    // Handlers are dropped before the objects are freed, so an object that reaches back into the
    // list while being destroyed cannot set them off.
    OnChange = nullptr;
    OnChanging = nullptr;
    if (FOwnsObjects)
        for (auto& item : FList)
            TObject::Free(item.FObject);
}

void TStringList::CheckIndex(int Index) const {
    if (Index < 0 || Index >= Count()) IndexError(Index);
}

void TStringList::CheckNotSorted() const {
    if (FSorted) throw EStringListError("Operation not allowed on sorted list");
}

void TStringList::Changed() {
    if (FUpdateCount == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
    if (FUpdateCount == 0 && OnChanging) OnChanging(this);
}

// BeginUpdate and EndUpdate call this while the count is 0, so the guards in Changing and Changed
// let exactly these outer calls through.
void TStringList::SetUpdateState(bool Updating) {
    if (Updating)
        Changing();
    else
        Changed();
}

std::string TStringList::Get(int Index) const {
    CheckIndex(Index);
    return FList[size_t(Index)].FString;
}

// Avoids the copy that Get makes; the reference holds only until the list is next changed.
const std::string& TStringList::ItemText(int Index) const {
    CheckIndex(Index);
    return FList[size_t(Index)].FString;
}

int TStringList::IndexOfName(const std::string& Name) const {
    // As the base class looks, without a copy of every line it passes.
    for (size_t i = 0; i < FList.size(); ++i) {
        const std::string_view s = FList[i].FString;
        const size_t p = s.find(NameValueSeparator());
        if (p != std::string_view::npos && CompareStrings(s.substr(0, p), Name) == 0) return int(i);
    }
    return -1;
}

// Overwrites the text in place, so the object stays attached. A sorted list refuses, since new
// text could break the order that Find needs. The checks come before Changing, so a rejected call
// announces nothing.
void TStringList::Put(int Index, const std::string& S) {
    CheckNotSorted();
    CheckIndex(Index);
    Changing();
    FList[size_t(Index)].FString = S;
    Changed();
}

TObject* TStringList::GetObject(int Index) const {
    CheckIndex(Index);
    return FList[size_t(Index)].FObject;
}

// Allowed on a sorted list because the order depends on the text alone. The previous object is not
// freed even when the list owns its objects; TStrings::Put and Move use that to detach one before
// deleting the row.
void TStringList::PutObject(int Index, TObject* AObject) {
    CheckIndex(Index);
    Changing();
    FList[size_t(Index)].FObject = AObject;
    Changed();
}

// Checks neither range nor order: InsertObject validates the index first, and AddObject takes it
// from Count() or Find. The item is built before the vector moves its rows, so S may refer to a
// row of this list.
void TStringList::InsertItem(int Index, const std::string& S, TObject* AObject) {
    Changing();
    FList.insert(FList.begin() + Index, TStringItem{S, AObject});
    Changed();
}

void TStringList::Insert(int Index, const std::string& S) {
    InsertObject(Index, S, nullptr);
}

void TStringList::InsertObject(int Index, const std::string& S, TObject* AObject) {
    CheckNotSorted();
    // Index may equal Count(), which appends.
    if (Index < 0 || Index > Count()) IndexError(Index);
    InsertItem(Index, S, AObject);
}

void TStringList::Delete(int Index) {
    CheckIndex(Index);
    Changing();
    // Saved before the erase and freed after it, so that the row is already gone when the object's
    // destructor runs.
    TObject* obj = FList[size_t(Index)].FObject;
    FList.erase(FList.begin() + Index);
    if (FOwnsObjects) TObject::Free(obj);
    Changed();
}

void TStringList::Clear() {
    if (FList.empty()) return;
    Changing();
    std::vector<TStringItem> old;
    // The rows are moved out first, so the list is already empty while the objects are being
    // freed.
    old.swap(FList);
    if (FOwnsObjects)
        for (auto& item : old)
            TObject::Free(item.FObject);
    Changed();
}

int TStringList::Add(const std::string& S) {
    return AddObject(S, nullptr);
}

int TStringList::AddObject(const std::string& S, TObject* AObject) {
    int index = Count();
    // Find also sets index when it finds nothing, to the place that keeps the order: adding "b" to
    // "a", "c" gives 1. An unsorted list skips the search, appends at Count() and ignores
    // FDuplicates.
    if (FSorted && Find(S, index)) {
        switch (FDuplicates) {
        case dupIgnore:
            // The existing row keeps its object and AObject is not stored, so it stays with the
            // caller.
            return index;
        case dupError:
            throw EStringListError("String list does not allow duplicates");
        case dupAccept:
            break;
        }
    }
    InsertItem(index, S, AObject);
    return index;
}

void TStringList::AddStrings(const TStrings* Strings) {
    // A null pointer also fails the cast and ends up in the base version, which returns at once.
    const auto* src = dynamic_cast<const TStringList*>(Strings);
    // Adding a list to itself takes the base's snapshot.
    if (!src || src == this) {
        TStrings::AddStrings(Strings);
        return;
    }
    FList.reserve(FList.size() + src->FList.size());
    TUpdateScope scope(*this);
    for (const TStringItem& item : src->FList)
        AddObject(item.FString, item.FObject);
}

int TStringList::IndexOf(const std::string& S) const {
    if (!FSorted) return TStrings::IndexOf(S);
    int index;
    return Find(S, index) ? index : -1;
}

void TStringList::Exchange(int Index1, int Index2) {
    CheckIndex(Index1);
    CheckIndex(Index2);
    Changing();
    std::swap(FList[size_t(Index1)], FList[size_t(Index2)]);
    Changed();
}

void TStringList::Move(int CurIndex, int NewIndex) {
    if (CurIndex == NewIndex) return;
    CheckNotSorted();
    CheckIndex(CurIndex);
    CheckIndex(NewIndex);
    Changing();
    // Rotating shifts just the rows between the two positions, and objects travel with their text.
    // In A B C D, Move(0, 2) rotates the first three rows to B C A D, and Move(3, 1) rotates the
    // last three to A D B C.
    auto first = FList.begin();
    if (CurIndex < NewIndex)
        std::rotate(first + CurIndex, first + CurIndex + 1, first + NewIndex + 1);
    else
        std::rotate(first + NewIndex, first + CurIndex, first + CurIndex + 1);
    Changed();
}

// Binary search, valid only while the rows are ordered under CompareStrings. Index receives the
// match or, failing that, the insertion point, which is Count() when S sorts after all rows.
bool TStringList::Find(const std::string& S, int& Index) const {
    bool found = false;
    int lo = 0, hi = Count() - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = CompareStrings(FList[size_t(mid)].FString, S);
        if (c < 0) {
            lo = mid + 1;
        } else {
            // With dupAccept the search continues below a match: looking for b in a, b, b, c hits
            // row 1, then row 0, and stops with lo at 1. In the other modes setting lo to mid ends
            // the loop at once.
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // Under dupAccept keep going left to the first of the equal items.
                if (FDuplicates != dupAccept) lo = mid;
            }
        }
    }
    Index = lo;
    return found;
}

void TStringList::Sort() {
    if (FList.size() < 2) return;
    Changing();
    // Stable, so rows that compare equal, such as "A" and "a" without case sensitivity, keep their
    // relative order.
    std::stable_sort(FList.begin(), FList.end(), [this](const TStringItem& a, const TStringItem& b) {
        return CompareStrings(a.FString, b.FString) < 0;
    });
    Changed();
}

void TStringList::CustomSort(const TStringListSortCompare& Compare) {
    // A sorted list keeps its own order.
    if (FSorted || FList.size() < 2) return;
    std::vector<int> order(FList.size());
    std::iota(order.begin(), order.end(), 0);
    // The comparison reads the list by index, so sort a permutation and apply it afterwards.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Compare(this, a, b) < 0; });
    // Announced only after Compare has finished, so an exception from it leaves the rows
    // untouched. Each entry of order is the old index of the row that goes there: b, c, a with
    // order 2, 0, 1 becomes a, b, c.
    Changing();
    std::vector<TStringItem> sorted;
    sorted.reserve(FList.size());
    for (int i : order)
        sorted.push_back(std::move(FList[size_t(i)]));
    FList.swap(sorted);
    Changed();
}

void TStringList::SetSorted(bool Value) {
    if (Value == FSorted) return;
    // Rows must be in order before the flag is set, since Find trusts it from then on. Duplicates
    // already present stay, and switching the flag off leaves the rows where they are.
    if (Value) Sort();
    FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
    if (Value == FCaseSensitive) return;
    FCaseSensitive = Value;
    // The case setting changes what CompareStrings returns, so the old order may no longer suit
    // the binary search.
    if (FSorted) Sort();
}

void TStringList::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TStringList*>(Source);
    if (src && src != this) {
        TUpdateScope scope(*this);
        // Emptied before the comparison and sorting flags change, so no old rows remain in an
        // order that the new flags contradict. The base Assign then adds the source's rows under
        // the adopted flags.
        Clear();
        FCaseSensitive = src->FCaseSensitive;
        FDuplicates = src->FDuplicates;
        FSorted = src->FSorted;
    }
    TStrings::Assign(Source);
}

} // namespace wyn
