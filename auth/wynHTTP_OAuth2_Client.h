// An OAuth 2.0 token provider: the authorization-code grant (the user's browser, the local redirect
// listener, PKCE S256) or the client-credentials grant, and the refresh-token grant on a timer at half
// of each token's lifetime. Tokens reach whoever waits through OnAuthToken; failures through the error
// events and OnAuthTokenError. Every parameter value sent is percent-encoded; only https token URLs
// are used; a token answer counts only with a non-empty access_token and no "error" member.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/wynHTTP_OAuth_Client.h"
#include "auth/wynHTTP_OAuth_Types.h"
#include "foundation/wynBase_Classes.h"
#include "webapi/wynHTTP_Client.h"

namespace wyn {

class TwynHTTPOAuth2_Options : public TPersistent {
public:
    // ClientId, ClientSecret, Username, Password and GrantType (not State).
    void Assign(const TPersistent* Source) override;

    std::string ClientId;
    std::string ClientSecret;
    std::string Password; // with Username: the Basic authentication of the token requests
    std::string Username;
    TwynOAuth2GrantTypes GrantType = auth2Code;

    // The state of the authorization in progress; reading it while empty first stores a new one.
    // Locked: the caller's thread sets it while the listener's compares it.
    std::string State();
    void SetState(const std::string& aValue);
    // Compares aReceived with State in constant time; a match consumes the state (it is cleared, so
    // the same redirect cannot be used twice). aExpected receives the state compared with.
    bool TakeState(std::string_view aReceived, std::string& aExpected);

private:
    std::mutex FStateLock;
    std::string FState; // FStateLock
};

class TwynHTTPClient_Options : public TPersistent {
public:
    TwynHTTPClient_Options();
    ~TwynHTTPClient_Options() override;
    // The values of both groups and ReadTimeout.
    void Assign(const TPersistent* Source) override;

    // The log of the token requests: on when FileName is set; secrets are masked.
    TwynHttpLogFile& LogOptions() { return *FLogOptions; }
    const TwynHttpLogFile& LogOptions() const { return *FLogOptions; }
    void SetLogOptions(const TwynHttpLogFile& aValue) { FLogOptions->Assign(&aValue); }
    TwynIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
    const TwynIdHTTPTLS_Options& TLSOptions() const { return *FTLSOptions; }
    void SetTLSOptions(const TwynTCPTLS_Options& aValue) { FTLSOptions->Assign(&aValue); }

