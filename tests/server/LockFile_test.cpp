#include "server/LockFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/classes/TextForm.h"
#include "tests/server/LockStoreCases.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::ReadFileBytes;
using kvtest::WriteFileBytes;

namespace {

kvtest::LockFixture MakeFileStore(int capacity) {
  auto dir = std::make_shared<kvtest::TempDir>();
  auto store = std::make_unique<TKvLockFile>(nullptr);
  TKvLockFile* s = store.get();
  s->SetFileName(dir->File("locks.KLK"));
  s->SetDefaultLockCount(static_cast<uint16_t>(capacity));
  s->SetLockRetryCount(2);
  s->SetLockRetryInterval(1);
  auto base = std::make_shared<std::optional<TDateTime>>();
  auto asks = std::make_shared<int>(0);
  s->OnNeedBaseTime = [base, asks](TObject* Sender, TDateTime& aTime, bool& Done) {
    EXPECT_EQ(aTime.Val, 0.0);
    EXPECT_FALSE(Done);
    EXPECT_NE(dynamic_cast<TKvLockFile*>(Sender), nullptr);
    ++*asks;
    if (*base) {
      aTime = **base;
      Done = true;
    }
  };
  kvtest::LockFixture f;
  f.Keep = dir;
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

TEST(LockFile, SharedLockSemantics) { kvtest::RunLockCases(MakeFileStore); }

TEST(LockFile, OperationStartedDuringARetryWaitFindsTheStoreBusy) { kvtest::RunReentryCase(MakeFileStore); }

// A store on a two-slot file in a folder of its own.
class LockFileTest : public ::testing::Test {
protected:
  LockFileTest() {
    store_.SetFileName(path_);
    store_.SetDefaultLockCount(2);
    store_.SetLockRetryCount(2);
    store_.SetLockRetryInterval(1);
  }
  kvtest::TempDir dir_;
  std::string path_ = dir_.File("locks.KLK");
  TKvLockFile store_{nullptr};
};

TEST_F(LockFileTest, NewFileLayout) {
  store_.CreateFile(false);
  EXPECT_EQ(kvtest::ToHex(ReadFileBytes(path_)), kvtest::ToHex(kvtest::Golden("lockfile_new.hex")));
  std::filesystem::remove(path_);
  EXPECT_FALSE(store_.IsLock("A"));  // the first operation creates it
  EXPECT_EQ(kvtest::ToHex(ReadFileBytes(path_)), kvtest::ToHex(kvtest::Golden("lockfile_new.hex")));
}

TEST_F(LockFileTest, FileLayoutAfterLocks) {
  const TDateTime base(EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 6));
  store_.OnNeedBaseTime = [base](TObject*, TDateTime& t, bool& done) {
    t = base;
    done = true;
  };
  ASSERT_TRUE(store_.Lock("ORDERS", "alice", 1000));
  ASSERT_TRUE(store_.Lock("CUSTOMER-0123456789", "bob", -1));
  EXPECT_EQ(kvtest::ToHex(ReadFileBytes(path_)), kvtest::ToHex(kvtest::Golden("lockfile_locked.hex")));
  EXPECT_EQ(store_.Slot(1).Offset, 69);
  EXPECT_EQ(store_.Slot(1).Name, "CUSTOMER-0123456");

  // Releasing keeps the name and the expiry, and leaves zero bytes after the owner.
  ASSERT_TRUE(store_.Unlock("orders", "alice"));
  Bytes b = ReadFileBytes(path_);
  Bytes expect = kvtest::Golden("lockfile_locked.hex");
  std::memset(&expect[23 + 21], 0, 17);
  EXPECT_EQ(kvtest::ToHex(b), kvtest::ToHex(expect));
}

TEST_F(LockFileTest, SetFileNameTrimsAndForcesTheExtension) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  locks.dat \t", "locks.KLK"},      {"locks", "locks.KLK"}, {"dir.d/locks", "dir.d/locks.KLK"},
      {"dir.d\\locks", "dir.d\\locks.KLK"}, {"a.b.klk", "a.b.KLK"},
  };
  for (const auto& c : cases) {
    store_.SetFileName(c.in);
    EXPECT_EQ(store_.FileName(), c.out) << c.in;
  }
  for (const char* bad : {"", "   ", "\t\r\n"}) {
    try {
      store_.SetFileName(bad);
      ADD_FAILURE() << "accepted an empty name";
    } catch (const KvException& e) { EXPECT_EQ(e.Message(), "Filename must be specified"); }
  }
  EXPECT_EQ(store_.FileName(), "a.b.KLK");
  EXPECT_EQ(TKvLockFile(nullptr).FileName(), "kavlon.KLK");
}

