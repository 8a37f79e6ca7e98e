/*
 * Builds the question window and answers a question from stored text. A click on btnAskChatGPT
 * picks the store, checks its files and the keys, looks up the stored chunk nearest to the
 * question and sends chunk and question as one chat prompt; ChatBotChatCompletion logs each
 * answer. The file store returns the chunk itself, while Pinecone returns a query answer whose
 * first match id is turned into a line of a local chunk file. ChatBot and Embeddings each hold
 * their own API key, and txtAPIKeyChange keeps the two equal.
 */
#include "apps/askdesk/fQuestionsAnswers.h"

#include <sys/stat.h>

#include <cctype>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynJSON.h"
#include "platform/rtl/StringList.h"

namespace wyn {

// The doubled backslashes put a backslash and an n into the prompt, the JSON form of a line break,
// because ChatAsUser takes text that is escaped already. Whatever is joined between these parts
// must be escaped too.
const char* const PromptBeforeContext = "Answer the question based on the context below.\\n\\nContext:\\n";
const char* const PromptBeforeQuestion = "\\nQuestion:";
const char* const PromptAfterQuestion = "\\nAnswer:";

namespace {
const char* const kSampleQuestions[] = {
    "How do I connect the WebSocket client to a WebSocket server?",
    "How do I send a binary message with the WebSocket client?",
    "How do I subscribe to a topic with an MQTT client?",
    "How do I configure completion-port and epoll I/O on the WebSocket server?",
    "How do I send trading orders through the API of a cryptocurrency exchange?",
};

bool IsDecimalInteger(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Frees a document made without owner when the scope ends.
struct TJSONDocument {
    IwynJSON Doc = CreateJSONInstance();
    ~TJSONDocument() { FreeJSONInstance(Doc); }
};
} // namespace

TFRMQuestionsAnswers::TFRMQuestionsAnswers(TComponent* AOwner) : TToolWindow(AOwner) {
    SetName("FRMQuestionsAnswers");
    SetCaption("Questions & Answers - Tavolen Software");
    SetClientWidth(804);
    SetClientHeight(797);
    Position = poScreenCenter;
    SetFont(TFont{"Segoe UI", 9});

    pnlTop = MakeToolControl<TPanel>(this, this, "pnlTop", 0, 0, 804, 226);
    pnlTop->SetAlign(alTop);
    Label1 = MakeToolLabel(this, pnlTop, "Label1", "OpenAI API Key:", 16, 12);
    txtAPIKey = MakeToolControl<TEdit>(this, pnlTop, "txtAPIKey", 16, 30, 772, 23);
    txtAPIKey->SetPasswordChar('*');
    Label5 = MakeToolLabel(this, pnlTop, "Label5", "Database:", 16, 64);
    cboDatabase = MakeToolControl<TComboBox>(this, pnlTop, "cboDatabase", 16, 82, 200, 23);
    cboDatabase->Style = csDropDownList;
    // The item order matters: index 0 means the file store and 1 Pinecone in the click handler and
    // CheckDatabaseFiles, and the same index selects the page in PageControlDB.
    cboDatabase->Items().Add("File");
    cboDatabase->Items().Add("Pinecone");
    cboDatabase->SetItemIndex(0);
    lblWarning = MakeToolLabel(this, pnlTop, "lblWarning",
                               "File database is only for testing purposes, not for production !!!", 232, 86);
    lblWarning->SetFont(TFont{"Segoe UI", 9, clRed});
    lblWarning->SetCaption(lblWarning->Caption()); // sized again in its own font
    Label6 = MakeToolLabel(this, pnlTop, "Label6", "Pre-defined Answers", 16, 116);
    cboPredefinedAnswers = MakeToolControl<TComboBox>(this, pnlTop, "cboPredefinedAnswers", 16, 134, 772, 23);
    cboPredefinedAnswers->Style = csDropDownList;
    cboPredefinedAnswers->Items().Add("");
    for (const char* q : kSampleQuestions)
        cboPredefinedAnswers->Items().Add(q);
    // Item 0 is the blank entry, so item 1 is kSampleQuestions[0], the text txtQuestion starts
    // with.
    cboPredefinedAnswers->SetItemIndex(1);
    Label2 = MakeToolLabel(this, pnlTop, "Label2", "Question", 16, 168);
    txtQuestion = MakeToolControl<TEdit>(this, pnlTop, "txtQuestion", 16, 186, 652, 23);
    txtQuestion->SetText(kSampleQuestions[0]);
    btnAskChatGPT = MakeToolControl<TButton>(this, pnlTop, "btnAskChatGPT", 680, 184, 108, 27);
    btnAskChatGPT->SetCaption("Ask ChatGPT");

    MakeDatabasePages(226, 804, "Label3", Label3, "Label4", Label4);
    // The heights depend on each other: the pages start at 226, where pnlTop ends, and 356 plus
    // 441 is the client height of 797.
    MakeLogPane(356, 804, 441);

    ChatBot = new TwynAIOpenAIChatBot(this);
    ChatBot->SetName("ChatBot");
    Embeddings = new TwynAIOpenAIEmbeddings(this);
    Embeddings->SetName("Embeddings");
    MakeVectorStores();

    ChatBot->SetEmbeddings(Embeddings);
    ChatBot->OpenAIOptions().LogOptions().Enabled = false;
    SetToolRetries(ChatBot->OpenAIOptions());
    ChatBot->ChatBotOptions().Transcription().Model = "whisper-1";
    ChatBot->ChatBotOptions().ChatCompletion().Model = "gpt-3.5-turbo";
    ChatBot->OnChatCompletion = [this](TObject* s, const std::string& role, const std::string& content) {
        ChatBotChatCompletion(s, role, content);
    };

    Embeddings->SetDatabase(DBVectorFile);
    Embeddings->OpenAIOptions().LogOptions().Enabled = false;
    SetToolEmbeddingsDefaults(Embeddings);

    // Attached last, so that setting the starting values above runs none of these handlers on a
    // half-built form.
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnDestroy = [this](TObject* s) { FormDestroy(s); };
    cboDatabase->OnChange = [this](TObject* s) { cboDatabaseChange(s); };
    cboPredefinedAnswers->OnChange = [this](TObject* s) { cboPredefinedAnswersChange(s); };
    btnAskChatGPT->OnClick = [this](TObject* s) { btnAskChatGPTClick(s); };
    txtAPIKey->OnChange = [this](TObject* s) { txtAPIKeyChange(s); };
    ConnectDatabaseEdits();
}

void TFRMQuestionsAnswers::FormCreate(TObject*) {
    LoadSettingsAndShowDatabasePage();
    // The warning is about the file store, so it shows only with "File", from the start on.
    lblWarning->SetVisible(cboDatabase->ItemIndex() == 0);
}

void TFRMQuestionsAnswers::cboDatabaseChange(TObject*) {
    PageControlDB->SetActivePageIndex(cboDatabase->ItemIndex());
    lblWarning->SetVisible(cboDatabase->ItemIndex() == 0);
}

void TFRMQuestionsAnswers::cboPredefinedAnswersChange(TObject*) {
    txtQuestion->SetText(cboPredefinedAnswers->Text());
}

void TFRMQuestionsAnswers::btnAskChatGPTClick(TObject*) {
    const std::string question = txtQuestion->Text();
    // A blank question returns before the log is cleared, so the last answer stays readable.
    if (question.find_first_not_of(" \t\r\n") == std::string::npos) return;
    const bool pinecone = cboDatabase->ItemIndex() == 1;
    if (pinecone)
        Embeddings->SetDatabase(DBVectorPinecone);
    else
        Embeddings->SetDatabase(DBVectorFile);
    memoLog->Clear();
    AddLogLine("[me] " + question);
    // Throws before the first request when a file is missing or empty; the question then stays in
    // the edit for another try.
    CheckDatabaseFiles();
    CheckOpenAIKey(ChatBot->OpenAIOptions().ApiKey);
    CheckOpenAIKey(Embeddings->OpenAIOptions().ApiKey);
    std::string context = ChatBot->GetEmbedding(question, "");
    if (pinecone) {
        try {
            context = ContextFromPineconeMatch(context);
        } catch (const EPineconeAnswer& e) {
            AddLogLine("[error] " + e.Message());
            return;
        } catch (const EChunkFileMismatch& e) {
            // Asking with a chunk of another database would give a confident wrong answer.
            AddLogLine("[error] " + e.Message());
            return;
        }
    }
    // The stored chunk may be escaped already and goes through ContextAsJSONString; the question
    // is raw and is escaped once here.
    ChatBot->ChatAsUser(PromptBeforeContext + ContextAsJSONString(context) + PromptBeforeQuestion +
                        EscapeJSONString(question) + PromptAfterQuestion);
    // Reached only when the request succeeded, since ChatAsUser raises its errors; after a failure
    // the text is kept.
    txtQuestion->SetText("");
}

void TFRMQuestionsAnswers::ChatBotChatCompletion(TObject*, const std::string& Role,
                                                 const std::string& Content) {
    AddLogLine("[" + Role + "] " + Content);
}

void TFRMQuestionsAnswers::AddLogLine(const std::string& aText) {
    // Every LF becomes CR LF (one that follows a CR already is one).
    std::string text;
    text.reserve(aText.size() + 16);
    for (size_t i = 0; i < aText.size(); ++i) {
        // Looks at the source text, not the output: a LF b becomes a CR LF b, and a CR LF b is
        // left as it is.
        if (aText[i] == '\n' && (i == 0 || aText[i - 1] != '\r')) text += '\r';
        text += aText[i];
    }
    memoLog->Lines().Add(text);
}

void TFRMQuestionsAnswers::CheckDatabaseFiles() {
    // With Pinecone the vectors are in the service, so only the chunk text is a local file; the
    // file store needs both its files.
    std::vector<std::string> files;
    if (cboDatabase->ItemIndex() == 1)
        files = {PineconeChunkFile()};
    else
        files = {DBVectorFile->VectorFileOptions().InputFilename,
                 DBVectorFile->VectorFileOptions().VectorFilename};
    for (const std::string& file : files) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0)
            throw ENoDatabase(Format("The database file \"%s\" does not exist: build the database with "
                                     "corpusmill first, or check the settings.",
                                     {file}));
        if (st.st_size == 0)
            throw ENoDatabase(Format("The database file \"%s\" is empty: build the database with corpusmill "
                                     "first, or check the settings.",
                                     {file}));
    }
}

