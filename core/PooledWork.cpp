/*
 * Runs queued calls on a set of worker threads that share one PoolState with the pool object and a
 * collector thread. AllocateWork hands a unit to an idle worker or queues it; the worker runs it
 * off the lock, looks for more and parks when there is none. The collector periodically has
 * CheckDead replace workers whose call has run too long. The queue, the worker flags and the
 * settings are guarded by the state's lock, while gcMutex_ guards the collector's link to the
 * state. Start creates the workers and Stop retires them without waiting for running calls.
 */
#include "core/PooledWork.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/app/CriticalSections.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace detail {

// Held by shared_ptr, so a worker that outlives the pool object still has a valid lock and queue.
// The state holds the workers and they hold the state; ~TPooledWork breaks this cycle by taking
// the worker lists out.
struct PoolState {
  // Re-entrant like every critical section: the creation hook runs under it.
  mutable TCriticalSection lock;
  std::deque<std::unique_ptr<TWorkUnit>> queue;
  int32_t maxThreads = 0;
  std::vector<std::shared_ptr<TWorkInPool>> workers;  // owner handles, list order
  // Stopped and replaced workers: they end by themselves after their call
  // and are joined when the pool goes (or dropped earlier once they ended).
  std::vector<std::shared_ptr<TThread>> retired;
  bool stopping = false;
  bool active = false;
  // If this or checkInterval is 0, Start creates no collector.
  uint32_t deadAge = 0;        // seconds
  uint32_t checkInterval = 0;  // seconds
  TTickClock clock = [] { return GetTickCount64(); };
  uint32_t collectorTick = 1000;  // ms
  std::shared_ptr<TThreadPoolGC> collector;

  static std::shared_ptr<TWorkInPool> NewWorker(const std::shared_ptr<PoolState>& aPool) {
    return TKVThread::Create<TWorkInPool>(aPool);
  }

  // The caller holds the lock: the unit becomes the worker's and it is woken
  // (started, the first time).
  static void Hand(TWorkInPool& aWorker, std::unique_ptr<TWorkUnit> aUnit) {
    aWorker.unit_ = std::move(aUnit);
    // Cleared here and not left to the worker: until it wakes, a second AllocateWork would still
    // see it idle and overwrite unit_.
    aWorker.idle_ = false;
    aWorker.Resume();
  }

  // The caller holds the lock: takes out the retired workers that ended or
  // never started (nothing starts a retired worker), so that their handles
  // can be dropped (a quick join at most) off the lock.
  std::vector<std::shared_ptr<TThread>> TakeEnded() {
    // Running workers are kept at the front and the rest gather behind done: running, ended,
    // running becomes running, running, ended, and only the last is taken out.
    auto done = std::stable_partition(retired.begin(), retired.end(), [](const std::shared_ptr<TThread>& t) {
      return !t->Finished() && t->ThreadID() != std::thread::id();
    });
    std::vector<std::shared_ptr<TThread>> ended(std::make_move_iterator(done), std::make_move_iterator(retired.end()));
    retired.erase(done, retired.end());
    return ended;
  }

  static void CheckDead(const std::shared_ptr<PoolState>& aPool, uint32_t aSeconds) {
    PoolState& s = *aPool;
    std::vector<std::shared_ptr<TThread>> ended;
    {
      std::lock_guard guard(s.lock);
      // Signed on purpose of the subtraction: with the clock at 5000 ms and an age of 10 s the
      // limit is -5000 and no worker qualifies, while unsigned arithmetic would wrap to a huge
      // limit and replace every busy worker.
      const int64_t limit = static_cast<int64_t>(s.clock()) - static_cast<int64_t>(aSeconds) * 1000;
      for (auto& worker : s.workers) {
        // Go on with the next worker.
        Quietly([&] {
          if (!worker->busy_ || static_cast<int64_t>(worker->startTime_) >= limit) return;
          // Built before the old worker is touched, so if this throws, the old one keeps its slot
          // and flags.
          std::shared_ptr<TWorkInPool> fresh = NewWorker(aPool);
          worker->terminate_ = true;
          worker->Terminate();
          s.retired.push_back(std::move(worker));
          worker = std::move(fresh);
          // A call already queued would otherwise wait for another worker.
          if (!s.queue.empty()) {
            std::unique_ptr<TWorkUnit> unit = std::move(s.queue.front());
            s.queue.pop_front();
            Hand(*worker, std::move(unit));
          }
        });
      }
      ended = s.TakeEnded();
    }
  }
};

}  // namespace detail

