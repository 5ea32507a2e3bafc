// The provider over the database engine layer, through real logged-in users
// over the fake engine: each case gets a fresh database (a SQLite file, or a
// schema of one throw-away PostgreSQL cluster for the main paths).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "core/KvRecords.h"
#include "core/WireCodes.h"
#include "memtable/KvMemDS.h"
#include "memtable/KvMemPacket.h"
#include "memtable/KvMemTable.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Lists.h"
#include "sql/DBTables.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/DataProvider.h"
#include "server/User.h"
#include "tests/server/PacketText.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using Fill = std::function<void(TmList&)>;

struct Env {
  std::string alias;
  bool pg = false;
};

void Exec(const std::string& aAlias, const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// The rows of a query as "a:b:c," read directly from the database.
std::string Rows(const std::string& aAlias, const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText(aSql);
  q.Open();
  std::string out;
  for (q.First(); !q.Eof(); q.Next()) {
    for (int i = 0; i < q.Fields()->Count(); ++i) out += (i ? ":" : "") + q.Fields()->Fields(i)->AsString();
    out += ",";
  }
  return out;
}

// Rows of orders as "no:customer:amount:note," in key order.
std::string Orders(const std::string& aAlias, const std::string& aWhere = "1 = 1") {
  return Rows(aAlias, "SELECT orderno, customer, amount, note FROM orders WHERE " + aWhere + " ORDER BY orderno");
}

// orders (one key), lines (two keys, an index on both) and the procedures.
void MakeSchema(const Env& e) {
  Exec(e.alias,
       "CREATE TABLE orders (orderno INTEGER PRIMARY KEY, customer VARCHAR(30), amount FLOAT, note VARCHAR(40))");
  Exec(e.alias,
       "INSERT INTO orders VALUES (1, 'ann', 10, 'a'), (2, 'bob', 20, 'b'), (3, 'ann', 30, 'c'), (4, 'cid', 40, 'd'),"
       " (5, 'dan', 50, 'e')");
  Exec(e.alias, "CREATE TABLE lines (orderno INTEGER, lineno INTEGER, qty INTEGER, PRIMARY KEY (orderno, lineno))");
  Exec(e.alias, "INSERT INTO lines VALUES (1, 1, 5), (1, 2, 6), (2, 1, 7)");
  if (e.pg) {
    Exec(e.alias,
         "CREATE FUNCTION order_count(p_cust varchar, OUT total integer) AS $$ "
         "SELECT count(*)::integer FROM orders WHERE customer = p_cust $$ LANGUAGE sql");
    Exec(e.alias,
         "CREATE FUNCTION big_orders(p_min integer) RETURNS TABLE(orderno integer, customer varchar) AS $$ "
         "SELECT orderno, customer FROM orders WHERE amount >= p_min ORDER BY orderno $$ LANGUAGE sql");
  } else {
    Exec(e.alias, "CREATE TABLE kv_procedures (NAME TEXT PRIMARY KEY, SQL TEXT, PARAMS TEXT)");
    Exec(e.alias,
         "INSERT INTO kv_procedures VALUES ('order_count', 'SELECT COUNT(*) AS total FROM orders WHERE customer = "
         ":p_cust', 'IN p_cust VARCHAR; OUT total INTEGER'), ('big_orders', 'SELECT orderno, customer FROM orders "
         "WHERE amount >= :p_min ORDER BY orderno', 'IN p_min INTEGER')");
  }
}

// A server on the fake engine serving e.alias; users named "reader*" log in
// read-only.
class Rig {
public:
  explicit Rig(const Env& e) {
    TKavlonBase::ResetDummyCounter();
    server.SetEngine(&engine);
    server.SetOptions({});
    provider.SetDefaultDatabase(e.alias);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [](TObject*, TkvUser* aUser, const std::string& aName, const std::string&, TkvParams*,
                            TkvParams*, bool&, bool& aAccept) {
      aUser->UserInfo().ReadOnly = aName.rfind("reader", 0) == 0;
      aAccept = true;
    };
    server.Open();
  }
  ~Rig() {
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }

  std::vector<std::unique_ptr<TmList>> Ask(TkvUser* aUser, const char* aType, const Fill& aFill = {}) {
    return kvtest::AskUser(engine, aUser, aType, aFill);
  }
  std::unique_ptr<TmList> One(TkvUser* aUser, const char* aType, const Fill& aFill = {}) {
    return kvtest::OneReply(engine, aUser, aType, aFill);
  }
  std::shared_ptr<TkvUser> Login(const std::string& aName = "ann") { return kvtest::LoginUser(engine, aName); }

  kvtest::FakeEngine engine;
  TKvBDEDataProvider provider{nullptr};
  TKavlon server{nullptr};
};

std::string Outcome(TmList& r) {
  return std::string(r.ReadBoolean("RESULT", false) ? "T" : "F") + " " +
         (r.Find("ERRCODE") ? std::to_string(r.ReadInteger("ERRCODE", 0)) : "-") + " " + r.ReadString("MSG", "-");
}

// The first column of the packet in DATA, one value per row.
std::string Column(TmList& r) {
  TMemoryStream packet;
  r.ReadStream("DATA", packet);
  packet.SetPosition(0);
  TKvMemTable t(nullptr);
  LoadDBFromStream(&t, packet, true);
  std::string out;
  for (t.First(); !t.Eof(); t.Next()) out += t.Fields()->Fields(0)->AsString() + ",";
  return out;
}

// ---- the cases ---------------------------------------------------------------------

void Reads(const Env& e) {
  MakeSchema(e);
  Rig rig(e);
  auto user = rig.Login();
  // A parameter, then the second page of two.
  auto r = rig.One(user.get(), "QUERY", [](TmList& l) {
    l.WriteString("SQL", "select orderno, customer from orders where amount > :low order by orderno");
    TkvParams p;
    p.Add("low", Variant(10));
    p.AddToTmList("PARAMS", l);
    l.WriteInteger("READCOUNT", 2);
    l.WriteInteger("PAGE", 2);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 4);
  EXPECT_EQ(Column(*r), "4,5,");

  // The table's IndexFieldNames is INDEXFIELDS, and the range runs over it.
  r = rig.One(user.get(), "TABLE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("INDEXFIELDS", "customer");
    l.WriteArray("SETRANGE", VarArrayOf({Variant(std::string("ann")), Variant(std::string("bob"))}));
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(Column(*r), "1,3,2,");

  r = rig.One(user.get(), "TABLE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("FILTER", "amount >= 40");
  });
  EXPECT_EQ(Column(*r), "4,5,");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 2);

  r = rig.One(user.get(), "LOCATE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("FIELDS", "customer");
    l.WriteArray("DATA", Variant(std::string("cid")));
    l.WriteInteger("READCOUNT", 2);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(Column(*r), "4,5,");

  // A bad table name is refused before it reaches any statement.
  EXPECT_EQ(
      Outcome(*rig.One(user.get(), "TABLE", [](TmList& l) { l.WriteString("TABLENAME", "orders;drop"); })).substr(0, 7),
      "F 11217");

  r = rig.One(user.get(), "TBLNAMES");
  EXPECT_EQ(r->ReadString("DATA", ""), "lines\r\norders\r\n");
  r = rig.One(user.get(), "TBLNAMES", [](TmList& l) { l.WriteBoolean("ISPROCNAME", true); });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadString("DATA", "-"), "");
}

// Every request starts from a dataset without the filter, filter options,
// range or index fields of the user's earlier requests on the same cached
// table or query.
void RequestsStartClean(const Env& e) {
  MakeSchema(e);
  Rig rig(e);
  auto user = rig.Login();
  auto table = [&](const char* aTable, const Fill& aMore = {}) {
    return rig.One(user.get(), "TABLE", [&](TmList& l) {
      l.WriteString("TABLENAME", aTable);
      if (aMore) aMore(l);
    });
  };
  auto filter = [](const char* aFilter, uint8_t aOptions = 0) {
    return [=](TmList& l) {
      l.WriteString("FILTER", aFilter);
      if (aOptions) l.WriteBuffer("FILTEROPTIONS", &aOptions, 1);
    };
  };
  auto r = table("orders", filter("amount >= 40"));
  EXPECT_EQ(Column(*r), "4,5,");
  r = table("orders");
  EXPECT_EQ(Column(*r), "1,2,3,4,5,");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 5);

  // A filter on a field the next table does not have.
  EXPECT_EQ(Column(*table("orders", filter("customer = 'ann'"))), "1,3,");
  r = table("lines");
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 3);

  // LOCATE after a filtered request sees every row.
  EXPECT_EQ(Column(*table("orders", filter("amount < 20"))), "1,");
  r = rig.One(user.get(), "LOCATE", [](TmList& l) {
    l.WriteString("TABLENAME", "orders");
    l.WriteString("FIELDS", "customer");
    l.WriteArray("DATA", Variant(std::string("dan")));
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(Column(*r), "5,");

  // Filter options go with their filter.
  EXPECT_EQ(Column(*table("orders", filter("customer = 'ANN'", 1))), "1,3,");
  EXPECT_EQ(Column(*table("orders", filter("customer = 'ANN'"))), "");

  // A range's index fields stay with the range's request.
  r = table("orders", [](TmList& l) {
    l.WriteString("INDEXFIELDS", "customer");
    l.WriteArray("SETRANGE", VarArrayOf({Variant(std::string("bob")), Variant(std::string("cid"))}));
  });
  EXPECT_EQ(Column(*r), "2,4,");
  r = table("lines");
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", -1), 3);
  EXPECT_EQ(Column(*table("orders")), "1,2,3,4,5,");

  // The same for a query.
  auto query = [&](const Fill& aMore = {}) {
    return rig.One(user.get(), "QUERY", [&](TmList& l) {
      l.WriteString("SQL", "select orderno, amount from orders order by orderno");
      if (aMore) aMore(l);
    });
  };
  EXPECT_EQ(Column(*query(filter("amount > 30"))), "4,5,");
  EXPECT_EQ(Column(*query()), "1,2,3,4,5,");
}

void StatementsAndProcedures(const Env& e) {
  MakeSchema(e);
  Rig rig(e);
  auto user = rig.Login();
  auto r = rig.One(user.get(), "EXECSQL", [](TmList& l) {
    l.WriteString("SQL", "update orders set note = :n where customer = :c");
    TkvParams p;
    p.Add("n", Variant(std::string("x")));
    p.Add("c", Variant(std::string("ann")));
    p.AddToTmList("PARAMS", l);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(r->ReadInteger("DATA", -1), 2);
  EXPECT_EQ(Orders(e.alias, "note = 'x'"), "1:ann:10:x,3:ann:30:x,");

  r = rig.One(user.get(), "EXECPROC", [](TmList& l) {
    l.WriteString("PROCNAME", "order_count");
    TkvParams p;
    p.Add("p_cust", Variant(std::string("ann")));
    p.AddToTmList("PARAMS", l);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  TkvParams out;
  out.ReadFromTmList("PARAMS", *r);
  EXPECT_EQ(out.GetValues("total", Variant()).AsInteger(), 2);

  r = rig.One(user.get(), "OPENPROC", [](TmList& l) {
    l.WriteString("PROCNAME", "big_orders");
    TkvParams p;
    p.Add("p_min", Variant(30));
    p.AddToTmList("PARAMS", l);
  });
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(Column(*r), "3,4,5,");
  EXPECT_EQ(Outcome(*rig.One(user.get(), "OPENPROC", [](TmList& l) { l.WriteString("PROCNAME", "none"); })),
            "F 11216 Invalid procedure handle");
}

// Each user has its own session and connection: one's transaction is not the
// other's, and a rollback undoes only its owner's work.
void Transactions(const Env& e) {
  MakeSchema(e);
  Rig rig(e);
  auto ann = rig.Login("ann");
  auto bob = rig.Login("bob");
  auto* annSession = TKvBDEDataProvider::UserSession(ann.get());
  auto* bobSession = TKvBDEDataProvider::UserSession(bob.get());
  ASSERT_TRUE(annSession && bobSession);
  EXPECT_NE(annSession->SessionName(), bobSession->SessionName());
  EXPECT_EQ(annSession->SessionName().rfind("S_", 0), 0u);
  EXPECT_EQ(TKvBDEDataProvider::UserDatabase(ann.get())->TransIsolation(), tiDirtyRead);

  EXPECT_EQ(Outcome(*rig.One(ann.get(), "STARTTRANSACTION")), "T - -");
  EXPECT_EQ(Outcome(*rig.One(ann.get(), "INTRANSACTION")), "T - -");
  EXPECT_EQ(Outcome(*rig.One(bob.get(), "INTRANSACTION")), "F -1 -");
  auto exec = [&](TkvUser* u, const char* sql) {
    return rig.One(u, "EXECSQL", [&](TmList& l) { l.WriteString("SQL", sql); })->ReadInteger("DATA", -1);
  };
  EXPECT_EQ(exec(ann.get(), "delete from orders where orderno = 5"), 1);
  auto count = [&](TkvUser* u) {
    return rig.One(u, "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); })
        ->ReadInteger("TOTALCOUNT", -1);
  };
  EXPECT_EQ(count(ann.get()), 4);
  EXPECT_EQ(count(bob.get()), 5);  // not bob's to see
  EXPECT_EQ(Outcome(*rig.One(ann.get(), "ROLLBACK")), "T - -");
  EXPECT_EQ(Outcome(*rig.One(ann.get(), "INTRANSACTION")), "F -1 -");
  EXPECT_EQ(exec(bob.get(), "delete from orders where orderno = 4"), 1);  // bob's runs on its own
  EXPECT_EQ(Orders(e.alias, "orderno >= 4"), "5:dan:50:e,");
}

// A read-only user's statements run read-only: EXECSQL is refused by the
// server, a writing QUERY by the database.
void ReadOnlyUser(const Env& e) {
  MakeSchema(e);
  Rig rig(e);
  auto reader = rig.Login("reader");
  EXPECT_TRUE(TKvBDEDataProvider::UserDatabase(reader.get())->ReadOnly());
  auto r = rig.One(reader.get(), "EXECSQL", [](TmList& l) { l.WriteString("SQL", "delete from orders"); });
  EXPECT_EQ(Outcome(*r), "F 99104 Failed to SQL Update");
  r = rig.One(reader.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "delete from orders returning orderno"); });
  EXPECT_FALSE(r->ReadBoolean("RESULT", true));
  EXPECT_EQ(r->ReadInteger("ERRCODE", 0), 11221);
  EXPECT_EQ(rig.One(reader.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); })
                ->ReadInteger("TOTALCOUNT", -1),
            5);
  EXPECT_EQ(Orders(e.alias, "orderno = 1"), "1:ann:10:a,");
  auto writer = rig.Login("ann");
  EXPECT_FALSE(TKvBDEDataProvider::UserDatabase(writer.get())->ReadOnly());
}

// A change list of hand-made items.
struct Item {
  uint8_t kind;
  std::string table, keys;
  Variant keyValues;
  std::vector<std::pair<std::string, Variant>> fields;
};
std::unique_ptr<TObjectList> Items(const std::vector<Item>& aItems) {
  auto list = std::make_unique<TObjectList>(true);
  for (const Item& i : aItems) {
    auto* records = new TKvRecords;
    records->UpdateKind = i.kind;
    records->TableName = i.table;
    records->KeyFields = i.keys;
    records->KeyValues = i.keyValues;
    for (const auto& [name, value] : i.fields) {
      auto* r = new TKvRecord;
      r->FieldName = name;
      r->Value = value;
      records->Add(r);
    }
    list->Add(records);
  }
  return list;
}
Variant S(const char* s) { return Variant(std::string(s)); }

// Both ways of applying a list change the same rows.
void ChangeLists(const Env& e, bool aWithSQL) {
  MakeSchema(e);
  Rig rig(e);
  rig.provider.SetUpdateWithSQL(aWithSQL);
  auto user = rig.Login();
  auto apply = [&](const std::vector<Item>& aItems) {
    auto list = Items(aItems);
    return rig.provider.DoUpdateData(user.get(), list.get(), nullptr);
  };
  const Variant null = Variant::Null();
  // A modified record whose key changed, one with a Null, an insert whose
  // first field is Null and a delete.
  EXPECT_TRUE(apply({
      {1, "orders", "orderno", Variant(1), {{"orderno", Variant(11)}, {"note", S("new")}}},
      {1, "orders", "orderno", Variant(2), {{"customer", S("bo")}, {"note", null}}},
      {2, "orders", "", null, {{"note", null}, {"orderno", Variant(6)}, {"customer", S("eve")}}},
      {3, "orders", "orderno", Variant(3), {}},
  }));
  EXPECT_EQ(Orders(e.alias), "2:bo:20:,4:cid:40:d,5:dan:50:e,6:eve::,11:ann:10:new,");

  // An UPDATE that matches nothing fails the list; a DELETE does not.
  EXPECT_FALSE(apply({{1, "orders", "orderno", Variant(99), {{"note", S("z")}}}}));
  EXPECT_TRUE(apply({{3, "orders", "orderno", Variant(99), {}}}));
  rig.provider.SetFailOnNoRecordToEdit(false);
  EXPECT_TRUE(
      apply({{1, "orders", "orderno", Variant(99), {{"note", S("z")}}}, {3, "orders", "orderno", Variant(4), {}}}));
  EXPECT_EQ(Orders(e.alias, "orderno = 4"), "");

  // Two key fields.
  EXPECT_TRUE(apply({{1, "lines", "orderno;lineno", VarArrayOf({Variant(1), Variant(2)}), {{"qty", Variant(60)}}}}));
  TQuery q;
  q.SetDatabaseName(e.alias);
  q.SQL()->SetText("SELECT qty FROM lines ORDER BY orderno, lineno");
  q.Open();
  std::string qty;
  for (q.First(); !q.Eof(); q.Next()) qty += q.Fields()->Fields(0)->AsString() + ",";
  EXPECT_EQ(qty, "5,60,7,");
  q.Close();

  // Names that are no plain identifiers never reach a statement.
  for (const Item& bad : std::vector<Item>{
           {3, "orders; drop table lines", "orderno", Variant(2), {}},
           {1, "orders", "orderno", Variant(2), {{"note = 'x', customer", S("y")}}},
           {3, "orders", "orderno or 1=1 --", Variant(2), {}},
       }) {
    EXPECT_ANY_THROW(apply({bad})) << bad.table << " " << bad.keys;
  }
  EXPECT_EQ(Orders(e.alias), "2:bo:20:,5:dan:50:e,6:eve::,11:ann:10:new,");
}

// A client table loaded from a QUERY page, edited, and its change list sent
// with "POSTCHANGES" in a transaction: the database ends up as the client.
void ClientChangeList(const Env& e, bool aWithSQL) {
  MakeSchema(e);
  Rig rig(e);
  rig.provider.SetUpdateWithSQL(aWithSQL);
  auto user = rig.Login();
  auto page = rig.One(user.get(), "QUERY", [](TmList& l) {
    l.WriteString("SQL", "SELECT orderno, customer, amount, note FROM orders ORDER BY orderno");
  });
  ASSERT_TRUE(page->ReadBoolean("RESULT", false)) << page->ReadString("MSG", "");
  TMemoryStream packet;
  page->ReadStream("DATA", packet);
  packet.SetPosition(0);
  TMemTbl client(nullptr);
  ASSERT_TRUE(LoadKvDBFromStream(&client, packet, true));
  client.SetTableName("orders");
  client.SetkeyField("orderno");
  ASSERT_TRUE(client.Locate("orderno", Variant(2), {}));
  client.Edit();
  client.FieldByName("note")->SetAsString("x");
  client.Post();
  ASSERT_TRUE(client.Locate("orderno", Variant(3), {}));
  client.Delete();
  client.AppendRecord({Variant(6), Variant("eve"), Variant(60.0), Variant("f")});
  TmList changes;
  ASSERT_TRUE(client.GetChanges(changes));

  auto r = rig.One(user.get(), "POSTCHANGES", [&](TmList& l) {
    l.WriteString("TABLENAME", client.TableName());
    l.WriteString("INDEXFIELDS", client.KeyField());
    l.WriteBoolean("TRANSACT", true);
    l.WriteList("DATA", changes);
  });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false)) << r->ReadString("MSG", "");
  EXPECT_EQ(Orders(e.alias), "1:ann:10:a,2:bob:20:x,4:cid:40:d,5:dan:50:e,6:eve:60:f,");
}

