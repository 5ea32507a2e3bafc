/*
 * Tests who owns a stream's global memory block as it moves between streams. Sharing with detach
 * empties the stream and leaves the block to the receiver, while Reset takes a block in and frees
 * the one held before. A stream constructed from a descriptor is only attached: it uses the block
 * at a fixed size and does not free it. Blocks that end up with a test are freed there.
 */
#include "core/SharedMemStream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

// Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, no value repeats within 256 bytes, so shifted
// data does not pass for the original.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

void Fill(TgStream& s, const Bytes& b) { s.WriteBuffer(b.data(), static_cast<int64_t>(b.size())); }

}  // namespace

TEST(SharedMemStream, ShareMemWithDetachHandsTheBlockOver) {
  const Bytes data = Pattern(100);
  TMemStream s;
  Fill(s, data);
  void* p = nullptr;
  EXPECT_EQ(s.ShareMem(p, true), 100);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  ASSERT_NE(p, nullptr);
  // Only a lower bound, since an allocation may be larger than the data in it.
  EXPECT_GE(GlobalSizePtr(p), 100u);
  EXPECT_EQ(std::memcmp(p, data.data(), 100), 0);
  s.WriteBuffer("x", 1);  // the stream goes on with a block of its own
  EXPECT_NE(s.Memory(), p);
  GlobalFreePtr(p);  // the receiver owns it
}

TEST(SharedMemStream, ShareMemWithoutDetachKeepsTheBlock) {
  TMemStream s;
  Fill(s, Pattern(10));
  void* p = nullptr;
  EXPECT_EQ(s.ShareMem(p, false), 10);
  EXPECT_EQ(p, s.Memory());
  EXPECT_EQ(s.Size(), 10);
}

TEST(SharedMemStream, ResetFromADescriptorOfAnotherStream) {
  const Bytes data = Pattern(300);
  TMemStream source;
  Fill(source, data);
  source.SetTag(7);
  TShareDescriptor* d = source.ShareMem(true);
  EXPECT_EQ(source.Size(), 0);
  EXPECT_EQ(d->Size, 300);
  EXPECT_EQ(d->Tag, 7);

  TMemStream target;
  Fill(target, Pattern(5));  // freed by the take-over
  target.Seek(2, soBeginning);
  // Here -1 goes with a descriptor, whose size and tag the stream takes over; a plain block is
  // passed with its data size, as in the last test.
  target.Reset(d, -1);  // frees the descriptor's own block
  EXPECT_FALSE(target.InReset());
  EXPECT_EQ(target.Tag(), 7);
  EXPECT_EQ(target.Size(), 300);
  EXPECT_EQ(target.Position(), 0);
  // Capacity follows the real size of the block, not the 300 bytes of data.
  EXPECT_EQ(target.Capacity(), static_cast<int64_t>(GlobalSizePtr(target.Memory())));
  EXPECT_EQ(kvtest::StreamBytes(target), data);
  // Not attached: the stream owns and grows the block.
  target.WriteBuffer("more", 4);
  EXPECT_EQ(target.Size(), 304);
}

TEST(SharedMemStream, SaveShareMemLetsGoWhateverTheFlag) {
  for (bool flag : {false, true}) {
    TMemStream s;
    Fill(s, Pattern(8));
    void* mem = s.Memory();
    TShareDescriptor d{};
    s.SaveSharemem(&d, flag);
    EXPECT_EQ(d.Memory, mem);
    EXPECT_EQ(d.Size, 8);
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Memory(), nullptr);
    GlobalFreePtr(d.Memory);
  }
}

TEST(SharedMemStream, AttachedStreamKeepsItsSizeAndBlock) {
  TMemStream source;
  Fill(source, Pattern(20));
  TShareDescriptor* d = source.ShareMem(true);
  void* mem = d->Memory;
  {
    TMemStream s(d);
    EXPECT_TRUE(s.Attached());
    EXPECT_EQ(s.Memory(), mem);
    EXPECT_EQ(s.Size(), 20);
    // Shrinking and growing are both ignored without an exception.
    s.SetSize(1);
    EXPECT_EQ(s.Size(), 20);
    s.SetSize(1 << 20);
    EXPECT_EQ(s.Memory(), mem);
    EXPECT_EQ(s.Size(), 20);
    s.Seek(0, soEnd);
    // An attached stream cannot move to a larger block, so a write of 65536 bytes behind the 20
    // fails and leaves size and address as they were.
    EXPECT_THROW(s.WriteBuffer(Pattern(1 << 16).data(), 1 << 16), EWriteError);
    EXPECT_EQ(s.Memory(), mem);
    EXPECT_EQ(kvtest::StreamBytes(s).size(), 20u);
  }
  // The attached stream did not free the block.
  EXPECT_EQ(std::memcmp(mem, Pattern(20).data(), 20), 0);
  GlobalFreePtr(mem);
}

TEST(SharedMemStream, ResetWithABlockOrNothing) {
  void* block = GlobalAllocPtr(64);
  std::memset(block, 0xAB, 64);
  TMemStream s;
  s.Reset(block, 10);
  EXPECT_EQ(s.Size(), 10);
  // The data size comes from the caller, the capacity from the block itself. The 2 bytes written
  // below end at 12 and so fit into the 64.
  EXPECT_EQ(s.Capacity(), 64);
  EXPECT_EQ(s.Memory(), block);
  s.Seek(0, soEnd);
  s.WriteBuffer("zz", 2);  // within the block: no reallocation
  EXPECT_EQ(s.Memory(), block);

  void* empty = GlobalAllocPtr(0);
  // A refused block changes nothing: the stream keeps its old one, and the new one still belongs
  // to the caller, who frees it.
  EXPECT_THROW(s.Reset(empty, 1), EInvalidOperation);  // size beyond the block
  EXPECT_EQ(s.Memory(), block);
  GlobalFreePtr(empty);

  s.Reset(nullptr, 0);  // frees the taken-over block
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);

  auto g = TgStream::NewG();
  EXPECT_EQ(g->Size(), 0);
  EXPECT_FALSE(g->Attached());
}
