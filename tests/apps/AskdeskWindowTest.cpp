// askdesk's window with real widgets and the real event loop, against the fake OpenAI and Pinecone
// services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QPalette>
#include <QWidget>
#include <filesystem>

#include "AppsTestSupport.h"
#include "apps/askdesk/fQuestionsAnswers.h"
#include "foundation/wynBase_Helpers.h"

using namespace wyn;
using namespace wyn::test;
using testing::HasSubstr;

namespace {

// This text holds nothing that JSON escapes, so it reads the same in the chunk file, in the prompt
// and in the log.
const std::string kChunk =
    "The WebSocket client connects to the server with Connect and the URL of the server.";

// The prompt as the service reads it: the template's escapes are line breaks there.
std::string PromptAsRead(const std::string& context, const std::string& question) {
    return "Answer the question based on the context below.\n\nContext:\n" + context +
           "\nQuestion:" + question + "\nAnswer:";
}

std::vector<std::string> MemoLines(TMemo* memo) {
    std::vector<std::string> lines;
    for (int i = 0; i < memo->Lines().Count(); ++i)
        lines.push_back(memo->Lines().Strings(i));
    return lines;
}

class AskdeskWindow : public ToolWindowTest {
protected:
    // Without a name the settings file is the same one in the test's folder each time, so a second
    // Open in a test starts from what the first window saved when it closed.
    TFRMQuestionsAnswers* Open(const std::string& ini = {}) {
        return OpenWindowForFake<TFRMQuestionsAnswers>(ini.empty() ? WorkFile("askdesk.ini") : ini);
    }
    // Stores the texts in the window's file pair through its own embeddings component.
    void StoreChunks(TFRMQuestionsAnswers* f, const std::vector<std::string>& texts) {
        // The file store is set directly, whatever database the window shows. The requests made
        // for storing are cleared afterwards, so a test counts just what its own click sends.
        // StartFake must have run before.
        f->Embeddings->SetDatabase(f->DBVectorFile);
        for (const std::string& t : texts)
            f->Embeddings->CreateEmbeddings(t);
        Fake->ClearRequests();
    }
    // Every query of the index answers with this text.
    void AnswerQueries(const std::string& body) {
        // The body is pasted into the rule as it stands, so it has to be valid JSON itself; a
        // broken answer must be passed as a quoted JSON string.
        Fake->Program(R"([{"path": "/query", "status": 200, "count": -1, "body": )" + body + "}]");
    }
    std::vector<SeenRequest> Chats() const { return Requests("/v1/chat/completions"); }
    // The prompt of the one chat request sent so far.
    std::string SentPrompt() const {
        // An unexpected number of chats or an odd message comes back as a text such as "<0 chat
        // requests>". The caller's comparison then fails with the reason in view, and no missing
        // element is read.
        auto chats = Chats();
        if (chats.size() != 1) return "<" + std::to_string(chats.size()) + " chat requests>";
        const JsonValue& messages = chats[0].Json["messages"];
        if (messages.Size() != 1 || messages[0]["role"].Text() != "user") return "<not one user message>";
        return messages[0]["content"].Text();
    }
};

} // namespace

TEST_F(AskdeskWindow, ShowsItsCaptionsAndTheWarningExactlyWithFile) {
    auto* f = Open();
    EXPECT_EQ(f->Caption(), "Questions & Answers - Tavolen Software");
    EXPECT_EQ(f->btnAskChatGPT->Caption(), "Ask ChatGPT");
    for (auto [label, caption] :
         {std::pair{f->Label1, "OpenAI API Key:"},
          {f->Label5, "Database:"},
          {f->Label6, "Pre-defined Answers"},
          {f->Label2, "Question"},
          {f->Label3, "Input Filename:"},
          {f->Label4, "Vector Filename:"},
          {f->lblApiKey, "API Key:"},
          {f->Label21, "Environment:"},
          {f->Label8, "Index Name:"},
          {f->Label9, "Project Id:"},
          {f->lblWarning, "File database is only for testing purposes, not for production !!!"}})
        EXPECT_EQ(label->Caption(), caption);
    EXPECT_EQ(f->lblWarning->Font().Color, clRed);
    EXPECT_EQ(f->lblWarning->Widget()->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(f->txtAPIKey->PasswordChar(), '*');
    EXPECT_EQ(f->txtPineconeApiKey->PasswordChar(), '*');
    EXPECT_EQ(f->cboDatabase->Text(), "File");
    EXPECT_TRUE(f->lblWarning->Visible());
    EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabFile);
    // The tabs are hidden, so the database box is the one way to change the page; the warning must
    // follow it in both directions.
    EXPECT_FALSE(f->PageControlDB->TabsShown());
    f->cboDatabase->SelectByUser(1);
    EXPECT_FALSE(f->lblWarning->Visible());
    EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabPinecone);
    f->cboDatabase->SelectByUser(0);
    EXPECT_TRUE(f->lblWarning->Visible());
    EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabFile);
    // Closing saves the settings, so the choice is left on Pinecone here for the second window to
    // load.
    f->cboDatabase->SelectByUser(1);
    CloseWindow(f);

    // Saved as "Pinecone": the next start shows its page and no warning.
    f = Open();
    EXPECT_EQ(f->cboDatabase->ItemIndex(), 1);
    EXPECT_EQ(f->PageControlDB->ActivePage(), f->tabPinecone);
    EXPECT_FALSE(f->lblWarning->Visible());
    CloseWindow(f);
    EXPECT_TRUE(Messages.empty());
}

