/*
 * Implements byte streams over file handles, over growable memory and over a string that is only
 * appended to. Concrete streams supply Read, Write and Seek, and the base class builds position,
 * size, exact transfers and copying on them. Read and Write may move fewer bytes than asked, while
 * ReadBuffer and WriteBuffer loop until all have moved or throw. Memory streams read through
 * FMemory and FSize, so Sync has to follow each change to the FData array behind them.
 */
#include "platform/rtl/Streams.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/Encoding.h"

namespace wyn {

namespace {
// Caps the buffer of CopyFrom and the first allocation of ReadBytes.
constexpr int64_t CopyChunk = 64 * 1024;
constexpr int64_t MaxIoChunk = int64_t(1) << 30; // one system call never asks for more
} // namespace

// ---------------------------------------------------------------------------------------------------
// TStream

int64_t TStream::Read(TBytes& Buffer, int64_t Offset, int64_t Count) {
    // The offset is checked first so that the subtraction below leaves at least 1. For 10 bytes,
    // Offset 8 and Count 5, Count becomes 2.
    if (Offset < 0 || Count <= 0 || uint64_t(Offset) >= Buffer.size()) return 0;
    Count = std::min<int64_t>(Count, int64_t(Buffer.size()) - Offset);
    return Read(Buffer.data() + Offset, Count);
}

int64_t TStream::Write(const TBytes& Buffer, int64_t Offset, int64_t Count) {
    if (Offset < 0 || Count <= 0 || uint64_t(Offset) >= Buffer.size()) return 0;
    Count = std::min<int64_t>(Count, int64_t(Buffer.size()) - Offset);
    return Write(Buffer.data() + Offset, Count);
}

// Seek changes nothing for a query at offset 0 from the current place, so it may serve a const read.
int64_t TStream::Position() const {
    return const_cast<TStream*>(this)->Seek(0, soCurrent);
}

void TStream::SetPosition(int64_t Pos) {
    Seek(Pos, soBeginning);
}

// Measures by seeking to the end and back, so the position moves for a moment although the method
// is const.
int64_t TStream::Size() const {
    TStream* self = const_cast<TStream*>(this);
    int64_t pos = self->Seek(0, soCurrent);
    int64_t size = self->Seek(0, soEnd);
    self->Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(int64_t) {
    throw EStreamError(ClassName() + " cannot change its size");
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    // Handle streams over pipes may return fewer bytes than asked; keep reading until the end.
    while (done < Count) {
        int64_t n = Read(p + done, Count - done);
        if (n <= 0) throw EReadError("Stream read error");
        done += n;
    }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        int64_t n = Write(p + done, Count - done);
        if (n <= 0) throw EWriteError("Stream write error");
        done += n;
    }
}

// Grows a short Buffer but never shrinks a longer one; bytes beyond Count keep their old values.
void TStream::ReadBuffer(TBytes& Buffer, int64_t Count) {
    if (Count <= 0) return;
    if (Buffer.size() < uint64_t(Count)) Buffer.resize(size_t(Count));
    ReadBuffer(Buffer.data(), Count);
}

void TStream::WriteBuffer(const TBytes& Buffer) {
    WriteBuffer(Buffer.data(), int64_t(Buffer.size()));
}

void TStream::WriteBuffer(const TBytes& Buffer, int64_t Count) {
    if (Count > int64_t(Buffer.size())) throw EWriteError("Stream write error");
    WriteBuffer(Buffer.data(), Count);
}

// A Count of zero or less copies the whole source from its start; a positive one copies from the
// source's current position. If the source ends early, ReadBuffer throws, and the chunks before
// that have already been written here. 150000 bytes go as 65536, 65536 and 18928.
int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
    if (Count <= 0) {
        Source->SetPosition(0);
        Count = Source->Size();
    }
    TBytes buffer(size_t(std::min(Count, CopyChunk)));
    int64_t left = Count;
    while (left > 0) {
        int64_t n = std::min(left, CopyChunk);
        Source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return Count;
}

TBytes TStream::ReadBytes(int64_t Count) {
    TBytes out;
    if (Count <= 0) return out;
    // Do not trust a huge count: grow with what actually arrives.
    out.resize(size_t(std::min(Count, CopyChunk)));
    int64_t done = 0;
    while (done < Count) {
        // Doubles a full buffer, capped at Count: for 200000 bytes that arrive in full it grows
        // from 65536 to 131072 to 200000.
        if (done == int64_t(out.size())) out.resize(size_t(std::min(Count, done * 2)));
        int64_t n = Read(out.data() + done, int64_t(out.size()) - done);
        // The end of the stream and a read error both stop here, and the bytes received so far are
        // returned without an exception.
        if (n <= 0) break;
        done += n;
    }
    out.resize(size_t(done));
    return out;
}

TBytes TStream::ReadAllBytes() {
    int64_t pos = Position(), size = Size();
    // On a pipe lseek fails, so pos is -1 and the size is not used. A position past the end makes
    // the difference negative, which ReadBytes answers with no bytes.
    if (pos >= 0 && size >= 0) return ReadBytes(size - pos);
    // A stream that cannot tell its size (a pipe) is read to its end.
    return ReadBytes(INT64_MAX);
}

// Returns the whole content wherever the position stands, then puts the position back.
TBytes TStream::ToBytes() {
    int64_t pos = Position();
    SetPosition(0);
    TBytes out = ReadAllBytes();
    SetPosition(pos);
    return out;
}

void TStream::WriteRawString(std::string_view bytes) {
    WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

// ---------------------------------------------------------------------------------------------------
// THandleStream

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    ssize_t n;
    do {
        n = ::read(FHandle, Buffer, size_t(std::min(Count, MaxIoChunk)));
    } while (n < 0 && errno == EINTR);
    return n;
}

// One call may write only part of Count, and at most MaxIoChunk bytes; WriteBuffer adds the loop
// for callers that need everything written.
int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    ssize_t n;
    do {
        n = ::write(FHandle, Buffer, size_t(std::min(Count, MaxIoChunk)));
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    return int64_t(::lseek(FHandle, off_t(Offset), whence));
}

// pread takes its own offset and leaves the file position alone, so it can be mixed with Read and
// Write.
int64_t THandleStream::ReadAt(int64_t Offset, void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    ssize_t n;
    do {
        n = ::pread(FHandle, Buffer, size_t(std::min(Count, MaxIoChunk)), off_t(Offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

// Asks fstat instead of seeking, so unlike the base version it does not move the position.
int64_t THandleStream::Size() const {
    struct stat st;
    if (::fstat(FHandle, &st) != 0) return -1;
    return int64_t(st.st_size);
}

void THandleStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Invalid stream size");
    int64_t pos = Position();
    if (::ftruncate(FHandle, off_t(NewSize)) != 0) throw EStreamError(SysErrorMessage(errno));
    // ftruncate leaves the position where it was. After cutting 100 bytes to 40 with the position
    // at 100, the next write would otherwise leave a gap of zeros from 40 on.
    if (pos > NewSize) Seek(NewSize, soBeginning);
}

// ---------------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& AFileName, uint16_t Mode, uint32_t Rights)
    : THandleStream(-1), FFileName(AFileName) {
    // All bits of fmCreate must be set; the access bits are then not looked at, and the file is
    // opened for reading and writing and emptied.
    bool create = (Mode & fmCreate) == fmCreate;
    int flags = O_CLOEXEC;
    if (create) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        // Only the low two bits choose the access, and any value not listed opens read-only.
        switch (Mode & 3) {
        case fmOpenWrite:
            flags |= O_WRONLY;
            break;
        case fmOpenReadWrite:
            flags |= O_RDWR;
            break;
        default:
            flags |= O_RDONLY;
            break;
        }
    }
    // The permissions matter only when open creates the file, and the umask still reduces them.
    // Rights of 0 selects 0666.
    mode_t perms = Rights ? mode_t(Rights) : mode_t(0666);
    FHandle = ::open(AFileName.c_str(), flags, perms);
    // Saved at once, because the fstat and close calls below may overwrite errno before the
    // message is built.
    int err = errno;
    if (FHandle >= 0) {
        // Opening a folder succeeds on Linux but gives no file to stream.
        struct stat st;
        if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(FHandle);
            FHandle = -1;
            err = EISDIR;
        }
    }
    if (FHandle < 0) {
        if (create)
            throw EFCreateError(Format("Cannot create file \"%s\". %s", {AFileName, SysErrorMessage(err)}));
        throw EFOpenError(Format("Cannot open file \"%s\". %s", {AFileName, SysErrorMessage(err)}));
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

// ---------------------------------------------------------------------------------------------------
// Memory streams

int64_t TCustomMemoryStream::Read(void* Buffer, int64_t Count) {
    // The position may lie past the end after a Seek or a shrink of the data; that reads as the
    // end, not as an error.
    if (Count <= 0 || FPosition >= FSize) return 0;
    int64_t n = std::min(Count, FSize - FPosition);
    std::memcpy(Buffer, FMemory + FPosition, size_t(n));
    FPosition += n;
    return n;
}

// Positions beyond the end are accepted, and a later Write fills the gap. A refused seek returns
// -1 and leaves the position unchanged.
int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
    // Guard the add: a wild offset must not wrap around into a valid-looking position.
    if ((Offset > 0 && base > INT64_MAX - Offset) || base + Offset < 0) return -1;
    FPosition = base + Offset;
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* Stream) const {
    if (FSize > 0) Stream->WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const std::string& FileName) const {
    TFileStream file(FileName, fmCreate);
    SaveToStream(&file);
}

TMemoryStream::TMemoryStream(TBytes data) : FData(std::move(data)) {
    Sync();
}

// A write that ends within the current size overwrites in place; one that passes the end grows
// FData and must Sync, since the array may have moved.
int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // Tested by subtraction, because the sum itself could overflow.
    if (FPosition > INT64_MAX - Count) throw EWriteError("Stream write error");
    int64_t end = FPosition + Count;
    if (end > FSize) {
        // Bytes written over at once are never zero-filled first: what lies inside the old end is
        // copied in place, the rest appended (the array grows geometrically, so appends stay linear).
        const auto* bytes = static_cast<const uint8_t*>(Buffer);
        if (FPosition > FSize) FData.resize(size_t(FPosition)); // a gap left by seeking past the end reads 0
        // With size 10, position 8 and Count 5, two bytes are overwritten and three appended,
        // giving size 13. After a gap was filled, FSize still holds the old size, so inside is 0
        // and everything is appended.
        const size_t inside = size_t(std::max<int64_t>(FSize - FPosition, 0));
        if (inside) std::memcpy(FData.data() + FPosition, bytes, inside);
        FData.insert(FData.end(), bytes + inside, bytes + Count);
        Sync();
        FPosition = end;
        return Count;
    }
    std::memcpy(FMemory + FPosition, Buffer, size_t(Count));
    FPosition = end;
    return Count;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Invalid stream size");
    FData.resize(size_t(NewSize));
    Sync();
    if (FPosition > NewSize) FPosition = NewSize;
}

// Swapping with an empty temporary releases the memory, whereas clear() would keep the capacity.
void TMemoryStream::Clear() {
    TBytes().swap(FData);
    Sync();
    FPosition = 0;
}

// A capacity below the current size cuts the content first. Both reserve and shrink_to_fit may
// move the array, hence the Sync at the end.
void TMemoryStream::SetCapacity(int64_t NewCapacity) {
    if (NewCapacity < FSize) SetSize(std::max<int64_t>(NewCapacity, 0));
    if (NewCapacity > int64_t(FData.capacity()))
        FData.reserve(size_t(NewCapacity));
    else
        FData.shrink_to_fit();
    Sync();
}

void TMemoryStream::LoadFromStream(TStream* Stream) {
    // Loading a stream from itself only rewinds it.
    if (Stream != this) {
        Stream->SetPosition(0);
        int64_t count = Stream->Size();
        // Read into a fresh buffer first so a failed read leaves the old content.
        TBytes data;
        if (count > 0) Stream->ReadBuffer(data, count);
        FData = std::move(data);
        Sync();
    }
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file);
}

void TMemoryStream::TakeFrom(TMemoryStream& Other) {
    if (&Other == this) {
        FPosition = 0;
        return;
    }
    FData = std::move(Other.FData);
    // A moved-from array has unspecified content, so it is emptied explicitly before Other
    // refreshes its view.
    Other.FData.clear();
    Other.Sync();
    Other.FPosition = 0;
    Sync();
    FPosition = 0;
}

TBytesStream::TBytesStream(TBytes ABytes) : TMemoryStream(std::move(ABytes)) {}

// ---------------------------------------------------------------------------------------------------
// TStringStream

int64_t TStringSinkStream::Read(void* /*Buffer*/, int64_t /*Count*/) {
    return 0;
}

int64_t TStringSinkStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    FText.append(static_cast<const char*>(Buffer), size_t(Count));
    return Count;
}

