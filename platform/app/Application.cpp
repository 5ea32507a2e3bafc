#include "platform/app/Application.h"

#include <asio.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/app/Dialogs.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// Set during static initialisation, which runs on the process's initial thread.
const std::thread::id initialThread = std::this_thread::get_id();

std::thread::id InitialThread() {
  return initialThread != std::thread::id() ? initialThread : std::this_thread::get_id();
}

constexpr const char* SNoMainLoop = "The main loop is not running";
constexpr const char* SLoopRunning = "The main loop is already running";

// A toolkit's loop waits on the reactor's descriptor: Asio has no public
// accessor for it, so an explicit instantiation (which may name a private
// member) reads it. Only this one member is used; work queued to the loop
// wakes the toolkit through the host (Wake), not through the reactor.
template <class Tag, auto Member>
struct TAsioInternal {
  friend constexpr auto MemberOf(Tag) { return Member; }
};
struct TReactorFd {
  friend constexpr auto MemberOf(TReactorFd);
};
template struct TAsioInternal<TReactorFd, &asio::detail::epoll_reactor::epoll_fd_>;

}  // namespace

struct TApplication::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

struct TApplication::SyncCall {
  enum class State { Pending, Running, Done, Abandoned };
  std::function<void()> fn;
  std::exception_ptr error;
  std::thread::id caller = std::this_thread::get_id();
  State state = State::Pending;  // guarded by the application's mutex
};

struct TApplication::TimerRec {
  explicit TimerRec(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;  // touched on the main thread only once armed
  std::function<void()> fn;
  std::chrono::milliseconds interval{1};
  bool repeat = true;
  uint32_t id = 0;
  std::atomic<bool> killed{false};
};

TApplication::TApplication() : impl_(std::make_unique<Impl>()) {
  mainId_ = InitialThread();
  title_ = ChangeFileExt(program_invocation_short_name, "");
}

TApplication::~TApplication() = default;

TApplication& Application() {
  // Never destroyed: handlers and threads may still refer to it while the
  // process ends.
  static TApplication* application = new TApplication();
  return *application;
}

namespace {

// Thread-local objects of the thread that calls exit are destroyed before any
// static object, so the library's loop thread stops while everything its
// handlers may touch still stands. Armed on the initial thread, which is the
// one that returns from main.
struct OwnLoopExitGuard {
  bool armed = false;
  ~OwnLoopExitGuard() {
    if (armed) Application().EndOwnLoop();
  }
};
thread_local OwnLoopExitGuard ownLoopExitGuard;

// (Static initialisation may also run on another thread, when the library is
// loaded later by dlopen; the initial thread's id is the process id.)
[[maybe_unused]] const bool ownLoopExitGuardArmed = [] {
  if (::gettid() == ::getpid()) ownLoopExitGuard.armed = true;
  return true;
}();

// For an exit from another thread: later than the guard, but before the
// statics made before the loop thread first started.
void EndOwnLoopAtExit() { Application().EndOwnLoop(); }

}  // namespace

void TApplication::RunHandlers() {
  for (;;) {
    try {
      impl_->context.run();
      return;
    } catch (...) {
      // A handler that is not guarded (a socket's, say) raised: report it and
      // go on; run() may be resumed without a restart.
      HandleException(std::current_exception());
    }
  }
}

void TApplication::EnsureLoop() {
  if (owner_.load(std::memory_order_acquire) != loNone) return;
  static std::once_flag atExit;
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    if (owner_ != loNone || exiting_) return;
    ended = std::move(ownThread_);  // one that ended at an earlier exit request
    impl_->guard.reset();
    impl_->context.restart();
    impl_->guard.emplace(impl_->context.get_executor());
    ownRunning_ = true;
    owner_ = loOwnThread;
    try {
      ownThread_ = std::thread([this] { OwnLoop(); });
    } catch (...) {
      ownRunning_ = false;
      owner_ = loNone;
      impl_->guard.reset();
      throw;
    }
    // Set before the caller goes on: the caller is no longer the main thread.
    mainId_ = ownThread_.get_id();
  }
  std::call_once(atExit, [] { std::atexit(EndOwnLoopAtExit); });
  if (ended.joinable()) ended.join();
}

void TApplication::OwnLoop() {
  RunHandlers();
  {
    std::lock_guard lock(mutex_);
    ownRunning_ = false;
  }
  cv_.notify_all();
}

