// The client request road against the real server: TRequest over TClientSockel
// talking to TKavlon over TKavlonSockel on a loopback port, in every wait mode
// of the client and in two thread models of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/Request.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/DateTime.h"
#include "server/BuiltinRequests.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

enum class WaitMode { Blocking, ThreadWait, Pumping };

struct ServerModel {
  TkvThreadModel model;
  bool syncLogin;
};

struct Setup {
  WaitMode mode;
  ServerModel server;
};

std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
  static const char* modes[] = {"Blocking", "ThreadWait", "Pumping"};
  return std::string(modes[static_cast<int>(info.param.mode)]) + "_" +
         EnumInfo<TkvThreadModel>().NameOf(info.param.server.model) + (info.param.server.syncLogin ? "_SyncLogin" : "");
}

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr char kRefused[] = "Can not connect to server. Check username and password";
constexpr int32_t kServerVersion = 7;
constexpr double kSecond = 1.0 / 86400.0;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 4099) & 0xFF);
  return v;
}

// The server under test: the socket engine on a free loopback port. Logins are
// checked against a small table; CLIENTMSG answers ECHO (the data back), BIG
// (a byte array of the asked size) and HANG (no answer at all).
class TestServer {
public:
  TestServer(ServerModel aModel, bool aCheckLogins)
      : engine(std::make_unique<TKavlonSockel>(nullptr)), server(std::make_unique<TKavlon>(nullptr)) {
    server->SetEngine(engine.get());
    server->ConnectProp()->SetPort(0);
    server->ConnectProp()->SetThreadModel(aModel.model);
    server->ConnectProp()->SetThreadCount(3);
    server->ConnectProp()->SetBanner("Kavlon test server");
    server->SetOptions(aModel.syncLogin ? TKvServerOptions{soSyncLogin} : TKvServerOptions{});
    // The client's own default is "yyyy-mm-dd": another one shows it was taken.
    if (auto* builtin = dynamic_cast<TkvBuiltinRequests*>(server->BuiltinKinds()))
      builtin->ShortDateFormat = "dd.mm.yyyy";
    if (aCheckLogins)
      server->OnUserLogin = [this](TObject*, TkvUser* aUser, const std::string& aName, const std::string& aPassword,
                                   TkvParams*, TkvParams*, bool&, bool& aAccept) {
        static const std::map<std::string, std::string> passwords{{"alice", "pw-alice"}, {"bob", "pw-bob"}};
        auto it = passwords.find(aName);
        aAccept = it != passwords.end() && it->second == aPassword;
        if (aAccept) {
          std::lock_guard lock(mx);
          ids[aName] = aUser->Id();
        }
      };
    server->OnClientMsg = [this](TObject*, TkvUser* aUser, const std::string& aCmd, const Variant& aParams,
                                 Variant& aResult, bool& bResult) {
      if (aCmd == "ECHO") {
        aResult = aParams;
      } else if (aCmd == "BIG") {
        aResult = Variant::ByteArray(Pattern(static_cast<size_t>(aParams.GetElement(0).AsInteger())));
      } else if (aCmd == "HANG") {
        aUser->NoResult = true;
        hung = true;
        return;
      }
      bResult = true;
    };
    server->OnGetVersionInfo = [](TObject*, TkvUser*, int32_t& aVersion) { aVersion = kServerVersion; };
    server->Open();
  }
  ~TestServer() {
    server.reset();
    engine.reset();
  }

  uint32_t Port() const { return static_cast<uint32_t>(engine->LocalPort()); }
  uint32_t IdOf(const std::string& aName) {
    std::lock_guard lock(mx);
    return ids.count(aName) ? ids[aName] : 0;
  }

  std::unique_ptr<TKavlonSockel> engine;
  std::unique_ptr<TKavlon> server;
  std::atomic<bool> hung{false};
  std::mutex mx;
  std::map<std::string, uint32_t> ids;
};

