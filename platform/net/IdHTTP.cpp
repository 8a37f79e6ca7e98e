#include "platform/net/IdHTTP.h"

#include <algorithm>

#include "platform/net/IdMultipartFormData.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/BestEffort.h"
#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// How much of an error answer's body is kept for the exception; the rest is read and dropped.
constexpr size_t kMaxErrorBodyKept = 1024 * 1024;

bool IsTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The request-target as it goes on the wire: bytes that cannot stand in a request line (blanks,
// controls, non-ASCII, and " < > \ ^ ` { | }) go percent-encoded; everything else, "%" included,
// stays as the caller wrote it.
std::string EncodeRequestTarget(std::string_view ATarget) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : ATarget) {
        auto c = uint8_t(ch);
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool IsRedirectCode(int ACode) {
    return ACode == 301 || ACode == 302 || ACode == 303 || ACode == 307 || ACode == 308;
}

// Media types whose text is UTF-8 unless they say otherwise.
bool DefaultsToUTF8(const std::string& AContentType) {
    std::string media = LowerCase(ExtractHeaderItem(AContentType));
    return media == "application/json" || EndsStr("+json", media) || media == "application/xml" ||
           media == "text/xml" || EndsStr("+xml", media) || media == "text/event-stream" ||
           media == "application/x-ndjson" || media == "application/jsonl";
}

void DisconnectQuietly(TIdTCPConnection& AConnection) {
    // Called while another exception is on its way: a second failure must not replace it.
    RunTeardownStep([&] { AConnection.Disconnect(); });
    // What was left of an abandoned answer belongs to no later request.
    if (AConnection.IOHandler()) AConnection.IOHandler()->InputBuffer().Clear();
}

} // namespace

struct TIdHTTP::TTarget {
    std::string Protocol; // lower case: "http" or "https"
    std::string Host;
    TIdPort Port = 0;
    std::string HostHeader;
    std::string RequestTarget;
    bool TLS = false;

    std::string Origin() const { return Protocol + "://" + HostHeader; }
};

namespace {

// Splits and checks a request URL.
void ParseTarget(const std::string& AURL, std::string& AProtocol, std::string& AHost, TIdPort& APort,
                 std::string& AHostHeader, std::string& ARequestTarget) {
    TIdURI uri(AURL);
    AProtocol = LowerCase(uri.Protocol());
    if (AProtocol != "http" && AProtocol != "https")
        throw EIdUnknownProtocol("Protocol " +
                                 (uri.Protocol().empty() ? std::string("(none)") : uri.Protocol()) +
                                 " not supported.");
    AHost = uri.Host();
    if (AHost.empty()) throw EIdHTTPException("The URL names no host: " + AURL);
    for (char c : AHost)
        if (uint8_t(c) <= 0x20 || c == 0x7F || c == '/' || c == '@')
            throw EIdHTTPException("The URL's host is not valid: " + AURL);
    int64_t port = AProtocol == "https" ? 443 : 80;
    bool defaultPort = uri.Port().empty();
    if (!defaultPort) {
        if (!TryStrToInt64(uri.Port(), port) || port < 1 || port > 65535 ||
            uri.Port().find_first_not_of("0123456789") != std::string::npos)
            throw EIdHTTPException("The URL's port is not valid: " + AURL);
        defaultPort = port == (AProtocol == "https" ? 443 : 80);
    }
    APort = TIdPort(port);
    std::string hostText = AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost;
    AHostHeader = defaultPort ? hostText : hostText + ":" + IntToStr(port);
    std::string target = uri.Path() + uri.Document();
    if (target.empty() || target.front() != '/') target = "/" + target;
    if (!uri.Params().empty()) target += "?" + uri.Params();
    ARequestTarget = EncodeRequestTarget(target);
}

// A Location against the URL it answers: absolute, scheme-relative, absolute path or relative path.
std::string ResolveLocation(const std::string& ABaseURL, const std::string& AProtocol,
                            const std::string& AHostHeader, const std::string& ALocation) {
    if (ALocation.find("://") != std::string::npos) return ALocation;
    if (StartsStr("//", ALocation)) return AProtocol + ":" + ALocation;
    if (StartsStr("/", ALocation)) return AProtocol + "://" + AHostHeader + ALocation;
    TIdURI base(ABaseURL);
    return AProtocol + "://" + AHostHeader + base.Path() + ALocation;
}

} // namespace

