// A server on the in-process engine and its clients on the in-process client
// engine, in one program: login, server time, a query into a client dataset
// and its posted changes, pushed messages between two clients, a reply of
// several MB in pieces; in every wait mode of the client, also a blocking
// request on the main thread, under the caller's-thread model with the login
// on the main thread and under the pooled model.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/DatasetMan.h"
#include "client/Request.h"
#include "local/ClientLocal.h"
#include "local/KavlonLocal.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/DateTime.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/User.h"
#include "tests/local/OrdersDb.h"
#include "tests/support/InflatingFrames.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// How a client waits for its reply. LocalClient turns the mode into request options, and
// LocalEngineTest::Run picks the thread: Pumping and BlockingOnMain run on the main loop, Blocking
// and ThreadWait on the test's own thread. SetupName indexes its name table by these values, so
// the order here and there must match.
enum class WaitMode { Blocking, BlockingOnMain, ThreadWait, Pumping };

struct Setup {
  WaitMode mode;
  TkvThreadModel model;
  bool syncLogin;
};

// Builds the test name suffix, such as "Blocking_", the model's name, then "_SyncLogin" if that is
// set. The parts are joined by underscores because gtest accepts just letters, digits and
// underscores here, and the names must differ from setup to setup.
std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
  static const char* modes[] = {"Blocking", "BlockingOnMain", "ThreadWait", "Pumping"};
  return std::string(modes[static_cast<int>(info.param.mode)]) + "_" +
         EnumInfo<TkvThreadModel>().NameOf(info.param.model) + (info.param.syncLogin ? "_SyncLogin" : "");
}

// The 131 term alone would repeat after 256 bytes. Adding i / 4099 shifts the sequence by one
// every 4099 bytes, so a lost, doubled or swapped piece shows in a comparison: byte 3 is 137 (393
// & 0xFF), but byte 4099, which has the same low bits, is 138.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 4099) & 0xFF);
  return v;
}

// The server under test: the in-process engine and a provider over the
// orders database. Logins are checked; CLIENTMSG answers ECHO and BIG (a byte
// array of the asked size).
class LocalServer {
public:
  // Engine, thread model, options, provider and handlers are all in place before the Open at the
  // end, so the first client already meets the complete setup.
  LocalServer(const Setup& aSetup, const std::string& aAlias) {
    server.SetEngine(&engine);
    server.ConnectProp()->SetThreadModel(aSetup.model);
    server.ConnectProp()->SetThreadCount(3);
    server.ConnectProp()->SetBanner("Kavlon local server");
    server.SetOptions(aSetup.syncLogin ? TKvServerOptions{soSyncLogin} : TKvServerOptions{});
    provider.SetDefaultDatabase(aAlias);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [](TObject*, TkvUser*, const std::string& aName, const std::string& aPassword, TkvParams*,
                            TkvParams*, bool&, bool& aAccept) {
      static const std::map<std::string, std::string> passwords{{"alice", "pw-alice"}, {"bob", "pw-bob"}};
      auto it = passwords.find(aName);
      // The end() test comes first, so an unknown name is refused without dereferencing the
      // iterator.
      aAccept = it != passwords.end() && it->second == aPassword;
    };
    server.OnClientMsg = [](TObject*, TkvUser*, const std::string& aCmd, const Variant& aParams, Variant& aResult,
                            bool& bResult) {
      if (aCmd == "ECHO") aResult = aParams;
      // The wanted size is the first element of the parameter array. A command that is neither
      // ECHO nor BIG leaves aResult as it came, yet still reports success through bResult.
      if (aCmd == "BIG") aResult = Variant::ByteArray(Pattern(static_cast<size_t>(aParams.GetElement(0).AsInteger())));
      bResult = true;
    };
    server.Open();
  }
  ~LocalServer() {
    // Closes first, so that the provider is detached from a server that no longer takes requests.
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }

  // The server holds pointers to the provider and the engine. Members are destroyed in reverse
  // order, so declaring it last makes it go first, while both still exist.
  TKvBDEDataProvider provider{nullptr};
  TKavlonLocal engine{nullptr};
  TKavlon server{nullptr};
};

