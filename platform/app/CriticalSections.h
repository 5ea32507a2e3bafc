#pragma once
// Critical sections and events of the platform. Critical sections are
// re-entrant, as the platform's were; waits use the monotonic clock, so a
// change of the wall clock never shortens or stretches a time-out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/rtl/Object.h"

namespace kv {

// "Wait without limit" for TEvent::WaitFor.
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

class TCriticalSection : public TObject {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  void Acquire() { mutex_.lock(); }
  void Release() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

  // Lockable, so that std::lock_guard and std::unique_lock take it too.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for the lifetime of the guard.
class TLock {
public:
  explicit TLock(TCriticalSection& section) : section_(section) { section_.Enter(); }
  ~TLock() { section_.Leave(); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

private:
  TCriticalSection& section_;
};

// wrAbandoned and wrError keep the platform's set of results; this event never
// returns them (it cannot be abandoned and has no OS handle that can fail).
enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class TEvent : public TObject {
public:
  // A manual-reset event stays signalled until ResetEvent; an auto-reset event
  // lets exactly one WaitFor through per SetEvent.
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : manualReset_(manualReset), signaled_(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent() {
    {
      std::lock_guard lock(mutex_);
      signaled_ = true;
    }
    if (manualReset_) cv_.notify_all();
    else cv_.notify_one();
  }

  void ResetEvent() {
    std::lock_guard lock(mutex_);
    signaled_ = false;
  }

  // Waits until signalled or until timeoutMs passed (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return signaled_; };
    if (timeoutMs == INFINITE) {
      cv_.wait(lock, ready);
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      if (!cv_.wait_until(lock, deadline, ready)) return wrTimeout;
    }
    if (!manualReset_) signaled_ = false;
    return wrSignaled;
  }

  bool ManualReset() const { return manualReset_; }

private:
  const bool manualReset_;
  bool signaled_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The platform's simple event: manual reset, created non-signalled.
class TSimpleEvent : public TEvent {
public:
  TSimpleEvent() : TEvent(true, false) {}
};

}  // namespace kv
