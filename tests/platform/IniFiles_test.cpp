/*
 * Runs TIniFile and TMemIniFile against real files in a temporary directory and checks both the
 * values read back and the exact bytes left on disk. A typical test seeds a file with WriteFile,
 * reads or changes it through an ini object, then looks at the result from outside with ReadFile,
 * StatOf or DirEntries. TIniFile has each write on disk when the call returns, so the file is
 * inspected while the object is still alive, whereas TMemIniFile holds its changes until
 * UpdateFile.
 */
#include "platform/rtl/IniFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/classes/StringLists.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using V = std::vector<std::string>;

namespace {

// Binary mode keeps line ends as they are on disk, so CRLF files compare byte for byte. A file
// that cannot be opened gives an empty string, not a test failure.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites the file in place, so an existing file keeps its inode and mode.
void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

V Lines(const TStrings& list) {
  V r;
  for (int32_t i = 0; i < list.Count(); ++i) r.push_back(list[i]);
  return r;
}

// Directory order is unspecified, so the names are sorted before they are compared. The iterator
// leaves out only "." and "..", so a leftover hidden file would show up too.
V DirEntries(const std::filesystem::path& dir) {
  V r;
  for (const auto& e : std::filesystem::directory_iterator(dir)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// The word struct is needed because the function stat hides the type of the same name. ASSERT_EQ
// cannot be used in a function that returns a value, so after a failed call the zeroed struct is
// returned.
struct stat StatOf(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0);
  return st;
}

}  // namespace

TEST(IniFiles, WritesRoundTripThroughTheFile) {
  kvtest::TempDir dir;
  const std::string name = dir.File("app.ini");
  {
    // The inner block ends this object's life before the second one is built, so the values read
    // below can come only from the file.
    TIniFile ini(name);
    ini.WriteString("Server", "Host", "db.local");
    ini.WriteInteger("Server", "Port", 8090);
    ini.WriteBool("Server", "Secure", true);
    ini.WriteString("Server", "Empty", "");
    ini.WriteFloat("Tuning", "Ratio", 0.25);
    ini.WriteBool("Tuning", "Trace", false);
  }
  EXPECT_EQ(ReadFile(name), "[Server]\nHost=db.local\nPort=8090\nSecure=1\nEmpty=\n\n[Tuning]\nRatio=0.25\nTrace=0\n");

  TIniFile ini(name);
  EXPECT_EQ(ini.ReadString("Server", "Host", ""), "db.local");
  EXPECT_EQ(ini.ReadInteger("Server", "Port", 0), 8090);
  // Both boolean defaults are the opposite of the stored value, so falling back to the default
  // would fail the check.
  EXPECT_TRUE(ini.ReadBool("Server", "Secure", false));
  EXPECT_FALSE(ini.ReadBool("Tuning", "Trace", true));
  EXPECT_DOUBLE_EQ(ini.ReadFloat("Tuning", "Ratio", 0), 0.25);
  EXPECT_EQ(ini.ReadString("Server", "Empty", "default"), "");  // present, empty
  EXPECT_EQ(ini.ReadString("Server", "Missing", "default"), "default");
  EXPECT_EQ(ini.ReadString("Nowhere", "Host", "default"), "default");
  EXPECT_EQ(ini.ReadInteger("Server", "Missing", -1), -1);
}

TEST(IniFiles, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  kvtest::TempDir dir;
  const std::string name = dir.File("case.ini");
  WriteFile(name, "[Server]\nHost=a\n");
  TIniFile ini(name);
  EXPECT_EQ(ini.ReadString("SERVER", "host", ""), "a");
  // The key matches Host whatever the case, so only the text after '=' changes. Port is new and
  // keeps the spelling given here, while its section header stays [Server].
  ini.WriteString("server", "HOST", "b");
  ini.WriteString("sErVeR", "Port", "1");
  EXPECT_EQ(ReadFile(name), "[Server]\nHost=b\nPort=1\n");
  EXPECT_TRUE(ini.ValueExists("server", "PORT"));
  EXPECT_TRUE(ini.SectionExists("SERVER"));
}

TEST(IniFiles, RewritingKeepsCommentsOrderLineEndsAndUntouchedLines) {
  kvtest::TempDir dir;
  const std::string name = dir.File("keep.ini");
  WriteFile(name,
            "; settings\r\n[Main]\r\n  Name = Kavlon  \r\n# note\r\nbroken line\r\nCount=3\r\n\r\n"
            "[Other]\r\nA=1\r\n");
  TIniFile ini(name);
  EXPECT_EQ(ini.ReadString("Main", "Name", ""), "Kavlon");  // blanks around key and value dropped
  // Count changes in its own place. New goes in ahead of the blank line that closes Main, and the
  // unknown Third is appended after a blank line of its own. The added lines take the CRLF ends
  // the file already has.
  ini.WriteString("Main", "Count", "4");
  ini.WriteString("Main", "New", "n");
  ini.WriteString("Other", "B", "2");
  ini.WriteString("Third", "C", "3");
  EXPECT_EQ(ReadFile(name),
            "; settings\r\n[Main]\r\n  Name = Kavlon  \r\n# note\r\nbroken line\r\nCount=4\r\nNew=n\r\n\r\n"
            "[Other]\r\nA=1\r\nB=2\r\n\r\n[Third]\r\nC=3\r\n");
}

TEST(IniFiles, MalformedLinesAreSkipped) {
  kvtest::TempDir dir;
  const std::string name = dir.File("bad.ini");
  std::string text = "orphan=1\n[A\n[]\nnovalue\n=nokey\n   \n\x01\x02\xff=";
  // The NUL is appended on its own because building a string from a literal stops at the first
  // one.
  text += '\0';
  text += "x\n[Good] trailing\nk=v=w\n" + std::string(100000, 'z') + "\n[Second]\n;c=1\n#d=2\ne = 5\n";
  WriteFile(name, text);
  TIniFile ini(name);
  TStringList list;
  ini.ReadSections(list);
  EXPECT_EQ(Lines(list), (V{"Good", "Second"}));
  // The list is reused without clearing, so each read has to replace its contents; otherwise Good
  // and Second would still stand before k.
  ini.ReadSection("Good", list);
  EXPECT_EQ(Lines(list), (V{"k"}));
  EXPECT_EQ(ini.ReadString("Good", "k", ""), "v=w");  // the first '=' splits
  ini.ReadSectionValues("Second", list);
  EXPECT_EQ(Lines(list), (V{"e=5"}));
  EXPECT_EQ(ini.ReadString("", "orphan", "none"), "none");

  // A file that is not text at all reads as (almost) nothing, without failing.
  std::string junk;
  // 7919 is odd, so each run of 256 steps yields every byte value once, NUL and line ends
  // included, and the junk is the same on every run.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  WriteFile(name, junk);
  ini.ReadSections(list);
  ini.ReadString("x", "y", "");
  ini.WriteString("Fresh", "Key", "1");
  EXPECT_EQ(ini.ReadString("Fresh", "Key", ""), "1");
}

TEST(IniFiles, IntegersAndBooleans) {
  kvtest::TempDir dir;
  const std::string name = dir.File("num.ini");
  WriteFile(name,
            "[N]\nhex=0x1F\ndollar=$10\nneg=-5\nspaced= 7 \njunk=12abc\nbig=99999999999\nempty=\n"
            "zero=0\none=1\ntwo=2\nyes=yes\n");
  TIniFile ini(name);
  struct IntCase {
    const char* key;
    int32_t expected;
  };
  // 0x1F is 16 + 15 = 31 and $10 is 16. 99999999999 is above the int32_t maximum of 2147483647 and
  // yields the default, not a clamped number, just like trailing junk, an empty value and a
  // missing key.
  for (const IntCase& c : {IntCase{"hex", 31}, IntCase{"dollar", 16}, IntCase{"neg", -5}, IntCase{"spaced", 7},
                           IntCase{"junk", -1}, IntCase{"big", -1}, IntCase{"empty", -1}, IntCase{"none", -1}})
    EXPECT_EQ(ini.ReadInteger("N", c.key, -1), c.expected) << c.key;
  EXPECT_FALSE(ini.ReadBool("N", "zero", true));
  EXPECT_TRUE(ini.ReadBool("N", "one", false));
  EXPECT_TRUE(ini.ReadBool("N", "two", false));
  // Text that is not a number gives back whichever default was passed, which takes both calls to
  // show.
  EXPECT_TRUE(ini.ReadBool("N", "yes", true));
  EXPECT_FALSE(ini.ReadBool("N", "yes", false));
}

TEST(IniFiles, SectionsKeysAndErasing) {
  kvtest::TempDir dir;
  const std::string name = dir.File("sect.ini");
  // x comes back as X within A, and the section itself comes back as [a]. Reads stop at the first
  // match, while deleting and erasing have to catch the repeats.
  WriteFile(name, "[A]\nx=1\ny=2\nX=3\n[Empty]\n; only a comment\n[B]\nz=1\n[a]\nx=9\nw=3\n");
  TIniFile ini(name);
  TStringList list;
  ini.ReadSections(list);
  EXPECT_EQ(Lines(list), (V{"A", "Empty", "B"}));
  ini.ReadSection("a", list);  // the first A counts; duplicate keys once
  EXPECT_EQ(Lines(list), (V{"x", "y"}));
  ini.ReadSectionValues("A", list);
  EXPECT_EQ(Lines(list), (V{"x=1", "y=2"}));
  EXPECT_EQ(ini.ReadString("A", "w", "none"), "none");
  EXPECT_FALSE(ini.SectionExists("Empty"));  // no keys
  EXPECT_FALSE(ini.SectionExists("Missing"));

  ini.DeleteKey("A", "x");  // both spellings
  // Had only x=1 been removed, X=3 would now be found in its place.
  EXPECT_FALSE(ini.ValueExists("A", "x"));
  EXPECT_TRUE(ini.ValueExists("A", "y"));
  ini.EraseSection("a");  // every block of it
  EXPECT_EQ(ReadFile(name), "[Empty]\n; only a comment\n[B]\nz=1\n");
  ini.DeleteKey("Missing", "k");
  ini.EraseSection("Missing");
  EXPECT_EQ(ReadFile(name), "[Empty]\n; only a comment\n[B]\nz=1\n");
}

TEST(IniFiles, EveryWriteReplacesTheFileAtomically) {
  kvtest::TempDir dir;
  const std::string name = dir.File("atomic.ini");
  TIniFile ini(name);
  ini.WriteString("S", "k", "1");
  EXPECT_EQ(StatOf(name).st_mode & 07777, 0600u);  // a new file is private

  // A mode other than the 0600 of a new file, so that a kept mode can be told from a freshly set
  // one.
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  ino_t before = StatOf(name).st_ino;
  ini.WriteString("S", "k", "2");
  struct stat after = StatOf(name);
  EXPECT_NE(after.st_ino, before);  // renamed into place, not written over
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(DirEntries(dir.Path()), V{"atomic.ini"});  // no temporary file left

  // Through a symbolic link, the file it names is replaced and the link stays.
  const std::string link = dir.File("link.ini");
  std::filesystem::create_symlink(name, link);
  TIniFile viaLink(link);
  viaLink.WriteString("S", "k", "3");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(name), "[S]\nk=3\n");

