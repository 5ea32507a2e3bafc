/*
 * Keeps named locks in a list of records in this process. An operation enters lock_ through
 * TOperation, which also tells whether it is nested in another one on the same thread; nested
 * calls are refused. It then sets busy_ through OpenStore, and a TScopeExit clears the marker on
 * return or exception. Releasing a lock empties the owner but leaves the record in the list, where
 * a later name can reuse it.
 */
#include "server/LockMem.h"

#include "core/WaitTimer.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

// The same 20 seconds that the property registration below gives as the default.
TKvLockMem::TKvLockMem(TComponent* AOwner) : TKvLockBase(AOwner) { SetLockTimeOut(20000); }

void TKvLockMem::RetryWait() const { WaitTime(lockRetryInterval_, 1, nullptr); }

// The caller must hold lock_. The first look comes without a wait, so the defaults give five looks
// and four waits of 100 ms before the store counts as busy.
bool TKvLockMem::OpenStore() {
  for (int32_t i = 0; i < lockRetryCount_; ++i) {
    if (i > 0) RetryWait();
    if (!busy_) {
      busy_ = true;
      return true;
    }
  }
  return false;
}

bool TKvLockMem::Open() {
  lock_.Enter();
  // Read after Enter, so a depth above 0 comes from this thread.
  if (depth_ > 0 || !OpenStore()) {
    lock_.Leave();
    return false;
  }
  // Until Close, operations called on this thread count as nested and are refused, while other
  // threads wait for lock_.
  ++depth_;  // held until Close, like an operation
  return true;
}

void TKvLockMem::Close() {
  TLock guard(lock_);
  if (depth_ != 1 || !busy_) return;  // not opened by Open, or inside an operation
  // The guard has entered lock_ a second time, so the marker and the depth are reset before
  // another thread can get in.
  busy_ = false;
  --depth_;
  lock_.Leave();  // the hold taken by Open
}

void TKvLockMem::CreateFile(bool aForce) {
  TOperation op(lock_, depth_);
  if (!op.Nested() && aForce) records_.clear();
}

void TKvLockMem::DeleteFile() {
  TOperation op(lock_, depth_);
  if (!op.Nested()) records_.clear();  // never under a running operation's feet
}

int32_t TKvLockMem::GetLockCount() {
  TLock guard(lock_);
  return static_cast<int32_t>(records_.size());
}

TDateTime TKvLockMem::BaseTime() {
  TDateTime t(0);
  bool done = false;
  if (OnNeedBaseTime) OnNeedBaseTime(this, t, done);
  // A handler that leaves the time at 0 gets the local clock instead.
  return t.Val == 0 ? Now() : t;
}

bool TKvLockMem::TryLock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) {
  if (!OpenStore()) return false;
  TScopeExit close{[this] { busy_ = false; }};
  try {
    const int32_t t = aTimeout != 0 ? aTimeout : LockTimeOut();
    // A negative timeout, given or default, means no expiry. Otherwise the milliseconds may run
    // into the next day: 86390000 + 20000 gives 10000 on the following day.
    const TTimeStamp expiry = t < 0 || aTimeout < 0 ? NoExpiry() : ExpiryFrom(BaseTime(), t);
    const TTimeStamp now = NowStamp();
    auto take = [&](TLockDataMem& r) {
      r.Name = aName;
      r.Owner = aOwner;
      r.Expiry = expiry;
      return true;
    };
    // The whole list is searched for the name before a free record is used; otherwise one name
    // could end up in two records. The same owner asking again renews the expiry.
    for (auto& r : records_)
      if (r->Name == aName) {
        if (r->Owner.empty() || r->Owner == aOwner || Expired(r->Expiry, now)) return take(*r);
        return false;  // held by another owner
      }
    for (auto& r : records_)
      if (r->Owner.empty()) return take(*r);
    // Reached when no record has an empty owner; with the default of 50, the 51st name is refused.
    if (records_.size() >= maxLockCount_) return false;
    records_.push_back(std::make_unique<TLockDataMem>());
    return take(*records_.back());
  } catch (const std::exception&) { return false; }
}

