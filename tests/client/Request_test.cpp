/*
 * Drives a TRequest over a real TClientSockel connection to an in-process scripted server, and
 * checks what the caller gets back: return value, reply items, LastError, events, dialogs and
 * exceptions. A test normally installs a server script, calls Open, which sends a LOGIN list, and
 * then sends ECHO lists whose VALUE tells the script how to react. A list and its reply are
 * matched by ID, so many checks turn on who draws an ID from the request's counter and when.
 * Server scripts and socket events can run beside the test's own thread, so shared results sit in
 * atomics or behind a mutex, and late effects are polled for. A few tests use a bare request
 * without a server to check defaults, login string parsing and dataset loading.
 */
#include "client/Request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "core/DatasetPacket.h"
#include "platform/app/Application.h"
#include "tests/client/ScriptedServer.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::ScriptedServer;

namespace {

// The ways SendAndWait can wait for its reply. UseMode turns Blocking and ThreadWait into one
// option each; Pumping is the absence of both.
enum class WaitMode { Blocking, ThreadWait, Pumping };

const char* ModeName(WaitMode m) {
  switch (m) {
    case WaitMode::Blocking: return "blocking";
    case WaitMode::ThreadWait: return "thread wait";
    default: return "message pumping on the main loop";
  }
}

// A scripted server and a request bound to a socket engine on its port.
class RequestTest : public kvtest::MainLoopTest {
protected:
  // The server is a member and already has its port here. The engine is made before the request
  // because the request is handed a raw pointer to it. The time-out is in seconds; tests that need
  // a quick time-out or a slow reply set their own.
  void SetUp() override {
    engine_ = std::make_unique<TClientSockel>(nullptr);
    request_ = std::make_unique<TRequest>(nullptr);
    request_->SetClientEngine(engine_.get());
    request_->ConnectProp()->SetHost("127.0.0.1");
    request_->ConnectProp()->SetPort(static_cast<uint32_t>(server_.Port()));
    request_->ConnectProp()->SetUserName("alice");
    request_->ConnectProp()->SetPassword("s3cret-pw");
    request_->SetWaitCursor(0);
    request_->SetTimeOut(2);
  }
  // Reverse order of SetUp: the request goes first because it still points to the engine.
  void TearDown() override {
    request_.reset();
    engine_.reset();
  }

  // SetOptions replaces the whole set, so dialog or exception options set earlier are gone after
  // this call. Tests that need them set them afterwards or pass a full set themselves.
  void UseMode(WaitMode m) {
    TRequestOptions o;
    if (m == WaitMode::Blocking) o.Include(doBlockOnRequest);
    if (m == WaitMode::ThreadWait) o.Include(doThreadWait);
    request_->SetOptions(o);
  }

  // Runs fn where the mode waits: the main loop for the pumping wait.
  template <class Fn>
  void Run(WaitMode m, Fn fn) {
    if (m == WaitMode::Pumping) loop_.OnMain(fn);
    else fn();
  }

  // A request of kind "ECHO" carrying a value; true when it succeeded.
  bool Echo(int32_t value, TmList* reply) {
    TRequestScope scope(*request_);
    TmList& list = *request_->RequestList();
    list.Clear();
    const int32_t id = request_->NewID();
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", "ECHO");
    list.WriteInteger("VALUE", value);
    // The awaited ID must be the one written into the list, since the server copies that ID into
    // its reply and other IDs are dropped.
    return request_->SendAndWait(reply, id, 0);
  }

  // Echoes VALUE back with the request's ID.
  static void EchoScript(TCustomSocket* c, TmList& r) {
    // Open sends its LOGIN through the same script as later requests. A script that did not accept
    // it would leave Open without a successful login.
    if (r.ReadString("TYPE", "") == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    const int32_t v = r.ReadInteger("VALUE", 0);
    ScriptedServer::Reply(c, r.ReadInteger("ID", 0), true, [v](TmList& l) { l.WriteInteger("VALUE", v); });
  }

  // Declared first, so it is destroyed last: the server outlives the engine and the request that
  // talk to it.
  ScriptedServer server_;
  std::unique_ptr<TClientSockel> engine_;
  std::unique_ptr<TRequest> request_;
};

// Polls cond about once a millisecond on the calling thread. The condition is tested before the
// clock, so it is tried at least once, and a change during the last sleep still counts as success.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(RequestDefaults, FreshRequestAndSetterRules) {
  TRequest r(nullptr);
  EXPECT_EQ(r.Options(), TRequestOptions{doBlockOnRequest});
  EXPECT_EQ(r.TimeOut(), 5);
  EXPECT_EQ(r.ThreadModel(), tmSingleSession);
  EXPECT_EQ(r.ThreadCount(), 1);
  EXPECT_EQ(r.WaitCursor(), -11);
  EXPECT_EQ(r.BulkPacketSize(), 40960u);
  EXPECT_EQ(r.PingInterval(), 0);
  EXPECT_EQ(r.ConnectProp()->Port(), 8899u);
  EXPECT_FALSE(r.ConnectProp()->Host().empty());
  EXPECT_TRUE(r.LinkOption()->UseDB());
  EXPECT_EQ(r.LinkOption()->LinkType(), ntMainLink);
  EXPECT_EQ(r.ServerLock()->Interval(), 15);
  EXPECT_EQ(r.State(), stIdle);
  EXPECT_FALSE(r.GetConnected());

