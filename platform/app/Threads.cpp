#include "platform/app/Threads.h"

#include <chrono>
#include <system_error>

#include "platform/app/Application.h"

namespace kv {

namespace {

thread_local TThread* currentThread = nullptr;

}  // namespace

TThread::TThread(bool CreateSuspended) : createSuspended_(CreateSuspended) {}

TThread::~TThread() {
  bool started, finished;
  {
    std::lock_guard lock(mutex_);
    started = started_;
    finished = finished_;
  }
  if (!started || !thread_.joinable()) return;  // never started, or joined by the owner's release
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The thread dropped the last reference to itself on its way out.
    thread_.detach();
    return;
  }
  // Reached after the thread ended (its own reference is gone), or for a
  // thread owned without Create.
  if (!finished) {
    Terminate();
    WaitFinished();
  }
  thread_.join();
}

TThread* TThread::CurrentThread() { return currentThread; }

void TThread::AfterConstruction() {
  std::unique_lock lock(mutex_);
  if (!createSuspended_ && !started_) Launch(lock);
}

void TThread::Launch(std::unique_lock<std::mutex>& /*lock*/) {
  std::shared_ptr<TThread> keep = weak_from_this().lock();
  if (freeOnTerminate_ && !keep) throw EThread("A thread that frees itself must be made by TThread::Create");
  try {
    thread_ = std::thread(&TThread::Body, this, std::move(keep));
  } catch (const std::system_error& e) { throw EThread(std::string("Thread creation error: ") + e.what()); }
  started_ = true;
  threadId_ = thread_.get_id();
}

void TThread::Body(std::shared_ptr<TThread> keep) {
  currentThread = this;
  bool run;
  {
    std::lock_guard lock(mutex_);
    threadId_ = std::this_thread::get_id();
    run = !terminated_;
  }
  if (run) {
    try {
      Execute();
    } catch (...) {
      std::lock_guard lock(mutex_);
      fatalException_ = std::current_exception();
    }
  }
  try {
    DoTerminate();
  } catch (...) { Application().HandleException(std::current_exception()); }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
  Application().WakeWaiters();
  currentThread = nullptr;
  keep.reset();  // may free this object; nothing below touches it
}

void TThread::DoTerminate() {
  if (!OnTerminate) return;
  Application().SynchronizeOrRun([this] { OnTerminate(this); });
}

void TThread::OwnerReleased() {
  {
    std::lock_guard lock(mutex_);
    if (freeOnTerminate_) return;  // it ends by itself and then frees itself
    if (!started_) return;
  }
  Terminate();
  // Waiting could only hang on the thread itself, or on the main thread while
  // it runs a Synchronize call of this thread (an OnTerminate that drops the
  // thread, say). The thread's own reference keeps the object until it ended.
  if (currentThread == this || WaitedOnByThread()) return;
  WaitFinished();
  // Past this point the thread no longer needs the main thread; joining makes
  // the owner's release complete: the object goes with the owner's reference.
  if (thread_.joinable()) thread_.join();
}

bool TThread::WaitedOnByThread() const {
  return Application().IsMainThread() && Application().ServingCallOf(ThreadID());
}

void TThread::WaitFinished() {
  auto finished = [this] {
    std::lock_guard lock(mutex_);
    return finished_;
  };
  if (Application().IsMainThread()) {
    Application().WaitServicingSync(finished);
  } else {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return finished_; });
  }
}

void TThread::Start() {
  std::unique_lock lock(mutex_);
  if (started_) throw EThread("Cannot call Start on a running or suspended thread");
  Launch(lock);
}

void TThread::Resume() {
  std::unique_lock lock(mutex_);
  if (!started_) {
    Launch(lock);
    return;
  }
  permit_ = true;
  lock.unlock();
  cv_.notify_all();
}

void TThread::Suspend() {
  if (currentThread != this) throw EThread("A thread can only suspend itself");
  std::unique_lock lock(mutex_);
  if (!terminated_ && !permit_) {
    parked_ = true;
    cv_.wait(lock, [this] { return permit_ || terminated_; });
    parked_ = false;
  }
  permit_ = false;
}

bool TThread::SuspendFor(uint32_t ms) {
  if (currentThread != this) throw EThread("A thread can only suspend itself");
  std::unique_lock lock(mutex_);
  if (!terminated_ && !permit_) {
    parked_ = true;
    const bool woken =
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return permit_ || terminated_; });
    parked_ = false;
    if (!woken) return false;
  }
  permit_ = false;
  return true;
}

bool TThread::Suspended() const {
  std::lock_guard lock(mutex_);
  return !started_ || parked_;
}

void TThread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  cv_.notify_all();
  TerminatedSet();
}

bool TThread::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

int32_t TThread::WaitFor() {
  if (currentThread == this) throw EThread("A thread cannot wait for itself");
  if (WaitedOnByThread()) throw EThread("A thread cannot be waited for from its own Synchronize call");
  {
    std::lock_guard lock(mutex_);
    if (!started_) return returnValue_;
  }
  WaitFinished();
  return ReturnValue();
}

bool TThread::FreeOnTerminate() const {
  std::lock_guard lock(mutex_);
  return freeOnTerminate_;
}

void TThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lock(mutex_);
  if (value && started_ && !finished_ && weak_from_this().expired())
    throw EThread("A thread that frees itself must be made by TThread::Create");
  freeOnTerminate_ = value;
}

std::thread::id TThread::ThreadID() const {
  std::lock_guard lock(mutex_);
  return threadId_;
}

int32_t TThread::ReturnValue() const {
  std::lock_guard lock(mutex_);
  return returnValue_;
}

void TThread::SetReturnValue(int32_t value) {
  std::lock_guard lock(mutex_);
  returnValue_ = value;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatalException_;
}

void TThread::Synchronize(TThread*, std::function<void()> fn) { Application().Synchronize(std::move(fn)); }

void TThread::Synchronize(std::function<void()> fn) { Application().Synchronize(std::move(fn)); }

void TThread::Queue(TThread*, std::function<void()> fn) { Application().Post(std::move(fn)); }

void TThread::Queue(std::function<void()> fn) { Application().Post(std::move(fn)); }

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t GetTickCount64() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace kv
