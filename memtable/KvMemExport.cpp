/*
 * Forgets the dataset once it is removed, and turns a running row count into rounded percentages
 * for the progress callback.
 */
#include "memtable/KvMemExport.h"

namespace kv {

void TKvMemExporter::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == dataset_) dataset_ = nullptr;
}

void TKvMemExporter::TRowProgress::RowDone() {
  ++rows_;
  if (count_ <= 0) return;
  const int64_t scaled = rows_ * 100;
  int64_t percent = scaled / count_;
  const int64_t twice = 2 * (scaled % count_);
  // With 8 rows, row 1 is 12.5 and stays 12, while row 3 is 37.5 and becomes 38.
  if (twice > count_ || (twice == count_ && percent % 2 != 0)) ++percent;
  if (percent == last_) return;
  last_ = static_cast<int>(percent);
  if (callback_) callback_(last_);
}

}  // namespace kv
