/*
 * Keeps a list of named items, each with a handler, and runs the one that a call text names.
 * Execute parses the text and looks the name up under the link's lock, then, with the lock
 * released, calls the item's handler or, when no item matches, the link's own OnExecute. RunEvent
 * takes a name that is already parsed and has no such fallback. The initializer at the end
 * registers the classes and their properties by name.
 */
#include "server/BusinessObjects.h"

#include "core/KvUtils.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

void TBOItem::Assign(TPersistent* Source) {
  if (auto* other = dynamic_cast<TBOItem*>(Source)) {
    name_ = other->name_;
    return;
  }
  TCollectionItem::Assign(Source);
}

std::string TBOItem::DisplayName() const {
  // With only one part set the separator still appears: the name "Sales" and an empty note give
  // "Sales - ".
  if (name_.empty() && note_.empty()) return TCollectionItem::DisplayName();
  return name_ + " - " + note_;
}

TBOLinks::TBOLinks(TPersistent* AOwner) : TOwnedCollection(AOwner, TCollection::ItemClass<TBOItem>()) {}

TBOItem* TBOLinks::Add() {
  auto* item = static_cast<TBOItem*>(TCollection::Add());
  // The new item's name and note are both empty, so DisplayName answers the inherited default,
  // which becomes the name.
  item->SetName(item->DisplayName());
  return item;
}

int TBOLinks::IndexOfName(const std::string& aName) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(GetItem(i)->Name(), aName)) return i;
  return -1;
}

TCustomBOLink::TCustomBOLink(TComponent* AOwner) : TKVBase(AOwner), items_(std::make_unique<TBOLinks>(this)) {
  items_->SetPropName("BOItems");
}

bool TCustomBOLink::Execute(TkvUser* aUser, const std::string& aCall, TkvParams* aParams, TkvParams* aResult,
                            TDataSet*& aDataset, bool& AutoFree) {
  TStringList sParams;
  std::string name;
  TBOExecute itemHandler;
  TBOItem* item = nullptr;
  {
    TLock guard(lock_);
    name = ParseFunction(aCall, sParams);
    const int index = items_->IndexOfName(name);
    if (index >= 0) {
      item = items_->GetItem(index);
      // Copied under the lock so that the call below can run without it: a handler may then take
      // its time or look up other items without holding up other threads.
      itemHandler = item->OnExecute;
    }
  }
  if (item) return itemHandler ? itemHandler(item, aUser, &sParams, aParams, aResult, aDataset, AutoFree) : false;
  return OnExecute ? OnExecute(this, aUser, name, &sParams, aParams, aResult, aDataset, AutoFree) : false;
}

TBOItem* TCustomBOLink::Getnames(const std::string& aName) {
  TLock guard(lock_);
  const int index = items_->IndexOfName(aName);
  return index >= 0 ? items_->GetItem(index) : nullptr;
}

bool TCustomBOLink::RunEvent(const std::string& aName, TkvUser* aUser, TStrings* sParams, TkvParams* aParams,
                             TkvParams* aResult, TDataSet*& aDataset, bool& AutoFree) {
  TBOItem* item = Getnames(aName);
  if (!item || !item->OnExecute) return false;
  return item->OnExecute(item, aUser, sParams, aParams, aResult, aDataset, AutoFree);
}

namespace {
[[maybe_unused]] const bool boRegistered = [] {
  RegisterClass<TBOItem>("TBOItem", "TCollectionItem")
      .String("Name", &TBOItem::Name, &TBOItem::SetName)
      .String("Note", &TBOItem::Note, &TBOItem::SetNote);
  RegisterClass<TCustomBOLink>("TCustomBOLink", "TKVBase");
  RegisterClass<TBOManager>("TBOManager", "TCustomBOLink").Collection("BOItems", &TBOManager::BOItems);
  return true;
}();
}  // namespace

}  // namespace kv
