/*
 * Tunnels a connection through a SOCKS proxy by exchanging binary messages over an IO handler that
 * the code expects to be connected to the proxy already. Connect detaches the intercepts, picks
 * the dialogue by Version and returns normally once the proxy has granted the request, or at once
 * with svNoSocks. Each dialogue builds its message in a byte buffer, writes it and reads the
 * answer in exact counts, so no byte of the tunnelled stream is consumed. Refusals and malformed
 * answers leave as exceptions, with the proxy's reply code kept where it sent one.
 */
#include "platform/net/IdSocks.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/net/IdIOHandler.h"
#include "platform/net/IdIntercept.h"
#include "platform/net/IdStack.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Detaches the handler's intercepts for the negotiation and puts them back afterwards.
class TInterceptBypass {
public:
    // FSaved takes the current intercept in the initialiser list, before the body clears it;
    // swapping these steps would save null and lose the intercept.
    explicit TInterceptBypass(TIdIOHandler* AIOHandler)
        : FIOHandler(AIOHandler), FSaved(AIOHandler->Intercept()) {
        FIOHandler->SetIntercept(nullptr);
    }
    // Runs on exceptions too, so a refused negotiation still gives the handler its intercept back.
    ~TInterceptBypass() { FIOHandler->SetIntercept(FSaved); }
    TInterceptBypass(const TInterceptBypass&) = delete;
    TInterceptBypass& operator=(const TInterceptBypass&) = delete;

private:
    TIdIOHandler* FIOHandler;
    TIdConnectionIntercept* FSaved;
};

// Appends the value high byte first, the order SOCKS uses for ports: 1080 is 0x0438 and goes out
// as 04 38.
void Put16(TIdBytes& AOut, uint16_t AValue) {
    AOut.push_back(uint8_t(AValue >> 8));
    AOut.push_back(uint8_t(AValue));
}

void PutText(TIdBytes& AOut, const std::string& AText) {
    AOut.insert(AOut.end(), AText.begin(), AText.end());
}

// Asks for a fixed count because the tunnel's own data may follow a reply directly; reading
// whatever is available could swallow its first bytes.
TIdBytes ReadExactly(TIdIOHandler* AIOHandler, size_t ACount) {
    TIdBytes out;
    AIOHandler->ReadBytes(out, int64_t(ACount), false);
    return out;
}

std::string Socks4ReplyText(int ACode) {
    switch (ACode) {
    case 91:
        return "SOCKS 4 request rejected or failed.";
    case 92:
        return "SOCKS 4 request rejected: the proxy cannot reach the client's identd.";
    case 93:
        return "SOCKS 4 request rejected: identd reports a different user.";
    default:
        return Format("SOCKS 4 request failed with reply code %d.", {ACode});
    }
}

std::string Socks5ReplyText(int ACode) {
    switch (ACode) {
    case 1:
        return "SOCKS 5 general server failure.";
    case 2:
        return "SOCKS 5 connection not allowed by ruleset.";
    case 3:
        return "SOCKS 5 network unreachable.";
    case 4:
        return "SOCKS 5 host unreachable.";
    case 5:
        return "SOCKS 5 connection refused.";
    case 6:
        return "SOCKS 5 TTL expired.";
    case 7:
        return "SOCKS 5 command not supported.";
    case 8:
        return "SOCKS 5 address type not supported.";
    default:
        return Format("SOCKS 5 request failed with reply code %d.", {ACode});
    }
}

} // namespace

// Enabling keeps a version that is already chosen and falls back to SOCKS 5 only from svNoSocks.
// Disabling forgets the choice, so switching off and on again turns svSocks4 into svSocks5.
void TIdSocksInfo::SetEnabled(bool AValue) {
    if (!AValue)
        Version = svNoSocks;
    else if (Version == svNoSocks)
        Version = svSocks5;
}

void TIdSocksInfo::Connect(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                           TIdIPVersion /*AIPVersion*/) {
    // Must stay in scope for the whole switch, since its destructor ends the bypass.
    TInterceptBypass bypass(AIOHandler);
    switch (Version) {
    case svSocks4:
        ConnectSocks4(AIOHandler, AHost, APort, false);
        break;
    case svSocks4A:
        ConnectSocks4(AIOHandler, AHost, APort, true);
        break;
    case svSocks5:
        ConnectSocks5(AIOHandler, AHost, APort);
        break;
    case svNoSocks:
        break;
    }
}

