#pragma once
// A connected user: one connection of the server. It receives and parses the
// connection's requests, dispatches them and sends the replies. Users are
// shared (the engine, the server's lists and queued work hold references);
// "freeing" a user means dropping the server's reference.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/KvParams.h"
#include "core/MessageList.h"
#include "core/StopTest.h"
#include "core/ThreadedWork.h"
#include "core/VirtualReader.h"
#include "core/WireCodes.h"
#include "platform/app/CriticalSections.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Variant.h"
#include "server/Server.h"
#include "server/UserOptions.h"

namespace kv {

class TKavlon;
class TKavlonBase;
class TKvDataProvider;
class TkvBroadcast;
class TkvDatasetLink;
class TkvServerFileService;
class TTimeOutThread;
class TUserGroup;
class TkvMsgExItem;
class TSingleWork;

// What the login told about the user.
class TkvUserInfo : public TObject {
public:
  std::string UserName;
  std::string Password;
  std::string Address;  // the peer's network address
  std::string Group;
  bool ReadOnly = false;
};

// What the server's OnPrepareLogin found for the LOGIN request now being
// served, for its login handler to read.
struct TkvLoginCheck {
  bool Checked = false;
  std::string UserName;
  bool Passed = false;
};

class TkvUser : public TObject, public TkvStopTest, public std::enable_shared_from_this<TkvUser> {
public:
  // A user of a connection; the engine creates it through the server's user
  // factory.
  TkvUser(TKavlon* aServer, TObject* aListener, TObject* aSocket);
  // A user without a connection (in-process requests): no reader, no server.
  TkvUser();
  ~TkvUser() override;
  TkvUser(const TkvUser&) = delete;
  TkvUser& operator=(const TkvUser&) = delete;
  std::string ClassName() const override { return "TkvUser"; }

  virtual void AfterCreate() {}
  virtual void Receive(std::string& /*aText*/) {}
  // Runs a work method on the main thread and returns when it ran.
  virtual void Synchronize(TWorkEvent aMethod, const Variant& Value, TObject* aObject, bool aWait);

  // A process-wide number that never repeats: HASH and the default lock owner.
  uint32_t Id() const { return id_; }

  // Set-up right after creation (the server's InitConnect).
  void InitData(TThreadedWork* aWork, TCriticalSection* aLock);
  // The end of the connection's work, before the user is parked or freed.
  bool EndData();
  // Only the release of the user's named locks (part of EndData).
  void ReleaseLocks();
  void FinishThread(bool aFree);

  // Receiving.
  void ReadInBuffer(const void* aBuffer, int32_t aCount);
  void ChangeUnbound(bool aUnbound);
  int64_t RemainInboundSize() const;
  void ProcessPingtext();
  void Parse(TmList* aList, std::string& aType);

  // Replies.
  void PrepareResult(TmList* aList, bool aResult);
  void SendResult(bool aResult, const std::string& aMsg, int32_t aErrCode);
  bool Send(TmList* aList);
  // The engine's result: False when nothing could be sent.
  bool SendData(TStream* aStream);
  bool SendFileData(TStream* aFileStream);
  void SendString(const std::string& aText);
  void SendServerMsg(const std::string& aCommand, const Variant& aData);
  // Deferred sends, run on the user's work object.
  void ThreadSend(TmList* aList, int32_t aFlag);
  void ThreadSendStream(TMemoryStream* aStream, int32_t aFlag, bool aWait);
  void SendThreadServerMsg(const std::string& aCommand, const Variant& aData, int32_t aFlag);
  bool CheckReadOnly();

  // State and locks.
  bool GetStop() const;
  bool MustStop() const override { return GetStop(); }
  // Stopping also interrupts the statement the user's request runs: nobody
  // waits for its result any more.
  void SetStop(bool aValue);
  bool GetConnected() const { return !stop_.load(); }
  // The group of the statements this user's requests run (see Server.cpp's
  // ParseData); StopStatements interrupts them, now and from then on.
  TSqlStopGroup* SqlStop() { return &sqlStop_; }
  void StopStatements() { sqlStop_.Stop(); }
  void Disconnect(bool aFlag = false);
  bool Hold(bool aRead, bool aValue = false);
  bool BeginUpdate();
  void EndUpdate();
  void CLLock(bool aEnter);
  bool Loggedin() const { return options_->LoggedIn(); }
  bool WaitingFinish(bool aCheckNeedStop, bool aCheckTimer);
  void ResetIdleTime(bool aStop);
  void ResetIdleTimeout(int32_t aSeconds);
  void DoIdleTimeOut(TObject* Sender, bool& aDone);

  // Database sessions.
  bool PrepareDatabase();
  bool EnterSession(bool aFlag);
  void LeaveSession();
  void ClearSessions();

