// The ten HTTP/2 frame classes, their common writer, SETTINGS, and the counter that hands out new
// stream identifiers. A frame object reads one frame's flags and payload (judging only what that frame
// shows: lengths, padding, identifiers of its own) and writes itself through OnWriteBytes, one block of
// bytes per call. Stream and connection rules belong to the framer (wynHTTP2_Frame.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http2/wynHTTP2_Classes.h"
#include "http2/wynHTTP2_HPACK.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

namespace wyn {

// How DATA reaches the owner: the whole body at the end, each frame's payload as it comes, or both.
enum Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

using TwynHTTP2WriteBytesEvent = std::function<void(TObject* Sender, const TBytes& aBytes)>;

namespace detail {

constexpr size_t kFrameHeaderSize = 9;
// Every peer accepts frames of this size; writers never cut larger pieces.
constexpr size_t kMaxFramePiece = 16384;
constexpr int32_t kDefaultMaxFrameSize = 16384;
constexpr int32_t kMaxFrameSizeLimit = 16777215;
constexpr int32_t kMaxWindowSize = 2147483647;
constexpr int32_t kDefaultWindowSize = 65535;
// Entries one SETTINGS frame may carry.
constexpr size_t kMaxSettingsEntries = 32;

constexpr uint8_t kFlagEndStream = 0x01;
constexpr uint8_t kFlagAck = 0x01;
constexpr uint8_t kFlagEndHeaders = 0x04;
constexpr uint8_t kFlagPadded = 0x08;
constexpr uint8_t kFlagPriority = 0x20;

void PutFrameHeader(uint8_t* aOut, uint32_t aLength, uint8_t aType, uint8_t aFlags, uint32_t aStream);
// The Pad Length of a DATA, HEADERS or PUSH_PROMISE payload (0 when not aPadded); PROTOCOL_ERROR when
// the padding would not fit the payload.
uint8_t PadLengthOf(const TBytes& aPayload, bool aPadded);

// What a field may hold: a name of token characters (after a pseudo-header's colon); a value without
// NUL, CR or LF and without blanks at either end.
bool FieldNameValid(std::string_view aName);
bool FieldValueValid(std::string_view aValue);

} // namespace detail

// Hands out new stream identifiers: odd ones for the writing roles (the side that opens streams),
// even ones for the reading roles.
class TwynHTTP2_StreamIdentifierCounter : public TObject {
public:
    explicit TwynHTTP2_StreamIdentifierCounter(Th2FrameRole aRole) : FRole(aRole) {}
    Th2FrameRole FrameRole() const { return FRole; }
    int32_t LastStreamIdentifier() const { return FLastStreamIdentifier; }
    int32_t GetNewIdentifier();

private:
    Th2FrameRole FRole;
    int32_t FLastStreamIdentifier = 0;
};

class TwynHTTP2_Frame_Base : public TPersistent {
public:
    explicit TwynHTTP2_Frame_Base(Th2FrameRole aRole) : FFrameRole(aRole) {}

    virtual Th2FrameType FrameType() const = 0;
    // A copy of the same class with its flags and fields.
    virtual TwynHTTP2_Frame_Base* Clone() const = 0;
    // From a frame of the same class: flags and fields; from another frame class: role, stream and length.
    void Assign(const TPersistent* Source) override;

    Th2FrameRole FrameRole() const { return FFrameRole; }
    void Clear() { DoClearPayload(); }
    void ClearFlags() { DoClearFlags(); }
    void ReadFlags(uint8_t aFlags) {
        DoClearFlags();
        DoReadFlags(aFlags);
    }
    // Clears the fields, checks the payload (raising TwynHTTP2Exception), then reads it.
    void ReadPayload(const TBytes& aPayload) {
        DoClearPayload();
        DoValidatePayload(aPayload);
        DoReadPayload(aPayload);
    }
    void WriteBytes() { DoWrite(); }

