#pragma once
// The in-process engine of a socket request: talks to a TKavlonLocal of the
// same program through an in-process client end. Replies come as the pieces
// the server's send road writes and pass the engine's frame reader, as on
// TCP; the request's own frames go out whole. Deliveries run on the main
// loop, except while a blocking request waits: the waiting thread then takes
// them itself, so that a blocking request on any thread, the main one
// included, gets its reply.
#include <memory>
#include <string>

#include "client/ClientEngine.h"
#include "local/LocalSocket.h"
#include "core/WaitThread.h"

namespace kv {

class TKavlonLocal;

class TClientLocal : public TClientEngine {
public:
  explicit TClientLocal(TComponent* AOwner);
  // Disconnects a connected client end.
  ~TClientLocal() override;

  void DoClose() override;
  TObject* GetSocket() override { return nullptr; }
  // Host and Port are not used; the request's PingInterval becomes 0.
  bool DoOpen(const std::string& Host, uint32_t Port) override;
  int32_t SendBuf(const void* Buf, int32_t Count) override;
  bool DoGetConnected() override;
  int32_t ReceiveBuf(void* /*Buf*/, int32_t /*Count*/) override { return -1; }
  TSignalResult ReadBlockData(int32_t TimeOutMs) override;
  void PrepareBlockData() override;
  void FinishBlockData() override;

  TKavlonLocal* LocalServer() const { return localServer_; }
  void SetLocalServer(TKavlonLocal* Value);
  bool Threading() const { return client_->Threading(); }
  void SetThreading(bool Value) { client_->SetThreading(Value); }
  TLocalClient& Client() { return *client_; }

  void Notification(TComponent* AComponent, TOperation Operation) override;
  std::string ClassName() const override { return "TClientLocal"; }

private:
  int32_t OwnerTimeOutMs() const;

  std::unique_ptr<TLocalClient> client_;
  TKavlonLocal* localServer_ = nullptr;
  std::unique_ptr<TWaitThread> connectWait_;
};

}  // namespace kv
