#pragma once
// Helpers of the thread-model tests: counted data objects, gates that hold
// calls, and waits with a deadline (a lost wake-up fails instead of hanging).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rtl/Object.h"

namespace kvtest {

using namespace std::chrono_literals;

// A data object that counts the living ones.
class Tracked : public kv::TObject {
public:
  explicit Tracked(int tag = 0) : tag(tag) { ++live; }
  ~Tracked() override { --live; }
  const int tag;
  static inline std::atomic<int> live{0};
};

// Waits for cond, at most `limit`.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Holds the calls that pass it until opened; counts those that arrived.
class Gate {
public:
  void Pass() {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n calls arrived, at most `limit`.
  bool WaitArrived(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard lock(m_);
    return arrived_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// A list of values appended from any thread.
template <class T>
class Log {
public:
  void Add(T v) {
    std::lock_guard lock(m_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::vector<T> Items() {
    std::lock_guard lock(m_);
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(m_);
    return items_.size();
  }
  bool WaitSize(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// A manual clock for the pool, in milliseconds.
struct ManualClock {
  std::atomic<uint64_t> now{1'000'000};
  std::function<uint64_t()> Fn() {
    return [this] { return now.load(); };
  }
  void AdvanceSeconds(uint64_t s) { now += s * 1000; }
};

}  // namespace kvtest
