/*
 * Checks the stream classes on memory, byte arrays, strings, files and pipes. They share one
 * behaviour: Read returns however many bytes it could get, while ReadBuffer and WriteBuffer raise
 * unless the full count was moved. Reading, writing and seeking act on one position per stream, so
 * the steps inside a test build on each other and cannot be reordered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"
#include "support/ExceptionMessage.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::MessageOf;

namespace {

// Goes by Size and not by a closing zero, so zero bytes inside the content are compared too.
std::string Content(const TCustomMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
}

TBytes B(std::string_view s) {
    return TBytes(s.begin(), s.end());
}

} // namespace

TEST(MemoryStream, SeekReadAndWriteEdges) {
    TMemoryStream s;
    // Nothing is allocated before the first write.
    EXPECT_EQ(s.Memory(), nullptr);
    s.WriteRawString("hello");
    EXPECT_EQ(s.Position(), 5);
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        // Depends on the rows before it, since soCurrent counts from where the last one ended:
        // after 10, an offset of -3 gives 7. Then -8 would give -1, so the position stays 7.
        int64_t expected;
    } seeks[] = {
        {0, soBeginning, 0}, {2, soCurrent, 2},   {-1, soEnd, 4},  {10, soBeginning, 10},
        {-3, soCurrent, 7},  {-8, soCurrent, -1}, // before the start: refused, position kept
        {0, soFromEnd, 5},   {-5, soEnd, 0},      {-6, soEnd, -1},
    };
    for (const auto& c : seeks) {
        int64_t before = s.Position();
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.offset << " " << c.origin;
        // A refused seek returns -1 and leaves the position as it was.
        EXPECT_EQ(s.Position(), c.expected < 0 ? before : c.expected);
    }

    char buf[8] = {};
    s.SetPosition(3);
    EXPECT_EQ(s.Read(buf, 8), 2); // only what is left
    EXPECT_EQ(std::string(buf, 2), "lo");
    EXPECT_EQ(s.Read(buf, 8), 0);
    s.SetPosition(9); // reading beyond the end gives nothing
    EXPECT_EQ(s.Read(buf, 1), 0);
    // The content ended at 5 and the position is 9, so bytes 5 to 8 become zeros and the size 10.
    s.WriteRawString("!"); // writing there fills the gap with zeros
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(Content(s), std::string("hello\0\0\0\0!", 10));

    s.SetPosition(8);
    s.SetSize(3); // shrinking pulls a position beyond the new end back to it
    EXPECT_EQ(s.Position(), 3);
    EXPECT_EQ(Content(s), "hel");
    // Growing fills with zeros; the "lo" that was cut off must not show up again.
    s.SetSize(5);
    EXPECT_EQ(Content(s), std::string("hel\0\0", 5));
    EXPECT_THROW(s.SetSize(-1), EStreamError);

    TBytes into(4, 'x');
    s.SetPosition(0);
    // Starts at index 2 of a 4-byte array, so only 2 of the 10 bytes asked for have room.
    EXPECT_EQ(s.Read(into, 2, 10), 2); // clamped to the array
    EXPECT_EQ(into, B("xxhe"));
    EXPECT_EQ(s.Read(into, 4, 1), 0);
    s.Clear();
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Position(), 0);
}

// Writes that reach past the end: over the old bytes, then appended; many small appends move the
// buffer only a logarithmic number of times, and a reserved capacity is used without moving at all.
TEST(MemoryStream, WritesPastTheEndOverwriteThenAppend) {
    TMemoryStream s;
    s.WriteRawString("abcdef");
    s.SetPosition(4);
    s.WriteRawString("XYZW");
    // Two of the four bytes replace "ef" and the other two extend the content from 6 to 8.
    EXPECT_EQ(Content(s), "abcdXYZW");
    EXPECT_EQ(s.Position(), 8);
    s.Clear();
    std::string expected;
    int moves = 0;
    const void* last = nullptr;
    for (int i = 0; i < 20000; ++i) {
        std::string piece = std::to_string(i) + ",";
        s.WriteRawString(piece);
        expected += piece;
        // Counts changes of address, so growth that stays in place is not counted.
        if (s.Memory() != last) ++moves;
        last = s.Memory();
    }
    EXPECT_EQ(Content(s), expected);
    // 20000 appends build 108890 bytes, so the limit of 40 holds only if the buffer grows in ever
    // larger steps.
    EXPECT_LT(moves, 40);
    TMemoryStream reserved;
    // 1048576 bytes, enough for the 1000001 written below.
    reserved.SetCapacity(1 << 20);
    reserved.WriteRawString("<");
    // Taken after the first write, so that a later move would show as a different address.
    const void* at = reserved.Memory();
    for (int i = 0; i < 1000; ++i)
        reserved.WriteRawString(std::string(1000, char('a' + i % 26)));
    EXPECT_EQ(reserved.Size(), 1000001);
    EXPECT_EQ(reserved.Memory(), at);
}

TEST(MemoryStream, ReadBufferAndWriteBufferRaiseThePlatformMessages) {
    TMemoryStream s;
    s.WriteRawString("abc");
    s.SetPosition(1);
    char buf[4];
    // From position 1 only two bytes are left, and three are demanded.
    EXPECT_EQ(MessageOf<EReadError>([&] { s.ReadBuffer(buf, 3); }), "Stream read error");
    // Set explicitly, so the next read does not depend on where the failed one left the position.
    s.SetPosition(0);
    s.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    s.ReadBuffer(buf, 0); // nothing asked, nothing raised

    test::TempDir dir;
    std::string file = dir.File("ro.bin");
    test::WriteFileBytes(file, "data");
    TFileStream ro(file, fmOpenRead);
    EXPECT_EQ(MessageOf<EWriteError>([&] { ro.WriteBuffer("x", 1); }), "Stream write error");
    // The array holds two bytes, so a count of 3 is refused and nothing beyond its end may be
    // read.
    EXPECT_EQ(MessageOf<EWriteError>([&] { s.WriteBuffer(TBytes{1, 2}, 3); }), "Stream write error");
}

TEST(MemoryStream, CopyFromCountZeroTakesAllFromTheStart) {
    TStringStream src("0123456789");
    src.SetPosition(7);
    TMemoryStream dst;
    // Count 0 means the whole source, so its position of 7 is ignored and all ten bytes arrive.
    EXPECT_EQ(dst.CopyFrom(&src, 0), 10);
    EXPECT_EQ(Content(dst), "0123456789");

    src.SetPosition(2);
    TMemoryStream part;
    // Any other count starts at the source's position: from 2, three bytes give "234" and leave it
    // at 5.
    EXPECT_EQ(part.CopyFrom(&src, 3), 3);
    EXPECT_EQ(Content(part), "234");
    EXPECT_EQ(src.Position(), 5);
    // Five bytes are left and six are asked for, which raises and does not copy a shorter piece
    // quietly.
    EXPECT_EQ(MessageOf<EReadError>([&] { part.CopyFrom(&src, 6); }), "Stream read error");

    // Larger than one copy chunk.
    TBytesStream big(TBytes(200000, 7));
    TMemoryStream copy;
    EXPECT_EQ(copy.CopyFrom(&big, 0), 200000);
    EXPECT_EQ(TBytes(copy.Memory(), copy.Memory() + copy.Size()), big.Bytes());
}

TEST(MemoryStream, LoadAndSaveWholeContent) {
    test::TempDir dir;
    TMemoryStream s;
    s.WriteRawString("payload");
    s.SaveToFile(dir.File("m.bin"));
    EXPECT_EQ(test::ReadFileBytes(dir.File("m.bin")), "payload");

    TMemoryStream back;
    // Longer than the file on purpose, so leftovers of the old content would show after loading.
    back.WriteRawString("old content that is longer");
    back.LoadFromFile(dir.File("m.bin"));
    EXPECT_EQ(Content(back), "payload");
    EXPECT_EQ(back.Position(), 0);

    TStringStream src("abc");
    src.SetPosition(2); // loading takes the whole source, not the rest from its position
    back.LoadFromStream(&src);
    EXPECT_EQ(Content(back), "abc");
    back.LoadFromStream(&back); // itself: unchanged
    EXPECT_EQ(Content(back), "abc");
    EXPECT_THROW(back.LoadFromFile(dir.File("none")), EFOpenError);
    // A failed open must not have emptied the stream beforehand.
    EXPECT_EQ(Content(back), "abc");
}

TEST(StringSinkStream, AppendsToTheGivenTextAndOnlyTellsWhereItIs) {
    std::string text = "ab";
    // The stream writes straight into text, which therefore has to outlive it.
    TStringSinkStream sink(text);
    sink.WriteBuffer("cde", 3);
    EXPECT_EQ(text, "abcde");
    // Counts the two characters that were there before the stream as well.
    EXPECT_EQ(sink.Size(), 5);
    EXPECT_EQ(sink.Position(), 5);
    // Nothing to read, and no place to go but where it is.
    char buffer[4];
    EXPECT_EQ(sink.Read(buffer, 4), 0);
    EXPECT_EQ(sink.Seek(0, soBeginning), -1);
    EXPECT_EQ(sink.Seek(1, soCurrent), -1);
    EXPECT_EQ(text, "abcde");
}

TEST(FileStream, ModesAndErrorMessages) {
    test::TempDir dir;
    std::string name = dir.File("f.bin");
    {
        // Each block closes its stream at the end, so the next one opens the file afresh.
        TFileStream f(name, fmCreate);
        f.WriteRawString("abcdef");
        EXPECT_EQ(f.Size(), 6);
        EXPECT_EQ(f.FileName(), name);
    }
    {
        TFileStream f(name, fmOpenReadWrite | fmShareDenyNone); // keeps the content
        EXPECT_EQ(f.Size(), 6);
        f.Seek(0, soEnd);
        f.WriteRawString("gh");
        f.SetPosition(1);
        EXPECT_EQ(f.ReadBytes(3), B("bcd"));
        // Cuts "abcdefgh" to four bytes. The position was already 4 after the read, so it stays
        // valid.
        f.SetSize(4);
        EXPECT_EQ(f.Size(), 4);
        EXPECT_EQ(f.Position(), 4);
    }
    {
        TFileStream f(name, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(f.ReadAllBytes(), B("abcd"));
        // Gives the whole content again, although the stream has just been read.
        EXPECT_EQ(f.ToBytes(), B("abcd"));
    }
    {
        TFileStream f(name, fmCreate); // truncates
        EXPECT_EQ(f.Size(), 0);
    }
    std::string missing = dir.File("missing.bin");
    EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(missing, fmOpenRead); }),
              "Cannot open file \"" + missing + "\". No such file or directory");
    std::string nodir = dir.File("no/x.bin");
    EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream f(nodir, fmCreate); }),
              "Cannot create file \"" + nodir + "\". No such file or directory");
    std::string folder = dir.Path().string();
    // The system allows opening a folder for reading, so the stream has to turn it down itself.
    EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(folder, fmOpenRead); }),
              "Cannot open file \"" + folder + "\". Is a directory");
    // Code that catches EFileStreamError also gets the failures to open.
    EXPECT_THROW(TFileStream(missing, fmOpenRead), EFileStreamError);
}

TEST(HandleStream, ReadsAPipeToItsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The stream does not own the descriptor, so the test closes it. The writing end must be
        // closed before the reading starts, or the reader would wait for more data forever.
        THandleStream w(fds[1]);
        w.WriteRawString("through a pipe");
        ::close(fds[1]);
    }
    THandleStream r(fds[0]);
    EXPECT_EQ(r.ReadAllBytes(), B("through a pipe")); // no size to ask: read until the end
    char c;
    EXPECT_EQ(MessageOf<EReadError>([&] { r.ReadBuffer(&c, 1); }), "Stream read error");
    ::close(fds[0]);
}

TEST(BytesAndStringStreams, ContentEncodingAndText) {
    TBytesStream b(B("xyz"));
    EXPECT_EQ(b.Size(), 3);
    // Appending needs the position at the end first.
    b.Seek(0, soEnd);
    b.WriteRawString("!");
    EXPECT_EQ(b.Bytes(), B("xyz!")); // exactly the content, never spare capacity

    TStringStream plain("caf\xC3\xA9");
    EXPECT_EQ(plain.Encoding(), TEncoding::ANSI());
    // Size counts bytes, so four characters with one accent make five.
    EXPECT_EQ(plain.Size(), 5);
    EXPECT_EQ(plain.DataString(), "caf\xC3\xA9");

    // The "ANSI" page carries raw bytes unchanged both ways.
    std::string raw("\xFF\xFE\x00\x80", 4);
    TStringStream bytes(raw);
    // FF FE at the start is ordinary content here and is not taken off as a byte order mark.
    EXPECT_EQ(bytes.Size(), 4);
    EXPECT_EQ(bytes.DataString(), raw);

    TStringStream wide("A\xC3\xA9", TEncoding::Unicode());
    EXPECT_EQ(wide.Bytes(), (TBytes{'A', 0, 0xE9, 0}));
    EXPECT_EQ(wide.DataString(), "A\xC3\xA9");
    // Positions are in bytes also for UTF-16, so 2 skips the "A".
    wide.SetPosition(2);
    // Asks for more than is left and gets the rest. That puts the position at the end, so the
    // write below appends.
    EXPECT_EQ(wide.ReadString(10), "\xC3\xA9");
    wide.WriteString("Z");
    EXPECT_EQ(wide.DataString(), "A\xC3\xA9Z");

    TStringStream empty;
    empty.WriteString("built");
    empty.WriteString(" up");
    EXPECT_EQ(empty.DataString(), "built up");
    // Writing has moved the position to the end, so reading the text back needs the step to 0
    // below.
    EXPECT_EQ(empty.ReadString(5), ""); // at the end
    empty.SetPosition(0);
    EXPECT_EQ(empty.ReadString(5), "built");
}
