// The abstract vector store that the embeddings component fills and queries: a batch of chunks with
// their vector texts (begin, add, end), and a query that maps a vector text to the stored text nearest
// to it. All calls run on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/wynBase_Classes.h"

namespace wyn {

// Told when a batch begins; the handler may set the batch's first id and the prefix of its ids.
using TwynAIOnBeginAddData = std::function<void(TObject* Sender, int64_t& aIdFirst, std::string& aIdLabel)>;

class TwynAI_Database_Vector : public TwynComponent_Base {
public:
    explicit TwynAI_Database_Vector(TComponent* aOwner);

    // Fires OnBeginAddData with the store's first id and id label (what the handler leaves there
    // becomes the store's), then opens the batch.
    void BeginAddData();
    void EndAddData();
    // aInput: the chunk text; aVector: its vector text.
    void AddData(const std::string& aInput, const std::string& aVector);
    // The stored text judged nearest to aVector, or empty text.
    std::string QueryData(const std::string& aVector);

    TwynAIOnBeginAddData OnBeginAddData;

protected:
    virtual void DoAddData(const std::string& aInput, const std::string& aVector) = 0;
    virtual std::string DoQueryData(const std::string& aVector) = 0;
    virtual void DoBeginAddData() {}
    virtual void DoEndAddData() {}
    virtual void DoOnBeginAddData(int64_t& aIdFirst, std::string& aIdLabel);

    // First id of a batch and the prefix of its ids (the Pinecone store names its vectors with them).
    int64_t FId = 0;
    std::string FIdLabel;
};

} // namespace wyn
