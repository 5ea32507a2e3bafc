// The data provider through real logged-in users over the fake engine: the
// request kinds with their replies and error codes, the dataset events, the
// users' database objects, sessions on request and their tickets, the session
// buffer and the per-user data object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "core/VarRec.h"
#include "memtable/KvMemTable.h"
#include "platform/app/Threads.h"
#include "platform/db/FieldDefs.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/HandleRegistry.h"
#include "platform/rtl/Exceptions.h"
#include "server/DataObject.h"
#include "server/DataProvider.h"
#include "server/LockStore.h"
#include "server/TempFiles.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using Fill = std::function<void(TmList&)>;

// The per-user data object; it owns the datasets the provider hands out.
class MemData : public TKVDBDataProvider {
public:
  using TKVDBDataProvider::TKVDBDataProvider;
  std::unique_ptr<TObject> CreateTable() override { return std::make_unique<TKvMemTable>(nullptr); }
  // Each query is tagged with its number: a new one may take a freed one's address.
  std::unique_ptr<TObject> CreateQuery() override {
    auto query = std::make_unique<TKvMemTable>(nullptr);
    query->SetTag(++QueriesMade);
    return query;
  }
  // Owns the clones, so the raw pointers returned by Serve stay valid after the request. Nothing
  // is removed while the data object lives, which lets a test look back and check that none was
  // left open.
  std::vector<std::unique_ptr<TKvMemTable>> Served;
  int QueriesMade = 0;
};

// Serves memory tables by name; statements, procedures, connections and
// transactions are recorded.
class MemProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
  // The buffer is emptied here, while this class's members and overrides still exist. In the base
  // destructor a virtual call would no longer reach them.
  ~MemProvider() override { ClearSessionBuffer(); }

  // Borrowed pointers: a table must outlive the requests that name it.
  std::map<std::string, TKvMemTable*> Tables;
  // An operation that is logged here is logged before Check, so a raising one leaves its entry
  // too. Filters, name lists, starts and connects are not logged.
  std::vector<std::string> Calls;
  std::string FailIn;  // the operation that raises "boom"
  bool Transactions = true;
  // isInTransaction answers from this set, so a user counts as being in a transaction from
  // StartTransaction until Commit or RollBack.
  std::set<TkvUser*> InTx;
  // Connected counts successful connections only, because Check raises before the increment.
  int Connected = 0, Disconnected = 0;

  // An empty FailIn matches no operation, so clearing it switches the failures off.
  void Check(const std::string& aOp) {
    if (FailIn == aOp) throw Exception("boom");
  }
  // Check comes before the assignments, so a failing create leaves the user without session,
  // database or data object.
  void DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string&) override {
    Calls.push_back("create " + aDBName);
    Check("create");
    aUser->Session = std::make_unique<TObject>();
    aUser->Database = std::make_unique<TObject>();
    aUser->DataObject = TKVDBDataProvider::Make<MemData>(this, aUser);
  }
  // A closed clone of the named source, kept by the user's data object:
  // opening is the framework's.
  TDataSet* Serve(TkvUser* aUser, const std::string& aName) {
    auto it = Tables.find(aName);
    // An unknown name is no exception: the handler sees a null dataset and answers with its own
    // "can not create" or "can not open" text.
    if (it == Tables.end()) return nullptr;
    // Needs a user whose DataObject was made by DoCreateDatabase; the cast is unchecked.
    auto& served = static_cast<MemData*>(aUser->DataObject.get())->Served;
    served.push_back(std::make_unique<TKvMemTable>(nullptr));
    served.back()->SetCloneDS(it->second);
    return served.back().get();
  }
  void SQLQuery(TkvUser* aUser, TkvParams*, const std::string& aSQL, bool, TDataSet*& aDataset) override {
    Calls.push_back("query " + aSQL);
    Check("query");
    // The source name is the text after the last blank: "select * from orders" gives "orders".
    // Without a blank rfind returns npos, npos + 1 wraps to 0 and the whole text is the name.
    aDataset = Serve(aUser, aSQL.substr(aSQL.rfind(' ') + 1));
  }
  void OpenTable(TkvUser* aUser, TkvParams*, const std::string& aTable, const std::string& aIndex, bool,
                 TDataSet*& aDataset) override {
    Calls.push_back("table " + aTable);
    Check("table");
    aDataset = Serve(aUser, aTable);
    if (aDataset) static_cast<TKvMemTable*>(aDataset)->SetIndexFieldNames(aIndex);
  }
  void OpenProc(TkvUser* aUser, TkvParams*, const std::string& aProc, TDataSet*& aDataset) override {
    Calls.push_back("openproc " + aProc);
    Check("openproc");
    aDataset = Serve(aUser, aProc);
  }
  void SetRange(TkvUser*, TDataSet* aDataset, const std::string& aIndex, const Variant& aStart,
                const Variant& aEnd) override {
    auto* t = static_cast<TKvMemTable*>(aDataset);
    std::vector<TVarRec> from, to;
    ArrayVariantToVarRec(aStart, from);
    ArrayVariantToVarRec(aEnd, to);
    // The range fields are named first, because the bounds passed to SetRange are bare values
    // without field names.
    t->SetRangeFieldNames(aIndex);
    t->SetRange(from, to);
  }
  void SetFilter(TkvUser*, TDataSet* aDataset, const std::string& aFilter, TFilterOptions aOptions) override {
    Check("filter");
    // The filter is switched on last, when its options and text are already in place.
    aDataset->SetFilterOptions(aOptions);
    aDataset->SetFilter(aFilter);
    aDataset->SetFilteredProp(true);
  }
  void ExecSQL(TkvUser*, TkvParams* aParams, const std::string& aSQL, int32_t& aRows) override {
    Calls.push_back("exec " + aSQL);
    Check("exec");
    // Makes the row count depend on the parameters, so a reply also shows whether they arrived:
    // one parameter gives 4, none gives 3.
    aRows = aParams->Count() + 3;
  }
  void ExecProc(TkvUser*, TkvParams* aParams, const std::string& aProc) override {
    Calls.push_back("proc " + aProc);
    Check("proc");
    // The output value goes into the request's own parameter list, which EXECPROC sends back as
    // PARAMS.
    aParams->AddParams("OUT", Variant(42), ptOutput);
  }
  std::string GetTableNames(TkvUser*, TmList*, bool aProcs, bool aSystem) override {
    Check("names");
    return std::string(aProcs ? "procs" : "tables") + (aSystem ? "+sys" : "");
  }
  bool SupportTransaction() override { return Transactions; }
  bool isInTransaction(TkvUser* aUser) override { return InTx.count(aUser) != 0; }
  void StartTransaction(TkvUser* aUser) override {
    // Raises before the insert, so a failed start does not leave the user marked as in a
    // transaction.
    Check("start");
    InTx.insert(aUser);
  }
  void Commit(TkvUser* aUser) override {
    Calls.push_back("commit");
    InTx.erase(aUser);
  }
  void RollBack(TkvUser* aUser) override {
    Calls.push_back("rollback");
    InTx.erase(aUser);
  }
  void ConnectSession(TkvUser*, TObject*, TObject*, TObject*) override {
    Check("connect");
    ++Connected;
  }
  void DisconnectSession(TkvUser*, TObject*, TObject*, TObject*) override { ++Disconnected; }
};