TIdHTTP::TIdHTTP(TComponent* AOwner) : TIdTCPClientCustom(AOwner) {}

TIdHTTP::~TIdHTTP() = default;

// --- Public request forms ------------------------------------------------------------------------

std::string TIdHTTP::ReadText(const std::function<void(TStream*)>& ARequest) {
    // The body lands in the text itself, which is moved out: an answer that is UTF-8 already is held
    // once, with no second copy.
    std::string body;
    TStringSinkStream sink(body);
    ARequest(&sink);
    TEncoding* encoding = ResponseEncoding();
    if (encoding == TEncoding::UTF8() && IsValidUtf8(body)) return body;
    return encoding->GetString(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

std::string TIdHTTP::DoStringRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                                     const TIdHTTPIgnoreReplies& AIgnoreReplies) {
    return ReadText([&](TStream* ABody) { DoRequest(AMethod, AURL, ASource, ABody, AIgnoreReplies); });
}

std::string TIdHTTP::Get(const std::string& AURL, const TIdHTTPIgnoreReplies& AIgnoreReplies) {
    return DoStringRequest(Id_HTTPMethodGet, AURL, nullptr, AIgnoreReplies);
}

void TIdHTTP::Get(const std::string& AURL, TStream* AResponseContent,
                  const TIdHTTPIgnoreReplies& AIgnoreReplies) {
    DoRequest(Id_HTTPMethodGet, AURL, nullptr, AResponseContent, AIgnoreReplies);
}

void TIdHTTP::DoPost(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    TIdHTTPProtocolVersion saved = FProtocolVersion;
    if (!FHTTPOptions.Contains(hoKeepOrigProtocol)) {
        if (Connected()) Disconnect();
        FProtocolVersion = pv1_0;
    }
    try {
        DoRequest(Id_HTTPMethodPost, AURL, ASource, AResponseContent, {});
    } catch (...) {
        FProtocolVersion = saved;
        throw;
    }
    FProtocolVersion = saved;
}

std::string TIdHTTP::Post(const std::string& AURL, TStream* ASource) {
    return ReadText([&](TStream* ABody) { DoPost(AURL, ASource, ABody); });
}

void TIdHTTP::Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    DoPost(AURL, ASource, AResponseContent);
}

std::string TIdHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource) {
    return ReadText([&](TStream* ABody) { Post(AURL, ASource, ABody); });
}

void TIdHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent) {
    if (ASource) {
        FRequest.ContentType = ASource->RequestContentType();
        FRequest.CharSet.clear();
        ASource->SetPosition(0);
    }
    DoPost(AURL, ASource, AResponseContent);
}

std::string TIdHTTP::Put(const std::string& AURL, TStream* ASource) {
    return DoStringRequest(Id_HTTPMethodPut, AURL, ASource);
}

void TIdHTTP::Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    DoRequest(Id_HTTPMethodPut, AURL, ASource, AResponseContent, {});
}

std::string TIdHTTP::Patch(const std::string& AURL, TStream* ASource) {
    return DoStringRequest(Id_HTTPMethodPatch, AURL, ASource);
}

void TIdHTTP::Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    DoRequest(Id_HTTPMethodPatch, AURL, ASource, AResponseContent, {});
}

std::string TIdHTTP::Delete(const std::string& AURL, TStream* ASource) {
    return DoStringRequest(Id_HTTPMethodDelete, AURL, ASource);
}

void TIdHTTP::Delete(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    DoRequest(Id_HTTPMethodDelete, AURL, ASource, AResponseContent, {});
}

void TIdHTTP::Head(const std::string& AURL) {
    DoRequest(Id_HTTPMethodHead, AURL, nullptr, nullptr, {});
}

std::string TIdHTTP::Options(const std::string& AURL) {
    return DoStringRequest(Id_HTTPMethodOptions, AURL, nullptr);
}

void TIdHTTP::Options(const std::string& AURL, TStream* AResponseContent) {
    DoRequest(Id_HTTPMethodOptions, AURL, nullptr, AResponseContent, {});
}

