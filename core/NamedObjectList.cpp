/*
 * Keeps names and owned objects in two parallel lists, so each change is applied to both.
 * CheckIndex guards the index-based calls, while lookup by name scans for the first match and
 * reports absence through its result instead of an exception.
 */
#include "core/NamedObjectList.h"

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

TCustomNamedObjectList::~TCustomNamedObjectList() { Clear(); }

void TCustomNamedObjectList::CheckIndex(int32_t i) const {
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
}

int32_t TCustomNamedObjectList::Add(const std::string& Name, TObject* Obj) {
  names_.Add(Name);
  try {
    return objects_.Add(Obj);
  } catch (...) {
    // Without taking the name back, names_ would stay one entry longer and later names would no
    // longer match their objects.
    names_.Delete(names_.Count() - 1);
    throw;
  }
}

void TCustomNamedObjectList::Delete(int32_t i) {
  CheckIndex(i);
  names_.Delete(i);
  objects_.Delete(i);
}

TObject* TCustomNamedObjectList::Extract(int32_t i) {
  CheckIndex(i);
  TObject* obj = objects_.GetObject(i);
  names_.Delete(i);
  // By index: the same object may stand at two places.
  objects_.SetOwnsObjects(false);
  // Ownership is off just for this call, which would otherwise free the object about to be
  // returned.
  objects_.Delete(i);
  objects_.SetOwnsObjects(true);
  return obj;
}

void TCustomNamedObjectList::Clear() {
  names_.Clear();
  objects_.Clear();
}

TObject* TCustomNamedObjectList::GetItems(int32_t i) const {
  CheckIndex(i);
  return objects_.GetObject(i);
}

std::string TCustomNamedObjectList::GetNames(int32_t i) const {
  CheckIndex(i);
  return names_.Get(i);
}

int32_t TCustomNamedObjectList::IndexOf(std::string_view Name) const {
  for (int32_t i = 0; i < names_.Count(); ++i)
    if (SameText(names_.Get(i), Name)) return i;
  return -1;
}

TObject* TCustomNamedObjectList::GetObjects(std::string_view Name) const {
  int32_t i = IndexOf(Name);
  return i < 0 ? nullptr : objects_.GetObject(i);
}

}  // namespace kv
