/*
 * Carries the records of a memory table through insert, change, delete, undo and commit, and
 * compares and sorts them. A layout has to be parsed first, because the field list drives the
 * copying, freeing and comparing of buffers. SaveRecord and DeleteRecord then mark records, and
 * CommitUpdates or CancelUpdates settles them; a record that ends up absent keeps its place in
 * records_. MemSortOrder only computes positions, and its callers rearrange their own pointers.
 * Code that reorders or empties records_ must also call ForgetMembers, or HasRecord would answer
 * from a stale set.
 */
#include "memtable/KvMemCursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "memtable/KvMemAlg.h"
#include "platform/db/FieldDefs.h"

namespace kv {

namespace {

// An int32 slot that the counter may write: the auto-increment field as
// named, provided it really is a 4-byte integer slot.
TKvMemField* CounterField(const TKvMemFieldInfos& infos, const std::string& name) {
  if (name.empty()) return nullptr;
  TKvMemField* f = FindMemField(infos, name);
  return f && (f->FieldType == vftAutoInc || f->FieldType == vftInteger) ? f : nullptr;
}

bool HasData(const TKvMemRecord* r) { return r->Status != vusAbsent && r->Data != nullptr; }

// --- sorting ------------------------------------------------------------------
//
// Sorting works on (key, position) pairs: the key is an unsigned 64-bit image
// of the first sort field that orders exactly as CompareBuf does (integers,
// floats, Booleans) or as a prefix of it (the first 8 bytes of a text). Equal
// keys fall back to CompareBuf on the records, and equal records to their
// positions, which makes the order stable and a strict weak order. The pairs
// are small and contiguous, so most comparisons never touch the records.

enum class KeyKind { None, Signed, Float, Boolean, Text };

// The kind decides how SortKey reads the slot and whether equal keys settle the field, so a type
// added here needs the matching slot width there. With None every entry gets key 0 and the order
// rests on CompareBuf.
KeyKind KeyKindOf(const TKvMemField& f) {
  switch (f.FieldType) {
    case vftSmallInt:
    case vftInteger:
    case vftLargeInt:
    case vftDate:
    case vftTime:
    case vftAutoInc: return KeyKind::Signed;
    case vftDouble:
    case vftCurrency:
    case vftDateTime: return KeyKind::Float;
    case vftBoolean: return KeyKind::Boolean;
    // With Numeric 1 the text 9 comes before 10 because it is shorter, but a prefix key would put
    // 10 first, since the byte of 1 is smaller than that of 9.
    case vftSmallStr: return f.Numeric == 1 ? KeyKind::None : KeyKind::Text;  // a digits key orders by length first
    case vftString: return KeyKind::Text;
    default: return KeyKind::None;  // memos have their own length rule; blobs never sort
  }
}

constexpr uint64_t SignBit = uint64_t{1} << 63;

// Flipping the sign bit turns signed order into unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF, 0
// becomes 0x8000000000000000, and 1 is one above that.
uint64_t SignedKey(int64_t v) { return static_cast<uint64_t>(v) ^ SignBit; }
// Narrow integers keep their keys in the low bytes, so the radix sort skips
// the high ones.
uint64_t SignedKey32(int32_t v) { return static_cast<uint32_t>(v) ^ 0x80000000u; }

// NaN first, then every number in order; -0 and +0 are one key.
uint64_t FloatKey(double v) {
  // No number shares key 0: even negative infinity gives 0x000FFFFFFFFFFFFF.
  if (std::isnan(v)) return 0;
  if (v == 0) v = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // The bits of negative numbers grow as the value falls, so they are all inverted; other numbers
  // only gain the top bit. Thus -2 gives 0x3FFFFFFFFFFFFFFF, -1 gives 0x400FFFFFFFFFFFFF and 1
  // gives 0xBFF0000000000000.
  return (bits & SignBit) ? ~bits : (bits | SignBit);
}

// The first 8 bytes, big-endian, zero-padded. Texts hold no zero byte, so a
// shorter text with an equal prefix gets the smaller key, as in CompareMemText.
uint64_t TextKey(std::string_view t, bool caseInsensitive) {
  // AB gives 0x4142000000000000 and ABC gives 0x4142430000000000. Texts that differ only after the
  // eighth byte share a key, and MemSortOrder then compares the records themselves.
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) {
    unsigned char c = i < t.size() ? static_cast<unsigned char>(t[i]) : 0;
    if (caseInsensitive && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    k = (k << 8) | c;
  }
  return k;
}

// Needs a non-null buffer and the kind that KeyKindOf gave for this same field.
uint64_t SortKey(const uint8_t* data, const TKvMemField& f, KeyKind kind, bool caseInsensitive) {
  const uint8_t* slot = data + f.Offset;
  switch (kind) {
    case KeyKind::Signed:
      switch (f.FieldType) {
        case vftSmallInt: return SignedKey32(SlotGet<int16_t>(slot));
        case vftLargeInt: return SignedKey(SlotGet<int64_t>(slot));
        default: return SignedKey32(SlotGet<int32_t>(slot));
      }
    case KeyKind::Float: return FloatKey(SlotGet<double>(slot));
    case KeyKind::Boolean: return SlotGet<int16_t>(slot) != 0 ? 0 : 1;  // true sorts first
    case KeyKind::Text:
      return TextKey(f.FieldType == vftString ? SlotLongStr(slot) : SlotShortStr(slot, f), caseInsensitive);
    case KeyKind::None: break;
  }
  return 0;
}

// The key is stored already inverted for a descending sort. The position indexes the caller's list
// and serves both as the result and as the last tie-break.
struct SortEntry {
  uint64_t key;
  uint32_t pos;
};

// Stable LSD radix sort by key, one pass per byte that is not the same in
// every entry. The entries come in position order, so equal keys stay so.
void RadixSortByKey(std::vector<SortEntry>& a) {
  // All eight histograms are counted in one pass; they stay valid because the later passes only
  // reorder the entries.
  std::vector<std::array<size_t, 256>> counts(8);
  for (auto& c : counts) c.fill(0);
  for (const SortEntry& e : a)
    for (int b = 0; b < 8; ++b) ++counts[b][(e.key >> (8 * b)) & 0xFF];
  std::vector<SortEntry> tmp(a.size());
  for (int b = 0; b < 8; ++b) {
    auto& count = counts[b];
    // A count equal to the size means that every entry has the same byte here. Keys from
    // SignedKey32 agree in their upper four bytes, inverted or not, so they need at most four
    // passes.
    if (std::find(count.begin(), count.end(), a.size()) != count.end()) continue;  // one value: nothing to do
    size_t sum = 0;
    // Turns counts into start positions: 2, 0, 3 become 0, 2, 2.
    for (size_t& c : count) {
      const size_t n = c;
      c = sum;
      sum += n;
    }
    const int shift = 8 * b;
    // Walking forward keeps entries with the same byte in their order of arrival, which preserves
    // the work of the passes over the lower bytes.
    for (const SortEntry& e : a) tmp[count[(e.key >> shift) & 0xFF]++] = e;
    a.swap(tmp);
  }
}

}  // namespace

// The record pointers must be non-null, and when nulls has an offset its Bits need one entry per
// sort field. The list itself is left as it is.
std::vector<uint32_t> MemSortOrder(const std::vector<const TKvMemRecord*>& records, const TKvMemFieldList& fields,
                                   bool caseInsensitive, bool descending, const TKvMemSortNulls& nulls) {
  const size_t n = records.size();
  std::vector<uint32_t> order;
  order.reserve(n);
  // Absent records first, unread, in their order.
  for (size_t i = 0; i < n; ++i)
    if (!HasData(records[i])) order.push_back(static_cast<uint32_t>(i));
  if (fields.empty()) {
    for (size_t i = 0; i < n; ++i)
      if (HasData(records[i])) order.push_back(static_cast<uint32_t>(i));
    return order;
  }

  const TKvMemField& first = *fields.front();
  const KeyKind kind = KeyKindOf(first);
  // Equal keys decide the first field only for the exact kinds.
  const bool firstExact = kind == KeyKind::Signed || kind == KeyKind::Float || kind == KeyKind::Boolean;
  // With a single field of an exact kind, equal keys mean equal values and only the position is
  // left to decide; otherwise the records have to be compared.
  const bool tail = !firstExact || fields.size() > 1;

  // Records whose first field is NULL have no key: they form a group of
  // their own, before every value (after them when descending).
  std::vector<SortEntry> entries, nullFirst;
  entries.reserve(n - order.size());
  // The records lie scattered in memory: fetch ahead the record and its data.
  constexpr size_t Ahead = 16;
  // The record is requested 32 steps ahead so that its Data pointer is likely at hand 16 steps
  // ahead, when the slot is requested in turn. These hints affect speed, not the result.
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * Ahead < n) __builtin_prefetch(records[i + 2 * Ahead]);
    if (i + Ahead < n)
      if (const uint8_t* d = records[i + Ahead]->Data) __builtin_prefetch(d + first.Offset);
    if (!HasData(records[i])) continue;
    // NULL is tested before a key is made, because the slot of a NULL would otherwise sort as an
    // ordinary value.
    if (nulls.IsNull(records[i]->Data, 0)) {
      nullFirst.push_back({0, static_cast<uint32_t>(i)});
      continue;
    }
    uint64_t key = SortKey(records[i]->Data, first, kind, caseInsensitive);
    // Inverting the bits reverses the order of unequal keys and keeps equal ones equal, so the
    // sorts below can always run ascending.
    entries.push_back({descending ? ~key : key, static_cast<uint32_t>(i)});
  }

  // The fields from `from` on, a NULL before every value.
  auto compareTail = [&](uint32_t a, uint32_t b, size_t from) {
    const uint8_t* da = records[a]->Data;
    const uint8_t* db = records[b]->Data;
    for (size_t i = from; i < fields.size(); ++i) {
      const bool na = nulls.IsNull(da, i), nb = nulls.IsNull(db, i);
      int r = 0;
      if (na || nb)
        r = na == nb ? 0 : (na ? -1 : 1);
      else
        r = CompareBuf(da + fields[i]->Offset, db + fields[i]->Offset, *fields[i], caseInsensitive);
      // Only the result of a field is negated. The callers compare positions the same way in both
      // directions, so equal records keep their order when descending too.
      if (r) return descending ? -r : r;
    }
    return 0;
  };
  // Equal text keys only show that the first eight bytes agree, so such a field is compared again
  // in full; an exact one is skipped.
  const size_t from = firstExact ? 1 : 0;
  if (tail) {
    std::sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      if (int r = compareTail(a.pos, b.pos, from)) return r < 0;
      return a.pos < b.pos;
    });
  } else if (entries.size() >= 64) {
    // The radix sort has no position tie-break and relies on the entries having been pushed by
    // rising position. Shorter lists reach the same order through std::sort, which compares the
    // positions itself.
    RadixSortByKey(entries);
  } else {
    std::sort(entries.begin(), entries.end(),
              [](const SortEntry& a, const SortEntry& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; });
  }
  // These records tie on the first field and already lie in position order, so only further
  // fields, from the second on, can reorder them.
  if (fields.size() > 1)
    std::sort(nullFirst.begin(), nullFirst.end(), [&](const SortEntry& a, const SortEntry& b) {
      if (int r = compareTail(a.pos, b.pos, 1)) return r < 0;
      return a.pos < b.pos;
    });
  if (!descending)
    for (const SortEntry& e : nullFirst) order.push_back(e.pos);
  for (const SortEntry& e : entries) order.push_back(e.pos);
  if (descending)
    for (const SortEntry& e : nullFirst) order.push_back(e.pos);
  return order;
}

