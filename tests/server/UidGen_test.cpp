#include "server/UidGen.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/classes/TextForm.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string FileText(const std::string& path) {
  const std::vector<uint8_t> b = FileBytes(path);
  return std::string(b.begin(), b.end());
}

std::vector<uint8_t> Preamble(const char* signature, uint8_t lockWord = 0) {
  std::vector<uint8_t> b(29, 0);
  b[0] = lockWord;
  b[4] = 14;
  std::memcpy(&b[5], signature, 14);
  return b;
}

// A generator on a file in a fresh folder, quick to give up on a busy store.
struct FileGen {
  kvtest::TempDir dir;
  TUIDGen gen{nullptr};
  std::string path;
  FileGen() {
    gen.SEtFile(dir.File("ids"));
    path = gen.FileName();
    gen.SetLockRetryInterval(1);
  }
};

}  // namespace

TEST(UidGen, NewStoreAndCounterLayout) {
  FileGen f;
  EXPECT_EQ(f.path, f.dir.File("ids.GEN"));
  EXPECT_FALSE(std::filesystem::exists(f.path));
  EXPECT_EQ(f.gen.ReadValue("A", 5), 1) << "a new counter starts at 1";
  std::vector<uint8_t> expected = Preamble("KAVLON.UID.V.3");
  std::vector<uint8_t> entry(41, 0);
  entry[0] = 1, entry[1] = 'A', entry[33] = 1;
  expected.insert(expected.end(), entry.begin(), entry.end());
  EXPECT_EQ(FileBytes(f.path), expected) << "70 bytes, lock word cleared";

  EXPECT_EQ(f.gen.ReadValue("A", 5), 6);
  EXPECT_EQ(f.gen.GetCurValue("A"), 6);
  EXPECT_EQ(f.gen.ReadValue("a", 1), 7) << "names compare ignoring case";
  EXPECT_FALSE(f.gen.Active()) << "file mode gives the store back after each operation";

  f.gen.CreateFile(true);
  EXPECT_EQ(FileBytes(f.path), Preamble("KAVLON.UID.V.3")) << "a new store is the 29-byte preamble";
}

TEST(UidGen, CountersReadResetAndNames) {
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "file");
    FileGen f;
    f.gen.SetInMemory(inMemory);
    EXPECT_EQ(f.gen.GetCurValue("none"), 0);
    EXPECT_EQ(f.gen.ReadCurValues("none"), 0);
    EXPECT_EQ(f.gen.Count(), 0) << "unknown names are not created";

    const int64_t big = (int64_t{1} << 40) + 7;
    f.gen.Reset("big", big);
    EXPECT_EQ(f.gen.ReadCurValues("BIG"), big);
    EXPECT_EQ(f.gen.ReadValue("big", 1), big + 1);
    f.gen.Reset("big", 3);
    EXPECT_EQ(f.gen.ReadValue("big", -1), 2) << "a negative step counts down";

    const std::string longName(32, 'n');
    EXPECT_EQ(f.gen.ReadValue(longName + "-one", 1), 1);
    EXPECT_EQ(f.gen.ReadValue(longName + "-two", 1), 2) << "the first 32 characters name the counter";

    for (int i = 0; i < 10; ++i) f.gen.ReadValue("c" + std::to_string(i), 1);
    EXPECT_EQ(f.gen.Count(), 12);
    EXPECT_EQ(f.gen.GetNames(0), "big");
    EXPECT_EQ(f.gen.GetNames(1), longName);
    EXPECT_EQ(f.gen.ReadCurIndex(2), 1);
    EXPECT_EQ(ErrorOf([&] { f.gen.GetNames(12); }), "List index out of bounds (12)");
    EXPECT_EQ(ErrorOf([&] { f.gen.ReadCurIndex(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(f.gen.ReadValue("big", 1), 3) << "no lock left behind by a failed operation";
    EXPECT_EQ(std::filesystem::exists(f.path), !inMemory) << "in memory nothing reaches the disk";
  }
}

TEST(UidGen, MemoryStoreLivesUntilClose) {
  TUIDGen gen(nullptr);
  gen.SetInMemory(true);
  EXPECT_EQ(gen.ReadValue("A", 1), 1);
  EXPECT_EQ(gen.ReadValue("A", 1), 2);
  EXPECT_TRUE(gen.Active());
  EXPECT_EQ(ErrorOf([&] { gen.SetInMemory(false); }), "Can not change property on Active");
  gen.Close();
  EXPECT_EQ(gen.ReadCurValues("A"), 0) << "the counters go with the memory store";
  EXPECT_EQ(ErrorOf([&] { gen.SEtFile("  "); }), "Filename must be specified");
  EXPECT_EQ(gen.FileName(), "Uid.GEN");
}

TEST(UidGen, ExportWritesTheNextIdsForTheTextGenerator) {
  kvtest::TempDir dir;
  TUIDGen gen(nullptr);
  gen.SetInMemory(true);
  gen.Reset("A", 3);
  gen.Reset("B", 10);
  const std::string ini = dir.File("UidGen.ini");
  gen.ExportToText(ini);
  EXPECT_EQ(FileText(ini), "[UIDGEN]\r\nA=4\r\nB=11\r\n");
  EXPECT_EQ(gen.ReadValue("A", 1), 4) << "the memory store works on after an export";

  TUidGenText text(nullptr);
  text.SetFileName(ini);
  text.Open();
  ASSERT_TRUE(text.GetActive());
  EXPECT_EQ(text.ReadValue("B", 1), 11) << "no id is given twice across the export";
}

TEST(UidGen, BusyOrForeignStoreCannotBeLocked) {
  FileGen f;
  f.gen.CreateFile(false);
  f.gen.SetLockRetryCount(0);
  EXPECT_EQ(ErrorOf([&] { f.gen.ReadValue("A", 1); }), "Can not lock uid");
  EXPECT_FALSE(f.gen.Open());

  f.gen.SetLockRetryCount(3);
  f.gen.SetLockRetryInterval(20);
  PutFileBytes(f.path, Preamble("KAVLON.UID.V.3", 1));  // left locked by a generator that died
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { f.gen.Count(); }), "Can not lock uid");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));
  EXPECT_EQ(FileBytes(f.path), Preamble("KAVLON.UID.V.3", 1)) << "the store is left as it was";

  std::vector<uint8_t> damaged = Preamble("KAVLON.UID.V.3");
  damaged.resize(29 + 41, 0);
  damaged[29] = 40;  // a name longer than its field
  PutFileBytes(f.path, damaged);
  f.gen.SetLockRetryCount(1);
  EXPECT_EQ(ErrorOf([&] { f.gen.ReadValue("A", 1); }), "Can not lock uid");
  EXPECT_EQ(FileBytes(f.path), damaged) << "a damaged store keeps no lock word";

  PutFileBytes(f.path, std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'o', 'r', 'e'});
  EXPECT_EQ(ErrorOf([&] { f.gen.Reset("A", 1); }), "Can not lock uid");
  EXPECT_EQ(FileText(f.path), "not a store") << "nothing is written into another kind of file";
}

