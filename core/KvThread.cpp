/*
 * Runs work on the main thread; the unit can live on this stack because the calling thread waits.
 */
#include "core/KvThread.h"

namespace kv {

void TKVThread::Synchronize(const TWorkEvent& aMethod, const Variant& aValue, TObject* aData) {
  TWorkUnit unit(nullptr, aMethod, aValue, aData, false, false);
  SyncMethod([&unit] {
    if (unit.Method()) unit.DoSync();
  });
}

void TKVThread::SyncMethod(std::function<void()> aMethod) { TThread::Synchronize(std::move(aMethod)); }

}  // namespace kv
