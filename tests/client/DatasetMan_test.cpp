// Client datasets against a real server on a loopback port whose data
// provider serves memory tables by name: the open road of tables, queries
// and stored procedures, paging, the server filter and index, locate on the
// server, unique ids, refused opens, ranges and details from the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "core/DatasetPacket.h"
#include "core/VarRec.h"
#include "memtable/KvMemTable.h"
#include "platform/db/DataLinks.h"
#include "platform/rtl/Exceptions.h"
#include "server/DataObject.h"
#include "server/DataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

class DsmData : public TKVDBDataProvider {
public:
  using TKVDBDataProvider::TKVDBDataProvider;
  std::vector<std::unique_ptr<TKvMemTable>> Served;
};

// Serves closed clones of its memory tables by name (a query names the
// table last in its text) and records what reached it.
class DsmProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
  ~DsmProvider() override { ClearSessionBuffer(); }

  std::map<std::string, TKvMemTable*> Tables;

  std::vector<std::string> Seen() {
    std::lock_guard lock(mx_);
    return seen_;
  }
  void Note(const std::string& aText) {
    std::lock_guard lock(mx_);
    seen_.push_back(aText);
  }

  void DoCreateDatabase(TkvUser* aUser, const std::string&, const std::string&) override {
    aUser->Session = std::make_unique<TObject>();
    aUser->Database = std::make_unique<TObject>();
    aUser->DataObject = TKVDBDataProvider::Make<DsmData>(this, aUser);
  }
  TDataSet* Serve(TkvUser* aUser, const std::string& aName) {
    auto it = Tables.find(aName);
    if (it == Tables.end()) return nullptr;
    auto& served = static_cast<DsmData*>(aUser->DataObject.get())->Served;
    served.push_back(std::make_unique<TKvMemTable>(nullptr));
    served.back()->SetCloneDS(it->second);
    return served.back().get();
  }
  static std::string ParamText(TkvParams* aParams) {
    std::string text;
    for (int32_t i = 0; aParams && i < aParams->Count(); ++i)
      text += " " + aParams->GetItems(i)->Name() + "=" + aParams->GetItems(i)->Value().AsString();
    return text;
  }
  // A query starting with "slow" waits while Hold is set.
  std::atomic<bool> Hold{false}, Held{false};

  void SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool, TDataSet*& aDataset) override {
    Note("query " + aSQL + ParamText(aParams));
    if (aSQL.rfind("slow", 0) == 0) {
      Held = true;
      while (Hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string text = aSQL.substr(0, aSQL.find_last_not_of("\r\n") + 1);
    aDataset = Serve(aUser, text.substr(text.find_last_of(" \r\n") + 1));
  }
  void OpenTable(TkvUser* aUser, TkvParams*, const std::string& aTable, const std::string& aIndex, bool,
                 TDataSet*& aDataset) override {
    Note("table " + aTable + " index " + aIndex);
    aDataset = Serve(aUser, aTable);
    if (aDataset) static_cast<TKvMemTable*>(aDataset)->SetIndexFieldNames(aIndex);
  }
  void OpenProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProc, TDataSet*& aDataset) override {
    Note("openproc " + aProc + ParamText(aParams));
    aDataset = Serve(aUser, aProc);
  }
  void SetRange(TkvUser*, TDataSet* aDataset, const std::string& aIndex, const Variant& aStart,
                const Variant& aEnd) override {
    Note("range " + aIndex + " " + aStart.GetElement(0).AsString() + ".." + aEnd.GetElement(0).AsString());
    auto* t = static_cast<TKvMemTable*>(aDataset);
    std::vector<TVarRec> from, to;
    ArrayVariantToVarRec(aStart, from);
    ArrayVariantToVarRec(aEnd, to);
    t->SetRangeFieldNames(aIndex);
    t->SetRange(from, to);
  }
  void SetFilter(TkvUser*, TDataSet* aDataset, const std::string& aFilter, TFilterOptions aOptions) override {
    Note("filter " + aFilter + " " + std::to_string(aOptions.ToBits()));
    aDataset->SetFilterOptions(aOptions);
    aDataset->SetFilter(aFilter);
    aDataset->SetFilteredProp(true);
  }
  void ExecSQL(TkvUser*, TkvParams* aParams, const std::string& aSQL, int32_t& aRows) override {
    Note("exec " + aSQL + ParamText(aParams));
    aRows = 7;
  }
  void ExecProc(TkvUser*, TkvParams* aParams, const std::string& aProc) override {
    Note("proc " + aProc + ParamText(aParams));
    aParams->AddParams("OUT", Variant(42), ptOutput);
  }
  void ConnectSession(TkvUser*, TObject*, TObject*, TObject*) override {}
  void DisconnectSession(TkvUser*, TObject*, TObject*, TObject*) override {}

private:
  std::mutex mx_;
  std::vector<std::string> seen_;
};

