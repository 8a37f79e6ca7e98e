/*
 * Serves HTTP/1.x requests on accepted connections, with sessions, cookies, credentials and posted
 * bodies. ServeHTTPRequest has the head read, FillRequest turns it into request and response
 * objects, the body goes into a stream, and DispatchRequest calls the handlers and writes the
 * answer. On the IO scheduler reads never wait, so a half-read request is parked in the context's
 * ProtocolState and resumed by a later pass; on other schedulers the same steps block. A refused
 * request is answered, then its connection lingers and closes. Sessions sit in one locked list,
 * whose hooks run after the lock is released.
 */
#include "platform/net/IdCustomHTTPServer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include "platform/net/IdCoderMIME.h"
#include "platform/net/IdHTTPRequestParser.h"
#include "platform/net/IdHTTPSyntax.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSSL.h"
#include "platform/net/IdStack.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/net/IdURI.h"
#include "platform/rtl/BestEffort.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// 32 upper-case hex digits of 16 random bytes (a version-4 GUID without its dashes).
std::string NewSessionID() {
    uint8_t bytes[16];
    size_t got = 0;
    // getrandom may give fewer bytes than asked for, or be interrupted by a signal before giving
    // any, so the loop goes on until all 16 are there.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EIdHTTPServerError("No random bytes for a session id.");
        }
        got += size_t(n);
    }
    // Sets the version and variant bits: the upper half of byte 6 becomes 4, the top two bits of
    // byte 8 become binary 10. A random 0xAB turns into 0x4B in byte 6 and stays 0xAB in byte 8.
    // That leaves 122 random bits.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Cookie and header values must not break the head they go into.
std::string NoLineBreaks(std::string s) {
    // The characters are dropped, not replaced: a value of "a", CR, LF, "B: c" comes out as "aB:
    // c", so it cannot start a header line of its own.
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; }),
            s.end());
    return s;
}

} // namespace

THTTPCommandType HTTPCommandTypeOf(const std::string& ACommand) {
    // The order must follow the enum, because the index plus one is cast to it: "GET" at index 1
    // gives the value 2. The loop bound of 7 has to grow with the table. SameText ignores case, so
    // "get" counts as GET too.
    static const char* const kNames[] = {"HEAD", "GET", "POST", "DELETE", "PUT", "TRACE", "OPTIONS"};
    for (int i = 0; i < 7; ++i)
        if (SameText(ACommand, kNames[i])) return THTTPCommandType(i + 1);
    return hcUnknown;
}

// A code without an entry, such as 418, gives "Unknown" rather than an error. A handler that
// answers with such a code has to set ResponseText itself, after the number.
std::string HTTPResponseTextOf(int AResponseNo) {
    switch (AResponseNo) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method not allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    }
    return "Unknown";
}

namespace {

// The Date header of the current second, formatted once per second and thread.
std::string CurrentHTTPDate() {
    // One cache per thread, so no lock is needed. The start value 0 goes with the still empty
    // text; it would match only if the clock stood at the first second of 1970.
    thread_local std::time_t second = 0;
    thread_local std::string text;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != second) {
        second = t;
        text = HTTPDateText(now);
    }
    return text;
}

} // namespace

// The English names come from tables because strftime would follow the process's locale. Time 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, which fits the buffer with its closing
// NUL.
std::string HTTPDateText(std::chrono::system_clock::time_point ATime) {
    std::time_t t = std::chrono::system_clock::to_time_t(ATime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Adds to AParams without clearing it, so the query's and the form's values collect in one list,
// duplicates included. "a=1&&b=x+y" adds "a=1" and "b=x y"; the empty item between the two
// ampersands is skipped.
void DecodeHTTPFormParams(const std::string& AText, TStrings& AParams) {
    size_t start = 0;
    while (start <= AText.size()) {
        size_t amp = AText.find('&', start);
        std::string item = AText.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty()) {
            // Has to come before the decoding: an escaped plus, "%2B", becomes a real "+" there
            // and would otherwise be turned into a blank here.
            std::replace(item.begin(), item.end(), '+', ' ');
            AParams.Add(TIdURI::URLDecode(item));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

// --- Sessions

TIdHTTPSession::TIdHTTPSession(TIdHTTPSessionList* AOwner, const std::string& ASessionID,
                               const std::string& ARemoteHost)
    : FOwner(AOwner), FSessionID(ASessionID), FRemoteHost(ARemoteHost),
      FLastTimeStamp(std::chrono::steady_clock::now()) {}

TIdHTTPSessionList::~TIdHTTPSessionList() = default;

bool TIdHTTPSessionList::Stale(const TIdHTTPSession& ASession,
                               std::chrono::steady_clock::time_point ANow) const {
    // Zero or less switches expiry off. The comparison is strict: with 1000, a session idle for
    // exactly 1000 ms still lives. Both callers hold FLock, under which the time stamps change.
    int timeout = FServer->SessionTimeOut;
    return timeout > 0 && ANow - ASession.FLastTimeStamp > std::chrono::milliseconds(timeout);
}

// Called with FLock released by each method here. The mutex is not recursive, so an end hook that
// came back into the list would otherwise block on its own thread.
void TIdHTTPSessionList::EndSession(const std::shared_ptr<TIdHTTPSession>& ASession) {
    FServer->DoSessionEnd(ASession.get());
}

std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::CreateSession(const std::string& ARemoteIP,
                                                                  const std::string& ASessionID) {
    // An empty ASessionID asks for a random one; another is used as given. The session goes
    // through Add, so the size limit applies to it and the start hook has run before the caller
    // gets it.
    auto session =
        std::make_shared<TIdHTTPSession>(this, ASessionID.empty() ? NewSessionID() : ASessionID, ARemoteIP);
    Add(session);
    return session;
}

void TIdHTTPSessionList::Add(const std::shared_ptr<TIdHTTPSession>& ASession) {
    std::shared_ptr<TIdHTTPSession> evicted;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // At the limit, the session that has been idle longest makes room: with a limit of 3 and
        // three entries, one leaves and the new one joins, so three remain. A limit of zero means
        // no limit.
        if (FServer->Limits.MaxSessions > 0 && FSessions.size() >= FServer->Limits.MaxSessions) {
            auto oldest =
                std::min_element(FSessions.begin(), FSessions.end(), [](const auto& a, const auto& b) {
                    return a->FLastTimeStamp < b->FLastTimeStamp;
                });
            evicted = *oldest;
            FSessions.erase(oldest);
        }
        // Sessions made by the application's OnCreateSession come through here too, so the owner
        // is set again whatever they were built with.
        ASession->FOwner = this;
        FSessions.push_back(ASession);
    }
    // The evicted session has left the list, but the shared pointer keeps it alive through its end
    // hook. That hook runs before the start hook of the session that replaced it.
    if (evicted) EndSession(evicted);
    FServer->DoSessionStart(ASession.get());
}

// Looks a session up by its id and renews its time stamp, but only for the address it was made
// with. A request from another address gets null and leaves the session as it was. A stale session
// is taken out and ended on the way, and the caller gets null for it as well.
std::shared_ptr<TIdHTTPSession> TIdHTTPSessionList::GetSession(const std::string& ASessionID,
                                                               const std::string& ARemoteIP) {
    std::shared_ptr<TIdHTTPSession> found, stale;
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto now = std::chrono::steady_clock::now();
        for (auto it = FSessions.begin(); it != FSessions.end(); ++it) {
            if ((*it)->FSessionID != ASessionID) continue;
            if (Stale(**it, now)) {
                stale = *it;
                FSessions.erase(it);
            } else if ((*it)->FRemoteHost == ARemoteIP) {
                (*it)->FLastTimeStamp = now;
                found = *it;
            }
            // The first entry with the id settles the search, whatever came of it. Leaving the
            // loop here also matters after the erase above, which makes the iterator invalid.
            break;
        }
    }
    if (stale) EndSession(stale);
    return found;
}

void TIdHTTPSessionList::RemoveSession(const std::string& ASessionID) {
    std::shared_ptr<TIdHTTPSession> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto it = std::find_if(FSessions.begin(), FSessions.end(),
                               [&](const auto& s) { return s->FSessionID == ASessionID; });
        // An id that is not in the list is no error: nothing changes and no end hook fires.
        if (it == FSessions.end()) return;
        gone = *it;
        FSessions.erase(it);
    }
    EndSession(gone);
}

void TIdHTTPSessionList::PurgeStaleSessions() {
    std::vector<std::shared_ptr<TIdHTTPSession>> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto now = std::chrono::steady_clock::now();
        // Live sessions move to the front in their old order and the stale ones form the tail. The
        // tail is copied out before it is erased, so that the end hooks can run on it without the
        // lock.
        auto keep = std::stable_partition(FSessions.begin(), FSessions.end(),
                                          [&](const auto& s) { return !Stale(*s, now); });
        gone.assign(keep, FSessions.end());
        FSessions.erase(keep, FSessions.end());
    }
    for (auto& s : gone)
        EndSession(s);
}

