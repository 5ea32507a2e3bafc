// Saves that write aside and rename: a save removes the temporaries that
// killed saves of the same file left behind, and leaves alone the ones of
// saves still under way and every other file.
#include "platform/rtl/SaveFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/rtl/IniFiles.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// The names in the folder.
std::set<std::string> Names(const kvtest::TempDir& aDir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(aDir.Path())) names.insert(e.path().filename().string());
  return names;
}

// A full-size temporary as a save killed with kill -9 leaves it: nobody holds it.
void Leftover(const std::string& aPath) { std::ofstream(aPath) << std::string(4096, 'x'); }

}  // namespace

TEST(SaveFiles, StaleTemporariesGoLiveOnesAndOtherFilesStay) {
  kvtest::TempDir dir;
  const std::string target = dir.File("data.ini");
  Leftover(target + ".tmp-Ab12Cd");
  Leftover(target + ".tmp-ZZZZZZ");
  // Not a temporary of this file's saves: other names, other lengths.
  Leftover(target + ".tmp-Ab12C");
  Leftover(target + ".tmp-Ab12Cde");
  Leftover(dir.File("other.ini.tmp-Ab12Cd"));
  Leftover(target + ".new");
  // A save under way in another thread or process holds its temporary.
  std::string live;
  const int liveFd = CreateSaveTemp(target, live);
  ASSERT_GE(liveFd, 0);

  std::string mine;
  const int fd = CreateSaveTemp(target, mine);
  ASSERT_GE(fd, 0);
  EXPECT_NE(mine, live);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
  ::unlink(mine.c_str());

  const std::string name = "data.ini";
  EXPECT_EQ(Names(dir), (std::set<std::string>{name + ".tmp-Ab12C", name + ".tmp-Ab12Cde", "other.ini.tmp-Ab12Cd",
                                               name + ".new", std::filesystem::path(live).filename().string()}));
  ::close(liveFd);
  // Once its save is gone, the next save removes it as well.
  RemoveStaleSaveTemps(target);
  EXPECT_FALSE(std::filesystem::exists(live));
}

// The ini writer: the leftovers of killed saves of the file go with the next
// save, and the saved file holds the new values.
TEST(SaveFiles, IniWriterRemovesItsLeftovers) {
  kvtest::TempDir dir;
  const std::string path = dir.File("settings.ini");
  for (const char* suffix : {".tmp-aaaaaa", ".tmp-B0B0B0", ".tmp-123456"}) Leftover(path + suffix);
  {
    TMemIniFile ini(path);
    ini.WriteString("main", "key", "value");
    ini.UpdateFile();
  }
  EXPECT_EQ(Names(dir), std::set<std::string>{"settings.ini"});
  TMemIniFile again(path);
  EXPECT_EQ(again.ReadString("main", "key", ""), "value");
}