  // Sub-links.
  void ResetSubLink(TkvUser* aMain, bool aAttach, bool aAdd);
  void DisconnectSubLink();
  void ResetMainLink();
  void RemoveFromUserList() {}

  // Raw-stream login.
  bool CheckLoginUnbound();
  // The owner of this user's named locks: the user name with LockByUserName,
  // else the login's LOCKID, else Id() in decimal.
  std::string LockOwner();

  // Fields the server, the engine and the request handlers use.
  TKavlon* Server() const { return server_.load(); }
  TkvServerUserOptions* Options() const { return options_.get(); }
  TkvUserNeedStop* NeedStop() const { return needStop_.get(); }
  TkvUserInfo& UserInfo() { return info_; }
  TmList* ReplyList() const { return replyList_; }
  TkvVirtualReader* Reader() const { return reader_.get(); }
  TThreadedWork* Works() const { return works_; }
  TObject* CurrentThread() const { return currentThread_.load(); }
  void SetCurrentThread(TObject* aThread) { currentThread_.store(aThread); }
  TObject* Listener() const { return listener_; }
  TObject* Connection() const { return connection_.load(); }
  void SetConnection(TObject* aSocket) { connection_.store(aSocket); }
  TCriticalSection* UserDataLock() const { return userDataLock_; }
  TCriticalSection& SendLock() { return sendLock_; }
  TCriticalSection& ParseLock() { return parseLock_; }
  int32_t RequestID() const { return requestID_.load(); }
  void SetRequestID(int32_t v) { requestID_.store(v); }
  int32_t IncRequestID() { return ++requestID_; }
  TDateTime LastRequest() const { return lastRequest_.load(); }
  void SetLastRequest(TDateTime v) { lastRequest_.store(v); }
  TDateTime ConnectTime() const { return connectTime_; }
  TDateTime FinishTime() const { return finishTime_.load(); }
  void SetFinishTime(TDateTime v) { finishTime_.store(v); }
  // Sets the finish time unless one is set; whether this call set it.
  bool MarkFinished(TDateTime v) {
    TDateTime none{};
    return finishTime_.compare_exchange_strong(none, v);
  }
  uint32_t IdleTimeout() const { return idleTimeout_; }
  bool Busy() const { return busy_.load(); }
  // This thread is inside the user's Parse.
  bool ParsingOnThisThread() const { return busy_.load() && parseThread_.load() == std::this_thread::get_id(); }
  bool Sending() const { return sending_.load(); }
  void SetSending(bool v) { sending_.store(v); }
  int32_t UpdateCount();
  TKvDataProvider* DataProvider() const { return provider_; }
  void SetDataProvider(TKvDataProvider* v) { provider_ = v; }
  TkvBroadcast* Broadcaster() const { return broadcast_.get(); }
  TkvDatasetLink* DatasetLink() const { return datasetLink_.get(); }
  TkvServerFileService* FileService() const { return fileService_.get(); }
  // State a server plug-in keeps for this user under its key; it ends with
  // the connection. Used only from the user's own requests.
  std::unique_ptr<TObject>& PluginState(uint64_t aKey) { return pluginStates_[aKey]; }
  void DropPluginState(uint64_t aKey) { pluginStates_.erase(aKey); }
  TTimeOutThread* IdleTimer() const { return idleTimer_.get(); }
  const TkvOnUserLogin& LoginHandler() const { return onUserLogin_; }
  const TkvOnClientMsg& ClientMsgHandler() const { return onClientMsg_; }

  // Set on the connection's worker before its LOGIN reaches the handler.
  TkvLoginCheck LoginCheck;
  std::string LastDBError;
  std::string LockID;
  std::string AppName;
  std::string SessionName;
  std::string DatabaseName;
  TStringList& Params() { return params_; }
  bool SharedObjects = false;
  bool MayMessage = true;
  bool NoResult = false;        // of the last CLIENTMSG or SHAKHAND
  TUserGroup* Group = nullptr;  // set by the group manager only
  TkvMsgExItem* MsgItem = nullptr;
  // Per-user database objects (owned) and the lent pooled session.
  std::unique_ptr<TObject> DataObject, Database, Session, Transaction;
  TObject* PooledSession = nullptr;
  // Application components the dataset link searches (owned).
  std::unique_ptr<TComponent> ProviderOwner;

  bool SubLink() const { return subLink_.load(); }
  void SetSubLink(bool v) { subLink_.store(v); }
  TkvUser* MainLink() const { return mainLink_; }

