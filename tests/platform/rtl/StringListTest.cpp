/*
 * Pins the observable behaviour of TStringList: delimited and line-based text, name/value pairs,
 * sorting and duplicates, index errors, object ownership, change events, assignment and file round
 * trips. Most tests load a list through Fill or one of its text setters and compare ToStringArray
 * with an expected vector, so order and empty items both count. Settings such as the delimiter,
 * the sorted flag or case sensitivity stay on a list until changed, so the order of statements
 * within a test matters. Expected errors are mostly compared by their exact message through
 * MessageOf.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "support/ExceptionMessage.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::MessageOf;
using Items = std::vector<std::string>;

namespace {

// Goes through Add item by item, so a list that is already sorted would place the items by its own
// rules. Clear drops the items but leaves settings such as the delimiter and the strict flag in
// place, which lets a test configure the list first and fill it afterwards.
void Fill(TStrings& list, const Items& items) {
    list.Clear();
    for (const auto& s : items)
        list.Add(s);
}

// Counts how many of its kind are alive, so ownership faults show as a wrong count.
struct Counted : TObject {
    // The counter is borrowed, so it must outlive the object. Tests therefore declare it before
    // the lists and objects that use it.
    explicit Counted(int* alive) : FAlive(alive) { ++*FAlive; }
    ~Counted() override { --*FAlive; }
    int* FAlive;
};

} // namespace

TEST(StringListDelimited, WritesThePlatformQuotingAndReadsItBack) {
    // A lone empty item is written as a pair of quotes, because empty text already stands for an
    // empty list. With two or more items the delimiters alone reveal the empty ones, so two empty
    // items become a single comma.
    struct Case {
        Items items;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{"a", "b"}, "a,b"},
        {{"a b", "c"}, "\"a b\",c"},
        {{"a,b"}, "\"a,b\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{""}, "\"\""},
        {{"a", ""}, "a,"},
        {{"", "a"}, ",a"},
        {{"", ""}, ","},
        {{"a", "", "b"}, "a,,b"},
        {{"tab\there"}, "\"tab\there\""},
        {{"two\r\nlines"}, "\"two\r\nlines\""},
        {{" lead", "trail "}, "\" lead\",\"trail \""},
        {{"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9"}, // letters beyond ASCII need no quotes
        {{"\""}, "\"\"\"\""},
    };
    for (const auto& c : cases) {
        TStringList list;
        Fill(list, c.items);
        // With nothing configured the delimiter is a comma and the quote a double quote, so both
        // properties must give the same text.
        EXPECT_EQ(list.CommaText(), c.text);
        EXPECT_EQ(list.DelimitedText(), c.text);
        TStringList back;
        back.SetCommaText(list.CommaText());
        EXPECT_EQ(back.ToStringArray(), c.items) << c.text;
    }
}

TEST(StringListDelimited, ReadingSplitsAtBlanksUnlessStrict) {
    // Loose reading treats blanks outside quotes as separators, while strict reading splits at the
    // delimiter only and keeps the blanks. In both modes a closing quote ends the item even
    // without a delimiter after it, an unclosed quote runs to the end of the text, and a trailing
    // delimiter adds an empty item.
    struct Case {
        const char* text;
        Items loose;
        Items strict;
    } cases[] = {
        {"a, b", {"a", "b"}, {"a", " b"}},
        {"a b", {"a", "b"}, {"a b"}},
        {"  a  ", {"a"}, {"  a  "}},
        {"\"a b\",c", {"a b", "c"}, {"a b", "c"}},
        {"\"x \"\"q\"\" y\"", {"x \"q\" y"}, {"x \"q\" y"}},
        {"\"unterminated", {"unterminated"}, {"unterminated"}},
        {"\"a\"b", {"a", "b"}, {"a", "b"}},
        {"a,", {"a", ""}, {"a", ""}},
        {",", {"", ""}, {"", ""}},
        {"", {}, {}},
        {"   ", {}, {"   "}},
        {"\"\"", {""}, {""}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetDelimitedText(c.text);
        EXPECT_EQ(list.ToStringArray(), c.loose) << "loose: " << c.text;
        list.SetStrictDelimiter(true);
        // Setting the text replaces the loosely read items instead of adding to them, so one list
        // serves both modes.
        list.SetDelimitedText(c.text);
        EXPECT_EQ(list.ToStringArray(), c.strict) << "strict: " << c.text;
    }
    // An embedded NUL is a blank when reading loosely and never loops.
    TStringList list;
    // The explicit length is needed: a view built from the bare literal would stop at the NUL and
    // hold only the first letter.
    list.SetDelimitedText(std::string_view("a\0b", 3));
    EXPECT_EQ(list.ToStringArray(), (Items{"a", "b"}));
}

TEST(StringListDelimited, OwnDelimiterAndQuoteWhileCommaTextKeepsCommaAndDoubleQuote) {
    TStringList list;
    list.SetDelimiter(';');
    list.SetQuoteChar('\'');
    list.SetStrictDelimiter(true);
    Fill(list, {"a b", "c;d", "it's", "x,y"});
    // Strict lists quote only what reading would split: the delimiter and the quote char.
    EXPECT_EQ(list.DelimitedText(), "a b;'c;d';'it''s';x,y");
    // The custom delimiter and quote play no part here, so c;d and it's stay bare while x,y gets
    // double quotes. The strict flag still applies: "a b" is left unquoted, although a list with
    // default settings would quote it.
    EXPECT_EQ(list.CommaText(), "a b,c;d,it's,\"x,y\"");
    TStringList back;
    back.SetDelimiter(';');
    back.SetQuoteChar('\'');
    back.SetStrictDelimiter(true);
    back.SetDelimitedText(list.DelimitedText());
    EXPECT_EQ(back.ToStringArray(), list.ToStringArray());
    // Reading follows the same rule: the semicolon does not split p;q, although it is this list's
    // own delimiter.
    back.SetCommaText("\"p;q\",r");
    EXPECT_EQ(back.ToStringArray(), (Items{"p;q", "r"}));
}

TEST(StringListText, EndsEveryLineWithCrLfAndSplitsAtAnyBreak) {
    TStringList list;
    Fill(list, {"a", "", "b"});
    EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
    // Only the break after the last item goes away; those between items stay, including the one
    // that ends the empty item.
    list.SetTrailingLineBreak(false);
    EXPECT_EQ(list.Text(), "a\r\n\r\nb");
    // Restored because the last check in this test expects a closing break after the final item.
    list.SetTrailingLineBreak(true);

    // A break ends a line instead of separating two, so "a" with or without a final break gives
    // one item, and a lone break gives one empty item. CR followed by LF is one break, but LF
    // followed by CR is two, which is why "a\n\r" yields a second, empty line.
    struct Case {
        const char* text;
        Items lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"\r\n", {""}},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\n\r", {"a", ""}},
        {"a\r\n\r\n", {"a", ""}},
        {"\n\n", {"", ""}},
    };
    for (const auto& c : cases) {
        list.SetText(c.text);
        EXPECT_EQ(list.ToStringArray(), c.lines) << c.text;
    }

    // Once a custom break is set, only that string splits the text: the CR LF stays inside the
    // second item.
    list.SetLineBreak("|");
    list.SetText("a|b\r\nc|");
    EXPECT_EQ(list.ToStringArray(), (Items{"a", "b\r\nc"}));
    EXPECT_EQ(list.Text(), "a|b\r\nc|");
}

TEST(StringListValues, NamesAndValuesWithTheSeparator) {
    TStringList list;
    // The first separator splits an item, so a=b=c has the name a and the value b=c. An item
    // without a separator has neither name nor value, and searching for its text as a name fails.
    Fill(list, {"key=value", "noval", "a=b=c", "=lead", "empty="});
    EXPECT_EQ(list.Names(0), "key");
    EXPECT_EQ(list.ValueFromIndex(0), "value");
    EXPECT_EQ(list.Names(1), "");
    EXPECT_EQ(list.ValueFromIndex(1), "");
    EXPECT_EQ(list.Names(2), "a");
    EXPECT_EQ(list.ValueFromIndex(2), "b=c");
    EXPECT_EQ(list.Names(3), "");
    EXPECT_EQ(list.ValueFromIndex(3), "lead");
    // Index -1 is accepted and gives an empty value, so the result of a failed IndexOfName can be
    // passed straight in.
    EXPECT_EQ(list.ValueFromIndex(-1), "");
    EXPECT_EQ(list.Values("KEY"), "value"); // names match without regard to case by default
    EXPECT_EQ(list.Values("noval"), "");
    EXPECT_EQ(list.IndexOfName("noval"), -1);
    EXPECT_EQ(list.IndexOfName("empty"), 4);
    EXPECT_EQ(list.IndexOfName("A"), 2);

    list.SetValues("key", "new");
    EXPECT_EQ(list[0], "key=new");
    list.SetValues("added", "1");
    EXPECT_EQ(list[list.Count() - 1], "added=1");
    // An empty value deletes the pair instead of storing "a=". The list had grown to six items
    // with added=1 and drops back to five here.
    list.SetValues("a", "");
    EXPECT_EQ(list.IndexOfName("a"), -1);
    list.SetValues("absent", ""); // deleting what is not there changes nothing
    EXPECT_EQ(list.Count(), 5);
    list.SetValueFromIndex(0, "v2");
    EXPECT_EQ(list[0], "key=v2");
    // With index -1 a new item with an empty name is appended, hence the leading separator in the
    // result.
    list.SetValueFromIndex(-1, "fresh");
    EXPECT_EQ(list[list.Count() - 1], "=fresh");

    // The flag governs name lookup as well as item comparison, so KEY stops matching key.
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.Values("KEY"), "");
    EXPECT_EQ(list.Values("key"), "v2");

    TStringList headers;
    headers.SetNameValueSeparator(':');
    Fill(headers, {"Host: example", "Accept:*/*"});
    EXPECT_EQ(headers.Names(0), "Host");
    // Nothing is trimmed around the separator, so the blank after the colon belongs to the value.
    EXPECT_EQ(headers.Values("host"), " example");
    EXPECT_EQ(headers.Values("accept"), "*/*");
    headers.AddPair("X-Id", "7");
    EXPECT_EQ(headers[2], "X-Id:7");
}