class ProviderTest : public kvtest::ServerTest {
protected:
  void SetUp() override {
    orders.FieldDefs()->Add("ID", ftInteger);
    orders.FieldDefs()->Add("NAME", ftString, 20);
    orders.Open();
    // Names run against the IDs: 1 is e, 2 is d, 3 is c, 4 is b, 5 is a. A result sorted by NAME
    // is therefore the reverse of one sorted by ID, and the two cannot be confused.
    for (int i = 1; i <= 5; ++i) orders.AppendRecord({Variant(i), Variant(std::string(1, static_cast<char>('f' - i)))});
    provider.Tables["orders"] = &orders;
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.ConnectProp()->SetOpenLogin(true);
    server.Open();
  }
  // The provider is a member of this class and is destroyed before the inherited server, so the
  // server is closed and made to drop its pointer first.
  void TearDown() override {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }

  // The replies of one request.
  std::vector<std::unique_ptr<TmList>> Ask(TkvUser* aUser, const char* aType, const Fill& aFill = {}) {
    return kvtest::AskUser(engine, aUser, aType, aFill);
  }
  std::unique_ptr<TmList> One(TkvUser* aUser, const char* aType, const Fill& aFill = {}) {
    return kvtest::OneReply(engine, aUser, aType, aFill);
  }
  std::shared_ptr<TkvUser> Login(const std::string& aName = "ann") { return kvtest::LoginUser(engine, aName); }
  // RESULT, ERRCODE and MSG in one text ("-" for an absent item).
  static std::string Outcome(TmList& r) {
    // A missing RESULT reads as False, so "F" alone does not tell a refusal from a reply without
    // the item; the code and text do.
    return std::string(r.ReadBoolean("RESULT", false) ? "T" : "F") + " " +
           (r.Find("ERRCODE") ? std::to_string(r.ReadInteger("ERRCODE", 0)) : "-") + " " + r.ReadString("MSG", "-");
  }
  // The IDs of the packet in DATA (pages and LOCATE records alike).
  static std::vector<int> Ids(TmList& r) {
    TMemoryStream packet;
    r.ReadStream("DATA", packet);
    // The packet was just written into the stream, so it is rewound before loading. The IDs come
    // out in packet order, which lets callers check the server's sorting as well as its selection.
    packet.SetPosition(0);
    TKvMemTable t(nullptr);
    LoadDBFromStream(&t, packet, true);
    std::vector<int> ids;
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldByName("ID")->AsInteger());
    return ids;
  }
  // Tests call this before Login, since the setting decides what the login does: the objects are
  // made but not connected.
  void OnRequest(uint32_t aMaxCount = 0) {
    provider.SessionOnRequest()->SetEnabled(true);
    provider.SessionOnRequest()->SetMaxCount(aMaxCount);
  }

  // Declared before the provider and so destroyed after it: clones still held in the provider's
  // session buffer refer to this table.
  TKvMemTable orders{nullptr};
  MemProvider provider{nullptr};
};

// ---- reading kinds -----------------------------------------------------------------

TEST_F(ProviderTest, QueryPagesAndCountsWhateverTheCase) {
  auto user = Login();
  // The kind is sent in lower case on purpose; the other tests use upper case.
  auto r = One(user.get(), "query", [](TmList& l) {
    l.WriteString("SQL", "select * from orders");
    l.WriteInteger("READCOUNT", 2);
    l.WriteInteger("PAGE", 2);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("ID", 0), 9);
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);
  // Pages count from 1: with two records each, page 1 holds IDs 1 and 2 and page 2 holds 3 and 4.
  // TOTALCOUNT is the size of the whole result, not of the page.
  EXPECT_EQ(Ids(*r), (std::vector<int>{3, 4}));
  EXPECT_EQ(provider.Calls.back(), "query select * from orders");

  // A kind outside the table: False, without code or text.
  // (SendResult writes ERRCODE 0 with every failure; readers take it as absent.)
  EXPECT_EQ(Outcome(*One(user.get(), "NOSUCHKIND")), "F 0 -");
  // No dataset for the statement.
  EXPECT_EQ(Outcome(*One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from none"); })),
            "F 11221 Can not create select cursor on server");
}

TEST_F(ProviderTest, TableRangeAndFilter) {
  auto user = Login();
  auto r = One(user.get(), "TABLE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "NAME");
    // Both bounds belong to the range: from b to d are IDs 4, 3 and 2, while 5 (a) and 1 (e) fall
    // outside.
    l.WriteArray("SETRANGE", VarArrayOf({Variant(std::string("b")), Variant(std::string("d"))}));
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(Ids(*r), (std::vector<int>{4, 3, 2}));  // NAME order: b, c, d

  r = One(user.get(), "TABLE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("FILTER", "ID > 3");
    // The options travel as one raw byte; zero means that none is set.
    const uint8_t none = 0;
    l.WriteBuffer("FILTEROPTIONS", &none, 1);
  });
  EXPECT_EQ(Ids(*r), (std::vector<int>{4, 5}));
  // The total is taken after filtering: only IDs 4 and 5 pass, so it is 2 and not 5.
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 2);
  EXPECT_EQ(orders.RecordCount(), 5);  // the source is untouched

  EXPECT_EQ(Outcome(*One(user.get(), "TABLE", [](TmList& l) { l.WriteString("TABLENAME", "none"); })),
            "F 11212 Can not open table on server");
}

