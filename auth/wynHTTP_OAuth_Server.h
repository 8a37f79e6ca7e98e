// The common base of the server-side OAuth components: the registry of the client applications that
// the authorization server accepts, and the registry of the upstream providers through which users
// sign in, with one OAuth2 client per sign-in under each provider. Everything lives in memory.
//
// The registries hand out shared references: an item removed (by an outside request or a purge)
// while another thread still works with it lives on until that thread lets go. Adding checks the name
// and the registry's capacity in the same locked step as the append, so two equal registrations never
// both succeed and no outside caller can grow a registry without bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/wynHTTP_OAuth_Types.h"
#include "foundation/wynHTTP_Classes.h"
#include "foundation/wynWebSocket_Classes_Queues.h"
#include "platform/rtl/StringList.h"

namespace wyn {

class TwynHTTPComponentClient_OAuth2;

namespace detail {

// A locked list of shared items identified by their ID (compared exactly).
template <class T> class TwynSharedRegistry {
public:
    using TPtr = std::shared_ptr<T>;

    explicit TwynSharedRegistry(int32_t aCapacity) : FCapacity(aCapacity) {}

    // Appends unless an item has the same id or the registry holds Capacity items already.
    bool Add(const TPtr& aItem) {
        if (!aItem) return false;
        const std::string id = aItem->ID();
        std::lock_guard<std::recursive_mutex> hold(FLock);
        if (int32_t(FItems.size()) >= FCapacity) return false;
        for (const TPtr& item : FItems)
            if (item->ID() == id) return false;
        FItems.push_back(aItem);
        return true;
    }
    // Appends without looking at the ids (the capacity still holds).
    bool Append(const TPtr& aItem) {
        if (!aItem) return false;
        std::lock_guard<std::recursive_mutex> hold(FLock);
        if (int32_t(FItems.size()) >= FCapacity) return false;
        FItems.push_back(aItem);
        return true;
    }
    TPtr Get(const std::string& aID) const {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        for (const TPtr& item : FItems)
            if (item->ID() == aID) return item;
        return nullptr;
    }
    bool Remove(const std::string& aID) {
        return RemoveIf([&](const TPtr& aItem) { return aItem->ID() == aID; }, true) > 0;
    }
    // Removes this very item; false when it is no longer listed.
    bool RemoveItem(const TPtr& aItem) {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        auto it = std::find(FItems.begin(), FItems.end(), aItem);
        if (it == FItems.end()) return false;
        FItems.erase(it);
        return true;
    }
    // The first item aPredicate (given each item's reference) accepts, scanning from the first item or
    // (aFromLast) from the last, under the lock.
    template <class P> TPtr Find(P aPredicate, bool aFromLast = false) const {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        if (aFromLast) {
            for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
                if (aPredicate(*it)) return *it;
        } else {
            for (const TPtr& item : FItems)
                if (aPredicate(item)) return item;
        }
        return nullptr;
    }
    // Removes the matches (only the last one with aFirstOnly) under the lock; their count.
    template <class P> int RemoveIf(P aPredicate, bool aFirstOnly = false) {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        int removed = 0;
        for (size_t i = FItems.size(); i-- > 0;) {
            if (!aPredicate(FItems[i])) continue;
            FItems.erase(FItems.begin() + std::ptrdiff_t(i));
            ++removed;
            if (aFirstOnly) break;
        }
        return removed;
    }
    void Clear() {
        std::vector<TPtr> gone;
        {
            std::lock_guard<std::recursive_mutex> hold(FLock);
            gone.swap(FItems);
        }
        // The items die (when nobody else holds them) outside the lock.
    }
    int Count() const {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        return int(FItems.size());
    }
    int32_t Capacity() const {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        return FCapacity;
    }
    void SetCapacity(int32_t aValue) {
        std::lock_guard<std::recursive_mutex> hold(FLock);
        FCapacity = std::max<int32_t>(0, aValue);
    }

private:
    mutable std::recursive_mutex FLock;
    std::vector<TPtr> FItems;
    int32_t FCapacity;
};

} // namespace detail

// One registered client application; the item's id is the application name. Its values are set
// before it is registered and only read afterwards.
class TwynHTTPOAuthApp : public TwynQueueItemBase {
public:
    TwynHTTPOAuthApp();
    std::string AppName() const { return ID(); }
    std::string ClientId;
    std::string ClientSecret;
    std::string RedirectURI;
    int32_t ExpiresIn = 0; // seconds of an access token's life
    bool RefreshToken = false;
    TwynOAuth2AllowedGrantTypes AllowedGrantTypes;
    // An authorization request must carry a PKCE challenge. AddApp turns it on for an application
    // without a secret: a public client's code is otherwise worth as much to whoever intercepts it.
    bool RequirePKCE = false;
};
using TwynHTTPOAuthAppPtr = std::shared_ptr<TwynHTTPOAuthApp>;

class TwynHTTPOAuthApps : public TObject {
public:
    static constexpr int32_t DefaultCapacity = 1000;
    // The new application; null when one of that name exists or the registry is full. It requires PKCE
    // when aClientSecret is empty.
    TwynHTTPOAuthAppPtr AddApp(const std::string& aName, const std::string& aRedirectURI,
                               const std::string& aClientId, const std::string& aClientSecret,
                               int32_t aExpiresIn, bool aRefreshToken,
                               TwynOAuth2AllowedGrantTypes aAllowedGrantTypes);
    bool RemoveApp(const std::string& aName) { return FItems.Remove(aName); }
    TwynHTTPOAuthAppPtr GetApp(const std::string& aName) const { return FItems.Get(aName); }
    // From the last added to the first: the first whose ClientId equals aClientId exactly.
    TwynHTTPOAuthAppPtr GetAppByClientId(const std::string& aClientId) const;
    int Count() const { return FItems.Count(); }
    void Clear() { FItems.Clear(); }
    int32_t Capacity() const { return FItems.Capacity(); }
    void SetCapacity(int32_t aValue) { FItems.SetCapacity(aValue); }

private:
    detail::TwynSharedRegistry<TwynHTTPOAuthApp> FItems{DefaultCapacity};
};

// One user sign-in under a provider: its OAuth2 client, which dies with the item.
class TwynHTTPOAuthProviderClient : public TwynQueueItemBase {
public:
    explicit TwynHTTPOAuthProviderClient(std::unique_ptr<TwynHTTPComponentClient_OAuth2> aClient);
    ~TwynHTTPOAuthProviderClient() override;
    TwynHTTPComponentClient_OAuth2* Client() const { return FClient.get(); }

private:
    std::unique_ptr<TwynHTTPComponentClient_OAuth2> FClient;
};
using TwynHTTPOAuthProviderClientPtr = std::shared_ptr<TwynHTTPOAuthProviderClient>;

class TwynHTTPOAuthProviderClients : public TObject {
public:
    static constexpr int32_t DefaultCapacity = 10000;
    TwynHTTPOAuthProviderClientPtr GetClient(const std::string& aName) const { return FItems.Get(aName); }
    bool AddClient(const TwynHTTPOAuthProviderClientPtr& aClient) { return FItems.Add(aClient); }
    bool DeleteClient(const std::string& aName) { return FItems.Remove(aName); }
    int Count() const { return FItems.Count(); }
    void Clear() { FItems.Clear(); }
    int32_t Capacity() const { return FItems.Capacity(); }
    void SetCapacity(int32_t aValue) { FItems.SetCapacity(aValue); }

