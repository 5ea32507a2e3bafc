// The send road: pieces, failures, refused lengths and temporary files.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "core/FileObject.h"
#include "core/MemoryTrim.h"
#include "core/SingleThreadWork.h"
#include "core/ThreadModels.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

// Fixture for the send tests: it opens the server and logs a user in, then each test sends through
// the engine and reads back what the engine recorded for that user, namely the size of each piece,
// the raw bytes and whether the connection was closed. ClearOut starts a fresh record, so call it
// before comparing piece sizes.
class SendRoad : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.Open();
    user = LoggedIn();
  }
  // Byte i holds i * 7 cut to eight bits (0, 7, 14, ...), so the pattern repeats only after 256
  // bytes and a shifted or swapped piece shows up. Writing leaves the stream positioned at its
  // end, yet the tests expect all of it to be sent.
  static std::unique_ptr<TMemoryStream> Bytes(size_t n) {
    auto s = std::make_unique<TMemoryStream>();
    for (size_t i = 0; i < n; ++i) s->WriteUInt8(static_cast<uint8_t>(i * 7));
    return s;
  }
  std::vector<int32_t> Pieces() { return engine.Conn(user.get())->pieces; }
  std::shared_ptr<TkvUser> user;
};

TEST_F(SendRoad, PieceSizes) {
  // 20000 bytes are 8192 + 8192 + 3616 when segments are off or their size is 0. A segment size
  // above the total gives one piece, and 6000 gives three full pieces and a rest of 2000.
  struct Case {
    bool segment;
    uint32_t segmentSize;
    std::vector<int32_t> pieces;
  } cases[] = {
      {false, 20480, {8192, 8192, 3616}},
      {true, 0, {8192, 8192, 3616}},
      {true, 20480, {20000}},
      {true, 6000, {6000, 6000, 6000, 2000}},
  };
  for (const Case& c : cases) {
    server.PacketOptions()->SetUseSegmentPacket(c.segment);
    server.PacketOptions()->SetSegmentPacketSize(c.segmentSize);
    engine.ClearOut(user.get());
    auto s = Bytes(20000);
    EXPECT_TRUE(engine.SendCommonStream(user.get(), s.get()));
    EXPECT_EQ(Pieces(), c.pieces) << c.segment << " " << c.segmentSize;
    EXPECT_EQ(engine.Out(user.get()).size(), 20000u);
  }
}

TEST_F(SendRoad, FrameCountsItsLengthAndTheHookedSize) {
  auto s = Bytes(10);
  EXPECT_TRUE(engine.SendData(user.get(), s.get(), true));
  auto payloads = kvtest::Payloads(engine.Out(user.get()));
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), 10u);

  // A hook that shrinks the stream: the length announces the new size + 4.
  server.OnStream = [](TObject*, TkvUser*, bool aSend, TStream*, TStream*& dest) {
    // The hook is called with a direction flag; only outgoing data is replaced.
    if (!aSend) return;
    auto* m = new TMemoryStream;
    m->WriteBuffer("abc", 3);
    dest = m;
  };
  engine.ClearOut(user.get());
  EXPECT_TRUE(engine.SendData(user.get(), s.get(), true));
  const std::string out = engine.Out(user.get());
  // The length comes first, low byte first, and counts its own four bytes: 4 + 3 = 7. It has to be
  // taken after the hook ran, since the source stream still holds 10 bytes.
  EXPECT_EQ(kvtest::ToHex(out.data(), out.size()), kvtest::ToHex(kvtest::Hex("07 00 00 00 61 62 63")));
  server.OnStream = nullptr;
}

TEST_F(SendRoad, FailedSecondPieceDisconnectsAndStops) {
  server.PacketOptions()->SetUseSegmentPacket(false);
  engine.ClearOut(user.get());
  // Pieces are counted from one: the first 8192 bytes are recorded, the second piece fails, and
  // the third must not be tried.
  engine.FailAtPiece = 2;
  auto s = Bytes(20000);
  EXPECT_FALSE(engine.SendData(user.get(), s.get(), true));
  EXPECT_EQ(Pieces(), std::vector<int32_t>{8192});
  EXPECT_TRUE(engine.Closed(user.get()));
}