// A request with its socket engine, logging in as aUser.
struct TestClient {
  TestClient(uint32_t aPort, const std::string& aUser, const std::string& aPassword)
      : engine(std::make_unique<TClientSockel>(nullptr)), request(std::make_unique<TRequest>(nullptr)) {
    request->SetClientEngine(engine.get());
    request->ConnectProp()->SetHost("127.0.0.1");
    request->ConnectProp()->SetPort(aPort);
    request->ConnectProp()->SetUserName(aUser);
    request->ConnectProp()->SetPassword(aPassword);
    request->SetWaitCursor(0);
    request->SetTimeOut(5);
  }
  ~TestClient() {
    request.reset();
    engine.reset();
  }
  void UseMode(WaitMode aMode) {
    TRequestOptions o;
    if (aMode == WaitMode::Blocking) o.Include(doBlockOnRequest);
    if (aMode == WaitMode::ThreadWait) o.Include(doThreadWait);
    request->SetOptions(o);
  }

  // One request of kind aType; fill adds its items.
  template <class Fill>
  bool Call(const std::string& aType, Fill fill, TmList* aReply) {
    TRequestScope scope(*request);
    TmList& list = *request->RequestList();
    list.Clear();
    const int32_t id = request->NewID();
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", aType);
    fill(list);
    return request->SendAndWait(aReply, id, 0);
  }
  // CLIENTMSG: true when the request succeeded and the handler said so.
  bool ClientMsg(const std::string& aCmd, const Variant& aData, Variant& aResult) {
    TmList reply;
    const bool ok = Call(
        "CLIENTMSG",
        [&](TmList& l) {
          l.WriteString("COMMAND", aCmd);
          l.WriteArray("DATA", aData);
        },
        &reply);
    aResult = reply.ReadArray("DATA", Variant::Null());
    return ok && reply.ReadBoolean("MSGRLT", false);
  }

  std::unique_ptr<TClientSockel> engine;
  std::unique_ptr<TRequest> request;
};

class EndToEndTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<Setup> {
protected:
  void MakeServer(bool aCheckLogins = true) { server_ = std::make_unique<TestServer>(GetParam().server, aCheckLogins); }
  std::unique_ptr<TestClient> MakeClient(const std::string& aUser, const std::string& aPassword) {
    auto c = std::make_unique<TestClient>(server_->Port(), aUser, aPassword);
    c->UseMode(GetParam().mode);
    return c;
  }
  // Runs fn where the mode waits: on the main loop for the pumping wait.
  template <class Fn>
  void Run(Fn fn) {
    if (GetParam().mode == WaitMode::Pumping) loop_.OnMain(fn);
    else fn();
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<TestServer> server_;
};

// The modes in which a waiting request runs on a thread of its own.
class EndToEndThreadedTest : public EndToEndTest {};

const ServerModel kSingleThreadSync{tmSingleThread, true};
const ServerModel kPooled{tmThreadPooling, false};

INSTANTIATE_TEST_SUITE_P(Setups, EndToEndTest,
                         ::testing::Values(Setup{WaitMode::Blocking, kSingleThreadSync},
                                           Setup{WaitMode::ThreadWait, kSingleThreadSync},
                                           Setup{WaitMode::Pumping, kSingleThreadSync},
                                           Setup{WaitMode::Blocking, kPooled}, Setup{WaitMode::ThreadWait, kPooled},
                                           Setup{WaitMode::Pumping, kPooled}),
                         SetupName);
INSTANTIATE_TEST_SUITE_P(Setups, EndToEndThreadedTest,
                         ::testing::Values(Setup{WaitMode::Blocking, kSingleThreadSync},
                                           Setup{WaitMode::ThreadWait, kSingleThreadSync},
                                           Setup{WaitMode::Blocking, kPooled}, Setup{WaitMode::ThreadWait, kPooled}),
                         SetupName);

}  // namespace