class DatasetManTest : public kvtest::MainLoopTest {
protected:
  void SetUp() override {
    // orders: ID 1..25, NAME descending letters, CUST 1..5, NOTE a memo.
    orders.FieldDefs()->Add("ID", ftInteger);
    orders.FieldDefs()->Add("NAME", ftString, 20);
    orders.FieldDefs()->Add("CUST", ftInteger);
    orders.FieldDefs()->Add("NOTE", ftMemo);
    orders.Open();
    for (int i = 1; i <= 25; ++i)
      orders.AppendRecord({Variant(i), Variant(std::string(1, static_cast<char>('z' - i))), Variant((i - 1) % 5 + 1),
                           Variant("note " + std::to_string(i))});
    customers.FieldDefs()->Add("CUST", ftInteger);
    customers.Open();
    for (int i = 1; i <= 5; ++i) customers.AppendRecord({Variant(i)});
    provider.Tables = {{"orders", &orders}, {"customers", &customers}};

    server.SetEngine(&engine);
    server.ConnectProp()->SetPort(0);
    server.ConnectProp()->SetOpenLogin(true);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.Open();

    request.SetClientEngine(&clientEngine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetPort(static_cast<uint32_t>(engine.LocalPort()));
    request.ConnectProp()->SetUserName("ann");
    request.SetWaitCursor(0);
    request.SetTimeOut(5);
    // Every list the request sends, as the server gets it.
    request.OnStream = [this](TObject*, bool aSend, TMemoryStream* aSource, std::unique_ptr<TMemoryStream>&) {
      if (!aSend) return;
      auto l = std::make_unique<TmList>();
      aSource->SetPosition(0);
      if (l->LoadFromStream(*aSource) && l->ReadString("TYPE", "") != "LOGIN") {
        std::lock_guard lock(mx);
        sent.push_back(std::move(l));
      }
      aSource->SetPosition(0);
    };
  }
  void TearDown() override {
    request.Close();
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  void Connect() { ASSERT_TRUE(request.Open(true)); }
  TmList& LastSent() {
    std::lock_guard lock(mx);
    if (sent.empty()) sent.push_back(std::make_unique<TmList>());
    return *sent.back();
  }
  size_t SentCount() {
    std::lock_guard lock(mx);
    return sent.size();
  }
  static std::vector<int> Ids(TDataSet& d) {
    std::vector<int> ids;
    for (d.First(); !d.Eof(); d.Next()) ids.push_back(d.FieldByName("ID")->AsInteger());
    return ids;
  }
  static std::vector<int> Range(int aFrom, int aTo) {
    std::vector<int> v;
    for (int i = aFrom; i <= aTo; ++i) v.push_back(i);
    return v;
  }

  TKvMemTable orders{nullptr};
  TKvMemTable customers{nullptr};
  TKvMemTable big{nullptr};  // filled by the tests that need it
  DsmProvider provider{nullptr};
  TKavlonSockel engine{nullptr};
  TKavlon server{nullptr};
  TClientSockel clientEngine{nullptr};
  TRequest request{nullptr};
  std::mutex mx;
  std::vector<std::unique_ptr<TmList>> sent;
};

}  // namespace

TEST(ServerView, PageCountAndAssign) {
  TkvServerView v(nullptr);
  EXPECT_TRUE(v.ReadBlob());
  v.StoreTotalCount(25);
  struct Case {
    int32_t page, readCount;
    uint32_t pages;
  } cases[] = {{0, 10, 0}, {1, 0, 0}, {1, 10, 3}, {-2, 10, 3}, {1, 5, 5}, {1, 30, 1}};
  for (const Case& c : cases) {
    v.SetPage(c.page);
    v.SetReadCount(c.readCount);
    EXPECT_EQ(v.PageCount(), c.pages) << c.page << "/" << c.readCount;
  }
  v.SetFilter("ID > 1");
  v.SetFiltered(true);
  v.SetFilterOptions({foNoPartialCompare});
  v.SetIndexFieldNames("NAME");
  v.SetReadBlob(false);
  TkvServerView copy(nullptr);
  copy.Assign(&v);
  EXPECT_EQ(copy.Page(), v.Page());
  EXPECT_EQ(copy.ReadCount(), 30);
  EXPECT_EQ(copy.Filter(), "ID > 1");
  EXPECT_TRUE(copy.Filtered());
  EXPECT_EQ(copy.FilterOptions(), TFilterOptions{foNoPartialCompare});
  EXPECT_EQ(copy.IndexFieldNames(), "NAME");
  EXPECT_FALSE(copy.ReadBlob());
  EXPECT_EQ(copy.TotalCount(), 0u);  // only the dataset writes it
  TkvAutoUid uid;
  EXPECT_THROW(copy.Assign(&uid), EConvertError);

  uid.SetName("  orders ");
  uid.SetFieldName(" ID");
  uid.SetEnabled(true);
  uid.SetUidFillTime(ufPost);
  TkvAutoUid uid2;
  uid2.Assign(&uid);
  EXPECT_EQ(uid2.Name(), "orders");
  EXPECT_EQ(uid2.FieldName(), "ID");
  EXPECT_TRUE(uid2.FillsAt(ufPost));
  EXPECT_THROW(uid2.Assign(&copy), EConvertError);
}

// Page and ReadCount choose the rows; TOTALCOUNT and OBJID come back; a
// table open always sends OBJID 0 and every fetch replaces the rows.
TEST_F(DatasetManTest, TablePagesReplaceTheRows) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("orders");
  struct Case {
    int32_t page, readCount;
    std::vector<int> ids;
  } cases[] = {
      {0, 0, Range(1, 25)},    {5, 0, Range(1, 25)},  {1, 10, Range(1, 10)}, {3, 10, Range(21, 25)},
      {-1, 10, Range(16, 25)}, {-3, 10, Range(1, 5)}, {0, 10, {}},
  };
  for (const Case& c : cases) {
    t.ServerView()->SetPage(c.page);
    t.ServerView()->SetReadCount(c.readCount);
    t.Reopen();
    ASSERT_TRUE(t.Active());
    EXPECT_TRUE(t.RemoteData());
    EXPECT_EQ(Ids(t), c.ids) << c.page << "/" << c.readCount;
    EXPECT_EQ(t.ServerView()->TotalCount(), 25u);
    EXPECT_EQ(t.ServerView()->PageCount(), c.readCount >= 1 && c.page != 0 ? 3u : 0u);
    TmList& l = LastSent();
    EXPECT_EQ(l.ReadString("TYPE", ""), "TABLE");
    EXPECT_EQ(l.ReadInteger("PAGE", -9), c.page);
    EXPECT_EQ(l.ReadInteger("READCOUNT", -9), c.readCount);
    EXPECT_TRUE(l.Find("OBJID"));
    EXPECT_EQ(l.ReadInteger("OBJID", -9), 0);
    EXPECT_EQ(l.ReadInteger("ID", 0), t.RequestID());
    EXPECT_FALSE(l.Find("BLOB"));
    EXPECT_FALSE(l.Find("FILTER"));
    EXPECT_FALSE(l.Find("INDEXFIELDS"));
  }
  EXPECT_EQ(t.ServerCursorId(), 0);
  // Open and Active take the same road.
  t.Close();
  t.ServerView()->SetPage(0);
  t.ServerView()->SetReadCount(0);
  int afterOpen = 0;
  t.AfterOpen = [&](TObject*) { ++afterOpen; };
  t.Open();
  EXPECT_EQ(t.RecordCount(), 25);
  EXPECT_EQ(afterOpen, 1);
  EXPECT_EQ(t.FieldStr(), "ID;NAME;CUST;NOTE");
  t.ReadOnlyFields()->Add("name");
  EXPECT_EQ(t.FieldStr(), "ID;CUST;NOTE");
  t.SetRemoteData(false);
  EXPECT_FALSE(t.Active());
}

