/*
 * Lets a client edit records held in memory and turns the pending edits into a change list for its
 * server. GetChanges walks the records, with KeyValues and getRecordChange building each entry,
 * and ApplyLocalUpdates commits the change log afterwards. AddBlankRow and BatchUpdate write
 * through a hidden clone of the table, then count those edits as the table's own with
 * AdoptChanges. CopyFromDataset also fills the table through a clone, but commits the rows so that
 * they start out unchanged.
 */
#include "memtable/KvMemDS.h"

#include <cstdint>
#include <vector>

#include "core/ChangeEntry.h"
#include "core/DatasetPacket.h"
#include "core/FieldValues.h"
#include "core/KvBase.h"
#include "core/VariantCodec.h"
#include "core/WireCodes.h"
#include "platform/db/FieldDefs.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

// --- TKvTable -----------------------------------------------------------------------

TKvTable::TKvTable(TComponent* AOwner) : TKvMemTable(AOwner) {}

TKvTable::~TKvTable() { hiddenClone_.reset(); }

std::string TKvTable::AAbout_Kavlon() const { return TKVBase::GetVersion(); }

// The table owns the clone, so the returned pointer is valid only until Clone(false) or the end of
// the table.
TKvMemTable* TKvTable::Clone(bool Open) {
  if (!Open) {
    hiddenClone_.reset();
    return nullptr;
  }
  if (!hiddenClone_) {
    auto clone = std::make_unique<TKvMemTable>(nullptr);
    clone->SetCloneDS(this);
    clone->DisableControls();
    clone->Open();
    // Stored only after Open succeeds: if opening throws, the new clone is freed and the next call
    // starts afresh.
    hiddenClone_ = std::move(clone);
  } else if (!hiddenClone_->Active()) {
    hiddenClone_->Open();
  }
  return hiddenClone_.get();
}

void TKvTable::AdoptChanges(int Count) {
  for (int i = 0; i < Count; ++i) IncChangeCount();
}

void TKvTable::AddBlankRow(int Count, bool Refresh) {
  addingBlankRows_ = true;
  TScopeExit done{[&] {
    Quietly([&] { Clone(false); });
    addingBlankRows_ = false;
  }};
  TKvMemTable* clone = Clone(true);
  for (int i = 0; i < Count; ++i) {
    clone->Append();
    clone->Post();
    // Posted through the clone, the row is this table's change.
    AdoptChanges(1);
  }
  if (Refresh) this->Refresh();
}

// The tag is kept in the record's data pointer itself, which is not an address to follow. Going
// through intptr_t keeps the sign, so -1 is stored and read back as -1.
int32_t TKvTable::GetRecordTag() const { return static_cast<int32_t>(reinterpret_cast<intptr_t>(GetRecordData())); }

void TKvTable::SetRecordTag(int32_t Value) { SetRecordData(reinterpret_cast<void*>(static_cast<intptr_t>(Value))); }

bool TKvTable::GetBlank() const {
  if (!Active() || IsEmpty()) return false;
  return UpdateStatus() == usInserted && GetRecordTag() == 0;
}

void TKvTable::DisableEvent() {
  if (eventsOff_++ == 0) {
    // Only the step from 0 to 1 saves the handlers; a nested save would overwrite the set that the
    // outermost EnableEvent has to put back.
    SetEventsEnabled(false);
    savedEvents_ = DisableEvents(this);
  }
  DisableControls();
}

void TKvTable::EnableEvent() {
  if (eventsOff_ == 0) return;
  EnableControls();
  if (--eventsOff_ == 0) {
    EnableEvents(this, std::move(savedEvents_));
    SetEventsEnabled(true);
  }
}

void TKvTable::DoAfterPost() {
  TKvMemTable::DoAfterPost();
  // A blank row that was filled in stops being blank.
  if (!addingBlankRows_ && UpdateStatus() == usInserted && GetRecordTag() == 0) SetRecordTag(1);
}

