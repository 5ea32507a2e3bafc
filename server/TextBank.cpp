/*
 * Keeps named texts and named datasets as collection items and looks both up by name. The text
 * bank copies text in and out under one lock, so callers never hold a reference into its lists.
 * The dataset container lends the object itself instead: borrowing enters the lock of the item and
 * giving back leaves it, so the two calls must be paired on one thread. Datasets are not owned;
 * free notifications clear an item's pointer when its dataset is destroyed. The classes and their
 * properties are registered during static initialization.
 */
#include "server/TextBank.h"

#include <utility>

#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {
// Valid indexes run from 0 to Count() - 1: with three items, both -1 and 3 raise EListError.
void CheckIndex(const TCollection& aColl, int32_t aIndex) {
  if (aIndex < 0 || aIndex >= aColl.Count()) throw EListError(Format(SListIndexError, aIndex));
}
}  // namespace KV_UNIT
}  // namespace

// ---- TTextItem -----------------------------------------------------------

TTextItem::TTextItem() : text_(std::make_unique<TStringList>()) {}

TTextItem::~TTextItem() = default;

void TTextItem::Assign(TPersistent* Source) {
  if (auto* src = dynamic_cast<TTextItem*>(Source)) {
    name_ = src->name_;
    text_->Assign(*src->text_);
    return;
  }
  TCollectionItem::Assign(Source);
}

std::string TTextItem::DisplayName() const { return name_.empty() ? TCollectionItem::DisplayName() : name_; }

void TTextItem::SetText(const TStrings* aValue) {
  if (aValue) text_->Assign(*aValue);
  else text_->Clear();
}

std::vector<std::string> TTextItem::Lines() const {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < text_->Count(); ++i) lines.push_back(text_->Get(i));
  return lines;
}

void TTextItem::SetLines(const std::vector<std::string>& aValue) {
  // The update bracket groups the clear and the adds, so listeners of the list see one change and
  // not one per line.
  text_->BeginUpdate();
  text_->Clear();
  for (const std::string& s : aValue) text_->Add(s);
  text_->EndUpdate();
}

// ---- TTextLinks ----------------------------------------------------------

TTextLinks::TTextLinks(TCustomTextLink* aOwner)
    : TOwnedCollection(aOwner, TCollection::ItemClass<TTextItem>()), owner_(aOwner) {
  // The same name under which the collection is registered as a property of TCustomTextLink below.
  SetPropName("TextItems");
}

TTextItem* TTextLinks::Add() {
  auto* item = static_cast<TTextItem*>(TCollection::Add());
  // A new item has no name yet, so DisplayName falls back to the inherited default, and that
  // default is stored as its real name.
  item->SetName(item->DisplayName());
  return item;
}

TTextItem* TTextLinks::GetItem(int32_t aIndex) const { return static_cast<TTextItem*>(Items(aIndex)); }

void TTextLinks::SetItem(int32_t aIndex, TTextItem* aValue) { GetItem(aIndex)->Assign(aValue); }

// When names repeat, the lowest index wins, so a later item whose name differs only in case can be
// reached by index but not by name.
int32_t TTextLinks::IndexOfName(const std::string& aName) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameText(GetItem(i)->Name(), aName)) return i;
  return -1;
}

// ---- TCustomTextLink -----------------------------------------------------

TCustomTextLink::TCustomTextLink(TComponent* AOwner)
    : TKVBase(AOwner), textItems_(std::make_unique<TTextLinks>(this)) {}

TCustomTextLink::~TCustomTextLink() = default;

void TCustomTextLink::SetTextItems(TTextLinks* aValue) { textItems_->Assign(aValue); }

// The lock covers both the lookup and the building of the string. The result is a copy, so it
// stays valid when another thread replaces the text afterwards.
std::string TCustomTextLink::GetText(const std::string& aName) {
  TLock lock(textLock_);
  const int32_t i = textItems_->IndexOfName(aName);
  return i < 0 ? std::string() : textItems_->GetItem(i)->Text()->Text();
}

