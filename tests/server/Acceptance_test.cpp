// The server as a client program meets it: over loopback TCP, under each
// thread model with the login on the main loop or not, the built-in kinds a
// session uses and the refusals a client can run into, each with its code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Variant.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::LoopbackServer;
using kvtest::ServerConfig;
using kvtest::WireClient;

namespace {

// "최대사용자한도가 초과되었습니다." in CP949.
const std::string kMaxUsersText =
    "\xC3\xD6\xB4\xEB\xBB\xE7\xBF\xEB\xC0\xDA\xC7\xD1\xB5\xB5\xB0\xA1\x20\xC3\xCA\xB0\xFA\xB5\xC7\xBE\xFA\xBD\xC0"
    "\xB4\xCF\xB4\xD9\x2E";
const std::string kLoginRefused = "Can not connect to server. Check username and password";

void ExpectOk(const std::unique_ptr<TmList>& aReply, int32_t aId) {
  ASSERT_TRUE(aReply) << "no reply to request " << aId;
  EXPECT_EQ(aReply->ReadInteger("ID", -1), aId);
  EXPECT_TRUE(aReply->ReadBoolean("RESULT", false)) << aReply->ReadString("MSG", "");
}

void ExpectRefusal(const std::unique_ptr<TmList>& aReply, int32_t aCode, const std::string& aMsg) {
  ASSERT_TRUE(aReply) << "no reply";
  EXPECT_FALSE(aReply->ReadBoolean("RESULT", true));
  EXPECT_EQ(aReply->ReadInteger("ERRCODE", 12345), aCode);
  EXPECT_EQ(aReply->ReadString("MSG", "(none)"), aMsg);
}

class AcceptanceTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<ServerConfig> {};

INSTANTIATE_TEST_SUITE_P(Models, AcceptanceTest,
                         ::testing::Values(ServerConfig{tmSingleThread, true}, ServerConfig{tmSingleThread, false},
                                           ServerConfig{tmThreadPooling, true}, ServerConfig{tmThreadPooling, false},
                                           ServerConfig{tmSemiPooling, true}, ServerConfig{tmSemiPooling, false},
                                           ServerConfig{tmSingleSession, true}, ServerConfig{tmSingleSession, false}),
                         kvtest::ServerConfigName);

}  // namespace

// A session of two clients: login, server time, a global variable written by
// one and read by the other, a ping, a broadcast, and a named lock taken,
// checked from both sides and released.
TEST_P(AcceptanceTest, SessionOfTwoClients) {
  LoopbackServer s(GetParam());
  s.Open();
  WireClient alice(s.Port()), bob(s.Port());

  auto login = alice.Login("alice", "wonder");
  ASSERT_NO_FATAL_FAILURE(ExpectOk(login, 1));
  EXPECT_EQ(login->ReadString("LOCALADDR", ""), "127.0.0.1");
  EXPECT_NE(login->ReadInteger("HASH", 0), 0);
  ExpectOk(bob.Login("bob", "builder"), 1);
  ASSERT_TRUE(Eventually([&] { return s.server->UserCount() == 2; }));

  // SVRTIME: the server's clock now.
  const TDateTime before = Now();
  auto time = alice.Ask("SVRTIME");
  ASSERT_NO_FATAL_FAILURE(ExpectOk(time, 2));
  const double t = time->ReadDateTime("DATA", TDateTime(0)).Val;
  EXPECT_GE(t, before.Val - 1.0 / 86400);
  EXPECT_LE(t, Now().Val + 1.0 / 86400);

  // GLOBALVAR: written by alice, read by bob; an unknown name is not found.
  ExpectOk(alice.Ask("GLOBALVAR",
                     [](TmList& l) {
                       l.WriteString("FIELD", "Counter");
                       l.WriteBoolean("DATA", false);
                       l.WriteArray("VAR", Variant(int32_t(4711)));
                     }),
           3);
  auto read = bob.Ask("GLOBALVAR", [](TmList& l) {
    l.WriteString("FIELD", "Counter");
    l.WriteBoolean("DATA", true);
  });
  ASSERT_NO_FATAL_FAILURE(ExpectOk(read, 2));
  EXPECT_TRUE(read->ReadBoolean("OK", false));
  EXPECT_EQ(read->ReadArray("VAR", Variant::Null()).AsInteger(), 4711);
  auto unknown = bob.Ask("GLOBALVAR", [](TmList& l) { l.WriteString("FIELD", "Nothing"); });
  ASSERT_NO_FATAL_FAILURE(ExpectOk(unknown, 3));
  EXPECT_FALSE(unknown->ReadBoolean("OK", true));
  EXPECT_TRUE(unknown->ReadArray("VAR", Variant::Null()).IsNull());

  // PING: answered with the text pong.
  ASSERT_TRUE(alice.Send(kvtest::PingFrame()));
  auto pong = alice.ReadPayload();
  ASSERT_TRUE(pong);
  ASSERT_GE(pong->size(), 14u);
  int32_t kind = 0, len = 0;
  std::memcpy(&kind, pong->data(), 4);
  std::memcpy(&len, pong->data() + 4, 4);
  EXPECT_EQ(kind, 13);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(pong->substr(8, 6), "^PONG^");

  // BROADCAST: bob receives alice's message with SENDER from the server,
  // whatever alice wrote there; alice learns it reached one user.
  auto sent = alice.Ask("BROADCAST", [](TmList& l) {
    l.WriteString("SENDER", "mallory");
    l.WriteString("COMMAND", "hello");
    l.WriteArray("DATA", Variant("to everyone"));
  });
  ASSERT_NO_FATAL_FAILURE(ExpectOk(sent, 4));
  EXPECT_EQ(sent->ReadInteger("COUNTER", -1), 1);
  auto got = bob.ReadList();
  ASSERT_TRUE(got) << "bob received no broadcast";
  EXPECT_EQ(got->ReadString("TYPE", ""), "BROADCAST");
  EXPECT_EQ(got->ReadInteger("ID", -1), 0);
  EXPECT_EQ(got->ReadString("SENDER", ""), "alice");
  EXPECT_EQ(got->ReadString("COMMAND", ""), "hello");
  EXPECT_EQ(got->ReadArray("DATA", Variant::Null()).AsString(), "to everyone");

  // LOCK / CHKLOCK / UNLOCK on the memory store.
  auto lockFill = [](TmList& l) { l.WriteString("DATA", "order-17"); };
  ExpectOk(alice.Ask("LOCK", lockFill), 5);
  ExpectOk(alice.Ask("CHKLOCK", lockFill), 6);
  ExpectRefusal(bob.Ask("CHKLOCK", lockFill), 11330, "(none)");
  ExpectRefusal(bob.Ask("LOCK", lockFill), -1, "(none)");
  ExpectRefusal(bob.Ask("UNLOCK", lockFill), -1, "(none)");
  ExpectOk(alice.Ask("CHKLOCK", lockFill), 7);  // bob's unlock left it alone
  ExpectOk(alice.Ask("UNLOCK", lockFill), 8);
  ExpectRefusal(alice.Ask("CHKLOCK", lockFill), 11330, "(none)");
  ExpectOk(bob.Ask("LOCK", lockFill), 7);
  ExpectOk(bob.Ask("CHKLOCK", lockFill), 8);

  // Bob leaves holding the lock: it is released with him, once his
  // connection's end work has run (after he left the user list).
  bob.Close();
  ASSERT_TRUE(Eventually([&] { return s.server->UserCount() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    auto r = alice.Ask("LOCK", lockFill);
    return r && r->ReadBoolean("RESULT", false);
  }));
  alice.Close();
  EXPECT_TRUE(Eventually([&] { return s.AllFinished() && s.engine->ConnectionCount() == 0; }));
}

