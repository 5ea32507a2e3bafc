/*
 * Ends idle periods in two independent ways, each on a thread of its own. A per-user timer checks
 * twice a second whether its period has passed and then runs a callback, unless the user is busy.
 * The daemon instead sweeps the server's whole user list at intervals and disconnects idle users
 * whose time is up. In both, the outer object owns the thread object, a mutex guards the times and
 * flags, and a condition variable cuts waits short on shutdown. The owner must therefore stop its
 * thread before it goes away itself.
 */
#include "server/Timeouts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "core/KvThread.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/User.h"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;
// The timer looks at its deadline only at these steps, so the callback can come up to about half a
// second after the period has ended.
constexpr auto kStep = std::chrono::milliseconds(500);
// The longest the daemon waits before it looks again at whether it is enabled and due.
constexpr auto kDaemonStep = std::chrono::milliseconds(1000);

}  // namespace

// ---- per-user timer ------------------------------------------------------------

class TTimeOutThread::TTimerThread : public TKVThread {
public:
  // The weak reference is empty when the user is not managed by a shared_ptr. shared_ remembers
  // this, so that a failed lock() later can be told apart from a user that has been released.
  TTimerThread(TObject* aSender, TkvUser* aUser, int32_t aSeconds, TTimeOutEvent aCallback)
      : TKVThread(true),
        sender_(aSender),
        user_(aUser),
        owner_(aUser->weak_from_this()),
        shared_(!owner_.expired()),
        callback_(std::move(aCallback)) {
    // Widened to 64 bits before multiplying: 3,000,000 seconds are 3,000,000,000 ms, more than an
    // int32_t holds.
    timeout_ = std::chrono::milliseconds(static_cast<int64_t>(aSeconds) * 1000);
    last_ = Clock::now();
  }
  std::string ClassName() const override { return "TTimeOutThread"; }