std::string TFRMQuestionsAnswers::ContextFromPineconeMatch(const std::string& aResponse) {
    std::string id = FirstPineconeMatchId(aResponse);
    if (id.empty()) return {};
    // A numeric id is used as a zero-based line index. A number too large for 64 bits becomes -1
    // and fails the range check below.
    int64_t line = IsDecimalInteger(id) ? StrToInt64Def(id, -1) : 0;
    const std::string fileName = PineconeChunkFile();
    TStringList lines;
    lines.LoadFromFile(fileName);
    // In a file of 3 lines the ids 0 to 2 pass and 3 raises. The check also keeps the cast to int
    // below from cutting off a large value.
    if (line < 0 || line >= lines.Count())
        throw EChunkFileMismatch(Format("The nearest vector's id %s names no line of the chunk-text file "
                                        "\"%s\", which holds %s lines: the file does not belong to this "
                                        "index.",
                                        {id, fileName, IntToStr(lines.Count())}));
    return lines.Strings(int(line));
}

void TFRMQuestionsAnswers::txtAPIKeyChange(TObject*) {
    ChatBot->OpenAIOptions().ApiKey = txtAPIKey->Text();
    Embeddings->OpenAIOptions().ApiKey = txtAPIKey->Text();
}

// ---------------------------------------------------------------------------------------------------

