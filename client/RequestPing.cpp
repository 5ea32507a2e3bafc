// The request's side of pinging: the text ping, the ping thread's handlers
// and the ping time-out.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/Request.h"
#include "platform/app/Application.h"

namespace kv {

bool TSocketRequest::SendPing() { return SendString(kPingText); }

bool TSocketRequest::SendString(const std::string& Text) {
  // The bridge's road takes no raw bytes: nothing goes out there.
  TClientEngine* engine = Road();
  if (!engine || !engine->DoGetConnected()) return false;
  // [length] 13, text length, text: one frame, never between another's pieces.
  std::string frame;
  auto put = [&frame](int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    frame.append(b, 4);
  };
  const int32_t payload = 8 + static_cast<int32_t>(Text.size());
  if (engine->LengthPrefix) put(payload + 4);
  put(kPayloadPingText);
  put(static_cast<int32_t>(Text.size()));
  frame += Text;
  TLock sendLock(engine->SendLock());
  return engine->SendBuf(frame.data(), static_cast<int32_t>(frame.size())) == static_cast<int32_t>(frame.size());
}

void TSocketRequest::ExecPing(TObject* /*Sender*/) {
  if (destroying_ || !GetConnected()) return;
  if (Busy()) {
    // A running request shows the link is used; the next ping waits.
    if (auto ping = pingThread_.load()) ping->ResetPing();
    return;
  }
  SendPing();
}

void TSocketRequest::PingTimeOut(TObject* Sender) {
  if (destroying_ || !GetConnected()) return;
  // Only the time-out of the request's current ping thread counts.
  std::shared_ptr<TkvPingThread> ping = pingThread_.load();
  if (ping.get() != Sender) return;
  // Whoever holds ConnectLock is connecting or closing; a closing one may
  // wait for the ping thread, which waits for this call: never block here.
  std::unique_lock<TCriticalSection> lock(connectLock_, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (!GetConnected()) return;
    Application().CheckSynchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  if (!GetConnected()) return;
  SetConnected(false);
  lock.unlock();
  DoOnPingTimeout(ping.get());
}

void TSocketRequest::DoOnPingTimeout(TObject* Sender) {
  if (OnPingTimeout) OnPingTimeout(Sender);
}

}  // namespace kv
