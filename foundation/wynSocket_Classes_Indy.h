// The traffic log files of the library's clients and servers: log intercepts whose records are written
// under a lock, so that several threads may log into one file without interleaving, with entry points
// for decoded messages. Credential headers (Authorization, Proxy-Authorization, Api-Key) never reach a
// file in clear: their values are written as "***", also when a header line is split across buffers.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "foundation/wynWebSocket_Classes_SyncObjs.h"
#include "platform/net/IdGlobal.h"
#include "platform/net/IdIntercept.h"

namespace wyn {

namespace detail {

// Masks the values of credential header lines in a byte stream fed piece by piece: a line whose name
// is Authorization, Proxy-Authorization or Api-Key (any letter case) keeps its name and colon, and the
// rest of it becomes "***". The state carries a line that continues into the next piece.
class TwynCredentialMask {
public:
    // The piece with the values masked. A piece that starts inside an ordinary line is also looked at
    // as the start of a line.
    std::string Apply(std::string_view aData);
    // Forgets a line in progress (a new connection begins).
    void Reset();

private:
    enum TState { msLineStart, msMatching, msPlain, msMasked };
    TState FState = msLineStart;
    std::string FLine; // what the current line held so far while it may still be a credential header
};

// The masking of one complete text.
std::string MaskCredentials(std::string_view aData);

// Masks the values of OAuth secrets in log text fed piece by piece: form and query fields named
// client_secret, code, code_verifier, refresh_token, access_token, id_token or password keep their
// name and "=", their value becomes "***"; JSON members of those names keep their name and quotes
// around "***". A field or member cut between two pieces is still caught.
class TwynOAuthSecretMask {
public:
    std::string Apply(std::string_view aData);
    void Reset();

private:
    enum TState {
        osField,
        osFormValue,
        osQuoted,
        osQuotedEscape,
        osAfterName,
        osBeforeValue,
        osValue,
        osValueEscape
    };
    void Plain(char c, std::string& aOut);
    TState FState = osField;
    std::string FWord;      // the field name read so far (osField) or the quoted text (osQuoted)
    bool FWordStart = true; // the word began where a field may begin
};

// The masking of one complete text.
std::string MaskOAuthSecrets(std::string_view aData);
// The credentials that request paths carry shown as "***": user and password after "/wyn/auth/url/"
// and "/wyn/req/auth/session/", the id after "/wyn/auth/session/" (a segment ends at "/", "?", a blank
// or a line end). Judged on the text given, so a path cut between two pieces is masked in neither.
std::string MaskCredentialPaths(std::string_view aData);

} // namespace detail

// A client log file whose records are written under its own lock. Records: "Sent "/"Recv ", the local
// date-time (empty with LogTime off), ": ", the data, CR LF. Errors opening or writing the file are the
// platform's file errors and reach the code that sent or received the data.
class TwynIdLogFileBase : public TIdLogFile {
public:
    explicit TwynIdLogFileBase(TComponent* AOwner = nullptr);

    // Group several records; the lock is recursive and guards the file and the two credential masks.
    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    void DoEnterCS() { FLock.Enter(); }
    void DoLeaveCS() { FLock.Leave(); }

    // A sent or received record for aText with the current local date-time, through the record builders.
    virtual void LogSendString(const std::string& aText);
    // The same record built here and handed straight to the locked writer.
    virtual void LogSendDecodedString(const std::string& aText);
    virtual void LogRecvString(const std::string& aText);
    virtual void LogRecvDecodedString(const std::string& aText);

    void Connect(TComponent* AConnection) override;
    void Receive(TIdBytes& VBuffer) override;
    void Send(TIdBytes& VBuffer) override;

protected:
    // Activation starts the masks afresh.
    void Open() override;
    // Writes one record under the lock (released whatever happens).
    void LogWriteString(const std::string& AText) override;
    void FilterData(std::string& AData) override;

    TIdCriticalSection FLock;

private:
    std::string PrepareMasked(const TIdBytes& ABuffer, detail::TwynCredentialMask& AMask);

    detail::TwynCredentialMask FSendMask; // FLock
    detail::TwynCredentialMask FRecvMask; // FLock
};

// The intercept client components attach.
class TwynIdLogFileClient : public TwynIdLogFileBase {
public:
    explicit TwynIdLogFileClient(TComponent* AOwner = nullptr) : TwynIdLogFileBase(AOwner) {}
};

// The server log file: every accepted connection gets its own intercept, and all of them write into the
// one file through this object's lock. Records carry the peer first as "IP:port " ("0.0.0.0:0" when
// unknown).
class TwynIdLogFileServer : public TIdServerInterceptLogFile {
public:
    explicit TwynIdLogFileServer(TComponent* AOwner = nullptr);

    // A masking per-connection intercept bound to this log, with its LogTime and ReplaceCRLF, active
    // when this log is.
    TOwned<TIdConnectionIntercept> Accept(TComponent* AConnection) override;
    void FilterData(std::string& AData) override;
};

namespace detail {

// The per-connection intercept of TwynIdLogFileServer: masks each direction as a stream of its own.
class TwynIdLogFileServerConnection : public TIdServerInterceptLogFileConnection {
public:
    explicit TwynIdLogFileServerConnection(TComponent* AOwner = nullptr);

    void Connect(TComponent* AConnection) override;
    void Receive(TIdBytes& VBuffer) override;
    void Send(TIdBytes& VBuffer) override;

private:
    std::string PrepareMasked(const TIdBytes& ABuffer, TwynCredentialMask& AMask,
                              TwynOAuthSecretMask& AOAuthMask);

    // A server may be an OAuth2 authorization server: its sign-in forms, token requests and token
    // answers pass through this log too.
    std::mutex FSendLock;
    TwynCredentialMask FSendMask;       // FSendLock
    TwynOAuthSecretMask FSendOAuthMask; // FSendLock
    std::mutex FRecvLock;
    TwynCredentialMask FRecvMask;       // FRecvLock
    TwynOAuthSecretMask FRecvOAuthMask; // FRecvLock
};

} // namespace detail

} // namespace wyn
