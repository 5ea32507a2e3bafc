#include "memtable/KvMemEvents.h"

#include <utility>

namespace kv {

namespace {

using TEvNotifyMember = TDataSetNotifyEvent TDataSet::*;
constexpr std::array<TEvNotifyMember, 20> EvNotifyMembers = {
    &TDataSet::BeforeOpen,   &TDataSet::AfterOpen,   &TDataSet::BeforeClose,   &TDataSet::AfterClose,
    &TDataSet::BeforeInsert, &TDataSet::AfterInsert, &TDataSet::BeforeEdit,    &TDataSet::AfterEdit,
    &TDataSet::BeforePost,   &TDataSet::AfterPost,   &TDataSet::BeforeCancel,  &TDataSet::AfterCancel,
    &TDataSet::BeforeDelete, &TDataSet::AfterDelete, &TDataSet::BeforeRefresh, &TDataSet::AfterRefresh,
    &TDataSet::BeforeScroll, &TDataSet::AfterScroll, &TDataSet::OnNewRecord,   &TDataSet::OnCalcFields,
};
using TEvErrorMember = TDataSetErrorEvent TDataSet::*;
constexpr std::array<TEvErrorMember, 3> EvErrorMembers = {&TDataSet::OnEditError, &TDataSet::OnPostError,
                                                          &TDataSet::OnDeleteError};

// The filter handler goes through the table's setter, which rebuilds a
// filtered view (and scrolls): it is swapped while the table holds no other
// handlers, so no application handler runs.
void EvSwapFilter(TKvMemDataset& t, TDatasetEvents& e) {
  if (!t.OnFilterRecord() && !e.OnFilterRecord) return;  // nothing changes
  TFilterRecordEvent filter = t.OnFilterRecord();
  t.SetOnFilterRecord(e.OnFilterRecord);
  e.OnFilterRecord = std::move(filter);
}

// Swaps the handlers of the table with those of the holder.
void EvSwapOthers(TKvMemDataset& t, TDatasetEvents& e) {
  for (size_t i = 0; i < EvNotifyMembers.size(); ++i) std::swap(t.*EvNotifyMembers[i], e.Notify[i]);
  for (size_t i = 0; i < EvErrorMembers.size(); ++i) std::swap(t.*EvErrorMembers[i], e.Errors[i]);
  std::swap(t.OnCallback, e.OnCallback);
  std::swap(t.OnDestroyRecordData, e.OnDestroyRecordData);
  std::swap(t.OnFindRecord, e.OnFindRecord);
  std::swap(t.OnNeedToSaveChange, e.OnNeedToSaveChange);
}

}  // namespace

std::unique_ptr<TDatasetEvents> DisableEvents(TKvMemDataset* Table) {
  auto events = std::make_unique<TDatasetEvents>();
  // The holder starts empty.
  EvSwapOthers(*Table, *events);
  EvSwapFilter(*Table, *events);
  return events;
}

void EnableEvents(TKvMemDataset* Table, std::unique_ptr<TDatasetEvents> Events) {
  if (!Table || !Events) return;
  EvSwapFilter(*Table, *Events);
  EvSwapOthers(*Table, *Events);
}

}  // namespace kv