TEST_F(SendRoad, SendBufStopsAtTheFirstFailedPiece) {
  server.PacketOptions()->SetSegmentPacketSize(100);
  engine.ClearOut(user.get());
  engine.FailAtPiece = 2;
  std::string bytes(250, 'x');
  EXPECT_FALSE(engine.SendBuf(user.get(), bytes.data(), 250));
  EXPECT_EQ(Pieces(), std::vector<int32_t>{100});
  EXPECT_TRUE(engine.Closed(user.get()));
}

TEST_F(SendRoad, SendBufInPieces) {
  server.PacketOptions()->SetSegmentPacketSize(100);
  engine.ClearOut(user.get());
  std::string bytes(250, 'x');
  EXPECT_TRUE(engine.SendBuf(user.get(), bytes.data(), 250));
  EXPECT_EQ(Pieces(), (std::vector<int32_t>{100, 100, 50}));
  // With segments off the size of 100 no longer applies, so the 250 bytes leave as one piece.
  server.PacketOptions()->SetUseSegmentPacket(false);
  engine.ClearOut(user.get());
  EXPECT_TRUE(engine.SendBuf(user.get(), bytes.data(), 250));
  EXPECT_EQ(Pieces(), std::vector<int32_t>{250});
}

// A stream that claims a size, reading zeros, without holding the bytes.
class HugeStream : public TStream {
public:
  explicit HugeStream(int64_t size) : size_(size) {}
  int64_t Read(void* b, int64_t n) override {
    // Limits the read to what remains, so reading at the end returns 0.
    n = std::min(n, size_ - pos_);
    std::memset(b, 0, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t o, TSeekOrigin origin) override {
    // Any origin other than beginning or current counts from the end, where a negative offset
    // moves back.
    pos_ = origin == soBeginning ? o : origin == soCurrent ? pos_ + o : size_ + o;
    return pos_;
  }
  int64_t GetSize() override { return size_; }

private:
  int64_t size_;
  int64_t pos_ = 0;
};

// The allocator's free pages go back once a MiB of replies went out, in one
// reply or in many small ones, when the server has been quiet a while.
TEST_F(SendRoad, RepliesTrimTheAllocatorOnceQuiet) {
  kvtest::MainLoop loop;
  // The second case sends 2000 * 600 = 1,200,000 bytes, just over a MiB (1,048,576), while each
  // reply is far below it. It passes only if sizes add up across replies.
  struct Case {
    const char* name;
    int replies;
    size_t size;
  } cases[] = {
      {"one large reply", 1, size_t{2} << 20},
      {"a burst of small replies", 2000, 600},
  };
  for (const Case& c : cases) {
    // Read before sending, so a trim that happens during the burst counts too.
    const int64_t before = MemoryTrims();
    for (int i = 0; i < c.replies; ++i) {
      auto s = Bytes(c.size);
      ASSERT_TRUE(engine.SendData(user.get(), s.get(), true)) << c.name;
      // Keeps the engine's record of sent bytes small during the burst.
      if (i % 100 == 99) engine.ClearOut(user.get());
    }
    engine.ClearOut(user.get());
    EXPECT_TRUE(kvtest::Eventually([&] { return MemoryTrims() > before; })) << c.name;
  }
}

TEST_F(SendRoad, PayloadWhoseLengthDoesNotFitIsRefused) {
  engine.ClearOut(user.get());
  // The size is 2147483644; with the four length bytes it becomes 2147483648, one more than an
  // int32_t can hold. Unlike a failed piece, this refusal sends nothing and leaves the connection
  // open.
  HugeStream huge(int64_t{std::numeric_limits<int32_t>::max()} - 3);
  EXPECT_FALSE(engine.SendData(user.get(), &huge, true));
  EXPECT_EQ(engine.Out(user.get()), "");
  EXPECT_FALSE(engine.Closed(user.get()));
}

class TempFileRoad : public SendRoad {
protected:
  // The options and the hook are set before the base SetUp opens the server and logs in. The hook
  // overwrites sawFile on each send, so it tells about the latest one only.
  void SetUp() override {
    server.PacketOptions()->SetTempFolder(dir.Path().string());
    server.PacketOptions()->SetTempFileUsuage(tfuOnDemand);
    server.PacketOptions()->SetTempFileRequestSize(1000);
    server.OnStream = [this](TObject*, TkvUser*, bool aSend, TStream* src, TStream*&) {
      if (!aSend) return;
      auto* file = dynamic_cast<TFileObject*>(src);
      sawFile = file != nullptr;
      if (file) sawName = file->FileName();
    };
    SendRoad::SetUp();
  }
  // The hook captures this and writes to members that are destroyed before the server in the base
  // class, so it must be removed first.
  void TearDown() override { server.OnStream = nullptr; }
  size_t FilesLeft() {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
  }
  kvtest::TempDir dir;
  bool sawFile = false;
  std::string sawName;
};

// The threshold of 1000 is compared with the payload alone: 999 stays in memory although its frame
// is 1003 bytes long, and 1000 goes to a file.
TEST_F(TempFileRoad, ThresholdIsExact) {
  auto below = Bytes(999);
  EXPECT_TRUE(engine.SendData(user.get(), below.get(), true));
  EXPECT_FALSE(sawFile);
  auto at = Bytes(1000);
  EXPECT_TRUE(engine.SendData(user.get(), at.get(), true));
  EXPECT_TRUE(sawFile);
  EXPECT_EQ(std::filesystem::path(sawName).parent_path(), dir.Path());
  // The temporary file is gone once SendData returns, which is why the hook has to note its name
  // during the send.
  EXPECT_EQ(FilesLeft(), 0u);
  auto payloads = kvtest::Payloads(engine.Out(user.get()));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1], std::string(static_cast<const char*>(at->Memory()), 1000));
}

