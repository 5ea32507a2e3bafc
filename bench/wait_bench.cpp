// Hand-off latency of a wait object: a worker signals a thread that waits in
// WaitSignal, against the same hand-off through a bare condition variable,
// measured in one run. Each iteration is one request: the waiter opens the
// span, releases the worker, waits; the worker signals as soon as it sees the
// waiter waiting.
#include <benchmark/benchmark.h>

#include "bench/BenchSummary.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/WaitThread.h"

using namespace kv;

namespace {

// Spins with yields until cond holds or stop is set; false when stopped.
template <class Cond>
bool SpinUntil(const std::atomic<bool>& stop, Cond cond) {
  while (!cond()) {
    if (stop.load(std::memory_order_relaxed)) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_WaitThreadHandoff(benchmark::State& state) {
  TWaitThread w;
  w.SetInThread(true);
  std::atomic<int64_t> go{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    int64_t seen = 0;
    for (;;) {
      if (!SpinUntil(stop, [&] { return go.load() != seen; })) return;
      seen = go.load();
      if (!SpinUntil(stop, [&] { return w.Waiting(); })) return;
      w.Signal(std::string(), 0);
    }
  });
  int64_t failures = 0;
  for (auto _ : state) {
    w.PrepareSignal();
    go.fetch_add(1);
    if (w.WaitSignal(10000) != sgSignaled) ++failures;
  }
  stop = true;
  worker.join();
  if (failures) state.SkipWithError("a hand-off was not signalled");
}
BENCHMARK(BM_WaitThreadHandoff)->UseRealTime();

void BM_Baseline_CondVarHandoff(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> go{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    int64_t seen = 0;
    for (;;) {
      if (!SpinUntil(stop, [&] { return go.load() != seen; })) return;
      seen = go.load();
      if (!SpinUntil(stop, [&] { return waiting.load(); })) return;
      {
        std::lock_guard lock(m);
        signalled = true;
        waiting = false;
      }
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      signalled = false;
    }
    go.fetch_add(1);
    std::unique_lock lock(m);
    waiting = true;
    cv.wait(lock, [&] { return signalled; });
  }
  stop = true;
  worker.join();
}
BENCHMARK(BM_Baseline_CondVarHandoff)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv);
  const std::string ours = "BM_WaitThreadHandoff/real_time";
  const std::string base = "BM_Baseline_CondVarHandoff/real_time";
  std::printf("\nSummary (same run)\n");
  if (t.count(ours)) std::printf("  wait object hand-off, worker to waiter: %.1f us\n", t[ours] / 1000);
  if (t.count(base)) std::printf("  bare condition variable hand-off:       %.1f us\n", t[base] / 1000);
  if (t.count(ours) && t.count(base)) std::printf("  ratio: %.2fx\n", t[ours] / t[base]);
  benchmark::Shutdown();
  return 0;
}