// Columns of every type the drivers give; rows 1 (all NULL), 2 (zeros,
// false, midnight, empty texts) and 3 (values).
const char* const kValColumns[] = {"i", "s", "b", "f", "ok", "d", "t", "ts", "v", "m", "bl"};
void MakeVals(const Env& e) {
  Exec(e.alias, std::string("CREATE TABLE vals (id INTEGER PRIMARY KEY, i INTEGER, s SMALLINT, b BIGINT, f FLOAT, "
                            "ok BOOLEAN, d DATE, t TIME, ts TIMESTAMP, v VARCHAR(10), m TEXT, bl ") +
                    (e.pg ? "BYTEA" : "BLOB") + ")");
  Exec(e.alias, "INSERT INTO vals (id) VALUES (1)");
  const std::string empty = e.pg ? "''::bytea" : "X''";
  Exec(e.alias,
       "INSERT INTO vals VALUES (2, 0, 0, 0, 0, FALSE, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', '', "
       "'', " +
           empty + ")");
  Exec(e.alias,
       "INSERT INTO vals VALUES (3, 7, -3, 5000000000, 2.5, TRUE, '2024-02-29', '12:00:00', "
       "'1999-12-31 23:59:58', 'abc', 'memo', " +
           std::string(e.pg ? "'\\x01'::bytea" : "X'01'") + ")");
}
// One letter per column of a row as the database holds it: n for NULL, v for a value.
std::string NullMap(const Env& e, int aId) {
  std::string out;
  for (const char* c : kValColumns)
    out +=
        Rows(e.alias, "SELECT COUNT(*) FROM vals WHERE id = " + std::to_string(aId) + " AND " + c + " IS NULL") == "1,"
            ? 'n'
            : 'v';
  return out;
}

