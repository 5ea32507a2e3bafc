// Plug-ins (the file-transfer and delta-data services) and the remote file
// client against the real server on a loopback port.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DeltaData.h"
#include "client/FileClient.h"
#include "client/FileTransfer.h"
#include "client/Request.h"
#include "platform/classes/StringLists.h"
#include "core/KvUtils.h"
#include "platform/rtl/Exceptions.h"
#include "server/DeltaData.h"
#include "server/FileTransfer.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;

namespace {

// The i / 251 term breaks the 256-byte cycle that i * 131 would have by itself; without it, pieces
// whose size is a multiple of 256, such as the 8192-byte ones of memo_, would look alike and a
// swapped piece would pass. With seed 1 the bytes start 1, 132, 7 (2 * 131 + 1 = 263, less 256).
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
  return s;
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// caller goes on. A failed open is not reported here.
void WriteFile(const std::string& aName, const std::string& aBytes) {
  std::ofstream(aName, std::ios::binary) << aBytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of this helper.
std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the whole buffer wherever the stream's position is, and by its length, so zero bytes
// inside are kept.
std::string Bytes(TMemoryStream& s) { return std::string(static_cast<const char*>(s.Memory()), s.Size()); }

// Doubles the number it is sent; "raise" makes it throw.
class CalcServer : public TKvServerPlugin {
public:
  using TKvServerPlugin::TKvServerPlugin;
  void LoadFromStream(TStream* aStream) override { value_ = aStream->ReadInt32(); }
  // Three outcomes hang on the number: a negative one throws, 0 adds DOUBLE but returns false, and
  // others add DOUBLE and return true. The first test goes through them with 21, 0 and -1.
  bool DoResponse(TObject*, TpiList* aResult) override {
    if (value_ < 0) throw Exception("negative input");
    aResult->Add("DOUBLE", Variant(value_ * 2));
    return value_ != 0;
  }

private:
  int32_t value_ = 0;
};

// The sending half of CalcServer: SaveToStream writes the one 32-bit integer that LoadFromStream
// reads there, so both must change together.
class CalcClient : public TKvClientPlugin {
public:
  explicit CalcClient(const std::string& aService) { SetServiceName(aService); }
  void SaveToStream(TStream& aStream) override { aStream.WriteInt32(Value); }
  int32_t Value = 0;
};

// Sends the given bytes to the file service as they are.
class RawFileClient : public TKvClientPlugin {
public:
  RawFileClient() { SetServiceName("FileService"); }
  void SaveToStream(TStream& aStream) override { aStream.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size())); }
  // Builds a string as the file service reads it, a 32-bit length and then the bytes, so a test
  // can join such parts and get a length wrong on purpose.
  static std::string Str(const std::string& s) {
    TMemoryStream m;
    m.WriteUInt32(static_cast<uint32_t>(s.size()));
    m.WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
    return Bytes(m);
  }
  static std::string Int(int32_t v) {
    TMemoryStream m;
    m.WriteInt32(v);
    return Bytes(m);
  }
  std::string Data;
};

// A stream that fails to read past a given offset.
class FailingStream : public TMemoryStream {
public:
  explicit FailingStream(int64_t aLimit) : limit_(aLimit) {}
  // Offers no direct view of the buffer, so a reader that would take the bytes from there has to
  // go through Read, where the failure is.
  const uint8_t* MemoryView() override { return nullptr; }
  // Judges by the bytes asked for, not by those left, and throws before copying. With a limit of
  // 1500, a read of 1000 at 0 passes and the next one at 1000 throws, as 2000 is past the limit.
  int64_t Read(void* buffer, int64_t count) override {
    if (Position() + count > limit_) throw EReadError("disk read failed");
    return TMemoryStream::Read(buffer, count);
  }

private:
  int64_t limit_;
};

