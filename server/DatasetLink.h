#pragma once
// The per-user link to datasets placed on forms (cursor commands).
#include <string>

#include "platform/rtl/Object.h"

namespace kv {

class TmList;

class TkvDatasetLink : public TObject {
public:
  // Runs a request kind it serves; False when it does not serve aType.
  virtual bool Execute(const std::string& aType, TmList* aList) = 0;
};

}  // namespace kv
