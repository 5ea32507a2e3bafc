// Server messages to many users, the relay of a user's BROADCAST, and the
// named message channels, over the fake engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/classes/StringLists.h"
#include "server/Broadcast.h"
#include "tests/server/ServerTestSupport.h"

namespace kv {
namespace {

using kvtest::Frame;
using kvtest::Lists;

// LOGIN as the fake kinds serve it; BROADCAST handed to the broadcaster as
// the request handler does after its permission check.
class RelayKinds : public kvtest::FakeKinds {
public:
  // Only BROADCAST is diverted, to the requesting user's own broadcaster with that user as the
  // sender; the other kinds, LOGIN among them, keep the answers of FakeKinds.
  void Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) override {
    if (aKind == rkBroadcast) aUser->Broadcaster()->ExecuteUserMsg(aUser, aList);
    else FakeKinds::Execute(aUser, aKind, aList);
  }
};

class Broadcasting : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.RequestKinds = &kinds;
    server.Open();
  }
  // Decodes what the engine has captured for aUser so far. Reading does not use the capture up, so
  // a test that counts messages over several rounds has to call ClearOut between them.
  std::vector<std::unique_ptr<TmList>> Received(const std::shared_ptr<TkvUser>& aUser) {
    return Lists(engine.Out(aUser.get()));
  }
  RelayKinds kinds;
};

TEST_F(Broadcasting, ServerMessageReachesAllButTheExcluded) {
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c");
  struct Case {
    bool excludeB;
    Variant data;
  };
  // The first case leaves b out and sends 5; the second passes no exclude list at all and a Null
  // value, so both optional parts of the call are seen present and absent.
  for (const Case& k : {Case{true, Variant(5)}, Case{false, Variant::Null()}}) {
    SCOPED_TRACE(k.excludeB);
    for (auto* u : {a.get(), b.get(), c.get()}) engine.ClearOut(u);
    TList exclude;
    if (k.excludeB) exclude.Add(b.get());
    server.BroadcastMsg("LOGIN", k.data, k.excludeB ? &exclude : nullptr);
    for (const auto& u : {a, b, c}) {
      auto got = Received(u);
      if (u == b && k.excludeB) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]->ReadString("TYPE", ""), "SERVERMSG");
      EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "LOGIN");
      // The default of -1 tells a missing ID from the 0 that a message answering no request
      // carries.
      EXPECT_EQ(got[0]->ReadInteger("ID", -1), 0);
      EXPECT_EQ(got[0]->Find("DATA"), !k.data.IsNull());
      if (!k.data.IsNull()) { EXPECT_EQ(got[0]->ReadArray("DATA", Variant()).AsInteger(), 5); }
    }
    EXPECT_EQ(exclude.Count(), k.excludeB ? 1 : 0);  // the caller keeps its list
  }
}

TEST_F(Broadcasting, NothingGoesOutWhileClosedOrToStoppingUsers) {
  auto a = LoggedIn("a"), b = LoggedIn("b");
  b->SetStop(true);
  server.BroadcastMsg("X", Variant(1), nullptr);
  // a gets the same message, which shows that b's empty output comes from its stop flag and not
  // from a server that sends nothing.
  EXPECT_EQ(Received(a).size(), 1u);
  EXPECT_TRUE(Received(b).empty());
  engine.ClearOut(a.get());
  server.Close();
  server.BroadcastMsg("X", Variant(1), nullptr);
  server.BroadcastThreadMsg("X", Variant(1), nullptr);
  EXPECT_TRUE(Received(a).empty());
}

