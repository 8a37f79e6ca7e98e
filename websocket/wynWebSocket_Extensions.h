// The WebSocket compression extensions negotiated in the opening handshake: permessage-deflate and the
// older x-webkit-deflate-frame, and the set of both that a component publishes and each connection
// copies. The set writes and reads the Sec-WebSocket-Extensions header, marks and recognizes compressed
// messages by RSV1, and compresses and inflates whole messages (raw deflate, the earlier plain text of
// each direction given to zlib as preset dictionary when context is taken over).
//
// One connection's copy is used by one thread at a time (the connection's main lock). Negotiation raises
// Exception "Invalid Value for WindowBits %d" or EConvertError for bad parameter values; compression
// raises EZCompressionError / EZDecompressionError, and inflating past the caller's limit raises
// EwynWSMessageTooBig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

enum TwsApplicationMode { appNone, appServer, appClient };

WYN_DECLARE_EXCEPTION(EZlibError, Exception);
WYN_DECLARE_EXCEPTION(EZCompressionError, EZlibError);
WYN_DECLARE_EXCEPTION(EZDecompressionError, EZlibError);
// A received message is larger than the receiver accepts (also once inflated).
WYN_DECLARE_EXCEPTION(EwynWSMessageTooBig, Exception);
// A server's Sec-WebSocket-Extensions answer that the client did not offer or cannot take.
WYN_DECLARE_EXCEPTION(EwynWSExtensionRefused, Exception);

// The largest message a connection gathers or inflates unless configured otherwise.
constexpr int64_t wynDefaultMaxMessageSize = int64_t(64) * 1024 * 1024;

} // namespace wyn

struct z_stream_s; // zlib's stream, kept opaque here

namespace wyn {
namespace detail {

// The whole content of a stream (none for null), without copying a memory stream: others are copied
// into Copy. Valid while the stream is unchanged.
struct TStreamBytes {
    explicit TStreamBytes(TStream* aStream);
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    TBytes Copy;
};

// zlib never looks further back than 2^15 bytes, so that much plain text is all context takeover needs.
constexpr size_t wynDeflateHistorySize = 32768;
// The narrowest raw-deflate window zlib compresses with (it refuses 8).
constexpr int wynMinDeflateWindowBits = 9;

// The last wynDeflateHistorySize bytes of plain text of one direction, contiguous for zlib. Appends land in
// a buffer twice that size, which slides back only when full, so each byte is moved about once.
class TwynDeflateHistory {
public:
    void Append(const uint8_t* aData, size_t aCount);
    void Clear() { FStart = FEnd = 0; }
    // Clear, and the buffer goes too (it comes back with the next Append).
    void Release() {
        Clear();
        FBuffer.reset();
    }
    const uint8_t* Data() const { return FBuffer.get() + FStart; }
    size_t Size() const { return FEnd - FStart; }

private:
    static constexpr size_t kCapacity = 2 * wynDeflateHistorySize;
    std::unique_ptr<uint8_t[]> FBuffer;
    size_t FStart = 0;
    size_t FEnd = 0;
};

// Raw deflate of one whole message with the history as preset dictionary (none when null or empty),
// flushed to a byte boundary and without the 00 00 FF FF marker of the flush. An empty message gives
// the single byte 0x00 (an empty block). Appends to aOut.
void DeflateMessage(const uint8_t* aData, size_t aCount, int aLevel, int aWindowBits, int aMemLevel,
                    const TwynDeflateHistory* aDictionary, TBytes& aOut);
// One raw deflate stream kept across the messages of one direction (context takeover): each message is
// compressed and sync-flushed, and the 00 00 FF FF marker is dropped. Settings that differ from the
// stream's start a new one; so does a failure.
class TwynDeflateStream {
public:
    TwynDeflateStream() = default;
    ~TwynDeflateStream();
    TwynDeflateStream(const TwynDeflateStream&) = delete;
    TwynDeflateStream& operator=(const TwynDeflateStream&) = delete;