// A Null stays NULL and 0 stays 0 on every posting road, and an insert
// leaves the columns it does not set NULL.
void NullsOnThePostingRoads(const Env& e, bool aWithSQL) {
  MakeVals(e);
  Rig rig(e);
  rig.provider.SetUpdateWithSQL(aWithSQL);
  auto user = rig.Login();
  ASSERT_EQ(NullMap(e, 1), "nnnnnnnnnnn");
  ASSERT_EQ(NullMap(e, 2), "vvvvvvvvvvv");
  std::vector<std::pair<std::string, Variant>> nulls, zeros;
  for (const char* c : kValColumns) nulls.push_back({c, Variant::Null()});
  zeros = {{"i", Variant(0)}, {"s", Variant(0)}, {"f", Variant(0.0)}, {"ok", Variant(false)}};
  auto list = Items({{2, "vals", "id", Variant::Null(), {{"id", Variant(4)}}},
                     {1, "vals", "id", Variant(3), nulls},
                     {1, "vals", "id", Variant(2), zeros}});
  EXPECT_TRUE(rig.provider.DoUpdateData(user.get(), list.get(), nullptr));
  EXPECT_EQ(NullMap(e, 4), "nnnnnnnnnnn") << "an insert of the key alone";
  EXPECT_EQ(NullMap(e, 3), "nnnnnnnnnnn") << "Null posted into every type";
  EXPECT_EQ(NullMap(e, 2), "vvvvvvvvvvv") << "zeros posted and kept";
  EXPECT_EQ(Rows(e.alias, "SELECT i, s, f FROM vals WHERE id = 2"), "0:0:0,");

  // A client edits one field of a row of NULLs and of a row of zeros and
  // sends its change list: the untouched columns stay as they were.
  Exec(e.alias, "DELETE FROM vals WHERE id > 2");
  auto page = rig.One(user.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "SELECT * FROM vals ORDER BY id"); });
  ASSERT_TRUE(page->ReadBoolean("RESULT", false)) << page->ReadString("MSG", "");
  TMemoryStream packet;
  page->ReadStream("DATA", packet);
  packet.SetPosition(0);
  TMemTbl client(nullptr);
  ASSERT_TRUE(LoadKvDBFromStream(&client, packet, true));
  client.SetTableName("vals");
  client.SetkeyField("id");
  for (int id : {1, 2}) {
    ASSERT_TRUE(client.Locate("id", Variant(id), {}));
    client.Edit();
    client.FieldByName("v")->SetAsString("x");
    client.Post();
  }
  TmList changes;
  ASSERT_TRUE(client.GetChanges(changes));
  auto r = rig.One(user.get(), "POSTCHANGES", [&](TmList& l) {
    l.WriteString("TABLENAME", client.TableName());
    l.WriteString("INDEXFIELDS", client.KeyField());
    l.WriteList("DATA", changes);
  });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false)) << r->ReadString("MSG", "");
  EXPECT_EQ(NullMap(e, 1), "nnnnnnnnvnn");
  EXPECT_EQ(NullMap(e, 2), "vvvvvvvvvvv");
  EXPECT_EQ(Rows(e.alias, "SELECT i, s, f, v FROM vals WHERE id = 2"), "0:0:0:x,");
}