std::thread TApplication::TakeLoopLocked(std::unique_lock<std::mutex>& lock) {
  std::thread previous;
  if (owner_ == loOwnThread) {
    // The library's thread leaves after the handler it runs; what is queued
    // stays in the context for this thread.
    owner_ = loRun;  // from here on nobody starts the library's thread
    impl_->context.stop();
    cv_.wait(lock, [this] { return !ownRunning_; });
    previous = std::move(ownThread_);
  }
  owner_ = loRun;
  mainId_ = std::this_thread::get_id();
  // (Dropping the last work guard stops the context, so the old one goes
  // before the restart.)
  impl_->guard.reset();
  impl_->context.restart();
  impl_->guard.emplace(impl_->context.get_executor());
  // What was queued while no loop ran is the host's from now on.
  if (host_) host_->Wake();
  return previous;
}

void TApplication::Claim() {
  std::thread previous;
  {
    std::unique_lock lock(mutex_);
    if (owner_ == loRun) {
      if (claimed_ && mainId_.load() == std::this_thread::get_id()) return;
      throw EInvalidOperation(SLoopRunning);
    }
    if (owner_ == loOwnThread && std::this_thread::get_id() == ownThread_.get_id())
      throw EInvalidOperation(SLoopRunning);
    previous = TakeLoopLocked(lock);
    claimed_ = true;
    terminated_ = false;
  }
  cv_.notify_all();
  if (previous.joinable()) previous.join();
}

bool TApplication::Claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

void TApplication::SetLoopHost(std::shared_ptr<TLoopHost> host) {
  if (host) ReadyDescriptor();  // the reactor takes its turns from now on
  {
    std::lock_guard lock(mutex_);
    host_ = host;
  }
  // Work queued before the host came.
  if (host) host->Wake();
}

std::shared_ptr<TLoopHost> TApplication::Host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

int TApplication::ReadyDescriptor() {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(Context());
  reactor.init_task();
  return reactor.*MemberOf(TReactorFd{});
}

TApplication::TReadyState TApplication::RunReady(size_t max) {
  if (!InsideLoop() || impl_->context.stopped()) return rsAway;
  for (size_t ran = 0;; ++ran) {
    if (ran == max) return rsMore;
    size_t n;
    try {
      n = impl_->context.poll_one();
    } catch (...) {
      HandleException(std::current_exception());
      n = 1;
    }
    if (n == 0) break;
  }
  return impl_->context.stopped() ? rsAway : rsIdle;
}

void TApplication::Run() {
  std::thread previous;
  {
    std::unique_lock lock(mutex_);
    const bool ownClaim = claimed_ && mainId_.load() == std::this_thread::get_id();
    if ((owner_ == loRun && !ownClaim) || (owner_ == loOwnThread && std::this_thread::get_id() == ownThread_.get_id()))
      throw EInvalidOperation(SLoopRunning);
    claimed_ = false;
    terminated_ = false;
    previous = TakeLoopLocked(lock);
    if (terminated_) {  // Terminate came while the loop changed threads
      impl_->guard.reset();
      impl_->context.stop();
    }
  }
  cv_.notify_all();  // waiters for the loop's thread see the new one
  if (previous.joinable()) previous.join();
  if (std::shared_ptr<TLoopHost> host = Host()) {
    if (!Terminated()) host->Exec();
  } else {
    RunHandlers();
  }
  KillAllTimers();
  {
    std::lock_guard lock(mutex_);
    owner_ = loNone;
    terminated_ = true;
    // The loop's thread may end now and its id be reused by a new thread.
    mainId_ = InitialThread();
    impl_->guard.reset();
    AbandonPendingLocked();
  }
  cv_.notify_all();
}

void TApplication::AbandonPendingLocked() {
  // Callers still waiting in Synchronize are released; their queued handlers
  // find the call abandoned if a later loop reaches them.
  for (auto& call : pending_) call->state = SyncCall::State::Abandoned;
  pending_.clear();
}

