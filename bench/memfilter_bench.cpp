// Filtering 1,000,000 memory table records with a two-condition filter text
// and locating records by a key, against an in-memory SQLite table's WHERE
// on the same rows, measured in one run.
//
// Filter: the time to switch the filter on (parse, bind, test every record,
// build the view) against running SELECT ... WHERE to its end. Locate: one
// key per iteration, on the view in index order (a binary search) and in
// store order (a scan), against WHERE on an indexed and an unindexed column.
// The table keeps NULLs as a SQL dataset's does (null flags) and has a date
// column; about one name and one date in ten is NULL.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/BenchSummary.h"
#include "bench/SqliteDb.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memtable/KvMemSlots.h"
#include "memtable/KvMemTable.h"
#include "platform/db/FieldDefs.h"
#include "platform/rtl/DateTime.h"

using namespace kv;

using kvbench::SqliteDb;

namespace {

constexpr int RowCount = 1'000'000;
constexpr const char* FilterText = "AMOUNT > 500 AND QTY < 10";
constexpr const char* WhereSql = "SELECT id FROM t WHERE amount > 500 AND qty < 10";

struct Rows {
  std::vector<int32_t> ids;  // a permutation of 0 .. RowCount - 1
  std::vector<std::string> names;  // empty: NULL
  std::vector<int32_t> days;       // days since 1899-12-30; -1: NULL
  std::vector<double> amounts;     // 0 to 1000
  std::vector<int32_t> qtys;    // 0 to 99
  std::vector<int32_t> probes;  // keys to locate, in random order
  int expected = 0;             // rows the filter accepts
};

const Rows& TheRows() {
  static const Rows rows = [] {
    Rows r;
    std::mt19937 rng(20240617);
    std::uniform_real_distribution<double> amount(0, 1000);
    std::uniform_int_distribution<int32_t> qty(0, 99), letter(0, 25), len(6, 14), tenth(0, 9), day(36526, 36526 + 9000);
    for (int i = 0; i < RowCount; ++i) {
      r.ids.push_back(i);
      std::string s(static_cast<size_t>(len(rng)), ' ');
      for (char& c : s) c = static_cast<char>('a' + letter(rng));
      r.names.push_back(tenth(rng) == 0 ? std::string() : std::move(s));
      r.days.push_back(tenth(rng) == 0 ? -1 : day(rng));
      r.amounts.push_back(amount(rng));
      r.qtys.push_back(qty(rng));
      if (r.amounts.back() > 500 && r.qtys.back() < 10) ++r.expected;
    }
    std::shuffle(r.ids.begin(), r.ids.end(), rng);
    r.probes = r.ids;
    std::shuffle(r.probes.begin(), r.probes.end(), rng);
    return r;
  }();
  return rows;
}

// An open table holding the rows, loaded straight into its cursor.
std::unique_ptr<TKvMemTable> MakeTable() {
  const Rows& rows = TheRows();
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->FieldDefs()->Add("ID", ftInteger);
  t->FieldDefs()->Add("NAME", ftString, 20);
  t->FieldDefs()->Add("DAY", ftDate);
  t->FieldDefs()->Add("AMOUNT", ftFloat);
  t->FieldDefs()->Add("QTY", ftInteger);
  t->SetKeepNulls(true);
  t->Open();
  TKvMemCursor& c = *t->Cursor();
  const TKvMemField& id = *c.FindFieldInfo("ID");
  const TKvMemField& name = *c.FindFieldInfo("NAME");
  const TKvMemField& day = *c.FindFieldInfo("DAY");
  const TKvMemField& amount = *c.FindFieldInfo("AMOUNT");
  const TKvMemField& qty = *c.FindFieldInfo("QTY");
  for (int i = 0; i < RowCount; ++i) {
    PKvMemRecord r = c.NewRecord();
    SlotSet<int32_t>(r->Data + id.Offset, rows.ids[i]);
    if (rows.names[i].empty())
      SetRecNullFlag(r->Data, c.NullFlagsOffset(), c.FieldIndex(&name), true);
    else
      SetSlotShortStr(r->Data + name.Offset, name, rows.names[i]);
    if (rows.days[i] < 0)
      SetRecNullFlag(r->Data, c.NullFlagsOffset(), c.FieldIndex(&day), true);
    else
      SlotSet<int32_t>(r->Data + day.Offset, rows.days[i]);
    SlotSet<double>(r->Data + amount.Offset, rows.amounts[i]);
    SlotSet<int32_t>(r->Data + qty.Offset, rows.qtys[i]);
  }
  // Any change of the index rebuilds the view over the loaded records.
  t->SetIndexFieldNames("ID");
  t->SetIndexFieldNames("");
  return t;
}

TKvMemTable& TheTable() {
  static const std::unique_ptr<TKvMemTable> t = MakeTable();
  return *t;
}

void BM_DatasetFilter(benchmark::State& state) {
  TKvMemTable& t = TheTable();
  t.SetIndexFieldNames("");
  t.SetFilter(FilterText);
  int count = 0;
  for (auto _ : state) {
    t.SetFilteredProp(true);
    count = t.RecordCount();
    state.PauseTiming();
    t.SetFilteredProp(false);
    state.ResumeTiming();
  }
  if (count != TheRows().expected) state.SkipWithError("the filter accepted another number of records");
  state.SetItemsProcessed(state.iterations() * RowCount);
}
BENCHMARK(BM_DatasetFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

void DatasetLocate(benchmark::State& state, const char* index) {
  TKvMemTable& t = TheTable();
  t.SetFilteredProp(false);
  t.SetIndexFieldNames(index);
  const std::vector<int32_t>& probes = TheRows().probes;
  size_t next = 0;
  int64_t missed = 0;
  for (auto _ : state) {
    const int32_t key = probes[next++ % probes.size()];
    if (!t.Locate("ID", Variant(key), {}) || t.FieldByName("ID")->AsInteger() != key) ++missed;
  }
  if (missed) state.SkipWithError("a key was not found");
}
void BM_DatasetLocateIndexed(benchmark::State& state) { DatasetLocate(state, "ID"); }
void BM_DatasetLocateScan(benchmark::State& state) { DatasetLocate(state, ""); }
BENCHMARK(BM_DatasetLocateIndexed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DatasetLocateScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// --- SQLite :memory: ------------------------------------------------------------

// The same rows in the same store order; "id" is indexed, "id2" holds the
// same keys without an index.
SqliteDb& TheDb() {
  static const std::unique_ptr<SqliteDb> d = [] {
    auto p = std::make_unique<SqliteDb>();
    SqliteDb& s = *p;
    if (sqlite3_open(":memory:", &s.db) != SQLITE_OK) std::abort();
    // Dates as SQLite users keep them: ISO texts.
    s.Exec("CREATE TABLE t (id INTEGER, name TEXT, day TEXT, amount REAL, qty INTEGER, id2 INTEGER)");
    s.Exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?1)", -1, &ins, nullptr);
    const Rows& rows = TheRows();
    for (int i = 0; i < RowCount; ++i) {
      sqlite3_bind_int(ins, 1, rows.ids[i]);
      kvbench::BindTextOrNull(ins, 2, rows.names[i]);
      kvbench::BindTextOrNull(ins, 3, rows.days[i] < 0 ? "" : FormatDateTime("yyyy-mm-dd", TDateTime(rows.days[i])));
      sqlite3_bind_double(ins, 4, rows.amounts[i]);
      sqlite3_bind_int(ins, 5, rows.qtys[i]);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    s.Exec("COMMIT");
    s.Exec("CREATE INDEX t_id ON t (id)");
    return p;
  }();
  return *d;
}

void BM_Baseline_SqliteWhere(benchmark::State& state) {
  SqliteDb& d = TheDb();
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(d.db, WhereSql, -1, &q, nullptr) != SQLITE_OK) std::abort();
  int rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++rows;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  if (rows != TheRows().expected) state.SkipWithError("the query returned another row count");
  state.SetItemsProcessed(state.iterations() * RowCount);
}
BENCHMARK(BM_Baseline_SqliteWhere)->Unit(benchmark::kMillisecond)->UseRealTime();

void SqliteLocate(benchmark::State& state, const char* sql) {
  SqliteDb& d = TheDb();
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(d.db, sql, -1, &q, nullptr) != SQLITE_OK) std::abort();
  const std::vector<int32_t>& probes = TheRows().probes;
  size_t next = 0;
  int64_t missed = 0;
  for (auto _ : state) {
    const int32_t key = probes[next++ % probes.size()];
    sqlite3_bind_int(q, 1, key);
    if (sqlite3_step(q) != SQLITE_ROW || sqlite3_column_int(q, 0) != key) ++missed;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  if (missed) state.SkipWithError("a key was not found");
}
void BM_Baseline_SqliteLocateIndexed(benchmark::State& state) {
  SqliteLocate(state, "SELECT id, name FROM t WHERE id = ?1 LIMIT 1");
}
void BM_Baseline_SqliteLocateScan(benchmark::State& state) {
  SqliteLocate(state, "SELECT id2, name FROM t WHERE id2 = ?1 LIMIT 1");
}
BENCHMARK(BM_Baseline_SqliteLocateIndexed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Baseline_SqliteLocateScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv);
  // Per iteration, in the benchmark's own unit; a fixed iteration count
  // adds to the name.
  auto time = [&](const char* name) {
    const std::string prefix = std::string(name) + "/";
    for (const auto& [k, v] : t)
      if (k.rfind(prefix, 0) == 0) return v;
    return -1.0;
  };
  std::printf("\nSummary (same run, 1,000,000 rows; units as in the table above)\n");
  const struct {
    const char* what;
    const char* ours;
    const char* peer;
    const char* unit;
  } lines[] = {
      {"filter, two conditions", "BM_DatasetFilter", "BM_Baseline_SqliteWhere", "ms"},
      {"locate by key, indexed", "BM_DatasetLocateIndexed", "BM_Baseline_SqliteLocateIndexed", "us"},
      {"locate by key, scan", "BM_DatasetLocateScan", "BM_Baseline_SqliteLocateScan", "ms"},
  };
  for (const auto& l : lines) {
    const double ours = time(l.ours), peer = time(l.peer);
    if (ours < 0 && peer < 0) continue;  // filtered out
    std::printf("  %-24s dataset %10.3f %s | SQLite :memory: WHERE %10.3f %s", l.what, ours, l.unit, peer, l.unit);
    if (ours > 0 && peer > 0) std::printf(" | dataset / SQLite: %.2fx", ours / peer);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
