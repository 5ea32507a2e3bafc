// Saved memory tables: appending 1,000,000 records of six fields (an integer
// key, a 30-letter text, a float, a date, an integer and a long text, the
// last four with some NULLs) to a memory
// table, saving it to a file and loading the file again, against SQLite
// inserting the same rows into a database file (one transaction) and reading
// them back, measured in one run, with the file sizes of both.
//
// Files go to a temporary folder of their own, removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/BenchSummary.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memtable/KvMemTable.h"
#include "platform/rtl/DateTime.h"

using namespace kv;

namespace {

// Feeds one set of generated rows to a memory table and to a SQLite file, so both sides store the
// same values. State passes between the benchmarks: append leaves its table in Filled(), save
// writes that table to TableFile(), and load reads the file back. On the SQLite side, the read
// opens the database that the insert left behind. The registration order below is therefore part
// of the design, and main reads the file sizes before it removes the folder.
constexpr int RowCount = 1'000'000;

// A day counted from 2000-01-01.
TDateTime DayValue(int32_t aDay) { return TDateTime(36526.0 + aDay); }

// Parallel columns: index i in every vector belongs to record i. The NULL marks lie outside the
// real values, since days run from 0 to 8999 and quantities from 0 to 999, so -1 can't be mistaken
// for data.
struct Rows {
  std::vector<int32_t> ids;
  std::vector<std::string> names;  // 30 letters
  std::vector<double> amounts;     // NaN: NULL
  std::vector<int32_t> days;       // days since 2000-01-01; -1: NULL
  std::vector<std::string> dayTexts;
  std::vector<int32_t> qtys;       // -1: NULL
  std::vector<std::string> notes;  // 40 to 160 letters; empty: NULL
};

// Generated on the first call and then shared by reference until the program ends. The seed is
// fixed, so repeated runs of the same build work on the same data.
const Rows& TheRows() {
  static const Rows rows = [] {
    Rows r;
    std::mt19937_64 rng(20240602);
    std::uniform_int_distribution<int> noteLen(40, 160), letter(0, 25);
    auto text = [&](int n) {
      std::string s(static_cast<size_t>(n), ' ');
      for (char& c : s) c = static_cast<char>('a' + letter(rng));
      return s;
    };
    for (int i = 0; i < RowCount; ++i) {
      // One 64-bit draw decides the amount, day and quantity and which columns are NULL, each from
      // its own shift; only the texts and the note length draw further numbers.
      const uint64_t x = rng();
      // About one value in ten of each nullable column is NULL.
      r.ids.push_back(i + 1);
      r.names.push_back(text(30));
      // With x = 12345678 the last digit is 8, so the amount is 2345678 / 100 = 23456.78; with x =
      // 12345671 the last digit is 1 and the amount is NULL.
      r.amounts.push_back(x % 10 == 1 ? std::nan("") : static_cast<double>(x % 10'000'000) / 100.0);
      r.days.push_back((x >> 8) % 10 == 2 ? -1 : static_cast<int32_t>((x >> 16) % 9000));
      // Formatted here so that the timed SQLite insert doesn't pay for date formatting. It reads
      // the day just pushed, so it must follow that line; day 31 gives "2000-02-01".
      r.dayTexts.push_back(r.days.back() < 0 ? std::string() : FormatDateTime("yyyy-mm-dd", DayValue(r.days.back())));
      r.qtys.push_back((x >> 32) % 10 == 3 ? -1 : static_cast<int32_t>((x >> 40) % 1000));
      r.notes.push_back((x >> 48) % 10 == 4 ? std::string() : text(noteLen(rng)));
    }
    return r;
  }();
  return rows;
}

const std::filesystem::path& Folder() {
  // mkdtemp replaces the six X's inside the buffer it is given, so tmpl has to be writable, and
  // the path is built from it only after the call.
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv_memsave_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}
std::string TableFile() { return (Folder() / "rows.d").string(); }
std::string SqliteFile() { return (Folder() / "rows.sqlite").string(); }

// Runs before Open(). The text sizes hold the longest generated values: 30 letters for names and
// 160 of the 200 for notes.
void DefineFields(TKvMemTable& t) {
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("NAME", ftString, 30);
  t.FieldDefs()->Add("AMOUNT", ftFloat);
  t.FieldDefs()->Add("DAY", ftDate);
  t.FieldDefs()->Add("QTY", ftInteger);
  t.FieldDefs()->Add("NOTE", ftString, 200);
}

// Looks the six fields up once, outside the loop, because a lookup by name for each of a million
// records would be timed as well. A NULL is made by not assigning the field between Append and
// Post. The caller owns the table.
std::unique_ptr<TKvMemTable> FilledTable() {
  const Rows& rows = TheRows();
  auto t = std::make_unique<TKvMemTable>(nullptr);
  DefineFields(*t);
  t->Open();
  TField* id = t->FieldByName("ID");
  TField* name = t->FieldByName("NAME");
  TField* amount = t->FieldByName("AMOUNT");
  TField* day = t->FieldByName("DAY");
  TField* qty = t->FieldByName("QTY");
  TField* note = t->FieldByName("NOTE");
  t->DisableControls();
  for (int i = 0; i < RowCount; ++i) {
    t->Append();
    id->SetAsInteger(rows.ids[i]);
    name->SetAsString(rows.names[i]);
    // NaN compares unequal even to itself, so only isnan can recognise the NULL mark.
    if (!std::isnan(rows.amounts[i])) amount->SetAsFloat(rows.amounts[i]);
    if (rows.days[i] >= 0) day->SetAsDateTime(DayValue(rows.days[i]));
    if (rows.qtys[i] >= 0) qty->SetAsInteger(rows.qtys[i]);
    if (!rows.notes[i].empty()) note->SetAsString(rows.notes[i]);
    t->Post();
  }
  t->EnableControls();
  return t;
}

// Keeps the table alive between benchmarks. It returns the pointer itself by reference, so that
// callers can test, replace or reset it.
std::unique_ptr<TKvMemTable>& Filled() {
  static std::unique_ptr<TKvMemTable> t;
  return t;
}

// Uses the overload that reports through an error code, so a missing file gives -1 instead of an
// exception. The load benchmark takes a negative size to mean that nothing has been saved yet.
int64_t fileSize(const std::string& name) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(name, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

void BM_MemTableAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Frees the previous table off the clock. Otherwise the assignment below would destroy it
    // inside the timed part, and two full tables would be in memory at once. The call to TheRows()
    // likewise keeps the first generation of the data untimed.
    Filled().reset();
    TheRows();
    state.ResumeTiming();
    Filled() = FilledTable();
  }
  if (Filled()->RecordCount() != RowCount) state.SkipWithError("wrong record count");
  state.SetItemsProcessed(state.iterations() * RowCount);
}