// A login takes banner, date format and local address from the reply (HASH is
// the server's handle of the connection); SVRTIME answers the server's clock.
TEST_P(EndToEndTest, LoginAndServerTime) {
  MakeServer();
  auto alice = MakeClient("alice", "pw-alice");
  TSocketRequest& r = *alice->request;
  // The login reply as it arrives, seen through the stream hook.
  std::atomic<int> loginReplies{0};
  std::atomic<int64_t> hash{0};
  r.OnStream = [&](TObject*, bool aSend, TMemoryStream* aSource, std::unique_ptr<TMemoryStream>&) {
    if (aSend) return;
    TmList l;
    aSource->SetPosition(0);
    if (l.LoadFromStream(*aSource) && l.Find("BANNER")) {
      ++loginReplies;
      hash = l.ReadInteger("HASH", 0);
    }
    aSource->SetPosition(0);
  };
  std::atomic<int> connected{0};
  r.OnConnected = [&](TObject*) { ++connected; };
  Run([&] {
    ASSERT_TRUE(r.Open(true));
    EXPECT_TRUE(r.GetConnected());
    EXPECT_EQ(r.State(), stConnected);
    EXPECT_EQ(r.ConnectProp()->Banner(), "Kavlon test server");
    EXPECT_EQ(r.DateFormat(), "dd.mm.yyyy");
    EXPECT_EQ(r.LocalAddr(), "127.0.0.1");
    EXPECT_EQ(connected, 1);

    const TDateTime before = Now();
    TmList reply;
    ASSERT_TRUE(alice->Call(
        "SVRTIME", [](TmList&) {}, &reply));
    const TDateTime after = Now();
    const TDateTime serverTime = reply.ReadDateTime("DATA", TDateTime(0));
    EXPECT_GE(serverTime, before - kSecond);
    EXPECT_LE(serverTime, after + kSecond);
    EXPECT_EQ(reply.ReadInteger("ID", 0), r.CurrentID());
  });
  EXPECT_EQ(loginReplies, 1);
  EXPECT_NE(server_->IdOf("alice"), 0u);
  EXPECT_EQ(static_cast<uint32_t>(hash.load()), server_->IdOf("alice")) << "HASH is the server's handle of the user";
  EXPECT_TRUE(Eventually([&] { return server_->server->UserCount() == 1; }));
  r.Close();
  EXPECT_TRUE(Eventually([&] { return server_->server->UserCount() == 0; })) << "the server unlists the user";
  EXPECT_TRUE(Eventually([&] { return r.State() == stIdle; })) << "the engine reports the close";
}

// A server without a login handler refuses every login; a handler refuses a
// wrong password. Either way the request is left unconnected and the
// password appears nowhere.
TEST_P(EndToEndTest, RefusedLogins) {
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "wrong password" : "no login handler");
    MakeServer(checked);
    auto alice = MakeClient("alice", checked ? "not-her-pw" : "pw-alice");
    TSocketRequest& r = *alice->request;
    Run([&] {
      std::string raised;
      try {
        r.SetConnected(true);
      } catch (const KvException& e) { raised = e.what(); }
      const std::string expected =
          "ErrorCode: 11420,  MessageCode:" + std::to_string(r.CurrentID()) + "\r\nServerError:" + kRefused;
      EXPECT_EQ(r.LastError(), expected);
      EXPECT_EQ(raised, expected + "\r\n (SetConencted-Failed to login server)");
      EXPECT_EQ(raised.find("pw-alice"), std::string::npos);
      EXPECT_EQ(raised.find("not-her-pw"), std::string::npos);
      EXPECT_FALSE(r.GetConnected());
      EXPECT_EQ(r.State(), stIdle);
      EXPECT_FALSE(r.Busy());
    });
    EXPECT_EQ(server_->server->UserCount(), 0);
    EXPECT_TRUE(Eventually([&] { return server_->engine->ConnectionCount() == 0; })) << "the client hung up";
    alice.reset();
    server_.reset();
  }
}