    int32_t FrameLength = 0;
    int32_t StreamIdentifier = 0;
    TwynHTTP2_StreamIdentifierCounter* StreamIdentifierCounter = nullptr; // not owned
    TwynHTTP2WriteBytesEvent OnWriteBytes;

protected:
    // Cuts the payload (from where the last DATA call stopped; from 0 for other types) into pieces of
    // at most 16384 octets, each with its header, and hands them on as one block. With a budget above 0
    // pieces are produced while octets and budget remain; without one, exactly one piece. Returns the
    // octets left.
    virtual int64_t WriteFrame(Th2FrameType aType, uint8_t aFlagsLast, uint8_t aFlagsEarlier, int32_t aStream,
                               const TBytes& aPayload, int64_t aBudget);
    // A header block as HEADERS or PUSH_PROMISE (with aPrefix before the block) followed by as many
    // CONTINUATION frames as it needs; END_HEADERS on the last.
    void WriteHeaderBlock(Th2FrameType aType, uint8_t aFlags, int32_t aStream, const TBytes& aPrefix,
                          const TBytes& aBlock);
    void Emit(const TBytes& aBytes);
    virtual void DoClearFlags() {}
    virtual void DoClearPayload() {}
    virtual void DoReadFlags(uint8_t) {}
    virtual void DoValidatePayload(const TBytes&) {}
    virtual void DoReadPayload(const TBytes&) {}
    virtual void DoWrite() {}
    virtual void AssignFrame(const TwynHTTP2_Frame_Base& aSource) = 0;
    void AssignBase(const TwynHTTP2_Frame_Base& aSource);

    Th2FrameRole FFrameRole;
    size_t FWriteOffset = 0;
};

// Header blocks go through the shared HPACK object of the framer.
class TwynHTTP2_Frame_HPACK_Base : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    TwynHTTP2_HPACK* HPACK = nullptr; // not owned
    int32_t NewStreamIdentifier();
};

// Where a DATA frame's octets come from when Data does not hold them: they are read only as the peer's
// windows let them go, so an answer (a file) is never held whole while the peer is slow to take it.
class TwynHTTP2_DataSource {
public:
    virtual ~TwynHTTP2_DataSource() = default;
    // The octets to send.
    virtual int64_t Size() const = 0;
    // Copies up to aCount octets from aOffset into aOut; returns how many (fewer only when the source
    // ended early). May raise.
    virtual size_t ReadAt(int64_t aOffset, uint8_t* aOut, size_t aCount) = 0;
    // Whether the octets not yet sent take memory of their own (counted in the send queue's bytes).
    virtual bool Held() const { return true; }
};

// A source over a stream: a descriptor's stream (a file) is read at each offset and counts as held by
// nobody; another stream is read on from its start.
class TwynHTTP2_StreamDataSource : public TwynHTTP2_DataSource {
public:
    // Takes the stream; aLength octets from its start (at most what it holds).
    TwynHTTP2_StreamDataSource(std::unique_ptr<TStream> aStream, int64_t aLength);
    int64_t Size() const override { return FLength; }
    size_t ReadAt(int64_t aOffset, uint8_t* aOut, size_t aCount) override;
    bool Held() const override { return FHandle == nullptr; }

private:
    std::unique_ptr<TStream> FStream;
    int64_t FLength = 0;
    THandleStream* FHandle = nullptr; // the stream, when a descriptor's
    int64_t FNext = -1;               // the stream's position, when known
};

// A source over octets of its own (a text answer): the send queue's copies share them.
class TwynHTTP2_TextDataSource : public TwynHTTP2_DataSource {
public:
    explicit TwynHTTP2_TextDataSource(std::string aText) : FText(std::move(aText)) {}
    int64_t Size() const override { return int64_t(FText.size()); }
    size_t ReadAt(int64_t aOffset, uint8_t* aOut, size_t aCount) override;

private:
    std::string FText;
};

