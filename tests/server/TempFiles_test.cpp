/*
 * Checks how temporary files are named, placed, created and compressed. Names draw on one counter
 * shared by the whole process, so the tests take a generated name apart with Split and compare its
 * counter with that of an earlier call. Only the first test expects fixed numbers, and it runs in
 * a child process. Files are made inside a TempDir, while the environment test changes TMPDIR for
 * the process and puts it back at the end.
 */
#include "server/TempFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ZLib.h"
#include "tests/support/TestSupport.h"

namespace tempfilestest {

using namespace kv;
namespace fs = std::filesystem;

// The counter and user id of a temporary file name: "<counter>-<user>.tmp".
struct NameParts {
  // Keeps its trailing slash, and is empty when the name has no slash.
  std::string folder;
  uint64_t counter = 0;
  std::string counterText, userText;
};

// Takes a generated name apart from its last slash on. The counter is read as hexadecimal:
// "001F-00AB.tmp" gives counter 31 and user text "00AB". The EXPECT checks report a malformed name
// but do not stop the function.
NameParts Split(const std::string& name) {
  NameParts p;
  size_t slash = name.rfind('/');
  p.folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string file = name.substr(p.folder.size());
  size_t dash = file.find('-');
  EXPECT_NE(dash, std::string::npos) << name;
  EXPECT_TRUE(file.size() > 4 && file.ends_with(".tmp")) << name;
  p.counterText = file.substr(0, dash);
  // Leaves out the dash and the four characters of ".tmp": in "0001-12345.tmp" that is 14 - 4 - 1
  // - 4 = 5 characters.
  p.userText = file.substr(dash + 1, file.size() - dash - 1 - 4);
  p.counter = std::stoull(p.counterText, nullptr, 16);
  return p;
}

// The mask drops the file type bits, so the result compares directly with 0600. A missing file
// gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process's first names carry the counters 1 and 2. Checked in a process of
// its own so that no other test has taken a name before.
TEST(TempFiles, AProcessStartsCountingAtOne) {
  // The threadsafe style runs the test binary afresh for the child. A plain fork would inherit a
  // counter that earlier tests had moved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string a = kvGetTempFileName("", 0xAB);
        std::string b = kvGetTempFileName("", 0x12345);
        bool ok = a == "0001-00AB.tmp" && b == "0002-12345.tmp";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TempFiles, NamesCountUpAndCarryFolderAndUser) {
  kvtest::TempDir dir;
  const std::string folder = dir.Path().string();
  NameParts a = Split(kvGetTempFileName(folder, 7));
  NameParts b = Split(kvGetTempFileName(folder + "/", 0xBEEF));
  NameParts c = Split(kvGetTempFileName("", 0));
  EXPECT_EQ(b.counter, a.counter + 1);
  EXPECT_EQ(c.counter, b.counter + 1);
  // Four digits is a minimum width, not a fixed one: counters above FFFF make the text longer.
  EXPECT_GE(a.counterText.size(), 4u);
  EXPECT_EQ(a.counterText, IntToHex(a.counter, 4));
  EXPECT_EQ(a.userText, "0007");
  EXPECT_EQ(b.userText, "BEEF");
  EXPECT_EQ(a.folder, folder + "/");
  EXPECT_EQ(b.folder, folder + "/");
  EXPECT_EQ(c.folder, "");  // relative to the current directory
  EXPECT_EQ(c.userText, "0000");

  // A relative folder becomes a full path.
  NameParts d = Split(kvGetTempFileName("sub/dir", 1));
  EXPECT_EQ(d.folder, (fs::current_path() / "sub/dir").string() + "/");
}

TEST(TempFiles, CreationIsExclusiveAndPrivate) {
  kvtest::TempDir dir;
  const std::string folder = dir.Path().string() + "/";
  const uint32_t user = 0x42;
  // Occupy the name the next call would take.
  NameParts last = Split(kvGetTempFileName(folder, user));
  // If the last counter was 5, this file occupies 6, so creation has to pass over it and end up
  // with 7.
  const std::string taken = folder + IntToHex(last.counter + 1, 4) + "-0042.tmp";
  { std::ofstream(taken) << "keep"; }
  ::chmod(taken.c_str(), 0644);

  std::string name;
  std::optional<std::string> created;
  {
    std::unique_ptr<TFileObject> f = kvCreateTempFile(folder, user, name);
    created = name;
    EXPECT_EQ(Split(name).counter, last.counter + 2);
    EXPECT_EQ(f->FileName(), name);
    EXPECT_TRUE(f->DeleteOnFree());
    EXPECT_EQ(ModeOf(name), 0600u);
    // Open for reading and writing.
    f->WriteBuffer("payload", 7);
    // Writing left the position at the end, so reading back needs a seek first.
    f->Seek(0, soBeginning);
    char buf[7];
    f->ReadBuffer(buf, 7);
    EXPECT_EQ(std::string(buf, 7), "payload");
  }
  EXPECT_FALSE(FileExists(*created));  // deleted on free
  // The file that was there is untouched.
  EXPECT_EQ(ReadAll(taken), "keep");
  // Reusing the file could have changed its mode to 0600 even with the text intact.
  EXPECT_EQ(ModeOf(taken), 0644u);

  // A folder that does not exist cannot hold one.
  EXPECT_THROW(kvCreateTempFile(folder + "missing/", user, name), EFCreateError);
}

TEST(TempFiles, TemporaryFolderComesFromTheEnvironment) {
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string because setenv and unsetenv may invalidate the pointer getenv returned.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Row {
    std::optional<std::string> env;
    std::string plain, withSlash;
  };
  // Surrounding blanks and a trailing slash are dropped before the slash is added on request. An
  // empty variable counts as unset.
  for (const Row& r : std::vector<Row>{{" /var/spool/x/ ", "/var/spool/x", "/var/spool/x/"},
                                       {"/data", "/data", "/data/"},
                                       {"", P_tmpdir, std::string(P_tmpdir) + "/"},
                                       {std::nullopt, P_tmpdir, std::string(P_tmpdir) + "/"}}) {
    SCOPED_TRACE(r.env.value_or("<unset>"));
    if (r.env) ::setenv("TMPDIR", r.env->c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(kvGetTempFolder(false), r.plain);
    EXPECT_EQ(kvGetTempFolder(true), r.withSlash);
  }
  if (old) ::setenv("TMPDIR", old->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(TempFiles, CompressionMakesANewFileAndDropsTheSource) {
  kvtest::TempDir dir;
  const std::string folder = dir.Path().string() + "/";
  std::string data;
  // The rows repeat every 97, so the 137930 bytes pack far below the quarter checked later.
  for (int i = 0; i < 20000; ++i) data += "row " + std::to_string(i % 97) + ";";
  const std::string source = dir.File("reply.bin");
  { std::ofstream(source, std::ios::binary) << data; }

  std::string packed;
  // The 9 is the user id, which returns as "0009" in the new name.
  kvCOmpressTempFile(folder, 9, source, packed);
  EXPECT_FALSE(FileExists(source));
  ASSERT_TRUE(FileExists(packed));
  EXPECT_EQ(Split(packed).folder, folder);
  EXPECT_EQ(Split(packed).userText, "0009");
  EXPECT_EQ(ModeOf(packed), 0600u);
  EXPECT_LT(fs::file_size(packed), data.size() / 4);

  TFileStream in(packed, fmOpenRead);
  TMemoryStream out;
  ZDecompressStream(in, out);
  // Must stop on a mismatch, since the next line reads data.size() bytes from the output's memory.
  ASSERT_EQ(out.Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::string(static_cast<const char*>(out.Memory()), data.size()), data);

  // A source that cannot be read leaves no new file behind.
  std::string none = "unchanged";
  // The name is handed out only on success, so the caller's string keeps its value.
  EXPECT_THROW(kvCOmpressTempFile(folder, 9, dir.File("missing.bin"), none), EFOpenError);
  EXPECT_EQ(none, "unchanged");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++files;
  EXPECT_EQ(files, 1);  // only the packed file
}

}  // namespace tempfilestest
