#include "server/wynHTTP_MultipartFormData.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {

std::string MultipartErrorText(TMultipartError aError) {
    switch (aError) {
    case mpeNone:
        return "No error";
    case mpeEmptyBoundary:
        return "Multipart body without a boundary";
    case mpeBadDelimiterLine:
        return "Multipart delimiter line is malformed";
    case mpePartHeaderTooLarge:
        return "Multipart part headers are too large";
    case mpeTruncated:
        return "Multipart body ends before its closing delimiter";
    case mpeFieldTooLarge:
        return "Multipart field value is too large";
    case mpeUnsafeFileName:
        return "Multipart file name refused";
    case mpeUnsafeRenamedFile:
        return "File name set for an upload refused";
    case mpeFileNotCreated:
        return "Upload file cannot be created";
    case mpeNoFreeFileName:
        return "No free name for an upload file";
    case mpeFileWriteFailed:
        return "Upload file cannot be written";
    case mpeStreamReadFailed:
        return "Upload body cannot be read";
    case mpeTooManyFiles:
        return "Multipart body holds too many files";
    }
    return "Unknown multipart error";
}

int MultipartErrorStatusCode(TMultipartError aError) {
    switch (aError) {
    case mpeEmptyBoundary:
    case mpeBadDelimiterLine:
    case mpePartHeaderTooLarge:
    case mpeTruncated:
    case mpeFieldTooLarge:
    case mpeUnsafeFileName:
        return 400; // what the client sent
    case mpeTooManyFiles:
        return 413;
    default:
        return 500; // what went wrong here
    }
}

// ---------------------------------------------------------------------------------------------------
// Reader

TMultipartReader::TMultipartReader(std::string_view aBoundary) : FPattern("\r\n--") {
    FPattern.append(aBoundary);
    // Fallbacks of the delimiter matcher: after j matched bytes and a mismatch, the longest prefix of
    // the pattern that is still a suffix of what was matched.
    const size_t m = FPattern.size();
    FFallback.assign(m + 1, 0);
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && FPattern[i] != FPattern[k])
            k = FFallback[k];
        if (FPattern[i] == FPattern[k]) ++k;
        FFallback[i + 1] = uint32_t(k);
    }
    FSkip.fill(uint32_t(m));
    for (size_t i = 0; i + 1 < m; ++i)
        FSkip[uint8_t(FPattern[i])] = uint32_t(m - 1 - i);
    // The first delimiter may open the body: read it as if a line end came before it.
    FMatched = FHeld = 2;
    if (aBoundary.empty()) Fail(mpeEmptyBoundary);
}

void TMultipartReader::Fail(TMultipartError aError) {
    FState = mrsError;
    FError = aError;
}

void TMultipartReader::Drop(size_t aCount) {
    // The first aCount bytes of the pending match are content after all. Those held from an earlier
    // Feed are the pattern's first bytes, so they are handed on from the pattern itself.
    const size_t held = std::min(aCount, FHeld);
    if (held > 0 && FState == mrsContent && OnPartData)
        OnPartData(reinterpret_cast<const uint8_t*>(FPattern.data()), held);
    FHeld -= held;
}

