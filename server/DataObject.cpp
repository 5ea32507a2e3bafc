/*
 * Caches one object of each kind for a user and hands it out through Get, which replaces it after
 * enough uses; until RecreateAsset has run the slots are empty.
 */
#include "server/DataObject.h"

#include "server/DataProvider.h"

namespace kv {

TKVDBDataProvider::TKVDBDataProvider(TKvCustomDataProvider* aProvider, TkvUser* aUser)
    : provider_(aProvider), user_(aUser), threshold_(aProvider ? aProvider->SweepInterval() : 0) {}

TKVDBDataProvider::~TKVDBDataProvider() { ClearAsset(); }

std::unique_ptr<TObject> TKVDBDataProvider::Make(TAsset aKind) {
  switch (aKind) {
    case kTable: return CreateTable();
    case kQuery: return CreateQuery();
    case kStoredProc: return CreateStoredproc();
    case kExecQuery: return CreateExecQuery();
    case kExecProc: return CreateExecProc();
    case kAssetCount: break;
  }
  return nullptr;
}

TObject* TKVDBDataProvider::Get(TAsset aKind) {
  std::unique_ptr<TObject>& asset = assets_[aKind];
  uint32_t& uses = uses_[aKind];
  // With a threshold of 3 one object is handed out four times (uses 0 to 3); the fifth call finds
  // 4 and makes a new one.
  if (threshold_ != 0 && asset && uses > threshold_) {
    uses = 0;
    asset.reset();
    asset = Make(aKind);
  }
  TObject* object = asset.get();
  GetDataObject(object);
  ++uses;
  return object;
}

void TKVDBDataProvider::RecreateAsset() {
  ClearAsset();
  for (int kind = kTable; kind < kAssetCount; ++kind) assets_[kind] = Make(static_cast<TAsset>(kind));
}

void TKVDBDataProvider::ClearAsset() {
  for (auto& asset : assets_) asset.reset();
}

}  // namespace kv
