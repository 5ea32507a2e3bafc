// The server component over the fake engine: opening and closing, the
// inbound payload kinds, the login gate, users, globals and custom streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/KvUtils.h"
#include "core/StreamPool.h"
#include "platform/rtl/AnsiStrings.h"
#include "server/LockStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using kvtest::Frame;
using kvtest::Lists;
using kvtest::Payloads;
using kvtest::Request;

// Adds nothing to the fixture, so each test starts with a closed server that already has the fake
// engine and an empty option set. Each test does its own opening.
class ServerLifecycle : public kvtest::ServerTest {};

TEST_F(ServerLifecycle, OpensOnceAndClosesOnce) {
  int opened = 0, closed = 0;
  // A local struct can't use the test's local variables, so the counters are reached through
  // pointers that must be set before the first Open.
  struct Counting : kvtest::FakeEngine {
    int* opened;
    int* closed;
    void AfterOpen() override { ++*opened; }
    void AfterClose() override { ++*closed; }
  };
  Counting e;
  e.opened = &opened;
  e.closed = &closed;
  // Declared after the engine, so it is destroyed first and never holds a pointer to a dead
  // engine.
  TKavlon s(nullptr);
  s.SetEngine(&e);
  s.Close();  // closed already: nothing
  s.Open();
  s.Open();
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(s.State(), ssListening);
  EXPECT_EQ(opened, 1);
  s.Close();
  s.Close();
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.State(), ssClosed);
  EXPECT_EQ(closed, 1);
}

TEST_F(ServerLifecycle, OpenWithoutEngineRaisesAndStaysClosed) {
  // A separate server is needed here, because the fixture's own already has an engine.
  TKavlon s(nullptr);
  try {
    s.Open();
    FAIL() << "no exception";
  } catch (const KvException& e) { EXPECT_STREQ(e.what(), "Kavlon: Engine is not assigned (SetActive)"); }
  // The failed Open must leave no half-open state: the same object opens normally once it gets an
  // engine.
  EXPECT_EQ(s.State(), ssClosed);
  kvtest::FakeEngine e;
  s.SetEngine(&e);
  s.Open();
  EXPECT_TRUE(s.Active());
  s.Close();
}

TEST_F(ServerLifecycle, FailedOpenLeavesTheServerClosed) {
  // Two ways for the engine to fail: FailActive lets the exception reach the caller of Open, while
  // RefuseActive makes Open return quietly. The caller must therefore look at State, not just
  // catch exceptions.
  engine.FailActive = true;
  EXPECT_THROW(server.Open(), Exception);
  EXPECT_EQ(server.State(), ssClosed);
  engine.FailActive = false;

  engine.RefuseActive = true;
  server.Open();  // the engine did not come up: closed, no exception
  EXPECT_EQ(server.State(), ssClosed);
  engine.RefuseActive = false;

  // A preparation that fails after the engine listens shuts it again.
  kvtest::TempDir dir;
  // A regular file named "plain" makes the path "plain/sub" impossible to create as a folder,
  // which is what breaks the preparation. The temporary stream is closed at the end of the
  // statement, so the file exists before Open.
  std::ofstream(dir.File("plain")) << "x";
  server.PacketOptions()->SetTempFileUsuage(tfuOnDemand);
  server.PacketOptions()->SetTempFolder(dir.File("plain") + "/sub");
  EXPECT_ANY_THROW(server.Open());
  EXPECT_EQ(server.State(), ssClosed);
  // The state alone would not show this: the engine was already listening when the preparation
  // failed, so it has to be shut down as well.
  EXPECT_FALSE(engine.GetActive());

  // The bad folder is still set. With tfuNever it no longer matters, and the same server can open.
  server.PacketOptions()->SetTempFileUsuage(tfuNever);
  server.Open();
  EXPECT_EQ(server.State(), ssListening);
}

