/*
 * Lends the components of a pool to borrowers and takes back the ones kept too long. Borrow marks
 * a free item as held, which makes the item's own thread start counting; Back clears the mark and
 * cancels the count, while a count that runs out clears it from that thread and raises
 * OnHoldTimeout. The atomic holding_ flag settles the two sides: whoever switches it from true to
 * false has ended the hold. The thread works through a plain pointer to its item, so an item has
 * to stop and join its thread before it goes.
 */
#include "server/ObjectPool.h"

#include <chrono>

#include "core/WaitTimer.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

// ---- THasTimeThread -----------------------------------------------------------

THasTimeThread::THasTimeThread(TKvObjectItem* AOwner, int32_t AHoldMs)
    : TThread(false), owner_(AOwner), holdMs_(AHoldMs) {}

void THasTimeThread::StartHold() {
  std::lock_guard lock(threadLock_);
  ++requested_;
  wake_.notify_all();
}

void THasTimeThread::Cancel() {
  std::lock_guard lock(threadLock_);
  // Covers a hold the thread has not picked up yet: with requested_ at 1 this stores 1, and
  // Execute then finds hold 1 over before its first step.
  cancelledUpTo_ = requested_;
  wake_.notify_all();
}

void THasTimeThread::Stop() {
  {
    std::lock_guard lock(threadLock_);
    stopFlag_ = true;
    wake_.notify_all();
  }
  Terminate();
}

void THasTimeThread::Execute() {
  uint64_t served = 0;
  for (;;) {
    uint64_t hold;
    {
      std::unique_lock lock(threadLock_);
      wake_.wait(lock, [&] { return stopFlag_ || requested_ > served; });
      if (stopFlag_) return;
      hold = requested_;
    }
    try {
      // A hold ends early when cancelled or when a newer one replaced it.
      int32_t elapsed = 0;
      bool ended = false;
      {
        std::unique_lock lock(threadLock_);
        auto over = [&] { return stopFlag_ || cancelledUpTo_ >= hold || requested_ > hold; };
        // The test is "not past", so the limit itself still gets a step: with holdMs_ 1000 the
        // loop waits five times, until elapsed is 1250. A wake-up without cause adds nothing, as
        // wait_for goes on until its 250 ms are up or over() holds.
        while (!over() && elapsed <= holdMs_) {
          wake_.wait_for(lock, std::chrono::milliseconds(250), over);
          if (!over()) elapsed += 250;
        }
        if (stopFlag_) return;
        ended = over();
      }
      if (!ended && owner_->Holding()) {
        bool timedOut = false;
        owner_->Lock();
        // The exchange tells whether the item was still held, so a Back that came first leaves
        // nothing to report. holder_ stays as it is.
        timedOut = owner_->holding_.exchange(false);
        owner_->UnLock();
        if (timedOut) DoSync();
      }
    } catch (...) {}
    // If hold 4 replaced hold 3, served becomes 3 and the wait above passes at once, so that 4 is
    // timed next.
    served = hold;
  }
}

void THasTimeThread::DoSync() {
  TCustomObjectPool* pool = owner_->GetPool();
  if (!pool) return;
  TKvObjectItem* item = owner_;
  Application().SynchronizeOrRun([pool, item] {
    if (pool->OnHoldTimeout) pool->OnHoldTimeout(pool, item);
  });
}

// ---- TKvObjectItem -------------------------------------------------------------

TKvObjectItem::TKvObjectItem() = default;

TKvObjectItem::~TKvObjectItem() {
  if (holdThread_) {
    // Stop wakes the thread and WaitFor sees it out, because Execute uses this item until it
    // returns.
    holdThread_->Stop();
    holdThread_->WaitFor();
    holdThread_.reset();
  }
  if (TCustomObjectPool* pool = GetPool(); pool && pool->OnDestroyItem) {
    // An exception leaving a destructor would end the program, so it goes to the application's
    // handler instead.
    try {
      pool->OnDestroyItem(pool, this);
    } catch (...) { Application().HandleException(std::current_exception()); }
  }
}

THasTimeThread* TKvObjectItem::Timer() {
  // Made with the first hold, with the pool's HoldTimeout of that moment.
  if (!holdThread_) {
    TCustomObjectPool* pool = GetPool();
    const int32_t seconds = pool ? pool->HoldTimeout() : 0;
    holdThread_ = TThread::Create<THasTimeThread>(this, seconds > 0 ? seconds * 1000 : 0);
  }
  return holdThread_.get();
}

void TKvObjectItem::Assign(TPersistent* Source) {
  if (auto* other = dynamic_cast<TKvObjectItem*>(Source)) {
    name_ = other->name_;
    note_ = other->note_;
    return;
  }
  TCollectionItem::Assign(Source);
}

std::string TKvObjectItem::DisplayName() const { return name_.empty() ? TCollectionItem::DisplayName() : name_; }

void TKvObjectItem::SetItem(TComponent* Value) {
  item_ = Value;
  if (Value)
    if (TCustomObjectPool* pool = GetPool()) Value->FreeNotification(pool);
}

void TKvObjectItem::SetHolding(bool Value) {
  // Setting the value it already has changes nothing: a second True does not restart the time, and
  // a Back after a time-out has no hold left to cancel.
  if (holding_.exchange(Value) == Value) return;
  if (!Value) {
    if (holdThread_) holdThread_->Cancel();
    return;
  }
  TCustomObjectPool* pool = GetPool();
  if (pool && pool->HoldTimeout() > 0) Timer()->StartHold();
}

