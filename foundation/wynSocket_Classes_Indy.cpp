#include "foundation/wynSocket_Classes_Indy.h"

#include <algorithm>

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

bool SameAsPrefix(std::string_view aLine, std::string_view aName) {
    if (aLine.size() > aName.size()) return false;
    for (size_t i = 0; i < aLine.size(); ++i)
        if (LowerAscii(aLine[i]) != aName[i]) return false;
    return true;
}

} // namespace

std::string TwynCredentialMask::Apply(std::string_view aData) {
    std::string out;
    out.reserve(aData.size());
    // A piece may also begin a line of its own (writers that do not end their pieces with a line
    // break); masking too much is harmless, too little is not.
    if (FState == msPlain) FState = msLineStart;
    for (char c : aData) {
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
                const size_t end = std::min(text.find_first_of("/? \r\n", pos), text.size());
                text.replace(pos, end - pos, kMaskText);
                pos += kMaskText.size();
                if (pos >= text.size() || text[pos] != '/') break;
                ++pos;
            }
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

} // namespace detail

// ---------------------------------------------------------------------------------------------------
// Client log file

TwynIdLogFileBase::TwynIdLogFileBase(TComponent* AOwner) : TIdLogFile(AOwner) {}

void TwynIdLogFileBase::LogWriteString(const std::string& AText) {
    EnterCS();
    try {
        TIdLogFile::LogWriteString(AText);
    } catch (...) {
        LeaveCS();
        throw;
    }
    LeaveCS();
}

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

std::string TwynIdLogFileBase::PrepareMasked(const TIdBytes& ABuffer, detail::TwynCredentialMask& AMask) {
    std::string data = AMask.Apply(BytesToString(ABuffer));
    return ReplaceCRLF() ? ReplaceLineBreaks(data) : data;
}

void TwynIdLogFileBase::Open() {
    EnterCS();
    FSendMask.Reset();
    FRecvMask.Reset();
    LeaveCS();
    TIdLogFile::Open();
}

void TwynIdLogFileBase::Connect(TComponent* AConnection) {
    EnterCS();
    FSendMask.Reset();
    FRecvMask.Reset();
    LeaveCS();
    TIdLogFile::Connect(AConnection);
}

void TwynIdLogFileBase::Send(TIdBytes& VBuffer) {
    // Each direction is one stream to the mask, so a header split across buffers is still caught.
    if (Active()) {
        EnterCS();
        try {
            LogSentData(RecordTime(), PrepareMasked(VBuffer, FSendMask));
        } catch (...) {
            LeaveCS();
            throw;
        }
        LeaveCS();
    }
    TIdConnectionIntercept::Send(VBuffer);
}

void TwynIdLogFileBase::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    if (Active()) {
        EnterCS();
        try {
            LogReceivedData(RecordTime(), PrepareMasked(VBuffer, FRecvMask));
        } catch (...) {
            LeaveCS();
            throw;
        }
        LeaveCS();
    }
}

// ---------------------------------------------------------------------------------------------------
// Server log file

TwynIdLogFileServer::TwynIdLogFileServer(TComponent* AOwner) : TIdServerInterceptLogFile(AOwner) {}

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

std::string TwynIdLogFileServerConnection::PrepareMasked(const TIdBytes& ABuffer, TwynCredentialMask& AMask) {
    // Request lines of a server carry credentials in their paths too.
    std::string data = MaskCredentialPaths(AMask.Apply(BytesToString(ABuffer)));
    return ReplaceCRLF() ? ReplaceLineBreaks(data) : data;
}

void TwynIdLogFileServerConnection::Connect(TComponent* AConnection) {
    {
        std::lock_guard<std::mutex> send(FSendLock);
        FSendMask.Reset();
    }
    {
        std::lock_guard<std::mutex> recv(FRecvLock);
        FRecvMask.Reset();
    }
    TIdServerInterceptLogFileConnection::Connect(AConnection);
}

void TwynIdLogFileServerConnection::Send(TIdBytes& VBuffer) {
    if (Active() && ServerInterceptLog()) {
        std::lock_guard<std::mutex> guard(FSendLock);
        LogSentData(RecordTime(), PrepareMasked(VBuffer, FSendMask));
    }
    TIdConnectionIntercept::Send(VBuffer);
}

void TwynIdLogFileServerConnection::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    if (Active() && ServerInterceptLog()) {
        std::lock_guard<std::mutex> guard(FRecvLock);
        LogReceivedData(RecordTime(), PrepareMasked(VBuffer, FRecvMask));
    }
}

} // namespace detail

} // namespace wyn