TEST_F(ProviderTest, LocateFindsPositionsOrAnswersEmpty) {
  auto user = Login();
  // Writes the table name first and then the caller's items, so a caller can write TABLENAME again
  // and its later value is the one used.
  auto locate = [&](const Fill& f) {
    return One(user.get(), "LOCATE", [&](TmList& l) {
      l.WriteString("TABLENAME", "orders");
      f(l);
    });
  };
  auto r = locate([](TmList& l) {
    l.WriteString("FIELDS", "NAME");
    l.WriteArray("DATA", Variant(std::string("C")));
    // With this option the search ignores case: "C" finds the name c, which is ID 3. The reply
    // then holds READCOUNT records starting at the match, so 3 and 4.
    l.WriteInteger("LOCOPTION", 1);
    l.WriteInteger("READCOUNT", 2);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);
  EXPECT_EQ(Ids(*r), (std::vector<int>{3, 4}));

  // A value that is not found is still a successful request; the reply tells it by a total of 0
  // and by having no DATA.
  r = locate([](TmList& l) {
    l.WriteString("FIELDS", "ID");
    l.WriteArray("DATA", Variant(77));
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 0);
  EXPECT_FALSE(r->Find("DATA"));

  // Starts at the last record, so only ID 5 is left to read although three records were asked for.
  r = locate([](TmList& l) {
    l.WriteInteger("TOPBTM", -1);
    l.WriteInteger("READCOUNT", 3);
  });
  EXPECT_EQ(Ids(*r), std::vector<int>{5});
  // DIRECT is a position counted from zero: 3 is the fourth record, ID 4. Without READCOUNT a
  // single record comes back.
  r = locate([](TmList& l) { l.WriteInteger("DIRECT", 3); });
  EXPECT_EQ(Ids(*r), std::vector<int>{4});

  EXPECT_EQ(Outcome(*locate([](TmList& l) { l.WriteString("TABLENAME", "none"); })),
            "F 11217 Can not create table on server");
}

TEST_F(ProviderTest, StatementsProceduresAndNames) {
  auto user = Login();
  std::vector<TObject*> changed;
  provider.OnDataChanged = [&](TObject* Sender) { changed.push_back(Sender); };
  auto r = One(user.get(), "EXECSQL", [](TmList& l) {
    l.WriteString("SQL", "delete from orders");
    TkvParams p;
    p.Add("A", Variant(1));
    p.AddToTmList("PARAMS", l);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  // One parameter was sent, and the provider's ExecSQL answers the parameter count plus 3.
  EXPECT_EQ(r->ReadInteger("DATA", -1), 4);
  EXPECT_EQ(provider.Calls.back(), "exec delete from orders");

  // An OnExecSQL that runs the statement itself: no ExecSQL, no change notice.
  provider.OnExecSQL = [](TObject*, TkvUser*, const std::string&, TkvParams*, int32_t& aRows, bool& aDone) {
    aRows = 11;
    aDone = true;
  };
  r = One(user.get(), "EXECSQL", [](TmList& l) { l.WriteString("SQL", "x"); });
  EXPECT_EQ(r->ReadInteger("DATA", -1), 11);
  EXPECT_EQ(provider.Calls.back(), "exec delete from orders");
  EXPECT_EQ(changed, std::vector<TObject*>{user.get()});

  r = One(user.get(), "EXECPROC", [](TmList& l) { l.WriteString("PROCNAME", "bump"); });
  EXPECT_EQ(Outcome(*r), "T - -");
  TkvParams out;
  out.ReadFromTmList("PARAMS", *r);
  EXPECT_EQ(out.GetValues("OUT", Variant()).AsInteger(), 42);
  // One notice came from the first EXECSQL and one from EXECPROC; the statement run by OnExecSQL
  // added none.
  EXPECT_EQ(changed.size(), 2u);

  r = One(user.get(), "OPENPROC", [](TmList& l) { l.WriteString("PROCNAME", "orders"); });
  EXPECT_EQ(Ids(*r), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Outcome(*One(user.get(), "OPENPROC", [](TmList& l) { l.WriteString("PROCNAME", "none"); })),
            "F 11216 Invalid procedure handle");

  r = One(user.get(), "TBLNAMES", [](TmList& l) { l.WriteBoolean("SYSTBL", true); });
  EXPECT_EQ(r->ReadString("DATA", ""), "tables+sys");
}

// Each handler answers its own code when its work raises; LOCATE has no trap
// of its own and gets the dispatcher's.
TEST_F(ProviderTest, HandlerTrapsAnswerTheirCodes) {
  auto user = Login();
  // failIn is the provider operation that raises, item and value are what the request carries, and
  // outcome is the exact reply.
  struct Case {
    const char* failIn;
    const char* type;
    const char* item;
    const char* value;
    const char* outcome;
  };
  // The same operation can end in different replies: "table" raising under TABLE gives code 0
  // without text, under LOCATE the dispatcher's 11213. QUERY also answers differently when
  // creating the dataset fails and when filtering it fails.
  const Case cases[] = {
      {"query", "QUERY", "SQL", "select * from orders", "F 11221 Invalid SQL Table handle.\r\nboom"},
      {"filter", "QUERY", "SQL", "select * from orders", "F 11220 Error on query data.\r\nboom"},
      {"table", "TABLE", "TABLENAME", "orders", "F 0 -"},
      {"openproc", "OPENPROC", "PROCNAME", "orders", "F 11216 Error on query data - boom"},
      {"exec", "EXECSQL", "SQL", "x", "F 11215 Can not execute SQL.boom"},
      {"proc", "EXECPROC", "PROCNAME", "p", "F 11214 Can not execute procedure. boom"},
      {"names", "TBLNAMES", "X", "", "F 11280 boom"},
      {"table", "LOCATE", "TABLENAME", "orders", "F 11213 Failed to finish database work - boom"},
      {"start", "STARTTRANSACTION", "X", "", "F 11222 Failed to start Transaction. boom"},
  };
  for (const Case& c : cases) {
    provider.FailIn = c.failIn;
    auto r = One(user.get(), c.type, [&](TmList& l) {
      l.WriteString(c.item, c.value);
      // Sent with each kind so that the "filter" case gets as far as SetFilter.
      l.WriteString("FILTER", "ID > 1");
    });
    EXPECT_EQ(Outcome(*r), c.outcome) << c.type << " " << c.failIn;
  }
  // With the debug option the trapped exception goes on to the dispatcher,
  // whose code the user then gets.
  user->Options()->Include(nusDebugMode);
  provider.FailIn = "exec";
  EXPECT_EQ(Outcome(*One(user.get(), "EXECSQL", [](TmList& l) { l.WriteString("SQL", "x"); })),
            "F 11213 Failed to finish database work - boom");
  user->Options()->Exclude(nusDebugMode);
  // Must be cleared here, or the raising provider would hide the open failures tested next.
  provider.FailIn.clear();

  // A dataset that does not open (a clone of a closed table).
  TKvMemTable closed(nullptr);
  provider.Tables["broken"] = &closed;
  const std::pair<const char*, const char*> opening[] = {
      {"QUERY", "F 11221 Invalid SQL Table handle.\r\n"},
      {"TABLE", "F 11217 Can not open table handle. "},
      {"OPENPROC", "F 11216 Error on query data - "},
  };
  // The request carries the items of all three kinds, so one body serves the whole table.
  for (const auto& [type, prefix] : opening) {
    auto r = One(user.get(), type, [](TmList& l) {
      l.WriteString("SQL", "select * from broken");
      l.WriteString("TABLENAME", "broken");
      l.WriteString("PROCNAME", "broken");
    });
    const std::string outcome = Outcome(*r);
    // Only the fixed beginning is compared; the rest is the text of the exception raised on
    // opening.
    EXPECT_EQ(outcome.substr(0, std::string(prefix).size()), prefix) << outcome;
    EXPECT_GT(outcome.size(), std::string(prefix).size()) << type;  // the reason follows
  }
  // A failed request left no dataset open.
  for (const auto& t : static_cast<MemData*>(user->DataObject.get())->Served) EXPECT_FALSE(t->Active());
}

// ---- events ------------------------------------------------------------------------

TEST_F(ProviderTest, PrepareRewritesOrRefuses) {
  auto user = Login();
  std::vector<std::string> unprepared;
  // Logs the request type as a number, so the comparisons below show both how often a preparation
  // ended and for which kind.
  provider.OnUnprepareDataset = [&](TkvUser*, TkvDataRequestType t) { unprepared.push_back(std::to_string(t)); };
  bool refuse = false;
  provider.OnPrepareDataset = [&](TkvUser*, TkvParams*, std::string& aQuery, TkvDataRequestType, bool& aOK) {
    // The query text is passed by reference, so what is assigned here is what the provider runs.
    // Other texts pass through unchanged.
    aQuery = aQuery == "select 1" ? "select * from orders" : aQuery;
    aOK = !refuse;
  };
  auto r = One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select 1"); });
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);
  EXPECT_EQ(provider.Calls.back(), "query select * from orders");
  EXPECT_EQ(unprepared, std::vector<std::string>{"1"});

  // The handler captured refuse by reference, so changing it here is enough; the handler is not
  // set again.
  refuse = true;
  unprepared.clear();
  struct Case {
    const char* type;
    const char* item;
    const char* outcome;
  };
  // Each refusal has the same code, 11221, and only the text tells the kinds apart.
  const Case cases[] = {
      {"QUERY", "SQL", "F 11221 Create select cursor is rejected"},
      {"TABLE", "TABLENAME", "F 11221 Can not open table on server"},
      {"OPENPROC", "PROCNAME", "F 11221 Can not open procedure on server"},
      {"EXECSQL", "SQL", "F 11221 Can not exceute cursor on server"},
      {"EXECPROC", "PROCNAME", "F 11221 Can not execute procedure on server"},
  };
  const size_t calls = provider.Calls.size();
  // The order of the table matters for the log checked below: EXECSQL runs before EXECPROC, so
  // type 2 is logged before type 4.
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(*One(user.get(), c.type, [&](TmList& l) { l.WriteString(c.item, "orders"); })), c.outcome);
  EXPECT_EQ(provider.Calls.size(), calls);  // nothing ran
  // Only the statement kinds still end their preparation: no dataset exists.
  EXPECT_EQ(unprepared, (std::vector<std::string>{"2", "4"}));
}

TEST_F(ProviderTest, DatasetFromTheApplicationIsHandedBack) {
  auto user = Login();
  TKvMemTable own(nullptr);
  // Left closed here, so finding it active after the first request proves that the provider opened
  // it.
  own.SetCloneDS(&orders);
  std::vector<std::string> seen;
  provider.OnBeginDataset = [&](TObject*, TkvUser*, bool IsSQL, const std::string& aCommand, const std::string& aIndex,
                                TkvParams*, TDataSet*& aDataset) {
    // LOCATE reports itself as a table request, with an empty index when no INDEXFIELDS item is
    // sent.
    seen.push_back(std::string(IsSQL ? "sql " : "table ") + aCommand + "|" + aIndex);
    aDataset = &own;
  };
  std::vector<TObject*> ended;
  provider.OnEndDataset = [&](TObject*, TkvUser*, bool, const std::string&, TkvParams*, TObject* aDataset) {
    ended.push_back(aDataset);
  };
  auto r = One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "anything"); });
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);
  EXPECT_TRUE(own.Active());  // opened by the provider, never closed
  One(user.get(), "TABLE", [](TmList& l) {
    l.WriteString("TABLENAME", "t");
    l.WriteString("INDEXFIELDS", "ID");
  });
  One(user.get(), "LOCATE", [](TmList& l) { l.WriteString("TABLENAME", "t"); });
  EXPECT_TRUE(own.Active());
  EXPECT_EQ(seen, (std::vector<std::string>{"sql anything|", "table t|ID", "table t|"}));
  // Each request hands the same pointer back once, which is where an application could release its
  // dataset.
  EXPECT_EQ(ended, (std::vector<TObject*>{&own, &own, &own}));
  // A dataset supplied by OnBeginDataset replaces SQLQuery and OpenTable, so the last recorded
  // call is still the login's create.
  EXPECT_TRUE(provider.Calls.empty() || provider.Calls.back().rfind("create", 0) == 0);
}

