// The multipart/form-data decoder (RFC 7578) of uploaded request bodies: every part with a file name
// becomes a file in a folder, every other named part is handed to the application as a name and a value.
// The body is read from a stream in blocks and never held whole.
//
//   body      = preamble "--" boundary *( transport-padding CRLF part CRLF "--" boundary ) "--" epilogue
//   part      = *( header-line CRLF ) CRLF content     (content never holds CRLF "--" boundary)
//   padding   = *( SP / HTAB )
//
// The first delimiter may open the body or follow a CR LF that ends the preamble; preamble and
// epilogue are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/wynHTTP_Classes.h"
#include "platform/rtl/Streams.h"

namespace wyn {

namespace detail {

// The header lines of one part with their line ends and the empty line after them; real ones are a
// few hundred bytes, and they are collected in memory.
constexpr size_t kMaxPartHeaderSize = 16 * 1024;
// The value of one field part, which is handed over as text in memory.
constexpr size_t kMaxFieldSize = 1024 * 1024;
// A file name's bytes: the longest name the file system takes.
constexpr size_t kMaxFileNameBytes = 255;
// File contents are written in steps of at most this many bytes.
constexpr size_t kFileWriteStep = 1024 * 1024;
// Numbered names tried for a file whose name is taken before the upload gives up.
constexpr int kMaxFileNameNumber = 9999;
// File parts one body may hold by default (MaxFileParts).
constexpr int32_t kDefaultMaxFileParts = 1000;

enum TMultipartReadState {
    mrsPreamble,     // before the first delimiter
    mrsDelimiterEnd, // right after a delimiter: "--" closes, padding and CR LF open a part
    mrsClosingDash,  // after the first "-" of a closing delimiter
    mrsDelimiterLF,  // after the CR that ends a delimiter line
    mrsHeaders,      // a part's header lines
    mrsContent,      // a part's content
    mrsDone,         // after the closing delimiter
    mrsError
};

// One reason per rule; MultipartErrorText gives each its fixed text and MultipartErrorStatusCode the
// HTTP status an upload that fails for it is answered with.
enum TMultipartError {
    mpeNone,
    mpeEmptyBoundary,
    mpeBadDelimiterLine,
    mpePartHeaderTooLarge,
    mpeTruncated,
    mpeFieldTooLarge,
    mpeUnsafeFileName,    // a file name sent by the client
    mpeUnsafeRenamedFile, // a file name set by the application's event
    mpeFileNotCreated,
    mpeNoFreeFileName,
    mpeFileWriteFailed,
    mpeStreamReadFailed,
    mpeTooManyFiles // more file parts than MaxFileParts
};

std::string MultipartErrorText(TMultipartError aError);
int MultipartErrorStatusCode(TMultipartError aError);

// Splits a multipart body into parts. It never touches a stream or a file: it takes bytes split
// anywhere and reports each part's header lines, its content in pieces and its end. The delimiter is
// found across any cut with a matcher whose state is the length of the delimiter prefix seen so far:
// stretches that cannot hold it are skipped a window at a time, the rest is matched byte by byte, so
// the work stays linear in the input and nothing is held back but that prefix. An error puts the
// reader in the error state for good. A callback's exception leaves Feed; the reader is not fed after
// it. Used by one thread at a time.
class TMultipartReader {
public:
    // aBoundary: the boundary parameter of the Content-Type; an empty one puts the reader in error.
    explicit TMultipartReader(std::string_view aBoundary);

    // Reads from aData; returns how many bytes were used: all of them, except after the closing
    // delimiter (the epilogue is left) and at an error.
    size_t Feed(const uint8_t* aData, size_t aLength);
    size_t Feed(std::string_view aData) {
        return Feed(reinterpret_cast<const uint8_t*>(aData.data()), aData.size());
    }
    // The body ended: before the closing delimiter that is mpeTruncated.
    void FeedEOF();

    TMultipartReadState State() const { return FState; }
    TMultipartError Error() const { return FError; }
    bool Done() const { return FState == mrsDone; }
    bool Failed() const { return FState == mrsError; }

    // A part begins: its header lines, each with its CR LF, without the empty line that ends them.
    std::function<void(std::string_view aHeaders)> OnPartBegin;
    // A piece of the current part's content (the CR LF before the next delimiter is not content).
    std::function<void(const uint8_t* aData, size_t aLength)> OnPartData;
    // The current part's content is complete.
    std::function<void()> OnPartEnd;

private:
    void Fail(TMultipartError aError);
    size_t ScanForDelimiter(const uint8_t* aData, size_t aLength);
    size_t TakeHeaders(const uint8_t* aData, size_t aLength);
    void Drop(size_t aCount);