size_t TMultipartReader::ScanForDelimiter(const uint8_t* aData, size_t aLength) {
    const auto* pattern = reinterpret_cast<const uint8_t*>(FPattern.data());
    const size_t m = FPattern.size();
    const bool content = FState == mrsContent;
    size_t j = FMatched, pos = 0;
    // Content of this Feed not yet handed on starts at 0; it ends where the pending match begins.
    auto handOn = [&](size_t aEnd) {
        if (content && aEnd > 0 && OnPartData) OnPartData(aData, aEnd);
    };
    while (pos < aLength) {
        if (j == 0) {
            // Outside a match, a window of the pattern's length that lies wholly in this piece cannot
            // hold the delimiter unless it ends in the pattern's last byte: it moves on by how far its
            // own last byte stands from the pattern's end. Only a window that may match, or one cut by
            // the piece's end, goes to the matcher, byte by byte, so no byte is compared twice.
            while (aLength - pos >= m) {
                const uint8_t last = aData[pos + m - 1];
                if (last == pattern[m - 1]) break;
                pos += FSkip[last];
            }
            if (pos == aLength) break;
        }
        const uint8_t c = aData[pos];
        while (j > 0 && pattern[j] != c) {
            const size_t shorter = FFallback[j];
            Drop(j - shorter);
            j = shorter;
        }
        if (pattern[j] == c) ++j;
        ++pos;
        if (j == m) {
            handOn(pos - (m - FHeld));
            if (content && OnPartEnd) OnPartEnd();
            FMatched = FHeld = 0;
            FState = mrsDelimiterEnd;
            return pos;
        }
    }
    handOn(aLength - (j - FHeld));
    FMatched = FHeld = j;
    return aLength;
}

size_t TMultipartReader::TakeHeaders(const uint8_t* aData, size_t aLength) {
    const void* lf = std::memchr(aData, '\n', aLength);
    const size_t take = lf ? size_t(static_cast<const uint8_t*>(lf) - aData) + 1 : aLength;
    // The headers can only grow, so passing the cap anywhere before their end is final.
    if (FHeaders.size() + take > kMaxPartHeaderSize) {
        Fail(mpePartHeaderTooLarge);
        return 0;
    }
    FHeaders.append(reinterpret_cast<const char*>(aData), take);
    if (!lf) return take;
    const std::string_view h(FHeaders);
    const bool end = h == "\r\n" || (h.size() >= 4 && h.substr(h.size() - 4) == "\r\n\r\n");
    if (end) {
        FState = mrsContent;
        FMatched = FHeld = 0;
        if (OnPartBegin) OnPartBegin(h.substr(0, h.size() - 2));
    }
    return take;
}

size_t TMultipartReader::Feed(const uint8_t* aData, size_t aLength) {
    size_t used = 0;
    while (used < aLength) {
        switch (FState) {
        case mrsPreamble:
        case mrsContent:
            used += ScanForDelimiter(aData + used, aLength - used);
            break;
        case mrsDelimiterEnd: {
            // "--" closes the body; otherwise padding, then CR LF ends the delimiter line. Padding
            // counts against the header cap, so endless blanks end too.
            const uint8_t c = aData[used];
            if (c == '-' && FHeaders.empty()) {
                FState = mrsClosingDash;
            } else if (c == ' ' || c == '\t') {
                if (FHeaders.size() >= kMaxPartHeaderSize) {
                    Fail(mpePartHeaderTooLarge);
                    return used;
                }
                FHeaders += char(c);
            } else if (c == '\r') {
                FState = mrsDelimiterLF;
            } else {
                Fail(mpeBadDelimiterLine);
                return used;
            }
            ++used;
            break;
        }
        case mrsClosingDash:
            if (aData[used] != '-') {
                Fail(mpeBadDelimiterLine);
                return used;
            }
            ++used;
            FState = mrsDone;
            return used;
        case mrsDelimiterLF:
            if (aData[used] != '\n') {
                Fail(mpeBadDelimiterLine);
                return used;
            }
            ++used;
            FHeaders.clear();
            FState = mrsHeaders;
            break;
        case mrsHeaders:
            used += TakeHeaders(aData + used, aLength - used);
            if (FState == mrsContent) FHeaders.clear();
            break;
        case mrsDone:
        case mrsError:
            return used;
        }
    }
    return used;
}

void TMultipartReader::FeedEOF() {
    if (FState != mrsDone && FState != mrsError) Fail(mpeTruncated);
}

// ---------------------------------------------------------------------------------------------------
// Part headers and file names

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