  try {
    r.SetThreadCount(0);
    // FAIL returns from the test when the setter did not throw; it is not an exception and so does
    // not reach the catch below.
    FAIL() << "ThreadCount 0 accepted";
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Kavlon: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  }
  // Together with the refusal above this fixes the lower bound: 0 throws and 1 is accepted.
  r.SetThreadCount(1);
  // Kept to compare identity: setting the model that is already active must not replace the object
  // behind a pointer someone may hold.
  TThreadedWork* work = r.WorkObject();
  r.SetThreadModel(tmSingleSession);
  EXPECT_EQ(r.WorkObject(), work) << "the same model keeps its work object";
  r.SetThreadModel(tmSingleThread);
  EXPECT_NE(r.WorkObject(), nullptr);

  // Options set the wait object's polling mode.
  r.SetOptions(TRequestOptions{doThreadWait});
  EXPECT_TRUE(r.WaitObject().InThread());
  r.SetOptions(TRequestOptions{});
  EXPECT_FALSE(r.WaitObject().InThread());

  // A request without engine or connection fails with the closed-connection text.
  TmList& list = *r.RequestList();
  list.WriteInteger("ID", r.NewID());
  // Must exist before SendAndWait, since it records the boxes that the call brings up.
  kvtest::ScriptedDialogs dialogs;
  // The time-out dialog option covers the closed connection too: the failed send shows exactly one
  // box, although no waiting took place.
  r.SetOptions(TRequestOptions{doShowDlgOnTimeOut});
  EXPECT_FALSE(r.SendAndWait(nullptr, r.CurrentID(), 0));
  EXPECT_EQ(r.LastError(), SDisconnectedSendWait);
  ASSERT_EQ(dialogs.Count(), 1u);
  EXPECT_EQ(dialogs.Shown()[0].caption, "Error");
  EXPECT_FALSE(r.Busy());
}

// AddDataset takes a plain TObject pointer, so a wrong type compiles and is refused at run time by
// an exception.
TEST(RequestDefaults, AddDatasetRefusesOtherObjects) {
  TRequest r(nullptr);
  TObject plain;
  try {
    r.AddDataset(&plain);
    FAIL();
  } catch (const KvException& e) { EXPECT_STREQ(e.what(), "Kavlon: Cannot assign Object(AddDataset)"); }
}

// A reply's dataset packet loads into a dataset without fields (they come
// from the packet) and into one with its own definitions (kept).
TEST(RequestDefaults, LoadDatasetFromStream) {
  kvtest::TVectorDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("NAME", ftString, 8);
  src.Open();
  src.AppendRecord({1, "one"});
  src.AppendRecord({2, "two"});
  TMemoryStream packet;
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, packet, 0, 0, "", true));

  kvtest::TVectorDataset bare(nullptr);
  // Saving leaves the stream at its end, so it is rewound before loading. The same packet is read
  // twice in this test and needs a rewind each time.
  packet.SetPosition(0);
  ASSERT_TRUE(TSocketRequest::LoadDatasetFromStream(&bare, packet));
  ASSERT_EQ(bare.RecordCount(), 2);
  EXPECT_EQ(bare.FieldByName("NAME")->Size(), 8);
  EXPECT_EQ(bare.FieldByName("NAME")->AsString(), "one");

  kvtest::TVectorDataset own(nullptr);
  own.FieldDefs()->Add("ID", ftInteger);
  own.FieldDefs()->Add("EXTRA", ftString, 4);
  packet.SetPosition(0);
  // Values are matched by field name. ID is in both and gets 1 and 2; NAME is in the packet but
  // not in the dataset and is skipped; EXTRA is not in the packet and stays null. Both records are
  // still added.
  ASSERT_TRUE(TSocketRequest::LoadDatasetFromStream(&own, packet));
  ASSERT_EQ(own.RecordCount(), 2);
  EXPECT_EQ(own.FindField("NAME"), nullptr) << "its own definitions stay";
  own.Last();
  EXPECT_EQ(own.FieldByName("ID")->AsInteger(), 2);
  EXPECT_TRUE(own.FieldByName("EXTRA")->IsNull());
}

TEST(RequestDefaults, LoginStringParsing) {
  TRequest r(nullptr);
  TkvClientConnectProp& p = *r.ConnectProp();
  // Blanks around the key, the value and the separators are ignored: " port = 9000 " gives 9000.
  p.ParseLogin("host=10.0.0.1; port = 9000 ;username=a");
  EXPECT_EQ(p.Host(), "10.0.0.1");
  EXPECT_EQ(p.Port(), 9000u);
  EXPECT_EQ(p.UserName(), "a");
  // The empty pair between the two semicolons ends the parsing, so AppName is taken and group
  // keeps its empty value.
  p.ParseLogin("AppName=x;;group=never");
  EXPECT_EQ(p.AppName(), "x");
  EXPECT_EQ(p.Group(), "") << "pairs after an empty one are not read";

  struct Bad {
    const char* text;
    const char* message;
  };
  // Two different refusals: "host" has no equals sign and is no pair at all, while "colour=red" is
  // a proper pair with an unknown key.
  for (const Bad& b : {Bad{"host", "Invalid login string"}, Bad{"colour=red", "Invalid login data"}}) {
    SCOPED_TRACE(b.text);
    try {
      p.ParseLogin(b.text);
      FAIL();
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), b.message); }
  }
  // A known key with a value that is no number fails in the conversion, so callers see
  // EConvertError and not one of the two texts above.
  EXPECT_THROW(p.ParseLogin("port=abc"), EConvertError);
}

