/*
 * Copying is double dispatch: Assign hands the work to the source's AssignTo, whose default raises
 * EConvertError through the destination, so the message names both classes.
 */
#include "platform/classes/Persistent.h"

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

void TPersistent::Assign(TPersistent* Source) {
  // AssignError does not return, so a null Source never reaches the call below.
  if (Source == nullptr) AssignError(nullptr);
  Source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* Dest) { Dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
  std::string source = Source ? Source->ClassName() : "nil";
  throw EConvertError(Format("Cannot assign a %s to a %s", source.c_str(), ClassName().c_str()));
}

std::string TPersistent::GetNamePath() const {
  std::string path = ClassName();
  if (TPersistent* owner = GetOwner()) {
    std::string ownerPath = owner->GetNamePath();
    if (!ownerPath.empty()) path = ownerPath + "." + path;
  }
  return path;
}

}  // namespace kv
