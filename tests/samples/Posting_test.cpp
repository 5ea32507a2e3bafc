// Client datasets post their changes to the sample database server: a query
// over the orders is edited, inserted into and deleted from, and the changes
// reach the database by every way of posting, on the sample's SQLite database
// and on a throw-away PostgreSQL cluster; conflicts, refusals, a dropped
// connection and the log that stays pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"
#include "sql/DBTables.h"
#include "sql/Database.h"
#include "sql/SqlDriver.h"
#include "sql/Session.h"
#include "samples/common/UsersFile.h"
#include "samples/tabulon/Tabulon.h"
#include "tests/support/DemoPgSchema.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestSupport.h"

#include <sqlite3.h>
#if __has_include(<libpq-fe.h>)
#include <libpq-fe.h>
#define KV_TEST_HAS_LIBPQ 1
#endif

using namespace kv;

namespace {

// "order memo" in CP949, as the system stores and sends Korean text.
const std::string kKorean = "\xC1\xD6\xB9\xAE \xB8\xDE\xB8\xF0";
const char* const kFields[] = {"OrderNo", "CustNo", "SaleDate", "ShipDate", "Status", "ItemsTotal", "Paid", "Note"};
constexpr char kPostFailed[] = "Kavlon: Failed to update server data (PostChanges)\r\n";
constexpr char kTransFailed[] = "Kavlon: Failed to update server data (PostChangesTransaction)\r\n";

std::string Number(double aValue) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", aValue);
  return text;
}

// A value as the rows below show it: numbers and dates in full precision.
std::string ValueText(const Variant& aValue) {
  if (aValue.IsNull()) return "null";
  switch (aValue.VType()) {
    case varDate:
    case varDouble:
    case varSingle: return Number(aValue.AsDouble());
    case varBoolean: return aValue.AsBoolean() ? "T" : "F";
    default: return aValue.AsString();
  }
}

std::string FieldText(TField* aField) {
  if (aField->IsNull()) return "null";
  switch (aField->DataType()) {
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: return Number(aField->AsDateTime());
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd: return Number(aField->AsFloat());
    case ftBoolean: return aField->AsBoolean() ? "T" : "F";
    default: return aField->AsString();
  }
}

// The orders by number, each as the texts of its fields.
using Rows = std::map<int32_t, std::vector<std::string>>;
using Values = std::vector<std::pair<const char*, Variant>>;

Rows Snapshot(TDataSet& aDataset) {
  Rows rows;
  for (aDataset.First(); !aDataset.Eof(); aDataset.Next()) {
    std::vector<std::string>& row = rows[aDataset.FieldByName("OrderNo")->AsInteger()];
    for (const char* name : kFields) row.push_back(FieldText(aDataset.FieldByName(name)));
  }
  return rows;
}

