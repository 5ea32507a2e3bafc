#pragma once
// The request over a client engine (TSocketRequest) and the component that
// publishes it (TRequest): connect and login, send and wait, and the
// receiving side that matches replies and hands pushed messages to events.
//
// Locks, always taken in this order: ConnectLock (connect, disconnect),
// RequestLock (a whole request, from filling RequestList to the end of its
// wait), IDLock (AwaitedID and ReplyList). An operation that fills
// RequestList holds a TRequestScope for the whole of it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/BridgeEngine.h"
#include "client/ClientEngine.h"
#include "client/ConnectProps.h"
#include "client/RequestBase.h"
#include "core/WireCodes.h"
#include "client/ServerLock.h"
#include "core/KvParams.h"
#include "core/ThreadedWork.h"
#include "core/WaitThread.h"
#include "platform/app/CriticalSections.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/SharedSlot.h"

namespace kv {

class TKvClientPlugin;
class TFileClient;

enum TkvSocketState { stIdle, stLogin, stConnected, stClose };
KV_DECLARE_ENUM_INFO(TkvSocketState);

using TkvOnStream =
    std::function<void(TObject* Sender, bool ASend, TMemoryStream* ASource, std::unique_ptr<TMemoryStream>& ADest)>;
using TOnReceiveMsg =
    std::function<void(TObject* Sender, TObject* aThread, const std::string& aSender, int32_t aCounter,
                       const std::string& aCmd, const Variant& aClientData, const Variant& aServerData)>;
using TOnReceiveWaitMsg = std::function<void(TObject* Sender, TObject* aThread, const std::string& aSender,
                                             const std::string& aCmd, const Variant& aData, Variant& aResult)>;
using TOnReceiveServerMsg =
    std::function<void(TObject* Sender, TObject* aThread, const std::string& aCommand, const Variant& aData)>;
using TOnError = std::function<void(TObject* Sender, bool isTimeOut, int32_t aErrorCode, const std::string& aErrorMsg,
                                    bool& aHandled)>;
using TKvReceiveCustomStream = std::function<void(TObject* Sender, TStream* aStream)>;
using TOnPongEvent = std::function<void(TObject* Sender, int32_t aVersion)>;
using TOnReceiveUnboundData = std::function<void(TObject* Sender, const void*& AData, int32_t ASize)>;

// The ping thread and the message queue of a connection; made by the
// factories below (the request runs without them while they are unset).
class TkvPingThread : public TObject {
public:
  virtual void NotifyPong() = 0;
  virtual void ResetPing() = 0;
  // Asks the thread to end and waits up to aWaitMs for it.
  virtual void Stop(int32_t aWaitMs) = 0;
};
class TMsgQueue : public TObject {
public:
  // Queue a message to other clients (BROADCAST) or to the server
  // (CLIENTMSG), both sent without waiting for an answer.
  virtual void SendMsgNoResult(const std::string& Cmd, const Variant& Data, const std::string& Users) = 0;
  virtual void SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data) = 0;
  virtual void Stop() = 0;
  virtual void ClearQueue() = 0;
  virtual int32_t QueueCount() = 0;
};

// Texts of the request road.
inline constexpr const char* SDisconnectedSendWait =
    "Kavlon: Can not perform operation on disconnected client (SendWait)";
inline constexpr const char* SRequestTimeout = "Error: Request Timeout";
inline constexpr const char* SRequestAbandoned = "Error: Request to server is timed out";

class TSocketRequest : public TCustomRequest {
public:
  explicit TSocketRequest(TComponent* AOwner);
  // Waits for a running request, then disconnects.
  ~TSocketRequest() override;

