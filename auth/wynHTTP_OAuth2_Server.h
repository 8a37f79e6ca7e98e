// The OAuth 2.0 authorization server (RFC 6749) of the library's server: an authorization endpoint
// that serves the built-in sign-in page and issues authorization codes, a token endpoint for the
// authorization-code (with PKCE S256), client-credentials and refresh-token grants, and the bearer
// token check of the server's WebSocket and HTTP requests. Grants and tokens live in memory, in the
// registry of authorization requests.
//
// Answers go through an answer sink: DoProcessHTTP writes them on the request's connection,
// ProcessHTTP on any sink (a test's, or another transport's).
//
// Bounds: serving the sign-in page keeps nothing. The page's request id is a sealed ticket (the
// authorization request's values and when it was made, under a key of this component's), so a grant
// enters the registry only once a user signed in. A code not exchanged expires (CodeLifetime seconds
// from the page); the registry of grants is capped (Requests().Capacity()); failed client-credentials
// attempts are not kept, and client-credentials grants end with their access token. A refresh token
// lives RefreshTokenLifetime seconds from its grant; the grant goes with it.
//
// Threads: the endpoints and the token check run on the server's connection threads, several at once.
// A registered request's fields change under its own lock; the events run on the calling thread with
// no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/wynHTTP_OAuth_Server.h"
#include "platform/rtl/DateUtils.h"
#include "server/wynWebSocket_Server.h"

namespace wyn {

enum TwynOAuth2CurrentState : uint8_t {
    oat2RequestAuthorization = 0, // page served
    oat2AuthorizationCode = 1,    // code issued
    oat2AccessToken = 2           // token issued
};

class TwynHTTPOAuth2AccessToken : public TObject {
public:
    // Each made on first read while empty: two new tokens joined, lower-cased (64 hex digits).
    std::string AccessToken();
    std::string RefreshToken();
    // The stored values, without making one.
    const std::string& AccessTokenValue() const { return FAccessToken; }
    const std::string& RefreshTokenValue() const { return FRefreshToken; }
    void SetAccessToken(const std::string& aValue) { FAccessToken = aValue; }
    void SetRefreshToken(const std::string& aValue) { FRefreshToken = aValue; }
    TDateTime Expires = 0;
    // Whole seconds from aNow (or now) to Expires when that is earlier; else -1.
    int32_t ExpiresIn() const { return ExpiresIn(Now()); }
    int32_t ExpiresIn(TDateTime aNow) const;
    // Clears both tokens (new ones are made on next read) and sets Expires.
    virtual void NewTokens(TDateTime aExpires);
    // Clears only the access token and sets Expires.
    virtual void RenewAccessToken(TDateTime aExpires);

private:
    std::string FAccessToken;
    std::string FRefreshToken;
};

class TwynHTTPOAuth2Authentication : public TObject {
public:
    std::string User;
    std::string Password; // never kept by the server: a grant remembers who signed in, not how
};

// One authorization grant. Its id (64 hex digits) is made by the constructor.
class TwynHTTPOAuth2Request : public TwynQueueItemBase {
public:
    TwynHTTPOAuth2Request();
    ~TwynHTTPOAuth2Request() override;

    TwynHTTPOAuthAppPtr App;
    TwynHTTPOAuth2Authentication& Authentication();
    // Made on first read while empty: one new token, lower-cased (32 hex digits).
    std::string AuthorizationCode();
    const std::string& AuthorizationCodeValue() const { return FAuthorizationCode; }
    std::string Client_Id;
    TwynOAuth2CurrentState CurrentState = oat2RequestAuthorization;
    TwynOAuth2GrantTypes GrantType = auth2Code;
    std::string Redirect_URI;
    std::string Response_Type;
    std::string Scope;
    std::string State;
    TwynHTTPOAuth2AccessToken& Token();
    // The token object when one was made (no token is made here).
    const TwynHTTPOAuth2AccessToken* TokenIfMade() const { return FToken.get(); }
    // New tokens (or a new access token) expiring App.ExpiresIn seconds after aNow (or now); raise
    // "Application is not Assigned." without an App.
    void NewToken() { NewToken(Now()); }
    void NewToken(TDateTime aNow);
    void RefreshToken() { RefreshToken(Now()); }
    void RefreshToken(TDateTime aNow);