TEST_F(AskdeskWindow, PredefinedQuestionsFillTheQuestionAndTheEmptyOneEmptiesIt) {
    auto* f = Open();
    // The list is one empty entry and five questions. A new window starts with entry 1 in the
    // question box, not with the empty one.
    ASSERT_EQ(f->cboPredefinedAnswers->Items().Count(), 6);
    EXPECT_EQ(f->cboPredefinedAnswers->Items().Strings(0), "");
    for (int i = 1; i < 6; ++i)
        EXPECT_FALSE(f->cboPredefinedAnswers->Items().Strings(i).empty()) << i;
    EXPECT_EQ(f->txtQuestion->Text(), f->cboPredefinedAnswers->Items().Strings(1));
    f->cboPredefinedAnswers->SelectByUser(3);
    EXPECT_EQ(f->txtQuestion->Text(), f->cboPredefinedAnswers->Items().Strings(3));
    f->cboPredefinedAnswers->SelectByUser(0);
    EXPECT_EQ(f->txtQuestion->Text(), "");
    CloseWindow(f);
}

TEST_F(AskdeskWindow, AskSendsTheTemplatedPromptAndLogsTheAnswerLineByLine) {
    StartFake();
    auto* f = Open();
    // The key typed into the window has reached both components before any click, which
    // StoreChunks needs for its own embeddings request.
    EXPECT_EQ(f->ChatBot->OpenAIOptions().ApiKey, "sk-test-key-123");
    EXPECT_EQ(f->Embeddings->OpenAIOptions().ApiKey, "sk-test-key-123");
    StoreChunks(f, {kChunk});
    // A double quote and a slash in the question must still make a valid request.
    const std::string question = "What does \"Connect\" do with the server URL / path?";
    f->txtQuestion->SetText(question);
    f->btnAskChatGPT->Click();
    // The streamed text is evaluated only when the assertion fails, so Messages[0] is not read
    // from an empty list.
    ASSERT_TRUE(Messages.empty()) << Messages[0];

    auto embeddings = Requests("/v1/embeddings");
    // This single request is the one for the question; the chunk's own was cleared by StoreChunks.
    ASSERT_EQ(embeddings.size(), 1u);
    EXPECT_EQ(embeddings[0].Json["input"].Text(), question);
    EXPECT_EQ(SentPrompt(), PromptAsRead(kChunk, question));
    auto chats = Chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].Json["model"].Text(), "gpt-3.5-turbo");
    // On the wire: the template's line breaks as escapes, the question escaped for a JSON string.
    EXPECT_THAT(chats[0].Body, HasSubstr("Answer the question based on the context below.\\n\\nContext:\\n"));
    // These checks use the raw body, because parsing would hide how it was escaped: the quotes
    // arrive as \" and the slash as \/.
    EXPECT_THAT(chats[0].Body,
                HasSubstr("\\nQuestion:What does \\\"Connect\\\" do with the server URL \\/ path?"
                          "\\nAnswer:"));

    // The fake echoes the prompt, so the answer has several lines. Each becomes a log line of its
    // own, the blank one after the first sentence included, and just the first carries the
    // "[assistant]" mark.
    EXPECT_EQ(MemoLines(f->memoLog),
              (std::vector<std::string>{"[me] " + question,
                                        "[assistant] echo: Answer the question based on the context below.",
                                        "", "Context:", kChunk, "Question:" + question, "Answer:"}));
    EXPECT_EQ(f->txtQuestion->Text(), "");
    CloseWindow(f);
}

