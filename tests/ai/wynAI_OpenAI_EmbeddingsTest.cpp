// The embeddings component against the fake OpenAI and Pinecone services: where chunks begin and what
// goes on the wire for them, what the store receives, the order of the events and of the store's
// batch (also when a request fails or a handler stops the run), and the query road of GetEmbedding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai/wynAI.h"
#include "ai/wynAI_OpenAI_Embeddings.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "support/FakeServiceSuite.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {

using Log = std::vector<std::string>;

// A store that writes its batch protocol into the shared log and can be made to fail on an add.
class LoggingStore : public TwynAI_Database_Vector {
public:
    // The log is held by reference, so it must outlive the store. The fixture hands in its own
    // Events, which puts the store's entries and the component's events into one sequence.
    LoggingStore(Log& aLog) : TwynAI_Database_Vector(nullptr), FLog(aLog) {}
    std::vector<std::string> Inputs;
    std::vector<std::string> Vectors;
    bool FailOnAdd = false;

protected:
    // The add is logged before the failure is raised, so a refused add still shows in the log,
    // while Inputs and Vectors hold just the adds that went through.
    void DoAddData(const std::string& aInput, const std::string& aVector) override {
        FLog.push_back("add " + aInput);
        if (FailOnAdd) throw EWriteError("store is full");
        Inputs.push_back(aInput);
        Vectors.push_back(aVector);
    }
    // The answer tells no more than how many numbers the query vector held. A result of "nearest
    // to 1536 values" therefore proves that a whole vector reached the store and that the store's
    // answer came back to the caller.
    std::string DoQueryData(const std::string& aVector) override {
        FLog.push_back("query");
        return "nearest to " + std::to_string(VectorTextToDoubles(aVector).size()) + " values";
    }
    void DoBeginAddData() override { FLog.push_back("begin"); }
    void DoEndAddData() override { FLog.push_back("end"); }

private:
    Log& FLog;
};

class OpenAIEmbeddings : public test::FakeServiceSuite {
protected:
    // The base set-up has to run first, because the three URLs are read from Fake.
    static void SetUpTestSuite() {
        FakeServiceSuite::SetUpTestSuite();
        setenv("OPENAI_BASE_URL", Fake->OpenAIBaseURL().c_str(), 1);
        setenv("PINECONE_CONTROLLER_URL", Fake->BaseURL().c_str(), 1);
        setenv("PINECONE_INDEX_URL", Fake->BaseURL().c_str(), 1);
    }

    // Every handler writes to Events, so one comparison of that log checks the order of events
    // across component and store. The handlers also check the incoming flags: aContinue and Accept
    // must arrive as true, which makes "go on" the result when a handler leaves them alone.
    void SetUp() override {
        FakeServiceSuite::SetUp();
        Embeddings.OpenAIOptions().ApiKey = "sk-test";
        Embeddings.EmbeddingsOptions().Model = "text-embedding-ada-002";
        Embeddings.SetDatabase(&Store);
        Embeddings.OnCreateEmbeddingsStart = [this](TObject* Sender, int64_t aSize) {
            EXPECT_EQ(Sender, &Embeddings);
            Events.push_back("start " + std::to_string(aSize));
        };
        Embeddings.OnCreateEmbeddingsProgress = [this](TObject*, int64_t aPosition, bool& aContinue) {
            EXPECT_TRUE(aContinue);
            Events.push_back("progress " + std::to_string(aPosition));
            Progress.push_back(aPosition);
            // Positions count from 1, so the default StopAt of -1 matches no chunk and the run
            // goes through to its end.
            if (aPosition == StopAt) aContinue = false;
        };
        Embeddings.OnCreateEmbeddingsStop = [this](TObject*) { Events.push_back("stop"); };
        Embeddings.OnBeforeCreateEmbedding = [this](TObject*, TwynOpenAIClass_Request_Embeddings* aRequest,
                                                    bool& Accept) {
            EXPECT_TRUE(Accept);
            Events.push_back("before " + aRequest->Input());
            Accept = AcceptChunks;
        };
        Embeddings.OnAfterCreateEmbedding = [this](TObject*, TwynOpenAIClass_Request_Embeddings* aRequest,
                                                   TwynOpenAIClass_Response_Embeddings* aResponse) {
            Events.push_back("after " + aRequest->Input() + " " + std::to_string(aResponse->Data().size()));
        };
    }

