#pragma once
// Two design-time stores for server programs, edited as collections on a
// form: a bank of named multi-line texts (SQL, templates) that any thread
// reads or replaces by name, and a container of named datasets that threads
// borrow one at a time.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/classes/Collection.h"
#include "platform/classes/Component.h"
#include "platform/classes/StringLists.h"

namespace kv {

class TDataSet;
class TCustomTextLink;
class TKvDBContainer;

// ---- text bank -----------------------------------------------------------

class TTextItem : public TCollectionItem {
public:
  TTextItem();
  ~TTextItem() override;
  std::string ClassName() const override { return "TTextItem"; }

  // Copies Name and the lines of another text item.
  void Assign(TPersistent* Source) override;
  // Name, or the default display name when Name is empty.
  std::string DisplayName() const override;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& aValue) { name_ = aValue; }
  TStringList* Text() const { return text_.get(); }
  void SetText(const TStrings* aValue);  // copies the lines
  std::vector<std::string> Lines() const;
  void SetLines(const std::vector<std::string>& aValue);

private:
  std::string name_;
  std::unique_ptr<TStringList> text_;
};

class TTextLinks : public TOwnedCollection {
public:
  explicit TTextLinks(TCustomTextLink* aOwner);
  std::string ClassName() const override { return "TTextLinks"; }

  // A new item named by its display name at that moment.
  TTextItem* Add();
  TTextItem* GetItem(int32_t aIndex) const;  // EListError when out of range
  void SetItem(int32_t aIndex, TTextItem* aValue);
  TCustomTextLink* Owner() const { return owner_; }
  // The first item of that name (ASCII case ignored), or -1.
  int32_t IndexOfName(const std::string& aName) const;

private:
  TCustomTextLink* owner_;
};

class TCustomTextLink : public TKVBase {
public:
  explicit TCustomTextLink(TComponent* AOwner);
  ~TCustomTextLink() override;
  std::string ClassName() const override { return "TCustomTextLink"; }

  TTextLinks* TextItems() const { return textItems_.get(); }
  void SetTextItems(TTextLinks* aValue);  // copies the collection

  // The lines of the item as one text, each line ended by CR LF; empty when
  // no item has the name.
  std::string GetText(const std::string& aName);
  std::string GettextByIndex(int32_t aIndex);  // EListError when out of range
  // Replaces the lines of the named item, appending the item when missing.
  void SetText(const std::string& aName, const std::string& aText);

  TCriticalSection& TextLock() { return textLock_; }

private:
  std::unique_ptr<TTextLinks> textItems_;
  TCriticalSection textLock_;
};

class TTextBank : public TCustomTextLink {
public:
  explicit TTextBank(TComponent* AOwner) : TCustomTextLink(AOwner) {}
  std::string ClassName() const override { return "TTextBank"; }
};

// ---- dataset container ---------------------------------------------------

// The lock of a lent dataset: re-entrant for the borrowing thread; a give
// back from a thread that does not hold it does nothing.
class TDatasetLendLock {
public:
  void Enter();
  // False when the calling thread does not hold the lock.
  bool Leave();
  bool HeldByMe() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int32_t depth_ = 0;
};

class TDBItem : public TCollectionItem {
public:
  TDBItem();
  ~TDBItem() override;
  std::string ClassName() const override { return "TDBItem"; }

  // Copies Name and Dataset of another dataset item.
  void Assign(TPersistent* Source) override;
  std::string DisplayName() const override;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& aValue) { name_ = aValue; }
  TDataSet* Dataset() const { return dataset_; }
  // KvException "Can not assign same dataset" when an item of the same
  // container (this one included) holds it already.
  void SetDataset(TDataSet* aValue);

  TDatasetLendLock& DatasetLock() { return datasetLock_; }

private:
  friend class TDBContainer;
  TKvDBContainer* ContainerComponent() const;

  std::string name_;
  TDataSet* dataset_ = nullptr;
  TDatasetLendLock datasetLock_;
};

class TDBContainer : public TOwnedCollection {
public:
  explicit TDBContainer(TKvDBContainer* aOwner);
  std::string ClassName() const override { return "TDBContainer"; }

  TDBItem* Add();
  TDBItem* GetItem(int32_t aIndex) const;  // EListError when out of range
  void SetItem(int32_t aIndex, TDBItem* aValue);
  TKvDBContainer* Owner() const { return owner_; }
  int32_t IndexOfName(const std::string& aName) const;
  // The first item holding the dataset, or -1.
  int32_t IndexOf(const TComponent* aDataset) const;
  // Every item holding the dataset forgets it.
  void Remove(const TComponent* aDataset);

  // Waits until the named item is free and lends its dataset (borrow again
  // on the same thread nests). nil at once for a missing name or an item
  // without a dataset; those take no lock.
  TDataSet* BorrowDataset(const std::string& aName);
  // Gives back one borrow of the dataset, on the thread that borrowed it.
  void BackDataset(TDataSet* aDataset);

private:
  TKvDBContainer* owner_;
};

class TKvDBContainer : public TComponent {
public:
  explicit TKvDBContainer(TComponent* AOwner);
  ~TKvDBContainer() override;
  std::string ClassName() const override { return "TKvDBContainer"; }

  TDBContainer* Container() const { return container_.get(); }
  void SetContainer(TDBContainer* aValue);  // copies the collection

  TDataSet* Borrow(const std::string& aName) { return container_->BorrowDataset(aName); }
  void Back(TDataSet* aDataset) { container_->BackDataset(aDataset); }

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  std::unique_ptr<TDBContainer> container_;
};

}  // namespace kv
