#pragma once
// The relaying data provider: makes this server a middle tier in front of a
// second server of the system. Each logged-in user gets a request of its own
// to the second server (by default under the user's own login), and the
// user's tables, queries and statements run through client datasets bound
// to it. Change lists go on whole; transactions are the second server's.
#include <memory>
#include <string>

#include "client/Request.h"
#include "server/DataObject.h"
#include "server/DataProvider.h"
#include "relay/RelayRequest.h"

namespace kv {

class TKavlonDataProvider : public TKvDataProvider {
public:
  explicit TKavlonDataProvider(TComponent* AOwner);
  ~TKavlonDataProvider() override;
  std::string ClassName() const override { return "TKavlonDataProvider"; }

  // ---- properties ----
  TkvRequestProp* RequestProp() const { return requestProp_.get(); }
  void SetRequestProp(TkvRequestProp* Value) { requestProp_->Assign(Value); }
  // True: every request logs in with RequestProp's user name, password,
  // application name and parameters; False: with the user's own.
  bool UseDefault() const { return useDefault_; }
  void SetUseDefault(bool Value) { useDefault_ = Value; }

  // ---- events, copied into each user's request when it is made ----
  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;
  TOnListSTream OnReceiveStream;
  TOnListSTream OnSendStream;
  TOnReceiveMsg OnReceiveMsg;
  TOnReceiveServerMsg OnReceiveServerMsg;

  // ---- operations ----
  void DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string& aSessionName) override;
  void ConnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction) override;
  void DisconnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction) override;
  void StartTransaction(TkvUser* aUser) override;
  void Commit(TkvUser* aUser) override;
  void RollBack(TkvUser* aUser) override;
  bool isInTransaction(TkvUser* aUser) override;
  void SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                TDataSet*& aDataset) override;
  void OpenTable(TkvUser* aUser, TkvParams* aParams, const std::string& aTable, const std::string& aIndexFields,
                 bool aIsEdit, TDataSet*& aDataset) override;
  // Client datasets only ("Invalid table type"); "Can not open table" when
  // the open left it closed.
  void OpenDataset(TDataSet* aDataset) override;
  // Every row with every field: the second server's packet goes on as it
  // came when the table would write it back unchanged (no rows are loaded).
  void OpenQueryPage(TDataSet* aDataset, int32_t aPage, int32_t aPageSize, bool aBlob,
                     std::shared_ptr<TStream>& aPacket, int32_t& aTotalCount) override;
  void CloseDataset(TkvUser* aUser, TObject* aDataset) override;
  void ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, int32_t& aRowsAffected) override;
  void SetFilter(TkvUser* aUser, TDataSet* aDataset, const std::string& aFilter,
                 TFilterOptions aFilterOptions) override;
  // Ranges and record locks are not relayed.
  void SetRange(TkvUser* /*aUser*/, TDataSet* /*aDataset*/, const std::string& /*aIndexFields*/,
                const Variant& /*aRangeStart*/, const Variant& /*aRangeEnd*/) override {}
  bool StartLock(TkvUser* /*aUser*/, TDataSet* /*aDataset*/) override { return true; }
  bool EndLock(TkvUser* /*aUser*/, TDataSet* /*aDataset*/) override { return true; }
  // The change list goes to the second server whole, under a new id; a
  // refusal answers with the second server's code and text.
  void ExecPostChanges(TkvUser* aUser, TmList* aList, TkvResult& R) override;
  // Change items as statements run on the second server through the
  // user's cached query; names are checked and quoted, values bound.
  bool DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams* aParams) override;

  // The request of aUser, made its own first when it was parked with
  // another user's objects (a connected one logs in again), and connected
  // again when the second server dropped it. Raises when the user has no
  // request, or with the reason when the connection cannot be made.
  TServerRequest* UserRequest(TkvUser* aUser);

private:
  // Connects the request (the login to the second server) and keeps it so.
  void Connect(TServerRequest* aRequest);
  // The user's login data (or RequestProp's with UseDefault) into aRequest.
  void SetLoginData(TkvUser* aUser, TServerRequest* aRequest);

  std::unique_ptr<TkvRequestProp> requestProp_;
  bool useDefault_ = false;
};

// The per-user data object: new client datasets bound to the user's request.
// It goes with that request (parked and reused together) and is freed before
// it, and before the engine: it closes the request's connection and lets go
// of the engine, which may be freed first.
class TkvKavlonData : public TKVDBDataProvider {
public:
  TkvKavlonData(TKvCustomDataProvider* aProvider, TkvUser* aUser, TServerRequest* aRequest)
      : TKVDBDataProvider(aProvider, aUser), request_(aRequest) {}
  ~TkvKavlonData() override;
  std::string ClassName() const override { return "TkvKavlonData"; }

  std::unique_ptr<TObject> CreateQuery() override;
  std::unique_ptr<TObject> CreateTable() override;
  std::unique_ptr<TObject> CreateStoredproc() override;
  // A cached dataset is handed out closed, without the filter, parameters
  // or names of its last use.
  void GetDataObject(TObject*& aObject) override;

private:
  TServerRequest* request_;
};

}  // namespace kv