class TwynHTTP2_Frame_Data : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftDATA; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_Data(*this); }

    std::string DataString() const { return std::string(Data.begin(), Data.end()); }
    // Reads the whole stream into Data and sets EndStream.
    void SetStream(TStream* aStream);
    // The octets come from aSource as they are written (Data stays empty); sets EndStream.
    void SetSource(std::shared_ptr<TwynHTTP2_DataSource> aSource);
    TwynHTTP2_DataSource* Source() const { return FSource.get(); }
    // The octets to send: Data's, or the source's.
    size_t Length() const { return FSource ? size_t(FSource->Size()) : Data.size(); }
    // Octets not yet written that take memory (a source that reads from disk holds none).
    size_t HeldUnsent() const;
    // The source could not give what it promised: the stream cannot be ended as its head said.
    bool Failed() const { return FFailed; }
    // The data without padding of one frame's payload (checked first).
    static TBytes StripPadding(const TBytes& aPayload, bool aPadded, uint8_t& aPadLength);
    // Writes from where the last call stopped, at most aBudget octets (0: everything); returns the
    // octets written. END_STREAM goes on the piece that ends the data.
    int64_t WriteData(int64_t aBudget);
    bool Complete() const { return FWritten && FWriteOffset >= Length(); }
    size_t Written() const { return FWriteOffset; }

    bool EndStream = false;
    bool Padded = false;
    uint8_t PadLength = 0;
    TBytes Data;
    int32_t StreamIdentifierRequest = 0;
    // Set by the writing framer: DATA goes through its flow-control queue instead of out at once.
    std::function<void(TwynHTTP2_Frame_Data& aFrame)> OnQueueData;

protected:
    void DoClearFlags() override { EndStream = Padded = false; }
    void DoClearPayload() override {
        PadLength = 0;
        Data.clear();
        FSource.reset();
        FFailed = false;
    }
    void DoReadFlags(uint8_t aFlags) override {
        EndStream = aFlags & detail::kFlagEndStream;
        Padded = aFlags & detail::kFlagPadded;
    }
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_Data&>(aSource);
    }

private:
    int64_t WriteFromSource(int64_t aBudget);
    bool FWritten = false; // one frame at least has gone out (an empty body is one empty frame)
    bool FFailed = false;
    // Shared by the copies the send queue makes: the last one to go closes it.
    std::shared_ptr<TwynHTTP2_DataSource> FSource;
};

class TwynHTTP2_Frame_Headers : public TwynHTTP2_Frame_HPACK_Base {
public:
    using TwynHTTP2_Frame_HPACK_Base::TwynHTTP2_Frame_HPACK_Base;
    TwynHTTP2_Frame_Headers(const TwynHTTP2_Frame_Headers& aOther);
    TwynHTTP2_Frame_Headers& operator=(const TwynHTTP2_Frame_Headers& aOther);
    Th2FrameType FrameType() const override { return h2ftHEADERS; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_Headers(*this); }

    // The header-block fragment of one frame's payload: padding and priority fields checked and removed.
    TBytes ExtractFragment(const TBytes& aPayload);
    // Decodes a complete block into Headers and validates it for the role; a field holding a character
    // no field may hold is the stream's PROTOCOL_ERROR.
    void ReadHeaderBlock(const TBytes& aBlock);
    // Decodes it only (the table moves as the peer's encoder expects); false when a field was left out
    // for a character no field may hold.
    bool DecodeHeaderBlock(const TBytes& aBlock);

    int32_t Status() const;
    std::string Location() const { return Headers.Values("location"); }
    std::string Charset() const;
    std::string Method() const { return Headers.Values(":method"); }
    std::string ContentType() const { return Headers.Values("content-type"); }
    int64_t ContentLength() const;

