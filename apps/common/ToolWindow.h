// What both tools' main windows build the same way: controls placed by name and bounds, the database
// pages under the top panel (tabs hidden, the drop-down picks the page) with the log pane below them,
// the two vector stores with their defaults, and the settings file read at create and saved at destroy.
//
// Each window still creates its controls and components itself, in its own order, through these calls;
// only the File page's two labels are named by the window, since the two tools number them differently.
#pragma once

#include <string>
#include <vector>

#include "ai/wynAI.h"
#include "apps/common/ToolSettings.h"
#include "platform/forms/ExtCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// A control of aOwner, named, shown in aParent at the given bounds.
template <class T>
T* MakeToolControl(TComponent* aOwner, TWinControl* aParent, const std::string& aName, int aLeft, int aTop,
                   int aWidth, int aHeight) {
    T* c = new T(aOwner);
    c->SetName(aName);
    c->SetParent(aParent);
    c->SetBounds(aLeft, aTop, aWidth, aHeight);
    return c;
}

// A label of the tools' one size (200 x 15) with its caption.
TLabel* MakeToolLabel(TComponent* aOwner, TWinControl* aParent, const std::string& aName,
                      const std::string& aCaption, int aLeft, int aTop);

// A page of aPageControl with its caption.
TTabSheet* MakeToolPage(TComponent* aOwner, TPageControl* aPageControl, const std::string& aName,
                        const std::string& aCaption);

class TToolWindow : public TForm {
public:
    explicit TToolWindow(TComponent* AOwner);

    TEdit* txtAPIKey = nullptr;
    TComboBox* cboDatabase = nullptr;
    TPageControl* PageControlDB = nullptr;
    TTabSheet* tabFile = nullptr;
    TEdit* txtFileInputFilename = nullptr;
    TEdit* txtFileVectorFilename = nullptr;
    TTabSheet* tabPinecone = nullptr;
    TLabel* lblApiKey = nullptr;
    TEdit* txtPineconeApiKey = nullptr;
    TLabel* Label21 = nullptr;
    TEdit* txtPineconeEnvironment = nullptr;
    TLabel* Label8 = nullptr;
    TEdit* txtPineconeIndexName = nullptr;
    TLabel* Label9 = nullptr;
    TEdit* txtPineconeProjectId = nullptr;
    TPanel* pnlClient = nullptr;
    TMemo* memoLog = nullptr;

    TwynAIDatabaseVectorFile* DBVectorFile = nullptr;
    TwynAIDatabaseVectorPinecone* DBVectorPinecone = nullptr;

    // The settings file; the executable's name with ".ini" unless a test points it elsewhere before
    // the window's create handler runs.
    std::string SettingsFileName = ToolSettingsFileName();

    void FormDestroy(TObject* Sender);
    void txtFileInputFilenameChange(TObject* Sender);
    void txtFileVectorFilenameChange(TObject* Sender);
    void txtPineconeApiKeyChange(TObject* Sender);
    void txtPineconeEnvironmentChange(TObject* Sender);
    void txtPineconeIndexNameChange(TObject* Sender);
    void txtPineconeProjectIdChange(TObject* Sender);

    // The file that keeps the chunk texts of the Pinecone index named on the Pinecone page; see
    // PineconeChunkFileName.
    std::string PineconeChunkFile() const;
    // The files the stores read and write (the file pair and the Pinecone chunk file), as configured.
    std::vector<std::string> StoreFiles() const;

    // While frozen, the settings controls are disabled and their change handlers leave the components
    // alone, so a run reads the settings it started with; thawing enables them and copies every
    // control's current text into the components.
    void FreezeSettings();
    void ThawSettings();
    bool SettingsFrozen() const { return FSettingsFrozen; }

protected:
    // The database page control at aTop across aWidth, 130 high, with its File and Pinecone pages; the
    // File page's labels get the window's names and come back in aInputLabel and aVectorLabel.
    void MakeDatabasePages(int aTop, int aWidth, const std::string& aInputLabelName, TLabel*& aInputLabel,
                           const std::string& aVectorLabelName, TLabel*& aVectorLabel);
    // The client panel with the log memo filling it, at aTop, aWidth x aHeight.
    void MakeLogPane(int aTop, int aWidth, int aHeight);
    // The file store and the Pinecone store with the tools' defaults.
    void MakeVectorStores();
    // Routes the change handlers of the settings edits that both windows treat alike.
    void ConnectDatabaseEdits();
    // Reads the settings file into the controls and shows the page of the chosen database.
    void LoadSettingsAndShowDatabasePage();
    TToolSettingsControls SettingsControls() const;
    // Copies every settings control into the components, as their change handlers do; a window whose
    // own controls feed components (the OpenAI key) adds those.
    virtual void ApplySettings();

private:
    bool FSettingsFrozen = false;
};

// The chunk-text file of one Pinecone index: beside aInputFilename, its stem followed by ".pinecone",
// the environment, the index name and the project id (each a dot-separated part, every character
// outside letters, digits, '-' and '_' written as %XX), then its extension. So no two indexes, and no
// index and the file database, ever share a file, and none of the parts can name another folder.
std::string PineconeChunkFileName(const std::string& aInputFilename, const std::string& aEnvironment,
                                  const std::string& aIndexName, const std::string& aProjectId);

// Whether aPath names the chunk-text file of any Pinecone index for aInputFilename (what
// PineconeChunkFileName gives for some environment, index and project), compared by absolute paths.
bool IsPineconeChunkFileOf(const std::string& aPath, const std::string& aInputFilename);

// Whether aPath is aFile or one of the temporary files written beside it ("<file>.tmp..."), compared by
// absolute normalised paths.
bool IsFileOrItsTemporary(const std::string& aPath, const std::string& aFile);

// The OpenAI key is empty (or only blanks): a request would go out with an Authorization header that
// carries no key. A settings file copied from another machine brings no key along, since the keys are
// kept apart from it.
WYN_DECLARE_EXCEPTION(ENoOpenAIKey, Exception);
// Raises ENoOpenAIKey, before anything is sent, when aKey is empty or only blanks.
void CheckOpenAIKey(const std::string& aKey);

// Three retries, ten seconds apart: the tools' answer to the service's rate limits.
void SetToolRetries(TwynHTTPOpenAI_Options& aOptions);
// The retries and the chunking both tools give their embeddings component (the log stays each tool's).
void SetToolEmbeddingsDefaults(TwynAIOpenAIEmbeddings* aEmbeddings);

} // namespace wyn
