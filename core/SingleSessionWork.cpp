/*
 * Runs a work call straight on the thread that hands it over, with no queue; the synchronous form
 * just passes on to the plain one.
 */
#include "core/SingleSessionWork.h"

#include <mutex>

#include "core/KvBase.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TSingleSession::~TSingleSession() { std::lock_guard guard(lock_); }

void TSingleSession::AddRequest(const void* /*aOwner*/, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                bool aAutoFree) {
  std::lock_guard guard(lock_);
  // Discarded: the model goes on and the lock is left.
  Quietly([&] {
    // Thrown inside Quietly, so an empty aMethod is dropped like a failing call and aData still
    // reaches FreeWorkData.
    if (!aMethod) throw KvException("Internal error: Invalid event to throw work");
    aMethod(nullptr, aValue, aData);
  });
  FreeWorkData(aData, aAutoFree);
}

void TSingleSession::AddRequestSync(const void* aOwner, TWorkEvent aMethod, const Variant& aValue, TObject* aData,
                                    bool aAutoFree) {
  AddRequest(aOwner, std::move(aMethod), aValue, aData, aAutoFree);
}

}  // namespace kv
