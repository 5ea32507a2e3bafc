#pragma once
// The fixed set: worker threads made on demand up to a limit, each waiting
// for its next call after a run. A call goes to any idle member; when none
// is idle and the set is full, a one-off thread runs it and ends.
//
// Items are stopped by Stop (idle ones end at once, busy ones after their
// call); the set keeps the handles of stopped and one-off items and joins
// them when it is destroyed (never on one of them).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KvThread.h"
#include "core/ThreadedWork.h"
#include "platform/app/CriticalSections.h"

namespace kv {

class TItemedThread;

class TThreadItem : public TKVThread {
public:
  // A member stays in the set and waits for its next call after each run; a
  // one-off item runs one call and ends.
  explicit TThreadItem(bool aMember);
  // Waiting for a call.
  bool Idle() const;
  bool Member() const { return member_; }
  bool Stopped() const;
  // Whom the item serves: the set stores itself here.
  const void* OwnerRef() const;
  std::string ClassName() const override { return "TThreadItem"; }

protected:
  void Execute() override;

private:
  friend class TItemedThread;
  // The unit becomes the item's current one and the item is woken (started,
  // the first time).
  void Hand(std::unique_ptr<TWorkUnit> aUnit, const void* aOwnerRef);
  // Sets the stop flag and wakes the item when it waits.
  void StopItem();

  mutable std::mutex itemMutex_;
  bool stop_ = false;
  const void* owner_ = nullptr;
  std::unique_ptr<TWorkUnit> unit_;
  const bool member_;
  bool idle_ = true;
};

class TItemedThread : public TThreadedWork {
public:
  explicit TItemedThread(int32_t aItemLimit = 0);
  // Stop, then joins every item that ran.
  ~TItemedThread() override;

  int32_t ItemLimit() const;
  void SetItemLimit(int32_t Value);

  // The first idle item of the set, in list order; otherwise a new item,
  // which joins the set while it holds fewer items than the limit and is a
  // one-off item else.
  TThreadItem* FindThread();
  void AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                  bool aAutoFree) override;
  // The same; the item runs the method on the main thread.
  void AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                      bool aAutoFree) override;
  // Stops every item, last to first, and empties the set.
  void Stop() override;
  // Stops the items whose owner reference is aOwner. Items hold the set
  // itself there, so a departing user's calls are left to run.
  void RemoveOwner(const void* aOwner) override;

  int32_t Count() const;
  // The items of the set in list order (references that keep them, not owners).
  std::vector<std::shared_ptr<TThreadItem>> Items() const;

  std::string ClassName() const override { return "TItemedThread"; }

private:
  void Hand(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData, bool aAutoFree, bool aSync);
  std::vector<std::shared_ptr<TThread>> TakeEnded();

  mutable TCriticalSection lock_;
  std::vector<std::shared_ptr<TThreadItem>> items_;  // owner handles
  // Stopped and one-off items, joined when the set goes (or dropped earlier
  // once they ended).
  std::vector<std::shared_ptr<TThread>> retired_;
  int32_t limit_;
};

}  // namespace kv
