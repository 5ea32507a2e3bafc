/*
 * Puts field access, navigation and editing on top of an in-memory record cursor. Opening loads
 * the cursor, the visible list holds pointers to the cursor records that are shown, and
 * currentIndex_ moves along that list. GetRecord copies a record into a row buffer, edits change
 * that buffer, and a post hands it back to the cursor, while an undo copy supplies the old values.
 * Clones share the cursor of their source, so a change made through one dataset is followed by
 * CursorChanged, which refills the lists of the others. The change counter decides when the
 * dataset joins or leaves the database's updated list. Clones must be closed before their source,
 * since they hold pointers into its cursor.
 */
#include "memtable/KvMemDataset.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "memtable/KvMemAlg.h"
#include "memtable/KvMemDatabase.h"
#include "platform/app/Application.h"
#include "platform/app/Threads.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

bool IsEditState(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }

// Wraps the text in double quotes and doubles the quotes inside it: a"b becomes "a""b", and an
// empty text becomes "".
std::string QuoteItem(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

// --- the master link ----------------------------------------------------------------

TKvMemMasterLink::TKvMemMasterLink(TKvMemDataset* DataSet) : TMasterDataLink(DataSet) {}

// A null DataSet() or a dataset of another kind fails the cast, and the change is then ignored.
void TKvMemMasterLink::RecordChanged(TField* Field) {
  if (dynamic_cast<TKvMemDataset*>(DataSet()) == nullptr) return;
  TMasterDataLink::RecordChanged(Field);
}

// --- the blob stream ------------------------------------------------------------------

TKvMemBlobStream::TKvMemBlobStream(TField* Field, TBlobStreamMode Mode)
    : field_(Field), dataSet_(static_cast<TKvMemDataset*>(Field->DataSet())), fieldNo_(Field->FieldNo()), mode_(Mode) {
  // The old bytes are not loaded in write mode, so a stream that is created and destroyed without
  // a write stores an empty blob.
  if (Mode == bmWrite) {
    modified_ = true;  // an emptied blob is a change too
    return;
  }
  // The other modes start from the bytes in the active row buffer; with no buffer or a field that
  // is not a blob the stream stays empty.
  TRecordBuffer b = dataSet_->GetActiveRecordBuffer();
  TKvMemField* mf = dataSet_->MemField(Field);
  if (b == nullptr || mf == nullptr || !IsBlobType(mf->FieldType)) return;
  std::string_view bytes = SlotBlobBytes(b + mf->Offset);
  // Loading is no change: the base reserve leaves Modified alone.
  if (uint8_t* to = bytes.empty() ? nullptr : TMemoryStream::ReserveWrite(static_cast<int64_t>(bytes.size())))
    std::memcpy(to, bytes.data(), bytes.size());
  // Reading starts at the first byte, wherever the load left the position.
  SetPosition(0);
}

// The written bytes reach the row buffer here and not at Write, so the stream must be destroyed
// before the record is posted and while its row is still the active one.
TKvMemBlobStream::~TKvMemBlobStream() {
  if (!modified_) return;
  // A destructor must not raise; the bytes are stored before any event runs.
  Quietly([&] {
    dataSet_->StoreBlob(field_, std::string_view(static_cast<const char*>(Memory()), static_cast<size_t>(Size())));
  });
}

int64_t TKvMemBlobStream::Write(const void* buffer, int64_t count) {
  if (mode_ == bmRead) throw EWriteError(SWriteError);
  modified_ = true;
  return TMemoryStream::Write(buffer, count);
}

uint8_t* TKvMemBlobStream::ReserveWrite(int64_t count) {
  if (mode_ == bmRead) return nullptr;  // the caller falls back to Write, which refuses
  modified_ = true;
  return TMemoryStream::ReserveWrite(count);
}

// A resize is a change even without a write: cutting the stream to 0 stores an empty blob on
// destruction.
void TKvMemBlobStream::SetSize(int64_t newSize) {
  if (mode_ == bmRead) throw EWriteError(SWriteError);
  modified_ = true;
  TMemoryStream::SetSize(newSize);
}

// --- construction ------------------------------------------------------------------------

TKvMemDataset::TKvMemDataset(TComponent* AOwner)
    : TDataSet(AOwner), masterLink_(std::make_unique<TKvMemMasterLink>(this)) {
  // The index stored in a key buffer equals its place in the array, so keyBuffers_[kiIndex] can be
  // addressed by the enum.
  for (int i = 0; i < KeyIndexCount; ++i) keyBuffers_[static_cast<size_t>(i)].Index = static_cast<TKeyIndex>(i);
  masterLink_->OnMasterChange = [this](TObject* Sender) { MasterChanged(Sender); };
  masterLink_->OnMasterDisable = [this](TObject* Sender) { MasterDisabled(Sender); };
}

TKvMemDataset::~TKvMemDataset() {
  // The descendant has closed already (its destructor calls CloseForDestroy);
  // this is the safety net, which must not reach the descendant's overrides.
  inBaseDestructor_ = true;
  // Clones go first: DoBeforeClose and InternalClose refuse while clones_ has entries, and the
  // clones still point at the cursor released below.
  DetachClones();
  CloseForDestroy();
  if (cloneSource_) cloneSource_->RemoveClone(this);
  ReleaseCursor();
  // A dataset that failed to close may still be listed.
  LeaveDatabaseLists();
  // Both handlers capture this, so they are cleared before the members they would reach are
  // destroyed.
  masterLink_->OnMasterChange = nullptr;
  masterLink_->OnMasterDisable = nullptr;
  WipeString(password_);
}

void TKvMemDataset::DetachClones() noexcept {
  // Walks a copy, because RemoveClone erases from clones_ while the loop runs.
  std::vector<TKvMemDataset*> list = clones_;
  for (TKvMemDataset* c : list) {
    // Depth first: a clone that still has clones of its own would refuse to close.
    c->DetachClones();
    // Makes DoBeforeClose swallow what the clone's handler throws, so the handler cannot veto this
    // close.
    c->forcedClose_ = true;
    // The clone's cursor is closed all the same; nothing may leave a destructor.
    Quietly([&] { c->Close(); });
    c->forcedClose_ = false;
    // The close may already have taken the clone out of the list; if not, RemoveClone drops its
    // pointers to the shared cursor and to this source.
    if (std::find(clones_.begin(), clones_.end(), c) != clones_.end()) RemoveClone(c);
  }
}

// Takes ownership of the cursor, while cursor_ is the plain pointer used for an owned and a shared
// cursor alike. The cursor's events go to the owner, so record events caused through a clone are
// raised by the source. A null argument leaves the dataset without a cursor.
void TKvMemDataset::SetOwnedCursor(std::unique_ptr<TKvMemCursor> Cursor) {
  ownedCursor_ = std::move(Cursor);
  cursor_ = ownedCursor_.get();
  if (cursor_) {
    cursor_->OnDestroyRecord = [this](void*& Data) { DoDestroyRec(Data); };
    cursor_->OnCallback = [this](int Percent) { DoCallback(Percent); };
  }
}

void TKvMemDataset::ReleaseCursor() {
  // Cleared before the cursor is destroyed, so that code run by its destruction finds no cursor
  // here. For a clone ownedCursor_ is empty, and just the shared pointer is dropped.
  cursor_ = nullptr;
  ownedCursor_.reset();
}

// --- settings ------------------------------------------------------------------------------

void TKvMemDataset::SetOrigin(const std::string& Value) { origin_ = Value; }

void TKvMemDataset::SetOriginToFields() {
  for (TField* f : Fields()->List()) f->SetOrigin(origin_);
}

void TKvMemDataset::SetReadOnly(bool Value) {
  // An edit in progress is settled before the flag changes, so a dataset never turns read-only in
  // the middle of one.
  if (Active()) CheckBrowseMode();
  readOnly_ = Value;
}

void TKvMemDataset::SetShowDeleted(bool Value) {
  showDeleted_ = Value;
  if (Active()) SortRecords(false);
}

// Setting the same database again changes nothing. A different one closes the dataset first,
// because the close takes it off the lists of the old database and database_ must still point
// there. The free notification is what lets Notification forget a database that is destroyed
// earlier.
void TKvMemDataset::SetDatabase(TKvMemDatabase* Value) {
  if (Value == database_) return;
  Close();
  if (database_) database_->RemoveFreeNotification(this);
  database_ = Value;
  if (database_) database_->FreeNotification(this);
}

void TKvMemDataset::LeaveDatabaseLists() {
  if (!database_) return;
  database_->DeleteUpdated(this);
  database_->Remove(this);
}

void TKvMemDataset::Notification(TComponent* AComponent, TOperation Operation) {
  TDataSet::Notification(AComponent, Operation);
  if (Operation != opRemove || AComponent == nullptr || AComponent != database_) return;
  // The database is being destroyed: forget it before closing, so that the
  // close does not reach its lists.
  database_ = nullptr;
  if (Active()) {
    // A dataset that refuses to close stays open without its database.
    Quietly([&] { Close(); });
  }
}

std::string TKvMemDataset::GetVersion() { return std::string("KvMemDB Engine v") + "5.3"; }

void TKvMemDataset::DoCallback(int Percent) {
  if (OnCallback) OnCallback(this, Percent);
}

void TKvMemDataset::DoDestroyRec(void*& RecordData) {
  if (OnDestroyRecordData) OnDestroyRecordData(this, RecordData);
}

// --- the change counter ---------------------------------------------------------------------

void TKvMemDataset::IncChangeCount() {
  // The step from 0 to 1 alone registers the dataset and raises the event; going from 1 to 2 just
  // counts.
  if (changeCount_++ != 0) return;
  if (database_) database_->AddUpdated(this);
  if (OnNeedToSaveChange) OnNeedToSaveChange(this);
}

void TKvMemDataset::DecChangeCount() {
  // A commit during an edit resets the counter to 0, so the cancel that follows must not push it
  // below.
  if (changeCount_ <= 0) return;
  // Mirrors IncChangeCount: 2 to 1 is silent, 1 to 0 leaves the updated list and raises the event.
  if (--changeCount_ != 0) return;
  if (database_) database_->DeleteUpdated(this);
  if (OnNeedToSaveChange) OnNeedToSaveChange(this);
}

void TKvMemDataset::ResetChangeCount() {
  // Drops the whole count at once: from 5 to 0 the event is raised one time, and at 0 nothing
  // happens.
  if (changeCount_ <= 0) return;
  changeCount_ = 0;
  if (database_) database_->DeleteUpdated(this);
  if (OnNeedToSaveChange) OnNeedToSaveChange(this);
}

// --- clones ------------------------------------------------------------------------------------

void TKvMemDataset::AddClone(TKvMemDataset* Clone) {
  if (Clone == nullptr || Clone == this) return;
  // Adding a clone again does not list it twice but does give it the current cursor of this
  // source.
  if (std::find(clones_.begin(), clones_.end(), Clone) == clones_.end()) clones_.push_back(Clone);
  // The clone borrows the cursor without owning it, so this dataset must keep it alive until the
  // clone is removed.
  Clone->cursor_ = cursor_;
  Clone->cloneSource_ = this;
}

void TKvMemDataset::RemoveClone(TKvMemDataset* Clone) {
  auto it = std::find(clones_.begin(), clones_.end(), Clone);
  if (it == clones_.end()) return;
  clones_.erase(it);
  // Only a borrowed pointer is cleared; a clone that meanwhile owns a cursor or uses a different
  // one keeps it.
  if (Clone->cursor_ == cursor_ && !Clone->ownedCursor_) Clone->cursor_ = nullptr;
  Clone->cloneSource_ = nullptr;
}

TKvMemDataset* TKvMemDataset::CloneRoot() {
  // Climbs the chain of sources; a dataset that is no clone is its own root.
  TKvMemDataset* root = this;
  while (root->cloneSource_) root = root->cloneSource_;
  return root;
}

// Lists a source before its clones: if A has the clones B and C, and B has the clone D, the order
// is A, B, D, C.
void TKvMemDataset::CollectGroup(std::vector<TKvMemDataset*>& Group) {
  Group.push_back(this);
  for (TKvMemDataset* c : clones_) c->CollectGroup(Group);
}

// Tells the rest of the clone group that records were added, changed or removed. Starting at the
// root lets a change made in a clone reach its source and siblings too. The caller must bring its
// own list up to date, since it is skipped here. An error in one dataset is shown and the others
// are still reloaded.
void TKvMemDataset::CursorChanged() {
  std::vector<TKvMemDataset*> group;
  CloneRoot()->CollectGroup(group);
  for (TKvMemDataset* d : group) {
    if (d == this || !d->Active() || d->cursor_ != cursor_) continue;
    try {
      d->ReloadVisible();
    } catch (...) { d->InternalHandleException(); }
  }
}

// Cancels edits and inserts of the other datasets in the group. Called before the cursor's records
// are cleared or loaded anew, as an open edit would otherwise be posted onto a record that is
// gone.
void TKvMemDataset::CancelOtherEdits() {
  std::vector<TKvMemDataset*> group;
  CloneRoot()->CollectGroup(group);
  for (TKvMemDataset* d : group) {
    if (d == this || (d->State() != dsEdit && d->State() != dsInsert)) continue;
    try {
      d->Cancel();
    } catch (...) { d->InternalHandleException(); }
  }
}

// Refills the visible list after the cursor changed and keeps the position on the same record
// where it can. The record is recognised by its pointer, first from the active row buffer and then
// from the old list.
void TKvMemDataset::ReloadVisible() {
  if (!Active() || !cursor_) return;
  // Only pointers are compared here: the old current record may be freed.
  PKvMemRecord current = nullptr;
  if (IsEditState(State()) || State() == dsBrowse) {
    if (BufferedRecordCount() > 0) current = RecInfo(ActiveBuffer()).Record;
    if (!current && currentIndex_ >= 0 && currentIndex_ < static_cast<int>(visibleRecords_.size()))
      current = visibleRecords_[static_cast<size_t>(currentIndex_)];
  }
  // Kept for a record that is no longer visible. With index 4 and 4 records left the position
  // becomes min(4, 3) = 3, and an empty list gives -1.
  const int oldIndex = currentIndex_;
  FillVisibleList();
  currentIndex_ = current ? IndexOfVisible(current) : -1;
  // A record that went stays represented by its place, as after a delete.
  if (currentIndex_ < 0 && oldIndex >= 0)
    currentIndex_ = std::min(oldIndex, static_cast<int>(visibleRecords_.size()) - 1);
  // Only browsing rereads the row buffers; during an edit a resync would overwrite the values
  // being entered.
  if (State() == dsBrowse) {
    CursorPosChanged();
    Resync({});
  }
}

// --- record buffers ------------------------------------------------------------------------------

TKvMemRecInfo& TKvMemDataset::RecInfo(TRecordBuffer Buffer) const {
  // The record info lies inside the row buffer at RecInfoOffset, so it travels with the buffer and
  // is erased when the buffer is zeroed.
  return *reinterpret_cast<TKvMemRecInfo*>(Buffer + RecInfoOffset());
}

// Gives the cursor record a row buffer was read from. A buffer that InternalInitRecord prepared is
// flagged bfInserted and yields nullptr until InsertRec stores it.
PKvMemRecord TKvMemDataset::BufferRecord(TRecordBuffer Buffer) const {
  if (Buffer == nullptr) return nullptr;
  const TKvMemRecInfo& info = RecInfo(Buffer);
  return info.BookmarkFlag == bfCurrent ? info.Record : nullptr;
}

TKvMemField* TKvMemDataset::MemField(const TField* Field) const {
  // Field numbers count from 1 and the cursor's field infos from 0, so field 1 is info 0; a number
  // below 1 has no stored slot.
  if (cursor_ == nullptr || Field == nullptr || Field->FieldNo() < 1) return nullptr;
  return cursor_->GetFieldInfo(Field->FieldNo() - 1);
}

// Tries the hinted place first and scans the list otherwise, so a stale hint costs time but not
// correctness. The pointer is compared and never followed, which makes it valid to ask for a
// record that was freed.
int TKvMemDataset::IndexOfVisible(const TKvMemRecord* Record, int Hint) const {
  if (Record == nullptr) return -1;
  const int n = static_cast<int>(visibleRecords_.size());
  if (Hint >= 0 && Hint < n && visibleRecords_[static_cast<size_t>(Hint)] == Record) return Hint;
  for (int i = 0; i < n; ++i)
    if (visibleRecords_[static_cast<size_t>(i)] == Record) return i;
  return -1;
}

// The closing () zeroes the buffer, so its long-string and blob slots start without a block and
// its record pointer is null.
TRecordBuffer TKvMemDataset::AllocRecordBuffer() { return new uint8_t[static_cast<size_t>(BufferSize())](); }

void TKvMemDataset::FreeRecordBuffer(TRecordBuffer& Buffer) {
  if (Buffer == nullptr) return;
  // Long strings and blobs lie in blocks of their own behind the slots, so the cursor has to clear
  // them before the buffer goes.
  if (cursor_) cursor_->ClearBuf(Buffer);
  delete[] Buffer;
  Buffer = nullptr;
}

void TKvMemDataset::InternalInitRecord(TRecordBuffer Buffer) {
  // Must come before the memset, which would wipe the block pointers in the slots and lose what
  // they point to.
  if (cursor_) cursor_->ClearBuf(Buffer);
  std::memset(Buffer, 0, static_cast<size_t>(BufferSize()));
  // A new record of a layout with null flags is NULL in every field.
  if (cursor_ && cursor_->NullFlagsOffset() >= 0)
    std::memset(Buffer + cursor_->NullFlagsOffset(), 0xFF,
                static_cast<size_t>(cursor_->RecordSize() - cursor_->NullFlagsOffset()));
  TKvMemRecInfo& info = RecInfo(Buffer);
  // No cursor record stands behind this buffer yet, and -1 is what GetRecNo reports until the
  // record is posted.
  info.BookmarkFlag = bfInserted;
  info.RecordNumber = -1;
}

void TKvMemDataset::ClearCalcFields(TRecordBuffer Buffer) {
  std::memset(Buffer + CalcAreaOffset(), 0, static_cast<size_t>(CalcFieldsSize()));
}

int TKvMemDataset::GetRecordSize() const { return recordSize_; }

// A bookmark is the record pointer itself, so it survives sorting but not a reload that replaces
// the records.
void TKvMemDataset::GetBookmarkData(TRecordBuffer Buffer, void* Data) const {
  std::memcpy(Data, &RecInfo(Buffer).Record, sizeof(PKvMemRecord));
}

void TKvMemDataset::SetBookmarkData(TRecordBuffer Buffer, const void* Data) {
  std::memcpy(&RecInfo(Buffer).Record, Data, sizeof(PKvMemRecord));
}

TBookmarkFlag TKvMemDataset::GetBookmarkFlag(TRecordBuffer Buffer) const {
  return static_cast<TBookmarkFlag>(RecInfo(Buffer).BookmarkFlag);
}

void TKvMemDataset::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  RecInfo(Buffer).BookmarkFlag = static_cast<uint8_t>(Value);
}

