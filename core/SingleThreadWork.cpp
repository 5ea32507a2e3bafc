#include "core/SingleThreadWork.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "core/KvGlobals.h"
#include "core/MemoryTrim.h"
#include "platform/app/Application.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace detail {

struct SingleWorkMgrState;

// What a work shares with its worker, so that a work freed from inside one of
// its own calls leaves the worker something sound to finish with.
struct SingleWorkState {
  mutable std::mutex lock;
  std::deque<std::unique_ptr<TWorkUnit>> queue;
  bool closed = false;                          // refuses calls
  bool stop = false;                            // shut down for good; the worker ends
  bool resumed = false;                         // the worker was started (wake-ups must not start it)
  int syncRuns = 0;                             // synchronous calls running now
  TSingleThread* worker = nullptr;              // until shut down
  std::shared_ptr<TSingleThread> owner;         // the worker's owner handle, until shut down
  uint32_t idleTimeout = 0;                     // idle ms of a kept work before it is freed (0: never)
  std::shared_ptr<std::atomic<bool>> clearing;  // the manager's flag, when it has one
  std::weak_ptr<SingleWorkMgrState> mgr;        // the manager that made it, if any
  int wakeFd = -1;                              // eventfd for a worker in WaitIdle; made on first use
  bool idleWait = false;                        // the worker is in WaitIdle
  bool woken = false;                           // wakeFd was written and not read back yet

  ~SingleWorkState() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // The caller holds the lock: ends a WaitIdle under way.
  void Interrupt() {
    if (!idleWait) return;
    const uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
    idleWait = false;  // one wake-up per wait is enough
    woken = true;
  }

  // The caller holds the lock.
  void Wake() {
    Interrupt();
    if (resumed && worker) worker->Resume();
  }

  bool Stopped() const {
    std::lock_guard guard(lock);
    return stop;
  }

  // The manager that made the work, while it lives.
  std::shared_ptr<SingleWorkMgrState> Manager() const {
    std::lock_guard guard(lock);
    return mgr.lock();
  }

  // How long aWorker, idle, waits before its work leaves the free list:
  // only on a closed work, which has no user; 0 parks it until woken.
  uint32_t IdleTimeoutFor(const TSingleThread* aWorker) const {
    std::lock_guard guard(lock);
    return closed && !stop && worker == aWorker ? idleTimeout : 0;
  }

  size_t Queued() const {
    std::lock_guard guard(lock);
    return queue.size();
  }

  std::unique_ptr<TWorkUnit> Next() {
    std::lock_guard guard(lock);
    if (clearing && clearing->load()) return nullptr;
    if (closed || stop || syncRuns > 0 || queue.empty()) return nullptr;
    std::unique_ptr<TWorkUnit> unit = std::move(queue.front());
    queue.pop_front();
    return unit;
  }
};

struct SingleWorkMgrState {
  mutable std::mutex lock;  // the free list's lock; guards both lists
  std::deque<std::shared_ptr<TSingleWork>> freeList;
  std::vector<std::shared_ptr<TSingleWork>> activeList;
  // Works handed out without reuse: listed nowhere, but shut down by the
  // final Clear like the others.
  std::vector<std::weak_ptr<TSingleWork>> unlisted;
  // Workers of works freed by the manager, joined at the latest by Clear.
  std::vector<std::shared_ptr<TSingleThread>> retiring;
  std::shared_ptr<std::atomic<bool>> clearing = std::make_shared<std::atomic<bool>>(false);
  bool reuse = true;
  int32_t limit = 32;
  uint32_t idleTimeout = 1000;
  std::atomic<bool> reapArmed{false};

  // Keeps the handle of a freed work's worker; takes out those that ended.
  // Returns how many are still running.
  size_t Retire(std::shared_ptr<TSingleThread> aWorker) {
    std::vector<std::shared_ptr<TSingleThread>> ended;
    size_t running;
    {
      std::lock_guard guard(lock);
      auto done = std::stable_partition(retiring.begin(), retiring.end(),
                                        [](const std::shared_ptr<TSingleThread>& t) { return !t->Finished(); });
      ended.assign(std::make_move_iterator(done), std::make_move_iterator(retiring.end()));
      retiring.erase(done, retiring.end());
      if (aWorker) retiring.push_back(std::move(aWorker));
      running = retiring.size();
    }
    // Dropping the handles of ended workers joins them at once, off the lock.
    return running;
  }

