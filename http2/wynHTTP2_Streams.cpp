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

void ValidateHeaderBlock(Th2FrameRole aRole, const TStrings& aHeaders) {
    bool regularSeen = false;
    std::vector<std::string> pseudo;
    std::string method, path, protocol;
    bool hasProtocol = false;
    for (int i = 0; i < aHeaders.Count(); ++i) {
        std::string line = aHeaders.Get(i);
        if (line.empty()) continue;
        bool isPseudo = line[0] == ':';
        if (isPseudo && regularSeen) RaiseH2Error(h2ePseudoAfterRegular);
        size_t eq = line.find('=');
        std::string name = Trim(std::string_view(line).substr(0, eq));
        std::string value =
            eq == std::string::npos ? std::string() : Trim(std::string_view(line).substr(eq + 1));
        if (!isPseudo) {
            regularSeen = true;
            // Connection-specific fields have no meaning in HTTP/2.
            if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
                name == "transfer-encoding" || name == "upgrade")
                RaiseH2Error(h2eConnectionHeader);
        }
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            RaiseH2Error(h2eUppercaseName);
        if (isPseudo) {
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
            if (!valid) RaisePseudoValueInvalid(name, value);
            pseudo.push_back(name);
        } else if (name == "te" && value != "trailers") {
            RaiseH2Error(h2eTEHeader);
        }
    }
    // Only an extended CONNECT names a protocol; "*" is only the target of OPTIONS.
    if (aRole == h2frServerRead && hasProtocol && method != "CONNECT")
        RaisePseudoValueInvalid(":protocol", protocol);
    if (path == "*" && method != "OPTIONS") RaisePseudoValueInvalid(":path", path);
    std::sort(pseudo.begin(), pseudo.end());
    auto has = [&](const char* n) {
        return std::binary_search(pseudo.begin(), pseudo.end(), std::string(n));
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
        if (!has(required[i]))
            RaiseH2Error(h2ePseudoMissing, std::string("PSEUDO-HEADER ") + required[i] + " not found.");
    if (std::adjacent_find(pseudo.begin(), pseudo.end()) != pseudo.end()) RaiseH2Error(h2ePseudoDuplicated);
    for (const std::string& n : pseudo) {
        // An extended CONNECT (WebSocket over an HTTP/2 stream) names its protocol in a request.
        if (aRole == h2frServerRead && n == ":protocol") continue;
        if (std::none_of(required, required + requiredCount, [&](const char* r) { return n == r; }))
            RaiseH2Error(h2ePseudoUnknown);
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

TwynHTTP2Request& TwynHTTP2_StreamResponse::Request() {
    if (!FRequest) FRequest.reset(new TwynHTTP2Request);
    return *FRequest;
}

void TwynHTTP2_StreamResponse::SetFrame_Headers(const TwynHTTP2_Frame_Headers& aFrame) {
    FFrameHeaders.reset(new TwynHTTP2_Frame_Headers(aFrame));
}

void TwynHTTP2_StreamResponse::SetFrame_Data(const TwynHTTP2_Frame_Data& aFrame) {
    FFrameData.reset(new TwynHTTP2_Frame_Data(aFrame));
    FFrameData->OnQueueData = nullptr;
    FFrameData->OnWriteBytes = nullptr;
}

void TwynHTTP2_StreamResponse::SetFrame_PushPromise(const TwynHTTP2_Frame_PushPromise& aFrame) {
    FFramePushPromise.reset(new TwynHTTP2_Frame_PushPromise(aFrame));
}

TwynHTTP2_StreamResponse* TwynHTTP2_StreamResponses::GetStream(int32_t aStreamIdentifier) {
    return static_cast<TwynHTTP2_StreamResponse*>(Find(aStreamIdentifier));
}

bool TwynHTTP2_StreamResponses::DeleteStream(int32_t aStreamIdentifier) {
    return Remove(aStreamIdentifier);
}

TwynHTTP2_StreamResponse* TwynHTTP2_StreamResponses::AddRequest(int32_t aStreamIdentifier,
                                                                const TwynHTTP2Request& aRequest) {
    if (auto* s = GetStream(aStreamIdentifier)) return s;
    auto* s = new TwynHTTP2_StreamResponse(aStreamIdentifier);
    s->StreamState = h2ssOpen;
    s->Request().Assign(&aRequest);
    AddItem(s);
    return s;
}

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

void Transition(TwynHTTP2_StreamResponse& s, const TwynHTTP2_Frame_Base& f) {
    Th2FrameType type = f.FrameType();
    bool endStream = (type == h2ftDATA && static_cast<const TwynHTTP2_Frame_Data&>(f).EndStream) ||
                     (type == h2ftHEADERS && static_cast<const TwynHTTP2_Frame_Headers&>(f).EndStream);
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
    if (id == 0) return nullptr;
    TwynHTTP2_StreamResponse* s = GetStream(id);
    if (!s) {
        s = new TwynHTTP2_StreamResponse(id);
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
        // Trailers are refused: one header block per stream.
        if (h.EndHeaders && s->Frame_Headers()) RaiseH2Error(h2eSecondHeaders);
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

TwynHTTP2_Write_Data_Frames::TwynHTTP2_Write_Data_Frames() {
    SetOwnObjects(true);
}

int64_t& TwynHTTP2_Write_Data_Frames::Window(int32_t aStreamIdentifier) {
    auto it = FStreamWindows.find(aStreamIdentifier);
    if (it == FStreamWindows.end()) it = FStreamWindows.emplace(aStreamIdentifier, FInitialWindowSize).first;
    return it->second;
}

int64_t TwynHTTP2_Write_Data_Frames::StreamWindowSize(int32_t aStreamIdentifier) const {
    TwynThreadListLock lock(const_cast<TwynHTTP2_Write_Data_Frames&>(*this));
    auto it = FStreamWindows.find(aStreamIdentifier);
    return it == FStreamWindows.end() ? FInitialWindowSize : it->second;
}

void TwynHTTP2_Write_Data_Frames::SetInitialWindowSize(int32_t Value) {
    TwynThreadListLock lock(*this);
    // A new initial window moves every open stream's window by the difference.
    int64_t delta = int64_t(Value) - FInitialWindowSize;
    FInitialWindowSize = Value;
    for (auto& [id, w] : FStreamWindows) {
        w += delta;
        if (w > kMaxWindowSize) RaiseH2Error(h2eStreamWindowOverflow);
    }
    Flush();
}

void TwynHTTP2_Write_Data_Frames::OpenStream(int32_t aStreamIdentifier) {
    TwynThreadListLock lock(*this);
    Window(aStreamIdentifier);
}

void TwynHTTP2_Write_Data_Frames::CloseStream(int32_t aStreamIdentifier) {
    TwynThreadListLock lock(*this);
    FStreamWindows.erase(aStreamIdentifier);
    for (int i = Count() - 1; i >= 0; --i) {
        auto* item = static_cast<TwynHTTP2_Write_Data_Frame*>(GetItem(i));
        if (item && item->Frame_Data->StreamIdentifier == aStreamIdentifier) DeleteItem(i);
    }
}

void TwynHTTP2_Write_Data_Frames::AddFrame(const TwynHTTP2_Frame_Data& aFrame, int32_t aInitialWindowSize) {
    TwynThreadListLock lock(*this);
    if (aInitialWindowSize != FInitialWindowSize) SetInitialWindowSize(aInitialWindowSize);
    auto* item = new TwynHTTP2_Write_Data_Frame;
    item->Frame_Data.reset(new TwynHTTP2_Frame_Data(aFrame));
    item->Frame_Data->OnQueueData = nullptr;
    item->SetID(std::to_string(aFrame.StreamIdentifier));
    item->WindowSize = Window(aFrame.StreamIdentifier);
    AddItem(item);
    Flush();
}

void TwynHTTP2_Write_Data_Frames::WindowUpdate(int32_t aStreamIdentifier, int32_t aIncrement) {
    TwynThreadListLock lock(*this);
    if (aStreamIdentifier == 0) {
        ConnectionWindowSize += aIncrement;
        if (ConnectionWindowSize > kMaxWindowSize) RaiseH2Error(h2eConnectionWindowOverflow);
    } else {
        auto it = FStreamWindows.find(aStreamIdentifier);
        if (it == FStreamWindows.end()) return; // a stream we no longer (or never) send on
        it->second += aIncrement;
        if (it->second > kMaxWindowSize)
            RaiseH2Error(h2eStreamWindowOverflow, h2errRST_STREAM, aStreamIdentifier);
    }
    Flush();
}

void TwynHTTP2_Write_Data_Frames::Flush() {
    TwynThreadListLock lock(*this);
    // Writing may call back into the queue (a handler feeding a reply): run once more instead of nesting.
    if (FFlushing) {
        FFlushAgain = true;
        return;
    }
    FFlushing = true;
    struct TGuard {
        bool& F;
        ~TGuard() { F = false; }
    } guard{FFlushing};
    do {
        FFlushAgain = false;
        std::set<int32_t> blocked; // streams whose earlier frame could not finish: later ones wait
        for (int i = 0; i < Count();) {
            auto* item = static_cast<TwynHTTP2_Write_Data_Frame*>(GetItem(i));
            TwynHTTP2_Frame_Data& f = *item->Frame_Data;
            int32_t id = f.StreamIdentifier;
            if (blocked.count(id)) {
                ++i;
                continue;
            }
            int64_t& w = Window(id);
            size_t remaining = f.Data.size() - std::min(f.Data.size(), f.Written());
            int64_t budget = std::min<int64_t>(ConnectionWindowSize, w);
            // An empty frame costs no window: an empty body still ends its stream.
            if (remaining > 0 && budget <= 0) {
                item->WindowSize = w;
                blocked.insert(id);
                ++i;
                continue;
            }
            int64_t n = f.WriteData(remaining > 0 ? budget : 0);
            ConnectionWindowSize -= n;
            w -= n;
            item->WindowSize = w;
            if (!f.Complete()) {
                blocked.insert(id);
                ++i;
                continue;
            }
            bool end = f.EndStream;
            DeleteItem(i);
            if (end) {
                FStreamWindows.erase(id);
                if (OnStreamEnded) OnStreamEnded(id);
            }
        }
    } while (FFlushAgain);
}

} // namespace wyn
