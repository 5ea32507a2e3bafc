#pragma once
// The memory tables of the client side, each building on the one before:
//   TKvTable           a hidden clone, blank rows with record tags, switching
//                      every event handler off and on, and the hook for
//                      details fetched from a server;
//   TKvCustomMemtable  key and read-only field lists, and the change list of
//                      the pending changes that a client posts to its server;
//   TMemTbl            a bulk field update; the base of the client datasets.
//
// The change list: one rfArray item per changed record, named "0", "1", ...
// in the order written, holding a Variant array:
//   deleted   [ShortInt 3, keys, Integer 0]
//   modified  [ShortInt 1, keys, Integer n, byte array]
//   inserted  [ShortInt 2, keys, Integer n, byte array]
// keys is an array of the KeyField values (old values for modified and
// deleted records); the byte array holds n named field values as the
// dataset packet writes them (FieldToStream with names).
#include <functional>
#include <memory>
#include <string>

#include "core/MessageList.h"
#include "memtable/KvMemEvents.h"
#include "memtable/KvMemTable.h"
#include "platform/classes/StringLists.h"

namespace kv {

// Asked once per changed record while a change list is built; may change
// the status (usUnmodified skips the record).
using TOnUpdateServer = std::function<void(TObject* Sender, TUpdateStatus& aStatus)>;

class TKvTable : public TKvMemTable {
public:
  explicit TKvTable(TComponent* AOwner);
  ~TKvTable() override;
  std::string ClassName() const override { return "TKvTable"; }

  // Open: makes (or reopens) the hidden clone of this table and returns it;
  // !Open: closes and frees it (nullptr).
  TKvMemTable* Clone(bool Open);
  // Appends Count empty records (tag 0) through the hidden clone, so this
  // table's position and controls stay; refreshes this table when asked.
  void AddBlankRow(int Count, bool Refresh);
  bool AddingBlankRows() const { return addingBlankRows_; }
  // The current record is inserted and its tag is 0.
  bool GetBlank() const;
  // The current record's user data as an integer tag.
  int32_t GetRecordTag() const;
  void SetRecordTag(int32_t Value);

  // Events off: every handler is set aside and controls are disabled. Calls
  // nest: the outermost pair saves and restores the handlers.
  void DisableEvent();
  void EnableEvent();

  bool DetailFromServer() const { return detailFromServer_; }
  void SetDetailFromServer(bool Value) { detailFromServer_ = Value; }
  std::string AAbout_Kavlon() const;
  void SetAAbout_Kavlon(const std::string&) {}

  TOnUpdateServer OnUpdateServer;

protected:
  void DoAfterPost() override;
  void MasterChanged(TObject* Sender) override;
  // Fetches the details of Master's current record from the server; the
  // client datasets supply it, here it does nothing. An override hides the
  // property setter of the same name: bring it back with a using-declaration.
  virtual void SetDetailFromServer(TDataSet* Master, const std::string& FieldNames);
  // The changes that another dataset on the cursor made for this table
  // count as this table's own.
  void AdoptChanges(int Count);

private:
  std::unique_ptr<TKvMemTable> hiddenClone_;
  std::unique_ptr<TDatasetEvents> savedEvents_;
  int eventsOff_ = 0;
  bool addingBlankRows_ = true;
  bool detailFromServer_ = false;
  bool inDetailFetch_ = false;
};

class TKvCustomMemtable : public TKvTable {
public:
  explicit TKvCustomMemtable(TComponent* AOwner);
  ~TKvCustomMemtable() override;
  std::string ClassName() const override { return "TKvCustomMemtable"; }

  const std::string& KeyField() const { return keyField_; }
  void SetkeyField(const std::string& Value) { keyField_ = Value; }
  // Names of fields never sent to the server (ASCII case ignored).
  TStringList* ReadOnlyFields() const { return readOnlyFields_.get(); }
  void SetReadOnlyFields(TStrings* Value) { readOnlyFields_->Assign(Value); }
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& Value) { tableName_ = Value; }

  // Writes the change list of every changed record into List (also those
  // that the filter or a range hides). Always true; raises what the walk
  // raises after restoring the view, position, controls and handlers.
  bool GetChanges(TmList& List);
  // One record's change array (see the top of this file) from Table's
  // current record; Null when it sends nothing.
  void getRecordChange(TDataSet* Table, const Variant& KeyValues, Variant& Change, TUpdateStatus Status);
  // The KeyField values of the current record: old values while editing or
  // for a modified record, current values otherwise.
  void KeyValueToVariant(Variant& V);
  // Takes Source's field definitions and records; the copied records count
  // as unchanged.
  void CopyFromDataset(TDataSet* Source);
  // Posts an open edit and saves like the memory table, then commits the
  // local change log (after a successful post to the server).
  void ApplyLocalUpdates() override;
  void StartUpdates() {}
  void EndUpdates() {}
  void CancelUpdates() override;

protected:
  void DoBeforeOpen() override;
  void InternalRefresh() override;

private:
  // The KeyField values of the current record, old or current ones.
  Variant KeyValues(const std::vector<TField*>& Keys, bool Old) const;
  bool IsReadOnlyField(const std::string& Name) const { return readOnlyFields_->IndexOf(Name) >= 0; }

  std::unique_ptr<TStringList> readOnlyFields_;
  std::string keyField_;
  std::string tableName_;
};

class TMemTbl : public TKvCustomMemtable {
public:
  explicit TMemTbl(TComponent* AOwner) : TKvCustomMemtable(AOwner) {}
  std::string ClassName() const override { return "TMemTbl"; }

  // Every record whose FieldNames fields differ from Values (element i for
  // field i) takes the values; the changed records are this table's changes.
  void BatchUpdate(const std::string& FieldNames, const Variant& Values);
};

}  // namespace kv