// Clear runs while the fields and OnDestroyRecord still exist, as freeing the buffers and user
// data needs them. It does not touch the password, which is wiped separately.
TKvMemCursor::~TKvMemCursor() {
  Clear(true);
  WipeString(password_);
}

void TKvMemCursor::SetPassword(std::string Value) {
  // Copied, not moved: a moved short string leaves its characters behind.
  WipeString(password_);
  password_.assign(Value);
  // The by-value argument is a second copy of the characters and is wiped as well.
  WipeString(Value);
}

// --- layout ---------------------------------------------------------------------

bool TKvMemCursor::InitFieldDefs(std::string& Error) {
  // Frees the records while fieldInfos_ still describes their buffers. Passing false keeps
  // layout_, which is parsed below.
  Clear(false);
  // The sort fields and autoIncField_ point into the field list that ParseLayout rebuilds, so they
  // are dropped before they could dangle.
  sortFields_.clear();
  autoIncField_ = nullptr;
  nullFlagsOffset_ = -1;
  if (!ParseLayout(layout_, fieldCount_, fieldInfos_, recordSize_, Error)) return false;
  for (const auto& f : fieldInfos_)
    if (IsNullFlagsName(f->Name)) {
      nullFlagsOffset_ = f->Offset;
      break;
    }
  // A name set earlier wins over the layout. If it matches no 4-byte integer field of the new
  // layout, CounterField finds none and new records are not numbered.
  if (autoIncFieldName_.empty())
    for (const auto& f : fieldInfos_)
      if (f->FieldType == vftAutoInc) {
        autoIncFieldName_ = f->Name;
        break;
      }
  return true;
}

