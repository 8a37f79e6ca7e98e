/*
 * Splits a text into chunks, requests a vector for each and stores the pairs; a second path embeds
 * one query and returns what the store finds for it. CreateEmbeddings and CreateEmbeddingsFromFile
 * both end in DoCreateEmbeddings, which opens the store's batch, passes the chunks in order to
 * DoCreateEmbedding and closes the batch again. An exception inside the loop is held back until
 * the closing steps have run. GetEmbedding takes its model name from the same options as a run,
 * because query and stored vectors are comparable only when one model made both.
 */
#include "ai/wynAI_OpenAI_Embeddings.h"

#include <chrono>
#include <exception>
#include <thread>

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

void TwynOpenAI_Embeddings_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynOpenAI_Embeddings_Options*>(Source)) {
        Model = src->Model;
        User = src->User;
        return;
    }
    TPersistent::Assign(Source);
}

TwynAI_OpenAI_Embeddings::TwynAI_OpenAI_Embeddings(TComponent* aOwner)
    : TwynAI_OpenAI_Base(aOwner), FEmbeddingsOptions(std::make_unique<TwynOpenAI_Embeddings_Options>()) {}

TwynAI_OpenAI_Embeddings::~TwynAI_OpenAI_Embeddings() = default;

// FreeNotification makes the store's destruction arrive in Notification, which clears FDatabase;
// the old store is unsubscribed first so that it no longer reports to this component.
void TwynAI_OpenAI_Embeddings::SetDatabase(TwynAI_Database_Vector* Value) {
    if (FDatabase && FDatabase != Value) RemoveFreeNotification(FDatabase);
    FDatabase = Value;
    if (Value) Value->FreeNotification(this);
}

void TwynAI_OpenAI_Embeddings::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent && AComponent == FDatabase) FDatabase = nullptr;
    TwynAI_OpenAI_Base::Notification(AComponent, Operation);
}

void TwynAI_OpenAI_Embeddings::CreateEmbeddings(const std::string& aInput) {
    DoCreateEmbeddings(aInput);
}

void TwynAI_OpenAI_Embeddings::CreateEmbeddingsFromFile(const std::string& aFileName) {
    TStringList lines;
    lines.LoadFromFile(aFileName);
    DoCreateEmbeddings(lines.Text());
}

std::string TwynAI_OpenAI_Embeddings::GetEmbedding(const std::string& aInput,
                                                   const std::string& /*aParams*/) {
    if (!FDatabase) return {};
    TOwned<TwynOpenAIClass_Request_Embeddings> request(new TwynOpenAIClass_Request_Embeddings());
    request->SetModel(FEmbeddingsOptions->Model);
    // The question is outside input: it must reach the service as a string, never as JSON structure.
    request->SetInput(detail::JSONStringContent(aInput));
    TOwned<TwynOpenAIClass_Response_Embeddings> response = GetOpenAIClient()->CreateEmbeddings(*request);
    if (response->Data().empty()) return {};
    return FDatabase->QueryData(response->Data().front()->EmbeddingAsString());
}

namespace detail {

// Each character is decoded whole and counted before the limit is tested again, so the last one
// may overshoot. With aUnits 4 and the text abc, U+1F600, d, the loop takes 3 units, then 2 for
// the pair, and stops with aTaken 5 and the end at byte 7.
size_t EmbeddingChunkEnd(std::string_view aText, size_t aStart, int64_t aUnits, int64_t& aTaken) {
    size_t end = aStart;
    aTaken = 0;
    // Invalid bytes count as one unit each, as Utf16Length counts them.
    while (end < aText.size() && aTaken < aUnits)
        aTaken += DecodeUtf8(aText, end) >= 0x10000 ? 2 : 1;
    return end;
}

} // namespace detail

