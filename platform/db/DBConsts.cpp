/*
 * Throws EDatabaseError, prefixing the component's name and a colon only when there is one.
 */
#include "platform/db/DBConsts.h"

#include "platform/classes/Component.h"

namespace kv {

void DatabaseError(const std::string& Message, const TComponent* Component) {
  if (Component && !Component->Name().empty()) throw EDatabaseError(Component->Name() + ": " + Message);
  throw EDatabaseError(Message);
}

}  // namespace kv
