// Byte streams: the abstract TStream, file-descriptor and file streams, memory streams and the text
// stream. A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

class TEncoding;

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };
// The older origin names; same values.
constexpr TSeekOrigin soFromBeginning = soBeginning;
constexpr TSeekOrigin soFromCurrent = soCurrent;
constexpr TSeekOrigin soFromEnd = soEnd;

class TStream : public TObject {
public:
    // Reads up to Count bytes into Buffer; returns how many were read (0 at the end).
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    // Writes up to Count bytes; returns how many were written.
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    // Moves the position and returns the new one. Positions beyond the end are allowed (a later write
    // fills the gap with zeros). A target before the start leaves the position unchanged and gives -1.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

    // Into/from a byte array at Offset: Count is clamped to what the array holds past Offset.
    int64_t Read(TBytes& Buffer, int64_t Offset, int64_t Count);
    int64_t Write(const TBytes& Buffer, int64_t Offset, int64_t Count);

    virtual int64_t Position() const;
    virtual void SetPosition(int64_t Pos);
    virtual int64_t Size() const;
    // Raises EStreamError when the stream cannot change its size.
    virtual void SetSize(int64_t NewSize);

    // Exactly Count bytes or EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* Buffer, int64_t Count);
    void WriteBuffer(const void* Buffer, int64_t Count);
    void ReadBuffer(TBytes& Buffer, int64_t Count); // resizes Buffer to Count first when smaller
    void WriteBuffer(const TBytes& Buffer);
    void WriteBuffer(const TBytes& Buffer, int64_t Count);

    // Copies Count bytes from Source's position; Count 0 copies all of Source from position 0.
    // Returns the number copied; EReadError when Source ends early, EWriteError when this stream
    // refuses bytes.
    int64_t CopyFrom(TStream* Source, int64_t Count);

    // Reads up to Count bytes (fewer at the end).
    TBytes ReadBytes(int64_t Count);
    // Reads everything from the position to the end.
    TBytes ReadAllBytes();
    // Everything from position 0, leaving the position where it was.
    TBytes ToBytes();
    // Writes the bytes of a byte string (no re-encoding).
    void WriteRawString(std::string_view bytes);
};

// A stream over an open POSIX file descriptor, which it does not close. Read and Write return -1 on a
// system error (errno tells which); Seek returns -1 where the descriptor cannot seek (pipes).
class THandleStream : public TStream {
public:
    explicit THandleStream(int AHandle) : FHandle(AHandle) {}
    int Handle() const { return FHandle; }

    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    // Reads at an offset without moving the position (-1 on a system error, as Read).
    int64_t ReadAt(int64_t Offset, void* Buffer, int64_t Count);
    int64_t Size() const override;
    void SetSize(int64_t NewSize) override; // EStreamError with the system's message on failure

protected:
    int FHandle = -1;
};

// File modes. fmCreate creates or truncates (and opens for reading and writing); otherwise one of the
// open modes, optionally or-ed with a share mode. Share modes are accepted and ignored.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

class TFileStream : public THandleStream {
public:
    // Raises EFCreateError "Cannot create file \"%s\". %s" or EFOpenError "Cannot open file \"%s\". %s"
    // (the second %s is the system's message). Rights (POSIX permission bits) apply to fmCreate; 0
    // gives 0666 before the umask.
    TFileStream(const std::string& AFileName, uint16_t Mode, uint32_t Rights = 0);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// A stream over a block of memory. Positions may lie beyond the size; reading there gives 0 bytes.
class TCustomMemoryStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Position() const override { return FPosition; }
    int64_t Size() const override { return FSize; }

    // The first byte of the content (Size() bytes); may be null when empty. Valid until the next
    // write, SetSize or Clear.
    uint8_t* Memory() const { return FMemory; }

    void SaveToStream(TStream* Stream) const;
    void SaveToFile(const std::string& FileName) const;

protected:
    void SetPointer(uint8_t* Ptr, int64_t ASize) {
        FMemory = Ptr;
        FSize = ASize;
    }

    uint8_t* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
};

// A growable memory stream that owns its bytes.
class TMemoryStream : public TCustomMemoryStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;

    using TStream::Write;
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Growing fills with zeros; shrinking moves the position back to the new end when it was past it.
    void SetSize(int64_t NewSize) override;
    void Clear(); // size and position 0

    int64_t Capacity() const { return int64_t(FData.capacity()); }
    void SetCapacity(int64_t NewCapacity);

    // Replace the content with the whole of Stream (from position 0) or of a file; position 0 after.
    void LoadFromStream(TStream* Stream);
    // Takes over the bytes of a memory stream without copying them (the other is left empty), or loads
    // any other stream as LoadFromStream does; position 0 after.
    void TakeFrom(TMemoryStream& Other);
    void LoadFromFile(const std::string& FileName);

protected:
    explicit TMemoryStream(TBytes data);
    void Sync() { SetPointer(FData.empty() ? nullptr : FData.data(), int64_t(FData.size())); }

    // Always exactly Size() bytes long.
    TBytes FData;
};

// A memory stream whose content is a byte array. Bytes() holds exactly Size() bytes.
class TBytesStream : public TMemoryStream {
public:
    TBytesStream() = default;
    explicit TBytesStream(TBytes ABytes);
    const TBytes& Bytes() const { return FData; }
};

// A write-only stream that appends what is written to a text it is given (not owned), so bytes can
// land in a string without a copy on the way. Reads give nothing; Seek only tells the position (the
// end) and the size.
class TStringSinkStream : public TStream {
public:
    explicit TStringSinkStream(std::string& AText) : FText(AText) {}
    // Room for the text to grow to NewCapacity bytes without moving (a known length is taken at once).
    int64_t Capacity() const { return int64_t(FText.capacity()); }
    void SetCapacity(int64_t NewCapacity) { FText.reserve(size_t(NewCapacity)); }
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

private:
    std::string& FText;
};

// A memory stream over the bytes of a text in an encoding. Without an encoding it uses the "ANSI"
// page (UTF-8 here, bytes taken unchanged).
class TStringStream : public TBytesStream {
public:
    TStringStream();
    explicit TStringStream(std::string_view AString);
    explicit TStringStream(const char* AString) : TStringStream(std::string_view(AString ? AString : "")) {}
    TStringStream(std::string_view AString, TEncoding* AEncoding);
    explicit TStringStream(TBytes ABytes);

    TEncoding* Encoding() const { return FEncoding; }
    // The whole content decoded with the stream's encoding.
    std::string DataString() const;
    // Up to Count bytes from the position, decoded.
    std::string ReadString(int64_t Count);
    // Writes the encoded text at the position.
    void WriteString(std::string_view AString);

private:
    TEncoding* FEncoding = nullptr;
};

} // namespace wyn
