/*
 * Keeps a fixed set of database sessions and lends them to users for the length of a request.
 * AssignUserSession borrows a free item and points the user's database references at the item's
 * objects; BackUserSession undoes that and frees the item, waking a waiting borrower. An item with
 * an open transaction is not lent to others: its owner gets it again through
 * AssignPriorUserSession. Timer threads in each item end transactions and holds that last too
 * long. Locks nest as pool lock, item lock, timer lock, and several methods re-enter a lock their
 * caller already holds, so these locks must stay recursive where that happens.
 */
#include "server/SessionPool.h"

#include <algorithm>
#include <chrono>

#include "core/KvUtils.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/HandleRegistry.h"
#include "platform/rtl/ScopeExit.h"
#include "server/DataObject.h"
#include "server/DataProvider.h"
#include "server/User.h"

namespace kv {

namespace {
// The step of the timers' counters and the longest single wait in Borrow, so a time-out can come
// late by about this much.
constexpr int32_t kTickMs = 500;
}

// ---- timers ----------------------------------------------------------------------------

TSessionTimer::TSessionTimer(TSessionItem* aItem, int32_t aLimitMs) : TThread(false), item_(aItem), limit_(aLimitMs) {}

// Runs are numbered: each call asks for one more, and Execute starts counting when requested_ is
// ahead of served_. Calls made before the thread looks merge into one run with the newest number.
void TSessionTimer::Begin() {
  std::lock_guard lock(lock_);
  ++requested_;
  wake_.notify_all();
}

// Cancels each run asked for so far, including one the thread has not picked up yet. A later Begin
// gets a higher number and is not affected.
void TSessionTimer::Cancel() {
  std::lock_guard lock(lock_);
  cancelledUpTo_ = requested_;
  wake_.notify_all();
}

// The lock is released before Terminate, because TerminatedSet takes the same lock.
void TSessionTimer::Stop() {
  {
    std::lock_guard lock(lock_);
    stop_ = true;
    wake_.notify_all();
  }
  Terminate();
}

void TSessionTimer::TerminatedSet() {
  std::lock_guard lock(lock_);
  stop_ = true;
  wake_.notify_all();
}

// The outer loop waits for a run, the inner one counts idle time in ticks. With a limit of 1000 ms
// the counter reads 0, 500, 1000, 1500 on successive rounds, and only 1500 exceeds the limit, so
// Expire is called after about 1.5 seconds.
void TSessionTimer::Execute() {
  for (;;) {
    uint64_t run;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [&] { return stop_ || requested_ > served_; });
      if (stop_) return;
      run = requested_;
    }
    int32_t counter = 0;
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (stop_) return;
        if (Over(run)) break;
      }
      bool busy = false;
      // Busy and Expire are called without lock_: both take the item's lock, and Expire can reach
      // Cancel, which takes lock_ itself.
      Quietly([&] { busy = Busy(); });
      if (busy) {
        counter = 0;
      } else if (counter > limit_.load()) {
        bool done = true;
        // When Expire answers false the counter stays above the limit, so it is tried again on the
        // next tick unless Busy resets the count.
        Quietly([&] { done = Expire(); });
        if (done) break;
      }
      std::unique_lock lock(lock_);
      wake_.wait_for(lock, std::chrono::milliseconds(kTickMs), [&] { return Over(run); });
      counter += kTickMs;
    }
    std::lock_guard lock(lock_);
    // Only the run just finished is marked as served. A Begin that came meanwhile has a higher
    // number and starts the next run at once with a fresh counter.
    served_ = std::max(served_, run);
  }
}

// True restarts the idle count, so the transaction limit measures time without requests. With
// EnableTransactionTimeoutOnWorking the answer is false throughout, and the limit then counts from
// the start of the transaction.
bool TTimeThread::Busy() {
  TCustomSessionPool* pool = item_->Pool();
  if (pool->EnableTransactionTimeoutOnWorking()) return false;
  std::shared_ptr<TkvUser> keep;
  TkvUser* owner;
  {
    TLock lock(item_->lock_);
    owner = item_->owner_;
    // The locked reference keeps a shared owner alive while it is used outside the item's lock.
    // ownerShared_ tells a shared owner that has gone from one that was never held by a
    // shared_ptr, for which only the raw pointer exists.
    keep = item_->ownerRef_.lock();
    if (!owner || (item_->ownerShared_ && !keep)) return false;
  }
  // Inside a request now, or a request ran since the last tick.
  const TDateTime last = owner->LastRequest();
  const bool active = owner->Busy() || last != lastSeen_;
  lastSeen_ = last;
  return active;
}

