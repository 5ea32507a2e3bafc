#pragma once
// Inside platform/net: the link between connections and the component that
// owns them. The component may die while its connections still have work on
// the main loop (queued handlers keep them alive); its hub outlives it, and
// Detach makes sure no event reaches it afterwards.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/net/Sockets.h"

namespace kv::net_detail {

class SocketHub {
public:
  explicit SocketHub(TObject* sender) : sender_(sender) {}
  virtual ~SocketHub() = default;

  // The component goes: waits for an event handler of it that runs now (on
  // the main loop), then lets no further event through.
  void Detach();
  bool Alive();

  // Event dispatch, on the main loop. Exceptions of the handlers go to
  // Application().HandleException.
  void Connected(TCustomSocket* socket);
  void Read(TCustomSocket* socket);
  // Always tells the component's list; fires the event while alive.
  void Disconnected(TCustomSocket* socket);
  void Error(TCustomSocket* socket, TErrorEvent event, int code);

protected:
  TObject* Sender() const { return sender_; }
  virtual void DoConnect(TCustomSocket* socket) = 0;
  virtual void DoRead(TCustomSocket* socket) = 0;
  virtual void DoDisconnect(TCustomSocket* socket) = 0;
  virtual void DoError(TCustomSocket* socket, TErrorEvent event, int& code) = 0;
  // The connection ended: drop it from the component's list.
  virtual void Removed(TCustomSocket* /*socket*/) {}

private:
  template <class Fn>
  void Dispatch(Fn&& fn);

  std::recursive_mutex eventLock_;
  bool alive_ = true;
  TObject* sender_;
};

class SocketFactory {
public:
  // Wraps a connected asio socket; reading starts with Start.
  static std::shared_ptr<TCustomSocket> Make(asio::ip::tcp::socket&& socket, std::shared_ptr<SocketHub> hub,
                                             uint32_t sendTimeOut, bool holdReads);
  static void Start(const std::shared_ptr<TCustomSocket>& socket) { socket->StartReading(); }
  static void HoldReads(TCustomSocket& socket, bool hold) { socket.HoldReads(hold); }
  // The owner goes: closes without waiting for queued bytes.
  static void CloseNow(TCustomSocket& socket) { socket.CloseNow(); }
};

// "Socket error N (text)", the message of an ESocketError.
std::string SocketErrorText(int code);
std::string SocketErrorText(const asio::error_code& error);

}  // namespace kv::net_detail
