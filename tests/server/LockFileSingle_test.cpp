/*
 * Checks a lock store that one holder keeps open at a time, on a file or purely in memory. A table
 * of lock rules runs against both kinds, with a fresh SingleStore for each case, whose clock the
 * case can set to reach an expiry without waiting. The remaining tests build their own stores and
 * look at what surrounds those rules: the bytes on disk, damaged files, file names, retry waits,
 * exclusion between processes and form loading. A store has to be opened before its locks work,
 * and closed before its file can be renamed, deleted or opened by another holder.
 */
#include "server/LockFileSingle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/classes/TextForm.h"
#include "tests/server/LockStoreCases.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::ReadFileBytes;
using kvtest::WriteFileBytes;

namespace {

// A store opened on a file of its own, or in memory, whose clock the test
// sets (nullopt: the real one).
struct SingleStore {
  // Opens the store after the event is set, so that any time asked for from Open onwards goes
  // through the handler. The handler captures this, so a SingleStore must stay where it was built.
  // The retry count is left at its default, which the retry case below relies on.
  explicit SingleStore(bool inMemory) {
    store.SetFileName(dir.File("locks.KLF"));
    store.SetInMemory(inMemory);
    store.SetLockInterval(1);
    store.OnNeedBaseTime = [this](TObject* Sender, TDateTime& t, bool& done) {
      EXPECT_EQ(Sender, &store);
      EXPECT_EQ(t.Val, 0.0);
      ++asks;
      // With no clock set, done stays false and the store falls back to its own time, but the
      // request is still counted.
      if (clock) {
        t = *clock;
        done = true;
      }
    };
    EXPECT_TRUE(store.Open());
  }
  // Declared before the store, so it is destroyed after it and the folder outlives the open file.
  kvtest::TempDir dir;
  TKvLockFileSingle store{nullptr};
  std::optional<TDateTime> clock;
  int asks = 0;
};

struct SingleCase {
  const char* name;
  std::function<void(SingleStore&)> run;
};

// Cases must hold for both kinds of store, so they check only lock results and records, never the
// file.
const SingleCase kCases[] = {
    {"time-out 0 with LockTimeOut 0 expires at once",
     [](SingleStore& s) {
       auto& l = s.store;
       // A time-out of 0 means the store's LockTimeOut, here also 0, so the lock is granted but
       // already over. Even its own owner no longer holds it, and o2 can take the name. Once
       // LockTimeOut is 60000, the same call gives a lock that lasts a minute.
       EXPECT_TRUE(l.Lock("A", "o1", 0));
       EXPECT_FALSE(l.IsLock("A"));
       EXPECT_FALSE(l.CheckLockOwner("A", "o1"));
       EXPECT_TRUE(l.Lock("A", "o2", 0));
       l.SetLockTimeOut(60000);
       EXPECT_TRUE(l.Lock("B", "o1", 0));
       EXPECT_TRUE(l.IsLock("B"));
     }},
    {"time-out -1 is permanent until released",
     [](SingleStore& s) {
       auto& l = s.store;
       s.clock = TDateTime(Now() + 1000);  // even far ahead
       ASSERT_TRUE(l.Lock("A", "o1", -1));
       ASSERT_TRUE(l.Lock("B", "o1", -1));
       ASSERT_TRUE(l.Lock("C", "o1", -1));
       EXPECT_TRUE(l.IsLock("A"));
       EXPECT_TRUE(l.CheckLockOwner("A", "o1"));
       EXPECT_FALSE(l.CheckLockOwner("A", "o2"));
       EXPECT_FALSE(l.Lock("A", "o2", -1));
       EXPECT_FALSE(l.Unlock("A", "o2"));
       EXPECT_TRUE(l.Unlock("A", "o1"));
       EXPECT_FALSE(l.IsLock("A"));
       EXPECT_TRUE(l.Unlock("A", "o2"));  // released: anyone may
       l.ForceUnlock("B");
       EXPECT_FALSE(l.IsLock("B"));
       // With aAll false a permanent lock of the owner is still released.
       l.UnlockOwner("o1", false);  // whatever aAll says
       EXPECT_FALSE(l.IsLock("C"));
       EXPECT_TRUE(l.Lock("C", "o2", 60000));
     }},
    {"other negative time-outs lie in the past",
     [](SingleStore& s) {
       // Only -1 means permanent. A value of -5 puts the expiry 5 ms before now, so Lock succeeds
       // and the name is free again at once.
       EXPECT_TRUE(s.store.Lock("A", "o1", -5));
       EXPECT_FALSE(s.store.IsLock("A"));
       EXPECT_TRUE(s.store.Lock("A", "o2", 60000));
     }},
    {"expiry against the store's clock; the owner renews",
     [](SingleStore& s) {
       auto& l = s.store;
       s.clock = TDateTime(EncodeDate(2024, 1, 2));
       ASSERT_TRUE(l.Lock("A", "o1", 60000));
       s.clock = TDateTime(EncodeDate(2024, 1, 2) + 59.0 / 86400);
       EXPECT_TRUE(l.IsLock("A"));
       EXPECT_FALSE(l.Lock("A", "o2", 60000));
       // The first lock would end at second 60. Renewing at second 59 moves the end to 59 + 60 =
       // 119, so the lock still stands at 61 and is gone at 120.
       EXPECT_TRUE(l.Lock("A", "o1", 60000));  // renewed from now
       s.clock = TDateTime(EncodeDate(2024, 1, 2) + 61.0 / 86400);
       EXPECT_TRUE(l.IsLock("A"));
       s.clock = TDateTime(EncodeDate(2024, 1, 2) + 120.0 / 86400);
       EXPECT_FALSE(l.IsLock("A"));
       EXPECT_TRUE(l.Lock("A", "o2", 60000));
       EXPECT_TRUE(l.CheckLockOwner("A", "o2"));
     }},
    {"names without regard to case, owners exactly",
     [](SingleStore& s) {
       auto& l = s.store;
       ASSERT_TRUE(l.Lock("abc", "o1", -1));
       EXPECT_FALSE(l.Lock("ABC", "o2", -1));
       EXPECT_TRUE(l.IsLock("ABC"));
       EXPECT_FALSE(l.CheckLockOwner("abc", "O1"));
       EXPECT_TRUE(l.Unlock("Abc", "o1"));
       EXPECT_TRUE(l.Lock("ABC", "o2", -1));
       // Locking "ABC" reuses the released record of "abc", because the lookup ignores case, and
       // the stored spelling is not updated.
       EXPECT_EQ(l.RecordCount(), 1);
       EXPECT_EQ(l.Records(0).Name, "abc");  // the name it was created with
     }},
    {"names and owners are cut to 16 characters",
     [](SingleStore& s) {
       auto& l = s.store;
       // Both strings have 17 characters and lose the last one, so names or owners that differ
       // only from the 17th character on are the same to the store. The 15-character name further
       // down shows that the cut is not a prefix match.
       ASSERT_TRUE(l.Lock("ABCDEFGHIJKLMNOPQ", "owner-0123456789a", -1));
       EXPECT_TRUE(l.IsLock("ABCDEFGHIJKLMNOPZ"));
       EXPECT_TRUE(l.CheckLockOwner("ABCDEFGHIJKLMNOP", "owner-0123456789b"));
       EXPECT_FALSE(l.IsLock("ABCDEFGHIJKLMNO"));
     }},
    {"OnUnlock is not asked",
     [](SingleStore& s) {
       auto& l = s.store;
       // The handler would allow any release, so the refusal below proves that it has no say in
       // this store.
       l.OnUnlock = [](const std::string&, const std::string&, const std::string&, bool& allow) { allow = true; };
       ASSERT_TRUE(l.Lock("A", "o1", -1));
       EXPECT_FALSE(l.Unlock("A", "o2"));
       EXPECT_TRUE(l.IsLock("A"));
     }},
    {"a failed lock tries LockRetryCount + 1 times",
     [](SingleStore& s) {
       auto& l = s.store;
       ASSERT_TRUE(l.Lock("A", "o1", -1));
       const int before = s.asks;
       EXPECT_FALSE(l.Lock("A", "o2", 1000));
       // Each attempt asks for the time once, so the count of requests is the count of attempts:
       // the default LockRetryCount of 3 plus the first try makes 4.
       EXPECT_EQ(s.asks - before, 4);
     }},
    {"released names keep their records",
     [](SingleStore& s) {
       auto& l = s.store;
       for (int i = 0; i < 3; ++i) {
         ASSERT_TRUE(l.Lock("A", "o1", -1));
         ASSERT_TRUE(l.Unlock("A", "o1"));
       }
       ASSERT_TRUE(l.Lock("B", "o1", -1));
       // Three rounds on A reuse one record and B adds the second. Records are never dropped on
       // release, so the count grows with the distinct names used, not with the locks held.
       EXPECT_EQ(l.RecordCount(), 2);
       EXPECT_FALSE(l.Records(0).Locked);
       EXPECT_EQ(l.Records(0).Owner, "o1");  // Unlock leaves the owner
       EXPECT_TRUE(l.Records(1).Permanent);
     }},
};

}  // namespace