// Runs a real server whose services hang on form_ and work on the folders of tmp_ and on stock_.
// Tests get their connections from Client() and look at the folders and stock_ directly to see
// what a call did.
class PluginRoadTest : public kvtest::MainLoopTest {
protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_.Path() / "down");
    std::filesystem::create_directory(tmp_.Path() / "up");
    files_ = new TKVServerFileService(&form_);
    // Downloads and uploads have separate folders, so an uploaded file cannot be downloaded until
    // a test copies it across.
    files_->SetDownloadPath(Down(""));
    files_->SetUploadPath(Up(""));
    // Counts finished transfers, so a test can tell that the server closed one, whether it ended
    // well or by an error.
    files_->OnFinish = [this](TObject*, TObject*, TStream*) { ++finished_; };
    (new CalcServer(&form_))->SetServicename("Calc");
    stock_.FieldDefs()->Add("ID", ftInteger);
    stock_.FieldDefs()->Add("KIND", ftInteger);
    stock_.FieldDefs()->Add("QTY", ftInteger);
    stock_.FieldDefs()->Add("NAME", ftString, 10);
    stock_.FieldDefs()->Add("PIC", ftBlob);
    stock_.Open();
    stock_.AppendRecord({1, 1, 10, "one", Variant::Null()});
    // QTY is Null here for the test of increments on Null, and the blob has a zero byte in the
    // middle to show that it is not cut there.
    stock_.AppendRecord({2, 1, Variant::Null(), "two", Variant::ByteArray(std::vector<uint8_t>{1, 0, 2})});
    delta_ = new TKvDeltaServer(&form_);
    // The delta service edits stock_ itself, which is why the tests can check an update by reading
    // stock_.
    delta_->SetDataset(&stock_);
    // Accepts whoever logs in. The name "reader" alone gets a read-only user, which the refusal
    // test for delta updates needs.
    server_->OnUserLogin = [](TObject*, TkvUser* aUser, const std::string& aName, const std::string&, TkvParams*,
                              TkvParams*, bool&, bool& aAccept) {
      aAccept = true;
      aUser->UserInfo().ReadOnly = aName == "reader";
    };
    server_->SetEngine(engine_.get());
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. Client()
    // asks the engine which one it became.
    server_->ConnectProp()->SetPort(0);
    server_->ConnectProp()->SetOpenLogin(true);
    server_->SetOptions(TKvServerOptions{soSupportFile});
    // Finds the service by name among the components of form_. This is how "Calc", the file
    // service and the delta service are reached.
    server_->OnNeedPlugin = [this](TObject*, TObject*, const std::string& aService, TKvServerPlugin*& aPlugin, bool&) {
      aPlugin = FindService(&form_, aService);
    };
    // Serves the one name "memo"; for others aStream is left as it came, and the client's Open is
    // expected to throw. Each open gets a fresh copy, so writes from a test leave memo_ intact to
    // compare with.
    server_->OnGetFileService = [this](TObject*, TkvUser*, const std::string&, const std::string& aName, uint16_t,
                                       TStream*& aStream) {
      if (aName != "memo") return;
      auto* s = new TMemoryStream;
      s->WriteBuffer(memo_.data(), static_cast<int64_t>(memo_.size()));
      // Writing left the position at 20000; without going back, the first read would find the end.
      s->SetPosition(0);
      aStream = s;
    };
    // Opened last, when the services, handlers and port are set, so no client can meet a
    // half-prepared server.
    server_->Open();
  }
  void TearDown() override {
    // The clients go first, while the server still runs and can see them leave; then the server
    // goes, and last the engine it was given. The services in form_ and the data in stock_ are
    // members declared earlier and outlive all three.
    clients_.clear();
    server_.reset();
    engine_.reset();
  }

  std::string Down(const std::string& aName) {
    return (tmp_.Path() / "down").string() + (aName.empty() ? "" : "/" + aName);
  }
  std::string Up(const std::string& aName) {
    return (tmp_.Path() / "up").string() + (aName.empty() ? "" : "/" + aName);
  }

  // Opens one more connection and keeps it in clients_ until TearDown or until a test clears the
  // list. Without a name the users are called user0, user1 and so on, from the number of
  // connections so far, so two clients of a test are two users.
  TRequest& Client(const std::string& aName = "") {
    auto c = std::make_unique<Connection>();
    c->request.SetClientEngine(&c->engine);
    c->request.ConnectProp()->SetHost("127.0.0.1");
    // The port is known once the server is open, so this can be called after SetUp but not from
    // within it before Open.
    c->request.ConnectProp()->SetPort(static_cast<uint32_t>(engine_->LocalPort()));
    c->request.ConnectProp()->SetUserName(aName.empty() ? "user" + std::to_string(clients_.size()) : aName);
    c->request.SetWaitCursor(0);
    c->request.SetTimeOut(5);
    TRequestOptions o;
    o.Include(doBlockOnRequest);
    c->request.SetOptions(o);
    // An ASSERT would need a void function. A failed login is recorded and the test goes on with
    // an unconnected request.
    EXPECT_TRUE(c->request.Open(true));
    // The list holds pointers, so the reference returned stays good when later calls make the list
    // grow.
    clients_.push_back(std::move(c));
    return clients_.back()->request;
  }

  struct Connection {
    TClientSockel engine{nullptr};
    TRequest request{nullptr};
    // Disconnects while both members are alive. After that the request is destroyed before the
    // engine it uses, because it is declared second.
    ~Connection() { request.SetConnected(false); }
  };

  // Declared first and so destroyed last: the folders are still there while the services and their
  // open files go.
  kvtest::TempDir tmp_;
  kvtest::TVectorDataset stock_{nullptr};
  TComponent form_{nullptr};
  TKvDeltaServer* delta_ = nullptr;
  TKVServerFileService* files_ = nullptr;
  std::atomic<int> finished_{0};
  // 20000 bytes make two pieces of 8192 and a rest of 3616 in the file client test, so both full
  // and short pieces occur.
  std::string memo_ = Pattern(20000, 7);
  std::unique_ptr<TKavlonSockel> engine_ = std::make_unique<TKavlonSockel>(nullptr);
  std::unique_ptr<TKavlon> server_ = std::make_unique<TKavlon>(nullptr);
  std::vector<std::unique_ptr<Connection>> clients_;
};

