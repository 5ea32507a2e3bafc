#include "core/ServicedLock.h"

#include "platform/app/Application.h"

namespace kv {

void TServicedLock::Enter() {
  if (mutex_.try_lock()) return;
  if (!Application().IsMainThread()) {
    mutex_.lock();
    return;
  }
  ++mainWaiting_;
  bool taken = false;
  // The condition is checked more than once; it must take the lock only once.
  Application().WaitServicingSync([&] {
    if (!taken) taken = mutex_.try_lock();
    return taken;
  });
  --mainWaiting_;
}

void TServicedLock::Leave() {
  mutex_.unlock();
  if (mainWaiting_.load() > 0) Application().WakeWaiters();
}

}  // namespace kv
