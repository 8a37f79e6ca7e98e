#include "ai/wynAI_DB_Vector_File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <vector>

#include "ai/wynAI_Helpers.h"
#include "platform/rtl/Encoding.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {
std::atomic<int> VectorFilePairFailAt{0};
std::atomic<int64_t> VectorFileQueryLoads{0};

int64_t VectorPairSharedLines(int64_t chunkLines, bool chunkTorn, int64_t vectorLines, bool vectorTorn) {
    if (chunkLines == vectorLines) {
        // In step; or neither file ends with a line break: made so elsewhere, not torn by an add.
        if (chunkTorn == vectorTorn) return -1;
    }
    // A batch flushes at its end, so a crash before it can leave either file ahead and either last
    // line torn: what both hold whole is what stays.
    return std::min(chunkLines - (chunkTorn ? 1 : 0), vectorLines - (vectorTorn ? 1 : 0));
}
} // namespace detail

namespace {

// True when the injected failure falls on this step; errno is then set as for a full disk.
bool InjectedFailure() {
    int n = detail::VectorFilePairFailAt.load();
    if (n <= 0) return false;
    detail::VectorFilePairFailAt.store(n - 1);
    if (n != 1) return false;
    errno = ENOSPC;
    return true;
}

[[noreturn]] void RaiseCreateError(const std::string& fileName, int err) {
    throw EFCreateError(Format("Cannot create file \"%s\". %s", {fileName, SysErrorMessage(err)}));
}

[[noreturn]] void RaiseWriteError(const std::string& fileName, int err) {
    throw EWriteError(Format("Cannot write file \"%s\". %s", {fileName, SysErrorMessage(err)}));
}

[[noreturn]] void RaiseOpenError(const std::string& fileName, int err) {
    throw EFOpenError(Format("Cannot open file \"%s\". %s", {fileName, SysErrorMessage(err)}));
}

[[noreturn]] void RaiseReadError(const std::string& fileName, int err) {
    throw EReadError(Format("Cannot read file \"%s\". %s", {fileName, SysErrorMessage(err)}));
}

// What tells a file's content apart from its earlier content without reading it.
struct TStamp {
    bool Exists = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    int64_t MTime = 0, CTime = 0;
    bool operator==(const TStamp&) const = default;
};

TStamp StampOf(const struct stat& st) {
    TStamp s;
    s.Exists = true;
    s.Dev = st.st_dev;
    s.Ino = st.st_ino;
    s.Size = st.st_size;
    s.MTime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.CTime = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

TStamp StampOfPath(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? StampOf(st) : TStamp{};
}

TStamp StampOfFd(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? StampOf(st) : TStamp{};
}

class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    void Reset(int fd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd;
};

// Opens an existing file for reading; -1 when it does not exist, raises EFOpenError otherwise.
int OpenForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        RaiseOpenError(path, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        RaiseOpenError(path, EISDIR);
    }
    return fd;
}

// A whole file in memory, read with one read of its known size (no buffer growth, no zero-fill).
struct TFileText {
    std::unique_ptr<char[]> Bytes;
    size_t Size = 0;
    // The text without its byte-order mark: the bytes themselves, or the UTF-8 form of UTF-16 content.
    std::string_view Text;
    std::string Converted;
    // Offset of Text in the file; -1 when Text is converted and has no file offsets.
    int64_t FileOffset = 0;
};

void ReadWhole(int fd, const std::string& path, TFileText& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) RaiseReadError(path, errno);
    size_t size = size_t(st.st_size);
    out.Bytes.reset(new char[size ? size : 1]);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.Bytes.get() + got, size - got, off_t(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseReadError(path, errno);
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.Size = got;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(out.Bytes.get());
    TEncoding* encoding = nullptr;
    size_t mark = TEncoding::GetBufferEncoding(data, got, encoding, TEncoding::ANSI());
    if (encoding == TEncoding::ANSI() || encoding == TEncoding::UTF8()) {
        out.Text = std::string_view(out.Bytes.get() + mark, got - mark);
        out.FileOffset = int64_t(mark);
    } else {
        out.Converted = encoding->GetString(data + mark, got - mark);
        out.Text = out.Converted;
        out.FileOffset = -1;
    }
}

// The end of the line that starts at p (the first CR or LF, or end) and where the next line starts, by
// the reader's rules: CR LF, LF and CR each end a line.
inline const char* LineEnd(const char* p, const char* end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* stop = lf ? lf : end;
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(stop - p)));
    return cr ? cr : stop;
}

