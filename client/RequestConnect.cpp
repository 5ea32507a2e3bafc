// Connecting, the login and the end of a connection.
#include <chrono>
#include <thread>

#include "client/Request.h"
#include "core/PooledWork.h"
#include "core/SingleThreadWork.h"
#include "platform/app/Application.h"
#include "platform/app/Screen.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

void TSocketRequest::SetConnected(bool Value) {
  // Nothing to open or close without an engine, or on a road that stands open.
  TClientEngine* engine = Road();
  if (!engine || engine->AlwaysOpen()) return;
  if (Value == GetConnected()) {
    // A transport that already closed may still leave the state to tidy.
    if (!Value && (pingThread_.load() || msgQueue_.load())) {
      TLock lock(connectLock_);
      DropPingAndQueue();
    }
    return;
  }
  std::unique_lock<TCriticalSection> lock(connectLock_);
  if (!Value) {
    engine->DoClose();
    DropPingAndQueue();
    waitObject_->Reset();
    {
      TLock idLock(idLock_);
      if (awaitedID_ != -1) awaitedID_ = 0;
    }
    // Gives the close a moment to reach the main loop; the main loop itself
    // delivered it already and must not stall.
    if (!Application().IsMainThread()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  if (GetConnected()) throw KvException("Kavlon: The request is already connected to server (SetConnected)");
  if (connectProp_->Port() == 0 || connectProp_->Host().empty())
    throw KvException("Kavlon: Invalid Host or Port (SetConnected)");
  waitObject_->Reset();
  engine->SetOwner(this);
  lastError_.clear();
  std::string stage = "Failed to connect server";
  const int32_t cursor = waitCursor_;
  Screen().SetCursor(cursor);
  bool opened = false;
  try {
    opened = engine->DoOpen(connectProp_->Host(), connectProp_->Port());
  } catch (const Exception& e) {
    if (lastError_.empty()) lastError_ = e.Message();
    opened = false;
  } catch (...) { opened = false; }
  if (!opened) {
    Screen().SetCursor(crDefault);
    // The cause (the engine's, or at least where the connect went) follows
    // the fixed text on a line of its own.
    if (lastError_.empty())
      lastError_ = "could not connect to " + connectProp_->Host() + ":" + std::to_string(connectProp_->Port());
    const std::string cause = lastError_;
    FireError(engine->OpenTimedOut(), 0, cause);
    if (!HasOption(doSilentException))
      throw KvException("Kavlon: Can not open connection\r\n" + stage + "(SetConnected)\r\n" + cause);
    return;
  }
  stage = "Failed to login server";
  try {
    DoConnected(this);
  } catch (...) {
    Screen().SetCursor(crDefault);
    if (!HasOption(doSilentException)) throw KvException(lastError_ + "\r\n (SetConencted-" + stage + ")");
    return;
  }
  Screen().SetCursor(crDefault);
  // A login that failed silently ends the connect here: nothing outlives it.
  if (state_ != stConnected) return;
  if (HasOption(doStreaming) && MsgQueueFactory) msgQueue_ = std::shared_ptr<TMsgQueue>(MsgQueueFactory(this));
  serverVersion_ = -1;
  if (engine->SupportPing() && pingInterval_ > 0 && PingThreadFactory)
    pingThread_ = std::shared_ptr<TkvPingThread>(PingThreadFactory(this));
  lock.unlock();
  if (state_ == stConnected && OnConnected) OnConnected(this);
}

void TSocketRequest::DropPingAndQueue() {
  if (auto ping = pingThread_.exchange(nullptr)) ping->Stop(500);
  if (auto queue = msgQueue_.exchange(nullptr)) queue->Stop();
}

void TSocketRequest::DoShakeHand() {
  if (OnShakeHand) OnShakeHand(this);
}

void TSocketRequest::DoConnected(TObject* /*Sender*/) {
  TClientEngine* engine = Road();
  if (!engine || !engine->LoginOnConnect) return;
  if (HasOption(doUnBound)) {
    state_ = stConnected;
    return;
  }
  if (threadModel_ == tmThreadPooling)
    if (auto* pool = dynamic_cast<TPooledWork*>(work_.get())) pool->Start();
  // The request list is swapped for the login's: no request may use it meanwhile.
  EnterRequest();
  TScopeExit hold([this] { LeaveRequest(); });
  requestList_->Compress = HasOption(doCompress);
  requestList_->MinCompressSize = static_cast<int32_t>(minCompressSize_);
  DoShakeHand();
  const int32_t id = NewID();
  DoLogin();
  TmList reply(this);
  if (waitCursor_ != 0) Screen().SetCursor(waitCursor_);
  state_ = stLogin;

  auto login = std::make_unique<TmList>(this);
  login->Compress = requestList_->Compress;
  login->MinCompressSize = requestList_->MinCompressSize;
  login->WriteInteger("ID", id);
  login->WriteString("TYPE", "LOGIN");
  const std::string params = connectProp_->Params()->Text();
  if (!params.empty()) login->WriteString("PARAMS", params);
  if (loginParams_->Count() > 0) loginParams_->AddToTmList("DATA", *login);
  login->WriteString("USERNAME", connectProp_->UserName());
  login->WriteString("PASSWORD", connectProp_->Password());
  login->WriteString("GROUP", connectProp_->Group());
  login->WriteString("APPNAME", connectProp_->AppName());
  login->WriteString("DATABASENAME", connectProp_->DatabaseName());
  if (linkOption_->LinkType() == ntSubLink) login->WriteBoolean("MAINLINK", false);
  if (!linkOption_->UseDB()) login->WriteBoolean("USEDB", false);
  if (!serverLock_->LockID().empty()) login->WriteString("LOCKID", serverLock_->LockID());

  std::unique_ptr<TmList> saved = SwapRequestList(std::move(login));
  TScopeExit restore([&] {
    SwapRequestList(std::move(saved));
    Screen().SetCursor(crDefault);
  });

  bool ok = false;
  lastError_.clear();  // what the login leaves is its own
  try {
    loggingIn_ = true;
    ok = SendAndWait(&reply, id, 0);
    loggingIn_ = false;
  } catch (...) {
    loggingIn_ = false;
    // A time-out exception: the login failed like any other way.
    ok = false;
  }
  if (!ok) {
    state_ = stIdle;
    engine->DoClose();
    // A refusal or a time-out left its text; a connection that dropped
    // during the login did not.
    if (lastError_.empty()) {
      lastError_ = "the server at " + connectProp_->Host() + ":" + std::to_string(connectProp_->Port()) +
                   " closed the connection during the login";
      FireError(false, 0, lastError_);
    }
    if (!HasOption(doSilentException)) throw KvException("Kavlon: Connection Error (DoConnected)\r\n" + lastError_);
    return;
  }
  if (GetConnected()) {
    state_ = stConnected;
    connectProp_->SetBanner(reply.ReadString("BANNER", ""));
    dateFormat_ = reply.ReadString("DATEFORMAT", "yyyy-mm-dd");
    localAddr_ = reply.ReadString("LOCALADDR", "");
    loginParams_->ReadFromTmList("DATA", reply);
  }
}

void TSocketRequest::DoDisConnected(TObject* /*Sender*/) {
  state_ = stIdle;
  // A bridge-mode request has no connection that could have closed.
  if (TClientEngine* road = Road(); road && road->AlwaysOpen()) return;
  if (auto queue = msgQueue_.load(); queue && HasOption(doStreaming)) {
    queue->Stop();
    queue->ClearQueue();
  }
  if (threadModel_ == tmThreadPooling && work_) work_->Stop();
  if (auto ping = pingThread_.exchange(nullptr)) ping->Stop(500);
  // A waiting request stops waiting; its reply never matched.
  waitObject_->Signal(std::string(), 0);
  if (OnDisconnected) OnDisconnected(this);
}

}  // namespace kv
