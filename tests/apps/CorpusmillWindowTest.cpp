// corpusmill's window with real widgets and the real event loop, against the fake OpenAI and Pinecone
// services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <filesystem>
#include <set>

#include "AppsTestSupport.h"
#include "apps/corpusmill/fOpenAIEmbeddings.h"
#include "platform/forms/Dialogs.h"

using namespace wyn;
using namespace wyn::test;
using testing::HasSubstr;

namespace {

// A plain text Debian ships, of one chunk.
const char* const kTextSource = "/usr/share/common-licenses/BSD";

// What the progress bar showed at each event of a run, read right after the window's own handler.
struct RunProbe {
    // The -1 in MaxAtStart cannot be mistaken for a real maximum, so a run that never reached the
    // start event shows up as such in a failing test.
    int Starts = 0, Stops = 0;
    int MaxAtStart = -1;
    bool VisibleAtStart = false;
    std::vector<int> Positions;
    std::vector<bool> Visible;

    // Wraps the three event handlers the window has installed: each replacement calls the saved
    // one first and then records. Call it once per window, after opening it, because a second call
    // would wrap the wrappers and record twice. The replacements hold a pointer to this probe, so
    // the probe must outlive the last run of the window.
    void Attach(TFRMOpenAIEmbeddings* f) {
        auto start = f->Embeddings->OnCreateEmbeddingsStart;
        auto progress = f->Embeddings->OnCreateEmbeddingsProgress;
        auto stop = f->Embeddings->OnCreateEmbeddingsStop;
        // The saved handler is captured by value, since the local copy is gone once Attach
        // returns. Calling it before reading the bar makes the probe see the maximum and
        // visibility that the window has just set.
        f->Embeddings->OnCreateEmbeddingsStart = [this, f, start](TObject* s, int64_t size) {
            start(s, size);
            ++Starts;
            MaxAtStart = f->ProgressBar1->Max();
            VisibleAtStart = f->ProgressBar1->Visible();
        };
        // go_on is handed through by reference, so the window's own handler keeps its say in
        // whether the run continues.
        f->Embeddings->OnCreateEmbeddingsProgress = [this, f, progress](TObject* s, int64_t p, bool& go_on) {
            progress(s, p, go_on);
            Positions.push_back(f->ProgressBar1->Position());
            Visible.push_back(f->ProgressBar1->Visible());
        };
        f->Embeddings->OnCreateEmbeddingsStop = [this, stop](TObject* s) {
            stop(s);
            ++Stops;
        };
    }
};

// A text whose loaded form (LF turned into CR LF) is `lines` lines of 100 characters.
std::string WriteLinesFile(const std::string& path, int lines) {
    // Each line is 98 characters plus LF on disk, 99 bytes, and becomes 100 when the LF is loaded
    // as CR LF. With 200 lines the file has 19800 bytes but 20000 characters as loaded, which is
    // the number the progress tests count with.
    std::string text;
    for (int i = 0; i < lines; ++i) {
        std::string line = "line " + std::to_string(i) + " of the sample text about sockets";
        // The loop may overshoot 98, because it adds whole words; the resize below cuts the line
        // to the exact length. The line number and the changing word numbers keep the lines
        // different, so a swapped or repeated chunk cannot pass for the right one.
        while (line.size() < 98)
            line += " word" + std::to_string((i * 7 + int(line.size())) % 97);
        line.resize(98);
        text += line + "\n";
    }
    WriteFileBytes(path, text);
    return path;
}

// Splits at CR LF only; a bare LF stays inside its line. A closing CR LF adds no empty line at the
// end, so the size of the result is the number of stored entries, and an empty text gives no
// lines.
std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = ReadFileBytes(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t e = text.find("\r\n", start);
        // A last line without its break still counts: "zero\r\none\r\ntwo" gives three lines.
        if (e == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, e - start));
        start = e + 2;
    }
    return lines;
}

// A chunk-file line read back as the text it stands for.
std::string DecodedLine(const std::string& line) {
    // The stored line is the inside of a JSON string, without its quotes. Putting the quotes back
    // lets the JSON parser undo the escapes, so the line breaks within a chunk return while the
    // chunk itself takes one line of the file.
    return JsonValue::Parse("\"" + line + "\"").Text();
}

// Keeps the order of the requests, so a caller can compare the result with the chunks in text
// order, or put it in a multiset where the order of the files is open.
std::vector<std::string> EmbeddedInputs(const std::vector<SeenRequest>& requests) {
    std::vector<std::string> inputs;
    for (const SeenRequest& r : requests)
        inputs.push_back(r.Json["input"].Text());
    return inputs;
}

// Fixture for the tests that need a window; the chunk file test further down does without one.
class CorpusmillWindow : public ToolWindowTest {
protected:
    // An empty argument means the settings file corpusmill.ini in the work folder, so two windows
    // opened in one test without an argument share their saved settings.
    TFRMOpenAIEmbeddings* Open(const std::string& ini = {}) {
        return OpenWindowForFake<TFRMOpenAIEmbeddings>(ini.empty() ? WorkFile("corpusmill.ini") : ini);
    }
};

} // namespace