std::string TIdHTTP::Trace(const std::string& AURL) {
    return DoStringRequest(Id_HTTPMethodTrace, AURL, nullptr);
}

void TIdHTTP::Trace(const std::string& AURL, TStream* AResponseContent) {
    DoRequest(Id_HTTPMethodTrace, AURL, nullptr, AResponseContent, {});
}

TEncoding* TIdHTTP::ResponseEncoding() const {
    std::string charset = Trim(FResponse.CharSet);
    TEncoding* encoding = charset.empty() ? nullptr : TEncoding::GetEncoding(charset);
    if (!encoding && charset.empty() && DefaultsToUTF8(FResponse.ContentType)) encoding = TEncoding::UTF8();
    if (!encoding) encoding = TEncoding::Latin1();
    return encoding;
}

std::string TIdHTTP::DecodeResponseText(const TBytes& ABytes) const {
    return ResponseEncoding()->GetString(ABytes);
}

// --- The request road ----------------------------------------------------------------------------

void TIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                        TStream* AResponseContent, const TIdHTTPIgnoreReplies& AIgnoreReplies) {
    if (AMethod.empty() || !std::all_of(AMethod.begin(), AMethod.end(), IsTokenChar))
        throw EIdHTTPException("Invalid HTTP method: " + AMethod);
    FRedirectCount = 0;
    std::string method = AMethod, url = AURL;
    TStream* source = ASource;
    int64_t sourceStart = ASource ? ASource->Position() : 0;
    std::string origin;
    for (;;) {
        TTarget target;
        ParseTarget(url, target.Protocol, target.Host, target.Port, target.HostHeader, target.RequestTarget);
        target.TLS = target.Protocol == "https";
        if (origin.empty()) origin = target.Origin();
        FURL.SetURI(url);
        FRequest.Method = method;
        FRequest.URL = url;
        FRequest.Source = source;
        std::string next = Exchange(method, target, source, sourceStart, AResponseContent, AIgnoreReplies,
                                    target.Origin() == origin);
        if (next.empty()) return;
        if (++FRedirectCount > FRedirectMaximum) throw EIdHTTPException("Too many redirects.");
        int code = FResponse.ResponseCode;
        // 303 always, and 301/302 after a POST, continue as GET without the body (as browsers do).
        if ((code == 303 && method != Id_HTTPMethodHead) ||
            ((code == 301 || code == 302) && method == Id_HTTPMethodPost)) {
            method = Id_HTTPMethodGet;
            source = nullptr;
        }
        url = ResolveLocation(url, target.Protocol, target.HostHeader, next);
        // What was asked over TLS never goes on in clear: the request and its headers would travel
        // unprotected and the answer would pass for one the TLS call received.
        if (target.TLS && LowerCase(TIdURI(url).Protocol()) == "http")
            throw EIdHTTPException("Redirect from https to http refused: " + url);
        PrepareRedirect(method, url);
    }
}

void TIdHTTP::PrepareRedirect(const std::string& /*AMethod*/, const std::string& /*AURL*/) {}

void TIdHTTP::ConnectTo(const TTarget& ATarget) {
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
    if (ATarget.TLS && !tls) throw EIdHTTPException("An https URL needs a TLS IO handler.");
    if (tls && tls->PassThrough() != !ATarget.TLS) tls->SetPassThrough(!ATarget.TLS);
    SetHost(ATarget.Host);
    SetPort(ATarget.Port);
    Connect();
    // Writes are bounded like reads: a server that stops reading must not hold a plain request for
    // good (a TLS session sets its own bound on the socket).
    auto* socket = dynamic_cast<TIdIOHandlerSocket*>(IOHandler());
    if (!ATarget.TLS && ReadTimeout() > 0 && socket && socket->Binding() &&
        socket->Binding()->HandleAllocated())
        socket->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, ReadTimeout());
}

