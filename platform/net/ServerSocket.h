#pragma once
// The server socket: listens on a port and keeps one TCustomSocket per
// accepted client. Its events run on the main loop (see Sockets.h for the
// connection's rules).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/Sockets.h"

namespace kv {

enum TServerType { stNonBlocking, stThreadBlocking };

class TServerSocket : public TObject {
public:
  TServerSocket();
  // Closes the listener and every connection; no event reaches this object
  // afterwards (close it first to see the disconnect events). Destroyed off
  // the main loop, it waits for an event handler of its own that runs now.
  ~TServerSocket() override;
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;
  std::string ClassName() const override { return "TServerSocket"; }

  // Open listens (raising ESocketError when it cannot) and accepts on the
  // main loop; Close closes every connection, the last first, then the
  // listener. Both work from any thread. A connection closed with bytes
  // queued stays listed until they are out (see Sockets.h); destroying the
  // server closes every connection at once.
  bool Active() const;
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // Ends every connection at once, also those a Close left delivering bytes
  // already sent (a peer that reads nothing would hold them to the send
  // time-out): what the system took still goes out, the rest is dropped.
  void CloseConnectionsNow();

  // The port to listen on; 0 takes a free one (see LocalPort).
  int Port() const;
  void SetPort(int Value);
  // The local address to listen on (IPv4 or IPv6); empty: every address of
  // both (every IPv4 address where the system has no IPv6).
  std::string Address() const;
  void SetAddress(std::string Value);
  // The port listened on while active, else 0.
  int LocalPort() const;

  // Only non-blocking servers exist here: stThreadBlocking raises ESocketError.
  TServerType ServerType() const { return stNonBlocking; }
  void SetServerType(TServerType Value);

  // For connections accepted from now on.
  uint32_t SendTimeOut() const;
  void SetSendTimeOut(uint32_t Ms);

  // The open connections, in the order they came.
  int ActiveConnections() const;
  std::shared_ptr<TCustomSocket> Connections(int Index) const;

  // Sender is this server, Socket the connection.
  TSocketNotifyEvent OnClientConnect;
  TSocketNotifyEvent OnClientRead;
  TSocketNotifyEvent OnClientDisconnect;
  TSocketErrorEvent OnClientError;

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace kv
