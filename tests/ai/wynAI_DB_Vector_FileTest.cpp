// The file vector store: the bytes of the file pair, the nearest-chunk query, unequal pairs, and a pair
// that survives failed writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ai/wynAI_DB_Vector_File.h"
#include "ai/wynAI_Helpers.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/TestSupport.h"

using namespace wyn;
namespace fs = std::filesystem;

namespace {

// Shows the batch ids that the Pinecone store would name its vectors with.
class ProbeStore : public TwynAI_Database_Vector_File {
public:
    using TwynAI_Database_Vector_File::TwynAI_Database_Vector_File;
    int64_t Id() const { return FId; }
    const std::string& IdLabel() const { return FIdLabel; }
};

class VectorFileStore : public ::testing::Test {
protected:
    void SetUp() override {
        Store.VectorFileOptions().VectorFilename = VectorFile();
        Store.VectorFileOptions().InputFilename = ChunkFile();
    }
    void TearDown() override { detail::VectorFilePairFailAt = 0; }

    std::string VectorFile() const { return Dir.File("store.wynvf"); }
    std::string ChunkFile() const { return Dir.File("store.wynif"); }
    std::string Vectors() const { return test::ReadFileBytes(VectorFile()); }
    std::string Chunks() const { return test::ReadFileBytes(ChunkFile()); }
    void WritePair(const std::string& vectors, const std::string& chunks) {
        test::WriteFileBytes(VectorFile(), vectors);
        test::WriteFileBytes(ChunkFile(), chunks);
    }
    // Names in the store's folder, sorted.
    std::vector<std::string> Folder() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(Dir.Path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> PairOnly() const { return {"store.wynif", "store.wynvf"}; }
    // Makes each step of one add fail in turn; how many failed before one went through.
    int FailEveryStepOfAnAdd(bool batch);

    test::TempDir Dir;
    ProbeStore Store{nullptr};
};

const char* const OldVectors = "[1,0,0]\r\n[0,1,0]\r\n";
const char* const OldChunks = "east\r\nnorth\r\n";

} // namespace

TEST_F(VectorFileStore, OptionDefaultsAndAssign) {
    TwynDBVectorFileOptions defaults;
    EXPECT_EQ(defaults.InputFilename, "wynEmbeddings.wynif");
    EXPECT_EQ(defaults.VectorFilename, "wynEmbeddings.wynvf");
    TwynAI_Database_Vector_File other(nullptr);
    other.SetVectorFileOptions(Store.VectorFileOptions());
    EXPECT_EQ(other.VectorFileOptions().InputFilename, ChunkFile());
    EXPECT_EQ(other.VectorFileOptions().VectorFilename, VectorFile());
}

TEST_F(VectorFileStore, WritesTheLineParallelPairAfterEveryAdd) {
    Store.BeginAddData();
    Store.AddData("a\tb\r\nc", "[1,0,0]");
    // Every add reaches both files, not only the end of the batch.
    EXPECT_EQ(Vectors(), "[1,0,0]\r\n");
    EXPECT_EQ(Chunks(), "abc\r\n");
    Store.AddData(R"(say \"hi\"\n\u00E9)", "[0.5,-0.25,3.2E-6]");
    Store.AddData("\n\r\t", "[0,0,1]");
    Store.AddData("last line\r\n", "[0,1,0]");
    Store.EndAddData();
    EXPECT_EQ(Vectors(), "[1,0,0]\r\n[0.5,-0.25,3.2E-6]\r\n[0,0,1]\r\n[0,1,0]\r\n");
    EXPECT_EQ(Chunks(), "abc\r\nsay \\\"hi\\\"\\n\\u00E9\r\n\r\nlast line\r\n");
    EXPECT_EQ(Folder(), PairOnly());
}

TEST_F(VectorFileStore, ABatchAppendsToTheFilesItFinds) {
    WritePair("[1,0,0]\r\n[0,1,0]\r\n[0,0,1]\r\n", "one\r\ntwo\r\nthree\r\n");
    Store.BeginAddData();
    Store.AddData("four", "[1,1,0]");
    Store.AddData("five", "[0,1,1]");
    Store.EndAddData();
    EXPECT_EQ(Vectors(), "[1,0,0]\r\n[0,1,0]\r\n[0,0,1]\r\n[1,1,0]\r\n[0,1,1]\r\n");
    EXPECT_EQ(Chunks(), "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n");
}

TEST_F(VectorFileStore, MissingFilesAreAnEmptyStore) {
    EXPECT_EQ(Store.QueryData("[1,0,0]"), "");
    Store.BeginAddData();
    Store.AddData("only", "[1,0,0]");
    Store.EndAddData();
    EXPECT_EQ(Vectors(), "[1,0,0]\r\n");
    EXPECT_EQ(Chunks(), "only\r\n");
}

TEST_F(VectorFileStore, QueryReturnsTheFirstMostSimilarChunk) {
    WritePair("[1,0,0]\r\n[0,1,0]\r\n[1,0,0]\r\n[0.6,0.8,0]\r\n",
              "east\r\nnorth\r\neast again\r\nnorth-east\r\n");
    struct Case {
        const char* Query;
        const char* Chunk;
    };
    const Case cases[] = {
        {"[1,0,0]", "east"}, // a tie keeps the earlier line
        {"[2,0,0]", "east"}, // length does not matter
        {"[0,1,0]", "north"},
        {"[0.5,0.6,0]", "north-east"},
        {"[-1,-1,0]", ""},          // every similarity negative
        {"[0,0,1]", ""},            // every similarity exactly 0
        {"[0,0,0]", ""},            // no direction at all
        {"[ 0 , 1 , 0 ]", "north"}, // any JSON array of numbers
    };
    for (const Case& c : cases)
        EXPECT_EQ(Store.QueryData(c.Query), c.Chunk) << c.Query;
    // The files are read again for every query.
    WritePair("[0,0,1]\r\n", "up\r\n");
    EXPECT_EQ(Store.QueryData("[0,0,1]"), "up");
}

TEST_F(VectorFileStore, QueryComparesTheFirst1536Values) {
    auto line = [](double first, double rest, size_t count) {
        TwynArrayOfDouble v(count, rest);
        v[0] = first;
        return DoublesToVectorText(v);
    };
    // Beyond the 1536th value the second line points the query's way, but only the window counts.
    TwynArrayOfDouble second(1600, 0.0);
    second[1] = 1.0;
    for (size_t i = 1536; i < 1600; ++i)
        second[i] = 1000.0;
    WritePair(line(1.0, 0.0, 1600) + "\r\n" + DoublesToVectorText(second) + "\r\n", "first\r\nsecond\r\n");
    TwynArrayOfDouble query(1600, 0.0);
    query[0] = 1.0;
    for (size_t i = 1536; i < 1600; ++i)
        query[i] = 1000.0;
    EXPECT_EQ(Store.QueryData(DoublesToVectorText(query)), "first");
}

// A pair out of step that cannot be cut back (here: a chunk file in UTF-16, whose lines have no byte
// offsets this store writes) is still read only as far as both files go, and takes no add.
TEST_F(VectorFileStore, AnUnequalPairThatCannotBeCutIsReadAsFarAsBothGo) {
    const char utf16[] = "\xFF\xFE"
                         "e\0\r\0\n\0n\0\r\0\n\0u\0\r\0\n\0";
    const std::string chunks(utf16, sizeof utf16 - 1);
    test::WriteFileBytes(ChunkFile(), chunks);
    test::WriteFileBytes(VectorFile(), "[1,0,0]\r\n[0,1,0]\r\n");
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "n");
    EXPECT_EQ(Store.QueryData("[0,0,1]"), "");
    EXPECT_THROW(Store.AddData("up", "[0,0,1]"), EWriteError);
    EXPECT_EQ(Vectors(), "[1,0,0]\r\n[0,1,0]\r\n");
    EXPECT_EQ(Chunks(), chunks);
}