TEST_F(RequestTest, LoginSendsTheConnectPropertiesAndTakesTheReply) {
  request_->ConnectProp()->SetAppName("app");
  request_->ConnectProp()->SetGroup("grp");
  request_->ConnectProp()->SetDatabaseName("DBDEMOS");
  request_->LinkOption()->SetLinkType(ntSubLink);
  request_->LinkOption()->SetUseDB(false);
  request_->ServerLock()->SetLockID("L1");
  // Atomic because the events need not run on the test's thread.
  std::atomic<int> connected{0}, shakes{0};
  request_->OnConnected = [&](TObject*) { ++connected; };
  request_->OnShakeHand = [&](TObject*) { ++shakes; };
  TmList seen;
  server_.SetScript([&](TCustomSocket* c, TmList& r) {
    // Assign copies from r into its argument, so seen is the target. The copy is made before the
    // login is accepted, so it is complete once Open has returned true.
    r.Assign(seen);
    ScriptedServer::AcceptLogin(c, r);
  });
  ASSERT_TRUE(request_->Open(true));
  EXPECT_EQ(request_->State(), stConnected);
  EXPECT_EQ(request_->ConnectProp()->Banner(), "scripted");
  EXPECT_EQ(request_->DateFormat(), "dd.mm.yyyy");
  EXPECT_EQ(request_->LocalAddr(), "127.0.0.1");
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(shakes, 1);

  EXPECT_EQ(seen.ReadString("TYPE", ""), "LOGIN");
  EXPECT_EQ(seen.ReadString("USERNAME", ""), "alice");
  EXPECT_EQ(seen.ReadString("PASSWORD", ""), "s3cret-pw");
  EXPECT_EQ(seen.ReadString("APPNAME", ""), "app");
  EXPECT_EQ(seen.ReadString("GROUP", ""), "grp");
  EXPECT_EQ(seen.ReadString("DATABASENAME", ""), "DBDEMOS");
  EXPECT_EQ(seen.ReadString("LOCKID", ""), "L1");
  EXPECT_TRUE(seen.Find("MAINLINK"));
  // The default passed is the opposite of the expected value, so false can come only from an item
  // that was really sent. ntSubLink is what makes MAINLINK false.
  EXPECT_FALSE(seen.ReadBoolean("MAINLINK", true));
  EXPECT_TRUE(seen.Find("USEDB"));
  EXPECT_FALSE(seen.Find("PARAMS")) << "an empty PARAMS is never sent";
  EXPECT_FALSE(seen.Find("DATA"));
  EXPECT_GT(seen.ReadInteger("ID", 0), 0);

  // Connecting again changes nothing; setters that need a closed connection refuse.
  request_->SetConnected(true);
  // The login drew ID 1. A second login would have moved the counter to 2.
  EXPECT_EQ(request_->IDCounter(), 1);
  EXPECT_THROW(request_->SetPingInterval(3), KvException);
  EXPECT_THROW(request_->SetThreadModel(tmSingleThread), KvException);
  TkvLinkOption other(nullptr);
  EXPECT_THROW(request_->SetLinkOption(&other), Exception);

  std::atomic<int> disconnected{0};
  request_->OnDisconnected = [&](TObject*) { ++disconnected; };
  request_->Close();
  // Polled, because the event need not have fired by the time Close returns.
  EXPECT_TRUE(Eventually([&] { return disconnected == 1; }));
  EXPECT_EQ(request_->State(), stIdle);
}