// Opens two windows in turn on one settings file. The first shows the defaults and saves on
// closing; the second must find the keys again although the file does not hold them.
TEST_F(CorpusmillWindow, FirstStartShowsDefaultsAndClosingKeepsTheKeysOutOfTheFile) {
    std::string ini = WorkFile("corpusmill.ini");
    auto* f = Open(ini);
    EXPECT_EQ(f->Caption(), "Create Embeddings - Tavolen Software");
    EXPECT_EQ(f->cboDatabase->Text(), "File");
    EXPECT_EQ(f->txtFileInputFilename->Text(), "wynEmbeddings.wynif");
    EXPECT_EQ(f->txtFileVectorFilename->Text(), "wynEmbeddings.wynvf");
    EXPECT_EQ(f->txtPineconeEnvironment->Text(), "us-west4-gcp-free");
    EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabFile);
    // With the tabs hidden, the database box is what shows the user which page of settings
    // applies.
    EXPECT_FALSE(f->PageControlDB->TabsShown());
    EXPECT_FALSE(f->ProgressBar1->Visible());
    // The change handlers carry every field into the components.
    f->txtAPIKey->SetText("sk-first");
    f->txtPineconeApiKey->SetText("pc-first");
    f->txtFileInputFilename->SetText("chunks.wynif");
    f->txtPineconeIndexName->SetText("docs");
    EXPECT_EQ(f->Embeddings->OpenAIOptions().ApiKey, "sk-first");
    EXPECT_EQ(f->DBVectorPinecone->PineconeOptions().ApiKey, "pc-first");
    EXPECT_EQ(f->DBVectorFile->VectorFileOptions().InputFilename, "chunks.wynif");
    EXPECT_EQ(f->DBVectorPinecone->PineconeIndexOptions().IndexName, "docs");
    EXPECT_EQ(f->txtAPIKey->DisplayText(), "********");
    CloseWindow(f);

    std::string text = ReadFileBytes(ini);
    for (const char* key : {"TYPE=0", "INPUT_FILENAME=chunks.wynif", "VECTOR_FILENAME=wynEmbeddings.wynvf",
                            "ENVIRONMENT=us-west4-gcp-free", "INDEX_NAME=docs", "PROJECT_ID="})
        EXPECT_THAT(text, HasSubstr(key));
    // Neither the name of the key entry nor its value may be in the file. Both test keys end in
    // "first", so the next check covers the OpenAI and the Pinecone key at once.
    EXPECT_THAT(text, testing::Not(HasSubstr("API_KEY")));
    EXPECT_THAT(text, testing::Not(HasSubstr("first")));

    f = Open(ini);
    EXPECT_EQ(f->txtAPIKey->Text(), "sk-first");
    EXPECT_EQ(f->Embeddings->OpenAIOptions().ApiKey, "sk-first");
    EXPECT_EQ(f->DBVectorPinecone->PineconeOptions().ApiKey, "pc-first");
    CloseWindow(f);
    EXPECT_TRUE(Messages.empty());
}

// The first window takes the key from the file, and closing it removes the key there. The second
// window can then only have it from the place where keys are kept outside the settings file.
TEST_F(CorpusmillWindow, PlainKeyOfAnEarlierVersionIsUsedThenMovedOutOfTheFile) {
    std::string ini = WorkFile("corpusmill.ini");
    WriteFileBytes(ini, "[OPENAI]\r\nAPI_KEY=sk-old-plain\r\n");
    auto* f = Open(ini);
    EXPECT_EQ(f->Embeddings->OpenAIOptions().ApiKey, "sk-old-plain");
    CloseWindow(f);
    EXPECT_THAT(ReadFileBytes(ini), testing::Not(HasSubstr("sk-old-plain")));
    f = Open(ini);
    EXPECT_EQ(f->Embeddings->OpenAIOptions().ApiKey, "sk-old-plain");
    CloseWindow(f);
}

TEST_F(CorpusmillWindow, DatabaseTypeChoosesThePageAndOnlyPineconeSelectsItsStore) {
    StartFake();
    struct Case {
        const char* Ini;
        int Index;
        int Page;
    };
    // No entry selects File, TYPE=1 selects Pinecone, and the out-of-range TYPE=7 leaves both the
    // box and the pages without a selection, index -1.
    for (const Case& c : {Case{"", 0, 0}, Case{"[DB]\nTYPE=1\n", 1, 1}, Case{"[DB]\nTYPE=7\n", -1, -1}}) {
        SCOPED_TRACE(c.Ini);
        std::string ini = WorkFile("corpusmill.ini");
        // Closing a window saves its settings, so each case writes the file afresh to replace what
        // the window before it left.
        WriteFileBytes(ini, c.Ini);
        auto* f = Open(ini);
        EXPECT_EQ(f->cboDatabase->ItemIndex(), c.Index);
        EXPECT_EQ(f->PageControlDB->ActivePageIndex(), c.Page);
        EXPECT_FALSE(f->PageControlDB->TabsShown());
        if (c.Index == -1) {
            // No selection: a run stores into the file pair, never into the index.
            AnswerDialogs(WriteLinesFile(WorkFile("small.txt"), 3));
            f->btnCreateEmbeddingsFromFile->Click();
            // Three lines are 300 characters as loaded, well below the chunk size of 8192, so the
            // run stores exactly one line.
            EXPECT_EQ(FileLines(WorkFile("wynEmbeddings.wynif")).size(), 1u);
            EXPECT_TRUE(Requests("/vectors/upsert").empty());
            // A user's choice switches the page.
            f->cboDatabase->SelectByUser(1);
            EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabPinecone);
            f->cboDatabase->SelectByUser(0);
            EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabFile);
        }
        CloseWindow(f);
    }
    EXPECT_TRUE(Messages.empty());
}