TEST_F(VectorFileStore, BadVectorLinesRaise) {
    WritePair("[1,0,0]\r\n[1,\"x\",0]\r\n", "east\r\nbroken\r\n");
    EXPECT_THROW(Store.QueryData("[1,0,0]"), EConvertError);
    // A line of another length than the query cannot be compared.
    WritePair("[1,0,0]\r\n[1,0]\r\n", "east\r\nshort\r\n");
    EXPECT_THROW(Store.QueryData("[1,0,0]"), Exception);
}

TEST_F(VectorFileStore, LoadingRecognisesAByteOrderMark) {
    test::WriteFileBytes(VectorFile(), "\xEF\xBB\xBF[1,0,0]\r\n[0,1,0]\r\n");
    // "caf\u00e9" and "n" in UTF-16 LE with its mark, lines ended by CR LF.
    const char utf16[] = "\xFF\xFE"
                         "c\0a\0f\0\xE9\0\r\0\n\0n\0\r\0\n\0";
    test::WriteFileBytes(ChunkFile(), std::string(utf16, sizeof utf16 - 1));
    EXPECT_EQ(Store.QueryData("[1,0,0]"), "caf\xC3\xA9");
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "n");
    // Rewriting stores UTF-8 without a mark.
    Store.BeginAddData();
    Store.EndAddData();
    EXPECT_EQ(Vectors(), "[1,0,0]\r\n[0,1,0]\r\n");
    EXPECT_EQ(Chunks(), "caf\xC3\xA9\r\nn\r\n");
}

