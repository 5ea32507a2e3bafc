/*
 * Connects the manager's designer verb to the collection editor, after the base class has handled
 * the index.
 */
#include "design/ComponentEditors.h"

#include "platform/app/DesignDialogs.h"
#include "server/BusinessObjects.h"

namespace kv {

std::string TBOManagerEditor::GetVerb(int32_t Index) const {
  TComponentEditor::GetVerb(Index);  // checks the index
  return "BusinessObject Editor";
}

void TBOManagerEditor::ExecuteVerb(int32_t Index) {
  TComponentEditor::ExecuteVerb(Index);
  auto* manager = dynamic_cast<TBOManager*>(component_);
  // The cast gives null for a component of another class; nothing opens then.
  if (!manager) return;
  ShowCollectionEditor(manager, manager->BOItems(), "BOItems");
}

}  // namespace kv
