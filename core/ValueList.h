#pragma once
// A plain list of Variants, each with a 32-bit tag for its callers, and its
// stream form (uint32 count, then each value in the Variant encoding).
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

struct TVarRecord {
  Variant Value;
  int32_t Data = 0;  // the caller's; the list never looks at it
};
using PVarRecord = TVarRecord*;

// Not thread-safe: owners serialise access. Index errors raise EListError
// "List index out of bounds (%d)".
class TCustomValueList : public TObject {
public:
  static constexpr int32_t CapacityStep = 30;

  TCustomValueList();
  ~TCustomValueList() override;
  TCustomValueList(const TCustomValueList&) = delete;
  TCustomValueList& operator=(const TCustomValueList&) = delete;

  // Grows the capacity by 30 when fewer than 5 free slots remain.
  int32_t Add(const Variant& V);
  void Insert(int32_t i, const Variant& V);
  void Replace(int32_t i, const Variant& V);
  // Appends Null items until index i exists, then replaces item i.
  void AddAt(int32_t i, const Variant& V);
  // Shrinks the capacity by 30 when more than 40 slots are then free.
  void Delete(int32_t i);
  // Deletes from the last item to the first; the capacity returns to 30.
  void Clear();

  Variant GetItems(int32_t i) const;
  PVarRecord GetPItems(int32_t i) const;
  int32_t GetData(int32_t i) const { return GetPItems(i)->Data; }
  Variant Last() const { return GetItems(Count() - 1); }
  PVarRecord LastP() const { return GetPItems(Count() - 1); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  int32_t GetCapacity() const { return capacity_; }
  // Below Count raises EListError "List capacity out of bounds (%d)".
  void SetCapacity(int32_t n);
  int32_t IndexOf(const TVarRecord* item) const;

  // A stream as a byte-array value and back.
  int32_t AddStream(TStream& S);
  void GetStream(int32_t i, TStream& S) const;
  void ReplaceWithStream(int32_t i, TStream& S);
  // Null when n < 1, else an array of n Variants 0..n-1.
  int32_t AddBlank(int32_t n);
  // An object as its process-local handle (withdrawn when the object is
  // destroyed), and back; an unknown handle gives nullptr.
  int32_t AddObject(TObject* Obj);
  void* GetObject(int32_t i) const;

  // Loading clears first; a truncated or inconsistent form raises EReadError
  // and leaves the list empty.
  void SaveToStream(TStream& S) const;
  void LoadFromStream(TStream& S);
  // An array of Variants 0..Count-1; loading clears and adds the elements.
  void SaveToVariant(Variant& V) const;
  void LoadFromVariant(const Variant& V);

private:
  TVarRecord& At(int32_t i) const;
  void MakeRoom();

  std::vector<std::unique_ptr<TVarRecord>> items_;
  int32_t capacity_ = 0;
};

class TValueList : public TCustomValueList {
public:
  using TCustomValueList::TCustomValueList;
};

}  // namespace kv
