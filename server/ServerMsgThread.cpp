/*
 * Delivers queued server messages to the connected users from one background thread. Add puts an
 * item at the back of the queue, Execute takes it from the front under the lock, and the item then
 * sends itself to a snapshot of the user list, so a slow send blocks neither Add nor Pending.
 */
#include "server/ServerMsgThread.h"

#include <algorithm>
#include <chrono>

#include "server/Server.h"
#include "server/User.h"

namespace kv {

void TkvBrMsgItem::Execute() {
  if (kind_ != 1 || !server_) return;
  TkvUserList users;
  server_->GetUnlockedUserList(users);
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    if (server_->State() != ssListening) break;
    const auto& user = *it;
    if (!user || user->GetStop()) continue;
    if (std::find(exclude_.begin(), exclude_.end(), user.get()) != exclude_.end()) continue;
    user->SendData(&message_);
  }
}

void TkvServermsgThread::Add(std::unique_ptr<TkvBrMsgItem> aItem) {
  {
    std::lock_guard lock(lock_);
    queue_.push_back(std::move(aItem));
  }
  wake_.notify_one();
}

size_t TkvServermsgThread::Pending() {
  std::lock_guard lock(lock_);
  return queue_.size();
}

void TkvServermsgThread::Execute() {
  while (!Terminated()) {
    std::unique_ptr<TkvBrMsgItem> item;
    {
      std::unique_lock lock(lock_);
      if (server_->State() != ssListening) {
        queue_.clear();
      } else if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      // Nothing to do: look again when woken, or after a while for a server
      // that starts listening.
      if (!item) {
        if (!Terminated()) wake_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
    }
    item->Execute();
  }
}

// Passing through the lock closes a gap: Execute tests Terminated and starts waiting under it, so
// the notify cannot fall between the two and be missed.
void TkvServermsgThread::TerminatedSet() {
  { std::lock_guard lock(lock_); }
  wake_.notify_all();
}

}  // namespace kv