// ReadBlob off leaves the blob fields out; the server filter goes only when
// switched on and not empty; IndexFieldNames reaches the table open.
TEST_F(DatasetManTest, BlobsFilterAndIndexReachTheProvider) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("orders");
  t.ServerView()->SetReadBlob(false);
  t.ServerView()->SetFilter("ID > 20");
  t.Reopen();
  EXPECT_FALSE(LastSent().ReadBoolean("BLOB", true));
  EXPECT_FALSE(LastSent().Find("FILTER"));
  EXPECT_EQ(t.FindField("NOTE"), nullptr);
  EXPECT_EQ(t.RecordCount(), 25);

  t.ServerView()->SetReadBlob(true);
  t.ServerView()->SetFiltered(true);
  t.ServerView()->SetFilterOptions({foCaseInsensitive});
  t.ServerView()->SetIndexFieldNames("NAME");
  t.Reopen();
  EXPECT_FALSE(LastSent().Find("BLOB"));
  EXPECT_EQ(provider.Seen().back(), "filter ID > 20 1");
  EXPECT_EQ(Ids(t), (std::vector<int>{25, 24, 23, 22, 21}));  // NAME order
  t.First();
  EXPECT_EQ(t.FieldByName("NOTE")->AsString(), "note 25");
  EXPECT_EQ(t.ServerView()->TotalCount(), 5u);

  t.ServerView()->SetFilter("");
  t.Reopen();
  EXPECT_FALSE(LastSent().Find("FILTER"));
  EXPECT_EQ(LastSent().ReadString("INDEXFIELDS", ""), "NAME");
  EXPECT_EQ(provider.Seen().back(), "table orders index NAME");

  // A business object instead: no fields, filter, range or index.
  t.SetBusinessObject("calc");
  request.SetOptions({doSilentException});
  t.Close();
  t.SetRemoteData(true);
  TmList& l = LastSent();
  EXPECT_EQ(l.ReadString("TYPE", ""), "BOEXEC");
  EXPECT_EQ(l.ReadString("BONAME", ""), "calc");
  EXPECT_EQ(l.ReadString("TABLENAME", ""), "orders");
  for (const char* item : {"FIELDS", "FILTER", "SETRANGE", "INDEXFIELDS"}) EXPECT_FALSE(l.Find(item)) << item;
}