TEST(LockFileSingle, LockSemanticsOnFileAndInMemory) {
  for (bool inMemory : {false, true})
    for (const SingleCase& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << (inMemory ? " (in memory)" : " (file)"));
      SingleStore s(inMemory);
      c.run(s);
      // Checked after the case has run, so that no operation of an in-memory store may have
      // created the file either.
      EXPECT_EQ(FileExists(s.store.FileName()), !inMemory);
    }
}

TEST(LockFileSingle, FileLayout) {
  kvtest::TempDir dir;
  const std::string path = dir.File("locks.KLF");
  TKvLockFileSingle s(nullptr);
  s.SetFileName(path);
  const TDateTime base(EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 0));
  s.OnNeedBaseTime = [base](TObject*, TDateTime& t, bool& done) {
    t = base;
    done = true;
  };
  ASSERT_TRUE(s.Open());
  // The 25-byte header: a 4-byte record count, 4 zero bytes, then the signature as a length byte
  // of 11 and its text, padded with zeros to 16 characters.
  Bytes expect = {0, 0, 0, 0, 0, 0, 0, 0, 11, 'K', 'A', 'V', 'L', 'O', 'N', '.', 'L', 'O', 'C', 'K', 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadFileBytes(path), expect);
  // 86400000 ms is one day, hence the expiry of base + 1 expected below.
  ASSERT_TRUE(s.Lock("ORDERS", "alice", 86400000));
  ASSERT_TRUE(s.Lock("CUSTOMER-0123456789", "bob", -1));
  ASSERT_TRUE(s.Unlock("orders", "alice"));
  // Builds the 48 bytes of one record: its own offset in the file at 0, name length at 4 and text
  // at 5, owner length at 21 and text at 22, expiry as a double at 38, then the two flags.
  // Starting from zeros gives the padding after short names and owners. The caller must pass texts
  // of at most 16 characters, as nothing is cut here.
  auto record = [](int32_t offset, const std::string& name, const std::string& owner, double expiry, bool permanent,
                   bool locked) {
    Bytes r(48, 0);
    std::memcpy(&r[0], &offset, 4);
    r[4] = static_cast<uint8_t>(name.size());
    std::memcpy(&r[5], name.data(), name.size());
    r[21] = static_cast<uint8_t>(owner.size());
    std::memcpy(&r[22], owner.data(), owner.size());
    std::memcpy(&r[38], &expiry, 8);
    r[46] = permanent;
    r[47] = locked;
    return r;
  };
  expect[0] = 2;
  // Unlock clears only the locked flag; name, owner and expiry stay. The first record starts right
  // after the header at 25, the next at 25 + 48 = 73.
  const Bytes r1 = record(25, "ORDERS", "alice", base.Val + 1, false, false);
  // A permanent lock keeps the expiry its time-out -1 gives: 1 ms before the base.
  const Bytes r2 = record(73, "CUSTOMER-0123456", "bob", base.Val + -1 / MSecsPerDay, true, true);
  expect.insert(expect.end(), r1.begin(), r1.end());
  expect.insert(expect.end(), r2.begin(), r2.end());
  // Read while the store is open and without a Flush, so the changes must already be visible in
  // the file.
  EXPECT_EQ(kvtest::ToHex(ReadFileBytes(path)), kvtest::ToHex(expect));

  // Both records come back after closing and opening again.
  s.Close();
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(s.IsLock("CUSTOMER-0123456"));  // inactive: nothing
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(s.RecordCount(), 2);
  EXPECT_EQ(s.Records(1).Offset, 73);
  EXPECT_EQ(s.Records(0).Owner, "alice");
  EXPECT_FALSE(s.Records(0).Locked);
  EXPECT_TRUE(s.CheckLockOwner("customer-0123456", "bob"));
  ASSERT_TRUE(s.Lock("THIRD", "carol", -1));
  s.Flush();
  EXPECT_EQ(ReadFileBytes(path).size(), 25u + 3 * 48);
}

