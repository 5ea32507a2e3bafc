#pragma once
// One change of a record field as the delta-data plug-in carries it: a
// difference to add or subtract, or a value (or blob content) to set.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TDataSet;
class TField;

enum TDeltaUpdateType : uint8_t { duNone, duIncrease, duDecrease, duReplace };

class TDeltaItem : public TObject {
public:
  std::string Name;
  Variant Value = Variant::Null();
  TDeltaUpdateType UpdateType = duNone;
  bool Blob = false;

  // Applies the item to its field of DataSet (which is being edited); a
  // missing field raises the dataset's field-lookup error. An increment
  // of a Null field starts from 0.
  void Apply(TDataSet* DataSet) const;
  void SaveToStream(TStream& Stream) const;
  // Checks lengths against the bytes left; EReadError for a malformed item
  // or an unknown update type.
  void LoadFromStream(TStream& Stream);
  void ReadBlobField(TField* Field);
  void WriteBlobField(TField* Field) const;
};

// The items of one request, in order.
class TDeltaItems {
public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TDeltaItem* Items(int32_t Index) const;  // EListError out of range
  // The first item of that name (ASCII case ignored); nullptr when none.
  TDeltaItem* FieldByName(const std::string& Name) const;
  TDeltaItem& Add(const std::string& Name, const Variant& Value, TDeltaUpdateType UpdateType, bool Blob);
  void Clear() { items_.clear(); }
  // Count (4 bytes), then the items.
  void SaveToStream(TStream& Stream) const;
  // Appends the items read; the list is left as it was when they are
  // malformed.
  void LoadFromStream(TStream& Stream);

private:
  std::vector<std::unique_ptr<TDeltaItem>> items_;
};

// New minus old for a numeric field; a Null old value counts as 0, a Null
// new value gives Null.
Variant DeltaDifference(const Variant& aNew, const Variant& aOld);

}  // namespace kv