// A bookmark is valid while its record is in the visible list, so one to a hidden record is
// refused as well. The size check comes before the copy, and the pointer is never followed.
bool TKvMemDataset::BookmarkValid(const TBookmark& Bookmark) const {
  if (Bookmark.size() != sizeof(PKvMemRecord)) return false;
  PKvMemRecord r;
  std::memcpy(&r, Bookmark.data(), sizeof r);
  return IndexOfVisible(r) >= 0;
}

// Equal pointers compare as 0, and a bookmark of the wrong size counts as null, which sorts before
// the others.
int TKvMemDataset::CompareBookmarks(const TBookmark& A, const TBookmark& B) const {
  auto rec = [](const TBookmark& b) {
    PKvMemRecord r = nullptr;
    if (b.size() == sizeof r) std::memcpy(&r, b.data(), sizeof r);
    return r;
  };
  PKvMemRecord a = rec(A), b = rec(B);
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  return std::less<PKvMemRecord>()(a, b) ? -1 : 1;  // consistent, without meaning
}

// --- navigation -------------------------------------------------------------------------------------

void TKvMemDataset::InternalFirst() { currentIndex_ = -1; }

// One past the end, as InternalFirst stands one before the start: with 5 records the index is 5
// and a step back gives 4, while a step forward from -1 gives 0.
void TKvMemDataset::InternalLast() { currentIndex_ = static_cast<int32_t>(visibleRecords_.size()); }

