// The in-process request: a client dataset queried and posted through a
// database provider with no socket, transactions, provider failures,
// business objects, client messages (also as the bridge's host), and named
// locks through a linked lock store.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/DatasetMan.h"
#include "client/Request.h"
#include "local/RequestLocal.h"
#include "core/KvParams.h"
#include "core/MessageList.h"
#include "sql/DBTables.h"
#include "server/BDEDataProvider.h"
#include "server/BusinessObjects.h"
#include "server/LockMem.h"
#include "tests/local/OrdersDb.h"
#include "tests/server/PacketText.h"

using namespace kv;

namespace {

template <class Fn>
std::string Raised(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) { return e.what(); }
  return "";
}

class RequestLocalTest : public ::testing::Test {
protected:
  RequestLocalTest() {
    provider.SetDefaultDatabase(db.alias);
    request.SetDataProvider(&provider);
  }
  ~RequestLocalTest() override { request.SetConnected(false); }

  std::unique_ptr<TQueryMan> Orders() {
    auto q = std::make_unique<TQueryMan>(nullptr);
    q->SetRequest(&request);
    q->SQL()->SetText("select * from orders");
    q->SetTableName("orders");
    q->SetkeyField("orderno");
    q->Open();
    return q;
  }
  // A request list of kind aType with a fresh ID.
  int32_t Prepare(const std::string& aType) {
    TmList& l = *request.RequestList();
    l.Clear();
    const int32_t id = request.NewID();
    l.WriteInteger("ID", id);
    l.WriteString("TYPE", aType);
    return id;
  }

  kvtest::OrdersDb db;
  TKvBDEDataProvider provider{nullptr};
  TRequestLocal request{nullptr};
};

}  // namespace

TEST_F(RequestLocalTest, QueryAndPostChangesWithoutSocket) {
  EXPECT_EQ(Raised([&] {
              Prepare("SVRTIME");
              request.SendAndWait(nullptr, 0, 0);
            }),
            "Local server is not connected to server");
  ASSERT_TRUE(request.Open(true));
  EXPECT_EQ(request.SessionName().substr(0, 2), "LC");
  EXPECT_EQ(Raised([&] { request.SetDataProvider(nullptr); }), "Can not change DataProvider on Active state");
  auto q = Orders();
  EXPECT_EQ(kvtest::DatasetRows(*q), "1:ann:10,2:bob:20,3:cid:30,");
  ASSERT_TRUE(q->Locate("orderno", Variant(3), {}));
  q->Edit();
  q->FieldByName("customer")->SetValue(Variant("cy"));
  q->Post();
  ASSERT_TRUE(q->Locate("orderno", Variant(1), {}));
  q->Delete();
  EXPECT_TRUE(q->PostChanges(true)) << request.LastError();
  EXPECT_EQ(db.Rows(), "2:bob:20,3:cy:30,");

  TStringList tables;
  request.GetTableNames(tables, false);
  EXPECT_GE(tables.IndexOf("orders"), 0) << tables.Text();
}

