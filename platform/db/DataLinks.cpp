/*
 * Connects a dataset to the objects that follow it. A TDataSource listens to one dataset and
 * forwards its events to its links, and each TDataLink turns them into calls such as ActiveChanged
 * or RecordChanged. State is recomputed at each level by UpdateState and goes no further where
 * nothing changed. In the other direction, the links' buffer counts are combined into the one the
 * source reports. TMasterDataLink uses the same events to signal when the linked fields of a
 * master dataset change.
 */
#include "platform/db/DataLinks.h"

#include <algorithm>

#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// dsSetKey counts as well, so a link that is not read-only reports editing in that state.
bool IsEditMode(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }

}  // namespace

// --- TDataSource ---

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

TDataSource::~TDataSource() {
  Destroying();
  OnStateChange = nullptr;
  Quietly([&] { SetDataSet(nullptr); });  // the links hear of it; their errors end here
  while (!links_.empty()) RemoveDataLink(links_.back());
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (dataSet_ == Value) return;
  TDataSet* old = dataSet_;
  if (old) old->RemoveDataEventListener(this);
  SetComponentRef(this, dataSet_, Value);
  if (old) old->UpdateBufferCount();
  if (dataSet_) {
    dataSet_->AddDataEventListener(this);
    dataSet_->UpdateBufferCount();
  }
  // Runs last so that links becoming active here compute their window after the new dataset has
  // updated its buffer count.
  UpdateState();
}

void TDataSource::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The dataset is half gone: forget it without calling into it.
  if (Operation == opRemove && AComponent == dataSet_) {
    dataSet_ = nullptr;
    UpdateState();
  }
}

void TDataSource::SetEnabled(bool Value) {
  if (enabled_ == Value) return;
  enabled_ = Value;
  UpdateState();
}

void TDataSource::Edit() {
  if (autoEdit_ && state_ == dsBrowse && dataSet_) dataSet_->Edit();
}

// A disabled source reports dsInactive even over an open dataset, which makes its links inactive.
void TDataSource::UpdateState() { SetState(enabled_ && dataSet_ ? dataSet_->State() : dsInactive); }

void TDataSource::SetState(TDataSetState Value) {
  if (state_ == Value) return;
  TDataSetState prior = state_;
  // Stored before the links are told, because their UpdateState reads it back through State().
  state_ = Value;
  NotifyDataLinks(deUpdateState, 0);
  if (ComponentState().Contains(csDestroying)) return;
  if (OnStateChange) OnStateChange(this);
  // Leaving dsInactive also counts as a data change, with no particular field, so handlers can
  // pick up the first record.
  if (prior == dsInactive && OnDataChange) OnDataChange(this, nullptr);
}

void TDataSource::AddDataLink(TDataLink* Link) {
  links_.push_back(Link);
  Link->dataSource_ = this;
  if (dataSet_) dataSet_->UpdateBufferCount();
  Link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* Link) {
  // Cleared first so that UpdateState below turns the link inactive; the link is also off the list
  // before the dataset recounts its buffers.
  Link->dataSource_ = nullptr;
  links_.erase(std::remove(links_.begin(), links_.end(), Link), links_.end());
  Link->UpdateState();
  if (dataSet_) dataSet_->UpdateBufferCount();
}

void TDataSource::NotifyDataLinks(TDataEvent Event, intptr_t Info, bool FollowersOnly) {
  // A link may leave (or be freed) while told: tell only those still linked.
  std::vector<TDataLink*> links = links_;
  // A link added during the loop is not in the copy and misses this event, but AddDataLink has
  // already brought its state up to date.
  for (TDataLink* l : links) {
    if (std::find(links_.begin(), links_.end(), l) == links_.end()) continue;
    if (FollowersOnly && !l->FollowsWhileDisabled()) continue;
    l->DataEvent(Event, Info);
  }
}

void TDataSource::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == deUpdateState) return UpdateState();
  if (state_ == dsInactive) return;
  NotifyDataLinks(Event, Info);
  switch (Event) {
    case deFieldChange:
      if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(Info));
      break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default: break;
  }
}

void TDataSource::DataEventWhileDisabled(TDataEvent Event, intptr_t Info) {
  // State changes wait for EnableControls (it re-sends them); followers hear
  // record moves and changes now, and a check before a move.
  if (state_ == dsInactive) return;
  switch (Event) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
    // The last argument limits this to links that follow while disabled; the source's own handlers
    // are not called.
    case deCheckBrowseMode: NotifyDataLinks(Event, Info, true); break;
    default: break;
  }
}

int TDataSource::BufferCount() const {
  int n = 0;
  for (const TDataLink* l : links_) n = std::max(n, l->BufferCount());
  return n;
}

// --- TDataLink ---

