/*
 * Keeps an ordered, owning list of items and reports changes to it. Item and collection point at
 * each other, and InsertItem and RemoveItem change both sides; Add, SetCollection and the item's
 * destructor go through them, so deleting an item also unlinks it. Reports to Update are held back
 * while updateCount_ is above zero, but Notify is called regardless of that count.
 */
#include "platform/classes/Collection.h"

#include <algorithm>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

// --- TCollectionItem ---

TCollectionItem::~TCollectionItem() {
  // The collection's change report may raise; the item goes all the same.
  Quietly([&] { SetCollection(nullptr); });
}

// Leaves the old collection before joining the new one, which gives the item a fresh ID, so an ID
// does not survive a move.
void TCollectionItem::SetCollection(TCollection* Value) {
  if (collection_ == Value) return;
  if (collection_) collection_->RemoveItem(this);
  if (Value) Value->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (!collection_) return -1;
  auto& items = collection_->items_;
  return static_cast<int>(std::find(items.begin(), items.end(), this) - items.begin());
}

void TCollectionItem::SetIndex(int Value) {
  int cur = Index();
  if (cur < 0 || cur == Value) return;
  auto& items = collection_->items_;
  if (Value < 0 || Value >= static_cast<int>(items.size())) throw EListError(Format(SListIndexError, Value));
  // Value is the final position, counted after the erase: moving A in A B C D to 2 gives B C D,
  // then B C A D.
  items.erase(items.begin() + cur);
  items.insert(items.begin() + Value, this);
  Changed(true);
}

void TCollectionItem::Changed(bool AllItems) {
  if (collection_ && collection_->updateCount_ == 0) collection_->Update(AllItems ? nullptr : this);
}

TPersistent* TCollectionItem::GetOwner() const { return collection_; }

std::string TCollectionItem::GetNamePath() const {
  if (!collection_) return ClassName();
  return collection_->GetNamePath() + "[" + std::to_string(Index()) + "]";
}

// --- TCollection ---

TCollection::TCollection(TCollectionItemFactory ItemFactory) : factory_(std::move(ItemFactory)) {}

TCollection::~TCollection() {
  updateCount_ = 1;  // no change reports while dying
  Clear();
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Format(SListIndexError, Index));
  return items_[static_cast<size_t>(Index)];
}

TCollectionItem* TCollection::FindItemID(int ID) const {
  for (TCollectionItem* item : items_)
    if (item->id_ == ID) return item;
  return nullptr;
}

TCollectionItem* TCollection::Add() {
  std::unique_ptr<TCollectionItem> item = factory_ ? factory_() : nullptr;
  if (!item) throw EListError("Collection has no item class");
  TCollectionItem* raw = item.get();
  // Until release(), item still holds the object: if Notify or Update raises, it is deleted and
  // its destructor takes it back out of the list.
  InsertItem(raw);  // the collection owns it from here
  item.release();
  return raw;
}

TCollectionItem* TCollection::Insert(int Index) {
  if (Index < 0 || Index > Count()) throw EListError(Format(SListIndexError, Index));
  // Add appends and SetIndex then moves: with three items, Insert(1) adds at 3 and moves to 1, so
  // outside an update block Update is called twice.
  TCollectionItem* item = Add();
  item->SetIndex(Index);
  return item;
}

void TCollection::Delete(int Index) {
  TCollectionItem* item = Items(Index);
  // The handler gets cnDeleting while the item is still whole; the delete then brings cnExtracting
  // through the destructor and RemoveItem.
  Notify(item, cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (items_.empty()) return;
  BeginUpdate();
  while (!items_.empty()) delete items_.back();
  EndUpdate();
}

void TCollection::EndUpdate() {
  if (updateCount_ > 0) --updateCount_;
  Changed();
}

void TCollection::Changed() {
  if (updateCount_ == 0) Update(nullptr);
}

void TCollection::InsertItem(TCollectionItem* Item) {
  items_.push_back(Item);
  Item->collection_ = this;
  Item->id_ = nextId_++;
  Notify(Item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  Notify(Item, cnExtracting);
  items_.erase(std::find(items_.begin(), items_.end(), Item));
  Item->collection_ = nullptr;
  Changed();
}

void TCollection::Assign(TPersistent* Source) {
  auto* source = dynamic_cast<TCollection*>(Source);
  if (!source) return TPersistent::Assign(Source);
  if (source == this) return;
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* item : source->items_) Add()->Assign(item);
  } catch (...) {
    // Without this, updateCount_ would stay raised and later changes would go unreported. The
    // copies made so far remain.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TCollection::GetNamePath() const {
  TPersistent* owner = GetOwner();
  if (!owner || propName_.empty()) return ClassName();
  std::string ownerPath = owner->GetNamePath();
  if (ownerPath.empty()) return ClassName();
  return ownerPath + "." + propName_;
}

}  // namespace kv
