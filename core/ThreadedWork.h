#pragma once
// The work interface of the thread models. The server and its users, the
// client request's receive path and the client's message queue hand every
// call to a TThreadedWork and never see which model runs it.
#include <string>

#include "core/KvThread.h"
#include "core/WorkUnit.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TThreadedWork : public TObject {
public:
  TThreadedWork() = default;
  TThreadedWork(const TThreadedWork&) = delete;
  TThreadedWork& operator=(const TThreadedWork&) = delete;

  // Ends the model's workers; the base does nothing.
  virtual void Stop() {}
  // Runs a call on the main thread while the caller waits: through aThread's
  // own synchronisation when it is a TKVThread (the method gets nullptr as
  // aThread), directly on the calling thread when aThread is nullptr.
  virtual void Synchronize(TObject* aThread, const TWorkEvent& aMethod, const Variant& aValue, TObject* aData);
  // Hands over a call to run on the model's worker. With aAutoFree the model
  // owns aData from here on and deletes it after the call, or at once when
  // it refuses the call.
  virtual void AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                          bool aAutoFree) = 0;
  // Hands over a call whose method must run on the main thread.
  virtual void AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                              bool aAutoFree) = 0;
  // Forgets the calls of an owner that goes away; the base does nothing.
  virtual void RemoveOwner(const void* /*aOwner*/) {}

  std::string ClassName() const override { return "TThreadedWork"; }
};

}  // namespace kv