TDataLink::~TDataLink() {
  // The derived part is already destroyed here, so its overrides no longer run for the state
  // changes this causes.
  if (dataSource_) dataSource_->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* Value) {
  if (dataSource_ == Value) return;
  if (dataSource_) dataSource_->RemoveDataLink(this);
  if (Value) Value->AddDataLink(this);
}

void TDataLink::SetReadOnly(bool Value) {
  if (readOnly_ == Value) return;
  readOnly_ = Value;
  UpdateState();
}

void TDataLink::SetBufferCount(int Value) {
  if (Value < 1) Value = 1;
  if (bufferCount_ == Value) return;
  bufferCount_ = Value;
  if (active_) {
    // The dataset goes first, since UpdateRange reads its buffer count.
    DataSet()->UpdateBufferCount();
    UpdateRange();
  }
}

void TDataLink::UpdateState() {
  SetActive(dataSource_ && dataSource_->State() != dsInactive);
  SetEditing(dataSource_ && IsEditMode(dataSource_->State()) && !readOnly_);
}

void TDataLink::SetActive(bool Value) {
  if (active_ == Value) return;
  active_ = Value;
  if (Value) UpdateRange();
  else firstRecord_ = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool Value) {
  if (editing_ == Value) return;
  editing_ = Value;
  EditingChanged();
}

// Keeps the dataset's active record inside the link's window.
void TDataLink::UpdateRange() {
  TDataSet* ds = DataSet();
  if (!ds) return;
  // With active record 7, a window of 5 and 10 dataset buffers, lo is 3 and hi is 5, so a first
  // record of 0 moves to 3 and the window covers 3 to 7.
  int active = ds->ActiveRecord();
  int lo = std::max(active - bufferCount_ + 1, 0);
  int hi = std::min(std::max(ds->BufferCount() - bufferCount_, 0), active);
  // std::clamp needs lo <= hi, which fails when the dataset has too few buffers; lo then wins and
  // keeps the active record visible.
  firstRecord_ = std::clamp(firstRecord_, lo, std::max(lo, hi));
}

int TDataLink::ActiveRecord() const {
  // In dsSetKey the link shows a single row, number 0, matching the count of 1 from RecordCount.
  if (!active_ || dataSource_->State() == dsSetKey) return 0;
  return DataSet()->ActiveRecord() - firstRecord_;
}

int TDataLink::RecordCount() const {
  if (!active_) return 0;
  if (dataSource_->State() == dsSetKey) return 1;
  return std::min(DataSet()->BufferedRecordCount(), bufferCount_);
}

bool TDataLink::Edit() {
  if (!readOnly_ && dataSource_) dataSource_->Edit();
  // This is the current flag, not the result of the call: it turns true only if the state change
  // has already come back through UpdateState.
  return editing_;
}

void TDataLink::UpdateRecord() {
  // While set, DataEvent ignores field and record changes, so UpdateData's own writes do not come
  // back as RecordChanged. It must be cleared on a throw too, or the link would stay deaf to them.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == deUpdateState) return UpdateState();
  if (!active_) return;
  switch (Event) {
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(Info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      // The window moves with the dataset's buffers (Info: how far they
      // scrolled) and then just far enough to hold the active record.
      int count = 0;
      if (dataSource_->State() != dsSetKey) {
        // With first record 2, a window of 5 and Info 0, the window ends at 6; active record 8
        // gives a count of 2 and a new first record of 4.
        int active = DataSet()->ActiveRecord();
        int first = firstRecord_ + static_cast<int>(Info);
        int last = first + bufferCount_ - 1;
        if (active > last) count = active - last;
        else if (active < first) count = active - first;
        firstRecord_ = first + count;
      }
      if (Event == deDataSetChange) DataSetChanged();
      else if (Event == deDataSetScroll) DataSetScrolled(count);
      else LayoutChanged();
      break;
    }
    case deUpdateRecord: UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(reinterpret_cast<TField**>(Info)); break;
    default: break;
  }
}

// --- TMasterDataLink ---

void TMasterDataLink::SetFieldNames(const std::string& Value) {
  if (fieldNames_ == Value) return;
  fieldNames_ = Value;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(fields_, fieldNames_);
    } catch (...) {
      fields_.clear();
      throw;
    }
  }
  // dataSet_ is the dataset this link serves, while DataSet() is the master reached through the
  // source. The field list is refreshed even when the former is closed, but no handler runs then.
  if (!dataSet_->Active() || dataSet_->ComponentState().Contains(csDestroying)) return;
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange(this);
  } else if (OnMasterDisable) {
    OnMasterDisable(this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (dataSet_->Active()) dataSet_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* Field) {
  if (DataSource()->State() == dsSetKey || !dataSet_->Active() || fields_.empty()) return;
  // A null Field stands for the whole record and passes; a single field matters only if it is in
  // the linked list.
  if (Field && std::find(fields_.begin(), fields_.end(), Field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange(this);
}

}  // namespace kv