TEST_F(LockFileTest, CreateFileAndDeleteFile) {
  ASSERT_TRUE(store_.Lock("A", "o1", -1));
  store_.SetDefaultLockCount(5);
  store_.CreateFile(false);  // exists: left alone
  EXPECT_TRUE(store_.IsLock("A"));
  EXPECT_EQ(store_.LockCount(), 2);
  store_.CreateFile(true);
  EXPECT_FALSE(store_.IsLock("A"));
  EXPECT_EQ(store_.LockCount(), 5);
  EXPECT_EQ(ReadFileBytes(path_).size(), 23u + 5 * 46);
  store_.DeleteFile();
  EXPECT_FALSE(std::filesystem::exists(path_));
  store_.DeleteFile();  // nothing to delete
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) ADD_FAILURE() << "left behind: " << e.path();
}

// Whatever is wrong with the file, every operation fails and nothing is written.
TEST_F(LockFileTest, DamagedFilesMakeEveryOperationFail) {
  const Bytes good = kvtest::Golden("lockfile_locked.hex");
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"signature length", [](Bytes& b) { b[6] = 10; }},
      {"signature text", [](Bytes& b) { b[7] = 'k'; }},
      {"slots cut short", [](Bytes& b) { b.pop_back(); }},
      {"more slots than bytes", [](Bytes& b) { b[4] = 3; }},
      {"header cut short", [](Bytes& b) { b.resize(20); }},
      {"empty file", [](Bytes& b) { b.clear(); }},
      {"name longer than its field", [](Bytes& b) { b[23 + 4] = 17; }},
      {"owner longer than its field", [](Bytes& b) { b[69 + 21] = 200; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.damage(b);
    WriteFileBytes(path_, b);
    EXPECT_FALSE(store_.Lock("NEW", "o1", -1));
    EXPECT_FALSE(store_.IsLock("ORDERS"));
    EXPECT_FALSE(store_.CheckLockOwner("CUSTOMER-0123456", "bob"));
    EXPECT_FALSE(store_.Unlock("ORDERS", "alice"));
    store_.ForceUnlock("ORDERS");
    store_.UnlockOwner("bob", true);
    EXPECT_FALSE(store_.Open());
    EXPECT_EQ(ReadFileBytes(path_), b);
  }
  // Only the length and characters of the signature count, not its padding.
  Bytes padded = good;
  padded[22] = 'x';
  WriteFileBytes(path_, padded);
  EXPECT_TRUE(store_.CheckLockOwner("CUSTOMER-0123456", "bob"));
}

// A process that died inside an operation left the marker at 1; the OS lock
// is gone with it, so the marker is stale and the file usable.
TEST_F(LockFileTest, StaleMarkerIsReset) {
  ASSERT_TRUE(store_.Lock("A", "o1", -1));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TKvLockFile other(nullptr);
    other.SetFileName(path_);
    _exit(other.Open() && other.Reading() ? 0 : 1);  // dies with the file open
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(ReadFileBytes(path_).at(0), 1);

  EXPECT_TRUE(store_.CheckLockOwner("A", "o1"));
  EXPECT_TRUE(store_.Lock("B", "o2", -1));
  EXPECT_EQ(ReadFileBytes(path_).at(0), 0);
}

// While another process holds the OS lock the file is busy: operations fail
// after their retries, and work again once it is released.
TEST_F(LockFileTest, FileHeldElsewhereIsBusy) {
  ASSERT_TRUE(store_.Lock("A", "o1", -1));
  const Bytes before = ReadFileBytes(path_);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);  // its own open file: its own OS lock
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(store_.Lock("B", "o1", -1));
  EXPECT_FALSE(store_.IsLock("A"));
  EXPECT_FALSE(store_.Unlock("A", "o1"));
  EXPECT_EQ(ReadFileBytes(path_), before);
  ::close(fd);
  EXPECT_TRUE(store_.IsLock("A"));
  EXPECT_TRUE(store_.Lock("B", "o1", -1));
}

