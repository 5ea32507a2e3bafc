/*
 * Deletes the guarded object only if the guard owns it.
 */
#include "core/ThreadObject.h"

namespace kv {

TCustomThreadObject::~TCustomThreadObject() {
  if (owns_) delete object_;
}

}  // namespace kv