// Lines of a text held in memory: start offsets (into the text) and lengths.
struct TLineSpans {
    std::vector<std::pair<size_t, size_t>> Spans;
    bool Torn = false; // the last line has no line break
};

void SplitLines(std::string_view text, TLineSpans& out) {
    out.Spans.clear();
    out.Torn = false;
    const char* begin = text.data();
    const char* p = begin;
    const char* end = begin + text.size();
    while (p < end) {
        const char* e = LineEnd(p, end);
        out.Spans.emplace_back(size_t(p - begin), size_t(e - p));
        if (e == end) {
            out.Torn = true;
            break;
        }
        p = e + 1;
        if (*e == '\r' && p < end && *p == '\n') ++p;
    }
}

// Cuts a file back to its first `length` bytes (-1: unknown) and flushes that; 0, or the error number
// when the file cannot be cut (its readers still read only the shared lines).
int CutBack(const std::string& path, int64_t length) {
    if (length < 0) return EINVAL;
    TFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.Get() < 0 || ::ftruncate(fd.Get(), off_t(length)) != 0 || ::fdatasync(fd.Get()) != 0) return errno;
    return 0;
}

// The byte offset in the file where line `index` starts (or the text's end), -1 when unknown.
int64_t LineStartInFile(const TFileText& file, const TLineSpans& lines, int64_t index) {
    if (file.FileOffset < 0) return -1;
    size_t at = size_t(index) < lines.Spans.size() ? lines.Spans[size_t(index)].first : file.Text.size();
    return file.FileOffset + int64_t(at);
}

