#pragma once
// The manager of business objects that BOEXEC requests run. The server only
// keeps a reference to it (dropped when the manager goes away).
#include <functional>
#include <string>

#include "core/KvBase.h"

namespace kv {

class TkvUser;
class TkvParams;

// Fired after a BOEXEC answered with a dataset; ACloseSession set closes the
// user's database session.
using TkvOnFinishBO =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& ABOName, bool& ACloseSession)>;

class TBOManager : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TBOManager"; }

  // Runs the business object named in aCall. A dataset it answers with is
  // handed over in aDataset (freed by the caller while AutoFree stays True).
  // The base knows no business object.
  virtual bool Execute(TkvUser* aUser, const std::string& aCall, TkvParams* aParams, TkvParams* aResult,
                       TObject*& aDataset, bool& AutoFree) {
    return false;
  }

  TkvOnFinishBO OnFinishBO;
};

}  // namespace kv
