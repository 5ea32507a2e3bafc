#pragma once
// The memory store: named locks kept in this process for the store's
// lifetime, for a server that shares its locks with no one else.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"
#include "server/LockStore.h"

namespace kv {

// One lock record of the memory store.
class TLockDataMem : public TObject {
public:
  std::string Name;   // at most 16 characters
  std::string Owner;  // empty = free
  TTimeStamp Expiry;  // Date -1 = no expiry
};

class TKvLockMem : public TKvLockBase {
public:
  explicit TKvLockMem(TComponent* AOwner);
  std::string ClassName() const override { return "TKvLockMem"; }

  bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) override;
  bool Unlock(const std::string& aName, const std::string& aOwner) override;
  bool CheckLockOwner(const std::string& aName, const std::string& aOwner) override;
  void ForceUnlock(const std::string& aName) override;
  bool IsLock(const std::string& aName) override;
  void UnlockOwner(const std::string& aOwner, bool aAll) override;

  // Takes the store for one operation (its lock held until Close): False when
  // the busy marker stays set through LockRetryCount attempts or an operation
  // of this store already runs on this thread.
  bool Open();
  void Close();
  // Empties the records when aForce is set (an empty list stays empty).
  void CreateFile(bool aForce);
  void DeleteFile();  // empties the records
  int32_t GetLockCount();
  // The record at i (under the caller's care: no operation may run meanwhile).
  const TLockDataMem& Records(int32_t i) const { return *records_.at(static_cast<size_t>(i)); }
  // Set or clear the busy marker.
  void Markread() { busy_ = true; }
  void UnMarkread() { busy_ = false; }

  int32_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(int32_t Value) { lockRetryCount_ = Value; }
  int32_t LockRetryInterval() const { return lockRetryInterval_; }
  void SetLockRetryInterval(int32_t Value) { lockRetryInterval_ = Value; }
  uint16_t MaxLockCount() const { return maxLockCount_; }
  void SetMaxLockCount(uint16_t Value) { maxLockCount_ = Value; }

  TOnNeedBaseTime OnNeedBaseTime;

private:
  bool OpenStore();  // the work of Open, inside an operation
  void RetryWait() const;
  TDateTime BaseTime();
  bool TryLock(const std::string& aName, const std::string& aOwner, int32_t aTimeout);

  TCriticalSection lock_;
  int depth_ = 0;  // operations of this store running on the lock's thread
  int32_t lockRetryCount_ = 5;
  int32_t lockRetryInterval_ = 100;
  bool busy_ = false;
  std::vector<std::unique_ptr<TLockDataMem>> records_;
  uint16_t maxLockCount_ = 50;
};

}  // namespace kv
