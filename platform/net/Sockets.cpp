#include "platform/net/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "platform/app/Application.h"
#include "platform/net/SocketHub.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

using Clock = std::chrono::steady_clock;
using net_detail::SocketHub;

namespace {

std::atomic<uint32_t> lastHandle{0};

uint32_t NewHandle() {
  uint32_t h;
  do h = ++lastHandle;
  while (h == 0);
  return h;
}

// Milliseconds from now to deadline for poll, at least 0, rounded up.
int MsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Writes what the socket takes now. Returns the bytes written; sets err on a
// hard error (a full socket is no error).
size_t WriteSome(int fd, const char* p, size_t n, int& err) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    err = r < 0 ? errno : EPIPE;
    break;
  }
  return done;
}

bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// True when the peer closed its side or the connection failed; code is the
// error (0 for a plain close). A plain close counts only once nothing is left
// to read, unless unreadToo.
bool PeerGone(int fd, bool unreadToo, int& code) {
  pollfd p{fd, POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  code = 0;
  if (p.revents & POLLERR) {
    socklen_t len = sizeof code;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
    if (code != 0) return true;
  }
  int pending = 0;
  if (!unreadToo && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return false;
  return true;
}

// Drops what the peer sent and nobody will read: closing a descriptor with
// unread bytes resets the connection, and the reset loses what is still on its
// way out. Bounded, in case the peer keeps sending.
// Every read and write of ours says MSG_DONTWAIT; the descriptor itself
// blocks, so that a thread that owns the reading can wait inside recv (one
// system call per message instead of a poll and a recv). True when it was
// non-blocking.
bool MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) return false;
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

void DiscardInput(int fd) {
  char scratch[16384];
  for (int i = 0; i < 64; ++i) {
    ssize_t r = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
}

std::string AddressText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

void GuardedCall(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) { Application().HandleException(std::current_exception()); }
}

}  // namespace

namespace net_detail {

std::string SocketErrorText(int code) {
  return "Socket error " + std::to_string(code) + " (" + std::strerror(code) + ")";
}

std::string SocketErrorText(const asio::error_code& error) {
  return "Socket error " + std::to_string(error.value()) + " (" + error.message() + ")";
}

template <class Fn>
void SocketHub::Dispatch(Fn&& fn) {
  std::lock_guard lock(eventLock_);
  if (!alive_) return;
  GuardedCall(fn);
}

void SocketHub::Detach() {
  std::lock_guard lock(eventLock_);
  alive_ = false;
}

bool SocketHub::Alive() {
  std::lock_guard lock(eventLock_);
  return alive_;
}

void SocketHub::Connected(TCustomSocket* socket) {
  Dispatch([&] { DoConnect(socket); });
}

void SocketHub::Read(TCustomSocket* socket) {
  Dispatch([&] { DoRead(socket); });
}

void SocketHub::Disconnected(TCustomSocket* socket) {
  Removed(socket);
  Dispatch([&] { DoDisconnect(socket); });
}

void SocketHub::Error(TCustomSocket* socket, TErrorEvent event, int code) {
  Dispatch([&] {
    int left = code;
    DoError(socket, event, left);
    if (left != 0) throw ESocketError(SocketErrorText(left));
  });
}

}  // namespace net_detail

struct TCustomSocket::Impl {
  Impl(asio::ip::tcp::socket&& s, std::shared_ptr<SocketHub> h, uint32_t timeout)
      : socket(std::move(s)),
        sendTimer(Application().Context()),
        rewatchTimer(Application().Context()),
        hub(std::move(h)),
        handle(NewHandle()),
        sendTimeOut(timeout) {}

