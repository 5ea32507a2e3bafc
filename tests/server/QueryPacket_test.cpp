// Query pages written straight from the driver's rows: every reply is byte
// for byte the reply of the road that loads the query into a memory table
// first (paged and unpaged, every field type of both drivers, NULLs, blobs,
// Korean texts, dates, errors), and a reader written from the byte layouts
// of the message frame and the dataset packet reads the values back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "platform/rtl/DateTime.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/QueryPacket.h"
#include "server/User.h"
#include "tests/server/LoopbackServer.h"
#include "tests/server/PacketText.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/PgCluster.h"
#include "tests/support/MainLoopFixture.h"

namespace kv {
namespace {

// A folder of its own, removed afterwards.
class Folder {
public:
  Folder() {
    char name[] = "/tmp/kv_querypacket_XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& aName) const { return path_ + "/" + aName; }

private:
  std::string path_;
};

// A new alias of an empty SQLite file in aFolder (an empty file is an empty database).
std::string NewSqliteAlias(const Folder& aFolder, const std::string& aPrefix) {
  static int n = 0;
  const std::string alias = aPrefix + std::to_string(++n);
  const std::string file = aFolder.File(alias + ".db");
  std::ofstream(file).close();
  TStringList params;
  params.Add("PATH=" + file);
  Session().AddAlias(alias, "SQLITE", params);
  return alias;
}

void Exec(const std::string& aAlias, const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// ---- a reader from the byte layouts -------------------------------------------------------

using kvtest::ByteReader;
using kvtest::PacketText;

// The items of a message frame's body by name (order, name, type byte, then
// a length and bytes for every type this reply uses).
std::map<std::string, std::string> FrameItems(const std::string& aPayload) {
  ByteReader r{aPayload};
  EXPECT_EQ(r.Get<uint32_t>(), 0u);           // reserved
  EXPECT_EQ(r.Get<uint32_t>(), 0x00FF9ED6u);  // magic
  EXPECT_EQ(r.Get<uint8_t>(), 0);             // not compressed
  EXPECT_EQ(r.Get<uint8_t>(), 0);             // not encrypted
  r.Bytes(14);
  const uint32_t bodySize = r.Get<uint32_t>();
  EXPECT_GE(aPayload.size() - r.p, bodySize);
  r.Bytes(24);
  const uint32_t count = r.Get<uint32_t>();
  std::map<std::string, std::string> items;
  for (uint32_t i = 0; i < count; ++i) {
    r.Get<uint32_t>();  // order
    const std::string name = r.Bytes(r.Get<uint32_t>());
    r.Get<uint8_t>();  // item type
    items[name] = r.Bytes(r.Get<uint32_t>());
  }
  return items;
}

// ---- the rig ------------------------------------------------------------------------------

class Rig {
public:
  explicit Rig(const std::string& aAlias, const std::string& aTempFolder = "") {
    TKavlonBase::ResetDummyCounter();
    server.SetEngine(&engine);
    server.SetOptions({});
    if (!aTempFolder.empty()) {
      server.PacketOptions()->SetTempFileUsuage(tfuAlways);
      server.PacketOptions()->SetTempFolder(aTempFolder);
    }
    provider.SetDefaultDatabase(aAlias);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                            bool& aAccept) { aAccept = true; };
    server.Open();
    user = kvtest::LoginUser(engine, "ann");
  }
  ~Rig() {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  // The reply's bytes on the wire.
  std::string Ask(bool aDirect, const kvtest::Fill& aFill) {
    provider.SetDirectQueryPages(aDirect);
    kvtest::AskUser(engine, user.get(), "QUERY", aFill);
    return engine.Out(user.get());
  }
  // The reply of both roads, checked to be the same bytes.
  std::string Both(const kvtest::Fill& aFill) {
    const std::string loaded = Ask(false, aFill);
    const std::string direct = Ask(true, aFill);
    EXPECT_EQ(direct.size(), loaded.size());
    EXPECT_TRUE(direct == loaded);
    if (direct != loaded && direct.size() > 4 && loaded.size() > 4) {
      auto d = FrameItems(kvtest::Payloads(direct).at(0)), l = FrameItems(kvtest::Payloads(loaded).at(0));
      if (d.count("DATA") && l.count("DATA")) { EXPECT_EQ(PacketText(d["DATA"]), PacketText(l["DATA"])); }
    }
    return direct;
  }

  kvtest::FakeEngine engine;
  TKvBDEDataProvider provider{nullptr};
  TKavlon server{nullptr};
  std::shared_ptr<TkvUser> user;
};

kvtest::Fill Page(const std::string& aSql, int32_t aReadCount, int32_t aPage, bool aBlob = true) {
  return [=](TmList& l) {
    l.WriteString("SQL", aSql);
    if (aReadCount || aPage) {
      l.WriteInteger("READCOUNT", aReadCount);
      l.WriteInteger("PAGE", aPage);
    }
    if (!aBlob) l.WriteBoolean("BLOB", false);
  };
}

const char* const kKorean = "\xC7\xD1\xB1\xDB\xC5\xD8\xBD\xBA\xC6\xAE";  // five syllables in CP949

// Every page kind of a 5-row result, and the plain and error cases.
void SameRepliesBothRoads(Rig& aRig, const std::string& aSelect) {
  struct PageCase {
    int32_t readCount, page;
  };
  const PageCase pages[] = {{0, 0},  {2, 1}, {2, 2}, {2, 3},  {2, 99}, {2, -1}, {3, -2},
                            {2, -9}, {0, 5}, {2, 0}, {-1, 1}, {5, 1},  {7, 1},  {1, 5}};
  for (const PageCase& c : pages) {
    SCOPED_TRACE(std::to_string(c.readCount) + "/" + std::to_string(c.page));
    const std::string bytes = aRig.Both(Page(aSelect, c.readCount, c.page));
    auto items = FrameItems(kvtest::Payloads(bytes).at(0));
    EXPECT_EQ(items.count("DATA"), 1u);
  }
  aRig.Both(Page(aSelect, 0, 0, false));
  aRig.Both(Page(aSelect + " WHERE 1 = 0", 0, 0));
  aRig.Both(Page(aSelect + " WHERE 1 = 0", 2, -1));
  // Statements without rows and broken ones fail alike.
  const std::string noRows = aRig.Both(Page("DELETE FROM mixed WHERE 1 = 0", 0, 0));
  EXPECT_EQ(kvtest::Lists(noRows).at(0)->ReadBoolean("RESULT", true), false);
  aRig.Both(Page("SELECT nothing FROM nowhere", 0, 0));
  // A parameter.
  aRig.Both([&](TmList& l) {
    l.WriteString("SQL", aSelect + " WHERE id >= :low");
    TkvParams p;
    p.Add("low", Variant(3));
    p.AddToTmList("PARAMS", l);
  });
}

// ---- SQLite ---------------------------------------------------------------------------------

class QueryPacket : public ::testing::Test {
protected:
  void SetUp() override {
    alias = NewSqliteAlias(dir, "qpk");
    Exec(alias,
         "CREATE TABLE mixed (id INTEGER, small SMALLINT, big BIGINT, amount FLOAT, flag BOOLEAN, day DATE, at TIME,"
         " stamp DATETIME, name VARCHAR(20), note TEXT, data BLOB)");
    Exec(alias, std::string("INSERT INTO mixed VALUES") +
                    "(1, 7, 9000000000, 12.5, 1, '2026-01-09', '10:20:30', '2026-01-09 10:20:30.250', 'ann', '" +
                    kKorean +
                    "', x'00FF10'),"
                    "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
                    "(3, 0, 0, 0, 0, '1899-12-30', '00:00:00', '1900-01-01 00:00:00', '', '', x''),"
                    "(4, -3, -1, -0.25, 0, '2000-02-29', '23:59:59.999', '1999-12-31 23:59:59', '" +
                    kKorean +
                    "', 'plain', 'text in a blob'),"
                    "(5, 32767, 2147483648, 1e300, 'yes', 'not a date', 'x', 17, 42, 3.5, 7)");
  }
  void TearDown() override {
    Session().Close();
    Session().DeleteAlias(alias);
  }
  Folder dir;
  std::string alias;
};

TEST_F(QueryPacket, SameRepliesAsTheLoadedRoad) {
  Rig rig(alias);
  SameRepliesBothRoads(rig, "SELECT * FROM mixed");
  // Columns without a declared type take the type of their values.
  const std::string typedByValues =
      "SELECT id * 2 AS twice, id * 4000000000 AS huge, id / 2.0 AS half, NULL AS blank, "
      "'t' || id AS label, id AS id FROM mixed";
  rig.Both(Page(typedByValues, 0, 0));
  // Declared columns are written row by row as the driver steps them; the
  // others need every value first.
  TQuery q;
  q.SetDatabaseName(alias);
  q.SQL()->SetText("SELECT * FROM mixed");
  EXPECT_NE(q.OpenRowStream(), nullptr);
  q.SQL()->SetText("SELECT id * 2 AS twice, id FROM mixed");
  EXPECT_EQ(q.OpenRowStream(), nullptr);
  // Sent from a private file.
  rig.server.PacketOptions()->SetReplySpillSize(1);
  SameRepliesBothRoads(rig, "SELECT * FROM mixed");
}

// A text field's size is its longest value's bytes whatever the declared
// length, and a text too long for a text field makes the column a memo,
// also when it comes after rows already written.
TEST_F(QueryPacket, TextSizesCoverTheLongestValue) {
  Exec(alias, "CREATE TABLE sized (id INTEGER, code VARCHAR(2), label VARCHAR(10))");
  Exec(alias, std::string("INSERT INTO sized VALUES (1, 'abcdef', 'x'), (2, '") + kKorean + "', NULL), (3, 'q', '" +
                  std::string(9000, 'z') + "'), (4, NULL, 'w'), (5, '', '')");
  Rig rig(alias);
  SameRepliesBothRoads(rig, "SELECT * FROM sized");
  const std::string bytes = rig.Both(Page("SELECT id, code, label FROM sized ORDER BY id", 2, 1));
  const std::string text = PacketText(FrameItems(kvtest::Payloads(bytes).at(0)).at("DATA"));
  EXPECT_EQ(text,
            "records 2 total 5\nid 3 0\ncode 1 10\nlabel 16 0\n"
            "3:1 1:'abcdef' 15:<x>\n3:2 1:'" +
                std::string(kKorean) + "' 15:~\n");
}

// A page of many pieces that passes into a memory file, and a memo found in
// its last row, after all those bytes were written: written again whole.
TEST_F(QueryPacket, LargeRepliesAsTheLoadedRoad) {
  Exec(alias, "CREATE TABLE wide (id INTEGER, name VARCHAR(120), note TEXT)");
  Exec(alias,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) INSERT INTO wide "
       "SELECT x, printf('%0100d', x), CASE WHEN x % 7 = 0 THEN NULL ELSE '" +
           std::string(kKorean) + "' END FROM c");
  Rig rig(alias);
  for (const std::string& select : {std::string("SELECT id, name FROM wide"), std::string("SELECT * FROM wide")}) {
    SCOPED_TRACE(select);
    EXPECT_GT(rig.Both(Page(select, 0, 0)).size(), 500'000u);
    rig.Both(Page(select, 2000, -1));
  }
  Exec(alias, "UPDATE wide SET name = '" + std::string(9000, 'm') + "' WHERE id = 5000");
  const std::string bytes = rig.Both(Page("SELECT id, name FROM wide", 0, 0));
  EXPECT_NE(PacketText(FrameItems(kvtest::Payloads(bytes).at(0)).at("DATA")).find("\nname 16 0\n"), std::string::npos);
}

TEST_F(QueryPacket, ReaderFromTheLayoutsReadsTheValues) {
  Rig rig(alias);
  const std::string select = "SELECT id, small, big, amount, flag, at, name, note, data, day FROM mixed ORDER BY id";
  const std::string bytes = rig.Both(Page(select, 3, 1));
  auto items = FrameItems(kvtest::Payloads(bytes).at(0));
  std::string total = items.at("TOTALCOUNT");
  int32_t totalCount = 0;
  std::memcpy(&totalCount, total.data(), 4);
  EXPECT_EQ(totalCount, 5);
  const double day = EncodeDate(2026, 1, 9).Val;
  const double at = EncodeTime(10, 20, 30, 0).Val;
  // SQL NULL arrives as Null, but a NULL text or big integer as an empty
  // text and an empty memo or blob as Null; 0, false, midnight and a 64-bit
  // 0 are values.
  EXPECT_EQ(PacketText(items.at("DATA")),
            "records 3 total 5\n"
            "id 3 0\nsmall 2 0\nbig 25 0\namount 6 0\nflag 5 0\nat 10 0\nname 1 20\nnote 16 0\ndata 15 0\nday 9 0\n"
            "3:1 2:7 25:'9000000000' 6:12.500000 5:T 10:d" +
                std::to_string(at) + " 1:'ann' 15:<" + std::string(kKorean) + "> 15:<" + std::string("\0\xFF\x10", 3) +
                "> 9:d" + std::to_string(day) +
                "\n"
                "3:2 2:~ 25:'' 6:~ 5:~ 10:~ 1:'' 15:~ 15:~ 9:~\n"
                "3:3 2:0 25:'0' 6:0.000000 5:F 10:d0.000000 1:'' 15:~ 15:~ 9:d0.000000\n");
}

// With temporary files the page goes to a private file and after the frame,
// and the file is gone once sent.
TEST_F(QueryPacket, TemporaryFileRepliesAsTheLoadedRoad) {
  const std::string folder = dir.File("spool");
  Rig rig(alias, folder);
  for (int32_t page : {0, 2, -1}) {
    const std::string loaded = rig.Ask(false, Page("SELECT * FROM mixed", page ? 2 : 0, page));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    const std::string direct = rig.Ask(true, Page("SELECT * FROM mixed", page ? 2 : 0, page));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // The same bytes but for the file's name (a new one each time).
    ASSERT_EQ(direct.size(), loaded.size());
    const size_t name = direct.find(folder);
    ASSERT_NE(name, std::string::npos);
    for (size_t i = 0; i < direct.size(); ++i) {
      if (direct[i] != loaded[i]) { EXPECT_TRUE(i > name && i < name + folder.size() + 20) << i; }
    }
    EXPECT_NE(direct.find("\xC7\xD1\xB1\xDB", name), std::string::npos);  // the packet follows the frame
  }
}

TEST(QueryPageSpan, MatchesTheDatasetMoves) {
  struct Case {
    int64_t count;
    int32_t page, size;
    int64_t first, limit;
  };
  const Case cases[] = {{0, 1, 2, 0, 0},  {5, 1, 0, 0, -1}, {5, 0, 2, 0, 0},  {5, 1, -1, 0, 0},
                        {5, 3, 2, 4, 2},  {5, 9, 2, 4, 2},  {5, -1, 2, 3, 2}, {5, -3, 2, 0, 1},
                        {5, -9, 2, 0, 0}, {5, 1, 7, 0, 7},  {1, -1, 3, 0, 1}};
  for (const Case& c : cases) {
    int64_t first = -7, limit = -7;
    QueryPageSpan(c.count, c.page, c.size, first, limit);
    EXPECT_EQ(first, c.first) << c.count << " " << c.page << " " << c.size;
    EXPECT_EQ(limit, c.limit) << c.count << " " << c.page << " " << c.size;
  }
}

// ---- over sockets, under each thread model ---------------------------------------------------

// The private reply files this process holds open.
int OpenReplyFiles() {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.find("kvreply_") != std::string::npos) ++n;
  }
  return n;
}

class QueryPacketModels : public kvtest::MainLoopTest, public ::testing::WithParamInterface<kvtest::ServerConfig> {
protected:
  void SetUp() override {
    alias = NewSqliteAlias(dir, "qpkm");
    // About 540 KB of packet: many 20,480-byte pieces, the last one cut.
    Exec(alias, "CREATE TABLE big (id INTEGER, name VARCHAR(120), note TEXT)");
    Exec(alias,
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4001) INSERT INTO big "
         "SELECT x, printf('%0100d', x), CASE WHEN x % 7 = 0 THEN NULL ELSE '" +
             std::string(kKorean) + "' END FROM c");
  }
  void TearDown() override {
    Session().Close();
    Session().DeleteAlias(alias);
  }
  // The packet the loaded road writes for the page.
  std::string Expected(int32_t aReadCount, int32_t aPage) {
    TQuery q;
    q.SetDatabaseName(alias);
    q.SQL()->SetText(kSelect);
    q.Open();
    TMemoryStream s;
    EXPECT_TRUE(SaveDBToStream(nullptr, &q, s, aPage, aReadCount, "", true));
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  }
  static std::string Data(TmList& aReply) {
    TMemoryStream s;
    aReply.ReadStream("DATA", s);
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  }
  static constexpr const char* kSelect = "SELECT * FROM big ORDER BY id";
  Folder dir;
  std::string alias;
};

TEST_P(QueryPacketModels, TwoUsersAtOnceAndOneThatLeavesMidReply) {
  kvtest::LoopbackServer s(GetParam());
  TKvBDEDataProvider provider(nullptr);
  provider.SetDefaultDatabase(alias);
  s.server->DBProp()->SetDataprovider(&provider);
  s.server->DBProp()->SetUseDB(true);
  // Both replies go through private files.
  s.server->PacketOptions()->SetReplySpillSize(64 * 1024);
  s.Open();
  const std::string all = Expected(0, 0), second = Expected(1500, 2);
  EXPECT_GT(second.size(), 64u * 1024u);
  {
    kvtest::WireClient a(s.Port()), b(s.Port());
    auto la = a.Login("alice", "wonder"), lb = b.Login("bob", "builder");
    ASSERT_TRUE(la && la->ReadBoolean("RESULT", false));
    ASSERT_TRUE(lb && lb->ReadBoolean("RESULT", false));
    ASSERT_TRUE(a.Send(kvtest::RequestFrame("QUERY", 2, [](TmList& l) { l.WriteString("SQL", kSelect); })));
    ASSERT_TRUE(b.Send(kvtest::RequestFrame("QUERY", 2, [](TmList& l) {
      l.WriteString("SQL", kSelect);
      l.WriteInteger("READCOUNT", 1500);
      l.WriteInteger("PAGE", 2);
    })));
    auto ra = a.ReadList(), rb = b.ReadList();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->ReadInteger("TOTALCOUNT", -1), 4001);
    EXPECT_EQ(rb->ReadInteger("TOTALCOUNT", -1), 4001);
    EXPECT_GT(all.size(), 20u * 20480u);  // many pieces, the last one cut
    EXPECT_NE(all.size() % 20480u, 0u);
    EXPECT_NE(second.size() % 20480u, 0u);  // the page ends mid-piece
    EXPECT_TRUE(Data(*ra) == all);
    EXPECT_TRUE(Data(*rb) == second);
  }
  {
    // A client that reads nothing of its reply and goes.
    kvtest::WireClient gone(s.Port(), 4096);
    auto login = gone.Login("carol", "singer");
    ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
    ASSERT_TRUE(gone.Send(kvtest::RequestFrame("QUERY", 2, [](TmList& l) { l.WriteString("SQL", kSelect); })));
    gone.Close();
  }
  ASSERT_TRUE(kvtest::Eventually([&] { return s.UsersMade() == 3 && s.AllFinished(); }));
  // The private files are closed, also the one of the reply nobody read.
  EXPECT_TRUE(kvtest::Eventually([] { return OpenReplyFiles() == 0; }));
  // The server still serves.
  kvtest::WireClient again(s.Port());
  auto login = again.Login("alice", "wonder");
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
  auto r = again.Ask("QUERY", [](TmList& l) { l.WriteString("SQL", kSelect); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(Data(*r) == all);
  again.Close();
  s.server->Close();
  s.server->DBProp()->SetDataprovider(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Models, QueryPacketModels,
                         ::testing::Values(kvtest::ServerConfig{tmSingleThread, true},
                                           kvtest::ServerConfig{tmThreadPooling, false},
                                           kvtest::ServerConfig{tmSemiPooling, false},
                                           kvtest::ServerConfig{tmSingleSession, true}),
                         kvtest::ServerConfigName);

// ---- PostgreSQL -----------------------------------------------------------------------------

TEST(QueryPacketPg, SameRepliesAsTheLoadedRoad) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  TStringList params;
  params.Add("CONNECT=" + cluster.ConnectionString());
  Session().AddAlias("qpkpg", "POSTGRES", params);
  Exec("qpkpg",
       "CREATE TABLE mixed (id INTEGER, small SMALLINT, big BIGINT, amount FLOAT8, price NUMERIC(10,2), flag BOOLEAN,"
       " day DATE, at TIME, stamp TIMESTAMP, name VARCHAR(6), code CHAR(3), note TEXT, data BYTEA)");
  Exec("qpkpg", std::string("INSERT INTO mixed VALUES") +
                    "(1, 7, 9000000000, 12.5, 3.25, true, '2026-01-09', '10:20:30', '2026-01-09 10:20:30.25', 'ann',"
                    " 'ab', '" +
                    kKorean +
                    "', '\\x00ff10'),"
                    "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
                    "(3, 0, 0, 0, 0, false, '1899-12-30', '00:00:00', '1900-01-01', '', '', '', ''),"
                    "(4, -3, -1, -0.25, -1.5, false, '2000-02-29', '23:59:59.999', '1999-12-31 23:59:59', '" +
                    std::string(kKorean) +
                    "', 'xyz', 'plain', 'text'),"
                    "(5, 32767, 2147483648, 1e300, 99999999.99, true, '0001-01-01', '12:00', '2200-06-30 01:02:03',"
                    " 'z', 'q', 'x', '\\x')");
  {
    Rig rig("qpkpg");
    SameRepliesBothRoads(rig, "SELECT * FROM mixed");
    // Five syllables in a VARCHAR(6) are ten bytes here: they arrive whole.
    const std::string bytes = rig.Both(Page("SELECT id, name FROM mixed WHERE id = 4", 0, 0));
    EXPECT_EQ(PacketText(FrameItems(kvtest::Payloads(bytes).at(0)).at("DATA")),
              "records 1 total 1\nid 3 0\nname 1 10\n3:4 1:'" + std::string(kKorean) + "'\n");
    // Reads come row by row from the server; a write inside a read's text
    // is refused by the stream's read-only transaction and run the
    // ordinary way, once.
    TQuery q;
    q.SetDatabaseName("qpkpg");
    q.SQL()->SetText("SELECT * FROM mixed");
    EXPECT_NE(q.OpenRowStream(), nullptr);
    q.SQL()->SetText("WITH d AS (DELETE FROM mixed WHERE id = 2 RETURNING id, name) SELECT * FROM d");
    EXPECT_EQ(q.OpenRowStream(), nullptr);
    rig.Both(Page("WITH d AS (UPDATE mixed SET small = small + 1 WHERE id = 1 RETURNING id) SELECT * FROM d", 0, 0));
    q.SQL()->SetText("SELECT small FROM mixed WHERE id = 1");
    q.Open();
    EXPECT_EQ(q.FieldByName("small")->AsInteger(), 7 + 2);  // once by each road
    q.Close();
    // A result larger than the reply's memory, pages from the end (which
    // read the rows twice) and a text past a text field's size among them.
    rig.server.PacketOptions()->SetReplySpillSize(64 * 1024);
    const std::string series = "SELECT x AS id, CASE WHEN x % 5 = 0 THEN NULL ELSE '" + std::string(kKorean) +
                               "' || x END::varchar(12) AS name, x * 0.5 AS half, DATE '2026-01-01' + x AS day,"
                               " CASE WHEN x = 19000 THEN repeat('w', 9000) ELSE 'n' END AS note,"
                               // 5,000 characters fit the declared length but not a text field
                               // once in bytes: the column turns memo after rows were written.
                               " CASE WHEN x = 15000 THEN repeat('" +
                               std::string(kKorean) +
                               "', 1000) END::varchar(8000) AS long"
                               " FROM generate_series(1, 20000) x";
    for (int32_t page : {0, 3, -1, -7}) {
      SCOPED_TRACE(page);
      const std::string reply = rig.Both(Page(series, page ? 2500 : 0, page));
      EXPECT_GT(reply.size(), page ? 64u * 1024u : 1000000u);
    }
    SameRepliesBothRoads(rig, "SELECT * FROM mixed");
  }
  Session().Close();
  Session().DeleteAlias("qpkpg");
}

// A client that leaves while its reply is read from PostgreSQL: the
// statement is cancelled (the query below would otherwise sleep for an
// hour in the middle of its rows) and the server keeps serving.
class QueryPacketPgSockets : public kvtest::MainLoopTest {};

TEST_F(QueryPacketPgSockets, ClientLeavingMidReplyCancelsTheStatement) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  TStringList params;
  params.Add("CONNECT=" + cluster.ConnectionString());
  Session().AddAlias("qpkpgs", "POSTGRES", params);
  {
    kvtest::LoopbackServer s(kvtest::ServerConfig{tmThreadPooling, false});
    TKvBDEDataProvider provider(nullptr);
    provider.SetDefaultDatabase("qpkpgs");
    s.server->DBProp()->SetDataprovider(&provider);
    s.server->DBProp()->SetUseDB(true);
    s.server->PacketOptions()->SetReplySpillSize(64 * 1024);
    s.Open();
    const char* const slow =
        "SELECT x, repeat('k', 100) AS pad FROM generate_series(1, 100000) x"
        " WHERE x < 50000 OR pg_sleep(3600) IS NULL";
    auto sleepers = [] {
      TQuery q;
      q.SetDatabaseName("qpkpgs");
      q.SQL()->SetText(
          "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%pg_sleep(3600)%'"
          " AND state = 'active' AND pid <> pg_backend_pid()");
      q.Open();
      return q.FieldByName("n")->AsInteger();
    };
    {
      kvtest::WireClient gone(s.Port(), 4096);
      auto login = gone.Login("carol", "singer");
      ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
      ASSERT_TRUE(gone.Send(kvtest::RequestFrame("QUERY", 2, [&](TmList& l) { l.WriteString("SQL", slow); })));
      ASSERT_TRUE(kvtest::Eventually([&] { return sleepers() == 1; }, std::chrono::seconds(60)));
      gone.Close();
    }
    EXPECT_TRUE(kvtest::Eventually([&] { return sleepers() == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(kvtest::Eventually([&] { return s.UsersMade() == 1 && s.AllFinished(); }));
    EXPECT_TRUE(kvtest::Eventually([] { return OpenReplyFiles() == 0; }));
    kvtest::WireClient again(s.Port());
    auto login = again.Login("alice", "wonder");
    ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
    auto r = again.Ask("QUERY", [](TmList& l) { l.WriteString("SQL", "SELECT x FROM generate_series(1, 3000) x"); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 3000);
    again.Close();
    s.server->Close();
    s.server->DBProp()->SetDataprovider(nullptr);
  }
  Session().Close();
  Session().DeleteAlias("qpkpgs");
}

}  // namespace
}  // namespace kv
