/*
 * Holds a table's index definitions in the order they were added and searches them one after
 * another, so of several equal matches the first added wins.
 */
#include "platform/db/IndexDefs.h"

#include "platform/db/Fields.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

TIndexDef* TIndexDefs::Add(const std::string& Name, const std::string& Fields, TIndexOptions Options) {
  items_.push_back(std::make_unique<TIndexDef>(Name, Fields, Options));
  return items_.back().get();
}

TIndexDef* TIndexDefs::Find(std::string_view Name) const {
  for (const auto& d : items_)
    if (SameText(d->Name(), Name)) return d.get();
  return nullptr;
}

TIndexDef* TIndexDefs::GetIndexForFields(std::string_view Fields) const {
  for (const auto& d : items_)
    if (SameText(d->Fields(), Fields)) return d.get();
  return nullptr;
}

bool TIndexDefs::HasField(std::string_view Field) const {
  for (const auto& d : items_) {
    size_t pos = 0;
    // The loop ends because ExtractFieldName moves pos past the name it returns: "A;B" gives A,
    // then B.
    while (pos < d->Fields().size())
      if (SameText(ExtractFieldName(d->Fields(), pos), Field)) return true;
  }
  return false;
}

}  // namespace kv
