/*
 * Connects the window to an embeddings component and guards each run. A button click checks the
 * key, selects the store, asks for a file and passes the work to RunGuarded, which calls it
 * directly and restores the window afterwards. Inside the guard each text is loaded, classified
 * and given to CreateEmbeddings, whose events drive the progress bar and, for Pinecone, the local
 * chunk-text file. FRunning and FClosePending link the guard with the close query, and
 * FChunkFileName links the start of a batch with its chunks. The free functions at the end do the
 * file work without touching the window.
 */
#include "apps/corpusmill/fOpenAIEmbeddings.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/forms/Dialogs.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// Controls are made first, then the component and the stores, then the events, since each step
// uses objects from the one before. The edit and combo handlers are attached last, so the initial
// values set here do not call them.
TFRMOpenAIEmbeddings::TFRMOpenAIEmbeddings(TComponent* AOwner) : TToolWindow(AOwner) {
    SetName("FRMOpenAIEmbeddings");
    SetCaption("Create Embeddings - Tavolen Software");
    SetClientWidth(796);
    SetClientHeight(768);
    Position = poScreenCenter;
    SetFont(TFont{"Segoe UI", 9});

    pnlTop = MakeToolControl<TPanel>(this, this, "pnlTop", 0, 0, 796, 150);
    pnlTop->SetAlign(alTop);
    Label1 = MakeToolLabel(this, pnlTop, "Label1", "OpenAI API Key:", 16, 12);
    txtAPIKey = MakeToolControl<TEdit>(this, pnlTop, "txtAPIKey", 16, 30, 764, 23);
    txtAPIKey->SetPasswordChar('*');
    btnCreateEmbeddingsFromFile =
        MakeToolControl<TButton>(this, pnlTop, "btnCreateEmbeddingsFromFile", 16, 80, 240, 31);
    btnCreateEmbeddingsFromFile->SetCaption("Create Embeddings From File");
    btnCreateEmbeddingsFromDirectory =
        MakeToolControl<TButton>(this, pnlTop, "btnCreateEmbeddingsFromDirectory", 264, 80, 240, 31);
    btnCreateEmbeddingsFromDirectory->SetCaption("Create Embeddings From Directory");
    Label4 = MakeToolLabel(this, pnlTop, "Label4", "Database:", 544, 64);
    cboDatabase = MakeToolControl<TComboBox>(this, pnlTop, "cboDatabase", 544, 84, 236, 23);
    cboDatabase->Style = csDropDownList;
    // The item order is fixed by other code: item 0 must be the file store and item 1 Pinecone,
    // because the index also selects the page and SelectDatabase tests for 1.
    cboDatabase->Items().Add("File");
    cboDatabase->Items().Add("Pinecone");
    cboDatabase->SetItemIndex(0);
    ProgressBar1 = MakeToolControl<TProgressBar>(this, pnlTop, "ProgressBar1", 0, 128, 796, 17);
    ProgressBar1->SetAlign(alBottom);
    ProgressBar1->Hide();

    // The heights have to add up: the top panel's 150 plus 130 for the pages puts the log at 280,
    // and its 488 reach the client height of 768.
    MakeDatabasePages(150, 796, "Label2", Label2, "Label3", Label3);
    MakeLogPane(280, 796, 488);

    Embeddings = new TwynAIOpenAIEmbeddings(this);
    Embeddings->SetName("Embeddings");
    MakeVectorStores();
    DBVectorPinecone->OnBeginAddData = [this](TObject* s, int64_t& first, std::string& label) {
        DBVectorPineconeBeginAddData(s, first, label);
    };

    // Only a starting value, since each button click selects the store again from the combo box.
    Embeddings->SetDatabase(DBVectorFile);
    // Every request's HTTP traffic goes to log.txt in the current folder, credentials masked.
    Embeddings->OpenAIOptions().LogOptions().Enabled = true;
    Embeddings->OpenAIOptions().LogOptions().FileName = "log.txt";
    SetToolEmbeddingsDefaults(Embeddings);
    Embeddings->OnCreateEmbeddingsStart = [this](TObject* s, int64_t size) {
        EmbeddingsCreateEmbeddingsStart(s, size);
    };
    Embeddings->OnCreateEmbeddingsProgress = [this](TObject* s, int64_t position, bool& go_on) {
        wynAIOpenAIEmbeddings1CreateEmbeddingsProgress(s, position, go_on);
    };
    Embeddings->OnCreateEmbeddingsStop = [this](TObject* s) { EmbeddingsCreateEmbeddingsStop(s); };
    Embeddings->OnAfterCreateEmbedding = [this](TObject* s, TwynOpenAIClass_Request_Embeddings* rq,
                                                TwynOpenAIClass_Response_Embeddings* rs) {
        EmbeddingsAfterCreateEmbedding(s, rq, rs);
    };

    // Attached in the constructor, so the settings are loaded only after creation has fired this
    // event, when all controls and stores exist.
    OnCreate = [this](TObject* s) { FormCreate(s); };
    OnDestroy = [this](TObject* s) { FormDestroy(s); };
    OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
    cboDatabase->OnChange = [this](TObject* s) { cboDatabaseChange(s); };
    btnCreateEmbeddingsFromFile->OnClick = [this](TObject* s) { btnCreateEmbeddingsFromFileClick(s); };
    btnCreateEmbeddingsFromDirectory->OnClick = [this](TObject* s) {
        btnCreateEmbeddingsFromDirectoryClick(s);
    };
    txtAPIKey->OnChange = [this](TObject* s) { txtAPIKeyChange(s); };
    ConnectDatabaseEdits();
}

