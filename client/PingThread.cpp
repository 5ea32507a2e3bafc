#include "client/PingThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/KvThread.h"
#include "platform/app/Application.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

// Shared by the object and its thread, so that a thread that outlives the
// object (stopped from inside its own time-out call) still has its counters.
struct TkvIntervalPingThread::TState {
  std::mutex lock;
  std::condition_variable wake;
  uint32_t sincePong = 0;
  uint32_t interval = 0;
  THandler onPing;
  THandler onTimeout;
  uint32_t sincePing = 0;
  bool reset = false;
  bool finished = false;
  // Beyond the counters: the stop request, the end of the thread (after its
  // time-out call), and what the loop saw.
  bool stop = false;
  bool ended = false;
  bool timedOut = false;
  int32_t pings = 0;
  uint32_t tick = 500;
  TObject* sender = nullptr;
};

class TkvIntervalPingThread::TLoop : public TKVThread {
public:
  explicit TLoop(std::shared_ptr<TState> aState) : TKVThread(false), state_(std::move(aState)) {}
  std::string ClassName() const override { return "TkvPingThread"; }

protected:
  void Execute() override {
    TState& s = *state_;
    std::unique_lock lk(s.lock);
    s.sincePong = 0;
    s.sincePing = 0;
    s.reset = false;
    bool timedOut = false;
    while (!s.stop) {
      if (s.sincePong > 2 * s.interval) {
        timedOut = true;
        break;
      }
      bool pinged = false;
      if (s.sincePing > s.interval) {
        ++s.pings;
        TObject* sender = s.sender;
        lk.unlock();
        // A ping that could not go out is not retried; the pong time-out decides.
        Quietly([&] {
          if (s.onPing) s.onPing(sender);
        });
        lk.lock();
        pinged = true;
      }
      s.wake.wait_for(lk, std::chrono::milliseconds(s.tick), [&] { return s.stop; });
      if (s.stop) break;
      if (pinged || s.reset) {
        s.sincePing = s.tick;
        s.reset = false;
      } else {
        s.sincePing += s.tick;
      }
      s.sincePong += s.tick;
    }
    s.finished = true;
    s.timedOut = timedOut;
    const bool fire = timedOut && !s.stop;
    TObject* sender = s.sender;
    lk.unlock();
    if (fire && s.onTimeout) {
      try {
        Application().SynchronizeOrRun([&s, sender] { s.onTimeout(sender); });
      } catch (...) { Application().HandleException(std::current_exception()); }
    }
    lk.lock();
    s.ended = true;
    lk.unlock();
    s.wake.notify_all();
  }
  void TerminatedSet() override {
    {
      std::lock_guard lk(state_->lock);
      state_->stop = true;
    }
    state_->wake.notify_all();
  }

private:
  std::shared_ptr<TState> state_;
};

TkvIntervalPingThread::TkvIntervalPingThread(THandler OnPing, THandler OnTimeout, uint32_t IntervalMs, uint32_t TickMs)
    : state_(std::make_shared<TState>()) {
  state_->onPing = std::move(OnPing);
  state_->onTimeout = std::move(OnTimeout);
  state_->interval = std::min<uint32_t>(IntervalMs, 0x7FFFFFFFu);
  state_->tick = std::max<uint32_t>(TickMs, 1);
  state_->sender = this;
  thread_ = TKVThread::Create<TLoop>(state_);
}

TkvIntervalPingThread::~TkvIntervalPingThread() {
  Stop(500);
  {
    std::lock_guard lk(state_->lock);
    state_->sender = nullptr;
  }
  // Dropping the owner's handle joins a thread that still runs, unless this
  // is the thread itself or its time-out call: it then ends by itself.
  thread_.reset();
}

void TkvIntervalPingThread::NotifyPong() {
  std::lock_guard lk(state_->lock);
  if (!state_->finished) state_->sincePong = 0;
}

void TkvIntervalPingThread::ResetPing() {
  std::lock_guard lk(state_->lock);
  if (!state_->finished) state_->reset = true;
}

void TkvIntervalPingThread::Stop(int32_t aWaitMs) {
  TState& s = *state_;
  {
    std::lock_guard lk(s.lock);
    s.stop = true;
  }
  s.wake.notify_all();
  if (!thread_) return;
  const std::thread::id id = thread_->ThreadID();
  if (id == std::this_thread::get_id() || Application().ServingCallOf(id)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(aWaitMs, 0));
  std::unique_lock lk(s.lock);
  if (Application().IsMainThread() && Application().Running()) {
    // The thread may wait for the main thread (its time-out call): keep
    // serving such calls while waiting.
    while (!s.ended && std::chrono::steady_clock::now() < deadline) {
      lk.unlock();
      Application().CheckSynchronize();
      lk.lock();
      s.wake.wait_for(lk, std::chrono::milliseconds(2), [&] { return s.ended; });
    }
  } else {
    s.wake.wait_until(lk, deadline, [&] { return s.ended; });
  }
}

void TkvIntervalPingThread::DoPingTimeout() {
  if (state_->onTimeout) state_->onTimeout(this);
}

uint32_t TkvIntervalPingThread::IntervalMs() const { return state_->interval; }

bool TkvIntervalPingThread::Finished() const {
  std::lock_guard lk(state_->lock);
  return state_->finished;
}

bool TkvIntervalPingThread::TimedOutFlag() const {
  std::lock_guard lk(state_->lock);
  return state_->timedOut;
}

int32_t TkvIntervalPingThread::PingCount() const {
  std::lock_guard lk(state_->lock);
  return state_->pings;
}

std::unique_ptr<TkvPingThread> DefaultPingThreadFactory(TSocketRequest* aRequest) {
  const int64_t ms = static_cast<int64_t>(aRequest->PingInterval()) * 1000;
  return std::make_unique<TkvIntervalPingThread>([aRequest](TObject* Sender) { aRequest->ExecPing(Sender); },
                                                 [aRequest](TObject* Sender) { aRequest->PingTimeOut(Sender); },
                                                 static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, 0x7FFFFFFF)));
}

}  // namespace kv
