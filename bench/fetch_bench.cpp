// Fetching a query's rows: `select * from big_N` (six fields: an integer key,
// a 30-letter text, a float, a date, an integer and a long text, the last
// four with some NULLs) served by the
// sample server Tabulon with its own settings from a SQLite file and loaded
// into a TQueryMan, against libpq fetching the same rows from a throw-away
// PostgreSQL cluster, measured in one run at 10,000, 100,000 and 1,000,000
// rows; then 4 clients at once, each fetching the largest table, against 4
// libpq connections, and 64 at once fetching the smallest.
//
// What is timed: a client that is logged in (libpq: connected) sends the
// query, until all its rows are in its TQueryMan (libpq: its PGresult). The
// login, which opens the user's database connection on the server, is
// outside the clock, as libpq's connection is. One client at a time: each
// timed fetch is a new login's first query, while libpq reuses one
// connection. Several at once: the clock runs from their common start until
// the last is done, and every fetch is its connection's first query on both
// sides. Every time is a median of runs interleaved with libpq's (5 of one
// client at 10,000 rows, else 3), so that neither side alone pays for the
// process's first burst of threads.
//
// The server runs in a child process of its own, so that its memory is
// measured alone: the peak growth of each fetch, its memory files counted
// (beside the PostgreSQL backend's resident growth), the bytes it wrote, and
// its resident size once the client has disconnected, against its idle size.
//
// Then the same fetches through a second Tabulon whose "DBDEMOS" alias names
// the PostgreSQL cluster, against libpq in the same run (times, and the
// server's peak growth counted the same way).
//
// Usage: kv_fetch_bench [largest row count, default 1000000]
// KV_FETCH_PG_ONLY=1 runs only the fetches through the PostgreSQL alias.
// With KV_FETCH_SQLITE_ONLY=1 set only the single-client fetches from SQLite
// run (for profiling them); with KV_FETCH_MANY_ONLY=1 only the 64 clients at
// once.
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ServerProcess.h"
#include "bench/SqliteDb.h"
#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/app/Application.h"
#include "samples/tabulon/Tabulon.h"
#include "sql/Session.h"
#include "tests/support/PgCluster.h"

using namespace kv;
using namespace kvbench;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the run through main, so that the server process and the cluster are
// stopped on the way out.
[[noreturn]] void Die(const std::string& aWhy) { throw std::runtime_error(aWhy); }

// ---- the rows --------------------------------------------------------------------

struct Row {
  int32_t id;
  std::string name;  // 30 letters
  double amount;     // NaN: NULL
  int32_t day;       // days since 2000-01-01; -1: NULL
  int32_t qty;       // -1: NULL
  std::string note;  // 40 to 160 letters; empty: NULL
};

std::vector<Row> MakeRows(int aCount) {
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(aCount));
  std::mt19937_64 rng(20240602);
  std::uniform_int_distribution<int> noteLen(40, 160), letter(0, 25);
  auto text = [&](int n) {
    std::string s(static_cast<size_t>(n), ' ');
    for (char& c : s) c = static_cast<char>('a' + letter(rng));
    return s;
  };
  for (int i = 0; i < aCount; ++i) {
    const uint64_t r = rng();
    // About one value in ten of each nullable column is NULL.
    rows.push_back({i + 1, text(30), r % 10 == 1 ? std::nan("") : static_cast<double>(r % 10'000'000) / 100.0,
                    (r >> 8) % 10 == 2 ? -1 : static_cast<int32_t>((r >> 16) % 9000),
                    (r >> 32) % 10 == 3 ? -1 : static_cast<int32_t>((r >> 40) % 1000),
                    (r >> 48) % 10 == 4 ? std::string() : text(noteLen(rng))});
  }
  return rows;
}

