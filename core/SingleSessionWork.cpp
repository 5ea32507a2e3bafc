#include "core/SingleSessionWork.h"

#include <mutex>

#include "core/KvBase.h"

namespace kv {

TSingleSession::~TSingleSession() { std::lock_guard guard(lock_); }

void TSingleSession::AddRequest(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                bool aAutoFree) {
  std::lock_guard guard(lock_);
  try {
    if (!aMethod) throw KvException("Internal error: Invalid event to throw work");
    aMethod(nullptr, aValue, aData);
  } catch (...) {
    // Discarded: the model goes on and the lock is left.
  }
  FreeWorkData(aData, aAutoFree);
}

void TSingleSession::AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                   bool aAutoFree) {
  AddRequest(aOwner, std::move(aMethod), aValue, aData, aAutoFree);
}

}  // namespace kv