using detail::PoolState;

// ---------------------------------------------------------------- TWorkInPool

TWorkInPool::TWorkInPool(std::shared_ptr<PoolState> aPool) : TKVThread(true), pool_(std::move(aPool)) {}

bool TWorkInPool::Idle() const {
  std::lock_guard guard(pool_->lock);
  return idle_;
}

bool TWorkInPool::Busy() const {
  std::lock_guard guard(pool_->lock);
  return busy_;
}

uint64_t TWorkInPool::StartTime() const {
  std::lock_guard guard(pool_->lock);
  return startTime_;
}

bool TWorkInPool::TerminateFlag() const {
  std::lock_guard guard(pool_->lock);
  return terminate_;
}

void TWorkInPool::Execute() {
  PoolState& pool = *pool_;
  std::unique_ptr<TWorkUnit> unit;
  for (;;) {
    {
      std::lock_guard guard(pool.lock);
      // Tested before unit_, so a unit handed over but not yet taken is not run once the worker is
      // told to end, just as Stop drops the queued ones.
      if (terminate_ || Terminated()) break;
      // The handed unit goes first because it is older than anything queued: it was given out
      // while the queue was empty or was taken from its front.
      if (unit_) {
        unit = std::move(unit_);
      } else if (!pool.queue.empty()) {
        unit = std::move(pool.queue.front());
        pool.queue.pop_front();
      }
      if (unit) {
        // Set together with busy_ under the lock, so CheckDead cannot see a busy worker with the
        // start time of an earlier call.
        startTime_ = pool.clock();
        busy_ = true;
        idle_ = false;
      } else {
        // Set under the same lock that found the queue empty. A unit arriving later therefore sees
        // an idle worker, and one that came earlier has already been found, so none is left
        // waiting beside a parked worker.
        idle_ = true;
      }
    }
    if (!unit) {
      // Idle until a call is handed over; the permit keeps a hand-over that
      // comes before we park.
      Suspend();
      continue;
    }
    unit->Execute(this);
    {
      std::lock_guard guard(pool.lock);
      busy_ = false;
      startTime_ = 0;
    }
    // Freed off the lock, as this may free the call's data too. The worker is no longer busy by
    // then, so this time does not count towards its age.
    unit.reset();
  }
}

// ---------------------------------------------------------------- TThreadPoolGC

TThreadPoolGC::TThreadPoolGC(std::shared_ptr<PoolState> aPool) : TThread(false), pool_(std::move(aPool)) {
  // Start creates the collector while holding this lock, so the constructor depends on the lock
  // being re-entrant.
  std::lock_guard guard(pool_->lock);
  nextCheck_ = pool_->clock() + uint64_t(pool_->checkInterval) * 1000;
}

void TThreadPoolGC::Detach() {
  {
    std::lock_guard guard(gcMutex_);
    pool_.reset();
  }
  gcWake_.notify_all();
}

// The empty locked block waits until the collector is either parked or has yet to test its
// condition. Without it the notification could fall between test and wait, and the collector would
// sleep on until its tick ends.
void TThreadPoolGC::TerminatedSet() {
  { std::lock_guard guard(gcMutex_); }
  gcWake_.notify_all();
}

void TThreadPoolGC::Execute() {
  auto attached = [this] {
    std::lock_guard guard(gcMutex_);
    return pool_;
  };
  uint64_t next = nextCheck_;
  for (;;) {
    // This copy keeps the state alive for the round even if Detach cuts the link meanwhile.
    std::shared_ptr<PoolState> pool = attached();
    if (!pool || Terminated()) break;
    TTickClock clock;
    uint32_t interval, deadAge, tick;
    {
      // Settings are read anew each round, so changes reach a running collector; a new interval
      // counts from the next check on.
      std::lock_guard guard(pool->lock);
      if (!pool->active) break;
      clock = pool->clock;
      interval = pool->checkInterval;
      deadAge = pool->deadAge;
      tick = pool->collectorTick;
    }
    if (clock() > next) {
      PoolState::CheckDead(pool, deadAge);
      // Counted from the end of the check. With the clock at 20000 ms and an interval of 5 s, next
      // is 25000, and a round at exactly 25000 does not check yet.
      next = clock() + uint64_t(interval) * 1000;
    }
    // Released before the wait, so a parked collector does not keep the state alive.
    pool.reset();
    std::unique_lock guard(gcMutex_);
    gcWake_.wait_for(guard, std::chrono::milliseconds(tick), [this] { return !pool_ || Terminated(); });
  }
}

