/*
 * Checks how TComponent owns, names, frees and notifies other components, and how a failed
 * TPersistent assignment reports itself. TTracked is the probe: it writes its destruction and the
 * notifications it receives into a vector shared by a test's components, so the tests can compare
 * the exact order of events. That vector is declared before the components writing to it, since
 * their destructors still append. Components created with new under an owner are freed by that
 * owner, while those without one must be deleted by the test.
 */
#include "platform/classes/Component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace comptest {

using namespace kv;

// Logs its destruction and the notifications it receives, and keeps one
// reference to another component as published references do.
class TTracked : public TComponent {
public:
  TTracked(TComponent* owner, std::string name, std::vector<std::string>* log = nullptr)
      : TComponent(owner), log_(log) {
    // The base constructor has already inserted this object into its owner, so the owner's insert
    // notification runs while the name is still empty.
    SetName(name);
  }
  ~TTracked() override {
    // An owner freeing its components has set csDestroying before this destructor runs, while a
    // direct delete has not. The suffix therefore tells the two paths apart: "free A destroying"
    // against "free A".
    if (log_) log_->push_back("free " + Name() + (ComponentState().Contains(csDestroying) ? " destroying" : ""));
  }

  TComponent* Link() const { return link_; }
  // link_ is handed over together with its holder, so the helper can drop the old target, register
  // with the new one and store the pointer in one step.
  void SetLink(TComponent* value) { SetComponentRef(this, link_, value); }

  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    // Without this the pointer would dangle, since the removal notice arrives while c is being
    // destroyed. The comparison keeps the link when some unrelated component goes away.
    if (op == opRemove && c == link_) link_ = nullptr;
    // The base call above comes first, so anything it forwards to owned components is logged
    // before this object's own entry.
    if (log_) log_->push_back(Name() + (op == opInsert ? " +" : " -") + c->Name());
  }

private:
  std::vector<std::string>* log_;
  TComponent* link_ = nullptr;
};

class TPlainA : public TPersistent {};
class TPlainB : public TPersistent {};

TEST(Component, OwnerFreesItsComponentsLastFirst) {
  std::vector<std::string> log;
  auto owner = std::make_unique<TComponent>(nullptr);
  new TTracked(owner.get(), "A", &log);
  new TTracked(owner.get(), "B", &log);
  auto* c = new TTracked(owner.get(), "C", &log);
  new TTracked(c, "C1", &log);  // owned by C, freed with it
  ASSERT_EQ(owner->ComponentCount(), 3);
  EXPECT_EQ(owner->Components(1)->Name(), "B");
  EXPECT_EQ(c->ComponentIndex(), 2);
  EXPECT_THROW(owner->Components(3), EListError);
  owner.reset();
  // The log also holds notifications, such as the "C +" written when C1 joined C, so only the
  // destruction entries are picked out for comparison.
  std::vector<std::string> freed;
  for (auto& entry : log)
    if (entry.starts_with("free")) freed.push_back(entry);
  // C's own destructor runs before it frees C1.
  EXPECT_EQ(freed, (std::vector<std::string>{"free C destroying", "free C1 destroying", "free B destroying",
                                             "free A destroying"}));
}

TEST(Component, OwnerHearsInsertAndRemove) {
  std::vector<std::string> log;
  TTracked owner(nullptr, "Owner", &log);
  auto* a = new TTracked(&owner, "", &log);  // named after insertion: the log shows ""
  a->SetName("A");
  TTracked other(nullptr, "Other", &log);
  // The old owner is told before the new one, giving "Owner -A" and then "Other +A" without a
  // separate RemoveComponent call.
  other.InsertComponent(a);  // moves A from owner to other
  EXPECT_EQ(a->Owner(), &other);
  EXPECT_EQ(owner.ComponentCount(), 0);
  other.RemoveComponent(a);
  EXPECT_EQ(a->Owner(), nullptr);
  // After RemoveComponent nobody owns A, so the test has to delete it, and the log shows a plain
  // "free A" with no further notification.
  delete a;
  EXPECT_EQ(log, (std::vector<std::string>{"Owner +", "Owner -A", "Other +A", "Other -A", "free A"}));
}

TEST(Component, DirectDeleteLeavesOwnerAndTellsSiblings) {
  std::vector<std::string> log;
  TTracked owner(nullptr, "Owner", &log);
  auto* a = new TTracked(&owner, "A", &log);
  auto* b = new TTracked(&owner, "B", &log);
  // Drops the entries written during construction, so the comparison below covers the delete
  // alone.
  log.clear();
  // ~TTracked logs "free A" first, then the base destructor tells the owner. The owner's
  // Notification runs the base version before logging, which is why "B -A" precedes "Owner -A".
  delete a;
  EXPECT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.FindComponent("A"), nullptr);
  // The owner passes the removal on to its other components.
  EXPECT_EQ(log, (std::vector<std::string>{"free A", "B -A", "Owner -A"}));
  EXPECT_EQ(owner.Components(0), b);
}

