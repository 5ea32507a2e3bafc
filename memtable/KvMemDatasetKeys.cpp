// The memory dataset's keys, visible list, key searches, ranges,
// Locate/Lookup, filters, FindFirst/FindNext and the record-set helpers.
//
// A search value that does not convert to its key field (a text that is no
// number for an integer field, a number outside the field's range, a text
// longer than the field) makes the key match no record: the key remembers
// the first such field (NoMatchField) instead of storing the empty value,
// which would otherwise find the records whose field is empty.
#include <algorithm>
#include <cstring>

#include "memtable/KvMemCodec.h"
#include "memtable/KvMemCompare.h"
#include "memtable/KvMemConst.h"
#include "memtable/KvMemDataset.h"
#include "memtable/KvMemFilter.h"
#include "memtable/KvMemLex.h"
#include "memtable/KvMemSlots.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// The key matches no record: one of its compared values did not convert,
// and the application has not given that field a value since (EditKey,
// EditRangeStart and EditRangeEnd keep the key for it to change; the
// dataset's SetFieldData clears the mark).
bool KeyMatchesNothing(const TKvMemKeyBuffer& Key) {
  // The mark counts only inside the compared part of the key. If the second field (index 1) failed
  // to convert and FieldCount is lowered to 1, the key can match again on its first field.
  return Key.NoMatchField >= 0 && Key.NoMatchField < Key.FieldCount && Key.Buffer;
}

// The elements of a Variant key: those of an array, or the value alone.
std::vector<Variant> KeyValueList(const Variant& Values) {
  std::vector<Variant> list;
  // A byte array is one binary value, not a list of key values. An empty array gives an empty
  // list, so callers must not assume an element 0 for arrays.
  if (Values.IsArray() && !Values.IsByteArray()) {
    for (int32_t i = Values.LowBound(); i <= Values.HighBound(); ++i) list.push_back(Values.GetElement(i));
  } else {
    list.push_back(Values);
  }
  return list;
}

// Decides in InternalLocate whether a field is compared as text, where case and partial matching
// apply, or by converted value.
bool IsTextFieldType(TKvMemFieldType t) {
  return t == vftSmallStr || t == vftString || t == vftMemo || t == vftFmtMemo;
}

// A numeric slot as a float.
double SlotFloat(const void* slot, const TKvMemField& f) {
  // Types without a numeric slot give 0. A 64-bit integer beyond 2^53 may lose its last digits in
  // the conversion to double.
  switch (f.FieldType) {
    case vftSmallInt: return SlotGet<int16_t>(slot);
    case vftInteger:
    case vftAutoInc: return SlotGet<int32_t>(slot);
    case vftLargeInt: return static_cast<double>(SlotGet<int64_t>(slot));
    case vftDouble:
    case vftCurrency: return SlotGet<double>(slot);
    default: return 0;
  }
}

}  // namespace

// --- key buffers ------------------------------------------------------------------

void TKvMemDataset::AllocKeyBuffers() {
  // Frees earlier buffers first, because resetting the entries below would otherwise lose the only
  // pointers to them.
  FreeKeyBuffers();
  for (int i = 0; i < KeyIndexCount; ++i) {
    TKvMemKeyBuffer& k = keyBuffers_[static_cast<size_t>(i)];
    k = TKvMemKeyBuffer{};
    k.Index = static_cast<TKeyIndex>(i);
    k.Buffer = cursor_->AllocBuf();
  }
  // Initialised after the loop, when each key has its buffer and its Index. The search key gets no
  // names here, so it has no fields until a search names some.
  InitKeyBuffer(kiIndex);
  InitKeyBuffer(kiRangeStart);
  InitKeyBuffer(kiRangeEnd);
  InitKeyBuffer(kiSearch);
}

// Run this while cursor_ is still set: the texts inside a key can be freed only by the cursor's
// field layout. The reset entries also lose their Index, which AllocKeyBuffers assigns again.
void TKvMemDataset::FreeKeyBuffers() {
  for (TKvMemKeyBuffer& k : keyBuffers_) {
    if (k.Buffer) {
      if (cursor_) {
        cursor_->ClearData(k.Buffer);
      } else {
        FreeRecBuf(k.Buffer, {});  // no layout left to free texts by
      }
    }
    k = TKvMemKeyBuffer{};
  }
  currentKey_ = nullptr;
}

namespace {

// Frees the key's texts and empties its values; the field lists stay.
void ClearKeyValues(TKvMemKeyBuffer& Key, const TKvMemCursor& Cursor) {
  if (!Key.Buffer) return;
  // ClearBuf has to run before the zeroing, since it needs the text pointers that memset wipes.
  Cursor.ClearBuf(Key.Buffer);
  std::memset(Key.Buffer, 0, static_cast<size_t>(Cursor.RecordSize()));
  Key.NoMatchField = -1;
}

}  // namespace