//   disposition = type *( ";" name "=" ( token | quoted ) )
void ReadDispositionParameters(std::string_view aValue, TMultipartDisposition& aOut) {
    bool haveName = false;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= aValue.size(); ++i) {
        if (i < aValue.size() && aValue[i] == '"') quoted = !quoted;
        if (i < aValue.size() && (quoted || aValue[i] != ';')) continue;
        const std::string_view item = aValue.substr(start, i - start);
        start = i + 1;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = Trim(item.substr(0, eq));
        std::string_view raw = Trim(item.substr(eq + 1));
        std::string value;
        if (!raw.empty() && raw.front() == '"') {
            raw.remove_prefix(1);
            value = std::string(raw.substr(0, raw.find('"')));
        } else {
            for (char c : raw)
                if (c != '"') value += c;
        }
        if (SameText(name, "filename") && !aOut.HasFileName) {
            aOut.FileName = std::move(value);
            aOut.HasFileName = true;
        } else if (SameText(name, "name") && !haveName) {
            aOut.Name = std::move(value);
            haveName = true;
        }
    }
}

bool IsControlCharacterIn(std::string_view aName) {
    for (size_t i = 0; i < aName.size(); ++i) {
        const auto b = uint8_t(aName[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < aName.size() && uint8_t(aName[i + 1]) <= 0x9F) return true;
    }
    return false;
}

} // namespace

TMultipartDisposition ParsePartDisposition(std::string_view aHeaders) {
    TMultipartDisposition out;
    while (!aHeaders.empty()) {
        const size_t eol = aHeaders.find("\r\n");
        const std::string_view line = aHeaders.substr(0, eol);
        aHeaders.remove_prefix(eol == std::string_view::npos ? aHeaders.size() : eol + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !SameText(Trim(line.substr(0, colon)), "Content-Disposition"))
            continue;
        ReadDispositionParameters(line.substr(colon + 1), out);
        break;
    }
    return out;
}

bool SafeUploadFileName(std::string_view aSent, std::string& aName) {
    const size_t slash = aSent.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? aSent : aSent.substr(slash + 1);
    aName.clear();
    if (last.empty() || last == "." || last == ".." || last.size() > kMaxFileNameBytes) return false;
    if (IsControlCharacterIn(last) || !IsValidUtf8(last)) return false;
    aName = std::string(last);
    return true;
}

std::string NumberedFileName(const std::string& aName, int aNumber) {
    const std::string suffix = " (" + std::to_string(aNumber) + ")";
    // The extension starts at the last dot that is not the first character (".profile" has none).
    size_t dot = aName.rfind('.');
    if (dot == std::string::npos || dot == 0 || aName.size() - dot + suffix.size() >= kMaxFileNameBytes)
        dot = aName.size();
    std::string stem = aName.substr(0, dot);
    const std::string ext = aName.substr(dot);
    const size_t room = kMaxFileNameBytes - suffix.size() - ext.size();
    if (stem.size() > room) {
        size_t cut = room;
        while (cut > 0 && (uint8_t(stem[cut]) & 0xC0) == 0x80)
            --cut; // never end inside a character
        stem.resize(cut);
    }
    return stem + suffix + ext;
}

// ---------------------------------------------------------------------------------------------------
// One run of the decoder: the files it created (deleted again when the run fails), the file or field
// being read and the buffer its content passes through.

namespace {

[[noreturn]] void RaiseMultipart(TMultipartError aError, const std::string& aDetail = {}) {
    std::string message = MultipartErrorText(aError);
    if (!aDetail.empty()) message += ": " + aDetail;
    throw EwynMultipartFormData(aError, message);
}

std::string FileFailure(const std::string& aFileName, int aErrno) {
    return "\"" + aFileName + "\". " + SysErrorMessage(aErrno);
}

// A field's bytes as UTF-8 text: a sequence that is not UTF-8 becomes U+FFFD.
std::string FieldText(const std::string& aBytes) {
    if (IsValidUtf8(aBytes)) return aBytes;
    std::string out;
    out.reserve(aBytes.size());
    for (size_t i = 0; i < aBytes.size();)
        AppendUtf8(out, DecodeUtf8(aBytes, i));
    return out;
}

enum TPartKind { pkNone, pkFile, pkField };

class TExtraction {
public:
    TExtraction(TwynHTTPMultipartFormDataDecoder* aDecoder, const std::string& aPath)
        : FDecoder(aDecoder), FPath(aPath), FMaxFiles(aDecoder->MaxFileParts()) {}
    ~TExtraction() { CloseFile(); }
    TExtraction(const TExtraction&) = delete;
    TExtraction& operator=(const TExtraction&) = delete;

