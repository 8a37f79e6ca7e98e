// Signing the server's users in through upstream OAuth 2.0 providers: a request to a provider's login
// path is redirected to its authorization page, the provider's redirect back to the callback path is
// completed with a token request by a client made for this one sign-in, and the browser receives a
// cookie holding the opaque id of the stored upstream token (never the token). Private endpoints are
// accepted with that cookie or with that id as a bearer token, and the application calls the
// provider's API on the user's behalf with Get .. Put.
//
// Sign-in safety: login and callback are matched on the method and the exact path (callback first);
// the state is a fresh random value bound to the browser by a short-lived HttpOnly, Secure cookie set
// at login and compared in constant time at the callback; pending sign-ins expire after
// PendingLifetime seconds and at most PendingLimit wait at once. A token answer counts only with a
// non-empty access_token and no error member; an expires_in that is not a whole number refuses the
// sign-in (401).
//
// Threads: logins, callbacks and validations run on the server's connection threads, several at once;
// the registries are locked. API calls block the calling thread, for at most APITimeout ms per read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth/wynHTTP_OAuth2_Client.h"
#include "auth/wynHTTP_OAuth2_Server.h"
#include "platform/net/IdCustomHTTPServer.h"
#include "webapi/wynHTTP_API.h"

namespace wyn {

class TwynHTTPOAuth2ProviderToken : public TwynQueueItemBase {
public:
    // The id: two new tokens joined, lower-cased (64 hexadecimal digits).
    TwynHTTPOAuth2ProviderToken();
    std::string AccessToken;
    std::string RefreshToken;
    std::string Scope;
    TDateTime Expires = 0;
    TwynHTTPOAuthProviderPtr Provider;
};
using TwynHTTPOAuth2ProviderTokenPtr = std::shared_ptr<TwynHTTPOAuth2ProviderToken>;

class TwynHTTPOAuth2ProviderTokens : public TObject {
public:
    static constexpr int32_t DefaultCapacity = 100000;
    bool Add(const TwynHTTPOAuth2ProviderTokenPtr& aToken) { return FItems.Add(aToken); }
    // Ids are compared in constant time.
    TwynHTTPOAuth2ProviderTokenPtr GetTokenByID(const std::string& aID) const;
    bool Delete(const std::string& aID) { return FItems.Remove(aID); }
    // Drops, from the last token to the first, those whose Expires is not later than aNow.
    int Purge(TDateTime aNow);
    int Count() const { return FItems.Count(); }
    void Clear() { FItems.Clear(); }
    int32_t Capacity() const { return FItems.Capacity(); }
    void SetCapacity(int32_t aValue) { FItems.SetCapacity(aValue); }

private:
    detail::TwynSharedRegistry<TwynHTTPOAuth2ProviderToken> FItems{DefaultCapacity};
};

// The answer an application handler shapes; SendResponse writes it through the sink it was made for.
class TwynHTTPOAuth2ProviderResponse : public TObject {
public:
    explicit TwynHTTPOAuth2ProviderResponse(IwynRequestAnswer* aSink = nullptr) : FSink(aSink) {}
    int32_t ErrorCode = 0;
    TwynWSConnection* Connection = nullptr;
    std::string ContentType = "text/html";
    std::string RedirectURL;
    std::string Content;
    TStringList& CustomHeaders();
    // A redirect (with CustomHeaders) when RedirectURL is set; else ErrorCode above 0 as a status with
    // Content as its text; else a 200 answer of Content when it is not empty; else nothing.
    virtual void SendResponse();
    // Whether SendResponse wrote an answer.
    bool Sent() const { return FSent; }

private:
    IwynRequestAnswer* FSink;
    std::unique_ptr<TStringList> FCustomHeaders;
    bool FSent = false;
};

class TwynHTTPOAuth2ServerCookies_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    std::string CookieName = "wynOAuth2Token";
    std::string Domain;
    bool Enabled = true;
    bool HttpOnly = true;
    int32_t MaxAge = 0;
    std::string SameSite;
    bool Secure = true;
    // Without it a browser scopes the cookie to the callback's folder and never sends it elsewhere.
    std::string Path = "/";
};

