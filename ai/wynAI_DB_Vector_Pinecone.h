// The vector store kept in a Pinecone index. Between BeginAddData and EndAddData it buffers one vector
// per chunk under a numbered id (the id label followed by the store's running id, which the chunk-file
// line numbers follow); EndAddData sends the buffered vectors to the index's upsert. Only vectors go
// out: the chunk texts stay with the caller. A query sends the query vector (top 1) and returns the
// service's JSON answer as received; the caller reads the match id itself.
//
// The buffered vectors go out in slices of at most wynPineconeUpsertMaxVectors vectors and
// wynPineconeUpsertMaxBodyBytes bytes of body each, in order (a single vector larger than the byte cap
// goes alone). The first failing slice stops the upload and its error is raised, with the count of
// vectors stored and the first id not stored added to the message when the batch had several slices.
// The batch is emptied in every case, so nothing is resent by the next batch. Errors of a query are
// raised likewise (the internal client has no exception handler). Used on one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ai/wynAI_DB_Vector.h"
#include "platform/rtl/Classes.h"
#include "webapi/wynHTTP_API_Pinecone.h"

namespace wyn {

// The service's limits on one upsert request.
constexpr size_t wynPineconeUpsertMaxVectors = 100;
constexpr size_t wynPineconeUpsertMaxBodyBytes = 2 * 1024 * 1024;

class TwynAIDBVectorPineconeIndex_Options : public TPersistent {
public:
    std::string IndexName;
    std::string ProjectId;

    // Copies both from another index options object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
};

class TwynAI_Database_Vector_Pinecone : public TwynAI_Database_Vector {
public:
    explicit TwynAI_Database_Vector_Pinecone(TComponent* aOwner);
    ~TwynAI_Database_Vector_Pinecone() override;

    TwynHTTPPinecone_Options& PineconeOptions() { return *FPineconeOptions; }
    void SetPineconeOptions(const TwynHTTPPinecone_Options& Value) { FPineconeOptions->Assign(&Value); }
    TwynAIDBVectorPineconeIndex_Options& PineconeIndexOptions() { return *FPineconeIndexOptions; }
    void SetPineconeIndexOptions(const TwynAIDBVectorPineconeIndex_Options& Value) {
        FPineconeIndexOptions->Assign(&Value);
    }

    // The internal client (made on first use, no owner); every call assigns PineconeOptions to it, so
    // option changes take effect at the next request.
    TwynHTTP_API_Pinecone* GetPineconeClient();

protected:
    // Buffers an upsert with Id = FIdLabel + FId and the vector text's values; FId counts up. The
    // chunk text is not sent.
    void DoAddData(const std::string& aInput, const std::string& aVector) override;
    // The query answer as received.
    std::string DoQueryData(const std::string& aVector) override;
    // Starts a new upsert request without namespace.
    void DoBeginAddData() override;
    // Sends the buffered vectors (an empty batch sends one upsert with no vectors) and frees them.
    void DoEndAddData() override;

    TOwned<TwynHTTPPineconeVectorUpserts> FAddDataParams;
    TwynArrayOfVectorUpsert FAddDataVectors;
    TOwned<TwynHTTP_API_Pinecone> FClient;
    std::unique_ptr<TwynHTTPPinecone_Options> FPineconeOptions;
    std::unique_ptr<TwynAIDBVectorPineconeIndex_Options> FPineconeIndexOptions;
};

// The form the tools place on their windows.
class TwynAIDatabaseVectorPinecone : public TwynAI_Database_Vector_Pinecone {
public:
    using TwynAI_Database_Vector_Pinecone::TwynAI_Database_Vector_Pinecone;
};

namespace detail {
// Cuts upsert bodies of the given sizes (in bytes, in order) into slices that respect the caps for a
// body in aNamespace; returns the number of upserts in each slice. None for no sizes.
std::vector<size_t> PlanPineconeUpsertSlices(const std::vector<size_t>& aUpsertBytes,
                                             const std::string& aNamespace,
                                             size_t aMaxVectors = wynPineconeUpsertMaxVectors,
                                             size_t aMaxBodyBytes = wynPineconeUpsertMaxBodyBytes);
} // namespace detail

} // namespace wyn