    // The bodies of the embeddings requests the fake received, in order.
    static std::vector<test::JsonValue> EmbeddingBodies() {
        std::vector<test::JsonValue> bodies;
        for (const test::FakeRequest& r : RequestsTo("/v1/embeddings"))
            bodies.push_back(test::JsonValue::Parse(r.Body));
        return bodies;
    }
    // The "input" of each, decoded: the text the service embeds.
    static std::vector<std::string> SentInputs() {
        std::vector<std::string> inputs;
        for (const test::JsonValue& body : EmbeddingBodies()) {
            // The kind is checked as well as the text, so an input sent as a JSON array or object
            // is reported here. The expectation does not end the helper, and the remaining inputs
            // are still collected.
            EXPECT_EQ(body["input"].Kind(), test::JsonValue::jString);
            inputs.push_back(body["input"].Text());
        }
        return inputs;
    }

    // The order of these members matters. Events is built before Store, which binds a reference to
    // it, and Embeddings is destroyed before Store, so the component never outlives the store it
    // was given.
    Log Events;
    std::vector<int64_t> Progress;
    int64_t StopAt = -1;
    bool AcceptChunks = true;
    LoggingStore Store{Events};
    TwynAIOpenAIEmbeddings Embeddings{nullptr};
    test::TempDir Dir;
};

} // namespace

// Only the last chunk may be shorter than ChunkSize. "abcdefghi" cut by 4 starts chunks at 1, 5
// and 9, and the third holds the single "i"; a size above the text's length gives one chunk with
// the whole text.
TEST_F(OpenAIEmbeddings, ChunksStartEveryChunkSizeCharacters) {
    struct Case {
        std::string Text;
        int32_t ChunkSize;
        std::vector<std::string> Chunks;
        std::vector<int64_t> Positions;
    };
    const Case cases[] = {
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}, {1, 5, 9}},
        {"abcdefghi", 4, {"abcd", "efgh", "i"}, {1, 5, 9}},
        {"abc", 8, {"abc"}, {1}},
        {"abcd", 1, {"a", "b", "c", "d"}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text + " / " + std::to_string(c.ChunkSize));
        // The fake, the store and the progress list live for the whole test, so each row has to
        // start by emptying what it compares.
        Fake->ClearRequests();
        Progress.clear();
        Store.Inputs.clear();
        Embeddings.EmbeddingsOptions().ChunkSize = c.ChunkSize;
        Embeddings.CreateEmbeddings(c.Text);
        EXPECT_EQ(SentInputs(), c.Chunks);
        EXPECT_EQ(Progress, c.Positions);
        EXPECT_EQ(Store.Inputs, c.Chunks);
        // Vectors is not emptied between rows, so this goes over the earlier rows' vectors again.
        // The expected length does not depend on the chunk size.
        for (const std::string& vector : Store.Vectors)
            EXPECT_EQ(VectorTextToDoubles(vector).size(), 1536u);
    }
}

TEST_F(OpenAIEmbeddings, FileOfTwentyThousandCharactersGivesThreeRequests) {
    // 200 lines of 98 characters and CR LF: 20,000 characters as the text list loads them.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        std::string line = "line " + std::to_string(1000 + i) + " ";
        line += std::string(98 - line.size(), 'x');
        text += line + "\r\n";
    }
    // The positions and offsets below are worked out from exactly 20,000 characters, so a wrong
    // length ends the test here.
    ASSERT_EQ(text.size(), 20000u);
    test::WriteFileBytes(Dir.File("corpus.txt"), text);
    Embeddings.EmbeddingsOptions().ChunkSize = 8192;
    Embeddings.CreateEmbeddingsFromFile(Dir.File("corpus.txt"));

    EXPECT_EQ(Events.front(), "start 20000");
    // Chunks begin at 1, 1 + 8192 and 1 + 16384; the last one holds the remaining 20000 - 16384 =
    // 3616 characters.
    EXPECT_EQ(Progress, (std::vector<int64_t>{1, 8193, 16385}));
    std::vector<std::string> sent = SentInputs();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], text.substr(0, 8192));
    EXPECT_EQ(sent[1], text.substr(8192, 8192));
    EXPECT_EQ(sent[2], text.substr(16384));
    // Stored as escaped: each CR LF is the four characters \r\n.
    ASSERT_EQ(Store.Inputs.size(), 3u);
    // Offset 16384 is the 84th character after the start of a line (163 * 100 + 84), in the middle
    // of the "x" padding. These four characters need no escaping, so the stored text can be
    // compared with the raw text.
    EXPECT_EQ(Store.Inputs[2].substr(0, 4), text.substr(16384, 4));
    EXPECT_NE(Store.Inputs[0].find("\\r\\n"), std::string::npos);
}