TEST_F(PluginRoadTest, PluginAnswersItsClientAndARaisingPluginAnswersFalse) {
  TRequest& r = Client();
  // Written in lower case although the service is registered as "Calc": the lookup must not depend
  // on case.
  CalcClient calc("calc");
  calc.SetRequest(&r);
  calc.Value = 21;
  EXPECT_TRUE(calc.Execute(false));
  EXPECT_EQ(calc.Result()->Read("DOUBLE", Variant(0)).AsInteger(), 42);
  calc.Value = 0;
  EXPECT_FALSE(calc.Execute(false));  // PLRESULT False, the list still comes
  // The default of -1 tells a DOUBLE of 0 that really came from one that is missing.
  EXPECT_EQ(calc.Result()->Read("DOUBLE", Variant(-1)).AsInteger(), 0);

  // A plug-in that raises answers at once instead of leaving the client to
  // its time-out.
  calc.Value = -1;
  EXPECT_FALSE(calc.Execute(false));
  EXPECT_NE(r.LastError().find("negative input"), std::string::npos) << r.LastError();
  // The result still held DOUBLE from the call before; a failed call has to empty it, or a caller
  // could take the old number for an answer.
  EXPECT_EQ(calc.Result()->Count(), 0);

  CalcClient nobody("nobody");
  nobody.SetRequest(&r);
  EXPECT_FALSE(nobody.Execute(false));
  EXPECT_NE(r.LastError().find("Unknown plugin. Please register plugin"), std::string::npos) << r.LastError();

  // The request going away leaves the plug-in without one.
  CalcClient orphan("calc");
  {
    // This request is destroyed at the closing brace while the plug-in still points to it, so it
    // must tell the plug-in on its way out.
    TRequest gone(nullptr);
    orphan.SetRequest(&gone);
  }
  EXPECT_EQ(orphan.Request(), nullptr);
  // Having no request is an error of the caller and raises, unlike a refusal by the server, which
  // returns false.
  EXPECT_THROW(orphan.Execute(false), Exception);
}