// The records of the packet in a reply's DATA, as kvtest::PacketRecords.
std::vector<std::string> Records(TmList& r) {
  TMemoryStream packet;
  r.ReadStream("DATA", packet);
  return kvtest::PacketRecords(std::string(static_cast<const char*>(packet.Memory()), packet.Size()));
}

// Rows 1 (NULL), 2 (zeros) and 3 (values) of vals as a client receives
// them on every reading road: a NULL arrives as Null but for a text or a
// large integer (an empty text); an empty memo or blob arrives as Null; 0,
// false, midnight and the empty text are values. Statements of a bulk bind
// Null, zeros and values as they came.
void NullsOnTheReadingRoads(const Env& e) {
  MakeVals(e);
  if (e.pg) {
    Exec(e.alias,
         "CREATE FUNCTION vals_all() RETURNS SETOF vals AS $$ SELECT * FROM vals ORDER BY id $$ "
         "LANGUAGE sql");
  } else {
    Exec(e.alias, "CREATE TABLE kv_procedures (NAME TEXT PRIMARY KEY, SQL TEXT, PARAMS TEXT)");
    Exec(e.alias, "INSERT INTO kv_procedures VALUES ('vals_all', 'SELECT * FROM vals ORDER BY id', '')");
  }
  Rig rig(e);
  auto user = rig.Login();
  auto day = [](int y, int m, int d, double aTime = 0) {
    return "d" + std::to_string(EncodeDate(y, m, d).Val + aTime);
  };
  const std::string row[] = {
      "",
      "3:1 3:~ 2:~ 25:'' 6:~ 5:~ 9:~ 10:~ 11:~ 1:'' 15:~ 15:~",
      "3:2 3:0 2:0 25:'0' 6:0.000000 5:F 9:" + day(2000, 1, 1) + " 10:d0.000000 11:" + day(2000, 1, 1) +
          " 1:'' 15:~ 15:~",
      "3:3 3:7 2:-3 25:'5000000000' 6:2.500000 5:T 9:" + day(2024, 2, 29) +
          " 10:d0.500000 11:" + day(1999, 12, 31, EncodeTime(23, 59, 58, 0).Val) + " 1:'abc' 15:<memo> 15:<\x01>",
  };
  auto table = [](const char* aIndex, const std::function<void(TmList&)>& aMore) {
    return [=](TmList& l) {
      l.WriteString("TABLENAME", "vals");
      l.WriteString("INDEXFIELDS", aIndex);
      if (aMore) aMore(l);
    };
  };
  struct Road {
    const char* name;
    const char* type;
    bool directPages;
    Fill fill;
    const char* rows;  // the rows expected, in order
  };
  const Road roads[] = {
      {"buffered QUERY", "QUERY", false, [](TmList& l) { l.WriteString("SQL", "SELECT * FROM vals ORDER BY id"); },
       "123"},
      {"streamed QUERY", "QUERY", true, [](TmList& l) { l.WriteString("SQL", "SELECT * FROM vals ORDER BY id"); },
       "123"},
      {"TABLE", "TABLE", false, table("id", nullptr), "123"},
      {"TABLE ordered by a column with NULL", "TABLE", false, table("i", nullptr), "123"},
      {"TABLE with FILTER", "TABLE", false, table("id", [](TmList& l) { l.WriteString("FILTER", "i <> 7"); }), "2"},
      {"TABLE with FILTER on NULL", "TABLE", false,
       table("id", [](TmList& l) { l.WriteString("FILTER", "ok = NULL"); }), "1"},
      {"TABLE with a range", "TABLE", false,
       table("i",
             [](TmList& l) {
               l.WriteArray("SETRANGE", VarArrayOf({Variant(0), Variant(7)}));
             }),
       "23"},
      {"LOCATE", "LOCATE", false,
       table("id",
             [](TmList& l) {
               l.WriteString("FIELDS", "i");
               l.WriteArray("DATA", Variant(0));
               l.WriteInteger("READCOUNT", 2);
             }),
       "23"},
      {"OPENPROC", "OPENPROC", false, [](TmList& l) { l.WriteString("PROCNAME", "vals_all"); }, "123"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    rig.provider.SetDirectQueryPages(road.directPages);
    auto r = rig.One(user.get(), road.type, road.fill);
    ASSERT_EQ(Outcome(*r), "T - -");
    std::vector<std::string> want;
    for (const char* c = road.rows; *c; ++c) want.push_back(row[*c - '0']);
    EXPECT_EQ(Records(*r), want);
  }
  rig.provider.SetDirectQueryPages(false);

  // A bulk of statements binds what a client's parameters carry: rows 4 to
  // 6 read back as rows 1 to 3 were written by SQL, and a Null blob stays
  // NULL.
  using Values = std::vector<Variant>;
  auto writePart = [](TmList& aBulk, int aIndex, int aId, const Values& aValues) {
    static const TFieldType types[] = {ftInteger, ftSmallint, ftLargeint, ftFloat, ftBoolean, ftDate,
                                       ftTime,    ftDateTime, ftString,   ftMemo,  ftBlob};
    TmList part;
    std::string names, marks;
    TkvParams p;
    p.AddParams("id", Variant(aId), ftInteger, ptInput);
    for (size_t i = 0; i < aValues.size(); ++i) {
      names += std::string(", ") + kValColumns[i];
      marks += std::string(", :") + kValColumns[i];
      if (types[i] == ftBlob) p.AddBlobParams(kValColumns[i], aValues[i], types[i], ptInput);
      else p.AddParams(kValColumns[i], aValues[i], types[i], ptInput);
    }
    part.WriteString("SQL", "INSERT INTO vals (id" + names + ") VALUES (:id" + marks + ")");
    p.AddToTmList("PARAMS", part);
    TMemoryStream s;
    part.SaveToStream(s);
    s.SetPosition(0);
    aBulk.WriteStream(std::to_string(aIndex), &s);
  };
  const std::string one("\x01");
  const TDateTime y2k(EncodeDate(2000, 1, 1));
  auto r = rig.One(user.get(), "EXECSQLBULK", [&](TmList& l) {
    l.WriteInteger("DSCOUNT", 3);
    writePart(l, 0, 4, Values(11, Variant::Null()));
    writePart(l, 1, 5,
              {Variant(0), Variant(0), Variant(static_cast<long long>(0)), Variant(0.0), Variant(false), Variant(y2k),
               Variant(TDateTime(0.0)), Variant(y2k), Variant(std::string()), Variant(std::string()),
               Variant::ByteArray("", 0)});
    writePart(l, 2, 6,
              {Variant(7), Variant(-3), Variant(static_cast<long long>(5000000000)), Variant(2.5), Variant(true),
               Variant(TDateTime(EncodeDate(2024, 2, 29))), Variant(TDateTime(0.5)),
               Variant(TDateTime(EncodeDate(1999, 12, 31).Val + EncodeTime(23, 59, 58, 0).Val)),
               Variant(std::string("abc")), Variant(std::string("memo")), Variant::ByteArray(one.data(), one.size())});
  });
  ASSERT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(NullMap(e, 4), "nnnnnnnnnnn");
  // A client sends an empty blob as a Null one: it is stored NULL.
  EXPECT_EQ(NullMap(e, 5), "vvvvvvvvvvn");
  r = rig.One(user.get(), "QUERY",
              [](TmList& l) { l.WriteString("SQL", "SELECT * FROM vals WHERE id > 3 ORDER BY id"); });
  const std::vector<std::string> back = Records(*r);
  ASSERT_EQ(back.size(), 3u);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(back[k - 1], "3:" + std::to_string(k + 3) + row[k].substr(3)) << k;
}

// Dates keep one text form per column type whichever way they come: a date
// in a client's plain parameter list matches a DATE column, and values
// written through the server read back as the database's own date functions
// write them.
void Dates(const Env& e) {
  Exec(e.alias, "CREATE TABLE sales (saleno INTEGER PRIMARY KEY, saledate DATE, shipdate TIMESTAMP)");
  Exec(e.alias,
       "INSERT INTO sales VALUES (1, '2026-01-05', '2026-01-05 09:30:00'), (2, '2026-01-06', '2026-01-07 08:00:00')");
  Rig rig(e);
  auto user = rig.Login();
  auto day = [](int d) { return Variant(TDateTime(EncodeDate(2026, 1, d))); };
  auto query = [&](const char* aSql, const std::vector<std::pair<const char*, Variant>>& aParams) {
    return rig.One(user.get(), "QUERY", [&](TmList& l) {
      l.WriteString("SQL", aSql);
      TkvParams p;
      for (const auto& [name, value] : aParams) p.Add(name, value);
      p.AddToTmList("PARAMS", l);
    });
  };
  auto r = query("select saleno from sales where saledate = :d", {{"d", day(5)}});
  EXPECT_EQ(Outcome(*r), "T - -");
  EXPECT_EQ(Column(*r), "1,");
  r = query("select saleno from sales where shipdate >= :a and shipdate < :b order by saleno",
            {{"a", day(5)}, {"b", day(8)}});
  EXPECT_EQ(Column(*r), "1,2,");

  for (bool withSQL : {false, true}) {
    rig.provider.SetUpdateWithSQL(withSQL);
    const int no = withSQL ? 11 : 10;
    const TDateTime shipped(EncodeDate(2026, 3, no).Val + EncodeTime(10, 15, 0, 0).Val);
    auto list = Items({{2,
                        "sales",
                        "saleno",
                        Variant::Null(),
                        {{"saleno", Variant(no)},
                         {"saledate", Variant(TDateTime(EncodeDate(2026, 2, no)))},
                         {"shipdate", Variant(shipped)}}}});
    EXPECT_TRUE(rig.provider.DoUpdateData(user.get(), list.get(), nullptr));
  }
  EXPECT_EQ(Rows(e.alias,
                 "SELECT CAST(saledate AS VARCHAR(30)), CAST(shipdate AS VARCHAR(30)) FROM sales WHERE saleno >= 10 "
                 "ORDER BY saleno"),
            "2026-02-10:2026-03-10 10:15:00,2026-02-11:2026-03-11 10:15:00,");

  // Dates once written with a time of day still read as their day.
  if (!e.pg) {
    Exec(e.alias, "INSERT INTO sales VALUES (3, '2026-01-09 00:00:00.000', NULL)");
    TQuery q;
    q.SetDatabaseName(e.alias);
    q.SQL()->SetText("SELECT saledate FROM sales WHERE saleno = 3");
    q.Open();
    EXPECT_EQ(q.Fields()->Fields(0)->AsDateTime().Val, EncodeDate(2026, 1, 9).Val);
  }
}

// ---- SQLite, case by case --------------------------------------------------------------

class BDEProvider : public ::testing::Test {
protected:
  void SetUp() override {
    static int n = 0;
    e.alias = "sqlp" + std::to_string(++n);
    const std::string file = dir.File(e.alias + ".db");
    std::ofstream(file).close();  // an empty file is an empty database
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias(e.alias, "SQLITE", params);
  }
  void TearDown() override { Session().DeleteAlias(e.alias); }
  kvtest::TempDir dir;
  Env e;
};

TEST_F(BDEProvider, Reads) { Reads(e); }
TEST_F(BDEProvider, RequestsStartClean) { RequestsStartClean(e); }
TEST_F(BDEProvider, Dates) { Dates(e); }
TEST_F(BDEProvider, StatementsAndProcedures) { StatementsAndProcedures(e); }
TEST_F(BDEProvider, Transactions) { Transactions(e); }
TEST_F(BDEProvider, ReadOnlyUser) { ReadOnlyUser(e); }
TEST_F(BDEProvider, ChangeListsByTableEdits) { ChangeLists(e, false); }
TEST_F(BDEProvider, ChangeListsBySQL) { ChangeLists(e, true); }
TEST_F(BDEProvider, ClientChangeListByTableEdits) { ClientChangeList(e, false); }
TEST_F(BDEProvider, ClientChangeListBySQL) { ClientChangeList(e, true); }
TEST_F(BDEProvider, NullsByTableEdits) { NullsOnThePostingRoads(e, false); }
TEST_F(BDEProvider, NullsBySQL) { NullsOnThePostingRoads(e, true); }
TEST_F(BDEProvider, NullsOnTheReadingRoads) { NullsOnTheReadingRoads(e); }

// With AutoConnect a new user's database is connected at once; an
// OnConnectDatabase that asks for a delay leaves it closed until a request
// opens a dataset on it. A database that cannot connect fails the login.
TEST_F(BDEProvider, ConnectNowOrOnDemand) {
  MakeSchema(e);
  Rig rig(e);
  auto now = rig.Login();
  EXPECT_TRUE(TKvBDEDataProvider::UserDatabase(now.get())->Connected());
  bool delay = true;
  rig.provider.OnConnectDatabase = [&](TObject*, TkvUser*, bool& aDelay) { aDelay = delay; };
  auto later = rig.Login("bob");
  TDatabase* db = TKvBDEDataProvider::UserDatabase(later.get());
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(Outcome(*rig.One(later.get(), "EXECPROC", [](TmList& l) { l.WriteString("PROCNAME", "order_count"); })),
            "F 11214 Can not execute procedure. Connection Error");
  EXPECT_EQ(rig.One(later.get(), "QUERY", [](TmList& l) { l.WriteString("SQL", "select * from orders"); })
                ->ReadInteger("TOTALCOUNT", -1),
            5);
  EXPECT_TRUE(db->Connected());

  rig.provider.SetAutoConnect(false);
  delay = false;
  auto manual = rig.Login("cid");
  EXPECT_FALSE(TKvBDEDataProvider::UserDatabase(manual.get())->Connected());

  rig.provider.SetAutoConnect(true);
  rig.provider.SetDefaultDatabase("no_such_alias");
  std::string reported;
  rig.provider.OnDatabaseConnectError = [&](TObject*, TObject*, const std::string& aMsg) { reported = aMsg; };
  auto failed = rig.engine.Accept();
  auto r = rig.One(failed.get(), "LOGIN", [](TmList& l) { l.WriteString("USERNAME", "dan"); });
  EXPECT_FALSE(r->ReadBoolean("RESULT", true));
  EXPECT_EQ(reported, "Unknown alias: no_such_alias");
  EXPECT_FALSE(failed->Database || failed->Session || failed->DataObject);
}

// The parameters of every user's database: copied from DBDataProp, never
// written out.
TEST_F(BDEProvider, DatabaseParamsAreCopiedNotStored) {
  MakeSchema(e);
  Rig rig(e);
  rig.provider.DBDataProp()->BDEParams()->Add("PASSWORD=s3cret");
  rig.provider.DBDataProp()->SetTransIsolation(tiRepeatableRead);
  auto user = rig.Login();
  TDatabase* db = TKvBDEDataProvider::UserDatabase(user.get());
  EXPECT_EQ(db->Params()->Values("PASSWORD"), "s3cret");
  EXPECT_EQ(db->TransIsolation(), tiRepeatableRead);
  const TPropInfo* prop = FindPropInfo(rig.provider.DBDataProp(), "BDEParams");
  ASSERT_TRUE(prop);
  EXPECT_FALSE(prop->IsStored(rig.provider.DBDataProp()));
  TkvBDEDataProp copy;
  copy.Assign(rig.provider.DBDataProp());
  EXPECT_EQ(copy.BDEParams()->Text(), "PASSWORD=s3cret\r\n");
  EXPECT_EQ(copy.TransIsolation(), tiRepeatableRead);
}

// FindKey goes to the key when an index has exactly the key fields; a key
// array of the wrong length finds nothing; other key lists are located.
TEST_F(BDEProvider, FindKeyOnIndexOrLocate) {
  MakeSchema(e);
  Rig rig(e);
  auto user = rig.Login();
  std::unique_ptr<TDataSet> owned = rig.provider.CreateTable(user.get());
  auto* table = dynamic_cast<TTable*>(owned.get());
  ASSERT_TRUE(table);
  table->SetTableName("lines");
  table->Open();
  struct Case {
    const char* keys;
    Variant value;
    bool found;
    int qty;
  };
  const Case cases[] = {
      {"ORDERNO;LINENO", VarArrayOf({Variant(1), Variant(2)}), true, 6},
      {"orderno;lineno", VarArrayOf({Variant(2), Variant(1)}), true, 7},
      {"orderno;lineno", VarArrayOf({Variant(2)}), false, 0},
      {"orderno;lineno", VarArrayOf({Variant(1), Variant(2), Variant(3)}), false, 0},
      {"orderno;lineno", VarArrayOf({Variant(3), Variant(1)}), false, 0},
      {"qty", Variant(5), true, 5},  // no such index: located
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.provider.FindKey(user.get(), table, c.keys, c.value), c.found) << c.keys;
    if (c.found) { EXPECT_EQ(table->FieldByName("qty")->AsInteger(), c.qty) << c.keys; }
  }
  EXPECT_EQ(table->IndexFieldNames(), "orderno;lineno");
  // A range needs a table.
  TQuery query;
  EXPECT_THROW(rig.provider.SetRange(user.get(), &query, "x", Variant(1), Variant(2)), EInvalidCast);
}

