// The file vector store: chunks and their vector texts in a pair of line-parallel text files (line i of
// the chunk file belongs to line i of the vector file; the 0-based line number is the chunk's id), and
// a query by brute-force cosine similarity over every stored vector.
//
// File pair: one record a line, every line ended by CR LF, UTF-8 without byte-order mark. An add
// appends its chunk line, then its vector line: the cost of an add does not grow with the store. Inside
// a batch the end is the commit point: EndAddData rewrites both files through a temporary file each
// (ReplaceFileDurably: written, flushed, renamed, folder flushed), and the adds before it are not
// flushed one by one. An add outside a batch flushes each file after its line. A crash or failure
// before the commit can leave either file ahead of the other or a torn last line; the next load
// (LoadFiles, a query, an add) cuts both files back to the lines they share before anything reads
// them, so the pair never reads mixed. Files in step, or both without a final line break and equally
// long, are read as they are. Adds and repairs hold an exclusive lock on the chunk file, so a query in
// another process never cuts off an add in progress. Not thread-safe.
//
// A query keeps what it loaded: while both files keep their identity, size and modification times, the
// next query scans the vectors already parsed (one contiguous array) instead of reading the files again.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ai/wynAI_DB_Vector.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace wyn {

class TwynDBVectorFileOptions : public TPersistent {
public:
    // Chunk texts, one a line. A name without a folder resolves against the current directory.
    std::string InputFilename = "wynEmbeddings.wynif";
    // Vector texts, one a line.
    std::string VectorFilename = "wynEmbeddings.wynvf";

    // Copies both names from another TwynDBVectorFileOptions; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
};

class TwynAI_Database_Vector_File : public TwynAI_Database_Vector {
public:
    explicit TwynAI_Database_Vector_File(TComponent* aOwner);
    ~TwynAI_Database_Vector_File() override;

    TwynDBVectorFileOptions& VectorFileOptions() { return *FVectorFileOptions; }
    void SetVectorFileOptions(const TwynDBVectorFileOptions& Value) { FVectorFileOptions->Assign(&Value); }

    // Replaces both lists by the files' lines (a missing file gives an empty list; a byte-order mark
    // picks the encoding, else UTF-8). On a read error (EFOpenError) both lists keep what they held.
    virtual void LoadFiles();

protected:
    // Strips TAB, LF and CR from the chunk and appends both lines to the files and the lists (loading the
    // lists first when the files changed since they last mirrored them). A failed append is taken back
    // from the files and raises the stream error (EFCreateError, EWriteError); the lists stay as they were.
    void DoAddData(const std::string& aInput, const std::string& aVector) override;
    // Returns the chunk of the first line with the highest similarity above 0.0 (VectorTextSimilarity);
    // empty text when no line is more similar than that. What the files hold is read again only when
    // either file changed since the last query. A best line without a chunk line raises
    // EStringListError; a bad vector line raises as VectorTextSimilarity does.
    std::string DoQueryData(const std::string& aVector) override;
    // LoadFiles, so a batch appends to what the files hold.
    void DoBeginAddData() override;
    // Rewrites the pair from the lists.
    void DoEndAddData() override;

    TStringList* VectorLines();
    TStringList* ChunkLines();
    // Rewrites both files from the lists as described above; raises EFCreateError or EWriteError.
    void SaveFiles();

private:
    struct TPairState;
    struct TQueryCache;

    // Whether the files are still as the lists last left them.
    bool ListsMirrorFiles() const;
    // aFlush: each file flushed to disk after its line (adds outside a batch).
    void AppendPair(const std::string& aChunkLine, const std::string& aVectorLine, bool aFlush);
    void LoadQueryCache();

    std::unique_ptr<TwynDBVectorFileOptions> FVectorFileOptions;
    std::unique_ptr<TStringList> FVectorLines;
    std::unique_ptr<TStringList> FChunkLines;
    std::unique_ptr<TPairState> FListsState;
    std::unique_ptr<TQueryCache> FQueryCache;
    bool FInBatch = false; // between DoBeginAddData and DoEndAddData
};

namespace detail {
// Failure injection for tests: when set to n > 0, the n-th step of the following appends (open, write
// or flush of either file; counted across appends) fails as if the disk were full. 0: off. The end of
// a batch rewrites through ReplaceFileDurably, whose steps detail::DurableWriteFailAt counts.
extern std::atomic<int> VectorFilePairFailAt;
// How many times queries have read the pair (for tests that check unchanged files are not read again).
extern std::atomic<int64_t> VectorFileQueryLoads;

// How a load judges a pair by its line counts: Lines is the count a reader sees (a last line without a
// line break counts), Torn whether that last line lacks its break. Returns how many lines both files
// keep after adds that never finished (counts that differ, one torn last line), or -1 when the pair is
// to be read as it is.
int64_t VectorPairSharedLines(int64_t chunkLines, bool chunkTorn, int64_t vectorLines, bool vectorTorn);
} // namespace detail

} // namespace wyn
