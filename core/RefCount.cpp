/*
 * Each change of the count is made under the lock and wakes the waiters, which then compare the
 * count with their own target again.
 */
#include "core/RefCount.h"

#include <chrono>
#include <mutex>

#include "platform/rtl/ScopeExit.h"

namespace kv {

TCustomRefCount::~TCustomRefCount() {
  {
    TLock guard(lock_);
    destroying_ = true;
  }
  if (OnDestroy) Quietly([&] { OnDestroy(this); });
}

void TCustomRefCount::Changed() { changed_.notify_all(); }

int32_t TCustomRefCount::Addref() {
  TLock guard(lock_);
  if (destroying_) return 0;
  int32_t n = ++count_;
  Changed();
  return n;
}

int32_t TCustomRefCount::Deleteref() {
  int32_t n;
  bool freeIt;
  {
    TLock guard(lock_);
    // The decision to free is taken under the lock and kept in locals, because no member may be
    // read after the delete. Only a count of exactly 0 frees; one below 0 does not.
    n = --count_;
    freeIt = n == 0 && autoFree_;
    Changed();
  }
  // Freed outside the lock: the lock is part of what is freed.
  if (freeIt) delete this;
  return n;
}

void TCustomRefCount::Reset(int32_t Value) {
  TLock guard(lock_);
  count_ = Value;
  Changed();
}

int32_t TCustomRefCount::RefCount() {
  TLock guard(lock_);
  return count_;
}

bool TCustomRefCount::WaitRef(int32_t Value, int32_t TimeoutSec) {
  std::unique_lock<TCriticalSection> guard(lock_);
  auto reached = [&] { return count_ == Value; };
  if (TimeoutSec == 0) {
    changed_.wait(guard, reached);
    return true;
  }
  // One fixed deadline covers the whole wait, so count changes that miss the target do not extend
  // it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSec);
  return changed_.wait_until(guard, deadline, reached);
}

}  // namespace kv
