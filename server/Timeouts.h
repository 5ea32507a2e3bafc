#pragma once
// Idle time-outs: a timer per user, or one daemon per server that sweeps the
// user list. The server creates its daemon and hands out timers from the
// process's time-out manager; an application or a test may install others
// (every operation is virtual).
//
// Threads never outlive what they use: a timer's thread is joined when its
// owner lets it go (the user, before it is freed), the daemon's thread when
// the daemon stops. Both wait on a condition between their checks, so a stop
// is seen at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/rtl/Object.h"

namespace kv {

class TkvUser;
class TKavlonBase;

// The timer's callback; aDone set ends the timer, cleared lets it count again.
using TTimeOutEvent = std::function<void(TObject* Sender, bool& aDone)>;

// A user's idle timer. Every 500 ms it looks at the monotonic time since the
// last reset; once that reaches the time-out, and the user is neither busy
// nor stopping, it calls the callback on its own thread. A busy user makes it
// count again from then.
class TTimeOutThread : public TObject {
public:
  // A timer for aUser with a time-out of aSeconds; Start runs it.
  TTimeOutThread(TkvUser* aUser, int32_t aSeconds, TTimeOutEvent aCallback);
  // Stops the timer and joins its thread (unless called on that thread).
  ~TTimeOutThread() override;
  std::string ClassName() const override { return "TTimeOutThread"; }

  void Start();
  // aStop False restarts the count; True finishes the timer.
  virtual void Reset(bool aStop);
  virtual void Stop();
  // A new limit; the running count goes on against it.
  virtual void ResetTimeout(int32_t aSeconds);
  // The timer's loop has finished (a timer never started counts as ended).
  virtual bool Ended() const;
  // Stops the timer and waits until its thread has left (not on that thread).
  virtual void WaitFor();
  // Runs aMethod on the main thread through this timer's thread.
  void Sync(std::function<void()> aMethod);
  // The limit in milliseconds.
  int32_t TimeOut() const;

protected:
  // For stand-ins: no user, no thread.
  TTimeOutThread() = default;

private:
  class TTimerThread;
  std::shared_ptr<TTimerThread> thread_;  // the owner's handle
};

// Where a user obtains its timer.
class TTimeOutManager {
public:
  virtual ~TTimeOutManager() = default;
  // A started timer for aUser (which must be a TkvUser: EInvalidCast
  // otherwise) that calls aCallback after aSeconds of idleness.
  virtual std::shared_ptr<TTimeOutThread> RequestExternal(TObject* aUser, int32_t aSeconds, TTimeOutEvent aCallback);
  // The process's manager, which servers use unless told otherwise.
  static TTimeOutManager& Default();
};

// The idle-time-out daemon of a server (option soDaemonTimeout): a thread
// that, while enabled, sweeps the user list every 0.7 × IdleTimeout seconds
// and disconnects users idle for IdleTimeout seconds that are not busy.
class TkvTimeoutDaemon : public TObject {
public:
  explicit TkvTimeoutDaemon(TKavlonBase* aServer);
  // Stops and joins the thread.
  ~TkvTimeoutDaemon() override;
  std::string ClassName() const override { return "TkvTimeoutDaemon"; }

  // The server opened or closed: the sweeping thread is set up anew, enabled
  // only while the server listens in daemon mode.
  virtual void NotifyServer();
  // Disables the thread and joins it (on the thread itself it only ends it).
  virtual void StopDaemon();
  // One sweep.
  virtual void Execute();

  // A thread exists / it is enabled (sweeping).
  bool Running();
  bool Enabled();
  // Seconds between sweeps.
  double CheckInterval();

protected:
  // For stand-ins: no server.
  TkvTimeoutDaemon() = default;

private:
  class TDaemonThread;
  TKavlonBase* server_ = nullptr;
  std::mutex mx_;
  std::shared_ptr<TDaemonThread> thread_;  // the owner's handle
  double interval_ = 0;
};

}  // namespace kv