// True ends the timer's run, false asks for another try on the next tick.
bool TTimeThread::Expire() {
  TCustomSessionPool* pool = item_->Pool();
  std::shared_ptr<TkvUser> keep;
  TkvUser* owner;
  {
    TLock lock(item_->lock_);
    if (!item_->transaction_.load()) return true;
    owner = item_->owner_;
    keep = item_->ownerRef_.lock();
    if (!owner || (item_->ownerShared_ && !keep)) {
      // The owner is gone: disconnecting the session ends the transaction.
      item_->CloseTransaction();
      return true;
    }
  }
  // The rollback never overlaps a request of the owner: a busy owner skips
  // this round.
  if (!owner->ParseLock().TryEnter()) return false;
  Quietly([&] {
    bool due;
    {
      TLock lock(item_->lock_);
      // Checked again because the owner may have committed, or the item may have passed to another
      // user, between the first check and getting the owner's lock.
      due = item_->transaction_.load() && item_->owner_ == owner;
    }
    if (due) {
      // The owner's lock keeps its own commit or rollback out meanwhile.
      item_->RollBack(owner);
      {
        TLock lock(item_->lock_);
        // RollBack leaves the transaction open when OnRollBack refuses. A timed-out transaction is
        // closed all the same.
        item_->CloseTransaction();
      }
      pool->DoTransactionTimeout(pool, item_);
    }
  });
  owner->ParseLock().Leave();
  return true;
}

// Ends a hold that lasted too long and tells the application on the main thread, after both locks
// are released.
bool THoldThread::Expire() {
  TCustomSessionPool* pool = item_->Pool();
  bool taken = false;
  {
    TLock poolLock(pool->poolLock_);
    TLock lock(item_->lock_);
    // The exchange settles the race with Back: whichever comes first sees true, and if that was
    // Back, no time-out is reported.
    taken = item_->holding_.exchange(false);
  }
  if (!taken) return true;
  pool->freed_.notify_all();
  TSessionItem* item = item_;
  Application().SynchronizeOrRun([pool, item] {
    if (pool->OnSessionTimeout) pool->OnSessionTimeout(pool, item);
  });
  return true;
}

// ---- items -------------------------------------------------------------------------------

TSessionItem::TSessionItem(TCustomSessionPool* aPool) : pool_(aPool) {
  // The transaction timer exists in each item and gets its limit anew at each StartTransaction.
  // The hold timer is made only if SessionTimeout is at least 1 now, and keeps this limit, so a
  // later change of that property does not reach it.
  timeTimer_ = TThread::Create<TTimeThread>(this, std::max(aPool->TransactionTimeout(), 0) * 1000);
  if (aPool->SessionTimeout() >= 1) holdTimer_ = TThread::Create<THoldThread>(this, aPool->SessionTimeout() * 1000);
}

// Both threads are stopped and waited for first, since they use the item and its pool. The wait
// means the caller must not hold the pool's lock, which THoldThread::Expire needs.
TSessionItem::~TSessionItem() {
  for (TSessionTimer* timer :
       {static_cast<TSessionTimer*>(timeTimer_.get()), static_cast<TSessionTimer*>(holdTimer_.get())}) {
    if (!timer) continue;
    timer->Stop();
    Quietly([&] { timer->WaitFor(); });
  }
  {
    TLock lock(lock_);
    transaction_.store(false);
  }
  Quietly([&] { pool_->DisconnectSession(this); });
  timeTimer_.reset();
  holdTimer_.reset();
  dataObject_.reset();
  transaction_obj_.reset();
  session_.reset();
  database_.reset();
}

TkvUser* TSessionItem::Owner() {
  TLock lock(lock_);
  return owner_;
}

TDateTime TSessionItem::LastUse() {
  TLock lock(lock_);
  return lastUse_;
}

