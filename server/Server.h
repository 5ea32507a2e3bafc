#pragma once
// The server component: binds a transport engine, keeps the connected users
// and hands every completed payload to its user.
#include "core/KvBase.h"

namespace kv {

class TkvUser;
class TKvLockBase;

using TkvOnSelectLocker = std::function<void(TObject* Sender, TkvUser* aUser, TKvLockBase*& aLocker)>;

class TKavlonBase : public TKVStreamBase {
public:
  explicit TKavlonBase(TComponent* AOwner) : TKVStreamBase(AOwner) {}
  std::string ClassName() const override { return "TKavlonBase"; }

  TkvOnSelectLocker OnSelectLocker;
};

class TKavlon : public TKavlonBase {
public:
  using TKavlonBase::TKavlonBase;
  std::string ClassName() const override { return "TKavlon"; }
};

}  // namespace kv