void Exec(const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(tabulon::kDemoAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// The orders as the database holds them, read past the server.
Rows StoredRaw() {
  TQuery q;
  q.SetDatabaseName(tabulon::kDemoAlias);
  q.SQL()->SetText("SELECT * FROM orders");
  q.Open();
  return Snapshot(q);
}

// The same as a client's memory table shows them: by its own rule a NULL
// number reads as 0 and a NULL Boolean as false, where the database keeps
// NULL.
Rows Stored() {
  Rows rows = StoredRaw();
  for (auto& [order, row] : rows)
    for (size_t i = 0; i < row.size() && i < std::size(kFields); ++i) {
      if (row[i] != "null") continue;
      const std::string name = kFields[i];
      if (name == "CustNo" || name == "ItemsTotal") row[i] = "0";
      else if (name == "Paid") row[i] = "F";
    }
  return rows;
}

void SetValues(TDataSet& aDataset, const Values& aValues) {
  for (const auto& [name, value] : aValues) aDataset.FieldByName(name)->SetValue(value);
}

void Change(Rows& aRows, int32_t aOrder, const Values& aValues) {
  std::vector<std::string>& row = aRows[aOrder];
  row.resize(std::size(kFields), "null");
  for (const auto& [name, value] : aValues)
    for (size_t i = 0; i < std::size(kFields); ++i)
      if (std::string(kFields[i]) == name) row[i] = ValueText(value);
}

bool LocateOrder(TDataSet& aDataset, int32_t aOrder) { return aDataset.Locate("OrderNo", Variant(aOrder), {}); }

void EditOrder(TDataSet& aDataset, int32_t aOrder, const Values& aValues, bool aPost = true) {
  ASSERT_TRUE(LocateOrder(aDataset, aOrder)) << aOrder;
  aDataset.Edit();
  SetValues(aDataset, aValues);
  if (aPost) aDataset.Post();
}

// No record of the dataset is changed and nothing is counted.
void ExpectLogEmpty(TMemTbl& aTable) {
  EXPECT_FALSE(aTable.NeedToSave());
  TmList changes;
  aTable.GetChanges(changes);
  EXPECT_EQ(changes.Count(), 0);
}

// The sample server over its database: its own copy of the SQLite sample,
// or, given a cluster, a fresh schema loaded with the same tables. The alias
// "DBDEMOS" names that database for the test too. Two spare orders without
// items (4998, 4999) are the ones the tests delete.
class DemoServer {
public:
  // aBusyWaitMs: the SQLite copy's BUSYTIMEOUT, when not empty.
  explicit DemoServer(const kvtest::PgCluster* aCluster = nullptr, const std::string& aBusyWaitMs = "") {
    // The test's own connections are the session's temporary databases,
    // kept until it closes them: none may outlive its database.
    Session().SetActive(false);
    if (aCluster) LoadPg(*aCluster);
    if (!aBusyWaitMs.empty()) ServeCopy(aBusyWaitMs);
    tabulon::TTabulonOptions options;
    options.Port = 0;
    options.UsersFile = dir_.File("tabulon.users");
    options.DatabaseFile = DatabaseFile();
    options.SampleDatabase = KAVLON_DEMO_DB;
    password_ = *samples::TUsersFile(options.UsersFile).CreateWithAdmin();
    app_ = std::make_unique<tabulon::TTabulon>(options, nullptr);
    app_->Open();
    Exec("INSERT INTO orders (OrderNo, CustNo, Status) VALUES (4998, 1001, 'spare')");
    Exec("INSERT INTO orders (OrderNo, CustNo, Status) VALUES (4999, 1002, 'spare')");
  }
  ~DemoServer() {
    app_.reset();
    Session().SetActive(false);
    if (pg_ || ownAlias_) Session().DeleteAlias(tabulon::kDemoAlias);
  }
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  int Port() const { return app_->Port(); }
  const std::string& Password() const { return password_; }
  // The SQLite file the server works on (unused on a cluster).
  std::string DatabaseFile() const { return dir_.File("DBDEMOS.db"); }
  // The cluster's schema that holds the tables ("" on SQLite).
  const std::string& Schema() const { return schema_; }

private:
  // The server's copy of the SQLite sample under an alias of the test's.
  void ServeCopy(const std::string& aBusyWaitMs) {
    const std::string file = dir_.File("DBDEMOS-own.db");
    std::filesystem::copy_file(KAVLON_DEMO_DB, file);
    TStringList params;
    params.Add("PATH=" + file);
    params.Add("BUSYTIMEOUT=" + aBusyWaitMs);
    Session().AddAlias(tabulon::kDemoAlias, "SQLITE", params);
    ownAlias_ = true;
  }
  void LoadPg(const kvtest::PgCluster& aCluster) {
    static int schemas = 0;
    const std::string schema = "demo" + std::to_string(++schemas);
    schema_ = schema;
    TStringList admin;
    admin.Add("CONNECT=" + aCluster.ConnectionString());
    Session().AddAlias(tabulon::kDemoAlias, "POSTGRES", admin);
    pg_ = true;
    Exec("CREATE SCHEMA " + schema);
    Session().SetActive(false);
    Session().DeleteAlias(tabulon::kDemoAlias);
    TStringList params;
    params.Add("CONNECT=" + aCluster.ConnectionString() + " options='-c search_path=" + schema + "'");
    Session().AddAlias(tabulon::kDemoAlias, "POSTGRES", params);
    for (const std::string& statement : kvtest::DemoPgStatements()) Exec(statement);
  }

  kvtest::TempDir dir_;
  std::string password_;
  std::string schema_;
  bool pg_ = false;
  bool ownAlias_ = false;
  std::unique_ptr<tabulon::TTabulon> app_;
};

// A logged-in client of the demo server.
struct DemoClient {
  explicit DemoClient(const DemoServer& aServer) {
    request.SetClientEngine(&engine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetPort(static_cast<uint32_t>(aServer.Port()));
    request.ConnectProp()->SetUserName("admin");
    request.ConnectProp()->SetPassword(aServer.Password());
    request.SetWaitCursor(0);
    request.SetTimeOut(20);
    request.Open(true);
  }
  ~DemoClient() { request.SetConnected(false); }

  // "select * from orders" keyed by OrderNo, opened.
  std::unique_ptr<TQueryMan> Orders(const std::string& aSql = "select * from orders") {
    auto q = std::make_unique<TQueryMan>(nullptr);
    q->SetRequest(&request);
    q->SQL()->SetText(aSql);
    q->SetTableName("Orders");
    q->SetkeyField("OrderNo");
    q->Open();
    return q;
  }
  void SetOption(TRequestOption aOption, bool aOn) {
    TRequestOptions o = request.Options();
    if (aOn) o.Include(aOption);
    else o.Exclude(aOption);
    request.SetOptions(o);
  }

  TClientSockel engine{nullptr};
  TRequest request{nullptr};
};

// Two edits (Korean text, a float, a Null, a date), an insert (every kind of
// value) and a delete; returns the rows the database should hold after them.
Rows MakeChanges(TQueryMan& aOrders, Rows aRows) {
  const Values first = {{"Note", Variant(kKorean)}, {"ItemsTotal", Variant(0.1 + 0.2)}};
  const Values second = {{"ShipDate", Variant::Null()},
                         {"SaleDate", Variant(EncodeDate(2026, 2, 28))},
                         {"Status", Variant("held")}};
  const Values added = {{"OrderNo", Variant(int32_t{5001})},
                        {"CustNo", Variant(int32_t{1003})},
                        {"SaleDate", Variant(EncodeDate(2026, 3, 4))},
                        {"ShipDate", Variant(TDateTime(EncodeDate(2026, 3, 5) + EncodeTime(10, 11, 12, 0)))},
                        {"Status", Variant("new")},
                        {"ItemsTotal", Variant(1.0 / 3.0)},
                        {"Paid", Variant(true)},
                        {"Note", Variant(kKorean)}};
  EditOrder(aOrders, 1001, first);
  EditOrder(aOrders, 1002, second);
  aOrders.Append();
  SetValues(aOrders, added);
  aOrders.Post();
  EXPECT_TRUE(LocateOrder(aOrders, 4999));
  aOrders.Delete();
  Change(aRows, 1001, first);
  Change(aRows, 1002, second);
  Change(aRows, 5001, added);
  aRows.erase(4999);
  return aRows;
}

struct PostWay {
  const char* name;
  // Sets the dataset up before the changes are made.
  std::function<void(TQueryMan&)> prepare;
  // Posts the changes that MakeChanges made.
  std::function<void(const DemoServer&, DemoClient&, TQueryMan&)> post;
};

const std::vector<PostWay>& PostWays() {
  static const std::vector<PostWay> ways = {
      {"PostChanges", nullptr, [](const DemoServer&, DemoClient&, TQueryMan& q) { EXPECT_TRUE(q.PostChanges(true)); }},
      {"ApplyRecordUpdates", nullptr,
       [](const DemoServer&, DemoClient&, TQueryMan& q) {
         // One record at a time, the deleted one shown to make it current.
         q.SetShowDeleted(true);
         for (int32_t order : {1001, 1002, 5001, 4999}) {
           ASSERT_TRUE(LocateOrder(q, order)) << order;
           EXPECT_TRUE(q.ApplyRecordUpdates(true, false)) << order;
         }
         q.SetShowDeleted(false);
       }},
      {"PostChangesTransaction", nullptr,
       [](const DemoServer&, DemoClient&, TQueryMan& q) { EXPECT_TRUE(q.PostChangesTransaction(false)); }},
      {"PostChangesInTransaction", nullptr,
       [](const DemoServer&, DemoClient& c, TQueryMan& q) {
         EXPECT_TRUE(c.request.StartTransaction());
         EXPECT_TRUE(q.PostChangesInTransaction());
         EXPECT_TRUE(q.NeedToSave()) << "pending until the transaction commits";
         EXPECT_TRUE(c.request.Commit());
       }},
      {"UpdateOnChange", [](TQueryMan& q) { q.SetUpdateOnChange(true); },
       [](const DemoServer&, DemoClient& c, TQueryMan&) {
         // Every post and delete went at once: nothing is left to send.
         const int32_t ids = c.request.IDCounter();
         c.request.PostChanges();
         EXPECT_EQ(c.request.IDCounter(), ids);
       }},
      {"DeltaStream", nullptr,
       [](const DemoServer& s, DemoClient&, TQueryMan& q) {
         TMemoryStream delta;
         ASSERT_TRUE(q.SaveToDeltaStream(delta));
         EXPECT_TRUE(q.NeedToSave()) << "a delta stream leaves the log pending";
         TmList saved;
         delta.SetPosition(0);
         ASSERT_TRUE(saved.LoadFromStream(delta));
         EXPECT_FALSE(saved.Find("ID")) << "the sending request gives the id";
         EXPECT_EQ(saved.ReadString("TYPE", ""), "POSTCHANGES");
         EXPECT_EQ(saved.ReadString("TABLENAME", ""), "Orders");
         EXPECT_EQ(saved.ReadString("INDEXFIELDS", ""), "OrderNo");
         DemoClient later(s);
         EXPECT_TRUE(later.request.UpdateServerFromDeltaStream(delta)) << later.request.LastError();
         q.ApplyLocalUpdates();
       }},
      {"PostChangesBulk", nullptr,
       [](const DemoServer&, DemoClient& c, TQueryMan&) { EXPECT_TRUE(c.request.PostChangesBulk(true)); }},
      {"RequestPostChanges", nullptr, [](const DemoServer&, DemoClient& c, TQueryMan&) { c.request.PostChanges(); }},
  };
  return ways;
}

// Each way of posting against a fresh database: the database, a fresh query
// and the dataset itself show exactly the changes, and the log is empty.
void PostEveryWay(const kvtest::PgCluster* aCluster) {
  for (const PostWay& way : PostWays()) {
    SCOPED_TRACE(way.name);
    DemoServer server(aCluster);
    DemoClient client(server);
    ASSERT_TRUE(client.request.Connected());
    std::unique_ptr<TQueryMan> orders = client.Orders();
    const Rows before = Snapshot(*orders);
    ASSERT_EQ(before, Stored());
    ASSERT_EQ(before.size(), 202u);
    if (way.prepare) way.prepare(*orders);
    const Rows expected = MakeChanges(*orders, before);
    way.post(server, client, *orders);
    EXPECT_EQ(orders->State(), dsBrowse);
    ExpectLogEmpty(*orders);
    EXPECT_EQ(Stored(), expected);
    EXPECT_EQ(Snapshot(*client.Orders()), expected);
    EXPECT_EQ(Snapshot(*orders), expected);
  }
}

// A row edited here and deleted by another client meanwhile: the post fails
// with the server's answer, a transaction applies nothing, and the log stays
// pending until the user refreshes and posts again.
void ConflictKeepsTheLogPending(const kvtest::PgCluster* aCluster) {
  DemoServer server(aCluster);
  DemoClient here(server), other(server);
  std::unique_ptr<TQueryMan> mine = here.Orders();
  std::unique_ptr<TQueryMan> theirs = other.Orders();
  EditOrder(*mine, 1001, {{"Note", Variant("mine")}});
  EditOrder(*mine, 4998, {{"Status", Variant("mine")}});
  ASSERT_TRUE(LocateOrder(*theirs, 4998));
  theirs->Delete();
  ASSERT_TRUE(theirs->PostChanges(true));
  const Rows stored = Stored();
  ASSERT_EQ(stored.count(4998), 0u);

  std::string message = kvtest::ErrorOf([&] { mine->PostChangesTransaction(false); });
  EXPECT_EQ(message, kTransFailed + here.request.LastError());
  EXPECT_NE(here.request.LastError().find("ErrorCode: 0"), std::string::npos) << here.request.LastError();
  EXPECT_EQ(Stored(), stored) << "nothing of the list was applied";
  EXPECT_TRUE(mine->NeedToSave());
  ASSERT_TRUE(LocateOrder(*mine, 1001));
  EXPECT_EQ(mine->UpdateStatus(), usModified);

  message = kvtest::ErrorOf([&] { mine->PostChanges(true); });
  EXPECT_EQ(message, kPostFailed + here.request.LastError());
  here.SetOption(doSilentException, true);
  EXPECT_FALSE(mine->PostChanges(true));
  EXPECT_FALSE(mine->PostChangesTransaction(false));
  EXPECT_TRUE(mine->NeedToSave());
  ASSERT_TRUE(LocateOrder(*mine, 4998));
  EXPECT_EQ(mine->UpdateStatus(), usModified);

  // Refresh and retry.
  mine->CancelUpdates();
  mine->Reopen();
  EXPECT_FALSE(LocateOrder(*mine, 4998));
  EditOrder(*mine, 1001, {{"Note", Variant("again")}});
  EXPECT_TRUE(mine->PostChanges(true));
  ExpectLogEmpty(*mine);
  EXPECT_EQ(Stored().at(1001)[7], "again");
}

// The bulk post over two datasets in one transaction: a failing second part
// leaves the first one's rows unchanged and both logs pending.
void BulkOverTwoDatasets(const kvtest::PgCluster* aCluster) {
  DemoServer server(aCluster);
  DemoClient client(server);
  std::unique_ptr<TQueryMan> orders = client.Orders();
  std::unique_ptr<TQueryMan> spares = client.Orders("select * from orders where Status = 'spare'");
  EditOrder(*orders, 1001, {{"Note", Variant("bulk one")}});
  EditOrder(*spares, 4998, {{"Note", Variant("bulk two")}});
  Exec("DELETE FROM orders WHERE OrderNo = 4998");
  const Rows stored = Stored();
  EXPECT_FALSE(client.request.PostChangesBulk(true));
  EXPECT_EQ(Stored(), stored);
  EXPECT_TRUE(orders->NeedToSave());
  EXPECT_TRUE(spares->NeedToSave());

  spares->CancelUpdates();
  EditOrder(*spares, 4999, {{"Note", Variant("bulk two")}});
  EXPECT_TRUE(client.request.PostChangesBulk(true));
  ExpectLogEmpty(*orders);
  ExpectLogEmpty(*spares);
  EXPECT_EQ(Stored().at(1001)[7], "bulk one");
  EXPECT_EQ(Stored().at(4999)[7], "bulk two");
}

// The Note of an order as the database's own client reads it: the bytes the
// SQLite file holds, or the text libpq gives in UTF-8.
std::string NoteInDatabase(const DemoServer& aServer, const kvtest::PgCluster* aCluster, int32_t aOrder) {
  const std::string sql = "SELECT Note FROM orders WHERE OrderNo = " + std::to_string(aOrder);
  std::string note = "(no row)";
  if (!aCluster) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(aServer.DatabaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      note.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return note;
  }
#ifdef KV_TEST_HAS_LIBPQ
  const std::string conninfo =
      aCluster->ConnectionString() + " client_encoding=UTF8 options='-c search_path=" + aServer.Schema() + "'";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* r = PQexec(conn, sql.c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
    note.assign(PQgetvalue(r, 0, 0), static_cast<size_t>(PQgetlength(r, 0, 0)));
  else ADD_FAILURE() << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
#endif
  return note;
}

// Both ends in UTF-8: Korean text and characters that CP949 lacks (an emoji,
// an accented letter, a Chinese character) go from a client's fields and
// parameters through the server into the database and come back unchanged;
// the database holds them as characters. A text of 30 Korean characters
// (90 bytes) fits the 60 characters of its column.
void Utf8EndToEnd(const kvtest::PgCluster* aCluster) {
  kvtest::ScopedCodePage utf8("UTF-8");
  const std::u16string note = u"\uD55C\uAE00 \uBA54\uBAA8 \U0001F600 caf\u00E9 \u4EEC";
  const std::string noteUtf8 =
      "\xED\x95\x9C\xEA\xB8\x80 \xEB\xA9\x94\xEB\xAA\xA8 \xF0\x9F\x98\x80 caf\xC3\xA9 \xE4\xBB\xAC";
  const std::u16string status = u"\uC0C1\uD0DC\U0001F600";
  const std::u16string longNote(30, u'\uD55C');
  std::string longUtf8;
  for (int i = 0; i < 30; ++i) longUtf8 += "\xED\x95\x9C";

  DemoServer server(aCluster);
  DemoClient client(server);
  std::unique_ptr<TQueryMan> orders = client.Orders();
  ASSERT_TRUE(LocateOrder(*orders, 1001));
  orders->Edit();
  orders->FieldByName("Note")->SetAsWideString(note);
  orders->Post();
  orders->Append();
  orders->FieldByName("OrderNo")->SetAsInteger(5001);
  orders->FieldByName("CustNo")->SetAsInteger(1003);
  orders->FieldByName("Status")->SetValue(Variant(status));
  orders->FieldByName("Note")->SetValue(Variant(longNote));
  orders->Post();
  ASSERT_TRUE(orders->PostChanges(true)) << client.request.LastError();
  EXPECT_EQ(NoteInDatabase(server, aCluster, 1001), noteUtf8);
  EXPECT_EQ(NoteInDatabase(server, aCluster, 5001), longUtf8);

  std::unique_ptr<TQueryMan> again = client.Orders();
  ASSERT_TRUE(LocateOrder(*again, 1001));
  EXPECT_EQ(again->FieldByName("Note")->AsWideString(), note);
  EXPECT_EQ(again->FieldByName("Note")->AsString(), noteUtf8);
  ASSERT_TRUE(LocateOrder(*again, 5001));
  EXPECT_EQ(again->FieldByName("Status")->AsWideString(), status);
  EXPECT_EQ(again->FieldByName("Note")->AsWideString(), longNote);

  // A wide parameter finds the row on the server.
  TQueryMan found(nullptr);
  found.SetRequest(&client.request);
  found.SQL()->SetText("select OrderNo, Note from orders where Note = :note");
  found.Addparams("note", Variant(note), ptInput);
  found.Open();
  ASSERT_EQ(found.RecordCount(), 1);
  EXPECT_EQ(found.FieldByName("OrderNo")->AsInteger(), 1001);
  EXPECT_EQ(found.FieldByName("Note")->AsWideString(), note);
}

// The main loop runs on a thread of its own; the test's thread is the client's.
class PostingTest : public kvtest::MainLoopTest {};

}  // namespace

TEST_F(PostingTest, PostingReachesTheSqliteDatabaseEveryWay) { PostEveryWay(nullptr); }

TEST_F(PostingTest, PostingAConflictKeepsTheLogPending) { ConflictKeepsTheLogPending(nullptr); }

TEST_F(PostingTest, PostChangesBulkOverTwoDatasets) { BulkOverTwoDatasets(nullptr); }

// The same roads on a throw-away PostgreSQL cluster.
TEST_F(PostingTest, PostingOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  {
    SCOPED_TRACE("every way");
    PostEveryWay(&cluster);
  }
  {
    SCOPED_TRACE("conflict");
    ConflictKeepsTheLogPending(&cluster);
  }
  {
    SCOPED_TRACE("bulk");
    BulkOverTwoDatasets(&cluster);
  }
}

// Eight clients post fifty change lists each in transactions at once, each
// list editing the order its previous list added and adding one more, while
// a ninth client keeps reading: every list is applied, and every read works.
TEST_F(PostingTest, TransactionsOfManyClientsAtOnce) {
  DemoServer server;
  constexpr int kClients = 8, kLists = 50, kFirst = 20000;
  std::atomic<int> writing{kClients};
  std::mutex mx;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& aText) {
    std::lock_guard lock(mx);
    failures.push_back(aText);
  };
  std::vector<std::thread> writers;
  for (int c = 0; c < kClients; ++c)
    writers.emplace_back([&, c] {
      DemoClient client(server);
      auto orders = client.Orders("select * from orders where OrderNo >= " + std::to_string(kFirst + c * 100) +
                                  " and OrderNo < " + std::to_string(kFirst + c * 100 + 100));
      for (int k = 0; k < kLists; ++k) {
        const int32_t no = kFirst + c * 100 + k;
        if (k > 0 && LocateOrder(*orders, no - 1)) {
          orders->Edit();
          orders->FieldByName("Note")->SetValue(Variant("edited"));
          orders->Post();
        }
        orders->Append();
        SetValues(*orders, {{"OrderNo", Variant(no)}, {"CustNo", Variant(int32_t{1001})}, {"Note", Variant("added")}});
        orders->Post();
        bool posted = false;
        const std::string error = kvtest::ErrorOf([&] { posted = orders->PostChanges(true); });
        if (!posted) fail(std::to_string(no) + ": " + error + client.request.LastError());
      }
      --writing;
    });
  int reads = 0, lastCount = 0;
  {
    DemoClient reader(server);
    auto count = std::make_unique<TQueryMan>(nullptr);
    count->SetRequest(&reader.request);
    count->SQL()->SetText("select count(*) as N from orders where OrderNo >= " + std::to_string(kFirst));
    do {
      bool read = false;
      const std::string error = kvtest::ErrorOf([&] {
        count->Reopen();
        read = true;
      });
      if (!read) {
        fail("read: " + error);
        continue;
      }
      const int n = count->FieldByName("N")->AsInteger();
      if (n < lastCount) fail("read went back from " + std::to_string(lastCount) + " to " + std::to_string(n));
      lastCount = n;
      ++reads;
    } while (writing.load() > 0);
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(reads, 0);

  const Rows stored = Stored();
  int added = 0, edited = 0;
  for (const auto& [no, row] : stored) {
    if (no < kFirst) continue;
    ++added;
    const bool last = (no - kFirst) % 100 == kLists - 1;
    EXPECT_EQ(row.back(), last ? "added" : "edited") << no;
    edited += row.back() == "edited";
  }
  EXPECT_EQ(added, kClients * kLists);
  EXPECT_EQ(edited, kClients * (kLists - 1));
}

// A transaction that cannot get the database within the busy wait fails
// with a message that says so, and reads go on meanwhile; once the other
// writer is done, the same list goes through.
TEST_F(PostingTest, BusyDatabaseRefusesATransactionInTime) {
  DemoServer server(nullptr, "200");
  DemoClient client(server);
  auto orders = client.Orders();
  EditOrder(*orders, 1001, {{"Note", Variant("waited")}});

  TDatabase holder(nullptr);
  holder.SetDatabaseName("holder");
  holder.SetAliasName(tabulon::kDemoAlias);
  holder.SetLoginPrompt(false);
  holder.Open();
  {
    TSqlWritingTransaction writing;
    holder.StartTransaction();
  }
  const std::string error = kvtest::ErrorOf([&] { orders->PostChanges(true); });
  EXPECT_NE(error.find("The database is busy: another user kept it for writing longer than 200 ms"), std::string::npos)
      << error;
  EXPECT_TRUE(orders->NeedToSave()) << "the refused change stays pending";
  auto reading = client.Orders("select * from orders where OrderNo = 1002");
  EXPECT_EQ(reading->RecordCount(), 1);

  holder.Rollback();
  holder.Close();
  EXPECT_TRUE(orders->PostChanges(true)) << client.request.LastError();
  EXPECT_FALSE(orders->NeedToSave());
  EXPECT_EQ(Stored().at(1001).back(), "waited");
}

TEST_F(PostingTest, Utf8TextEndToEndOnSqlite) { Utf8EndToEnd(nullptr); }

TEST_F(PostingTest, Utf8TextEndToEndOnPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
#ifndef KV_TEST_HAS_LIBPQ
  GTEST_SKIP() << "built without libpq";
#endif
  Utf8EndToEnd(&cluster);
}

// In CP949, the default, a character it lacks is refused where it comes in:
// by the client's field, naming it, and by the server for a parameter that a
// client sent as a wide text, naming the parameter. Nothing is stored.
TEST_F(PostingTest, TextTheCodePageLacksIsRefusedOnItsWayIn) {
  DemoServer server;
  DemoClient client(server);
  std::unique_ptr<TQueryMan> orders = client.Orders();
  const Rows stored = Stored();
  EditOrder(*orders, 1001, {}, false);
  EXPECT_EQ(kvtest::ErrorOf([&] { orders->FieldByName("Note")->SetAsWideString(u"memo \U0001F600"); }),
            "Character U+1F600 of field 'Note' is not in code page CP949");
  EXPECT_EQ(kvtest::ErrorOf([&] { orders->FieldByName("Status")->SetValue(Variant(u"caf\u00E9")); }),
            "Character U+00E9 of field 'Status' is not in code page CP949");
  orders->Cancel();
  EXPECT_FALSE(orders->NeedToSave());

  TQueryMan found(nullptr);
  found.SetRequest(&client.request);
  found.SQL()->SetText("select OrderNo from orders where Note = :note");
  found.Addparams("note", Variant(u"\u4EEC"), ptInput);
  const std::string error = kvtest::ErrorOf([&] { found.Open(); });
  EXPECT_NE(error.find("Character U+4EEC of parameter 'note' is not in code page CP949"), std::string::npos) << error;
  EXPECT_EQ(Stored(), stored);
}

// UpdateOnChange: each post and delete reaches the server at once and only
// that record is committed; a refused post stays in edit state; changes made
// while disconnected stay pending for a later PostChanges.
TEST_F(PostingTest, UpdateOnChangePostsEachRecordAtOnce) {
  DemoServer server;
  DemoClient client(server);
  std::unique_ptr<TQueryMan> orders = client.Orders();
  orders->SetUpdateOnChange(true);
  int needToSaveChanges = 0;
  orders->OnNeedToSaveChange = [&](TObject*) { ++needToSaveChanges; };

  EditOrder(*orders, 1001, {{"Note", Variant(kKorean)}});
  EXPECT_EQ(Stored().at(1001)[7], kKorean);
  ExpectLogEmpty(*orders);
  EXPECT_EQ(needToSaveChanges, 2) << "pending once, then committed";
  orders->Append();
  SetValues(*orders, {{"OrderNo", Variant(int32_t{5001})}, {"CustNo", Variant(int32_t{1001})}});
  orders->Post();
  EXPECT_EQ(Stored().count(5001), 1u);
  ExpectLogEmpty(*orders);
  ASSERT_TRUE(LocateOrder(*orders, 4999));
  orders->Delete();
  EXPECT_EQ(Stored().count(4999), 0u);
  ExpectLogEmpty(*orders);

  // Refused by the server (the row is gone): the record stays in edit state.
  Exec("DELETE FROM orders WHERE OrderNo = 4998");
  EditOrder(*orders, 4998, {{"Status", Variant("late")}}, false);
  const std::string refused = kvtest::ErrorOf([&] { orders->Post(); });
  EXPECT_EQ(refused, "Kalvon: Can not change server data (DoBeforePost)\r\n" + client.request.LastError());
  EXPECT_EQ(orders->State(), dsEdit);
  client.SetOption(doSilentException, true);
  EXPECT_THROW(orders->Post(), EAbort);
  EXPECT_EQ(orders->State(), dsEdit);
  orders->Cancel();
  client.SetOption(doSilentException, false);

  // OnUpdateServer skips the server: posted and committed locally only.
  orders->OnUpdateServer = [](TObject*, TUpdateStatus& aStatus) { aStatus = usUnmodified; };
  const Rows stored = Stored();
  int32_t ids = client.request.IDCounter();
  EditOrder(*orders, 1003, {{"Status", Variant("local")}});
  EXPECT_EQ(client.request.IDCounter(), ids);
  EXPECT_EQ(Stored(), stored);
  ExpectLogEmpty(*orders);
  orders->OnUpdateServer = nullptr;

  // Deleting a record that is being inserted sends nothing.
  orders->Append();
  orders->FieldByName("OrderNo")->SetAsInteger(6000);
  orders->Delete();
  EXPECT_EQ(client.request.IDCounter(), ids);

  // Offline edits stay pending; the next post sends and commits only its own.
  client.request.Close();
  EditOrder(*orders, 1002, {{"Note", Variant("offline")}});
  EXPECT_TRUE(orders->NeedToSave());
  ASSERT_TRUE(client.request.Open(true));
  EditOrder(*orders, 1004, {{"Note", Variant("online")}});
  EXPECT_EQ(Stored().at(1004)[7], "online");
  EXPECT_EQ(Stored().at(1002)[7], stored.at(1002)[7]);
  EXPECT_TRUE(orders->NeedToSave());
  ASSERT_TRUE(LocateOrder(*orders, 1002));
  EXPECT_EQ(orders->UpdateStatus(), usModified);
  ASSERT_TRUE(LocateOrder(*orders, 1004));
  EXPECT_EQ(orders->UpdateStatus(), usUnmodified);
  EXPECT_TRUE(orders->PostChanges(true));
  EXPECT_EQ(Stored().at(1002)[7], "offline");
  ExpectLogEmpty(*orders);
}

// A request that is set but not connected (dropped, or in briefcase mode)
// sends nothing and keeps the log pending; with doAutoConnect the post
// connects first. Without any request the dataset is a local one.
TEST_F(PostingTest, PostingWithoutAConnectionKeepsTheLog) {
  DemoServer server;
  DemoClient client(server);
  std::unique_ptr<TQueryMan> orders = client.Orders();
  EditOrder(*orders, 1001, {{"Note", Variant("kept")}});
  client.request.Close();
  const std::vector<std::pair<const char*, std::function<bool()>>> posts = {
      {kPostFailed, [&] { return orders->PostChanges(true); }},
      {kTransFailed, [&] { return orders->PostChangesTransaction(false); }},
      {kPostFailed, [&] { return orders->ApplyRecordUpdates(true, false); }},
  };
  for (const auto& [failure, post] : posts) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(LocateOrder(*orders, 1001));
    client.SetOption(doSilentException, false);
    const std::string message = kvtest::ErrorOf([&] { post(); });
    EXPECT_EQ(message, failure + client.request.LastError());
    EXPECT_NE(message.find("not connected"), std::string::npos) << message;
    client.SetOption(doSilentException, true);
    EXPECT_FALSE(post());
    EXPECT_TRUE(orders->NeedToSave());
    EXPECT_EQ(orders->UpdateStatus(), usModified);
  }
  client.SetOption(doSilentException, false);

  // Nothing pending: nothing to send, so no connection is needed.
  ASSERT_TRUE(client.request.Open(true));
  std::unique_ptr<TQueryMan> clean = client.Orders("select * from orders where OrderNo = 1003");
  client.request.Close();
  EXPECT_TRUE(clean->PostChanges(true)) << client.request.LastError();
  EXPECT_TRUE(clean->PostChanges(false));
  EXPECT_TRUE(clean->PostChangesTransaction(false));

  client.SetOption(doAutoConnect, true);
  EXPECT_TRUE(orders->PostChanges(true));
  EXPECT_TRUE(client.request.Connected());
  EXPECT_EQ(Stored().at(1001)[7], "kept");
  ExpectLogEmpty(*orders);
  client.SetOption(doAutoConnect, false);

  // Briefcase mode: the text names the two ways out.
  client.request.EnableBriefcase();
  EditOrder(*orders, 1002, {{"Note", Variant("briefcase")}});
  const std::string message = kvtest::ErrorOf([&] { orders->PostChanges(true); });
  EXPECT_EQ(message, kPostFailed + client.request.LastError());
  EXPECT_NE(message.find("briefcase"), std::string::npos) << message;
  EXPECT_NE(message.find("DisableBriefcase"), std::string::npos) << message;
  EXPECT_NE(message.find("SaveToDeltaStream"), std::string::npos) << message;
  EXPECT_TRUE(orders->NeedToSave());
  client.request.DisableBriefcase();
  EXPECT_TRUE(orders->PostChanges(true));
  EXPECT_EQ(Stored().at(1002)[7], "briefcase");

  // No request at all: committed locally, nothing sent, with or without UpdateOnChange.
  TQueryMan local(nullptr);
  local.FieldDefs()->Add("OrderNo", ftInteger);
  local.FieldDefs()->Add("Note", ftString, 20);
  local.SetkeyField("OrderNo");
  local.OpenInsert();
  local.AppendRecord({Variant(int32_t{1}), Variant("a")});
  EXPECT_TRUE(local.NeedToSave());
  EXPECT_TRUE(local.PostChanges(true));
  ExpectLogEmpty(local);
  local.SetUpdateOnChange(true);
  local.AppendRecord({Variant(int32_t{2}), Variant("b")});
  ExpectLogEmpty(local);
}

// The smaller roads: nothing pending sends nothing, an open edit is posted
// first, a forced insert, a Null key, bulk parts and the bulk of statements.
TEST_F(PostingTest, PostingEdgeCases) {
  DemoServer server;
  DemoClient client(server);
  std::unique_ptr<TQueryMan> orders = client.Orders();
  const int32_t ids = client.request.IDCounter();
  EXPECT_TRUE(orders->PostChanges(true));
  EXPECT_FALSE(client.request.PostChangesBulk(true));
  EXPECT_EQ(client.request.IDCounter(), ids) << "nothing pending, nothing sent";

  // An open edit is posted locally first.
  EditOrder(*orders, 1001, {{"Status", Variant("edited")}}, false);
  EXPECT_TRUE(orders->PostChanges(true));
  EXPECT_EQ(orders->State(), dsBrowse);
  EXPECT_EQ(Stored().at(1001)[4], "edited");

  // A forced insert sends the record as inserted whatever its state.
  ASSERT_TRUE(LocateOrder(*orders, 4999));
  Exec("DELETE FROM orders WHERE OrderNo = 4999");
  EXPECT_TRUE(orders->ApplyRecordUpdates(true, true));
  ASSERT_EQ(Stored().count(4999), 1u);
  EXPECT_EQ(Stored().at(4999)[4], "spare");

  // A record whose key is Null is refused (silently: nothing sent, True).
  orders->SetkeyField("ShipDate");
  EditOrder(*orders, 1006, {{"Status", Variant("no key")}});
  ASSERT_TRUE(orders->FieldByName("ShipDate")->IsNull());
  EXPECT_EQ(kvtest::ErrorOf([&] { orders->ApplyRecordUpdates(true, false); }),
            "Kavlon: Invalid Key value (PostChange(1))");
  client.SetOption(doSilentException, true);
  const int32_t before = client.request.IDCounter();
  EXPECT_TRUE(orders->ApplyRecordUpdates(true, false));
  EXPECT_EQ(client.request.IDCounter(), before);
  client.SetOption(doSilentException, false);
  orders->CancelUpdates();
  orders->SetkeyField("OrderNo");

  // A bulk part for a single change, then the bulk itself.
  EditOrder(*orders, 1005, {{"Paid", Variant(false)}, {"ItemsTotal", Variant(12.5)}});
  TmList part;
  ASSERT_TRUE(orders->GetPostChanges(part));
  EXPECT_EQ(part.ReadString("TABLENAME", ""), "Orders");
  EXPECT_EQ(part.ReadString("INDEXFIELDS", ""), "OrderNo");
  TmList data;
  ASSERT_TRUE(part.ReadList("DATA", data));
  EXPECT_EQ(data.Count(), 1);
  EXPECT_TRUE(orders->NeedToSave()) << "a bulk part leaves the log pending";
  EXPECT_TRUE(client.request.PostChangesBulk(false));
  ExpectLogEmpty(*orders);
  EXPECT_EQ(Stored().at(1005)[5], "12.5");

  // A query's statement part carries its parameters and its SQL.
  TQueryMan first(nullptr), second(nullptr);
  first.SetRequest(&client.request);
  first.SQL()->SetText("update orders set Status = :s where OrderNo = :n");
  first.Addparams("s", Variant("bulk"), ptInput);
  first.Addparams("n", Variant(int32_t{1010}), ptInput);
  TmList statement;
  statement.WriteString("STALE", "x");
  first.GetExecSQLBulk(statement);
  EXPECT_FALSE(statement.Find("STALE"));
  EXPECT_EQ(statement.ReadString("TYPE", ""), "QUERY");
  EXPECT_EQ(statement.ReadString("SQL", ""), "update orders set Status = :s where OrderNo = :n\r\n");
  TkvParams params;
  params.ReadFromTmList("PARAMS", statement);
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params.ParamByName("s")->Value().AsString(), "bulk");
  TTableMan table(nullptr);
  EXPECT_THROW(table.GetExecSQLBulk(statement), EAbstractError);

  // The bulk of statements in one transaction: a failing second statement
  // rolls the first back and raises.
  second.SetRequest(&client.request);
  second.SQL()->SetText("update no_such_table set x = 1");
  const Rows stored = Stored();
  EXPECT_THROW(client.request.ExecSQLBulk({&first, &second}, true), Exception);
  EXPECT_EQ(Stored(), stored);
  second.SQL()->SetText("update orders set Note = 'second' where OrderNo = 1011");
  EXPECT_TRUE(client.request.ExecSQLBulk({&first, &second}, true));
  EXPECT_EQ(Stored().at(1010)[4], "bulk");
  EXPECT_EQ(Stored().at(1011)[7], "second");
}