class TwynHTTPOAuth2ServerProvider_Options : public TPersistent {
public:
    TwynHTTPOAuth2ServerProvider_Options();
    ~TwynHTTPOAuth2ServerProvider_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynHTTPOAuth2ServerCookies_Options& Cookies() { return *FCookies; }
    const TwynHTTPOAuth2ServerCookies_Options& Cookies() const { return *FCookies; }
    void SetCookies(const TwynHTTPOAuth2ServerCookies_Options& aValue) { FCookies->Assign(&aValue); }
    TwynHTTPClient_Options& HTTPClientOptions() { return *FHTTPClientOptions; }
    const TwynHTTPClient_Options& HTTPClientOptions() const { return *FHTTPClientOptions; }
    void SetHTTPClientOptions(const TwynHTTPClient_Options& aValue) { FHTTPClientOptions->Assign(&aValue); }

private:
    std::unique_ptr<TwynHTTPOAuth2ServerCookies_Options> FCookies;
    std::unique_ptr<TwynHTTPClient_Options> FHTTPClientOptions;
};

// The network pack's request info, used for its query-parameter decoding of the callback.
class TwynIdHTTPRequestInfo : public TIdHTTPRequestInfo {
public:
    // The decoded name=value lines of aQuery.
    TStringList& DecodeQuery(const std::string& aQuery);
};

using TwynOAuth2ProviderTokenValidEvent =
    std::function<void(TObject* Sender, TwynWSConnection* Connection, TwynHTTPOAuth2ProviderToken* Token,
                       TwynHTTPOAuth2ProviderResponse* Response)>;
using TwynOAuth2IsPrivateEndpointEvent =
    std::function<void(TObject* Sender, const std::string& aEndpoint, bool& IsPrivate)>;
using TwynOAuth2ProviderTokenUnknownEvent =
    std::function<void(TObject* Sender, TwynWSConnection* Connection, const std::string& Endpoint,
                       TwynHTTPOAuth2ProviderResponse* Response)>;

class TwynHTTPComponentServer_OAuth2_Provider : public TwynHTTPComponentServer_OAuth2_Base {
public:
    explicit TwynHTTPComponentServer_OAuth2_Provider(TComponent* aOwner);
    ~TwynHTTPComponentServer_OAuth2_Provider() override;

    TwynHTTPOAuth2ServerProvider_Options& OAuth2Options() { return *FOAuth2Options; }
    void SetOAuth2Options(const TwynHTTPOAuth2ServerProvider_Options& aValue) {
        FOAuth2Options->Assign(&aValue);
    }
    TwynHTTPOAuth2ProviderTokens& Tokens();

    // Seconds a token lives when the provider's answer carries no expires_in.
    int32_t DefaultExpiresIn = 3600;
    // Seconds a sign-in may take from the login to the callback, and how many may wait at once.
    int32_t PendingLifetime = 300;
    int32_t PendingLimit = 1000;
    // Milliseconds a provider API call waits to connect and for each read.
    int32_t APITimeout = 30000;
    // The name of the cookie binding a sign-in's state to the browser.
    std::string StateCookieName = "wynOAuth2State";
    // The current local date-time; replaceable for tests and for servers with their own clock.
    std::function<TDateTime()> DateTimeNow;

    TwynOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
    TwynOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
    TwynOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

    // A new token kept and returned when aExpires is later than now (and the registry has room);
    // otherwise nothing is kept.
    TwynHTTPOAuth2ProviderTokenPtr AddToken(const TwynHTTPOAuthProviderPtr& aProvider,
                                            const std::string& aToken, const std::string& aScope,
                                            TDateTime aExpires, const std::string& aRefreshToken);
    bool RemoveToken(const std::string& aID) { return Tokens().Delete(aID); }
    // The server asks it whether a request needs the provider's token: OnOAuth2IsPrivateEndpoint says.
    bool IsPrivateEndpoint(const std::string& aEndpoint) override;
    // Sign-ins waiting for their callback.
    int PendingCount() const;

    bool ProcessHTTP(TwynWSConnection* aConnection, TStringList* aHeaders, IwynRequestAnswer& aSink) override;
    // The cookie (or else the bearer token) names a live token. Otherwise the unknown-token handler
    // runs once, answering through aAnswer (the server then sends no refusal of its own).
    bool IsOAuth2TokenValid(TwynWSConnection* aConnection, TStringList* aHeaders,
                            IwynRequestAnswer& aAnswer) override;
    bool ValidateRequest(TwynWSConnection* aConnection, const TStrings& aHeaders, IwynRequestAnswer& aSink);
    // aTokenId names a live token (or OnOAuth2BeforeRequest cancelled the check). The unknown-token
    // handler does not run here: the request check runs it once.
    bool IsOAuth2TokenValid(TwynWSConnection* aConnection, const std::string& aTokenId) override;
    bool IsOAuth2Unauthorized(TwynWSConnection* aConnection) override;