// The caller holds the pool's lock, so the item cannot be lent twice. For a user not held by a
// shared_ptr the weak reference is expired from the start, and ownerShared_ is false.
void TSessionItem::Lend(TkvUser* aUser) {
  TLock lock(lock_);
  SetHolding(true);
  owner_ = aUser;
  ownerRef_ = aUser ? aUser->weak_from_this() : std::weak_ptr<TkvUser>();
  ownerShared_ = !ownerRef_.expired();
  lastUse_ = Now();
}

// The caller holds the item's lock. This only clears the mark and stops the timer; the database
// transaction is ended elsewhere.
void TSessionItem::CloseTransaction() {
  timeTimer_->Cancel();
  transaction_.store(false);
}

void TSessionItem::SetHolding(bool Value) {
  // Setting the value it already has does nothing, so a running hold timer is not restarted.
  if (holding_.exchange(Value) == Value || !holdTimer_) return;
  if (Value) {
    if (pool_->SessionTimeout() > 0) holdTimer_->Begin();
  } else {
    holdTimer_->Cancel();
  }
}

// The handler is asked first, and a refusal leaves the item's own state as it was. A
// TransactionTimeout below 1 means the transaction has no time limit.
bool TSessionItem::StartTransaction(TkvUser* Sender) {
  if (!pool_->DoStartTransaction(this)) return false;
  {
    TLock lock(lock_);
    transaction_.store(true);
    owner_ = Sender;
    ownerRef_ = Sender ? Sender->weak_from_this() : std::weak_ptr<TkvUser>();
    ownerShared_ = !ownerRef_.expired();
  }
  const int32_t seconds = pool_->TransactionTimeout();
  if (seconds >= 1) {
    timeTimer_->SetLimit(seconds * 1000);
    timeTimer_->Begin();
  }
  return true;
}

// The events run outside the item's lock: a handler may take locks of its own.
void TSessionItem::Commit(TkvUser* Sender) {
  {
    TLock lock(lock_);
    if (!transaction_.load() || Sender != owner_) return;
  }
  if (!pool_->DoCommit(this)) return;
  TLock lock(lock_);
  CloseTransaction();
}

// Same conditions as Commit. The time-out thread comes through here too, passing the owner it
// found.
void TSessionItem::RollBack(TkvUser* Sender) {
  {
    TLock lock(lock_);
    if (!transaction_.load() || Sender != owner_) return;
  }
  if (!pool_->DoRollBack(this)) return;
  TLock lock(lock_);
  CloseTransaction();
}

// ---- the pool ------------------------------------------------------------------------------

TCustomSessionPool::TCustomSessionPool(TComponent* AOwner) : TKVBase(AOwner) {}

// Items call the pool's DisconnectSession when destroyed, so they are freed here, while the pool's
// members still exist. Stop comes first so that waiting borrowers give up.
TCustomSessionPool::~TCustomSessionPool() {
  Stop();
  FreeItems();
  std::vector<std::unique_ptr<TSessionItem>> dead;
  {
    TLock lock(poolLock_);
    dead.swap(dead_);
  }
  dead.clear();
}

// Existing items are not touched; the count is used when the server next opens.
void TCustomSessionPool::SetPoolCount(uint16_t Value) {
  if (Value == 0) throw KvException("PoolCount must be greater than 0");
  poolCount_ = Value;
}

void TCustomSessionPool::SetActive(bool Value) {
  if (Value) Start();
  else Stop();
}

// Makes each item free, whoever held it before. The timers are cancelled explicitly because
// holding_ is cleared directly, not through SetHolding.
void TCustomSessionPool::Start() {
  Stop();
  {
    TLock lock(poolLock_);
    stopped_.store(false);
    for (auto& item : items_) {
      TLock itemLock(item->lock_);
      if (item->holdTimer_) item->holdTimer_->Cancel();
      item->CloseTransaction();
      item->holding_.store(false);
    }
  }
  freed_.notify_all();
}

// Held items stay marked as held, since Back ignores returns while the pool is stopped; Start
// clears them. Borrowers already waiting are woken and get nullptr, while new calls to Borrow
// raise.
void TCustomSessionPool::Stop() {
  {
    TLock lock(poolLock_);
    stopped_.store(true);
    for (auto& item : items_) {
      TLock itemLock(item->lock_);
      if (item->holdTimer_) item->holdTimer_->Cancel();
      item->CloseTransaction();
    }
  }
  freed_.notify_all();
}

