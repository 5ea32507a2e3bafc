#pragma once
// The per-user file service ("#FILESERV" requests), present with soSupportFile.
#include "platform/rtl/Object.h"

namespace kv {

class TmList;

class TkvServerFileService : public TObject {
public:
  ~TkvServerFileService() override = default;
  // Runs the file command of aRequest; aReply arrives holding ID and RESULT
  // True. False: the command failed.
  virtual bool HandleCommand(TmList* aRequest, TmList* aReply) = 0;
};

}  // namespace kv
