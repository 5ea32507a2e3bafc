#pragma once
// Business objects: named server-side routines that a client runs with a
// parameter list (BOEXEC), answering with result parameters and perhaps a
// dataset. The manager lists them as items with one handler each; a name no
// item has goes to the manager's own handler. The server only keeps a
// reference to the manager (dropped when the manager goes away).
#include <functional>
#include <memory>
#include <string>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/classes/Collection.h"

namespace kv {

class TBOItem;
class TDataSet;
class TkvParams;
class TkvUser;
class TStrings;

// A business object's handler: sParams are the arguments of the call text;
// a dataset it answers with goes in aDataset, freed by the caller while
// AutoFreeDataset stays True.
using TBOExecute = std::function<bool(TBOItem* Sender, TkvUser* aUser, TStrings* sParams, TkvParams* aParams,
                                      TkvParams* aResult, TDataSet*& aDataset, bool& AutoFreeDataset)>;
// The manager's handler for names that no item has.
using TBOExecuteEx =
    std::function<bool(TObject* Sender, TkvUser* aUser, const std::string& aName, TStrings* sParams, TkvParams* aParams,
                       TkvParams* aResult, TDataSet*& aDataset, bool& AutoFreeDataset)>;
// Fired after a BOEXEC answered with a dataset; ACloseSession set closes the
// user's database session.
using TkvOnFinishBO =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& ABOName, bool& ACloseSession)>;

class TBOItem : public TCollectionItem {
public:
  std::string ClassName() const override { return "TBOItem"; }
  // From another item: the name only.
  void Assign(TPersistent* Source) override;
  // Name - Note; the default display name when both are empty.
  std::string DisplayName() const override;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value) { name_ = Value; }
  const std::string& Note() const { return note_; }
  void SetNote(const std::string& Value) { note_ = Value; }

  TBOExecute OnExecute;

private:
  std::string name_;
  std::string note_;
};

class TBOLinks : public TOwnedCollection {
public:
  explicit TBOLinks(TPersistent* AOwner);
  std::string ClassName() const override { return "TBOLinks"; }
  // A new item, named with its display name ("TBOItem").
  TBOItem* Add();
  TBOItem* GetItem(int Index) const { return static_cast<TBOItem*>(Items(Index)); }
  // The first item of that name (ignoring case), or -1.
  int IndexOfName(const std::string& aName) const;
};

class TCustomBOLink : public TKVBase {
public:
  explicit TCustomBOLink(TComponent* AOwner);
  std::string ClassName() const override { return "TCustomBOLink"; }

  // Runs the business object named in aCall ("Name(arg, arg)"): its item's
  // handler, or for a name no item has the link's OnExecute. False when
  // neither runs (an item without a handler gives False). Handlers run
  // outside the link's lock.
  virtual bool Execute(TkvUser* aUser, const std::string& aCall, TkvParams* aParams, TkvParams* aResult,
                       TDataSet*& aDataset, bool& AutoFree);
  // The item of that name (ignoring case), or nil.
  TBOItem* Getnames(const std::string& aName);
  // The handler of the item named aName, with the item as sender; False when
  // there is no such item or it has no handler.
  bool RunEvent(const std::string& aName, TkvUser* aUser, TStrings* sParams, TkvParams* aParams, TkvParams* aResult,
                TDataSet*& aDataset, bool& AutoFree);

  TBOLinks* BOItems() const { return items_.get(); }
  void SetBOItems(TBOLinks* Value) { items_->Assign(Value); }

  TBOExecuteEx OnExecute;
  TkvOnFinishBO OnFinishBO;

private:
  std::unique_ptr<TBOLinks> items_;
  TCriticalSection lock_;
};

class TBOManager : public TCustomBOLink {
public:
  using TCustomBOLink::TCustomBOLink;
  std::string ClassName() const override { return "TBOManager"; }
};

}  // namespace kv
