/*
 * Opens and closes one outgoing TCP connection through a Core shared with the handlers queued on
 * the main loop. Open checks the settings and posts Start, which arms a time-out and looks up or
 * dials the target; the outcome comes back through Connected or Failed. Each open, close and
 * failure takes a new generation number, and a step that carries an old number does nothing. The
 * mutex guards settings and state and is let go before an event fires.
 */
#include "platform/net/ClientSocket.h"

#include <cctype>
#include <cerrno>
#include <mutex>

#include "platform/app/Application.h"
#include "platform/net/SocketHub.h"

namespace kv {

namespace net_detail {

// One connect under way. Its asio objects are touched on the main loop only.
struct Attempt {
  Attempt() : socket(Application().Context()), resolver(Application().Context()), timer(Application().Context()) {}
  // Waits still pending end with operation_aborted, which their handlers drop without an event.
  void Cancel() {
    asio::error_code ec;
    timer.cancel();
    resolver.cancel();
    socket.close(ec);
  }
  asio::ip::tcp::socket socket;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer timer;
};

}  // namespace net_detail

// Queued handlers hold a shared_ptr to it, so it can outlive the client; the hub stops calling the
// Do functions once it is detached.
struct TClientSocket::Core : net_detail::SocketHub, std::enable_shared_from_this<Core> {
  explicit Core(TClientSocket* aOwner) : SocketHub(aOwner), owner(aOwner) {}

  TClientSocket* owner;  // used only while the hub is alive
  // Not recursive: event handlers may call the client's getters, which lock it, so no event may
  // run while it is held.
  mutable std::mutex mutex;
  std::string address, host;
  int port = 0;
  TClientType type = ctNonBlocking;
  uint32_t connectTimeOut = DefaultConnectTimeOut;
  uint32_t sendTimeOut = DefaultSendTimeOut;
  uint64_t generation = 0;  // a new one at each open and close
  bool connecting = false;
  std::string connectError;  // why the last connect failed
  std::shared_ptr<net_detail::Attempt> attempt;
  // The connection holds the hub and the hub holds it here; the client's destructor breaks that
  // cycle.
  std::shared_ptr<TCustomSocket> connection;

  void Open();
  void Close(bool now);
  void Start(uint64_t gen, asio::ip::address addr, std::string name, int port, uint32_t timeout);
  void Connected(uint64_t gen, const std::shared_ptr<net_detail::Attempt>& a);
  void Failed(uint64_t gen, TErrorEvent event, int code, const std::string& reason);