void TIdHTTPSessionList::Clear() {
    std::vector<std::shared_ptr<TIdHTTPSession>> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // The swap empties the list in one move. A session that an end hook adds meanwhile lands
        // in the fresh list and is not ended by this run.
        gone.swap(FSessions);
    }
    // Runs on a server stop and teardown: a failing end hook must not stop the others.
    for (auto& s : gone) {
        RunTeardownStep([&] { EndSession(s); });
    }
}

int TIdHTTPSessionList::Count() const {
    std::lock_guard<std::mutex> lock(FLock);
    return int(FSessions.size());
}

// --- Cookies

std::string TIdServerCookie::ServerCookie() const {
    std::string out = NoLineBreaks(Name) + "=" + NoLineBreaks(Value);
    if (!Path.empty()) out += "; Path=" + NoLineBreaks(Path);
    if (!Domain.empty()) out += "; Domain=" + NoLineBreaks(Domain);
    // Zero is written as well, since "Max-Age=0" tells the browser to drop the cookie. A negative
    // value leaves the attribute out, and without an expiry the browser keeps the cookie only for
    // its own session.
    if (MaxAge >= 0) out += "; Max-Age=" + std::to_string(MaxAge);
    if (Secure) out += "; Secure";
    if (HttpOnly) out += "; HttpOnly";
    if (!SameSite.empty()) out += "; SameSite=" + NoLineBreaks(SameSite);
    return out;
}

// --- Request info

TIdHTTPRequestInfo::TIdHTTPRequestInfo() {
    Accept.clear();
    UserAgent.clear();
}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() {
    SetPostStream(nullptr, false);
}

// Replaces the stream and frees the old one if it was owned. Passing the same pointer again
// changes only the ownership. A null stream empties the slot and is never marked as owned, which
// is how the destructor uses this.
void TIdHTTPRequestInfo::SetPostStream(TStream* AStream, bool AOwned) {
    if (FOwnsPostStream && FPostStream != AStream) delete FPostStream;
    FPostStream = AStream;
    FOwnsPostStream = AOwned && AStream;
}

// Empties the slot without deleting, so the destructor has nothing left to free and the stream
// becomes the caller's to delete. DoneWithPostStream relies on this when the application keeps the
// stream.
TStream* TIdHTTPRequestInfo::ReleasePostStream() {
    TStream* s = FPostStream;
    FPostStream = nullptr;
    FOwnsPostStream = false;
    return s;
}

// Names are compared with their case, and the first of several cookies with the same name wins. A
// missing cookie and one with an empty value both give an empty string.
std::string TIdHTTPRequestInfo::CookieValue(const std::string& AName) const {
    for (int i = 0; i < FCookies.Count(); ++i)
        if (FCookies.Names(i) == AName) return FCookies.ValueFromIndex(i);
    return {};
}

// Splits the target into its raw and decoded parts: "/a%20b?x=1" gives the URI "/a%20b", the
// QueryParams "x=1" and the Document "/a b". Params starts afresh from the query. The result is
// false for a path that does not begin with "/" or that hides a separator in an escape.
bool TIdHTTPRequestInfo::SetCommandAndTarget(const std::string& AMethod, const std::string& ATarget) {
    Command = AMethod;
    CommandType = HTTPCommandTypeOf(AMethod);
    std::string target = ATarget;
    // Absolute form: keep the path (and query) only.
    size_t scheme = target.find("://");
    if (scheme != std::string::npos && target.find('/') > scheme) {
        size_t path = target.find('/', scheme + 3);
        target = path == std::string::npos ? "/" : target.substr(path);
    }
    size_t q = target.find('?');
    URI = target.substr(0, q);
    QueryParams = q == std::string::npos ? std::string() : target.substr(q + 1);
    FParams.Clear();
    if (!QueryParams.empty()) DecodeHTTPFormParams(QueryParams, FParams);
    Document.clear();
    // The target of a server-wide OPTIONS request is no path, so the checks below do not apply to
    // it.
    if (URI == "*") {
        Document = URI;
        return true;
    }
    // Decoded once, then its dot segments resolved, so a handler that maps it onto files never sees
    // a ".." (encoded or not); a "/" or NUL hidden in an escape would change the segments.
    if (URI.empty() || URI.front() != '/' || detail::HasEncodedSeparator(URI)) return false;
    return detail::RemoveDotSegments(TIdURI::URLDecode(URI), Document);
}