TEST(UidGen, OpenKeepsTheStoreForItsOperations) {
  FileGen f;
  ASSERT_TRUE(f.gen.Open());
  EXPECT_TRUE(f.gen.Active());
  EXPECT_EQ(FileBytes(f.path).at(0), 1) << "held";
  EXPECT_EQ(f.gen.ReadValue("A", 1), 1);
  EXPECT_EQ(f.gen.ReadValue("A", 1), 2) << "operations of the generator itself work on its open store";
  {
    TUIDGen other(nullptr);
    other.SEtFile(f.path);
    other.SetLockRetryCount(2);
    other.SetLockRetryInterval(1);
    EXPECT_EQ(ErrorOf([&] { other.ReadValue("A", 1); }), "Can not lock uid") << "another generator waits";
  }
  f.gen.Close();
  EXPECT_EQ(FileBytes(f.path).at(0), 0);
  {
    TUIDGen gen(nullptr);
    gen.SEtFile(f.path);
    ASSERT_TRUE(gen.Open());
  }
  EXPECT_EQ(FileBytes(f.path).at(0), 0) << "a generator destroyed while open clears its lock word";
  EXPECT_EQ(f.gen.ReadValue("A", 1), 3);
}

TEST(UidGen, VersionTwoStoreIsConvertedAtItsFirstLoad) {
  FileGen f;
  std::vector<uint8_t> v2 = Preamble("KAVLON.UID.V.2");
  auto add = [&](const std::string& name, uint32_t value) {
    std::vector<uint8_t> e(37, 0);
    e[0] = static_cast<uint8_t>(name.size());
    std::memcpy(&e[1], name.data(), name.size());
    std::memcpy(&e[33], &value, 4);
    v2.insert(v2.end(), e.begin(), e.end());
  };
  add("ORDERS", 41);
  add("ITEMS", 4000000000u);
  add("orders", 50);  // repeated ignoring case: the last entry wins
  PutFileBytes(f.path, v2);

  EXPECT_EQ(f.gen.Count(), 2);
  const std::vector<uint8_t> v3 = FileBytes(f.path);
  ASSERT_EQ(v3.size(), 29u + 2 * 41);
  EXPECT_EQ(std::string(v3.begin() + 5, v3.begin() + 19), "KAVLON.UID.V.3");
  EXPECT_EQ(v3[0], 0);
  EXPECT_EQ(f.gen.GetNames(0), "ORDERS");
  EXPECT_EQ(f.gen.ReadCurValues("orders"), 50);
  EXPECT_EQ(f.gen.ReadValue("ITEMS", 1), 4000000001) << "values beyond 32 bits after the conversion";
}

