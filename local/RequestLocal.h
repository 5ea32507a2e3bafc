#pragma once
// A request with no transport: each request list goes straight to a data
// provider of the same program, as a connected user's would. Business
// objects, client messages and named locks are answered by the components
// linked to it. Client datasets use it like a TRequest, and it can host the
// in-process call bridge (RawSend).
#include <cstdint>
#include <memory>
#include <string>

#include "client/RequestBase.h"
#include "platform/app/CriticalSections.h"
#include "server/Server.h"

namespace kv {

class TKvCustomDataProvider;
class TKvLockBase;
class TBOManager;
class TkvUser;
struct TkvResult;

class TRequestLocal : public TCustomRequest {
public:
  explicit TRequestLocal(TComponent* AOwner);
  ~TRequestLocal() override;
  std::string ClassName() const override { return "TRequestLocal"; }

  // Connecting gives the request's user its database objects from the
  // provider; KvException "Kavlon DB Connection Error(<kErrDatabaseConnection>) : ..." when it
  // cannot.
  void SetConnected(bool Value) override;
  bool GetConnected() override { return connected_; }
  // The bridge host's entry: runs the framed request list and writes the
  // framed reply to OutStream.
  bool RawSend(TStream& InStream, TStream* OutStream, bool WaitReply) override;
  bool CheckLockOwner(const std::string& LockName) override;
  bool LockServer(const std::string& LockName, int32_t Seconds) override;
  bool UnlockServer(const std::string& LockName, int32_t Seconds) override;
  void GetTableNames(TStrings& List, bool SystemTables) override;
  bool StartTransaction() override;
  bool Commit() override;
  bool RollBack() override;
  bool InTransaction() override;
  bool SendMsgToServer(const std::string& Cmd, const Variant& Data, Variant& Result) override;
  void SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data);
  // Nothing travels without a reply on this request.
  void SendData(TmList& /*List*/) override {}
  int64_t UniqueID(const std::string& /*Name*/, int32_t /*Inc*/) override { return 0; }
  // Runs RequestList (ID and TimeOut are not used).
  bool SendAndWait(TmList* Reply, int32_t ID, int32_t TimeOut) override;

  TKvCustomDataProvider* DataProvider() const { return provider_; }
  // KvException "Can not change DataProvider on Active state" while connected.
  void SetDataProvider(TKvCustomDataProvider* Value);
  const std::string& LockOwner() const { return lockOwner_; }
  void SetLockOwner(const std::string& Value) { lockOwner_ = Value; }
  TKvLockBase* Locker() const { return locker_; }
  void SetLocker(TKvLockBase* Value);
  TBOManager* BoManager() const { return boManager_; }
  void SetBoManager(TBOManager* Value);
  TkvUser* User() const { return user_.get(); }
  const std::string& SessionName() const { return sessionName_; }

  TkvOnClientMsg OnClientMsg;

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  bool DoBOExec(TmList& Request, TmList& Reply);
  void ExecuteClientMsg(TmList& List, TStream* OutStream);
  // The provider's answer to RequestList of kind aType.
  void RunProvider(const std::string& aType, TkvResult& R);
  // STARTTRANSACTION, COMMIT, ROLLBACK; raises "Kavlon: <LastError> (<aStep>)".
  bool Transact(const std::string& aType, const std::string& aStep);
  bool RunClientMsg(const std::string& Cmd, const Variant& Data, Variant& Result);

  TCriticalSection requestLock_;
  std::shared_ptr<TkvUser> user_;
  std::string sessionName_;
  bool connected_ = false;
  std::unique_ptr<TmList> workList_;
  TKvCustomDataProvider* provider_ = nullptr;
  std::string lockOwner_;
  TKvLockBase* locker_ = nullptr;
  TBOManager* boManager_ = nullptr;
};

// The default lock owner and the "LC" session names: hexadecimal clock
// values since 19 April 2001 with a process-wide counter added, so that two
// requests made in the same instant still differ.
std::string LocalLockOwnerText();
std::string LocalSessionName();

}  // namespace kv
