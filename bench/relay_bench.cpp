// A middle-tier server relaying to a second one: a 100,000-row query and a
// one-row QUERY sent through the front server (relaying provider with its
// defaults, but for where the back server is and a time-out) against the
// same sent straight to the back server (the database provider over
// SQLite), in the same run. Both servers run a worker per user. The relayed
// road has two hops in series; targets: within 2.5x for both. Each figure
// is the median of five runs in shuffled order. The rows carry every common
// column type (integer, text, float, date, timestamp, Boolean) and NULLs, so
// that neither road runs on a narrow table's fast path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchSummary.h"
#include "tests/relay/RelayTiers.h"

using namespace kv;

namespace {

constexpr int kRows = 100000;

// kRows sales with a date, a timestamp (none in every sixth), an amount, a
// Boolean and a note (none in every tenth).
void AddSales(const std::string& aAlias) {
  kvtest::BackExec(aAlias,
                   "CREATE TABLE sales (SaleNo INTEGER PRIMARY KEY, CustNo INTEGER NOT NULL, SaleDate DATE, "
                   "ShipDate TIMESTAMP, Status VARCHAR(12), Amount DOUBLE, Paid BOOLEAN, Note VARCHAR(60))");
  kvtest::BackExec(aAlias,
                   "INSERT INTO sales SELECT i, 1001 + i % 50, date('2026-01-01', '+' || (i % 300) || ' days'), "
                   "CASE WHEN i % 6 = 0 THEN NULL ELSE datetime('2026-01-03 09:30:00', '+' || (i % 300) || ' days', "
                   "'+' || (i % 9) || ' hours') END, 'open', i * 1.25, i % 3 <> 0, "
                   "CASE WHEN i % 10 = 0 THEN NULL ELSE 'sale note ' || i END FROM (WITH RECURSIVE n(i) AS "
                   "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kRows) + ") SELECT i FROM n)");
}

// The two servers over a SQLite file, and a logged-in client of each.
class Tiers {
public:
  Tiers() {
    char pattern[] = "/tmp/kv_relay_bench_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    db_ = std::make_unique<kvtest::BackDatabase>(dir_, nullptr, 0);
    AddSales(db_->Alias());
    back_ = std::make_unique<kvtest::BackServer>(db_->Alias());
    back_->Open();
    front_ = std::make_unique<kvtest::FrontServer>(back_->Port());
    front_->Open();
    Direct = std::make_unique<kvtest::Client>(back_->Port(), "alice", "wonder");
    Relayed = std::make_unique<kvtest::Client>(front_->Port(), "bob", "builder");
    if (!Direct->request.Open(true) || !Relayed->request.Open(true)) throw std::runtime_error("login failed");
  }
  ~Tiers() {
    Direct.reset();
    Relayed.reset();
    front_.reset();
    back_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<kvtest::Client> Direct, Relayed;

private:
  std::string dir_;
  std::unique_ptr<kvtest::BackDatabase> db_;
  std::unique_ptr<kvtest::BackServer> back_;
  std::unique_ptr<kvtest::FrontServer> front_;
};

std::unique_ptr<Tiers> gTiers;

void RunQuery(benchmark::State& state, kvtest::Client& aClient, const std::string& aSql, int aRowsExpected) {
  auto q = aClient.Query(aSql);
  for (auto _ : state) {
    q->Close();
    q->Open();
    if (q->RecordCount() != aRowsExpected) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * aRowsExpected);
}

const char* const kAll = "select * from sales";
const char* const kOne = "select * from sales where SaleNo = 4242";

void BM_Relayed_100kRows(benchmark::State& s) { RunQuery(s, *gTiers->Relayed, kAll, kRows); }
void BM_Direct_100kRows(benchmark::State& s) { RunQuery(s, *gTiers->Direct, kAll, kRows); }
void BM_Relayed_OneRow(benchmark::State& s) { RunQuery(s, *gTiers->Relayed, kOne, 1); }
void BM_Direct_OneRow(benchmark::State& s) { RunQuery(s, *gTiers->Direct, kOne, 1); }
BENCHMARK(BM_Relayed_100kRows)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Direct_100kRows)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Relayed_OneRow)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_Direct_OneRow)->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  gTiers = std::make_unique<Tiers>();
  kvbench::SummaryReporter reporter;
  kvbench::RunBenchmarks(argc, argv, reporter, kvbench::kRepeatedShuffled);
  gTiers.reset();
  std::map<std::string, double> t;
  for (const auto& [name, value] : reporter.nanos) t[name.substr(0, name.find('/'))] = value;
  std::printf("\nSummary (same run; the front server relays to the back server over loopback)\n");
  // Figures in each benchmark's own unit.
  auto pair = [&](const char* relayed, const char* direct, const char* text, const char* unit) {
    if (!t.count(relayed) || !t.count(direct)) return;
    std::printf("  %-20s relayed %9.1f %s, direct %9.1f %s, ratio %.2fx (target: within 2.5x)\n", text, t[relayed],
                unit, t[direct], unit, t[relayed] / t[direct]);
  };
  pair("BM_Relayed_100kRows", "BM_Direct_100kRows", "100,000-row query:", "ms");
  pair("BM_Relayed_OneRow", "BM_Direct_OneRow", "one-row QUERY:", "us");
  benchmark::Shutdown();
  return 0;
}
