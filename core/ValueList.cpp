/*
 * Keeps an ordered list of Variants, each in its own heap record, and converts it to and from
 * streams and Variant arrays. Lookup, replacement and deletion share one range check; adding and
 * inserting share one rule for spare capacity. Both loaders empty the list first and refill it
 * through Add.
 */
#include "core/ValueList.h"

#include <algorithm>

#include "core/VariantCodec.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"

namespace kv {

TCustomValueList::TCustomValueList() { SetCapacity(CapacityStep); }

TCustomValueList::~TCustomValueList() = default;

TVarRecord& TCustomValueList::At(int32_t i) const {
  if (i < 0 || i >= Count()) throw EListError(Format(SListIndexError, i));
  return *items_[static_cast<size_t>(i)];
}

void TCustomValueList::SetCapacity(int32_t n) {
  if (n < Count()) throw EListError(Format(SListCapacityError, n));
  capacity_ = n;
  // The capacity in steps of 30 is the list's own count; the storage below
  // grows geometrically, so that many adds (a loaded list) stay linear.
  if (static_cast<size_t>(n) > items_.capacity())
    items_.reserve(std::max(static_cast<size_t>(n), items_.capacity() * 2));
}

void TCustomValueList::MakeRoom() {
  // Leaves at least five slots spare before an item goes in: with capacity 30, the add that finds
  // 26 items raises it to 60.
  if (capacity_ - Count() < 5) SetCapacity(capacity_ + CapacityStep);
}

int32_t TCustomValueList::Add(const Variant& V) {
  MakeRoom();
  items_.push_back(std::make_unique<TVarRecord>(TVarRecord{V, 0}));
  return Count() - 1;
}

void TCustomValueList::Insert(int32_t i, const Variant& V) {
  if (i < 0 || i > Count()) throw EListError(Format(SListIndexError, i));
  MakeRoom();
  items_.insert(items_.begin() + i, std::make_unique<TVarRecord>(TVarRecord{V, 0}));
}

void TCustomValueList::Replace(int32_t i, const Variant& V) { At(i).Value = V; }

// Padding includes slot i itself: index 5 on a list of 2 adds Nulls at 2 to 5, then overwrites the
// last.
void TCustomValueList::AddAt(int32_t i, const Variant& V) {
  if (i < 0) throw EListError(Format(SListIndexError, i));
  while (Count() <= i) Add(Variant::Null());
  Replace(i, V);
}

void TCustomValueList::Delete(int32_t i) {
  // Called only for its range check, since erasing at a bad index is undefined.
  At(i);
  items_.erase(items_.begin() + i);
  // One step goes back at 41 or more spare: capacity 60 with 19 items left drops to 30, and the 11
  // still spare keep the next add from growing it again.
  if (capacity_ - Count() > 40) capacity_ -= CapacityStep;
}

void TCustomValueList::Clear() {
  while (Count() > 0) Delete(Count() - 1);
  capacity_ = CapacityStep;
  items_.shrink_to_fit();
  items_.reserve(CapacityStep);
}

Variant TCustomValueList::GetItems(int32_t i) const { return At(i).Value; }

// The pointer survives growth and inserts, because only the owning pointer to the record moves; it
// ends with the item's deletion.
PVarRecord TCustomValueList::GetPItems(int32_t i) const { return &At(i); }

int32_t TCustomValueList::IndexOf(const TVarRecord* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int32_t>(i);
  return -1;
}

int32_t TCustomValueList::AddStream(TStream& S) { return Add(StreamAsVar(S)); }

void TCustomValueList::GetStream(int32_t i, TStream& S) const { VarAsStream(At(i).Value, S); }

void TCustomValueList::ReplaceWithStream(int32_t i, TStream& S) { Replace(i, StreamAsVar(S)); }

int32_t TCustomValueList::AddBlank(int32_t n) { return Add(n < 1 ? Variant::Null() : VarNew(0, n - 1)); }

// Stores an Integer handle instead of the address; GetObject turns it back into a pointer.
int32_t TCustomValueList::AddObject(TObject* Obj) { return Add(Variant(static_cast<int32_t>(HandleOf(Obj)))); }

void* TCustomValueList::GetObject(int32_t i) const { return VarAsPointer(At(i).Value); }

void TCustomValueList::SaveToStream(TStream& S) const {
  S.WriteUInt32(static_cast<uint32_t>(items_.size()));
  for (const auto& item : items_) SaveVariantToStream(item->Value, S);
}

void TCustomValueList::LoadFromStream(TStream& S) {
  Clear();
  try {
    // A count of 10 with 39 bytes left is refused before any item is read, as 39 / 4 is 9.
    uint32_t count = S.ReadUInt32();
    // Every value takes at least its 4-byte code.
    if (count > S.Remaining() / 4) throw EReadError(SReadError);
    for (uint32_t i = 0; i < count; ++i) {
      Variant v;
      LoadVariantFromStream(v, S);
      Add(v);
    }
  } catch (...) {
    // A failed load leaves an empty list; the earlier items went with the first Clear.
    Clear();
    throw;
  }
}

void TCustomValueList::SaveToVariant(Variant& V) const {
  Variant a = VarNew(0, Count() - 1);
  for (int32_t i = 0; i < Count(); ++i) a.PutElement(i, items_[static_cast<size_t>(i)]->Value);
  // Assigned last, so V keeps its old value if filling the array throws.
  V = std::move(a);
}

void TCustomValueList::LoadFromVariant(const Variant& V) {
  Clear();
  int32_t low = V.LowBound(), high = V.HighBound();
  // The 64-bit counter can pass a high bound of 2147483647 and end the loop. Bounds 1 to 3 become
  // items 0 to 2.
  for (int64_t i = low; i <= high; ++i) Add(V.GetElement(static_cast<int32_t>(i)));
}

}  // namespace kv