// Gathers the cookies of all Cookie headers into one list, in the order they came. "a=1; b; c=3"
// gives "a=1" and "c=3": an item without "=" is left out.
void TIdHTTPRequestInfo::ParseCookies() {
    FCookies.Clear();
    for (int i = 0; i < RawHeaders().Count(); ++i) {
        if (!SameText(RawHeaders().HeaderName(i), "Cookie")) continue;
        std::string value = RawHeaders().HeaderValue(i);
        size_t start = 0;
        while (start < value.size()) {
            size_t semi = value.find(';', start);
            // For the last item semi is npos, and semi - start is still larger than what remains,
            // so substr takes everything up to the end.
            std::string_view item = detail::TrimOWS(std::string_view(value).substr(start, semi - start));
            if (item.find('=') != std::string_view::npos) FCookies.Add(std::string(item));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
}

// --- Response info

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdTCPConnection* AConnection)
    : FServer(AServer), FRequestInfo(ARequestInfo), FConnection(AConnection) {
    ResponseText = HTTPResponseTextOf(200);
    if (AServer) ServerSoftware = AServer->ServerSoftware;
    ContentType.clear();
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
    // An application that wants to keep its content stream has to clear FreeContentStream before
    // the response is destroyed.
    if (FreeContentStream) delete FContentStream;
}

// Also replaces ResponseText, so a text of the handler's own has to be set after the number.
void TIdHTTPResponseInfo::SetResponseNo(int AValue) {
    FResponseNo = AValue;
    ResponseText = HTTPResponseTextOf(AValue);
}

void TIdHTTPResponseInfo::Redirect(const std::string& AURL) {
    SetResponseNo(302);
    Location = AURL;
}

void TIdHTTPResponseInfo::SetDefaultErrorPage() {
    // Content that a handler has supplied wins over the built-in page, and its ContentType is left
    // alone with it. Otherwise a 404 gets a small HTML page reading "404 Not Found".
    if (!ContentText.empty() || FContentStream) return;
    ContentType = "text/html; charset=utf-8";
    ContentText = "<HTML><BODY><B>" + std::to_string(FResponseNo) + " " + ResponseText + "</B></BODY></HTML>";
}

int64_t TIdHTTPResponseInfo::ContentSize() const {
    // Counts from the stream's current position, so a stream of 100 bytes standing at 40 has 60 to
    // send. A handler that has just filled a stream must rewind it. A stream also takes precedence
    // over ContentText.
    if (FContentStream) return FContentStream->Size() - FContentStream->Position();
    return int64_t(ContentText.size());
}

std::string TIdHTTPResponseInfo::StatusLine() const {
    // Only a request with minor version 0 is answered as HTTP/1.0; without request info the answer
    // is HTTP/1.1.
    std::string version = FRequestInfo && FRequestInfo->VersionMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
    return version + " " + std::to_string(FResponseNo) + " " + NoLineBreaks(ResponseText);
}

// Rebuilds the header list from the response's fields, so a second call does not double the lines.
// The first two checks can change the status and add an error page, which is why they come before
// the content type and length are worked out.
void TIdHTTPResponseInfo::BuildHeaders() {
    if (!AuthRealm.empty()) {
        // An existing 401 is left alone because SetResponseNo would overwrite a ResponseText that
        // the handler chose for it.
        if (FResponseNo != 401) SetResponseNo(401);
        WWWAuthenticate = "Basic realm=\"" + NoLineBreaks(AuthRealm) + "\"";
        SetDefaultErrorPage();
    }
    if (FResponseNo >= 400) SetDefaultErrorPage();
    TIdHeaderList& h = RawHeaders();
    h.Clear();
    std::string type = ContentType;
    if (type.empty() && (!ContentText.empty() || FContentStream)) type = "text/html";
    if (!type.empty()) {
        // A type that already names a charset keeps it. Otherwise "text/html" with the CharSet
        // "utf-8" becomes "text/html; charset=utf-8".
        if (!CharSet.empty() && type.find("charset=") == std::string::npos) type += "; charset=" + CharSet;
        h.Add("Content-Type: " + NoLineBreaks(type));
    }
    // HTTP gives these answers no body, so they get no Content-Length either, and FHeadLength
    // stays at -1 to say that nothing was promised. WriteContent makes the same test, and the two
    // must agree or the client would misread where the answer ends.
    bool noBody = FResponseNo / 100 == 1 || FResponseNo == 204 || FResponseNo == 304;
    FHeadLength = -1;
    if (!noBody) {
        // Taken once: a stream (a file) that grows after this is not sent longer than the head says.
        FHeadLength = ContentLength >= 0 ? ContentLength : ContentSize();
        h.Add("Content-Length: " + std::to_string(FHeadLength));
    }
    if (!ContentEncoding.empty()) h.Add("Content-Encoding: " + NoLineBreaks(ContentEncoding));
    if (!CacheControl.empty()) h.Add("Cache-Control: " + NoLineBreaks(CacheControl));
    if (!Location.empty()) h.Add("Location: " + NoLineBreaks(Location));
    if (!WWWAuthenticate.empty()) h.Add("WWW-Authenticate: " + NoLineBreaks(WWWAuthenticate));
    if (!LastModified.empty()) h.Add("Last-Modified: " + NoLineBreaks(LastModified));
    if (!ETag.empty()) h.Add("ETag: " + NoLineBreaks(ETag));
    h.Add("Date: " + (Date.empty() ? CurrentHTTPDate() : NoLineBreaks(Date)));
    if (!ServerSoftware.empty()) h.Add("Server: " + NoLineBreaks(ServerSoftware));
    h.Add(std::string("Connection: ") + (CloseConnection ? "close" : "keep-alive"));
    for (const TIdServerCookie& c : FCookies)
        h.Add("Set-Cookie: " + c.ServerCookie());
    for (int i = 0; i < CustomHeaders().Count(); ++i)
        h.Add(NoLineBreaks(CustomHeaders().Strings(i)));
}

void TIdHTTPResponseInfo::WriteHeader() {
    if (FHeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten("Header has already been written.");
    if (!FConnection || !FConnection->IOHandler()) throw EIdHTTPServerError("No connection to write to.");
    BuildHeaders();
    // Set before the write, so a head that fails halfway still counts as written. DispatchRequest
    // goes by this flag and then closes the connection instead of sending a second head after a
    // broken one.
    FHeaderHasBeenWritten = true;
    // One string, grown in place: no temporary per line.
    std::string head = StatusLine();
    head.reserve(256);
    head += "\r\n";
    for (int i = 0; i < RawHeaders().Count(); ++i) {
        head += RawHeaders().Strings(i);
        head += "\r\n";
    }
    head += "\r\n";
    FConnection->IOHandler()->Write(head);
}

void TIdHTTPResponseInfo::WriteContent() {
    if (FContentWritten) return;
    // Set before the checks below, so the body is tried at most once: a call after a finished or
    // failed one does nothing.
    FContentWritten = true;
    if (!FHeaderHasBeenWritten) throw EIdHTTPServerError("Content written before the header.");
    // The answer to HEAD carries the length the body would have, but not the body itself.
    if (FRequestInfo && FRequestInfo->CommandType == hcHEAD) return;
    bool noBody = FResponseNo / 100 == 1 || FResponseNo == 204 || FResponseNo == 304;
    if (noBody) return;
    TIdIOHandler* io = FConnection->IOHandler();
    if (FContentStream) {
        // From its position, as ContentSize counts, exactly as many bytes as the head said.
        const int64_t rest = std::max<int64_t>(FContentStream->Size() - FContentStream->Position(), 0);
        // With a promised length of 100, a stream that has grown to 120 bytes sends 100, and one
        // that has shrunk to 80 sends 80 and then raises below.
        const int64_t length = FHeadLength >= 0 ? std::min(FHeadLength, rest) : rest;
        if (length > 0) io->Write(FContentStream, length, false);
        // One that shrank cannot keep its promise: the connection must end, not carry on misframed.
        if (length < FHeadLength) throw EIdHTTPServerError("The content ended before its length.");
    } else if (!ContentText.empty())
        io->Write(ContentText);
}

void TIdHTTPResponseInfo::WriteResponse() {
    // A handler may have sent the head itself with WriteHeader; then only the body is left to
    // send.
    if (FHeaderHasBeenWritten) return WriteContent();
    if (!FConnection || !FConnection->IOHandler()) throw EIdHTTPServerError("No connection to write to.");
    // Head and body in one send: two small sends would wait on the peer's delayed ACK (Nagle).
    TIdIOHandler* io = FConnection->IOHandler();
    // A write buffer that is already open belongs to the caller, who also closes it. Only a buffer
    // opened here is closed or cancelled here.
    bool own = !io->WriteBufferingActive();
    if (own) io->WriteBufferOpen(64 * 1024);
    try {
        WriteHeader();
        WriteContent();
    } catch (...) {
        // Dropped rather than flushed, so that a half-built answer is not pushed out on the error
        // path. The header flag stays set even so, and DispatchRequest then closes without sending
        // a 500.
        if (own) io->WriteBufferCancel();
        throw;
    }
    if (own) io->WriteBufferClose();
}

// --- Server

TIdCustomHTTPServer::TIdCustomHTTPServer(TComponent* AOwner)
    : TIdCustomTCPServer(AOwner), FSessionList(std::make_unique<TIdHTTPSessionList>(this)) {
    SetDefaultPort(80);
}

// Ends the remaining sessions while the server object is still whole, because each end hook is
// called through it. After a Shutdown the list has been emptied already, so no session is ended
// twice.
void TIdCustomHTTPServer::BeforeDestruction() {
    TIdCustomTCPServer::BeforeDestruction();
    FSessionList->Clear();
}

void TIdCustomHTTPServer::Shutdown() {
    TIdCustomTCPServer::Shutdown();
    FSessionList->Clear();
}

bool TIdCustomHTTPServer::DoExecute(TIdContext* AContext) {
    // An OnExecute handler replaces the whole HTTP layer: no request is read or parsed for it
    // here.
    if (OnExecute) return TIdCustomTCPServer::DoExecute(AContext);
    return DoExecuteHTTP(AContext);
}

void TIdCustomHTTPServer::DoSessionStart(TIdHTTPSession* ASession) {
    if (OnSessionStart) OnSessionStart(ASession);
}

void TIdCustomHTTPServer::DoSessionEnd(TIdHTTPSession* ASession) {
    if (OnSessionEnd) OnSessionEnd(ASession);
}

void TIdCustomHTTPServer::DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo) {
    // Without a handler nothing is set, and the response goes out as the earlier steps left it.
    if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo) {
    if (OnCommandOther)
        OnCommandOther(AContext, ARequestInfo, AResponseInfo);
    else
        AResponseInfo->SetResponseNo(501);
}

void TIdCustomHTTPServer::DoCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders,
                                             TStream*& VPostStream) {
    if (OnCreatePostStream) OnCreatePostStream(AContext, AHeaders, VPostStream);
}