// Follows one file of 20000 loaded characters through the whole run: dialog, progress bar,
// requests, chunk file, vector file and log. At 8192 characters a chunk it splits into 8192, 8192
// and 3616.
TEST_F(CorpusmillWindow, FileRunSendsOneRequestPerChunkAndMovesTheBar) {
    StartFake();
    std::string input = WriteLinesFile(WorkFile("twenty-thousand.txt"), 200);
    std::string filter;
    TOpenDialog::TestAnswer = [&](const TOpenDialog& d) -> std::optional<std::string> {
        filter = d.Filter;
        return input;
    };
    auto* f = Open();
    RunProbe probe;
    probe.Attach(f);
    f->btnCreateEmbeddingsFromFile->Click();

    EXPECT_EQ(filter, "TXT Files|*.txt");
    EXPECT_EQ(probe.Starts, 1);
    // The maximum is the length of the loaded text, 200 times 100, and not the 19800 bytes of the
    // file on disk.
    EXPECT_EQ(probe.MaxAtStart, 20000);
    EXPECT_TRUE(probe.VisibleAtStart);
    // Each position is the one-based place of a chunk's first character: 1, then 1 + 8192 = 8193,
    // then 1 + 16384 = 16385. The bar therefore never reaches its maximum through the progress
    // event.
    EXPECT_EQ(probe.Positions, (std::vector<int>{1, 8193, 16385}));
    EXPECT_EQ(probe.Visible, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(probe.Stops, 1);
    EXPECT_FALSE(f->ProgressBar1->Visible());
    EXPECT_EQ(f->ProgressBar1->Position(), 0);

    // The expected chunks are cut from the text in its loaded form, with CR LF; chunks cut from
    // the raw file would differ from the second one on.
    std::vector<std::string> chunks = AsciiChunks(LoadedText(input), 8192);
    ASSERT_EQ(chunks.size(), 3u);
    auto requests = Requests("/v1/embeddings");
    // Compares content and order at once: one request for each chunk, sent in the order of the
    // text.
    EXPECT_EQ(EmbeddedInputs(requests), chunks);
    for (const SeenRequest& r : requests)
        EXPECT_EQ(r.Json["model"].Text(), "text-embedding-ada-002");

    std::vector<std::string> stored = FileLines(WorkFile("wynEmbeddings.wynif"));
    ASSERT_EQ(stored.size(), 3u);
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(DecodedLine(stored[i]), chunks[i]) << i;
    // The vector file has one line for each line of the chunk file; the two files belong together
    // by line number.
    EXPECT_EQ(FileLines(WorkFile("wynEmbeddings.wynvf")).size(), 3u);
    // Every request's traffic is logged in the current folder, the key masked.
    std::string log = ReadFileBytes(WorkFile("log.txt"));
    EXPECT_THAT(log, HasSubstr("/v1/embeddings"));
    EXPECT_THAT(log, testing::Not(HasSubstr("sk-test-key-123")));
    EXPECT_TRUE(Messages.empty());
    CloseWindow(f);
}

TEST_F(CorpusmillWindow, CancelledDialogsStartNothing) {
    StartFake();
    auto* f = Open();
    RunProbe probe;
    probe.Attach(f);
    // An empty optional stands for a dialog the user cancelled, and it answers both buttons below.
    AnswerDialogs(std::nullopt);
    f->btnCreateEmbeddingsFromFile->Click();
    f->btnCreateEmbeddingsFromDirectory->Click();
    EXPECT_EQ(probe.Starts, 0);
    EXPECT_TRUE(Fake->RequestLines().empty());
    EXPECT_FALSE(std::filesystem::exists(WorkFile("wynEmbeddings.wynif")));
    EXPECT_TRUE(Messages.empty());
    CloseWindow(f);
}

// Runs the same folder twice from one window, first into the index and then into the file pair, to
// show that the target follows the database box at the time of the click and not the store used
// before.
TEST_F(CorpusmillWindow, FolderRunEmbedsEveryPlainFileIntoTheDatabaseTheWindowShows) {
    StartFake();
    TempDir docs;
    WriteFileBytes(docs.File("alpha.txt"), "alpha text about frames\n");
    WriteFileBytes(docs.File("beta.md"), "beta text about handshakes\n");
    WriteFileBytes(docs.File(".hidden"), "hidden text\n");
    std::filesystem::create_directory(docs.Path() / "sub");
    WriteFileBytes(docs.File("sub/gamma.txt"), "gamma text\n");
    // A multiset, because the order in which a folder's files are read is not fixed. The hidden
    // file and the one in the subfolder are missing from it on purpose, and the line ends are
    // those of the loaded form.
    const std::multiset<std::string> texts{"alpha text about frames\r\n", "beta text about handshakes\r\n"};
    auto* f = Open();
    f->txtFileInputFilename->SetText(WorkFile("chunks.wynif"));
    RunProbe probe;
    probe.Attach(f);
    // "Pinecone" shown and no file run made yet: the folder goes into the index, its chunks into the
    // index's chunk file, and the file pair stays untouched.
    f->cboDatabase->SelectByUser(1);
    // The dialog returns a file, and the run takes the folder that file is in; beta.md is embedded
    // although only alpha.txt was chosen.
    AnswerDialogs(docs.File("alpha.txt"));
    f->btnCreateEmbeddingsFromDirectory->Click();
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    // A folder run raises the start and stop events once for each embedded file, here two, and not
    // once for the folder.
    EXPECT_EQ(probe.Starts, 2);
    EXPECT_EQ(probe.Stops, 2);
    std::vector<std::string> inputs = EmbeddedInputs(Requests("/v1/embeddings"));
    EXPECT_EQ(std::multiset<std::string>(inputs.begin(), inputs.end()), texts);
    EXPECT_EQ(Requests("/vectors/upsert").size(), 2u);
    std::vector<std::string> lines = FileLines(WorkFile(kFakeIndexChunks));
    for (std::string& line : lines)
        line = DecodedLine(line);
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), texts);
    EXPECT_FALSE(std::filesystem::exists(WorkFile("chunks.wynif")));
    EXPECT_FALSE(std::filesystem::exists(WorkFile("wynEmbeddings.wynvf")));

    // "File" shown after runs into the index: the folder goes into the file pair.
    Fake->ClearRequests();
    f->cboDatabase->SelectByUser(0);
    AnswerDialogs(docs.File("alpha.txt"));
    f->btnCreateEmbeddingsFromDirectory->Click();
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    EXPECT_EQ(Requests("/v1/embeddings").size(), 2u);
    EXPECT_TRUE(Requests("/vectors/upsert").empty());
    EXPECT_EQ(FileLines(WorkFile("chunks.wynif")).size(), 2u);
    EXPECT_EQ(FileLines(WorkFile("wynEmbeddings.wynvf")).size(), 2u);
    // Still the two lines of the first run: the run into the file pair added nothing to the
    // index's chunk file.
    EXPECT_EQ(FileLines(WorkFile(kFakeIndexChunks)).size(), 2u);
    EXPECT_EQ(EmbeddingsFolderFiles(docs.Path().string()).size(), 2u);
    CloseWindow(f);
}

