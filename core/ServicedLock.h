#pragma once
// A re-entrant lock that may be held while its holder waits for the main
// thread. When the main thread has to wait for it, it keeps running the
// Synchronize calls of other threads meanwhile, so a holder that waits for
// the main thread still gets on and the main loop is never stalled by a wait
// that only it could end.
#include <atomic>
#include <mutex>

namespace kv {

class TServicedLock {
public:
  TServicedLock() = default;
  TServicedLock(const TServicedLock&) = delete;
  TServicedLock& operator=(const TServicedLock&) = delete;

  void Enter();
  void Leave();

  // Lockable, for std::lock_guard.
  void lock() { Enter(); }
  void unlock() { Leave(); }

private:
  std::recursive_mutex mutex_;
  std::atomic<int> mainWaiting_{0};
};

}  // namespace kv