void TIdCustomHTTPServer::DoDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                               bool& VCanFree) {
    if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, ARequestInfo, VCanFree);
}

bool TIdCustomHTTPServer::DoHeadReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo) {
    // Without a hook the request goes on. When the hook clears this, its response is the answer:
    // the body is not read and no command handler runs.
    bool go = true;
    if (OnHeadReceived) OnHeadReceived(AContext, ARequestInfo, AResponseInfo, go);
    return go;
}

bool TIdCustomHTTPServer::DoPostStreamReceived(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                               TIdHTTPResponseInfo* AResponseInfo) {
    bool go = true;
    if (OnPostStreamReceived) OnPostStreamReceived(AContext, ARequestInfo, AResponseInfo, go);
    return go;
}

void TIdCustomHTTPServer::ParseAuthorization(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo) {
    std::string value = ARequestInfo->RawHeaders().Values("Authorization");
    if (value.empty()) return;
    // The scheme is what stands before the first blank. Without a blank, substr with npos takes
    // the whole value as the scheme and the data stays empty.
    size_t sp = value.find(' ');
    ARequestInfo->AuthType = value.substr(0, sp);
    ARequestInfo->AuthData =
        sp == std::string::npos ? std::string() : std::string(detail::TrimOWS(value.substr(sp + 1)));
    std::string user, password;
    bool handled = false;
    if (OnParseAuthentication)
        OnParseAuthentication(AContext, ARequestInfo->AuthType, ARequestInfo->AuthData, user, password,
                              handled);
    // The hook is asked first, whatever the scheme is. If it does not claim the header, only Basic
    // is understood here; AnswerHead turns the two exceptions below into a 401 and a 400.
    if (!handled) {
        if (!SameText(ARequestInfo->AuthType, "Basic"))
            throw EIdHTTPUnsupportedAuthorisationScheme(RSHTTPUnsupportedAuthorisationScheme);
        std::string decoded;
        try {
            decoded = TIdDecoderMIME::DecodeString(ARequestInfo->AuthData);
        } catch (const EConvertError&) {
            throw EIdHTTPBadAuthorization(RSHTTPBadAuthorization);
        }
        // Only the first colon separates, because a password may contain more of them. "QTpiOmM="
        // decodes to "A:b:c", which gives the user "A" and the password "b:c". Without a colon the
        // whole text is the user name.
        size_t colon = decoded.find(':');
        user = decoded.substr(0, colon);
        password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
    }
    // Says only that credentials came and could be read, or that the hook handled them. Unless the
    // hook has checked them, judging them is left to the later handlers.
    ARequestInfo->AuthExists = true;
    ARequestInfo->AuthUsername = user;
    ARequestInfo->AuthPassword = password;
    ARequestInfo->Username = user;
    ARequestInfo->Password = password;
}

bool TIdCustomHTTPServer::IsSecureConnection(TIdContext* AContext) {
    TIdTCPConnection* conn = AContext ? AContext->Connection() : nullptr;
    // A dynamic_cast of null gives null, so a missing context, connection or handler counts as not
    // secure. PassThrough covers a handler that could speak TLS but is passing plain bytes.
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(conn ? conn->IOHandler() : nullptr);
    return tls && !tls->PassThrough();
}

