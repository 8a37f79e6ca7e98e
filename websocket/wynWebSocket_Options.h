// Option groups of the WebSocket components: log file and watchdogs, the server's optimizations, TLS and
// SSL settings, authentication switches and throttling. Each Assign copies every listed, inherited and
// nested property from a group of its class (or a subclass).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/wynSocket_Classes.h"
#include "foundation/wynTCP_Classes.h"

namespace wyn {

// The log file of a WebSocket component.
class TwynWSLogFile : public TwynTCPLogFile {
public:
    void Assign(const TPersistent* Source) override;
    bool UnMaskFrames = true; // log frames as their unmasked content
};

// The watchdog: checks every Interval seconds, gives up after Attempts reconnection attempts (0: never).
class TwynWSWatchDog_Options : public TwynTCPWatchDog_Options {};

class TwynWSWatchDogClient_Options : public TwynWSWatchDog_Options {
public:
    TwynWSWatchDogClient_Options() { Interval = 10; }
};

class TwynWSWatchDogMonitorServer_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = false; // watch the server's own responsiveness
    int32_t Timeout = 10; // seconds
};

class TwynWSWatchDogServer_Options : public TwynWSWatchDog_Options {
public:
    TwynWSWatchDogServer_Options();
    ~TwynWSWatchDogServer_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynWSWatchDogMonitorServer_Options& Monitor() { return *FMonitor; }
    const TwynWSWatchDogMonitorServer_Options& Monitor() const { return *FMonitor; }
    void SetMonitor(const TwynWSWatchDogMonitorServer_Options& Value) { FMonitor->Assign(&Value); }

private:
    std::unique_ptr<TwynWSWatchDogMonitorServer_Options> FMonitor;
};

class TwynWSConnections_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = true;     // keep a cache of connections by Guid
    int32_t CacheSize = 100; // look-ups remembered per group
    int32_t GroupLevel = 1;  // Guid prefix length that picks the group
};

class TwynWSChannels_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = true; // keep channel memberships
};

class TwynWSConnectionsFree_Options : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = true;   // free closed connections later, on a timer
    int32_t Interval = 60; // seconds between frees
};

class TwynWSOptimization_Options : public TPersistent {
public:
    TwynWSOptimization_Options();
    ~TwynWSOptimization_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynWSConnections_Options& Connections() { return *FConnections; }
    TwynWSChannels_Options& Channels() { return *FChannels; }
    TwynWSConnectionsFree_Options& ConnectionsFree() { return *FConnectionsFree; }
    const TwynWSConnections_Options& Connections() const { return *FConnections; }
    const TwynWSChannels_Options& Channels() const { return *FChannels; }
    const TwynWSConnectionsFree_Options& ConnectionsFree() const { return *FConnectionsFree; }
    void SetConnections(const TwynWSConnections_Options& Value) { FConnections->Assign(&Value); }
    void SetChannels(const TwynWSChannels_Options& Value) { FChannels->Assign(&Value); }
    void SetConnectionsFree(const TwynWSConnectionsFree_Options& Value) { FConnectionsFree->Assign(&Value); }

private:
    std::unique_ptr<TwynWSConnections_Options> FConnections;
    std::unique_ptr<TwynWSChannels_Options> FChannels;
    std::unique_ptr<TwynWSConnectionsFree_Options> FConnectionsFree;
};

// A client's TLS settings.
class TwynWSTLS_Options : public TwynTCPTLS_Options {};

class TwynOpenSSLServer_Options : public TwynTCPOpenSSL_Options {
public:
    // From the same class the two below and the inherited library settings; otherwise the base's copy.
    void Assign(const TPersistent* Source) override;
    std::string CipherList; // allowed ciphers; empty: the library's default
    bool ECDHE = false;     // offer elliptic-curve key exchange
};

// A server's SSL settings.
class TwynWSSSL_Options : public TwynTCPTLS_Options_Base {
public:
    TwynWSSSL_Options();
    ~TwynWSSSL_Options() override;
    void Assign(const TPersistent* Source) override;
    TwynOpenSSLServer_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
    const TwynOpenSSLServer_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
    void SetOpenSSL_Options(const TwynOpenSSLServer_Options& Value) { FOpenSSL_Options->Assign(&Value); }
    TwynSSL_Verify_Certificate_Options& VerifyCertificate_Options() { return *FVerifyCertificate_Options; }
    const TwynSSL_Verify_Certificate_Options& VerifyCertificate_Options() const {
        return *FVerifyCertificate_Options;
    }
    void SetVerifyCertificate_Options(const TwynSSL_Verify_Certificate_Options& Value) {
        FVerifyCertificate_Options->Assign(&Value);
    }
    int32_t Port = 0; // the TLS port

private:
    std::unique_ptr<TwynOpenSSLServer_Options> FOpenSSL_Options;
    std::unique_ptr<TwynSSL_Verify_Certificate_Options> FVerifyCertificate_Options;
};

// One switch: Enabled.
class TwynWSAuthentication_Switch : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = false;
};
class TwynWSAuthentication_Options : public TwynWSAuthentication_Switch {};
class TwynWSAuthentication_Session : public TwynWSAuthentication_Switch {};
class TwynWSAuthentication_URL : public TwynWSAuthentication_Switch {};
class TwynWSAuthentication_Basic : public TwynWSAuthentication_Switch {};

class TwynWSAuthentication_Token : public TPersistent {
public:
    void Assign(const TPersistent* Source) override;
    bool Enabled = false;
    std::string AuthName = "Bearer"; // the Authorization scheme
    std::string AuthToken;           // the token sent
};

class TwynWSThrottle : public TwynTCPThrottle {};

} // namespace wyn