// Gives the key its fields and empties its values. FieldNames matters for kiSearch alone; the
// index and range keys take their names from the dataset's settings. A failure leaves the key
// without fields before it raises, so callers that keep the old names must call this again with
// them.
void TKvMemDataset::InitKeyBuffer(TKeyIndex Index, std::string_view FieldNames) {
  TKvMemKeyBuffer& k = keyBuffers_[static_cast<size_t>(Index)];
  std::string names;
  switch (Index) {
    case kiIndex: names = indexFieldNames_; break;
    case kiRangeStart:
    case kiRangeEnd: names = rangeFieldNames_; break;
    case kiSearch: names = std::string(FieldNames); break;
  }
  if (cursor_) {
    ClearKeyValues(k, *cursor_);
    k.Fields.clear();
    k.DataFields.clear();
    // Blank names are a valid setting and mean a key without fields.
    if (!TrimView(names).empty()) {
      GetFieldList(k.DataFields, names);
      GetFldInfoList(cursor_->FieldInfos(), k.Fields, names);
      // Fields and DataFields are read with the same index, so a name that yields an entry in one
      // list alone cannot be used in a key.
      if (k.Fields.size() != k.DataFields.size()) {
        k.Fields.clear();
        k.DataFields.clear();
        k.FieldCount = 0;
        DatabaseError(_V_CALCORBLOB, this);
      }
      // A right-aligned short text key compares as a number written in digits.
      for (size_t i = 0; i < k.Fields.size(); ++i)
        k.Fields[i]->Numeric = static_cast<uint8_t>(k.DataFields[i]->Alignment());
    }
  }
  // All fields take part until SetKeyFields or SetKeyFieldCount lowers the number.
  k.FieldCount = static_cast<int32_t>(k.DataFields.size());
  k.Exclusive = false;
  k.NoMatchField = -1;
}

// Stores typed values into a key whose fields InitKeyBuffer has set up. Values past the last field
// are ignored, and fewer values shorten the comparison: with CITY;NAME and one value, only CITY is
// compared.
void TKvMemDataset::SetKeyFields(TKeyIndex Index, std::span<const TVarRec> Values) {
  TKvMemKeyBuffer& k = keyBuffers_[static_cast<size_t>(Index)];
  currentKey_ = &k;
  if (!cursor_ || !k.Buffer) return;
  ClearKeyValues(k, *cursor_);
  k.Exclusive = false;
  const size_t n = std::min(Values.size(), k.Fields.size());
  for (size_t i = 0; i < n; ++i) {
    const TKvMemField& f = *k.Fields[i];
    // A failed conversion does not stop the loop. Later values are still stored, and the mark
    // keeps pointing at the first field that failed.
    if (!AssignBufFromVar(k.Buffer + f.Offset, Values[i], f) && k.NoMatchField < 0)
      k.NoMatchField = static_cast<int32_t>(i);
  }
  k.FieldCount = static_cast<int32_t>(n);
}

// Does the same for tab-separated text, in the form GetTabValues writes. For three fields, the
// items Rome, nothing and 7 give FieldCount 3 with the second slot left empty.
void TKvMemDataset::SetKeyFields(TKeyIndex Index, std::string_view TabText) {
  TKvMemKeyBuffer& k = keyBuffers_[static_cast<size_t>(Index)];
  currentKey_ = &k;
  if (!cursor_ || !k.Buffer) return;
  ClearKeyValues(k, *cursor_);
  k.Exclusive = false;
  // Each item ends at a tab or at the end of the text; a closing tab adds no item.
  size_t taken = 0, pos = 0;
  while (taken < k.Fields.size() && pos < TabText.size()) {
    size_t end = TabText.find(Tabulator, pos);
    if (end == std::string_view::npos) end = TabText.size();
    const std::string_view item = TabText.substr(pos, end - pos);
    const TKvMemField& f = *k.Fields[taken];
    // An empty item is a real empty value to compare with, not a failed conversion, so it sets no
    // mark.
    if (!item.empty() && !AssignBufFromVariant(k.Buffer + f.Offset, Variant(std::string(item)), f) &&
        k.NoMatchField < 0)
      k.NoMatchField = static_cast<int32_t>(taken);
    ++taken;
    // After the last item this lies past the end of the text and ends the loop. After a closing
    // tab it equals the size, which ends it as well.
    pos = end + 1;
  }
  k.FieldCount = static_cast<int32_t>(std::min(taken, k.Fields.size()));
}

// --- index and range settings ----------------------------------------------------------

void TKvMemDataset::SetIndexFieldNames(const std::string& Value) {
  // The same names return at once, without a new sort or scroll events.
  if (Value == indexFieldNames_) return;
  std::string old = std::move(indexFieldNames_);
  indexFieldNames_ = Value;
  if (Active()) {
    try {
      InitKeyBuffer(kiIndex);
    } catch (...) {
      indexFieldNames_ = std::move(old);  // names that make no key leave the index as it was
      InitKeyBuffer(kiIndex);
      throw;
    }
    // Passing false keeps the active record current in the new order.
    SortRecords(false);
  }
}

void TKvMemDataset::SetSortOptions(TKvMemSortOptions Value) {
  sortOptions_ = Value;
  // The key fields do not depend on the options, so a new sort is enough.
  if (Active()) SortRecords(false);
}

// Both range keys are rebuilt together, and put back together on failure, because the two ends
// must always hold the same fields.
void TKvMemDataset::SetRangeFieldNames(const std::string& Value) {
  std::string old = std::move(rangeFieldNames_);
  rangeFieldNames_ = Value;
  if (Active()) {
    try {
      InitKeyBuffer(kiRangeStart);
      InitKeyBuffer(kiRangeEnd);
    } catch (...) {
      rangeFieldNames_ = std::move(old);
      InitKeyBuffer(kiRangeStart);
      InitKeyBuffer(kiRangeEnd);
      throw;
    }
  }
  // Rebuilding emptied the range values, so an active master link fills them in again for the new
  // fields.
  CheckMasterRange();
}

TField* TKvMemDataset::GetIndexField(int Index) const {
  // The field count is 0 while the dataset is closed, so any index raises then.
  if (Index < 0 || Index >= GetIndexFieldCount()) DatabaseError(_V_INDEXOUTOFRANGE, this);
  return keyBuffers_[kiIndex].DataFields[static_cast<size_t>(Index)];
}

void TKvMemDataset::SetIndexField(int Index, TField* Value) {
  // GetIndexField raises for a bad index before anything is written. A null Value clears the field
  // instead of being ignored.
  TField* f = GetIndexField(Index);
  if (Value) f->SetValue(Value->Value());
  else f->Clear();
}

