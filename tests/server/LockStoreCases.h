#pragma once
// The lock semantics every store shares, as one table of cases that each
// store's test runs against a fresh store of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/rtl/DateTime.h"
#include "server/LockStore.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

// A lock file's bytes as they are on the disk, and a file made of bytes.
inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A store under test with the few knobs the cases turn.
struct LockFixture {
  std::shared_ptr<void> Keep;  // what the store needs to outlive it (its folder)
  std::unique_ptr<kv::TKvLockBase> Store;
  // Later Locks count their expiry from this time (nullopt: the store's own).
  std::function<void(std::optional<kv::TDateTime>)> SetBase;
  // How many times the store asked for a base time so far.
  std::function<int()> BaseAsks;
  std::function<void(int32_t count, int32_t intervalMs)> SetRetry;
  // The number of locks the store can hold at once.
  int Capacity = 0;
};

// Makes a fresh store holding at most `capacity` locks, with retry count 2
// and a 1 ms retry interval.
using LockFactory = std::function<LockFixture(int capacity)>;

struct LockCase {
  const char* Name;
  std::function<void(LockFixture&)> Run;
};

inline kv::TDateTime MinutesAgo(double minutes) { return kv::TDateTime(kv::Now() - minutes / 1440.0); }

inline const std::vector<LockCase>& LockCases() {
  using kv::TDateTime;
  static const std::vector<LockCase> cases = {
      {"lock, relock by the owner, held by another",
       [](LockFixture& f) {
         auto& s = *f.Store;
         EXPECT_TRUE(s.Lock("A", "o1", 60000));
         EXPECT_TRUE(s.Lock("A", "o1", 60000));
         EXPECT_FALSE(s.Lock("A", "o2", 60000));
         EXPECT_TRUE(s.IsLock("A"));
         EXPECT_TRUE(s.CheckLockOwner("A", "o1"));
         EXPECT_FALSE(s.CheckLockOwner("A", "o2"));
       }},
      {"a failed lock makes LockRetryCount attempts",
       [](LockFixture& f) {
         auto& s = *f.Store;
         ASSERT_TRUE(s.Lock("A", "o1", -1));
         const int before = f.BaseAsks();
         EXPECT_FALSE(s.Lock("A", "o2", 60000));
         EXPECT_EQ(f.BaseAsks() - before, 2);  // one base time per attempt
       }},
      {"lock names are case-sensitive",
       [](LockFixture& f) {
         auto& s = *f.Store;
         EXPECT_TRUE(s.Lock("abc", "o1", -1));
         EXPECT_TRUE(s.Lock("ABC", "o2", -1));
         EXPECT_TRUE(s.CheckLockOwner("ABC", "o2"));
         EXPECT_TRUE(s.CheckLockOwner("abc", "o1"));
       }},
      {"an expired lock is free for the next Lock",
       [](LockFixture& f) {
         auto& s = *f.Store;
         f.SetBase(MinutesAgo(60));
         EXPECT_TRUE(s.Lock("A", "o1", 1000));
         EXPECT_FALSE(s.IsLock("A"));
         EXPECT_FALSE(s.CheckLockOwner("A", "o1"));
         f.SetBase(std::nullopt);
         EXPECT_TRUE(s.Lock("A", "o2", 60000));
         EXPECT_TRUE(s.CheckLockOwner("A", "o2"));
       }},
      {"time-out 0 takes LockTimeOut",
       [](LockFixture& f) {
         auto& s = *f.Store;
         f.SetBase(MinutesAgo(30));
         s.SetLockTimeOut(60 * 60000);
         EXPECT_TRUE(s.Lock("long", "o1", 0));
         s.SetLockTimeOut(10 * 60000);
         EXPECT_TRUE(s.Lock("short", "o1", 0));
         EXPECT_TRUE(s.IsLock("long"));
         EXPECT_FALSE(s.IsLock("short"));
         EXPECT_FALSE(s.Lock("long", "o2", 0));
         EXPECT_TRUE(s.Lock("short", "o2", 0));
       }},
      {"a negative time-out never expires",
       [](LockFixture& f) {
         auto& s = *f.Store;
         f.SetBase(TDateTime(1.0));  // not asked for
         const int before = f.BaseAsks();
         EXPECT_TRUE(s.Lock("A", "o1", -1));
         EXPECT_EQ(f.BaseAsks(), before);
         EXPECT_TRUE(s.IsLock("A"));
         EXPECT_TRUE(s.CheckLockOwner("A", "o1"));
         EXPECT_FALSE(s.Lock("A", "o2", -1));
       }},
      {"relock by the owner renews the expiry",
       [](LockFixture& f) {
         auto& s = *f.Store;
         f.SetBase(MinutesAgo(60));
         EXPECT_TRUE(s.Lock("A", "o1", 1000));
         EXPECT_FALSE(s.IsLock("A"));
         f.SetBase(std::nullopt);
         EXPECT_TRUE(s.Lock("A", "o1", 60000));
         EXPECT_TRUE(s.IsLock("A"));
         EXPECT_FALSE(s.Lock("A", "o2", 60000));
       }},
      {"an exception inside an attempt fails it and leaves the store usable",
       [](LockFixture& f) {
         auto& s = *f.Store;
         f.SetBase(TDateTime(std::nan("")));  // no valid expiry can be made of it
         const int before = f.BaseAsks();
         EXPECT_FALSE(s.Lock("A", "o1", 60000));
         EXPECT_EQ(f.BaseAsks() - before, 2);
         EXPECT_FALSE(s.IsLock("A"));
         f.SetBase(std::nullopt);
         EXPECT_TRUE(s.Lock("A", "o1", 60000));
         EXPECT_TRUE(s.IsLock("A"));
       }},
      {"unlock by the owner and by another",
       [](LockFixture& f) {
         auto& s = *f.Store;
         ASSERT_TRUE(s.Lock("A", "o1", -1));
         EXPECT_FALSE(s.Unlock("A", "o2"));
         EXPECT_TRUE(s.IsLock("A"));
         EXPECT_TRUE(s.Unlock("a", "o1"));  // the name without regard to case
         EXPECT_FALSE(s.IsLock("A"));
         EXPECT_TRUE(s.Unlock("A", "o2"));        // free
         EXPECT_TRUE(s.Unlock("unknown", "o2"));  // never locked
         EXPECT_TRUE(s.Lock("A", "o2", -1));
       }},
      {"OnUnlock decides for another owner",
       [](LockFixture& f) {
         auto& s = *f.Store;
         std::vector<std::string> seen;
         bool answer = false;
         s.OnUnlock = [&](const std::string& owner, const std::string& requester, const std::string& name,
                          bool& allow) {
           EXPECT_FALSE(allow);
           seen.push_back(owner + "|" + requester + "|" + name);
           allow = answer;
         };
         ASSERT_TRUE(s.Lock("A", "o1", -1));
         EXPECT_FALSE(s.Unlock("A", "o2"));
         EXPECT_TRUE(s.IsLock("A"));
         answer = true;
         EXPECT_TRUE(s.Unlock("A", "o2"));
         EXPECT_FALSE(s.IsLock("A"));
         answer = false;
         ASSERT_TRUE(s.Lock("A", "o1", -1));
         EXPECT_TRUE(s.Unlock("A", "o1"));  // the owner needs no permission
         EXPECT_EQ(seen, (std::vector<std::string>{"o1|o2|A", "o1|o2|A", "o1|o1|A"}));
         EXPECT_TRUE(s.Unlock("A", "o3"));  // free: not asked
         EXPECT_EQ(seen.size(), 3u);
         s.OnUnlock = nullptr;
       }},
      {"ForceUnlock releases whoever holds it",
       [](LockFixture& f) {
         auto& s = *f.Store;
         ASSERT_TRUE(s.Lock("A", "o1", -1));
         s.ForceUnlock("a");  // exact name only
         EXPECT_TRUE(s.IsLock("A"));
         s.ForceUnlock("A");
         EXPECT_FALSE(s.IsLock("A"));
         EXPECT_FALSE(s.CheckLockOwner("A", "o1"));
         EXPECT_TRUE(s.Lock("A", "o2", -1));
         s.ForceUnlock("unknown");
       }},
      {"IsLock of unknown and released names",
       [](LockFixture& f) {
         auto& s = *f.Store;
         EXPECT_FALSE(s.IsLock("A"));
         EXPECT_FALSE(s.CheckLockOwner("A", ""));
         ASSERT_TRUE(s.Lock("A", "o1", -1));
         EXPECT_TRUE(s.IsLock("A"));
         EXPECT_FALSE(s.IsLock("a"));
         ASSERT_TRUE(s.Unlock("A", "o1"));
         EXPECT_FALSE(s.IsLock("A"));
         EXPECT_FALSE(s.CheckLockOwner("A", "o1"));
       }},
      {"UnlockOwner keeps locks without expiry unless aAll",
       [](LockFixture& f) {
         auto& s = *f.Store;
         ASSERT_TRUE(s.Lock("forever", "o1", -1));
         ASSERT_TRUE(s.Lock("timed", "o1", 60000));
         ASSERT_TRUE(s.Lock("other", "o2", 60000));
         s.UnlockOwner("o1", false);
         EXPECT_TRUE(s.IsLock("forever"));
         EXPECT_FALSE(s.IsLock("timed"));
         EXPECT_TRUE(s.IsLock("other"));
         s.UnlockOwner("o1", true);
         EXPECT_FALSE(s.IsLock("forever"));
         EXPECT_TRUE(s.CheckLockOwner("other", "o2"));
       }},
      {"a full store refuses new names until one is free",
       [](LockFixture& f) {
         auto& s = *f.Store;
         for (int i = 0; i < f.Capacity; ++i) ASSERT_TRUE(s.Lock("n" + std::to_string(i), "o1", -1)) << i;
         const int before = f.BaseAsks();
         EXPECT_FALSE(s.Lock("new", "o2", 60000));
         EXPECT_EQ(f.BaseAsks() - before, 2);
         EXPECT_TRUE(s.Lock("n0", "o1", 60000));  // a held name can still be renewed
         ASSERT_TRUE(s.Unlock("n1", "o1"));
         EXPECT_TRUE(s.Lock("new", "o2", -1));
         EXPECT_FALSE(s.IsLock("n1"));
         EXPECT_TRUE(s.IsLock("new"));
       }},
      {"names and owners are cut to 16 characters",
       [](LockFixture& f) {
         auto& s = *f.Store;
         ASSERT_TRUE(s.Lock("ABCDEFGHIJKLMNOPQ", "owner-0123456789a", -1));
         EXPECT_TRUE(s.IsLock("ABCDEFGHIJKLMNOPZ"));
         EXPECT_TRUE(s.IsLock("ABCDEFGHIJKLMNOP"));
         EXPECT_TRUE(s.CheckLockOwner("ABCDEFGHIJKLMNOPZ", "owner-0123456789b"));
         EXPECT_TRUE(s.Lock("ABCDEFGHIJKLMNOPZ", "owner-0123456789", -1));  // the same owner
         EXPECT_FALSE(s.IsLock("ABCDEFGHIJKLMNO"));
         s.UnlockOwner("owner-0123456789zzz", true);
         EXPECT_FALSE(s.IsLock("ABCDEFGHIJKLMNOP"));
       }},
  };
  return cases;
}