void TKvMemCursor::FillFieldDefs(TFieldDefs& Defs) const {
  Defs.BeginUpdate();
  try {
    Defs.Clear();
    // The null-flags field is bookkeeping inside the record, so it gets no definition.
    for (const auto& f : fieldInfos_)
      if (!IsNullFlagsName(f->Name)) Defs.Add(f->Name, GetPlatformFieldType(f->FieldType), f->Length, false);
  } catch (...) {
    // EndUpdate runs on both paths, so BeginUpdate stays balanced when adding a definition throws.
    Defs.EndUpdate();
    throw;
  }
  Defs.EndUpdate();
}

TKvMemField* TKvMemCursor::GetFieldInfo(int Index) const {
  if (Index < 0 || Index >= GetFieldCount()) return nullptr;
  return fieldInfos_[static_cast<size_t>(Index)].get();
}

// --- records --------------------------------------------------------------------

bool TKvMemCursor::HasRecord(const TKvMemRecord* Record) const {
  if (Record == nullptr) return false;
  // A small table is searched; a large one keeps a set so that saving every
  // record in turn does not grow with the square of the records.
  constexpr size_t kLinear = 64;
  if (records_.size() <= kLinear) {
    for (const auto& p : records_)
      if (p.get() == Record) return true;
    return false;
  }
  if (membersSynced_ > records_.size()) {
    members_.clear();
    membersSynced_ = 0;
  }
  // Adds only the records appended since the last call, so asking for each of n records costs n
  // insertions in total instead of n searches through the list.
  for (; membersSynced_ < records_.size(); ++membersSynced_) members_.insert(records_[membersSynced_].get());
  return members_.count(Record) != 0;
}