TEST(StringListSorted, DuplicatesModesDecideWhatAnEqualItemDoes) {
    // The default order ignores case, so B counts as equal to the b already present. Ignoring
    // leaves the list as it was, accepting puts B in front of b, and the error mode raises without
    // changing the content.
    struct Case {
        TDuplicates mode;
        Items after;
    } cases[] = {
        {dupIgnore, {"a", "b", "c"}},
        {dupAccept, {"a", "B", "b", "c"}},
        {dupError, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetSorted(true);
        list.SetDuplicates(c.mode);
        list.Add("c");
        list.Add("a");
        list.Add("b");
        if (c.mode == dupError) {
            EXPECT_EQ(MessageOf<EStringListError>([&] { list.Add("B"); }),
                      "String list does not allow duplicates");
        } else {
            // Both remaining modes return 1 for different reasons: with dupIgnore it is the place
            // of the existing b, with dupAccept the place where B went in.
            int index = list.Add("B");
            EXPECT_EQ(index, 1);
        }
        EXPECT_EQ(list.ToStringArray(), c.after) << c.mode;
    }
}

TEST(StringListSorted, FindIndexOfAndOrderRules) {
    TStringList list;
    Fill(list, {"pear", "Apple", "banana", "apple"});
    // Both spellings of apple were added while the list was unsorted; sorting reorders the items
    // and drops neither.
    list.SetSorted(true);
    list.SetDuplicates(dupAccept);
    EXPECT_EQ(list.ToStringArray(), (Items{"Apple", "apple", "banana", "pear"})); // stable, case-insensitive
    int index = -1;
    EXPECT_TRUE(list.Find("APPLE", index));
    EXPECT_EQ(index, 0); // the first of the equal items
    // cherry belongs between banana at 2 and pear at 3, so a failed search still sets index, here
    // to 3.
    EXPECT_FALSE(list.Find("cherry", index));
    EXPECT_EQ(index, 3); // where it would go
    EXPECT_EQ(list.IndexOf("BANANA"), 2);
    EXPECT_EQ(list.IndexOf("kiwi"), -1);

    list.SetCaseSensitive(true); // re-sorts bytewise
    EXPECT_EQ(list.ToStringArray(), (Items{"Apple", "apple", "banana", "pear"}));
    // In byte order capitals come before small letters, so Zed lands at 1, ahead of apple.
    // Ignoring case it would have gone last.
    list.Add("Zed");
    EXPECT_EQ(list.ToStringArray(), (Items{"Apple", "Zed", "apple", "banana", "pear"}));

    // Insert, SetStrings and Move let the caller choose a position or replace text in place, which
    // could break the order, so a sorted list refuses all three.
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.Insert(0, "x"); }),
              "Operation not allowed on sorted list");
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.SetStrings(0, "x"); }),
              "Operation not allowed on sorted list");
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.Move(0, 2); }), "Operation not allowed on sorted list");
    EXPECT_EQ(list.Count(), 5); // nothing lost by the refused move

    // Non-ASCII letters fold too in the default case-insensitive order.
    TStringList folded;
    // Each of these accented letters takes two bytes in UTF-8, so folding that knew only ASCII
    // would miss the match.
    folded.SetSorted(true);
    folded.Add("\xC3\xA9t\xC3\xA9");                   // été
    EXPECT_EQ(folded.IndexOf("\xC3\x89T\xC3\x89"), 0); // ÉTÉ
}