  // A retired worker is ending: the main loop joins it a little later, so
  // that its stack and objects do not wait for the next freed work (after
  // a burst there may be none for long). Again while some still run.
  static void ArmReap(const std::weak_ptr<SingleWorkMgrState>& aMgr) {
    const std::shared_ptr<SingleWorkMgrState> mgr = aMgr.lock();
    if (!mgr || mgr->reapArmed.exchange(true)) return;
    if (!Application().Running()) {
      mgr->reapArmed.store(false);
      return;
    }
    Application().SetTimer(
        kReapDelayMs,
        [aMgr] {
          const std::shared_ptr<SingleWorkMgrState> m = aMgr.lock();
          if (!m) return;
          m->reapArmed.store(false);
          const size_t running = m->Retire(nullptr);
          // What the ended threads' caches held went back to the arenas.
          NoteMemoryFreed();
          if (running > 0) ArmReap(aMgr);
        },
        false);
  }
  static constexpr uint32_t kReapDelayMs = 100;
};

}  // namespace detail

// ---------------------------------------------------------------- TSingleThread

TSingleThread::TSingleThread(std::shared_ptr<detail::SingleWorkState> aWork)
    : TKVThread(true), work_(std::move(aWork)) {}

void TSingleThread::Execute() {
  detail::SingleWorkState& work = *work_;
  // A worker whose work was shut down ends here: its stack may go back to
  // the C library's cache of stacks, which keeps their deep pages.
  TScopeExit ending([&work] {
    if (!work.Stopped()) return;
    GiveBackStack();
    detail::SingleWorkMgrState::ArmReap(work.Manager());
  });
  std::unique_ptr<TWorkUnit> unit;
  while (!Terminated() && !work.Stopped()) {
    if (unit) {
      busy_ = true;
      unit->Execute(this);
      // The pause between calls is only taken when another call waits.
      if (work.Queued() > 0) Sleep(1);
      busy_ = false;
      unit.reset();
    }
    // Idle: park until a call, an opening or the end wakes us. A wake-up that
    // comes before we park is kept by the permit, so none is lost. A kept
    // work idle past the time-out leaves the free list, which ends this loop.
    while (!unit && !Terminated() && !work.Stopped()) {
      unit = work.Next();
      if (unit) break;
      const uint32_t idle = work.IdleTimeoutFor(this);
      if (idle == 0) {
        Suspend();
      } else if (!SuspendFor(idle)) {
        TSingleWorkMgr::DropIdle(work.Manager(), &work, this);
      }
    }
  }
}

bool TSingleThread::WaitIdle(const std::function<bool(int aWakeFd)>& aWait) {
  if (!aWait || TThread::CurrentThread() != this) return false;
  detail::SingleWorkState& work = *work_;
  int fd;
  {
    std::lock_guard guard(work.lock);
    if (work.closed || work.stop || !work.queue.empty() || Terminated() || (work.clearing && work.clearing->load()))
      return false;
    if (work.wakeFd < 0) work.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (work.wakeFd < 0) return false;
    work.idleWait = true;
    fd = work.wakeFd;
  }
  TScopeExit end([&work, fd] {
    std::lock_guard guard(work.lock);
    work.idleWait = false;
    if (!work.woken) return;
    work.woken = false;
    uint64_t n;
    ssize_t r = ::read(fd, &n, sizeof n);  // a wake-up that came late is dropped
    (void)r;
  });
  return aWait(fd);
}

// ---------------------------------------------------------------- TSingleWork

TSingleWork::TSingleWork() : state_(std::make_shared<detail::SingleWorkState>()) {
  state_->owner = TKVThread::Create<TSingleThread>(state_);
  state_->worker = state_->owner.get();
}

TSingleWork::~TSingleWork() {
  // Dropping the handle joins the worker, unless this runs on the worker.
  ShutDown().reset();
}

std::shared_ptr<TSingleThread> TSingleWork::ShutDown() {
  std::deque<std::unique_ptr<TWorkUnit>> dropped;
  std::shared_ptr<TSingleThread> worker;
  {
    std::lock_guard guard(state_->lock);
    state_->stop = true;
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->worker = nullptr;
    state_->Interrupt();
    worker = std::move(state_->owner);
  }
  if (worker) worker->Terminate();  // wakes it when parked
  return worker;
}

bool TSingleWork::IsShutDown() const {
  std::lock_guard guard(state_->lock);
  return state_->stop;
}

void TSingleWork::AddRequest(const void* /*aOwner*/, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                             bool aAutoFree) {
  // A refused unit frees the data on its way out, after the lock.
  auto unit = std::make_unique<TWorkUnit>(nullptr, std::move(aMethod), aValue, aData, false, aAutoFree);
  std::lock_guard guard(state_->lock);
  if (state_->closed || state_->stop) return;
  state_->queue.push_back(std::move(unit));
  state_->Wake();
}

