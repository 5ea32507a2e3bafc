/*
 * Delivers a message list by a direct call into the host: Exchange relies on Post, which
 * serializes the list, calls through the owner's bridge caller and hands over the reply before
 * returning.
 */
#include "client/BridgeEngine.h"

#include "client/Request.h"

namespace kv {

TBridgeEngine::TBridgeEngine(TSocketRequest* aRequest) : TClientEngine(nullptr) {
  LoginOnConnect = false;
  LengthPrefix = false;
  SetOwner(aRequest);
}

bool TBridgeEngine::DoGetConnected() {
  TSocketRequest* owner = Owner();
  return owner && !owner->ComponentState().Contains(csDesigning);
}

bool TBridgeEngine::Post(TmList& List) {
  TSocketRequest* owner = Owner();
  if (!owner) return false;
  TMemoryStream stream;
  List.SaveToStream(stream);
  List.AssignEvent(owner);
  TMemoryStream reply;
  stream.SetPosition(0);
  // Read once before the call, so the request code sent and the decision to take a reply agree.
  const bool waits = owner->Busy();
  owner->BridgeCaller()->Request(stream, reply, waits);
  if (waits) owner->TakeReply(reply);
  return true;
}

TSignalResult TBridgeEngine::Exchange(TmList& List, bool /*Blocking*/, int32_t /*TimeOutMs*/) {
  Post(List);
  TSocketRequest* owner = Owner();
  return owner && owner->AwaitedID() == 0 ? sgSignaled : sgTimeout;
}

}  // namespace kv