void TApplication::EndOwnLoop() {
  std::thread own;
  {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    if (owner_ != loOwnThread) return;
    impl_->guard.reset();
    impl_->context.stop();
    // exit called from a handler: the loop ends with that handler.
    if (std::this_thread::get_id() == ownThread_.get_id()) return;
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !ownRunning_; })) {
      // A handler that does not end must not hold the process: the thread
      // ends with it.
      ownThread_.detach();
      return;
    }
    own = std::move(ownThread_);
    owner_ = loNone;
    mainId_ = InitialThread();
    AbandonPendingLocked();
  }
  cv_.notify_all();
  own.join();
}

void TApplication::Terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  // A claimed loop that no Run runs yet has nothing to stop.
  if (owner_ == loRun && !claimed_) {
    if (host_) {
      host_->Quit();
    } else {
      impl_->guard.reset();
      impl_->context.stop();
    }
  }
}

bool TApplication::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool TApplication::Running() const { return owner_.load() != loNone; }

bool TApplication::RunningOwnThread() const { return owner_.load() == loOwnThread; }

bool TApplication::IsMainThread() const { return std::this_thread::get_id() == mainId_.load(); }

std::thread::id TApplication::MainThreadId() const { return mainId_.load(); }

bool TApplication::InsideLoop() const { return IsMainThread() && Running(); }

asio::io_context& TApplication::Context() {
  EnsureLoop();
  return impl_->context;
}

std::string TApplication::Title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

void TApplication::SetTitle(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}

void TApplication::Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) { HandleException(std::current_exception()); }
}

void TApplication::Post(std::function<void()> fn) {
  EnsureLoop();
  Queue([this, fn = std::move(fn)] { Guarded(fn); });
}

void TApplication::Queue(std::function<void()> handler) {
  asio::post(impl_->context, std::move(handler));
  // A toolkit's loop does not see the reactor's queue: it is told.
  if (std::shared_ptr<TLoopHost> host = Host()) host->Wake();
}

// ---------------------------------------------------------------- messages

bool TApplication::ProcessMessages() {
  if (!InsideLoop()) return false;
  std::shared_ptr<TLoopHost> host = Host();
  bool ran = true;
  try {
    ran = impl_->context.poll_one() > 0;
  } catch (...) { HandleException(std::current_exception()); }
  if (host && !ran) return host->ProcessEvents();
  return ran;
}

// ---------------------------------------------------------------- Synchronize

bool TApplication::Enqueue(const std::shared_ptr<SyncCall>& call) {
  {
    std::lock_guard lock(mutex_);
    // A Run that was told to end takes no more calls.
    if (owner_ == loNone || (owner_ == loRun && terminated_)) return false;
    pending_.push_back(call);
  }
  Queue([this, call] { RunCall(call); });
  cv_.notify_all();  // a main thread inside WaitServicingSync takes it at once
  return true;
}

bool TApplication::AwaitCall(const std::shared_ptr<SyncCall>& call, std::exception_ptr& error) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return call->state == SyncCall::State::Done || call->state == SyncCall::State::Abandoned; });
  // Taken out of the call, so that the exception is released by the caller
  // and not by whichever thread drops the call last.
  error = std::move(call->error);
  return call->state == SyncCall::State::Done;
}

void TApplication::RunCall(const std::shared_ptr<SyncCall>& call) {
  {
    std::lock_guard lock(mutex_);
    if (call->state != SyncCall::State::Pending) return;  // already run by CheckSynchronize, or abandoned
    call->state = SyncCall::State::Running;
    auto it = std::find(pending_.begin(), pending_.end(), call);
    if (it != pending_.end()) pending_.erase(it);
    serving_.push_back(call->caller);
  }
  std::exception_ptr error;
  try {
    call->fn();
  } catch (...) { error = std::current_exception(); }
  {
    std::lock_guard lock(mutex_);
    call->error = std::move(error);
    call->state = SyncCall::State::Done;
    serving_.erase(std::find(serving_.begin(), serving_.end(), call->caller));
  }
  cv_.notify_all();
}

bool TApplication::RunOnMain(std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<SyncCall>();
  call->fn = std::move(fn);
  std::exception_ptr error;
  if (!Enqueue(call) || !AwaitCall(call, error)) {
    fn = std::move(call->fn);  // never started on the main thread
    return false;
  }
  if (error) std::rethrow_exception(error);
  return true;
}

void TApplication::Synchronize(std::function<void()> fn) {
  EnsureLoop();
  if (!RunOnMain(fn)) throw EInvalidOperation(SNoMainLoop);
}