std::shared_ptr<TIdHTTPSession> TIdCustomHTTPServer::CreateSession(TIdContext* AContext,
                                                                   TIdHTTPResponseInfo* AResponseInfo,
                                                                   TIdHTTPRequestInfo* ARequestInfo) {
    std::shared_ptr<TIdHTTPSession> session;
    // The application may supply its own session, which then enters the list here. One with an
    // empty id could not be found again from a cookie, so it is dropped and a new one is made
    // instead.
    if (OnCreateSession) OnCreateSession(AContext, session);
    if (session) {
        if (session->SessionID().empty())
            session = nullptr;
        else
            FSessionList->Add(session);
    }
    if (!session) session = FSessionList->CreateSession(ARequestInfo->RemoteIP);
    TIdServerCookie cookie;
    cookie.Name = SessionIDCookieName;
    cookie.Value = session->SessionID();
    cookie.Secure = IsSecureConnection(AContext);
    // The cookie travels in the response's head, so a session created after the head was written
    // never becomes known to the client.
    AResponseInfo->AddCookie(cookie);
    ARequestInfo->SetSession(session);
    return session;
}

// Attaches the session named by the client's cookie, or starts one if AutoStartSession is set. An
// id that is unknown, expired or used from another address goes to OnInvalidSession first. False
// ends the request there, with the response as that hook left it.
bool TIdCustomHTTPServer::HandleSessionCookie(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                              TIdHTTPResponseInfo* AResponseInfo) {
    if (!SessionState) return true;
    // Each request sweeps out the expired sessions, so no timer is needed for that. Their end
    // hooks run on the thread serving this request.
    FSessionList->PurgeStaleSessions();
    std::string id = ARequestInfo->CookieValue(SessionIDCookieName);
    if (!id.empty()) {
        auto session = FSessionList->GetSession(id, ARequestInfo->RemoteIP);
        if (session) {
            ARequestInfo->SetSession(session);
            return true;
        }
        bool go = true;
        if (OnInvalidSession) OnInvalidSession(AContext, ARequestInfo, AResponseInfo, go, id);
        if (!go) return false;
    }
    if (AutoStartSession) CreateSession(AContext, AResponseInfo, ARequestInfo);
    return true;
}
namespace {

using TClock = std::chrono::steady_clock;

TClock::time_point After(int AMilliseconds) {
    // A time-out of zero or less means no deadline. It becomes the largest time point, so the
    // comparisons with the clock need no special case.
    return AMilliseconds > 0 ? TClock::now() + std::chrono::milliseconds(AMilliseconds)
                             : TClock::time_point::max();
}

} // namespace

// A request while it is read. On the IO scheduler it is kept between passes of its connection (a
// pass ends when the data that has arrived is used up, and the next one resumes here), and so is the
// wait for the next request: the deadlines say when a pass comes even if no data does.
struct TIdHTTPPendingRequest : TIdContextState {
    detail::THTTPRequestParser Parser;
    // Declared before Response, which keeps a pointer to it; members are destroyed in reverse
    // order, so the request outlives the response.
    std::unique_ptr<TIdHTTPRequestInfo> Request = std::make_unique<TIdHTTPRequestInfo>();
    // Null until FillRequest has run, which is how a resumed pass knows that the head is still
    // incomplete.
    std::unique_ptr<TIdHTTPResponseInfo> Response;
    // From the first byte of the head to its end.
    TClock::time_point HeadDeadline = TClock::time_point::max();
    // From the last byte that came: the wait for a request, and for more of its body.
    TClock::time_point IdleDeadline;
    // After a refusal: what the client still sends is dropped until it closes or this passes.
    // The head step answered the request (its authorization or the head hook): nothing else runs.
    bool Answered = false;
    bool Lingering = false;
    TClock::time_point LingerDeadline = TClock::time_point::max();
    int64_t BytesSeen = 0;

    TIdHTTPPendingRequest(const detail::THTTPRequestLimits& ALimits, const TIdHTTPServerLimits& AServerLimits)
        : Parser(ALimits), IdleDeadline(After(AServerLimits.IdleTimeout)) {}

    bool InHead() const { return Parser.Started() && !Parser.HeadComplete(); }
    // Bytes came: the idle wait starts over, and the first byte of a head starts the head's clock.
    void NoteProgress(const TIdHTTPServerLimits& ALimits) {
        if (Parser.BytesSeen() == BytesSeen) return;
        BytesSeen = Parser.BytesSeen();
        IdleDeadline = After(ALimits.IdleTimeout);
        // Set once and not moved by later bytes. A client that sends its head one byte at a time
        // keeps renewing the idle deadline but still runs into this one. A head that arrives whole
        // in the first piece never needs it.
        if (HeadDeadline == TClock::time_point::max() && InHead()) HeadDeadline = After(ALimits.HeadTimeout);
    }
    TClock::time_point Deadline() const {
        // Once lingering, the request's other deadlines no longer count; they may have passed
        // already, as they have after a 408.
        if (Lingering) return LingerDeadline;
        return InHead() ? std::min(HeadDeadline, IdleDeadline) : IdleDeadline;
    }
};

namespace {

// Reads from the connection into the parser until it stops (head done, request done, error), the
// request's deadline passes, or (AWait false: the IO scheduler, whose reads never wait) nothing more
// has come.
enum TReadOutcome { roProgress, roIdleEnd, roTimedOut, roClosed, roWouldWait };

int MillisecondsUntil(TClock::time_point ADeadline) {
    if (ADeadline == TClock::time_point::max()) return IdTimeoutInfinite;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    // Fractions are cut off and a passed deadline is negative, so 0.4 ms and -5 ms both become 1.
    // The read then returns soon and the caller's own check sees the deadline. The upper bound
    // keeps the value within an int.
    return int(std::clamp<int64_t>(left, 1, 0x7FFFFFFF));
}

// Uses up the bytes already buffered before it reads the socket, so what came along with the
// previous request is not left waiting for new data. With AUntilDone false it stops at the end of
// the head, because FillRequest must set the limit and the target of the body first.
TReadOutcome FeedParser(TIdIOHandler* AIO, TIdHTTPPendingRequest& ARequest,
                        const TIdHTTPServerLimits& ALimits, bool AUntilDone, bool AWait) {
    detail::THTTPRequestParser& parser = ARequest.Parser;
    TIdBuffer& buf = AIO->InputBuffer();
    while (true) {
        while (!buf.Empty()) {
            // Peek makes a copy, so a large buffer is copied in pieces of at most 64 KB instead of
            // whole.
            size_t take = std::min<size_t>(buf.Size(), 64 * 1024);
            std::string piece = buf.Peek(0, take);
            // The parser may take less than it was offered. Only that much is removed, and the
            // rest, such as the start of a pipelined request, stays in the buffer.
            size_t used = parser.Feed(piece);
            buf.Remove(used);
            ARequest.NoteProgress(ALimits);
            if (parser.Failed() || parser.Done() || (!AUntilDone && parser.HeadComplete())) return roProgress;
        }
        TClock::time_point deadline = ARequest.Deadline();
        // Checked only after the buffer is empty, so data that has arrived is used even if the
        // deadline has just passed. If no request has begun, this is merely an idle connection,
        // which is closed without an answer.
        if (TClock::now() >= deadline) return parser.Started() ? roTimedOut : roIdleEnd;
        int n = AIO->ReadFromSource(false, AWait ? MillisecondsUntil(deadline) : 0, false);
        // Zero means the client has closed its side. The parser is told, because a request cut off
        // here is different from a connection that ended between requests.
        if (n == 0) {
            parser.FeedEOF();
            return parser.Started() ? roClosed : roIdleEnd;
        }
        // A wait that ran out comes back to the deadline check above.
        if (n < 0 && !AWait) return roWouldWait;
    }
}

} // namespace

