// INTERIM: plain bodies of the key, range, search and filter members that
// the rest of the memory dataset calls, so that it builds and its tests run
// on their own. KvMemDatasetKeys.cpp replaces every function of this file
// (delete this file when adding it): it builds the key buffers in full,
// evaluates the filter text, searches by binary search where allowed, and
// gives Locate/Lookup/FindRecord their engine forms.
//
// What the callers rely on:
//   - FillVisibleList never sends events and never moves CurrentIndex;
//   - SortRecords, ApplyRange and CancelRange only fill the list (no browse
//     check, no events) while Opened is false (open and refresh);
//   - SetKeyFields(kiSearch, text) keeps the key fields that
//     InitKeyBuffer(kiSearch, names) set up.
#include <algorithm>
#include <cstring>

#include "memtable/KvMemDataset.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

// Reuses a buffer that is already allocated and only allocates a missing one. The search key gets
// no fields here, since its names arrive with each search through InitKeyBuffer.
void TKvMemDataset::AllocKeyBuffers() {
  for (TKvMemKeyBuffer& k : keyBuffers_) {
    if (k.Buffer == nullptr) k.Buffer = cursor_->AllocBuf();
    if (k.Index != kiSearch) InitKeyBuffer(k.Index);
  }
}

// Clearing currentKey_ at the end makes InternalFind return -1 until SetKeyFields chooses a key
// again.
void TKvMemDataset::FreeKeyBuffers() {
  for (TKvMemKeyBuffer& k : keyBuffers_) {
    if (k.Buffer) cursor_->ClearData(k.Buffer);
    k.Fields.clear();
    k.DataFields.clear();
    k.FieldCount = 0;
    k.Exclusive = false;
  }
  currentKey_ = nullptr;
}

// Rebuilds one key: its field lists come from the index names, the range names or, for a search,
// the FieldNames argument, which the other kinds ignore. Both range ends share the same names, so
// they compare the same fields.
void TKvMemDataset::InitKeyBuffer(TKeyIndex Index, std::string_view FieldNames) {
  TKvMemKeyBuffer& k = keyBuffers_[Index];
  if (cursor_ == nullptr || k.Buffer == nullptr) return;
  // The old key texts are released before the zeroing, which would wipe the pointers to them.
  cursor_->ClearBuf(k.Buffer);
  std::memset(k.Buffer, 0, static_cast<size_t>(cursor_->RecordSize()));
  std::string_view names = Index == kiIndex ? std::string_view(indexFieldNames_)
                           : Index == kiSearch ? FieldNames
                                               : std::string_view(rangeFieldNames_);
  k.Fields.clear();
  k.DataFields.clear();
  if (!names.empty()) {
    GetFieldList(k.DataFields, names);
    GetFldInfoList(cursor_->FieldInfos(), k.Fields, names);
    // Both lists must pair up one to one, because FieldCount is taken from DataFields while
    // comparisons walk Fields.
    if (k.Fields.size() != k.DataFields.size()) DatabaseError(_V_CALCORBLOB, this);
  }
  k.FieldCount = static_cast<int32_t>(k.DataFields.size());
  k.Exclusive = false;
}

// Fills the key from tab-separated text and counts the fields it reached. With key fields A;B;C
// and the values 5 and 7, FieldCount becomes 2 and C is left out of comparisons.
void TKvMemDataset::SetKeyFields(TKeyIndex Index, std::string_view TabText) {
  if (Index != kiSearch) InitKeyBuffer(Index);
  TKvMemKeyBuffer& k = keyBuffers_[Index];
  currentKey_ = &k;
  // The position counts from 1, so the text is used up once it exceeds the size.
  int32_t pos = 1, taken = 0;
  for (TKvMemField* f : k.Fields) {
    if (pos > static_cast<int32_t>(TabText.size())) break;
    std::string item = NextTabItem(TabText, pos);
    // An empty item leaves the zeroed slot as it is but still counts as a given field, so it is
    // compared as an empty value.
    if (!item.empty()) AssignBufFromStr(k.Buffer + f->Offset, item, *f);
    ++taken;
  }
  k.FieldCount = taken;
}

