/*
 * Supplies the values and dialogs behind the property editors: alias names copied from the session
 * and sorted, or a path picked by the user.
 */
#include "design/PropertyEditors.h"

#include <algorithm>

#include "platform/app/DesignDialogs.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/AnsiStrings.h"
#include "sql/Session.h"

namespace kv {

std::vector<std::string> TBDEDatabaseNameProperty::GetValues() const {
  TStringList aliases;
  Session().GetAliasNames(aliases);
  std::vector<std::string> names;
  for (int32_t i = 0; i < aliases.Count(); ++i) names.push_back(aliases.Get(i));
  // The strict "< 0" matters: std::sort needs equal names to compare false both ways.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  return names;
}

void TKvFileNameProperty::Edit() {
  TOpenFileOptions options;
  std::string name = GetValue();
  options.InitialDir = ExtractFilePath(name);
  options.Filter = "*.*";
  options.FileMustExist = true;
  // The property is written only when the dialog reports success; otherwise it keeps its value.
  if (OpenFileDialog(options, name)) SetValue(name);
}

void TKvDirectoryProperty::Edit() {
  std::string dir = GetValue();
  if (SelectDirectory(GetName(), dir)) SetValue(dir);
}

}  // namespace kv
