// The relaying provider between two real servers: a client of the front
// server pages, locates, runs statements, posts change lists and runs
// transactions that the back server carries out on its database, on SQLite
// and on PostgreSQL; refused logins, a back server that goes away, two
// users kept apart, a parked request that changes hands, and ten clients at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/MessageList.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"
#include "relay/RelayQuery.h"
#include "tests/relay/RelayTiers.h"
#include "tests/server/PacketText.h"
#include "tests/support/InflatingFrames.h"
#include "tests/support/TestSupport.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using kvtest::BackDatabase;
using kvtest::BackExec;
using kvtest::BackOrders;
using kvtest::BackServer;
using kvtest::Client;
using kvtest::FrontServer;

namespace {

// Both servers over a fresh database, open.
struct Tiers {
  Tiers(const kvtest::PgCluster* aCluster, int aRows) : db(dir.Path().string(), aCluster, aRows), back(db.Alias()) {
    back.Open();
    front = std::make_unique<FrontServer>(back.Port());
  }
  void OpenFront() { front->Open(); }

  kvtest::TempDir dir;
  BackDatabase db;
  BackServer back;
  std::unique_ptr<FrontServer> front;
};

std::string Notes(TDataSet& aDataset) {
  std::string out;
  for (aDataset.First(); !aDataset.Eof(); aDataset.Next())
    out += aDataset.FieldByName("OrderNo")->AsString() + ":" + aDataset.FieldByName("Note")->AsString() + ",";
  return out;
}

// Everything a client does through the front server reaches the back
// server's database.
void ClientWorkThroughTheFront(const kvtest::PgCluster* aCluster) {
  Tiers t(aCluster, 25);
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true)) << c.request.LastError();
  EXPECT_EQ(t.back.Logins(), std::vector<std::string>{"alice"}) << "the user's own login reached the back";

  // Page by page.
  auto q = c.Query("select * from orders order by OrderNo");
  q->ServerView()->SetReadCount(10);
  q->ServerView()->SetPage(1);
  q->Open();
  EXPECT_EQ(q->ServerView()->TotalCount(), 25u);
  EXPECT_EQ(q->RecordCount(), 10);
  q->First();
  EXPECT_EQ(q->FieldByName("OrderNo")->AsInteger(), 1);
  q->ServerView()->SetPage(3);
  q->Reopen();
  EXPECT_EQ(Notes(*q), "21:n21,22:n22,23:n23,24:n24,25:n25,");
  q->Close();

  // A server filter is applied to the relayed rows; a range is not relayed.
  auto filtered = c.Query("select * from orders");
  filtered->ServerView()->SetFilter("CustNo > 122");
  filtered->ServerView()->SetFiltered(true);
  filtered->Open();
  EXPECT_EQ(Notes(*filtered), "23:n23,24:n24,25:n25,");
  filtered->Close();
  filtered->ServerView()->SetFiltered(false);
  filtered->Open();
  EXPECT_EQ(filtered->RecordCount(), 25) << "the next request starts without the filter";
  filtered->Close();
  TTableMan whole(nullptr);
  whole.SetRequest(&c.request);
  whole.SetTableName("orders");
  whole.SetServerRange(Variant(int32_t{2}), Variant(int32_t{3}));
  EXPECT_EQ(whole.RecordCount(), 25);
  whole.Close();

  // Locate on the server.
  TTableMan table(nullptr);
  table.SetRequest(&c.request);
  table.SetTableName("orders");
  ASSERT_TRUE(table.LocateServer("OrderNo", Variant(int32_t{17}), {}, 2));
  table.First();
  EXPECT_EQ(table.FieldByName("CustNo")->AsInteger(), 117);
  EXPECT_EQ(table.RecordCount(), 2);
  EXPECT_FALSE(table.LocateServer("OrderNo", Variant(int32_t{999}), {}, 1));

  // A statement with parameters.
  auto stmt = c.Query("update orders set Note = :note where OrderNo = :no");
  stmt->Addparams("note", Variant("stated"), ptInput);
  stmt->Addparams("no", Variant(int32_t{3}), ptInput);
  ASSERT_TRUE(stmt->ExecSQL()) << c.request.LastError();
  EXPECT_EQ(stmt->RowsAffected(), 1);
  EXPECT_EQ(BackOrders(t.db.Alias(), "WHERE OrderNo = 3"), "3:stated,");

  // A change list passed on whole: an edit, an insert and a delete.
  auto orders = c.Query("select * from orders");
  orders->Open();
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{5}), {}));
  orders->Edit();
  orders->FieldByName("Note")->SetValue(Variant("posted"));
  orders->Post();
  orders->Append();
  orders->FieldByName("OrderNo")->SetValue(Variant(int32_t{26}));
  orders->FieldByName("CustNo")->SetValue(Variant(int32_t{126}));
  orders->FieldByName("Note")->SetValue(Variant("added"));
  orders->Post();
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{25}), {}));
  orders->Delete();
  ASSERT_TRUE(orders->PostChanges(true)) << c.request.LastError();
  EXPECT_EQ(BackOrders(t.db.Alias(), "WHERE OrderNo IN (5, 25, 26)"), "5:posted,26:added,");

  // The same kinds of change as statements made on the front server (the
  // bulk post applies its items itself).
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{6}), {}));
  orders->Edit();
  orders->FieldByName("Note")->SetValue(Variant("bulk"));
  orders->Post();
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{7}), {}));
  orders->Delete();
  ASSERT_TRUE(c.request.PostChangesBulk(true)) << c.request.LastError();
  EXPECT_EQ(BackOrders(t.db.Alias(), "WHERE OrderNo IN (6, 7)"), "6:bulk,");

  // An edit of a row that is gone: the back server answers code 0 without a
  // message, and the front passes that on.
  orders->Close();
  orders->Open();
  BackExec(t.db.Alias(), "DELETE FROM orders WHERE OrderNo = 8");
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{8}), {}));
  orders->Edit();
  orders->FieldByName("Note")->SetValue(Variant("gone"));
  orders->Post();
  TRequestOptions silent = c.request.Options();
  c.request.SetOptions(silent + doSilentException);
  EXPECT_FALSE(orders->PostChanges(true));
  EXPECT_NE(c.request.LastError().find("ErrorCode: 0,"), std::string::npos) << c.request.LastError();
  EXPECT_EQ(c.request.LastError().substr(c.request.LastError().size() - 12), "ServerError:");
  // The same edit as a statement made on the front server touches no row
  // there: the list fails; a delete of a missing row does not.
  EXPECT_FALSE(c.request.PostChangesBulk(true));
  c.request.SetOptions(silent);
  orders->CancelUpdates();
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{8}), {}));
  orders->Delete();
  EXPECT_TRUE(c.request.PostChangesBulk(true)) << c.request.LastError();

  // A transaction rolled back leaves nothing changed; a committed one stays.
  const std::string before = BackOrders(t.db.Alias());
  ASSERT_TRUE(c.request.StartTransaction());
  EXPECT_TRUE(c.request.InTransaction());
  auto edit = c.Query("update orders set Note = 'rolled' where OrderNo < 10");
  ASSERT_TRUE(edit->ExecSQL());
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{10}), {}));
  orders->Edit();
  orders->FieldByName("Note")->SetValue(Variant("rolled"));
  orders->Post();
  ASSERT_TRUE(orders->PostChanges(true));
  ASSERT_TRUE(c.request.RollBack());
  EXPECT_FALSE(c.request.InTransaction());
  EXPECT_EQ(BackOrders(t.db.Alias()), before);

  ASSERT_TRUE(c.request.StartTransaction());
  auto commit = c.Query("update orders set Note = 'kept' where OrderNo = 1");
  ASSERT_TRUE(commit->ExecSQL());
  ASSERT_TRUE(c.request.Commit());
  EXPECT_EQ(BackOrders(t.db.Alias(), "WHERE OrderNo = 1"), "1:kept,");

  // Procedures are not relayed; table names come back empty.
  TStoredprocMan proc(nullptr);
  proc.SetRequest(&c.request);
  proc.SetProcName("anything");
  EXPECT_FALSE(proc.ExecProc());
  EXPECT_NE(c.request.LastError().find("ErrorCode: 11214"), std::string::npos) << c.request.LastError();
  TStringList names;
  c.request.GetTableNames(names, false);
  EXPECT_EQ(names.Count(), 0);
}