void TKvMemDataset::InternalGotoBookmark(const void* Bookmark) {
  PKvMemRecord r;
  std::memcpy(&r, Bookmark, sizeof r);
  int i = IndexOfVisible(r);
  // A record that is not visible leaves the position where it was.
  if (i >= 0) currentIndex_ = i;
}

void TKvMemDataset::InternalSetToRecord(TRecordBuffer Buffer) {
  const TKvMemRecInfo& info = RecInfo(Buffer);
  // RecordNumber counts from 1, so one less is the likely index and usually spares the scan.
  int i = IndexOfVisible(info.Record, info.RecordNumber - 1);
  if (i >= 0) currentIndex_ = i;
}

// Moves currentIndex_ by the mode and copies that record into Buffer. A step past either end
// leaves the index and the buffer as they are: with 3 records and index 2, gmNext returns grEOF
// and the index stays 2.
TGetResult TKvMemDataset::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  const int n = static_cast<int>(visibleRecords_.size());
  if (n == 0) return grEOF;
  // The list may have shrunk since the last call; n is the highest index a position past the end
  // may have.
  if (currentIndex_ > n) currentIndex_ = n;
  TGetResult result = grOK;
  switch (GetMode) {
    case gmCurrent:
      if (currentIndex_ < 0 || currentIndex_ >= n) result = grError;
      break;
    case gmNext:
      if (currentIndex_ < n - 1) ++currentIndex_;
      else result = grEOF;
      break;
    case gmPrior:
      if (currentIndex_ > 0) --currentIndex_;
      else result = grBOF;
      break;
  }
  if (result == grOK) {
    PKvMemRecord r = visibleRecords_[static_cast<size_t>(currentIndex_)];
    // Never read a record whose data is gone (another dataset on the cursor freed it).
    if (r->Status == vusAbsent || r->Data == nullptr) result = grError;
  }
  // An error raises only when the caller asked for a check; otherwise it is just returned.
  if (result == grError) {
    if (DoCheck) DatabaseError(_V_RECZERO, this);
    return result;
  }
  if (result != grOK) return result;
  PKvMemRecord r = visibleRecords_[static_cast<size_t>(currentIndex_)];
  // The values come first, then the record info, and the calculated fields last, because their
  // handlers read the values just copied.
  cursor_->CopyRecordBuf(r->Data, Buffer);
  TKvMemRecInfo& info = RecInfo(Buffer);
  info.Record = r;
  info.BookmarkFlag = bfCurrent;
  info.RecordNumber = currentIndex_ + 1;
  GetCalcFields(Buffer);
  return grOK;
}

