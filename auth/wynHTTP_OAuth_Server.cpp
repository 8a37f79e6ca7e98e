/*
 * Builds application and provider records, registers them, and matches incoming requests to
 * providers. Each record is filled completely before it enters a registry, because from then on
 * other connection threads can read its fields without a lock. A login request is matched to a
 * provider by its URL and a callback request by its CallbackQuery. The provider's GetClient yields
 * the OAuth2 client kept under a sign-in's name, configured from the provider's values when it is
 * first made.
 */
#include "auth/wynHTTP_OAuth_Server.h"

#include "auth/wynHTTP_OAuth2_Client.h"
#include "foundation/wynBase_Helpers.h"
#include "foundation/wynWebSocket_Helpers.h"

namespace wyn {

TwynHTTPOAuthApp::TwynHTTPOAuthApp() : AllowedGrantTypes{auth2Code, auth2ClientCredentials} {}

TwynHTTPOAuthAppPtr TwynHTTPOAuthApps::AddApp(const std::string& aName, const std::string& aRedirectURI,
                                              const std::string& aClientId, const std::string& aClientSecret,
                                              int32_t aExpiresIn, bool aRefreshToken,
                                              TwynOAuth2AllowedGrantTypes aAllowedGrantTypes) {
    auto app = std::make_shared<TwynHTTPOAuthApp>();
    app->SetID(aName);
    app->RedirectURI = aRedirectURI;
    app->ClientId = aClientId;
    app->ClientSecret = aClientSecret;
    app->ExpiresIn = aExpiresIn;
    app->RefreshToken = aRefreshToken;
    app->AllowedGrantTypes = aAllowedGrantTypes;
    // RegisterApp passes a generated secret, so the applications it adds start with this false.
    app->RequirePKCE = aClientSecret.empty();
    // Add compares names, not client ids. When it refuses, the local reference is the only one,
    // and the new application dies on return.
    return FItems.Add(app) ? app : nullptr;
}

// Two applications with different names can share a ClientId. The scan runs from the last item, so
// the one added later wins.
TwynHTTPOAuthAppPtr TwynHTTPOAuthApps::GetAppByClientId(const std::string& aClientId) const {
    return FItems.Find([&](const TwynHTTPOAuthAppPtr& aApp) { return aApp->ClientId == aClientId; }, true);
}

// --- Providers

TwynHTTPOAuthProviderClient::TwynHTTPOAuthProviderClient(
    std::unique_ptr<TwynHTTPComponentClient_OAuth2> aClient)
    : FClient(std::move(aClient)) {}

// Defined here because the header only forward-declares the OAuth2 client, and unique_ptr needs
// the complete type to delete it.
TwynHTTPOAuthProviderClient::~TwynHTTPOAuthProviderClient() = default;

TwynHTTPOAuthProvider::TwynHTTPOAuthProvider() = default;
TwynHTTPOAuthProvider::~TwynHTTPOAuthProvider() = default;

// A path "/cb" with params "x=1" gives "/cb?x=1"; without params it is just "/cb", with no
// trailing "?".
std::string TwynHTTPOAuthProvider::CallbackQuery() const {
    std::string protocol, host, port, path, params;
    SplitURL(CallbackURL, protocol, host, port, path, params);
    return params.empty() ? path : path + "?" + params;
}

TwynHTTPOAuthProviderClients& TwynHTTPOAuthProvider::Clients() {
    // Threads racing on the first call wait for one registry and then share it, so the read below
    // needs no lock.
    std::call_once(FClientsOnce, [this] { FClients = std::make_unique<TwynHTTPOAuthProviderClients>(); });
    return *FClients;
}

std::unique_ptr<TwynHTTPComponentClient_OAuth2> TwynHTTPOAuthProvider::NewClient() const {
    auto client = std::make_unique<TwynHTTPComponentClient_OAuth2>(nullptr);
    client->OAuth2Options().ClientId = ClientId;
    client->OAuth2Options().ClientSecret = ClientSecret;
    client->AuthorizationServerOptions().AuthURL = AuthorizeURL;
    client->AuthorizationServerOptions().TokenURL = TokenURL;
    // Scope holds one scope per line, so "openid" and "email" on two lines are sent as "openid
    // email".
    client->AuthorizationServerOptions().Scope().SetText(Scope);
    client->LocalServerOptions().RedirectURL = CallbackURL;
    return client;
}

TwynHTTPOAuthProviderClientPtr TwynHTTPOAuthProvider::GetClient(const std::string& aName,
                                                                bool aCreateIfNotExists) {
    if (!aCreateIfNotExists) return Clients().GetClient(aName);
    // The factory runs while GetOrAdd holds its non-recursive FMakeLock, so it must not call
    // GetOrAdd on this registry again.
    return Clients().GetOrAdd(aName, [&] {
        auto item = std::make_shared<TwynHTTPOAuthProviderClient>(NewClient());
        // The id must be set before GetOrAdd adds the item, or later look-ups of aName would miss
        // it.
        item->SetID(aName);
        return item;
    });
}

bool TwynHTTPOAuthProvider::DeleteProviderClient(const std::string& aName) {
    return Clients().DeleteClient(aName);
}

TwynHTTPOAuthProviderPtr
TwynHTTPOAuthProviders::AddProvider(const std::string& aName, const std::string& aClientId,
                                    const std::string& aClientSecret, const std::string& aAuthorizeURL,
                                    const std::string& aTokenURL, const std::string& aScope,
                                    const std::string& aURL, const std::string& aCallbackURL) {
    auto provider = std::make_shared<TwynHTTPOAuthProvider>();
    provider->SetID(aName);
    provider->ClientId = aClientId;
    provider->ClientSecret = aClientSecret;
    provider->AuthorizeURL = aAuthorizeURL;
    provider->TokenURL = aTokenURL;
    provider->Scope = aScope;
    provider->URL = aURL;
    provider->CallbackURL = aCallbackURL;
    // Only the name must be unique; providers may share a URL or callback, and request look-ups
    // then return the one registered first.
    return FItems.Add(provider) ? provider : nullptr;
}

// --- The component

TwynHTTPComponentServer_OAuth::TwynHTTPComponentServer_OAuth(TComponent* aOwner)
    : TwynHTTPComponentServerAuthToken_Base(aOwner), FApps(std::make_unique<TwynHTTPOAuthApps>()),
      FProviders(std::make_unique<TwynHTTPOAuthProviders>()) {}

TwynHTTPComponentServer_OAuth::~TwynHTTPComponentServer_OAuth() = default;

bool TwynHTTPComponentServer_OAuth::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
    const std::string id = NewGuidToken();
    // Upper-cased before it is stored, so the application and the caller hold the same text.
    const std::string secret = UpperCase(NewRandomHexToken());
    if (!Apps().AddApp(aName, aRedirectURI, id, secret, 3600, true, {auth2Code, auth2ClientCredentials}))
        return false;
    // Written only after AddApp succeeded, which leaves the caller's strings untouched on a
    // refusal.
    ClientId = id;
    ClientSecret = secret;
    return true;
}

