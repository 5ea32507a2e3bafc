#pragma once
// Objects that can copy their state from one another (Assign) and that know
// their owner, so that a property group can be named by its path.
#include <string>

#include "platform/rtl/Object.h"

namespace kv {

class TPersistent : public TObject {
public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;  // state is copied through Assign
  TPersistent& operator=(const TPersistent&) = delete;

  // Copies Source's state into this object. The default asks Source to copy
  // itself (AssignTo); a class that knows neither side raises EConvertError
  // "Cannot assign a <source class or nil> to a <this class>".
  virtual void Assign(TPersistent* Source);
  // The object that owns this one (a component for its property groups, a
  // collection for its items); nullptr by default.
  virtual TPersistent* GetOwner() const { return nullptr; }
  // "Owner.Path.ClassName" by default; components give their Name.
  virtual std::string GetNamePath() const;

protected:
  virtual void AssignTo(TPersistent* Dest);
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

}  // namespace kv