TEST_F(LockFileTest, OpenAndClose) {
  ASSERT_TRUE(store_.Lock("A", "o1", -1));
  ASSERT_TRUE(store_.Open());
  EXPECT_TRUE(store_.Reading());
  EXPECT_EQ(store_.LockCount(), 2);
  EXPECT_EQ(store_.Slot(0).Offset, 23);
  EXPECT_EQ(store_.Slot(0).Owner, "o1");
  EXPECT_EQ(store_.Slot(0).Expiry.Date, -1);
  EXPECT_FALSE(store_.Open());       // already open on this thread
  EXPECT_FALSE(store_.IsLock("A"));  // an operation inside an open file is busy
  store_.Close();
  EXPECT_EQ(ReadFileBytes(path_).at(0), 0);
  store_.Close();  // not open: nothing
  EXPECT_TRUE(store_.IsLock("A"));
}

// Unlock visits every slot of the name (without regard to case) and stops at
// the first free one.
TEST_F(LockFileTest, UnlockVisitsEverySlotOfTheName) {
  ASSERT_TRUE(store_.Lock("abc", "o1", -1));
  ASSERT_TRUE(store_.Lock("ABC", "o1", -1));
  EXPECT_TRUE(store_.Unlock("Abc", "o1"));
  EXPECT_FALSE(store_.IsLock("abc"));
  EXPECT_FALSE(store_.IsLock("ABC"));

  ASSERT_TRUE(store_.Lock("ABC", "o1", -1));
  EXPECT_TRUE(store_.Unlock("aBc", "o1"));  // "abc" comes first and is free
  EXPECT_TRUE(store_.IsLock("ABC"));

  ASSERT_TRUE(store_.Lock("abc", "o2", -1));
  EXPECT_FALSE(store_.Unlock("ABC", "o1"));  // "abc" of o2 refuses
  EXPECT_TRUE(store_.IsLock("ABC"));
}

// The file store takes the event's time only when the event says Done; else
// the clock of the machine that holds the file (here the local one).
TEST_F(LockFileTest, BaseTimeNeedsDone) {
  store_.OnNeedBaseTime = [](TObject*, TDateTime& t, bool&) { t = TDateTime(Now() - 1.0); };
  ASSERT_TRUE(store_.Lock("A", "o1", 60000));
  EXPECT_TRUE(store_.IsLock("A"));
  store_.OnNeedBaseTime = [](TObject*, TDateTime&, bool& done) { done = true; };  // time 0
  ASSERT_TRUE(store_.Lock("B", "o1", 60000));
  EXPECT_FALSE(store_.IsLock("B"));
  EXPECT_EQ(store_.Slot(1).Expiry.Date, DateDelta);  // 1899-12-30, plus one minute
  EXPECT_EQ(store_.Slot(1).Expiry.Time, 60000);
}

// Repeats a store operation that found the shared file busy: a store tries
// it only LockRetryCount times, and on a loaded machine the other side may
// hold the file longer.
template <class F>
bool Retried(F aOperation) {
  for (int tries = 0; tries <= 5000; ++tries)
    if (aOperation()) return true;
  return false;
}

