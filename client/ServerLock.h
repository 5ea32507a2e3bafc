#pragma once
// Named server locks on the client: TServerLock wraps a request's lock
// operations (LOCK, UNLOCK, CHKLOCK) and can keep a held lock alive by
// sending it again every Interval seconds from its own thread,
// TServerLockThread. Every request owns one (its LockID also goes into the
// login); TKvAutoLock pairs a request with a lock of its own.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/KvBase.h"
#include "platform/app/Threads.h"
#include "platform/classes/Component.h"

namespace kv {

class TRequestBase;
class TServerLockThread;

// Fired on the lock thread when the server refused a renewal; the lock is
// then no longer renewed.
using TOnFailLock = std::function<void(TObject* Sender, const std::string& aLockName)>;

class TServerLockThread : public TThread {
public:
  explicit TServerLockThread(TRequestBase* aRequest);
  std::string ClassName() const override { return "TServerLockThread"; }

  // Renews aName every aIntervalMs (checked every 500 ms) with aTimeout.
  void StartLock(const std::string& aName, int32_t aIntervalMs, int32_t aTimeout);
  // Stops renewing.
  void StopLock();
  // Ends the thread; a renewal under way finishes first.
  void StopThread();
  bool Renewing() const;

  TRequestBase* Request() const;
  void SetRequest(TRequestBase* aRequest);

  TOnFailLock OnFailLock;

protected:
  void Execute() override;

private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  TRequestBase* request_;
  std::string lockName_;
  int32_t intervalMs_ = 0;
  int32_t timeout_ = 0;
  int32_t elapsed_ = 0;
  bool active_ = false;
  bool stop_ = false;
  uint64_t generation_ = 0;  // each start and stop, so a late failure of an older run is not reported
};

class TServerLock : public TKvServerProp {
public:
  // AOwner: the request that owns the lock (or a TKvAutoLock, which sets
  // the request later).
  explicit TServerLock(TPersistent* AOwner);
  // Ends the renewing thread.
  ~TServerLock() override;

  // Copies Timeout, Interval, AutoRepeat and LockName (not LockID);
  // EInvalidCast for another class.
  void Assign(TPersistent* Source) override;

  // Takes the lock (Name, when not empty, becomes LockName); with AutoRepeat
  // and a Timeout of 0 or more it is renewed until Leave. KvException
  // "Request is not assigned" when it would renew without a request.
  bool Enter(const std::string& Name = std::string());
  // Stops renewing and gives the lock back.
  bool Leave();
  // This client holds LockName.
  bool Locked();
  void SetRequest(TRequestBase* Request);
  TRequestBase* Request() const { return request_; }
  TServerLockThread* LockThread() const { return thread_.get(); }
  // Stops renewing for good and waits for a renewal under way (the owning
  // request calls it before it goes).
  void Shutdown();

  bool AutoRepeat() const { return autoRepeat_; }
  void SetAutoRepeat(bool Value) { autoRepeat_ = Value; }
  // Seconds; sent as LOCKTIME (ms) when above 0.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t Value) { timeout_ = Value; }
  const std::string& LockName() const { return lockName_; }
  void SetLockName(const std::string& Value) { lockName_ = Value; }
  // Seconds between renewals.
  int32_t Interval() const { return interval_; }
  void SetInterval(int32_t Value) { interval_ = Value; }
  // Sent as LOCKID at login when not empty.
  const std::string& LockID() const { return lockID_; }
  void SetLockID(const std::string& Value) { lockID_ = Value; }

private:
  TRequestBase* request_ = nullptr;
  std::shared_ptr<TServerLockThread> thread_;
  bool autoRepeat_ = false;
  int32_t timeout_ = 0;
  std::string lockName_;
  int32_t interval_ = 15;
  std::string lockID_;
};

class TKvAutoLock : public TComponent {
public:
  explicit TKvAutoLock(TComponent* AOwner);
  ~TKvAutoLock() override;
  std::string ClassName() const override { return "TKvAutoLock"; }

  TRequestBase* Request() const { return locker_->Request(); }
  void SetRequest(TRequestBase* Value);
  TServerLock* Locker() const { return locker_.get(); }
  // Copies the given lock's values.
  void SetLocker(TServerLock* Value) { locker_->Assign(Value); }

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  std::unique_ptr<TServerLock> locker_;
};

}  // namespace kv