int TKvMemDataset::GetRecordCount() const { return static_cast<int>(visibleRecords_.size()); }

// The 1-based place in the visible list, taken from the buffer's record info. It is -1 for an
// empty dataset in browse state, for a new record, and during internal calculation.
int TKvMemDataset::GetRecNo() const {
  if (State() == dsInternalCalc) return -1;
  TRecordBuffer b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (b == nullptr || (State() == dsBrowse && IsEmpty())) return -1;
  return RecInfo(b).RecordNumber;
}

void TKvMemDataset::DoSetRecNo(int Value) {
  CheckBrowseMode();
  if (Value == RecNo()) return;
  const int count = GetRecordCount();
  if (count == 0) return;
  // Out-of-range numbers go to the nearest end: with 10 records, 0 becomes 1 and 99 becomes 10.
  Value = std::clamp(Value, 1, count);
  // Raised before the index moves, so a handler that throws leaves the position unchanged.
  DoBeforeScroll();
  currentIndex_ = Value - 1;
  Resync({rmCenter});
  DoAfterScroll();
}

bool TKvMemDataset::GetCanModify() const { return TDataSet::GetCanModify() && !readOnly_ && !readOnlyAccess_; }

void TKvMemDataset::InternalHandleException() { Application().HandleException(std::current_exception()); }

// --- field data ------------------------------------------------------------------------------------------

TRecordBuffer TKvMemDataset::GetActiveRecordBuffer() const {
  // A record being loaded during the open outranks the state, since no row buffer exists for it.
  if (openingRecord_) return openingRecord_;
  // The engine's own states; the rest as every dataset has them.
  switch (State()) {
    case dsSetKey: return currentKey_ ? currentKey_->Buffer : nullptr;
    // The filter reads the cursor record in place, without a copy into a row buffer.
    case dsFilter: return filterRecord_ ? filterRecord_->Data : FilterBuffer();
    // The old value is read from the undo copy. Without one, or for a new record, it is the active
    // value, so an unedited record shows no difference.
    case dsOldValue: {
      if (BufferedRecordCount() == 0) return nullptr;
      PKvMemRecord r = BufferRecord(ActiveBuffer());
      return r && r->Undo ? r->Undo : ActiveBuffer();
    }
    default: return TDataSet::GetActiveRecordBuffer();
  }
}

bool TKvMemDataset::GetFieldData(int FieldNo, void* Buffer) {
  TField* f = FieldByNumber(FieldNo);
  return f ? GetFieldData(f, Buffer) : false;
}

// Returns false for NULL. A null Buffer just asks whether there is a value.
bool TKvMemDataset::GetFieldData(TField* Field, void* Buffer) {
  TRecordBuffer b = GetActiveRecordBuffer();
  if (b == nullptr) return false;
  // Zeroed up front, so a text shorter than the field ends in a zero and a slot narrower than the
  // field leaves no stray bytes.
  if (Buffer) std::memset(Buffer, 0, static_cast<size_t>(Field->DataSize()));
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    // Bare record data (filter, old value, key) has no calculated-field area.
    const bool full = b == ActiveBuffer() || b == CalcBuffer() || b == TempBuffer();
    if (!full) return false;
    return GetCalcFieldData(b + CalcAreaOffset(), Field, Buffer);
  }
  // With no visible record the row buffer holds nothing to read, except for a record being
  // inserted or one that is being filtered.
  if (visibleRecords_.empty() && State() != dsInsert && State() != dsFilter) return false;
  TKvMemField* mf = MemField(Field);
  if (mf == nullptr) return false;
  const uint8_t* slot = b + mf->Offset;
  // A layout with null flags: the flag alone says NULL, every slot form is a value.
  const int32_t flags = cursor_->NullFlagsOffset();
  if (flags >= 0 && RecNullFlag(b, flags, Field->FieldNo() - 1)) return false;
  const bool zeroIsValue = flags >= 0 || ZeroIsValue(mf->FieldType);
  // The slot's form follows the engine type, never the platform field's size.
  if (IsBlobType(mf->FieldType)) return flags >= 0 || (SlotBlock(slot) != nullptr && SlotBlobLength(slot) > 0);
  if (mf->FieldType == vftString) {
    const char* text = SlotBlock(slot);
    if (text == nullptr) return flags >= 0;
    if (Buffer) {
      // One byte stays free for the closing zero: a DataSize of 21 copies at most 20 characters.
      size_t cap = static_cast<size_t>(std::max(Field->DataSize() - 1, 0));
      std::memcpy(Buffer, text, strnlen(text, cap));
    }
    return true;
  }
  // Without null flags an all-zero slot means NULL, save for the types whose zero is a value.
  if (!zeroIsValue && IsBufEmpty(slot, mf->Size)) return false;
  if (Buffer) std::memcpy(Buffer, slot, static_cast<size_t>(std::min<int>(Field->DataSize(), mf->Size)));
  return true;
}