// A key made of blanks counts as empty. Both buttons must refuse before the file dialog opens, so
// the user does not choose a file for a run that cannot start.
TEST_F(CorpusmillWindow, AnEmptyOpenAIKeyIsNamedAndNothingIsSent) {
    StartFake();
    TempDir docs;
    WriteFileBytes(docs.File("alpha.txt"), "alpha text about frames\n");
    auto* f = Open();
    for (const char* key : {"", "   "}) {
        f->txtAPIKey->SetText(key);
        for (TButton* button : {f->btnCreateEmbeddingsFromFile, f->btnCreateEmbeddingsFromDirectory}) {
            SCOPED_TRACE(button->Name() + " with \"" + key + "\"");
            Messages.clear();
            bool asked = false;
            TOpenDialog::TestAnswer = [&](const TOpenDialog&) -> std::optional<std::string> {
                asked = true;
                return docs.File("alpha.txt");
            };
            button->Click();
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_THAT(Messages[0], HasSubstr("OpenAI API key is empty"));
            EXPECT_FALSE(asked);
            EXPECT_TRUE(Fake->RequestLines().empty());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(WorkFile("wynEmbeddings.wynif")));
    CloseWindow(f);
}

TEST_F(CorpusmillWindow, FailingRequestShowsTheServiceErrorAndTheWindowStaysUsable) {
    StartFake();
    // The count of -1 keeps the error in force for each request until the fake is programmed
    // again, so a repeated attempt would not get past it either.
    Fake->Program(R"([{"path": "/v1/embeddings", "status": 400, "count": -1,
                       "body": {"error": {"message": "The model is not known here", "type": "invalid_request_error"}}}])");
    AnswerDialogs(WriteLinesFile(WorkFile("short.txt"), 3));
    auto* f = Open();
    RunProbe probe;
    probe.Attach(f);
    f->btnCreateEmbeddingsFromFile->Click();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_THAT(Messages[0], HasSubstr("The model is not known here"));
    // The stop event comes after a failure too; the window relies on it to hide the bar and set it
    // back to 0.
    EXPECT_EQ(probe.Stops, 1);
    EXPECT_FALSE(f->ProgressBar1->Visible());
    EXPECT_EQ(f->ProgressBar1->Position(), 0);
    EXPECT_TRUE(f->btnCreateEmbeddingsFromFile->Enabled());
    EXPECT_FALSE(f->Running());

    // The next run goes through and shows the bar again.
    Fake->Program("[]");
    // The dialog answer set above still holds, so this click embeds the same file again.
    f->btnCreateEmbeddingsFromFile->Click();
    // The list was not cleared, so a size of 1 means that the second run added no message.
    // Likewise the two starts include the failed run.
    EXPECT_EQ(Messages.size(), 1u);
    EXPECT_EQ(probe.Starts, 2);
    EXPECT_EQ(probe.Visible.back(), true);
    // One line, from the second run; the failed one left nothing behind in the chunk file.
    EXPECT_EQ(FileLines(WorkFile("wynEmbeddings.wynif")).size(), 1u);
    CloseWindow(f);
}