void TKvTable::MasterChanged(TObject* Sender) {
  if (!Active()) return;
  if (!detailFromServer_) {
    TKvMemTable::MasterChanged(Sender);
    return;
  }
  CheckBrowseMode();
  // A fetch that sets off another master change must not start a second fetch inside the first.
  // The scope exit clears the flag even when the fetch throws.
  if (inDetailFetch_) return;
  inDetailFetch_ = true;
  TScopeExit done{[&] { inDetailFetch_ = false; }};
  SetDetailFromServer(MasterLink()->DataSet(), MasterLink()->FieldNames());
}

void TKvTable::SetDetailFromServer(TDataSet*, const std::string&) {}

// --- TKvCustomMemtable ---------------------------------------------------------------

TKvCustomMemtable::TKvCustomMemtable(TComponent* AOwner)
    : TKvTable(AOwner), readOnlyFields_(std::make_unique<TStringList>()) {}

TKvCustomMemtable::~TKvCustomMemtable() = default;

void TKvCustomMemtable::CancelUpdates() { TKvTable::CancelUpdates(); }

void TKvCustomMemtable::ApplyLocalUpdates() {
  // The save comes first: if it throws, the commit is not reached and the changes stay pending.
  TKvTable::ApplyLocalUpdates();
  CommitUpdates();
}

void TKvCustomMemtable::DoBeforeOpen() {
  TKvTable::DoBeforeOpen();
  // A table designed with persistent fields is built from them.
  if (FieldDefs()->Count() > 0) return;
  for (TField* f : Fields()->List())
    if (f->FieldKind() == fkData) FieldDefs()->Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
}

void TKvCustomMemtable::InternalRefresh() {
  // No reload: the records are the server's, held only here.
  PKvMemRecord current = IsEmpty() ? nullptr : BufferRecord(ActiveBuffer());
  opened_ = false;
  try {
    showDeleted_ = false;
    FillRefreshedView();
  } catch (...) {
    opened_ = true;
    throw;
  }
  opened_ = true;
  // The record was remembered by address because its index can shift while the visible list is
  // refilled. An empty table gets -1.
  currentIndex_ = current ? IndexOfVisible(current) : -1;
  CursorPosChanged();
}

Variant TKvCustomMemtable::KeyValues(const std::vector<TField*>& Keys, bool Old) const {
  Variant v = VarArrayCreate(0, static_cast<int32_t>(Keys.size()) - 1, varVariant);
  for (size_t i = 0; i < Keys.size(); ++i)
    v.PutElement(static_cast<int32_t>(i), Old ? Keys[i]->OldValue() : Keys[i]->Value());
  return v;
}

void TKvCustomMemtable::KeyValueToVariant(Variant& V) {
  // The server still knows an edited record by its old key: if the key goes from 5 to 7 here, 5 is
  // the value that finds it there.
  const bool old = State() == dsEdit || UpdateStatus() == usModified;
  V = KeyValues(GetFieldList(keyField_), old);
}

void TKvCustomMemtable::getRecordChange(TDataSet* Table, const Variant& Keys, Variant& Change, TUpdateStatus Status) {
  Change = Variant::Null();
  if (Status == usDeleted) {
    Change = MakeChangeEntry(kChangeDeleted, Keys, {});
    return;
  }
  if (Status != usModified && Status != usInserted) return;
  std::vector<TField*> fields;
  for (TField* f : Table->Fields()->List()) {
    if (IsReadOnlyField(f->FieldName())) continue;
    if (Status == usModified && !(Table == this ? FieldChanged(f) : !(f->Value() == f->OldValue()))) continue;
    fields.push_back(f);
  }
  Change = MakeChangeEntry(Status == usModified ? kChangeModified : kChangeInserted, Keys, fields);
}