// Writes a field value into the active buffer; the cursor's record changes at the post. A null
// Buffer sets the field to NULL.
void TKvMemDataset::SetFieldData(TField* Field, const void* Buffer) {
  const TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
      s != dsInternalCalc)
    DatabaseError(_V_NOTEDITMODE, this);
  TRecordBuffer b = GetActiveRecordBuffer();
  if (b == nullptr) DatabaseError(_V_NOTEDITMODE, this);
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    if (s == dsSetKey || s == dsFilter) return;  // bare buffers: no calculated-field area
    SetCalcFieldData(b + CalcAreaOffset(), Field, Buffer);
  } else {
    // A handler that calculates fields may write the calculated ones but not stored data.
    if (s == dsCalcFields) DatabaseError(_V_CALCEDIT, this);
    // Searching and filtering do not change the record, so a read-only field may be given a value
    // there.
    if (Field->ReadOnly() && s != dsSetKey && s != dsFilter)
      DatabaseError(Format(_V_READONLYFLD, Field->DisplayName().c_str()), this);
    TKvMemField* mf = MemField(Field);
    if (mf == nullptr) return;
    if (mf->FieldType == vftAutoInc && s != dsSetKey && s != dsFilter) return;  // the cursor numbers new records
    // Runs before the slot is touched, so a validation that throws leaves the old value in place.
    if (eventsEnabled_) Field->Validate(Buffer);
    uint8_t* slot = b + mf->Offset;
    // A value given to the key field that did not convert lets the key search again.
    if (s == dsSetKey && currentKey_ && currentKey_->NoMatchField >= 0 &&
        static_cast<size_t>(currentKey_->NoMatchField) < currentKey_->Fields.size() &&
        currentKey_->Fields[static_cast<size_t>(currentKey_->NoMatchField)] == mf)
      currentKey_->NoMatchField = -1;
    if (mf->FieldType == vftString) {
      // Releases the old text before the slot gets a new block or stays without one.
      KillBuf(slot);
      // An empty text and NULL both leave the slot without a block. With null flags the flag set
      // below tells them apart; without them an empty text reads back as NULL.
      size_t n = Buffer ? strnlen(static_cast<const char*>(Buffer), static_cast<size_t>(Field->DataSize())) : 0;
      if (n > 0) {
        // The extra byte holds the closing zero: a text of 3 characters takes a block of 4.
        char* block = AllocSlotBlock(n + 1);
        std::memcpy(block, Buffer, n);
        SetSlotBlock(slot, block);
      }
    } else if (IsBlobType(mf->FieldType)) {
      if (Buffer == nullptr) SetSlotBlobBytes(slot, {});  // blob bytes come through the blob stream
    } else if (Buffer) {
      // The whole slot is zeroed before the copy, so a narrower field leaves no bytes of the old
      // value, which FieldChanged would compare.
      std::memset(slot, 0, mf->Size);
      std::memcpy(slot, Buffer, static_cast<size_t>(std::min<int>(Field->DataSize(), mf->Size)));
      // A short text keeps its closing zero even from a field larger than its slot.
      if (mf->FieldType == vftSmallStr && mf->Size > 0) slot[mf->Size - 1] = 0;
    } else {
      std::memset(slot, 0, mf->Size);
    }
    if (const int32_t flags = cursor_->NullFlagsOffset(); flags >= 0)
      SetRecNullFlag(b, flags, Field->FieldNo() - 1, Buffer == nullptr);
  }
  // Key entry, calculation and filtering tell no one, since the record itself does not change.
  if (s != dsSetKey && s != dsCalcFields && s != dsFilter) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

std::unique_ptr<TStream> TKvMemDataset::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  CheckActive();
  // With records present, a writing stream needs a field that is not read-only and an open edit or
  // insert, because it stores into the active row buffer when it is destroyed.
  if (!IsEmpty() && Mode != bmRead) {
    if (Field->ReadOnly()) DatabaseError(Format(_V_READONLYFLD, Field->DisplayName().c_str()), this);
    if (State() != dsEdit && State() != dsInsert) DatabaseError(_V_NOTEDITMODE, this);
  }
  return std::make_unique<TKvMemBlobStream>(Field, Mode);
}

