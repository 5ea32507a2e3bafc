#include "server/LockStore.h"

#include "platform/classes/PropertyRegistry.h"

namespace kv {

namespace {
constexpr int64_t kMSecsPerDay = 86400000;

// Days and milliseconds as one number, so that stamps read from a file compare
// without being converted (they need not be valid dates).
int64_t Linear(const TTimeStamp& t) { return static_cast<int64_t>(t.Date) * kMSecsPerDay + t.Time; }
}  // namespace

TTimeStamp TKvLockBase::ExpiryFrom(TDateTime base, int32_t ms) {
  TTimeStamp t = DateTimeToTimeStamp(base);
  const int64_t total = static_cast<int64_t>(t.Time) + ms;
  t.Date = static_cast<int32_t>(t.Date + total / kMSecsPerDay);
  t.Time = static_cast<int32_t>(total % kMSecsPerDay);
  return t;
}

bool TKvLockBase::Expired(const TTimeStamp& e, const TTimeStamp& now) { return e.Date > 0 && Linear(e) < Linear(now); }

bool TKvLockBase::Alive(const TTimeStamp& e, const TTimeStamp& now) { return e.Date <= 0 || Linear(e) > Linear(now); }

TTimeStamp TKvLockBase::NowStamp() { return DateTimeToTimeStamp(Now()); }

namespace {
[[maybe_unused]] const bool lockStoreRegistered = [] {
  RegisterClass<TKvLockBase>("TKvLockBase", "TKVBase")
      .Int("LockTimeOut", &TKvLockBase::LockTimeOut, &TKvLockBase::SetLockTimeOut, 0);
  return true;
}();
}  // namespace

}  // namespace kv