TEST_F(ProviderTest, TemporaryFilesCarryQueryPagesOnly) {
  kvtest::TempDir dir;
  // The packet options are changed while the server is closed, and the user logs in after it has
  // opened again.
  server.Close();
  server.PacketOptions()->SetTempFolder(dir.Path().string());
  server.PacketOptions()->SetTempFileUsuage(tfuAlways);
  server.Open();
  auto user = Login();
  auto r = One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); });
  // A file reference arrives as a stream item that keeps the file's name.
  ASSERT_TRUE(r->Find("DATA"));
  // Find moves the list's cursor to the item, so it has to come right before Item(Cursor()). A
  // name in StrValue marks data that came through a file.
  EXPECT_FALSE(r->Item(r->Cursor()).StrValue.empty());
  EXPECT_EQ(Ids(*r).size(), 5u);
  r = One(user.get(), "TABLE", [](TmList& l) { l.WriteString("TABLENAME", "orders"); });
  ASSERT_TRUE(r->Find("DATA"));
  // The TABLE page came inside the reply itself, even though the setting is tfuAlways.
  EXPECT_TRUE(r->Item(r->Cursor()).StrValue.empty());
  EXPECT_EQ(Ids(*r).size(), 5u);
  // Every temporary file went with its reply.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// ---- transactions and read-only users ---------------------------------------------------