TEST_F(CorpusmillWindow, DuringARunTheButtonsAreOffAndACloseWaitsForItsEnd) {
    StartFake();
    int dialogs = 0;
    std::string input = WriteLinesFile(WorkFile("twenty-thousand.txt"), 200);
    TOpenDialog::TestAnswer = [&](const TOpenDialog&) -> std::optional<std::string> {
        ++dialogs;
        return input;
    };
    auto* f = Open();
    bool ran = false, buttonsOff = false, shownAfterClose = false;
    // Runs from the message processing between the first and the second chunk, as a user's clicks would.
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            ran = true;
            buttonsOff =
                !f->btnCreateEmbeddingsFromFile->Enabled() && !f->btnCreateEmbeddingsFromDirectory->Enabled();
            // Asks for the close in the middle of the run. The window must stay visible and must
            // not yet report the request; it acts on it when the run is over.
            f->Widget()->close();
            shownAfterClose = f->Widget()->isVisible() && !f->CloseRequested();
            // Clicks on disabled buttons do nothing. If one got through, it would open a second
            // dialog and the count below would be 2.
            f->btnCreateEmbeddingsFromFile->Click();
            f->btnCreateEmbeddingsFromDirectory->Click();
        },
        Qt::QueuedConnection);
    f->btnCreateEmbeddingsFromFile->Click();

    // Without this check a queued call that came too late would look like a failure of the window
    // and not of the test's timing.
    ASSERT_TRUE(ran);
    EXPECT_TRUE(buttonsOff);
    EXPECT_TRUE(shownAfterClose);
    EXPECT_EQ(dialogs, 1);
    // All three chunks were sent, so the close did not cut the run short.
    EXPECT_EQ(Requests("/v1/embeddings").size(), 3u);
    // The close asked for during the run follows it.
    EXPECT_TRUE(f->CloseRequested());
    EXPECT_FALSE(f->Widget()->isVisible());
    EXPECT_TRUE(f->btnCreateEmbeddingsFromFile->Enabled());
    EXPECT_TRUE(Messages.empty());
    CloseWindow(f);
}

TEST_F(CorpusmillWindow, SaveThatCannotWriteIsShownAndKeepsTheOldFile) {
    std::string ini = WorkFile("corpusmill.ini");
    WriteFileBytes(ini, "[DB]\nTYPE=1\n");
    auto* f = Open(ini);
    // Changes the saved value from 1 to 0, so a save that did go through would be visible in the
    // file.
    f->cboDatabase->SelectByUser(0);
    {
        // A disk that takes no more bytes.
        wyn::test::FileSizeLimit full(1);
        CloseWindow(f);
    }
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_THAT(Messages[0], HasSubstr(ini));
    // The old content must be there in full, neither emptied nor cut off by the failed save.
    EXPECT_EQ(ReadFileBytes(ini), "[DB]\nTYPE=1\n");
}

// A vector's id is the number of its line in the index's chunk file, counted from 0. With three
// lines already there, the new chunks get 3, 4 and 5, and an id found in the index leads back to
// its text.
TEST_F(CorpusmillWindow, PineconeRunKeepsTheChunksLocallyAndNumbersIdsFromTheChunkFile) {
    StartFake();
    // Three chunks from earlier runs; the last line lacks its line break.
    WriteFileBytes(WorkFile(kFakeIndexChunks), "zero\r\none\r\ntwo");
    auto* f = Open();
    f->txtFileInputFilename->SetText(WorkFile("chunks.wynif"));
    f->cboDatabase->SelectByUser(1);
    std::string input = WriteLinesFile(WorkFile("twenty-thousand.txt"), 200);
    AnswerDialogs(input);
    f->btnCreateEmbeddingsFromFile->Click();
    ASSERT_TRUE(Messages.empty()) << Messages[0];

    auto upserts = Requests("/vectors/upsert");
    // The three vectors of the run travel in one upsert request.
    ASSERT_EQ(upserts.size(), 1u);
    std::vector<std::string> ids;
    for (const JsonValue& v : upserts[0].Json["vectors"].Items())
        ids.push_back(v["id"].Text());
    EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5"}));
    std::vector<std::string> chunks = AsciiChunks(LoadedText(input), 8192);
    std::vector<std::string> lines = FileLines(WorkFile(kFakeIndexChunks));
    // Three old lines and three new ones. Without a break added after "two", the first new chunk
    // would join that line, giving five lines and shifting the ids against the lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "two");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(DecodedLine(lines[3 + i]), chunks[i]) << i;
    // The File database's own files are left alone.
    EXPECT_FALSE(std::filesystem::exists(WorkFile("chunks.wynif")));
    EXPECT_FALSE(std::filesystem::exists(WorkFile("wynEmbeddings.wynvf")));

    // The next batch of the same window continues after the file's lines.
    AnswerDialogs(WriteLinesFile(WorkFile("short.txt"), 3));
    f->btnCreateEmbeddingsFromFile->Click();
    upserts = Requests("/vectors/upsert");
    ASSERT_EQ(upserts.size(), 2u);
    ASSERT_EQ(upserts[1].Json["vectors"].Size(), 1u);
    // The file has six lines by now, so the next id is 6. Starting again at 3 would overwrite
    // vectors from the run before.
    EXPECT_EQ(upserts[1].Json["vectors"][0]["id"].Text(), "6");
    EXPECT_EQ(FileLines(WorkFile(kFakeIndexChunks)).size(), 7u);
    CloseWindow(f);
}

