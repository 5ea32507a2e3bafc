// Reply streams: bytes in chunks of memory (a large stream's in a memory
// file), and past the stream's limit in a private file that no other user
// can open and that leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/ChunkStream.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

TEST(ChunkStream, KeepsItsBytesAcrossChunksAndInItsPrivateFile) {
  kvtest::TempDir dir;
  // In memory only; spilled after many chunks; spilled from the memory file;
  // spilled at the first byte.
  for (int64_t spill : {int64_t{0}, int64_t{300000}, int64_t{1'200'000}, int64_t{1}}) {
    SCOPED_TRACE(spill);
    TChunkStream s(spill, dir.Path().string());
    std::string expected;
    std::mt19937 rng(7);
    // In memory past the largest chunks' size, which are mapped ahead.
    const size_t total = spill == 0 ? 14'000'000 : 1'500'000;
    while (expected.size() < total) {
      const std::string piece(rng() % 70000, static_cast<char>('a' + rng() % 26));
      s.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
      expected += piece;
    }
    // A patch in place across the first chunk's end.
    s.SetPosition(65530);
    s.WriteBuffer("0123456789", 10);
    expected.replace(65530, 10, "0123456789");
    s.Seek(0, soEnd);
    ASSERT_EQ(s.Size(), static_cast<int64_t>(expected.size()));
    if (spill > 0) {
      struct stat st {};
      ASSERT_EQ(::fstat(s.FileHandle(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_nlink, 0u);  // no name left to find or to forget
      EXPECT_FALSE(s.InMemoryFile());
    } else {
      EXPECT_EQ(s.FileHandle(), -1);
      EXPECT_TRUE(s.InMemoryFile());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // Read back in pieces that do not fall on the chunks, large and small.
    s.SetPosition(0);
    std::string back;
    char buffer[20479];
    for (int k = 0; const int64_t n = s.Read(buffer, ++k % 2 ? sizeof buffer : 1000);)
      back.append(buffer, static_cast<size_t>(n));
    EXPECT_TRUE(back == expected);
    s.SetSize(1000);
    s.SetPosition(0);
    EXPECT_EQ(s.Read(buffer, sizeof buffer), 1000);
    EXPECT_EQ(std::string(buffer, 1000), expected.substr(0, 1000));
  }
}

TEST(ChunkStream, StaysInMemoryWhereNoFileCanBeMade) {
  kvtest::TempDir dir;
  TChunkStream s(1, dir.File("missing"));
  s.WriteBuffer("abc", 3);
  s.WriteBuffer("def", 3);
  EXPECT_EQ(s.FileHandle(), -1);
  char back[6];
  s.SetPosition(0);
  s.ReadBuffer(back, 6);
  EXPECT_EQ(std::string(back, 6), "abcdef");
}

}  // namespace
}  // namespace kv
