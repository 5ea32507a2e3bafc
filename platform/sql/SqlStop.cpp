#include "platform/sql/SqlStop.h"

#include <algorithm>

#include "platform/sql/SqlDriver.h"

namespace kv {

namespace {
thread_local TSqlStopGroup* tCurrentGroup = nullptr;
}  // namespace

void TSqlStopGroup::Stop() {
  std::lock_guard guard(lock_);
  stopped_.store(true);
  // Under the lock: a statement cannot end (and its connection go) meanwhile.
  for (TSqlRunning* r : running_)
    if (r->interrupt_) r->interrupt_();
}

void TSqlStopGroup::Reset() {
  std::lock_guard guard(lock_);
  stopped_.store(false);
}

bool TSqlStopGroup::CurrentStopped() { return tCurrentGroup && tCurrentGroup->Stopped(); }

TSqlStopGroup::TScope::TScope(TSqlStopGroup* aGroup) : previous_(tCurrentGroup) { tCurrentGroup = aGroup; }

TSqlStopGroup::TScope::~TScope() { tCurrentGroup = previous_; }

TSqlRunning::TSqlRunning(std::function<void()> aInterrupt) : group_(tCurrentGroup), interrupt_(std::move(aInterrupt)) {
  if (!group_) return;
  std::lock_guard guard(group_->lock_);
  if (group_->stopped_) SqlError("Statement interrupted");
  group_->running_.push_back(this);
}

TSqlRunning::~TSqlRunning() {
  if (!group_) return;
  std::lock_guard guard(group_->lock_);
  std::erase(group_->running_, this);
}

}  // namespace kv
