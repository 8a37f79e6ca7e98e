/*
 * Copies option groups from one component to another, value by value. Most Assign methods test the
 * source's class, copy their own fields and return, and leave a source of another class to the
 * base; those with inherited settings call the base in every case. Groups that contain other
 * groups create them in the constructor and pass Assign down to them. A property added to a class
 * has to be added to its Assign as well, or copies silently keep their old value.
 */
#include "websocket/wynWebSocket_Options.h"

namespace wyn {

void TwynWSLogFile::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSLogFile*>(Source)) UnMaskFrames = src->UnMaskFrames;
    // Called for every source, so one that is only a TwynTCPLogFile still reaches the inherited
    // copy, and UnMaskFrames then keeps its value.
    TwynTCPLogFile::Assign(Source);
}

void TwynWSWatchDogMonitorServer_Options::Assign(const TPersistent* Source) {
    // The cast also accepts subclasses; a null source fails it and goes on to the base.
    if (auto* src = dynamic_cast<const TwynWSWatchDogMonitorServer_Options*>(Source)) {
        Enabled = src->Enabled;
        Timeout = src->Timeout;
        return;
    }
    TPersistent::Assign(Source);
}

// The monitor exists from construction on, because Monitor() dereferences it without a test.
TwynWSWatchDogServer_Options::TwynWSWatchDogServer_Options()
    : FMonitor(std::make_unique<TwynWSWatchDogMonitorServer_Options>()) {}

TwynWSWatchDogServer_Options::~TwynWSWatchDogServer_Options() = default;

void TwynWSWatchDogServer_Options::Assign(const TPersistent* Source) {
    TwynWSWatchDog_Options::Assign(Source);
    // A source without a monitor, such as the client's watchdog options, passes on only the
    // inherited settings and leaves the monitor as it was.
    if (auto* src = dynamic_cast<const TwynWSWatchDogServer_Options*>(Source))
        FMonitor->Assign(src->FMonitor.get());
}

void TwynWSConnections_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSConnections_Options*>(Source)) {
        Enabled = src->Enabled;
        CacheSize = src->CacheSize;
        GroupLevel = src->GroupLevel;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSChannels_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSChannels_Options*>(Source)) {
        Enabled = src->Enabled;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSConnectionsFree_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSConnectionsFree_Options*>(Source)) {
        Enabled = src->Enabled;
        Interval = src->Interval;
        return;
    }
    TPersistent::Assign(Source);
}

// All three groups are made here, since the accessors return references to them.
TwynWSOptimization_Options::TwynWSOptimization_Options()
    : FConnections(std::make_unique<TwynWSConnections_Options>()),
      FChannels(std::make_unique<TwynWSChannels_Options>()),
      FConnectionsFree(std::make_unique<TwynWSConnectionsFree_Options>()) {}

TwynWSOptimization_Options::~TwynWSOptimization_Options() = default;

void TwynWSOptimization_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynWSOptimization_Options*>(Source)) {
        // Values are copied into the existing groups and the pointers stay: two option sets never
        // share a group, and references taken earlier remain valid.
        FConnections->Assign(src->FConnections.get());
        FChannels->Assign(src->FChannels.get());
        FConnectionsFree->Assign(src->FConnectionsFree.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TwynOpenSSLServer_Options::Assign(const TPersistent* Source) {
    // The inherited library settings travel too: a server's copy would otherwise load another library.
    TwynTCPOpenSSL_Options::Assign(Source);
    // With a source of the base class, CipherList and ECDHE keep their values.
    if (auto* src = dynamic_cast<const TwynOpenSSLServer_Options*>(Source)) {
        CipherList = src->CipherList;
        ECDHE = src->ECDHE;
    }
}

TwynWSSSL_Options::TwynWSSSL_Options()
    : FOpenSSL_Options(std::make_unique<TwynOpenSSLServer_Options>()),
      FVerifyCertificate_Options(std::make_unique<TwynSSL_Verify_Certificate_Options>()) {}

TwynWSSSL_Options::~TwynWSSSL_Options() = default;

void TwynWSSSL_Options::Assign(const TPersistent* Source) {
    // Runs before the class test, so the inherited TLS settings are also taken from a source that
    // is not a TwynWSSSL_Options.
    TwynTCPTLS_Options_Base::Assign(Source);
    if (auto* src = dynamic_cast<const TwynWSSSL_Options*>(Source)) {
        Port = src->Port;
        FOpenSSL_Options->Assign(src->FOpenSSL_Options.get());
        // Without it a copied server would accept clients that present no certificate.
        FVerifyCertificate_Options->Assign(src->FVerifyCertificate_Options.get());
    }
}

void TwynWSAuthentication_Switch::Assign(const TPersistent* Source) {
    // The cast names the shared base class, so the kinds of switch can be assigned to each other:
    // a Basic switch takes Enabled from a Session switch.
    if (auto* src = dynamic_cast<const TwynWSAuthentication_Switch*>(Source)) {
        Enabled = src->Enabled;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynWSAuthentication_Token::Assign(const TPersistent* Source) {
    // This class does not derive from the switch, so a plain switch as source goes to the base and
    // changes none of the three fields here.
    if (auto* src = dynamic_cast<const TwynWSAuthentication_Token*>(Source)) {
        Enabled = src->Enabled;
        AuthName = src->AuthName;
        AuthToken = src->AuthToken;
        return;
    }
    TPersistent::Assign(Source);
}

} // namespace wyn
