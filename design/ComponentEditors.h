#pragma once
// The library's component editors.
#include <string>

#include "platform/classes/Designer.h"

namespace kv {

// The business-object manager: its one verb opens the collection editor of
// its "BOItems".
class TBOManagerEditor : public TComponentEditor {
public:
  using TComponentEditor::TComponentEditor;
  std::string ClassName() const override { return "TBOManagerEditor"; }
  int32_t GetVerbCount() const override { return 1; }
  std::string GetVerb(int32_t Index) const override;
  void ExecuteVerb(int32_t Index) override;
};

}  // namespace kv
