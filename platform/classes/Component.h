#pragma once
// Components: named persistent objects that own other components and tell
// each other when one goes away.
//
// Ownership: a component created with an owner belongs to it; the owner's
// destructor frees its components, last inserted first. A component may also
// be deleted directly at any time: it leaves its owner first. Owners hold raw
// pointers for that reason; nothing else frees an owned component.
//
// Free notification: A->FreeNotification(B) links A and B both ways; the one
// that dies first calls the other's Notification(dead, opRemove). A component
// that keeps a pointer to another (a published reference) asks for this and
// clears the pointer in Notification; SetComponentRef below does the asking.
//
// Notification while a component is half made or half gone: opInsert comes
// from the new component's constructor and opRemove may come from the dying
// one's destructor, so a handler compares the pointer and must not call the
// component's virtual members or cast it.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Persistent.h"
#include "platform/classes/TypeInfo.h"
#include "platform/rtl/Sets.h"

namespace kv {

enum TOperation { opInsert, opRemove };
KV_DECLARE_ENUM_INFO(TOperation);

enum TComponentStateItem {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance
};
KV_DECLARE_ENUM_INFO(TComponentStateItem);
using TComponentState = TSet<TComponentStateItem>;

class TComponent : public TPersistent {
public:
  // Inserts the new component into AOwner's components (AOwner may be null).
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  TPersistent* GetOwner() const override;
  std::string GetNamePath() const override { return name_; }

  const std::string& Name() const { return name_; }
  // An empty name or an identifier unique (ASCII case ignored) among the
  // owner's components. EComponentError "''%s'' is not a valid component name"
  // or "A component named %s already exists".
  virtual void SetName(const std::string& NewName);

  int32_t Tag() const { return tag_; }
  void SetTag(int32_t Value) { tag_ = Value; }

  // Owned components in insertion order.
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int Index) const;  // EListError when out of range
  // Position among the owner's components, -1 without owner.
  int ComponentIndex() const;
  // An owned component by name (ASCII case ignored); nullptr for "" or none.
  TComponent* FindComponent(std::string_view AName) const;

  // Takes AComponent over from its current owner (if any) and tells this
  // component (Notification opInsert). EComponentError on a duplicate name or
  // when AComponent is this component or one of its owners.
  void InsertComponent(TComponent* AComponent);
  // Releases AComponent without freeing it, after Notification(opRemove).
  void RemoveComponent(TComponent* AComponent);
  // Frees every owned component, last inserted first.
  void DestroyComponents();

  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Read and changed from any thread (a server's workers test csDesigning
  // while free notifications change other flags).
  TComponentState ComponentState() const { return TComponentState::FromBits(state_.load()); }
  // Marks this component and its owned components as being destroyed.
  void Destroying();
  // Design mode for this component and its owned components; components
  // inserted later inherit it.
  void SetDesigning(bool Value);
  // Called once a form finished loading the component; clears csLoading.
  virtual void Loaded();

  // Tells this component that AComponent was inserted or is going away.
  // The default drops a free-notification link to a removed component and
  // passes the news on to the owned components; overrides call it too.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

protected:
  // Raises when NewName would duplicate a name among this owner's components.
  virtual void ValidateRename(TComponent* AComponent, const std::string& CurName, const std::string& NewName);

private:
  friend class TFormReader;
  friend class TFormWriter;
  void IncludeState(TComponentStateItem s) { state_.fetch_or(TComponentState{s}.ToBits()); }
  void ExcludeState(TComponentStateItem s) { state_.fetch_and(~TComponentState{s}.ToBits()); }
  bool OwnsTransitively(const TComponent* c) const;

  TComponent* owner_ = nullptr;
  std::string name_;
  int32_t tag_ = 0;
  std::atomic<uint64_t> state_{0};
  std::vector<TComponent*> components_;    // owned
  std::vector<TComponent*> freeNotifies_;  // linked both ways, not owned
};

// Points `field` at `value` and keeps the pointer safe: `self` is told when
// the target dies, and should then clear the field in its Notification:
//   void Notification(TComponent* c, TOperation op) override {
//     TComponent::Notification(c, op);
//     if (op == opRemove && c == link_) link_ = nullptr;
//   }
template <class C>
void SetComponentRef(TComponent* self, C*& field, C* value) {
  if (field == value) return;
  if (field) field->RemoveFreeNotification(self);
  field = value;
  if (value) value->FreeNotification(self);
}

}  // namespace kv
