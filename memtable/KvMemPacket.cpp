#include "memtable/KvMemPacket.h"

#include <memory>
#include <utility>

namespace kv {

bool SaveKvDBToStream(TKvCustomMemtable* aTable, TStream& aStream, int32_t aPage, int32_t aPageSize,
                      const std::string& aFieldList, bool aBlob) {
  aTable->DisableControls();
  std::unique_ptr<TDatasetEvents> events = DisableEvents(aTable);
  // The writer raises nothing; it re-enables the controls once itself.
  const bool result = SaveDBToStream(nullptr, aTable, aStream, aPage, aPageSize, aFieldList, aBlob);
  EnableEvents(aTable, std::move(events));
  aTable->EnableControls();
  return result;
}

bool LoadKvDBFromStream(TKvCustomMemtable* aTable, TStream& aStream, bool aRebuild) {
  return LoadDBFromStream(aTable, aStream, aRebuild,
                          {[aTable] { aTable->DisableEvent(); },
                           [aTable] {
                             // The handlers come back even when the commit fails.
                             try {
                               aTable->ApplyLocalUpdates();
                               aTable->First();
                             } catch (...) {
                               aTable->EnableEvent();
                               throw;
                             }
                             aTable->EnableEvent();
                           }});
}

}  // namespace kv