// Properties such as the options may change only while the server is closed. CheckActive(true) is
// the opposite check and raises on a closed server.
TEST_F(ServerLifecycle, PropertyChecksAndSharedEngine) {
  server.Open();
  try {
    server.SetOptions({soDebugMode});
    FAIL();
  } catch (const KvException& e) { EXPECT_STREQ(e.what(), "Can not change property on Active state"); }
  server.Close();
  try {
    server.CheckActive(true);
    FAIL();
  } catch (const KvException& e) { EXPECT_STREQ(e.what(), "Can not change property on closed state"); }
  TKavlon other(nullptr);
  try {
    other.SetEngine(&engine);
    FAIL();
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Kavlon: Engine can not be shared with other component (SetEngine)");
  }
  // The refused SetEngine must not disturb the existing binding: the engine still belongs to the
  // first server.
  EXPECT_EQ(engine.Server(), &server);
}

TEST_F(ServerLifecycle, EngineDestroyedFirstLeavesTheServerClosed) {
  auto e = std::make_unique<kvtest::FakeEngine>();
  TKavlon s(nullptr);
  s.SetEngine(e.get());
  s.Open();
  // The engine dies while the server is listening. The server has to drop its pointer and its
  // state at this moment, or its own destructor would later reach a dead engine.
  e.reset();
  EXPECT_EQ(s.Engine(), nullptr);
  EXPECT_EQ(s.State(), ssClosed);
}

TEST_F(ServerLifecycle, ExpectedMaxUsersSetsDummySize) {
  // Zero is raised to 1, the lowest size; 12 is taken as it is.
  server.SetExpectedMaxUsers(0);
  EXPECT_EQ(server.DummySize(), 1u);
  server.SetExpectedMaxUsers(12);
  EXPECT_EQ(server.DummySize(), 12u);
}

class ServerReceive : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.RequestKinds = &kinds;
    server.Open();
  }
  kvtest::FakeKinds kinds;
};

// A message that can't be decoded yields no request ID, so the error reply carries ID 0. A
// connection that has not logged in is also closed after the reply.
TEST_F(ServerReceive, CorruptMessageFrameIsAnswered99102AndDropped) {
  auto user = engine.Accept();
  std::string payload(4, '\0');
  payload += "\x05\x00\x00\x00garbage";
  engine.Feed(user.get(), Frame(payload));
  auto replies = Lists(engine.Out(user.get()));
  ASSERT_EQ(replies.size(), 1u);
  // The defaults passed to these reads differ from the expected values, so a missing item fails
  // the test instead of passing as a match.
  EXPECT_EQ(replies[0]->ReadInteger("ID", -1), 0);
  EXPECT_FALSE(replies[0]->ReadBoolean("RESULT", true));
  EXPECT_EQ(replies[0]->ReadInteger("ERRCODE", 0), 99102);
  EXPECT_EQ(replies[0]->ReadString("MSG", ""), "Invalid packet received");
  EXPECT_TRUE(engine.Closed(user.get()));
}

// The same kind of error is answered here too, but a login changes the outcome: one bad frame does
// not cost the user its connection.
TEST_F(ServerReceive, CorruptFrameFromLoggedInUserKeepsTheConnection) {
  auto user = LoggedIn();
  engine.Feed(user.get(), Frame(std::string(4, '\0') + "xx"));
  ASSERT_EQ(Lists(engine.Out(user.get())).size(), 1u);
  EXPECT_FALSE(engine.Closed(user.get()));
}

std::string Ping() {
  std::string p;
  // The payload is a kind word 13, a text length 6 and the six characters of ^PING^, so 14 bytes
  // before framing. The words are copied in host order, which matches the wire on a little-endian
  // machine.
  int32_t words[2] = {13, 6};
  p.append(reinterpret_cast<const char*>(words), 8);
  return Frame(p + "^PING^");
}

TEST_F(ServerReceive, PingBeforeLoginIsDroppedUnanswered) {
  auto user = engine.Accept();
  engine.Feed(user.get(), Ping());
  EXPECT_EQ(engine.Out(user.get()), "");
  EXPECT_TRUE(engine.Closed(user.get()));
}

TEST_F(ServerReceive, PingAfterLoginGetsPongWithVersion) {
  // The version is the last word of the pong, written low byte first: 0x01020304 goes out as 04 03
  // 02 01.
  server.OnGetVersionInfo = [](TObject*, TkvUser*, int32_t& v) { v = 0x01020304; };
  auto user = LoggedIn();
  engine.Feed(user.get(), Ping());
  const std::string out = engine.Out(user.get());
  // 22 bytes are 4 for the frame length, 4 for the kind, 4 for the text length, 6 for ^PONG^ and 4
  // for the version. The leading 0x16 is 22, so the frame length counts itself.
  ASSERT_EQ(out.size(), 22u);
  EXPECT_EQ(kvtest::ToHex(out.data(), out.size()),
            kvtest::ToHex(kvtest::Hex("16 00 00 00 0D 00 00 00 06 00 00 00 5E 50 4F 4E 47 5E 04 03 02 01")));
  EXPECT_FALSE(engine.Closed(user.get()));
}

