#pragma once
// Automatic unique ids of a client dataset: which field takes the next value
// of which server counter, and when (as a record is inserted, or when the
// inserted record is posted).
#include <cstdint>
#include <string>

#include "platform/classes/Persistent.h"
#include "platform/classes/TypeInfo.h"

namespace kv {

enum TUidFillTime : uint8_t { ufInsert, ufPost };
KV_DECLARE_ENUM_INFO(TUidFillTime);

class TkvAutoUid : public TPersistent {
public:
  TkvAutoUid() = default;
  std::string ClassName() const override { return "TkvAutoUid"; }

  // From another TkvAutoUid through the setters; any other source raises
  // the assign error.
  void Assign(TPersistent* Source) override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value) { enabled_ = Value; }
  // Stored trimmed.
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& Value);
  // The server's unique-id counter; stored trimmed.
  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value);
  TUidFillTime UidFillTime() const { return uidFillTime_; }
  void SetUidFillTime(TUidFillTime Value) { uidFillTime_ = Value; }

  // Enabled with both names given, at the fill time asked for.
  bool FillsAt(TUidFillTime Time) const {
    return enabled_ && !name_.empty() && !fieldName_.empty() && uidFillTime_ == Time;
  }

private:
  bool enabled_ = false;
  std::string fieldName_;
  std::string name_;
  TUidFillTime uidFillTime_ = ufInsert;
};

}  // namespace kv
