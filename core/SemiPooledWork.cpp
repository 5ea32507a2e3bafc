/*
 * A request is wrapped in a work unit and, under the set's lock, stored in an item that is then
 * resumed. The item's own loop takes the unit out and runs it with neither lock held, so a long
 * call blocks no other request. Where both locks are needed, the set's comes first and the item's
 * mutex second. Handles of stopped and one-off items move to retired_, from which later requests
 * drop the ended ones and the destructor joins the rest.
 */
#include "core/SemiPooledWork.h"

#include <algorithm>

namespace kv {

// ---------------------------------------------------------------- TThreadItem

TThreadItem::TThreadItem(bool aMember) : TKVThread(true), member_(aMember) {}

bool TThreadItem::Idle() const {
  std::lock_guard guard(itemMutex_);
  return idle_;
}

bool TThreadItem::Stopped() const {
  std::lock_guard guard(itemMutex_);
  return stop_;
}

const void* TThreadItem::OwnerRef() const {
  std::lock_guard guard(itemMutex_);
  return owner_;
}

void TThreadItem::Hand(std::unique_ptr<TWorkUnit> aUnit, const void* aOwnerRef) {
  {
    std::lock_guard guard(itemMutex_);
    unit_ = std::move(aUnit);
    owner_ = aOwnerRef;
    // Cleared before the item wakes, so the next search of the set already sees it as taken.
    idle_ = false;
  }
  Resume();
}

void TThreadItem::StopItem() {
  {
    std::lock_guard guard(itemMutex_);
    stop_ = true;
  }
  Terminate();  // wakes it when it waits
}

void TThreadItem::Execute() {
  for (;;) {
    std::unique_ptr<TWorkUnit> unit;
    {
      std::lock_guard guard(itemMutex_);
      if (stop_) break;
      unit = std::move(unit_);
      // Set in the same locked step that found no unit. Done later, it could overwrite the false
      // of a Hand in between and offer a busy item as idle.
      if (!unit) idle_ = true;
    }
    if (!unit) {
      if (Terminated()) break;
      // Waits for the next call; the permit keeps one handed over before.
      Suspend();
      continue;
    }
    unit->Execute(this);
    unit.reset();
    if (!member_) break;
  }
}

// ---------------------------------------------------------------- TItemedThread

TItemedThread::TItemedThread(int32_t aItemLimit) : limit_(aItemLimit) {}

TItemedThread::~TItemedThread() {
  Stop();
  std::vector<std::shared_ptr<TThread>> threads;
  {
    std::lock_guard guard(lock_);
    // Joining with the lock held could hang, as a call still running may itself hand work to this
    // set and wait for that lock.
    threads.swap(retired_);
  }
  // Off the lock. One-off items run their call to the end, so they are waited
  // for before their handles go (dropping a handle would terminate them).
  for (auto& thread : threads) {
    if (TThread::CurrentThread() == thread.get()) continue;
    try {
      thread->WaitFor();
    } catch (const EThread&) {
      // Called from inside its own Synchronize call: dropping only ends it.
    }
  }
  threads.clear();
}

int32_t TItemedThread::ItemLimit() const {
  std::lock_guard guard(lock_);
  return limit_;
}

void TItemedThread::SetItemLimit(int32_t Value) {
  std::lock_guard guard(lock_);
  limit_ = Value;
}

// Hand calls this while holding lock_, so the lock has to be re-entrant. The pointer returned owns
// nothing; items_ or retired_ keeps the item alive.
TThreadItem* TItemedThread::FindThread() {
  std::lock_guard guard(lock_);
  for (auto& item : items_)
    if (item->Idle()) return item.get();
  // With a limit of 2 and both members busy, a third call gets a one-off item. A limit of 0 makes
  // every new item a one-off. Lowering the limit removes no existing member.
  const bool member = static_cast<int64_t>(items_.size()) < limit_;
  std::shared_ptr<TThreadItem> item = TKVThread::Create<TThreadItem>(member);
  TThreadItem* found = item.get();
  if (member) items_.push_back(std::move(item));
  else retired_.push_back(std::move(item));
  return found;
}

// The caller holds lock_. Running threads are moved to the front and keep their order: of A ended,
// B running and C ended, B stays and A and C are returned.
std::vector<std::shared_ptr<TThread>> TItemedThread::TakeEnded() {
  auto done = std::stable_partition(retired_.begin(), retired_.end(),
                                    [](const std::shared_ptr<TThread>& t) { return !t->Finished(); });
  std::vector<std::shared_ptr<TThread>> ended(std::make_move_iterator(done), std::make_move_iterator(retired_.end()));
  retired_.erase(done, retired_.end());
  return ended;
}

void TItemedThread::Hand(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData, bool aAutoFree,
                         bool aSync) {
  auto unit = std::make_unique<TWorkUnit>(aOwner, std::move(aMethod), aValue, aData, aSync, aAutoFree);
  // Declared before the guard and so destroyed after it: the ended threads' handles are dropped
  // once the lock is free.
  std::vector<std::shared_ptr<TThread>> ended;
  std::lock_guard guard(lock_);
  ended = TakeEnded();
  FindThread()->Hand(std::move(unit), this);
}

void TItemedThread::AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                               bool aAutoFree) {
  Hand(aOwner, std::move(aMethod), aValue, aData, aAutoFree, false);
}

void TItemedThread::AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                   bool aAutoFree) {
  Hand(aOwner, std::move(aMethod), aValue, aData, aAutoFree, true);
}

// Waits for no item. The limit stays as it was, so a later request simply starts filling the set
// again.
void TItemedThread::Stop() {
  std::lock_guard guard(lock_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    (*it)->StopItem();
    retired_.push_back(std::move(*it));
  }
  items_.clear();
}

void TItemedThread::RemoveOwner(const void* aOwner) {
  std::lock_guard guard(lock_);
  for (auto it = items_.begin(); it != items_.end();) {
    if ((*it)->OwnerRef() != aOwner) {
      ++it;
      continue;
    }
    // A stopped item leaves the set at once, so no call is handed to it.
    (*it)->StopItem();
    retired_.push_back(std::move(*it));
    it = items_.erase(it);
  }
}

int32_t TItemedThread::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int32_t>(items_.size());
}

std::vector<std::shared_ptr<TThreadItem>> TItemedThread::Items() const {
  std::vector<std::shared_ptr<TThreadItem>> result;
  std::lock_guard guard(lock_);
  for (auto& item : items_) result.push_back(std::static_pointer_cast<TThreadItem>(item->shared_from_this()));
  return result;
}

}  // namespace kv