int TKvMemDataset::GetIndexFieldCount() const {
  // Counts the fields of the index itself, not the key's FieldCount, which shrinks when fewer
  // values are given.
  return Active() ? static_cast<int>(keyBuffers_[kiIndex].DataFields.size()) : 0;
}

int TKvMemDataset::GetRangeFieldCount() const {
  // The start key speaks for both ends, since they are built from the same names.
  return Active() ? static_cast<int>(keyBuffers_[kiRangeStart].DataFields.size()) : 0;
}

// --- the visible list -------------------------------------------------------------------

void TKvMemDataset::FillVisibleList() { FillVisibleList(Filtered()); }

// UseFilter is separate from the Filtered property so that SetFiltered and SetFilterText can try
// the new list before the property changes. Records pass the status, range, condition and handler
// tests in that order, then the list is sorted and swapped in.
void TKvMemDataset::FillVisibleList(bool UseFilter) {
  if (!cursor_) {
    visibleRecords_.clear();
    return;
  }
  // Built aside: a filter that raises leaves the list as it was.
  std::vector<PKvMemRecord> list;
  // The conditions are bound once per pass; binding raises for unknown fields.
  std::unique_ptr<TKvMemFilter> conditions;
  if (UseFilter && filter_) conditions = std::make_unique<TKvMemFilter>(*filter_, *cursor_, this);
  const bool byEvent = UseFilter && static_cast<bool>(OnFilterRecord());
  const bool caseInsensitive = FilterOptions().Contains(foCaseInsensitive);
  // The state changes only after the conditions are bound, so a binding error needs no restoring.
  const TDataSetState save = SetTempState(dsFilter);
  try {
    const int n = cursor_->GetRecordCount();
    list.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const PKvMemRecord r = cursor_->GetData(i);
      if (r->Status == vusAbsent || !r->Data) continue;
      // Deleted records stay in the cursor until the updates are settled, and are listed only on
      // request.
      if (r->Status == vusDeleted && !showDeleted_) continue;
      if (rangeActive_ && !RecordInRange(*r)) continue;
      if (conditions && !conditions->Match(*r, caseInsensitive)) continue;
      if (byEvent) {
        // Field reads in the handler take their values from filterRecord_ while the state is
        // dsFilter, so it must be set before the call and cleared after it.
        filterRecord_ = r;
        bool accept = true;
        OnFilterRecord()(this, accept);
        filterRecord_ = nullptr;
        if (!accept) continue;
      }
      list.push_back(r);
    }
  } catch (...) {
    filterRecord_ = nullptr;
    RestoreState(save);
    throw;
  }
  // The normal state returns before sorting, which compares record data directly and needs no
  // field access.
  RestoreState(save);

  const TKvMemKeyBuffer& index = keyBuffers_[kiIndex];
  // Without index fields the records stay in the cursor's order.
  if (!index.Fields.empty()) {
    // The cursor's sort settings serve this sort only.
    TKvMemFieldList saveFields = cursor_->SortFields();
    const bool saveCase = cursor_->SortCaseInsensitive(), saveDesc = cursor_->SortDescending();
    cursor_->SortFields() = index.Fields;
    cursor_->SetSortCaseInsensitive(sortOptions_.Contains(vsoCaseInsensitive));
    cursor_->SetSortDescending(sortOptions_.Contains(vsoDescendSort));
    cursor_->SortRecordList(list);
    cursor_->SortFields() = std::move(saveFields);
    cursor_->SetSortCaseInsensitive(saveCase);
    cursor_->SetSortDescending(saveDesc);
  }
  // Handlers that ran above still saw the old list; this is the one point where the new one takes
  // effect.
  visibleRecords_ = std::move(list);
  sorted_ = true;
}

void TKvMemDataset::SortRecords(bool GoFirst) {
  // During an open or a refresh only the list and the index are set, with no events, no browse
  // check and no Resync.
  const bool opened = opened_ && Active();
  PKvMemRecord remembered = nullptr;
  if (opened) {
    CheckBrowseMode();
    // Kept as a record pointer, because the position in the list is about to lose its meaning.
    if (!IsEmpty()) remembered = BufferRecord(ActiveBuffer());
    DisableControls();
  }
  try {
    if (opened) DoBeforeScroll();
    FillVisibleList();
    currentIndex_ = -1;
    if (opened) {
      CursorPosChanged();
      // A record that the new list no longer shows gives a negative index, which then becomes -1,
      // the place before the first record.
      if (!GoFirst && remembered) currentIndex_ = IndexOfVisible(remembered);
      if (currentIndex_ < 0) currentIndex_ = -1;
      Resync({});
      DoAfterScroll();
    }
  } catch (...) {
    // The controls were switched off only for an opened dataset, so they are switched on again
    // under the same condition.
    if (opened) EnableControls();
    throw;
  }
  if (opened) EnableControls();
}

// Each end compares just its FieldCount leading fields. With CITY;NAME and Rome as the only value
// at both ends, every record for Rome is in range whatever its name.
bool TKvMemDataset::RecordInRange(const TKvMemRecord& Record) const {
  if (!Record.Data) return false;
  const TKvMemKeyBuffer& s = keyBuffers_[kiRangeStart];
  const TKvMemKeyBuffer& e = keyBuffers_[kiRangeEnd];
  // This has to come before the comparisons: the slot of a value that did not convert holds the
  // empty value and would compare as one.
  if (KeyMatchesNothing(s) || KeyMatchesNothing(e)) return false;  // an empty range
  if (s.Buffer) {
    const int c = cursor_->CompareKeys(Record.Data, s.Buffer, s.Fields, s.FieldCount);
    // An equal key is outside only when this end is exclusive: for a start of 10, a record with 10
    // passes normally and is refused with Exclusive set.
    if (c < 0 || (c == 0 && s.Exclusive)) return false;
  }
  if (e.Buffer) {
    const int c = cursor_->CompareKeys(Record.Data, e.Buffer, e.Fields, e.FieldCount);
    if (c > 0 || (c == 0 && e.Exclusive)) return false;
  }
  return true;
}