// The rows of NULLs and zeros arrive by the packet's rule; a client that
// edits one field of a row of NULLs (its memory table shows the numbers as
// 0) or of a row of zeros leaves every other column as it was.
TEST_F(RequestLocalTest, EditLeavesUntouchedNullsNull) {
  db.Exec(
      "CREATE TABLE vals (id INTEGER PRIMARY KEY, i INTEGER, s SMALLINT, b BIGINT, f FLOAT, ok BOOLEAN, "
      "d DATE, t TIME, ts TIMESTAMP, v VARCHAR(10), m TEXT, bl BLOB)");
  db.Exec("INSERT INTO vals (id) VALUES (1)");
  db.Exec("INSERT INTO vals VALUES (2, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', '', '', X'')");
  ASSERT_TRUE(request.Open(true));
  // The rows arrive by the dataset packet's rule, as over TCP.
  {
    const int32_t id = Prepare("QUERY");
    request.RequestList()->WriteString("SQL", "select * from vals order by id");
    TmList reply;
    ASSERT_TRUE(request.SendAndWait(&reply, id, 0)) << request.LastError();
    TMemoryStream packet;
    reply.ReadStream("DATA", packet);
    const std::vector<std::string> rows =
        kvtest::PacketRecords(std::string(static_cast<const char*>(packet.Memory()), packet.Size()));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "3:1 3:~ 2:~ 25:'' 6:~ 5:~ 9:~ 10:~ 11:~ 1:'' 15:~ 15:~");
    EXPECT_EQ(rows[1].substr(0, 42), "3:2 3:0 2:0 25:'0' 6:0.000000 5:F 9:d36526");
  }
  TQueryMan q(nullptr);
  q.SetRequest(&request);
  q.SQL()->SetText("select * from vals");
  q.SetTableName("vals");
  q.SetkeyField("id");
  q.Open();
  for (int id : {1, 2}) {
    ASSERT_TRUE(q.Locate("id", Variant(id), {}));
    q.Edit();
    q.FieldByName("m")->SetAsString("edited");
    q.Post();
  }
  EXPECT_TRUE(q.PostChanges(true)) << request.LastError();
  auto count = [&](const std::string& aWhere) {
    TQuery c;
    c.SetDatabaseName(db.alias);
    c.SQL()->SetText("SELECT COUNT(*) FROM vals WHERE " + aWhere);
    c.Open();
    return c.Fields()->Fields(0)->AsInteger();
  };
  EXPECT_EQ(count("id = 1 AND m = 'edited' AND COALESCE(i, s, b, f, ok, d, t, ts, v, bl) IS NULL"), 1);
  EXPECT_EQ(count("id = 2 AND m = 'edited' AND i = 0 AND s = 0 AND b = 0 AND f = 0 AND ok = 0 AND "
                  "d = '2000-01-01' AND t = '00:00:00' AND ts = '2000-01-01 00:00:00' AND v = '' AND bl = X''"),
            1);
}

// Changes posted inside a transaction are gone after a rollback and stay
// after a commit.
TEST_F(RequestLocalTest, Transactions) {
  ASSERT_TRUE(request.Open(true));
  auto q = Orders();
  auto change = [&](int amount) {
    ASSERT_TRUE(q->Locate("orderno", Variant(2), {}));
    q->Edit();
    q->FieldByName("amount")->SetValue(Variant(amount));
    q->Post();
    EXPECT_TRUE(q->PostChangesInTransaction()) << request.LastError();
  };
  EXPECT_TRUE(request.StartTransaction());
  EXPECT_TRUE(request.InTransaction());
  change(21);
  EXPECT_TRUE(request.RollBack());
  EXPECT_FALSE(request.InTransaction());
  EXPECT_EQ(db.Rows(), "1:ann:10,2:bob:20,3:cid:30,");
  EXPECT_TRUE(request.StartTransaction());
  change(22);
  EXPECT_TRUE(request.Commit());
  EXPECT_EQ(db.Rows(), "1:ann:10,2:bob:22,3:cid:30,");
  EXPECT_FALSE(q->NeedToSave());
}

// A provider failure with a reply list raises "message:code" and leaves
// ERRCODE; without a reply list it only answers False.
TEST_F(RequestLocalTest, ProviderFailures) {
  ASSERT_TRUE(request.Open(true));
  auto fill = [&] {
    const int32_t id = Prepare("QUERY");
    request.RequestList()->WriteString("SQL", "select * from no_such_table");
    return id;
  };
  TmList reply;
  const int32_t id = fill();
  const std::string raised = Raised([&] { request.SendAndWait(&reply, id, 0); });
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised, request.LastError());
  const int32_t code = reply.ReadInteger("ERRCODE", 0);
  EXPECT_NE(code, 0);
  EXPECT_EQ(raised, reply.ReadString("MSG", "") + ":" + std::to_string(code));
  EXPECT_EQ(reply.ReadInteger("ID", 0), id);
  EXPECT_FALSE(reply.ReadBoolean("RESULT", true));
  fill();
  EXPECT_FALSE(request.SendAndWait(nullptr, 0, 0));

  // A refused transaction step reports its own error, not the one before it.
  ASSERT_FALSE(request.LastError().empty());
  request.SetConnected(false);
  for (const auto& [step, run] :
       std::vector<std::pair<std::string, std::function<void()>>>{{"StartTransaction",
                                                                   [&] { request.StartTransaction(); }},
                                                                  {"Commit", [&] { request.Commit(); }},
                                                                  {"Rollback", [&] { request.RollBack(); }}})
    EXPECT_EQ(Raised(run), "Kavlon: Local server is not connected to server (" + step + ")");
}

