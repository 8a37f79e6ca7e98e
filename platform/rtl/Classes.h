// Persistent objects and components: Assign/AssignTo, ownership (owned components die with their
// owner, last first), names, free-notification and the component state flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

class TPersistent : public TObject {
public:
    // Copies Source into this object. The default asks Source->AssignTo(this); nothing understood
    // raises EConvertError "Cannot assign a <source class> to a <this class>" ("nil" for null).
    virtual void Assign(const TPersistent* Source);

protected:
    virtual void AssignTo(TPersistent* Dest) const;
    void AssignError(const TPersistent* Source) const;
};

enum TComponentStateFlag : uint32_t {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csWriting = 1u << 2,
    csDestroying = 1u << 3,
    csDesigning = 1u << 4,
    csAncestor = 1u << 5,
    csUpdating = 1u << 6,
    csFixups = 1u << 7,
    csFreeNotification = 1u << 8,
    csInline = 1u << 9,
    csDesignInstance = 1u << 10,
};

// A set of TComponentStateFlag values. A component's own threads ask whether it is being
// destroyed while the thread that frees it changes the set, so every access is atomic.
class TComponentState {
public:
    TComponentState() = default;
    bool Contains(TComponentStateFlag f) const { return (FBits.load(std::memory_order_acquire) & f) != 0; }
    void Include(TComponentStateFlag f) { FBits.fetch_or(uint16_t(f), std::memory_order_acq_rel); }
    void Exclude(TComponentStateFlag f) {
        FBits.fetch_and(uint16_t(~uint32_t(f)), std::memory_order_acq_rel);
    }
    bool Empty() const { return FBits.load(std::memory_order_acquire) == 0; }

private:
    // Sixteen bits hold every flag and keep small components small.
    std::atomic<uint16_t> FBits{0};
};

enum TOperation { opInsert, opRemove };

// What a sorted list does with an item it already holds: keep the old one, add anyway, or raise.
enum TDuplicates { dupIgnore, dupAccept, dupError };

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // Marks this component and everything it owns as being destroyed.
    void BeforeDestruction() override;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const;
    // Raises EComponentError for a name that is no identifier, or that a sibling already has.
    virtual void SetName(const std::string& NewName);
    // Free for the application's use; 0 until set.
    intptr_t Tag() const { return FLists ? FLists->Tag : 0; }
    void SetTag(intptr_t aValue) { Lists().Tag = aValue; }

    int ComponentCount() const { return FLists ? int(FLists->Components.size()) : 0; }
    TComponent* Components(int Index) const;
    int ComponentIndex() const;
    TComponent* FindComponent(const std::string& AName) const;

    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);
    // Frees every owned component, last first.
    void DestroyComponents();
    // Marks csDestroying on this component and the ones it owns.
    void Destroying();

    // Asks to be told (Notification opRemove) when AComponent is freed, and vice versa.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    const TComponentState& ComponentState() const { return FComponentState; }
    // For stand-ins that model the stored-settings loading step.
    void SetLoading(bool loading);
    void SetDesigning(bool designing);

protected:
    // Told when a component is inserted into or removed from the owner, and when a component this one
    // asked about is freed. The default passes owner notifications on to owned components.
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    // Called after the stored settings were read.
    virtual void Loaded();
    void ValidateRename(TComponent* AComponent, const std::string& CurName, const std::string& NewName);

    // For owners that free many owned components at once: takes every owned component for which
    // aTake(component) is true out of the list in one pass, without notifications, and clears their
    // owner; the caller then frees them. Components someone watches (FreeNotification) are never taken.
    // For owners that keep most of their components in a list of their own (a JSON document's members):
    // AdoptUnlisted makes this the owner of AComponent (which has none) without listing it here, so the
    // owner alone frees it; ListComponent lists such a component once it leaves the owner's own list
    // but stays owned; ForgetUnlisted clears its owner before the owner frees it.
    void AdoptUnlisted(TComponent* AComponent) { AComponent->FOwner = this; }
    void ListComponent(TComponent* AComponent) { Insert(AComponent); }
    void ForgetUnlisted(TComponent* AComponent) {
        if (AComponent->FOwner == this) AComponent->FOwner = nullptr;
    }
    template <class F> void TakeComponents(F aTake) {
        if (!FLists) return;
        auto& v = FLists->Components;
        size_t kept = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            TComponent* c = v[i];
            if (!c->FComponentState.Contains(csFreeNotification) && aTake(c))
                c->FOwner = nullptr;
            else
                v[kept++] = c;
        }
        v.resize(kept);
    }

private:
    void Insert(TComponent* AComponent);
    void Remove(TComponent* AComponent);
    void RemoveNotification(TComponent* AComponent);

    // What most components never use, made on first need: a JSON member has no name, owns nothing, is
    // watched by nobody and has no tag, and so costs one pointer for all of them.
    struct TLists {
        std::string Name;
        std::vector<TComponent*> Components;
        std::vector<TComponent*> FreeNotifies;
        intptr_t Tag = 0;
    };
    TLists& Lists();

    TComponent* FOwner = nullptr;
    std::unique_ptr<TLists> FLists;

protected:
    // Last, so that the small fields of a derived class can take the padding after it.
    TComponentState FComponentState;
};

} // namespace wyn