// Needed after a sort even though the same records remain: with 100 of 120 records in the set, a
// sort could move a later one into the first 100 positions, where it would never be added.
void TKvMemCursor::ForgetMembers() {
  members_.clear();
  membersSynced_ = 0;
}

PKvMemRecord TKvMemCursor::NewRecord(TKvMemUpdStatus Status) {
  // The record has an owner before its buffer is allocated, so it is freed if that allocation
  // throws.
  RecordPtr r(new TKvMemRecord());
  uint8_t* data = Status != vusAbsent ? AllocBuf() : nullptr;
  return AppendRecord(std::move(r), Status, data);
}

PKvMemRecord TKvMemCursor::NewPagedRecord(TKvMemUpdStatus Status) {
  uint8_t* data = nullptr;
  // A negative record size counts as 0 here; converted to size_t it would become a huge request.
  if (Status != vusAbsent)
    data = reinterpret_cast<uint8_t*>(pages_.Alloc(static_cast<size_t>(std::max(recordSize_, 0))));
  return AppendRecord(RecordPtr(recordPages_.NewRecord()), Status, data);
}

PKvMemRecord TKvMemCursor::AppendRecord(RecordPtr Record, TKvMemUpdStatus Status, uint8_t* Data) {
  Record->Cursor = this;
  Record->Status = Status;
  Record->Data = Data;
  // Appending needs no ForgetMembers, because the set covers only a front part of records_.
  records_.push_back(std::move(Record));
  return records_.back().get();
}

// The pointer is reset even without a handler, so the same data is not released twice.
void TKvMemCursor::ReleaseUserData(TKvMemRecord& Record) {
  if (Record.UserData != nullptr && OnDestroyRecord) OnDestroyRecord(Record.UserData);
  Record.UserData = nullptr;
}

// Nothing is erased from records_, so CommitUpdates and CancelUpdates can call this while looping
// over it.
void TKvMemCursor::MakeAbsent(TKvMemRecord& Record) {
  ClearData(Record.Undo);
  ClearData(Record.Data);
  ReleaseUserData(Record);
  Record.Status = vusAbsent;
  Record.StoredSize = 0;
}

