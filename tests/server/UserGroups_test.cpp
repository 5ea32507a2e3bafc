// Groups of connected users over the fake engine: limits, lookups, the
// user's link to its group, users whose connection ended, threads, forms.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/classes/StringLists.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/Exceptions.h"
#include "server/UserGroups.h"
#include "tests/server/ServerTestSupport.h"

namespace kv {
namespace {

class Groups : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.RequestKinds = &kinds;
    server.Open();
  }
  std::vector<std::string> Names(TUserGroup* aGroup) {
    TStringList list;
    aGroup->GetUSerNameList(&list);
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
    return out;
  }
  kvtest::FakeKinds kinds;
  TGroupMgr mgr{nullptr};
};

TEST_F(Groups, GroupCountLimitAndSpace) {
  EXPECT_EQ(mgr.Space(), -1);
  mgr.SetMaxGroupCount(2);
  TUserGroup* a = mgr.AddGroup("alpha");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mgr.Space(), 1);
  ASSERT_NE(mgr.AddGroup("beta"), nullptr);
  EXPECT_EQ(mgr.AddGroup("gamma"), nullptr);
  EXPECT_EQ(mgr.AddGroup("ALPHA"), a);  // an existing group needs no room
  EXPECT_EQ(mgr.Count(), 2);
  EXPECT_EQ(mgr.Space(), 0);
  mgr.SetMaxGroupCount(1);  // below the groups there are
  EXPECT_EQ(mgr.Space(), 0);
  mgr.SetMaxGroupCount(0);
  EXPECT_EQ(mgr.Space(), -1);
  EXPECT_NE(mgr.AddGroup("gamma"), nullptr);

  EXPECT_EQ(a->Name, "alpha");
  EXPECT_EQ(a->Owner, &mgr);
  EXPECT_EQ(a->MaxCount, 0);
  EXPECT_EQ(mgr.IndexOfName("GAMMA"), 2);
  EXPECT_EQ(mgr.IndexOfName("delta"), -1);
  EXPECT_THROW(mgr.GetUsers(3), EListError);
  EXPECT_THROW(mgr.DeleteGroup(-1), EListError);

  TStringList list;
  list.Add("stale");
  mgr.GetGroupList(&list);
  EXPECT_EQ(list.Text(), "alpha\r\nbeta\r\ngamma\r\n");
}

TEST_F(Groups, AutoCreateMakesOneGroupButAddUserNever) {
  EXPECT_EQ(mgr.GetGroupByName("team"), nullptr);
  mgr.SetAutoCreateGroup(true);
  TUserGroup* team = mgr.GetGroupByName("team");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(mgr.GetGroupByName("TEAM"), team);
  EXPECT_EQ(mgr.Count(), 1);

  auto bob = LoggedIn("bob");
  EXPECT_EQ(mgr.AddUser("crew", "bob", bob.get()), nullptr);
  EXPECT_EQ(mgr.Count(), 1);
  EXPECT_EQ(bob->Group, nullptr);

  mgr.SetMaxGroupCount(1);
  EXPECT_EQ(mgr.GetGroupByName("crew"), nullptr);
  EXPECT_EQ(mgr.Count(), 1);
}

TEST_F(Groups, DuplicateNamesFollowTheSettingAtCreation) {
  struct Case {
    bool allowDuplicates;
    bool secondAdded;
  };
  for (const Case& k : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(k.allowDuplicates);
    TGroupMgr m(nullptr);
    m.SetAllowDuplicateName(k.allowDuplicates);
    TUserGroup* g = m.AddGroup("team");
    EXPECT_EQ(g->UniqueNames, !k.allowDuplicates);
    auto first = LoggedIn("bob"), second = LoggedIn("BOB"), third = LoggedIn("bob");
    EXPECT_EQ(m.AddUser("team", "bob", first.get()), g);
    EXPECT_EQ(first->Group, g);
    EXPECT_EQ(m.AddUser("team", "BOB", second.get()) == g, k.secondAdded);
    EXPECT_EQ(second->Group == g, k.secondAdded);
    EXPECT_EQ(third->Group, nullptr);
    EXPECT_EQ(g->Count(), k.secondAdded ? 2 : 1);

    // Groups keep the setting they were made with.
    m.SetAllowDuplicateName(!k.allowDuplicates);
    EXPECT_EQ(m.AddUser("team", "bob", third.get()) == g, k.allowDuplicates);
    EXPECT_EQ(m.AddGroup("later")->UniqueNames, k.allowDuplicates);
    m.Clear();
  }
}

