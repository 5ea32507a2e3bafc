#pragma once
// The object pool: components lent to borrowers, one borrower at a time per
// item. Borrow waits up to AssignTimeout seconds for a free item (running the
// main loop meanwhile); an item not given back within HoldTimeout seconds is
// taken back by its hold timer, which raises OnHoldTimeout on the main thread
// (the holder is not told, and Back has no holder check: a late Back frees
// the item whoever holds it then).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/app/Threads.h"
#include "platform/classes/Collection.h"

namespace kv {

class TCustomObjectPool;
class TKvObjectItem;

using TOnHoldTimeoutEvent = std::function<bool(TObject* Sender, TKvObjectItem* AItem)>;
using TOnDestroyItem = std::function<void(TObject* Sender, TKvObjectItem* aItem)>;

// An item's hold timer: counts a hold in 250 ms steps and takes the item back
// on the first step past HoldMs; waits between holds. Holds are numbered, so
// that a cancel never reaches a hold that starts after it.
class THasTimeThread : public TThread {
public:
  THasTimeThread(TKvObjectItem* AOwner, int32_t AHoldMs);
  std::string ClassName() const override { return "THasTimeThread"; }
  // Starts timing a new hold.
  void StartHold();
  // Ends the holds started so far without a time-out.
  void Cancel();
  // Ends the thread (wakes it when waiting).
  void Stop();
  int32_t HoldMs() const { return holdMs_; }

protected:
  void Execute() override;

private:
  void DoSync();

  TKvObjectItem* owner_;
  const int32_t holdMs_;
  std::mutex threadLock_;
  std::condition_variable wake_;
  uint64_t requested_ = 0;      // holds started
  uint64_t cancelledUpTo_ = 0;  // holds up to this one ended early
  bool stopFlag_ = false;
};

class TKvObjectItem : public TCollectionItem {
public:
  TKvObjectItem();
  // Stops the hold timer, then raises the pool's OnDestroyItem.
  ~TKvObjectItem() override;
  std::string ClassName() const override { return "TKvObjectItem"; }

  // Copies Name and Note from another item.
  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value) { name_ = Value; }
  const std::string& Note() const { return note_; }
  void SetNote(const std::string& Value) { note_ = Value; }
  TComponent* Item() const { return item_; }
  // Also asks the component to tell the pool when it is destroyed.
  void SetItem(TComponent* Value);
  void* Data() const { return data_; }
  void SetData(void* Value) { data_ = Value; }

  bool Holding() const { return holding_.load(); }
  // True starts the hold timer (when the pool has a HoldTimeout above 0);
  // False cancels it.
  void SetHolding(bool Value);
  // The borrower while the item is lent out, else nil.
  void* GetHolder() const { return holding_.load() ? holder_.load() : nullptr; }
  // The last borrower, kept after a hold time-out (the borrower may still use
  // the item); Back clears it.
  void* Holder() const { return holder_.load(); }
  void SetHolder(void* Value) { holder_.store(Value); }
  TCustomObjectPool* GetPool() const;

  void Lock() { itemLock_.Enter(); }
  void UnLock() { itemLock_.Leave(); }

private:
  friend class THasTimeThread;
  friend class TCustomObjectPool;
  THasTimeThread* Timer();

  TCriticalSection itemLock_;
  std::string name_;
  std::shared_ptr<THasTimeThread> holdThread_;
  std::atomic<bool> holding_{false};
  TComponent* item_ = nullptr;
  void* data_ = nullptr;
  std::string note_;
  std::atomic<void*> holder_{nullptr};
};

class TKvObjectItems : public TOwnedCollection {
public:
  explicit TKvObjectItems(TCustomObjectPool* AOwner);
  std::string ClassName() const override { return "TKvObjectItems"; }

  // A new item named with its display name at that moment.
  TKvObjectItem* Add();
  TKvObjectItem* GetObjectItem(int Index) const;
  TCustomObjectPool* Owner() const { return owner_; }
  // The first item with this component, data or name (ignoring case), or -1.
  int IndexOf(TComponent* AComponent) const;
  int IndexOfData(void* AData) const;
  int IndexOfName(const std::string& AName) const;

private:
  TCustomObjectPool* owner_;
};

class TCustomObjectPool : public TKVBase {
public:
  explicit TCustomObjectPool(TComponent* AOwner);
  // Stops every hold timer before the items go.
  ~TCustomObjectPool() override;
  std::string ClassName() const override { return "TCustomObjectPool"; }

  // A free item lent to Holder, or nil once AssignTimeout x 2 attempts, 500 ms
  // apart, found none.
  TKvObjectItem* Borrow(void* Holder);
  // Gives the item back.
  void Back(TKvObjectItem* AItem);
  // The items Holder holds stay lent out, without a time limit.
  void Stop(void* Holder);
  // Every hold timer is cancelled.
  void StopAll();
  bool GetActive() const { return !stoppingAll_.load(); }

  TKvObjectItems* Items() { return items_.get(); }
  void SetItems(TKvObjectItems* Value) { items_->Assign(Value); }
  int32_t AssignTimeout() const { return assignTimeout_.load(); }
  void SetAssignTimeout(int32_t Value) { assignTimeout_.store(Value); }
  int32_t HoldTimeout() const { return holdTimeout_.load(); }
  // Items made afterwards time their holds with the new value; 0 or less
  // means no limit from now on.
  void SetHoldTimeout(int32_t Value) { holdTimeout_.store(Value); }

  TOnDestroyItem OnDestroyItem;
  TOnHoldTimeoutEvent OnHoldTimeout;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  TCriticalSection poolLock_;
  std::unique_ptr<TKvObjectItems> items_;
  std::atomic<int32_t> assignTimeout_{5};
  std::atomic<int32_t> holdTimeout_{60};
  std::atomic<bool> stoppingAll_{false};
  std::atomic<bool> stopping_{false};
};

class TKvObjectPool : public TCustomObjectPool {
public:
  using TCustomObjectPool::TCustomObjectPool;
  std::string ClassName() const override { return "TKvObjectPool"; }
};

}  // namespace kv