TEST_F(PluginRoadTest, DownloadAndUploadInChunks) {
  const std::string original = Pattern(10000, 1);
  WriteFile(Down("data.bin"), original);
  WriteFile(Down("empty.bin"), "");
  TKVClientFileService files;
  files.SetRequest(&Client());
  std::vector<std::pair<int32_t, int32_t>> progress;
  files.OnProgress = [&](TObject*, int32_t aCnt, int32_t aTotal) { progress.emplace_back(aCnt, aTotal); };

  ASSERT_TRUE(files.Open("data.bin"));
  EXPECT_EQ(files.ChunkCount(), 3);
  TMemoryStream got;
  ASSERT_TRUE(files.DownloadStream(got));
  EXPECT_TRUE(Bytes(got) == original);
  // Download progress counts chunks, from 1 to the total. Upload progress further down counts
  // bytes instead, ending in 9500 of 9500.
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(finished_, 1);

  ASSERT_TRUE(files.Open("empty.bin"));
  // An empty file opens well and has no chunks, and the download succeeds without delivering a
  // byte. That is distinct from a missing file, whose Open fails.
  EXPECT_EQ(files.ChunkCount(), 0);
  // Drops the 10000 bytes of the first download, so the size of 0 below speaks for this one.
  got.Clear();
  EXPECT_TRUE(files.DownloadStream(got));
  EXPECT_EQ(got.Size(), 0);
  EXPECT_FALSE(files.Open("missing.bin"));

  // Upload through a local file, 1000 bytes a piece.
  const std::string upload = Pattern(9500, 2);
  WriteFile(tmp_.File("local.bin"), upload);
  files.SetPacketSize(1000);
  progress.clear();
  ASSERT_TRUE(files.OpenUpload("copy.bin"));
  ASSERT_TRUE(files.Upload(tmp_.File("local.bin")));
  // 9500 bytes at 1000 a piece are nine full pieces and one of 500, hence ten reports.
  EXPECT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.back(), std::make_pair(9500, 9500));
  EXPECT_TRUE(ReadFile(Up("copy.bin")) == upload);
  struct stat st {};
  ASSERT_EQ(::stat(Up("copy.bin").c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner alone, as
  // the uploaded bytes come from a client.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing local file raises, while a refusal from the server is a false result.
  EXPECT_THROW(files.Upload(tmp_.File("none.bin")), Exception);

  // And back again to a local file.
  std::filesystem::copy_file(Up("copy.bin"), Down("copy.bin"));
  ASSERT_TRUE(files.Open("copy.bin"));
  // The packet size set for the upload also holds for later downloads: 9500 bytes at 1000 give ten
  // chunks.
  EXPECT_EQ(files.ChunkCount(), 10);
  ASSERT_TRUE(files.Download(tmp_.File("back.bin")));
  EXPECT_TRUE(ReadFile(tmp_.File("back.bin")) == upload);

  TStringList names;
  ASSERT_TRUE(files.FileList(names, "*.bin"));
  std::vector<std::string> listed;
  for (int i = 0; i < names.Count(); ++i) listed.push_back(names.Strings(i));
  // A folder is listed in no promised order, so the names are sorted before comparing. local.bin
  // and back.bin lie outside the download folder and must not show up.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"copy.bin", "data.bin", "empty.bin"}));
}

TEST_F(PluginRoadTest, NamesStayInsideTheFolders) {
  std::filesystem::create_directory(tmp_.Path() / "down" / "sub");
  WriteFile(tmp_.File("secret.txt"), "secret");
  WriteFile(Down("inside.txt"), "inside");
  // The link itself lies in the download folder, so a check of the name alone would let it through
  // to the file outside.
  std::filesystem::create_symlink(tmp_.File("secret.txt"), Down("link.txt"));
  TKVClientFileService files;
  files.SetRequest(&Client());

  // Only the name part counts; links out of the folder, ".." and folders are
  // refused.
  EXPECT_TRUE(files.Open("..\\..\\inside.txt"));
  EXPECT_TRUE(files.Open("/etc/../inside.txt"));
  // "../secret.txt" comes down to secret.txt, which is not in the download folder, so it fails as
  // missing. "link.txt" and "sub" do exist there and are refused for what they are.
  for (const char* name : {"../secret.txt", "..\\secret.txt", "link.txt", "..", ".", "", "sub"})
    EXPECT_FALSE(files.Open(name)) << name;

  // Uploads never replace or follow what is there.
  WriteFile(Up("taken.txt"), "old");
  std::filesystem::create_symlink(tmp_.File("secret.txt"), Up("trap.txt"));
  EXPECT_FALSE(files.OpenUpload("taken.txt"));
  // Cut to taken.txt, which exists, so the rule against replacing applies again.
  EXPECT_FALSE(files.OpenUpload("../taken.txt"));
  EXPECT_FALSE(files.OpenUpload("trap.txt"));
  EXPECT_FALSE(files.OpenUpload(".."));
  EXPECT_EQ(ReadFile(Up("taken.txt")), "old");
  EXPECT_EQ(ReadFile(tmp_.File("secret.txt")), "secret");

  TStringList names;
  ASSERT_TRUE(files.FileList(names, "../*"));
  // The pattern loses its "../" as names do and becomes "*". The link and the folder are left out
  // of the list too, so it names just what Open would accept.
  EXPECT_EQ(names.Text(), "inside.txt\r\n");

  // Without a folder nothing is served.
  files_->SetDownloadPath("");
  EXPECT_FALSE(files.Open("inside.txt"));
  EXPECT_EQ(files_->DownloadPath(), "");
  files_->SetDownloadPath("somewhere");
  // A path set without a separator at its end gets a backslash added.
  EXPECT_EQ(files_->DownloadPath(), "somewhere\\");
}

TEST_F(PluginRoadTest, TwoUsersTransferAtTheSameTime) {
  const std::string a = Pattern(5000, 3), b = Pattern(7000, 4);
  WriteFile(Down("a.bin"), a);
  WriteFile(Down("b.bin"), b);
  TKVClientFileService one, two;
  one.SetRequest(&Client());
  two.SetRequest(&Client());
  // Small packets, 50 chunks for 5000 bytes and 100 for 7000, give the two transfers many chances
  // to interleave.
  one.SetPacketSize(100);
  two.SetPacketSize(70);
  // Each opens before the other downloads: one transfer must not replace the
  // other's.
  ASSERT_TRUE(one.Open("a.bin"));
  ASSERT_TRUE(two.Open("b.bin"));
  TMemoryStream gotA, gotB;
  std::atomic<bool> okA{false}, okB{false};
  // Each side downloads and then uploads what it got; && stops at the first step that fails, which
  // leaves the flag false.
  std::thread t([&] { okB = two.DownloadStream(gotB) && two.OpenUpload("b.up") && two.UploadStream(gotB); });
  okA = one.DownloadStream(gotA) && one.OpenUpload("a.up") && one.UploadStream(gotA);
  // The second thread writes okB and gotB, so they may be read only after the join.
  t.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_TRUE(Bytes(gotA) == a);
  EXPECT_TRUE(Bytes(gotB) == b);
  EXPECT_TRUE(ReadFile(Up("a.up")) == a);
  EXPECT_TRUE(ReadFile(Up("b.up")) == b);
}

// A stream that tells when it goes.
class WatchedStream : public TMemoryStream {
public:
  // Holds a reference to the counter, which therefore has to outlive the streams made with it.
  explicit WatchedStream(std::atomic<int>& aFreed) : freed_(aFreed) {}
  ~WatchedStream() override { ++freed_; }

private:
  std::atomic<int>& freed_;
};

TEST_F(PluginRoadTest, AUsersTransferGoesWithTheUser) {
  std::atomic<int> freed{0};
  files_->OnGetStream = [&](TObject*, const std::string&) -> std::unique_ptr<TStream> {
    auto s = std::make_unique<WatchedStream>(freed);
    s->WriteBuffer("abc", 3);
    return s;
  };
  TKVClientFileService files;
  files.SetRequest(&Client());
  ASSERT_TRUE(files.Open("x"));
  // Takes the client off its request without ending the transfer, so the server still has the
  // stream and the count stays 0.
  files.SetRequest(nullptr);
  EXPECT_EQ(freed, 0);
  clients_.clear();
  // The disconnect reaches the server in its own time, so the test waits for the count. Waiting
  // for exactly 1 also makes sure the stream is gone before the local counter is.
  EXPECT_TRUE(kvtest::Eventually([&] { return freed == 1; }));
}

TEST_F(PluginRoadTest, AFailedChunkEndsTheTransfer) {
  const std::string original = Pattern(3000, 5);
  files_->OnGetStream = [&](TObject*, const std::string& aName) -> std::unique_ptr<TStream> {
    if (aName != "flaky") return nullptr;
    // With packets of 1000, the first chunk is read within the limit of 1500 and the second would
    // end at 2000, so the failure comes in the middle of the transfer.
    auto s = std::make_unique<FailingStream>(1500);
    s->WriteBuffer(original.data(), static_cast<int64_t>(original.size()));
    return s;
  };
  TKVClientFileService files;
  files.SetRequest(&Client());
  files.SetPacketSize(1000);
  ASSERT_TRUE(files.Open("flaky"));
  EXPECT_EQ(files.ChunkCount(), 3);
  TMemoryStream got;
  EXPECT_FALSE(files.DownloadStream(got));
  EXPECT_EQ(got.Size(), 1000);  // the first chunk only
  EXPECT_EQ(finished_, 1);      // and the transfer was closed

  // Chunks with no open upload are refused, not dropped.
  TMemoryStream piece;
  piece.WriteBuffer("abc", 3);
  // The failed download left no transfer open, and no upload was started, so the server has
  // nowhere to put the piece and must say so.
  EXPECT_FALSE(files.UploadStream(piece));
}

TEST_F(PluginRoadTest, DownOutsideTheChunksAndMalformedRequests) {
  WriteFile(Down("three.bin"), Pattern(2500, 6));
  TRequest& r = Client();
  RawFileClient raw;
  raw.SetRequest(&r);
  // Spells out an open request by hand: the verb, the file name and the packet size. 2500 bytes at
  // 1000 give the count of 3.
  raw.Data = RawFileClient::Str("OPEN") + RawFileClient::Str("three.bin") + RawFileClient::Int(1000);
  ASSERT_TRUE(raw.Execute(false));
  EXPECT_EQ(raw.Result()->Read("COUNT", Variant(0)).AsInteger(), 3);
  // Chunks are numbered from 1 to 3 here, so 0 and 4 lie just outside. 1 << 30 times the packet
  // size of 1000 does not fit in 32 bits, so an offset computed that narrowly could seem valid.
  for (int32_t n : {0, -1, 4, 1 << 30}) {
    raw.Data = RawFileClient::Str("DOWN") + RawFileClient::Int(n);
    EXPECT_FALSE(raw.Execute(false)) << n;
    EXPECT_EQ(raw.Result()->IndexOf("DATA"), -1) << n;
  }
  // The refusals above have not ended the transfer: the last chunk still comes, with the 500 bytes
  // left after two full ones.
  raw.Data = RawFileClient::Str("DOWN") + RawFileClient::Int(3);
  ASSERT_TRUE(raw.Execute(false));
  TMemoryStream last;
  raw.Result()->ReadStream("DATA", last);
  EXPECT_EQ(last.Size(), 500);

  // Lengths past the end of the request are refused.
  for (const std::string& bad :
       {std::string("\xff\xff\xff\x7f", 4), RawFileClient::Str("OPEN") + std::string("\x09\0\0\0ab", 6),
        RawFileClient::Str("DOWN") + std::string("\x01", 1), std::string("\x02", 1)}) {
    // The four requests are a length with nothing behind it, a name said to have nine bytes but
    // sent with two, a chunk number of one byte instead of four, and a length that is itself cut
    // short. The lengths given to std::string keep their zero bytes.
    raw.Data = bad;
    EXPECT_FALSE(raw.Execute(false));
    EXPECT_NE(r.LastError().find("Invalid file service request"), std::string::npos) << r.LastError();
  }
}

TEST_F(PluginRoadTest, FileClientReadsAndWritesServerFiles) {
  TRequest& r = Client();
  std::unique_ptr<TFileClient> file = r.GetFileClient();
  std::vector<uint32_t> progress;
  file->OnProgress = [&](TObject*, uint32_t aDone, uint32_t) { progress.push_back(aDone); };
  file->Open("memo", fmOpenRead);
  EXPECT_TRUE(file->IsOpen());
  EXPECT_EQ(file->Size(), 20000);
  TMemoryStream got;
  // A count of 0 asks for the whole file. The progress here is in bytes done, not in chunks.
  EXPECT_EQ(file->CopyTo(got, 0), 20000);
  EXPECT_TRUE(Bytes(got) == memo_);
  EXPECT_EQ(progress, (std::vector<uint32_t>{8192, 16384, 20000}));
  // Cancel stops the copy after the piece in flight (the one after the
  // progress report that cancelled).
  file->OnProgress = [&](TObject*, uint32_t, uint32_t) { file->Cancel(); };
  got.Clear();
  // The report at 8192 cancels, one more piece is still taken, and the copy ends at 16384 of
  // 20000.
  EXPECT_EQ(file->CopyTo(got, 0), 16384);
  EXPECT_EQ(file->CopyTo(got, 0), 16384);  // a new copy starts uncancelled
  // The handler has to go, or the upload further down would be cancelled as well.
  file->OnProgress = nullptr;

  // Reads at the end and past it, positions, writes.
  EXPECT_EQ(file->SetPosition(19990), 19990);
  char buf[64];
  EXPECT_EQ(file->Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), memo_.substr(19990, 10));
  // A read at the end returns 0 and does not raise, and the position stays at 20000.
  EXPECT_EQ(file->Read(buf, 10), 0);
  EXPECT_EQ(file->GetPosition(), 20000);
  file->SetPosition(5);
  // Changes the server's copy of the file, so the read below sees HELLO between bytes 5 and 10
  // while memo_ still has the old text.
  file->Write("HELLO", 5);
  EXPECT_EQ(file->Position(), 10);
  file->SetPosition(0);
  EXPECT_EQ(file->Read(buf, 12), 12);
  EXPECT_EQ(std::string(buf, 12), memo_.substr(0, 5) + "HELLO" + memo_.substr(10, 2));

  // An upload of an exact multiple of the buffer ends with an empty piece.
  file->SetBufferSize(1000);
  TMemoryStream source;
  const std::string text = Pattern(3000, 9);
  source.WriteBuffer(text.data(), 3000);
  file->SetPosition(0);
  // The source stands at its end after being filled, yet a count of 0 has to send all 3000 bytes
  // from its start.
  EXPECT_EQ(file->CopyFrom(source, 0), 3000);
  file->SetPosition(0);
  EXPECT_EQ(file->Read(buf, 64), 64);
  EXPECT_EQ(std::string(buf, 64), text.substr(0, 64));

  file->Close();
  EXPECT_FALSE(file->IsOpen());
  file->Close();  // sends nothing
  try {
    // A call other than Close on a closed file raises. rfind from position 0 checks that the
    // message begins with the given text.
    file->Size();  // the alias is gone
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) { EXPECT_EQ(std::string(e.what()).rfind("File Service Error\r\n", 0), 0u) << e.what(); }
  EXPECT_THROW(file->Open("unknown", fmOpenRead), Exception);

  // The buffer size may be 1 to 2048000; the two values tried here are the nearest outside, and
  // both ends are accepted below.
  for (int32_t size : {0, 2048001}) EXPECT_THROW(file->SetBufferSize(size), Exception);
  file->SetBufferSize(1);
  file->SetBufferSize(2048000);
  EXPECT_EQ(file->BufferSize(), 2048000);
}

