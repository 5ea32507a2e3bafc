#pragma once
// The data provider that serves a server's database requests. Providers are
// built on their own; the server core only holds one and calls the members
// declared here.
#include "core/KvBase.h"

namespace kv {

class TKvDataProvider : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvDataProvider"; }
};

}  // namespace kv
