#pragma once
// The per-user data object: makes the datasets a provider works with for one
// user and caches one of each kind. A concrete provider derives from it and
// fills in the factories.
#include <array>
#include <cstdint>
#include <memory>

#include "platform/rtl/Object.h"

namespace kv {

class TkvUser;
class TKvCustomDataProvider;

class TKVDBDataProvider : public TObject {
public:
  // Stores both and takes the provider's SweepInterval as the threshold.
  // The cached objects are made by RecreateAsset, which Make calls once the
  // object is complete (factories are virtual).
  TKVDBDataProvider(TKvCustomDataProvider* aProvider, TkvUser* aUser);
  ~TKVDBDataProvider() override;
  TKVDBDataProvider(const TKVDBDataProvider&) = delete;
  TKVDBDataProvider& operator=(const TKVDBDataProvider&) = delete;
  std::string ClassName() const override { return "TKVDBDataProvider"; }

  // A data object of class T with its cached objects made.
  template <class T, class... A>
  static std::unique_ptr<T> Make(TKvCustomDataProvider* aProvider, TkvUser* aUser, A&&... aArgs) {
    auto object = std::make_unique<T>(aProvider, aUser, std::forward<A>(aArgs)...);
    object->RecreateAsset();
    return object;
  }

  // Hook run on every cached object handed out.
  virtual void GetDataObject(TObject*& /*aObject*/) {}
  // Factories of new objects; the base makes none.
  virtual std::unique_ptr<TObject> CreateQuery() { return nullptr; }
  virtual std::unique_ptr<TObject> CreateExecQuery() { return nullptr; }
  virtual std::unique_ptr<TObject> CreateTable() { return nullptr; }
  virtual std::unique_ptr<TObject> CreateStoredproc() { return nullptr; }
  virtual std::unique_ptr<TObject> CreateExecProc() { return nullptr; }

  // Cached objects. With a threshold, an object used more than threshold
  // times is replaced by a new one before it is handed out again.
  TObject* GetQuery() { return Get(kQuery); }
  TObject* GetExecQuery() { return Get(kExecQuery); }
  TObject* Gettable() { return Get(kTable); }
  TObject* GetStoredProc() { return Get(kStoredProc); }
  TObject* GetExecproc() { return Get(kExecProc); }

  // Frees the cached objects and makes new ones: table, query, stored
  // procedure, execution query, execution procedure.
  void RecreateAsset();
  // Frees the cached objects.
  void ClearAsset();
  void Setproperty(TObject* /*aObject*/) {}

  TKvCustomDataProvider* Provider() const { return provider_; }
  TkvUser* User() const { return user_; }
  // The object now belongs to aUser (taken from the session buffer or a pool).
  void SetUser(TkvUser* aUser) { user_ = aUser; }
  uint32_t Threshold() const { return threshold_; }

private:
  enum TAsset { kTable, kQuery, kStoredProc, kExecQuery, kExecProc, kAssetCount };
  std::unique_ptr<TObject> Make(TAsset aKind);
  TObject* Get(TAsset aKind);

  TKvCustomDataProvider* provider_;
  TkvUser* user_;
  uint32_t threshold_;
  std::array<std::unique_ptr<TObject>, kAssetCount> assets_;
  std::array<uint32_t, kAssetCount> uses_{};
};

}  // namespace kv