TCustomObjectPool* TKvObjectItem::GetPool() const {
  auto* items = dynamic_cast<TKvObjectItems*>(Collection());
  return items ? items->Owner() : nullptr;
}

// ---- TKvObjectItems ------------------------------------------------------------

TKvObjectItems::TKvObjectItems(TCustomObjectPool* AOwner)
    : TOwnedCollection(AOwner, TCollection::ItemClass<TKvObjectItem>()), owner_(AOwner) {}

TKvObjectItem* TKvObjectItems::Add() {
  auto* item = static_cast<TKvObjectItem*>(TCollection::Add());
  item->SetName(item->DisplayName());
  return item;
}

TKvObjectItem* TKvObjectItems::GetObjectItem(int Index) const { return static_cast<TKvObjectItem*>(Items(Index)); }

int TKvObjectItems::IndexOf(TComponent* AComponent) const {
  // A null component finds the first item that has none; IndexOfData treats null data the same
  // way.
  for (int i = 0; i < Count(); ++i)
    if (GetObjectItem(i)->Item() == AComponent) return i;
  return -1;
}

int TKvObjectItems::IndexOfData(void* AData) const {
  for (int i = 0; i < Count(); ++i)
    if (GetObjectItem(i)->Data() == AData) return i;
  return -1;
}

int TKvObjectItems::IndexOfName(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(GetObjectItem(i)->Name(), AName)) return i;
  return -1;
}

// ---- TCustomObjectPool ---------------------------------------------------------

TCustomObjectPool::TCustomObjectPool(TComponent* AOwner)
    : TKVBase(AOwner), items_(std::make_unique<TKvObjectItems>(this)) {
  items_->SetPropName("Items");
}

TCustomObjectPool::~TCustomObjectPool() {
  StopAll();
  // The items stop their timers and raise OnDestroyItem while the pool is whole.
  items_->Clear();
}

TKvObjectItem* TCustomObjectPool::Borrow(void* Holder) {
  // Two attempts a second: 5 gives 10 attempts with 9 waits between them, about 4.5 seconds. With
  // 0 or less the loop never runs and the result is nullptr even if an item is free.
  const int32_t attempts = assignTimeout_.load() * 2;
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    // While Stop runs, an attempt is skipped but still counted; while StopAll runs, the checks
    // below give up altogether.
    if (!stoppingAll_.load() && !stopping_.load()) {
      // Keeps two borrowers from finding the same item free. It is released before the wait, so
      // others can borrow meanwhile.
      TLock guard(poolLock_);
      for (int i = 0; i < items_->Count(); ++i) {
        TKvObjectItem* item = items_->GetObjectItem(i);
        if (item->Holding()) continue;
        item->SetHolding(true);
        item->SetHolder(Holder);
        return item;
      }
    }
    if (stoppingAll_.load() || attempt == attempts) break;
    WaitTime(500, 1, nullptr);
    if (stoppingAll_.load()) break;
  }
  return nullptr;
}

void TCustomObjectPool::Back(TKvObjectItem* AItem) {
  if (!AItem) return;
  AItem->SetHolding(false);
  AItem->SetHolder(nullptr);
}

void TCustomObjectPool::Stop(void* Holder) {
  stopping_.store(true);
  for (int i = 0; i < items_->Count(); ++i) {
    TKvObjectItem* item = items_->GetObjectItem(i);
    // GetHolder is null for a free item, so a null Holder matches the free ones, where cancelling
    // has no hold to end.
    if (item->GetHolder() == Holder && item->holdThread_) item->holdThread_->Cancel();
  }
  stopping_.store(false);
}

void TCustomObjectPool::StopAll() {
  stoppingAll_.store(true);
  for (int i = 0; i < items_->Count(); ++i) {
    TKvObjectItem* item = items_->GetObjectItem(i);
    if (item->holdThread_) item->holdThread_->Cancel();
  }
  stoppingAll_.store(false);
}

void TCustomObjectPool::Notification(TComponent* AComponent, TOperation Operation) {
  TKVBase::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // Goes through all items, since one component may be set in several.
  for (int i = 0; i < items_->Count(); ++i)
    if (items_->GetObjectItem(i)->Item() == AComponent) items_->GetObjectItem(i)->item_ = nullptr;
}

namespace {
[[maybe_unused]] const bool objectPoolRegistered = [] {
  RegisterClass<TKvObjectItem>("TKvObjectItem", "TCollectionItem")
      .String("Name", &TKvObjectItem::Name, &TKvObjectItem::SetName)
      .Component("Item", &TKvObjectItem::Item, &TKvObjectItem::SetItem)
      .String("Note", &TKvObjectItem::Note, &TKvObjectItem::SetNote);
  // The defaults 5 and 60 repeat the initial values of the two fields in the class; change them
  // together.
  RegisterClass<TCustomObjectPool>("TCustomObjectPool", "TKVBase")
      .Collection("Items", &TCustomObjectPool::Items)
      .Int("AssignTimeout", &TCustomObjectPool::AssignTimeout, &TCustomObjectPool::SetAssignTimeout, 5)
      .Int("HoldTimeout", &TCustomObjectPool::HoldTimeout, &TCustomObjectPool::SetHoldTimeout, 60);
  RegisterClass<TKvObjectPool>("TKvObjectPool", "TCustomObjectPool");
  return true;
}();
}  // namespace

}  // namespace kv
