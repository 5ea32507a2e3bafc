#pragma once
// The client datasets: memory tables that fill themselves from a server
// through a request. TDatasetMan holds what the kinds share (the bound
// request, the open road, paging and server filter, automatic unique ids,
// its own parameter list, locate on the server); TTableMan opens a server
// table or runs a business object, TQueryMan runs a query, TStoredprocMan
// opens a stored procedure.
//
// Every open sends one request, waits for its reply and loads the dataset
// packet of the reply's DATA into the table while it opens, so that the
// table opens once: Open fetches from inside its open; RemoteData := True
// (and Reopen) fetches first, then closes an open table and opens it with
// the packet, so a refused refresh keeps the rows there are.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/AutoUid.h"
#include "client/RequestBase.h"
#include "client/ServerView.h"
#include "core/KvParams.h"
#include "memtable/KvMemDS.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TDatasetMan : public TMemTbl {
public:
  explicit TDatasetMan(TComponent* AOwner);
  // Closes, then leaves the request's dataset list.
  ~TDatasetMan() override;
  std::string ClassName() const override { return "TDatasetMan"; }

  // ---- properties ----
  // True while open with a connected request. Writing True fetches from the
  // server, False closes; both serialised per dataset.
  bool RemoteData();
  void SetRemoteData(bool Value);
  TCustomRequest* Request() const { return request_; }
  // Leaves the old request's dataset list and joins the new one's.
  void SetRequest(TCustomRequest* Value);
  bool UpdateOnChange() const { return updateOnChange_; }
  virtual void SetUpdateOnChange(bool Value) { updateOnChange_ = Value; }
  bool OpenToInsert() const { return openToInsert_; }
  void SetOpenToInsert(bool Value) { openToInsert_ = Value; }
  // Seconds a second open waits (pumping messages) for a running one.
  uint32_t BusyTimeout() const { return busyTimeout_; }
  void SetBusyTimeout(uint32_t Value) { busyTimeout_ = Value; }
  TkvServerView* ServerView() const { return serverView_.get(); }
  void SetServerView(TkvServerView* Value) { serverView_->Assign(Value); }
  TkvAutoUid* AutoUid() const { return autoUid_.get(); }
  void SetAutoUid(TkvAutoUid* Value) { autoUid_->Assign(Value); }

  // The id of the dataset's last request.
  int32_t RequestID() const { return lastRequestId_; }
  // The server's cursor id from the last open (0 when the reply had none).
  int32_t ServerCursorId() const { return serverCursorId_; }
  // ---- operations ----
  void Reopen();
  // Closes, then opens empty and locally, without a request.
  void OpenInsert();
  // Closes, then opens with the dataset packet's definitions and rows; sends
  // nothing.
  void LoadFromStream(TStream& Stream);
  // KvException on a closed dataset; otherwise every row as a packet.
  void SaveToStream(TStream& Stream);

  TkvParams* Params() const { return params_.get(); }
  TkvParam* Addparams(const std::string& Name, const Variant& Value, TParamType ParamType) {
    return params_->AddParams(Name, Value, ParamType);
  }
  TkvParam* AddBlobParams(const std::string& Name, TStream& Stream, TParamType ParamType) {
    return params_->AddBlobParams(Name, Stream, ParamType);
  }
  void Clearparams() { params_->Clear(); }
  TkvParam* ParamByName(const std::string& Name) const { return params_->ParamByName(Name); }

  // The data fields that ReadOnlyFields does not list, joined by ";".
  std::string FieldStr() const;
  // The next value of the server's counter Name; written as text into the
  // field FieldName when one is given (0 included, as the server answers).
  int64_t UniqueID(const std::string& Name, const std::string& FieldName);

  // Locate on the server: True when it found a record and the dataset now
  // holds the rows from it on; False (and closed) when it found none.
  bool LocateServer(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options, int32_t ReadCount);
  bool SkipServer(int32_t Distance, int32_t ReadCount);
  bool FirstServer(int32_t ReadCount);
  bool LastServer();
  bool ExecLocate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options, int32_t ReadCount,
                  int32_t Direct, int32_t TopBottom);

  // ---- posting the pending changes (DatasetManPost.cpp) ----
  // The whole change list; on success with ALocalCommit the local log is
  // committed. Without a request the dataset is a local one: the log is
  // committed and nothing is sent. A request that is set but not connected
  // (or in briefcase mode) fails like a refusal and keeps the log pending.
  virtual bool PostChanges(bool ALocalCommit);
  // ASingleRecord: the current record alone (as inserted with AForceInsert);
  // a posted record the server took is committed alone.
  bool ApplyRecordUpdates(bool ASingleRecord, bool AForceInsert);
  // KvException on a closed dataset; a refusal raises (the failure text, CR
  // LF, the request's LastError) or, with doSilentException, gives false.
  bool CustomPostChanges(bool ALocalCommit, bool ASingleRecord, bool AForceInsert);
  // As CustomPostChanges inside one server transaction; the whole list is
  // always committed locally on success.
  bool PostChangesTransaction(bool ASingleRecord);
  // Posts without a local commit and joins the request's post list: the
  // request's Commit commits the log later.
  bool PostChangesInTransaction();
  // A complete POSTCHANGES request for the whole change list, in the message
  // frame, for the request's UpdateServerFromDeltaStream later; false when
  // nothing is pending. The log stays pending.
  bool SaveToDeltaStream(TStream& Stream);
  // A part of the request's PostChangesBulk: TABLENAME, INDEXFIELDS and
  // (true) DATA when something is pending. The log stays pending.
  bool GetPostChanges(TmList& List);
  // A part of the request's ExecSQLBulk; only a query has one.
  virtual void GetExecSQLBulk(TmList& List);
  // The current record's change for Status as item "0" of List (nothing for
  // unmodified). A Null key raises, or gives false with doSilentException.
  bool GetRecordChangeValue(TmList& List, TUpdateStatus Status);

  // ---- slots ----
  // The common request items; the kinds add theirs.
  virtual void Prepare();
  // The check every kind runs first: a request that is (or, in briefcase
  // mode, now gets) connected. Never raises.
  virtual bool DataOpen();
  // The open request of the kind: true with the reply; a refusal raises
  // unless silent (then false); false also when the check fails. A dataset
  // of no kind runs the check and has nothing to open.
  virtual bool FetchOpen(TmList& /*Reply*/) {
    DataOpen();
    return false;
  }

  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  void InternalOpen() override;
  void DoBeforeClose() override;
  void DoAfterInsert() override;
  void DoBeforePost() override;
  // With UpdateOnChange each post and delete reaches the server at once; the
  // record the server took is then committed alone.
  void DoAfterPost() override;
  void DoBeforeDelete() override;
  void DoAfterDelete() override;

  // The request list, raising the road's error when no request is bound.
  TmList& RequestList();
  bool Silent() const;
  // Takes OBJID, hands the reply's DATA to ALoad, then takes TOTALCOUNT.
  void LoadReply(TmList& Reply, const std::function<void(TStream&)>& ALoad);
  // FILTER and FILTEROPTIONS when the server filter is on.
  void WriteServerFilter(TmList& List) const;
  // The open request of a query or stored procedure: sends (through Request
  // with ByDataset, else SendAndWait); the refusal raises unless silent.
  bool FetchByKind(bool ByDataset, TmList& Reply);

  bool locateMode_ = false;
  bool located_ = false;
  int32_t serverCursorId_ = 0;

