// The Pinecone vector store against the fake service: what each batch sends (ids as the store numbers
// them, golden bodies), the query and its answer, option changes, and the upload in slices (caps kept,
// order kept, a failed slice raised and nothing dropped without a word).
#include <gtest/gtest.h>

#include "ai/wynAI_DB_Vector_Pinecone.h"
#include "platform/net/IdHTTP.h"
#include "support/FakeServiceSuite.h"
#include "support/JsonValue.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"
#include "webapi/wynVectorText.h"

using namespace wyn;
using wyn::test::FakeRequest;
using wyn::test::FakeServices;
using wyn::test::JsonValue;
using wyn::test::ScopedEnv;

// The plan returns the number of upserts in each slice, in order, so Expected adds up to the
// length of Sizes. An upsert that exceeds the byte cap by itself is still given a slice instead of
// being dropped: sizes 10, 500, 10 under a cap of 60 give 1, 1, 1.
TEST(PineconeUpsertSlices, PlanKeepsBothCapsAndNeverMakesAnEmptySlice) {
    struct Case {
        const char* Name;
        std::vector<size_t> Sizes;
        size_t MaxVectors, MaxBytes;
        std::vector<size_t> Expected;
    };
    // The frame of a body without namespace is 15 bytes plus one comma between upserts.
    const Case cases[] = {
        {"nothing", {}, 100, 1000, {}},
        {"count cap", std::vector<size_t>(250, 10), 100, 1 << 20, {100, 100, 50}},
        {"exactly the count cap", std::vector<size_t>(100, 10), 100, 1 << 20, {100}},
        {"byte cap: 3 x 10 + 2 commas + 15 = 47 fits 47", std::vector<size_t>(7, 10), 100, 47, {3, 3, 1}},
        {"byte cap: 46 takes two", std::vector<size_t>(5, 10), 100, 46, {2, 2, 1}},
        {"an oversized upsert goes alone", {10, 500, 10}, 100, 60, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(detail::PlanPineconeUpsertSlices(c.Sizes, "", c.MaxVectors, c.MaxBytes), c.Expected);
    }
    // The namespace counts against the byte cap: ,"namespace": "ns" is 18 bytes.
    EXPECT_EQ(detail::PlanPineconeUpsertSlices({10, 10}, "ns", 100, 15 + 21 + 18), (std::vector<size_t>{2}));
    // Two upserts of 10 and their comma make 21, so one body needs 15 + 21 + 18 = 54 bytes. This
    // cap of 53 is one short, which splits the pair.
    EXPECT_EQ(detail::PlanPineconeUpsertSlices({10, 10}, "ns", 100, 15 + 21 + 17),
              (std::vector<size_t>{1, 1}));
}

namespace {

// Drives a store through whole batches and queries, then checks the requests that the fake logged.
// Store is rebuilt for each test, so numbering restarts at 0 even though the fake outlives the
// test.
class PineconeStore : public wyn::test::FakeServiceSuite {
protected:
    void SetUp() override {
        FakeServiceSuite::SetUp();
        // The fake keeps vectors for the whole suite: start each test from an empty index.
        TOwned<TwynHTTP_API_Pinecone> c(new TwynHTTP_API_Pinecone(nullptr));
        c->PineconeOptions().ApiKey = "k";
        TwynHTTPPineconeVectorDelete all;
        all.SetDeleteAll(true);
        c->VectorsDelete("idx", "p1", all);
        // Drops the delete-all request from the log. Tests that count all requests, such as the
        // one expecting exactly two queries, would otherwise see it too.
        Fake->ClearRequests();
        Store.reset(new TwynAI_Database_Vector_Pinecone(nullptr));
        Store->PineconeOptions().ApiKey = "store-key";
        Store->PineconeIndexOptions().IndexName = "idx";
        Store->PineconeIndexOptions().ProjectId = "p1";
    }
    // Runs one complete batch with the same chunk text for each vector. An error from EndAddData
    // passes through to the caller, which the error tests rely on.
    void Batch(const std::vector<std::string>& vectors) {
        Store->BeginAddData();
        for (const std::string& v : vectors)
            Store->AddData("chunk text", v);
        Store->EndAddData();
    }
    std::vector<FakeRequest> Upserts() { return RequestsTo("/vectors/upsert"); }
    // Returns the ids in the order the body lists them, so comparing them checks numbering and
    // order together.
    static std::vector<std::string> Ids(const FakeRequest& r) {
        std::vector<std::string> ids;
        const JsonValue body = JsonValue::Parse(r.Body);
        for (const JsonValue& v : body["vectors"].Items())
            ids.push_back(v["id"].Text());
        return ids;
    }
    // Asks the fake through a separate client, leaving the client inside Store untouched. The
    // count comes back as text, hence the comparisons with "5" or "250". This request is logged as
    // well, but Upserts filters by path and does not pick it up.
    std::string StoredCount() {
        TOwned<TwynHTTP_API_Pinecone> c(new TwynHTTP_API_Pinecone(nullptr));
        c->PineconeOptions().ApiKey = "k";
        return JsonValue::Parse(c->VectorsDescribeIndexStats("idx", "p1", nullptr))["totalVectorCount"]
            .Text();
    }

    // Initialised while the fixture is constructed, before SetUp runs, so Fake must already exist
    // by then. Declared ahead of Store, it is also destroyed after it, and the variable stays set
    // for the store's whole life.
    ScopedEnv FIndex{"PINECONE_INDEX_URL", Fake->BaseURL()};
    TOwned<TwynAI_Database_Vector_Pinecone> Store;
};

} // namespace

// The golden body also fixes that vector text is sent as it was given: 3.2E-6 is not reformatted.
TEST_F(PineconeStore, ABatchSendsOneUpsertWithNumberedIdsAndTheNextBatchContinues) {
    Batch({"[0.5,-0.25,0]", "[1,0,0]", "[3.2E-6,1,2]"});
    auto ups = Upserts();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].Body, R"({"vectors": [{"id":"0","values":[0.5,-0.25,0]},{"id":"1","values":[1,0,0]},)"
                           R"({"id":"2","values":[3.2E-6,1,2]}]})");
    EXPECT_EQ(ups[0].Header("Api-Key"), "store-key");
    EXPECT_EQ(ups[0].Body.find("chunk text"), std::string::npos) << "chunk texts stay local";

    // Clears only the request log, not the stored vectors: the first batch used ids 0 to 2, this
    // one takes 3 and 4, and the count ends at 3 + 2 = 5.
    Fake->ClearRequests();
    Batch({"[0,1,0]", "[0,0,1]"});
    ups = Upserts();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(Ids(ups[0]), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(StoredCount(), "5");
}