// Here, where the pending request's type is complete.
TIdCustomHTTPServer::~TIdCustomHTTPServer() = default;

std::unique_ptr<TIdHTTPPendingRequest> TIdCustomHTTPServer::NewPendingRequest() const {
    detail::THTTPRequestLimits limits;
    limits.MaxRequestLineLength = Limits.MaxRequestLineLength;
    limits.MaxHeaderLineLength = Limits.MaxHeaderLineLength;
    limits.MaxHeaderCount = Limits.MaxHeaderCount;
    // MaxReadBufferSize can only lower the limit for the head: 8192 against a MaxHeadSize of 16384
    // gives 8192. Zero or less leaves MaxHeadSize as it is.
    limits.MaxHeadSize = MaxReadBufferSize > 0
                             ? std::min<size_t>(Limits.MaxHeadSize, size_t(MaxReadBufferSize))
                             : Limits.MaxHeadSize;
    // The head admits any declared length: the cap depends on the post stream, made after the head.
    limits.MaxBodySize = std::numeric_limits<int64_t>::max();
    auto p = std::make_unique<TIdHTTPPendingRequest>(limits, Limits);
    p->Parser.SetSeparator(HeaderSeparator);
    return p;
}

void TIdCustomHTTPServer::ContextCreated(TIdContext* AContext) {
    TIdCustomTCPServer::ContextCreated(AContext);
    TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler() : nullptr;
    TIdServerIOHandler* server = IOHandler();
    if (!io || !server) return;
    // Also under an OnExecute of the owner's: every answer it has this layer write, and whatever it
    // writes itself, goes through the same socket.
    server->SetWriteTimeout(io, Limits.WriteTimeout);
    // On the other schedulers the blocking read carries the time-out itself. Only on the IO
    // scheduler does something have to bring a silent connection back for a pass.
    if (!SchedulerIsIO()) return;
    // A handler of its own (OnExecute) reads the first request itself; on the IO scheduler its first
    // pass still comes at the head time-out when the client sends nothing, so it can end the connection.
    if (OnExecute)
        server->SetReadDeadline(io, AContext->Accepted() + std::chrono::milliseconds(Limits.HeadTimeout));
    else
        KeepUntilData(AContext, NewPendingRequest());
}

void TIdCustomHTTPServer::KeepUntilData(TIdContext* AContext,
                                        std::unique_ptr<TIdHTTPPendingRequest> ARequest) {
    // A connection that sends nothing still gets its pass at the deadline, to be ended.
    if (TIdServerIOHandler* server = IOHandler())
        if (TIdTCPConnection* conn = AContext->Connection())
            server->SetReadDeadline(conn->IOHandler(), ARequest->Deadline());
    // Comes last because the move leaves ARequest empty, and its deadline is needed above.
    AContext->ProtocolState() = std::move(ARequest);
}

void TIdCustomHTTPServer::ContextDisconnected(TIdContext* AContext) {
    // The request that waited goes now (a context that never got this far frees its own).
    AContext->ProtocolState().reset();
    TIdCustomTCPServer::ContextDisconnected(AContext);
}

bool TIdCustomHTTPServer::DoExecuteHTTP(TIdContext* AContext) {
    // On the IO scheduler a pass runs only when new data is signalled, so requests that came pipelined
    // with the one just served are served in the same pass.
    bool more = false;
    bool alive;
    do {
        alive = ServeHTTPRequest(AContext, more);
    } while (alive && more);
    return alive;
}

bool TIdCustomHTTPServer::ServeHTTPRequest(TIdContext* AContext, bool& VMore) {
    VMore = false;
    TIdTCPConnection* conn = AContext->Connection();
    // No connected check here: it costs a system call per request, and the read below notices a close.
    if (!conn || !conn->IOHandler()) return false;
    // Where a connection has a thread of its own, a read may block until its deadline. On the IO
    // scheduler the thread is shared, so the steps return Later instead.
    const bool wait = !SchedulerIsIO();

    std::unique_ptr<TIdHTTPPendingRequest> p;
    if (!wait) {
        // Only this layer keeps state in the contexts it serves.
        p.reset(static_cast<TIdHTTPPendingRequest*>(AContext->ProtocolState().release()));
    }
    if (!p) p = NewPendingRequest();

    THTTPStep step = THTTPStep::Next;
    // Takes up a parked request where it stopped: a lingering one only drops input, one without a
    // Response still lacks part of its head, and any other is waiting for its body. Linger returns
    // Later or End, so a refused request goes no further than this.
    if (p->Lingering) {
        step = Linger(AContext, *p, wait);
    } else if (!p->Response) {
        step = ReadRequestHead(AContext, *p, wait);
        if (step == THTTPStep::Next) step = FillRequest(AContext, *p, wait);
    }
    if (step == THTTPStep::Next) step = ReadRequestBody(AContext, *p, wait);
    if (step == THTTPStep::Later) {
        KeepUntilData(AContext, std::move(p));
        return true;
    }
    if (step == THTTPStep::End) return false;
    if (!DispatchRequest(AContext, *p)) return false;
    // Stays false on a blocking scheduler: returning true is enough there, since the next run
    // finds the buffered bytes before it reads the socket.
    VMore = !wait && !conn->IOHandler()->InputBufferIsEmpty();
    // The wait for the next request has its deadline too.
    if (!wait && !VMore) KeepUntilData(AContext, NewPendingRequest());
    return true;
}

TIdCustomHTTPServer::THTTPStep
TIdCustomHTTPServer::Refuse(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, int AStatus, bool AWait) {
    // A response of its own, so that cookies or content a hook has put into the request's response
    // do not go out with the refusal. For 400 and above the default error page fills the body.
    TIdHTTPResponseInfo response(this, ARequest.Request.get(), AContext->Connection());
    response.SetResponseNo(AStatus);
    return RefuseWith(AContext, ARequest, response, AWait);
}