std::string StripLineBreaksAndTabs(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

bool WriteAllTo(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// Takes the lock that adds and repairs share; released when the descriptor closes.
void LockPair(int chunkFd) {
    while (::flock(chunkFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

} // namespace

// What the files were when the lists last mirrored them.
struct TwynAI_Database_Vector_File::TPairState {
    bool Valid = false;
    TStamp Chunk, Vector;
    // The file's last line has no line break (an append writes one first).
    bool ChunkTorn = false, VectorTorn = false;
    // Why the last load could not cut the files back into step (0: it could).
    int CutError = 0;
};

// The parsed pair a query scans: every stored vector back to back in one array.
struct TwynAI_Database_Vector_File::TQueryCache {
    bool Valid = false;
    // A file changed within the time stamps' resolution of the load may change again unseen (same size,
    // same stamp): such a load serves one query only.
    bool Racy = false;
    TStamp Chunk, Vector;
    TFileText ChunkFile;
    TLineSpans ChunkLines;
    std::vector<double> Values;
    std::vector<size_t> RowStart{0}; // row r is Values[RowStart[r], RowStart[r + 1])
    std::vector<double> RowSquares;  // each row's sum of squares, as CosineSimilarity sums it
    size_t Rows = 0;
    // The first row whose text is no vector, and what reading it raised; the scan raises it there.
    size_t FirstBadRow = SIZE_MAX;
    std::exception_ptr BadRowError;

    void Clear() {
        Valid = false;
        Values.clear();
        RowStart.assign(1, 0);
        RowSquares.clear();
        Rows = 0;
        FirstBadRow = SIZE_MAX;
        BadRowError = nullptr;
    }
    void AddRow(const TwynArrayOfDouble& row) {
        Values.insert(Values.end(), row.begin(), row.end());
        RowStart.push_back(Values.size());
        RowSquares.push_back(detail::DotProduct(row.data(), row.data(), row.size()));
        ++Rows;
    }
};

// ---------------------------------------------------------------------------------------------------

void TwynDBVectorFileOptions::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynDBVectorFileOptions*>(Source)) {
        InputFilename = src->InputFilename;
        VectorFilename = src->VectorFilename;
        return;
    }
    TPersistent::Assign(Source);
}

TwynAI_Database_Vector_File::TwynAI_Database_Vector_File(TComponent* aOwner)
    : TwynAI_Database_Vector(aOwner), FVectorFileOptions(std::make_unique<TwynDBVectorFileOptions>()),
      FListsState(std::make_unique<TPairState>()), FQueryCache(std::make_unique<TQueryCache>()) {}

TwynAI_Database_Vector_File::~TwynAI_Database_Vector_File() = default;

TStringList* TwynAI_Database_Vector_File::VectorLines() {
    if (!FVectorLines) FVectorLines = std::make_unique<TStringList>();
    return FVectorLines.get();
}

TStringList* TwynAI_Database_Vector_File::ChunkLines() {
    if (!FChunkLines) FChunkLines = std::make_unique<TStringList>();
    return FChunkLines.get();
}

bool TwynAI_Database_Vector_File::ListsMirrorFiles() const {
    return FListsState->Valid && FVectorLines && FChunkLines &&
           StampOfPath(FVectorFileOptions->InputFilename) == FListsState->Chunk &&
           StampOfPath(FVectorFileOptions->VectorFilename) == FListsState->Vector;
}

void TwynAI_Database_Vector_File::LoadFiles() {
    const std::string vectorName = FVectorFileOptions->VectorFilename;
    const std::string chunkName = FVectorFileOptions->InputFilename;
    TFd chunkFd(OpenForReading(chunkName));
    if (chunkFd.Get() >= 0) LockPair(chunkFd.Get());
    TFd vectorFd(OpenForReading(vectorName));
    TFileText chunkFile, vectorFile;
    TLineSpans chunkLines, vectorLines;
    if (chunkFd.Get() >= 0) ReadWhole(chunkFd.Get(), chunkName, chunkFile);
    if (vectorFd.Get() >= 0) ReadWhole(vectorFd.Get(), vectorName, vectorFile);
    SplitLines(chunkFile.Text, chunkLines);
    SplitLines(vectorFile.Text, vectorLines);
    bool chunkTorn = chunkLines.Torn, vectorTorn = vectorLines.Torn;
    size_t chunkCount = chunkLines.Spans.size(), vectorCount = vectorLines.Spans.size();
    int64_t shared =
        detail::VectorPairSharedLines(int64_t(chunkCount), chunkTorn, int64_t(vectorCount), vectorTorn);
    int cutError = 0;
    if (shared >= 0) {
        // Adds that never finished: both files go back to the lines they share.
        if (chunkCount > size_t(shared))
            cutError = CutBack(chunkName, LineStartInFile(chunkFile, chunkLines, shared));
        if (vectorCount > size_t(shared) && !cutError)
            cutError = CutBack(vectorName, LineStartInFile(vectorFile, vectorLines, shared));
        if (chunkCount > size_t(shared)) chunkTorn = false;
        if (vectorCount > size_t(shared)) vectorTorn = false;
        chunkCount = std::min(chunkCount, size_t(shared));
        vectorCount = std::min(vectorCount, size_t(shared));
    }
    // Fill fresh lists so that a read error leaves the old ones.
    auto vectors = std::make_unique<TStringList>();
    auto chunks = std::make_unique<TStringList>();
    for (size_t i = 0; i < vectorCount; ++i)
        vectors->Add(
            std::string(vectorFile.Text.substr(vectorLines.Spans[i].first, vectorLines.Spans[i].second)));
    for (size_t i = 0; i < chunkCount; ++i)
        chunks->Add(
            std::string(chunkFile.Text.substr(chunkLines.Spans[i].first, chunkLines.Spans[i].second)));
    FVectorLines = std::move(vectors);
    FChunkLines = std::move(chunks);
    // Lists that do not mirror the files (they could not be cut) take no append.
    FListsState->Valid = cutError == 0;
    FListsState->CutError = cutError;
    FListsState->Chunk = StampOfPath(chunkName);
    FListsState->Vector = StampOfPath(vectorName);
    FListsState->ChunkTorn = chunkTorn;
    FListsState->VectorTorn = vectorTorn;
}

void TwynAI_Database_Vector_File::AppendPair(const std::string& aChunkLine, const std::string& aVectorLine,
                                             bool aFlush) {
    const std::string vectorName = FVectorFileOptions->VectorFilename;
    const std::string chunkName = FVectorFileOptions->InputFilename;
    const bool created = !FListsState->Chunk.Exists || !FListsState->Vector.Exists;
    // Until this append is complete the lists' record of the files is void.
    FListsState->Valid = false;
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (InjectedFailure()) RaiseCreateError(chunkName, errno);
    TFd chunkFd(::open(chunkName.c_str(), flags, 0666));
    if (chunkFd.Get() < 0) RaiseCreateError(chunkName, errno);
    LockPair(chunkFd.Get());
    if (InjectedFailure()) RaiseCreateError(vectorName, errno);
    TFd vectorFd(::open(vectorName.c_str(), flags, 0666));
    if (vectorFd.Get() < 0) RaiseCreateError(vectorName, errno);
    const off_t chunkSize = StampOfFd(chunkFd.Get()).Size;
    const off_t vectorSize = StampOfFd(vectorFd.Get()).Size;
    // Takes a failed append back, so the pair is as it was.
    auto fail = [&](const std::string& name, bool vectorToo) {
        int err = errno;
        if (vectorToo && ::ftruncate(vectorFd.Get(), vectorSize) == 0) (void)::fdatasync(vectorFd.Get());
        if (::ftruncate(chunkFd.Get(), chunkSize) == 0) (void)::fdatasync(chunkFd.Get());
        RaiseWriteError(name, err);
    };
    auto append = [&](int fd, bool torn, const std::string& line, const std::string& name, bool vectorToo) {
        std::string bytes;
        bytes.reserve(line.size() + 4);
        if (torn) bytes += "\r\n";
        bytes += line;
        bytes += "\r\n";
        if (InjectedFailure()) {
            // A full disk takes part of the bytes before it refuses the rest.
            int err = errno;
            (void)WriteAllTo(fd, std::string_view(bytes).substr(0, bytes.size() / 2));
            errno = err;
            fail(name, vectorToo);
        }
        if (!WriteAllTo(fd, bytes)) fail(name, vectorToo);
        if (aFlush && (InjectedFailure() || ::fdatasync(fd) != 0)) fail(name, vectorToo);
    };
    // Flushed, the chunk line is on disk before the vector line is written; unflushed (in a batch, whose
    // end flushes the pair), a crash may leave either file ahead. A load repairs both.
    append(chunkFd.Get(), FListsState->ChunkTorn, aChunkLine, chunkName, false);
    if (created) (void)SyncFolderOf(chunkName);
    append(vectorFd.Get(), FListsState->VectorTorn, aVectorLine, vectorName, true);
    if (created) (void)SyncFolderOf(vectorName);
    FListsState->Chunk = StampOfFd(chunkFd.Get());
    FListsState->Vector = StampOfFd(vectorFd.Get());
    FListsState->ChunkTorn = FListsState->VectorTorn = false;
    FListsState->Valid = true;
}

void TwynAI_Database_Vector_File::SaveFiles() {
    const std::string vectorName = FVectorFileOptions->VectorFilename;
    const std::string chunkName = FVectorFileOptions->InputFilename;
    FListsState->Valid = false;
    TFd lock(::open(chunkName.c_str(), O_RDONLY | O_CLOEXEC));
    if (lock.Get() >= 0) LockPair(lock.Get());
    auto replace = [](const std::string& name, const std::string& text) {
        std::string temp;
        switch (ReplaceFileDurably(name, text, 0666, true, &temp)) {
        case TDurableWriteStep::None:
            return;
        case TDurableWriteStep::Create:
            RaiseCreateError(temp, errno);
        case TDurableWriteStep::Write:
            RaiseWriteError(temp, errno);
        case TDurableWriteStep::Rename:
            RaiseCreateError(name, errno);
        }
    };
    replace(chunkName, ChunkLines()->Text());
    replace(vectorName, VectorLines()->Text());
    FListsState->Chunk = StampOfPath(chunkName);
    FListsState->Vector = StampOfPath(vectorName);
    FListsState->ChunkTorn = FListsState->VectorTorn = false;
    FListsState->Valid = true;
}

void TwynAI_Database_Vector_File::DoBeginAddData() {
    LoadFiles();
    FInBatch = true;
}

void TwynAI_Database_Vector_File::DoAddData(const std::string& aInput, const std::string& aVector) {
    const std::string chunk = StripLineBreaksAndTabs(aInput);
    // The lists follow the files: pick up what changed since they last mirrored them (another writer,
    // a repair) before adding to both.
    if (!ListsMirrorFiles()) LoadFiles();
    if (FListsState->CutError) RaiseWriteError(FVectorFileOptions->InputFilename, FListsState->CutError);
    AppendPair(chunk, aVector, !FInBatch);
    VectorLines()->Add(aVector);
    ChunkLines()->Add(chunk);
}

void TwynAI_Database_Vector_File::DoEndAddData() {
    // The batch's end is its commit point: the rewrite flushes the whole pair.
    FInBatch = false;
    SaveFiles();
}

void TwynAI_Database_Vector_File::LoadQueryCache() {
    TQueryCache& cache = *FQueryCache;
    cache.Clear();
    ++detail::VectorFileQueryLoads;
    const std::string vectorName = FVectorFileOptions->VectorFilename;
    const std::string chunkName = FVectorFileOptions->InputFilename;
    TFd chunkFd(OpenForReading(chunkName));
    if (chunkFd.Get() >= 0) LockPair(chunkFd.Get());
    TFd vectorFd(OpenForReading(vectorName));
    cache.ChunkFile = TFileText{};
    if (chunkFd.Get() >= 0) ReadWhole(chunkFd.Get(), chunkName, cache.ChunkFile);
    SplitLines(cache.ChunkFile.Text, cache.ChunkLines);

    // The vector file is parsed as it streams in: its text never sits in memory beside the values.
    int64_t vectorLines = 0;
    bool vectorTorn = false;
    std::vector<int64_t> lineStarts; // file offset of each line
    bool vectorOffsetsKnown = true;
    if (vectorFd.Get() >= 0) {
        // One row per chunk line, each of up to 1536 values, but never more values than the text can
        // hold (two characters each at least): reserved once, so the array never moves while it grows.
        const size_t rowsExpected = cache.ChunkLines.Spans.size() + 1;
        const size_t textValues = size_t(StampOfFd(vectorFd.Get()).Size) / 2 + 1;
        cache.Values.reserve(std::min(rowsExpected * wynAISimilarityDimension, textValues));
        cache.RowStart.reserve(rowsExpected + 1);
        cache.RowSquares.reserve(rowsExpected);
        TwynArrayOfDouble row;
        row.reserve(wynAISimilarityDimension);
        auto onLine = [&](std::string_view line) {
            ++vectorLines;
            if (cache.FirstBadRow != SIZE_MAX) return;
            try {
                detail::VectorTextToDoublesInto(line, row, wynAISimilarityDimension);
            } catch (...) {
                cache.FirstBadRow = cache.Rows;
                cache.BadRowError = std::current_exception();
                return;
            }
            cache.AddRow(row);
        };
        constexpr size_t blockSize = size_t(8) << 20;
        std::vector<char> buffer(blockSize);
        size_t have = 0;  // bytes in the buffer
        int64_t base = 0; // file offset of buffer[0]
        bool first = true, pendingLF = false, eof = false;
        while (!eof) {
            if (have == buffer.size()) buffer.resize(buffer.size() * 2); // one line longer than a block
            ssize_t n = ::read(vectorFd.Get(), buffer.data() + have, buffer.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                RaiseReadError(vectorName, errno);
            }
            eof = n == 0;
            have += size_t(n);
            size_t p = 0;
            if (first && (have >= 4 || eof)) {
                first = false;
                TEncoding* encoding = nullptr;
                size_t mark = TEncoding::GetBufferEncoding(reinterpret_cast<const uint8_t*>(buffer.data()),
                                                           have, encoding, TEncoding::ANSI());
                if (encoding != TEncoding::ANSI() && encoding != TEncoding::UTF8()) {
                    // UTF-16: read it whole and convert; such a file is not one this store wrote.
                    TFileText whole;
                    ReadWhole(vectorFd.Get(), vectorName, whole);
                    TLineSpans lines;
                    SplitLines(whole.Text, lines);
                    for (auto& [start, length] : lines.Spans)
                        onLine(whole.Text.substr(start, length));
                    vectorTorn = lines.Torn;
                    vectorOffsetsKnown = false;
                    break;
                }
                p = mark;
            } else if (first) {
                continue;
            }
            if (pendingLF && p < have) {
                if (buffer[p] == '\n') ++p;
                pendingLF = false;
            }
            const char* data = buffer.data();
            while (p < have) {
                const char* e = LineEnd(data + p, data + have);
                if (e == data + have && !eof) break; // the rest of this line comes with the next read
                lineStarts.push_back(base + int64_t(p));
                onLine(std::string_view(data + p, size_t(e - (data + p))));
                if (e == data + have) {
                    vectorTorn = true;
                    p = have;
                    break;
                }
                p = size_t(e - data) + 1;
                if (*e == '\r') {
                    if (p < have) {
                        if (data[p] == '\n') ++p;
                    } else {
                        pendingLF = true;
                    }
                }
            }
            // Keep the unfinished line at the front of the buffer.
            std::memmove(buffer.data(), buffer.data() + p, have - p);
            base += int64_t(p);
            have -= p;
        }
    }

    const int64_t chunkCount = int64_t(cache.ChunkLines.Spans.size());
    int64_t shared =
        detail::VectorPairSharedLines(chunkCount, cache.ChunkLines.Torn, vectorLines, vectorTorn);
    if (shared >= 0) {
        // Adds that never finished: both files go back to the lines they share (a file that cannot be
        // cut is still read only that far).
        if (chunkCount > shared) {
            (void)CutBack(chunkName, LineStartInFile(cache.ChunkFile, cache.ChunkLines, shared));
            cache.ChunkLines.Spans.resize(size_t(shared));
        }
        if (vectorLines > shared) {
            if (vectorOffsetsKnown) (void)CutBack(vectorName, lineStarts[size_t(shared)]);
            if (cache.FirstBadRow != SIZE_MAX && cache.FirstBadRow >= size_t(shared)) {
                cache.FirstBadRow = SIZE_MAX;
                cache.BadRowError = nullptr;
            }
            if (cache.Rows > size_t(shared)) {
                cache.Rows = size_t(shared);
                cache.Values.resize(cache.RowStart[cache.Rows]);
                cache.RowStart.resize(cache.Rows + 1);
                cache.RowSquares.resize(cache.Rows);
            }
        }
    }
    cache.Chunk = chunkFd.Get() >= 0 ? StampOfPath(chunkName) : TStamp{};
    cache.Vector = vectorFd.Get() >= 0 ? StampOfPath(vectorName) : TStamp{};
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // File systems stamp with a coarse clock: a tick of a few milliseconds, or whole seconds where the
    // stamps carry no fraction at all.
    const bool wholeSeconds =
        (cache.Chunk.MTime | cache.Chunk.CTime | cache.Vector.MTime | cache.Vector.CTime) % 1000000000 == 0;
    const int64_t resolution = wholeSeconds ? int64_t(2000000000) : int64_t(100000000);
    const int64_t loadedAt = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    cache.Racy = std::max(cache.Chunk.MTime, cache.Vector.MTime) + resolution >= loadedAt ||
                 std::max(cache.Chunk.CTime, cache.Vector.CTime) + resolution >= loadedAt;
    // Lines after the first bad one were never parsed; the scan stops there.
    cache.Valid = true;
}

std::string TwynAI_Database_Vector_File::DoQueryData(const std::string& aVector) {
    TQueryCache& cache = *FQueryCache;
    if (!cache.Valid || cache.Racy || StampOfPath(FVectorFileOptions->InputFilename) != cache.Chunk ||
        StampOfPath(FVectorFileOptions->VectorFilename) != cache.Vector)
        LoadQueryCache();
    const size_t rows = cache.FirstBadRow != SIZE_MAX ? cache.FirstBadRow + 1 : cache.Rows;
    if (rows == 0) return {};
    TwynArrayOfDouble query;
    detail::VectorTextToDoublesInto(aVector, query, wynAISimilarityDimension);
    const double querySquares = detail::DotProduct(query.data(), query.data(), query.size());
    double best = 0.0;
    size_t bestRow = SIZE_MAX;
    const double* values = cache.Values.data();
    for (size_t r = 0; r < rows; ++r) {
        if (r == cache.FirstBadRow) std::rethrow_exception(cache.BadRowError);
        const size_t start = cache.RowStart[r], length = cache.RowStart[r + 1] - start;
        if (length != query.size()) throw Exception("Vector dimensions must match!!!");
        double s = detail::CosineFromSums(detail::DotProduct(query.data(), values + start, length),
                                          querySquares, cache.RowSquares[r]);
        if (s > best) {
            if (r >= cache.ChunkLines.Spans.size())
                throw EStringListError(Format("List index out of bounds (%d)", {int(r)}));
            best = s;
            bestRow = r;
        }
    }
    if (bestRow == SIZE_MAX) return {};
    auto [start, length] = cache.ChunkLines.Spans[bestRow];
    return std::string(cache.ChunkFile.Text.substr(start, length));
}

} // namespace wyn