void BM_MemTableSave(benchmark::State& state) {
  if (!Filled()) Filled() = FilledTable();
  for (auto _ : state) Filled()->SaveToFile(TableFile());
  state.counters["bytes"] = static_cast<double>(fileSize(TableFile()));
  state.SetItemsProcessed(state.iterations() * RowCount);
}

void BM_MemTableLoad(benchmark::State& state) {
  if (fileSize(TableFile()) < 0) Filled()->SaveToFile(TableFile());
  int64_t check = 0;
  for (auto _ : state) {
    // A new table for each pass, with no field definitions set up here. It is destroyed inside the
    // loop, so the time covers freeing the records as well as loading them.
    TKvMemTable t(nullptr);
    t.LoadFromFile(TableFile());
    check += t.RecordCount();
  }
  // The check adds up over all passes: three loads must give 3,000,000.
  if (check != state.iterations() * RowCount) state.SkipWithError("wrong record count");
  state.SetItemsProcessed(state.iterations() * RowCount);
}

BENCHMARK(BM_MemTableAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MemTableSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MemTableLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- SQLite, a database file -----------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", msg ? msg : "?");
    std::abort();
  }
}

void BM_Baseline_SqliteInsert(benchmark::State& state) {
  const Rows& rows = TheRows();
  for (auto _ : state) {
    state.PauseTiming();
    // CREATE TABLE would fail on a file that already holds t, so each pass starts without one.
    // Removing a file that doesn't exist is not an error.
    std::filesystem::remove(SqliteFile());
    state.ResumeTiming();
    sqlite3* db = nullptr;
    if (sqlite3_open(SqliteFile().c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "CREATE TABLE t (id INTEGER, name TEXT, amount REAL, day DATE, qty INTEGER, note TEXT)");
    Exec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &ins, nullptr);
    for (int i = 0; i < RowCount; ++i) {
      sqlite3_bind_int(ins, 1, rows.ids[i]);
      // SQLITE_STATIC tells SQLite not to copy the text. That holds because the strings belong to
      // TheRows(), which outlives the statement.
      sqlite3_bind_text(ins, 2, rows.names[i].data(), static_cast<int>(rows.names[i].size()), SQLITE_STATIC);
      // sqlite3_reset keeps the bindings, so a NULL must be bound explicitly; skipping it would
      // store the previous row's value again.
      if (std::isnan(rows.amounts[i])) sqlite3_bind_null(ins, 3);
      else sqlite3_bind_double(ins, 3, rows.amounts[i]);
      if (rows.days[i] < 0) sqlite3_bind_null(ins, 4);
      else sqlite3_bind_text(ins, 4, rows.dayTexts[i].data(), static_cast<int>(rows.dayTexts[i].size()), SQLITE_STATIC);
      if (rows.qtys[i] < 0) sqlite3_bind_null(ins, 5);
      else sqlite3_bind_int(ins, 5, rows.qtys[i]);
      if (rows.notes[i].empty()) sqlite3_bind_null(ins, 6);
      else sqlite3_bind_text(ins, 6, rows.notes[i].data(), static_cast<int>(rows.notes[i].size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    // The statement must be finalized before the close, because sqlite3_close refuses a connection
    // that still has open statements.
    sqlite3_finalize(ins);
    Exec(db, "COMMIT");
    sqlite3_close(db);
  }
  state.counters["bytes"] = static_cast<double>(fileSize(SqliteFile()));
  state.SetItemsProcessed(state.iterations() * RowCount);
}

// Reads every row's six values, as the table load makes every value readable.
void BM_Baseline_SqliteRead(benchmark::State& state) {
  // Opened once outside the loop, so a pass times preparing the query and stepping through it, not
  // opening the file.
  sqlite3* db = nullptr;
  if (sqlite3_open(SqliteFile().c_str(), &db) != SQLITE_OK) std::abort();
  int64_t rows = 0, check = 0;
  for (auto _ : state) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, name, amount, day, qty, note FROM t", -1, &q, nullptr) != SQLITE_OK)
      std::abort();
    // Restarted in each pass, so the test after the loop looks at the last pass alone, while check
    // goes on accumulating.
    rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      // NULL columns need no test here: SQLite returns 0 for their number and for their byte
      // length. The sum exists only to make each value be fetched.
      check += sqlite3_column_int(q, 0) + sqlite3_column_bytes(q, 1) +
               static_cast<int64_t>(sqlite3_column_double(q, 2)) + sqlite3_column_bytes(q, 3) +
               sqlite3_column_int(q, 4) + sqlite3_column_bytes(q, 5);
      ++rows;
    }
    sqlite3_finalize(q);
  }
  benchmark::DoNotOptimize(check);
  sqlite3_close(db);
  if (rows != RowCount) state.SkipWithError("the query returned another row count");
  state.SetItemsProcessed(state.iterations() * RowCount);
}

BENCHMARK(BM_Baseline_SqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Baseline_SqliteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv);
  // Records per second of a benchmark; its time is in milliseconds (the
  // benchmarks' unit) and its name carries "/iterations:n/real_time".
  auto rate = [&](const std::string& name) {
    // The added "/" makes the whole benchmark name match, not just its beginning. A time of 500 ms
    // gives 1,000,000 / 0.5 = 2,000,000 records per second; a benchmark that was filtered out
    // gives -1.
    for (const auto& [key, ms] : t)
      if (key.rfind(name + "/", 0) == 0 && ms > 0) return RowCount / (ms / 1000.0);
    return -1.0;
  };
  const double append = rate("BM_MemTableAppend"), save = rate("BM_MemTableSave");
  std::printf("\nSummary (same run, 1,000,000 records of six fields, date and NULLs included, records per second)\n");
  // "both" is the rate of appending and then saving, so the times per record are added:
  // 2,000,000/s and 5,000,000/s combine to about 1,428,571/s.
  std::printf("  write: memory table append %.0f, save %.0f, both %.0f | SQLite insert (one transaction) %.0f\n",
              append, save, append > 0 && save > 0 ? 1.0 / (1.0 / append + 1.0 / save) : -1.0,
              rate("BM_Baseline_SqliteInsert"));
  std::printf("  read:  memory table load %.0f | SQLite read of every value %.0f\n", rate("BM_MemTableLoad"),
              rate("BM_Baseline_SqliteRead"));
  std::printf("  file size: table %lld bytes | SQLite %lld bytes\n", static_cast<long long>(fileSize(TableFile())),
              static_cast<long long>(fileSize(SqliteFile())));
  Filled().reset();
  std::error_code ec;
  // The error code overload keeps a failed cleanup from throwing after the results are printed.
  std::filesystem::remove_all(Folder(), ec);
  benchmark::Shutdown();
  return 0;
}
