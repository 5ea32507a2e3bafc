#pragma once
// Idle time-outs: a timer per user, or one daemon per server. The server has
// neither until an application (or the time-out unit) installs them; users
// then get no idle timer.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/rtl/Object.h"

namespace kv {

// The timer's callback; aDone set ends the timer, cleared lets it count again.
using TTimeOutEvent = std::function<void(TObject* Sender, bool& aDone)>;

class TTimeOutThread : public TObject {
public:
  // aStop False restarts the count; True finishes the timer.
  virtual void Reset(bool aStop) = 0;
  virtual void Stop() = 0;
  virtual void ResetTimeout(int32_t aSeconds) = 0;
  // The timer's loop has finished.
  virtual bool Ended() const = 0;
};

// Where a user obtains its timer.
class TTimeOutManager {
public:
  virtual ~TTimeOutManager() = default;
  // A started timer for aUser that calls aCallback after aSeconds of idleness.
  virtual std::shared_ptr<TTimeOutThread> RequestExternal(TObject* aUser, int32_t aSeconds,
                                                          TTimeOutEvent aCallback) = 0;
};

class TkvTimeoutDaemon : public TObject {
public:
  // The server opened or closed: the sweeping thread is set up anew.
  virtual void NotifyServer() = 0;
  virtual void StopDaemon() = 0;
};

}  // namespace kv
