/*
 * Exercises an owning, ordered collection and its items: positions and ids, moving, copying,
 * ownership and change reports. TNote supplies a text that makes the order visible, and
 * TLoggedNotes records the hooks the collection calls, so a test can compare the whole sequence of
 * events.
 */
#include "platform/classes/Collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace colltest {

using namespace kv;

// An item that copies only from another TNote; other sources go on to the base class, which
// decides what to do with them.
class TNote : public TCollectionItem {
public:
  std::string Text;
  std::string DisplayName() const override { return Text.empty() ? TCollectionItem::DisplayName() : Text; }
  void SetDisplayName(const std::string& value) override {
    // Text must be set before the base call, because that call reports the change and the logged
    // report already reads the new name.
    Text = value;
    TCollectionItem::SetDisplayName(value);
  }
  void Assign(TPersistent* source) override {
    if (auto* n = dynamic_cast<TNote*>(source)) {
      Text = n->Text;
      return;
    }
    TCollectionItem::Assign(source);
  }
};

class TBare : public TCollectionItem {};

// Logs the change reports and notifications it gets.
class TLoggedNotes : public TOwnedCollection {
public:
  explicit TLoggedNotes(TPersistent* owner) : TOwnedCollection(owner, ItemClass<TNote>()) {}
  ~TLoggedNotes() override = default;
  std::vector<std::string> log;

protected:
  // A null item means the collection as a whole changed, not one entry.
  void Update(TCollectionItem* item) override { log.push_back(item ? "update " + item->DisplayName() : "update all"); }
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    // Indexed by the action, so the order must match the values of TCollectionNotification.
    static const char* names[] = {"added", "extracting", "deleting"};
    log.push_back(std::string(names[action]) + " " + std::to_string(item->ID()));
  }
};

// The cast is unchecked: use it only on collections whose item class is TNote.
TNote* Note(TCollection& c, int i) { return static_cast<TNote*>(c.Items(i)); }

std::vector<std::string> Texts(TCollection& c) {
  std::vector<std::string> out;
  for (int i = 0; i < c.Count(); ++i) out.push_back(Note(c, i)->Text);
  return out;
}

TEST(Collection, AddInsertDeleteAndIds) {
  TCollection c(TCollection::ItemClass<TNote>());
  for (const char* t : {"a", "b", "c"}) static_cast<TNote*>(c.Add())->Text = t;
  static_cast<TNote*>(c.Insert(1))->Text = "x";
  EXPECT_EQ(Texts(c), (std::vector<std::string>{"a", "x", "b", "c"}));
  // The three items before took ids 0 to 2, so the inserted one gets 3 although it sits at index
  // 1.
  EXPECT_EQ(Note(c, 1)->ID(), 3);
  EXPECT_EQ(Note(c, 1)->Index(), 1);
  EXPECT_EQ(Note(c, 2)->Collection(), &c);

  c.Delete(0);
  delete c.Items(2);  // an item may go by itself
  EXPECT_EQ(Texts(c), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(c.Add()->ID(), 4);  // ids are never reused
  EXPECT_EQ(c.FindItemID(3), c.Items(0));
  EXPECT_EQ(c.FindItemID(0), nullptr);

  // Moves "x" from the front to the end. The last valid target is Count() - 1, so 3 is refused
  // with three items.
  Note(c, 0)->SetIndex(2);
  EXPECT_EQ(Texts(c), (std::vector<std::string>{"b", "", "x"}));
  EXPECT_THROW(Note(c, 0)->SetIndex(3), EListError);
  EXPECT_THROW(c.Items(-1), EListError);
  EXPECT_THROW(c.Insert(5), EListError);

  // Moving an item to another collection.
  TCollection d(TCollection::ItemClass<TNote>());
  TNote* moved = Note(c, 2);
  // The item itself changes hands, without a copy: it leaves c and d holds the same pointer, so
  // clearing c does not touch it.
  moved->SetCollection(&d);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(d.Items(0), moved);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

TEST(Collection, ReportsChangesOnceInsideAnUpdate) {
  TLoggedNotes c(nullptr);
  c.Add();
  EXPECT_EQ(c.log, (std::vector<std::string>{"added 0", "update all"}));
  c.log.clear();
  c.Items(0)->SetDisplayName("first");
  EXPECT_EQ(c.log, std::vector<std::string>{"update first"});
  c.log.clear();

  c.BeginUpdate();
  c.Add();
  c.Add();
  c.Delete(0);
  c.EndUpdate();
  // Inside the update each notification still arrives at once and in order; only the update
  // reports are held back and merged into one at the end. Deleting an item gives two
  // notifications, first deleting and then extracting.
  EXPECT_EQ(c.log, (std::vector<std::string>{"added 1", "added 2", "deleting 0", "extracting 0", "update all"}));
}

TEST(Collection, AssignCopiesItemsAndRefusesOthers) {
  TCollection source(TCollection::ItemClass<TNote>());
  for (const char* t : {"p", "q"}) static_cast<TNote*>(source.Add())->Text = t;
  TCollection dest(TCollection::ItemClass<TNote>());
  static_cast<TNote*>(dest.Add())->Text = "old";
  // The old content is replaced, and the copies are new objects filled through TNote::Assign.
  dest.Assign(&source);
  EXPECT_EQ(Texts(dest), (std::vector<std::string>{"p", "q"}));
  EXPECT_NE(dest.Items(0), source.Items(0));

  TNote lone;
  try {
    dest.Assign(&lone);
    FAIL();
  } catch (const EConvertError& e) { EXPECT_STREQ(e.what(), "Cannot assign a TNote to a TCollection"); }
  // Items without an Assign of their own refuse to be copied.
  TCollection bare(TCollection::ItemClass<TBare>());
  bare.Add();
  TCollection bareCopy(TCollection::ItemClass<TBare>());
  EXPECT_THROW(bareCopy.Assign(&bare), EConvertError);
}

TEST(Collection, OwnerAndNamePath) {
  TNote owner;  // any persistent object can own a collection
  TLoggedNotes c(&owner);
  EXPECT_EQ(c.GetOwner(), &owner);
  c.Add();
  EXPECT_EQ(c.Items(0)->GetOwner(), &c);
  // The owner adds no name of its own here, so the path is the collection's class name and the
  // item's index.
  EXPECT_EQ(c.Items(0)->GetNamePath(), "TLoggedNotes[0]");
  // Text is empty, so the name falls back to the base class's, the item's class name.
  EXPECT_EQ(c.Items(0)->DisplayName(), "TNote");
}

}  // namespace colltest