  // Guards the state below and every use of `socket` and `sendTimer`; never
  // held while an event handler runs.
  mutable std::mutex mutex;
  std::condition_variable cv;  // send progress and close, for waiting senders
  asio::ip::tcp::socket socket;
  asio::steady_timer sendTimer;
  // Blocking mode: starts the loop's wait again once the socket was left
  // unheld for a moment.
  asio::steady_timer rewatchTimer;
  int fd = -1;
  int users = 0;          // threads using the descriptor number outside the lock
  bool closed = false;    // no more reads and no new sends (Connected() is false)
  bool draining = false;  // closed with bytes queued: the loop writes them, then shuts
  bool shut = false;      // no more I/O at all; the descriptor is shut down
  bool released = false;  // the descriptor is closed
  bool finished = false;  // the disconnect event went out
  bool failed = false;    // the socket found the end itself (endCode: its error, 0 for the peer's close)
  int endCode = 0;
  bool watching = false;  // a readiness check or wait is queued on the loop
  bool held = false;      // blocking mode: the loop does not read
  // The descriptor is in the loop's reactor. A thread that reads the
  // connection itself takes it out, so that the bytes it reads do not also
  // wake the loop; the loop's next wait puts it back.
  bool attached = true;
  bool rewatchPending = false;
  int recvTimeOut = 0;  // the descriptor's receive time-out (ms; 0: none)
  Clock::time_point holdEnded;
  bool inFlight = false;  // a read event is being handled
  bool deferred = false;
  bool consumed = false;  // the current read took bytes
  bool writing = false;   // the loop writes the queue
  std::vector<char> out;  // bytes queued by main-thread sends
  size_t outPos = 0;
  Clock::time_point lastProgress;
  // A worker's SendBuf is under way: main-thread sends go to `later` and join
  // the queue when it ends, so they neither wait for it nor split its bytes.
  bool workerSending = false;
  std::vector<char> later;

  std::recursive_mutex sendLock;  // one worker's SendBuf at a time
  std::recursive_mutex readLock;  // the loop's read handler against blocking readers
  std::recursive_mutex userLock;  // Lock/Unlock

  std::shared_ptr<SocketHub> hub;
  std::atomic<void*> data{nullptr};
  const uint32_t handle;
  std::atomic<uint32_t> sendTimeOut;
  asio::ip::tcp::endpoint remote, local;
};

std::shared_ptr<TCustomSocket> net_detail::SocketFactory::Make(asio::ip::tcp::socket&& socket,
                                                               std::shared_ptr<SocketHub> hub, uint32_t sendTimeOut,
                                                               bool holdReads) {
  auto impl = std::make_unique<TCustomSocket::Impl>(std::move(socket), std::move(hub), sendTimeOut);
  asio::error_code ec;
  impl->socket.non_blocking(true, ec);
  impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  impl->remote = impl->socket.remote_endpoint(ec);
  impl->local = impl->socket.local_endpoint(ec);
  impl->fd = impl->socket.native_handle();
  MakeBlocking(impl->fd);
  impl->held = holdReads;
  return std::shared_ptr<TCustomSocket>(new TCustomSocket(std::move(impl)));
}

TCustomSocket::TCustomSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TCustomSocket::~TCustomSocket() {
  // The last owner is gone, so no thread and no queued handler uses it.
  std::lock_guard lock(impl_->mutex);
  impl_->closed = impl_->shut = true;
  if (!impl_->released) ReleaseLocked();
}

void TCustomSocket::ReleaseLocked() {
  Impl& m = *impl_;
  m.released = true;
  asio::error_code ec;
  m.sendTimer.cancel();
  m.rewatchTimer.cancel();
  if (m.attached) m.socket.close(ec);
  else ::close(m.fd);
}

void TCustomSocket::DetachLocked() {
  Impl& m = *impl_;
  // Only with no wait of the loop's pending on it: taking it out would abort
  // that wait.
  if (!m.attached || m.released || m.watching || m.writing) return;
  asio::error_code ec;
  m.socket.release(ec);
  if (!ec) m.attached = false;
}

bool TCustomSocket::AttachLocked() {
  Impl& m = *impl_;
  if (m.attached) return true;
  if (m.released) return false;
  asio::error_code ec;
  m.socket.assign(m.local.protocol(), m.fd, ec);
  if (ec) return false;
  m.attached = true;
  // The loop's waits would set the descriptor non-blocking; the socket object
  // is told it is, and the descriptor keeps blocking.
  m.socket.non_blocking(true, ec);
  MakeBlocking(m.fd);
  return true;
}

void TCustomSocket::EndUse() {
  // Called with the mutex held.
  Impl& m = *impl_;
  if (--m.users == 0 && m.shut && !m.released) ReleaseLocked();
}

