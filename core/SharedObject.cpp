/*
 * Counts the owners of shared objects and recycles closed ones through a pool. While Reuse is on,
 * objects made by the pool stand in its live list, where lookups find them and add an owner. The
 * Close that takes the count to 0 unlists the object, fires its event, frees owned data and hands
 * it to Release, which stamps a release time and files it as released. NewObject takes it from
 * there once that time has come.
 */
#include "core/SharedObject.h"

#include <chrono>

#include "platform/rtl/Lists.h"

namespace kv {
namespace {

std::atomic<int32_t> reuseCounter{0};

constexpr double SecsPerDay = 86400.0;

}  // namespace

TDateTime MonotonicDays() {
  using namespace std::chrono;
  return TDateTime(duration<double>(steady_clock::now().time_since_epoch()).count() / SecsPerDay);
}

int32_t SharedObjectReuseCount() { return reuseCounter; }

// TSharedObject

TSharedObject::~TSharedObject() {
  if (ownsData_) delete data_;
}

void TSharedObject::Open() {
  TLock guard(lock_);
  if (count_ > 0) ++count_;
}

bool TSharedObject::Close() {
  TSharedObjectPool* pool;
  {
    TLock guard(lock_);
    // Read under the lock because the pool's destructor sets pool_ to nullptr under it.
    pool = pool_;
  }
  // True just for the call that takes the count from 1 to 0; from 2 it leaves 1 and returns false,
  // and at 0 it changes nothing.
  auto countDown = [this] {
    TLock guard(lock_);
    if (count_ <= 0) return false;
    if (--count_ > 0) return false;
    closing_ = true;
    return true;
  };
  if (pool) {
    // Decided under the live-list lock, so no lookup can add an owner to an
    // object that is on its way out.
    TThreadObjectLock<TList> live(pool->live_);
    if (!countDown()) return true;
    live->Remove(this);
  } else if (!countDown()) {
    return true;
  }
  // This caller alone finishes the object.
  if (OnClose) OnClose(this);
  // Owned data is swapped out under the lock, so the destructor or the next user of the object
  // finds nullptr and the data is not freed twice.
  TObject* data = nullptr;
  {
    TLock guard(lock_);
    if (ownsData_) std::swap(data, data_);
  }
  delete data;
  // Once Release succeeds the object belongs to the released list and another thread may reuse it,
  // so nothing here touches it again. A refusal, such as from an inactive pool, leads to the
  // delete.
  if (pool && pool->Reuse() && pool->Release(this, true)) return true;
  delete this;
  return true;
}

TObject* TSharedObject::Data() const {
  TLock guard(lock_);
  return data_;
}

bool TSharedObject::OwnsData() const {
  TLock guard(lock_);
  return ownsData_;
}

void TSharedObject::SetOwnsData(bool v) {
  TLock guard(lock_);
  ownsData_ = v;
}

int32_t TSharedObject::RefCount() const {
  TLock guard(lock_);
  return count_;
}

bool TSharedObject::Released() const {
  TLock guard(lock_);
  return released_;
}

TDateTime TSharedObject::ReleaseTime() const {
  TLock guard(lock_);
  return releaseTime_;
}

// TSharedObjectPool

TSharedObjectPool::TSharedObjectPool(TSharedObjectClock Clock)
    : clock_(Clock ? std::move(Clock) : TSharedObjectClock(MonotonicDays)),
      released_(new TObjectList(true), true),
      live_(new TList, true) {}

TSharedObjectPool::~TSharedObjectPool() {
  TThreadObjectLock<TList> live(live_);
  for (void* p : live->Items()) {
    auto* obj = static_cast<TSharedObject*>(p);
    TLock guard(obj->lock_);
    // With no pool the last Close skips the lists and ends in delete this.
    obj->pool_ = nullptr;
  }
  live->Clear();
  // The released list frees its objects with it.
}

TSharedObject* TSharedObjectPool::NewObject(TObject* Data, bool OwnsData) {
  if (!Active()) return nullptr;
  if (!Reuse()) {
    // No pool_ is set, so Close frees this object even if Reuse is turned on later.
    auto* obj = new TSharedObject(Data);
    obj->ownsData_ = OwnsData;
    return obj;
  }
  TSharedObject* obj = nullptr;
  {
    TThreadObjectLock<TObjectList> released(released_);
    TDateTime now = clock_();
    auto expired = [now](TSharedObject* o) {
      TLock guard(o->lock_);
      return o->releaseTime_ <= now;
    };
    // The scan goes past entries still in their grace time: KeepTime may change between releases,
    // so a later entry can expire sooner.
    for (int32_t i = 0; i < released->Count(); ++i) {
      auto* o = static_cast<TSharedObject*>(released->Get(i));
      if (!expired(o)) continue;
      released->Extract(o);  // leaves the list without being freed
      obj = o;
      ++reuseCounter;
      break;
    }
    // Needs at least 101 released objects and 1001 reuses, counted over all pools since the last
    // reset. Walking down keeps the remaining indexes valid after each Delete.
    if (Purge() && released->Count() > 100 && reuseCounter > 1000) {
      reuseCounter = 0;
      for (int32_t i = released->Count() - 1; i >= 0; --i)
        if (expired(static_cast<TSharedObject*>(released->Get(i)))) released->Delete(i);
    }
  }
  if (!obj) obj = new TSharedObject(this);
  {
    TLock guard(obj->lock_);
    obj->data_ = Data;
    obj->ownsData_ = OwnsData;
    obj->count_ = 1;
    obj->released_ = false;
    obj->closing_ = false;
    // A reused object starts afresh: no name or event of its former owners.
    obj->name_.clear();
    obj->OnClose = nullptr;
  }
  // Listed only after the released-list lock was left (lock order).
  TThreadObjectLock<TList> live(live_);
  live->Add(obj);
  return obj;
}

TSharedObject* TSharedObjectPool::GetObject(TSharedObject* Obj) {
  if (!Active() || !Reuse() || !Obj) return nullptr;
  TThreadObjectLock<TList> live(live_);
  // Obj is looked up by address before anything in it is read, so a pointer that is not listed
  // yields nullptr without being followed.
  if (live->IndexOf(Obj) < 0) return nullptr;
  TLock guard(Obj->lock_);
  if (Obj->count_ <= 0 || Obj->released_ || Obj->closing_) return nullptr;
  ++Obj->count_;
  return Obj;
}

TSharedObject* TSharedObjectPool::GetObjectByName(const std::string& Name, bool CreateIt,
                                                  const TkvGetSharedData& Factory) {
  if (!Active()) return nullptr;
  auto make = [&](TSharedObjectPool* pool) {
    // The unique_ptr frees the new object if Factory throws.
    auto obj = std::unique_ptr<TSharedObject>(new TSharedObject(pool));
    obj->name_ = Name;
    if (Factory) obj->data_ = Factory(Name);
    return obj.release();
  };
  if (!Reuse()) return CreateIt ? make(nullptr) : nullptr;
  TThreadObjectLock<TList> live(live_);
  for (void* p : live->Items()) {
    auto* obj = static_cast<TSharedObject*>(p);
    // Read without the object's lock: the name is set before the object is listed.
    if (obj->name_ != Name) continue;
    TLock guard(obj->lock_);
    if (obj->count_ <= 0 || obj->released_ || obj->closing_) continue;
    ++obj->count_;
    return obj;
  }
  if (!CreateIt) return nullptr;
  TSharedObject* obj = make(this);
  live->Add(obj);
  return obj;
}

bool TSharedObjectPool::CloseObject(TSharedObject*& Obj) {
  if (!Obj) return false;
  bool result = Obj->Close();
  Obj = nullptr;
  return result;
}

bool TSharedObjectPool::FreeObject(TSharedObject* Obj) { return Release(Obj, false); }

bool TSharedObjectPool::Release(TSharedObject* Obj, bool fromClose) {
  if (!Obj || !Active()) return false;
  TThreadObjectLock<TList> live(live_);
  TThreadObjectLock<TObjectList> released(released_);
  {
    TLock guard(Obj->lock_);
    if (Obj->pool_ != this || Obj->count_ > 0) return false;
    if (Obj->released_) return true;
    // Only the Close that brought the count to 0 hands its object over:
    // until then it may still free the data.
    if (Obj->closing_ && !fromClose) return false;
    Obj->closing_ = false;
    Obj->released_ = true;
    // KeepTime 30 adds 30 / 86400, about 0.000347 days: released at 2.0, the object can be reused
    // from about 2.000347 on.
    Obj->releaseTime_ = TDateTime(clock_().Val + KeepTime() / SecsPerDay);
  }
  live->Remove(Obj);
  released->Add(Obj);
  return true;
}

void TSharedObjectPool::ClearObject() {
  // While inactive, a NewObject or lookup that starts now returns nullptr instead of touching the
  // lists being emptied.
  SetActive(false);
  {
    TThreadObjectLock<TList> live(live_);
    TThreadObjectLock<TObjectList> released(released_);
    released->Clear();
    for (void* p : live->Items()) delete static_cast<TSharedObject*>(p);
    live->Clear();
  }
  SetActive(true);
}

int32_t TSharedObjectPool::LiveCount() {
  TThreadObjectLock<TList> live(live_);
  return live->Count();
}

int32_t TSharedObjectPool::ReleasedCount() {
  TThreadObjectLock<TObjectList> released(released_);
  return released->Count();
}

}  // namespace kv