TEST(StringListSort, CustomSortAndUnsortedEditing) {
    TStringList list;
    Fill(list, {"ccc", "a", "bb", "dd"});
    // The callback receives indexes, not strings, and its sign gives the order. The casts to int
    // matter: comparing lengths 1 and 3 must give -2, while unsigned subtraction would wrap to a
    // huge value. Items of equal length keep their order, so bb stays before dd.
    list.CustomSort(
        [](TStringList* l, int i, int j) { return int(l->Get(i).size()) - int(l->Get(j).size()); });
    EXPECT_EQ(list.ToStringArray(), (Items{"a", "bb", "dd", "ccc"}));
    list.Exchange(0, 3);
    EXPECT_EQ(list.ToStringArray(), (Items{"ccc", "bb", "dd", "a"}));
    // Move takes the item out and puts it back at the target index, so the items between shift by
    // one. Exchange touches just the two positions it is given.
    list.Move(0, 3);
    EXPECT_EQ(list.ToStringArray(), (Items{"bb", "dd", "a", "ccc"}));
    list.Move(3, 0);
    EXPECT_EQ(list.ToStringArray(), (Items{"ccc", "bb", "dd", "a"}));
    // An index equal to the count is valid for Insert and appends.
    list.Insert(4, "end");
    list.Insert(0, "start");
    list.Delete(1);
    EXPECT_EQ(list.ToStringArray(), (Items{"start", "bb", "dd", "a", "end"}));
    list.Sort();
    EXPECT_EQ(list.ToStringArray(), (Items{"a", "bb", "dd", "end", "start"}));
}