  // The user is in the server's user list (set and cleared by the server).
  bool Listed() const { return listed_.load(); }
  void SetListed(bool v) { listed_.store(v); }
  // The main-loop timer of the login deadline (0: none).
  void SetLoginTimer(uint32_t aTimer) { loginTimer_.store(aTimer); }
  uint32_t LoginTimer() const { return loginTimer_.load(); }
  // Kills the login deadline's timer: once logged in, or when the connection
  // ends. A pending timer would keep the user's memory for the deadline.
  void EndLoginDeadline();
  // FinalizeUser ran for this user.
  bool Finalized() const { return finalized_.load(); }
  void SetFinalized() { finalized_.store(true); }

private:
  // Parse's steps: whether the request may be served in the connection's
  // state (and was: a failed shared-database join answers it), the join, and
  // the hand-over to its handler.
  bool Serve(TKavlon* aServer, TmList* aList, const std::string& aType);
  bool JoinSharedDatabase(const std::string& aType);
  void Dispatch(TKavlon* aServer, TmList* aList, const std::string& aType);

  friend class TKavlonBase;
  // The server is gone: the user forgets it (the server's destructor only).
  void DetachServer() { server_.store(nullptr); }
  // The server link held for one use. A server being destroyed forgets its
  // users first and then waits until none of them still holds its link, so
  // a user never reaches a server that is gone.
  class TServerUse {
  public:
    explicit TServerUse(const TkvUser& aUser) : user_(aUser) {
      user_.serverUses_.fetch_add(1);
      server_ = user_.server_.load();
    }
    ~TServerUse() { user_.serverUses_.fetch_sub(1); }
    TServerUse(const TServerUse&) = delete;
    TServerUse& operator=(const TServerUse&) = delete;
    TKavlon* Server() const { return server_; }

  private:
    const TkvUser& user_;
    TKavlon* server_ = nullptr;
  };

  void ConfigureReader();
  // Keeps what a reply of the request being parsed says (OnRequestDone).
  void NoteReply(TmList* aList);
  // Open transfers of plug-ins end with the connection.
  void DropPluginStates();
  bool PlainUser() const { return plain_; }
  void SendThreadMsg(std::shared_ptr<TmList> aList, std::shared_ptr<TMemoryStream> aStream, bool aWait);
  void DoThreadSend(TmList* aList, TMemoryStream* aStream);

  const uint32_t id_;
  const bool plain_;
  TmList* replyList_ = nullptr;
  std::atomic<TDateTime> finishTime_{TDateTime()};
  std::unique_ptr<TkvVirtualReader> reader_;
  std::unique_ptr<TkvServerFileService> fileService_;
  std::map<uint64_t, std::unique_ptr<TObject>> pluginStates_;
  TThreadedWork* works_ = nullptr;
  std::shared_ptr<TSingleWork> ownWork_;  // with one worker per user
  std::atomic<TObject*> currentThread_{nullptr};
  std::shared_ptr<TTimeOutThread> idleTimer_;
  TObject* listener_ = nullptr;
  TCriticalSection* userDataLock_ = nullptr;
  TCriticalSection sendLock_;
  TStringList params_;
  std::atomic<TKavlon*> server_{nullptr};
  mutable std::atomic<int32_t> serverUses_{0};
  // Registered with a server, and released by it when it went first.
  bool registered_ = false;
  std::atomic<bool> released_{false};
  TCriticalSection updateLock_;
  int32_t updateCount_ = 0;
  TkvUserInfo info_;
  std::atomic<TObject*> connection_{nullptr};
  TKvDataProvider* provider_ = nullptr;
  std::atomic<int32_t> requestID_{0};
  std::atomic<TDateTime> lastRequest_{TDateTime()};
  TDateTime connectTime_;
  uint32_t idleTimeout_ = 0;
  std::unique_ptr<TkvBroadcast> broadcast_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  TSqlStopGroup sqlStop_;
  TCriticalSection parseLock_;
  TkvOnUserLogin onUserLogin_;
  TkvOnClientMsg onClientMsg_;
  std::unique_ptr<TkvUserNeedStop> needStop_;
  std::unique_ptr<TkvServerUserOptions> options_;
  std::atomic<bool> sending_{false};
  std::atomic<bool> subLink_{false};
  TCriticalSection subLinksLock_;
  // Weak: a sub-link may go before its main link without telling it.
  std::vector<std::weak_ptr<TkvUser>> subLinks_;
  std::unique_ptr<TkvDatasetLink> datasetLink_;
  TkvUser* mainLink_ = nullptr;
  std::atomic<bool> listed_{false};
  std::atomic<bool> finalized_{false};
  std::atomic<std::thread::id> parseThread_{};
  // While a request is parsed with OnRequestDone set: its outcome so far.
  // Only the parsing thread reads or writes these.
  bool watchReply_ = false;
  TkvRequestOutcome outcome_;
  std::atomic<uint32_t> loginTimer_{0};
};

}  // namespace kv