// The byte order mark is dropped, the lone LF becomes CR LF and the last line gains a line break
// it did not have in the file. That gives 3 + 2 + 3 + 2 = 10 characters, the size the start event
// must report.
TEST_F(OpenAIEmbeddings, FileTextIsTheLoadedLinesJoinedByCRLF) {
    test::WriteFileBytes(Dir.File("lf.txt"), "\xEF\xBB\xBFone\ntwo");
    Embeddings.EmbeddingsOptions().ChunkSize = 100;
    Embeddings.CreateEmbeddingsFromFile(Dir.File("lf.txt"));
    EXPECT_EQ(SentInputs(), std::vector<std::string>{"one\r\ntwo\r\n"});
    EXPECT_EQ(Events.front(), "start 10");
}

TEST_F(OpenAIEmbeddings, ChunksAreSentAndStoredEscapedWithoutLeadingBrackets) {
    struct Case {
        std::string Text;
        int32_t ChunkSize;
        std::vector<std::string> Stored; // what the store receives
        std::vector<std::string> Sent;   // what the service decodes
    };
    const Case cases[] = {
        {"wxyz[{ab", 4, {"wxyz", "ab"}, {"wxyz", "ab"}},
        {"{[{x", 8, {"x"}, {"x"}},
        {"say \"hi\"\nbye", 100, {"say \\\"hi\\\"\\nbye"}, {"say \"hi\"\nbye"}},
        {"tab\there\\", 100, {"tab\\there\\\\"}, {"tab\there\\"}},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80",
         100,
         {"h\\u00E9llo \\uD83D\\uDE00"},
         {"h\xC3\xA9llo \xF0\x9F\x98\x80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Fake->ClearRequests();
        Store.Inputs.clear();
        Embeddings.EmbeddingsOptions().ChunkSize = c.ChunkSize;
        Embeddings.CreateEmbeddings(c.Text);
        EXPECT_EQ(Store.Inputs, c.Stored);
        EXPECT_EQ(SentInputs(), c.Sent);
    }
}

// The first 12 characters run from "[{" to the line break, and "line two" is the second chunk.
// Because the break is stored as the two characters \n, it cannot split a chunk over two lines, so
// line numbers in the text file and the vector file keep matching.
TEST_F(OpenAIEmbeddings, FileStoreKeepsEscapedChunksOnOneLineEach) {
    TwynAIDatabaseVectorFile files(nullptr);
    files.VectorFileOptions().InputFilename = Dir.File("chunks.wynif");
    files.VectorFileOptions().VectorFilename = Dir.File("chunks.wynvf");
    Embeddings.SetDatabase(&files);
    Embeddings.EmbeddingsOptions().ChunkSize = 12;
    Embeddings.CreateEmbeddings("[{quote \"a\"\nline two");
    EXPECT_EQ(test::ReadFileBytes(Dir.File("chunks.wynif")), "quote \\\"a\\\"\\n\r\nline two\r\n");
    TStringList vectors;
    vectors.LoadFromFile(Dir.File("chunks.wynvf"));
    EXPECT_EQ(vectors.Count(), 2);
}

// Every boundary that would fall inside a surrogate pair moves past it; the chunks put together give
// the text back, and no chunk holds a broken character.
TEST_F(OpenAIEmbeddings, NonAsciiTextIsChunkedWithoutBrokenCharacters) {
    // The text mixes characters of 2, 3 and 4 bytes, with two emoji side by side. It is 27 UTF-16
    // units long, and sizes 1 to 8 put the boundaries at many different places in it.
    const std::string text = "h\xC3\xA9llo w\xC3\xB6rld \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 end "
                             "\xF0\x9F\x98\x80\xF0\x9F\x98\x80!";
    const int64_t length = int64_t(Utf16Length(text));
    for (int32_t size = 1; size <= 8; ++size) {
        SCOPED_TRACE("ChunkSize " + std::to_string(size));
        Fake->ClearRequests();
        Progress.clear();
        Events.clear();
        Embeddings.EmbeddingsOptions().ChunkSize = size;
        Embeddings.CreateEmbeddings(text);
        EXPECT_EQ(Events.front(), "start " + std::to_string(length));
        std::vector<std::string> sent = SentInputs();
        ASSERT_EQ(sent.size(), Progress.size());
        std::string joined;
        // The expected position is the sum of the units really sent, plus 1. It is not i * size +
        // 1, since a chunk that takes in a whole pair pushes all later ones back by a unit.
        int64_t position = 1;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(IsValidUtf8(sent[i]));
            EXPECT_EQ(sent[i].find("\xEF\xBF\xBD"), std::string::npos)
                << "replacement character in chunk " << i;
            int64_t units = int64_t(Utf16Length(sent[i]));
            EXPECT_GE(units, 1);
            // A chunk is one unit longer than asked when its boundary falls inside a pair; with
            // size 1, an emoji is a chunk of two units. Just the last chunk may fall short of
            // size.
            EXPECT_LE(units, size + 1);
            if (i + 1 < sent.size()) {
                EXPECT_GE(units, size);
            }
            EXPECT_EQ(Progress[i], position);
            position += units;
            joined += sent[i];
        }
        EXPECT_EQ(joined, text);
    }
    // The exact case: "ab" + an emoji, cut after three units, keeps the emoji in the first chunk.
    Fake->ClearRequests();
    Progress.clear();
    Embeddings.EmbeddingsOptions().ChunkSize = 3;
    Embeddings.CreateEmbeddings("ab\xF0\x9F\x98\x80"
                                "cd");
    EXPECT_EQ(SentInputs(), (std::vector<std::string>{"ab\xF0\x9F\x98\x80", "cd"}));
    // The first chunk took four units instead of three, so the second begins at 5, not at 4.
    EXPECT_EQ(Progress, (std::vector<int64_t>{1, 5}));
}

