#pragma once

#include "platform/rtl/Exceptions.h"

namespace kv {

// aObject as a T, or EInvalidCast "Invalid class typecast" when it is none.
template <class T, class U>
T* CheckedCast(U* aObject) {
  T* t = dynamic_cast<T*>(aObject);
  if (!t) throw EInvalidCast("Invalid class typecast");
  return t;
}

}  // namespace kv