// Queries and stored procedures carry their own parameters; the statement
// and procedure runs read rows affected and output parameters.
TEST_F(DatasetManTest, QueriesAndProceduresWithParameters) {
  Connect();
  TQueryMan q(nullptr);
  q.SetRequest(&request);
  q.SQL()->Add("select * from");
  q.SQL()->Add("orders");
  q.Addparams("P", Variant(7), ptInput);
  q.ServerView()->SetFiltered(true);
  q.ServerView()->SetFilter("CUST = 2");
  q.Open();
  EXPECT_EQ(Ids(q), (std::vector<int>{2, 7, 12, 17, 22}));
  EXPECT_EQ(q.ServerView()->TotalCount(), 5u);
  EXPECT_EQ(LastSent().ReadString("SQL", ""), "select * from\r\norders\r\n");
  EXPECT_EQ(LastSent().ReadString("TYPE", ""), "QUERY");
  EXPECT_FALSE(LastSent().ReadBoolean("UPDATEONCHANGE", true));
  EXPECT_EQ(provider.Seen()[0], "query select * from\r\norders\r\n P=7");

  q.SetTableName("orders");
  EXPECT_TRUE(q.ExecSQL());
  EXPECT_EQ(q.RowsAffected(), 7);
  EXPECT_EQ(LastSent().ReadString("TYPE", ""), "EXECSQL");
  EXPECT_FALSE(LastSent().Find("FILTER"));
  EXPECT_EQ(LastSent().ReadString("TABLENAME", ""), "orders");

  TStoredprocMan p(nullptr);
  p.SetRequest(&request);
  p.SetProcName("orders");
  p.Addparams("A", Variant(1), ptInput);
  p.SetRemoteData(true);
  EXPECT_EQ(p.RecordCount(), 25);
  EXPECT_EQ(LastSent().ReadString("TYPE", ""), "OPENPROC");
  EXPECT_EQ(provider.Seen().back(), "openproc orders A=1");
  EXPECT_TRUE(p.ExecProc());
  EXPECT_EQ(provider.Seen().back(), "proc orders A=1");
  ASSERT_NE(p.ParamByName("OUT"), nullptr);
  EXPECT_EQ(p.ParamByName("OUT")->Value().AsInteger(), 42);

  // No kind of the server answers the script kinds.
  EXPECT_FALSE(q.ExecScript());
  EXPECT_EQ(LastSent().ReadString("TYPE", ""), "EXECSCRIPT");
  EXPECT_EQ(q.RowsAffected(), 0);
  request.SetOptions({doSilentException});
  EXPECT_FALSE(q.OpenScript());
  EXPECT_EQ(LastSent().ReadString("TYPE", ""), "OPENSCRIPT");
  EXPECT_EQ(LastSent().ReadString("SQL", ""), "select * from\r\norders\r\n");
}

// A second open waits up to BusyTimeout for a running one, then fails.
TEST_F(DatasetManTest, BusyDatasetRefusesASecondOpen) {
  Connect();
  TQueryMan q(nullptr);
  q.SetRequest(&request);
  q.SQL()->Add("slow orders");
  q.SetBusyTimeout(1);
  provider.Hold = true;
  std::thread first([&] { q.SetRemoteData(true); });
  ASSERT_TRUE(kvtest::Eventually([&] { return provider.Held.load(); }));
  try {
    q.SetRemoteData(true);
    ADD_FAILURE() << "no exception";
  } catch (const KvException& e) { EXPECT_STREQ(e.what(), "Too busy to open data in same dataset (SetRemoteData)"); }
  provider.Hold = false;
  first.join();
  EXPECT_EQ(q.RecordCount(), 25);

  // The request going away unbinds its datasets.
  auto other = std::make_unique<TRequest>(nullptr);
  q.SetRequest(other.get());
  EXPECT_EQ(request.GetDatasetCount(), 0);
  EXPECT_EQ(other->GetDatasetCount(), 1);
  other.reset();
  EXPECT_EQ(q.Request(), nullptr);
}

