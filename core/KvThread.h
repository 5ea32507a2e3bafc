#pragma once
// The base of the library's worker threads.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/KvGlobals.h"
#include "core/WorkUnit.h"
#include "platform/app/Threads.h"

namespace kv {

class TKVThread : public TThread {
public:
  explicit TKVThread(bool CreateSuspended) : TThread(CreateSuspended) {}

  // Builds the thread as TThread::Create does (returning the owner's handle),
  // then hands it to the process-wide OnCreateKvThread hook. Every worker of
  // the library is made this way.
  template <class T, class... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    static_assert(std::is_base_of_v<TKVThread, T>, "TKVThread::Create makes library threads");
    std::shared_ptr<T> thread = TThread::Create<T>(std::forward<Args>(args)...);
    if (OnCreateKvThread) OnCreateKvThread(thread.get());
    return thread;
  }

  using TThread::Synchronize;
  // Runs aMethod(nullptr, aValue, aData) on the main thread while this thread
  // waits; aData stays the caller's. Re-raises what the method raised.
  void Synchronize(const TWorkEvent& aMethod, const Variant& aValue, TObject* aData);
  // Runs aMethod on the main thread while this thread waits.
  void SyncMethod(std::function<void()> aMethod);

  std::string ClassName() const override { return "TKVThread"; }
};

}  // namespace kv