void TKvMemCursor::Clear(bool WithFields) {
  // Last to first, so OnDestroyRecord sees the records in that order.
  while (!records_.empty()) {
    TKvMemRecord& r = *records_.back();
    ClearData(r.Undo);
    ClearData(r.Data);
    ReleaseUserData(r);
    records_.pop_back();
  }
  // The pages go after the records, because the deleter reads Paged from the record itself, which
  // may lie in those pages.
  recordPages_.Clear();
  pages_.Clear();
  ForgetMembers();
  lastAutoInc_ = 0;
  if (WithFields) {
    sortFields_.clear();
    autoIncField_ = nullptr;
    autoIncFieldName_.clear();
    fieldInfos_.clear();
    recordSize_ = 0;
    nullFlagsOffset_ = -1;
    layout_.clear();
    protectionBlock_.fill(0);
  }
}

bool TKvMemCursor::CreateUndoCopy(PKvMemRecord Record) {
  if (Record == nullptr || Record->Status == vusDeleted || Record->Status == vusAbsent || Record->Data == nullptr)
    return false;
  // An existing copy is kept, so it still holds the values from before the first change, however
  // many saves follow.
  if (Record->Undo != nullptr) return true;
  Record->Undo = AllocBuf();
  CopyRecordBuf(Record->Data, Record->Undo);
  return true;
}

// Makes no undo copy itself: CreateUndoCopy has to run before the save if UndoRecord is to bring
// the old values back. Record must belong to this cursor or be null.
bool TKvMemCursor::SaveRecord(const uint8_t* Buffer, PKvMemRecord Record, std::string& Error) {
  Error.clear();
  if (Record != nullptr) {
    if (!HasRecord(Record)) {
      Error = _V_RECNOTFOUND;
      return false;
    }
    if (Record->Status == vusDeleted || Record->Status == vusAbsent) {
      Error = _V_RECDELETED;
      return false;
    }
    // An inserted record stays inserted, so that deleting or cancelling it later makes it absent
    // instead of restoring it.
    if (Record->Status == vusUnmodified) Record->Status = vusModified;
    CopyRecordBuf(Buffer, Record->Data);
  } else {
    TKvMemField* counter = CounterField(fieldInfos_, autoIncFieldName_);
    // The counter never wraps into values it already handed out.
    if (counter && lastAutoInc_ == std::numeric_limits<int32_t>::max()) {
      Error = _V_KEYVIOLATION;
      return false;
    }
    // Created only after the counter check, so a refused insert leaves no empty record behind.
    Record = NewRecord(vusInserted);
    CopyRecordBuf(Buffer, Record->Data);
    // Comes after the copy, which would otherwise overwrite the number. With a last value of 41
    // the record gets 42.
    if (counter) SlotSet<int32_t>(Record->Data + counter->Offset, ++lastAutoInc_);
  }
  CalcRecSize(*Record, fieldInfos_);
  return true;
}

bool TKvMemCursor::DeleteRecord(PKvMemRecord Record, std::string& Error) {
  Error.clear();
  // HasRecord is false for null, so a null pointer ends here and is not dereferenced below.
  if (!HasRecord(Record)) {
    Error = _V_RECNOTFOUND;
    return false;
  }
  switch (Record->Status) {
    case vusDeleted:
    case vusAbsent: Error = _V_RECDELETED; return false;
    // No committed version exists to return to, so the record does not wait for a commit.
    case vusInserted: MakeAbsent(*Record); break;
    case vusUnmodified:
    case vusModified: Record->Status = vusDeleted; break;
  }
  return true;
}

// Without an undo copy only the status and the size are renewed and Data stays as it is. That is
// enough for a deleted record that was never changed, since deleting keeps its buffer.
void TKvMemCursor::UndoRecord(PKvMemRecord Record) {
  if (Record == nullptr || Record->Status == vusAbsent) return;  // a tombstone has nothing to restore
  if (Record->Undo != nullptr) {
    ClearData(Record->Data);
    Record->Data = AllocBuf();
    CopyRecordBuf(Record->Undo, Record->Data);
    ClearData(Record->Undo);
  }
  Record->Status = vusUnmodified;
  CalcRecSize(*Record, fieldInfos_);
}

