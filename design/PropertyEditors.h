#pragma once
// The library's property editors. Their dialogs go through the replaceable
// handlers of platform/app/DesignDialogs.h.
#include <string>
#include <vector>

#include "platform/classes/Designer.h"

namespace kv {

// The database name of a data provider: a sorted list of the session's
// aliases.
class TBDEDatabaseNameProperty : public TStringProperty {
public:
  using TStringProperty::TStringProperty;
  std::string ClassName() const override { return "TBDEDatabaseNameProperty"; }
  TPropertyAttributes GetAttributes() const override { return {paValueList, paSortList}; }
  std::vector<std::string> GetValues() const override;
};

// A file name chosen in a file-open dialog: an existing file of any name,
// starting in the directory of the current value.
class TKvFileNameProperty : public TStringProperty {
public:
  using TStringProperty::TStringProperty;
  std::string ClassName() const override { return "TKvFileNameProperty"; }
  TPropertyAttributes GetAttributes() const override { return {paDialog}; }
  void Edit() override;
};

// A directory chosen in the directory selection, starting at the current value.
class TKvDirectoryProperty : public TStringProperty {
public:
  using TStringProperty::TStringProperty;
  std::string ClassName() const override { return "TKvDirectoryProperty"; }
  TPropertyAttributes GetAttributes() const override { return {paDialog}; }
  void Edit() override;
};

}  // namespace kv
