/*
 * Answers interface queries for property groups and registers the library's base classes with
 * their published property.
 */
#include "core/KvBase.h"

#include "platform/rtl/AnsiStrings.h"
#include "platform/classes/PropertyRegistry.h"

namespace kv {

TKVBase::TKVBase(TComponent* AOwner) : TComponent(AOwner), about_(GetVersion()) {}

int32_t TKvServerProp::QueryInterface(const std::string& iid, void** obj) {
  // The lookup runs even when obj is null, so a caller can ask just whether the interface is
  // there.
  void* found = GetInterface(iid);
  if (obj) *obj = found;
  return found ? S_OK : E_NOINTERFACE;
}

void* TKvServerProp::GetInterface(const std::string& iid) {
  // GUID texts compare without regard to the case of their hex digits.
  return SameText(iid, IID_IInterface) ? static_cast<void*>(this) : nullptr;
}

namespace {
// Exists for its initializer, which registers the classes during static initialization.
[[maybe_unused]] const bool kvBaseRegistered = [] {
  RegisterClass<TKVBase>("TKVBase", "TComponent").String("AAbout_Kavlon", &TKVBase::AAbout_Kavlon, &TKVBase::SetAbout);
  RegisterClass<TKVStreamBase>("TKVStreamBase", "TKVBase");
  RegisterClass<TKvServerProp>("TKvServerProp", "TPersistent");
  return true;
}();
}  // namespace

}  // namespace kv
