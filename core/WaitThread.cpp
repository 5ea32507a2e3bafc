/*
 * Lets a thread start an operation and wait for its answer, one operation at a time per object.
 * PrepareSignal opens a span owned by the calling thread and marks the object busy; WaitSignal
 * turns that into a wait, WaitSignalNoWait arms it without blocking, and Abandon closes the span
 * without a wait. Signal, Cancel and Stop change the shared flags under mutex_ and wake cv_. While
 * the main loop runs, pauses on its thread keep processing messages.
 */
#include "core/WaitThread.h"

#include <chrono>

#include "core/WaitTimer.h"
#include "platform/app/Application.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

using Clock = std::chrono::steady_clock;

// Only the main thread inside a running loop has anything to pump.
bool PumpsLoop() { return Application().IsMainThread() && Application().Running(); }

// Counts a caller inside a member that may pause, for the destructor.
class Inside {
public:
  Inside(std::mutex& mutex, std::condition_variable& cv, int32_t& count) : mutex_(mutex), cv_(cv), count_(count) {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  ~Inside() {
    // Notified under the lock: once it is released the object may be gone.
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notify_all();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

private:
  std::mutex& mutex_;
  std::condition_variable& cv_;
  int32_t& count_;
};

}  // namespace KV_UNIT
}  // namespace

TWaitThread::~TWaitThread() {
  const bool pump = KV_UNIT::PumpsLoop();
  std::unique_lock lock(mutex_);
  destroying_ = true;
  cancelled_ = true;
  waiting_ = false;
  busy_ = false;
  // A span of the destroying thread is closed here; that thread could not close it while blocked
  // below, and the wait would never end.
  if (spanDepth_ > 0 && spanOwner_ == std::this_thread::get_id()) {
    spanDepth_ = 0;
    spanOwner_ = std::thread::id();
  }
  cv_.notify_all();
  auto idle = [this] { return preparers_ == 0 && waiters_ == 0 && spanDepth_ == 0; };
  if (!pump) {
    cv_.wait(lock, idle);
    return;
  }
  // On the main thread the loop keeps running: the thread we wait for may be
  // waiting for it (Synchronize) before it can leave.
  while (!idle()) {
    // Released while messages run, because their handlers may call members that take the mutex.
    lock.unlock();
    DoProcessMessages();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(1), idle);
  }
}

// Returns when until holds or ms have passed. until runs with mutex_ held, so it must not lock it.
// The pumping branch waits in slices of at most 1 ms to get back to the messages, and pumps once
// even for 0 ms.
void TWaitThread::PauseUntil(int32_t ms, const std::function<bool()>& until) {
  const KV_UNIT::Clock::time_point end = KV_UNIT::Clock::now() + std::chrono::milliseconds(ms);
  if (KV_UNIT::PumpsLoop()) {
    for (;;) {
      DoProcessMessages();
      std::unique_lock lock(mutex_);
      KV_UNIT::Clock::time_point now = KV_UNIT::Clock::now();
      if (now >= end) return;
      if (cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(1)), until)) return;
    }
  }
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, end, until);
}

void TWaitThread::Pause(int32_t ms, const std::function<bool()>& until) { PauseUntil(ms, until); }

bool TWaitThread::SpanFreeLocked() const { return spanDepth_ == 0 || spanOwner_ == std::this_thread::get_id(); }

bool TWaitThread::LeaveSpanLocked() {
  // A thread that does not own the span changes nothing, so WaitSignal also works without a
  // preparation.
  if (spanDepth_ == 0 || spanOwner_ != std::this_thread::get_id()) return false;
  if (--spanDepth_ == 0) spanOwner_ = std::thread::id();
  return true;
}

bool TWaitThread::PrepareSignal() {
  KV_UNIT::Inside inside(mutex_, cv_, preparers_);
  // Another wait or span of this object runs: wait for it to finish.
  auto free = [this] { return destroying_ || (!waiting_ && !busy_ && waiters_ == 0 && SpanFreeLocked()); };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (destroying_) return false;
      // Tested and claimed under one lock, so two threads cannot both find the object free; what
      // Pause saw may have changed since.
      if (free()) {
        stopped_ = false;
        cancelled_ = false;
        spanOwner_ = std::this_thread::get_id();
        ++spanDepth_;
        message_.clear();
        state_ = kPending;
        busy_ = true;
        return true;
      }
    }
    Pause(50, free);
  }
}