    bool EndHeaders = false;
    bool EndStream = false;
    bool Padded = false;
    bool Priority = false;
    uint8_t PadLength = 0;
    uint32_t StreamDependency = 0;
    uint8_t Weight = 0;
    // Read: name=value lines. Written: "name: value" lines (":path: /x" for a pseudo-header).
    TStringList Headers;
    // After the frame (and its CONTINUATION frames) went out: the framer opens or ends the stream.
    std::function<void(TwynHTTP2_Frame_Headers& aFrame)> OnWritten;

protected:
    void DoClearFlags() override { EndHeaders = EndStream = Padded = Priority = false; }
    void DoClearPayload() override;
    void DoReadFlags(uint8_t aFlags) override;
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_Headers&>(aSource);
    }
};

class TwynHTTP2_Frame_Priority : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftPRIORITY; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_Priority(*this); }
    uint32_t StreamDependency = 0; // as received, exclusive bit included
    uint8_t Weight = 0;

protected:
    void DoClearPayload() override { StreamDependency = Weight = 0; }
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_Priority&>(aSource);
    }
};

class TwynHTTP2_Frame_RSTStream : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_RSTStream(*this); }
    uint32_t ErrorCode = 0; // a Th2ErrorCodes value, or a code this side does not know
    // After an RST_STREAM has gone out (the framer closes the stream's sending side).
    std::function<void(int32_t aStream)> OnReset;

protected:
    void DoClearPayload() override { ErrorCode = 0; }
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_RSTStream&>(aSource);
    }
};

// The identifiers of the settings this side knows; any other is read past and ignored.
enum Th2SettingId : uint16_t {
    h2sHeaderTableSize = 1,
    h2sEnablePush = 2,
    h2sMaxConcurrentStreams = 3,
    h2sInitialWindowSize = 4,
    h2sMaxFrameSize = 5,
    h2sMaxHeaderListSize = 6,
    h2sEnableConnectProtocol = 8, // RFC 8441
};

// The value of every setting this side knows, one field per row of the settings table. The SETTINGS
// frame and the server's option group both carry it, so a new setting is a field here and a row in the
// table: the options, their Assign and what a server connection offers follow from these two.
struct TwynHTTP2_SettingValues {
    bool EnableConnectProtocol;
    bool EnablePush;
    int32_t HeaderTableSize;
    int32_t InitialWindowSize;
    int32_t MaxConcurrentStreams;
    int32_t MaxFrameSize;
    int32_t MaxHeaderListSize;
    // Every value at its table default.
    void SetDefaults();
};

// One row per setting: the one place a setting is described. Clearing takes Default, reading checks a
// value against Min and Max (outside: OutOfRange is raised, or with h2eNone the value is held at Max)
// and stores it with Set, writing sends what differs from Default, in the table's order, and the
// connection layer copies the received ones with Get and Set.
struct TwynHTTP2_SettingInfo {
    Th2SettingId Id;
    const char* Name;
    uint32_t Default;
    uint32_t Min, Max;
    detail::TH2Error OutOfRange;
    uint32_t (*Get)(const TwynHTTP2_SettingValues&);
    void (*Set)(TwynHTTP2_SettingValues&, uint32_t);
};

// The table, in identifier order; the identifier of a known setting, or null.
const TwynHTTP2_SettingInfo* HTTP2Settings(size_t& aCount);
const TwynHTTP2_SettingInfo* HTTP2Setting(uint32_t aIdentifier);

class TwynHTTP2_Frame_Settings : public TwynHTTP2_Frame_Base, public TwynHTTP2_SettingValues {
public:
    explicit TwynHTTP2_Frame_Settings(Th2FrameRole aRole) : TwynHTTP2_Frame_Base(aRole) { DoClearPayload(); }
    Th2FrameType FrameType() const override { return h2ftSETTINGS; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_Settings(*this); }

    // The values (TwynHTTP2_SettingValues) have their defaults from the settings table.
    bool ACK = false;
    // Read: bit n set when the payload carried known setting n; a setting left out keeps its last value.
    uint32_t Present = 0;
    bool Has(int aIdentifier) const {
        return aIdentifier >= 0 && aIdentifier < 32 && ((Present >> aIdentifier) & 1u);
    }

protected:
    void DoClearFlags() override { ACK = false; }
    void DoClearPayload() override;
    void DoReadFlags(uint8_t aFlags) override { ACK = aFlags & detail::kFlagAck; }
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_Settings&>(aSource);
    }
};