void TCustomSessionPool::Notification(TComponent* AComponent, TOperation Operation) {
  TKVBase::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == provider_) provider_ = nullptr;
}

// The caller holds the pool's lock. The first free item in list order is taken; nullptr when there
// is none.
TSessionItem* TCustomSessionPool::TakeFree(TkvUser* aUser) {
  for (auto& item : items_) {
    if (item->Holding() || item->InTransaction()) continue;
    item->Lend(aUser);
    return item.get();
  }
  return nullptr;
}

// Waits up to AssignTimeout seconds for a free item; nullptr when none came. A time-out of 20
// allows about 40 waits of 500 ms if nobody gives an item back. With 0 or less it returns nullptr
// at once, even if an item is free.
TSessionItem* TCustomSessionPool::Borrow(TkvUser* aUser) {
  if (stopped_.load()) throw KvException("SessionPool is not started");
  const int32_t seconds = assignTimeout_.load();
  if (seconds * 2 < 1) return nullptr;
  // The main thread tries once and never waits, as a wait would hold up everything else that has
  // to run there.
  const bool once = IsMainThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock lock(poolLock_);
  for (;;) {
    if (TSessionItem* item = TakeFree(aUser)) return item;
    if (once || stopped_.load() || (aUser && aUser->GetStop())) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return nullptr;
    // Woken by a give-back; the bounded wait only re-checks a stopping user.
    ++waiting_;
    // The wait releases the pool's lock so that Back can free an item. The caller must not hold
    // that lock already, or it would stay locked during the wait.
    freed_.wait_for(lock,
                    std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(kTickMs)));
    --waiting_;
  }
}

// Finds the item in which this user left a transaction open between requests. It never waits;
// nullptr means there is no such item.
TSessionItem* TCustomSessionPool::BorrowPrior(TkvUser* aUser) {
  if (stopped_.load()) throw KvException("SessionPool is not started");
  TLock lock(poolLock_);
  for (auto& item : items_) {
    if (item->Owner() != aUser || !item->InTransaction() || item->Holding()) continue;
    item->Lend(aUser);
    return item.get();
  }
  return nullptr;
}

// Only the hold ends here. An item with an open transaction keeps its owner and is still skipped
// by TakeFree.
void TCustomSessionPool::Back(TSessionItem* aItem) {
  if (!aItem || stopped_.load()) return;
  {
    TLock lock(poolLock_);
    TLock itemLock(aItem->lock_);
    aItem->SetHolding(false);
  }
  freed_.notify_all();
}

TSessionItem* TCustomSessionPool::ItemOf(TkvUser* aUser) {
  return aUser ? dynamic_cast<TSessionItem*>(aUser->PooledSession) : nullptr;
}

// The user's smart pointers and the item's now hold the same objects, and the item remains the
// owner. ClearUser must run before the user is destroyed or its pointers are reset, or the objects
// would be deleted twice.
void TCustomSessionPool::GiveUser(TSessionItem* aItem, TkvUser* aUser) {
  aUser->Database.reset(aItem->database_.get());
  aUser->Session.reset(aItem->session_.get());
  aUser->Transaction.reset(aItem->transaction_obj_.get());
  aUser->DataObject.reset(aItem->dataObject_.get());
  if (auto* data = dynamic_cast<TKVDBDataProvider*>(aItem->dataObject_.get())) data->SetUser(aUser);
  aUser->PooledSession = aItem;
}

// The data object is detached only if it still names this user. A second call does no harm, which
// NotifyDisconnect relies on.
void TCustomSessionPool::ClearUser(TkvUser* aUser) {
  if (TSessionItem* item = ItemOf(aUser))
    if (auto* data = dynamic_cast<TKVDBDataProvider*>(item->dataObject_.get()); data && data->User() == aUser)
      data->SetUser(nullptr);
  aUser->PooledSession = nullptr;
  // The item owns the objects: only the references go.
  (void)aUser->DataObject.release();
  (void)aUser->Transaction.release();
  (void)aUser->Session.release();
  (void)aUser->Database.release();
}

