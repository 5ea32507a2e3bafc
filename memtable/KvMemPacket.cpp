#include "memtable/KvMemPacket.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "memtable/KvMemCursor.h"
#include "memtable/KvMemSlots.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Variant.h"

namespace kv {

namespace {

// Where one packet value goes in the bulk road.
struct BulkTarget {
  const TKvMemField* Slot = nullptr;  // null: the value is dropped
  TFieldType Type = ftUnknown;
  size_t TextSize = 0;  // a text field's Size: longer texts are cut
};

// The packet's bytes from the first record on; every read is checked.
class PacketBytes {
public:
  PacketBytes(const uint8_t* aData, size_t aSize) : p_(aData), end_(aData + aSize) {}
  size_t Used(const uint8_t* aStart) const { return static_cast<size_t>(p_ - aStart); }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  bool Skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  template <class T>
  bool Read(T& v) {
    if (static_cast<size_t>(end_ - p_) < sizeof v) return false;
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return true;
  }
  bool ReadText(std::string_view& v) {
    uint32_t n = 0;
    if (!Read(n) || static_cast<size_t>(end_ - p_) < n) return false;
    v = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The fields the bulk road can fill without the dataset: plain data fields
// whose value the record-by-record road would store by copying it, with no
// handler, limit or default that could change or refuse it.
bool BulkTargets(TKvCustomMemtable* aTable, const std::vector<TField*>& aFields, std::vector<BulkTarget>& aTargets) {
  TKvMemCursor* cursor = aTable->Cursor();
  if (!cursor || cursor->GetRecordCount() != 0 || aTable->EventsEnabled() || aTable->UniqueCheck() ||
      aTable->MasterSource() || cursor->AutoIncField() || !cursor->AutoIncFieldName().empty())
    return false;
  for (TField* f : aTable->Fields()->List())
    if (f->FieldKind() == fkData && !f->DefaultExpression().empty()) return false;
  aTargets.assign(aFields.size(), BulkTarget{});
  for (size_t i = 0; i < aFields.size(); ++i) {
    TField* f = aFields[i];
    if (!f) continue;
    if (f->FieldKind() != fkData || f->ReadOnly() || f->OnValidate || f->OnChange || f->FieldNo() < 1) return false;
    const TKvMemField* slot = cursor->GetFieldInfo(f->FieldNo() - 1);
    if (!slot) return false;
    BulkTarget& t = aTargets[i];
    t.Slot = slot;
    t.Type = f->DataType();
    switch (t.Type) {
      case ftInteger: {
        auto* n = dynamic_cast<TIntegerField*>(f);
        if (!n || n->MinValue() != 0 || n->MaxValue() != 0 || slot->FieldType != vftInteger) return false;
        break;
      }
      case ftFloat: {
        auto* n = dynamic_cast<TFloatField*>(f);
        if (!n || n->MinValue() != 0 || n->MaxValue() != 0 || slot->FieldType != vftDouble) return false;
        break;
      }
      case ftLargeint:
        if (!dynamic_cast<TLargeintField*>(f) || slot->FieldType != vftLargeInt) return false;
        break;
      case ftString:
        if (!dynamic_cast<TStringField*>(f) || f->Size() < 0 ||
            (slot->FieldType != vftSmallStr && slot->FieldType != vftString) ||
            (slot->FieldType == vftSmallStr && slot->Size == 0))
          return false;
        t.TextSize = static_cast<size_t>(f->Size());
        break;
      default:
        return false;
    }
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

// One value into its slot of a fresh record, as the field would store it;
// aStored grows by what the slot takes in a saved image. False for a value
// the bulk road leaves to the record-by-record road (another kind, a text
// that is no number, or bytes cut short).
bool ReadValue(PacketBytes& aIn, const BulkTarget& aTarget, uint8_t* aRecord, TKvMemCursor& aCursor,
               int64_t& aStored) {
  uint32_t code = 0;
  if (!aIn.Skip(1) || !aIn.Read(code)) return false;  // the writer's type byte, then the value's code
  if (code == varEmpty || code == varNull) return true;  // an empty slot is the null value
  uint8_t* slot = aTarget.Slot ? aRecord + aTarget.Slot->Offset : nullptr;
  switch (code) {
    case varInteger: {
      int32_t v = 0;
      if (!aIn.Read(v)) return false;
      if (!slot) return true;
      if (aTarget.Type != ftInteger) return false;
      SlotSet(slot, v);
      if (v != 0) aStored += aTarget.Slot->Size;
      return true;
    }
    case varSingle:
    case varDouble:
    case varDecimal: {
      double v = 0;
      if (!aIn.Read(v)) return false;
      if (!slot) return true;
      if (aTarget.Type != ftFloat) return false;
      SlotSet(slot, v);
      if (v != 0.0) aStored += SIZEDOUB;
      return true;
    }
    case varString: {
      std::string_view text;
      if (!aIn.ReadText(text)) return false;
      if (!slot) return true;
      if (aTarget.Type == ftLargeint) {
        if (text.empty()) return true;
        int64_t v = 0;
        if (!TextToLargeint(text, v)) return false;  // the other road raises the field's error
        SlotSet(slot, v);
        if (v != 0) aStored += aTarget.Slot->Size;
        return true;
      }
      if (aTarget.Type != ftString) return false;
      // Cut to the field's size and at a zero byte, as the field does.
      size_t n = std::min(text.size(), aTarget.TextSize);
      n = strnlen(text.data(), n);
      if (aTarget.Slot->FieldType == vftSmallStr) {
        n = std::min<size_t>(n, aTarget.Slot->Size - 1u);
        std::memcpy(slot, text.data(), n);
        aStored += static_cast<int64_t>(std::min<size_t>(n, aTarget.Slot->Length));
      } else if (n > 0) {
        char* block = aCursor.LoadBlock(n + 1);
        std::memcpy(block, text.data(), n);
        SetSlotBlock(slot, block);
        aStored += SIZEINT + static_cast<int64_t>(n);
      }
      return true;
    }
    default:
      return false;
  }
}

// The records of a packet built straight in the table's record buffers (from
// the cursor's load pages), for a table whose fields all take their values by
// copying; False (nothing kept) leaves the packet to the record-by-record road.
bool LoadRecordsInBulk(TKvCustomMemtable* aTable, TStream& aStream, const std::vector<TField*>& aFields,
                       int32_t aCount) {
  std::vector<BulkTarget> targets;
  const uint8_t* view = aStream.MemoryView();
  if (!view || !BulkTargets(aTable, aFields, targets)) return false;
  TKvMemCursor& cursor = *aTable->Cursor();
  const uint8_t* start = view + aStream.Position();
  PacketBytes in(start, static_cast<size_t>(aStream.Remaining()));
  // Every record's map has a byte per field, the packet's or not.
  const int64_t mapBytes = static_cast<int64_t>(cursor.FieldInfos().size());
  // Never more room than the bytes could hold (a value takes 5 at least).
  cursor.ReserveRecords(std::min<size_t>(static_cast<size_t>(aCount), in.Left() / std::max<size_t>(1, 5 * targets.size())));
  for (int32_t r = 0; r < aCount; ++r) {
    // Committed as they come: the commit after the load has nothing to do.
    PKvMemRecord rec = cursor.NewPagedRecord(vusUnmodified);
    int64_t stored = mapBytes;
    for (const BulkTarget& t : targets) {
      if (!ReadValue(in, t, rec->Data, cursor, stored)) {
        cursor.Clear(false);
        return false;
      }
    }
    rec->StoredSize = static_cast<int32_t>(std::min<int64_t>(stored, std::numeric_limits<int32_t>::max()));
  }
  aStream.Seek(static_cast<int64_t>(in.Used(start)), soCurrent);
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

}  // namespace kv