private:
  // Waits out a running open (AFetch; BusyTimeout), then runs ARoad under
  // the dataset's lock and busy flag; AFetch refuses a request that can't
  // serve it first.
  void RemoteRoad(bool AFetch, const std::function<void()>& ARoad);
  // AOpen with the master of a detail from the server set aside.
  void OpenLocally(const std::function<void()>& AOpen);
  // The table's open with the packet's definitions and rows.
  void OpenWithPacket(TStream& APacket);

  // What a post or delete commits locally once it is done.
  enum class TAfterChange { None, Record, WholeLog };
  // The post or delete of one record under UpdateOnChange (the status as
  // OnUpdateServer left it); sets what is committed afterwards.
  void UpdateServerBefore(bool ADelete);
  void CommitAfterChange();
  // Sends POSTCHANGES for the whole list or one record; shared by the post
  // kinds. AFailure heads the exception of a refusal.
  bool SendChanges(bool ALocalCommit, bool ASingleRecord, bool AForceInsert, bool ATransact, const char* AFailure);
  // A request that can take the post now (connecting first with
  // doAutoConnect); otherwise LastError says why and the post fails.
  bool CanReachServer(const char* AFailure);
  // Commits one record and lowers the change counter by one.
  void CommitOne(PKvMemRecord ARecord);

  TAfterChange afterChange_ = TAfterChange::None;
  PKvMemRecord changedRecord_ = nullptr;
  std::atomic<bool> busy_{false};
  uint32_t busyTimeout_ = 0;
  int32_t lastRequestId_ = 0;
  TCustomRequest* request_ = nullptr;
  bool updateOnChange_ = false;
  std::unique_ptr<TkvParams> params_;
  bool openToInsert_ = false;
  TCriticalSection lock_;
  std::unique_ptr<TkvServerView> serverView_;
  std::unique_ptr<TkvAutoUid> autoUid_;
  // The packet of the open that LoadFromStream runs; none: InternalOpen
  // fetches the rows from the server.
  TStream* packet_ = nullptr;
};

