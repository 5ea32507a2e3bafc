#pragma once
// The client socket: one outgoing connection with the platform's events on
// the main loop (see Sockets.h for the connection's rules).
//
// Open connects asynchronously: the host name is resolved, the connection
// made, then OnConnect runs on the main loop; a failure (refused, no such
// host, ConnectTimeOut passed) is an error event eeConnect (or eeLookup) with
// a null Socket, and the client stays inactive.
//
// Blocking mode (ctBlocking): the main loop delivers no read event; the
// thread that wants the bytes waits and reads itself through Socket()'s
// WaitForData and ReceiveBuf. A read that finds the connection closed ends the
// wait at once and the disconnect event goes to the main loop; a peer's close
// while no thread reads is noticed by the next read or send. The mode may
// change at any time; the read handler that runs at the switch to blocking
// mode ends before the switch returns.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/Sockets.h"

namespace kv {

enum TClientType { ctNonBlocking, ctBlocking };

inline constexpr uint32_t DefaultConnectTimeOut = 30000;

class TClientSocket : public TObject {
public:
  TClientSocket();
  // Closes the connection; no event reaches this object afterwards. Destroyed
  // off the main loop, it waits for an event handler of its own that runs now.
  ~TClientSocket() override;
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;
  std::string ClassName() const override { return "TClientSocket"; }

  // Where to connect: Address (an IP address) when set, else Host (a name
  // that is resolved).
  std::string Address() const;
  void SetAddress(std::string Value);
  std::string Host() const;
  void SetHost(std::string Value);
  int Port() const;
  void SetPort(int Value);

  TClientType ClientType() const;
  void SetClientType(TClientType Value);

  // Connected and not closed. SetActive(true) starts connecting (from any
  // thread; nothing happens while connecting or connected); SetActive(false)
  // closes, or stops a connect under way without an event.
  bool Active() const;
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // A connect under way.
  bool Connecting() const;
  // Why the last connect failed, in the system's words ("connection
  // refused", "timed out after 5000 ms"); empty while connecting and after a
  // connect that succeeded.
  std::string ConnectError() const;

  // The current connection (it stays after a close, no longer Connected);
  // nullptr before the first connect.
  std::shared_ptr<TCustomSocket> Socket() const;

  uint32_t ConnectTimeOut() const;
  void SetConnectTimeOut(uint32_t Ms);
  uint32_t SendTimeOut() const;
  void SetSendTimeOut(uint32_t Ms);

  // Sender is this client; Socket its connection (nullptr for connect errors).
  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnRead;
  TSocketNotifyEvent OnDisconnect;
  TSocketErrorEvent OnError;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace kv