  void Restart() {
    std::lock_guard lock(mx_);
    last_ = Clock::now();
  }
  void Finish() {
    {
      std::lock_guard lock(mx_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The start of the period is left alone. If 20 seconds have passed and the timeout drops from 60
  // to 10, the timer is due at its next check.
  void SetTimeout(int32_t aSeconds) {
    std::lock_guard lock(mx_);
    timeout_ = std::chrono::milliseconds(static_cast<int64_t>(aSeconds) * 1000);
  }
  int32_t TimeoutMs() {
    std::lock_guard lock(mx_);
    return static_cast<int32_t>(timeout_.count());
  }
  bool Ended() const { return ended_.load(); }

protected:
  void TerminatedSet() override {
    {
      std::lock_guard lock(mx_);
      quit_ = true;
    }
    cv_.notify_all();
  }

  void Execute() override {
    Quietly([&] { Loop(); });
    ended_.store(true);
  }

private:
  // Whether the thread must leave. Checked before every use of the user: a
  // user freed on this thread (inside the callback) ends the thread first.
  bool Leaving() {
    std::lock_guard lock(mx_);
    return done_ || quit_;
  }

  void Loop() {
    // The period counts from when the loop begins, not from construction, so a delay before Start
    // costs the user nothing.
    Restart();
    // Checks follow a fixed grid, with next advanced by kStep each round, so the time spent in a
    // check does not add up as drift.
    auto next = Clock::now() + kStep;
    for (;;) {
      if (Leaving() || user_->GetStop()) return;
      bool due = false;
      {
        std::lock_guard lock(mx_);
        // Without a callback the timer is never due and just waits to be ended. A busy user gets a
        // whole new period: with 30 seconds, one found busy at second 30 is not due again before
        // second 60.
        due = callback_ && Clock::now() - last_ >= timeout_;
      }
      if (due) {
        if (!user_->Busy() && !user_->GetStop()) {
          {
            // The last point at which Finish or termination can still prevent the callback;
            // whichever takes the lock first wins.
            std::lock_guard lock(mx_);
            if (done_ || quit_) return;
            done_ = true;
          }
          bool done = true;
          {
            // The user stays while its callback runs; should this be the
            // last reference, the user goes here and ends this thread.
            std::shared_ptr<TkvUser> hold = owner_.lock();
            // For a shared user, a failed lock means that its last reference is already gone, so
            // the callback must not run. A user that is not shared has no reference to hold and
            // goes on.
            if (shared_ && !hold) return;
            Quietly([&] { callback_(sender_, done); });
          }
          std::lock_guard lock(mx_);
          if (quit_) return;
          // The callback receives done as true; leaving it so ends the timer, while clearing it
          // starts another full period.
          if (done) {
            done_ = true;
            return;
          }
          done_ = false;
        }
        Restart();  // busy, or the callback wants another round
      }
      std::unique_lock lock(mx_);
      // Only the two flags end this wait early. Restart and SetTimeout do not signal; their new
      // values are picked up at the next check.
      cv_.wait_until(lock, next, [this] { return done_ || quit_; });
      if (done_ || quit_) return;
      next += kStep;
    }
  }

  TObject* const sender_;
  TkvUser* const user_;
  const std::weak_ptr<TkvUser> owner_;
  const bool shared_;  // the user is reference-counted
  const TTimeOutEvent callback_;
  std::mutex mx_;
  std::condition_variable cv_;
  Clock::time_point last_;
  std::chrono::milliseconds timeout_{0};
  bool done_ = false;
  bool quit_ = false;
  std::atomic<bool> ended_{false};
};

TTimeOutThread::TTimeOutThread(TkvUser* aUser, int32_t aSeconds, TTimeOutEvent aCallback)
    : thread_(TKVThread::Create<TTimerThread>(this, aUser, aSeconds, std::move(aCallback))) {}

TTimeOutThread::~TTimeOutThread() {
  if (!thread_) return;
  thread_->Finish();
  // Dropping the owner's handle terminates, wakes and joins the thread (on
  // the thread itself it only terminates it).
  thread_.reset();
}

void TTimeOutThread::Start() {
  // Starts it once; later calls only grant a wake-up it never waits for.
  if (thread_) thread_->Resume();
}

// Restarting only moves the start of the period; it does not revive a timer whose loop has
// returned.
void TTimeOutThread::Reset(bool aStop) {
  if (!thread_) return;
  if (aStop) thread_->Finish();
  else thread_->Restart();
}

void TTimeOutThread::Stop() {
  if (thread_ && !thread_->Terminated()) thread_->Finish();
}

void TTimeOutThread::ResetTimeout(int32_t aSeconds) {
  if (thread_) thread_->SetTimeout(aSeconds);
}

// A timer that was never started has no thread id and counts as ended.
bool TTimeOutThread::Ended() const { return !thread_ || thread_->ThreadID() == std::thread::id() || thread_->Ended(); }

void TTimeOutThread::WaitFor() {
  if (!thread_) return;
  thread_->Finish();
  // Joining is skipped for a thread that never started and for a call from the timer's own
  // callback, which would otherwise wait for itself.
  if (thread_->ThreadID() != std::thread::id() && thread_->ThreadID() != std::this_thread::get_id()) thread_->WaitFor();
}

void TTimeOutThread::Sync(std::function<void()> aMethod) {
  if (thread_) thread_->SyncMethod(std::move(aMethod));
}

// In milliseconds, although the timeout is set in seconds: 30 comes back as 30000.
int32_t TTimeOutThread::TimeOut() const { return thread_ ? thread_->TimeoutMs() : 0; }

// The manager keeps no reference, so the returned pointer is what keeps the timer alive; dropping
// the last copy ends it.
std::shared_ptr<TTimeOutThread> TTimeOutManager::RequestExternal(TObject* aUser, int32_t aSeconds,
                                                                 TTimeOutEvent aCallback) {
  auto* user = CheckedCast<TkvUser>(aUser);
  auto timer = std::make_shared<TTimeOutThread>(user, aSeconds, std::move(aCallback));
  timer->Start();
  return timer;
}

TTimeOutManager& TTimeOutManager::Default() {
  static TTimeOutManager manager;
  return manager;
}

// ---- daemon ------------------------------------------------------------------------

class TkvTimeoutDaemon::TDaemonThread : public TThread {
public:
  explicit TDaemonThread(TkvTimeoutDaemon* aDaemon, double aInterval)
      : TThread(false),
        daemon_(aDaemon),
        interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(aInterval))) {}
  std::string ClassName() const override { return "TkvTimeoutDaemonThread"; }

  void Restart() {
    {
      std::lock_guard lock(mx_);
      next_ = Clock::now() + interval_;
      enabled_ = true;
    }
    cv_.notify_all();
  }
  void Disable() {
    std::lock_guard lock(mx_);
    enabled_ = false;
  }
  bool Enabled() {
    std::lock_guard lock(mx_);
    return enabled_;
  }

protected:
  void TerminatedSet() override {
    {
      std::lock_guard lock(mx_);
      quit_ = true;
    }
    cv_.notify_all();
  }

  void Execute() override {
    std::unique_lock lock(mx_);
    next_ = Clock::now() + interval_;
    while (!quit_) {
      if (enabled_ && Clock::now() >= next_) {
        // The sweep runs unlocked, so Restart, Disable and termination are not held up by it. The
        // next one is timed from its end, which leaves at least a full interval between sweeps
        // however long one takes.
        lock.unlock();
        daemon_->Execute();
        lock.lock();
        next_ = Clock::now() + interval_;
        continue;
      }
      // The predicate looks only at quit_, so the signal from Restart does not end the wait;
      // enabling takes effect at the next step.
      cv_.wait_for(lock, kDaemonStep, [this] { return quit_; });
    }
  }

private:
  TkvTimeoutDaemon* const daemon_;
  const Clock::duration interval_;
  std::mutex mx_;
  std::condition_variable cv_;
  Clock::time_point next_;
  bool enabled_ = false;
  bool quit_ = false;
};

TkvTimeoutDaemon::TkvTimeoutDaemon(TKavlonBase* aServer) : server_(aServer) {}

TkvTimeoutDaemon::~TkvTimeoutDaemon() {
  // The thread calls back through a plain pointer to this object, so it has to be gone before the
  // members are.
  Quietly([&] { StopDaemon(); });
}

void TkvTimeoutDaemon::NotifyServer() {
  StopDaemon();
  if (!server_) return;
  // Sweeping at 70 percent of the idle timeout: a timeout of 100 gives an interval of 70 seconds.
  const double interval = server_->ConnectProp()->IdleTimeout() * 0.7;
  std::shared_ptr<TDaemonThread> thread = TThread::Create<TDaemonThread>(this, interval);
  // Otherwise the thread still runs but stays disabled, so Running() can be true while Enabled()
  // is false.
  if (server_->State() == ssListening && server_->IsDaemonThreadTimeout()) thread->Restart();
  std::lock_guard lock(mx_);
  interval_ = interval;
  thread_ = std::move(thread);
}

void TkvTimeoutDaemon::StopDaemon() {
  std::shared_ptr<TDaemonThread> thread;
  {
    std::lock_guard lock(mx_);
    // Moved out under the lock but released outside it: the release waits for the thread, and a
    // sweep that asked for Running() or CheckInterval() would need mx_ to finish. A second caller
    // finds nullptr and returns.
    thread = std::move(thread_);
  }
  if (!thread) return;
  thread->Disable();
  // Dropping the owner's handle terminates, wakes and joins the thread, so
  // no sweep is left walking the user list (on the thread itself it only
  // terminates it).
  thread.reset();
}

void TkvTimeoutDaemon::Execute() {
  if (!server_) return;
  Quietly([&] {
    // An idle timeout of 0 makes the sweep do nothing.
    if (server_->ConnectProp()->IdleTimeout() == 0) return;
    // The users are held while they are checked, and disconnected outside
    // the list lock: a user's close handling takes that lock on other threads.
    TkvUserList users;
    server_->GetUnlockedUserList(users);
    for (const auto& user : users) {
      Quietly([&] {
        if (user && !user->Busy() && server_->IsUserTimeout(user.get())) user->Disconnect();
      });
    }
  });
}

bool TkvTimeoutDaemon::Running() {
  std::lock_guard lock(mx_);
  return thread_ != nullptr;
}

bool TkvTimeoutDaemon::Enabled() {
  std::lock_guard lock(mx_);
  return thread_ && thread_->Enabled();
}

// The interval last set by NotifyServer; StopDaemon does not clear it.
double TkvTimeoutDaemon::CheckInterval() {
  std::lock_guard lock(mx_);
  return interval_;
}

}  // namespace kv