TEST_F(ServerReceive, ShortOrOddPingTextsAreIgnored) {
  auto user = LoggedIn();
  int32_t words[2] = {13, 5};
  std::string five(reinterpret_cast<const char*>(words), 8);
  // The x characters stand where Ping() has its text length, so that word reads as a huge number
  // with just five bytes behind it. The next frame has a correct length of 5 but lacks the closing
  // caret.
  engine.Feed(user.get(), Frame(std::string(reinterpret_cast<const char*>(words), 4) + std::string(9, 'x')));
  engine.Feed(user.get(), Frame(five + "^PING"));
  EXPECT_EQ(engine.Out(user.get()), "");
  EXPECT_FALSE(engine.Closed(user.get()));
}

TEST_F(ServerReceive, LoginGateBeforeLogin) {
  for (const char* type : {"USERLIST", "SVRTIME", "FOO", ""}) {
    // A new connection for each type, because the gate closes the one it refuses. An unknown type,
    // an empty one and a real command are treated alike: no reply, then the close.
    auto user = engine.Accept();
    engine.Feed(user.get(), Request(type));
    EXPECT_EQ(engine.Out(user.get()), "") << type;
    EXPECT_TRUE(engine.Closed(user.get())) << type;
  }
  auto noType = engine.Accept();
  engine.Feed(noType.get(), Request(nullptr));
  EXPECT_TRUE(engine.Closed(noType.get()));
  // Nothing refused at the gate may reach the handler, not even a type the server knows.
  EXPECT_TRUE(kinds.Seen.empty());
}

// SHAKHAND is the exception among the refused types: without soAllowShakeHand it is ignored, but
// the connection stays open. With the option it reaches the handler before any login.
TEST_F(ServerReceive, ShakeHandBeforeLogin) {
  auto user = engine.Accept();
  engine.Feed(user.get(), Request("SHAKHAND"));
  EXPECT_TRUE(kinds.Seen.empty());  // not served without the option
  EXPECT_EQ(engine.Out(user.get()), "");
  EXPECT_FALSE(engine.Closed(user.get()));

  // Options can't be changed on an active server, hence the close and reopen around SetOptions.
  server.Close();
  server.SetOptions({soAllowShakeHand});
  server.Open();
  auto other = engine.Accept();
  engine.Feed(other.get(), Request("SHAKHAND"));
  ASSERT_EQ(kinds.Seen.size(), 1u);
  EXPECT_EQ(kinds.Seen[0], rkShakeHand);
  EXPECT_FALSE(engine.Closed(other.get()));
}