std::string ContextAsJSONString(const std::string& aStored) {
    std::string text;
    try {
        // Unescaping first keeps stored escapes from being escaped twice: a stored \n is turned
        // into a line break and then back into \n, where escaping alone would give \\n. A raw text
        // with a real line break ends up the same.
        text = UnescapeJSONString(aStored);
    } catch (const Exception&) {
        // Not an escaped text (a stray backslash, a bad \u): take it as it stands.
        text = aStored;
    }
    return EscapeJSONString(text);
}

// Follows matches, its first item and that item's id: {"matches":[{"id":"7"}]} gives 7. A missing
// step, or a matches or first item of the wrong type, gives an empty string, which the caller
// takes as no match; an answer that is not whole JSON raises instead, so that it is not mistaken
// for one.
std::string FirstPineconeMatchId(const std::string& aResponse) {
    // Declared first, so it is destroyed after the node references below, on each return and on
    // the throw.
    TJSONDocument json;
    json.Doc->Read(aResponse);
    if (!json.Doc->ReadComplete() || json.Doc->IsArray())
        throw EPineconeAnswer(Format("The Pinecone query answer is not whole JSON (%s bytes; cut off on "
                                     "the way?): no question was asked.",
                                     {IntToStr(int64_t(aResponse.size()))}));
    IwynObjectJSON matches = json.Doc->GetNode("matches");
    if (!matches || matches->JSONType() != wynJSONList) return {};
    IwynJSON list = matches->JSONObject();
    if (!list || list->Count() < 1) return {};
    IwynObjectJSON first = list->GetItem(0);
    if (!first || first->JSONType() != wynJSONObject) return {};
    IwynJSON match = first->JSONObject();
    IwynObjectJSON id = match ? match->GetNode("id") : IwynObjectJSON();
    if (!id) return {};
    return id->Value().AsString();
}

} // namespace wyn