    // The PKCE S256 challenge of the authorization request; empty when it carried none.
    std::string CodeChallenge;
    // When the page was served (or the code issued): pending records expire from here.
    TDateTime Started = 0;
    // A refresh token was sent for this grant; it is refused from RefreshExpires on.
    bool RefreshIssued = false;
    TDateTime RefreshExpires = 0;
    // The refresh tokens a public client has used (the newest last): one presented again revokes the grant.
    std::vector<std::string> SpentRefreshTokens;
    // Removed from the registry: no endpoint uses it any more.
    bool Revoked = false;

    // The lock of the fields above once the request is registered.
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(FLock); }

private:
    std::recursive_mutex FLock;
    std::unique_ptr<TwynHTTPOAuth2Authentication> FAuthentication;
    std::unique_ptr<TwynHTTPOAuth2AccessToken> FToken;
    std::string FAuthorizationCode;
};
using TwynHTTPOAuth2RequestPtr = std::shared_ptr<TwynHTTPOAuth2Request>;

class TwynHTTPOAuth2Requests : public TObject {
public:
    static constexpr int32_t DefaultCapacity = 10000;
    // Appends unless the registry is full.
    bool Add(const TwynHTTPOAuth2RequestPtr& aRequest) { return FItems.Append(aRequest); }
    TwynHTTPOAuth2RequestPtr GetRequest(const std::string& aId) const { return FItems.Get(aId); }
    // From the first request to the last: the first whose code (or refresh token sent) equals the text
    // exactly; never for an empty text.
    TwynHTTPOAuth2RequestPtr GetRequestByAuthorizationCode(const std::string& aCode) const;
    TwynHTTPOAuth2RequestPtr GetRequestByRefreshToken(const std::string& aRefreshToken) const;
    // The grant that issued aRefreshToken and has since replaced it; never for an empty text.
    TwynHTTPOAuth2RequestPtr GetRequestBySpentRefreshToken(const std::string& aRefreshToken) const;
    // Removes the request and marks it revoked; false when it was no longer listed.
    bool Remove(const TwynHTTPOAuth2RequestPtr& aRequest);
    // Removes (and marks revoked) what aPredicate accepts, scanning from the last request under the lock
    // (each request locked while it is looked at); only the first match with aFirstOnly.
    template <class P> int RemoveIf(P aPredicate, bool aFirstOnly = false) {
        return FItems.RemoveIf(
            [&](const TwynHTTPOAuth2RequestPtr& aRequest) {
                auto hold = aRequest->Lock();
                if (!aPredicate(aRequest)) return false;
                aRequest->Revoked = true;
                return true;
            },
            aFirstOnly);
    }
    // The first request aPredicate accepts (each locked while it is looked at), under the lock.
    template <class P> TwynHTTPOAuth2RequestPtr Find(P aPredicate, bool aFromLast = false) const {
        return FItems.Find(
            [&](const TwynHTTPOAuth2RequestPtr& aRequest) {
                auto hold = aRequest->Lock();
                return aPredicate(aRequest);
            },
            aFromLast);
    }
    int Count() const { return FItems.Count(); }
    void Clear();
    int32_t Capacity() const { return FItems.Capacity(); }
    void SetCapacity(int32_t aValue) { FItems.SetCapacity(aValue); }

private:
    detail::TwynSharedRegistry<TwynHTTPOAuth2Request> FItems{DefaultCapacity};
};

class TwynHTTPOAuth2Server_Authorization : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = true;
    std::string URL = "/wyn/oauth2/auth";
};

class TwynHTTPOAuth2Server_Token : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = true;
    std::string URL = "/wyn/oauth2/token";
};

