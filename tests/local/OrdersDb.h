#pragma once
// A small "orders" table in a fresh SQLite file, named by an alias of its
// own, for the in-process tests.
#include <fstream>
#include <string>

#include "platform/classes/StringLists.h"
#include "platform/sql/DBTables.h"
#include "platform/sql/Session.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

class OrdersDb {
public:
  OrdersDb() {
    static int n = 0;
    alias = "localdb" + std::to_string(++n);
    const std::string file = dir.File(alias + ".db");
    std::ofstream(file).close();  // an empty file is an empty database
    kv::TStringList params;
    params.Add("PATH=" + file);
    kv::Session().AddAlias(alias, "SQLITE", params);
    Exec("CREATE TABLE orders (orderno INTEGER PRIMARY KEY, customer VARCHAR(30), amount FLOAT)");
    Exec("INSERT INTO orders VALUES (1, 'ann', 10), (2, 'bob', 20), (3, 'cid', 30)");
  }
  ~OrdersDb() {
    kv::Session().SetActive(false);
    kv::Session().DeleteAlias(alias);
  }
  OrdersDb(const OrdersDb&) = delete;
  OrdersDb& operator=(const OrdersDb&) = delete;

  void Exec(const std::string& aSql) {
    kv::TQuery q;
    q.SetDatabaseName(alias);
    q.SQL()->SetText(aSql);
    q.ExecSQL();
  }
  // The stored rows as "no:customer:amount," in key order, read past the server.
  std::string Rows() {
    kv::TQuery q;
    q.SetDatabaseName(alias);
    q.SQL()->SetText("SELECT orderno, customer, amount FROM orders ORDER BY orderno");
    q.Open();
    std::string out;
    for (q.First(); !q.Eof(); q.Next())
      out += q.Fields()->Fields(0)->AsString() + ":" + q.Fields()->Fields(1)->AsString() + ":" +
             q.Fields()->Fields(2)->AsString() + ",";
    return out;
  }

  TempDir dir;
  std::string alias;
};

// The rows of a client dataset in the same form.
template <class DataSet>
std::string DatasetRows(DataSet& aDataset) {
  std::string out;
  for (aDataset.First(); !aDataset.Eof(); aDataset.Next())
    out += aDataset.FieldByName("orderno")->AsString() + ":" + aDataset.FieldByName("customer")->AsString() + ":" +
           aDataset.FieldByName("amount")->AsString() + ",";
  return out;
}

}  // namespace kvtest
