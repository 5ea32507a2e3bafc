#pragma once
// The TCP engine of a socket request, on the platform's client socket. The
// socket runs non-blocking with its events on the main loop; for a blocking
// request the calling thread reads the socket itself, waiting on it.
#include <atomic>
#include <memory>
#include <string>

#include "client/ClientEngine.h"
#include "core/WaitThread.h"
#include "platform/net/ClientSocket.h"
#include "platform/rtl/SharedSlot.h"

namespace kv {

class TClientSockel : public TClientEngine {
public:
  explicit TClientSockel(TComponent* AOwner);
  // Closes an active socket.
  ~TClientSockel() override;

  void DoClose() override;
  TObject* GetSocket() override { return client_.load().get(); }
  // A host of digits and dots only (or empty) is taken as an address, any
  // other as a host name. Waits up to the owner's TimeOut for the connect.
  // A failed open leaves its cause in the owner's LastError: "could not
  // connect to HOST:PORT: " and the system's reason ("timed out after N ms"
  // when the TimeOut passed, or the system's own time-out: OpenTimedOut).
  bool DoOpen(const std::string& Host, uint32_t Port) override;
  // Waits (off the main loop) until the socket took everything; fewer bytes
  // once the connection dropped.
  int32_t SendBuf(const void* Buf, int32_t Count) override;
  bool DoGetConnected() override;
  bool CheckConnected() override;
  std::string EndReason() override;
  int32_t ReceiveBuf(void* Buf, int32_t Count) override;
  // Reads on the calling thread until the owner's wait object is answered,
  // TimeOutMs passed, or the connection closed (which ends the wait at once).
  TSignalResult ReadBlockData(int32_t TimeOutMs) override;
  // Socket events stop taking the bytes until FinishBlockData.
  void PrepareBlockData() override;
  void FinishBlockData() override;

  TClientSocket* Client() const { return client_.load().get(); }
  std::string ClassName() const override { return "TClientSockel"; }

  // Bytes taken from the socket per read: large replies come in a few
  // thousand reads rather than tens of thousands.
  static constexpr int32_t ReadSize = 64 * 1024;

private:
  void HandleRead(TCustomSocket* Socket);
  void HandleError(TErrorEvent ErrorEvent, int& ErrorCode);
  int32_t OwnerTimeOutMs() const;

  // Replaced by each open while other threads may read it.
  TSharedSlot<TClientSocket> client_;
  std::unique_ptr<TWaitThread> connectWait_;
  std::atomic<int> blockDepth_{0};        // blocking requests under way
  std::atomic<int> connectErrorCode_{0};  // the system's code of the last failed connect
};

// True when Host is written as an address: digits and dots only, or empty.
bool IsAddressText(const std::string& Host);

}  // namespace kv