bool TKvMemCursor::CommitUpdates() {
  bool changed = false;
  for (auto& p : records_) {
    TKvMemRecord& r = *p;
    switch (r.Status) {
      case vusDeleted:
        MakeAbsent(r);
        changed = true;
        break;
      case vusUnmodified:
      case vusModified:
      case vusInserted:
        // An unmodified record can still hold an undo copy when CreateUndoCopy ran but no save
        // followed; dropping that copy counts as a change too.
        changed = changed || r.Status != vusUnmodified || r.Undo != nullptr;
        r.Status = vusUnmodified;
        ClearData(r.Undo);
        break;
      case vusAbsent: break;
    }
  }
  return changed;
}

// Does not check that the record belongs to this cursor, unlike SaveRecord and DeleteRecord.
void TKvMemCursor::CommitRecord(PKvMemRecord Record) {
  if (Record == nullptr) return;
  switch (Record->Status) {
    case vusDeleted: MakeAbsent(*Record); break;
    case vusUnmodified:
    case vusModified:
    case vusInserted:
      Record->Status = vusUnmodified;
      ClearData(Record->Undo);
      break;
    case vusAbsent: break;
  }
}

void TKvMemCursor::CancelUpdates() {
  for (auto& p : records_) {
    TKvMemRecord& r = *p;
    switch (r.Status) {
      case vusModified:
      case vusDeleted: UndoRecord(&r); break;
      // Inserted records do not go through UndoRecord, which would keep them as unmodified ones.
      case vusInserted: MakeAbsent(r); break;
      case vusUnmodified:
      case vusAbsent: break;
    }
  }
}

bool TKvMemCursor::CheckDuplicate(const uint8_t* Buffer, const TKvMemRecord* Record,
                                  std::string_view FieldNames) const {
  TKvMemFieldList fields;
  if (FieldNames.empty()) {
    for (const auto& f : fieldInfos_) fields.push_back(f.get());
  } else {
    GetFldInfoList(fieldInfos_, fields, FieldNames);
  }
  for (const auto& p : records_) {
    const TKvMemRecord& r = *p;
    // Passing the record being edited keeps it from matching itself. A record marked deleted no
    // longer blocks its key, even before the commit.
    if (&r == Record || r.Status == vusDeleted || !HasData(&r)) continue;
    if (CompareKeys(Buffer, r.Data, fields, -1) == 0) return true;
  }
  return false;
}

void TKvMemCursor::GetFieldText(const TKvMemField& Field, const TKvMemRecord& Record, std::string& Text,
                                bool FixedFormat, bool OldValue) const {
  // When the old value is asked for but no undo copy exists, the current data is used.
  const uint8_t* buf = OldValue && Record.Undo != nullptr ? Record.Undo : Record.Data;
  Text = buf != nullptr ? SlotText(buf + Field.Offset, Field, FixedFormat) : std::string();
}

// --- auto-increment ---------------------------------------------------------------

void TKvMemCursor::SetLastAutoInc(int32_t Minimum) {
  autoIncField_ = CounterField(fieldInfos_, autoIncFieldName_);
  if (autoIncField_ == nullptr) return;
  int32_t last = 0;
  if (!records_.empty()) {
    try {
      // Ascending order puts absent records first, then NULLs, then values, so the last record
      // holds the largest number. The store keeps this new order afterwards.
      SortRecords({autoIncField_}, false, false);
      const TKvMemRecord& r = *records_.back();
      if (HasData(&r)) last = SlotGet<int32_t>(r.Data + autoIncField_->Offset);
    } catch (...) {
      last = 0;  // a failed sort or read counts as 0
    }
  }
  lastAutoInc_ = std::max(last, Minimum);
}

// --- sorting ------------------------------------------------------------------------

int TKvMemCursor::FieldIndex(const TKvMemField* Field) const {
  for (size_t i = 0; i < fieldInfos_.size(); ++i)
    if (fieldInfos_[i].get() == Field) return static_cast<int>(i);
  return -1;
}

// Gives false for a null buffer and for a field that is not in this layout.
bool TKvMemCursor::IsNullIn(const uint8_t* Buffer, const TKvMemField* Field) const {
  if (nullFlagsOffset_ < 0 || Buffer == nullptr) return false;
  const int i = FieldIndex(Field);
  return i >= 0 && RecNullFlag(Buffer, nullFlagsOffset_, i);
}

