/*
 * Turns frame objects into wire bytes and received payloads into frame objects. On the way in, the
 * flags must be read before the payload, because the payload parsers rely on them to find padding
 * and priority fields, and the validate step guards the fixed offsets the parsers then read. On
 * the way out, the DoWrite methods build a payload and pass it to WriteFrame or WriteHeaderBlock,
 * which add the frame headers and hand everything to Emit. DATA alone can be written in
 * instalments: its write offset survives between WriteData calls, so a queue can release it as the
 * windows open. Malformed input leaves through RaiseH2Error.
 */
#include "http2/wynHTTP2_Frames.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "http2/wynHTTP2_Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {

// Gives 0 for an unpadded frame. A padded payload of 10 octets may claim at most 9 octets of
// padding, which leaves no data; a claim of 10 raises. Callers subtract the result from the
// payload size without checking it again.
uint8_t PadLengthOf(const TBytes& aPayload, bool aPadded) {
    if (!aPadded) return 0;
    // Pad Length counts the octets after the rest; with its own octet it must leave room for both.
    if (aPayload.empty() || size_t(aPayload[0]) >= aPayload.size()) RaiseH2Error(h2ePaddingInvalid);
    return aPayload[0];
}

// Fills exactly nine octets at aOut, big-endian, so the caller must have made room for them. A
// length of 16384 (0x4000) becomes 00 40 00. The reserved top bit of the stream number is cleared.
void PutFrameHeader(uint8_t* aOut, uint32_t aLength, uint8_t aType, uint8_t aFlags, uint32_t aStream) {
    aOut[0] = uint8_t(aLength >> 16);
    aOut[1] = uint8_t(aLength >> 8);
    aOut[2] = uint8_t(aLength);
    aOut[3] = aType;
    aOut[4] = aFlags;
    aOut[5] = uint8_t((aStream >> 24) & 0x7f);
    aOut[6] = uint8_t(aStream >> 16);
    aOut[7] = uint8_t(aStream >> 8);
    aOut[8] = uint8_t(aStream);
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------------
// Counter

int32_t TwynHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
    // Zero means that no number has been handed out yet. The first number fixes the parity and
    // steps of two keep it: 1, 3, 5 or 2, 4, 6.
    if (FLastStreamIdentifier == 0)
        FLastStreamIdentifier = (FRole == h2frClientWrite || FRole == h2frServerWrite) ? 1 : 2;
    else
        FLastStreamIdentifier += 2;
    return FLastStreamIdentifier;
}

// ---------------------------------------------------------------------------------------------------
// Base

void TwynHTTP2_Frame_Base::AssignBase(const TwynHTTP2_Frame_Base& aSource) {
    // Only the fields common to all frame types are taken over. The write offset and the
    // OnWriteBytes handler of the target stay as they were.
    FFrameRole = aSource.FFrameRole;
    StreamIdentifier = aSource.StreamIdentifier;
    FrameLength = aSource.FrameLength;
}

// A null source or one that is no frame fails the cast and goes to the inherited Assign.
void TwynHTTP2_Frame_Base::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TwynHTTP2_Frame_Base*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    if (src == this) return;
    // Only an exact match of the dynamic types allows the full copy; between different frame types
    // just the common fields carry over.
    if (typeid(*src) == typeid(*this))
        AssignFrame(*src);
    else
        AssignBase(*src);
}

