// A flood of wrong passwords does not hold up the other users of a sample
// server: each login's password check runs on its own connection's worker,
// not on the main loop, and the handler there only reads its result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "samples/common/UsersFile.h"
#include "samples/horvane/Horvane.h"
#include "tests/samples/SampleWire.h"
#include "tests/server/SocketClient.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::MainLoopTest;
using kvtest::SampleRequest;

namespace {

// A sample server whose checks of the user "flood" wait at a gate, so that
// the test sees how many run at once and where.
class GatedServer : public horvane::THorvane {
public:
  using THorvane::THorvane;
  ~GatedServer() override { Release(); }

  bool CheckLogin(const std::string& aName, const std::string& aPassword) const override {
    if (aName == "flood") {
      if (Application().IsMainThread()) onMain = true;
      std::unique_lock lock(mx_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [this] { return released_; });
    }
    return THorvane::CheckLogin(aName, aPassword);
  }
  int Waiting() const {
    std::lock_guard lock(mx_);
    return waiting_;
  }
  void Release() {
    std::lock_guard lock(mx_);
    released_ = true;
    cv_.notify_all();
  }
  mutable std::atomic<bool> onMain{false};

private:
  mutable std::mutex mx_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
  bool released_ = false;
};

}  // namespace

TEST_F(MainLoopTest, WrongPasswordFloodLeavesOtherUsersServed) {
  kvtest::TempDir dir;
  horvane::THorvaneOptions options;
  options.Port = 0;
  options.UsersFile = dir.File("horvane.users");
  options.TmpFile = dir.File("horvane.tmp");
  samples::TUsersFile(options.UsersFile).SetPassword("alice", "right");
  GatedServer server(options, nullptr);
  server.Open();

  kvtest::RawClient member(server.Port());
  ASSERT_TRUE(member.Send(SampleRequest("LOGIN", 1, "alice", "right")));
  auto login = member.ReadList();
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));

  constexpr int kFlood = 8;
  std::vector<std::unique_ptr<kvtest::RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<kvtest::RawClient>(server.Port()));
    ASSERT_TRUE(flood.back()->Send(SampleRequest("LOGIN", 1, "flood", "wrong")));
  }
  // Every wrong password is being checked at once, each on its own worker...
  ASSERT_TRUE(kvtest::Eventually([&] { return server.Waiting() == kFlood; }, 20s)) << server.Waiting();
  EXPECT_FALSE(server.onMain.load());
  // ... while the logged-in user's requests are answered.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(member.Send(SampleRequest("SVRTIME", 2 + i)));
    auto reply = member.ReadList();
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_TRUE(reply->ReadBoolean("RESULT", false));
  }
  server.Release();
  for (auto& c : flood) {
    auto refused = c->ReadList();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ReadBoolean("RESULT", true));
    EXPECT_EQ(refused->ReadInteger("ERRCODE", 0), 11420);
    EXPECT_TRUE(c->WaitClosed());
  }
}
