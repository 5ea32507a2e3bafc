// Clean-up that raises: scope guards, the list update scope and destructors
// that tell listeners must neither end the process nor replace an error that
// is already on its way; a clean-up run on the way out without an error
// passes its own error on.
#include "platform/rtl/ScopeExit.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/classes/Collection.h"
#include "platform/classes/Component.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"

using namespace kv;

namespace {

// What leaves a call: "" when nothing, else the error's text.
template <class F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const std::exception& e) { return e.what(); }
  return "";
}

}  // namespace

TEST(CleanUpThatRaises, ScopeGuard) {
  struct Case {
    const char* name;
    bool bodyRaises;
    bool runOnTheWayOut;
    const char* expected;  // what leaves the scope
  };
  const Case cases[] = {
      {"plain way out: the clean-up's error ends there", false, false, ""},
      {"error on its way: it is the one that arrives", true, false, "body"},
      {"run on the way out: its error is the caller's", false, true, "clean-up"},
  };
  for (const Case& c : cases) {
    int runs = 0;
    const std::string got = Raised([&] {
      TScopeExit guard{[&] {
        ++runs;
        throw std::runtime_error("clean-up");
      }};
      if (c.bodyRaises) throw std::runtime_error("body");
      if (c.runOnTheWayOut) guard.Run();
    });
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(runs, 1) << c.name << ": the clean-up runs exactly once";
  }
  int quiet = 0;
  Quietly([&] {
    ++quiet;
    throw Exception("dropped");
  });
  EXPECT_EQ(quiet, 1);
}

// The list's update scope ends with a change report that the list's user
// handles; a handler that raises reaches the caller of a change that went
// well, and never hides the error of a change that failed.
TEST(CleanUpThatRaises, ListUpdateScope) {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  int reports = 0;
  list.OnChange = [&](TObject*) {
    ++reports;
    throw Exception("report");
  };
  EXPECT_EQ(Raised([&] { list.SetText("x\r\ny\r\n"); }), "report");
  EXPECT_EQ(list.Count(), 2);
  TStringList more;
  more.SetText("z\r\nx\r\n");
  EXPECT_EQ(Raised([&] { list.AddStrings(more); }), "String list does not allow duplicates");
  EXPECT_EQ(list.Text(), "x\r\ny\r\nz\r\n");
  TStringList other;
  other.SetText("q\r\n");
  EXPECT_EQ(Raised([&] { list.Assign(other); }), "report");
  EXPECT_EQ(list.Text(), "q\r\n") << "the update ended every time: each change reported";
  EXPECT_EQ(reports, 3);
}

namespace {

class TRaisingListener : public TComponent {
public:
  using TComponent::TComponent;
  int told = 0;

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    ++told;
    throw Exception("listener");
  }
};

class TRaisingNotes : public TCollection {
public:
  TRaisingNotes() : TCollection(ItemClass<TCollectionItem>()) {}

protected:
  void Update(TCollectionItem*) override { throw Exception("update"); }
};

}  // namespace

// Destructors that tell others of the end: every listener hears of it, the
// object goes, and the process goes on.
TEST(CleanUpThatRaises, DestructorsTellingListeners) {
  TRaisingListener first(nullptr), second(nullptr);
  auto gone = std::make_unique<TComponent>(nullptr);
  gone->FreeNotification(&first);
  gone->FreeNotification(&second);
  EXPECT_EQ(Raised([&] { gone.reset(); }), "");
  EXPECT_EQ(first.told + second.told, 2) << "one listener's error keeps no other uninformed";

  TRaisingNotes notes;
  EXPECT_EQ(Raised([&] { notes.Add(); }), "update") << "a live change report raises to its caller";
  EXPECT_EQ(notes.Count(), 0) << "the item went with the failed add";
  notes.BeginUpdate();
  TCollectionItem* item = notes.Add();
  EXPECT_EQ(Raised([&] { notes.EndUpdate(); }), "update");
  ASSERT_EQ(notes.Count(), 1);
  EXPECT_EQ(Raised([&] { delete item; }), "");
  EXPECT_EQ(notes.Count(), 0);
}