TIdCustomHTTPServer::THTTPStep TIdCustomHTTPServer::RefuseWith(TIdContext* AContext,
                                                               TIdHTTPPendingRequest& ARequest,
                                                               TIdHTTPResponseInfo& AResponse, bool AWait) {
    TIdTCPConnection* conn = AContext->Connection();
    // Set before the write so that the head says "Connection: close". What remains of the refused
    // request is never parsed, so no later request could be told apart from it.
    AResponse.CloseConnection = true;
    try {
        AResponse.WriteResponse();
        // The client may still be sending what we refused: closing on unread data would reset the
        // connection and could take the answer with it, so the rest is read and dropped for a while.
        if (TIdSocketHandle* binding = AContext->Binding())
            GStack().WSShutdown(binding->Handle(), Id_SD_SEND);
    } catch (const EIdException&) {
        // The client is gone already; closing is all there is left.
        conn->Disconnect(false);
        return THTTPStep::End;
    }
    // Set before the call because Linger may return Later; the next pass then goes straight back
    // to it instead of parsing again.
    ARequest.Lingering = true;
    // At least 1 ms, because After takes zero as no deadline, and lingering would then last as
    // long as the client likes.
    ARequest.LingerDeadline = After(std::max(Limits.LingerTimeout, 1));
    return Linger(AContext, ARequest, AWait);
}

TIdCustomHTTPServer::THTTPStep TIdCustomHTTPServer::Linger(TIdContext* AContext,
                                                           TIdHTTPPendingRequest& ARequest, bool AWait) {
    TIdTCPConnection* conn = AContext->Connection();
    TIdIOHandler* io = conn->IOHandler();
    try {
        while (true) {
            // Dropped in each round, so that whatever the client goes on sending does not pile up
            // in memory. None of it reaches the parser.
            io->InputBuffer().Clear();
            if (TClock::now() >= ARequest.LingerDeadline) break;
            int n = io->ReadFromSource(false, AWait ? MillisecondsUntil(ARequest.LingerDeadline) : 0, false);
            if (n == 0) break; // the client has closed: nothing is left to reset
            // Nothing has come yet. The caller parks the request, and its next pass comes with new
            // data or at the linger deadline.
            if (n < 0 && !AWait) return THTTPStep::Later;
        }
    } catch (const EIdException&) {
        // Closed or reset by the client meanwhile.
    }
    conn->Disconnect(false);
    return THTTPStep::End;
}

TIdCustomHTTPServer::THTTPStep
TIdCustomHTTPServer::ReadRequestHead(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, bool AWait) {
    TIdTCPConnection* conn = AContext->Connection();
    detail::THTTPRequestParser& parser = ARequest.Parser;
    TReadOutcome got = FeedParser(conn->IOHandler(), ARequest, Limits, false, AWait);
    if (got == roWouldWait) return THTTPStep::Later;
    // No request had begun when the client closed or the idle time ran out. There is nothing to
    // answer, so no 408 is sent.
    if (got == roIdleEnd) {
        conn->Disconnect(false);
        return THTTPStep::End;
    }
    if (got == roTimedOut) return Refuse(AContext, ARequest, 408, AWait);
    if (parser.Failed()) {
        int status = detail::HTTPRequestErrorStatus(parser.Error());
        // A status of zero means that no answer is due, and the connection is simply closed.
        if (status != 0) return Refuse(AContext, ARequest, status, AWait);
        conn->Disconnect(false);
        return THTTPStep::End;
    }
    return THTTPStep::Next;
}

TIdCustomHTTPServer::THTTPStep TIdCustomHTTPServer::FillRequest(TIdContext* AContext,
                                                                TIdHTTPPendingRequest& ARequest, bool AWait) {
    TIdTCPConnection* conn = AContext->Connection();
    detail::THTTPRequestParser& parser = ARequest.Parser;
    // The response and the body stream are tied to this object, so it must stay at its address
    // until the request is finished, also while it is parked between passes.
    TIdHTTPRequestInfo& req = *ARequest.Request;
    req.RawHTTPCommand = parser.RequestLine();
    req.Version = parser.Version();
    req.VersionMinor = parser.VersionMinor();
    req.SetCommandAndTarget(parser.Method(), parser.Target());
    for (const std::string& h : parser.Headers()) {
        if (HeaderSeparator == ':') {
            req.RawHeaders().Add(h);
        } else {
            // The header list reads "Name: value"; the separator is the transport's business.
            size_t sep = h.find(HeaderSeparator);
            // Only the first separator is replaced. With "=" as the separator, "A=b=c" becomes
            // "A:b=c".
            req.RawHeaders().Add(h.substr(0, sep) + ":" + h.substr(sep + 1));
        }
    }
    req.ProcessHeaders();
    req.Host = parser.Host();
    if (TIdSocketHandle* b = AContext->Binding()) {
        // Sessions are tied to this address, so it has to be known before HandleSessionCookie
        // runs.
        req.RemoteIP = b->PeerIP();
        req.RemotePort = b->PeerPort();
    }
    // -1 stands both for no body and for one whose length was not declared.
    req.ContentLength = parser.BodyKind() == detail::hqbLength ? parser.ContentLength() : -1;
    req.KeepAlive = parser.KeepAlive();
    req.ParseCookies();
    ARequest.Response = std::make_unique<TIdHTTPResponseInfo>(this, &req, conn);
    // The connection stays open only if both the server's setting and the request allow it. A
    // handler can still change this until the head is written.
    ARequest.Response->CloseConnection = !(KeepAlive && parser.KeepAlive());
    // Who asks comes first: a refused request's body is never read, so nothing of it is stored.
    ARequest.Answered = !AnswerHead(AContext, req, *ARequest.Response);
    // The unread body stands in front of the next request on this connection, so the answer has to
    // end it. An answered request without a body goes on to DispatchRequest, which skips the
    // handlers and writes the response.
    if (ARequest.Answered && parser.BodyKind() != detail::hqbNone)
        return RefuseWith(AContext, ARequest, *ARequest.Response, AWait);

    if (parser.BodyKind() != detail::hqbNone) {
        // The body, into the hook's stream or our own memory stream.
        TStream* stream = nullptr;
        DoCreatePostStream(AContext, &req.RawHeaders(), stream);
        // From here the request owns the stream, also one that the hook made, until
        // DoneWithPostStream gives it back to the application.
        req.SetPostStream(stream ? stream : new TMemoryStream(), true);
        TStream* target = req.PostStream();
        detail::THTTPRequestLimits limits = parser.Limits();
        auto* cap = dynamic_cast<IIdHTTPPostStreamCap*>(target);
        // A stream that knows its own limit overrides the server's. This replaces the unlimited
        // size that NewPendingRequest gave the parser.
        limits.MaxBodySize = cap ? cap->MaxBodySize() : Limits.MaxBodySize;
        parser.SetLimits(limits);
        // A declared length is judged before any of the body is stored: with a limit of 1000, a
        // length of 1000 passes and 1001 gets a 413. A body without a declared length can be
        // measured only while it arrives.
        if (parser.BodyKind() == detail::hqbLength && parser.ContentLength() > limits.MaxBodySize) {
            DoneWithPostStream(AContext, req);
            return Refuse(AContext, ARequest, 413, AWait);
        }
        // Holds a plain pointer, so the stream must live as long as the parser is fed. Where the
        // stream is given up early, in ReadRequestBody, only Linger follows, and that does not
        // feed the parser.
        parser.OnBody = [target](const uint8_t* d, size_t n) { target->Write(d, int64_t(n)); };
        // The client may be holding its body back for this line. It is sent only after the checks
        // above, so a body that will be refused is not invited.
        if (parser.ExpectContinue()) conn->IOHandler()->Write(req.Version + " 100 Continue\r\n\r\n");
    }
    return THTTPStep::Next;
}