// Refusals, each with its code: an unknown kind and a malformed payload keep
// a logged-in connection; a payload one byte over MaxPacket drops it (one of
// exactly MaxPacket is served); a wrong password and a full server are
// answered and then dropped.
TEST_P(AcceptanceTest, Refusals) {
  constexpr uint32_t kMaxPacket = 4096;
  LoopbackServer s(GetParam());
  s.server->PacketOptions()->SetMaxPacket(kMaxPacket);
  s.server->ConnectProp()->SetMaxUsers(2);
  s.Open();

  WireClient alice(s.Port());
  ExpectOk(alice.Login("alice", "wonder"), 1);

  ExpectRefusal(alice.Ask("NOSUCHKIND"), 99105, "Internal Error: Invalid command error-NOSUCHKIND");

  // A payload that is no message list: a valid one cut short.
  std::string payload = [] {
    TmList l;
    l.WriteInteger("ID", 3);
    l.WriteString("TYPE", "SVRTIME");
    return l.SaveToString();
  }();
  payload.resize(payload.size() - 3);
  ASSERT_FALSE(TmList().LoadFromString(payload));
  ASSERT_TRUE(alice.Send(kvtest::Frame(payload)));
  ExpectRefusal(alice.ReadList(), 99102, "Invalid packet received");
  ExpectOk(alice.Ask("SVRTIME"), 3);  // the connection goes on

  // A request padded to a payload of exactly MaxPacket bytes is served.
  auto padded = [](int32_t aId, size_t aPad) {
    TmList l;
    l.WriteInteger("ID", aId);
    l.WriteString("TYPE", "SVRTIME");
    l.WriteString("PAD", std::string(aPad, 'p'));
    return l.SaveToString();
  };
  const size_t pad = kMaxPacket - padded(4, 0).size();
  ASSERT_EQ(padded(4, pad).size(), kMaxPacket);
  ASSERT_TRUE(alice.Send(kvtest::Frame(padded(4, pad))));
  ExpectOk(alice.ReadList(), 4);
  // One byte more: no answer, the connection is dropped and the user goes.
  ASSERT_TRUE(alice.Send(kvtest::Frame(padded(5, pad + 1))));
  EXPECT_TRUE(alice.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return s.server->UserCount() == 0; }));

  // A wrong password, and a user the handler does not know.
  for (auto [name, password] : {std::pair{"bob", "wonder"}, std::pair{"eve", ""}}) {
    WireClient client(s.Port());
    ExpectRefusal(client.Login(name, password), 11420, kLoginRefused);
    EXPECT_TRUE(client.WaitClosed()) << name;
  }

  // MaxUsers 2: a third login is refused until one of the two leaves.
  WireClient a(s.Port()), b(s.Port());
  ExpectOk(a.Login("alice", "wonder"), 1);
  ExpectOk(b.Login("bob", "builder"), 1);
  {
    WireClient c(s.Port());
    ExpectRefusal(c.Login("carol", "singer"), 11410, kMaxUsersText);
    EXPECT_TRUE(c.WaitClosed());
  }
  b.Close();
  ASSERT_TRUE(Eventually([&] { return s.server->UserCount() == 1; }));
  WireClient c(s.Port());
  ExpectOk(c.Login("carol", "singer"), 1);
  ExpectOk(a.Ask("SVRTIME"), 2);
  // Without the login on the main loop carol is listed just after her answer.
  EXPECT_TRUE(Eventually([&] { return s.server->UserCount() == 2; }));
}