TEST_F(Broadcasting, GroupMessageFollowsTheListOrderAndTheCheck) {
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c");
  auto guest = engine.Accept();  // connected, never listed
  std::vector<TkvUser*> order;
  // The hook notes the receiver of each outgoing stream, which gives the order across users; the
  // captured output, kept per user, could not show it.
  server.OnStream = [&](TObject*, TkvUser* u, bool aSend, TStream*, TStream*&) {
    if (aSend) order.push_back(u);
  };
  TList group;
  group.Add(c.get());
  group.Add(guest.get());
  group.Add(a.get());
  server.BroadcastGroupMsg("G", Variant("x"), &group);
  // The logins ran a, b, c, so the order c, guest, a can only come from the group list. Without
  // the check the guest is served although the server has not listed it.
  EXPECT_EQ(order, (std::vector<TkvUser*>{c.get(), guest.get(), a.get()}));
  EXPECT_TRUE(Received(b).empty());
  auto got = Lists(engine.Out(guest.get()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "G");

  order.clear();
  // The last argument turns the check on: the guest, connected but not listed, is now passed over,
  // and the other two keep their order.
  server.Broadcaster()->BroadcastGroupMsg(&server, "G", Variant("x"), &group, true);
  EXPECT_EQ(order, (std::vector<TkvUser*>{c.get(), a.get()}));
}

TEST_F(Broadcasting, ThreadMessagesGoThroughEachUsersWorker) {
  server.Close();
  // The server is closed while the thread model changes, and the users log in only after the
  // reopening, so the messages below take the worker path.
  server.ConnectProp()->SetThreadModel(tmSingleThread);
  server.Open();
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c");
  TList exclude;
  exclude.Add(c.get());
  server.BroadcastThreadMsg("T", Variant(7), &exclude);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The workers send on their own threads, so the test polls until both outputs hold something.
  // The deadline ends the loop when a message does not come, and the size checks below then report
  // it.
  while ((engine.Out(a.get()).empty() || engine.Out(b.get()).empty()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& u : {a, b}) {
    auto got = Received(u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "T");
    EXPECT_EQ(got[0]->ReadArray("DATA", Variant()).AsInteger(), 7);
  }
  server.Close();  // joins the workers: nothing can still be on its way to c
  EXPECT_TRUE(Received(c).empty());
}

TEST(BroadcastUsers, SplitsTheUsersText) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {" bob , Carol ", {"bob", "Carol"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"a , ,b", {"a", "", "b"}},
  };
  // Names are trimmed and their case is kept. An empty name in front or in the middle stays, as in
  // "a,,b" giving three entries, but one after the last comma is dropped: "a," gives just "a".
  for (const auto& [text, names] : cases) EXPECT_EQ(TkvBroadcast::SplitUsers(text), names) << "[" << text << "]";
}

class Relay : public Broadcasting {
protected:
  // A BROADCAST request of aSender, as the client writes it (with a SENDER
  // of its own choosing).
  void Send(const std::shared_ptr<TkvUser>& aSender, const char* aUsers, bool aNoResult, int32_t aId = 41) {
    TmList list;
    list.WriteInteger("ID", aId);
    list.WriteString("TYPE", "BROADCAST");
    list.WriteString("SENDER", "mallory");
    list.WriteString("COMMAND", "hello");
    // A null aUsers leaves the entry out of the request, which is a different input from an empty
    // USERS text; the tests send both.
    if (aUsers) list.WriteString("USERS", aUsers);
    list.WriteBoolean("NORESULT", aNoResult);
    list.WriteArray("DATA", Variant("text"));
    engine.Feed(aSender.get(), Frame(list.SaveToString()));
  }
};

TEST_F(Relay, ReachesTheNamedUsersWithTheServersSender) {
  auto alice = LoggedIn("alice"), bob = LoggedIn("bob"), carol = LoggedIn("Carol"), dave = LoggedIn("dave");
  for (const auto& u : {alice, bob, carol, dave}) engine.ClearOut(u.get());
  // The names differ from the logins in case and carry spaces, so bob and Carol are reached only
  // if the split trims and the lookup ignores case.
  Send(alice, " BOB ,carol ", false);
  for (const auto& u : {bob, carol}) {
    auto got = Received(u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ReadString("TYPE", ""), "BROADCAST");
    EXPECT_EQ(got[0]->ReadString("SENDER", ""), "alice");
    EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "hello");
    EXPECT_EQ(got[0]->ReadInteger("ID", -1), 0);
    EXPECT_EQ(got[0]->ReadArray("DATA", Variant()).AsString(), "text");
    EXPECT_FALSE(got[0]->Find("DATAEX"));
  }
  EXPECT_TRUE(Received(dave).empty());
  auto reply = Received(alice);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]->ReadInteger("ID", -1), 41);
  EXPECT_TRUE(reply[0]->ReadBoolean("RESULT", false));
  // COUNTER is the number of users reached: bob and Carol make 2, while dave and alice herself are
  // not counted.
  EXPECT_EQ(reply[0]->ReadInteger("COUNTER", -1), 2);
}