TEST_F(Groups, GroupCapacityAndUsersWithoutSharedOwner) {
  TUserGroup* g = mgr.AddGroup("team");
  g->MaxCount = 2;
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c");
  EXPECT_TRUE(g->Add("a", a.get()));
  EXPECT_TRUE(g->Add("b", b.get()));
  EXPECT_FALSE(g->Add("c", c.get()));
  EXPECT_EQ(mgr.AddUser("team", "c", c.get()), nullptr);
  EXPECT_EQ(c->Group, nullptr);

  // A group keeps a reference, so it only takes users owned that way.
  g->MaxCount = 0;
  TkvUser loose;
  EXPECT_FALSE(g->Add("loose", &loose));
  EXPECT_EQ(g->IndexOf(&loose), -1);
  EXPECT_EQ(g->Count(), 2);
}

TEST_F(Groups, LookupsSearchFromTheRightEnd) {
  auto alice = LoggedIn("alice"), bob = LoggedIn("bob"), carol = LoggedIn("carol"), carol2 = LoggedIn("carol");
  mgr.AddGroup("lobby");
  mgr.AddGroup("team");
  mgr.AddGroup("late");
  ASSERT_TRUE(mgr.GetUsers(0)->Add("carol", carol2.get()));
  ASSERT_EQ(mgr.AddUser("team", "alice", alice.get()), mgr.GetUsers(1));
  ASSERT_EQ(mgr.AddUser("team", "bob", bob.get()), mgr.GetUsers(1));
  ASSERT_EQ(mgr.AddUser("team", "carol", carol.get()), mgr.GetUsers(1));
  ASSERT_TRUE(mgr.GetUsers(2)->Add("alice", alice.get()));

  EXPECT_EQ(mgr.FindUserByName("CAROL", "Team"), carol.get());
  EXPECT_EQ(mgr.FindUserByName("carol", "late"), nullptr);
  EXPECT_EQ(mgr.FindUserByName("carol", "nowhere"), nullptr);
  EXPECT_EQ(mgr.FindUserByName("carol"), carol2.get());  // the first group first
  EXPECT_EQ(mgr.FindUserByName("dave"), nullptr);
  EXPECT_EQ(mgr.Find(alice.get()), mgr.GetUsers(2));  // the last group first
  EXPECT_EQ(mgr.Find(bob.get()), mgr.GetUsers(1));
  EXPECT_EQ(mgr.FindGroupByName("ALICE"), mgr.GetUsers(2));
  EXPECT_EQ(mgr.FindGroupByName("carol"), mgr.GetUsers(1));
  EXPECT_EQ(mgr.FindGroupByName("dave"), nullptr);

  TUserGroup* team = mgr.GetUsers(1);
  EXPECT_EQ(team->GetNames(2), "carol");
  EXPECT_EQ(team->GetUsers(1), bob.get());
  EXPECT_EQ(team->IndexOfName("BOB"), 1);
  EXPECT_EQ(team->IndexOf(carol2.get()), -1);
  EXPECT_THROW(team->GetNames(3), EListError);
  EXPECT_THROW(team->Delete(3), EListError);
}