// Table edits without key fields ask OnGetKeyFields; still none: False.
TEST_F(BDEProvider, TableEditsAskForKeyFields) {
  MakeSchema(e);
  Rig rig(e);
  auto user = rig.Login();
  std::string asked;
  std::string answer;
  rig.provider.OnGetKeyFields = [&](TkvUser*, TDataSet* aDataset, const std::string& aTable, std::string& aKeys) {
    asked = aTable + (aDataset && aDataset->Active() ? " open" : " closed");
    aKeys = answer;
  };
  auto list = Items({{1, "orders", "", Variant(4), {{"note", S("k")}}}});
  EXPECT_FALSE(rig.provider.DoUpdateData(user.get(), list.get(), nullptr));
  EXPECT_EQ(asked, "orders open");
  answer = "orderno";
  EXPECT_TRUE(rig.provider.DoUpdateData(user.get(), list.get(), nullptr));
  EXPECT_EQ(Orders(e.alias, "orderno = 4"), "4:cid:40:k,");
  // A table handed to OnEndDataset is the handler's to keep.
  std::vector<std::unique_ptr<TObject>> ended;
  rig.provider.OnEndDataset = [&](TObject*, TkvUser*, bool, const std::string&, TkvParams*, TObject* aDataset) {
    ended.emplace_back(aDataset);
  };
  EXPECT_TRUE(rig.provider.DoUpdateData(user.get(), list.get(), nullptr));
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_FALSE(TKvBDEDataProvider::UserDatabase(user.get())->InTransaction());  // the lock was released
}