// Moves stock_ to the record, and the tests rely on that when they read NAME right after. Null is
// given as -999 to tell it from a stored 0.
int32_t Qty(TDataSet& aSet, int32_t aId) {
  EXPECT_TRUE(aSet.Locate("ID", Variant(aId), TLocateOptions{}));
  return aSet.FieldByName("QTY")->IsNull() ? -999 : aSet.FieldByName("QTY")->AsInteger();
}

TEST_F(PluginRoadTest, DeltaIncrementsFromTwoClientsAddUp) {
  TKVDeltaClient one, two;
  one.SetRequest(&Client());
  two.SetRequest(&Client());
  for (TKVDeltaClient* c : {&one, &two}) {
    c->SetKeyFields("ID");
    c->SetKeyvalue(Variant(1));
    // The client sends the step and not the new total, so it needs no knowledge of what the other
    // client does.
    c->Add("QTY", Variant(5), duIncrease);
  }
  std::thread t([&] { EXPECT_TRUE(two.Update()); });
  EXPECT_TRUE(one.Update());
  t.join();
  // 10 + 5 + 5. Had each update stored a total worked out from the first value, one would be lost
  // and 15 would stand here.
  EXPECT_EQ(Qty(stock_, 1), 20);
  EXPECT_EQ(one.GetFieldCount(), 1);  // the items stay until cleared
  one.Clear();
  EXPECT_EQ(one.GetFieldCount(), 0);

  // Several key fields make an array key; none raises.
  kvtest::TVectorDataset local(nullptr);
  local.FieldDefs()->Add("ID", ftInteger);
  local.FieldDefs()->Add("KIND", ftInteger);
  local.Open();
  local.AppendRecord({2, 1});
  one.SetKeyFields("ID;KIND");
  one.ReadKey(&local);
  EXPECT_TRUE(one.KeyValue().IsArray());
  one.SetKeyFields("NOPE");
  EXPECT_THROW(one.ReadKey(&local), Exception);
}

