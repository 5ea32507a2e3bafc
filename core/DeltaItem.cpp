/*
 * Holds field changes as named items that can be streamed and applied to a dataset. An item
 * replaces a field's value, adds to it or subtracts from it. DeltaDifference works out the amount
 * that, applied as an increase, leads from an old number to the new one. Apply works on the
 * dataset's current record and calls neither Edit nor Post, so both are left to the caller.
 */
#include "core/DeltaItem.h"

#include "core/FieldValues.h"
#include "core/KvUtils.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

constexpr char BadItem[] = "Invalid delta item";

bool Integral(const Variant& v) { return v.IsOrdinal(); }

// a + aSign * b on numbers, integral when both are.
Variant Combine(const Variant& a, const Variant& b, int aSign) {
  // Staying in 64-bit integers avoids the rounding of large values as doubles: 7 and 10 with sign
  // -1 give the integer -3.
  if (Integral(a) && Integral(b)) return Variant(a.AsInt64() + aSign * b.AsInt64());
  return Variant(a.AsDouble() + aSign * b.AsDouble());
}

uint8_t ReadByte(TStream& Stream) {
  if (Stream.Remaining() < 1) throw EReadError(BadItem);
  return Stream.ReadUInt8();
}

}  // namespace KV_UNIT
}  // namespace

Variant DeltaDifference(const Variant& aNew, const Variant& aOld) {
  if (aNew.IsNull() || aNew.IsEmpty()) return Variant::Null();
  // A missing old value counts as 0, so new 5 against null gives 5.
  const Variant old = aOld.IsNull() || aOld.IsEmpty() ? Variant(0) : aOld;
  return KV_UNIT::Combine(aNew, old, -1);
}

void TDeltaItem::Apply(TDataSet* DataSet) const {
  TField* field = DataSet->FieldByName(Name);
  if (Blob) {
    WriteBlobField(field);
    return;
  }
  // The update type matters for numeric fields only; other fields take the value whatever it says.
  if (!dynamic_cast<TNumericField*>(field)) {
    field->SetValue(Value);
    return;
  }
  switch (UpdateType) {
    case duNone: break;
    case duReplace: field->SetValue(Value); break;
    case duIncrease:
    case duDecrease: {
      // Matches DeltaDifference, which gives null for a null new value: the field is cleared, not
      // left unchanged.
      if (Value.IsNull() || Value.IsEmpty()) {
        field->SetValue(Variant::Null());
        break;
      }
      const Variant current = field->Value();
      // A null field counts as 0, so decreasing it by 3 stores -3.
      const Variant base = current.IsNull() || current.IsEmpty() ? Variant(0) : current;
      field->SetValue(KV_UNIT::Combine(base, Value, UpdateType == duIncrease ? 1 : -1));
      break;
    }
  }
}

void TDeltaItem::SaveToStream(TStream& Stream) const {
  SaveSS(Name, Stream);
  Stream.WriteUInt8(Blob ? 1 : 0);
  Stream.WriteUInt8(UpdateType);
  SaveVS(Value, Stream);
}

void TDeltaItem::LoadFromStream(TStream& Stream) {
  if (Stream.Remaining() < 4) throw EReadError(KV_UNIT::BadItem);
  std::string name = LoadSS(Stream);
  const uint8_t blob = KV_UNIT::ReadByte(Stream);
  const uint8_t type = KV_UNIT::ReadByte(Stream);
  // Takes duReplace as the highest update type; one added after it would be refused here.
  if (blob > 1 || type > duReplace) throw EReadError(KV_UNIT::BadItem);
  Variant value;
  LoadVS(value, Stream);
  // Members are set only after everything has been read, so a failed load leaves the item as it
  // was.
  Name = std::move(name);
  Blob = blob == 1;
  UpdateType = static_cast<TDeltaUpdateType>(type);
  Value = std::move(value);
}

void TDeltaItem::ReadBlobField(TField* Field) { Value = Blob2V(Field); }

void TDeltaItem::WriteBlobField(TField* Field) const { V2Blob(Value, Field); }

TDeltaItem* TDeltaItems::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return items_[static_cast<size_t>(Index)].get();
}

// Ignores case and gives the first match; Add does not prevent duplicates. The list keeps
// ownership of the item.
TDeltaItem* TDeltaItems::FieldByName(const std::string& Name) const {
  for (const auto& item : items_)
    if (SameText(item->Name, Name)) return item.get();
  return nullptr;
}

// Items are allocated one by one, so the returned reference stays valid while the list grows.
TDeltaItem& TDeltaItems::Add(const std::string& Name, const Variant& Value, TDeltaUpdateType UpdateType, bool Blob) {
  auto item = std::make_unique<TDeltaItem>();
  item->Name = Name;
  item->Value = Value;
  item->UpdateType = UpdateType;
  item->Blob = Blob;
  items_.push_back(std::move(item));
  return *items_.back();
}

void TDeltaItems::SaveToStream(TStream& Stream) const {
  Stream.WriteInt32(Count());
  for (const auto& item : items_) item->SaveToStream(Stream);
}

void TDeltaItems::LoadFromStream(TStream& Stream) {
  if (Stream.Remaining() < 4) throw EReadError(KV_UNIT::BadItem);
  const int32_t count = Stream.ReadInt32();
  // Each item takes at least 7 bytes: no count can promise more items than that.
  if (count < 0 || count > Stream.Remaining() / 7) throw EReadError(KV_UNIT::BadItem);
  // Gathered separately so that a bad item leaves the list untouched; the loaded items are then
  // added after those already there.
  std::vector<std::unique_ptr<TDeltaItem>> read;
  for (int32_t i = 0; i < count; ++i) {
    auto item = std::make_unique<TDeltaItem>();
    item->LoadFromStream(Stream);
    read.push_back(std::move(item));
  }
  for (auto& item : read) items_.push_back(std::move(item));
}

}  // namespace kv
