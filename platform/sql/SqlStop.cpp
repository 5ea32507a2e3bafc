/*
 * Interrupts SQL statements running on other threads. A TScope makes a group current for its
 * thread, and a TSqlRunning built there stays listed in that group until destroyed. Stop
 * interrupts the listed statements, then a repeater thread does so again at least every 50 ms
 * until the list empties or the flag clears.
 */
#include "platform/sql/SqlStop.h"

#include <algorithm>
#include <chrono>

#include "platform/sql/SqlDriver.h"

namespace kv {

namespace {
thread_local TSqlStopGroup* tCurrentGroup = nullptr;
}  // namespace

TSqlStopGroup::~TSqlStopGroup() {
  {
    std::lock_guard guard(lock_);
    stopped_.store(false);
  }
  EndRepeats();
}

void TSqlStopGroup::InterruptAll() {
  // Under the lock: a statement cannot end (and its connection go) meanwhile.
  for (TSqlRunning* r : running_)
    if (r->interrupt_) r->interrupt_();
}

void TSqlStopGroup::Stop() {
  std::thread ended;
  {
    std::lock_guard guard(lock_);
    stopped_.store(true);
    InterruptAll();
    if (running_.empty() || repeating_) return;
    // A finished repeater stays joinable, and assigning over a joinable std::thread terminates the
    // process, so the old one is moved out.
    ended = std::move(repeater_);
    repeating_ = true;
    repeater_ = std::thread([this] { Repeat(); });
  }
  if (ended.joinable()) ended.join();
}

void TSqlStopGroup::Repeat() {
  std::unique_lock lock(lock_);
  while (stopped_.load() && !running_.empty()) {
    wake_.wait_for(lock, std::chrono::milliseconds(50));
    if (stopped_.load()) InterruptAll();
  }
  repeating_ = false;
}

void TSqlStopGroup::EndRepeats() {
  std::thread repeater;
  {
    std::lock_guard guard(lock_);
    wake_.notify_all();
    repeater = std::move(repeater_);
  }
  // Joined with lock_ released, because Repeat must retake it to leave its wait.
  if (repeater.joinable()) repeater.join();
}

void TSqlStopGroup::Reset() {
  {
    std::lock_guard guard(lock_);
    stopped_.store(false);
  }
  EndRepeats();
}

bool TSqlStopGroup::CurrentStopped() { return tCurrentGroup && tCurrentGroup->Stopped(); }

TSqlStopGroup::TScope::TScope(TSqlStopGroup* aGroup) : previous_(tCurrentGroup) { tCurrentGroup = aGroup; }

TSqlStopGroup::TScope::~TScope() { tCurrentGroup = previous_; }

TSqlRunning::TSqlRunning(std::function<void()> aInterrupt) : group_(tCurrentGroup), interrupt_(std::move(aInterrupt)) {
  if (!group_) return;
  // One lock hold covers test and registration, so a concurrent Stop is either seen here or finds
  // this statement listed.
  std::lock_guard guard(group_->lock_);
  if (group_->stopped_.load()) SqlError("Statement interrupted");
  group_->running_.push_back(this);
}

TSqlRunning::~TSqlRunning() {
  if (!group_) return;
  std::lock_guard guard(group_->lock_);
  std::erase(group_->running_, this);
  group_->wake_.notify_all();
}

}  // namespace kv
