// The provider whose data work is done by application events handing back
// memory tables, through logged-in users over the fake engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "memtable/KvMemDS.h"
#include "memtable/KvMemPacket.h"
#include "memtable/KvMemTable.h"
#include "server/EventDataProvider.h"
#include "tests/server/ServerTestSupport.h"

namespace kv {
namespace {

using kvtest::Fill;

// Five orders; a memory table closed by the framework after a page is empty,
// so handlers fill it again.
void FillOrders(TKvMemTable& t) {
  // Closing and clearing the definitions first lets the same table be filled again: a second call
  // would otherwise add ID and NAME twice.
  t.Close();
  t.FieldDefs()->Clear();
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("NAME", ftString, 20);
  t.Open();
  // The name follows from the number: i = 3 gives 'a' + 2, so the row is 3 and "c", which Rows
  // prints as "3c ".
  for (int i = 1; i <= 5; ++i) t.AppendRecord({Variant(i), Variant(std::string(1, static_cast<char>('a' + i - 1)))});
  // Makes the five rows the committed state, so changes collected later hold just the edits made
  // after the fill and not five inserts as well.
  t.CommitUpdates();
}

// Walks the table's own cursor and leaves it at the end. An active filter limits what is listed,
// and an empty table gives an empty string.
std::string Rows(TDataSet& t) {
  std::string s;
  for (t.First(); !t.Eof(); t.Next()) s += t.FieldByName("ID")->AsString() + t.FieldByName("NAME")->AsString() + " ";
  return s;
}

// The rows of the packet in DATA.
std::string PacketRows(TmList& r) {
  TMemoryStream packet;
  r.ReadStream("DATA", packet);
  // The load reads from the current position, so the packet is rewound to its first byte.
  packet.SetPosition(0);
  TKvMemTable t(nullptr);
  LoadDBFromStream(&t, packet, true);
  return Rows(t);
}

// A test assigns its handlers first, then calls Start or LoginWithDatabase, then sends requests as
// the one connection in user. Handlers come before the login because the login itself raises some
// of the events.
class EventProviderTest : public kvtest::ServerTest {
protected:
  void SetUp() override {
    FillOrders(orders);
    server.DBProp()->SetDataprovider(&provider);
    // The LOGIN requests below send a USERNAME and no password, and rely on this setting.
    server.ConnectProp()->SetOpenLogin(true);
  }
  void TearDown() override {
    // The provider belongs to this class and is destroyed before the inherited server, so the
    // server is closed and made to drop its pointer while the provider still exists.
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  void Start(bool aUseDB) {
    // The database setting is in place before the server opens. A test may call Start again after
    // closing the server; user then refers to the new connection.
    server.DBProp()->SetUseDB(aUseDB);
    server.Open();
    user = engine.Accept();
  }
  std::unique_ptr<TmList> One(const char* aType, const Fill& aFill = {}) {
    return kvtest::OneReply(engine, user.get(), aType, aFill);
  }
  // Condenses a reply to "RESULT ERRCODE MSG", with "-" for a missing code or message: success is
  // "T - -". A reply without RESULT counts as F, and an ERRCODE of 0 is still printed because its
  // presence is tested, not its value.
  std::string Outcome(const char* aType, const Fill& aFill = {}) {
    auto r = One(aType, aFill);
    return std::string(r->ReadBoolean("RESULT", false) ? "T" : "F") + " " +
           (r->Find("ERRCODE") ? std::to_string(r->ReadInteger("ERRCODE", 0)) : "-") + " " + r->ReadString("MSG", "-");
  }
  // Logs in through OnCreateDatabase, which gives the user a database object.
  void LoginWithDatabase() {
    provider.OnCreateDatabase = [this](TObject* Sender, TkvUser* aUser, const std::string&, const std::string& aAlias) {
      EXPECT_EQ(Sender, &server);
      EXPECT_EQ(aAlias, aUser->SessionName);
      // With a database in use, a login that ends without this object is refused with error 11202,
      // as NoEvents shows.
      aUser->Database = std::make_unique<TObject>();
    };
    Start(true);
    EXPECT_EQ(Outcome("LOGIN", [](TmList& l) { l.WriteString("USERNAME", "ann"); }), "T - -");
  }

  // Handlers hand out the address of this table, so it lives in the fixture and is reused from one
  // request to the next.
  TKvMemTable orders{nullptr};
  TKvEventDataProvider provider{nullptr};
  std::shared_ptr<TkvUser> user;
};

// Without events: no login with a database, no datasets, no procedures.
TEST_F(EventProviderTest, NoEvents) {
  Start(true);
  EXPECT_EQ(Outcome("LOGIN", [](TmList& l) { l.WriteString("USERNAME", "ann"); }),
            "F 11202 Database Connection Error -");
  // The refused login can't send data requests, so the server restarts without a database. There
  // the login passes without OnCreateDatabase, and the requests below reach the events that have
  // no handler.
  server.Close();
  Start(false);
  EXPECT_EQ(Outcome("LOGIN", [](TmList& l) { l.WriteString("USERNAME", "ann"); }), "T - -");
  const Fill sql = [](TmList& l) { l.WriteString("SQL", "select * from orders"); };
  EXPECT_EQ(Outcome("QUERY", sql), "F 11221 Can not create select cursor on server");
  EXPECT_EQ(Outcome("TABLE", [](TmList& l) { l.WriteString("TABLENAME", "orders"); }),
            "F 11212 Can not open table on server");
  EXPECT_EQ(Outcome("EXECPROC", [](TmList& l) { l.WriteString("PROCNAME", "p"); }),
            "F 11214 Can not execute procedure. Abstract Error");
  EXPECT_EQ(Outcome("OPENPROC", [](TmList& l) { l.WriteString("PROCNAME", "p"); }),
            "F 11216 Error on query data - Abstract Error");
  // A missing handler isn't an error everywhere: the table names come back as empty text, and
  // EXECSQL below reports success.
  auto names = One("TBLNAMES");
  EXPECT_TRUE(names->ReadBoolean("RESULT", false));
  EXPECT_EQ(names->ReadString("DATA", "-"), "");
  // RESULT is the answer itself here, so "not in a transaction" reads as F with code -1. A handler
  // returning false gives the same reply in Transactions.
  EXPECT_EQ(Outcome("INTRANSACTION"), "F -1 -");
  EXPECT_EQ(Outcome("EXECSQL", sql), "T - -");
}

TEST_F(EventProviderTest, ReadsPagesAndStatements) {
  std::vector<std::string> calls;
  provider.OnSQLQuery = [&](TObject* Sender, TkvUser*, TkvParams* aParams, const std::string& aSQL, bool,
                            TDataSet*& aDataset) {
    EXPECT_EQ(Sender, &server);
    // The parameter is added just when the request carried some; the second query sends none and
    // is logged as "query again".
    calls.push_back("query " + aSQL +
                    (aParams && aParams->Count() ? " " + aParams->ParamByName("P")->Value().AsString() : ""));
    FillOrders(orders);
    aDataset = &orders;
  };
  provider.OnOpenTable = [&](TObject*, TkvUser*, TkvParams*, const std::string& aTable, const std::string& aIndexFields,
                             bool, TDataSet*& aDataset) {
    calls.push_back("table " + aTable + " " + aIndexFields);
    FillOrders(orders);
    aDataset = &orders;
  };
  provider.OnSetFilter = [&](TObject*, TkvUser*, TDataSet* aDataset, const std::string& aFilter, TFilterOptions) {
    calls.push_back("filter " + aFilter);
    aDataset->SetFilter(aFilter);
    aDataset->SetFilteredProp(true);
  };
  provider.OnSetRange = [&](TObject*, TkvUser*, TDataSet*, const std::string& aIndexFields, const Variant& aStart,
                            const Variant& aEnd) {
    // Only records the bounds and narrows nothing, so the two rows the TABLE request returns are
    // the work of the filter alone.
    calls.push_back("range " + aIndexFields + " " + aStart.AsString() + ".." + aEnd.AsString());
  };
  provider.OnExecSQL = [&](TObject*, TkvUser*, TkvParams*, const std::string& aSQL, int32_t& aRows) {
    calls.push_back("exec " + aSQL);
    // This count travels back as DATA in the EXECSQL reply.
    aRows = 3;
  };
  LoginWithDatabase();

  auto r = One("QUERY", [](TmList& l) {
    l.WriteString("SQL", "select");
    TkvParams p;
    p.Add("P", Variant(7));
    p.AddToTmList("PARAMS", l);
    l.WriteInteger("READCOUNT", 2);
    // Pages count from 1: with two rows a page, page 2 skips rows 1 and 2 and returns 3 and 4,
    // while TOTALCOUNT still reports all five.
    l.WriteInteger("PAGE", 2);
  });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);
  EXPECT_EQ(PacketRows(*r), "3c 4d ");
  // Closed after the page, opened again by the next request.
  EXPECT_FALSE(orders.Active());
  r = One("QUERY", [](TmList& l) { l.WriteString("SQL", "again"); });
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);

