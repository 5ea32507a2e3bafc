#pragma once
// A server bound to the fake engine, with helpers for logged-in users.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/LockStore.h"
#include "server/RequestKinds.h"
#include "server/ServerProps.h"
#include "tests/server/FakeEngine.h"

namespace kvtest {

// Serves LOGIN (logs the user in and answers RESULT True) and records every
// kind it is given.
class FakeKinds : public kv::TkvRequestKinds {
public:
  std::vector<kv::TkvRequestKind> Seen;
  void Execute(kv::TkvUser* aUser, kv::TkvRequestKind aKind, kv::TmList*) override {
    Seen.push_back(aKind);
    if (aKind != kv::rkLogin) return;
    aUser->Options()->Include(kv::nusLoggedIn);
    aUser->PrepareResult(aUser->ReplyList(), true);
    aUser->Send(aUser->ReplyList());
    aUser->Server()->AddUser(aUser);
  }
};

// A lock store that records its calls and gives one answer to all.
class FakeLocks : public kv::TKvLockBase {
public:
  using kv::TKvLockBase::TKvLockBase;
  bool Answer = true;
  std::vector<std::string> Calls;
  bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) override {
    Calls.push_back("L " + aName + " " + aOwner + " " + std::to_string(aTimeout));
    return Answer;
  }
  bool Unlock(const std::string& aName, const std::string& aOwner) override {
    Calls.push_back("U " + aName + " " + aOwner);
    return Answer;
  }
  bool CheckLockOwner(const std::string& aName, const std::string& aOwner) override {
    Calls.push_back("C " + aName + " " + aOwner);
    return Answer;
  }
  void ForceUnlock(const std::string&) override {}
  bool IsLock(const std::string&) override { return false; }
  void UnlockOwner(const std::string& aOwner, bool aAll) override { Calls.push_back("O " + aOwner); }
};

using Fill = std::function<void(kv::TmList&)>;

// The replies to one request of aUser: ID 9, TYPE aType, then aFill's items.
inline std::vector<std::unique_ptr<kv::TmList>> AskUser(FakeEngine& aEngine, kv::TkvUser* aUser, const char* aType,
                                                        const Fill& aFill = {}) {
  aEngine.ClearOut(aUser);
  kv::TmList list;
  list.WriteInteger("ID", 9);
  list.WriteString("TYPE", aType);
  if (aFill) aFill(list);
  aEngine.Feed(aUser, Frame(list.SaveToString()));
  return Lists(aEngine.Out(aUser));
}

// The one reply to a request (an empty list, and a failure, when there is none or more).
inline std::unique_ptr<kv::TmList> OneReply(FakeEngine& aEngine, kv::TkvUser* aUser, const char* aType,
                                            const Fill& aFill = {}) {
  auto r = AskUser(aEngine, aUser, aType, aFill);
  EXPECT_EQ(r.size(), 1u) << aType;
  return r.empty() ? std::make_unique<kv::TmList>() : std::move(r[0]);
}

// A new connection that logs in as aName through the server's own LOGIN.
inline std::shared_ptr<kv::TkvUser> LoginUser(FakeEngine& aEngine, const std::string& aName) {
  auto user = aEngine.Accept();
  auto r = OneReply(aEngine, user.get(), "LOGIN", [&](kv::TmList& l) { l.WriteString("USERNAME", aName); });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false)) << r->ReadString("MSG", "");
  return user;
}

class ServerTest : public ::testing::Test {
protected:
  ServerTest() {
    kv::TKavlonBase::ResetDummyCounter();
    server.SetEngine(&engine);
    server.SetOptions({});  // parse before login on the calling thread
    server.Clock = [this] { return kv::TDateTime(clock); };
  }
  // A connection whose user is logged in and listed under aName.
  std::shared_ptr<kv::TkvUser> LoggedIn(const std::string& aName = "alice") {
    auto user = engine.Accept();
    user->UserInfo().UserName = aName;
    user->Options()->Include(kv::nusLoggedIn);
    server.AddUser(user.get());
    return user;
  }
  void Advance(double aSeconds) { clock += aSeconds / 86400.0; }

  double clock = 45000.0;
  FakeEngine engine;  // declared first: outlives the server
  kv::TKavlon server{nullptr};
};

}  // namespace kvtest
