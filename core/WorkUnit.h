#pragma once
// One call handed to a thread model: the work method, its arguments and whom
// the call belongs to.
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/Object.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TThread;

// The work method. aThread is the worker the call runs for (nullptr where the
// model has none), aValue the Variant argument, aData the object argument.
using TWorkEvent = std::function<void(TObject* aThread, const Variant& aValue, TObject* aData)>;

class TWorkUnit : public TObject {
public:
  // aOwner only identifies the caller (a connected user, a client request)
  // so that its queued calls can be dropped when it goes; it is never used.
  // With aAutoFree the unit owns aData and deletes it.
  TWorkUnit(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData, bool aSync, bool aAutoFree);
  ~TWorkUnit() override;
  TWorkUnit(const TWorkUnit&) = delete;
  TWorkUnit& operator=(const TWorkUnit&) = delete;

  // Runs the call for aThread. A synchronous unit given a TKVThread runs its
  // method on the main thread (aThread still passed as the worker) while
  // aThread waits; otherwise the method runs here. Whatever the method raises
  // is discarded. Afterwards the value is released and owned data freed.
  void Execute(TObject* aThread);
  // Calls the method with the unit's own fields.
  void DoSync();
  // Calls the method when assigned, then frees the unit.
  static void DoSyncAndFree(std::unique_ptr<TWorkUnit> aUnit);

  TThread* Thread() const { return thread_; }
  const Variant& Value() const { return value_; }
  TObject* Data() const { return data_; }
  bool Sync() const { return sync_; }
  bool AutoFree() const { return autoFree_; }
  const TWorkEvent& Method() const { return method_; }
  const void* Owner() const { return owner_; }

  std::string ClassName() const override { return "TWorkUnit"; }

private:
  TThread* thread_ = nullptr;
  Variant value_;
  TObject* data_;
  bool sync_;
  bool autoFree_;
  TWorkEvent method_;
  const void* owner_;
};

// The fate of the data of a call that is refused or run outside a unit:
// deleted when the caller handed it over with aAutoFree.
void FreeWorkData(TObject* aData, bool aAutoFree);

// Runs aMethod(nullptr, aValue, aData) on the main thread and waits for it
// (inline when called there); re-raises what the method raised.
void SynchronizeWork(const TWorkEvent& aMethod, const Variant& aValue, TObject* aData);

}  // namespace kv
