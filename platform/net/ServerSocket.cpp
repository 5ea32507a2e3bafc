/*
 * Listens on one port and keeps a list of the accepted connections. Open binds the acceptor and
 * arms the first accept; Accepted then lists the new connection, arms the next accept, fires the
 * connect event and starts the reading. A connection leaves the list when the hub reports its end
 * through Removed, not when it is told to close. The generation number, changed by opening and by
 * closing a listener, lets late accept and retry handlers see that their listener is gone. The
 * mutex guards the list and the acceptor and is not held while events run.
 */
#include "platform/net/ServerSocket.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/app/Application.h"
#include "platform/net/SocketHub.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

// Pending accepts, retries and connections share ownership of it, so it stays valid after the
// server object is gone.
struct TServerSocket::Core : net_detail::SocketHub, std::enable_shared_from_this<Core> {
  explicit Core(TServerSocket* aOwner) : SocketHub(aOwner), owner(aOwner) {}

  TServerSocket* owner;  // used only while the hub is alive
  mutable std::mutex mutex;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry;
  uint64_t generation = 0;  // a new one at each open and close
  int port = 0;
  int localPort = 0;
  std::string address;
  uint32_t sendTimeOut = DefaultSendTimeOut;
  std::vector<std::shared_ptr<TCustomSocket>> connections;

  void Open();
  void Close(bool now);
  void Accept();  // with the mutex held
  void Accepted(uint64_t gen, const asio::error_code& ec, asio::ip::tcp::socket socket);

  void DoConnect(TCustomSocket* s) override {
    if (owner->OnClientConnect) owner->OnClientConnect(owner, s);
  }
  void DoRead(TCustomSocket* s) override {
    if (owner->OnClientRead) owner->OnClientRead(owner, s);
  }
  void DoDisconnect(TCustomSocket* s) override {
    if (owner->OnClientDisconnect) owner->OnClientDisconnect(owner, s);
  }
  // The error goes on to Application().HandleException as an ESocketError unless the handler sets
  // code to 0.
  void DoError(TCustomSocket* s, TErrorEvent event, int& code) override {
    if (owner->OnClientError) owner->OnClientError(owner, s, event, code);
  }
  // Runs before the disconnect event, so OnClientDisconnect no longer finds s in the list. It is
  // called even after Detach, which is how the list empties once the server is destroyed.
  void Removed(TCustomSocket* s) override {
    std::lock_guard lock(mutex);
    auto it = std::find_if(connections.begin(), connections.end(), [s](const auto& c) { return c.get() == s; });
    if (it != connections.end()) connections.erase(it);
  }
};

void TServerSocket::Core::Open() {
  std::lock_guard lock(mutex);
  if (acceptor) return;
  asio::error_code ec;
  // Without an address: every IPv6 and IPv4 address on one socket, so that a
  // client whose "localhost" is ::1 gets in at its first try; every IPv4
  // address where the system has no IPv6.
  asio::ip::address bindTo = asio::ip::address_v6::any();
  if (!address.empty()) {
    bindTo = asio::ip::make_address(address, ec);
    if (ec) throw ESocketError(net_detail::SocketErrorText(ec));
  }
  // Built in a local: if a step below fails, the throw closes it, acceptor stays null and Open can
  // be tried again.
  auto a = std::make_unique<asio::ip::tcp::acceptor>(Application().Context());
  asio::ip::tcp::endpoint ep(bindTo, static_cast<uint16_t>(port));
  a->open(ep.protocol(), ec);
  if (ec && address.empty()) {
    ep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    ec.clear();
    a->open(ep.protocol(), ec);
  }
  // Each step runs only if the ones before it succeeded, so the error thrown at the end is the
  // first one met.
  if (!ec && ep.protocol() == asio::ip::tcp::v6() && address.empty()) a->set_option(asio::ip::v6_only(false), ec);
  // Lets the server listen again on its port while old connections still linger in TIME_WAIT.
  if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  // With port 0 the system has picked a free port at bind, and this reads the real number.
  if (!ec) localPort = a->local_endpoint(ec).port();
  if (ec) throw ESocketError(net_detail::SocketErrorText(ec));
  acceptor = std::move(a);
  // Must come before Accept, which hands the current generation to its handler.
  ++generation;
  Accept();
}

// One accept is pending at a time. Asio never runs the handler inside async_accept, so the mutex
// held here cannot block Accepted on the same thread.
void TServerSocket::Core::Accept() {
  auto self = shared_from_this();
  uint64_t gen = generation;
  acceptor->async_accept(Application().Context(),
                         [self, gen](const asio::error_code& ec, asio::ip::tcp::socket socket) {
                           self->Accepted(gen, ec, std::move(socket));
                         });
}

