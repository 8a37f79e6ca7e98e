/*
 * Tests multipart/form-data decoding at two levels. TMultipartReader is fed strings directly, in
 * many splits, and its callbacks are gathered into plain structs that are compared with tables.
 * TwynHTTPMultipartFormDataDecoder is run over a stream, mostly through Decode, which turns its
 * events into strings and its exception into a reason; the tests compare these with the files
 * found in a temporary folder. Several tests look into that folder after a failed run too, because
 * a failure has to take back the files saved before it. Block sizes down to 1 byte make
 * delimiters, headers and characters straddle reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/wynBase_Helpers.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "server/wynHTTP_MultipartFormData.h"
#include "support/SplitPoints.h"
#include "support/TestSupport.h"

using namespace wyn;
using namespace wyn::detail;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------
// The reader alone, fed every split of its input.

struct TPart {
    // Headers keeps the raw header lines with their line ends but without the empty line that
    // closes them: "Name: 1\r\n" for a part with one header, "" for a part with none.
    std::string Headers, Content;
    // Set by OnPartEnd. Comparing it with the expected true proves that the part was closed, not
    // merely that its bytes arrived.
    bool Ended = false;
    // Lets EXPECT_EQ compare whole vectors of parts, so a missing, extra or unclosed part shows up
    // in one check.
    bool operator==(const TPart&) const = default;
};

// What one run of the reader left behind. The defaults matter for a run without pieces: no parts
// and nothing used.
struct TReadOutcome {
    std::vector<TPart> Parts;
    TMultipartReadState State = mrsPreamble;
    TMultipartError Error = mpeNone;
    // Sum of what Feed returned over all pieces, which is the offset in the body at which reading
    // stopped.
    size_t Used = 0;
};

// Feeds the pieces in order until the reader is done or has failed, then signals the end of input.
// The three callbacks rebuild the parts: begin appends one, data extends the last one, end closes
// it. Data can come in any number of chunks, so the content is appended, not assigned.
TReadOutcome ReadPieces(std::string_view aBoundary, const std::vector<std::string_view>& aPieces) {
    TMultipartReader reader(aBoundary);
    TReadOutcome out;
    reader.OnPartBegin = [&](std::string_view h) { out.Parts.push_back({std::string(h), {}, false}); };
    reader.OnPartData = [&](const uint8_t* p, size_t n) {
        // Data before the first part or after a part's end breaks the callback order. ASSERT here
        // returns from the lambda alone, which is enough to avoid calling back() on an empty
        // vector; the run itself goes on and the test is marked as failed.
        ASSERT_FALSE(out.Parts.empty());
        ASSERT_FALSE(out.Parts.back().Ended);
        out.Parts.back().Content.append(reinterpret_cast<const char*>(p), n);
    };
    reader.OnPartEnd = [&] { out.Parts.back().Ended = true; };
    for (std::string_view piece : aPieces) {
        // Each piece in a heap block of exactly its size, so a read past it is caught.
        std::vector<uint8_t> copy(piece.begin(), piece.end());
        // Feed returns the count of bytes it took. It may be less than the piece when the closing
        // delimiter or an error lies inside it.
        const size_t used = reader.Feed(copy.data(), copy.size());
        out.Used += used;
        // This check has to come before the next one: a reader that has stopped may leave the rest
        // of the piece untouched, while one that is still running must take each piece whole.
        // Without that rule the caller would have to feed leftovers again.
        if (reader.Done() || reader.Failed()) break;
        EXPECT_EQ(used, piece.size());
    }
    // Called after success and failure alike. It turns a body that broke off into mpeTruncated,
    // yet must leave a finished reader at mrsDone and an earlier error such as mpeBadDelimiterLine
    // as it was; the table relies on both.
    reader.FeedEOF();
    out.State = reader.State();
    out.Error = reader.Error();
    return out;
}

// One row of the reader table. Rows that leave out the last two fields expect success and a body
// read to its last byte.
struct TReaderCase {
    const char* Name;
    // The bare boundary as a Content-Type header would carry it, without the two dashes that
    // precede it in the body.
    std::string Boundary;
    std::string Body;
    std::vector<TPart> Parts; // expected when Error is mpeNone
    TMultipartError Error = mpeNone;
    size_t Used = std::string::npos; // where reading stops; the whole body when npos
};

const std::vector<TReaderCase>& ReaderCases() {
    // Built on the first call and kept, so the reference handed out stays valid for the whole run.
    static const std::vector<TReaderCase> cases = {
        {"OnePart",
         "b",
         "--b\r\nName: 1\r\n\r\nabc\r\n--b--\r\n",
         {{"Name: 1\r\n", "abc", true}},
         mpeNone,
         26},
        {"EmptyHeadersAndContent", "b", "--b\r\n\r\n\r\n--b--", {{"", "", true}}},
        {"TwoParts",
         "b",
         "--b\r\nA: 1\r\n\r\none\r\n--b\r\nB: 2\r\nC: 3\r\n\r\ntwo\r\n--b--",
         {{"A: 1\r\n", "one", true}, {"B: 2\r\nC: 3\r\n", "two", true}}},
        // Line ends, dashes and delimiter prefixes inside the content stay content.
        {"ContentNearDelimiters",
         "bound",
         "--bound\r\n\r\n\r\n-\r\n--\r\n--boun\r\n--bounx\r\r\n--bound--",
         {{"", "\r\n-\r\n--\r\n--boun\r\n--bounx\r", true}}},
        {"Preamble", "b", "ignored --b text\r\nmore\r\n--b\r\n\r\nx\r\n--b--", {{"", "x", true}}},
        {"PaddingAfterDelimiter",
         "b",
         "--b \t\r\n\r\nx\r\n--b\t\r\n\r\ny\r\n--b--",
         {{"", "x", true}, {"", "y", true}}},
        {"EpilogueIsLeft",
         "b",
         "--b\r\n\r\nx\r\n--b--\r\nepilogue\r\n--b\r\n",
         {{"", "x", true}},
         mpeNone,
         15},
        // The matcher must fall back to the longest delimiter prefix that is still matched, within a
        // boundary that repeats itself.
        {"SelfOverlappingBoundary",
         "a\r\n--a",
         "--a\r\n--a\r\n\r\nx\r\n--a\r\n\r\n--a\r\n--b\r\n--a\r\n--a--",
         {{"", "x\r\n--a\r\n\r\n--a\r\n--b", true}}},
        // A boundary whose delimiter has borders within borders: the match after a mismatch resumes
        // from a shorter one.
        {"NestedDelimiterPrefixes",
         "\r\r\n--\r\n\r\n\n",
         "--\r\r\n--\r\n\r\n\n\r\n\r\n\r\n--\r\r\n--\r\n--\r\r\n--\r\n\r\n\n--",
         {{"", "\r\n--\r\r\n--", true}}},
        {"EmptyBody", "b", "", {}, mpeTruncated},
        {"NoDelimiter", "b", "no parts here at all", {}, mpeTruncated},
        // "--b" within a line opens no part: the body holds only its closing delimiter.
        {"DelimiterNotAtLineStart", "b", "x--b\r\n\r\nx\r\n--b--", {}},
        {"TruncatedInHeaders", "b", "--b\r\nA: 1\r\n", {}, mpeTruncated},
        {"TruncatedInContent", "b", "--b\r\n\r\nabc\r\n--", {}, mpeTruncated},
        {"TruncatedBeforeClosingDashes", "b", "--b\r\n\r\nabc\r\n--b", {}, mpeTruncated},
        {"TruncatedAfterOneClosingDash", "b", "--b\r\n\r\nabc\r\n--b-", {}, mpeTruncated},
        {"LongerBoundaryInBody", "b", "--bx\r\n\r\n\r\n--b--", {}, mpeBadDelimiterLine},
        {"ClosingWithOneDash", "b", "--b\r\n\r\nx\r\n--b-x", {}, mpeBadDelimiterLine},
        {"DashAfterPadding", "b", "--b --", {}, mpeBadDelimiterLine},
        {"CRWithoutLF", "b", "--b\rx", {}, mpeBadDelimiterLine},
        {"EmptyBoundary", "", "--\r\n\r\nx\r\n----", {}, mpeEmptyBoundary},
    };
    return cases;
}

TEST(MultipartReader, GivesTheSamePartsAtEverySplit) {
    for (const TReaderCase& c : ReaderCases()) {
        // The outcome must depend on the bytes alone and not on where they are cut, so each split
        // is held against the same expected row. The split's name goes into the message because
        // the body looks the same in all of them.
        wyn::test::ForEachSplit(c.Body, [&](const wyn::test::TSplit& split) {
            const TReadOutcome o = ReadPieces(c.Boundary, split.Pieces);
            const std::string how = std::string(c.Name) + ", " + split.Name;
            EXPECT_EQ(o.Error, c.Error) << how;
            // Parts are not compared on failure. A body cut inside its content has already
            // reported a part that began, for instance "abc" in TruncatedInContent, while the row
            // lists none.
            if (c.Error != mpeNone) {
                EXPECT_EQ(o.State, mrsError) << how;
                // Leaves the lambda for this split; the remaining splits and cases still run.
                return;
            }
            EXPECT_EQ(o.State, mrsDone) << how;
            EXPECT_EQ(o.Parts, c.Parts) << how;
            EXPECT_EQ(o.Used, c.Used == std::string::npos ? c.Body.size() : c.Used) << how;
        });
    }
}

// Header lines of a part, the empty line after them included, up to the cap pass; one byte more fails,
// also when the bytes come one at a time.
TEST(MultipartReader, CapsThePartHeaders) {
    for (size_t size : {kMaxPartHeaderSize, kMaxPartHeaderSize + 1}) {
        // "X-Pad: " is 7 bytes, and the line's own end plus the empty line's end are 4. With size
        // - 11 pad characters the header block, empty line included, comes to exactly size bytes.
        const std::string line = "X-Pad: " + std::string(size - 7 - 4, 'p') + "\r\n";
        const std::string body = "--b\r\n" + line + "\r\ncontent\r\n--b--";
        // The views point into body, which lives until the end of this loop pass and is not
        // changed after they are taken.
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < body.size(); ++i)
            bytes.push_back(std::string_view(body).substr(i, 1));
        // Once as a single piece and once byte by byte: the count of header bytes has to carry
        // over from one Feed to the next, or the second form would slip past the cap.
        for (const auto& pieces : {std::vector<std::string_view>{body}, bytes}) {
            const TReadOutcome o = ReadPieces("b", pieces);
            if (size == kMaxPartHeaderSize) {
                // ASSERT stops the test here, so a failure at the cap does not go on to print a
                // comparison of very long headers.
                ASSERT_EQ(o.State, mrsDone) << size;
                EXPECT_EQ(o.Parts, (std::vector<TPart>{{line, "content", true}}));
            } else {
                EXPECT_EQ(o.Error, mpePartHeaderTooLarge) << size;
            }
        }
    }
    // Padding after a delimiter counts against the same cap.
    const std::string padded = "--b" + std::string(kMaxPartHeaderSize + 1, ' ') + "\r\n\r\nx\r\n--b--";
    // The part has no headers at all, so the error can come only from the spaces between the
    // delimiter and its line end. Without a bound on them, padding could go on without end before
    // a part begins.
    EXPECT_EQ(ReadPieces("b", {padded}).Error, mpePartHeaderTooLarge);
}

TEST(MultipartHeaders, ReadsTheDispositionParameters) {
    struct TCase {
        std::string Headers;
        std::string Name, FileName;
        // Tells filename="" from no filename at all; FileName is empty in both cases.
        bool HasFileName;
    };
    const TCase cases[] = {
        {"Content-Disposition: form-data; name=\"a\"\r\n", "a", "", false},
        {"Content-Disposition: form-data; name=\"a\"; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n",
         "a", "x.txt", true},
        // "filename" holds "name": each parameter is matched by its whole name, in either order.
        {"Content-Disposition: form-data; filename=\"\"; name=\"f\"\r\n", "f", "", true},
        {"content-disposition:form-data;NAME=plain ; FileName=\"semi;colon.txt\"\r\n", "plain",
         "semi;colon.txt", true},
        // Only the Content-Disposition line counts, wherever it stands.
        {"Content-Type: text/plain; name=\"wrong\"\r\nContent-Disposition: form-data; name=\"right\"\r\n",
         "right", "", false},
        {"Content-Disposition: form-data; name=\"a\"; filename=\"C:\\dir\\x.txt\"\r\n", "a", "C:\\dir\\x.txt",
         true},
        {"Content-Type: text/plain\r\n", "", "", false},
    };
    for (const TCase& c : cases) {
        // The rows fix what the parser tolerates: names of headers and parameters in any letter
        // case, values with or without quotes, spaces before a semicolon, and a semicolon inside
        // quotes that does not end the value. Backslashes in a quoted value are kept as they are,
        // so a Windows path arrives whole and is cut down later, when the file is saved.
        const TMultipartDisposition d = ParsePartDisposition(c.Headers);
        EXPECT_EQ(d.Name, c.Name) << c.Headers;
        EXPECT_EQ(d.FileName, c.FileName) << c.Headers;
        EXPECT_EQ(d.HasFileName, c.HasFileName) << c.Headers;
    }
}

TEST(MultipartHeaders, NumbersANameWithinTheLengthLimit) {
    // The number goes before the last extension, hence "archive.tar (12).gz". A dot at the very
    // start does not begin an extension, so ".profile" gets its number at the end.
    EXPECT_EQ(NumberedFileName("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(NumberedFileName("archive.tar.gz", 12), "archive.tar (12).gz");
    EXPECT_EQ(NumberedFileName(".profile", 2), ".profile (2)");
    EXPECT_EQ(NumberedFileName("noext", 3), "noext (3)");
    // A long name is shortened before the number, never inside a character.
    const std::string longName = std::string(248, 'a') + "\xC3\xA9\xC3\xA9.txt"; // 256 - 1 bytes
    // The number and extension must survive the shortening, so the stem gives way. The \xC3\xA9
    // pairs at its end are two-byte characters; a cut between the two bytes would fail the UTF-8
    // check below.
    const std::string numbered = NumberedFileName(longName, 7);
    EXPECT_LE(numbered.size(), kMaxFileNameBytes);
    EXPECT_TRUE(IsValidUtf8(numbered));
    // " (7).txt" is 8 bytes long, so this compares the tail that has to be kept in full.
    EXPECT_EQ(numbered.substr(numbered.size() - 8), " (7).txt");
}

// ---------------------------------------------------------------------------------------------------
// The decoder over bodies recorded from curl -F (scripts/capture-multipart-fixtures), at a small and at
// the default block size.

std::string FixturePath(const std::string& aName) {
    return std::string(WYN_SOURCE_DIR) + "/tests/server/fixtures/multipart/" + aName;
}

// A recorded body with the boundary it was sent under; the two have to be used together.
struct TFixture {
    std::string Body, Boundary;
};

// Loads a pair of files: the raw body from ".body" and the content type from ".type", out of which
// the boundary is parsed. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
TFixture Fixture(const std::string& aName) {
    TFixture f{wyn::test::ReadFileBytes(FixturePath(aName + ".body")),
               GetMultipartBoundary(wyn::test::ReadFileBytes(FixturePath(aName + ".type")))};
    EXPECT_FALSE(f.Body.empty()) << aName;
    EXPECT_FALSE(f.Boundary.empty()) << aName;
    return f;
}

// The files of a folder, name to content.
std::map<std::string, std::string> FilesIn(const fs::path& aFolder) {
    // A map sorts by name, so the order in which the directory lists its entries does not matter.
    // Subfolders are not entered but still get an entry, so a stray one makes a comparison with
    // expected files fail.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(aFolder))
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? wyn::test::ReadFileBytes(entry.path().string()) : "<not a file>";
    return files;
}

// What a decoder run did as seen from outside. A field becomes "input name=value" and a file
// "saved " plus folder and name, in one list, so the order between fields and files is tested as
// well.
struct TDecodeOutcome {
    std::vector<std::string> Events; // in the order they fired
    bool Raised = false;
    TMultipartError Reason = mpeNone;
};

using TSetup = std::function<void(TwynHTTPMultipartFormDataDecoder&)>;

// Runs a new decoder over the body and records what it reports. Its own exception type is caught
// and kept as Raised and Reason; anything else passes through to the test. Events recorded before
// a failure stay in the outcome, which lets a test see that a file was saved first and then
// removed.
TDecodeOutcome Decode(const std::string& aBody, const std::string& aBoundary, int32_t aBlockSize,
                      const std::string& aPath, const TSetup& aSetup = {}) {
    TwynHTTPMultipartFormDataDecoder decoder(nullptr);
    decoder.SetReadBlockSize(aBlockSize);
    TDecodeOutcome out;
    decoder.OnReadInput = [&](TObject* sender, const std::string& name, const std::string& value) {
        EXPECT_EQ(sender, &decoder);
        out.Events.push_back("input " + name + "=" + value);
    };
    decoder.OnAfterSaveFile = [&](TObject* sender, const std::string& name, const std::string& folder) {
        EXPECT_EQ(sender, &decoder);
        out.Events.push_back("saved " + folder + name);
    };
    // Runs after the recorders are installed, so a test may add a handler or replace a recorder.
    // Once OnReadInput or OnAfterSaveFile is replaced, its events no longer appear in Events.
    if (aSetup) aSetup(decoder);
    TBytesStream stream(TBytes(aBody.begin(), aBody.end()));
    stream.SetPosition(int64_t(aBody.size())); // decoding starts at 0 wherever the stream stands
    try {
        decoder.ExtractFiles(&stream, aBoundary, aPath);
    } catch (const EwynMultipartFormData& e) {
        out.Raised = true;
        out.Reason = e.Reason;
    }
    return out;
}

// The parameter is the decoder's read block size; each test runs once for each value listed in
// INSTANTIATE_TEST_SUITE_P.
class MultipartDecoder : public ::testing::TestWithParam<int32_t> {
protected:
    // A new one for each test and parameter, since the framework builds a new object each time.
    // The cases inside one test share it.
    wyn::test::TempDir FDir;
    // The tests pass the folder without a trailing "/" but expect events with one, so this also
    // pins down that the decoder adds it.
    std::string Folder() const { return FDir.Path().string() + "/"; }
};

TEST_P(MultipartDecoder, WritesFilesAndReportsFieldsOfCurlBodies) {
    const std::string tricky = wyn::test::ReadFileBytes(FixturePath("tricky.bin"));
    const std::string a = wyn::test::ReadFileBytes(FixturePath("a.txt"));
    const std::string b = wyn::test::ReadFileBytes(FixturePath("b.txt"));
    ASSERT_FALSE(tricky.empty());
    struct TCase {
        const char* Fixture;
        std::string Preamble;
        std::vector<std::string> Events;
        std::map<std::string, std::string> Files;
    };
    const TCase cases[] = {
        {"field_and_file",
         "",
         {"input comment=hello, w\xC3\xB6rld", "saved " + Folder() + "tricky.bin"},
         {{"tricky.bin", tricky}}},
        // Both small files lie in one block at the default size.
        {"two_files",
         "",
         {"saved " + Folder() + "a.txt", "saved " + Folder() + "b.txt"},
         {{"a.txt", a}, {"b.txt", b}}},
        // filename="" makes a field.
        {"empty_filename", "", {"input note=kept as a field", "input other=x"}, {}},
        {"field_and_file",
         "This is the preamble.\r\n-- with a dash line --\r\n",
         {"input comment=hello, w\xC3\xB6rld", "saved " + Folder() + "tricky.bin"},
         {{"tricky.bin", tricky}}},
    };
    for (const TCase& c : cases) {
        const TFixture f = Fixture(c.Fixture);
        // The preamble ends with a line end, so the first delimiter of the recorded body still
        // stands at the start of a line. The dash line inside the preamble must not be taken for
        // one.
        const TDecodeOutcome o = Decode(c.Preamble + f.Body, f.Boundary, GetParam(), FDir.Path().string());
        EXPECT_FALSE(o.Raised) << c.Fixture << " " << o.Reason;
        EXPECT_EQ(o.Events, c.Events) << c.Fixture;
        EXPECT_EQ(FilesIn(FDir.Path()), c.Files) << c.Fixture;
        // Each case needs an empty folder. With tricky.bin left over from the first case, the last
        // one would save its file under a numbered name and fail. remove_all deletes the folder
        // itself too, so it is created again.
        fs::remove_all(FDir.Path());
        fs::create_directory(FDir.Path());
    }
}

// Breaks recorded bodies after their first file is complete, then checks that this file was
// reported and is gone again. Failing earlier would prove nothing about the undo, hence the check
// on the first event.
TEST_P(MultipartDecoder, DeletesTheFilesOfAFailedBody) {
    const TFixture two = Fixture("two_files");
    // Offset of the dashes that open the closing delimiter. The cuts count from it: close - 5
    // drops the line end before it and three bytes of content, while close + 2 + boundary length
    // ends just short of the final "--".
    const size_t close = two.Body.rfind("--" + two.Boundary + "--");
    // The search starts at 1 to pass over the delimiter at offset 0 and find the one before the
    // second part.
    const size_t second = two.Body.find("--" + two.Boundary, 1);
    struct TCase {
        std::string Name;
        std::string Body;
        TMultipartError Reason;
    };
    const TCase cases[] = {
        // Truncated after the first file was written, inside the second, and before the closing dashes.
        {"cut in the second part's headers", two.Body.substr(0, second + 2 + two.Boundary.size() + 30),
         mpeTruncated},
        {"cut in the second file", two.Body.substr(0, close - 5), mpeTruncated},
        {"cut before the closing dashes", two.Body.substr(0, close + 2 + two.Boundary.size()), mpeTruncated},
        // The second part carries a 17,000-byte header line.
        {"big_header", Fixture("big_header").Body, mpePartHeaderTooLarge},
    };
    for (const TCase& c : cases) {
        // Each recorded body has to be decoded with the boundary from its own fixture.
        const std::string boundary = c.Name == "big_header" ? Fixture("big_header").Boundary : two.Boundary;
        const TDecodeOutcome o = Decode(c.Body, boundary, GetParam(), FDir.Path().string());
        EXPECT_TRUE(o.Raised) << c.Name;
        EXPECT_EQ(o.Reason, c.Reason) << c.Name;
        EXPECT_EQ(MultipartErrorStatusCode(o.Reason), 400) << c.Name;
        // The first file was written and reported, then taken back.
        ASSERT_FALSE(o.Events.empty()) << c.Name;
        EXPECT_EQ(o.Events.front(), "saved " + Folder() + "a.txt") << c.Name;
        EXPECT_TRUE(FilesIn(FDir.Path()).empty()) << c.Name;
    }
}

// A file much larger than the block, whose closing delimiter starts a few bytes before the end of the
// second block, is written whole and the field after it is still read.
TEST_P(MultipartDecoder, WritesAFileWhoseDelimiterCrossesABlockEdge) {
    std::string content;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The product
    // wraps around at 32 bits, which is defined for unsigned types, and the top byte of each value
    // is taken.
    uint32_t x = 12345;
    while (content.size() < 150000) {
        x = x * 1103515245u + 12345u;
        content += char(x >> 24);
        if (content.size() % 997 == 0) content += "\r\n--"; // delimiter starts that go nowhere
    }
    // Builds the whole request body for a content and hands back the boundary through the second
    // parameter. The form takes over the content stream. It is called twice, first to measure
    // where the delimiter falls and then with the adjusted content.
    auto body = [&](const std::string& aContent, std::string& aBoundary) {
        TIdMultiPartFormDataStream form;
        form.AddObject("file", "application/octet-stream",
                       std::make_unique<TBytesStream>(TBytes(aContent.begin(), aContent.end())), "big.bin");
        form.AddFormField("after", "still read");
        aBoundary = form.Boundary();
        TBytes bytes = form.ToBytes();
        return std::string(bytes.begin(), bytes.end());
    };
    std::string boundary;
    std::string text = body(content, boundary);
    // Move the delimiter so that it starts 5 bytes before the edge of the second 100000-byte block.
    const size_t at = text.find("\r\n--" + boundary, 100);
    ASSERT_NE(at, std::string::npos);
    // Adding a byte of content moves the delimiter by one byte. Were it found at 150200, the
    // content would grow by 200000 - 5 - 150200 = 49795 zero bytes and the delimiter would start
    // at 199995. A 100000-byte block then ends after "\r\n--" and the first byte of the boundary.
    content.resize(content.size() + 200000 - 5 - at);
    text = body(content, boundary);
    // Confirms the sum on the rebuilt body. If the text around the content had changed its length,
    // the delimiter would miss the block edge and the test would pass without testing anything.
    ASSERT_EQ(text.find("\r\n--" + boundary, 100), 200000u - 5);

    const TDecodeOutcome o = Decode(text, boundary, GetParam(), FDir.Path().string());
    EXPECT_FALSE(o.Raised) << o.Reason;
    EXPECT_EQ(o.Events,
              (std::vector<std::string>{"saved " + Folder() + "big.bin", "input after=still read"}));
    EXPECT_EQ(wyn::test::ReadFileBytes(FDir.File("big.bin")), content);
}

// With 7 bytes a single header line spans several reads, so state must survive between them; with
// 100000 a small body arrives in one read and several parts are handled in one pass.
INSTANTIATE_TEST_SUITE_P(BlockSizes, MultipartDecoder, ::testing::Values(7, 100000));

// ---------------------------------------------------------------------------------------------------
// File names and where files go.

std::string FilePart(const std::string& aBoundary, const std::string& aFileName, const std::string& aContent,
                     const std::string& aField = "f") {
    // One file part, from its delimiter to the line end that precedes the next delimiter. Name and
    // content go in without escaping, so tests can send control characters, NUL bytes and broken
    // UTF-8. The parts can simply be strung together, but the body needs Closing at its end or it
    // counts as truncated.
    return "--" + aBoundary + "\r\nContent-Disposition: form-data; name=\"" + aField + "\"; filename=\"" +
           aFileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + aContent + "\r\n";
}

std::string Closing(const std::string& aBoundary) {
    return "--" + aBoundary + "--\r\n";
}

// Both "/" and "\\" separate components, whatever the platform, and what follows the last one is
// the name. Names that end up empty, "." or "..", that hold control characters or broken UTF-8, or
// that exceed the length limit are refused and not repaired.
TEST(MultipartFileNames, KeepsOnlyTheLastComponentAndRefusesUnsafeOnes) {
    const std::string b = "XyZ";
    struct TCase {
        std::string Sent;
        std::string Written; // empty: refused
    };
    // Exactly at the limit and accepted; the last case adds one byte and is refused.
    const std::string longest(kMaxFileNameBytes, 'n');
    const TCase cases[] = {
        {"plain.txt", "plain.txt"},
        {"../../escape.txt", "escape.txt"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\me\\report.doc", "report.doc"},
        {"dir/..\\mixed.txt", "mixed.txt"},
        {"caf\xC3\xA9 \xE2\x82\xAC.txt", "caf\xC3\xA9 \xE2\x82\xAC.txt"},
        {longest, longest},
        {"folder/", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"..\\..", ""},
        {"nul\0byte.txt"s, ""},
        {"cr\rx.txt", ""},
        {"lf\nx.txt", ""},
        {"tab\tx.txt", ""},
        {"del\x7Fx.txt", ""},
        {"next\xC2\x85line.txt", ""}, // U+0085, a C1 control
        {"bad\xFF.txt", ""},
        {"overlong\xC0\xAF.txt", ""},
        {"cut\xE2\x82", ""},
        {longest + "n", ""},
    };
    for (const TCase& c : cases) {
        wyn::test::TempDir dir;
        // The upload folder lies one level down, so a file that climbed out through a single ".."
        // would appear in dir, where the check below finds it.
        const fs::path folder = dir.Path() / "uploads";
        fs::create_directory(folder);
        const std::string body = FilePart(b, c.Sent, "data") + Closing(b);
        const TDecodeOutcome o = Decode(body, b, 100000, folder.string());
        // Nothing lands beside the upload folder, whatever the name.
        EXPECT_EQ(FilesIn(dir.Path()), (std::map<std::string, std::string>{{"uploads", "<not a file>"}}))
            << c.Sent;
        if (c.Written.empty()) {
            EXPECT_TRUE(o.Raised) << c.Sent;
            EXPECT_EQ(o.Reason, mpeUnsafeFileName) << c.Sent;
            EXPECT_EQ(MultipartErrorStatusCode(o.Reason), 400);
            EXPECT_TRUE(FilesIn(folder).empty()) << c.Sent;
        } else {
            EXPECT_FALSE(o.Raised) << c.Sent;
            EXPECT_EQ(FilesIn(folder), (std::map<std::string, std::string>{{c.Written, "data"}})) << c.Sent;
        }
    }
}

// A name counts as taken when anything stands under it, be it an earlier file, a symbolic link or
// a file from the same body; the upload then goes to the next free number. "taken.txt" and "taken
// (1).txt" exist, so the new one becomes "taken (2).txt".
TEST(MultipartFileNames, NeverReplacesAFileOrFollowsALink) {
    wyn::test::TempDir dir;
    const fs::path folder = dir.Path() / "up";
    fs::create_directory(folder);
    wyn::test::WriteFileBytes((folder / "taken.txt").string(), "old");
    wyn::test::WriteFileBytes((folder / "taken (1).txt").string(), "old too");
    wyn::test::WriteFileBytes(dir.File("target"), "outside");
    // Writing through this link would change "target" outside the upload folder. The checks at the
    // end read the target and the link to see that both are as before.
    fs::create_symlink(dir.Path() / "target", folder / "link.txt");
    const std::string b = "bnd";
    const std::string body = FilePart(b, "taken.txt", "new") + FilePart(b, "link.txt", "via link") +
                             FilePart(b, "twice.txt", "one") + FilePart(b, "twice.txt", "two") + Closing(b);
    // The folder is given without a trailing "/": it is joined with one.
    const TDecodeOutcome o = Decode(body, b, 7, folder.string());
    EXPECT_FALSE(o.Raised) << o.Reason;
    const std::string f = folder.string() + "/";
    EXPECT_EQ(o.Events,
              (std::vector<std::string>{"saved " + f + "taken (2).txt", "saved " + f + "link (1).txt",
                                        "saved " + f + "twice.txt", "saved " + f + "twice (1).txt"}));
    EXPECT_EQ(wyn::test::ReadFileBytes(folder / "taken.txt"), "old");
    EXPECT_EQ(wyn::test::ReadFileBytes(folder / "taken (1).txt"), "old too");
    EXPECT_EQ(wyn::test::ReadFileBytes(folder / "taken (2).txt"), "new");
    EXPECT_EQ(wyn::test::ReadFileBytes(dir.File("target")), "outside");
    EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
    EXPECT_EQ(wyn::test::ReadFileBytes(folder / "link (1).txt"), "via link");
    EXPECT_EQ(wyn::test::ReadFileBytes(folder / "twice.txt"), "one");
    EXPECT_EQ(wyn::test::ReadFileBytes(folder / "twice (1).txt"), "two");
    // Only the owner may read an upload, whatever the umask lets through.
    struct stat st {};
    ASSERT_EQ(::stat((folder / "twice.txt").c_str(), &st), 0);
    // Masking with 0777 leaves the permission bits and drops the file type that st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------------------------------------------
// The save events.

TEST(MultipartEvents, RenameMoveAndRefuseFiles) {
    // The handler gets name and folder by reference and may change either. Clearing the name skips
    // that file without failing the run: "refuse.me" leaves no file and no saved event, yet the
    // field after it is still read.
    wyn::test::TempDir dir;
    const fs::path other = dir.Path() / "other";
    fs::create_directory(other);
    const std::string b = "evb";
    const std::string body =
        FilePart(b, "rename.me", "1") + FilePart(b, "move.me", "2") + FilePart(b, "refuse.me", "3") + "--" +
        b + "\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nstill read\r\n" + Closing(b);
    std::vector<std::string> before;
    const TDecodeOutcome o =
        Decode(body, b, 7, dir.Path().string() + "/", [&](TwynHTTPMultipartFormDataDecoder& d) {
            d.OnBeforeSaveFile = [&](TObject* sender, std::string& name, std::string& folder) {
                EXPECT_EQ(sender, &d);
                // Taken before any change, so it shows what the decoder proposes: the sent name
                // and the folder with its "/".
                before.push_back(folder + name);
                if (name == "rename.me") name = "renamed.txt";
                if (name == "move.me") folder = other.string(); // no trailing "/"
                if (name == "refuse.me") name.clear();
            };
        });
    EXPECT_FALSE(o.Raised) << o.Reason;
    const std::string root = dir.Path().string() + "/";
    EXPECT_EQ(before, (std::vector<std::string>{root + "rename.me", root + "move.me", root + "refuse.me"}));
    EXPECT_EQ(o.Events,
              (std::vector<std::string>{"saved " + root + "renamed.txt",
                                        "saved " + other.string() + "/move.me", "input after=still read"}));
    EXPECT_EQ(FilesIn(dir.Path()),
              (std::map<std::string, std::string>{{"renamed.txt", "1"}, {"other", "<not a file>"}}));
    EXPECT_EQ(FilesIn(other), (std::map<std::string, std::string>{{"move.me", "2"}}));
}

// An empty folder from the event means the current one.
TEST(MultipartEvents, AnEmptyFolderWritesIntoTheCurrentOne) {
    wyn::test::TempDir dir;
    // The current directory belongs to the whole process. It is put back right after the run,
    // before the checks and before the temporary folder goes away, so later tests are not
    // affected.
    const std::string cwd = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDir(dir.Path().string()));
    const std::string b = "cwd";
    const TDecodeOutcome o =
        Decode(FilePart(b, "here.txt", "x") + Closing(b), b, 100000, "/nonexistent",
               [](TwynHTTPMultipartFormDataDecoder& d) {
                   // The folder passed to Decode does not exist, so the file can be created only
                   // if the cleared value is the one used.
                   d.OnBeforeSaveFile = [](TObject*, std::string&, std::string& folder) { folder.clear(); };
               });
    SetCurrentDir(cwd);
    EXPECT_FALSE(o.Raised) << o.Reason;
    // No "/" before the name: joining an empty folder with one would have pointed at the root
    // directory.
    EXPECT_EQ(o.Events, (std::vector<std::string>{"saved here.txt"}));
    EXPECT_EQ(FilesIn(dir.Path()), (std::map<std::string, std::string>{{"here.txt", "x"}}));
}

// A name from the event is checked as a sent one is; a refused name, or an event that raises, ends the
// run and takes back the files written before.
TEST(MultipartEvents, CheckTheEventsNameAndUndoOnTheirFailure) {
    const std::string b = "chk";
    const std::string body = FilePart(b, "first.txt", "1") + FilePart(b, "second.txt", "2") + Closing(b);
    struct TCase {
        const char* Name;
        std::function<void(std::string&)> Rename;
        std::string Written; // the second file's name when accepted
    };
    const TCase cases[] = {
        {"dot dot", [](std::string& n) { n = ".."; }, ""},
        {"line end", [](std::string& n) { n = "a\nb"; }, ""},
        {"too long", [](std::string& n) { n = std::string(kMaxFileNameBytes + 1, 'x'); }, ""},
        {"with a folder", [](std::string& n) { n = "../sub/kept.txt"; }, "kept.txt"},
    };
    for (const TCase& c : cases) {
        wyn::test::TempDir dir;
        const TDecodeOutcome o =
            Decode(body, b, 7, dir.Path().string(), [&](TwynHTTPMultipartFormDataDecoder& d) {
                d.OnBeforeSaveFile = [&](TObject*, std::string& name, std::string&) {
                    if (name == "second.txt") c.Rename(name);
                };
            });
        if (c.Written.empty()) {
            EXPECT_TRUE(o.Raised) << c.Name;
            EXPECT_EQ(o.Reason, mpeUnsafeRenamedFile) << c.Name;
            EXPECT_EQ(MultipartErrorStatusCode(o.Reason), 500) << c.Name;
            EXPECT_TRUE(FilesIn(dir.Path()).empty()) << c.Name;
        } else {
            EXPECT_FALSE(o.Raised) << c.Name;
            EXPECT_EQ(FilesIn(dir.Path()),
                      (std::map<std::string, std::string>{{"first.txt", "1"}, {c.Written, "2"}}));
        }
    }

    // The application's own exception passes through unchanged.
    wyn::test::TempDir dir;
    // EAbort is raised after second.txt was written, so the undo has to cover the file whose event
    // failed as well as the one before it. EXPECT_THROW also checks the type, which would differ
    // if the decoder wrapped the exception in its own.
    TwynHTTPMultipartFormDataDecoder decoder(nullptr);
    decoder.OnAfterSaveFile = [](TObject*, const std::string& name, const std::string&) {
        if (name == "second.txt") throw EAbort("stop here");
    };
    TStringStream stream(body);
    EXPECT_THROW(decoder.ExtractFiles(&stream, b, dir.Path().string()), EAbort);
    EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

// ---------------------------------------------------------------------------------------------------
// Limits and local failures.

// A stream that fails its reads after a number of bytes, and remembers the largest read asked of it.
class TFailingStream : public TBytesStream {
public:
    TFailingStream(const std::string& aBytes, int64_t aFailAfter)
        : TBytesStream(TBytes(aBytes.begin(), aBytes.end())), FFailAfter(aFailAfter) {}
    using TStream::Read;
    // The position is checked before the read, so a read that starts below the limit succeeds even
    // if it runs past it; the next one returns -1 with errno set, as a failed system call would.
    // Overriding this overload hides the others of the base, which the using declaration brings
    // back.
    int64_t Read(void* aBuffer, int64_t aCount) override {
        // Records the size asked for, not the size returned, so a short read at the end cannot
        // hide a request that was too large.
        MaxRead = std::max(MaxRead, aCount);
        if (FFailAfter >= 0 && Position() >= FFailAfter) {
            errno = EIO;
            return -1;
        }
        const int64_t n = TBytesStream::Read(aBuffer, aCount);
        BytesRead += n;
        return n;
    }
    int64_t MaxRead = 0, BytesRead = 0;

private:
    int64_t FFailAfter;
};

TEST(MultipartLimits, CapsAFieldValue) {
    const std::string b = "fld";
    // The limit itself is accepted and one byte more is refused. In the second case got stays 0,
    // which shows that no shortened value is handed over before the error.
    for (size_t size : {kMaxFieldSize, kMaxFieldSize + 1}) {
        const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" +
                                 std::string(size, 'v') + "\r\n" + Closing(b);
        wyn::test::TempDir dir;
        size_t got = 0;
        const TDecodeOutcome o =
            Decode(body, b, 100000, dir.Path().string(), [&](TwynHTTPMultipartFormDataDecoder& d) {
                d.OnReadInput = [&](TObject*, const std::string&, const std::string& value) {
                    got = value.size();
                };
            });
        if (size == kMaxFieldSize) {
            EXPECT_FALSE(o.Raised);
            EXPECT_EQ(got, size);
        } else {
            EXPECT_TRUE(o.Raised);
            EXPECT_EQ(o.Reason, mpeFieldTooLarge);
            EXPECT_EQ(got, 0u);
        }
    }
}

// The file parts of one body are bounded (1,000 by default); the parts that share one name are
// numbered on from the last number given, the fields do not count, and a body past the bound leaves
// nothing behind.
TEST(MultipartLimits, BoundsTheFilePartsAndNumbersOneNameOnward) {
    const std::string b = "many";
    // The pairs sit on either side of each bound: the default with one file more, then a limit of
    // 3 with 3 and 4 files. A limit of -1 lifts the bound, so five files beyond the default pass.
    struct TCase {
        int32_t Limit; // 0: the default
        int Files;
        bool Raised;
    } cases[] = {{0, kDefaultMaxFileParts, false},
                 {0, kDefaultMaxFileParts + 1, true},
                 {3, 3, false},
                 {3, 4, true},
                 {-1, kDefaultMaxFileParts + 5, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Limit) + " / " + std::to_string(c.Files));
        // The field stands first, so a decoder that counted it would already fail the row with
        // limit 3 and 3 files.
        std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nfield\r\n";
        for (int i = 0; i < c.Files; ++i)
            body += FilePart(b, "same.txt", "");
        body += Closing(b);
        wyn::test::TempDir dir;
        const TDecodeOutcome o =
            Decode(body, b, 100000, dir.Path().string(), [&](TwynHTTPMultipartFormDataDecoder& d) {
                // With 0 the setter is not called, so the decoder's built-in default is what gets
                // tested.
                if (c.Limit != 0) d.SetMaxFileParts(c.Limit);
            });
        const std::map<std::string, std::string> files = FilesIn(dir.Path());
        if (c.Raised) {
            EXPECT_TRUE(o.Raised);
            EXPECT_EQ(o.Reason, mpeTooManyFiles);
            EXPECT_EQ(MultipartErrorStatusCode(o.Reason), 413);
            EXPECT_TRUE(files.empty());
        } else {
            EXPECT_FALSE(o.Raised) << o.Reason;
            ASSERT_EQ(files.size(), size_t(c.Files));
            EXPECT_EQ(files.count("same.txt"), 1u);
            // The first file keeps the plain name and the others are numbered from 1, so three
            // files end with "same (2).txt". Together with the file count this shows that the
            // first and last names were used and none was overwritten.
            EXPECT_EQ(files.count("same (" + std::to_string(c.Files - 1) + ").txt"), 1u);
        }
    }
}

// A name taken after it was given (the application moved the file away) is not handed out again in
// the same body: numbering goes on from the last number.
TEST(MultipartFileNames, NumberingGoesOnFromTheLastNumberGiven) {
    wyn::test::TempDir dir;
    const std::string b = "on";
    const std::string body =
        FilePart(b, "a.txt", "1") + FilePart(b, "a.txt", "2") + FilePart(b, "a.txt", "3") + Closing(b);
    const TDecodeOutcome o =
        Decode(body, b, 100000, dir.Path().string(), [&](TwynHTTPMultipartFormDataDecoder& d) {
            d.OnAfterSaveFile = [&](TObject*, const std::string& aName, const std::string& aFolder) {
                // Moves each file away as soon as it is saved, so "a.txt" is free again when the
                // second part arrives. A search that looked at the disk alone would give it out
                // once more. Folder and name can be joined directly because the event's folder
                // ends with "/".
                std::filesystem::rename(aFolder + aName, dir.Path() / ("moved-" + aName));
            };
        });
    EXPECT_FALSE(o.Raised);
    EXPECT_EQ(FilesIn(dir.Path()),
              (std::map<std::string, std::string>{
                  {"moved-a.txt", "1"}, {"moved-a (1).txt", "2"}, {"moved-a (2).txt", "3"}}));
}

// A field's bytes become UTF-8 text: valid UTF-8 as it is, anything else with U+FFFD in its place.
TEST(MultipartLimits, HandsFieldValuesOverAsUTF8) {
    // Bytes are checked as one value, not per read. The first value starts at offset 52, so with
    // 7-byte blocks the \xC3 at 55 ends one read and the \xA9 at 56 begins the next; converting
    // piece by piece would spoil that character. In the second value each lone \xE9 becomes
    // \xEF\xBF\xBD, the UTF-8 form of U+FFFD.
    const std::string b = "utf";
    const std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\n\xC3\xA9t\xC3\xA9\r\n" + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"latin1\"\r\n\r\n\xE9t\xE9\r\n" + Closing(b);
    wyn::test::TempDir dir;
    const TDecodeOutcome o = Decode(body, b, 7, dir.Path().string());
    EXPECT_EQ(o.Events, (std::vector<std::string>{"input ok=\xC3\xA9t\xC3\xA9",
                                                  "input latin1=\xEF\xBF\xBDt\xEF\xBF\xBD"}));
}

// Failures on the server's side give status 500, not the 400 of a malformed body. In each case
// one.txt is complete by the time two.txt fails, so the empty folder shows that finished and
// unfinished files are both removed.
TEST(MultipartLimits, ReportsLocalFailuresAndUndoes) {
    const std::string b = "loc";
    const std::string body =
        FilePart(b, "one.txt", "first") + FilePart(b, "two.txt", std::string(5000, 'w')) + Closing(b);
    struct TCase {
        const char* Name;
        std::function<void(TwynHTTPMultipartFormDataDecoder&, const std::string&)> Setup;
        int64_t FailReadAfter;
        TMultipartError Reason;
    };
    const TCase cases[] = {
        {"folder missing",
         [](TwynHTTPMultipartFormDataDecoder& d, const std::string& root) {
             // The path is captured by value: the handler runs later, in ExtractFiles, when the
             // temporary string passed to Setup is already gone.
             d.OnBeforeSaveFile = [root](TObject*, std::string& name, std::string& folder) {
                 if (name == "two.txt") folder = root + "/missing";
             };
         },
         -1, mpeFileNotCreated},
        {"stream fails", {}, int64_t(body.size() - 100), mpeStreamReadFailed},
    };
    for (const TCase& c : cases) {
        wyn::test::TempDir dir;
        TwynHTTPMultipartFormDataDecoder decoder(nullptr);
        decoder.SetReadBlockSize(64);
        if (c.Setup) c.Setup(decoder, dir.Path().string());
        // Reading fails from 100 bytes before the end. With 64-byte blocks the failing read starts
        // at most 63 bytes later, still inside the 5000 bytes of two.txt, so the file is open and
        // incomplete when the error comes.
        TFailingStream stream(body, c.FailReadAfter);
        try {
            decoder.ExtractFiles(&stream, b, dir.Path().string());
            // Reached only if ExtractFiles returns normally; without it a decoder that ignored the
            // failure would go unnoticed here.
            ADD_FAILURE() << c.Name << ": no exception";
        } catch (const EwynMultipartFormData& e) {
            EXPECT_EQ(e.Reason, c.Reason) << c.Name;
            EXPECT_EQ(MultipartErrorStatusCode(e.Reason), 500) << c.Name;
        }
        EXPECT_TRUE(FilesIn(dir.Path()).empty()) << c.Name;
    }

    // A file that cannot be written whole (the disk is full).
    wyn::test::TempDir dir;
    TDecodeOutcome o;
    {
        // one.txt with 5 bytes fits under the limit, two.txt with 5000 does not. The inner block
        // confines the limit object to the decoder run, so it is destroyed before the results are
        // checked.
        wyn::test::FileSizeLimit limit(1000);
        o = Decode(body, b, 100000, dir.Path().string());
    }
    EXPECT_EQ(o.Reason, mpeFileWriteFailed);
    EXPECT_EQ(MultipartErrorStatusCode(o.Reason), 500);
    EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

// Reads are never larger than the block size and stop at the closing delimiter: a long epilogue stays
// unread.
TEST(MultipartLimits, ReadsInBlocksAndStopsAtTheClosingDelimiter) {
    const std::string b = "blk";
    const std::string parts = FilePart(b, "x.bin", std::string(3000, 'x')) + Closing(b);
    const std::string body = parts + std::string(1 << 20, 'e');
    // 1 is the smallest step, 7 splits the delimiter, and 4096 takes in the closing delimiter
    // together with the start of the epilogue.
    for (int32_t block : {1, 7, 4096}) {
        wyn::test::TempDir dir;
        TwynHTTPMultipartFormDataDecoder decoder(nullptr);
        decoder.SetReadBlockSize(block);
        TFailingStream stream(body, -1);
        decoder.ExtractFiles(&stream, b, dir.Path().string());
        // Equality, not just an upper bound: the decoder must ask for full blocks, or a large
        // block size would bring nothing.
        EXPECT_EQ(stream.MaxRead, block);
        // The last read has to start before the closing delimiter ends, so it can go past the
        // parts by less than a block. The parts take 3120 bytes here: with 4096 one read is enough
        // and stays below 3120 + 4096 = 7216, while a second would bring the total to 8192 and
        // fail.
        EXPECT_LT(stream.BytesRead, int64_t(parts.size()) + block);
        EXPECT_EQ(wyn::test::ReadFileBytes(dir.File("x.bin")), std::string(3000, 'x'));
    }
}

} // namespace
