#pragma once
// The application's main loop. The thread that runs it is the main thread
// (the platform's GUI thread): socket events, timers, posted work and
// Synchronize calls all run there, one at a time.
//
// Who runs the loop:
// - A program may call Run on a thread of its choice (a window program on its
//   first thread); that thread runs the loop until Terminate.
// - A program that never calls Run still works, as a client library's users
//   expect: at the first need of a loop (work posted, a timer or a socket set
//   up, a Synchronize call) while none runs, the library starts a thread of its
//   own that runs it. A later Run takes the loop over: the library's thread
//   leaves after the handler it is running and ends, and what was queued runs
//   on the thread of Run. At process exit the library's thread is stopped and
//   joined before static objects are destroyed; needs after that start nothing.
//
// Rules that hold throughout:
// - Nothing blocks the main thread waiting for work that only the main thread
//   can do: Synchronize on the main thread runs inline, and waits on the main
//   thread (WaitServicingSync, TThread::WaitFor) keep running Synchronize calls.
// - Synchronize from another thread raises EInvalidOperation, without running
//   the function, when the loop of Run ends (or was terminated) while the call
//   waits, and when no loop can run (the process is exiting).
// - Terminate stops the loop of Run after the handler that is running. Work
//   posted and not yet run stays queued and runs when a loop runs again (a
//   later Run, or the library's thread at the next need); timers are all
//   killed when Run returns.
//
// A window program's loop is the toolkit's own (a TLoopHost): the toolkit
// waits for its window system's events and for ReadyDescriptor (sockets and
// timers), is told through Wake whenever work is queued to the loop, and runs
// RunReady on the main thread then. The library never replaces the toolkit's
// event dispatcher: a toolkit's platform code may feed its window system's
// events from inside that dispatcher only (X11's does), so a replacement
// would leave the windows black and deaf. An idle window sleeps: it wakes for
// a socket, a timer or queued work, never on a poll.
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

// The toolkit's event loop that runs the main thread of a window program.
class TLoopHost {
public:
  virtual ~TLoopHost() = default;
  // From any thread: call RunReady on the main thread soon.
  virtual void Wake() = 0;
  // On the main thread: the toolkit's loop, until Quit.
  virtual void Exec() = 0;
  // From any thread: Exec returns (nested loops, a dialog's, end too).
  virtual void Quit() = 0;
  // On the main thread: the toolkit's own events that are ready now, without
  // waiting, except the user's input; whether any were.
  virtual bool ProcessEvents() = 0;
};

class TApplication {
public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Runs the loop on the calling thread until Terminate; idle time does not end
  // it. Takes the loop over from the library's own thread. Raises
  // EInvalidOperation when another Run runs, or when called from a handler.
  // Exceptions escaping handlers go to HandleException and the loop goes on.
  void Run();
  // Makes the calling thread the main thread before any loop runs, for a GUI
  // toolkit whose event loop runs the handlers of Context() (see
  // SetLoopHost) until the program calls Run on this thread: from now on the library
  // starts no loop thread of its own, and Running() is true. Takes the loop
  // over from the library's own thread like Run. Raises EInvalidOperation
  // when another thread runs or claimed the loop. A claim ends when Run ends.
  void Claim();
  // Claim was called and no Run has taken the loop since.
  bool Claimed() const;
  // Hands the loop's waiting to a toolkit's loop (nullptr: back to the
  // library's own); set on the main thread after Claim. With a host, Run runs
  // Exec, Terminate calls Quit and ProcessMessages also lets the toolkit
  // deliver its events.
  void SetLoopHost(std::shared_ptr<TLoopHost> host);
  // A descriptor that becomes readable when the loop's reactor has something
  // for RunReady: a socket or a timer. (Work queued to the loop calls the
  // host's Wake instead.)
  int ReadyDescriptor();
  // On the main thread, inside a loop: runs at most max handlers that are
  // ready now. Returns rsMore when ready work is left, for which the caller
  // comes back (after its own events); rsAway, running nothing, off the main
  // thread, outside a loop or when the loop is stopped. Work that the main
  // thread queues outside RunReady (an operation started from a window's
  // event that completes at once) is the host's to run before it sleeps.
  enum TReadyState { rsIdle, rsMore, rsAway };
  TReadyState RunReady(size_t max);
  // Ends Run; callable from any thread, also from a handler. The library's own
  // loop thread is not stopped by it.
  void Terminate();
  // True from Terminate until the next Run begins.
  bool Terminated() const;
  // A loop runs: inside Run (also while it stops after Terminate), or on the
  // library's own thread.
  bool Running() const;
  // The loop runs on the library's own thread (no Run took it over).
  bool RunningOwnThread() const;