// A refused open reaches the dataset as the request's error, or leaves it
// closed under doSilentException.
TEST_F(DatasetManTest, RefusedOpens) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("none");
  try {
    t.Open();
    FAIL() << "no exception";
  } catch (const KvException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Kavlon: Server Error (DataOpen)\r\nErrorCode: 11212", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Can not open table on server"), std::string::npos);
  }
  EXPECT_FALSE(t.Active());
  TQueryMan q(nullptr);
  q.SetRequest(&request);
  q.SQL()->Add("select * from none");
  try {
    q.SetRemoteData(true);
    FAIL() << "no exception";
  } catch (const KvException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Kavlon: Can not open dataset (DataOpen)\r\nErrorCode: 11221", 0), 0u)
        << e.what();
  }

  request.SetOptions({doSilentException});
  t.SetRemoteData(true);
  EXPECT_FALSE(t.Active());
  q.SetRemoteData(true);
  EXPECT_FALSE(q.Active());
  // Open has nothing to return: it ends with the silent abort.
  EXPECT_THROW(t.Open(), EAbort);
  EXPECT_FALSE(t.Active());

  TTableMan loose(nullptr);
  loose.SetTableName("orders");
  try {
    loose.Open();
    FAIL() << "no exception";
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Kavlon: Request is not assigned or not connected to server (SetRemoteData)");
  }
  request.Close();
  t.SetTableName("orders");
  EXPECT_THROW(t.SetRemoteData(true), KvException);
  TMemoryStream packet;
  try {
    t.SaveToStream(packet);
    FAIL() << "no exception";
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Kavlon: Can not perform this operation on closed dataset (SaveStream)");
  }
}

// A stored procedure whose connection check fails sends nothing, silent or not.
TEST_F(DatasetManTest, FailedCheckSendsNothing) {
  std::atomic<int> logins{0};
  server.ConnectProp()->SetOpenLogin(false);
  server.OnUserLogin = [&](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                           bool& aAccept) {
    ++logins;
    aAccept = false;
  };
  TStoredprocMan p(nullptr);
  p.SetRequest(&request);
  p.SetProcName("orders");
  request.SetOptions({doBriefcase, doSilentException});
  p.SetRemoteData(true);
  EXPECT_FALSE(p.Active());
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(SentCount(), 0u);

  request.SetOptions({doBriefcase});
  try {
    p.SetRemoteData(true);
    FAIL() << "no exception";
  } catch (const KvException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Kavlon: Can not open dataset (DataOpen)\r\n", 0), 0u) << e.what();
  }
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(SentCount(), 0u);
}

// Locate on the server: the rows from the found record on, or a closed
// dataset when there is none; first and last.
TEST_F(DatasetManTest, LocateOnTheServer) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("orders");
  EXPECT_TRUE(t.LocateServer("NAME", Variant(std::string("V")), {loCaseInsensitive}, 3));
  EXPECT_EQ(Ids(t), (std::vector<int>{4, 5, 6}));
  TmList& l = LastSent();
  EXPECT_EQ(l.ReadString("TYPE", ""), "LOCATE");
  EXPECT_EQ(l.ReadString("FIELDS", ""), "NAME");
  EXPECT_EQ(l.ReadInteger("LOCOPTION", 0), 1);
  EXPECT_EQ(l.ReadString("TABLENAME", ""), "orders");

  EXPECT_FALSE(t.LocateServer("ID", Variant(99), {}, 3));
  EXPECT_FALSE(t.Active());
  EXPECT_TRUE(t.LastServer());
  EXPECT_EQ(Ids(t), std::vector<int>{25});
  EXPECT_TRUE(t.FirstServer(2));
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2}));
  EXPECT_TRUE(t.SkipServer(4, 1));
  EXPECT_EQ(Ids(t), std::vector<int>{5});

  for (auto bad : {std::make_pair(std::string(), Variant(1)), std::make_pair(std::string("ID"), Variant::Null())}) {
    try {
      t.LocateServer(bad.first, bad.second, {loPartialKey}, 1);
      FAIL() << "no exception";
    } catch (const KvException& e) { EXPECT_STREQ(e.what(), "Kavlon: Invalid fieldname or value (LocateServer)"); }
  }
}

// Unique ids: the server without a generator answers 0, which is written;
// rows that come in with a packet keep their own ids.
TEST_F(DatasetManTest, UniqueIdsAndLocalOpens) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("orders");
  t.AutoUid()->SetEnabled(true);
  t.AutoUid()->SetName("orders");
  t.AutoUid()->SetFieldName("NAME");
  t.Open();
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "y");
  const size_t before = SentCount();
  t.Append();
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "0");
  EXPECT_EQ(LastSent().ReadString("TYPE", ""), "UNIQUEID");
  EXPECT_EQ(SentCount(), before + 1);
  t.Cancel();

  t.AutoUid()->SetUidFillTime(ufPost);
  t.Append();
  EXPECT_EQ(SentCount(), before + 1);
  t.FieldByName("ID")->SetAsInteger(100);
  t.Post();
  EXPECT_EQ(SentCount(), before + 2);
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "0");
  EXPECT_EQ(t.UniqueID("orders", ""), 0);

  // Local opens send nothing, with or without a request.
  const size_t sentNow = SentCount();
  t.OpenInsert();
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_FALSE(t.OpenToInsert());
  TTableMan loose(nullptr);
  loose.FieldDefs()->Add("ID", ftInteger);
  loose.SetOpenToInsert(true);
  loose.Open();
  EXPECT_TRUE(loose.Active());
  EXPECT_EQ(SentCount(), sentNow);

  // What SaveToStream writes, LoadFromStream reads back: the packet's rows
  // only, even into a bound dataset that would open from its server.
  t.Close();
  t.ServerView()->SetPage(1);
  t.ServerView()->SetReadCount(10);
  t.Open();
  TMemoryStream packet;
  t.SaveToStream(packet);
  packet.SetPosition(0);
  loose.SetOpenToInsert(false);
  loose.SetRequest(&request);
  loose.SetTableName("orders");
  loose.SetIndexFieldNames("ID");
  const size_t beforeLoad = SentCount();
  loose.LoadFromStream(packet);
  EXPECT_EQ(Ids(loose), Range(1, 10));
  EXPECT_EQ(loose.IndexFieldNames(), "ID");
  EXPECT_EQ(SentCount(), beforeLoad);
}