TEST_F(CorpusmillWindow, FailedEmbeddingStoresNeitherLineNorVectorInPineconeMode) {
    StartFake();
    // The second chunk fails for good: the first chunk's line and vector stay, in step.
    Fake->Program(R"([{"path": "/v1/embeddings", "status": 500, "count": -1, "skip": 1,
                       "body": {"error": {"message": "overloaded"}}}])");
    auto* f = Open();
    f->txtFileInputFilename->SetText("chunks.wynif");
    f->cboDatabase->SelectByUser(1);
    AnswerDialogs(WriteLinesFile(WorkFile("twenty-thousand.txt"), 200));
    f->btnCreateEmbeddingsFromFile->Click();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_THAT(Messages[0], HasSubstr("overloaded"));
    auto upserts = Requests("/vectors/upsert");
    ASSERT_EQ(upserts.size(), 1u);
    ASSERT_EQ(upserts[0].Json["vectors"].Size(), 1u);
    EXPECT_EQ(upserts[0].Json["vectors"][0]["id"].Text(), "0");
    EXPECT_EQ(FileLines(WorkFile(kFakeIndexChunks)).size(), 1u);
    CloseWindow(f);
}

// Checks the two functions behind the numbering of the ids directly on a file, without a window.
TEST(CorpusmillChunkFile, CountsAndAppendsLinesAsTheFileStoreWritesThem) {
    TempDir dir;
    std::string file = dir.File("c.wynif");
    // A file that does not exist counts as zero lines, so the first id in a new database is 0.
    EXPECT_EQ(ChunkFileLineCount(file), 0);
    AppendChunkFileLine(file, "a\tb\r\nc");
    // Raw tabs and line breaks are dropped, since a break within the text would split one entry
    // into two lines. Breaks that should survive have to arrive escaped.
    EXPECT_EQ(ReadFileBytes(file), "abc\r\n");
    WriteFileBytes(file, "one\ntwo");
    // A bare LF ends a line here as well, and the unfinished last line counts: "one" and "two"
    // make 2.
    EXPECT_EQ(ChunkFileLineCount(file), 2);
    AppendChunkFileLine(file, "three");
    // The append first ends the open line "two" with CR LF and then writes its own. The LF after
    // "one" stays as it was.
    EXPECT_EQ(ReadFileBytes(file), "one\ntwo\r\nthree\r\n");
    EXPECT_EQ(ChunkFileLineCount(file), 3);
    // The append creates a missing file but not a missing folder.
    EXPECT_THROW(AppendChunkFileLine(dir.File("missing/c.wynif"), "x"), EFCreateError);
}

TEST_F(CorpusmillWindow, ScreenshotShowsTheLayoutInItsOrder) {
    auto* f = Open();
    f->txtAPIKey->SetText("sk-shown-as-stars");
    ASSERT_TRUE(f->SaveScreenshot(ScreenshotPath("corpusmill.png")));
    EXPECT_EQ(PngSize(ScreenshotPath("corpusmill.png")), (std::pair<int, int>{796, 768}));
    // Panel, settings pages and log pane stacked from the top; the log pane takes the rest.
    EXPECT_EQ(f->pnlTop->Top(), 0);
    EXPECT_EQ(f->PageControlDB->Top(), f->pnlTop->Height());
    EXPECT_EQ(f->pnlClient->Top(), f->pnlTop->Height() + f->PageControlDB->Height());
    EXPECT_EQ(f->pnlClient->Top() + f->pnlClient->Height(), 768);
    EXPECT_EQ(f->memoLog->Height(), f->pnlClient->Height());
    EXPECT_LT(f->Label1->Top(), f->txtAPIKey->Top());
    EXPECT_LT(f->txtAPIKey->Top(), f->btnCreateEmbeddingsFromFile->Top());
    EXPECT_LT(f->btnCreateEmbeddingsFromFile->Left(), f->btnCreateEmbeddingsFromDirectory->Left());
    EXPECT_LT(f->Label4->Top(), f->cboDatabase->Top());
    EXPECT_EQ(f->btnCreateEmbeddingsFromFile->Caption(), "Create Embeddings From File");
    EXPECT_EQ(f->btnCreateEmbeddingsFromDirectory->Caption(), "Create Embeddings From Directory");
    // The first entry names std::pair so that the compiler can deduce the type of the list; the
    // plain braces after it take that type.
    for (auto [label, caption] : {std::pair{f->Label1, "OpenAI API Key:"},
                                  {f->Label4, "Database:"},
                                  {f->Label2, "Input Filename:"},
                                  {f->Label3, "Vector Filename:"},
                                  {f->lblApiKey, "API Key:"},
                                  {f->Label21, "Environment:"},
                                  {f->Label8, "Index Name:"},
                                  {f->Label9, "Project Id:"}})
        EXPECT_EQ(label->Caption(), caption);
    // The progress bar spans the panel's foot while a run shows it.
    f->EmbeddingsCreateEmbeddingsStart(f->Embeddings, 20000);
    bool goOn = true;
    f->wynAIOpenAIEmbeddings1CreateEmbeddingsProgress(f->Embeddings, 8193, goOn);
    EXPECT_EQ(f->ProgressBar1->Width(), f->pnlTop->Width());
    EXPECT_EQ(f->ProgressBar1->Top() + f->ProgressBar1->Height(), f->pnlTop->Height());
    ASSERT_TRUE(f->SaveScreenshot(ScreenshotPath("corpusmill-run.png")));
    // Hides the bar again, so the Pinecone picture below shows the window at rest.
    f->EmbeddingsCreateEmbeddingsStop(f->Embeddings);
    f->cboDatabase->SelectByUser(1);
    ASSERT_TRUE(f->SaveScreenshot(ScreenshotPath("corpusmill-pinecone.png")));
    CloseWindow(f);
}