  void DoConnect(TCustomSocket* s) override {
    if (owner->OnConnect) owner->OnConnect(owner, s);
  }
  void DoRead(TCustomSocket* s) override {
    if (owner->OnRead) owner->OnRead(owner, s);
  }
  // After a close and a new connect, s can be the earlier connection that has only now written its
  // last bytes.
  void DoDisconnect(TCustomSocket* s) override {
    if (owner->OnDisconnect) owner->OnDisconnect(owner, s);
  }
  // A handler that sets code to 0 settles the error; otherwise the hub raises ESocketError into
  // Application().HandleException.
  void DoError(TCustomSocket* s, TErrorEvent event, int& code) override {
    if (owner->OnError) owner->OnError(owner, s, event, code);
  }
};

void TClientSocket::Core::Open() {
  std::lock_guard lock(mutex);
  if (connecting || (connection && connection->Connected())) return;
  asio::ip::address addr;
  if (!address.empty()) {
    asio::error_code ec;
    addr = asio::ip::make_address(address, ec);
    if (ec) throw ESocketError(net_detail::SocketErrorText(ec));
  } else if (host.empty()) {
    throw ESocketError("Host name or address required");
  }
  // Nothing above this line changes state, so an Open that throws leaves the client as it was,
  // free to try again.
  uint64_t gen = ++generation;
  connecting = true;
  connectError.clear();
  // Address, host, port and connect time-out are copied into the posted call: a setter called
  // after Open affects the next connect only.
  auto self = shared_from_this();
  // Connects on the main loop, where every asio object of the attempt lives.
  Application().Post([self, gen, addr, name = address.empty() ? host : std::string(), p = port, t = connectTimeOut] {
    self->Start(gen, addr, name, p, t);
  });
}

void TClientSocket::Core::Start(uint64_t gen, asio::ip::address addr, std::string name, int p, uint32_t timeout) {
  auto a = std::make_shared<net_detail::Attempt>();
  {
    std::lock_guard lock(mutex);
    // A Close came before this posted call ran: Open took 1, Close took 2, so Start(1) dials
    // nothing.
    if (gen != generation) return;
    attempt = a;
  }
  auto self = shared_from_this();
  // Armed before the lookup, so one time-out spans the lookup and every address tried after it.
  a->timer.expires_after(std::chrono::milliseconds(timeout == 0 ? 1 : timeout));
  a->timer.async_wait([self, gen, timeout](const asio::error_code& ec) {
    if (!ec) self->Failed(gen, eeConnect, ETIMEDOUT, "timed out after " + std::to_string(timeout) + " ms");
  });
  // Holding the attempt here keeps its socket alive until asio has finished with it.
  auto connected = [self, gen, a](const asio::error_code& ec, const auto&) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) self->Failed(gen, eeConnect, ec.value(), ec.message());
    else self->Connected(gen, a);
  };
  // The name is empty exactly when Address was set, and then no lookup is needed. The one-element
  // list uses the same form of async_connect as the lookup results, so one handler serves both.
  if (name.empty()) {
    asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(p));
    asio::async_connect(a->socket, std::vector<asio::ip::tcp::endpoint>{ep}, connected);
    return;
  }
  a->resolver.async_resolve(name, std::to_string(p),
                            [self, gen, a, connected](const asio::error_code& ec,
                                                      asio::ip::tcp::resolver::results_type results) {
                              if (ec == asio::error::operation_aborted) return;
                              if (ec) {
                                self->Failed(gen, eeLookup, ec.value(), ec.message());
                                return;
                              }
                              asio::async_connect(a->socket, results, connected);
                            });
}

void TClientSocket::Core::Connected(uint64_t gen, const std::shared_ptr<net_detail::Attempt>& a) {
  std::shared_ptr<TCustomSocket> conn;
  {
    std::lock_guard lock(mutex);
    if (gen != generation || attempt != a) return;
    a->timer.cancel();
    a->resolver.cancel();
    // Type and connection are read and set under one lock, so a SetClientType at this moment is
    // seen either here or through HoldReads, never lost.
    conn = net_detail::SocketFactory::Make(std::move(a->socket), shared_from_this(), sendTimeOut, type == ctBlocking);
    connection = conn;
    connecting = false;
    attempt.reset();
  }
  // Reading starts after OnConnect has returned, so the first OnRead cannot overtake it.
  SocketHub::Connected(conn.get());
  net_detail::SocketFactory::Start(conn);
}

void TClientSocket::Core::Failed(uint64_t gen, TErrorEvent event, int code, const std::string& reason) {
  {
    std::lock_guard lock(mutex);
    // Connected leaves the generation alone, and cancelling a timer does not recall a handler
    // already queued. A time-out that fired just as the connect succeeded is stopped by the
    // connecting test.
    if (gen != generation || !connecting) return;
    // Time-out and connect result may both be queued: the first one to fail moves the generation
    // from 3 to 4, say, and the other, still carrying 3, is ignored.
    ++generation;
    connecting = false;
    // The system's words begin a sentence; here they follow a colon.
    connectError = reason.empty() ? std::to_string(code) : reason;
    if (!connectError.empty())
      connectError[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(connectError[0])));
    if (attempt) attempt->Cancel();
    attempt.reset();
  }
  Error(nullptr, event, code);
}