// Runs every case against a fresh store from make.
inline void RunLockCases(const LockFactory& make) {
  for (const LockCase& c : LockCases()) {
    SCOPED_TRACE(c.Name);
    LockFixture f = make(3);
    c.Run(f);
  }
}

// An operation started from a message pumped during another operation's retry
// wait, on the same thread, must find the store busy; afterwards it works.
inline void RunReentryCase(const LockFactory& make) {
  LockFixture f = make(3);
  kv::TKvLockBase& s = *f.Store;
  f.SetRetry(2, 50);
  MainLoop loop;
  loop.OnMain([&] { ASSERT_TRUE(s.Lock("A", "o1", -1)); });
  std::atomic<int> nestedRuns{0};
  bool nestedIsLock = true, nestedUnlock = true, nestedLock = true, outer = true;
  loop.OnMain([&] {
    kv::Application().Post([&] {
      nestedIsLock = s.IsLock("A");
      nestedUnlock = s.Unlock("A", "o1");
      nestedLock = s.Lock("B", "o1", -1);
      ++nestedRuns;
    });
    outer = s.Lock("A", "o2", -1);  // held: waits between its two attempts
  });
  EXPECT_EQ(nestedRuns.load(), 1);
  EXPECT_FALSE(outer);
  EXPECT_FALSE(nestedIsLock);
  EXPECT_FALSE(nestedUnlock);
  EXPECT_FALSE(nestedLock);
  loop.OnMain([&] {
    EXPECT_TRUE(s.CheckLockOwner("A", "o1"));
    EXPECT_FALSE(s.IsLock("B"));
    EXPECT_TRUE(s.Lock("B", "o1", -1));
  });
}

}  // namespace kvtest