// A business object answers result parameters and a dataset; a missing name
// and a refusing object raise their texts.
TEST_F(RequestLocalTest, BusinessObjects) {
  TBOManager manager(nullptr);
  manager.OnExecute = [&](TObject*, TkvUser*, const std::string& aName, TStrings*, TkvParams* aParams,
                          TkvParams* aResult, TDataSet*& aDataset, bool&) {
    if (aName != "BigOrders") return false;
    aResult->Add("Seen", aParams->ParamByName("Min")->Value());
    auto* q = new TQuery;
    q->SetDatabaseName(db.alias);
    q->SQL()->SetText("SELECT orderno, customer, amount FROM orders WHERE amount >= 20");
    q->Open();
    aDataset = q;
    return true;
  };
  request.SetBoManager(&manager);
  ASSERT_TRUE(request.Open(true));

  TkvParams params;
  params.Add("Min", Variant(20));
  TkvParams results;
  ASSERT_TRUE(request.ExecuteBO("BigOrders", &params, &results));
  ASSERT_NE(results.ParamByName("Seen"), nullptr);
  EXPECT_EQ(results.ParamByName("Seen")->Value().AsInteger(), 20);

  const int32_t id = Prepare("BOEXEC");
  request.RequestList()->WriteString("BONAME", "BigOrders");
  params.AddToTmList("PARAMS", *request.RequestList());
  TmList reply;
  ASSERT_TRUE(request.SendAndWait(&reply, id, 0));
  EXPECT_TRUE(reply.ReadBoolean("RESULT", false));
  EXPECT_EQ(reply.ReadInteger("TOTALCOUNT", 0), 2);
  EXPECT_TRUE(reply.Find("DATA"));

  EXPECT_EQ(Raised([&] { request.ExecuteBO("", nullptr, nullptr); }), "Invalid Business Object's name");
  EXPECT_EQ(Raised([&] { request.ExecuteBO("Nothing", nullptr, nullptr); }), "Failed to execute business object.");
}

// Client messages go to OnClientMsg; through RawSend (the bridge's entry)
// the answer is written and reported as success.
TEST_F(RequestLocalTest, ClientMessages) {
  Variant result;
  EXPECT_EQ(Raised([&] { request.SendMsgToServer("X", Variant(1), result); }), "OnClientMsg is not implemented");
  request.OnClientMsg = [](TObject*, TkvUser* aUser, const std::string& aCmd, const Variant& aData, Variant& aResult,
                           bool& bResult) {
    aResult = Variant::ArrayOf({Variant(aCmd), aData.GetElement(0)});
    bResult = aUser != nullptr;
  };
  ASSERT_TRUE(request.SendMsgToServer("ECHO", Variant::ArrayOf({Variant(7)}), result));
  EXPECT_EQ(result.GetElement(0).AsString(), "ECHO");

  TmList list;
  list.WriteInteger("ID", 41);
  list.WriteString("TYPE", "CLIENTMSG");
  list.WriteString("COMMAND", "RAW");
  list.WriteArray("DATA", Variant::ArrayOf({Variant("x")}));
  TMemoryStream in;
  list.SaveToStream(in);
  TMemoryStream out;
  ASSERT_TRUE(request.RawSend(in, &out, true));
  out.SetPosition(0);
  TmList reply;
  ASSERT_TRUE(reply.LoadFromStream(out));
  EXPECT_EQ(reply.ReadInteger("ID", 0), 41);
  EXPECT_TRUE(reply.ReadBoolean("RESULT", false));
  EXPECT_TRUE(reply.ReadBoolean("MSGRLT", false));
  EXPECT_EQ(reply.ReadArray("DATA", Variant::Null()).GetElement(1).AsString(), "x");

  TMemoryStream junk;
  junk.WriteBuffer("junk", 4);
  EXPECT_EQ(Raised([&] { request.RawSend(junk, &out, true); }), "Invalid raw stream format");
}

