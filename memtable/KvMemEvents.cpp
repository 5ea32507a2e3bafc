#include "memtable/KvMemEvents.h"
#include "platform/rtl/FileLocal.h"

#include <utility>

namespace kv {

namespace {
namespace KV_UNIT {

using TNotifyMember = TDataSetNotifyEvent TDataSet::*;
constexpr std::array<TNotifyMember, 20> NotifyMembers = {
    &TDataSet::BeforeOpen,   &TDataSet::AfterOpen,   &TDataSet::BeforeClose,   &TDataSet::AfterClose,
    &TDataSet::BeforeInsert, &TDataSet::AfterInsert, &TDataSet::BeforeEdit,    &TDataSet::AfterEdit,
    &TDataSet::BeforePost,   &TDataSet::AfterPost,   &TDataSet::BeforeCancel,  &TDataSet::AfterCancel,
    &TDataSet::BeforeDelete, &TDataSet::AfterDelete, &TDataSet::BeforeRefresh, &TDataSet::AfterRefresh,
    &TDataSet::BeforeScroll, &TDataSet::AfterScroll, &TDataSet::OnNewRecord,   &TDataSet::OnCalcFields,
};
using TErrorMember = TDataSetErrorEvent TDataSet::*;
constexpr std::array<TErrorMember, 3> ErrorMembers = {&TDataSet::OnEditError, &TDataSet::OnPostError,
                                                      &TDataSet::OnDeleteError};

// The filter handler goes through the table's setter, which rebuilds a
// filtered view (and scrolls): it is swapped while the table holds no other
// handlers, so no application handler runs.
void SwapFilter(TKvMemDataset& t, TDatasetEvents& e) {
  if (!t.OnFilterRecord() && !e.OnFilterRecord) return;  // nothing changes
  TFilterRecordEvent filter = t.OnFilterRecord();
  t.SetOnFilterRecord(e.OnFilterRecord);
  e.OnFilterRecord = std::move(filter);
}

// Swaps the handlers of the table with those of the holder.
void SwapOthers(TKvMemDataset& t, TDatasetEvents& e) {
  for (size_t i = 0; i < NotifyMembers.size(); ++i) std::swap(t.*NotifyMembers[i], e.Notify[i]);
  for (size_t i = 0; i < ErrorMembers.size(); ++i) std::swap(t.*ErrorMembers[i], e.Errors[i]);
  std::swap(t.OnCallback, e.OnCallback);
  std::swap(t.OnDestroyRecordData, e.OnDestroyRecordData);
  std::swap(t.OnFindRecord, e.OnFindRecord);
  std::swap(t.OnNeedToSaveChange, e.OnNeedToSaveChange);
}

}  // namespace KV_UNIT
}  // namespace

std::unique_ptr<TDatasetEvents> DisableEvents(TKvMemDataset* Table) {
  auto events = std::make_unique<TDatasetEvents>();
  // The holder starts empty.
  KV_UNIT::SwapOthers(*Table, *events);
  KV_UNIT::SwapFilter(*Table, *events);
  return events;
}

void EnableEvents(TKvMemDataset* Table, std::unique_ptr<TDatasetEvents> Events) {
  if (!Table || !Events) return;
  KV_UNIT::SwapFilter(*Table, *Events);
  KV_UNIT::SwapOthers(*Table, *Events);
}

}  // namespace kv
