// The server's side of the opening handshake and of authentication: the parsed upgrade request
// (RFC 6455 and Hixie-76), what a connection knows about its credentials, and the list of session ids
// handed out by a session request and consumed by the upgrade that presents them.
//
// Header lines are read as HTTP has them (ReadHeaderField: names without regard to case, white space
// around values dropped, Upgrade and Connection as token lists, lines of one list field joined), the
// same reader the client handshake uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "websocket/wynWebSocket_Classes.h"
#include "websocket/wynWebSocket_Client_HandShake.h"

namespace wyn {

enum TwsAuthentication { authNone, authSession, authURL, authBasic, authOAuth2, authJWT, authOAuth2Provider };

// What one connection knows about its credentials.
class TwynWSConnectionAuthentication : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Authenticated = false;
    TwsAuthentication AuthType = authNone;
    std::string User;
    std::string Password;
    // A new GUID token the first time it is read while empty.
    const std::string& SessionID();
    void SetSessionID(const std::string& Value) { FSessionID = Value; }

private:
    std::string FSessionID;
};

// The parsed upgrade request. Raises TwynWSException:
//   "Error Decoding Header: GET"           the request line is not "GET target HTTP/1.x" with x >= 1;
//   "Error Decoding Header: WebSocket"     Upgrade lacks the token websocket (or is missing);
//   "Error Decoding Header: Upgrade"       Connection lacks the token Upgrade (or is missing);
//   "Error Decoding Header: WebSocket-Key" no Sec-WebSocket-Key, -Key1 or -Key2 line.
class TwynWSHandShakeServer_Base : public TwynWSHandshake {
public:
    // aKey3: the 8 raw bytes that follow a Hixie-76 request's empty line (empty when none came).
    explicit TwynWSHandShakeServer_Base(const TStrings& aHeaders, const std::string& aKey3 = {});

    const std::string& Get() const { return FGet; }
    const std::string& Host() const { return FHost; }
    const std::string& Origin() const { return FOrigin; }
    const std::string& Key() const { return FKey; }
    const std::string& Version() const { return FVersion; }
    const std::string& Key1() const { return FKey1; }
    const std::string& Key2() const { return FKey2; }
    // The 8 key bytes as 16 hex digits.
    const std::string& Key3() const { return FKey3; }
    TwsSpecification Specification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }

    bool ConnectionSeen = false, GETSeen = false, HostSeen = false, KeySeen = false, OriginSeen = false,
         ProtocolsSeen = false, UpgradeSeen = false, VersionSeen = false, ExtensionsSeen = false,
         Key1Seen = false, Key2Seen = false;

private:
    std::string FGet, FHost, FOrigin, FKey, FVersion, FKey1, FKey2, FKey3;
};

class TwynWSHandShakeServer : public TwynWSHandShakeServer_Base {
public:
    using TwynWSHandShakeServer_Base::TwynWSHandShakeServer_Base;
};

namespace detail {

// The entries of a comma list, trimmed, empty ones left out.
std::vector<std::string> TrimmedCommaList(const std::string& aText);

// The sub-protocol chosen from the client's offer (its order decides) among the server's list, both
// compared without regard to case; empty without an offer or when none is common (the upgrade then
// goes on without one).
std::string SelectSubProtocol(const std::string& aOffered, const std::string& aServerList);

// A Sec-WebSocket-Key as RFC 6455 asks: 16 bytes in base64 (blanks around it aside).
bool IsWebSocketKey(const std::string& aKey);

// True when no masks are set, no origin was sent, or one mask ("*", "?", without regard to case)
// matches it.
bool OriginAllowed(const std::string& aOrigin, const std::string& aMasks);

// The CORS lines for a page of another origin on the browser fall-back: Access-Control-Allow-Origin
// with the origin (and Vary: Origin) when masks are set and one of them matches; none otherwise, so that
// with no masks only the server's own pages use the fall-back.
std::vector<std::string> CORSOriginLines(const std::string& aOrigin, const std::string& aMasks);
// The Origin of a request's header lines, "Origin: value" (HTTP/1) or "origin=value" (HTTP/2); empty
// when none was sent.
std::string RequestOrigin(const TStrings& aHeaders);

// The answer lines of an RFC 6455 switch (before the extension lines).
std::vector<std::string> RFC6455AnswerLines(const std::string& aKey, const std::string& aProtocol);
// The answer lines of a Hixie-76 switch; aTLS makes the location wss://.
std::vector<std::string> Hixie76AnswerLines(const TwynWSHandShakeServer_Base& aRequest,
                                            const std::string& aProtocol, bool aTLS);

// The decoded path segments of a request target: the query cut off at its first "?", then split at
// "/" (the first item is the empty text before the leading "/"), each segment percent-decoded.
std::vector<std::string> DecodedPathSegments(const std::string& aTarget);

// Basic credentials "user:password" split at the first ":"; false without one.
bool SplitBasicCredentials(const std::string& aCredentials, std::string& aUser, std::string& aPassword);
// A users list (user=password lines) has a line naming aUser (without regard to case) whose password is
// exactly aPassword. A line without a name (a comment or blank line has none) never matches, and an
// empty user never does.
bool UsersListAccepts(const TStringList& aUsers, const std::string& aUser, const std::string& aPassword);

} // namespace detail

// The session ids handed out by session requests. Each id works once; an id not presented within
// TimeToLive is forgotten; at most Capacity ids wait at a time (the oldest goes first). Every operation
// takes the list's lock.
class TwynWSSessionList {
public:
    std::chrono::milliseconds TimeToLive{60000};
    size_t Capacity = 10000;
    // The clock entries age by; steady milliseconds unless a test sets its own.
    std::function<int64_t()> Now;

    // False when the id is waiting already (the entry is left as it is).
    bool Add(const std::string& aID, const std::string& aUser, const std::string& aPassword);
    // Removes the id's entry and gives its credentials; false when it is unknown or expired.
    bool Take(const std::string& aID, std::string& aUser, std::string& aPassword);
    size_t Count();

private:
    struct TEntry {
        std::string User, Password;
        int64_t Added = 0;
    };
    int64_t Clock() const;
    void Expire(int64_t aNow); // lock held

    std::mutex FLock;
    std::map<std::string, TEntry> FEntries; // FLock
};

} // namespace wyn