// Tests one record against the filter text and the handler, whether or not Filtered is on. It
// binds the conditions on each call, so loops over many records bind them once themselves instead.
// Afterwards filterRecord_ is null, not its earlier value.
bool TKvMemDataset::AcceptRecord(PKvMemRecord Record) {
  if (!Record || !Record->Data || !cursor_) return false;
  if (filter_) {
    const TKvMemFilter conditions(*filter_, *cursor_, this);
    if (!conditions.Match(*Record, FilterOptions().Contains(foCaseInsensitive))) return false;
  }
  if (OnFilterRecord()) {
    const TDataSetState save = SetTempState(dsFilter);
    filterRecord_ = Record;
    bool accept = true;
    try {
      OnFilterRecord()(this, accept);
    } catch (...) {
      filterRecord_ = nullptr;
      RestoreState(save);
      throw;
    }
    filterRecord_ = nullptr;
    RestoreState(save);
    if (!accept) return false;
  }
  return true;
}

// --- set-key state ------------------------------------------------------------------------

void TKvMemDataset::EnterKeyState(TKeyIndex Index, bool Clear) {
  CheckBrowseMode();
  // Clearing also removes the old Exclusive flag and any mark of a failed value. Without it the
  // key keeps its earlier values, count and mark.
  if (Clear) InitKeyBuffer(Index);
  currentKey_ = &keyBuffers_[Index];
  // The state changes before the event, so that whoever reacts to it already reads the fields in
  // the set-key state.
  SetState(dsSetKey);
  DataEvent(deDataSetChange, 0);
}

// The Set calls start from an empty key, and the Edit calls go on with the values given before.
void TKvMemDataset::SetKey() { EnterKeyState(kiIndex, true); }
void TKvMemDataset::EditKey() { EnterKeyState(kiIndex, false); }
void TKvMemDataset::SetRangeStart() { EnterKeyState(kiRangeStart, true); }
void TKvMemDataset::EditRangeStart() { EnterKeyState(kiRangeStart, false); }
void TKvMemDataset::SetRangeEnd() { EnterKeyState(kiRangeEnd, true); }
void TKvMemDataset::EditRangeEnd() { EnterKeyState(kiRangeEnd, false); }

// The three key properties below and this one work on currentKey_, which EnterKeyState chose, so
// they raise outside the set-key state.
bool TKvMemDataset::GetKeyExclusive() const {
  if (State() != dsSetKey || !currentKey_) DatabaseError(_V_NOTSETKEYSTATE, this);
  return currentKey_->Exclusive;
}

// The flag affects ranges alone; the key searches do not read it. Set it after the key is entered,
// because SetKeyFields and InitKeyBuffer switch it off.
void TKvMemDataset::SetKeyExclusive(bool Value) {
  if (State() != dsSetKey || !currentKey_) DatabaseError(_V_NOTSETKEYSTATE, this);
  currentKey_->Exclusive = Value;
}

int TKvMemDataset::GetKeyFieldCount() const {
  if (State() != dsSetKey || !currentKey_) DatabaseError(_V_NOTSETKEYSTATE, this);
  return currentKey_->FieldCount;
}

// Lowering the count widens the match: 1 on a CITY;NAME key compares the city alone. A value of 5
// on that key is cut to 2, and a negative one to 0.
void TKvMemDataset::SetKeyFieldCount(int Value) {
  if (State() != dsSetKey || !currentKey_) DatabaseError(_V_NOTSETKEYSTATE, this);
  // Never more fields than the key has, so comparisons stay inside its list.
  currentKey_->FieldCount = std::clamp(Value, 0, static_cast<int>(currentKey_->Fields.size()));
}

// --- key searches ----------------------------------------------------------------------------

bool TKvMemDataset::FastSeek(std::string_view FieldNames) const {
  // Binary search needs a list in the order of the key comparison, so a case-insensitive or
  // unsorted list goes to the linear scan.
  if (sortOptions_.Contains(vsoCaseInsensitive) || !sorted_) return false;
  const std::string names = UpperCase(FieldNames);
  const std::string index = UpperCase(indexFieldNames_);
  // The searched names must open the index in the same order. CITY fits an index on CITY;NAME, but
  // NAME does not, because equal names are not next to each other there.
  if (index.compare(0, names.size(), names) != 0) return false;
  return index.size() == names.size() || index[names.size()] == ';';
}

// Returns the first match at or after From, or -1, using the key in currentKey_. Fast may be true
// only when FastSeek accepted the key's fields, since the binary search gives no correct answer on
// a list in another order.
int TKvMemDataset::InternalFind(int From, bool Fast) {
  const TKvMemKeyBuffer* k = currentKey_;
  if (!k || !k->Buffer || KeyMatchesNothing(*k)) return -1;
  const int n = static_cast<int>(visibleRecords_.size());
  From = std::max(From, 0);
  if (!Fast) {
    for (int i = From; i < n; ++i) {
      const TKvMemRecord* r = visibleRecords_[static_cast<size_t>(i)];
      if (r->Data && cursor_->CompareKeys(r->Data, k->Buffer, k->Fields, k->FieldCount) == 0) return i;
    }
    return -1;
  }
  const bool descending = sortOptions_.Contains(vsoDescendSort);
  int low = From, high = n - 1, result = -1;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const TKvMemRecord* r = visibleRecords_[static_cast<size_t>(mid)];
    // A record without data counts as lying before the key.
    const int c = r->Data ? cursor_->CompareKeys(r->Data, k->Buffer, k->Fields, k->FieldCount) : -1;
    // In a descending list the larger records come first, so the direction of the test turns
    // round.
    if (descending ? c > 0 : c < 0) {
      low = mid + 1;
    } else {
      // A match does not end the search, because an equal record may stand further left. For key 5
      // in 3, 5, 5, 8 the middle hits index 1, the left half holds only 3, and 1 is returned.
      if (c == 0) result = mid;
      high = mid - 1;
    }
  }
  return result;
}