    void Deflate(const uint8_t* aData, size_t aCount, int aLevel, int aWindowBits, int aMemLevel,
                 TBytes& aOut);
    void Reset();

private:
    std::unique_ptr<z_stream_s> FStream;
    int FLevel = 0;
    int FWindowBits = 0;
    int FMemLevel = 0;
};

// Raw inflate of one message sent in that form (the marker is supplied here); stops at the end of a
// final block. Appends to aOut; more than aMaxSize bytes of output raise EwynWSMessageTooBig.
void InflateMessage(const uint8_t* aData, size_t aCount, const TwynDeflateHistory* aDictionary,
                    int64_t aMaxSize, TBytes& aOut);
// The same into a text.
void InflateMessage(const uint8_t* aData, size_t aCount, const TwynDeflateHistory* aDictionary,
                    int64_t aMaxSize, std::string& aOut);

// --- Negotiation as pure functions: parse, negotiate, format

// One parameter of an extension element, trimmed: "name" or "name=value" (quotes around a value removed).
struct TwynWSExtensionParam {
    std::string Name;
    std::string Value;
    bool HasValue = false;
};
// One element of a Sec-WebSocket-Extensions list: the extension's name and its parameters in order.
struct TwynWSExtensionElement {
    std::string Name;
    std::vector<TwynWSExtensionParam> Params;
};
// One element ("name; p; q=v"), and a whole list of them split at commas; empty elements are left out.
TwynWSExtensionElement ParseExtensionElement(std::string_view aText);
std::vector<TwynWSExtensionElement> ParseExtensionList(std::string_view aValue);

// The permessage-deflate settings of one side, or what both agreed.
struct TwynPMDSettings {
    int32_t ServerMaxWindowBits = 15;
    int32_t ClientMaxWindowBits = 15;
    bool ServerNoContextTakeOver = false;
    bool ClientNoContextTakeOver = false;
};
enum TwynPMDParamKind {
    pmdClientMaxWindowBits,
    pmdClientNoContextTakeOver,
    pmdServerMaxWindowBits,
    pmdServerNoContextTakeOver,
};
// The parameters of one permessage-deflate element: the known ones in the order they came (each once,
// the first kept), and the first unknown or repeated one's name.
struct TwynPMDElement {
    struct TParam {
        TwynPMDParamKind Kind;
        int32_t Value; // 0: no value given
    };
    std::vector<TParam> Params;
    std::string Unknown;
    std::string Repeated;
    bool Has(TwynPMDParamKind aKind) const;
};
// Window values raise EConvertError (not a number) or Exception "Invalid Value for WindowBits %d".
TwynPMDElement ParsePerMessageDeflate(const TwynWSExtensionElement& aElement);
// A server's agreement: the offer's limits narrowed by its own settings, never a window zlib cannot
// compress with; false when the offer would bind this side's compressor below that.
bool NegotiatePerMessageDeflateOffer(const TwynPMDSettings& aOwn, const TwynPMDElement& aOffer,
                                     TwynPMDSettings& aAgreed);
// A client's settings as the server's answer binds them. Exception "Invalid Value for WindowBits %d" for
// a client window zlib cannot compress with.
TwynPMDSettings AcceptPerMessageDeflateAnswer(const TwynPMDSettings& aOwn, const TwynPMDElement& aAnswer);
// "permessage-deflate" and the element's parameters in their order with the agreed values; with
// aOwnDemands also the agreed no-context-takeover settings the element did not name.
std::string FormatPerMessageDeflate(const TwynPMDElement& aElement, const TwynPMDSettings& aAgreed,
                                    bool aOwnDemands);

} // namespace detail

// One extension: whether it is offered/accepted, the side this copy works for, whether it was
// negotiated, and the header value it answers with.
class TwynWSExtension_Base : public TPersistent {
public:
    TwynWSExtension_Base() = default;
    ~TwynWSExtension_Base() override;
    TwynWSExtension_Base(const TwynWSExtension_Base&) = delete;
    TwynWSExtension_Base& operator=(const TwynWSExtension_Base&) = delete;

    // Copies Enabled from any extension.
    void Assign(const TPersistent* Source) override;

