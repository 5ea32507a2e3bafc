// Hand-off latency of one call in each thread model, beside a bare
// condition-variable hand-off measured in the same run. One iteration is a
// round trip: the call is handed over, runs on the worker and signals back to
// the caller, who waits for it before handing over the next.
#include <benchmark/benchmark.h>

#include "bench/BenchSummary.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PooledWork.h"
#include "core/SemiPooledWork.h"
#include "core/SingleSessionWork.h"
#include "core/SingleThreadWork.h"

using namespace kv;

namespace {

// The way back to the caller, the same for every contender.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  uint64_t done = 0;

  void Signal() {
    {
      std::lock_guard lock(m);
      ++done;
    }
    cv.notify_one();
  }
  void Await(uint64_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done >= n; });
  }
};

void RoundTrips(benchmark::State& state, TThreadedWork& work) {
  Reply reply;
  TWorkEvent method = [&reply](TObject*, const Variant&, TObject*) { reply.Signal(); };
  Variant value(1);
  uint64_t n = 0;
  for (auto _ : state) {
    work.AddRequest(nullptr, method, value, nullptr, false);
    reply.Await(++n);
  }
}

void BM_HandOff_SingleWork(benchmark::State& state) {
  TSingleWork work;
  work.Resume();
  RoundTrips(state, work);
}
BENCHMARK(BM_HandOff_SingleWork)->UseRealTime();

void BM_HandOff_Pool(benchmark::State& state) {
  TPooledWork pool;
  pool.SetMaxThreads(4);
  pool.Start();
  RoundTrips(state, pool);
}
BENCHMARK(BM_HandOff_Pool)->UseRealTime();

void BM_HandOff_FixedSet(benchmark::State& state) {
  TItemedThread set(4);
  RoundTrips(state, set);
}
BENCHMARK(BM_HandOff_FixedSet)->UseRealTime();

void BM_HandOff_SingleSession(benchmark::State& state) {
  TSingleSession session;
  RoundTrips(state, session);
}
BENCHMARK(BM_HandOff_SingleSession)->UseRealTime();

// The peer: one thread waiting on a condition variable for the next job.
void BM_Baseline_CondVarHandOff(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  uint64_t requested = 0;
  bool stop = false;
  Reply reply;
  std::thread worker([&] {
    uint64_t served = 0;
    for (;;) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stop || requested > served; });
        if (stop) return;
        ++served;
      }
      reply.Signal();
    }
  });
  uint64_t n = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      ++requested;
    }
    cv.notify_one();
    reply.Await(++n);
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_one();
  worker.join();
}
BENCHMARK(BM_Baseline_CondVarHandOff)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv);
  const std::string base = "BM_Baseline_CondVarHandOff/real_time";
  std::printf("\nSummary (same run): round trip of one call, caller -> worker -> caller\n");
  if (t.count(base)) std::printf("  bare condition_variable hand-off: %8.0f ns\n", t[base]);
  for (const char* model : {"SingleWork", "Pool", "FixedSet", "SingleSession"}) {
    std::string name = std::string("BM_HandOff_") + model + "/real_time";
    if (!t.count(name)) continue;
    std::printf("  %-32s %8.0f ns", model, t[name]);
    if (t.count(base)) std::printf("  (%.2fx the bare hand-off)", t[name] / t[base]);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
