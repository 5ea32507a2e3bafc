/*
 * Builds a small linked data set from SQL text alone: tables and an index first, then rows
 * computed from generate_series, then order totals summed from the items. The statements must run
 * in list order, because the foreign keys need customers before orders and orders before items.
 * The CREATE statements have no IF NOT EXISTS, so a second run against the same schema fails.
 * Values depend only on the series number, not on a clock or random source, so tests can rely on
 * exact rows.
 */
#pragma once
// The sample database ("DBDEMOS": customers, orders and their items) in the
// form PostgreSQL takes, one statement a string, with the same rows the
// sample's own SQLite script makes. Names are unquoted, so PostgreSQL folds
// them to lower case and a client's "Orders" or "OrderNo" means them.
#include <string>
#include <vector>

namespace kvtest {

inline const std::vector<std::string>& DemoPgStatements() {
  // Commas separate statements, while adjacent literals join into one, so a lost comma would merge
  // two. Item i belongs to order 1001 + (i - 1) / 3: items 1 to 3 go to order 1001, item 600 to
  // order 1200. Order 1001 totals 2 * 22.75 + 3 * 36 + 4 * 49.25 = 350.5, replacing its initial 0
  // in the final UPDATE.
  static const std::vector<std::string> statements = {
      "CREATE TABLE customers (CustNo INTEGER PRIMARY KEY, Company VARCHAR(40) NOT NULL, City VARCHAR(30),"
      " Country VARCHAR(30), Phone VARCHAR(20))",
      "CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, CustNo INTEGER NOT NULL REFERENCES customers(CustNo),"
      " SaleDate DATE, ShipDate TIMESTAMP, Status VARCHAR(12), ItemsTotal DOUBLE PRECISION, Paid BOOLEAN,"
      " Note VARCHAR(60))",
      "CREATE INDEX orders_by_customer ON orders (CustNo)",
      "CREATE TABLE items (OrderNo INTEGER NOT NULL REFERENCES orders(OrderNo), ItemNo INTEGER NOT NULL,"
      " PartName VARCHAR(30), Qty INTEGER, Price DOUBLE PRECISION, PRIMARY KEY (OrderNo, ItemNo))",
      "INSERT INTO customers (CustNo, Company, City, Country, Phone)"
      " SELECT 1000 + i,"
      " (CASE i % 5 WHEN 0 THEN 'Harbour' WHEN 1 THEN 'Northwind' WHEN 2 THEN 'Blue Reef'"
      "  WHEN 3 THEN 'Kelp & Co' ELSE 'Tidewater' END) || ' ' || i,"
      " (CASE i % 4 WHEN 0 THEN 'Busan' WHEN 1 THEN 'Lisbon' WHEN 2 THEN 'Halifax' ELSE 'Perth' END),"
      " (CASE i % 4 WHEN 0 THEN 'Korea' WHEN 1 THEN 'Portugal' WHEN 2 THEN 'Canada' ELSE 'Australia' END),"
      " '+1 555 ' || lpad((i * 37)::text, 4, '0')"
      " FROM generate_series(1, 50) AS n(i)",
      "INSERT INTO orders (OrderNo, CustNo, SaleDate, ShipDate, Status, ItemsTotal, Paid, Note)"
      " SELECT 1000 + i, 1001 + (i * 7) % 50, DATE '2026-01-01' + i % 300,"
      " CASE WHEN i % 6 = 0 THEN NULL"
      "  ELSE TIMESTAMP '2026-01-03 09:30:00' + make_interval(days => i % 300, hours => i % 9) END,"
      " CASE WHEN i % 6 = 0 THEN 'open' WHEN i % 6 = 1 THEN 'packed' ELSE 'shipped' END,"
      " 0, i % 3 <> 0, CASE WHEN i % 10 = 0 THEN 'call before delivery' END"
      " FROM generate_series(1, 200) AS n(i)",
      "INSERT INTO items (OrderNo, ItemNo, PartName, Qty, Price)"
      " SELECT 1001 + (i - 1) / 3, 1 + (i - 1) % 3,"
      " (CASE i % 6 WHEN 0 THEN 'Regulator' WHEN 1 THEN 'Fin pair' WHEN 2 THEN 'Mask'"
      "  WHEN 3 THEN 'Snorkel' WHEN 4 THEN 'Wetsuit' ELSE 'Dive light' END),"
      " 1 + i % 4, round((9.5 + (i * 13) % 240 + 0.25 * (i % 4))::numeric, 2)"
      " FROM generate_series(1, 600) AS n(i)",
      "UPDATE orders SET ItemsTotal ="
      " (SELECT round(sum(Qty * Price)::numeric, 2) FROM items WHERE items.OrderNo = orders.OrderNo)",
  };
  // Built on the first call and shared by later ones, so the reference outlives the call.
  return statements;
}

}  // namespace kvtest
