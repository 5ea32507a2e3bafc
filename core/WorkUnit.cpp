/*
 * Runs a stored call on the worker or, through DoSync, on the main thread, and settles who frees
 * its data: Execute after the call, or the destructor when the unit never ran.
 */
#include "core/WorkUnit.h"

#include "core/KvThread.h"
#include "platform/app/Application.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TWorkUnit::TWorkUnit(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData, bool aSync,
                     bool aAutoFree)
    : value_(aValue), data_(aData), sync_(aSync), autoFree_(aAutoFree), method_(std::move(aMethod)), owner_(aOwner) {}

TWorkUnit::~TWorkUnit() { FreeWorkData(data_, autoFree_); }

void TWorkUnit::Execute(TObject* aThread) {
  // A failing call must not stop the worker; nothing is reported.
  Quietly([&] {
    if (method_) {
      auto* kvThread = dynamic_cast<TKVThread*>(aThread);
      if (kvThread && sync_) {
        // Set before the hand-over because DoSync passes thread_ on to the method as its worker.
        thread_ = kvThread;
        kvThread->SyncMethod([this] { DoSync(); });
      } else {
        method_(aThread, value_, data_);
      }
    }
  });
  // Reached even when the method threw, since Quietly ends the exception first.
  value_ = Variant("");
  if (autoFree_ && data_) {
    // The field is cleared before the delete, so the destructor finds null and does not free the
    // object again.
    TObject* data = data_;
    data_ = nullptr;
    delete data;
  }
}

void TWorkUnit::DoSync() { method_(thread_, value_, data_); }

void TWorkUnit::DoSyncAndFree(std::unique_ptr<TWorkUnit> aUnit) {
  if (aUnit && aUnit->method_) aUnit->DoSync();
}

void FreeWorkData(TObject* aData, bool aAutoFree) {
  if (aAutoFree) delete aData;
}

void SynchronizeWork(const TWorkEvent& aMethod, const Variant& aValue, TObject* aData) {
  if (!aMethod) return;
  Application().Synchronize([&] { aMethod(nullptr, aValue, aData); });
}

}  // namespace kv