// Finding no similar chunk is not an error: the chat is still asked, with nothing between
// "Context:" and "Question:".
TEST_F(AskdeskWindow, QuestionLikeNoChunkIsAskedWithAnEmptyContext) {
    StartFake();
    auto* f = Open();
    StoreChunks(f, {kChunk});
    f->txtQuestion->SetText("How tall is Mount Everest?");
    f->btnAskChatGPT->Click();
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    EXPECT_EQ(SentPrompt(), PromptAsRead("", "How tall is Mount Everest?"));
    CloseWindow(f);
}

TEST_F(AskdeskWindow, FailedRequestIsShownAndKeepsTheQuestion) {
    StartFake();
    auto* f = Open();
    StoreChunks(f, {kChunk});
    struct Case {
        const char* Path;
        const char* Message;
    };
    // The two rows fail at different steps. The question is embedded first to find its context and
    // the chat comes after it, so the second row stops before any chat. The user must see the same
    // result in both.
    for (const Case& c : {Case{"/v1/chat/completions", "The chat is overloaded"},
                          Case{"/v1/embeddings", "The embeddings are overloaded"}}) {
        SCOPED_TRACE(c.Path);
        Messages.clear();
        Fake->Program(std::string(R"([{"path": ")") + c.Path + R"(", "status": 500, "count": -1,
                      "body": {"error": {"message": ")" +
                      c.Message + R"("}}}])");
        f->txtQuestion->SetText("What does Connect do?");
        f->btnAskChatGPT->Click();
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_THAT(Messages[0], HasSubstr(c.Message));
        // One line is expected in the second round too, so each click starts with an emptied log.
        // The question is logged before the requests, and a failure adds no answer line.
        EXPECT_EQ(MemoLines(f->memoLog), (std::vector<std::string>{"[me] What does Connect do?"}));
        EXPECT_EQ(f->txtQuestion->Text(), "What does Connect do?");
    }
    // The window stays usable.
    Fake->Program("[]");
    Messages.clear();
    // The question kept from the failed attempt is sent again without typing; the box is emptied
    // once an answer has come.
    f->btnAskChatGPT->Click();
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(f->txtQuestion->Text(), "");
    CloseWindow(f);
}

TEST_F(AskdeskWindow, PineconeMatchTakesTheLineOfItsIdFromTheConfiguredChunkFile) {
    StartFake();
    // Decoys under the default name and in the File database of that name: the index's own chunk file
    // is the one read.
    WriteFileBytes(WorkFile("wynEmbeddings.wynif"), "decoy 0\r\ndecoy 1\r\ndecoy 2\r\n");
    WriteFileBytes(WorkFile("mine.wynif"), "file 0\r\nfile 1\r\nfile 2\r\n");
    // The file name is the File page's input name with the store, environment, index and project
    // put in before the extension, so each index has its own chunk file.
    const std::string mine = "mine.pinecone.us-west4-gcp-free.docs.abc123.wynif";
    WriteFileBytes(WorkFile(mine), "line zero\r\nline one\r\nline two\r\n");
    struct Case {
        const char* Answer;
        const char* Context; // null: no chat request
        const char* Logged;  // a text of the log's last line
    };
    for (const Case& c : {
             Case{R"({"matches": [{"id": "2", "score": 0.9, "values": []}], "namespace": ""})", "line two",
                  nullptr},
             Case{R"({"matches": [], "namespace": ""})", "", nullptr},
             Case{R"({"results": []})", "", nullptr},
             Case{R"({"matches": [{"id": "x7", "score": 0.2}]})", "line zero", nullptr},
             Case{R"({"matches": [{"id": "9", "score": 0.9}]})", nullptr, "[error] "},
             Case{R"({"matches": [{"id": "-1", "score": 0.9}]})", nullptr, "[error] "},
         }) {
        SCOPED_TRACE(c.Answer);
        AnswerQueries(c.Answer);
        auto* f = Open();
        f->txtFileInputFilename->SetText("mine.wynif");
        f->cboDatabase->SelectByUser(1);
        f->txtQuestion->SetText("Which line?");
        Fake->ClearRequests();
        f->btnAskChatGPT->Click();
        // An id outside the file is reported in the log and not in a message box, so this list
        // stays empty in the failing rows as well.
        EXPECT_TRUE(Messages.empty());
        if (c.Context) {
            EXPECT_EQ(SentPrompt(), PromptAsRead(c.Context, "Which line?"));
            EXPECT_EQ(f->txtQuestion->Text(), "");
        } else {
            EXPECT_TRUE(Chats().empty());
            std::vector<std::string> log = MemoLines(f->memoLog);
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0], "[me] Which line?");
            EXPECT_THAT(log[1], HasSubstr(c.Logged));
            // The error line must name the index's own chunk file, which shows that neither decoy
            // was read.
            EXPECT_THAT(log[1], HasSubstr(mine));
            EXPECT_EQ(f->txtQuestion->Text(), "Which line?");
        }
        // One query is sent in every row, also where no chat follows, so the error comes from
        // reading its answer.
        EXPECT_EQ(Requests("/query").size(), 1u);
        CloseWindow(f);
    }
}