struct LocalClient {
  LocalClient(TKavlonLocal& aServer, const std::string& aUser, const std::string& aPassword, WaitMode aMode) {
    // Ties this client to one server object in the same process. The host and port below name no
    // network endpoint.
    engine.SetLocalServer(&aServer);
    request.SetClientEngine(&engine);
    request.ConnectProp()->SetHost("local");
    request.ConnectProp()->SetPort(1);
    request.ConnectProp()->SetUserName(aUser);
    request.ConnectProp()->SetPassword(aPassword);
    request.SetWaitCursor(0);
    request.SetTimeOut(20);
    // Pumping sets neither option, so it is what a request does by default. The two blocking modes
    // share one option and differ just in the thread that Run chooses.
    TRequestOptions o;
    if (aMode == WaitMode::Blocking || aMode == WaitMode::BlockingOnMain) o.Include(doBlockOnRequest);
    if (aMode == WaitMode::ThreadWait) o.Include(doThreadWait);
    request.SetOptions(o);
  }
  // Disconnects while both members are still alive; afterwards the request is destroyed before the
  // engine it points to.
  ~LocalClient() { request.SetConnected(false); }

  // Sends one request and waits for its reply. The request's list is reused from call to call,
  // hence the Clear before ID, TYPE and whatever fill adds. The same id goes into the list and to
  // SendAndWait, which ties the reply to this request.
  template <class Fill>
  bool Call(const std::string& aType, Fill fill, TmList* aReply) {
    TRequestScope scope(request);
    TmList& list = *request.RequestList();
    list.Clear();
    const int32_t id = request.NewID();
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", aType);
    fill(list);
    return request.SendAndWait(aReply, id, 0);
  }
  bool ClientMsg(const std::string& aCmd, const Variant& aData, Variant& aResult) {
    TmList reply;
    const bool ok = Call(
        "CLIENTMSG",
        [&](TmList& l) {
          l.WriteString("COMMAND", aCmd);
          l.WriteArray("DATA", aData);
        },
        &reply);
    // Read even when the call failed: a reply without DATA gives Null, so aResult never keeps a
    // value from an earlier call. A missing MSGRLT counts as false.
    aResult = reply.ReadArray("DATA", Variant::Null());
    return ok && reply.ReadBoolean("MSGRLT", false);
  }

  TClientLocal engine{nullptr};
  TRequest request{nullptr};
};

class LocalEngineTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<Setup> {
protected:
  void SetUp() override { server_ = std::make_unique<LocalServer>(GetParam(), db_.alias); }
  // The clients are locals of the test bodies, so they have disconnected and are gone before the
  // server is destroyed here.
  void TearDown() override { server_.reset(); }
  std::unique_ptr<LocalClient> MakeClient(const std::string& aUser, const std::string& aPassword) {
    return std::make_unique<LocalClient>(server_->engine, aUser, aPassword, GetParam().mode);
  }
  // Runs fn where the mode waits: on the main loop for the pumping wait and
  // for a blocking request on the main thread.
  template <class Fn>
  void Run(Fn fn) {
    // An ASSERT inside fn returns from the lambda alone; the test body goes on after Run with the
    // failure recorded.
    const WaitMode mode = GetParam().mode;
    if (mode == WaitMode::Pumping || mode == WaitMode::BlockingOnMain) loop_.OnMain(fn);
    else fn();
  }

  // Declared before the server so that the database outlives the provider working on it.
  kvtest::OrdersDb db_;
  std::unique_ptr<LocalServer> server_;
};

// Each TEST_P runs once per setup, seven times in all. The login option goes with tmSingleSession
// and is off under tmThreadPooling; ThreadWait is run with tmSingleSession alone.
INSTANTIATE_TEST_SUITE_P(Setups, LocalEngineTest,
                         ::testing::Values(Setup{WaitMode::Blocking, tmSingleSession, true},
                                           Setup{WaitMode::BlockingOnMain, tmSingleSession, true},
                                           Setup{WaitMode::ThreadWait, tmSingleSession, true},
                                           Setup{WaitMode::Pumping, tmSingleSession, true},
                                           Setup{WaitMode::Blocking, tmThreadPooling, false},
                                           Setup{WaitMode::BlockingOnMain, tmThreadPooling, false},
                                           Setup{WaitMode::Pumping, tmThreadPooling, false}),
                         SetupName);

}  // namespace