TEST_F(ProviderTest, TransactionKinds) {
  auto user = Login();
  // For INTRANSACTION a False with code -1 and no text is the plain answer "no", not a failure.
  EXPECT_EQ(Outcome(*One(user.get(), "INTRANSACTION")), "F -1 -");
  EXPECT_EQ(Outcome(*One(user.get(), "STARTTRANSACTION")), "T - -");
  EXPECT_EQ(Outcome(*One(user.get(), "INTRANSACTION")), "T - -");
  EXPECT_EQ(Outcome(*One(user.get(), "COMMIT")), "T - -");
  EXPECT_EQ(Outcome(*One(user.get(), "INTRANSACTION")), "F -1 -");
  provider.Transactions = false;
  // Without transaction support the kinds answer the same -1 without text, instead of one of the
  // failure codes.
  EXPECT_EQ(Outcome(*One(user.get(), "STARTTRANSACTION")), "F -1 -");
  EXPECT_EQ(Outcome(*One(user.get(), "ROLLBACK")), "F -1 -");
}

TEST_F(ProviderTest, ReadOnlyUserGetsOneRefusal) {
  auto user = Login();
  // Set after the login, so the refusals come from the request handlers and not from logging in.
  user->UserInfo().ReadOnly = true;
  const std::pair<const char*, const char*> refused[] = {
      {"EXECSQL", "F 99104 Failed to SQL Update"},        {"STARTTRANSACTION", "F 11222 Failed to start Transaction"},
      {"COMMIT", "F 11211 Failed to Commit Transaction"}, {"ROLLBACK", "F 11219 Failed to Rollback Transaction"},
      {"POSTCHANGES", "F 11201 Failed to apply updates"}, {"APPLYUPDBULK", "F 11201 Failed to apply updates"},
      {"EXECSQLBULK", "F 11201 Failed to apply updates"},
  };
  for (const auto& [type, outcome] : refused) {
    // Ask is used rather than One because the number of replies is what is being checked: a
    // handler that went on after its refusal would send a second one.
    auto r = Ask(user.get(), type, [](TmList& l) { l.WriteString("SQL", "x"); });
    ASSERT_EQ(r.size(), 1u) << type;
    EXPECT_EQ(Outcome(*r[0]), outcome);
  }
  EXPECT_TRUE(provider.InTx.empty());
  EXPECT_EQ(provider.Calls.size(), 1u);  // the login's create only
  // Reading stays allowed, and so does EXECPROC below: a read-only user can still run procedures.
  auto r = One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); });
  EXPECT_EQ(Outcome(*r), "T - -");
  r = One(user.get(), "EXECPROC", [](TmList& l) { l.WriteString("PROCNAME", "p"); });
  EXPECT_EQ(Outcome(*r), "T - -");
}