// The columns of "vals" (id is the key) as the database holds them, one
// row: each value's storage class and text (SQLite) or text (PostgreSQL),
// "-" for NULL.
std::string StoredRow(const std::string& aAlias, bool aPg, int aId) {
  static const char* const columns[] = {"i", "s", "b", "f", "ok", "d", "t", "ts", "v", "m", "bl"};
  std::string out;
  for (const char* c : columns) {
    const std::string col(c);
    TQuery q;
    q.SetDatabaseName(aAlias);
    q.SQL()->SetText(
        "SELECT " +
        (aPg ? "CASE WHEN " + col + " IS NULL THEN '-' ELSE CAST(" + col + " AS TEXT) END"
             : "CASE WHEN " + col + " IS NULL THEN '-' ELSE typeof(" + col + ") || ':' || hex(" + col + ") END") +
        " AS x FROM vals WHERE id = " + std::to_string(aId));
    q.Open();
    out += col + "=" + q.Fields()->Fields(0)->AsString() + " ";
  }
  return out;
}

// The back server's table of every field type.
void CreateVals(const std::string& aAlias, bool aPg) {
  BackExec(aAlias, std::string("CREATE TABLE vals (id INTEGER PRIMARY KEY, i INTEGER, s SMALLINT, b BIGINT, "
                               "f FLOAT, ok BOOLEAN, d DATE, t TIME, ts TIMESTAMP, v VARCHAR(20), m TEXT, bl ") +
                       (aPg ? "BYTEA" : "BLOB") + ")");
}