// Start and End are byte offsets into the UTF-8 text, while Units and Taken count UTF-16 units.
// For "a", an emoji and "b" with 2 units asked, "a" takes one, the emoji takes two more, and the
// result is byte 5 with 3 units taken.
TEST(EmbeddingChunkEnd, CountsUtf16UnitsAndNeverCutsAPair) {
    struct Case {
        std::string Text;
        size_t Start;
        int64_t Units;
        size_t End;
        int64_t Taken;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";
    const Case cases[] = {
        {"abcdef", 0, 4, 4, 4},
        {"abcdef", 4, 4, 6, 2},
        {"\xC3\xA9\xC3\xA9x", 0, 2, 4, 2}, // two 2-byte characters are two units
        {"a" + emoji + "b", 0, 2, 5, 3},   // the pair is taken whole
        {"a" + emoji + "b", 0, 3, 5, 3},
        {emoji, 0, 1, 4, 2},
        {"\xFF\xFEz", 0, 2, 2, 2}, // invalid bytes count one unit each
        {"", 0, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a count that is never written shows up, also for the empty text,
        // where 0 is expected.
        int64_t taken = -1;
        EXPECT_EQ(detail::EmbeddingChunkEnd(c.Text, c.Start, c.Units, taken), c.End) << c.Text;
        EXPECT_EQ(taken, c.Taken) << c.Text;
    }
}

// The run's start comes before the store's batch opens, and its stop before the batch closes.
// Within a chunk, progress comes last, when the chunk has been stored. The 1 in "after abcd 1" is
// the number of embeddings in the response.
TEST_F(OpenAIEmbeddings, EventsAndBatchInOrder) {
    Embeddings.EmbeddingsOptions().ChunkSize = 4;
    Embeddings.CreateEmbeddings("abcdefgh");
    EXPECT_EQ(Events, (Log{"start 8", "begin", "before abcd", "after abcd 1", "add abcd", "progress 1",
                           "before efgh", "after efgh 1", "add efgh", "progress 5", "stop", "end"}));
}

TEST_F(OpenAIEmbeddings, EmptyTextSendsNothingButStartsAndStops) {
    Embeddings.CreateEmbeddings("");
    EXPECT_EQ(Events, (Log{"start 0", "begin", "stop", "end"}));
    EXPECT_TRUE(Fake->Requests().empty());
}

// A rejected chunk still reports progress, so the position moves on over the whole text, and the
// batch is opened and closed although nothing is added.
TEST_F(OpenAIEmbeddings, RejectedChunksAreNeitherSentNorStored) {
    AcceptChunks = false;
    Embeddings.EmbeddingsOptions().ChunkSize = 4;
    Embeddings.CreateEmbeddings("abcdefghij");
    EXPECT_EQ(Events, (Log{"start 10", "begin", "before abcd", "progress 1", "before efgh", "progress 5",
                           "before ij", "progress 9", "stop", "end"}));
    EXPECT_TRUE(Fake->Requests().empty());
    EXPECT_TRUE(Store.Inputs.empty());
}

// Progress comes after the add, so the chunk whose handler says stop is already stored; the answer
// takes effect from the next chunk on.
TEST_F(OpenAIEmbeddings, ProgressHandlerStopsTheRun) {
    StopAt = 1;
    Embeddings.EmbeddingsOptions().ChunkSize = 4;
    Embeddings.CreateEmbeddings("abcdefghij");
    EXPECT_EQ(Events, (Log{"start 10", "begin", "before abcd", "after abcd 1", "add abcd", "progress 1",
                           "stop", "end"}));
    EXPECT_EQ(SentInputs().size(), 1u);
}

TEST_F(OpenAIEmbeddings, FailedRequestStillStopsAndEndsTheBatch) {
    // "skip": 1 lets the first chunk's request through, and the rule then fails the ones after it.
    Fake->Program(R"([{"path": "/v1/embeddings", "status": 500, "skip": 1, "count": -1,
                      "body": {"error": {"message": "the embedding engine is down"}}}])");
    Embeddings.EmbeddingsOptions().ChunkSize = 4;
    try {
        Embeddings.CreateEmbeddings("abcdefghij");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("the embedding engine is down"), std::string::npos) << e.Message();
    }
    // The failing chunk leaves just its "before" entry: there is no response to report, nothing to
    // add and no progress. What was stored before the failure stays in the store.
    EXPECT_EQ(Events, (Log{"start 10", "begin", "before abcd", "after abcd 1", "add abcd", "progress 1",
                           "before efgh", "stop", "end"}));
    EXPECT_EQ(Store.Inputs, std::vector<std::string>{"abcd"});
}