  r = One("TABLE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "ID");
    l.WriteString("FILTER", "ID > 3");
    l.WriteArray("SETRANGE", VarArrayOf({Variant(1), Variant(9)}));
  });
  EXPECT_EQ(PacketRows(*r), "4d 5e ");
  // The filter handler switched filtering on in the shared table, so it is switched off before
  // LOCATE uses that table again.
  orders.SetFilteredProp(false);

  r = One("LOCATE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("FIELDS", "ID");
    l.WriteArray("DATA", Variant(4));
    l.WriteInteger("READCOUNT", 2);
  });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_TRUE(r->Find("DATA"));

  r = One("EXECSQL", [](TmList& l) { l.WriteString("SQL", "delete"); });
  EXPECT_EQ(r->ReadInteger("DATA", -1), 3);
  // The range is set before the filter, although the request lists FILTER first. The second table
  // entry comes from LOCATE and ends in a space because that request names no index fields.
  EXPECT_EQ(calls, (std::vector<std::string>{"query select 7", "query again", "table orders ID", "range ID 1..9",
                                             "filter ID > 3", "table orders ", "exec delete"}));
}

TEST_F(EventProviderTest, Transactions) {
  std::vector<std::string> calls;
  bool inTransaction = false;
  provider.OnStartTransaction = [&](TObject* Sender, TkvUser*) {
    EXPECT_EQ(Sender, &server);
    calls.push_back("start");
    inTransaction = true;
  };
  provider.OnCommit = [&](TObject*, TkvUser*) {
    calls.push_back("commit");
    inTransaction = false;
  };
  // Leaves the flag alone, since the commit has already cleared it. The ROLLBACK below therefore
  // arrives with no transaction open and still reaches this handler.
  provider.OnRollBack = [&](TObject*, TkvUser*) { calls.push_back("rollback"); };
  provider.OnInTransaction = [&](TObject*, TkvUser*) { return inTransaction; };
  LoginWithDatabase();
  EXPECT_EQ(Outcome("INTRANSACTION"), "F -1 -");
  EXPECT_EQ(Outcome("STARTTRANSACTION"), "T - -");
  EXPECT_EQ(Outcome("INTRANSACTION"), "T - -");
  EXPECT_EQ(Outcome("COMMIT"), "T - -");
  EXPECT_EQ(Outcome("ROLLBACK"), "T - -");
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "commit", "rollback"}));
}

