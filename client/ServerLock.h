#pragma once
// The server-lock settings a request carries. The lock component itself
// (locking, unlocking and keeping the lock alive) is built on this class;
// here it only lends its lock id to the login.
#include <cstdint>
#include <string>

#include "core/KvBase.h"

namespace kv {

class TServerLock : public TKvServerProp {
public:
  explicit TServerLock(TPersistent* AOwner) : TKvServerProp(AOwner) {}

  // Copies LockID and Interval; EInvalidCast for another class.
  void Assign(TPersistent* Source) override;

  // Sent as LOCKID at login when not empty.
  const std::string& LockID() const { return lockID_; }
  void SetLockID(const std::string& Value) { lockID_ = Value; }
  // Seconds between the lock's keep-alive calls.
  int32_t Interval() const { return interval_; }
  void SetInterval(int32_t Value) { interval_ = Value; }

private:
  std::string lockID_;
  int32_t interval_ = 15;
};

}  // namespace kv