// ---------------------------------------------------------------- TPooledWork

TPooledWork::TPooledWork() : state_(std::make_shared<PoolState>()) {}

TPooledWork::~TPooledWork() {
  Stop();
  std::vector<std::shared_ptr<TThread>> threads;
  std::deque<std::unique_ptr<TWorkUnit>> units;
  std::shared_ptr<TThreadPoolGC> collector;
  {
    // The threads are moved out here and joined after the lock is released: a worker needs this
    // lock to finish, so joining under it would deadlock.
    std::lock_guard guard(state_->lock);
    threads.swap(state_->retired);
    for (auto& worker : state_->workers) {
      worker->terminate_ = true;
      threads.push_back(std::move(worker));
    }
    state_->workers.clear();
    units.swap(state_->queue);
    collector = std::move(state_->collector);
  }
  if (collector) collector->Detach();
  units.clear();
  collector.reset();
  // Joins every worker that ran (except the calling one, when a call frees
  // its own pool: it ends after that call and takes the state with it).
  threads.clear();
}

void TPooledWork::Start() {
  std::lock_guard guard(state_->lock);
  if (state_->active) return;
  state_->stopping = false;
  try {
    for (int32_t i = 0; i < state_->maxThreads; ++i) state_->workers.push_back(PoolState::NewWorker(state_));
  } catch (...) {
    // These workers never started, so a later TakeEnded can remove them. active is still false,
    // which lets Start be tried again.
    for (auto& worker : state_->workers) state_->retired.push_back(std::move(worker));
    state_->workers.clear();
    throw;
  }
  state_->active = true;
  if (state_->checkInterval > 0 && state_->deadAge > 0) state_->collector = TThread::Create<TThreadPoolGC>(state_);
}

void TPooledWork::Stop() {
  std::shared_ptr<TThreadPoolGC> collector;
  std::vector<std::shared_ptr<TThread>> ended;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->active) return;
    // The collector is detached before the workers are retired. A check already under way has its
    // own reference to the state, but it needs the lock, so it runs either before the retiring or
    // on an empty worker list.
    collector = std::move(state_->collector);
  }
  if (collector) collector->Detach();
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    for (auto& worker : state_->workers) {
      worker->terminate_ = true;
      worker->Terminate();  // wakes an idle one
      state_->retired.push_back(std::move(worker));
    }
    state_->workers.clear();
    state_->active = false;
    ended = state_->TakeEnded();
  }
  // Comes after active is cleared, because AllocateWork then refuses new units and nothing can
  // slip in behind the clearing.
  ClearQueue();
  collector.reset();  // it is woken and ends at once
}

bool TPooledWork::Active() const {
  std::lock_guard guard(state_->lock);
  return state_->active;
}

void TPooledWork::SetActive(bool Value) {
  // The state may change between this test and the call; Start and Stop test active again under
  // the lock and then do nothing.
  if (Value == Active()) return;
  if (Value) Start();
  else Stop();
}

int32_t TPooledWork::MaxThreads() const {
  std::lock_guard guard(state_->lock);
  return state_->maxThreads;
}

void TPooledWork::SetMaxThreads(int32_t Value) {
  std::lock_guard guard(state_->lock);
  // Ignored while the pool is active, since the workers are created only in Start.
  if (!state_->active) state_->maxThreads = Value;
}

int32_t TPooledWork::GetIdleCount() const {
  std::lock_guard guard(state_->lock);
  if (!state_->active) return 0;
  return static_cast<int32_t>(std::count_if(state_->workers.begin(), state_->workers.end(),
                                            [](const std::shared_ptr<TWorkInPool>& w) { return w->idle_; }));
}