TEST_F(AskdeskWindow, APineconeAnswerThatDoesNotReadWholeIsAnErrorAndNothingIsAsked) {
    StartFake();
    const std::string mine = "mine.pinecone.us-west4-gcp-free.docs.abc123.wynif";
    WriteFileBytes(WorkFile(mine), "line zero\r\nline one\r\nline two\r\n");
    const std::string whole = R"({"matches": [{"id": "2", "score": 0.9, "values": []}], "namespace": ""})";
    // Cut off on the way (at several places, down to nothing), or followed by something else.
    std::vector<std::string> answers;
    // The cuts go from a missing last brace down to a lone "{". At 40 characters the id "2" has
    // already been read completely, so a reader that took what it could get would pick "line two"
    // from a broken answer.
    for (size_t cut : {whole.size() - 1, whole.size() - 20, size_t(40), size_t(13), size_t(1)})
        answers.push_back(whole.substr(0, cut));
    answers.push_back(whole + "<html>");
    // This one is complete JSON, but its outermost value is an array and not an object, so it must
    // be refused in the same way.
    answers.push_back(R"([{"id": "2"}])");
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        // A JSON string as the rule's body: the fake sends its text as it stands.
        AnswerQueries("\"" + EscapeJSONString(answer) + "\"");
        auto* f = Open();
        f->txtFileInputFilename->SetText("mine.wynif");
        f->cboDatabase->SelectByUser(1);
        f->txtQuestion->SetText("Which line?");
        Fake->ClearRequests();
        f->btnAskChatGPT->Click();
        EXPECT_TRUE(Messages.empty());
        EXPECT_EQ(Requests("/query").size(), 1u);
        // The query was sent, but a context in doubt must not lead to a chat. The question stays
        // in the box for another try.
        EXPECT_TRUE(Chats().empty());
        std::vector<std::string> log = MemoLines(f->memoLog);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "[me] Which line?");
        EXPECT_THAT(log[1], HasSubstr("[error] The Pinecone query answer is not whole JSON"));
        EXPECT_EQ(f->txtQuestion->Text(), "Which line?");
        CloseWindow(f);
    }
}

TEST_F(AskdeskWindow, AnEmptyOpenAIKeyIsNamedAndNothingIsSent) {
    StartFake();
    // The files of both databases are present, so the key is all that is missing and no complaint
    // about a file can come first.
    WriteFileBytes(WorkFile("wynEmbeddings.wynif"), "chunk\r\n");
    WriteFileBytes(WorkFile("wynEmbeddings.wynvf"), "[0.5]\r\n");
    WriteFileBytes(WorkFile("wynEmbeddings.pinecone.us-west4-gcp-free.docs.abc123.wynif"), "chunk\r\n");
    for (int database : {0, 1}) {
        for (const char* key : {"", " \t"}) {
            SCOPED_TRACE(std::to_string(database) + " \"" + key + "\"");
            Messages.clear();
            Fake->ClearRequests();
            auto* f = Open();
            f->cboDatabase->SelectByUser(database);
            // Open has typed a working key, so the empty one has to be set after it. A key of
            // blanks and tabs counts as empty too.
            f->txtAPIKey->SetText(key);
            f->txtQuestion->SetText("Which line?");
            f->btnAskChatGPT->Click();
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_THAT(Messages[0], HasSubstr("OpenAI API key is empty"));
            EXPECT_TRUE(Fake->RequestLines().empty());
            EXPECT_EQ(f->txtQuestion->Text(), "Which line?");
            CloseWindow(f);
        }
    }
}

