// The multipart/form-data request body (RFC 7578): form fields and file parts between boundary lines,
// read as one stream. Parts are laid out when the stream is first read (or its size asked); adding a
// part later lays it out again from the start. Files are opened when added and read as the stream is
// read, so a large file is never held in memory. Used by one thread at a time.
//
//   body  = *( "--" boundary CRLF part-headers CRLF data CRLF ) "--" boundary "--" CRLF
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace wyn {

class TIdFormDataField : public TObject {
public:
    std::string FieldName;
    std::string FileName;    // sent as the filename parameter (its last path segment) when not empty
    std::string ContentType; // the part's Content-Type; none when empty
    std::string Charset;     // added to ContentType as its charset parameter when both are set

    // The value of a plain field (its bytes as they are).
    std::string FieldValue;
    // A file part's data, owned; null for a plain field.
    std::unique_ptr<TStream> FieldStream;
    int64_t StreamStart = 0; // where the data begins in FieldStream

    // The part's header lines, each ending with CR LF, and the empty line after them.
    std::string FormatHeaders() const;
    int64_t DataSize() const;
};

class TIdMultiPartFormDataStream : public TStream {
public:
    TIdMultiPartFormDataStream();
    ~TIdMultiPartFormDataStream() override;

    // A plain field. AContentType and ACharset give the part a Content-Type line; AFileName a filename.
    TIdFormDataField* AddFormField(const std::string& AFieldName, const std::string& AFieldValue,
                                   const std::string& ACharset = {}, const std::string& AContentType = {},
                                   const std::string& AFileName = {});
    // A file part read from disk; the content type by the file's extension when AContentType is empty.
    // A file that cannot be opened raises EFOpenError here.
    TIdFormDataField* AddFile(const std::string& AFieldName, const std::string& AFileName,
                              const std::string& AContentType = {});
    // A part whose data is the rest of AStream (from its position); the stream is taken over.
    TIdFormDataField* AddObject(const std::string& AFieldName, const std::string& AContentType,
                                std::unique_ptr<TStream> AStream, const std::string& AFileName = {});
    void Clear();

    int FieldCount() const { return int(FFields.size()); }
    TIdFormDataField* Fields(int AIndex) const { return FFields.at(size_t(AIndex)).get(); }

    // A random boundary of 40 characters, fixed for the object's life.
    const std::string& Boundary() const { return FBoundary; }
    // "multipart/form-data; boundary=" + Boundary: the request's Content-Type.
    std::string RequestContentType() const;

    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* Buffer, int64_t Count) override;
    // The stream is read only: writing raises EStreamError.
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() const override;

private:
    struct TSegment {
        std::string Bytes;         // literal bytes, or empty for a stream segment
        TStream* Stream = nullptr; // a part's data (not owned here)
        int64_t StreamStart = 0;   // where the data begins in that stream
        int64_t Length = 0;
        int64_t Offset = 0; // where the segment begins in the body
    };
    void Layout() const;
    void Invalidate() { FLaidOut = false; }

    std::vector<std::unique_ptr<TIdFormDataField>> FFields;
    std::string FBoundary;
    mutable std::vector<TSegment> FSegments;
    mutable int64_t FSize = 0;
    mutable bool FLaidOut = false;
    int64_t FPosition = 0;
};

} // namespace wyn