// ---- sessions --------------------------------------------------------------------------

TEST_F(ProviderTest, LoginObjectsAliasesAndFailures) {
  // Of these four entries only the first survives, trimmed to main=db1; the ones without a value,
  // without an equals sign or without a name are dropped.
  provider.Databases().Add("  main =  db1 ");
  provider.Databases().Add("gone=");
  provider.Databases().Add("noequals");
  provider.Databases().Add("=x");
  // The default name is trimmed as well: the login below creates "dflt".
  provider.SetDefaultDatabase("  dflt ");
  server.Close();
  server.Open();  // the alias table is tidied at open
  EXPECT_EQ(provider.Databases().Text(), "main=db1\r\n");

  auto plain = Login();
  EXPECT_EQ(provider.Calls.back(), "create dflt");
  EXPECT_NE(dynamic_cast<MemData*>(plain->DataObject.get()), nullptr);

  auto withAlias = [&](const char* alias) {
    auto user = engine.Accept();
    auto r = One(user.get(), "LOGIN", [&](TmList& l) {
      l.WriteString("USERNAME", "x");
      l.WriteString("DATABASENAME", alias);
    });
    // Hands the user back with the reply, so the failure case can also look at the state left on
    // the user.
    return std::make_pair(user, std::move(r));
  };
  withAlias("main");
  EXPECT_EQ(provider.Calls.back(), "create db1");
  // An alias that is not in the table gives an empty name; the default database does not step in
  // for it.
  withAlias("unknown");
  EXPECT_EQ(provider.Calls.back(), "create ");
  provider.OnResolveDatabaseName = [](TObject*, TkvUser*, const std::string& aAlias, std::string& aName) {
    // The name arrives empty only when the table had no match, so known aliases keep their own
    // database.
    if (aName.empty()) aName = "resolved-" + aAlias;
  };
  withAlias("unknown");
  EXPECT_EQ(provider.Calls.back(), "create resolved-unknown");

  provider.FailIn = "create";
  std::string reported;
  provider.OnDatabaseConnectError = [&](TObject*, TObject*, const std::string& aMsg) { reported = aMsg; };
  auto [failed, r] = withAlias("main");
  // The client gets the message with a prefix, while the user object and the event get the bare
  // exception text.
  EXPECT_EQ(Outcome(*r), "F 11202 Database Connection Error -boom");
  EXPECT_EQ(failed->LastDBError, "boom");
  EXPECT_EQ(reported, "boom");
  EXPECT_FALSE(failed->Loggedin());
}

TEST_F(ProviderTest, SessionsOnRequestOpenAndCloseAroundRequests) {
  OnRequest();
  auto user = Login();
  EXPECT_EQ(provider.Connected, 0);  // made at login, not connected
  // One request costs one connection and one disconnection, as nothing asks for the session to be
  // kept.
  One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); });
  EXPECT_EQ(provider.Connected, 1);
  EXPECT_EQ(provider.Disconnected, 1);

  // An explicit connection stays until DISCONNDB ends it; DISCONNDB gets no reply.
  EXPECT_EQ(Outcome(*One(user.get(), "CONNDB")), "T - -");
  // CONNDB has opened a second connection. The count is kept to show that the TABLE request reuses
  // that connection instead of opening a third.
  const int connected = provider.Connected;
  EXPECT_EQ(provider.Disconnected, 1);
  One(user.get(), "TABLE", [](TmList& l) { l.WriteString("TABLENAME", "orders"); });
  EXPECT_EQ(provider.Connected, connected);
  EXPECT_EQ(provider.Disconnected, 1);
  EXPECT_TRUE(Ask(user.get(), "DISCONNDB").empty());
  EXPECT_EQ(provider.Disconnected, 2);
  EXPECT_FALSE(user->Options()->Has(nusUserConnectDB));

  // A transaction keeps the session too; COMMIT and ROLLBACK both end it.
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    const int before = provider.Disconnected;
    One(user.get(), "STARTTRANSACTION");
    EXPECT_TRUE(user->Options()->Has(nusTransaction));
    // A further request inside the transaction, to show that its end does not close the session
    // either.
    One(user.get(), "INTRANSACTION");
    EXPECT_EQ(provider.Disconnected, before);
    One(user.get(), end);
    EXPECT_EQ(provider.Disconnected, before + 1) << end;
    EXPECT_FALSE(user->Options()->Has(nusTransaction));
  }

  // A connection that cannot be made is answered before any work.
  provider.FailIn = "connect";
  // The provider's "boom" does not reach the client here: the reply has a fixed text, and no query
  // is run.
  EXPECT_EQ(Outcome(*One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); })),
            "F 11202 Failed to connect database connection");
}

