#pragma once
// The platform's thread class over std::thread.
//
// Creation. Threads are made by TThread::Create<T>(args...), which returns the
// owner's handle (a std::shared_ptr<T>) and starts the thread at once unless it
// was created suspended. A thread constructed any other way (on the stack, by
// new) does not start by itself: call Start().
//
// Suspend and resume. Suspend() parks the calling thread and may only be
// called by the thread on itself (the library never suspends another thread).
// Resume() starts a thread created suspended, or else grants one wake-up
// permit: a Resume that comes before the thread parks is kept, so the next
// Suspend (or SuspendFor) returns at once. At most one permit is kept. Terminate() also wakes
// a parked thread, and Suspend returns at once once Terminated is set.
//
// Lifetime. While the thread runs it keeps its object alive, so nothing frees
// a thread object its own thread still uses.
// - FreeOnTerminate set: dropping the owner's handles leaves the thread
//   running; the object is freed when the thread ended and nobody holds it.
// - FreeOnTerminate clear: when the last owner's handle goes, the thread is
//   terminated, woken and waited for, then freed (on the main thread the wait
//   keeps running Synchronize calls, so a thread inside Synchronize can end).
//   Dropped on the thread itself, or on the main thread from inside one of
//   the thread's own Synchronize calls (its OnTerminate, say), it is only
//   terminated: waiting there could never end. The object then goes when the
//   thread ended.
// Execute is not run when the thread was terminated before it started.
// shared_from_this() gives a keep-alive reference that is not an owner's
// handle: it keeps the object but does not end the thread when dropped.
// A thread owned otherwise is terminated, woken and joined by ~TThread; as
// that runs after the derived class's destructor, such owners should end the
// thread (Terminate, WaitFor) before destroying it.
//
// A thread that was never started does not run Execute nor OnTerminate.
//
// OnTerminate runs after Execute on the main loop, and the ending thread waits
// for it (as the platform's DoTerminate did through Synchronize); WaitFor
// returns after it ran. When no main loop runs, it runs on the ending thread
// itself. Its exceptions go to Application().HandleException.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"

namespace kv {

KV_DECLARE_EXCEPTION(EThread, Exception);

class TThread : public TObject, public std::enable_shared_from_this<TThread> {
public:
  explicit TThread(bool CreateSuspended);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Builds T (a TThread) and returns the owner's handle; starts it unless it
  // was created suspended.
  template <class T, class... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    static_assert(std::is_base_of_v<TThread, T>, "Create makes threads");
    std::shared_ptr<T> object = std::make_shared<T>(std::forward<Args>(args)...);
    std::shared_ptr<T> handle(object.get(), OwnerRelease{object});
    object->AfterConstruction();
    return handle;
  }

  // Starts the thread unless it was created suspended (Create calls it).
  void AfterConstruction();
  // Starts a thread that has not started; raises EThread otherwise.
  void Start();
  // Starts a thread that has not started, or grants the wake-up permit.
  void Resume();
  // Parks the calling thread until a permit or Terminate; raises EThread when
  // called by another thread.
  void Suspend();
  // Suspend for at most ms milliseconds: false when the time passed without
  // a permit or Terminate.
  bool SuspendFor(uint32_t ms);
  // Not started yet, or parked in Suspend.
  bool Suspended() const;

  void Terminate();
  bool Terminated() const;
  // Execute returned and OnTerminate ran.
  bool Finished() const;
  // Waits until the thread finished and returns ReturnValue; returns at once
  // for a thread that was never started. Raises EThread on the thread itself
  // and inside a Synchronize call (OnTerminate too) of the thread, on the main
  // thread: both could only hang.
  int32_t WaitFor();

  bool FreeOnTerminate() const;
  // Raises EThread when set on a running thread that is not shared-owned.
  void SetFreeOnTerminate(bool value);

  std::function<void(TThread* sender)> OnTerminate;

  // The id of the thread, std::thread::id() before it started.
  std::thread::id ThreadID() const;
  int32_t ReturnValue() const;
  // What Execute raised, if it raised.
  std::exception_ptr FatalException() const;

  // The TThread whose Execute runs on the calling thread, nullptr elsewhere.
  static TThread* CurrentThread();

  // Run fn on the main thread and wait (Application().Synchronize).
  static void Synchronize(TThread* thread, std::function<void()> fn);
  void Synchronize(std::function<void()> fn);
  // Post fn to the main loop without waiting.
  static void Queue(TThread* thread, std::function<void()> fn);
  void Queue(std::function<void()> fn);

protected:
  virtual void Execute() = 0;
  // Runs OnTerminate as described above.
  virtual void DoTerminate();
  // Called after Terminated was set (on the thread that called Terminate).
  virtual void TerminatedSet() {}
  void SetReturnValue(int32_t value);

private:
  struct OwnerRelease {
    std::shared_ptr<TThread> object;
    void operator()(TThread*) {
      object->OwnerReleased();
      object.reset();
    }
  };

  void Launch(std::unique_lock<std::mutex>& lock);
  void Body(std::shared_ptr<TThread> keep);
  // The last owner's handle went: terminate, wake and join unless FreeOnTerminate.
  void OwnerReleased();
  void WaitFinished();
  bool WaitedOnByThread() const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::thread::id threadId_;
  const bool createSuspended_;
  bool started_ = false;
  bool parked_ = false;
  bool permit_ = false;
  bool terminated_ = false;
  bool finished_ = false;
  bool freeOnTerminate_ = false;
  int32_t returnValue_ = 0;
  std::exception_ptr fatalException_;
};

// Pauses the calling thread.
void Sleep(uint32_t ms);
// Milliseconds of a monotonic clock: 32 bits wrapping as the platform's, and 64 bits.
uint32_t GetTickCount();
uint64_t GetTickCount64();

}  // namespace kv