    // "Sec-WebSocket-Extensions: " and the value.
    virtual void GetHeaderExtension(std::string& aText);
    // Reads one comma part of an offer or answer; true when it accepts it.
    virtual bool DecodeExtension(const std::string& aExtension);
    // Records RSV1 of a data message's first byte.
    virtual void DecodeHeader(uint8_t aByte) = 0;
    // Sets RSV1 in a data message's first byte.
    virtual void EncodeHeader(uint8_t& aByte) = 0;
    virtual std::string GetName() = 0;

    // Compress / inflate a whole message in place (position 0 afterwards).
    virtual void DeflateFrame(TStream* aStream) = 0;
    virtual void InflateFrame(TStream* aStream, int64_t aMaxSize = wynDefaultMaxMessageSize) = 0;
    // The same over bytes: the output is appended to aOut.
    virtual void DeflateBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) = 0;
    virtual void InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize, TBytes& aOut) = 0;

    // RSV1 of the message being read.
    bool MessageCompressed() const { return FMessageCompressed; }
    // The compressor and the received history go (a connection that ended); the settings stay.
    void ReleaseState();

    bool Enabled = false;              // offer (client) or accept (server) this extension
    TwsApplicationMode Mode = appNone; // the side this copy works for
    bool Active = false;               // negotiated on this connection

protected:
    std::string FHeaderExtension;
    bool FMessageCompressed = false;
    detail::TwynDeflateStream FDefStream;   // outgoing messages while context is taken over
    detail::TwynDeflateHistory FInfHistory; // plain text received so far
};

// permessage-deflate: the window and context-takeover parameters of both directions.
class TwynWSExtension_PerMessage_Deflate : public TwynWSExtension_Base {
public:
    TwynWSExtension_PerMessage_Deflate() = default;

    // From another permessage-deflate extension: Mode, Enabled, the window and context settings and
    // MemLevel; from any other extension, Enabled.
    void Assign(const TPersistent* Source) override;

    void GetHeaderExtension(std::string& aText) override;
    bool DecodeExtension(const std::string& aExtension) override;
    void DecodeHeader(uint8_t aByte) override;
    void EncodeHeader(uint8_t& aByte) override;
    std::string GetName() override;

    void DeflateFrame(TStream* aStream) override;
    void InflateFrame(TStream* aStream, int64_t aMaxSize = wynDefaultMaxMessageSize) override;
    void DeflateBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) override;
    void InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize, TBytes& aOut) override;
    // A message inflated straight into the text it is delivered as.
    void InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize, std::string& aOut);

    // 8..15; other values raise Exception "Invalid Value for WindowBits %d" and keep the old value.
    int32_t ServerMaxWindowBits() const { return FServerMaxWindowBits; }
    void SetServerMaxWindowBits(int32_t Value);
    int32_t ClientMaxWindowBits() const { return FClientMaxWindowBits; }
    void SetClientMaxWindowBits(int32_t Value);

    bool ServerNoContextTakeOver = false; // the server compresses each message on its own
    bool ClientNoContextTakeOver = false; // the client compresses each message on its own
    int32_t MemLevel = 9;                 // zlib's memory level for compressing

    // The four window and context settings as one value, and back.
    detail::TwynPMDSettings Settings() const;
    void SetSettings(const detail::TwynPMDSettings& aValue);

private:
    // The window this side compresses with, and whether it and the peer take context over.
    int OwnWindowBits() const;
    bool OwnNoContextTakeOver() const;
    bool PeerNoContextTakeOver() const;

    int32_t FServerMaxWindowBits = 15;
    int32_t FClientMaxWindowBits = 15;
};

// x-webkit-deflate-frame: one window for both directions, context always taken over.
class TwynWSExtension_DeflateFrame : public TwynWSExtension_Base {
public:
    TwynWSExtension_DeflateFrame();

    // From another deflate-frame extension: Mode, Enabled and WindowBits; otherwise Enabled.
    void Assign(const TPersistent* Source) override;

    void GetHeaderExtension(std::string& aText) override;
    bool DecodeExtension(const std::string& aExtension) override;
    void DecodeHeader(uint8_t aByte) override;
    void EncodeHeader(uint8_t& aByte) override;
    std::string GetName() override;

