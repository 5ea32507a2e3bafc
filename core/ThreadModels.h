#pragma once
// The work object each creator builds for a thread model.
#include <cstdint>
#include <memory>

#include "core/KvType.h"
#include "core/ThreadedWork.h"

namespace kv {

enum class TWorkCreator { Server, Client };

// Server, at every open: tmSingleThread gives the per-user manager (each user
// takes its own work from it), tmThreadPooling a started pool with the tuning
// values and aThreadCount workers, tmSemiPooling a fixed set limited to
// aThreadCount, tmSingleSession the caller's-thread model.
// Client request: tmSingleThread gives a work of its own with its worker
// started, tmThreadPooling a pool of aThreadCount workers that is not started
// yet (the connection starts it); the other two as on the server.
std::unique_ptr<TThreadedWork> CreateThreadedWork(TkvThreadModel aModel, TWorkCreator aCreator, int32_t aThreadCount,
                                                  uint32_t aCheckInterval = 0, uint32_t aDeadAge = 0);

}  // namespace kv
