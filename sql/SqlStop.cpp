/*
 * A thread-local chain of scopes tells each new TSqlRunning which groups to register with,
 * innermost first, and its destructor takes it out of them again. Stop sets the flag and
 * interrupts under the same lock that registration checks it under, so a statement is either
 * refused or found in the list. A repeater thread then goes on interrupting until the list is
 * empty or the flag is cleared.
 */
#include "sql/SqlStop.h"

#include <algorithm>
#include <chrono>

#include "sql/SqlDriver.h"

namespace kv {

namespace {
thread_local TSqlStopGroup::TScope* tCurrentScope = nullptr;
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
    // A repeater that has left its loop is still joinable, and assigning over a joinable
    // std::thread terminates the process.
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
    // Moved out so that the join runs without the lock, which Repeat needs to wake and finish.
    repeater = std::move(repeater_);
  }
  if (repeater.joinable()) repeater.join();
}

void TSqlStopGroup::Reset() {
  {
    std::lock_guard guard(lock_);
    stopped_.store(false);
  }
  EndRepeats();
}

bool TSqlStopGroup::CurrentStopped() {
  for (TScope* s = tCurrentScope; s && s->group_; s = s->outer_)
    if (s->group_->Stopped()) return true;
  return false;
}

TSqlStopGroup::TScope::TScope(TSqlStopGroup* aGroup) : group_(aGroup), outer_(tCurrentScope) { tCurrentScope = this; }

TSqlStopGroup::TScope::~TScope() { tCurrentScope = outer_; }

TSqlRunning::TSqlRunning(std::function<void()> aInterrupt) : interrupt_(std::move(aInterrupt)) {
  for (TSqlStopGroup::TScope* s = tCurrentScope; s && s->group_; s = s->outer_) {
    TSqlStopGroup* group = s->group_;
    {
      std::lock_guard guard(group->lock_);
      if (!group->stopped_.load()) {
        group->running_.push_back(this);
        groups_.push_back(group);
        continue;
      }
    }
    // No destructor runs when a constructor throws: with the inner group entered and the outer one
    // stopped, this leaves that 1 group.
    Leave(groups_.size());
    SqlError("Statement interrupted");
  }
}

TSqlRunning::~TSqlRunning() { Leave(groups_.size()); }

void TSqlRunning::Leave(size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) {
    TSqlStopGroup* group = groups_[i];
    std::lock_guard guard(group->lock_);
    std::erase(group->running_, this);
    group->wake_.notify_all();
  }
  groups_.clear();
}

}  // namespace kv
