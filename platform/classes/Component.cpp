/*
 * Implements the ownership tree of components and the news that passes through it. Inserting and
 * removing keep owner_ and components_ in step and call Notification, which travels down to the
 * owned components. Free-notification links are a second, two-way relation that also reaches
 * components outside the tree. The destructor works in a fixed order: mark the subtree, tell
 * linked components, free the owned ones, then leave the owner.
 */
#include "platform/classes/Component.h"

#include <algorithm>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TOperation, opInsert, opRemove)
KV_DEFINE_ENUM_INFO(TComponentStateItem, csLoading, csReading, csWriting, csDestroying, csDesigning, csAncestor,
                    csUpdating, csFixups, csFreeNotification, csInline, csDesignInstance)

namespace {
bool Erase(std::vector<TComponent*>& list, TComponent* c) {
  auto it = std::find(list.begin(), list.end(), c);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}
}  // namespace

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Tell everyone linked to us, one at a time: a handler may change the list.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    // The other side's link is cut before its handler runs, so its list holds no pointer to this
    // dying component even if the handler raises.
    Erase(other->freeNotifies_, this);
    // One listener's error must not keep the others uninformed nor end the process.
    Quietly([&] { other->Notification(this, opRemove); });
  }
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

TPersistent* TComponent::GetOwner() const { return owner_; }

void TComponent::SetName(const std::string& NewName) {
  if (name_ == NewName) return;
  if (!NewName.empty() && !IsValidIdent(NewName))
    throw EComponentError(Format("''%s'' is not a valid component name", NewName.c_str()));
  if (owner_) owner_->ValidateRename(this, name_, NewName);
  else ValidateRename(nullptr, name_, NewName);
  name_ = NewName;
}

void TComponent::ValidateRename(TComponent* AComponent, const std::string& CurName, const std::string& NewName) {
  // A change of case only, such as edit1 to Edit1, skips the search. InsertComponent passes an
  // empty CurName, so an unnamed component skips it too, while a named one is looked up.
  if (AComponent && !SameText(CurName, NewName)) {
    TComponent* found = FindComponent(NewName);
    if (found && found != AComponent)
      throw EComponentError(Format("A component named %s already exists", NewName.c_str()));
  }
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) throw EListError(Format(SListIndexError, Index));
  return components_[static_cast<size_t>(Index)];
}

int TComponent::ComponentIndex() const {
  if (!owner_) return -1;
  auto& list = owner_->components_;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

TComponent* TComponent::FindComponent(std::string_view AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, AName)) return c;
  return nullptr;
}

// Climbs from c through its owners. InsertComponent uses it to refuse cycles: with Form owning
// Panel owning Button, Button cannot take Form, because the climb from Button meets Form.
bool TComponent::OwnsTransitively(const TComponent* c) const {
  for (const TComponent* o = c ? c->owner_ : nullptr; o; o = o->owner_)
    if (o == this) return true;
  return false;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->owner_ == this) return;
  if (AComponent == this || AComponent->OwnsTransitively(this)) throw EComponentError("A component cannot own itself");
  // Check the name first, so that a refused component stays where it was.
  ValidateRename(AComponent, "", AComponent->name_);
  if (AComponent->owner_) AComponent->owner_->RemoveComponent(AComponent);
  components_.push_back(AComponent);
  AComponent->owner_ = this;
  if (ComponentState().Contains(csDesigning)) AComponent->SetDesigning(true);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->owner_ != this) return;
  // Handlers run before the unlink, so AComponent is still in components_ and has its owner_ set.
  Notification(AComponent, opRemove);
  Erase(components_, AComponent);
  AComponent->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* c = components_.back();
    // Released first, so the destructor of c finds no owner and does not call back into this
    // component.
    RemoveComponent(c);
    delete c;
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // Both lists are changed as a pair, so looking in one is enough. Repeated calls keep one link,
  // which a single RemoveFreeNotification undoes.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), AComponent) == freeNotifies_.end()) {
    freeNotifies_.push_back(AComponent);
    AComponent->freeNotifies_.push_back(this);
  }
  IncludeState(csFreeNotification);
  AComponent->IncludeState(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  if (Erase(freeNotifies_, AComponent)) Erase(AComponent->freeNotifies_, this);
  // Tested even when no link was found: the destructor has already cut both ends when it calls
  // Notification, and the survivor's flag is cleared here.
  if (freeNotifies_.empty()) ExcludeState(csFreeNotification);
  if (AComponent->freeNotifies_.empty()) AComponent->ExcludeState(csFreeNotification);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
  // Pass it on; a handler may free components, so recheck the bound each step.
  for (size_t i = components_.size(); i-- > 0;) {
    // With five components, a handler at i = 4 that frees three leaves two; 3 and 2 are skipped
    // and the loop goes on at 1.
    if (i >= components_.size()) continue;
    TComponent* c = components_[i];
    if (c != AComponent) c->Notification(AComponent, Operation);
  }
}

void TComponent::Destroying() {
  // Destructors of owned components call this again after the owner's pass has marked them; the
  // test saves a second walk.
  if (ComponentState().Contains(csDestroying)) return;
  IncludeState(csDestroying);
  for (TComponent* c : components_) c->Destroying();
}

void TComponent::SetDesigning(bool Value) {
  if (Value) IncludeState(csDesigning);
  else ExcludeState(csDesigning);
  for (TComponent* c : components_) c->SetDesigning(Value);
}

void TComponent::Loaded() { ExcludeState(csLoading); }

}  // namespace kv
