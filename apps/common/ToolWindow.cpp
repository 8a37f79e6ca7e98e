/*
 * Keeps three places in step for both tools' windows: the settings file, the edits and the two
 * vector stores. Loading sets the edits, and their change handlers copy the texts into the store
 * options. So the controls, the stores and the handler connections have to exist before the
 * settings are loaded. Freezing cuts the way from the edits to the stores during a run, and
 * thawing copies everything over again. The free functions towards the end build and compare file
 * names, check the OpenAI key and set the defaults of the OpenAI components.
 */
#include "apps/common/ToolWindow.h"

#include <filesystem>
#include <system_error>

namespace wyn {

TLabel* MakeToolLabel(TComponent* aOwner, TWinControl* aParent, const std::string& aName,
                      const std::string& aCaption, int aLeft, int aTop) {
    TLabel* l = MakeToolControl<TLabel>(aOwner, aParent, aName, aLeft, aTop, 200, 15);
    l->SetCaption(aCaption);
    return l;
}

TTabSheet* MakeToolPage(TComponent* aOwner, TPageControl* aPageControl, const std::string& aName,
                        const std::string& aCaption) {
    // A page hangs on its page control and takes no bounds of its own, so MakeToolControl is not
    // used.
    auto* p = new TTabSheet(aOwner);
    p->SetName(aName);
    p->SetCaption(aCaption);
    p->SetPageControl(aPageControl);
    return p;
}

TToolWindow::TToolWindow(TComponent* AOwner) : TForm(AOwner) {}

void TToolWindow::MakeDatabasePages(int aTop, int aWidth, const std::string& aInputLabelName,
                                    TLabel*& aInputLabel, const std::string& aVectorLabelName,
                                    TLabel*& aVectorLabel) {
    // Edits span the page less a 16-pixel margin each side; the Pinecone page has two columns of them.
    const int full = aWidth - 32;
    // Three 16-pixel gaps leave room for two columns: at a width of 560 each edit is 256 wide, and
    // the right one runs from 288 to 544, where the full-width edits end too.
    const int half = (aWidth - 48) / 2;
    const int right = 16 + half + 16;

    PageControlDB = MakeToolControl<TPageControl>(this, this, "PageControlDB", 0, aTop, aWidth, 130);
    PageControlDB->SetAlign(alTop);
    // The order of creation gives the page index, File 0 and Pinecone 1, and the drop-down's items
    // must follow it because their index picks the page.
    tabFile = MakeToolPage(this, PageControlDB, "tabFile", "File");
    aInputLabel = MakeToolLabel(this, tabFile, aInputLabelName, "Input Filename:", 16, 10);
    txtFileInputFilename = MakeToolControl<TEdit>(this, tabFile, "txtFileInputFilename", 16, 28, full, 23);
    aVectorLabel = MakeToolLabel(this, tabFile, aVectorLabelName, "Vector Filename:", 16, 60);
    txtFileVectorFilename = MakeToolControl<TEdit>(this, tabFile, "txtFileVectorFilename", 16, 78, full, 23);

    tabPinecone = MakeToolPage(this, PageControlDB, "tabPinecone", "Pinecone");
    lblApiKey = MakeToolLabel(this, tabPinecone, "lblApiKey", "API Key:", 16, 10);
    txtPineconeApiKey = MakeToolControl<TEdit>(this, tabPinecone, "txtPineconeApiKey", 16, 28, half, 23);
    txtPineconeApiKey->SetPasswordChar('*');
    Label21 = MakeToolLabel(this, tabPinecone, "Label21", "Environment:", right, 10);
    txtPineconeEnvironment =
        MakeToolControl<TEdit>(this, tabPinecone, "txtPineconeEnvironment", right, 28, half, 23);
    Label8 = MakeToolLabel(this, tabPinecone, "Label8", "Index Name:", 16, 60);
    txtPineconeIndexName =
        MakeToolControl<TEdit>(this, tabPinecone, "txtPineconeIndexName", 16, 78, half, 23);
    Label9 = MakeToolLabel(this, tabPinecone, "Label9", "Project Id:", right, 60);
    txtPineconeProjectId =
        MakeToolControl<TEdit>(this, tabPinecone, "txtPineconeProjectId", right, 78, half, 23);
}

void TToolWindow::MakeLogPane(int aTop, int aWidth, int aHeight) {
    pnlClient = MakeToolControl<TPanel>(this, this, "pnlClient", 0, aTop, aWidth, aHeight);
    pnlClient->SetAlign(alClient);
    memoLog = MakeToolControl<TMemo>(this, pnlClient, "memoLog", 0, 0, aWidth, aHeight);
    memoLog->SetAlign(alClient);
}

void TToolWindow::MakeVectorStores() {
    DBVectorFile = new TwynAIDatabaseVectorFile(this);
    DBVectorFile->SetName("DBVectorFile");
    // The two file names and the environment below repeat the defaults that LoadToolSettings uses
    // for missing entries; change them together.
    DBVectorFile->VectorFileOptions().InputFilename = "wynEmbeddings.wynif";
    DBVectorFile->VectorFileOptions().VectorFilename = "wynEmbeddings.wynvf";
    DBVectorPinecone = new TwynAIDatabaseVectorPinecone(this);
    DBVectorPinecone->SetName("DBVectorPinecone");
    DBVectorPinecone->PineconeOptions().Environment = "us-west4-gcp-free";
    DBVectorPinecone->PineconeOptions().LogOptions().Enabled = false;
}

void TToolWindow::ConnectDatabaseEdits() {
    // txtAPIKey and cboDatabase get no handler here; each window connects those itself.
    txtFileInputFilename->OnChange = [this](TObject* s) { txtFileInputFilenameChange(s); };
    txtFileVectorFilename->OnChange = [this](TObject* s) { txtFileVectorFilenameChange(s); };
    txtPineconeApiKey->OnChange = [this](TObject* s) { txtPineconeApiKeyChange(s); };
    txtPineconeEnvironment->OnChange = [this](TObject* s) { txtPineconeEnvironmentChange(s); };
    txtPineconeIndexName->OnChange = [this](TObject* s) { txtPineconeIndexNameChange(s); };
    txtPineconeProjectId->OnChange = [this](TObject* s) { txtPineconeProjectIdChange(s); };
}

TToolSettingsControls TToolWindow::SettingsControls() const {
    // Filled by position, so the order must be that of the struct's fields. Seven of the eight are
    // TEdit pointers, and the compiler would not notice two of them swapped.
    return {txtAPIKey,
            cboDatabase,
            txtFileInputFilename,
            txtFileVectorFilename,
            txtPineconeApiKey,
            txtPineconeEnvironment,
            txtPineconeIndexName,
            txtPineconeProjectId};
}

void TToolWindow::LoadSettingsAndShowDatabasePage() {
    LoadToolSettings(SettingsFileName, SettingsControls());
    for (int i = 0; i < PageControlDB->PageCount(); ++i)
        PageControlDB->Pages(i)->SetTabVisible(false);
    // The load sets the drop-down without running its change handler, so the matching page is
    // picked here.
    PageControlDB->SetActivePageIndex(cboDatabase->ItemIndex());
}

// A save that cannot write raises; the window's destroy handler hands that to the application's
// handler, which shows it, and the old file stays as it was.
void TToolWindow::FormDestroy(TObject*) {
    // Saves from the controls, not from the stores, so they must still be alive when this runs.
    SaveToolSettings(SettingsFileName, SettingsControls());
}

// This handler and the five after it ignore the sender, which lets ApplySettings call them
// directly. While frozen, a new text stays in its edit until ThawSettings copies it.
void TToolWindow::txtFileInputFilenameChange(TObject*) {
    if (FSettingsFrozen) return;
    DBVectorFile->VectorFileOptions().InputFilename = txtFileInputFilename->Text();
}
void TToolWindow::txtFileVectorFilenameChange(TObject*) {
    if (FSettingsFrozen) return;
    DBVectorFile->VectorFileOptions().VectorFilename = txtFileVectorFilename->Text();
}
void TToolWindow::txtPineconeApiKeyChange(TObject*) {
    if (FSettingsFrozen) return;
    DBVectorPinecone->PineconeOptions().ApiKey = txtPineconeApiKey->Text();
}
void TToolWindow::txtPineconeEnvironmentChange(TObject*) {
    if (FSettingsFrozen) return;
    DBVectorPinecone->PineconeOptions().Environment = txtPineconeEnvironment->Text();
}
void TToolWindow::txtPineconeIndexNameChange(TObject*) {
    if (FSettingsFrozen) return;
    DBVectorPinecone->PineconeIndexOptions().IndexName = txtPineconeIndexName->Text();
}
void TToolWindow::txtPineconeProjectIdChange(TObject*) {
    if (FSettingsFrozen) return;
    DBVectorPinecone->PineconeIndexOptions().ProjectId = txtPineconeProjectId->Text();
}

// Built from the store options rather than the edits, so during a frozen run it keeps naming the
// file the run started with.
std::string TToolWindow::PineconeChunkFile() const {
    return PineconeChunkFileName(DBVectorFile->VectorFileOptions().InputFilename,
                                 DBVectorPinecone->PineconeOptions().Environment,
                                 DBVectorPinecone->PineconeIndexOptions().IndexName,
                                 DBVectorPinecone->PineconeIndexOptions().ProjectId);
}

std::vector<std::string> TToolWindow::StoreFiles() const {
    return {DBVectorFile->VectorFileOptions().InputFilename, DBVectorFile->VectorFileOptions().VectorFilename,
            PineconeChunkFile()};
}

void TToolWindow::FreezeSettings() {
    // The flag is what shields the stores; disabling the controls only stops the user, while a
    // text set by code would still run its handler.
    FSettingsFrozen = true;
    for (TControl* c : std::initializer_list<TControl*>{
             txtAPIKey, cboDatabase, txtFileInputFilename, txtFileVectorFilename, txtPineconeApiKey,
             txtPineconeEnvironment, txtPineconeIndexName, txtPineconeProjectId})
        c->SetEnabled(false);
}

void TToolWindow::ThawSettings() {
    // Must be cleared before ApplySettings, whose handlers would otherwise return at once and
    // leave the old values in the stores.
    FSettingsFrozen = false;
    for (TControl* c : std::initializer_list<TControl*>{
             txtAPIKey, cboDatabase, txtFileInputFilename, txtFileVectorFilename, txtPineconeApiKey,
             txtPineconeEnvironment, txtPineconeIndexName, txtPineconeProjectId})
        c->SetEnabled(true);
    ApplySettings();
}

// Copies the texts whether or not they have changed; while frozen it does nothing.
void TToolWindow::ApplySettings() {
    txtFileInputFilenameChange(this);
    txtFileVectorFilenameChange(this);
    txtPineconeApiKeyChange(this);
    txtPineconeEnvironmentChange(this);
    txtPineconeIndexNameChange(this);
    txtPineconeProjectIdChange(this);
}

namespace {
// One dot-separated part of a chunk-file name: only letters, digits, '-' and '_' stay as they are.
std::string FileNamePart(const std::string& aText) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char from a non-ASCII byte would index outside the hex table.
    // Such text is encoded byte by byte.
    for (unsigned char c : aText) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_') {
            out += char(c);
        } else {
            // A dot is 0x2E: the high half is 2 and the low half 14, which gives "%2E". The
            // percent sign itself becomes "%25", so two different texts never give the same part.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The result depends on the text and the current directory only: "/d/x/../a" becomes "/d/a"
// without following links, and the file need not exist. When no absolute path can be formed, the
// given one is normalised instead.
std::filesystem::path AbsoluteNormal(const std::string& aPath) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(aPath, ec);
    return (ec ? std::filesystem::path(aPath) : p).lexically_normal();
}
} // namespace