// With no handler set the bytes are dropped, yet the callers still count them as written.
void TwynHTTP2_Frame_Base::Emit(const TBytes& aBytes) {
    if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

// Cuts the payload into frames of at most kMaxFramePiece octets and returns what is still unsent.
// A positive budget allows several frames up to that many payload octets; a budget of 0 gives
// exactly one frame. If kMaxFramePiece were 16384, then 40000 octets on a budget of 20000 would go
// out as 16384 and 3616, and 20000 would be returned.
int64_t TwynHTTP2_Frame_Base::WriteFrame(Th2FrameType aType, uint8_t aFlagsLast, uint8_t aFlagsEarlier,
                                         int32_t aStream, const TBytes& aPayload, int64_t aBudget) {
    // Only DATA resumes where the last call stopped. Other types start from the beginning, so the
    // same object can be written again.
    if (aType != h2ftDATA) FWriteOffset = 0;
    // Keeps the subtraction below from wrapping round if the payload has become shorter than the
    // offset.
    FWriteOffset = std::min(FWriteOffset, aPayload.size());
    size_t left = aPayload.size() - FWriteOffset;
    int64_t budget = aBudget;
    TBytes out;
    out.reserve(std::min<size_t>(left, aBudget > 0 ? size_t(aBudget) : left) +
                kFrameHeaderSize * (left / kMaxFramePiece + 1));
    // The body runs once even for an empty payload, so a SETTINGS acknowledgement or an empty DATA
    // frame that ends its stream still gets its header.
    do {
        size_t piece = std::min(left, kMaxFramePiece);
        if (aBudget > 0) piece = std::min<size_t>(piece, size_t(budget));
        // True only for the piece that exhausts the payload, not for one cut short by the budget,
        // so END_STREAM cannot go out while octets remain.
        bool last = piece == left;
        size_t at = out.size();
        out.resize(at + kFrameHeaderSize + piece);
        PutFrameHeader(out.data() + at, uint32_t(piece), uint8_t(aType), last ? aFlagsLast : aFlagsEarlier,
                       uint32_t(aStream));
        if (piece) std::memcpy(out.data() + at + kFrameHeaderSize, aPayload.data() + FWriteOffset, piece);
        FWriteOffset += piece;
        left -= piece;
        budget -= int64_t(piece);
    } while (aBudget > 0 && left > 0 && budget > 0);
    Emit(out);
    return int64_t(left);
}

// Writes HEADERS or PUSH_PROMISE with as many CONTINUATION frames as the block needs. All of them
// go into one buffer and one Emit, since HTTP/2 lets no other frame come between them. If
// kMaxFramePiece were 16384, a 4-octet prefix and a 40000-octet block would split into 16380,
// 16384 and 7236 octets of block.
void TwynHTTP2_Frame_Base::WriteHeaderBlock(Th2FrameType aType, uint8_t aFlags, int32_t aStream,
                                            const TBytes& aPrefix, const TBytes& aBlock) {
    // The prefix must be no longer than one piece or this wraps round; the callers pass none or
    // the 4 octets of a promised stream.
    size_t firstRoom = kMaxFramePiece - aPrefix.size();
    size_t first = std::min(aBlock.size(), firstRoom);
    size_t rest = aBlock.size() - first;
    size_t continuations = (rest + kMaxFramePiece - 1) / kMaxFramePiece;
    TBytes out(kFrameHeaderSize * (1 + continuations) + aPrefix.size() + aBlock.size());
    uint8_t* p = out.data();
    // aFlags, such as END_STREAM, belongs to the first frame only, while END_HEADERS goes on
    // whichever frame is last.
    PutFrameHeader(p, uint32_t(aPrefix.size() + first), uint8_t(aType),
                   uint8_t(aFlags | (rest == 0 ? kFlagEndHeaders : 0)), uint32_t(aStream));
    p += kFrameHeaderSize;
    if (!aPrefix.empty()) std::memcpy(p, aPrefix.data(), aPrefix.size());
    p += aPrefix.size();
    if (first) std::memcpy(p, aBlock.data(), first);
    p += first;
    // A block larger than one frame goes on in CONTINUATION frames of the same stream.
    for (size_t off = first; off < aBlock.size();) {
        size_t piece = std::min(kMaxFramePiece, aBlock.size() - off);
        bool last = off + piece == aBlock.size();
        PutFrameHeader(p, uint32_t(piece), uint8_t(h2ftCONTINUATION), last ? kFlagEndHeaders : 0,
                       uint32_t(aStream));
        p += kFrameHeaderSize;
        std::memcpy(p, aBlock.data() + off, piece);
        p += piece;
        off += piece;
    }
    Emit(out);
}

int32_t TwynHTTP2_Frame_HPACK_Base::NewStreamIdentifier() {
    return StreamIdentifierCounter ? StreamIdentifierCounter->GetNewIdentifier() : 0;
}

// ---------------------------------------------------------------------------------------------------
// DATA

TBytes TwynHTTP2_Frame_Data::StripPadding(const TBytes& aPayload, bool aPadded, uint8_t& aPadLength) {
    aPadLength = PadLengthOf(aPayload, aPadded);
    if (!aPadded) return aPayload;
    // Skips the Pad Length octet in front and the padding behind: 10 octets with a pad length of 3
    // leave 6. PadLengthOf has made sure that the two ends cannot cross.
    return TBytes(aPayload.begin() + 1, aPayload.end() - aPadLength);
}

void TwynHTTP2_Frame_Data::DoValidatePayload(const TBytes& aPayload) {
    PadLengthOf(aPayload, Padded);
}

void TwynHTTP2_Frame_Data::DoReadPayload(const TBytes& aPayload) {
    Data = StripPadding(aPayload, Padded, PadLength);
}

TwynHTTP2_StreamDataSource::TwynHTTP2_StreamDataSource(std::unique_ptr<TStream> aStream, int64_t aLength)
    : FStream(std::move(aStream)) {
    // FHandle only borrows the object that FStream owns. It is null for a stream that is not
    // handle-based, and that choice decides how ReadAt works.
    FHandle = dynamic_cast<THandleStream*>(FStream.get());
    // The length given for a file is not compared with the file. One that turns out shorter shows
    // up later as a short ReadAt.
    if (FHandle) {
        // A file is read where its octets stand: no position to keep, nothing held.
        FLength = std::max<int64_t>(aLength, 0);
        return;
    }
    FStream->SetPosition(0);
    FNext = 0;
    // Here the size is known, so the length is held to it: 500 asked of a 300-octet stream becomes
    // 300, and a negative length becomes 0.
    FLength = std::clamp<int64_t>(aLength, 0, FStream->Size());
}

// Repeats the read because a single one may return fewer octets than asked. A result below aCount
// therefore means the end of the data or a failed read, and WriteFromSource treats it as a
// failure.
size_t TwynHTTP2_StreamDataSource::ReadAt(int64_t aOffset, uint8_t* aOut, size_t aCount) {
    size_t got = 0;
    if (FHandle) {
        while (got < aCount) {
            const int64_t n = FHandle->ReadAt(aOffset + int64_t(got), aOut + got, int64_t(aCount - got));
            if (n <= 0) break;
            got += size_t(n);
        }
        return got;
    }
    // FNext follows the stream's own position, so reads that continue one another need no seek.
    if (FNext != aOffset) {
        FStream->SetPosition(aOffset);
        FNext = aOffset;
    }
    while (got < aCount) {
        const int64_t n = FStream->Read(aOut + got, int64_t(aCount - got));
        if (n <= 0) break;
        got += size_t(n);
    }
    FNext += int64_t(got);
    return got;
}

// An offset at or past the end gives 0, and the tail is cut to what exists: 5 octets asked at
// offset 8 of a 10-octet text return 2.
size_t TwynHTTP2_TextDataSource::ReadAt(int64_t aOffset, uint8_t* aOut, size_t aCount) {
    if (aOffset < 0 || size_t(aOffset) >= FText.size()) return 0;
    const size_t n = std::min(aCount, FText.size() - size_t(aOffset));
    std::memcpy(aOut, FText.data() + aOffset, n);
    return n;
}

// A frame takes its body either from Data or from a source, so the old Data goes. The source
// stands for all of the remaining body, hence EndStream, and clearing FWritten lets even an empty
// one produce its closing frame.
void TwynHTTP2_Frame_Data::SetSource(std::shared_ptr<TwynHTTP2_DataSource> aSource) {
    Data.clear();
    FSource = std::move(aSource);
    FFailed = false;
    EndStream = true;
    FWriteOffset = 0;
    FWritten = false;
}

// Counts only body octets that occupy memory: a source that is not Held counts as nothing. With
// 1000 octets held and 400 written the result is 600.
size_t TwynHTTP2_Frame_Data::HeldUnsent() const {
    if (FSource && !FSource->Held()) return 0;
    const size_t length = Length();
    return length - std::min(length, FWriteOffset);
}

// Copies the whole content into Data at once and keeps no pointer to the stream. A null stream
// gives an empty body that still ends the HTTP/2 stream.
void TwynHTTP2_Frame_Data::SetStream(TStream* aStream) {
    Data.clear();
    FSource.reset();
    FFailed = false;
    if (aStream) {
        aStream->SetPosition(0);
        Data = aStream->ReadAllBytes();
    }
    EndStream = true;
    FWriteOffset = 0;
    FWritten = false;
}

int64_t TwynHTTP2_Frame_Data::WriteFromSource(int64_t aBudget) {
    // Read straight into the frames that carry it, a bounded batch at a time: however wide the windows,
    // no more than this is in memory at once.
    constexpr size_t kBatch = 4 * kMaxFramePiece;
    // The return value is the progress made by this call, measured from here, and not the total
    // written.
    const size_t before = FWriteOffset;
    const size_t length = Length();
    size_t budget = aBudget > 0 ? size_t(aBudget) : length - FWriteOffset;
    TBytes out;
    do {
        // The smallest of what is left, what the budget allows and one batch. With ten pieces left
        // and a budget of six, the first round sends four pieces and the second two, each round
        // with its own Emit.
        const size_t batch = std::min({length - FWriteOffset, budget, kBatch});
        // One header more than there are full pieces covers a shorter last piece, or the single
        // empty frame of an empty source. The surplus is trimmed before Emit.
        out.resize(kFrameHeaderSize * (batch / kMaxFramePiece + 1) + batch);
        size_t used = 0, done = 0;
        do {
            const size_t piece = std::min(batch - done, kMaxFramePiece);
            // Measured against the whole length and not the batch, so END_STREAM waits for the
            // true end. An empty source meets this at once with a piece of 0.
            const bool last = FWriteOffset + piece == length;
            uint8_t* at = out.data() + used;
            size_t got = 0;
            // An exception while reading is turned into a short read, so it ends in FFailed like a
            // shrunken file and does not escape to the writer.
            try {
                got = piece ? FSource->ReadAt(int64_t(FWriteOffset), at + kFrameHeaderSize, piece) : 0;
            } catch (const std::exception&) {
                got = 0;
            }
            // The header is written only after the piece has been read in full, because its length
            // field could not be kept otherwise. Since used has not moved, the partial piece is
            // trimmed away, while whole pieces earlier in the batch still go out.
            if (got < piece) {
                // The file shrank (or failed): what was read is not sent, and the stream cannot end well.
                FFailed = true;
                break;
            }
            PutFrameHeader(at, uint32_t(piece), uint8_t(h2ftDATA), last && EndStream ? kFlagEndStream : 0,
                           uint32_t(StreamIdentifier));
            used += kFrameHeaderSize + piece;
            FWriteOffset += piece;
            done += piece;
        } while (done < batch);
        if (used > 0) {
            out.resize(used);
            Emit(out);
            FWritten = true;
        }
        // Never wraps round, as done is at most batch and batch at most the budget.
        budget -= done;
    } while (!FFailed && budget > 0 && FWriteOffset < length);
    return int64_t(FWriteOffset - before);
}

// Sends the next part of the body and returns the number of body octets written. A return of 0 is
// also what an empty body gives when its closing frame goes out, so it does not by itself mean
// that nothing was sent.
int64_t TwynHTTP2_Frame_Data::WriteData(int64_t aBudget) {
    size_t before = FWriteOffset;
    // FWritten separates an empty body that still owes its END_STREAM frame from a body that is
    // finished; the offset equals the length in both cases.
    if (FFailed || (FWritten && FWriteOffset >= Length())) return 0;
    if (FSource) return WriteFromSource(aBudget);
    // WriteFrame would take a budget of 0 as a single frame, so no limit is expressed as one octet
    // more than Data holds. That is positive even for empty Data and never cuts it.
    WriteFrame(h2ftDATA, EndStream ? kFlagEndStream : 0, 0, StreamIdentifier, Data,
               aBudget > 0 ? aBudget : int64_t(Data.size() + 1));
    FWritten = true;
    return int64_t(FWriteOffset - before);
}

// Starts the body from the beginning. With OnQueueData set, the handler decides when WriteData
// runs; without it everything goes out at once, with no regard to any window.
void TwynHTTP2_Frame_Data::DoWrite() {
    FWriteOffset = 0;
    FWritten = false;
    if (OnQueueData) {
        OnQueueData(*this);
        return;
    }
    WriteData(0);
}

// ---------------------------------------------------------------------------------------------------
// HEADERS

TwynHTTP2_Frame_Headers::TwynHTTP2_Frame_Headers(const TwynHTTP2_Frame_Headers& aOther)
    : TwynHTTP2_Frame_HPACK_Base(aOther) {
    *this = aOther;
}

// Written out by hand, and the copy constructor relies on it too: a new field must be added here
// or copies will silently lack it.
TwynHTTP2_Frame_Headers& TwynHTTP2_Frame_Headers::operator=(const TwynHTTP2_Frame_Headers& aOther) {
    if (this == &aOther) return *this;
    TwynHTTP2_Frame_HPACK_Base::operator=(aOther);
    EndHeaders = aOther.EndHeaders;
    EndStream = aOther.EndStream;
    Padded = aOther.Padded;
    Priority = aOther.Priority;
    PadLength = aOther.PadLength;
    StreamDependency = aOther.StreamDependency;
    Weight = aOther.Weight;
    Headers.Assign(&aOther.Headers);
    OnWritten = aOther.OnWritten;
    return *this;
}

void TwynHTTP2_Frame_Headers::DoReadFlags(uint8_t aFlags) {
    EndStream = aFlags & kFlagEndStream;
    EndHeaders = aFlags & kFlagEndHeaders;
    Padded = aFlags & kFlagPadded;
    Priority = aFlags & kFlagPriority;
}

// ExtractFragment sets the dependency and weight only when the PRIORITY flag is on. Without this
// reset a frame would keep those of the one read before it.
void TwynHTTP2_Frame_Headers::DoClearPayload() {
    PadLength = 0;
    StreamDependency = 0;
    Weight = 0;
    Headers.Clear();
}

// Returns the header block octets between the optional leading fields and the padding. A padded
// payload of 20 octets with priority and a pad length of 4 has its fragment at offsets 6 to 15,
// which is 10 octets.
TBytes TwynHTTP2_Frame_Headers::ExtractFragment(const TBytes& aPayload) {
    PadLength = PadLengthOf(aPayload, Padded);
    const size_t pad = PadLength;
    size_t pos = Padded ? 1 : 0;
    if (Priority) {
        // Must come before the five octets of dependency and weight are read, or a short payload
        // would be read past its end.
        if (aPayload.size() < pos + 5 + pad) RaiseH2Error(h2eFrameSize);
        // The mask drops the exclusive bit, so unlike in a PRIORITY frame it is not kept here.
        StreamDependency = ReadBigEndian(aPayload.data(), 4, pos) & 0x7fffffffu;
        Weight = aPayload[pos + 4];
        pos += 5;
        if (StreamIdentifier != 0 && StreamDependency == uint32_t(StreamIdentifier))
            RaiseH2Error(h2eDependsOnItself);
    }
    if (aPayload.size() < pos + pad) RaiseH2Error(h2ePaddingInvalid);
    return TBytes(aPayload.begin() + long(pos), aPayload.end() - long(pad));
}

namespace detail {

// Accepts ":path" and refuses "" and ":" alone. As '=' is not among the symbols, a name cannot
// upset the name=value lines that DecodeBlock builds.
bool FieldNameValid(std::string_view aName) {
    // A token, lower case judged by the block's own check; a pseudo-header's after its colon.
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    if (!aName.empty() && aName[0] == ':') aName.remove_prefix(1);
    if (aName.empty()) return false;
    for (char c : aName) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// An empty value is valid and must be tested before front and back are used. Blanks inside a value
// are fine; one at either end is not.
bool FieldValueValid(std::string_view aValue) {
    for (const char c : aValue)
        if (c == '\0' || c == '\r' || c == '\n') return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return aValue.empty() || (!blank(aValue.front()) && !blank(aValue.back()));
}

} // namespace detail

namespace {
// Decodes the whole block, so the table stays in step with the peer's, into name=value lines. A field
// whose name or value no peer may send is left out and reported: the block as a whole is refused.
// HPACK's own failures are COMPRESSION_ERROR for the connection.
bool DecodeBlock(TwynHTTP2_HPACK* aHPACK, const TBytes& aBlock, TStringList& aHeaders) {
    aHeaders.Clear();
    // Without a decoder the block counts as valid and leaves no headers.
    if (!aHPACK) return true;
    bool valid = true;
    std::string line;
    aHPACK->DecodeBlock(aBlock.data(), aBlock.size(),
                        [&](std::string_view aName, std::string_view aValue, bool) {
                            // This return leaves only the callback: the fields after a bad one are
                            // still decoded and added.
                            if (!detail::FieldNameValid(aName) || !detail::FieldValueValid(aValue)) {
                                valid = false;
                                return;
                            }
                            line.assign(aName);
                            line += '=';
                            line.append(aValue);
                            aHeaders.Add(line);
                        });
    return valid;
}
} // namespace

// StreamIdentifier must already be set, since a bad field is raised as an error of that stream.
// ValidateHeaderBlock gets the list in the peer's order, before PutMethodFirst works on it.
void TwynHTTP2_Frame_Headers::ReadHeaderBlock(const TBytes& aBlock) {
    if (!DecodeHeaderBlock(aBlock)) RaiseH2Error(h2eFieldInvalid, h2errRST_STREAM, StreamIdentifier);
    detail::ValidateHeaderBlock(FFrameRole, Headers);
    detail::PutMethodFirst(FFrameRole, Headers);
}

// Decodes without the checks of ReadHeaderBlock. That keeps the HPACK table in step for a caller
// that means to drop the block; false reports that a field was left out.
bool TwynHTTP2_Frame_Headers::DecodeHeaderBlock(const TBytes& aBlock) {
    return DecodeBlock(HPACK, aBlock, Headers);
}

void TwynHTTP2_Frame_Headers::DoValidatePayload(const TBytes& aPayload) {
    PadLengthOf(aPayload, Padded);
}

// Treats the fragment as a complete block, so it suits only a frame with END_HEADERS. A block that
// goes on in CONTINUATION frames has to be joined first and given to ReadHeaderBlock.
void TwynHTTP2_Frame_Headers::DoReadPayload(const TBytes& aPayload) {
    ReadHeaderBlock(ExtractFragment(aPayload));
}

void TwynHTTP2_Frame_Headers::DoWrite() {
    // The number obtained stays in the object, so writing it again uses the same stream unless the
    // field is set back to 0.
    if (StreamIdentifier == 0) StreamIdentifier = NewStreamIdentifier();
    // HPACK encoding depends on the blocks before it, so blocks must reach the peer in the order
    // in which they are built here.
    TBytes block = HPACK ? HPACK->BuildHeaderBlock(Headers) : TBytes();
    // No padding or priority fields are written, so neither flag is.
    WriteHeaderBlock(h2ftHEADERS, EndStream ? kFlagEndStream : 0, StreamIdentifier, {}, block);
    if (OnWritten) OnWritten(*this);
}

// Gives 0 when the field is missing or is not a number.
int32_t TwynHTTP2_Frame_Headers::Status() const {
    return StrToIntDef(Headers.Values(":status"), 0);
}

// Searches a lower-case copy but cuts the value from the original, which keeps its case. For
// text/html; Charset="UTF-8"; x=1 the text after the 8 characters of charset= is cut at the
// semicolon, trimmed and unquoted to UTF-8.
std::string TwynHTTP2_Frame_Headers::Charset() const {
    std::string ct = LowerCase(ContentType());
    size_t at = ct.find("charset=");
    if (at == std::string::npos) return "";
    std::string v = ContentType().substr(at + 8);
    size_t end = v.find(';');
    if (end != std::string::npos) v.resize(end);
    v = Trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Gives -1 for a missing or unreadable length, so that it differs from an announced length of 0.
int64_t TwynHTTP2_Frame_Headers::ContentLength() const {
    return StrToInt64Def(Trim(Headers.Values("content-length")), -1);
}

// ---------------------------------------------------------------------------------------------------
// PRIORITY, RST_STREAM

void TwynHTTP2_Frame_Priority::DoValidatePayload(const TBytes& aPayload) {
    if (aPayload.size() != 5) RaiseH2Error(h2eFrameSize);
}

// Relies on DoValidatePayload having found exactly five octets: four of dependency and one of
// weight. StreamDependency keeps the exclusive bit here, so it must be masked before it is
// compared with a stream number.
void TwynHTTP2_Frame_Priority::DoReadPayload(const TBytes& aPayload) {
    StreamDependency = ReadBigEndian(aPayload.data(), 4, 0);
    Weight = aPayload[4];
    // The top bit marks the dependency exclusive; the rest names the stream depended on.
    if (StreamIdentifier != 0 && (StreamDependency & 0x7fffffffu) == uint32_t(StreamIdentifier))
        RaiseH2Error(h2eDependsOnItself); // as a HEADERS that depends on itself
}

void TwynHTTP2_Frame_RSTStream::DoValidatePayload(const TBytes& aPayload) {
    if (aPayload.size() != 4) RaiseH2Error(h2eFrameSize);
}

void TwynHTTP2_Frame_RSTStream::DoReadPayload(const TBytes& aPayload) {
    ErrorCode = ReadBigEndian(aPayload.data(), 4, 0);
}

void TwynHTTP2_Frame_RSTStream::DoWrite() {
    TBytes payload = {uint8_t(ErrorCode >> 24), uint8_t(ErrorCode >> 16), uint8_t(ErrorCode >> 8),
                      uint8_t(ErrorCode)};
    WriteFrame(h2ftRST_STREAM, 0, 0, StreamIdentifier, payload, 0);
    // Raised once the frame has been handed to Emit, so the handler may take the reset as written.
    if (OnReset) OnReset(StreamIdentifier);
}

// ---------------------------------------------------------------------------------------------------
// SETTINGS

namespace {
using TS = TwynHTTP2_SettingValues;
// The largest value an int32_t field holds; the setters below cast to that type, and a larger
// value would turn negative.
constexpr uint32_t kMax31 = uint32_t(kMaxWindowSize);

// One row per setting: identifier, name, default, smallest and largest value, the error for a
// value outside them, then getter and setter. Defaults, reading and writing all run over this
// table, so a new setting needs its row here. An error of h2eNone means the value is brought into
// range instead of refused.
constexpr TwynHTTP2_SettingInfo kSettings[] = {
    {h2sHeaderTableSize, "HEADER_TABLE_SIZE", 4096, 0, kMax31, h2eNone,
     [](const TS& s) { return uint32_t(s.HeaderTableSize); },
     [](TS& s, uint32_t v) { s.HeaderTableSize = int32_t(v); }},
    {h2sEnablePush, "ENABLE_PUSH", 1, 0, 1, h2eEnablePush, [](const TS& s) { return uint32_t(s.EnablePush); },
     [](TS& s, uint32_t v) { s.EnablePush = v == 1; }},
    {h2sMaxConcurrentStreams, "MAX_CONCURRENT_STREAMS", kMax31, 0, kMax31, h2eNone,
     [](const TS& s) { return uint32_t(s.MaxConcurrentStreams); },
     [](TS& s, uint32_t v) { s.MaxConcurrentStreams = int32_t(v); }},
    {h2sInitialWindowSize, "INITIAL_WINDOW_SIZE", uint32_t(kDefaultWindowSize), 0, kMax31,
     h2eInitialWindowSize, [](const TS& s) { return uint32_t(s.InitialWindowSize); },
     [](TS& s, uint32_t v) { s.InitialWindowSize = int32_t(v); }},
    {h2sMaxFrameSize, "MAX_FRAME_SIZE", uint32_t(kDefaultMaxFrameSize), uint32_t(kDefaultMaxFrameSize),
     uint32_t(kMaxFrameSizeLimit), h2eMaxFrameSizeValue, [](const TS& s) { return uint32_t(s.MaxFrameSize); },
     [](TS& s, uint32_t v) { s.MaxFrameSize = int32_t(v); }},
    {h2sMaxHeaderListSize, "MAX_HEADER_LIST_SIZE", kMax31, 0, kMax31, h2eNone,
     [](const TS& s) { return uint32_t(s.MaxHeaderListSize); },
     [](TS& s, uint32_t v) { s.MaxHeaderListSize = int32_t(v); }},
    // Any value is taken; its lowest octet says whether extended CONNECT is offered (written as 1).
    {h2sEnableConnectProtocol, "ENABLE_CONNECT_PROTOCOL", 0, 0, 0xffffffffu, h2eNone,
     [](const TS& s) { return uint32_t(s.EnableConnectProtocol); },
     [](TS& s, uint32_t v) { s.EnableConnectProtocol = (v & 0xff) != 0; }},
};

// Runs at compile time. Present is set by shifting 1u by the identifier, and a shift of 32 or more
// is undefined for a 32-bit value.
constexpr bool IdentifiersFitPresent() {
    for (const auto& row : kSettings)
        if (row.Id >= 32) return false;
    return true;
}
static_assert(IdentifiersFitPresent(), "Present has a bit for every known setting");
} // namespace

const TwynHTTP2_SettingInfo* HTTP2Settings(size_t& aCount) {
    aCount = std::size(kSettings);
    return kSettings;
}

// Null means the identifier is unknown, which callers must expect because a peer may send such
// settings.
const TwynHTTP2_SettingInfo* HTTP2Setting(uint32_t aIdentifier) {
    for (const auto& row : kSettings)
        if (row.Id == aIdentifier) return &row;
    return nullptr;
}

void TwynHTTP2_SettingValues::SetDefaults() {
    for (const auto& row : kSettings)
        row.Set(*this, row.Default);
}

// After reading, a setting the peer did not send holds its default; Present tells it apart from
// one sent with that same value.
void TwynHTTP2_Frame_Settings::DoClearPayload() {
    SetDefaults();
    Present = 0;
}

void TwynHTTP2_Frame_Settings::DoValidatePayload(const TBytes& aPayload) {
    if (ACK && !aPayload.empty()) RaiseH2Error(h2eSettingsAckPayload);
    if (aPayload.size() % 6 != 0) RaiseH2Error(h2eSettingsSize);
    // Seven settings exist: a frame of many more is a flood.
    if (aPayload.size() / 6 > kMaxSettingsEntries) RaiseH2Error(h2eSettingsFlood);
}

// Entries are applied in order, so the last of several with the same identifier wins.
void TwynHTTP2_Frame_Settings::DoReadPayload(const TBytes& aPayload) {
    // entry = identifier (16) value (32), one after the other
    for (size_t pos = 0; pos + 6 <= aPayload.size(); pos += 6) {
        const TwynHTTP2_SettingInfo* row = HTTP2Setting(ReadBigEndian(aPayload.data(), 2, pos));
        if (!row) continue; // unknown settings are ignored
        uint32_t value = ReadBigEndian(aPayload.data(), 4, pos + 2);
        // ENABLE_PUSH with a value of 2 raises its error, while HEADER_TABLE_SIZE with 0xffffffff
        // is lowered to 2^31-1 and accepted.
        if (value < row->Min || value > row->Max) {
            if (row->OutOfRange != h2eNone) RaiseH2Error(row->OutOfRange);
            value = value < row->Min ? row->Min : row->Max;
        }
        Present |= 1u << row->Id;
        row->Set(*this, value);
    }
}

// Only values that differ from their defaults are written, six octets each. An initial window of
// 1048576 becomes 00 04 00 10 00 00. With everything at its default the payload is empty and the
// frame still goes out.
void TwynHTTP2_Frame_Settings::DoWrite() {
    TBytes payload;
    if (!ACK)
        for (const auto& row : kSettings) {
            const uint32_t v = row.Get(*this);
            if (v == row.Default) continue;
            uint8_t e[6] = {uint8_t(row.Id >> 8), uint8_t(row.Id), uint8_t(v >> 24),
                            uint8_t(v >> 16),     uint8_t(v >> 8), uint8_t(v)};
            payload.insert(payload.end(), e, e + 6);
        }
    WriteFrame(h2ftSETTINGS, ACK ? kFlagAck : 0, ACK ? kFlagAck : 0, 0, payload, 0);
}

// ---------------------------------------------------------------------------------------------------
// PUSH_PROMISE

TwynHTTP2_Frame_PushPromise::TwynHTTP2_Frame_PushPromise(const TwynHTTP2_Frame_PushPromise& aOther)
    : TwynHTTP2_Frame_HPACK_Base(aOther) {
    *this = aOther;
}

// As with HEADERS, the copy constructor depends on this list of fields, so a new one has to be
// added here.
TwynHTTP2_Frame_PushPromise&
TwynHTTP2_Frame_PushPromise::operator=(const TwynHTTP2_Frame_PushPromise& aOther) {
    if (this == &aOther) return *this;
    TwynHTTP2_Frame_HPACK_Base::operator=(aOther);
    EndHeaders = aOther.EndHeaders;
    Padded = aOther.Padded;
    PadLength = aOther.PadLength;
    PromisedStreamid = aOther.PromisedStreamid;
    Headers.Assign(&aOther.Headers);
    OnRequestPromisedStreamId = aOther.OnRequestPromisedStreamId;
    return *this;
}

void TwynHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aFlags) {
    EndHeaders = aFlags & kFlagEndHeaders;
    Padded = aFlags & kFlagPadded;
}

void TwynHTTP2_Frame_PushPromise::DoClearPayload() {
    PadLength = 0;
    PromisedStreamid = 0;
    Headers.Clear();
}

// The promised stream number comes after the Pad Length octet, if there is one. In a padded
// payload of 20 octets with a pad length of 3 it takes offsets 1 to 4, and the fragment is the 12
// octets from offset 5.
TBytes TwynHTTP2_Frame_PushPromise::ExtractFragment(const TBytes& aPayload) {
    PadLength = PadLengthOf(aPayload, Padded);
    const size_t pad = PadLength;
    size_t pos = Padded ? 1 : 0;
    if (aPayload.size() < pos + 4 + pad) RaiseH2Error(h2eFrameSize);
    PromisedStreamid = int32_t(ReadBigEndian(aPayload.data(), 4, pos) & 0x7fffffffu);
    pos += 4;
    return TBytes(aPayload.begin() + long(pos), aPayload.end() - long(pad));
}

void TwynHTTP2_Frame_PushPromise::ReadHeaderBlock(const TBytes& aBlock) {
    // A promise names a request of the server's making: one with a field no peer may send is the
    // server's fault, not a stream's.
    if (!DecodeBlock(HPACK, aBlock, Headers)) RaiseH2Error(h2eFieldInvalid);
}

void TwynHTTP2_Frame_PushPromise::DoValidatePayload(const TBytes& aPayload) {
    PadLengthOf(aPayload, Padded);
}

void TwynHTTP2_Frame_PushPromise::DoReadPayload(const TBytes& aPayload) {
    ReadHeaderBlock(ExtractFragment(aPayload));
}

Th2Methods TwynHTTP2_Frame_PushPromise::Method() const {
    // h2meHead is the answer whenever TryMethodOf leaves m alone, since its outcome is not looked
    // at.
    Th2Methods m = h2meHead;
    TryMethodOf(Headers.Values(":method"), m);
    return m;
}

void TwynHTTP2_Frame_PushPromise::DoWrite() {
    int32_t id = PromisedStreamid;
    // The handler gets the current number and may replace it. This has to happen before the prefix
    // is built, and the result is stored so that the caller can read which stream was promised.
    if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(this, id);
    PromisedStreamid = id;
    TBytes prefix(4);
    WriteBigEndian(uint32_t(id) & 0x7fffffffu, 0, 4, prefix);
    TBytes block = HPACK ? HPACK->BuildHeaderBlock(Headers) : TBytes();
    WriteHeaderBlock(h2ftPUSH_PROMISE, 0, StreamIdentifier, prefix, block);
}

// ---------------------------------------------------------------------------------------------------
// PING, GOAWAY, WINDOW_UPDATE

void TwynHTTP2_Frame_Ping::SetPayLoad(const TBytes& Value) {
    // A PING payload is always 8 octets: 3 given octets are followed by five zeros, and anything
    // after the eighth is cut off.
    FPayLoad.assign(8, 0);
    std::copy_n(Value.begin(), std::min<size_t>(8, Value.size()), FPayLoad.begin());
}

void TwynHTTP2_Frame_Ping::DoWrite() {
    WriteFrame(h2ftPING, ACK ? kFlagAck : 0, ACK ? kFlagAck : 0, 0, FPayLoad, 0);
}

void TwynHTTP2_Frame_GoAway::DoValidatePayload(const TBytes& aPayload) {
    // The last stream number and the error code take four octets each. DoReadPayload reads both at
    // fixed offsets and takes whatever follows as debug data, which may be empty.
    if (aPayload.size() < 8) RaiseH2Error(h2eFrameSize);
}

void TwynHTTP2_Frame_GoAway::DoReadPayload(const TBytes& aPayload) {
    LastStreamid = int32_t(ReadBigEndian(aPayload.data(), 4, 0) & 0x7fffffffu);
    ErrorCode = ReadBigEndian(aPayload.data(), 4, 4);
    AdditionalDebugData.assign(aPayload.begin() + 8, aPayload.end());
}

void TwynHTTP2_Frame_GoAway::DoWrite() {
    TBytes payload(8);
    WriteBigEndian(uint32_t(LastStreamid) & 0x7fffffffu, 0, 4, payload);
    payload[4] = uint8_t(ErrorCode >> 24);
    payload[5] = uint8_t(ErrorCode >> 16);
    payload[6] = uint8_t(ErrorCode >> 8);
    payload[7] = uint8_t(ErrorCode);
    payload.insert(payload.end(), AdditionalDebugData.begin(), AdditionalDebugData.end());
    WriteFrame(h2ftGOAWAY, 0, 0, 0, payload, 0);
}

void TwynHTTP2_Frame_WindowUpdate::DoValidatePayload(const TBytes& aPayload) {
    if (aPayload.size() != 4) RaiseH2Error(h2eWindowUpdateSize);
    // The reserved bit is ignored before the test, so 0x80000000 counts as an increment of zero
    // and is refused. What DoReadPayload stores therefore lies between 1 and 2^31-1.
    if ((ReadBigEndian(aPayload.data(), 4, 0) & 0x7fffffffu) == 0) RaiseH2Error(h2eWindowUpdateIncrement);
}

void TwynHTTP2_Frame_WindowUpdate::DoReadPayload(const TBytes& aPayload) {
    WindowSizeIncrement = int32_t(ReadBigEndian(aPayload.data(), 4, 0) & 0x7fffffffu);
}

void TwynHTTP2_Frame_WindowUpdate::DoWrite() {
    TBytes payload(4);
    WriteBigEndian(uint32_t(WindowSizeIncrement) & 0x7fffffffu, 0, 4, payload);
    // A StreamIdentifier of 0 credits the window of the whole connection, any other number that
    // one stream's.
    WriteFrame(h2ftWINDOW_UPDATE, 0, 0, StreamIdentifier, payload, 0);
}

} // namespace wyn