  // A failed write raises and leaves nothing behind.
  const std::string nowhere = dir.File("missing/dir/x.ini");
  // Building the object on a path whose directory is missing does not throw; only the write does.
  TIniFile bad(nowhere);
  try {
    bad.WriteString("S", "k", "1");
    ADD_FAILURE() << "no exception";
  } catch (const EIniFileException& e) { EXPECT_EQ(e.Message(), "Unable to write to " + nowhere); }
  // The refused value must not linger in the object, or this read would return 1.
  EXPECT_EQ(bad.ReadString("S", "k", "none"), "none");
  EXPECT_EQ(DirEntries(dir.Path()), (V{"atomic.ini", "link.ini"}));
}

TEST(IniFiles, ReadsSeeChangesMadeByOthers) {
  kvtest::TempDir dir;
  const std::string name = dir.File("shared.ini");
  TIniFile reader(name);
  EXPECT_EQ(reader.ReadString("S", "k", "none"), "none");
  TIniFile writer(name);
  writer.WriteString("S", "k", "1");
  EXPECT_EQ(reader.ReadString("S", "k", ""), "1");
  // The inode stays the same here, so noticing only replaced files would not be enough.
  WriteFile(name, "[S]\nk=22\n");  // an editor writing in place
  EXPECT_EQ(reader.ReadString("S", "k", ""), "22");
  // A write through the reader keeps the other's changes.
  writer.WriteString("S", "other", "x");
  // The reader last saw the file before "other" was added. The write has to start from the current
  // contents, or that line would be lost.
  reader.WriteString("S", "mine", "y");
  EXPECT_EQ(ReadFile(name), "[S]\nk=22\nother=x\nmine=y\n");
  std::filesystem::remove(name);
  EXPECT_EQ(reader.ReadString("S", "k", "gone"), "gone");
}