TEST_F(VectorFileStore, BeginEventSetsTheBatchIds) {
    std::vector<std::pair<int64_t, std::string>> seen;
    Store.OnBeginAddData = [&](TObject* Sender, int64_t& aIdFirst, std::string& aIdLabel) {
        EXPECT_EQ(Sender, &Store);
        seen.emplace_back(aIdFirst, aIdLabel);
        aIdFirst = 100;
        aIdLabel = "doc-";
    };
    Store.BeginAddData();
    EXPECT_EQ(Store.Id(), 100);
    EXPECT_EQ(Store.IdLabel(), "doc-");
    Store.BeginAddData();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<int64_t, std::string>{0, ""}));
    EXPECT_EQ(seen[1], (std::pair<int64_t, std::string>{100, "doc-"}));
    // Without a handler the ids stay.
    Store.OnBeginAddData = nullptr;
    Store.BeginAddData();
    EXPECT_EQ(Store.Id(), 100);
}

// Every step of an add (open and write of each file, and outside a batch the flush of each) fails in
// turn: the old pair stays byte for byte, nothing else appears in the folder, and the store's lists
// stay in step with it.
TEST_F(VectorFileStore, AFailedAddLeavesTheOldPair) {
    for (bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "in a batch" : "outside a batch");
        const int failed = FailEveryStepOfAnAdd(batch);
        EXPECT_EQ(failed, batch ? 4 : 6);
    }
}

int VectorFileStore::FailEveryStepOfAnAdd(bool batch) {
    const std::string newVectors = std::string(OldVectors) + "[0,0,1]\r\n";
    const std::string newChunks = std::string(OldChunks) + "up\r\n";
    int failed = 0;
    for (int step = 1;; ++step) {
        if (step >= 50) {
            ADD_FAILURE() << "the add never succeeded";
            return failed;
        }
        WritePair(OldVectors, OldChunks);
        ProbeStore store(nullptr);
        store.SetVectorFileOptions(Store.VectorFileOptions());
        if (batch)
            store.BeginAddData();
        else
            store.LoadFiles();
        detail::VectorFilePairFailAt = step;
        try {
            store.AddData("up", "[0,0,1]");
        } catch (const EStreamError& e) {
            detail::VectorFilePairFailAt = 0;
            ++failed;
            EXPECT_NE(e.Message().find(SysErrorMessage(ENOSPC)), std::string::npos) << e.Message();
            EXPECT_EQ(Vectors(), OldVectors) << "step " << step;
            EXPECT_EQ(Chunks(), OldChunks) << "step " << step;
            EXPECT_EQ(Folder(), PairOnly()) << "step " << step;
            // The lists dropped the failed line: the next add and the batch's rewrite follow on.
            store.AddData("west", "[-1,0,0]");
            store.EndAddData();
            EXPECT_EQ(Vectors(), std::string(OldVectors) + "[-1,0,0]\r\n") << "step " << step;
            EXPECT_EQ(Chunks(), std::string(OldChunks) + "west\r\n") << "step " << step;
            continue;
        }
        detail::VectorFilePairFailAt = 0;
        EXPECT_EQ(Vectors(), newVectors);
        EXPECT_EQ(Chunks(), newChunks);
        EXPECT_EQ(Folder(), PairOnly());
        return failed;
    }
}