// Finds the first record that does not sort before the key. The list is rebuilt first unless
// FastSeek accepts the index.
int TKvMemDataset::InternalFindNearest(int From) {
  if (!FastSeek(indexFieldNames_)) {
    // The refill can move records, so the current one is held by pointer and looked up again
    // afterwards.
    const PKvMemRecord current = currentIndex_ >= 0 && currentIndex_ < static_cast<int>(visibleRecords_.size())
                                     ? visibleRecords_[static_cast<size_t>(currentIndex_)]
                                     : nullptr;
    FillVisibleList();
    currentIndex_ = current ? IndexOfVisible(current) : -1;
  }
  const TKvMemKeyBuffer* k = currentKey_;
  if (!k || !k->Buffer || KeyMatchesNothing(*k)) return -1;
  const bool descending = sortOptions_.Contains(vsoDescendSort);
  int low = std::max(From, 0), high = static_cast<int>(visibleRecords_.size()) - 1, result = -1;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const TKvMemRecord* r = visibleRecords_[static_cast<size_t>(mid)];
    const int c = r->Data ? cursor_->CompareKeys(r->Data, k->Buffer, k->Fields, k->FieldCount) : -1;
    if (descending ? c > 0 : c < 0) {
      low = mid + 1;
    } else {
      // Each record not before the key is a candidate, equal or not. For key 6 in 3, 5, 8 the
      // result is the 8; in 8, 5, 3 descending it is the 5; key 9 in the first list gives -1.
      result = mid;
      high = mid - 1;
    }
  }
  return result;
}

bool TKvMemDataset::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  // A range call or a search may have left another key current, so the index key is chosen again.
  // Its values are those from FindKey or the set-key state, which CheckBrowseMode leaves in place.
  currentKey_ = &keyBuffers_[kiIndex];
  const int i = InternalFind(0, FastSeek(indexFieldNames_));
  // The position is unchanged on failure, although the before-scroll event has already been sent.
  if (i < 0) return false;
  currentIndex_ = i;
  Resync({rmCenter});
  DoAfterScroll();
  return true;
}

void TKvMemDataset::GotoNearest() {
  CheckBrowseMode();
  CursorPosChanged();
  currentKey_ = &keyBuffers_[kiIndex];
  const int i = InternalFindNearest(0);
  // When every record sorts before the key, the current record stays.
  if (i < 0) return;
  currentIndex_ = i;
  Resync({rmCenter});
  DoAfterScroll();
}

bool TKvMemDataset::FindKey(std::span<const TVarRec> KeyValues) {
  CheckBrowseMode();
  // Starts from empty values and the full field list; SetKeyFields then narrows the count to the
  // values given.
  InitKeyBuffer(kiIndex);
  SetKeyFields(kiIndex, KeyValues);
  return GotoKey();
}

void TKvMemDataset::FindNearest(std::span<const TVarRec> KeyValues) {
  CheckBrowseMode();
  InitKeyBuffer(kiIndex);
  SetKeyFields(kiIndex, KeyValues);
  GotoNearest();
}

namespace {

// The position after the active record: where a search that does not start
// from the beginning starts.
int SearchStart(bool FromStart, int RecNo) { return FromStart ? 0 : std::max(RecNo, 0); }

}  // namespace

// The common body of Find and FindTab. SetValues is called back only after the search key has its
// fields, because SetKeyFields stores values by those fields.
bool TKvMemDataset::FindBy(std::string_view FieldNames, bool FromStart, const std::function<void()>& SetValues) {
  CheckBrowseMode();
  DoBeforeScroll();
  // RecNo counts from 1 and the list from 0, so the number of the active record is the index of
  // the one after it: at record 3 the search starts at index 3. It is read before
  // CursorPosChanged.
  const int from = SearchStart(FromStart, GetRecNo());
  CursorPosChanged();
  InitKeyBuffer(kiSearch, FieldNames);
  SetValues();
  // Giving fewer values than names keeps the binary search valid, since the compared fields are
  // still a leading part of the index.
  const int i = InternalFind(from, FastSeek(FieldNames));
  if (i < 0) return false;
  currentIndex_ = i;
  Resync({rmCenter});
  DoAfterScroll();
  return true;
}

bool TKvMemDataset::Find(std::string_view FieldNames, std::span<const TVarRec> Values, bool FromStart) {
  return FindBy(FieldNames, FromStart, [&] { SetKeyFields(kiSearch, Values); });
}

bool TKvMemDataset::FindTab(std::string_view FieldNames, std::string_view TabText, bool FromStart) {
  return FindBy(FieldNames, FromStart, [&] { SetKeyFields(kiSearch, TabText); });
}

// --- ranges --------------------------------------------------------------------------------------

void TKvMemDataset::SetRange(std::span<const TVarRec> StartValues, std::span<const TVarRec> EndValues) {
  // This form raises on a closed dataset, whereas the text form, which the master link uses,
  // returns quietly.
  if (!cursor_) DatabaseError(_V_DATASETCLOSED, this);
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, StartValues);
  SetKeyFields(kiRangeEnd, EndValues);
  ApplyRange();
}