// The same change list posted through the front server (which applies it
// by statements) and straight to the back server (which edits its table)
// leaves the same rows, for every field type.
void RelayStoresAsTheDirectRoad(const kvtest::PgCluster* aCluster) {
  Tiers t(aCluster, 0);
  const bool pg = aCluster != nullptr;
  CreateVals(t.db.Alias(), pg);
  t.OpenFront();
  Client front(t.front->Port(), "alice", "wonder");
  Client back(t.back.Port(), "alice", "wonder");
  ASSERT_TRUE(front.request.Open(true)) << front.request.LastError();
  ASSERT_TRUE(back.request.Open(true)) << back.request.LastError();
  const std::string korean = "\xC7\xD1\xB1\xDB \xB0\xA1";  // CP949
  auto post = [&](Client& aClient, int aBase) {
    auto q = aClient.Query("select * from vals");
    q->SetTableName("vals");
    q->SetkeyField("id");
    q->Open();
    q->Append();
    q->FieldByName("id")->SetAsInteger(aBase + 1);
    q->FieldByName("i")->SetAsInteger(7);
    q->FieldByName("s")->SetAsInteger(-3);
    q->FieldByName("b")->SetAsString("5000000000");
    q->FieldByName("f")->SetAsFloat(2.5);
    q->FieldByName("ok")->SetAsBoolean(true);
    q->FieldByName("d")->SetAsDateTime(EncodeDate(2024, 2, 29));
    q->FieldByName("t")->SetAsDateTime(EncodeTime(12, 0, 0, 0));
    q->FieldByName("ts")->SetAsDateTime(TDateTime(EncodeDate(1999, 12, 31).Val + EncodeTime(23, 59, 58, 0).Val));
    q->FieldByName("v")->SetAsString(korean);
    q->FieldByName("m")->SetAsString("memo " + korean);
    q->FieldByName("bl")->SetAsString(std::string("\x00\x01\xFF", 3));
    q->Post();
    q->Append();
    q->FieldByName("id")->SetAsInteger(aBase + 2);
    q->FieldByName("v")->SetAsString("key and text only");
    q->Post();
    // Zeros, false, midnight and the empty text.
    q->Append();
    q->FieldByName("id")->SetAsInteger(aBase + 3);
    q->FieldByName("b")->SetAsString("0");
    q->FieldByName("ok")->SetAsBoolean(false);
    q->FieldByName("d")->SetAsDateTime(EncodeDate(2000, 1, 1));
    q->FieldByName("t")->SetAsDateTime(TDateTime(0.0));
    q->FieldByName("ts")->SetAsDateTime(EncodeDate(2000, 1, 1));
    q->FieldByName("v")->SetAsString("");
    q->Post();
    ASSERT_TRUE(aClient.request.PostChangesBulk(true)) << aClient.request.LastError();
  };
  post(front, 10);
  post(back, 20);
  for (int k : {1, 2, 3}) {
    SCOPED_TRACE(k);
    const std::string direct = StoredRow(t.db.Alias(), pg, 20 + k);
    EXPECT_EQ(StoredRow(t.db.Alias(), pg, 10 + k), direct);
    // A client's new record sends the numbers it never set as 0 (the memory
    // table's rule), but no large integer, date or memo.
    if (k == 2) { EXPECT_NE(direct.find("b=- f="), std::string::npos) << direct; }
    if (k == 2) { EXPECT_NE(direct.find("d=-"), std::string::npos) << direct; }
  }

  // A client that edits one field of a row of NULLs leaves the others NULL,
  // though its memory table shows the numbers among them as 0.
  BackExec(t.db.Alias(), "INSERT INTO vals (id) VALUES (14), (24)");
  auto edit = [&](Client& aClient, int aId) {
    auto q = aClient.Query("select * from vals where id = " + std::to_string(aId));
    q->SetTableName("vals");
    q->SetkeyField("id");
    q->Open();
    ASSERT_EQ(q->RecordCount(), 1);
    EXPECT_EQ(q->FieldByName("i")->AsInteger(), 0);
    q->Edit();
    q->FieldByName("v")->SetAsString("edited");
    q->Post();
    ASSERT_TRUE(aClient.request.PostChangesBulk(true)) << aClient.request.LastError();
  };
  edit(front, 14);
  edit(back, 24);
  const std::string direct = StoredRow(t.db.Alias(), pg, 24);
  EXPECT_EQ(StoredRow(t.db.Alias(), pg, 14), direct);
  EXPECT_EQ(direct.find("i=- s=- b=- f=- ok=- d=- t=- ts=- v="), 0u) << direct;
  EXPECT_NE(direct.find(" m=- bl=- "), std::string::npos) << direct;
}

// The reply to a request of aType filled by aFill.
void Exchange(Client& aClient, const char* aType, const std::function<void(TmList&)>& aFill, TmList& aReply) {
  TRequestScope scope(aClient.request);
  TmList& list = *aClient.request.RequestList();
  list.Clear();
  const int32_t id = aClient.request.NewID();
  aFill(list);
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", aType);
  EXPECT_TRUE(aClient.request.SendAndWait(&aReply, id, 0)) << aClient.request.LastError();
}

// The records of the packet a reading request gets back.
std::vector<std::string> ReadRecords(Client& aClient, const char* aType, const std::function<void(TmList&)>& aFill) {
  TmList reply;
  Exchange(aClient, aType, aFill, reply);
  TMemoryStream packet;
  reply.ReadStream("DATA", packet);
  return kvtest::PacketRecords(std::string(static_cast<const char*>(packet.Memory()), packet.Size()));
}

