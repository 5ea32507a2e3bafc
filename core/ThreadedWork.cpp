/*
 * Chooses how a call runs: in place without a thread, where an empty method is skipped, else
 * through the thread's own Synchronize or SynchronizeWork.
 */
#include "core/ThreadedWork.h"

namespace kv {

void TThreadedWork::Synchronize(TObject* aThread, const TWorkEvent& aMethod, const Variant& aValue, TObject* aData) {
  if (!aThread) {
    if (aMethod) aMethod(nullptr, aValue, aData);
    return;
  }
  if (auto* kvThread = dynamic_cast<TKVThread*>(aThread)) kvThread->Synchronize(aMethod, aValue, aData);
  else SynchronizeWork(aMethod, aValue, aData);
}

}  // namespace kv
