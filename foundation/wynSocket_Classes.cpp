/*
 * Implements value copying for the socket option groups, plus the locking, identity and teardown
 * that connections and socket components share. Each group's Assign tests the source's run-time
 * type, copies the fields on a match and otherwise defers to the parent class. Connections and
 * components build their locks in the constructor through one helper and reach the indexed ones
 * through a range-checked lookup. A component also takes its starting event mode from a
 * process-wide setting, which falls back to a check of whether this code sits in a shared library.
 * Teardown raises the connection's freed flag before its locks go away.
 */
#include "foundation/wynSocket_Classes.h"

#include <atomic>

#include <dlfcn.h>
#include <link.h>

#include "foundation/wynBase_Helpers.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Option groups

void TwynSocketKeepAlive::Assign(const TPersistent* Source) {
    // The cast also accepts subclasses and yields null for a null Source, so null takes the same
    // path as a foreign type.
    if (auto* s = dynamic_cast<const TwynSocketKeepAlive*>(Source)) {
        Enabled = s->Enabled;
        Interval = s->Interval;
        Time = s->Time;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynSocketLogFile::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSocketLogFile*>(Source)) {
        Enabled = s->Enabled;
        FileName = s->FileName;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynSocketThrottle::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSocketThrottle*>(Source)) {
        BitsPerSec = s->BitsPerSec;
        Enabled = s->Enabled;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynSocketOpenSSL_Options::Assign(const TPersistent* Source) {
    // UnixSymLinks is a stored setting that is not carried over.
    if (auto* s = dynamic_cast<const TwynSocketOpenSSL_Options*>(Source)) {
        APIVersion = s->APIVersion;
        LibPath = s->LibPath;
        LibPathCustom = s->LibPathCustom;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynSocketSChannel_Options::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSocketSChannel_Options*>(Source)) {
        CertStoreName = s->CertStoreName;
        CertStorePath = s->CertStorePath;
        CertHash = s->CertHash;
        CipherList = s->CipherList;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynSocketTLS_Options_Base::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSocketTLS_Options_Base*>(Source)) {
        CertFile = s->CertFile;
        KeyFile = s->KeyFile;
        Password = s->Password;
        RootCertFile = s->RootCertFile;
        VerifyCertificate = s->VerifyCertificate;
        VerifyDepth = s->VerifyDepth;
        Version = s->Version;
    } else {
        TPersistent::Assign(Source);
    }
}

TwynSocketTLS_Options::TwynSocketTLS_Options()
    : FALPNProtocols(std::make_unique<TStringList>()),
      FOpenSSL_Options(std::make_unique<TwynOpenSSLClient_Options>()),
      FSChannel_Options(std::make_unique<TwynSChannelClient_Options>()) {
    // Set in the body because the member belongs to the base class, whose own default is false.
    VerifyCertificate = true;
}

TwynSocketTLS_Options::~TwynSocketTLS_Options() {
    // Freed in the reverse order of creation.
    FSChannel_Options.reset();
    FOpenSSL_Options.reset();
    FALPNProtocols.reset();
}

void TwynSocketTLS_Options::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSocketTLS_Options*>(Source)) {
        // Source is known to be a full client group here, so the base's cast succeeds too and
        // copies the shared settings.
        TwynSocketTLS_Options_Base::Assign(Source);
        IOHandler = s->IOHandler;
        SetALPNProtocols(s->ALPNProtocols());
        // Copies into the existing nested object instead of replacing it, so references handed out
        // by OpenSSL_Options() stay valid. Its UnixSymLinks keeps the old value.
        FOpenSSL_Options->Assign(&s->OpenSSL_Options());
        FSChannel_Options->Assign(&s->SChannel_Options());
    } else {
        // A source that is only a TwynSocketTLS_Options_Base is still accepted: the shared
        // settings are copied, while IOHandler, the protocol list and both nested groups stay as
        // they were.
        TwynSocketTLS_Options_Base::Assign(Source);
    }
}

