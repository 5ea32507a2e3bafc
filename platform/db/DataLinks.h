#pragma once
// Data sources and data links: how controls and detail datasets follow a
// dataset. A TDataSource listens to one dataset (TDataEventListener) and
// passes each event to its links; a TDataLink turns the events into virtual
// notifications (ActiveChanged, DataSetChanged, RecordChanged, ...).
//
// While the dataset's controls are disabled, links that follow records
// without showing them (FollowsWhileDisabled, true for detail links) still
// hear record moves and changes, so details stay in step; every other link
// waits for EnableControls, which re-sends the state and one data change.
//
// Lifetimes: a source frees-notifies its dataset (a dying dataset leaves the
// source without one); a dying source releases its links; a dying link
// leaves its source. A dataset that owns a master link must call
// CloseForDestroy first in its destructor, as every dataset does.
#include <functional>
#include <string>
#include <vector>

#include "platform/classes/Component.h"
#include "platform/db/DataSet.h"

namespace kv {

class TDataLink;
class TDataSource;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

class TDataSource : public TComponent, public TDataEventListener {
public:
  explicit TDataSource(TComponent* AOwner);
  ~TDataSource() override;
  std::string ClassName() const override { return "TDataSource"; }

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value);
  // Links may put the dataset into edit mode (TDataLink::Edit).
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool Value) { autoEdit_ = Value; }
  // The dataset's state while enabled and linked, else dsInactive.
  TDataSetState State() const { return state_; }
  // Puts a browsing dataset into edit mode when AutoEdit is on.
  void Edit();

  int DataLinkCount() const { return static_cast<int>(links_.size()); }
  TDataLink* DataLinks(int Index) const { return links_.at(static_cast<size_t>(Index)); }

  // Sender is this source; Field is the changed field, nullptr for a record
  // move or a whole-record change.
  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnUpdateData;

  // TDataEventListener
  void DataEvent(TDataEvent Event, intptr_t Info) override;
  void DataEventWhileDisabled(TDataEvent Event, intptr_t Info) override;
  int BufferCount() const override;

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  friend class TDataLink;
  void AddDataLink(TDataLink* Link);
  void RemoveDataLink(TDataLink* Link);
  void NotifyDataLinks(TDataEvent Event, intptr_t Info, bool FollowersOnly = false);
  void UpdateState();
  void SetState(TDataSetState Value);

  TDataSet* dataSet_ = nullptr;
  std::vector<TDataLink*> links_;
  TDataSetState state_ = dsInactive;
  bool enabled_ = true;
  bool autoEdit_ = true;
};

class TDataLink : public TObject {
public:
  TDataLink() = default;
  ~TDataLink() override;  // leaves its source
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  std::string ClassName() const override { return "TDataLink"; }

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* Value);
  TDataSet* DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }
  // The source has an open dataset.
  bool Active() const { return active_; }
  // The source's dataset is being edited, inserted or keyed and the link is not read-only.
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value);
  // Records this link shows at once; the dataset keeps at least that many buffers.
  int BufferCount() const { return bufferCount_; }
  void SetBufferCount(int Value);
  // The dataset's active record within the link's window (0 in the set-key state).
  int ActiveRecord() const;
  // Records in the link's window (1 in the set-key state).
  int RecordCount() const;
  // Asks the source to edit; the result is Editing().
  bool Edit();
  // Runs UpdateData (the dataset asks before posting).
  void UpdateRecord();
  // Links that follow records without showing them hear moves while the
  // dataset's controls are disabled.
  virtual bool FollowsWhileDisabled() const { return false; }

  // Called by the source.
  virtual void DataEvent(TDataEvent Event, intptr_t Info);

protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*Distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField** /*Field*/) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* /*Field*/) {}
  virtual void UpdateData() {}

private:
  friend class TDataSource;
  void UpdateState();
  void SetActive(bool Value);
  void SetEditing(bool Value);
  void UpdateRange();

  TDataSource* dataSource_ = nullptr;
  int firstRecord_ = 0;
  int bufferCount_ = 1;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
  bool updating_ = false;
};

// A link that a detail dataset owns to follow its master.
class TDetailDataLink : public TDataLink {
public:
  std::string ClassName() const override { return "TDetailDataLink"; }
  virtual TDataSet* DetailDataSet() const { return nullptr; }
  bool FollowsWhileDisabled() const override { return true; }
};

// Follows the master fields (a ";"-list) of the source's dataset for the
// detail DataSet: OnMasterChange when the link becomes active with fields or
// one of those fields (or the whole record) changes, OnMasterDisable when it
// stops following. Sender is the link.
class TMasterDataLink : public TDetailDataLink {
public:
  explicit TMasterDataLink(TDataSet* DataSet) : dataSet_(DataSet) {}
  std::string ClassName() const override { return "TMasterDataLink"; }
  TDataSet* DetailDataSet() const override { return dataSet_; }

  const std::string& FieldNames() const { return fieldNames_; }
  // Stores a changed list and re-reads the master fields (ActiveChanged).
  void SetFieldNames(const std::string& Value);
  // The master's fields of FieldNames while the link is active.
  const std::vector<TField*>& Fields() const { return fields_; }

  TNotifyEvent OnMasterChange;
  TNotifyEvent OnMasterDisable;

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* Field) override;

private:
  TDataSet* dataSet_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

}  // namespace kv
