#pragma once
// A group of users kept by the group manager; a user only points at its group.
#include "platform/rtl/Object.h"

namespace kv {

class TUserGroup : public TObject {
public:
  ~TUserGroup() override = default;
};

}  // namespace kv
