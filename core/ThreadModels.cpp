/*
 * Maps a thread model and its creator to a new work object that the caller owns, returning nullptr
 * for a model outside the four cases.
 */
#include "core/ThreadModels.h"

#include "core/PooledWork.h"
#include "core/SemiPooledWork.h"
#include "core/SingleSessionWork.h"
#include "core/SingleThreadWork.h"

namespace kv {

std::unique_ptr<TThreadedWork> CreateThreadedWork(TkvThreadModel aModel, TWorkCreator aCreator, int32_t aThreadCount,
                                                  uint32_t aCheckInterval, uint32_t aDeadAge) {
  switch (aModel) {
    case tmSingleThread: {
      if (aCreator == TWorkCreator::Server) return std::make_unique<TSingleWorkMgr>();
      auto work = std::make_unique<TSingleWork>();
      // The worker is created suspended, so without this the client's calls would only queue up.
      work->Resume();
      return work;
    }
    case tmThreadPooling: {
      auto pool = std::make_unique<TPooledWork>();
      if (aCreator == TWorkCreator::Server) {
        pool->SetCheckInterval(aCheckInterval);
        pool->SetDeadAge(aDeadAge);
      }
      pool->SetMaxThreads(aThreadCount);
      // Comes last, so that the interval, age and thread limit are set before the pool runs.
      if (aCreator == TWorkCreator::Server) pool->Start();
      return pool;
    }
    case tmSemiPooling: return std::make_unique<TItemedThread>(aThreadCount);
    case tmSingleSession: return std::make_unique<TSingleSession>();
  }
  return nullptr;
}

}  // namespace kv
