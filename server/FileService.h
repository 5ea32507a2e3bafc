#pragma once
// The per-user file service ("#FILESERV" requests), present with soSupportFile.
#include "platform/rtl/Object.h"

namespace kv {

class TkvServerFileService : public TObject {
public:
  ~TkvServerFileService() override = default;
};

}  // namespace kv
