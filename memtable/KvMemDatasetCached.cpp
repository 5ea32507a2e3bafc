// The memory dataset's cached updates and its master-detail link.
#include "memtable/KvMemDataset.h"

namespace kv {

TUpdateStatus TKvMemDataset::UpdateStatus() const {
  CheckActive();
  if (State() == dsInternalCalc) return usUnmodified;
  TRecordBuffer b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (b == nullptr || BufferedRecordCount() == 0) return usUnmodified;
  PKvMemRecord r = BufferRecord(b);
  if (r == nullptr) return usUnmodified;
  switch (r->Status) {
    case vusModified: return usModified;
    case vusInserted: return usInserted;
    case vusDeleted: return usDeleted;
    default: return usUnmodified;
  }
}

void TKvMemDataset::ApplyLocalUpdates() {
  if (State() == dsEdit || State() == dsInsert || State() == dsSetKey) Post();
  InternalPostChanges();
}

void TKvMemDataset::CommitUpdates() {
  if (!Active() || !NeedToSave()) return;
  // An open edit stays open; its post makes a new undo copy from the data.
  const bool changed = cursor_->CommitUpdates();
  // The shown records stay as they are when none changed (a load's records
  // come in committed) and no deleted one was shown.
  if (changed || showDeleted_) {
    showDeleted_ = false;
    ReloadVisible();
  }
  ResetChangeCount();
  CursorChanged();
}

void TKvMemDataset::CancelUpdates() {
  if (!Active() || !NeedToSave()) return;
  if (State() == dsEdit || State() == dsInsert || State() == dsSetKey) Cancel();
  cursor_->CancelUpdates();
  showDeleted_ = false;
  ReloadVisible();
  ResetChangeCount();
  CursorChanged();
}

void TKvMemDataset::RevertRecord() {
  CheckActive();
  if (State() == dsEdit || State() == dsInsert || State() == dsSetKey) {
    Cancel();
    return;
  }
  if (IsEmpty()) return;
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  if (r == nullptr || (r->Status != vusModified && r->Status != vusDeleted)) return;
  UpdateCursorPos();
  cursor_->UndoRecord(r);
  DecChangeCount();
  Resync({});
  CursorChanged();
}

// --- master-detail ------------------------------------------------------------------

void TKvMemDataset::MasterChanged(TObject*) {
  if (!Active()) return;
  auto* master = dynamic_cast<TKvMemDataset*>(masterLink_->DataSet());
  if (master == nullptr) return;
  CheckBrowseMode();
  std::string values = master->GetTabValues(masterLink_->FieldNames());
  if (State() == dsInactive) {
    // Still opening: the sort that ends the open applies the range.
    SetKeyFields(kiRangeStart, values);
    SetKeyFields(kiRangeEnd, values);
    rangeActive_ = true;
    return;
  }
  SetRange(values, values);
}

void TKvMemDataset::MasterDisabled(TObject*) {
  if (Active()) CancelRange();
}

void TKvMemDataset::CheckMasterRange() {
  if (!masterLink_->Active() || masterLink_->Fields().empty()) return;
  auto* master = dynamic_cast<TKvMemDataset*>(masterLink_->DataSet());
  if (master == nullptr) return;
  std::string values = master->GetTabValues(masterLink_->FieldNames());
  if (State() == dsInactive) {
    // Still opening: the sort that ends the open applies the range.
    SetKeyFields(kiRangeStart, values);
    SetKeyFields(kiRangeEnd, values);
    rangeActive_ = true;
    return;
  }
  SetRange(values, values);
}

const std::string& TKvMemDataset::GetMasterFields() const { return masterLink_->FieldNames(); }

void TKvMemDataset::SetMasterFields(const std::string& Value) { masterLink_->SetFieldNames(Value); }

TDataSource* TKvMemDataset::GetDataSource() const { return masterLink_->DataSource(); }

void TKvMemDataset::SetDataSource(TDataSource* Value) {
  if (Value == GetDataSource()) return;
  if (Value) {
    // Follow the chain of masters: reaching this dataset closes a circle.
    TDataSet* ds = Value->DataSet();
    for (int depth = 0; ds && depth < 1000; ++depth) {
      if (ds == this) DatabaseError(_V_CIRCULARLINK, this);
      auto* mem = dynamic_cast<TKvMemDataset*>(ds);
      TDataSource* next = mem ? mem->GetDataSource() : nullptr;
      ds = next ? next->DataSet() : nullptr;
    }
    if (Value->DataSet() && dynamic_cast<TKvMemDataset*>(Value->DataSet()) == nullptr)
      DatabaseError(_V_NONKvMemDATASET, this);
  }
  masterLink_->SetDataSource(Value);
}

}  // namespace kv
