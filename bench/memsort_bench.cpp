// Sorting 1,000,000 memory table records by an integer key, a text key and a
// date key, against an in-memory SQLite table's ORDER BY on the same rows and
// against std::sort of the same keys alone, measured in one run. The table
// keeps NULLs as a SQL dataset's does (null flags): about one text and one
// date in ten is NULL, and NULLs sort first.
//
// Every sort starts from the same scrambled order: before each timed sort the
// records are put back in the order of a random permutation column (untimed).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/BenchSummary.h"
#include "bench/SqliteDb.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memtable/KvMemCursor.h"
#include "memtable/KvMemLayout.h"
#include "memtable/KvMemSlots.h"
#include "platform/rtl/DateTime.h"

using namespace kv;

using kvbench::SqliteDb;

namespace {

constexpr int RowCount = 1'000'000;

struct Rows {
  std::vector<int32_t> ids;
  std::vector<std::string> names;  // empty: NULL
  std::vector<int32_t> days;        // days since 1899-12-30; -1: NULL
  std::vector<int32_t> scramble;  // a permutation of 0 .. RowCount - 1
};

// Integer keys over the whole 32-bit range; texts of 8 to 16 letters of
// mixed case, so that texts share prefixes now and then.
const Rows& TheRows() {
  static const Rows rows = [] {
    Rows r;
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int32_t> id(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    std::uniform_int_distribution<int> len(8, 16), letter(0, 51), tenth(0, 9), day(36526, 36526 + 9000);
    for (int i = 0; i < RowCount; ++i) {
      r.ids.push_back(id(rng));
      std::string s(static_cast<size_t>(len(rng)), ' ');
      for (char& c : s) {
        const int l = letter(rng);
        c = static_cast<char>(l < 26 ? 'a' + l : 'A' + l - 26);
      }
      r.names.push_back(tenth(rng) == 0 ? std::string() : std::move(s));
      r.days.push_back(tenth(rng) == 0 ? -1 : day(rng));
      r.scramble.push_back(i);
    }
    std::shuffle(r.scramble.begin(), r.scramble.end(), rng);
    return r;
  }();
  return rows;
}

std::unique_ptr<TKvMemCursor> MakeCursor() {
  const Rows& rows = TheRows();
  auto c = std::make_unique<TKvMemCursor>();
  c->SetLayout(WithNullFlags(std::string("T.ID i") + FieldSeparator + "T.NAME s24" + FieldSeparator + "T.DAY d" +
                                  FieldSeparator + "T.RND i" + FieldSeparator + RecordSeparator,
                              4));
  c->SetFieldCount(4 + NullFlagsWords(4));
  std::string error;
  if (!c->InitFieldDefs(error)) {
    std::fprintf(stderr, "layout: %s\n", error.c_str());
    std::abort();
  }
  const TKvMemField& id = *c->GetFieldInfo(0);
  const TKvMemField& name = *c->GetFieldInfo(1);
  const TKvMemField& day = *c->GetFieldInfo(2);
  const TKvMemField& rnd = *c->GetFieldInfo(3);
  for (int i = 0; i < RowCount; ++i) {
    PKvMemRecord r = c->NewRecord();
    SlotSet<int32_t>(r->Data + id.Offset, rows.ids[i]);
    if (rows.names[i].empty())
      SetRecNullFlag(r->Data, c->NullFlagsOffset(), 1, true);
    else
      AssignBufFromStr(r->Data + name.Offset, rows.names[i], name);
    if (rows.days[i] < 0)
      SetRecNullFlag(r->Data, c->NullFlagsOffset(), 2, true);
    else
      SlotSet<int32_t>(r->Data + day.Offset, rows.days[i]);
    SlotSet<int32_t>(r->Data + rnd.Offset, rows.scramble[i]);
  }
  return c;
}

TKvMemCursor& TheCursor() {
  static const std::unique_ptr<TKvMemCursor> c = MakeCursor();
  return *c;
}

bool IsSortedBy(const TKvMemCursor& c, const TKvMemField& f) {
  const TKvMemFieldList key{const_cast<TKvMemField*>(&f)};
  for (int i = 1; i < c.GetRecordCount(); ++i)
    if (c.CompareKeys(c.GetData(i - 1)->Data, c.GetData(i)->Data, key, 1) > 0) return false;
  return true;
}

void CursorSort(benchmark::State& state, const char* key) {
  TKvMemCursor& c = TheCursor();
  for (auto _ : state) {
    state.PauseTiming();
    c.Sort("RND", false);
    state.ResumeTiming();
    c.Sort(key, false);
  }
  if (!IsSortedBy(c, *c.FindFieldInfo(key))) state.SkipWithError("the records are not in order");
  state.SetItemsProcessed(state.iterations() * RowCount);
}
void BM_CursorSortInt(benchmark::State& state) { CursorSort(state, "ID"); }
void BM_CursorSortText(benchmark::State& state) { CursorSort(state, "NAME"); }
void BM_CursorSortDate(benchmark::State& state) { CursorSort(state, "DAY"); }
BENCHMARK(BM_CursorSortInt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CursorSortText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CursorSortDate)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- SQLite :memory: ------------------------------------------------------------

// The same rows in the same store order, without an index.
SqliteDb& TheDb() {
  static const std::unique_ptr<SqliteDb> d = [] {
    auto p = std::make_unique<SqliteDb>();
    SqliteDb& s = *p;
    if (sqlite3_open(":memory:", &s.db) != SQLITE_OK) std::abort();
    // Dates as SQLite users keep them: ISO texts.
    s.Exec("CREATE TABLE t (id INTEGER, name TEXT, day TEXT, rnd INTEGER)");
    s.Exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)", -1, &ins, nullptr);
    const Rows& rows = TheRows();
    for (int i = 0; i < RowCount; ++i) {
      sqlite3_bind_int(ins, 1, rows.ids[i]);
      kvbench::BindTextOrNull(ins, 2, rows.names[i]);
      kvbench::BindTextOrNull(ins, 3, rows.days[i] < 0 ? "" : FormatDateTime("yyyy-mm-dd", TDateTime(rows.days[i])));
      sqlite3_bind_int(ins, 4, rows.scramble[i]);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    s.Exec("COMMIT");
    return p;
  }();
  return *d;
}

// Runs the query to its end, reading the key of every row.
void SqliteOrderBy(benchmark::State& state, const char* sql, bool text) {
  SqliteDb& d = TheDb();
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(d.db, sql, -1, &q, nullptr) != SQLITE_OK) std::abort();
  int64_t rows = 0, check = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      check += text ? sqlite3_column_bytes(q, 0) : sqlite3_column_int(q, 0);
      ++rows;
    }
    sqlite3_reset(q);
  }
  benchmark::DoNotOptimize(check);
  sqlite3_finalize(q);
  if (rows != RowCount) state.SkipWithError("the query returned another row count");
  state.SetItemsProcessed(state.iterations() * RowCount);
}
void BM_Baseline_SqliteOrderByInt(benchmark::State& state) {
  SqliteOrderBy(state, "SELECT id FROM t ORDER BY id", false);
}
void BM_Baseline_SqliteOrderByText(benchmark::State& state) {
  SqliteOrderBy(state, "SELECT name FROM t ORDER BY name", true);
}
void BM_Baseline_SqliteOrderByDate(benchmark::State& state) {
  SqliteOrderBy(state, "SELECT day FROM t ORDER BY day", true);
}
BENCHMARK(BM_Baseline_SqliteOrderByInt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_SqliteOrderByText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_SqliteOrderByDate)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- std::sort of the keys alone -----------------------------------------------

