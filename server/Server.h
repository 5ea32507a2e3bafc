#pragma once
// The server component: binds a transport engine, keeps the connected users
// and hands every completed payload to its user.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/KvBase.h"
#include "core/KvParams.h"
#include "core/ThreadedWork.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/Variant.h"
#include "sql/SqlStop.h"

namespace kv {

class TkvUser;
class TKvLockBase;
class TKvDataProvider;
class TKavlonEngine;
class TBOManager;
class TKvServerPlugin;
class TkvBroadcast;
class TkvMsgEx;
class TkvTimeoutDaemon;
class TTimeOutManager;
class TkvDatasetLink;
class TkvServerFileService;
class TkvRequestKinds;
class TkvServerReaderFactory;
class TkvConnectProp;
class TkvDBProp;
class TkvLockProp;
class TkvUnBoundOptions;
class TKvPacketOptions;
class TNamedValueList;
class TCustomThreadObject;
class TStrings;
class TKavlon;

enum TKavlonState : uint8_t { ssListening, ssTryListen, ssClosing, ssClosed, ssDestroy };

using TkvOnSelectLocker = std::function<void(TObject* Sender, TkvUser* aUser, TKvLockBase*& aLocker)>;
using TOnAccept = std::function<void(TkvUser* aUser, bool& aAccept)>;
using TkvOnAfterConnect = std::function<void(TObject* Sender, TkvUser* aUSer, bool& aAccept, bool& aSilentDisconnect)>;
using TKvServerReceiveCustomStream = std::function<void(TObject* Sender, TkvUser* aUser, TStream* aStream)>;
using TKvServerReceiveUnBoundStream =
    std::function<void(TObject* Sender, TkvUser* aUser, std::unique_ptr<TMemoryStream>& aStream)>;
using TKvServerUnboundStreamCheck =
    std::function<void(TObject* Sender, TkvUser* aUser, uint32_t aLastSize, TMemoryStream* aStream, int32_t& aSize)>;
using TkvOnRelayMessage = std::function<void(TObject* Sender, TkvUser* aUser, Variant& aExtra)>;
using TkvOnFindUser =
    std::function<bool(TObject* Sender, TkvUser* aSender, const std::string& aName, std::shared_ptr<TkvUser>& AUser)>;
using TkvOnGetVersionInfo = std::function<void(TObject* Sender, TkvUser* aUser, int32_t& aVersion)>;
using TkvOnNeedPlugin = std::function<void(TObject* Sender, TObject* aUser, const std::string& aService,
                                           TKvServerPlugin*& aPlugin, bool& aAutoFree)>;
using TkvOnSelectDataProvider = std::function<void(TObject* Sender, TkvUser* aUser, TKvDataProvider*& aProvider)>;
using TkvOnGetLockName = std::function<void(TObject* Sender, TkvUser* aUser, std::string& aOwner, std::string& aName)>;
using TkvOnGetUniqueID =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aID, int32_t aInc, int64_t& Value)>;
using TkvUserListEvent = std::function<void(TObject* Sender, TkvUser* aUser, int32_t aUserCount)>;
using TkvOnGlobalVarSet =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aName, const Variant& aValue, bool& aDone)>;
using TkvOnGlobalVarGet = std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aName, Variant& aValue,
                                             bool& aExist, bool& aDone)>;
using TkvOnGetFileService = std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aAlias,
                                               const std::string& aFileName, uint16_t aMode, TStream*& aStream)>;
// The hook may set ADest to a new stream (owned by the caller from then on).
using TkvOnServerStream =
    std::function<void(TObject* Sender, TkvUser* aUser, bool aSend, TStream* ASource, TStream*& ADest)>;
using TkvOnGUIUpdate = std::function<void(TObject* aThread, const Variant& Value, TObject* aObject)>;

using TkvOnUserLogin =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aUserName, const std::string& aPassword,
                       TkvParams* aClientParams, TkvParams* AParams, bool& aUseDB, bool& aAccept)>;