  // ---- slots of the base ----
  void SetConnected(bool Value) override;
  bool GetConnected() override;
  int32_t GetDefaultTimeOut() override { return TimeOut(); }
  bool RawSend(TStream& InStream, TStream* OutStream, bool WaitReply) override;
  // ---- request kinds (each one request of its own TYPE) ----
  bool CheckLockOwner(const std::string& LockName) override;
  // LOCKTIME: Timeout seconds x 1000 when above 0, as given when below 0,
  // absent for 0.
  bool LockServer(const std::string& LockName, int32_t Timeout) override;
  // LOCKTIME only when Timeout is above 0 (x 1000).
  bool UnlockServer(const std::string& LockName, int32_t Timeout) override;
  void GetTableNames(TStrings& List, bool SystemTables) override;
  // The transaction kinds raise Exception (with LastError) when refused.
  bool StartTransaction() override;
  // On success every dataset of the post list commits its local changes.
  bool Commit() override;
  bool RollBack() override;
  bool InTransaction() override;
  // CLIENTMSG: true when the request succeeded and the server's handler
  // answered MSGRLT true; Result := the reply's DATA on success.
  bool SendMsgToServer(const std::string& Cmd, const Variant& Data, Variant& Result) override;
  bool SendCommand(const std::string& Cmd, const Variant& Data);
  // SHAKHAND, answered by the server's handshake handler.
  bool SendShakehand(const std::string& Cmd, const Variant& Data, Variant& Result);
  // CLIENTMSG with NORESULT, without waiting (through the message queue
  // with doStreaming).
  void SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data);
  // BROADCAST to Users (comma-separated; empty: everybody else).
  bool SendMsg(const std::string& Cmd, const Variant& Data, const std::string& Users, Variant& Result);
  bool SendMsgToClient(const std::string& Cmd, const Variant& Data, const std::string& Users);
  void SendMsgNoResult(const std::string& Cmd, const Variant& Data, const std::string& Users);
  // WAMSG: asks one user and waits for its answer (Result).
  bool SendWaitMsg(const std::string& Cmd, const Variant& Data, const std::string& Users, Variant& Result);
  // The logged-in users' names, one a line.
  bool GetUserList(TStrings& List);
  // The next id of the server's generator Name; 0 on failure.
  int64_t UniqueID(const std::string& Name, int32_t Inc) override;
  // True when the server holds the variable; Value is then its value.
  bool GetGlobalVar(const std::string& Name, Variant& Value);
  void GetGlobalVarDef(const std::string& Name, const Variant& Default, Variant& Value);
  void SetGlobalVar(const std::string& Name, const Variant& Value);
  bool ConnectSession();
  bool DisconnectSession();
  // The server's clock; 0 on failure.
  TDateTime ServerTime();
  // Runs a plug-in on the server; its result list is filled from the reply.
  // NoWait sends the request and returns true.
  bool ExecPlugIn(TKvClientPlugin* Plugin, bool NoWait);
  // A new client of a server file over this request; the caller owns it.
  std::unique_ptr<TFileClient> GetFileClient();
  // Holds the request lock around the base's request.
  bool ExecuteBO(const std::string& BOName, TkvParams* Params, TkvParams* ResultParams) override;

  // A message list with this request's hooks and compression settings.
  std::unique_ptr<TmList> NewMessageList();
  // Sends List as one frame without waiting (whole, under the engine's send
  // lock). With doAutoConnect it connects first, unless the calling thread
  // holds RequestLock (lock order). False when the frame did not go out whole.
  void SendData(TmList& List) override;
  bool SendFrame(TmList& List, bool AutoConnect = true);
  // The request road; the TimeOut argument is not used (TimeOut is).
  bool SendAndWait(TmList* Reply, int32_t ID, int32_t TimeOut) override;
  // 20. Empty hook inside the login, before its list is built.
  virtual void DoLogin() {}
  // 21. Fires OnShakeHand.
  virtual void DoShakeHand();

  // ---- the road's other entries ----
  // The engine that carries this request's lists: the bridge's while the
  // request holds a live bridge handle, else ClientEngine (may be nil).
  TClientEngine* Road() const;
  // A reply the road hands over whole (the bridge): it becomes ReplyList,
  // whatever its ID, and the request waits no more.
  void TakeReply(TStream& Frame);
  // Holds RequestLock from loading the list to the end of the wait.
  bool UpdateServerFromDeltaStream(TStream& Stream) override;
  // A payload of kind 3; raw bytes without frame.
  void SendCustomStream(TStream& Stream);
  void SendUnBoundStream(TStream& Stream);
  // The OnStream hook: the stream, or the one the handler gave instead
  // (the one that came in is then freed).
  std::unique_ptr<TMemoryStream> DoStream(std::unique_ptr<TMemoryStream> Stream, bool Send);
  // The receiving side: one whole payload (kind 13, 3 or 0); a message list
  // loaded from it may keep its large items in the frame.
  void DoReceive(TObject* aThread, std::shared_ptr<TMemoryStream> Frame);
  // A received message list: a pushed message or the awaited reply.
  bool ProcessMsg(TObject* aThread, std::unique_ptr<TmList> List);

  // ---- connect ----
  // The login (the engine has opened the transport).
  void DoConnected(TObject* Sender);
  // The engine reports the closed transport.
  void DoDisConnected(TObject* Sender);

  // ---- pushed messages (fired on the receiving thread) ----
  virtual void DoBroadCastSync(TObject* aThread, const Variant& Value, TmList& List);
  virtual void DoBroadCastSyncWaitmsg(TObject* aThread, const Variant& Value, TmList& List);
  virtual void DoServerMsgSync(TObject* aThread, const Variant& Value, TmList& List);

  // ---- other operations ----
  // PostChanges(True) on each bound dataset in order.
  void PostChanges();
  // APPLYUPDBULK: the change list of every bound dataset with pending
  // changes, one framed part each; on success every bound dataset commits
  // its log. False (nothing sent) when none has changes.
  bool PostChangesBulk(bool Transact);
  // EXECSQLBULK: one framed statement part per query; a refusal raises
  // Exception with LastError.
  bool ExecSQLBulk(const std::vector<TDatasetMan*>& Datasets, bool Transact);
  TkvParam* ParamByName(const std::string& Name) { return loginParams_->ParamByName(Name); }
  TkvParams* LoginParams() const { return loginParams_.get(); }
  void SetCommand(TStrings& Strings) { requestList_->Assign(Strings); }
  // Loads a dataset packet (the DATA of a reply) into Dataset, making its
  // field definitions from the packet when it has none.
  static bool LoadDatasetFromStream(TDataSet* Dataset, TStream& Stream);
  void EnableBriefcase();
  void DisableBriefcase();
  void Synchronize(const TWorkEvent& Method, const Variant& Value, TObject* Obj);
  void RegisterCustomStream(const std::string& Name, const TKvReceiveCustomStream& /*Handler*/) {
    customStreamName_ = Name;
  }
  int32_t GetQueueCount() {
    auto q = msgQueue_.load();
    return q ? q->QueueCount() : 0;
  }
  void ClearQueue() {
    if (auto q = msgQueue_.load()) q->ClearQueue();
  }
  bool SuspendPingTimeout(bool /*Value*/) { return false; }
  TkvPingThread* PingThread() const { return pingThread_.load().get(); }
  TMsgQueue* MsgQueue() const { return msgQueue_.load().get(); }

  // ---- ping ----
  // Sends the text ping kPingText (payload kind kPayloadPingText); false when it did not go out.
  bool SendPing();
  bool SendString(const std::string& Text);
  // The ping thread's handlers: a ping, unless a request runs (which only
  // postpones the next one); a time-out (on the main thread), which closes
  // the connection and fires OnPingTimeout.
  void ExecPing(TObject* Sender);
  void PingTimeOut(TObject* Sender);
  void DoOnPingTimeout(TObject* Sender);
  static std::function<std::unique_ptr<TkvPingThread>(TSocketRequest*)> PingThreadFactory;
  static std::function<std::unique_ptr<TMsgQueue>(TSocketRequest*)> MsgQueueFactory;

  // ---- properties ----
  TkvClientConnectProp* ConnectProp() const { return connectProp_.get(); }
  void SetConnectProp(TkvClientConnectProp* Value) { connectProp_->Assign(Value); }
  TkvLinkOption* LinkOption() const { return linkOption_.get(); }
  void SetLinkOption(TkvLinkOption* Value);
  TServerLock* ServerLock() const { return serverLock_.get(); }
  void SetServerLock(TServerLock* Value) { serverLock_->Assign(Value); }
  TClientEngine* ClientEngine() const { return engine_; }
  void SetClientEngine(TClientEngine* Value);
  TkvThreadModel ThreadModel() const { return threadModel_; }
  void SetThreadModel(TkvThreadModel Value);
  int32_t ThreadCount() const { return threadCount_; }
  void SetThreadCount(int32_t Value);
  int32_t TimeOut() const { return timeOut_; }
  void SetTimeOut(int32_t Value) { timeOut_ = Value; }
  int32_t WaitCursor() const { return waitCursor_; }
  void SetWaitCursor(int32_t Value) { waitCursor_ = Value; }
  uint32_t BulkPacketSize() const { return bulkPacketSize_; }
  void SetBulkPacketSize(uint32_t Value) { bulkPacketSize_ = Value; }
  uint32_t MinCompressSize() const { return minCompressSize_; }
  void SetMinCompressSize(uint32_t Value) { minCompressSize_ = Value; }
  int32_t PingInterval() const { return pingInterval_; }
  void SetPingInterval(int32_t Value);
  // Also sets the wait object's polling mode from doThreadWait.
  void SetOptions(TRequestOptions Value) override;

  int32_t ServerVersion() const { return serverVersion_; }
  TkvSocketState State() const { return state_; }
  const std::string& DateFormat() const { return dateFormat_; }
  const std::string& LocalAddr() const { return localAddr_; }
  // A request is running (a count: nested requests keep it set).
  bool Busy() const { return busy_ > 0; }
  int32_t BusyCount() const { return busy_; }
  bool Destroying() const { return destroying_; }
  bool TimedOut() const { return timedOut_; }
  int32_t AwaitedID() const { return awaitedID_; }
  TWaitThread& WaitObject() { return *waitObject_; }
  TThreadedWork* WorkObject() const { return work_.get(); }

  TCriticalSection& ConnectLock() { return connectLock_; }
  TCriticalSection& IDLock() { return idLock_; }
  TCriticalSection& RequestLock() { return requestLock_; }
  // True when the calling thread holds RequestLock.
  bool HoldsRequestLock() const;

  // ---- events ----
  TkvOnStream OnStream;
  TOnReceiveMsg OnReceiveMsg;
  TOnReceiveWaitMsg OnReceiveWaitMsg;
  TOnReceiveServerMsg OnReceiveServerMsg;
  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;
  TOnError OnError;
  TKvOnProgress OnProgress;
  TKvReceiveCustomStream OnReceiveCustomStream;
  TOnPongEvent OnPong;
  TNotifyEvent OnPingTimeout;
  TNotifyEvent OnShakeHand;
  TOnReceiveUnboundData OnReceiveUnboundData;

  std::string ClassName() const override { return "TSocketRequest"; }
  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  // Refuses new replies and waits until no request of this object runs; the
  // most derived destructor calls it first.
  void WaitForRequests();

  friend class TRequestScope;
  // Enters and leaves RequestLock, counting the depth per thread.
  void EnterRequest();
  void LeaveRequest();