// Rows of NULLs, zeros and values read through the front server arrive as
// the back server sends them: NULL as Null (or the empty text), never as 0.
void RelayReadsAsTheDirectRoad(const kvtest::PgCluster* aCluster) {
  Tiers t(aCluster, 0);
  const bool pg = aCluster != nullptr;
  BackExec(t.db.Alias(), std::string("CREATE TABLE vals (id INTEGER PRIMARY KEY, i INTEGER, s SMALLINT, b BIGINT, "
                                     "f FLOAT, ok BOOLEAN, d DATE, t TIME, ts TIMESTAMP, v VARCHAR(20), m TEXT)"));
  BackExec(t.db.Alias(), "INSERT INTO vals (id) VALUES (1)");
  BackExec(t.db.Alias(),
           "INSERT INTO vals VALUES (2, 0, 0, 0, 0, FALSE, '2000-01-01', '00:00:00', "
           "'2000-01-01 00:00:00', '', '')");
  BackExec(t.db.Alias(),
           "INSERT INTO vals VALUES (3, 7, -3, 5000000000, 2.5, TRUE, '2024-02-29', '12:00:00', "
           "'1999-12-31 23:59:58', 'abc', 'memo')");
  t.OpenFront();
  Client front(t.front->Port(), "alice", "wonder");
  Client back(t.back.Port(), "alice", "wonder");
  ASSERT_TRUE(front.request.Open(true)) << front.request.LastError();
  ASSERT_TRUE(back.request.Open(true)) << back.request.LastError();
  const std::pair<const char*, std::function<void(TmList&)>> roads[] = {
      {"QUERY", [](TmList& l) { l.WriteString("SQL", "select * from vals order by id"); }},
      {"TABLE",
       [](TmList& l) {
         l.WriteString("TABLENAME", "vals");
         l.WriteString("INDEXFIELDS", "id");
       }},
  };
  for (const auto& [type, fill] : roads) {
    SCOPED_TRACE(type);
    const std::vector<std::string> direct = ReadRecords(back, type, fill);
    ASSERT_EQ(direct.size(), 3u);
    EXPECT_EQ(direct[0], "3:1 3:~ 2:~ 25:'' 6:~ 5:~ 9:~ 10:~ 11:~ 1:'' 15:~") << pg;
    EXPECT_EQ(ReadRecords(front, type, fill), direct);
  }
}

// The reply to a QUERY as the frame it travels in, without its ID; aData
// gets the packet.
std::string QueryReply(Client& aClient, const std::function<void(TmList&)>& aFill, std::string& aData) {
  TmList reply;
  Exchange(aClient, "QUERY", aFill, reply);
  aData = reply.Find("DATA") ? std::string(reply.AsView(reply.Cursor())) : std::string();
  reply.Delete("ID");
  return reply.SaveToString();
}

// Query replies through the front server are the bytes of the back
// server's, over every column type with NULLs: whole results (which the
// front passes on as they came), a page, and without blobs (which it
// writes from its own table).
void RelayRepliesAsTheDirectRoad(const kvtest::PgCluster* aCluster) {
  Tiers t(aCluster, 0);
  const bool pg = aCluster != nullptr;
  CreateVals(t.db.Alias(), pg);
  const std::string blob = pg ? "decode('00ff01', 'hex')" : "X'00FF01'";
  BackExec(t.db.Alias(), "INSERT INTO vals (id) VALUES (1)");
  BackExec(t.db.Alias(),
           "INSERT INTO vals VALUES (2, 0, 0, 0, 0, FALSE, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', '', '', " +
               blob + ")");
  BackExec(t.db.Alias(),
           "INSERT INTO vals VALUES (3, -7, -3, 5000000000, 2.5, TRUE, '2024-02-29', '12:34:56', "
           "'1999-12-31 23:59:58.125', '" + std::string(pg ? "plain abc" : "\xC7\xD1\xB1\xDB abc") +
               "', 'memo text', " + blob + ")");
  BackExec(t.db.Alias(), "INSERT INTO vals (id, v, ts) VALUES (4, 'only text', '2026-01-03 09:30:00')");
  t.OpenFront();
  Client front(t.front->Port(), "alice", "wonder");
  Client back(t.back.Port(), "alice", "wonder");
  ASSERT_TRUE(front.request.Open(true)) << front.request.LastError();
  ASSERT_TRUE(back.request.Open(true)) << back.request.LastError();
  auto sql = [](const char* aText, int32_t aReadCount = 0, int32_t aPage = 0, bool aBlob = true) {
    return [=](TmList& l) {
      l.WriteString("SQL", aText);
      l.WriteInteger("READCOUNT", aReadCount);
      l.WriteInteger("PAGE", aPage);
      if (!aBlob) l.WriteBoolean("BLOB", false);
    };
  };
  const std::pair<const char*, std::function<void(TmList&)>> requests[] = {
      {"every row", sql("select * from vals order by id")},
      {"one row", sql("select * from vals where id = 3")},
      {"no row", sql("select * from vals where id < 0")},
      {"expressions", sql("select id, i + 1 as n, v || 'x' as vx, ts from vals order by id")},
      {"a page", sql("select * from vals order by id", 3, 2)},
      {"without blobs", sql("select * from vals order by id", 0, 0, false)},
  };
  for (const auto& [name, fill] : requests) {
    SCOPED_TRACE(name);
    std::string direct, relayed;
    const std::string directReply = QueryReply(back, fill, direct);
    EXPECT_EQ(QueryReply(front, fill, relayed), directReply);
    EXPECT_EQ(relayed, direct);
    // The whole results take the road that passes them on unread.
    int32_t records = 0;
    size_t head = 0;
    if (std::string_view(name) != "a page" && std::string_view(name) != "without blobs") {
      EXPECT_TRUE(PacketPassesAsIs(direct, records, head)) << pg;
    }
  }
  // A front server that sends its pages from files sends the same bytes.
  t.front->server.PacketOptions()->SetTempFileUsuage(tfuAlways);
  t.front->server.PacketOptions()->SetTempFolder(t.dir.Path().string());
  std::string direct, relayed;
  QueryReply(back, requests[0].second, direct);
  QueryReply(front, requests[0].second, relayed);
  EXPECT_EQ(relayed, direct);
}

class KavlonRelay : public kvtest::MainLoopTest {};

}  // namespace

TEST_F(KavlonRelay, ClientWorkOnSqlite) { ClientWorkThroughTheFront(nullptr); }

TEST_F(KavlonRelay, StoresAsTheDirectRoadOnSqlite) { RelayStoresAsTheDirectRoad(nullptr); }