// Returns without an error when no item is free, so the caller has to look at PooledSession
// afterwards.
void TCustomSessionPool::AssignUserSession(TkvUser* aUser) {
  TSessionItem* item = Borrow(aUser);
  if (!item) return;
  GiveUser(item, aUser);
  if (item->InTransaction() || !provider_) return;
  try {
    if (sessionOnRequest_.load()) provider_->OpenSession(aUser, true);
    else
      // Connected with the borrower's rights (a read-only user reads only).
      provider_->ConnectSession(aUser, item->Database(), item->Session(), item->Transaction());
  } catch (...) {
    // Without this the item would stay held by a user who never got a working session.
    BackUserSession(aUser);
    throw;
  }
}

void TCustomSessionPool::AssignPriorUserSession(TkvUser* aUser) {
  if (TSessionItem* item = BorrowPrior(aUser)) GiveUser(item, aUser);
}

// The event and the provider calls come first, while the user still has the item's objects. With a
// transaction open the provider is left alone, so the session stays ready for the owner's next
// request. Without an item only the user's references and list entry are cleared.
void TCustomSessionPool::BackUserSession(TkvUser* aUser) {
  TSessionItem* item = ItemOf(aUser);
  if (item) {
    Quietly([&] {
      if (OnCollectSession) OnCollectSession(this, aUser);
    });
    if (!item->InTransaction() && provider_) {
      // A database transaction the item no longer counts (its start was
      // refused, or the pool was stopped) ends here, not with the next user.
      Quietly([&] {
        if (provider_->isInTransaction(aUser)) provider_->RollBack(aUser);
      });
      if (sessionOnRequest_.load()) provider_->CloseSession(aUser, false);
    }
  }
  RemoveTransactionUser(aUser);
  // Before the item is free: the next borrower may take it at once.
  ClearUser(aUser);
  Back(item);
}

// Ends what a departing user left behind: first the database transaction, then the item's own
// mark, then the hold.
void TCustomSessionPool::NotifyDisconnect(TkvUser* aUser) {
  TSessionItem* item = ItemOf(aUser);
  // Membership is read under the list's lock; the rollback runs outside it,
  // as the item's own transaction calls take the item's lock first.
  if (item && IsTransactionUser(aUser)) {
    Quietly([&] {
      if (provider_ && provider_->isInTransaction(aUser)) provider_->RollBack(aUser);
    });
    item->RollBack(aUser);
  }
  if (item && item->Holding()) BackUserSession(aUser);
  else RemoveTransactionUser(aUser);
  if (item) {
    // The item forgets a user that is going.
    TLock lock(item->lock_);
    // BackUserSession has already freed the item, so another user may have borrowed it by now;
    // that user's ownership must stay.
    if (item->owner_ == aUser) {
      item->owner_ = nullptr;
      item->ownerRef_.reset();
      item->ownerShared_ = false;
    }
  }
  ClearUser(aUser);
}

// Opening rebuilds the whole set, so sessions from an earlier opening are not reused. A pool that
// is not active at this moment gets no items here.
void TCustomSessionPool::NotifyServer(TKvCustomDataProvider* aProvider, bool aOpening) {
  if (!aOpening) {
    FreeItems();
    return;
  }
  if (provider_ != aProvider) {
    // The link is kept both ways (the provider refers to the pool too).
    provider_ = aProvider;
    if (provider_) provider_->FreeNotification(this);
  }
  FreeItems();
  serial_ = 0;
  if (Active() && provider_) IncreaseSession(poolCount_);
}

// The items are moved out under the lock and destroyed after it is released. Their destructors
// wait for the hold timer, whose Expire may itself be waiting for the pool's lock.
void TCustomSessionPool::FreeItems() {
  std::vector<std::unique_ptr<TSessionItem>> items;
  {
    TLock lock(poolLock_);
    items.swap(items_);
  }
  items.clear();
  TLock lock(txUsersLock_);
  txUsers_.clear();
}

// ---- items ---------------------------------------------------------------------------------

TSessionItem* TCustomSessionPool::AddItem() {
  // A caller that fills the item afterwards must hold the pool's lock until it is done, as
  // IncreaseSession does.
  TLock lock(poolLock_);
  items_.push_back(std::make_unique<TSessionItem>(this));
  return items_.back().get();
}