    // Looks up aName and, when missing and aMake, makes one with aMake() and adds it, in one locked
    // step (two threads asking for the same new name get the same item). Null when missing and not
    // made, or when the registry is full.
    template <class F> TwynHTTPOAuthProviderClientPtr GetOrAdd(const std::string& aName, F aMake) {
        std::lock_guard<std::mutex> hold(FMakeLock);
        if (auto found = FItems.Get(aName)) return found;
        TwynHTTPOAuthProviderClientPtr made = aMake();
        if (!made || !FItems.Add(made)) return nullptr;
        return made;
    }

private:
    std::mutex FMakeLock; // serializes look-up-and-make
    detail::TwynSharedRegistry<TwynHTTPOAuthProviderClient> FItems{DefaultCapacity};
};

// One upstream OAuth 2.0 provider; the item's id is the provider name. Its values are set before it
// is registered and only read afterwards.
class TwynHTTPOAuthProvider : public TwynQueueItemBase {
public:
    TwynHTTPOAuthProvider();
    ~TwynHTTPOAuthProvider() override;
    std::string ProviderName() const { return ID(); }
    std::string ClientId;
    std::string ClientSecret;
    std::string AuthorizeURL;
    std::string TokenURL;
    std::string Scope; // one scope per line
    std::string URL;   // the local login path that starts a sign-in
    std::string CallbackURL;
    // The path (with its document) of CallbackURL, then "?" and the query when it has one.
    std::string CallbackQuery() const;