// The chunk file is looked for before the first request, so the programmed answer is never asked
// for. This is shown in a message box, while a bad id, found after the query, goes to the log.
TEST_F(AskdeskWindow, MissingChunkFileInPineconeModeIsShownAsAnError) {
    StartFake();
    AnswerQueries(R"({"matches": [{"id": "0", "score": 0.9}]})");
    auto* f = Open();
    f->txtFileInputFilename->SetText("absent.wynif");
    f->cboDatabase->SelectByUser(1);
    f->txtQuestion->SetText("Which line?");
    f->btnAskChatGPT->Click();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_THAT(Messages[0], HasSubstr("absent.pinecone.us-west4-gcp-free.docs.abc123.wynif"));
    EXPECT_TRUE(Fake->RequestLines().empty());
    EXPECT_EQ(f->txtQuestion->Text(), "Which line?");
    CloseWindow(f);
}

TEST_F(AskdeskWindow, AnyChunkFileContentGoesIntoTheRequestAsValidJSON) {
    StartFake();
    AnswerQueries(R"({"matches": [{"id": "0", "score": 0.9}]})");
    struct Case {
        const char* Stored;  // the chunk file's line
        const char* Context; // what the request's prompt holds as context
    };
    for (const Case& c : {
             Case{R"(tab\there \"quoted\" caf\u00E9 a\/b)", "tab\there \"quoted\" caf\xC3\xA9 a/b"},
             Case{R"(He said "hi" to {"json": [1]})", R"(He said "hi" to {"json": [1]})"},
             Case{R"(ends with a backslash \)", R"(ends with a backslash \)"},
             Case{R"(bad \q escape and \u12 short)", R"(bad \q escape and \u12 short)"},
             Case{"raw \x01 control", "raw \x01 control"},
         }) {
        SCOPED_TRACE(c.Stored);
        WriteFileBytes(WorkFile("hand.pinecone.us-west4-gcp-free.docs.abc123.wynif"),
                       std::string(c.Stored) + "\r\n");
        auto* f = Open();
        f->txtFileInputFilename->SetText("hand.wynif");
        f->cboDatabase->SelectByUser(1);
        f->txtQuestion->SetText("What is stored?");
        Fake->ClearRequests();
        f->btnAskChatGPT->Click();
        EXPECT_TRUE(Messages.empty()) << Messages[0];
        Messages.clear();
        EXPECT_EQ(SentPrompt(), PromptAsRead(c.Context, "What is stored?"));
        CloseWindow(f);
    }
    // A quote that is already escaped must not be escaped a second time.
    EXPECT_EQ(ContextAsJSONString(R"(a\"b)"), R"(a\"b)");
}

TEST_F(AskdeskWindow, SaveThatCannotWriteIsShownAndKeepsTheOldFile) {
    std::string ini = WorkFile("askdesk.ini");
    WriteFileBytes(ini, "[DB]\nTYPE=0\n");
    auto* f = Open(ini);
    // The choice differs from the stored TYPE=0, so a save that got through would change the file.
    f->cboDatabase->SelectByUser(1);
    {
        // A disk that takes no more bytes.
        wyn::test::FileSizeLimit full(1);
        CloseWindow(f);
    }
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_THAT(Messages[0], HasSubstr(ini));
    EXPECT_EQ(ReadFileBytes(ini), "[DB]\nTYPE=0\n");
}

