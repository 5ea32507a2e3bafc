#pragma once
// What the dataset exporters share: the dataset they read, which they do not
// own and forget when it goes away, and the progress event.
#include <functional>

#include "platform/classes/Component.h"
#include "platform/db/DataSet.h"

namespace kv {

// Progress of an export in percent.
using TExportCallbackEvent = std::function<void(int Percent)>;

class TKvMemExporter : public TComponent {
public:
  using TComponent::TComponent;
  ~TKvMemExporter() override { SetDataset(nullptr); }

  TDataSet* Dataset() const { return dataset_; }
  void SetDataset(TDataSet* Value) { SetComponentRef<TDataSet>(this, dataset_, Value); }

  TExportCallbackEvent OnCallback;

  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  // Reports the share of rows written after each row: n x 100 / the dataset's
  // record count, rounded half to even, whenever it differs from the last
  // one reported (which starts at 0). A count of 0 or below (unknown) reports
  // nothing.
  class TRowProgress {
  public:
    TRowProgress(const TExportCallbackEvent& callback, int recordCount) : callback_(callback), count_(recordCount) {}
    void RowDone();

  private:
    const TExportCallbackEvent& callback_;
    int count_;
    int64_t rows_ = 0;
    int last_ = 0;
  };

  void DoCallback(int Percent) const {
    if (OnCallback) OnCallback(Percent);
  }

private:
  TDataSet* dataset_ = nullptr;
};

}  // namespace kv