TEST_F(KavlonRelay, ReadsAsTheDirectRoadOnSqlite) { RelayReadsAsTheDirectRoad(nullptr); }

TEST_F(KavlonRelay, ReadsAsTheDirectRoadOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  RelayReadsAsTheDirectRoad(&cluster);
}

TEST_F(KavlonRelay, StoresAsTheDirectRoadOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  RelayStoresAsTheDirectRoad(&cluster);
}

TEST_F(KavlonRelay, RepliesAsTheDirectRoadOnSqlite) { RelayRepliesAsTheDirectRoad(nullptr); }

TEST_F(KavlonRelay, RepliesAsTheDirectRoadOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  RelayRepliesAsTheDirectRoad(&cluster);
}

TEST_F(KavlonRelay, ClientWorkOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  ClientWorkThroughTheFront(&cluster);
}

// A login the back server refuses is refused at the front with the back
// server's reason, and the password appears nowhere in the answer.
TEST_F(KavlonRelay, RefusedLogin) {
  Tiers t(nullptr, 1);
  t.OpenFront();
  Client c(t.front->Port(), "alice", "not-her-password");
  const std::string error = kvtest::ErrorOf([&] { c.request.Open(true); });
  EXPECT_FALSE(c.request.Connected());
  const std::string last = c.request.LastError();
  EXPECT_NE(last.find("ErrorCode: 11202,"), std::string::npos) << last;
  EXPECT_NE(last.find("Database Connection Error -"), std::string::npos) << last;
  EXPECT_NE(last.find("Can not connect to server. Check username and password"), std::string::npos) << last;
  EXPECT_EQ(last.find("not-her-password"), std::string::npos) << last;
  EXPECT_EQ(error.find("not-her-password"), std::string::npos) << error;
  EXPECT_TRUE(t.back.Logins().empty());

  // The right password gets through.
  Client ok(t.front->Port(), "alice", "wonder");
  EXPECT_TRUE(ok.request.Open(true)) << ok.request.LastError();

  // With silent exceptions the refused user stays on the front server,
  // without a connection behind it.
  t.front->provider.RequestProp()->SetOptions(TRequestOptions{doSilentException});
  Client quiet(t.front->Port(), "bob", "wrong");
  ASSERT_TRUE(quiet.request.Open(true)) << quiet.request.LastError();
  EXPECT_EQ(t.back.Logins(), std::vector<std::string>{"alice"});
  auto q = quiet.Query("select * from orders");
  EXPECT_NE(kvtest::ErrorOf([&] { q->Open(); }).find("ErrorCode: 11221"), std::string::npos);
}

// A table asked for with an index on a field it lacks is refused with the
// table code; the front server goes on serving this client and others.
TEST_F(KavlonRelay, IndexOnAMissingField) {
  Tiers t(nullptr, 5);
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true));
  TTableMan table(nullptr);
  table.SetRequest(&c.request);
  table.SetTableName("orders");
  table.ServerView()->SetIndexFieldNames("Nosuch");
  const std::string error = kvtest::ErrorOf([&] { table.Open(); });
  EXPECT_NE(error.find("ErrorCode: 11217,"), std::string::npos) << error;
  EXPECT_NE(error.find("Field 'Nosuch' not found"), std::string::npos) << error;
  EXPECT_FALSE(table.Active());

  table.ServerView()->SetIndexFieldNames("Note");
  table.Open();
  EXPECT_EQ(Notes(table), "1:n1,2:n2,3:n3,4:n4,5:n5,");
  table.Close();
  Client other(t.front->Port(), "bob", "builder");
  ASSERT_TRUE(other.request.Open(true)) << other.request.LastError();
  auto q = other.Query("select * from orders");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 5);
}

// The back server going away mid-session: the next request fails with the
// front server's answer at once, not with the client's time-out.
TEST_F(KavlonRelay, BackServerStops) {
  Tiers t(nullptr, 5);
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true));
  auto q = c.Query("select * from orders");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 5);
  q->Close();
  t.back.server.Close();
  c.request.SetTimeOut(600);  // a hang would show as this time-out
  const std::string error = kvtest::ErrorOf([&] { q->Open(); });
  EXPECT_NE(error.find("ErrorCode: 11221"), std::string::npos) << error;
  EXPECT_FALSE(c.request.TimedOut());
  EXPECT_TRUE(c.request.Connected()) << "the front server keeps its client";
  auto stmt = c.Query("update orders set Note = 'x'");
  EXPECT_THROW(stmt->ExecSQL(), Exception);
  EXPECT_NE(c.request.LastError().find("ErrorCode: 11215"), std::string::npos) << c.request.LastError();
}

