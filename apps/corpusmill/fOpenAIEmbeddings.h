// corpusmill's main window: the OpenAI key, the database kind and its settings, and the two buttons
// that turn a text file, or every file of a folder, into stored embeddings.
//
// A run blocks the window during each request and lets it process its messages between chunks. While a
// run is going, both run buttons and every settings control are disabled, the settings the run started
// with stay in force, and a close of the window waits until the run has ended, so nothing the run uses
// is changed, reused or destroyed under it.
//
// A file run refuses a file that is not text (it holds NUL bytes) or holds nothing; a folder run skips
// such files with a line in the log pane, and never takes the stores' own files or the HTTP log. Both
// runs store into the database the window shows, and neither starts with an empty OpenAI key.
//
// With "Pinecone" the chunk texts stay local: each chunk sent to the index is also appended, as the file
// store writes it, to the index's own chunk-text file (PineconeChunkFile), and a batch's first vector id
// is that file's line count when the batch begins, so line i of the file is the chunk of vector id i
// across runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ai/wynAI.h"
#include "apps/common/ToolWindow.h"
#include "platform/forms/ExtCtrls.h"
#include "platform/forms/StdCtrls.h"

namespace wyn {

// The settings edits, the database pages, the log pane and the two stores come from TToolWindow.
class TFRMOpenAIEmbeddings : public TToolWindow {
public:
    explicit TFRMOpenAIEmbeddings(TComponent* AOwner);

    TPanel* pnlTop;
    TLabel* Label1;
    TButton* btnCreateEmbeddingsFromFile;
    TButton* btnCreateEmbeddingsFromDirectory;
    TLabel* Label4;
    TProgressBar* ProgressBar1;
    TLabel* Label2;
    TLabel* Label3;

    TwynAIOpenAIEmbeddings* Embeddings;

    void FormCreate(TObject* Sender);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void cboDatabaseChange(TObject* Sender);
    void btnCreateEmbeddingsFromFileClick(TObject* Sender);
    void btnCreateEmbeddingsFromDirectoryClick(TObject* Sender);
    void EmbeddingsCreateEmbeddingsStart(TObject* Sender, int64_t aSize);
    void wynAIOpenAIEmbeddings1CreateEmbeddingsProgress(TObject* Sender, int64_t aPosition, bool& aContinue);
    void EmbeddingsCreateEmbeddingsStop(TObject* Sender);
    void EmbeddingsAfterCreateEmbedding(TObject* Sender, TwynOpenAIClass_Request_Embeddings* aRequest,
                                        TwynOpenAIClass_Response_Embeddings* aResponse);
    void DBVectorPineconeBeginAddData(TObject* Sender, int64_t& aIdFirst, std::string& aIdLabel);
    void txtAPIKeyChange(TObject* Sender);

    // True while a run (one file, or a folder's files) is going.
    bool Running() const { return FRunning; }

private:
    // Points the embeddings component at the store the window shows ("Pinecone": the index; anything
    // else: the file pair), as every run begins.
    void SelectDatabase();
    // Runs aRun with the run buttons disabled; its error goes to the application's handler; a close
    // asked for meanwhile follows afterwards.
    void RunGuarded(const std::function<void()>& aRun);
    void ApplySettings() override;

    bool FRunning = false;
    bool FClosePending = false;
    // The chunk-text file of the running Pinecone batch, fixed when the batch begins.
    std::string FChunkFileName;
};

// The files a folder run embeds, in the order the file system lists them: plain files only (no
// folders, no hidden files, nothing that is not a regular file), and none of aExclude or their
// temporary files (IsFileOrItsTemporary).
std::vector<std::string> EmbeddingsFolderFiles(const std::string& aFolder,
                                               const std::vector<std::string>& aExclude = {});

// What a file gives a run: its text as the embeddings component loads it (a byte-order mark picks the
// encoding, else UTF-8), or why it gives none.
enum class TEmbeddingsFileKind { Text, NotText, Empty };
TEmbeddingsFileKind LoadEmbeddingsFile(const std::string& aFileName, std::string& aText);

// Lines of a chunk-text file as a text list reads them; 0 when the file does not exist.
int64_t ChunkFileLineCount(const std::string& aFileName);

// Appends one chunk line as the file store writes it (TAB, LF and CR removed, ended by CR LF), first
// ending a last line that has no line break. Raises the platform's file errors.
void AppendChunkFileLine(const std::string& aFileName, const std::string& aChunk);

} // namespace wyn