TEST_F(Groups, UserListsLeaveOutStoppingUsersButCountThem) {
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c");
  TUserGroup* g = mgr.AddGroup("team");
  for (const auto& u : {a, b, c}) ASSERT_TRUE(mgr.AddUser("team", u->UserInfo().UserName, u.get()));
  b->SetStop(true);

  TList list;
  EXPECT_EQ(g->GetUserList(&list), 3);
  EXPECT_EQ(list.Items(), (std::vector<Pointer>{a.get(), c.get()}));
  EXPECT_EQ(Names(g), (std::vector<std::string>{"a", "c"}));
  TkvUserList refs;
  EXPECT_EQ(mgr.GetUserList("TEAM", refs), 3);
  EXPECT_EQ(refs, (TkvUserList{a, c}));
  EXPECT_EQ(mgr.GetUserList("crew", &list), 0);
  EXPECT_EQ(mgr.Count(), 1);

  // The list is what the server's group broadcast takes.
  TList targets;
  g->GetUserList(&targets);
  server.BroadcastGroupMsg("HELLO", Variant(1), &targets);
  EXPECT_EQ(kvtest::Lists(engine.Out(a.get())).size(), 1u);
  EXPECT_TRUE(kvtest::Lists(engine.Out(b.get())).empty());
  EXPECT_EQ(kvtest::Lists(engine.Out(c.get())).size(), 1u);
}

TEST_F(Groups, DeletingUsersAndTheirLink) {
  auto a = LoggedIn("a"), b = LoggedIn("b");
  TUserGroup* team = mgr.AddGroup("team");
  TUserGroup* crew = mgr.AddGroup("crew");
  mgr.AddUser("team", "a", a.get());
  mgr.AddUser("team", "b", b.get());
  ASSERT_TRUE(crew->Add("a", a.get()));

  // By group or by name: the entry goes, the link stays.
  mgr.DeleteUser(a.get(), crew);
  EXPECT_EQ(crew->Count(), 0);
  EXPECT_EQ(a->Group, team);
  mgr.DeleteUser(b.get(), "TEAM");
  EXPECT_EQ(team->IndexOf(b.get()), -1);
  EXPECT_EQ(b->Group, team);
  mgr.DeleteUser(b.get(), "nowhere");
  mgr.DeleteUser(b.get(), static_cast<TUserGroup*>(nullptr));

  // By the link: the entry and the link go.
  mgr.DeleteUser(a.get());
  EXPECT_EQ(team->Count(), 0);
  EXPECT_EQ(a->Group, nullptr);
  mgr.DeleteUser(a.get());  // no link: nothing to do
}

TEST_F(Groups, FreedGroupsLeaveNoLinkBehind) {
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c");
  mgr.AddGroup("one");
  mgr.AddGroup("two");
  mgr.AddGroup("three");
  mgr.AddUser("one", "a", a.get());
  mgr.AddUser("two", "b", b.get());
  mgr.AddUser("three", "c", c.get());

  mgr.DeleteGroup(0);
  EXPECT_EQ(a->Group, nullptr);
  EXPECT_EQ(mgr.IndexOfName("one"), -1);

  // Emptying keeps the links; freeing the emptied groups then clears them,
  // so no user is left pointing at a freed group.
  TUserGroup* two = mgr.GetUsers(0);
  mgr.ClearUserOnly();
  EXPECT_EQ(mgr.Count(), 2);
  EXPECT_EQ(two->Count(), 0);
  EXPECT_EQ(b->Group, two);
  EXPECT_EQ(c->Group, mgr.GetUsers(1));
  mgr.DeleteGroup(0);
  EXPECT_EQ(b->Group, nullptr);
  mgr.DeleteUser(b.get());

  mgr.Clear();
  EXPECT_EQ(mgr.Count(), 0);
  EXPECT_EQ(c->Group, nullptr);
  {
    TGroupMgr gone(nullptr);
    gone.AddGroup("x");
    gone.AddUser("x", "a", a.get());
  }
  EXPECT_EQ(a->Group, nullptr);
}

