/*
 * Checks a process-wide pool that hands out empty memory streams and takes them back for reuse,
 * oldest first. The second argument of the put calls decides whether a pooled stream keeps its
 * memory. PutMemoryStream also nulls the caller's variable, so tests that compare streams later
 * copy the pointer before giving it back.
 */
#include "core/StreamPool.h"

#include <gtest/gtest.h>

#include "core/SharedMemStream.h"

using namespace kv;

namespace {

// The flag is held by reference and written in the destructor, so it must outlive the stream.
struct FlaggedStream : TMemStream {
  explicit FlaggedStream(bool& f) : freed(f) {}
  ~FlaggedStream() override { freed = true; }
  bool& freed;
};

// The pool is process-wide: every test leaves the switch off.
class StreamPoolTest : public ::testing::Test {
protected:
  void SetUp() override { CreateStreamPool(false); }
  void TearDown() override { CreateStreamPool(false); }
};

}  // namespace

TEST_F(StreamPoolTest, OffMakesAndFreesStreams) {
  EXPECT_FALSE(StreamPoolOn());
  TMemoryStream* s = GetMemoryStream(100);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(dynamic_cast<TMemStream*>(s), nullptr);
  // The 100 passed above is no initial size: the stream starts empty.
  EXPECT_EQ(s->Size(), 0);
  s->WriteBuffer("abc", 3);
  PutMemoryStream(s, true);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(StreamPool(), nullptr);
  PutMemoryStream(s, false);  // nil does nothing
  PutMemoryStreamEx(nullptr, false);
}

TEST_F(StreamPoolTest, SwitchingOnTwiceMakesOnePool) {
  CreateStreamPool(true);
  TKvStreamPool* pool = StreamPool();
  ASSERT_NE(pool, nullptr);
  CreateStreamPool(true);
  EXPECT_EQ(StreamPool(), pool);
  EXPECT_TRUE(StreamPoolOn());
  CreateStreamPool(false);
  EXPECT_EQ(StreamPool(), nullptr);
  EXPECT_FALSE(StreamPoolOn());
}

TEST_F(StreamPoolTest, KeptMemoryComesBackAsAnEmptyStream) {
  CreateStreamPool(true);
  TMemoryStream* s = GetMemoryStream(0);
  s->SetSize(1 << 20);
  s->Seek(1000, soBeginning);
  TMemoryStream* given = s;
  PutMemoryStream(s, true);
  EXPECT_EQ(StreamPool()->Count(), 1);

  // Size drops from 1048576 to 0 and Position from 1000 to 0, while Capacity stays at 1048576 or
  // more because the stream was put back with true.
  TMemoryStream* again = GetMemoryStream(1 << 20);
  EXPECT_EQ(again, given);
  EXPECT_EQ(again->Size(), 0);
  EXPECT_EQ(again->Position(), 0);
  EXPECT_GE(again->Capacity(), 1 << 20);  // the memory was kept
  PutMemoryStream(again, false);

  again = GetMemoryStream(0);
  EXPECT_EQ(again->Capacity(), 0);  // given back without its memory
  PutMemoryStreamEx(again, false);
}

TEST_F(StreamPoolTest, FirstInFirstOut) {
  CreateStreamPool(true);
  TMemoryStream* a = GetMemoryStream(0);
  TMemoryStream* b = GetMemoryStream(0);
  EXPECT_NE(a, b);
  TMemoryStream* first = a;
  TMemoryStream* second = b;
  PutMemoryStream(a, false);
  PutMemoryStream(b, false);
  // Both streams are back before either is taken again; a last-in, first-out pool would return
  // second here.
  TMemoryStream* x = GetMemoryStream(0);
  TMemoryStream* y = GetMemoryStream(0);
  EXPECT_EQ(x, first);
  EXPECT_EQ(y, second);
  PutMemoryStream(x, false);
  PutMemoryStream(y, false);
}

TEST_F(StreamPoolTest, SwitchingOffFreesThePooledStreams) {
  bool freed = false;
  CreateStreamPool(true);
  PutMemoryStreamEx(new FlaggedStream(freed), true);
  EXPECT_EQ(StreamPool()->Count(), 1);
  EXPECT_FALSE(freed);
  CreateStreamPool(false);
  EXPECT_TRUE(freed);
}

TEST_F(StreamPoolTest, OnlyGrowableStreamsArePooled) {
  CreateStreamPool(true);
  PutMemoryStreamEx(new TMemoryStream, false);  // not a shareable stream: freed
  TMemStream source;
  source.WriteBuffer("abc", 3);
  TShareDescriptor* d = source.ShareMem(true);
  // Copied out first, because the attached stream that receives d is freed on the next line and
  // owner needs the block afterwards.
  void* mem = d->Memory;
  PutMemoryStreamEx(new TMemStream(d), false);  // attached: freed, block kept
  EXPECT_EQ(StreamPool()->Count(), 0);
  TMemStream owner;
  owner.Reset(mem, 3);  // frees the block at the end of the test
}

TEST_F(StreamPoolTest, PooledStreamGoesBackOnScopeExit) {
  CreateStreamPool(true);
  TMemoryStream* seen;
  {
    TPooledStream s;
    s->WriteBuffer("abc", 3);
    seen = s.get();
  }
  EXPECT_EQ(StreamPool()->Count(), 1);
  TMemoryStream* kept;
  {
    TPooledStream s;
    EXPECT_EQ(s.get(), seen);
    EXPECT_EQ(s->Size(), 0);
    // Release takes the stream away from s, so leaving the scope puts nothing back and the caller
    // has to.
    kept = s.Release();
  }
  EXPECT_EQ(StreamPool()->Count(), 0);
  PutMemoryStream(kept, false);
}
