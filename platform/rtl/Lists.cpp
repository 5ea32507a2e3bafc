/*
 * Stores raw pointers in a vector and reports items that join or leave through the virtual Notify;
 * reordering reports nothing. The owning list rests on that hook alone: it frees an object on
 * lnDeleted, so removals meant to free must go through Delete or Put. The thread-safe list guards
 * a plain list with one re-entrant lock.
 */
#include "platform/rtl/Lists.h"

#include <algorithm>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

TList::~TList() { TList::Clear(); }

void TList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(SListIndexError, index));
}

void TList::SetCapacity(int32_t n) {
  if (n < Count()) throw EListError(Format(SListCapacityError, n));
  // A smaller n only asks the vector to release spare storage down towards Count, not to n.
  if (n > Capacity()) items_.reserve(static_cast<size_t>(n));
  else items_.shrink_to_fit();
}

void TList::SetCount(int32_t n) {
  if (n < 0) throw EListError(Format(SListCountError, n));
  while (Count() > n) Delete(Count() - 1);
  items_.resize(static_cast<size_t>(n), nullptr);
}

Pointer TList::Get(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

void TList::Put(int32_t index, Pointer item) {
  CheckIndex(index);
  Pointer old = items_[static_cast<size_t>(index)];
  // Without this exit, storing the same object again would make an owning list free what it still
  // holds.
  if (old == item) return;
  items_[static_cast<size_t>(index)] = item;
  if (old) Notify(old, TListNotification::lnDeleted);
  if (item) Notify(item, TListNotification::lnAdded);
}

int32_t TList::Add(Pointer item) {
  items_.push_back(item);
  if (item) Notify(item, TListNotification::lnAdded);
  return Count() - 1;
}

void TList::Insert(int32_t index, Pointer item) {
  // An index equal to Count is valid here and appends.
  if (index < 0 || index > Count()) throw EListError(Format(SListIndexError, index));
  items_.insert(items_.begin() + index, item);
  if (item) Notify(item, TListNotification::lnAdded);
}

void TList::Delete(int32_t index) {
  CheckIndex(index);
  Pointer item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  if (item) Notify(item, TListNotification::lnDeleted);
}

int32_t TList::Remove(Pointer item) {
  int32_t i = IndexOf(item);
  if (i >= 0) Delete(i);
  return i;
}

Pointer TList::Extract(Pointer item) {
  int32_t i = IndexOf(item);
  if (i < 0) return nullptr;
  items_.erase(items_.begin() + i);
  // An owning list ignores lnExtracted, so the object survives and the caller takes it over.
  Notify(item, TListNotification::lnExtracted);
  return item;
}

int32_t TList::IndexOf(Pointer item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int32_t>(it - items_.begin());
}

void TList::Exchange(int32_t a, int32_t b) {
  CheckIndex(a);
  CheckIndex(b);
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
}

void TList::Move(int32_t from, int32_t to) {
  if (from == to) return;
  CheckIndex(from);
  CheckIndex(to);
  Pointer item = items_[static_cast<size_t>(from)];
  items_.erase(items_.begin() + from);
  // The target index counts after the removal: moving 0 to 2 in A B C D leaves B C D, then B C A
  // D.
  items_.insert(items_.begin() + to, item);
}

void TList::Pack() { items_.erase(std::remove(items_.begin(), items_.end(), nullptr), items_.end()); }

void TList::Sort(const std::function<int(Pointer, Pointer)>& compare) {
  std::stable_sort(items_.begin(), items_.end(), [&](Pointer a, Pointer b) { return compare(a, b) < 0; });
}

void TList::Clear() {
  // Items leave one at a time so that owners see each removal.
  while (!items_.empty()) Delete(Count() - 1);
  items_.shrink_to_fit();
}

// Must clear here: once ~TList runs, virtual calls reach the empty TList::Notify and the owned
// objects would leak.
TObjectList::~TObjectList() { Clear(); }

void TObjectList::Notify(Pointer item, TListNotification action) {
  // The cast from void* holds only for pointers stored as TObject*, so convert before calling
  // Insert or Put.
  if (ownsObjects_ && action == TListNotification::lnDeleted) delete static_cast<TObject*>(item);
}

TList& TThreadList::LockList() {
  lock_.lock();
  return list_;
}

void TThreadList::UnlockList() { lock_.unlock(); }

void TThreadList::Add(Pointer item) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Search and insertion share one lock, so two threads cannot both add the same item.
  if (AllowDuplicates || list_.IndexOf(item) < 0) list_.Add(item);
}

void TThreadList::Remove(Pointer item) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  list_.Remove(item);
}

void TThreadList::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  list_.Clear();
}

int32_t TThreadList::Count() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return list_.Count();
}

}  // namespace kv
