/*
 * Carries a request engine's traffic over an in-process client end instead of a socket. DoOpen
 * connects that end and waits for its signal, SendBuf queues whole frames to the server's end, and
 * incoming pieces reach DoRead through the OnRead handler set in the constructor. Between
 * PrepareBlockData and FinishBlockData, ReadBlockData takes deliveries on the calling thread until
 * the wait ends, the time runs out or the connection closes.
 */
#include "local/ClientLocal.h"

#include <algorithm>
#include <chrono>

#include "client/Request.h"
#include "local/KavlonLocal.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TClientLocal::TClientLocal(TComponent* AOwner)
    : TClientEngine(AOwner),
      client_(std::make_unique<TLocalClient>(nullptr)),
      connectWait_(std::make_unique<TWaitThread>()) {
  client_->OnConnect = [this](TObject*) { connectWait_->Signal(std::string(), 0); };
  client_->OnDisconnect = [this](TObject*) { DoDisconnected(this); };
  client_->OnRead = [this](TObject*, std::unique_ptr<TMemoryStream>& ms) {
    DoRead(ms->Memory(), static_cast<int32_t>(ms->Size()));
  };
}

TClientLocal::~TClientLocal() {
  Quietly([&] { client_->SetConnected(false); });
  SetLocalServer(nullptr);
  // client_ goes before connectWait_, because its OnConnect handler uses connectWait_.
  client_.reset();
  connectWait_.reset();
}

// TimeOut is turned into milliseconds: 30 gives 30000. Without an owner the wait is 5000.
int32_t TClientLocal::OwnerTimeOutMs() const { return Owner() ? Owner()->TimeOut() * 1000 : 5000; }

void TClientLocal::DoClose() { client_->SetConnected(false); }

bool TClientLocal::DoOpen(const std::string& /*Host*/, uint32_t /*Port*/) {
  if (Owner()) Owner()->SetPingInterval(0);
  if (client_->Connected()) return true;
  if (!localServer_) return false;
  ResetReader();
  if (Owner()) SetOwner(Owner());  // the fresh reader takes the owner's progress handler
  // Armed before connecting: Connect calls OnConnect on this same thread, so the signal is given
  // before WaitSignal is reached.
  if (!connectWait_->PrepareSignal()) return false;
  try {
    client_->SetConnected(true);
  } catch (...) {
    connectWait_->Abandon();
    throw;
  }
  return connectWait_->WaitSignal(OwnerTimeOutMs()) == sgSignaled && client_->Connected();
}

// Returns 0 on a KvException, such as the one thrown when the peer is gone; other exceptions pass
// through.
int32_t TClientLocal::SendBuf(const void* Buf, int32_t Count) {
  try {
    client_->SendBuf(Buf, Count);
    return Count;
  } catch (const KvException&) { return 0; }
}

bool TClientLocal::DoGetConnected() { return client_->Connected(); }

// Divert counts its calls, so each one here needs its FinishBlockData.
void TClientLocal::PrepareBlockData() { client_->Events().Divert(true); }

void TClientLocal::FinishBlockData() { client_->Events().Divert(false); }

TSignalResult TClientLocal::ReadBlockData(int32_t TimeOutMs) {
  TWaitThread* wait = GetReqThread();
  if (!wait) return sgError;
  wait->Wait();
  using Clock = std::chrono::steady_clock;
  const int32_t timeOut = TimeOutMs;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeOut, 0));
  const bool onMain = Application().IsMainThread();
  bool closed = false;
  // The reply is looked for before sleeping right after the send and after
  // each piece, not on every step of a long wait.
  bool look = true;
  while (wait->Waiting()) {
    int32_t step = onMain ? 1 : 20;
    if (timeOut > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With 7 ms left, a step of 20 becomes 7; past the deadline it is 0, which still takes a
      // piece already queued.
      step = static_cast<int32_t>(std::clamp<int64_t>(left, 0, step));
    }
    const bool took = client_->TakeNext(step, look);
    look = took;
    // The server's thread model and earlier deliveries may need the main loop.
    if (onMain) {
      Application().CheckSynchronize();
      Application().ProcessMessages();
    }
    // Tested only when nothing was taken, so pieces queued before a close are still delivered
    // first.
    if (!took && !client_->Connected()) {
      closed = true;
      break;
    }
    // Waiting is asked again, as the delivery just made may have ended the wait in time.
    if (wait->Waiting() && timeOut > 0 && Clock::now() >= deadline) {
      wait->Cancel(std::string(), 0);
      break;
    }
  }
  // A closed connection ends the wait at once; the reply never matched.
  if (closed) wait->Signal(std::string(), 0);
  return wait->GetResult();
}

void TClientLocal::SetLocalServer(TKavlonLocal* Value) {
  if (Value == localServer_) return;
  if (localServer_) localServer_->RemoveFreeNotification(this);
  localServer_ = Value;
  if (localServer_) localServer_->FreeNotification(this);
  // SetServer disconnects a connected client before it changes servers.
  client_->SetServer(localServer_ ? localServer_->LocalServer() : nullptr);
}

void TClientLocal::Notification(TComponent* AComponent, TOperation Operation) {
  TClientEngine::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == localServer_) {
    localServer_ = nullptr;
    if (client_) client_->SetServer(nullptr);
  }
}

namespace {
[[maybe_unused]] const bool clientLocalRegistered = [] {
  RegisterClass<TClientLocal>("TClientLocal", "TClientEngine")
      .Component("LocalServer", &TClientLocal::LocalServer, &TClientLocal::SetLocalServer)
      .Bool("Threading", &TClientLocal::Threading, &TClientLocal::SetThreading, false);
  return true;
}();
}  // namespace

}  // namespace kv
