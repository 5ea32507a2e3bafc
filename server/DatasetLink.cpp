/*
 * Routes a user's cursor request to the provider publishing the dataset it names. Execute checks
 * the command, reads the name and asks FindProvider, which builds a name table on the first
 * lookup. The table holds unowned pointers, so a match is checked against the owner's present
 * components before it is returned.
 */
#include "server/DatasetLink.h"

#include "core/MessageList.h"
#include "platform/rtl/AnsiStrings.h"
#include "server/DatasetProvider.h"
#include "server/User.h"

namespace kv {

namespace {

// HandleMessage in TKvDatasetProvider compares against its own copies of these names, so a new
// command must be added in both places.
constexpr const char* kCursorCommands[] = {"ds_open", "ds_record", "ds_refresh", "ds_blob", "ds_close"};

// Whether the owner still holds the component (an application may free a
// provider after the first lookup).
bool StillOwned(TComponent* aOwner, TComponent* aComponent) {
  // Only addresses are compared, so aComponent may already be destroyed.
  for (int i = 0; i < aOwner->ComponentCount(); ++i)
    if (aOwner->Components(i) == aComponent) return true;
  return false;
}

}  // namespace

TkvDatasetLink::TkvDatasetLink(TkvUser* aUser) : user_(aUser) {}

TkvDatasetLink::~TkvDatasetLink() = default;

bool TkvDatasetLink::IsCursorCommand(const std::string& aType) {
  for (const char* c : kCursorCommands)
    if (SameText(aType, c)) return true;
  return false;
}

TKvDatasetProvider* TkvDatasetLink::FindProvider(const std::string& aName) {
  if (aName.empty()) return nullptr;
  TLock lock(lock_);
  TComponent* owner = user_ ? user_->ProviderOwner.get() : nullptr;
  if (!scanned_) {
    if (owner)
      for (int i = 0; i < owner->ComponentCount(); ++i)
        if (auto* p = dynamic_cast<TKvDatasetProvider*>(owner->Components(i)))
          items_.push_back(std::make_unique<TkvDatasetLinkItem>(p->dsName(), p));
    scanned_ = true;
  }
  // Names were copied at the scan, and the first match decides: if its provider is gone, a later
  // duplicate is not tried.
  for (const auto& item : items_)
    if (SameText(item->Name, aName)) return owner && StillOwned(owner, item->Provider) ? item->Provider : nullptr;
  return nullptr;
}

bool TkvDatasetLink::Execute(const std::string& aType, TmList* aList) {
  if (!IsCursorCommand(aType)) return false;
  // A null list gives an empty name, for which FindProvider returns nullptr, so the user gets the
  // invalid-cursor reply.
  const std::string name = aList ? aList->ReadString("SQL", "") : std::string();
  if (TKvDatasetProvider* provider = FindProvider(name)) provider->HandleMessage(user_, aType, aList);
  else user_->SendResult(false, kDsInvalidCursor, kErrCursor);
  return true;
}

}  // namespace kv
