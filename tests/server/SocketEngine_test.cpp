#include "server/SocketEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"
#include "server/RequestKinds.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/User.h"
#include "tests/server/FakeEngine.h"
#include "tests/server/SocketClient.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Frame;
using kvtest::MainLoopTest;
using kvtest::RawClient;

namespace {

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// LOGIN logs in any USERNAME but "nobody"; SVRTIME answers with SIZE bytes of
// DATA.
class WireKinds : public TkvRequestKinds {
public:
  void Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) override {
    if (aKind == rkLogin) {
      const std::string name = aList->ReadString("USERNAME", "");
      if (name.empty() || name == "nobody") {
        aUser->SendResult(false, "refused", 11420);
        return;
      }
      aUser->UserInfo().UserName = name;
      aUser->Options()->Include(nusLoggedIn);
      aUser->PrepareResult(aUser->ReplyList(), true);
      aUser->Send(aUser->ReplyList());
      aUser->Server()->AddUser(aUser);
    } else if (aKind == rkServerTime) {
      const int32_t size = aList->ReadInteger("SIZE", 0);
      aUser->PrepareResult(aUser->ReplyList(), true);
      if (size > 0) aUser->ReplyList()->WriteString("DATA", Pattern(static_cast<size_t>(size)));
      aUser->Send(aUser->ReplyList());
    }
  }
};

std::string LoginRequest(const std::string& aName, int32_t aId = 1) {
  TmList list;
  list.WriteInteger("ID", aId);
  list.WriteString("TYPE", "LOGIN");
  list.WriteString("USERNAME", aName);
  return Frame(list.SaveToString());
}

// SVRTIME asking for aSize bytes of DATA, padded with aPad bytes.
std::string TimeRequest(int32_t aId, int32_t aSize = 0, size_t aPad = 0) {
  TmList list;
  list.WriteInteger("ID", aId);
  list.WriteString("TYPE", "SVRTIME");
  if (aSize) list.WriteInteger("SIZE", aSize);
  if (aPad) list.WriteString("PAD", std::string(aPad, 'p'));
  return Frame(list.SaveToString());
}

std::string PingText() {
  std::string p;
  auto put = [&](int32_t v) { p.append(reinterpret_cast<const char*>(&v), 4); };
  put(13);
  put(6);
  p += "^PING^";
  return Frame(p);
}

struct Config {
  TkvThreadModel model;
  bool syncLogin;
};

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) {
  return std::string(EnumInfo<TkvThreadModel>().NameOf(info.param.model)) + (info.param.syncLogin ? "_SyncLogin" : "");
}

// A server on a loopback port with the socket engine, the main loop running.
class SocketServer {
public:
  explicit SocketServer(Config aConfig, uint32_t aSendTimeOut = DefaultSendTimeOut)
      : engine(std::make_unique<TKavlonSockel>(nullptr)), server(std::make_unique<TKavlon>(nullptr)) {
    TKavlonBase::ResetDummyCounter();
    server->SetEngine(engine.get());
    server->RequestKinds = &kinds;
    server->ConnectProp()->SetPort(0);
    server->ConnectProp()->SetThreadModel(aConfig.model);
    server->ConnectProp()->SetThreadCount(3);
    server->SetOptions(aConfig.syncLogin ? TKvServerOptions{soSyncLogin} : TKvServerOptions{});
    tracker.Attach(*server);
    server->OnUserLogout = [this](TObject*, TObject*) { ++logouts; };
    server->OnDisconnect = [this](TObject*, TObject*) { ++disconnects; };
    engine->SetSendTimeOut(aSendTimeOut);
    server->Open();
  }
  ~SocketServer() {
    server.reset();
    engine.reset();
  }

  int Port() const { return engine->LocalPort(); }
  std::shared_ptr<TkvUser> User(size_t i) { return tracker.User(i); }
  size_t UsersMade() { return tracker.UsersMade(); }
  bool AllFinished() { return tracker.AllFinished(); }
  bool AllFreed() { return tracker.AllFreed(); }

  WireKinds kinds;
  std::unique_ptr<TKavlonSockel> engine;
  std::unique_ptr<TKavlon> server;
  std::atomic<int> logouts{0}, disconnects{0};
  kvtest::UserTracker tracker;
};

void LogIn(RawClient& aClient, const std::string& aName) {
  ASSERT_TRUE(aClient.Send(LoginRequest(aName)));
  auto reply = aClient.ReadList();
  ASSERT_TRUE(reply) << "no login reply";
  ASSERT_TRUE(reply->ReadBoolean("RESULT", false));
}

class SocketEngineTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<Config> {};

INSTANTIATE_TEST_SUITE_P(Models, SocketEngineTest,
                         ::testing::Values(Config{tmSingleThread, true}, Config{tmSemiPooling, true},
                                           Config{tmThreadPooling, false}, Config{tmSingleSession, true},
                                           Config{tmSingleThread, false}),
                         ConfigName);

}  // namespace

// Requests over real sockets: a login, requests written whole, byte by byte
// and several in one write, each answered in order with its own ID; a ping.
TEST_P(SocketEngineTest, LoginRequestsAndPing) {
  SocketServer s(GetParam());
  ASSERT_TRUE(s.server->Active());
  ASSERT_GT(s.Port(), 0);
  RawClient client(s.Port());
  LogIn(client, "alice");
  ASSERT_TRUE(Eventually([&] { return s.server->UserCount() == 1; }));
  auto user = s.User(0);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UserInfo().UserName, "alice");
  EXPECT_EQ(s.engine->GetUserIP(user.get()), "127.0.0.1");
  EXPECT_TRUE(s.engine->GetConnected(user.get()));
  ASSERT_TRUE(s.engine->AsUserSocket(user.get()));
  EXPECT_EQ(s.engine->GetUser(s.engine->AsUserSocket(user.get()).get()), user.get());

  // Byte by byte: the reader sees the chunks in order whatever the model.
  const std::string one = TimeRequest(2, 100);
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_TRUE(client.Send(one.substr(i, 1)));
    if (i < 8) std::this_thread::sleep_for(1ms);
  }
  auto reply = client.ReadList();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ReadInteger("ID", 0), 2);
  EXPECT_EQ(reply->ReadString("DATA", ""), Pattern(100));

  // Many requests in one write, larger than one read.
  std::string batch;
  for (int32_t id = 10; id < 40; ++id) batch += TimeRequest(id, 1000, 1000);
  ASSERT_GT(batch.size(), 8384u * 3);
  ASSERT_TRUE(client.Send(batch));
  for (int32_t id = 10; id < 40; ++id) {
    auto r = client.ReadList();
    ASSERT_TRUE(r) << "reply " << id;
    EXPECT_EQ(r->ReadInteger("ID", 0), id);
    EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  }

  ASSERT_TRUE(client.Send(PingText()));
  auto pong = client.ReadPayload();
  ASSERT_TRUE(pong);
  ASSERT_GE(pong->size(), 14u);
  int32_t kind, len;
  std::memcpy(&kind, pong->data(), 4);
  std::memcpy(&len, pong->data() + 4, 4);
  EXPECT_EQ(kind, 13);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(pong->substr(8, 6), "^PONG^");

  // The client leaves: the user is unlisted, logged out and finished.
  client.Close();
  EXPECT_TRUE(Eventually([&] { return s.logouts == 1 && s.disconnects == 1 && s.AllFinished(); }));
  EXPECT_EQ(s.server->UserCount(), 0);
  EXPECT_EQ(s.engine->ConnectionCount(), 0);
}

// A refused login gets its answer, then the connection is dropped; a
// connection that closes at once, one that pings before login and one that
// OnAccept refuses are all finished without any logout event.
TEST_P(SocketEngineTest, RefusedLoginAndAnAtOnceCloseAreFinishedWithoutLogout) {
  SocketServer s(GetParam());
  { RawClient quick(s.Port()); }
  ASSERT_TRUE(Eventually([&] { return s.UsersMade() == 1 && s.engine->ConnectionCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return s.AllFinished(); }));

  RawClient refused(s.Port());
  ASSERT_TRUE(refused.Send(LoginRequest("nobody")));
  auto reply = refused.ReadList();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ReadBoolean("RESULT", true));
  EXPECT_EQ(reply->ReadInteger("ERRCODE", 0), 11420);
  EXPECT_TRUE(refused.WaitClosed());

  // A ping before login is not answered and drops the connection.
  RawClient pinger(s.Port());
  ASSERT_TRUE(pinger.Send(PingText()));
  EXPECT_FALSE(pinger.ReadPayload(2s));
  EXPECT_TRUE(pinger.WaitClosed());

  // A connection that OnAccept refuses is closed at once.
  loop_.OnMain([&] { s.server->OnAccept = [](TkvUser*, bool& aAccept) { aAccept = false; }; });
  RawClient unwanted(s.Port());
  EXPECT_TRUE(unwanted.WaitClosed());

  EXPECT_TRUE(Eventually([&] { return s.UsersMade() == 4 && s.AllFinished(); }));
  EXPECT_EQ(s.engine->ConnectionCount(), 0);
  EXPECT_EQ(s.logouts, 0);
  EXPECT_EQ(s.disconnects, 0);
  EXPECT_EQ(s.server->UserCount(), 0);
}