TEST_F(AskdeskWindow, ScreenshotShowsTheLayoutInItsOrder) {
    auto* f = Open();
    f->txtAPIKey->SetText("sk-shown-as-stars");
    f->AddLogLine("[me] " + f->txtQuestion->Text());
    f->AddLogLine("[assistant] An answer\nover two lines");
    ASSERT_TRUE(f->SaveScreenshot(ScreenshotPath("askdesk.png")));
    EXPECT_EQ(PngSize(ScreenshotPath("askdesk.png")), (std::pair<int, int>{804, 797}));
    EXPECT_EQ(f->pnlTop->Top(), 0);
    EXPECT_EQ(f->PageControlDB->Top(), f->pnlTop->Height());
    EXPECT_EQ(f->pnlClient->Top(), f->pnlTop->Height() + f->PageControlDB->Height());
    // The three parts stand directly on each other, and together they fill the window's full
    // height of 797.
    EXPECT_EQ(f->pnlClient->Top() + f->pnlClient->Height(), 797);
    // Top to bottom: key, database with the warning beside it, predefined questions, question and button.
    EXPECT_LT(f->txtAPIKey->Top(), f->cboDatabase->Top());
    EXPECT_LT(f->cboDatabase->Left() + f->cboDatabase->Width(), f->lblWarning->Left());
    // With the check above, this places the warning to the right of the database box and starting
    // above its lower edge, so beside it and not below.
    EXPECT_LT(f->lblWarning->Top(), f->cboDatabase->Top() + f->cboDatabase->Height());
    EXPECT_LT(f->cboDatabase->Top(), f->Label6->Top());
    EXPECT_LT(f->Label6->Top(), f->cboPredefinedAnswers->Top());
    EXPECT_LT(f->cboPredefinedAnswers->Top(), f->txtQuestion->Top());
    EXPECT_LT(f->txtQuestion->Left() + f->txtQuestion->Width(), f->btnAskChatGPT->Left());
    EXPECT_LE(f->btnAskChatGPT->Left() + f->btnAskChatGPT->Width(), f->pnlTop->Width());
    EXPECT_LE(f->lblWarning->Left() + f->lblWarning->Width(), f->pnlTop->Width());
    // The question is one line and the answer with its line break is two.
    EXPECT_EQ(MemoLines(f->memoLog).size(), 3u);
    f->cboDatabase->SelectByUser(1);
    ASSERT_TRUE(f->SaveScreenshot(ScreenshotPath("askdesk-pinecone.png")));
    CloseWindow(f);
}

TEST_F(AskdeskWindow, WithoutDatabaseFilesOrWithAnEmptyQuestionNothingIsAsked) {
    StartFake();
    const std::string chunks = "wynEmbeddings.pinecone.us-west4-gcp-free.docs.abc123.wynif";
    struct Case {
        int Database;
        std::vector<std::pair<const char*, const char*>> Files; // name, content
        const char* Question;
        const char* Named; // the file the message names; null: no message
    };
    // The input file is checked before the vector file, so with both missing the first is named,
    // and an empty file counts as missing. An empty or blank question sends nothing and shows no
    // message, although the files are in place.
    for (const Case& c : {
             Case{0, {}, "Which line?", "wynEmbeddings.wynif"},
             Case{0, {{"wynEmbeddings.wynif", "chunk\r\n"}}, "Which line?", "wynEmbeddings.wynvf"},
             Case{0,
                  {{"wynEmbeddings.wynif", ""}, {"wynEmbeddings.wynvf", ""}},
                  "Which line?",
                  "wynEmbeddings.wynif"},
             // The File database does not stand in for the index's chunk file.
             Case{1,
                  {{"wynEmbeddings.wynif", "chunk\r\n"}, {"wynEmbeddings.wynvf", "[0.5]\r\n"}},
                  "Which line?",
                  chunks.c_str()},
             Case{0,
                  {{"wynEmbeddings.wynif", "chunk\r\n"}, {"wynEmbeddings.wynvf", "[0.5]\r\n"}},
                  "",
                  nullptr},
             Case{1, {{chunks.c_str(), "chunk\r\n"}}, "  ", nullptr},
         }) {
        SCOPED_TRACE(std::to_string(c.Database) + " " + (c.Named ? c.Named : "empty question"));
        TempDir dir;
        // The default file names are relative, so each row gets a folder of its own; files or
        // settings left by an earlier row would change the result.
        std::filesystem::current_path(dir.Path());
        for (const auto& [name, content] : c.Files)
            WriteFileBytes(dir.File(name), content);
        Messages.clear();
        Fake->ClearRequests();
        auto* f = Open(dir.File("askdesk.ini"));
        f->cboDatabase->SelectByUser(c.Database);
        f->txtQuestion->SetText(c.Question);
        f->btnAskChatGPT->Click();
        EXPECT_TRUE(Fake->RequestLines().empty());
        if (c.Named) {
            ASSERT_EQ(Messages.size(), 1u);
            // The quotes are part of the search, so the message must hold the bare file name and
            // not a longer path that ends with it.
            EXPECT_THAT(Messages[0], HasSubstr(std::string("\"") + c.Named + "\""));
            EXPECT_EQ(f->txtQuestion->Text(), c.Question);
        } else {
            EXPECT_TRUE(Messages.empty());
        }
        CloseWindow(f);
        // The process must leave the row's folder before dir is destroyed at the end of this
        // round.
        std::filesystem::current_path(Work.Path());
    }
}