// The handler changes the store's values through its reference parameters. Each id is the label
// followed by the running number, so a start of 100 gives doc-100 and doc-101.
TEST_F(PineconeStore, TheBeginHandlerSetsTheFirstIdAndTheLabel) {
    Store->OnBeginAddData = [](TObject*, int64_t& aIdFirst, std::string& aIdLabel) {
        aIdFirst = 100;
        aIdLabel = "doc-";
    };
    Batch({"[1]", "[2]"});
    auto ups = Upserts();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(Ids(ups[0]), (std::vector<std::string>{"doc-100", "doc-101"}));
}

// The slice plan for no upserts is empty, yet the store still sends one request with an empty
// list.
TEST_F(PineconeStore, ABatchWithoutChunksSendsOneEmptyUpsert) {
    Batch({});
    auto ups = Upserts();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].Body, R"({"vectors": []})");
}

TEST_F(PineconeStore, AQuerySendsTopOneAndTheVectorAndReturnsTheAnswerUnchanged) {
    Batch({"[1,0,0]", "[0,1,0]", "[0,0,1]"});
    Fake->ClearRequests();
    JsonValue answer = JsonValue::Parse(Store->QueryData("[0.1,0.2,0.9]"));
    ASSERT_EQ(answer["matches"].Size(), 1u);
    // The query lies closest to the third vector, [0,0,1], with products 0.1, 0.2 and 0.9, and the
    // third vector has id 2.
    EXPECT_EQ(answer["matches"][0]["id"].Text(), "2");
    auto reqs = Fake->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Path, "/query");
    EXPECT_EQ(reqs[0].Body, R"({"topK":1,"vector":[0.1,0.2,0.9]})");

    // Whatever the service answers comes back byte for byte.
    Fake->Program(R"([{"path": "/query", "status": 200, "count": 1,
                       "body": {"matches": [{"id": "7", "score": 0.5}], "namespace": "x\u00e9"}}])");
    EXPECT_EQ(Store->QueryData("[1]"), R"({"matches": [{"id": "7", "score": 0.5}], "namespace": "x\u00e9"})");
}

