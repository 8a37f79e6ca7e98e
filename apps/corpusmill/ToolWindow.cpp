/*
 * Builds the parts a tool window shares with others of its kind: the database pages, the log pane,
 * the two vector stores and the settings round trip. The Make methods create controls and stores,
 * and ConnectDatabaseEdits then ties each database edit to a handler that copies its text into a
 * store's options. Settings are loaded into the controls before the page is chosen and saved from
 * the same controls when the window is destroyed. The derived window has to create txtAPIKey and
 * cboDatabase itself, because loading and saving read both.
 */
#include "apps/corpusmill/ToolWindow.h"

namespace wyn {

// The 200 by 15 box is the same for every label, so callers give only the corner.
TLabel* MakeToolLabel(TComponent* aOwner, TWinControl* aParent, const std::string& aName,
                      const std::string& aCaption, int aLeft, int aTop) {
    TLabel* l = MakeToolControl<TLabel>(aOwner, aParent, aName, aLeft, aTop, 200, 15);
    l->SetCaption(aCaption);
    return l;
}

// Pages take their index from the order in which they join the page control, so the order of calls
// matters: the combo box's item index is used directly as a page index.
TTabSheet* MakeToolPage(TComponent* aOwner, TPageControl* aPageControl, const std::string& aName,
                        const std::string& aCaption) {
    auto* p = new TTabSheet(aOwner);
    p->SetName(aName);
    p->SetCaption(aCaption);
    p->SetPageControl(aPageControl);
    return p;
}

TToolWindow::TToolWindow(TComponent* AOwner) : TForm(AOwner) {}

// The label pointers are references to the caller's own fields, and the names come with them, so
// each window can keep its own label names while the edits are shared members.
void TToolWindow::MakeDatabasePages(int aTop, int aWidth, const std::string& aInputLabelName,
                                    TLabel*& aInputLabel, const std::string& aVectorLabelName,
                                    TLabel*& aVectorLabel) {
    // Edits span the page less a 16-pixel margin each side; the Pinecone page has two columns of them.
    const int full = aWidth - 32;
    // Three 16-pixel gaps, left, middle and right, make up the 48. For a width of 796 a column is
    // 374 wide and the right one starts at 406, so it ends at 780, the same edge as a full-width
    // edit (16 + 764).
    const int half = (aWidth - 48) / 2;
    const int right = 16 + half + 16;

    PageControlDB = MakeToolControl<TPageControl>(this, this, "PageControlDB", 0, aTop, aWidth, 130);
    PageControlDB->SetAlign(alTop);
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

// Both controls are aligned to fill their parent, so the pane takes whatever space the top-aligned
// parts leave, and the given size is only a starting value.
void TToolWindow::MakeLogPane(int aTop, int aWidth, int aHeight) {
    pnlClient = MakeToolControl<TPanel>(this, this, "pnlClient", 0, aTop, aWidth, aHeight);
    pnlClient->SetAlign(alClient);
    memoLog = MakeToolControl<TMemo>(this, pnlClient, "memoLog", 0, 0, aWidth, aHeight);
    memoLog->SetAlign(alClient);
}

// The window owns both stores. The names set here are relative, so they resolve against the
// current folder, and they hold until an edit's change handler replaces them.
void TToolWindow::MakeVectorStores() {
    DBVectorFile = new TwynAIDatabaseVectorFile(this);
    DBVectorFile->SetName("DBVectorFile");
    DBVectorFile->VectorFileOptions().InputFilename = "wynEmbeddings.wynif";
    DBVectorFile->VectorFileOptions().VectorFilename = "wynEmbeddings.wynvf";
    DBVectorPinecone = new TwynAIDatabaseVectorPinecone(this);
    DBVectorPinecone->SetName("DBVectorPinecone");
    DBVectorPinecone->PineconeOptions().Environment = "us-west4-gcp-free";
    DBVectorPinecone->PineconeOptions().LogOptions().Enabled = false;
}

// The edits must exist when this is called. The handlers use the stores without a null test, so
// MakeVectorStores has to run before the first change can arrive.
void TToolWindow::ConnectDatabaseEdits() {
    txtFileInputFilename->OnChange = [this](TObject* s) { txtFileInputFilenameChange(s); };
    txtFileVectorFilename->OnChange = [this](TObject* s) { txtFileVectorFilenameChange(s); };
    txtPineconeApiKey->OnChange = [this](TObject* s) { txtPineconeApiKeyChange(s); };
    txtPineconeEnvironment->OnChange = [this](TObject* s) { txtPineconeEnvironmentChange(s); };
    txtPineconeIndexName->OnChange = [this](TObject* s) { txtPineconeIndexNameChange(s); };
    txtPineconeProjectId->OnChange = [this](TObject* s) { txtPineconeProjectIdChange(s); };
}

// The values are matched to the structure's fields by position. Swapping two edits would still
// compile, but one setting would then be loaded and saved as the other.
TToolSettingsControls TToolWindow::SettingsControls() const {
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
    // Loading comes first, because the page below is picked from the combo box, whose item is one
    // of the settings.
    LoadToolSettings(SettingsFileName, SettingsControls());
    // With the tabs hidden the user cannot switch pages directly, so the visible page cannot drift
    // from the chosen database.
    for (int i = 0; i < PageControlDB->PageCount(); ++i)
        PageControlDB->Pages(i)->SetTabVisible(false);
    PageControlDB->SetActivePageIndex(cboDatabase->ItemIndex());
}

// A save that cannot write raises; the window's destroy handler hands that to the application's
// handler, which shows it, and the old file stays as it was.
void TToolWindow::FormDestroy(TObject*) {
    SaveToolSettings(SettingsFileName, SettingsControls());
}

void TToolWindow::txtFileInputFilenameChange(TObject*) {
    DBVectorFile->VectorFileOptions().InputFilename = txtFileInputFilename->Text();
}
void TToolWindow::txtFileVectorFilenameChange(TObject*) {
    DBVectorFile->VectorFileOptions().VectorFilename = txtFileVectorFilename->Text();
}
void TToolWindow::txtPineconeApiKeyChange(TObject*) {
    DBVectorPinecone->PineconeOptions().ApiKey = txtPineconeApiKey->Text();
}
void TToolWindow::txtPineconeEnvironmentChange(TObject*) {
    DBVectorPinecone->PineconeOptions().Environment = txtPineconeEnvironment->Text();
}
// The index name and the project id belong to PineconeIndexOptions, while the key and the
// environment go to PineconeOptions.
void TToolWindow::txtPineconeIndexNameChange(TObject*) {
    DBVectorPinecone->PineconeIndexOptions().IndexName = txtPineconeIndexName->Text();
}
void TToolWindow::txtPineconeProjectIdChange(TObject*) {
    DBVectorPinecone->PineconeIndexOptions().ProjectId = txtPineconeProjectId->Text();
}

void SetToolRetries(TwynHTTPOpenAI_Options& aOptions) {
    aOptions.RetryOptions().Enabled = true;
    aOptions.RetryOptions().Retries = 3;
    aOptions.RetryOptions().Wait = 10000;
}

void SetToolEmbeddingsDefaults(TwynAIOpenAIEmbeddings* aEmbeddings) {
    SetToolRetries(aEmbeddings->OpenAIOptions());
    aEmbeddings->EmbeddingsOptions().WaitStoringData = 0;
    aEmbeddings->EmbeddingsOptions().ChunkSize = 8192;
    // Vectors made by different models cannot be compared with each other, so a new model name
    // here means that existing stores have to be built again.
    aEmbeddings->EmbeddingsOptions().Model = "text-embedding-ada-002";
}

} // namespace wyn