// The back server restarting on its port over the same database: whatever
// the user's next request is, it is served without a new login at the front,
// the back server seeing the user's own login again.
TEST_F(KavlonRelay, BackServerRestarts) {
  Tiers t(nullptr, 5);
  std::atomic<int> frontLogins{0};
  t.front->server.OnUserLogin = [&](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*,
                                    bool&, bool& aAccept) {
    ++frontLogins;
    aAccept = true;
  };
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true)) << c.request.LastError();
  const int port = t.back.Port();
  auto orders = c.Query("select * from orders");

  struct Case {
    const char* name;
    std::function<void()> prepare;  // before the restart
    std::function<bool()> run;      // the first request after it
  };
  const std::vector<Case> cases = {
      {"query", [] {},
       [&] {
         orders->Close();
         orders->Open();
         return orders->RecordCount() == 5;
       }},
      {"statement", [] {}, [&] { return c.Query("update orders set Note = 'stated' where OrderNo = 1")->ExecSQL(); }},
      {"change list",
       [&] {
         orders->Close();
         orders->Open();
         ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{2}), {}));
         orders->Edit();
         orders->FieldByName("Note")->SetValue(Variant("posted"));
         orders->Post();
       },
       [&] { return orders->PostChanges(true); }},
      {"transaction", [] {}, [&] { return c.request.StartTransaction() && c.request.RollBack(); }},
  };
  size_t logins = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.prepare();
    t.back.server.Close();
    t.back.server.ConnectProp()->SetPort(port);
    t.back.server.Open();  // returns listening
    ASSERT_TRUE(t.back.server.Active());
    ASSERT_EQ(t.back.Port(), port);
    EXPECT_TRUE(k.run()) << c.request.LastError();
    const std::vector<std::string> back = t.back.Logins();
    EXPECT_EQ(back.size(), ++logins);
    EXPECT_EQ(back.back(), "alice");
  }
  EXPECT_EQ(BackOrders(t.db.Alias(), "WHERE OrderNo < 3"), "1:stated,2:posted,");
  EXPECT_EQ(frontLogins.load(), 1) << "one login at the front";
  EXPECT_TRUE(c.request.Connected());
}

// Relayed failures reach the client with the back server's code and text.
TEST_F(KavlonRelay, RelayedFailuresCarryTheBackServersReason) {
  Tiers t(nullptr, 3);
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true)) << c.request.LastError();
  c.request.SetOptions(c.request.Options() + doSilentException);
  auto missing = c.Query("select * from nosuch");
  auto statement = c.Query("update nosuch set Note = 'x'");
  auto orders = c.Query("select * from orders");
  orders->SetTableName("nosuch");  // where its changes go
  orders->Open();
  ASSERT_TRUE(orders->Locate("OrderNo", Variant(int32_t{2}), {}));
  orders->Edit();
  orders->FieldByName("Note")->SetValue(Variant("nowhere"));
  orders->Post();

  struct Case {
    const char* name;
    std::function<bool()> run;
    std::string code;  // "ErrorCode: N," of the client's LastError
    std::string text;  // the back server's words, somewhere after it
  };
  const std::vector<Case> cases = {
      {"query",
       [&] {
         kvtest::ErrorOf([&] { missing->Open(); });  // a silent refusal aborts the open
         return missing->Active();
       },
       "ErrorCode: 11221,", "no such table: nosuch"},
      {"statement", [&] { return statement->ExecSQL(); }, "ErrorCode: 11215,", "no such table: nosuch"},
      {"change list", [&] { return orders->PostChanges(true); }, "ErrorCode: 11270,",
       "\r\nServerError:Can not update data \"nosuch\" -no such table: nosuch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(k.run());
    const std::string last = c.request.LastError();
    EXPECT_EQ(last.rfind(k.code, 0), 0u) << last;
    EXPECT_NE(last.find(k.text), std::string::npos) << last;
  }
}

// Two users of the front server are two users of the back one, each inside
// its own transaction only.
void TwoUsersApart(const kvtest::PgCluster* aCluster) {
  Tiers t(aCluster, 5);
  t.OpenFront();
  Client alice(t.front->Port(), "alice", "wonder");
  Client bob(t.front->Port(), "bob", "builder");
  ASSERT_TRUE(alice.request.Open(true));
  ASSERT_TRUE(bob.request.Open(true));
  EXPECT_EQ(t.back.Logins(), (std::vector<std::string>{"alice", "bob"}));

  auto read = [](Client& c, int aOrder) {
    auto q = c.Query("select * from orders where OrderNo = " + std::to_string(aOrder));
    q->Open();
    return q->FieldByName("Note")->AsString();
  };
  ASSERT_TRUE(alice.request.StartTransaction());
  ASSERT_TRUE(alice.Query("update orders set Note = 'alice' where OrderNo = 1")->ExecSQL());
  EXPECT_EQ(read(alice, 1), "alice");
  EXPECT_EQ(read(bob, 1), "n1");
  EXPECT_TRUE(alice.request.InTransaction());
  EXPECT_FALSE(bob.request.InTransaction());
  ASSERT_TRUE(alice.request.Commit());

  ASSERT_TRUE(bob.request.StartTransaction());
  ASSERT_TRUE(bob.Query("update orders set Note = 'bob' where OrderNo = 2")->ExecSQL());
  EXPECT_EQ(read(bob, 2), "bob");
  EXPECT_EQ(read(alice, 2), "n2");
  EXPECT_FALSE(alice.request.InTransaction());
  ASSERT_TRUE(bob.request.RollBack());
  EXPECT_EQ(BackOrders(t.db.Alias(), "WHERE OrderNo < 3"), "1:alice,2:n2,");
}

TEST_F(KavlonRelay, TwoUsersOnSqlite) { TwoUsersApart(nullptr); }

TEST_F(KavlonRelay, TwoUsersOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  TwoUsersApart(&cluster);
}