class TwynHTTP2_Frame_PushPromise : public TwynHTTP2_Frame_HPACK_Base {
public:
    using TwynHTTP2_Frame_HPACK_Base::TwynHTTP2_Frame_HPACK_Base;
    TwynHTTP2_Frame_PushPromise(const TwynHTTP2_Frame_PushPromise& aOther);
    TwynHTTP2_Frame_PushPromise& operator=(const TwynHTTP2_Frame_PushPromise& aOther);
    Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_PushPromise(*this); }

    // Padding checked and removed; the promised identifier read; returns the header-block fragment.
    TBytes ExtractFragment(const TBytes& aPayload);
    void ReadHeaderBlock(const TBytes& aBlock);

    std::string URL() const { return Headers.Values(":path"); }
    Th2Methods Method() const;

    bool EndHeaders = false;
    bool Padded = false;
    uint8_t PadLength = 0;
    int32_t PromisedStreamid = 0;
    TStringList Headers;
    std::function<void(TObject* Sender, int32_t& PushPromisedId)> OnRequestPromisedStreamId;

protected:
    void DoClearFlags() override { EndHeaders = Padded = false; }
    void DoClearPayload() override;
    void DoReadFlags(uint8_t aFlags) override;
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_PushPromise&>(aSource);
    }
};

class TwynHTTP2_Frame_Ping : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftPING; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_Ping(*this); }
    const TBytes& PayLoad() const { return FPayLoad; }
    // Copies 8 octets (missing ones are zero).
    void SetPayLoad(const TBytes& Value);
    bool ACK = false;

protected:
    void DoClearFlags() override { ACK = false; }
    void DoClearPayload() override { FPayLoad.assign(8, 0); }
    void DoReadFlags(uint8_t aFlags) override { ACK = aFlags & detail::kFlagAck; }
    void DoReadPayload(const TBytes& aPayload) override { SetPayLoad(aPayload); }
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_Ping&>(aSource);
    }

private:
    TBytes FPayLoad = TBytes(8, 0);
};

class TwynHTTP2_Frame_GoAway : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftGOAWAY; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_GoAway(*this); }
    int32_t LastStreamid = 0;
    uint32_t ErrorCode = 0;
    std::string AdditionalDebugData; // octets as received

protected:
    void DoClearPayload() override {
        LastStreamid = 0;
        ErrorCode = 0;
        AdditionalDebugData.clear();
    }
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_GoAway&>(aSource);
    }
};

class TwynHTTP2_Frame_WindowUpdate : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_WindowUpdate(*this); }
    int32_t WindowSizeIncrement = 0;

protected:
    void DoClearPayload() override { WindowSizeIncrement = 0; }
    void DoValidatePayload(const TBytes& aPayload) override;
    void DoReadPayload(const TBytes& aPayload) override;
    void DoWrite() override;
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_WindowUpdate&>(aSource);
    }
};

class TwynHTTP2_Frame_Continuation : public TwynHTTP2_Frame_Base {
public:
    using TwynHTTP2_Frame_Base::TwynHTTP2_Frame_Base;
    Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
    TwynHTTP2_Frame_Base* Clone() const override { return new TwynHTTP2_Frame_Continuation(*this); }
    bool EndHeaders = false;
    TBytes PayLoad;

protected:
    void DoClearFlags() override { EndHeaders = false; }
    void DoClearPayload() override { PayLoad.clear(); }
    void DoReadFlags(uint8_t aFlags) override { EndHeaders = aFlags & detail::kFlagEndHeaders; }
    void DoReadPayload(const TBytes& aPayload) override { PayLoad = aPayload; }
    void AssignFrame(const TwynHTTP2_Frame_Base& aSource) override {
        *this = static_cast<const TwynHTTP2_Frame_Continuation&>(aSource);
    }
};

} // namespace wyn
