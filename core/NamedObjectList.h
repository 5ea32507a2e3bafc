#pragma once
// A list of named objects that owns its objects. Names may repeat; lookups
// find the first entry, ignoring ASCII case.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/classes/StringLists.h"
#include "platform/rtl/Lists.h"

namespace kv {

// Not thread-safe: owners serialise access. Index errors raise EListError
// "List index out of bounds (%d)".
class TCustomNamedObjectList : public TObject {
public:
  TCustomNamedObjectList() = default;
  ~TCustomNamedObjectList() override;
  TCustomNamedObjectList(const TCustomNamedObjectList&) = delete;
  TCustomNamedObjectList& operator=(const TCustomNamedObjectList&) = delete;

  // The list owns Obj from now on.
  int32_t Add(const std::string& Name, TObject* Obj);
  void Delete(int32_t i);       // frees the object
  TObject* Extract(int32_t i);  // hands the object back to the caller
  void Clear();

  TObject* GetItems(int32_t i) const;
  std::string GetNames(int32_t i) const;
  int32_t IndexOf(std::string_view Name) const;  // -1 when absent
  int32_t Count() const { return objects_.Count(); }
  TObject* GetObjects(std::string_view Name) const;  // nullptr when absent

private:
  void CheckIndex(int32_t i) const;

  // Entry i of both lists belongs together.
  TStringList names_;
  TObjectList objects_{true};
};

class TNamedObjectList : public TCustomNamedObjectList {
public:
  using TCustomNamedObjectList::TCustomNamedObjectList;
};

}  // namespace kv
