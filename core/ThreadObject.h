#pragma once
// An object behind a lock: Lock enters the lock and hands out the object,
// Unlock leaves it. The lock is re-entrant.
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"

namespace kv {

class TCustomThreadObject : public TObject {
public:
  // With Owns the object is freed with this guard.
  TCustomThreadObject(TObject* Obj, bool Owns) : object_(Obj), owns_(Owns) {}
  ~TCustomThreadObject() override;
  TCustomThreadObject(const TCustomThreadObject&) = delete;
  TCustomThreadObject& operator=(const TCustomThreadObject&) = delete;

  TObject* Lock() {
    lock_.Enter();
    return object_;
  }
  void Unlock() { lock_.Leave(); }
  TObject* LockObject() { return Lock(); }
  void UnlockObject() { Unlock(); }
  bool Owns() const { return owns_; }

private:
  TCriticalSection lock_;
  TObject* object_;
  bool owns_;
};

class TThreadObject : public TCustomThreadObject {
public:
  using TCustomThreadObject::TCustomThreadObject;
};

// Holds the lock of a thread object for one scope and gives typed access to
// the guarded object.
template <class T>
class TThreadObjectLock {
public:
  explicit TThreadObjectLock(TCustomThreadObject& owner) : owner_(owner), object_(static_cast<T*>(owner.Lock())) {}
  ~TThreadObjectLock() { owner_.Unlock(); }
  TThreadObjectLock(const TThreadObjectLock&) = delete;
  TThreadObjectLock& operator=(const TThreadObjectLock&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

private:
  TCustomThreadObject& owner_;
  T* object_;
};

}  // namespace kv
