#pragma once
// The server half of the "DeltaData" plug-in: finds a record of its dataset
// by key and applies the changes a client sent (differences added or
// subtracted, values replaced), or reads field values back.
#include <functional>
#include <string>

#include "core/DeltaItem.h"
#include "server/Plugins.h"

namespace kv {

class TDataSet;
class TKvDeltaServer;

// aDone left True: the handler's result decides; set False: the built-in
// update runs.
using TOnUpdate = std::function<bool(TKvDeltaServer* Sender, TObject* aUser, bool& aDone)>;

class TKvDeltaServer : public TKvServerPlugin {
public:
  explicit TKvDeltaServer(TComponent* AOwner = nullptr);
  std::string ClassName() const override { return "TKvDeltaServer"; }

  void LoadFromStream(TStream* aStream) override;
  bool DoResponse(TObject* aUser, TpiList* aResult) override;
  // Applies the items to the record of the key; a read-only aUser changes
  // nothing. A failing item cancels the edit and raises.
  bool Update(TObject* aUser = nullptr);
  void ReadData(TpiList* aResult);

  TDeltaItem* FieldByName(const std::string& Name) const { return items_.FieldByName(Name); }
  int32_t GetFieldCount() const { return items_.Count(); }
  TDeltaItem* GetFields(int32_t Index) const { return items_.Items(Index); }
  TDataSet* Dataset() const { return dataset_; }
  void SetDataset(TDataSet* Value);
  void Notification(TComponent* AComponent, TOperation Operation) override;

  TOnUpdate OnUpdate;

private:
  bool Found();

  TDeltaItems items_;
  std::string command_;
  std::string readFields_;
  TDataSet* dataset_ = nullptr;
  std::string keyFields_;
  Variant keyValue_ = Variant::Null();
};

}  // namespace kv