// "YYYY-MM-DD" of a day counted from 2000-01-01.
std::string DayText(int32_t aDay) {
  std::tm t{};
  t.tm_year = 100;
  t.tm_mday = 1 + aDay;
  t.tm_hour = 12;
  ::timegm(&t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

std::string TableName(int aCount) { return "big_" + std::to_string(aCount); }

constexpr char kColumns[] =
    "(ID INTEGER, NAME VARCHAR(30), AMOUNT DOUBLE PRECISION, DAY DATE, QTY INTEGER, NOTE VARCHAR(200))";

void FillSqlite(const std::string& aFile, const std::vector<Row>& aRows, const std::vector<int>& aSizes) {
  kvbench::SqliteDb db;
  if (sqlite3_open(aFile.c_str(), &db.db) != SQLITE_OK) Die("cannot make " + aFile);
  db.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  for (int n : aSizes) {
    db.Exec(("CREATE TABLE " + TableName(n) + " " + kColumns).c_str());
    sqlite3_stmt* st = nullptr;
    const std::string sql = "INSERT INTO " + TableName(n) + " VALUES (?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db.db));
    for (int i = 0; i < n; ++i) {
      const Row& r = aRows[static_cast<size_t>(i)];
      sqlite3_bind_int(st, 1, r.id);
      sqlite3_bind_text(st, 2, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
      if (std::isnan(r.amount)) sqlite3_bind_null(st, 3);
      else sqlite3_bind_double(st, 3, r.amount);
      if (r.day < 0) sqlite3_bind_null(st, 4);
      else sqlite3_bind_text(st, 4, DayText(r.day).c_str(), -1, SQLITE_TRANSIENT);
      if (r.qty < 0) sqlite3_bind_null(st, 5);
      else sqlite3_bind_int(st, 5, r.qty);
      if (r.note.empty()) sqlite3_bind_null(st, 6);
      else sqlite3_bind_text(st, 6, r.note.data(), static_cast<int>(r.note.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db.db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  db.Exec("COMMIT");
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PgConn PgConnect(const kvtest::PgCluster& aCluster) {
  PgConn conn(PQconnectdb(aCluster.ConnectionString().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) Die(std::string("libpq: ") + PQerrorMessage(conn.get()));
  return conn;
}

void PgExec(PGconn* aConn, const std::string& aSql, ExecStatusType aWanted = PGRES_COMMAND_OK) {
  PGresult* r = PQexec(aConn, aSql.c_str());
  const bool ok = PQresultStatus(r) == aWanted;
  PQclear(r);
  if (!ok) Die("libpq: " + aSql + ": " + PQerrorMessage(aConn));
}

void FillPg(PGconn* aConn, const std::vector<Row>& aRows, const std::vector<int>& aSizes) {
  for (int n : aSizes) {
    PgExec(aConn, "CREATE TABLE " + TableName(n) + " " + kColumns);
    PgExec(aConn, "COPY " + TableName(n) + " FROM STDIN", PGRES_COPY_IN);
    std::string chunk;
    for (int i = 0; i < n; ++i) {
      const Row& r = aRows[static_cast<size_t>(i)];
      char amount[32];
      std::snprintf(amount, sizeof amount, "%.2f", r.amount);
      chunk += std::to_string(r.id) + '\t' + r.name + '\t' + (std::isnan(r.amount) ? "\\N" : amount) + '\t' +
               (r.day < 0 ? "\\N" : DayText(r.day)) + '\t' + (r.qty < 0 ? "\\N" : std::to_string(r.qty)) + '\t' +
               (r.note.empty() ? "\\N" : r.note) + '\n';
      if (chunk.size() > (1 << 20) || i + 1 == n) {
        if (PQputCopyData(aConn, chunk.data(), static_cast<int>(chunk.size())) != 1) Die("libpq: COPY");
        chunk.clear();
      }
    }
    if (PQputCopyEnd(aConn, nullptr) != 1) Die("libpq: COPY end");
    PGresult* r = PQgetResult(aConn);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while ((r = PQgetResult(aConn))) PQclear(r);
    if (!ok) Die(std::string("libpq: COPY: ") + PQerrorMessage(aConn));
    PgExec(aConn, "ANALYZE " + TableName(n));
  }
}

// ---- the client ------------------------------------------------------------------

// A logged-in client of the server.
class Client {
public:
  explicit Client(int aPort) : engine_(nullptr), request_(nullptr) {
    request_.SetClientEngine(&engine_);
    request_.SetWaitCursor(0);
    request_.SetTimeOut(600);
    request_.ConnectProp()->SetHost("127.0.0.1");
    request_.ConnectProp()->SetPort(static_cast<uint32_t>(aPort));
    request_.ConnectProp()->SetUserName("bench");
    request_.ConnectProp()->SetPassword("bench");
    if (!request_.Open(false) || !request_.GetConnected()) Die("login failed");
    // Counts the bytes of the replies (each with its 4-byte frame length).
    request_.OnStream = [this](TObject*, bool aSend, TMemoryStream* aSource, std::unique_ptr<TMemoryStream>&) {
      if (aSend) return;
      received_ += aSource->Size() + 4;
      lastReply_ = Clock::now();
    };
  }
  ~Client() { request_.Close(); }

  int64_t Received() const { return received_; }
  // Seconds from the last reply's arrival to the end of the last Fetch: the
  // client's own part (reading the reply and loading the rows).
  double LoadSeconds() const { return load_; }

  // Seconds until all rows of the table are in a TQueryMan.
  double Fetch(int aCount) {
    TQueryMan q(nullptr);
    q.SetRequest(&request_);
    q.SQL()->Add("select * from " + TableName(aCount));
    const auto start = Clock::now();
    q.Open();
    const auto end = Clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    load_ = std::chrono::duration<double>(end - lastReply_).count();
    if (q.RecordCount() != aCount)
      Die("fetched " + std::to_string(q.RecordCount()) + " rows of " + std::to_string(aCount));
    q.Last();
    if (q.FieldByName("ID")->AsInteger() != aCount) Die("the last row is not the table's last");
    return seconds;
  }

private:
  TClientSockel engine_;
  TRequest request_;
  int64_t received_ = 0;
  Clock::time_point lastReply_;
  double load_ = 0;
};

// Seconds until libpq holds all rows of the table; aPeak gets the backend's
// peak resident growth over the query.
double PgFetch(PGconn* aConn, int aCount, int64_t* aPeak = nullptr) {
  const pid_t backend = PQbackendPID(aConn);
  if (aPeak) ResetPeak(backend);
  const int64_t before = Rss(backend);
  const auto start = Clock::now();
  PGresult* r = PQexec(aConn, ("select * from " + TableName(aCount)).c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == aCount;
  PQclear(r);
  if (!ok) Die(std::string("libpq fetch: ") + PQerrorMessage(aConn));
  if (aPeak) *aPeak = PeakRss(backend) - before;
  return seconds;
}

// A process's peak memory growth from now until Stop: the larger of its
// resident peak (which the kernel keeps, spikes between samples included)
// and its resident size plus its memory files sampled every 5 ms (a large
// reply's page is kept in a memory file, outside the resident size). Every
// peak figure of the run is counted this way.
class PeakGrowth {
public:
  explicit PeakGrowth(pid_t aPid) : pid_(aPid), rss_(Rss(aPid)), withFiles_(rss_ + MemoryFileBytes(aPid)) {
    ResetPeak(aPid);
    sampler_ = std::make_unique<MemorySampler>(aPid, std::chrono::milliseconds(5));
  }
  int64_t Stop() {
    const int64_t sampled = sampler_->Stop();
    return std::max(PeakRss(pid_) - rss_, sampled - withFiles_);
  }

private:
  pid_t pid_;
  int64_t rss_, withFiles_;
  std::unique_ptr<MemorySampler> sampler_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs aFetch on aClients threads at once; seconds until the last is done.
template <typename F>
double AtOnce(int aClients, F aFetch) {
  std::vector<std::thread> threads;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < aClients; ++i)
    threads.emplace_back([&, i] {
      start.wait();
      aFetch(i);
    });
  const auto begin = Clock::now();
  go.set_value();
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The single-client figures from SQLite, one per row count.
struct Figures {
  int rows;
  double ours, pg, load;
  int64_t wire, peak, pgPeak, afterRss;
  // CPU seconds of the server and the client, of the backend and libpq's client.
  double serverCpu, clientCpu, pgServerCpu, pgClientCpu;
};

void PrintSummary(const std::vector<Figures>& figures, int64_t idle) {
  std::printf(
      "\nSummary (same run; six fields per row, date and NULLs included; server: Tabulon's own settings, from "
      "SQLite)\n");
  std::printf("  %9s %10s %10s %7s %13s %11s %9s %11s %12s %12s\n", "rows", "ours s", "libpq s", "ratio",
              "client load s", "wire B/row", "wire MB", "peak MB", "pg peak MB", "after MB");
  for (const Figures& f : figures)
    std::printf("  %9d %10.3f %10.3f %6.2fx %13.3f %11.1f %9.1f %11.1f %12.1f %12.1f\n", f.rows, f.ours, f.pg,
                f.ours / f.pg, f.load, static_cast<double>(f.wire) / f.rows, Mb(f.wire), Mb(f.peak), Mb(f.pgPeak),
                Mb(f.afterRss));
  // CPU time does not count the waits of a busy machine.
  std::printf("  CPU seconds (medians): %9s %10s %10s %10s %10s\n", "rows", "server", "client", "backend", "libpq");
  for (const Figures& f : figures)
    std::printf("                         %9d %10.3f %10.3f %10.3f %10.3f\n", f.rows, f.serverCpu, f.clientCpu,
                f.pgServerCpu, f.pgClientCpu);
  const Figures& big = figures.back();
  std::printf(
      "  targets: within 2x of libpq at every size; peak growth under 2x the wire bytes (%.1f MB, now %.2fx);\n"
      "           after the disconnect within 20%% of idle (idle %.1f MB, now %.1f MB)\n",
      2 * Mb(big.wire), static_cast<double>(big.peak) / static_cast<double>(std::max<int64_t>(big.wire, 1)), Mb(idle),
      Mb(big.afterRss));
}

}  // namespace

int Run(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  if (largest < 10) Die("the largest row count must be at least 10");
  std::vector<int> sizes;
  for (int n : {10'000, 100'000, 1'000'000})
    if (n < largest) sizes.push_back(n);
  sizes.push_back(largest);
  constexpr int kClients = 4;
  constexpr int kMany = 64;
  const char* only = std::getenv("KV_FETCH_SQLITE_ONLY");
  const bool sqliteOnly = only && std::string(only) == "1";
  const char* many = std::getenv("KV_FETCH_MANY_ONLY");
  const bool manyOnly = many && std::string(many) == "1";

  // The run's folder, removed on the way out (after the servers have stopped).
  const ScratchFolder scratch("kv_fetch_bench");
  const std::string& folder = scratch.Path();
  const std::string database = folder + "/rows.db";

  // The servers fork before this process runs any thread or holds the rows
  // (the cluster runs in processes of its own); they open their databases
  // at the first query. The second serves "DBDEMOS" from the cluster.
  {
    kvbench::SqliteDb db;
    if (sqlite3_open(database.c_str(), &db.db) != SQLITE_OK) Die("cannot make " + database);
    db.Exec("PRAGMA user_version=1");
  }
  kvtest::PgCluster cluster;
  if (!cluster.Running()) Die("no PostgreSQL cluster: " + cluster.Error());
  auto server = std::make_unique<ServerProcess>(folder, database);
  const std::string connect = cluster.ConnectionString();
  auto pgServer = std::make_unique<ServerProcess>(folder, database, [connect] {
    TStringList params;
    // Every scan from the table's start, so that the rows come in their order.
    params.Add("CONNECT=" + connect + " options='-c synchronize_seqscans=off'");
    Session().AddAlias(tabulon::kDemoAlias, "POSTGRES", params);
  });
  std::printf("Making the tables (%d rows at most) in SQLite and PostgreSQL...\n", largest);
  std::fflush(stdout);
  const std::vector<Row> rows = MakeRows(largest);
  FillSqlite(database, rows, sizes);
  {
    PgConn conn = PgConnect(cluster);
    FillPg(conn.get(), rows, sizes);
  }

  std::vector<Figures> figures;
  int64_t idle = 0;
  double ours4 = 0, pg4 = 0, oursMany = 0, pgMany = 0;
  int64_t peak4 = 0, after4 = 0;
  if (!std::getenv("KV_FETCH_PG_ONLY")) {
    {
      // Warm up: the first login and query open the database.
      Client warm(server->Port());
      warm.Fetch(sizes.front());
    }
    idle = SettledRss(server->Pid(), 0);
    PgConn pg = PgConnect(cluster);
    PgFetch(pg.get(), sizes.front());
    for (int n : manyOnly ? std::vector<int>{} : sizes) {
      const int runs = n >= 100'000 ? 3 : 5;
      Figures f{n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      std::vector<double> ours, theirs, loads, serverCpu, clientCpu, pgServerCpu, pgClientCpu;
      for (int i = 0; i < runs; ++i) {
        PeakGrowth growth(server->Pid());  // the login and the logout included
        {
          Client c(server->Port());
          const int64_t login = c.Received();
          const double server0 = CpuSeconds(server->Pid()), client0 = CpuSeconds(::getpid());
          ours.push_back(c.Fetch(n));
          serverCpu.push_back(CpuSeconds(server->Pid()) - server0);
          clientCpu.push_back(CpuSeconds(::getpid()) - client0);
          loads.push_back(c.LoadSeconds());
          f.wire = c.Received() - login;
        }
        f.peak = std::max(f.peak, growth.Stop());
        f.afterRss = SettledRss(server->Pid(), idle + idle / 5);
        int64_t pgPeak = 0;
        const double backend0 = CpuSeconds(PQbackendPID(pg.get())), libpq0 = CpuSeconds(::getpid());
        theirs.push_back(PgFetch(pg.get(), n, &pgPeak));
        pgServerCpu.push_back(CpuSeconds(PQbackendPID(pg.get())) - backend0);
        pgClientCpu.push_back(CpuSeconds(::getpid()) - libpq0);
        f.pgPeak = std::max(f.pgPeak, pgPeak);
      }
      f.ours = Median(ours);
      f.pg = Median(theirs);
      f.load = Median(loads);
      f.serverCpu = Median(serverCpu);
      f.clientCpu = Median(clientCpu);
      f.pgServerCpu = Median(pgServerCpu);
      f.pgClientCpu = Median(pgClientCpu);
      figures.push_back(f);
      std::printf("  %9d rows: %.3f s against libpq %.3f s\n", n, f.ours, f.pg);
      std::fflush(stdout);
    }

    if (sqliteOnly) {
      PrintSummary(figures, idle);
      return 0;
    }
    // Several clients at once, each logged in (connected) before the clock:
    // aClients fetching aRows each, aRuns times interleaved with libpq's.
    auto atOnce = [&](int aClients, int aRows, int aRuns, double& aOurs, double& aPg, int64_t* aPeak,
                      int64_t* aAfter) {
      std::vector<double> ours, theirs;
      for (int run = 0; run < aRuns; ++run) {
        {
          std::vector<std::unique_ptr<Client>> clients;
          for (int i = 0; i < aClients; ++i) clients.push_back(std::make_unique<Client>(server->Port()));
          PeakGrowth growth(server->Pid());
          ours.push_back(AtOnce(aClients, [&](int i) { clients[static_cast<size_t>(i)]->Fetch(aRows); }));
          const int64_t peak = growth.Stop();
          if (aPeak) *aPeak = std::max(*aPeak, peak);
        }
        if (aAfter) *aAfter = SettledRss(server->Pid(), idle + idle / 5);
        std::vector<PgConn> conns;
        for (int i = 0; i < aClients; ++i) conns.push_back(PgConnect(cluster));
        theirs.push_back(AtOnce(aClients, [&](int i) { PgFetch(conns[static_cast<size_t>(i)].get(), aRows); }));
      }
      aOurs = Median(ours);
      aPg = Median(theirs);
    };
    if (manyOnly) {
      // The server's CPU seconds cover the logins and logouts too.
      const double server0 = CpuSeconds(server->Pid());
      atOnce(kMany, sizes.front(), 3, oursMany, pgMany, nullptr, nullptr);
      std::printf("  %d clients at once, %d rows each: %.3f s against %d libpq clients %.3f s (%.2fx)", kMany,
                  sizes.front(), oursMany, kMany, pgMany, oursMany / pgMany);
      std::printf("; server CPU %.3f s a run\n", (CpuSeconds(server->Pid()) - server0) / 3);
      return 0;
    }
    // Each fetching the largest table, then many fetching the smallest.
    atOnce(kClients, largest, 3, ours4, pg4, &peak4, &after4);
    atOnce(kMany, sizes.front(), 3, oursMany, pgMany, nullptr, nullptr);
  }

  if (!figures.empty()) {
    PrintSummary(figures, idle);
    std::printf(
        "  %d clients at once, %d rows each: %.3f s against %d libpq clients %.3f s (%.2fx, target: within 2x);\n"
        "           server peak growth (memory files counted) %.1f MB, after the last disconnects %.1f MB\n",
        kClients, largest, ours4, kClients, pg4, ours4 / pg4, Mb(peak4), Mb(after4));
    std::printf(
        "  %d clients at once, %d rows each: %.3f s against %d libpq clients %.3f s (%.2fx, target: within 2x)\n",
        kMany, sizes.front(), oursMany, kMany, pgMany, oursMany / pgMany);
  }
  // The same rows through the sample server over PostgreSQL (its alias
  // names the cluster), against libpq again in the same run.
  struct PgFigures {
    int rows;
    double ours, pg;
    int64_t peak, wire;
  };
  std::vector<PgFigures> viaPg;
  {
    {
      Client warm(pgServer->Port());
      warm.Fetch(sizes.front());
    }
    PgConn pg = PgConnect(cluster);
    for (int n : sizes) {
      const int runs = n >= 100'000 ? 3 : 5;
      std::vector<double> ours, theirs;
      int64_t peak = 0, wire = 0;
      for (int i = 0; i < runs; ++i) {
        PeakGrowth growth(pgServer->Pid());  // the login and the logout included
        {
          Client c(pgServer->Port());
          const int64_t login = c.Received();
          ours.push_back(c.Fetch(n));
          wire = c.Received() - login;
        }
        peak = std::max(peak, growth.Stop());
        theirs.push_back(PgFetch(pg.get(), n));
      }
      viaPg.push_back({n, Median(ours), Median(theirs), peak, wire});
      std::printf("  %9d rows over PostgreSQL: %.3f s against libpq %.3f s\n", n, viaPg.back().ours, viaPg.back().pg);
      std::fflush(stdout);
    }
  }

  std::printf("\nThe same through Tabulon over PostgreSQL (an alias to the cluster), against libpq in the same run\n");
  std::printf("  %9s %10s %10s %7s %9s %11s %11s\n", "rows", "ours s", "libpq s", "ratio", "wire MB", "peak MB",
              "peak/wire");
  for (const PgFigures& f : viaPg)
    std::printf("  %9d %10.3f %10.3f %6.2fx %9.1f %11.1f %10.2fx\n", f.rows, f.ours, f.pg, f.ours / f.pg, Mb(f.wire),
                Mb(f.peak), static_cast<double>(f.peak) / static_cast<double>(std::max<int64_t>(f.wire, 1)));
  std::printf("  targets: within 2.5x of libpq; peak growth (memory files counted) under 2x the wire bytes\n");
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kv_fetch_bench: %s\n", e.what());
    return 1;
  }
}
