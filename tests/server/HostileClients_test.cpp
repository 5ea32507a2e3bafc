// Clients that try to hold or overload the server: connections that never
// log in are dropped at the login deadline, and a small frame may not inflate
// to more than the server's bounds allow.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/ZLib.h"
#include "server/DataProvider.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/InflatingFrames.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::LoopbackServer;
using kvtest::ServerConfig;
using kvtest::WireClient;

namespace {

class HostileClients : public kvtest::MainLoopTest, public ::testing::WithParamInterface<ServerConfig> {};

INSTANTIATE_TEST_SUITE_P(Models, HostileClients,
                         ::testing::Values(ServerConfig{tmSingleThread, true}, ServerConfig{tmThreadPooling, false}),
                         kvtest::ServerConfigName);

}  // namespace

// Connections that stay silent, send half a login or only shake hands are
// dropped once the login deadline passed; a logged-in one stays.
TEST_P(HostileClients, LoginDeadlineDropsConnectionsThatNeverLogIn) {
  LoopbackServer s(GetParam());
  s.server->SetOptions(s.server->Options() + soAllowShakeHand);
  s.server->ConnectProp()->SetLoginTimeout(1);
  s.Open();
  WireClient member(s.Port());
  auto login = member.Login("alice", "wonder");
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));

  WireClient silent(s.Port());
  WireClient slow(s.Port());
  const std::string frame = kvtest::RequestFrame("LOGIN", 1, [](TmList& l) { l.WriteString("USERNAME", "bob"); });
  ASSERT_TRUE(slow.Send(frame.substr(0, frame.size() / 2)));
  WireClient handshake(s.Port());
  ASSERT_TRUE(handshake.Send(kvtest::RequestFrame("SHAKHAND", 1)));

  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(handshake.WaitClosed());
  // Its deadline passed before theirs: a logged-in connection is kept.
  auto time = member.Ask("SVRTIME");
  ASSERT_TRUE(time);
  EXPECT_TRUE(time->ReadBoolean("RESULT", false));
}

// A raw-stream connection that logs in on its first packet and sends none is
// dropped as well; with no deadline it stays.
TEST_P(HostileClients, LoginDeadlineCoversRawStreams) {
  for (uint32_t timeout : {1u, 0u}) {
    SCOPED_TRACE("LoginTimeout " + std::to_string(timeout));
    LoopbackServer s(GetParam());
    s.server->UnBoundOptions()->SetEnabled(true);
    s.server->UnBoundOptions()->SetLoginOnAccept(false);
    s.server->ConnectProp()->SetLoginTimeout(timeout);
    s.Open();
    kvtest::RawClient raw(s.Port());
    if (timeout != 0) {
      EXPECT_TRUE(raw.WaitClosed());
    } else {
      EXPECT_FALSE(raw.WaitClosed(1500ms));
    }
  }
}

// The bound of one frame: a setting before the login, 16 times MaxPacket (or
// a setting) after it, never above the process's MaxInflateSize.
TEST(InflateLimit, FollowsTheSettingsAndTheProcessBound) {
  TKavlon server(nullptr);
  TKvPacketOptions* p = server.PacketOptions();
  EXPECT_EQ(p->InflateLimit(false), 65536);
  EXPECT_EQ(p->InflateLimit(true), 16 * int64_t{2400000});
  p->SetMaxPacket(100000000);
  EXPECT_EQ(p->InflateLimit(true), MaxInflateSize);
  p->SetMaxInflate(5000);
  p->SetMaxLoginInflate(300);
  EXPECT_EQ(p->InflateLimit(true), 5000);
  EXPECT_EQ(p->InflateLimit(false), 300);
}

namespace {

// A compressed request frame with a text item of aSize bytes that compress
// to almost nothing.
std::string BombFrame(const std::string& aType, int32_t aId, size_t aSize) {
  TmList list;
  list.Compress = true;
  list.WriteInteger("ID", aId);
  list.WriteString("TYPE", aType);
  list.WriteString("USERNAME", "alice");
  list.WriteString("PASSWORD", "wonder");
  list.WriteString("COMMAND", "ECHO");
  list.WriteString("PAD", std::string(aSize, 'x'));
  return kvtest::Frame(list.SaveToString());
}

}  // namespace

