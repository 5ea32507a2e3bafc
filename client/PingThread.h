#pragma once
// The ping thread of a socket request: every tick (500 ms) it checks how long
// ago the last ping went out and the last pong came in; it pings once the
// interval has passed and gives up (the time-out handler, on the main thread)
// when no pong came for more than twice the interval.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/Request.h"

namespace kv {

class TkvIntervalPingThread : public TkvPingThread {
public:
  // Both handlers get this object as Sender. The thread starts at once.
  using THandler = std::function<void(TObject* Sender)>;
  TkvIntervalPingThread(THandler OnPing, THandler OnTimeout, uint32_t IntervalMs, uint32_t TickMs = 500);
  // Stops the thread (waiting up to 500 ms) and lets it go; a thread that is
  // still running then is waited for, except on itself or inside its own
  // time-out call, where it ends by itself.
  ~TkvIntervalPingThread() override;

  // A pong came: the time since the last pong restarts.
  void NotifyPong() override;
  // Postpones the next ping (the pong time-out keeps counting).
  void ResetPing() override;
  // Asks the thread to end and waits up to aWaitMs for it; returns at once on
  // the thread itself and inside its own time-out call.
  void Stop(int32_t aWaitMs) override;
  // Fires the time-out handler with this object as Sender.
  void DoPingTimeout();

  uint32_t IntervalMs() const;
  // The loop has ended.
  bool Finished() const;
  // The loop ended because no pong came.
  bool TimedOutFlag() const;
  // Pings sent so far.
  int32_t PingCount() const;

  std::string ClassName() const override { return "TkvPingThread"; }

private:
  struct TState;
  class TLoop;
  std::shared_ptr<TState> state_;
  std::shared_ptr<TLoop> thread_;
};

// The default ping thread of a request: pings through ExecPing, times out
// through PingTimeOut, every PingInterval seconds.
std::unique_ptr<TkvPingThread> DefaultPingThreadFactory(TSocketRequest* aRequest);

}  // namespace kv
