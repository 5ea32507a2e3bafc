/*
 * Runs the lock cases that all stores share against the memory store, then checks what is
 * particular to it. MakeMemStore wraps a fresh TKvLockMem in the fixture those cases drive,
 * steering its base time through OnNeedBaseTime. The other tests use a store directly and look at
 * its records, its busy marker and its form properties.
 */
#include "server/LockMem.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"
#include "tests/server/LockStoreCases.h"

using namespace kv;

namespace {

// The event handler and the fixture's closures share base and asks, so a SetBase call takes effect
// the next time the store asks. The raw pointer s outlives the move, since only ownership passes
// to f.Store, but SetRetry must not be called once that store is gone.
kvtest::LockFixture MakeMemStore(int capacity) {
  auto store = std::make_unique<TKvLockMem>(nullptr);
  TKvLockMem* s = store.get();
  s->SetMaxLockCount(static_cast<uint16_t>(capacity));
  s->SetLockRetryCount(2);
  s->SetLockRetryInterval(1);
  auto base = std::make_shared<std::optional<TDateTime>>();
  auto asks = std::make_shared<int>(0);
  s->OnNeedBaseTime = [base, asks](TObject* Sender, TDateTime& aTime, bool& Done) {
    EXPECT_EQ(aTime.Val, 0.0);
    EXPECT_FALSE(Done);
    EXPECT_NE(dynamic_cast<TKvLockMem*>(Sender), nullptr);
    ++*asks;
    // With no base set, aTime stays 0 and Done false, which leaves the store to count from Now.
    if (*base) {
      aTime = **base;
      Done = true;
    }
  };
  kvtest::LockFixture f;
  f.Store = std::move(store);
  f.SetBase = [base](std::optional<TDateTime> t) { *base = t; };
  f.BaseAsks = [asks] { return *asks; };
  f.SetRetry = [s](int32_t count, int32_t interval) {
    s->SetLockRetryCount(count);
    s->SetLockRetryInterval(interval);
  };
  f.Capacity = capacity;
  return f;
}

TEST(LockMem, SharedLockSemantics) { kvtest::RunLockCases(MakeMemStore); }

TEST(LockMem, OperationStartedDuringARetryWaitFindsTheStoreBusy) { kvtest::RunReentryCase(MakeMemStore); }

TEST(LockMem, GrowsToMaxLockCountAndReusesFreeRecords) {
  TKvLockMem s(nullptr);
  s.SetLockRetryInterval(1);
  EXPECT_EQ(s.GetLockCount(), 0);
  s.SetMaxLockCount(2);
  EXPECT_TRUE(s.Lock("a", "o", -1));
  EXPECT_TRUE(s.Lock("b", "o", -1));
  EXPECT_EQ(s.GetLockCount(), 2);
  EXPECT_FALSE(s.Lock("c", "o", -1));
  EXPECT_EQ(s.GetLockCount(), 2);
  ASSERT_TRUE(s.Unlock("a", "o"));
  EXPECT_TRUE(s.Lock("c", "o", -1));
  EXPECT_EQ(s.GetLockCount(), 2);
  // Unlocking "a" freed record 0, so "c" lands there instead of needing a third record.
  EXPECT_EQ(s.Records(0).Name, "c");
  EXPECT_EQ(s.Records(0).Expiry.Date, -1);
}

// The memory store counts from Now whenever the event leaves the time at 0,
// whatever Done says.
TEST(LockMem, BaseTimeZeroMeansNow) {
  TKvLockMem s(nullptr);
  s.OnNeedBaseTime = [](TObject*, TDateTime&, bool& Done) { Done = true; };
  ASSERT_TRUE(s.Lock("A", "o1", 60000));
  EXPECT_TRUE(s.IsLock("A"));
  const TTimeStamp now = DateTimeToTimeStamp(Now());
  const TTimeStamp e = s.Records(0).Expiry;
  // The day difference is counted too, so midnight may fall between the two times: one day on,
  // 30000 against 86370000 gives 86400000 + 30000 - 86370000 = 60000.
  const int64_t ahead = (int64_t(e.Date) - now.Date) * 86400000 + e.Time - now.Time;
  EXPECT_GT(ahead, 50000);
  EXPECT_LE(ahead, 60000);
}

TEST(LockMem, ExpiryCarriesIntoTheNextDay) {
  TKvLockMem s(nullptr);
  // Half a second before midnight plus 1000 ms must give 500 ms into 1 January, not a Time past
  // the end of the day.
  const TDateTime base = TDateTime(EncodeDate(2024, 12, 31) + EncodeTime(23, 59, 59, 500));
  s.OnNeedBaseTime = [base](TObject*, TDateTime& t, bool&) { t = base; };
  ASSERT_TRUE(s.Lock("A", "o1", 1000));
  const TTimeStamp e = s.Records(0).Expiry;
  EXPECT_EQ(e.Date, DateTimeToTimeStamp(EncodeDate(2025, 1, 1)).Date);
  EXPECT_EQ(e.Time, 500);
}

TEST(LockMem, CreateFileAndDeleteFileEmptyTheRecords) {
  TKvLockMem s(nullptr);
  ASSERT_TRUE(s.Lock("A", "o1", -1));
  s.CreateFile(false);
  EXPECT_TRUE(s.IsLock("A"));
  s.CreateFile(true);
  EXPECT_EQ(s.GetLockCount(), 0);
  ASSERT_TRUE(s.Lock("A", "o1", -1));
  s.DeleteFile();
  EXPECT_EQ(s.GetLockCount(), 0);
  EXPECT_FALSE(s.IsLock("A"));
}

// Unlock looks at the first record of the name only; the file store at all.
TEST(LockMem, UnlockStopsAtTheFirstRecordOfTheName) {
  TKvLockMem s(nullptr);
  ASSERT_TRUE(s.Lock("abc", "o1", -1));
  ASSERT_TRUE(s.Lock("ABC", "o1", -1));
  // Both names match "Abc" without regard to case, so record order decides which one is released.
  EXPECT_TRUE(s.Unlock("Abc", "o1"));
  EXPECT_FALSE(s.IsLock("abc"));
  EXPECT_TRUE(s.IsLock("ABC"));
}

TEST(LockMem, BusyMarkerMakesOperationsFail) {
  TKvLockMem s(nullptr);
  s.SetLockRetryCount(2);
  s.SetLockRetryInterval(1);
  ASSERT_TRUE(s.Lock("A", "o1", -1));
  s.Markread();
  // False here means that the store was busy, not that the name is free: the lock is still there
  // after UnMarkread.
  EXPECT_FALSE(s.IsLock("A"));
  EXPECT_FALSE(s.Lock("B", "o1", -1));
  EXPECT_FALSE(s.Unlock("A", "o1"));
  s.UnMarkread();
  EXPECT_TRUE(s.IsLock("A"));

  ASSERT_TRUE(s.Open());
  EXPECT_FALSE(s.Open());  // already open on this thread
  s.Close();
  EXPECT_TRUE(s.Open());
  s.Close();
  EXPECT_TRUE(s.Lock("B", "o1", -1));
}

TEST(LockMem, PublishedProperties) {
  auto root = ReadForm(
      "object Locks: TKvLockMem\n"
      "  LockRetryCount = 7\n"
      "  LockRetryInterval = 30\n"
      "  LockTimeOut = 1500\n"
      "  MaxLockCount = 9\n"
      "end\n");
  auto* s = dynamic_cast<TKvLockMem*>(root.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LockRetryCount(), 7);
  EXPECT_EQ(s->LockRetryInterval(), 30);
  EXPECT_EQ(s->LockTimeOut(), 1500);
  EXPECT_EQ(s->MaxLockCount(), 9);
  // 70000 does not fit a 16-bit count; loading must raise rather than wrap to 70000 - 65536 =
  // 4464.
  EXPECT_THROW(LoadForm(s, "object Locks: TKvLockMem\n  MaxLockCount = 70000\nend\n"), Exception);

  TKvLockMem fresh(nullptr);
  const std::string saved = SaveForm(&fresh);
  for (const char* name : {"LockRetryCount", "LockRetryInterval", "LockTimeOut", "MaxLockCount"})
    EXPECT_EQ(saved.find(name), std::string::npos) << name << " is at its default";
  EXPECT_EQ(fresh.LockTimeOut(), 20000);
}

}  // namespace