TEST_F(Groups, FinishedUserStaysReadableUntilDeleted) {
  std::weak_ptr<TkvUser> watch;
  TkvUser* raw = nullptr;
  {
    auto gone = LoggedIn("gone");
    auto kept = LoggedIn("kept");
    mgr.AddGroup("team");
    ASSERT_TRUE(mgr.AddUser("team", "gone", gone.get()));
    ASSERT_TRUE(mgr.AddUser("team", "kept", kept.get()));
    watch = gone;
    raw = gone.get();
    // The connection ends: the server and the engine let the user go.
    engine.DoDisconnect(gone.get());
    server.Sweep(0, true);
  }
  engine.DropConnections();
  ASSERT_FALSE(watch.expired());  // the group's reference
  TList list;
  EXPECT_EQ(mgr.GetUserList("team", &list), 2);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(static_cast<TkvUser*>(list[0])->UserInfo().UserName, "kept");
  EXPECT_EQ(mgr.FindUserByName("gone"), raw);
  EXPECT_EQ(Names(mgr.GetUsers(0)), std::vector<std::string>{"kept"});

  mgr.DeleteUser(raw);
  EXPECT_EQ(mgr.GetUsers(0)->Count(), 1);
  server.Sweep(0, true);
  EXPECT_TRUE(watch.expired());
}

TEST_F(Groups, ConcurrentAddsAndDeletesKeepTheGroupWhole) {
  constexpr int kThreads = 8, kEach = 25;
  TUserGroup* g = mgr.AddGroup("team");
  g->MaxCount = kThreads * kEach / 2;
  std::vector<std::vector<std::shared_ptr<TkvUser>>> users(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) users[t].push_back(LoggedIn("u" + std::to_string(t) + "_" + std::to_string(i)));

  std::atomic<int> added{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      TList list;
      const int32_t n = g->GetUserList(&list);
      EXPECT_LE(list.Count(), n);
      EXPECT_LE(n, g->MaxCount);
      mgr.FindUserByName("u0_0");
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (const auto& u : users[t])
        if (mgr.AddUser("team", u->UserInfo().UserName, u.get())) {
          added.fetch_add(1);
          if (u->UserInfo().UserName.back() == '0') mgr.DeleteUser(u.get());
        }
    });
  for (auto& w : workers) w.join();
  done.store(true);
  reader.join();

  // Every add was either kept or deleted again; the cap was never passed.
  int linked = 0;
  for (const auto& list : users)
    for (const auto& u : list) {
      if (u->Group == g) ++linked;
      if (u->UserInfo().UserName.back() == '0') { EXPECT_EQ(g->IndexOf(u.get()), -1); }
    }
  EXPECT_EQ(g->Count(), linked);
  EXPECT_LE(g->Count(), g->MaxCount);
  EXPECT_GE(added.load(), g->MaxCount);
  for (int32_t i = 0; i < g->Count(); ++i) EXPECT_EQ(g->GetUsers(i)->Group, g);
}

TEST(GroupForms, PublishedPropertiesRoundTrip) {
  auto root = ReadForm(
      "object Groups: TGroupMgr\n"
      "  MaxGroupCount = 12\n"
      "  AllowDuplicateName = True\n"
      "  AutoCreateGroup = True\n"
      "end\n");
  auto* m = dynamic_cast<TGroupMgr*>(root.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MaxGroupCount(), 12);
  EXPECT_TRUE(m->AllowDuplicateName());
  EXPECT_TRUE(m->AutoCreateGroup());
  auto again = ReadForm(SaveForm(m));
  EXPECT_EQ(SaveForm(again.get()), SaveForm(m));

  TGroupMgr fresh(nullptr);
  const std::string saved = SaveForm(&fresh);
  for (const char* name : {"MaxGroupCount", "AllowDuplicateName", "AutoCreateGroup"})
    EXPECT_EQ(saved.find(name), std::string::npos) << name << " is at its default";
  EXPECT_THROW(LoadForm(&fresh, "object G: TGroupMgr\n  MaxGroupCount = 65536\nend\n"), Exception);
  EXPECT_THROW(LoadForm(&fresh, "object G: TGroupMgr\n  MaxGroupCount = -1\nend\n"), Exception);
}

}  // namespace
}  // namespace kv
