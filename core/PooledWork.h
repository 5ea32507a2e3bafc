#pragma once
// The pool: a fixed number of worker threads sharing one queue. A call goes
// straight to an idle worker when nothing is queued, otherwise to the end of
// the queue, so calls start in the order they were handed over. A collector
// replaces workers stuck in one call for longer than the dead age.
//
// Stopped and replaced workers finish the call they run and end; the pool
// keeps their handles and joins them all when it is destroyed (never on one
// of them), so nothing they use goes before they do.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KvThread.h"
#include "core/ThreadedWork.h"

namespace kv {

// Milliseconds of a monotonic clock; the pool's time source (GetTickCount64
// unless a test puts in its own).
using TTickClock = std::function<uint64_t()>;

namespace detail {
struct PoolState;
}

class TWorkInPool : public TKVThread {
public:
  explicit TWorkInPool(std::shared_ptr<detail::PoolState> aPool);
  // Waiting for a call.
  bool Idle() const;
  // A unit is running.
  bool Busy() const;
  // Clock time the running unit started, 0 while none runs.
  uint64_t StartTime() const;
  // Told to end after its unit (stopped or replaced).
  bool TerminateFlag() const;
  std::string ClassName() const override { return "TWorkInPool"; }

protected:
  void Execute() override;

private:
  friend struct detail::PoolState;
  friend class TPooledWork;
  // All guarded by the pool's lock.
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<TWorkUnit> unit_;
  bool terminate_ = false;
  uint64_t startTime_ = 0;
  bool busy_ = false;
  bool idle_ = true;
};

// The dead-thread collector: every check interval it has the pool replace
// workers that are stuck. Not a library worker (OnCreateKvThread skips it).
class TThreadPoolGC : public TThread {
public:
  explicit TThreadPoolGC(std::shared_ptr<detail::PoolState> aPool);
  // Clears its pool reference and wakes it, so that it ends now.
  void Detach();
  std::string ClassName() const override { return "TThreadPoolGC"; }

protected:
  void Execute() override;
  void TerminatedSet() override;

private:
  std::mutex gcMutex_;
  std::condition_variable gcWake_;
  std::shared_ptr<detail::PoolState> pool_;
  uint64_t nextCheck_ = 0;  // the first check: one interval after creation
};

class TPooledWork : public TThreadedWork {
public:
  TPooledWork();
  // Stops an active pool, then joins every worker it ever had.
  ~TPooledWork() override;

  // Creates MaxThreads idle workers and, with both the check interval and the
  // dead age above 0, the collector. Does nothing on an active pool.
  void Start();
  // Active pool only: ends the collector, tells every worker to end (idle
  // ones at once, busy ones after their call), empties the worker list and
  // the queue. Does not wait for busy workers.
  void Stop() override;
  bool Active() const;
  void SetActive(bool Value);
  int32_t MaxThreads() const;
  // Stored only while the pool is not active.
  void SetMaxThreads(int32_t Value);
  // 0 when not active, else the number of idle workers.
  int32_t GetIdleCount() const;
  int32_t QueueCount() const;
  // Drops every queued unit (freeing the data of auto-free ones).
  void ClearQueue();
  // Drops the queued calls of aOwner, from the end of the queue to its start;
  // running calls go on.
  void RemoveOwner(const void* aOwner) override;
  // Replaces, at the same place in the list, every worker busy with one call
  // since more than aSeconds; the old one ends after that call.
  void CheckDeadThread(uint32_t aSeconds);
  // Refused (auto-free data freed) by a pool that is not active or stopping.
  void AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                  bool aAutoFree) override;
  // The same; the worker runs the method on the main thread.
  void AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                      bool aAutoFree) override;

  // Tuning values, in seconds; set before Start.
  uint32_t CheckInterval() const;
  void SetCheckInterval(uint32_t Value);
  uint32_t DeadAge() const;
  void SetDeadAge(uint32_t Value);
  // The clock of start times and of the collector, and the collector's pause
  // between two looks at it (1000 ms); set before Start. Tests shorten them.
  void SetClock(TTickClock aClock);
  void SetCollectorTick(uint32_t aMilliseconds);

  // The workers in list order (references that keep them, not owners).
  std::vector<std::shared_ptr<TWorkInPool>> Workers() const;
  bool HasCollector() const;

  std::string ClassName() const override { return "TPooledWork"; }

private:
  void AllocateWork(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData, bool aAutoFree,
                    bool aSync);

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace kv