// A reply of several MB comes whole, and the connection goes on.
TEST_P(EndToEndTest, LargeReply) {
  MakeServer();
  constexpr int32_t kBig = 6 << 20;
  auto alice = MakeClient("alice", "pw-alice");
  TSocketRequest& r = *alice->request;
  r.SetTimeOut(30);
  Run([&] {
    ASSERT_TRUE(r.Open(true));
    Variant result;
    ASSERT_TRUE(alice->ClientMsg("BIG", Variant::ArrayOf({Variant(kBig)}), result)) << r.LastError();
    ASSERT_TRUE(result.IsArray());
    ASSERT_EQ(result.ElementCount(), kBig);
    const std::vector<uint8_t> want = Pattern(kBig);
    EXPECT_EQ(std::memcmp(result.ArrayData(), want.data(), want.size()), 0);

    ASSERT_TRUE(alice->ClientMsg("ECHO", Variant::ArrayOf({Variant("still here")}), result));
    EXPECT_EQ(result.GetElement(0).AsString(), "still here");
  });
}

// A request of many pieces, sent with and without the pause between them
// (BulkPacketSize), arrives whole in every wait mode.
TEST_P(EndToEndTest, LargeRequestInPieces) {
  MakeServer();
  auto alice = MakeClient("alice", "pw-alice");
  TSocketRequest& r = *alice->request;
  r.SetTimeOut(30);
  const std::vector<uint8_t> bytes = Pattern(1 << 20);
  Run([&] {
    ASSERT_TRUE(r.Open(true));
    for (uint32_t bulk : {40960u, 0u}) {
      r.SetBulkPacketSize(bulk);
      Variant result;
      ASSERT_TRUE(alice->ClientMsg("ECHO", Variant::ByteArray(bytes.data(), bytes.size()), result)) << r.LastError();
      ASSERT_TRUE(result.IsByteArray()) << bulk;
      ASSERT_EQ(static_cast<size_t>(result.ElementCount()), bytes.size());
      EXPECT_EQ(std::memcmp(result.ArrayData(), bytes.data(), bytes.size()), 0) << bulk;
    }
  });
}

// Pushed messages: a server broadcast reaches a client's OnReceiveServerMsg; a
// client's broadcast reaches another client under the sender's login name,
// whatever SENDER it wrote. A ping is answered with a pong carrying the
// server's version, also while a request waits.
TEST_P(EndToEndTest, BroadcastsAndPing) {
  MakeServer();
  auto alice = MakeClient("alice", "pw-alice");
  auto bob = MakeClient("bob", "pw-bob");
  std::mutex lock;
  std::vector<std::string> bobGot;
  bob->request->OnReceiveServerMsg = [&](TObject*, TObject*, const std::string& aCmd, const Variant& aData) {
    std::lock_guard g(lock);
    bobGot.push_back("server " + aCmd + " " + aData.GetElement(0).AsString() + " " + aData.GetElement(1).AsString());
  };
  bob->request->OnReceiveMsg = [&](TObject*, TObject*, const std::string& aSender, int32_t, const std::string& aCmd,
                                   const Variant& aData, const Variant&) {
    std::lock_guard g(lock);
    bobGot.push_back("user " + aSender + " " + aCmd + " " + aData.GetElement(0).AsString());
  };
  std::atomic<int> pongs{0};
  std::atomic<int32_t> pongVersion{0};
  alice->request->OnPong = [&](TObject*, int32_t aVersion) {
    pongVersion = aVersion;
    ++pongs;
  };
  auto bobHas = [&](const std::string& line) {
    std::lock_guard g(lock);
    for (auto& l : bobGot)
      if (l == line) return true;
    return false;
  };
  Run([&] {
    ASSERT_TRUE(alice->request->Open(true));
    ASSERT_TRUE(bob->request->Open(true));
  });
  ASSERT_TRUE(Eventually([&] { return server_->server->UserCount() == 2; }));

  server_->server->BroadcastMsg("NEWS", Variant::ArrayOf({Variant("hello"), Variant(42)}), nullptr);
  EXPECT_TRUE(Eventually([&] { return bobHas("server NEWS hello 42"); }));

  Run([&] {
    TmList reply;
    EXPECT_TRUE(alice->Call(
        "BROADCAST",
        [](TmList& l) {
          l.WriteString("SENDER", "mallory");
          l.WriteString("COMMAND", "hi");
          l.WriteString("USERS", "bob");
          l.WriteArray("DATA", Variant::ArrayOf({Variant("there")}));
        },
        &reply));
    EXPECT_EQ(reply.ReadInteger("COUNTER", 0), 1) << "one receiver";
  });
  EXPECT_TRUE(Eventually([&] { return bobHas("user alice hi there"); }));

  // A raw ping frame, then a request in the mode under test.
  TClientEngine& engine = *alice->engine;
  std::string ping(4, '\0');
  auto put = [&](int32_t v) { ping.append(reinterpret_cast<const char*>(&v), 4); };
  put(13);
  put(6);
  ping += "^PING^";
  const int32_t len = static_cast<int32_t>(ping.size());
  std::memcpy(ping.data(), &len, 4);
  Run([&] {
    {
      TLock sendLock(engine.SendLock());
      ASSERT_EQ(engine.SendBuf(ping.data(), len), len);
    }
    TmList reply;
    EXPECT_TRUE(alice->Call(
        "SVRTIME", [](TmList&) {}, &reply));
  });
  EXPECT_TRUE(Eventually([&] { return pongs == 1; }));
  EXPECT_EQ(pongVersion, kServerVersion);
  EXPECT_EQ(alice->request->ServerVersion(), kServerVersion);
  EXPECT_TRUE(alice->request->GetConnected());
}

