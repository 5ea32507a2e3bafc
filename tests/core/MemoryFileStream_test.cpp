// Large inbound frames: gathered in a memory file, or for a frame of known
// length in a mapping of huge pages, then read, written and grown in place
// as any memory stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "core/HugeMapping.h"
#include "core/MemoryFileStream.h"
#include "platform/rtl/Exceptions.h"

namespace kv {
namespace {

std::string Bytes(size_t aSize, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  std::string s(aSize, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Contents(TMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

TEST(MemoryFileStream, GivesItsFrameBackOnEitherRoad) {
  // Past a huge page, so that a mapping of huge pages spans two.
  const std::string frame = Bytes((size_t{5} << 20) + 12345, 3);
  const int64_t length = static_cast<int64_t>(frame.size());
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "of known length" : "memory file");
    std::unique_ptr<TMemoryFileStream> s =
        known ? TMemoryFileStream::CreateForLength(length) : TMemoryFileStream::Create();
    ASSERT_TRUE(s);
    // In the pieces a socket gives, across the huge pages' boundaries.
    for (size_t at = 0; at < frame.size(); at += 65536)
      s->Append(frame.data() + at, static_cast<int64_t>(std::min<size_t>(65536, frame.size() - at)));
    EXPECT_EQ(s->Appended(), length);
    if (known) {
      EXPECT_THROW(s->Append("x", 1), EWriteError);  // nothing past the announced length
    }
    s->Map();
    EXPECT_EQ(s->Position(), 0);
    EXPECT_EQ(Contents(*s), frame);
    // Written in place, then grown: the bytes move to a block of their own.
    s->SetPosition(length - 3);
    s->WriteBuffer("abcdef", 6);
    EXPECT_EQ(Contents(*s), frame.substr(0, frame.size() - 3) + "abcdef");
    s->SetSize(0);
    EXPECT_EQ(s->Size(), 0);
  }
}

TEST(MemoryFileStream, AnEmptyFrameMapsEmpty) {
  for (const bool known : {false, true}) {
    std::unique_ptr<TMemoryFileStream> s = known ? TMemoryFileStream::CreateForLength(1) : TMemoryFileStream::Create();
    ASSERT_TRUE(s);
    s->Map();
    EXPECT_EQ(s->Size(), 0);
    s->WriteBuffer("ab", 2);  // grows into a block of its own
    EXPECT_EQ(Contents(*s), "ab");
  }
}

TEST(HugeMapping, IsAlignedZeroedAndWholeToItsEnd) {
  THugeMapping m((size_t{3} << 20) + 1);
  ASSERT_NE(m.Data(), nullptr);
  EXPECT_EQ(m.Size(), size_t{4} << 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.Data()) % THugeMapping::kHugePage, 0u);
  EXPECT_EQ(m.Data()[0], 0);
  EXPECT_EQ(m.Data()[m.Size() - 1], 0);
  m.Data()[m.Size() - 1] = 7;
  THugeMapping moved = std::move(m);
  EXPECT_EQ(m.Data(), nullptr);
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(moved.Data()[moved.Size() - 1], 7);
  EXPECT_THROW(THugeMapping(0), std::bad_alloc);
}

}  // namespace
}  // namespace kv
