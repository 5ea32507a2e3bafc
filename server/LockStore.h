#pragma once
// The base of the named-lock stores a server hands its lock requests to. The
// base holds no locks.
#include <cstdint>
#include <string>

#include "core/KvBase.h"

namespace kv {

class TKvLockBase : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvLockBase"; }

  // Releases the locks of aOwner (all of them with aAll); whether any went.
  virtual bool UnlockOwner(const std::string& aOwner, bool aAll) { return false; }

  // The expiry, in milliseconds, of a lock taken with time-out 0.
  int32_t LockTimeOut() const { return lockTimeOut_; }
  void SetLockTimeOut(int32_t Value) { lockTimeOut_ = Value; }
  // Takes or renews aName for aOwner; checks whether aOwner holds aName.
  virtual bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) { return false; }
  virtual bool Unlock(const std::string& aName, const std::string& aOwner) { return false; }
  virtual bool CheckLockOwner(const std::string& aName, const std::string& aOwner) { return false; }

private:
  int32_t lockTimeOut_ = 0;
};

}  // namespace kv
