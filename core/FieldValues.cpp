/*
 * Converts between dataset fields and Variants, one field at a time or a whole record as an array
 * in field order. VarAsField and FieldAsVar hold the rules for each kind of field; the record and
 * blob functions add their own checks and then go through these two.
 */
#include "core/FieldValues.h"

#include <algorithm>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

namespace {

constexpr const char* SInvalidCast = "Invalid class typecast";

bool IsLargeInt(const TField* f) { return dynamic_cast<const TLargeintField*>(f) != nullptr; }

}  // namespace

void VarAsField(const Variant& V, TField* Field) {
  // Handled first, so the conversions below do not meet an Empty or Null value.
  if (V.IsClear()) return Field->Clear();
  if (Field->IsBlob()) {
    if (!V.IsByteArray()) return Field->SetValue(V);
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (!blob) return Field->SetValue(V);
    TMemoryStream s;
    const uint8_t* p = V.ArrayData();
    if (p && V.ElementCount() > 0) s.WriteBuffer(p, V.ElementCount());
    // Writing left the position at the end; loading has to start at the first byte.
    s.SetPosition(0);
    return blob->LoadFromStream(s);
  }
  // Text keeps all 64 bits: 9007199254740993 would turn into 9007199254740992 on its way through a
  // double.
  if (IsLargeInt(Field)) return Field->SetAsString(V.AsString());
  Field->SetValue(V);
}

Variant FieldAsVar(TField* Field) {
  if (Field->IsBlob()) {
    if (Field->IsNull()) return Variant::Null();
    std::string bytes = Field->AsString();
    // An empty blob and a null one both give Null, so writing the result back with VarAsField
    // clears the field.
    if (bytes.empty()) return Variant::Null();
    return Variant::ByteArray(bytes.data(), bytes.size());
  }
  if (IsLargeInt(Field)) return Field->IsNull() ? Variant::Null() : Variant(Field->AsString());
  return Field->Value();
}

void VarAsRecord(const Variant& V, TDataSet* DataSet) {
  // A byte array is an array too, but it stands for one blob value and not for a record.
  if (!V.IsArray() || V.IsByteArray()) throw EVariantError("Variant is not an array");
  // The shorter side decides: an array with bounds 1 to 3 and a dataset of 5 fields fill fields 0
  // to 2 from elements 1 to 3.
  int32_t n = std::min(DataSet->FieldCount(), V.ElementCount());
  for (int32_t i = 0; i < n; ++i) VarAsField(V.GetElement(V.LowBound() + i), DataSet->Fields()->Fields(i));
}

Variant RecordAsVar(TDataSet* DataSet) {
  int32_t n = DataSet->FieldCount();
  Variant v = Variant::CreateArray(0, n - 1, varVariant);
  for (int32_t i = 0; i < n; ++i) v.PutElement(i, FieldAsVar(DataSet->Fields()->Fields(i)));
  return v;
}

TField* DBF(TDataSet* DataSet, std::string_view Name) { return DataSet->FieldByName(Name); }

TBlobField* BlobField(TDataSet* DataSet, std::string_view Name) {
  return CheckedCast<TBlobField>(DBF(DataSet, Name));
}

TLargeintField* LargeIntField(TDataSet* DataSet, std::string_view Name) {
  return CheckedCast<TLargeintField>(DBF(DataSet, Name));
}

Variant Blob2V(TField* Field) {
  if (!Field->IsBlob()) throw EInvalidCast(SInvalidCast);
  return FieldAsVar(Field);
}

void V2Blob(const Variant& V, TField* Field) {
  if (!Field->IsBlob()) throw EInvalidCast(SInvalidCast);
  VarAsField(V, Field);
}

}  // namespace kv