TEST_F(ServerReceive, LowerCaseLoginIsDispatchedAsLogin) {
  auto user = engine.Accept();
  engine.Feed(user.get(), Request("login"));
  ASSERT_EQ(kinds.Seen.size(), 1u);
  EXPECT_EQ(kinds.Seen[0], rkLogin);
  EXPECT_TRUE(user->Loggedin());
  EXPECT_FALSE(engine.Closed(user.get()));
  // The count comes from FakeKinds, which sets the login flag and calls AddUser itself. The
  // dispatch alone lists nobody.
  EXPECT_EQ(server.UserCount(), 1);
  auto replies = Lists(engine.Out(user.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->ReadInteger("ID", 0), 7);
}

// After login an unknown type gets error 99105 instead of a close. The text ends with the type as
// received, so a missing TYPE and an empty one both end in a bare hyphen.
TEST_F(ServerReceive, LoggedInUserDispatch) {
  auto user = LoggedIn();
  struct Case {
    const char* type;  // nullptr: no TYPE item
    const char* msg;   // expected 99105 text, nullptr: no reply
  } cases[] = {
      {"FOO", "Internal Error: Invalid command error-FOO"},
      {nullptr, "Internal Error: Invalid command error-"},
      {"", "Internal Error: Invalid command error-"},
      {"SHAKHAND", nullptr},
      {"SeRvIcE", nullptr},
  };
  for (const Case& c : cases) {
    engine.ClearOut(user.get());
    engine.Feed(user.get(), Request(c.type, 42));
    auto replies = Lists(engine.Out(user.get()));
    // These types are accepted without a reply. The mixed case of SeRvIcE matters: if the match
    // depended on case, it would be answered like FOO.
    if (!c.msg) {
      EXPECT_TRUE(replies.empty()) << (c.type ? c.type : "(none)");
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->ReadInteger("ID", 0), 42);
    EXPECT_EQ(replies[0]->ReadInteger("ERRCODE", 0), 99105);
    EXPECT_EQ(replies[0]->ReadString("MSG", "?"), c.msg);
  }
  EXPECT_FALSE(engine.Closed(user.get()));
  EXPECT_TRUE(kinds.Seen.empty());
}

TEST_F(ServerReceive, BuiltInKindWithoutHandlerIsUnserved) {
  // Without a handler, a known type gets the same answer as an unknown one. The text repeats the
  // client's own spelling, here in lower case.
  server.RequestKinds = nullptr;
  auto user = LoggedIn();
  engine.Feed(user.get(), Request("svrtime"));
  auto replies = Lists(engine.Out(user.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->ReadString("MSG", ""), "Internal Error: Invalid command error-svrtime");
}

// Logout and disconnect events are tied to the login, but finalization is not: the guest is
// finalized with no event fired.
TEST_F(ServerReceive, CloseEventsOnlyForLoggedInUsers) {
  std::vector<TObject*> logout, disconnect;
  server.OnUserLogout = [&](TObject*, TObject* u) { logout.push_back(u); };
  server.OnDisconnect = [&](TObject*, TObject* u) { disconnect.push_back(u); };
  auto guest = engine.Accept();
  guest->Disconnect();
  EXPECT_TRUE(logout.empty());
  EXPECT_TRUE(disconnect.empty());
  EXPECT_TRUE(guest->Finalized());

  auto user = LoggedIn();
  user->Disconnect();
  // Comparing with a one-element vector checks both the user passed and that the event fired
  // exactly once.
  EXPECT_EQ(logout, std::vector<TObject*>{user.get()});
  EXPECT_EQ(disconnect, std::vector<TObject*>{user.get()});
  EXPECT_EQ(server.UserCount(), 0);
  // The server belongs to the fixture and outlives the vectors the handlers write to, so it is
  // closed while they still exist.
  server.Close();
}

TEST_F(ServerReceive, ListedUserThatLostItsLoginIsStillUnlisted) {
  auto user = LoggedIn();
  ASSERT_EQ(server.UserCount(), 1);
  // Being listed and being logged in are separate states. If the clean-up went by the login flag
  // alone, this user would stay in the list after its disconnect and FindUser could still return
  // it.
  user->Options()->Exclude(nusLoggedIn);
  std::weak_ptr<TkvUser> weak = user;
  user->Disconnect();
  EXPECT_EQ(server.UserCount(), 0);
  EXPECT_FALSE(user->Listed());
  EXPECT_EQ(server.FindUser("alice", nullptr), nullptr);
}

TEST_F(ServerReceive, CustomStreamRoundTripThroughTheHook) {
  // The hook turns every byte over in both directions.
  server.OnStream = [](TObject*, TkvUser*, bool, TStream* src, TStream*& dest) {
    auto* m = new TMemoryStream;
    src->SetPosition(0);
    m->CopyFrom(*src, 0);
    auto* p = static_cast<uint8_t*>(m->Memory());
    // XOR with 0xFF undoes itself, so one hook serves both directions and can ignore its bool
    // argument: 'h' is 0x68, goes out as 0x97 and comes back as 0x68.
    for (int64_t i = 0; i < m->Size(); ++i) p[i] ^= 0xFF;
    dest = m;
  };
  std::string received;
  server.OnReceiveCustomStream = [&](TObject*, TkvUser*, TStream* s) {
    // The string must have its full size before ReadBuffer writes into it. The result "hello" also
    // shows that the kind word is removed before the handler gets the stream.
    received.resize(static_cast<size_t>(s->Size()));
    s->ReadBuffer(received.data(), s->Size());
  };
  auto user = LoggedIn();
  TMemoryStream body;
  body.WriteBuffer("hello", 5);
  server.SendCustomStream(user.get(), &body);
  const std::string out = engine.Out(user.get());
  auto payloads = Payloads(out);
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_EQ(payloads[0].size(), 9u);  // kind word and body, transformed as one
  // What the server sent, fed back, arrives as the same custom stream.
  engine.Feed(user.get(), out);
  EXPECT_EQ(received, "hello");
  server.Close();
}

TEST_F(ServerReceive, CustomStreamWithoutHookHasTheEightByteHead) {
  auto user = LoggedIn();
  TMemoryStream body;
  body.WriteBuffer("abc", 3);
  server.SendCustomStream(user.get(), &body);
  const std::string out = engine.Out(user.get());
  // The first word is 0x0B, 11, and counts the whole frame: two words of 4 bytes and the 3 bytes
  // of "abc".
  EXPECT_EQ(kvtest::ToHex(out.data(), out.size()), kvtest::ToHex(kvtest::Hex("0B 00 00 00 03 00 00 00 61 62 63")));
}

// An open server with no request handler. Its users are listed through the fixture's LoggedIn()
// or, in the raw login case, by the server itself.
class ServerUsers : public kvtest::ServerTest {
protected:
  void SetUp() override { server.Open(); }
};

TEST_F(ServerUsers, FindUserTakesTheFirstMatch) {
  auto a = LoggedIn("ann");
  auto b = LoggedIn("bob");
  auto b2 = LoggedIn("bob");
  EXPECT_EQ(server.FindUser("bob", nullptr), b);
  EXPECT_EQ(server.FindUser("BOB", nullptr), nullptr);  // exact comparison
  // The second argument is a user to pass over, so the search goes on to the next entry with that
  // name.
  EXPECT_EQ(server.FindUser("bob", b.get()), b2);
  // Hiding the first bob hides the second too: the search stops at the first name match and then
  // gives nothing.
  b->Options()->Include(nusListOff);
  EXPECT_EQ(server.FindUser("bob", nullptr), nullptr);  // later entries are not examined
  server.OnFindUser = [&](TObject*, TkvUser*, const std::string&, std::shared_ptr<TkvUser>& u) {
    u = a;
    // The user set by the handler is taken although the handler returns false.
    return false;
  };
  EXPECT_EQ(server.FindUser("bob", nullptr), a);
  // The handler refers to a local of this test, while the server lives on in the fixture.
  server.OnFindUser = nullptr;
}

TEST_F(ServerUsers, ListEventsAndUserList) {
  std::vector<int32_t> counts;
  // Included users are recorded as positive counts and excluded ones as negative, so one vector
  // shows the order as well as the numbers.
  server.OnIncludeUserList = [&](TObject*, TkvUser*, int32_t n) { counts.push_back(n); };
  server.OnExcludeUserList = [&](TObject*, TkvUser*, int32_t n) { counts.push_back(-n); };
  auto a = LoggedIn("ann");
  a->UserInfo().Group = "ops";
  auto b = LoggedIn("bob");
  server.AddUser(b.get());  // listed once
  TStringList names;
  server.GetUserList(names, true, true);
  ASSERT_EQ(names.Count(), 2);
  // The group was set after ann was listed, so the entry is built when the list is asked for, not
  // when the user is added.
  EXPECT_EQ(names[0], "ann:ops@127.0.0.1");
  b->Disconnect();
  // Listing ann gives 1 and bob 2, the repeated AddUser adds nothing, and bob's leaving gives -1:
  // the event carries the number of users that remain.
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, -1}));
  server.Close();  // the events use this test's locals
}