// The batch's closing rewrite goes through the durable replacement: a failed step leaves a pair that
// reads whole, and a link planted where an older writer put its temporary file is never followed.
TEST_F(VectorFileStore, TheClosingRewriteNeverLosesOrRedirects) {
    for (int step = 1; step <= 8; ++step) {
        WritePair(OldVectors, OldChunks);
        Store.BeginAddData();
        Store.AddData("up", "[0,0,1]");
        wyn::detail::DurableWriteFailAt = step;
        EXPECT_THROW(Store.EndAddData(), EStreamError) << "step " << step;
        wyn::detail::DurableWriteFailAt = 0;
        EXPECT_EQ(Vectors(), std::string(OldVectors) + "[0,0,1]\r\n") << "step " << step;
        EXPECT_EQ(Chunks(), std::string(OldChunks) + "up\r\n") << "step " << step;
        EXPECT_EQ(Folder(), PairOnly()) << "step " << step;
    }
    const std::string victim = Dir.File("victim");
    test::WriteFileBytes(victim, "keep me");
    fs::create_symlink(victim, VectorFile() + ".tmp");
    fs::create_symlink(victim, ChunkFile() + ".tmp");
    WritePair(OldVectors, OldChunks);
    Store.BeginAddData();
    Store.AddData("up", "[0,0,1]");
    Store.EndAddData();
    EXPECT_EQ(test::ReadFileBytes(victim), "keep me");
    EXPECT_EQ(Vectors(), std::string(OldVectors) + "[0,0,1]\r\n");
    EXPECT_TRUE(fs::is_symlink(VectorFile() + ".tmp"));
}

TEST_F(VectorFileStore, AFullDiskLeavesTheOldPair) {
    // A file-size limit makes the disk "full" part way through the new chunk file.
    WritePair(OldVectors, OldChunks);
    Store.BeginAddData();
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool raised = false;
    try {
        Store.AddData(std::string(500, 'x'), "[0,0,1]");
    } catch (const EWriteError& e) {
        raised = true;
        EXPECT_NE(e.Message().find(SysErrorMessage(EFBIG)), std::string::npos) << e.Message();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(raised);
    EXPECT_EQ(Vectors(), OldVectors);
    EXPECT_EQ(Chunks(), OldChunks);
    EXPECT_EQ(Folder(), PairOnly());
    EXPECT_EQ(Store.QueryData("[0,0,1]"), "");
}

TEST_F(VectorFileStore, AnUncreatableFileRaises) {
    TwynAI_Database_Vector_File lost(nullptr);
    lost.VectorFileOptions().VectorFilename = Dir.File("missing/x.wynvf");
    lost.VectorFileOptions().InputFilename = Dir.File("missing/x.wynif");
    try {
        lost.AddData("a", "[1]");
        FAIL() << "no error";
    } catch (const EFCreateError& e) {
        EXPECT_NE(e.Message().find("Cannot create file \"" + Dir.File("missing/x.wynif") + "\""),
                  std::string::npos)
            << e.Message();
    }
}

// What adds cut off by a crash can leave (a batch flushes at its end, so either file may be ahead and
// either last line torn): every load cuts both files back to the lines they share before anything
// reads them. A pair in step, or one whose files both lack a final line break, is read as it is.
TEST_F(VectorFileStore, LoadingCutsBackAnInterruptedAdd) {
    struct Case {
        const char* What;
        std::string Vectors, Chunks;
        std::string VectorsAfter, ChunksAfter;
    };
    const std::string v = OldVectors, c = OldChunks;
    const Case cases[] = {
        {"chunk line written", v, c + "up\r\n", v, c},
        {"chunk line torn", v, c + "u", v, c},
        {"chunk line torn at its CR", v, c + "up\r", v, c},
        {"vector line torn", v + "[0,0", c + "up\r\n", v, c},
        {"vector line without its break", v + "[0,0,1]", c + "up\r\n", v, c},
        {"vector lines ahead", v + "[0,0,1]\r\n[1,1,0]\r\n", c, v, c},
        {"chunk lines ahead", v, c + "up\r\ndown\r\n", v, c},
        {"chunk line torn, vector ahead", v + "[0,0,1]\r\n", c + "u", v, c},
        // Read as they are.
        {"no final breaks", "[1,0,0]\r\n[0,1,0]", "east\r\nnorth", "[1,0,0]\r\n[0,1,0]", "east\r\nnorth"},
    };
    for (const Case& k : cases) {
        for (int road = 0; road < 3; ++road) {
            WritePair(k.Vectors, k.Chunks);
            ProbeStore store(nullptr);
            store.SetVectorFileOptions(Store.VectorFileOptions());
            if (road == 0) {
                EXPECT_EQ(store.QueryData("[0,1,0]"), "north") << k.What;
            } else if (road == 1) {
                store.LoadFiles();
            } else {
                store.AddData("west", "[-1,0,0]");
            }
            if (road == 2 && k.VectorsAfter.back() == '\n') {
                EXPECT_EQ(Vectors(), k.VectorsAfter + "[-1,0,0]\r\n") << k.What;
                EXPECT_EQ(Chunks(), k.ChunksAfter + "west\r\n") << k.What;
            } else if (road == 2) {
                // A pair without final breaks gets them before the new lines.
                EXPECT_EQ(Vectors(), k.VectorsAfter + "\r\n[-1,0,0]\r\n") << k.What;
                EXPECT_EQ(Chunks(), k.ChunksAfter + "\r\nwest\r\n") << k.What;
            } else {
                EXPECT_EQ(Vectors(), k.VectorsAfter) << k.What << " road " << road;
                EXPECT_EQ(Chunks(), k.ChunksAfter) << k.What << " road " << road;
            }
        }
    }
    EXPECT_EQ(detail::VectorPairSharedLines(3, false, 2, false), 2);
    EXPECT_EQ(detail::VectorPairSharedLines(3, false, 3, true), 2);
    EXPECT_EQ(detail::VectorPairSharedLines(3, true, 3, true), -1);
    EXPECT_EQ(detail::VectorPairSharedLines(2, false, 3, false), 2);
    EXPECT_EQ(detail::VectorPairSharedLines(3, false, 3, false), -1);
    EXPECT_EQ(detail::VectorPairSharedLines(3, true, 3, false), 2);
}

// A query keeps what it parsed while both files stay as they were, and sees every change: an append
// by another writer, a rewrite of equal size at once, a file renamed over, a file removed.
TEST_F(VectorFileStore, QueriesSeeEveryChangeOfThePair) {
    WritePair(OldVectors, OldChunks);
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "north");
    TwynAI_Database_Vector_File writer(nullptr);
    writer.SetVectorFileOptions(Store.VectorFileOptions());
    writer.AddData("up", "[0,0,1]");
    EXPECT_EQ(Store.QueryData("[0,0,1]"), "up");
    // Same size, same moment: the time stamps cannot tell, the store must still see it.
    test::WriteFileBytes(ChunkFile(), "east\r\nsouth\r\nup\r\n");
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "south");
    test::WriteFileBytes(Dir.File("other.wynvf"), "[0,1,0]\r\n[1,0,0]\r\n[0,0,1]\r\n");
    fs::rename(Dir.File("other.wynvf"), VectorFile());
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "east");
    fs::remove(VectorFile());
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "");
}

