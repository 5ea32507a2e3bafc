#include "core/DummyList.h"

#include <vector>

namespace kv {

TDummyList::TDummyList() {
  Locked list(*this);
  list->SetCapacity(20480);
}

TDummyList::~TDummyList() { ClearObject(); }

void TDummyList::PutinPool(TObject* obj) {
  Locked list(*this);
  list->Add(obj);
}

TObject* TDummyList::TakeFromPool() {
  Locked list(*this);
  if (list->Count() == 0) return nullptr;
  auto* obj = static_cast<TObject*>(list->First());
  list->Delete(0);
  return obj;
}

void TDummyList::ClearObject() {
  Locked list(*this);
  // Empty the list first, so that a destructor that reaches the pool again
  // finds a consistent list.
  std::vector<Pointer> items = list->Items();
  list->SetCount(0);
  for (Pointer p : items) {
    auto* obj = static_cast<TObject*>(p);
    if (obj && CanFreeObject(obj)) delete obj;
  }
}

}  // namespace kv