  // Queues fn for the main loop, from any thread; work runs in posting order.
  // Starts the library's loop thread when no loop runs.
  void Post(std::function<void()> fn);

  // A timer on the main loop, set from any thread; fires after intervalMs
  // (at least 1) and again every intervalMs when repeat is set. Returns its id
  // (never 0). KillTimer works from any thread, also from the timer's own
  // callback; once it returned, the callback is not started again.
  uint32_t SetTimer(uint32_t intervalMs, std::function<void()> fn, bool repeat = true);
  bool KillTimer(uint32_t id);

  // One step of the loop: on the main thread, inside Run, runs at most one
  // handler that is ready now (re-entrant: it may be called from a handler);
  // with a loop host and no handler ready, the toolkit's ready events instead
  // (a window repaints while a request waits; the user's input waits for the
  // loop). Anywhere else it does nothing.
  // Returns whether anything ran.
  bool ProcessMessages();

  // Runs fn on the main thread and returns when it ran, re-raising its
  // exception on the caller. On the main thread fn runs inline. Starts the
  // library's loop thread when no loop runs.
  void Synchronize(std::function<void()> fn);
  // Synchronize when a loop runs; without one (none is started for it), or when
  // the loop ends before fn ran, fn runs on the calling thread instead.
  void SynchronizeOrRun(std::function<void()> fn);
  // On the main thread: runs the Synchronize calls waiting now, in order;
  // returns whether any ran. Elsewhere it does nothing.
  bool CheckSynchronize();
  // How many Synchronize calls of other threads wait to run.
  size_t PendingCalls() const;
  // Waits until done() is true. On the main thread Synchronize calls keep
  // running meanwhile. done() is checked under the application's lock whenever
  // WakeWaiters is called, so whoever changes its outcome calls WakeWaiters;
  // done() must not call into the application.
  void WaitServicingSync(const std::function<bool()>& done);
  void WakeWaiters();
  // A Synchronize call of that thread is running now on the main thread (so
  // that thread waits for the main thread and must not be waited for).
  bool ServingCallOf(std::thread::id caller) const;

  // The thread that runs the loop (inside Run, or the library's own thread);
  // when no loop runs, the process's initial thread (not the last loop's
  // thread, whose id a new thread may reuse). MainThreadId takes no lock.
  bool IsMainThread() const;
  std::thread::id MainThreadId() const;

  // The loop's io_context, for sockets and other asynchronous objects: who
  // asks for it needs the loop, so the library's loop thread starts when no
  // loop runs.
  asio::io_context& Context();

  // Stops the library's own loop thread after the handler it runs and joins
  // it (a handler that has not ended within 10 s is left to the process's
  // end); from then on nothing starts it again. Called at process exit before
  // static objects are destroyed; a running Run is left alone.
  void EndOwnLoop();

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
  // Runs the context until it is stopped, reporting handlers' exceptions.
  void RunHandlers();
  // Starts the library's loop thread when no loop runs.
  void EnsureLoop();
  // Makes the calling thread the loop's thread (under the lock): stops and
  // hands back the library's own thread (for joining after the lock), readies
  // the context.
  std::thread TakeLoopLocked(std::unique_lock<std::mutex>& lock);
  void OwnLoop();
  // Releases the Synchronize calls still queued (under the lock).
  void AbandonPendingLocked();
  std::shared_ptr<TLoopHost> Host() const;
  // Queues a handler to the loop and tells the host.
  void Queue(std::function<void()> handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;

  enum TLoopOwner { loNone, loOwnThread, loRun };

  mutable std::mutex mutex_;
  std::condition_variable cv_;  // Synchronize completions, waiters' wake-ups, loop changes
  // Who runs the loop; written under the lock, read without it for a quick
  // look whether a loop runs.
  std::atomic<TLoopOwner> owner_{loNone};
  std::thread ownThread_;    // the library's loop thread
  bool ownRunning_ = false;  // it is inside the loop
  bool exiting_ = false;     // EndOwnLoop ran: no loop thread starts again
  bool terminated_ = false;
  bool claimed_ = false;  // Claim ran; no Run yet
  std::atomic<std::thread::id> mainId_;
  std::deque<std::shared_ptr<SyncCall>> pending_;
  std::vector<std::thread::id> serving_;  // callers of the calls running now, nested
  std::map<uint32_t, std::shared_ptr<TimerRec>> timers_;
  uint32_t lastTimerId_ = 0;
  std::string title_;
  std::shared_ptr<TLoopHost> host_;  // under the lock
};

// The process-wide application. It lives until the process ends.
TApplication& Application();

}  // namespace kv