TEST_F(Relay, EmptyUsersReachesEveryOtherUserAndNoResultSendsNoReply) {
  auto alice = LoggedIn("alice"), bob = LoggedIn("bob"), carol = LoggedIn("carol");
  struct Case {
    const char* users;
    bool noResult;
    int expectedCounter;  // -1: no reply
  };
  for (const Case& k : {Case{nullptr, false, 2}, Case{"", true, -1}, Case{"nobody", false, 0}}) {
    SCOPED_TRACE(k.users ? k.users : "(absent)");
    for (const auto& u : {alice, bob, carol}) engine.ClearOut(u.get());
    Send(alice, k.users, k.noResult);
    // Only the unknown name reaches nobody. With NORESULT the expected counter is -1, yet bob and
    // carol still get one message each, since the flag silences the reply and not the relay.
    const size_t each = k.expectedCounter == 0 ? 0u : 1u;
    EXPECT_EQ(Received(bob).size(), each);
    EXPECT_EQ(Received(carol).size(), each);
    auto reply = Received(alice);
    if (k.expectedCounter < 0) {
      EXPECT_TRUE(reply.empty());
    } else {
      ASSERT_EQ(reply.size(), 1u);
      EXPECT_EQ(reply[0]->ReadInteger("COUNTER", -1), k.expectedCounter);
    }
  }
}

TEST_F(Relay, RelayHookAddsExtraDataOnlyWhenItSetsSome) {
  auto alice = LoggedIn("alice"), bob = LoggedIn("bob");
  for (bool set : {true, false}) {
    SCOPED_TRACE(set);
    engine.ClearOut(bob.get());
    TkvUser* seen = nullptr;
    server.OnRelayMessage = [&](TObject* s, TkvUser* u, Variant& extra) {
      EXPECT_EQ(s, &server);
      // The extra value starts out Null in each round; a hook that leaves it so causes no DATAEX
      // entry in the relayed message.
      EXPECT_TRUE(extra.IsNull());
      seen = u;
      if (set) extra = Variant(99);
    };
    Send(alice, "bob", true);
    EXPECT_EQ(seen, alice.get());
    auto got = Received(bob);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Find("DATAEX"), set);
    if (set) { EXPECT_EQ(got[0]->ReadArray("DATAEX", Variant()).AsInteger(), 99); }
  }
}

class Channels : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.RequestKinds = &kinds;
    server.SetOptions({soExtendedMsg});
    // A login gets a channel only under a registered name, so alice and bob are registered before
    // the tests log them in.
    for (const char* name : {"alice", "bob"}) server.MsgEx()->AddNew(name);
    server.Open();
  }
  std::vector<std::unique_ptr<TmList>> Received(const std::shared_ptr<TkvUser>& aUser) {
    return Lists(engine.Out(aUser.get()));
  }
  kvtest::FakeKinds kinds;
};

TEST_F(Channels, ASecondLoginTakesTheChannelOverAndKeepsIt) {
  auto first = LoggedIn("alice");
  TkvMsgExItem* channel = first->MsgItem;
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(server.MsgEx()->FindUser("ALICE"), first);

  auto second = LoggedIn("alice");
  // The channel object belongs to the name and outlives its holders: the newcomer gets the same
  // item, and the first connection is closed for it.
  EXPECT_EQ(second->MsgItem, channel);
  EXPECT_TRUE(engine.Closed(first.get()));
  // The first holder's disconnect work has run (it frees its channel then):
  // the channel stays with the newcomer.
  EXPECT_TRUE(first->Finalized());
  EXPECT_EQ(server.MsgEx()->FindUser("alice"), second);
  EXPECT_TRUE(channel->SendServerMsg("PING", Variant(1)));
  auto got = Received(second);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "PING");
  // A channel message carries no ID entry at all, unlike a broadcast, which carries ID 0.
  EXPECT_FALSE(got[0]->Find("ID"));

  // The newcomer's own departure frees it.
  second->Disconnect();
  EXPECT_EQ(server.MsgEx()->FindUser("alice"), nullptr);
  EXPECT_FALSE(channel->HasUser());
  EXPECT_EQ(channel->GetValue(), -1);
}

TEST_F(Channels, WithoutReplaceTheFirstHolderStays) {
  server.MsgEx()->SetReplace(false);
  auto first = LoggedIn("alice");
  auto second = LoggedIn("alice");
  EXPECT_EQ(second->MsgItem, nullptr);
  EXPECT_FALSE(engine.Closed(first.get()));
  EXPECT_EQ(server.MsgEx()->FindUser("alice"), first);
}

