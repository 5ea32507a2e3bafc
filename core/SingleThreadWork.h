#pragma once
// One worker thread per user: TSingleWork queues a user's calls and its own
// TSingleThread runs them one after another, in order. TSingleWorkMgr hands
// works to users and keeps finished ones, with their threads, for reuse.
//
// Works are shared: the manager's lists and the user each hold one. A work
// that is "freed" (handed back beyond the reuse limit, cleared by its manager,
// or given back without a manager) is shut down: it refuses calls, drops its
// queue and its worker ends after the call it runs. Its memory goes with the
// last reference, and the worker always gets joined: by the work's
// destructor, or, for a work its manager freed, by the manager's next Clear
// at the latest (never on the worker itself).
//
// A kept work whose worker stays idle for SingleThreadIdleTimeout leaves the
// free list and is shut down, its worker joined by the main loop: a quiet
// server keeps no waiting threads, nor what only a thread's end gives back
// (the allocator's per-thread cache, its stack's pages), nor the works'
// objects, made among a burst's freed memory. The next user's work is new.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/KvThread.h"
#include "core/ThreadedWork.h"

namespace kv {

namespace detail {
struct SingleWorkState;
struct SingleWorkMgrState;
}  // namespace detail

class TSingleWork;
class TSingleWorkMgr;

class TSingleThread : public TKVThread {
public:
  explicit TSingleThread(std::shared_ptr<detail::SingleWorkState> aWork);
  // A unit is running.
  bool Busy() const { return busy_.load(); }
  // Called on this worker inside one of its calls, while nothing else is
  // queued: runs aWait(wakeFd), which may block until wakeFd turns readable.
  // A call queued meanwhile, or the work closing, makes wakeFd readable, so
  // the user's other calls wait for no more than aWait's reaction to it.
  // Returns aWait's answer; false without running it (elsewhere than on this
  // worker, something queued, the work closed).
  bool WaitIdle(const std::function<bool(int aWakeFd)>& aWait);
  std::string ClassName() const override { return "TSingleThread"; }

protected:
  void Execute() override;

private:
  std::shared_ptr<detail::SingleWorkState> work_;
  std::atomic<bool> busy_{false};
};

class TSingleWork : public TThreadedWork, public std::enable_shared_from_this<TSingleWork> {
public:
  // Open, with its worker created suspended: calls queue up until Resume.
  TSingleWork();
  // Clears the queue, stops the worker and waits for it to end (unless
  // called on the worker itself, which then ends after its call).
  ~TSingleWork() override;

  // Queues the call (aOwner is not kept); a closed work refuses it.
  void AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                  bool aAutoFree) override;
  // Runs the call at once on the main thread while the caller waits (the
  // method gets nullptr as aThread); the worker starts no queued call
  // meanwhile. What the method raises is discarded. A closed work refuses it.
  void AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                      bool aAutoFree) override;
  // Ignores aThread: runs the call on the main thread like the worker's own
  // TKVThread::Synchronize.
  void Synchronize(TObject* aThread, const TWorkEvent& aMethod, const Variant& aValue, TObject* aData) override;
  // Closes the work, whatever the owner (the work serves one user).
  void RemoveOwner(const void* aOwner) override;

  // The first queued unit; nullptr when the work is closed, its manager is
  // clearing, a synchronous call runs, or nothing is queued.
  std::unique_ptr<TWorkUnit> GetNextWork(TSingleThread* aThread);
  int32_t QueueCount() const;
  // Drops every queued unit (freeing the data of auto-free ones).
  void ClearQueue();
  // Called by the user when it finishes: closes the work and gives it back to
  // its manager, or, without one, shuts it down. The caller forgets it.
  void BackToMgr();
  bool Reuse() const { return reuse_.load(); }
  // Starts the worker, or wakes it.
  void Resume();
  // True closes the work (calls are refused), False opens it.
  void StopAccept(bool Value);
  // Open, accepting calls.
  bool Accepting() const;
  // The worker exists and runs a unit.
  bool Busy() const;
  // Appends a unit to the queue and wakes the worker.
  void QueueAdd(std::unique_ptr<TWorkUnit> aItem);

  std::string ClassName() const override { return "TSingleWork"; }

private:
  friend class TSingleWorkMgr;
  // Closes the work for good, drops the queue and tells the worker to end;
  // returns the worker's owner handle (dropping it joins the thread).
  std::shared_ptr<TSingleThread> ShutDown();
  bool IsShutDown() const;

  std::shared_ptr<detail::SingleWorkState> state_;
  std::atomic<bool> reuse_{false};
};

class TSingleWorkMgr : public TThreadedWork {
public:
  // Takes ReuseSingleThread, MaxSingleThreadBuffer and SingleThreadIdleTimeout
  // as they are now.
  TSingleWorkMgr();
  // Clear(true): every work it handed out is shut down and its worker joined.
  ~TSingleWorkMgr() override;

  // A work for a new user: an idle one from the free list when reuse is on,
  // else a new one with its worker started; emptied and open. nullptr while
  // the manager clears.
  std::shared_ptr<TSingleWork> NewWork();
  // Takes a finished work back. Without reuse the work is freed (aWork
  // cleared); with reuse it joins the free list (result True) unless the
  // list already holds the limit (not 0), when it is freed. False while
  // clearing: the work is left to the clearing.
  bool Back(std::shared_ptr<TSingleWork>& aWork);
  // Frees every work of the active and the free list and joins the workers
  // of works freed earlier. aFinal keeps the manager refusing afterwards.
  void Clear(bool aFinal);

  // Not the way to hand over calls with this model: each user has its own
  // TSingleWork. Refuse the call (freeing auto-free data) and raise.
  void AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                  bool aAutoFree) override;
  void AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                      bool aAutoFree) override;

  bool Reuse() const;
  int32_t BufferLimit() const;
  int32_t FreeCount() const;
  int32_t ActiveCount() const;
  bool Clearing() const;

  std::string ClassName() const override { return "TSingleWorkMgr"; }

private:
  friend class TSingleWork;
  friend class TSingleThread;
  // Idle past the time-out on the free list: the work whose state is aWork
  // leaves the list and is shut down (its worker, aWorker, ends and is
  // joined later). False when it is no longer kept there (handed out again,
  // cleared) or no longer aWorker's.
  static bool DropIdle(const std::shared_ptr<detail::SingleWorkMgrState>& aMgr, const detail::SingleWorkState* aWork,
                       const TSingleThread* aWorker);
  static bool BackTo(const std::shared_ptr<detail::SingleWorkMgrState>& aMgr, std::shared_ptr<TSingleWork>& aWork);

  std::shared_ptr<detail::SingleWorkMgrState> state_;
};

}  // namespace kv
