#pragma once
// Detaching and restoring every event handler of a memory table, so that no
// application handler runs while the library fills, walks or writes it.
#include <array>
#include <memory>

#include "memtable/KvMemDataset.h"

namespace kv {

// The 28 handlers of a memory table: the 24 dataset events in the platform's
// order (the 20 notify events, the three error events, OnFilterRecord), then
// OnCallback, OnDestroyRecordData, OnFindRecord and OnNeedToSaveChange.
struct TDatasetEvents : public TObject {
  std::string ClassName() const override { return "TDatasetEvents"; }

  std::array<TDataSetNotifyEvent, 20> Notify;
  std::array<TDataSetErrorEvent, 3> Errors;
  TFilterRecordEvent OnFilterRecord;
  TCallbackEvent OnCallback;
  TDestroyRecDataEvent OnDestroyRecordData;
  TFilterRecordEvent OnFindRecord;
  TNotifyEvent OnNeedToSaveChange;
};

// Moves the table's handlers into a new holder and leaves the table without
// any (OnFilterRecord through its setter).
std::unique_ptr<TDatasetEvents> DisableEvents(TKvMemDataset* Table);
// Puts the holder's handlers back on the table (when one is given) and frees
// the holder.
void EnableEvents(TKvMemDataset* Table, std::unique_ptr<TDatasetEvents> Events);

}  // namespace kv
