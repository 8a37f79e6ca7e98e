/*
 * Implements assignment between persistent objects and the ownership tree of components. A
 * component sits in its owner's list, and destroying the owner frees the list from its end.
 * Separately, two components can watch each other through FreeNotifies, which holds an entry on
 * both sides so that either one's death clears the other's pointer. Notification carries
 * insertions and removals down the tree, and csFreeNotification tells the bulk-freeing code which
 * components need that slower path.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>

namespace wyn {

// The source gets to decide how it is copied: a class that can be assigned overrides this or its
// AssignTo.
void TPersistent::Assign(const TPersistent* Source) {
    if (Source)
        Source->AssignTo(this);
    else
        AssignError(nullptr);
}

// Called on Dest with this as the source, so the message names both classes the right way round.
void TPersistent::AssignTo(TPersistent* Dest) const {
    Dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* Source) const {
    std::string sourceName = Source ? Source->ClassName() : "nil";
    throw EConvertError(Format("Cannot assign a %s to a %s", {sourceName, ClassName()}));
}

// ---------------------------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    // Marks the whole subtree before anyone is notified, so handlers can already see csDestroying.
    Destroying();
    // Tell everyone watching us, and forget whom we watch.
    if (FLists) {
        auto& notifies = FLists->FreeNotifies;
        // The entry is popped and the reverse link removed before the handler runs, so a handler
        // that changes the list cannot make the loop visit the same watcher twice.
        while (!notifies.empty()) {
            TComponent* other = notifies.back();
            notifies.pop_back();
            other->RemoveNotification(this);
            other->Notification(this, opRemove);
        }
    }
    DestroyComponents();
    // FOwner is already null when the owner itself is freeing this component, so the owner's list
    // is not touched again.
    if (FOwner) FOwner->RemoveComponent(this);
}

TComponent::TLists& TComponent::Lists() {
    if (!FLists) FLists = std::make_unique<TLists>();
    return *FLists;
}

const std::string& TComponent::Name() const {
    // Name returns a reference, so unnamed components need a string that outlives the call.
    static const std::string empty;
    return FLists ? FLists->Name : empty;
}

void TComponent::BeforeDestruction() {
    if (!FComponentState.Contains(csDestroying)) Destroying();
}

void TComponent::Destroying() {
    // A marked component has marked its children already, which spares repeated walks down the
    // tree.
    if (FComponentState.Contains(csDestroying)) return;
    FComponentState.Include(csDestroying);
    if (FLists)
        for (TComponent* c : FLists->Components)
            c->Destroying();
}

TComponent* TComponent::Components(int Index) const {
    if (Index < 0 || Index >= ComponentCount())
        throw EListError(Format("List index out of bounds (%d)", {Index}));
    return FLists->Components[size_t(Index)];
}

int TComponent::ComponentIndex() const {
    // The result is also -1 for a component taken in by AdoptUnlisted, which has an owner but no
    // place in its list.
    if (!FOwner || !FOwner->FLists) return -1;
    auto& v = FOwner->FLists->Components;
    auto it = std::find(v.begin(), v.end(), this);
    return it == v.end() ? -1 : int(it - v.begin());
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
    // Many siblings may be unnamed, so an empty name matches none of them.
    if (AName.empty() || !FLists) return nullptr;
    for (TComponent* c : FLists->Components)
        if (SameText(c->Name(), AName)) return c;
    return nullptr;
}

namespace {
bool IsValidIdent(const std::string& s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(s[0])) return false;
    // Letters, digits and underscores, not starting with a digit: Item_2 passes, 2Item does not.
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}
} // namespace

void TComponent::ValidateRename(TComponent* AComponent, const std::string& CurName,
                                const std::string& NewName) {
    // Names compare without regard to case, so changing edit1 to Edit1 is no clash and needs no
    // search.
    if (AComponent && !SameText(CurName, NewName)) {
        TComponent* other = FindComponent(NewName);
        if (other && other != AComponent)
            throw EComponentError(Format("A component named %s already exists", {NewName}));
    }
}

void TComponent::SetName(const std::string& NewName) {
    if (Name() == NewName) return;
    if (!NewName.empty() && !IsValidIdent(NewName))
        throw EComponentError(Format("''%s'' is not a valid component name", {NewName}));
    // Checked before the name is stored, so a clash leaves the old name in place.
    if (FOwner) FOwner->ValidateRename(this, Name(), NewName);
    Lists().Name = NewName;
}

void TComponent::Insert(TComponent* AComponent) {
    auto& v = Lists().Components;
    // Owners of a few start with room for a few, instead of growing one by one.
    if (v.capacity() == 0) v.reserve(4);
    v.push_back(AComponent);
    AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
    AComponent->FOwner = nullptr;
    if (!FLists) return;
    auto& v = FLists->Components;
    // Searched from the end: owned components are released last first, so this stays O(1) per release
    // for owners of thousands (a JSON document's members).
    auto it = std::find(v.rbegin(), v.rend(), AComponent);
    // base() points one past the element found: in A, B, C a match on C gives the end, and one
    // less is C.
    if (it != v.rend()) v.erase(it.base() - 1);
}

void TComponent::InsertComponent(TComponent* AComponent) {
    // Leaves the former owner first, so that a component is never in two lists.
    if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
    // A component without a name cannot clash with a sibling: no search.
    if (!AComponent->Name().empty()) ValidateRename(AComponent, {}, AComponent->Name());
    Insert(AComponent);
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    // Sent while the component is still listed, so it hears of its own removal along with its
    // siblings.
    Notification(AComponent, opRemove);
    Remove(AComponent);
}

void TComponent::DestroyComponents() {
    if (!FLists) return;
    auto& v = FLists->Components;
    // Each component is unlinked before it is freed, so its destructor does not call back into
    // this list. The end is read afresh each round because destructors may remove siblings.
    while (!v.empty()) {
        TComponent* instance = v.back();
        // Watchers must hear of the removal, so take the notifying road when someone is watching.
        if (instance->FComponentState.Contains(csFreeNotification))
            RemoveComponent(instance);
        else
            Remove(instance);
        TObject::Free(instance);
    }
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (!AComponent || AComponent == this) return;
    auto& notifies = Lists().FreeNotifies;
    if (std::find(notifies.begin(), notifies.end(), AComponent) == notifies.end()) {
        notifies.push_back(AComponent);
        // The call back adds the reverse entry. Its own call back here then finds the entry
        // present and stops, leaving the flag set on both sides.
        AComponent->FreeNotification(this);
    }
    FComponentState.Include(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    RemoveNotification(AComponent);
    if (AComponent) AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
    if (!FLists) return;
    auto& notifies = FLists->FreeNotifies;
    auto it = std::find(notifies.begin(), notifies.end(), AComponent);
    if (it != notifies.end()) notifies.erase(it);
    // The flag must mirror whether the list is empty, since TakeComponents and DestroyComponents
    // test the flag alone.
    if (notifies.empty()) FComponentState.Exclude(csFreeNotification);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
    if (!FLists) return;
    auto& v = FLists->Components;
    for (size_t i = v.size(); i-- > 0;) {
        // A handler may shrink the list during the walk. With five entries, if the call for index
        // 4 removes three, indexes 3 and 2 are skipped and the walk resumes at 1.
        if (i >= v.size()) continue;
        v[i]->Notification(AComponent, Operation);
    }
}

void TComponent::Loaded() {
    // An override must call this version, or csLoading stays set.
    FComponentState.Exclude(csLoading);
}

void TComponent::SetLoading(bool loading) {
    // Ending the load goes through the virtual Loaded, so derived classes get their chance to
    // finish setting up.
    if (loading)
        FComponentState.Include(csLoading);
    else
        Loaded();
}

void TComponent::SetDesigning(bool designing) {
    if (designing)
        FComponentState.Include(csDesigning);
    else
        FComponentState.Exclude(csDesigning);
}

} // namespace wyn