// A local index on a field the rows lack is the opener's error, on the open
// road and on a plain packet load alike; the dataset opens again once the
// index names a field it has.
TEST_F(DatasetManTest, LocalIndexOnAFieldTheRowsLack) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("orders");
  t.SetIndexFieldNames("Nosuch");
  std::string error;
  try {
    t.Open();
  } catch (const EDatabaseError& e) { error = e.what(); }
  EXPECT_EQ(error, "Field 'Nosuch' not found");
  EXPECT_FALSE(t.Active());

  t.Close();
  t.SetIndexFieldNames("");
  t.Open();
  TMemoryStream packet;
  t.SaveToStream(packet);
  packet.SetPosition(0);
  TTableMan loose(nullptr);
  loose.SetIndexFieldNames("Nosuch");
  EXPECT_THROW(loose.LoadFromStream(packet), EDatabaseError);

  t.Close();
  t.SetIndexFieldNames("NAME");
  t.Open();
  t.First();
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "a") << "rows in the local index's order";
  EXPECT_EQ(t.RecordCount(), 25);
}

// A server range applies to one open; a second SetServerRange first reopens
// without one. A detail takes its range from the master's current record.
TEST_F(DatasetManTest, ServerRangesAndDetails) {
  Connect();
  TTableMan t(nullptr);
  t.SetRequest(&request);
  t.SetTableName("orders");
  t.ServerView()->SetIndexFieldNames("CUST");
  t.SetServerRange(VarArrayOf({Variant(2)}), VarArrayOf({Variant(2)}));
  EXPECT_EQ(Ids(t), (std::vector<int>{2, 7, 12, 17, 22}));
  EXPECT_TRUE(LastSent().Find("SETRANGE"));
  const size_t first = SentCount();
  t.SetServerRange(VarArrayOf({Variant(4)}), VarArrayOf({Variant(5)}));
  EXPECT_EQ(t.RecordCount(), 10);
  {
    std::lock_guard lock(mx);
    ASSERT_EQ(sent.size(), first + 2);
    EXPECT_FALSE(sent[first]->Find("SETRANGE"));
    EXPECT_TRUE(sent[first + 1]->Find("SETRANGE"));
  }
  t.Reopen();
  EXPECT_FALSE(LastSent().Find("SETRANGE"));
  EXPECT_EQ(t.RecordCount(), 25);

  TTableMan master(nullptr);
  master.SetRequest(&request);
  master.SetTableName("customers");
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TTableMan detail(nullptr);
  detail.SetRequest(&request);
  detail.SetTableName("orders");
  detail.ServerView()->SetIndexFieldNames("CUST");
  detail.SetDetailFromServer(true);
  detail.SetMasterSource(&source);
  detail.SetMasterFields("CUST");
  master.Open();
  detail.Open();
  master.Next();
  EXPECT_EQ(provider.Seen().back(), "range CUST 2..2");
  EXPECT_EQ(Ids(detail), (std::vector<int>{2, 7, 12, 17, 22}));
  master.Last();
  EXPECT_EQ(Ids(detail), (std::vector<int>{5, 10, 15, 20, 25}));
  detail.SetMasterSource(nullptr);
}

