/*
 * Keeps a sliding window of record buffers over a cursor that descendants implement, and runs the
 * browse, edit, insert and post states on top of it. Navigation and editing settle any pending
 * edit, move the cursor, refill the window and then tell the registered listeners through
 * DataEvent. The first recordCount_ slots of buffers_ are the window, activeRecord_ is the user's
 * row in it, and currentRecord_ is the row the cursor stands on; the last two can differ, so
 * UpdateCursorPos must run before work on the active record. Calculating, filtering and searching
 * borrow the state through SetTempState and RestoreState, which must be paired and which silence
 * events meanwhile.
 */
#include "platform/db/DataSet.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TDataSetState, dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
                    dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening)
KV_DEFINE_ENUM_INFO(TDataEvent, deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
                    deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange,
                    deFocusControl, deParentScroll, deConnectChange, deReconcileError, deDisabledStateChange)

TDataSet::TDataSet(TComponent* AOwner)
    : TComponent(AOwner), fieldDefs_(std::make_unique<TFieldDefs>(this)), fields_(std::make_unique<TFields>(this)) {}

TDataSet::~TDataSet() {
  // The protocol's overrides are gone by now: descendants close in their own
  // destructors (CloseForDestroy). Fields that outlive the dataset forget it.
  for (TField* f : fields_->list_) f->dataSet_ = nullptr;
  fields_->list_.clear();
}

void TDataSet::CloseForDestroy() {
  // Comes first so that SetActive sees csDestroying and leaves out the BeforeClose and AfterClose
  // events.
  Destroying();
  // Raised by a listener told of the close; the cursor is closed anyway
  // and a destructor must not raise.
  Quietly([&] {
    if (Active()) SetActive(false);
  });
}

void TDataSet::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
}

// --- opening and closing ---

void TDataSet::SetActive(bool Value) {
  if (Active() == Value) return;
  if (Value) {
    DoBeforeOpen();
    try {
      OpenCursor();
    } catch (...) {
      // Written directly rather than through SetState, so a failed open sends no state event.
      state_ = dsInactive;
      CloseCursor();
      throw;
    }
    // The window is already filled at this point, so listeners told of dsBrowse can read records
    // at once.
    SetState(dsBrowse);
    DoAfterOpen();
  } else {
    bool destroying = ComponentState().Contains(csDestroying);
    if (!destroying) DoBeforeClose();
    try {
      SetState(dsInactive);  // listeners may raise: the cursor closes all the same
    } catch (...) {
      CloseCursor();
      throw;
    }
    CloseCursor();
    if (!destroying) DoAfterClose();
  }
}

void TDataSet::OpenCursor() {
  // Taken before InternalOpen, so it records whether the dataset had fields of its own before the
  // cursor opened.
  defaultFields_ = FieldCount() == 0;
  InternalOpen();
  // Needs the open cursor: UpdateBufferCount returns at once without one, and the reads below need
  // the slots it allocates.
  UpdateBufferCount();
  ClearBuffers();
  InternalFirst();
  GetNextRecords();
  // Reading the first record cleared the flag through ActivateBuffers, so it is set again here. An
  // empty result keeps both bof_ and eof_ true from ClearBuffers.
  bof_ = true;
}

void TDataSet::CloseCursor() {
  FreeBuffers();
  ClearBuffers();
  // The test lets CloseCursor also clean up after an open that failed before the cursor existed.
  if (IsCursorOpen()) InternalClose();
}

void TDataSet::DoAfterOpen() {
  if (AfterOpen) AfterOpen(this);
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(SDataSetOpen, this);
}

void TDataSet::InitFieldDefs() {
  InternalInitFieldDefs();
  fieldDefs_->SetUpdated(true);
}

// --- buffers ---

void TDataSet::AllocBuffers(int Count) {
  // One slot more than the window holds, as the landing place for the next read. With Count 3 a
  // full window uses slots 0 to 2 and GetNextRecord reads into slot 3.
  buffers_.reserve(static_cast<size_t>(Count) + 1);
  while (static_cast<int>(buffers_.size()) < Count + 1) buffers_.push_back(AllocRecordBuffer());
  // A scratch record for ScanFor and Lookup, so that searching leaves the window's buffers alone.
  if (!tempBuffer_) tempBuffer_ = AllocRecordBuffer();
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& b : buffers_)
    if (b) FreeRecordBuffer(b);
  buffers_.clear();
  if (tempBuffer_) FreeRecordBuffer(tempBuffer_);
  tempBuffer_ = nullptr;
  // These two borrow buffers that are owned elsewhere, so they are reset and not freed.
  calcBuffer_ = nullptr;
  filterBuffer_ = nullptr;
  bufferCount_ = 0;
}