// A frame that inflates beyond the bound is refused as an invalid packet,
// before the login and after it; one within the bound is served.
TEST_P(HostileClients, FramesInflateOnlyWithinTheServersBounds) {
  LoopbackServer s(GetParam());
  s.server->PacketOptions()->SetMaxInflate(1 << 20);
  s.Open();
  {
    WireClient c(s.Port());
    ASSERT_TRUE(c.Send(BombFrame("LOGIN", 1, 200000)));
    auto reply = c.ReadList();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ReadBoolean("RESULT", true));
    EXPECT_EQ(reply->ReadInteger("ERRCODE", 0), 99102);
    EXPECT_TRUE(c.WaitClosed());
  }
  WireClient c(s.Port());
  ASSERT_TRUE(c.Send(BombFrame("LOGIN", 1, 30000)));
  auto login = c.ReadList();
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
  ASSERT_TRUE(c.Send(BombFrame("CLIENTMSG", 2, 2 << 20)));
  auto refused = c.ReadList();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ReadInteger("ERRCODE", 0), 99102);
  ASSERT_TRUE(c.Send(BombFrame("CLIENTMSG", 3, 500000)));
  auto served = c.ReadList();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ReadBoolean("RESULT", false)) << served->ReadString("MSG", "");
  EXPECT_EQ(served->ReadInteger("ID", 0), 3);
}

namespace {

// A provider that applies whatever change list reaches it.
class AcceptingProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
  ~AcceptingProvider() override { ClearSessionBuffer(); }
  void DoCreateDatabase(TkvUser* aUser, const std::string&, const std::string&) override {
    aUser->Session = std::make_unique<TObject>();
    aUser->Database = std::make_unique<TObject>();
  }
  bool DoUpdateData(TkvUser*, TObject*, TkvParams*) override { return true; }
  void ExecSQL(TkvUser*, TkvParams*, const std::string&, int32_t& aRows) override { aRows = 0; }
};

// A part of a bulk: the frame of a request list.
std::string PartFrame(const std::string& aType, const std::function<void(TmList&)>& aFill) {
  TmList part;
  part.WriteString("TYPE", aType);
  aFill(part);
  return part.SaveToString();
}

struct NestedCase {
  const char* name;
  const char* type;
  std::function<void(TmList&)> fill;
};

// Every way a list of a request may be loaded from one of its items: the
// change list of POSTCHANGES, a part of a bulk, and a part's change list.
std::vector<NestedCase> NestedCases() {
  const std::string& bomb = kvtest::QuarterGigFrame();
  auto changes = [&bomb](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "ID");
    kvtest::AddFrameItem(l, "DATA", bomb);
  };
  return {
      {"change list", "POSTCHANGES", changes},
      {"bulk part's change list", "APPLYUPDBULK",
       [changes](TmList& l) {
         l.WriteInteger("DSCOUNT", 1);
         kvtest::AddFrameItem(l, "0", PartFrame("POSTCHANGES", changes), rfStream);
       }},
      {"bulk part", "APPLYUPDBULK",
       [&bomb](TmList& l) {
         l.WriteInteger("DSCOUNT", 1);
         kvtest::AddFrameItem(l, "0", bomb, rfStream);
       }},
      {"statement part", "EXECSQLBULK",
       [&bomb](TmList& l) {
         l.WriteInteger("DSCOUNT", 1);
         kvtest::AddFrameItem(l, "0", bomb, rfStream);
       }},
  };
}

}  // namespace

// A small frame whose nested list inflates to 250 MiB is refused like a
// frame that does: as an invalid packet, and without the server holding
// more than a fraction of what the list would inflate to. The connection
// stays usable.
TEST_P(HostileClients, NestedListsInflateOnlyWithinTheServersBounds) {
  LoopbackServer s(GetParam());
  AcceptingProvider provider(nullptr);
  s.server->DBProp()->SetDataprovider(&provider);
  s.server->DBProp()->SetUseDB(true);
  s.Open();
  WireClient c(s.Port());
  auto login = c.Login("alice", "wonder");
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
  const int64_t maxPacket = s.server->PacketOptions()->MaxPacket();
  int32_t id = 10;
  for (const NestedCase& k : NestedCases()) {
    SCOPED_TRACE(k.name);
    const std::string frame = kvtest::RequestFrame(k.type, ++id, k.fill);
    ASSERT_LT(static_cast<int64_t>(frame.size()), maxPacket);
    kvtest::PeakGrowth peak;
    ASSERT_TRUE(c.Send(frame));
    auto reply = c.ReadList(std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ReadInteger("ID", 0), id);
    EXPECT_FALSE(reply->ReadBoolean("RESULT", true));
    EXPECT_EQ(reply->ReadInteger("ERRCODE", 0), 99102);
    EXPECT_EQ(reply->ReadString("MSG", ""), "Invalid packet received");
    EXPECT_LT(peak.Bytes(), 16 * maxPacket);
  }
  auto time = c.Ask("SVRTIME");
  ASSERT_TRUE(time);
  EXPECT_TRUE(time->ReadBoolean("RESULT", false));
  s.server->Close();
  s.server->DBProp()->SetDataprovider(nullptr);
}