// A reply of several hundred kilobytes: its packet stays in the frame it
// came in while the rows load; whole and paged opens give the server's rows.
TEST_F(DatasetManTest, LargeRepliesLoadWholeAndByPage) {
  big.FieldDefs()->Add("ID", ftInteger);
  big.FieldDefs()->Add("BIG", ftLargeint);
  big.FieldDefs()->Add("NAME", ftString, 20);
  big.FieldDefs()->Add("NOTE", ftString, 80);
  big.FieldDefs()->Add("AMOUNT", ftFloat);
  big.Open();
  auto text = [](int i) {
    if (i % 11 == 0) return Variant::Null();
    if (i % 13 == 0) return Variant(std::string());
    return Variant(std::string(static_cast<size_t>(i % 70), static_cast<char>('a' + i % 26)) + "\xC7\xD1\xB1\xDB");
  };
  for (int i = 1; i <= 3000; ++i)
    big.AppendRecord({Variant(i), i % 7 == 0 ? Variant::Null() : Variant(std::to_string(int64_t{-1} << (i % 63))),
                      Variant("\xB0\xA1" + std::to_string(i)), text(i), Variant(i * 0.5 - 700)});
  provider.Tables["big"] = &big;
  Connect();
  auto same = [&](TDataSet& d, int aFrom, int aTo) {
    ASSERT_EQ(d.RecordCount(), aTo - aFrom + 1);
    big.Locate("ID", Variant(aFrom), {});
    for (d.First(); !d.Eof(); d.Next(), big.Next())
      for (TField* f : d.Fields()->List()) {
        TField* g = big.FieldByName(f->FieldName());
        ASSERT_EQ(f->IsNull(), g->IsNull()) << f->FieldName() << " " << big.RecNo();
        ASSERT_EQ(f->AsString(), g->AsString()) << f->FieldName() << " " << big.RecNo();
      }
  };
  TQueryMan q(nullptr);
  q.SetRequest(&request);
  q.SQL()->Add("select * from big");
  q.Open();
  same(q, 1, 3000);
  q.Close();
  q.ServerView()->SetReadCount(1000);
  q.ServerView()->SetPage(2);
  q.Open();
  same(q, 1001, 2000);
  EXPECT_EQ(q.ServerView()->TotalCount(), 3000u);
  q.Close();
}

// Every open takes one road: BeforeOpen, the fields and rows (calculated
// for the window), one state change and one data change for a linked
// source, AfterOpen (which sees the rows), AfterScroll; the loaded rows raise
// no record or field events, in bulk or record by record. A refresh of an
// open dataset closes it once; a refused open ends after BeforeOpen, and a
// refused refresh keeps the rows.
TEST_F(DatasetManTest, EachOpenEventFiresOnceInOrder) {
  Connect();
  for (const bool byRecord : {false, true}) {
    SCOPED_TRACE(byRecord ? "record by record" : "in bulk");
    request.SetOptions({});
    TQueryMan q(nullptr);
    q.SetRequest(&request);
    q.SQL()->Add("select * from orders");
    auto* id = new TIntegerField(&q);
    id->SetFieldName("ID");
    id->SetDataSet(&q);
    auto* twice = new TIntegerField(&q);
    twice->SetFieldName("TWICE");
    twice->SetFieldKind(fkCalculated);
    twice->SetDataSet(&q);
    std::vector<std::string> seen;
    auto note = [&](const std::string& aWhat) {
      // A run of calculations reads as one entry: how many depends on the window.
      if (aWhat == "calc" && !seen.empty() && seen.back() == "calc") return;
      seen.push_back(aWhat);
    };
    // A field handler leaves the rows to the record-by-record road.
    if (byRecord) id->OnChange = [&](TField*) { note("field change"); };
    auto rows = [&](TDataSet* d) { return std::to_string(d->Active() ? d->RecordCount() : -1); };
    q.BeforeOpen = [&](TDataSet* d) { note("BeforeOpen " + rows(d)); };
    q.AfterOpen = [&](TDataSet* d) { note("AfterOpen " + rows(d) + " id " + std::to_string(id->AsInteger())); };
    q.AfterScroll = [&](TDataSet*) { note("AfterScroll"); };
    q.BeforeClose = [&](TDataSet*) { note("BeforeClose"); };
    q.AfterClose = [&](TDataSet*) { note("AfterClose"); };
    q.OnCalcFields = [&](TDataSet*) {
      twice->SetAsInteger(id->AsInteger() * 2);
      note("calc");
    };
    for (auto* e : {&q.BeforeInsert, &q.AfterInsert, &q.BeforePost, &q.AfterPost, &q.OnNewRecord})
      *e = [&](TDataSet*) { note("record event"); };
    TDataSource source(nullptr);
    source.SetDataSet(&q);
    source.OnStateChange = [&](TObject*) {
      note(std::string("state ") + (q.Active() ? "open " : "closed ") + rows(&q));
    };
    source.OnDataChange = [&](TObject*, TField*) { note("data " + rows(&q)); };
    auto take = [&] { return std::exchange(seen, {}); };
    using Seq = std::vector<std::string>;
    auto opened = [](const std::string& aRows, const std::string& aFirst) {
      return Seq{
          "BeforeOpen -1", "calc", "state open " + aRows, "data " + aRows, "AfterOpen " + aRows + " id " + aFirst,
          "AfterScroll"};
    };
    auto reopened = [&](const std::string& aRows, const std::string& aFirst) {
      Seq s{"BeforeClose", "state closed -1", "AfterClose"};
      for (const std::string& e : opened(aRows, aFirst)) s.push_back(e);
      return s;
    };
    const auto sentBefore = SentCount();

    q.Open();
    EXPECT_EQ(take(), opened("25", "1")) << "plain open";
    EXPECT_EQ(SentCount(), sentBefore + 1);
    EXPECT_EQ(twice->AsInteger(), 2);
    EXPECT_FALSE(q.NeedToSave());

    // A refresh of the open dataset: fetched first, then closed once and
    // opened with the new rows.
    q.SetRemoteData(true);
    EXPECT_EQ(take(), reopened("25", "1")) << "refresh";

    // Paged: a later page through Reopen.
    q.Close();
    take();
    q.ServerView()->SetReadCount(10);
    q.ServerView()->SetPage(1);
    q.Open();
    EXPECT_EQ(take(), opened("10", "1")) << "first page";
    q.ServerView()->SetPage(3);
    q.Reopen();
    EXPECT_EQ(take(), reopened("5", "21")) << "later page";
    EXPECT_EQ(q.ServerView()->TotalCount(), 25u);
    EXPECT_EQ(twice->AsInteger(), 42);

    // Open to insert: local, empty, no request.
    q.Close();
    take();
    const auto sentLocal = SentCount();
    q.SetOpenToInsert(true);
    q.Open();
    EXPECT_EQ(take(), (Seq{"BeforeOpen -1", "state open 0", "data 0", "AfterOpen 0 id 0"})) << "open to insert";
    EXPECT_EQ(SentCount(), sentLocal);
    q.Close();
    q.SetOpenToInsert(false);
    q.ServerView()->SetReadCount(0);
    q.Open();
    take();

    // A refused refresh keeps the rows and raises no dataset event.
    q.SQL()->Clear();
    q.SQL()->Add("select * from none");
    EXPECT_THROW(q.SetRemoteData(true), KvException);
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(q.RecordCount(), 25);
    EXPECT_EQ(take(), Seq{}) << "refused refresh";

    // A refused open: BeforeOpen, then the error; nothing opened or closed.
    q.Close();
    take();
    EXPECT_THROW(q.Open(), KvException);
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(take(), Seq{"BeforeOpen -1"}) << "refused open";
    request.SetOptions({doSilentException});
    EXPECT_THROW(q.Open(), EAbort);
    EXPECT_EQ(take(), Seq{"BeforeOpen -1"}) << "silently refused open";
    q.SetRemoteData(true);
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(take(), Seq{}) << "silently refused remote data";
    source.SetDataSet(nullptr);
  }
  request.SetOptions({});
}