    // The provider's API with the bearer header of the stored token; the answer's body.
    std::string Get(const std::string& aTokenId, const std::string& aURL, const TStrings* aHeaders = nullptr);
    std::string Post(const std::string& aTokenId, const std::string& aURL, const std::string& aBody,
                     const TStrings* aHeaders = nullptr);
    std::string Delete(const std::string& aTokenId, const std::string& aURL,
                       const TStrings* aHeaders = nullptr, const std::string& aBody = {});
    std::string Patch(const std::string& aTokenId, const std::string& aURL, const std::string& aBody,
                      const TStrings* aHeaders = nullptr);
    std::string Put(const std::string& aTokenId, const std::string& aURL, const std::string& aBody,
                    const TStrings* aHeaders = nullptr);
    std::string Get(const TIdHTTPRequestInfo& aRequestInfo, const std::string& aURL,
                    const TStrings* aHeaders = nullptr);
    std::string Post(const TIdHTTPRequestInfo& aRequestInfo, const std::string& aURL,
                     const std::string& aBody, const TStrings* aHeaders = nullptr);
    std::string Delete(const TIdHTTPRequestInfo& aRequestInfo, const std::string& aURL,
                       const TStrings* aHeaders = nullptr, const std::string& aBody = {});
    std::string Patch(const TIdHTTPRequestInfo& aRequestInfo, const std::string& aURL,
                      const std::string& aBody, const TStrings* aHeaders = nullptr);
    std::string Put(const TIdHTTPRequestInfo& aRequestInfo, const std::string& aURL, const std::string& aBody,
                    const TStrings* aHeaders = nullptr);

    virtual bool IsPrivateRequest(const TStrings& aHeaders);
    virtual void GetRequestToken(const TIdHTTPRequestInfo& aRequestInfo, std::string& aTokenId);
    virtual void DoProviderTokenUnknown(TwynWSConnection* aConnection, const TStrings& aHeaders,
                                        IwynRequestAnswer& aSink);
    virtual void DoProviderTokenValid(TwynWSConnection* aConnection, TwynHTTPOAuth2ProviderToken* aToken,
                                      const std::string& aContent, const TStringList& aHeaders,
                                      IwynRequestAnswer& aSink);

private:
    TDateTime CurrentTime() const { return DateTimeNow ? DateTimeNow() : Now(); }
    bool Login(const TwynHTTPOAuthProviderPtr& aProvider, IwynRequestAnswer& aSink);
    bool Callback(const TwynHTTPOAuthProviderPtr& aProvider, TwynWSConnection* aConnection,
                  const TStrings& aHeaders, const std::string& aQuery, IwynRequestAnswer& aSink);
    bool LookUp(TwynWSConnection* aConnection, const std::string& aTokenId, std::string* aAccessToken);
    void PurgePending(TDateTime aNow);
    std::string CookieLine(const std::string& aTokenId) const;
    std::string Call(const std::string& aTokenId, const TStrings* aHeaders,
                     const std::function<std::string(TwynHTTPAPI_client&, const TStrings*)>& aCall);

    std::unique_ptr<TwynHTTPOAuth2ServerProvider_Options> FOAuth2Options;
    std::once_flag FTokensOnce;
    std::unique_ptr<TwynHTTPOAuth2ProviderTokens> FTokens;
    mutable std::mutex FPendingLock;
    // provider name + "\n" + state -> when the login was answered
    std::map<std::string, TDateTime> FPending;
};

namespace detail {

// The value of the cookie named aName in a Cookie header's value ("a=1; b=2"); empty when absent.
// A quoted value loses its quotes.
std::string OAuth2CookieValue(std::string_view aCookieHeader, std::string_view aName);
// The method and the request target of an HTTP/1 request line, or of :method and :path.
bool OAuth2RequestTarget(const TStrings& aHeaders, std::string& aMethod, std::string& aTarget);

} // namespace detail

} // namespace wyn
