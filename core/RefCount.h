#pragma once
// A locked reference counter that can free itself when its count drops to 0.
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"

namespace kv {

class TCustomRefCount : public TObject {
public:
  // With AutoFree (the default) the counter deletes itself, so it must be
  // created with new and nobody may use it after the Deleteref that ends it.
  TCustomRefCount() = default;
  ~TCustomRefCount() override;
  TCustomRefCount(const TCustomRefCount&) = delete;
  TCustomRefCount& operator=(const TCustomRefCount&) = delete;

  // The new count; 0 once destruction has begun.
  int32_t Addref();
  // The new count. With AutoFree, reaching 0 frees the counter (after its
  // lock was left).
  int32_t Deleteref();
  // Sets the count to Value.
  void Reset(int32_t Value);
  // True as soon as the count equals Value; False once TimeoutSec seconds
  // passed (0: waits without limit; a negative time-out only checks). The deadline is on the monotonic clock.
  bool WaitRef(int32_t Value, int32_t TimeoutSec);

  int32_t RefCount();
  bool AutoFree() const {
    TLock guard(lock_);
    return autoFree_;
  }
  void SetAutoFree(bool v) {
    TLock guard(lock_);
    autoFree_ = v;
  }

  // Fired by the destructor with the counter as Sender (by then only a
  // TCustomRefCount); Addref then returns 0.
  TNotifyEvent OnDestroy;

private:
  void Changed();

  mutable TCriticalSection lock_;
  std::condition_variable_any changed_;
  bool autoFree_ = true;
  int32_t count_ = 0;
  bool destroying_ = false;
};

class TRefCount : public TCustomRefCount {};

}  // namespace kv