TEST_F(PineconeStore, OptionChangesTakeEffectAtTheNextRequest) {
    Store->QueryData("[1]");
    Store->PineconeOptions().ApiKey = "second-key";
    Store->QueryData("[1]");
    auto reqs = Fake->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Api-Key"), "store-key");
    EXPECT_EQ(reqs[1].Header("Api-Key"), "second-key");
    EXPECT_EQ(Store->GetPineconeClient()->PineconeOptions().ApiKey, "second-key");
    // The key changed between requests while the client object stayed the same, so a pointer from
    // GetPineconeClient remains usable after an option change.
    EXPECT_EQ(Store->GetPineconeClient(), Store->GetPineconeClient()) << "one internal client";
}

TEST_F(PineconeStore, ManyVectorsGoInSlicesOfAtMostAHundred) {
    std::vector<std::string> vectors;
    for (int i = 0; i < 250; ++i)
        vectors.push_back("[" + std::to_string(i) + ",1]");
    Batch(vectors);
    auto ups = Upserts();
    ASSERT_EQ(ups.size(), 3u);
    std::vector<std::string> all;
    for (const FakeRequest& r : ups) {
        auto ids = Ids(r);
        EXPECT_LE(ids.size(), wynPineconeUpsertMaxVectors);
        all.insert(all.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(Ids(ups[0]).size(), 100u);
    EXPECT_EQ(Ids(ups[2]).size(), 50u);
    ASSERT_EQ(all.size(), 250u);
    // The ids were joined in request order, so a gap, a duplicate or a swap at a slice border (99
    // to 100, 199 to 200) fails here.
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], std::to_string(i));
    EXPECT_EQ(StoredCount(), "250");
}

TEST_F(PineconeStore, LargeEmbeddingsGoInSlicesOfAtMostTwoMegabytes) {
    // 1536 values of 15 significant digits: about 28 kB a vector, so the byte cap bites before 100.
    TwynArrayOfDouble values(1536);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = -0.123456789012345 + double(i) * 1e-7;
    const std::string vector = DoublesToVectorText(values);
    Batch(std::vector<std::string>(160, vector));
    auto ups = Upserts();
    // The count cap alone would cut 160 vectors into two slices, 100 and 60. At about 28 kB each
    // they total roughly 4.5 MB, which needs at least three bodies of two megabytes.
    ASSERT_GE(ups.size(), 3u);
    size_t total = 0;
    for (size_t i = 0; i < ups.size(); ++i) {
        EXPECT_LE(ups[i].Body.size(), wynPineconeUpsertMaxBodyBytes);
        const size_t n = Ids(ups[i]).size();
        // Strictly below the count cap, which shows that size and not number ended the slice.
        EXPECT_LT(n, wynPineconeUpsertMaxVectors);
        total += n;
    }
    EXPECT_EQ(total, 160u);
    EXPECT_EQ(StoredCount(), "160");
}