// "add abcd" is in the log because the store logs before it throws. The store's own exception type
// must reach the caller after stop and end have run.
TEST_F(OpenAIEmbeddings, FailedStoreStillStopsAndEndsTheBatch) {
    Store.FailOnAdd = true;
    Embeddings.EmbeddingsOptions().ChunkSize = 4;
    EXPECT_THROW(Embeddings.CreateEmbeddings("abcdefgh"), EWriteError);
    EXPECT_EQ(Events, (Log{"start 8", "begin", "before abcd", "after abcd 1", "add abcd", "stop", "end"}));
}

TEST_F(OpenAIEmbeddings, HandlerErrorAfterAFailureDoesNotHideIt) {
    Fake->Program(R"([{"path": "/v1/embeddings", "status": 401, "count": -1,
                      "body": {"error": {"message": "bad key"}}}])");
    // This handler throws while the failed request's error is on its way out. The caller must get
    // the request's error, and the batch must still be closed. The replacement writes no "stop",
    // so the test looks at the last entry alone.
    Embeddings.OnCreateEmbeddingsStop = [](TObject*) { throw EAbort("stop handler"); };
    try {
        Embeddings.CreateEmbeddings("abcd");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("bad key"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(Events.back(), "end");
}

// The file is loaded before the run starts, so a load error leaves no start event without its
// stop.
TEST_F(OpenAIEmbeddings, MissingFileRaisesBeforeAnyEvent) {
    EXPECT_THROW(Embeddings.CreateEmbeddingsFromFile(Dir.File("missing.txt")), EFOpenError);
    EXPECT_TRUE(Events.empty());
}

// With a size of 0 the position could never move forward, so the size is checked before the run
// starts.
TEST_F(OpenAIEmbeddings, ChunkSizeBelowOneRaisesBeforeAnyEvent) {
    for (int32_t size : {0, -4}) {
        Embeddings.EmbeddingsOptions().ChunkSize = size;
        EXPECT_THROW(Embeddings.CreateEmbeddings("abc"), Exception);
    }
    EXPECT_TRUE(Events.empty());
}

// Without a store the begin, add and end entries are missing, but requests, events and positions
// are the same as with one.
TEST_F(OpenAIEmbeddings, RunWithoutAStoreStillEmbeds) {
    Embeddings.SetDatabase(nullptr);
    Embeddings.EmbeddingsOptions().ChunkSize = 4;
    Embeddings.CreateEmbeddings("abcdef");
    EXPECT_EQ(Events, (Log{"start 6", "before abcd", "after abcd 1", "progress 1", "before ef", "after ef 1",
                           "progress 5", "stop"}));
}

TEST_F(OpenAIEmbeddings, GetEmbeddingWithoutAStoreSendsNothing) {
    Embeddings.SetDatabase(nullptr);
    EXPECT_EQ(Embeddings.GetEmbedding("what is it?", {}), "");
    EXPECT_TRUE(Fake->Requests().empty());
}

// Questions that look like JSON must travel as plain text and must not replace the request or its
// model. Unlike chunks, they keep their leading brackets: "[1, 2]" arrives unchanged.
TEST_F(OpenAIEmbeddings, GetEmbeddingSendsTheQuestionAsAString) {
    const std::string questions[] = {"{\"model\": \"other\"}", "[1, 2]", "{", "say \"hi\"\nnow", "plain"};
    for (const std::string& q : questions) {
        SCOPED_TRACE(q);
        Fake->ClearRequests();
        Events.clear();
        EXPECT_EQ(Embeddings.GetEmbedding(q, "unused"), "nearest to 1536 values");
        std::vector<test::JsonValue> bodies = EmbeddingBodies();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["model"].Text(), "text-embedding-ada-002");
        EXPECT_EQ(bodies[0]["input"].Kind(), test::JsonValue::jString);
        EXPECT_EQ(bodies[0]["input"].Text(), q);
        // No run: no event, no batch, one query.
        EXPECT_EQ(Events, (Log{"query"}));
    }
}

