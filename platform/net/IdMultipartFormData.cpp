/*
 * Builds a multipart body as a list of segments, either literal bytes or a range of a part's
 * stream, and serves reads from it. Adding a field or clearing only marks the layout as stale;
 * Size, Seek and Read call Layout, which rebuilds the segments when needed. Read then finds the
 * segment under FPosition and copies from memory or from the part's stream. The fields own the
 * streams, while segments only borrow them.
 */
#include "platform/net/IdMultipartFormData.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/net/IdGlobalProtocols.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

constexpr const char* kCRLF = "\r\n";

// Quotes a name for a Content-Disposition parameter: a double quote and line breaks cannot stand in
// the quoted text, so they go percent-encoded as browsers send them.
std::string QuoteParam(const std::string& AText) {
    // Other characters pass unchanged: a"b becomes "a%22b" with the outer quotes included.
    std::string out = "\"";
    for (char c : AText) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out + "\"";
}

// Both slash kinds count as separators on every platform, so "C:\dir\a.txt" and "/dir/a.txt" both
// give "a.txt". A name ending in a slash gives an empty string.
std::string LastPathSegment(const std::string& AFileName) {
    size_t slash = AFileName.find_last_of("/\\");
    return slash == std::string::npos ? AFileName : AFileName.substr(slash + 1);
}

std::string NewBoundary() {
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device device;
    // The bounds are inclusive and sizeof counts the terminating null: 62 characters make 63
    // bytes, so the last index is 61.
    std::uniform_int_distribution<int> pick(0, int(sizeof(kAlphabet)) - 2);
    // The dashes count toward the 40 characters; random letters and digits fill the rest.
    std::string out = "----------------";
    while (out.size() < 40)
        out += kAlphabet[pick(device)];
    return out;
}

} // namespace

// --- TIdFormDataField ----------------------------------------------------------------------------

std::string TIdFormDataField::FormatHeaders() const {
    std::string out = "Content-Disposition: form-data; name=" + QuoteParam(FieldName);
    if (!FileName.empty()) out += "; filename=" + QuoteParam(LastPathSegment(FileName));
    out += kCRLF;
    if (!ContentType.empty()) {
        out += "Content-Type: " + ContentType;
        if (!Charset.empty()) out += "; charset=" + Charset;
        out += kCRLF;
    }
    return out + kCRLF;
}

int64_t TIdFormDataField::DataSize() const {
    if (!FieldStream) return int64_t(FieldValue.size());
    // Only the part from StreamStart on is sent: a size of 100 with a start of 40 gives 60. A
    // start beyond the end gives 0 instead of a negative length, which would upset the offsets in
    // Layout.
    return std::max<int64_t>(0, FieldStream->Size() - StreamStart);
}

// --- TIdMultiPartFormDataStream ------------------------------------------------------------------

TIdMultiPartFormDataStream::TIdMultiPartFormDataStream() : FBoundary(NewBoundary()) {}

TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() = default;

std::string TIdMultiPartFormDataStream::RequestContentType() const {
    return "multipart/form-data; boundary=" + FBoundary;
}