// Two processes take turns on one lock through one file; the counter they
// guard with it loses no increment.
TEST(LockFileProcesses, TwoProcessesShareOneFile) {
  kvtest::TempDir dir;
  const std::string lockPath = dir.File("shared.KLK");
  const std::string counterPath = dir.File("counter");
  WriteFileBytes(counterPath, Bytes(4, 0));
  constexpr int kRounds = 150;

  auto work = [&](const std::string& me) {
    TKvLockFile s(nullptr);
    s.SetFileName(lockPath);
    s.SetLockRetryInterval(1);
    for (int i = 0; i < kRounds; ++i) {
      if (!Retried([&] { return s.Lock("M", me, -1); })) return false;
      if (!Retried([&] { return s.CheckLockOwner("M", me); })) return false;
      Bytes c = ReadFileBytes(counterPath);
      uint32_t n = 0;
      std::memcpy(&n, c.data(), 4);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      ++n;
      std::memcpy(c.data(), &n, 4);
      WriteFileBytes(counterPath, c);
      if (!Retried([&] { return s.Unlock("M", me); })) return false;
    }
    return Retried([&] { return s.Lock("held-by-" + me, me, -1); });
  };

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(work("child") ? 0 : 1);
  const bool parentOk = work("parent");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(parentOk);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Bytes c = ReadFileBytes(counterPath);
  uint32_t n = 0;
  std::memcpy(&n, c.data(), 4);
  EXPECT_EQ(n, 2u * kRounds);

  // Each sees the other's lock.
  TKvLockFile s(nullptr);
  s.SetFileName(lockPath);
  s.SetLockRetryInterval(1);
  EXPECT_TRUE(s.CheckLockOwner("held-by-child", "child"));
  EXPECT_FALSE(s.Lock("held-by-child", "parent", -1));
  EXPECT_TRUE(s.IsLock("held-by-parent"));
  EXPECT_FALSE(s.IsLock("M"));
  EXPECT_EQ(ReadFileBytes(lockPath).at(0), 0);
}

TEST(LockFileProps, PublishedProperties) {
  kvtest::TempDir dir;
  auto root = ReadForm(
      "object Locks: TKvLockFile\n"
      "  FileName = '  " +
      dir.File("shared.dat") +
      " '\n"
      "  EnableNetworkTime = True\n"
      "  LockRetryCount = 7\n"
      "  LockRetryInterval = 30\n"
      "  LockTimeOut = 1500\n"
      "  DefaultLockCount = 9\n"
      "end\n");
  auto* s = dynamic_cast<TKvLockFile*>(root.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->FileName(), dir.File("shared.KLK"));
  EXPECT_TRUE(s->EnableNetworkTime());
  EXPECT_EQ(s->LockRetryCount(), 7);
  EXPECT_EQ(s->LockRetryInterval(), 30);
  EXPECT_EQ(s->LockTimeOut(), 1500);
  EXPECT_EQ(s->DefaultLockCount(), 9);
  EXPECT_THROW(LoadForm(s, "object Locks: TKvLockFile\n  DefaultLockCount = 65536\nend\n"), Exception);
  EXPECT_THROW(LoadForm(s, "object Locks: TKvLockFile\n  FileName = ' '\nend\n"), Exception);

  TKvLockFile fresh(nullptr);
  const std::string saved = SaveForm(&fresh);
  for (const char* name :
       {"FileName", "EnableNetworkTime", "LockRetryCount", "LockRetryInterval", "LockTimeOut", "DefaultLockCount"})
    EXPECT_EQ(saved.find(name), std::string::npos) << name << " is at its default";
}

}  // namespace

namespace {

// Two stores of one process on one file, each used from its own thread, keep
// each other out like two processes do.
TEST(LockFileProcesses, TwoStoresInOneProcess) {
  kvtest::TempDir dir;
  const std::string lockPath = dir.File("shared.KLK");
  constexpr int kRounds = 200;
  // Read and written apart, so that two holders at once would lose a count.
  std::atomic<int> guarded{0};
  std::atomic<int> failures{0};

  auto work = [&](const std::string& me) {
    TKvLockFile s(nullptr);
    s.SetFileName(lockPath);
    s.SetLockRetryInterval(1);
    for (int i = 0; i < kRounds; ++i) {
      if (!Retried([&] { return s.Lock("M", me, -1); })) {
        ++failures;
        return;
      }
      const int seen = guarded.load(std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      guarded.store(seen + 1, std::memory_order_relaxed);
      if (!Retried([&] { return s.Unlock("M", me); })) {
        ++failures;
        return;
      }
    }
  };
  std::thread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(guarded.load(), 2 * kRounds);
}

}  // namespace

// The leftovers of a save killed while it wrote the file aside go with the
// next save of the file.
TEST_F(LockFileTest, ANewFileRemovesTheLeftoversOfKilledSaves) {
  std::ofstream(path_ + ".tmp-k1lled") << std::string(4096, 'x');
  store_.CreateFile(true);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp-k1lled"));
  EXPECT_EQ(kvtest::ToHex(ReadFileBytes(path_)), kvtest::ToHex(kvtest::Golden("lockfile_new.hex")));
}
