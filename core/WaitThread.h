#pragma once
// The rendezvous between a caller that sends something and waits for the
// answer, and the code that later reports it (a socket event, a worker).
// Not a thread: a small state object that the waiting caller polls.
//
//   PrepareSignal()   before sending: opens the span (busy, state pending)
//   ... send ...      on failure: Abandon() closes the span again
//   WaitSignal(ms)    after sending: closes the span and waits
//
// Signal and Cancel come from any thread. The waiter polls in steps of 5 ms
// (InThread) or 10 ms; a step ends early once the wait is decided, so the
// answer is taken at once, while the number of steps that make a time-out
// stays that of the polling design. A caller on the main thread runs one loop
// step per millisecond of every pause, so the main loop never stalls.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtl/Object.h"

namespace kv {

enum TSignalResult { sgSignaled, sgTimeout, sgAbandoned, sgError };

class TWaitThread : public TObject {
public:
  TWaitThread() = default;
  // Cancels a wait in progress and returns once no caller is inside
  // PrepareSignal or WaitSignal and no PrepareSignal...WaitSignal span is open
  // (a span opened by the destroying thread itself is closed). Must not be
  // called from within one of this object's own waits.
  ~TWaitThread() override;
  TWaitThread(const TWaitThread&) = delete;
  TWaitThread& operator=(const TWaitThread&) = delete;

  // Waits (50 ms pauses) while another wait or span of this object runs, then
  // opens the span: clears the stop flags and the message, state pending,
  // Busy. False only once the object is being destroyed.
  bool PrepareSignal();
  // Closes the span of the calling thread, then waits for the answer.
  // timeOutMs 0 keeps the stored time-out; a stored time-out of 0 or less
  // waits without limit. Steps: time-out div 5 + 1 (InThread) or div 10 + 1,
  // at least one pause.
  TSignalResult WaitSignal(int32_t timeOutMs);
  // Closes the span, sets Waiting, stores the time-out and returns.
  void WaitSignalNoWait(int32_t timeOutMs);
  // Closes the span of the calling thread without waiting: for a sender that
  // fails between PrepareSignal and WaitSignal.
  void Abandon();

  // The answer came: taken by a waiter, or kept for the WaitSignal that
  // follows an open span; ignored otherwise.
  void Signal(const std::string& msg, int32_t code);
  // Ends a wait as abandoned (the state is not changed).
  void Cancel(const std::string& msg, int32_t code);
  void Reset() { Cancel(std::string(), 0); }
  // For a reader that loops itself until Signal or Cancel: state timed out
  // and Waiting.
  void Wait();
  // Ends a wait, which then reports the state as it is.
  void Stop();

  // The state as a result: 0 signalled, 1 timed out, 2 abandoned, else sgError.
  TSignalResult GetResult() const;

  bool Waiting() const { return waiting_; }
  bool Busy() const { return busy_; }
  bool Cancelled() const { return cancelled_; }
  int32_t TimeOut() const { return timeOut_; }
  // True: the waiting caller is a worker (5 ms steps); false: the GUI road (10 ms steps).
  bool InThread() const { return inThread_; }
  void SetInThread(bool v) { inThread_ = v; }
  // Text and number handed over by the last Signal or Cancel.
  std::string Message() const;
  int32_t Code() const;

protected:
  // One pause of ms milliseconds that ends early once until() holds (until is
  // evaluated under the object's lock and only reads its state). On the main
  // thread a loop step runs every millisecond.
  virtual void Pause(int32_t ms, const std::function<bool()>& until);

private:
  static constexpr uint8_t kSignaled = 0, kTimedOut = 1, kPending = 3;

  void PauseUntil(int32_t ms, const std::function<bool()>& until);
  // Closes one level of the calling thread's span; false when it holds none.
  bool LeaveSpanLocked();
  bool SpanFreeLocked() const;

  mutable std::mutex mutex_;  // transitions, message, span, counters
  std::condition_variable cv_;

  std::atomic<bool> waiting_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stopped_{false};  // the second stop flag
  std::atomic<bool> inThread_{false};
  std::atomic<int32_t> timeOut_{0};
  std::atomic<uint8_t> state_{kSignaled};
  std::string message_;
  int32_t code_ = 0;

  // The request lock: the span from PrepareSignal to WaitSignal, held by one
  // thread (re-entrantly) at a time. Kept as owner and depth rather than a
  // mutex so that it never blocks a caller without the pauses above.
  std::thread::id spanOwner_;
  int32_t spanDepth_ = 0;
  int32_t preparers_ = 0;  // callers inside PrepareSignal
  int32_t waiters_ = 0;    // callers inside WaitSignal
  bool destroying_ = false;
};

}  // namespace kv