void TFRMOpenAIEmbeddings::FormCreate(TObject*) {
    LoadSettingsAndShowDatabasePage();
}

// A close during a run is refused but remembered. RunGuarded calls Close again when the run has
// ended, and that second query passes because FRunning is false by then. Several close requests
// during one run count as one.
void TFRMOpenAIEmbeddings::FormCloseQuery(TObject*, bool& CanClose) {
    if (!FRunning) return;
    CanClose = false;
    FClosePending = true;
}

// Changes the visible page only; the embeddings component keeps its store until the next run
// selects one.
void TFRMOpenAIEmbeddings::cboDatabaseChange(TObject*) {
    PageControlDB->SetActivePageIndex(cboDatabase->ItemIndex());
}

// The progress handler processes window messages, so a click can arrive while aRun is still on the
// stack. The FRunning test turns such a nested start into a no-op.
void TFRMOpenAIEmbeddings::RunGuarded(const std::function<void()>& aRun) {
    if (FRunning) return;
    FRunning = true;
    btnCreateEmbeddingsFromFile->SetEnabled(false);
    btnCreateEmbeddingsFromDirectory->SetEnabled(false);
    FreezeSettings();
    // The exception is kept instead of being handled in the catch block, so that the flag, the
    // settings and the buttons are restored before a message appears, on success and on failure
    // alike.
    std::exception_ptr error;
    try {
        aRun();
    } catch (...) {
        error = std::current_exception();
    }
    // Must be cleared before Close is called below, or FormCloseQuery would refuse that close as
    // well.
    FRunning = false;
    ThawSettings();
    btnCreateEmbeddingsFromFile->SetEnabled(true);
    btnCreateEmbeddingsFromDirectory->SetEnabled(true);
    // The error is shown before a close that was asked for during the run takes the window away.
    if (error) {
        // Without an application object nothing could show the error, so it goes to the caller.
        if (!Application) std::rethrow_exception(error);
        Application->HandleException(this, error);
    }
    if (FClosePending) {
        // Reset before closing, so that an old request cannot close the window after some later
        // run.
        FClosePending = false;
        Close();
    }
}

void TFRMOpenAIEmbeddings::SelectDatabase() {
    if (cboDatabase->ItemIndex() == 1)
        Embeddings->SetDatabase(DBVectorPinecone);
    else
        Embeddings->SetDatabase(DBVectorFile);
}

// The store is selected before the dialog opens, so cancelling starts no run but leaves the new
// selection in place.
void TFRMOpenAIEmbeddings::btnCreateEmbeddingsFromFileClick(TObject*) {
    if (FRunning) return;
    CheckOpenAIKey(Embeddings->OpenAIOptions().ApiKey);
    SelectDatabase();
    TOpenDialog dialog(nullptr);
    dialog.Filter = "TXT Files|*.txt";
    if (!dialog.Execute()) return;
    std::string fileName = dialog.FileName;
    // Capturing locals by reference works because RunGuarded calls the function before it returns.
    // The exceptions thrown inside end up in its handler, not in the button's.
    RunGuarded([&] {
        std::string text;
        switch (LoadEmbeddingsFile(fileName, text)) {
        case TEmbeddingsFileKind::NotText:
            throw Exception(
                Format("\"%s\" is not a text file (it holds NUL bytes); nothing was embedded.", {fileName}));
        case TEmbeddingsFileKind::Empty:
            throw Exception(Format("\"%s\" is empty: there was nothing to embed.", {fileName}));
        case TEmbeddingsFileKind::Text:
            break;
        }
        Embeddings->CreateEmbeddings(text);
    });
}