void TApplication::SynchronizeOrRun(std::function<void()> fn) {
  if (!RunOnMain(fn)) fn();
}

bool TApplication::CheckSynchronize() {
  if (!IsMainThread()) return false;
  size_t count;
  {
    std::lock_guard lock(mutex_);
    count = pending_.size();
  }
  bool ran = false;
  // Only the calls waiting now: a stream of new ones cannot keep us here.
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<SyncCall> call;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) break;
      call = pending_.front();
    }
    RunCall(call);
    ran = true;
  }
  return ran;
}

size_t TApplication::PendingCalls() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void TApplication::WaitServicingSync(const std::function<bool()>& done) {
  if (!IsMainThread()) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, done);
    return;
  }
  for (;;) {
    CheckSynchronize();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !pending_.empty() || done(); });
    if (done()) return;
  }
}

bool TApplication::ServingCallOf(std::thread::id caller) const {
  std::lock_guard lock(mutex_);
  return std::find(serving_.begin(), serving_.end(), caller) != serving_.end();
}

void TApplication::WakeWaiters() {
  // Taking the lock orders this wake-up after a waiter's check of its condition.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// ---------------------------------------------------------------- timers

uint32_t TApplication::SetTimer(uint32_t intervalMs, std::function<void()> fn, bool repeat) {
  if (!fn) throw EInvalidOperation("Timer without an event");
  EnsureLoop();
  auto timer = std::make_shared<TimerRec>(impl_->context);
  timer->fn = std::move(fn);
  timer->interval = std::chrono::milliseconds(std::max<uint32_t>(intervalMs, 1));
  timer->repeat = repeat;
  timer->timer.expires_after(timer->interval);
  {
    std::lock_guard lock(mutex_);
    do { ++lastTimerId_; } while (lastTimerId_ == 0 || timers_.count(lastTimerId_) != 0);
    timer->id = lastTimerId_;
    timers_[timer->id] = timer;
  }
  // Timer objects are used by the main thread only: from elsewhere the arming
  // is posted (the expiry was fixed above, so it does not move).
  if (InsideLoop()) ArmTimer(timer);
  else Queue([this, timer] { ArmTimer(timer); });
  return timer->id;
}

bool TApplication::KillTimer(uint32_t id) {
  std::shared_ptr<TimerRec> timer;
  {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    timer = it->second;
    timers_.erase(it);
  }
  timer->killed = true;  // checked before every call of the event
  if (InsideLoop()) timer->timer.cancel();
  else Queue([timer] { timer->timer.cancel(); });
  return true;
}

void TApplication::ArmTimer(const std::shared_ptr<TimerRec>& timer) {
  if (timer->killed) return;
  timer->timer.async_wait([this, timer](const asio::error_code& ec) {
    if (!ec) OnTimer(timer);
  });
}

void TApplication::OnTimer(const std::shared_ptr<TimerRec>& timer) {
  if (timer->killed) return;
  if (!timer->repeat) {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(timer->id);
    if (it != timers_.end() && it->second == timer) timers_.erase(it);
    timer->killed = true;
  }
  Guarded(timer->fn);
  if (timer->killed) return;
  // Missed periods are skipped rather than caught up.
  auto now = std::chrono::steady_clock::now();
  auto next = timer->timer.expiry() + timer->interval;
  if (next <= now) next = now + timer->interval;
  timer->timer.expires_at(next);
  ArmTimer(timer);
}

void TApplication::KillAllTimers() {
  std::map<uint32_t, std::shared_ptr<TimerRec>> timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timers_);
  }
  for (auto& [id, timer] : timers) {
    timer->killed = true;
    timer->timer.cancel();
  }
}

// ---------------------------------------------------------------- exceptions

void TApplication::HandleException(std::exception_ptr error) {
  if (!error) return;
  if (OnException) {
    try {
      OnException(error);
      return;
    } catch (...) {
      error = std::current_exception();  // show what the handler raised
    }
  }
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) { return; } catch (const Exception& e) {
    message = e.Message();
  } catch (const std::exception& e) { message = e.what(); } catch (...) {
    message = "Unknown exception";
  }
  // A failing message box must not take the loop down.
  Quietly([&] { ShowException(message); });
}

void TApplication::ShowException(const std::string& message) {
  std::string text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  MessageBox(text, Title(), MB_OK | MB_ICONERROR);
}

}  // namespace kv