bool TCustomSocket::Shut() {
  std::lock_guard lock(impl_->mutex);
  return ShutLocked(false);
}

bool TCustomSocket::ShutLocked(bool graceful) {
  Impl& m = *impl_;
  if (m.shut) return false;
  m.shut = m.closed = true;
  m.draining = false;
  if (!m.released) {
    if (graceful) DiscardInput(m.fd);
    // Wakes every thread that waits on the descriptor; the number stays ours
    // until the last of them let go. What the system took still goes out.
    ::shutdown(m.fd, SHUT_RDWR);
    if (m.users == 0) ReleaseLocked();
  }
  m.cv.notify_all();
  return true;
}

void TCustomSocket::Finish() {
  if (Application().IsMainThread()) {
    FinishClose();
  } else {
    auto self = shared_from_this();
    Application().Post([self] { self->FinishClose(); });
  }
}

void TCustomSocket::FinishClose() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished) return;
    impl_->finished = true;
  }
  impl_->hub->Disconnected(this);
}

void TCustomSocket::Fail(TErrorEvent event, int code, bool onLoop) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!ShutLocked(false)) return;
    impl_->failed = true;
    impl_->endCode = code;
  }
  auto self = shared_from_this();
  auto finish = [self, event, code] {
    if (code != 0) self->impl_->hub->Error(self.get(), event, code);
    self->FinishClose();
  };
  if (onLoop) finish();
  else Application().Post(finish);
}

void TCustomSocket::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return;
    m.closed = true;
    if (m.outPos != m.out.size() || !m.later.empty() || m.workerSending) {
      // Sends already reported these bytes as taken: the descriptor stays
      // until they are out (or the send time-out drops the peer). Reading
      // ends now, and the shutdown wakes any thread waiting to read.
      m.draining = true;
      ::shutdown(m.fd, SHUT_RD);
      m.cv.notify_all();
      return;
    }
    ShutLocked(true);
  }
  Finish();
}

void TCustomSocket::CloseNow() {
  if (Shut()) Finish();
}

void TCustomSocket::EndDrain() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    if (!m.draining || m.shut || m.workerSending || m.outPos != m.out.size() || !m.later.empty()) return;
    ShutLocked(true);
  }
  Finish();
}

bool TCustomSocket::Connected() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->closed;
}

bool TCustomSocket::Alive() {
  Impl& m = *impl_;
  int code = 0;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return false;
    if (m.released || !PeerGone(m.fd, false, code)) return true;
  }
  Fail(code != 0 ? eeReceive : eeDisconnect, code, false);
  return false;
}

std::string TCustomSocket::EndReason() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->failed) return std::string();
  if (impl_->endCode == 0) return "closed by the peer";
  std::string text = std::strerror(impl_->endCode);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// ---- reading ----

void TCustomSocket::StartReading() { ArmRead(true); }

void TCustomSocket::ArmRead(bool checkNow) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mutex);
  if (m.closed || m.held || m.inFlight || m.watching) return;
  int code = 0;
  if (!checkNow && PeerGone(m.fd, true, code)) {
    // The last read took nothing and nothing more can come: the close is
    // reported whatever is left unread, or the connection would hang open.
    lock.unlock();
    Fail(code != 0 ? eeReceive : eeDisconnect, code, true);
    return;
  }
  if (checkNow && ReadableNow(m.fd)) {
    m.watching = true;
    auto self = shared_from_this();
    Application().Post([self] { self->OnReadable(); });
    return;
  }
  WatchLocked();
}

void TCustomSocket::WatchLocked() {
  // Starting the wait re-arms the descriptor in the loop's epoll set (or adds
  // it back), which reports bytes that are pending already: nothing that came
  // before the wait is missed, whichever thread starts it.
  Impl& m = *impl_;
  auto self = shared_from_this();
  if (!AttachLocked()) {
    Application().Post([self] { self->Fail(eeReceive, EBADF, true); });
    return;
  }
  m.watching = true;
  m.socket.async_wait(asio::socket_base::wait_read, [self](const asio::error_code& ec) {
    if (ec) {
      std::lock_guard lock(self->impl_->mutex);
      self->impl_->watching = false;
      return;
    }
    self->OnReadable();
  });
}

