#include "server/UserOptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace kv;

namespace {

// The plain flags must mirror the set after every operation.
void ExpectInStep(TkvServerUserOptions& o, const std::string& where) {
  TkvUserOptions set = o.Options();
  EXPECT_EQ(o.DebugMode(), set.Contains(nusDebugMode)) << where;
  EXPECT_EQ(o.LoggedIn(), set.Contains(nusLoggedIn)) << where;
}

}  // namespace

TEST(UserOptions, NewObjectIsEmpty) {
  TkvServerUserOptions o;
  EXPECT_TRUE(o.Options().empty());
  EXPECT_FALSE(o.DebugMode());
  EXPECT_FALSE(o.LoggedIn());
  EXPECT_EQ(o.TicketHeld(), 0);
  EXPECT_EQ(o.TicketVersion(), 0);
  EXPECT_FALSE(o.Raw());
  EXPECT_FALSE(o.Hold());

  o.SetTicketHeld(1);
  o.SetTicketVersion(7);
  o.SetRaw(true);
  o.SetHold(true);
  EXPECT_EQ(o.TicketHeld(), 1);
  EXPECT_EQ(o.TicketVersion(), 7);
  EXPECT_TRUE(o.Raw());
  EXPECT_TRUE(o.Hold());
  // The plain fields are not options.
  EXPECT_TRUE(o.Options().empty());
}

// One object run through a sequence of operations; each row gives the answer
// (where the operation has one) and the whole set afterwards.
TEST(UserOptions, OperationSequenceKeepsFlagsInStep) {
  struct Step {
    const char* name;
    std::function<int(TkvServerUserOptions&)> op;  // -1: no answer
    int answer;
    TkvUserOptions after;
  };
  auto none = [](auto f) {
    return [f](TkvServerUserOptions& o) {
      f(o);
      return -1;
    };
  };
  const std::vector<Step> steps = {
      {"Include debug", none([](auto& o) { o.Include(nusDebugMode); }), -1, {nusDebugMode}},
      {"Include logged-in", none([](auto& o) { o.Include(nusLoggedIn); }), -1, {nusDebugMode, nusLoggedIn}},
      {"Include again", none([](auto& o) { o.Include(nusLoggedIn); }), -1, {nusDebugMode, nusLoggedIn}},
      {"IncludeIfnot absent",
       [](auto& o) { return int(o.IncludeIfnot(nusEnding)); },
       0,
       {nusDebugMode, nusLoggedIn, nusEnding}},
      {"IncludeIfnot member",
       [](auto& o) { return int(o.IncludeIfnot(nusEnding)); },
       1,
       {nusDebugMode, nusLoggedIn, nusEnding}},
      {"Exclude logged-in", none([](auto& o) { o.Exclude(nusLoggedIn); }), -1, {nusDebugMode, nusEnding}},
      {"ExcludeIfHas absent", [](auto& o) { return int(o.ExcludeIfHas(nusLoggedIn)); }, 0, {nusDebugMode, nusEnding}},
      {"ExcludeIfHas member", [](auto& o) { return int(o.ExcludeIfHas(nusEnding)); }, 1, {nusDebugMode}},
      {"IncludeIfnot logged-in",
       [](auto& o) { return int(o.IncludeIfnot(nusLoggedIn)); },
       0,
       {nusDebugMode, nusLoggedIn}},
      {"Include use-db, shared",
       none([](auto& o) {
         o.Include(nusUseDB);
         o.Include(nusSharedSession);
       }),
       -1,
       {nusDebugMode, nusLoggedIn, nusUseDB, nusSharedSession}},
      {"ExcludeAll with debug",
       none([](auto& o) {
         o.ExcludeAll({nusDebugMode, nusUseDB, nusDelList});
       }),
       -1,
       {nusLoggedIn, nusSharedSession}},
      {"Exclude absent", none([](auto& o) { o.Exclude(nusTransaction); }), -1, {nusLoggedIn, nusSharedSession}},
      {"ExcludeAll everything",
       none([](auto& o) {
         o.ExcludeAll({nusLoggedIn, nusSharedSession, nusDebugMode});
       }),
       -1,
       {}},
      {"IncludeIfnot debug", [](auto& o) { return int(o.IncludeIfnot(nusDebugMode)); }, 0, {nusDebugMode}},
      {"Exclude debug", none([](auto& o) { o.Exclude(nusDebugMode); }), -1, {}},
  };

  TkvServerUserOptions o;
  for (const Step& s : steps) {
    EXPECT_EQ(s.op(o), s.answer) << s.name;
    EXPECT_EQ(o.Options().ToBits(), s.after.ToBits()) << s.name;
    ExpectInStep(o, s.name);
  }
}