template <class T>
void StdSort(benchmark::State& state, const std::vector<T>& keys) {
  std::vector<T> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
  }
  if (!std::is_sorted(work.begin(), work.end())) state.SkipWithError("not sorted");
  state.SetItemsProcessed(state.iterations() * RowCount);
}
void BM_Baseline_StdSortInt(benchmark::State& state) { StdSort(state, TheRows().ids); }
void BM_Baseline_StdSortText(benchmark::State& state) { StdSort(state, TheRows().names); }
void BM_Baseline_StdSortDate(benchmark::State& state) { StdSort(state, TheRows().days); }
BENCHMARK(BM_Baseline_StdSortInt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_StdSortText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_StdSortDate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv);
  auto ms = [&](const char* name) {
    const std::string key = std::string(name) + "/real_time";
    return t.count(key) ? t[key] : -1.0;  // already in milliseconds, the benchmarks' unit
  };
  std::printf("\nSummary (same run, 1,000,000 rows, ms per sort)\n");
  for (const char* kind : {"Int", "Text", "Date"}) {
    const double ours = ms((std::string("BM_CursorSort") + kind).c_str());
    const double lite = ms((std::string("BM_Baseline_SqliteOrderBy") + kind).c_str());
    const double stds = ms((std::string("BM_Baseline_StdSort") + kind).c_str());
    if (ours < 0 && lite < 0 && stds < 0) continue;  // filtered out
    std::printf("  %-4s key: cursor Sort %8.1f | SQLite :memory: ORDER BY %8.1f | std::sort of the keys %8.1f\n", kind,
                ours, lite, stds);
    if (ours > 0 && lite > 0) std::printf("            cursor / SQLite: %.2fx", ours / lite);
    if (ours > 0 && stds > 0) std::printf("   cursor / std::sort: %.2fx", ours / stds);
    if (ours > 0 && (lite > 0 || stds > 0)) std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