// Rows that the bulk road leaves to the record road load as a post would
// save them: default values for fields the packet lacks, and a refused
// record (empty required field, duplicate unique key) fails the open, which
// leaves the dataset closed.
TEST(DatasetManPacket, RecordRoadKeepsWhatPostingChecks) {
  TKvMemTable src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("CUST", ftString, 10);
  src.Open();
  src.AppendRecord({Variant(1), Variant("a")});
  src.AppendRecord({Variant(2), Variant("a")});
  src.AppendRecord({Variant(3), Variant::Null()});
  TMemoryStream packet;
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, packet, 0, 0, "", false));

  struct Case {
    const char* name;
    std::function<void(TQueryMan&, TField* cust, TField* tag)> setUp;
    std::string error;  // empty: the packet loads
  } cases[] = {
      {"default", [](TQueryMan&, TField*, TField* tag) { tag->SetDefaultExpression("x"); }, ""},
      {"required", [](TQueryMan&, TField* cust, TField*) { cust->SetRequired(true); },
       "Field 'CUST' must have a value"},
      {"unique",
       [](TQueryMan& q, TField*, TField*) {
         q.SetUniqueFieldNames("CUST");
         q.SetUniqueCheck(true);
       },
       "Error saving new record: Key violation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQueryMan q(nullptr);
    auto field = [&q](auto* f, const char* aName) {
      f->SetFieldName(aName);
      f->SetDataSet(&q);
      return f;
    };
    field(new TIntegerField(&q), "ID");
    TField* cust = field(new TStringField(&q), "CUST");
    TField* tag = field(new TStringField(&q), "TAG");
    c.setUp(q, cust, tag);
    int events = 0;
    q.AfterPost = q.AfterInsert = [&](TDataSet*) { ++events; };
    packet.SetPosition(0);
    std::string error;
    try {
      q.LoadFromStream(packet);
    } catch (const EDatabaseError& e) { error = e.what(); }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(q.Active(), c.error.empty());
    EXPECT_EQ(events, 0);
    if (!q.Active()) continue;
    EXPECT_EQ(q.RecordCount(), 3);
    for (q.First(); !q.Eof(); q.Next()) EXPECT_EQ(tag->AsString(), "x");
    EXPECT_FALSE(q.NeedToSave());
  }
}