    void Run(TStream* aStream, const std::string& aBoundary, int32_t aBlockSize);
    void RemoveFiles() noexcept;

private:
    void BeginPart(std::string_view aHeaders);
    void PartData(const uint8_t* aData, size_t aLength);
    void EndPart();
    void CreateFile(const std::string& aFolder, const std::string& aName);
    void WriteAll(const uint8_t* aData, size_t aLength);
    void Flush();
    void CloseFile() noexcept;

    TwynHTTPMultipartFormDataDecoder* FDecoder;
    std::string FPath;
    std::vector<std::string> FCreated; // full names of the files this run made
    // For each name asked for (folder and name), the number its next copy tries first: parts that
    // share one name are numbered in linear time, not by trying every taken number again.
    std::unordered_map<std::string, int> FNextNumber;
    int32_t FMaxFiles;
    int32_t FFiles = 0;
    TPartKind FKind = pkNone;
    int FFile = -1;
    std::string FFileName, FFileFolder, FFieldName;
    std::string FBuffer; // file content not yet written, or a field's value
};

void TExtraction::Run(TStream* aStream, const std::string& aBoundary, int32_t aBlockSize) {
    TMultipartReader reader(aBoundary);
    if (reader.Failed()) RaiseMultipart(reader.Error());
    reader.OnPartBegin = [this](std::string_view aHeaders) { BeginPart(aHeaders); };
    reader.OnPartData = [this](const uint8_t* aData, size_t aLength) { PartData(aData, aLength); };
    reader.OnPartEnd = [this] { EndPart(); };
    const size_t block = size_t(std::max<int32_t>(aBlockSize, 1));
    std::vector<uint8_t> buffer(block);
    aStream->SetPosition(0);
    while (!reader.Done() && !reader.Failed()) {
        const int64_t n = aStream->Read(buffer.data(), int64_t(block));
        if (n < 0) RaiseMultipart(mpeStreamReadFailed, SysErrorMessage(errno));
        if (n == 0)
            reader.FeedEOF();
        else
            reader.Feed(buffer.data(), size_t(n));
    }
    if (reader.Failed()) RaiseMultipart(reader.Error());
}

void TExtraction::BeginPart(std::string_view aHeaders) {
    const TMultipartDisposition disposition = ParsePartDisposition(aHeaders);
    FKind = pkNone;
    FBuffer.clear();
    if (disposition.HasFileName && !disposition.FileName.empty()) {
        if (FMaxFiles > 0 && ++FFiles > FMaxFiles) RaiseMultipart(mpeTooManyFiles);
        std::string name;
        if (!SafeUploadFileName(disposition.FileName, name)) RaiseMultipart(mpeUnsafeFileName);
        std::string folder = FPath;
        if (FDecoder->OnBeforeSaveFile) {
            FDecoder->OnBeforeSaveFile(FDecoder, name, folder);
            if (name.empty()) return; // the application does not want this file
            // The event's name gets the same checks as the one sent.
            std::string checked;
            if (!SafeUploadFileName(name, checked)) RaiseMultipart(mpeUnsafeRenamedFile);
            name = std::move(checked);
        }
        CreateFile(folder.empty() ? folder : IncludeTrailingPathDelimiter(folder), name);
        FKind = pkFile;
    } else if (!disposition.Name.empty()) {
        FFieldName = disposition.Name;
        FKind = pkField;
    }
}

void TExtraction::CreateFile(const std::string& aFolder, const std::string& aName) {
    // Exclusive creation is what makes a name ours: a file (or a link) already there, or one another
    // request creates at the same moment, is never opened, let alone replaced.
    int& next = FNextNumber[aFolder + aName];
    for (int number = next; number <= kMaxFileNameNumber; ++number) {
        const std::string name = number == 0 ? aName : NumberedFileName(aName, number);
        const std::string full = aFolder + name;
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            next = number + 1;
            FFile = fd;
            FCreated.push_back(full);
            FFileName = name;
            FFileFolder = aFolder;
            return;
        }
        if (errno != EEXIST) RaiseMultipart(mpeFileNotCreated, FileFailure(full, errno));
    }
    RaiseMultipart(mpeNoFreeFileName, "\"" + aFolder + aName + "\"");
}