TEST_F(ServerUsers, GlobalVariablesWithAndWithoutEvents) {
  Variant v;
  EXPECT_FALSE(server.GetGlobalVar(nullptr, "x", v));
  // The result still says that the name is unknown, but v is filled with the default.
  EXPECT_FALSE(server.GetGlobalVarDef(nullptr, "x", v, Variant(5)));
  EXPECT_EQ(v.AsInteger(), 5);
  server.SetGlobalVar(nullptr, "x", Variant(1));
  server.SetGlobalVar(nullptr, "X", Variant(2));  // same name, replaced
  ASSERT_TRUE(server.GetGlobalVar(nullptr, "x", v));
  EXPECT_EQ(v.AsInteger(), 2);

  TMemoryStream saved;
  server.SaveGlobalVarToStream(saved);
  server.ClearGlobalVar();
  EXPECT_FALSE(server.GetGlobalVar(nullptr, "x", v));
  // Saving leaves the position at the end, so without the rewind there would be nothing to load.
  saved.SetPosition(0);
  server.LoadGlobalVarFromStream(saved);
  EXPECT_TRUE(server.GetGlobalVar(nullptr, "x", v));

  server.OnGlobalVarSet = [](TObject*, TkvUser*, const std::string& n, const Variant&, bool& done) {
    // Setting done tells the server that the handler took the value, so it is not put in the store
    // and the later read finds nothing.
    done = n == "handled";
  };
  server.OnGlobalVarGet = [](TObject*, TkvUser*, const std::string& n, Variant& val, bool& exist, bool& done) {
    // Returning with done untouched passes the question on to the store, as the read of x below
    // shows.
    if (n != "virtual") return;
    val = Variant(99);
    exist = true;
    done = true;
  };
  server.SetGlobalVar(nullptr, "handled", Variant(1));
  EXPECT_FALSE(server.GetGlobalVar(nullptr, "handled", v));
  ASSERT_TRUE(server.GetGlobalVar(nullptr, "virtual", v));
  EXPECT_EQ(v.AsInteger(), 99);
  EXPECT_TRUE(server.GetGlobalVar(nullptr, "x", v));  // not done by the event: the store answers
}