TEST(LockFileSingle, InMemoryStartsEmptyEveryTime) {
  kvtest::TempDir dir;
  TKvLockFileSingle s(nullptr);
  s.SetFileName(dir.File("mem"));
  s.SetInMemory(true);
  ASSERT_TRUE(s.Open());
  ASSERT_TRUE(s.Lock("A", "o1", -1));
  s.Flush();
  s.BeginLock();
  EXPECT_TRUE(s.Lock("B", "o1", -1));
  s.EndLock();
  // Opening again without a Close also starts over: both records are gone.
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(s.RecordCount(), 0);
  EXPECT_FALSE(s.IsLock("A"));
  EXPECT_FALSE(FileExists(dir.File("mem.KLF")));
}

TEST(LockFileSingle, FilesThatAreNoStoreDoNotOpen) {
  kvtest::TempDir dir;
  const std::string path = dir.File("locks.KLF");
  TKvLockFileSingle s(nullptr);
  s.SetFileName(path);
  ASSERT_TRUE(s.Open());
  ASSERT_TRUE(s.Lock("A", "o1", -1));
  s.Close();
  // One record, so 25 + 48 = 73 bytes. Each case below spoils a fresh copy of it in one place.
  const Bytes good = ReadFileBytes(path);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  // The count is little-endian in bytes 0 to 3: 2 there would need 121 bytes, and 0x80 in byte 3
  // sets the sign bit. Byte 29 is the name length of the first record, whose field holds 16. A cut
  // to 20 bytes ends inside the header.
  const Case cases[] = {
      {"another signature", [](Bytes& b) { b[9] = 'X'; }},
      {"a count beyond the records", [](Bytes& b) { b[0] = 2; }},
      {"a negative count", [](Bytes& b) { b[3] = 0x80; }},
      {"a name longer than its field", [](Bytes& b) { b[25 + 4] = 17; }},
      {"cut short", [](Bytes& b) { b.resize(20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.spoil(b);
    WriteFileBytes(path, b);
    EXPECT_FALSE(s.Open());
    EXPECT_FALSE(s.Active());
  }
  // Forcing a new file is the way out of a damaged one; its old locks are lost.
  s.CreateFile(true);
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(s.RecordCount(), 0);
}

TEST(LockFileSingle, FileNameAndDeleteWhileActive) {
  kvtest::TempDir dir;
  TKvLockFileSingle s(nullptr);
  EXPECT_EQ(s.FileName(), "kavlon.KLF");
  // The blanks are trimmed and the extension is replaced, not appended.
  s.SetFileName("  " + dir.File("a.dat") + " ");
  EXPECT_EQ(s.FileName(), dir.File("a.KLF"));
  EXPECT_EQ(kvtest::ErrorOf([&] { s.SetFileName("  "); }), "Filename must be specified");
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(kvtest::ErrorOf([&] { s.SetFileName(dir.File("b")); }), "Can not change file on active");
  EXPECT_EQ(kvtest::ErrorOf([&] { s.DeleteFile(); }), "Can not delete file on active");
  s.Close();
  s.DeleteFile();
  EXPECT_FALSE(FileExists(dir.File("a.KLF")));
  s.DeleteFile();  // none: nothing
}

TEST(LockFileSingle, RetriesTakeTheirIntervals) {
  SingleStore s(false);
  s.store.SetLockRetryCount(3);
  s.store.SetLockInterval(50);
  ASSERT_TRUE(s.store.Lock("A", "o1", -1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.store.Lock("A", "o2", -1));
  // Four attempts at 50 ms each make 200 ms, so the last failed attempt is followed by a wait too;
  // waiting only between attempts would give 150.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// A second holder, in another process or in this one, fails at once; once
// the first closes, it opens and sees its records.
TEST(LockFileSingle, OneHolderAtATime) {
  kvtest::TempDir dir;
  const std::string path = dir.File("shared.KLF");
  TKvLockFileSingle first(nullptr);
  first.SetFileName(path);
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(first.Lock("A", "parent", -1));
  first.Flush();

  // Tries to open the file in a forked process and returns whether the outcome was the expected
  // one; if it opened, the parent's lock must be there as well. Test assertions in the child would
  // not reach the parent, so the result travels in the exit status, and a child that crashes
  // counts as a failure.
  auto child = [&](bool expectOpen) {
    const pid_t pid = fork();
    if (pid == 0) {
      TKvLockFileSingle other(nullptr);
      other.SetFileName(path);
      const bool opened = other.Open();
      // _exit runs no destructors or exit handlers, so the child does not tear down its copies of
      // the parent's objects. Its hold on the file ends with the process, which lets second open
      // later.
      _exit(opened == expectOpen && (!opened || other.CheckLockOwner("A", "parent")) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(child(false));
  TKvLockFileSingle second(nullptr);
  second.SetFileName(path);
  EXPECT_FALSE(second.Open());
  // Nor is the file replaced under the holder's feet.
  EXPECT_NE(kvtest::ErrorOf([&] { second.CreateFile(true); }).find("being used by another process"), std::string::npos);
  EXPECT_TRUE(first.IsLock("A"));

  first.Close();
  EXPECT_TRUE(child(true));
  EXPECT_TRUE(second.Open());
  EXPECT_TRUE(second.CheckLockOwner("A", "parent"));
}

TEST(LockFileSingle, PublishedProperties) {
  kvtest::TempDir dir;
  auto root = ReadForm(
      "object Locks: TKvLockFileSingle\n"
      "  FileName = '" +
      dir.File("x.dat") +
      "'\n"
      "  AutoFlush = True\n"
      "  LockRetryCount = 7\n"
      "  LockInterval = 30\n"
      "  InMemory = True\n"
      "  EnableNetworkTime = True\n"
      "  LockTimeOut = 1500\n"
      "end\n");
  auto* s = dynamic_cast<TKvLockFileSingle*>(root.get());
  ASSERT_NE(s, nullptr);
  // Loading goes through the same extension rule as SetFileName, and it leaves the store closed.
  EXPECT_EQ(s->FileName(), dir.File("x.KLF"));
  EXPECT_TRUE(s->AutoFlush());
  EXPECT_EQ(s->LockRetryCount(), 7);
  EXPECT_EQ(s->LockInterval(), 30);
  EXPECT_TRUE(s->InMemory());
  EXPECT_TRUE(s->EnableNetworkTime());
  EXPECT_EQ(s->LockTimeOut(), 1500);
  EXPECT_FALSE(s->Active());
  TKvLockFileSingle fresh(nullptr);
  // Properties at their defaults are left out of the saved text, so a changed default would show
  // up here.
  const std::string saved = SaveForm(&fresh);
  for (const char* name : {"FileName", "AutoFlush", "LockRetryCount", "LockInterval", "InMemory", "LockTimeOut"})
    EXPECT_EQ(saved.find(name), std::string::npos) << name << " is at its default";
}
