#pragma once
// A server plug-in that serves PLUGIN requests for one service name.
#include "platform/rtl/Object.h"

namespace kv {

class TKvServerPlugin : public TObject {
public:
  ~TKvServerPlugin() override = default;
};

}  // namespace kv