// The returned field stays owned by FFields and valid until Clear or destruction; growth of the
// vector moves the pointers, not the fields. Changes through it belong before the next Size, Seek
// or Read, because assigning a member does not mark the layout as stale.
TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const std::string& AFieldName,
                                                           const std::string& AFieldValue,
                                                           const std::string& ACharset,
                                                           const std::string& AContentType,
                                                           const std::string& AFileName) {
    auto field = std::make_unique<TIdFormDataField>();
    field->FieldName = AFieldName;
    field->FieldValue = AFieldValue;
    field->Charset = ACharset;
    field->ContentType = AContentType;
    field->FileName = AFileName;
    FFields.push_back(std::move(field));
    Invalidate();
    return FFields.back().get();
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFile(const std::string& AFieldName,
                                                      const std::string& AFileName,
                                                      const std::string& AContentType) {
    // Opened before any field is made, so a failure to open leaves the list of parts as it was.
    auto stream = std::make_unique<TFileStream>(AFileName, fmOpenRead | fmShareDenyWrite);
    return AddObject(AFieldName, AContentType.empty() ? GetMIMETypeFromFile(AFileName) : AContentType,
                     std::move(stream), AFileName);
}

TIdFormDataField* TIdMultiPartFormDataStream::AddObject(const std::string& AFieldName,
                                                        const std::string& AContentType,
                                                        std::unique_ptr<TStream> AStream,
                                                        const std::string& AFileName) {
    auto field = std::make_unique<TIdFormDataField>();
    field->FieldName = AFieldName;
    field->ContentType = AContentType;
    field->FileName = AFileName;
    // The position must be taken before the move on the next line empties AStream. A null stream
    // gives a part that Layout treats as a plain field with an empty value.
    field->StreamStart = AStream ? AStream->Position() : 0;
    field->FieldStream = std::move(AStream);
    FFields.push_back(std::move(field));
    Invalidate();
    return FFields.back().get();
}

void TIdMultiPartFormDataStream::Clear() {
    FFields.clear();
    // The old position could lie beyond the end of the new, shorter body. Adding a part, in
    // contrast, leaves the position alone.
    FPosition = 0;
    Invalidate();
}

// Cuts the body into segments with rising offsets. One plain field "a" with the value "hi" gives a
// boundary line of 44 bytes, headers of 44 and the value of 2, so segment 0 covers 0 to 89. Its CR
// LF covers 90 and 91, and the closing line of 46 bytes begins at 92, for a size of 138.
void TIdMultiPartFormDataStream::Layout() const {
    if (FLaidOut) return;
    FSegments.clear();
    int64_t offset = 0;
    auto addBytes = [&](std::string bytes) {
        if (bytes.empty()) return;
        // Measured before the move, which leaves bytes without a dependable size.
        int64_t length = int64_t(bytes.size());
        FSegments.push_back(TSegment{std::move(bytes), nullptr, 0, length, offset});
        offset += length;
    };
    for (const auto& field : FFields) {
        addBytes("--" + FBoundary + kCRLF + field->FormatHeaders() +
                 (field->FieldStream ? "" : field->FieldValue));
        if (field->FieldStream) {
            int64_t length = field->DataSize();
            // An empty stream gets no segment, so no two segments share an offset and each one
            // found by Read holds at least one byte.
            if (length > 0) {
                FSegments.push_back(
                    TSegment{{}, field->FieldStream.get(), field->StreamStart, length, offset});
                offset += length;
            }
        }
        addBytes(kCRLF);
    }
    // Written even without fields, so FSegments is never empty after a layout.
    addBytes("--" + FBoundary + "--" + kCRLF);
    FSize = offset;
    FLaidOut = true;
}

int64_t TIdMultiPartFormDataStream::Size() const {
    Layout();
    return FSize;
}

// A target before the start returns -1 and leaves the position unchanged. A target past the end is
// accepted, and Read then returns 0.
int64_t TIdMultiPartFormDataStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    Layout();
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
    int64_t target = base + Offset;
    if (target < 0) return -1;
    FPosition = target;
    return FPosition;
}

// Crosses segments until Count is met or the body ends. In the example at Layout, 5 bytes from
// position 89 come as 1 from segment 0, 2 from segment 1 and 2 from segment 2.
int64_t TIdMultiPartFormDataStream::Read(void* Buffer, int64_t Count) {
    Layout();
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count && FPosition < FSize) {
        // The segment holding FPosition: the last one that begins at or before it.
        auto it = std::upper_bound(FSegments.begin(), FSegments.end(), FPosition,
                                   [](int64_t pos, const TSegment& s) { return pos < s.Offset; });
        // There is always a segment before it, since the first begins at 0 and Seek keeps
        // FPosition from going negative.
        const TSegment& seg = *(it - 1);
        int64_t inSeg = FPosition - seg.Offset;
        int64_t take = std::min(Count - done, seg.Length - inSeg);
        if (seg.Stream) {
            // Set for each piece, because a Seek on the body moves only FPosition and not the
            // part's stream.
            seg.Stream->SetPosition(seg.StreamStart + inSeg);
            seg.Stream->ReadBuffer(out + done, take);
        } else {
            std::memcpy(out + done, seg.Bytes.data() + inSeg, size_t(take));
        }
        // Advanced after the copy, so an exception from the part's stream leaves FPosition at the
        // start of the piece that failed.
        done += take;
        FPosition += take;
    }
    return done;
}

int64_t TIdMultiPartFormDataStream::Write(const void* /*Buffer*/, int64_t /*Count*/) {
    throw EStreamError("A multipart form data stream is read only.");
}

} // namespace wyn