class TwynHTTPOAuth2Server_Options : public TPersistent {
public:
    TwynHTTPOAuth2Server_Options();
    ~TwynHTTPOAuth2Server_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynHTTPOAuth2Server_Authorization& Authorization() { return *FAuthorization; }
    const TwynHTTPOAuth2Server_Authorization& Authorization() const { return *FAuthorization; }
    void SetAuthorization(const TwynHTTPOAuth2Server_Authorization& Value) { FAuthorization->Assign(&Value); }
    TwynHTTPOAuth2Server_Token& Token() { return *FToken; }
    const TwynHTTPOAuth2Server_Token& Token() const { return *FToken; }
    void SetToken(const TwynHTTPOAuth2Server_Token& Value) { FToken->Assign(&Value); }

private:
    std::unique_ptr<TwynHTTPOAuth2Server_Authorization> FAuthorization;
    std::unique_ptr<TwynHTTPOAuth2Server_Token> FToken;
};

using TwynOAuth2BeforeRequestEvent =
    std::function<void(TObject* Sender, TwynWSConnection* aConnection, TStringList* aHeaders, bool& Cancel)>;
using TwynOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, TwynHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TwynOAuth2AuthenticationEvent =
    std::function<void(TwynWSConnection* Connection, TwynHTTPOAuth2Request* OAuth2, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TwynOAuth2AfterTokenEvent =
    std::function<void(TObject* Sender, TwynWSConnection* Connection, TwynHTTPOAuth2Request* OAuth2,
                       const std::string& aResponse)>;
using TwynOAuth2AfterValidateAccessTokenEvent = std::function<void(
    TObject* Sender, TwynWSConnection* Connection, TwynHTTPOAuth2Request* OAuth2, bool& IsValid)>;
using TwynOAuth2UnauthorizedEvent =
    std::function<void(TObject* Sender, TwynWSConnection* aConnection, bool& Disconnect)>;

class TwynHTTPComponentServer_OAuth2_Base : public TwynHTTPComponentServer_OAuth, public IwynServerOAuth2 {
public:
    explicit TwynHTTPComponentServer_OAuth2_Base(TComponent* aOwner);
    ~TwynHTTPComponentServer_OAuth2_Base() override;

    TwynOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

    // ProcessHTTP answering through the server's answer object for the request.
    bool DoProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders,
                       IwynRequestAnswer& aAnswer) override;
    // True when this component claimed the request (it then answered through aSink, or a handler took
    // it over). Here: only a request whose path is exactly "favicon.ico", with no answer.
    virtual bool ProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders, IwynRequestAnswer& aSink);
};

class TwynHTTPComponentServer_OAuth2 : public TwynHTTPComponentServer_OAuth2_Base {
public:
    explicit TwynHTTPComponentServer_OAuth2(TComponent* aOwner);
    ~TwynHTTPComponentServer_OAuth2() override;

    TwynHTTPOAuth2Server_Options& OAuth2Options() { return *FOAuth2Options; }
    void SetOAuth2Options(const TwynHTTPOAuth2Server_Options& Value) { FOAuth2Options->Assign(&Value); }
    TwynHTTPOAuth2Requests& Requests() { return *FRequests; }
    // Seconds a served page or an issued code stays usable.
    int32_t CodeLifetime = 600;
    // Seconds a refresh token stays usable from its grant (30 days).
    int32_t RefreshTokenLifetime = 2592000;
    // The current local date-time; replaceable for tests and for servers with their own clock.
    std::function<TDateTime()> DateTimeNow;

    TwynOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
    TwynOAuth2AuthenticationEvent OnOAuth2Authentication;
    TwynOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
    TwynOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
    TwynOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;
    TwynOAuth2UnauthorizedEvent OnOAuth2Unauthorized;

    // Registers a token issued elsewhere. False (nothing added) without an application of that name,
    // when aExpires is not later than now and aRefreshToken is empty, or when the registry is full.
    bool AddToken(const std::string& aAppName, const std::string& aToken, TDateTime aExpires,
                  const std::string& aRefreshToken, const std::string& aScope);
    // From the last request to the first: the first whose access token is aToken is removed.
    bool RemoveToken(const std::string& aToken);

