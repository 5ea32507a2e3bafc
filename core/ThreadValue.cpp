/*
 * Adds integers to Variants and guards one Variant for several threads. Inc and Dec hold the lock
 * across read, addition and store, so no concurrent change is lost. The addition itself is a free
 * function that takes no lock.
 */
#include "core/ThreadValue.h"

#include <limits>

namespace kv {

Variant VarAddInt(const Variant& v, int64_t n) {
  switch (v.VType()) {
    case varEmpty: return VarAddInt(Variant(int32_t{0}), n);
    case varNull: return Variant::Null();
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: {
      int64_t a = v.AsInt64(), r;
      // A sum past 64 bits falls back to Double, which may round.
      if (__builtin_add_overflow(a, n, &r)) return Variant(static_cast<double>(a) + static_cast<double>(n));
      // Small types widen: Byte 255 plus 1 gives Integer 256, and Integer 2147483647 plus 1 gives
      // Int64 2147483648. An Int64 stays Int64 even when the sum is small.
      if (v.VType() != varInt64 && r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())
        return Variant(static_cast<int32_t>(r));
      return Variant(static_cast<long long>(r));
    }
    case varCurrency: return Variant(v.AsCurrency() + Currency::FromInt(n));
    case varDate: return Variant(TDateTime(v.AsDateTime().Val + static_cast<double>(n)));
    default: return Variant(v.AsDouble() + static_cast<double>(n));
  }
}

Variant TCustomThreadValue::GetValue() const {
  TLock guard(lock_);
  return value_;
}

void TCustomThreadValue::SetValue(const Variant& V) {
  TLock guard(lock_);
  value_ = V;
}

Variant TCustomThreadValue::Inc(int32_t N) {
  TLock guard(lock_);
  value_ = VarAddInt(value_, N);
  return value_;
}

Variant TCustomThreadValue::Dec(int32_t N) {
  TLock guard(lock_);
  // Widened before negating, because -2147483648 has no positive 32-bit counterpart.
  value_ = VarAddInt(value_, -static_cast<int64_t>(N));
  return value_;
}

}  // namespace kv