// A Null stored value takes an increment as from 0; a Null old value on the
// client counts as 0; duNone leaves a number, other types take the value.
TEST_F(PluginRoadTest, DeltaNullsAndUpdateTypes) {
  kvtest::TVectorDataset local(nullptr);
  local.FieldDefs()->Add("ID", ftInteger);
  local.FieldDefs()->Add("QTY", ftInteger);
  local.FieldDefs()->Add("NAME", ftString, 10);
  local.Open();
  local.AppendRecord({2, Variant::Null(), "two"});
  // The new values are set but not posted, so the dataset can still give both the old and the new
  // value of a field, which AddDelta compares.
  local.Edit();
  local.FieldByName("QTY")->SetValue(Variant(7));
  local.FieldByName("NAME")->SetValue(Variant("deux"));
  TKVDeltaClient delta;
  delta.SetRequest(&Client());
  delta.SetKeyFields("ID");
  delta.AddDelta(&local, "QTY;NAME", true);
  // The items are copies: undoing the edit does not change the 7 read below.
  local.Cancel();
  EXPECT_EQ(delta.FieldByname("qty")->Value.AsInteger(), 7);
  ASSERT_TRUE(delta.Update());
  // Counted from Null as 0 on both sides: the client sends 7 - 0 and the server stores 0 + 7. The
  // record is number 2, though no key was set by hand, as AddDelta took it from the local record.
  EXPECT_EQ(Qty(stock_, 2), 7);
  EXPECT_EQ(stock_.FieldByName("NAME")->AsString(), "deux");

  delta.Clear();
  // Clear keeps the key, so these items go to record 2 again. Of the two for QTY the first leaves
  // the number alone and the second takes 2 from 7, which gives 5.
  delta.Add("QTY", Variant(100), duNone);
  delta.Add("NAME", Variant("dec"), duDecrease);
  delta.Add("QTY", Variant(2), duDecrease);
  ASSERT_TRUE(delta.Update());
  EXPECT_EQ(Qty(stock_, 2), 5);
  EXPECT_EQ(stock_.FieldByName("NAME")->AsString(), "dec");

  // Read back every field in order, the blob as its bytes; the key is the
  // last update's.
  ASSERT_TRUE(delta.Read(""));
  ASSERT_EQ(delta.GetFieldCount(), 5);
  EXPECT_EQ(delta.GetFields(0)->Name, "ID");
  // Fields come in the order SetUp defined them, so index 2 is QTY and index 4 is PIC.
  EXPECT_EQ(delta.GetFields(2)->Value.AsInteger(), 5);
  TMemoryStream pic;
  V2S(delta.GetFields(4)->Value, pic);
  EXPECT_EQ(Bytes(pic), std::string("\x01\x00\x02", 3));
  ASSERT_TRUE(delta.Read("NAME"));
  // A read replaces the items of the one before, five of them here, and does not add to them.
  ASSERT_EQ(delta.GetFieldCount(), 1);
  EXPECT_EQ(delta.GetFields(0)->Value.AsString(), "dec");
  delta.Clear();
  delta.SetKeyvalue(Variant(99));
  EXPECT_TRUE(delta.Update());  // no items: nothing located, the key kept
  // No record has the key 99, so the read fails and leaves no items from earlier reads.
  EXPECT_FALSE(delta.Read(""));
  EXPECT_EQ(delta.GetFieldCount(), 0);
}