void TKvMemDataset::SetRange(std::string_view StartText, std::string_view EndText) {
  if (!cursor_) return;
  // A pending edit or set-key state ends before the range keys are overwritten.
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, StartText);
  SetKeyFields(kiRangeEnd, EndText);
  ApplyRange();
}

void TKvMemDataset::ApplyRange() {
  if (!cursor_) DatabaseError(_V_DATASETCLOSED, this);
  CheckBrowseMode();
  // RecordInRange is consulted only while this flag is set, so it must precede the sort that
  // refills the list.
  rangeActive_ = true;
  SortRecords(true);
  First();
}

void TKvMemDataset::CancelRange() {
  if (!cursor_) DatabaseError(_V_DATASETCLOSED, this);
  CheckBrowseMode();
  UpdateCursorPos();
  // The range keys keep their values, so a later ApplyRange brings the same range back.
  rangeActive_ = false;
  SortRecords(false);
}

// --- Locate and Lookup ---------------------------------------------------------------------------

bool TKvMemDataset::InternalLocate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options,
                                   bool FromStart) {
  // Finds the record and sets currentIndex_ only. Locate adds the Resync and the scroll event,
  // while Lookup puts the index back.
  CheckBrowseMode();
  const int from = SearchStart(FromStart, GetRecNo());
  CursorPosChanged();
  if (visibleRecords_.empty() || TrimView(KeyFields).empty() || KeyValues.IsClear()) return false;
  InitKeyBuffer(kiSearch, KeyFields);
  TKvMemKeyBuffer& k = keyBuffers_[kiSearch];
  currentKey_ = &k;
  const std::vector<Variant> values = KeyValueList(KeyValues);

  // Without options the values go into the search key, so a binary search is possible.
  // Case-insensitive or partial matching takes the linear scan below.
  if (Options.empty()) {
    // Values convert by value; one that does not fit its field matches nothing.
    const size_t n = std::min(values.size(), k.Fields.size());
    for (size_t i = 0; i < n; ++i) {
      const TKvMemField& f = *k.Fields[i];
      if (!AssignBufFromVariant(k.Buffer + f.Offset, values[i], f) && k.NoMatchField < 0)
        k.NoMatchField = static_cast<int32_t>(i);
    }
    const int i = InternalFind(from, FastSeek(KeyFields));
    if (i < 0) return false;
    currentIndex_ = i;
    return true;
  }

  // With options: a linear scan comparing the fields' values.
  const bool caseInsensitive = Options.Contains(loCaseInsensitive);
  const bool partial = Options.Contains(loPartialKey);
  // A single value serves every key field; an array gives one per field.
  const bool single = !(KeyValues.IsArray() && !KeyValues.IsByteArray());
  auto given = [&](size_t i) -> const Variant& { return single ? values[0] : values[i]; };
  // An array must cover every key field; surplus elements are not looked at.
  if (!single && values.size() < k.DataFields.size()) return false;
  std::vector<std::string> givenUpper(k.DataFields.size());
  for (size_t j = 0; j < k.DataFields.size(); ++j) {
    const Variant& v = given(j);
    // A null value among the keys matches no record in this branch.
    if (v.IsClear()) return false;
    // Texts are prepared once, before the scan. Despite its name, the list holds them unchanged
    // unless case is to be ignored.
    if (v.VType() == varString || v.VType() == varOleStr) givenUpper[j] = v.AsString();
    if (caseInsensitive) givenUpper[j] = UpperCase(givenUpper[j]);
  }
  // In this state the fields read from filterRecord_, so the scan sees each record's values
  // without moving the dataset.
  const TDataSetState save = SetTempState(dsFilter);
  int found = -1;
  try {
    for (int i = from; i < static_cast<int>(visibleRecords_.size()) && found < 0; ++i) {
      filterRecord_ = visibleRecords_[static_cast<size_t>(i)];
      if (!filterRecord_->Data) continue;
      bool match = true;
      for (size_t j = 0; j < k.DataFields.size() && match; ++j) {
        TField* f = k.DataFields[j];
        const Variant& v = given(j);
        if (f->IsNull()) {
          match = false;
          continue;
        }
        const bool isText = IsTextFieldType(k.Fields[j]->FieldType);
        try {
          if (isText && (v.VType() == varString || v.VType() == varOleStr)) {
            std::string text = f->AsString();
            if (caseInsensitive) text = UpperCase(text);
            const std::string& want = givenUpper[j];
            // With loPartialKey the start of the text is enough, so RO finds ROME. This holds for
            // each text field of the key, not just the last.
            match = partial ? text.compare(0, want.size(), want) == 0 : text == want;
          } else {
            // The record's value is converted to the type of the given one: the integer 7 matches
            // the text 7. Partial matching has no effect here.
            match = f->Value().AsType(v.VType()) == v;
          }
        } catch (const Exception&) {
          match = false;  // a record value that does not convert does not match
        }
      }
      if (match) found = i;
    }
  } catch (...) {
    filterRecord_ = nullptr;
    RestoreState(save);
    throw;
  }
  filterRecord_ = nullptr;
  RestoreState(save);
  if (found < 0) return false;
  currentIndex_ = found;
  return true;
}

bool TKvMemDataset::Locate(std::string_view KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  CheckActive();
  DoBeforeScroll();
  // Returning before Resync leaves the shown record as it was.
  if (!InternalLocate(KeyFields, KeyValues, Options, true)) return false;
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return true;
}

