// The embeddings component: cuts a text into chunks of ChunkSize characters (UTF-16 code units; a
// boundary never cuts a character in two, so a chunk may hold one unit more), asks the OpenAI
// embeddings endpoint for one vector per chunk and hands each chunk, escaped for JSON, with the vector
// text of its first embedding to the vector store in Database. It also embeds a single query text and
// returns the store's answer for it. Everything runs on the caller's thread and blocks it for every
// request; the progress event is where a GUI caller may process its messages (it must not start a
// second run from there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/wynAI_DB_Vector.h"
#include "ai/wynAI_OpenAI.h"
#include "platform/rtl/Classes.h"
#include "webapi/wynHTTP_API_OpenAI.h"

namespace wyn {

class TwynOpenAI_Embeddings_Options : public TPersistent {
public:
    // Characters (UTF-16 code units) per chunk; a run with less than 1 raises before it starts.
    int32_t ChunkSize = 4096;
    // Milliseconds to pause after each chunk; 0 or less: no pause.
    int32_t WaitStoringData = 0;
    std::string Model = "text-Embedding-ada-002";
    // Kept and copied; the requests do not carry it.
    std::string User;

    // From another embeddings options object copies Model and User only; other sources go to
    // TPersistent.
    void Assign(const TPersistent* Source) override;
};

using TwynOpenAICreateEmbeddingsStart = std::function<void(TObject* Sender, int64_t aSize)>;
using TwynOpenAICreateEmbeddingsProgress =
    std::function<void(TObject* Sender, int64_t aPosition, bool& aContinue)>;
using TwynOpenAICreateEmbeddingsStop = std::function<void(TObject* Sender)>;
using TwynOpenAIBeforeCreateEmbedding =
    std::function<void(TObject* Sender, TwynOpenAIClass_Request_Embeddings* aRequest, bool& Accept)>;
using TwynOpenAIAfterCreateEmbedding =
    std::function<void(TObject* Sender, TwynOpenAIClass_Request_Embeddings* aRequest,
                       TwynOpenAIClass_Response_Embeddings* aResponse)>;

class TwynAI_OpenAI_Embeddings : public TwynAI_OpenAI_Base {
public:
    explicit TwynAI_OpenAI_Embeddings(TComponent* aOwner);
    ~TwynAI_OpenAI_Embeddings() override;

    TwynOpenAI_Embeddings_Options& EmbeddingsOptions() { return *FEmbeddingsOptions; }
    void SetEmbeddingsOptions(const TwynOpenAI_Embeddings_Options& Value) {
        FEmbeddingsOptions->Assign(&Value);
    }
    // Not owned; cleared when the store is destroyed.
    TwynAI_Database_Vector* Database() const { return FDatabase; }
    void SetDatabase(TwynAI_Database_Vector* Value);

    // One run over aInput: start (its length), the store's batch opened, one request and progress
    // report per chunk (the chunk's 1-based start position), then stop and the batch closed, also when
    // a request or the store fails (the first error is then raised; chunks stored before stay stored).
    void CreateEmbeddings(const std::string& aInput);
    // The same over the file's text as a text list loads it (byte-order mark recognised, else UTF-8;
    // lines joined by CR LF, one after the last line). A missing file raises EFOpenError before any
    // event.
    void CreateEmbeddingsFromFile(const std::string& aFileName);
    // Embeds aInput (sent as a JSON string whatever it holds) and returns Database's QueryData for its
    // first embedding: the nearest chunk (file store) or the query answer (Pinecone store). Empty text,
    // and no request, without Database. No event fires. aParams is not used.
    std::string GetEmbedding(const std::string& aInput, const std::string& aParams = {});

    TwynOpenAICreateEmbeddingsStart OnCreateEmbeddingsStart;
    TwynOpenAICreateEmbeddingsProgress OnCreateEmbeddingsProgress;
    TwynOpenAICreateEmbeddingsStop OnCreateEmbeddingsStop;
    // Accept false skips the chunk: no request, nothing stored.
    TwynOpenAIBeforeCreateEmbedding OnBeforeCreateEmbedding;
    TwynOpenAIAfterCreateEmbedding OnAfterCreateEmbedding;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // Database.AddData (the request's Input, the first embedding's vector text) when both are there.
    virtual void DoStoreEmbedding(TwynOpenAIClass_Request_Embeddings* aRequest,
                                  TwynOpenAIClass_Response_Embeddings* aResponse);
    virtual void DoCreateEmbeddings(const std::string& aText);
    // One chunk: escaped by EscapeJSONString, leading "{" and "[" removed, offered to
    // OnBeforeCreateEmbedding, sent, reported and stored.
    virtual void DoCreateEmbedding(const std::string& aChunk);
    virtual void DoCreateEmbeddingsStart(int64_t aSize);
    virtual void DoCreateEmbeddingsProgress(int64_t aPosition, bool& aContinue);
    virtual void DoCreateEmbeddingsStop();
    virtual void DoBeforeCreateEmbedding(TwynOpenAIClass_Request_Embeddings* aRequest, bool& Accept);
    virtual void DoAfterCreateEmbedding(TwynOpenAIClass_Request_Embeddings* aRequest,
                                        TwynOpenAIClass_Response_Embeddings* aResponse);

private:
    std::unique_ptr<TwynOpenAI_Embeddings_Options> FEmbeddingsOptions;
    TwynAI_Database_Vector* FDatabase = nullptr;
};

namespace detail {
// The end (byte offset) of the chunk of up to aUnits UTF-16 code units of aText that starts at byte
// aStart; aTaken receives the units it holds. A boundary inside a surrogate pair moves past the pair.
size_t EmbeddingChunkEnd(std::string_view aText, size_t aStart, int64_t aUnits, int64_t& aTaken);
} // namespace detail

} // namespace wyn