// The server goes while a request waits for its reply: the request returns
// False at once (well within a second), not after its time-out, and
// LastError says where the connection went and why.
TEST_P(EndToEndThreadedTest, ServerClosedMidRequest) {
  MakeServer();
  auto alice = MakeClient("alice", "pw-alice");
  TSocketRequest& r = *alice->request;
  r.SetTimeOut(10);
  ASSERT_TRUE(r.Open(true));
  r.SetLastError("before");
  std::atomic<bool> result{true};
  Clock::time_point returned;
  std::thread waiter([&] {
    Variant ignored;
    result = alice->ClientMsg("HANG", Variant::ArrayOf({Variant(1)}), ignored);
    returned = Clock::now();
  });
  ASSERT_TRUE(Eventually([&] { return server_->hung.load(); }));
  const Clock::time_point closed = Clock::now();
  server_->server->Close();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_LT(returned - closed, 1s);
  EXPECT_EQ(r.LastError(),
            "connection to 127.0.0.1:" + std::to_string(r.ConnectProp()->Port()) + " lost: closed by the peer");
  EXPECT_FALSE(r.Busy());
  EXPECT_TRUE(Eventually([&] { return !r.GetConnected() && r.State() == stIdle; }));
}

// Eight threads share one request, 1,000 requests each; every one gets its
// own reply, checked by value.
TEST_P(EndToEndThreadedTest, EightThreadsShareOneRequest) {
  MakeServer();
  auto alice = MakeClient("alice", "pw-alice");
  ASSERT_TRUE(alice->request->Open(true));
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int32_t v = t * 100000 + i;
        Variant result;
        if (!alice->ClientMsg("ECHO", Variant::ArrayOf({Variant(v)}), result)) ++failed;
        else if (!result.IsArray() || result.GetElement(0).AsInteger() != v) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0) << alice->request->LastError();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(alice->request->IDCounter(), 1 + kThreads * kEach);
  EXPECT_FALSE(alice->request->Busy());
}

// Opening again replaces the engine's socket while other threads (a ping
// thread, lock renewals) ask whether the request is connected.
TEST_P(EndToEndThreadedTest, ReopenWhileAnotherThreadAsksForTheConnection) {
  MakeServer();
  auto alice = MakeClient("alice", "pw-alice");
  TSocketRequest& r = *alice->request;
  std::atomic<bool> stop{false};
  std::atomic<long> asked{0};
  std::thread asker([&] {
    do {
      (void)r.GetConnected();
      ++asked;
    } while (!stop.load());
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(r.Open(true)) << "round " << i;
    r.Close();
  }
  ASSERT_TRUE(r.Open(true));
  stop = true;
  asker.join();
  EXPECT_GT(asked.load(), 0);
  EXPECT_TRUE(r.GetConnected());
  TmList reply;
  EXPECT_TRUE(alice->Call(
      "SVRTIME", [](TmList&) {}, &reply));
}