std::string PineconeChunkFileName(const std::string& aInputFilename, const std::string& aEnvironment,
                                  const std::string& aIndexName, const std::string& aProjectId) {
    std::filesystem::path input(aInputFilename);
    // For "data/a.txt", environment "e1", index "my.idx" and project "p" the result is
    // "data/a.pinecone.e1.my%2Eidx.p.txt". Encoded dots keep the borders between the parts clear;
    // an empty part leaves two dots in a row.
    std::string name = input.stem().string() + ".pinecone." + FileNamePart(aEnvironment) + "." +
                       FileNamePart(aIndexName) + "." + FileNamePart(aProjectId) + input.extension().string();
    return (input.parent_path() / name).string();
}

bool IsPineconeChunkFileOf(const std::string& aPath, const std::string& aInputFilename) {
    std::filesystem::path path = AbsoluteNormal(aPath), input = AbsoluteNormal(aInputFilename);
    if (path.parent_path() != input.parent_path()) return false;
    std::string name = path.filename().string();
    std::string prefix = input.stem().string() + ".pinecone.", ext = input.extension().string();
    // The length test comes first: it keeps the prefix and the extension from overlapping and the
    // subtraction below from wrapping around.
    return name.size() >= prefix.size() + ext.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

bool IsFileOrItsTemporary(const std::string& aPath, const std::string& aFile) {
    // An empty name stands for no file and matches nothing, not even an empty aPath.
    if (aFile.empty()) return false;
    std::string path = AbsoluteNormal(aPath).string();
    std::string file = AbsoluteNormal(aFile).string();
    // rfind from position 0 tests the start only: for "/d/a.txt", "/d/a.txt.tmp7" matches and
    // "/d/a.txt.bak" does not.
    return path == file || path.rfind(file + ".tmp", 0) == 0;
}

void CheckOpenAIKey(const std::string& aKey) {
    // npos covers the empty key as well as one of blanks alone. A key with blanks around it passes
    // and is not trimmed.
    if (aKey.find_first_not_of(" \t\r\n") == std::string::npos)
        throw ENoOpenAIKey("The OpenAI API key is empty: enter it in \"OpenAI API Key:\" (a settings file "
                           "copied from elsewhere brings no keys along). Nothing was sent.");
}

void SetToolRetries(TwynHTTPOpenAI_Options& aOptions) {
    aOptions.RetryOptions().Enabled = true;
    aOptions.RetryOptions().Retries = 3;
    // In milliseconds, so three retries can add up to 30 seconds of waiting.
    aOptions.RetryOptions().Wait = 10000;
}

void SetToolEmbeddingsDefaults(TwynAIOpenAIEmbeddings* aEmbeddings) {
    SetToolRetries(aEmbeddings->OpenAIOptions());
    aEmbeddings->EmbeddingsOptions().WaitStoringData = 0;
    aEmbeddings->EmbeddingsOptions().ChunkSize = 8192;
    // A question can only be compared with chunks embedded by the same model, so a change here
    // means building the databases again.
    aEmbeddings->EmbeddingsOptions().Model = "text-embedding-ada-002";
}

} // namespace wyn