TEST_F(TempFileRoad, AlwaysSendsListsThroughAFile) {
  // SetUp opened the server with tfuOnDemand, so it is closed, switched and reopened, and a new
  // user logs in. The list is far smaller than 1000 bytes, so only tfuAlways explains a file.
  server.Close();
  server.PacketOptions()->SetTempFileUsuage(tfuAlways);
  server.Open();
  auto u = LoggedIn("bob");
  TmList list;
  list.WriteString("A", "b");
  EXPECT_TRUE(u->Send(&list));
  EXPECT_TRUE(sawFile);
  EXPECT_EQ(FilesLeft(), 0u);
  auto lists = kvtest::Lists(engine.Out(u.get()));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->ReadString("A", ""), "b");
}

// A model that refuses the queued finish of a closed connection still
// finishes the user (OnDisconnect, then the server's finish).
class RefusedFinish : public kvtest::ServerTest, public ::testing::WithParamInterface<TkvThreadModel> {};

TEST_P(RefusedFinish, UserIsStillFinished) {
  server.ConnectProp()->SetThreadModel(GetParam());
  server.SetGraceTime(0);
  std::vector<TObject*> disconnected;
  server.OnDisconnect = [&](TObject*, TObject* u) { disconnected.push_back(u); };
  server.Open();
  auto user = LoggedIn();
  // Makes the queue refuse work before Disconnect: a user with its own TSingleWork has that one
  // stopped, otherwise the server's shared works are stopped.
  if (auto* own = dynamic_cast<TSingleWork*>(user->Works())) own->StopAccept(true);
  else server.GetWorks()->Stop();
  user->Disconnect();
  // Checked without waiting: the user must be finished by the time Disconnect returns. Comparing
  // the whole vector also catches a second OnDisconnect.
  EXPECT_TRUE(user->Finalized());
  EXPECT_EQ(disconnected, std::vector<TObject*>{user.get()});
  EXPECT_EQ(server.UserCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadModels, RefusedFinish, ::testing::Values(tmThreadPooling, tmSingleThread));

// Under the per-user model a read for a user whose own work is gone is
// dropped; the manager itself takes no calls.
class PerUserModel : public kvtest::ServerTest {};

TEST_F(PerUserModel, ThrowWorkForAUserWithoutItsWorkIsDropped) {
  server.ConnectProp()->SetThreadModel(tmSingleThread);
  server.Open();
  auto user = engine.Accept();
  bool ran = false;
  // Takes the user's own work away while the user object lives on, the state in which ThrowWork
  // has nowhere to queue the call.
  user->FinishThread(false);
  ASSERT_EQ(user->Works(), nullptr);
  EXPECT_NO_THROW(
      server.ThrowWork([&](TObject*, const Variant&, TObject*) { ran = true; }, user.get(), Variant(), nullptr, false));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kv