void TCustomSessionPool::AddSessionItem(std::unique_ptr<TSessionItem> aItem) {
  if (!aItem) return;
  {
    TLock lock(poolLock_);
    items_.push_back(std::move(aItem));
  }
  freed_.notify_all();
}

// The pool's lock is held for the whole loop, so no borrower can get an item whose objects are not
// in place yet.
void TCustomSessionPool::IncreaseSession(int32_t N) {
  if (!provider_ || N < 1) return;
  TLock lock(poolLock_);
  // CreateDatabase puts the new objects into a user, so a temporary one receives them and each
  // round moves them on to the item.
  TkvUser temporary;
  // For a pool with handle 1A hex, the first names are S0000001A_1 and S0000001A_2.
  const std::string prefix = "S" + IntToHex(HandleOf(static_cast<TObject*>(this)), 8) + "_";
  for (int32_t k = 1; k <= N; ++k) {
    TSessionItem* item = AddItem();
    // Names go on counting, so an item set aside never shares its name.
    provider_->CreateDatabase(&temporary, databaseName_, prefix + std::to_string(++serial_));
    item->database_ = std::move(temporary.Database);
    item->session_ = std::move(temporary.Session);
    item->transaction_obj_ = std::move(temporary.Transaction);
    item->dataObject_ = std::move(temporary.DataObject);
    // The data object must not keep pointing to the temporary user, which is gone when this method
    // returns.
    if (auto* data = dynamic_cast<TKVDBDataProvider*>(item->dataObject_.get())) data->SetUser(nullptr);
    if (OnCreateSession) OnCreateSession(this, item->Database(), item->Session(), item->Transaction());
  }
  freed_.notify_all();
}

// Replaces items that are still held and were lent more than aSeconds ago. They move to dead_
// instead of being destroyed, because their borrowers may still refer to the objects; they are
// freed with the pool.
void TCustomSessionPool::CheckDeadSession(int32_t aSeconds) {
  TLock lock(poolLock_);
  // Dates count in days: 60 seconds are 60 / 86400, about 0.0007 of a day.
  const TDateTime cutOff(static_cast<double>(Now()) - aSeconds / 86400.0);
  int32_t moved = 0;
  // Walking from the end keeps the indexes still to be visited valid after an erase.
  for (size_t i = items_.size(); i-- > 0;) {
    TSessionItem* item = items_[i].get();
    if (!item->Holding() || item->LastUse() >= cutOff) continue;
    dead_.push_back(std::move(items_[i]));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    ++moved;
  }
  IncreaseSession(moved);
}

// The handler runs first, before the provider disconnects the objects. No user is involved, hence
// the nullptr.
void TCustomSessionPool::DisconnectSession(TSessionItem* aItem) {
  if (OnDisconnectSession) OnDisconnectSession(aItem->Database(), aItem->Session(), aItem->Transaction());
  if (provider_) provider_->DisconnectSession(nullptr, aItem->Database(), aItem->Session(), aItem->Transaction());
}

int32_t TCustomSessionPool::Count() {
  TLock lock(poolLock_);
  return static_cast<int32_t>(items_.size());
}

// An index out of range gives nullptr. The pool keeps ownership, and the pointer is good only
// until the item is freed.
TSessionItem* TCustomSessionPool::Items(int32_t aIndex) {
  TLock lock(poolLock_);
  return aIndex >= 0 && aIndex < static_cast<int32_t>(items_.size()) ? items_[aIndex].get() : nullptr;
}

// ---- transactions --------------------------------------------------------------------------

bool TCustomSessionPool::InTransaction(TkvUser* aUser) {
  TSessionItem* item = ItemOf(aUser);
  return item && item->InTransaction();
}

// False for a user without a pooled item, as well as when the handler refuses.
bool TCustomSessionPool::StartTransaction(TkvUser* aUser) {
  TSessionItem* item = ItemOf(aUser);
  return item && item->StartTransaction(aUser);
}

void TCustomSessionPool::Commit(TkvUser* aUser) {
  if (TSessionItem* item = ItemOf(aUser)) item->Commit(aUser);
}