// Two processes draw from one store: every id is given once.
TEST(UidGen, TwoProcessesNeverShareAnId) {
  FileGen f;
  const std::string out = f.dir.File("child-ids");
  constexpr int kRounds = 150;
  auto draw = [&](std::vector<int64_t>& ids) {
    TUIDGen gen(nullptr);
    gen.SEtFile(f.path);
    gen.SetLockRetryCount(100000);
    gen.SetLockRetryInterval(1);
    for (int i = 0; i < kRounds; ++i) ids.push_back(gen.ReadValue("K", 1));
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<int64_t> ids;
    try {
      draw(ids);
    } catch (...) { _exit(1); }
    {
      std::ofstream o(out);
      for (int64_t id : ids) o << id << "\n";
    }
    _exit(0);
  }
  std::vector<int64_t> mine;
  draw(mine);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<int64_t> all(mine.begin(), mine.end());
  std::ifstream in(out);
  int64_t id;
  int theirs = 0;
  while (in >> id) all.insert(id), ++theirs;
  EXPECT_EQ(theirs, kRounds);

  EXPECT_EQ(all.size(), 2u * kRounds);
  EXPECT_EQ(*all.rbegin(), 2 * kRounds);
}

TEST(UidGenText, CountersInAnIniFile) {
  kvtest::TempDir dir;
  TUidGenText gen(nullptr);
  EXPECT_EQ(gen.FileName(), "UidGen.ini");
  gen.SetFileName(dir.File("ids.ini"));
  EXPECT_EQ(ErrorOf([&] { gen.ReadValue("A", 1); }), "Can not lock uid") << "closed";
  EXPECT_EQ(ErrorOf([&] { gen.ReadCurValues("A"); }), "Can not lock uid");
  gen.Open();
  ASSERT_TRUE(gen.GetActive());
  EXPECT_EQ(gen.ReadValue("A", 7), 0);
  EXPECT_EQ(gen.ReadValue("A", 7), 1) << "the step is not used";
  EXPECT_EQ(gen.ReadCurValues("A"), 2);
  EXPECT_EQ(FileText(dir.File("ids.ini")), "[UIDGEN]\nA=2\n");
  EXPECT_EQ(gen.GetNames(0), "");
  EXPECT_EQ(ErrorOf([&] { gen.GetCurValue("A"); }), "Abstract Error");
  EXPECT_EQ(ErrorOf([&] { gen.Reset("A", 1); }), "Abstract Error");
  for (const std::string bad : {"a=b", "[x", ";x", "#x", "a\nb", "", " a"})
    EXPECT_EQ(ErrorOf([&] { gen.ReadValue(bad, 1); }), "Invalid uid name \"" + bad + "\"") << bad;
  EXPECT_EQ(FileText(dir.File("ids.ini")), "[UIDGEN]\nA=2\n") << "refused names leave the file alone";
  gen.Close();
  EXPECT_FALSE(gen.GetActive());
}

TEST(UidGenForms, PublishedProperties) {
  kvtest::TempDir dir;
  auto root = ReadForm(
      "object Ids: TUIDGen\n"
      "  FileName = '" +
      dir.File("keys.dat") +
      "'\n"
      "  LockRetryCount = 7\n"
      "  LockRetryInterval = 30\n"
      "  InMemory = True\n"
      "end\n");
  auto* g = dynamic_cast<TUIDGen*>(root.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->FileName(), dir.File("keys.GEN"));
  EXPECT_EQ(g->LockRetryCount(), 7);
  EXPECT_EQ(g->LockRetryInterval(), 30);
  EXPECT_TRUE(g->InMemory());
  EXPECT_EQ(g->AAbout_Kavlon(), "Kavlon v3.2");

  TUIDGen fresh(nullptr);
  const std::string saved = SaveForm(&fresh);
  for (const char* name : {"FileName", "LockRetryCount", "LockRetryInterval", "InMemory"})
    EXPECT_EQ(saved.find(name), std::string::npos) << name << " is at its default";

  auto text = ReadForm("object Ids: TUidGenText\n  FileName = 'other.ini'\nend\n");
  auto* t = dynamic_cast<TUidGenText*>(text.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FileName(), "other.ini");
}

// The leftovers of a store save killed while it wrote the file aside go with
// the next save of the store.
TEST(UidGen, ANewStoreRemovesTheLeftoversOfKilledSaves) {
  FileGen f;
  std::ofstream(f.path + ".tmp-k1lled") << std::string(4096, 'x');
  f.gen.CreateFile(true);
  EXPECT_FALSE(std::filesystem::exists(f.path + ".tmp-k1lled"));
  EXPECT_EQ(FileBytes(f.path), Preamble("KAVLON.UID.V.3"));
}