bool TKvCustomMemtable::GetChanges(TmList& List) {
  List.StartAdd();
  const int recNo = RecNo();
  const bool showDeleted = showDeleted_;
  const bool rangeActive = rangeActive_;
  std::unique_ptr<TDatasetEvents> events = DisableEvents(this);
  DisableControls();
  // Runs on return and on an exception alike. The flags go back before the visible list is
  // reloaded, then the position, and only then controls and handlers, so that they miss the moves
  // in between.
  TScopeExit restore{[&] {
    showDeleted_ = showDeleted;
    rangeActive_ = rangeActive;
    Quietly([&] { ReloadVisible(); });
    Quietly([&] {
      if (recNo > 0) SetRecNo(recNo);
    });
    Quietly([&] { EnableControls(); });
    Quietly([&] { EnableEvents(this, std::move(events)); });
    List.EndAdd();
  }};
  const std::vector<TField*> keys = GetFieldList(keyField_);
  CheckBrowseMode();
  // Every changed record is sent, deleted ones and those that the filter or
  // a range hides included: the commit after a successful post commits the
  // whole cursor.
  showDeleted_ = true;
  rangeActive_ = false;
  FillVisibleList(false);
  currentIndex_ = -1;
  CursorPosChanged();
  Resync({});
  int32_t item = 0;
  for (First(); !Eof(); Next()) {
    TUpdateStatus status = UpdateStatus();
    // The handler may rewrite the status, so the skip test, the choice of old or current keys and
    // the kind of entry below all follow its answer.
    if (OnUpdateServer) OnUpdateServer(this, status);
    if (status == usUnmodified) continue;
    Variant change;
    getRecordChange(this, KeyValues(keys, status != usInserted), change, status);
    if (change.IsNull()) continue;
    // The number advances only on a write: if the second of three records is skipped, the other
    // two are named "0" and "1".
    List.WriteArray(std::to_string(item++), change);
  }
  return true;
}

void TKvCustomMemtable::CopyFromDataset(TDataSet* Source) {
  Close();
  FieldDefs()->Assign(Source->FieldDefs());
  Open();
  TMemTbl clone(nullptr);
  clone.SetCloneDS(this);
  clone.Open();
  Source->DisableControls();
  TScopeExit restore{[&] {
    Quietly([&] { Source->EnableControls(); });
    Quietly([&] { clone.Close(); });
  }};
  for (Source->First(); !Source->Eof(); Source->Next()) {
    clone.Append();
    for (TField* from : Source->Fields()->List()) {
      TField* to = clone.FindField(from->FieldName());
      if (to == nullptr) continue;
      if (from->IsBlob()) VarAsField(FieldAsVar(from), to);
      else to->SetValue(from->Value());
    }
    clone.Post();
  }
  clone.ApplyLocalUpdates();
  First();
}

// --- TMemTbl ------------------------------------------------------------------------

void TMemTbl::BatchUpdate(const std::string& FieldNames, const Variant& Values) {
  TKvMemTable* clone = Clone(true);
  TScopeExit done{[&] { Quietly([&] { Clone(false); }); }};
  const std::vector<TField*> fields = clone->GetFieldList(FieldNames);
  // The array may start at any lower bound, but it needs an element for each field.
  const int32_t low = Values.LowBound();
  for (clone->First(); !clone->Eof(); clone->Next()) {
    size_t i = 0;
    while (i < fields.size() && fields[i]->Value() == Values.GetElement(low + static_cast<int32_t>(i))) ++i;
    // With values 1, 2 a record holding 1, 5 stops the match at i = 1, so both fields are written.
    // A record holding 1, 2 reaches i = 2 and is left alone, which keeps it out of the changes.
    if (i == fields.size()) continue;
    clone->Edit();
    for (size_t k = 0; k < fields.size(); ++k) fields[k]->SetValue(Values.GetElement(low + static_cast<int32_t>(k)));
    clone->Post();
    // The edit went in through the clone; it is this table's change.
    AdoptChanges(1);
  }
}

}  // namespace kv