// An end with no given fields is open. With an exclusive start of 10, a record with 10 compares
// equal and is refused, while 11 passes.
bool TKvMemDataset::RecordInRange(const TKvMemRecord& Record) const {
  const TKvMemKeyBuffer& s = keyBuffers_[kiRangeStart];
  const TKvMemKeyBuffer& e = keyBuffers_[kiRangeEnd];
  if (s.FieldCount > 0) {
    int c = CompareRec(Record.Data, s.Buffer, s.Fields, s.FieldCount);
    if (c < 0 || (c == 0 && s.Exclusive)) return false;
  }
  if (e.FieldCount > 0) {
    int c = CompareRec(Record.Data, e.Buffer, e.Fields, e.FieldCount);
    if (c > 0 || (c == 0 && e.Exclusive)) return false;
  }
  return true;
}

// Callers must already have switched to the dsFilter state, as FillVisibleList and FindRecord do.
// The earlier filterRecord_ is put back even when the handler raises, so calls may nest.
bool TKvMemDataset::AcceptRecord(PKvMemRecord Record) {
  if (!OnFilterRecord()) return true;
  bool accept = true;
  PKvMemRecord save = filterRecord_;
  filterRecord_ = Record;
  try {
    OnFilterRecord()(this, accept);
  } catch (...) {
    filterRecord_ = save;
    throw;
  }
  filterRecord_ = save;
  return accept;
}

void TKvMemDataset::FillVisibleList() {
  visibleRecords_.clear();
  if (cursor_ == nullptr) return;
  TDataSetState save = SetTempState(dsFilter);
  try {
    for (int i = 0; i < cursor_->GetRecordCount(); ++i) {
      PKvMemRecord r = cursor_->GetData(i);
      // The handler comes last in this chain, so it sees just the records that passed the status
      // and range tests.
      if (r->Status == vusAbsent || r->Data == nullptr) continue;
      if (r->Status == vusDeleted && !showDeleted_) continue;
      if (rangeActive_ && !RecordInRange(*r)) continue;
      if (Filtered() && !AcceptRecord(r)) continue;
      visibleRecords_.push_back(r);
    }
  } catch (...) {
    RestoreState(save);
    throw;
  }
  RestoreState(save);
  const TKvMemKeyBuffer& index = keyBuffers_[kiIndex];
  // Without index fields the list keeps the cursor's record order.
  if (!index.Fields.empty()) {
    cursor_->SortFields() = index.Fields;
    cursor_->SetSortCaseInsensitive(sortOptions_.Contains(vsoCaseInsensitive));
    cursor_->SetSortDescending(sortOptions_.Contains(vsoDescendSort));
    cursor_->SortRecordList(visibleRecords_);
    cursor_->SortFields().clear();
    cursor_->SetSortCaseInsensitive(false);
    cursor_->SetSortDescending(false);
  }
  sorted_ = true;
}

void TKvMemDataset::SortRecords(bool GoFirst) {
  if (!opened_) {
    FillVisibleList();
    currentIndex_ = -1;
    return;
  }
  CheckBrowseMode();
  // The record is remembered by pointer, because its position in the list may change with the
  // refill.
  PKvMemRecord current = IsEmpty() ? nullptr : BufferRecord(ActiveBuffer());
  DisableControls();
  try {
    DoBeforeScroll();
    FillVisibleList();
    currentIndex_ = -1;
    CursorPosChanged();
    if (!GoFirst && current) currentIndex_ = IndexOfVisible(current);
    Resync({});
    DoAfterScroll();
  } catch (...) {
    // Balances DisableControls on the failing path too; otherwise the controls would stay off.
    EnableControls();
    throw;
  }
  EnableControls();
}

// Passing the same text twice, as the master link does, keeps the records whose range fields equal
// those values.
void TKvMemDataset::SetRange(std::string_view StartText, std::string_view EndText) {
  if (cursor_ == nullptr) return;
  SetKeyFields(kiRangeStart, StartText);
  SetKeyFields(kiRangeEnd, EndText);
  ApplyRange();
}

void TKvMemDataset::ApplyRange() {
  if (cursor_ == nullptr) DatabaseError(_V_DATASETCLOSED, this);
  // Must be set before the list is filled, since FillVisibleList tests it for each record.
  rangeActive_ = true;
  if (!opened_) {
    FillVisibleList();
    return;
  }
  CheckBrowseMode();
  SortRecords(true);
  First();
}