// Runs on the connection's worker, unsynchronised, before a LOGIN request of
// a connection not logged in yet reaches the login handler (which soSyncLogin
// runs on the main thread): the place for slow checks, such as password
// hashes, whose result the handler then only reads (TkvUser::LoginCheck).
using TkvOnPrepareLogin =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aUserName, const std::string& aPassword)>;
using TkvOnClientMsg = std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aCmd,
                                          const Variant& aParams, Variant& aResult, bool& bResult)>;

// How a request ended, as its reply told the client. A request whose handler
// raised fails even when no reply went out.
struct TkvRequestOutcome {
  bool Answered = false;  // a reply with a RESULT went out
  bool Result = true;
  int32_t ErrCode = 0;  // the reply's ERRCODE (see core/WireCodes.h)
  std::string Msg;      // the reply's MSG, or what the handler raised
};
// Runs on the connection's worker once a request (a LOGIN, or any request of
// a logged-in user) is answered, before the connection's next request is
// parsed; aType is the request's TYPE as sent. Costs nothing when unset.
using TkvOnRequestDone =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aType, const TkvRequestOutcome& aOutcome)>;

// Makes the users of a server (its "user class").
using TkvUserFactory = std::function<std::shared_ptr<TkvUser>(TKavlon* aServer, TObject* aListener, TObject* aSocket)>;

using TkvUserList = std::vector<std::shared_ptr<TkvUser>>;

class TKavlonBase : public TKVStreamBase {
public:
  explicit TKavlonBase(TComponent* AOwner);
  // Closes, joins the work object's threads, then frees the users' lists and
  // the rest. Never raises.
  ~TKavlonBase() override;
  std::string ClassName() const override { return "TKavlonBase"; }

  // Opening and closing.
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active();
  void SetActive(bool aValue);
  void CheckActive(bool aActive);
  TKavlonState State() const { return state_.load(); }
  TKavlonEngine* Engine() const { return engine_; }
  void SetEngine(TKavlonEngine* aEngine);
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void StopAccept() { acceptStopped_.store(true); }
  void StartAccept() { acceptStopped_.store(false); }
  bool AcceptStopped() const { return acceptStopped_.load(); }
  void NotifyServer(bool aActive);

  // While the server closes, aJob runs once the workers are joined (the
  // finish of a user whose queued work was dropped); at once otherwise.
  void RunAfterWorkers(std::function<void()> aJob);

  // Receiving.
  void ThrowWork(TWorkEvent aMethod, TkvUser* aUser, const Variant& Value, TObject* aObject, bool aWait);
  void PrepareReceive(TkvUser* aUser, std::unique_ptr<TMemoryStream>& aStream);
  void ParseData(TObject* aThread, const std::shared_ptr<TkvUser>& aUser, std::unique_ptr<TStream> aStream);
  // Through OnStream: the new stream the hook made in place of aStream, or
  // nullptr when aStream stays.
  std::unique_ptr<TStream> DoStream(TkvUser* aUser, bool aSend, TStream& aStream);

  // Users.
  void InitConnect(TkvUser* aUser);
  void AddUser(TkvUser* aUser);
  void DeleteUSer(TkvUser* aUser);
  std::shared_ptr<TkvUser> FindUser(const std::string& aName, TkvUser* aExcept);
  std::shared_ptr<TkvUser> DoFindList(const TkvUserList& aList, const std::string& aName, TkvUser* aExcept);
  void FindAndDisconnect(const std::string& aName);
  int32_t UserCount();
  void GetUserList(TStrings& aStrings, bool aWithColon, bool aWithAt);
  void GetUnlockedUserList(TkvUserList& aList);
  // The locked user list; UnlockList releases it.
  TkvUserList& LockList();
  void UnlockList();
  TkvUserList& ConnectionList() { return LockList(); }
  void FreeConnectionList() { UnlockList(); }
  void DisconnectAll();
  // The server's reference to a user that has shared_from_this.
  std::shared_ptr<TkvUser> UserRef(TkvUser* aUser);

  // Finished connections.
  void FinalizeUser(TkvUser* aUser);
  bool CheckDummy();
  void Sweep(uint32_t aSeconds, bool aForce);
  int32_t DummyCount(bool aWithData);
  void SetDummySize(uint32_t aValue) { dummySize_.store(aValue); }
  uint32_t DummySize() const { return dummySize_.load(); }
  uint32_t ExpectedMaxUsers() const { return expectedMaxUsers_; }
  void SetExpectedMaxUsers(uint32_t aValue);
  void WaitDisconnect(TkvUser* aUser);
  // The sweep counter shared by every server of the process (for tests).
  static void ResetDummyCounter();