TEST_F(ProviderTest, TicketsLimitConnectedUsers) {
  OnRequest(1);
  TkvSessionOnRequest* tickets = provider.SessionOnRequest();
  auto ann = Login("ann");
  auto bob = Login("bob");
  std::vector<std::string> work;
  provider.OnBeforeWork = [&](TObject*, TObject*) { work.push_back("before"); };
  provider.OnAfterWork = [&](TObject*, TObject*) { work.push_back("after"); };
  EXPECT_EQ(Outcome(*One(ann.get(), "CONNDB")), "T - -");
  // The request is over but the ticket is still out, since an explicit connection keeps it until
  // DISCONNDB.
  EXPECT_EQ(tickets->CurCount(), 1u);
  // On the main thread the other user is answered at once.
  EXPECT_EQ(Outcome(*One(bob.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); })),
            "F 11202 Failed to obtain database connection");
  // Both hooks ran for bob's refused request as well, so code that pairs them stays balanced.
  EXPECT_EQ(work, (std::vector<std::string>{"before", "after", "before", "after"}));

  // Elsewhere it waits, and gets the ticket that comes back meanwhile.
  tickets->SetTimeout(5);
  // Atomic because the waiter thread writes it while this thread reads it.
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = tickets->GetSession(bob.get()); });
  // Gives the waiter time to start and block. A call that had already failed would leave got false
  // too; the check after the join tells the two apart.
  Sleep(150);
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(Ask(ann.get(), "DISCONNDB").empty());
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(tickets->CurCount(), 1u);
  tickets->ReturnSession(bob.get());
  EXPECT_EQ(tickets->CurCount(), 0u);

  // A new version forgets the tickets out; returning an old one counts nothing.
  EXPECT_TRUE(tickets->GetSession(ann.get()));
  // Ann's ticket belongs to the old version from here on. The count restarts at 0, bob's new
  // ticket makes it 1, and ann's late return must leave it at 1 or bob's place would be given away
  // twice.
  tickets->ResetVersion();
  EXPECT_EQ(tickets->CurCount(), 0u);
  EXPECT_TRUE(tickets->GetSession(bob.get()));
  tickets->ReturnSession(ann.get());
  EXPECT_EQ(tickets->CurCount(), 1u);
  EXPECT_EQ(ann->Options()->TicketHeld(), 0);

  // A stopping user gives up at once.
  auto cat = Login("cat");
  cat->Disconnect();
  EXPECT_FALSE(tickets->GetSession(cat.get()));
}

// A user whose connection ends inside a transaction held across requests is
// rolled back, closed and gives its ticket back.
TEST_F(ProviderTest, EndingUserGivesBackItsTransactionAndTicket) {
  OnRequest(1);
  auto ann = Login("ann");
  // The open transaction holds the only ticket after its request has ended.
  One(ann.get(), "STARTTRANSACTION");
  EXPECT_EQ(provider.SessionOnRequest()->CurCount(), 1u);
  const int disconnected = provider.Disconnected;
  ann->Disconnect();
  engine.DropConnections();
  EXPECT_EQ(provider.Calls.back(), "rollback");
  EXPECT_EQ(provider.Disconnected, disconnected + 1);
  EXPECT_EQ(provider.SessionOnRequest()->CurCount(), 0u);
  // With a limit of one, bob can be served only if ann's ticket really came back.
  auto bob = Login("bob");
  EXPECT_EQ(Outcome(*One(bob.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); })),
            "T - -");
}

// A finished user parked for the sweep gives up its reply list's storage,
// and its database objects too unless the provider keeps a session buffer.
TEST_F(ProviderTest, FinishedUsersKeepOnlyWhatTheSweepMayHandOn) {
  // A buffer count of -1 turns the session buffer off, so the parked user has no data left. 0 does
  // not mean none: the buffer is on and the objects stay with the user.
  struct Case {
    int32_t buffer;
    int withData;
  } cases[] = {{-1, 0}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    provider.SetMaxSessionBufferCount(c.buffer);
    // Clears the user parked by the case before, so that the count of 1 below means this case's
    // user alone.
    server.Sweep(0, true);
    auto ann = Login("ann");
    ASSERT_TRUE(ann->DataObject);
    // Shows that there is storage to give up; otherwise the zero checked at the end would prove
    // nothing.
    EXPECT_GT(ann->ReplyList()->getCapacity(), 0);
    ann->Disconnect();
    engine.DropConnections();
    EXPECT_EQ(server.DummyCount(false), 1);
    EXPECT_EQ(server.DummyCount(true), c.withData);
    EXPECT_EQ(ann->ReplyList()->getCapacity(), 0);
  }
}

TEST_F(ProviderTest, SessionBufferKeepsObjectsForTheNextLogin) {
  provider.SetMaxSessionBufferCount(0);
  server.SetDummySize(1);
  auto ann = Login("ann");
  // Kept only to compare addresses later; the object itself passes from the user to the buffer and
  // on to the next login.
  TObject* annData = ann->DataObject.get();
  ann->Disconnect();
  // Drops the test's own reference, which would otherwise keep the finished user alive past the
  // sweep.
  ann.reset();
  engine.DropConnections();
  Advance(60);
  server.CheckDummy();
  server.CheckDummy();
  ASSERT_EQ(provider.SessionBufferCount(), 1);
  const size_t creates = provider.Calls.size();

  // Refused on reuse: fresh objects, the entry stays.
  bool accept = false;
  std::vector<bool> saving;
  provider.OnSessionBuffer = [&](TObject*, TkvUser*, bool ASave, bool& AOK) {
    saving.push_back(ASave);
    // Saving is accepted whatever accept says; only reuse depends on it.
    AOK = ASave || accept;
  };
  auto bob = Login("bob");
  EXPECT_NE(bob->DataObject.get(), annData);
  EXPECT_EQ(provider.Calls.size(), creates + 1);
  EXPECT_EQ(provider.SessionBufferCount(), 1);

  accept = true;
  const int connected = provider.Connected;
  auto cat = Login("cat");
  EXPECT_EQ(cat->DataObject.get(), annData);
  // The reused object has to point at its new user, because ann is gone.
  EXPECT_EQ(static_cast<MemData*>(cat->DataObject.get())->User(), cat.get());
  EXPECT_EQ(provider.Calls.size(), creates + 1);  // nothing made
  EXPECT_EQ(provider.Connected, connected + 1);   // AutoConnect
  EXPECT_EQ(provider.SessionBufferCount(), 0);
  // Ann's objects were saved before the handler was set, so the log holds just the two questions
  // about reuse, one for bob and one for cat.
  EXPECT_EQ(saving, (std::vector<bool>{false, false}));
  // The object taken from the buffer is not only present but works: it serves a query for its new
  // user.
  auto r = One(cat.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); });
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);

  // Closing the server empties the buffer without disconnecting.
  cat->Disconnect();
  cat.reset();
  engine.DropConnections();
  Advance(60);
  server.CheckDummy();
  server.CheckDummy();
  EXPECT_EQ(provider.SessionBufferCount(), 1);
  const int disconnected = provider.Disconnected;
  server.Close();
  EXPECT_EQ(provider.SessionBufferCount(), 0);
  EXPECT_EQ(provider.Disconnected, disconnected);
}