void TwynSocketTLS_Options::SetALPNProtocols(const TStringList& Value) {
    // Assigning the list to itself must stop here, as Clear would empty the source before the loop
    // reads it. Assigning a whole group to itself also arrives here.
    if (&Value == FALPNProtocols.get()) return;
    FALPNProtocols->Clear();
    for (int i = 0; i < Value.Count(); ++i)
        FALPNProtocols->Add(Value.Get(i));
}

void TwynSocketTLS_Options::SetOpenSSL_Options(const TwynOpenSSLClient_Options& Value) {
    FOpenSSL_Options->Assign(&Value);
}

void TwynSocketTLS_Options::SetSChannel_Options(const TwynSChannelClient_Options& Value) {
    FSChannel_Options->Assign(&Value);
}

void TwynSSL_Verify_Certificate_Options::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSSL_Verify_Certificate_Options*>(Source)) {
        FailIfNoCertificate = s->FailIfNoCertificate;
        VerifyClientOnce = s->VerifyClientOnce;
    } else {
        TPersistent::Assign(Source);
    }
}

void TwynSocketProxy_Options::Assign(const TPersistent* Source) {
    if (auto* s = dynamic_cast<const TwynSocketProxy_Options*>(Source)) {
        Enabled = s->Enabled;
        Host = s->Host;
        Password = s->Password;
        Port = s->Port;
        ProxyType = s->ProxyType;
        Username = s->Username;
    } else {
        TPersistent::Assign(Source);
    }
}

// ---------------------------------------------------------------------------------------------------
// Connections

namespace {

void MakeLocks(std::unique_ptr<TwynCriticalSection>& aMain,
               std::array<std::unique_ptr<TwynCriticalSection>, wynIndexedLockCount>& aIndexed) {
    aMain = std::make_unique<TwynCriticalSection>();
    for (auto& lock : aIndexed)
        lock = std::make_unique<TwynCriticalSection>();
}

TwynCriticalSection*
IndexedLock(std::array<std::unique_ptr<TwynCriticalSection>, wynIndexedLockCount>& aLocks, int aIndex) {
    // Valid indexes are 0 to 5: both -1 and 6 give null, which callers treat as a missing lock.
    // The test precedes the size_t cast, where -1 would become a huge index.
    if (aIndex < 0 || aIndex >= wynIndexedLockCount) return nullptr;
    return aLocks[size_t(aIndex)].get();
}

} // namespace

TwynSocketConnection_Base::TwynSocketConnection_Base() {
    MakeLocks(FCS, FCSArray);
}

TwynSocketConnection_Base::~TwynSocketConnection_Base() {
    // Repeated for a destruction that did not pass through BeforeDestruction. Subclass destructors
    // have already run by now, so this store alone would come too late for them.
    FFreed.store(true, std::memory_order_release);
    FCS.reset();
    for (auto& lock : FCSArray)
        lock.reset();
}

void TwynSocketConnection_Base::BeforeDestruction() {
    // The release store pairs with the acquire load in Freed().
    FFreed.store(true, std::memory_order_release);
    TObject::BeforeDestruction();
}

void TwynSocketConnection_Base::DoEnterCS() {
    if (FCS) FCS->Acquire();
}

void TwynSocketConnection_Base::DoEnterCS(int aIndex) {
    // An index out of range takes no lock and reports nothing, so the caller then runs without
    // exclusion. DoLeaveCS skips the same index, which keeps the pair balanced.
    if (auto* lock = IndexedLock(FCSArray, aIndex)) lock->Acquire();
}

void TwynSocketConnection_Base::DoLeaveCS() {
    if (FCS) FCS->Release();
}

void TwynSocketConnection_Base::DoLeaveCS(int aIndex) {
    if (auto* lock = IndexedLock(FCSArray, aIndex)) lock->Release();
}

std::string TwynSocketConnection_Base::GetGuid() {
    // Two threads asking first must not make two ids. Not under the main lock: a writer stalled on a
    // peer that does not read holds that one, and a broadcast's filter asks every target.
    std::call_once(FGuidOnce, [this] { FGuid = NewGuidToken(); });
    // No lock is needed for this read: call_once returns only after FGuid has been written, and
    // nothing here writes it again. If making the id throws, the flag stays unset and the next
    // call tries again.
    return FGuid;
}