void TCustomSessionPool::RollBack(TkvUser* aUser) {
  if (TSessionItem* item = ItemOf(aUser)) item->RollBack(aUser);
}

// Null is ignored and a user is listed once. The check takes the same lock again.
void TCustomSessionPool::AddTransactionUser(TkvUser* aUser) {
  if (!aUser) return;
  TLock lock(txUsersLock_);
  if (!IsTransactionUser(aUser)) txUsers_.push_back(aUser);
}

void TCustomSessionPool::RemoveTransactionUser(TkvUser* aUser) {
  TLock lock(txUsersLock_);
  std::erase(txUsers_, aUser);
}

bool TCustomSessionPool::IsTransactionUser(TkvUser* aUser) {
  TLock lock(txUsersLock_);
  return std::find(txUsers_.begin(), txUsers_.end(), aUser) != txUsers_.end();
}

// Without a handler the start is accepted. The listed user is the item's current owner, normally
// the borrower set by Lend.
bool TCustomSessionPool::DoStartTransaction(TSessionItem* aItem) {
  AddTransactionUser(aItem->Owner());
  return OnStartTransaction ? OnStartTransaction(this, aItem) : true;
}

bool TCustomSessionPool::DoCommit(TSessionItem* aItem) {
  RemoveTransactionUser(aItem->Owner());
  return OnCommit ? OnCommit(this, aItem) : true;
}

bool TCustomSessionPool::DoRollBack(TSessionItem* aItem) {
  RemoveTransactionUser(aItem->Owner());
  return OnRollBack ? OnRollBack(this, aItem) : true;
}

// Runs on the item's timer thread with the owner's parse lock held, unlike OnSessionTimeout, which
// goes to the main thread. The item's transaction is already closed, so only the database side may
// remain to be rolled back.
void TCustomSessionPool::DoTransactionTimeout(TObject* Sender, TSessionItem* aItem) {
  TkvUser* owner = aItem->Owner();
  // The owner still holds the item: its references reach the item's database.
  if (owner && provider_ && owner->PooledSession == aItem && provider_->isInTransaction(owner))
    provider_->RollBack(owner);
  AddTransactionUser(owner);
  if (OnTransactionTimeout) OnTransactionTimeout(Sender, aItem);
}

// ---- published properties -----------------------------------------------------------------

namespace {
// Runs during static initialization. The base class is registered before the descendant that names
// it as parent.
[[maybe_unused]] const bool sessionPoolRegistered = [] {
  RegisterClass<TCustomSessionPool>("TCustomSessionPool", "TKVBase")
      .Bool("Active", &TCustomSessionPool::Active, &TCustomSessionPool::SetActive, true)
      .String("DatabaseName", &TCustomSessionPool::DatabaseName, &TCustomSessionPool::SetDatabaseName)
      .Int(
          "PoolCount", [](TCustomSessionPool* p) { return static_cast<int32_t>(p->PoolCount()); },
          [](TCustomSessionPool* p, int32_t v) {
            // Checked before the cast, which would otherwise turn 65537 into 1. A 0 passes here
            // and is refused by SetPoolCount.
            if (v < 0 || v > 0xFFFF) throw EReadError("Invalid property value");
            p->SetPoolCount(static_cast<uint16_t>(v));
          },
          1)
      .Int("AssignTimeout", &TCustomSessionPool::AssignTimeout, &TCustomSessionPool::SetAssignTimeout, 20)
      .Int("TransactionTimeout", &TCustomSessionPool::TransactionTimeout, &TCustomSessionPool::SetTransactionTimeout,
           20)
      .Int("SessionTimeout", &TCustomSessionPool::SessionTimeout, &TCustomSessionPool::SetSessionTimeout, 0)
      .Bool("SessionOnRequest", &TCustomSessionPool::SessionOnRequest, &TCustomSessionPool::SetSessionOnRequest, false)
      .Bool("EnableTransactionTimeoutOnWorking", &TCustomSessionPool::EnableTransactionTimeoutOnWorking,
            &TCustomSessionPool::SetEnableTransactionTimeoutOnWorking, false);
  RegisterClass<TKvSessionPool>("TKvSessionPool", "TCustomSessionPool");
  return true;
}();
}  // namespace

}  // namespace kv
