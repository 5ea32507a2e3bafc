/*
 * Packs one record change into a Variant array and unpacks it again. Both directions share the
 * element order, and the field values travel as one byte array written and read through a memory
 * stream.
 */
#include "core/ChangeEntry.h"

#include "core/DatasetPacket.h"
#include "core/VariantCodec.h"
#include "core/WireCodes.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"
#include "platform/rtl/Streams.h"

namespace kv {

namespace {
namespace KV_UNIT {

int32_t ElementInteger(const Variant& aEntry, int32_t aIndex) {
  // The range is tested on the 64-bit value, because after the cast an oversized number would look
  // valid.
  const int64_t value = aEntry.GetElement(aIndex).AsInt64();
  if (value < INT32_MIN || value > INT32_MAX) throw EReadError(SReadError);
  return static_cast<int32_t>(value);
}

}  // namespace KV_UNIT
}  // namespace

Variant MakeChangeEntry(int32_t aKind, const Variant& aKeys, const std::vector<TField*>& aFields) {
  const Variant kind(static_cast<int8_t>(aKind));
  if (aKind == kChangeDeleted) return VarArrayOf({kind, aKeys, Variant(int32_t{0})});
  if (aFields.empty()) return Variant::Null();
  TMemoryStream values;
  for (TField* f : aFields) FieldToStream(f, values, true);
  return VarArrayOf({kind, aKeys, Variant(static_cast<int32_t>(aFields.size())), StreamAsVar(values)});
}

void ReadChangeEntry(const Variant& aEntry, TKvRecords& aItem) {
  const int32_t kind = KV_UNIT::ElementInteger(aEntry, 0);
  // A deletion has only three elements, so element 3 must not be touched for it.
  if (kind != kChangeDeleted) {
    TMemoryStream values;
    VarAsStream(aEntry.GetElement(3), values);
    // Reading has to start at the first value, wherever filling the stream left the position.
    values.SetPosition(0);
    aItem.ReadRecords(values, KV_UNIT::ElementInteger(aEntry, 2), true);
  }
  aItem.UpdateKind =
      kind == kChangeModified || kind == kChangeInserted || kind == kChangeDeleted ? static_cast<uint8_t>(kind) : 0;
  aItem.KeyValues = aEntry.GetElement(1);
}

}  // namespace kv