private:
  struct TDeferred {
    std::unique_ptr<TmList> list;
    TObject* thread;
    std::thread::id waiter;
  };
  // The road after the request lock was taken.
  bool SendAndWaitLocked(TmList* Reply, int32_t ID);
  // RequestList on the road, with the wait cursor (TimeOut seconds).
  TSignalResult Exchange(bool Blocking);
  // A wait that ended without its reply because the connection ended:
  // LastError and OnError say where to and why. False.
  bool ConnectionLost();
  // Shows an error box with caption "Error".
  void ErrorBox(const std::string& Text);
  bool FireError(bool isTimeOut, int32_t Code, const std::string& Msg);
  // A request on a closed connection: LastError, and the error box with
  // doShowDlgOnTimeOut. False.
  bool ReportDisconnected();
  // A time-out: LastError, OnError (true, 101) and, unless handled, the
  // error box with doShowDlgOnTimeOut. False when neither handled nor shown.
  bool ReportTimeOut();
  // Raw bytes (a custom stream, unbound bytes) on the bound engine, with
  // the briefcase's open and close around them.
  void SendRaw(const std::function<bool(TClientEngine&)>& Send);
  void HandlePushed(TObject* aThread, const std::string& Type, TmList& List);
  // Hands the pushes that waited for this thread's wait to their events.
  void RunDeferred();
  void CreateWork();
  // Fills RequestList (ID, TYPE, then Fill) and sends it with SendAndWait,
  // all under the request lock.
  bool RunRequest(const char* Type, const std::function<void(TmList&)>& Fill, TmList* Reply);
  // Sends a list of its own (ID, TYPE, then Fill) without waiting; opens and
  // closes a briefcase connection around it.
  bool SendNoWait(const char* Type, const std::function<void(TmList&)>& Fill);
  // Stops the ping thread and the message queue and lets go of them.
  void DropPingAndQueue();
  void CheckEngineProgress();

  std::atomic<int32_t> serverVersion_{-1};
  std::atomic<TkvSocketState> state_{stIdle};
  std::string dateFormat_;
  std::unique_ptr<TServerLock> serverLock_;
  std::unique_ptr<TkvClientConnectProp> connectProp_;
  std::atomic<int32_t> busy_{0};
  // Request scopes not yet fully left (the object must outlive them).
  std::atomic<int32_t> scopes_{0};
  std::string customStreamName_;
  std::atomic<bool> destroying_{false};
  // The login waits for its reply: a lost connection is the login's to tell.
  std::atomic<bool> loggingIn_{false};
  std::unique_ptr<TWaitThread> waitObject_;
  TClientEngine* engine_ = nullptr;
  // The road while in bridge mode.
  std::unique_ptr<TBridgeEngine> bridge_;
  // Shared: the receiving thread may still use the ones a disconnect lets go.
  TSharedSlot<TkvPingThread> pingThread_;
  std::atomic<int32_t> awaitedID_{0};
  std::atomic<int32_t> timeOut_{5};
  TkvThreadModel threadModel_ = tmSingleSession;
  int32_t threadCount_ = 1;
  std::unique_ptr<TThreadedWork> work_;
  std::unique_ptr<TkvParams> loginParams_;
  TCriticalSection connectLock_;
  TCriticalSection idLock_;
  TCriticalSection requestLock_;
  int32_t waitCursor_ = -11;
  std::atomic<int32_t> pingInterval_{0};
  TSharedSlot<TMsgQueue> msgQueue_;
  std::atomic<uint32_t> bulkPacketSize_{40960};
  uint32_t minCompressSize_ = 0;
  std::string localAddr_;
  std::unique_ptr<TkvLinkOption> linkOption_;
  std::atomic<bool> timedOut_{false};

  // Who holds RequestLock, and how deep.
  std::atomic<std::thread::id> requestOwner_{};
  int32_t requestDepth_ = 0;
  // The thread inside a wait for a reply, and the pushed messages that
  // reached it meanwhile (handed to their events when the wait ends).
  std::atomic<std::thread::id> waitingThread_{};
  std::mutex deferredLock_;
  std::deque<TDeferred> deferred_;
};

// Holds RequestLock for one operation: connects first with doBriefcase
// (outside the lock, as the lock order asks), counts the request as busy,
// and closes a briefcase connection when it goes.
class TRequestScope {
public:
  explicit TRequestScope(TSocketRequest& aRequest);
  ~TRequestScope();
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;

private:
  TSocketRequest& request_;
  bool briefcase_ = false;
};

class TRequest : public TSocketRequest {
public:
  using TSocketRequest::TSocketRequest;
  // Waits for a request still running before anything of the object goes.
  ~TRequest() override { WaitForRequests(); }
  std::string ClassName() const override { return "TRequest"; }
};

}  // namespace kv