bool TKvLockMem::Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) {
  TOperation op(lock_, depth_);
  const std::string name = CutName(aName), owner = CutName(aOwner);
  // The first attempt is immediate; with the defaults a name held by another owner is refused
  // after four waits of 100 ms.
  for (int32_t i = 0; i < lockRetryCount_; ++i) {
    if (i > 0) RetryWait();
    if (!op.Nested() && TryLock(name, owner, aTimeout)) return true;
  }
  return false;
}

bool TKvLockMem::Unlock(const std::string& aName, const std::string& aOwner) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenStore()) return false;
  TScopeExit close{[this] { busy_ = false; }};
  const std::string name = CutName(aName), owner = CutName(aOwner);
  for (auto& r : records_) {
    if (!SameText(r->Name, name)) continue;
    if (r->Owner.empty()) return true;
    bool allow = false;
    // The handler can let someone other than the owner release the lock, but leaving allow false
    // does not stop the owner. If it calls back into this store, that call is nested and refused.
    if (OnUnlock) OnUnlock(r->Owner, owner, name, allow);
    if (!allow && r->Owner != owner) return false;
    r->Owner.clear();
    return true;  // only the first record of the name
  }
  return true;
}

bool TKvLockMem::CheckLockOwner(const std::string& aName, const std::string& aOwner) {
  TOperation op(lock_, depth_);
  // False can therefore also mean that the store was busy or the call nested, not just that the
  // owner differs.
  if (op.Nested() || !OpenStore()) return false;
  TScopeExit close{[this] { busy_ = false; }};
  const std::string name = CutName(aName), owner = CutName(aOwner);
  for (auto& r : records_)
    if (r->Name == name) return r->Owner == owner && Alive(r->Expiry, NowStamp());
  return false;
}

bool TKvLockMem::IsLock(const std::string& aName) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenStore()) return false;
  TScopeExit close{[this] { busy_ = false; }};
  const std::string name = CutName(aName);
  // The owner is tested first because a released record keeps its old expiry, which may still lie
  // ahead.
  for (auto& r : records_)
    if (r->Name == name) return !r->Owner.empty() && Alive(r->Expiry, NowStamp());
  return false;
}

void TKvLockMem::ForceUnlock(const std::string& aName) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenStore()) return;
  TScopeExit close{[this] { busy_ = false; }};
  const std::string name = CutName(aName);
  for (auto& r : records_)
    if (r->Name == name) {
      r->Owner.clear();
      return;
    }
}

void TKvLockMem::UnlockOwner(const std::string& aOwner, bool aAll) {
  TOperation op(lock_, depth_);
  if (op.Nested() || !OpenStore()) return;
  TScopeExit close{[this] { busy_ = false; }};
  const std::string owner = CutName(aOwner);
  if (owner.empty()) return;  // free records have no owner to release
  // Without aAll, locks with no expiry (Date -1) stay held.
  for (auto& r : records_)
    if (r->Owner == owner && (aAll || r->Expiry.Date > 0)) r->Owner.clear();
}

namespace {
[[maybe_unused]] const bool lockMemRegistered = [] {
  RegisterClass<TKvLockMem>("TKvLockMem", "TKvLockBase")
      .Int("LockRetryCount", &TKvLockMem::LockRetryCount, &TKvLockMem::SetLockRetryCount, 5)
      .Int("LockRetryInterval", &TKvLockMem::LockRetryInterval, &TKvLockMem::SetLockRetryInterval, 100)
      .Int("LockTimeOut", &TKvLockMem::LockTimeOut, &TKvLockMem::SetLockTimeOut, 20000)
      .Int(
          "MaxLockCount", &TKvLockMem::MaxLockCount,
          [](TKvLockMem* o, int32_t v) {
            // Checked before the cast, since 65536 would become 0 and no record could be added.
            if (v < 0 || v > UINT16_MAX) throw EReadError("Invalid property value");
            o->SetMaxLockCount(static_cast<uint16_t>(v));
          },
          50);
  return true;
}();
}  // namespace

}  // namespace kv