// Ten clients at once, 200 requests each, every answer checked by value.
TEST_F(KavlonRelay, TenClientsAtOnce) {
  Tiers t(nullptr, 300);
  t.OpenFront();
  constexpr int kClients = 10, kRequests = 200;
  std::atomic<int> right{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      try {
        Client c(t.front->Port(), "user" + std::to_string(i), "secret" + std::to_string(i));
        if (!c.request.Open(true)) throw Exception(c.request.LastError());
        auto q = c.Query("select CustNo from orders where OrderNo = :no");
        for (int n = 0; n < kRequests; ++n) {
          const int order = 1 + (i * 37 + n * 11) % 300;
          q->Close();
          q->Clearparams();
          q->Addparams("no", Variant(int32_t{order}), ptInput);
          q->Open();
          if (q->RecordCount() == 1 && q->FieldByName("CustNo")->AsInteger() == 100 + order) ++right;
        }
      } catch (const std::exception& E) { failures[static_cast<size_t>(i)] = E.what(); }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(right.load(), kClients * kRequests);
  EXPECT_EQ(t.back.Logins().size(), static_cast<size_t>(kClients));
}

// A request parked with a finished user's objects serves the next user
// under that user's own login, and never answers a user that is gone.
TEST_F(KavlonRelay, ParkedRequestLogsInAgain) {
  Tiers t(nullptr, 3);
  t.front->provider.SetMaxSessionBufferCount(0);
  std::mutex mutex;
  std::vector<std::shared_ptr<TkvUser>> users;  // kept alive by the test
  t.front->provider.OnAfterConnectDatabase = [&](TObject*, TObject* aUser) {
    std::lock_guard lock(mutex);
    users.push_back(dynamic_cast<TkvUser*>(aUser)->weak_from_this().lock());
  };
  t.OpenFront();
  auto user = [&](size_t i) {
    std::lock_guard lock(mutex);
    return i < users.size() ? users[i] : nullptr;
  };
  std::shared_ptr<TkvUser> alice;
  {
    Client c(t.front->Port(), "alice", "wonder");
    ASSERT_TRUE(c.request.Open(true));
    alice = user(0);
  }
  ASSERT_TRUE(alice);
  ASSERT_TRUE(kvtest::Eventually([&] { return alice->Finalized(); }, std::chrono::seconds(30)));
  TServerRequest* parked = RequestOfUser(alice.get());
  ASSERT_NE(parked, nullptr);
  // What the server's sweep does with a finished connection.
  t.front->provider.PrepareSessionBuffer(&t.front->server);
  t.front->provider.AddSessionBuffer(alice.get());
  t.front->provider.UnprepareSessionBuffer();
  ASSERT_EQ(t.front->provider.SessionBufferCount(), 1);
  EXPECT_EQ(UserOfRequest(parked), alice.get());
  alice.reset();
  users.clear();

  Client bob(t.front->Port(), "bob", "builder");
  ASSERT_TRUE(bob.request.Open(true)) << bob.request.LastError();
  EXPECT_EQ(t.front->provider.SessionBufferCount(), 0);
  EXPECT_EQ(t.back.Logins(), (std::vector<std::string>{"alice", "bob"}));
  std::shared_ptr<TkvUser> bobUser = user(0);
  ASSERT_TRUE(bobUser);
  EXPECT_EQ(RequestOfUser(bobUser.get()), parked) << "the parked request was taken";
  EXPECT_EQ(UserOfRequest(parked), bobUser.get());
  EXPECT_EQ(parked->ConnectProp()->UserName(), "bob");
  auto q = bob.Query("select * from orders");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 3);
}