void TwynAI_OpenAI_Embeddings::DoCreateEmbeddings(const std::string& aText) {
    // Read once, so a handler that changes ChunkSize affects the next run only; WaitStoringData is
    // read again after each chunk.
    const int64_t chunkSize = FEmbeddingsOptions->ChunkSize;
    // A size below 1 would never advance through the text.
    if (chunkSize < 1) throw Exception(Format("Invalid ChunkSize %d: it must be at least 1.", {chunkSize}));

    // Outside the try: an exception from a start handler goes straight to the caller, before a
    // batch is open and with no stop event.
    DoCreateEmbeddingsStart(int64_t(Utf16Length(aText)));
    std::exception_ptr failure;
    bool batchOpen = false;
    try {
        if (FDatabase) {
            FDatabase->BeginAddData();
            // Set only after BeginAddData returns, so a batch that failed to open is not closed.
            batchOpen = true;
        }
        // Counts UTF-16 units from 1 for the progress event, while start is a byte offset from 0.
        // Plain ASCII in chunks of 4096 reports 1, 4097, 8193.
        int64_t position = 1;
        size_t start = 0;
        while (start < aText.size()) {
            int64_t units = 0;
            size_t end = detail::EmbeddingChunkEnd(aText, start, chunkSize, units);
            DoCreateEmbedding(aText.substr(start, end - start));
            bool proceed = true;
            DoCreateEmbeddingsProgress(position, proceed);
            // The chunk just handled stays stored; only the later ones are dropped, and the
            // closing steps still run.
            if (!proceed) break;
            position += units;
            start = end;
            int32_t wait = FEmbeddingsOptions->WaitStoringData;
            if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The run always ends with the stop event and the end of the batch; the first error wins.
    auto finish = [&failure](auto step) {
        try {
            step();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    finish([this] { DoCreateEmbeddingsStop(); });
    if (batchOpen)
        finish([this] {
            // Tested again because the stop handler, which runs first, may have detached or
            // destroyed the store.
            if (FDatabase) FDatabase->EndAddData();
        });
    if (failure) std::rethrow_exception(failure);
}

void TwynAI_OpenAI_Embeddings::DoCreateEmbedding(const std::string& aChunk) {
    TOwned<TwynOpenAIClass_Request_Embeddings> request(new TwynOpenAIClass_Request_Embeddings());
    request->SetModel(FEmbeddingsOptions->Model);
    std::string input = EscapeJSONString(aChunk);
    // The request document would write a value that begins with either as embedded JSON.
    size_t strip = 0;
    // Only the front is cut: a chunk [[1] intro goes out, and is stored, as 1] intro.
    while (strip < input.size() && (input[strip] == '{' || input[strip] == '['))
        ++strip;
    request->SetInput(input.substr(strip));

    bool accept = true;
    // The handler gets the request itself and may change it. DoStoreEmbedding reads Input from the
    // same object, so a change made here reaches both the service and the store.
    DoBeforeCreateEmbedding(request.get(), accept);
    if (!accept) return;
    TOwned<TwynOpenAIClass_Response_Embeddings> response = GetOpenAIClient()->CreateEmbeddings(*request);
    DoAfterCreateEmbedding(request.get(), response.get());
    DoStoreEmbedding(request.get(), response.get());
}

void TwynAI_OpenAI_Embeddings::DoStoreEmbedding(TwynOpenAIClass_Request_Embeddings* aRequest,
                                                TwynOpenAIClass_Response_Embeddings* aResponse) {
    if (!FDatabase || !aResponse || aResponse->Data().empty()) return;
    FDatabase->AddData(aRequest->Input(), aResponse->Data().front()->EmbeddingAsString());
}

void TwynAI_OpenAI_Embeddings::DoCreateEmbeddingsStart(int64_t aSize) {
    if (OnCreateEmbeddingsStart) OnCreateEmbeddingsStart(this, aSize);
}

void TwynAI_OpenAI_Embeddings::DoCreateEmbeddingsProgress(int64_t aPosition, bool& aContinue) {
    if (OnCreateEmbeddingsProgress) OnCreateEmbeddingsProgress(this, aPosition, aContinue);
}

void TwynAI_OpenAI_Embeddings::DoCreateEmbeddingsStop() {
    if (OnCreateEmbeddingsStop) OnCreateEmbeddingsStop(this);
}

void TwynAI_OpenAI_Embeddings::DoBeforeCreateEmbedding(TwynOpenAIClass_Request_Embeddings* aRequest,
                                                       bool& Accept) {
    if (OnBeforeCreateEmbedding) OnBeforeCreateEmbedding(this, aRequest, Accept);
}

void TwynAI_OpenAI_Embeddings::DoAfterCreateEmbedding(TwynOpenAIClass_Request_Embeddings* aRequest,
                                                      TwynOpenAIClass_Response_Embeddings* aResponse) {
    if (OnAfterCreateEmbedding) OnAfterCreateEmbedding(this, aRequest, aResponse);
}

} // namespace wyn