  // Global variables.
  bool GetGlobalVar(TkvUser* aUser, const std::string& aName, Variant& aValue);
  bool GetGlobalVarDef(TkvUser* aUser, const std::string& aName, Variant& aValue, const Variant& aDefault);
  // False when the store refused the value: a new name beyond
  // GlobalVarMaxCount, or the names and values beyond GlobalVarMaxSize bytes
  // in all. A handler that stores the value itself is not bounded here.
  bool SetGlobalVar(TkvUser* aUser, const std::string& aName, const Variant& aValue);
  // Bounds of the server's own store (0: none); values that are kept already
  // stay when a bound is lowered.
  uint32_t GlobalVarMaxCount() const { return globalVarMaxCount_.load(); }
  void SetGlobalVarMaxCount(uint32_t aValue) { globalVarMaxCount_.store(aValue); }
  uint32_t GlobalVarMaxSize() const { return globalVarMaxSize_.load(); }
  void SetGlobalVarMaxSize(uint32_t aValue) { globalVarMaxSize_.store(aValue); }
  void ClearGlobalVar();
  void SaveGlobalVarToStream(TStream& aStream);
  void LoadGlobalVarFromStream(TStream& aStream);

  // Sending.
  void SendCustomStream(TkvUser* aUser, TStream* aStream);
  void SendUnBoundStream(TkvUser* aUser, TStream* aStream);
  void SendUnBoundBuffer(TkvUser* aUser, const void* aBuffer, int32_t aCount);
  void SendUnBoundString(TkvUser* aUser, const std::string& aText);
  void BroadcastMsg(const std::string& aCommand, const Variant& aData, TList* aExclude);
  void BroadcastThreadMsg(const std::string& aCommand, const Variant& aData, TList* aExclude);
  void BroadcastGroupMsg(const std::string& aCommand, const Variant& aData, TList* aUsers);

  // Other operations.
  uint32_t GetNextSessionID();
  void Synchronize(TkvUser* aUser, std::function<void()> aMethod);
  bool IsDaemonThreadTimeout();
  bool IsUserTimeout(TkvUser* aUser);
  void CheckDeadThreadPool(uint32_t aValue);
  void SetThreadPoolProperty(uint32_t aCheckInterval, uint32_t aDeadAge);
  TThreadedWork* GetWorks() const { return works_.get(); }
  TKvDataProvider* DataProvider() const;
  int32_t QueueCount();
  void ClearQueue() {}
  void RemoveUser(TkvUser* /*aUser*/) {}
  void FreeDummyCount() {}
  TDateTime OpenTime() const { return openTime_; }
  // The clock of finish times, sweeps and idle checks.
  std::function<TDateTime()> Clock;
  TDateTime NowTime() const { return Clock ? Clock() : Now(); }

  // Published properties.
  TkvConnectProp* ConnectProp() const { return connectProp_.get(); }
  void SetConnectProp(TkvConnectProp* aValue);
  TkvDBProp* DBProp() const { return dbProp_.get(); }
  void SetDBProp(TkvDBProp* aValue);
  TkvLockProp* LockProp() const { return lockProp_.get(); }
  void SetLockProp(TkvLockProp* aValue);
  TKvPacketOptions* PacketOptions() const { return packetOptions_.get(); }
  void SetPacketOptions(TKvPacketOptions* aValue);
  TkvUnBoundOptions* UnBoundOptions() const { return unBoundOptions_.get(); }
  void SetUnBoundOptions(TkvUnBoundOptions* aValue);
  TKvServerOptions Options() const { return options_; }
  void SetOptions(TKvServerOptions aValue);
  bool HasOption(TKvServerOption aOption) const { return options_.Contains(aOption); }
  TKvSweepOption SweepOption() const { return sweepOption_.load(); }
  void SetSweepOption(TKvSweepOption aValue) { sweepOption_.store(aValue); }
  uint32_t GraceTime() const { return graceTime_; }
  void SetGraceTime(uint32_t aValue) { graceTime_ = aValue; }
  uint32_t BusyTimeout() const { return busyTimeout_; }
  void SetBusyTimeout(uint32_t aValue);
  TBOManager* BOManager() const { return boManager_; }
  void SetBOManager(TBOManager* aValue);
  TCriticalSection& UserDataLock() { return userDataLock_; }