std::string TCustomTextLink::GettextByIndex(int32_t aIndex) {
  TLock lock(textLock_);
  KV_UNIT::CheckIndex(*textItems_, aIndex);
  return textItems_->GetItem(aIndex)->Text()->Text();
}

void TCustomTextLink::SetText(const std::string& aName, const std::string& aText) {
  TLock lock(textLock_);
  int32_t i = textItems_->IndexOfName(aName);
  TTextItem* item = nullptr;
  if (i < 0) {
    item = textItems_->Add();
    // Add has already stored a default name; it must be overwritten, or the next SetText for aName
    // would not find this item and would append another.
    item->SetName(aName);
  } else {
    item = textItems_->GetItem(i);
  }
  item->Text()->SetText(aText);
}

// ---- TDatasetLendLock ----------------------------------------------------

void TDatasetLendLock::Enter() {
  // The owner is compared only while depth_ is above 0, and both are read under mutex_. A thread
  // that enters twice brings depth_ to 2 and must leave twice before a waiting thread sees 0 and
  // takes over.
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  free_.wait(lock, [this] { return depth_ == 0; });
  owner_ = me;
  depth_ = 1;
}

bool TDatasetLendLock::Leave() {
  {
    std::lock_guard lock(mutex_);
    // The ownership test comes before the count is touched, so a stray call cannot release a
    // dataset that another thread is using. An inner Leave (depth 2 to 1) returns true but wakes
    // nobody.
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ > 0) return true;
    owner_ = std::thread::id();
  }
  // One wake-up is enough, since only one waiter can take the lock; that one wakes the next when
  // it leaves.
  free_.notify_one();
  return true;
}

bool TDatasetLendLock::HeldByMe() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

// ---- TDBItem -------------------------------------------------------------

TDBItem::TDBItem() = default;

TDBItem::~TDBItem() = default;

// Yields nullptr while the item is not in a TDBContainer; SetDataset then stores the pointer
// without any free notification.
TKvDBContainer* TDBItem::ContainerComponent() const {
  auto* coll = dynamic_cast<TDBContainer*>(Collection());
  return coll ? coll->Owner() : nullptr;
}

void TDBItem::Assign(TPersistent* Source) {
  if (auto* src = dynamic_cast<TDBItem*>(Source)) {
    name_ = src->name_;
    // Goes through SetDataset and not straight to the field, so the copy obeys the no-duplicates
    // rule and registers for the free notification of its own container.
    SetDataset(src->dataset_);
    return;
  }
  TCollectionItem::Assign(Source);
}

std::string TDBItem::DisplayName() const { return name_.empty() ? TCollectionItem::DisplayName() : name_; }

void TDBItem::SetDataset(TDataSet* aValue) {
  if (aValue) {
    auto* coll = dynamic_cast<TDBContainer*>(Collection());
    // Thrown before anything is changed, so the item keeps its old dataset. The first test also
    // catches an item outside a container, where there is no collection to search. Only the item's
    // own collection is searched, so a different container may hold the same dataset. Clearing
    // with nullptr skips the check, which is why several items can be empty.
    if (dataset_ == aValue || (coll && coll->IndexOf(aValue) >= 0)) throw KvException("Can not assign same dataset");
  }
  TKvDBContainer* owner = ContainerComponent();
  // No other item holds the old dataset, so the container stops listening.
  if (dataset_ && owner) dataset_->RemoveFreeNotification(owner);
  dataset_ = aValue;
  if (aValue && owner) aValue->FreeNotification(owner);
}

// ---- TDBContainer --------------------------------------------------------

TDBContainer::TDBContainer(TKvDBContainer* aOwner)
    : TOwnedCollection(aOwner, TCollection::ItemClass<TDBItem>()), owner_(aOwner) {
  SetPropName("Container");
}

TDBItem* TDBContainer::Add() {
  auto* item = static_cast<TDBItem*>(TCollection::Add());
  item->SetName(item->DisplayName());
  return item;
}

