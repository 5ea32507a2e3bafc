#pragma once
// The TCP transport of the server: a transport engine over the server socket
// of platform/net, and the small locked object pool it owns.
//
// Socket events (connect, read, disconnect, error) run on the main loop. A
// read event hands the reading to the server's thread model: the socket's
// read stays deferred until that work finished, so one read per connection is
// in flight and the chunks reach the user's reader in order. Under the
// per-user model the user's own worker keeps the read while the client stays
// busy: it waits a little on the socket for the next request (ending the wait
// at once when another call for the user is queued) before the main loop
// watches the connection again. Sends go out in one SendBuf per piece; a
// peer that takes no byte for SendTimeOut milliseconds is dropped instead of
// being retried for ever.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/KvType.h"
#include "platform/app/CriticalSections.h"
#include "platform/net/ServerSocket.h"
#include "server/Engine.h"

namespace kv {

// A pool of owned objects behind a lock.
class TKvSimplePool : public TObject {
public:
  // May take the object over by setting it to nullptr; what it leaves is deleted.
  using TFreeEvent = std::function<void(TObject* Sender, TObject*& aObject)>;

  TKvSimplePool() = default;
  // Clears the pool (freeing every object).
  ~TKvSimplePool() override;
  TKvSimplePool(const TKvSimplePool&) = delete;
  TKvSimplePool& operator=(const TKvSimplePool&) = delete;
  std::string ClassName() const override { return "TKvSimplePool"; }

  // Adds aObject unless it is already there; False (and not taken) when the
  // pool is stopped or holds aMax objects already (aMax 0: no limit).
  bool Put(TObject* aObject, int32_t aMax = 0);
  // Put, and a refused object is freed.
  bool PutOrFree(TObject* aObject, int32_t aMax = 0);
  // The first object, taken out of the pool; nullptr when empty.
  TObject* Get();
  // Get; False when stopped or empty.
  bool GetObj(TObject*& aObject);
  int32_t Count();
  // Frees and removes the object at aIndex; other indexes do nothing.
  void Delete(int32_t aIndex);
  void Remove(TObject* aObject);
  void Clear();
  void Stop() { stopped_.store(true); }
  bool Stopped() const { return stopped_.load(); }

  // Raises OnFree, then deletes what is left and sets aObject to nullptr.
  virtual void FreeObject(TObject* Sender, TObject*& aObject);

  TFreeEvent OnFree;

private:
  TCriticalSection lock_;
  std::vector<TObject*> list_;
  std::atomic<bool> stopped_{false};
};

class TKavlonSockel : public TKavlonEngine {
public:
  explicit TKavlonSockel(TComponent* AOwner);
  // Closes the server through this engine, then every connection; users that
  // are still open are finished before the socket goes.
  ~TKavlonSockel() override;
  std::string ClassName() const override { return "TKavlonSockel"; }

  bool GetActive() override;
  void DoActive(bool aValue) override;
  bool DoSendData(TkvUser* aUser, const void* aBuffer, int32_t aCount) override;
  std::string GetUserIP(TkvUser* aUser) override;
  bool GetConnected(TkvUser* aUser) override;
  TkvUser* GetUser(TObject* aSocket) override;
  void DoDisconnect(TkvUser* aUser) override;

  // The user's connection; nullptr for nullptr or a user without one.
  std::shared_ptr<TCustomSocket> AsUserSocket(TkvUser* aUser);
  // One socket send of all bytes; aSent gets what the socket accepted.
  bool DoBufSend(TkvUser* aUser, const void* aBuffer, int32_t aCount, int32_t& aSent);

  TServerSocket* SvServer() const { return socket_.get(); }
  TKvSimplePool* Pool() const { return pool_.get(); }
  TkvServerType ServerType() const { return serverType_; }
  // KvException "This property can not be changed on Active" while listening;
  // otherwise the type stays nstNonBlocking (the only one there is).
  void SetServerType(TkvServerType aValue);
  // Milliseconds a peer may take no byte of a pending send before it is
  // dropped; for connections accepted from then on.
  uint32_t SendTimeOut() const;
  void SetSendTimeOut(uint32_t aValue);
  // The port listened on while active (ConnectProp.Port 0 takes a free one).
  int LocalPort() const;
  // Open connections (those whose disconnect was not handled yet).
  int32_t ConnectionCount();

  // Socket events (main loop).
  void ServerConnect(TObject* Sender, TCustomSocket* aSocket);
  void ServerRead(TObject* Sender, TCustomSocket* aSocket);
  void ServerDisConnect(TObject* Sender, TCustomSocket* aSocket);
  void DoError(TObject* Sender, TCustomSocket* aSocket, TErrorEvent aErrorEvent, int& aErrorCode);

private:
  struct Conn {
    std::shared_ptr<TCustomSocket> socket;
    std::shared_ptr<TkvUser> user;
  };
  // Takes the connection of a user out of the table; false when someone
  // else already did (only the taker finishes the user).
  bool Claim(TkvUser* aUser, TCustomSocket* aSocket, Conn& aConn);
  // Finishes a connection taken with Claim.
  void Finish(Conn& aConn);
  // Finishes every connection still in the table.
  void FinishAll();
  std::shared_ptr<TCustomSocket> SocketOf(TkvUser* aUser);
  // Interrupts the statements of busy users whose peer has gone; true while
  // a read is under way or a user is busy (the watch goes on).
  bool StopHungUp();

  class HangUpWatch;
  std::shared_ptr<HangUpWatch> hangUps_;
  std::unique_ptr<TServerSocket> socket_;
  std::unique_ptr<TKvSimplePool> pool_;
  TkvServerType serverType_ = nstNonBlocking;
  std::mutex connsLock_;
  std::unordered_map<TkvUser*, Conn> conns_;
  std::vector<std::weak_ptr<TkvUser>> closing_;  // guarded by connsLock_
};

}  // namespace kv
