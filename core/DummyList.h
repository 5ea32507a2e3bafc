#pragma once
// A thread-safe list of objects waiting for reuse; the stream pool and the
// message-list pool rest on it. Taking, giving back and clearing run under
// the list's lock.
#include <cstdint>

#include "platform/rtl/Lists.h"
#include "platform/rtl/Object.h"

namespace kv {

class TDummyList : public TThreadList {
public:
  // Room for 20480 entries from the start (it grows beyond as needed).
  TDummyList();
  TDummyList(const TDummyList&) = delete;
  TDummyList& operator=(const TDummyList&) = delete;
  // Frees the objects still listed (ClearObject). A descendant that overrides
  // CanFreeObject calls ClearObject in its own destructor.
  ~TDummyList() override;

  // Appends under the lock; the list owns obj from now on.
  void PutinPool(TObject* obj);
  // Takes the first (oldest) object out under the lock; nullptr when empty.
  TObject* TakeFromPool();
  // Frees every object that CanFreeObject allows and empties the list.
  void ClearObject();

protected:
  virtual bool CanFreeObject(TObject* /*obj*/) { return true; }
};

}  // namespace kv