// A record that fails to store is cancelled: a table that a handler keeps is
// left browsing, not in the middle of an edit or an insertion.
TEST_F(BDEProvider, TableEditsCancelAFailedRecord) {
  MakeSchema(e);
  Rig rig(e);
  auto user = rig.Login();
  std::vector<std::unique_ptr<TObject>> ended;
  rig.provider.OnEndDataset = [&](TObject*, TkvUser*, bool, const std::string&, TkvParams*, TObject* aDataset) {
    ended.emplace_back(aDataset);
  };
  for (const uint8_t kind : {kChangeModified, kChangeInserted}) {
    auto list = Items({{kind, "orders", "orderno", Variant(4), {{"note", S("k")}, {"nosuchfield", S("k")}}}});
    EXPECT_ANY_THROW(rig.provider.DoUpdateData(user.get(), list.get(), nullptr));
    ASSERT_FALSE(ended.empty());
    auto* table = dynamic_cast<TDataSet*>(ended.back().get());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->State(), dsBrowse) << int(kind);
  }
  EXPECT_EQ(Orders(e.alias, "orderno = 4"), "4:cid:40:d,");
}

// ---- the main paths once more on PostgreSQL -------------------------------------------

TEST(BDEProviderPg, MainPaths) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  auto addAlias = [](const std::string& aName, const std::string& aConnect) {
    TStringList params;
    params.Add("CONNECT=" + aConnect);
    Session().AddAlias(aName, "POSTGRES", params);
  };
  addAlias("sqlpadmin", cluster.ConnectionString());
  const std::vector<std::pair<const char*, std::function<void(const Env&)>>> cases = {
      {"reads", Reads},
      {"clean", RequestsStartClean},
      {"dates", Dates},
      {"statements", StatementsAndProcedures},
      {"transactions", Transactions},
      {"readonly", ReadOnlyUser},
      {"tableedits", [](const Env& e) { ChangeLists(e, false); }},
      {"bysql", [](const Env& e) { ChangeLists(e, true); }},
      {"clientlist", [](const Env& e) { ClientChangeList(e, true); }},
      {"nullsbytable", [](const Env& e) { NullsOnThePostingRoads(e, false); }},
      {"nullsbysql", [](const Env& e) { NullsOnThePostingRoads(e, true); }},
      {"nullsreading", NullsOnTheReadingRoads},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    Env e{std::string("sqlp_") + name, true};
    Exec("sqlpadmin", "CREATE SCHEMA " + e.alias);
    addAlias(e.alias, cluster.ConnectionString() + " options='-c search_path=" + e.alias + "'");
    run(e);
    Session().Close();  // the databases opened for the alias go with the cluster
    Session().DeleteAlias(e.alias);
  }
  Session().Close();
  Session().DeleteAlias("sqlpadmin");
}

}  // namespace
}  // namespace kv
