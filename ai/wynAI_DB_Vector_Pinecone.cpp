/*
 * Collects a batch of vectors in memory and uploads it to a Pinecone index in slices that fit the
 * caps of one request. DoBeginAddData, DoAddData and DoEndAddData run in that order and share
 * FAddDataParams and FAddDataVectors, which the end takes over before it sends. The split is
 * planned from each vector's JSON size, then the slices go out one after another through the
 * internal client. Queries skip the buffer and go straight to that client.
 */
#include "ai/wynAI_DB_Vector_Pinecone.h"

#include "platform/rtl/SysUtils.h"
#include "webapi/wynVectorText.h"

namespace wyn {

namespace detail {

// Fills each slice greedily in input order, so the returned counts add up to the number of sizes.
// With a cap of 100 vectors, 250 small ones give 100, 100 and 50.
std::vector<size_t> PlanPineconeUpsertSlices(const std::vector<size_t>& aUpsertBytes,
                                             const std::string& aNamespace, size_t aMaxVectors,
                                             size_t aMaxBodyBytes) {
    std::vector<size_t> slices;
    size_t count = 0, bytes = 0;
    for (size_t size : aUpsertBytes) {
        // The body is measured as it would be with this upsert included, so the slice is closed
        // before a cap is passed, not after.
        const bool full = count == aMaxVectors || TwynHTTPPineconeVectorUpserts::BodySize(
                                                      bytes + size, count + 1, aNamespace) > aMaxBodyBytes;
        // A slice never starts empty: an upsert too large on its own goes alone.
        if (count > 0 && full) {
            slices.push_back(count);
            count = 0;
            bytes = 0;
        }
        ++count;
        bytes += size;
    }
    // The loop records a slice only when the next upsert does not fit, so the last one is still
    // open here.
    if (count > 0) slices.push_back(count);
    return slices;
}

} // namespace detail

void TwynAIDBVectorPineconeIndex_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynAIDBVectorPineconeIndex_Options*>(Source)) {
        IndexName = src->IndexName;
        ProjectId = src->ProjectId;
        return;
    }
    TPersistent::Assign(Source);
}

TwynAI_Database_Vector_Pinecone::TwynAI_Database_Vector_Pinecone(TComponent* aOwner)
    : TwynAI_Database_Vector(aOwner), FPineconeOptions(std::make_unique<TwynHTTPPinecone_Options>()),
      FPineconeIndexOptions(std::make_unique<TwynAIDBVectorPineconeIndex_Options>()) {}

TwynAI_Database_Vector_Pinecone::~TwynAI_Database_Vector_Pinecone() = default;

TwynHTTP_API_Pinecone* TwynAI_Database_Vector_Pinecone::GetPineconeClient() {
    if (!FClient) FClient.reset(new TwynHTTP_API_Pinecone(nullptr));
    FClient->SetPineconeOptions(*FPineconeOptions);
    return FClient.get();
}

void TwynAI_Database_Vector_Pinecone::DoBeginAddData() {
    TwynAI_Database_Vector::DoBeginAddData();
    FAddDataParams.reset(new TwynHTTPPineconeVectorUpserts());
}

void TwynAI_Database_Vector_Pinecone::DoAddData(const std::string& /*aInput*/, const std::string& aVector) {
    TOwned<TwynHTTPPineconeVectorUpsert> upsert(new TwynHTTPPineconeVectorUpsert());
    upsert->SetId(FIdLabel + IntToStr(FId));
    upsert->SetValues(VectorTextToDoubles(aVector));
    // A vector text that raises while it is parsed never gets here, so the buffer and FId stay as
    // they were.
    FAddDataVectors.push_back(std::move(upsert));
    ++FId;
}

void TwynAI_Database_Vector_Pinecone::DoEndAddData() {
    TwynAI_Database_Vector::DoEndAddData();
    // The batch leaves the store before anything is sent: whatever happens, it is not sent again.
    TOwned<TwynHTTPPineconeVectorUpserts> params = std::move(FAddDataParams);
    TwynArrayOfVectorUpsert vectors = std::move(FAddDataVectors);
    // A moved-from vector has no guaranteed content; the clear makes sure the next batch starts
    // empty.
    FAddDataVectors.clear();
    // The move above leaves FAddDataParams null until the next DoBeginAddData, so an end without a
    // begin needs its own object.
    if (!params) params.reset(new TwynHTTPPineconeVectorUpserts());
    params->Clear();

    const std::string& indexName = FPineconeIndexOptions->IndexName;
    const std::string& projectId = FPineconeIndexOptions->ProjectId;
    TwynHTTP_API_Pinecone* client = GetPineconeClient();
    if (vectors.empty()) {
        client->VectorsUpsert(indexName, projectId, *params);
        return;
    }

    std::vector<size_t> sizes;
    sizes.reserve(vectors.size());
    for (const auto& v : vectors)
        sizes.push_back(v->AsJSON().size());
    const std::vector<size_t> slices = detail::PlanPineconeUpsertSlices(sizes, params->Namespace());

    size_t next = 0;
    for (size_t count : slices) {
        // Taken before the loop below moves the vectors out, since vectors[next] is null by the
        // time a failure is reported.
        const std::string firstId = vectors[next]->Id();
        params->Clear();
        for (size_t i = 0; i < count; ++i)
            params->AddVector(std::move(vectors[next + i]));
        try {
            client->VectorsUpsert(indexName, projectId, *params);
        } catch (Exception& e) {
            // next grows only after a slice succeeds. If the second slice of 100, 100 and 50
            // fails, the message says 100 of 250 stored.
            if (slices.size() > 1)
                e.SetMessage(e.Message() + Format(". Stored %d of %d vectors; not stored from id %s on",
                                                  {int64_t(next), int64_t(vectors.size()), firstId}));
            // Rethrows the caught object itself, so its type and the extended message both reach
            // the caller.
            throw;
        }
        next += count;
    }
}

std::string TwynAI_Database_Vector_Pinecone::DoQueryData(const std::string& aVector) {
    TwynHTTPPineconeVectorQuery query;
    query.SetVector(VectorTextToDoubles(aVector));
    return GetPineconeClient()->VectorsQuery(FPineconeIndexOptions->IndexName,
                                             FPineconeIndexOptions->ProjectId, query);
}

} // namespace wyn