// Login, SVRTIME, a query into a client dataset and its changes posted back;
// the close unlists the user.
TEST_P(LocalEngineTest, LoginQueryAndPost) {
  auto alice = MakeClient("alice", "pw-alice");
  TRequest& r = alice->request;
  // Set to a nonzero value before the open, so that the 0 expected below cannot just be a leftover
  // default.
  r.SetPingInterval(30);
  Run([&] {
    ASSERT_TRUE(r.Open(true)) << r.LastError();
    EXPECT_EQ(r.State(), stConnected);
    EXPECT_EQ(r.ConnectProp()->Banner(), "Kavlon local server");
    EXPECT_EQ(r.LocalAddr(), "127.0.0.1");
    EXPECT_EQ(r.PingInterval(), 0) << "in-process connections never ping";

    // A TDateTime counts days, so 1.0 / 86400 is one second: the server's time must lie between
    // the two local readings, with a second's tolerance at either end.
    const TDateTime before = Now();
    TmList reply;
    ASSERT_TRUE(alice->Call(
        "SVRTIME", [](TmList&) {}, &reply));
    const TDateTime serverTime = reply.ReadDateTime("DATA", TDateTime(0));
    EXPECT_GE(serverTime, before - 1.0 / 86400);
    EXPECT_LE(serverTime, Now() + 1.0 / 86400);
    EXPECT_EQ(reply.ReadInteger("ID", 0), r.CurrentID());

    TQueryMan q(nullptr);
    q.SetRequest(&r);
    q.SQL()->SetText("select * from orders");
    q.SetTableName("orders");
    q.SetkeyField("orderno");
    q.Open();
    EXPECT_EQ(kvtest::DatasetRows(q), "1:ann:10,2:bob:20,3:cid:30,");
    // The dataset must stand on order 2 before Edit, or another row would change. This edit and
    // the appended row 4 are both sent by the single PostChanges below.
    ASSERT_TRUE(q.Locate("orderno", Variant(2), {}));
    q.Edit();
    q.FieldByName("amount")->SetValue(Variant(25));
    q.Post();
    q.Append();
    q.FieldByName("orderno")->SetValue(Variant(4));
    q.FieldByName("customer")->SetValue(Variant("dan"));
    q.FieldByName("amount")->SetValue(Variant(40));
    q.Post();
    EXPECT_TRUE(q.PostChanges(true)) << r.LastError();
    EXPECT_FALSE(q.NeedToSave());
  });
  // Read from the database itself and not from the client's dataset, so it proves that the changes
  // arrived: bob's amount went from 20 to 25 and dan's row is new.
  EXPECT_EQ(db_.Rows(), "1:ann:10,2:bob:25,3:cid:30,4:dan:40,");
  EXPECT_TRUE(kvtest::Eventually([&] { return server_->server.UserCount() == 1; }));
  Run([&] { r.Close(); });
  // The server's user list, the engine's connections and the request's state are polled
  // separately, as none of them has to be up to date at the moment Close returns.
  EXPECT_TRUE(kvtest::Eventually([&] { return server_->server.UserCount() == 0; })) << "the server unlists the user";
  EXPECT_TRUE(kvtest::Eventually([&] { return server_->engine.ConnectionCount() == 0; }));
  EXPECT_TRUE(kvtest::Eventually([&] { return r.State() == stIdle; })) << "the engine reports the close";
}

// A wrong password is refused like over TCP and leaves the request closed.
TEST_P(LocalEngineTest, RefusedLogin) {
  auto alice = MakeClient("alice", "wrong");
  Run([&] {
    // SetConnected reports a refusal by raising, unlike Open, whose result the other tests check.
    EXPECT_THROW(alice->request.SetConnected(true), KvException);
    EXPECT_FALSE(alice->request.GetConnected());
  });
  // The refused connection must also leave the engine's list, or failed logins would pile up
  // there.
  EXPECT_TRUE(kvtest::Eventually([&] { return server_->engine.ConnectionCount() == 0; }));
}

