// Large replies in pieces over loopback TCP, under each thread model: the
// pieces of one frame never mix with another frame's bytes on a connection,
// two users' large replies go out at the same time whole, and a user whose
// large reply the client does not read yet holds up nobody else.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Variant.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::LoopbackServer;
using kvtest::RequestFrame;
using kvtest::ServerConfig;
using kvtest::WireClient;

namespace {

// Many pieces per reply.
constexpr int32_t kPiece = 1000;

std::string Text(char aLetter, size_t aSize) {
  std::string s(aSize, aLetter);
  // Positions show in the bytes, so a piece out of place changes the text.
  for (size_t i = 0; i < aSize; i += 97) s[i] = static_cast<char>('0' + (i / 97) % 10);
  return s;
}

std::string EchoFrame(int32_t aId, const std::string& aData) {
  return RequestFrame("CLIENTMSG", aId, [&](TmList& l) {
    l.WriteString("COMMAND", "ECHO");
    l.WriteArray("DATA", Variant(aData));
  });
}

// The echo of aData with ID aId, read as the next frame.
void ExpectEcho(WireClient& aClient, int32_t aId, const std::string& aData) {
  auto r = aClient.ReadList(60s);
  ASSERT_TRUE(r) << "no reply " << aId;
  EXPECT_EQ(r->ReadInteger("ID", -1), aId);
  EXPECT_TRUE(r->ReadBoolean("MSGRLT", false));
  const std::string back = r->ReadArray("DATA", Variant::Null()).AsString();
  EXPECT_EQ(back.size(), aData.size());
  EXPECT_TRUE(back == aData) << "reply " << aId << " came back changed";
}

class SendPacingTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<ServerConfig> {
protected:
  void SetUp() override {
    kvtest::MainLoopTest::SetUp();
    s = std::make_unique<LoopbackServer>(GetParam());
    s->server->PacketOptions()->SetUseSegmentPacket(true);
    s->server->PacketOptions()->SetSegmentPacketSize(kPiece);
    s->Open();
  }
  void TearDown() override {
    s.reset();
    kvtest::MainLoopTest::TearDown();
  }
  void LogIn(WireClient& aClient, const std::string& aName) {
    auto r = aClient.Login(aName, s->passwords[aName]);
    ASSERT_TRUE(r && r->ReadBoolean("RESULT", false)) << aName;
  }
  std::unique_ptr<LoopbackServer> s;
};

INSTANTIATE_TEST_SUITE_P(Models, SendPacingTest,
                         ::testing::Values(ServerConfig{tmSingleThread, true}, ServerConfig{tmThreadPooling, false},
                                           ServerConfig{tmSemiPooling, true}, ServerConfig{tmSingleSession, true}),
                         kvtest::ServerConfigName);

}  // namespace

// Two users ask for large replies at the same time, each two of them back to
// back on its connection: every frame arrives whole and in order.
TEST_P(SendPacingTest, LargeRepliesOfTwoUsersStayWholeAndInOrder) {
  WireClient alice(s->Port()), bob(s->Port());
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  const std::vector<std::string> aliceData{Text('a', 300000), Text('b', 200001)};
  const std::vector<std::string> bobData{Text('c', 250003), Text('d', 310000)};
  ASSERT_TRUE(alice.Send(EchoFrame(10, aliceData[0]) + EchoFrame(11, aliceData[1])));
  ASSERT_TRUE(bob.Send(EchoFrame(20, bobData[0]) + EchoFrame(21, bobData[1])));
  std::thread other([&] {
    ExpectEcho(bob, 20, bobData[0]);
    ExpectEcho(bob, 21, bobData[1]);
  });
  ExpectEcho(alice, 10, aliceData[0]);
  ExpectEcho(alice, 11, aliceData[1]);
  other.join();
}

// A large reply that its client does not read yet: another user's small
// request is answered meanwhile, then the large reply comes whole, followed
// by the answer to a small request of the same user.
TEST_P(SendPacingTest, UnreadLargeReplyHoldsUpNobodyElse) {
  WireClient alice(s->Port(), 4096), bob(s->Port());
  LogIn(alice, "alice");
  LogIn(bob, "bob");
  const std::string big = Text('z', 2000000);
  ASSERT_TRUE(alice.Send(EchoFrame(30, big) + RequestFrame("SVRTIME", 31)));
  // Under the pooled models alice's reply waits on her socket in a worker of
  // its own; the other models send on their one worker or the main loop, and
  // must not be held there by her reply either.
  for (int32_t id = 40; id < 43; ++id) {
    ASSERT_TRUE(bob.Send(RequestFrame("SVRTIME", id)));
    auto r = bob.ReadList(20s);
    ASSERT_TRUE(r) << "bob waited for alice's reply";
    EXPECT_EQ(r->ReadInteger("ID", -1), id);
    EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  }
  ExpectEcho(alice, 30, big);
  auto r = alice.ReadList(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReadInteger("ID", -1), 31);
}