void TIdHTTP::SendRequest(const std::string& AMethod, const TTarget& ATarget, TStream* ASource,
                          int64_t ASourceStart, bool ASameOrigin) {
    FRequest.Host = ATarget.HostHeader;
    int64_t length = -1;
    if (ASource)
        length = std::max<int64_t>(0, ASource->Size() - ASourceStart);
    else if (AMethod == Id_HTTPMethodPost || AMethod == Id_HTTPMethodPut || AMethod == Id_HTTPMethodPatch)
        length = 0;
    FRequest.ContentLength = length;
    FRequest.SetHeaders();
    TIdHeaderList& raw = FRequest.RawHeaders();
    if (raw.IndexOfName("Connection") < 0) raw.AddValue("Connection", "keep-alive");
    if (!ASameOrigin) {
        // Credentials were meant for the first server, not for the one a redirect points to.
        raw.RemoveAll("Authorization");
        raw.RemoveAll("Api-Key");
        raw.RemoveAll("Cookie");
    }

    std::string head =
        AMethod + " " + ATarget.RequestTarget + (FProtocolVersion == pv1_0 ? " HTTP/1.0" : " HTTP/1.1");
    head += "\r\n";
    for (int i = 0; i < raw.Count(); ++i) {
        std::string line = raw[i];
        // A line break inside a header would start a header (or a request) of the caller's making; a
        // NUL ends the line early for many servers and proxies, so it is refused the same way.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            raw.HeaderName(i).empty())
            throw EIdHTTPException("Invalid request header line: " + raw.HeaderName(i));
        head += line + "\r\n";
    }
    head += "\r\n";
    IOHandler()->Write(head);
    if (length > 0) {
        ASource->SetPosition(ASourceStart);
        IOHandler()->Write(ASource, -1);
    }
}

void TIdHTTP::Pump(detail::THTTPResponseReader& AReader, bool AHeadOnly) {
    TIdIOHandler* io = IOHandler();
    TIdBytes chunk;
    while (!(AHeadOnly ? AReader.HeadComplete() : AReader.Done()) && !AReader.Failed()) {
        if (!io->Opened() && !io->ClosedGracefully())
            throw EIdHTTPReadAborted("The connection was closed during the read.");
        if (io->InputBufferIsEmpty() && io->ReadFromSource(false) == 0) {
            AReader.FeedEOF();
            continue;
        }
        // Take what is buffered (its storage changes hands, no copy) and give back what the reader left.
        io->InputBuffer().ExtractToBytes(chunk, -1, false);
        size_t used = AReader.Feed(chunk.data(), chunk.size());
        if (used < chunk.size()) io->InputBuffer().Unread(chunk.data() + used, chunk.size() - used);
    }
}

