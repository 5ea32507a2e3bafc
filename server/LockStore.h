#pragma once
// The base of the named-lock stores a server hands its lock requests to.
#include "core/KvBase.h"

namespace kv {

class TKvLockBase : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvLockBase"; }
};

}  // namespace kv