TDBItem* TDBContainer::GetItem(int32_t aIndex) const { return static_cast<TDBItem*>(Items(aIndex)); }

void TDBContainer::SetItem(int32_t aIndex, TDBItem* aValue) { GetItem(aIndex)->Assign(aValue); }

int32_t TDBContainer::IndexOfName(const std::string& aName) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameText(GetItem(i)->Name(), aName)) return i;
  return -1;
}

// Passing nullptr would match the first item without a dataset, so callers in this file rule out
// nullptr first.
int32_t TDBContainer::IndexOf(const TComponent* aDataset) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (static_cast<const TComponent*>(GetItem(i)->dataset_) == aDataset) return i;
  return -1;
}

void TDBContainer::Remove(const TComponent* aDataset) {
  if (!aDataset) return;
  for (int32_t i = 0; i < Count(); ++i) {
    TDBItem* item = GetItem(i);
    // The field is cleared directly. SetDataset would call RemoveFreeNotification on a component
    // that may already be partly destroyed.
    if (static_cast<const TComponent*>(item->dataset_) == aDataset) item->dataset_ = nullptr;
  }
}

// The lock belongs to the item, so borrowers of different names do not wait for each other. A
// thread that holds one dataset while waiting for a second can deadlock with a thread taking them
// in the opposite order.
TDataSet* TDBContainer::BorrowDataset(const std::string& aName) {
  const int32_t i = IndexOfName(aName);
  if (i < 0) return nullptr;
  TDBItem* item = GetItem(i);
  // Nothing to give back for an empty item, so nothing is held.
  if (!item->dataset_) return nullptr;
  item->datasetLock_.Enter();
  return item->dataset_;
}

// The item is found by its dataset pointer, not by name, which works because a container holds a
// dataset at most once. Two nested borrows need two calls here before another thread gets the
// dataset.
void TDBContainer::BackDataset(TDataSet* aDataset) {
  if (!aDataset) return;
  const int32_t i = IndexOf(aDataset);
  if (i >= 0) GetItem(i)->datasetLock_.Leave();
}

// ---- TKvDBContainer ------------------------------------------------------

TKvDBContainer::TKvDBContainer(TComponent* AOwner)
    : TComponent(AOwner), container_(std::make_unique<TDBContainer>(this)) {}

TKvDBContainer::~TKvDBContainer() = default;

void TKvDBContainer::SetContainer(TDBContainer* aValue) { container_->Assign(aValue); }

// The counterpart of the FreeNotification call in SetDataset: once a dataset is removed, its item
// stays in the collection but is empty, and borrowing it by name returns nullptr.
void TKvDBContainer::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // Only the pointer is compared: the dataset may be half destroyed.
  if (Operation == opRemove && container_) container_->Remove(AComponent);
}

namespace {
// Initializing this constant runs the registrations before main code needs them; its value is not
// used. bankField turns a setter member into a callable taking the object and the string.
// TTextBank adds no property of its own and names TCustomTextLink as its parent.
[[maybe_unused]] const bool bankRegistered = [] {
  auto bankField = [](auto member) { return [member](auto* o, const std::string& v) { (o->*member)(v); }; };
  RegisterClass<TTextItem>("TTextItem", "TCollectionItem")
      .String("Name", &TTextItem::Name, bankField(&TTextItem::SetName))
      .Strings("Text", &TTextItem::Lines, &TTextItem::SetLines);
  RegisterClass<TCustomTextLink>("TCustomTextLink", "TKVBase").Collection("TextItems", &TCustomTextLink::TextItems);
  RegisterClass<TTextBank>("TTextBank", "TCustomTextLink");
  RegisterClass<TDBItem>("TDBItem", "TCollectionItem")
      .String("Name", &TDBItem::Name, bankField(&TDBItem::SetName))
      .Component("Dataset", &TDBItem::Dataset, &TDBItem::SetDataset);
  RegisterClass<TKvDBContainer>("TKvDBContainer", "TComponent").Collection("Container", &TKvDBContainer::Container);
  return true;
}();
}  // namespace

}  // namespace kv