TEST(StringListErrors, IndexErrorsNameTheIndex) {
    TStringList list;
    Fill(list, {"a", "b"});
    // With two items, 2 is the first bad index for Get, while Insert fails only from 3 on.
    // Exchange and Move must name the offending index, not the valid 0 passed along with it.
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { list.Get(2); }, "List index out of bounds (2)"},
        {[&] { list.Get(-1); }, "List index out of bounds (-1)"},
        {[&] { list.Delete(5); }, "List index out of bounds (5)"},
        {[&] { list.Insert(3, "x"); }, "List index out of bounds (3)"},
        {[&] { list.Objects(2); }, "List index out of bounds (2)"},
        {[&] { list.Exchange(0, 9); }, "List index out of bounds (9)"},
        {[&] { list.Move(0, 2); }, "List index out of bounds (2)"},
        {[&] { list.Names(7); }, "List index out of bounds (7)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf<EStringListError>(c.call), c.message);
    // Refused calls, including the failed Delete and Insert, must leave the content untouched.
    EXPECT_EQ(list.ToStringArray(), (Items{"a", "b"}));
    EXPECT_THROW(list.Get(2), EListError); // EStringListError is a list error
}

TEST(StringListObjects, OwnedObjectsAreFreedExactlyOnce) {
    int alive = 0;
    {
        TStringList list(true);
        list.AddObject("a", new Counted(&alive));
        list.AddObject("b", new Counted(&alive));
        list.AddObject("c", new Counted(&alive));
        list.AddObject("d", new Counted(&alive));
        EXPECT_EQ(alive, 4);
        list.Delete(0);
        EXPECT_EQ(alive, 3);
        // The list now holds b, c and d. Rearranging must carry each object along with its text; a
        // step that freed or lost one on the way would show in the counts or in the lookup below.
        list.Move(0, 2); // moving keeps the object
        list.Exchange(0, 1);
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(list.IndexOfObject(list.Objects(2)), 2);
        list.SetStrings(0, "renamed"); // replacing the text keeps the object
        EXPECT_EQ(alive, 3);
        EXPECT_NE(list.Objects(0), nullptr);
        list.Clear();
        EXPECT_EQ(alive, 0);
        // Left in the list on purpose, so that the destructor at the end of the scope has
        // something to free.
        list.AddObject("e", new Counted(&alive));
    }
    EXPECT_EQ(alive, 0); // freed with the list
    // Lives on the stack, so a list that tried to delete it would be freeing memory that never
    // came from new.
    Counted kept(&alive);
    {
        TStringList list;
        list.AddObject("k", &kept);
        list.Delete(0);
    }
    EXPECT_EQ(alive, 1); // a list that does not own leaves objects alone
}

