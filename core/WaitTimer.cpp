/*
 * Implements two waits that measure time differently: WaitTime runs to a fixed deadline, so time
 * spent in handlers counts, while WaitTimeEx counts its pauses, so handler time is added on top.
 */
#include "core/WaitTimer.h"

#include <chrono>
#include <thread>

#include "platform/app/Application.h"

namespace kv {

void DoProcessMessages() { Application().ProcessMessages(); }

bool WaitTime(int32_t ms, int32_t sleepMs, const TOnCheckCancel& onCheckCancel) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  const auto pause = std::chrono::milliseconds(sleepMs > 0 ? sleepMs : 0);
  while (Clock::now() < end) {
    DoProcessMessages();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    else std::this_thread::yield();
    if (onCheckCancel && onCheckCancel()) return true;
  }
  return false;
}

void WaitTimeEx(uint32_t ms) {
  // 25 gives three pauses (elapsed 0, 10, 20). The 64-bit counter cannot wrap below a near-maximum
  // ms.
  for (uint64_t elapsed = 0; ms > elapsed; elapsed += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DoProcessMessages();
  }
}

}  // namespace kv
