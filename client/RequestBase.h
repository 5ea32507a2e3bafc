#pragma once
// The abstract request: message lists, the id counter, options, the bound
// client datasets and the bridge owners. TCustomRequest is the type that
// datasets, plug-ins and lock components refer to.
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/BridgeOwners.h"
#include "core/KvBase.h"
#include "core/KvParams.h"
#include "core/KvType.h"
#include "core/MessageList.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/DateTime.h"

namespace kv {

class TDatasetMan;

// A lock time given in seconds as the lock stores count it, in
// milliseconds; 0 (the store's default) and below 0 (no expiry) stay.
inline int32_t LockTimeMs(int32_t Seconds) {
  if (Seconds <= 0) return Seconds;
  return Seconds > INT32_MAX / 1000 ? INT32_MAX : Seconds * 1000;
}

class TRequestBase : public TKVStreamBase {
public:
  explicit TRequestBase(TComponent* AOwner);
  ~TRequestBase() override;

  // 1. The write accessor of Connected: the base restarts the id counter
  //    whenever the value changes.
  virtual void SetConnected(bool Value);
  // 2.
  virtual bool GetConnected() = 0;
  // 3. Seconds a request waits by default.
  virtual int32_t GetDefaultTimeOut() { return 0; }
  // 4. The bridge's entry: loads InStream as the request and, with
  //    WaitReply, writes the reply frame to OutStream.
  virtual bool RawSend(TStream& InStream, TStream* OutStream, bool WaitReply) = 0;
  // 5. Connects; a failure gives false, and is raised again only with ARaise.
  virtual bool Open(bool ARaise);
  // 6.
  virtual void Close();
  // 7.-15. Request kinds.
  virtual bool CheckLockOwner(const std::string& LockName) = 0;
  virtual bool LockServer(const std::string& LockName, int32_t Timeout) = 0;
  virtual bool UnlockServer(const std::string& LockName, int32_t Timeout) = 0;
  virtual void GetTableNames(TStrings& List, bool SystemTables) = 0;
  virtual bool StartTransaction() = 0;
  virtual bool Commit() = 0;
  virtual bool RollBack() = 0;
  virtual bool InTransaction() = 0;
  virtual bool SendMsgToServer(const std::string& Cmd, const Variant& Data, Variant& Result) = 0;
  // 16. Sends a message list without waiting.
  virtual void SendData(TmList& List) = 0;
  // 17.
  virtual int64_t UniqueID(const std::string& Name, int32_t Inc) = 0;
  // 18. Sends RequestList and waits for the reply with that ID.
  virtual bool SendAndWait(TmList* Reply, int32_t ID, int32_t TimeOut) = 0;
  // 19. A new id, also made the current one; safe from any thread.
  virtual int32_t NewID();

  bool Connected() { return GetConnected(); }

  // Current ID := the dataset's request id; then SendAndWait.
  bool Request(TmList* Reply, TDatasetMan* Dataset);
  bool RequestByID(TmList* Reply, int32_t ID);
  // KvException "Kavlon: Cannot assign Object(AddDataset)" for anything but
  // a client dataset; a dataset is listed once.
  void AddDataset(TObject* Dataset);
  void RemoveDataset(TObject* Dataset);
  int32_t GetDatasetCount() const { return static_cast<int32_t>(datasets_.size()); }
  TDatasetMan* GetDatasets(int32_t Index) const;
  void InPostChange(TDatasetMan* Dataset);
  std::vector<TDatasetMan*>& PostList() { return postList_; }

  // The bridge handle: reading creates the host owner on first use.
  uint32_t GetHandle();
  void SetHandle(uint32_t Value);
  // Made by the first SetHandle; the request runs in bridge mode while it
  // holds a live handle.
  void SetBridgeCaller(std::unique_ptr<TkvDllOwner> aCaller) { bridgeCaller_ = std::move(aCaller); }
  TkvDllOwner* BridgeCaller() const { return bridgeCaller_.get(); }
  bool BridgeMode() const { return bridgeCaller_ && bridgeCaller_->Assigned(); }
  // A request that calls through the bridge serves as no host: RawSend
  // raises "Cannot use RawSend on RawClient mode".
  void RefuseHostAsCaller() const;
  // Creates the host owner for a request (by default a TkvHostOwner).
  static std::function<std::unique_ptr<TkvHostOwner>(TRequestBase*)> HostOwnerFactory;

  // Loads the request list from the stream and sends it under a new id.
  virtual bool UpdateServerFromDeltaStream(TStream& Stream);
  // Runs the server's business object BOName (BOEXEC) with Params; on
  // success ResultParams (when given) is filled from the reply's BORESULT.
  virtual bool ExecuteBO(const std::string& BOName, TkvParams* Params, TkvParams* ResultParams);

  int32_t CurrentID() const { return currentID_; }
  void SetCurrentID(int32_t Value) { currentID_ = Value; }
  int32_t IDCounter() const { return idCounter_; }
  const std::string& LastError() const { return lastError_; }
  void SetLastError(const std::string& Value) { lastError_ = Value; }
  TmList* RequestList() const { return requestList_.get(); }
  TmList* ReplyList() const { return replyList_.get(); }
  TRequestOptions Options() const { return options_.load(); }
  virtual void SetOptions(TRequestOptions Value) { options_ = Value; }
  bool HasOption(TRequestOption o) const { return options_.load().Contains(o); }

  std::string ClassName() const override { return "TRequestBase"; }

protected:
  // Swaps in another request list (the login builds its own); returns the old.
  std::unique_ptr<TmList> SwapRequestList(std::unique_ptr<TmList> aList);
  bool Designing() const { return ComponentState().Contains(csDesigning); }

  std::atomic<int32_t> currentID_{0};
  std::atomic<int32_t> idCounter_{0};
  std::string lastError_;
  std::unique_ptr<TmList> requestList_;
  std::unique_ptr<TmList> replyList_;
  std::atomic<TRequestOptions> options_;

private:
  std::unique_ptr<TkvDllOwner> bridgeCaller_;
  std::unique_ptr<TkvHostOwner> hostOwner_;
  std::vector<TDatasetMan*> datasets_;
  std::vector<TDatasetMan*> postList_;
};

class TCustomRequest : public TRequestBase {
public:
  using TRequestBase::TRequestBase;
  std::string ClassName() const override { return "TCustomRequest"; }
};

}  // namespace kv
