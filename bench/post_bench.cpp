// Posting 10,000 (and over PostgreSQL also 100,000) modified rows: a client
// query over the sample server's orders (that many extra rows) has ItemsTotal
// changed in every row and sends them with PostChanges(True) through the
// sample server Tabulon with its own settings, against the same UPDATEs sent
// to the same database directly. Over PostgreSQL (a throw-away cluster) the
// peer is libpq, one prepared statement per round trip in one transaction;
// over the sample's SQLite database the peer is SQLite applying the UPDATEs
// in-process. The 10,000 rows over PostgreSQL are also posted with the
// provider's UpdateWithSQL. Only the post is timed; the local edits before it
// are not. Each figure is the median of five runs in shuffled order; the
// benchmark's argument is the number of rows.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchSummary.h"
#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/app/Application.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "samples/common/UsersFile.h"
#include "samples/tabulon/Tabulon.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "tests/support/DemoPgSchema.h"
#include "tests/support/PgCluster.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 10000, kManyRows = 100000;
constexpr int kFirst = 100001;  // the benchmark's own orders: kFirst .. kFirst + rows - 1

void Exec(const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(tabulon::kDemoAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// The benchmark's orders carry every column type of the table, with NULLs:
// a sale date, a shipping time (none in every sixth), a Boolean and a note
// (none in every tenth).
std::string AddRowsSql(bool aPg) {
  const std::string day = aPg ? "DATE '2026-01-01' + i % 300" : "date('2026-01-01', '+' || (i % 300) || ' days')";
  const std::string ship =
      aPg ? "TIMESTAMP '2026-01-03 09:30:00' + make_interval(days => i % 300, hours => i % 9)"
          : "datetime('2026-01-03 09:30:00', '+' || (i % 300) || ' days', '+' || (i % 9) || ' hours')";
  return "INSERT INTO orders (OrderNo, CustNo, SaleDate, ShipDate, Status, ItemsTotal, Paid, Note) SELECT " +
         std::to_string(kFirst - 1) + " + i, 1001 + i % 50, " + day + ", CASE WHEN i % 6 = 0 THEN NULL ELSE " + ship +
         " END, 'bench', 0, i % 3 <> 0, CASE WHEN i % 10 = 0 THEN NULL ELSE 'bench note ' || i END FROM ";
}

// Tabulon over "DBDEMOS" (the alias already defined, or its own SQLite copy
// in a temporary folder), with aRows extra orders, and a logged-in client
// whose query holds those orders.
class PostSetup {
public:
  PostSetup(bool aPg, int aRows, bool aWithSQL = false) {
    char pattern[] = "/tmp/kv_post_bench_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    tabulon::TTabulonOptions options;
    options.Port = 0;
    options.UsersFile = dir_ + "/tabulon.users";
    options.DatabaseFile = dir_ + "/DBDEMOS.db";
    options.SampleDatabase = KAVLON_DEMO_DB;
    const std::string password = *samples::TUsersFile(options.UsersFile).CreateWithAdmin();
    server_ = std::make_unique<tabulon::TTabulon>(options, nullptr);
    server_->Open();
    // The sample's largest inbound packet (2.4 MB) is too small for the
    // 100,000-row change list: raised as such a deployment would.
    if (aRows > kRows) server_->Server()->PacketOptions()->SetMaxPacket(64u << 20);
    server_->Provider()->SetUpdateWithSQL(aWithSQL);
    DatabaseFile = options.DatabaseFile;
    Exec("DELETE FROM orders WHERE OrderNo >= " + std::to_string(kFirst));
    Exec(AddRowsSql(aPg) + (aPg ? "generate_series(1, " + std::to_string(aRows) + ") AS n(i)"
                                : "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                      std::to_string(aRows) + ") SELECT i FROM n)"));
    Session().SetActive(false);

    request_.SetClientEngine(&engine_);
    request_.ConnectProp()->SetHost("127.0.0.1");
    request_.ConnectProp()->SetPort(static_cast<uint32_t>(server_->Port()));
    request_.ConnectProp()->SetUserName("admin");
    request_.ConnectProp()->SetPassword(password);
    request_.SetWaitCursor(0);
    request_.SetTimeOut(600);
    request_.Open(true);
    Orders = std::make_unique<TQueryMan>(nullptr);
    Orders->SetRequest(&request_);
    Orders->SQL()->SetText("select * from orders where OrderNo >= " + std::to_string(kFirst));
    Orders->SetTableName("Orders");
    Orders->SetkeyField("OrderNo");
    Orders->Open();
    if (Orders->RecordCount() != aRows) throw std::runtime_error("the benchmark's orders did not load");
  }
  ~PostSetup() {
    Orders.reset();
    request_.SetConnected(false);
    server_.reset();
    Session().SetActive(false);
    std::filesystem::remove_all(dir_);
  }

  // Every row's ItemsTotal := aValue, posted locally.
  void EditAll(double aValue) {
    Orders->DisableControls();
    for (Orders->First(); !Orders->Eof(); Orders->Next()) {
      Orders->Edit();
      Orders->FieldByName("ItemsTotal")->SetAsFloat(aValue);
      Orders->Post();
    }
    Orders->EnableControls();
  }

  std::unique_ptr<TQueryMan> Orders;
  std::string DatabaseFile;

private:
  std::string dir_;
  std::unique_ptr<tabulon::TTabulon> server_;
  TClientSockel engine_{nullptr};
  TRequest request_{nullptr};
};

void PostThroughServer(benchmark::State& state, bool aPg, bool aWithSQL = false) {
  const int rows = static_cast<int>(state.range(0));
  PostSetup setup(aPg, rows, aWithSQL);
  double value = 1;
  for (auto _ : state) {
    setup.EditAll(value += 1);
    const auto start = Clock::now();
    try {
      if (!setup.Orders->PostChanges(true)) state.SkipWithError("PostChanges failed");
    } catch (const Exception& e) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// ---- PostgreSQL ----------------------------------------------------------------------

std::unique_ptr<kvtest::PgCluster> gCluster;

// "DBDEMOS" names the cluster's schema "bench" (loaded by PreparePg) while it
// stands; without it the sample server serves its own SQLite copy.
class PgAlias {
public:
  PgAlias() {
    TStringList params;
    params.Add("CONNECT=" + gCluster->ConnectionString() + " options='-c search_path=bench'");
    Session().AddAlias(tabulon::kDemoAlias, "POSTGRES", params);
  }
  ~PgAlias() {
    Session().SetActive(false);
    Session().DeleteAlias(tabulon::kDemoAlias);
  }
};

void BM_PostChanges_Pg(benchmark::State& state) {
  if (!gCluster || !gCluster->Running()) return state.SkipWithError("PostgreSQL cluster unavailable");
  PgAlias alias;
  PostThroughServer(state, true);
}
BENCHMARK(BM_PostChanges_Pg)->Arg(kRows)->Arg(kManyRows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The provider's other way: every change as a generated statement.
void BM_PostChanges_PgUpdateWithSQL(benchmark::State& state) {
  if (!gCluster || !gCluster->Running()) return state.SkipWithError("PostgreSQL cluster unavailable");
  PgAlias alias;
  PostThroughServer(state, true, true);
}
BENCHMARK(BM_PostChanges_PgUpdateWithSQL)->Arg(kRows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Baseline_LibpqUpdates(benchmark::State& state) {
  if (!gCluster || !gCluster->Running()) return state.SkipWithError("PostgreSQL cluster unavailable");
  PgAlias alias;
  const int count = static_cast<int>(state.range(0));
  PostSetup rows(true, count);  // the same database and rows, the server idle
  PGconn* conn = PQconnectdb((gCluster->ConnectionString() + " options='-c search_path=bench'").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return state.SkipWithError("libpq connection failed");
  }
  auto run = [&](const char* sql) { PQclear(PQexec(conn, sql)); };
  PQclear(PQprepare(conn, "upd", "UPDATE orders SET ItemsTotal = $1 WHERE OrderNo = $2", 2, nullptr));
  double value = 1;
  for (auto _ : state) {
    value += 1;
    const std::string total = std::to_string(value);
    const auto start = Clock::now();
    run("BEGIN");
    for (int i = 0; i < count; ++i) {
      const std::string order = std::to_string(kFirst + i);
      const char* params[2] = {total.c_str(), order.c_str()};
      PGresult* r = PQexecPrepared(conn, "upd", 2, params, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(r));
      PQclear(r);
    }
    run("COMMIT");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Baseline_LibpqUpdates)
    ->Arg(kRows)
    ->Arg(kManyRows)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// ---- SQLite -----------------------------------------------------------------------------

void BM_PostChanges_Sqlite(benchmark::State& state) { PostThroughServer(state, false); }
BENCHMARK(BM_PostChanges_Sqlite)->Arg(kRows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Baseline_SqliteUpdates(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  PostSetup rows(false, count);  // the same database file and rows, the server idle
  sqlite3* db = nullptr;
  if (sqlite3_open(rows.DatabaseFile.c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite3_open failed");
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(db, "UPDATE orders SET ItemsTotal = ?1 WHERE OrderNo = ?2", -1, &upd, nullptr);
  double value = 1;
  for (auto _ : state) {
    value += 1;
    const auto start = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      sqlite3_bind_double(upd, 1, value);
      sqlite3_bind_int(upd, 2, kFirst + i);
      if (sqlite3_step(upd) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(upd);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  sqlite3_finalize(upd);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Baseline_SqliteUpdates)->Arg(kRows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The sample tables in the cluster's schema "bench".
void PreparePg() {
  gCluster = std::make_unique<kvtest::PgCluster>();
  if (!gCluster->Running()) {
    std::fprintf(stderr, "PostgreSQL cluster unavailable: %s\n", gCluster->Error().c_str());
    return;
  }
  TStringList admin;
  admin.Add("CONNECT=" + gCluster->ConnectionString());
  Session().AddAlias(tabulon::kDemoAlias, "POSTGRES", admin);
  Exec("CREATE SCHEMA bench");
  Session().SetActive(false);
  Session().DeleteAlias(tabulon::kDemoAlias);
  PgAlias alias;
  for (const std::string& statement : kvtest::DemoPgStatements()) Exec(statement);
}

}  // namespace

int main(int argc, char** argv) {
  PreparePg();
  kvbench::SummaryReporter reporter;
  kvbench::RunBenchmarks(argc, argv, reporter, kvbench::kRepeatedShuffled);
  gCluster.reset();
  // Figures by the benchmark's name and row count ("BM_PostChanges_Pg/10000").
  std::map<std::string, double> t;
  for (const auto& [name, value] : reporter.nanos) t[name.substr(0, name.find("/min_time"))] = value;
  auto line = [&](const std::string& name, const char* text) {
    if (t.count(name)) std::printf("  %-62s %9.1f ms\n", text, t[name]);  // the benchmarks' unit
  };
  auto ratio = [&](const std::string& ours, const std::string& peer, const char* target) {
    if (t.count(ours) && t.count(peer)) std::printf("  ratio: %.2fx%s\n", t[ours] / t[peer], target);
  };
  for (const int rows : {kRows, kManyRows}) {
    const std::string n = "/" + std::to_string(rows);
    std::printf("\nSummary (same run; %d modified rows per post)\n", rows);
    line("BM_PostChanges_Pg" + n, "PostChanges through the sample server over PostgreSQL:");
    line("BM_Baseline_LibpqUpdates" + n, "libpq, one prepared UPDATE per round trip, one transaction:");
    ratio("BM_PostChanges_Pg" + n, "BM_Baseline_LibpqUpdates" + n, " (target: within 2x)");
    line("BM_PostChanges_PgUpdateWithSQL" + n, "The same with the provider's UpdateWithSQL:");
    ratio("BM_PostChanges_PgUpdateWithSQL" + n, "BM_Baseline_LibpqUpdates" + n, "");
    line("BM_PostChanges_Sqlite" + n, "PostChanges through the sample server over SQLite:");
    line("BM_Baseline_SqliteUpdates" + n, "SQLite applying the same UPDATEs in-process:");
    ratio("BM_PostChanges_Sqlite" + n, "BM_Baseline_SqliteUpdates" + n, "");
  }
  benchmark::Shutdown();
  return 0;
}
