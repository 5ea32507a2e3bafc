#pragma once
// The data provider: answers every request kind the user's dispatcher does
// not handle itself (tables, queries, statements, stored procedures, paging,
// locate, table names, transactions, explicit connection, change lists) and
// gives users their database objects. TKvCustomDataProvider holds the logic;
// a concrete provider fills in the virtual data operations. Datasets the
// operations return stay the concrete provider's (as a rule its per-user
// data object's): the framework only closes them.
//
// The request kinds are in DataProvider.cpp, the sessions (login objects,
// sessions on request, session buffer, pool hand-over) in ProviderSessions.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/KvBase.h"
#include "core/KvParams.h"
#include "core/KvType.h"
#include "platform/classes/StringLists.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/Variant.h"
#include "server/ProviderSessions.h"

namespace kv {

class TkvUser;
class TmList;
class TKvSessionPool;
class TKVDBDataProvider;
class TQueryRows;

// The outcome of one provider request.
struct TkvResult {
  bool Result = false;
  int32_t ErrCode = 0;
  bool NoReply = false;
  std::string Msg;
  TmList* Reply = nullptr;  // a finished reply to send unchanged, or nullptr
  // A temporary file the reply refers to; deleted after sending when the
  // send did not take it (the user stopped, the send failed).
  std::string TempFile;
};

// Sets R to a failure with Msg and Code (no reply list, a reply is sent).
void PutErrResult(TkvResult& R, const std::string& Msg, int32_t Code);
// Inside a catch: when the exception is a list that would inflate past its
// connection's bound, sets R to the refusal of an invalid packet (the
// frame's own refusal) and answers true; false for any other exception.
bool PutInflateRefusal(TkvResult& R);
// Sends R to aUser: nothing when the user is stopping or R.NoReply; a failure
// or a plain success through SendResult; a reply list through Send (kErrMaxPacket when
// that fails). Exceptions are swallowed. R.Reply is freed unless it is the
// user's own reply list; R.TempFile is deleted when still there.
void SendDBResult(TkvUser* aUser, TkvResult& R);

enum TkvDataRequestType : uint8_t { rtTable, rtSelectSQL, rtExecSQL, rtOpenProc, rtExecProc };

using TOnBeginDataset = std::function<void(TObject* Sender, TkvUser* aUser, bool IsSQL, const std::string& Command,
                                           const std::string& IndexName, TkvParams* aParams, TDataSet*& aDataset)>;
using TOnEndDataset = std::function<void(TObject* Sender, TkvUser* aUser, bool IsSQL, const std::string& Command,
                                         TkvParams* aParams, TObject* Dataset)>;
using TkvOnPrepareDataset = std::function<void(TkvUser* aUser, TkvParams* aParams, std::string& aQuery,
                                               TkvDataRequestType aRequestType, bool& aOK)>;
using TkvOnUnPrepareDataset = std::function<void(TkvUser* aUser, TkvDataRequestType aRequestType)>;
using TkvOnExecSQL = std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aSQL, TkvParams* aParams,
                                        int32_t& aRowsAffected, bool& aDone)>;
using TkvOnConnectDatabase = std::function<void(TObject* Sender, TkvUser* aUser, bool& aDelay)>;
using TOnResolveDatabaseName =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aDBAlias, std::string& aDBName)>;
using TkvOnDisconnectDatabaseEvent = std::function<void(TObject* Sender, TkvUser* aUser, bool& aClose)>;
using TOnSessionBuffer = std::function<void(TObject* Sender, TkvUser* aUser, bool ASaveToBuffer, bool& AOK)>;
using TkvOnGetCustomSession = std::function<void(TObject* Sender, TkvUser* aUser, bool& aDone)>;
using TOnDataseError = std::function<void(TObject* Sender, TObject* aUSer, const std::string& aMsg)>;
using TOnGetKeyFields =
    std::function<void(TkvUser* aUser, TDataSet* aDataset, const std::string& aTableName, std::string& aKeyFields)>;

