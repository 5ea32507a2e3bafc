#pragma once
// A Variant behind a lock, for values that several threads read and change,
// and a plain Variant holder for single-threaded use.
#include <cstdint>

#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TCustomThreadValue : public TObject {
public:
  TCustomThreadValue() = default;  // the Integer 0
  TCustomThreadValue(const TCustomThreadValue&) = delete;
  TCustomThreadValue& operator=(const TCustomThreadValue&) = delete;

  Variant GetValue() const;  // a copy
  Variant Value() const { return GetValue(); }
  void SetValue(const Variant& V);
  // Adds or subtracts N with Variant arithmetic, as one step under the lock:
  // integers stay Integer while they fit (Int64 beyond), Currency and dates
  // keep their type, Empty counts as 0, Null stays Null, other values go
  // through Double. Returns the new value.
  Variant Inc(int32_t N = 1);
  Variant Dec(int32_t N = 1);
  void Reset(const Variant& V) { SetValue(V); }

private:
  mutable TCriticalSection lock_;
  Variant value_{int32_t{0}};
};

class TThreadValue : public TCustomThreadValue {};

// No lock: for single-threaded use.
class TkvCustomSimpleValue : public TObject {
public:
  TkvCustomSimpleValue() : value_(Variant::Null()) {}
  explicit TkvCustomSimpleValue(const Variant& V) : value_(V) {}

  const Variant& Value() const { return value_; }
  void SetValue(const Variant& V) { value_ = V; }

private:
  Variant value_;
};

class TSimpleValue : public TkvCustomSimpleValue {
public:
  using TkvCustomSimpleValue::TkvCustomSimpleValue;
};

// v + n by the Variant arithmetic described at TCustomThreadValue::Inc.
Variant VarAddInt(const Variant& v, int64_t n);

}  // namespace kv
