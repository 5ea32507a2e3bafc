/*
 * Reads or updates one record of a dataset, found by key, on behalf of a user. LoadFromStream has
 * to run first: it stores the command and its arguments in members, and DoResponse then acts on
 * them. Update edits, and ReadData serialises, the record on which Found has left the dataset's
 * cursor.
 */
#include "server/DeltaData.h"

#include "core/KvUtils.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "server/User.h"
#include "platform/classes/PropertyRegistry.h"

namespace kv {

TKvDeltaServer::TKvDeltaServer(TComponent* AOwner) : TKvServerPlugin(AOwner) { SetServicename("DeltaData"); }

void TKvDeltaServer::SetDataset(TDataSet* Value) { SetComponentRef(this, dataset_, Value); }

void TKvDeltaServer::Notification(TComponent* AComponent, TOperation Operation) {
  TKvServerPlugin::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == dataset_) dataset_ = nullptr;
}

void TKvDeltaServer::LoadFromStream(TStream* aStream) {
  command_ = LoadSS(*aStream);
  if (command_ == "UPDATE") {
    std::string keyFields = LoadSS(*aStream);
    Variant keyValue;
    LoadVS(keyValue, *aStream);
    // Key and items are read into locals and moved into the members together, so a stream that
    // fails midway does not leave a new key paired with old items.
    TDeltaItems items;
    items.LoadFromStream(*aStream);
    keyFields_ = std::move(keyFields);
    keyValue_ = std::move(keyValue);
    items_ = std::move(items);
  } else if (command_ == "READ") {
    readFields_ = LoadSS(*aStream);
  }
}

bool TKvDeltaServer::Found() {
  // The empty options ask Locate for a full, case-sensitive match. Success also moves the cursor,
  // which the callers rely on.
  return dataset_ && !keyFields_.empty() && dataset_->Locate(keyFields_, keyValue_, TLocateOptions{});
}

bool TKvDeltaServer::DoResponse(TObject* aUser, TpiList* aResult) {
  if (command_ == "UPDATE") {
    if (OnUpdate) {
      // Starts as true, so a handler that leaves it alone has answered the request; setting it to
      // false falls through to Update.
      bool done = true;
      const bool result = OnUpdate(this, aUser, done);
      if (done) return result;
    }
    return Update(aUser);
  }
  if (command_ == "READ") {
    if (!Found()) return false;
    ReadData(aResult);
    return true;
  }
  return false;
}

bool TKvDeltaServer::Update(TObject* aUser) {
  // Read-only users read; they do not write through this road either.
  if (auto* user = dynamic_cast<TkvUser*>(aUser); user && user->UserInfo().ReadOnly) return false;
  // No changes counts as success, even when the record does not exist, because the lookup comes
  // after this test.
  if (items_.Count() == 0) return true;
  if (!Found()) return false;
  dataset_->Edit();
  try {
    for (int32_t i = 0; i < items_.Count(); ++i) items_.Items(i)->Apply(dataset_);
    dataset_->Post();
  } catch (...) {
    // A half-applied edit must not be posted by the next call's Locate.
    dataset_->Cancel();
    throw;
  }
  return true;
}

void TKvDeltaServer::ReadData(TpiList* aResult) {
  items_.Clear();
  std::vector<TField*> fields;
  if (readFields_.empty())
    for (int i = 0; i < dataset_->FieldCount(); ++i) fields.push_back(dataset_->Fields()->Fields(i));
  else fields = dataset_->GetFieldList(readFields_);
  // The stream holds the field count, then one item per field: two fields give the number 2
  // followed by two items.
  TMemoryStream stream;
  stream.WriteInt32(static_cast<int32_t>(fields.size()));
  for (TField* field : fields) {
    TDeltaItem item;
    item.Name = field->FieldName();
    if (field->IsBlob()) item.ReadBlobField(field);
    else item.Value = field->Value();
    item.SaveToStream(stream);
  }
  aResult->AddStream("DATA", stream);
}

namespace {
[[maybe_unused]] const bool deltaServerRegistered = [] {
  RegisterClass<TKvDeltaServer>("TKvDeltaServer", "TComponent")
      .String("ServiceName", &TKvDeltaServer::ServiceName, &TKvDeltaServer::SetServicename)
      .Component("Dataset", &TKvDeltaServer::Dataset, &TKvDeltaServer::SetDataset);
  return true;
}();
}  // namespace

}  // namespace kv
