#pragma once
// A plain blocking TCP client for the server's socket tests: it writes bytes
// and reads whole transport frames (a 4-byte length that counts itself, then
// the payload), with time-outs, independently of the library's own client.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MessageList.h"
#include "server/Server.h"
#include "server/User.h"

namespace kvtest {

class RawClient {
public:
  // Connects to 127.0.0.1:aPort; aRcvBuf > 0 shrinks the receive buffer first
  // (a peer that reads slowly fills up soon).
  explicit RawClient(int aPort, int aRcvBuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (aRcvBuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &aRcvBuf, sizeof aRcvBuf);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(aPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int Handle() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& aBytes) {
    size_t at = 0;
    while (at < aBytes.size()) {
      ssize_t n = ::send(fd_, aBytes.data() + at, aBytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // The next frame's payload; nullopt when none came whole in time or the
  // server closed.
  std::optional<std::string> ReadPayload(std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
      if (buf_.size() >= 4) {
        int32_t len;
        std::memcpy(&len, buf_.data(), 4);
        if (len < 4) throw std::runtime_error("bad frame length");
        if (buf_.size() >= static_cast<size_t>(len)) {
          std::string payload = buf_.substr(4, static_cast<size_t>(len) - 4);
          buf_.erase(0, static_cast<size_t>(len));
          return payload;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // The next frame as a message list (nullptr when none came or it is none).
  std::unique_ptr<kv::TmList> ReadList(std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    auto payload = ReadPayload(aLimit);
    if (!payload) return nullptr;
    auto list = std::make_unique<kv::TmList>();
    if (!list->LoadFromString(*payload)) return nullptr;
    return list;
  }

  // True once the server closed the connection (reading and dropping what
  // still comes), false when it is still open after aLimit.
  bool WaitClosed(std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
      buf_.clear();
      if (!Fill(deadline)) return closed_;
    }
  }

private:
  // Reads what comes until the deadline; false at the deadline or at the end.
  bool Fill(std::chrono::steady_clock::time_point aDeadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

// Makes a server's users and keeps a weak reference to each, so that tests
// can check that every connection was finished and freed.
class UserTracker {
public:
  // Installs itself as the server's user class.
  void Attach(kv::TKavlon& aServer) {
    aServer.UserClass = [this](kv::TKavlon* s, kv::TObject* l, kv::TObject* c) {
      auto user = std::make_shared<kv::TkvUser>(s, l, c);
      std::lock_guard lock(mx_);
      users_.push_back(user);
      return user;
    };
  }
  std::shared_ptr<kv::TkvUser> User(size_t i) {
    std::lock_guard lock(mx_);
    return i < users_.size() ? users_[i].lock() : nullptr;
  }
  size_t UsersMade() {
    std::lock_guard lock(mx_);
    return users_.size();
  }
  // Every user made so far is finished (parked or freed).
  bool AllFinished() {
    std::lock_guard lock(mx_);
    for (auto& w : users_)
      if (auto u = w.lock(); u && !u->Finalized()) return false;
    return true;
  }
  // No user made so far is still alive.
  bool AllFreed() {
    std::lock_guard lock(mx_);
    for (auto& w : users_)
      if (!w.expired()) return false;
    return true;
  }

private:
  std::mutex mx_;
  std::vector<std::weak_ptr<kv::TkvUser>> users_;
};

}  // namespace kvtest
