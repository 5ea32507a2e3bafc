#include "server/Plugins.h"

#include <atomic>

#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {
std::atomic<uint64_t> plgNextStateKey{1};
}  // namespace

TKvServerPlugin::TKvServerPlugin(TComponent* AOwner) : TKvPlugin(AOwner), stateKey_(plgNextStateKey.fetch_add(1)) {}

TKvServerPlugin* FindService(TComponent* aOwner, const std::string& aName) {
  if (!aOwner) return nullptr;
  for (int i = 0; i < aOwner->ComponentCount(); ++i)
    if (auto* plugin = dynamic_cast<TKvServerPlugin*>(aOwner->Components(i)))
      if (SameText(plugin->ServiceName(), aName)) return plugin;
  return nullptr;
}

}  // namespace kv
