/*
 * Masks secrets in traffic text before it is logged, and builds that masking into the client and
 * server log intercepts. Header lines and OAuth fields are handled by character-driven state
 * machines that carry their state from one buffer to the next, while request paths are edited in
 * one complete text. The client intercept masks header lines only and shares one lock between both
 * directions. Each accepted server connection applies header, path and OAuth masking in that
 * order, with its own masks and lock for each direction. Connecting resets the masks, so an
 * unfinished line of one stream does not colour the next.
 */
#include "foundation/wynSocket_Classes_Indy.h"

#include <algorithm>
#include <array>

#include "platform/rtl/DateUtils.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Credential masking

namespace detail {

namespace {

// Header names whose values are secrets, with their colon, in lower case.
constexpr std::string_view kCredentialHeaders[] = {"authorization:", "proxy-authorization:", "api-key:"};
constexpr std::string_view kMaskText = "***";

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// True while aLine can still grow into aName, which has to be in lower case: "Auth" fits
// "authorization:", "Author:" does not. An empty aLine fits every name.
bool SameAsPrefix(std::string_view aLine, std::string_view aName) {
    if (aLine.size() > aName.size()) return false;
    for (size_t i = 0; i < aLine.size(); ++i)
        if (LowerAscii(aLine[i]) != aName[i]) return false;
    return true;
}

} // namespace

// Runs one state per character and keeps FLine between calls. Fed "Api-K" and then "ey:
// 123\r\nHost", it returns "Api-K" and then "ey:***\r\nHost".
std::string TwynCredentialMask::Apply(std::string_view aData) {
    std::string out;
    out.reserve(aData.size());
    // A piece may also begin a line of its own (writers that do not end their pieces with a line
    // break); masking too much is harmless, too little is not.
    if (FState == msPlain) FState = msLineStart;
    for (char c : aData) {
        // Either character ends a line in every state, and it is copied even after a masked value,
        // so the log keeps its line structure.
        if (c == '\r' || c == '\n') {
            out += c;
            FState = msLineStart;
            FLine.clear();
            continue;
        }
        switch (FState) {
        case msLineStart:
            FState = msMatching;
            [[fallthrough]];
        case msMatching: {
            // The name and colon are kept; the bytes go out as they come.
            FLine += c;
            out += c;
            bool prefix = false;
            for (std::string_view name : kCredentialHeaders) {
                if (!SameAsPrefix(FLine, name)) continue;
                prefix = true;
                if (FLine.size() == name.size()) {
                    out += kMaskText;
                    FState = msMasked;
                    FLine.clear();
                }
                // The first fitting name decides. This holds because no name in the list is a
                // prefix of another, so a later one cannot be complete here; keep that true when
                // adding names.
                break;
            }
            if (!prefix) {
                FState = msPlain;
                FLine.clear();
            }
            break;
        }
        case msPlain:
            out += c;
            break;
        case msMasked:
            break; // the value, up to the end of its line, stays out
        }
    }
    return out;
}

void TwynCredentialMask::Reset() {
    FState = msLineStart;
    FLine.clear();
}

std::string MaskCredentialPaths(std::string_view aData) {
    // Each occurrence of aPrefix: aSegments segments after it become "***".
    auto mask = [](std::string text, std::string_view aPrefix, int aSegments) {
        size_t at = 0;
        while ((at = text.find(aPrefix, at)) != std::string::npos) {
            size_t pos = at + aPrefix.size();
            for (int i = 0; i < aSegments; ++i) {
                // Without a terminator the search yields npos, which min turns into the end of the
                // text. An empty segment gets the mask as well.
                const size_t end = std::min(text.find_first_of("/? \r\n", pos), text.size());
                text.replace(pos, end - pos, kMaskText);
                pos += kMaskText.size();
                // A path with fewer segments than asked for ends here, so the query or the next
                // word is not taken for a segment.
                if (pos >= text.size() || text[pos] != '/') break;
                ++pos;
            }
            // The search resumes behind the inserted mask, so each round moves forward and the
            // loop ends.
            at = pos;
        }
        return text;
    };
    std::string text = mask(std::string(aData), "/wyn/auth/url/", 2);
    text = mask(std::move(text), "/wyn/req/auth/session/", 2);
    return mask(std::move(text), "/wyn/auth/session/", 1);
}

std::string MaskCredentials(std::string_view aData) {
    TwynCredentialMask mask;
    return mask.Apply(aData);
}

// --- OAuth secrets in form fields and JSON members

namespace {

constexpr std::array<std::string_view, 7> kSecretNames{
    "client_secret", "code", "code_verifier", "refresh_token", "access_token", "id_token", "password"};

bool IsSecretName(std::string_view aName) {
    for (std::string_view name : kSecretNames)
        if (aName == name) return true;
    return false;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a form or query field may begin: after these, or at the start.
bool IsFieldDelimiter(char c) {
    return c == '&' || c == '?' || c == '\r' || c == '\n' || c == ' ' || c == ';' || c == ',' || c == '{';
}

// A masked form value ends at the next field, line or word.
bool EndsFormValue(char c) {
    return c == '&' || c == '\r' || c == '\n' || c == ' ' || c == '"' || c == '\'';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Names longer than the longest secret name cannot match; the word is not kept beyond that.
constexpr size_t kMaxNameLength = 16;

} // namespace

// The start of a text counts as a place where a field may begin, hence FWordStart is true.
void TwynOAuthSecretMask::Reset() {
    FState = osField;
    FWord.clear();
    FWordStart = true;
}

// One character outside any masked value or quoted text.
void TwynOAuthSecretMask::Plain(char c, std::string& aOut) {
    aOut += c;
    if (c == '"') {
        FState = osQuoted;
        FWord.clear();
        return;
    }
    // "code=abc&state=x" becomes "code=***&state=x". The word must match as a whole and begin at a
    // delimiter, so "postcode=1" and "x-code=1" pass unchanged.
    if (c == '=') {
        if (FWordStart && IsSecretName(FWord)) {
            aOut += kMaskText;
            FState = osFormValue;
        }
        FWord.clear();
        FWordStart = false;
        return;
    }
    if (IsNameChar(c)) {
        // The word stops growing at 17 characters. The longest secret name has 13, so a word cut
        // short here cannot equal one.
        if (FWord.size() <= kMaxNameLength) FWord += c;
        return;
    }
    FWord.clear();
    FWordStart = IsFieldDelimiter(c);
}

// For JSON the path is osQuoted, osAfterName, osBeforeValue, osValue: {"code": "a\"b"} comes out
// as {"code": "***"}. The state and FWord outlive the call, which is how a member split over two
// pieces is still recognised.
std::string TwynOAuthSecretMask::Apply(std::string_view aData) {
    std::string out;
    out.reserve(aData.size());
    for (char c : aData) {
        switch (FState) {
        case osField:
            Plain(c, out);
            break;
        case osFormValue:
            if (EndsFormValue(c)) {
                FState = osField;
                FWord.clear();
                // The character that ends a value may also open the next field, as "&" does; a
                // quote does not.
                FWordStart = IsFieldDelimiter(c);
                out += c;
                if (c == '"') FState = osQuoted;
            }
            break;
        case osQuoted:
            out += c;
            if (c == '\\') {
                FState = osQuotedEscape;
            } else if (c == '"') {
                // Any quoted text can be a name until the next character shows otherwise. In
                // "response_type":"code", the second string is followed by a comma, so it leads
                // back to osField.
                FState = IsSecretName(FWord) ? osAfterName : osField;
                FWord.clear();
                FWordStart = false;
            } else if (FWord.size() <= kMaxNameLength) {
                FWord += c;
            }
            break;
        case osQuotedEscape:
            out += c;
            FWord += '\\'; // an escaped name is no plain secret name
            FState = osQuoted;
            break;
        case osAfterName:
            if (IsBlank(c)) {
                out += c;
            } else if (c == ':') {
                out += c;
                FState = osBeforeValue;
            } else {
                FState = osField;
                // The character is handled again as ordinary text, because it may itself be a
                // delimiter or an opening quote.
                Plain(c, out);
            }
            break;
        case osBeforeValue:
            if (IsBlank(c)) {
                out += c;
            } else if (c == '"') {
                out += c;
                // The mask is written when the value opens, so a value spread over several pieces
                // shows "***" once and its remainder is dropped.
                out += kMaskText;
                FState = osValue;
            } else {
                FState = osField;
                Plain(c, out);
            }
            break;
        case osValue:
            if (c == '\\') {
                // The character after a backslash is skipped unseen, so an escaped quote does not
                // end the value.
                FState = osValueEscape;
            } else if (c == '"') {
                out += c;
                FState = osField;
                FWordStart = false;
            }
            break;
        case osValueEscape:
            FState = osValue;
            break;
        }
    }
    return out;
}

std::string MaskOAuthSecrets(std::string_view aData) {
    TwynOAuthSecretMask mask;
    return mask.Apply(aData);
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Client log file

TwynIdLogFileBase::TwynIdLogFileBase(TComponent* AOwner) : TIdLogFile(AOwner) {}

void TwynIdLogFileBase::LogWriteString(const std::string& AText) {
    TwynLockHold hold(*this);
    TIdLogFile::LogWriteString(AText);
}

// Uses a fresh mask and leaves the stream masks alone. Text that is already masked stays the same:
// "Authorization:***" yields itself.
void TwynIdLogFileBase::FilterData(std::string& AData) {
    AData = detail::MaskCredentials(AData);
}

void TwynIdLogFileBase::LogSendString(const std::string& aText) {
    LogSentData(IdLogDateTimeToStr(Now()), detail::MaskCredentials(aText));
}

void TwynIdLogFileBase::LogRecvString(const std::string& aText) {
    LogReceivedData(IdLogDateTimeToStr(Now()), detail::MaskCredentials(aText));
}

void TwynIdLogFileBase::LogSendDecodedString(const std::string& aText) {
    LogWriteString("Sent " + IdLogDateTimeToStr(Now()) + ": " + detail::MaskCredentials(aText) + "\r\n");
}

void TwynIdLogFileBase::LogRecvDecodedString(const std::string& aText) {
    LogWriteString("Recv " + IdLogDateTimeToStr(Now()) + ": " + detail::MaskCredentials(aText) + "\r\n");
}

// Masking has to come before the line breaks are replaced, since the mask finds the start and end
// of a header by them. The caller holds FLock, which guards AMask.
std::string TwynIdLogFileBase::PrepareMasked(const TIdBytes& ABuffer, detail::TwynCredentialMask& AMask) {
    std::string data = AMask.Apply(BytesToString(ABuffer));
    return ReplaceCRLF() ? ReplaceLineBreaks(data) : data;
}

void TwynIdLogFileBase::Open() {
    {
        TwynLockHold hold(*this);
        FSendMask.Reset();
        FRecvMask.Reset();
    }
    TIdLogFile::Open();
}

void TwynIdLogFileBase::Connect(TComponent* AConnection) {
    {
        TwynLockHold hold(*this);
        FSendMask.Reset();
        FRecvMask.Reset();
    }
    TIdLogFile::Connect(AConnection);
}

void TwynIdLogFileBase::Send(TIdBytes& VBuffer) {
    // Each direction is one stream to the mask, so a header split across buffers is still caught.
    if (Active()) {
        // The hold spans masking and writing, so records are written in the order in which the
        // mask saw the buffers.
        TwynLockHold hold(*this);
        LogSentData(RecordTime(), PrepareMasked(VBuffer, FSendMask));
    }
    TIdConnectionIntercept::Send(VBuffer);
}

void TwynIdLogFileBase::Receive(TIdBytes& VBuffer) {
    // The base call comes first because it takes the buffer by reference; the record shows the
    // bytes as they are handed on to the caller.
    TIdConnectionIntercept::Receive(VBuffer);
    if (Active()) {
        TwynLockHold hold(*this);
        LogReceivedData(RecordTime(), PrepareMasked(VBuffer, FRecvMask));
    }
}

// ---------------------------------------------------------------------------------------------------
// Server log file

TwynIdLogFileServer::TwynIdLogFileServer(TComponent* AOwner) : TIdServerInterceptLogFile(AOwner) {}

// LogTime, ReplaceCRLF and Active are copied once, at this moment. The caller owns the returned
// intercept, which refers back to this log; a null AConnection leaves it unconnected.
TOwned<TIdConnectionIntercept> TwynIdLogFileServer::Accept(TComponent* AConnection) {
    TOwned<detail::TwynIdLogFileServerConnection> intercept(new detail::TwynIdLogFileServerConnection());
    intercept->SetServerInterceptLog(this);
    intercept->SetLogTime(LogTime());
    intercept->SetReplaceCRLF(ReplaceCRLF());
    intercept->SetActive(Active());
    if (AConnection) intercept->Connect(AConnection);
    return TOwned<TIdConnectionIntercept>(intercept.release());
}

void TwynIdLogFileServer::FilterData(std::string& AData) {
    AData = detail::MaskCredentials(AData);
}

namespace detail {

TwynIdLogFileServerConnection::TwynIdLogFileServerConnection(TComponent* AOwner)
    : TIdServerInterceptLogFileConnection(AOwner) {
    FIsClient = false;
}

// "GET /wyn/auth/session/42?code=abc HTTP/1.1" first loses "42" to the path mask, which stops at
// "?", and then "abc" to the OAuth mask. The caller holds the lock of the direction whose masks it
// passes.
std::string TwynIdLogFileServerConnection::PrepareMasked(const TIdBytes& ABuffer, TwynCredentialMask& AMask,
                                                         TwynOAuthSecretMask& AOAuthMask) {
    // Request lines of a server carry credentials in their paths too.
    std::string data = AOAuthMask.Apply(MaskCredentialPaths(AMask.Apply(BytesToString(ABuffer))));
    return ReplaceCRLF() ? ReplaceLineBreaks(data) : data;
}

// The two locks are taken one after the other and never together, so no lock order has to be kept.
void TwynIdLogFileServerConnection::Connect(TComponent* AConnection) {
    {
        std::lock_guard<std::mutex> send(FSendLock);
        FSendMask.Reset();
        FSendOAuthMask.Reset();
    }
    {
        std::lock_guard<std::mutex> recv(FRecvLock);
        FRecvMask.Reset();
        FRecvOAuthMask.Reset();
    }
    TIdServerInterceptLogFileConnection::Connect(AConnection);
}

void TwynIdLogFileServerConnection::Send(TIdBytes& VBuffer) {
    if (Active() && ServerInterceptLog()) {
        // Sending and receiving use separate locks, so one direction does not wait here for the
        // other's masking.
        std::lock_guard<std::mutex> guard(FSendLock);
        LogSentData(RecordTime(), PrepareMasked(VBuffer, FSendMask, FSendOAuthMask));
    }
    TIdConnectionIntercept::Send(VBuffer);
}

void TwynIdLogFileServerConnection::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    // An intercept that is inactive or has no server log still passes the data on; it only skips
    // the record.
    if (Active() && ServerInterceptLog()) {
        std::lock_guard<std::mutex> guard(FRecvLock);
        LogReceivedData(RecordTime(), PrepareMasked(VBuffer, FRecvMask, FRecvOAuthMask));
    }
}

} // namespace detail

} // namespace wyn
