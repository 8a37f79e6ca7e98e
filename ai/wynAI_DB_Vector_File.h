// The file vector store: chunks and their vector texts in a pair of line-parallel text files (line i of
// the chunk file belongs to line i of the vector file; the 0-based line number is the chunk's id), and
// a query by brute-force cosine similarity over every stored vector.
//
// File pair: one record a line, every line ended by CR LF, UTF-8 without byte-order mark. Each rewrite
// writes both files to temporary files beside them ("<name>.tmp"), flushes them to disk, and only then
// renames them over the old files, chunk file first; so a failed write leaves the old pair, and a crash
// between the two renames is completed by the next LoadFiles. Not thread-safe; two stores (or
// processes) writing one pair overwrite each other's lines.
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
    // Strips TAB, LF and CR from the chunk, appends both lines and rewrites the pair. When the rewrite
    // fails before the new pair is in place, the two lines are taken back and the stream error raised.
    void DoAddData(const std::string& aInput, const std::string& aVector) override;
    // Reads the pair again, then returns the chunk of the first line with the highest similarity above
    // 0.0; empty text when no line is more similar than that. A best line without a chunk line raises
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
    // committed: the new chunk file is in place (from then on the pair counts as rewritten).
    void SavePair(bool& committed);

    std::unique_ptr<TwynDBVectorFileOptions> FVectorFileOptions;
    std::unique_ptr<TStringList> FVectorLines;
    std::unique_ptr<TStringList> FChunkLines;
};

namespace detail {
// Failure injection for tests: when set to n > 0, the n-th step of the following pair rewrites (create,
// write, flush or rename of a file; counted across rewrites) fails as if the disk were full. 0: off.
extern std::atomic<int> VectorFilePairFailAt;
} // namespace detail

} // namespace wyn
