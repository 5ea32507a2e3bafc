#pragma once
// The client half of the "DeltaData" plug-in: collects the changes of a
// record (differences for numeric fields, values for others, content for
// blobs) and sends them with the key that finds the record; reads field
// values of that record back.
#include <string>

#include "client/Plugins.h"
#include "core/DeltaItem.h"

namespace kv {

class TDataSet;
class TField;

class TKVDeltaClient : public TKvClientPlugin {
public:
  explicit TKVDeltaClient(TComponent* AOwner = nullptr);
  std::string ClassName() const override { return "TKVDeltaClient"; }

  void SaveToStream(TStream& aStream) override;

  // One item per field named (all fields for an empty list); with aReadKey
  // the key is read from DataSet first.
  void AddDelta(TDataSet* DataSet, const std::string& FieldNames, bool aReadKey);
  // Raises "Can not find keyfields" when KeyFields names no field.
  void ReadKey(TDataSet* DataSet);
  void Add(const std::string& Name, const Variant& Value, TDeltaUpdateType UpdateType);
  void AddBlobField(TField* Field);
  void AddStream(const std::string& Name, TStream& Stream);
  void Clear() { items_.Clear(); }
  TDeltaItem* FieldByname(const std::string& Name) const { return items_.FieldByName(Name); }
  int32_t GetFieldCount() const { return items_.Count(); }
  TDeltaItem* GetFields(int32_t Index) const { return items_.Items(Index); }
  const Variant& KeyValue() const { return keyValue_; }
  void SetKeyvalue(const Variant& Value) { keyValue_ = Value; }
  const std::string& KeyFields() const { return keyFields_; }
  void SetKeyFields(const std::string& Value) { keyFields_ = Value; }

  bool Update();
  // On success the items are the fields read.
  bool Read(const std::string& FieldNames);

private:
  std::string command_;
  TDeltaItems items_;
  std::string readFields_;
  Variant keyValue_ = Variant::Null();
  std::string keyFields_;
};

}  // namespace kv