TEST_F(Channels, UnregisteredNamesGetNoChannelAndAreNotFound) {
  auto zed = LoggedIn("zed");
  EXPECT_EQ(zed->MsgItem, nullptr);
  EXPECT_EQ(server.MsgEx()->FindUser("zed"), nullptr);
  EXPECT_EQ(server.MsgEx()->FindUser("bob"), nullptr);  // registered, free
}

TEST_F(Channels, AChannelAddedAfterTheOpenReachesAndIsReachedByEveryOther) {
  auto alice = LoggedIn("alice"), bob = LoggedIn("bob");
  server.MsgEx()->AddNew("carol");
  server.MsgEx()->AddNew("Carol");  // registered already
  // alice and bob from SetUp plus carol make 3; the second spelling adds nothing because names are
  // compared without regard to case.
  EXPECT_EQ(server.MsgEx()->Count(), 3);
  auto carol = LoggedIn("carol");
  TkvMsgExItem* c = carol->MsgItem;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->FindUser("alice"), alice);
  EXPECT_EQ(alice->MsgItem->FindUser("CAROL"), carol);
  EXPECT_EQ(c->FindUser("nobody"), nullptr);

  EXPECT_TRUE(c->SendMsgOther("bob", "TO_BOB", Variant::Null()));
  EXPECT_EQ(Received(bob).size(), 1u);
  EXPECT_TRUE(Received(alice).empty());
  EXPECT_FALSE(c->SendMsgOther("nobody", "X", Variant::Null()));

  EXPECT_TRUE(alice->MsgItem->SendMsgOther("carol", "TO_CAROL", Variant(3)));
  auto got = Received(carol);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "TO_CAROL");

  for (const auto& u : {alice, bob, carol}) engine.ClearOut(u.get());
  // The result counts the channels reached: alice and bob make 2, and the sender's own channel is
  // left out.
  EXPECT_EQ(c->Broadcast("ALL", Variant::Null()), 2);
  EXPECT_EQ(Received(alice).size(), 1u);
  EXPECT_EQ(Received(bob).size(), 1u);
  EXPECT_TRUE(Received(carol).empty());
}

TEST_F(Channels, RegistrySendsByUserAndByName) {
  auto alice = LoggedIn("alice"), bob = LoggedIn("bob");
  TStringList names;
  names.Add("BOB");
  server.MsgEx()->Broadcast(names, "N", Variant::Null());
  EXPECT_TRUE(Received(alice).empty());
  EXPECT_EQ(Received(bob).size(), 1u);

  for (const auto& u : {alice, bob}) engine.ClearOut(u.get());
  server.MsgEx()->Broadcast("ALL", Variant::Null());
  server.MsgEx()->SendMsg(alice.get(), "SELF", Variant::Null());
  server.MsgEx()->SendMsg(alice.get(), "bob", "OTHER", Variant::Null());
  // Sending on behalf of bob leaves him out, so FROM_BOB appears only in alice's list below. SELF
  // goes to the channel of the user passed in, OTHER to the channel named.
  server.MsgEx()->Broadcast(bob.get(), "FROM_BOB", Variant::Null());
  std::vector<std::string> toAlice, toBob;
  for (auto& l : Received(alice)) toAlice.push_back(l->ReadString("COMMAND", ""));
  for (auto& l : Received(bob)) toBob.push_back(l->ReadString("COMMAND", ""));
  EXPECT_EQ(toAlice, (std::vector<std::string>{"ALL", "SELF", "FROM_BOB"}));
  EXPECT_EQ(toBob, (std::vector<std::string>{"ALL", "OTHER"}));
}

TEST_F(Channels, ReopeningFreesEveryChannelAndValuesFollowTheChannel) {
  auto alice = LoggedIn("alice");
  alice->MsgItem->SetValue(12);
  EXPECT_EQ(alice->MsgItem->GetValue(), 12);
  TkvMsgExItem* channel = alice->MsgItem;
  server.Close();
  server.Open();
  // The pointer taken before the Close is still good: reopening frees the channels of their
  // holders and resets the value from 12 to -1, but keeps the items.
  EXPECT_FALSE(channel->HasUser());
  EXPECT_EQ(channel->GetValue(), -1);
  EXPECT_EQ(server.MsgEx()->FindUser("alice"), nullptr);
  // A late departure of the earlier holder changes nothing.
  server.MsgEx()->Delete(channel);
  auto again = LoggedIn("alice");
  EXPECT_EQ(again->MsgItem, channel);
}

}  // namespace
}  // namespace kv