// With UseDefault every request logs in under the relay's own name, each
// still with its user's database name; a delayed user logs in to the back
// server only when it asks for its connection.
TEST_F(KavlonRelay, SharedLoginAndDelayedConnect) {
  Tiers t(nullptr, 4);
  t.back.provider.Databases().Add("one=" + t.db.Alias());
  t.back.provider.Databases().Add("two=" + t.db.Alias());
  FrontServer& front = *t.front;
  front.provider.SetUseDefault(true);
  front.provider.RequestProp()->SetUserName("alice");
  front.provider.RequestProp()->SetPassword("wonder");
  front.provider.OnConnectDatabase = [](TObject*, TkvUser*, bool& aDelay) { aDelay = true; };
  std::atomic<int> connected{0};
  front.provider.OnConnected = [&](TObject* aSender) {
    if (dynamic_cast<TServerRequest*>(aSender)) ++connected;
  };
  t.OpenFront();
  Client x(front.Port(), "x", "any"), y(front.Port(), "y", "other");
  x.request.ConnectProp()->SetDatabaseName("one");
  y.request.ConnectProp()->SetDatabaseName("two");
  ASSERT_TRUE(x.request.Open(true)) << x.request.LastError();
  ASSERT_TRUE(y.request.Open(true)) << y.request.LastError();
  EXPECT_TRUE(t.back.Logins().empty()) << "delayed";
  EXPECT_EQ(connected.load(), 0);

  ASSERT_TRUE(x.request.ConnectSession()) << x.request.LastError();
  ASSERT_TRUE(y.request.ConnectSession()) << y.request.LastError();
  EXPECT_EQ(t.back.Logins(), (std::vector<std::string>{"alice", "alice"}));
  EXPECT_EQ(t.back.Databases(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(connected.load(), 2);
  auto q = y.Query("select * from orders");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 4);
}

// A request knows its user only while that user exists; a new user at the
// same address is another user.
TEST(KavlonRelaySettings, RequestForgetsAFreedUser) {
  TServerRequest request(nullptr);
  EXPECT_EQ(UserOfRequest(&request), nullptr);
  auto user = std::make_shared<TkvUser>();
  request.SetUser(user.get());
  EXPECT_EQ(UserOfRequest(&request), user.get());
  EXPECT_TRUE(request.Serves(user.get()));
  user.reset();
  EXPECT_EQ(UserOfRequest(&request), nullptr);
  auto next = std::make_shared<TkvUser>();
  EXPECT_FALSE(request.Serves(next.get()));
  TkvUser plain;  // not shared: known by its pointer and id alone
  request.SetUser(&plain);
  EXPECT_EQ(UserOfRequest(&request), &plain);
  EXPECT_FALSE(request.Serves(next.get()));
  TRequest other(nullptr);
  EXPECT_EQ(UserOfRequest(&other), nullptr);
}

// The published settings: a form sets them (the password never goes into
// one), a thread count of 0 keeps the request's own, and the relayed
// request always blocks on the caller's thread.
TEST(KavlonRelaySettings, RequestPropAndForms) {
  TkvRequestProp prop(nullptr);
  EXPECT_EQ(prop.ThreadCount(), 0);
  EXPECT_EQ(prop.ThreadModel(), tmSingleSession);
  EXPECT_EQ(prop.TimeOut(), 0);
  EXPECT_TRUE(prop.Options() == TRequestOptions{});
  prop.SetPort(9001);
  prop.SetUserName("relay");
  prop.SetPassword("hidden");
  prop.SetTimeOut(7);
  TRequest request(nullptr);
  prop.AssignToRequest(&request);
  EXPECT_EQ(request.ThreadCount(), 1);
  EXPECT_EQ(request.ThreadModel(), tmSingleSession);
  EXPECT_EQ(request.TimeOut(), 7);
  EXPECT_EQ(request.ConnectProp()->Port(), 9001u);
  EXPECT_EQ(request.ConnectProp()->Password(), "hidden");
  prop.SetThreadCount(3);
  prop.SetThreadModel(tmThreadPooling);
  prop.AssignToRequest(&request);
  EXPECT_EQ(request.ThreadCount(), 3);

  TkvRequestProp copy(nullptr);
  copy.Assign(&prop);
  EXPECT_EQ(copy.ThreadCount(), 3);
  EXPECT_EQ(copy.ThreadModel(), tmThreadPooling);
  EXPECT_EQ(copy.Password(), "hidden");
  TkvClientConnectProp other(nullptr);
  EXPECT_THROW(copy.Assign(&other), EInvalidCast);

  TKavlonDataProvider provider(nullptr);
  provider.SetName("Relay1");
  provider.SetUseDefault(true);
  provider.SetRequestProp(&prop);
  const std::string form = SaveForm(&provider);
  EXPECT_NE(form.find("UseDefault = True"), std::string::npos) << form;
  EXPECT_NE(form.find("RequestProp.UserName = 'relay'"), std::string::npos) << form;
  EXPECT_NE(form.find("RequestProp.ThreadModel = tmThreadPooling"), std::string::npos) << form;
  EXPECT_EQ(form.find("hidden"), std::string::npos) << form;

  // Read from a settings form, the password still comes in.
  std::unique_ptr<TComponent> read = ReadForm(
      "object Relay2: TKavlonDataProvider\n  RequestProp.Password = 'from settings'\n"
      "  RequestProp.ThreadCount = 2\nend\n");
  auto* loaded = dynamic_cast<TKavlonDataProvider*>(read.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->RequestProp()->Password(), "from settings");
  EXPECT_EQ(loaded->RequestProp()->ThreadCount(), 2);
  EXPECT_FALSE(loaded->UseDefault());
}

// Logins parsed on the main thread still reach the back server.
TEST_F(KavlonRelay, SyncLoginOnTheMainThread) {
  Tiers t(nullptr, 2);
  t.front->server.SetOptions(TKvServerOptions{soSyncLogin});
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true)) << c.request.LastError();
  auto q = c.Query("select * from orders");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 2);
}

// A change list that would inflate to 250 MiB is refused by the front
// server as the frame's own refusal, whole or as a part of a bulk, before
// either server holds what it inflates to; the back server never sees it.
TEST_F(KavlonRelay, NestedListsInflateOnlyWithinTheFrontsBound) {
  Tiers t(nullptr, 3);
  t.OpenFront();
  Client c(t.front->Port(), "alice", "wonder");
  ASSERT_TRUE(c.request.Open(true)) << c.request.LastError();
  auto changes = [](TmList& l) {
    l.WriteString("TYPE", "POSTCHANGES");
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "OrderNo");
    kvtest::AddFrameItem(l, "DATA", kvtest::QuarterGigFrame());
  };
  const std::vector<std::pair<const char*, std::function<void(TmList&)>>> cases = {
      {"POSTCHANGES", changes},
      {"APPLYUPDBULK",
       [&](TmList& l) {
         TmList part;
         changes(part);
         l.WriteInteger("DSCOUNT", 1);
         kvtest::AddFrameItem(l, "0", part.SaveToString(), rfStream);
       }},
  };
  const int64_t maxPacket = t.front->server.PacketOptions()->MaxPacket();
  for (const auto& [type, fill] : cases) {
    SCOPED_TRACE(type);
    TRequestScope scope(c.request);
    TmList& list = *c.request.RequestList();
    list.Clear();
    const int32_t id = c.request.NewID();
    fill(list);
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", type);
    TmList reply;
    kvtest::PeakGrowth peak;
    EXPECT_FALSE(c.request.SendAndWait(&reply, id, 0));
    EXPECT_EQ(reply.ReadInteger("ERRCODE", 0), 99102) << c.request.LastError();
    EXPECT_EQ(reply.ReadString("MSG", ""), "Invalid packet received");
    EXPECT_LT(peak.Bytes(), 16 * maxPacket);
  }
  auto q = c.Query("select * from orders");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 3);
  EXPECT_EQ(BackOrders(t.db.Alias()), "1:n1,2:n2,3:n3,");
}