TEST_F(ProviderTest, DataObjectReplacesCachedDatasetAfterSweepInterval) {
  provider.SetSweepInterval(2);
  auto user = Login();
  auto* data = static_cast<MemData*>(user->DataObject.get());
  EXPECT_EQ(data->Threshold(), 2u);
  // Identifies a query by its tag, since addresses may repeat. A null or an object that is no
  // component gives 0, which no query has because tags start at 1.
  auto number = [](TObject* aQuery) {
    auto* query = dynamic_cast<TComponent*>(aQuery);
    return query ? query->Tag() : 0;
  };
  // With an interval of 2 the first query is handed out three times, once when made and twice from
  // the cache. The fourth call replaces it and the fifth returns the replacement, so the calls
  // give n, n, n, n + 1, n + 1.
  const int first = number(data->GetQuery());
  EXPECT_EQ(number(data->GetQuery()), first);
  EXPECT_EQ(number(data->GetQuery()), first);
  TObject* fourth = data->GetQuery();
  EXPECT_EQ(number(fourth), first + 1) << "a new query in place of the first";
  EXPECT_EQ(number(data->GetQuery()), first + 1);
  // The provider's factories never cache.
  std::unique_ptr<TDataSet> a = provider.CreateQuery(user.get());
  std::unique_ptr<TDataSet> b = provider.CreateQuery(user.get());
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a.get(), data->GetQuery());
}

TEST_F(ProviderTest, LockDatasetNamesTheProviderAndUser) {
  auto user = Login();
  EXPECT_FALSE(provider.LockDataset(user.get(), "orders", true));  // no store
  kvtest::FakeLocks locker(nullptr);
  server.LockProp()->SetLocker(&locker);
  EXPECT_TRUE(provider.LockDataset(user.get(), "orders", true));
  locker.Answer = false;  // the store's answer is the result
  EXPECT_FALSE(provider.LockDataset(user.get(), "orders", false));
  // The lock name joins the table name with the provider's handle in hex, so equal table names
  // under two providers do not block each other. The owner is the user's ID.
  const std::string name = "orders@" + IntToHex(HandleOf(static_cast<TObject*>(&provider)), 4);
  const std::string owner = std::to_string(user->Id());
  EXPECT_EQ(locker.Calls, (std::vector<std::string>{"L " + name + " " + owner + " 0", "U " + name + " " + owner}));
  // The locker is a local of this test and the server outlives it, so it is detached before it
  // goes out of scope.
  server.LockProp()->SetLocker(nullptr);
}

// A user that stops during its request gets no reply, and the session opened
// for the request is closed at once (its own request is not waited for).
TEST_F(ProviderTest, StoppingUserGetsNoReplyAndIsClosedWithoutGraceWait) {
  OnRequest();
  auto user = Login();
  // Stops the user from inside its own request, at a point where the statement already counts as
  // done.
  provider.OnExecSQL = [](TObject*, TkvUser* aUser, const std::string&, TkvParams*, int32_t&, bool& aDone) {
    aDone = true;
    aUser->Disconnect();
  };
  const int disconnected = provider.Disconnected;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ask(user.get(), "EXECSQL", [](TmList& l) { l.WriteString("SQL", "x"); }).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // GraceTime is 5
  // The session was opened for this request alone and is closed exactly once, even though no reply
  // was sent.
  EXPECT_EQ(provider.Disconnected, disconnected + 1);
}

TEST_F(ProviderTest, ExternalComponentsAreSharedNotOwned) {
  // These live on the stack, so a user that deleted its session or database would break the test;
  // SharedObjects is what keeps it from doing so.
  TComponent session(nullptr), database(nullptr);
  TkvExternalResource* external = provider.ExternalResource();
  external->SetEnabled(true);
  external->SetSession(&session);
  external->SetDatabase(&database);
  {
    auto user = Login();
    EXPECT_EQ(provider.Calls.size(), 0u);  // nothing made at login
    EXPECT_TRUE(user->SharedObjects);
    // Login only marks the user as sharing; the references are set and the connection is made
    // here.
    EXPECT_TRUE(provider.AssignExternal(user.get()));
    EXPECT_EQ(user->Session.get(), &session);
    EXPECT_EQ(user->Database.get(), &database);
    EXPECT_EQ(provider.Connected, 1);
    user->ClearSessions();  // drops the references only
    EXPECT_EQ(user->Session, nullptr);
  }
  {
    TComponent transaction(nullptr);
    external->SetTransaction(&transaction);
    EXPECT_EQ(external->Transaction(), &transaction);
  }
  EXPECT_EQ(external->Transaction(), nullptr);  // cleared when it went
  bool done = true;
  // Reporting done tells the provider that the session is taken care of, so it leaves the user's
  // Session alone although an external one is still set.
  provider.OnGetCustomSession = [&](TObject*, TkvUser*, bool& aDone) { aDone = done; };
  auto user = Login("bob");
  EXPECT_TRUE(provider.AssignExternal(user.get()));
  EXPECT_EQ(user->Session, nullptr);  // the handler supplied it
  // The provider outlives the two local components, so its references to them are taken away
  // before the test returns.
  external->SetSession(nullptr);
  external->SetDatabase(nullptr);
}

}  // namespace
}  // namespace kv