TEST(Component, FreeNotificationClearsReferences) {
  // Target deleted directly.
  {
    TTracked referrer(nullptr, "R");
    auto* target = new TTracked(nullptr, "T");
    referrer.SetLink(target);
    EXPECT_TRUE(target->ComponentState().Contains(csFreeNotification));
    delete target;
    EXPECT_EQ(referrer.Link(), nullptr);
    EXPECT_FALSE(referrer.ComponentState().Contains(csFreeNotification));
  }
  // Target freed by its owner; the referrer lives under another owner.
  {
    TComponent referrerOwner(nullptr);
    auto* referrer = new TTracked(&referrerOwner, "R");
    auto* targetOwner = new TComponent(nullptr);
    // Referrer and target have different owners, so the passing on between siblings cannot reach
    // the referrer. Only the registration made by SetLink can clear its link.
    referrer->SetLink(new TTracked(targetOwner, "T"));
    delete targetOwner;
    EXPECT_EQ(referrer->Link(), nullptr);
  }
  // Referrer dies first: the target must forget it (ASan checks the rest).
  {
    auto target = std::make_unique<TTracked>(nullptr, "T");
    auto referrer = std::make_unique<TTracked>(nullptr, "R");
    referrer->SetLink(target.get());
    target->SetLink(referrer.get());  // both ways at once
    // The target outlives the referrer here. If it kept the registration, its own destruction at
    // the end of the block would notify a dead object.
    referrer.reset();
    EXPECT_EQ(target->Link(), nullptr);
    EXPECT_FALSE(target->ComponentState().Contains(csFreeNotification));
  }
  // Pointing elsewhere drops the old link.
  {
    TTracked referrer(nullptr, "R");
    auto first = std::make_unique<TTracked>(nullptr, "F");
    TTracked second(nullptr, "S");
    referrer.SetLink(first.get());
    referrer.SetLink(&second);
    EXPECT_FALSE(first->ComponentState().Contains(csFreeNotification));
    // The death of the first target must leave the link to the second one alone, because the
    // referrer is no longer registered with it.
    first.reset();
    EXPECT_EQ(referrer.Link(), &second);
  }
}

TEST(Component, NameRules) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  a->SetName("Button1");
  a->SetName("BUTTON1");  // a change of case is no clash with itself
  EXPECT_EQ(owner.FindComponent("button1"), a);
  EXPECT_EQ(owner.FindComponent(""), nullptr);
  new TComponent(&owner);  // unnamed components never clash
  new TComponent(&owner);

  // A name that must be refused, with the exact error text expected for it.
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"1abc", "''1abc'' is not a valid component name"},
      {"a b", "''a b'' is not a valid component name"},
      {"a-b", "''a-b'' is not a valid component name"},
      {"button1", "A component named button1 already exists"},
  };
  for (const Case& c : cases) {
    // A fresh unnamed component is used per case and stays with the owner. As a refused name
    // leaves it unnamed, it cannot clash with the later cases.
    auto* b = new TComponent(&owner);
    try {
      b->SetName(c.name);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const EComponentError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(b->Name(), "");
    }
  }
  TComponent root(nullptr);
  root.SetName("_Root_2");
  EXPECT_EQ(root.Name(), "_Root_2");
  root.SetName("");
  EXPECT_EQ(root.Name(), "");

  // A named component cannot move to an owner that holds its name; it stays.
  TComponent other(nullptr);
  auto* dup = new TComponent(&other);
  dup->SetName("Button1");
  // The owner holds "BUTTON1", so the clash is found regardless of case. It has to be found before
  // the component leaves its old owner, or a refusal would strand it.
  EXPECT_THROW(owner.InsertComponent(dup), EComponentError);
  EXPECT_EQ(dup->Owner(), &other);
}

TEST(Component, RefusesOwnershipCycles) {
  TComponent root(nullptr);
  auto* child = new TComponent(&root);
  auto* grandchild = new TComponent(child);
  // Root already owns this component through child, so accepting it would close a ring in which
  // each object waits to be freed by the other. The next line covers the shortest ring, an object
  // owning itself.
  EXPECT_THROW(grandchild->InsertComponent(&root), EComponentError);
  EXPECT_THROW(root.InsertComponent(&root), EComponentError);
  EXPECT_EQ(grandchild->Owner(), child);
}

TEST(Component, DesigningAndLoadedStates) {
  TComponent root(nullptr);
  auto* before = new TComponent(&root);
  // The flag reaches components already owned, and ones inserted afterwards pick it up from their
  // owner. Clearing it on the root clears it below as well.
  root.SetDesigning(true);
  auto* after = new TComponent(&root);
  EXPECT_TRUE(before->ComponentState().Contains(csDesigning));
  EXPECT_TRUE(after->ComponentState().Contains(csDesigning));
  root.SetDesigning(false);
  EXPECT_FALSE(after->ComponentState().Contains(csDesigning));
  EXPECT_EQ(root.GetNamePath(), "");
  root.SetName("Form1");
  EXPECT_EQ(root.GetNamePath(), "Form1");
  EXPECT_EQ(after->GetOwner(), &root);
}

TEST(Persistent, AssignErrorNamesBothClasses) {
  TPlainA a;
  TPlainB b;
  try {
    a.Assign(&b);
    FAIL();
  } catch (const EConvertError& e) { EXPECT_STREQ(e.what(), "Cannot assign a TPlainB to a TPlainA"); }
  try {
    // A missing source must raise the same error class, with "nil" in place of the source's class
    // name, rather than be dereferenced.
    a.Assign(nullptr);
    FAIL();
  } catch (const EConvertError& e) { EXPECT_STREQ(e.what(), "Cannot assign a nil to a TPlainA"); }
  // A plain persistent object has no name of its own, so its path is the class name, unlike an
  // unnamed component, whose path is empty.
  EXPECT_EQ(a.GetNamePath(), "TPlainA");
}

}  // namespace comptest