Variant TKvMemDataset::Lookup(std::string_view KeyFields, const Variant& KeyValues, std::string_view ResultFields) {
  CheckActive();
  // The search moves currentIndex_, so the old index is saved beforehand and restored on every way
  // out, which leaves the dataset's position unchanged.
  TScopeExit restore([this, saveIndex = currentIndex_] { currentIndex_ = saveIndex; });
  if (!InternalLocate(KeyFields, KeyValues, {}, true)) return Variant::Null();
  // The found record goes into the temporary buffer, which also computes its
  // calculated fields.
  TRecordBuffer buf = TempBuffer();
  // gmCurrent reads the record at currentIndex_, where InternalLocate has just put it.
  if (GetRecord(buf, gmCurrent, false) != grOK) return Variant::Null();
  Variant result;
  if (CalcFieldsSize() > 0) {
    // The values are read while the buffer is the calculation buffer: once
    // more through the calculation, right after the application's handler.
    const TDataSetNotifyEvent user = OnCalcFields;
    // The replacement refers to local variables of this call, so the application's handler must be
    // back in place before the function is left, also after an exception.
    OnCalcFields = [&](TDataSet* d) {
      if (user) user(d);
      result = FieldValues(ResultFields);
    };
    try {
      GetCalcFields(buf);
    } catch (...) {
      OnCalcFields = user;
      throw;
    }
    OnCalcFields = user;
    return result;
  }
  const TDataSetState save = SetTempState(dsFilter);
  // Without calculated fields the values can be read straight from the found record through the
  // filter state.
  filterRecord_ = BufferRecord(buf);
  try {
    result = FieldValues(ResultFields);
  } catch (...) {
    filterRecord_ = nullptr;
    RestoreState(save);
    throw;
  }
  filterRecord_ = nullptr;
  RestoreState(save);
  return result;
}

// --- filters ---------------------------------------------------------------------------------------

void TKvMemDataset::SetFilterText(const std::string& Value) {
  if (Active()) CheckBrowseMode();
  // Parsing comes before any change, so a text with a syntax error leaves the present filter as it
  // is.
  std::unique_ptr<TKvMemFilterList> parsed = ParseFilterText(Value);
  // The old filter is kept until the new one has produced a list. While the dataset is closed or
  // not filtered nothing is bound here, so an unknown field name shows up only at a later binding.
  TKvMemFilterPtr old = std::move(filter_);
  filter_ = TKvMemFilterPtr(parsed.release(), [](TKvMemFilterList* l) { delete l; });
  if (Active() && Filtered()) {
    // A text that does not bind leaves the old filter in force.
    try {
      FillVisibleList(true);
    } catch (...) {
      filter_ = std::move(old);
      throw;
    }
    currentIndex_ = -1;  // the base moves to the first record of the new list
  }
  // The property takes the text only after the filter has been accepted.
  TDataSet::SetFilterText(Value);
}

void TKvMemDataset::SetFiltered(bool Value) {
  if (!Active()) return TDataSet::SetFiltered(Value);
  CheckBrowseMode();
  if (Value == Filtered()) return;
  // Built with the new value while the property still has the old one: if the filter raises, both
  // the list and Filtered stay as they were.
  FillVisibleList(Value);
  currentIndex_ = -1;
  TDataSet::SetFiltered(Value);  // sets the property and moves to the first record
}

void TKvMemDataset::SetFilterOptions(TFilterOptions Value) {
  // The base call comes first, because the refill reads the options from FilterOptions().
  TDataSet::SetFilterOptions(Value);
  if (Active() && Filtered()) SortRecords(true);
}

void TKvMemDataset::SetOnFilterRecord(const TFilterRecordEvent& Value) {
  TDataSet::SetOnFilterRecord(Value);
  if (Active() && Filtered()) SortRecords(true);
}