void TCustomSocket::OnReadable() {
  Impl& m = *impl_;
  int pending = 0;
  {
    std::lock_guard lock(m.mutex);
    m.watching = false;
    if (m.closed || m.held || m.inFlight) return;
    if (::ioctl(m.fd, FIONREAD, &pending) != 0) pending = 0;
    if (pending > 0) {
      m.inFlight = true;
      m.deferred = false;
      m.consumed = false;
    }
  }
  if (pending > 0) {
    {
      std::lock_guard reading(m.readLock);
      bool held;
      {
        std::lock_guard lock(m.mutex);
        held = m.held;
      }
      if (!held) m.hub->Read(this);
    }
    bool check;
    {
      std::lock_guard lock(m.mutex);
      if (m.deferred) return;
      m.inFlight = false;
      check = m.consumed;
    }
    ArmRead(check);
    return;
  }
  // Readable with nothing to read: the peer closed, or an error.
  ssize_t r;
  int err = 0;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return;
    char c;
    do r = ::recv(m.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) err = errno;
  }
  if (r == 0) Fail(eeDisconnect, 0, true);
  else if (r < 0 && err != EAGAIN && err != EWOULDBLOCK) Fail(eeReceive, err, true);
  else ArmRead(r > 0);
}

void TCustomSocket::DeferRead() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->inFlight) impl_->deferred = true;
}

void TCustomSocket::ReadDone() {
  Impl& m = *impl_;
  bool check;
  {
    std::lock_guard lock(m.mutex);
    if (!m.inFlight || !m.deferred) return;
    m.inFlight = false;
    m.deferred = false;
    check = m.consumed;
  }
  auto self = shared_from_this();
  Application().Post([self, check] { self->ArmRead(check); });
}

void TCustomSocket::Unwatch() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (!m.closed && ((m.inFlight && m.deferred) || m.held)) DetachLocked();
}

namespace {
// How long a blocking-mode socket stays out of the loop after a request: the
// next request of a busy client comes sooner and reads for itself.
constexpr auto kRewatchDelay = std::chrono::milliseconds(1);
}  // namespace

void TCustomSocket::ArmRewatchLocked(Clock::time_point due) {
  Impl& m = *impl_;
  m.rewatchPending = true;
  auto self = shared_from_this();
  m.rewatchTimer.expires_at(due);
  m.rewatchTimer.async_wait([self](const asio::error_code& ec) {
    Impl& s = *self->impl_;
    std::lock_guard lock(s.mutex);
    s.rewatchPending = false;
    if (ec || s.closed || s.held) return;  // a hold that ends arms it again
    const auto next = s.holdEnded + kRewatchDelay;
    if (Clock::now() < next) self->ArmRewatchLocked(next);
    else if (!s.inFlight && !s.watching) self->WatchLocked();
  });
}

void TCustomSocket::HoldReads(bool hold) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    if (m.held == hold) return;
    m.held = hold;
    if (!hold) {
      if (m.closed || m.inFlight || m.watching) return;
      // A client that sends request after request reads every reply itself:
      // the loop hears of the connection again only once it stayed unheld
      // for a moment (a pushed message then waits that long at most), not
      // after each request.
      DetachLocked();
      if (m.attached) {
        WatchLocked();
        return;
      }
      m.holdEnded = Clock::now();
      if (!m.rewatchPending) ArmRewatchLocked(m.holdEnded + kRewatchDelay);
      return;
    }
    if (!m.watching) DetachLocked();
  }
  // A read handler that runs now on the loop finishes before the caller reads.
  std::lock_guard reading(m.readLock);
}

int TCustomSocket::ReceiveBuf(void* Buf, int Count) {
  Impl& m = *impl_;
  if (Buf == nullptr || Count <= 0) return Connected() ? 0 : -1;
  std::lock_guard reading(m.readLock);
  ssize_t r;
  int err = 0;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return -1;
    do r = ::recv(m.fd, Buf, static_cast<size_t>(Count), MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) err = errno;
    if (r > 0) m.consumed = true;
  }
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return 0;
  Fail(r == 0 ? eeDisconnect : eeReceive, r == 0 ? 0 : err, false);
  return -1;
}