// The three runs add to the same pair of files, and each text is far below 8192 characters, so
// each becomes one stored chunk. They hold nothing that needs escaping, so the answer can be
// compared with the original text. A question close to none of them gives an empty answer.
TEST_F(OpenAIEmbeddings, GetEmbeddingWithTheFileStoreReturnsTheNearestChunk) {
    TwynAIDatabaseVectorFile files(nullptr);
    files.VectorFileOptions().InputFilename = Dir.File("kb.wynif");
    files.VectorFileOptions().VectorFilename = Dir.File("kb.wynvf");
    Embeddings.SetDatabase(&files);
    Embeddings.EmbeddingsOptions().ChunkSize = 8192;
    const std::string chunks[] = {"The heartbeat interval keeps idle websocket connections alive.",
                                  "Saturn has rings made of ice and rock particles.",
                                  "Bread dough rises when yeast ferments the sugars."};
    for (const std::string& chunk : chunks)
        Embeddings.CreateEmbeddings(chunk);
    EXPECT_EQ(Embeddings.GetEmbedding("What are the rings of Saturn made of?"), chunks[1]);
    EXPECT_EQ(Embeddings.GetEmbedding("why does dough rise with yeast"), chunks[2]);
    EXPECT_EQ(Embeddings.GetEmbedding("zzz qqq"), "");
}

