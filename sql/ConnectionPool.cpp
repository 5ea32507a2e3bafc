/*
 * Keeps idle database connections for reuse, filed under a key made from their connect info. The
 * list is ordered by return: Give appends at the back, Take searches from the back, and trimming
 * removes from the front. Connections are reset and closed outside the lock, so a slow one does
 * not hold up other callers. A timer drops all but the newest once the pool has been quiet long
 * enough.
 */
#include "sql/ConnectionPool.h"

#include <algorithm>

#include "core/MemoryTrim.h"
#include "platform/app/Application.h"

namespace kv {

std::string TSqlConnectionPool::Key(const TSqlConnectInfo& aInfo) {
  // Each part with its length, so that no two infos make one key.
  std::string key;
  // Driver "ab" with path "c" starts the key "2:ab1:c", while "a" with "bc" gives "1:a2:bc".
  auto add = [&key](const std::string& aPart) { key += std::to_string(aPart.size()) + ':' + aPart; };
  add(aInfo.Driver);
  add(aInfo.Path);
  add(aInfo.Connect);
  std::vector<std::pair<std::string, std::string>> params = aInfo.Params;
  // Sorted in a copy, so the same parameters listed in another order find the same connections.
  std::sort(params.begin(), params.end());
  for (const auto& [name, value] : params) {
    add(name);
    add(value);
  }
  key += aInfo.ReadOnly ? 'R' : 'W';
  return key;
}

std::unique_ptr<TSqlConnection> TSqlConnectionPool::Take(const TSqlConnectInfo& aInfo) {
  const std::string key = Key(aInfo);
  for (;;) {
    std::unique_ptr<TSqlConnection> taken;
    {
      std::lock_guard lock(lock_);
      lastUse_ = Clock::now();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->first != key) continue;
        taken = std::move(it->second);
        // A reverse iterator's base is one element further on, so the step with next is what makes
        // erase hit the element just matched.
        idle_.erase(std::next(it).base());
        break;
      }
    }
    if (!taken) return nullptr;
    // Reset once more, outside the lock: a connection the database server
    // ended while it waited fails here instead of at its new user's first
    // statement.
    if (taken->Reset()) return taken;
  }
}

void TSqlConnectionPool::Give(const TSqlConnectInfo& aInfo, std::unique_ptr<TSqlConnection> aConnection) {
  if (!aConnection || MaxIdle() == 0 || !aConnection->Reset()) return;
  std::unique_ptr<TSqlConnection> closed;  // closed outside the lock
  std::lock_guard lock(lock_);
  // MaxIdle above took and released the lock, so the limit may have dropped to 0 since. The list
  // can then be empty and has no front to remove.
  if (idle_.size() >= maxIdle_) {
    if (idle_.empty()) {
      closed = std::move(aConnection);
      return;
    }
    // The longest idle makes room.
    closed = std::move(idle_.front().second);
    idle_.erase(idle_.begin());
  }
  idle_.emplace_back(Key(aInfo), std::move(aConnection));
  lastUse_ = Clock::now();
  ArmShed(quietMs_);
}

void TSqlConnectionPool::SetQuietTime(uint32_t aMs) {
  std::lock_guard lock(lock_);
  quietMs_ = aMs;
  ArmShed(quietMs_);
}

// Call with lock_ held. shedArmed_ allows one pending timer at a time, so a new quiet time takes
// effect when the pending one fires. The timer holds a weak reference and does not keep the pool
// alive; a pool without a shared owner gets no timer.
void TSqlConnectionPool::ArmShed(uint32_t aDelayMs) {
  if (quietMs_ == 0 || shedArmed_ || idle_.size() <= 1 || !Application().Running()) return;
  std::weak_ptr<TSqlConnectionPool> self = weak_from_this();
  if (self.expired()) return;
  shedArmed_ = true;
  Application().SetTimer(
      std::max<uint32_t>(aDelayMs, 1),
      [self] {
        if (const std::shared_ptr<TSqlConnectionPool> pool = self.lock()) pool->ShedWhenQuiet();
      },
      false);
}

void TSqlConnectionPool::ShedWhenQuiet() {
  std::vector<std::pair<std::string, std::unique_ptr<TSqlConnection>>> closed;  // closed outside the lock
  std::lock_guard lock(lock_);
  // Must be cleared before ArmShed below, which returns at once while it is set.
  shedArmed_ = false;
  if (quietMs_ == 0 || idle_.size() <= 1) return;
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastUse_).count();
  if (quiet < quietMs_) {
    // Waits only for the remainder: with a quiet time of 5000 and the last use 3000 ms ago, the
    // next check comes in 2000 ms.
    ArmShed(static_cast<uint32_t>(quietMs_ - quiet));
    return;
  }
  // The size test above guarantees at least two entries; the last, most recently returned one
  // stays.
  std::move(idle_.begin(), idle_.end() - 1, std::back_inserter(closed));
  idle_.erase(idle_.begin(), idle_.end() - 1);
  NoteMemoryFreed();
}

void TSqlConnectionPool::Clear() {
  std::vector<std::pair<std::string, std::unique_ptr<TSqlConnection>>> closed;
  std::lock_guard lock(lock_);
  closed.swap(idle_);
}

size_t TSqlConnectionPool::IdleCount() {
  std::lock_guard lock(lock_);
  return idle_.size();
}

size_t TSqlConnectionPool::MaxIdle() {
  std::lock_guard lock(lock_);
  return maxIdle_;
}

void TSqlConnectionPool::SetMaxIdle(size_t aValue) {
  std::vector<std::pair<std::string, std::unique_ptr<TSqlConnection>>> closed;
  std::lock_guard lock(lock_);
  maxIdle_ = aValue;
  // Drops the longest idle first; closed was declared before the lock, so the connections end
  // after it is released.
  while (idle_.size() > maxIdle_) {
    closed.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
}

}  // namespace kv