bool TwynHTTPComponentServer_OAuth::RegisterProvider(const std::string& aName, const std::string& aClientId,
                                                     const std::string& aClientSecret,
                                                     const std::string& aAuthorizeURL,
                                                     const std::string& aTokenURL, const std::string& aScope,
                                                     const std::string& aURL,
                                                     const std::string& aCallbackURL) {
    return Providers().AddProvider(aName, aClientId, aClientSecret, aAuthorizeURL, aTokenURL, aScope, aURL,
                                   aCallbackURL) != nullptr;
}

TwynHTTPOAuthProviderPtr TwynHTTPComponentServer_OAuth::GetProviderByLoginRequest(const TStrings& aHeaders) {
    return Providers().Find([&](const TwynHTTPOAuthProviderPtr& aProvider) {
        return HeadersMatchPath(aHeaders, aProvider->URL, "GET");
    });
}

TwynHTTPOAuthProviderPtr
TwynHTTPComponentServer_OAuth::GetProviderByCallbackRequest(const TStrings& aHeaders) {
    // CallbackQuery splits the URL anew for each provider tried, with the registry locked, so
    // registrations wait until the scan ends.
    return Providers().Find([&](const TwynHTTPOAuthProviderPtr& aProvider) {
        return HeadersMatchPath(aHeaders, aProvider->CallbackQuery(), "GET");
    });
}

} // namespace wyn