void TClientSocket::Core::Close(bool now) {
  std::shared_ptr<TCustomSocket> conn;
  {
    std::lock_guard lock(mutex);
    ++generation;
    if (connecting) {
      connecting = false;
      // Close may run on any thread, so the asio objects are cancelled by a posted call. The
      // attempt is still null when Start has not run yet; the new generation then stops it.
      if (auto a = std::move(attempt)) Application().Post([a] { a->Cancel(); });
    }
    conn = connection;
  }
  // On the main thread this can run OnDisconnect before it returns, hence outside the lock.
  if (conn && now) net_detail::SocketFactory::CloseNow(*conn);
  else if (conn) conn->Close();
}

TClientSocket::TClientSocket() : core_(std::make_shared<Core>(this)) {}

TClientSocket::~TClientSocket() {
  // Detach comes first, so the close below fires no event into an object that is being destroyed.
  core_->Detach();
  core_->Close(true);
  // The connection keeps the hub for its last events; the hub lets it go.
  std::lock_guard lock(core_->mutex);
  core_->connection.reset();
}

std::string TClientSocket::Address() const {
  std::lock_guard lock(core_->mutex);
  return core_->address;
}

void TClientSocket::SetAddress(std::string Value) {
  std::lock_guard lock(core_->mutex);
  core_->address = std::move(Value);
}

std::string TClientSocket::Host() const {
  std::lock_guard lock(core_->mutex);
  return core_->host;
}

void TClientSocket::SetHost(std::string Value) {
  std::lock_guard lock(core_->mutex);
  core_->host = std::move(Value);
}

int TClientSocket::Port() const {
  std::lock_guard lock(core_->mutex);
  return core_->port;
}

void TClientSocket::SetPort(int Value) {
  // Start narrows the port to 16 bits, where 65536 would silently become 0.
  if (Value < 0 || Value > 65535) throw ESocketError("Invalid port " + std::to_string(Value));
  std::lock_guard lock(core_->mutex);
  core_->port = Value;
}

TClientType TClientSocket::ClientType() const {
  std::lock_guard lock(core_->mutex);
  return core_->type;
}

void TClientSocket::SetClientType(TClientType Value) {
  std::shared_ptr<TCustomSocket> conn;
  {
    std::lock_guard lock(core_->mutex);
    core_->type = Value;
    conn = core_->connection;
  }
  // Switching to blocking waits for a running read handler. That handler may itself need the
  // client's mutex, so holding it here could deadlock.
  if (conn) net_detail::SocketFactory::HoldReads(*conn, Value == ctBlocking);
}

bool TClientSocket::Active() const {
  std::shared_ptr<TCustomSocket> conn = Socket();
  return conn && conn->Connected();
}

void TClientSocket::SetActive(bool Value) {
  if (Value) core_->Open();
  else core_->Close(false);
}

std::string TClientSocket::ConnectError() const {
  std::lock_guard lock(core_->mutex);
  return core_->connectError;
}

bool TClientSocket::Connecting() const {
  std::lock_guard lock(core_->mutex);
  return core_->connecting;
}

std::shared_ptr<TCustomSocket> TClientSocket::Socket() const {
  std::lock_guard lock(core_->mutex);
  return core_->connection;
}

uint32_t TClientSocket::ConnectTimeOut() const {
  std::lock_guard lock(core_->mutex);
  return core_->connectTimeOut;
}

void TClientSocket::SetConnectTimeOut(uint32_t Ms) {
  std::lock_guard lock(core_->mutex);
  core_->connectTimeOut = Ms;
}

uint32_t TClientSocket::SendTimeOut() const {
  std::lock_guard lock(core_->mutex);
  return core_->sendTimeOut;
}

void TClientSocket::SetSendTimeOut(uint32_t Ms) {
  std::shared_ptr<TCustomSocket> conn;
  {
    std::lock_guard lock(core_->mutex);
    core_->sendTimeOut = Ms == 0 ? 1 : Ms;
    conn = core_->connection;
  }
  if (conn) conn->SetSendTimeOut(Ms);
}

}  // namespace kv