void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  // The window takes the size of the most demanding listener, and at least one record.
  int n = 1;
  for (TDataEventListener* l : listeners_) n = std::max(n, l->BufferCount());
  SetBufferCount(n);
}

void TDataSet::SetBufferCount(int Value) {
  if (Value < 1) Value = 1;
  if (Value == bufferCount_ && !buffers_.empty()) return;
  // While a record is being edited its buffer must stay where it is.
  if (state_ == dsEdit || state_ == dsInsert || state_ == dsSetKey) return;
  bool had = recordCount_ > 0;
  int oldActive = activeRecord_;
  bool oldBof = bof_, oldEof = eof_;
  // Must precede FreeBuffers, because the cursor is positioned from the data held in the active
  // buffer.
  if (had) UpdateCursorPos();
  FreeBuffers();
  AllocBuffers(Value);
  bufferCount_ = Value;
  recordCount_ = 0;
  if (had) {
    // The cursor stands on the active record: rebuild the window around it.
    activeRecord_ = std::min(oldActive, Value - 1);
    Resync({});
    // Resync clears both flags, but a change of window size is not a move, so the old values come
    // back.
    bof_ = oldBof, eof_ = oldEof;
  } else {
    recordCount_ = 0;
    activeRecord_ = 0;
    currentRecord_ = -1;
  }
}

// An empty window counts as both bof and eof. The -1 matches no row, so the next SetCurrentRecord
// really positions the cursor.
void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

// Rotates the buffer pointers without copying records: MoveBuffer(0, 3) turns A B C D into B C D
// A, and MoveBuffer(3, 0) turns it into D A B C. It leaves activeRecord_ and currentRecord_ alone,
// so callers must correct them.
void TDataSet::MoveBuffer(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  auto b = buffers_.begin();
  if (CurIndex < NewIndex) std::rotate(b + CurIndex, b + CurIndex + 1, b + NewIndex + 1);
  else std::rotate(b + NewIndex, b + CurIndex, b + CurIndex + 1);
}

// Slot 0 is returned even when the window holds no records; callers that need a real record must
// check recordCount_ or IsEmpty first.
TRecordBuffer TDataSet::ActiveBuffer() const {
  return buffers_.empty() ? nullptr : buffers_[static_cast<size_t>(activeRecord_)];
}

// Chooses the buffer that the current state refers to. This is why calculation and filtering
// switch the state: calcBuffer_ or filterBuffer_ then stands in for the active record.
TRecordBuffer TDataSet::GetActiveRecordBuffer() const {
  switch (state_) {
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsOldValue: return recordCount_ > 0 ? ActiveBuffer() : nullptr;
    case dsCalcFields:
    case dsInternalCalc: return calcBuffer_;
    case dsFilter: return filterBuffer_;
    default: return nullptr;
  }
}

void TDataSet::SetCurrentRecord(int Index) {
  if (currentRecord_ == Index) return;
  TRecordBuffer b = buffers_[static_cast<size_t>(Index)];
  // A record inserted beside another carries that neighbour's bookmark, so bfInserted positions
  // like bfCurrent. A new record flagged bfBOF or bfEOF has no neighbour to go to and sends the
  // cursor to that end.
  switch (GetBookmarkFlag(b)) {
    case bfCurrent:
    case bfInserted: InternalSetToRecord(b); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  currentRecord_ = Index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  // The read is relative to the cursor, which may stand on another row, so it is first put on the
  // window's last record.
  if (recordCount_ > 0 && currentRecord_ != recordCount_ - 1) SetCurrentRecord(recordCount_ - 1);
  bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmNext, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      // With three buffers holding A B C and D just read into the spare slot, the rotation gives B
      // C D and A's buffer becomes the new spare. activeRecord_ is left to the caller.
      if (recordCount_ < bufferCount_) ++recordCount_;
      else MoveBuffer(0, recordCount_);  // the first record leaves the window
      currentRecord_ = recordCount_ - 1;
    }
  } else {
    // After a failed read the cursor no longer matches a row, so the next SetCurrentRecord must
    // position it afresh.
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0 && currentRecord_ != 0) SetCurrentRecord(0);
  bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      // The record was read into the slot after the window and goes to the top, pushing the others
      // down one. A full A B C with Z read becomes Z A B, and C's buffer is the new spare.
      MoveBuffer(recordCount_, 0);  // when full, the last record leaves the window
      if (recordCount_ < bufferCount_) ++recordCount_;
      currentRecord_ = 0;
    }
  } else {
    CursorPosChanged();
  }
  return ok;
}