int64_t TStringSinkStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Only "where" and "how long" mean something for a stream that only appends at its end.
    int64_t size = int64_t(FText.size());
    if (Offset == 0 && (Origin == soCurrent || Origin == soEnd)) return size;
    // Lets the base Size() work: it finishes by seeking back to the position it started from,
    // which here is the length.
    if (Origin == soBeginning && Offset == size) return size;
    return -1;
}

TStringStream::TStringStream() : FEncoding(TEncoding::Default()) {}

TStringStream::TStringStream(std::string_view AString) : TStringStream(AString, nullptr) {}

TStringStream::TStringStream(std::string_view AString, TEncoding* AEncoding)
    : FEncoding(AEncoding ? AEncoding : TEncoding::Default()) {
    // Filled directly instead of through Write, which would leave the position after the text.
    FData = FEncoding->GetBytes(AString);
    Sync();
}

TStringStream::TStringStream(TBytes ABytes)
    : TBytesStream(std::move(ABytes)), FEncoding(TEncoding::Default()) {}

// Decodes the whole content, whatever the position.
std::string TStringStream::DataString() const {
    return FEncoding->GetString(FData);
}

// Count is in encoded bytes, not characters, and is cut to what remains.
std::string TStringStream::ReadString(int64_t Count) {
    if (Count <= 0 || FPosition >= FSize) return {};
    int64_t n = std::min(Count, FSize - FPosition);
    std::string s = FEncoding->GetString(FMemory + FPosition, size_t(n));
    FPosition += n;
    return s;
}

// The encoded bytes go in at the current position, so they overwrite what is there before growing
// the stream.
void TStringStream::WriteString(std::string_view AString) {
    TBytes bytes = FEncoding->GetBytes(AString);
    WriteBuffer(bytes);
}

} // namespace wyn
