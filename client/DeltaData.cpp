/*
 * Gathers the field changes of one record, sends them with its key, and reads field values back.
 * AddDelta and the Add methods fill items_, ReadKey or SetKeyvalue supplies the key, then Update
 * or Read sets command_ and runs Execute. SaveToStream picks what it writes by command_, so that
 * must be set first. Items stay after Update: call Clear before the next record, or the same
 * differences go out again.
 */
#include "client/DeltaData.h"

#include "client/RequestBase.h"
#include "core/KvUtils.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Exceptions.h"
#include "platform/classes/PropertyRegistry.h"

namespace kv {

TKVDeltaClient::TKVDeltaClient(TComponent* AOwner) : TKvClientPlugin(AOwner) { SetServiceName("DeltaData"); }

void TKVDeltaClient::SaveToStream(TStream& aStream) {
  SaveSS(command_, aStream);
  if (command_ == "UPDATE") {
    SaveSS(keyFields_, aStream);
    SaveVS(keyValue_, aStream);
    items_.SaveToStream(aStream);
  } else if (command_ == "READ") {
    SaveSS(readFields_, aStream);
  }
}

void TKVDeltaClient::ReadKey(TDataSet* DataSet) {
  // Reset first, so that a failed lookup does not leave the key of an earlier record behind.
  keyValue_ = Variant::Null();
  const std::vector<TField*> fields = DataSet->GetFieldList(keyFields_);
  if (fields.empty()) throw Exception("Can not find keyfields");
  if (fields.size() == 1) {
    keyValue_ = fields[0]->Value();
    return;
  }
  // Several key fields make an array in field list order: values 7 and 3 give (7, 3), while a
  // single field stays the plain 7.
  Variant key = VArray(static_cast<int32_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) key.PutElement(static_cast<int32_t>(i), fields[i]->Value());
  keyValue_ = key;
}

void TKVDeltaClient::AddDelta(TDataSet* DataSet, const std::string& FieldNames, bool aReadKey) {
  if (aReadKey) ReadKey(DataSet);
  std::vector<TField*> fields;
  if (FieldNames.empty())
    for (int i = 0; i < DataSet->FieldCount(); ++i) fields.push_back(DataSet->Fields()->Fields(i));
  else fields = DataSet->GetFieldList(FieldNames);
  for (TField* field : fields) {
    // A number goes as its change, marked duIncrease: 10 edited to 13 goes as 3. Unchanged fields
    // get an item too.
    if (dynamic_cast<TNumericField*>(field))
      items_.Add(field->FieldName(), DeltaDifference(field->Value(), field->OldValue()), duIncrease, false);
    else if (field->IsBlob()) AddBlobField(field);
    else Add(field->FieldName(), field->Value(), duReplace);
  }
}

void TKVDeltaClient::Add(const std::string& Name, const Variant& Value, TDeltaUpdateType UpdateType) {
  items_.Add(Name, Value, UpdateType, false);
}

void TKVDeltaClient::AddBlobField(TField* Field) {
  items_.Add(Field->FieldName(), Variant::Null(), duReplace, true).ReadBlobField(Field);
}

void TKVDeltaClient::AddStream(const std::string& Name, TStream& Stream) {
  items_.Add(Name, S2V(Stream), duReplace, true);
}

bool TKVDeltaClient::Update() {
  command_ = "UPDATE";
  return Execute(false);
}

bool TKVDeltaClient::Read(const std::string& FieldNames) {
  command_ = "READ";
  readFields_ = FieldNames;
  if (!Execute(false)) return false;
  TMemoryStream data;
  Result()->ReadStream("DATA", data);
  data.SetPosition(0);
  // Loaded into a separate list, so that items_ keeps its old content when loading raises.
  TDeltaItems read;
  read.LoadFromStream(data);
  items_ = std::move(read);
  return true;
}

namespace {
[[maybe_unused]] const bool deltaClientRegistered = [] {
  RegisterClass<TKVDeltaClient>("TKVDeltaClient", "TComponent")
      .String("ServiceName", &TKVDeltaClient::ServiceName, &TKVDeltaClient::SetServiceName)
      .Component("Request", &TKVDeltaClient::Request, &TKVDeltaClient::SetRequest)
      .String("KeyFields", &TKVDeltaClient::KeyFields, &TKVDeltaClient::SetKeyFields);
  return true;
}();
}  // namespace

}  // namespace kv