void TExtraction::PartData(const uint8_t* aData, size_t aLength) {
    if (FKind == pkField) {
        if (FBuffer.size() + aLength > kMaxFieldSize) RaiseMultipart(mpeFieldTooLarge, FFieldName);
        FBuffer.append(reinterpret_cast<const char*>(aData), aLength);
    } else if (FKind == pkFile) {
        // Content goes to the file in whole steps, so writes stay few and aligned; whole steps of a
        // large piece go straight from it instead of through another copy.
        while (aLength > 0) {
            if (FBuffer.empty() && aLength >= kFileWriteStep) {
                const size_t whole = aLength - aLength % kFileWriteStep;
                WriteAll(aData, whole);
                aData += whole;
                aLength -= whole;
                continue;
            }
            const size_t take = std::min(aLength, kFileWriteStep - FBuffer.size());
            FBuffer.append(reinterpret_cast<const char*>(aData), take);
            aData += take;
            aLength -= take;
            if (FBuffer.size() == kFileWriteStep) Flush();
        }
    }
}

void TExtraction::WriteAll(const uint8_t* aData, size_t aLength) {
    while (aLength > 0) {
        const ssize_t n = ::write(FFile, aData, std::min(aLength, kFileWriteStep));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            RaiseMultipart(mpeFileWriteFailed, FileFailure(FFileFolder + FFileName, n < 0 ? errno : EIO));
        aData += n;
        aLength -= size_t(n);
    }
}

void TExtraction::Flush() {
    WriteAll(reinterpret_cast<const uint8_t*>(FBuffer.data()), FBuffer.size());
    FBuffer.clear();
}

void TExtraction::EndPart() {
    const TPartKind kind = FKind;
    FKind = pkNone;
    if (kind == pkFile) {
        Flush();
        const int fd = FFile;
        FFile = -1;
        if (::close(fd) != 0) RaiseMultipart(mpeFileWriteFailed, FileFailure(FFileFolder + FFileName, errno));
        if (FDecoder->OnAfterSaveFile) FDecoder->OnAfterSaveFile(FDecoder, FFileName, FFileFolder);
    } else if (kind == pkField) {
        const std::string value = FieldText(FBuffer);
        FBuffer.clear();
        if (FDecoder->OnReadInput) FDecoder->OnReadInput(FDecoder, FFieldName, value);
    }
}

void TExtraction::CloseFile() noexcept {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
}

void TExtraction::RemoveFiles() noexcept {
    CloseFile();
    for (const std::string& name : FCreated)
        ::unlink(name.c_str());
    FCreated.clear();
}

} // namespace

} // namespace detail

TwynHTTPMultipartFormDataDecoder::TwynHTTPMultipartFormDataDecoder(TComponent* aOwner)
    : TwynHTTPComponent_Base(aOwner) {}

void TwynHTTPMultipartFormDataDecoder::ExtractFiles(TStream* aStream, const std::string& aBoundary,
                                                    const std::string& aPath) {
    detail::TExtraction run(this, aPath);
    try {
        run.Run(aStream, aBoundary, FReadBlockSize);
    } catch (...) {
        // No half upload stays behind, whatever ended the run.
        run.RemoveFiles();
        throw;
    }
}

} // namespace wyn
