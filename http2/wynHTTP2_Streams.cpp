/*
 * Applies the HTTP/2 rules that concern single streams: it checks decoded header blocks, moves
 * each stream through its states as frames pass, and sends queued DATA as far as flow control
 * allows. On the stream list, AddFrame finds or creates the record, runs Transition and only then
 * stores the frame, so a frame its state forbids is not kept. In the send queue, new frames,
 * window updates and a changed initial window all take one path: adjust the numbers, let MakeReady
 * put streams in line, then Flush. The queue's maps, windows and counters change under its lock,
 * which nested calls take again, so it must be re-entrant.
 */
#include "http2/wynHTTP2_Streams.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace wyn {

using namespace detail;

// ---------------------------------------------------------------------------------------------------
// Header-block validation

namespace detail {

namespace {
[[noreturn]] void RaisePseudoValueInvalid(const std::string& aName, const std::string& aValue) {
    RaiseH2Error(h2ePseudoValueInvalid, "PSEUDO-HEADER " + aName + " value \"" + aValue + "\" is invalid.");
}
} // namespace

namespace {
// Blanks and control characters at either end, as Trim removes them, without a copy.
std::string_view TrimView(std::string_view s) {
    // The cast matters: with a signed char, octets from 0x80 up would compare below the blank and
    // be trimmed off UTF-8 text.
    while (!s.empty() && uint8_t(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && uint8_t(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}
} // namespace

// Makes one pass over the "name=value" lines for the rules each line can break by itself, then
// judges the set of pseudo-headers as a whole. The first broken rule raises, so the order of the
// checks decides which error is reported. Returning normally means the block passed; the list is
// not changed.
void ValidateHeaderBlock(Th2FrameRole aRole, const TStrings& aHeaders, bool aTrailers) {
    bool regularSeen = false;
    // The pseudo-fields are few: their names are kept as views into the lines, read in place.
    std::vector<std::string_view> pseudo;
    pseudo.reserve(8);
    // These views and those in pseudo point into the lines, so the lines must stay put until the
    // function returns.
    std::string_view method, path, protocol;
    bool hasProtocol = false;
    bool hasHost = false;
    const auto* list = dynamic_cast<const TStringList*>(&aHeaders);
    std::vector<std::string> copies; // another kind of list: the lines' copies stay alive for the views
    if (!list) {
        copies.reserve(size_t(aHeaders.Count()));
        for (int i = 0; i < aHeaders.Count(); ++i)
            copies.push_back(aHeaders.Get(i));
    }
    for (int i = 0; i < aHeaders.Count(); ++i) {
        const std::string_view line =
            list ? std::string_view(list->ItemText(i)) : std::string_view(copies[size_t(i)]);
        if (line.empty()) continue;
        bool isPseudo = line[0] == ':';
        if (isPseudo && aTrailers) RaiseH2Error(h2eTrailersPseudo);
        if (isPseudo && regularSeen) RaiseH2Error(h2ePseudoAfterRegular);
        // Only the first '=' separates: ":path=/a?x=1" gives the name ":path" and the value
        // "/a?x=1". A line without '=' is all name with an empty value.
        size_t eq = line.find('=');
        const std::string_view name = TrimView(line.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : TrimView(line.substr(eq + 1));
        if (!isPseudo) {
            // From here on a pseudo-header raises, since HTTP/2 wants them all before the regular
            // fields.
            regularSeen = true;
            // Connection-specific fields have no meaning in HTTP/2.
            if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
                name == "transfer-encoding" || name == "upgrade")
                RaiseH2Error(h2eConnectionHeader);
            if (name == "host") hasHost = true;
        }
        // Covers pseudo-headers too, so ":Path" fails here and not as an unknown name. It also
        // catches "Connection", which the lower-case comparisons above let through.
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            RaiseH2Error(h2eUppercaseName);
        if (isPseudo) {
            // A pseudo-header with none of the names below stays valid at this point; the last
            // loop of the function rejects it by name.
            bool valid = true;
            if (name == ":method") {
                Th2Methods m;
                valid = TryMethodOf(value, m);
                method = value;
            } else if (name == ":path") {
                // An origin-form path, or "*" (OPTIONS of the whole server).
                valid = !value.empty() && (value[0] == '/' || value == "*");
                path = value;
            } else if (name == ":scheme" || name == ":authority") {
                valid = !value.empty();
            } else if (name == ":protocol") {
                hasProtocol = true;
                protocol = value;
            } else if (name == ":status") {
                int32_t status = 0;
                valid = TryStrToInt(value, status);
            }
            if (!valid) RaisePseudoValueInvalid(std::string(name), std::string(value));
            pseudo.push_back(name);
        } else if (name == "te" && value != "trailers") {
            // "trailers" is the one value HTTP/2 lets a TE field carry.
            RaiseH2Error(h2eTEHeader);
        }
    }
    // Trailers hold no pseudo-headers at this point, so nothing is left to require or to count.
    if (aTrailers) return;
    // Only an extended CONNECT names a protocol; "*" is only the target of OPTIONS.
    if (aRole == h2frServerRead && hasProtocol && method != "CONNECT")
        RaisePseudoValueInvalid(":protocol", std::string(protocol));
    // A block with ":path=*" and no :method also ends here, because method is then empty, before
    // the search for missing names.
    if (path == "*" && method != "OPTIONS") RaisePseudoValueInvalid(":path", std::string(path));
    // Both the binary search in has and the search for equal neighbours below rely on this order.
    // Only the views are sorted, not the caller's lines.
    std::sort(pseudo.begin(), pseudo.end());
    auto has = [&](const char* n) {
        return std::binary_search(pseudo.begin(), pseudo.end(), std::string_view(n));
    };
    static const char* const kResponse[] = {":status"};
    static const char* const kRequest[] = {":method", ":scheme", ":path", ":authority"};
    const char* const* required = nullptr;
    size_t requiredCount = 0;
    if (aRole == h2frClientRead) {
        required = kResponse;
        requiredCount = 1;
    } else if (aRole == h2frServerRead) {
        required = kRequest;
        requiredCount = 4;
    }
    for (size_t i = 0; i < requiredCount; ++i)
        // A request may name its authority in a Host field instead (RFC 9113 8.3.1).
        if (!has(required[i]) && !(hasHost && std::string_view(required[i]) == ":authority"))
            RaiseH2Error(h2ePseudoMissing, std::string("PSEUDO-HEADER ") + required[i] + " not found.");
    // Runs after the search for missing names: a request with :path twice and no :method is
    // reported as missing :method, not as a duplicate.
    if (std::adjacent_find(pseudo.begin(), pseudo.end()) != pseudo.end()) RaiseH2Error(h2ePseudoDuplicated);
    // What is left must be one of the required names. A request that carries :status, for
    // instance, passes the checks above and fails here.
    for (const std::string_view n : pseudo) {
        // An extended CONNECT (WebSocket over an HTTP/2 stream) names its protocol in a request.
        if (aRole == h2frServerRead && n == ":protocol") continue;
        if (std::none_of(required, required + requiredCount, [&](const char* r) { return n == r; }))
            RaiseH2Error(h2ePseudoUnknown);
    }
}

// Changes only a list read by a server, and only when :method is not already first, which is why
// the search starts at 1. The rfind with position 0 is a prefix test, so ":method=" elsewhere in a
// line does not count.
void PutMethodFirst(Th2FrameRole aRole, TStrings& aHeaders) {
    if (aRole != h2frServerRead) return;
    for (int i = 1; i < aHeaders.Count(); ++i)
        if (aHeaders.Get(i).rfind(":method=", 0) == 0) {
            aHeaders.Move(i, 0);
            return;
        }
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Stream records

TwynHTTP2_StreamResponse::TwynHTTP2_StreamResponse(int32_t aStreamIdentifier)
    : FStreamIdentifier(aStreamIdentifier) {
    SetID(std::to_string(aStreamIdentifier));
}

TwynHTTP2_StreamResponse::~TwynHTTP2_StreamResponse() = default;

// Creates the request on first use, so the reference is valid even for a stream that was never
// given one; the record keeps ownership.
TwynHTTP2Request& TwynHTTP2_StreamResponse::Request() {
    if (!FRequest) FRequest.reset(new TwynHTTP2Request);
    return *FRequest;
}

void TwynHTTP2_StreamResponse::SetFrame_Headers(const TwynHTTP2_Frame_Headers& aFrame) {
    FFrameHeaders.reset(new TwynHTTP2_Frame_Headers(aFrame));
}

// Each call replaces the copy kept before. The callbacks are cleared so that the record's copy
// cannot set off the queueing or writing bound to the original frame.
void TwynHTTP2_StreamResponse::SetFrame_Data(const TwynHTTP2_Frame_Data& aFrame) {
    FFrameData.reset(new TwynHTTP2_Frame_Data(aFrame));
    FFrameData->OnQueueData = nullptr;
    FFrameData->OnWriteBytes = nullptr;
}

void TwynHTTP2_StreamResponse::SetFrame_PushPromise(const TwynHTTP2_Frame_PushPromise& aFrame) {
    FFramePushPromise.reset(new TwynHTTP2_Frame_PushPromise(aFrame));
}

// The cast is unchecked: the list must hold nothing but TwynHTTP2_StreamResponse items.
TwynHTTP2_StreamResponse* TwynHTTP2_StreamResponses::GetStream(int32_t aStreamIdentifier) {
    return static_cast<TwynHTTP2_StreamResponse*>(Find(aStreamIdentifier));
}

bool TwynHTTP2_StreamResponses::DeleteStream(int32_t aStreamIdentifier) {
    return Remove(aStreamIdentifier);
}

// An existing record is returned as it is, with its state and request untouched; aRequest is then
// ignored.
TwynHTTP2_StreamResponse* TwynHTTP2_StreamResponses::AddRequest(int32_t aStreamIdentifier,
                                                                const TwynHTTP2Request& aRequest) {
    if (auto* s = GetStream(aStreamIdentifier)) return s;
    auto* s = new TwynHTTP2_StreamResponse(aStreamIdentifier);
    s->StreamState = h2ssOpen;
    s->Request().Assign(&aRequest);
    AddItem(s);
    return s;
}

// Counts open and half-closed streams, the ones HTTP/2 holds against the concurrency limit; idle,
// reserved and closed ones are left out. The list stays locked during the count.
int TwynHTTP2_StreamResponses::ConcurrentStreams() {
    TwynThreadListLock lock(*this);
    int n = 0;
    for (void* e : lock.Items()) {
        auto* s = static_cast<TwynHTTP2_StreamResponse*>(ItemOf(e));
        if (s->StreamState == h2ssOpen || s->StreamState == h2ssHalfClosedLocal ||
            s->StreamState == h2ssHalfClosedRemote)
            ++n;
    }
    return n;
}

namespace {

// Moves the stream to the state that follows the frame, or raises when the state forbids it.
// END_STREAM is read as the end of the remote side: HEADERS with it takes an idle stream straight
// to half-closed (remote), and a later RST_STREAM closes it. A raise leaves the state and both end
// flags as they were.
void Transition(TwynHTTP2_StreamResponse& s, const TwynHTTP2_Frame_Base& f) {
    Th2FrameType type = f.FrameType();
    bool endStream = (type == h2ftDATA && static_cast<const TwynHTTP2_Frame_Data&>(f).EndStream) ||
                     (type == h2ftHEADERS && static_cast<const TwynHTTP2_Frame_Headers&>(f).EndStream);
    // These two frame types are accepted in the reserved and half-closed (remote) states without
    // changing them.
    bool keep = type == h2ftPRIORITY || type == h2ftWINDOW_UPDATE;
    switch (s.StreamState) {
    case h2ssIdle:
        if (type == h2ftHEADERS)
            s.StreamState = endStream ? h2ssHalfClosedRemote : h2ssOpen;
        else if (type == h2ftPUSH_PROMISE)
            s.StreamState = h2ssReservedRemote;
        else if (type != h2ftPRIORITY)
            RaiseH2Error(h2eIdleStream);
        break;
    case h2ssReservedLocal:
        if (type == h2ftRST_STREAM)
            s.StreamState = h2ssClosed;
        else if (!keep)
            RaiseH2Error(h2eReservedLocalStream);
        break;
    case h2ssReservedRemote:
        // A promised stream is one-way, so its HEADERS leave the local side closed at once; with
        // END_STREAM nothing remains open.
        if (type == h2ftHEADERS)
            s.StreamState = endStream ? h2ssClosed : h2ssHalfClosedLocal;
        else if (type == h2ftRST_STREAM)
            s.StreamState = h2ssClosed;
        else if (!keep)
            RaiseH2Error(h2eReservedRemoteStream);
        break;
    case h2ssOpen:
        if (endStream)
            s.StreamState = h2ssHalfClosedRemote;
        else if (type == h2ftRST_STREAM)
            s.StreamState = h2ssClosed;
        break;
    case h2ssHalfClosedLocal:
        if (endStream || type == h2ftRST_STREAM) s.StreamState = h2ssClosed;
        break;
    case h2ssHalfClosedRemote:
        // CONTINUATION must pass here: HEADERS with END_STREAM has already moved the stream to
        // this state while the rest of its header block may still follow.
        if (type == h2ftRST_STREAM)
            s.StreamState = h2ssClosed;
        else if (!keep && type != h2ftCONTINUATION)
            RaiseH2Error(h2eHalfClosedRemoteStream);
        break;
    case h2ssClosed:
        if (type != h2ftPRIORITY) RaiseH2Error(h2eClosedStream);
        break;
    }
    if (endStream) s.RemoteEnded = true;
    if (type == h2ftRST_STREAM) s.RemoteEnded = s.LocalEnded = true; // a reset ends both directions
}

bool Reading(Th2FrameRole r) {
    return r == h2frClientRead || r == h2frServerRead;
}

} // namespace

TwynHTTP2_StreamResponse* TwynHTTP2_StreamResponses::AddFrame(const TwynHTTP2_Frame_Base& aFrame,
                                                              Th2FrameRole aRole, int64_t aReceiveWindow) {
    int32_t id = aFrame.StreamIdentifier;
    // Identifier 0 means the connection itself, which has no stream record.
    if (id == 0) return nullptr;
    TwynHTTP2_StreamResponse* s = GetStream(id);
    if (!s) {
        s = new TwynHTTP2_StreamResponse(id);
        // Set only when the record is created; for a known stream aReceiveWindow has no effect.
        s->WindowSize = aReceiveWindow;
        AddItem(s);
    }
    Transition(*s, aFrame);

    Th2FrameType type = aFrame.FrameType();
    bool odd = (id & 1) != 0;
    if (type == h2ftPUSH_PROMISE) {
        // The frame carries the promised identifier: the peer's own parity (even for a server's push).
        if (Reading(aRole) == odd) RaiseH2Error(h2ePromisedParity);
    } else if (type == h2ftPRIORITY || type == h2ftRST_STREAM || type == h2ftCONTINUATION) {
    } else if ((type == h2ftDATA || type == h2ftHEADERS) && s->Frame_PushPromise()) {
    } else if (Reading(aRole) && !odd) {
        RaiseH2Error(h2eStreamEven);
    } else if (!Reading(aRole) && odd) {
        RaiseH2Error(h2eStreamOdd);
    }

    switch (type) {
    case h2ftDATA:
        s->SetFrame_Data(static_cast<const TwynHTTP2_Frame_Data&>(aFrame));
        break;
    case h2ftPUSH_PROMISE:
        s->SetFrame_PushPromise(static_cast<const TwynHTTP2_Frame_PushPromise&>(aFrame));
        break;
    case h2ftHEADERS: {
        const auto& h = static_cast<const TwynHTTP2_Frame_Headers&>(aFrame);
        // A second block is the message's trailers, which must end it; they are dropped, the message's
        // own fields are kept.
        if (s->Frame_Headers()) {
            // Raised with the stream's identifier and h2errRST_STREAM, so the error concerns this
            // stream.
            if (!h.EndStream) RaiseH2Error(h2eTrailersNotEnding, h2errRST_STREAM, id);
            break;
        }
        s->SetFrame_Headers(h);
        break;
    }
    // WINDOW_UPDATE moves our send window, which only the send queue keeps (it alone knows what went
    // out): a record here would only ever add increments and see a legal window overflow.
    default:
        break;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------
// Send queue

TwynHTTP2_Write_Data_Frame::~TwynHTTP2_Write_Data_Frame() = default;

namespace {
using THold = std::lock_guard<TwynCriticalSection>;

// The subtraction is unsigned, so the written count is capped first: length 10 with 4 written
// gives 6, and with 12 written gives 0 instead of a huge number.
size_t Unsent(const TwynHTTP2_Frame_Data& f) {
    const size_t length = f.Length();
    return length - std::min(length, f.Written());
}
} // namespace

TwynHTTP2_Write_Data_Frames::TwynHTTP2_Write_Data_Frames() {
    SetOwnObjects(true);
}

TwynHTTP2_Write_Data_Frames::~TwynHTTP2_Write_Data_Frames() = default;

// Finds the stream's send state or creates it with the current initial window. Takes no lock
// itself; callers hold it.
TwynHTTP2_Write_Data_Frames::TStreamSend& TwynHTTP2_Write_Data_Frames::Stream(int32_t aStreamIdentifier) {
    auto it = FStreams.find(aStreamIdentifier);
    if (it == FStreams.end()) {
        it = FStreams.emplace(aStreamIdentifier, TStreamSend{}).first;
        it->second.Window = FInitialWindowSize;
    }
    return it->second;
}

// Puts the stream at the end of the line if it can send now. The Ready flag keeps a waiting stream
// from being queued twice. With 5 octets unsent and a window of 0 it stays out until the window
// grows, but a frame with nothing left to send gets in even then. The caller holds the lock.
void TwynHTTP2_Write_Data_Frames::MakeReady(int32_t aStreamIdentifier, TStreamSend& aStream) {
    if (aStream.Ready || aStream.Frames.empty()) return;
    if (Unsent(*aStream.Frames.front()->Frame_Data) > 0 && aStream.Window <= 0) return;
    aStream.Ready = true;
    FReady.push_back(aStreamIdentifier);
}

// A stream the queue does not know reports the window it would start with.
int64_t TwynHTTP2_Write_Data_Frames::StreamWindowSize(int32_t aStreamIdentifier) const {
    THold hold(Lock());
    auto it = FStreams.find(aStreamIdentifier);
    return it == FStreams.end() ? FInitialWindowSize : it->second.Window;
}

int TwynHTTP2_Write_Data_Frames::Count() const {
    THold hold(Lock());
    return FCount;
}

int64_t TwynHTTP2_Write_Data_Frames::QueuedBytes() const {
    THold hold(Lock());
    return FQueuedBytes;
}

// True from the moment the ending frame is queued until it has gone out or the stream is closed;
// after that the stream is forgotten and the answer is false.
bool TwynHTTP2_Write_Data_Frames::EndQueued(int32_t aStreamIdentifier) const {
    THold hold(Lock());
    auto it = FStreams.find(aStreamIdentifier);
    return it != FStreams.end() && it->second.EndQueued;
}

int64_t TwynHTTP2_Write_Data_Frames::Turns() const {
    THold hold(Lock());
    return FTurns;
}

void TwynHTTP2_Write_Data_Frames::SetInitialWindowSize(int32_t Value) {
    THold hold(Lock());
    // A new initial window moves every open stream's window by the difference.
    int64_t delta = int64_t(Value) - FInitialWindowSize;
    // Stored even when no stream exists, since streams created later start from it. The difference
    // may be negative and so may a window: with 60000 of 65535 octets sent, a new value of 16384
    // turns 5535 into -43616, and the stream waits until updates lift it above 0.
    FInitialWindowSize = Value;
    for (auto& [id, st] : FStreams) {
        st.Window += delta;
        if (st.Window > kMaxWindowSize) RaiseH2Error(h2eStreamWindowOverflow);
        MakeReady(id, st);
    }
    // Must stay outside the loop: flushing can erase streams from the map being walked.
    Flush();
}

void TwynHTTP2_Write_Data_Frames::OpenStream(int32_t aStreamIdentifier) {
    THold hold(Lock());
    Stream(aStreamIdentifier);
}

// Drops the stream with its unsent frames and takes them out of both totals. An unknown stream is
// ignored, so closing twice does no harm.
void TwynHTTP2_Write_Data_Frames::CloseStream(int32_t aStreamIdentifier) {
    THold hold(Lock());
    auto it = FStreams.find(aStreamIdentifier);
    if (it == FStreams.end()) return;
    for (const auto& item : it->second.Frames)
        FQueuedBytes -= int64_t(item->Frame_Data->HeldUnsent());
    FCount -= int(it->second.Frames.size());
    // Its place in the ready line, if any, is passed over when reached.
    FStreams.erase(it);
}

void TwynHTTP2_Write_Data_Frames::AddFrame(const TwynHTTP2_Frame_Data& aFrame, int32_t aInitialWindowSize) {
    THold hold(Lock());
    // Comes before the stream is looked up, so that a stream created by this call starts with the
    // new window.
    if (aInitialWindowSize != FInitialWindowSize) SetInitialWindowSize(aInitialWindowSize);
    auto item = std::make_unique<TwynHTTP2_Write_Data_Frame>();
    item->Frame_Data.reset(new TwynHTTP2_Frame_Data(aFrame));
    // Only this callback is cleared; OnWriteBytes is left alone, unlike in the stream record's
    // copy, because this copy is the one that gets written.
    item->Frame_Data->OnQueueData = nullptr;
    item->SetID(std::to_string(aFrame.StreamIdentifier));
    TStreamSend& st = Stream(aFrame.StreamIdentifier);
    item->WindowSize = st.Window;
    FQueuedBytes += int64_t(item->Frame_Data->HeldUnsent());
    ++FCount;
    if (aFrame.EndStream) st.EndQueued = true;
    // The frame must be in the deque before MakeReady, which looks at the front one. Flush comes
    // last because it may erase the stream that st refers to.
    st.Frames.push_back(std::move(item));
    MakeReady(aFrame.StreamIdentifier, st);
    Flush();
}

void TwynHTTP2_Write_Data_Frames::WindowUpdate(int32_t aStreamIdentifier, int32_t aIncrement) {
    THold hold(Lock());
    if (aStreamIdentifier == 0) {
        // No MakeReady is needed here: streams held up by the connection's window kept their
        // places in the line, and the Flush below resumes with them.
        ConnectionWindowSize += aIncrement;
        if (ConnectionWindowSize > kMaxWindowSize) RaiseH2Error(h2eConnectionWindowOverflow);
    } else {
        auto it = FStreams.find(aStreamIdentifier);
        if (it == FStreams.end()) return; // a stream we no longer (or never) send on
        it->second.Window += aIncrement;
        if (it->second.Window > kMaxWindowSize)
            RaiseH2Error(h2eStreamWindowOverflow, h2errRST_STREAM, aStreamIdentifier);
        MakeReady(aStreamIdentifier, it->second);
    }
    Flush();
}

// Gives each stream at the front of the line one write, then sends it to the back, so a long body
// cannot hold up the others. With a connection window of 100, a stream window of 30 and 50 octets
// unsent, the frame may write 30; that leaves 70 and 0, and the stream stays out of line until its
// window is raised.
void TwynHTTP2_Write_Data_Frames::Flush() {
    THold hold(Lock());
    // Writing may call back into the queue (a handler feeding a reply): run once more instead of nesting.
    if (FFlushing) {
        FFlushAgain = true;
        return;
    }
    FFlushing = true;
    // Clears the flag on an exception as well; otherwise every later Flush would only ask for
    // another run and nothing more would be sent.
    struct TGuard {
        bool& F;
        ~TGuard() { F = false; }
    } guard{FFlushing};
    do {
        // Cleared before the line is worked through, so that a request made during a write leads
        // to another round.
        FFlushAgain = false;
        while (!FReady.empty()) {
            const int32_t id = FReady.front();
            auto it = FStreams.find(id);
            // Closed while it waited (or a place left over from before it was closed and opened again).
            if (it == FStreams.end() || !it->second.Ready || it->second.Frames.empty()) {
                FReady.pop_front();
                continue;
            }
            TStreamSend* st = &it->second;
            TwynHTTP2_Frame_Data& f = *st->Frames.front()->Frame_Data;
            const size_t remaining = Unsent(f);
            // Every stream in the line waits for the connection's window alike.
            if (remaining > 0 && ConnectionWindowSize <= 0) break;
            // Both the place and the flag go before the write, so that MakeReady can queue the
            // stream again afterwards.
            FReady.pop_front();
            st->Ready = false;
            ++FTurns;
            // An empty frame costs no window: an empty body still ends its stream.
            const bool held = !f.Source() || f.Source()->Held();
            const int64_t n =
                f.WriteData(remaining > 0 ? std::min<int64_t>(ConnectionWindowSize, st->Window) : 0);
            const bool failed = f.Failed();
            // Charged before the stream is looked up again: the octets used the connection's
            // window even if the stream is gone.
            ConnectionWindowSize -= n;
            if (held) FQueuedBytes -= n;
            it = FStreams.find(id); // the write may have closed the stream
            if (it == FStreams.end()) continue;
            st = &it->second;
            if (failed) {
                // Its source ran short of what the head promised: the stream is reset, not ended.
                CloseStream(id);
                // Called with the lock held and the stream already removed, so StreamWindowSize
                // and EndQueued answer as for an unknown stream.
                if (OnStreamFailed) OnStreamFailed(id);
                continue;
            }
            st->Window -= n;
            st->Frames.front()->WindowSize = st->Window;
            if (st->Frames.front()->Frame_Data->Complete()) {
                // Read before pop_front, which destroys the frame.
                const bool end = st->Frames.front()->Frame_Data->EndStream;
                st->Frames.pop_front();
                --FCount;
                if (end) {
                    // Forgetting the stream makes later WINDOW_UPDATE frames for it harmless, as
                    // WindowUpdate ignores unknown identifiers. The handler runs after that, still
                    // under the lock.
                    FStreams.erase(it);
                    if (OnStreamEnded) OnStreamEnded(id);
                    continue;
                }
            }
            // Behind the others now, if it can still send.
            MakeReady(id, *st);
        }
    } while (FFlushAgain);
}

} // namespace wyn