void TKvMemDataset::CancelRange() {
  if (cursor_ == nullptr) DatabaseError(_V_DATASETCLOSED, this);
  rangeActive_ = false;
  if (!opened_) {
    FillVisibleList();
    return;
  }
  CheckBrowseMode();
  // Brings the cursor to the active record first, so that the refill can stay on it.
  UpdateCursorPos();
  SortRecords(false);
}

std::string TKvMemDataset::GetTabValues(std::string_view FieldNames) {
  std::string out;
  for (TField* f : GetFieldList(FieldNames)) out += f->AsString() + Tabulator;
  return out;
}

bool TKvMemDataset::FastSeek(std::string_view FieldNames) const {
  std::string names = UpperCase(FieldNames), index = UpperCase(indexFieldNames_);
  // The names must be the leading part of the index: CITY fits CITY;NAME.
  if (names.empty() || index.compare(0, names.size(), names) != 0) return false;
  // The next character must end a name, or CITY would also fit an index on CITYCODE.
  if (index.size() > names.size() && index[names.size()] != ';') return false;
  return !sortOptions_.Contains(vsoCaseInsensitive) && sorted_;
}

// A linear scan that ignores its second argument and returns the first match at or after From, or
// -1.
int TKvMemDataset::InternalFind(int From, bool) {
  if (currentKey_ == nullptr) return -1;
  const TKvMemKeyBuffer& k = *currentKey_;
  const int count = std::min<int>(k.FieldCount, static_cast<int>(k.Fields.size()));
  for (int i = std::max(From, 0); i < static_cast<int>(visibleRecords_.size()); ++i)
    if (CompareRec(visibleRecords_[static_cast<size_t>(i)]->Data, k.Buffer, k.Fields, count) == 0) return i;
  return -1;
}

void TKvMemDataset::SetIndexFieldNames(const std::string& Value) {
  if (Value == indexFieldNames_) return;
  indexFieldNames_ = Value;
  if (Active()) {
    // The key must be rebuilt before sorting, because the sort takes its fields from this key and
    // not from the names.
    InitKeyBuffer(kiIndex);
    SortRecords(false);
  }
}

void TKvMemDataset::SetRangeFieldNames(const std::string& Value) {
  rangeFieldNames_ = Value;
  if (Active()) {
    InitKeyBuffer(kiRangeStart);
    InitKeyBuffer(kiRangeEnd);
  }
  // The range keys were just emptied, so an active master link has to supply its values again.
  CheckMasterRange();
}

void TKvMemDataset::SetSortOptions(TKvMemSortOptions Value) {
  sortOptions_ = Value;
  if (Active()) SortRecords(false);
}

void TKvMemDataset::SetFiltered(bool Value) {
  // The base call comes first because the refill reads Filtered().
  TDataSet::SetFiltered(Value);
  if (Active()) SortRecords(true);
}

void TKvMemDataset::SetFilterText(const std::string& Value) {
  TDataSet::SetFilterText(Value);
  if (Active() && Filtered()) SortRecords(true);
}

bool TKvMemDataset::Locate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  return TDataSet::Locate(KeyFields, KeyValues, Options);
}

Variant TKvMemDataset::Lookup(std::string_view KeyFields, const Variant& KeyValues, std::string_view ResultFields) {
  return TDataSet::Lookup(KeyFields, KeyValues, ResultFields);
}

bool TKvMemDataset::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  const int n = static_cast<int>(visibleRecords_.size());
  // Without a restart the search begins beside the current record: from index 4 it goes to 5
  // forwards or 3 backwards.
  int i = Restart ? (GoForward ? 0 : n - 1) : (GoForward ? currentIndex_ + 1 : currentIndex_ - 1);
  TDataSetState save = SetTempState(dsFilter);
  int found = -1;
  try {
    for (; i >= 0 && i < n && found < 0; i += GoForward ? 1 : -1)
      if (AcceptRecord(visibleRecords_[static_cast<size_t>(i)])) found = i;
  } catch (...) {
    RestoreState(save);
    throw;
  }
  RestoreState(save);
  // A failed search leaves the position alone and sends no scroll events.
  if (found < 0) return false;
  DoBeforeScroll();
  currentIndex_ = found;
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return true;
}

}  // namespace kv
