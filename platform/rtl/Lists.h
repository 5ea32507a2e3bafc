#pragma once
// The platform's pointer list, object list and thread-safe list.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/rtl/Object.h"

namespace kv {

using Pointer = void*;

class TList : public TObject {
public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  ~TList() override;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  int32_t Capacity() const { return static_cast<int32_t>(items_.capacity()); }
  // Shrinking below Count raises EListError "List capacity out of bounds (%d)".
  void SetCapacity(int32_t n);
  // Growing fills with nullptr; negative raises EListError "List count out of bounds (%d)".
  void SetCount(int32_t n);

  // Index errors raise EListError "List index out of bounds (%d)".
  Pointer Get(int32_t index) const;
  void Put(int32_t index, Pointer item);
  Pointer operator[](int32_t index) const { return Get(index); }

  int32_t Add(Pointer item);
  void Insert(int32_t index, Pointer item);
  void Delete(int32_t index);
  int32_t Remove(Pointer item);   // index it had, or -1
  Pointer Extract(Pointer item);  // removes without notification; nullptr when absent
  int32_t IndexOf(Pointer item) const;
  void Exchange(int32_t a, int32_t b);
  void Move(int32_t from, int32_t to);
  Pointer First() const { return Get(0); }
  Pointer Last() const { return Get(Count() - 1); }
  void Pack();  // drops nullptr entries
  void Sort(const std::function<int(Pointer, Pointer)>& compare);
  virtual void Clear();

  const std::vector<Pointer>& Items() const { return items_; }

protected:
  enum class TListNotification { lnAdded, lnExtracted, lnDeleted };
  // Called after an item was added and after it left the list.
  virtual void Notify(Pointer /*item*/, TListNotification /*action*/) {}
  void CheckIndex(int32_t index) const;

private:
  std::vector<Pointer> items_;
};

// A list of objects that frees the objects it removes while OwnsObjects is set.
class TObjectList : public TList {
public:
  explicit TObjectList(bool ownsObjects = true) : ownsObjects_(ownsObjects) {}
  ~TObjectList() override;
  bool OwnsObjects() const { return ownsObjects_; }
  void SetOwnsObjects(bool v) { ownsObjects_ = v; }
  TObject* GetObject(int32_t index) const { return static_cast<TObject*>(Get(index)); }
  int32_t Add(TObject* obj) { return TList::Add(obj); }
  int32_t IndexOf(const TObject* obj) const { return TList::IndexOf(const_cast<TObject*>(obj)); }

protected:
  void Notify(Pointer item, TListNotification action) override;

private:
  bool ownsObjects_;
};

// A pointer list behind a lock. LockList returns the inner list with the lock
// held until UnlockList; the lock is re-entrant.
class TThreadList : public TObject {
public:
  TThreadList() = default;
  ~TThreadList() override = default;

  TList& LockList();
  void UnlockList();
  void Add(Pointer item);  // ignores duplicates unless Duplicates is set
  void Remove(Pointer item);
  void Clear();
  int32_t Count();
  bool AllowDuplicates = false;

  // RAII view of the locked list.
  class Locked {
  public:
    explicit Locked(TThreadList& owner) : owner_(owner), list_(owner.LockList()) {}
    ~Locked() { owner_.UnlockList(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    TList* operator->() { return &list_; }
    TList& operator*() { return list_; }

  private:
    TThreadList& owner_;
    TList& list_;
  };

private:
  std::recursive_mutex lock_;
  TList list_;
};

}  // namespace kv