    // Milliseconds a token request waits to connect and for each read (0: no limit), so that a token
    // endpoint that stops answering cannot hold the caller, the listener or the timer for ever.
    int32_t ReadTimeout = 60000;

private:
    std::unique_ptr<TwynHttpLogFile> FLogOptions;
    std::unique_ptr<TwynIdHTTPTLS_Options> FTLSOptions;
};

using TwynOAuth2BeforeAuthorizeCodeEvent =
    std::function<void(TObject* Sender, std::string& URL, bool& Handled)>;
using TwynOAuth2AfterAuthorizeCodeEvent =
    std::function<void(TObject* Sender, const std::string& Code, const std::string& State,
                       const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TwynOAuth2ErrorAuthorizeCodeEvent =
    std::function<void(TObject* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& State, const std::string& RawParams)>;
using TwynOAuth2BeforeAccessTokenEvent =
    std::function<void(TObject* Sender, std::string& URL, std::string& Parameters, bool& Handled)>;
using TwynOAuth2AfterAccessTokenEvent =
    std::function<void(TObject* Sender, const std::string& Access_Token, const std::string& Token_Type,
                       const std::string& Expires_In, const std::string& Refresh_Token,
                       const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TwynOAuth2ErrorAccessTokenEvent =
    std::function<void(TObject* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& RawParams)>;
using TwynOAuth2HTTPResponseEvent = std::function<void(TObject* Sender, int32_t& Code, std::string& Text)>;

// Threads: Start, Stop and Refresh run on the caller's thread; HandleRedirect, its token request and
// their events on the listener's connection thread; timed refreshes and their events on the
// "OAuth2 Timer" thread. Set the options and events before Start.
class TwynHTTPComponentClient_OAuth2 : public TwynHTTPComponentClient_OAuth {
public:
    explicit TwynHTTPComponentClient_OAuth2(TComponent* aOwner);
    ~TwynHTTPComponentClient_OAuth2() override;
    // Stops the listener and the timer, waiting for a redirect or a refresh in progress.
    void BeforeDestruction() override;

    TwynHTTPOAuth2_Options& OAuth2Options() { return *FOAuth2Options; }
    void SetOAuth2Options(const TwynHTTPOAuth2_Options& aValue) { FOAuth2Options->Assign(&aValue); }
    TwynHTTPClient_Options& HTTPClientOptions() { return *FHTTPClientOptions; }
    void SetHTTPClientOptions(const TwynHTTPClient_Options& aValue) { FHTTPClientOptions->Assign(&aValue); }

    TwynOAuth2AfterAuthorizeCodeEvent OnAfterAuthorizeCode;
    TwynOAuth2BeforeAuthorizeCodeEvent OnBeforeAuthorizeCode;
    TwynOAuth2ErrorAuthorizeCodeEvent OnErrorAuthorizeCode;
    TwynOAuth2AfterAccessTokenEvent OnAfterAccessToken;
    TwynOAuth2BeforeAccessTokenEvent OnBeforeAccessToken;
    TwynOAuth2ErrorAccessTokenEvent OnErrorAccessToken;
    TwynOAuth2AfterAccessTokenEvent OnAfterRefreshToken;
    TwynOAuth2BeforeAccessTokenEvent OnBeforeRefreshToken;
    TwynOAuth2ErrorAccessTokenEvent OnErrorRefreshToken;
    TwynOAuth2HTTPResponseEvent OnHTTPResponse;

    // The code grant: returns once the browser was opened (raises "Authentication URL must not be
    // empty.", "Token URL must not be empty.", "Client ID must not be empty." or "WebBrowser cannot be
    // opened.", the listener stopped first). Client credentials: returns once the token request ended,
    // without a listener. The token comes through OnAuthToken.
    void Start() override;
    // The listener stopped, the refresh timer off; a refresh already running schedules no other.
    void Stop() override;
    // A refresh-token request with aRefreshToken. Network failures other than error statuses raise.
    void Refresh(const std::string& aRefreshToken);

    // The answer to one GET of the listener: 404 for anything but the redirect path; a state that is
    // missing, not the one sent, or used already answers 400 and changes nothing (anyone can reach the
    // port: the flow waits for its own redirect, or the listener's time-out); with the right state an
    // "error" parameter ends the flow with OnErrorAuthorizeCode, and a code is exchanged for a token,
    // the browser gets the exchange's status and text, and the listener stops after a success.
    void HandleRedirect(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                        TIdHTTPResponseInfo* AResponseInfo) override;
    // AuthURL with response_type, client_id, redirect_uri, scope, state, code_challenge and
    // code_challenge_method, each value percent-encoded.
    virtual std::string GetAuthorizeURL();

    // What the component holds now (for inspection).
    // The PKCE verifier of the authorization in progress (made when empty).
    std::string CodeVerifier();
    std::string RefreshToken() const;
    int32_t ExpiresIn() const;
    // The refresh timer: whether a live one is counting, and its interval in milliseconds (0 when none).
    bool RefreshTimerArmed() const;
    int32_t RefreshTimerInterval() const;

protected:
    virtual void DoRefreshTimer(TObject* Sender);
    // OnAuthTokenError ("TimerException", E's message, "") when assigned.
    virtual void DoRefreshTimerException(TObject* Sender, const Exception& E);
    // The token request with aCode; true when it gave a token. aStatus (when given) receives the
    // status for the browser (0 when a handler took the request).
    virtual bool RequestAccessTokenByCode(const std::string& aCode, std::string& aRawResponse,
                                          std::string& aText, int32_t* aStatus = nullptr);
    virtual void OpenAuthorization();
    virtual void StartGrant();
    // The firing operations: true when the handler left Handled false.
    virtual bool DoBeforeAuthorizeCode(std::string& aURL);
    virtual bool DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                      const std::string& aScope, const std::string& aRawParams);
    virtual bool DoBeforeAccessToken(std::string& aURL, std::string& aParameters);
    // Fires OnAfterAccessToken and, unless handled, reports the token through DoAuthToken.
    virtual bool DoAfterAccessToken(const std::string& aAccess_Token, const std::string& aToken_Type,
                                    const std::string& aExpires_In, const std::string& aRefresh_Token,
                                    const std::string& aScope, const std::string& aRawParams);
    // Fires OnErrorAccessToken, then DoAuthTokenError.
    virtual void DoErrorAccessToken(const std::string& aError, const std::string& aError_Description,
                                    const std::string& aError_URI, const std::string& aRawParams);
    virtual bool DoBeforeRefreshToken(std::string& aURL, std::string& aParameters);
    virtual bool DoAfterRefreshToken(const std::string& aAccess_Token, const std::string& aToken_Type,
                                     const std::string& aExpires_In, const std::string& aRefresh_Token,
                                     const std::string& aScope, const std::string& aRawParams);
    virtual void DoErrorRefreshToken(const std::string& aError, const std::string& aError_Description,
                                     const std::string& aError_URI, const std::string& aRawParams);
    virtual void DoHTTPResponse(int32_t& aCode, std::string& aText);
    // Fires OnErrorAuthorizeCode, then DoAuthTokenError.
    void DoErrorAuthorizeCode(const std::string& aError, const std::string& aError_Description,
                              const std::string& aError_URI, const std::string& aState,
                              const std::string& aRawParams);

private:
    // The sign-in provider exchanges its callback's code through this client.
    friend class TwynHTTPComponentServer_OAuth2_Provider;
    struct TExchange;
    enum TGrantRequest { grCode, grClientCredentials, grRefresh };

    // One token request of any grant, reported through the events of its kind.
    TExchange RunTokenRequest(TGrantRequest aKind, const std::string& aValue);
    std::string RequestBody(TGrantRequest aKind, const std::string& aValue);
    void ReportError(TGrantRequest aKind, const std::string& aError, const std::string& aDescription,
                     const std::string& aURI, const std::string& aRawParams);
    // With aSeconds at most 2147483 a new timer counts aSeconds seconds; otherwise none. Nothing when
    // aEpoch is not the current one (Stop came meanwhile).
    void ScheduleRefresh(int64_t aSeconds, uint64_t aEpoch);
    uint64_t CurrentEpoch() const;
    void DropTimer();
    void Teardown();
    void SetRefreshFields(const std::string* aRefreshToken, int32_t aExpiresIn);
    void NewCodeVerifier();

    std::unique_ptr<TwynHTTPOAuth2_Options> FOAuth2Options;
    std::unique_ptr<TwynHTTPClient_Options> FHTTPClientOptions;

    mutable std::mutex FRefreshLock; // FRefreshToken, FExpiresIn, FCodeVerifier
    std::string FRefreshToken;
    int32_t FExpiresIn = 0;
    std::string FCodeVerifier;

    mutable std::mutex FTimerLock; // FTimer, FEpoch, FTimerHandlers
    std::condition_variable FTimerIdle;
    TwynTimer* FTimer = nullptr;
    uint64_t FEpoch = 0;    // moved on by Stop and teardown: refreshes begun before schedule nothing
    int FTimerHandlers = 0; // timer events running now
};

namespace detail {

// The S256 code challenge of a PKCE verifier: Base64url of its SHA-256, without padding.
std::string PKCEChallenge(const std::string& aVerifier);
// Whether the URL is an https URL (scheme in any letter case).
bool IsHTTPSURL(const std::string& aURL);

} // namespace detail

} // namespace wyn