// Pushed messages reach the other client in the order they were sent: the
// server's broadcasts and a client's BROADCAST, under the sender's name.
TEST_P(LocalEngineTest, BroadcastsBetweenClientsInOrder) {
  auto alice = MakeClient("alice", "pw-alice");
  auto bob = MakeClient("bob", "pw-bob");
  // Guards bobGot, which the handlers may fill on another thread while the test reads it.
  std::mutex lock;
  std::vector<std::string> bobGot;
  bob->request.OnReceiveServerMsg = [&](TObject*, TObject*, const std::string& aCmd, const Variant& aData) {
    std::lock_guard g(lock);
    bobGot.push_back(aCmd + " " + aData.GetElement(0).AsString());
  };
  bob->request.OnReceiveMsg = [&](TObject*, TObject*, const std::string& aSender, int32_t, const std::string& aCmd,
                                  const Variant& aData, const Variant&) {
    std::lock_guard g(lock);
    bobGot.push_back("user " + aSender + " " + aCmd + " " + aData.GetElement(0).AsString());
  };
  auto count = [&] {
    std::lock_guard g(lock);
    return bobGot.size();
  };
  Run([&] {
    ASSERT_TRUE(alice->request.Open(true));
    ASSERT_TRUE(bob->request.Open(true));
  });
  // Both users must be listed before the first broadcast, or bob could miss the early messages and
  // the count would never reach 30.
  ASSERT_TRUE(kvtest::Eventually([&] { return server_->server.UserCount() == 2; }));

  constexpr int kNews = 30;
  for (int i = 0; i < kNews; ++i) server_->server.BroadcastMsg("NEWS", Variant::ArrayOf({Variant(i)}), nullptr);
  ASSERT_TRUE(kvtest::Eventually([&] { return count() == kNews; }));
  {
    // The guard has its own block because count() and bob's handlers take the same mutex, which is
    // not recursive. Held any longer, it would lock up the wait further down.
    std::lock_guard g(lock);
    for (int i = 0; i < kNews; ++i) EXPECT_EQ(bobGot[static_cast<size_t>(i)], "NEWS " + std::to_string(i));
  }
  Run([&] {
    TmList reply;
    EXPECT_TRUE(alice->Call(
        "BROADCAST",
        [](TmList& l) {
          // A false sender name on purpose: bob must see "alice", the name of the login, and not
          // what the message claims.
          l.WriteString("SENDER", "mallory");
          l.WriteString("COMMAND", "hi");
          l.WriteString("USERS", "bob");
          l.WriteArray("DATA", Variant::ArrayOf({Variant("there")}));
        },
        &reply));
    EXPECT_EQ(reply.ReadInteger("COUNTER", 0), 1) << "one receiver";
  });
  ASSERT_TRUE(kvtest::Eventually([&] { return count() == kNews + 1; }));
  std::lock_guard g(lock);
  EXPECT_EQ(bobGot.back(), "user alice hi there");
}

// A 3 MiB reply reaches the client as many pieces and comes whole; the
// connection goes on.
TEST_P(LocalEngineTest, LargeReplyInPieces) {
  // 3 << 20 is 3145728 bytes.
  constexpr int32_t kBig = 3 << 20;
  auto alice = MakeClient("alice", "pw-alice");
  Run([&] {
    ASSERT_TRUE(alice->request.Open(true));
    Variant result;
    ASSERT_TRUE(alice->ClientMsg("BIG", Variant::ArrayOf({Variant(kBig)}), result)) << alice->request.LastError();
    ASSERT_TRUE(result.IsArray());
    // Asserted before the memcmp, which reads want.size() bytes and would run past a shorter
    // array.
    ASSERT_EQ(result.ElementCount(), kBig);
    const std::vector<uint8_t> want = Pattern(kBig);
    EXPECT_EQ(std::memcmp(result.ArrayData(), want.data(), want.size()), 0);
    // A small exchange on the same connection shows that no remains of the big reply are taken for
    // the next one.
    ASSERT_TRUE(alice->ClientMsg("ECHO", Variant::ArrayOf({Variant("still here")}), result));
    EXPECT_EQ(result.GetElement(0).AsString(), "still here");
  });
}