TEST_F(VectorFileStore, AQueryOnUnchangedOldFilesDoesNotReadThemAgain) {
    WritePair(OldVectors, OldChunks);
    // Files older than the time stamps' resolution: their stamps are trusted.
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(VectorFile(), past);
    fs::last_write_time(ChunkFile(), past);
    // Their change times are now, which counts until the time stamps' resolution (0.1 s) has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "north");
    const int64_t loads = detail::VectorFileQueryLoads.load();
    EXPECT_EQ(Store.QueryData("[1,0,0]"), "east");
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "north");
    EXPECT_EQ(detail::VectorFileQueryLoads.load(), loads);
    // A change in place that keeps the size and puts the old time back still shows (its change time).
    test::WriteFileBytes(ChunkFile(), "west\r\nsouth\r\n");
    fs::last_write_time(ChunkFile(), past);
    EXPECT_EQ(Store.QueryData("[0,1,0]"), "south");
    EXPECT_EQ(detail::VectorFileQueryLoads.load(), loads + 1);
}

TEST_F(VectorFileStore, ARewriteKeepsTheFilesPermissions) {
    WritePair(OldVectors, OldChunks);
    fs::permissions(VectorFile(), fs::perms(0600));
    fs::permissions(ChunkFile(), fs::perms(0640));
    Store.BeginAddData();
    Store.AddData("up", "[0,0,1]");
    EXPECT_EQ(fs::status(VectorFile()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(ChunkFile()).permissions() & fs::perms::all, fs::perms(0640));
}