std::string TCustomSocket::ReceiveText() {
  std::string text(static_cast<size_t>(ReceiveLength()), '\0');
  int n = text.empty() ? 0 : ReceiveBuf(text.data(), static_cast<int>(text.size()));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

int TCustomSocket::ReceiveLength() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return 0;
  int pending = 0;
  if (::ioctl(impl_->fd, FIONREAD, &pending) != 0) return 0;
  return pending;
}

bool TCustomSocket::WaitForData(int TimeOutMs) {
  Impl& m = *impl_;
  auto deadline = Clock::now() + std::chrono::milliseconds(TimeOutMs < 0 ? 0 : TimeOutMs);
  int fd;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return true;
    ++m.users;
    fd = m.fd;
  }
  bool ready = false;
  for (;;) {
    // A main thread that waits here cannot run the loop's writer: it writes
    // its own queued bytes meanwhile (a request larger than the socket buffer
    // must go out before its reply can come).
    short events = POLLIN | POLLRDHUP;
    bool stalled = false;
    int waitMs = TimeOutMs < 0 ? -1 : MsUntil(deadline);
    {
      std::lock_guard lock(m.mutex);
      if (m.closed) break;
      if (m.outPos != m.out.size()) {
        auto stall = m.lastProgress + std::chrono::milliseconds(m.sendTimeOut.load());
        stalled = Clock::now() >= stall;
        events |= POLLOUT;
        if (waitMs < 0 || MsUntil(stall) < waitMs) waitMs = MsUntil(stall);
      }
      // Bytes waiting behind a worker's send join the queue when it ends;
      // nothing wakes the poll then, so look again shortly.
      if (!m.later.empty() && (waitMs < 0 || waitMs > 5)) waitMs = 5;
    }
    if (stalled) {
      Fail(eeSend, ETIMEDOUT, false);
      break;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLIN | POLLERR | POLLHUP))) {
      int err = 0;
      {
        std::lock_guard lock(m.mutex);
        if (!m.closed) err = FlushSomeLocked();
      }
      if (err != 0) Fail(eeSend, err, false);
      continue;
    }
    if (r > 0) {
      ready = true;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ready = true;  // ReceiveBuf reports what went wrong
      break;
    }
    if (TimeOutMs >= 0 && Clock::now() >= deadline) break;
  }
  std::lock_guard lock(m.mutex);
  EndUse();
  return ready || m.closed;
}

int TCustomSocket::ReceiveWait(void* Buf, int Count, int TimeOutMs) {
  Impl& m = *impl_;
  if (Buf == nullptr || Count <= 0) return Connected() ? 0 : -1;
  auto polled = [&] { return WaitForData(TimeOutMs) ? ReceiveBuf(Buf, Count) : 0; };
  if (TimeOutMs <= 0 || Application().IsMainThread()) return polled();
  std::lock_guard reading(m.readLock);
  int fd;
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return -1;
    ++m.users;
    fd = m.fd;
    if (m.recvTimeOut != TimeOutMs) {
      timeval tv{TimeOutMs / 1000, (TimeOutMs % 1000) * 1000};
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) m.recvTimeOut = TimeOutMs;
    }
  }
  // Blocks until bytes come, the time-out passes, or a close shuts the
  // descriptor down.
  const ssize_t r = ::recv(fd, Buf, static_cast<size_t>(Count), 0);
  const int err = r < 0 ? errno : 0;
  {
    std::lock_guard lock(m.mutex);
    EndUse();
    if (m.closed) return -1;
    if (r > 0) {
      m.consumed = true;
      return static_cast<int>(r);
    }
  }
  if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
    // Something set the descriptor non-blocking again: set it back and wait
    // the other way this time.
    if (err != EINTR && MakeBlocking(fd)) return polled();
    return 0;
  }
  Fail(r == 0 ? eeDisconnect : eeReceive, r == 0 ? 0 : err, false);
  return -1;
}

// ---- sending ----

int TCustomSocket::SendText(const std::string& Text) { return SendBuf(Text.data(), static_cast<int>(Text.size())); }

int TCustomSocket::SendBuf(const void* Buf, int Count) {
  if (Buf == nullptr || Count <= 0) return 0;
  if (PeerLeftUnwatched()) return 0;
  return SendChecked(static_cast<const char*>(Buf), Count);
}

