/*
 * Gives each server plug-in a key of its own and finds a plug-in by service name among an owner's
 * components.
 */
#include "server/Plugins.h"

#include <atomic>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {
// Atomic, so plug-ins made on different threads still get different keys.
std::atomic<uint64_t> nextStateKey{1};
}  // namespace KV_UNIT
}  // namespace

TKvServerPlugin::TKvServerPlugin(TComponent* AOwner)
    : TKvPlugin(AOwner), stateKey_(KV_UNIT::nextStateKey.fetch_add(1)) {}

TKvServerPlugin* FindService(TComponent* aOwner, const std::string& aName) {
  if (!aOwner) return nullptr;
  for (int i = 0; i < aOwner->ComponentCount(); ++i)
    if (auto* plugin = dynamic_cast<TKvServerPlugin*>(aOwner->Components(i)))
      if (SameText(plugin->ServiceName(), aName)) return plugin;
  return nullptr;
}

}  // namespace kv
