#pragma once
// Statements that their owner may stop from another thread. A thread runs
// its statements under a stop group while it holds a TSqlStopGroup::TScope
// (a server does so for its users' requests); Stop then interrupts the
// statements of the group that run now and makes the group's later ones fail
// at once, until Reset. The drivers mark each statement they run with a
// TSqlRunning, which knows how to interrupt it. Scopes nest, and a statement
// belongs to every group of the scopes around it (a server's, and the user's
// whose request it runs): stopping any of them stops it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {

class TSqlRunning;

class TSqlStopGroup {
public:
  TSqlStopGroup() = default;
  // Ends the repeated interrupts of a Stop.
  ~TSqlStopGroup();
  TSqlStopGroup(const TSqlStopGroup&) = delete;
  TSqlStopGroup& operator=(const TSqlStopGroup&) = delete;

  // Interrupts the running statements, and again every 50 ms while any of
  // them still runs (an interrupt that reaches a statement before its server
  // started it is lost); later statements fail until Reset.
  void Stop();
  void Reset();
  bool Stopped() const { return stopped_.load(); }
  // The calling thread runs under a group that is stopped, its own scope's or
  // an outer one's (for drivers that poll while a statement runs).
  static bool CurrentStopped();

  // A group of the calling thread's statements for the scope's lifetime, as
  // well as those of the scopes around it (nullptr runs statements under no
  // group at all, whatever the outer scopes).
  class TScope {
  public:
    explicit TScope(TSqlStopGroup* aGroup);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

  private:
    friend class TSqlStopGroup;
    friend class TSqlRunning;
    TSqlStopGroup* group_;
    TScope* outer_;
  };

private:
  friend class TSqlRunning;
  // The caller holds lock_.
  void InterruptAll();
  void Repeat();
  // Ends the repeating thread (the caller does not hold lock_).
  void EndRepeats();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<bool> stopped_{false};
  std::vector<TSqlRunning*> running_;
  std::thread repeater_;
  bool repeating_ = false;
};

// One statement under way on this thread. Raises EDatabaseError when the
// thread's group is stopped; aInterrupt may be called from another thread
// until the object goes.
class TSqlRunning {
public:
  explicit TSqlRunning(std::function<void()> aInterrupt);
  ~TSqlRunning();
  TSqlRunning(const TSqlRunning&) = delete;
  TSqlRunning& operator=(const TSqlRunning&) = delete;

private:
  friend class TSqlStopGroup;
  void Leave(size_t aCount);
  std::vector<TSqlStopGroup*> groups_;
  std::function<void()> interrupt_;
};

}  // namespace kv