    bool ProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders, IwynRequestAnswer& aSink) override;
    // The bearer token of the request's header lines; false without one (nothing is answered here).
    bool IsOAuth2TokenValid(TwynWSConnection* aConnection, TStringList* aHeaders,
                            IwynRequestAnswer& aAnswer) override;
    bool IsOAuth2TokenValid(TwynWSConnection* aConnection, const std::string& aToken) override;
    // OnOAuth2Unauthorized with Disconnect preset to true; returns Disconnect.
    bool IsOAuth2Unauthorized(TwynWSConnection* aConnection) override;

protected:
    // The endpoints: true when they answered.
    virtual bool DoPageRequest(TwynWSConnection* aConnection, const TStrings& aHeaders,
                               IwynRequestAnswer& aSink);
    virtual bool DoSignIn(TwynWSConnection* aConnection, const TStrings& aHeaders, IwynRequestAnswer& aSink);
    virtual bool DoTokenRequest(TwynWSConnection* aConnection, const TStrings& aHeaders,
                                IwynRequestAnswer& aSink);

private:
    struct TTokenAnswer;
    TDateTime CurrentTime() const { return DateTimeNow ? DateTimeNow() : Now(); }
    // Drops the pending and code-issued records older than CodeLifetime, and the grants whose access
    // token expired that have no refresh token.
    void PurgeExpired(TDateTime aNow);
    bool PendingExpired(const TwynHTTPOAuth2Request& aRequest, TDateTime aNow) const;
    TTokenAnswer CodeGrant(const TStrings& aParams, const std::string& aClientId, const std::string& aSecret,
                           TwynHTTPOAuth2RequestPtr& aRequest);
    TTokenAnswer ClientCredentialsGrant(const TStrings& aParams, const std::string& aClientId,
                                        const std::string& aSecret, TwynHTTPOAuth2RequestPtr& aRequest);
    // The page's request id: the request's values and aNow, sealed with FTicketKey.
    std::string SealTicket(const TwynHTTPOAuth2Request& aRequest, TDateTime aNow) const;
    // The request a ticket of this component names, its id the ticket; null for a ticket that is forged,
    // expired, or whose client or redirect URI is no longer registered so.
    TwynHTTPOAuth2RequestPtr OpenTicket(const std::string& aTicket, TDateTime aNow);
    // Marks a ticket used by a sign-in; false when it was used before or too many are remembered.
    bool SpendTicket(const std::string& aTicket, TDateTime aStarted, TDateTime aNow);
    bool TicketSpent(const std::string& aTicket);
    TTokenAnswer RefreshGrant(const TStrings& aParams, const std::string& aClientId,
                              const std::string& aSecret, TwynHTTPOAuth2RequestPtr& aRequest);
    // The request's application when it is still the one registered under its name.
    TwynHTTPOAuthAppPtr CurrentApp(const TwynHTTPOAuth2Request& aRequest);

    std::unique_ptr<TwynHTTPOAuth2Server_Options> FOAuth2Options;
    std::unique_ptr<TwynHTTPOAuth2Requests> FRequests;
    TBytes FTicketKey;
    // Tickets a sign-in used, with the time they expire: a ticket signs in once.
    std::mutex FSpentLock;
    std::map<std::string, TDateTime> FSpentTickets;
};

namespace detail {

// The decoded name=value pairs of a form or query text ("+" a blank, %XX once).
void DecodeOAuth2Form(const std::string& aText, TStrings& aParams);
// The form body of a request's header lines: the lines after the first empty one, joined, decoded.
void ParseOAuth2FormBody(const TStrings& aHeaders, TStrings& aParams);
// The value of the first pair whose name equals aName ignoring letter case; "" when none.
std::string OAuth2FormValue(const TStrings& aParams, const std::string& aName);
// aURI with aParams (already encoded) added to its query: "?" or "&" as the URI needs, before any
// fragment.
std::string AppendQueryParams(const std::string& aURI, const std::string& aParams);
// HTML text escaping of & < > " '.
std::string HTMLEscapeText(const std::string& aText);

} // namespace detail

} // namespace wyn