int TKvMemCursor::CompareKeys(const uint8_t* A, const uint8_t* B, const TKvMemFieldList& Fields, int Count,
                              bool CaseInsensitive) const {
  // CompareRec knows neither null flags nor case folding, so it serves only when both are out of
  // play.
  if (nullFlagsOffset_ < 0 && !CaseInsensitive) return CompareRec(A, B, Fields, Count);
  const size_t n = Count < 0 ? Fields.size() : std::min(Fields.size(), static_cast<size_t>(Count));
  for (size_t i = 0; i < n; ++i) {
    const TKvMemField* f = Fields[i];
    const bool na = IsNullIn(A, f), nb = IsNullIn(B, f);
    if (na || nb) {
      // Two NULLs tie and the next field decides; the slots beneath them are not compared.
      if (na && nb) continue;
      return na ? -1 : 1;
    }
    if (const int r = CompareBuf(A + f->Offset, B + f->Offset, *f, CaseInsensitive)) return r;
  }
  return 0;
}

std::vector<uint32_t> TKvMemCursor::SortOrder(const std::vector<const TKvMemRecord*>& Records,
                                              const TKvMemFieldList& Fields, bool CaseInsensitive,
                                              bool Descending) const {
  TKvMemSortNulls nulls;
  if (nullFlagsOffset_ >= 0) {
    nulls.Offset = nullFlagsOffset_;
    // Bits follows the order of Fields, because MemSortOrder looks them up by the position in that
    // list.
    for (const TKvMemField* f : Fields) nulls.Bits.push_back(FieldIndex(f));
  }
  return MemSortOrder(Records, Fields, CaseInsensitive, Descending, nulls);
}

void TKvMemCursor::SortRecords(const TKvMemFieldList& fields, bool caseInsensitive, bool descending) {
  std::vector<const TKvMemRecord*> view;
  view.reserve(records_.size());
  for (const auto& p : records_) view.push_back(p.get());
  const std::vector<uint32_t> order = SortOrder(view, fields, caseInsensitive, descending);
  std::vector<RecordPtr> sorted;
  sorted.reserve(records_.size());
  // Only the owning pointers move, so record addresses held elsewhere stay valid. All memory is
  // reserved before the first move, so a failed allocation leaves records_ intact.
  for (uint32_t i : order) sorted.push_back(std::move(records_[i]));
  records_ = std::move(sorted);
  ForgetMembers();
}

void TKvMemCursor::Sort(std::string_view FieldNames, bool CaseInsensitive) {
  sortCaseInsensitive_ = CaseInsensitive;
  sortFields_.clear();
  GetFldInfoList(fieldInfos_, sortFields_, FieldNames);
  if (!sortFields_.empty()) SortRecords(sortFields_, sortCaseInsensitive_, sortDescending_);
  // The field list serves this call only; until SortFields is filled again, SortRecordList leaves
  // its list unchanged. The case flag set above remains.
  sortFields_.clear();
}

void TKvMemCursor::SortRecordList(std::vector<PKvMemRecord>& List) const {
  if (sortFields_.empty()) return;
  // The list may be a subset of the store, but its pointers must be non-null, as MemSortOrder
  // reads each record.
  const std::vector<const TKvMemRecord*> view(List.begin(), List.end());
  const std::vector<uint32_t> order = SortOrder(view, sortFields_, sortCaseInsensitive_, sortDescending_);
  std::vector<PKvMemRecord> sorted;
  sorted.reserve(List.size());
  for (uint32_t i : order) sorted.push_back(List[i]);
  List = std::move(sorted);
}

int TKvMemCursor::CompareRecords(const TKvMemRecord* A, const TKvMemRecord* B) const {
  const bool ha = HasData(A), hb = HasData(B);
  // Returned before the descending flag is applied, so absent records come first in both
  // directions, as in MemSortOrder.
  if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
  const int r = CompareKeys(A->Data, B->Data, sortFields_, -1, sortCaseInsensitive_);
  // The negation covers NULLs too, so they come after the values when descending, matching the
  // place MemSortOrder gives them.
  return sortDescending_ ? -r : r;
}

}  // namespace kv