// Closing the server with clients connected closes each client and finishes
// each user; the server opens again on a new port afterwards.
TEST_P(SocketEngineTest, DeactivatingClosesEveryClientAndFinishesEveryUser) {
  for (bool onMain : {false, true}) {
    SCOPED_TRACE(onMain ? "closed on the main loop" : "closed off the main loop");
    SocketServer s(GetParam());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(s.Port()));
    LogIn(*clients[0], "a");
    LogIn(*clients[1], "b");
    ASSERT_TRUE(Eventually([&] { return s.engine->ConnectionCount() == 3; }));
    if (onMain) loop_.OnMain([&] { s.server->Close(); });
    else s.server->Close();
    EXPECT_FALSE(s.server->Active());
    EXPECT_FALSE(s.engine->GetActive());
    EXPECT_EQ(s.engine->ConnectionCount(), 0) << "every user finished before Close returned";
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(Eventually([&] { return s.AllFinished(); }));
    EXPECT_EQ(s.logouts, 2);

    s.server->Open();
    ASSERT_TRUE(s.server->Active());
    RawClient again(s.Port());
    LogIn(again, "c");
  }
}

// A reply of several megabytes arrives whole, in one frame.
TEST_P(SocketEngineTest, LargeReplyArrivesWhole) {
  SocketServer s(GetParam());
  RawClient client(s.Port());
  LogIn(client, "big");
  constexpr int32_t kSize = 6 << 20;
  ASSERT_TRUE(client.Send(TimeRequest(5, kSize)));
  auto reply = client.ReadList(60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ReadInteger("ID", 0), 5);
  EXPECT_TRUE(reply->ReadString("DATA", "") == Pattern(kSize)) << "reply differs";
  // The connection goes on.
  ASSERT_TRUE(client.Send(TimeRequest(6)));
  auto next = client.ReadList();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ReadInteger("ID", 0), 6);
}

// A peer that asks for a large reply and never reads is dropped after the
// send time-out; another client is served meanwhile and afterwards.
TEST_P(SocketEngineTest, PeerThatNeverReadsIsDropped) {
  SocketServer s(GetParam(), 300);
  RawClient stalled(s.Port(), 4096);
  RawClient other(s.Port());
  LogIn(stalled, "stalled");
  LogIn(other, "other");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.Send(TimeRequest(9, 16 << 20)));
  ASSERT_TRUE(other.Send(PingText()));
  EXPECT_TRUE(other.ReadPayload());
  EXPECT_TRUE(Eventually([&] { return s.logouts == 1; }, 60s)) << "the stalled peer is dropped";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_TRUE(stalled.WaitClosed(60s));
  ASSERT_TRUE(other.Send(TimeRequest(10)));
  auto reply = other.ReadList();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ReadInteger("ID", 0), 10);
  EXPECT_EQ(s.server->UserCount(), 1);
}

// Destroying a listening server and its engine, in either order, with clients
// connected and logged in: every client is closed and every user finished.
TEST_P(SocketEngineTest, DestroyingTheRunningServerAndEngine) {
  for (bool engineFirst : {false, true}) {
    SCOPED_TRACE(engineFirst ? "engine first" : "server first");
    auto s = std::make_unique<SocketServer>(GetParam());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(s->Port()));
    LogIn(*clients[0], "x");
    LogIn(*clients[1], "y");
    // Traffic under way while everything goes.
    clients[0]->Send(TimeRequest(3, 200000));
    clients[1]->Send(PingText());
    if (engineFirst) {
      s->engine.reset();
      EXPECT_FALSE(s->server->Active());
    }
    s->server.reset();
    s->engine.reset();
    for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(s->logouts, 2);
    EXPECT_TRUE(Eventually([&] { return s->AllFreed(); }));
    loop_.Flush();
  }
}