TEST(UserOptions, LoginThenLogoutLeavesLoggedInFalse) {
  TkvServerUserOptions o;
  o.Include(nusLoggedIn);
  EXPECT_TRUE(o.LoggedIn());
  o.Exclude(nusLoggedIn);
  EXPECT_FALSE(o.LoggedIn());
  EXPECT_FALSE(o.Has(nusLoggedIn));
}

TEST(UserOptions, ListTests) {
  TkvServerUserOptions o;
  // Empty lists.
  EXPECT_TRUE(o.Has(TkvUserOptionList{}));
  EXPECT_FALSE(o.HasOne({}));
  EXPECT_TRUE(o.HasAndNot({}, {}));

  o.Include(nusLoggedIn);
  o.Include(nusUseDB);

  EXPECT_TRUE(o.Has(nusUseDB));
  EXPECT_FALSE(o.Has(nusTransaction));
  EXPECT_TRUE(o.Has({nusLoggedIn, nusUseDB}));
  EXPECT_FALSE(o.Has({nusLoggedIn, nusTransaction}));
  EXPECT_TRUE(o.HasOne({nusTransaction, nusUseDB}));
  EXPECT_FALSE(o.HasOne({nusTransaction, nusUserConnectDB}));

  EXPECT_TRUE(o.HasAndNot({nusLoggedIn, nusUseDB}, {nusTransaction, nusUserConnectDB}));
  EXPECT_FALSE(o.HasAndNot({nusLoggedIn}, {nusTransaction, nusUseDB}));
  EXPECT_FALSE(o.HasAndNot({nusLoggedIn, nusDelList}, {}));
  // An empty first list: whether none of the second is a member.
  EXPECT_TRUE(o.HasAndNot({}, {nusTransaction, nusDelList}));
  EXPECT_FALSE(o.HasAndNot({}, {nusTransaction, nusUseDB}));
}

TEST(UserOptions, NeedStopStartsClearAndIsKeptUnderItsLock) {
  TkvUserNeedStop s;
  s.Lock();
  EXPECT_FALSE(s.NeedStop());  // a new user is not busy on its account
  s.SetNeedStop(true);
  s.UnLock();

  std::atomic<bool> seen{false};
  std::thread reader([&] {
    s.Lock();
    seen = s.NeedStop();
    s.UnLock();
  });
  reader.join();
  EXPECT_TRUE(seen);
}

// Several threads change the set while others read the plain flags. Each
// writer owns one option, so it knows what that option must be; claims through
// IncludeIfnot must be exclusive.
TEST(UserOptions, ConcurrentChangesAndUnlockedReads) {
  TkvServerUserOptions o;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> inside{0};
  std::atomic<int> claims{0};

  std::vector<std::thread> threads;
  // Owner of nusDebugMode: the debug flag must follow its own changes even
  // while other threads change other options.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (o.DebugMode()) ++failures;
      o.Include(nusDebugMode);
      if (!o.DebugMode()) ++failures;
      o.ExcludeAll({nusDebugMode});
    }
  });
  // Owner of nusLoggedIn.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (o.LoggedIn()) ++failures;
      if (o.IncludeIfnot(nusLoggedIn)) ++failures;
      if (!o.LoggedIn()) ++failures;
      if (!o.ExcludeIfHas(nusLoggedIn)) ++failures;
    }
  });
  // Claimers: IncludeIfnot answers False to one thread at a time.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!o.IncludeIfnot(nusEnding)) {
          if (inside.fetch_add(1) != 0) ++failures;
          ++claims;
          inside.fetch_sub(1);
          if (!o.ExcludeIfHas(nusEnding)) ++failures;
        }
        o.Include(nusUseDB);
        o.Exclude(nusUseDB);
      }
    });
  }
  // Readers without the lock, and list tests under it.
  std::atomic<long> reads{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      // At least one pass, even when the writers finish before this thread runs.
      do {
        (void)o.DebugMode();
        (void)o.LoggedIn();
        (void)o.HasAndNot({nusUseDB}, {nusDelList});
        ++reads;
      } while (!stop.load());
    });
  }

  for (size_t i = 0; i < threads.size() - 2; ++i) threads[i].join();
  stop = true;
  threads[threads.size() - 2].join();
  threads.back().join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(claims.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(o.Options().empty());
  ExpectInStep(o, "after join");
}