    void DeflateFrame(TStream* aStream) override;
    void InflateFrame(TStream* aStream, int64_t aMaxSize = wynDefaultMaxMessageSize) override;
    void DeflateBytes(const uint8_t* aData, size_t aCount, TBytes& aOut) override;
    void InflateBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize, TBytes& aOut) override;

    // 8..15; other values raise Exception "Invalid Value for WindowBits %d" and keep the old value.
    int32_t WindowBits() const { return FWindowBits; }
    void SetWindowBits(int32_t Value);

private:
    int32_t FWindowBits = 15;
};

// The extensions of a component or connection: permessage-deflate is preferred to x-webkit-deflate-frame.
class TwynWSExtensions : public TPersistent {
public:
    TwynWSExtensions();
    ~TwynWSExtensions() override;
    TwynWSExtensions(const TwynWSExtensions&) = delete;
    TwynWSExtensions& operator=(const TwynWSExtensions&) = delete;

    // From another set: Mode and both extensions.
    void Assign(const TPersistent* Source) override;

    TwynWSExtension_DeflateFrame& DeflateFrame() { return *FDeflateFrame; }
    const TwynWSExtension_DeflateFrame& DeflateFrame() const { return *FDeflateFrame; }
    void SetDeflateFrame(const TwynWSExtension_DeflateFrame& Value) { FDeflateFrame->Assign(&Value); }
    TwynWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return *FPerMessage_Deflate; }
    const TwynWSExtension_PerMessage_Deflate& PerMessage_Deflate() const { return *FPerMessage_Deflate; }
    void SetPerMessage_Deflate(const TwynWSExtension_PerMessage_Deflate& Value) {
        FPerMessage_Deflate->Assign(&Value);
    }

    // The setter hands the mode to both extensions.
    TwsApplicationMode Mode() const { return FMode; }
    void SetMode(TwsApplicationMode Value);
    // Some extension became active in the last DecodeExtensions.
    bool ExtensionNegotiated() const { return FExtensionNegotiated; }
    // Some extension is active now.
    bool Compression() const { return FPerMessage_Deflate->Active || FDeflateFrame->Active; }
    // Names of the active extensions, permessage-deflate first; rebuilt on each call.
    TStringList& List();

    // Reads a received Sec-WebSocket-Extensions value (the offer on a server, the answer on a client).
    // A server takes what it can of the offer. A client takes only an answer to its offer: an extension
    // it did not offer (or a second one) raises EwynWSExtensionRefused "Extension not supported %s.", an
    // unknown or repeated permessage-deflate parameter "Invalid extension parameter %s.".
    void DecodeExtensions(const std::string& aExtensions);
    // Adds the set's header lines: a client's enabled extensions, otherwise the active ones.
    void WriteHeader(TStrings& aHeader);
    // RSV1 of a data message's first byte: recorded on read, set on write while an extension is active.
    void DecodeHeader(uint8_t aByte);
    void EncodeHeader(uint8_t& aByte);
    // Compresses a whole outgoing message in place with the active extension (an empty message becomes
    // the single byte 0x00); nothing without one or for a null stream.
    void WriteStream(TStream* aStream);
    // Inflates a whole received message in place when it is marked compressed; nothing for a null or
    // empty stream. Raises EwynWSMessageTooBig once the output passes aMaxSize.
    void ReadStream(TStream* aStream, int64_t aMaxSize = wynDefaultMaxMessageSize);
    // The same over bytes: aOut receives the message to send / the received message. False when no
    // extension applies (aOut is left alone).
    bool WriteBytes(const uint8_t* aData, size_t aCount, TBytes& aOut);
    bool ReadBytes(const uint8_t* aData, size_t aCount, int64_t aMaxSize, TBytes& aOut);
    // Every extension's compression state goes (a connection that ended); the negotiated settings stay.
    void ReleaseState();
    // The extension that compresses outgoing messages / inflates the message being read; null for none.
    TwynWSExtension_Base* Compressor() const;
    TwynWSExtension_Base* Inflater() const;

private:
    void DecodeAnswer(const std::string& aAnswer);

    std::unique_ptr<TwynWSExtension_DeflateFrame> FDeflateFrame;
    std::unique_ptr<TwynWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
    std::unique_ptr<TStringList> FList;
    TwsApplicationMode FMode = appNone;
    bool FExtensionNegotiated = false;
};

} // namespace wyn
