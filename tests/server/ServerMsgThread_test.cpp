// Thread broadcasts of a server in the designer: queued on the broadcaster's
// message thread instead of the users' workers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "server/Broadcast.h"
#include "server/ServerMsgThread.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using kvtest::Lists;

// Opens the server with its designing state already set, because that state is what makes thread
// broadcasts take the message thread.
class DesignedServer : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.SetDesigning(true);
    server.Open();
  }
  // Parses the user's whole engine output again on each call, so it can be polled while the
  // message thread is still sending.
  size_t Count(const std::shared_ptr<TkvUser>& aUser) { return Lists(engine.Out(aUser.get())).size(); }
};

TEST_F(DesignedServer, ThreadBroadcastGoesThroughTheMessageThread) {
  auto a = LoggedIn("a"), b = LoggedIn("b"), c = LoggedIn("c"), d = LoggedIn("d");
  d->SetStop(true);
  // OnStream runs on whichever thread sends, here the message thread, so order is locked both
  // there and in the final check.
  std::mutex orderLock;
  std::vector<TkvUser*> order;
  server.OnStream = [&](TObject*, TkvUser* u, bool aSend, TStream*, TStream*&) {
    std::lock_guard lock(orderLock);
    if (aSend) order.push_back(u);
  };
  TList exclude;
  exclude.Add(b.get());
  // The thread is made by the first broadcast that needs it, not by opening the server.
  ASSERT_EQ(server.Broadcaster()->MessageThread(), nullptr);
  server.BroadcastThreadMsg("T", Variant(7), &exclude);
  ASSERT_NE(server.Broadcaster()->MessageThread(), nullptr);
  ASSERT_TRUE(kvtest::Eventually([&] { return Count(a) == 1 && Count(c) == 1; }));
  server.Close();  // the thread sends nothing more once the server is closed
  for (const auto& u : {a, c}) {
    auto got = Lists(engine.Out(u.get()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ReadString("TYPE", ""), "SERVERMSG");
    EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "T");
    EXPECT_EQ(got[0]->ReadArray("DATA", Variant()).AsInteger(), 7);
    EXPECT_EQ(got[0]->ReadInteger("ID", -1), 0);
  }
  // Zero is conclusive only because the server is closed by now: b was excluded and d was stopped
  // before the broadcast.
  EXPECT_EQ(Count(b), 0u);
  EXPECT_EQ(Count(d), 0u);
  std::lock_guard lock(orderLock);
  // Walking back over a, b, c, d skips the stopped d, takes c, skips the excluded b and ends with
  // a.
  EXPECT_EQ(order, (std::vector<TkvUser*>{c.get(), a.get()}));  // from the last user to the first
  EXPECT_EQ(exclude.Count(), 1);                                // the caller keeps its list
}

TEST_F(DesignedServer, QueueIsDiscardedWhileTheServerIsClosed) {
  server.Close();
  server.Broadcaster()->BroadcastMsg(&server, "Lost", Variant(1), nullptr, true);
  TkvServermsgThread* thread = server.Broadcaster()->MessageThread();
  ASSERT_NE(thread, nullptr);
  // The queue must run empty before Open, otherwise "Lost" could still be waiting when the server
  // is able to send again.
  ASSERT_TRUE(kvtest::Eventually([&] { return thread->Pending() == 0; }));
  server.Open();
  auto a = LoggedIn("a");
  server.BroadcastThreadMsg("Kept", Variant(2), nullptr);
  // Waits for more than zero, not exactly one, so a stray "Lost" shows up in the size check below
  // instead of as a timeout.
  ASSERT_TRUE(kvtest::Eventually([&] { return Count(a) > 0; }));
  server.Close();
  auto got = Lists(engine.Out(a.get()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->ReadString("COMMAND", ""), "Kept");
}

TEST(RunningServer, ThreadBroadcastMakesNoMessageThread) {
  kvtest::FakeEngine engine;
  // The form owns the server and is declared after the engine, so both are gone before the engine
  // is destroyed.
  TComponent form(nullptr);
  auto* server = new TKavlon(&form);
  server->SetEngine(&engine);
  server->SetOptions({});
  server->Open();
  server->BroadcastThreadMsg("T", Variant(1), nullptr);
  EXPECT_EQ(server->Broadcaster()->MessageThread(), nullptr);
  server->Close();
  // Dropped on a designed form, a server is designed from its construction.
  form.SetDesigning(true);
  std::unique_ptr<TKavlon> designed(new TKavlon(&form));
  EXPECT_TRUE(designed->ComponentState().Contains(csDesigning));
}

}  // namespace
}  // namespace kv