int32_t TPooledWork::QueueCount() const {
  std::lock_guard guard(state_->lock);
  return static_cast<int32_t>(state_->queue.size());
}

void TPooledWork::ClearQueue() {
  // Declared before the guard, so the units are destroyed after the lock is released.
  std::deque<std::unique_ptr<TWorkUnit>> dropped;
  std::lock_guard guard(state_->lock);
  dropped.swap(state_->queue);
}

void TPooledWork::RemoveOwner(const void* aOwner) {
  std::vector<std::unique_ptr<TWorkUnit>> dropped;
  std::lock_guard guard(state_->lock);
  auto& queue = state_->queue;
  // Walking backwards keeps the indices still to be visited valid after an erase: for owners A, B,
  // A, removing A takes index 2, then 0, and leaves B. Calls already handed to a worker are not
  // affected.
  for (size_t i = queue.size(); i-- > 0;) {
    if (queue[i]->Owner() != aOwner) continue;
    dropped.push_back(std::move(queue[i]));
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Uses the age given here instead of deadAge, and works without a collector.
void TPooledWork::CheckDeadThread(uint32_t aSeconds) { PoolState::CheckDead(state_, aSeconds); }

void TPooledWork::AllocateWork(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                               bool aAutoFree, bool aSync) {
  // Declared before the guard: a refused unit frees its data off the lock.
  auto unit = std::make_unique<TWorkUnit>(aOwner, std::move(aMethod), aValue, aData, aSync, aAutoFree);
  std::lock_guard guard(state_->lock);
  PoolState& s = *state_;
  // A refused unit is dropped without notice to the caller.
  if (!s.active || s.stopping) return;
  // With units waiting, a new one queues behind them even if a worker is idle, which keeps the
  // order of arrival.
  if (s.queue.empty()) {
    for (auto& worker : s.workers) {
      if (!s.active || s.stopping) return;
      if (worker->idle_ && !worker->terminate_) {
        PoolState::Hand(*worker, std::move(unit));
        return;
      }
    }
  }
  s.queue.push_back(std::move(unit));
}

void TPooledWork::AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                             bool aAutoFree) {
  AllocateWork(aOwner, std::move(aMethod), aValue, aData, aAutoFree, false);
}

void TPooledWork::AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                 bool aAutoFree) {
  // The flag is only passed to the unit; this call returns without waiting for the work.
  AllocateWork(aOwner, std::move(aMethod), aValue, aData, aAutoFree, true);
}

uint32_t TPooledWork::CheckInterval() const {
  std::lock_guard guard(state_->lock);
  return state_->checkInterval;
}

void TPooledWork::SetCheckInterval(uint32_t Value) {
  std::lock_guard guard(state_->lock);
  state_->checkInterval = Value;
}

uint32_t TPooledWork::DeadAge() const {
  std::lock_guard guard(state_->lock);
  return state_->deadAge;
}

void TPooledWork::SetDeadAge(uint32_t Value) {
  std::lock_guard guard(state_->lock);
  state_->deadAge = Value;
}

void TPooledWork::SetClock(TTickClock aClock) {
  std::lock_guard guard(state_->lock);
  // Calling an empty function would throw in the workers and the collector, so an empty clock
  // restores the default.
  state_->clock = aClock ? std::move(aClock) : TTickClock([] { return GetTickCount64(); });
}

void TPooledWork::SetCollectorTick(uint32_t aMilliseconds) {
  std::lock_guard guard(state_->lock);
  // A wait of 0 ms would return at once and make the collector spin.
  state_->collectorTick = std::max<uint32_t>(aMilliseconds, 1);
}

std::vector<std::shared_ptr<TWorkInPool>> TPooledWork::Workers() const {
  std::vector<std::shared_ptr<TWorkInPool>> result;
  std::lock_guard guard(state_->lock);
  for (auto& worker : state_->workers)
    result.push_back(std::static_pointer_cast<TWorkInPool>(worker->shared_from_this()));
  return result;
}

bool TPooledWork::HasCollector() const {
  std::lock_guard guard(state_->lock);
  return state_->collector != nullptr;
}

}  // namespace kv
