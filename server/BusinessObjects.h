#pragma once
// The manager of business objects that BOEXEC requests run. The server only
// keeps a reference to it (dropped when the manager goes away).
#include <string>

#include "core/KvBase.h"

namespace kv {

class TBOManager : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TBOManager"; }
};

}  // namespace kv
