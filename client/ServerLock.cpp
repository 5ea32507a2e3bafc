#include "client/ServerLock.h"

#include "platform/classes/PropertyRegistry.h"

namespace kv {

void TServerLock::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TServerLock*>(Source);
  if (!s) throw EInvalidCast("Invalid class typecast");
  SetLockID(s->LockID());
  SetInterval(s->Interval());
}

namespace {
[[maybe_unused]] const bool serverLockRegistered = [] {
  RegisterClass<TServerLock>("TServerLock", "TKvServerProp")
      .String("LockID", &TServerLock::LockID, &TServerLock::SetLockID)
      .Int("Interval", &TServerLock::Interval, &TServerLock::SetInterval, 15);
  return true;
}();
}  // namespace

}  // namespace kv