TEST_F(ServerUsers, SessionIdsCountFromOne) {
  EXPECT_EQ(server.GetNextSessionID(), 1u);
  EXPECT_EQ(server.GetNextSessionID(), 2u);
}

TEST_F(ServerUsers, UserIdsNeverRepeat) {
  auto a = engine.Accept();
  auto b = engine.Accept();
  // A user made without a server or engine draws from the same number sequence. The test checks
  // order rather than exact values, since users made earlier in the process may have taken
  // numbers.
  TkvUser plain;
  EXPECT_GE(a->Id(), 1u);
  EXPECT_GT(b->Id(), a->Id());
  EXPECT_GT(plain.Id(), b->Id());
}

TEST_F(ServerUsers, SubLinkThatWentFirstIsSkipped) {
  auto main = LoggedIn("main");
  auto gone = engine.Accept();
  auto live = engine.Accept();
  gone->ResetSubLink(main.get(), true, true);
  live->ResetSubLink(main.get(), true, true);
  EXPECT_TRUE(gone->SubLink());
  EXPECT_EQ(live->MainLink(), main.get());
  // The link goes without detaching itself from its main link.
  std::weak_ptr<TkvUser> weak = gone;
  // The engine's connection and the local pointer both own the user. Both must let go before it is
  // really destroyed, which the expired weak pointer confirms.
  engine.Conn(gone.get())->user.reset();
  gone.reset();
  ASSERT_TRUE(weak.expired());
  // The main link must pass over the dead entry and still close the live one, without closing
  // itself.
  main->DisconnectSubLink();
  EXPECT_TRUE(engine.Closed(live.get()));
  EXPECT_FALSE(engine.Closed(main.get()));
}

TEST_F(ServerUsers, RefusedAcceptDisconnects) {
  server.OnAccept = [](TkvUser*, bool& accept) { accept = false; };
  auto user = engine.Accept();
  EXPECT_TRUE(engine.Closed(user.get()));
}

