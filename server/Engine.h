#pragma once
// The transport engine interface: accepts connections, delivers their bytes
// to the users and writes replies. Concrete engines (sockets, in-process)
// supply the abstract operations; the connection handling and the send road
// are shared here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TkvUser;
class TKavlonBase;
class TKavlon;

class TKavlonEngine : public TKVBase {
public:
  explicit TKavlonEngine(TComponent* AOwner);
  // A concrete engine calls CloseEngine first in its own destructor (virtual
  // operations no longer reach it here).
  ~TKavlonEngine() override;
  std::string ClassName() const override { return "TKavlonEngine"; }

  // Whether the engine is listening.
  virtual bool GetActive() = 0;
  // Starts or stops listening.
  virtual void DoActive(bool aValue) = 0;
  virtual void AfterOpen() {}
  virtual void AfterClose() {}
  // Writes bytes to the user's connection; False when the connection failed.
  virtual bool DoSendData(TkvUser* aUser, const void* aBuffer, int32_t aCount) = 0;
  // Writes a whole stream in pieces.
  virtual bool SendCommonStream(TkvUser* aUser, TStream* aStream);
  virtual std::string GetUserIP(TkvUser* aUser) = 0;
  // The send road: the stream, through the server's outbound hook, with the
  // 4-byte frame length when aWithLength (and the engine's prefix switch).
  virtual bool SendData(TkvUser* aUser, TStream* aStream, bool aWithLength);
  virtual bool GetConnected(TkvUser* aUser) = 0;
  // The user that belongs to a transport object.
  virtual TkvUser* GetUser(TObject* aSocket) = 0;
  // Closes the user's connection; the engine's close handling (CloseUser)
  // follows.
  virtual void DoDisconnect(TkvUser* aUser) = 0;

  // Connection handling, for concrete engines.
  std::shared_ptr<TkvUser> CreateUser(TObject* aListener, TObject* aSocket);
  void InitConnect(TkvUser* aUser);
  void Adduser(TkvUser* aUser);
  void Removeuser(TkvUser* aUser);
  // OnAccept may refuse the connection, which is then disconnected.
  bool DoConnect(TkvUser* aUser);
  // The connection has closed.
  void CloseUser(TkvUser* aUser);
  // The work method that finishes a logged-in user (aData is the user).
  void ActionOnDisconnect(const std::shared_ptr<TkvUser>& aUser);
  // Disconnects every listed user, the last first.
  void DisconnectAll();
  void ListLock();
  void ListUnLock();

  // The stream's bytes from the start, without the frame length of the road.
  bool SendFileData(TkvUser* aUser, TStream* aStream, bool aWithLength);
  // Raw bytes, in pieces under the user's send lock; the first failed piece
  // ends the send with False and disconnects the user.
  bool SendBuf(TkvUser* aUser, const void* aBuffer, int32_t aCount);

  TKavlonBase* Server() const { return server_; }
  TKavlon* KavlonServer() const;
  bool LengthPrefix() const { return lengthPrefix_; }
  void SetLengthPrefix(bool v) { lengthPrefix_ = v; }
  bool OwnListLocking() const { return ownListLocking_.load(); }

protected:
  // Closes the server through this engine while it still is whole, then stops
  // listening. Concrete engines call it at the start of their destructor.
  void CloseEngine();
  // Waits (5 s at most) until every user in aClosing, guarded by aLock, is
  // finished or gone: the server hears of an engine's end after its users'
  // disconnect work. On the main thread it keeps running what that work
  // waits for there.
  static void WaitClosing(std::mutex& aLock, std::vector<std::weak_ptr<TkvUser>>& aClosing);

private:
  friend class TKavlonBase;
  void SetServer(TKavlonBase* aServer) { server_ = aServer; }
  void SetOwnListLocking(bool v) { ownListLocking_.store(v); }
  // The direct path of SendData and SendFileData.
  bool SendDirect(TkvUser* aUser, TStream* aStream, bool aWithLength);

  bool lengthPrefix_ = true;
  TKavlonBase* server_ = nullptr;
  TCriticalSection listLock_;
  std::atomic<bool> ownListLocking_{false};
};

}  // namespace kv