// Edits each setting from within a running job, once for each database. The run must finish with
// the settings it started with, and the edits must count only afterwards.
TEST_F(CorpusmillWindow, SettingsEditedDuringARunChangeNothingTheRunWrites) {
    StartFake();
    for (int database : {0, 1}) {
        SCOPED_TRACE(database);
        Fake->ClearRequests();
        TempDir dir;
        // The database names are relative, so they land in the current folder. A folder of its own
        // for each round keeps the files of the two databases apart.
        std::filesystem::current_path(dir.Path());
        auto* f = Open(dir.File("corpusmill.ini"));
        f->txtFileInputFilename->SetText("chunks.wynif");
        f->cboDatabase->SelectByUser(database);
        bool controlsOff = false;
        // Between the first and the second chunk, as a user's edits would land.
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                controlsOff = !f->cboDatabase->Enabled() && !f->txtFileInputFilename->Enabled() &&
                              !f->txtFileVectorFilename->Enabled() && !f->txtPineconeIndexName->Enabled() &&
                              !f->txtAPIKey->Enabled();
                // Setting the text from code works on disabled fields too, so this gets past the
                // locked controls and tests that the run itself keeps its settings. The new names
                // all differ from the old ones, so a leak would show as a file of that name.
                f->txtFileInputFilename->SetText("chunks.wynif2");
                f->txtFileVectorFilename->SetText("wynEmbeddings.wynvf2");
                f->txtPineconeIndexName->SetText("docs2");
                // Switches to the other database: 1 - 0 = 1 and 1 - 1 = 0.
                f->cboDatabase->SelectByUser(1 - database);
            },
            Qt::QueuedConnection);
        AnswerDialogs(WriteLinesFile(dir.File("twenty-thousand.txt"), 200));
        f->btnCreateEmbeddingsFromFile->Click();
        ASSERT_TRUE(Messages.empty()) << Messages[0];
        EXPECT_TRUE(controlsOff);
        EXPECT_EQ(Requests("/v1/embeddings").size(), 3u);
        if (database == 0) {
            EXPECT_EQ(FileLines(dir.File("chunks.wynif")).size(), 3u);
            EXPECT_EQ(FileLines(dir.File("wynEmbeddings.wynvf")).size(), 3u);
            EXPECT_TRUE(Requests("/vectors/upsert").empty());
        } else {
            EXPECT_EQ(FileLines(dir.File(kFakeIndexChunks)).size(), 3u);
            ASSERT_EQ(Requests("/vectors/upsert").size(), 1u);
            EXPECT_EQ(Requests("/vectors/upsert")[0].Json["vectors"].Size(), 3u);
        }
        // The last name is the chunk file that would appear if the run picked up both the edited
        // index name and the edited input name.
        for (const char* other : {"chunks.wynif2", "wynEmbeddings.wynvf2",
                                  "chunks.pinecone.us-west4-gcp-free.docs2.abc123.wynif2"})
            EXPECT_FALSE(std::filesystem::exists(dir.File(other))) << other;
        // Once the run is over the edits take effect.
        EXPECT_TRUE(f->txtFileInputFilename->Enabled());
        EXPECT_EQ(f->DBVectorFile->VectorFileOptions().InputFilename, "chunks.wynif2");
        EXPECT_EQ(f->DBVectorFile->VectorFileOptions().VectorFilename, "wynEmbeddings.wynvf2");
        EXPECT_EQ(f->DBVectorPinecone->PineconeIndexOptions().IndexName, "docs2");
        CloseWindow(f);
        // Leaves the round's folder before dir goes out of scope at the end of the loop body.
        std::filesystem::current_path(Work.Path());
    }
}