TEST_F(PineconeStore, AFailedSliceIsRaisedWithWhatWasStoredAndTheBatchIsEmptied) {
    // Skipping one match lets the first slice of 100 through and fails the second, so the third
    // slice of 50 must never be sent.
    Fake->Program(R"([{"path": "/vectors/upsert", "skip": 1, "count": 1, "status": 500,
                       "body": {"code": 13, "message": "internal error"}}])");
    std::vector<std::string> vectors(250, "[1,2]");
    Store->BeginAddData();
    for (const std::string& v : vectors)
        Store->AddData("c", v);
    try {
        Store->EndAddData();
        ADD_FAILURE() << "no error";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 500);
        EXPECT_NE(e.Message().find("internal error"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("Stored 100 of 250 vectors; not stored from id 100 on"), std::string::npos)
            << e.Message();
    }
    EXPECT_EQ(Upserts().size(), 2u) << "no slice after the failed one";
    EXPECT_EQ(StoredCount(), "100");

    // The failed batch is gone: the next batch sends only its own vectors, numbered on.
    Fake->ClearRequests();
    // Ids 100 to 249 were used up by the failed batch although they were not stored. Numbering
    // goes on at 250 and does not reuse them.
    Batch({"[3,4]"});
    auto ups = Upserts();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(Ids(ups[0]), (std::vector<std::string>{"250"}));
}

// With one slice there is no partial result to report, so the message must end with the service's
// answer and carry no stored count after it.
TEST_F(PineconeStore, ASingleSliceErrorIsRaisedUnchanged) {
    Fake->Program(R"([{"path": "/vectors/upsert", "count": 1, "status": 400,
                       "body": {"code": 3, "message": "bad vector"}}])");
    try {
        Batch({"[1]"});
        ADD_FAILURE() << "no error";
    } catch (const EIdHTTPProtocolException& e) {
        const std::string tail = R"(. {"code": 3, "message": "bad vector"})";
        // Checked first because the subtraction below is unsigned: a shorter message would wrap
        // around and make substr throw.
        ASSERT_GE(e.Message().size(), tail.size());
        EXPECT_EQ(e.Message().substr(e.Message().size() - tail.size()), tail);
    }
}

TEST_F(PineconeStore, AQueryErrorIsRaised) {
    Fake->Program(R"([{"path": "/query", "count": 1, "status": 503, "body": {"message": "down"}}])");
    EXPECT_THROW(Store->QueryData("[1]"), EIdHTTPProtocolException);
}

// Runs without the fixture, so its index URL is not in force and the options have to supply the
// host. The dotted index name must raise on both paths, the batch end and the query.
TEST(PineconeStoreHosts, ABadIndexNameFailsTheBatchAndEmptiesIt) {
    ScopedEnv i("PINECONE_INDEX_URL", std::nullopt);
    TOwned<TwynAI_Database_Vector_Pinecone> store(new TwynAI_Database_Vector_Pinecone(nullptr));
    store->PineconeIndexOptions().IndexName = "idx.evil.example";
    store->PineconeIndexOptions().ProjectId = "p1";
    store->BeginAddData();
    store->AddData("a", "[1]");
    EXPECT_THROW(store->EndAddData(), Exception);
    EXPECT_THROW(store->QueryData("[1]"), Exception);
}

// The store is created here as TwynAIDatabaseVectorPinecone, not under the name used by the tests
// above, so this also keeps that spelling compiling. The defaults are compared as literals and
// must be updated here when they change.
TEST(PineconeStoreOptions, IndexOptionsAssignAndTheStoreStartsAtZero) {
    TwynAIDBVectorPineconeIndex_Options a, b;
    a.IndexName = "n";
    a.ProjectId = "p";
    b.Assign(&a);
    EXPECT_EQ(b.IndexName, "n");
    EXPECT_EQ(b.ProjectId, "p");
    TOwned<TwynAIDatabaseVectorPinecone> store(new TwynAIDatabaseVectorPinecone(nullptr));
    EXPECT_EQ(store->Version(), "2023.6.0");
    EXPECT_EQ(store->PineconeOptions().Environment, "us-west4-gcp-free");
    EXPECT_FALSE(store->PineconeOptions().LogOptions().Enabled);
}
