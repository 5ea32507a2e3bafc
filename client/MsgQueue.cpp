/*
 * Sends messages that expect no answer from a worker, so the caller only queues them. The two Send
 * methods fill a TMsgInQueue and pass it to Add, and the worker later hands it to ProcessMsg,
 * which builds the frame and sends it through the owner. The owner is held as a plain pointer and
 * must outlive the queue.
 */
#include "client/MsgQueue.h"

namespace kv {

TkvMsgQueue::TkvMsgQueue(TSocketRequest* aOwner) : work_(std::make_shared<TSingleWork>()), owner_(aOwner) {
  work_->Resume();
}

TkvMsgQueue::~TkvMsgQueue() {
  Stop();
  // Must follow Stop: queued calls hold this object, so the worker has to end before the members
  // go.
  work_.reset();  // joins the worker (unless this runs on it)
}

void TkvMsgQueue::Add(std::unique_ptr<TMsgInQueue> aMsg) {
  // release() hands the message over to the queue, so it must not be touched here afterwards.
  work_->AddRequest(
      this, [this](TObject* aThread, const Variant& Value, TObject* Obj) { ProcessMsg(aThread, Value, Obj); },
      Variant(), aMsg.release(), true);
}

void TkvMsgQueue::SendMsgNoResult(const std::string& Cmd, const Variant& Data, const std::string& Users) {
  auto msg = std::make_unique<TMsgInQueue>();
  msg->Kind = 0;
  msg->Command = Cmd;
  msg->Data = Data;
  msg->Users = Users;
  Add(std::move(msg));
}

void TkvMsgQueue::SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data) {
  auto msg = std::make_unique<TMsgInQueue>();
  msg->Kind = 1;
  msg->Command = Cmd;
  msg->Data = Data;
  Add(std::move(msg));
}

void TkvMsgQueue::ProcessMsg(TObject* /*aThread*/, const Variant& /*Value*/, TObject* Obj) {
  auto* msg = dynamic_cast<TMsgInQueue*>(Obj);
  if (!msg || !owner_ || !owner_->GetConnected()) return;
  // A list of its own keeps the worker off the request's shared list.
  std::unique_ptr<TmList> list = owner_->NewMessageList();
  list->WriteInteger("ID", owner_->NewID());
  list->WriteBoolean("NORESULT", true);
  list->WriteString("SENDER", owner_->ConnectProp()->UserName());
  list->WriteString("COMMAND", msg->Command);
  list->WriteString("TYPE", msg->Kind == 0 ? "BROADCAST" : "CLIENTMSG");
  list->WriteString("USERS", msg->Kind == 0 ? msg->Users : std::string());
  if (!msg->Data.IsClear()) list->WriteArray("DATA", msg->Data);
  // No connect from here: a closed connection drops the message.
  owner_->SendFrame(*list, false);
}

void TkvMsgQueue::Stop() {
  // Refuse first, then clear; the other way round a message could slip in between.
  work_->StopAccept(true);
  work_->ClearQueue();
}

void TkvMsgQueue::ClearQueue() { work_->ClearQueue(); }

int32_t TkvMsgQueue::QueueCount() { return work_->QueueCount(); }

std::unique_ptr<TMsgQueue> DefaultMsgQueueFactory(TSocketRequest* aRequest) {
  return std::make_unique<TkvMsgQueue>(aRequest);
}

}  // namespace kv