// Points the folder run at the folder that holds its own database and log. Embedding those would
// feed the program's output back into it and make the database grow with each run.
TEST_F(CorpusmillWindow, FolderRunTakesOnlyTheTextFilesAndNeverTheDatabaseOrTheLog) {
    StartFake();
    auto* f = Open();
    // A database, its log and two indexes' chunk files in the folder, from earlier runs.
    AnswerDialogs(CopyDebianText(kTextSource, Work.Path().string(), "first.txt"));
    f->btnCreateEmbeddingsFromFile->Click();
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    ASSERT_TRUE(std::filesystem::exists(WorkFile("log.txt")));
    WriteFileBytes(WorkFile("wynEmbeddings.pinecone.us-west4-gcp-free.docs.abc123.wynif"), "chunk\r\n");
    WriteFileBytes(WorkFile("wynEmbeddings.pinecone.us-west4-gcp-free.other.abc123.wynif"), "other\r\n");
    // A temporary vector file with a suffix after the usual ending; a check on the ending alone
    // would take it for a text.
    WriteFileBytes(WorkFile("wynEmbeddings.wynvf.tmp-4242"), "[0.5]\r\n");
    WriteFileBytes(WorkFile("empty.txt"), "");
    std::filesystem::copy_file("/bin/ls", WorkFile("ls"));
    WriteFileBytes(WorkFile("notes.txt"), "notes about frames\n");
    const std::string first = LoadedText(WorkFile("first.txt"));
    Fake->ClearRequests();

    AnswerDialogs(WorkFile("notes.txt"));
    f->btnCreateEmbeddingsFromDirectory->Click();
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    std::vector<std::string> inputs = EmbeddedInputs(Requests("/v1/embeddings"));
    EXPECT_EQ(std::multiset<std::string>(inputs.begin(), inputs.end()),
              (std::multiset<std::string>{first, "notes about frames\r\n"}));
    // One line from the first run and two from the folder run. first.txt is embedded a second
    // time, because a run appends and does not look for texts already stored.
    EXPECT_EQ(FileLines(WorkFile("wynEmbeddings.wynif")).size(), 3u);
    EXPECT_EQ(FileLines(WorkFile("wynEmbeddings.wynvf")).size(), 3u);
    // The skipped files are named in the log pane.
    std::string log;
    for (int i = 0; i < f->memoLog->Lines().Count(); ++i)
        log += f->memoLog->Lines().Strings(i) + "\n";
    EXPECT_THAT(log, HasSubstr(WorkFile("empty.txt")));
    EXPECT_THAT(log, HasSubstr(WorkFile("ls")));

    // A folder with nothing to embed says so.
    TempDir nothing;
    WriteFileBytes(nothing.File("empty.txt"), "");
    AnswerDialogs(nothing.File("empty.txt"));
    f->btnCreateEmbeddingsFromDirectory->Click();
    // The first message of this test, since the folder run before it gave none; skipped files go
    // to the log pane and raise no message.
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_THAT(Messages[0], HasSubstr("nothing to embed"));
    CloseWindow(f);
}

// Both checks must come before the first request and before a file is created, whichever database
// is chosen. The message names the reason and the file.
TEST_F(CorpusmillWindow, FileRunRefusesABinaryOrEmptyFileAndCreatesNoDatabase) {
    StartFake();
    std::filesystem::copy_file("/bin/ls", WorkFile("ls"));
    WriteFileBytes(WorkFile("empty.txt"), "");
    struct Case {
        const char* File;
        const char* Says;
    };
    for (int database : {0, 1}) {
        for (const Case& c : {Case{"ls", "not a text file"}, Case{"empty.txt", "nothing to embed"}}) {
            SCOPED_TRACE(std::string(c.File) + " " + std::to_string(database));
            Messages.clear();
            auto* f = Open();
            f->cboDatabase->SelectByUser(database);
            AnswerDialogs(WorkFile(c.File));
            f->btnCreateEmbeddingsFromFile->Click();
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_THAT(Messages[0], HasSubstr(c.Says));
            EXPECT_THAT(Messages[0], HasSubstr(WorkFile(c.File)));
            EXPECT_TRUE(Fake->RequestLines().empty());
            CloseWindow(f);
        }
    }
    // Looked at after all four cases, so a file left behind by any of them fails the test.
    for (const char* file : {"wynEmbeddings.wynif", "wynEmbeddings.wynvf",
                             "wynEmbeddings.pinecone.us-west4-gcp-free.docs.abc123.wynif"})
        EXPECT_FALSE(std::filesystem::exists(WorkFile(file))) << file;
}

TEST_F(CorpusmillWindow, KeyTypedOnAFreshAccountIsThereAtTheNextStart) {
    // No session keyring and no ~/.local/share yet: the per-user file's folders are made owner-only.
    TempDir home;
    // With XDG_DATA_HOME unset, the data folder defaults to .local/share under HOME, which the
    // next line points at an empty folder.
    ScopedEnv noDataHome("XDG_DATA_HOME", std::nullopt);
    ScopedEnv freshHome("HOME", home.Path().string());
    auto* f = Open();
    f->txtAPIKey->SetText("sk-fresh-account");
    CloseWindow(f);
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    for (const char* dir : {".local", ".local/share"}) {
        struct stat st;
        ASSERT_EQ(::stat((home.Path() / dir).c_str(), &st), 0) << dir;
        // The mask removes the file type bits and leaves the permissions; 0700 gives access to the
        // owner alone. Both levels are checked, because the outer folder has to be created as
        // well.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // HOME still points at the same folder, so the second window reads the key that the first one
    // stored there.
    f = Open();
    EXPECT_EQ(f->txtAPIKey->Text(), "sk-fresh-account");
    CloseWindow(f);
}
