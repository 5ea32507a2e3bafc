#pragma once
// Collections: ordered lists of items of one class that the collection owns,
// published as one property (`Items = < item ... end >` in a form).
//
//   TCollection c(TCollection::ItemClass<TMyItem>());
//   auto* item = static_cast<TMyItem*>(c.Add());
//
// An item may be deleted directly (`delete item`): it leaves its collection.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/classes/Persistent.h"

namespace kv {

class TCollection;

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
public:
  TCollectionItem() = default;
  ~TCollectionItem() override;  // leaves the collection

  TCollection* Collection() const { return collection_; }
  // Moves the item to the end of Value (or out of any collection for null).
  void SetCollection(TCollection* Value);
  // A number unique within the collection, never reused.
  int ID() const { return id_; }
  // Position in the collection, -1 outside one.
  int Index() const;
  // Moves the item to Value; EListError when Value is out of range.
  virtual void SetIndex(int Value);
  // The text a designer shows; the class name by default.
  virtual std::string DisplayName() const { return ClassName(); }
  virtual void SetDisplayName(const std::string& /*Value*/) { Changed(false); }

  TPersistent* GetOwner() const override;
  std::string GetNamePath() const override;  // "<collection path>[<index>]"

protected:
  // Reports a change of this item (or of the whole list) to the collection.
  void Changed(bool AllItems);

private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = 0;
};

using TCollectionItemFactory = std::function<std::unique_ptr<TCollectionItem>()>;

class TCollection : public TPersistent {
public:
  explicit TCollection(TCollectionItemFactory ItemFactory);
  ~TCollection() override;

  template <class Item>
  static TCollectionItemFactory ItemClass() {
    return [] { return std::unique_ptr<TCollectionItem>(new Item()); };
  }

  int Count() const { return static_cast<int>(items_.size()); }
  TCollectionItem* Items(int Index) const;  // EListError when out of range
  TCollectionItem* FindItemID(int ID) const;

  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  void Clear();

  // Changes between BeginUpdate and the matching EndUpdate are reported once,
  // as Update(nullptr), at the end.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

  // From another collection: clears this one and adds a copy of each item
  // through the new item's Assign.
  void Assign(TPersistent* Source) override;
  std::string GetNamePath() const override;
  // The name of the property that publishes this collection, for GetNamePath.
  const std::string& PropName() const { return propName_; }
  void SetPropName(std::string Value) { propName_ = std::move(Value); }

protected:
  // One item changed, or the whole collection (Item == nullptr).
  virtual void Update(TCollectionItem* /*Item*/) {}
  virtual void Notify(TCollectionItem* /*Item*/, TCollectionNotification /*Action*/) {}
  void Changed();

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);

  TCollectionItemFactory factory_;
  std::vector<TCollectionItem*> items_;  // owned
  int nextId_ = 0;
  int updateCount_ = 0;
  std::string propName_;
};

// A collection that names its owner (a component or property group).
class TOwnedCollection : public TCollection {
public:
  TOwnedCollection(TPersistent* AOwner, TCollectionItemFactory ItemFactory)
      : TCollection(std::move(ItemFactory)), owner_(AOwner) {}
  TPersistent* GetOwner() const override { return owner_; }

private:
  TPersistent* owner_;
};

}  // namespace kv