TSignalResult TWaitThread::WaitSignal(int32_t timeOutMs) {
  // Declared ahead of the locks so that it is destroyed last: its destructor takes mutex_ again,
  // which the closing lock must have released.
  KV_UNIT::Inside inside(mutex_, cv_, waiters_);
  {
    std::lock_guard lock(mutex_);
    if (timeOutMs != 0) timeOut_ = timeOutMs;
    // Waiting is set before the span closes, so that no other caller can
    // open a span in between.
    waiting_ = true;
    busy_ = false;
    LeaveSpanLocked();
    cv_.notify_all();
  }
  const int32_t timeOut = timeOut_;
  const int32_t pauseMs = inThread_ ? 5 : 10;
  // With 100 ms and pauses of 10, steps is 11, and counter, starting at 1, reaches it after 10
  // pauses. A stored timeout of 0 or less never expires.
  const int32_t steps = timeOut / pauseMs + 1;
  auto decided = [this] { return state_ != kPending || stopped_ || cancelled_ || destroying_; };
  int32_t counter = 1;
  bool timedOut = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (decided()) break;
    }
    Pause(pauseMs, decided);
    ++counter;
    if (timeOut > 0 && counter >= steps) {
      timedOut = true;
      break;
    }
  }
  std::lock_guard lock(mutex_);
  TSignalResult result;
  if (timedOut) result = sgTimeout;
  else if (cancelled_ || destroying_) result = sgAbandoned;
  else result = GetResult();
  // After a timeout, a late Signal then finds neither waiting_ nor busy_ set and is dropped.
  waiting_ = false;
  cancelled_ = false;
  return result;
}

void TWaitThread::WaitSignalNoWait(int32_t timeOutMs) {
  std::lock_guard lock(mutex_);
  timeOut_ = timeOutMs;
  waiting_ = true;
  busy_ = false;
  LeaveSpanLocked();
  cv_.notify_all();
}

void TWaitThread::Abandon() {
  std::lock_guard lock(mutex_);
  if (!LeaveSpanLocked()) return;
  busy_ = false;
  cv_.notify_all();
}

void TWaitThread::Signal(const std::string& msg, int32_t code) {
  std::lock_guard lock(mutex_);
  if (waiting_) {
    message_ = msg;
    code_ = code;
    // Cleared by the first answer, so a second Signal cannot overwrite its message.
    waiting_ = false;
    state_ = kSignaled;
  } else if (busy_) {
    // The answer came before the wait began; state_ keeps it, and the following WaitSignal returns
    // without pausing.
    state_ = kSignaled;
    cancelled_ = false;
  } else {
    return;
  }
  cv_.notify_all();
}

void TWaitThread::Cancel(const std::string& msg, int32_t code) {
  std::lock_guard lock(mutex_);
  message_ = msg;
  code_ = code;
  // Stays set until a wait ends or the next PrepareSignal, so a Cancel ahead of WaitSignal still
  // gives sgAbandoned. An open span is left for its owner to close.
  cancelled_ = true;
  waiting_ = false;
  busy_ = false;
  cv_.notify_all();
}

void TWaitThread::Wait() {
  std::lock_guard lock(mutex_);
  state_ = kTimedOut;
  waiting_ = true;
}

void TWaitThread::Stop() {
  std::lock_guard lock(mutex_);
  // Ends a wait without touching state_, and holds until the next PrepareSignal.
  stopped_ = true;
  cv_.notify_all();
}

TSignalResult TWaitThread::GetResult() const {
  // Read once, so that the test and the cast see the same value; 3, for example, gives sgError.
  uint8_t s = state_;
  return s <= 2 ? static_cast<TSignalResult>(s) : sgError;
}

std::string TWaitThread::Message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

int32_t TWaitThread::Code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

}  // namespace kv