int TCustomSocket::SendBeforeRead(const void* Buf, int Count) {
  if (Buf == nullptr || Count <= 0) return 0;
  return SendChecked(static_cast<const char*>(Buf), Count);
}

int TCustomSocket::SendChecked(const char* p, int Count) {
  if (Application().IsMainThread()) return SendOnMain(p, Count);
  Impl& m = *impl_;
  std::lock_guard sending(m.sendLock);
  {
    std::lock_guard lock(m.mutex);
    if (m.closed) return 0;
    m.workerSending = true;
  }
  // Whatever way the send ends, what the main thread gave meanwhile follows it.
  TScopeExit done([this, &m] {
    {
      std::lock_guard lock(m.mutex);
      m.workerSending = false;
      if (!m.shut) QueueLocked(m.later.data(), m.later.size());
      m.later.clear();
    }
    StartWriter();
    EndDrain();  // a close that waited for this send
  });
  return SendWaiting(p, Count);
}

bool TCustomSocket::PeerClosed() const {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (m.closed) return true;
  int code = 0;
  return PeerGone(m.fd, true, code);
}

bool TCustomSocket::PeerLeftUnwatched() {
  // In blocking mode the loop does not read, so nothing sees a peer's close
  // until a thread reads; a send looks first, so that it fails instead of
  // going into a dead connection.
  Impl& m = *impl_;
  int code = 0;
  {
    std::lock_guard lock(m.mutex);
    if (!m.held || m.closed || !PeerGone(m.fd, false, code)) return false;
  }
  Fail(code != 0 ? eeSend : eeDisconnect, code, false);
  return true;
}

int TCustomSocket::SendOnMain(const char* p, int Count) {
  // The main thread never waits: the loop writes what the socket does not take.
  Impl& m = *impl_;
  std::unique_lock lock(m.mutex);
  if (m.closed) return 0;
  if (m.workerSending) {
    m.later.insert(m.later.end(), p, p + Count);
    return Count;
  }
  size_t left = static_cast<size_t>(Count);
  if (m.outPos == m.out.size()) {
    int err = 0;
    size_t n = WriteSome(m.fd, p, left, err);
    if (err != 0) {
      lock.unlock();
      Fail(eeSend, err, false);
      return static_cast<int>(n);
    }
    p += n;
    left -= n;
    if (left == 0) return Count;
  }
  QueueLocked(p, left);
  lock.unlock();
  StartWriter();
  return Count;
}

void TCustomSocket::QueueLocked(const char* p, size_t n) {
  Impl& m = *impl_;
  if (m.outPos == m.out.size()) {
    m.out.clear();
    m.outPos = 0;
    m.lastProgress = Clock::now();  // the time-out counts from here
  } else if (m.outPos > 0) {
    m.out.erase(m.out.begin(), m.out.begin() + static_cast<std::ptrdiff_t>(m.outPos));
    m.outPos = 0;
  }
  m.out.insert(m.out.end(), p, p + n);
}

int TCustomSocket::SendWaiting(const char* p, int Count) {
  Impl& m = *impl_;
  size_t left = static_cast<size_t>(Count);
  auto accepted = [&] { return Count - static_cast<int>(left); };
  const auto timeout = std::chrono::milliseconds(m.sendTimeOut.load());
  std::unique_lock lock(m.mutex);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // A Close meanwhile lets this send finish: the bytes it takes go out.
    if (m.shut) return accepted();
    if (m.outPos == m.out.size()) {
      int err = 0;
      size_t n = WriteSome(m.fd, p, left, err);
      p += n;
      left -= n;
      if (err != 0) {
        lock.unlock();
        Fail(eeSend, err, false);
        return accepted();
      }
      if (left == 0) return Count;
      if (n > 0) deadline = Clock::now() + timeout;
    } else {
      // Bytes queued by the main thread go first; wait while the loop writes them.
      auto until = m.lastProgress + timeout;
      if (Clock::now() >= until) {
        lock.unlock();
        Fail(eeSend, ETIMEDOUT, false);
        return accepted();
      }
      m.cv.wait_until(lock, until);
      continue;
    }
    if (Clock::now() >= deadline) {
      lock.unlock();
      Fail(eeSend, ETIMEDOUT, false);
      return accepted();
    }
    ++m.users;
    int fd = m.fd;
    lock.unlock();
    pollfd pf{fd, POLLOUT, 0};
    int r = ::poll(&pf, 1, MsUntil(deadline));
    (void)r;
    lock.lock();
    EndUse();
  }
}