    std::string FPattern;              // CR LF "--" boundary
    std::vector<uint32_t> FFallback;   // for each matched length, the longest shorter prefix that is a suffix
    std::array<uint32_t, 256> FSkip{}; // for each byte, how far a window ending in it may move on
    TMultipartReadState FState = mrsPreamble;
    TMultipartError FError = mpeNone;
    size_t FMatched = 0;  // bytes of FPattern matched at the end of what was read
    size_t FHeld = 0;     // of those, how many came before the current Feed (content not yet handed on)
    std::string FHeaders; // the header lines of the current part
};

// The parameters of a part's Content-Disposition line.
struct TMultipartDisposition {
    std::string Name;
    std::string FileName; // as sent, unchecked
    bool HasFileName = false;
};
// Reads the Content-Disposition header among aHeaders (name ignoring case). A parameter is matched by
// its whole name ignoring case; a quoted value runs to the next double quote, an unquoted one to the
// next ";" and is trimmed.
TMultipartDisposition ParsePartDisposition(std::string_view aHeaders);

// A sent file name reduced to its last path component (after the last "/" or "\"), in aName. False
// when that component is empty, "." or "..", holds a control character (NUL, CR, LF and the rest of
// C0, DEL, C1), is not valid UTF-8 or is longer than kMaxFileNameBytes.
bool SafeUploadFileName(std::string_view aSent, std::string& aName);
// aName with " (aNumber)" before its extension, shortened at a character edge so that it stays within
// kMaxFileNameBytes.
std::string NumberedFileName(const std::string& aName, int aNumber);

} // namespace detail

// An upload that could not be decoded; the files it had written are gone. Reason tells which rule.
class EwynMultipartFormData : public Exception {
public:
    EwynMultipartFormData(detail::TMultipartError aReason, const std::string& aMessage)
        : Exception(aMessage), Reason(aReason) {}
    detail::TMultipartError Reason;
};

// May rename the file or change its folder before it is written; an empty name skips the part.
using TwynHTTPMultipartFormDataBeforeSaveFileEvent =
    std::function<void(TObject* Sender, std::string& aFileName, std::string& aFilePath)>;
// After a file was written: its name as created (numbered when the sent one was taken) and its folder.
using TwynHTTPMultipartFormDataAfterSaveFileEvent =
    std::function<void(TObject* Sender, const std::string& aFileName, const std::string& aFilePath)>;
// A part without a file name: its name and its value as UTF-8 text.
using TwynHTTPMultipartFormDataInputEvent =
    std::function<void(TObject* Sender, const std::string& aName, const std::string& aValue)>;

class TwynHTTPMultipartFormDataDecoder : public TwynHTTPComponent_Base {
public:
    explicit TwynHTTPMultipartFormDataDecoder(TComponent* aOwner = nullptr);

    // Bytes read from the stream per step (values below 1 read one byte at a time).
    int32_t ReadBlockSize() const { return FReadBlockSize; }
    void SetReadBlockSize(int32_t aValue) { FReadBlockSize = aValue; }
    // File parts (parts with a file name) one body may hold; beyond: EwynMultipartFormData
    // mpeTooManyFiles (413) and nothing of the body stays. Values below 1: no limit.
    int32_t MaxFileParts() const { return FMaxFileParts; }
    void SetMaxFileParts(int32_t aValue) { FMaxFileParts = aValue; }

    TwynHTTPMultipartFormDataBeforeSaveFileEvent OnBeforeSaveFile;
    TwynHTTPMultipartFormDataAfterSaveFileEvent OnAfterSaveFile;
    TwynHTTPMultipartFormDataInputEvent OnReadInput;

    // Decodes aStream from position 0 up to its closing delimiter (the stream is not freed), writing
    // each file part below aPath (the current folder when empty) and raising the events in body order.
    // Files are created new with mode 0600 and never replace a file: a taken name gets a number.
    // Raises EwynMultipartFormData when the body breaks a rule or a limit, a file cannot be created or
    // written, or the stream cannot be read; an exception from an event passes through as it is. Either
    // way the files this call wrote are deleted first.
    void ExtractFiles(TStream* aStream, const std::string& aBoundary, const std::string& aPath);

private:
    int32_t FReadBlockSize = 100000;
    int32_t FMaxFileParts = detail::kDefaultMaxFileParts;
};

} // namespace wyn
