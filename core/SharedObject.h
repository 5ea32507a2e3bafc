#pragma once
// Reference-counted shared objects and a pool whose released members are
// reused after a grace time.
//
// Lock order, everywhere: the pool's live list, then its released list, then
// a shared object's own lock. Events and the freeing of data run with no lock
// held. An object's count reaches 0 only under its pool's live-list lock, and
// at that moment it leaves the live list: lookups never find an object that
// is closing or released, so a member has at most one set of owners at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/RefCount.h"
#include "core/ThreadObject.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Object.h"

namespace kv {

class TSharedObjectPool;

class TSharedObject : public TObject {
public:
  // A count of 1. Close frees the object at 0, so create it with new.
  TSharedObject() = default;
  explicit TSharedObject(TObject* Data) : data_(Data) {}
  ~TSharedObject() override;  // frees owned data
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  // Count + 1 for a further owner; an object already closed to 0 stays closed.
  void Open();
  // Count - 1 (nothing at 0). At 0: OnClose fires, owned data is freed, and
  // the object goes to its pool when that reuses objects, else frees itself.
  // The caller must not use the object afterwards. Always True.
  bool Close();
  void HashCode() const {}

  TObject* Data() const;
  bool OwnsData() const;
  void SetOwnsData(bool v);
  const std::string& Name() const { return name_; }  // fixed while the object is live
  int32_t RefCount() const;
  bool Released() const;
  TDateTime ReleaseTime() const;

  // Fired with the object as Sender when its count reaches 0.
  TNotifyEvent OnClose;

private:
  friend class TSharedObjectPool;
  explicit TSharedObject(TSharedObjectPool* pool) : pool_(pool) {}

  TSharedObjectPool* pool_ = nullptr;
  TDateTime releaseTime_;
  bool released_ = false;
  bool closing_ = false;  // closed to 0, not yet handed to the pool
  int32_t count_ = 1;
  TObject* data_ = nullptr;
  mutable TCriticalSection lock_;
  bool ownsData_ = true;
  std::string name_;
};

using TkvGetSharedData = std::function<TObject*(const std::string& aName)>;
// The pool's clock, in days like TDateTime.
using TSharedObjectClock = std::function<TDateTime()>;

// Days on the monotonic clock (from an arbitrary origin): release times taken
// from it are unaffected by changes of the wall clock.
TDateTime MonotonicDays();

class TSharedObjectPool : public TObject {
public:
  explicit TSharedObjectPool(TSharedObjectClock Clock = MonotonicDays);
  // Frees the released objects. Live objects are detached: they stay with
  // their owners, and their last Close frees them. Nobody may use the pool
  // while it is destroyed.
  ~TSharedObjectPool() override;
  TSharedObjectPool(const TSharedObjectPool&) = delete;
  TSharedObjectPool& operator=(const TSharedObjectPool&) = delete;

  // nullptr when not Active (Data then stays the caller's). With Reuse a
  // released object whose grace time is over is taken in preference to a new
  // one, and the object is listed as live; without Reuse it is a plain
  // object of its own.
  TSharedObject* NewObject(TObject* Data, bool OwnsData = true);
  // Obj with one more owner when it is live in this pool (Active and Reuse),
  // else nullptr.
  TSharedObject* GetObject(TSharedObject* Obj);
  // The live object of that name (case-sensitive) with one more owner; else,
  // with CreateIt, a new one named Name holding Factory(Name). The factory
  // runs under the live-list lock, so one name never gets two objects.
  TSharedObject* GetObjectByName(const std::string& Name, bool CreateIt, const TkvGetSharedData& Factory = nullptr);
  // Close of a non-nil Obj, then Obj := nullptr; False for nullptr.
  bool CloseObject(TSharedObject*& Obj);
  // Moves an object of this pool that was closed to 0 into the released list
  // (release time := now + KeepTime). False when not Active, for an object of
  // another pool, one that still has owners or one whose Close is still
  // finishing; True when it is (or already was) released.
  bool FreeObject(TSharedObject* Obj);
  // Frees every released and every live object (live ones too, so only for
  // when no owner remains), then stays Active.
  void ClearObject();

  bool Active() const { return active_; }
  void SetActive(bool v) { active_ = v; }
  bool Reuse() const { return reuse_; }
  void SetReuse(bool v) { reuse_ = v; }
  bool Purge() const { return purge_; }
  void SetPurge(bool v) { purge_ = v; }
  int32_t KeepTime() const { return keepTime_; }  // seconds
  void SetKeepTime(int32_t v) { keepTime_ = v; }

  int32_t LiveCount();
  int32_t ReleasedCount();

private:
  friend class TSharedObject;
  bool Release(TSharedObject* Obj, bool fromClose);

  const TSharedObjectClock clock_;
  TThreadObject released_;  // owning TObjectList
  TThreadObject live_;      // plain TList
  std::atomic<bool> active_{true};
  std::atomic<bool> reuse_{true};
  std::atomic<bool> purge_{false};
  std::atomic<int32_t> keepTime_{30};
};

// The process-wide count of reused objects behind the purge rule.
int32_t SharedObjectReuseCount();

}  // namespace kv