void TFRMOpenAIEmbeddings::btnCreateEmbeddingsFromDirectoryClick(TObject*) {
    if (FRunning) return;
    CheckOpenAIKey(Embeddings->OpenAIOptions().ApiKey);
    SelectDatabase();
    TOpenDialog dialog(nullptr);
    if (!dialog.Execute()) return;
    // The chosen file only names the folder and gets no special treatment: "notes/a.txt" gives
    // "notes". A bare "a.txt" has an empty parent path, which the next line turns into the current
    // folder.
    std::string folder = std::filesystem::path(dialog.FileName).parent_path().string();
    if (folder.empty()) folder = ".";
    RunGuarded([&] {
        // Listed before the first run, so files the runs write meanwhile do not join the list; the
        // stores' own files and the HTTP log would otherwise be embedded into the database itself.
        std::vector<std::string> own = StoreFiles();
        own.push_back(Embeddings->OpenAIOptions().LogOptions().FileName);
        int embedded = 0;
        const std::string input = DBVectorFile->VectorFileOptions().InputFilename;
        for (const std::string& file : EmbeddingsFolderFiles(folder, own)) {
            // Chunk texts of other indexes are databases too.
            if (IsPineconeChunkFileOf(file, input)) continue;
            std::string text;
            switch (LoadEmbeddingsFile(file, text)) {
            case TEmbeddingsFileKind::NotText:
                memoLog->Lines().Add("Skipped \"" + file + "\": not a text file (it holds NUL bytes).");
                continue;
            case TEmbeddingsFileKind::Empty:
                memoLog->Lines().Add("Skipped \"" + file + "\": empty.");
                continue;
            case TEmbeddingsFileKind::Text:
                // Leaves the switch only, while the continue statements above go on to the next
                // file of the loop.
                break;
            }
            // An exception here ends the whole folder run, not just this file; the files after it
            // are not tried.
            Embeddings->CreateEmbeddings(text);
            ++embedded;
        }
        // Also reached when files were found but every one was skipped, so a folder of empty files
        // ends with this error after its log lines.
        if (embedded == 0)
            throw Exception(
                Format("The folder \"%s\" holds no text file: there was nothing to embed.", {folder}));
    });
}

void TFRMOpenAIEmbeddings::EmbeddingsCreateEmbeddingsStart(TObject*, int64_t aSize) {
    ProgressBar1->Show();
    // The bar takes an int, so larger sizes are cut to its maximum instead of wrapping:
    // 3,000,000,000 becomes 2,147,483,647. Positions are cut in the same way.
    ProgressBar1->SetMax(int(std::min<int64_t>(aSize, INT_MAX)));
    ProgressBar1->SetPosition(0);
}

void TFRMOpenAIEmbeddings::wynAIOpenAIEmbeddings1CreateEmbeddingsProgress(TObject*, int64_t aPosition,
                                                                          bool&) {
    ProgressBar1->SetPosition(int(std::min<int64_t>(aPosition, INT_MAX)));
    // Lets the bar repaint and a close request come in between chunks. The unnamed bool is left as
    // it came, so a close request does not stop the run; it waits for RunGuarded.
    if (Application) Application->ProcessMessages();
}

void TFRMOpenAIEmbeddings::EmbeddingsCreateEmbeddingsStop(TObject*) {
    // Start shows the bar before it sets the position, so resetting here keeps the last run's
    // position from appearing.
    ProgressBar1->SetPosition(0);
    ProgressBar1->Hide();
}

