#pragma once
// The server's in-process engine: clients of the same program connect to its
// listening object (LocalServer) through a TClientLocal instead of TCP.
// Each connection's bytes go through the user's frame reader on the server's
// thread model, one delivery at a time; replies take the engine's send road
// and reach the client end piece by piece, in order.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "local/LocalSocket.h"
#include "server/Engine.h"

namespace kv {

class TKavlonLocal : public TKavlonEngine {
public:
  explicit TKavlonLocal(TComponent* AOwner);
  // Closes the server through this engine, then every connection.
  ~TKavlonLocal() override;
  std::string ClassName() const override { return "TKavlonLocal"; }

  TLocalServer* LocalServer() const { return server_.get(); }
  bool Threading() const { return server_->Threading(); }
  void SetThreading(bool Value) { server_->SetThreading(Value); }

  bool GetActive() override;
  void DoActive(bool aValue) override;
  bool DoSendData(TkvUser* aUser, const void* aBuffer, int32_t aCount) override;
  // The loopback address.
  std::string GetUserIP(TkvUser* aUser) override;
  bool GetConnected(TkvUser* aUser) override;
  TkvUser* GetUser(TObject* aSocket) override;
  void DoDisconnect(TkvUser* aUser) override;
  int32_t ConnectionCount();

  // Listening object events.
  void ServerConnect(TObject* Sender, TLocalServerClient* AClient);
  void ServerRead(TObject* Sender, std::unique_ptr<TMemoryStream>& ms);
  void ServerDisConnect(TObject* Sender, TLocalServerClient* AClient);

private:
  struct Conn {
    std::shared_ptr<TLocalServerClient> end;
    std::shared_ptr<TkvUser> user;
  };
  std::shared_ptr<TLocalServerClient> EndOf(TkvUser* aUser);

  std::unique_ptr<TLocalServer> server_;
  std::mutex connsLock_;
  std::unordered_map<TkvUser*, Conn> conns_;
  std::vector<std::weak_ptr<TkvUser>> closing_;  // guarded by connsLock_
};

}  // namespace kv