  // The class of the users (default: TkvUser).
  TkvUserFactory UserClass;
  // Services an application may replace. The time-out manager, the
  // broadcasters and the channel registry are there by default; the rest
  // come with their own units.
  TkvServerReaderFactory* ReaderFactory = nullptr;  // not owned
  // The handler of the built-in request kinds: the server's own by default
  // (BuiltinKinds); an application may set another (not owned).
  TkvRequestKinds* RequestKinds = nullptr;
  TkvRequestKinds* BuiltinKinds() const { return builtinKinds_.get(); }
  TTimeOutManager* TimeOutManager = nullptr;  // not owned
  std::function<std::unique_ptr<TkvBroadcast>(TkvUser* aUser)> UserBroadcastFactory;
  std::function<std::unique_ptr<TkvDatasetLink>(TkvUser* aUser)> DatasetLinkFactory;
  std::function<std::unique_ptr<TkvServerFileService>(TkvUser* aUser)> FileServiceFactory;
  TkvBroadcast* Broadcaster() const { return broadcast_.get(); }
  void SetBroadcaster(std::unique_ptr<TkvBroadcast> aValue);
  TkvMsgEx* MsgEx() const { return msgEx_.get(); }
  void SetMsgEx(std::unique_ptr<TkvMsgEx> aValue);
  TkvTimeoutDaemon* TimeoutDaemon() const { return daemon_.get(); }
  void SetTimeoutDaemon(std::unique_ptr<TkvTimeoutDaemon> aValue);

  // Events.
  TkvOnUserLogin OnUserLogin;
  TkvOnPrepareLogin OnPrepareLogin;
  TKvServerEvent OnUserLogout;
  TKvServerEvent OnUserDestroy;
  TKvServerEvent OnDisconnect;
  TOnAccept OnAccept;
  TkvOnAfterConnect OnAfterConnect;
  TkvOnClientMsg OnClientMsg;
  TkvOnClientMsg OnShakeHand;
  TKvServerReceiveCustomStream OnReceiveCustomStream;
  TKvServerReceiveUnBoundStream OnReceiveUnBoundStream;
  TKvServerUnboundStreamCheck OnUnboundStreamCheck;
  TkvOnRelayMessage OnRelayMessage;
  TkvOnFindUser OnFindUser;
  TkvOnGetVersionInfo OnGetVersionInfo;
  TkvOnNeedPlugin OnNeedPlugin;
  TkvOnSelectDataProvider OnSelectDataProvider;
  TkvOnGetLockName OnGetLockName;
  TkvOnGetUniqueID OnGetUniqueID;
  TkvOnSelectLocker OnSelectLocker;
  TkvUserListEvent OnIncludeUserList;
  TkvUserListEvent OnExcludeUserList;
  TkvOnGlobalVarSet OnGlobalVarSet;
  TkvOnGlobalVarGet OnGlobalVarGet;
  TkvOnGetFileService OnGetFileService;
  TkvOnServerStream OnStream;
  TNotifyEvent OnSweep;
  TkvOnGUIUpdate OnGUIUpdate;
  TKvServerEvent OnBusyTimeout;
  TkvOnRequestDone OnRequestDone;

private:
  friend class TkvUser;
  void Activate(bool aValue);
  // OnPrepareLogin for a LOGIN payload (not for others, nor when OnStream
  // transforms payloads).
  void PrepareLogin(TkvUser* aUser, TStream& aStream);
  // ParseData's handling of each payload kind. The raw one may replace
  // aStream (OnReceiveUnBoundStream); the message list one leaves the
  // request's TYPE in aType.
  void ParseRawStream(TkvUser* aUser, std::unique_ptr<TStream>& aStream, bool aWasLoggedIn);
  void ParsePingText(TkvUser* aUser, TStream& aStream, int64_t aSize);
  void ParseCustomStream(TkvUser* aUser, TStream& aStream, int64_t aSize);
  void ParseMessageList(TkvUser* aUser, TStream& aStream, std::string& aType, bool aWasLoggedIn);
  // Closing: ends every queued and running job of the users and joins the
  // workers, then runs what waited for that.
  // Ends the users' idle timers and joins their threads.
  void FinishUserTimers();
  void EndWorks();
  void FreeUser(TkvUser* aUser);
  void RegisterUser(TkvUser* aUser);
  void UnregisterUser(TkvUser* aUser);
  // A user parked in the finished list gives up what only a connected user
  // uses.
  void LightenFinished(TkvUser* aUser);
  bool SweepList(std::vector<std::shared_ptr<TkvUser>>& aList, TDateTime aCutOff, bool aAll, bool aForce,
                 TKvDataProvider* aProvider);

