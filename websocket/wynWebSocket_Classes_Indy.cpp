/*
 * Carries WebSocket traffic and its fallbacks over an Indy TCP connection: raw TCP, server-sent
 * events, Hixie-76 frames and HTTP/2 streams, with ordinary frames left to the base class. Reading
 * starts in DoReadData, which runs the handshake while the connection is not enabled and
 * afterwards picks a reader by transport; complete messages then go to the event methods. Writing
 * starts in DoWriteData or DoPing, which shape the message for the transport and, for the
 * fallbacks handled here, pass it to WriteRaw. Writers share the connection's main lock, while the
 * addresses and the socket's abort have small locks of their own. Teardown waits briefly for a
 * writer in progress, shuts the socket down if that writer is stalled, and only then takes the
 * main lock.
 */
#include "websocket/wynWebSocket_Classes_Indy.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "foundation/wynBase_Classes.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynTCP_Client.h"
#include "foundation/wynWebSocket_Helpers.h"
#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIOHandler.h"
#include "platform/rtl/BestEffort.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/wynWebSocket_Client_HandShake.h"
#include "websocket/wynWebSocket_Client_Rules.h"

namespace wyn {

namespace {

const std::string kServerLine = std::string("Server: ") + kwynServerSoftware;

// How long a disconnect or a close waits for a writer in progress before it wakes it, in ms.
constexpr int32_t kStalledWriterGraceMS = 100;

// Either mark is enough. The read and write methods test the raw TCP transport before asking this,
// so a connection on trpTCP is treated as raw TCP whatever its specification says.
bool IsHixie(const TwynWSConnection& aConnection) {
    return aConnection.Specification == spHixie76 || aConnection.Transport() == trpHixie76;
}

// Header text is joined into lines that end in a line break, so a CR or LF inside it would begin
// another header or end the head early. The callers check before they write, so a refusal leaves
// nothing half sent.
void CheckHeaderValue(const std::string& aText) {
    if (detail::HasLineBreak(aText)) throw TwynWSException("Invalid line break in HTTP header.");
}

// A null list means no extra headers. A bad line throws while the answer is still being put
// together.
void AddHeaderLines(std::vector<std::string>& aLines, const TStringList* aHeaders) {
    if (aHeaders == nullptr) return;
    for (int i = 0; i < aHeaders->Count(); ++i) {
        CheckHeaderValue(aHeaders->Strings(i));
        aLines.push_back(aHeaders->Strings(i));
    }
}

} // namespace

namespace detail {

// The switch has no default, so a value outside the enumeration reaches the last return, just as
// opNone does.
const char* OpcodeName(TOpcode aOpCode) {
    switch (aOpCode) {
    case opContinuation:
        return "continuation";
    case opText:
        return "text";
    case opBinary:
        return "binary";
    case opClose:
        return "close";
    case opPing:
        return "ping";
    case opPong:
        return "pong";
    case opNone:
        break;
    }
    return "none";
}

// --- Hixie-76 frames

size_t TwynHixie76Reader::Feed(const uint8_t* aData, size_t aCount, TResult& aResult) {
    // Takes bytes up to and including the first event and returns how many it took; the caller
    // feeds the rest again. For 00 48 69 FF 00 it returns 4 with hrText, and the fifth byte opens
    // the next message on the next call. hrNone means the input ran out, with a partial message
    // kept in FText.
    aResult = hrNone;
    // The failure lasts until Reset. No byte is taken here, so a caller that loops over its input
    // has to stop on hrTooBig or it would not advance.
    if (FState == hsFailed) {
        aResult = hrTooBig;
        return 0;
    }
    size_t i = 0;
    while (i < aCount) {
        const uint8_t b = aData[i++];
        switch (FState) {
        case hsOutside:
            // Between frames just 00 and FF mean something; other bytes are dropped without an
            // event.
            if (b == 0x00)
                FState = hsText;
            else if (b == 0xFF)
                FState = hsAfterFF;
            break;
        case hsAfterFF:
            // The state goes back before the byte is tested, so a close is reported just when 00
            // directly follows FF, the same pair that WriteHixieFrame sends.
            FState = hsOutside;
            if (b == 0x00) {
                aResult = hrClose;
                return i;
            }
            break;
        case hsText:
            // FF does not occur in valid UTF-8, so it can end a message without any escaping
            // inside the text.
            if (b == 0xFF) {
                FState = hsOutside;
                aResult = hrText;
                return i;
            }
            // The collector never holds more than one message may.
            if (int64_t(FText.size()) >= MaxMessageSize) {
                // The size is tested before the byte is added: with a limit of 5, five bytes fit
                // and may still be ended by FF, while a sixth leads here. The collected text is
                // given up at once to free its content.
                FState = hsFailed;
                FText.clear();
                aResult = hrTooBig;
                return i;
            }
            FText.push_back(char(b));
            break;
        case hsFailed:
            break;
        }
    }
    return i;
}

// To be called after each hrText and before the next Feed: Feed does not empty FText itself, so
// the next message would be appended to this one. The swap hands the text over without copying it
// and leaves FText empty.
std::string TwynHixie76Reader::TakeText() {
    std::string text;
    text.swap(FText);
    return text;
}

// Also leaves the failed state, and drops a message received in part.
void TwynHixie76Reader::Reset() {
    FState = hsOutside;
    FText.clear();
}

// --- Raw TCP

bool TwynTCPFrameScanner::Feed(const uint8_t* aData, size_t aCount, std::vector<TBytes>& aMessages) {
    // After a failure, later calls return false and keep none of their bytes.
    if (FFailed) return false;
    // With no scan mode or no marker there is nothing to cut at, so each chunk goes out as one
    // message. An empty marker must not reach the search below: it would match at once with a
    // length of 0, and the loop would not move on.
    if (Mode == eofScanNone || EndOfFrame.empty()) {
        if (aCount > 0) aMessages.emplace_back(aData, aData + aCount);
        return true;
    }
    // This mode keeps the whole chunk, so its size can be judged before it is stored. The other
    // mode judges after cutting, because one large chunk may hold many small messages.
    if (int64_t(FBuffer.size() + aCount) > MaxMessageSize && Mode == eofScanLatestBytes) {
        FFailed = true;
        FBuffer.clear();
        return false;
    }
    const size_t n = EndOfFrame.size();
    if (Mode == eofScanLatestBytes) {
        FBuffer.insert(FBuffer.end(), aData, aData + aCount);
        // Just the last bytes of the new chunk are compared, so a marker in the middle of a chunk
        // does not cut the message. The marker stays at the end of the message handed out.
        if (aCount >= n && std::memcmp(aData + aCount - n, EndOfFrame.data(), n) == 0) {
            aMessages.push_back(std::move(FBuffer));
            FBuffer.clear();
        }
        return true;
    }
    // eofScanAllBytes: the bytes up to each match go out; what follows is searched again. Bytes already
    // searched are not searched again, except the tail that may begin a match.
    FBuffer.insert(FBuffer.end(), aData, aData + aCount);
    // Start is where the current message begins. With CR LF as marker, "ab\r\ncd\r\ne" gives
    // "ab\r\n" and "cd\r\n", start moves from 0 to 4 to 8, and "e" stays in the buffer for the
    // next call.
    size_t start = 0;
    while (true) {
        auto it = std::search(FBuffer.begin() + long(std::max(start, FScanned)), FBuffer.end(),
                              EndOfFrame.begin(), EndOfFrame.end());
        if (it == FBuffer.end()) break;
        const size_t end = size_t(it - FBuffer.begin()) + n;
        // The oversized message is left in the buffer, so the size test after the loop finds it
        // there and fails. Messages cut before it are still handed out.
        if (int64_t(end - start) > MaxMessageSize) break;
        aMessages.emplace_back(FBuffer.begin() + long(start), FBuffer.begin() + long(end));
        start = end;
        FScanned = end;
    }
    // All cut messages are removed in one erase, not one by one, so the remaining bytes are moved
    // once.
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + long(start));
    // Positions changed with the erase, so the searched part is worked out anew. With 10 bytes
    // left and a marker of 2, it is 9: a match starting at 8 would have been found already, but
    // the byte at 9 may be the first half of a marker. A rest shorter than the marker is searched
    // from 0.
    FScanned = FBuffer.size() >= n ? FBuffer.size() - n + 1 : 0;
    if (int64_t(FBuffer.size()) > MaxMessageSize) {
        FFailed = true;
        FBuffer.clear();
        return false;
    }
    return true;
}

// --- Text helpers

bool HasLineBreak(const std::string& aText) {
    return aText.find_first_of("\r\n") != std::string::npos;
}

// CR LF, a lone CR and a lone LF each count as one break. "a\r\n\nb" gives "a", an empty line and
// "b". A break at the very end adds no empty line, and an empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& aText) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (true) {
        const size_t brk = aText.find_first_of("\r\n", pos);
        lines.push_back(aText.substr(pos, brk == std::string::npos ? std::string::npos : brk - pos));
        if (brk == std::string::npos) break;
        pos = brk + ((aText[brk] == '\r' && brk + 1 < aText.size() && aText[brk + 1] == '\n') ? 2 : 1);
        if (pos >= aText.size()) break;
    }
    return lines;
}