TEST_F(OpenAIEmbeddings, GetEmbeddingWithThePineconeStoreReturnsTheQueryAnswer) {
    TwynAIDatabaseVectorPinecone pinecone(nullptr);
    pinecone.PineconeOptions().ApiKey = "pc-test";
    pinecone.PineconeIndexOptions().IndexName = "kb";
    pinecone.PineconeIndexOptions().ProjectId = "proj1";
    Embeddings.SetDatabase(&pinecone);
    Embeddings.EmbeddingsOptions().ChunkSize = 49;
    // Three chunks of 49 characters: ids 0, 1 and 2 in one upsert.
    Embeddings.CreateEmbeddings("alpha alpha alpha heartbeat websocket connection "
                                "beta beta beta saturn rings ice rock particles..."
                                "gamma gamma gamma bread dough yeast ferments now!");
    int upserts = 0;
    for (const test::FakeRequest& r : Fake->Requests())
        if (r.Path == "/vectors/upsert") ++upserts;
    EXPECT_EQ(upserts, 1);

    // This store gives back the service's JSON answer and not the chunk's text. The match is named
    // by its id, a string counted from 0, so "1" is the second chunk.
    std::string answer = Embeddings.GetEmbedding("saturn rings");
    test::JsonValue v = test::JsonValue::Parse(answer);
    ASSERT_EQ(v["matches"].Size(), 1u);
    EXPECT_EQ(v["matches"][0]["id"].Text(), "1");
    const test::FakeRequest query = Fake->Requests().back();
    EXPECT_EQ(query.Path, "/query");
    EXPECT_EQ(test::JsonValue::Parse(query.Body)["vector"].Size(), 1536u);
}

// The logging store sends no requests itself, so the two calls give exactly two requests. The
// second must carry the new key and model, which means neither may be kept from the first call.
TEST_F(OpenAIEmbeddings, OptionChangesReachTheNextRequest) {
    Embeddings.GetEmbedding("first");
    Embeddings.OpenAIOptions().ApiKey = "sk-second";
    Embeddings.EmbeddingsOptions().Model = "model-two";
    Embeddings.GetEmbedding("second");
    std::vector<test::FakeRequest> requests = Fake->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[1].Header("Authorization"), "Bearer sk-second");
    EXPECT_EQ(test::JsonValue::Parse(requests[1].Body)["model"].Text(), "model-two");
}

// The component must forget a store that is destroyed while it is set. GetEmbedding then acts as
// it does without a store and returns an empty text.
TEST_F(OpenAIEmbeddings, DestroyedStoreIsCleared) {
    auto* store = new LoggingStore(Events);
    Embeddings.SetDatabase(store);
    TObject::Free(store);
    EXPECT_EQ(Embeddings.Database(), nullptr);
    EXPECT_EQ(Embeddings.GetEmbedding("anything"), "");
}

TEST(OpenAIEmbeddingsOptions, DefaultsAndAssign) {
    TwynOpenAI_Embeddings_Options a, b;
    EXPECT_EQ(a.ChunkSize, 4096);
    EXPECT_EQ(a.WaitStoringData, 0);
    EXPECT_EQ(a.Model, "text-Embedding-ada-002");
    EXPECT_EQ(a.User, "");
    b.ChunkSize = 8;
    b.WaitStoringData = 5;
    b.Model = "m";
    b.User = "u";
    // Assign takes over Model and User but leaves ChunkSize and WaitStoringData at the target's
    // own values: b's 8 and 5 do not arrive. A source of another type raises an error.
    a.Assign(&b);
    EXPECT_EQ(a.Model, "m");
    EXPECT_EQ(a.User, "u");
    EXPECT_EQ(a.ChunkSize, 4096);
    EXPECT_EQ(a.WaitStoringData, 0);
    TPersistent other;
    EXPECT_THROW(a.Assign(&other), EConvertError);
}
