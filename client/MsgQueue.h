#pragma once
// The message queue of a socket request: messages that expect no answer
// (to other clients or to the server) go out one after another from a worker
// of their own, so that the caller never waits for the transport.
#include <cstdint>
#include <memory>
#include <string>

#include "client/Request.h"
#include "core/SingleThreadWork.h"

namespace kv {

// One queued message; freed by the worker after it ran.
class TMsgInQueue : public TObject {
public:
  // 0: a message to other clients (BROADCAST); 1: to the server (CLIENTMSG).
  uint8_t Kind = 0;
  std::string Command;
  Variant Data;
  std::string Users;
  std::string ClassName() const override { return "TMsgInQueue"; }
};

class TkvMsgQueue : public TMsgQueue {
public:
  // Starts its worker.
  explicit TkvMsgQueue(TSocketRequest* aOwner);
  // Drops what waits and waits for a message being sent.
  ~TkvMsgQueue() override;

  void SendMsgNoResult(const std::string& Cmd, const Variant& Data, const std::string& Users) override;
  void SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data) override;
  // On the worker: sends one queued message in a list of its own while the
  // owner is connected, and drops it otherwise.
  void ProcessMsg(TObject* aThread, const Variant& Value, TObject* Obj);
  // Refuses further messages and drops the waiting ones.
  void Stop() override;
  void ClearQueue() override;
  int32_t QueueCount() override;

  TSocketRequest* Owner() const { return owner_; }
  std::string ClassName() const override { return "TMsgQueue"; }

private:
  void Add(std::unique_ptr<TMsgInQueue> aMsg);

  std::shared_ptr<TSingleWork> work_;
  TSocketRequest* owner_;
};

// The default queue of a request.
std::unique_ptr<TMsgQueue> DefaultMsgQueueFactory(TSocketRequest* aRequest);

}  // namespace kv