void TSingleWork::AddRequestSync(const void* /*aOwner*/, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                 bool aAutoFree) {
  // The call may free this work (its user goes); the state outlives it here.
  std::shared_ptr<detail::SingleWorkState> state = state_;
  {
    std::lock_guard guard(state->lock);
    if (state->closed || state->stop) {
      FreeWorkData(aData, aAutoFree);
      return;
    }
    ++state->syncRuns;
  }
  // The lock is not held while the main thread runs the call: the main thread
  // may itself be handing a call to this work meanwhile. The worker starts no
  // queued call until this one returned.
  TScopeExit endRun([&s = *state] {
    std::lock_guard guard(s.lock);
    if (--s.syncRuns == 0 && !s.queue.empty()) s.Wake();
  });
  // Discarded, as on the worker.
  Quietly([&] { SynchronizeWork(aMethod, aValue, aData); });
  FreeWorkData(aData, aAutoFree);
}

void TSingleWork::Synchronize(TObject* /*aThread*/, const TWorkEvent& aMethod, const Variant& aValue, TObject* aData) {
  SynchronizeWork(aMethod, aValue, aData);
}

void TSingleWork::RemoveOwner(const void* /*aOwner*/) { StopAccept(true); }

std::unique_ptr<TWorkUnit> TSingleWork::GetNextWork(TSingleThread* /*aThread*/) { return state_->Next(); }

int32_t TSingleWork::QueueCount() const { return static_cast<int32_t>(state_->Queued()); }

void TSingleWork::ClearQueue() {
  std::deque<std::unique_ptr<TWorkUnit>> dropped;
  std::lock_guard guard(state_->lock);
  dropped.swap(state_->queue);
  // Units (and their auto-free data) go after the lock, with `dropped`.
}

void TSingleWork::BackToMgr() {
  StopAccept(true);
  if (const std::shared_ptr<detail::SingleWorkMgrState> mgr = state_->Manager()) {
    std::shared_ptr<TSingleWork> self = shared_from_this();
    TSingleWorkMgr::BackTo(mgr, self);
  } else {
    ShutDown().reset();
  }
}

void TSingleWork::Resume() {
  std::lock_guard guard(state_->lock);
  state_->resumed = true;
  if (state_->worker) state_->worker->Resume();
}

void TSingleWork::StopAccept(bool Value) {
  std::lock_guard guard(state_->lock);
  state_->closed = Value || state_->stop;
  // Opened: the worker takes what is queued. Closed: it parks again, for the
  // idle time-out after which it hands over.
  state_->Wake();
}

bool TSingleWork::Accepting() const {
  std::lock_guard guard(state_->lock);
  return !state_->closed;
}

bool TSingleWork::Busy() const {
  std::lock_guard guard(state_->lock);
  return state_->worker && state_->worker->Busy();
}

void TSingleWork::QueueAdd(std::unique_ptr<TWorkUnit> aItem) {
  if (!aItem) return;
  std::lock_guard guard(state_->lock);
  state_->queue.push_back(std::move(aItem));
  state_->Wake();
}

// ---------------------------------------------------------------- TSingleWorkMgr

TSingleWorkMgr::TSingleWorkMgr() : state_(std::make_shared<detail::SingleWorkMgrState>()) {
  state_->reuse = ReuseSingleThread;
  state_->limit = MaxSingleThreadBuffer;
  state_->idleTimeout = SingleThreadIdleTimeout;
}

TSingleWorkMgr::~TSingleWorkMgr() { Clear(true); }

std::shared_ptr<TSingleWork> TSingleWorkMgr::NewWork() {
  detail::SingleWorkMgrState& s = *state_;
  if (s.clearing->load()) return nullptr;
  std::shared_ptr<TSingleWork> work;
  {
    std::lock_guard guard(s.lock);
    if (s.clearing->load()) return nullptr;
    if (s.reuse && !s.freeList.empty()) {
      work = std::move(s.freeList.front());
      s.freeList.pop_front();
      s.activeList.push_back(work);
    } else {
      work = std::make_shared<TSingleWork>();
      work->reuse_ = s.reuse;
      if (s.reuse) {
        s.activeList.push_back(work);
      } else {
        std::erase_if(s.unlisted, [](const std::weak_ptr<TSingleWork>& w) { return w.expired(); });
        s.unlisted.push_back(work);
      }
      {
        std::lock_guard workGuard(work->state_->lock);
        work->state_->clearing = s.clearing;
        work->state_->mgr = state_;
        work->state_->idleTimeout = s.idleTimeout;
      }
      work->Resume();
    }
  }
  work->ClearQueue();
  work->StopAccept(false);
  return work;
}