int TDataSet::GetNextRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
  return n;
}

int TDataSet::GetPriorRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) {
    ++n;
    // Not done for the first record of an empty window, which ActivateBuffers has already made
    // active at row 0.
    if (recordCount_ > 1) ++activeRecord_;  // the active record moved one place on
  }
  return n;
}

// Rebuilds the window around the record the cursor stands on, so callers must position the cursor
// first. With rmExact a missing record raises; otherwise the next record is taken, then the prior
// one, and if neither exists the window is emptied.
void TDataSet::Resync(TResyncModes Mode) {
  CheckActive();
  TRecordBuffer spare = buffers_[static_cast<size_t>(recordCount_)];
  if (Mode.Contains(rmExact)) {
    CursorPosChanged();
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(SRecordNotFound, this);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // Centring puts (5 - 1) / 2 = 2 records above the current one in a window of 5. Without rmCenter
  // the record keeps its present row if enough records precede it.
  int priors = Mode.Contains(rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    int n = 0;
    while (n < priors && GetPriorRecord()) ++n;
    // GetPriorRecord does not move activeRecord_, so it is set to the number of records that now
    // lie above. Near the end GetNextRecords may fall short, and GetPriorRecords then fills from
    // above: window 5, row 1, record 9 of 10 gives records 6 to 10 with row 3 active.
    activeRecord_ = n;
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    // The old window is already gone, so listeners must redraw even though the rebuild failed.
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

// --- navigation ---

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // Set after the reads, because ActivateBuffers clears it when the first record arrives.
  bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecord();
    // Raises activeRecord_ with each record added above, so the last record ends on the bottom
    // row: row 2 with three buffers and enough records.
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

// Returns the signed number of records really moved, which falls short of Distance when an end is
// met. The active row moves inside the window first, and the window slides once the row is at its
// edge.
int TDataSet::MoveBy(int Distance) {
  CheckBrowseMode();
  int result = 0;
  if ((Distance > 0 && !eof_) || (Distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    DoBeforeScroll();
    // Counts how far the rows shifted in the window, negative when moving down. In a full window
    // of 3 with row 2 active, MoveBy(2) gives -2 and keeps row 2; starting from row 0 it gives 0
    // and ends on row 2.
    int scrolled = 0;
    // Run on success and on failure alike, so listeners learn of the steps made before an
    // exception.
    auto finish = [&] {
      DataEvent(deDataSetScroll, scrolled);
      DoAfterScroll();
    };
    try {
      while (Distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          bool full = recordCount_ == bufferCount_;
          if (!GetNextRecord()) {
            // eof_ is set by a failed read past the last record, not by arriving on it; bof_ works
            // the same way below.
            eof_ = true;
            break;
          }
          if (full) --scrolled;
          else ++activeRecord_;
        }
        --Distance;
        ++result;
      }
      while (Distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          bool full = recordCount_ == bufferCount_;
          if (!GetPriorRecord()) {
            bof_ = true;
            break;
          }
          // No change to activeRecord_ is needed in either case, as the record just read sits at
          // row 0, which is already active.
          if (full) ++scrolled;
        }
        ++Distance;
        --result;
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }
  return result;
}

// --- editing ---

void TDataSet::CheckCanModifyDataSet() const {
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
}

// Runs Operation until it succeeds or the error handler gives up. Exceptions other than
// EDatabaseError pass straight through without reaching ErrorEvent.
void TDataSet::CheckOperation(const std::function<void()>& Operation, const TDataSetErrorEvent& ErrorEvent) {
  for (;;) {
    try {
      Operation();
      return;
    } catch (EDatabaseError& e) {
      // With no handler, or one that leaves the action alone, the original exception is raised
      // again.
      TDataAction action = daFail;
      if (ErrorEvent) ErrorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
      // daRetry: run the operation again
    }
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // An empty dataset has no record to edit, so editing starts a new one.
  if (recordCount_ == 0) return Insert();
  CheckBrowseMode();
  CheckCanModifyDataSet();
  DoBeforeEdit();
  UpdateCursorPos();
  // The state changes only after this succeeds, so a refused edit leaves the dataset browsing.
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::InitRecord(TRecordBuffer Buffer) {
  InternalInitRecord(Buffer);
  ClearCalcFields(Buffer);
  SetBookmarkFlag(Buffer, bfInserted);
}

void TDataSet::BeginInsertAppend() {
  // Settles a pending edit first, which may post it or raise before the insert begins.
  CheckBrowseMode();
  CheckCanModifyDataSet();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  try {
    InternalInsert();
    SetState(dsInsert);
    DoOnNewRecord();
  } catch (...) {
    // The new buffer already sits in the window: rebuild it around the
    // record the cursor stood on.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Values that OnNewRecord filled in do not count as changes, so CheckBrowseMode cancels a new
  // record nobody touched instead of posting it.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Must be read before the buffers move, while the active buffer still holds the neighbouring
  // record.
  TBookmark oldCurrent = GetBookmark();
  // The spare slot moves to the active row and the rest shift down. A full A B C with row 1 active
  // becomes A, new, B, and C drops into the spare slot.
  MoveBuffer(recordCount_, activeRecord_);
  CursorPosChanged();  // the buffers moved under the cursor's index
  TRecordBuffer buf = ActiveBuffer();
  InitRecord(buf);
  // Notes in the new buffer where SetCurrentRecord should put the cursor: the neighbour's bookmark
  // when there is one, otherwise an end of the data.
  if (recordCount_ == 0 || oldCurrent.empty()) SetBookmarkFlag(buf, recordCount_ == 0 ? bfBOF : bfEOF);
  else SetBookmarkData(buf, oldCurrent.data());
  if (recordCount_ < bufferCount_) ++recordCount_;
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buf = buffers_[0];
  InitRecord(buf);
  // Makes GetPriorRecords start from the end: its first step positions the cursor on row 0, which
  // this flag turns into InternalLast.
  SetBookmarkFlag(buf, bfEOF);
  // Counting the new record first means the records read by GetPriorRecords go above it and push
  // it down, so it stays active on the last row.
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  EndInsertAppend();
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::InternalAddRecord(TRecordBuffer, bool) {
  DatabaseError("Adding a whole record is not supported by this dataset", this);
}

void TDataSet::CheckRequiredFields() {
  for (TField* f : fields_->list_) {
    // Read-only fields are exempt, since the user has no way to fill them; calculated and lookup
    // fields are not stored.
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull()) {
      f->FocusControl();
      DatabaseError(Format(SFieldRequired, f->DisplayName().c_str()));
    }
  }
}

void TDataSet::UpdateRecord() {
  if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey) DatabaseError(SNotEditing, this);
  // Asks the data links to hand over what their controls hold. Nothing is posted yet.
  DataEvent(deUpdateRecord, 0);
}

// The base version ignores whether the key was accepted or cancelled and returns to browsing
// either way.
void TDataSet::PostKeyBuffer(bool) {
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Post() {
  // Comes before BeforePost and the required-field check, so both see the values still pending in
  // controls.
  UpdateRecord();
  switch (state_) {
    case dsEdit:
    case dsInsert:
      DataEvent(deCheckBrowseMode, 0);
      DoBeforePost();
      UpdateCursorPos();
      // Until this succeeds the state stays dsEdit or dsInsert, so a failed post leaves the record
      // open for correction or Cancel.
      CheckOperation([this] { InternalPost(); }, OnPostError);
      SetState(dsBrowse);
      Resync({});
      DoAfterPost();
      break;
    case dsSetKey: PostKeyBuffer(true); break;
    default: break;
  }
}

void TDataSet::Cancel() {
  switch (state_) {
    case dsEdit:
    case dsInsert: {
      DataEvent(deCheckBrowseMode, 0);
      DoBeforeCancel();
      // Remembered before SetState changes the state. Cancelling an insert lands on another record
      // and so counts as a scroll; cancelling an edit does not.
      bool scroll = state_ == dsInsert;
      if (scroll) DoBeforeScroll();
      UpdateCursorPos();
      InternalCancel();
      SetState(dsBrowse);
      // Reads the record again from the cursor, which replaces the abandoned buffer contents.
      Resync({});
      DoAfterCancel();
      if (scroll) DoAfterScroll();
      break;
    }
    case dsSetKey: PostKeyBuffer(false); break;
    default: break;
  }
}

void TDataSet::Delete() {
  CheckActive();
  // A record still being inserted, or a key being entered, is not stored yet, so deleting it means
  // cancelling.
  if (state_ == dsInsert || state_ == dsSetKey) return Cancel();
  if (recordCount_ == 0) DatabaseError(SDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  // Without rmExact the missing record is no error: the next one becomes active, or the prior one
  // at the end, and with none left the window is emptied.
  Resync({});
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  DoAfterRefresh();
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // Must run before modified_ is tested, because values handed over by controls can set it
      // through deFieldChange.
      UpdateRecord();
      // An edit without changes is cancelled rather than posted, so moving away from an untouched
      // new record stores nothing.
      if (modified_) Post();
      else Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::SetFields(const std::vector<Variant>& Values) {
  if (state_ != dsEdit && state_ != dsInsert) DatabaseError(SNotEditing, this);
  // Values go to fields by position; surplus values are ignored and an Empty value leaves its
  // field alone. The list 5, Empty, 7 sets fields 0 and 2.
  for (size_t i = 0; i < Values.size() && i < fields_->list_.size(); ++i)
    if (!Values[i].IsEmpty()) fields_->list_[i]->SetValue(Values[i]);
}

void TDataSet::InsertRecord(const std::vector<Variant>& Values) {
  // Nothing here undoes the insert: if setting a value or posting raises, the dataset stays in
  // dsInsert and the caller must finish or cancel it.
  Insert();
  SetFields(Values);
  Post();
}

void TDataSet::AppendRecord(const std::vector<Variant>& Values) {
  Append();
  SetFields(Values);
  Post();
}

// --- states and events ---

void TDataSet::SetState(TDataSetState Value) {
  if (state_ == Value) return;
  state_ = Value;
  // Each real change of state starts with a clean flag, so modified_ covers just the current edit.
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Changes the state without telling anyone. tempDepth_ counts nested uses, and DataEvent stays
// silent until it is back to 0, so every path, exceptions included, must reach RestoreState with
// the value returned here.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
  TDataSetState old = state_;
  state_ = Value;
  ++tempDepth_;
  return old;
}

void TDataSet::RestoreState(TDataSetState Value) {
  state_ = Value;
  if (tempDepth_ > 0) --tempDepth_;
}

// Calls nest. The outermost one notes the state, so that EnableControls can tell whether it
// changed in between.
void TDataSet::DisableControls() {
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEvent_ = deDataSetChange;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ == 0) {
    if (disableState_ != state_) NotifyListeners(deUpdateState, 0);
    // However many moves were made while disabled, listeners get this one event. It is left out if
    // the dataset was closed at either end, where the state event says enough.
    if (disableState_ != dsInactive && state_ != dsInactive) NotifyListeners(enableEvent_, 0);
  }
}

void TDataSet::AddDataEventListener(TDataEventListener* Listener) {
  if (Listener && std::find(listeners_.begin(), listeners_.end(), Listener) == listeners_.end())
    listeners_.push_back(Listener);
}

void TDataSet::RemoveDataEventListener(TDataEventListener* Listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), Listener), listeners_.end());
}

void TDataSet::NotifyListeners(TDataEvent Event, intptr_t Info) {
  // A listener may leave (or be freed) while an earlier one is told: tell
  // only those still registered.
  std::vector<TDataEventListener*> ls = listeners_;
  auto listed = [this](TDataEventListener* l) {
    return std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end();
  };
  if (disableCount_ == 0) {
    for (TDataEventListener* l : ls)
      if (listed(l)) l->DataEvent(Event, Info);
  } else {
    // A close or layout change while disabled means the fields may differ afterwards, so the event
    // sent by EnableControls is raised from a data change to a layout change.
    if (Event == deLayoutChange || (Event == deUpdateState && state_ == dsInactive)) enableEvent_ = deLayoutChange;
    for (TDataEventListener* l : ls)
      if (listed(l)) l->DataEventWhileDisabled(Event, Info);
  }
}

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == deFieldChange) {
    // For deFieldChange, Info carries the field pointer.
    auto* f = reinterpret_cast<TField*>(Info);
    // Calculated and lookup fields are derived values, so setting them does not make the record
    // worth posting.
    if (f->FieldKind() == fkData || f->FieldKind() == fkInternalCalc) modified_ = true;
    // Skipped in temporary states, so a value assigned while calculating does not start another
    // calculation.
    if (tempDepth_ == 0) {
      f->Change();
      UpdateCalcFields(f);
    }
  }
  // Comes after the recalculation above, so listeners notified of a field change already find
  // fresh calculated values.
  if (tempDepth_ > 0) return;  // temporary states are silent
  NotifyListeners(Event, Info);
}

void TDataSet::UpdateCalcFields(TField* Field) {
  if (state_ != dsSetKey && calcFieldsSize_ > 0 && autoCalcFields_ && Field->FieldKind() == fkData)
    GetCalcFields(ActiveBuffer());
}

// --- fields ---

void TDataSet::GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const {
  // Appends to List without clearing it, in the order of the names.
  size_t pos = 0;
  while (pos < FieldNames.size()) List.push_back(FieldByName(ExtractFieldName(FieldNames, pos)));
}

std::vector<TField*> TDataSet::GetFieldList(std::string_view FieldNames) const {
  std::vector<TField*> list;
  GetFieldList(list, FieldNames);
  return list;
}

void TDataSet::GetFieldNames(std::vector<std::string>& List) const {
  if (fields_->Count() > 0) {
    for (TField* f : fields_->list_) List.push_back(f->FieldName());
  } else {
    for (int i = 0; i < fieldDefs_->Count(); ++i) List.push_back(fieldDefs_->Items(i)->Name());
  }
}

Variant TDataSet::FieldValues(std::string_view FieldNames) const {
  // A single name gives the plain value; a list such as "A;B" gives a variant array with bounds 0
  // to 1 in the same order.
  if (FieldNames.find(';') == std::string_view::npos) return FieldByName(Trim(FieldNames))->Value();
  std::vector<TField*> list = GetFieldList(FieldNames);
  Variant v = Variant::CreateArray(0, static_cast<int32_t>(list.size()) - 1, varVariant);
  for (size_t i = 0; i < list.size(); ++i) v.PutElement(static_cast<int32_t>(i), list[i]->Value());
  return v;
}

void TDataSet::SetFieldValues(std::string_view FieldNames, const Variant& Value) {
  if (FieldNames.find(';') == std::string_view::npos) return FieldByName(Trim(FieldNames))->SetValue(Value);
  std::vector<TField*> list = GetFieldList(FieldNames);
  // Counts from the array's own low bound, so arrays starting at 0 or 1 both work.
  for (size_t i = 0; i < list.size(); ++i)
    list[i]->SetValue(Value.GetElement(Value.LowBound() + static_cast<int32_t>(i)));
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_->Count(); ++i) {
    TFieldDef* d = fieldDefs_->Items(i);
    // Definitions whose name already has a field are skipped, so existing fields are kept.
    if (!FindField(d->Name())) d->CreateField(this);
  }
}

void TDataSet::DestroyFields() {
  // Works on a copy, because deleting a field may change the dataset's own list during the loop.
  // Fields with another owner are left alone.
  std::vector<TField*> list = fields_->list_;
  for (TField* f : list)
    if (f->Owner() == this) delete f;
}

void TDataSet::InitFieldDefsFromFields() {
  fieldDefs_->Clear();
  for (TField* f : fields_->list_) {
    if (f->FieldKind() != fkData) continue;
    TFieldDef* d = fieldDefs_->Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
    if (f->ReadOnly()) d->SetAttributes(d->Attributes() + faReadonly);
    if (auto* b = dynamic_cast<TBCDField*>(f)) d->SetPrecision(b->Precision());
  }
}

namespace {

// Field types that share one native form.
int NativeGroup(TFieldType t) {
  switch (t) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftGuid: return 1;
    case ftInteger:
    case ftAutoInc: return 2;
    case ftSmallint:
    case ftWord: return 3;
    case ftFloat:
    case ftCurrency: return 4;
    case ftBCD:
    case ftFMTBcd: return 5;
    // Blob types share one group. Types not listed match just themselves, as adding 100 keeps
    // their numbers clear of groups 1 to 6.
    default: return IsBlobType(t) ? 6 : 100 + static_cast<int>(t);
  }
}

}  // namespace

void TDataSet::CheckFieldCompatibility(TField* Field, TFieldDef* FieldDef) {
  // An ftInteger field may sit on an ftAutoInc column, both being group 2, but not on ftFloat,
  // group 4, whose stored value has another layout.
  if (NativeGroup(Field->DataType()) != NativeGroup(FieldDef->DataType()))
    DatabaseError(Format(SFieldTypeMismatch, Field->DisplayName().c_str(), FieldTypeName(Field->DataType()).c_str(),
                         FieldTypeName(FieldDef->DataType()).c_str()),
                  this);
}

void TDataSet::BindFields(bool Binding) {
  calcFieldsSize_ = 0;
  for (TField* f : fields_->list_) {
    if (!Binding) {
      f->fieldNo_ = 0;
      continue;
    }
    if (f->FieldKind() == fkCalculated || f->FieldKind() == fkLookup) {
      if (f->FieldKind() == fkLookup && (!f->LookupDataSet() || f->KeyFields().empty() ||
                                         f->LookupKeyFields().empty() || f->LookupResultField().empty()))
        DatabaseError(Format(SLookupInfoError, f->DisplayName().c_str()), this);
      // The -1 marks a field with no column in the cursor; its value lives in the calculated area
      // instead.
      f->fieldNo_ = -1;
      f->offset_ = calcFieldsSize_;
      // Each slot is one flag byte followed by the data. Fields of 4 and 8 bytes get offsets 0 and
      // 5 and a total of 14.
      calcFieldsSize_ += f->DataSize() + 1;
      continue;
    }
    TFieldDef* d = fieldDefs_->FindDef(f->FieldName());
    if (!d) DatabaseError(Format(SFieldNotFound, f->FieldName().c_str()), this);
    CheckFieldCompatibility(f, d);
    f->fieldNo_ = d->FieldNo();
    // Sized kinds take the cursor's size, so that no copy runs past a slot.
    switch (d->DataType()) {
      case ftString:
      case ftFixedChar:
      case ftWideString:
      case ftFixedWideChar:
      case ftGuid:
      case ftBytes:
      case ftVarBytes:
        if (d->Size() > 0) f->size_ = d->Size();
        break;
      default:
        if (IsBlobType(d->DataType())) f->size_ = d->Size();
        break;
    }
  }
}

bool TDataSet::GetCalcFieldData(const uint8_t* CalcArea, const TField* Field, void* Buffer) {
  const uint8_t* p = CalcArea + Field->Offset();
  bool has = p[0] != 0;
  // A null Buffer just asks whether there is a value; otherwise Buffer must have room for DataSize
  // bytes.
  if (has && Buffer) std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
  return has;
}

void TDataSet::SetCalcFieldData(uint8_t* CalcArea, const TField* Field, const void* Buffer) {
  uint8_t* p = CalcArea + Field->Offset();
  // The flag byte separates null from a zero value. A null Buffer stores null and clears the old
  // data.
  p[0] = Buffer ? 1 : 0;
  if (Buffer) std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
  else std::memset(p + 1, 0, static_cast<size_t>(Field->DataSize()));
}

void TDataSet::GetCalcFields(TRecordBuffer Buffer) {
  if (calcFieldsSize_ <= 0 || !Buffer) return;
  TDataSetState save = SetTempState(dsCalcFields);
  // Saved because calculations can nest, for example when a handler causes another record to be
  // calculated.
  TRecordBuffer saveCalc = calcBuffer_;
  try {
    CalculateFields(Buffer);
  } catch (...) {
    calcBuffer_ = saveCalc;
    RestoreState(save);
    throw;
  }
  calcBuffer_ = saveCalc;
  RestoreState(save);
}

void TDataSet::CalculateFields(TRecordBuffer Buffer) {
  calcBuffer_ = Buffer;
  if (state_ != dsInternalCalc) {
    ClearCalcFields(Buffer);
    // Lookup fields are filled before OnCalcFields runs, so its handler can use their values.
    for (TField* f : fields_->list_)
      if (f->FieldKind() == fkLookup) f->CalcLookupValue();
  }
  DoOnCalcFields();
}

bool TDataSet::FilterRecord(TRecordBuffer Buffer) {
  if (!onFilterRecord_) return true;
  // Records pass unless the handler says otherwise. filtered_ is not consulted here.
  bool accept = true;
  TRecordBuffer saveBuf = filterBuffer_;
  TDataSetState save = SetTempState(dsFilter);
  filterBuffer_ = Buffer;
  try {
    onFilterRecord_(this, accept);
  } catch (...) {
    filterBuffer_ = saveBuf;
    RestoreState(save);
    throw;
  }
  filterBuffer_ = saveBuf;
  RestoreState(save);
  return accept;
}

// --- bookmarks ---

bool TDataSet::BookmarkAvailable() const {
  // The bfCurrent test leaves out a record being inserted, which has no position of its own yet.
  return (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && !IsEmpty() &&
         GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const {
  if (!BookmarkAvailable()) return {};
  TBookmark b(static_cast<size_t>(bookmarkSize_));
  GetBookmarkData(ActiveBuffer(), b.data());
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  if (Bookmark.empty()) return;
  CheckBrowseMode();
  if (static_cast<int>(Bookmark.size()) != bookmarkSize_) DatabaseError(SBookmarkNotFound, this);
  DoBeforeScroll();
  InternalGotoBookmark(Bookmark.data());
  // The exact mode raises if the bookmarked record is gone, rather than settling on a neighbour.
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

// Orders by raw bytes, with an empty bookmark first and a shorter one before a longer one that
// begins with it. The sign need not follow record order.
int TDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) const {
  if (A.empty() || B.empty()) return A.empty() ? (B.empty() ? 0 : -1) : 1;
  size_t n = std::min(A.size(), B.size());
  int c = std::memcmp(A.data(), B.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

// --- searching and filtering ---

namespace {

bool IsTextField(const TField* f) {
  return dynamic_cast<const TStringField*>(f) != nullptr || f->DataType() == ftMemo || f->DataType() == ftFmtMemo ||
         f->DataType() == ftWideMemo;
}

bool FieldMatches(const TField* f, const Variant& v, TLocateOptions options) {
  // A Null or Empty key value matches null fields and nothing else.
  if (v.IsClear()) return f->IsNull();
  if (f->IsNull()) return false;
  if (IsTextField(f)) {
    std::string a = f->AsString(), b = v.AsString();
    if (options.Contains(loCaseInsensitive)) a = UpperCase(a), b = UpperCase(b);
    // Tests whether the field begins with the key: "Sm" finds "Smith". An empty key matches every
    // text that is not null.
    if (options.Contains(loPartialKey)) return a.compare(0, b.size(), b) == 0;
    return a == b;
  }
  return f->Value() == v;
}

}  // namespace

// Reads from the first record until all key fields match, leaving the cursor on the match and the
// record in tempBuffer_. The window is untouched, so a caller wanting to show the match must
// Resync.
bool TDataSet::ScanFor(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  std::vector<TField*> fields = GetFieldList(KeyFields);
  if (fields.empty()) return false;
  std::vector<Variant> values;
  // A byte array is one binary value, not a list of key values.
  if (KeyValues.IsArray() && !KeyValues.IsByteArray()) {
    for (int32_t i = KeyValues.LowBound(); i <= KeyValues.HighBound(); ++i) values.push_back(KeyValues.GetElement(i));
  } else {
    values.push_back(KeyValues);
  }
  values.resize(fields.size());  // missing values compare as Empty (null)
  CursorPosChanged();
  InternalFirst();
  TRecordBuffer saveBuf = filterBuffer_;
  // In dsFilter the active record is filterBuffer_, so the fields compared below read the scratch
  // record instead of the window.
  TDataSetState save = SetTempState(dsFilter);
  filterBuffer_ = tempBuffer_;
  bool found = false;
  try {
    while (!found && GetRecord(tempBuffer_, gmNext, true) == grOK) {
      filterBuffer_ = tempBuffer_;
      found = true;
      for (size_t i = 0; i < fields.size() && found; ++i) found = FieldMatches(fields[i], values[i], Options);
    }
  } catch (...) {
    filterBuffer_ = saveBuf;
    RestoreState(save);
    throw;
  }
  filterBuffer_ = saveBuf;
  RestoreState(save);
  return found;
}

bool TDataSet::Locate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  CheckBrowseMode();
  DoBeforeScroll();
  // A miss returns with the window and active record as they were, and without AfterScroll.
  if (!ScanFor(KeyFields, KeyValues, Options)) return false;
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return true;
}

Variant TDataSet::Lookup(std::string_view KeyFields, const Variant& KeyValues, std::string_view ResultFields) {
  CheckBrowseMode();
  if (!ScanFor(KeyFields, KeyValues, {})) return Variant::Null();
  // In this state the fields read calcBuffer_, here the found record. There is no Resync, so the
  // active record does not change.
  TDataSetState save = SetTempState(dsCalcFields);
  TRecordBuffer saveCalc = calcBuffer_;
  calcBuffer_ = tempBuffer_;
  try {
    Variant v = FieldValues(ResultFields);
    calcBuffer_ = saveCalc;
    RestoreState(save);
    return v;
  } catch (...) {
    calcBuffer_ = saveCalc;
    RestoreState(save);
    throw;
  }
}

void TDataSet::SetFiltered(bool Value) {
  if (filtered_ == Value) return;
  // Settles the pending edit under the old filter setting; if that raises, the setting stays as it
  // was.
  if (Active()) CheckBrowseMode();
  filtered_ = Value;
  if (Active()) First();
}

void TDataSet::SetFilterText(const std::string& Value) {
  // While filtering is off the text is just stored. SetFilterOptions and SetOnFilterRecord follow
  // the same pattern.
  if (Active() && filtered_) CheckBrowseMode();
  filterText_ = Value;
  if (Active() && filtered_) First();
}

void TDataSet::SetFilterOptions(TFilterOptions Value) {
  if (Active() && filtered_) CheckBrowseMode();
  filterOptions_ = Value;
  if (Active() && filtered_) First();
}

void TDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) {
  if (Active() && filtered_) CheckBrowseMode();
  onFilterRecord_ = Value;
  if (Active() && filtered_) First();
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* Field, TBlobStreamMode) {
  // The base class has no blob storage, so this raises and returns no stream.
  DatabaseError(Format(SNoBlobSupport, Field->DisplayName().c_str()), this);
}

}  // namespace kv