  std::unique_ptr<TkvMsgEx> msgEx_;
  std::unique_ptr<TkvTimeoutDaemon> daemon_;
  TCriticalSection finishedLock_;
  std::vector<std::shared_ptr<TkvUser>> finished_;
  std::atomic<bool> acceptStopped_{false};
  TCriticalSection sessionLock_;
  uint32_t sessionCounter_ = 0;
  TKvServerOptions options_;
  std::unique_ptr<TkvBroadcast> broadcast_;
  std::unique_ptr<TkvLockProp> lockProp_;
  std::unique_ptr<TkvDBProp> dbProp_;
  std::unique_ptr<TkvConnectProp> connectProp_;
  uint32_t busyTimeout_ = 0;
  TKavlonEngine* engine_ = nullptr;
  TBOManager* boManager_ = nullptr;
  std::atomic<TKavlonState> state_{ssClosed};
  TCriticalSection userListLock_;
  TkvUserList userList_;
  TCriticalSection userDataLock_;
  uint32_t poolCheckInterval_ = 0;
  uint32_t poolDeadAge_ = 0;
  std::atomic<uint32_t> dummySize_{30};
  uint32_t expectedMaxUsers_ = 30;
  uint32_t graceTime_ = 2;
  std::atomic<uint32_t> globalVarMaxCount_{1024};
  std::atomic<uint32_t> globalVarMaxSize_{16u << 20};
  uint64_t globalVarBytes_ = 0;  // names and values of the store, under its lock
  std::unique_ptr<TKvPacketOptions> packetOptions_;
  std::atomic<TKvSweepOption> sweepOption_{swoConnect};
  std::unique_ptr<TkvUnBoundOptions> unBoundOptions_;
  std::atomic<int32_t> userCount_{0};
  const uint32_t keepTime_ = 30;
  std::unique_ptr<TNamedValueList> globals_;
  std::unique_ptr<TCustomThreadObject> globalVars_;
  TDateTime openTime_;
  std::unique_ptr<TThreadedWork> works_;
  std::unique_ptr<TkvRequestKinds> builtinKinds_;
  // The users' statements, interrupted when the server closes.
  TSqlStopGroup sqlStop_;
  std::mutex afterWorkersMx_;
  bool collectAfterWorkers_ = false;  // guarded by afterWorkersMx_
  std::vector<std::function<void()>> afterWorkers_;
  // Every live user made for this server, so that none outlives it knowing it.
  std::mutex allUsersMx_;
  std::unordered_set<TkvUser*> allUsers_;
};

class TKavlon : public TKavlonBase {
public:
  explicit TKavlon(TComponent* AOwner);
  std::string ClassName() const override { return "TKavlon"; }
};

// Holds the user list locked for one scope.
class TUserListLock {
public:
  explicit TUserListLock(TKavlonBase& aServer) : server_(aServer), list_(aServer.LockList()) {}
  ~TUserListLock() { server_.UnlockList(); }
  TUserListLock(const TUserListLock&) = delete;
  TUserListLock& operator=(const TUserListLock&) = delete;
  TkvUserList& List() { return list_; }

private:
  TKavlonBase& server_;
  TkvUserList& list_;
};

}  // namespace kv