void TServerSocket::Core::Accepted(uint64_t gen, const asio::error_code& ec, asio::ip::tcp::socket socket) {
  std::shared_ptr<TCustomSocket> conn;
  {
    std::lock_guard lock(mutex);
    if (gen != generation || !acceptor) return;  // closed meanwhile: the socket closes with us
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, say: try again a little later instead of spinning.
      auto self = shared_from_this();
      retry = std::make_unique<asio::steady_timer>(Application().Context(), std::chrono::milliseconds(50));
      retry->async_wait([self, gen](const asio::error_code& e) {
        if (e) return;
        std::lock_guard held(self->mutex);
        // The timer may have expired just before a Close cancelled it, so generation and acceptor
        // are checked again.
        if (gen == self->generation && self->acceptor) self->Accept();
      });
      return;
    }
    conn = net_detail::SocketFactory::Make(std::move(socket), shared_from_this(), sendTimeOut, false);
    // Listed before the event, so OnClientConnect already finds the connection in Connections.
    connections.push_back(conn);
    // Armed while the lock still vouches for the acceptor: the connect event below may close the
    // server.
    Accept();
  }
  Connected(conn.get());
  // Started after OnClientConnect, so that event comes before the first OnClientRead.
  net_detail::SocketFactory::Start(conn);
}

void TServerSocket::Core::Close(bool now) {
  std::vector<std::shared_ptr<TCustomSocket>> open;
  {
    std::lock_guard lock(mutex);
    // Connections closed earlier may still be writing their last bytes: the
    // server's end stops them too.
    if (!acceptor && !now) return;
    if (acceptor) {
      ++generation;
      asio::error_code ec;
      acceptor->close(ec);
      acceptor.reset();
      if (retry) retry->cancel();
      retry.reset();
      localPort = 0;
    }
    // Works on a copy, because on the main thread a close can call Removed at once, which locks
    // the mutex and erases from the list. With three connections the loop closes 2, 1, 0.
    open = connections;
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (now) net_detail::SocketFactory::CloseNow(**it);
    else (*it)->Close();
  }
}

TServerSocket::TServerSocket() : core_(std::make_shared<Core>(this)) {}

TServerSocket::~TServerSocket() {
  // Detached first, so the closes below raise no events; Removed still runs for each connection
  // and ends its shared ownership with the hub.
  core_->Detach();
  core_->Close(true);
}

bool TServerSocket::Active() const {
  std::lock_guard lock(core_->mutex);
  return core_->acceptor != nullptr;
}

// Stops the listening too if the server is active. After a plain Close it ends the connections
// that are still writing.
void TServerSocket::CloseConnectionsNow() { core_->Close(true); }

void TServerSocket::SetActive(bool Value) {
  if (Value) core_->Open();
  else core_->Close(false);
}

int TServerSocket::Port() const {
  std::lock_guard lock(core_->mutex);
  return core_->port;
}

void TServerSocket::SetPort(int Value) {
  if (Value < 0 || Value > 65535) throw ESocketError("Invalid port " + std::to_string(Value));
  std::lock_guard lock(core_->mutex);
  core_->port = Value;
}

std::string TServerSocket::Address() const {
  std::lock_guard lock(core_->mutex);
  return core_->address;
}

void TServerSocket::SetAddress(std::string Value) {
  std::lock_guard lock(core_->mutex);
  core_->address = std::move(Value);
}

int TServerSocket::LocalPort() const {
  std::lock_guard lock(core_->mutex);
  return core_->localPort;
}

void TServerSocket::SetServerType(TServerType Value) {
  if (Value != stNonBlocking) throw ESocketError("Thread-blocking server sockets are not supported");
}

uint32_t TServerSocket::SendTimeOut() const {
  std::lock_guard lock(core_->mutex);
  return core_->sendTimeOut;
}

void TServerSocket::SetSendTimeOut(uint32_t Ms) {
  std::lock_guard lock(core_->mutex);
  core_->sendTimeOut = Ms == 0 ? 1 : Ms;
}

// Counts closed connections that are still writing their queued bytes.
int TServerSocket::ActiveConnections() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<int>(core_->connections.size());
}

std::shared_ptr<TCustomSocket> TServerSocket::Connections(int Index) const {
  std::lock_guard lock(core_->mutex);
  // The list can shrink between a call to ActiveConnections and this one, so an index that was
  // good a moment ago may raise EListError. The returned pointer keeps its connection alive after
  // it leaves the list.
  if (Index < 0 || Index >= static_cast<int>(core_->connections.size()))
    throw EListError(Format(SListIndexError, Index));
  return core_->connections[static_cast<size_t>(Index)];
}

}  // namespace kv