bool TIdCustomHTTPServer::AnswerHead(TIdContext* AContext, TIdHTTPRequestInfo& ARequest,
                                     TIdHTTPResponseInfo& AResponse) {
    try {
        // Comes before the hook, so that OnHeadReceived can decide by the credentials.
        ParseAuthorization(AContext, &ARequest);
        return DoHeadReceived(AContext, &ARequest, &AResponse);
    } catch (const EIdSilentException&) {
        // Caught apart from the general case below, which would turn it into a 500. No answer is
        // made for these two kinds here; they go on to the caller.
        throw;
    } catch (const EIdSocketError&) {
        throw;
    } catch (const EIdHTTPBadAuthorization& e) {
        AResponse.SetResponseNo(400);
        AResponse.CloseConnection = true;
        AResponse.ContentType = "text/plain; charset=utf-8";
        AResponse.ContentText = e.Message();
        return false;
    } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
        // CloseConnection is left as it was, so after a request without a body the client can try
        // again with other credentials on the same connection.
        AResponse.SetResponseNo(401);
        // A bearer token nobody accepted: the challenge says so (RFC 6750 section 3).
        if (SameText(ARequest.AuthType, "Bearer"))
            AResponse.WWWAuthenticate = "Bearer error=\"invalid_token\"";
        AResponse.ContentType = "text/plain; charset=utf-8";
        AResponse.ContentText = e.Message();
        return false;
    } catch (const std::exception&) {
        // A hook failed: a plain 500, its message stays on our side.
        AResponse.SetResponseNo(500);
        AResponse.CloseConnection = true;
        return false;
    }
}

void TIdCustomHTTPServer::DoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo& ARequest) {
    if (!ARequest.PostStream()) return;
    bool canFree = true;
    DoDoneWithPostStream(AContext, &ARequest, canFree);
    // The application has kept the stream, for example to work on it later, so the request must
    // forget it before its destructor would delete it. Otherwise the stream is freed with the
    // request.
    if (!canFree) ARequest.ReleasePostStream();
}

TIdCustomHTTPServer::THTTPStep
TIdCustomHTTPServer::ReadRequestBody(TIdContext* AContext, TIdHTTPPendingRequest& ARequest, bool AWait) {
    detail::THTTPRequestParser& parser = ARequest.Parser;
    if (parser.BodyKind() == detail::hqbNone || parser.Done()) return THTTPStep::Next;
    TIdTCPConnection* conn = AContext->Connection();
    TReadOutcome body = FeedParser(conn->IOHandler(), ARequest, Limits, true, AWait);
    if (body == roWouldWait) return THTTPStep::Later;
    if (parser.Done()) return THTTPStep::Next;
    DoneWithPostStream(AContext, *ARequest.Request);
    // A parser error has its own status; a body that stalled past its deadline gets a 408. If the
    // client has closed, or no status applies, the connection ends without an answer.
    int status = parser.Failed() ? detail::HTTPRequestErrorStatus(parser.Error()) : 408;
    if (body == roClosed || status == 0) {
        conn->Disconnect(false);
        return THTTPStep::End;
    }
    return Refuse(AContext, ARequest, status, AWait);
}

bool TIdCustomHTTPServer::DispatchRequest(TIdContext* AContext, TIdHTTPPendingRequest& ARequest) {
    TIdTCPConnection* conn = AContext->Connection();
    TIdHTTPRequestInfo& req = *ARequest.Request;
    TIdHTTPResponseInfo& response = *ARequest.Response;
    try {
        if (TStream* target = req.PostStream()) {
            // Writing the body left the position at the end. It is moved back so that the handlers
            // read from the first byte, and again below after the form has been copied.
            target->SetPosition(0);
            if (ParseParams &&
                SameText(ExtractHeaderItem(req.ContentType), "application/x-www-form-urlencoded")) {
                TStringStream text;
                // A count of 0 means the whole stream, not nothing.
                text.CopyFrom(target, 0);
                target->SetPosition(0);
                req.FormParams = text.DataString();
                // Form values are added after those of the query, so a name present in both
                // appears twice, with the query's value first.
                DecodeHTTPFormParams(req.FormParams, req.Params());
            }
        }
        // The order matters: an answered request skips both hooks, and the session is attached
        // before OnPostStreamReceived runs. If either hook says no, the command handlers are
        // skipped and the response is sent as it stands.
        if (!ARequest.Answered && HandleSessionCookie(AContext, &req, &response) &&
            (!req.PostStream() || DoPostStreamReceived(AContext, &req, &response))) {
            switch (req.CommandType) {
            case hcHEAD:
            case hcGET:
            case hcPOST:
                DoCommandGet(AContext, &req, &response);
                break;
            // PUT, DELETE, OPTIONS, TRACE and unknown methods come here, and get a 501 unless
            // OnCommandOther is set.
            default:
                DoCommandOther(AContext, &req, &response);
                break;
            }
        }
        // A hook that wrote the head has answered: nothing more is written for it.
        if (!response.HeaderHasBeenWritten()) response.WriteResponse();
    } catch (const EIdSilentException&) {
        // The hook for the post stream still runs, so that an application can take its stream
        // back, and then the exception goes on without an answer.
        DoneWithPostStream(AContext, req);
        throw;
    } catch (const EIdSocketError&) {
        DoneWithPostStream(AContext, req);
        throw;
    } catch (const std::exception&) {
        // A handler failed: a plain 500 unless something was written; the message stays on our side.
        if (OnCommandError) {
            // Runs before the check below, so a hook that writes the response itself replaces the
            // 500.
            RunReportStep([&] { OnCommandError(AContext, &req, &response); });
        }
        if (!response.HeaderHasBeenWritten()) {
            // A fresh response, so nothing the failed handler had filled in, neither cookies nor
            // content, reaches the client.
            TIdHTTPResponseInfo failed(this, &req, conn);
            failed.SetResponseNo(500);
            failed.CloseConnection = true;
            try {
                failed.WriteResponse();
            } catch (const EIdException&) {
                // The connection is going away already; it is closed either way.
            }
        }
        DoneWithPostStream(AContext, req);
        // Closed even when the 500 went out. If the handler had already sent part of an answer,
        // the client could not tell where the next one begins.
        conn->Disconnect(false);
        return false;
    }
    // Comes after the answer is written, since the handlers and the write may still need the
    // stream.
    DoneWithPostStream(AContext, req);
    if (response.CloseConnection) {
        conn->Disconnect(true);
        return false;
    }
    return true;
}

} // namespace wyn