std::string TIdHTTP::Exchange(const std::string& AMethod, const TTarget& ATarget, TStream* ASource,
                              int64_t ASourceStart, TStream* AResponseContent,
                              const TIdHTTPIgnoreReplies& AIgnoreReplies, bool ASameOrigin) {
    FResponse.Clear();
    FResponse.ContentStream = AResponseContent;
    std::string key = ATarget.Protocol + "://" + ATarget.Host + ":" + IntToStr(ATarget.Port);
    detail::THTTPResponseReader reader(FReaderLimits);
    detail::THTTPRequestKind kind = AMethod == Id_HTTPMethodHead ? detail::hrkHead : detail::hrkNormal;

    // A kept-alive connection may have been closed by the server meanwhile: then the request goes
    // once more over a new connection, as long as nothing of an answer had come.
    for (int attempt = 0;; ++attempt) {
        bool reused = Connected() && key == FConnectionKey;
        // Bytes that came between two answers belong to no request: the connection is not clean.
        if (reused && !IOHandler()->InputBufferIsEmpty()) reused = false;
        if (!reused) {
            if (Connected()) Disconnect();
            if (IOHandler()) IOHandler()->InputBuffer().Clear();
            FConnectionKey.clear();
            ConnectTo(ATarget);
            FConnectionKey = key;
        }
        reader.Reset(kind);
        try {
            SendRequest(AMethod, ATarget, ASource, ASourceStart, ASameOrigin);
            Pump(reader, true);
        } catch (const EIdHTTPReadAborted&) {
            throw;
        } catch (const EIdReadTimeout&) {
            // The server may be working on the request: sending it again could do it twice.
            DisconnectQuietly(*this);
            throw;
        } catch (const EIdException&) {
            DisconnectQuietly(*this);
            if (reused && attempt == 0 && reader.BytesSeen() == 0) continue;
            throw;
        }
        if (reader.Failed() && reader.Error() == detail::hreClosedBeforeResponse && reused && attempt == 0) {
            DisconnectQuietly(*this);
            continue;
        }
        break;
    }

    auto raiseReaderError = [&]() {
        DisconnectQuietly(*this);
        FConnectionKey.clear();
        std::string text = detail::HTTPReadErrorText(reader.Error());
        if (reader.Error() == detail::hreBodyTooLarge)
            text += " The limit is " + IntToStr(FReaderLimits.MaxBodySize) + " bytes.";
        if (reader.Error() == detail::hreClosedBeforeResponse || reader.Error() == detail::hreTruncated)
            throw EIdConnClosedGracefully(text);
        throw EIdHTTPInvalidResponse(text, reader.Error());
    };
    if (reader.Failed()) raiseReaderError();

    FResponse.ResponseText = reader.StatusLine();
    FResponse.ResponseCode = reader.StatusCode();
    FResponse.ResponseVersion = reader.VersionMinor() == 0 ? "HTTP/1.0" : "HTTP/1.1";
    for (const std::string& line : reader.Headers())
        FResponse.RawHeaders().Add(line);
    FResponse.ProcessHeaders();
    FResponse.SetKeepAlive(reader.KeepAlive());

    int code = FResponse.ResponseCode;
    bool redirect = FHandleRedirects && IsRedirectCode(code) && !FResponse.Location.empty();
    bool ignored =
        std::find(AIgnoreReplies.begin(), AIgnoreReplies.end(), int16_t(code)) != AIgnoreReplies.end();
    bool error = !redirect && (code < 200 || code > 299) && !ignored &&
                 !FHTTPOptions.Contains(hoNoProtocolErrorException);
    // The announced length sizes a memory or text sink once, before the first byte, so that the body
    // lands in one block that is never moved to a larger one (which would hold it twice while it moves).
    // Reserved pages take no memory until the bytes come; a length beyond the reader's limit was refused
    // with the head already, and without a tighter limit the room stops at kMaxReservedBody (what comes
    // beyond it grows the block geometrically).
    if (!redirect && !error && reader.ContentLength() > 0) {
        constexpr int64_t kMaxReservedBody = int64_t(1) << 30;
        const int64_t length =
            std::min({reader.ContentLength(), FReaderLimits.MaxBodySize, kMaxReservedBody});
        auto reserve = [length](auto* sink) {
            const int64_t want = sink->Position() + length;
            if (want > sink->Capacity()) sink->SetCapacity(want);
        };
        if (auto* memory = dynamic_cast<TMemoryStream*>(AResponseContent))
            reserve(memory);
        else if (auto* text = dynamic_cast<TStringSinkStream*>(AResponseContent))
            reserve(text);
    }
    TBytes errorBody;
    reader.OnBody = [&](const uint8_t* AData, size_t ALength) {
        if (redirect) return;
        if (error) {
            size_t keep =
                std::min(ALength, kMaxErrorBodyKept - std::min(kMaxErrorBodyKept, errorBody.size()));
            errorBody.insert(errorBody.end(), AData, AData + keep);
            return;
        }
        if (AResponseContent) AResponseContent->WriteBuffer(AData, int64_t(ALength));
        // A handler of the stream may have hung up: not one more block goes anywhere.
        TIdIOHandler* io = IOHandler();
        if (!io || (!io->Opened() && !io->ClosedGracefully()))
            throw EIdHTTPReadAborted("The connection was closed during the read.");
    };
    try {
        Pump(reader, false);
    } catch (...) {
        reader.OnBody = nullptr;
        DisconnectQuietly(*this);
        FConnectionKey.clear();
        throw;
    }
    reader.OnBody = nullptr;
    if (reader.Failed()) raiseReaderError();
    // Bytes after a complete answer would become the answer of the next request: such a connection is
    // not used again.
    if (!reader.KeepAlive() || !IOHandler()->InputBufferIsEmpty()) {
        DisconnectQuietly(*this);
        FConnectionKey.clear();
    }

    if (error) throw EIdHTTPProtocolException(FResponse.ResponseText, code, DecodeResponseText(errorBody));
    return redirect ? FResponse.Location : std::string();
}

} // namespace wyn