void TCustomSocket::StartWriter() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (m.writing || m.shut || m.outPos == m.out.size()) return;
  m.writing = true;
  m.lastProgress = Clock::now();
  // Armed on the loop, which also runs the send timer.
  auto self = shared_from_this();
  Application().Post([self] {
    self->WaitWritable();
    self->ArmSendTimer(self->impl_->sendTimeOut.load());
  });
}

void TCustomSocket::WaitWritable() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (m.shut) return;
  auto self = shared_from_this();
  m.socket.async_wait(asio::socket_base::wait_write, [self](const asio::error_code& ec) {
    if (!ec) self->OnWritable();
  });
}

void TCustomSocket::OnWritable() {
  Impl& m = *impl_;
  int err = 0;
  bool written;
  {
    std::lock_guard lock(m.mutex);
    if (m.shut) return;
    err = FlushSomeLocked();
    written = !m.writing;
  }
  if (err != 0) Fail(eeSend, err, true);
  else if (written) EndDrain();
  else WaitWritable();
}

int TCustomSocket::FlushSomeLocked() {
  Impl& m = *impl_;
  int err = 0;
  size_t n = WriteSome(m.fd, m.out.data() + m.outPos, m.out.size() - m.outPos, err);
  m.outPos += n;
  if (n > 0) {
    m.lastProgress = Clock::now();
    m.cv.notify_all();
  }
  if (err == 0 && m.outPos == m.out.size()) {
    m.out.clear();
    m.outPos = 0;
    m.writing = false;
    m.sendTimer.cancel();
  }
  return err;
}

void TCustomSocket::ArmSendTimer(uint32_t ms) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (m.shut || !m.writing) return;
  auto self = shared_from_this();
  m.sendTimer.expires_after(std::chrono::milliseconds(ms == 0 ? 1 : ms));
  m.sendTimer.async_wait([self](const asio::error_code& ec) {
    if (ec) return;
    Impl& s = *self->impl_;
    uint32_t again = 0;
    {
      std::lock_guard held(s.mutex);
      if (s.shut || !s.writing) return;
      auto timeout = std::chrono::milliseconds(s.sendTimeOut.load());
      auto idle = Clock::now() - s.lastProgress;
      if (idle < timeout)
        again = static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(timeout - idle).count());
    }
    if (again > 0) self->ArmSendTimer(again);
    else self->Fail(eeSend, ETIMEDOUT, true);
  });
}

size_t TCustomSocket::QueuedBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out.size() - impl_->outPos + impl_->later.size();
}

// ---- properties ----

void TCustomSocket::Lock() { impl_->userLock.lock(); }
void TCustomSocket::Unlock() { impl_->userLock.unlock(); }

std::string TCustomSocket::RemoteAddress() const { return AddressText(impl_->remote); }

std::string TCustomSocket::RemoteHost() const {
  const auto* sa = impl_->remote.data();
  char host[NI_MAXHOST];
  if (::getnameinfo(sa, static_cast<socklen_t>(impl_->remote.size()), host, sizeof host, nullptr, 0, 0) == 0)
    return host;
  return RemoteAddress();
}

int TCustomSocket::RemotePort() const { return impl_->remote.port(); }
std::string TCustomSocket::LocalAddress() const { return AddressText(impl_->local); }
int TCustomSocket::LocalPort() const { return impl_->local.port(); }

void* TCustomSocket::Data() const { return impl_->data.load(); }
void TCustomSocket::SetData(void* Value) { impl_->data.store(Value); }
uint32_t TCustomSocket::Handle() const { return impl_->handle; }

uint32_t TCustomSocket::SendTimeOut() const { return impl_->sendTimeOut.load(); }
void TCustomSocket::SetSendTimeOut(uint32_t Ms) { impl_->sendTimeOut.store(Ms == 0 ? 1 : Ms); }

}  // namespace kv