// Moves to the next or previous record that meets the filter, even when Filtered is off and the
// list shows the others too. Nothing moves and the result is false when none is found.
bool TKvMemDataset::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  found_ = false;
  // Aligns the cursor with the active record, so that the steps below count from what the user
  // sees.
  UpdateCursorPos();
  CursorPosChanged();
  const int n = static_cast<int>(visibleRecords_.size());
  const int current = currentIndex_;
  int at = -1;
  // Resync and found_ depend on a hit, so after an exception in the filter this changes nothing.
  auto finish = [&] {
    if (at >= 0) {
      currentIndex_ = at;
      Resync({rmExact, rmCenter});
      found_ = true;
    }
  };
  try {
    if (Filtered()) {
      // The visible list is already filtered: a plain move.
      const int to = Restart ? (GoForward ? 0 : n - 1) : (GoForward ? current + 1 : current - 1);
      if (n > 0 && to >= 0 && to < n) at = to;
    } else {
      std::unique_ptr<TKvMemFilter> conditions;
      if (filter_ && cursor_) conditions = std::make_unique<TKvMemFilter>(*filter_, *cursor_, this);
      const bool caseInsensitive = FilterOptions().Contains(foCaseInsensitive);
      const int step = GoForward ? 1 : -1;
      // With 10 records a restart begins at index 0 or 9. Otherwise the current record itself is
      // skipped: from index 4 the search begins at 5 or 3.
      int i = Restart ? (GoForward ? 0 : n - 1) : current + step;
      const TDataSetState save = SetTempState(dsFilter);
      try {
        for (; i >= 0 && i < n; i += step) {
          const PKvMemRecord r = visibleRecords_[static_cast<size_t>(i)];
          if (!r->Data) continue;
          if (conditions && !conditions->Match(*r, caseInsensitive)) continue;
          if (OnFilterRecord()) {
            filterRecord_ = r;
            bool accept = true;
            OnFilterRecord()(this, accept);
            filterRecord_ = nullptr;
            if (!accept) continue;
          }
          at = i;
          break;
        }
      } catch (...) {
        filterRecord_ = nullptr;
        RestoreState(save);
        throw;
      }
      RestoreState(save);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (found_) DoAfterScroll();
  return found_;
}

// --- record-set helpers ----------------------------------------------------------------------------

bool TKvMemDataset::Like(std::string_view FieldName, std::string_view Text, bool FromStart, bool PrefixOnly) {
  CheckActive();
  if (FieldName.empty() || Text.empty() || !cursor_) return false;
  // Only fields the cursor stores can be searched; for other names the result is false, not an
  // error.
  const TKvMemField* f = cursor_->FindFieldInfo(FieldName);
  if (!f) return false;
  const std::string want = UpperCase(Text);
  const int from = SearchStart(FromStart, GetRecNo());
  std::string text;
  for (int i = from; i < static_cast<int>(visibleRecords_.size()); ++i) {
    const TKvMemRecord* r = visibleRecords_[static_cast<size_t>(i)];
    cursor_->GetFieldText(*f, *r, text, false, false);
    text = UpperCase(text);
    // Both sides are in upper case, so "an" is found inside Milano but is no prefix of it.
    const bool hit = PrefixOnly ? text.compare(0, want.size(), want) == 0 : text.find(want) != std::string::npos;
    if (!hit) continue;
    // The scroll events are sent only once a hit is certain.
    DoBeforeScroll();
    CursorPosChanged();
    currentIndex_ = i;
    Resync({rmCenter});
    DoAfterScroll();
    return true;
  }
  return false;
}

// Adds up the visible records, so an active range or filter limits the sum. A field that is
// unknown, not stored or not numeric gives 0.
Extended TKvMemDataset::GetSum(std::string_view FieldName) {
  CheckActive();
  if (!cursor_ || !FindField(FieldName)) return 0;
  const TKvMemField* f = cursor_->FindFieldInfo(FieldName);
  if (!f || !IsNumericType(f->FieldType)) return 0;
  Extended sum = 0;
  for (const TKvMemRecord* r : visibleRecords_)
    if (r->Data) sum += SlotFloat(r->Data + f->Offset, *f);
  return sum;
}

std::string TKvMemDataset::GetTabValues(std::string_view FieldNames) {
  std::string text;
  for (TField* f : GetFieldList(FieldNames)) {
    text += f->AsString();
    // Each value gets a closing tab, which SetKeyFields does not read as a further item. The value
    // 5 followed by a null field is written as 5 and two tabs and is read back as two items, the
    // second one empty.
    text += Tabulator;
  }
  return text;
}

// Walks the cursor's records and not the visible list, so range and filter do not limit it;
// OnFindRecord decides instead, and without that handler the result is empty.
std::string TKvMemDataset::GetListRecValues(std::string_view FieldName, std::string_view Separator) {
  std::string list;
  if (!cursor_ || !OnFindRecord || !FindField(FieldName)) return list;
  const TKvMemField* f = cursor_->FindFieldInfo(FieldName);
  const TDataSetState save = SetTempState(dsFilter);
  try {
    std::string text;
    for (int i = 0; i < cursor_->GetRecordCount(); ++i) {
      const PKvMemRecord r = cursor_->GetData(i);
      if (r->Status == vusDeleted || r->Status == vusAbsent || !r->Data) continue;
      filterRecord_ = r;
      bool accept = true;
      OnFindRecord(this, accept);
      if (!accept) continue;
      // A field the cursor does not store is read through the dataset's field, which works because
      // filterRecord_ points at this record.
      if (f) cursor_->GetFieldText(*f, *r, text, false, false);
      else text = FieldByName(FieldName)->AsString();
      list += text;
      // The separator also follows the last value: A and B with a comma give "A,B,".
      list += Separator;
    }
  } catch (...) {
    filterRecord_ = nullptr;
    RestoreState(save);
    throw;
  }
  filterRecord_ = nullptr;
  RestoreState(save);
  return list;
}

void TKvMemDataset::GotoCurrent(TKvMemDataset* Other) {
  if (!cursor_) DatabaseError(_V_DATASETCLOSED, this);
  if (!Other) return;
  if (Active() && Other->Active()) {
    CheckBrowseMode();
    Other->CheckBrowseMode();
  }
  // On a shared cursor the bookmark identifies the very same record, so no key is needed.
  if (Other->Cursor() == cursor_) {
    GotoBookmark(Other->GetBookmark());
    return;
  }
  if (!SameText(UniqueFieldNames(), Other->UniqueFieldNames())) DatabaseError(_V_KEYNOTEQUAL, this);
  // Between different cursors the record is matched by its unique fields, searched from the start.
  // If no record has them, the position stays.
  FindTab(UniqueFieldNames(), Other->GetTabValues(Other->UniqueFieldNames()), true);
}

void TKvMemDataset::SetListOfFields(std::string_view FieldNames, std::span<const TVarRec> Values) {
  if (State() != dsEdit && State() != dsInsert) DatabaseError(_V_NOTEDITMODE, this);
  const std::vector<TField*> fields = GetFieldList(FieldNames);
  // Surplus fields or values are ignored.
  const size_t n = std::min(fields.size(), Values.size());
  if (n == 0) return;
  const Variant values = ArrayConst2Var(Values.first(n));
  for (size_t i = 0; i < n; ++i) {
    TField* f = fields[i];
    // Raises in the middle of the list, so fields before this one already have their new values.
    if (f->ReadOnly()) DatabaseError(Format(_V_READONLYFLD, f->DisplayName().c_str()), this);
    // Fields that are not stored data are skipped silently, but only after the read-only test,
    // which can still raise for them.
    if (f->FieldKind() != fkData) continue;
    f->SetValue(values.GetElement(static_cast<int32_t>(i)));
  }
}

}  // namespace kv