// Pinecone keeps only vectors: the chunk goes to the chunk-text file before its vector is added, so a
// failed append stores no vector without its line.
void TFRMOpenAIEmbeddings::EmbeddingsAfterCreateEmbedding(TObject*,
                                                          TwynOpenAIClass_Request_Embeddings* aRequest,
                                                          TwynOpenAIClass_Response_Embeddings* aResponse) {
    // A chunk that got no vector must not get a line either, since an extra line would shift the
    // match between line numbers and vector ids for everything after it.
    if (Embeddings->Database() != DBVectorPinecone || !aRequest || !aResponse || aResponse->Data().empty())
        return;
    AppendChunkFileLine(FChunkFileName, aRequest->Input());
}

// Ids count from 0, so the line count is the next free one: a file of 12 lines covers ids 0 to 11
// and the batch starts at 12. A file that does not exist yet gives 0. The name is fixed here, so
// all chunks of the batch go to the file that was counted.
void TFRMOpenAIEmbeddings::DBVectorPineconeBeginAddData(TObject*, int64_t& aIdFirst, std::string&) {
    FChunkFileName = PineconeChunkFile();
    aIdFirst = ChunkFileLineCount(FChunkFileName);
}

void TFRMOpenAIEmbeddings::txtAPIKeyChange(TObject*) {
    // A change made while the settings are frozen is ignored; ApplySettings calls this method
    // again to pick up the text.
    if (SettingsFrozen()) return;
    Embeddings->OpenAIOptions().ApiKey = txtAPIKey->Text();
}

// The key edit is handled by this window and not by the base class, so it has to be added here. It
// takes effect only if the settings are no longer frozen at this point.
void TFRMOpenAIEmbeddings::ApplySettings() {
    TToolWindow::ApplySettings();
    txtAPIKeyChange(this);
}

// ---------------------------------------------------------------------------------------------------

std::vector<std::string> EmbeddingsFolderFiles(const std::string& aFolder,
                                               const std::vector<std::string>& aExclude) {
    std::vector<std::string> files;
    // Looks at this folder only, not at those below it. A folder that cannot be opened raises an
    // exception, which ends the run.
    for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code ec;
        // With the error code, an entry that cannot be examined, such as a broken link, counts as
        // not regular and is skipped instead of raising.
        if (!entry.is_regular_file(ec)) continue;
        std::string path = entry.path().string();
        if (std::any_of(aExclude.begin(), aExclude.end(),
                        [&](const std::string& own) { return IsFileOrItsTemporary(path, own); }))
            continue;
        files.push_back(path);
    }
    return files;
}

// aText is filled before it is judged, so it also holds content when the result is NotText;
// callers must look at the kind first.
TEmbeddingsFileKind LoadEmbeddingsFile(const std::string& aFileName, std::string& aText) {
    TStringList lines;
    lines.LoadFromFile(aFileName);
    aText = lines.Text();
    // Decoded text: a UTF-16 file's zero bytes are gone by now, a binary's are not.
    if (aText.find('\0') != std::string::npos) return TEmbeddingsFileKind::NotText;
    // Only a text of length zero is empty: a file holding a single space still counts as Text.
    if (aText.empty()) return TEmbeddingsFileKind::Empty;
    return TEmbeddingsFileKind::Text;
}

// Reads the whole file, which is why it is called once per batch and not for each chunk.
int64_t ChunkFileLineCount(const std::string& aFileName) {
    if (!FileExists(aFileName)) return 0;
    TStringList lines;
    lines.LoadFromFile(aFileName);
    return lines.Count();
}

void AppendChunkFileLine(const std::string& aFileName, const std::string& aChunk) {
    std::string line;
    // The 4 extra bytes are for the closing CR LF and for the one that may be inserted in front.
    line.reserve(aChunk.size() + 4);
    for (char c : aChunk)
        if (c != '\t' && c != '\n' && c != '\r') line += c;
    line += "\r\n";
    bool exists = FileExists(aFileName);
    // fmCreate would empty an existing file, so it is used only when there is none.
    TFileStream file(aFileName, exists ? fmOpenReadWrite : fmCreate);
    // An empty file has no last byte to read, and seeking one back from its end would fail.
    if (file.Size() > 0) {
        char last = 0;
        file.Seek(-1, soEnd);
        file.ReadBuffer(&last, 1);
        // A hand-edited file may lack the last line break; the new chunk must still start its own line.
        if (last != '\n' && last != '\r') line.insert(0, "\r\n");
    }
    file.Seek(0, soEnd);
    file.WriteRawString(line);
}

} // namespace wyn