class TTableMan : public TDatasetMan {
public:
  using TDatasetMan::SetDetailFromServer;
  using TDatasetMan::TDatasetMan;
  std::string ClassName() const override { return "TTableMan"; }

  // Non-empty: the open runs this business object instead of the table.
  const std::string& BusinessObject() const { return businessObject_; }
  void SetBusinessObject(const std::string& Value) { businessObject_ = Value; }

  // Reopens with a server-side key range for that one open; a later call
  // first reopens without a range.
  void SetServerRange(const Variant& StartValues, const Variant& EndValues);

  void Prepare() override;
  bool FetchOpen(TmList& Reply) override;

protected:
  void SetDetailFromServer(TDataSet* Master, const std::string& FieldNames) override;

private:
  // Range start and end := the master's current values of those fields.
  void RangeFromMaster(TDataSet* Master, const std::string& FieldNames);

  Variant rangeStart_;
  Variant rangeEnd_;
  bool rangeFlag_ = false;
  bool inDetailOpen_ = false;
  std::string businessObject_;
};

class TQueryMan : public TDatasetMan {
public:
  explicit TQueryMan(TComponent* AOwner);
  ~TQueryMan() override;
  std::string ClassName() const override { return "TQueryMan"; }

  TStringList* SQL() const { return sql_.get(); }
  void SetSQL(TStrings* Value) { sql_->Assign(Value); }
  int32_t RowsAffected() const { return rowsAffected_; }

  // Runs the statement without a result set; rows affected from the reply.
  bool ExecSQL();
  // The script kinds: OpenScript opens through the ordinary open road with
  // the kind "OPENSCRIPT"; ExecScript sends "EXECSCRIPT" and never raises.
  bool OpenScript();
  bool ExecScript();

  void Prepare() override;
  bool FetchOpen(TmList& Reply) override;
  // PARAMS (when there are parameters), TYPE "QUERY" and SQL.
  void GetExecSQLBulk(TmList& List) override;

private:
  // Every line followed by CR LF.
  std::string SQLText() const;
  // A statement kind with TABLENAME; rows affected from the reply's DATA.
  // A refusal raises when Raise and not silent.
  bool RunStatement(const char* Type, bool Raise);

  std::unique_ptr<TStringList> sql_;
  int32_t rowsAffected_ = 0;
  bool scriptOpen_ = false;
};

class TStoredprocMan : public TDatasetMan {
public:
  using TDatasetMan::TDatasetMan;
  std::string ClassName() const override { return "TStoredprocMan"; }

  const std::string& ProcName() const { return procName_; }
  void SetProcName(const std::string& Value) { procName_ = Value; }

  // Runs the procedure without a result set; on success the output
  // parameters replace the own parameter list.
  bool ExecProc();

  void Prepare() override;
  bool FetchOpen(TmList& Reply) override;

private:
  std::string procName_;
};

}  // namespace kv
