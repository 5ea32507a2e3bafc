#pragma once
// Thread broadcasts of a server being designed: a designed server has no
// workers of its own to carry deferred sends, so its broadcaster queues each
// message here and one thread sends them in turn.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/app/Threads.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TKavlonBase;
class TkvUser;

// One queued server message.
class TkvBrMsgItem : public TObject {
public:
  explicit TkvBrMsgItem(TKavlonBase* aServer) : server_(aServer) {}
  std::string ClassName() const override { return "TkvBrMsgItem"; }

  // Kind 1: to every connected user but the excluded, from the last user to
  // the first, while the server listens; stopping users are skipped.
  void Execute();

  int32_t Kind() const { return kind_; }
  // The users left out (identities only).
  std::vector<const TkvUser*>& Exclude() { return exclude_; }
  // The saved message list.
  TMemoryStream& Message() { return message_; }

private:
  TKavlonBase* server_;
  int32_t kind_ = 1;
  std::vector<const TkvUser*> exclude_;
  TMemoryStream message_;
};

class TkvServermsgThread : public TThread {
public:
  explicit TkvServermsgThread(TKavlonBase* aServer) : TThread(false), server_(aServer) {}
  std::string ClassName() const override { return "TkvServermsgThread"; }

  // Appends to the queue and wakes the thread.
  void Add(std::unique_ptr<TkvBrMsgItem> aItem);
  // Items queued and not yet taken.
  size_t Pending();

protected:
  // Until terminated: while the server is not listening the queue is
  // discarded; otherwise the items run one by one, outside the lock.
  void Execute() override;
  void TerminatedSet() override;

private:
  TKavlonBase* server_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<TkvBrMsgItem>> queue_;
};

}  // namespace kv