// A change list edits the table OnCreateDBProp hands over; OnEndDataset
// takes it back.
TEST_F(EventProviderTest, ChangeListsEditTheHandedOverTable) {
  std::vector<std::unique_ptr<TKvMemTable>> returned;
  std::vector<TkvEventDataType> asked;
  bool supply = true;
  provider.OnCreateDBProp = [&](TObject* Sender, TkvUser*, TkvEventDataType aType, TObject*& aObject) {
    // Unlike the other events checked here, this one passes the provider as Sender, not the
    // server.
    EXPECT_EQ(Sender, &provider);
    asked.push_back(aType);
    if (!supply) return;
    // A fresh table for each call, so every posted list starts from the same five orders and not
    // from the result of an earlier post.
    auto* t = new TKvMemTable(nullptr);
    FillOrders(*t);
    aObject = t;
  };
  provider.OnEndDataset = [&](TObject*, TkvUser*, bool, const std::string&, TkvParams*, TObject* aDataset) {
    // Takes ownership of the table made in OnCreateDBProp, which also keeps its rows readable
    // after the request has ended.
    returned.emplace_back(static_cast<TKvMemTable*>(aDataset));
  };
  LoginWithDatabase();
  // The data object's own table, query and procedure, made at login.
  EXPECT_EQ(asked, (std::vector<TkvEventDataType>{edtTable, edtQuery, edtStoredProc}));

  TMemTbl client(nullptr);
  FillOrders(client);
  client.SetkeyField("ID");
  client.SetTableName("orders");
  ASSERT_TRUE(client.Locate("ID", 2, {}));
  client.Edit();
  client.FieldByName("NAME")->SetAsString("x");
  client.Post();
  client.AppendRecord({Variant(6), Variant("f")});
  TmList changes;
  // The list now holds two changes: row 2 renamed from b to x, and the new row 6. The same list is
  // posted three times below.
  ASSERT_TRUE(client.GetChanges(changes));
  const Fill post = [&](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "ID");
    l.WriteList("DATA", changes);
  };
  EXPECT_EQ(Outcome("POSTCHANGES", post), "T - -");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(Rows(*returned[0]), "1a 2x 3c 4d 5e 6f ");

  // OnFindKey answers for the modified record: not found fails the list.
  provider.OnFindKey = [](TObject*, TkvUser*, TDataSet*, const std::string&, const Variant&) { return false; };
  EXPECT_EQ(Outcome("POSTCHANGES", post).substr(0, 1), "F");
  // The table is handed back after a failed list too.
  EXPECT_EQ(returned.size(), 2u);
  // No table at all fails the list.
  supply = false;
  EXPECT_EQ(Outcome("POSTCHANGES", post), "F 11270 Can not update data \"orders\" -Can not open table on server");
  // Nothing was supplied, so there was nothing to hand back and the count stays at 2.
  EXPECT_EQ(returned.size(), 2u);
}

}  // namespace
}  // namespace kv