    // The client named aName; when none exists and aCreateIfNotExists, a new one made from the
    // provider's values; otherwise null.
    TwynHTTPOAuthProviderClientPtr GetClient(const std::string& aName, bool aCreateIfNotExists);
    bool DeleteProviderClient(const std::string& aName);
    TwynHTTPOAuthProviderClients& Clients();

private:
    std::unique_ptr<TwynHTTPComponentClient_OAuth2> NewClient() const;
    std::once_flag FClientsOnce;
    std::unique_ptr<TwynHTTPOAuthProviderClients> FClients;
};
using TwynHTTPOAuthProviderPtr = std::shared_ptr<TwynHTTPOAuthProvider>;

class TwynHTTPOAuthProviders : public TObject {
public:
    static constexpr int32_t DefaultCapacity = 1000;
    // The new provider; null when one of that name exists or the registry is full.
    TwynHTTPOAuthProviderPtr AddProvider(const std::string& aName, const std::string& aClientId,
                                         const std::string& aClientSecret, const std::string& aAuthorizeURL,
                                         const std::string& aTokenURL, const std::string& aScope,
                                         const std::string& aURL, const std::string& aCallbackURL);
    TwynHTTPOAuthProviderPtr GetProvider(const std::string& aName) const { return FItems.Get(aName); }
    bool RemoveProvider(const std::string& aName) { return FItems.Remove(aName); }
    // In registration order, under the lock: the first provider aPredicate accepts.
    template <class P> TwynHTTPOAuthProviderPtr Find(P aPredicate) const { return FItems.Find(aPredicate); }
    int Count() const { return FItems.Count(); }
    void Clear() { FItems.Clear(); }
    int32_t Capacity() const { return FItems.Capacity(); }
    void SetCapacity(int32_t aValue) { FItems.SetCapacity(aValue); }

private:
    detail::TwynSharedRegistry<TwynHTTPOAuthProvider> FItems{DefaultCapacity};
};

// Threads: every method may be called from several connection threads at once.
class TwynHTTPComponentServer_OAuth : public TwynHTTPComponentServerAuthToken_Base {
public:
    explicit TwynHTTPComponentServer_OAuth(TComponent* aOwner);
    ~TwynHTTPComponentServer_OAuth() override;

    TwynHTTPOAuthApps& Apps() { return *FApps; }
    TwynHTTPOAuthProviders& Providers() { return *FProviders; }

    // False (ClientId and ClientSecret untouched) when an application of that name exists or the
    // registry is full; otherwise both become new tokens (the secret from 256 random bits) and the
    // application is added with
    // ExpiresIn 3600, refresh tokens and both grant types.
    bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                     std::string& ClientSecret);
    bool UnRegisterApp(const std::string& aName) { return Apps().RemoveApp(aName); }
    TwynHTTPOAuthAppPtr GetApp(const std::string& aName) { return Apps().GetApp(aName); }
    TwynHTTPOAuthAppPtr GetAppByClientId(const std::string& aClientId) {
        return Apps().GetAppByClientId(aClientId);
    }
    bool RegisterProvider(const std::string& aName, const std::string& aClientId,
                          const std::string& aClientSecret, const std::string& aAuthorizeURL,
                          const std::string& aTokenURL, const std::string& aScope, const std::string& aURL,
                          const std::string& aCallbackURL);
    bool UnRegisterProvider(const std::string& aName) { return Providers().RemoveProvider(aName); }
    // The first provider (in registration order) whose URL the request's GET line (or :path) holds.
    TwynHTTPOAuthProviderPtr GetProviderByLoginRequest(const TStrings& aHeaders);
    // The same with each provider's CallbackQuery.
    TwynHTTPOAuthProviderPtr GetProviderByCallbackRequest(const TStrings& aHeaders);
    void ClearProviders() { Providers().Clear(); }

private:
    std::unique_ptr<TwynHTTPOAuthApps> FApps;
    std::unique_ptr<TwynHTTPOAuthProviders> FProviders;
};

} // namespace wyn