TEST(IniFiles, WritesThatWouldBreakTheFileAreRefused) {
  kvtest::TempDir dir;
  const std::string name = dir.File("refuse.ini");
  TIniFile ini(name);
  ini.WriteString("S", "k", "1");
  const std::string before = ReadFile(name);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Written out, these would read back as something else: key "a=b" with value 1 would split at
  // the first '=' into a and "b=1", a line break in the value would add a second key x, and ";k"
  // would turn into a comment.
  for (const Case& c :
       {Case{"S", "a=b", "1"}, Case{"S", "k", "1\nx=2"}, Case{"S]", "k", "1"}, Case{"S\n[T", "k", "1"},
        Case{"S", "", "1"}, Case{"", "k", "1"}, Case{"S", ";k", "1"}, Case{"S", "[k", "1"}, Case{"S", "k\nx", "1"}})
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EIniFileException) << c.section << "/" << c.key;
  EXPECT_EQ(ReadFile(name), before);
}

TEST(IniFiles, MemIniFileWritesOnlyOnUpdateFile) {
  kvtest::TempDir dir;
  const std::string name = dir.File("mem.ini");
  WriteFile(name, "; head\n[S]\nk=1\n");
  TMemIniFile ini(name);
  ini.WriteString("S", "k", "2");
  ini.WriteInteger("T", "n", 5);
  EXPECT_EQ(ReadFile(name), "; head\n[S]\nk=1\n");
  EXPECT_EQ(ini.ReadString("s", "K", ""), "2");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(name), "; head\n[S]\nk=2\n\n[T]\nn=5\n");
  EXPECT_EQ(DirEntries(dir.Path()), V{"mem.ini"});

  TStringList lines;
  ini.GetStrings(lines);
  // The separator line added before [T] counts as an empty string in the list.
  EXPECT_EQ(Lines(lines), (V{"; head", "[S]", "k=2", "", "[T]", "n=5"}));
  lines.Clear();
  lines.Add("[New]");
  lines.Add("a=b");
  // Replaces the whole contents, not merging, so section S is gone afterwards.
  ini.SetStrings(lines);
  EXPECT_EQ(ini.ReadString("New", "a", ""), "b");
  EXPECT_EQ(ini.ReadString("S", "k", "gone"), "gone");
  ini.Clear();
  EXPECT_EQ(ini.ReadString("New", "a", "gone"), "gone");
}

TEST(IniFiles, AFifoUnderTheNameReadsAsEmpty) {
  kvtest::TempDir dir;
  const std::string name = dir.File("pipe.ini");
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  TIniFile ini(name);  // without a writer on the pipe, opening it must not wait
  EXPECT_EQ(ini.ReadString("S", "k", "def"), "def");
  TMemIniFile mem(name);
  EXPECT_FALSE(mem.SectionExists("S"));
}
