#include "memtable/KvMemPacket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "core/PacketValue.h"
#include "memtable/KvMemCursor.h"
#include "memtable/KvMemSlots.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"

namespace kv {

namespace {

// How a value reaches its slot in the bulk road, one form per kind of field.
enum class BulkKind : uint8_t { Int32, Int16, Word, Large, Float, Bool, Date, Time, DateTime, Text, Blob };

// Where one packet value goes in the bulk road.
struct BulkTarget {
  const TKvMemField* Slot = nullptr;  // null: the value is dropped
  int Index = -1;                     // the field's null-flag bit
  BulkKind Kind = BulkKind::Int32;
  size_t TextSize = 0;         // a text field's Size: longer texts are cut
  TBlobField* Blob = nullptr;  // a blob field, flagged Modified once it took a value
  bool BlobTaken = false;
};

bool NoLimits(TField* aField) {
  if (auto* n = dynamic_cast<TIntegerField*>(aField)) return n->MinValue() == 0 && n->MaxValue() == 0;
  if (auto* n = dynamic_cast<TFloatField*>(aField)) return n->MinValue() == 0 && n->MaxValue() == 0;
  return false;
}

// The form of a field whose value the record-by-record road would store by
// converting it alone; false for any other field.
bool BulkKindOf(TField* aField, const TKvMemField& aSlot, BulkTarget& aTarget) {
  const TKvMemFieldType slot = aSlot.FieldType;
  switch (aField->DataType()) {
    case ftInteger: aTarget.Kind = BulkKind::Int32; return NoLimits(aField) && slot == vftInteger;
    case ftSmallint: aTarget.Kind = BulkKind::Int16; return NoLimits(aField) && slot == vftSmallInt;
    case ftWord: aTarget.Kind = BulkKind::Word; return NoLimits(aField) && slot == vftSmallInt;
    case ftLargeint:
      aTarget.Kind = BulkKind::Large;
      return dynamic_cast<TLargeintField*>(aField) && slot == vftLargeInt;
    case ftFloat:
    case ftCurrency:
      aTarget.Kind = BulkKind::Float;
      return NoLimits(aField) && slot == (aField->DataType() == ftFloat ? vftDouble : vftCurrency);
    case ftBoolean: aTarget.Kind = BulkKind::Bool; return dynamic_cast<TBooleanField*>(aField) && slot == vftBoolean;
    case ftDate: aTarget.Kind = BulkKind::Date; return dynamic_cast<TDateTimeField*>(aField) && slot == vftDate;
    case ftTime: aTarget.Kind = BulkKind::Time; return dynamic_cast<TDateTimeField*>(aField) && slot == vftTime;
    case ftDateTime:
      aTarget.Kind = BulkKind::DateTime;
      return dynamic_cast<TDateTimeField*>(aField) && slot == vftDateTime;
    case ftString:
      aTarget.Kind = BulkKind::Text;
      aTarget.TextSize = static_cast<size_t>(std::max(aField->Size(), 0));
      return dynamic_cast<TStringField*>(aField) && aField->Size() >= 0 &&
             (slot == vftString || (slot == vftSmallStr && aSlot.Size > 0));
    case ftBlob:
    case ftMemo:
    case ftFmtMemo:
    case ftGraphic:
      aTarget.Kind = BulkKind::Blob;
      aTarget.Blob = dynamic_cast<TBlobField*>(aField);
      return aTarget.Blob && IsBlobType(slot);
    default: return false;  // auto-increment slots are numbered by the cursor, the rest convert otherwise
  }
}

// The fields the bulk road can fill without the dataset: plain data fields
// whose value the record-by-record road would store by converting it alone,
// with no handler, limit or default that could change or refuse it. The
// slots of required fields that can be empty go to aRequired.
bool BulkTargets(TKvCustomMemtable* aTable, const std::vector<TField*>& aFields, std::vector<BulkTarget>& aTargets,
                 std::vector<const TKvMemField*>& aRequired) {
  TKvMemCursor* cursor = aTable->Cursor();
  if (!cursor || cursor->GetRecordCount() != 0 || aTable->EventsEnabled() || aTable->UniqueCheck() ||
      aTable->MasterSource() || cursor->AutoIncField() || !cursor->AutoIncFieldName().empty())
    return false;
  for (TField* f : aTable->Fields()->List()) {
    if (f->FieldKind() != fkData) continue;
    if (!f->DefaultExpression().empty()) return false;
    // Posting refuses an empty required field: the other road raises it.
    if (f->Required() && !f->ReadOnly()) {
      const TKvMemField* slot = f->FieldNo() >= 1 ? cursor->GetFieldInfo(f->FieldNo() - 1) : nullptr;
      if (!slot) return false;
      if (!ZeroIsValue(slot->FieldType)) aRequired.push_back(slot);
    }
  }
  aTargets.assign(aFields.size(), BulkTarget{});
  for (size_t i = 0; i < aFields.size(); ++i) {
    TField* f = aFields[i];
    if (!f) continue;
    if (f->FieldKind() != fkData || f->ReadOnly() || f->OnValidate || f->OnChange || f->FieldNo() < 1) return false;
    const TKvMemField* slot = cursor->GetFieldInfo(f->FieldNo() - 1);
    if (!slot || !BulkKindOf(f, *slot, aTargets[i])) return false;
    aTargets[i].Slot = slot;
    aTargets[i].Index = f->FieldNo() - 1;
  }
  // Two values for one field: the later would have to replace the earlier.
  for (size_t i = 0; i < aTargets.size(); ++i)
    for (size_t k = i + 1; aTargets[i].Slot && k < aTargets.size(); ++k)
      if (aTargets[k].Slot == aTargets[i].Slot) return false;
  return true;
}

// A large integer sent as text: plain decimal digits (with a minus) short
// enough never to overflow are read here, anything else by the full parser.
bool TextToLargeint(std::string_view aText, int64_t& aValue) {
  const bool negative = !aText.empty() && aText[0] == '-';
  const size_t digits = aText.size() - (negative ? 1 : 0);
  if (digits == 0 || digits > 18) return TryStrToInt64(aText, aValue);
  uint64_t v = 0;
  for (size_t i = negative ? 1 : 0; i < aText.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(aText[i]) - unsigned{'0'};
    if (d > 9) return TryStrToInt64(aText, aValue);
    v = v * 10 + d;
  }
  aValue = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// A date-time value in a date, time or date-time slot, as the field converts
// it; False for a value outside the platform's dates (the field raises).
bool PutDateValue(uint8_t* aSlot, BulkKind aKind, double aValue) {
  try {
    const TDateTime v(aValue);
    if (aKind == BulkKind::Date) SlotSet<int32_t>(aSlot, DateTimeToDayNumber(v));
    else if (aKind == BulkKind::Time) SlotSet<int32_t>(aSlot, DateTimeToTimeMSecs(v));
    else SlotSet<double>(aSlot, DateTimeToMSecs(v));
    return true;
  } catch (const Exception&) { return false; }
}

// One value into its slot of a fresh record, as the field would store it;
// aStored grows by what the slot takes in a saved image. False for a value
// the bulk road leaves to the record-by-record road (another kind, a value
// the field converts otherwise or refuses, or bytes cut short).
bool ReadValue(TPacketBytes& aIn, BulkTarget& aTarget, uint8_t* aRecord, TKvMemCursor& aCursor, int64_t& aStored) {
  TPacketValue v;
  bool null = false;
  if (!ReadPacketValue(aIn, v, null)) return false;
  if (null || !aTarget.Slot) return true;  // an empty slot is the null value
  // A value clears the field's null flag; an empty text leaves it set.
  const int32_t flags = aCursor.NullFlagsOffset();
  if (flags >= 0 && !(v.Form == TPacketValue::TForm::Text && v.S.empty()))
    SetRecNullFlag(aRecord, flags, aTarget.Index, false);
  const TKvMemField& field = *aTarget.Slot;
  uint8_t* slot = aRecord + field.Offset;
  const BulkKind kind = aTarget.Kind;
  switch (v.Form) {
    case TPacketValue::TForm::Integer:
      switch (kind) {
        case BulkKind::Int32: SlotSet(slot, static_cast<int32_t>(v.I)); break;
        case BulkKind::Int16:
          if (v.I < INT16_MIN || v.I > INT16_MAX) return false;
          SlotSet(slot, static_cast<int16_t>(v.I));
          break;
        case BulkKind::Word:
          if (v.I < 0 || v.I > UINT16_MAX) return false;
          SlotSet(slot, static_cast<uint16_t>(v.I));
          break;
        case BulkKind::Large: SlotSet(slot, v.I); break;
        case BulkKind::Float: SlotSet(slot, static_cast<double>(v.I)); break;
        default: return false;
      }
      if (v.I != 0) aStored += field.Size;
      return true;
    case TPacketValue::TForm::Float:
      if (kind != BulkKind::Float) return false;
      SlotSet(slot, v.D);
      if (v.D != 0.0) aStored += SIZEDOUB;
      return true;
    case TPacketValue::TForm::Date:
      if ((kind != BulkKind::Date && kind != BulkKind::Time && kind != BulkKind::DateTime) ||
          !PutDateValue(slot, kind, v.D))
        return false;
      aStored += StoredValueSize(slot, field);
      return true;
    case TPacketValue::TForm::Bool:
      if (kind != BulkKind::Bool) return false;
      SlotSet<int16_t>(slot, v.I != 0 ? -1 : 0);
      if (v.I != 0) aStored += SIZEBOOL;
      return true;
    case TPacketValue::TForm::Bytes:
    case TPacketValue::TForm::Text: break;
  }
  std::string_view text = v.S;
  if (kind == BulkKind::Blob) {
    // A blob field takes the bytes of a text as they are; empty ones leave it empty.
    aTarget.BlobTaken = true;
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    char* block = aCursor.LoadBlock(text.size() + 1);
    std::memcpy(block, text.data(), text.size());
    SetSlotBlock(slot, block);
    SetSlotBlobLength(slot, static_cast<int32_t>(text.size()));
    aStored += SIZEINT + static_cast<int64_t>(text.size());
    return true;
  }
  if (v.Form == TPacketValue::TForm::Bytes) return false;
  if (text.empty()) return true;  // every other field is cleared by an empty text
  if (kind == BulkKind::Large) {
    int64_t n = 0;
    if (!TextToLargeint(text, n)) return false;  // the other road raises the field's error
    SlotSet(slot, n);
    if (n != 0) aStored += field.Size;
    return true;
  }
  if (kind != BulkKind::Text) return false;
  // Cut to the field's size and at a zero byte, as the field does.
  size_t n = std::min(text.size(), aTarget.TextSize);
  n = strnlen(text.data(), n);
  if (field.FieldType == vftSmallStr) {
    n = std::min<size_t>(n, field.Size - 1u);
    std::memcpy(slot, text.data(), n);
    aStored += static_cast<int64_t>(std::min<size_t>(n, field.Length));
  } else if (n > 0) {
    char* block = aCursor.LoadBlock(n + 1);
    std::memcpy(block, text.data(), n);
    SetSlotBlock(slot, block);
    aStored += SIZEINT + static_cast<int64_t>(n);
  }
  return true;
}

// The records of a packet built straight in the table's record buffers (from
// the cursor's load pages), for a table whose fields all take their values by
// copying; False (nothing kept) leaves the packet to the record-by-record road.
bool LoadRecordsInBulk(TKvCustomMemtable* aTable, TStream& aStream, const std::vector<TField*>& aFields,
                       int32_t aCount) {
  std::vector<BulkTarget> targets;
  std::vector<const TKvMemField*> required;
  const uint8_t* view = aStream.MemoryView();
  if (!view || !BulkTargets(aTable, aFields, targets, required)) return false;
  TKvMemCursor& cursor = *aTable->Cursor();
  const uint8_t* start = view + aStream.Position();
  TPacketBytes in(start, static_cast<size_t>(aStream.Remaining()));
  // Every record's map has a byte per field, the packet's or not.
  const int64_t mapBytes = static_cast<int64_t>(cursor.FieldInfos().size());
  // Never more room than the bytes could hold (a value takes 5 at least).
  cursor.ReserveRecords(
      std::min<size_t>(static_cast<size_t>(aCount), in.Left() / std::max<size_t>(1, 5 * targets.size())));
  for (int32_t r = 0; r < aCount; ++r) {
    // Committed as they come: the commit after the load has nothing to do.
    PKvMemRecord rec = cursor.NewPagedRecord(vusUnmodified);
    // With null flags every field starts NULL; a value clears its flag.
    if (const int32_t flags = cursor.NullFlagsOffset(); flags >= 0)
      std::memset(rec->Data + flags, 0xFF, static_cast<size_t>(cursor.RecordSize() - flags));
    int64_t stored = mapBytes;
    for (BulkTarget& t : targets) {
      if (!ReadValue(in, t, rec->Data, cursor, stored)) {
        cursor.Clear(false);
        return false;
      }
    }
    for (const TKvMemField* f : required)
      if (IsBufEmpty(rec->Data + f->Offset, f->Size)) {
        cursor.Clear(false);
        return false;
      }
    rec->StoredSize = static_cast<int32_t>(std::min<int64_t>(stored, std::numeric_limits<int32_t>::max()));
  }
  aStream.Seek(static_cast<int64_t>(in.Used(start)), soCurrent);
  // As loading a blob through its field leaves the field flagged.
  for (const BulkTarget& t : targets)
    if (t.BlobTaken) t.Blob->SetModified(true);
  aTable->RecordsAdded();
  return true;
}

}  // namespace

bool SaveKvDBToStream(TKvCustomMemtable* aTable, TStream& aStream, int32_t aPage, int32_t aPageSize,
                      const std::string& aFieldList, bool aBlob) {
  aTable->DisableControls();
  std::unique_ptr<TDatasetEvents> events = DisableEvents(aTable);
  // The writer raises nothing; it re-enables the controls once itself.
  const bool result = SaveDBToStream(nullptr, aTable, aStream, aPage, aPageSize, aFieldList, aBlob);
  EnableEvents(aTable, std::move(events));
  aTable->EnableControls();
  return result;
}

bool LoadKvDBFromStream(TKvCustomMemtable* aTable, TStream& aStream, bool aRebuild, bool aBulk) {
  TPacketLoadBracket bracket{[aTable] { aTable->DisableEvent(); },
                             [aTable] {
                               // The handlers come back even when the commit fails.
                               try {
                                 aTable->ApplyLocalUpdates();
                                 aTable->First();
                               } catch (...) {
                                 aTable->EnableEvent();
                                 throw;
                               }
                               aTable->EnableEvent();
                             },
                             {}};
  if (aBulk)
    bracket.Records = [aTable](TStream& aIn, const std::vector<TField*>& aFields, int32_t aCount) {
      return LoadRecordsInBulk(aTable, aIn, aFields, aCount);
    };
  return LoadDBFromStream(aTable, aStream, aRebuild, bracket);
}

void LoadKvDBOpening(TKvCustomMemtable* aTable, TStream& aStream, const std::function<void()>& aOpenCursor) {
  const TPacketReader packet(aStream);
  packet.DefineFields(aTable, true);
  aOpenCursor();
  if (packet.RecordCount() <= 0) return;
  const std::vector<TField*> targets = packet.Targets(aTable);
  aTable->DisableEvent();
  TScopeExit events{[aTable] { aTable->EnableEvent(); }};
  aTable->LoadWhileOpening([&] {
    const int64_t recordsAt = aStream.Position();
    if (LoadRecordsInBulk(aTable, aStream, targets, packet.RecordCount())) return;
    aStream.SetPosition(recordsAt);
    for (int32_t r = 0; r < packet.RecordCount(); ++r)
      aTable->AppendOpeningRecord([&] { ReadPacketRecord(aStream, targets); });
  });
}

}  // namespace kv