// The engine's settings: the port in use, the server type, the send time-out,
// and its published properties in a form.
TEST_F(MainLoopTest, SocketEngineSettingsAndForm) {
  SocketServer first({tmSingleThread, true});
  TKavlonSockel engine(nullptr);
  TKavlon server(nullptr);
  server.SetEngine(&engine);
  server.ConnectProp()->SetPort(static_cast<uint32_t>(first.Port()));
  EXPECT_THROW(server.Open(), ESocketError) << "the port is taken";
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.State(), ssClosed);

  EXPECT_THROW(first.engine->SetServerType(nstThreadBlocking), KvException);
  engine.SetServerType(nstThreadBlocking);
  EXPECT_EQ(engine.ServerType(), nstNonBlocking);
  EXPECT_EQ(engine.SendTimeOut(), DefaultSendTimeOut);
  EXPECT_EQ(engine.SvServer()->ServerType(), stNonBlocking);
  ASSERT_TRUE(engine.Pool());
  EXPECT_EQ(engine.AsUserSocket(nullptr), nullptr);
  EXPECT_EQ(engine.GetUserIP(nullptr), "");

  TComponent root(nullptr);
  LoadForm(&root,
           "object Root: TComponent\n"
           "  object Kavlon1: TKavlon\n"
           "    ConnectProp.Port = 0\n"
           "    Engine = KavlonSockel1\n"
           "  end\n"
           "  object KavlonSockel1: TKavlonSockel\n"
           "    SendTimeOut = 1234\n"
           "  end\n"
           "end\n");
  auto* formEngine = dynamic_cast<TKavlonSockel*>(root.FindComponent("KavlonSockel1"));
  auto* formServer = dynamic_cast<TKavlon*>(root.FindComponent("Kavlon1"));
  ASSERT_TRUE(formEngine && formServer);
  EXPECT_EQ(formEngine->SendTimeOut(), 1234u);
  EXPECT_EQ(formServer->Engine(), formEngine);
  formServer->Open();
  EXPECT_GT(formEngine->LocalPort(), 0);
  // The owner frees the engine first (last made), which closes the server.
}

// ---- the pool ---------------------------------------------------------------------

namespace {
struct Counted : TObject {
  explicit Counted(int& aFreed) : freed(aFreed) {}
  ~Counted() override { ++freed; }
  int& freed;
};
}  // namespace

TEST(SimplePool, PutGetLimitsAndFreeing) {
  int freed = 0;
  auto* a = new Counted(freed);
  auto* b = new Counted(freed);
  auto* c = new Counted(freed);
  {
    TKvSimplePool pool;
    EXPECT_TRUE(pool.Put(a, 2));
    EXPECT_TRUE(pool.Put(a, 2)) << "already there: True, not added twice";
    EXPECT_EQ(pool.Count(), 1);
    EXPECT_TRUE(pool.Put(b, 2));
    EXPECT_FALSE(pool.Put(c, 2)) << "full at aMax";
    EXPECT_EQ(freed, 0);
    EXPECT_FALSE(pool.PutOrFree(c, 2));
    EXPECT_EQ(freed, 1) << "a refused object is freed";

    pool.Delete(pool.Count());  // past the end: nothing
    pool.Delete(-1);
    EXPECT_EQ(pool.Count(), 2);
    EXPECT_EQ(pool.Get(), a) << "the first one";
    EXPECT_EQ(pool.Count(), 1);
    EXPECT_TRUE(pool.Put(a));

    // The free event may take an object over.
    TObject* kept = nullptr;
    pool.OnFree = [&](TObject*, TObject*& o) {
      if (o == b) std::swap(kept, o);
    };
    pool.Remove(b);
    EXPECT_EQ(kept, b);
    EXPECT_EQ(freed, 1);
    pool.Remove(b);  // not there: nothing
    EXPECT_EQ(pool.Count(), 1);
    delete kept;
    EXPECT_EQ(freed, 2);

    pool.Stop();
    TObject* got = nullptr;
    EXPECT_FALSE(pool.GetObj(got)) << "stopped";
    EXPECT_EQ(got, nullptr);
    auto* d = new Counted(freed);
    EXPECT_FALSE(pool.PutOrFree(d));
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(pool.Get(), a) << "Get still hands out";
    EXPECT_TRUE(pool.Put(a) == false);
    pool.OnFree = nullptr;
    delete a;
    EXPECT_EQ(freed, 4);
    EXPECT_EQ(pool.Get(), nullptr);
  }
  // The destructor clears what is left.
  int more = 0;
  {
    TKvSimplePool pool;
    pool.Put(new Counted(more));
    pool.Put(new Counted(more));
    TObject* got = nullptr;
    EXPECT_TRUE(pool.GetObj(got));
    delete got;
  }
  EXPECT_EQ(more, 2);
}