// Called by the blob stream's destructor. The bytes and the null flag are set before the events,
// so a handler sees the new value. With null flags an emptied blob is a value of length 0; without
// them it reads as NULL.
void TKvMemDataset::StoreBlob(TField* Field, std::string_view Bytes) {
  TRecordBuffer b = GetActiveRecordBuffer();
  TKvMemField* mf = MemField(Field);
  if (b == nullptr || mf == nullptr || !IsBlobType(mf->FieldType)) return;
  SetSlotBlobBytes(b + mf->Offset, Bytes);
  if (const int32_t flags = cursor_->NullFlagsOffset(); flags >= 0)
    SetRecNullFlag(b, flags, Field->FieldNo() - 1, false);
  if (auto* bf = dynamic_cast<TBlobField*>(Field)) bf->SetModified(true);
  DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

// --- open and close ------------------------------------------------------------------------------------------

void TKvMemDataset::InternalInitFieldDefs() {
  if (cursor_) cursor_->FillFieldDefs(*FieldDefs());
}

// Opens in a fixed order: the load creates the cursor, the cursor supplies the field definitions
// and record size, the fields are bound to them, and the key buffers follow. Then the visible list
// can be built.
void TKvMemDataset::InternalOpen() {
  currentIndex_ = -1;
  opened_ = false;
  const uint32_t start = GetTickCount();
  InternalLoadData();
  if (cursor_ == nullptr) DatabaseError(_V_DATASETCLOSED, this);
  InitFieldDefs();
  recordSize_ = cursor_->RecordSize();
  SetBookmarkSize(static_cast<int>(sizeof(PKvMemRecord)));
  if (DefaultFields()) {
    CreateFields();
    SetOriginToFields();
  }
  BindFields(true);
  AllocKeyBuffers();
  for (TField* f : Fields()->List()) {
    auto* ff = dynamic_cast<TFloatField*>(f);
    // Shows up to six decimals and no padding: 1.5 stays 1.5 and 2 shows as 2. A format set by the
    // user is left alone.
    if (ff && !ff->IsCurrency() && ff->DisplayFormat().empty()) ff->SetDisplayFormat("0.######");
  }
  // The master's range has to be known before the list is built, or the first view would ignore
  // it.
  CheckMasterRange();
  if (cursor_->GetRecordCount() > 0) SortRecords(true);
  else visibleRecords_.clear();
  currentIndex_ = -1;
  opened_ = true;
  openTime_ = GetTickCount() - start;
  // Registered last, so an open that fails on the way is not listed in the database.
  if (database_) database_->Add(this);
}

void TKvMemDataset::DoBeforeClose() {
  // Refused before anything closes, so that both datasets stay open.
  if (!clones_.empty()) DatabaseError(_V_CLOSECLON, this);
  if (!forcedClose_) return TDataSet::DoBeforeClose();
  // The source is going away: the clone closes whatever its handler says.
  Quietly([&] { TDataSet::DoBeforeClose(); });
}

void TKvMemDataset::InternalClose() {
  if (!clones_.empty()) DatabaseError(_V_CLOSECLON, this);
  // Needs the cursor, so it comes before the cursor is released at the end.
  if (cursor_) FreeKeyBuffers();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  currentIndex_ = -1;
  streamSize_ = 0;
  openTime_ = 0;
  // The list points into the cursor's records and must be empty before the cursor goes.
  visibleRecords_.clear();
  opened_ = false;
  editMadeUndo_ = false;
  LeaveDatabaseLists();
  if (inBaseDestructor_) ReleaseCursor();
  else DestroyCursor();
}

// --- editing ----------------------------------------------------------------------------------------------------

void TKvMemDataset::DoBeforeEdit() {
  if (readOnly_ || readOnlyAccess_) DatabaseError(_V_RECREADONLYCHAN, this);
  TDataSet::DoBeforeEdit();
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  // Remembers whether an earlier edit already left an undo copy. That copy holds the older values
  // and must outlive a cancel of this edit, while one made here for an unchanged record is dropped
  // again by InternalCancel.
  const bool had = r != nullptr && r->Undo != nullptr;
  if (!cursor_->CreateUndoCopy(r)) Abort();  // deleted or absent: no edit
  editMadeUndo_ = !had;
  // A cancel takes this count back and a post keeps it: from 0, edit and post leave 1; a second
  // edit makes 2, and its cancel returns to 1.
  IncChangeCount();
}

void TKvMemDataset::DoBeforeInsert() {
  if (readOnly_) DatabaseError(_V_ADDREADONLY, this);
  TDataSet::DoBeforeInsert();
}

void TKvMemDataset::DoBeforeDelete() {
  if (readOnly_ || readOnlyAccess_) DatabaseError(_V_RECREADONLYDEL, this);
  TDataSet::DoBeforeDelete();
}

void TKvMemDataset::DoOnNewRecord() {
  // Counted once the new record exists: an insert that a scroll or new-record
  // handler aborts leaves no change behind (no cancel follows it).
  IncChangeCount();
  try {
    NewRecordValues();
  } catch (...) {
    DecChangeCount();
    throw;
  }
}

// Fills a new record in rising priority: default expressions, then the values of the master link,
// then whatever the base class and its new-record handler set. A later step overwrites an earlier
// one.
void TKvMemDataset::NewRecordValues() {
  TRecordBuffer b = GetActiveRecordBuffer();
  for (TField* f : Fields()->List()) {
    if (f->FieldKind() != fkData || f->DefaultExpression().empty()) continue;
    if (TKvMemField* mf = MemField(f)) {
      // Written straight into the slot, without validation or field events, so the null flag has
      // to be cleared by hand.
      AssignDefaultExpr(b + mf->Offset, f->DefaultExpression(), *mf);
      if (const int32_t flags = cursor_->NullFlagsOffset(); flags >= 0)
        SetRecNullFlag(b, flags, f->FieldNo() - 1, false);
    }
  }
  if (masterLink_->Active() && !masterLink_->Fields().empty() && !rangeFieldNames_.empty()) {
    std::vector<TField*> detail = GetFieldList(rangeFieldNames_);
    const std::vector<TField*>& master = masterLink_->Fields();
    // Detail and master fields are paired by position, and the shorter list ends the loop.
    for (size_t i = 0; i < detail.size() && i < master.size(); ++i) detail[i]->SetValue(master[i]->Value());
  }
  TDataSet::DoOnNewRecord();
}

// Hands the active buffer to the cursor, as a change or as a new record by the state. An error
// raised on the way leaves the edit open, since nothing after it runs.
void TKvMemDataset::InternalPost() {
  TDataSet::InternalPost();
  if (State() == dsEdit) ModifyRec(ActiveBuffer());
  else InsertRec(ActiveBuffer());
  // The undo copy now belongs to a posted change, so a later cancel must not remove it.
  editMadeUndo_ = false;
  // A posted change is pending even when a commit reset the counter meanwhile.
  if (changeCount_ == 0) IncChangeCount();
  CursorChanged();
}

namespace {
constexpr const char* kOnlyWhileOpening = "Records are loaded this way only while the dataset opens";
}  // namespace

// Shared by posted inserts and by records loaded during the open. The duplicate check precedes the
// save, so a refused record never enters the cursor. The cursor adds the new record at its end,
// which is where it is fetched from.
PKvMemRecord TKvMemDataset::SaveNewRecord(TRecordBuffer Buffer) {
  if (uniqueCheck_ && !uniqueFieldNames_.empty() && cursor_->CheckDuplicate(Buffer, nullptr, uniqueFieldNames_))
    DatabaseError(std::string(_V_ERRSAVENEW) + _V_KEYVIOLATION, this);
  std::string error;
  if (!cursor_->SaveRecord(Buffer, nullptr, error)) DatabaseError(_V_ERRSAVENEW + error, this);
  return cursor_->GetData(cursor_->GetRecordCount() - 1);
}

void TKvMemDataset::InsertRec(TRecordBuffer Buffer) {
  PKvMemRecord r = SaveNewRecord(Buffer);
  // The record goes to the end of the list whatever the sort order: after 3 records it gets number
  // 4 and index 3. Clearing sorted_ below tells that the order no longer holds.
  visibleRecords_.push_back(r);
  TKvMemRecInfo& info = RecInfo(Buffer);
  info.Record = r;
  info.BookmarkFlag = bfCurrent;
  info.RecordNumber = static_cast<int32_t>(visibleRecords_.size());
  currentIndex_ = info.RecordNumber - 1;
  sorted_ = false;
}

// Runs AddRecords against the cursor during the open and makes the result the unchanged starting
// state. The commit and the counter reset come before the list is filled, so loaded records do not
// count as unsaved changes.
void TKvMemDataset::LoadWhileOpening(const std::function<void()>& AddRecords) {
  if (cursor_ == nullptr || Active()) DatabaseError(kOnlyWhileOpening, this);
  AddRecords();
  cursor_->CommitUpdates();
  ResetChangeCount();
  FillVisibleList();
  currentIndex_ = -1;
}

// Adds one record during the open, with the same defaults, required-field check and duplicate
// check as an insert by the user, but without counting a change. Fill sets the values through the
// ordinary fields, which write into a temporary buffer.
void TKvMemDataset::AppendOpeningRecord(const std::function<void()>& Fill) {
  if (cursor_ == nullptr || Active()) DatabaseError(kOnlyWhileOpening, this);
  TRecordBuffer b = AllocRecordBuffer();
  TScopeExit release{[&] { FreeRecordBuffer(b); }};
  InternalInitRecord(b);
  // A temporary state is silent: the fields write into b and tell no one.
  const TDataSetState saved = SetTempState(dsInsert);
  openingRecord_ = b;
  // Declared after release and therefore run before it: openingRecord_ is cleared and the state
  // restored while the buffer still exists.
  TScopeExit back{[&] {
    openingRecord_ = nullptr;
    RestoreState(saved);
  }};
  NewRecordValues();
  Fill();
  CheckRequiredFields();
  SaveNewRecord(b);
}

void TKvMemDataset::InternalAddRecord(TRecordBuffer Buffer, bool Append) {
  if (Append) InternalLast();
  InsertRec(Buffer);
  if (changeCount_ == 0) IncChangeCount();
  CursorChanged();
}

void TKvMemDataset::ModifyRec(TRecordBuffer Buffer) {
  PKvMemRecord r = RecInfo(Buffer).Record;
  // Another dataset on the same cursor may have deleted the record while it was being edited here.
  if (r == nullptr || r->Status == vusDeleted || r->Status == vusAbsent || r->Data == nullptr)
    DatabaseError(std::string(_V_ERRSAVE) + _V_RECDELETED, this);
  // The record itself is left out of the comparison, or an edit that keeps its key would be
  // refused as its own duplicate.
  if (uniqueCheck_ && !uniqueFieldNames_.empty() && cursor_->CheckDuplicate(Buffer, r, uniqueFieldNames_))
    DatabaseError(std::string(_V_ERRSAVE) + _V_KEYVIOLATION, this);
  // The order holds only when the key equals the record's data before this post.
  const TKvMemKeyBuffer& index = keyBuffers_[kiIndex];
  if (!indexFieldNames_.empty() && !index.Fields.empty() &&
      cursor_->CompareKeys(Buffer, r->Data, index.Fields, -1) != 0)
    sorted_ = false;
  // A commit during the edit dropped the undo copy: the old values come from the data.
  cursor_->CreateUndoCopy(r);
  // The save comes after the key comparison and the undo copy, since both need the values from
  // before this post.
  std::string error;
  if (!cursor_->SaveRecord(Buffer, r, error)) DatabaseError(_V_ERRSAVE + error, this);
}

// Deletes the active record in the cursor and takes it out of the visible list without refilling
// it. After the last record is deleted the index may stand one past the end, which GetRecord
// accepts.
void TKvMemDataset::InternalDelete() {
  const bool wasShown = showDeleted_;
  showDeleted_ = false;
  TRecordBuffer b = ActiveBuffer();
  PKvMemRecord r = BufferRecord(b);
  std::string error;
  if (!cursor_->DeleteRecord(r, error)) DatabaseError(_V_ERRDELETE + error, this);
  int i = IndexOfVisible(r, RecInfo(b).RecordNumber - 1);
  if (i >= 0) visibleRecords_.erase(visibleRecords_.begin() + i);
  if (wasShown) {
    // Deleted records are hidden again; the others keep their order.
    auto gone = [](PKvMemRecord p) { return p->Status == vusDeleted || p->Status == vusAbsent; };
    // Shown deleted records ahead of the current one leave the list too, so the index moves back
    // by their number: index 5 with two of them before it becomes 3.
    for (int k = 0; k < i && k < static_cast<int>(visibleRecords_.size()); ++k)
      if (gone(visibleRecords_[static_cast<size_t>(k)])) --currentIndex_;
    std::erase_if(visibleRecords_, gone);
  }
  if (currentIndex_ < 0) currentIndex_ = 0;
  // A delete has no cancel to take this count back, so it stays until a commit or a reset.
  IncChangeCount();
  CursorChanged();
}

void TKvMemDataset::InternalCancel() {
  if (State() == dsEdit) {
    // Only the unposted buffer is dropped: the record keeps its posted values,
    // and an undo copy that this edit made for an unchanged record goes again.
    PKvMemRecord r = BufferRecord(ActiveBuffer());
    if (editMadeUndo_ && r && r->Status == vusUnmodified && r->Undo) cursor_->ClearData(r->Undo);
  }
  editMadeUndo_ = false;
  // Takes back the count made by DoBeforeEdit or DoOnNewRecord.
  DecChangeCount();
}

// --- record operations ----------------------------------------------------------------------------------------------

void TKvMemDataset::EmptyTable() {
  if (cursor_ == nullptr) DatabaseError(_V_DATASETCLOSED, this);
  if (State() == dsEdit || State() == dsInsert) Cancel();
  // Other datasets may be editing records that the clear below removes.
  CancelOtherEdits();
  // Controls stay off until the list and buffers match the emptied cursor. The calls are counted,
  // so the error path has to enable them as well.
  DisableControls();
  try {
    cursor_->Clear(false);
    currentIndex_ = -1;
    visibleRecords_.clear();
    ClearBuffers();
    CursorChanged();
    First();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

// Appends a new record and fills it from the current one, leaving it open for editing. On an empty
// dataset it is a plain append.
void TKvMemDataset::CopyRecord() {
  if (cursor_ == nullptr) DatabaseError(_V_DATASETCLOSED, this);
  CheckBrowseMode();
  // Taken before Append, which makes the new row the active buffer.
  PKvMemRecord source = IsEmpty() ? nullptr : BufferRecord(ActiveBuffer());
  Append();
  if (source == nullptr || source->Data == nullptr) return;
  TRecordBuffer b = ActiveBuffer();
  const std::string unique = UpperCase(uniqueFieldNames_);
  for (const auto& pf : cursor_->FieldInfos()) {
    const TKvMemField& mf = *pf;
    // Fields of the unique key are not copied, since the same values would be refused as a
    // duplicate at the post.
    if (!unique.empty() && unique.find(UpperCase(mf.Name)) != std::string::npos) continue;
    TField* f = FindField(mf.Name);
    if (f == nullptr || f->FieldKind() != fkData) continue;
    const uint8_t* from = source->Data + mf.Offset;
    uint8_t* to = b + mf.Offset;
    // Long strings and blobs need a block of their own; copying the slot's bytes would leave two
    // records sharing one block.
    if (mf.FieldType == vftString) CopyLongString(from, to);
    else if (IsBlobType(mf.FieldType)) CopyBlobField(from, to);
    else std::memcpy(to, from, mf.Size);
    if (const int32_t flags = cursor_->NullFlagsOffset(); flags >= 0)
      SetRecNullFlag(b, flags, f->FieldNo() - 1, RecNullFlag(source->Data, flags, f->FieldNo() - 1));
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(f));
  }
}

bool TKvMemDataset::CheckDuplicate(std::string_view FieldNames) {
  CheckActive();
  // An insert into an empty dataset still has a buffer to check; browsing an empty one has none
  // and finds no duplicate.
  TRecordBuffer b = State() == dsInsert || State() == dsEdit || !IsEmpty() ? ActiveBuffer() : nullptr;
  if (b == nullptr) return false;
  // A new record is compared with all, an existing one without itself.
  return cursor_->CheckDuplicate(b, State() == dsInsert ? nullptr : BufferRecord(b), FieldNames);
}

void TKvMemDataset::CommitRecord() {
  CheckActive();
  if (IsEmpty()) return;
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  if (r == nullptr) return;
  // Read before the commit, because the commit of a deleted record removes it and r must not be
  // followed afterwards.
  const bool freed = r->Status == vusDeleted;
  cursor_->CommitRecord(r);
  if (freed) {
    // CursorChanged skips this dataset, so its own list has to drop the removed record here.
    if (State() == dsBrowse) ReloadVisible();
    CursorChanged();
  }
}

// An unknown field or an empty dataset counts as changed.
bool TKvMemDataset::IsChanged(std::string_view FieldName) {
  TField* f = FindField(FieldName);
  if (f == nullptr || visibleRecords_.empty()) return true;
  return !(f->Value() == f->OldValue());
}

namespace {
namespace KV_UNIT {
// A data field's value as GetFieldData reads it from Buffer: absent for
// NULL (or an empty slot where zero means empty), else its stored bytes.
std::optional<std::string_view> StoredValue(const uint8_t* Buffer, const TKvMemField& Field, int DataSize,
                                            int32_t Flags, int FieldNo) {
  // The views returned below point into Buffer or into its blocks and hold only until those
  // change.
  const uint8_t* slot = Buffer + Field.Offset;
  if (Flags >= 0 && RecNullFlag(Buffer, Flags, FieldNo - 1)) return std::nullopt;
  if (IsBlobType(Field.FieldType)) {
    const std::string_view bytes = SlotBlobBytes(slot);
    if (Flags < 0 && bytes.empty()) return std::nullopt;
    return bytes;
  }
  if (Field.FieldType == vftString) {
    const char* text = SlotBlock(slot);
    // A slot without a block is NULL in a layout without null flags and an empty text in one with
    // them.
    if (text == nullptr) {
      if (Flags < 0) return std::nullopt;
      return std::string_view();
    }
    return std::string_view(text, strnlen(text, static_cast<size_t>(std::max(DataSize - 1, 0))));
  }
  if (Flags < 0 && !ZeroIsValue(Field.FieldType) && IsBufEmpty(slot, Field.Size)) return std::nullopt;
  const size_t size = static_cast<size_t>(std::min<int>(DataSize, Field.Size));
  if (Field.FieldType == vftSmallStr) {
    const auto* text = reinterpret_cast<const char*>(slot);
    return std::string_view(text, strnlen(text, size));
  }
  return std::string_view(reinterpret_cast<const char*>(slot), size);
}
}  // namespace KV_UNIT
}  // namespace

bool TKvMemDataset::FieldChanged(TField* Field) {
  const TDataSetState s = State();
  TKvMemField* mf = Field->FieldKind() == fkData ? MemField(Field) : nullptr;
  // Calculated fields and other states compare the values through the field; a stored field in
  // browse or edit is compared by its bytes, which needs no change of state.
  if (mf == nullptr || (s != dsBrowse && s != dsEdit) || visibleRecords_.empty() || BufferedRecordCount() == 0)
    return !(Field->Value() == Field->OldValue());
  const TRecordBuffer now = ActiveBuffer();
  PKvMemRecord r = BufferRecord(now);
  if (r == nullptr || r->Undo == nullptr) return false;  // the old value is the active one
  // NULL and an empty value differ in the comparison below, because an absent value never equals
  // an empty view.
  const int32_t flags = cursor_->NullFlagsOffset();
  // Equal bytes are an equal value; the reverse need not hold (0.0 and -0.0),
  // which at worst names a field as changed that kept its value.
  return KV_UNIT::StoredValue(now, *mf, Field->DataSize(), flags, Field->FieldNo()) !=
         KV_UNIT::StoredValue(r->Undo, *mf, Field->DataSize(), flags, Field->FieldNo());
}

bool TKvMemDataset::ExistField(std::string_view FieldName) const { return FindField(FieldName) != nullptr; }

void* TKvMemDataset::GetRecordData() const {
  if (!Active() || IsEmpty()) return nullptr;
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  return r ? r->UserData : nullptr;
}

void TKvMemDataset::SetRecordData(void* Data) {
  if (!Active() || IsEmpty()) return;
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  if (r == nullptr) return;
  // Setting nullptr lets the handler release the old data. Replacing it by other data raises no
  // event, so the old data stays with the caller.
  if (r->UserData != nullptr && Data == nullptr) DoDestroyRec(r->UserData);
  r->UserData = Data;
}

// --- refresh ---------------------------------------------------------------------------------------------------

void TKvMemDataset::FillRefreshedView() {
  // The range and the index key come first, as the list is filled by them.
  CheckMasterRange();
  InitKeyBuffer(kiIndex);
  if (cursor_->GetRecordCount() > 0) FillVisibleList();
  else visibleRecords_.clear();
}

// Rebuilds the view, with a reload where RefreshReloads asks for one, and returns to the record
// with the same unique key. Without unique fields, or if that record is gone, the index stays at
// -1.
void TKvMemDataset::InternalRefresh() {
  std::string key;
  // Kept as text, because a reload may free the record that a pointer or bookmark would name.
  if (!uniqueFieldNames_.empty() && !IsEmpty()) key = GetTabValues(uniqueFieldNames_);
  opened_ = false;
  DoBeforeScroll();
  try {
    // Pending changes are applied before the load, which replaces the records that carry them.
    if (NeedToSave()) ApplyLocalUpdates();
    showDeleted_ = false;
    if (RefreshReloads()) {
      // Needed only for a reload; a plain refill keeps the records that the others are editing.
      CancelOtherEdits();
      InternalLoadData();
    }
    FillRefreshedView();
  } catch (...) {
    // Restored on an error too, so a failed refresh does not leave the dataset marked as not
    // opened.
    opened_ = true;
    throw;
  }
  opened_ = true;
  currentIndex_ = -1;
  CursorPosChanged();
  if (!key.empty()) {
    InitKeyBuffer(kiSearch, uniqueFieldNames_);
    SetKeyFields(kiSearch, key);
    currentKey_ = &keyBuffers_[kiSearch];
    int i = InternalFind(0, FastSeek(uniqueFieldNames_));
    if (i >= 0) currentIndex_ = i;
  }
  CursorChanged();
  DoAfterScroll();
}

// --- text export ---------------------------------------------------------------------------------------------------

void TKvMemDataset::ExportToTxt(const std::string& FileName, char Separator) {
  CheckActive();
  const bool tab = Separator == '\t';
  auto item = [&](const std::string& s) { return (tab ? s : QuoteItem(s)) + Separator; };
  auto endLine = [](std::string& line) {
    // Without any fields the line is empty and has no separator to remove.
    if (!line.empty()) line.pop_back();  // the last separator
    line += RETURN;
  };
  std::vector<TField*> fields;
  for (TField* f : Fields()->List())
    if (!f->IsBlob()) fields.push_back(f);
  DisableControls();
  const int recNo = RecNo();
  try {
    std::string out, line;
    for (TField* f : fields) line += item(f->DisplayLabel());
    endLine(line);
    out += line;
    First();
    while (!Eof()) {
      line.clear();
      for (TField* f : fields) line += item(f->AsString());
      endLine(line);
      out += line;
      Next();
    }
    // Opened after the whole text is built, so an error while reading the records leaves an
    // existing file untouched. Binary mode writes the line ends exactly as they are in the text.
    std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
    if (!file) DatabaseError(Format(_V_OPENFILE, FileName.c_str()), this);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file) DatabaseError(Format(_V_OPENFILE, FileName.c_str()), this);
  } catch (...) {
    // An empty dataset gave -1 and has no position to return to.
    if (recNo > 0) SetRecNo(recNo);
    EnableControls();
    throw;
  }
  if (recNo > 0) SetRecNo(recNo);
  EnableControls();
}

}  // namespace kv
