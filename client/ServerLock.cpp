/*
 * Takes, checks and releases a named lock through a request, and repeats the lock call from a
 * thread of its own while the lock is held. Enter stops the renewals of the lock before, asks for
 * the new one and only then starts the thread's next run; Leave stops renewing before it unlocks.
 * The thread's settings are shared under mutex_, which is released around calls to the request and
 * to OnFailLock. TKvAutoLock follows its request's lifetime by free notification.
 */
#include "client/ServerLock.h"

#include <chrono>

#include "client/RequestBase.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/CheckedCast.h"

namespace kv {

// ---- TServerLockThread ---------------------------------------------------------

TServerLockThread::TServerLockThread(TRequestBase* aRequest) : TThread(false), request_(aRequest) {}

void TServerLockThread::StartLock(const std::string& aName, int32_t aIntervalMs, int32_t aTimeout) {
  std::lock_guard lock(mutex_);
  lockName_ = aName;
  intervalMs_ = aIntervalMs;
  timeout_ = aTimeout;
  elapsed_ = 0;
  active_ = true;
  // A new number ends the thread's current 500 ms wait and marks a renewal still under way as
  // belonging to an older run.
  ++generation_;
  wake_.notify_all();
}

void TServerLockThread::StopLock() {
  std::lock_guard lock(mutex_);
  active_ = false;
  ++generation_;
  wake_.notify_all();
}

void TServerLockThread::StopThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    active_ = false;
    wake_.notify_all();
  }
  Terminate();
}

bool TServerLockThread::Renewing() const {
  std::lock_guard lock(mutex_);
  return active_;
}

TRequestBase* TServerLockThread::Request() const {
  std::lock_guard lock(mutex_);
  return request_;
}

void TServerLockThread::SetRequest(TRequestBase* aRequest) {
  std::lock_guard lock(mutex_);
  request_ = aRequest;
}

void TServerLockThread::Execute() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Idle until a lock is to be renewed.
    wake_.wait(lock, [&] { return stop_ || active_; });
    if (stop_ || Terminated() || intervalMs_ < 0 || !request_) return;
    // elapsed_ grows in steps of 500 and must exceed the interval: 15 seconds are 15000, so the
    // renewal comes at 15500, after 31 full waits.
    if (elapsed_ > intervalMs_) {
      elapsed_ = 0;
      // Copied while the mutex is held, because StartLock and SetRequest may change the members
      // during the unlocked call.
      TRequestBase* request = request_;
      const std::string name = lockName_;
      const int32_t timeout = timeout_;
      const uint64_t generation = generation_;
      lock.unlock();
      // A closed request skips this renewal; the next interval tries again.
      bool ok = true;
      try {
        if (request->GetConnected()) ok = request->LockServer(name, timeout);
      } catch (...) { ok = false; }
      lock.lock();
      // A Leave or Enter during the call has raised generation_, say from 4 to 5; the failure then
      // concerns an older run and must not stop the new one.
      if (!ok && generation == generation_ && !stop_) {
        active_ = false;  // no more renewals until the next Enter
        // The mutex is not recursive: a handler that calls StopLock or Renewing would deadlock if
        // it were still held.
        lock.unlock();
        if (OnFailLock) OnFailLock(this, name);
        lock.lock();
      }
      continue;
    }
    const uint64_t generation = generation_;
    wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_ || generation != generation_; });
    // A wait cut short by StartLock adds nothing, so the new run really begins at 0.
    if (generation == generation_) elapsed_ += 500;
  }
}

// ---- TServerLock ---------------------------------------------------------------

TServerLock::TServerLock(TPersistent* AOwner) : TKvServerProp(AOwner), request_(dynamic_cast<TRequestBase*>(AOwner)) {
  thread_ = TThread::Create<TServerLockThread>(request_);
}

TServerLock::~TServerLock() { Shutdown(); }

// May be called again: the second call finds no thread. An Enter afterwards still takes the lock
// but no longer renews it.
void TServerLock::Shutdown() {
  if (!thread_) return;
  thread_->StopThread();
  thread_->WaitFor();
  thread_.reset();
}

void TServerLock::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TServerLock>(Source);
  timeout_ = s->timeout_;
  interval_ = s->interval_;
  autoRepeat_ = s->autoRepeat_;
  lockName_ = s->lockName_;
}

bool TServerLock::Enter(const std::string& Name) {
  if (!Name.empty()) lockName_ = Name;
  if (thread_) thread_->StopLock();
  if (!request_) return false;
  const bool result = request_->LockServer(lockName_, timeout_);
  if (result && autoRepeat_ && timeout_ >= 0 && thread_) {
    if (!thread_->Request()) throw KvException("Request is not assigned");
    thread_->StartLock(lockName_, interval_ * 1000, timeout_);
  }
  return result;
}

bool TServerLock::Leave() {
  // Stopped before unlocking, or the thread could ask for the lock again after it was given back.
  if (autoRepeat_ && thread_) thread_->StopLock();
  if (!request_) return false;
  return request_->UnlockServer(lockName_, timeout_ * 2);
}

bool TServerLock::Locked() { return request_ && request_->CheckLockOwner(lockName_); }

void TServerLock::SetRequest(TRequestBase* Request) {
  request_ = Request;
  if (thread_) thread_->SetRequest(Request);
}

// ---- TKvAutoLock ---------------------------------------------------------------

TKvAutoLock::TKvAutoLock(TComponent* AOwner) : TComponent(AOwner), locker_(std::make_unique<TServerLock>(nullptr)) {}

TKvAutoLock::~TKvAutoLock() {
  // Must come before locker_ goes, since Request() reads through it.
  if (TRequestBase* request = Request()) request->RemoveFreeNotification(this);
  locker_.reset();
}

void TKvAutoLock::SetRequest(TRequestBase* Value) {
  if (ComponentState().Contains(csDestroying)) return;
  if (TRequestBase* old = Request(); old && old != Value) old->RemoveFreeNotification(this);
  locker_->SetRequest(Value);
  if (Value) Value->FreeNotification(this);
}

void TKvAutoLock::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The request is going away; the locker and its thread both drop the pointer.
  if (Operation == opRemove && AComponent == Request()) locker_->SetRequest(nullptr);
}

namespace {
[[maybe_unused]] const bool serverLockRegistered = [] {
  RegisterClass<TServerLock>("TServerLock", "TKvServerProp")
      .Bool("AutoRepeat", &TServerLock::AutoRepeat, &TServerLock::SetAutoRepeat, false)
      .Int("Timeout", &TServerLock::Timeout, &TServerLock::SetTimeout, 0)
      .String("LockName", &TServerLock::LockName, &TServerLock::SetLockName)
      .Int("Interval", &TServerLock::Interval, &TServerLock::SetInterval, 15)
      .String("LockID", &TServerLock::LockID, &TServerLock::SetLockID);
  RegisterClass<TKvAutoLock>("TKvAutoLock", "TComponent")
      .Component("Request", &TKvAutoLock::Request, &TKvAutoLock::SetRequest)
      .Persistent("Locker", &TKvAutoLock::Locker);
  return true;
}();
}  // namespace

}  // namespace kv
