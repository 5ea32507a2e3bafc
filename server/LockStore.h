#pragma once
// The base of the named-lock stores a server hands its lock requests to. The
// base holds no locks.
#include <string>

#include "core/KvBase.h"

namespace kv {

class TKvLockBase : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvLockBase"; }

  // Releases the locks of aOwner (all of them with aAll); whether any went.
  virtual bool UnlockOwner(const std::string& aOwner, bool aAll) { return false; }
};

}  // namespace kv
