#include "client/ClientSockel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "client/Request.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"

namespace kv {

bool IsAddressText(const std::string& Host) {
  return std::all_of(Host.begin(), Host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

TClientSockel::TClientSockel(TComponent* AOwner)
    : TClientEngine(AOwner), connectWait_(std::make_unique<TWaitThread>()) {
  client_.store(std::make_shared<TClientSocket>());
}

TClientSockel::~TClientSockel() {
  if (auto client = client_.exchange(nullptr)) client->Close();
  connectWait_.reset();
}

void TClientSockel::DoClose() {
  if (auto client = client_.load()) client->SetActive(false);
}

int32_t TClientSockel::OwnerTimeOutMs() const { return Owner() ? Owner()->TimeOut() * 1000 : 5000; }

bool TClientSockel::DoOpen(const std::string& Host, uint32_t Port) {
  // Other threads (the ping thread, lock renewals) may ask whether the
  // engine is connected meanwhile: they see the old socket, none, or the new.
  if (auto old = client_.exchange(nullptr)) old->Close();
  SetOpenTimedOut(false);
  connectErrorCode_.store(0);
  auto client = std::make_shared<TClientSocket>();
  client->SetClientType(ctNonBlocking);
  client->OnConnect = [this](TObject*, TCustomSocket*) { connectWait_->Signal(std::string(), 0); };
  client->OnDisconnect = [this](TObject* /*Sender*/, TCustomSocket*) { DoDisconnected(this); };
  client->OnRead = [this](TObject*, TCustomSocket* Socket) { HandleRead(Socket); };
  client->OnError = [this](TObject*, TCustomSocket*, TErrorEvent ErrorEvent, int& ErrorCode) {
    HandleError(ErrorEvent, ErrorCode);
  };
  if (IsAddressText(Host)) {
    client->SetHost("");
    client->SetAddress(Host);
  } else {
    client->SetAddress("");
    client->SetHost(Host);
  }
  client->SetPort(static_cast<int>(Port));
  const int32_t timeOut = OwnerTimeOutMs();
  if (timeOut > 0) client->SetConnectTimeOut(static_cast<uint32_t>(timeOut));
  ResetReader();
  if (Owner()) SetOwner(Owner());  // the fresh reader takes the owner's progress handler
  client_.store(client);
  // Why the open failed goes to the owner's LastError, with where it went.
  auto failed = [&](std::string reason) {
    if (reason.empty()) reason = client->ConnectError();
    if (reason.empty()) reason = "timed out after " + std::to_string(timeOut) + " ms";
    if (Owner()) Owner()->SetLastError("could not connect to " + Host + ":" + std::to_string(Port) + ": " + reason);
    return false;
  };
  if (!connectWait_->PrepareSignal()) return failed("the engine is closing");
  try {
    client->SetActive(true);
  } catch (const Exception& e) {
    connectWait_->Abandon();
    failed(e.Message());
    throw;
  } catch (...) {
    connectWait_->Abandon();
    throw;
  }
  const TSignalResult waited = connectWait_->WaitSignal(timeOut);
  if (waited == sgSignaled && client->Active()) return true;
  // Timed out: this wait ran out, or the socket's connect time-out or the
  // system's ended the connect first.
  SetOpenTimedOut(waited == sgTimeout || connectErrorCode_.load() == ETIMEDOUT);
  return failed(std::string());
}

int32_t TClientSockel::SendBuf(const void* Buf, int32_t Count) {
  auto client = client_.load();
  auto socket = client ? client->Socket() : nullptr;
  if (!socket || !socket->Connected()) return 0;
  // Inside a blocking request the reply's read follows and finds a close.
  return blockDepth_.load() > 0 ? socket->SendBeforeRead(Buf, Count) : socket->SendBuf(Buf, Count);
}

bool TClientSockel::DoGetConnected() {
  auto client = client_.load();
  return client && client->Active();
}

bool TClientSockel::CheckConnected() {
  auto client = client_.load();
  auto socket = client ? client->Socket() : nullptr;
  return socket && socket->Alive();
}

std::string TClientSockel::EndReason() {
  auto client = client_.load();
  auto socket = client ? client->Socket() : nullptr;
  return socket ? socket->EndReason() : std::string();
}

int32_t TClientSockel::ReceiveBuf(void* Buf, int32_t Count) {
  auto client = client_.load();
  auto socket = client ? client->Socket() : nullptr;
  return socket ? socket->ReceiveBuf(Buf, Count) : -1;
}

void TClientSockel::HandleRead(TCustomSocket* Socket) {
  char buf[ReadSize];
  const int n = Socket->ReceiveBuf(buf, sizeof buf);
  if (n > 0) DoRead(buf, n);
}

void TClientSockel::HandleError(TErrorEvent ErrorEvent, int& ErrorCode) {
  const int code = ErrorCode;
  ErrorCode = 0;
  if (code == SocketErrorWouldBlock) return;
  if (ErrorEvent == eeConnect || ErrorEvent == eeLookup) {
    // The connect failed: the waiting open gives up at once.
    connectErrorCode_.store(code);
    connectWait_->Reset();
    return;
  }
  // The socket closes itself and its disconnect event follows, which ends
  // the connection for the request; closing here covers the rest.
  DoClose();
}

void TClientSockel::PrepareBlockData() {
  ++blockDepth_;
  if (auto client = client_.load()) client->SetClientType(ctBlocking);
}

void TClientSockel::FinishBlockData() {
  if (auto client = client_.load()) client->SetClientType(ctNonBlocking);
  --blockDepth_;
}

TSignalResult TClientSockel::ReadBlockData(int32_t TimeOutMs) {
  TWaitThread* wait = GetReqThread();
  if (!wait) return sgError;
  auto client = client_.load();
  auto socket = client ? client->Socket() : nullptr;
  wait->Wait();
  using Clock = std::chrono::steady_clock;
  const int32_t timeOut = TimeOutMs;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeOut > 0 ? timeOut : 0);
  const bool onMain = Application().IsMainThread() && Application().Running();
  // With the caller's-thread model the reply is matched inside DoRead; other
  // models match it on a worker, so the socket wait is kept short.
  const bool inlineModel = Owner() && Owner()->ThreadModel() == tmSingleSession;
  char buf[ReadSize];
  bool closed = false;
  while (wait->Waiting()) {
    if (!socket || !socket->Connected()) {
      closed = true;
      break;
    }
    int32_t step = onMain ? 1 : (inlineModel ? 100 : 5);
    if (timeOut > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      step = static_cast<int32_t>(std::clamp<int64_t>(left, 0, step));
    }
    const int n = socket->ReceiveWait(buf, sizeof buf, step);
    if (n < 0) {
      closed = true;
      break;
    }
    if (n > 0) DoRead(buf, n);
    if (onMain) Application().ProcessMessages();
    if (wait->Waiting() && timeOut > 0 && Clock::now() >= deadline) {
      wait->Cancel(std::string(), 0);
      break;
    }
  }
  // A closed connection ends the wait at once; the reply never matched.
  if (closed) wait->Signal(std::string(), 0);
  return wait->GetResult();
}

namespace {
[[maybe_unused]] const bool clientSockelRegistered = [] {
  RegisterClass<TClientSockel>("TClientSockel", "TClientEngine");
  return true;
}();
}  // namespace

}  // namespace kv
