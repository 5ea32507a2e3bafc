#pragma once
// The application's main loop. The thread that calls Run() becomes the main
// thread (the platform's GUI thread): socket events, timers, posted work and
// Synchronize calls all run there, one at a time.
//
// Rules that hold throughout:
// - Nothing blocks the main thread waiting for work that only the main thread
//   can do: Synchronize on the main thread runs inline, and waits on the main
//   thread (WaitServicingSync, TThread::WaitFor) keep running Synchronize calls.
// - Synchronize from another thread needs a running loop. Before Run, after
//   Terminate, or when the loop ends while the call waits, it raises
//   EInvalidOperation and the function is not run.
// - Terminate stops the loop after the handler that is running. Work posted
//   and not yet run stays queued and runs when Run is called again; timers are
//   all killed when Run returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

namespace kv {

class TApplication {
public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Runs the loop on the calling thread until Terminate; idle time does not end
  // it. Raises EInvalidOperation when a loop already runs. Exceptions escaping
  // handlers go to HandleException and the loop goes on.
  void Run();
  // Callable from any thread, also from a handler.
  void Terminate();
  // True from Terminate until the next Run begins.
  bool Terminated() const;
  // A loop is inside Run (also while it is stopping after Terminate).
  bool Running() const;

  // Queues fn for the main loop, from any thread; work runs in posting order.
  void Post(std::function<void()> fn);

  // A timer on the main loop, set from any thread; fires after intervalMs
  // (at least 1) and again every intervalMs when repeat is set. Returns its id
  // (never 0). KillTimer works from any thread, also from the timer's own
  // callback; once it returned, the callback is not started again.
  uint32_t SetTimer(uint32_t intervalMs, std::function<void()> fn, bool repeat = true);
  bool KillTimer(uint32_t id);

  // One step of the loop: on the main thread, inside Run, runs at most one
  // handler that is ready now (re-entrant: it may be called from a handler).
  // Anywhere else it does nothing. Returns whether a handler ran.
  bool ProcessMessages();

  // Runs fn on the main thread and returns when it ran, re-raising its
  // exception on the caller. On the main thread fn runs inline.
  void Synchronize(std::function<void()> fn);
  // Synchronize, except that without a running loop (or when the loop ends
  // before fn ran) fn runs on the calling thread instead of raising.
  void SynchronizeOrRun(std::function<void()> fn);
  // On the main thread: runs the Synchronize calls waiting now, in order;
  // returns whether any ran. Elsewhere it does nothing.
  bool CheckSynchronize();
  // Waits until done() is true. On the main thread Synchronize calls keep
  // running meanwhile. done() is checked under the application's lock whenever
  // WakeWaiters is called, so whoever changes its outcome calls WakeWaiters;
  // done() must not call into the application.
  void WaitServicingSync(const std::function<bool()>& done);
  void WakeWaiters();
  // A Synchronize call of that thread is running now on the main thread (so
  // that thread waits for the main thread and must not be waited for).
  bool ServingCallOf(std::thread::id caller) const;

  // The thread inside Run; when no loop runs, the process's initial thread
  // (not the last loop's thread, whose id a new thread may reuse).
  bool IsMainThread() const;
  std::thread::id MainThreadId() const;

  // The loop's io_context, for sockets and other asynchronous objects.
  asio::io_context& Context();

  // The application's title, the caption of its message boxes; by default the
  // program's file name without extension.
  std::string Title() const;
  void SetTitle(std::string title);

  // Unhandled exceptions of handlers. Without OnException: EAbort is silent,
  // any other is shown by a message box (MB_OK | MB_ICONERROR) captioned with
  // the title. Assign OnException before Run (or on the main thread).
  std::function<void(std::exception_ptr)> OnException;
  void HandleException(std::exception_ptr error);
  void ShowException(const std::string& message);

private:
  struct SyncCall;
  struct TimerRec;

  void Guarded(const std::function<void()>& fn);
  // Queues a Synchronize call; false when no loop runs.
  bool Enqueue(const std::shared_ptr<SyncCall>& call);
  // Runs fn on the main thread and re-throws its exception; false (fn kept,
  // not run) when no loop could take the call.
  bool RunOnMain(std::function<void()>& fn);
  // Waits for a queued call; false when it was abandoned.
  bool AwaitCall(const std::shared_ptr<SyncCall>& call, std::exception_ptr& error);
  void RunCall(const std::shared_ptr<SyncCall>& call);
  void ArmTimer(const std::shared_ptr<TimerRec>& timer);
  void OnTimer(const std::shared_ptr<TimerRec>& timer);
  void KillAllTimers();
  bool InsideLoop() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;  // Synchronize completions and waiters' wake-ups
  bool running_ = false;
  bool terminated_ = false;
  std::atomic<std::thread::id> mainId_;
  std::deque<std::shared_ptr<SyncCall>> pending_;
  std::vector<std::thread::id> serving_;  // callers of the calls running now, nested
  std::map<uint32_t, std::shared_ptr<TimerRec>> timers_;
  uint32_t lastTimerId_ = 0;
  std::string title_;
};

// The process-wide application. It lives until the process ends.
TApplication& Application();

}  // namespace kv