TEST_F(ServerUsers, ReadOnlyUserIsRefusedInCp949) {
  auto user = LoggedIn();
  EXPECT_FALSE(user->CheckReadOnly());
  user->UserInfo().ReadOnly = true;
  // CheckReadOnly returns true when the user is refused, and sends the error reply itself. The
  // earlier false result sent nothing, so exactly one reply is expected.
  EXPECT_TRUE(user->CheckReadOnly());
  auto replies = Lists(engine.Out(user.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->ReadInteger("ERRCODE", 0), 99104);
  // The reply text is in code page 949, so the expected UTF-16 literal is converted before the
  // byte comparison.
  EXPECT_EQ(replies[0]->ReadString("MSG", ""), WideToAnsi(u"테이블을 수정할 권한이 없습니다.", "CP949"));
}

TEST_F(ServerUsers, LocksOfAFinishedUserAreReleasedUnderItsId) {
  struct Locks : TKvLockBase {
    using TKvLockBase::TKvLockBase;
    std::vector<std::pair<std::string, bool>> released;
    bool Lock(const std::string&, const std::string&, int32_t) override { return true; }
    bool Unlock(const std::string&, const std::string&) override { return true; }
    bool CheckLockOwner(const std::string&, const std::string&) override { return false; }
    void ForceUnlock(const std::string&) override {}
    bool IsLock(const std::string&) override { return false; }
    void UnlockOwner(const std::string& o, bool all) override { released.emplace_back(o, all); }
  } locks(nullptr);
  server.LockProp()->SetLocker(&locks);
  auto user = LoggedIn();
  user->Disconnect();
  ASSERT_EQ(locks.released.size(), 1u);
  // With no LockID set, the owner name is the user's Id in decimal. The local shared pointer keeps
  // the user readable after its disconnect.
  EXPECT_EQ(locks.released[0].first, std::to_string(user->Id()));
  EXPECT_TRUE(locks.released[0].second);

  // A user finished after the server closed still releases its locks.
  auto late = LoggedIn("late");
  late->LockID = "L1";
  // The user is taken off the list before the close, so that it can be finished by hand
  // afterwards. Its LockID then replaces the Id as the owner name.
  server.DeleteUSer(late.get());
  server.Close();
  server.FinalizeUser(late.get());
  ASSERT_EQ(locks.released.size(), 2u);
  EXPECT_EQ(locks.released[1].first, "L1");
  // The locker is a local of this test, so it is detached before the fixture's server can outlive
  // it.
  server.LockProp()->SetLocker(nullptr);
}

TEST_F(ServerUsers, RawLoginIsRefusedWithoutHandlerUnlessOpen) {
  server.Close();
  server.UnBoundOptions()->SetEnabled(true);
  server.Open();
  // In this mode the login is decided during Accept, without any request. With no handler to
  // approve it, the connection is closed; with OpenLogin it is logged in and listed at once.
  auto refused = engine.Accept();
  EXPECT_TRUE(engine.Closed(refused.get()));
  EXPECT_FALSE(refused->Loggedin());

  server.Close();
  server.ConnectProp()->SetOpenLogin(true);
  server.Open();
  auto open = engine.Accept();
  EXPECT_TRUE(open->Loggedin());
  EXPECT_EQ(server.UserCount(), 1);
}

// Builds its own server instead of using ServerTest, whose constructor clears the options and with
// them soSyncLogin. The fixture supplies a main loop on another thread.
class SyncLogin : public kvtest::MainLoopTest {};

TEST_F(SyncLogin, ParsingBeforeLoginRunsOnTheMainLoop) {
  struct Kinds : kvtest::FakeKinds {
    // Filled first on the loop's thread and then on the test's. This counts on the first Feed
    // returning after the loop has run the request: the second must find the user logged in.
    std::vector<std::thread::id> where;
    void Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) override {
      where.push_back(std::this_thread::get_id());
      FakeKinds::Execute(aUser, aKind, aList);
    }
  } kinds;
  kvtest::FakeEngine engine;
  TKavlon server(nullptr);
  ASSERT_TRUE(server.HasOption(soSyncLogin));
  server.SetEngine(&engine);
  server.RequestKinds = &kinds;
  server.Open();
  auto user = engine.Accept();
  engine.Feed(user.get(), Request("LOGIN"));
  engine.Feed(user.get(), Request("SVRTIME"));  // logged in now: parsed here
  ASSERT_EQ(kinds.where.size(), 2u);
  // The base Execute sets the login flag during LOGIN, and that moves the parsing of the next
  // request from the main loop to the thread that calls Feed.
  EXPECT_EQ(kinds.where[0], loop_.ThreadId());
  EXPECT_EQ(kinds.where[1], std::this_thread::get_id());
  EXPECT_TRUE(user->Loggedin());
  server.Close();
}

}  // namespace
}  // namespace kv