TEST(StringListUpdate, ChangeEventsWaitForTheOutermostEndUpdate) {
    TStringList list;
    int changes = 0, changing = 0;
    list.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &list);
        ++changes;
    };
    list.OnChanging = [&](TObject*) { ++changing; };
    list.Add("a");
    EXPECT_EQ(changes, 1);
    // Two nested blocks: the inner EndUpdate must stay silent, leaving changes at 1, and the outer
    // one reports both additions as a single change.
    list.BeginUpdate();
    list.BeginUpdate();
    list.Add("b");
    list.Add("c");
    list.EndUpdate();
    EXPECT_EQ(changes, 1);
    list.EndUpdate();
    EXPECT_EQ(changes, 2);
    // OnChanging is grouped the same way: once for the first Add and once for the whole block.
    EXPECT_EQ(changing, 2);
    list.SetCommaText("x,y,z"); // one change for the whole text
    EXPECT_EQ(changes, 3);
    // If the count fell to -1 here, a later BeginUpdate would only bring it back to 0 and its
    // block would not be held.
    list.EndUpdate(); // unbalanced: ignored
    EXPECT_EQ(list.UpdateCount(), 0);
}

TEST(StringListAssign, CopiesItemsAndSettingsBetweenLists) {
    int alive = 0;
    Counted obj(&alive);
    TStringList src;
    src.SetDelimiter(';');
    src.SetNameValueSeparator(':');
    src.SetSorted(true);
    src.SetDuplicates(dupError);
    // Added out of order and with an object on this item only, so the copy must keep text and
    // object paired: after sorting, b:2 and its object sit at index 1.
    src.AddObject("b:2", &obj);
    src.Add("a:1");
    TStringList dst;
    dst.Add("old");
    dst.Assign(&src);
    EXPECT_EQ(dst.ToStringArray(), (Items{"a:1", "b:2"}));
    EXPECT_EQ(dst.Objects(1), &obj);
    EXPECT_EQ(dst.Delimiter(), ';');
    // Finding b by name works only if the colon separator was copied along with the items.
    EXPECT_EQ(dst.Values("b"), "2");
    EXPECT_TRUE(dst.Sorted());
    EXPECT_EQ(dst.Duplicates(), dupError);
    EXPECT_TRUE(dst.Equals(&src));

    // Clearing the destination before reading the source would lose everything here, as they are
    // the same list.
    dst.Assign(&dst); // assigning itself keeps the content
    EXPECT_EQ(dst.Count(), 2);

    TStringList plain;
    plain.Add("x");
    // The additions must stop at the count held on entry; a loop that kept checking the growing
    // count would not end.
    plain.AddStrings(&plain); // adding itself doubles once
    EXPECT_EQ(plain.ToStringArray(), (Items{"x", "x"}));

    TPersistent other;
    EXPECT_EQ(MessageOf<EConvertError>([&] { plain.Assign(&other); }),
              "Cannot assign a TPersistent to a TStringList");
}

