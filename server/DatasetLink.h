#pragma once
// The per-user link to datasets published on forms: the user's dispatcher
// asks it first for every request kind that is not built in. It serves the
// cursor commands ("ds_open", "ds_record", "ds_refresh", "ds_blob",
// "ds_close") by handing each to the TKvDatasetProvider whose cursor name
// the request's SQL item gives, found among the components of the user's
// provider owner.
#include <memory>
#include <string>
#include <vector>

#include "core/CompactHeap.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"

namespace kv {

class TmList;
class TkvUser;
class TKvDatasetProvider;

// One cursor name the link knows, with the provider that serves it.
class TkvDatasetLinkItem : public TObject {
public:
  TkvDatasetLinkItem(const std::string& aName, TKvDatasetProvider* aProvider) : Name(aName), Provider(aProvider) {}
  std::string ClassName() const override { return "TkvDatasetLinkItem"; }

  std::string Name;
  TKvDatasetProvider* Provider;
};

class TkvDatasetLink : public TObject {
public:
  KV_COMPACT_NEW
  explicit TkvDatasetLink(TkvUser* aUser);
  ~TkvDatasetLink() override;
  std::string ClassName() const override { return "TkvDatasetLink"; }

  // True when aType is a cursor command (letter case ignored), whether or
  // not a provider answered it; False lets the dispatcher go on.
  virtual bool Execute(const std::string& aType, TmList* aList);

  // True for the five cursor commands, letter case ignored.
  static bool IsCursorCommand(const std::string& aType);

  TkvUser* User() const { return user_; }
  // The provider serving the cursor name (letter case ignored), or nullptr.
  // The first lookup reads the providers of the user's provider owner;
  // components added to it later are not seen.
  TKvDatasetProvider* FindProvider(const std::string& aName);

private:
  TkvUser* user_;
  std::vector<std::unique_ptr<TkvDatasetLinkItem>> items_;
  TCriticalSection lock_;
  bool scanned_ = false;
};

}  // namespace kv