class TKvCustomDataProvider : public TKVBase {
public:
  explicit TKvCustomDataProvider(TComponent* AOwner);
  // Empties the session buffer (its entries are disconnected by the base's
  // DisconnectSession, so a concrete provider calls ClearSessionBuffer in
  // its own destructor) and tells an attached pool.
  ~TKvCustomDataProvider() override;
  std::string ClassName() const override { return "TKvCustomDataProvider"; }

  // ---- properties ----
  // Alias table: "alias=database name" lines.
  TStringList& Databases() { return databases_; }
  const std::string& DefaultDatabase() const { return defaultDatabase_; }
  void SetDefaultDatabase(const std::string& Value);
  TKvSessionPool* SessionPool() const { return sessionPool_; }
  void SetSessionPool(TKvSessionPool* Value);
  bool FailOnNoRecordToEdit() const { return failOnNoRecordToEdit_; }
  void SetFailOnNoRecordToEdit(bool Value) { failOnNoRecordToEdit_ = Value; }
  // Uses after which a data object replaces a cached dataset; 0 never.
  uint32_t SweepInterval() const { return sweepInterval_; }
  void SetSweepInterval(uint32_t Value) { sweepInterval_ = Value; }
  // Below 0: no session buffer.
  int32_t MaxSessionBufferCount() const { return maxSessionBufferCount_; }
  void SetMaxSessionBufferCount(int32_t Value) { maxSessionBufferCount_ = Value; }
  // Seconds a stopping user's running request is waited for before its
  // session is disconnected.
  uint32_t GraceTime() const { return graceTime_; }
  void SetGraceTime(uint32_t Value) { graceTime_ = Value; }
  bool AutoConnect() const { return autoConnect_; }
  void SetAutoConnect(bool Value) { autoConnect_ = Value; }
  TkvSessionOnRequest* SessionOnRequest() { return &sessionOnRequest_; }
  void SetSessionOnRequest(TkvSessionOnRequest* Value) { sessionOnRequest_.Assign(Value); }
  TkvExternalResource* ExternalResource() { return &externalResource_; }
  void SetExternalResource(TkvExternalResource* Value) { externalResource_.Assign(Value); }

  // ---- events ----
  TKvServerEvent OnBeforeWork;
  TKvServerEvent OnAfterWork;
  TOnBeginDataset OnBeginDataset;
  TOnEndDataset OnEndDataset;
  TkvOnPrepareDataset OnPrepareDataset;
  TkvOnUnPrepareDataset OnUnprepareDataset;
  TkvOnExecSQL OnExecSQL;
  TNotifyEvent OnDataChanged;  // Sender is the user
  TkvOnConnectDatabase OnConnectDatabase;
  TKvServerEvent OnBeforeConnectDatabase;
  TKvServerEvent OnAfterConnectDatabase;
  TOnResolveDatabaseName OnResolveDatabaseName;
  TkvOnDisconnectDatabaseEvent OnDisconnectDatabase;
  TOnSessionBuffer OnSessionBuffer;
  TkvOnGetCustomSession OnGetCustomSession;
  TOnDataseError OnDatabaseConnectError;
  TOnGetKeyFields OnGetKeyFields;  // set in code, not stored