TEST_F(RequestTest, RefusedLoginLeavesTheRequestClosedAndHidesThePassword) {
  server_.SetScript([](TCustomSocket* c, TmList& r) {
    ScriptedServer::Reply(c, r.ReadInteger("ID", 0), false, [](TmList& l) {
      l.WriteInteger("ERRCODE", 11420);
      l.WriteString("MSG", "Login refused");
    });
  });
  kvtest::ScriptedDialogs dialogs;
  request_->SetOptions(TRequestOptions{doBlockOnRequest, doShowDlgOnFailRequest});
  std::string raised;
  try {
    // There is no FAIL after this call: if nothing is thrown, raised stays empty and the
    // comparison with the expected text fails.
    request_->SetConnected(true);
  } catch (const KvException& e) { raised = e.what(); }
  // MessageCode is the ID of the failed request. The login is the first request of a fresh
  // counter, hence 1.
  const std::string expected = "ErrorCode: 11420,  MessageCode:1\r\nServerError:Login refused";
  EXPECT_EQ(request_->LastError(), expected);
  // The exception carries the same text as LastError plus a suffix naming the step that failed.
  // The comparison is exact, so a change of wording or line breaks shows up here.
  EXPECT_EQ(raised, expected + "\r\n (SetConencted-Failed to login server)");
  EXPECT_FALSE(request_->GetConnected());
  EXPECT_EQ(request_->State(), stIdle);
  for (const auto& box : dialogs.Shown()) EXPECT_EQ(box.text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(raised.find("s3cret-pw"), std::string::npos);

  // Silent: no exception, still closed.
  request_->SetOptions(TRequestOptions{doBlockOnRequest, doSilentException});
  EXPECT_FALSE(request_->Open(false));
  EXPECT_FALSE(request_->GetConnected());
}

TEST_F(RequestTest, OpenFailsWithTheOpenErrorWhenNothingListens) {
  // Read while the server is still open. Closing it then leaves a port on which nobody listens, so
  // the connect is refused rather than left to time out.
  const uint32_t port = static_cast<uint32_t>(server_.Port());
  server_.Close();
  request_->ConnectProp()->SetPort(port);
  try {
    request_->SetConnected(true);
    FAIL();
  } catch (const KvException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Kavlon: Can not open connection\r\nFailed to connect server(SetConnected)\r\n"
              "could not connect to 127.0.0.1:" +
                  std::to_string(port) + ": connection refused");
  }
  request_->ConnectProp()->SetPort(0);
  EXPECT_THROW(request_->SetConnected(true), KvException);
}

// The main paths of the road in every wait mode.
class RequestRoadTest : public RequestTest, public ::testing::WithParamInterface<WaitMode> {};