// A change list that would inflate to 250 MiB, whole or as a part of a
// bulk, is refused as an invalid packet on this road too, without the server
// holding what it inflates to.
TEST_P(LocalEngineTest, NestedListsInflateOnlyWithinTheServersBound) {
  auto alice = MakeClient("alice", "pw-alice");
  auto changes = [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "OrderNo");
    kvtest::AddFrameItem(l, "DATA", kvtest::QuarterGigFrame());
  };
  // Wraps the same change list one level deeper: a complete POSTCHANGES list is saved to a string
  // and stored as item "0" of a bulk with DSCOUNT 1, so the oversized frame is met only when the
  // inner list is read.
  auto bulk = [&](TmList& l) {
    TmList part;
    part.WriteString("TYPE", "POSTCHANGES");
    changes(part);
    l.WriteInteger("DSCOUNT", 1);
    kvtest::AddFrameItem(l, "0", part.SaveToString(), rfStream);
  };
  const int64_t maxPacket = server_->server.PacketOptions()->MaxPacket();
  Run([&] {
    ASSERT_TRUE(alice->request.Open(true)) << alice->request.LastError();
    // The two lambdas have different types; spelling out std::function gives both pairs one type,
    // which the braced list needs.
    for (const auto& [type, fill] : {std::pair<const char*, std::function<void(TmList&)>>{"POSTCHANGES", changes},
                                     std::pair<const char*, std::function<void(TmList&)>>{"APPLYUPDBULK", bulk}}) {
      SCOPED_TRACE(type);
      TmList reply;
      // Created right before the call, so the growth measured is that of this request. The limit
      // follows the server's own packet maximum, so it stays valid if that setting changes.
      kvtest::PeakGrowth peak;
      EXPECT_FALSE(alice->Call(type, fill, &reply));
      EXPECT_EQ(reply.ReadInteger("ERRCODE", 0), 99102) << alice->request.LastError();
      EXPECT_EQ(reply.ReadString("MSG", ""), "Invalid packet received");
      EXPECT_LT(peak.Bytes(), 16 * maxPacket);
    }
    TmList reply;
    // The refusals must not cost the connection: an ordinary request still succeeds on it.
    EXPECT_TRUE(alice->Call(
        "SVRTIME", [](TmList&) {}, &reply))
        << alice->request.LastError();
  });
}

// A blocking request takes its reply itself: it is answered while the main
// loop is held up by something else.
TEST_P(LocalEngineTest, BlockingRequestNeedsNoMainLoop) {
  if (GetParam().mode != WaitMode::Blocking) GTEST_SKIP() << "a blocking request off the main loop";
  auto alice = MakeClient("alice", "pw-alice");
  ASSERT_TRUE(alice->request.Open(true));
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  // This job occupies the main loop until release is set. It reports held first, so the request
  // below starts only once the loop is really stuck. Both waits use a predicate, so a notification
  // sent early or a spurious wakeup does no harm.
  Application().Post([&] {
    std::unique_lock g(m);
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return held; });
  }
  TmList reply;
  // Kept in a variable and checked after the release. An ASSERT here would leave the test with the
  // main loop still waiting on locals that no longer exist.
  const bool ok = alice->Call(
      "SVRTIME", [](TmList&) {}, &reply);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(ok) << alice->request.LastError();
  EXPECT_GT(reply.ReadDateTime("DATA", TDateTime(0)), TDateTime(0));
}

// Closing the server drops its in-process clients, which hear of it.
TEST_P(LocalEngineTest, ServerCloseDropsClients) {
  auto alice = MakeClient("alice", "pw-alice");
  // Atomic because the handler may run on a different thread from the one polling it.
  std::atomic<int> dropped{0};
  alice->request.OnDisconnected = [&](TObject*) { ++dropped; };
  Run([&] { ASSERT_TRUE(alice->request.Open(true)); });
  server_->server.Close();
  EXPECT_TRUE(kvtest::Eventually([&] { return dropped == 1; }));
  EXPECT_FALSE(alice->request.GetConnected());
  EXPECT_EQ(server_->engine.ConnectionCount(), 0);
}

// Without an in-process server the engine does not open and the request
// reports it.
TEST(LocalEngine, OpenWithoutLocalServerFails) {
  // This test has no fixture, so it brings its own main loop. The engine is deliberately given no
  // SetLocalServer.
  kvtest::MainLoop loop;
  TClientLocal engine(nullptr);
  TRequest request(nullptr);
  request.SetClientEngine(&engine);
  request.ConnectProp()->SetHost("local");
  request.ConnectProp()->SetPort(1);
  request.SetWaitCursor(0);
  request.SetTimeOut(1);
  try {
    request.SetConnected(true);
    ADD_FAILURE() << "opened without a server";
  } catch (const KvException& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Kavlon: Can not open connection", 0), 0u) << e.what();
  }
  EXPECT_FALSE(request.GetConnected());
}
