#include "memtable/KvMemTable.h"

#include "memtable/KvMemDatabase.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TKvMemTable::TKvMemTable(TComponent* AOwner) : TKvMemDataset(AOwner) {}

TKvMemTable::~TKvMemTable() {
  // Clones close first: a source never refuses to die (nor raises here).
  DetachClones();
  CloseForDestroy();
  if (cloneDS_) cloneDS_->RemoveFreeNotification(this);
}

void TKvMemTable::SetFileName(const std::string& Value) {
  if (Value == fileName_) return;
  if (Active()) Close();
  fileName_ = Value;
  loadMode_ = Value.empty() ? lmClear : lmFile;
}

void TKvMemTable::SetLoadMode(TKvMemLoadMode Value) {
  if (Value == loadMode_) return;
  if (Active()) Close();
  loadMode_ = Value;
}

void TKvMemTable::SetCloneDS(TKvMemDataset* Value) {
  if (Value == cloneDS_) return;
  // An open clone leaves its old source before it follows a new one.
  if (Active()) Close();
  if (cloneDS_) cloneDS_->RemoveFreeNotification(this);
  cloneDS_ = Value;
  if (cloneDS_) cloneDS_->FreeNotification(this);
  loadMode_ = Value ? lmClone : lmClear;
}

void TKvMemTable::LoadFromCursor(TKvMemDataset* Source) {
  if (Active()) Close();
  SetCloneDS(Source);
  loadMode_ = lmClone;
  Open();
}

void TKvMemTable::DefChanged(TObject*) { storeDefs_ = loadMode_ == lmClear; }

std::string TKvMemTable::TableNotes() const {
  CheckActive();
  return Cursor()->Notes();
}

void TKvMemTable::SetTableNotes(const std::string& Value) {
  CheckActive();
  Cursor()->SetNotes(Value);
  IncChangeCount();
}

void TKvMemTable::SetLastAutoInc(int32_t Value) {
  CheckActive();
  CheckBrowseMode();
  Cursor()->SetLastAutoInc(Value);
  // The counter sorts the records by the auto-increment field: every view
  // of them is rebuilt.
  ReloadVisible();
  CursorChanged();
}

bool TKvMemTable::FieldDefsStored() const { return storeDefs_ && FieldDefs()->Count() > 0; }

std::string TKvMemTable::PrepareLayoutStr(const TFieldDefs& Defs) {
  std::string layout;
  for (int i = 0; i < Defs.Count(); ++i) {
    const TFieldDef* d = Defs.Items(i);
    layout += LayoutEntry(d->Name(), GetFldType(d->DataType(), d->Size()), d->Size());
  }
  return layout + RecordSeparator;
}

void TKvMemTable::InternalLoadData() {
  switch (loadMode_) {
    case lmClear: LoadEmptyImage(); break;
    case lmClone:
      if (cloneDS_ == nullptr || !cloneDS_->Active()) DatabaseError(_V_ERRCLONE, this);
      cloneDS_->AddClone(this);
      break;
    case lmFile: LoadFileImage(); break;
    case lmStream: LoadStreamImage(); break;
  }
}

void TKvMemTable::InternalPostChanges() {
  // Only file tables (and clones of them) save their changes; a table built
  // in memory keeps them in its cursor.
  SaveChangesToFile();
}

void TKvMemTable::DestroyCursor() { ReleaseCursor(); }

void TKvMemTable::InternalClose() {
  TKvMemDataset* source = CloneSource();
  TKvMemDataset::InternalClose();
  if (source) source->RemoveClone(this);
}

void TKvMemTable::SetDatabase(TKvMemDatabase* Value) {
  TKvMemDataset::SetDatabase(Value);
  // Stored directly: no close and no change of LoadMode.
  if (Value && !Value->DatabasePath().empty() && !fileName_.empty()) fileName_ = ExtractFileName(fileName_);
}

void TKvMemTable::CancelUpdates() {
  TKvMemDataset::CancelUpdates();
  LeaveSourceUpdated();
}

void TKvMemTable::CommitUpdates() {
  TKvMemDataset::CommitUpdates();
  LeaveSourceUpdated();
}

void TKvMemTable::LeaveSourceUpdated() {
  if (loadMode_ == lmClone && cloneDS_ && Database()) Database()->DeleteUpdated(cloneDS_);
}

void TKvMemTable::Notification(TComponent* AComponent, TOperation Operation) {
  TKvMemDataset::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == cloneDS_) {
    if (Active()) {
      // The source is going: its clone is closed all the same.
      Quietly([&] { Close(); });
    }
    cloneDS_ = nullptr;
    loadMode_ = lmClear;
  }
}

}  // namespace kv