TEST_F(PluginRoadTest, DeltaRefusalsAndFailures) {
  TKVDeltaClient reader;
  reader.SetRequest(&Client("reader"));
  reader.SetKeyFields("ID");
  reader.SetKeyvalue(Variant(1));
  reader.Add("QTY", Variant(1), duIncrease);
  EXPECT_FALSE(reader.Update());
  EXPECT_EQ(Qty(stock_, 1), 10);
  ASSERT_TRUE(reader.Read("QTY"));  // reading stays open to it

  // A handler that keeps aDone decides alone; one that clears it lets the
  // built-in update run.
  bool done = true;
  delta_->OnUpdate = [&](TKvDeltaServer*, TObject*, bool& aDone) {
    aDone = done;
    return true;
  };
  // The read above filled the items with what it fetched, so they are cleared before a new change
  // is added.
  reader.Clear();
  reader.Add("QTY", Variant(1), duIncrease);
  // The handler claimed the call and returned true, so the client sees success even for a
  // read-only user, and QTY stays at 10 because the handler changed nothing.
  EXPECT_TRUE(reader.Update());
  done = false;
  // With aDone cleared, the built-in update runs despite the true the handler returns, and refuses
  // the read-only user as before.
  EXPECT_FALSE(reader.Update());
  EXPECT_EQ(Qty(stock_, 1), 10);
  delta_->OnUpdate = nullptr;

  // An unknown field fails the call and leaves no edit behind.
  TKVDeltaClient writer;
  TRequest& r = Client();
  writer.SetRequest(&r);
  writer.SetKeyFields("ID");
  writer.SetKeyvalue(Variant(1));
  // A valid item goes first on purpose: its change must be taken back when the next item names a
  // field that does not exist.
  writer.Add("QTY", Variant(3), duIncrease);
  writer.Add("NOSUCH", Variant(1), duReplace);
  EXPECT_FALSE(writer.Update());
  // Back in browse state, so the next client's update does not find the shared dataset in a
  // half-done edit.
  EXPECT_EQ(stock_.State(), dsBrowse);
  EXPECT_EQ(Qty(stock_, 1), 10);

  // An update type outside the enumeration is refused.
  RawFileClient raw;
  // Points the raw client at the delta service, since TKVDeltaClient would not write an update
  // type out of range.
  raw.SetServiceName("DeltaData");
  raw.SetRequest(&r);
  TMemoryStream m;
  SaveSS("UPDATE", m);
  SaveSS("ID", m);
  SaveVS(Variant(1), m);
  m.WriteInt32(1);
  SaveSS("QTY", m);
  m.WriteUInt8(0);
  // The update type, beyond the last one there is. It has to be checked before it is used to pick
  // how QTY changes.
  m.WriteUInt8(9);
  SaveVS(Variant(1), m);
  raw.Data = Bytes(m);
  EXPECT_FALSE(raw.Execute(false));
  EXPECT_NE(r.LastError().find("Invalid delta item"), std::string::npos) << r.LastError();
  EXPECT_EQ(Qty(stock_, 1), 10);
}

TEST(PluginManager, KeepsOnePluginOfEachClass) {
  TKvPluginMgr mgr;
  mgr.Add(std::make_unique<CalcClient>("a"));
  mgr.Add(std::make_unique<TKVClientFileService>());
  mgr.Add(std::make_unique<CalcClient>("b"));  // same class: dropped
  ASSERT_EQ(mgr.GetCount(), 2);
  // The first one of a class stays and the later one is dropped, so the name is still "a".
  EXPECT_EQ(mgr.GetItems(0)->ServiceName(), "a");
  // Plug-ins are found by class name, not by service name, and without regard to case.
  EXPECT_EQ(mgr.IndexOf("tkvclientfileservice"), 1);
  EXPECT_EQ(mgr.IndexOf("none"), -1);
  EXPECT_THROW(mgr.GetItems(2), EListError);
  // An unknown name is ignored: of the two calls, the second alone brings the count from 2 to 1.
  mgr.Delete("none");
  mgr.Delete("TKVClientFileService");
  EXPECT_EQ(mgr.GetCount(), 1);
  mgr.Clear();
  EXPECT_EQ(mgr.GetCount(), 0);
}

}  // namespace
