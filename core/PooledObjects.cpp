/*
 * Switches the stream pool and the list pool together.
 */
#include "core/KvGlobals.h"
#include "core/MessageList.h"
#include "core/StreamPool.h"

namespace kv {

void UsePooledObject(bool On) {
  CreateStreamPool(On);
  CreateListPool(On);
}

}  // namespace kv