  // ---- virtual operations ("abstract" ones raise EAbstractError) ----
  // The "POSTCHANGES" handler.
  virtual void ExecPostChanges(TkvUser* aUser, TmList* aList, TkvResult& R);
  // Abstract: gives aUser its database objects.
  virtual void DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string& aSessionName);
  // Fires OnDataChanged with the user as sender.
  virtual void DoDataChanged(TkvUser* aUser);
  // Opens the dataset; "Can not open dataset" when it stays closed.
  virtual void OpenDataset(TDataSet* aDataset);
  // Abstract here; TKvDataProvider calls SQLQuery.
  virtual void DoSQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                          TDataSet*& aDataset);
  virtual bool SupportTransaction() { return true; }
  // The server opens.
  virtual void PrepareServer() {}
  // Closes the object when it is a dataset.
  virtual void CloseDataset(TkvUser* aUser, TObject* aDataset);
  // Abstract: applies a parsed change list with the request's parameters.
  virtual bool DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams* aParams);
  // Abstract: a dataset for a statement.
  virtual void SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                        TDataSet*& aDataset);
  // The rows of a statement for a page written straight into its packet,
  // or nullptr to open the statement as a dataset (base: nullptr). Asked
  // for plain QUERY pages only (no range, filter or field list, no dataset
  // from OnBeginDataset); aDataset gets the provider's object the statement
  // ran on, closed afterwards as a dataset from SQLQuery would be.
  virtual std::unique_ptr<TQueryRows> QueryRows(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL,
                                                TDataSet*& aDataset);
  // Opens the dataset of a plain QUERY page (asked as for QueryRows; aPageSize
  // 0 is every row) as OpenDataset does, or leaves it open without its rows
  // and hands over the page as a finished dataset packet, which goes out as
  // it is: aPacket set, aTotalCount the reply's TOTALCOUNT. Base: OpenDataset.
  virtual void OpenQueryPage(TDataSet* aDataset, int32_t aPage, int32_t aPageSize, bool aBlob,
                             std::shared_ptr<TStream>& aPacket, int32_t& aTotalCount);
  // Abstract: a dataset for a table.
  virtual void OpenTable(TkvUser* aUser, TkvParams* aParams, const std::string& aTable, const std::string& aIndexFields,
                         bool aIsEdit, TDataSet*& aDataset);
  // Abstract: record-locking hooks.
  virtual bool StartLock(TkvUser* aUser, TDataSet* aDataset);
  virtual bool EndLock(TkvUser* aUser, TDataSet* aDataset);
  virtual bool UseLiveDataset() { return false; }
  // The names text of "TBLNAMES"; aList is the request list. Base: empty.
  virtual std::string GetTableNames(TkvUser* /*aUser*/, TmList* /*aList*/, bool /*aIsProcName*/, bool /*aSysTable*/) {
    return "";
  }
  // Positions on a key: the dataset's Locate (a one-element key array by its element).
  virtual bool FindKey(TkvUser* aUser, TDataSet* aDataset, const std::string& aKeyFields, const Variant& aValue);
  // Abstract: the range and filter items of a request.
  virtual void SetRange(TkvUser* aUser, TDataSet* aDataset, const std::string& aIndexFields, const Variant& aRangeStart,
                        const Variant& aRangeEnd);
  virtual void SetFilter(TkvUser* aUser, TDataSet* aDataset, const std::string& aFilter, TFilterOptions aFilterOptions);
  // Abstract: statements and procedures; ExecProc writes output parameters
  // back into aParams.
  virtual void ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, int32_t& aRowsAffected);
  virtual void ExecProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProcName);
  virtual void OpenProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProcName, TDataSet*& aDataset);
  // The server opened or closed.
  virtual void NotifyServer(bool aOpening);
  // Abstract: connection of a user's objects (aUser nil for buffered ones).
  virtual void DisconnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction);
  virtual void ConnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction);
  // Abstract: transactions.
  virtual bool isInTransaction(TkvUser* aUser);
  virtual void StartTransaction(TkvUser* aUser);
  virtual void Commit(TkvUser* aUser);
  virtual void RollBack(TkvUser* aUser);
  // The change-list kinds "APPLYUPDBULK" and "EXECSQLBULK".
  virtual void DoPostChangesBulk(TkvUser* aUser, TmList* aList, TkvResult& R);
  virtual void DoExecSQLBulk(TkvUser* aUser, TmList* aList, TkvResult& R);

  // ---- change lists (ChangeLists.cpp) ----
  // Parses one change list into TKvRecords items (an owning TObjectList) and
  // applies them through DoUpdateData, inside a transaction with TRANSACT.
  // A malformed entry raises before anything is applied.
  void DoPostChanges(TkvUser* aUser, TmList* aList, TkvResult& R);
  // A change list held in aStream as a framed message list; an empty stream
  // is True.
  bool UpdateFromDeltaStream(TkvUser* aUser, TStream& aStream);
  // Applies change items by editing aDataset, for providers whose
  // DoUpdateData works on datasets. False when a modified record is not
  // found and FailOnNoRecordToEdit is set (later items are not applied).
  bool UpdateBaseTable(TkvUser* aUser, TDataSet* aDataset, TObject* aItems, TkvParams* aParams);
  // The edits themselves, on an open dataset, with aKeyFields for every item
  // (empty: each item's own). A record that fails to store or post is
  // cancelled before the error goes on. UpdateBaseTable and the BDE
  // provider's table edits (BDEDataProvider.cpp) both apply through it.
  bool ApplyByEditing(TkvUser* aUser, TDataSet* aDataset, const TObjectList& aItems, const std::string& aKeyFields);

  // ---- requests ----
  // Runs one request of kind aType; the caller sends aResult (SendDBResult).
  void HandleMessages(TkvUser* aUser, const std::string& aType, TmList* aList, TkvResult& aResult);
  // The range and filter items of aList on an open dataset.
  void SetTableProp(TkvUser* aUser, TmList* aList, TDataSet* aDataset, const std::string& aIndexFields);
  // The whole dataset as a dataset packet.
  void SaveDatasetToStream(TDataSet* aDataset, TStream& aStream);
  // New objects from the user's data object (never cached); the caller owns
  // them. nullptr without a data object; EInvalidCast for one that is not a
  // dataset.
  std::unique_ptr<TDataSet> CreateQuery(TkvUser* aUser);
  std::unique_ptr<TDataSet> CreateExecQuery(TkvUser* aUser);
  std::unique_ptr<TDataSet> CreateTable(TkvUser* aUser);
  std::unique_ptr<TDataSet> CreateStoredProc(TkvUser* aUser);
  // OnEndDataset takes the dataset (True); otherwise the caller keeps it.
  bool EndDataset(TkvUser* aUser, TDataSet* aDataset);
  bool DoLock(TkvUser* aUser, TDataSet* aDataset);
  bool DoUnLock(TkvUser* aUser, TDataSet* aDataset);
  // A named lock in the store of the user's server: aName + "@" + this
  // provider's handle; the owner is the user's id.
  bool LockDataset(TkvUser* aUser, const std::string& aName, bool aLock);
  void DoBeforeWork(TkvUser* aUser, const std::string& aType);
  void DoAfterWork(TkvUser* aUser, const std::string& aType);

  // ---- sessions ----
  // Gives aUser its database objects (from the buffer or new). Never raises:
  // False leaves the reason in the user's LastDBError.
  bool CreateDatabase(TkvUser* aUser, const std::string& aDBAlias, const std::string& aSessionName);
  bool RequestSession(TkvUser* aUser, const std::string& aType);
  // A pooled session for the request about to run.
  bool CreateSharedDatabase(TkvUser* aUser, const std::string& aType);
  // The user's pooled session goes back to the pool.
  void BackUserSession(TkvUser* aUser);
  void ReleaseSession(TkvUser* aUser, bool aClear);
  bool OpenSession(TkvUser* aUser, bool aWait);
  void CloseSession(TkvUser* aUser, bool aReturn);
  bool DoOpenSession(TkvUser* aUser);
  void DoCloseSession(TkvUser* aUser);
  void DoDisconnectSession(TkvUser* aUser);
  void WaitGraceTime(TkvUser* aUser);
  // aUser's connection ends: with sessions on request, a transaction or a
  // connection it still holds is rolled back and closed, its ticket returned.
  void EndUserSession(TkvUser* aUser);
  bool OpenSessionOnRequest() const { return sessionOnRequest_.Enabled(); }
  bool AssignExternal(TkvUser* aUser);
  void AddSessionBuffer(TkvUser* aUser);
  void PrepareSessionBuffer(TObject* aServer);
  void UnprepareSessionBuffer();
  void ClearSessionBuffer();
  int32_t SessionBufferCount();
  bool DoOnCreateDatabase(TkvUser* aUser);
  void DoDatabaseConnectError(TkvUser* aUser, const std::exception& E);
  bool GetSharedSession() const;

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  using THandler = void (TKvCustomDataProvider::*)(TkvUser*, TmList*, TkvResult&);
  struct TReadKind;
  struct TReadState;
  // The in-dispatcher kinds.
  void Transact(TkvUser* aUser, int32_t aKind, TkvResult& R);
  // QUERY, TABLE and OPENPROC: make, open and page a dataset.
  void ReadDataset(TkvUser* aUser, TmList* aList, TkvResult& R, const TReadKind& aKind);
  // The dataset, or a plain query's rows, that serves a read request; False
  // when R already holds the answer (or the user stopped).
  bool OpenReadSource(TkvUser* aUser, TmList* aList, TkvResult& R, const TReadKind& aKind, TReadState& st);
  // The page written from the driver's rows as they come.
  void WriteDirectPage(TkvUser* aUser, TkvResult& R, const TReadKind& aKind, TReadState& st);
  // The page the provider handed over finished (OpenQueryPage).
  void WriteReadyPage(TkvUser* aUser, TkvResult& R, const TReadKind& aKind, TReadState& st);
  // The page written from the opened dataset.
  void WriteDatasetPage(TkvUser* aUser, TmList* aList, TkvResult& R, const TReadKind& aKind, TReadState& st);
  void ExecSelectSQL(TkvUser* aUser, TmList* aList, TkvResult& R);
  void ExecTable(TkvUser* aUser, TmList* aList, TkvResult& R);
  void ExecuteOpenProc(TkvUser* aUser, TmList* aList, TkvResult& R);
  void ExecLocate(TkvUser* aUser, TmList* aList, TkvResult& R);
  void ExecTableNames(TkvUser* aUser, TmList* aList, TkvResult& R);
  // EXECSQL and EXECPROC around their work.
  void ExecStatement(TkvUser* aUser, TmList* aList, TkvResult& R, bool aProc);
  void ExecUpdateSQL(TkvUser* aUser, TmList* aList, TkvResult& R) { ExecStatement(aUser, aList, R, false); }
  void ExecuteProc(TkvUser* aUser, TmList* aList, TkvResult& R) { ExecStatement(aUser, aList, R, true); }
  // aOwnTransaction False: the caller's transaction holds the list, whose
  // own TRANSACT is then ignored.
  void PostChangeList(TkvUser* aUser, TmList* aList, TkvResult& R, bool aOwnTransaction);
  // The condition for a session opened around one request.
  bool SessionPerRequest(TkvUser* aUser);
  bool Designing() const;
  std::unique_ptr<TDataSet> NewDataset(TkvUser* aUser, std::unique_ptr<TObject> (TKVDBDataProvider::*aMake)());

  TStringList databases_;
  std::string defaultDatabase_;
  TKvSessionPool* sessionPool_ = nullptr;
  bool failOnNoRecordToEdit_ = true;
  uint32_t sweepInterval_ = 0;
  int32_t maxSessionBufferCount_ = -1;
  uint32_t graceTime_ = 5;
  bool autoConnect_ = true;
  TkvSessionOnRequest sessionOnRequest_;
  TkvExternalResource externalResource_;
  TkvSessionBuffer buffer_;
};

// The declared provider type of a server: statements go to SQLQuery.
class TKvDataProvider : public TKvCustomDataProvider {
public:
  using TKvCustomDataProvider::TKvCustomDataProvider;
  std::string ClassName() const override { return "TKvDataProvider"; }

  void DoSQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                  TDataSet*& aDataset) override {
    SQLQuery(aUser, aParams, aSQL, NeedLive, aDataset);
  }
};

}  // namespace kv