// VN=4 CD=1 DSTPORT DSTIP USERID NUL [HOST NUL]; 4A marks a name to resolve with DSTIP 0.0.0.1.
void TIdSocksInfo::ConnectSocks4(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                                 bool AProxyResolves) {
    // Both fields are ended by a NUL on the wire, so one inside a name would cut it short and make
    // the proxy read the remainder as the next field.
    if (Username.find('\0') != std::string::npos || AHost.find('\0') != std::string::npos)
        throw EIdSocksProtocolError("SOCKS 4 names cannot hold a NUL character.");
    // With 4A a numeric IPv4 address still goes out as a plain SOCKS 4 request; anything else, an
    // IPv6 literal included, is sent as a name.
    bool sendName = AProxyResolves && !TIdStack::IsValidIPv4(AHost);
    // ResolveHost hands numeric addresses back unchanged, so an IPv6 literal under plain SOCKS 4
    // reaches the inet_pton check below and is refused there.
    std::string ip = sendName ? std::string("0.0.0.1") : GStack().ResolveHost(AHost, Id_IPv4);
    in_addr addr{};
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1)
        throw EIdSocksProtocolError("SOCKS 4 needs an IPv4 address for " + AHost + ".");
    TIdBytes request{4, 1};
    Put16(request, APort);
    const auto* ipBytes = reinterpret_cast<const uint8_t*>(&addr.s_addr);
    // inet_pton has already stored the address in network order, so its four bytes are copied
    // without swapping.
    request.insert(request.end(), ipBytes, ipBytes + 4);
    // The user field is present even without credentials: an empty text followed by the NUL.
    PutText(request, Authentication == saUsernamePassword ? Username : std::string());
    request.push_back(0);
    if (sendName) {
        PutText(request, AHost);
        request.push_back(0);
    }
    AIOHandler->Write(request);
    // A SOCKS 4 reply has a fixed size of 8 bytes; the last six, a port and an address, are read
    // but not used.
    TIdBytes reply = ReadExactly(AIOHandler, 8);
    if (reply[0] != 0) throw EIdSocksProtocolError("The proxy's answer is no SOCKS 4 reply.");
    // 90 is the one code that grants the request.
    if (reply[1] != 90) throw EIdSocksRequestFailed(Socks4ReplyText(reply[1]), reply[1]);
}

void TIdSocksInfo::ConnectSocks5(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort) {
    bool credentials = Authentication == saUsernamePassword;
    // Greeting: the methods offered; with credentials the proxy may still pick "none".
    TIdBytes greeting = credentials ? TIdBytes{5, 2, 0, 2} : TIdBytes{5, 1, 0};
    AIOHandler->Write(greeting);
    TIdBytes choice = ReadExactly(AIOHandler, 2);
    if (choice[0] != 5) throw EIdSocksProtocolError("The proxy's answer is no SOCKS 5 reply.");
    // 0xFF means that no offered method suits the proxy. Method 2 is also refused when it was not
    // offered, so credentials are sent only if Authentication asks for them.
    if (choice[1] == 0xFF || (choice[1] == 2 && !credentials) || (choice[1] != 0 && choice[1] != 2))
        throw EIdSocksAuthError("The SOCKS 5 proxy accepts none of the offered authentication methods.");
    if (choice[1] == 2) {
        // Each length travels in a single byte, so 256 would wrap to 0. An empty password passes
        // this check, an empty user name does not.
        if (Username.empty() || Username.size() > 255 || Password.size() > 255)
            throw EIdSocksProtocolError("SOCKS 5 user names and passwords take 1 to 255 bytes.");
        TIdBytes auth{1, uint8_t(Username.size())};
        PutText(auth, Username);
        auth.push_back(uint8_t(Password.size()));
        PutText(auth, Password);
        AIOHandler->Write(auth);
        TIdBytes status = ReadExactly(AIOHandler, 2);
        if (status[1] != 0) throw EIdSocksAuthError("The SOCKS 5 proxy refused the user name or password.");
    }

    TIdBytes request{5, 1, 0};
    in_addr v4{};
    in6_addr v6{};
    // Numeric addresses go out in binary, type 1 or 4; any other text becomes a type 3 name, which
    // the proxy resolves, so no local lookup takes place.
    if (inet_pton(AF_INET, AHost.c_str(), &v4) == 1) {
        request.push_back(1);
        const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
        request.insert(request.end(), b, b + 4);
    } else if (inet_pton(AF_INET6, AHost.c_str(), &v6) == 1) {
        request.push_back(4);
        request.insert(request.end(), v6.s6_addr, v6.s6_addr + 16);
    } else {
        if (AHost.empty() || AHost.size() > 255)
            throw EIdSocksProtocolError("SOCKS 5 host names take 1 to 255 bytes.");
        request.push_back(3);
        request.push_back(uint8_t(AHost.size()));
        PutText(request, AHost);
    }
    Put16(request, APort);
    AIOHandler->Write(request);

    // Only the fixed head is read first, because the length of what follows depends on the address
    // type in its fourth byte.
    TIdBytes reply = ReadExactly(AIOHandler, 4);
    if (reply[0] != 5) throw EIdSocksProtocolError("The proxy's answer is no SOCKS 5 reply.");
    if (reply[1] != 0) throw EIdSocksRequestFailed(Socks5ReplyText(reply[1]), reply[1]);
    // The bound address follows; it is read and dropped so the tunnel starts clean.
    size_t rest = 0;
    switch (reply[3]) {
    case 1:
        // Address plus a two-byte port, 6 bytes in all.
        rest = 4 + 2;
        break;
    case 4:
        rest = 16 + 2;
        break;
    case 3:
        // A name starts with its own length byte: a 9-byte name leaves 9 + 2 = 11 bytes to read.
        rest = size_t(ReadExactly(AIOHandler, 1)[0]) + 2;
        break;
    default:
        throw EIdSocksProtocolError("The SOCKS 5 reply names an unknown address type.");
    }
    ReadExactly(AIOHandler, rest);
}

} // namespace wyn
