#include "ai/wynAI_DB_Vector_File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "ai/wynAI_Helpers.h"
#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {
std::atomic<int> VectorFilePairFailAt{0};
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

std::string TempName(const std::string& fileName) {
    return fileName + ".tmp";
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& fileName) {
    std::string folder = std::filesystem::path(fileName).parent_path().string();
    return folder.empty() ? "." : folder;
}

// Makes a rename in the folder durable; file systems that cannot sync a folder are left as they are.
void SyncFolder(const std::string& fileName) {
    int fd = ::open(FolderOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Writes bytes to `temp` and flushes them to disk; the permissions of `target`, when it exists, carry
// over to the file that will replace it.
void WriteDurably(const std::string& temp, const std::string& target, std::string_view bytes) {
    if (InjectedFailure()) RaiseCreateError(temp, errno);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) RaiseCreateError(temp, errno);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);
    auto fail = [&](int err) {
        ::close(fd);
        RaiseWriteError(temp, err);
    };
    constexpr size_t blockSize = size_t(1) << 20;
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = std::min(blockSize, bytes.size() - done);
        if (InjectedFailure()) {
            // A full disk takes part of a block before it refuses the rest.
            int err = errno;
            (void)::write(fd, bytes.data() + done, n / 2);
            fail(err);
        }
        ssize_t w = ::write(fd, bytes.data() + done, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += size_t(w);
    }
    if (InjectedFailure() || ::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) RaiseWriteError(temp, errno);
}

void RenameOver(const std::string& temp, const std::string& target) {
    if (InjectedFailure() || ::rename(temp.c_str(), target.c_str()) != 0) RaiseCreateError(target, errno);
}

// The lines of a file: a byte-order mark picks the encoding (and is skipped), else the bytes are the
// default 8-bit page (UTF-8, taken as they are).
void LoadLines(const std::string& fileName, TStringList& lines) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    TBytes bytes = file.ReadAllBytes();
    TEncoding* encoding = nullptr;
    size_t mark = TEncoding::GetBufferEncoding(bytes, encoding, TEncoding::ANSI());
    lines.SetText(encoding->GetString(bytes.data() + mark, bytes.size() - mark));
}

std::string StripLineBreaksAndTabs(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

} // namespace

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
    : TwynAI_Database_Vector(aOwner), FVectorFileOptions(std::make_unique<TwynDBVectorFileOptions>()) {}

TwynAI_Database_Vector_File::~TwynAI_Database_Vector_File() = default;

TStringList* TwynAI_Database_Vector_File::VectorLines() {
    if (!FVectorLines) FVectorLines = std::make_unique<TStringList>();
    return FVectorLines.get();
}

TStringList* TwynAI_Database_Vector_File::ChunkLines() {
    if (!FChunkLines) FChunkLines = std::make_unique<TStringList>();
    return FChunkLines.get();
}

void TwynAI_Database_Vector_File::LoadFiles() {
    const std::string vectorFile = FVectorFileOptions->VectorFilename;
    const std::string chunkFile = FVectorFileOptions->InputFilename;
    std::string vectorSource = vectorFile;
    // A vector temp without a chunk temp is a rewrite that was cut off after its chunk file went in
    // place: its vector file is complete on disk, so finish the rename (or read it where it lies).
    const std::string vectorTemp = TempName(vectorFile);
    if (IsRegularFile(vectorTemp) && !PathExists(TempName(chunkFile))) {
        if (::rename(vectorTemp.c_str(), vectorFile.c_str()) == 0)
            SyncFolder(vectorFile);
        else
            vectorSource = vectorTemp;
    }
    // Read into fresh lists so that a read error leaves the old ones.
    auto vectors = std::make_unique<TStringList>();
    auto chunks = std::make_unique<TStringList>();
    if (PathExists(vectorSource)) LoadLines(vectorSource, *vectors);
    if (PathExists(chunkFile)) LoadLines(chunkFile, *chunks);
    FVectorLines = std::move(vectors);
    FChunkLines = std::move(chunks);
}

void TwynAI_Database_Vector_File::SaveFiles() {
    bool committed = false;
    SavePair(committed);
}

void TwynAI_Database_Vector_File::SavePair(bool& committed) {
    committed = false;
    const std::string vectorFile = FVectorFileOptions->VectorFilename;
    const std::string chunkFile = FVectorFileOptions->InputFilename;
    const std::string vectorTemp = TempName(vectorFile);
    const std::string chunkTemp = TempName(chunkFile);
    // The chunk temp is written first and renamed first: while it exists, the rewrite has not
    // committed, whatever state the vector temp is in (LoadFiles relies on this).
    try {
        WriteDurably(chunkTemp, chunkFile, ChunkLines()->Text());
        WriteDurably(vectorTemp, vectorFile, VectorLines()->Text());
        RenameOver(chunkTemp, chunkFile);
    } catch (...) {
        ::unlink(vectorTemp.c_str());
        ::unlink(chunkTemp.c_str());
        throw;
    }
    committed = true;
    SyncFolder(chunkFile);
    RenameOver(vectorTemp, vectorFile);
    SyncFolder(vectorFile);
}

void TwynAI_Database_Vector_File::DoBeginAddData() {
    LoadFiles();
}

void TwynAI_Database_Vector_File::DoAddData(const std::string& aInput, const std::string& aVector) {
    TStringList* vectors = VectorLines();
    TStringList* chunks = ChunkLines();
    vectors->Add(aVector);
    chunks->Add(StripLineBreaksAndTabs(aInput));
    bool committed = false;
    try {
        SavePair(committed);
    } catch (...) {
        // The old pair is still on disk: keep the lists in step with it.
        if (!committed) {
            vectors->Delete(vectors->Count() - 1);
            chunks->Delete(chunks->Count() - 1);
        }
        throw;
    }
}

void TwynAI_Database_Vector_File::DoEndAddData() {
    SaveFiles();
}

std::string TwynAI_Database_Vector_File::DoQueryData(const std::string& aVector) {
    LoadFiles();
    std::string result;
    double best = 0.0;
    // Same outcome as VectorTextSimilarity per line, with the query read once and one buffer reused.
    TwynArrayOfDouble query, stored;
    bool queryRead = false;
    TStringList* vectors = VectorLines();
    const int count = vectors->Count();
    for (int i = 0; i < count; ++i) {
        if (!queryRead) {
            detail::VectorTextToDoublesInto(aVector, query, wynAISimilarityDimension);
            queryRead = true;
        }
        detail::VectorTextToDoublesInto(vectors->Get(i), stored, wynAISimilarityDimension);
        double s = CosineSimilarity(query, stored);
        if (s > best) {
            result = ChunkLines()->Get(i);
            best = s;
        }
    }
    return result;
}

} // namespace wyn