namespace {
// An event stream treats CR, LF and CR LF alike as line ends, so the kind of break would be lost.
// This character marks the kinds that are not a plain LF.
constexpr char kSSEEscape = '\x10';
} // namespace

// Each line of the text becomes one data line, which the receiver joins again with LF. "a\r\nb\rc"
// becomes "data: a" plus escape and R, "data: b" plus escape and r, and "data: c". An empty text
// still gives one data line, so an event is sent for it.
std::vector<std::string> SSEDataLines(const std::string& aText) {
    std::vector<std::string> lines;
    std::string line = "data: ";
    for (size_t i = 0; i < aText.size(); ++i) {
        const char c = aText[i];
        if (c == kSSEEscape) {
            // Doubled, so that an escape character in the text itself cannot be taken for a marked
            // line break.
            line += {kSSEEscape, kSSEEscape};
        } else if (c == '\r') {
            const bool crlf = i + 1 < aText.size() && aText[i + 1] == '\n';
            line += {kSSEEscape, crlf ? 'R' : 'r'};
            // Skips the LF of the pair, which would otherwise end a second, empty line.
            if (crlf) ++i;
            lines.push_back(std::move(line));
            line = "data: ";
        } else if (c == '\n') {
            lines.push_back(std::move(line));
            line = "data: ";
        } else {
            line += c;
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Log intercepts

void TwynWSIdLogFileClient::LogSentData(const std::string& AText, const std::string& AData) {
    // Credentials in the request path (URL and session authentication) never reach the file.
    if (!UnMaskFrames || FSentData.load())
        TwynIdLogFileClient::LogSentData(AText, detail::MaskAuthenticationPaths(AData));
}

// The text is masked before it is joined into the log line, so LogWriteString receives the masked
// form. A connection without a server log records nothing.
void TwynWSIdLogFileServerConnection::LogRecvDecodedString(const std::string& AText) {
    if (ServerInterceptLog() == nullptr) return;
    ServerInterceptLog()->LogWriteString(GetConnectionID() + " <<-- " + IdLogDateTimeToStr(Now()) + ": " +
                                         detail::MaskCredentials(AText) + "\r\n");
}

// The server's settings are copied before the intercept is activated and connected, so whatever it
// logs first already follows them. Ownership moves from the derived pointer to the returned base
// pointer only at the end, so an exception before that still frees the intercept.
TOwned<TIdConnectionIntercept> TwynWSIdLogFileServer::Accept(TComponent* AConnection) {
    TOwned<TwynWSIdLogFileServerConnection> intercept(new TwynWSIdLogFileServerConnection());
    intercept->SetServerInterceptLog(this);
    intercept->SetLogTime(LogTime());
    intercept->SetReplaceCRLF(ReplaceCRLF());
    intercept->UnMaskFrames = UnMaskFrames;
    intercept->SetActive(true);
    if (AConnection) intercept->Connect(AConnection);
    return TOwned<TIdConnectionIntercept>(intercept.release());
}

TwynWSServerForwardHTTP::~TwynWSServerForwardHTTP() = default;

// The options are created on first use; later calls return the same object, which lives as long as
// this one.
TwynTCPTLS_Options& TwynWSServerForwardHTTP::TLSOptions() {
    if (!FTLSOptions) FTLSOptions = std::make_unique<TwynTCPTLS_Options>();
    return *FTLSOptions;
}

// ---------------------------------------------------------------------------------------------------
// The connection

TwynWSConnection_Indy::~TwynWSConnection_Indy() {
    // Only the pointer is dropped here; the TCP connection is freed by its owner.
    FTCPConnection.store(nullptr);
}

// A null TCP connection unbinds, and the addresses already read stay available. With a real one
// they are read at once, while the socket can still be asked. The release store lets a thread that
// loads the pointer with acquire see a fully built object.
void BindWSConnectionTCP(TwynWSConnection_Indy* aConnection, TIdTCPConnection* aTCPConnection) {
    if (aConnection == nullptr) return;
    aConnection->FTCPConnection.store(aTCPConnection, std::memory_order_release);
    if (aTCPConnection != nullptr) aConnection->TakeAddresses();
}

// The text is wrapped in a stream so that it takes the same path as other bodies. The connection
// is used without a test, so it must not be null.
void SendHTTPTextResponse(TwynWSConnection_Indy* aConnection, const std::string& aText,
                          const std::string& aContentType, int32_t aStreamIdentifier,
                          const TStringList* aHeaders) {
    aConnection->WriteHTTPResponse(std::make_unique<TStringStream>(aText), aContentType, aStreamIdentifier,
                                   aHeaders);
}

// Socket, binding and handle can each be absent while a connection opens or closes; the time-out
// is then left as it is.
void TwynWSConnection_Indy::DoHTTP2SetWriteTimeout(int32_t aMilliseconds) {
    TIdTCPConnection* tcp = GetTCPConnection();
    TIdIOHandlerSocket* socket = tcp ? tcp->Socket() : nullptr;
    TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
    if (binding != nullptr && binding->HandleAllocated())
        binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, aMilliseconds);
}

// The pointer is looked up on every call because the TCP connection can be unbound meanwhile. Null
// is an ordinary result that callers must handle.
TIdIOHandler* TwynWSConnection_Indy::Handler() const {
    TIdTCPConnection* tcp = GetTCPConnection();
    return tcp ? tcp->IOHandler() : nullptr;
}

// --- Addresses

void TwynWSConnection_Indy::TakeAddresses() {
    // The first complete reading is final, so the addresses can still be asked for after the
    // socket is gone. A binding that is absent, has no handle or throws leaves the flag clear, and
    // the next getter tries again.
    std::lock_guard<std::mutex> hold(FAddressLock);
    if (FAddressTaken) return;
    try {
        TIdTCPConnection* tcp = GetTCPConnection();
        TIdIOHandlerSocket* socket = tcp ? tcp->Socket() : nullptr;
        TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
        if (binding == nullptr || !binding->HandleAllocated()) return;
        FIP = binding->PeerIP();
        FPort = binding->PeerPort();
        FLocalIP = binding->IP();
        FLocalPort = binding->Port();
        FIPVersion = binding->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
        // Set last, so that a reading cut short by an exception is not taken for a complete one.
        FAddressTaken = true;
    } catch (...) {
        // Asking a socket that is going away: the values stay as they were.
    }
}

// TakeAddresses locks FAddressLock itself and lets it go before returning. This getter and the
// ones below lock only afterwards: a std::mutex cannot be taken twice by one thread.
std::string TwynWSConnection_Indy::GetIP() {
    TakeAddresses();
    std::lock_guard<std::mutex> hold(FAddressLock);
    return FIP;
}

std::string TwynWSConnection_Indy::GetLocalIP() {
    TakeAddresses();
    std::lock_guard<std::mutex> hold(FAddressLock);
    return FLocalIP;
}

int32_t TwynWSConnection_Indy::GetLocalPort() {
    TakeAddresses();
    std::lock_guard<std::mutex> hold(FAddressLock);
    return FLocalPort;
}

int32_t TwynWSConnection_Indy::GetPort() {
    TakeAddresses();
    std::lock_guard<std::mutex> hold(FAddressLock);
    return FPort;
}

TwsIPVersion TwynWSConnection_Indy::GetIPVersion() {
    TakeAddresses();
    std::lock_guard<std::mutex> hold(FAddressLock);
    return FIPVersion;
}

// The values are fetched through the other connection's getters before this one's lock is taken,
// so the two address locks are not held together and cannot be taken in opposite orders. With the
// flag set, the getters keep these values and do not ask a socket.
void TwynWSConnection_Indy::CopyAddresses(TwynWSConnection_Indy& aFrom) {
    const std::string ip = aFrom.GetIP(), local = aFrom.GetLocalIP();
    const int32_t port = aFrom.GetPort(), localPort = aFrom.GetLocalPort();
    const TwsIPVersion version = aFrom.GetIPVersion();
    std::lock_guard<std::mutex> hold(FAddressLock);
    FIP = ip;
    FPort = port;
    FLocalIP = local;
    FLocalPort = localPort;
    FIPVersion = version;
    FAddressTaken = true;
}

// A connection bound to an HTTP/2 stream answers for its stream, not for the shared socket. An
// exception while asking the socket counts as not active.
bool TwynWSConnection_Indy::GetActive() {
    if (StreamBound()) return StreamOpen();
    try {
        TIdTCPConnection* tcp = GetTCPConnection();
        return tcp != nullptr && tcp->IOHandler() != nullptr && tcp->Connected();
    } catch (...) {
        return false;
    }
}

// --- Byte primitives

int64_t TwynWSConnection_Indy::GetInputBufferSize() {
    // While RFC 8441 input is being read, WebSocket bytes lie in a buffer of their own and the
    // handler's buffer holds HTTP/2 frames. The read primitives make the same choice, so ReadFrame
    // need not know where its bytes come from.
    if (RFC8441Reading()) return int64_t(RFC8441Input().size());
    TIdIOHandler* handler = Handler();
    return handler ? int64_t(handler->InputBuffer().Size()) : 0;
}

// Takes what is already buffered and does not wait, so fewer bytes than asked for may come. They
// are added behind what aBytes holds; a negative count takes everything.
void TwynWSConnection_Indy::ReadBytes(TBytes& aBytes, int32_t aCount) {
    if (RFC8441Reading()) {
        // The WebSocket bytes that came as DATA on the extended CONNECT stream (counted when read).
        TBytes& input = RFC8441Input();
        const size_t count = aCount < 0 ? input.size() : std::min(input.size(), size_t(aCount));
        aBytes.insert(aBytes.end(), input.begin(), input.begin() + long(count));
        input.erase(input.begin(), input.begin() + long(count));
        return;
    }
    TIdIOHandler* handler = Handler();
    if (handler == nullptr) return;
    int64_t count = int64_t(handler->InputBuffer().Size());
    if (aCount >= 0) count = std::min<int64_t>(count, aCount);
    if (count <= 0) return;
    handler->InputBuffer().ExtractToBytes(aBytes, count, true);
    SetRecBytes(RecBytes() + count);
}

// Lets aUse work on the buffered bytes without copying them and then removes as many as it reports
// used. The callback must not report more than it was given, and must not keep the pointer, since
// the bytes behind it are erased or moved afterwards.
size_t TwynWSConnection_Indy::ReadInPlace(size_t aMax, TInPlaceUse aUse, void* aContext) {
    if (RFC8441Reading()) {
        TBytes& input = RFC8441Input();
        const size_t used = std::min(aMax, aUse(aContext, input.data(), std::min(aMax, input.size())));
        input.erase(input.begin(), input.begin() + long(used));
        return used;
    }
    TIdIOHandler* handler = Handler();
    if (handler == nullptr) return 0;
    const size_t used = handler->InputBuffer().ReadInPlace(aMax, aUse, aContext);
    SetRecBytes(RecBytes() + int64_t(used));
    return used;
}

// The order of the tests picks the route: a stream of its own first, then DATA on a wrapped
// connection, then the plain socket. Only the plain route adds to the sent count here.
void TwynWSConnection_Indy::WriteBytes(const TBytes& aBytes) {
    if (StreamBound()) {
        WriteStreamBytes(aBytes);
        return;
    }
    TIdIOHandler* handler = Handler();
    if (handler == nullptr) return;
    if (RFC8441Wraps()) {
        // WebSocket bytes on an HTTP/2 connection go as DATA on their stream.
        WriteRFC8441Data(aBytes);
        return;
    }
    handler->Write(aBytes);
    SetSendBytes(SendBytes() + int64_t(aBytes.size()));
}

void TwynWSConnection_Indy::WriteLn(const std::string& aText) {
    if (TIdIOHandler* handler = Handler()) handler->WriteLn(aText);
}

// Starts the span in which the client log holds back raw bytes; WriteBufferClose ends it.
void TwynWSConnection_Indy::WriteBufferOpen() {
    DoBeforeWrite();
    if (TIdIOHandler* handler = Handler()) handler->WriteBufferOpen();
}

void TwynWSConnection_Indy::WriteBufferFlush() {
    if (TIdIOHandler* handler = Handler()) handler->WriteBufferFlush();
}

// Closing the buffer may send and so may throw. DoAfterWrite has to run in that case too, or the
// client log would go on leaving out raw data after the failed write.
void TwynWSConnection_Indy::WriteBufferClose() {
    TIdIOHandler* handler = Handler();
    if (handler == nullptr) return;
    try {
        handler->WriteBufferClose();
    } catch (...) {
        DoAfterWrite();
        throw;
    }
    DoAfterWrite();
}

void TwynWSConnection_Indy::ClearInputBuffer() {
    TIdIOHandler* handler = Handler();
    if (handler != nullptr && !handler->InputBufferIsEmpty()) handler->InputBuffer().Clear();
}

// --- Reading

void TwynWSConnection_Indy::DoReadData(bool aRequireMask) {
    // A connection that is not enabled spends this call on the handshake and reads no messages.
    // The Hixie reader is reset so that the first message starts from a clean state.
    if (!Enabled()) {
        DoHandshake();
        FHixie.Reset();
        return;
    }
    // Looks at buffered bytes first and polls the source without waiting only if there are none. A
    // positive poll counts only when it left bytes to read, so the loop is not entered for
    // nothing.
    auto waiting = [this]() {
        if (GetInputBufferSize() > 0) return true;
        if (Transport() == trpRFC8441 && RFC8441InputWaiting()) return true;
        TIdIOHandler* handler = Handler();
        return handler != nullptr && handler->CheckForDataOnSource(0) && GetInputBufferSize() > 0;
    };
    // Message handlers run inside the reads below and may close or drop the connection, so every
    // condition is tested again on each round.
    while (HasSocket() && !Disconnected() && !FMustDisconnect && waiting()) {
        switch (Transport()) {
        case trpTCP:
            ReadRawTCP();
            break;
        case trpHTTP2:
            DoHTTP2Read();
            break;
        case trpRFC8441:
            // HTTP/2 frames still arrive; the DATA of the stream holds the WebSocket frames.
            ReadRFC8441([this, aRequireMask] { ReadFrame(aRequireMask); });
            break;
        default:
            if (IsHixie(*this))
                ReadHixie76();
            else
                ReadFrame(aRequireMask);
            break;
        }
        // Give the peer a moment before returning, so that a burst is read in one call.
        if (GetInputBufferSize() == 0 && HasSocket() && !Disconnected() && !FMustDisconnect) {
            // A negative wait means no waiting at all. Otherwise the loop goes on only if data
            // shows up within the wait.
            const int32_t wait = BurstReadWait();
            TIdIOHandler* handler = Handler();
            if (wait < 0 || handler == nullptr || !handler->CheckForDataOnSource(wait)) break;
        }
    }
    // Pushes go out once the loop has ended, not between two reads of a burst.
    if (Transport() == trpHTTP2) DoHTTP2SendPendingPushes();
    DoAfterRead();
}

// The extended CONNECT stream is drained with masks required. On other transports the collected
// input has no reader, so it is emptied and cannot pile up.
void TwynWSConnection_Indy::DoReadStream() {
    if (Transport() == trpRFC8441)
        DrainRFC8441([this] { ReadFrame(true); });
    else
        RFC8441Input().clear();
}

// One chunk may hold several messages, and Feed stops after each event, so the loop feeds the rest
// until the chunk is used up or a handler disconnects. A message that ends in a later chunk stays
// in FHixie between calls.
void TwynWSConnection_Indy::ReadHixie76() {
    FReadChunk.clear();
    ReadBytes(FReadChunk, FReadBufferSize);
    FHixie.MaxMessageSize = MaxMessageSize;
    size_t pos = 0;
    while (pos < FReadChunk.size() && !Disconnected()) {
        detail::TwynHixie76Reader::TResult result;
        pos += FHixie.Feed(FReadChunk.data() + pos, FReadChunk.size() - pos, result);
        switch (result) {
        case detail::TwynHixie76Reader::hrText: {
            std::string text = FHixie.TakeText();
            if (ValidateUTF8 &&
                !detail::IsValidUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
                SetCloseCode(wscInvalidPayload);
                DoDisconnect(detail::ReasonText(detail::TwynWSReason::InvalidUTF8), wscInvalidPayload);
                return;
            }
            // Logged before the event, because the text is moved into the event and is gone
            // afterwards.
            DoLogRecvMessage(opText, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            DoMessageEvent(std::move(text));
            break;
        }
        case detail::TwynHixie76Reader::hrClose:
            // The peer closes: its closing frame goes back, then the socket.
            if (!FHixieCloseSent.exchange(true)) {
                // SendCloseNotice uses the same flag. The atomic exchange lets just one of the two
                // send the closing frame, even if they run on different threads.
                RunTeardownStep([&] { WriteHixieFrame({}, opClose); });
            }
            SetCloseCode(wscNormalClosure);
            DoDisconnect(nullptr, wscNormalClosure, true);
            return;
        case detail::TwynHixie76Reader::hrTooBig:
            SetCloseCode(wscMessageTooBig);
            DoDisconnect(detail::ReasonText(detail::TwynWSReason::TooBig), wscMessageTooBig);
            return;
        case detail::TwynHixie76Reader::hrNone:
            break;
        }
    }
}

// The scanner's settings are copied on every read, so a changed mode, marker or limit applies from
// the next chunk on. Bytes of an unfinished message stay in the scanner between calls.
void TwynWSConnection_Indy::ReadRawTCP() {
    FReadChunk.clear();
    ReadBytes(FReadChunk, -1);
    FScanner.Mode = TCPEndOfFrameScanBuffer();
    FScanner.EndOfFrame = TCPEndOfFrame();
    FScanner.MaxMessageSize = MaxMessageSize;
    std::vector<TBytes> messages;
    const bool ok = FScanner.Feed(FReadChunk.data(), FReadChunk.size(), messages);
    // Messages completed before an oversized one are still delivered, and only then is the
    // connection dropped. Each stream lives just for its event, so a handler must copy what it
    // wants to keep. If a handler disconnects, the remaining messages are discarded.
    for (auto& message : messages) {
        TBytesStream stream(std::move(message));
        DoBinaryEvent(&stream);
        if (Disconnected()) return;
    }
    if (!ok) {
        SetCloseCode(wscMessageTooBig);
        DoDisconnect(detail::ReasonText(detail::TwynWSReason::TooBig), wscMessageTooBig);
    }
}

// --- Writing

void TwynWSConnection_Indy::WriteRaw(const uint8_t* aData, size_t aCount) {
    // The whole write happens inside the main lock, so bytes from two threads do not mix. WriteSSE
    // already holds the lock when it calls this, so the lock must allow its holder to take it
    // again.
    TwynConnectionLock hold(*this);
    try {
        WriteCollected([&] { WriteBytes(TBytes(aData, aData + aCount)); });
    } catch (const EIdSocketError& e) {
        // With one of these three codes the connection counts as gone; other socket errors leave
        // its state alone. Every Exception leaves as a TwynWSException, the type Close catches,
        // and one that already has that type passes unchanged so that its message is not wrapped
        // twice.
        if (e.LastError() == 10052 || e.LastError() == 10053 || e.LastError() == 10054) SetDisconnected(true);
        throw TwynWSException(Format("Error writing message %s.", {e.Message()}));
    } catch (const TwynWSException&) {
        throw;
    } catch (const Exception& e) {
        throw TwynWSException(Format("Error writing message %s.", {e.Message()}));
    }
}

void TwynWSConnection_Indy::WriteSSE(const std::vector<std::string>& aLines) {
    // Held from the test of FSSEHeadSent until it is set, so two threads writing the first events
    // cannot both send the head.
    TwynConnectionLock hold(*this);
    std::string out;
    // The head opens the one response the events belong to: it goes out once (on an HTTP/2 stream
    // it went as the stream's HEADERS).
    if (!FSSEHeadSent && !StreamBound()) {
        out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
              "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n";
        for (const auto& line : SSEHeadLines) {
            CheckHeaderValue(line);
            out += line + "\r\n";
        }
        // The empty line ends the head. Head and first event go out in one write.
        out += "\r\n";
    }
    for (const auto& line : aLines)
        out += line + "\r\n";
    // The empty line dispatches the event.
    out += "\r\n";
    WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    // Set only after the write returned, so a head whose write threw does not count as sent.
    FSSEHeadSent = true;
}

void TwynWSConnection_Indy::Close(int32_t aCloseCode, const std::string& aReason) {
    if (Transport() == trpSSE) {
        // Checked outside the try block, so bad arguments reach the caller as an exception before
        // anything is sent.
        detail::CheckCloseArguments(aCloseCode, aReason);
        // The page learns the code and the reason from the event; the end of the stream follows.
        if (Enabled() && !Disconnected()) {
            // Code 1000 with the reason "bye" gives the lines "event: close" and "data: 1000 bye".
            // The event name has to be put in front because SSEDataLines makes data lines only.
            std::vector<std::string> event = detail::SSEDataLines(std::to_string(aCloseCode) + " " + aReason);
            event.insert(event.begin(), "event: close");
            try {
                WriteSSE(event);
            } catch (const TwynWSException&) {
                // A stream that cannot be written is dropped all the same.
            }
        }
    }
    TwynWSConnection_Base_Indy::Close(aCloseCode, aReason);
}

void TwynWSConnection_Indy::WriteSSERetry(int32_t aMilliseconds) {
    // The retry field tells the browser how long to wait before it connects again. A negative
    // value is raised to 0.
    WriteSSE({"retry: " + std::to_string(std::max<int32_t>(aMilliseconds, 0))});
}

// "Hi" goes out as 00 48 69 FF and a close as FF 00. Other opcodes have no form here and write
// nothing. The text must be valid UTF-8, since a byte FF inside it would end the message early.
void TwynWSConnection_Indy::WriteHixieFrame(const std::string& aText, TOpcode aOpCode) {
    TBytes out;
    if (aOpCode == opText) {
        out.reserve(aText.size() + 2);
        out.push_back(0x00);
        out.insert(out.end(), aText.begin(), aText.end());
        out.push_back(0xFF);
    } else if (aOpCode == opClose) {
        out = {0xFF, 0x00};
    } else {
        return;
    }
    WriteRaw(out.data(), out.size());
    if (aOpCode == opText) DoLogSentText(opText, aText);
}

void TwynWSConnection_Indy::ReleaseBuffers() {
    // Taken so that no writer is at work while the buffers go. Messages received in part are lost,
    // so this belongs after the last read.
    TwynConnectionLock hold(*this);
    FScanner.Release();
    FHixie.Reset();
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity.
    TBytes().swap(FReadChunk);
    TwynWSConnection_Base_Indy::ReleaseBuffers();
}

void TwynWSConnection_Indy::DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
    // Data for a connection that is not enabled is dropped without an error. The size and
    // streaming arguments matter to the base class only; the other transports send the text as one
    // piece.
    if (!Enabled()) return;
    if (Transport() == trpTCP) {
        WriteRaw(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
        DoLogSentText(opText, aText);
    } else if (Transport() == trpSSE) {
        WriteSSE(detail::SSEDataLines(aText));
        DoLogSentText(opText, aText);
    } else if (IsHixie(*this)) {
        // WriteHixieFrame logs the text itself, so unlike the branches above nothing is logged
        // here.
        WriteHixieFrame(aText, opText);
    } else {
        TwynWSConnection_Base_Indy::DoWriteData(aText, aSize, aStreaming);
    }
}

void TwynWSConnection_Indy::DoWriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming,
                                        bool aCompressed) {
    if (!Enabled()) return;
    if (Transport() == trpTCP) {
        // A null stream counts as no bytes.
        const TBytes bytes = aStream ? aStream->ToBytes() : TBytes();
        WriteRaw(bytes.data(), bytes.size());
        DoLogSentStream(opBinary, bytes.data(), bytes.size());
    } else if (Transport() == trpSSE) {
        // The browser's event stream carries text only: the bytes travel as Base64.
        const TBytes bytes = aStream ? aStream->ToBytes() : TBytes();
        // The event name lets the page tell these events from text events and decode the data.
        WriteSSE({"event: binary", "data: " + TIdEncoderMIME::EncodeBytes(bytes)});
        DoLogSentStream(opBinary, bytes.data(), bytes.size());
    } else if (IsHixie(*this)) {
        // Hixie-76 carries no binary messages.
    } else {
        TwynWSConnection_Base_Indy::DoWriteData(aStream, aSize, aStreaming, aCompressed);
    }
}

// The transports without WebSocket frames skip the direct base class and call the one above it,
// then send the ping in their own form: bare bytes, an event named Ping, or an HTTP/2 ping. For
// Hixie-76 nothing is written.
void TwynWSConnection_Indy::DoPing(const std::string& aText) {
    if (Transport() == trpTCP) {
        TwynWSConnection::DoPing(aText);
        WriteRaw(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
    } else if (Transport() == trpSSE) {
        TwynWSConnection::DoPing(aText);
        std::vector<std::string> event = detail::SSEDataLines(aText);
        event.insert(event.begin(), "event: Ping");
        WriteSSE(event);
    } else if (IsHixie(*this)) {
        TwynWSConnection::DoPing(aText);
    } else if (Transport() == trpHTTP2) {
        TwynWSConnection::DoPing(aText);
        WriteHTTP2Ping(aText);
    } else {
        TwynWSConnection_Base_Indy::DoPing(aText);
    }
}

void TwynWSConnection_Indy::SendCloseNotice(int32_t aCloseCode) {
    if (IsHixie(*this)) {
        // The flag and the emptied buffer stop the read loops from handling further input. The
        // closing frame can still go out afterwards because WriteHixieFrame does not test the
        // flag. This frame has no room for a close code, so aCloseCode is not used.
        SetDisconnected(true);
        ClearInputBuffer();
        if (HasSocket() && !FHixieCloseSent.exchange(true)) WriteHixieFrame({}, opClose);
        return;
    }
    TwynWSConnection_Base_Indy::SendCloseNotice(aCloseCode);
}

// --- HTTP/1.1 answers

void TwynWSConnection_Indy::WriteHTTPLines(const std::vector<std::string>& aLines, TStream* aBody) {
    // The lines must include the empty one that ends the head; callers add it last. Without a
    // handler the answer is dropped silently.
    TIdIOHandler* handler = Handler();
    if (handler == nullptr) return;
    // HTTP/1.1 text among HTTP/2 frames would break the framing for every stream on the
    // connection.
    if (SpeaksHTTP2()) throw TwynWSException("HTTP/1.1 answers cannot be sent on an HTTP/2 connection.");
    TwynConnectionLock hold(*this);
    // Head and body are written as one collected unit, under the lock taken above, so that no
    // other writer gets in between.
    WriteCollected([&] {
        for (const auto& line : aLines)
            WriteLn(line);
        if (aBody != nullptr) {
            const TBytes body = aBody->ToBytes();
            if (!body.empty()) WriteBytes(body);
        }
    });
}

void TwynWSConnection_Indy::WriteHTTPResponse(std::unique_ptr<TStream> aStream,
                                              const std::string& aContentType, int32_t aStreamIdentifier,
                                              const TStringList* aHeaders) {
    // Checked before the protocol is chosen, so the rule holds for both. The stream identifier
    // matters on HTTP/2 only. A null body sends just the head on HTTP/1.1, and the body is freed
    // when this returns.
    CheckHeaderValue(aContentType);
    CheckHeaderValue(FAltSvc);
    if (SpeaksHTTP2()) {
        WriteHTTP2Response200(aStream.get(), aContentType, aStreamIdentifier, aHeaders);
        return;
    }
    std::vector<std::string> lines{"HTTP/1.1 200 OK", "Cache-Control: no-cache",
                                   "Content-Type: " + aContentType};
    if (!FAltSvc.empty()) lines.push_back("Alt-Svc: " + FAltSvc);
    AddHeaderLines(lines, aHeaders);
    lines.push_back(kServerLine);
    lines.push_back({});
    WriteHTTPLines(lines, aStream.get());
}

void TwynWSConnection_Indy::WriteHTTPStatus(int32_t aCode, const std::string& aText,
                                            const TStringList* aHeaders) {
    CheckHeaderValue(aText);
    // Stream 0: the stream of the request being answered.
    if (SpeaksHTTP2()) return WriteHTTP2Status(aCode, aText, 0);
    // Code 404 with the text "Not Found" gives "HTTP/1.1 404 Not Found".
    std::vector<std::string> lines{Format("HTTP/1.1 %d %s", {aCode, aText})};
    AddHeaderLines(lines, aHeaders);
    lines.push_back({});
    WriteHTTPLines(lines, nullptr);
}

void TwynWSConnection_Indy::WriteHTTPRedirect(const std::string& aURL, const TStringList* aHeaders) {
    // The address is put into the Location line as it stands, without encoding, so a line break in
    // it has to be refused.
    CheckHeaderValue(aURL);
    if (SpeaksHTTP2()) return WriteHTTP2Redirect(aURL, aHeaders, 0);
    std::vector<std::string> lines{"HTTP/1.1 302 Moved Temporarily", "Connection: close",
                                   "Location: " + aURL};
    AddHeaderLines(lines, aHeaders);
    lines.push_back(kServerLine);
    lines.push_back({});
    WriteHTTPLines(lines, nullptr);
}

// --- Dropping the socket

void TwynWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
    if (StreamBound()) {
        // Its stream is reset unless it has ended; the HTTP/2 connection lives on.
        for (auto level : {qmLevel2, qmLevel1, qmLevel0})
            if (TwynQueueList* queue = QueueLevel(level)) queue->FreeObjects();
        // Marked first, so that the connection already counts as disconnected while its stream is
        // being ended.
        SetDisconnected(true);
        EndRFC8441Stream(true);
        return;
    }
    if (GetTCPConnection() == nullptr) return;
    try {
        // The queued items go from the last level down, before being disconnected empties the rest.
        for (auto level : {qmLevel2, qmLevel1, qmLevel0})
            if (TwynQueueList* queue = QueueLevel(level)) queue->FreeObjects();
        SetDisconnected(true);
        if (auto* client = dynamic_cast<TwynIdTCPClient*>(GetTCPConnection())) {
            // A client's disconnect waits for its read thread, whose handlers take the main lock: the
            // thread is stopped while that lock is not held, or each would wait for the other. A writer
            // stalled inside the lock (the read thread's own echo among them) is woken first.
            EnterCSWakingWriter();
            // The lock was taken only to be sure that no writer is stalled inside it. It is given
            // back before the wait for the read thread.
            DoLeaveCS();
            client->StopReadThread();
        }
        // A writer may be inside its buffer: the main lock waits for it, unless it is stalled. The
        // socket is let go under the same lock by the connection's own thread once it sees the close,
        // and freed with its context right after: so it is read, and closed, with the lock held.
        EnterCSWakingWriter();
        // Adopts the lock that EnterCSWakingWriter has just taken, so it is released on every way
        // out, the early return and exceptions included.
        TwynConnectionLock hold(*this, TwynLockAdopt{});
        // Looked up again, because the test at the top was made without the lock and the
        // connection may have been unbound since.
        TIdTCPConnection* tcp = GetTCPConnection();
        TIdIOHandler* handler = tcp ? tcp->IOHandler() : nullptr;
        if (handler == nullptr) return;
        // Unsent bytes are thrown away so that closing does not try to send them to a peer that
        // may not be reading.
        handler->WriteBufferCancel();
        handler->InputBuffer().Clear();
        // If the caller wants to be told and the handler is already closed, only the status event
        // is raised. In the other cases the socket is really disconnected.
        if (!aCallOnDisconnectIfClosed || handler->Opened())
            tcp->Disconnect(false);
        else if (tcp->OnStatus)
            tcp->OnStatus(tcp, hsDisconnected, IdStatusText(hsDisconnected));
    } catch (const EIdSilentException&) {
        // Silent exceptions are swallowed unless the owner asked for them; other types leave this
        // method in any case.
        if (RaiseDisconnectExceptions) throw;
    }
}

void TwynWSConnection_Indy::AbortSocket() {
    // Without the main lock (a stalled writer may hold it), so the owner's DetachSocket is what keeps
    // the TCP connection here: it is freed only after that.
    std::lock_guard<std::mutex> held(FSocketLock);
    TIdTCPConnection* tcp = GetTCPConnection();
    TIdIOHandlerSocket* socket = tcp ? tcp->Socket() : nullptr;
    TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
    // A shutdown, not a close: the handle stays allocated for the writer that is still using it,
    // and its blocked send comes back with an error.
    if (binding != nullptr && binding->HandleAllocated()) binding->ShutdownSocket();
}

void TwynWSConnection_Indy::WakeStalledWriter() {
    // Unlike EnterCSWakingWriter, this returns without holding the main lock in either case.
    if (!DoTryEnterCS(kStalledWriterGraceMS)) {
        AbortSocket();
        return;
    }
    // Taken only to see that no writer is stalled inside it: let go at once.
    TwynConnectionLock hold(*this, TwynLockAdopt{});
}

// Returns with the main lock held, so the caller must adopt it or call DoLeaveCS. A writer that
// finishes within 40 ms is left alone; one still busy after 100 ms has its socket shut down, which
// makes its send fail and frees the lock for the second wait.
void TwynWSConnection_Indy::EnterCSWakingWriter() {
    if (DoTryEnterCS(kStalledWriterGraceMS)) return;
    AbortSocket();
    DoEnterCS();
}

void TwynWSConnection_Indy::WriteCloseFrame(int32_t aCloseCode, const std::string& aReason) {
    if (CloseSent()) return;
    // Waits at most the grace time for a writer before waking it, so a stalled send cannot keep
    // the close from going ahead.
    EnterCSWakingWriter();
    TwynConnectionLock hold(*this, TwynLockAdopt{});
    // Without a send time-out of its own, or with a longer one (a server's write time-out), a peer that
    // does not read would hold the close frame's send for that long: it gets CloseTimeout, and the
    // socket's own setting comes back afterwards.
    TIdTCPConnection* tcp = GetTCPConnection();
    TIdIOHandlerSocket* socket = tcp ? tcp->Socket() : nullptr;
    TIdSocketHandle* binding = socket ? socket->Binding() : nullptr;
    // Without an allocated handle this is -1, and the time-out steps below are skipped.
    const int fd = binding != nullptr && binding->HandleAllocated() ? int(binding->Handle()) : -1;
    timeval before{};
    socklen_t length = sizeof before;
    // True only if the limit was really changed, so restore touches nothing else. With a
    // CloseTimeout of 2000, no limit (0) or 30 s (30000) is replaced, while 1 s (1000) is already
    // shorter and stays. Setting the new limit comes last because it is the one step that changes
    // the socket.
    const bool bound = fd >= 0 && CloseTimeout > 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &before, &length) == 0 &&
                       ((before.tv_sec == 0 && before.tv_usec == 0) ||
                        int64_t(before.tv_sec) * 1000 + before.tv_usec / 1000 > CloseTimeout) &&
                       detail::SetSendTimeout(fd, CloseTimeout);
    // Runs on the normal and on the throwing path, so later writes get the socket's own limit
    // back.
    auto restore = [&] {
        if (bound) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &before, sizeof before);
    };
    try {
        TwynWSConnection_Base_Indy::WriteCloseFrame(aCloseCode, aReason);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    // A reader asleep until its peer speaks now has a close deadline to keep.
    if (binding != nullptr) binding->WakeReaders();
}

// --- Frame logging

void TwynWSConnection_Indy::DoBeforeWrite() {
    // From here to DoAfterWrite, LogSentData leaves out the raw bytes if the log has UnMaskFrames
    // set. DoLogSentText records the readable text instead, so a message is not logged a second
    // time in its wire form.
    TIdIOHandler* handler = Handler();
    if (auto* log = handler ? dynamic_cast<TwynWSIdLogFileClient*>(handler->Intercept()) : nullptr)
        log->FSentData = false;
}

void TwynWSConnection_Indy::DoAfterWrite() {
    // Raw bytes are logged again from here on, so data sent outside a write buffer still appears
    // in the log.
    TIdIOHandler* handler = Handler();
    if (auto* log = handler ? dynamic_cast<TwynWSIdLogFileClient*>(handler->Intercept()) : nullptr)
        log->FSentData = true;
}

void TwynWSConnection_Indy::DoLogSentText(TOpcode aOpCode, const std::string& aText) {
    // Without a log that could record it, nothing here reads the TCP connection: no lock either.
    if (!TwynWSIdLogFileClient::AnyLives()) return;
    // A writer on another thread than the connection's own logs after its write has let go of the main
    // lock; its owner may free the TCP connection meanwhile, which it lets go of only under that lock.
    TwynConnectionLock hold(*this);
    TIdIOHandler* handler = Handler();
    auto* log = handler ? dynamic_cast<TwynWSIdLogFileClient*>(handler->Intercept()) : nullptr;
    if (log != nullptr && log->UnMaskFrames && log->Active())
        log->LogSendDecodedString(Format("[%s] %s", {detail::OpcodeName(aOpCode), aText}));
}

void TwynWSConnection_Indy::DoLogSentStream(TOpcode aOpCode, const uint8_t* aData, size_t aCount) {
    if (!TwynWSIdLogFileClient::AnyLives()) return; // as in DoLogSentText
    // DoLogSentText takes the same lock again, so this too relies on its holder being able to
    // re-enter it.
    TwynConnectionLock hold(*this);
    TIdIOHandler* handler = Handler();
    auto* log = handler ? dynamic_cast<TwynWSIdLogFileClient*>(handler->Intercept()) : nullptr;
    // The text copy is made only for a log that records it.
    if (log != nullptr && log->UnMaskFrames && log->Active())
        DoLogSentText(aOpCode, std::string(reinterpret_cast<const char*>(aData), aCount));
}

void TwynWSConnection_Indy::DoLogRecvMessage(TOpcode aOpCode, const uint8_t* aData, size_t aCount) {
    // Received messages are looked for in the server's log type, sent ones in the client's. With
    // another kind of intercept, or none, nothing is recorded.
    TIdIOHandler* handler = Handler();
    auto* log = handler ? dynamic_cast<TwynWSIdLogFileServerConnection*>(handler->Intercept()) : nullptr;
    if (log != nullptr && log->UnMaskFrames && log->Active())
        log->LogRecvDecodedString(
            Format("[%s] %s",
                   {detail::OpcodeName(aOpCode), std::string(reinterpret_cast<const char*>(aData), aCount)}));
}

// --- Hixie-76 handshake

namespace {

// The key's digits as one number divided by its spaces, as 8 hex digits.
std::string Hixie76KeyPart(const std::string& aKey) {
    // For "1a2 8 " the digits form 128 and there are 2 spaces, so the result is 64, written as
    // "00000040". Other characters are skipped.
    uint64_t number = 0;
    uint32_t spaces = 0;
    for (char c : aKey) {
        if (c >= '0' && c <= '9') {
            // The limit is tested after each digit, so the 64-bit number cannot overflow however
            // long the key is.
            number = number * 10 + uint64_t(c - '0');
            // The number is 32 bits wide in the handshake; more digits are a forged key.
            if (number > 0xFFFFFFFFull) throw TwynWSException("Error decoding sec-webSocket-key.");
        } else if (c == ' ') {
            ++spaces;
        }
    }
    // Also keeps the division below from dividing by zero.
    if (spaces == 0) throw TwynWSException("Error decoding sec-webSocket-key.");
    return IntToHex(number / spaces, 8);
}

} // namespace

// The two key numbers give 8 hex digits each, which is 4 bytes each with the highest first, and
// the third key follows as hex. The MD5 hash over these bytes is the 16-byte answer. A malformed
// key throws before anything is hashed.
TBytes ComputeHixie76Response(const std::string& aKey1, const std::string& aKey2,
                              const std::string& aKey3Hex) {
    return HexToBytes(MD5HexOfHex(Hixie76KeyPart(aKey1) + Hixie76KeyPart(aKey2) + aKey3Hex));
}

} // namespace wyn