// ---------------------------------------------------------------------------------------------------
// Components

namespace detail {

bool RunsInSharedLibrary() {
    // The object file that holds this function against the program's own: they differ in a library.
    Dl_info info{};
    link_map* own = nullptr;
    // RTLD_DL_LINKMAP makes dladdr1 store the link map of the object containing this function's
    // address. A failed lookup answers false, which leads to neAsynchronous as the default.
    if (!dladdr1(reinterpret_cast<void*>(&RunsInSharedLibrary), &info, reinterpret_cast<void**>(&own),
                 RTLD_DL_LINKMAP) ||
        !own)
        return false;
    // A null name asks for the main program itself; RTLD_NOLOAD ensures that nothing new is
    // loaded.
    void* program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!program) return false;
    link_map* main = nullptr;
    bool known = dlinfo(program, RTLD_DI_LINKMAP, &main) == 0 && main;
    // Only drops the reference taken by dlopen. The program stays loaded, so its link map can
    // still be compared below.
    dlclose(program);
    return known && own != main;
}

} // namespace detail

namespace {
// -1: nothing chosen, else the TwsNotifyEvent value.
std::atomic<int> gDefaultNotifyEvents{-1};
} // namespace

TwsNotifyEvent DefaultNotifyEvents() {
    // Read once into a local, so a concurrent ClearDefaultNotifyEvents cannot slip -1 in between
    // the test and the cast.
    const int chosen = gDefaultNotifyEvents.load();
    if (chosen >= 0) return TwsNotifyEvent(chosen);
    // Detection runs at most once, on the first call that finds no explicit choice; C++ makes this
    // initialization thread-safe. Later calls reuse the result, also after a choice was set and
    // cleared.
    static const TwsNotifyEvent detected = detail::RunsInSharedLibrary() ? neNoSync : neAsynchronous;
    return detected;
}

void SetDefaultNotifyEvents(TwsNotifyEvent aValue) {
    gDefaultNotifyEvents.store(int(aValue));
}

void ClearDefaultNotifyEvents() {
    gDefaultNotifyEvents.store(-1);
}

TwynSocketComponent_Base::TwynSocketComponent_Base(TComponent* aOwner) : TwynComponent_Base(aOwner) {
    MakeLocks(FCS, FCSArray);
    // Taken once at construction: later changes to the process-wide choice do not reach this
    // component.
    FNotifyEvents = DefaultNotifyEvents();
}

TwynSocketComponent_Base::~TwynSocketComponent_Base() {
    for (auto& lock : FCSArray)
        lock.reset();
    FCS.reset();
}

void TwynSocketComponent_Base::DoEnterCS() {
    if (FCS) FCS->Acquire();
}

void TwynSocketComponent_Base::DoEnterCS(int aIndex) {
    if (auto* lock = IndexedLock(FCSArray, aIndex)) lock->Acquire();
}

void TwynSocketComponent_Base::DoLeaveCS() {
    if (FCS) FCS->Release();
}

void TwynSocketComponent_Base::DoLeaveCS(int aIndex) {
    if (auto* lock = IndexedLock(FCSArray, aIndex)) lock->Release();
}

bool TwynSocketComponent_Base::DoAssignedCS() {
    return FCS != nullptr;
}

// False for an index outside 0 to 5 as well as for an empty slot.
bool TwynSocketComponent_Base::DoAssignedCS(int aIndex) {
    return IndexedLock(FCSArray, aIndex) != nullptr;
}

void TwynSocketComponent_Base::SetNotifyEvents(TwsNotifyEvent aValue) {
    FNotifyEvents = aValue;
}

void TwynSocketComponent_Base::FreeConnection(TwynSocketConnection_Base* aConnection) {
    if (!aConnection) return;
    // Set before Free is entered, so other threads can see the flag before any teardown work
    // starts. The pointer came by value, so the caller's own copy is left dangling and must not be
    // used again.
    aConnection->FFreed.store(true, std::memory_order_release);
    TObject::Free(aConnection);
}

} // namespace wyn
