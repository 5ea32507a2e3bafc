/*
 * Copies and normalizes the settings of an automatic id, and registers them as named properties,
 * so that values set by code, by Assign or through the registry all pass the same setters and
 * names are trimmed on each road.
 */
#include "client/AutoUid.h"

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TUidFillTime, ufInsert, ufPost)

void TkvAutoUid::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TkvAutoUid*>(Source);
  if (!s) return TPersistent::Assign(Source);
  SetEnabled(s->Enabled());
  SetFieldName(s->FieldName());
  SetName(s->Name());
  SetUidFillTime(s->UidFillTime());
}

void TkvAutoUid::SetFieldName(const std::string& Value) { fieldName_ = Trim(Value); }

void TkvAutoUid::SetName(const std::string& Value) { name_ = Trim(Value); }

namespace {
// Registration happens as a side effect of initializing this constant; nothing reads its value.
[[maybe_unused]] const bool autoUidRegistered = [] {
  RegisterClass<TkvAutoUid>("TkvAutoUid", "TPersistent")
      .Bool("Enabled", &TkvAutoUid::Enabled, &TkvAutoUid::SetEnabled)
      .String("FieldName", &TkvAutoUid::FieldName, &TkvAutoUid::SetFieldName)
      .String("Name", &TkvAutoUid::Name, &TkvAutoUid::SetName)
      .Enum("UidFillTime", &TkvAutoUid::UidFillTime, &TkvAutoUid::SetUidFillTime, ufInsert);
  return true;
}();
}  // namespace

}  // namespace kv