bool TSingleWorkMgr::Back(std::shared_ptr<TSingleWork>& aWork) { return BackTo(state_, aWork); }

bool TSingleWorkMgr::DropIdle(const std::shared_ptr<detail::SingleWorkMgrState>& aMgr,
                              const detail::SingleWorkState* aWork, const TSingleThread* aWorker) {
  if (!aMgr) return false;
  detail::SingleWorkMgrState& s = *aMgr;
  std::shared_ptr<TSingleWork> work;
  {
    std::lock_guard guard(s.lock);
    if (s.clearing->load()) return false;
    auto it = std::find_if(s.freeList.begin(), s.freeList.end(),
                           [aWork](const std::shared_ptr<TSingleWork>& w) { return w->state_.get() == aWork; });
    if (it == s.freeList.end() || aWork->IdleTimeoutFor(aWorker) == 0) return false;
    work = std::move(*it);
    s.freeList.erase(it);
  }
  // The worker (the caller) ends once back in its loop; the main loop joins it.
  s.Retire(work->ShutDown());
  return true;
}

bool TSingleWorkMgr::BackTo(const std::shared_ptr<detail::SingleWorkMgrState>& aMgr,
                            std::shared_ptr<TSingleWork>& aWork) {
  detail::SingleWorkMgrState& s = *aMgr;
  if (!aWork || s.clearing->load()) return false;
  if (aWork->Reuse()) {
    std::lock_guard guard(s.lock);
    if (s.clearing->load()) return false;
    std::erase(s.activeList, aWork);
    if (!aWork->IsShutDown() && (s.limit == 0 || static_cast<int64_t>(s.freeList.size()) < s.limit)) {
      s.freeList.push_back(aWork);
      return true;
    }
  }
  // Freed: shut down now; its worker is joined later, never here, since this
  // may well run on that worker.
  s.Retire(aWork->ShutDown());
  aWork.reset();
  return false;
}

void TSingleWorkMgr::Clear(bool aFinal) {
  detail::SingleWorkMgrState& s = *state_;
  s.clearing->store(true);
  std::vector<std::shared_ptr<TSingleWork>> works;
  std::vector<std::shared_ptr<TSingleThread>> workers;
  {
    std::lock_guard guard(s.lock);
    works.assign(s.activeList.begin(), s.activeList.end());
    works.insert(works.end(), s.freeList.begin(), s.freeList.end());
    s.activeList.clear();
    s.freeList.clear();
    if (aFinal) {
      for (auto& w : s.unlisted)
        if (auto work = w.lock()) works.push_back(std::move(work));
      s.unlisted.clear();
    }
    workers.swap(s.retiring);
  }
  // Off the lock: joining waits for calls that may need the main thread.
  for (auto& work : works) workers.push_back(work->ShutDown());
  works.clear();
  workers.clear();
  if (aFinal) return;
  s.clearing->store(false);
  // Workers of the works left running were told "no call" while clearing and
  // parked: wake them for what was queued meanwhile.
  {
    std::lock_guard guard(s.lock);
    for (auto& w : s.unlisted)
      if (auto work = w.lock()) works.push_back(std::move(work));
  }
  for (auto& work : works) {
    std::lock_guard workGuard(work->state_->lock);
    work->state_->Wake();
  }
}

void TSingleWorkMgr::AddRequest(const void* /*aOwner*/, TWorkEvent /*aMethod*/, const Variant& /*aValue*/,
                                TObject* aData, bool aAutoFree) {
  FreeWorkData(aData, aAutoFree);
  throw EInvalidOperation("Abstract Error");
}

void TSingleWorkMgr::AddRequestSync(const void* /*aOwner*/, TWorkEvent /*aMethod*/, const Variant& /*aValue*/,
                                    TObject* aData, bool aAutoFree) {
  FreeWorkData(aData, aAutoFree);
  throw EInvalidOperation("Abstract Error");
}

bool TSingleWorkMgr::Reuse() const { return state_->reuse; }

int32_t TSingleWorkMgr::BufferLimit() const { return state_->limit; }

int32_t TSingleWorkMgr::FreeCount() const {
  std::lock_guard guard(state_->lock);
  return static_cast<int32_t>(state_->freeList.size());
}

int32_t TSingleWorkMgr::ActiveCount() const {
  std::lock_guard guard(state_->lock);
  return static_cast<int32_t>(state_->activeList.size());
}

bool TSingleWorkMgr::Clearing() const { return state_->clearing->load(); }

}  // namespace kv