TEST_P(RequestRoadTest, RepliesFailuresTimeOutsAndDrops) {
  const WaitMode mode = GetParam();
  SCOPED_TRACE(ModeName(mode));
  UseMode(mode);
  request_->SetTimeOut(1);
  // VALUE picks the server's behaviour.
  server_.SetScript([](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    const int32_t id = r.ReadInteger("ID", 0), v = r.ReadInteger("VALUE", 0);
    switch (v) {
      case 1:  // a reply with another ID first, then the right one later
        // The wrong reply carries VALUE -1 and arrives before the right one. A wait that took the
        // first reply it saw would hand over -1 instead of 1.
        ScriptedServer::Reply(c, id + 1000, true, [](TmList& l) { l.WriteInteger("VALUE", -1); });
        ScriptedServer::ReplyLater(c, 50, id, true, [](TmList& l) { l.WriteInteger("VALUE", 1); });
        break;
      case 2:  // a wrong ID only: time-out
        // The ID is off by one, so nothing matches and the wait runs its full second.
        ScriptedServer::Reply(c, id + 1, true);
        break;
      case 3:  // a failed reply
        ScriptedServer::Reply(c, id, false, [](TmList& l) {
          l.WriteInteger("ERRCODE", 11420);
          l.WriteString("MSG", "M");
        });
        break;
      case 4:  // failed silently
        ScriptedServer::Reply(c, id, false, [](TmList& l) { l.WriteInteger("ERRCODE", -1); });
        break;
      case 5:  // the server drops the connection in mid-wait
        c->Close();
        break;
      default: ScriptedServer::Reply(c, id, true, [v](TmList& l) { l.WriteInteger("VALUE", v); });
    }
  });
  std::vector<std::pair<int32_t, bool>> errors;
  request_->OnError = [&](TObject*, bool isTimeOut, int32_t code, const std::string&, bool& handled) {
    errors.push_back({code, isTimeOut});
    handled = true;
  };
  ASSERT_TRUE(request_->Open(true));

  // For the pumping wait the whole body runs on the main loop. The steps build on each other:
  // errors grows to 1, 2, 2 and 3 entries, and the drop has to come last because it costs the
  // connection. A failing ASSERT in here leaves this lambda, not the test.
  Run(mode, [&] {
    TmList reply;
    EXPECT_TRUE(Echo(7, &reply));
    EXPECT_EQ(reply.ReadInteger("VALUE", 0), 7);
    EXPECT_TRUE(Echo(1, &reply)) << "a reply with another ID is dropped";
    EXPECT_EQ(reply.ReadInteger("VALUE", 0), 1);

    EXPECT_FALSE(Echo(2, nullptr));
    EXPECT_EQ(request_->LastError(), SRequestTimeout);
    EXPECT_TRUE(request_->TimedOut());
    ASSERT_EQ(errors.size(), 1u);
    // A time-out is reported with code 101 and the time-out flag set; a failed reply further down
    // brings the server's own ERRCODE with the flag clear.
    EXPECT_EQ(errors[0], std::make_pair(101, true));

    TmList failed;
    EXPECT_FALSE(Echo(3, &failed));
    // One ID is drawn per request: the login took 1, the echoes of 7, 1 and 2 took 2 to 4, so this
    // request is number 5 and the text reads "MessageCode:5".
    EXPECT_EQ(request_->LastError(),
              "ErrorCode: 11420,  MessageCode:" + std::to_string(request_->CurrentID()) + "\r\nServerError:M");
    EXPECT_EQ(failed.ReadInteger("ERRCODE", 0), 11420) << "a failed reply's items are handed over too";
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], std::make_pair(11420, false));

    // Remembered because ERRCODE -1 must leave the earlier text in place. The call still returns
    // false, but no OnError follows and errors stays at 2.
    const std::string before = request_->LastError();
    TmList silent;
    EXPECT_FALSE(Echo(4, &silent));
    EXPECT_EQ(request_->LastError(), before) << "ERRCODE -1 changes nothing";
    EXPECT_EQ(silent.ReadInteger("ERRCODE", 0), -1) << "and its items are handed over like any failed reply's";
    EXPECT_EQ(errors.size(), 2u);

    const auto start = std::chrono::steady_clock::now();
    // Raised from 1 to 10 seconds so that a return within one second can come only from the drop
    // and not from a time-out.
    request_->SetTimeOut(10);
    EXPECT_FALSE(Echo(5, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a dropped connection ends the wait at once";
    const std::string lost =
        "connection to 127.0.0.1:" + std::to_string(request_->ConnectProp()->Port()) + " lost: closed by the peer";
    EXPECT_EQ(request_->LastError(), lost) << "a drop says where and why";
    ASSERT_EQ(errors.size(), 3u);
    // A drop is an error without a server code: 0, and not a time-out.
    EXPECT_EQ(errors[2], std::make_pair(0, false));
    EXPECT_FALSE(request_->Busy());
    // With no request waiting, the awaited ID is back at 0; a stale one could match a later reply.
    EXPECT_EQ(request_->AwaitedID(), 0);
  });
  EXPECT_TRUE(Eventually([&] { return !request_->GetConnected() && request_->State() == stIdle; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, RequestRoadTest,
                         ::testing::Values(WaitMode::Blocking, WaitMode::ThreadWait, WaitMode::Pumping));

TEST_F(RequestTest, TimeOutDialogWinsOverTheTimeOutException) {
  request_->SetTimeOut(1);
  server_.SetScript([](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") ScriptedServer::AcceptLogin(c, r);  // and silence after
  });
  ASSERT_TRUE(request_->Open(true));
  kvtest::ScriptedDialogs dialogs;
  request_->SetOptions(TRequestOptions{doBlockOnRequest, doTimeoutException, doShowDlgOnTimeOut});
  // Both options are set, and the dialog takes the place of the exception. The inner check makes
  // sure that the call still reports failure by its return value.
  EXPECT_NO_THROW(EXPECT_FALSE(Echo(1, nullptr)));
  ASSERT_EQ(dialogs.Count(), 1u);
  EXPECT_EQ(dialogs.Shown()[0].text, SRequestTimeout);
  EXPECT_EQ(dialogs.Shown()[0].caption, "Error");

  request_->SetOptions(TRequestOptions{doBlockOnRequest, doTimeoutException});
  try {
    // The exception leaves through Echo, so the destructor of its TRequestScope releases the
    // request while the stack unwinds. The Busy check below depends on that.
    Echo(1, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) { EXPECT_STREQ(e.what(), SRequestTimeout); }
  EXPECT_FALSE(request_->Busy()) << "an exception leaves the request idle";
  // The late replies of the timed-out requests are dropped; the next one works.
  server_.SetScript(EchoScript);
  TmList reply;
  EXPECT_TRUE(Echo(9, &reply));
  EXPECT_EQ(reply.ReadInteger("VALUE", 0), 9);
}

// A socket request hosts the call bridge: a caller's list goes out under an
// ID of the host's own and the reply comes back to the caller; a list without
// reply just goes out. The host's time-out is reported on the host and never
// raised, and the caller then gets no reply; a closed host sends nothing.
TEST_F(RequestTest, SocketRequestHostsTheCallBridge) {
  std::atomic<int> quiet{0};
  server_.SetScript([&](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    // Lists sent without waiting are marked NORESULT. The script counts and does not answer them.
    if (r.ReadBoolean("NORESULT", false)) {
      ++quiet;
      return;
    }
    const int32_t v = r.ReadInteger("VALUE", 0);
    if (v == 2) return;  // silence
    ScriptedServer::Reply(c, r.ReadInteger("ID", 0), true, [v](TmList& l) { l.WriteInteger("VALUE", v); });
  });
  request_->SetTimeOut(1);
  // The exception option is set on the host on purpose: the silent echo below must come back to
  // the caller as plain false and not as an exception.
  request_->SetOptions(TRequestOptions{doBlockOnRequest, doTimeoutException});
  std::vector<int32_t> codes;
  request_->OnError = [&](TObject*, bool, int32_t code, const std::string&, bool&) { codes.push_back(code); };
  ASSERT_TRUE(request_->Open(true));

  TRequest caller(nullptr);
  // The caller has no engine of its own. The host's handle alone makes it count as connected and
  // carries its lists.
  caller.SetHandle(request_->GetHandle());
  ASSERT_TRUE(caller.GetConnected());
  auto echo = [&](int32_t v, TmList* reply) {
    TmList& list = *caller.RequestList();
    list.Clear();
    // Adding 500 keeps the caller's ID apart from the host's. The first one is 501, while the
    // host, having used 1 for the login, sends the list under 2.
    const int32_t id = caller.NewID() + 500;
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", "ECHO");
    list.WriteInteger("VALUE", v);
    return caller.SendAndWait(reply, id, 0);
  };
  TmList reply;
  EXPECT_TRUE(echo(7, &reply)) << caller.LastError();
  EXPECT_EQ(reply.ReadInteger("VALUE", 0), 7);
  // The reply's ID item is not translated back: the caller waited for 501 and reads 2.
  EXPECT_EQ(reply.ReadInteger("ID", 0), request_->IDCounter()) << "the host's own ID";
  caller.SendMsgToServerNoResult("QUIET", Variant(1));
  EXPECT_TRUE(Eventually([&] { return quiet == 1; }));
  // The bridge stands open: closing does nothing, and no ping goes over it.
  caller.Close();
  EXPECT_TRUE(caller.GetConnected());
  EXPECT_FALSE(caller.SendPing());

  TmList none;
  EXPECT_NO_THROW(EXPECT_FALSE(echo(2, &none)));
  EXPECT_EQ(request_->LastError(), SRequestTimeout);
  EXPECT_FALSE(request_->TimedOut()) << "only SendAndWait's time-outs count";
  EXPECT_EQ(codes, std::vector<int32_t>{101});
  EXPECT_EQ(none.Count(), 0) << "the caller's reply stays empty";
  EXPECT_FALSE(request_->Busy());

  request_->Close();
  EXPECT_TRUE(Eventually([&] { return !request_->GetConnected(); }));
  EXPECT_FALSE(echo(7, nullptr));
  EXPECT_EQ(request_->LastError(), SDisconnectedSendWait);
  // Sending over a closed host sets LastError but fires no OnError, so the time-out from before is
  // still the one entry.
  EXPECT_EQ(codes.size(), 1u);
}

TEST_F(RequestTest, LargeRepliesAndRepliesAboveTheMaximum) {
  // 3,145,728 bytes: under the engine's default maximum, and three times the 1,048,576 set further
  // down.
  const std::string big(3 << 20, 'x');
  server_.SetScript([&](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    ScriptedServer::Reply(c, r.ReadInteger("ID", 0), true, [&](TmList& l) { l.WriteString("BIG", big); });
  });
  std::atomic<uint32_t> lastTotal{0};
  request_->OnProgress = [&](uint32_t, uint32_t total) { lastTotal = total; };
  for (WaitMode m : {WaitMode::Blocking, WaitMode::ThreadWait}) {
    SCOPED_TRACE(ModeName(m));
    UseMode(m);
    request_->SetTimeOut(10);  // a 3 MiB reply on a loaded machine may take a while
    ASSERT_TRUE(request_->Open(true));
    TmList reply;
    ASSERT_TRUE(Echo(1, &reply));
    EXPECT_TRUE(reply.ReadString("BIG", "") == big);
    // The total covers the whole reply with its other items, so it is greater than the string
    // alone.
    EXPECT_GT(lastTotal, big.size());

    // Above the engine's maximum: the connection goes, the request returns at once.
    engine_->SetMaxReplySize(1 << 20);
    request_->SetTimeOut(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Echo(2, &reply));
    // Well before the 10 s time-out; building the 3 MB reply under the
    // sanitizers on a loaded machine takes a good part of this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(Eventually([&] { return !request_->GetConnected(); }));
    request_->Close();
    // The limit lives in the engine, which both passes share. Without the reset the second pass
    // would lose its connection on the first, valid reply.
    engine_->SetMaxReplySize(DefaultMaxReplySize);
  }
}

TEST_F(RequestTest, EightThreadsShareOneRequest) {
  server_.SetScript(EchoScript);
  ASSERT_TRUE(request_->Open(true));
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> wrong{0}, failed{0};
  for (WaitMode m : {WaitMode::Blocking, WaitMode::ThreadWait}) {
    SCOPED_TRACE(ModeName(m));
    UseMode(m);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          TmList reply;
          // Values never overlap, because i stays below 150 and threads are 100000 apart: thread 7
          // ends at 700149. A reply handed to the wrong thread therefore always shows up as wrong.
          const int32_t v = t * 100000 + i;
          if (!Echo(v, &reply)) ++failed;
          else if (reply.ReadInteger("VALUE", -1) != v) ++wrong;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
  }
  // One ID for the login and one for each echo: 1 + 2 * 8 * 150 = 2401. A repeated or skipped ID
  // would change the sum.
  EXPECT_EQ(request_->IDCounter(), 1 + 2 * kThreads * kEach);
}

TEST_F(RequestTest, PushedMessageDuringABlockingWaitRunsAfterIt) {
  // The server pushes a broadcast before each ECHO reply; its handler sends a
  // request of its own, which must not spoil the outer one.
  server_.SetScript([](TCustomSocket* c, TmList& r) {
    const std::string type = r.ReadString("TYPE", "");
    if (type == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    // The push is tied to VALUE 1. The handler's own request sends 2, so it causes no further push
    // and the nesting ends there.
    if (r.ReadInteger("VALUE", 0) == 1) {
      TmList push;
      push.WriteString("TYPE", "BROADCAST");
      push.WriteString("SENDER", "bob");
      push.WriteInteger("COUNTER", 3);
      push.WriteString("COMMAND", "hello");
      ScriptedServer::Send(c, push);
    }
    EchoScript(c, r);
  });
  ASSERT_TRUE(request_->Open(true));
  std::vector<std::string> order;
  int nestedValue = 0;
  request_->OnReceiveMsg = [&](TObject*, TObject*, const std::string& sender, int32_t counter, const std::string& cmd,
                               const Variant&, const Variant&) {
    // It runs once the outer wait is over: nothing is running meanwhile.
    order.push_back("push " + sender + " " + std::to_string(counter) + " " + cmd + " busy " +
                    std::to_string(request_->BusyCount()));
    TmList reply;
    EXPECT_TRUE(Echo(2, &reply));
    nestedValue = reply.ReadInteger("VALUE", 0);
  };
  TmList reply;
  // The handler runs after the wait has ended but before Echo returns, so "push" is recorded ahead
  // of "outer". The outer reply must still read 1 after the nested request has fetched its 2.
  EXPECT_TRUE(Echo(1, &reply));
  order.push_back("outer " + std::to_string(reply.ReadInteger("VALUE", 0)));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "push bob 3 hello busy 0");
  EXPECT_EQ(order[1], "outer 1");
  EXPECT_EQ(nestedValue, 2);
}

TEST_F(RequestTest, WaitAndServerMessagesDuringABlockingWaitAreHandledAfterIt) {
  // Before the ECHO reply the server pushes a server message and a question;
  // the events and the answer come once the wait is over, the answer after
  // the reply, and the outer request is not disturbed.
  std::mutex lock;
  std::vector<std::string> atServer;
  TmList answer;
  server_.SetScript([&](TCustomSocket* c, TmList& r) {
    const std::string type = r.ReadString("TYPE", "");
    {
      std::lock_guard hold(lock);
      atServer.push_back(type);
      if (type == "WARMSG") r.Assign(answer);
    }
    if (type == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    if (type != "ECHO") return;
    // Both messages go out ahead of the ECHO reply on the same connection, so they reach the
    // client while it is still waiting.
    TmList note;
    note.WriteString("TYPE", "SERVERMSG");
    note.WriteString("COMMAND", "note");
    note.WriteArray("DATA", Variant(5));
    ScriptedServer::Send(c, note);
    TmList ask;
    ask.WriteString("TYPE", "WAMSG");
    ask.WriteString("SENDER", "bob");
    ask.WriteString("COMMAND", "q");
    ask.WriteInteger("ID", 900);
    ScriptedServer::Send(c, ask);
    EchoScript(c, r);
  });
  ASSERT_TRUE(request_->Open(true));
  std::vector<std::string> events;
  request_->OnReceiveServerMsg = [&](TObject*, TObject*, const std::string& cmd, const Variant& data) {
    events.push_back("server " + cmd + " " + data.AsString() + " busy " + std::to_string(request_->BusyCount()));
  };
  request_->OnReceiveWaitMsg = [&](TObject*, TObject*, const std::string& sender, const std::string& cmd,
                                   const Variant&, Variant& result) {
    events.push_back("ask " + sender + " " + cmd + " busy " + std::to_string(request_->BusyCount()));
    // The result set here travels back as DATA of a WARMSG list, under the ID that came with the
    // question.
    result = Variant(42);
  };
  TmList reply;
  EXPECT_TRUE(Echo(3, &reply));
  EXPECT_EQ(reply.ReadInteger("VALUE", 0), 3);
  EXPECT_EQ(events, (std::vector<std::string>{"server note 5 busy 0", "ask bob q busy 0"}));
  // The answer gets no reply, so the client has nothing to wait for and the test polls the
  // server's log for its third entry. The lock taken inside the lambda is released before the one
  // below is acquired, as std::mutex cannot be locked twice by one thread.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard hold(lock);
    return atServer.size() == 3;
  }));
  std::lock_guard hold(lock);
  EXPECT_EQ(atServer, (std::vector<std::string>{"LOGIN", "ECHO", "WARMSG"}));
  EXPECT_EQ(answer.ReadInteger("ID", 0), 900);
  EXPECT_EQ(answer.ReadArray("DATA", Variant()).AsInteger(), 42);
}

TEST_F(RequestTest, WaitMessageIsAnsweredWithTheAskersID) {
  std::atomic<bool> answered{false};
  TmList answer;
  std::mutex answerLock;
  server_.SetScript([&](TCustomSocket* c, TmList& r) {
    const std::string type = r.ReadString("TYPE", "");
    if (type == "LOGIN") {
      ScriptedServer::AcceptLogin(c, r);
      TmList ask;
      ask.WriteString("TYPE", "WAMSG");
      ask.WriteString("SENDER", "bob");
      ask.WriteString("COMMAND", "q");
      ask.WriteInteger("ID", 4711);
      // The question follows directly on the accepted login and may arrive before Open has
      // returned, which is why the handler below is set before Open is called.
      ScriptedServer::Send(c, ask);
    } else if (type == "WARMSG") {
      std::lock_guard lock(answerLock);
      r.Assign(answer);
      // Set after the copy, so a true flag means that answer is filled.
      answered = true;
    }
  });
  request_->OnReceiveWaitMsg = [](TObject*, TObject*, const std::string&, const std::string& cmd, const Variant&,
                                  Variant& result) { result = Variant::ArrayOf({Variant(cmd + "!")}); };
  ASSERT_TRUE(request_->Open(true));
  const int32_t counter = request_->IDCounter();
  ASSERT_TRUE(Eventually([&] { return answered.load(); }));
  std::lock_guard lock(answerLock);
  EXPECT_EQ(answer.ReadInteger("ID", 0), 4711);
  // The answer is addressed to the question's SENDER.
  EXPECT_EQ(answer.ReadString("USERS", ""), "bob");
  EXPECT_EQ(answer.ReadArray("DATA", Variant()).GetElement(0).AsString(), "q!");
  EXPECT_EQ(request_->IDCounter(), counter) << "the answer takes no id of the request";
}

TEST_F(RequestTest, CustomStreamFrameAndPong) {
  ASSERT_TRUE(request_->Open(true));
  TMemoryStream ten;
  ten.WriteBuffer("0123456789", 10);
  request_->SendCustomStream(ten);
  ASSERT_TRUE(Eventually([&] { return !server_.RawPayloads().empty(); }));
  const std::string payload = server_.RawPayloads()[0];
  ASSERT_EQ(payload.size(), 14u) << "kind, then the 10 bytes; the prefix said 18";
  // The length is given because the literal contains zero bytes and would otherwise end after the
  // first one. The kind is a 32-bit 3 with its low byte first.
  EXPECT_EQ(payload.substr(0, 4), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(payload.substr(4), "0123456789");

  // Pongs: only a 6-byte text of at least 18 payload bytes counts.
  std::atomic<int32_t> version{0};
  std::atomic<int> pongs{0};
  request_->OnPong = [&](TObject*, int32_t v) {
    version = v;
    ++pongs;
  };
  request_->OnReceiveCustomStream = [&](TObject*, TStream* s) { version = static_cast<int32_t>(s->Size()); };
  ASSERT_EQ(server_.connects, 1);
  // Sent from the server side through a second client path is awkward; feed
  // the engine directly as the socket would.
  auto frame = [](std::initializer_list<int32_t> words, const std::string& text) {
    std::string p;
    for (int32_t w : words) p.append(reinterpret_cast<const char*>(&w), 4);
    p += text;
    return p;
  };
  // Puts the length in front and hands the frame to the engine. The length counts its own 4 bytes:
  // the pong below has 8 + 6 + 4 = 18 payload bytes and is announced as 22. The checks follow
  // without polling, so they rely on DoRead handling the frame before it returns.
  auto feed = [&](const std::string& payload) {
    std::string f(4, '\0');
    const uint32_t len = static_cast<uint32_t>(payload.size() + 4);
    std::memcpy(f.data(), &len, 4);
    f += payload;
    engine_->DoRead(f.data(), static_cast<int32_t>(f.size()));
  };
  feed(frame({13, 6}, "^PONG^") + frame({42}, ""));
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(version, 42);
  EXPECT_EQ(request_->ServerVersion(), 42);
  // Each of these two breaks one condition: the first has 21 bytes but a text of length 5, the
  // second has the right text but only 14 bytes, with no room for the version.
  feed(frame({13, 5}, "^PONG") + frame({43, 0}, ""));
  feed(frame({13, 6}, "^PONG^"));
  EXPECT_EQ(pongs, 1);
  // The stream handler gets what follows the kind, 5 bytes here, and stores that size in version.
  feed(frame({3}, "abcde"));
  EXPECT_EQ(version, 5);
  feed(frame({5}, "zz"));  // refused inside the worker; the connection stays
  EXPECT_TRUE(request_->GetConnected());
}

TEST_F(RequestTest, DestroyingWaitsForTheRunningRequest) {
  server_.SetScript([](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
    ScriptedServer::ReplyLater(c, 300, r.ReadInteger("ID", 0), true);
  });
  ASSERT_TRUE(request_->Open(true));
  // Starts as true so that the false expected at the end must have been written by the thread.
  std::atomic<bool> result{true};
  // The thread works on a plain pointer, because reset empties request_ before it runs the
  // destructor. For the same reason the steps of Echo are repeated here, as Echo goes through
  // request_.
  TRequest* r = request_.get();
  std::thread t([&result, r] {
    TRequestScope scope(*r);
    TmList& list = *r->RequestList();
    list.Clear();
    const int32_t id = r->NewID();
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", "ECHO");
    result = r->SendAndWait(nullptr, id, 0);
  });
  // Without this wait the destructor could start before the thread had begun its request, and the
  // thread would then use a destroyed object.
  ASSERT_TRUE(Eventually([&] { return r->Busy(); }));
  request_.reset();  // returns once the request above ended
  t.join();
  EXPECT_FALSE(result) << "the reply that came after destruction began is not taken";
}