TEST(StringListAssign, AddStringsFromAListGoesThroughTheDestinationsRules) {
    int alive = 0;
    Counted first(&alive), second(&alive);
    TStringList src;
    src.AddObject("c", nullptr);
    src.AddObject("a", &second);
    src.AddObject("b", &second);
    TStringList dst;
    dst.SetSorted(true);
    dst.SetDuplicates(dupIgnore);
    // Added before the handlers are attached, so it does not count as a change.
    dst.AddObject("b", &first);
    int changes = 0, changing = 0;
    dst.OnChange = [&](TObject*) { ++changes; };
    dst.OnChanging = [&](TObject*) { ++changing; };
    dst.AddStrings(&src);
    // Sorted on the way in, the doubled item kept once with its own object, one change for all.
    EXPECT_EQ(dst.ToStringArray(), (Items{"a", "b", "c"}));
    EXPECT_EQ(dst.Objects(0), &second);
    EXPECT_EQ(dst.Objects(1), &first);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(src.ToStringArray(), (Items{"c", "a", "b"}));

    dst.SetDuplicates(dupError);
    // All three source items are in dst by now, so in this mode adding them again has to raise.
    EXPECT_THROW(dst.AddStrings(&src), EStringListError);
}

TEST(StringListFiles, LoadAndSaveWithEncodingsAndByteOrderMarks) {
    test::TempDir dir;
    // Holds a two-byte and a four-byte UTF-8 character. The second needs a surrogate pair in
    // UTF-16, so the round trip covers that path too.
    const std::string text = "caf\xC3\xA9\r\n\xF0\x9F\x98\x80 line\r\n";
    TStringList list;
    list.SetText(text);

    // The literals after the marks are split because a hex escape takes in as many hex digits as
    // follow: joined to the mark, the letters c, a and f would become part of the last escape. The
    // UTF-16 strings contain NUL bytes, so they pass their length of 6 explicitly.
    struct Case {
        TEncoding* encoding;
        std::string start; // the first bytes of the file
    } cases[] = {
        {TEncoding::UTF8(), "\xEF\xBB\xBF"
                            "caf"},
        {TEncoding::Unicode(), std::string("\xFF\xFE"
                                           "c\0a\0",
                                           6)},
        {TEncoding::BigEndianUnicode(), std::string("\xFE\xFF\0c\0a", 6)},
        {TEncoding::Default(), "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // The same name is used in each round, so saving must replace the previous file
        // completely.
        std::string file = dir.File("list.txt");
        list.SaveToFile(file, c.encoding);
        std::string bytes = test::ReadFileBytes(file);
        EXPECT_EQ(bytes.substr(0, c.start.size()), c.start) << c.encoding->WebName();
        TStringList back;
        back.LoadFromFile(file); // the mark (or its absence) picks the encoding
        EXPECT_EQ(back.Text(), text) << c.encoding->WebName();
        // Saving again without naming an encoding writes the file as it was.
        back.SaveToFile(file);
        EXPECT_EQ(test::ReadFileBytes(file), bytes) << c.encoding->WebName();
    }

    // No mark: UTF-8, invalid bytes become U+FFFD; an explicit encoding wins.
    std::string file = dir.File("latin1.txt");
    // In Latin-1 the byte E9 is a whole letter, but in UTF-8 it opens a three-byte sequence that
    // the line feed cuts short. The same file therefore gives a replacement character or the real
    // letter, depending on the encoding used.
    test::WriteFileBytes(file, "caf\xE9\n");
    TStringList back;
    back.LoadFromFile(file);
    EXPECT_EQ(back[0], "caf\xEF\xBF\xBD");
    back.LoadFromFile(file, TEncoding::Latin1());
    EXPECT_EQ(back[0], "caf\xC3\xA9");

    // Streams load from their position on.
    TStringStream stream("skip\r\na\r\nb");
    // The word skip and its CR LF take six bytes, so reading begins at the a.
    stream.SetPosition(6);
    back.LoadFromStream(&stream);
    EXPECT_EQ(back.ToStringArray(), (Items{"a", "b"}));
    TMemoryStream out;
    back.SaveToStream(&out);
    // Two letters and two CR LF pairs make 1 + 2 + 1 + 2 = 6 bytes, which leaves no room for a
    // byte order mark; the stream loaded before had none.
    EXPECT_EQ(out.Size(), 6);

    EXPECT_THROW(back.LoadFromFile(dir.File("missing.txt")), EFOpenError);
    EXPECT_THROW(back.SaveToFile(dir.File("no/such/dir.txt")), EFCreateError);
}