// Requests made one right after the other have different lock owners; locks
// go through the linked store under each request's owner.
TEST_F(RequestLocalTest, LocksThroughLinkedStore) {
  EXPECT_EQ(Raised([&] { request.LockServer("a", 0); }), "No locker component is linked");
  std::set<std::string> owners;
  std::vector<std::unique_ptr<TRequestLocal>> many;
  for (int i = 0; i < 50; ++i) {
    many.push_back(std::make_unique<TRequestLocal>(nullptr));
    owners.insert(many.back()->LockOwner());
  }
  EXPECT_EQ(owners.size(), many.size()) << "every request has its own owner";
  EXPECT_GE(request.LockOwner().size(), 4u);

  TKvLockMem store(nullptr);
  TRequestLocal& other = *many.front();
  request.SetLocker(&store);
  other.SetLocker(&store);
  EXPECT_TRUE(request.LockServer("orders", 0));
  EXPECT_TRUE(request.CheckLockOwner("orders"));
  EXPECT_FALSE(other.CheckLockOwner("orders"));
  EXPECT_FALSE(other.LockServer("orders", 0));
  EXPECT_TRUE(request.UnlockServer("orders", 0));
  EXPECT_TRUE(other.LockServer("orders", 0));
  other.SetLocker(nullptr);
  EXPECT_EQ(Raised([&] { other.CheckLockOwner("orders"); }), "No locker component is linked");

  // The lock time goes to the store as the socket road sends it: seconds
  // become the store's milliseconds; 0 and "no expiry" stay.
  struct TTimedStore : TKvLockMem {
    using TKvLockMem::TKvLockMem;
    std::vector<int32_t> times;
    bool Lock(const std::string& aName, const std::string& aOwner, int32_t aTimeout) override {
      times.push_back(aTimeout);
      return TKvLockMem::Lock(aName, aOwner, aTimeout);
    }
  } timed(nullptr);
  request.SetLocker(&timed);
  for (int32_t seconds : {2, 0, -1}) EXPECT_TRUE(request.LockServer("timed", seconds)) << seconds;
  EXPECT_EQ(timed.times, (std::vector<int32_t>{2000, 0, -1}));
  other.SetLocker(&timed);
  EXPECT_FALSE(other.LockServer("timed", 0)) << "held without expiry";
  request.SetLocker(nullptr);
  other.SetLocker(nullptr);
}

// Within one module: a request given the host's handle sends its lists there,
// with a reply (CLIENTMSG) and without one (NORESULT); a request in bridge
// mode never serves as a host itself.
TEST_F(RequestLocalTest, BridgeCallerInTheSameModule) {
  std::vector<std::string> seen;
  request.OnClientMsg = [&](TObject*, TkvUser*, const std::string& aCmd, const Variant& aData, Variant& aResult,
                            bool& bResult) {
    seen.push_back(aCmd);
    aResult = aData;
    bResult = true;
  };
  TRequest caller(nullptr);
  caller.SetHandle(request.GetHandle());
  ASSERT_TRUE(caller.BridgeMode());
  EXPECT_TRUE(caller.GetConnected());
  caller.SendMsgToServerNoResult("QUIET", Variant::ArrayOf({Variant(1)}));
  Variant result;
  EXPECT_TRUE(caller.SendMsgToServer("LOUD", Variant::ArrayOf({Variant("back")}), result));
  EXPECT_EQ(result.GetElement(0).AsString(), "back");
  // Kinds whose success carries no reply list still answer the caller.
  ASSERT_TRUE(request.Open(true));
  EXPECT_TRUE(caller.StartTransaction()) << caller.LastError();
  EXPECT_TRUE(caller.RollBack()) << caller.LastError();
  EXPECT_EQ(seen, (std::vector<std::string>{"QUIET", "LOUD"}));

  TMemoryStream in;
  TMemoryStream out;
  EXPECT_EQ(Raised([&] { caller.RawSend(in, &out, true); }), "Cannot use RawSend on RawClient mode");
  TRequestLocal bridged(nullptr);
  bridged.SetHandle(request.GetHandle());
  EXPECT_EQ(Raised([&] { bridged.RawSend(in, &out, true); }), "Cannot use RawSend on RawClient mode");
  caller.SetHandle(0);
  EXPECT_FALSE(caller.BridgeMode());
}
