#pragma once
// The caller's thread: each call runs at once on the thread that hands it
// over, under one lock for the whole model, so no two calls ever overlap.
#include <string>

#include "core/ServicedLock.h"
#include "core/ThreadedWork.h"

namespace kv {

class TSingleSession : public TThreadedWork {
public:
  TSingleSession() = default;
  // Waits for a call that still runs.
  ~TSingleSession() override;

  // Runs aMethod(nullptr, aValue, aData) here under the model's lock; what it
  // raises is discarded; auto-free data is freed afterwards. A main thread
  // that has to wait for the lock keeps serving Synchronize calls meanwhile.
  void AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                  bool aAutoFree) override;
  // The same: the call already runs on the caller's thread.
  void AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                      bool aAutoFree) override;

  std::string ClassName() const override { return "TSingleSession"; }

private:
  TServicedLock lock_;
};

}  // namespace kv
